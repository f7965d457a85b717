// eD2k tags: a named, typed value, and tag lists (at most one tag of each
// name, kept in name order) as hellos, server logins, server.met and Kad
// packets carry them. Used by the eMule module and by Kad.
//
// Wire form (little-endian): u8 type, u16 name length, the name (no NUL),
// then the value: type 2: u16 length and the bytes; 3 and 4: 4 bytes; 5 and
// 9: 1 byte; 8: 2 bytes; 11: 8 bytes; 1: 16 bytes; 0x11-0x26: (type - 0x10)
// bytes. A list is its tag count (u32, u8 or none, by the list's width)
// followed by the tags.
//
// No state of its own; callers keep each list on one thread.
#pragma once

#include <cstdint>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/rb_map.h"

constexpr uint8_t ED2K_TAG_HASH = 1;
constexpr uint8_t ED2K_TAG_STRING = 2;
constexpr uint8_t ED2K_TAG_U32 = 3;
constexpr uint8_t ED2K_TAG_FLOAT = 4;
constexpr uint8_t ED2K_TAG_BOOL = 5;
constexpr uint8_t ED2K_TAG_U16 = 8;
constexpr uint8_t ED2K_TAG_U8 = 9;
constexpr uint8_t ED2K_TAG_U64 = 11;
constexpr uint8_t ED2K_TAG_SHORT_STRING_FIRST = 0x11;
constexpr uint8_t ED2K_TAG_SHORT_STRING_LAST = 0x26;
constexpr uint32_t ED2K_TAG_NAME_MAX = 5;

// Count widths of a tag list.
constexpr uint32_t ED2K_TAG_COUNT_U8 = 0;
constexpr uint32_t ED2K_TAG_COUNT_U32 = 1;  // the default
constexpr uint32_t ED2K_TAG_COUNT_NONE = 2;

struct ED2K_TAG {
    char name[ED2K_TAG_NAME_MAX + 1];  // at most 5 characters, NUL-terminated
    uint8_t type;
    uint8_t reserved;
    union {
        uint64_t number;  // u8, u16, u32, float bits, bool, u64
        char* data;       // owned, NUL-terminated: hash, string, short string
    } value;
    uint32_t data_len;  // bytes of data (hash, string, short string), the NUL not counted
};

struct ED2K_TAG_LIST {
    uint32_t count_width;  // ED2K_TAG_COUNT_*
    SET tags;              // ED2K_TAG*, ordered by name (byte-wise)
};

// ---- tags ----
// Each -> 0, 1624 for a null out or a name over 5 characters, or 1025.
int32_t ed2k_tag_new_string(ED2K_TAG** tag, const char* name, const char* text);
int32_t ed2k_tag_new_u64(ED2K_TAG** tag, const char* name, uint64_t value);
int32_t ed2k_tag_new_u32(ED2K_TAG** tag, const char* name, uint32_t value);
int32_t ed2k_tag_new_u16(ED2K_TAG** tag, const char* name, uint16_t value);
int32_t ed2k_tag_new_u8(ED2K_TAG** tag, const char* name, uint8_t value);
// Frees the value buffer of types 1, 2 and 0x11-0x26, then the record; null accepted.
int32_t ed2k_tag_destroy(ED2K_TAG* tag);
int32_t ed2k_tag_is_u32(const ED2K_TAG* tag);
int32_t ed2k_tag_is_string(const ED2K_TAG* tag);
// Encoded size: name + 5 + string length (2), + 7 (3), + 5 (8), + 4 (9),
// + 11 (11), + 3 for any other type.
uint32_t ed2k_tag_size(const ED2K_TAG* tag);
// Reads one tag; -1 for a name over 5 characters or an unknown type (0, 6,
// 7, 10, 12-16, above 0x26), 1424 when the bytes end early. Nothing is
// allocated for a value that the cursor does not hold. *tag is null on failure.
int32_t ed2k_tag_read(ED2K_TAG** tag, BYTE_CURSOR* cursor);
// Writes a tag of type 2, 3, 8, 9 or 11; other types: -1 after the name.
int32_t ed2k_tag_write(const ED2K_TAG* tag, BYTE_CURSOR* cursor);

// ---- lists ----
// Width u32, empty.
int32_t ed2k_tag_list_init(ED2K_TAG_LIST* list);
int32_t ed2k_tag_list_set_width(ED2K_TAG_LIST* list, uint32_t width);
// Removes every tag, destroying it when destroy is set.
int32_t ed2k_tag_list_clear(ED2K_TAG_LIST* list, int32_t destroy);
// 1274 when a tag of that name is there (the caller keeps the tag).
int32_t ed2k_tag_list_add(ED2K_TAG_LIST* list, ED2K_TAG* tag);
ED2K_TAG* ed2k_tag_list_find(ED2K_TAG_LIST* list, const char* name);
uint32_t ed2k_tag_list_count(ED2K_TAG_LIST* list);
// Encoded size: 4 + the sum of the tags, 0 for an empty list.
uint32_t ed2k_tag_list_size(ED2K_TAG_LIST* list);
// The count in the list's width, then each tag in name order; the first
// failing tag ends it with its status.
int32_t ed2k_tag_list_write(ED2K_TAG_LIST* list, BYTE_CURSOR* cursor);
// A u32 count, then that many tags (added to the list). A count that the
// remaining bytes cannot hold (3 bytes a tag at least) gives 1424 before any
// tag is read; a tag that fails to read ends it with its status (the tags
// read so far stay in the list); a tag whose name is already there is
// destroyed without error.
int32_t ed2k_tag_list_read(ED2K_TAG_LIST* list, BYTE_CURSOR* cursor);
// The same after a count that the caller read (Kad's u8 count).
int32_t ed2k_tag_list_read_tags(ED2K_TAG_LIST* list, BYTE_CURSOR* cursor, uint32_t count);
