/*
 * Finds and checks the per-user folder where the audio server and its clients meet, and handles
 * the files in it: control socket, lock file and small state files. On the server side the folder
 * is prepared first, then ServerLock::acquire takes the lock, and only then may
 * listenControlSocket run, because it deletes a leftover socket file. A client goes through
 * connectControlSocket, which checks the same folder and then the identity of the process at the
 * other end. Failures come back as a return value with a readable text in the error argument.
 */
#include "audioserver/ServerFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vesk::audio {
namespace {

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// sun_path is a fixed array that must also hold the closing NUL, so a path as long as the array is
// already refused. With Linux's 108 bytes the longest accepted path has 107 characters.
bool fillSocketAddress(const std::filesystem::path& folder, sockaddr_un& addr, std::string& error) {
    std::string path = (folder / kControlSocketName).string();
    if (path.size() >= sizeof(addr.sun_path)) {
        error = "socket path too long: " + path;
        return false;
    }
    std::memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Opens the folder itself without following a link and checks what was opened, so the checks
// and later uses refer to the same directory.
int openCheckedFolder(const std::filesystem::path& folder, bool tighten, std::string& error) {
    // This first look at the path itself, not at a link's target, gives a missing folder, a link
    // and a plain file their own messages. Its device and inode numbers are kept to compare with
    // what is then opened.
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
        error = errnoText("cannot stat " + folder.string());
        return -1;
    }
    if (S_ISLNK(st.st_mode)) {
        error = folder.string() + " is a symbolic link";
        return -1;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = folder.string() + " is not a directory";
        return -1;
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = errnoText("cannot open " + folder.string());
        return -1;
    }
    // The path could be swapped between lstat and open, so the two must name the same inode. From
    // here on the descriptor is checked and no longer the path.
    struct stat opened {};
    if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        error = folder.string() + " changed while being checked";
        close(fd);
        return -1;
    }
    // Ownership comes before the mode, so the fchmod below is tried only on a folder of this user.
    if (opened.st_uid != geteuid()) {
        error = folder.string() + " belongs to another user";
        close(fd);
        return -1;
    }
    // Any permission bit for group or others counts: 0750 & 077 leaves 050, so the folder is
    // refused, or set to 0700 when tighten is true.
    if ((opened.st_mode & 077) != 0) {
        if (!tighten || fchmod(fd, 0700) != 0) {
            error = folder.string() + " is open to other users";
            close(fd);
            return -1;
        }
    }
    // The caller owns the descriptor and has to close it.
    return fd;
}

}  // namespace

// The first usable setting wins. An empty override counts as unset, and a relative XDG_RUNTIME_DIR
// is passed over. The last resort carries the user id to keep users apart in the shared /tmp, as
// in /tmp/vesk-audio-1000 for uid 1000.
std::filesystem::path serverFolderPath() {
    if (const char* env = std::getenv(kServerFolderEnv); env != nullptr && env[0] != '\0') return env;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return std::filesystem::path(runtime) / kServerFolderName;
    return std::filesystem::path("/tmp") / (std::string(kServerFolderName) + "-" + std::to_string(geteuid()));
}

bool writeStateFile(const std::filesystem::path& file, const std::string& text, std::string& error) {
    // The temporary file sits in the same directory because rename replaces a file atomically only
    // within one file system.
    const std::filesystem::path temp = file.string() + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = errnoText("cannot create " + temp.string());
        return false;
    }
    std::size_t written = 0;
    // write may take only part of the text or be interrupted by a signal, so the loop goes on from
    // the bytes already accepted.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += std::size_t(n);
    }
    // The flush has to precede the rename. Otherwise a crash could leave the new name on a file
    // whose contents never reached the disk.
    const bool ok = written == text.size() && fsync(fd) == 0;
    if (!ok) error = errnoText("cannot write " + temp.string());
    close(fd);
    if (ok && rename(temp.c_str(), file.c_str()) == 0) return true;
    if (ok) error = errnoText("cannot rename " + temp.string());
    unlink(temp.c_str());
    return false;
}

// Tells a file that does not exist, where the caller can start afresh, from one that exists but
// cannot be used. The error text is set only for refused.
StateFileRead readStateFile(const std::filesystem::path& file, std::size_t cap, std::string& text,
                            std::string& error) {
    const int fd = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return StateFileRead::missing;
        // With O_NOFOLLOW, a link as the last path component makes open fail with ELOOP.
        error = errno == ELOOP ? std::string("a symbolic link") : std::string(std::strerror(errno));
        return StateFileRead::refused;
    }
    // The type and size are taken from the open descriptor, so they describe the very file that is
    // read below.
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || std::size_t(st.st_size) > cap) {
        error = !regular ? "not a regular file" : std::to_string(st.st_size) + " bytes, more than " + std::to_string(cap);
        close(fd);
        return StateFileRead::refused;
    }
    // One byte more than allowed is asked for, so that growth shows: with a cap of 100, reading
    // 101 bytes proves the file too long, while 100 or fewer pass.
    text.assign(cap + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += std::size_t(n);
    }
    close(fd);
    // It may have grown since fstat.
    if (got > cap) {
        error = "more than " + std::to_string(cap) + " bytes";
        return StateFileRead::refused;
    }
    text.resize(got);
    return StateFileRead::read;
}

// Tries the gentlest way first: rename, then rename after clearing the old ".damaged" entry, then
// deleting the file itself. True means only that the name is free, not that a copy was kept.
bool setStateFileAside(const std::filesystem::path& file, std::string& error) {
    const std::filesystem::path aside = file.string() + ".damaged";
    std::error_code ec;
    // An older one set aside gives its place (rename cannot replace a directory that holds files).
    if (rename(file.c_str(), aside.c_str()) == 0) return true;
    // The result is ignored because the rename that follows shows whether the place was cleared.
    std::filesystem::remove_all(aside, ec);
    if (rename(file.c_str(), aside.c_str()) == 0) return true;
    if (std::filesystem::remove_all(file, ec) != static_cast<std::uintmax_t>(-1) && !ec) return true;
    error = errnoText("cannot move " + file.string() + " aside");
    return false;
}

bool prepareServerFolder(const std::filesystem::path& folder, std::string& error) {
    // An existing entry is no error here; whatever is at the path, new or old, must pass the check
    // below.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = errnoText("cannot create " + folder.string());
        return false;
    }
    int fd = openCheckedFolder(folder, true, error);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool checkServerFolder(const std::filesystem::path& folder, std::string& error) {
    int fd = openCheckedFolder(folder, false, error);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Closing the descriptor gives up the flock. The lock file itself stays, ready for the next server
// to open.
ServerLock::~ServerLock() {
    if (fd_ >= 0) close(fd_);
}

// The source is set to -1 so that its destructor does not close the descriptor, and with it the
// lock, that now belongs here.
ServerLock::ServerLock(ServerLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ServerLock& ServerLock::operator=(ServerLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool ServerLock::acquire(const std::filesystem::path& folder, std::string& error, bool* busy) {
    if (busy != nullptr) *busy = false;
    int dir = openCheckedFolder(folder, false, error);
    if (dir < 0) return false;
    // Opening relative to the checked directory descriptor puts the lock file in that directory
    // even if the path is changed meanwhile.
    int fd = openat(dir, kLockFileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    close(dir);
    if (fd < 0) {
        error = errnoText("cannot open the lock file in " + folder.string());
        return false;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. Locks belong to the open file, so
    // a second acquire on a folder this object already holds also reports busy and leaves the
    // first lock in place.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            if (busy != nullptr) *busy = true;
            error = "another audio server is running on " + folder.string();
        } else {
            error = errnoText("cannot lock " + folder.string());
        }
        close(fd);
        return false;
    }
    // An earlier lock is dropped only after the new one is won.
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    return true;
}

int listenControlSocket(const std::filesystem::path& folder, std::string& error) {
    sockaddr_un addr {};
    if (!fillSocketAddress(folder, addr, error)) return -1;

    // A socket file left by a server that died; only the lock holder may remove it.
    struct stat st {};
    if (lstat(addr.sun_path, &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = std::string(addr.sun_path) + " exists and is not a socket";
            return -1;
        }
        if (unlink(addr.sun_path) != 0) {
            error = errnoText("cannot remove the stale socket");
            return -1;
        }
    }

    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errnoText("socket");
        return -1;
    }
    // bind creates the socket file with a mode cut by the umask, so 077 keeps group and others out
    // from the start. The umask belongs to the whole process and is put back right after the call.
    mode_t previous = umask(077);
    int bound = bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    int bindErrno = errno;
    umask(previous);
    if (bound != 0) {
        errno = bindErrno;
        error = errnoText("cannot bind " + std::string(addr.sun_path));
        close(fd);
        return -1;
    }
    if (listen(fd, 64) != 0) {
        error = errnoText("listen");
        close(fd);
        return -1;
    }
    return fd;
}

int connectControlSocket(const std::filesystem::path& folder, int timeoutMs, std::string& error) {
    if (!checkServerFolder(folder, error)) return -1;
    sockaddr_un addr {};
    if (!fillSocketAddress(folder, addr, error)) return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errnoText("socket");
        return -1;
    }
    // A timeout of 1500 ms becomes 1 s and 500000 µs. It is set before connect because on Linux it
    // also bounds a connect that waits on a full backlog. Zero means no limit.
    timeval tv {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        error = errnoText("cannot connect to " + std::string(addr.sun_path));
        close(fd);
        return -1;
    }
    // The kernel supplies these credentials, so they do not depend on anything the other side says
    // in the handshake.
    PeerCredentials peer;
    if (!readPeerCredentials(fd, peer) || peer.uid != geteuid()) {
        error = "the audio server runs as another user";
        close(fd);
        return -1;
    }
    return fd;
}

// Leaves out untouched on failure, so its fields count only when this returns true.
bool readPeerCredentials(int fd, PeerCredentials& out) {
    ucred cred {};
    socklen_t len = sizeof(cred);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) return false;
    out.pid = cred.pid;
    out.uid = cred.uid;
    out.gid = cred.gid;
    return true;
}

}  // namespace vesk::audio
