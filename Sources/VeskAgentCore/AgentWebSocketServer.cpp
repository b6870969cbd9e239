#include "AgentWebSocketServer.h"

#include "AgentWebSocketText.h"
#include "DispatchQueue.h"
#include "Log.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_set>
#include <utility>

namespace vesk::agent {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using Text = std::shared_ptr<const std::string>;

namespace {

// Short on purpose: under a steady flood of connections that close at once, a deeper queue
// lets the flood in faster than it is drained, and a login's connect is refused more often.
constexpr int listenBacklog = 16;
constexpr std::size_t maxRequestHeaderBytes = 8 * 1024;
// The interface sends its hello right after the handshake: a waiting connection younger than this
// is taken for a login under way and is not closed to make room.
constexpr auto loginGrace = std::chrono::milliseconds(250);
// Logins under way beyond the cap of waiting connections are let in up to this many times the
// cap; past that the oldest waiting one goes, young or not.
constexpr std::size_t youngAllowance = 4;
// A peer that does not answer our close frame is cut off after this long.
constexpr auto closeHandshakeTimeout = std::chrono::seconds(5);

}  // namespace

// One TCP connection. Everything here runs on the I/O thread, except `phase`, which belongs to
// the queue.
class AgentWebSocketSession : public std::enable_shared_from_this<AgentWebSocketSession> {
public:
    struct Hooks {
        std::function<void(const std::shared_ptr<AgentWebSocketSession>&, std::string, bool binary)> onMessage;
        std::function<void(const std::shared_ptr<AgentWebSocketSession>&)> onClosed;
    };

    AgentWebSocketSession(tcp::socket socket, const AgentWebSocketServer::Options& options, Hooks* hooks)
        : ws_(std::move(socket)), options_(options), hooks_(hooks) {}

    // When the TCP connection was accepted, in real time: a peer's pace is not the queue's clock.
    const std::chrono::steady_clock::time_point acceptedAt = std::chrono::steady_clock::now();

    // Queue side: not yet admitted, admitted, or gone (replaced, refused, closed).
    enum class Phase { pending, admitted, gone };
    Phase phase = Phase::pending;
    // Queue side: when a connection still waiting for its hello is cut off, on the queue's clock.
    dispatch::Clock::TimePoint helloDeadline{};
    // Read on the queue to pick which waiting connection makes room. Set on the I/O thread when
    // the first message has arrived, a hello on its way, and cleared on the queue once that turned
    // out to be no hello; a later message never sets it again, as a login's first message is its
    // hello.
    std::atomic<bool> helloOnItsWay{false};
    // Set on the I/O thread when the connection has ended (its report to the queue still on its way).
    std::atomic<bool> ended{false};
    // Queue side: its first message was no hello, so it is no login under way.
    bool saidNoHello = false;

    // Reads the HTTP upgrade request, checks its origin and completes the WebSocket handshake;
    // then reads the first message.
    void startHandshake() {
        if (dead_) return;
        request_.emplace();
        request_->header_limit(maxRequestHeaderBytes);
        http::async_read(ws_.next_layer(), buffer_, *request_,
                         [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRequest(ec); });
    }

    // Reads the next message once the previous one's replies are queued for sending.
    void resume(std::size_t limit) {
        if (dead_ || closeWanted_ || !upgraded_) return;
        ws_.read_message_max(limit);
        ws_.async_read(buffer_, [self = shared_from_this()](ErrorCode ec, std::size_t) { self->onRead(ec); });
    }

    void send(Text text) {
        if (dead_ || closeWanted_) return;
        outboxBytes_ += text->size();
        outbox_.push_back(std::move(text));
        if (outbox_.size() > options_.maxOutboxMessages || outboxBytes_ > options_.maxOutboxBytes) {
            Log::warn("WS client does not read its messages; connection dropped");
            abort();
            return;
        }
        if (!writing_ && upgraded_) writeNext();
    }

    // Closes after everything queued so far is sent.
    void close() {
        if (dead_ || closeWanted_) return;
        closeWanted_ = true;
        if (!upgraded_) {
            abort();
        } else if (!writing_) {
            startClose();
        }
    }

    // Closes the socket at once; pending operations end with an error.
    void abort() {
        if (dead_) return;
        dead_ = true;
        ended.store(true, std::memory_order_relaxed);
        ErrorCode ignored;
        beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).close(ignored);
        outbox_.clear();
        outboxBytes_ = 0;
        hooks_->onClosed(shared_from_this());
    }

private:
    void onRequest(ErrorCode ec) {
        if (ec || dead_) {
            abort();
            return;
        }
        const auto& request = request_->get();
        if (!websocket::is_upgrade(request)) {
            refuse(http::status::bad_request);
            return;
        }
        if (auto origin = request.find(http::field::origin);
            origin != request.end() && !originAllowed(std::string_view(origin->value().data(), origin->value().size()), options_.httpPort)) {
            Log::warnSummarised("WS 鉴权失败");
            refuse(http::status::forbidden);
            return;
        }
        websocket::stream_base::timeout timeout{};
        timeout.handshake_timeout = closeHandshakeTimeout;
        timeout.idle_timeout = websocket::stream_base::none();
        timeout.keep_alive_pings = false;
        ws_.set_option(timeout);
        ws_.auto_fragment(false);
        ws_.read_message_max(options_.maxPreLoginMessageBytes);
        ws_.async_accept(request, [self = shared_from_this()](ErrorCode acceptError) {
            self->request_.reset();
            if (acceptError || self->dead_) {
                self->abort();
                return;
            }
            self->upgraded_ = true;
            self->buffer_.clear();
            if (!self->outbox_.empty()) self->writeNext();
            if (!self->closeWanted_) {
                self->resume(self->options_.maxPreLoginMessageBytes);
            } else if (!self->writing_) {
                self->startClose();
            }
        });
    }

    void refuse(http::status status) {
        refusal_.emplace(status, request_->get().version());
        refusal_->set(http::field::connection, "close");
        refusal_->prepare_payload();
        http::async_write(ws_.next_layer(), *refusal_,
                          [self = shared_from_this()](ErrorCode, std::size_t) { self->abort(); });
    }

    void onRead(ErrorCode ec) {
        if (ec) {
            abort();
            return;
        }
        if (messagesRead_++ == 0) helloOnItsWay.store(true, std::memory_order_relaxed);
        std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        hooks_->onMessage(shared_from_this(), std::move(text), ws_.got_binary());
    }

    void writeNext() {
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(*outbox_.front()), [self = shared_from_this()](ErrorCode ec, std::size_t) {
            self->writing_ = false;
            if (ec || self->dead_) {
                self->abort();
                return;
            }
            self->outboxBytes_ -= self->outbox_.front()->size();
            self->outbox_.pop_front();
            if (!self->outbox_.empty()) {
                self->writeNext();
            } else if (self->closeWanted_) {
                self->startClose();
            }
        });
    }

    void startClose() {
        if (dead_ || closing_) return;
        closing_ = true;
        ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](ErrorCode) { self->abort(); });
    }

    websocket::stream<tcp::socket> ws_;
    const AgentWebSocketServer::Options& options_;
    Hooks* const hooks_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> request_;
    std::optional<http::response<http::empty_body>> refusal_;
    std::deque<Text> outbox_;
    std::size_t outboxBytes_ = 0;
    std::size_t messagesRead_ = 0;
    bool upgraded_ = false;
    bool writing_ = false;
    bool closeWanted_ = false;
    bool closing_ = false;
    bool dead_ = false;
};

using Session = AgentWebSocketSession;
using SessionPtr = std::shared_ptr<Session>;

class AgentWebSocketServer::Core : public std::enable_shared_from_this<Core> {
public:
    Core(RequestHandler router, std::string token, Options options)
        : router_(std::move(router)), token_(std::move(token)), options_(std::move(options)),
          queue_(dispatch::DispatchQueue::makeSerial(
              "com.vesk.studio.agent.websocket",
              options_.clock ? options_.clock : dispatch::Clock::system())) {
        hooks_.onMessage = [this](const SessionPtr& session, std::string text, bool binary) {
            queue_->async([weak = weak_from_this(), session = std::weak_ptr<Session>(session),
                           text = std::move(text), binary]() mutable {
                if (auto core = weak.lock()) core->onMessage(session.lock(), std::move(text), binary);
            });
        };
        hooks_.onClosed = [this](const SessionPtr& session) {
            ioSessions_.erase(session);
            if (acceptPaused_ && ioSessions_.size() < options_.maxConnections) {
                acceptPaused_ = false;
                asio::post(io_, [this] {
                    if (acceptor_ && acceptor_->is_open()) acceptNext();
                });
            }
            queue_->async([weak = weak_from_this(), session = std::weak_ptr<Session>(session)] {
                if (auto core = weak.lock()) core->onClosed(session.lock());
            });
        };
    }

    const std::shared_ptr<dispatch::DispatchQueue>& queue() const { return queue_; }

    bool start(std::uint16_t preferredPort, ReadyHandler onReady) {
        if (ioThread_.joinable()) return false;
        acceptor_ = listen(preferredPort);
        if (!acceptor_ && preferredPort != 0) acceptor_ = listen(0);
        if (!acceptor_) return false;
        ErrorCode ec;
        const std::uint16_t port = acceptor_->local_endpoint(ec).port();
        if (ec) return false;
        asio::post(io_, [this] { acceptNext(); });
        ioThread_ = std::thread([this] { io_.run(); });
        queue_->async([onReady = std::move(onReady), port] {
            if (onReady) onReady(port);
        });
        return true;
    }

    void stop() {
        queue_->async([weak = weak_from_this()] {
            auto core = weak.lock();
            if (!core || core->shuttingDown_) return;
            core->stopped_ = true;
            if (core->current_) core->closeGracefully(std::exchange(core->current_, nullptr));
            for (auto& session : std::exchange(core->pending_, {})) core->abortSession(session);
            // Not a strong reference: a handler left unrun at shutdown must not keep the core alive.
            asio::post(core->io_, [raw = core.get()] {
                ErrorCode ignored;
                if (raw->acceptor_) raw->acceptor_->close(ignored);
            });
        });
    }

    void push(const JSONValue& value) {
        auto text = std::make_shared<const std::string>(value.jsonString());
        queue_->async([weak = weak_from_this(), text = std::move(text)] {
            auto core = weak.lock();
            if (!core || core->shuttingDown_ || !core->current_) return;
            core->sendAll(core->current_, {text}, std::nullopt);
        });
    }

    // Called by the owner: closes everything, ends the I/O thread and waits for the queue's
    // running work, so the router is not called afterwards.
    void shutdown() {
        shuttingDown_ = true;
        if (ioThread_.joinable()) {
            asio::post(io_, [this] {
                ErrorCode ignored;
                if (acceptor_) acceptor_->close(ignored);
                std::vector<SessionPtr> open(ioSessions_.begin(), ioSessions_.end());
                for (auto& session : open) session->abort();
                io_.stop();
            });
            ioThread_.join();
        }
        queue_->sync([this] {
            current_.reset();
            pending_.clear();
        });
        ioSessions_.clear();
    }

private:
    std::optional<tcp::acceptor> listen(std::uint16_t port) {
        tcp::acceptor acceptor(io_);
        ErrorCode ec;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(listenBacklog, ec);
        if (ec) return std::nullopt;
        return acceptor;
    }

    // I/O thread. At the cap of open connections accepting pauses until one of them closes: the
    // waiting clients stay in the kernel's listen queue and cost no descriptor here.
    void acceptNext() {
        if (ioSessions_.size() >= options_.maxConnections) {
            acceptPaused_ = true;
            return;
        }
        acceptor_->async_accept([this](ErrorCode ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor_->is_open()) return;
            if (ec) {
                // Out of descriptors and the like: back off instead of spinning.
                retryTimer_.expires_after(std::chrono::milliseconds(100));
                retryTimer_.async_wait([this](ErrorCode timerError) {
                    if (!timerError && acceptor_->is_open()) acceptNext();
                });
                return;
            }
            // Replies and pushes are small and come in bursts: no waiting for acknowledgements.
            ErrorCode ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // Not make_shared: a weak reference left in a queued handler must not hold the session's
            // memory once it is closed.
            auto session = SessionPtr(new Session(std::move(socket), options_, &hooks_));
            ioSessions_.insert(session);
            queue_->async([weak = weak_from_this(), session = std::weak_ptr<Session>(session)] {
                if (auto core = weak.lock()) core->onAccepted(session.lock());
            });
            // At once, not after the queue has counted it: a peer that is already gone is seen
            // gone without a round through the queue.
            session->startHandshake();
            acceptNext();
        });
    }

    // Queue from here on.
    void onAccepted(const SessionPtr& session) {
        if (!session || shuttingDown_ || session->phase != Session::Phase::pending) return;
        if (stopped_) {
            abortSession(session);
            return;
        }
        // Waiting connections never keep a newcomer out: any local program can open and renew
        // idle ones, so one that is no login under way makes room: the oldest that has waited a
        // login's time, else the oldest whose first message was no hello or that was refused.
        // Younger silent ones may be logins, the interface's own among them: they are let in over
        // the cap, and only far over it does the oldest go. Only a hello on its way here is never
        // taken; when all of them are, the newcomer is the one refused.
        if (pending_.size() >= options_.maxPendingConnections) {
            std::erase_if(pending_, [](const SessionPtr& waiting) { return waiting->ended.load(std::memory_order_relaxed); });
        }
        if (pending_.size() >= options_.maxPendingConnections) {
            const auto now = std::chrono::steady_clock::now();
            auto loggingIn = [](const SessionPtr& waiting) {
                return waiting->helloOnItsWay.load(std::memory_order_relaxed) && waiting->phase == Session::Phase::pending;
            };
            auto noLogin = [](const SessionPtr& waiting) {
                return waiting->saidNoHello || waiting->phase != Session::Phase::pending;
            };
            auto victim = std::find_if(pending_.begin(), pending_.end(), [&](const SessionPtr& waiting) {
                return !loggingIn(waiting) && now - waiting->acceptedAt >= loginGrace;
            });
            if (victim == pending_.end()) {
                victim = std::find_if(pending_.begin(), pending_.end(), noLogin);
            }
            if (victim == pending_.end() && pending_.size() >= maxPendingWithLogins()) {
                victim = std::find_if_not(pending_.begin(), pending_.end(), loggingIn);
            }
            if (victim != pending_.end()) {
                const SessionPtr dropped = *victim;
                pending_.erase(victim);
                abortSession(dropped);
            } else if (pending_.size() >= maxPendingWithLogins()) {
                abortSession(session);
                return;
            }
        }
        session->helloDeadline = queue_->clock()->now() + options_.helloTimeout;
        pending_.push_back(session);
        armHelloTimer();
    }

    // One timer for all waiting connections, due at the oldest one's deadline: a flood of
    // connections leaves no handler per connection behind.
    void armHelloTimer() {
        if (helloTimerArmed_ || pending_.empty()) return;
        helloTimerArmed_ = true;
        queue_->asyncAt(pending_.front()->helloDeadline, [weak = weak_from_this()] {
            auto core = weak.lock();
            if (!core) return;
            core->helloTimerArmed_ = false;
            const auto now = core->queue_->clock()->now();
            while (!core->pending_.empty() && core->pending_.front()->helloDeadline <= now) {
                const SessionPtr expired = core->pending_.front();
                core->pending_.erase(core->pending_.begin());
                core->abortSession(expired);
            }
            core->armHelloTimer();
        });
    }

    void onMessage(const SessionPtr& session, std::string text, bool binary) {
        if (!session || shuttingDown_) return;
        if (binary) text = replacingInvalidUTF8(std::move(text));
        if (session == current_) {
            handleRequest(session, text);
        } else if (session->phase == Session::Phase::pending && isPending(session)) {
            handleHello(session, text);
        }
        // Anything else comes from a connection already replaced or closed.
    }

    void handleHello(const SessionPtr& session, const std::string& text) {
        std::optional<JSONValue> message;
        if (!nestingDeeperThan(text, options_.maxPreLoginDepth)) message = JSONValue::parse(text);
        if (!message) {
            // Text that is not JSON is dropped without an answer, also before the hello; the
            // connection is no login under way any more.
            session->saidNoHello = true;
            session->helloOnItsWay.store(false, std::memory_order_relaxed);
            resume(session, options_.maxPreLoginMessageBytes);
            return;
        }
        const auto op = message->valueAtPath("op");
        const auto token = message->valueAtPath("token");
        const bool isHello = op && op->stringIf() && *op->stringIf() == "hello";
        if (!isHello || !token || !token->stringIf() || !sameSecret(*token->stringIf(), token_)) {
            Log::warnSummarised("WS 鉴权失败");
            // Stays counted among the unadmitted connections until its socket is closed.
            session->phase = Session::Phase::gone;
            static const Text refusal = std::make_shared<const std::string>(
                JSONValue(JSONValue::Object{{"op", "error"}, {"code", "ERR_UNAUTHORIZED"}, {"message", "wrong or missing token"}})
                    .jsonString());
            asio::post(io_, [session] {
                session->send(refusal);
                session->close();
            });
            return;
        }
        // Only a client that proved the token takes over from the admitted one.
        removePending(session);
        if (current_) closeGracefully(std::exchange(current_, nullptr));
        current_ = session;
        session->phase = Session::Phase::admitted;
        Log::info("WS 鉴权成功");
        static const Text ack = std::make_shared<const std::string>(
            JSONValue(JSONValue::Object{{"op", "helloAck"}, {"ok", true}}).jsonString());
        sendAll(session, {ack}, options_.maxMessageBytes);
    }

    void handleRequest(const SessionPtr& session, const std::string& text) {
        std::optional<JSONValue> request = JSONValue::parse(text);
        if (!request) {
            resume(session, options_.maxMessageBytes);
            return;
        }
        logArrival(*request);
        std::vector<JSONValue> replies;
        try {
            replies = router_(*request);
        } catch (const std::exception& error) {
            Log::error(std::string("WS request failed: ") + error.what());
        } catch (...) {
            Log::error("WS request failed");
        }
        std::vector<Text> texts;
        texts.reserve(replies.size());
        for (const auto& reply : replies) texts.push_back(std::make_shared<const std::string>(reply.jsonString()));
        sendAll(session, std::move(texts), options_.maxMessageBytes);
    }

    static void logArrival(const JSONValue& request) {
        const auto op = request.valueAtPath("op");
        if (!op || !op->stringIf()) return;
        auto member = [&](const char* name, const char* fallback) {
            const auto value = request.valueAtPath(name);
            return value && value->stringIf() ? *value->stringIf() : std::string(fallback);
        };
        if (*op->stringIf() == "uiReady") {
            Log::info("WS 收到 uiReady: page=" + member("page", "?") + ", deviceId=" + member("deviceId", "-"));
        } else if (*op->stringIf() == "openDevice") {
            Log::info("WS 收到 openDevice: deviceId=" + member("deviceId", "-"));
        }
    }

    // Hands the texts to the connection and, when readLimit is set, reads its next message after
    // them, so the replies of one request are queued before the next request is read.
    void sendAll(const SessionPtr& session, std::vector<Text> texts, std::optional<std::size_t> readLimit) {
        asio::post(io_, [session, texts = std::move(texts), readLimit] {
            for (const auto& text : texts) session->send(text);
            if (readLimit) session->resume(*readLimit);
        });
    }

    void resume(const SessionPtr& session, std::size_t limit) {
        asio::post(io_, [session, limit] { session->resume(limit); });
    }

    void onClosed(const SessionPtr& session) {
        if (!session) return;
        session->phase = Session::Phase::gone;
        removePending(session);
        // A late report from a replaced connection leaves the newer client alone.
        if (current_ == session) current_.reset();
    }

    void closeGracefully(const SessionPtr& session) {
        session->phase = Session::Phase::gone;
        asio::post(io_, [session] { session->close(); });
    }

    void abortSession(const SessionPtr& session) {
        session->phase = Session::Phase::gone;
        asio::post(io_, [session] { session->abort(); });
    }

    std::size_t maxPendingWithLogins() const { return options_.maxPendingConnections * youngAllowance; }

    bool isPending(const SessionPtr& session) const {
        return std::find(pending_.begin(), pending_.end(), session) != pending_.end();
    }

    void removePending(const SessionPtr& session) { std::erase(pending_, session); }

    const RequestHandler router_;
    const std::string token_;
    const Options options_;
    const std::shared_ptr<dispatch::DispatchQueue> queue_;
    std::atomic<bool> shuttingDown_{false};

    // I/O thread (declared before the sessions, which hold sockets of this context).
    asio::io_context io_{1};
    std::thread ioThread_;
    std::optional<tcp::acceptor> acceptor_;
    asio::steady_timer retryTimer_{io_};
    Session::Hooks hooks_;
    std::unordered_set<SessionPtr> ioSessions_;
    bool acceptPaused_ = false;

    // Queue.
    SessionPtr current_;
    // Open connections not admitted: waiting for their hello, or refused and closing. Capped.
    std::vector<SessionPtr> pending_;
    bool helloTimerArmed_ = false;
    bool stopped_ = false;
};

AgentWebSocketServer::AgentWebSocketServer(RequestHandler router, std::string token)
    : AgentWebSocketServer(std::move(router), std::move(token), Options{}) {}

AgentWebSocketServer::AgentWebSocketServer(RequestHandler router, std::string token, Options options)
    : core_(std::make_shared<Core>(std::move(router), std::move(token), std::move(options))) {}

AgentWebSocketServer::~AgentWebSocketServer() { core_->shutdown(); }

bool AgentWebSocketServer::start(std::uint16_t preferredPort, ReadyHandler onReady) {
    return core_->start(preferredPort, std::move(onReady));
}

void AgentWebSocketServer::stop() { core_->stop(); }

void AgentWebSocketServer::push(const JSONValue& value) { core_->push(value); }

const std::shared_ptr<dispatch::DispatchQueue>& AgentWebSocketServer::queue() const { return core_->queue(); }

}  // namespace vesk::agent
