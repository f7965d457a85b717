/*
 * Runs HTTP requests as jobs on the engine's HTTP client, sending a POST body from memory or a
 * file and taking a reply into a file or the caller's buffer. start_job starts the engine request
 * and enters a record under its request id. The engine's events then reach on_event, which moves
 * body bytes and marks the record done; a timer sweep passes done records to finish_job, which
 * removes them, calls the caller back and frees them. The map and its records are shared between
 * the engine and task-manager threads under g_mutex. ozr_http_job_module_init must come before the
 * first job.
 */
#include "engine/manager/ozr_http_job.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_engine.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_file.h"
#include "platform/log.h"

namespace {

// Interval of the sweep, so a caller hears of a finished job up to about this long after its end.
constexpr uint32_t kFinishMs = 100;
// With waits of at most 200 ms each, an engine event is held up for about one second at the
// longest.
constexpr int kFindTries = 5;

// The record is made by pw_malloc and memset and released by pw_free, with no constructor or
// destructor run, so its members must stay plain data. param is a shallow copy: the receive buffer
// behind extra stays the caller's and must live until the finish callback.
struct HTTP_JOB {
    uint32_t id;
    // Set once, by the engine's finish event or by finish_job; from then on result is fixed and
    // further events change nothing in the record.
    bool done;
    int32_t result;
    int32_t file_error;  // a body file that could not be read or written
    // It doubles as the file offset of the next read or write.
    uint64_t moved;      // body bytes read from or written into the file, or received
    int32_t fd;          // 0 when closed
    OZ_HTTP_REPLY_HEADER header;
    OZR_HTTP_JOB_PARAM param;
    bool event_style;
    bool post;
};

std::mutex g_mutex;  // guards the map and every job record in it
std::condition_variable g_started_cv;
uint32_t g_starting = 0;  // job starts waiting for their request id
std::map<uint32_t, HTTP_JOB*>* g_jobs = nullptr;
// 0 while no sweep runs: start_job starts the timer for the first job and the sweep cancels it
// when the map is empty.
uint32_t g_timer = 0;
// Callbacks get a pointer to this shared copy, so the header they see is valid until the next job
// finishes and overwrites it.
OZ_HTTP_REPLY_HEADER g_last_header;

// Directory and name are bounded by both the stated length and the array size, so neither needs a
// terminating NUL. "/data/tmp" and "a.bin" give "/data/tmp/a.bin"; a directory already ending in
// "/" gets no second one, and an empty one gives a path under the root.
std::string body_path(const OZR_HTTP_JOB_PARAM& p) {
    std::string path(p.directory, strnlen(p.directory, std::min<uint32_t>(p.directory_length, sizeof p.directory)));
    if (path.empty() || path.back() != '/') path += '/';
    path.append(p.file_name, strnlen(p.file_name, std::min<uint32_t>(p.file_name_length, sizeof p.file_name)));
    return path;
}

// Resetting fd makes a second call harmless, which finish_job relies on.
void close_body_file(HTTP_JOB* job) {
    if (job->fd != 0) pw_close(job->fd);
    job->fd = 0;
}

// A buffer the engine hands back that is ours to free (not the caller's
// receive buffer).
void free_own_buffer(const HTTP_JOB* job, char* buffer) {
    if (buffer != nullptr && buffer != job->param.extra) pw_free(buffer);
}

// A request's first event can come before its starter entered the job: while
// a start is under way the lookup waits for it (a bounded number of times).
HTTP_JOB* find_locked(std::unique_lock<std::mutex>& lock, uint32_t id) {
    for (int i = 0; i < kFindTries; ++i) {
        // Looked up again after each wait, because the wait releases the lock and the map may have
        // changed meanwhile.
        auto it = g_jobs->find(id);
        if (it != g_jobs->end()) return it->second;
        // With no start under way nobody is about to enter this id, so the engine thread is not
        // kept waiting.
        if (g_starting == 0) return nullptr;
        g_started_cv.wait_for(lock, std::chrono::milliseconds(200));
    }
    return nullptr;
}

// Hands the engine the next piece of a POST body from the file. The piece is allocated here and
// freed when PIECE_DONE brings it back. A null piece with result 0 tells that body_length bytes
// have been handed out.
int32_t next_piece(HTTP_JOB* job, OZ_HTTP_EVENT* ev) {
    *ev->piece_out = nullptr;
    *ev->piece_len_out = 0;
    if (job->moved == job->param.body_length) return 0;
    if (job->fd == 0) {
        const std::string path = body_path(job->param);
        int32_t fd = 0;
        // A descriptor of 0 counts as a failure too, since 0 marks a closed file in the record.
        if (!pw_file_exists(path.c_str()) || pw_open(path.c_str(), 2, &fd) != 0 || fd <= 0) {
            job->file_error = OZR_ERR_BODY_FILE;
            return OZR_ERR_BODY_FILE;
        }
        job->fd = fd;
    }
    const uint64_t left = job->param.body_length - job->moved;
    // The last piece is just what is left, so the pieces add up to body_length exactly.
    const uint32_t want = left < OZR_HTTP_JOB_PIECE ? static_cast<uint32_t>(left) : OZR_HTTP_JOB_PIECE;
    void* mem = nullptr;
    if (pw_malloc(want, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    uint32_t n = 0;
    const int32_t rc = pw_pread_full(job->fd, mem, want, job->moved, &n);
    if (rc != 0) {
        pw_free(mem);
        // The cause is kept in the record because the engine's own final result need not carry it;
        // on_event prefers file_error at the end.
        job->file_error = rc;
        return rc;
    }
    *ev->piece_out = static_cast<const char*>(mem);
    *ev->piece_len_out = want;
    job->moved += want;
    return 0;
}

// Takes one piece of the reply: into the body file for a GET job, else into the caller's receive
// buffer when the engine used another one. The engine's buffer is freed on each path, also when
// the write fails.
int32_t body_data(HTTP_JOB* job, OZ_HTTP_EVENT* ev) {
    if (ev->data_len == 0) {  // an unused buffer given back
        free_own_buffer(job, ev->buffer);
        return 0;
    }
    int32_t rc = 0;
    if (job->param.body_in_file && !job->post) {
        // The file is opened at the first data, and an older file of that name is deleted first so
        // that no tail of a longer one remains. A reply without data leaves an existing file
        // untouched.
        if (job->fd == 0) {
            const std::string path = body_path(job->param);
            if (pw_file_exists(path.c_str())) pw_delete_file(path.c_str());
            int32_t fd = 0;
            rc = pw_open(path.c_str(), 1 | PW_OPEN_NOFOLLOW, &fd);
            if (rc == 0 && fd > 0) job->fd = fd;
            if (rc == 0 && fd <= 0) rc = -1;
        }
        if (rc == 0) rc = pw_pwrite_full(job->fd, ev->buffer, ev->data_len, job->moved);
        if (rc != 0) job->file_error = rc;
    } else if (ev->buffer != job->param.extra && job->param.extra != nullptr && job->moved < job->param.extra_length) {
        // the reply goes on in the caller's receive buffer
        const uint64_t room = job->param.extra_length - job->moved;
        // With extra_length 1000, moved 900 and 300 new bytes, room is 100: 100 bytes are copied
        // and the rest is dropped. moved then becomes 1200, so later pieces fail the test above
        // and copy nothing.
        const uint32_t n = ev->data_len < room ? ev->data_len : static_cast<uint32_t>(room);
        std::memcpy(static_cast<char*>(job->param.extra) + job->moved, ev->buffer, n);
    }
    free_own_buffer(job, ev->buffer);
    // a POST from a file counts the bytes read from it only
    if (rc == 0 && !(job->param.body_in_file && job->post)) job->moved += ev->data_len;
    return rc;
}

// Engine thread: records what happened in the job.
int32_t on_event(OZ_HTTP_EVENT* ev) {
    // The lock is held through the whole event, file access included, so finish_job cannot free
    // the record meanwhile. For the same reason code that waits for the engine must not hold
    // g_mutex.
    std::unique_lock<std::mutex> lock(g_mutex);
    HTTP_JOB* job = g_jobs != nullptr ? find_locked(lock, ev->request_id) : nullptr;
    if (job == nullptr) return ERR_GENERIC;
    // A finished or cancelled job still gets its buffers back here, and they must be freed or they
    // leak. The error return tells the engine that the event was not taken.
    if (job->done) {
        if (ev->kind == OZ_HTTP_EVENT_DATA) free_own_buffer(job, ev->buffer);
        // Without a body file the piece points into the caller's own body and is not ours to free.
        if (ev->kind == OZ_HTTP_EVENT_PIECE_DONE && job->param.body_in_file) pw_free(const_cast<char*>(ev->piece));
        return ERR_GENERIC;
    }
    switch (ev->kind) {
        case OZ_HTTP_EVENT_HEAD:
            if (ev->reply_header != nullptr) job->header = *ev->reply_header;
            return 0;
        case OZ_HTTP_EVENT_PIECE_WANTED:
            if (!job->param.body_in_file) return 0;
            return next_piece(job, ev);
        case OZ_HTTP_EVENT_PIECE_DONE:
            if (job->param.body_in_file) pw_free(const_cast<char*>(ev->piece));
            return 0;
        case OZ_HTTP_EVENT_BUFFER_WANTED: {
            void* mem = nullptr;
            // The buffer comes back with a DATA event, with data_len 0 when it was not used, and
            // body_data frees it there.
            if (*ev->buffer_len == 0 || pw_malloc(*ev->buffer_len, &mem) != 0 || mem == nullptr) return ERR_GENERIC;
            *ev->buffer_out = static_cast<char*>(mem);
            return 0;
        }
        case OZ_HTTP_EVENT_DATA:
            return body_data(job, ev);
        case OZ_HTTP_EVENT_FINISHED:
            // A file error wins over the engine's result, so the caller learns the real cause.
            job->result = job->file_error != 0 ? job->file_error : ev->result;
            // The record stays in the map: the sweep removes it, so the caller's callback does not
            // run on the engine thread.
            job->done = true;
            close_body_file(job);
            return 0;
        default:
            return 0;
    }
}

// Event-style jobs get a header event, if a reply status arrived, and then a finish event; other
// jobs get one callback with the byte count. The job is already out of the map and g_mutex is
// free, so a callback may start or cancel jobs.
void call_back(HTTP_JOB* job, int32_t result) {
    const OZR_HTTP_JOB_PARAM& p = job->param;
    if (job->event_style) {
        if (p.event_callback == nullptr) return;
        OZR_HTTP_JOB_EVENT ev{};
        ev.job_id = job->id;
        ev.user_data = p.user_data;
        if (g_last_header.status != 0) {
            ev.kind = OZR_HTTP_JOB_EVENT_HEADER;
            ev.header = &g_last_header;
            p.event_callback(&ev);
        }
        ev.kind = OZR_HTTP_JOB_EVENT_FINISHED;
        ev.header = nullptr;
        ev.result = result;
        p.event_callback(&ev);
        return;
    }
    if (p.callback != nullptr) {
        p.callback(p.user_data, result, p.extra, static_cast<uint32_t>(job->moved), &g_last_header, p.body);
    }
}

// Task-manager thread. cancel_result: 0 to finish as the job stands, -2 for
// a cancel.
void finish_job(uint32_t id, int32_t cancel_result) {
    {
        // The work is split in two locked parts with the engine's cancel between them. The cancel
        // makes the engine give back buffers through on_event, which needs both g_mutex and the
        // record, so the lock must be free and the job still in the map.
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_jobs->find(id);
        if (it == g_jobs->end()) return;
        HTTP_JOB* job = it->second;
        // A job that ended before the cancel keeps its own result: a request finished with 0 but
        // not yet swept reports 0, not -2.
        if (cancel_result != 0 && !job->done) job->result = cancel_result;
        if (!job->done) {
            // Reached from the module's uninit, which finishes jobs that are still running; they
            // report -1.
            if (cancel_result == 0) job->result = -1;
            job->done = true;  // from now on the engine's events only give back buffers
        }
        close_body_file(job);
    }
    // the engine gives back what it still holds of the job before the cancel returns
    ozr_engine_http_cancel(id);
    HTTP_JOB* job = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_jobs->find(id);
        // Looked up afresh, since the lock was free during the cancel and the record may have been
        // taken out.
        if (it == g_jobs->end()) return;
        job = it->second;
        g_jobs->erase(it);
    }
    close_body_file(job);
    g_last_header = job->header;
    call_back(job, job->result);
    pw_free(job);
}

int32_t on_finish_timer(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    // Ignores the message of a cancelled timer and one from a timer that has since been replaced.
    if (errcode == MSG_CODE_CANCELLED || msg_id != g_timer || g_jobs == nullptr) return 0;
    // The ids are collected first: finish_job takes g_mutex itself and erases from the map, which
    // would deadlock or break the iteration here.
    std::vector<uint32_t> done;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto& kv : *g_jobs) {
            if (kv.second->done) done.push_back(kv.first);
        }
    }
    // A callback may cancel a later id of this list; finish_job then finds no entry and returns.
    for (uint32_t id : done) finish_job(id, 0);
    bool empty = false;
    {
        // Checked after the callbacks, since one of them may have started a job that still needs
        // the timer.
        std::lock_guard<std::mutex> lock(g_mutex);
        empty = g_jobs->empty();
    }
    if (empty && g_timer != 0) {
        ozr_cancel_timer(g_timer);
        g_timer = 0;
    }
    return 0;
}

// A successful start is not enough: the engine may still not run, and then the caller gets -1
// instead of a request that cannot go out.
int32_t ensure_engine() {
    if (em_is_oz_running()) return 0;
    const int32_t rc = dm_start_engine();
    if (rc != 0) return rc;
    return em_is_oz_running() ? 0 : -1;  // the network is not open yet
}

// Checks the parameters, builds the engine request, starts it and enters the record under the id
// the engine gave. The record is allocated before the start, so lack of memory for it is found
// before a request runs.
int32_t start_job(OZR_HTTP_JOB_PARAM* param, bool post, bool event_style) {
    if (g_jobs == nullptr) return ERR_GENERIC;
    if (param == nullptr || param->url == nullptr || param->url_length == 0) return ERR_INVALID_ARGUMENT;
    if (param->body_length != 0 && !param->body_in_file && param->body == nullptr) return ERR_INVALID_ARGUMENT;
    OZ_HTTP_REQUEST req{};
    req.url = param->url;
    req.url_len = param->url_length;
    if (post) {
        req.content_length = param->body_length;
        // For a body in a file the request carries just the length, and the engine asks for the
        // bytes through PIECE_WANTED.
        if (!param->body_in_file) {
            req.body = static_cast<const char*>(param->body);
            req.body_len = param->body_length;
        }
    }
    if (!param->body_in_file && param->extra != nullptr) {
        req.recv_buf = static_cast<char*>(param->extra);
        req.recv_buf_len = param->extra_length;
    }
    req.callback = on_event;
    req.timeout_s = param->timeout;
    // Only an explicit hold makes the request a priority one (which holds
    // every download while it runs); a zeroed record does not.
    req.priority = param->limit == OZR_HTTP_JOB_HOLD_DOWNLOADS ? 0 : -1;
    int32_t rc = ensure_engine();
    if (rc != 0) return rc;
    void* mem = nullptr;
    if (pw_malloc(sizeof(HTTP_JOB), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* job = static_cast<HTTP_JOB*>(std::memset(mem, 0, sizeof(HTTP_JOB)));
    job->param = *param;
    job->event_style = event_style;
    job->post = post;
    uint32_t id = 0;
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        // The start is counted under the lock, which is then released because the request's first
        // event may arrive before the start call returns. That event waits in find_locked until
        // the record is entered.
        ++g_starting;
        lock.unlock();
        rc = post ? ozr_engine_http_post(&req, &id) : ozr_engine_http_get(&req, &id);
        lock.lock();
        --g_starting;
        // Waiting events wake on failure too, see no start under way and give up. The lock is held
        // until the record is entered, so a woken lookup cannot miss it.
        g_started_cv.notify_all();
        if (rc != 0) {
            pw_free(job);
            return rc;
        }
        job->id = id;
        job->param.job_id = id;
        try {
            (*g_jobs)[id] = job;
        } catch (const std::bad_alloc&) {
            rc = ERR_OUT_OF_MEMORY;
        }
    }
    if (rc == 0 && g_timer == 0) rc = ozr_start_timer(on_finish_timer, -1, kFinishMs, 0, nullptr, &g_timer);
    // Undone in this order: once the id is out of the map no event can reach the record, and then
    // it can be freed.
    if (rc != 0) {
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_jobs->erase(id);
        }
        ozr_engine_http_cancel(id);
        pw_free(job);
        return rc;
    }
    param->job_id = id;
    return 0;
}

}  // namespace

int32_t ozr_http_job_module_init(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_jobs != nullptr) return 0;
    g_jobs = new (std::nothrow) std::map<uint32_t, HTTP_JOB*>();
    if (g_jobs == nullptr) return ERR_OUT_OF_MEMORY;
    g_timer = 0;
    std::memset(&g_last_header, 0, sizeof g_last_header);
    return 0;
}

// Finishes the jobs left, running their callbacks. The timer goes first so that no sweep is due
// any more, and the first id is read anew on each turn because a callback may change the map.
int32_t ozr_http_job_module_uninit(void) {
    if (g_jobs == nullptr) return 0;
    if (g_timer != 0) ozr_cancel_timer(g_timer);
    g_timer = 0;
    for (;;) {
        uint32_t id = 0;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_jobs->empty()) break;
            id = g_jobs->begin()->first;
        }
        finish_job(id, 0);
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    delete g_jobs;
    g_jobs = nullptr;
    return 0;
}

int32_t ozr_http_job_get(OZR_HTTP_JOB_PARAM* param) { return start_job(param, false, false); }
int32_t ozr_http_job_post(OZR_HTTP_JOB_PARAM* param) { return start_job(param, true, false); }

// Copies the wanted fields into a zeroed record, so the caller's record is not changed and its
// other fields, such as body or extra, have no effect. job_id is written on success alone.
int32_t ozr_http_download_job(const OZR_HTTP_JOB_PARAM* api, uint32_t* job_id) {
    if (api == nullptr || job_id == nullptr) return ERR_INVALID_ARGUMENT;
    OZR_HTTP_JOB_PARAM p{};
    p.url = api->url;
    p.url_length = api->url_length;
    p.body_in_file = 1;
    std::memcpy(p.directory, api->directory, sizeof p.directory);
    p.directory_length = api->directory_length;
    std::memcpy(p.file_name, api->file_name, sizeof p.file_name);
    p.file_name_length = api->file_name_length;
    p.event_callback = api->event_callback;
    p.user_data = api->user_data;
    p.limit = api->limit;
    p.timeout = api->timeout;
    const int32_t rc = start_job(&p, false, true);
    if (rc == 0) *job_id = p.job_id;
    return rc;
}

int32_t ozr_http_handle_download_file(const OZR_HTTP_JOB_PARAM* api, uint32_t* job_id) {
    if (!ozr_is_network_ok(1)) return ERR_GENERIC;
    return ozr_http_download_job(api, job_id);
}

// A job of this module is finished here, and its callback runs before the return. Any other id is
// taken for a plain engine request and goes straight to the engine.
int32_t ozr_http_handle_cancel_job(uint32_t job_id) {
    bool known = false;
    if (g_jobs != nullptr) {
        std::lock_guard<std::mutex> lock(g_mutex);
        known = g_jobs->count(job_id) != 0;
    }
    if (!known) return ozr_engine_http_cancel(job_id);
    finish_job(job_id, -2);
    return 0;
}

int32_t ozr_http_handle_query_file_info(const OZ_FILE_INFO_QUERY* query, uint32_t user_data) {
    if (!ozr_is_network_ok(1)) return ERR_GENERIC;
    if (int32_t rc = ensure_engine()) return rc;
    // A copy, since user_data has to be set and the caller's query is const.
    OZ_FILE_INFO_QUERY q = *query;
    q.user_data = user_data;
    void* handle = nullptr;
    return ozr_engine_query_file_info(&q, &handle);
}

int32_t ozr_http_plain_get(const OZ_HTTP_REQUEST* request, uint32_t* request_id, uint32_t) {
    if (request == nullptr || request_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (int32_t rc = ensure_engine()) return errcode_pass_up(rc);
    return ozr_engine_http_get(request, request_id);
}

int32_t ozr_http_plain_cancel(uint32_t request_id) { return ozr_engine_http_cancel(request_id); }

int32_t ozr_get_version_text(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return 0;
    std::snprintf(buffer, size, "%s", OZR_VERSION_TEXT);
    const char* engine = ozr_engine_get_version();
    if (engine == nullptr) return 0;
    // Four bytes for " -- " and one for the NUL: texts of 10 and 12 characters need 27. When that
    // does not fit, the first text written above stays alone.
    const size_t need = std::strlen(OZR_VERSION_TEXT) + 4 + std::strlen(engine) + 1;
    if (need <= size) std::snprintf(buffer, size, "%s -- %s", OZR_VERSION_TEXT, engine);
    return 0;
}

int32_t ozr_version_text_is_recent(const char* text) {
    if (text == nullptr) return 0;
    // each number looked at must be followed by a dot
    const char* p = text;
    const int32_t minimum[3] = {1, 3, 3};
    for (int part = 0; part < 3; ++part) {
        const char* dot = std::strchr(p, '.');
        if (dot == nullptr) return 0;
        char copy[16] = {};
        const size_t n = static_cast<size_t>(dot - p);
        // At most 15 characters are taken, so the zeroed copy stays terminated.
        std::memcpy(copy, p, n < 15 ? n : 15);
        const int32_t v = pw_atoi(copy);
        if (v > minimum[part]) return 1;
        if (v < minimum[part]) return 0;
        if (part == 2) return 1;  // 1.3.3.
        p = dot + 1;
    }
    return 0;
}

int32_t ozr_check_engine_version(void) { return ozr_version_text_is_recent(ozr_engine_get_version()); }
