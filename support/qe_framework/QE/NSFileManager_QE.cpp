/*
 * Builds paths inside the app's Documents, Library and Caches folders and writes whole files
 * through POSIX calls. The path helpers share one join function; createFileAtPath takes a finished
 * path, optionally makes its parent folders, and replaces the contents.
 */
#include "qe_framework/NSFileManager_QE.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/device_facts.h"

namespace fs = std::filesystem;

namespace {

std::string append(std::string folder, const std::optional<std::string>& name) {
    if (!name) return folder;
    if (name->empty()) return folder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    // One leading slash of the name is dropped, so /a/b and /c join as /a/b/c.
    return folder + (name->front() == '/' ? name->substr(1) : *name);
}

}  // namespace

namespace NSFileManager_QE {

std::string pathInDocuments(const std::optional<std::string>& name) {
    return append(device_facts_documents_path(), name);
}

std::string pathInLibrary(const std::optional<std::string>& name) {
    return append(device_facts_home_path() + "/Library", name);
}

std::string pathInLibraryCaches(const std::optional<std::string>& name) {
    return append(device_facts_caches_path(), name);
}

bool createFileAtPath(const std::string& path, const std::vector<uint8_t>& contents, const ValueDictionary& attributes,
                      bool withIntermediateDirectories) {
    if (path.empty()) return false;
    const size_t slash = path.rfind('/');
    if (withIntermediateDirectories && slash != std::string::npos && slash > 0) {
        std::error_code ec;
        // The error is not read: if a folder is still missing, the open below fails and gives
        // false.
        fs::create_directories(path.substr(0, slash), ec);
    }
    mode_t mode = 0644;
    if (auto it = attributes.find("NSFilePosixPermissions"); it != attributes.end() && it->second.isNumber())
        mode = static_cast<mode_t>(it->second.integerValue() & 07777);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    size_t written = 0;
    bool ok = true;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
        // write may take fewer bytes than asked or be interrupted by a signal, so the loop goes on
        // from written.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    // open applies the mode through the umask and only to a new file; fchmod sets the exact bits,
    // so 0666 under umask 022 does not end as 0644.
    if (ok && attributes.count("NSFilePosixPermissions") != 0) ok = ::fchmod(fd, mode) == 0;
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace NSFileManager_QE
