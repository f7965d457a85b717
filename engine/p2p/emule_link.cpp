// Parser of ed2k file links.
#include "engine/p2p/emule_link.h"

#include <cstring>
#include <new>
#include <vector>

#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"

namespace {

// Turns the text of an ed2k file link into an ED2K_LINK_INFO. emule_parse_ed2k_link zeroes the
// result and hands a private, writable copy of the link to parse_copy, which repairs the link's
// end, cuts it at the bars and passes the fields to their parsers. These write straight into the
// result, so a failure leaves whatever was stored before it, and the caller has to run
// emule_ed2k_link_info_free after success and failure alike. Cutting a field overwrites its
// separators, so a field can be parsed just once.
constexpr uint64_t ED2K_MAX_SIZE = 1ull << 38;
constexpr uint32_t ED2K_NAME_MAX = 504;

// Splits text at sep in place.
std::vector<char*> split_in_place(char* text, char sep) {
    std::vector<char*> out;
    out.push_back(text);
    for (char* p = text; *p != '\0'; ++p) {
        // The pieces point into text itself and live no longer than it does. A separator at the
        // end gives one more, empty piece: "a|b|" becomes "a", "b" and "".
        if (*p == sep) {
            *p = '\0';
            out.push_back(p + 1);
        }
    }
    return out;
}

bool all_hex(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        char c = s[i];
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!ok) return false;
    }
    return true;
}

// The decoded name must be usable as a file name in the save folder:
// characters that file names may not hold become "_", and "." and ".." are
// refused.
int32_t check_name(char* name) {
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return TASK_ERR_BAD_NAME;
    for (char* c = name; *c != '\0'; ++c) {
        if (std::strchr("<>/\\|:\"*?\t\r\n", *c) != nullptr) *c = '_';
    }
    return pw_is_valid_file_name(name) == 1 ? 0 : TASK_ERR_BAD_NAME;
}

int32_t parse_name(const char* field, ED2K_LINK_INFO* info) {
    // Escapes only shrink the text: a buffer of the field's length holds the
    // decoded name, which must then fit the 504 bytes.
    const size_t field_len = std::strlen(field);
    std::vector<char> decoded(field_len + 1, '\0');
    if (url_unescape_keep_reserved(field, decoded.data(), static_cast<uint32_t>(decoded.size())) < 0)
        return TASK_ERR_BAD_NAME;
    const size_t len = std::strlen(decoded.data());
    if (len > ED2K_NAME_MAX) return TASK_ERR_BAD_NAME;
    if (charset_detect(decoded.data()) == CHARSET_BIG5) {
        char utf8[ED2K_NAME_MAX + 1];
        uint32_t room = ED2K_NAME_MAX;
        int32_t ret = big5_to_utf8(decoded.data(), static_cast<uint32_t>(len), utf8, &room);
        if (ret != 0) return ret;
        utf8[ED2K_NAME_MAX] = '\0';
        std::memcpy(info->name, utf8, sizeof(utf8));
    } else {
        std::memcpy(info->name, decoded.data(), len + 1);
    }
    // The check comes after the Big5 conversion because the second byte of a Big5 character can be
    // "\" or "|"; replacing it earlier would break the character. "a:b?.avi" becomes "a_b_.avi".
    return check_name(info->name);
}

int32_t parse_size(const char* field, uint64_t* out) {
    if (*field == '\0') return ERR_GENERIC;
    uint64_t v = 0;
    for (const char* p = field; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return ERR_GENERIC;
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        // Testing the limit after each digit keeps v so small that the next multiplication cannot
        // overflow, however long the digit string is. 274877906944 passes, 274877906945 does not.
        if (v > ED2K_MAX_SIZE) return ERR_GENERIC;
    }
    if (v == 0) return ERR_GENERIC;
    *out = v;
    return 0;
}

int32_t parse_sources(char* field, ED2K_LINK_INFO* info) {
    std::vector<char*> parts = split_in_place(field, ',');
    // Piece 0 is the word "sources" itself. An entry that cannot be read is skipped, so one bad
    // address does not lose the others; a failed allocation ends the parse, with the sources
    // already pushed left in info.
    for (size_t i = 1; i < parts.size(); ++i) {
        char* colon = std::strchr(parts[i], ':');
        if (colon == nullptr) continue;
        *colon = '\0';
        uint32_t ip = 0;
        if (pw_parse_ip(parts[i], &ip) != 0) continue;  // not an address: skipped
        uint64_t port = 0;
        const char* p = colon + 1;
        if (*p == '\0') continue;
        bool ok = true;
        for (; *p != '\0'; ++p) {
            // The port is tested before it is multiplied, so it stays below 655360 even for a long
            // run of digits. 70000 leaves the loop at that value and is dropped by the test after
            // it.
            if (*p < '0' || *p > '9' || port > 65535) {
                ok = false;
                break;
            }
            port = port * 10 + static_cast<uint64_t>(*p - '0');
        }
        if (!ok || port > 65535) continue;
        void* mem = nullptr;
        int32_t ret = pw_malloc(sizeof(ED2K_SOURCE), &mem);
        if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
        ED2K_SOURCE* src = static_cast<ED2K_SOURCE*>(mem);
        src->ip = ip;
        src->port = static_cast<uint16_t>(port);
        ret = list_push(&info->sources, src);
        if (ret != 0) {
            pw_free(src);
            return ret;
        }
    }
    return 0;
}

int32_t parse_part_hashes(char* field, ED2K_LINK_INFO* info) {
    std::vector<char*> parts = split_in_place(field, ':');
    // The whole set is checked before anything is allocated or stored, so a malformed "p=" leaves
    // an earlier set in place. An empty "p=" is one empty piece and therefore malformed.
    for (char* part : parts) {
        size_t len = std::strlen(part);
        if (len != 32 || !all_hex(part, len)) return ERR_GENERIC;
    }
    size_t total = parts.size() * 16;
    void* mem = nullptr;
    int32_t ret = pw_malloc(total, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    uint8_t* out = static_cast<uint8_t*>(mem);
    for (size_t i = 0; i < parts.size(); ++i) hex_decode(parts[i], 32, out + i * 16, 16);
    if (info->part_hashes != nullptr) pw_free(info->part_hashes);  // a repeated "p=" replaces the first
    info->part_hashes = out;
    info->part_hashes_len = static_cast<uint32_t>(total);
    return 0;
}

int32_t parse_copy(char* link, ED2K_LINK_INFO* info) {
    if (std::strchr(link, '|') == nullptr) url_unescape_bar(link);
    size_t len = std::strlen(link);
    if (len == 0) return ERR_GENERIC;
    if (link[len - 1] != '/') {
        // Whatever follows the last bar is replaced by "/". A link ending in "|" just gains the
        // slash; one that stops right after its hash, without a bar, loses the hash and is refused
        // below because "/" is not 32 digits.
        char* bar = std::strrchr(link, '|');
        if (bar == nullptr) return ERR_GENERIC;
        bar[1] = '/';  // the copy has room for one more byte
        bar[2] = '\0';
    }
    std::vector<char*> fields = split_in_place(link, '|');
    if (fields.size() < 5) return ERR_GENERIC;
    if (pw_strcasecmp(fields[0], "ed2k://") != 0 || pw_strcasecmp(fields[1], "file") != 0) return ERR_GENERIC;
    int32_t ret = parse_name(fields[2], info);
    if (ret != 0) return ret;
    if (parse_size(fields[3], &info->size) != 0) return ERR_GENERIC;
    if (std::strlen(fields[4]) != 32 || !all_hex(fields[4], 32)) return ERR_GENERIC;
    hex_decode(fields[4], 32, info->hash, 16);
    // Optional fields may come in any order, and a field with an unknown start, such as the
    // closing "/", is passed over.
    for (size_t i = 5; i < fields.size(); ++i) {
        char* f = fields[i];
        if (std::strncmp(f, "h=", 2) == 0) {
            if (std::strlen(f + 2) != 32 || base32_decode(f + 2, 32, info->aich_hash, 20) != 0) return ERR_GENERIC;
        } else if (std::strncmp(f, "sources,", 8) == 0) {
            ret = parse_sources(f, info);
            if (ret != 0) return ret;
        } else if (std::strncmp(f, "p=", 2) == 0) {
            ret = parse_part_hashes(f + 2, info);
            if (ret != 0) return ret;
        } else if (std::strncmp(f, "s=", 2) == 0) {
            size_t n = std::strlen(f + 2);
            if (n > sizeof(info->url) - 1) n = sizeof(info->url) - 1;  // cut to the field
            std::memcpy(info->url, f + 2, n);
            info->url[n] = '\0';
        }
    }
    return 0;
}

}  // namespace

int32_t emule_parse_ed2k_link(char* link, ED2K_LINK_INFO* info) {
    if (link == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof(*info));
    list_init(&info->sources);
    size_t len = std::strlen(link);
    void* mem = nullptr;
    int32_t ret = pw_malloc(len + 2, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    char* copy = static_cast<char*>(mem);
    std::memcpy(copy, link, len + 1);
    copy[len + 1] = '\0';
    // The vectors in the field parsers can throw; catching that here lets the copy be freed and
    // turns the exception into a status.
    try {
        ret = parse_copy(copy, info);
    } catch (const std::bad_alloc&) {
        ret = ERR_OUT_OF_MEMORY;
    }
    pw_free(copy);
    return ret;
}

int32_t emule_ed2k_link_info_free(ED2K_LINK_INFO* info) {
    if (info == nullptr) return 0;
    void* item = nullptr;
    while (list_size(&info->sources) > 0 && list_pop(&info->sources, &item) == 0) pw_free(item);
    if (info->part_hashes != nullptr) pw_free(info->part_hashes);
    info->part_hashes = nullptr;
    info->part_hashes_len = 0;
    return 0;
}
