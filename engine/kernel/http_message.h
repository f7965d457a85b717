// HTTP messages of the download engine: the builder that writes a whole
// request (request line, headers, optional body) into a reusable buffer, and
// the parser that finds the end of a reply head and records its status and
// the header fields the engine acts on, as pointers into the raw text.
// Functions over the caller's records; engine thread (the HTTP pipe).
#pragma once

#include <cstdint>

#include "engine/kernel/http_errcode.h"

struct MPOOL;

constexpr uint32_t HTTP_HEAD_BLOCK_SIZE = 1024;            // a reply-head block of the HTTP pipe
constexpr uint32_t HTTP_MAX_PATH_LEN = 1024;               // longer request paths: 9249
constexpr uint32_t HTTP_MAX_FILE_NAME_LEN = 504;           // cap of a Content-Disposition name
constexpr uint32_t HTTP_MIN_REQUEST_BUF = 512;             // first request buffer
constexpr uint64_t HTTP_NO_RANGE = 0xFFFFFFFFFFFFFFFFULL;  // range start: no Range line; end: open
constexpr uint32_t HTTP_NET_WAP_GZIP_EXCEPTION = 0x10001;  // network type without a gzip request body

// The reply head of one pipe. The text fields point into buf; nothing is
// copied. Fields after wap_page are this engine's additions.
struct HTTP_RESPONSE_HEADER {
    char* buf;                // raw reply bytes (a block of the HTTP pipe's pool)
    uint32_t buf_size;        // capacity of buf
    uint32_t buf_len;         // bytes in buf
    uint32_t status;          // status code of the status line
    uint32_t not_html;        // 1 unless "Content-Type" begins with "text/html"
    uint32_t chunked;         // 1 when "Transfer-Encoding" begins with "chunked"
    char* location;           // value of "Location"
    uint64_t range_total;     // the number after the last "/" of "Content-Range"
    uint64_t content_length;  // "Content-Length"
    uint32_t accept_ranges;   // 1 unless "Accept-Ranges" is present and does not begin with "bytes"
    char* file_name;          // the file name of "Content-Disposition"
    uint32_t keep_alive;      // 1 unless "Connection" begins with "close"
    char* last_modified;      // value of "Last-Modified"
    char* cookie;             // "Cookie:" and the value, inside the "Set-Cookie:" line
    char* content_encoding;   // value of "Content-Encoding"
    char* body;               // first byte after the head
    uint32_t body_len;        // body bytes that arrived with the head
    uint32_t has_range_total;
    uint32_t has_content_length;
    uint32_t location_len;
    uint32_t file_name_len;  // at most HTTP_MAX_FILE_NAME_LEN
    uint32_t last_modified_len;
    uint32_t cookie_len;
    uint32_t content_encoding_len;
    uint32_t wap_page;  // 1 when "Content-Type" contains "vnd.wap." (a carrier gateway page)
    // The span of "Content-Range: bytes <start>-<end>/..." (end inclusive).
    uint64_t range_start;
    uint64_t range_end;
    uint32_t has_range_span;
    // 1 for a Content-Length that is no decimal number, overflows 64 bits or
    // disagrees with another one: the body's end is unknown (has_content_length
    // stays 0), and no body of the reply can be trusted.
    uint32_t bad_content_length;
    // The pool buf came from, which http_header_reset returns it to; null
    // when the caller owns buf. Kept across resets.
    MPOOL* buf_pool;
};

// Writes the request into *buffer (capacity *buffer_size), replacing it with
// a larger one from pw_malloc (at least 512 bytes) when it is too small; the
// old buffer is freed then, and stays in place when the allocation fails.
// *out_len receives the head's length plus, for a post, body_len. The text is
// NUL-terminated after those bytes.
//   range_start HTTP_NO_RANGE: no Range line; range_end exclusive, 0 or
//   HTTP_NO_RANGE for an open end. client: requests of the engine HTTP client.
// 0; 9249 for a path over 1024 characters; 1624 for a null argument, a host
// or referrer holding control characters or blanks, or extra header text that
// is not a series of header lines (a bare CR, an empty line, a folded line,
// control characters); the status of a device query or of the allocation.
// Blanks, control characters and bytes above 0x7E in the path are sent
// percent-escaped; the escapes the path carries are sent as they are.
int32_t http_build_request(char** buffer, uint32_t* buffer_size, const char* path, const char* referrer,
                           const char* host, uint32_t port, const char* user, const char* password, const char* extra,
                           uint64_t range_start, uint64_t range_end, uint32_t client, uint32_t post, const char* body,
                           uint32_t body_len, uint32_t* out_len, uint32_t accept_gzip, uint32_t gzip_body,
                           uint64_t content_length);

// Parses the head in buf[0..buf_len). 0 when complete and parsed; 9229 when
// no "HTTP/" is present or the blank line has not arrived (read on); 9230 a
// malformed status line; 9231 status 0; 9247 a Content-Length that disagrees
// with the span of Content-Range, or a span that is reversed or reaches past
// its total. Any failure leaves no fields. Folded header lines are joined in
// place (their CR LF become blanks). Reads nothing beyond buf_len.
int32_t http_header_parse(HTTP_RESPONSE_HEADER* header);
// Returns buf to buf_pool (when both are set), clears every field but
// buf_pool and sets accept_ranges, keep_alive and not_html to 1. 0.
int32_t http_header_reset(HTTP_RESPONSE_HEADER* header);
// Drops what precedes the first "HTTP/" (with none, keeps only a tail that
// may be the start of one), then removes every complete "Set-Cookie:" line
// of the head (the line and its line end; the text after it moves down).
// Makes room in the block for the rest of a long head. 0.
int32_t http_header_normalize(HTTP_RESPONSE_HEADER* header);

// 1 when text[0..len) is a series of header lines that can stand in a
// request head: no bare CR, no empty line (it would end the head), no folded
// line, no control characters but tabs; the last line may lack its line end.
// 0 otherwise.
int32_t http_header_lines_valid(const char* text, uint32_t len);

// ---- inner steps ----
// Length of the logical line at text[0..len) up to and excluding its ending
// LF (a LF followed by a blank or tab continues the line); len when no line
// end is found.
uint32_t http_header_line_len(const char* text, uint32_t len);
// Status number of a status line (at most its first 31 characters count).
// 0, 9230 or 9231.
int32_t http_parse_status(const char* line, uint32_t len, uint32_t* status);
// One header line (without its line end, a trailing CR allowed) into the
// header's fields; lines without name or value are skipped. 0.
int32_t http_header_parse_line(HTTP_RESPONSE_HEADER* header, char* line, uint32_t len);
// Records one known header (index into the twelve names) with its value.
int32_t http_header_set_field(HTTP_RESPONSE_HEADER* header, uint32_t index, char* line, char* value,
                              uint32_t value_len);
// The cookie-line removal of http_header_normalize over buf[from..buf_len).
int32_t http_header_strip_cookies(HTTP_RESPONSE_HEADER* header, uint32_t from);
