// Status codes of the BitTorrent, eMule and DHT modules.
#pragma once

#include <cstdint>

// ---- bencode and torrent reader ----
constexpr int32_t BT_ERR_FILE_MISSING = 15361;       // torrent file does not exist
constexpr int32_t BT_ERR_BAD_DATA = 15362;           // malformed bencode or torrent, or empty file
constexpr int32_t BT_ERR_FILE_TOO_BIG = 15363;       // torrent file of 4 GiB or more
constexpr int32_t BT_ERR_NO_SUB_FILE = 15364;        // file index out of range
constexpr int32_t BT_ERR_BAD_READ = 15367;           // reading the torrent file failed
constexpr int32_t BT_ERR_BAD_ENCODING_MODE = 15368;  // encoding switch mode above 5
constexpr int32_t BT_ERR_GBK_TO_UTF8 = 15369;
constexpr int32_t BT_ERR_GBK_TO_BIG5 = 15370;  // pair not converted
constexpr int32_t BT_ERR_UTF8_TO_GBK = 15371;
constexpr int32_t BT_ERR_UTF8_TO_BIG5 = 15372;
constexpr int32_t BT_ERR_BIG5_TO_GBK = 15373;  // pair not converted
constexpr int32_t BT_ERR_BIG5_TO_UTF8 = 15374;
constexpr int32_t BT_ERR_NO_UTF8_TEXT = 15375;   // mode 4 without "name.utf-8" / "path.utf-8"
constexpr int32_t BT_ERR_NO_FILES = 15377;       // range switch: a torrent without files
constexpr int32_t BT_ERR_OUT_OF_BOUNDS = 15378;  // out of bounds / internal inconsistency
constexpr int32_t BT_ERR_RANGE_READ = 15380;     // a range reader's chunk failed four times
constexpr int32_t BT_ERR_BAD_RANGE = 15383;      // a bad range that cannot be tolerated
constexpr int32_t BT_ERR_NO_FILE_INFO = 15384;   // a sub-file without its file record
constexpr int32_t BT_ERR_NO_BUFFER = 15385;      // no buffer node or data buffer free
constexpr int32_t BT_ERR_CID_MISMATCH = 15386;
constexpr int32_t BT_ERR_NO_WHOLE_UNIT = 15387;      // range switch: a byte span covering no whole unit
constexpr int32_t BT_ERR_POS_OUT_OF_BOUNDS = 15388;  // range switch: position past the end
constexpr int32_t BT_ERR_SUB_FILE_IDLE = 15389;
constexpr int32_t BT_ERR_GCID_MISMATCH = 15393;
constexpr int32_t BT_ERR_OPEN_FAILED = 15394;  // a sub-file's data file could not be opened
// Phases of an open sub-file.
constexpr int32_t BT_PHASE_WAIT_PIECES = 15395;     // all data written, waiting for piece verdicts
constexpr int32_t BT_PHASE_CID_NO_MEMORY = 15396;   // the content id lacked memory; retried each tick
constexpr int32_t BT_PHASE_NO_BLOCK_TABLE = 15397;  // the file record could not allocate its block table
constexpr int32_t BT_PHASE_VOD_WAIT = 15398;        // complete, but finishing waits while it is played
constexpr int32_t BT_PHASE_VOD_REOPEN = 15399;      // the play file reopens once its close completes
constexpr int32_t BT_ERR_NOTHING_LEFT = 15400;      // nothing left to download while some sub-file failed
constexpr int32_t BT_ERR_NO_WHOLE_PIECE = 15401;    // range switch: no piece lies wholly in the file
constexpr int32_t BT_ERR_SUB_FILE_CLOSING = 15403;  // closing or closed
constexpr int32_t BT_ERR_NOT_BOUNDARY = 15404;      // not a boundary range
constexpr int32_t BT_ERR_NOT_WRITTEN = 15405;       // a unit not yet written
constexpr int32_t BT_ERR_CID_FAILED = 15406;        // computing the content id failed
constexpr int32_t BT_ERR_NOT_READY = 15407;         // window under 16 bytes / reader not initialised
constexpr int32_t BT_ERR_FILE_NOT_READ = 15408;     // a file whose texts were not read (not selected)
constexpr int32_t BT_ERR_VOD_FILE_COMPLETE = 15410;
constexpr int32_t BT_ERR_NOT_MULTI_PIECE = 15414;  // magnet metadata fetch failed
constexpr int32_t BT_ERR_METADATA_FAILED = 15415;  // magnet metadata fetch failed (bad data)

// ---- BitTorrent tasks ----
constexpr int32_t BT_ERR_NULL_TASK = 4208;  // a callback of the data manager without its task

// ---- eMule ----
constexpr int32_t EMULE_ERR_BAD_LINK = 20482;      // malformed ed2k link (task creation, link query)
constexpr int32_t EMULE_ERR_NULL_ARGUMENT = 1026;  // null task or argument of a getter

// ---- DHT and Kad ----
constexpr int32_t DK_ERR_KAD_NOT_RUNNING = 19461;
