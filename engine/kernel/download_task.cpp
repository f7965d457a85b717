// Download task head: the operations every kernel task shares.
#include "engine/kernel/download_task.h"

#include <cstring>

#include "engine/kernel/hub_query_transport.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/task_report_record.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_thread.h"

namespace {

// Accepts null, so accessors that go through as_p2sp need no null check of their own and fall to
// their neutral answer.
bool is_p2sp(const DOWNLOAD_TASK* task) { return task != nullptr && task->type == DOWNLOAD_TASK_P2SP; }

// A P2SP task begins with its head.
P2SP_TASK* as_p2sp(DOWNLOAD_TASK* task) { return is_p2sp(task) ? reinterpret_cast<P2SP_TASK*>(task) : nullptr; }

// The task's own size and global content id, for a peer the hub gave
// without them: 1 when both are known.
bool own_size_and_gcid(DOWNLOAD_TASK* task, uint64_t* size, uint8_t gcid[20]) {
    // BitTorrent and eMule tasks yield null here and so get false; size is written only on the
    // path that returns true.
    P2SP_TASK* p = as_p2sp(task);
    // The BitTorrent and eMule tasks do not carry this head yet; their
    // sub-file ids cannot be reached from here.
    if (p == nullptr || p->gcid_known != 1) return false;
    // The id already held is asked for first, and data_manager_calc_gcid runs only when that does
    // not return 1.
    if (data_manager_get_gcid(&p->data_manager, gcid) != 1 && data_manager_calc_gcid(&p->data_manager, gcid) != 1) {
        return false;
    }
    *size = data_manager_get_file_size(&p->data_manager);
    return true;
}

}  // namespace

int32_t download_task_module_init(void) {
    return res_query_set_res_sinks(download_task_add_server_res, download_task_add_peer_res);
}

// Sets only the type and the status. The other fields, the dispatcher and the connect manager
// among them, are left as the caller prepared them.
int32_t download_task_init(DOWNLOAD_TASK* task, uint32_t type) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    task->type = type;
    task->status = TASK_STATUS_IDLE;
    return 0;
}

// The start time is taken before the dispatcher starts, and a clock error keeps the dispatcher
// from starting at all. The status becomes RUNNING only when both steps return 0.
int32_t download_task_start(DOWNLOAD_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    int32_t ret = pw_time(&task->start_time);
    if (ret == 0) ret = dispatcher_start(&task->dispatcher);
    if (ret != 0) {
        // Both kinds of failure come through here, so this also runs when the dispatcher was never
        // started. The status keeps its earlier value.
        connect_manager_uninit_emule(&task->connect_manager);
        return errcode_pass_up(ret);
    }
    task->status = TASK_STATUS_RUNNING;
    return 0;
}

// Stops the dispatcher but releases nothing; that is left to download_task_uninit. The status
// becomes STOPPED whatever it was before, while failure_code stays as it was.
int32_t download_task_stop(DOWNLOAD_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    dispatcher_stop(&task->dispatcher);
    task->status = TASK_STATUS_STOPPED;
    return 0;
}

int32_t download_task_uninit(DOWNLOAD_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    connect_manager_uninit_emule(&task->connect_manager);
    dispatcher_uninit(&task->dispatcher);
    return 0;
}

// Only records the outcome; the dispatcher is not stopped here. The next
// download_task_update_speed sees FAILED and fills the report words.
int32_t download_task_set_failed(DOWNLOAD_TASK* task, uint32_t code) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    task->status = TASK_STATUS_FAILED;
    task->failure_code = code;
    return 0;
}

int32_t download_task_pipe_changed(DOWNLOAD_TASK* task, DATA_PIPE* pipe) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return dispatcher_pipe_changed(&task->dispatcher, pipe);
}

int32_t download_task_vod_changed(DOWNLOAD_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return dispatcher_vod_changed(&task->dispatcher);
}

// Answers 0 for a null task and for the other task types, since the flag lives in the P2SP task's
// data manager.
uint32_t download_task_is_no_disk_vod(DOWNLOAD_TASK* task) {
    P2SP_TASK* p = as_p2sp(task);
    return p != nullptr ? p->data_manager.no_disk_vod : 0;
}

uint32_t download_task_is_vod_checked_read(DOWNLOAD_TASK* task) {
    P2SP_TASK* p = as_p2sp(task);
    return p != nullptr ? p->data_manager.vod_checked_read : 0;
}

// The pointer leads into the task itself, so it must not be used after the task is freed.
DOWNLOAD_TASK_REPORT_STAT* download_task_get_report_stat(DOWNLOAD_TASK* task) {
    return task != nullptr ? &task->report_stat : nullptr;
}

// Speeds and pipe counts are refreshed in every status; only what follows them depends on it.
int32_t download_task_update_speed(DOWNLOAD_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    CONNECT_MANAGER* cm = &task->connect_manager;
    task->speed = connect_manager_get_speed(cm);
    task->server_speed = connect_manager_get_server_speed(cm);
    task->peer_speed = connect_manager_get_peer_speed(cm);
    // CDN pipes count as server pipes here: 3 server pipes and 2 CDN pipes give 5. The connecting
    // figure below has no such CDN share.
    task->server_pipes = connect_manager_count_server_pipes(cm) + connect_manager_count_cdn_pipes(cm);
    task->server_pipes_connecting = connect_manager_count_server_connecting(cm);
    task->peer_pipes = connect_manager_count_peer_pipes(cm);
    task->peer_pipes_connecting = connect_manager_count_peer_connecting(cm);
    // update_time moves only while the task runs, so after the end it still tells the last running
    // pass, which download_task_report_head passes on as last_stat_time.
    if (task->status == TASK_STATUS_RUNNING) {
        const int32_t ret = pw_time(&task->update_time);
        if (ret != 0) return errcode_pass_up(ret);
    } else if (task->status == TASK_STATUS_SUCCESS || task->status == TASK_STATUS_FAILED) {
        // Repeated passes after the end write the same values, so the report head then carries the
        // end figures 1, 1, 0, 0, 0, 0, 0, 0.
        task->report_words_b[0] = 1;
        task->report_words_b[1] = 1;
        task->report_words_b[2] = 0;
        std::memset(task->report_words_c, 0, sizeof(task->report_words_c));
    }
    return 0;
}

int32_t download_task_get_ostrel_speed_info(DOWNLOAD_TASK* task, int32_t file_index, OZ_OSTREL_SPEED_INFO* out) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // Cleared before the query, so that after any later error the caller finds valid at 0.
    std::memset(out, 0, sizeof(*out));
    OZ_OSTREL_SPEED_INFO info{};
    // Only a BitTorrent task has sub-files to choose from; for the other types the caller's index
    // is replaced by -1.
    const int32_t ret = connect_manager_get_ostrel_speed_info(&task->connect_manager,
                                                              task->type == DOWNLOAD_TASK_BT ? file_index : -1, &info);
    if (ret != 0) return errcode_pass_up(ret);
    if (info.count == 0) return TASK_ERR_NO_SPEED_INFO;
    out->valid = 1;
    out->count = info.count;
    out->speed = info.speed;
    // Other task types keep the 0 bytes from the clearing above.
    if (P2SP_TASK* p = as_p2sp(task)) {
        data_manager_get_dispatch_stat(&p->data_manager, nullptr, nullptr, nullptr, &out->bytes);
    }
    return 0;
}

int32_t download_task_add_server_res(void* sink, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                                     uint32_t is_origin, uint8_t origin_kind) {
    const auto* s = static_cast<const DOWNLOAD_TASK_SINK*>(sink);
    // An answer can arrive after the task is gone; it is then dropped and counts as success.
    if (s == nullptr || s->task == nullptr) return 0;
    DOWNLOAD_TASK* task = s->task;
    if (is_origin == 0) {
        return errcode_pass_up(connect_manager_add_server_res(&task->connect_manager, s->file_index, url, url_len, ref,
                                                              ref_len, origin_kind));
    }
    P2SP_TASK* p = as_p2sp(task);
    if (p == nullptr) return TASK_ERR_NULL_TASK;
    // The lengths must stay below P2SP_MAX_URL to leave room for the terminator in the buffers
    // below. A missing referrer is allowed, a missing URL is not.
    if (url == nullptr || url_len == 0 || url_len >= P2SP_MAX_URL || ref_len >= P2SP_MAX_URL) return TASK_ERR_BAD_URL;
    char url_text[P2SP_MAX_URL];
    char ref_text[P2SP_MAX_URL];
    // The input comes with a length, while data_manager_set_urls receives none, so it needs a
    // terminated copy.
    std::memcpy(url_text, url, url_len);
    url_text[url_len] = '\0';
    const bool has_ref = ref != nullptr && ref_len > 0;
    if (has_ref) std::memcpy(ref_text, ref, ref_len);
    ref_text[has_ref ? ref_len : 0] = '\0';
    // The steps build on each other: the URLs are set, the origin resource is created from them,
    // and the data manager is then given that resource. The first error skips the rest and is
    // returned.
    int32_t ret = data_manager_set_urls(&p->data_manager, url_text, has_ref ? ref_text : nullptr);
    RESOURCE* res = nullptr;
    if (ret == 0) {
        ret = connect_manager_add_origin_res(&task->connect_manager, -1, url_text, url_len,
                                             has_ref ? ref_text : nullptr, has_ref ? ref_len : 0, &res);
    }
    if (ret == 0) ret = data_manager_set_origin_res(&p->data_manager, res);
    return errcode_pass_up(ret);
}

int32_t download_task_add_peer_res(void* sink, const char* peer_id, const uint8_t* gcid, uint64_t size,
                                   uint8_t capability, uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level,
                                   uint32_t peer_type) {
    const auto* s = static_cast<const DOWNLOAD_TASK_SINK*>(sink);
    if (s == nullptr || s->task == nullptr) return 0;
    DOWNLOAD_TASK* task = s->task;
    // What the hub left out (no gcid, a size of -1) is the task's own.
    uint8_t own_gcid[20];
    uint64_t own_size = 0;
    // Looked up in advance because both cases below may use it; failing is no error when the hub
    // gave both values.
    const bool own = own_size_and_gcid(task, &own_size, own_gcid);
    // Without a gcid the size is replaced too, even if the hub gave one, so that both describe the
    // task's own file. With a gcid, only a size of UINT64_MAX is replaced: for an own size of 700
    // it becomes 700, and if the own size is unknown it is passed on unchanged.
    if (gcid == nullptr) {
        if (!own) return ERR_GENERIC;
        gcid = own_gcid;
        size = own_size;
    } else if (size == UINT64_MAX && own) {
        size = own_size;
    }
    return errcode_pass_up(connect_manager_add_peer_res(&task->connect_manager, s->file_index, peer_id, gcid, size,
                                                        capability, ip, tcp_port, udp_port, level, peer_type));
}

int32_t download_task_add_res_info(DOWNLOAD_TASK* task, const DOWNLOAD_TASK_RES_INFO* info) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    // The record's index is unsigned; 4294967295 becomes -1, the task's own connect manager.
    const auto file_index = static_cast<int32_t>(info->file_index);
    int32_t ret = 0;
    if (info->is_peer != 0) {
        uint64_t size = 0;
        uint8_t gcid[20];
        // A peer is skipped with 0, not an error, when the task cannot supply its size and gcid,
        // as the record itself carries neither.
        if (task->type == DOWNLOAD_TASK_EMULE || !own_size_and_gcid(task, &size, gcid)) return 0;
        // Kind 7 makes the peer one of the accelerated sources.
        ret = connect_manager_add_cdn_res(&task->connect_manager, file_index,
                                          reinterpret_cast<const char*>(info->peer_id), gcid, size, info->capability,
                                          info->ip, info->tcp_port, info->udp_port, info->level, 7);
    } else {
        ret = connect_manager_add_api_server_res(&task->connect_manager, file_index, info->url, info->url_len,
                                                 info->ref, info->ref_len, info->cookie, info->cookie_len);
    }
    // Handing in the same source twice is harmless: one already known counts as added.
    if (ret == CM_ERR_SERVER_KNOWN || ret == CM_ERR_PEER_KNOWN) return 0;
    return errcode_pass_up(ret);
}

// The figures come from h; task is only stored as a pointer and never read here.
void download_task_report_head(const DOWNLOAD_TASK* h, void* task, REPORTER_TASK_HEAD* out) {
    std::memset(static_cast<void*>(out), 0, sizeof(*out));
    out->task = task;
    out->type = h->type;
    out->status = h->status;
    out->failure_code = h->failure_code;
    out->percent = h->progress;
    out->file_size = h->file_size;
    out->start_time = h->start_time;
    out->last_stat_time = h->update_time;
    // The eight end figures are joined from two arrays: indexes 0 to 2 from report_words_b, 3 to 7
    // from report_words_c.
    for (int i = 0; i < 3; ++i) out->end_figures[i] = h->report_words_b[i];
    for (int i = 0; i < 5; ++i) out->end_figures[3 + i] = h->report_words_c[i];
    // The timing words are referred to, not copied, so h must outlive the use of out.
    out->query_timing = h->report_stat.timing;
}
