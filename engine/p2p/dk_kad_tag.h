// eD2k tags as Kad packets carry them: a named, typed value and a list of
// tags with at most one tag per name. Only what Kad reads and writes is here
// (the eMule module's own tag code is a separate module).
//
// Wire form (little-endian): u8 type, u16 name length, the name, then the
// value: type 2: u16 length and the bytes; 3 and 4: 4 bytes; 5 and 9: 1 byte;
// 8: 2 bytes; 11: 8 bytes; 1: 16 bytes; 0x11-0x26: (type - 0x10) bytes.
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

struct ED2K_TAG {
    char name[ED2K_TAG_NAME_MAX + 1];  // NUL-terminated
    uint8_t type;
    uint8_t reserved;
    union {
        uint64_t number;  // u8, u16, u32 (and float bits), bool, u64
        char* data;       // owned, NUL-terminated: hash, string, short string
    } value;
    uint32_t data_len;  // bytes of data (hash, string, short string)
};

struct ED2K_TAG_LIST {
    uint32_t count_width;  // 1: u32 count, 0: u8 count, other: none
    SET tags;              // ED2K_TAG*, by name (byte-wise)
};

int32_t ed2k_tag_new_u8(ED2K_TAG** tag, const char* name, uint8_t value);
int32_t ed2k_tag_new_u16(ED2K_TAG** tag, const char* name, uint16_t value);
int32_t ed2k_tag_new_u32(ED2K_TAG** tag, const char* name, uint32_t value);
int32_t ed2k_tag_new_u64(ED2K_TAG** tag, const char* name, uint64_t value);
int32_t ed2k_tag_destroy(ED2K_TAG* tag);
// Encoded size.
uint32_t ed2k_tag_size(const ED2K_TAG* tag);
// Reads one tag; -1 for a name over 5 characters or an unknown type, the
// cursor's status when short. *tag is null on failure.
int32_t ed2k_tag_read(ED2K_TAG** tag, BYTE_CURSOR* cursor);
// Writes a tag of type 2, 3, 8, 9 or 11; -1 for other types.
int32_t ed2k_tag_write(const ED2K_TAG* tag, BYTE_CURSOR* cursor);

int32_t ed2k_tag_list_init(ED2K_TAG_LIST* list);
int32_t ed2k_tag_list_set_width(ED2K_TAG_LIST* list, uint32_t width);
int32_t ed2k_tag_list_clear(ED2K_TAG_LIST* list, int32_t destroy);
// 1274 when a tag of that name is there (the caller keeps the tag).
int32_t ed2k_tag_list_add(ED2K_TAG_LIST* list, ED2K_TAG* tag);
ED2K_TAG* ed2k_tag_list_find(ED2K_TAG_LIST* list, const char* name);
uint32_t ed2k_tag_list_count(ED2K_TAG_LIST* list);
// The count in the list's width, then each tag in name order.
int32_t ed2k_tag_list_write(ED2K_TAG_LIST* list, BYTE_CURSOR* cursor);
// count tags (the caller read the count); a tag whose name is already there
// is destroyed; the first tag that cannot be read ends it with its status.
int32_t ed2k_tag_list_read_tags(ED2K_TAG_LIST* list, BYTE_CURSOR* cursor, uint32_t count);
