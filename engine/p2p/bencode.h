// Bencode (BEP 3) reader over data that lies in memory: .torrent files read
// by the torrent reader, and the tracker replies of the kernel's tracker
// client. A value owns its payload: destroying a list or dictionary
// destroys every element, key and value in it. Any destroy operation
// accepts a value of any kind. One thread per parser.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"
#include "engine/runtime/rb_map.h"

constexpr uint32_t BENCODE_INT = 0;
constexpr uint32_t BENCODE_STRING = 1;
constexpr uint32_t BENCODE_LIST = 2;
constexpr uint32_t BENCODE_DICT = 3;

// Deepest nesting of lists and dictionaries that is read (deeper: 15362).
constexpr uint32_t BENCODE_MAX_DEPTH = 64;

struct BENCODE_PARSER;

struct BENCODE_VALUE {
    uint32_t type;           // BENCODE_INT .. BENCODE_DICT
    BENCODE_PARSER* parser;  // the parser it was read from; null when built by a caller
    uint64_t int_value;      // integer
    char* str_data;          // string: NUL-terminated copy of the bytes
    uint32_t str_len;        // string: byte length (without the NUL)
    LIST list_items;         // list: BENCODE_VALUE* in input order
    MAP dict_items;          // dictionary: string BENCODE_VALUE* key -> BENCODE_VALUE*, strcmp order
    uint32_t has_length;     // dictionary: 1 when one of its keys is "length"
};

struct BENCODE_PARSER {
    const char* window;  // the caller's buffer (not owned)
    uint32_t capacity;
    uint32_t data_len;  // input bytes at the start of the window
    uint32_t consumed;  // bytes parsed so far
    uint32_t depth;     // current nesting while a value is read
    uint32_t hash_enabled;
    uint32_t info_start;    // bytes of the top dictionary's "info" value
    uint32_t info_end;      // (info_end > info_start when found)
    uint32_t length_count;  // dictionary keys "length" met so far
};

// A parser over the caller's buffer whose first data_len bytes are the input.
// 0; 15407 when buffer_size is under 16; 1624 null argument or data_len over
// buffer_size; or the allocator's error.
int32_t bencode_parser_create(const char* buffer, uint32_t buffer_size, uint32_t data_len, BENCODE_PARSER** parser);
// Records where the "info" value of the top dictionary lies, for the info hash.
int32_t bencode_parser_enable_info_hash(BENCODE_PARSER* parser);
// SHA-1 of the bytes of the top dictionary's "info" value; 15362 when none was read.
int32_t bencode_parser_get_info_hash(BENCODE_PARSER* parser, uint8_t out[20]);
int32_t bencode_parser_get_consumed(BENCODE_PARSER* parser, uint32_t* consumed);
// Frees the parser (values it produced stay valid); null accepted.
int32_t bencode_parser_destroy(BENCODE_PARSER* parser);

// Reads the next complete value. 0; 15362 malformed, truncated or too deeply
// nested input (also an integer beyond 64 bits, a string length of 2^32 or
// more, a non-string key); 1624 a string length that is not all digits;
// 1025 out of memory. *value is null on failure.
int32_t bencode_parse_value(BENCODE_PARSER* parser, BENCODE_VALUE** value);

uint32_t bencode_get_type(const BENCODE_VALUE* value);
// The value stored under key (still owned by the dictionary), null when
// absent or when dict is not a dictionary; 0; 1624 for a null dictionary.
int32_t bencode_dict_get(BENCODE_VALUE* dict, const char* key, BENCODE_VALUE** value);

// Destroy operations (all accept any kind and null).
int32_t bencode_int_destroy(BENCODE_VALUE* value);
int32_t bencode_string_destroy(BENCODE_VALUE* value);
int32_t bencode_list_destroy(BENCODE_VALUE* value);
int32_t bencode_dict_destroy(BENCODE_VALUE* value);
