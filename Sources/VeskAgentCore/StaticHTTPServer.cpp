#include "StaticHTTPServer.h"

#include "AgentWebSocketText.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <future>
#include <list>
#include <optional>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vesk::agent {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 65536;
// A connection that has sent nothing since it was made is taken for idle only after this long: a
// client sends its request just after connecting, and a burst may be accepted before it has.
constexpr std::chrono::milliseconds kSilentAfter {500};
// An answer that has not moved for this long is not being read: at the cap its connection makes
// room. A reader on loopback empties the socket's buffer within milliseconds.
constexpr std::chrono::milliseconds kStalledAfter {200};

StaticHTTPServer::Response forbidden() { return {"403 Forbidden", "text/plain", "forbidden"}; }
StaticHTTPServer::Response notFound() { return {"404 Not Found", "text/plain", "not found"}; }
StaticHTTPServer::Response methodNotAllowed() { return {"405 Method Not Allowed", "text/plain", "method not allowed"}; }

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent escapes decoded; none for an escape without two hexadecimal digits or one that decodes
// to NUL, which no file name can hold.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (text[i] == '\0') return std::nullopt;
            out.push_back(text[i]);
            continue;
        }
        if (text.size() - i < 3) return std::nullopt;
        const int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return pieces;
        start = end + 1;
    }
}

bool isInside(const fs::path& file, const fs::path& folder) {
    const std::string& f = file.native();
    const std::string& d = folder.native();
    if (d == "/") return f.size() > 1 && f[0] == '/';
    return f.size() > d.size() + 1 && f.compare(0, d.size(), d) == 0 && f[d.size()] == '/';
}

enum class ReadResult { ok, missing, outside };

// A regular file inside `folder` (after resolving links) read whole. Opened without following a
// final link and without blocking, so a pipe or device in the folder cannot stall the server.
ReadResult readInside(const fs::path& file, const fs::path& folder, std::string& bytes) {
    std::error_code ec;
    const fs::path realFolder = fs::canonical(folder, ec);
    if (ec) return ReadResult::missing;
    const fs::path realFile = fs::canonical(file, ec);
    if (ec) return ReadResult::missing;
    if (!isInside(realFile, realFolder)) return ReadResult::outside;
    const int fd = ::open(realFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return ReadResult::missing;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::missing;
    }
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    std::array<char, kReadChunk> chunk {};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::missing;
        }
        if (n == 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    bytes = std::move(out);
    return ReadResult::ok;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Paths

std::string StaticHTTPServer::contentType(std::string_view fileName) {
    const std::size_t slash = fileName.rfind('/');
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    const std::size_t dot = fileName.rfind('.');
    std::string ext;
    if (dot != std::string_view::npos)
        for (char c : fileName.substr(dot + 1)) ext.push_back(lower(c));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"js", "application/javascript; charset=utf-8"},
        {"mjs", "application/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"wasm", "application/wasm"},
        {"wav", "audio/wav"},
    };
    if (dot != std::string_view::npos)
        for (const auto& [e, type] : kTypes)
            if (ext == e) return type;
    return "application/octet-stream";
}

std::optional<StaticHTTPServer::Route> StaticHTTPServer::route(std::string_view path) const {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string p(path);
    if (p.empty() && !defaultPrefix_.empty()) p = defaultPrefix_ + "/";
    if (p.find("..") != std::string::npos) return std::nullopt;
    if (mounts_.size() == 1 && mounts_[0].prefix.empty()) return Route {&mounts_[0], p};
    const std::size_t slash = p.find('/');
    const std::string first = p.substr(0, slash);
    const std::string rest = slash == std::string::npos ? std::string() : p.substr(slash + 1);
    for (const auto& m : mounts_)
        if (m.prefix == first) return Route {&m, rest};
    for (const auto& m : mounts_)
        if (m.prefix == defaultPrefix_) return Route {&m, std::string()};
    return std::nullopt;
}

StaticHTTPServer::Response StaticHTTPServer::resolve(std::string_view path, std::string_view query) const {
    for (const auto& alias : aliases_)
        if (path.substr(0, alias.prefix.size()) == alias.prefix) return resolveAlias(path, query, alias);

    const auto r = route(path);
    if (!r) return forbidden();
    const fs::path& folder = r->mount->dir;

    // Piece by piece below the folder: an empty piece (a doubled or leading slash) is skipped, so a
    // piece can never be taken as an absolute path that replaces the folder.
    fs::path file = folder;
    bool named = false;
    for (std::string_view raw : split(r->relative, '/')) {
        if (raw.empty()) continue;
        auto piece = percentDecode(raw);
        if (!piece || piece->find('/') != std::string::npos || piece->find("..") != std::string::npos)
            return forbidden();
        if (*piece == ".") continue;
        file /= *piece;
        named = true;
    }
    std::string bytes;
    if (named) {
        switch (readInside(file, folder, bytes)) {
            case ReadResult::ok: return {"200 OK", contentType(file.filename().native()), std::move(bytes)};
            case ReadResult::outside: return forbidden();
            case ReadResult::missing: break;
        }
    }
    // Paths naming no file get the mount's page: the interface routes on the client side.
    if (readInside(folder / "index.html", folder, bytes) == ReadResult::ok)
        return {"200 OK", "text/html; charset=utf-8", std::move(bytes)};
    return notFound();
}

StaticHTTPServer::Response StaticHTTPServer::resolveAlias(std::string_view path, std::string_view query,
                                                           const Alias& alias) const {
    if (!alias.key.empty()) {
        bool proven = false;
        for (std::string_view pair : split(query, '&'))
            if (pair.substr(0, 4) == "key=" && sameSecret(pair.substr(4), alias.key)) proven = true;
        if (!proven) return forbidden();
    }
    const auto decoded = percentDecode(path);
    if (!decoded || decoded->compare(0, alias.prefix.size(), alias.prefix) != 0) return forbidden();
    const std::string_view rest = std::string_view(*decoded).substr(alias.prefix.size());
    if (rest.empty()) return forbidden();
    for (std::string_view piece : split(rest, '/'))
        if (piece.empty() || piece == "." || piece == "..") return forbidden();
    fs::path base = alias.dir.lexically_normal();
    if (!base.has_filename() && base != base.root_path()) base = base.parent_path();
    const fs::path file = (base / fs::path(std::string(rest))).lexically_normal();
    if (!isInside(file, base)) return forbidden();
    std::string bytes;
    switch (readInside(file, base, bytes)) {
        case ReadResult::ok: return {"200 OK", contentType(file.filename().native()), std::move(bytes)};
        case ReadResult::outside: return forbidden();
        case ReadResult::missing: break;
    }
    return notFound();
}

// ---------------------------------------------------------------------------------------------
// Requests

std::string StaticHTTPServer::serialize(const Response& response, bool includeBody) {
    std::string out;
    out.reserve(160 + (includeBody ? response.body.size() : 0));
    out += "HTTP/1.1 " + response.status + "\r\n";
    out += "Content-Type: " + response.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (includeBody) out += response.body;
    return out;
}

std::string StaticHTTPServer::respond(std::string_view head, std::uint16_t port) const {
    // Lines end in CR LF, LF or CR; the request line is the first non-empty one.
    std::vector<std::string_view> lines;
    for (std::size_t i = 0; i < head.size();) {
        std::size_t end = head.find_first_of("\r\n", i);
        if (end == std::string_view::npos) end = head.size();
        lines.push_back(head.substr(i, end - i));
        i = end;
        if (i < head.size() && head[i] == '\r') ++i;
        if (i < head.size() && head[i] == '\n') ++i;
    }
    std::size_t requestLine = 0;
    while (requestLine < lines.size() && lines[requestLine].empty()) ++requestLine;

    std::vector<std::string_view> parts;
    if (requestLine < lines.size())
        for (std::string_view piece : split(lines[requestLine], ' '))
            if (!piece.empty()) parts.push_back(piece);
    if (parts.size() < 2 || (parts[0] != "GET" && parts[0] != "HEAD")) return serialize(methodNotAllowed(), true);
    const bool includeBody = parts[0] == "GET";

    // Exactly one Host header naming this server: a page that reached the port through a DNS
    // name rebound to loopback sends its own host name and is refused.
    int hosts = 0;
    bool hostOK = false;
    for (std::size_t i = requestLine + 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos || !equalsIgnoringCase(lines[i].substr(0, colon), "host")) continue;
        std::string_view value = lines[i].substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        ++hosts;
        const std::string suffix = ":" + std::to_string(port);
        hostOK = equalsIgnoringCase(value, "127.0.0.1" + suffix) || equalsIgnoringCase(value, "localhost" + suffix);
    }
    if (hosts != 1 || !hostOK) return serialize(forbidden(), includeBody);

    std::string_view path = parts[1];
    std::string_view query;
    if (const std::size_t q = path.find('?'); q != std::string_view::npos) {
        query = path.substr(q + 1);
        path = path.substr(0, q);
    }
    return serialize(resolve(path, query), includeBody);
}

// ---------------------------------------------------------------------------------------------
// Listener and connections, all on the server's thread

struct StaticHTTPServer::Listener : std::enable_shared_from_this<Listener> {
    // Declared first: destroyed last, after everything that uses it.
    asio::io_context io;
    tcp::acceptor acceptor {io};
    asio::steady_timer backoff {io};
    // Looks again for an idle connection to close while a newcomer is parked.
    asio::steady_timer recheck {io};
    const StaticHTTPServer* server = nullptr;  // cleared before the server goes away
    Options options;
    std::uint16_t port = 0;
    std::size_t active = 0;
    bool accepting = false;
    bool stopped = false;

    // Every open connection, oldest first. At the cap a newcomer closes the oldest idle one: any
    // local program can open connections, trickle heads or leave answers unread, and they must
    // not keep the interface out.
    std::list<std::weak_ptr<Connection>> open;

    // Taken at the cap while no connection was idle: it waits here for a free place.
    std::optional<tcp::socket> parked;

    void accept();
    void connectionEnded();
    void serve(tcp::socket socket);
    // Serves the parked newcomer if a place is free or an idle connection can be closed for it.
    void admitParked();
    // Closes the oldest idle connection and tells whether there was one; if not, `recheckIn`
    // tells when one may turn idle.
    bool dropOldestIdle(std::optional<std::chrono::milliseconds>& recheckIn);
};

class StaticHTTPServer::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(const std::shared_ptr<Listener>& listener, tcp::socket socket)
        : listener_(listener),
          options_(listener->options),
          socket_(std::move(socket)),
          deadline_(socket_.get_executor()) {
        // Reads are made only when bytes wait, so what has arrived is either in the kernel or in
        // buffer_, never on its way between them.
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }
    // Gone with the listener too (destroyed with its pending work): then nothing is told.
    ~Connection() {
        if (auto listener = listener_.lock()) {
            listener->open.erase(openAt_);
            listener->connectionEnded();
        }
    }

    void start() {
        if (auto listener = listener_.lock()) openAt_ = listener->open.insert(listener->open.end(), weak_from_this());
        stage_ = Stage::head;
        deadline_.expires_after(options_.requestTimeout);
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->close();
        });
        waitForBytes();
    }

    // Reads every byte waiting now; a completed head is answered, a failed read closes.
    void readWaiting() {
        while (stage_ == Stage::head) {
            boost::system::error_code ec;
            const std::size_t n = socket_.read_some(asio::buffer(chunk_), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return;
            if (ec) return close();
            const std::size_t searchFrom = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
            buffer_.append(chunk_.data(), n);
            const std::size_t end = buffer_.find("\r\n\r\n", searchFrom);
            if (end != std::string::npos) return respond(std::string_view(buffer_).substr(0, end));
            if (buffer_.size() > StaticHTTPServer::kMaxHeadBytes) return close();
        }
    }

    // How long until this connection may be closed for a newcomer (zero: now), after readWaiting:
    // - still reading its head: once it has sent part of a head (nothing more waits), or nothing
    //   at all for a while since connecting;
    // - writing its answer: once the answer has not moved for a while (the peer does not read);
    // - answer written: at once, as long as it sends nothing more; its answer is in the kernel's
    //   hands and still arrives whole.
    std::optional<std::chrono::milliseconds> idleIn() {
        switch (stage_) {
            case Stage::head: return headIdleIn();
            case Stage::writing: {
                const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - lastProgress_);
                return still >= kStalledAfter ? std::chrono::milliseconds(0) : kStalledAfter - still;
            }
            case Stage::lingering:
                // Unread bytes would turn the close into a reset that could destroy the answer.
                drainWaiting();
                return std::chrono::milliseconds(0);
            case Stage::closed: return std::nullopt;
        }
        return std::nullopt;
    }

private:
    std::chrono::milliseconds headIdleIn() {
        if (!buffer_.empty()) return std::chrono::milliseconds(0);
        tcp_info info {};
        socklen_t size = sizeof(info);
        // The kernel counts from the connection's making, so time spent in the backlog counts.
        if (::getsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
            return std::chrono::milliseconds(0);
        }
        const std::chrono::milliseconds silent(info.tcpi_last_data_recv);
        return silent >= kSilentAfter ? std::chrono::milliseconds(0) : kSilentAfter - silent;
    }

    void waitForBytes() {
        socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->stage_ != Stage::head) return;
            if (ec) return self->close();
            self->readWaiting();
            if (self->stage_ == Stage::head) self->waitForBytes();
            // A head left incomplete or an answer written makes this one idle: a parked newcomer
            // may take its place.
            self->admitParkedNewcomer();
        });
    }

    void respond(std::string_view head) {
        auto listener = listener_.lock();
        if (!listener || listener->server == nullptr) return close();
        out_ = listener->server->respond(head, listener->port);
        buffer_ = std::string();
        stage_ = Stage::writing;
        lastProgress_ = std::chrono::steady_clock::now();
        writeRest();
    }

    // Written piece by piece so a stalled answer shows: every piece the peer takes is progress.
    void writeRest() {
        boost::system::error_code ec;
        while (written_ < out_.size()) {
            const std::size_t n = socket_.write_some(asio::buffer(out_.data() + written_, out_.size() - written_), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) break;
            if (ec) return close();
            written_ += n;
            lastProgress_ = std::chrono::steady_clock::now();
        }
        if (written_ == out_.size()) {
            out_ = std::string();
            return linger();
        }
        socket_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& waitError) {
            if (self->stage_ != Stage::writing) return;
            if (waitError) return self->close();
            self->writeRest();
            self->admitParkedNewcomer();
        });
    }

    // The response is out: end our side and wait briefly for the peer to close, so unread request
    // bytes do not make the close a reset that could destroy the response in flight.
    void linger() {
        stage_ = Stage::lingering;
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
        deadline_.expires_after(std::min<std::chrono::milliseconds>(options_.requestTimeout,
                                                                    std::chrono::milliseconds(2000)));
        deadline_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->close();
        });
        drain();
    }
    void drain() {
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                                    if (ec) return self->close();
                                    self->drain();
                                });
    }
    // Reads away what waits now.
    void drainWaiting() {
        for (;;) {
            boost::system::error_code ec;
            socket_.read_some(asio::buffer(chunk_), ec);
            if (ec) return;
        }
    }
    void admitParkedNewcomer() {
        if (auto listener = listener_.lock(); listener && listener->parked) listener->admitParked();
    }

public:
    void close() {
        stage_ = Stage::closed;
        boost::system::error_code ignored;
        deadline_.cancel();
        socket_.close(ignored);
    }

private:
    enum class Stage { head, writing, lingering, closed };

    const std::weak_ptr<Listener> listener_;
    std::list<std::weak_ptr<Connection>>::iterator openAt_;
    Stage stage_ = Stage::closed;
    std::size_t written_ = 0;
    std::chrono::steady_clock::time_point lastProgress_;
    const StaticHTTPServer::Options options_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    std::string buffer_;
    std::string out_;
    std::array<char, kReadChunk> chunk_ {};
};

namespace {

bool outOfResources(const boost::system::error_code& ec) {
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

bool StaticHTTPServer::Listener::dropOldestIdle(std::optional<std::chrono::milliseconds>& recheckIn) {
    // Requests that have arrived are read first: a connection whose head is complete is answered,
    // never taken for one trickling its head. Reading may close or answer connections, which
    // then leave the list, so it is walked over a copy.
    std::vector<std::shared_ptr<Connection>> candidates;
    candidates.reserve(open.size());
    for (const auto& weak : open)
        if (auto connection = weak.lock()) candidates.push_back(std::move(connection));
    recheckIn.reset();
    for (const auto& connection : candidates) {
        connection->readWaiting();
        const auto idleIn = connection->idleIn();
        if (!idleIn) continue;
        if (idleIn->count() == 0) {
            connection->close();
            return true;
        }
        recheckIn = recheckIn ? std::min(*recheckIn, *idleIn) : *idleIn;
    }
    return false;
}

void StaticHTTPServer::Listener::admitParked() {
    if (!parked || stopped) return;
    if (active >= options.maxConnections) {
        std::optional<std::chrono::milliseconds> recheckIn;
        if (!dropOldestIdle(recheckIn)) {
            // Else a connection ending or a head left incomplete brings the next look.
            if (recheckIn) {
                recheck.expires_after(*recheckIn);
                recheck.async_wait([this](const boost::system::error_code& ec) {
                    if (!ec) admitParked();
                });
            }
            return;
        }
    }
    tcp::socket socket = std::move(*parked);
    parked.reset();
    serve(std::move(socket));
    accept();
}

void StaticHTTPServer::Listener::serve(tcp::socket socket) {
    ++active;
    std::make_shared<Connection>(shared_from_this(), std::move(socket))->start();
}

void StaticHTTPServer::Listener::connectionEnded() {
    --active;
    admitParked();
    accept();
}

void StaticHTTPServer::Listener::accept() {
    // At the cap the newcomer is taken and parked until an idle connection makes room or one
    // ends; further clients wait in the listen backlog.
    if (stopped || accepting || parked || !acceptor.is_open()) return;
    accepting = true;
    acceptor.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
        accepting = false;
        if (ec == asio::error::operation_aborted || stopped) return;
        if (ec) {
            if (outOfResources(ec)) {
                backoff.expires_after(options.acceptBackoff);
                backoff.async_wait([this](const boost::system::error_code& waitError) {
                    if (!waitError) accept();
                });
                return;
            }
            return accept();
        }
        if (active >= options.maxConnections) {
            parked.emplace(std::move(socket));
            return admitParked();
        }
        serve(std::move(socket));
        accept();
    });
}

StaticHTTPServer::StaticHTTPServer(std::vector<Mount> mounts, std::string defaultPrefix, std::vector<Alias> aliases,
                                   Options options)
    : mounts_(std::move(mounts)),
      aliases_(std::move(aliases)),
      defaultPrefix_(std::move(defaultPrefix)),
      options_(options) {}

StaticHTTPServer::StaticHTTPServer(const fs::path& rootDir) : StaticHTTPServer({{"", rootDir}}, "", {}, Options {}) {}

StaticHTTPServer::~StaticHTTPServer() {
    if (!listener_) return;
    auto listener = listener_;
    auto shutDown = [listener] {
        listener->stopped = true;
        listener->server = nullptr;
        listener->io.stop();
    };
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Destroyed from its own handler (onReady): the thread ends on its own, holding the listener.
        shutDown();
        thread_.detach();
    } else {
        asio::post(listener->io, shutDown);
        thread_.join();
    }
}

bool StaticHTTPServer::start(std::function<void(std::uint16_t)> onReady) {
    if (listener_) return false;
    auto listener = std::make_shared<Listener>();
    listener->server = this;
    listener->options = options_;
    boost::system::error_code ec;
    const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    listener->acceptor.open(loopback.protocol(), ec);
    if (!ec) listener->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->acceptor.bind(loopback, ec);
    // The backlog holds what waits beyond the cap: the system's largest (4096, or less where
    // net.core.somaxconn says so) keeps a burst of a thousand queued, none left to retry its connect.
    if (!ec) listener->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return false;
    listener->port = listener->acceptor.local_endpoint(ec).port();
    if (ec) return false;

    asio::post(listener->io, [listener, onReady = std::move(onReady)] {
        if (onReady && !listener->stopped) onReady(listener->port);
        listener->accept();
    });
    listener_ = listener;
    thread_ = std::thread([listener] {
        pthread_setname_np(pthread_self(), "vesk.http");
        // Runs until the server is destroyed, also after stop and with no connection left.
        auto guard = asio::make_work_guard(listener->io);
        listener->io.run();
    });
    return true;
}

void StaticHTTPServer::stop() {
    if (!listener_) return;
    auto listener = listener_;
    auto work = [listener] {
        listener->stopped = true;
        listener->parked.reset();
        boost::system::error_code ignored;
        listener->acceptor.close(ignored);
        listener->backoff.cancel();
        listener->recheck.cancel();
    };
    if (thread_.get_id() == std::this_thread::get_id()) return work();
    std::promise<void> done;
    asio::post(listener->io, [&work, &done] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace vesk::agent
