/*
 * Writes endpoint records to disk, reads them back and checks the exact text, the 0600 mode and
 * the refusal of unusable content. The tests work below a temporary folder of their own, passing a
 * path explicitly except where the default location is the subject. Two of them change
 * process-wide state, the XDG_DATA_HOME variable and the umask, and put it back at the end. The
 * last test runs a reader thread against a stream of writes and removals and counts what must not
 * be observable.
 */
#include "EndpointDiscovery.h"
#include "JSONValue.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;

// The first test spells these four values out again in its expected text, so a change here has to
// be made there too.
const EndpointInfo kInfo(17655, "0D3C5E2A-7B41-4F8E-9C6D-2A1B3C4D5E6F", "http://127.0.0.1:40123", 4242);

// Reads the bytes unchanged. A file that cannot be opened gives an empty string, which then fails
// the comparison in the test.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(EndpointDiscovery, WritesTheFourMembersSortedAndReadsThemBack) {
    test::TempDir dir("vesk-endpoint");
    // None of the three folders in between exists yet, so write has to create the whole chain.
    const fs::path file = dir / "not/yet/there/agent-endpoint.json";
    std::string error;
    ASSERT_TRUE(EndpointDiscovery::write(kInfo, file, &error)) << error;

    const std::string text = fileText(file);
    // Compared byte for byte: sorted keys, two spaces of indent and no line feed after the closing
    // brace.
    EXPECT_EQ(text, "{\n"
                    "  \"httpBase\": \"http://127.0.0.1:40123\",\n"
                    "  \"pid\": 4242,\n"
                    "  \"token\": \"0D3C5E2A-7B41-4F8E-9C6D-2A1B3C4D5E6F\",\n"
                    "  \"wsPort\": 17655\n"
                    "}");
    EXPECT_EQ(EndpointDiscovery::read(file), kInfo);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so exactly 0600
    // is required.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // A second readiness report rewrites the same text, leaving no temporary beside it.
    ASSERT_TRUE(EndpointDiscovery::write(kInfo, file));
    EXPECT_EQ(fileText(file), text);
    // The iterator leaves out the dot entries, so a count of 1 means the endpoint file alone.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

    EndpointDiscovery::removeFile(file);
    EXPECT_FALSE(fs::exists(file));
    EndpointDiscovery::removeFile(file);  // stopping again, or never written: nothing happens
    EXPECT_FALSE(EndpointDiscovery::read(file, &error));
}

TEST(EndpointDiscovery, ReadRefusesWhatIsNoEndpoint) {
    test::TempDir dir("vesk-endpoint");
    const fs::path file = dir / "agent-endpoint.json";
    // In order: cut-off text, an array, a missing httpBase, a pid given as text, a port one above
    // 65535, a fractional pid and a null token.
    const char* cases[] = {
        "{",
        "[]",
        R"({"pid":1,"token":"t","wsPort":1})",
        R"({"httpBase":"h","pid":"1","token":"t","wsPort":1})",
        R"({"httpBase":"h","pid":1,"token":"t","wsPort":65536})",
        R"({"httpBase":"h","pid":1.5,"token":"t","wsPort":1})",
        R"({"httpBase":"h","pid":1,"token":null,"wsPort":1})",
    };
    for (const char* text : cases) {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // file before read opens it.
        std::ofstream(file, std::ios::trunc) << text;
        // A new string for every case, so that a message left by an earlier one cannot satisfy the
        // check below.
        std::string error;
        EXPECT_FALSE(EndpointDiscovery::read(file, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
    // What is still accepted: an unknown member, a negative pid and port 0.
    std::ofstream(file, std::ios::trunc) << R"({"extra":[1],"httpBase":"h","pid":-7,"token":"t","wsPort":0})";
    EXPECT_EQ(EndpointDiscovery::read(file), EndpointInfo(0, "t", "h", -7));
}

TEST(EndpointDiscovery, NothingIsPublishedWhenTheFolderCannotBeMade) {
    test::TempDir dir("vesk-endpoint");
    // A regular file in the middle of the path makes folder creation fail for any user, which a
    // permission bit would not do for root.
    std::ofstream(dir / "blocker") << "a file where the folder should be";
    std::string error;
    EXPECT_FALSE(EndpointDiscovery::write(kInfo, dir / "blocker/agent-endpoint.json", &error));
    EXPECT_FALSE(error.empty());
}

TEST(EndpointDiscovery, DefaultLocationIsInTheSupportRoot) {
    test::TempDir dir("vesk-endpoint");
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied because setenv may invalidate the pointer from getenv; afterwards that pointer is
    // only compared with null.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    EXPECT_EQ(EndpointDiscovery::defaultFileURL(), dir / "VeskStudio/agent-endpoint.json");
    ASSERT_TRUE(EndpointDiscovery::write(kInfo));
    EXPECT_EQ(EndpointDiscovery::read(), kInfo);
    EndpointDiscovery::removeFile();
    EXPECT_FALSE(fs::exists(dir / "VeskStudio/agent-endpoint.json"));
    if (previous != nullptr) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

// A reader racing the writer never finds any file of the folder readable by others, nor the
// endpoint half written, even with an umask that would let a plain create make it 0666.
TEST(EndpointDiscovery, RacingReaderNeverSeesAWiderModeOrPartialContent) {
    test::TempDir dir("vesk-endpoint-race");
    const fs::path folder = dir / "support";
    const fs::path file = folder / "agent-endpoint.json";
    const EndpointInfo other(17656, "F00DF00D-0000-4000-8000-000000000000", "http://127.0.0.1:1", 99999);
    // The two records differ, so a file mixing old and new bytes equals neither text and counts as
    // partial.
    const std::string texts[] = {kInfo.toJSON().prettyJSONString(), other.toJSON().prettyJSONString()};

    // A zero umask removes no permission bits, so a mode that is too wide at creation stays
    // visible to the reader.
    const mode_t previousMask = ::umask(0);
    std::atomic<bool> done{false};
    std::atomic<long> wideModes{0}, partial{0}, wholeReads{0};
    std::thread reader([&] {
        char buffer[4096];
        while (!done.load()) {
            if (DIR* listing = ::opendir(folder.c_str())) {
                while (const dirent* entry = ::readdir(listing)) {
                    if (entry->d_name[0] == '.' && (entry->d_name[1] == '\0' || std::string_view(entry->d_name) == "..")) continue;
                    struct stat info {};
                    // An entry can vanish between readdir and lstat, so a failing lstat is not
                    // counted.
                    if (::lstat((folder / entry->d_name).c_str(), &info) == 0 && (info.st_mode & 0077) != 0) ++wideModes;
                }
                ::closedir(listing);
            }
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            // No file is a normal state here: before the first write and after each removal.
            if (fd < 0) continue;
            struct stat info {};
            // Asks the open descriptor, so mode and content belong to the same file even when the
            // name has been replaced meanwhile.
            if (::fstat(fd, &info) == 0 && (info.st_mode & 07777) != 0600) ++wideModes;
            std::string text;
            for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
            ::close(fd);
            if (text == texts[0] || text == texts[1]) ++wholeReads;
            else ++partial;
        }
    });
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(EndpointDiscovery::write(i % 2 == 0 ? kInfo : other, file));
        // Removes the file after every hundredth write, 20 times in all, so first-time creation is
        // raced as well as replacement.
        if (i % 100 == 99) EndpointDiscovery::removeFile(file);
    }
    // Let the reader see the final file at least once.
    ASSERT_TRUE(EndpointDiscovery::write(kInfo, file));
    while (wholeReads.load() == 0) std::this_thread::yield();
    // Must come before the join, as the reader loops until it sees this flag.
    done = true;
    reader.join();
    ::umask(previousMask);

    EXPECT_EQ(wideModes.load(), 0);
    EXPECT_EQ(partial.load(), 0);
    EXPECT_GT(wholeReads.load(), 0);
}

}  // namespace
}  // namespace vesk::agent
