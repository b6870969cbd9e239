/*
 * Runs the diagnostics export against a temporary home and reads back both the folder and the zip
 * it makes. One token is planted in a log, the endpoint file, a device name and a process's
 * command line, and none of the outputs may contain it. The fixture redirects the environment and
 * the log folder before a test asks for default paths, and puts them back afterwards. Further
 * tests cover name clashes, a folder that cannot be made, the blanking of JSON token members, and
 * the texts reported when nothing is found or a program cannot start.
 */
#include "DiagnosticsBundle.h"
#include "EndpointDiscovery.h"
#include "Log.h"
#include "StatePersistence.h"
#include "TestPaths.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <zip.h>

#include <signal.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

// POSIX leaves this declaration to the program; the helper process is started with this
// environment.
extern char** environ;

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The same value goes into each planted source, so one search finds a leak from whichever of them
// it came.
const std::string kToken = "5A1F0C2E-9B3D-4E6F-8A7B-1C2D3E4F5A6B";

// A file that cannot be opened gives an empty text, the same as an empty file.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The parent folders come first, since a stream creates a file but no folder. The temporary stream
// closes at the end of its statement, so the next reader finds the whole text.
void writeFile(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text is not replaced again. The searched text must not be empty, as it would match at each
    // position and the loop would not end.
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
    return text;
}

// Every entry of a zip archive by name, with its content.
std::map<std::string, std::string> zipEntries(const fs::path& file) {
    std::map<std::string, std::string> entries;
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_RDONLY, &error);
    // An archive that does not open gives an empty map, which callers notice as a wrong entry
    // count or as an exception from at().
    if (archive == nullptr) return entries;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t info;
        zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &info);
        // The size is that of the unpacked data, so one read can fill the buffer. A folder entry
        // has size 0 and keeps an empty content.
        std::string content(static_cast<std::size_t>(info.size), '\0');
        if (zip_file_t* entry = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0)) {
            zip_fread(entry, content.data(), info.size);
            zip_fclose(entry);
        }
        entries[info.name] = content;
    }
    zip_close(archive);
    return entries;
}

// A temporary home: HOME and the XDG folders point into it, the log folder with them.
class DiagnosticsHome : public ::testing::Test {
protected:
    void SetUp() override {
        // Setting HOME alone would not do: XDG variables take precedence over the defaults below
        // HOME, so values inherited from the session would lead out of the temporary home.
        for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
            const char* value = std::getenv(name);
            // An unset variable is remembered as nullopt, so that it can be unset again later;
            // restoring it as an empty text would be a different state.
            saved_[name] = value != nullptr ? std::optional<std::string>(value) : std::nullopt;
        }
        ::setenv("HOME", home_.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / ".local/state").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home_ / ".config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home_ / ".cache").c_str(), 1);
        // The log folder is shared by the whole process, so it is saved and restored like the
        // environment.
        savedLogDir_ = Log::logDir();
        Log::setLogDir(home_ / ".local/state/VeskStudio/log");
    }
    void TearDown() override {
        // Flushing comes before the folder changes back, so that pending lines still go to the
        // temporary log.
        Log::flush();
        Log::setLogDir(savedLogDir_);
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

    // Starts from the sources of the running system and replaces those that differ between
    // machines: plug-in folder, audio devices and clock. The process list stays real, which is why
    // the tests start helper processes.
    DiagnosticsBundle::Sources sources() {
        auto sources = DiagnosticsBundle::Sources::current((home_ / "run/vesk_engine-77.sock").string(), kToken);
        sources.pluginFolder = home_ / "plugins";
        // The second device carries the token in its name, so the device listing has to be
        // redacted as well as the logs and JSON files.
        sources.audioDevices = [] {
            return std::vector<AudioDeviceDescriptor>{{"VeskVirtualMic:0", "VeskVirtualMic", true, {}, {}},
                                                      {"usb-k4", "VESK Tarsel K4 " + kToken, true, 0x1234, 0x5678}};
        };
        // A clock that stands still gives all exports the same second, which the test of two
        // exports depends on.
        sources.now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000)); };
        return sources;
    }

    test::TempDir home_{"vesk-diagnostics-home"};
    std::map<std::string, std::optional<std::string>> saved_;
    fs::path savedLogDir_;
};

// A process of this user whose command line names vesk and carries the token; stopped at the end.
class Helper {
public:
    // Runs sleep with the given name as argv[0], so the process list shows that name followed by
    // 300. The 300 seconds also limit how long a helper can outlive a test run that is cut short.
    explicit Helper(std::string name) : name_(std::move(name)) {
        char* argv[] = {name_.data(), const_cast<char*>("300"), nullptr};
        EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
    }
    ~Helper() {
        // A helper that never started has to be skipped: kill with -1 signals every process the
        // user may signal, and with 0 the caller's own group. For a started one, the wait after
        // the kill collects it so that no zombie stays behind.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

protected:
    // For a derived class that starts its process in its own way; until then the pid stays -1,
    // which the destructor takes as nothing to stop.
    Helper() = default;
    std::string name_;
    pid_t pid_ = -1;
};

// The same as another user, made only when the tests run as root.
class OtherUserHelper : public Helper {
public:
    OtherUserHelper() {
        // Without root nothing is started, and the later check for another user's process has
        // nothing to find.
        if (::geteuid() != 0) return;
        // A plain fork, because the child has to change its user between the fork and the exec.
        pid_ = ::fork();
        if (pid_ == 0) {
            // The group goes first: after giving up root the process may no longer change it.
            // Leaving through _exit keeps the child from running the test program's exit handlers.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
            char* argv[] = {const_cast<char*>("vesk-other-user"), const_cast<char*>("300"), nullptr};
            ::execv("/bin/sleep", argv);
            ::_exit(1);
        }
    }
};

TEST_F(DiagnosticsHome, ExportHoldsEverythingAndNoToken) {
    const fs::path support = StatePersistence::defaultSupportRootURL();
    const fs::path logDir = Log::logDir();
    // Tokens at every offset around the copy's 64 KiB chunk border, so a split one would show.
    std::string log;
    while (log.size() < 65536 - 40) log += "2026-01-01 00:00:00.000 [INFO] X:1  line\n";
    // The filler lines are 41 bytes long, so the loop above ends at 65,518 bytes. The first token
    // then covers 65,528 to 65,564 and lies across the border at 65,536. Up to six dots vary the
    // spacing of the records after it, and the next loop carries the log over further multiples of
    // 64 KiB.
    for (int i = 0; i < 80; ++i) log += std::string(static_cast<std::size_t>(i % 7), '.') + "veskToken=" + kToken + "\n";
    while (log.size() < 300000) log += "url #veskWsPort=1&veskToken=" + kToken + " tail\n";
    writeFile(logDir / "vesk.log", log);
    writeFile(logDir / "engine.log", "engine started\n");
    writeFile(support / "TarselK4/local-default/state.json", R"({"rev":3})");
    writeFile(support / "shell/local-default/state.json", R"({"rev":1})");
    writeFile(support / "TarselK4/local-default/profiles/index.json", "{}");  // not copied
    ASSERT_TRUE(EndpointDiscovery::write(EndpointInfo(17655, kToken, "http://127.0.0.1:40000", ::getpid())));
    // An ordinary empty file is enough, as the report lists the path and nothing here connects to
    // it.
    writeFile(home_ / "run/vesk_engine-77.sock", "");
    fs::create_directories(home_ / "plugins/VeskVirtualMic.driver");
    // A driver without the vendor's name in its own, which the listing must leave out.
    fs::create_directories(home_ / "plugins/Other.driver");
    // Both helpers have to live until the export is done, because the process list is taken during
    // it.
    Helper helper("vesk-helper-" + kToken);
    OtherUserHelper otherUser;

    const JSONValue health(JSONValue::Object{{"state", "online"}, {"successCount", 12}});
    const auto result = DiagnosticsBundle::exportBundle("1.2.3", health, sources());
    ASSERT_TRUE(result);
    const fs::path folder = result->folder;
    EXPECT_EQ(folder.parent_path(), logDir / "diagnostics");
    const std::string name = folder.filename().string();
    ASSERT_EQ(name.size(), std::string("diagnostic-yyyyMMdd-HHmmss").size()) << name;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const bool digit = name[i] >= '0' && name[i] <= '9';
        // Positions 0 to 10 hold "diagnostic-" and position 19 the dash between date and time; the
        // rest must be digits. The length of 26 was asserted first. Only the shape is checked, not
        // which digits they are.
        EXPECT_TRUE(i < 11 || i == 19 ? !digit : digit) << name;
    }
    ASSERT_TRUE(result->zip);
    EXPECT_EQ(*result->zip, folder.string() + ".zip");

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator promises no order, so the names are sorted before the comparison. As
    // the list is exact, it also shows that the profile index was left out.
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("agent-endpoint.redacted.json", "apo_route_health.json", "audio-devices.txt",
                                   "driver.txt", "engine.log", "runtime.txt", "shell-state.json", "state.json",
                                   "summary.json", "vesk.log"));

    // Text that does not parse becomes a default value, so the lookups below fail as ordinary
    // expectations.
    const auto summary = JSONValue::parse(fileText(folder / "summary.json")).value_or(JSONValue());
    EXPECT_EQ(summary.valueAtPath("version"), JSONValue(1));
    EXPECT_EQ(summary.valueAtPath("createdAt"), JSONValue("2027-01-15T08:00:00Z"));
    EXPECT_EQ(summary.valueAtPath("appVersion"), JSONValue("1.2.3"));
    EXPECT_EQ(summary.valueAtPath("bundleDir"), JSONValue(folder.string()));
    // Read from the machine the test runs on, as is the architecture below, so no particular
    // system is expected.
    EXPECT_EQ(summary.valueAtPath("os"), JSONValue(fileText("/etc/os-release")));
    utsname names_{};
    ::uname(&names_);
    EXPECT_EQ(summary.valueAtPath("arch"), JSONValue(names_.machine));

    EXPECT_EQ(fileText(folder / "apo_route_health.json"), health.jsonString());
    // Comparing the whole text shows that nothing but the token changed and that no byte was lost
    // or repeated at a chunk border.
    EXPECT_EQ(fileText(folder / "vesk.log"), replaced(log, kToken, "<REDACTED>"));
    EXPECT_EQ(fileText(folder / "engine.log"), "engine started\n");
    EXPECT_EQ(fileText(folder / "state.json"), R"({"rev":3})");
    EXPECT_EQ(fileText(folder / "shell-state.json"), R"({"rev":1})");
    // The endpoint file has a space after the colon and the redacted copy has none, so the
    // expected text replaces the whole member and not the token alone.
    EXPECT_EQ(fileText(folder / "agent-endpoint.redacted.json"),
              replaced(fileText(EndpointDiscovery::defaultFileURL()), "\"token\": \"" + kToken + "\"", "\"token\":\"<REDACTED>\""));
    const std::string devices = fileText(folder / "audio-devices.txt");
    EXPECT_THAT(devices, HasSubstr("VeskVirtualMic:0"));
    EXPECT_THAT(devices, HasSubstr("VESK Tarsel K4 <REDACTED>"));

    // This user's helper with its token blanked; another user's process not at all; the socket
    // the application uses, not a default one.
    const std::string runtime = fileText(folder / "runtime.txt");
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix.
    EXPECT_EQ(runtime.rfind("## 进程\n", 0), 0u) << runtime;
    EXPECT_THAT(runtime, HasSubstr("vesk-helper-<REDACTED> 300"));
    EXPECT_THAT(runtime, Not(HasSubstr("vesk-other-user")));
    const std::string socketHeading = "\n\n## 控制 socket\n";
    ASSERT_NE(runtime.find(socketHeading), std::string::npos);
    // Cuts off the process part, so a path shown only there would not count. The heading had to be
    // asserted first, since npos plus its size would wrap round to a wrong offset.
    const std::string listing = runtime.substr(runtime.find(socketHeading) + socketHeading.size());
    EXPECT_THAT(listing, HasSubstr((home_ / "run/vesk_engine-77.sock").string()));
    EXPECT_THAT(runtime, Not(HasSubstr("/tmp/vesk_engine.sock")));

    const std::string driver = fileText(folder / "driver.txt");
    EXPECT_EQ(driver.rfind("## HAL 驱动目录\n", 0), 0u);
    EXPECT_THAT(driver, HasSubstr("VeskVirtualMic.driver"));
    EXPECT_THAT(driver, Not(HasSubstr("Other.driver")));
    EXPECT_NE(driver.back(), '\n');

    // No token in any file of the folder, nor in any entry of the archive.
    for (const auto& entry : fs::directory_iterator(folder)) {
        EXPECT_THAT(fileText(entry.path()), Not(HasSubstr(kToken))) << entry.path();
    }
    const auto entries = zipEntries(*result->zip);
    std::vector<std::string> zipped;
    const std::string top = folder.filename().string() + "/";
    for (const auto& [name, content] : entries) {
        zipped.push_back(name);
        EXPECT_THAT(content, Not(HasSubstr(kToken))) << name;
        // The folder's own entry has no file to compare with.
        if (name != top) {
            EXPECT_EQ(content, fileText(folder / name.substr(top.size()))) << name;
        }
    }
    // One more than the files, because the top folder has an entry of its own.
    EXPECT_EQ(zipped.size(), names.size() + 1);
    EXPECT_EQ(entries.count(top), 1u);
    // The raw bytes are searched too, which covers entry names and headers besides the unpacked
    // contents.
    EXPECT_THAT(fileText(*result->zip), Not(HasSubstr(kToken)));
}

TEST_F(DiagnosticsHome, TwoExportsInOneSecondMakeTwoBundles) {
    writeFile(Log::logDir() / "vesk.log", "first line\n");
    writeFile(StatePersistence::defaultSupportRootURL() / "shell-modes.json", R"({"modes":[]})");
    const auto first = DiagnosticsBundle::exportBundle("1", JSONValue(JSONValue::Object{}), sources());
    Log::flush();  // the first export's own log line is in before the file is replaced
    writeFile(Log::logDir() / "vesk.log", "second line\n");
    const auto second = DiagnosticsBundle::exportBundle("1", JSONValue(JSONValue::Object{}), sources());
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->zip && second->zip);
    EXPECT_NE(first->folder, second->folder);
    // Both exports see the same second, so the second one finds the name taken and adds a suffix,
    // which its zip then shares.
    EXPECT_EQ(second->folder, first->folder + "-2");
    EXPECT_EQ(*second->zip, second->folder + ".zip");
    // The first bundle keeps the old line although the log was replaced: it holds a copy, and a
    // later export leaves it alone.
    EXPECT_EQ(fileText(fs::path(first->folder) / "vesk.log"), "first line\n");
    EXPECT_EQ(fileText(fs::path(second->folder) / "vesk.log"), "second line\n");
    EXPECT_EQ(fileText(fs::path(second->folder) / "shell-modes.legacy.json"), R"({"modes":[]})");
    // No bridge: an empty health object. No endpoint file: no redacted copy.
    EXPECT_EQ(fileText(fs::path(second->folder) / "apo_route_health.json"), "{}");
    EXPECT_FALSE(fs::exists(fs::path(second->folder) / "agent-endpoint.redacted.json"));
    EXPECT_EQ(zipEntries(*second->zip).at(fs::path(second->folder).filename().string() + "/vesk.log"), "second line\n");
}

TEST_F(DiagnosticsHome, NoFolderNoBundle) {
    // A regular file at this path stops the folder from being made even for root, whom missing
    // write permission would not stop.
    writeFile(Log::logDir() / "diagnostics", "a file where the folder should be");
    EXPECT_FALSE(DiagnosticsBundle::exportBundle("1", JSONValue(JSONValue::Object{}), sources()));
}

TEST(DiagnosticsBundle, TokenMembersAreBlankedWhateverTheirSpacing) {
    // Whitespace on both sides of the colon is dropped, while that before the member stays. An
    // empty token is blanked as well, and "token" used as a value is left as it is.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"token": "ABC"})", R"({"token":"<REDACTED>"})"},
        {R"({"token":"ABC"})", R"({"token":"<REDACTED>"})"},
        {"{\n  \"token\"\t:\n  \"ABC\",\n  \"wsPort\": 1\n}", "{\n  \"token\":\"<REDACTED>\",\n  \"wsPort\": 1\n}"},
        {R"({"token":"","x":"token"})", R"({"token":"<REDACTED>","x":"token"})"},
        {R"({"a":{"token" : "1"},"b":{"token":"2"}})", R"({"a":{"token":"<REDACTED>"},"b":{"token":"<REDACTED>"}})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(DiagnosticsBundle::redactTokenMembers(in), out) << in;
}

TEST(DiagnosticsBundle, ReportsWithoutMatchesAndProgramsThatCannotStart) {
    // A failed start comes back as text in place of the output, so a report can carry it like any
    // other result.
    EXPECT_EQ(DiagnosticsBundle::runShell("/nonexistent/program", {"-x"}),
              "(运行 /nonexistent/program 失败: No such file or directory)");
    // Both streams are joined; an argument is never read as an option or by a shell.
    EXPECT_THAT(DiagnosticsBundle::runShell("/bin/ls", {"-la", "--", "-x; echo hi"}), HasSubstr("-x; echo hi"));
    test::TempDir plugins("plug-in-folder");
    fs::create_directories(plugins / "Other.driver");
    // A folder without a match, no folder at all and a missing folder give the same text, so the
    // report does not tell them apart.
    EXPECT_EQ(DiagnosticsBundle::driverListing(plugins.path()), "## HAL 驱动目录\n(未安装 VESK 驱动到 HAL)");
    EXPECT_EQ(DiagnosticsBundle::driverListing(std::nullopt), "## HAL 驱动目录\n(未安装 VESK 驱动到 HAL)");
    EXPECT_EQ(DiagnosticsBundle::driverListing(plugins / "missing"), "## HAL 驱动目录\n(未安装 VESK 驱动到 HAL)");
}

}  // namespace
}  // namespace vesk::agent
