#include "FileLock.h"

#include "TestPaths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::test {
namespace {

// A lock file keeps its holder's lines after the holder ends; they are read only while its lock is
// held. The holder is another process, which ends for real.
TEST(FileLockTest, ALockFileNamesOnlyALiveHolder) {
    TempDir dir("vesk-lock");
    const auto file = dir.path() / "instance.lock";
    int held[2];
    int release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(held[0]);
        ::close(release[1]);
        std::string error;
        auto lock = app::FileLock::tryAcquire(file, error);
        if (!lock) ::_exit(1);
        lock->describe("interface=http://127.0.0.1:1/#veskWsPort=2\n");
        char byte = 1;
        if (::write(held[1], &byte, 1) != 1) ::_exit(1);
        while (::read(release[0], &byte, 1) > 0) {
        }
        ::_exit(0);  // ends with the lock, its lines stay
    }
    ::close(held[1]);
    ::close(release[0]);
    char byte = 0;
    ASSERT_EQ(::read(held[0], &byte, 1), 1);
    EXPECT_EQ(app::FileLock::holderOf(file), holder);
    EXPECT_EQ(app::FileLock::valueIn(file, "interface"), std::optional<std::string>("http://127.0.0.1:1/#veskWsPort=2"));

    ::close(release[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::ifstream in(file);
    const std::string left((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(left.find("pid=" + std::to_string(holder)), std::string::npos) << "the lines stay: " << left;
    EXPECT_EQ(app::FileLock::holderOf(file), 0);
    EXPECT_EQ(app::FileLock::valueIn(file, "interface"), std::nullopt);
    ::close(held[0]);
}

}  // namespace
}  // namespace vesk::test
