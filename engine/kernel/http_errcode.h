// Status codes of the HTTP modules of the download kernel: the request
// builder and reply-head parser, the HTTP resource and the HTTP pipe. HTTP
// statuses that a pipe fails with (202, 304, 400, 403, 404 ...) are passed
// through as they are; these codes lie in their own block above them.
#pragma once

#include <cstdint>

constexpr int32_t HTTP_ERR_HEAD_OVERFLOW = 9217;      // reply head over its block; read against the body mode
constexpr int32_t HTTP_ERR_PIPE_EXISTS = 9218;        // create: the out pointer already holds a pipe
constexpr int32_t HTTP_ERR_NOT_HTTP_PIPE = 9219;      // null pipe or not of type 202
constexpr int32_t HTTP_ERR_NO_RESOURCE = 9220;        // create: no resource
constexpr int32_t HTTP_ERR_NOT_HTTP_RESOURCE = 9221;  // create: resource not of type 102
constexpr int32_t HTTP_ERR_BAD_URL = 9223;            // URL does not parse, too long, or neither http nor https
constexpr int32_t HTTP_ERR_CLOSING = 9225;            // the pipe is closing
constexpr int32_t HTTP_ERR_BAD_STATE = 9226;          // event in the wrong state; range for a failed pipe
constexpr int32_t HTTP_ERR_NOT_NOW = 9227;            // connect or destroy not possible in this state
constexpr int32_t HTTP_ERR_NO_RANGE = 9228;           // no range, or it starts at or past the file's end
constexpr int32_t HTTP_ERR_HEAD_INCOMPLETE = 9229;    // no "HTTP/" yet, or the blank line has not arrived
constexpr int32_t HTTP_ERR_BAD_STATUS_LINE = 9230;    // malformed status line
constexpr int32_t HTTP_ERR_STATUS_ZERO = 9231;        // the status line's number is 0 or no number
constexpr int32_t HTTP_ERR_BAD_REDIRECT = 9237;       // redirect without a usable Location
constexpr int32_t HTTP_ERR_NO_BUFFER = 9238;          // write without a buffer
constexpr int32_t HTTP_ERR_BODY_OVERFLOW = 9239;      // body bytes beyond the buffer or the range
constexpr int32_t HTTP_ERR_ENDED_IDLE = 9241;         // connection ended with nothing assigned
constexpr int32_t HTTP_ERR_HTML_PAGE = 9244;          // an HTML page instead of the file
constexpr int32_t HTTP_ERR_PROXY_AUTH = 9245;         // HTTP 407
constexpr int32_t HTTP_ERR_RANGE_REFUSED = 9246;      // HTTP 416
constexpr int32_t HTTP_ERR_BAD_FILE = 9247;           // the reply contradicts the file (or itself)
constexpr int32_t HTTP_ERR_PATH_TOO_LONG = 9249;      // request path over 1024 characters
constexpr int32_t HTTP_ERR_NO_RANGES = 9250;          // the server ignores ranges
constexpr int32_t HTTP_ERR_BAD_CHUNK = 9251;          // malformed chunk-size line
constexpr int32_t HTTP_ERR_FTP_REDIRECT = 9252;       // redirected to an ftp URL, handed to the task
constexpr int32_t HTTP_ERR_OFF_HOST_REDIRECT = 9253;  // redirected off the own host where that is not allowed
constexpr int32_t HTTP_ERR_SERVER_BUSY = 9262;        // HTTP 502 or 503
