// The check-only updater against a local HTTPS feed with a certificate the test trusts.
#include "HeadlessToolkit.h"
#include "UpdateOutcomeReporter.h"
#include "UpdaterController.h"
#include "UpdateTriggers.h"

#include "Log.h"
#include "MainQueue.h"
#include "TestPaths.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;
using namespace vesk::app::ui;
using vesk::agent::JSONValue;
using vesk::agent::Log;
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// A one-thread HTTPS server on 127.0.0.1 answering GETs from a path→body table, recording every
// request path.
class FeedServer {
public:
    // The thread starts last because serve() accepts right away and needs a listening socket and a
    // loaded certificate.
    FeedServer(const std::filesystem::path& cert, const std::filesystem::path& key) : tls_(ssl::context::tls_server) {
        tls_.use_certificate_chain_file(cert.string());
        tls_.use_private_key_file(key.string(), ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        // Port 0 lets the system pick a free port, which port() reads back. Several test runs can
        // then share a machine.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] { serve(); });
    }
    // The flag must be set before the poke connects, or serve() would treat the poke as a client
    // and wait for its handshake. The join ends the thread before the members it uses are
    // destroyed.
    ~FeedServer() {
        stopping_ = true;
        // A blocking accept is not woken by close(): a last connection lets the loop see the flag.
        boost::system::error_code ignored;
        asio::io_context io;
        asio::ip::tcp::socket poke(io);
        poke.connect({asio::ip::make_address("127.0.0.1"), port()}, ignored);
        thread_.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Tests set bodies while the server thread is already running, hence the lock.
    void setBody(const std::string& path, std::string body) {
        std::lock_guard<std::mutex> lock(mutex_);
        bodies_[path] = std::move(body);
    }
    // Returns a copy made under the lock, so callers can compare it while the server goes on.
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Handles one connection at a time, with one answer for each. An error in the handshake or
    // while reading gives up that connection and moves on to the next, but a failed accept ends
    // the thread.
    void serve() {
        while (!stopping_) {
            asio::ip::tcp::socket socket(io_);
            boost::system::error_code ec;
            acceptor_.accept(socket, ec);
            // The flag is tested again because the destructor's poke arrives as an ordinary
            // connection.
            if (ec || stopping_) return;
            // The stream takes over the socket, so the connection closes at the end of each round.
            ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), tls_);
            // A client that breaks off here leaves no entry in requests_. The test with the
            // untrusted certificate depends on that.
            stream.handshake(ssl::stream_base::server, ec);
            if (ec) continue;  // a client that refused our certificate
            asio::streambuf head;
            asio::read_until(stream, head, "\r\n\r\n", ec);
            if (ec) continue;
            std::istream in(&head);
            // Takes the first two words of the request line: "GET /feed.json HTTP/1.1" gives the
            // path "/feed.json". The rest of the head is not used.
            std::string method, path;
            in >> method >> path;
            std::string body;
            bool found = false;
            {
                // The path is recorded before the lookup, so requests answered with 404 count too.
                // The body is copied to keep the lock out of the slow network write.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(path);
                if (auto it = bodies_.find(path); it != bodies_.end()) {
                    body = it->second;
                    found = true;
                }
            }
            // Content-Length counts the bytes of the body, which is empty for a 404. The
            // connection is announced as closing because a round serves a single request.
            const std::string response = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                                         "\r\nContent-Type: application/json\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            // Errors are ignored from here on: a client may hang up before it has read everything.
            asio::write(stream, asio::buffer(response), ec);
            stream.shutdown(ec);
        }
    }

    asio::io_context io_;
    ssl::context tls_;
    // Declared after io_ because it is constructed from it.
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::map<std::string, std::string> bodies_;
    std::vector<std::string> requests_;
};

// A self-signed certificate for 127.0.0.1, made once per test run.
struct Certificate {
    vesk::test::TempDir dir{"vesk-feed-cert"};
    std::filesystem::path cert = dir / "cert.pem";
    std::filesystem::path key = dir / "key.pem";
    Certificate() {
        const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                                    "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" +
                                    cert.string() + "' >/dev/null 2>&1";
        // A fatal assertion returns from its function and cannot be used in a constructor, so this
        // one only records the failure.
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
};

// Collects log lines for the tests. The lock allows writes from other threads, and each text is
// copied because a string_view does not own its characters.
class CapturingSink final : public vesk::agent::SystemLogSink {
public:
    void write(Type, std::string_view text) override {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(text);
    }
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// A complete updater with its feed server, main queue and log capture. The order of the members
// matters: the certificate files must exist before the server loads them, and the context before
// the queue is made on it. Each fixture makes its own certificate.
struct Fixture {
    Certificate certificate;
    FeedServer server{certificate.cert, certificate.key};
    GMainContext* context = g_main_context_new();
    std::shared_ptr<vesk::dispatch::MainQueue> mainQueue = vesk::dispatch::MainQueue::create(context);
    HeadlessToolkit toolkit;
    std::vector<JSONValue> pushed;
    std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
    std::shared_ptr<UpdateOutcomeReporter> reporter;
    std::shared_ptr<UpdaterController> controller;
    std::optional<std::string> feedOverride;

    // Passes each call on to the real reporter and counts the answers on the way. Tests can then
    // compare what the controller reported with what the reporter pushed. The question for the
    // feed address is no answer and is not counted.
    struct Counting final : UpdaterDelegate {
        std::shared_ptr<UpdateOutcomeReporter> inner;
        int answers = 0;
        std::vector<int> abortCodes;
        std::optional<std::string> feedURLOverride() override { return inner->feedURLOverride(); }
        void onUpdateFound(const UpdateItem& item) override { ++answers; inner->onUpdateFound(item); }
        void onNoUpdateFound() override { ++answers; inner->onNoUpdateFound(); }
        void onUpdateAborted(const UpdateError& error) override {
            ++answers;
            abortCodes.push_back(error.code);
            inner->onUpdateAborted(error);
        }
    };
    std::shared_ptr<Counting> delegate = std::make_shared<Counting>();

    // The log settings go through static calls and so hold beyond this fixture; the destructor
    // takes the sink out again. The sink is set before the controller exists, so nothing it logs
    // is missed.
    explicit Fixture(std::string runningVersion = "2.0.0") {
        Log::setSystemLogSink(sink);
        Log::setFileLoggingEnabled(false);
        // Both callbacks refer to this fixture, so it must stay where it was built. The override
        // is read on each call, which lets a test change it after construction.
        reporter = std::make_shared<UpdateOutcomeReporter>([this](const JSONValue& message) { pushed.push_back(message); },
                                                           runningVersion, [this] { return feedOverride; });
        delegate->inner = reporter;
        UpdaterController::Options options;
        options.defaultFeedURL = url("/feed.json");
        options.runningVersion = runningVersion;
        // The certificate is self-signed, so it is its own authority and trusting it is enough to
        // verify the server.
        options.caFile = certificate.cert.string();
        options.timeout = 20s;
        controller = UpdaterController::create(options, delegate, mainQueue, &toolkit);
    }
    // The controller goes first, then the queue, and only then is the leftover work run. Callbacks
    // may still write to pushed or to the delegate, which live until this body is done. The
    // context is released after the last iteration.
    ~Fixture() {
        controller.reset();
        mainQueue.reset();
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
        Log::setSystemLogSink(nullptr);
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(server.port()) + path; }

    // Runs the main loop until the check has answered.
    bool waitForAnswer() {
        // The 60 s bound is longer than the fixture's 20 s fetch time-out, so a stalled fetch ends
        // as a reported failure before this gives up.
        const auto end = std::chrono::steady_clock::now() + 60s;
        // With no check running this returns true at once, so the check has to be started first.
        // Answers come through the main queue, which moves only while this loop iterates it.
        while (controller->checking()) {
            if (std::chrono::steady_clock::now() > end) return false;
            g_main_context_iteration(context, FALSE);
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::vector<std::string> logged(const std::string& needle) {
        std::vector<std::string> hits;
        for (const auto& line : sink->snapshot()) {
            if (line.find(needle) != std::string::npos) hits.push_back(line);
        }
        return hits;
    }
};

// The values are pasted into JSON text without escaping, so they must not contain quotes or
// backslashes. Comparing parsed values keeps key order and spacing out of the tests.
JSONValue expectedAck(bool hasUpdate, const std::string& available, const std::string& manifest, const std::string& local) {
    return *JSONValue::parse(R"({"op":"updaterAck","mode":"check","ok":true,"hasUpdate":)" + std::string(hasUpdate ? "true" : "false") +
                             R"(,"availableVersion":")" + available + R"(","manifestBundleVersion":")" + manifest +
                             R"(","localBundleVersion":")" + local + R"("})");
}

}  // namespace

TEST(Updater, FoundAnnouncesTheVersionAndDownloadsNothing) {
    Fixture f;
    f.server.setBody("/feed.json", R"({"version":"2.0.1","url":"https://127.0.0.1:1/releases/2.0.1.tar.gz"})");
    f.controller->checkInBackground();
    ASSERT_TRUE(f.waitForAnswer());
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(f.pushed.size(), 1u);
    // The feed's version fills both the available and the manifest field, while the local field
    // keeps the running one.
    EXPECT_EQ(f.pushed[0], expectedAck(true, "2.0.1", "2.0.1", "2.0.0"));
    EXPECT_EQ(f.logged("update found: 2.0.1").size(), 1u);
    EXPECT_TRUE(f.toolkit.alerts.empty()) << "a background check shows nothing";
    EXPECT_EQ(f.server.requests(), std::vector<std::string>{"/feed.json"}) << "only the feed is fetched";
}

TEST(Updater, NotFoundTellsTheRunningVersionAndItsNoUpdateAbortIsSilent) {
    // An equal version, an older one, and one that becomes equal when its missing part counts as
    // zero.
    for (const char* feedVersion : {"2.0.0", "1.9.9", "2.0"}) {
        Fixture f;
        f.server.setBody("/feed.json", std::string(R"({"version":")") + feedVersion + R"(","url":"https://example.org/"})");
        f.controller->checkInBackground();
        ASSERT_TRUE(f.waitForAnswer());
        ASSERT_EQ(f.pushed.size(), 1u) << feedVersion;
        // The manifest field holds the running version, not the feed's: with 1.9.9 in the feed the
        // interface still gets 2.0.0.
        EXPECT_EQ(f.pushed[0], expectedAck(false, "", "2.0.0", "2.0.0"));
        // The controller also reports "no update" as an abort with a code of its own. The single
        // push above shows that the reporter does not turn it into a second message.
        EXPECT_EQ(f.delegate->abortCodes, std::vector<int>{UpdateError::kNoUpdate});
        EXPECT_TRUE(f.logged("update failed").empty()) << "the no-update abort logs nothing";
        EXPECT_EQ(f.logged("is the latest").size(), 1u);
    }
}

TEST(Updater, FailuresAreLoggedAndPushedWithTheirReason) {
    struct Case {
        const char* name;
        // Runs after the fixture is built and before the check starts, so it can change the feed
        // body or the override.
        std::function<void(Fixture&)> arrange;
        int code;
    };
    // The first body lacks its address, the second is no JSON, and the third is 200000 blanks.
    // "missing feed" sets no body, so the server answers 404. The two overrides are refused for
    // their scheme, as a feed must come over https.
    const std::vector<Case> cases = {
        {"malformed feed", [](Fixture& f) { f.server.setBody("/feed.json", R"({"version":"2.0.1"})"); }, UpdateError::kMalformedFeed},
        {"not json", [](Fixture& f) { f.server.setBody("/feed.json", "<html>"); }, UpdateError::kMalformedFeed},
        {"oversized feed", [](Fixture& f) { f.server.setBody("/feed.json", std::string(200000, ' ')); }, UpdateError::kMalformedFeed},
        {"missing feed", [](Fixture&) {}, UpdateError::kFeedUnavailable},
        {"plain http override", [](Fixture& f) { f.feedOverride = "http://127.0.0.1:1/feed.json"; }, UpdateError::kInvalidFeedURL},
        {"file override", [](Fixture& f) { f.feedOverride = "file:///etc/passwd"; }, UpdateError::kInvalidFeedURL},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        f.controller->checkInBackground();
        ASSERT_TRUE(f.waitForAnswer()) << c.name;
        // The interface's check ends with the failure instead of waiting for ever.
        ASSERT_EQ(f.pushed.size(), 1u) << c.name;
        EXPECT_TRUE(f.pushed[0].valueAtPath("op") == JSONValue("updaterAck")) << c.name;
        EXPECT_TRUE(f.pushed[0].valueAtPath("ok") == JSONValue(false)) << c.name;
        // A missing entry or one that is not text becomes an empty string along this chain, so the
        // check fails plainly without dereferencing nothing.
        EXPECT_FALSE(f.pushed[0].valueAtPath("error").value_or(JSONValue()).asString().value_or("").empty()) << c.name;
        EXPECT_EQ(f.delegate->abortCodes, std::vector<int>{c.code}) << c.name;
        EXPECT_EQ(f.logged("update failed").size(), 1u) << c.name;
    }
}

TEST(Updater, AnUntrustedCertificateIsRefused) {
    Fixture f;
    f.server.setBody("/feed.json", R"({"version":"9.0","url":"https://example.org/"})");
    UpdaterController::Options options;
    options.defaultFeedURL = f.url("/feed.json");
    options.runningVersion = "2.0.0";
    // The file exists but holds no certificate, so the server's cannot be verified. The new
    // controller takes the place of the fixture's, which lets waitForAnswer() watch it, and it
    // keeps the same delegate.
    options.caFile = (f.certificate.dir / "nothing-trusted.pem").string();
    std::ofstream(options.caFile) << "";
    f.controller = UpdaterController::create(options, f.delegate, f.mainQueue, &f.toolkit);
    f.controller->checkInBackground();
    ASSERT_TRUE(f.waitForAnswer());
    ASSERT_EQ(f.pushed.size(), 1u);
    EXPECT_TRUE(f.pushed[0].valueAtPath("ok") == JSONValue(false));
    // A refused certificate is reported under the same code as a feed that cannot be fetched.
    EXPECT_EQ(f.delegate->abortCodes, std::vector<int>{UpdateError::kFeedUnavailable});
    EXPECT_TRUE(f.server.requests().empty()) << "nothing was asked of an unverified server";
}

TEST(Updater, TheOverrideAddressIsUsedAndInteractiveChecksAnswerInAnAlert) {
    Fixture f;
    f.server.setBody("/other.json", R"({"version":"3.1","url":"https://example.org/3.1"})");
    // Set after the controller was created, and still used: the override is asked for at the
    // check, not at construction.
    f.feedOverride = f.url("/other.json");
    f.toolkit.alertAnswers.push_back(1);  // "Later": nothing is opened
    f.controller->checkForUpdates();
    // Two calls lead to one request, one push and one alert. The background call that joins does
    // not silence the alert the interactive one asked for.
    f.controller->checkInBackground();  // joins the running check
    ASSERT_TRUE(f.waitForAnswer());
    EXPECT_EQ(f.server.requests(), std::vector<std::string>{"/other.json"});
    ASSERT_EQ(f.pushed.size(), 1u);
    EXPECT_EQ(f.pushed[0], expectedAck(true, "3.1", "3.1", "2.0.0"));
    ASSERT_EQ(f.toolkit.alerts.size(), 1u);
    EXPECT_NE(f.toolkit.alerts[0].messageText.find("3.1"), std::string::npos);

    // Without an override the next check goes back to the default address.
    f.feedOverride.reset();
    f.server.setBody("/feed.json", R"({"version":"2.0.0","url":"https://example.org/"})");
    f.controller->checkForUpdates();
    ASSERT_TRUE(f.waitForAnswer());
    // The count covers both checks, so the second alert is at index 1.
    ASSERT_EQ(f.toolkit.alerts.size(), 2u);
    EXPECT_EQ(f.toolkit.alerts[1].messageText, "You're on the latest version");
}

TEST(Updater, ADevelopmentBuildIsNeverOfferedAnUpdate) {
    Fixture f("dev");
    f.server.setBody("/feed.json", R"({"version":"2.0.1","url":"https://example.org/"})");
    f.controller->checkInBackground();
    ASSERT_TRUE(f.waitForAnswer());
    ASSERT_EQ(f.pushed.size(), 1u);
    // "dev" does not parse as a version, so it cannot be compared with 2.0.1. The answer is "no
    // update", with "dev" in both version fields.
    EXPECT_EQ(f.pushed[0], expectedAck(false, "", "dev", "dev"));
}

TEST(Updater, WithoutAServiceNothingIsPushed) {
    // The push callback is empty. Calling an empty std::function throws, so the reporter has to
    // test it first, and the test passes if neither call throws.
    UpdateOutcomeReporter reporter({}, "2.0.0");
    reporter.onUpdateFound({"2.0.1", "https://example.org/"});
    reporter.onNoUpdateFound();
    SUCCEED();
}

TEST(Updater, LaunchAndInterfaceTriggers) {
    struct Case {
        const char* value;
        bool requested;
    };
    // Only the exact text "1" asks for a check. A null pointer stands for an unset value and must
    // be accepted.
    for (const auto& c : {Case{nullptr, false}, Case{"1", true}, Case{"true", false}, Case{"0", false}, Case{"1 ", false},
                          Case{"", false}, Case{"01", false}}) {
        EXPECT_EQ(launchCheckRequested(c.value), c.requested) << (c.value ? c.value : "<unset>");
    }

    Fixture f;
    f.server.setBody("/feed.json", R"({"version":"2.0.0","url":"https://example.org/"})");
    auto clock = std::make_shared<vesk::dispatch::ManualClock>();
    // A second queue on the same context with a clock moved by hand, so the launch delay can be
    // stepped through without waiting.
    auto queue = vesk::dispatch::MainQueue::create(f.context, "main", clock);
    UpdaterController::Options options;
    options.defaultFeedURL = f.url("/feed.json");
    options.runningVersion = "2.0.0";
    options.caFile = f.certificate.cert.string();
    // This controller reports to the fixture's delegate but is not f.controller, so
    // waitForAnswer() would not see its checks. The pump below waits for results instead.
    auto controller = UpdaterController::create(options, f.delegate, queue, &f.toolkit);
    // Iterates until the condition holds or the bound passes, then tests it once more for the
    // result. With a condition that is never true it simply runs the loop for a fixed time.
    const auto pump = [&](const std::function<bool()>& done, std::chrono::milliseconds bound = 60s) {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!done() && std::chrono::steady_clock::now() < end) {
            g_main_context_iteration(f.context, FALSE);
            std::this_thread::sleep_for(2ms);
        }
        return done();
    };

    scheduleLaunchCheck(*queue, controller);
    // Together with the 1 ms further down this makes exactly 3000 ms. The check must not start at
    // 2999 and must be due at 3000.
    clock->advance(2999ms);
    pump([] { return false; }, 300ms);  // nothing due yet
    EXPECT_TRUE(f.server.requests().empty());
    clock->advance(1ms);
    ASSERT_TRUE(pump([&] { return f.pushed.size() == 1; }));
    EXPECT_TRUE(f.toolkit.alerts.empty()) << "the launch check is a background one";

    // The last argument says whether the check stays in the background: false brings an alert,
    // true only a push.
    checkFromInterface(*queue, controller, false);
    // Waits for both results, as the push and the alert need not come in the same iteration.
    ASSERT_TRUE(pump([&] { return f.pushed.size() == 2 && f.toolkit.alerts.size() == 1; }));
    checkFromInterface(*queue, controller, true);
    ASSERT_TRUE(pump([&] { return f.pushed.size() == 3; }));
    EXPECT_EQ(f.toolkit.alerts.size(), 1u);

    // Once the controller is gone the triggers do nothing.
    controller.reset();
    // The pointer is null here, and both triggers have to accept that.
    checkFromInterface(*queue, controller, true);
    scheduleLaunchCheck(*queue, controller);
    // Goes past the 3 s delay, so a launch check that had been scheduled would now be due.
    clock->advance(5s);
    pump([&] { return false; }, 500ms);
    // The three requests are the launch check and the two from the interface; the calls after the
    // reset added none.
    EXPECT_EQ(f.server.requests().size(), 3u);
    queue.reset();
}

TEST(Updater, DroppingTheControllerEndsAStalledFetchSoon) {
    Fixture f;
    // A listener that never answers: the TLS handshake would wait for the whole time-out.
    asio::io_context io;
    // The system completes the TCP connection for a listening socket even though nobody accepts
    // it. The client therefore connects and then waits for a handshake reply that does not come.
    asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    UpdaterController::Options options;
    options.defaultFeedURL = "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/feed.json";
    options.runningVersion = "2.0.0";
    options.caFile = f.certificate.cert.string();
    // Far above the 20 s allowed below, so the test can pass only if dropping the controller cuts
    // the fetch short.
    options.timeout = 120s;
    auto controller = UpdaterController::create(options, f.delegate, f.mainQueue, &f.toolkit);
    controller->checkInBackground();
    // Gives the fetch time to connect and get stuck in the handshake before the controller goes.
    std::this_thread::sleep_for(300ms);
    // Only the reset is timed, so any wait for the fetch to end has to fit in the limit.
    const auto start = std::chrono::steady_clock::now();
    controller.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_EQ(f.delegate->answers, 0) << "a dropped controller answers nothing";
}

// Without a display nobody can answer the "is available" alert: it takes "Later" and is logged,
// and the opener (a program that records what it is asked to open) is never run. An answer given
// as a person would still opens the page.
TEST(Updater, AHeadlessAlertTakesItsCancellingAnswerAndOpensNothing) {
    struct Case {
        const char* name;
        // The index of the chosen button: 0 opens the page, and nothing means that no answer is
        // queued.
        std::optional<int> answer;
        bool opened;
    };
    for (const auto& c : {Case{"nobody answers", std::nullopt, false}, Case{"a person chooses the page", 0, true}}) {
        Fixture f;
        vesk::test::TempDir dir("vesk-opener");
        // The opener creates this file when it runs, so its mere existence tells whether the page
        // was opened.
        const auto record = dir.path() / "opened";
        const auto opener = dir.path() / "opener";
        std::ofstream(opener) << "#!/bin/sh\necho \"$@\" >> '" << record.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        f.server.setBody("/feed.json", R"({"version":"2.0.1","url":"https://example.org/2.0.1"})");
        UpdaterController::Options options;
        options.defaultFeedURL = f.url("/feed.json");
        options.runningVersion = "2.0.0";
        options.caFile = f.certificate.cert.string();
        f.controller = UpdaterController::create(options, f.delegate, f.mainQueue, &f.toolkit,
                                                 ExternalURLOpener(opener.string()));
        // Queued before the check starts, so it is there when the alert appears.
        if (c.answer) f.toolkit.alertAnswers.push_back(*c.answer);
        f.controller->checkForUpdates();
        ASSERT_TRUE(f.waitForAnswer()) << c.name;
        ASSERT_EQ(f.toolkit.alerts.size(), 1u) << c.name;
        // "Later" must be the last button: it is the cancelling answer taken when nobody replies.
        EXPECT_EQ(f.toolkit.alerts[0].buttons.back(), "Later") << c.name;
        // The opener runs detached: give it the time it would need.
        const bool opened = vesk::test::eventually([&] { return std::filesystem::exists(record); }, c.opened ? 20s : 1s);
        EXPECT_EQ(opened, c.opened) << c.name;
        // The log line belongs to the unanswered alert; with a queued answer there must be none.
        EXPECT_EQ(f.logged("alert without a display").size(), c.answer ? 0u : 1u) << c.name;
    }
}
