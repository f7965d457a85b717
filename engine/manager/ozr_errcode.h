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

// ---- HTTP jobs and engine-only cloud-play tasks ----
constexpr int32_t OZR_ERR_BODY_FILE = 6162;            // the request body file of a job is missing
constexpr int32_t OZR_ERR_GCID = 102443;               // a GCID that is not 40 hexadecimal characters
constexpr int32_t OZR_ERR_VOD_CACHE_RUNNING = 102407;  // a memory-only cloud-play task while a cache task runs

// ---- engine API and the engine task table (oz_api, oz_engine) ----
constexpr int32_t OZ_ERR_NOT_RUNNING = -1;              // engine not running / no engine record
constexpr int32_t OZ_ERR_NETWORK_CLOSED = 1726;         // oz_get_run_status: the network is not open
constexpr int32_t OZ_ERR_PATH_HOOK = 2058;              // oz_system_path_hook: not supported
constexpr int32_t OZ_ERR_ALREADY_RUNNING = 3672;        // oz_init: the engine runs
constexpr int32_t OZ_ERR_BAD_TASK_KIND = 4096;          // task of another kind than P2SP, BitTorrent, eMule
constexpr int32_t OZ_ERR_ENGINE_EXISTS = 4097;          // start: the engine record already exists
constexpr int32_t OZ_ERR_TOO_MANY_TASKS = 4103;         // creation: the list holds max tasks tasks
constexpr int32_t OZ_ERR_NO_TASK = 4107;                // no task given, or no such task
constexpr int32_t OZ_ERR_TASK_BUSY = 4109;              // deletion of a running task; stop with tasks left
constexpr int32_t OZ_ERR_TASK_NOT_STARTED = 4110;       // not started, or already stopped
constexpr int32_t OZ_ERR_BAD_ARGUMENT = 4112;           // bad argument of the engine API
constexpr int32_t OZ_ERR_NO_TASKS = 4113;               // the task list is empty
constexpr int32_t OZ_ERR_IDS_TOO_SMALL = 4115;          // the caller's id array is too small
constexpr int32_t OZ_ERR_TASK_KIND_UNSUPPORTED = 4116;  // not supported for this kind of task
constexpr int32_t OZ_ERR_TASK_NOT_IDLE = 4117;          // the task is not idle
constexpr int32_t OZ_ERR_CALL_PENDING = 4119;           // another creation or deletion is pending
constexpr int32_t OZ_ERR_BAD_URL = 4200;
constexpr int32_t OZ_ERR_BAD_DIRECTORY = 4201;
constexpr int32_t OZ_ERR_BAD_FILE_NAME = 4202;
constexpr int32_t OZ_ERR_NO_CID = 4205;
constexpr int32_t OZ_ERR_BAD_ENCODING_MODE = 15368;
// A synchronous engine call made on the engine thread itself (it would wait
// for itself): refused at once.
constexpr int32_t OZ_ERR_CALL_ON_ENGINE_THREAD = 4112;
