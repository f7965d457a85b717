/*
 * Answers disk sizes by asking the file system on each call, and tests the system version as a
 * number.
 */
#include "core/UIDevice_FZ.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <string>

#include "platform/device_facts.h"

namespace {

bool documentsFileSystem(struct statvfs* st) {
    const std::string path = device_facts_documents_path();
    if (statvfs(path.c_str(), st) == 0) return true;
    // The folder may not exist yet: the file system of the home folder.
    return statvfs(device_facts_home_path().c_str(), st) == 0;
}

}  // namespace

namespace UIDevice_FZ {

uint64_t getTotalDiskSpace() {
    struct statvfs st {};
    if (!documentsFileSystem(&st)) return 0;
    // Both factors are widened before the product, so it cannot wrap at 32 bits.
    return static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_frsize);
}

uint64_t getFreeDiskSpace() {
    struct statvfs st {};
    if (!documentsFileSystem(&st)) return 0;
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

// strtod stops at the second dot, so "7.1.2" is read as 7.1; text that is no number gives 0 and so
// false.
bool systemVersionBeyondSeven() { return std::strtod(device_facts_system_version().c_str(), nullptr) >= 7.0; }

}  // namespace UIDevice_FZ
