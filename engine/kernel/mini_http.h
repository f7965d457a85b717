// Engine HTTP client: whole HTTP exchanges (one GET or POST, its reply head
// and body) for the download manager and the engine's service clients. Each
// request gets its own HTTP resource and HTTP pipe; the client is the pipe's
// owner through its own pipe interface and turns the pipe's buffer, data and
// completion calls into events for the caller's callback. Engine thread
// only; every event is delivered there.
#pragma once

#include <cstdint>

struct DATA_PIPE;
struct HTTP_RESPONSE_HEADER;

// Event kinds.
constexpr uint32_t OZ_HTTP_EVENT_HEAD = 0;          // reply head
constexpr uint32_t OZ_HTTP_EVENT_PIECE_WANTED = 1;  // next body piece wanted
constexpr uint32_t OZ_HTTP_EVENT_PIECE_DONE = 2;    // body piece done with
constexpr uint32_t OZ_HTTP_EVENT_BUFFER_WANTED = 3;
constexpr uint32_t OZ_HTTP_EVENT_DATA = 4;  // reply body data, or an unused buffer returned
constexpr uint32_t OZ_HTTP_EVENT_FINISHED = 5;

constexpr uint32_t MINI_HTTP_DEFAULT_TIMEOUT_S = 180;
constexpr uint32_t MINI_HTTP_CONNECT_RETRIES = 30;

struct OZ_HTTP_EVENT;
typedef int32_t (*OZ_HTTP_CALLBACK)(OZ_HTTP_EVENT* event);

struct OZ_HTTP_REQUEST {
    const char* url;
    uint32_t url_len;  // below 1024
    const char* referrer;
    uint32_t referrer_len;
    const char* cookie;  // header text sent with the request (a "Cookie:" line) or null
    uint32_t cookie_len;
    uint32_t caller_words[4];  // the caller's own; not read
    uint64_t content_length;   // body to post; 0 none
    uint32_t gzip_body;
    uint32_t accept_gzip;
    const char* body;   // the whole body, or null
    uint32_t body_len;  // 0: the body comes in pieces through events
    char* recv_buf;     // a buffer for the reply body, or null
    uint32_t recv_buf_len;
    OZ_HTTP_CALLBACK callback;
    void* user_data;
    uint32_t timeout_s;      // for connecting; 0 means 180
    int32_t priority;        // 0 or more: a priority request of the engine
    uint32_t own_host_only;  // 1: a redirect off the URL's scheme, host and port fails the request (9253)
};

struct OZ_HTTP_REPLY_HEADER {
    uint32_t status;  // 200 or 206; for a refused head the pipe's error code
    char last_modified[64];
    char cookie[1024];  // the reply's Set-Cookie line as a "Cookie:" header text
    char content_encoding[32];
    uint64_t length;  // Content-Length, else the Content-Range total, else 0
};

struct OZ_HTTP_EVENT {
    uint32_t request_id;
    void* user_data;
    uint32_t kind;
    OZ_HTTP_REPLY_HEADER* reply_header;  // kind 0
    const char** piece_out;              // kind 1
    uint32_t* piece_len_out;             // kind 1
    const char* piece;                   // kind 2
    uint32_t piece_sent;                 // kind 2; 0 when returned unsent
    char** buffer_out;                   // kind 3
    uint32_t* buffer_len;                // kind 3 (in: wanted, out: given)
    char* buffer;                        // kind 4
    uint32_t data_len;                   // kind 4; 0 for an unused buffer returned
    int32_t result;                      // kind 5
};

int32_t mini_http_module_init(void);
int32_t mini_http_module_uninit(void);
int32_t mini_http_get(const OZ_HTTP_REQUEST* request, uint32_t* id);
int32_t mini_http_post(const OZ_HTTP_REQUEST* request, uint32_t* id);
// 0; -1 when the client is not initialised or the id is unknown.
int32_t mini_http_cancel(uint32_t id);
int32_t mini_http_cancel_all(void);

// ---- called by the HTTP pipe of a request ----
int32_t mini_http_on_head(DATA_PIPE* pipe, const HTTP_RESPONSE_HEADER* head, uint32_t status);
int32_t mini_http_get_body_piece(DATA_PIPE* pipe, const char** piece, uint32_t* len);
int32_t mini_http_on_body_sent(DATA_PIPE* pipe, uint32_t bytes, uint32_t* done);
