// Logging: one line per message with its level and module. Silent by default;
// the level is set by log_set_level or, at the first message, by the
// NIMBERA_LOG environment variable ("error", "warn", "info", "debug" or a
// digit). Messages go to standard error unless a sink is installed (tests
// capture them that way). Thread-safe; a message is formatted only when its
// level is enabled.
#pragma once

#include <cstdint>

constexpr int32_t LOG_LEVEL_OFF = 0;
constexpr int32_t LOG_LEVEL_ERROR = 1;
constexpr int32_t LOG_LEVEL_WARN = 2;
constexpr int32_t LOG_LEVEL_INFO = 3;
constexpr int32_t LOG_LEVEL_DEBUG = 4;

// (level, module, message without a line end, user)
typedef void (*LOG_SINK)(int32_t level, const char* module, const char* message, void* user);

void log_set_level(int32_t level);
int32_t log_get_level();
bool log_enabled(int32_t level);
// sink null: back to standard error.
void log_set_sink(LOG_SINK sink, void* user);
// Messages longer than 1,023 bytes are cut.
void log_write(int32_t level, const char* module, const char* format, ...) __attribute__((format(printf, 3, 4)));

#define LOG_AT(level, module, ...)                                     \
    do {                                                               \
        if (log_enabled(level)) log_write(level, module, __VA_ARGS__); \
    } while (0)
#define LOG_ERROR(module, ...) LOG_AT(LOG_LEVEL_ERROR, module, __VA_ARGS__)
#define LOG_WARN(module, ...) LOG_AT(LOG_LEVEL_WARN, module, __VA_ARGS__)
#define LOG_INFO(module, ...) LOG_AT(LOG_LEVEL_INFO, module, __VA_ARGS__)
#define LOG_DEBUG(module, ...) LOG_AT(LOG_LEVEL_DEBUG, module, __VA_ARGS__)
