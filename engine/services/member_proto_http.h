// HTTP exchanges of the member login: one GET or POST per job, run over the
// engine's sockets on the engine thread, with its outcome delivered on the
// task-manager thread (the download manager's thread, where the member login
// runs). Each job connects to the URL's host, sends the request (the engine
// HTTP client's request head), reads the reply head and its body (by
// Content-Length, in chunks, or up to the end of the connection) into the
// caller's reply buffer or into a file, and ends within its time-out.
//
// The completion callback runs exactly once per started job, on the
// task-manager thread: (user data, result, reply buffer, reply length).
// Result 0 is success; otherwise the socket layer's code, -1 for the time-out
// or a job finished early, the reply's HTTP status when it is neither 200 nor
// 206, or one of the HTTP codes below. For a job into a file the reply
// buffer is null and the length is the number of body bytes written.
#pragma once

#include <cstdint>

typedef void (*MEMBER_HTTP_CALLBACK)(void* user_data, int32_t result, char* reply, uint32_t reply_len);

struct MEMBER_HTTP_PARAM {
    const char* url;  // "http://host[:port]/path", 9 to 1023 characters
    uint32_t url_len;
    const char* body;  // POST body, copied at the start (GET: null)
    uint32_t body_len;
    char* reply;  // reply body in memory: the caller's buffer...
    uint32_t reply_capacity;
    const char* file_path;  // ...or this file, replaced (opened without following links)
    uint32_t timeout_s;     // the whole exchange; 0 means 180
    MEMBER_HTTP_CALLBACK callback;
    void* user_data;
};

constexpr uint32_t MEMBER_HTTP_DEFAULT_TIMEOUT_S = 180;
constexpr uint32_t MEMBER_HTTP_HEAD_MAX = 8192;  // a longer reply head fails with 9217

// Starts a POST (param->body set) or a GET; *job_id receives the job's id
// (may be null). 0, or 1624 for a missing URL, callback or reply target, 9223
// for a URL that is not http or does not parse, 1025, or -1 when the engine
// does not run (no callback follows an error).
// Replies: a body longer than reply_capacity fails with 9239, a reply whose
// Content-Length is 0 with 9247, a head that does not parse with 9229 to
// 9231 (9229 also for a connection that ends inside the head), a malformed
// chunk with 9251, a body cut short by the end of the connection with 2249.
int32_t member_http_start(const MEMBER_HTTP_PARAM* param, uint32_t* job_id);

// Task-manager thread: calls the callback of every job now, with its result
// when it has ended and -1 otherwise; running exchanges are cancelled on the
// engine thread. 0.
int32_t member_http_finish_all(void);
