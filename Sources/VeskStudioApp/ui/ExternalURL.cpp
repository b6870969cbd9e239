/*
 * Turns web addresses into origins that can be compared, and starts the desktop's handler for
 * addresses that have one. Opening uses the parser as its gate, spawns the handler without waiting
 * for it, and leaves a detached thread to collect the exit status.
 */
#include "ExternalURL.h"

#include "Log.h"

using vesk::agent::Log;

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

extern char** environ;

namespace vesk::app::ui {

namespace {
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}
}  // namespace

std::optional<WebOrigin> webOriginOf(std::string_view url) {
    // The bytes are compared as unsigned: as signed values, UTF-8 bytes above 0x7f would be
    // negative and be refused along with the control characters.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return std::nullopt;
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    WebOrigin origin;
    origin.scheme = lower(url.substr(0, colon));
    // Filling in the default port makes an https host written with :443 equal to the same host
    // without a port.
    if (origin.scheme == "http") origin.port = 80;
    else if (origin.scheme == "https") origin.port = 443;
    else return std::nullopt;
    auto rest = url.substr(colon + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    // User information is not part of an origin: "name@host:8080" is cut to "host:8080".
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 literal has colons of its own, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "[::1]", brackets kept, and port "8080".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(0, close + 1);
        const auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
        host = authority.substr(0, c);
        port = authority.substr(c + 1);
    }
    if (host.empty()) return std::nullopt;
    origin.host = lower(host);
    // An empty port, as in "host:", keeps the scheme's default. The number must use up the whole
    // text and lie in 1 to 65535, so "80a" and "65536" give no origin.
    if (!port.empty()) {
        int value = 0;
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc() || end != port.data() + port.size() || value <= 0 || value > 65535) return std::nullopt;
        origin.port = value;
    }
    return origin;
}

bool ExternalURLOpener::open(std::string_view url) const {
    if (!webOriginOf(url)) {
        Log::warn("refused to open a non-web address externally");
        return false;
    }
    // A string_view need not end in a null byte; this copy does, and it outlives the spawn call
    // that reads it through argv.
    const std::string text(url);
    std::vector<char*> argv{const_cast<char*>(program_.c_str()), const_cast<char*>(text.c_str()), nullptr};

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // A blocked or ignored signal stays so across exec, so the handler starts with an empty mask
    // and default actions, and in a session of its own.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
    // Nothing of ours (sockets, state files) leaks into the handler.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    pid_t pid = 0;
    // The result is the error number itself; errno is not used to report it.
    const int rc = posix_spawnp(&pid, program_.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        Log::error("could not start the default URL handler");
        return false;
    }
    // The handler returns quickly; reap it off the main thread so no zombie stays behind.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace vesk::app::ui
