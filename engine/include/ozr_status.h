// Status codes that a caller of the engine's task API (ozr_api.h) meets: the
// results of the ozr_ and oz_ operations and the failure codes of the engine
// API that a task may carry. 0 is success. A failed task may also carry a
// code of the download kernel, BitTorrent, eMule or the system (an errno
// value) or an HTTP status; those are the engine's own and not named here.
//
// The engine's internal headers define these names by including this header
// (manager/ozr_errcode.h, runtime/errcode.h) or check their own names against
// them (download_manager.h, scheduler.h), so the values cannot drift.
#pragma once

#include <cstdint>

// ---- download manager (ozr_ operations) ----
constexpr int32_t OZR_ERR_BUSY = 102403;                  // another synchronous call is pending
constexpr int32_t OZR_ERR_ENGINE_VERSION = 102401;        // the task list was written by another version
constexpr int32_t OZR_ERR_VOD_CACHE_RUNNING = 102407;     // a memory-only cloud-play task while a cache task runs
constexpr int32_t OZR_ERR_QUEUE_FULL = 102407;            // the queue of tasks is full (nothing can be evicted)
constexpr int32_t OZR_ERR_RUNNING_TABLE_FULL = 102408;    // all running places of the scheduler are taken
constexpr int32_t OZR_ERR_TASK_EXISTS = 102409;           // a task for that link exists already
constexpr int32_t OZR_ERR_RUNNING_TABLE_BUSY = 102410;    // the scheduler's running table stayed busy
constexpr int32_t OZR_ERR_BUFFER_TOO_SMALL = 102411;      // a buffer is too small
constexpr int32_t OZR_ERR_RECORD_CACHE_FULL = 102412;     // every task holding its fields in memory runs
constexpr int32_t OZR_ERR_STORE_WRITE = 102413;           // the task list cannot be written
constexpr int32_t OZR_ERR_STORE_READ = 102414;            // the task list cannot be read
constexpr int32_t OZR_ERR_RESTART_TOO_SOON = 102415;      // an engine restart within 1,000 ms
constexpr int32_t OZR_ERR_FILE_EXISTS = 102416;           // a file of that name is in the download folder
constexpr int32_t OZR_ERR_PENDING = 102417;               // the start-up or network opening is pending
constexpr int32_t OZR_ERR_STORE_FULL = 102419;            // the task list is full
constexpr int32_t OZR_ERR_INVALID_CALL = 102420;          // the pending synchronous call was failed
constexpr int32_t OZR_ERR_NOT_FOUND = 102433;             // no such task
constexpr int32_t OZR_ERR_INVALID_TASK_ID = 102434;       // no task of that id
constexpr int32_t OZR_ERR_WRONG_TASK_TYPE = 102435;       // the task is of another kind
constexpr int32_t OZR_ERR_WRONG_TASK_STATE = 102436;      // the task is in a state that does not allow it
constexpr int32_t OZR_ERR_RECORD_INVALID = 102437;        // the task's stored record is unusable
constexpr int32_t OZR_ERR_INVALID_PATH = 102438;          // the data or download folder is missing or unusable
constexpr int32_t OZR_ERR_INVALID_URL = 102439;           // the link is not usable
constexpr int32_t OZR_ERR_INVALID_TORRENT_PATH = 102440;  // the torrent file is missing, too long or unreadable
constexpr int32_t OZR_ERR_NO_FILE_SIZE = 102441;          // the file size is missing
constexpr int32_t OZR_ERR_INVALID_CID = 102442;           // the content id is not usable
constexpr int32_t OZR_ERR_GCID = 102443;                  // a GCID that is not 40 hexadecimal characters
constexpr int32_t OZR_ERR_NO_FILE_NAME = 102444;          // the file name is missing
constexpr int32_t OZR_ERR_NO_SUBFILE = 102445;            // a torrent task without a selected sub-file
constexpr int32_t OZR_ERR_SUBFILE_LIST = 102446;          // the list of selected sub-files is unusable
constexpr int32_t OZR_ERR_COOKIE = 102447;                // the cookie is too long
constexpr int32_t OZR_ERR_UNSUPPORTED_LINK = 102448;      // a link of a kind the engine does not download
constexpr int32_t OZR_ERR_QUEUE_TOO_LONG = 102449;        // too many tasks wait
constexpr int32_t OZR_ERR_BODY_FILE = 6162;               // the request body file of an HTTP job is missing
constexpr int32_t OZR_ERR_NETWORK_REFUSED = 1727;         // the network's opening was refused
constexpr int32_t OZR_ERR_TASK_WAITING = 1729;            // the task stays waiting: it cannot start now

// ---- engine (oz_ operations and the engine's task table) ----
constexpr int32_t OZ_ERR_NOT_RUNNING = -1;              // engine not running / no engine record
constexpr int32_t OZ_ERR_NETWORK_CLOSED = 1726;         // the network is not open
constexpr int32_t OZ_ERR_PATH_HOOK = 2058;              // not supported
constexpr int32_t OZ_ERR_ALREADY_RUNNING = 3672;        // the engine runs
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
constexpr int32_t OZ_ERR_BAD_URL = 4200;                // the link is missing, too long or unusable
constexpr int32_t OZ_ERR_BAD_DIRECTORY = 4201;          // the download folder is missing
constexpr int32_t OZ_ERR_BAD_FILE_NAME = 4202;          // no file name can be made
constexpr int32_t OZ_ERR_NO_CID = 4205;                 // the content id is missing or unknown
constexpr int32_t OZ_ERR_BAD_ENCODING_MODE = 15368;     // the text encoding mode is unknown
// A synchronous engine call made on the engine thread itself (it would wait
// for itself): refused at once.
constexpr int32_t OZ_ERR_CALL_ON_ENGINE_THREAD = 4112;
