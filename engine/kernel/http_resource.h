// HTTP_RESOURCE: the RESOURCE of type 102, one HTTP or HTTPS URL from which a
// task can fetch its file. It keeps the parsed URL and the last redirect
// target, the cookie lines and referrer sent with each request, what replies
// revealed (size, ranges, keep-alive, a Content-Disposition name), the flags
// of the engine HTTP client's posts and, for the task's origin on the
// offline-space download server, timing statistics. The connect manager
// creates one per server URL; every HTTP pipe on it reads and updates it.
// Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/http_errcode.h"
#include "engine/kernel/resource.h"
#include "engine/runtime/url.h"

constexpr uint32_t HTTP_RESOURCE_MAX_URL_LEN = 1023;         // longer URLs: 9223
constexpr uint32_t HTTP_RESOURCE_MAX_DISPOSITION_LEN = 503;  // Content-Disposition names are cut here
constexpr uint32_t HTTP_RESOURCE_HOST_NAME_SIZE = 256;       // host_name, terminator included
constexpr uint32_t HTTP_RESOURCE_HOST_VALUE_MAX = 254;       // characters of a noted Host value
constexpr uint32_t HTTP_RESOURCE_STAT_QUERY_SIZE = 1024;     // the shared statistics query buffer
constexpr uint32_t HTTP_RESOURCE_100K = 102399;              // data_100k_ms: first write past this many bytes
// Setting with the offline-space download server's host name: an origin
// resource whose host begins with it keeps statistics.
constexpr const char* HTTP_RESOURCE_STAT_HOST_KEY = "http_resource.offline_download_host";
constexpr const char* HTTP_RESOURCE_STAT_HOST_DEFAULT = "dl.ostrel.nimbera.invalid";

// Timing statistics (engine milliseconds, pw_time_ms); kept only when
// stats_on is 1. The HTTP pipe fills them as the comments say.
struct HTTP_RESOURCE_STAT {
    uint64_t bytes;                // every buffer a pipe writes
    uint32_t stats_on;             // set at creation (see above)
    uint32_t created_s;            // seconds since 1970, at creation
    uint32_t created_ms;           // at creation
    uint32_t connect_ms;           // first connect to the own URL
    uint32_t reply_ms;             // first reply head from the own URL
    uint32_t reply_status;         // its status
    uint32_t redirect_connect_ms;  // first connect to the redirect URL
    uint32_t redirect_reply_ms;    // first reply head from the redirect URL
    uint32_t redirect_status;      // its status
    uint32_t first_data_ms;        // first buffer written
    uint32_t data_100k_ms;         // first write after which more than 102,399 bytes were received
    uint32_t mark_a_ms;            // set by an owner, not by the pipe
    uint32_t mark_b;               // set by an owner, not by the pipe
    uint32_t end_ms;               // at destruction, or at the first statistics query
};

struct HTTP_RESOURCE {
    RESOURCE base;            // type 102
    URL_INFO url;             // the resource's own URL
    URL_INFO* redirect;       // the last redirect target; null until a server redirected
    char* cookie;             // header lines sent with every request to cookie_host, each ending in CR LF
    char* referrer;           // kept only when it parses as a URL
    char* disposition_name;   // a Content-Disposition name (at most 503 characters)
    char cookie_host[128];    // the host the cookie lines belong to; sent to no other host
    uint32_t post;            // 1 when a request body is posted
    uint64_t size;            // file size learned from replies; 0 unknown
    uint32_t origin;          // 1 for the task's origin URL
    uint32_t chunked;         // 1 once a reply came chunked
    uint32_t accepts_ranges;  // 1 at creation; 0 once a reply said the server ignores ranges
    uint32_t keep_alive;      // 1 at creation; 0 once a reply said "Connection: close"
    uint32_t accept_gzip;     // the client asks for gzip replies
    uint32_t gzip_body;       // the client's body is gzip-compressed
    uint32_t api_res;         // 1 for a server resource added through the engine API
    uint32_t own_host_only;   // 1: redirects may not leave the own URL's scheme, host and port
    uint64_t content_length;  // length of the body to post
    char host_name[HTTP_RESOURCE_HOST_NAME_SIZE];  // Host value of the first request whose data was written
    HTTP_RESOURCE_STAT stat;
};

// The pool of resources (created once) and the statistics host setting. 0 or
// the pool's error.
int32_t http_resource_module_init(void);
int32_t http_resource_module_uninit(void);

// url[0..url_len) (below 1024 characters), the referrer kept when it parses.
// 0 with *out set to the new resource's base; 9223 when the URL is too long,
// does not parse or is neither http nor https; 1624 for a null url or out,
// or before the module init; the allocation's status.
int32_t http_resource_create(const char* url, uint32_t url_len, const char* referrer, uint32_t referrer_len,
                             uint32_t origin, RESOURCE** out);
// Stamps end_ms when stats_on, frees the owned texts, the redirect record and
// the base, returns the record to the pool and clears *res. 0; 1624 for a
// null argument; -1 for a resource of another type.
int32_t http_resource_destroy(RESOURCE** res);

// The own URL, or null when it has no host.
URL_INFO* http_resource_get_url_info(HTTP_RESOURCE* res);
URL_INFO* http_resource_get_redirect_url_info(HTTP_RESOURCE* res);
const char* http_resource_get_referrer(HTTP_RESOURCE* res);
// Replaces any earlier name, cut to 503 characters; an empty text removes
// it. 0, 1624, or the allocation's status.
int32_t http_resource_set_disposition_name(HTTP_RESOURCE* res, const char* text, uint32_t len);
// The file name for the task into out (out_len bytes): 1 when a usable name
// was written, else 0. With fallback 1 the last resort is the disposition
// name, the own URL's name or "<host>.html".
int32_t http_resource_get_file_name(HTTP_RESOURCE* res, char* out, uint32_t out_len, uint32_t fallback);
// At the first buffer write of a pipe with stats_on: keeps the request's
// "Host: " value (at most 254 characters) unless one is kept already, and
// pins the socket's peer address for that host in the DNS cache. 0.
int32_t http_resource_note_host(HTTP_RESOURCE* res, const char* request, int32_t sock);
// host_name, or null when empty.
const char* http_resource_get_host(HTTP_RESOURCE* res);
int32_t http_resource_note_last_modified(HTTP_RESOURCE* res);
uint32_t http_resource_accepts_ranges(HTTP_RESOURCE* res);

// Cookie lines (each ending in CR LF; one is appended when the text does not
// end with a line feed), cut to max_len characters; an empty text removes
// the cookie. The lines belong to the own URL's host (http_resource_set_
// cookie) or to the given host, the server that sent them (..._from). 0;
// 1624 for a text that is not a series of header lines (a bare CR, an empty
// or folded line, control characters), which leaves the old cookie in place;
// the allocation's status.
int32_t http_resource_set_cookie(HTTP_RESOURCE* res, const char* text, uint32_t max_len);
int32_t http_resource_set_cookie_from(HTTP_RESOURCE* res, const char* text, uint32_t max_len, const char* host);
// The cookie lines, or null.
const char* http_resource_get_cookie(HTTP_RESOURCE* res);
// The cookie lines to send in a request to target: null unless target's host
// is the one the lines belong to.
const char* http_resource_get_cookie_for(HTTP_RESOURCE* res, const URL_INFO* target);

// Sets post to 1 and the body's content length. 0.
int32_t http_resource_set_post(HTTP_RESOURCE* res, uint64_t content_length);
uint64_t http_resource_get_content_length(HTTP_RESOURCE* res);
int32_t http_resource_set_accept_gzip(HTTP_RESOURCE* res, uint32_t flag);
uint32_t http_resource_get_accept_gzip(HTTP_RESOURCE* res);
int32_t http_resource_set_gzip_body(HTTP_RESOURCE* res, uint32_t flag);
uint32_t http_resource_get_gzip_body(HTTP_RESOURCE* res);
int32_t http_resource_set_api_res(HTTP_RESOURCE* res, uint32_t flag);
// 1 for an HTTP source given through the engine API; 0 for any other source.
uint32_t http_resource_is_api_res(const RESOURCE* res);
// With flag 1, a redirect to another scheme, host or port than the own
// URL's is refused (9253). 0 or 1624.
int32_t http_resource_set_own_host_only(HTTP_RESOURCE* res, uint32_t flag);

// 1 when a pipe's error is a definite refusal of an HTTP source: the same
// request gets the same answer however often it is asked (HTTP 400, 401,
// 403, 404 and 410, a redirect loop or an unusable Location, a reply whose
// body cannot be trusted, and a server certificate that does not verify).
// 0 for anything worth another try (time-outs, 5xx, broken connections).
int32_t http_resource_is_refusal(uint32_t err_code);

// Takes a reply's Location: an absolute http, https or ftp URL whole, else a
// reference resolved against the own URL as RFC 3986 (5.2) resolves it
// (network paths, absolute and relative paths with their "." and ".."
// segments, a bare query; the fragment dropped). 0; 9237 for a location
// that is empty, holds control characters, is an absolute URL that does not
// parse or of another scheme; 9253 for a target off the own scheme, host or
// port when the resource keeps to its own host. The previous redirect stays
// on any failure.
int32_t http_resource_set_redirect(HTTP_RESOURCE* res, const char* location, uint32_t len);
// The same, with the reference resolved against base: the URL whose reply
// carried the Location (the own URL or an earlier redirect target).
int32_t http_resource_set_redirect_from(HTTP_RESOURCE* res, const URL_INFO* base, const char* location, uint32_t len);

// The statistics as a query text in a shared buffer (valid until the next
// call), or null when stats_on is 0. Stamps end_ms when it is still 0.
const char* http_resource_get_stat_query(HTTP_RESOURCE* res);
