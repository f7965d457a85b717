// HTTP exchanges of the member login: one GET or POST per exchange, run as
// an HTTP job of the download manager (ozr_http_job_post, ozr_http_job_get)
// on the task-manager thread, the download manager's thread, where the
// member login runs. The job layer connects (starting the engine when it does
// not run), follows redirects, speaks http and https, and hands the reply
// body to the caller's reply buffer or to a file; this layer adds the time-out
// of the whole exchange and the early finish of every exchange.
//
// The completion callback runs exactly once per started exchange, on the
// task-manager thread: (user data, result, reply buffer, reply length).
// Result 0 is success; otherwise the job layer's code, -1 for the time-out
// or an exchange finished early, the reply's HTTP status when it is neither
// 200 nor 206, or 9239 for a reply body longer than the reply buffer. For an
// exchange into a file the reply buffer is null and the length is the
// number of body bytes written. Task-manager thread only.
#pragma once

#include <cstdint>

typedef void (*MEMBER_HTTP_CALLBACK)(void* user_data, int32_t result, char* reply, uint32_t reply_len);

struct MEMBER_HTTP_PARAM {
    const char* url;  // "http[s]://host[:port]/path", at most 1023 characters
    uint32_t url_len;
    const char* body;  // POST body, copied at the start and kept until the end (GET: null)
    uint32_t body_len;
    char* reply;  // reply body in memory: the caller's buffer...
    uint32_t reply_capacity;
    const char* file_path;  // ...or this file, replaced (opened without following links)
    uint32_t timeout_s;     // the whole exchange (and the job's connecting); 0 means 180
    MEMBER_HTTP_CALLBACK callback;
    void* user_data;
};

constexpr uint32_t MEMBER_HTTP_DEFAULT_TIMEOUT_S = 180;

// Starts a POST (param->body set) or a GET; *job_id receives the exchange's
// id (may be null). 0, or 1624 for a missing URL, callback or reply target,
// 9223 for a URL that is not http(s) or does not parse, 1025, or the job
// layer's error (-1 while the engine cannot run, the network being closed);
// no callback follows an error.
int32_t member_http_start(const MEMBER_HTTP_PARAM* param, uint32_t* job_id);

// Calls the callback of every exchange now, after its job has been
// cancelled (the job layer lets go of the reply buffer first): with its
// outcome when the job had already ended, else with -1. 0.
int32_t member_http_finish_all(void);
