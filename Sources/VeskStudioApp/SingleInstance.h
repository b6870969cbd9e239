#pragma once
#include "EnginePaths.h"
#include "FileLock.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

typedef struct _GApplication GApplication;

namespace vesk::app {

// One VeskStudio per user session. A launch registers the application's D-Bus name on the session
// bus when there is one (the desktop's own convention, through GApplication), and always takes
// the lock file "VeskStudio/instance.lock" in the runtime folder, which also covers launches that
// see no bus or another one. A launch that finds either taken hands over to the running instance
// (D-Bus "Activate", else SIGUSR1 to the pid in the lock file) and ends; the running instance then
// shows its window, or logs and prints its interface address. The report names only the running
// instance: the one answering on the bus, else the lock file's live holder. A running instance that
// holds the bus name and does not answer within kHandOverBound is reported as such; the launch
// then ends without running (no second copy) and without having handed over.
class SingleInstance {
public:
    static constexpr const char* kApplicationId = "com.vesk.studio";
    static constexpr auto kHandOverBound = std::chrono::seconds(5);

    struct Claim {
        std::unique_ptr<SingleInstance> primary;  // this launch runs the application
        bool handedOver = false;                  // another instance runs it and was asked to show itself
        std::string report;                        // where the running one is, or why nothing could run
        std::string logReport;                     // the same for the log: the address without its secrets
    };
    static Claim claim(const EnvLookup& env);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Called on the main loop each time a later launch hands over.
    void setOnActivate(std::function<void()> onActivate) { onActivate_ = std::move(onActivate); }
    // Recorded in the lock file for later launches to print.
    void publishInterface(const std::string& url);
    bool onSessionBus() const { return application_ != nullptr; }

    // "$XDG_RUNTIME_DIR/VeskStudio", else the user's private folder under /tmp.
    static std::filesystem::path runtimeFolder(const EnvLookup& env);
    // The bus is used when its address is given or the runtime folder's "bus" socket exists; GLib
    // would otherwise start a bus of its own for an X display.
    static bool sessionBusAvailable(const EnvLookup& env);

private:
    SingleInstance() = default;
    void activated();

    GApplication* application_ = nullptr;
    std::unique_ptr<FileLock> lock_;
    unsigned signalSource_ = 0;
    std::function<void()> onActivate_;
};

// The stores' folder lock ("<support root>/stores.lock"): one writer of the saved state, whatever
// session or runtime folder the writer runs in. Nothing when it is held (`holder` then says by
// whom) or cannot be made (`holder` stays empty).
std::unique_ptr<FileLock> lockStores(const std::filesystem::path& supportRoot, std::string& holder);

}  // namespace vesk::app
