// HTTP exchanges of the member login over the engine's sockets.
//
// A job is shared by two threads. The task-manager thread creates it, and
// calls its callback once the engine thread has marked it done (a message
// posted to the task-manager thread names it by id) or when every job is
// finished early; the engine thread runs the socket exchange. The job list
// and each job's state, result and reply target are guarded by one mutex;
// the exchange fields belong to the engine thread alone. A job that is done
// is freed by the task-manager thread after its callback; a job finished
// early is freed by the engine thread once its last socket operation ended.
#include "engine/services/member_proto_http.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "engine/kernel/http_errcode.h"
#include "engine/kernel/http_message.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/url.h"
#include "engine/services/member_proto_test_hooks.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "member_http";
constexpr uint32_t kRecvSize = 16384;
constexpr uint32_t kChunkLineMax = 64;

enum class JobState { kRunning, kDone, kAbandoned };
enum class BodyMode { kLength, kChunked, kToClose };
enum class ChunkStep { kSize, kData, kDataEnd, kTrailer };

struct Job {
    // ---- shared, under the mutex ----
    uint32_t id = 0;
    JobState state = JobState::kRunning;
    int32_t result = -1;
    uint32_t moved = 0;  // body bytes delivered
    MEMBER_HTTP_CALLBACK callback = nullptr;
    void* user_data = nullptr;
    char* reply = nullptr;
    uint32_t reply_capacity = 0;

    // ---- engine thread ----
    char host[128] = {};
    uint16_t port = 0;
    char* request = nullptr;
    uint32_t request_len = 0;
    char file_path[PW_MAX_PATH] = {};
    bool to_file = false;
    uint32_t timeout_ms = 0;
    int32_t sock = -1;
    int32_t fd = -1;
    uint32_t timer = 0;
    bool op_pending = false;
    bool stopping = false;  // the exchange was cut; the pending operation's end finalizes it
    int32_t stop_code = -1;
    char* in = nullptr;  // socket reads; the head is gathered here
    uint32_t in_len = 0;
    bool head_done = false;
    BodyMode mode = BodyMode::kToClose;
    uint64_t remaining = 0;  // kLength: body bytes still to come; kChunked: of the current chunk
    ChunkStep chunk_step = ChunkStep::kSize;
    char chunk_line[kChunkLineMax + 1] = {};
    uint32_t chunk_line_len = 0;
    char* body = nullptr;  // memory jobs: the body as it arrives
    uint32_t body_len = 0;
    uint64_t file_len = 0;
};

std::mutex g_mutex;
std::vector<Job*> g_jobs;  // under g_mutex
uint32_t g_next_id = 0;    // under g_mutex

Job* find_job(uint32_t id) {
    for (Job* j : g_jobs) {
        if (j->id == id) return j;
    }
    return nullptr;
}

void unlist(Job* job) {
    for (size_t i = 0; i < g_jobs.size(); ++i) {
        if (g_jobs[i] == job) {
            g_jobs.erase(g_jobs.begin() + static_cast<long>(i));
            return;
        }
    }
}

void free_job(Job* job) {
    if (job == nullptr) return;
    pw_free(job->request);
    pw_free(job->in);
    pw_free(job->body);
    delete job;
}

void* id_word(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t word_id(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// ---- task-manager thread: the callback ----

void call_back(Job* job, int32_t result) {
    MEMBER_HTTP_CALLBACK cb = job->callback;
    if (cb != nullptr) cb(job->user_data, result, job->to_file ? nullptr : job->reply, job->moved);
}

int32_t on_job_done(const MSG_INFO* info, int32_t, int32_t, int32_t, uint32_t) {
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        job = find_job(word_id(info->user_data));
        if (job == nullptr || job->state != JobState::kDone) return 0;
        unlist(job);
    }
    call_back(job, job->result);
    free_job(job);
    return 0;
}

// ---- engine thread: the end of an exchange ----

void close_file(Job* job) {
    if (job->fd >= 0) pw_close(job->fd);
    job->fd = -1;
}

// Hands the outcome over: a running job is marked done (its body copied into
// the caller's buffer) and the task-manager thread told; a job finished
// early is freed.
void finalize(Job* job, int32_t result) {
    if (job->timer != 0) asyn_cancel_timer(job->timer);
    job->timer = 0;
    if (job->sock >= 0) socket_close(job->sock);
    job->sock = -1;
    close_file(job);
    if (result != 0) LOG_DEBUG(kLog, "job %u to %s:%u ended with %d", job->id, job->host, job->port, result);
    bool post = false;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (job->state == JobState::kRunning) {
            job->state = JobState::kDone;
            job->result = result;
            if (result == 0 && !job->to_file) {
                std::memcpy(job->reply, job->body, job->body_len);
                job->moved = job->body_len;
            } else if (result == 0) {
                job->moved = static_cast<uint32_t>(job->file_len);
            }
            post = true;
        } else {
            unlist(job);
        }
    }
    if (!post) {
        free_job(job);
        return;
    }
    MSG_INFO info{};
    info.flags = MSG_INFO_FLAGS;
    info.user_data = id_word(job->id);
    // Without the task-manager thread the job waits for member_http_finish_all.
    if (ozr_post_msg(&info, on_job_done, 1, 0, nullptr) != 0) {
        LOG_WARN(kLog, "job %u: the task-manager thread does not take its end", job->id);
    }
}

// Cuts the exchange: the pending socket operation is cancelled and its end
// finalizes the job with the code.
void stop_job(Job* job, int32_t code) {
    if (job->stopping) return;
    job->stopping = true;
    job->stop_code = code;
    if (job->op_pending && job->sock >= 0) {
        socket_cancel(job->sock, DEVICE_TYPE_TCP);
        return;
    }
    finalize(job, code);
}

// The timer names its job by id: a job's end cancels its timer, and the
// handler's cancelled call must not reach the freed job.
int32_t on_timeout(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t timer_id) {
    if (code != MSG_CODE_TIMEOUT) return 0;
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        job = find_job(word_id(info->user_data));
    }
    if (job == nullptr || job->timer != timer_id) return 0;
    job->timer = 0;
    stop_job(job, -1);
    return 0;
}

// ---- engine thread: the body ----

int32_t sink(Job* job, const char* data, uint32_t len) {
    if (len == 0) return 0;
    if (job->to_file) {
        uint32_t written = 0;
        const int32_t ret = pw_pwrite_full(job->fd, data, len, job->file_len, &written);
        if (ret != 0) return ret;
        job->file_len += len;
        return 0;
    }
    if (len > job->reply_capacity - job->body_len) return HTTP_ERR_BODY_OVERFLOW;
    std::memcpy(job->body + job->body_len, data, len);
    job->body_len += len;
    return 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A chunk-size line: hex digits, then optionally ";" and extensions.
int32_t chunk_size(const char* line, uint32_t len, uint64_t* size) {
    uint64_t v = 0;
    uint32_t i = 0;
    for (; i < len && hex_value(line[i]) >= 0; ++i) {
        if (v >> 56 != 0) return HTTP_ERR_BAD_CHUNK;
        v = v << 4 | static_cast<uint64_t>(hex_value(line[i]));
    }
    if (i == 0) return HTTP_ERR_BAD_CHUNK;
    while (i < len && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < len && line[i] != ';') return HTTP_ERR_BAD_CHUNK;
    *size = v;
    return 0;
}

// Gathers one line (without its CR LF) into the job's line buffer; 1 when the
// line is complete, 0 when more bytes are needed.
int32_t gather_line(Job* job, const char** data, uint32_t* len, int32_t* error) {
    while (*len > 0) {
        const char c = **data;
        ++*data;
        --*len;
        if (c == '\n') {
            if (job->chunk_line_len > 0 && job->chunk_line[job->chunk_line_len - 1] == '\r') job->chunk_line_len -= 1;
            job->chunk_line[job->chunk_line_len] = '\0';
            return 1;
        }
        if (job->chunk_line_len == kChunkLineMax) {
            *error = HTTP_ERR_BAD_CHUNK;
            return 0;
        }
        job->chunk_line[job->chunk_line_len++] = c;
    }
    return 0;
}

// Chunked body; *done once the last chunk and the trailer have arrived.
int32_t feed_chunked(Job* job, const char* data, uint32_t len, bool* done) {
    int32_t error = 0;
    while (len > 0 && !*done) {
        switch (job->chunk_step) {
            case ChunkStep::kSize: {
                if (gather_line(job, &data, &len, &error) == 0) return error;
                uint64_t size = 0;
                const int32_t ret = chunk_size(job->chunk_line, job->chunk_line_len, &size);
                job->chunk_line_len = 0;
                if (ret != 0) return ret;
                job->remaining = size;
                job->chunk_step = size == 0 ? ChunkStep::kTrailer : ChunkStep::kData;
                break;
            }
            case ChunkStep::kData: {
                const uint32_t take = job->remaining < len ? static_cast<uint32_t>(job->remaining) : len;
                const int32_t ret = sink(job, data, take);
                if (ret != 0) return ret;
                data += take;
                len -= take;
                job->remaining -= take;
                if (job->remaining == 0) job->chunk_step = ChunkStep::kDataEnd;
                break;
            }
            case ChunkStep::kDataEnd:
                if (gather_line(job, &data, &len, &error) == 0) return error;
                if (job->chunk_line_len != 0) return HTTP_ERR_BAD_CHUNK;
                job->chunk_step = ChunkStep::kSize;
                break;
            case ChunkStep::kTrailer: {
                if (gather_line(job, &data, &len, &error) == 0) return error;
                const bool empty = job->chunk_line_len == 0;
                job->chunk_line_len = 0;
                if (empty) *done = true;
                break;
            }
        }
    }
    return 0;
}

int32_t feed_body(Job* job, const char* data, uint32_t len, bool* done) {
    switch (job->mode) {
        case BodyMode::kLength: {
            const uint32_t take = job->remaining < len ? static_cast<uint32_t>(job->remaining) : len;
            const int32_t ret = sink(job, data, take);
            if (ret != 0) return ret;
            job->remaining -= take;
            *done = job->remaining == 0;
            return 0;
        }
        case BodyMode::kChunked:
            return feed_chunked(job, data, len, done);
        case BodyMode::kToClose:
            return sink(job, data, len);
    }
    return 0;
}

// ---- engine thread: the head ----

int32_t open_file(Job* job) {
    pw_delete_file(job->file_path);  // a file of that name is replaced
    return pw_open(job->file_path, FILE_OPEN_MODE_CREATE | PW_OPEN_NOFOLLOW, &job->fd);
}

// Reads the head once it is complete; *head_len its length, 0 while more is needed.
int32_t read_head(Job* job, uint32_t* head_len, bool* done) {
    *head_len = 0;
    HTTP_RESPONSE_HEADER head{};
    http_header_reset(&head);
    head.buf = job->in;
    head.buf_size = kRecvSize;
    head.buf_len = job->in_len;
    const int32_t ret = http_header_parse(&head);
    if (ret == HTTP_ERR_HEAD_INCOMPLETE) return job->in_len >= MEMBER_HTTP_HEAD_MAX ? HTTP_ERR_HEAD_OVERFLOW : 0;
    if (ret != 0) return ret;
    if (head.body < job->in || head.body > job->in + job->in_len) return HTTP_ERR_BAD_STATUS_LINE;
    *head_len = static_cast<uint32_t>(head.body - job->in);
    if (*head_len > MEMBER_HTTP_HEAD_MAX) return HTTP_ERR_HEAD_OVERFLOW;
    if (head.status != 200 && head.status != 206) return static_cast<int32_t>(head.status);
    if (head.chunked) {
        job->mode = BodyMode::kChunked;
    } else if (head.has_content_length) {
        if (head.content_length == 0) return HTTP_ERR_BAD_FILE;
        if (!job->to_file && head.content_length > job->reply_capacity) return HTTP_ERR_BODY_OVERFLOW;
        job->mode = BodyMode::kLength;
        job->remaining = head.content_length;
    } else {
        job->mode = BodyMode::kToClose;
    }
    job->head_done = true;
    *done = false;
    return job->to_file ? open_file(job) : 0;
}

// ---- engine thread: the socket steps ----

int32_t on_recv(int32_t code, uint32_t, char*, uint32_t bytes, void* user);

int32_t start_recv(Job* job) {
    const int32_t ret = socket_recv_some(job->sock, job->in + job->in_len, kRecvSize - job->in_len, on_recv, job);
    job->op_pending = ret == 0;
    return ret;
}

// The common start of a completion: false when the job has been dealt with
// (the exchange was cut: its code ends the job, not the cancelled operation's).
bool goes_on(Job* job) {
    job->op_pending = false;
    if (job->stopping) {
        finalize(job, job->stop_code);
        return false;
    }
    return true;
}

// The connection ended (code 2249) or failed.
int32_t end_code(const Job* job, int32_t code) {
    if (code != ERR_PEER_CLOSED) return code;
    if (!job->head_done) return HTTP_ERR_HEAD_INCOMPLETE;
    if (job->mode == BodyMode::kToClose) return 0;
    return ERR_PEER_CLOSED;  // the body was cut short
}

int32_t on_recv(int32_t code, uint32_t, char*, uint32_t bytes, void* user) {
    auto* job = static_cast<Job*>(user);
    if (!goes_on(job)) return 0;
    if (code != 0) {
        finalize(job, end_code(job, code));
        return 0;
    }
    job->in_len += bytes;
    bool done = false;
    int32_t ret = 0;
    if (!job->head_done) {
        uint32_t head_len = 0;
        ret = read_head(job, &head_len, &done);
        if (ret == 0 && job->head_done) ret = feed_body(job, job->in + head_len, job->in_len - head_len, &done);
        if (ret == 0 && job->head_done) job->in_len = 0;
    } else {
        ret = feed_body(job, job->in, job->in_len, &done);
        job->in_len = 0;
    }
    if (ret == 0 && !done) ret = start_recv(job);
    if (ret != 0 || done) finalize(job, ret);
    return 0;
}

int32_t on_sent(int32_t code, uint32_t, char*, uint32_t, void* user) {
    auto* job = static_cast<Job*>(user);
    if (!goes_on(job)) return 0;
    const int32_t ret = code != 0 ? code : start_recv(job);
    if (ret != 0) finalize(job, ret);
    return 0;
}

int32_t on_connect(int32_t code, uint32_t, void* user) {
    auto* job = static_cast<Job*>(user);
    if (!goes_on(job)) return 0;
    int32_t ret = code;
    if (ret == 0) {
        ret = socket_send(job->sock, job->request, job->request_len, on_sent, job);
        job->op_pending = ret == 0;
    }
    if (ret != 0) finalize(job, ret);
    return 0;
}

void start_on_engine(void* arg) {
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        job = find_job(word_id(arg));
        if (job == nullptr) return;
        if (job->state == JobState::kAbandoned) {
            unlist(job);
            free_job(job);
            return;
        }
    }
    uint32_t timer = 0;
    int32_t ret = asyn_start_timer(on_timeout, 1, job->timeout_ms, 0, id_word(job->id), &timer);
    if (ret == 0) {
        job->timer = timer;
        ret = socket_create(&job->sock, SOCKET_TYPE_STREAM);
    }
    if (ret == 0) {
        ret = socket_connect_by_name(job->sock, job->host, job->port, on_connect, job);
        job->op_pending = ret == 0;
    }
    if (ret != 0) finalize(job, ret);
}

// The engine thread cancels a job finished early.
void cancel_on_engine(void* arg) {
    Job* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        job = find_job(word_id(arg));
    }
    // A job not started yet is freed by its start; one that is done is gone.
    if (job != nullptr && job->state == JobState::kAbandoned && job->timer != 0) stop_job(job, -1);
}

// ---- task-manager thread: the start ----

int32_t build_job(const MEMBER_HTTP_PARAM* p, Job* job) {
    URL_INFO url{};
    if (url_parse(p->url, p->url_len, &url) != 0 || url_scheme_type(p->url, p->url_len) != 0) return HTTP_ERR_BAD_URL;
    std::memcpy(job->host, url.host, sizeof job->host);
    job->host[sizeof job->host - 1] = '\0';
    job->port = static_cast<uint16_t>(url.port);
    const bool post = p->body != nullptr;
    uint32_t capacity = 0;
    int32_t ret = http_build_request(&job->request, &capacity, url.path, nullptr, url.host, url.port, nullptr, nullptr,
                                     nullptr, HTTP_NO_RANGE, 0, 1, post ? 1 : 0, p->body, post ? p->body_len : 0,
                                     &job->request_len, 0, 0, post ? p->body_len : 0);
    if (ret != 0) return ret;
    void* mem = nullptr;
    ret = pw_malloc(kRecvSize, &mem);
    if (ret != 0) return ret;
    job->in = static_cast<char*>(mem);
    if (p->file_path != nullptr) {
        job->to_file = true;
        if (std::strlen(p->file_path) >= sizeof job->file_path) return ERR_INVALID_ARGUMENT;
        std::strcpy(job->file_path, p->file_path);
    } else {
        ret = pw_malloc(p->reply_capacity, &mem);
        if (ret != 0) return ret;
        job->body = static_cast<char*>(mem);
    }
    job->timeout_ms = (p->timeout_s != 0 ? p->timeout_s : MEMBER_HTTP_DEFAULT_TIMEOUT_S) * 1000;
    job->callback = p->callback;
    job->user_data = p->user_data;
    job->reply = p->reply;
    job->reply_capacity = p->reply_capacity;
    return 0;
}

}  // namespace

int32_t member_http_start(const MEMBER_HTTP_PARAM* param, uint32_t* job_id) {
    if (param == nullptr || param->url == nullptr || param->callback == nullptr) return ERR_INVALID_ARGUMENT;
    if (param->file_path == nullptr && (param->reply == nullptr || param->reply_capacity == 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    if (param->body != nullptr && param->body_len == 0) return ERR_INVALID_ARGUMENT;
    if (param->timeout_s > 0x7FFFFFFFu / 1000) return ERR_INVALID_ARGUMENT;
    Job* job = new (std::nothrow) Job;
    if (job == nullptr) return ERR_OUT_OF_MEMORY;
    int32_t ret = build_job(param, job);
    if (ret == 0) {
        try {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_next_id = g_next_id + 1 == 0 ? 1 : g_next_id + 1;
            job->id = g_next_id;
            g_jobs.push_back(job);
        } catch (const std::bad_alloc&) {
            ret = ERR_OUT_OF_MEMORY;
        }
    }
    if (ret != 0) {
        free_job(job);
        return ret;
    }
    const uint32_t id = job->id;
    ret = asyn_post_function(start_on_engine, id_word(id));
    if (ret != 0) {
        std::lock_guard<std::mutex> lock(g_mutex);
        unlist(job);
        free_job(job);
        return errcode_pass_up(ret);
    }
    if (job_id != nullptr) *job_id = id;
    return 0;
}

int32_t member_http_finish_all(void) {
    struct Cut {
        uint32_t id;
        MEMBER_HTTP_CALLBACK callback;
        void* user_data;
        char* reply;
    };
    std::vector<Job*> ended;
    std::vector<Cut> cut;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        ended.reserve(g_jobs.size());  // nothing below allocates
        cut.reserve(g_jobs.size());
        for (size_t i = 0; i < g_jobs.size();) {
            Job* j = g_jobs[i];
            if (j->state == JobState::kDone) {
                ended.push_back(j);
                g_jobs.erase(g_jobs.begin() + static_cast<long>(i));
                continue;
            }
            if (j->state == JobState::kRunning) {
                cut.push_back(Cut{j->id, j->callback, j->user_data, j->to_file ? nullptr : j->reply});
                j->state = JobState::kAbandoned;
            }
            ++i;
        }
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    for (Job* j : ended) {
        call_back(j, j->result);
        free_job(j);
    }
    // The engine thread frees these once their exchange has stopped; the
    // callback and the caller's buffer are not touched again.
    for (const Cut& c : cut) {
        if (asyn_post_function(cancel_on_engine, id_word(c.id)) != 0) {
            LOG_WARN(kLog, "job %u: the engine does not run to stop it", c.id);
        }
        if (c.callback != nullptr) c.callback(c.user_data, -1, c.reply, 0);
    }
    return 0;
}

uint32_t member_http_test_jobs(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<uint32_t>(g_jobs.size());
}
