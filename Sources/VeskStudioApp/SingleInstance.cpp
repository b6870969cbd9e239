#include "SingleInstance.h"

#include "InterfaceAddress.h"
#include "Log.h"
#include "TextIO.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace vesk::app {

using agent::Log;

namespace {

std::string objectPathOf(const std::string& id) {
    std::string path = "/" + id;
    for (auto& c : path) {
        if (c == '.') c = '/';
    }
    return path;
}

// What became of a hand-over on the session bus.
enum class BusHandOver {
    noOwner,   // nobody holds the name: this launch may take it
    answered,  // the running instance was asked to show itself and said so
    silent,    // the running instance did not answer within the bound (stopped or hung)
    failed,    // no bus, or an answer that is no reply: the lock file decides
};

// Asks the instance owning the bus name to show itself, waiting at most kHandOverBound. `owner` is
// its pid as the bus knows it (0 when the bus does not say). The bus itself is asked first who
// holds the name, as it answers whatever state the holder is in; GApplication's own registration
// would wait 25 s on a holder that never answers.
BusHandOver activateOnBus(pid_t& owner) {
    owner = 0;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return BusHandOver::failed;
    }
    const auto askBus = [bus](const char* method, const GVariantType* type) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, g_variant_new("(s)", SingleInstance::kApplicationId), type,
                                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    };
    gboolean owned = FALSE;
    if (GVariant* hasOwner = askBus("NameHasOwner", G_VARIANT_TYPE("(b)"))) {
        g_variant_get(hasOwner, "(b)", &owned);
        g_variant_unref(hasOwner);
    }
    if (!owned) {
        g_object_unref(bus);
        return BusHandOver::noOwner;
    }
    // The instance that answers may keep its lock file in another runtime folder than this launch's
    // (it was started without XDG_RUNTIME_DIR): the bus names it.
    if (GVariant* pid = askBus("GetConnectionUnixProcessID", G_VARIANT_TYPE("(u)"))) {
        guint32 value = 0;
        g_variant_get(pid, "(u)", &value);
        owner = static_cast<pid_t>(value);
        g_variant_unref(pid);
    }
    // Answered from the running instance's main loop, so this also waits out its start-up.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, SingleInstance::kApplicationId, objectPathOf(SingleInstance::kApplicationId).c_str(),
        "org.freedesktop.Application", "Activate", g_variant_new("(@a{sv})", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(std::chrono::milliseconds(SingleInstance::kHandOverBound).count()), nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        const bool silent = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        Log::warn(std::string("the running VeskStudio did not answer on the session bus: ") + error->message);
        g_clear_error(&error);
        return silent ? BusHandOver::silent : BusHandOver::failed;
    }
    g_variant_unref(reply);
    return BusHandOver::answered;
}

// The holder may have ended since the lock was tried, and its pid been reused: the signal goes only
// to a VeskStudio (a holder that ended frees the lock, and the next try takes it).
bool isVeskStudio(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name == "VeskStudio";
}

// Where the running instance is, in the words the new launch prints (the whole address, for the
// user to open) and logs (the address without its secrets). Only a live holder's lines of the lock
// file count. `known` is the running instance's pid when the bus named it: the lock file's address
// is then its own only when the lock file names the same pid.
void reportRunning(SingleInstance::Claim& claim, const fs::path& lockFile, pid_t known) {
    pid_t holder = FileLock::holderOf(lockFile);
    // The holder writes its pid right after locking: wait for it briefly. An instance found on the
    // bus answered from its main loop, long after.
    for (int i = 0; known == 0 && i < 200 && holder == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holder = FileLock::holderOf(lockFile);
    }
    const pid_t pid = known > 0 ? known : holder;
    std::optional<std::string> url;
    if (holder > 0 && holder == pid) {
        url = FileLock::valueIn(lockFile, "interface");
        // Its holder may have ended meanwhile.
        if (FileLock::holderOf(lockFile) != pid) url.reset();
    }
    std::string text = "VeskStudio is already running";
    if (pid > 0) text += " (pid " + std::to_string(pid) + ")";
    const std::string asked = ". It was asked to show itself.";
    claim.report = text + (url ? "; its interface: " + *url : "") + asked;
    claim.logReport = text + (url ? "; its interface: " + addressWithoutSecrets(*url) : "") + asked;
}

// A running instance that holds the name and does not answer (stopped, or its main loop hung):
// this launch says so and ends without a copy of its own, which would write the same stores.
void reportSilent(SingleInstance::Claim& claim, pid_t owner) {
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(SingleInstance::kHandOverBound).count();
    const std::string who = owner > 0 ? " (pid " + std::to_string(owner) + ")" : "";
    claim.report = "VeskStudio is already running" + who + " but did not answer within " + std::to_string(bound) +
                   " s; no second copy was started";
    claim.logReport = claim.report;
}

}  // namespace

fs::path SingleInstance::runtimeFolder(const EnvLookup& env) {
    if (const char* runtime = env("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        const fs::path folder = fs::path(runtime) / "VeskStudio";
        ::mkdir(folder.c_str(), 0700);
        return folder;
    }
    return privateRuntimeFolder("/tmp", ::getuid());
}

bool SingleInstance::sessionBusAvailable(const EnvLookup& env) {
    if (const char* address = env("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && address[0] != '\0') return true;
    const char* runtime = env("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') return false;
    struct stat info {};
    return ::stat((fs::path(runtime) / "bus").c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

SingleInstance::Claim SingleInstance::claim(const EnvLookup& env) {
    Claim claim;
    const fs::path folder = runtimeFolder(env);
    const fs::path lockFile = folder / "instance.lock";
    auto self = std::unique_ptr<SingleInstance>(new SingleInstance());

    if (sessionBusAvailable(env)) {
        pid_t owner = 0;
        auto handOver = activateOnBus(owner);
        if (handOver == BusHandOver::noOwner) {
            GApplication* application = g_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
            GError* error = nullptr;
            if (!g_application_register(application, nullptr, &error)) {
                Log::warn(std::string("no single-instance name on the session bus: ") + error->message);
                g_clear_error(&error);
                g_object_unref(application);
            } else if (g_application_get_is_remote(application)) {
                // Another launch took the name since it was asked for.
                g_object_unref(application);
                handOver = activateOnBus(owner);
            } else {
                self->application_ = application;
                g_signal_connect(application, "activate", G_CALLBACK(+[](GApplication*, gpointer me) {
                                     static_cast<SingleInstance*>(me)->activated();
                                 }),
                                 self.get());
            }
        }
        if (handOver == BusHandOver::answered) {
            claim.handedOver = true;
            reportRunning(claim, lockFile, owner);
            return claim;
        }
        if (handOver == BusHandOver::silent) {
            reportSilent(claim, owner);
            return claim;
        }
    }

    // Installed before the lock names this process, so a later launch's signal never finds the
    // default action (which would end the program).
    self->signalSource_ = g_unix_signal_add(SIGUSR1, +[](gpointer me) -> gboolean {
        static_cast<SingleInstance*>(me)->activated();
        return G_SOURCE_CONTINUE;
    }, self.get());

    const auto deadline = std::chrono::steady_clock::now() + kHandOverBound;
    for (;;) {
        std::string error;
        if (auto lock = FileLock::tryAcquire(lockFile, error)) {
            self->lock_ = std::move(lock);
            claim.primary = std::move(self);
            return claim;
        }
        if (!error.empty()) {
            // Without a lock file the bus name (when there is one) is the only guard.
            Log::warn("no single-instance lock: " + error);
            claim.primary = std::move(self);
            return claim;
        }
        if (const pid_t holder = FileLock::holderOf(lockFile); holder > 0 && holder != ::getpid() && isVeskStudio(holder)) {
            if (::kill(holder, SIGUSR1) == 0) {
                claim.handedOver = true;
                reportRunning(claim, lockFile, 0);
                return claim;
            }
        }
        if (std::chrono::steady_clock::now() > deadline) {
            claim.report = "another VeskStudio holds " + lockFile.string() + " and cannot be reached";
            claim.logReport = claim.report;
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

SingleInstance::~SingleInstance() {
    if (signalSource_ != 0) g_source_remove(signalSource_);
    if (application_ != nullptr) {
        g_signal_handlers_disconnect_by_data(application_, this);
        g_object_unref(application_);
    }
}

void SingleInstance::activated() {
    if (onActivate_) onActivate_();
}

void SingleInstance::publishInterface(const std::string& url) {
    if (lock_) lock_->describe("interface=" + url + "\n");
}

std::unique_ptr<FileLock> lockStores(const fs::path& supportRoot, std::string& holder) {
    // The folder is the stores' own: private to the user, as they create it.
    agent::createPrivateFolders(supportRoot);
    std::string error;
    const fs::path file = supportRoot / "stores.lock";
    auto lock = FileLock::tryAcquire(file, error);
    if (lock) return lock;
    if (!error.empty()) {
        // A folder that takes no lock file takes no store either: the stores report that themselves.
        Log::warn("no lock on the stores: " + error);
        return nullptr;
    }
    const pid_t pid = FileLock::holderOf(file);
    holder = pid > 0 ? "VeskStudio (pid " + std::to_string(pid) + ")" : "another VeskStudio";
    return nullptr;
}

}  // namespace vesk::app
