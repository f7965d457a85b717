// Bencode (BEP 3) values: a reader that never holds more of its input than
// one window, and a writer.
//
// The reader works through a fixed window: the caller's buffer, holding
// either the whole input (packets, tracker replies) or, with a file
// attached, the part of the file being read, refilled as parsing goes on.
// While it reads, it computes the SHA-1 of the top dictionary's "info"
// value (the info hash), can hand every file dictionary of a "files" list
// to a callback and free it at once, and can consume a "pieces" string
// without storing it; so a torrent with thousands of files is read in a
// few kilobytes.
//
// A value owns its payload: destroying a list or dictionary destroys every
// element, key and value in it. Every destroy operation accepts a value of
// any kind and null. Values come from a set of four object pools: the
// engine's (bencode_module_init, shared by every user on the engine thread)
// or a second set of the caller's (bencode_pools_init, the download
// manager's torrent reader). One thread per set of pools and per parser.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/sha1.h"

constexpr uint32_t BENCODE_INT = 0;
constexpr uint32_t BENCODE_STRING = 1;
constexpr uint32_t BENCODE_LIST = 2;
constexpr uint32_t BENCODE_DICT = 3;

// Deepest nesting of lists and dictionaries that is read (deeper: 15362).
constexpr uint32_t BENCODE_MAX_DEPTH = 64;
// Smallest window a parser accepts (smaller: 15407).
constexpr uint32_t BENCODE_MIN_WINDOW = 16;
// Largest file a parser reads (larger: 15363). Torrent files are a few
// megabytes even with 100,000 files.
constexpr uint64_t BENCODE_MAX_FILE_SIZE = 64ull * 1024 * 1024;

struct BENCODE_VALUE;
struct BENCODE_PARSER;

// The operations of one kind, in table order.
struct BENCODE_VALUE_OPS {
    // Reads the value's bytes at the parser's position into the value.
    int32_t (*parse)(BENCODE_PARSER* parser, BENCODE_VALUE* value);
    // Writes the value; 0 and *written, or 1424 when capacity is too small.
    int32_t (*encode)(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written);
    int32_t (*destroy)(BENCODE_VALUE* value);
};

// One set of the four value pools (one per kind).
struct BENCODE_POOLS {
    MPOOL* pools[4];
    uint32_t users;  // inits not yet matched by an uninit
};

struct BENCODE_VALUE {
    uint32_t type;  // BENCODE_INT .. BENCODE_DICT
    const BENCODE_VALUE_OPS* ops;
    BENCODE_PARSER* parser;  // the parser it was read from; null when built by a caller (information only)
    // integer
    uint64_t int_value;
    uint32_t int_encoded_len;  // bytes from 'i' to 'e'
    // string
    char* str_data;  // NUL-terminated copy of the bytes; null when the parser skipped them
    uint32_t str_len;
    uint32_t str_encoded_len;  // length prefix, ':' and the bytes
    // list
    LIST list_items;  // BENCODE_VALUE* in input order
    // dictionary
    MAP dict_items;        // string BENCODE_VALUE* key -> BENCODE_VALUE*, strcmp order of the keys
    uint32_t has_length;   // 1 when one of its keys is "length"
    BENCODE_POOLS* pools;  // where the value goes back to
};

// Called with each file dictionary of a list (a dictionary with a "length"
// key); 0 or an error that ends the parse. The dictionary is destroyed
// after the call.
typedef int32_t (*BENCODE_FILE_CALLBACK)(void* user_data, void* owner, BENCODE_VALUE* dict);

// How far the "info" dictionary of a torrent has been read.
constexpr uint32_t BENCODE_INFO_NONE = 0;
constexpr uint32_t BENCODE_INFO_READING = 1;
constexpr uint32_t BENCODE_INFO_READ = 2;

struct BENCODE_PARSER {
    char* window;  // the caller's buffer (not owned)
    uint32_t capacity;
    uint32_t loaded;    // input bytes placed in the window since the start
    uint32_t consumed;  // input bytes parsed so far
    uint32_t position;  // offset in the window of the next unread byte
    int32_t fd;         // the attached file, -1 when the input lies wholly in the window
    uint32_t file_size;
    uint32_t hash_enabled;
    SHA1_CTX* sha1;    // made by bencode_parser_enable_info_hash
    uint32_t in_info;  // 1 while the bytes of the "info" value are read (and hashed)
    uint32_t length_count;
    uint32_t drop_file_dicts;  // default 0
    uint32_t keep_pieces;      // default 1
    BENCODE_FILE_CALLBACK file_callback;
    void* user_data;
    void* owner;
    uint32_t skip_string;  // 1 while the string being read is consumed without a copy
    // ---- reader state ----
    uint32_t depth;       // nesting of the value being read
    uint32_t info_state;  // BENCODE_INFO_NONE, _READING or _READ
    uint8_t info_hash[20];
    uint32_t hash_final;  // info_hash holds the finished digest
    BENCODE_POOLS* pools;
};

// ---- module and pools ----
// The engine's pools; counted, so that every module that reads bencode on
// the engine thread may init and uninit them. 0 or the pool's error.
int32_t bencode_module_init();
int32_t bencode_module_uninit();
// A second set of pools (its owner's thread only); counted the same way.
int32_t bencode_pools_init(BENCODE_POOLS* pools);
int32_t bencode_pools_uninit(BENCODE_POOLS* pools);

// ---- parser ----
// A parser over window, whose first data_len bytes are the input (0 when a
// file will be attached), with values from the engine's pools. 0; 15407
// capacity under 16; 1624 null argument or data_len over capacity; 1025.
// The window is written only when a file is attached.
int32_t bencode_parser_create(char* window, uint32_t capacity, uint32_t data_len, BENCODE_PARSER** parser);
// The same with values from the given pools (15407 when they are not made).
int32_t bencode_parser_create_in(BENCODE_POOLS* pools, char* window, uint32_t capacity, uint32_t data_len,
                                 BENCODE_PARSER** parser);
// The file becomes the input, opened read only. 0; 15361 missing or not
// readable; 15362 empty; 15363 above BENCODE_MAX_FILE_SIZE.
int32_t bencode_parser_attach_file(BENCODE_PARSER* parser, const char* path);
// Starts the SHA-1 of the top dictionary's first "info" value.
int32_t bencode_parser_enable_info_hash(BENCODE_PARSER* parser);
int32_t bencode_parser_set_drop_file_dicts(BENCODE_PARSER* parser, uint32_t flag);
int32_t bencode_parser_set_keep_pieces(BENCODE_PARSER* parser, uint32_t flag);
int32_t bencode_parser_set_file_callback(BENCODE_PARSER* parser, BENCODE_FILE_CALLBACK callback, void* user_data,
                                         void* owner);
// The SHA-1 of the bytes of the "info" value as they stand in the input;
// 15362 when no "info" value was read whole.
int32_t bencode_parser_get_info_hash(BENCODE_PARSER* parser, uint8_t out[20]);
int32_t bencode_parser_get_consumed(BENCODE_PARSER* parser, uint32_t* consumed);
// Closes the attached file and frees the parser (not the window); values it
// produced stay valid; null accepted.
int32_t bencode_parser_destroy(BENCODE_PARSER* parser);

// Reads the next value. 0; 15362 malformed, truncated or too deeply nested
// input (also an integer beyond 64 bits, a string length of 2^32 or more or
// past the end of the input, a non-string key); 1624 a string length that
// is not all digits; 15367 a failed refill; 1025 out of memory; or the file
// callback's error. *value is null on failure; the parser is then only fit
// to be destroyed.
int32_t bencode_parse_value(BENCODE_PARSER* parser, BENCODE_VALUE** value);

// ---- values ----
uint32_t bencode_get_type(const BENCODE_VALUE* value);  // UINT32_MAX for null
// Values built by a caller, from the engine's pools (15407 when not made).
int32_t bencode_int_create(uint32_t lo, uint32_t hi, BENCODE_VALUE** value);
int32_t bencode_string_create(const char* data, uint32_t len, BENCODE_VALUE** value);
int32_t bencode_dict_create(BENCODE_VALUE** value);
// Adds a copy of key with value; 1274 when the key exists or 1025: the
// caller then keeps the value. 1624 when dict is not a dictionary.
int32_t bencode_dict_set(BENCODE_VALUE* dict, const char* key, BENCODE_VALUE* value);
// The value stored under key (still owned by the dictionary), null when
// absent or when dict is not a dictionary; 0; 1624 for a null dictionary.
int32_t bencode_dict_get(BENCODE_VALUE* dict, const char* key, BENCODE_VALUE** value);

// The operations of each kind (also reached through value->ops).
int32_t bencode_int_parse(BENCODE_PARSER* parser, BENCODE_VALUE* value);
int32_t bencode_int_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written);
int32_t bencode_int_destroy(BENCODE_VALUE* value);
int32_t bencode_string_parse(BENCODE_PARSER* parser, BENCODE_VALUE* value);
int32_t bencode_string_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written);
int32_t bencode_string_destroy(BENCODE_VALUE* value);
int32_t bencode_list_parse(BENCODE_PARSER* parser, BENCODE_VALUE* value);
int32_t bencode_list_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written);
int32_t bencode_list_destroy(BENCODE_VALUE* value);
int32_t bencode_dict_parse(BENCODE_PARSER* parser, BENCODE_VALUE* value);
int32_t bencode_dict_encode(BENCODE_VALUE* value, char* buffer, uint32_t capacity, uint32_t* written);
int32_t bencode_dict_destroy(BENCODE_VALUE* value);

// Key order of dictionaries: strcmp of the key texts.
int bencode_key_compare(void* a, void* b);
