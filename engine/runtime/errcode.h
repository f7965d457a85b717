// Status codes of the engine runtime. Every engine operation returns 0 for
// success or one of these (or a platform error number passed up unchanged).
// Modules add their own codes here, grouped by module.
#pragma once

#include <cstdint>

#include "ozr_status.h"

// ---- common codes ----
constexpr int32_t SUCCESS = 0;
constexpr int32_t ERR_GENERIC = -1;  // generic failure of small helpers
constexpr int32_t ERR_OUT_OF_MEMORY = 1025;
constexpr int32_t ERR_CURSOR_SHORT = 1424;      // byte cursor with too few bytes left
constexpr int32_t ERR_INVALID_ARGUMENT = 1624;  // null or bad argument
constexpr int32_t ERR_CONTAINER_DUPLICATE = 1274;
constexpr int32_t ERR_CONTAINER_NOT_FOUND = 1324;
constexpr int32_t ERR_CONTAINER_ERASE_END = 1374;
constexpr int32_t ERR_NOT_SUPPORTED = 2058;  // accepted by callers as success
constexpr int32_t ERR_ALREADY_STARTED = 3672;
constexpr int32_t ERR_INTERNAL_PASS_UP = 0x0FFFFFFF;  // passed up by callers as -1

// A callee's status is passed up unchanged, except the internal code.
inline int32_t errcode_pass_up(int32_t ret) { return ret == ERR_INTERNAL_PASS_UP ? -1 : ret; }

// ---- platform files, sockets, device facts, compression ----
constexpr int32_t PW_WOULD_BLOCK = -2;             // a raw socket call that would block
constexpr int32_t ERR_PW_PATH_TOO_LONG = 1026;     // normalised path does not fit
constexpr int32_t ERR_PW_FAT_FILE_TOO_BIG = 1928;  // file over 4 GiB on a FAT file system
constexpr int32_t ERR_PW_SOCKET_ZERO = 1734;       // a socket kept descriptor 0
constexpr int32_t ERR_PW_OPEN_ZERO = 3081;         // a file kept descriptor 0
constexpr int32_t ERR_PW_DISK_FULL = 3173;
constexpr int32_t ERR_PW_SHORT_IO = 3174;          // a whole read or write moved fewer bytes (end of file)
constexpr int32_t ERR_PW_NOT_REGULAR = 3175;       // opened without following links: not a regular file
constexpr int32_t ERR_PW_TOO_LARGE = 3176;         // a whole-file read past its limit
constexpr int32_t ERR_PW_OVERRIDE_SLOT = 3272;     // override slot above 24
constexpr int32_t ERR_PW_OVERRIDE_NULL = 3273;     // null override function
constexpr int32_t ERR_PW_DIR_PATH = 6163;          // empty or too long directory path
constexpr int32_t ERR_PW_NO_DECOMPRESSOR = 19463;  // override slot 14 empty

// ---- local address, MAC address, peer id ----
constexpr int32_t ERR_PW_NO_MAC = 1724;
constexpr int32_t ERR_PW_NO_PEER_ID = 1925;

// ---- engine settings store ----
constexpr int32_t ERR_SETTINGS_NULL_KEY = 14340;
constexpr int32_t ERR_SETTINGS_NULL_VALUE = 14341;

// ---- message queues and event sets ----
constexpr int32_t ERR_MSG_QUEUE_FULL = 1124;    // bounded push on a full queue
constexpr int32_t ERR_WORKER_MSG_STATE = 2148;  // message in the wrong state for a worker hand-off
constexpr int32_t ERR_EVENT_SET_FULL = 2349;
constexpr int32_t ERR_EVENT_SET_FD_ABSENT = 2350;
constexpr int32_t ERR_EVENT_SET_NO_READY = 2351;

// ---- flag locks ----
constexpr int32_t ERR_FLAG_LOCK_BUSY = 1174;  // the other party holds the lock

// ---- numbers and addresses (num_util) ----
constexpr int32_t ERR_NOT_IPV4_ADDRESS = 1924;  // text is not a dotted IPv4 address

// ---- download manager settings file "ozr.cfg" (ozr_settings) ----
// 14340 / 14341 (null key / null value) are shared with the settings store.
constexpr int32_t ERR_OZR_SETTINGS_EMPTY_PATH = 14337;   // the file path came out empty
constexpr int32_t ERR_OZR_SETTINGS_EMPTY_STORE = 14342;  // rewrite of an empty store: file left as is
// OZR_ERR_INVALID_PATH (ozr_status.h): a missing, empty or too long data
// directory, which the settings file reports as well.

// ---- engine thread, timers and worker threads (asyn, timer_wheel, worker threads) ----
constexpr int32_t ERR_MSG_NO_HANDLER = 1029;           // a message reached its handler call without one
constexpr int32_t ERR_ASYN_BAD_OPERATION = 2049;       // operation / device type mismatch, index above 12
constexpr int32_t ERR_ASYN_NULL_HANDLER = 2050;        // null handler or function
constexpr int32_t ERR_REACTOR_NO_RECORD = 2149;        // cancel of a socket the reactor has no record of
constexpr int32_t ERR_REACTOR_EMPTY_QUEUE = 2150;      // event on a socket with no queued operation
constexpr int32_t ERR_REACTOR_BAD_STATE = 2151;        // request in an unexpected state
constexpr int32_t ERR_REACTOR_BAD_OPERATION = 2152;    // operation that is neither a read nor a write
constexpr int32_t ERR_PEER_CLOSED = 2249;              // the peer closed the connection
constexpr int32_t ERR_END_OF_FILE = 2298;              // end of file during a positioned read
constexpr int32_t ERR_TIMER_BAD_SLOT = 2548;           // timer-wheel removal from an invalid slot
constexpr int32_t ERR_DNS_NOT_FOUND = 2750;            // the name was not found
constexpr int32_t ERR_FILE_LARGER_THAN_TARGET = 3172;  // existing file more than 2 MiB over the target size
// 3173 (not enough disk space for a pre-sized file) is ERR_PW_DISK_FULL above.

// ---- tree-file store (treefile) ----
// The download manager's codes for buffers and short file reads/writes
// (OZR_ERR_BUFFER_TOO_SMALL, OZR_ERR_STORE_WRITE, OZR_ERR_STORE_READ in
// ozr_status.h) are reported by the tree-file store as well.
constexpr int32_t TREEFILE_ERR_NODE_NOT_FOUND = 103425;
constexpr int32_t TREEFILE_ERR_PARENT_NOT_FOUND = 103426;
constexpr int32_t TREEFILE_ERR_NOT_OPEN = 103430;
constexpr int32_t TREEFILE_ERR_NO_NAME = 103431;
constexpr int32_t TREEFILE_ERR_BAD_KIND = 103435;
constexpr int32_t TREEFILE_ERR_INCONSISTENT = 103436;
constexpr int32_t TREEFILE_ERR_BAD_RECORD = 103437;

// ---- task-manager thread (ozr_thread) ----
// The task-manager thread reports OZR_ERR_BUSY and OZR_ERR_INVALID_CALL
// (ozr_status.h) itself.
constexpr int32_t ERR_OZR_BAD_CALL_SLOT = 1026;  // a popped call slot lies outside the table

// ---- socket layer and speed limiter (socket, speed_limit) ----
constexpr int32_t ERR_SOCKET_NO_CONTEXT = 12289;      // no memory for an operation context
constexpr int32_t ERR_SOCKET_BAD_ARGUMENT = 12290;    // bad argument (null callback or buffer, short host...)
constexpr int32_t ERR_SOCKET_WRAP_BAD_REPLY = 12291;  // wrapped reply head without blank line or Content-Length
