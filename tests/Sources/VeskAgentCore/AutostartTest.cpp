/*
 * Checks that the autostart entry starts exactly the given program and that switching it on and
 * off is reflected in the file. The escaping tests write a command with Autostart and read it back
 * with readExec(), a separate reader of the desktop-entry rules, so a path passes only if it
 * survives both directions. The file tests work in temporary folders, first by calling Autostart
 * directly and then by sending set messages through the router, whose reported state is compared
 * with the file.
 */
#include "AgentRouterFixture.h"
#include "Autostart.h"
#include "TestPaths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vesk::agent {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that is missing or cannot be opened.
std::string fileText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// What a desktop environment reads out of an Exec value, step by step as desktop entries define
// it: the string escapes, then "%%" as a literal percent sign, then the arguments split at white
// space outside double quotes, where a backslash before `"`, "`", "$" or "\" stands for that character.
std::vector<std::string> readExec(std::string_view value) {
    // The passes have to run in this order because the layers are nested. For a path containing
    // "q", the file holds \\"q\\"; this pass leaves \"q\", and the last pass turns that into "q".
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied as it is.
        if (value[i] != '\\' || i + 1 == value.size()) {
            unescaped += value[i];
            continue;
        }
        const char next = value[++i];
        unescaped += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
        // ADD_FAILURE records the problem and lets the parse go on, so one run can show several
        // mistakes.
        if (next != 's' && next != 'n' && next != 't' && next != 'r' && next != '\\') ADD_FAILURE() << "bad escape";
    }
    std::string expanded;
    for (std::size_t i = 0; i < unescaped.size(); ++i) {
        // For a pair, the index moves to the second sign, which is then copied: 100%% becomes
        // 100%. A single sign would be a field code such as %f, which the desktop replaces.
        if (unescaped[i] == '%') {
            if (i + 1 < unescaped.size() && unescaped[i + 1] == '%') ++i;
            else ADD_FAILURE() << "field code in " << value;
        }
        expanded += unescaped[i];
    }
    std::vector<std::string> arguments;
    std::string current;
    // inArgument is kept apart from current because a quoted empty argument, "", counts although
    // it has no characters.
    bool inArgument = false, quoted = false;
    for (std::size_t i = 0; i < expanded.size(); ++i) {
        const char c = expanded[i];
        if (quoted) {
            if (c == '"') {
                // Only the quoting ends here; the argument itself runs on to the next white space
                // or the end.
                quoted = false;
            } else if (c == '\\' && i + 1 < expanded.size() && std::string_view("\"`$\\").find(expanded[i + 1]) != std::string_view::npos) {
                // Four backslashes in the file are two after the first pass and one here.
                current += expanded[++i];
            } else {
                if (c == '\\' || c == '`' || c == '$') ADD_FAILURE() << "unescaped reserved character in " << value;
                current += c;
            }
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inArgument) arguments.push_back(std::exchange(current, {}));
            inArgument = false;
        } else if (c == '"') {
            quoted = inArgument = true;
        } else {
            // Desktop entries do allow plain words without quotes, but these tests require each
            // argument to be quoted whole.
            ADD_FAILURE() << "unquoted character in " << value;
            current += c;
            inArgument = true;
        }
    }
    EXPECT_FALSE(quoted) << value;
    // The last argument has no white space after it to push it.
    if (inArgument) arguments.push_back(current);
    return arguments;
}

std::string execLine(const std::string& entry) {
    std::istringstream lines(entry);
    for (std::string line; std::getline(lines, line);) {
        // Returns the value of the first Exec line, still escaped. A line break inside a path is
        // written as \n, so reading by lines does not cut the value short.
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    }
    return {};
}

TEST(Autostart, ExecLineCarriesAnyProgramPathIntact) {
    struct Case {
        const char* what;
        std::string path;
        // Null where the round trip alone is checked.
        const char* exec;  // the exact value, where it shows the escaping
    };
    const Case cases[] = {
        {"plain", "/opt/vesk/bin/VeskStudio", R"("/opt/vesk/bin/VeskStudio")"},
        {"spaces", "/home/a b/My Apps/VeskStudio", R"("/home/a b/My Apps/VeskStudio")"},
        {"double quote", "/home/x/\"q\"/VeskStudio", R"("/home/x/\\"q\\"/VeskStudio")"},
        {"single quote", "/home/o'brien/VeskStudio", R"("/home/o'brien/VeskStudio")"},
        {"backslash", "/home/x/back\\slash/VeskStudio", R"("/home/x/back\\\\slash/VeskStudio")"},
        {"dollar", "/home/x/$HOME/VeskStudio", R"("/home/x/\\$HOME/VeskStudio")"},
        {"percent", "/home/x/100%/%f %u/VeskStudio", R"("/home/x/100%%/%%f %%u/VeskStudio")"},
        {"backtick", "/home/x/`id`/VeskStudio", R"("/home/x/\\`id\\`/VeskStudio")"},
        {"shell characters", "/home/x/a;b|c&d<e>f*g?h#i(j)~k=l/VeskStudio", nullptr},
        {"line break and tab", "/home/x/a\nb\tc/VeskStudio", R"("/home/x/a\nb\tc/VeskStudio")"},
        {"non-ASCII", "/home/用户/Stüdio/VeskStudio", nullptr},
        {"everything", "/t/ \" ' \\ $ % ` \\\\\" $$ %%/VeskStudio", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto entry = Autostart::desktopEntry(c.path);
        ASSERT_TRUE(entry);
        const std::string exec = execLine(*entry);
        if (c.exec != nullptr) {
            EXPECT_EQ(exec, c.exec);
        }
        // The path must come back as one argument, even where it holds spaces, tabs or line
        // breaks.
        EXPECT_EQ(readExec(exec), std::vector<std::string>{c.path});
    }
    // Several arguments stay apart, embedded quotes survive, and the empty last one is not lost.
    EXPECT_EQ(readExec(*Autostart::execValue({"/a b", "--x=\"1\"", ""})), (std::vector<std::string>{"/a b", "--x=\"1\"", ""}));
    // Not representable in a desktop entry: refused rather than written wrongly.
    EXPECT_FALSE(Autostart::execValue({"/home/x/\x01/VeskStudio"}));
    // The byte 0xff cannot occur in UTF-8.
    EXPECT_FALSE(Autostart::execValue({"/home/x/\xff/VeskStudio"}));
}

TEST(Autostart, OnWritesTheEntryOffRemovesIt) {
    vesk::test::TempDir home("vesk-autostart");
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards previous only
    // tells whether the variable was set.
    const std::string saved = previous != nullptr ? previous : "";
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    const fs::path entryFile = home / "config/autostart/com.vesk.studio.desktop";
    // The default location depends on XDG_CONFIG_HOME, so it is asked for only after the variable
    // points into the temporary folder.
    EXPECT_EQ(Autostart::defaultEntryURL(), entryFile);

    // A space and quotes in the name make the written entry depend on correct escaping.
    const std::string program = (home / "my apps/Vesk \"Studio\"").string();
    const Autostart autostart(Autostart::defaultEntryURL(), program);
    EXPECT_FALSE(autostart.isEnabled());
    EXPECT_TRUE(autostart.setEnabled(false));  // nothing to remove is no failure
    ASSERT_TRUE(autostart.setEnabled(true));
    EXPECT_TRUE(autostart.isEnabled());
    ASSERT_TRUE(autostart.setEnabled(true));  // on twice: the entry is written again
    const std::string entry = fileText(entryFile);
    EXPECT_EQ(entry, *Autostart::desktopEntry(program));
    EXPECT_NE(entry.find("[Desktop Entry]\nType=Application\n"), std::string::npos);
    EXPECT_EQ(readExec(execLine(entry)), std::vector<std::string>{program});

    // Turned off in the session settings: the entry stays but does not count.
    std::ofstream(entryFile, std::ios::app) << "Hidden=true\n";
    EXPECT_FALSE(autostart.isEnabled());
    // Enabling writes the whole entry anew, which removes the Hidden line appended above.
    ASSERT_TRUE(autostart.setEnabled(true));
    EXPECT_TRUE(autostart.isEnabled());

    ASSERT_TRUE(autostart.setEnabled(false));
    EXPECT_FALSE(fs::exists(entryFile));
    EXPECT_FALSE(autostart.isEnabled());

    // A program path that cannot be written, or an autostart folder that cannot be made, fails.
    EXPECT_FALSE(Autostart(entryFile, "/bad/\x02").setEnabled(true));
    // An ordinary file in the place of a parent folder, so the autostart folder below it cannot be
    // created.
    std::ofstream(home / "blocker") << "";
    EXPECT_FALSE(Autostart(home / "blocker/autostart/x.desktop", program).setEnabled(true));

    // An unset variable is unset again rather than left empty, so later tests in this process see
    // what was there before.
    if (previous != nullptr) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(Autostart, TheRouterSwitchesItAndReportsTheRealState) {
    vesk::test::TempDir home("vesk-autostart");
    const fs::path entryFile = home / "autostart/com.vesk.studio.desktop";
    test::RouterFixture f(false);
    // The Autostart object is a temporary that ends with this statement, so the router's handlers
    // must not refer back to it.
    Autostart(entryFile, "/usr/bin/VeskStudio").attachTo(f.router);

    // Asks for the full state each time and reads the first reply, so every check sees a fresh
    // report instead of the value last set.
    const auto launchOnStart = [&] {
        return f.send(R"({"op":"uiReady","page":"shell"})")[0].valueAtPath("/state/global/launchOnStart");
    };
    EXPECT_EQ(launchOnStart(), JSONValue(false));
    f.send(R"({"op":"set","path":"/global/launchOnStart","value":true})");
    EXPECT_TRUE(fs::exists(entryFile));
    EXPECT_EQ(launchOnStart(), JSONValue(true));
    // The number 0 switches it off like false, and the state reports a real boolean afterwards.
    f.send(R"({"op":"set","path":"/global/launchOnStart","value":0})");
    EXPECT_FALSE(fs::exists(entryFile));
    EXPECT_EQ(launchOnStart(), JSONValue(false));
}

}  // namespace
}  // namespace vesk::agent
