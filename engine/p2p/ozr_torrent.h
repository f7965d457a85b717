// Torrent summary reader of the download manager (task-manager thread).
//
// Reads a .torrent file (BEP 3 metainfo) into a flat summary: title, total
// size, file count, declared text encoding, info hash and one record per
// file. Titles, names and paths are chosen and converted by an encoding
// switch mode:
//   0  "name" / "path" as they stand
//   1  "name.utf-8" / "path.utf-8" converted to GBK, else "name" / "path"
//      converted from the torrent's own encoding to GBK
//   2  the same, to UTF-8
//   3  the same, to Big5
//   4  "name.utf-8" / "path.utf-8" only (15375 when absent)
//   5  the reader's default mode (1 until ozr_torrent_set_encoding_mode)
#pragma once

#include <cstdint>

// One file of a torrent.
struct TORRENT_FILE_INFO {
    uint32_t file_index;  // place in the torrent, from 0
    char* name;           // last element of the file's path (NUL-terminated)
    uint32_t name_len;
    char* path;  // "<title>/<dir>/.../" ; "" for a single-file torrent
    uint32_t path_len;
    uint64_t offset;  // byte offset of the file's first byte in the torrent's data
    uint64_t size;    // the file's "length"
};

// Torrent text encodings (OZR_TORRENT_INFO::encoding).
constexpr uint32_t TORRENT_ENCODING_GBK = 0;
constexpr uint32_t TORRENT_ENCODING_UTF8 = 1;
constexpr uint32_t TORRENT_ENCODING_BIG5 = 2;

// Summary of a .torrent file; the caller frees it with ozr_torrent_free_info.
struct OZR_TORRENT_INFO {
    char title[504];  // NUL-terminated when shorter than 504 bytes
    uint32_t title_len;
    uint64_t total_size;  // sum of all file sizes
    uint32_t file_count;
    uint32_t encoding;         // the torrent's declared encoding (TORRENT_ENCODING_*)
    uint8_t info_hash[20];     // SHA-1 of the bytes of the "info" value
    TORRENT_FILE_INFO* files;  // file_count records in torrent order; owns names and paths
};

// Module start and stop; reading is allowed only in between (15407 otherwise).
int32_t ozr_torrent_module_init();
int32_t ozr_torrent_module_uninit();

// Sets the default switch mode used for mode 5; 15368 above 5.
int32_t ozr_torrent_set_encoding_mode(uint32_t mode);

// Reads the torrent at path into a new summary (*info, null on failure).
// 0; 1624 null argument; 15368 mode above 5; 15407 not initialised;
// 15361 missing file; 15362 malformed torrent; 15363 file too big;
// 15369..15375 text conversion failures; 1424 a directory path too long.
int32_t ozr_torrent_parse_file(const char* path, uint32_t mode, OZR_TORRENT_INFO** info);
// The same for a torrent held in memory (the file reader's own parser):
// 15362 for an empty buffer, 15363 above the largest torrent file.
int32_t ozr_torrent_parse_buffer(const char* data, uint32_t length, uint32_t mode, OZR_TORRENT_INFO** info);

// Frees a summary with every name and path; null accepted; 0.
int32_t ozr_torrent_free_info(OZR_TORRENT_INFO* info);
