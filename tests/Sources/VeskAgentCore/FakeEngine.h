#pragma once
#include "TestPaths.h"
#include "JSONValue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

// A scripted stand-in for the engine's control socket: accepts one connection at a time, hands
// every received line to the script and writes back the raw lines the script returns. Answers
// the handshake and pings by itself unless the script answers them first.
class FakeEngine {
public:
    // Raw lines to write back (each gets its line feed); return none to stay silent.
    using Script = std::function<std::vector<std::string>(const agent::JSONValue& message)>;

    FakeEngine(std::string socketPath, Script script = {});
    ~FakeEngine();
    FakeEngine(const FakeEngine&) = delete;
    FakeEngine& operator=(const FakeEngine&) = delete;

    const std::string& path() const { return path_; }
    // Every message received, across connections.
    std::vector<agent::JSONValue> received() const;
    std::size_t connectionsAccepted() const { return accepted_.load(); }
    bool clientConnected() const;
    // Waits until pred(received()) holds; false after timeout.
    bool waitFor(const std::function<bool(const std::vector<agent::JSONValue>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Writes raw bytes to the current client as they are (no line feed added).
    void writeRaw(const std::string& bytes);
    // Ends the current connection from the engine's side.
    void dropClient();
    void setAnswerPings(bool answer) { answerPings_.store(answer); }

private:
    void acceptLoop();
    void serve(int fd);

    std::string path_;
    Script script_;
    int listenFd_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> answerPings_{true};
    std::atomic<std::size_t> accepted_{0};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<agent::JSONValue> received_;
    int clientFd_ = -1;
    std::thread thread_;
};

}  // namespace vesk::test
