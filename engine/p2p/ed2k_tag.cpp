// eD2k tags and tag lists.
#include "engine/p2p/ed2k_tag.h"

#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

// Builds, frees, measures, reads and writes single named values, and keeps them in a set ordered
// by name. Creation and parsing both go through tag_new, which makes a zeroed record; the bytes of
// string and hash values sit in a second allocation that the record owns and ed2k_tag_destroy
// frees. The list functions walk the set and hand its records to the single-tag functions, one
// cursor advancing through the whole list. A list needs ed2k_tag_list_init first, since that
// installs the strcmp order which inserting and finding depend on.
int compare_tags(void* a, void* b) {
    return std::strcmp(static_cast<ED2K_TAG*>(a)->name, static_cast<ED2K_TAG*>(b)->name);
}

// Makes a record with the value in value.number. Callers with a data type pass 0 and attach their
// buffer to value.data afterwards; until then the pointer reads as null.
int32_t tag_new(ED2K_TAG** tag, const char* name, uint8_t type, uint64_t number) {
    if (tag == nullptr || name == nullptr || std::strlen(name) > ED2K_TAG_NAME_MAX) return ERR_INVALID_ARGUMENT;
    *tag = nullptr;
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(ED2K_TAG), &mem);
    if (rc != 0) return rc;
    auto* t = static_cast<ED2K_TAG*>(mem);
    std::memset(t, 0, sizeof(*t));
    // Fits because of the length check above: 5 characters and the NUL fill the 6-byte array.
    std::strcpy(t->name, name);
    t->type = type;
    t->value.number = number;
    *tag = t;
    return 0;
}

// Tells which member of the value union is in use: true means value.data is a heap buffer.
// ed2k_tag_destroy relies on it so that a number is not freed as a pointer.
bool has_data(uint8_t type) {
    return type == ED2K_TAG_HASH || type == ED2K_TAG_STRING ||
           (type >= ED2K_TAG_SHORT_STRING_FIRST && type <= ED2K_TAG_SHORT_STRING_LAST);
}

}  // namespace

// Copies text, so the caller keeps its own buffer.
int32_t ed2k_tag_new_string(ED2K_TAG** tag, const char* name, const char* text) {
    if (text == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = std::strlen(text);
    if (len > 0xFFFF) return ERR_INVALID_ARGUMENT;  // the wire length is a u16
    void* mem = nullptr;
    int32_t rc = pw_malloc(len + 1, &mem);
    if (rc != 0) return rc;
    ED2K_TAG* t = nullptr;
    rc = tag_new(&t, name, ED2K_TAG_STRING, 0);
    // A null or overlong name is only caught in tag_new, when the text buffer already exists, so
    // it is released here.
    if (rc != 0) {
        pw_free(mem);
        return rc;
    }
    std::memcpy(mem, text, len + 1);
    t->value.data = static_cast<char*>(mem);
    t->data_len = static_cast<uint32_t>(len);
    *tag = t;
    return 0;
}

// The number constructors differ only in the type they set, which later decides how many bytes
// ed2k_tag_write puts out; the value itself is widened to 64 bits.
int32_t ed2k_tag_new_u8(ED2K_TAG** tag, const char* name, uint8_t value) {
    return tag_new(tag, name, ED2K_TAG_U8, value);
}
int32_t ed2k_tag_new_u16(ED2K_TAG** tag, const char* name, uint16_t value) {
    return tag_new(tag, name, ED2K_TAG_U16, value);
}
int32_t ed2k_tag_new_u32(ED2K_TAG** tag, const char* name, uint32_t value) {
    return tag_new(tag, name, ED2K_TAG_U32, value);
}
int32_t ed2k_tag_new_u64(ED2K_TAG** tag, const char* name, uint64_t value) {
    return tag_new(tag, name, ED2K_TAG_U64, value);
}

// A tag that a list still holds must not be passed here, because the list stores the bare pointer.
int32_t ed2k_tag_destroy(ED2K_TAG* tag) {
    if (tag == nullptr) return 0;
    if (has_data(tag->type) && tag->value.data != nullptr) pw_free(tag->value.data);
    pw_free(tag);
    return 0;
}

int32_t ed2k_tag_is_u32(const ED2K_TAG* tag) { return tag != nullptr && tag->type == ED2K_TAG_U32 ? 1 : 0; }
int32_t ed2k_tag_is_string(const ED2K_TAG* tag) { return tag != nullptr && tag->type == ED2K_TAG_STRING ? 1 : 0; }

uint32_t ed2k_tag_size(const ED2K_TAG* tag) {
    if (tag == nullptr) return 0;
    const uint32_t name = static_cast<uint32_t>(std::strlen(tag->name));
    switch (tag->type) {
        case ED2K_TAG_STRING:
            // The 5 is the type byte, the u16 name length and the u16 text length: name "ab" with
            // text "xyz" gives 2 + 5 + 3 = 10.
            return name + 5 + tag->data_len;
        case ED2K_TAG_U32:
            // 3 bytes of type and name length plus the 4-byte value, so a one-letter name gives 8.
            return name + 7;
        case ED2K_TAG_U16:
            return name + 5;
        case ED2K_TAG_U8:
            return name + 4;
        case ED2K_TAG_U64:
            return name + 11;
        default:
            return name + 3;
    }
}

// Goes over the type twice: first to refuse unknown types and settle the data length before
// anything is allocated, then to read the value into the new record. The cursor is not rewound on
// failure and may be left inside a tag.
int32_t ed2k_tag_read(ED2K_TAG** tag, BYTE_CURSOR* c) {
    if (tag == nullptr || c == nullptr) return ERR_INVALID_ARGUMENT;
    *tag = nullptr;
    uint8_t type = 0;
    uint16_t name_len = 0;
    int32_t rc = buf_read_u8(&c->pos, &c->left, &type);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &name_len);
    if (rc != 0) return rc;
    if (name_len > ED2K_TAG_NAME_MAX) return ERR_GENERIC;
    // Zero-filled, so the name is terminated after any length up to 5.
    char name[ED2K_TAG_NAME_MAX + 1] = {0};
    rc = buf_read_bytes(&c->pos, &c->left, name, name_len);
    if (rc != 0) return rc;
    uint32_t data_len = 0;
    switch (type) {
        case ED2K_TAG_HASH:
            data_len = 16;
            break;
        case ED2K_TAG_STRING: {
            uint16_t n = 0;
            rc = buf_read_u16(&c->pos, &c->left, &n);
            if (rc != 0) return rc;
            data_len = n;
            break;
        }
        case ED2K_TAG_U32:
        case ED2K_TAG_FLOAT:
        case ED2K_TAG_BOOL:
        case ED2K_TAG_U16:
        case ED2K_TAG_U8:
        case ED2K_TAG_U64:
            break;
        default:
            if (type < ED2K_TAG_SHORT_STRING_FIRST || type > ED2K_TAG_SHORT_STRING_LAST) return ERR_GENERIC;
            // The type carries the length: 0x11 means 1 byte, 0x13 means 3 and 0x26 means 22.
            data_len = type - 0x10u;
            break;
    }
    ED2K_TAG* t = nullptr;
    // The record has its final type and an empty value from here on, so a failure below can go
    // through ed2k_tag_destroy even before a buffer is attached.
    rc = tag_new(&t, name, type, 0);
    if (rc != 0) return rc;
    switch (type) {
        case ED2K_TAG_U32:
        case ED2K_TAG_FLOAT: {
            uint32_t v = 0;
            rc = buf_read_u32(&c->pos, &c->left, &v);
            t->value.number = v;
            break;
        }
        case ED2K_TAG_BOOL:
        case ED2K_TAG_U8: {
            uint8_t v = 0;
            rc = buf_read_u8(&c->pos, &c->left, &v);
            t->value.number = v;
            break;
        }
        case ED2K_TAG_U16: {
            uint16_t v = 0;
            rc = buf_read_u16(&c->pos, &c->left, &v);
            t->value.number = v;
            break;
        }
        case ED2K_TAG_U64:
            rc = buf_read_u64(&c->pos, &c->left, &t->value.number);
            break;
        default: {
            // Compared as signed 64-bit values, so a negative left counts as short instead of
            // turning into a huge number.
            if (static_cast<int64_t>(data_len) > c->left) {
                rc = ERR_CURSOR_SHORT;
                break;
            }
            void* mem = nullptr;
            rc = pw_malloc(data_len + 1, &mem);
            if (rc != 0) break;
            // Attached before the read, so that ed2k_tag_destroy frees the buffer if the read
            // fails.
            t->value.data = static_cast<char*>(mem);
            rc = buf_read_bytes(&c->pos, &c->left, t->value.data, static_cast<int32_t>(data_len));
            t->value.data[data_len] = '\0';
            t->data_len = data_len;
            break;
        }
    }
    if (rc != 0) {
        ed2k_tag_destroy(t);
        return rc;
    }
    *tag = t;
    return 0;
}

int32_t ed2k_tag_write(const ED2K_TAG* tag, BYTE_CURSOR* c) {
    if (tag == nullptr || c == nullptr) return ERR_INVALID_ARGUMENT;
    const uint16_t name_len = static_cast<uint16_t>(std::strlen(tag->name));
    int32_t rc = buf_write_u8(&c->pos, &c->left, tag->type);
    if (rc == 0) rc = buf_write_u16(&c->pos, &c->left, name_len);
    if (rc == 0 && name_len > 0) rc = buf_write_bytes(&c->pos, &c->left, tag->name, name_len);
    if (rc != 0) return rc;
    switch (tag->type) {
        case ED2K_TAG_STRING:
            // The length fits: ed2k_tag_new_string refuses more than 0xFFFF, and ed2k_tag_read
            // took it from a u16.
            rc = buf_write_u16(&c->pos, &c->left, static_cast<uint16_t>(tag->data_len));
            if (rc == 0 && tag->data_len > 0)
                rc = buf_write_bytes(&c->pos, &c->left, tag->value.data, static_cast<int32_t>(tag->data_len));
            return rc;
        case ED2K_TAG_U32:
            return buf_write_u32(&c->pos, &c->left, static_cast<uint32_t>(tag->value.number));
        case ED2K_TAG_U16:
            return buf_write_u16(&c->pos, &c->left, static_cast<uint16_t>(tag->value.number));
        case ED2K_TAG_U8:
            return buf_write_u8(&c->pos, &c->left, static_cast<uint8_t>(tag->value.number));
        case ED2K_TAG_U64:
            return buf_write_u64(&c->pos, &c->left, tag->value.number);
        default:
            return ERR_GENERIC;
    }
}

int32_t ed2k_tag_list_init(ED2K_TAG_LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    list->count_width = 1;
    set_init(&list->tags, compare_tags);
    return 0;
}

int32_t ed2k_tag_list_set_width(ED2K_TAG_LIST* list, uint32_t width) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    list->count_width = width;
    return 0;
}

// Tags are destroyed while the nodes that lead to them still exist; set_clear then drops the
// nodes. Without destroy the tags must have another owner.
int32_t ed2k_tag_list_clear(ED2K_TAG_LIST* list, int32_t destroy) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    if (destroy) {
        for (MAP_NODE* n = list->tags.header.left; n != &list->tags.header; n = map_next(&list->tags, n))
            ed2k_tag_destroy(static_cast<ED2K_TAG*>(n->data));
    }
    set_clear(&list->tags);
    return 0;
}

// On success the list holds this very pointer, and the name must not change while it does, as it
// is the sort key.
int32_t ed2k_tag_list_add(ED2K_TAG_LIST* list, ED2K_TAG* tag) {
    if (list == nullptr || tag == nullptr) return ERR_INVALID_ARGUMENT;
    return set_insert(&list->tags, tag);
}

ED2K_TAG* ed2k_tag_list_find(ED2K_TAG_LIST* list, const char* name) {
    if (list == nullptr || name == nullptr || std::strlen(name) > ED2K_TAG_NAME_MAX) return nullptr;
    // compare_tags expects two tags, so the name is wrapped in a temporary one; its other fields
    // play no part.
    ED2K_TAG key{};
    std::strcpy(key.name, name);
    void* found = nullptr;
    set_find(&list->tags, &key, &found);
    return static_cast<ED2K_TAG*>(found);
}

uint32_t ed2k_tag_list_count(ED2K_TAG_LIST* list) { return list != nullptr ? set_size(&list->tags) : 0; }

uint32_t ed2k_tag_list_size(ED2K_TAG_LIST* list) {
    if (list == nullptr || set_size(&list->tags) == 0) return 0;
    // The 4 is the u32 count. Two u8 tags with one-letter names give 4 + 5 + 5 = 14.
    uint32_t size = 4;
    for (MAP_NODE* n = list->tags.header.left; n != &list->tags.header; n = map_next(&list->tags, n))
        size += ed2k_tag_size(static_cast<ED2K_TAG*>(n->data));
    return size;
}

int32_t ed2k_tag_list_write(ED2K_TAG_LIST* list, BYTE_CURSOR* c) {
    if (list == nullptr || c == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t count = set_size(&list->tags);
    int32_t rc = 0;
    if (list->count_width == 1) {
        rc = buf_write_u32(&c->pos, &c->left, count);
    } else if (list->count_width == 0) {
        rc = buf_write_u8(&c->pos, &c->left, static_cast<uint8_t>(count));
    }
    // The rc test also skips the tags when writing the count failed.
    for (MAP_NODE* n = list->tags.header.left; rc == 0 && n != &list->tags.header; n = map_next(&list->tags, n))
        rc = ed2k_tag_write(static_cast<ED2K_TAG*>(n->data), c);
    return rc;
}

int32_t ed2k_tag_list_read(ED2K_TAG_LIST* list, BYTE_CURSOR* c) {
    if (list == nullptr || c == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t count = 0;
    // Read as a u32 whatever count_width says; a caller with another count form reads it itself
    // and calls ed2k_tag_list_read_tags.
    const int32_t rc = buf_read_u32(&c->pos, &c->left, &count);
    if (rc != 0) return rc;
    return ed2k_tag_list_read_tags(list, c, count);
}

// The count is checked against the bytes left before the loop starts: with 10 bytes left, 3 tags
// are possible and a count of 4 is refused.
int32_t ed2k_tag_list_read_tags(ED2K_TAG_LIST* list, BYTE_CURSOR* c, uint32_t count) {
    if (list == nullptr || c == nullptr) return ERR_INVALID_ARGUMENT;
    // The smallest tag is 3 bytes (type and an empty name of a valueless type).
    if (c->left < 0 || count > static_cast<uint32_t>(c->left) / 3) return ERR_CURSOR_SHORT;
    for (uint32_t i = 0; i < count; ++i) {
        ED2K_TAG* tag = nullptr;
        const int32_t rc = ed2k_tag_read(&tag, c);
        if (rc != 0) return rc;
        // A refused tag still belongs to this function, so it is destroyed here; of two tags with
        // one name the first stays.
        if (ed2k_tag_list_add(list, tag) != 0) ed2k_tag_destroy(tag);
    }
    return 0;
}
