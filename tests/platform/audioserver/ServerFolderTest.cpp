/*
 * Exercises the rules for the folder a server keeps its files in: where it lies, who may own it,
 * one lock holder at a time, and how its control socket and state files are opened. The tests work
 * on real file system objects in temporary folders, and most call prepareServerFolder first
 * because locking and listening are then done inside the prepared folder. Refusals are checked
 * through the return value and, in several places, a fragment of the error text, so rewording
 * those messages breaks tests.
 */
#include "audioserver/ServerFolder.h"

#include "TestPaths.h"

#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::audio {
namespace {

// Sets a variable for one scope, or unsets it when value is null, and puts the earlier state back
// on destruction. The environment belongs to the whole process, so without this one case would
// leak into the next.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // survive a change to the environment.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (had_)
            setenv(name_.c_str(), old_.c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::string old_;
    // Tells a variable that was set to an empty text from one that was not set; old_ is empty in
    // both cases.
    bool had_ = false;
};

// Uses lstat, so a link reports its own mode and not its target's. The mask drops the file type
// bits and keeps the permission, set-id and sticky bits.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(ServerFolderTest, FolderComesFromTheVariableThenRuntimeDirThenTmp) {
    struct Case {
        const char* env;
        const char* runtime;
        std::string expected;
    };
    const std::string tmpDefault = "/tmp/vesk-audio-" + std::to_string(geteuid());
    // An empty variable counts as unset, and a relative runtime folder is ignored. The fallback in
    // /tmp carries the effective uid, so two users get different folders.
    const Case cases[] = {
        {"/some/where", "/run/user/5", "/some/where"},
        {nullptr, "/run/user/5", "/run/user/5/vesk-audio"},
        {"", "/run/user/5", "/run/user/5/vesk-audio"},
        {nullptr, nullptr, tmpDefault},
        {nullptr, "relative/dir", tmpDefault},
    };
    for (const auto& c : cases) {
        // Both guards end with the iteration, so each case starts from the environment the test
        // was launched with.
        ScopedEnv env(kServerFolderEnv, c.env);
        ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
        EXPECT_EQ(serverFolderPath().string(), c.expected) << (c.env ? c.env : "(unset)");
    }
}

TEST(ServerFolderTest, CreatesThePrivateFolderAndTightensOneOfOurs) {
    test::TempDir dir("vsf");
    auto folder = dir / "srv";
    std::string error;
    ASSERT_TRUE(prepareServerFolder(folder, error)) << error;
    EXPECT_EQ(modeOf(folder), 0700u);

    // Opening the folder to 0755 separates the two functions: checkServerFolder only reports the
    // wrong mode, while prepareServerFolder repairs it to 0700 when the folder is ours.
    chmod(folder.c_str(), 0755);
    EXPECT_FALSE(checkServerFolder(folder, error)) << "a client does not accept an open folder";
    ASSERT_TRUE(prepareServerFolder(folder, error)) << error;
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST(ServerFolderTest, RefusesLinksFilesAndForeignFolders) {
    test::TempDir dir("vsf");
    std::string error;

    auto real = dir / "real";
    // The target is a folder of ours with mode 0700, so being reached through a link is all that
    // is left to refuse.
    ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
    auto link = dir / "link";
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    EXPECT_FALSE(prepareServerFolder(link, error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

    auto file = dir / "file";
    close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_FALSE(prepareServerFolder(file, error));

    // Giving a folder to another owner needs root, so this part is skipped for ordinary users.
    if (geteuid() == 0) {
        auto foreign = dir / "foreign";
        ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(prepareServerFolder(foreign, error));
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
}

TEST(ServerFolderTest, OneLockHolderPerFolder) {
    test::TempDir dir("vsf");
    std::string error;
    ASSERT_TRUE(prepareServerFolder(dir.path(), error));
    ServerLock first;
    ASSERT_TRUE(first.acquire(dir.path(), error)) << error;
    ServerLock second;
    // Tells a lock that someone else holds from other failures of acquire.
    bool busy = false;
    EXPECT_FALSE(second.acquire(dir.path(), error, &busy));
    EXPECT_TRUE(busy);
    // Assigning an empty lock drops what first held. The second object can then acquire, although
    // its earlier attempt failed.
    first = ServerLock();  // released
    EXPECT_TRUE(second.acquire(dir.path(), error, &busy)) << error;
}

TEST(ServerFolderTest, StaleSocketIsReplacedAndAForeignFileIsNot) {
    test::TempDir dir("vsf");
    std::string error;
    ASSERT_TRUE(prepareServerFolder(dir.path(), error));

    int first = listenControlSocket(dir.path(), error);
    ASSERT_GE(first, 0) << error;
    // Closing a Unix socket does not unlink its path, so the file remains with nobody listening.
    // That is why the connect below fails, and why the next listen has to replace the file before
    // it can bind.
    close(first);  // the server died; its socket file stays
    ASSERT_TRUE(std::filesystem::exists(dir / kControlSocketName));
    EXPECT_LT(connectControlSocket(dir.path(), 500, error), 0);

    int second = listenControlSocket(dir.path(), error);
    ASSERT_GE(second, 0) << error;
    EXPECT_EQ(modeOf(dir / kControlSocketName) & 077, 0u) << "bound under umask 077";
    // Connecting succeeds before accept is called because the kernel queues the connection in the
    // backlog, so one thread can play both ends.
    int client = connectControlSocket(dir.path(), 500, error);
    EXPECT_GE(client, 0) << error;
    PeerCredentials peer;
    int accepted = accept4(second, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted, 0);
    ASSERT_TRUE(readPeerCredentials(accepted, peer));
    // Client and server are this same process, so the peer's credentials must be our own.
    EXPECT_EQ(peer.uid, geteuid());
    EXPECT_EQ(peer.pid, getpid());
    close(accepted);
    close(client);
    close(second);

    std::filesystem::remove(dir / kControlSocketName);
    // A regular file now holds the socket's name. Unlike a stale socket it must not be replaced,
    // so listening fails.
    close(open((dir / kControlSocketName).c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_LT(listenControlSocket(dir.path(), error), 0);
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
}

// A state file is read back only as the regular file written, within its cap; whatever else took
// its place is refused without blocking or following, and set aside so the next write succeeds
// (also over one set aside before).
TEST(ServerFolderTest, AStateFileIsReadAsARecordAndOneThatIsNotIsSetAside) {
    test::TempDir dir("vsf");
    const auto file = dir / "state.json";
    const auto elsewhere = dir / "elsewhere.json";
    std::string error;
    ASSERT_TRUE(writeStateFile(elsewhere, "{}", error)) << error;
    struct Case {
        const char* name;
        std::function<void()> make;
        StateFileRead expected;
    };
    // The cap passed to readStateFile is 64 bytes and is inclusive: 64 characters are read, 65 are
    // refused. The directory gets a file inside, so setting it aside must also work when it is not
    // empty.
    const Case cases[] = {
        {"missing", [] {}, StateFileRead::missing},
        {"written", [&] { ASSERT_TRUE(writeStateFile(file, "{\"a\":1}", error)); }, StateFileRead::read},
        {"at the cap", [&] { ASSERT_TRUE(writeStateFile(file, std::string(64, 'x'), error)); }, StateFileRead::read},
        {"over the cap", [&] { ASSERT_TRUE(writeStateFile(file, std::string(65, 'x'), error)); }, StateFileRead::refused},
        {"a link", [&] { ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0); }, StateFileRead::refused},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, StateFileRead::refused},
        {"a directory",
         [&] {
             std::filesystem::create_directory(file);
             ASSERT_TRUE(writeStateFile(file / "inside", "{}", error));
         },
         StateFileRead::refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Removes a link itself and not its target, which keeps elsewhere.json intact for the
        // check after the loop. A path that does not exist is no error.
        std::filesystem::remove_all(file, ec);
        c.make();
        std::string text, why;
        ASSERT_EQ(readStateFile(file, 64, text, why), c.expected) << why;
        if (c.expected != StateFileRead::refused) continue;
        EXPECT_FALSE(why.empty());
        // The four refused cases follow one another on the same path, so from the second on there
        // may already be an earlier one set aside.
        ASSERT_TRUE(setStateFileAside(file, error)) << error;
        // symlink_status looks at the name itself, so a link left behind would be noticed even if
        // its target were gone.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(file)));
        EXPECT_TRUE(writeStateFile(file, "{}", error)) << error;
    }
    std::string text, why;
    EXPECT_EQ(readStateFile(elsewhere, 64, text, why), StateFileRead::read);
    EXPECT_EQ(text, "{}") << "the file a link named is untouched";
}

}  // namespace
}  // namespace vesk::audio
