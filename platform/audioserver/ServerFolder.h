#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace vesk::audio {

// The environment variable that names the server's folder; without it the folder is
// $XDG_RUNTIME_DIR/vesk-audio, else /tmp/vesk-audio-<uid>.
inline constexpr const char* kServerFolderEnv = "VESK_AUDIO_SERVER_DIR";
inline constexpr const char* kServerFolderName = "vesk-audio";
inline constexpr const char* kControlSocketName = "control.sock";
inline constexpr const char* kLockFileName = "server.lock";

std::filesystem::path serverFolderPath();

// Replaces `file` with `text` whole or not at all, readable by this user only: written beside,
// flushed to disk, then renamed over it.
bool writeStateFile(const std::filesystem::path& file, const std::string& text, std::string& error);

// Reads back a file writeStateFile wrote, as a record that may have been damaged: a regular file
// only (a link is not followed, a FIFO does not block the open), at most `cap` bytes.
enum class StateFileRead { read, missing, refused };
StateFileRead readStateFile(const std::filesystem::path& file, std::size_t cap, std::string& text,
                            std::string& error);

// Moves a refused state file out of the way, to "<file>.damaged" (or removes it), so the next
// write can take its place. False with `error` when it stays.
bool setStateFileAside(const std::filesystem::path& file, std::string& error);

// Creates the folder 0700 when missing and checks it: a real directory (no link), owned by
// this user, closed to group and others (tightened when it is ours). The folder is what keeps
// other users away from the socket.
bool prepareServerFolder(const std::filesystem::path& folder, std::string& error);

// The same checks without creating anything, for clients.
bool checkServerFolder(const std::filesystem::path& folder, std::string& error);

// One server per folder: an exclusive flock on the lock file beside the socket, held for the
// life of this object.
class ServerLock {
public:
    ServerLock() = default;
    ~ServerLock();
    ServerLock(ServerLock&& other) noexcept;
    ServerLock& operator=(ServerLock&& other) noexcept;
    ServerLock(const ServerLock&) = delete;
    ServerLock& operator=(const ServerLock&) = delete;

    // False with "busy" set when another process holds the lock.
    bool acquire(const std::filesystem::path& folder, std::string& error, bool* busy = nullptr);
    bool held() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Binds and listens on the control socket; call only while holding the folder's lock, since a
// stale socket file left by a dead server is removed first. Returns the socket or -1.
int listenControlSocket(const std::filesystem::path& folder, std::string& error);

// Connects to the server's control socket and checks that the server runs as this user. The
// socket is blocking, with sends bounded by timeoutMs. Returns the socket or -1.
int connectControlSocket(const std::filesystem::path& folder, int timeoutMs, std::string& error);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

bool readPeerCredentials(int fd, PeerCredentials& out);

}  // namespace vesk::audio
