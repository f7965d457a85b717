// Status codes of the engine runtime. Every engine operation returns 0 for
// success or one of these (or a platform error number passed up unchanged).
// Modules add their own codes here, grouped by module.
#pragma once

#include <cstdint>

// ---- common codes ----
constexpr int32_t SUCCESS = 0;
constexpr int32_t ERR_GENERIC = -1;              // generic failure of small helpers
constexpr int32_t ERR_OUT_OF_MEMORY = 1025;
constexpr int32_t ERR_CURSOR_SHORT = 1424;       // byte cursor with too few bytes left
constexpr int32_t ERR_INVALID_ARGUMENT = 1624;   // null or bad argument
constexpr int32_t ERR_CONTAINER_DUPLICATE = 1274;
constexpr int32_t ERR_CONTAINER_NOT_FOUND = 1324;
constexpr int32_t ERR_CONTAINER_ERASE_END = 1374;
constexpr int32_t ERR_NOT_SUPPORTED = 2058;      // accepted by callers as success
constexpr int32_t ERR_ALREADY_STARTED = 3672;
constexpr int32_t ERR_INTERNAL_PASS_UP = 0x0FFFFFFF;  // passed up by callers as -1

// A callee's status is passed up unchanged, except the internal code.
inline int32_t errcode_pass_up(int32_t ret) { return ret == ERR_INTERNAL_PASS_UP ? -1 : ret; }
