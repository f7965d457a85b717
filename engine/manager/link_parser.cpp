// Link texts of the download manager: classes, extension tables, file kinds,
// names and resource records.
#include "engine/manager/link_parser.h"

#include <atomic>
#include <cstring>
#include <string_view>

#include "engine/manager/ozr_errcode.h"
#include "engine/manager/ozr_engine.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"

namespace {

// ".torrent" must stay the last entry: link_extension_match tells a torrent from other files by
// that index alone.
constexpr const char* kVideoTable[] = {
    ".qv",  ".avi",  ".asf", ".mpeg", ".mpga", ".mpg", ".mp4", ".m3u",     ".mov",
    ".wmv", ".rmvb", ".rm",  ".3gp",  ".dat",  ".flv", ".mkv", ".torrent",
};
// The last entry marks torrents here too. The order of the others is free, because a match needs a
// boundary after the extension, so ".doc" does not swallow ".docx".
constexpr const char* kFullTable[] = {
    ".chm", ".doc",  ".docx", ".pdf", ".txt", ".xls", ".xlsx", ".ppt",  ".pptx", ".aac",     ".ape", ".amr", ".mp3pro",
    ".mp3", ".ogg",  ".wav",  ".wma", ".qv",  ".avi", ".asf",  ".mpeg", ".mpga", ".mpg",     ".mp4", ".m3u", ".mov",
    ".wmv", ".rmvb", ".rm",   ".3gp", ".dat", ".flv", ".mkv",  ".exe",  ".msi",  ".jar",     ".ipa", ".apk", ".img",
    ".rar", ".zip",  ".iso",  ".bz2", ".tar", ".ra",  ".gz",   ".7z",   ".bin",  ".torrent",
};
// link_extension_match carries the counts 17 and 49 as literals; a table that grows without them
// stops the build here.
static_assert(sizeof(kVideoTable) / sizeof(kVideoTable[0]) == 17);
static_assert(sizeof(kFullTable) / sizeof(kFullTable[0]) == 49);

// 0 no table in force, 1 the video table, 2 the full table.
std::atomic<int32_t> g_table{0};

// ext is held without its dot; file_kind_by_extension strips one from the text it looks up.
struct KindEntry {
    const char* ext;
    FILE_KIND kind;
};
// Not a copy of the full table: "iso", "bin", "mp3pro" and "torrent" have no entry here, so they
// come out as FILE_KIND_OTHER.
constexpr KindEntry kKinds[] = {
    {"qv", FILE_KIND_VIDEO},        {"avi", FILE_KIND_VIDEO},       {"rmvb", FILE_KIND_VIDEO},
    {"rm", FILE_KIND_VIDEO},        {"mpg", FILE_KIND_VIDEO},       {"mpeg", FILE_KIND_VIDEO},
    {"flv", FILE_KIND_VIDEO},       {"3gp", FILE_KIND_VIDEO},       {"mp4", FILE_KIND_VIDEO},
    {"mpga", FILE_KIND_VIDEO},      {"mkv", FILE_KIND_VIDEO},       {"mov", FILE_KIND_VIDEO},
    {"asf", FILE_KIND_VIDEO},       {"m3u", FILE_KIND_VIDEO},       {"wmv", FILE_KIND_VIDEO},
    {"dat", FILE_KIND_VIDEO},       {"mp3", FILE_KIND_AUDIO},       {"wav", FILE_KIND_AUDIO},
    {"wma", FILE_KIND_AUDIO},       {"amr", FILE_KIND_AUDIO},       {"ogg", FILE_KIND_AUDIO},
    {"ape", FILE_KIND_AUDIO},       {"aac", FILE_KIND_AUDIO},       {"rar", FILE_KIND_ARCHIVE},
    {"zip", FILE_KIND_ARCHIVE},     {"bz2", FILE_KIND_ARCHIVE},     {"tar", FILE_KIND_ARCHIVE},
    {"ra", FILE_KIND_ARCHIVE},      {"gz", FILE_KIND_ARCHIVE},      {"7z", FILE_KIND_ARCHIVE},
    {"txt", FILE_KIND_DOCUMENT},    {"pdf", FILE_KIND_DOCUMENT},    {"doc", FILE_KIND_DOCUMENT},
    {"chm", FILE_KIND_DOCUMENT},    {"docx", FILE_KIND_DOCUMENT},   {"xls", FILE_KIND_DOCUMENT},
    {"xlsx", FILE_KIND_DOCUMENT},   {"ppt", FILE_KIND_DOCUMENT},    {"pptx", FILE_KIND_DOCUMENT},
    {"exe", FILE_KIND_APPLICATION}, {"msi", FILE_KIND_APPLICATION}, {"jar", FILE_KIND_APPLICATION},
    {"ipa", FILE_KIND_APPLICATION}, {"apk", FILE_KIND_APPLICATION}, {"img", FILE_KIND_APPLICATION},
};

// Folds ASCII letters alone and ignores the locale, so the bytes of multi-byte characters pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_ci(const char* s, const char* prefix) {
    for (; *prefix != '\0'; ++s, ++prefix) {
        // The end of s counts as a mismatch, so a text shorter than the prefix is not read past
        // its terminator.
        if (*s == '\0' || lower(*s) != lower(*prefix)) return false;
    }
    return true;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (suffix.size() > s.size()) return false;
    for (size_t i = 0; i < suffix.size(); ++i) {
        if (lower(s[s.size() - suffix.size() + i]) != lower(suffix[i])) return false;
    }
    return true;
}

// With equal sizes the suffix test covers the whole text.
bool equals_ci(std::string_view a, std::string_view b) { return a.size() == b.size() && ends_with_ci(a, b); }

// Copies at most max characters of src into dst (terminated).
void copy_text(char* dst, const char* src, size_t max) {
    // dst needs max + 1 bytes, the extra one for the terminator; callers pass their buffer size
    // less one.
    size_t n = strnlen(src, max);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Copies the longest prefix of src made of whole UTF-8 sequences that fits
// cap - 1 bytes.
void copy_utf8(char* dst, const char* src, uint32_t cap) {
    // cap must be at least 1, since cap - 1 is unsigned and would wrap at 0.
    uint32_t n = pw_utf8_prefix_len(src, cap - 1);
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// True when text is well-formed UTF-8 with at least one multi-byte
// character (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_multibyte_utf8(const char* text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    bool multibyte = false;
    while (*s != 0) {
        const unsigned char c = *s;
        uint32_t n = 0;
        uint32_t cp = 0;
        // ASCII bytes are stepped over without setting multibyte, so a plain ASCII text returns
        // false and to_utf8 sends it through the converter.
        if (c < 0x80) {
            ++s;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // Two-byte leads start at 0xC2 because 0xC0 and 0xC1 could encode just values below
            // 0x80, which are overlong.
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (uint32_t i = 1; i <= n; ++i) {
            // A terminator inside a sequence fails this test as well, so a text cut in
            // mid-character ends the scan before anything beyond it is read.
            if ((s[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: E4 B8 AD starts as 4, becomes 0x138, then
            // 0x4E2D.
            cp = cp << 6 | (s[i] & 0x3F);
        }
        // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, below 0x800, and ED A0
        // 80 decodes to the surrogate 0xD800.
        if ((n == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        multibyte = true;
        s += n + 1;
    }
    return multibyte;
}

// Converts text to UTF-8 into out (cap bytes). true on success. A text that
// is well-formed UTF-8 already is taken as it is: GBK and Big5 texts are
// almost never that.
bool to_utf8(const char* text, char* out, uint32_t cap) {
    if (is_multibyte_utf8(text)) {
        copy_utf8(out, text, cap);
        return true;
    }
    char conv[LINK_TEXT_BUF * 2];
    uint32_t len = static_cast<uint32_t>(std::strlen(text));
    // capacity goes in as the room in conv, less one byte for the terminator, and is read back
    // afterwards as the length written.
    uint32_t capacity = sizeof(conv) - 1;
    if (charset_to_utf8(text, len, conv, &capacity) != 0) return false;
    // The clamp keeps the terminator inside conv whatever length came back. The copy that follows
    // then cuts to cap at a character boundary.
    conv[capacity < sizeof(conv) ? capacity : sizeof(conv) - 1] = '\0';
    copy_utf8(out, conv, cap);
    return true;
}

// Host part of an http:// URL.
std::string_view http_host(const char* link) {
    const char* h = link + 7;
    size_t n = std::strcspn(h, "/?:#");
    return {h, n};
}

bool on_ostrel_send_host(std::string_view host) { return ends_with_ci(host, LINK_SITE_OSTREL_SEND_HOST_SUFFIX); }

}  // namespace

// ---- extension tables ----

int32_t link_extension_match(const char* ext_text) {
    // Loaded once, so that the entries and the count below belong to the same table even if
    // another thread selects a different one meanwhile.
    const int32_t table = g_table.load(std::memory_order_acquire);
    // Until link_select_extension_table has run, nothing matches, and link_classify recognises
    // links by scheme, host or parameters alone.
    if (table == 0 || ext_text == nullptr) return -1;
    const char* const* entries = table == 1 ? kVideoTable : kFullTable;
    const int32_t count = table == 1 ? 17 : 49;
    char low[16];
    // Fifteen characters are enough: the longest entry, ".torrent", has eight, which leaves its
    // boundary character inside the cut text.
    size_t n = strnlen(ext_text, 15);
    for (size_t i = 0; i < n; ++i) low[i] = lower(ext_text[i]);
    low[n] = '\0';
    for (int32_t i = 0; i < count; ++i) {
        size_t len = std::strlen(entries[i]);
        if (std::strncmp(low, entries[i], len) != 0) continue;
        char after = low[len];
        // The extension must end the text or be followed by "/" or "?". ".MP4?x=1" is lowered to
        // ".mp4?x=1", the character after ".mp4" is "?", and the result is 0; the last entry gives
        // 1 instead.
        if (after == '\0' || after == '/' || after == '?') return i == count - 1 ? 1 : 0;
        // A longer entry further on may still fit (".doc" then ".docx").
    }
    return -1;
}

// Products 39, 48 and 49 get the video table and a return of 1; the others get the full table and
// 0. The choice is global and replaces the previous one for all threads.
int32_t link_select_extension_table(uint32_t product) {
    const bool video = product == 39 || product == 48 || product == 49;
    g_table.store(video ? 1 : 2, std::memory_order_release);
    return video ? 1 : 0;
}

FILE_KIND file_kind_by_extension(const char* ext) {
    if (ext == nullptr) return FILE_KIND_OTHER;
    // Accepts both "mp4" and ".mp4", so callers can pass the pointer strrchr gave them.
    if (*ext == '.') ++ext;
    for (const KindEntry& e : kKinds) {
        if (pw_strcasecmp(ext, e.ext) == 0) return e.kind;
    }
    return FILE_KIND_OTHER;
}

// ---- classification ----

LINK_CLASS link_classify(const char* link) {
    if (link == nullptr) return LINK_CLASS_NONE;
    bool http = false;
    if (starts_with_ci(link, "http://")) {
        std::string_view host = http_host(link);
        // The host tests come before the extension test, so links on these hosts are files even
        // when their text has no known extension.
        if (equals_ci(host, LINK_SITE_OSTREL_DOWNLOAD_HOST) || on_ostrel_send_host(host)) return LINK_CLASS_HTTP_FILE;
        // All three parameters must be present, each after an "&"; one that directly follows the
        // "?" does not count.
        if (std::strstr(link, "&fid=") != nullptr && std::strstr(link, "&threshold=") != nullptr &&
            std::strstr(link, "&tid=") != nullptr)
            return LINK_CLASS_HTTP_FILE;
        if (starts_with_ci(link, LINK_SITE_TORRENT_PAGE_PREFIX)) return LINK_CLASS_TORRENT_URL;
        http = true;
    } else if (starts_with_ci(link, "ftp://")) {
        // For the schemes other than http the prefix alone decides, and the rest of the link is
        // not checked here. A bad body shows up later, when the link is parsed.
        return LINK_CLASS_FTP;
    } else if (starts_with_ci(link, "kelvash://")) {
        return LINK_CLASS_KELVASH;
    } else if (starts_with_ci(link, "ed2k://")) {
        return LINK_CLASS_ED2K;
    } else if (starts_with_ci(link, "magnet:?")) {
        return LINK_CLASS_MAGNET;
    }
    const char* dot = std::strrchr(link, '.');
    if (dot == nullptr) return LINK_CLASS_NONE;
    switch (link_extension_match(dot)) {
        case 0:
            return http ? LINK_CLASS_HTTP_FILE : LINK_CLASS_NAME_FILE;
        case 1:
            return http ? LINK_CLASS_TORRENT_URL : LINK_CLASS_NAME_TORRENT;
        default:
            return LINK_CLASS_NONE;
    }
}

int32_t link_is_downloadable(const char* link) {
    // Links under nine characters are refused before classification, so a short bare name such as
    // "a.mp4" gives 0 here although link_classify may know it.
    if (link == nullptr || strnlen(link, 9) < 9) return 0;
    return link_classify(link) != LINK_CLASS_NONE ? 1 : 0;
}

// ---- separators and the kelvash payload ----

int32_t ozr_unescape_ed2k_separators(char* link) {
    if (link == nullptr) return 0;
    // Rewrites in place: three characters shrink to one, so the write position cannot overtake the
    // read position. "a%7Cb" becomes "a|b"; other escapes are left as they are.
    char* w = link;
    for (const char* r = link; *r != '\0';) {
        if (r[0] == '%' && r[1] == '7' && (r[2] == 'C' || r[2] == 'c')) {
            *w++ = '|';
            r += 3;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    return 0;
}

namespace {

// The decoder spots a bad character by a negative result, so ERR_GENERIC has to stay below zero.
// "=" is refused here as well; padding must be taken off first.
int32_t b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return ERR_GENERIC;
}

// Length of a payload once a "/" that closes the link (and is no base64
// character of it) is taken off.
uint32_t kelvash_payload_length(const char* payload, uint32_t length) {
    // "/" is also a base64 digit, so it is dropped just where it cannot be one: after "=", or when
    // it would leave a lone character over. "QUFB/" (5 characters) and "QQ==/" lose it, "QUE/"
    // keeps it.
    if (length > 0 && payload[length - 1] == '/' && (length % 4 == 1 || (length >= 2 && payload[length - 2] == '=')))
        return length - 1;
    return length;
}

}  // namespace

int32_t kelvash_decode_payload(const char* payload, uint32_t length, char* out) {
    if (payload == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    out[0] = '\0';
    // Bounds the output too: n characters decode to at most n * 3 / 4 bytes plus the terminator,
    // and out must have room for that.
    if (length > KELVASH_MAX_PAYLOAD) return ERR_GENERIC;
    uint32_t n = length;
    uint32_t pad = 0;
    // At most two "=" are taken off; a third stays in the text and fails as a bad character below.
    while (n > 0 && payload[n - 1] == '=' && pad < 2) {
        --n;
        ++pad;
    }
    // Whatever "=" the text carries, the quantum must come out whole.
    if (n % 4 == 1) return ERR_GENERIC;
    // Padding may be missing or short but not excessive. "QQ=" has n = 2 and may carry up to two,
    // so it passes; "QUFB=" has n = 4, may carry none, and fails.
    if (pad > (4 - n % 4) % 4) return ERR_GENERIC;
    uint32_t o = 0;
    uint32_t acc = 0;
    uint32_t bits = 0;
    for (uint32_t i = 0; i < n; ++i) {
        int32_t v = b64_value(payload[i]);
        if (v < 0) return ERR_GENERIC;
        // acc may shift old bits out at the top, which does no harm, as the low bits alone are
        // still needed. For "QUE=": 16 and 20 give 1044, and 1044 >> 4 is 65, "A"; then 4 gives
        // 66820, whose >> 2 has the low byte 65 again. The two bits left over are dropped. A bad
        // character further on leaves partial, unterminated bytes in out, so callers must go by
        // the return value.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out[o++] = static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    out[o] = '\0';
    return 0;
}

namespace {

// Decodes the payload of a "kelvash://" link and drops the two framing
// characters at each end; true with the inner text in inner (1,024 bytes).
bool kelvash_inner(const char* link, char* inner) {
    // The caller's class may not match the text: never step past a shorter link.
    if (!starts_with_ci(link, "kelvash://")) return false;
    const char* payload = link + 10;
    // The limit leaves room for a closing "/" and one character more, so an overlong payload still
    // measures above KELVASH_MAX_PAYLOAD after the slash is removed and is refused instead of
    // being cut.
    uint32_t len = static_cast<uint32_t>(strnlen(payload, KELVASH_MAX_PAYLOAD + 2));
    len = kelvash_payload_length(payload, len);
    char decoded[LINK_TEXT_BUF];
    if (kelvash_decode_payload(payload, len, decoded) != 0) return false;
    size_t dlen = std::strlen(decoded);
    if (dlen < 4) return false;
    std::memcpy(inner, decoded + 2, dlen - 4);
    inner[dlen - 4] = '\0';
    return true;
}

// Normalises and sanitises a name read from a link (504-byte buffer).
void tidy_name(char* name504) {
    file_name_normalize(name504, "");
    file_name_sanitize(name504, "");
}

// Position of a parameter "key" that begins the query or follows "&".
const char* find_param(const char* link, const char* key) {
    size_t klen = std::strlen(key);
    for (const char* p = std::strstr(link, key); p != nullptr; p = std::strstr(p + 1, key)) {
        // Without this check a key could match the tail of a longer one, as "dn=" does in "xdn=".
        // The p > link test keeps p[-1] inside the text.
        if (p > link && (p[-1] == '&' || p[-1] == '?')) return p + klen;
    }
    return nullptr;
}

// Magnet parse; *hash_ok tells whether the info hash was read.
int32_t parse_magnet(const char* link, uint8_t* info_hash, char* name, uint64_t* size, bool* hash_ok) {
    *hash_ok = false;
    const char* b = std::strstr(link, "btih:");
    if (b == nullptr) return OZR_ERR_INVALID_URL;
    const char* h = b + 5;
    size_t hlen = std::strcspn(h, "&");
    // 32 characters is the shorter of the two spellings, base32: 32 * 5 bits make the 20 bytes of
    // the hash. Hexadecimal needs 40.
    if (hlen < 32) return OZR_ERR_INVALID_URL;
    size_t used = 32;
    // Hexadecimal is chosen when the first 40 characters are all hex digits. Otherwise the first
    // 32 are read as base32, and a failure there ends the parse with *hash_ok still false.
    bool hex = hlen >= 40;
    for (size_t i = 0; hex && i < 40; ++i) {
        char c = h[i];
        hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }
    if (hex && hex40_to_hash20(h, info_hash) == 0) {
        used = 40;
    } else {
        int32_t ret = base32_decode(h, 32, info_hash, 20);
        if (ret != 0) return ret;
    }
    *hash_ok = true;
    int32_t status = 0;
    if (size != nullptr) {
        *size = 0;
        const char* x = find_param(link, "xl=");
        if (x != nullptr) {
            uint64_t v = 0;
            // A malformed size leaves *size at 0 and is noted in status, but parsing goes on so
            // that the name is still filled in.
            if (str_to_u64(x, static_cast<uint32_t>(std::strcspn(x, "&")), &v) == 0)
                *size = v;
            else
                status = ERR_INVALID_ARGUMENT;
        }
    }
    const char* dn = find_param(link, "dn=");
    // Without a display name the hash text as written in the link, 32 or 40 characters, serves as
    // the name.
    if (dn == nullptr) {
        std::memcpy(name, h, used);
        name[used] = '\0';
        return status;
    }
    size_t dlen = std::strcspn(dn, "&");
    // Cut twice, to the caller's name buffer and then to work, so neither copy can overrun.
    if (dlen > LINK_NAME_BUF - 1) dlen = LINK_NAME_BUF - 1;
    char work[URL_FILE_NAME_BUF];
    size_t wlen = dlen < sizeof(work) - 1 ? dlen : sizeof(work) - 1;
    std::memcpy(work, dn, wlen);
    work[wlen] = '\0';
    tidy_name(work);
    if (to_utf8(work, name, LINK_NAME_BUF)) return 0;
    // When conversion fails the tidied bytes are kept as the name, so name is filled even though
    // an error is returned.
    copy_utf8(name, work, LINK_NAME_BUF);
    return ERR_GENERIC;
}

}  // namespace

// name must hold LINK_NAME_BUF bytes; size may be null, and "xl=" is then not looked at.
int32_t ozr_parse_magnet(const char* link, uint8_t* info_hash, char* name, uint64_t* size) {
    if (link == nullptr || info_hash == nullptr || name == nullptr) return ERR_INVALID_ARGUMENT;
    bool hash_ok = false;
    return parse_magnet(link, info_hash, name, size, &hash_ok);
}

// The result lives in a per-thread buffer: the caller must not free it, and the next call on the
// same thread overwrites it. link_file_name can return this same buffer.
const char* ed2k_link_file_name(const char* link) {
    thread_local char copy[LINK_TEXT_BUF];
    thread_local char out[LINK_NAME_BUF];
    if (link == nullptr) return nullptr;
    const char* src = link;
    // An escaped first separator means the bars are written as "%7C". They are restored in a copy,
    // because the caller's link is const.
    if (starts_with_ci(link, "ed2k://%7")) {
        copy_text(copy, link, LINK_TEXT_BUF - 1);
        ozr_unescape_ed2k_separators(copy);
        src = copy;
    }
    const char* f = nullptr;
    for (const char* p = std::strchr(src, '|'); p != nullptr; p = std::strchr(p + 1, '|')) {
        if (starts_with_ci(p, "|file|")) {
            f = p + 6;
            break;
        }
    }
    if (f == nullptr) return nullptr;
    const char* bar = std::strchr(f, '|');
    if (bar == nullptr || bar == f) return nullptr;
    char work[URL_FILE_NAME_BUF];
    size_t n = static_cast<size_t>(bar - f);
    if (n > sizeof(work) - 1) n = sizeof(work) - 1;
    std::memcpy(work, f, n);
    work[n] = '\0';
    tidy_name(work);
    if (!to_utf8(work, out, LINK_NAME_BUF) || out[0] == '\0') return nullptr;
    return out;
}

const char* link_file_name(const char* link, uint32_t length) {
    thread_local char name[LINK_NAME_BUF];
    if (link == nullptr) return nullptr;
    // length bounds the read, so link need not be terminated within it.
    uint32_t len = static_cast<uint32_t>(strnlen(link, length));
    if (len < 9) return nullptr;
    char text[LINK_TEXT_BUF];
    uint32_t tlen = len < LINK_TEXT_BUF - 1 ? len : LINK_TEXT_BUF - 1;
    std::memcpy(text, link, tlen);
    text[tlen] = '\0';

    if (starts_with_ci(text, "magnet:?")) {
        if (len >= LINK_TEXT_BUF) {
            // The text was cut to fit, so its last parameter may be incomplete; dropping it back
            // to the last "&" avoids reading half a value.
            char* amp = std::strrchr(text, '&');
            if (amp != nullptr) *amp = '\0';
        }
        uint8_t hash[20];
        bool hash_ok = false;
        parse_magnet(text, hash, name, nullptr, &hash_ok);
        // The hash decides, not the return code: a name that could not be converted to UTF-8 is
        // still returned as raw bytes.
        return hash_ok && name[0] != '\0' ? name : nullptr;
    }
    if (starts_with_ci(text, "ed2k://")) return ed2k_link_file_name(text);
    if (starts_with_ci(text, "kelvash://")) {
        // A payload too long for the decoder yields no name.
        if (len - 10 > KELVASH_MAX_PAYLOAD + 1) return nullptr;
        char inner[LINK_TEXT_BUF];
        if (!kelvash_inner(text, inner)) return nullptr;
        if (starts_with_ci(inner, "ed2k://")) return ed2k_link_file_name(inner);
        // An inner link that is not ed2k replaces the text and goes through the URL path below. It
        // fits, since both buffers have LINK_TEXT_BUF bytes.
        std::memcpy(text, inner, std::strlen(inner) + 1);
    }
    char file[URL_FILE_NAME_BUF];
    if (url_get_file_name(text, static_cast<uint32_t>(std::strlen(text)), file) != 0) return nullptr;
    if (!to_utf8(file, name, LINK_NAME_BUF)) copy_utf8(name, file, LINK_NAME_BUF);
    return name[0] != '\0' ? name : nullptr;
}

// ---- resource records ----

namespace {

// Stands in for the name in a resource record when its text cannot be converted to UTF-8.
constexpr const char* kUnknownName = "Unknown file name";

void set_kind_from_name(DETECT_RESOURCE* out) {
    const char* dot = std::strrchr(out->name, '.');
    out->file_kind = static_cast<uint32_t>(dot != nullptr ? file_kind_by_extension(dot) : FILE_KIND_OTHER);
}

uint32_t text_hash(const char* text) {
    uint32_t h = 0;
    pw_string_hash(text, static_cast<uint32_t>(std::strlen(text)), &h);
    return h;
}

// The engine's ed2k link parser reads name, size and file hash.
int32_t parse_ed2k(const char* ed2k, char* name, uint32_t name_cap, uint64_t* size, uint8_t* file_hash) {
    OZR_ED2K_LINK_INFO info;
    // The outputs are written on success alone; on an error name, size and file_hash keep what
    // they held.
    const int32_t ret = ozr_engine_parse_ed2k_link(ed2k, &info);
    if (ret == 0) {
        copy_utf8(name, info.name, name_cap);
        *size = info.file_size;
        std::memcpy(file_hash, info.file_hash, 16);
    }
    return ret;
}

int32_t ed2k_resource(const char* ed2k, DETECT_RESOURCE* out, uint32_t* hash) {
    char name[URL_FILE_NAME_BUF + 8];
    uint64_t size = 0;
    uint8_t file_hash[16];
    int32_t ret = parse_ed2k(ed2k, name, sizeof(name), &size, file_hash);
    if (ret != 0) return ret;
    char work[URL_FILE_NAME_BUF];
    // tidy_name works on a buffer of URL_FILE_NAME_BUF bytes, so the longer parsed name is first
    // cut to that size at a character boundary.
    copy_utf8(work, name, sizeof(work));
    tidy_name(work);
    if (!to_utf8(work, out->name, LINK_NAME_BUF)) copy_text(out->name, kUnknownName, LINK_NAME_BUF - 1);
    set_kind_from_name(out);
    out->file_size = size;
    // Hashes the file hash, not the link, so two links to the same file under different names give
    // the same value. resource_id, set by the caller, differs between them.
    pw_string_hash(file_hash, 16, hash);
    return 0;
}

// An ed2k link's record (the decoded link of a "kelvash://" link included).
int32_t ed2k_link_resource(const char* ed2k, const char* link, DETECT_RESOURCE* out, uint32_t* hash) {
    int32_t ret = ed2k_resource(ed2k, out, hash);
    if (ret != 0) return ret;
    out->link_class = LINK_CLASS_ED2K;
    copy_text(out->url, ed2k, LINK_TEXT_BUF - 1);
    // The id comes from the link as given while url holds the ed2k text, so a wrapped link and its
    // inner link share url and hash but are identified by their own texts.
    out->resource_id = text_hash(link);
    return 0;
}

// A magnet's record: name and size of the magnet; the hash output is the
// text hash of the info hash's 40 upper-case hexadecimal digits.
int32_t magnet_resource(const char* link, DETECT_RESOURCE* out, uint32_t* hash) {
    uint8_t ih[20];
    bool hash_ok = false;
    int32_t ret = parse_magnet(link, ih, out->name, &out->file_size, &hash_ok);
    // Once the hash is read the record counts as good: a bad size or an unconvertible name does
    // not fail it.
    if (!hash_ok) return ret;
    set_kind_from_name(out);
    char hex[41];
    // Encoding the decoded bytes again makes a base32 magnet and a hexadecimal one for the same
    // torrent give the same hash.
    hex_encode(ih, 20, hex, 40);
    hex[40] = '\0';
    pw_string_hash(hex, 40, hash);
    out->link_class = LINK_CLASS_MAGNET;
    copy_text(out->url, link, LINK_TEXT_BUF - 1);
    out->resource_id = text_hash(link);
    return 0;
}

// A link to the named torrent site's download page names a torrent: its
// extension becomes "_<time>.torrent".
void name_site_torrent(DETECT_RESOURCE* out) {
    uint32_t now = 0;
    pw_time_ms(&now);
    char suffix[32];
    pw_snprintf(suffix, sizeof(suffix), "_%X.torrent", now);
    char* d = std::strrchr(out->name, '.');
    // "get.php" at time 0x1A2B becomes "get_1A2B.torrent"; a name without a dot keeps its whole
    // length.
    size_t keep = d != nullptr ? static_cast<size_t>(d - out->name) : std::strlen(out->name);
    size_t slen = std::strlen(suffix);
    if (keep + slen > LINK_NAME_BUF - 1) {
        // When name and suffix do not fit together the name gives way, cut at a whole character,
        // so the ".torrent" ending survives.
        keep = pw_utf8_prefix_len(out->name, static_cast<uint32_t>(LINK_NAME_BUF - 1 - slen));
    }
    std::memcpy(out->name + keep, suffix, slen + 1);
    out->file_kind = FILE_KIND_OTHER;
}

// A URL's record (classes 0, 1, 2 wrapping the URL url_text, and 5).
int32_t url_resource(const char* link, const char* url_text, int32_t cls, DETECT_RESOURCE* out, uint32_t* hash) {
    if (cls == LINK_CLASS_KELVASH || !to_utf8(link, out->url, LINK_TEXT_BUF)) {
        copy_text(out->url, link, LINK_TEXT_BUF - 1);
    }
    char file[URL_FILE_NAME_BUF];
    if (url_get_file_name(url_text, static_cast<uint32_t>(std::strlen(url_text)), file) != 0) return ERR_GENERIC;
    if (!to_utf8(file, out->name, LINK_NAME_BUF)) copy_text(out->name, kUnknownName, LINK_NAME_BUF - 1);
    const char* dot = std::strrchr(out->name, '.');
    if (dot != nullptr) {
        out->file_kind = static_cast<uint32_t>(file_kind_by_extension(dot));
        // The extracted name can overrule the class passed in, even for a wrapped link.
        if (pw_strcasecmp(dot, ".torrent") == 0) cls = LINK_CLASS_TORRENT_URL;
    }
    // Runs after the extension test because it replaces both the class and the file kind set
    // there.
    if (starts_with_ci(url_text, LINK_SITE_TORRENT_PAGE_PREFIX)) {
        cls = LINK_CLASS_TORRENT_URL;
        name_site_torrent(out);
    }
    out->link_class = static_cast<uint32_t>(cls);
    *hash = text_hash(link);
    // For URLs hash and id are the same value, taken from the outer link even when url_text is the
    // decoded inner one.
    out->resource_id = *hash;
    return 0;
}

}  // namespace

int32_t link_to_resource(const char* link, int32_t link_class, DETECT_RESOURCE* out, uint32_t* hash) {
    if (link == nullptr || out == nullptr || hash == nullptr) return ERR_INVALID_ARGUMENT;
    // Cleared first, so fields not reached before an error read as zero.
    std::memset(out, 0, sizeof(*out));
    *hash = 0;
    const size_t link_len = strnlen(link, LINK_TEXT_BUF);
    // An empty link, or one that would not fit the record's url with its terminator, is refused
    // instead of being cut, so a stored link is complete.
    if (link_len == 0 || link_len >= LINK_TEXT_BUF) return OZR_ERR_INVALID_URL;
    char inner[LINK_TEXT_BUF];
    const char* url_text = link;
    if (link_class == LINK_CLASS_KELVASH) {
        if (!kelvash_inner(link, inner)) return OZR_ERR_INVALID_URL;
        if (starts_with_ci(inner, "ed2k://")) {
            // inner is a local copy, so the bars can be restored in place before the engine's
            // parser sees it.
            if (starts_with_ci(inner, "ed2k://%7")) ozr_unescape_ed2k_separators(inner);
            return ed2k_link_resource(inner, link, out, hash);
        }
        url_text = inner;
    }
    // Relies on the numeric order of the link classes: values outside HTTP_FILE to TORRENT_URL get
    // no record.
    if (link_class < LINK_CLASS_HTTP_FILE || link_class > LINK_CLASS_TORRENT_URL) return OZR_ERR_INVALID_URL;
    if (link_class == LINK_CLASS_ED2K) return ed2k_link_resource(link, link, out, hash);
    if (link_class == LINK_CLASS_MAGNET) return magnet_resource(link, out, hash);
    return url_resource(link, url_text, link_class, out, hash);
}
