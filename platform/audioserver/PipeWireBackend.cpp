/*
 * Joins the audio server to a PipeWire daemon by passing every call and callback to one of five
 * cooperating parts. Calls from the server go to the part that owns the matter, while registry
 * objects arriving on the loop thread are sorted by interface type. The parts share one connection
 * and reach each other through callbacks set up in the constructor, so their declaration order
 * matters. A backend is obtained through connect, which hands it out only once the connection has
 * opened, and stopping follows a fixed sequence in shutdown.
 */
#include "audioserver/PipeWireBackend.h"

#include "audioserver/PipeWireCapture.h"
#include "audioserver/PipeWireConnection.h"
#include "audioserver/PipeWireDefaults.h"
#include "audioserver/PipeWirePublishing.h"
#include "audioserver/PipeWireSettings.h"

#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace vesk::audio {
namespace {

// Wires the parts: the connection (core, registry, retries), the graph's settings, PipeWire's
// default source, the captured sources and the published nodes. The registry's objects reach
// each part on PipeWire's loop thread; the server's calls come on its event thread.
class PipeWireBackendImpl final : public PipeWireBackend, private PipeWireConnection::Parts {
public:
    // The lambdas capture this and name members built later, such as publishing_ and capture_, so
    // they must not run before construction ends. By contrast, publishing_.names() is evaluated
    // right here for capture_, which needs publishing_ to exist already. A change in the settings
    // goes through connection_.post instead of calling capture_ from inside the settings callback.
    PipeWireBackendImpl(audiohost::AudioHost& host, const audiohost::Clock& clock, Post post,
                        std::function<void()> connected, std::uint32_t bufferFrames,
                        const std::filesystem::path& stateFolder)
        : connection_(std::move(post), std::move(connected), *this),
          settings_([this] { connection_.post([this] { capture_.followGraphRate({}, 0); }); }),
          defaults_(
              host, connection_, stateFolder,
              [this](const std::string& node) { return publishing_.publishes(node); },
              [this] { return capture_.highestRankedSource(); }),
          publishing_(host, connection_, bufferFrames),
          capture_(host, clock, connection_, [this] { return graphRate(); },
                   [this](const std::string& uid) { defaults_.deviceAttached(uid); }, publishing_.names(),
                   bufferFrames) {}

    // shutdown returns early when there is no loop or the connection is already closed, so close
    // is called separately to cover those cases too.
    ~PipeWireBackendImpl() override {
        shutdown();
        connection_.close();
    }

    bool open(std::string& error) { return connection_.open(error); }

    std::string status() const override { return connection_.status(); }

    // ---- event thread

    void publishSource(AudioObjectID device, const std::string& uid, const std::string& name, std::uint32_t channels,
                       double rate) override {
        publishing_.publishSource(device, uid, name, channels, rate);
    }

    void defaultInputChosen(const std::string& uid, std::uint64_t client) override {
        if (connection_.closed() || connection_.core() == nullptr) return;
        std::string node = publishing_.nodeOf(uid);
        const bool ours = !node.empty();
        // A uid we did not publish is looked up among the captured sources. The flag `ours` keeps
        // the result of the first lookup, because the node name alone no longer tells which part
        // it came from.
        if (!ours) node = capture_.nodeOf(uid);
        defaults_.inputChosen(node, ours, publishing_.names(), client);
    }

    void clientGone(std::uint64_t client) override {
        if (!connection_.closed()) defaults_.clientGone(client);
    }

    void deviceRateChanged(AudioObjectID device, double rate) override { publishing_.deviceRateChanged(device, rate); }

    void shutdown() override {
        if (connection_.closed() || connection_.loop() == nullptr) return;
        // The defaults are undone first, while the connection has not yet been dropped.
        defaults_.undoForStop();
        publishing_.shutdown();
        // Captured devices leave the host: their clients stop, so do the streams.
        connection_.dropConnection();
        connection_.shutdown();
        capture_.shutdown();
    }

    std::vector<PipeWireCounters> counters() const override {
        std::vector<PipeWireCounters> out;
        capture_.counters(out);
        publishing_.counters(out);
        return out;
    }

    double graphRate() const override { return settings_.graphRate(); }

private:
    // ---- PipeWire loop thread
    void daemonRate(std::uint32_t rate) override { settings_.setDaemonRate(rate); }

    void global(uint32_t id, const char* type, const spa_dict* props) override {
        // Metadata objects stop here and never reach publishing_ or capture_. The two checks are
        // independent, so one object may be watched by both parts.
        if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0) {
            const char* name = lookup(props, PW_KEY_METADATA_NAME);
            if (defaults_.wants(name)) defaults_.watch(connection_.registry(), id);
            if (settings_.wants(name)) settings_.watch(connection_.registry(), id);
            return;
        }
        publishing_.global(id, type, props);
        capture_.global(id, type, props);
    }

    void globalRemove(uint32_t id) override {
        // A removal carries only the id, not the type, so it is offered to several parts and each
        // must cope with ids it does not know.
        defaults_.globalRemove(id);
        publishing_.globalRemove(id);
        capture_.globalRemove(id);
    }

    // ---- event thread
    void coreMade() override { publishing_.coreMade(); }

    void leaving() override {
        publishing_.leaving();
        capture_.leaving();
    }

    void release() override {
        capture_.release();
        publishing_.releaseStreams();
        capture_.releaseStreams();
        defaults_.release();
        settings_.release();
    }

    void left() override { capture_.left(); }

    // Members are built in this order and destroyed in reverse, so connection_ outlives the parts
    // that hold it. Keep publishing_ ahead of capture_.
    PipeWireConnection connection_;
    PipeWireSettings settings_;
    PipeWireDefaults defaults_;
    PipeWirePublishing publishing_;
    PipeWireCapture capture_;
};

}  // namespace

std::string pipeWireDeviceUID(const std::string& nodeName) { return "PipeWire:" + nodeName; }

bool PipeWireBackend::daemonAnswers() {
    // Where PipeWire's clients look: $PIPEWIRE_REMOTE in $PIPEWIRE_RUNTIME_DIR, else $XDG_RUNTIME_DIR.
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
    if (dir == nullptr || *dir == '\0') dir = std::getenv("XDG_RUNTIME_DIR");
    // An absolute remote wins and ignores the directory. With no remote set and a directory of
    // /run/user/1000, the path becomes /run/user/1000/pipewire-0; with neither, it stays empty and
    // the probe fails.
    std::string path = remote != nullptr && *remote == '/' ? remote
                       : dir != nullptr && *dir != '\0'
                           ? std::string(dir) + "/" + (remote != nullptr && *remote ? remote : "pipewire-0")
                           : std::string();
    sockaddr_un address {};
    // The size test is >= because the copy below includes the terminating zero: sun_path holds 108
    // bytes on Linux, so 107 characters is the longest path that fits.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only the connect is tried and no protocol data is exchanged, so true means that something
    // listens on the socket.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

std::unique_ptr<PipeWireBackend> PipeWireBackend::connect(audiohost::AudioHost& host, const audiohost::Clock& clock,
                                                          Post post, std::function<void()> connected,
                                                          std::uint32_t bufferFrames,
                                                          const std::filesystem::path& stateFolder,
                                                          std::string& error) {
    auto backend = std::make_unique<PipeWireBackendImpl>(host, clock, std::move(post), std::move(connected),
                                                         bufferFrames, stateFolder);
    // On failure the unique_ptr destroys the half-started backend, whose destructor closes the
    // connection; the caller gets null and whatever open put in `error`.
    if (!backend->open(error)) return nullptr;
    return backend;
}

}  // namespace vesk::audio
