#pragma once
#include "AudioDeviceDescriptor.h"
#include "JSONValue.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::agent {

// Gathers what helps to analyse a problem into a new folder beside the logs and packs it into a
// zip archive: a summary of the application and the system, the engine bridge's health, the logs,
// both stores' state records, the endpoint file without its token, the audio devices, this user's
// product processes with the engine socket, and the installed audio-server plug-ins. The interface
// token is blanked out of every file it writes. Blocks its thread until done; stateless.
class DiagnosticsBundle {
public:
    using Path = std::filesystem::path;

    struct Result {
        std::string folder;
        std::optional<std::string> zip;  // none when zipping failed
    };

    // Where the export looks. current() gives the running application's places.
    struct Sources {
        Path logDir;       // the agent's log folder ("vesk.log", "engine.log")
        Path supportRoot;  // the state records and the endpoint file
        std::string deviceKey;
        // The socket the application's engine listens on, listed in "runtime.txt".
        std::string engineSocketPath;
        // The audio server's plug-in folder, listed in "driver.txt"; none lists nothing.
        std::optional<Path> pluginFolder;
        // Texts blanked out wherever they occur: the interface token of this launch. The token of
        // the endpoint file is added by the export itself.
        std::vector<std::string> secrets;
        std::function<std::vector<AudioDeviceDescriptor>()> audioDevices;
        std::function<std::chrono::system_clock::time_point()> now;

        // Log::logDir, the support root, the default device key, the audio server's devices, the
        // plug-in folder beside this program ("../plugins") and the system clock.
        static Sources current(std::string engineSocketPath, std::string token);
    };

    static constexpr const char* kRedacted = "<REDACTED>";

    // The folder <log dir>/diagnostics/diagnostic-<yyyyMMdd-HHmmss> (a "-2", "-3"... suffix when
    // an export of the same second already took the name) and the zip archive of the same name
    // beside it. None when the folder cannot be created (logged).
    static std::optional<Result> exportBundle(std::string_view appVersion, const JSONValue& health,
                                              const Sources& sources);

    // Every "token" member of a JSON text, whatever white space stands around its colon, becomes
    // "token":"<REDACTED>".
    static std::string redactTokenMembers(std::string_view json);

    // Runs the program at an absolute path with an argument vector (no shell), standard output and
    // error joined, and returns what it printed ("" when not UTF-8), or "(运行 <program> 失败: <error>)"
    // when it cannot be started.
    static std::string runShell(const std::string& program, const std::vector<std::string>& arguments);
    // "## 进程\n", this user's processes whose line mentions vesk in any case, "\n\n## 控制 socket\n",
    // then the listing of the engine socket.
    static std::string runtimeReport(const std::string& engineSocketPath);
    // "## HAL 驱动目录\n" and the plug-in folder's entries that mention vesk, or
    // "(未安装 VESK 驱动到 HAL)" when none does.
    static std::string driverListing(const std::optional<Path>& pluginFolder);
    static std::string audioDeviceReport(const std::vector<AudioDeviceDescriptor>& devices);
};

}  // namespace vesk::agent
