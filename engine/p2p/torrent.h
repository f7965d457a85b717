// Torrent reader: a .torrent file (BEP 3 metainfo) becomes a TORRENT, which
// a BitTorrent task keeps for its life, or a flat summary (OZR_TORRENT_INFO)
// for the application.
//
// The file is read twice through a small window (bencode.h): a first pass
// for the title, the declared text encoding and the number of files, and a
// second for everything else, so that the "files" list of a torrent is never
// built in memory (each entry becomes one record at once) and the "pieces"
// are stored only when asked for.
//
// Titles, file names and paths are chosen and converted by an encoding
// switch mode:
//   0  "name" / "path" as they stand
//   1  "name.utf-8" / "path.utf-8" converted to GBK, else "name" / "path"
//      converted from the torrent's encoding to GBK
//   2  the same, to UTF-8
//   3  the same, to Big5
//   4  "name.utf-8" / "path.utf-8" only, as they stand (15375 when absent)
//   5  the reader's default mode; a default above 4 reads as mode 1
// A torrent that declares no encoding (neither "encoding" nor "codepage")
// has its "name" and "path" texts taken as UTF-8 where they are valid UTF-8
// and as GBK elsewhere.
//
// Every title and path element names one file or folder inside the
// torrent's folder: a "/" in it becomes "_", and ".", ".." and the empty
// text become "_"; a NUL ends a text. No text of a torrent can name a place
// outside the folder it is downloaded into.
//
// Two instances exist: the engine's (torrent_module_init; engine thread)
// and the download manager's (ozr_torrent.h; its own thread, pools and
// default mode). Both give the same summary for the same file and mode.
#pragma once

#include <cstdint>

#include "engine/p2p/bencode.h"
#include "ozr_api.h"  // TORRENT_FILE_INFO, OZR_TORRENT_INFO
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/rb_map.h"

// Text encodings.
constexpr uint32_t TORRENT_ENCODING_GBK = 0;
constexpr uint32_t TORRENT_ENCODING_UTF8 = 1;
constexpr uint32_t TORRENT_ENCODING_BIG5 = 2;
// torrent_prescan only: the torrent declares no encoding (read as GBK where
// a text is not valid UTF-8); torrent_set_encoding takes it as it comes.
constexpr uint32_t TORRENT_ENCODING_UNDECLARED = 3;

constexpr uint32_t TORRENT_TITLE_SIZE = 504;  // at most 503 bytes and the NUL
constexpr uint32_t TORRENT_MAX_TITLE = 503;
constexpr uint32_t TORRENT_NAME_SIZE = 504;  // a file name
constexpr uint32_t TORRENT_DIR_SIZE = 512;   // the folders of a file inside the torrent
constexpr uint32_t TORRENT_DEFAULT_WINDOW = 1024;

// A DHT node of the torrent's "nodes".
struct TORRENT_NODE {
    uint32_t ip;  // network order
    uint32_t port;
};

// One instance of the reader: its pools, default mode and window.
struct TORRENT_READER {
    BENCODE_POOLS bencode;
    MPOOL* torrent_pool;
    MPOOL* file_pool;
    uint32_t default_mode;
    uint32_t window_size;
    uint32_t initialised;
};

struct TORRENT {
    char title[TORRENT_TITLE_SIZE];
    uint32_t title_len;
    uint64_t total_size;
    uint32_t file_count;
    uint64_t torrent_file_size;
    uint8_t info_hash[20];
    MAP files;  // &file_index (u32*) -> TORRENT_FILE_INFO*, torrent_index_compare
    uint32_t encoding;
    uint32_t switch_mode;
    uint32_t piece_length;
    char* pieces;
    uint32_t pieces_len;
    LIST trackers;   // char* announce URLs
    SET* selection;  // u32* file indexes (torrent_index_compare) whose texts are read; null: all; not owned
    uint64_t next_offset;
    uint32_t keep_pieces;    // default 1
    uint32_t is_multi_file;  // default 1
    LIST nodes;              // TORRENT_NODE*
    // ---- reader state ----
    uint32_t encoding_declared;  // the torrent names its encoding
    TORRENT_READER* reader;
    OZR_TORRENT_INFO* summary;  // the summary being filled (summary pass only)
    uint32_t summary_capacity;
};

// Order of u32 file indexes (map keys and selection elements are u32*).
int torrent_index_compare(void* a, void* b);

// ---- the engine's instance ----
// Pools and the settings "bt.encoding_switch_mode" (default 1) and
// "bt.seed_read_max_len" (default 1024; under 16 every read gives 15407).
int32_t torrent_module_init();
int32_t torrent_module_uninit();
// 15368 above 5; else the default mode, also stored as "bt.encoding_switch_mode".
int32_t torrent_set_encoding_switch_mode(uint32_t mode);

// Reading a torrent for a task: prescan, create, set title and encoding,
// parse, and destroy at the end.
// First pass: declared encoding (TORRENT_ENCODING_UNDECLARED when none),
// number of files, title (title_len: the buffer's size on entry, the
// title's length on return; 1424 when it does not fit).
int32_t torrent_prescan(const char* path, uint32_t mode, uint32_t* encoding, uint32_t* file_count, char* title_buf,
                        uint32_t* title_len);
// A new empty torrent; mode 5 becomes the module default; 15368 above 5.
int32_t torrent_create(TORRENT** torrent, uint32_t mode, SET* selection);
int32_t torrent_set_title(TORRENT* torrent, const char* title, uint32_t len);
int32_t torrent_set_encoding(TORRENT* torrent, uint32_t encoding);
// Second pass: info hash, trackers, nodes, piece length, pieces (20 bytes a
// piece, checked against the piece count) and every file. A failure leaves
// what was read so far; the caller destroys the torrent.
int32_t torrent_parse_file(TORRENT* torrent, const char* path);
int32_t torrent_destroy(TORRENT* torrent);

// Summary of a torrent file (*info null on failure).
int32_t torrent_read_summary(const char* path, uint32_t mode, OZR_TORRENT_INFO** info);
int32_t torrent_free_summary(OZR_TORRENT_INFO* info);

// ---- accessors ----
int32_t torrent_get_title(TORRENT* torrent, const char** title);
uint32_t torrent_get_file_num(TORRENT* torrent);
uint64_t torrent_get_file_total_size(TORRENT* torrent);
uint32_t torrent_get_piece_size(TORRENT* torrent);
uint32_t torrent_is_multi_file(TORRENT* torrent);
// ceil(total size / piece length); 0 for a piece length of 0.
uint32_t torrent_get_piece_count(TORRENT* torrent);
int32_t torrent_get_info_hash(TORRENT* torrent, const uint8_t** hash);
int32_t torrent_get_pieces(TORRENT* torrent, const char** pieces, uint32_t* len);
int32_t torrent_get_trackers(TORRENT* torrent, LIST** list);
int32_t torrent_get_nodes(TORRENT* torrent, LIST** list);
// 15364 no such file; 15408 a file whose texts were not read (the record is given).
int32_t torrent_get_file_info(TORRENT* torrent, uint32_t index, TORRENT_FILE_INFO** file);
// 1424 with the needed capacities (lengths + 1) when a buffer is too small.
int32_t torrent_get_file_path_and_name(TORRENT* torrent, uint32_t index, char* path_buf, uint32_t* path_cap,
                                       char* name_buf, uint32_t* name_cap);
int32_t torrent_get_file_name(TORRENT* torrent, uint32_t index, char* buf, uint32_t* cap);
int32_t torrent_get_file_name_ptr(TORRENT* torrent, uint32_t index, const char** name);
// path and name joined, the joined length and the file's size.
int32_t torrent_get_file_full_path(TORRENT* torrent, uint32_t index, char* buf, uint32_t* cap, uint64_t* size);
int32_t torrent_get_file_size(TORRENT* torrent, uint32_t index, uint64_t* size);

// ---- any instance ----
int32_t torrent_reader_init(TORRENT_READER* reader, uint32_t default_mode, uint32_t window_size);
int32_t torrent_reader_uninit(TORRENT_READER* reader);
// The summary of a torrent file, or of a torrent held in memory (data,
// length), read by reader. The arguments are the caller's to check.
int32_t torrent_reader_read_summary(TORRENT_READER* reader, const char* path, uint32_t mode, OZR_TORRENT_INFO** info);
int32_t torrent_reader_read_summary_buffer(TORRENT_READER* reader, const char* data, uint32_t length, uint32_t mode,
                                           OZR_TORRENT_INFO** info);
