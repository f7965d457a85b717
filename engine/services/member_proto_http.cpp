// HTTP exchanges of the member login as HTTP jobs of the download manager.
//
// Everything runs on the task-manager thread: the start, the job layer's
// completion, the time-out timer and the early finish. The job list is
// guarded by a mutex only for the test hook, which counts it from any thread.
// A job is named by its own id in the job layer's user data and in its timer,
// so that a completion or a timer that comes after the job has ended finds
// nothing.
#include "engine/services/member_proto_http.h"

#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "engine/kernel/http_errcode.h"
#include "engine/manager/ozr_http_job.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/url.h"
#include "engine/services/member_proto_test_hooks.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "member_http";
constexpr uint32_t kUrlMax = 1023;
constexpr uint32_t kNoPriority = 0xFFFFFFFFu;  // member requests never hold the downloads
constexpr int32_t kCancelled = -2;             // the job layer's result of a cancelled job

struct Job {
    uint32_t id = 0;
    uint32_t http_job = 0;  // the job layer's id
    uint32_t timer = 0;
    MEMBER_HTTP_CALLBACK callback = nullptr;
    void* user_data = nullptr;
    char* reply = nullptr;
    uint32_t reply_capacity = 0;
    bool to_file = false;
    char url[kUrlMax + 1] = {};
    char* body = nullptr;  // the job's own copy of the POST body, kept until its end
    uint32_t body_len = 0;
};

std::mutex g_mutex;        // guards g_jobs for the test hook
std::vector<Job*> g_jobs;  // task-manager thread
uint32_t g_next_id = 0;

void* id_word(uint32_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
uint32_t word_id(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

Job* find_job(uint32_t id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (Job* j : g_jobs) {
        if (j->id == id) return j;
    }
    return nullptr;
}

void unlist(Job* job) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (size_t i = 0; i < g_jobs.size(); ++i) {
        if (g_jobs[i] == job) {
            g_jobs.erase(g_jobs.begin() + static_cast<long>(i));
            return;
        }
    }
}

void free_job(Job* job) {
    if (job == nullptr) return;
    pw_free(job->body);
    delete job;
}

// Ends a job: its timer is cancelled, it leaves the list, and its callback
// runs once.
void end_job(Job* job, int32_t result, uint32_t bytes) {
    if (job->timer != 0) ozr_cancel_timer(job->timer);
    job->timer = 0;
    unlist(job);
    if (result != 0) LOG_DEBUG(kLog, "job %u ended with %d", job->id, result);
    const MEMBER_HTTP_CALLBACK cb = job->callback;
    void* user = job->user_data;
    char* reply = job->to_file ? nullptr : job->reply;
    free_job(job);
    if (cb != nullptr) cb(user, result, reply, result == 0 ? bytes : 0);
}

// The job layer's completion.
void on_http_done(void* user_data, int32_t result, void*, uint32_t bytes, const OZ_HTTP_REPLY_HEADER* header,
                  const void*) {
    Job* job = find_job(word_id(user_data));
    if (job == nullptr) return;
    int32_t code = result;
    if (result == kCancelled) {  // the time-out or the early finish; a job already done keeps its outcome
        code = -1;
    } else if (code == 0 && header != nullptr && header->status != 0 && header->status != 200 &&
               header->status != 206) {
        code = static_cast<int32_t>(header->status);
    } else if (code == 0 && !job->to_file && bytes > job->reply_capacity) {
        code = HTTP_ERR_BODY_OVERFLOW;
    }
    end_job(job, code, bytes);
}

// The whole exchange's time-out: the job is cancelled, and its completion
// ends it with -1.
int32_t on_timeout(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t timer_id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    Job* job = find_job(word_id(info->user_data));
    if (job == nullptr || job->timer != timer_id) return 0;
    job->timer = 0;
    ozr_http_handle_cancel_job(job->http_job);
    // a job the layer no longer knew has not been called back
    if (find_job(word_id(info->user_data)) == job) end_job(job, -1, 0);
    return 0;
}

// The folder and the file name of a reply file.
int32_t split_path(const char* path, OZR_HTTP_JOB_PARAM* p) {
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr || slash[1] == '\0') return ERR_INVALID_ARGUMENT;
    const size_t dir_len = slash == path ? 1 : static_cast<size_t>(slash - path);
    const size_t name_len = std::strlen(slash + 1);
    if (dir_len >= sizeof p->directory || name_len >= sizeof p->file_name) return ERR_INVALID_ARGUMENT;
    std::memcpy(p->directory, path, dir_len);
    p->directory_length = static_cast<uint32_t>(dir_len);
    std::memcpy(p->file_name, slash + 1, name_len);
    p->file_name_length = static_cast<uint32_t>(name_len);
    return 0;
}

int32_t build_job(const MEMBER_HTTP_PARAM* p, Job* job, OZR_HTTP_JOB_PARAM* hp) {
    URL_INFO url{};
    if (p->url_len > kUrlMax || url_parse(p->url, p->url_len, &url) != 0 ||
        (url.scheme != URL_SCHEME_HTTP && url.scheme != URL_SCHEME_HTTPS)) {
        return HTTP_ERR_BAD_URL;
    }
    std::memcpy(job->url, p->url, p->url_len);
    job->url[p->url_len] = '\0';
    if (p->body != nullptr) {
        void* mem = nullptr;
        const int32_t ret = pw_malloc(p->body_len, &mem);
        if (ret != 0) return ret;
        job->body = static_cast<char*>(mem);
        std::memcpy(job->body, p->body, p->body_len);
        job->body_len = p->body_len;
    }
    hp->url = job->url;
    hp->url_length = p->url_len;
    hp->body = job->body;
    hp->body_length = job->body_len;
    if (p->file_path != nullptr) {
        job->to_file = true;
        hp->body_in_file = 1;
        const int32_t ret = split_path(p->file_path, hp);
        if (ret != 0) return ret;
    } else {
        hp->extra = p->reply;
        hp->extra_length = p->reply_capacity;
    }
    hp->callback = on_http_done;
    hp->limit = kNoPriority;
    hp->timeout = p->timeout_s != 0 ? p->timeout_s : MEMBER_HTTP_DEFAULT_TIMEOUT_S;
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
    OZR_HTTP_JOB_PARAM hp{};
    int32_t ret = build_job(param, job, &hp);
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
    hp.user_data = id_word(id);
    ret = job->to_file || param->body == nullptr ? ozr_http_job_get(&hp) : ozr_http_job_post(&hp);
    if (ret == 0) {
        job->http_job = hp.job_id;
        const uint32_t timeout_s = param->timeout_s != 0 ? param->timeout_s : MEMBER_HTTP_DEFAULT_TIMEOUT_S;
        ret = ozr_start_timer(on_timeout, 1, timeout_s * 1000, 0, id_word(id), &job->timer);
        if (ret != 0) {
            job->timer = 0;
            unlist(job);  // its completion finds it gone
            ozr_http_handle_cancel_job(hp.job_id);
        }
    } else {
        unlist(job);
    }
    if (ret != 0) {
        free_job(job);
        return ret;
    }
    if (job_id != nullptr) *job_id = id;
    return 0;
}

int32_t member_http_finish_all(void) {
    for (;;) {
        Job* job = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            if (g_jobs.empty()) break;
            job = g_jobs.front();
        }
        // the job layer lets go of the job (and of the reply buffer) before its
        // completion runs, here and now
        const uint32_t id = job->id;
        ozr_http_handle_cancel_job(job->http_job);
        if (find_job(id) == job) end_job(job, -1, 0);
    }
    return 0;
}

uint32_t member_http_test_jobs(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<uint32_t>(g_jobs.size());
}
