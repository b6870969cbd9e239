// Damaged or odd entries in a store on disk: every file and folder kind put in place of each store
// entry, then a start (load) and a save of one change, as the application does them.
#include "StatePersistence.h"

#include "DeviceStateStore.h"
#include "JSONTestSupport.h"
#include "Log.h"
#include "StatePersistenceTestSupport.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using vesk::agent::DeviceStateStore;
using vesk::agent::JSONValue;
using vesk::agent::Log;
using vesk::agent::StatePersistence;
using vesk::test::json;

void writeText(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// A Unix socket bound at `at`, by its name from inside its folder (the full path may be longer
// than a socket address holds).
int bindSocket(const fs::path& at) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", at.filename().c_str());
    const fs::path previous = fs::current_path();
    fs::current_path(at.parent_path());
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << at;
    fs::current_path(previous);
    return fd;
}

// Every entry below root: a file's text, "<dir>", "-> target" for a link and "<special>" for a
// pipe or socket (never opened).
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
        const std::string relative = it->path().lexically_relative(root).string();
        const auto status = it->symlink_status();
        if (fs::is_symlink(status)) {
            out[relative] = "-> " + fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            out[relative] = "<dir>";
        } else if (fs::is_regular_file(status)) {
            std::ifstream in(it->path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            out[relative] = text.str();
        } else {
            out[relative] = "<special>";
        }
    }
    return out;
}

// Lets a reader blocked on opening a named pipe go on (it then reads nothing).
void releasePipe(const fs::path& pipe) {
    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
}

const char* const kStore = R"({"rev":3,"activeProfile":"A","profileOrder":["A","B"],"root":{"profiles":{
    "A":{"name":"Alpha","gain":1,"EqChain":{"enable":1,"eqProfilesOrder":["e1","e2"],
         "eqProfiles":{"e1":{"name":"One","bands":[{"gain":2}]},"e2":{"name":"Two","bands":[]}}}},
    "B":{"name":"Beta","gain":2}}}})";

struct Record {
    const char* file;  // below the store folder
    const char* path;  // where its content shows in a loaded snapshot
};
const Record kRecords[] = {
    {"profiles/A.veskProfile/profile.json", "/root/profiles/A/name"},
    {"profiles/B.veskProfile/profile.json", "/root/profiles/B/name"},
    {"profiles/A.veskProfile/eqProfiles/e1.veskEqProfile/eqProfile.json", "/root/profiles/A/EqChain/eqProfiles/e1/name"},
    {"profiles/A.veskProfile/eqProfiles/e2.veskEqProfile/eqProfile.json", "/root/profiles/A/EqChain/eqProfiles/e2/name"},
};

TEST(StatePersistenceDamage, EveryEntryKindInPlaceOfEveryStoreEntryCostsNothingReadable) {
    const char* const targets[] = {
        "state.json",
        "profiles",
        "profiles/index.json",
        "profiles/A.veskProfile",
        "profiles/A.veskProfile/profile.json",
        "profiles/A.veskProfile/eqProfiles",
        "profiles/A.veskProfile/eqProfiles/index.json",
        "profiles/A.veskProfile/eqProfiles/e1.veskEqProfile",
        "profiles/A.veskProfile/eqProfiles/e1.veskEqProfile/eqProfile.json",
    };
    const char* const kinds[] = {"pipe", "socket", "folder", "link to an outside folder", "link to an outside record",
                                 "truncated", "garbage", "empty"};

    auto sink = std::make_shared<vesk::test::RecordingSink>();
    Log::setFileLoggingEnabled(false);
    Log::setSystemLogSink(sink);
    for (const char* target : targets) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(std::string(target) + " is " + kind);
            vesk::test::TempDir dir("vesk-damage");
            const fs::path store = dir.path() / "VeskStudio" / "TarselK4" / "local-default";
            auto make = [&] {
                return std::make_shared<StatePersistence>(store / "state.json", 0.3, std::nullopt, "TarselK4",
                                                          "local-default", "state.json");
            };
            ASSERT_TRUE(make()->writeSplitSnapshot(json(kStore)));
            std::map<std::string, std::string> before = tree(store);

            // The user's other files, which a link may lead to.
            const fs::path outside = dir.path() / "outside";
            writeText(outside / "notes.txt", "my notes");
            writeText(outside / "photos" / "cat.jpg", "JPEG");
            writeText(outside / "record.json", R"({"name":"Not a scene"})");
            const auto outsideBefore = tree(outside);

            const fs::path entry = store / target;
            fs::remove_all(entry);
            int socketFd = -1;
            const std::string k = kind;
            const std::string original = before.count(target) ? before.at(target) : std::string();
            if (k == "pipe") {
                ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
            } else if (k == "socket") {
                socketFd = bindSocket(entry);
            } else if (k == "folder") {
                fs::create_directory(entry);
                writeText(entry / "inside.txt", "x");
            } else if (k == "link to an outside folder") {
                fs::create_directory_symlink(outside, entry);
            } else if (k == "link to an outside record") {
                fs::create_symlink(outside / "record.json", entry);
            } else if (k == "truncated") {
                writeText(entry, original.empty() ? std::string("{\"na") : original.substr(0, original.size() / 2));
            } else if (k == "garbage") {
                writeText(entry, "\x01\x02 not json \xff");
            } else {
                writeText(entry, "");
            }

            // Start: never blocks, whatever stands there.
            auto loading = std::async(std::launch::async, [&] { return make()->load(); });
            if (loading.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                releasePipe(entry);
                FAIL() << "load hangs";
            }
            const auto loaded = loading.get();

            // One change and a save, as the application makes them.
            DeviceStateStore state({}, {}, "");
            if (loaded) state.restore(*loaded);
            state.set("/profiles/B/gain", JSONValue(7));
            auto saving = std::async(std::launch::async, [&] { return make()->writeSplitSnapshot(state.persistedSnapshot()); });
            if (saving.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                releasePipe(entry);
                FAIL() << "save hangs";
            }
            EXPECT_TRUE(saving.get());

            // Nothing outside the store is touched.
            EXPECT_EQ(tree(outside), outsideBefore);

            // Every record that was not itself replaced is loaded again, or kept whole in a set-aside.
            const auto reloaded = make()->load();
            ASSERT_TRUE(reloaded);
            const auto after = tree(store);
            for (const auto& record : kRecords) {
                const std::string file = record.file;
                if (file == target || file.starts_with(std::string(target) + "/")) continue;
                if (reloaded->valueAtPath(record.path)) continue;
                bool kept = false;
                for (const auto& [path, text] : after) {
                    kept = kept || (path.find(".unreadable-") != std::string::npos && text == before.at(file));
                }
                EXPECT_TRUE(kept) << file << " is lost";
            }
            // The store's own entries are real folders and files again, private to the user.
            for (const auto& [path, text] : after) {
                if (path.find(".unreadable-") != std::string::npos) continue;
                struct stat info {};
                ASSERT_EQ(::lstat((store / path).c_str(), &info), 0) << path;
                EXPECT_TRUE(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)) << path;
                EXPECT_EQ(info.st_mode & 077, 0u) << path;
            }
            // The change was saved.
            if (reloaded->valueAtPath("/root/profiles/B")) {
                EXPECT_EQ(*reloaded->valueAtPath("/root/profiles/B/gain"), JSONValue(7));
            }
            // And the reason was logged (a plain folder where a folder belongs is no damage).
            const bool folderTarget = !std::string(target).ends_with(".json");
            if (!(folderTarget && k == "folder")) {
                EXPECT_TRUE(target == std::string("state.json") ? sink->contains("状态文件无法识别")
                                                                : sink->contains("无法使用 " + entry.string()) ||
                                                                      sink->contains("无法使用 " + entry.parent_path().string()));
            }
            if (socketFd >= 0) ::close(socketFd);
        }
    }
    Log::setSystemLogSink(nullptr);
    Log::setFileLoggingEnabled(true);
}

}  // namespace

namespace {

// Pipes put in place of records while the application runs: the next saves finish and replace them.
TEST(StatePersistenceDamage, PipesPutInPlaceWhileRunningNeverBlockASave) {
    vesk::test::TempDir dir("vesk-damage-running");
    const fs::path store = dir.path() / "VeskStudio" / "TarselK4" / "local-default";
    auto persistence = std::make_shared<StatePersistence>(store / "state.json", 0.3, std::nullopt, "TarselK4",
                                                          "local-default", "state.json");
    ASSERT_TRUE(persistence->writeSplitSnapshot(json(kStore)));
    DeviceStateStore state({}, {}, "");
    ASSERT_TRUE(state.restore(*persistence->load()));
    for (const char* record : {"state.json", "profiles/index.json", "profiles/A.veskProfile/profile.json",
                               "profiles/B.veskProfile/profile.json"}) {
        fs::remove(store / record);
        ASSERT_EQ(::mkfifo((store / record).c_str(), 0600), 0) << record;
    }
    state.set("/profiles/B/gain", JSONValue(9));  // A unchanged: its record is compared, not rewritten
    auto saving = std::async(std::launch::async, [&] { return persistence->writeSplitSnapshot(state.persistedSnapshot()); });
    if (saving.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        for (const char* record : {"state.json", "profiles/index.json", "profiles/A.veskProfile/profile.json",
                                   "profiles/B.veskProfile/profile.json"}) {
            releasePipe(store / record);
        }
        FAIL() << "save hangs";
    }
    EXPECT_TRUE(saving.get());
    const auto reloaded = persistence->load();
    ASSERT_TRUE(reloaded);
    EXPECT_EQ(*reloaded->valueAtPath("/root/profiles/B/gain"), JSONValue(9));
    EXPECT_EQ(*reloaded->valueAtPath("/root/profiles/A/name"), JSONValue("Alpha"));
}

}  // namespace
