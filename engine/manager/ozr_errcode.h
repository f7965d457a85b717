// Status codes of the download manager (1024xx). Shared by the modules of
// engine/manager/: each module adds its own block. Codes that the runtime
// reports as well (102403, 102411, 102413, 102414, 102420, 102438) live in
// engine/runtime/errcode.h, which this header includes.
#pragma once

#include <cstdint>

#include "engine/runtime/errcode.h"

// ---- task records, task maps and the task store ----
constexpr int32_t OZR_ERR_ENGINE_VERSION = 102401;
constexpr int32_t OZR_ERR_TASK_EXISTS = 102409;
constexpr int32_t OZR_ERR_RECORD_CACHE_FULL = 102412;  // every task holding its fields in memory runs
constexpr int32_t OZR_ERR_FILE_EXISTS = 102416;
constexpr int32_t OZR_ERR_STORE_FULL = 102419;
constexpr int32_t OZR_ERR_NOT_FOUND = 102433;
constexpr int32_t OZR_ERR_INVALID_TASK_ID = 102434;
constexpr int32_t OZR_ERR_WRONG_TASK_TYPE = 102435;
constexpr int32_t OZR_ERR_WRONG_TASK_STATE = 102436;
constexpr int32_t OZR_ERR_RECORD_INVALID = 102437;
constexpr int32_t OZR_ERR_INVALID_URL = 102439;
constexpr int32_t OZR_ERR_INVALID_TORRENT_PATH = 102440;  // missing, too long or unreadable
constexpr int32_t OZR_ERR_NO_FILE_SIZE = 102441;
constexpr int32_t OZR_ERR_INVALID_CID = 102442;
constexpr int32_t OZR_ERR_NO_FILE_NAME = 102444;
constexpr int32_t OZR_ERR_NO_SUBFILE = 102445;  // a torrent task without a selected sub-file
constexpr int32_t OZR_ERR_SUBFILE_LIST = 102446;
constexpr int32_t OZR_ERR_COOKIE = 102447;
constexpr int32_t OZR_ERR_UNSUPPORTED_LINK = 102448;
constexpr int32_t OZR_ERR_QUEUE_TOO_LONG = 102449;
