// URL parsing, canonical forms, file names, escaping and URL variants.
#include "engine/runtime/url.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "engine/runtime/charset.h"
#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/str_util.h"

namespace {

struct SchemeEntry {
    const char* prefix;
    uint32_t default_port;
};

// The scheme code is the index into this table, so the order of the rows must follow the
// URL_SCHEME_ values. The row at URL_SCHEME_UNKNOWN also answers for larger codes.
constexpr SchemeEntry kSchemes[] = {
    {"http://", 80},  {"ftp://", 21},    {"mms://", 1755}, {"https://", 443}, {"mmst://", 1755}, {"peer://", 3077},
    {"rtsp://", 554}, {"rtspt://", 554}, {"ftps://", 21},  {"sftp://", 80},   {"UNKNOWN", 80},
};

// Known patterns, searched in this order in lower-cased text.
constexpr const char* kKnownPatterns[] = {
    ".jpg",  ".png",  ".gif",  ".bmp", ".tiff", ".raw", ".chm", ".doc", ".docx",    ".pdf", ".txt", ".xls",
    ".xlsx", ".ppt",  ".pptx", ".aac", ".ape",  ".amr", ".mp3", ".ogg", ".wav",     ".wma", ".qv",  ".avi",
    ".asf",  ".mpeg", ".mpga", ".mpg", ".mp4",  ".m3u", ".mov", ".wmv", ".rmvb",    ".rm",  ".3gp", ".dat",
    ".flv",  ".mkv",  ".qemv", ".swf", ".exe",  ".msi", ".jar", ".ipa", ".apk",     ".img", ".dmg", ".rar",
    ".zip",  ".iso",  ".bz2",  ".tar", ".ra",   ".gz",  ".7z",  ".bin", ".torrent",
};
// Order matters where one pattern begins another: ".rmvb" stands before ".rm" and ".rar" before
// ".ra", so the longer one is found first. Whoever adds or drops a pattern has to change this
// count too.
static_assert(sizeof(kKnownPatterns) / sizeof(kKnownPatterns[0]) == 57);

constexpr uint32_t kMaxNameLen = 1015;  // dir and file-name parts of a path

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// These characters separate the parts of a URL. Decoding "%2F" to "/" would add a path segment, so
// unescape_into can leave them escaped, and component escaping encodes them. The length 10 keeps
// the literal's terminator out of the search.
bool is_reserved(unsigned char c) { return c != 0 && std::memchr("$&+,/:;=?@", c, 10) != nullptr; }

bool is_always_escaped(unsigned char c) {
    // Bytes above 0x7F count as well, so UTF-8 text is escaped byte by byte. "%" is not in the
    // list below: escape_into decides it from the two characters that follow.
    if (c < 0x20 || c >= 0x7F) return true;
    return std::memchr(" \"#<>[]\\^`{}|~", c, 14) != nullptr;
}

// Case-insensitive search of what in text[0..len); offset or npos.
size_t find_ci(const char* text, size_t len, std::string_view what) {
    if (what.size() > len) return std::string_view::npos;
    // Folds the text alone to lower case, so what must be passed in lower case; a capital letter
    // in it could not match.
    for (size_t i = 0; i + what.size() <= len; ++i) {
        size_t k = 0;
        while (k < what.size() && lower(text[i + k]) == what[k]) ++k;
        if (k == what.size()) return i;
    }
    return std::string_view::npos;
}

// find_ci for a scheme prefix: "ftp://" right after a letter belongs to
// another scheme ("sftp://", "tftp://") and is passed over.
size_t find_scheme_prefix(const char* text, size_t len, std::string_view prefix) {
    size_t from = 0;
    for (;;) {
        const size_t at = find_ci(text + from, len - from, prefix);
        if (at == std::string_view::npos) return at;
        const size_t pos = from + at;
        const bool glued_to_letter = pos > 0 && std::isalpha(static_cast<unsigned char>(text[pos - 1])) != 0;
        if (prefix != "ftp://" || !glued_to_letter) return pos;
        from = pos + 1;
    }
}

// The first known pattern (in table order) found in text[0..len): its index
// and offset, or -1.
int find_known_pattern(const char* text, size_t len, size_t* offset) {
    // The table order outranks the position in the text: "a.zip?b.mp4" gives ".mp4", which stands
    // earlier in the table. A hit may lie anywhere, not just at the end.
    for (size_t i = 0; i < sizeof(kKnownPatterns) / sizeof(kKnownPatterns[0]); ++i) {
        size_t at = find_ci(text, len, kKnownPatterns[i]);
        if (at != std::string_view::npos) {
            if (offset != nullptr) *offset = at;
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool ends_with_ci(const char* text, size_t len, std::string_view suffix) {
    // The searched window is exactly as long as the suffix, so a match can start at offset 0
    // alone.
    return len >= suffix.size() && find_ci(text + len - suffix.size(), suffix.size(), suffix) == 0;
}

// Last occurrence of c in text[from..to); to when none.
size_t last_of(const char* text, size_t from, size_t to, char c) {
    // A hit lies at to - 1 at most, so returning to cannot be mistaken for one. Callers test for
    // "none" by comparing with the end they passed in.
    for (size_t i = to; i > from; --i) {
        if (text[i - 1] == c) return i - 1;
    }
    return to;
}

// Copies text[0..len) to a terminated buffer of cap bytes, stopping at an
// embedded terminator; false when it does not fit.
bool copy_text(const char* text, size_t len, char* buf, size_t cap) {
    size_t n = strnlen(text, len);
    // n leaves out the terminator, so n == cap is already one byte too long. buf stays unwritten
    // on false.
    if (n >= cap) return false;
    std::memcpy(buf, text, n);
    buf[n] = '\0';
    return true;
}

void trim_right(char* s) {
    size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t' || s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = '\0';
}

// Percent-decoding shared by both unescape operations.
int32_t unescape_into(const char* text, char* out, uint32_t out_len, bool keep_reserved, bool fail_when_full) {
    // Returns the number of escapes decoded, which callers use to see whether the text changed at
    // all. The buffer is cleared first, so the output is terminated wherever the loop stops.
    std::memset(out, 0, out_len);
    const size_t len = std::strlen(text);
    uint32_t pos = 0;
    int32_t decoded = 0;
    size_t i = 0;
    while (i < len) {
        // Keeps the last byte for the terminator. A full buffer either fails with an empty result
        // or leaves the text cut, depending on fail_when_full.
        if (pos + 1 >= out_len) {
            if (!fail_when_full) break;
            std::memset(out, 0, out_len);
            return -1;
        }
        // Both digits must lie inside the text, so a trailing "%4" is copied as it is. For "%41"
        // the digits give 4 << 4 | 1 = 0x41, the letter "A".
        if (text[i] == '%' && i + 2 < len && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            unsigned char b =
                static_cast<unsigned char>(hex_digit_value(text[i + 1]) << 4 | hex_digit_value(text[i + 2]));
            // A reserved character that is to be kept falls through to the plain copy: the "%" is
            // copied now and its two digits in the next rounds, so "%2F" comes out unchanged and
            // is not counted.
            if (!(keep_reserved && is_reserved(b))) {
                out[pos++] = static_cast<char>(b);
                ++decoded;
                i += 3;
                continue;
            }
        }
        out[pos++] = text[i++];
    }
    return decoded;
}

// Returns the number of characters escaped, or -1 with an empty result when the output does not
// fit. Escapes already present are kept, so running it again on its own output changes nothing and
// returns 0.
int32_t escape_into(const char* text, char* out, uint32_t out_len, bool component) {
    if (text == nullptr || out == nullptr || out_len == 0) return -1;
    std::memset(out, 0, out_len);
    static constexpr char kHex[] = "0123456789ABCDEF";
    uint32_t pos = 0;
    int32_t escaped = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        // A "%" counts as an escape when two hex digits follow: "%20" stays, while "100%" becomes
        // "100%25". At the end of the text p[1] is the terminator, which fails the test before
        // p[2] is read.
        bool valid_escape = c == '%' && is_hex(p[1]) && is_hex(p[2]);
        bool escape = !valid_escape && (c == '%' || is_always_escaped(c) || (component && is_reserved(c)));
        uint32_t need = escape ? 3 : 1;
        // One byte must remain for the terminator: with out_len 4 a single "%20" fits, since 0 + 3
        // < 4. The check covers all three characters at once, so no half escape is written.
        if (pos + need >= out_len) {
            std::memset(out, 0, out_len);
            return -1;
        }
        if (escape) {
            out[pos++] = '%';
            out[pos++] = kHex[c >> 4];
            out[pos++] = kHex[c & 0x0F];
            ++escaped;
        } else {
            out[pos++] = static_cast<char>(c);
        }
    }
    return escaped;
}

// ---- path fields (steps shared by url_parse and url_set_path) ----

void set_ext_from(URL_INFO* info, const char* name, size_t len) {
    // The last dot counts and is part of the result: "a.tar.gz" gives ".gz".
    size_t dot = last_of(name, 0, len, '.');
    if (dot == len) return;
    size_t ext_len = len - dot;
    // A lone dot at the end or an extension over 15 characters is passed over and info->ext stays
    // as it was; callers clear it beforehand.
    if (ext_len >= 2 && ext_len <= 15) {
        std::memcpy(info->ext, name + dot, ext_len);
        info->ext[ext_len] = '\0';
    }
}

void compute_ext(URL_INFO* info) {
    std::memset(info->ext, 0, sizeof(info->ext));
    info->known_type = 0;
    char decoded[URL_BUF_LEN];
    // With a query, the whole decoded path is searched, query included, because the real file may
    // be named in a parameter: "/get?f=a%2Emp4" gives ".mp4". Without a known pattern there, the
    // file name's own extension is taken, known or not.
    if (info->has_query) {
        url_unescape(info->path, decoded, sizeof(decoded));
        int k = find_known_pattern(decoded, std::strlen(decoded), nullptr);
        if (k >= 0) {
            pw_strncpy(info->ext, kKnownPatterns[k], sizeof(info->ext) - 1);
            info->known_type = 1;
        } else {
            set_ext_from(info, info->file_name, info->file_name_len);
        }
    } else {
        // file_name is read as a terminated string here. That holds because without a query the
        // name runs to the end of info->path.
        url_unescape(info->file_name, decoded, sizeof(decoded));
        set_ext_from(info, decoded, std::strlen(decoded));
        info->known_type = find_known_pattern(info->ext, std::strlen(info->ext), nullptr) >= 0 ? 1 : 0;
    }
}

// Directory, file name and extension of info->path (steps 10 to 12).
bool is_page_name(const char* name, size_t len) {
    return ends_with_ci(name, len, ".php") || ends_with_ci(name, len, ".htm") || ends_with_ci(name, len, ".html") ||
           ends_with_ci(name, len, ".shtml");
}

// A page's query that names a file of a known type ("play.php?file=a.mp4"):
// the name is that value; else it stays the page's.
void name_from_page_query(const char* query, size_t qlen, const char** name, size_t* name_len) {
    size_t at = 0;
    const int k = find_known_pattern(query, qlen, &at);
    if (k < 0) return;
    const size_t cut = at + std::strlen(kKnownPatterns[k]);
    // In "file=a.mp4&x=1" the pattern starts at 6, cut is 10 and the "=" before it is at 4, so the
    // name is the 5 characters "a.mp4". What follows the pattern is dropped.
    const size_t eq = last_of(query, 1, cut, '=');
    if (eq == cut) return;
    *name = query + eq + 1;
    *name_len = cut - eq - 1;
}

// A query right after the directory: the value after its last "=", else the
// query up to the "_" following its first dot.
void name_from_bare_query(const char* query, size_t qlen, const char** name, size_t* name_len) {
    const size_t eq = last_of(query, 0, qlen, '=');
    const size_t lastq = last_of(query, 0, qlen, '?');
    // The value form needs something after the "=" and no later "?": "id=5&f=a.zip" gives "a.zip",
    // while an "=" at the very end falls to the rule below.
    if (eq != qlen && (lastq == qlen || eq > lastq) && eq + 1 < qlen) {
        *name = query + eq + 1;
        *name_len = qlen - eq - 1;
        return;
    }
    // The "_" is searched from the dot on, so one before it does not count: "my_v1.2_abc" gives
    // "my_v1.2". Without a dot, or without "_" after it, the whole query is the name.
    const char* dot = static_cast<const char*>(std::memchr(query, '.', qlen));
    const char* us = dot != nullptr
                         ? static_cast<const char*>(std::memchr(dot, '_', qlen - static_cast<size_t>(dot - query)))
                         : nullptr;
    *name = query;
    *name_len = us != nullptr ? static_cast<size_t>(us - query) : qlen;
    if (*name_len > kMaxNameLen) *name_len = kMaxNameLen;
}

// Nothing after the directory: an FTP URL names the directory, others a page.
int32_t fields_without_name(URL_INFO* info) {
    char* path = info->path;
    if (path[0] == '\0') pw_strncpy(path, "/", 2);
    // For FTP the directory and the file name both point at the whole path. For the others
    // file_name stays null, which url_get_file_name takes as the sign to look elsewhere for a
    // name.
    if (info->scheme == URL_SCHEME_FTP) {
        const uint32_t len = static_cast<uint32_t>(std::strlen(path));
        info->dir = path;
        info->dir_len = len;
        info->file_name = path;
        info->file_name_len = len;
    } else {
        pw_strncpy(info->ext, ".html", sizeof(info->ext));
        info->known_type = 0;
        info->file_name = nullptr;
        info->file_name_len = 0;
    }
    return SUCCESS;
}

// Fills directory, file name, extension and charsets from info->path. dir and file_name point into
// that buffer, so a plain copy of a URL_INFO still refers to the source's text, and a change to
// path needs a new run. from_parse tells that has_query was settled while parsing; otherwise it is
// found here.
int32_t compute_path_fields(URL_INFO* info, bool from_parse) {
    char* path = info->path;
    const size_t plen = std::strlen(path);
    info->dir = nullptr;
    info->file_name = nullptr;
    info->dir_len = 0;
    info->file_name_len = 0;
    info->dir_charset = 0;
    info->name_charset = 0;
    std::memset(info->ext, 0, sizeof(info->ext));
    info->known_type = 0;
    if (!from_parse) {
        info->has_query = std::strchr(path, '?') != nullptr ? 1 : 0;
        if (plen == 1 && path[0] == '/') {
            pw_strncpy(info->ext, ".html", sizeof(info->ext));
            return SUCCESS;
        }
    }
    // A parsed FTP URL has has_query at 0, so a "?" in its path is an ordinary character of the
    // name.
    const char* q = info->has_query ? std::strchr(path, '?') : nullptr;
    const size_t qpos = q != nullptr ? static_cast<size_t>(q - path) : plen;
    // The search ends at the query, so slashes in parameters do not count. In "/a/b.zip?x=/c" the
    // query is at 8 and the slash at 2: the directory is "/a/" and the name the 5 characters from
    // 3 to 7.
    const size_t slash = last_of(path, 0, qpos, '/');
    size_t after = 0;
    if (slash != qpos) {
        after = slash + 1;
        // A file directly under the root, such as "/f.zip", leaves dir null and dir_len 0.
        if (slash > 0) {
            if (slash + 1 > kMaxNameLen) return ERR_GENERIC;
            info->dir = path;
            info->dir_len = static_cast<uint32_t>(slash + 1);
            info->dir_charset = url_text_charset(path, info->dir_len);
        }
    }
    const char* name = nullptr;
    size_t name_len = 0;
    if (after < plen) {
        if (!info->has_query) {
            name = path + after;
            name_len = plen - after;
            if (name_len > kMaxNameLen) return ERR_GENERIC;
        } else if (qpos > after) {
            // A directory, a name, then the query.
            name = path + after;
            name_len = qpos - after;
            if (name_len > kMaxNameLen) return ERR_GENERIC;
            // Only a freshly parsed URL lets a page's query supply the name; after url_set_path
            // the name stays that of the page.
            if (from_parse && is_page_name(name, name_len))
                name_from_page_query(path + qpos + 1, plen - qpos - 1, &name, &name_len);
        } else {
            // The query follows the directory directly.
            name_from_bare_query(path + qpos + 1, plen - qpos - 1, &name, &name_len);
        }
    }
    // Covers a path ending in its directory, an empty path, and a bare "?" with nothing after it.
    if (name == nullptr || name_len == 0) return fields_without_name(info);
    info->file_name = const_cast<char*>(name);
    info->file_name_len = static_cast<uint32_t>(name_len);
    info->name_charset = url_text_charset(name, info->file_name_len);
    // compute_ext reads file_name and file_name_len, so it has to run after they are set.
    compute_ext(info);
    return SUCCESS;
}

bool has_control_char(const char* s) {
    for (; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Decodes a user-information part of len < 64 characters into field.
bool decode_user_part(const char* text, size_t len, char* field) {
    // With at most 63 characters the text and its terminator fit both buffers, and decoding cannot
    // make it longer.
    if (len >= 64) return false;
    char raw[64];
    std::memcpy(raw, text, len);
    raw[len] = '\0';
    if (url_unescape(raw, field, 64) < 0) return false;
    // A decoded line break would let a user name rewrite a protocol command.
    return !has_control_char(field);
}

// The query forms of http and https in the rest r (edited in place): the
// domain form (address, "?domain=", a name, then the path) loses its
// "?domain=name" part; has_query is set for a query after a "/". False when
// malformed.
bool parse_query_form(char* r, URL_INFO* info) {
    char* s = std::strchr(r, '/');
    char* q = std::strchr(r, '?');
    if (q != nullptr && (s == nullptr || q < s)) {
        if (std::strncmp(q, "?domain=", 8) != 0) return false;
        char* colon = std::strchr(r, ':');
        // An address with a port or user information before "?domain=" is refused.
        if (colon != nullptr && colon < q) return false;
        char* end = q + 8;
        while (*end != '\0' && *end != '/' && *end != '?') ++end;
        // Source and target overlap, hence memmove; the extra byte moves the terminator along.
        std::memmove(q, end, std::strlen(end) + 1);
        s = std::strchr(r, '/');
        q = std::strchr(r, '?');
        if (q != nullptr) {
            if (s == nullptr || q < s) return false;
            info->has_query = 1;
        }
    } else if (q != nullptr && s != nullptr && s < q) {
        info->has_query = 1;
    }
    return true;
}

// The user information before the host: "user:password@", "user@", or the
// "name:host.domain" form. The host's start, or null when malformed.
char* parse_user_info(char* r, URL_INFO* info) {
    char* slash = std::strchr(r, '/');
    const size_t auth_len = slash != nullptr ? static_cast<size_t>(slash - r) : std::strlen(r);
    // The search ends at the first "/", so an "@" in the path does not matter, and the last "@"
    // wins, so a password may contain one: "u:p@ss@host" gives user "u" and password "p@ss".
    const size_t at = last_of(r, 0, auth_len, '@');
    if (at != auth_len) {
        const char* colon = static_cast<const char*>(std::memchr(r, ':', at));
        if (colon != nullptr) {
            const size_t user_len = static_cast<size_t>(colon - r);
            if (!decode_user_part(r, user_len, info->user)) return nullptr;
            if (!decode_user_part(colon + 1, at - user_len - 1, info->password)) return nullptr;
        } else if (!decode_user_part(r, at, info->user)) {
            return nullptr;
        }
        return r + at + 1;
    }
    const char* colon = static_cast<const char*>(std::memchr(r, ':', auth_len));
    // The colons of a bracketed IPv6 address are not separators, so such a text goes to parse_host
    // as it is.
    if (colon == nullptr || r[0] == '[') return r;
    // "name:host.domain" names a user; a colon after the last dot, or in a
    // host without a dot, starts the port.
    const size_t dot = last_of(r, 0, auth_len, '.');
    const size_t cpos = static_cast<size_t>(colon - r);
    // In "bob:example.com" the colon at 3 lies before the last dot at 11, so "bob" is the user. In
    // "example.com:8080" the colon at 11 lies after the dot at 7 and the text is returned whole.
    if (dot == auth_len || cpos >= dot) return r;
    if (!decode_user_part(r, cpos, info->user)) return nullptr;
    return r + cpos + 1;
}

// An IPv6 literal in brackets at h ("[::1]", RFC 3986 3.2.2; no zone):
// its length with the brackets, or 0.
size_t ipv6_literal_len(const char* h) {
    if (h[0] != '[') return 0;
    const char* close = std::strchr(h, ']');
    if (close == nullptr) return 0;
    const size_t inner = static_cast<size_t>(close - h - 1);
    char text[INET6_ADDRSTRLEN + 1];
    // The shortest address is "::", hence 2; the upper limit keeps the copy and its terminator
    // inside text.
    if (inner < 2 || inner > INET6_ADDRSTRLEN) return 0;
    std::memcpy(text, h + 1, inner);
    text[inner] = '\0';
    in6_addr addr{};
    if (inet_pton(AF_INET6, text, &addr) != 1) return 0;
    // Counts the two brackets again: "[::1]" has 3 characters inside and gives 5.
    return inner + 2;
}

// The host at h (3 to 127 characters); what follows it, or null. An IPv6
// literal keeps its brackets: the host text stands in a Host line and in a
// URL as it is.
const char* parse_host(const char* h, URL_INFO* info) {
    if (h[0] == '[') {
        const size_t len = ipv6_literal_len(h);
        // After the closing bracket the text must end or go on with a port or a path; anything
        // else is malformed.
        if (len == 0 || len >= sizeof(info->host) || (h[len] != '\0' && h[len] != ':' && h[len] != '/')) {
            return nullptr;
        }
        std::memcpy(info->host, h, len);
        info->host[len] = '\0';
        return h + len;
    }
    // The host ends at the first ":" or "/". User information must be gone by now, or its colon
    // would cut the host short.
    const size_t host_len = std::strcspn(h, ":/");
    if (host_len < 3 || host_len >= sizeof(info->host)) return nullptr;
    // A name without a dot ("localhost", an intranet name) is a host too; a
    // dotted one never starts with its dot, and one trailing dot makes it an
    // absolute name ("example.com.").
    if (h[0] == '.' || (host_len >= 2 && h[host_len - 1] == '.' && h[host_len - 2] == '.')) return nullptr;

    std::memcpy(info->host, h, host_len);
    info->host[host_len] = '\0';
    return h + host_len;
}

// The port after the host, if any; the path's start, or null.
const char* parse_port(const char* p, uint32_t default_port, URL_INFO* info) {
    info->port = default_port;
    if (*p != ':') return p;
    ++p;
    uint32_t port = 0;
    const char* digits = p;
    for (; *p != '\0' && *p != '/'; ++p) {
        if (*p < '0' || *p > '9') return nullptr;
        port = port * 10 + static_cast<uint32_t>(*p - '0');
        // Checked after each digit, so port stays at 655359 or below before the test and cannot
        // overflow, however many digits follow.
        if (port > 65535) return nullptr;
    }
    // An empty port is the default one; port 0 is no port to connect to.
    if (p != digits && port == 0) return nullptr;
    if (p != digits) info->port = port;
    return p;
}

// Parses a URL text that starts with its scheme.
int32_t parse_from_scheme(const char* url, size_t ulen, URL_INFO* info) {
    // The steps below write just the fields they find, so user, password and has_query rely on
    // being zero from here on.
    std::memset(info, 0, sizeof(*info));
    info->scheme = url_scheme_type(url, static_cast<uint32_t>(ulen));
    if (info->scheme == URL_SCHEME_UNKNOWN) return ERR_GENERIC;
    const char* sep = std::strstr(url, "://");
    if (sep == nullptr) return ERR_GENERIC;
    char r[URL_BUF_LEN];
    // The work is done on a copy, because the following steps cut and shift the text in place.
    if (!copy_text(sep + 3, ulen - static_cast<size_t>(sep + 3 - url), r, sizeof(r))) return ERR_GENERIC;
    // A fragment belongs to the client: it is never part of the host or of
    // the request sent to the server.
    if (char* fragment = std::strchr(r, '#')) *fragment = '\0';
    if (info->scheme != URL_SCHEME_FTP && !parse_query_form(r, info)) return ERR_GENERIC;
    char* h = parse_user_info(r, info);
    if (h == nullptr) return ERR_GENERIC;
    // A second URL glued to the first is dropped; trailing blanks trimmed.
    if (std::strchr(h, '?') == nullptr) {
        char* glued = std::strstr(h, "http://");
        if (glued != nullptr) *glued = '\0';
    }
    // Has to come before the control-character test: a line break left at the end of a pasted URL
    // is trimmed here and would otherwise make the whole URL fail.
    trim_right(h);
    // Control characters would end up in request lines and headers.
    if (has_control_char(h)) return ERR_GENERIC;
    const char* p = parse_host(h, info);
    if (p == nullptr) return ERR_GENERIC;
    p = parse_port(p, url_scheme_default_port(info->scheme), info);
    if (p == nullptr) return ERR_GENERIC;
    // The path, kept escaped.
    if (std::strlen(p) >= sizeof(info->path)) return ERR_GENERIC;
    // The path moves from the local buffer into info before its fields are computed, because dir
    // and file_name must point into info->path and not into r.
    pw_strncpy(info->path, p, sizeof(info->path));
    return compute_path_fields(info, true);
}

// A decoded name without separator or control character ("." and ".." are
// left to the caller, which refuses them as names in a folder).
bool is_plain_name(const char* name) {
    if (pw_is_valid_file_name(name) != 1) return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Needs a file name that is not null and an out buffer of URL_FILE_NAME_BUF bytes; a longer name
// is cut to 503 bytes first. The name is normalised, and sanitised as well when the result is
// still not a plain name.
int32_t fill_file_name(const URL_INFO* info, char* out) {
    size_t n = info->file_name_len < URL_FILE_NAME_BUF - 1 ? info->file_name_len : URL_FILE_NAME_BUF - 1;
    std::memcpy(out, info->file_name, n);
    out[n] = '\0';
    int32_t normalized = file_name_normalize(out, info->ext);
    if (!(normalized == 1 && is_plain_name(out))) file_name_sanitize(out, info->ext);
    return SUCCESS;
}

// Appends ext to name (a 504-byte buffer), shortening the name when both do
// not fit: the extension is what tells the file's kind.
void append_ext(char* name, const char* ext) {
    const size_t ext_len = std::strlen(ext);
    if (ext_len == 0 || ext_len > 63) return;
    size_t len = std::strlen(name);
    if (len + ext_len > URL_FILE_NAME_BUF - 1) {
        // With a name of 502 bytes and ".mp4" the sum 506 exceeds 503, so the name may keep at
        // most 503 - 4 = 499 bytes. Going through the UTF-8 helper avoids cutting a character in
        // half.
        len = pw_utf8_prefix_len(name, static_cast<uint32_t>(URL_FILE_NAME_BUF - 1 - ext_len));
        name[len] = '\0';
    }
    std::memcpy(name + len, ext, ext_len + 1);
}

bool name_has_ext(const char* name, const char* ext) {
    // Compares from the last dot, so ext must include its dot. With an empty ext the result is
    // false, and append_ext then adds nothing.
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && strcasecmp(dot, ext) == 0;
}

using Converter = int32_t (*)(const char*, uint32_t, char*, uint32_t*);

// Unescapes src, converts it and optionally escapes the result into res
// (1024 bytes). 0 or -1.
int32_t convert_variant(const char* src, Converter conv, bool escape, char* res) {
    char plain[URL_BUF_LEN];
    // Escapes are undone first, because the converters need the raw bytes of the old charset and
    // not their "%XX" spelling.
    if (url_unescape(src, plain, sizeof(plain)) < 0) return ERR_GENERIC;
    char converted[URL_BUF_LEN];
    uint32_t cap = sizeof(converted);
    if (conv(plain, static_cast<uint32_t>(std::strlen(plain)), converted, &cap) < 0) return ERR_GENERIC;
    // Ends the text inside the buffer even if the converter filled it to the last byte.
    converted[sizeof(converted) - 1] = '\0';
    if (escape) return url_escape(converted, res, URL_BUF_LEN) < 0 ? -1 : 0;
    pw_strncpy(res, converted, URL_BUF_LEN);
    return SUCCESS;
}

int32_t deliver(const char* res, char* out, uint32_t out_len) {
    const size_t n = std::strlen(res);
    // The terminator counts too, and nothing is written when the text does not fit, so out keeps
    // its old content.
    if (n + 1 > out_len) return ERR_GENERIC;
    std::memcpy(out, res, n + 1);
    return SUCCESS;
}

bool decode_kelvash(const char* payload, char* url, size_t cap) {
    // Base64 turns 4 characters into 3 bytes, so fewer than 1024 characters of payload fit the
    // decoded buffer.
    if (std::strlen(payload) >= 1024) return false;
    uint8_t decoded[URL_BUF_LEN] = {};
    uint32_t decoded_len = 0;
    if (base64_decode(payload, decoded, &decoded_len) != 0) return false;
    decoded[sizeof(decoded) - 1] = 0;
    const char* text = reinterpret_cast<const char*>(decoded);
    const size_t n = std::strlen(text);
    // The decoded text carries two extra characters at each end: from 20 characters the 16
    // starting at offset 2 are kept. Fewer than 4 cannot hold that frame.
    if (n < 4 || n - 4 >= cap) return false;
    std::memcpy(url, text + 2, n - 4);
    url[n - 4] = '\0';
    return strncasecmp(url, "ed2k://", 7) != 0;
}

}  // namespace

const char* url_scheme_prefix(uint32_t scheme) {
    return kSchemes[scheme < URL_SCHEME_UNKNOWN ? scheme : URL_SCHEME_UNKNOWN].prefix;
}

uint32_t url_scheme_default_port(uint32_t scheme) {
    return kSchemes[scheme < URL_SCHEME_UNKNOWN ? scheme : URL_SCHEME_UNKNOWN].default_port;
}

uint32_t url_scheme_type(const char* text, uint32_t length) {
    if (text == nullptr || length < 9 || strnlen(text, 9) < 9) return URL_SCHEME_UNKNOWN;
    if (find_ci(text, 9, "http://") != std::string_view::npos) return URL_SCHEME_HTTP;
    if (find_scheme_prefix(text, 9, "ftp://") != std::string_view::npos) return URL_SCHEME_FTP;
    if (find_ci(text, 9, "https://") != std::string_view::npos) return URL_SCHEME_HTTPS;
    return URL_SCHEME_UNKNOWN;
}

const char* url_find_scheme(const char* text, uint32_t length) {
    if (text == nullptr) return nullptr;
    // Stops at a terminator or at URL_MAX_LEN, whichever comes first, so a prefix beyond that is
    // not seen.
    const size_t n = strnlen(text, length < URL_MAX_LEN ? length : URL_MAX_LEN);
    // The earliest of the three prefixes: an https URL whose query carries an
    // http URL is still the https URL.
    const char* best = nullptr;
    for (std::string_view prefix :
         {std::string_view("http://"), std::string_view("ftp://"), std::string_view("https://")}) {
        size_t at = find_scheme_prefix(text, n, prefix);
        if (at != std::string_view::npos && n - at > 9 && (best == nullptr || text + at < best)) best = text + at;
    }
    return best;
}

int32_t url_parse(const char* text, uint32_t length, URL_INFO* info) {
    if (text == nullptr || info == nullptr) return ERR_GENERIC;
    std::memset(info, 0, sizeof(*info));
    if (length < 9 || length > URL_MAX_LEN) return ERR_GENERIC;
    char src[URL_BUF_LEN];
    copy_text(text, length, src, sizeof(src));
    const size_t n = std::strlen(src);
    if (n >= 10 && std::strncmp(src, "kelvash://", 10) == 0) {
        char url[URL_BUF_LEN];
        if (!decode_kelvash(src + 10, url, sizeof(url))) return ERR_GENERIC;
        // The unwrapped text must itself begin with the URL; it is not searched for one as plain
        // text is below.
        return parse_from_scheme(url, std::strlen(url), info);
    }
    const char* start = url_find_scheme(src, static_cast<uint32_t>(n));
    if (start == nullptr) return ERR_GENERIC;
    return parse_from_scheme(start, n - static_cast<size_t>(start - src), info);
}

int32_t url_has_user(const char* text) {
    URL_INFO info;
    if (text == nullptr || url_parse(text, static_cast<uint32_t>(strnlen(text, URL_BUF_LEN)), &info) != 0) return 0;
    return info.user[0] != '\0' ? 1 : 0;
}

int32_t url_host_is_private(const char* text) {
    URL_INFO info;
    if (text == nullptr || url_parse(text, static_cast<uint32_t>(strnlen(text, URL_BUF_LEN)), &info) != 0) return 0;
    // A result of 0 covers text that does not parse as well, so it does not prove that the host is
    // public.
    return ip_text_is_private(info.host);
}

// Drops the one trailing dot of an absolute name: "example.com." is looked up as "example.com",
// while info->host keeps the dot. out must be as large as info->host.
void url_host_for_lookup(const URL_INFO* info, char* out) {
    const size_t n = strnlen(info->host, sizeof(info->host) - 1);
    const size_t keep = n > 1 && info->host[n - 1] == '.' ? n - 1 : n;
    std::memcpy(out, info->host, keep);
    out[keep] = '\0';
}

int32_t url_set_path(URL_INFO* info, const char* path, uint32_t length) {
    if (info == nullptr || path == nullptr || length == 0 || length > URL_MAX_LEN) return ERR_GENERIC;
    // The copy is taken before info->path is cleared, so path may point into info->path itself. A
    // text that does not start with "/" is refused with info unchanged.
    char copy[URL_BUF_LEN];
    copy_text(path, length, copy, sizeof(copy));
    if (copy[0] != '/') return ERR_GENERIC;
    std::memset(info->path, 0, sizeof(info->path));
    std::memcpy(info->path, copy, std::strlen(copy));
    return compute_path_fields(info, false);
}

// Writes the URL anew from its parsed parts, without user information or fragment. Returns -1 on
// failure, 0 when the text was already in this form, else a positive number. text and out must not
// overlap, because out is cleared before the two are compared.
int32_t url_normalize(const char* text, char* out, uint32_t out_len) {
    if (text == nullptr || out == nullptr || out_len < URL_BUF_LEN) return -1;
    URL_INFO info;
    if (url_parse(text, static_cast<uint32_t>(strnlen(text, URL_BUF_LEN)), &info) != 0) return -1;
    std::memset(out, 0, URL_BUF_LEN);
    int32_t pos = pw_snprintf(out, URL_BUF_LEN, "%s%s", url_scheme_prefix(info.scheme), info.host);
    if (info.port != url_scheme_default_port(info.scheme)) {
        pos += pw_snprintf(out + pos, URL_BUF_LEN - static_cast<uint32_t>(pos), ":%u", info.port);
    }
    // Reserved characters stay escaped, so a "%2F" inside a name does not turn into a new path
    // segment.
    int32_t decoded = url_unescape_keep_reserved(info.path, out + pos, URL_BUF_LEN - static_cast<uint32_t>(pos));
    if (decoded < 0) {
        out[0] = '\0';
        return -1;
    }
    trim_right(out);
    if (std::strcmp(out, text) == 0) return 0;
    // The text may differ without any escape having been decoded, for instance by a capital in the
    // scheme or a dropped port. It then returns 1, so 0 keeps its meaning of "unchanged".
    return decoded > 0 ? decoded : 1;
}

int32_t url_get_file_name(const char* text, uint32_t length, char* out) {
    if (text == nullptr || out == nullptr || length > URL_BUF_LEN) return ERR_GENERIC;
    URL_INFO info;
    if (url_parse(text, length, &info) != 0) return ERR_GENERIC;
    if (info.file_name != nullptr) return fill_file_name(&info, out);
    // A URL embedded later in the text may supply the name.
    if (length > 4) {
        URL_INFO later;
        if (url_parse(text + 4, length - 4, &later) == 0 && later.file_name != nullptr) {
            return fill_file_name(&later, out);
        }
    }
    pw_snprintf(out, URL_FILE_NAME_BUF, "%s.html", info.host);
    return SUCCESS;
}

// Edits name in place; it must be a buffer of URL_FILE_NAME_BUF bytes, since an extension may make
// it longer. Unescaping comes first, so that an escaped slash, semicolon or dot is seen by the
// steps after it.
int32_t file_name_normalize(char* name, const char* default_ext) {
    if (name == nullptr) return 0;
    const char* ext = default_ext != nullptr ? default_ext : "";
    char buf[URL_FILE_NAME_BUF];
    name[strnlen(name, URL_FILE_NAME_BUF - 1)] = '\0';
    if (url_unescape(name, buf, sizeof(buf)) < 0) return 0;
    const char* slash = std::strrchr(buf, '/');
    // "x%2Fmovie.mp4" is reduced to "movie.mp4". A tail of fewer than three characters is too
    // little for a name, so "a/b" stays whole and its slash is left for file_name_sanitize.
    if (slash != nullptr && std::strlen(slash + 1) >= 3) std::memmove(buf, slash + 1, std::strlen(slash + 1) + 1);
    char* semi = std::strchr(buf, ';');
    if (semi != nullptr) *semi = '\0';
    const char* first_dot = std::strchr(buf, '.');
    const char* last_dot = std::strrchr(buf, '.');
    // No usable extension: no dot, a single dot at the very start, or fewer than two characters
    // after the last dot, as in "a.b".
    if (last_dot == nullptr || (first_dot == buf && last_dot == buf) || std::strlen(last_dot) < 3) append_ext(buf, ext);
    // Also adds the extension when the name has a different one: "play.php" with ".mp4" becomes
    // "play.php.mp4". After an append above the name already ends in ext, so it is not added
    // twice.
    if (!name_has_ext(buf, ext)) append_ext(buf, ext);
    std::memcpy(name, buf, std::strlen(buf) + 1);
    return 1;
}

// Replaces each forbidden character by "_", so "a/b:c" with ".zip" becomes "a_b_c.zip". Bytes from
// 0x80 up are kept, which leaves UTF-8 names readable. name must be a buffer of URL_FILE_NAME_BUF
// bytes.
int32_t file_name_sanitize(char* name, const char* ext) {
    if (name == nullptr) return SUCCESS;
    auto clean = [](char* s) {
        for (; *s != '\0'; ++s) {
            const auto c = static_cast<unsigned char>(*s);
            if (c < 0x20 || c == 0x7F || std::strchr("<>/\\|:\"*?", *s) != nullptr) *s = '_';
        }
    };
    name[strnlen(name, URL_FILE_NAME_BUF - 1)] = '\0';
    clean(name);
    char e[64] = {};
    if (ext != nullptr) pw_strncpy(e, ext, sizeof(e) - 1);
    // The extension comes from the URL too and is appended after the name was cleaned, so it needs
    // the same treatment.
    clean(e);
    if (name[0] == '\0') pw_strncpy(name, "UNKNOWN_FILE_NAME", URL_FILE_NAME_BUF);
    // An extension of just a dot, or none, is not appended.
    if (std::strlen(e) >= 2 && !name_has_ext(name, e)) append_ext(name, e);
    return SUCCESS;
}

int32_t url_unescape(const char* text, char* out, uint32_t out_len) {
    if (text == nullptr || out == nullptr || out_len == 0) return -1;
    return unescape_into(text, out, out_len, false, true);
}

int32_t url_unescape_keep_reserved(const char* text, char* out, uint32_t out_len) {
    if (text == nullptr || out == nullptr || out_len == 0) return -1;
    if (out_len < std::strlen(text)) return -1;
    return unescape_into(text, out, out_len, true, false);
}

int32_t url_escape(const char* text, char* out, uint32_t out_len) { return escape_into(text, out, out_len, false); }

// For text that goes into a single part of a URL: "a/b" becomes "a%2Fb", which url_escape would
// leave as it is.
int32_t url_escape_component(const char* text, char* out, uint32_t out_len) {
    return escape_into(text, out, out_len, true);
}

uint32_t url_text_charset(const char* text, uint32_t len) {
    if (text == nullptr) return URL_CHARSET_PLAIN;
    char raw[URL_BUF_LEN];
    // The text may be a slice of a longer path without a terminator of its own, so it is copied
    // before decoding.
    copy_text(text, len < URL_MAX_LEN ? len : URL_MAX_LEN, raw, sizeof(raw));
    char decoded[URL_BUF_LEN];
    int32_t n = url_unescape_keep_reserved(raw, decoded, sizeof(decoded));
    uint32_t code = URL_CHARSET_PLAIN;
    // Detection runs on the decoded bytes, because text still written as "%XX" is plain ASCII
    // whatever its charset.
    switch (charset_detect(decoded)) {
        case CHARSET_GBK:
            code = URL_CHARSET_GBK;
            break;
        case CHARSET_BIG5:
            code = URL_CHARSET_BIG5;
            break;
        case CHARSET_UTF8:
            code = URL_CHARSET_UTF8;
            break;
        default:
            break;
    }
    // Adds the escaped mark to the charset code when at least one escape was decoded; reserved
    // ones such as "%2F" do not count.
    return code + (n > 0 ? URL_CHARSET_ESCAPED : 0);
}

// Lower-cases the caller's text in place, also when no pattern is found. *pattern points into the
// static table and must not be freed.
int32_t url_known_dynamic_suffix(char* text, const char** pattern) {
    if (text == nullptr) return 0;
    pw_ascii_lower(text);
    int k = find_known_pattern(text, std::strlen(text), nullptr);
    if (k < 0) return 0;
    if (pattern != nullptr) *pattern = kKnownPatterns[k];
    return 1;
}

// Gives one variant of a URL text per call. *mode says which variant was made last and is replaced
// by the number of the new one, so the caller repeats the call with the same text, starting at 0,
// until it gets 9. The numbers match the types of url_text_recode_by_type. The longest chain is 0,
// 1, 2, 3, 4, 7, 8, 5, 6, 9.
int32_t url_text_recode(const char* text, uint32_t len, char* out, uint32_t out_len, uint32_t* mode) {
    if (mode == nullptr) return ERR_GENERIC;
    char src[URL_BUF_LEN];
    char res[URL_BUF_LEN];
    uint32_t next = 9;
    if (text == nullptr || out == nullptr || len == 0 || len > URL_MAX_LEN || !copy_text(text, len, src, sizeof(src))) {
        *mode = 9;
        return ERR_GENERIC;
    }
    switch (*mode) {
        case 0:
            // A count of 0 means the variant would equal the source, so it is skipped and the next
            // one is tried in the same call.
            if (url_unescape_keep_reserved(src, res, sizeof(res)) > 0) {
                next = 1;
                break;
            }
            [[fallthrough]];
        case 1:
            if (url_escape(src, res, sizeof(res)) > 0) {
                next = 2;
                break;
            }
            [[fallthrough]];
        case 2: {
            char plain[URL_BUF_LEN];
            if (url_unescape(src, plain, sizeof(plain)) < 0) break;
            const CHARSET cs = charset_detect(plain);
            // Plain ASCII reads the same in all these charsets, so there is nothing left to
            // convert and the chain ends.
            if (cs == CHARSET_PLAIN) break;
            // Detected GBK is tried as GBK and then as Big5, detected Big5 as Big5 alone; UTF-8,
            // or a failed conversion of the others, goes on to UTF-8 to GBK.
            if (cs == CHARSET_GBK && convert_variant(src, gbk_to_utf8, true, res) == 0) {
                next = 3;
            } else if ((cs == CHARSET_GBK || cs == CHARSET_BIG5) &&
                       convert_variant(src, big5_to_utf8, true, res) == 0) {
                next = 7;
            } else if (convert_variant(src, utf8_to_gbk, true, res) == 0) {
                next = 5;
            }
            break;
        }
        case 3:
            // Same conversion as variant 3 but without escaping; variants 5 and 7 have such a
            // partner in 6 and 8.
            if (convert_variant(src, gbk_to_utf8, false, res) == 0) next = 4;
            break;
        case 4:
            // Once both GBK variants are used up, the text is read as Big5, and failing that as
            // UTF-8.
            if (convert_variant(src, big5_to_utf8, true, res) == 0) {
                next = 7;
            } else if (convert_variant(src, utf8_to_gbk, true, res) == 0) {
                next = 5;
            }
            break;
        case 5:
            if (convert_variant(src, utf8_to_gbk, false, res) == 0) next = 6;
            break;
        case 7:
            if (convert_variant(src, big5_to_utf8, false, res) == 0) next = 8;
            break;
        case 8:
            // The last change of charset. It leads to 5 and then 6, for which there is no case, so
            // the chain ends there and cannot loop.
            if (convert_variant(src, utf8_to_gbk, true, res) == 0) next = 5;
            break;
        default:
            break;
    }
    // A variant too long for out ends the chain as well, even if later ones might be shorter. out
    // is not written in either case.
    if (next == 9 || deliver(res, out, out_len) != 0) {
        *mode = 9;
        return ERR_GENERIC;
    }
    *mode = next;
    return SUCCESS;
}

// Makes one given variant directly, without walking the chain. Unlike url_text_recode it succeeds
// when unescaping or escaping changes nothing; 0 and 9 are not types and are refused.
int32_t url_text_recode_by_type(const char* text, uint32_t len, char* out, uint32_t out_len, uint32_t type) {
    char src[URL_BUF_LEN];
    char res[URL_BUF_LEN];
    if (text == nullptr || out == nullptr || len == 0 || len > URL_MAX_LEN || !copy_text(text, len, src, sizeof(src))) {
        return ERR_GENERIC;
    }
    int32_t ret = -1;
    switch (type) {
        case 1:
            ret = url_unescape_keep_reserved(src, res, sizeof(res)) < 0 ? -1 : 0;
            break;
        case 2:
            ret = url_escape(src, res, sizeof(res)) < 0 ? -1 : 0;
            break;
        case 3:
            ret = convert_variant(src, gbk_to_utf8, true, res);
            break;
        case 4:
            ret = convert_variant(src, gbk_to_utf8, false, res);
            break;
        case 5:
            ret = convert_variant(src, utf8_to_gbk, true, res);
            break;
        case 6:
            ret = convert_variant(src, utf8_to_gbk, false, res);
            break;
        case 7:
            ret = convert_variant(src, big5_to_utf8, true, res);
            break;
        case 8:
            ret = convert_variant(src, big5_to_utf8, false, res);
            break;
        default:
            return ERR_GENERIC;
    }
    if (ret != 0) return ERR_GENERIC;
    return deliver(res, out, out_len);
}

int32_t url_parse_hash_path(const char* text, uint32_t length, uint8_t* cid, uint8_t* gcid, uint64_t* size,
                            char* name) {
    if (text == nullptr || cid == nullptr || gcid == nullptr || size == nullptr || name == nullptr) return ERR_GENERIC;
    if (length > URL_MAX_LEN) return ERR_GENERIC;
    char src[URL_BUF_LEN];
    copy_text(text, length, src, sizeof(src));
    // The prefix must be lower case and at the very start; this form is not searched for inside
    // other text.
    if (std::strncmp(src, "http://", 7) != 0) return ERR_GENERIC;
    // Segments: host, one segment, cid, gcid, size, further segments, name.
    // The first five are kept, and the last one.
    const char* seg[6] = {};
    size_t seg_len[6] = {};
    size_t count = 0;
    const char* p = src + 7;
    for (;;) {
        const char* slash = std::strchr(p, '/');
        const size_t n = slash != nullptr ? static_cast<size_t>(slash - p) : std::strlen(p);
        const size_t slot = count < 5 ? count : 5;
        seg[slot] = p;
        seg_len[slot] = n;
        ++count;
        if (slash == nullptr) break;
        p = slash + 1;
    }
    // Seven means that at least one segment stands between the size and the name.
    if (count < 7) return ERR_GENERIC;
    if (seg_len[0] == 0 || seg_len[0] >= 128 || seg_len[1] >= 256) return ERR_GENERIC;
    // Keeps the copies below inside field, which holds 40 characters and a terminator.
    if (seg_len[2] > 40 || seg_len[3] > 40 || seg_len[4] > 40) return ERR_GENERIC;
    char field[41];
    std::memcpy(field, seg[2], seg_len[2]);
    field[seg_len[2]] = '\0';
    // Writes to the caller's cid at once, so a later refusal can leave cid and gcid filled; *size
    // and name are set after the last check.
    int32_t ret = hex40_to_hash20(field, cid);
    if (ret != 0) return ret;
    std::memcpy(field, seg[3], seg_len[3]);
    field[seg_len[3]] = '\0';
    ret = hex40_to_hash20(field, gcid);
    if (ret != 0) return ret;
    uint64_t value = 0;
    // The size is hexadecimal and ends at the first other character: "1A" gives 26, and an empty
    // segment gives 0.
    for (size_t i = 0; i < seg_len[4] && is_hex(seg[4][i]); ++i) {
        // If the top four bits are in use, the next shift would push them out, so a value beyond
        // 64 bits is refused. Leading zeros do no harm.
        if (value >> 60 != 0) return ERR_GENERIC;
        value = value << 4 | hex_digit_value(seg[4][i]);
    }
    const size_t name_len = seg_len[5];
    if (name_len == 0) return ERR_GENERIC;
    const size_t n = name_len < URL_FILE_NAME_BUF - 1 ? name_len : URL_FILE_NAME_BUF - 1;
    std::memcpy(name, seg[5], n);
    name[n] = '\0';
    *size = value;
    return SUCCESS;
}

// Reads a last path segment of the form 40 hex digits, "_", decimal digits, "." and an extension.
// The results are written after the last check, so a refusal leaves hash and number untouched.
int32_t url_parse_hash_name(const char* text, uint8_t* hash, uint64_t* number) {
    if (text == nullptr || hash == nullptr || number == nullptr) return ERR_GENERIC;
    const char* slash = std::strrchr(text, '/');
    const char* seg = slash != nullptr ? slash + 1 : text;
    uint8_t h[20];
    if (hex40_to_hash20(seg, h) != 0) return ERR_GENERIC;
    // Comes after the hash check, because seg[40] may be read only once 40 digits are known to
    // stand before it.
    if (seg[40] != '_') return ERR_GENERIC;
    const char* d = seg + 41;
    size_t digits = 0;
    while (d[digits] >= '0' && d[digits] <= '9') ++digits;
    uint64_t value = 0;
    if (digits == 0 || str_to_u64(d, static_cast<uint32_t>(digits), &value) != 0) return ERR_GENERIC;
    const char* ext = d + digits;
    // The digits must be followed by a dot and at least one character. ".png" in any case is
    // refused, so "_123.png" fails where "_123.mp4" gives 123.
    if (ext[0] != '.' || ext[1] == '\0' || strcasecmp(ext, ".png") == 0) return ERR_GENERIC;
    std::memcpy(hash, h, sizeof(h));
    *number = value;
    return SUCCESS;
}

// Looks for a 200 status and a content type containing "vnd.wap.", such as "text/vnd.wap.wml". The
// searches are case-sensitive, and head needs no terminator, as the view is bounded by length.
int32_t http_reply_is_wap_page(const char* head, uint32_t length) {
    if (head == nullptr || length == 0) return 0;
    const std::string_view text(head, strnlen(head, length));
    if (text.find("HTTP/1.1 200 ") == std::string_view::npos) return 0;
    const size_t ct = text.find("Content-Type:");
    if (ct == std::string_view::npos) return 0;
    // 13 is the length of "Content-Type:"; the value runs from there to the line's end, or to the
    // end of the text if the head was cut.
    std::string_view value = text.substr(ct + 13);
    const size_t end = value.find("\r\n");
    if (end != std::string_view::npos) value = value.substr(0, end);
    // No more than the first 63 characters of the value are examined.
    if (value.size() > 63) value = value.substr(0, 63);
    return value.find("vnd.wap.") != std::string_view::npos ? 1 : 0;
}
