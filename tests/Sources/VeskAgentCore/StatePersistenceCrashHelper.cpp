// Saves the crash test's changing snapshots back to back until it is killed:
//   agent_state_persistence_crash_helper <state.json> <first revision>
// prints "ready" once started and "saved <rev>" after each save has returned.
#include "Log.h"
#include "StatePersistence.h"
#include "StatePersistenceTestSupport.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

void say(const std::string& line) {
    const std::string text = line + "\n";
    // Unbuffered: whatever was printed before the kill reaches the test.
    if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    vesk::agent::Log::setFileLoggingEnabled(false);
    auto persistence = std::make_shared<vesk::agent::StatePersistence>(argv[1], 0.3, std::nullopt, "TarselK4",
                                                                       "local-default", "state.json");
    say("ready");
    for (int rev = std::atoi(argv[2]);; ++rev) {
        persistence->flushNow(vesk::test::crashSnapshot(rev));
        say("saved " + std::to_string(rev));
    }
}
