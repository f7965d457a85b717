// HTTP pipe: the DATA_PIPE of type 202, one TCP connection (TLS for
// "https://") to one HTTP server resource that downloads the ranges the
// dispatcher assigns to it and hands the bytes to its owner through the pipe
// interface. It follows redirects through its resource, tries other forms of
// a refused path, learns and checks the file size, decodes chunked and
// close-delimited bodies and reports each failure as an error code for the
// connect manager. The same pipe carries the whole-request exchanges of the
// engine HTTP client, which binds a request to it (base type_word_a holds the
// request id; 0 for download pipes). Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/http_errcode.h"
#include "engine/kernel/http_message.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/speed_limit.h"

struct HTTP_RESOURCE;
struct HTTP_TLS;

// Setting: data units received into one buffer (default 1).
constexpr const char* HTTP_PIPE_RECEIVE_RANGES_KEY = "http_data_pipe.receive_ranges_number";
// Setting of the download manager: units one request may span through the carrier proxy (default 18).
constexpr const char* HTTP_PIPE_CMWAP_RANGE_KEY = "system.max_cmwap_range";
// Redirects followed in a row before the pipe gives up with 9237.
constexpr uint32_t HTTP_PIPE_MAX_REDIRECTS = 10;

// States of HTTP_PIPE.state.
constexpr int32_t HTTP_PIPE_IDLE = 0;
constexpr int32_t HTTP_PIPE_RETRY_WAIT = 1;
constexpr int32_t HTTP_PIPE_CONNECTING = 2;
constexpr int32_t HTTP_PIPE_CONNECTED = 3;
constexpr int32_t HTTP_PIPE_SENDING = 4;
constexpr int32_t HTTP_PIPE_RECEIVING = 5;
constexpr int32_t HTTP_PIPE_SERVED = 6;
constexpr int32_t HTTP_PIPE_DONE = 7;
constexpr int32_t HTTP_PIPE_CLOSING = 8;
constexpr int32_t HTTP_PIPE_REPLACE = 9;
constexpr int32_t HTTP_PIPE_FAILED = -1;

// Chunked-body decoder (zeroed when created or reset).
struct HTTP_CHUNK_STATE {
    uint32_t phase;     // 0 size line, 1 chunk data, 2 last chunk seen, 3 the CR LF after chunk data
    uint32_t size;      // of the current chunk
    uint32_t consumed;  // bytes of it taken
    char line[12];      // size-line text
    char wait[8];       // (unused: bytes wait in the pipe's pre-body block)
    uint32_t line_len;
    uint32_t wait_len;
};

struct HTTP_PIPE {
    DATA_PIPE base;  // type 202; type_word_a: the client request id
    HTTP_RESPONSE_HEADER reply;
    HTTP_CHUNK_STATE* chunk;
    RANGE req_range;  // the assigned range the current request serves (pipe coordinates)
    uint64_t want;    // bytes the current request should still deliver, counted from its start
    uint64_t got;     // body bytes received for the current request
    char* buf;        // receive buffer from the owner
    char* pre_body;   // 1024-byte block: body bytes that came with the head, not yet taken
    uint32_t buf_len;
    uint32_t buf_fill;
    uint32_t buf_size;
    uint32_t pre_body_len;
    uint32_t eof;
    uint32_t html_checked;
    SPEED_METER meter;
    HTTP_RESOURCE* resource;
    uint64_t total;    // all bytes received (heads included)
    uint64_t req_end;  // exclusive end byte of the current request; HTTP_NO_RANGE open
    int32_t state;
    uint32_t recode_mode;
    char* req;
    uint32_t req_size;
    uint32_t req_len;
    int32_t sock;
    uint32_t retries;
    uint32_t max_retries;
    uint32_t retry_timer;
    uint32_t buffer_timer;
    uint32_t size_timer;
    uint32_t err;
    uint32_t range_pending;
    uint32_t wait_buffer;
    uint32_t closing;
    uint32_t head_done;
    uint32_t redirected;
    uint32_t connected;
    uint32_t size_pending;
    uint32_t recode_retry;
    uint32_t raw_request;
    uint32_t size_from_origin;
    uint32_t resend;
    uint32_t resent;
    uint32_t post_body;
    // This engine's additions.
    HTTP_TLS* tls;           // the TLS layer of an https connection
    uint32_t ops;            // socket operations and timers not yet come back
    uint64_t req_start;      // first byte of the current request
    uint64_t buf_start;      // byte position of buf[0]
    uint32_t pre_body_off;   // first unread byte in pre_body
    uint32_t redirects;      // redirects followed in a row
    uint32_t served;         // requests served on the current connection
    uint32_t body_mode;      // 0 Content-Length, 1 chunked, 2 until the connection ends
    uint32_t recode_used;    // a recoded form of the path went out with this request
    uint32_t size_retry_go;  // after a size confirmation: start the body
    uint32_t piece_send;     // the send out is a body piece of the client (not the head)
    uint32_t head_bytes;     // bytes read for the current reply head
    uint32_t cut_short;      // the reply broke off before its end: what came is kept, the pipe fails
};

int32_t http_pipe_module_init(void);
int32_t http_pipe_module_uninit(void);
// owner: the task's data manager, or null (the engine HTTP client). 0 with
// *pipe set; 9218 *pipe already set, 9220 no resource, 9221 resource not
// HTTP, 9223 the resource's URL has no host or is neither http nor https.
int32_t http_pipe_create(void* owner, RESOURCE* resource, DATA_PIPE** pipe);
int32_t http_pipe_connect(DATA_PIPE* pipe);
// Takes a dispatched range (pipe coordinates).
int32_t http_pipe_change_range(DATA_PIPE* pipe, const RANGE* range);
// The client's own request text replaces the built request. 0.
int32_t http_pipe_set_request(DATA_PIPE* pipe, const char* text, uint32_t length);
int32_t http_pipe_destroy(DATA_PIPE* pipe);
// Refreshes the base's speed from the pipe's meter; 0.
int32_t http_pipe_get_speed(DATA_PIPE* pipe);
uint32_t http_pipe_get_receive_ranges_number(void);
// At engine stop: a socket the module keeps is forgotten. 0.
int32_t http_pipe_forget_socket(void);
// Reconnect attempts allowed after a failed connect (0 for download pipes).
int32_t http_pipe_set_max_retries(DATA_PIPE* pipe, uint32_t max_retries);
// The HTTP pipes' type table (the connect manager registers it).
const PIPE_TYPE_OPS* http_pipe_get_type(void);
