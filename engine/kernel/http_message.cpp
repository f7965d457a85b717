// HTTP request builder and reply-head parser.
#include "engine/kernel/http_message.h"

#include <cstring>
#include <new>
#include <string>

#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

constexpr uint32_t kStatusLineMax = 31;    // characters of the status line that count
// Nine digits give at most 999999999, which fits a uint32_t, so the status number needs no
// overflow check.
constexpr uint32_t kStatusNumberMax = 9;   // characters of the status number
// A longer line is cut here, not refused: of a 2000-byte line the first 1023 bytes are parsed.
constexpr uint32_t kHeaderLineMax = 1023;  // characters of a header line that count
constexpr uint32_t kClientTagMax = 62;
constexpr uint32_t kAuthPairSize = 256;
constexpr size_t kNpos = static_cast<size_t>(-1);

// The twelve names the parser acts on, in matching order.
constexpr const char* kNames[] = {
    "Content-Type",  "Transfer-Encoding",   "Location",   "location",      "Content-Range", "Content-Length",
    "Accept-Ranges", "Content-Disposition", "Connection", "Last-Modified", "Set-Cookie",    "Content-Encoding",
};
constexpr uint32_t kNameCount = sizeof(kNames) / sizeof(kNames[0]);
// Indexes into kNames. http_header_parse_line passes the position of the matching name to
// http_header_set_field, so both lists must keep the same order; a name inserted in one alone
// would send values to the wrong field.
enum : uint32_t {
    kContentType,
    kTransferEncoding,
    kLocation,
    kLocationLower,
    kContentRange,
    kContentLength,
    kAcceptRanges,
    kContentDisposition,
    kConnection,
    kLastModified,
    kSetCookie,
    kContentEncoding,
};

// ASCII letters only and independent of the locale, which suits header names.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ctl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The first text is counted and need not be terminated, since it usually lies inside the reply
// buffer; the second must end with a null.
bool equals_ci(const char* a, size_t a_len, const char* b) {
    const size_t b_len = std::strlen(b);
    if (a_len != b_len) return false;
    for (size_t i = 0; i < a_len; ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool starts_ci(const char* text, size_t len, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return len >= n && equals_ci(text, n, prefix);
}

// Gives the offset of the first match, or kNpos, also for an empty search text or one longer than
// the text searched.
size_t find_ci(const char* text, size_t len, const char* what) {
    const size_t n = std::strlen(what);
    if (n == 0 || n > len) return kNpos;
    for (size_t i = 0; i + n <= len; ++i) {
        if (equals_ci(text + i, n, what)) return i;
    }
    return kNpos;
}

size_t find_exact(const char* text, size_t len, const char* what) {
    const size_t n = std::strlen(what);
    if (n == 0 || n > len) return kNpos;
    for (size_t i = 0; i + n <= len; ++i) {
        if (std::memcmp(text + i, what, n) == 0) return i;
    }
    return kNpos;
}

// Decimal digits only, without overflow; false otherwise (also when empty).
bool parse_u64(const char* text, size_t len, uint64_t* out) {
    if (len == 0) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < len; ++i) {
        if (!is_digit(text[i])) return false;
        const uint64_t d = static_cast<uint64_t>(text[i] - '0');
        // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a next digit
        // of 5 gives exactly UINT64_MAX and passes, while a 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Wipes what was parsed but carries the buffer, its sizes and its pool across. The three flags set
// to 1 describe a reply that says nothing to the contrary; header lines can only turn them off.
void clear_fields(HTTP_RESPONSE_HEADER* h) {
    char* buf = h->buf;
    const uint32_t buf_size = h->buf_size;
    const uint32_t buf_len = h->buf_len;
    MPOOL* pool = h->buf_pool;
    std::memset(h, 0, sizeof(*h));
    h->buf = buf;
    h->buf_size = buf_size;
    h->buf_len = buf_len;
    h->buf_pool = pool;
    h->accept_ranges = 1;
    h->keep_alive = 1;
    h->not_html = 1;
}

uint32_t usable_len(const HTTP_RESPONSE_HEADER* h) {
    if (h->buf == nullptr) return 0;
    // A buf_size of 0 means that no capacity is recorded, and buf_len is then taken as it is.
    // Otherwise the length is held to the capacity.
    return h->buf_size != 0 && h->buf_len > h->buf_size ? h->buf_size : h->buf_len;
}

// Content-Range: "bytes <start>-<end>/<total or *>".
void set_content_range(HTTP_RESPONSE_HEADER* h, const char* value, uint32_t len) {
    size_t slash = kNpos;
    for (size_t i = len; i > 0; --i) {
        if (value[i - 1] == '/') {
            slash = i - 1;
            break;
        }
    }
    if (slash == kNpos) return;
    uint64_t total = 0;
    // The total is kept even if the span before it cannot be read. A "*" is no number, so
    // has_range_total stays 0 for it.
    if (parse_u64(value + slash + 1, len - slash - 1, &total)) {
        h->range_total = total;
        h->has_range_total = 1;
    }
    if (!starts_ci(value, slash, "bytes")) return;
    size_t p = 5;
    while (p < slash && is_blank(value[p])) ++p;
    const char* dash = static_cast<const char*>(std::memchr(value + p, '-', slash - p));
    if (dash == nullptr) return;
    const size_t d = static_cast<size_t>(dash - value);
    uint64_t first = 0, last = 0;
    if (parse_u64(value + p, d - p, &first) && parse_u64(value + d + 1, slash - d - 1, &last)) {
        h->range_start = first;
        h->range_end = last;
        h->has_range_span = 1;
    }
}

// Finds the file name and stores a pointer into the reply buffer with a length; the name is not
// terminated. From "attachment; filename=a.zip; size=5" it takes "a.zip".
void set_disposition(HTTP_RESPONSE_HEADER* h, char* value, uint32_t len) {
    const size_t at = find_ci(value, len, "filename=");
    if (at == kNpos) return;
    char* p = value + at + 9;
    char* end = value + len;
    while (p < end && is_blank(*p)) ++p;
    size_t name_len = 0;
    if (p < end && *p == '"') {
        ++p;
        const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
        // Inside quotes a semicolon or blank belongs to the name. If the closing quote is missing,
        // the rest of the value is taken.
        name_len = static_cast<size_t>((quote != nullptr ? quote : end) - p);
    } else {
        const char* semi = static_cast<const char*>(std::memchr(p, ';', static_cast<size_t>(end - p)));
        name_len = static_cast<size_t>((semi != nullptr ? semi : end) - p);
        while (name_len > 0 && is_space(p[name_len - 1])) --name_len;
    }
    if (name_len > HTTP_MAX_FILE_NAME_LEN) name_len = HTTP_MAX_FILE_NAME_LEN;
    if (name_len == 0) return;
    h->file_name = p;
    h->file_name_len = static_cast<uint32_t>(name_len);
}

// Blanks, control characters and raw non-ASCII bytes of a path are sent as
// escapes; the rest as is.
void append_path(std::string* out, const char* path) {
    static const char* digits = "0123456789ABCDEF";
    for (const char* s = path; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        // A space becomes "%20" and the byte 0xE4 becomes "%E4". A "%" is passed on unchanged, so
        // a path that is already escaped is not escaped again.
        if (c <= 0x20 || c >= 0x7F) {
            out->push_back('%');
            out->push_back(digits[c >> 4]);
            out->push_back(digits[c & 15]);
        } else {
            out->push_back(static_cast<char>(c));
        }
    }
}

// Tabs, line ends and DEL count as control characters in both modes; a space counts only when
// blanks_too is set.
bool has_ctl(const char* s, bool blanks_too) {
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (is_ctl(c) || (blanks_too && c == ' ')) return true;
    }
    return false;
}

bool ends_with_lf(const std::string& s) { return !s.empty() && s.back() == '\n'; }

// Device and settings texts placed inside header lines: control characters
// become "_" so that they cannot end a line.
std::string header_safe(const char* text) {
    std::string s(text != nullptr ? text : "");
    for (char& c : s) {
        if (is_ctl(static_cast<unsigned char>(c))) c = '_';
    }
    return s;
}

// "ICP %d_%s" of "system.ui_product" and "system.ui_version", at most 62 characters.
std::string client_tag() {
    int32_t product = 0;
    char version[SETTINGS_TEXT_SIZE] = {};
    settings_get_int("system.ui_product", &product);
    settings_get_str("system.ui_version", version);
    // Product 3 with version "1.2" gives "ICP 3_1.2". The tag goes into both the User-Agent and
    // the cookie line, so the version is cleaned of control characters first.
    std::string tag = "ICP " + std::to_string(product) + "_" + header_safe(version);
    if (tag.size() > kClientTagMax) tag.resize(kClientTagMax);
    return tag;
}

std::string host_port(const char* host, uint32_t port) {
    std::string s(host);
    // Port 80 is left out as the HTTP default; port 8080 adds ":8080".
    if (port != 80) s += ":" + std::to_string(port);
    return s;
}

// "Cookie: TE=..." of the engine HTTP client, without its line end.
int32_t client_cookie(std::string* out) {
    char os[64] = {};
    int32_t ret = pw_get_os_version(os, sizeof(os));
    // The OS version and the screen size are required, and their errors fail the whole request.
    // Device name, model and peer id are optional and become empty texts below.
    if (ret != 0) return ret;
    int32_t width = 0, height = 0;
    ret = pw_get_screen_size(&width, &height);
    if (ret != 0) return ret;
    char name[64] = {};
    char model[64] = {};
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    if (pw_get_device_name(name, sizeof(name)) != 0) name[0] = '\0';
    if (pw_get_device_model(model, sizeof(model)) != 0) model[0] = '\0';
    if (pw_get_peer_id(peer_id, sizeof(peer_id)) != 0) peer_id[0] = '\0';
    peer_id[PW_PEER_ID_LEN] = '\0';
    *out = "Cookie: TE=" + header_safe(os) + "," + std::to_string(width) + "x" + std::to_string(height) + "&" +
           client_tag() + "&" + header_safe(name) + "&" + header_safe(model) + "&peerid=" + header_safe(peer_id);
    return 0;
}

// "application/x-www-form-urlencoded" when the body holds a "=" after its
// first byte and a "&" after that.
bool is_form_body(const char* body, uint32_t len) {
    if (body == nullptr || len < 2) return false;
    // The search starts at the second byte, so a "=" at the very front does not count. "a=1&b=2"
    // is a form body; "a=1" alone is not and is sent as an octet stream.
    const void* eq = std::memchr(body + 1, '=', len - 1);
    if (eq == nullptr) return false;
    const char* after = static_cast<const char*>(eq) + 1;
    return std::memchr(after, '&', static_cast<size_t>(body + len - after)) != nullptr;
}

// Writes the complete head into req and leaves the body to the caller, http_build_request, which
// has already checked the texts. The body is looked at here only to choose its Content-Type, and
// content_length is sent as given, without comparing it with body_len. An error comes from the
// base64 encoding or from client_cookie, and req is then unfinished.
int32_t build_head(std::string* req, const char* path, const char* referrer, const char* host, uint32_t port,
                   const char* user, const char* password, const char* extra, uint64_t range_start, uint64_t range_end,
                   uint32_t client, uint32_t post, const char* body, uint32_t body_len, uint32_t accept_gzip,
                   uint32_t gzip_body, uint64_t content_length) {
    // Read once, so the request line, the host line and the connection lines all follow the same
    // network type even if it changes meanwhile.
    const uint32_t net_type = pw_get_network_type();
    const bool wap = (net_type & PW_NET_TYPE_WAP_PROXY) != 0;
    const std::string where = host_port(host, port);

    // 1. Request line.
    *req = post ? "POST " : "GET ";
    // A WAP proxy gets the full URL in the request line, and the real host goes into X-Online-Host
    // in place of Host.
    if (wap) *req += "http://" + where;
    append_path(req, path);
    *req += " HTTP/1.1\r\n";
    // 2. Host.
    *req += (wap ? "X-Online-Host: " : "Host: ") + where + "\r\n";
    // 3. Basic authorization.
    if (user != nullptr && user[0] != '\0' && password != nullptr && password[0] != '\0') {
        char pair[kAuthPairSize] = {};
        // User, colon and password share 255 bytes; each step takes no more than the space the
        // earlier ones left, and longer text is cut.
        const size_t ulen = strnlen(user, kAuthPairSize - 1);
        std::memcpy(pair, user, ulen);
        size_t n = ulen;
        if (n < kAuthPairSize - 1) pair[n++] = ':';
        const size_t plen = strnlen(password, kAuthPairSize - 1 - n);
        std::memcpy(pair + n, password, plen);
        n += plen;
        // Base64 turns every 3 bytes or part of 3 into 4 characters. The largest pair of 255 bytes
        // gives 340, and the array holds 345 with room for the terminator.
        char encoded[4 * ((kAuthPairSize + 2) / 3) + 1] = {};
        const int32_t ret = base64_encode(reinterpret_cast<const uint8_t*>(pair), static_cast<uint32_t>(n), encoded);
        if (ret != 0) return ret;
        *req += "Authorization: Basic ";
        *req += encoded;
        *req += "\r\n";
    }
    // 4. Body description or range.
    if (post) {
        *req += "Content-Length: " + std::to_string(content_length) + "\r\n";
        *req += is_form_body(body, body_len) ? "Content-Type: application/x-www-form-urlencoded\r\n"
                                             : "Content-Type: application/octet-stream\r\n";
    } else if (range_start != HTTP_NO_RANGE) {
        *req += "Range: bytes=" + std::to_string(range_start) + "-";
        // range_end is exclusive here but inclusive in HTTP: start 0 and end 500 are sent as
        // "bytes=0-499". An end of 0 or HTTP_NO_RANGE leaves the range open, as in "bytes=500-".
        if (range_end != 0 && range_end != HTTP_NO_RANGE) *req += std::to_string(range_end - 1);
        *req += "\r\n";
    }
    // 5. Referrer.
    if (referrer != nullptr && referrer[0] != '\0') {
        *req += "Referer: ";
        *req += referrer;
        *req += "\r\n";
    }
    // 6. Extra header lines, unless merged into the client's cookie line.
    const char* merged = nullptr;
    // The engine client sends a cookie line of its own, so a caller's cookie is added to that line
    // in step 8 instead of forming a second one.
    if (client && extra != nullptr) merged = std::strstr(extra, "Cookie:");
    if (extra != nullptr && extra[0] != '\0' && merged == nullptr) {
        *req += extra;
        // Extra lines may come without a final line end. Without this the next header would run on
        // in the same line.
        if (!ends_with_lf(*req)) *req += "\r\n";
    }
    // 7. Connection and client identity.
    if (wap) {
        *req += "Connection: close\r\n";
    } else {
        *req += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; " + client_tag() + ")\r\n";
        *req += "Connection: Keep-Alive\r\n";
        *req += "Accept: */*\r\n";
    }
    // 8. Requests of the engine HTTP client.
    if (client) {
        if (accept_gzip) *req += "Accept-Encoding: gzip,deflate\r\n";
        // On this one network type a compressed body is not announced when a gzip reply is
        // accepted too. The body bytes themselves are not changed here.
        if (post && gzip_body && !(net_type == HTTP_NET_WAP_GZIP_EXCEPTION && accept_gzip)) {
            *req += "Content-Encoding: gzip\r\n";
        }
        std::string cookie;
        const int32_t ret = client_cookie(&cookie);
        if (ret != 0) return ret;
        *req += cookie;
        if (merged != nullptr) {
            // Skips the 7 characters of "Cookie:" and one blank, so "Cookie: a=1" is appended to
            // the client's own line as "; a=1".
            const char* tail = merged + 7;
            if (*tail == ' ') ++tail;
            *req += "; ";
            *req += tail;
            if (!ends_with_lf(*req)) *req += "\r\n";
        } else {
            *req += "\r\n";
        }
    }
    // 9. End of the head.
    *req += "\r\n";
    return 0;
}

}  // namespace

// Builds head and body into the caller's buffer and replaces that buffer when it is missing or too
// small. The caller owns it before and after the call, and must read the pointer and size again
// since both may have changed. out_len counts head and body without the closing null.
int32_t http_build_request(char** buffer, uint32_t* buffer_size, const char* path, const char* referrer,
                           const char* host, uint32_t port, const char* user, const char* password, const char* extra,
                           uint64_t range_start, uint64_t range_end, uint32_t client, uint32_t post, const char* body,
                           uint32_t body_len, uint32_t* out_len, uint32_t accept_gzip, uint32_t gzip_body,
                           uint64_t content_length) {
    if (buffer == nullptr || buffer_size == nullptr || path == nullptr || host == nullptr || out_len == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    if (post && body == nullptr && body_len != 0) return ERR_INVALID_ARGUMENT;
    // Measured before escaping, so the path on the wire can be longer than this limit. The bounded
    // strnlen stops one character past the limit instead of scanning a very long text.
    if (strnlen(path, HTTP_MAX_PATH_LEN + 1) > HTTP_MAX_PATH_LEN) return HTTP_ERR_PATH_TOO_LONG;
    // Texts that would end a line of the head, or split the request line.
    if (host[0] == '\0' || has_ctl(host, true)) return ERR_INVALID_ARGUMENT;
    // Unlike the host, a referrer may contain spaces, because it stands alone in its header line.
    if (referrer != nullptr && has_ctl(referrer, false)) return ERR_INVALID_ARGUMENT;
    if (extra != nullptr && !http_header_lines_valid(extra, static_cast<uint32_t>(std::strlen(extra)))) {
        return ERR_INVALID_ARGUMENT;
    }
    // The strings used for building can throw when memory runs out; the exception is turned into
    // an error code here and does not reach the caller.
    try {
        std::string req;
        const int32_t ret = build_head(&req, path, referrer, host, port, user, password, extra, range_start, range_end,
                                       client, post, body, body_len, accept_gzip, gzip_body, content_length);
        if (ret != 0) return ret;
        const uint64_t body_bytes = post ? body_len : 0;
        const uint64_t total = req.size() + body_bytes;
        // The extra byte is the closing null. Size and length are handed back as uint32_t, so a
        // larger total is refused before it could be cut.
        if (total + 1 > UINT32_MAX) return ERR_INVALID_ARGUMENT;
        if (*buffer == nullptr || *buffer_size < total + 1) {
            uint64_t size = total + 1;
            if (size < HTTP_MIN_REQUEST_BUF) size = HTTP_MIN_REQUEST_BUF;
            void* mem = nullptr;
            // The new block is obtained before the old one is freed. If the allocation fails, the
            // caller still holds its old buffer and size.
            const int32_t alloc = pw_malloc(static_cast<size_t>(size), &mem);
            if (alloc != 0 || mem == nullptr) return alloc != 0 ? alloc : ERR_OUT_OF_MEMORY;
            if (*buffer != nullptr) pw_free(*buffer);
            *buffer = static_cast<char*>(mem);
            *buffer_size = static_cast<uint32_t>(size);
        }
        std::memcpy(*buffer, req.data(), req.size());
        if (body_bytes != 0) std::memcpy(*buffer + req.size(), body, body_bytes);
        (*buffer)[total] = '\0';
        *out_len = static_cast<uint32_t>(total);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

// Accepts text that can be placed in a head as whole header lines. Empty lines, folded lines, a CR
// without its LF and control characters other than tab are refused. Empty text passes, and the
// last line may lack its line end.
int32_t http_header_lines_valid(const char* text, uint32_t len) {
    if (text == nullptr) return 0;
    bool line_start = true;
    for (uint32_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\r') {
            if (i + 1 >= len || text[i + 1] != '\n') return 0;
            // Leaves line_start as it is, so a CR LF at the start of a line is still seen as an
            // empty line when the LF is reached. Such a line would end the head early.
            continue;
        }
        if (c == '\n') {
            if (line_start) return 0;
            line_start = true;
            continue;
        }
        if (line_start && is_blank(static_cast<char>(c))) return 0;
        if (is_ctl(c) && c != '\t') return 0;
        line_start = false;
    }
    return 1;
}

// Gives the offset of the LF that ends the logical line, or len when there is none. An LF followed
// by a blank or tab is a fold and is passed over: in "A: 1\r\n 2\r\nB" the result is 9, not 5. A
// CR before the LF is still part of the counted line.
uint32_t http_header_line_len(const char* text, uint32_t len) {
    if (text == nullptr) return 0;
    for (uint32_t i = 0; i < len; ++i) {
        if (text[i] == '\n' && (i + 1 >= len || !is_blank(text[i + 1]))) return i;
    }
    return len;
}

// Takes the number after the first space that follows "HTTP": "HTTP/1.1 206 Partial Content" gives
// 206. The status is written only on success.
int32_t http_parse_status(const char* line, uint32_t len, uint32_t* status) {
    if (line == nullptr || status == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t n = len < kStatusLineMax ? len : kStatusLineMax;
    const size_t http = find_exact(line, n, "HTTP");
    if (http == kNpos) return HTTP_ERR_BAD_STATUS_LINE;
    const char* space = static_cast<const char*>(std::memchr(line + http, ' ', n - http));
    if (space == nullptr) return HTTP_ERR_BAD_STATUS_LINE;
    const char* token = space + 1;
    const char* end = line + n;
    const char* token_end = token;
    while (token_end < end && *token_end != ' ' && *token_end != '\r') ++token_end;
    // Happens when a second space or the line end comes directly after the first space.
    if (token_end == token) return HTTP_ERR_BAD_STATUS_LINE;
    uint32_t value = 0;
    // Stops at the first character that is no digit, so "200x" reads as 200, and text without a
    // leading digit leaves 0 for the check below.
    for (const char* p = token; p < token_end && p < token + kStatusNumberMax && is_digit(*p); ++p) {
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value == 0) return HTTP_ERR_STATUS_ZERO;
    *status = value;
    return 0;
}

// Stores one header value in its field. Texts are kept as pointers into the reply buffer with a
// length, without a terminator, so they hold only while that buffer stays in place and unchanged.
// When a text header such as Location is repeated, the last one wins.
int32_t http_header_set_field(HTTP_RESPONSE_HEADER* h, uint32_t index, char* line, char* value, uint32_t len) {
    switch (index) {
        case kContentType:
            if (starts_ci(value, len, "text/html")) h->not_html = 0;
            if (find_ci(value, len, "vnd.wap.") != kNpos) h->wap_page = 1;
            break;
        case kTransferEncoding:
            if (starts_ci(value, len, "chunked")) h->chunked = 1;
            break;
        case kLocation:
        case kLocationLower:
            h->location = value;
            h->location_len = len;
            break;
        case kContentRange:
            set_content_range(h, value, len);
            break;
        case kContentLength: {
            // A list of one repeated number counts as that number (RFC 9110,
            // 8.6); anything else, an overflow or a second line with another
            // number leaves the body's end unknown: the reply is refused.
            uint64_t v = 0;
            bool ok = true;
            bool first = true;
            // The test includes at == len so that an empty item after a last comma is still looked
            // at and refused. "42, 42" gives 42, while "42, 43" and "42," do not pass.
            for (uint32_t at = 0; ok && at <= len;) {
                const char* comma = static_cast<const char*>(std::memchr(value + at, ',', len - at));
                const uint32_t stop = comma != nullptr ? static_cast<uint32_t>(comma - value) : len;
                uint32_t b = at, e = stop;
                while (b < e && is_blank(value[b])) ++b;
                while (e > b && is_blank(value[e - 1])) --e;
                uint64_t item = 0;
                ok = parse_u64(value + b, e - b, &item) && (first || item == v);
                v = item;
                first = false;
                at = stop + 1;
            }
            if (!ok || (h->has_content_length && h->content_length != v)) {
                // Only recorded here: the parse itself can still succeed, so whoever uses the
                // length has to look at this flag too. A length from an earlier line stays stored.
                h->bad_content_length = 1;
            } else {
                h->content_length = v;
                h->has_content_length = 1;
            }
            break;
        }
        case kAcceptRanges:
            // A value such as "none" turns ranges off. Without this header accept_ranges keeps its
            // default of 1.
            if (!starts_ci(value, len, "bytes")) h->accept_ranges = 0;
            break;
        case kContentDisposition:
            set_disposition(h, value, len);
            break;
        case kConnection:
            if (starts_ci(value, len, "close")) h->keep_alive = 0;
            break;
        case kLastModified:
            h->last_modified = value;
            h->last_modified_len = len;
            break;
        case kSetCookie:
            // "Set-Cookie: v" read from its "Cookie:" on: a request header as it stands.
            h->cookie = line + 4;
            // Counts from the "C" of "Cookie:" to the end of the value: "Set-Cookie: a=1" leaves
            // the 11 characters "Cookie: a=1".
            h->cookie_len = static_cast<uint32_t>(value + len - h->cookie);
            break;
        case kContentEncoding:
            h->content_encoding = value;
            h->content_encoding_len = len;
            break;
        default:
            break;
    }
    return 0;
}

int32_t http_header_parse_line(HTTP_RESPONSE_HEADER* h, char* line, uint32_t len) {
    if (h == nullptr || line == nullptr) return ERR_INVALID_ARGUMENT;
    if (len > kHeaderLineMax) len = kHeaderLineMax;
    if (len > 0 && line[len - 1] == '\r') --len;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
    // A line without a colon or without a name is skipped, not treated as an error, so one odd
    // line does not spoil the reply.
    if (colon == nullptr || colon == line) return 0;
    const size_t name_len = static_cast<size_t>(colon - line);
    char* value = line + name_len + 1;
    char* end = line + len;
    while (value < end && is_space(*value)) ++value;
    while (end > value && is_space(end[-1])) --end;
    // An empty value counts as a missing header, and the field keeps what it had.
    if (end == value) return 0;
    for (uint32_t i = 0; i < kNameCount; ++i) {
        // The name is compared up to the colon without trimming, so a blank before the colon keeps
        // it from matching.
        if (equals_ci(line, name_len, kNames[i])) {
            return http_header_set_field(h, i, line, value, static_cast<uint32_t>(end - value));
        }
    }
    return 0;
}

// Parses the head collected so far in h->buf and can be called again as more bytes arrive. It
// finds the blank line first, joins folded lines, then reads the status line and each header line.
// Until the blank line is there it returns HTTP_ERR_HEAD_INCOMPLETE with the fields at their
// defaults.
int32_t http_header_parse(HTTP_RESPONSE_HEADER* h) {
    if (h == nullptr) return ERR_INVALID_ARGUMENT;
    // Drops the results of an earlier call, so nothing from a previous reply in the same record
    // remains.
    clear_fields(h);
    char* buf = h->buf;
    const uint32_t len = usable_len(h);
    // 1. Start and end of the head.
    const size_t start = find_exact(buf, len, "HTTP/");
    if (start == kNpos) return HTTP_ERR_HEAD_INCOMPLETE;
    size_t last_lf = kNpos;  // the line end before the blank line
    size_t body_off = 0;
    for (size_t i = start; i < len; ++i) {
        if (buf[i] != '\n') continue;
        // The blank line may be a bare LF or CR LF. In "HTTP/1.1 200 OK\r\n\r\nabc" the first LF
        // is at 16, and the body starts at 19.
        if (i + 1 < len && buf[i + 1] == '\n') {
            last_lf = i;
            body_off = i + 2;
            break;
        }
        if (i + 2 < len && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
            last_lf = i;
            body_off = i + 3;
            break;
        }
    }
    if (last_lf == kNpos) return HTTP_ERR_HEAD_INCOMPLETE;
    // Folded lines are joined: the line end before a blank or tab becomes blanks.
    for (size_t i = start; i < last_lf; ++i) {
        // Done in place and without changing the length, so the offsets found above stay right.
        // Otherwise a folded value would keep a line end in its middle. The buffer's own text is
        // altered by this.
        if (buf[i] == '\n' && is_blank(buf[i + 1])) {
            buf[i] = ' ';
            if (i > start && buf[i - 1] == '\r') buf[i - 1] = ' ';
        }
    }
    // 2. Status line.
    const uint32_t head_len = static_cast<uint32_t>(last_lf + 1);
    uint32_t p = static_cast<uint32_t>(start);
    uint32_t line_len = http_header_line_len(buf + p, head_len - p);
    uint32_t status = 0;
    int32_t ret = http_parse_status(buf + p, line_len, &status);
    if (ret != 0) {
        clear_fields(h);
        return ret;
    }
    // 3, 4. Header lines.
    for (p += line_len + 1; p < head_len; p += line_len + 1) {
        line_len = http_header_line_len(buf + p, head_len - p);
        http_header_parse_line(h, buf + p, line_len);
    }
    // A length that disagrees with the span it claims to carry.
    if (h->has_range_span) {
        const bool reversed = h->range_end < h->range_start;
        // The range end is inclusive, so an end equal to the total is already one byte too far.
        const bool past_total = h->has_range_total && h->range_end >= h->range_total;
        // The span 100-199 needs a length of 100, compared as 100 - 1 against 199 - 100. Adding 1
        // to the span instead could overflow, and a length of 0 is tested first because
        // subtracting from it would wrap.
        const bool other_length = !reversed && h->has_content_length &&
                                  (h->content_length == 0 || h->content_length - 1 != h->range_end - h->range_start);
        if (reversed || past_total || other_length) {
            clear_fields(h);
            return HTTP_ERR_BAD_FILE;
        }
    }
    // Written last, so within this function a status other than 0 means the whole head was
    // accepted.
    h->status = status;
    // Points at body bytes that arrived together with the head; body_len is 0 when there are none
    // yet.
    h->body = buf + body_off;
    h->body_len = static_cast<uint32_t>(len - body_off);
    return 0;
}

// Gives the buffer back to its pool and returns the record to its defaults. The pool pointer is
// kept so that a new buffer can be taken from it. Texts that pointed into the buffer, such as
// location or cookie, are gone with it. A buffer without a pool is not freed here.
int32_t http_header_reset(HTTP_RESPONSE_HEADER* h) {
    if (h == nullptr) return ERR_INVALID_ARGUMENT;
    if (h->buf != nullptr && h->buf_pool != nullptr) mpool_free(h->buf_pool, h->buf);
    MPOOL* pool = h->buf_pool;
    std::memset(h, 0, sizeof(*h));
    h->buf_pool = pool;
    h->accept_ranges = 1;
    h->keep_alive = 1;
    h->not_html = 1;
    return 0;
}

// Removes the Set-Cookie lines from the raw head in place. from must be the start of a header
// line, past the status line. As later bytes move forward, it belongs before http_header_parse,
// whose pointers would no longer fit.
int32_t http_header_strip_cookies(HTTP_RESPONSE_HEADER* h, uint32_t from) {
    if (h == nullptr) return ERR_INVALID_ARGUMENT;
    char* buf = h->buf;
    uint32_t len = usable_len(h);
    uint32_t p = from;
    while (p < len) {
        // The blank line ends the head: the body is left alone.
        if (buf[p] == '\n' || (buf[p] == '\r' && p + 1 < len && buf[p + 1] == '\n')) break;
        const uint32_t line_len = http_header_line_len(buf + p, len - p);
        const uint32_t lf = p + line_len;
        // Only complete lines: the byte after the line end shows it is not folded on.
        if (lf + 1 >= len) break;
        if (starts_ci(buf + p, line_len, "Set-Cookie:")) {
            // The next line moves to p, so p does not advance. A line of 16 bytes with its CR
            // takes 17 off the length, the LF included.
            std::memmove(buf + p, buf + lf + 1, len - lf - 1);
            len -= lf + 1 - p;
        } else {
            p = lf + 1;
        }
    }
    h->buf_len = len;
    return 0;
}

// Prepares raw received bytes for parsing: whatever precedes "HTTP/" is dropped so the reply
// starts at the front of the buffer, then complete Set-Cookie lines are removed.
int32_t http_header_normalize(HTTP_RESPONSE_HEADER* h) {
    if (h == nullptr) return ERR_INVALID_ARGUMENT;
    char* buf = h->buf;
    const uint32_t len = usable_len(h);
    const size_t start = find_exact(buf, len, "HTTP/");
    if (start == kNpos) {
        // Keep a tail that may be the beginning of "HTTP/".
        uint32_t keep = len < 4 ? len : 4;
        while (keep > 0 && std::memcmp(buf + len - keep, "HTTP/", keep) != 0) --keep;
        // A buffer ending in "xxHT" keeps "HT", so a mark split over two reads is still found once
        // the rest arrives. At most 4 bytes can be such a part, since "HTTP/" has 5.
        if (keep > 0) std::memmove(buf, buf + len - keep, keep);
        h->buf_len = keep;
        return 0;
    }
    if (start > 0) std::memmove(buf, buf + start, len - start);
    h->buf_len = len - static_cast<uint32_t>(start);
    const uint32_t status_len = http_header_line_len(buf, h->buf_len);
    // The status line has not ended yet, so there is no header line to look at.
    if (status_len >= h->buf_len) return 0;
    return http_header_strip_cookies(h, status_len + 1);
}
