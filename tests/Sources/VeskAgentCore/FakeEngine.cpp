/*
 * Runs a line-based Unix socket server on one background thread, which polls for a client, serves
 * it until the connection ends and then polls again. Incoming lines are parsed, recorded and
 * answered on that thread. Test threads look at the recorded messages and the current client under
 * the same mutex, and are woken through the condition variable.
 */
#include "FakeEngine.h"

#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::test {

using agent::JSONValue;

FakeEngine::FakeEngine(std::string socketPath, Script script) : path_(std::move(socketPath)), script_(std::move(script)) {
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    ::unlink(path_.c_str());
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listenFd_, 8) != 0) {
        throw std::runtime_error("fake engine cannot listen on " + path_);
    }
    // Started last, once the socket listens, so a client can connect as soon as the constructor
    // returns.
    thread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: set the flag, shut down the client so that a blocked recv returns, join, and
// close the listening descriptor only when the thread no longer uses it.
FakeEngine::~FakeEngine() {
    stopping_ = true;
    ::shutdown(listenFd_, SHUT_RDWR);
    dropClient();
    thread_.join();
    ::close(listenFd_);
    ::unlink(path_.c_str());
}

void FakeEngine::acceptLoop() {
    while (!stopping_) {
        pollfd p{listenFd_, POLLIN, 0};
        // The 20 ms limit bounds how long a stop request goes unnoticed while no client comes.
        if (::poll(&p, 1, 20) <= 0) continue;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++accepted_;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            clientFd_ = fd;
        }
        serve(fd);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Cleared before the close, so writeRaw and dropClient cannot reach a descriptor
            // number the system has already given to something else.
            clientFd_ = -1;
        }
        ::close(fd);
        changed_.notify_all();
    }
}

void FakeEngine::serve(int fd) {
    std::string rx;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // Zero means the connection was ended, by the peer or by dropClient. An unfinished line in
        // rx is discarded.
        if (n <= 0) return;
        rx.append(buffer, static_cast<std::size_t>(n));
        // Chunks need not match lines: after "A\nB" this handles A and keeps B for the next recv.
        for (std::size_t end; (end = rx.find('\n')) != std::string::npos;) {
            const std::string line = rx.substr(0, end);
            rx.erase(0, end + 1);
            // A line that is not JSON is recorded as null and still reaches the script.
            const auto message = JSONValue::parse(line).value_or(JSONValue());
            {
                // The lock ends before the script runs, so a script may itself call received()
                // without a deadlock.
                std::lock_guard<std::mutex> guard(mutex_);
                received_.push_back(message);
            }
            changed_.notify_all();
            std::vector<std::string> answers;
            if (script_) answers = script_(message);
            const auto type = message.valueAtPath("type").value_or(JSONValue()).asString().value_or("");
            if (answers.empty()) {
                if (type == "negotiate") answers = {R"({"type":"negotiateAck","schemaVersion":2})"};
                if (type == "activate") answers = {R"({"type":"activateAck","schemaVersion":2})"};
                if (type == "ping" && answerPings_) answers = {R"({"type":"pong","schemaVersion":2})"};
            }
            for (auto& answer : answers) {
                answer.push_back('\n');
                ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
        }
    }
}

std::vector<JSONValue> FakeEngine::received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

bool FakeEngine::clientConnected() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return clientFd_ >= 0;
}

bool FakeEngine::waitFor(const std::function<bool(const std::vector<JSONValue>&)>& pred,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> guard(mutex_);
    // The predicate is tested before any waiting, so earlier messages count. It runs with the
    // mutex held and must not call the locking methods of this object.
    return changed_.wait_for(guard, timeout, [&] { return pred(received_); });
}

void FakeEngine::writeRaw(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (clientFd_ >= 0) ::send(clientFd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Shuts down without closing: this wakes recv in serve, and acceptLoop stays the one place that
// closes the descriptor.
void FakeEngine::dropClient() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (clientFd_ >= 0) ::shutdown(clientFd_, SHUT_RDWR);
}

}  // namespace vesk::test
