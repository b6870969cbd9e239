#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::agent {

class AgentRouter;

// Launch at login as an XDG autostart entry: "<id>.desktop" in $XDG_CONFIG_HOME/autostart
// (~/.config/autostart when unset), which the desktop environment starts at the next login. The
// entry file is the registration; the application keeps no copy of the setting.
class Autostart {
public:
    using Path = std::filesystem::path;
    static constexpr const char* kEntryId = "com.vesk.studio";

    // $XDG_CONFIG_HOME/autostart/com.vesk.studio.desktop; an unset or relative XDG_CONFIG_HOME
    // gives ~/.config.
    static Path defaultEntryURL();
    // This program's own file (/proc/self/exe); empty when it cannot be read.
    static std::string currentProgram();

    // The default entry starting this program.
    Autostart();
    Autostart(Path entryFile, std::string program);

    // True when the entry exists and the desktop environment has not been told to skip it
    // (Hidden=true or X-GNOME-Autostart-enabled=false, as session settings write).
    bool isEnabled() const;
    // On: writes the entry (again, whatever is there); off: removes it (no entry is success).
    // Logs the outcome; false when the change could not be made.
    bool setEnabled(bool on) const;
    // Hands the router its launch-at-login hooks, each holding a copy of this entry.
    void attachTo(AgentRouter& router) const;

    // The Exec value for an argument vector: each argument double-quoted, with the quoting and
    // string escapes of desktop entries and "%" doubled. None when an argument holds a control
    // character other than tab, line feed and carriage return, or is not UTF-8: such a value
    // cannot be written into a desktop entry.
    static std::optional<std::string> execValue(const std::vector<std::string>& arguments);
    // The whole entry file starting `program` without arguments; none as for execValue.
    static std::optional<std::string> desktopEntry(std::string_view program);

    const Path& entryFile() const noexcept { return entryFile_; }
    const std::string& program() const noexcept { return program_; }

private:
    Path entryFile_;
    std::string program_;
};

}  // namespace vesk::agent
