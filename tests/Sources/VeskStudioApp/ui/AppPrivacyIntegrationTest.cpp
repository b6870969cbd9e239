// What another local user can reach of a running VeskStudio: nothing it writes under the user's
// folders, and none of the microphone-test takes over loopback without the launch's key. The
// application runs headless as the user (here root, in a home open to others as homes often are);
// the other user is a forked child with uid and gid 65534.
#include "HeadlessAppTestSupport.h"
#include "EndpointDiscovery.h"
#include "LoopbackHttpGet.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vesk::agent::JSONValue;
using vesk::test::readUntil;
using vesk::test::text;

namespace {

constexpr uid_t kOtherUser = 65534;


// The status code of one GET of an "http://127.0.0.1:<port>/..." URL, or 0.
int httpStatus(const std::string& url) { return std::atoi(vesk::test::httpGet(url).status.c_str()); }

// Runs `probe` as the other user in a forked child; its lines come back.
std::vector<std::string> asOtherUser(const std::function<std::vector<std::string>()>& probe) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {"pipe failed"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0) ::_exit(2);
        std::string out;
        for (const auto& line : probe()) out += line + "\n";
        const char* p = out.data();
        for (std::size_t left = out.size(); left > 0;) {
            const ssize_t n = ::write(pipeFds[1], p, left);
            if (n <= 0) break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string all;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) all.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) lines.push_back("the other user's probe failed");
    for (std::size_t at = 0; at < all.size();) {
        const auto end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

TEST(AppPrivacyIntegration, AnotherLocalUserReadsNothingOfTheUsersAndGetsNoTakeWithoutTheKey) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    vesk::test::TempDir home("vesk-app-privacy");
    const fs::path dir = home.path();
    vesk::test::usePrivateHome(dir);
    // A home as many desktops make it: open to every local user for listing and reading.
    for (const fs::path& folder : {dir, dir / "home", dir / "config", dir / "data", dir / "cache", dir / "state"}) {
        fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    }
    setenv("VESK_AUDIO_SERVER_DIR", (dir / "srv").c_str(), 1);
    unsetenv("VESK_ENGINE_SOCK");
    unsetenv("VESK_PLUGIN_ROOT");
    auto server = vesk::test::startSimulatedMicrophoneServer(dir, "SimUSB:App:0", VESK_TEST_PLUGIN_FOLDER);
    ASSERT_TRUE(server.waitForOutput("serving", 30s)) << server.output();
    vesk::test::ChildProcess app(vesk::test::binaryDir() / "bin" / "VeskStudio", {"--headless"}, dir / "app.log");
    ASSERT_TRUE(app.waitForOutput("VeskStudio interface: ", 60s)) << app.output();
    const auto endpoint = vesk::agent::EndpointDiscovery::read(dir / "data" / "VeskStudio" / "agent-endpoint.json");
    ASSERT_TRUE(endpoint);

    vesk::agent::testing::WsClient ui(endpoint->wsPort());
    const auto active = vesk::test::logInAndSync(ui, endpoint->token());
    ASSERT_TRUE(active) << "the interface logs in and sees the device's profiles";
    const std::string profile = *active;

    // Everything the system writes: a saved change, a microphone-test take, a diagnostics bundle.
    ASSERT_TRUE(vesk::test::setAndAck(ui, "/profiles/" + profile + "/limiter/output_trim_db", JSONValue(-3)));
    // A take, once the engine's bridge is up: until then the take ends in an error.
    std::optional<JSONValue> ready;
    std::string seen;
    for (int attempt = 0; attempt < 30 && !ready; ++attempt) {
        ui.sendJSON(JSONValue(JSONValue::Object{{"op", "micTest"}, {"action", "start"}, {"durationMs", 1000}, {"requestId", 3}}));
        const auto outcome = readUntil(ui, [&](const JSONValue& m) {
            if (text(m, "op") == "micTest") seen += m.jsonString() + "\n";
            return text(m, "op") == "micTest" &&
                   (text(m, "event") == "ready" || text(m, "event") == "error" || m.valueAtPath("ok") == JSONValue(false));
        }, 30s);
        if (outcome && text(*outcome, "event") == "ready") ready = outcome;
        else std::this_thread::sleep_for(2s);
    }
    ASSERT_TRUE(ready) << seen;
    ui.sendJSON(JSONValue(JSONValue::Object{{"op", "exportDiagnostics"}, {"requestId", 4}}));
    const fs::path diagnostics = dir / "state" / "VeskStudio" / "log" / "diagnostics";
    ASSERT_TRUE(vesk::test::eventually(
        [&] {
            std::error_code error;
            for (const auto& entry : fs::directory_iterator(diagnostics, error)) {
                if (entry.path().extension() == ".zip") return true;
            }
            return false;
        },
        30s));
    ASSERT_TRUE(vesk::test::eventually(
        [&] { return fs::exists(dir / "data" / "VeskStudio" / "TarselK4" / "local-default" / "state.json"); }, 10s));

    // Every path under the user's folders, listed as the user.
    std::vector<std::string> created;
    for (const char* top : {"data", "state", "cache", "config", "home"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(dir / top, error), end; !error && it != end; it.increment(error)) {
            created.push_back(it->path().string());
        }
    }
    const auto count = [&](std::string_view fragment) {
        return std::count_if(created.begin(), created.end(),
                             [&](const std::string& path) { return path.find(fragment) != std::string::npos; });
    };
    EXPECT_GT(count("/profiles/"), 0) << "the store was saved";
    EXPECT_GT(count("engine.log"), 0);
    EXPECT_GT(count("vesk.log"), 0);
    EXPECT_GT(count("/mictest/"), 0);
    EXPECT_GT(count("/diagnostics/"), 2);

    const std::string aUrl = text(*ready, "aUrl");
    const std::string bUrl = text(*ready, "bUrl");
    const auto keyAt = aUrl.find("?key=");
    ASSERT_NE(keyAt, std::string::npos) << aUrl;
    const std::string bare = aUrl.substr(0, keyAt);
    const auto reached = asOtherUser([&] {
        std::vector<std::string> out;
        for (const auto& path : created) {
            // Any entry the other user can open (a file to read, a folder to list) is reported.
            const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                out.push_back("opened " + path);
                ::close(fd);
            }
        }
        out.push_back("bare " + std::to_string(httpStatus(bare)));
        out.push_back("wrong key " + std::to_string(httpStatus(bare + "?key=00000000-0000-4000-8000-000000000000")));
        out.push_back("with key " + std::to_string(httpStatus(aUrl)));
        return out;
    });
    std::vector<std::string> opened;
    for (const auto& line : reached) {
        if (line.rfind("opened ", 0) == 0) opened.push_back(line);
    }
    EXPECT_TRUE(opened.empty()) << opened.size() << " paths reached by another user, first: " << opened.front();
    EXPECT_NE(std::find(reached.begin(), reached.end(), "bare 403"), reached.end());
    EXPECT_NE(std::find(reached.begin(), reached.end(), "wrong key 403"), reached.end());
    EXPECT_NE(std::find(reached.begin(), reached.end(), "with key 200"), reached.end())
        << "the page's own address, with its key, works from any process";
    EXPECT_EQ(httpStatus(bUrl), 200);
    EXPECT_EQ(httpStatus(endpoint->httpBase() + "/shell/index.html"), 200) << "the interface's files stay public";

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(20s), 0) << app.output();
    if (::testing::Test::HasFailure()) {
        for (const auto& line : reached) std::cout << line << "\n";
        for (const char* log : {"vesk.log", "engine.log"}) {
            std::ifstream in(dir / "state" / "VeskStudio" / "log" / log);
            std::cout << "---- " << log << "\n" << in.rdbuf() << "\n";
        }
    }
}
