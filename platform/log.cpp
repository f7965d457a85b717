/*
 * Filters messages by one process-wide level, formats them and passes them to the installed sink
 * or, without one, to standard error. The level comes from log_set_level or, if that has not been
 * called by the first use, from the NIMBERA_LOG environment variable. It is atomic, so a disabled
 * message costs no lock.
 */
#include "platform/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr int32_t kUnset = -1;

std::atomic<int32_t> g_level{kUnset};
std::mutex g_sink_mutex;
LOG_SINK g_sink = nullptr;
void* g_sink_user = nullptr;

// Only the first digit counts: 9 is lowered to LOG_LEVEL_DEBUG and 12 reads as 1. Unknown words
// turn logging off.
int32_t level_from_text(const char* text) {
    if (text == nullptr || *text == '\0') return LOG_LEVEL_OFF;
    if (text[0] >= '0' && text[0] <= '9') {
        const int32_t n = text[0] - '0';
        return n > LOG_LEVEL_DEBUG ? LOG_LEVEL_DEBUG : n;
    }
    // A name's position is its level number, so the order must match the LOG_LEVEL constants.
    static constexpr const char* kNames[] = {"off", "error", "warn", "info", "debug"};
    for (int32_t i = 0; i <= LOG_LEVEL_DEBUG; ++i) {
        if (strcasecmp(text, kNames[i]) == 0) return i;
    }
    return LOG_LEVEL_OFF;
}

int32_t current_level() {
    int32_t level = g_level.load(std::memory_order_acquire);
    if (level != kUnset) return level;
    int32_t from_env = level_from_text(std::getenv("NIMBERA_LOG"));
    // Stores only while the level is unset, so a log_set_level from another thread in the meantime
    // wins.
    g_level.compare_exchange_strong(level, from_env, std::memory_order_acq_rel);
    return g_level.load(std::memory_order_acquire);
}

const char* level_name(int32_t level) {
    switch (level) {
        case LOG_LEVEL_ERROR:
            return "error";
        case LOG_LEVEL_WARN:
            return "warn";
        case LOG_LEVEL_INFO:
            return "info";
        default:
            return "debug";
    }
}

void write_stderr(int32_t level, const char* module, const char* message) {
    char line[1200];
    int n = std::snprintf(line, sizeof(line), "[%s] %s: %s\n", level_name(level), module ? module : "-", message);
    if (n < 0) return;
    // snprintf returns the length of the uncut text, which may exceed the buffer.
    if (n >= static_cast<int>(sizeof(line))) n = sizeof(line) - 1;
    // One write per line so that lines of several threads do not interleave.
    ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<size_t>(n));
    (void)ignored;
}

}  // namespace

void log_set_level(int32_t level) {
    if (level < LOG_LEVEL_OFF) level = LOG_LEVEL_OFF;
    if (level > LOG_LEVEL_DEBUG) level = LOG_LEVEL_DEBUG;
    g_level.store(level, std::memory_order_release);
}

int32_t log_get_level() { return current_level(); }

bool log_enabled(int32_t level) { return level > LOG_LEVEL_OFF && level <= current_level(); }

void log_set_sink(LOG_SINK sink, void* user) {
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    g_sink = sink;
    g_sink_user = user;
}

void log_write(int32_t level, const char* module, const char* format, ...) {
    if (!log_enabled(level)) return;
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // Held across the sink call, so once log_set_sink returns the old sink is no longer running.
    // The mutex is not recursive: a sink must not log an enabled message itself.
    std::lock_guard<std::mutex> lock(g_sink_mutex);
    if (g_sink != nullptr) {
        g_sink(level, module ? module : "-", message, g_sink_user);
    } else {
        write_stderr(level, module, message);
    }
}
