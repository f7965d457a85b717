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
constexpr int32_t BT_ERR_NO_UTF8_TEXT = 15375;       // mode 4 without "name.utf-8" / "path.utf-8"
constexpr int32_t BT_ERR_OUT_OF_BOUNDS = 15378;      // range switch: range outside the file / no torrent
constexpr int32_t BT_ERR_POS_OUT_OF_BOUNDS = 15388;  // range switch: position past the end
constexpr int32_t BT_ERR_NOT_READY = 15407;          // window under 16 bytes / reader not initialised
constexpr int32_t BT_ERR_NOT_MULTI_PIECE = 15414;    // magnet metadata fetch failed
constexpr int32_t BT_ERR_METADATA_FAILED = 15415;    // magnet metadata fetch failed (bad data)

// ---- eMule ----
constexpr int32_t EMULE_ERR_BAD_LINK = 20482;      // malformed ed2k link (task creation, link query)
constexpr int32_t EMULE_ERR_NULL_ARGUMENT = 1026;  // null task or argument of a getter

// ---- DHT and Kad ----
constexpr int32_t DK_ERR_KAD_NOT_RUNNING = 19461;
