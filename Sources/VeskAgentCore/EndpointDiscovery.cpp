/*
 * Stores, loads and removes the endpoint record, a JSON file that carries the interface token.
 * write prepares a private temporary file and renames it over the target, so a reader sees either
 * the old record or the complete new one. read parses the file and then checks that it is an
 * endpoint record. Each method falls back to the default location when no path is given.
 */
#include "EndpointDiscovery.h"

#include "StatePersistence.h"
#include "TextIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vesk::agent {

namespace fs = std::filesystem;

namespace {

// Always false, so write can return it directly; a null error means the caller wants no reason.
bool fail(std::string* error, std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return false;
}

std::string describe(const fs::path& file, int code) { return file.string() + ": " + std::strerror(code); }

}  // namespace

EndpointDiscovery::Path EndpointDiscovery::defaultFileURL() {
    return StatePersistence::defaultSupportRootURL() / kFileName;
}

bool EndpointDiscovery::write(const EndpointInfo& info, const std::optional<Path>& to, std::string* error) {
    const Path target = to.value_or(defaultFileURL());
    const Path folder = target.has_parent_path() ? target.parent_path() : Path(".");
    createPrivateFolders(folder);
    std::error_code code;
    if (!fs::is_directory(folder, code)) return fail(error, "cannot create " + folder.string());

    const std::string text = info.toJSON().prettyJSONString();
    if (text == "null") return fail(error, "cannot encode the endpoint");

    // mkostemp creates the file 0600 whatever the umask; fchmod and the check below make sure
    // before a byte of the token is written.
    std::string temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp replaces the X characters in place. The file lies in the target's own folder
    // because rename cannot cross file systems.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return fail(error, describe(folder, errno));
    struct stat created {};
    // Cleared so that a wrong mode or owner, which sets no errno, can be told from a failed call
    // and reported as EPERM.
    errno = 0;
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0 || ::fstat(fd, &created) != 0 ||
        (created.st_mode & 07777) != (S_IRUSR | S_IWUSR) || created.st_uid != ::geteuid()) {
        const int reason = errno != 0 ? errno : EPERM;
        ::close(fd);
        ::unlink(temporary.c_str());
        return fail(error, "cannot make " + temporary + " owner-only: " + std::strerror(reason));
    }
    bool ok = writeAll(fd, text);
    int reason = ok ? 0 : errno;
    // Closes even after a failed write, but then keeps the first error as the reason.
    if (::close(fd) != 0 && ok) {
        ok = false;
        reason = errno;
    }
    if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) {
        ok = false;
        reason = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return fail(error, describe(target, reason));
    }
    return true;
}

std::optional<EndpointInfo> EndpointDiscovery::read(const std::optional<Path>& from, std::string* error) {
    const Path source = from.value_or(defaultFileURL());
    const auto value = StatePersistence::readJSONFile(source);
    if (!value) {
        fail(error, source.string() + ": missing, unreadable or not JSON");
        return std::nullopt;
    }
    auto info = EndpointInfo::fromJSON(*value);
    if (!info) fail(error, source.string() + ": not an endpoint record");
    return info;
}

void EndpointDiscovery::removeFile(const std::optional<Path>& at) {
    std::error_code ignored;
    // A file that is already gone is no error, and other failures are ignored too.
    fs::remove(at.value_or(defaultFileURL()), ignored);
}

}  // namespace vesk::agent
