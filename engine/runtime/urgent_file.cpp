/*
 * Appends the caller's stack, as text, to a file in a folder chosen beforehand. The folder setter
 * builds the full path in one buffer shared under a mutex; the tracer copies that path under the
 * same lock and then does its file work unlocked, so slow writes do not hold up the other two
 * calls. Until the setter has run, the path is empty and no trace is written.
 */
#include "engine/runtime/urgent_file.h"

#include <errno.h>
#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_file.h"

namespace {

constexpr size_t kMaxDir = 511;
constexpr char kFileName[] = "de_urgent_file.txt";
constexpr int kMaxFrames = 20;

std::mutex g_mutex;
char g_path[kMaxDir + sizeof(kFileName) + 2] = {};

int32_t write_line(int32_t fd, const char* text) {
    uint32_t n = 0;
    uint32_t len = static_cast<uint32_t>(std::strlen(text));
    int32_t rc = pw_write(fd, text, len, &n);  // written and flushed before the next line
    if (rc == 0 && n != len) rc = EIO;
    return rc;
}

}  // namespace

int32_t pw_set_urgent_file_dir(const char* path) {
    char dir[kMaxDir + 1] = {};
    if (path != nullptr) std::snprintf(dir, sizeof(dir), "%s", path);
    char* slash = std::strrchr(dir, '/');
    if (slash == nullptr) {
        std::snprintf(dir, sizeof(dir), "./");
    } else {
        // Keeps the slash and cuts the rest: "/data/app/run.log" becomes "/data/app/".
        slash[1] = '\0';
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    std::snprintf(g_path, sizeof(g_path), "%s%s", dir, kFileName);
    return 0;
}

int32_t pw_get_urgent_file_path(char* out, uint32_t size) {
    if (out == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::snprintf(out, size, "%s", g_path);
    return 0;
}

int32_t print_strace(void) {
    char path[sizeof(g_path)];
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::memcpy(path, g_path, sizeof(path));
    }
    if (path[0] == '\0') return ERR_GENERIC;

    void* frames[kMaxFrames + 1];
    // One slot more than kMaxFrames, because frame 0 is this function itself and is skipped below;
    // up to 20 callers remain.
    int count = backtrace(frames, kMaxFrames + 1);
    char** symbols = count > 1 ? backtrace_symbols(frames + 1, count - 1) : nullptr;

    int32_t fd = -1;
    int32_t rc = pw_open(path, 1, &fd);
    if (rc != 0) {
        std::free(symbols);
        return rc;
    }
    rc = pw_lseek(fd, 0, SEEK_END);
    if (rc == 0) rc = write_line(fd, "***************print_strace start ********************\n");
    // When no symbols could be had the loop is skipped, and the start and end lines are still
    // written.
    for (int i = 0; rc == 0 && symbols != nullptr && i < count - 1; ++i) {
        char line[1024];
        std::snprintf(line, sizeof(line), "%s\n", symbols[i]);
        rc = write_line(fd, line);
    }
    if (rc == 0) rc = write_line(fd, "***************print_strace end!********************\n\n");
    pw_close(fd);
    std::free(symbols);
    return rc;
}
