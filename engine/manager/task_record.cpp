/*
 * Builds and frees task records, and reads and rewrites the extra-record block as one flat byte
 * array. Records come in two shapes, a bare fixed part or a larger in-memory record that begins
 * with one, and the in-memory flag decides how a record is freed. For the block, one check walks
 * every counted record against the length, and both lookup and update run it before they follow
 * any stored length. An update never edits the block it is given: it assembles a new one and hands
 * that to the caller.
 */
#include "engine/manager/task_record.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "engine/manager/ozr_errcode.h"
#include "engine/runtime/byte_cursor.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

// The deleted flag wins over the state bits, which stay in the flags underneath: 0x0020 gives 2,
// while 0x0120 gives 5.
uint32_t task_record_state(const TASK_RECORD_FIXED* f) {
    if (f->flags & TASK_FLAG_DELETED) return 5;
    return (f->flags & TASK_FLAG_STATE_MASK) >> 4;
}

int32_t task_record_alloc_mem(TASK_RECORD_MEM** out) {
    void* p = nullptr;
    int32_t rc = pw_malloc(sizeof(TASK_RECORD_MEM), &p);
    if (rc != 0) return rc;
    std::memset(p, 0, sizeof(TASK_RECORD_MEM));
    auto* mem = static_cast<TASK_RECORD_MEM*>(p);
    // task_record_free relies on this flag to find the variable fields; without it they would
    // leak.
    mem->fixed.flags = TASK_FLAG_IN_MEMORY;
    *out = mem;
    return 0;
}

int32_t task_record_alloc_fixed(TASK_RECORD_FIXED** out) {
    void* p = nullptr;
    int32_t rc = pw_malloc(sizeof(TASK_RECORD_FIXED), &p);
    if (rc != 0) return rc;
    std::memset(p, 0, sizeof(TASK_RECORD_FIXED));
    *out = static_cast<TASK_RECORD_FIXED*>(p);
    return 0;
}

// Nulling each pointer makes a second call harmless. The lengths and flags in the fixed part are
// left as they were.
void task_record_free_vars(TASK_RECORD_MEM* mem) {
    void** fields[] = {reinterpret_cast<void**>(&mem->directory),  reinterpret_cast<void**>(&mem->file_name),
                       reinterpret_cast<void**>(&mem->url),        reinterpret_cast<void**>(&mem->referrer),
                       reinterpret_cast<void**>(&mem->extra),      reinterpret_cast<void**>(&mem->bt_indexes),
                       reinterpret_cast<void**>(&mem->bt_subfiles)};
    for (void** f : fields) {
        if (*f != nullptr) pw_free(*f);
        *f = nullptr;
    }
}

void task_record_free(TASK_RECORD_FIXED* f) {
    if (f == nullptr) return;
    // The cast holds because the fixed part is the first member of TASK_RECORD_MEM. The flag must
    // never be set on a bare 72-byte part, or the pointers would be read from beyond its end.
    if (f->flags & TASK_FLAG_IN_MEMORY) task_record_free_vars(reinterpret_cast<TASK_RECORD_MEM*>(f));
    pw_free(f);
}

int32_t task_record_dup(const void* text, uint32_t n, char** out) {
    // Widened before the addition, so that with a 64-bit size_t the largest n does not wrap to a
    // zero-byte request.
    void* p = nullptr;
    int32_t rc = pw_malloc(static_cast<size_t>(n) + 1, &p);
    if (rc != 0) return rc;
    if (n > 0) std::memcpy(p, text, n);
    static_cast<char*>(p)[n] = '\0';
    *out = static_cast<char*>(p);
    return 0;
}

// ---------------------------------------------------------------- extra records

namespace {

int32_t extra_fixed_length(uint16_t kind) {
    switch (kind) {
        case 2:
            return 40;
        case 3:
            return 4;
        case 4:
            return 12;
        case 5:
            return 4;
        case 6:
            return 12;
        case 7:
            return 4;
        default:
            return -1;  // variable
    }
}

// Kinds 2 to 7 need their exact length and kind 1 at least its 40-byte head; any other kind may
// have any length, even 0.
bool extra_record_valid(uint16_t kind, uint32_t len) {
    int32_t fixed = extra_fixed_length(kind);
    if (fixed >= 0) return len == static_cast<uint32_t>(fixed);
    if (kind == 1) return len >= 40;
    return true;
}

// The URL of a kind-1 record: the bytes after the head up to the first NUL.
std::string_view resource_url(const uint8_t* d, uint32_t len) {
    // Also keeps the unsigned len - 40 below from wrapping. The view returned points into the
    // record, so it lives no longer than the block.
    if (len <= 40) return {};
    const char* s = reinterpret_cast<const char*>(d + 40);
    uint32_t n = 0;
    while (n < len - 40 && s[n] != '\0') ++n;
    return {s, n};
}

// Expects both records to be of this kind and to have passed extra_record_valid, since kinds 2 and
// 6 compare 40 and 12 bytes without looking at the lengths.
bool extra_matches(uint16_t kind, const uint8_t* a, uint32_t alen, const uint8_t* b, uint32_t blen) {
    switch (kind) {
        case 1:
            return alen >= 40 && blen >= 40 && std::memcmp(a, b, 40) == 0 &&
                   resource_url(a, alen) == resource_url(b, blen);
        case 2:
            return std::memcmp(a, b, 40) == 0;
        case 6:
            return std::memcmp(a, b, 12) == 0;
        default:
            return true;
    }
}

}  // namespace

int32_t task_extra_check(const uint8_t* block, uint32_t length) {
    if (block == nullptr || length <= 12 || length > TASK_EXTRA_MAX) return OZR_ERR_COOKIE;
    if (le_get_u16(block) != 0 || le_get_u16(block + 2) != 0xFFFF || le_get_u16(block + 4) != 0) return OZR_ERR_COOKIE;
    uint32_t count = le_get_u16(block + 6);
    uint32_t pos = TASK_EXTRA_HEAD;
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 4 > length) return OZR_ERR_COOKIE;
        uint16_t kind = le_get_u16(block + pos);
        uint32_t len = le_get_u16(block + pos + 2);
        // A 16-byte block with one kind 3 record passes: 8 + 4 + 4 = 16. A stored length of 5
        // would fail on both tests. Bytes after the last counted record are not an error.
        if (pos + 4 + len > length || !extra_record_valid(kind, len)) return OZR_ERR_COOKIE;
        pos += 4 + len;
    }
    return 0;
}

int32_t task_extra_find(const uint8_t* block, uint32_t length, uint16_t kind, const uint8_t** data,
                        uint16_t* data_length) {
    if (data == nullptr || data_length == nullptr) return ERR_INVALID_ARGUMENT;
    if (task_extra_check(block, length) != 0) return OZR_ERR_COOKIE;
    uint32_t count = le_get_u16(block + 6), pos = TASK_EXTRA_HEAD;
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t k = le_get_u16(block + pos), len = le_get_u16(block + pos + 2);
        if (k == kind) {
            *data = block + pos + 4;
            *data_length = len;
            return 0;
        }
        pos += 4u + len;
    }
    return OZR_ERR_NOT_FOUND;
}

int32_t task_extra_put(const uint8_t* block, uint32_t length, uint16_t kind, const void* data, uint16_t data_length,
                       uint8_t** out, uint32_t* out_length) {
    if (out == nullptr || out_length == nullptr || (data == nullptr && data_length > 0)) return ERR_INVALID_ARGUMENT;
    // Must come before any matching, which reads a fixed number of bytes from data according to
    // the kind.
    if (!extra_record_valid(kind, data_length)) return OZR_ERR_COOKIE;
    std::vector<uint8_t> result;
    uint32_t count = 0;
    bool replaced = false;
    const auto* d = static_cast<const uint8_t*>(data);
    result.resize(TASK_EXTRA_HEAD, 0);
    if (block != nullptr && length > 0) {
        if (task_extra_check(block, length) != 0) return OZR_ERR_COOKIE;
        uint32_t n = le_get_u16(block + 6), pos = TASK_EXTRA_HEAD;
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t k = le_get_u16(block + pos), len = le_get_u16(block + pos + 2);
            const uint8_t* rd = block + pos + 4;
            // Only the first match is replaced, in its old position; later records that would
            // match too are copied unchanged.
            bool same = !replaced && k == kind && extra_matches(kind, rd, len, d, data_length);
            const uint8_t* src = same ? d : rd;
            uint16_t slen = same ? data_length : len;
            size_t at = result.size();
            result.resize(at + 4 + slen);
            le_put_u16(&result[at], k);
            le_put_u16(&result[at + 2], slen);
            if (slen) std::memcpy(&result[at + 4], src, slen);
            replaced = replaced || same;
            ++count;
            pos += 4u + len;
        }
    }
    // Nothing matched, or there was no block, so the record goes at the end. Adding a 12-byte kind
    // 4 record to a 16-byte block gives 16 + 4 + 12 = 32 bytes.
    if (!replaced) {
        size_t at = result.size();
        result.resize(at + 4 + data_length);
        le_put_u16(&result[at], kind);
        le_put_u16(&result[at + 2], data_length);
        if (data_length) std::memcpy(&result[at + 4], d, data_length);
        ++count;
    }
    // The limit applies to the finished block, so a replacement by a longer record can fail as
    // well. The outputs are written only on success.
    if (result.size() > TASK_EXTRA_MAX || count > 0xFFFF) return OZR_ERR_COOKIE;
    le_put_u16(&result[2], 0xFFFF);
    le_put_u16(&result[6], static_cast<uint16_t>(count));
    void* p = nullptr;
    int32_t rc = pw_malloc(result.size(), &p);
    if (rc != 0) return rc;
    std::memcpy(p, result.data(), result.size());
    *out = static_cast<uint8_t*>(p);
    *out_length = static_cast<uint32_t>(result.size());
    return 0;
}
