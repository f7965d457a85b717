// HTTP resource: one HTTP or HTTPS server URL of a task.
#include "engine/kernel/http_resource.h"

#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/kernel/http_message.h"
#include "engine/kernel/http_tls.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/str_util.h"

namespace {

constexpr uint32_t kPoolCount = 10;
// These limits count characters without the terminator, so http_resource_get_stat_query sizes its
// value buffers one larger.
constexpr uint32_t kUiValueMax = 127;     // u4
constexpr uint32_t kSpecIdValueMax = 63;  // u24
constexpr uint32_t kOsTextMax = 62;       // u6, u8

// Null until http_resource_module_init has run. http_resource_create refuses to work while it is
// null, and http_resource_destroy gives its block back here.
MPOOL* g_pool = nullptr;
// Compared as a prefix of a resource's host. While it is empty, no resource collects statistics.
char g_stat_host[SETTINGS_TEXT_SIZE] = {};
// One buffer shared by all resources: the text returned by http_resource_get_stat_query is
// overwritten by the next call that builds a query, so a caller has to use or copy it before then.
char g_query[HTTP_RESOURCE_STAT_QUERY_SIZE] = {};

// The cast relies on the base RESOURCE standing at the start of HTTP_RESOURCE. A null pointer and
// a resource of another type both give null.
HTTP_RESOURCE* as_http(RESOURCE* res) {
    return res != nullptr && res->type == RESOURCE_TYPE_HTTP ? reinterpret_cast<HTTP_RESOURCE*>(res) : nullptr;
}

// Folds ASCII letters only and does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty prefix matches every text, so a caller whose prefix may be empty has to test for that
// first. A text that ends before the prefix does is no match.
bool starts_ci(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        if (*text == '\0' || lower(*text) != lower(*prefix)) return false;
    }
    return true;
}

bool has_ctl(const char* s, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could turn negative where char is
        // signed and be counted as control characters.
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// Clearing the pointer after the free makes a second call harmless and lets the setters free the
// old text before they know whether there is a new one.
void free_text(char** text) {
    if (*text != nullptr) pw_free(*text);
    *text = nullptr;
}

// A terminated copy of text[0..len) from the engine allocator.
int32_t copy_text(const char* text, size_t len, char** out) {
    void* mem = nullptr;
    // The source needs no terminator of its own, because the extra byte holds the one written
    // below. The caller owns the copy and releases it with pw_free.
    const int32_t ret = pw_malloc(len + 1, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    std::memcpy(mem, text, len);
    static_cast<char*>(mem)[len] = '\0';
    *out = static_cast<char*>(mem);
    return 0;
}

// RFC 3986 scheme: a letter, then letters, digits, "+", "-" or ".".
bool is_scheme(const char* text, size_t len) {
    if (len == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) return false;
    for (size_t i = 1; i < len; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The "." and ".." segments of a path taken out (RFC 3986, 5.2.4); a ".."
// never climbs above the root.
std::string remove_dot_segments(std::string in) {
    // Segments move from the front of in to the end of out. For "/a/b/../c", out grows to "/a/b",
    // the "/../" cuts it back to "/a", and "/c" makes it "/a/c". Every pass shortens in, so the
    // loop ends. Callers take the query off first, since dots in a query are not path segments.
    std::string out;
    while (!in.empty()) {
        if (in.rfind("../", 0) == 0) {
            in.erase(0, 3);
        } else if (in.rfind("./", 0) == 0) {
            in.erase(0, 2);
        } else if (in.rfind("/./", 0) == 0) {
            // Two characters go, not three: the second "/" stays in place as the start of the next
            // segment.
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.rfind("/../", 0) == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            // Drops the last segment of out together with its leading "/". When out is already
            // empty it stays empty, which is what stops ".." at the root.
            const size_t cut = out.rfind('/');
            out.resize(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            // The search starts at index 1 so that a leading "/" travels with its segment: "/a/b"
            // first yields "/a" and leaves "/b".
            const size_t next = in.find('/', 1);
            out += in.substr(0, next);
            in.erase(0, next == std::string::npos ? in.size() : next);
        }
    }
    return out;
}

// Copies a parsed URL, pointing its directory and file name into the copy.
void copy_url(const URL_INFO& from, URL_INFO* to) {
    // dir and file_name are pointers into the record's own path array, so after the raw copy they
    // still point into the source. They are moved over by their offset, as the copy would
    // otherwise dangle once a source on the stack is gone. The two records must not overlap.
    std::memcpy(to, &from, sizeof(URL_INFO));
    if (from.dir != nullptr) to->dir = to->path + (from.dir - from.path);
    if (from.file_name != nullptr) to->file_name = to->path + (from.file_name - from.path);
}

// ---- file names ----

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Copies the candidate into out when, normalised with ext, it is a valid file
// name that fits; a candidate as long as out or longer is refused.
bool accept_candidate(const char* text, size_t len, const char* ext, char* out, uint32_t out_len) {
    // Both length tests leave room for the terminator, which the zeroed work buffer supplies. Each
    // refusal leaves out untouched.
    if (text == nullptr || len == 0 || len >= out_len || len >= URL_FILE_NAME_BUF) return false;
    char work[URL_FILE_NAME_BUF] = {};
    std::memcpy(work, text, len);
    if (file_name_normalize(work, ext) != 1) return false;
    // "." and ".." are refused separately because they name directories.
    if (pw_is_valid_file_name(work) != 1 || is_dot_name(work)) return false;
    // Normalising may have changed the length, so the fit in out is tested again on the final
    // text.
    const size_t n = std::strlen(work);
    if (n >= out_len) return false;
    std::memcpy(out, work, n + 1);
    return true;
}

// The extension of a disposition name (from its last ".") when it is a known pattern.
bool disposition_ext(const char* name, char* ext, size_t ext_size) {
    // The extension includes its dot: "a.tar.gz" gives ".gz".
    const char* dot = std::strrchr(name, '.');
    // ext_size must not be larger than the 64 bytes of probe, since this one test guards both
    // copies.
    if (dot == nullptr || std::strlen(dot) >= ext_size) return false;
    char probe[64] = {};
    std::memcpy(probe, dot, std::strlen(dot));
    if (url_known_dynamic_suffix(probe, nullptr) != 1) return false;
    std::memcpy(ext, dot, std::strlen(dot) + 1);
    return true;
}

bool url_candidate(const URL_INFO* u, char* out, uint32_t out_len) {
    return u != nullptr && u->file_name != nullptr &&
           accept_candidate(u->file_name, u->file_name_len, u->ext, out, out_len);
}

// ---- statistics ----

uint32_t since(uint32_t later, uint32_t earlier) {
    // The unsigned subtraction is right across a wrap of the counter: later 5 and earlier
    // 0xFFFFFFFB give 10. Read as signed, a later mark that lies before the earlier one turns
    // negative and is reported as 0; for example 0 and 1000 give -1000, hence 0.
    const int32_t d = static_cast<int32_t>(later - earlier);
    return d < 0 ? 0u : static_cast<uint32_t>(d);
}

// The value after key in the own URL's file-name text (to the end of its
// path), up to the next "&", at most max characters.
void query_value(const URL_INFO& url, const char* key, uint32_t max, char* out) {
    // out must hold max + 1 characters and is empty when the key is not found. The keys passed in
    // begin with "&", so they match a parameter that follows another one: in
    // "f.apk?a=1&ui=12&specid=7" the key "&ui=" gives "12".
    out[0] = '\0';
    if (url.file_name == nullptr) return;
    const char* at = std::strstr(url.file_name, key);
    if (at == nullptr) return;
    at += std::strlen(key);
    size_t n = std::strcspn(at, "&");
    if (n > max) n = max;
    std::memcpy(out, at, n);
    out[n] = '\0';
}

// The device model and system version, escaped as a URL component, cut to
// 62 characters without splitting an escape.
void os_text(char* out) {
    char os[64] = {};
    char escaped[256] = {};
    // Set before the first call that can fail, so the query then carries an empty value.
    out[0] = '\0';
    if (pw_get_os_version(os, sizeof(os)) != 0) return;
    if (url_escape_component(os, escaped, sizeof(escaped)) < 0) return;
    size_t n = std::strlen(escaped);
    // An escape takes three characters, so a cut can fall after its "%" or after its first digit.
    // With 62 characters kept, a "%" at index 61 brings the length to 61, and one at index 60
    // brings it to 60.
    if (n > kOsTextMax) {
        n = kOsTextMax;
        if (escaped[n - 1] == '%')
            n -= 1;
        else if (n >= 2 && escaped[n - 2] == '%')
            n -= 2;
    }
    std::memcpy(out, escaped, n);
    out[n] = '\0';
}

}  // namespace

// The pool is created once; a repeated call keeps it and only reads the statistics host again.
int32_t http_resource_module_init(void) {
    if (g_pool == nullptr) {
        const int32_t ret = mpool_create(sizeof(HTTP_RESOURCE), kPoolCount, 0, &g_pool);
        if (ret != 0) return ret;
    }
    char host[SETTINGS_TEXT_SIZE] = {};
    // The default goes in first, so it stands if the setting leaves the buffer alone.
    pw_strncpy(host, HTTP_RESOURCE_STAT_HOST_DEFAULT, sizeof(host) - 1);
    settings_get_str(HTTP_RESOURCE_STAT_HOST_KEY, host);
    std::memcpy(g_stat_host, host, sizeof(g_stat_host));
    return 0;
}

// Resources have to be destroyed before this runs, because http_resource_destroy returns their
// blocks to this pool. Afterwards http_resource_create fails until the module is initialised
// again.
int32_t http_resource_module_uninit(void) {
    if (g_pool != nullptr) mpool_destroy(g_pool);
    g_pool = nullptr;
    return 0;
}

// On success the caller owns *out and ends it with http_resource_destroy. Once the arguments are
// accepted, *out is null on every failure. A nonzero origin raises the resource's level and makes
// it a candidate for statistics.
int32_t http_resource_create(const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                             uint32_t origin, RESOURCE** out) {
    if (url == nullptr || out == nullptr || g_pool == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    if (url_len > HTTP_RESOURCE_MAX_URL_LEN) return HTTP_ERR_BAD_URL;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    // The zeroed block gives null text pointers, cleared flags and empty time marks, which the
    // setters and http_resource_destroy rely on when they free or test these fields.
    std::memset(mem, 0, sizeof(HTTP_RESOURCE));
    auto* res = static_cast<HTTP_RESOURCE*>(mem);
    // Parsed straight into the resource, so the URL's inner pointers refer to the resource's own
    // memory. An ftp URL may parse, but it is refused here.
    if (url_parse(url, url_len, &res->url) != 0 ||
        (res->url.scheme != URL_SCHEME_HTTP && res->url.scheme != URL_SCHEME_HTTPS)) {
        mpool_free(g_pool, res);
        return HTTP_ERR_BAD_URL;
    }
    // The referrer is kept when it parses; a text that could not stand in a
    // header line is not.
    if (referrer != nullptr && referrer_len > 0 && referrer_len <= HTTP_RESOURCE_MAX_URL_LEN) {
        // referrer_len is an upper bound; an earlier terminator ends the text.
        const size_t n = strnlen(referrer, referrer_len);
        URL_INFO parsed;
        // A referrer that fails either test is dropped without an error, and creation goes on
        // without it. Only a failed allocation for the copy ends the creation.
        if (!has_ctl(referrer, n) && url_parse(referrer, static_cast<uint32_t>(n), &parsed) == 0) {
            ret = copy_text(referrer, n, &res->referrer);
            if (ret != 0) {
                // The block alone goes back: no text is attached yet and resource_init has not
                // run, so there is no base to undo.
                mpool_free(g_pool, res);
                return ret;
            }
        }
    }
    resource_init(&res->base, RESOURCE_TYPE_HTTP);
    res->origin = origin;
    res->accepts_ranges = 1;
    res->keep_alive = 1;
    if (origin) {
        resource_set_level(&res->base, RESOURCE_LEVEL_CDN);
        // The match is a case-insensitive prefix, so "dl.example" covers "dl.example.com". The
        // test for an empty setting comes first because an empty prefix would match every host.
        if (g_stat_host[0] != '\0' && starts_ci(res->url.host, g_stat_host)) {
            res->stat.stats_on = 1;
            // created_s is the clock time sent as it is, while created_ms is the tick from which
            // durations are counted.
            pw_time(&res->stat.created_s);
            res->stat.created_ms = pw_now_ms();
        }
    }
    *out = &res->base;
    return 0;
}

// Takes the address of the caller's pointer and clears it on success. A resource of another type
// is left as it was, with ERR_GENERIC.
int32_t http_resource_destroy(RESOURCE** res) {
    if (res == nullptr || *res == nullptr) return ERR_INVALID_ARGUMENT;
    HTTP_RESOURCE* r = as_http(*res);
    if (r == nullptr) return ERR_GENERIC;
    if (r->stat.stats_on) r->stat.end_ms = pw_now_ms();
    free_text(&r->cookie);
    free_text(&r->referrer);
    free_text(&r->disposition_name);
    if (r->redirect != nullptr) pw_free(r->redirect);
    r->redirect = nullptr;
    // The base is closed while its memory is still owned; the block returns to the pool last.
    resource_uninit(&r->base);
    mpool_free(g_pool, r);
    *res = nullptr;
    return 0;
}

// The pointer leads into the resource and ends with it. Null also stands for a URL without a host.
URL_INFO* http_resource_get_url_info(HTTP_RESOURCE* res) {
    return res != nullptr && res->url.host[0] != '\0' ? &res->url : nullptr;
}

// Null until a redirect has been accepted. The record is reused, so a later redirect changes the
// contents behind a pointer obtained earlier.
URL_INFO* http_resource_get_redirect_url_info(HTTP_RESOURCE* res) { return res != nullptr ? res->redirect : nullptr; }

const char* http_resource_get_referrer(HTTP_RESOURCE* res) { return res != nullptr ? res->referrer : nullptr; }

// The old name is freed first, so null or empty text clears it and a failed copy leaves none. For
// the same reason text must not point at the stored name. A text over the limit is cut, not
// refused.
int32_t http_resource_set_disposition_name(HTTP_RESOURCE* res, const char* text, uint32_t len) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    free_text(&res->disposition_name);
    if (text == nullptr || len == 0) return 0;
    size_t n = strnlen(text, len);
    if (n > HTTP_RESOURCE_MAX_DISPOSITION_LEN) n = HTTP_RESOURCE_MAX_DISPOSITION_LEN;
    if (n == 0) return 0;
    return copy_text(text, n, &res->disposition_name);
}

// Gives 1 with out filled, or 0. One source is chosen by the flags of the URLs, and if its name is
// refused the other sources of that step are not tried. A disposition name, once set, also keeps
// both URLs out of the last resort.
int32_t http_resource_get_file_name(HTTP_RESOURCE* res, char* out, uint32_t out_len, uint32_t fallback) {
    if (res == nullptr || out == nullptr || out_len == 0) return 0;
    const URL_INFO* own = &res->url;
    // A redirect wins over the own URL when it names a known type without a query and the own URL
    // has one: "/get?id=5" redirected to "/files/movie.mp4" gives "movie.mp4".
    const URL_INFO* redirect = res->redirect;
    // 1. A disposition name is the only candidate, and only with a known extension.
    if (res->disposition_name != nullptr) {
        char ext[64] = {};
        if (disposition_ext(res->disposition_name, ext, sizeof(ext)) &&
            accept_candidate(res->disposition_name, std::strlen(res->disposition_name), ext, out, out_len)) {
            return 1;
        }
    } else if (redirect != nullptr && redirect->known_type && !redirect->has_query && own->has_query) {
        // 2. Otherwise the URL that names a known type.
        if (url_candidate(redirect, out, out_len)) return 1;
    } else if (own->known_type) {
        if (url_candidate(own, out, out_len)) return 1;
    } else if (redirect != nullptr && redirect->known_type && !redirect->has_query) {
        if (url_candidate(redirect, out, out_len)) return 1;
    }
    // Without fallback the caller learns that no source gave a name with a known type, and can
    // decide for itself.
    if (!fallback) return 0;
    // 3. The last resort, normalised without a default extension.
    if (res->disposition_name != nullptr) {
        return accept_candidate(res->disposition_name, std::strlen(res->disposition_name), "", out, out_len) ? 1 : 0;
    }
    // The last resort looks at the own URL only; a name from the redirect is not considered here.
    if (own->file_name != nullptr) {
        return accept_candidate(own->file_name, own->file_name_len, "", out, out_len) ? 1 : 0;
    }
    // Reached when the own URL has no file name at all: host "example.com" gives
    // "example.com.html". The 8 extra bytes hold ".html".
    char page[sizeof(own->host) + 8] = {};
    pw_snprintf(page, sizeof(page), "%s.html", own->host);
    return accept_candidate(page, std::strlen(page), "", out, out_len) ? 1 : 0;
}

// Takes the host from the request text as sent and the address from the connected socket. The
// first request with a Host line settles both: later calls return early, even if the first one had
// no usable peer address.
int32_t http_resource_note_host(HTTP_RESOURCE* res, const char* request, int32_t sock) {
    if (res == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    if (res->host_name[0] != '\0') return 0;
    // The Host line itself (not a header whose name ends in "Host").
    const char* at = std::strstr(request, "\r\nHost: ");
    if (at == nullptr) return 0;
    // Skips the 8 characters of the search text, its leading CR LF included.
    at += 8;
    const char* end = std::strstr(at, "\r\n");
    size_t n = end != nullptr ? static_cast<size_t>(end - at) : std::strlen(at);
    if (n > HTTP_RESOURCE_HOST_VALUE_MAX) n = HTTP_RESOURCE_HOST_VALUE_MAX;
    std::memcpy(res->host_name, at, n);
    res->host_name[n] = '\0';
    // Pin the address this connection reached for the host (its port dropped).
    struct sockaddr_in peer {};
    // Only IPv4 peers are pinned. Without a usable peer the host name noted above still stands,
    // and the call counts as a success.
    if (sock < 0 || pw_getpeername(sock, &peer) != 0 || peer.sin_family != AF_INET) return 0;
    char ip[32] = {};
    pw_ip_to_text(peer.sin_addr.s_addr, ip, sizeof(ip));
    // Worked on as a copy, because host_name keeps its port: "example.com:8080" stays in the
    // resource while the cache entry is made for "example.com".
    char host[HTTP_RESOURCE_HOST_NAME_SIZE] = {};
    std::memcpy(host, res->host_name, n + 1);
    char* colon = std::strrchr(host, ':');
    if (colon != nullptr) *colon = '\0';
    socket_dns_cache_add(host, ip, 1);
    return 0;
}

const char* http_resource_get_host(HTTP_RESOURCE* res) {
    return res != nullptr && res->host_name[0] != '\0' ? res->host_name : nullptr;
}

int32_t http_resource_note_last_modified(HTTP_RESOURCE* res) {
    (void)res;
    return 0;
}

uint32_t http_resource_accepts_ranges(HTTP_RESOURCE* res) { return res != nullptr ? res->accepts_ranges : 0; }

// Ties the cookie to the resource's own host; http_resource_set_cookie_from is for one that
// belongs to another host.
int32_t http_resource_set_cookie(HTTP_RESOURCE* res, const char* text, uint32_t max_len) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    return http_resource_set_cookie_from(res, text, max_len, res->url.host);
}

// Stores complete header lines that end in CR LF, ready to be put into a request head, and the
// host they belong to. Empty text removes the cookie. text must not point at the stored cookie,
// which is freed before the copy is made.
int32_t http_resource_set_cookie_from(HTTP_RESOURCE* res, const char* text, uint32_t max_len, const char* host) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    size_t n = text != nullptr ? strnlen(text, max_len) : 0;
    // A cut between CR and LF leaves a CR that the line end replaces.
    if (n > 0 && text[n - 1] == '\r') --n;
    // Checked before the old cookie is released, so a refused text leaves the old one in use.
    if (n > 0 && !http_header_lines_valid(text, static_cast<uint32_t>(n))) return ERR_INVALID_ARGUMENT;
    free_text(&res->cookie);
    // Lines and host are cleared together: if the allocation below fails, the resource has no
    // cookie, not an old host with no lines.
    res->cookie_host[0] = '\0';
    if (n == 0) return 0;
    const bool add_line_end = text[n - 1] != '\n';
    void* mem = nullptr;
    // Room for the text, a CR LF if it is lacking, and the terminator: 10 characters without a
    // line end take 13 bytes.
    const int32_t ret = pw_malloc(n + (add_line_end ? 2 : 0) + 1, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    char* lines = static_cast<char*>(mem);
    std::memcpy(lines, text, n);
    if (add_line_end) {
        lines[n++] = '\r';
        lines[n++] = '\n';
    }
    lines[n] = '\0';
    res->cookie = lines;
    // A null host means the resource's own.
    pw_strncpy(res->cookie_host, host != nullptr ? host : res->url.host, sizeof(res->cookie_host) - 1);
    return 0;
}

const char* http_resource_get_cookie(HTTP_RESOURCE* res) { return res != nullptr ? res->cookie : nullptr; }

const char* http_resource_get_cookie_for(HTTP_RESOURCE* res, const URL_INFO* target) {
    if (res == nullptr || res->cookie == nullptr || target == nullptr || res->cookie_host[0] == '\0') return nullptr;
    return pw_strcasecmp(target->host, res->cookie_host) == 0 ? res->cookie : nullptr;
}

int32_t http_resource_set_post(HTTP_RESOURCE* res, uint64_t content_length) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->post = 1;
    res->content_length = content_length;
    return 0;
}

uint64_t http_resource_get_content_length(HTTP_RESOURCE* res) { return res != nullptr ? res->content_length : 0; }

int32_t http_resource_set_accept_gzip(HTTP_RESOURCE* res, uint32_t flag) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->accept_gzip = flag;
    return 0;
}

uint32_t http_resource_get_accept_gzip(HTTP_RESOURCE* res) { return res != nullptr ? res->accept_gzip : 0; }

int32_t http_resource_set_gzip_body(HTTP_RESOURCE* res, uint32_t flag) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->gzip_body = flag;
    return 0;
}

uint32_t http_resource_get_gzip_body(HTTP_RESOURCE* res) { return res != nullptr ? res->gzip_body : 0; }

// Takes effect in http_resource_set_redirect_from. A redirect recorded before the flag was set is
// not checked again, so it has to be set before the first request.
int32_t http_resource_set_own_host_only(HTTP_RESOURCE* res, uint32_t flag) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->own_host_only = flag != 0 ? 1 : 0;
    return 0;
}

int32_t http_resource_set_api_res(HTTP_RESOURCE* res, uint32_t flag) {
    if (res == nullptr) return ERR_INVALID_ARGUMENT;
    res->api_res = flag;
    return 0;
}

// Accepts a resource of any type, so callers need not check it first; other types give 0.
uint32_t http_resource_is_api_res(const RESOURCE* res) {
    if (res == nullptr || res->type != RESOURCE_TYPE_HTTP) return 0;
    return reinterpret_cast<const HTTP_RESOURCE*>(res)->api_res;
}

// HTTP status codes and the engine's own codes come in through the same parameter. A code not
// listed, such as 500 or 503, gives 0.
int32_t http_resource_is_refusal(uint32_t err_code) {
    switch (static_cast<int32_t>(err_code)) {
        case 400:
        case 401:
        case 403:
        case 404:
        case 410:
        case HTTP_ERR_BAD_REDIRECT:
        case HTTP_ERR_BAD_FILE:
        case HTTP_ERR_TLS_UNKNOWN_ISSUER:
        case HTTP_ERR_TLS_HOST_MISMATCH:
        case HTTP_ERR_TLS_SELF_SIGNED:
        case HTTP_ERR_TLS_CERT_INVALID:
            return 1;
        default:
            return 0;
    }
}

// Resolves against the resource's own URL, which suits the first hop. When the reply came from a
// redirected URL, that URL has to be the base, through http_resource_set_redirect_from.
int32_t http_resource_set_redirect(HTTP_RESOURCE* res, const char* location, uint32_t len) {
    if (res == nullptr) return HTTP_ERR_BAD_REDIRECT;
    return http_resource_set_redirect_from(res, &res->url, location, len);
}

// Builds the new target in local records and writes the redirect record as its last step, so every
// failure leaves an earlier redirect as it was.
int32_t http_resource_set_redirect_from(HTTP_RESOURCE* res, const URL_INFO* base, const char* location, uint32_t len) {
    if (res == nullptr || base == nullptr || location == nullptr) return HTTP_ERR_BAD_REDIRECT;
    const size_t n = strnlen(location, len);
    // Control characters would reach the request line of the next request.
    if (n == 0 || n > HTTP_RESOURCE_MAX_URL_LEN || has_ctl(location, n)) return HTTP_ERR_BAD_REDIRECT;
    // The base may be the redirect record itself: it is read before that is written.
    URL_INFO from;
    copy_url(*base, &from);
    std::string ref(location, n);
    // A fragment stays with the client.
    const size_t hash = ref.find('#');
    // A location that is only a fragment, such as "#top", becomes empty here and is refused.
    if (hash != std::string::npos) ref.resize(hash);
    if (ref.empty()) return HTTP_ERR_BAD_REDIRECT;
    URL_INFO target;
    if (ref.size() >= 2 && ref[0] == '/' && ref[1] == '/') {
        // A network-path reference: the base's scheme, the rest whole.
        ref = std::string(url_scheme_prefix(from.scheme)) + ref.substr(2);
    }
    if (starts_ci(ref.c_str(), "http://") || starts_ci(ref.c_str(), "https://") || starts_ci(ref.c_str(), "ftp://")) {
        // 1. An absolute URL is taken whole (the parser yields http, https and ftp only).
        if (url_parse(ref.c_str(), static_cast<uint32_t>(ref.size()), &target) != 0) return HTTP_ERR_BAD_REDIRECT;
    } else {
        // 2. A reference resolved against the URL the reply answered (RFC
        // 3986, 5.2). A scheme before any "/", "?" names another kind of URL.
        const size_t first_colon = ref.find(':');
        // "mailto:x" is refused, while in "a/b:c" the colon comes after a "/" and belongs to a
        // relative path. With neither "/" nor "?" in the text the search gives npos, which is
        // larger than any index, so the colon still counts.
        if (first_colon != std::string::npos && first_colon < ref.find_first_of("/?") &&
            is_scheme(ref.data(), first_colon)) {
            return HTTP_ERR_BAD_REDIRECT;
        }
        // The path field carries the query too, so it is split here. The views point into from,
        // which outlives them.
        const std::string_view base_all(from.path);
        const size_t base_q = base_all.find('?');
        const std::string_view base_path = base_all.substr(0, base_q);
        std::string path;
        if (ref[0] == '/') {
            // The query is set aside before the dot segments are removed and then put back
            // unchanged: "/a/../b?x=/../y" becomes "/b?x=/../y".
            const size_t q = ref.find('?');
            path = remove_dot_segments(ref.substr(0, q)) + (q != std::string::npos ? ref.substr(q) : "");
        } else if (ref[0] == '?') {
            // Keeps the base's path and replaces its query: "/d/list?p=1" with "?p=2" gives
            // "/d/list?p=2".
            path = std::string(base_path.empty() ? "/" : base_path) + ref;
        } else {
            const size_t q = ref.find('?');
            // The reference replaces everything after the base path's last "/". Base "/a/b/c?x=1"
            // with "../d?y=2" merges to "/a/b/../d", which reduces to "/a/d", and the query makes
            // it "/a/d?y=2".
            const size_t last = base_path.rfind('/');
            const std::string merged =
                (last == std::string_view::npos ? std::string("/") : std::string(base_path.substr(0, last + 1))) +
                ref.substr(0, q);
            path = remove_dot_segments(merged) + (q != std::string::npos ? ref.substr(q) : "");
        }
        if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
        // Tested again because joining with the base can exceed the limit although the location
        // itself was within it.
        if (path.size() > HTTP_RESOURCE_MAX_URL_LEN) return HTTP_ERR_BAD_REDIRECT;
        // Scheme, host and port come from the base; only the path is then replaced.
        copy_url(from, &target);
        if (url_set_path(&target, path.c_str(), static_cast<uint32_t>(path.size())) != 0) return HTTP_ERR_BAD_REDIRECT;
    }
    // A resource that keeps to its own host follows only redirects that stay on it.
    if (res->own_host_only && (target.scheme != res->url.scheme || target.port != res->url.port ||
                               pw_strcasecmp(target.host, res->url.host) != 0)) {
        return HTTP_ERR_OFF_HOST_REDIRECT;
    }
    // 3. Into the redirect record, allocated once.
    if (res->redirect == nullptr) {
        // Allocated at the first redirect, reused by later ones and freed in
        // http_resource_destroy.
        void* mem = nullptr;
        const int32_t ret = pw_malloc(sizeof(URL_INFO), &mem);
        if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
        res->redirect = static_cast<URL_INFO*>(mem);
    }
    copy_url(target, res->redirect);
    return 0;
}

const char* http_resource_get_stat_query(HTTP_RESOURCE* res) {
    if (res == nullptr || !res->stat.stats_on) return nullptr;
    HTTP_RESOURCE_STAT& s = res->stat;
    // The first call fixes the end time, so repeated calls report the same total duration.
    if (s.end_ms == 0) s.end_ms = pw_now_ms();
    char version[SETTINGS_TEXT_SIZE] = {};
    settings_get_str("system.ui_version", version);
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    // A failure is not fatal: the query then carries an empty id.
    if (pw_get_peer_id(peer_id, sizeof(peer_id)) != 0) peer_id[0] = '\0';
    peer_id[PW_PEER_ID_LEN] = '\0';
    char ui[kUiValueMax + 1] = {};
    query_value(res->url, "&ui=", kUiValueMax, ui);
    char spec_id[kSpecIdValueMax + 1] = {};
    query_value(res->url, "&specid=", kSpecIdValueMax, spec_id);
    char os[kOsTextMax + 1] = {};
    os_text(os);
    uint32_t now_s = 0;
    pw_time(&now_s);
    // Computed once because it is sent as a value and also divides the byte count below.
    const uint32_t total_ms = since(s.end_ms, s.created_ms);
    // The arguments have to stay in the order of the u1 to u25 fields. The average rate is in
    // bytes per millisecond: 5000000 bytes in 999 ms give 5000. The added 1 prevents a division by
    // zero, and widening to 64 bits first keeps that sum from wrapping.
    pw_snprintf(g_query, HTTP_RESOURCE_STAT_QUERY_SIZE - 1,
                "u1=%s&u2=%s&u3=%s&u4=%s&u5=%u&u6=%s&u7=0x%X&u8=%s&u9=%u&u10=%u&u11=%u&u12=%u&u13=%u&u14=%u&u15=%u&"
                "u16=%u&u17=%u&u18=%u&u19=%u&u20=%u&u21=%llu&u22=%llu&u23=%llu&u24=%s&u25=%s",
                version, peer_id, pw_get_device_id(), ui, now_s, os, pw_get_network_type(), os, s.created_s,
                since(s.connect_ms, s.created_ms), since(s.reply_ms, s.connect_ms), s.reply_status,
                since(s.redirect_connect_ms, s.reply_ms), since(s.redirect_reply_ms, s.redirect_connect_ms),
                s.redirect_status, since(s.first_data_ms, s.redirect_reply_ms),
                since(s.data_100k_ms, s.redirect_reply_ms), since(s.mark_a_ms, s.created_ms), s.mark_b, total_ms,
                static_cast<unsigned long long>(res->size), static_cast<unsigned long long>(s.bytes),
                static_cast<unsigned long long>(s.bytes / (static_cast<uint64_t>(total_ms) + 1)), spec_id,
                res->host_name);
    return g_query;
}
