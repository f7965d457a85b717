// Status codes of the download kernel, grouped by module. Shared file: each
// module appends its own block.
#pragma once

#include <cstdint>

// ---- engine task table codes that kernel and protocol task releases report ----
constexpr int32_t OZ_ERR_RELEASE_PENDING = 4120;  // a task's release completes asynchronously

// ---- P2SP task codes (also reported by the BitTorrent and eMule tasks) ----
constexpr int32_t TASK_ERR_PATH_MISSING = 4201;      // save directory missing
constexpr int32_t TASK_ERR_BAD_NAME = 4202;          // no name / name cannot be decoded
constexpr int32_t TASK_ERR_NULL_TASK = 4208;         // null task (also: bad creation kind, origin of another kind)
constexpr int32_t TASK_ERR_NOT_RUNNING = 4210;       // task already stopped / not running
constexpr int32_t TASK_ERR_BUFFER_TOO_SMALL = 4215;  // caller's buffer too small (length set)
constexpr int32_t TASK_ERR_SAME_FILE = 4216;         // a task for the same file exists
constexpr int32_t TASK_ERR_NO_CID = 4219;            // content id not available
constexpr int32_t TASK_ERR_CANNOT_CONTINUE = 4199;   // continue asked, but ".vx" and ".vx.cfg" are not both there
constexpr int32_t TASK_ERR_BAD_URL = 4200;           // URL or referrer missing, too long or unusable
constexpr int32_t TASK_ERR_CID_MISSING = 4205;       // content id missing or unknown
constexpr int32_t TASK_ERR_NO_URL = 4218;            // state file without a usable URL or content id
constexpr int32_t TASK_ERR_NOT_IDLE = 4220;          // start of a task that is not idle
constexpr int32_t TASK_ERR_FILE_EXISTS = 4222;       // the final file already exists in the folder
constexpr int32_t TASK_ERR_NO_SPEED_INFO = 4107;     // the task has no accelerated source

// ---- data path codes that the pipe interface passes on ----
constexpr int32_t DATA_ERR_BUFFER_CLASS = 6145;   // buffer length outside the buffer classes
constexpr int32_t DATA_ERR_BUFFER_CAP = 6146;     // buffer pool hard cap reached
constexpr int32_t DATA_ERR_SUB_FILE_SIZE = 6153;  // announced size differs from the known size
constexpr int32_t DATA_ERR_BUFFER_FLUSH = 6164;   // buffer given, flush advised

// ---- P2SP data manager ----
constexpr int32_t DM_ERR_SIZE = DATA_ERR_SUB_FILE_SIZE;  // zero size, or the hub's size differs from the known one
constexpr int32_t DM_ERR_NO_NAME = 6157;                 // no name can be made, or no free name fits
constexpr int32_t DM_ERR_CANNOT_CONTINUE = 6159;         // the task cannot be continued from its state file
constexpr int32_t DM_ERR_SMALL_SIZE_EARLY = 6160;        // a size below 16384 from a pipe before the hub answered
constexpr int32_t DM_ERR_SMALL_SIZE_CONFLICT = 6161;     // a size below 16384 from a pipe when >= 1 MiB was known

// ---- data pipes, resources, pipe interface, range map ----
// Interface calls on an unbound pipe or an empty slot answer 0; no codes of their own.

// ---- file manager ----
constexpr int32_t FM_ERR_BLOCK_MAP = 6244;         // the block map does not fit the file
constexpr int32_t FM_ERR_SHORT_IO = 6245;          // a read or write moved fewer bytes than asked
constexpr int32_t FM_ERR_CLOSING = 6246;           // the file is closing (also: block without a slot)
constexpr int32_t FM_ERR_WRITE_CANCELLED = 6247;   // a write batch was cancelled (close or resize)
constexpr int32_t FM_ERR_READ_CANCELLED = 6248;    // a read was cancelled
constexpr int32_t FM_ERR_NO_SLOT = 6250;           // no free slot, or a block already mapped
constexpr int32_t FM_ERR_OPEN_AFTER_CLOSE = 6251;  // an open or resize completed after close was asked
constexpr int32_t FM_ERR_REARRANGE_SHORT_WRITE = 108;
constexpr int32_t FM_ERR_REARRANGE_NO_DATA = 109;

// ---- file info and state file ----
constexpr int32_t FI_ERR_NO_SOURCE_FILE = 2;       // finish: the ".vx" file does not exist
constexpr int32_t FI_STATE_OPEN_FAILED = 107;      // on_open: the temporary file cannot be opened
constexpr int32_t FI_STATE_WRITE_FAILED = 108;     // on_check_state: a write failed
constexpr int32_t FI_STATE_NO_TABLE_MEMORY = 110;  // on_check_state: no memory for the hash table
constexpr int32_t FI_STATE_NO_CHECK_BUFFER = 111;  // on_check_state: no memory for the check buffer
constexpr int32_t FI_STATE_DISK_FULL = 112;        // on_open: the disk is full
constexpr int32_t FI_ERR_BLOCK_INDEX = 6147;       // a block index beyond the hash table
constexpr int32_t FI_ERR_BLOCK_NOT_IN_MEMORY = 6148;
constexpr int32_t FI_ERR_BLOCK_HASH_MISMATCH = 6149;
constexpr int32_t FI_ERR_FOREIGN_READ = 6151;  // a read completion for another buffer
constexpr int32_t FI_ERR_TOO_LONG = 6152;      // a name, URL or path too long
constexpr int32_t FI_ERR_NO_PATH = 6155;
constexpr int32_t FI_ERR_NO_FILE_NAME = 6156;
constexpr int32_t FI_ERR_OPEN_NOT_STARTED = 6158;
constexpr int32_t FI_ERR_WAIT_OPEN = 6165;  // data waits for the file to open
constexpr int32_t FI_ERR_OUTSIDE_FILE = 6175;
constexpr int32_t FI_ERR_ALREADY_RECEIVED = 6176;
constexpr int32_t FI_ERR_CID_NO_MEMORY = 6194;
constexpr int32_t FI_ERR_CID_READ = 6195;
constexpr int32_t FI_UPLOAD_READ_STARTED = 1926;
constexpr int32_t FI_ERR_UPLOAD_NOT_WRITTEN = 1927;

// ---- peer transport and reliable UDP ----
constexpr int32_t PTL_ERR_CLOSE_DEFERRED = 11267;  // close deferred: operations were pending
constexpr int32_t PTL_ERR_PATH_FAILED = 11279;     // connect failure of a reliable-UDP, relayed or punched path
constexpr int32_t UDT_ERR_RESET = 17408;           // reset by the far side
constexpr int32_t UDT_ERR_SILENT = 17508;          // nothing received for 180 seconds
constexpr int32_t PTL_ERR_TCP_CONNECT = 17608;     // TCP connect failed
constexpr int32_t PTL_ERR_DGRAM_VERSION = 17708;   // datagram version below 50
constexpr int32_t PTL_ERR_DGRAM_COMMAND = 17808;   // unknown datagram command

// ---- P2SP resource query codes ----
constexpr int32_t TASK_ERR_URL_NORMALIZE = 4221;  // the origin URL cannot be normalised for the source hub
