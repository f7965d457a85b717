// The engine's view of its kernel tasks, by kind.
//
// Every task kind begins with the kernel's task head (DOWNLOAD_TASK). The
// BitTorrent and eMule tasks are built elsewhere; until their modules make
// tasks their creators answer "not supported".
#include "engine/manager/oz_engine_task.h"

#include <cstring>

#include "engine/kernel/data_manager.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/mini_http.h"
#include "engine/kernel/p2p_pipe.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/ptl.h"
#include "engine/kernel/res_query.h"
#include "engine/manager/oz_engine.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/vod.h"
#include "engine/p2p/bt_module.h"
#include "engine/p2p/bt_tracker.h"
#include "engine/p2p/dk.h"
#include "engine/p2p/emule_module.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_thread.h"
#include "engine/services/reporter.h"

namespace {

// Turns a generic task pointer into calls on the module that owns the task: the type field picks
// the P2SP, BitTorrent or eMule function and the pointer is cast to that kind's structure.
// Creation runs the other way, from an API call record through the kind's creator back to a
// DOWNLOAD_TASK pointer. A table of init and uninit pairs starts the protocol modules and takes
// them down again, also after a start that stopped halfway. File-information queries leave here
// for a hub and come back through oz_on_file_info_query_result. Functions that don't look at the
// type field cast unconditionally, so their callers must have checked the kind.
BT_TASK* bt(DOWNLOAD_TASK* task) { return reinterpret_cast<BT_TASK*>(task); }
EMULE_TASK* emule(DOWNLOAD_TASK* task) { return reinterpret_cast<EMULE_TASK*>(task); }
P2SP_TASK* p2sp(DOWNLOAD_TASK* task) { return reinterpret_cast<P2SP_TASK*>(task); }

// One row of the start table. Only the result of init is looked at; the result of uninit is
// dropped, so a failing uninit doesn't keep the remaining modules from being taken down.
struct ModuleStep {
    int32_t (*init)();
    int32_t (*uninit)();
};

// Wrappers of this form give each module call the plain int32_t() shape that ModuleStep stores. A
// module that needs extra work around its init, such as the resource query below, does it in its
// wrapper.
int32_t p2p_pipe_init_step() { return p2p_pipe_module_init(); }
int32_t p2p_pipe_uninit_step() { return p2p_pipe_module_uninit(); }
// The resource query drives the p2p floor's tracker client and DHT and Kad
// node through their tables.
int32_t res_query_init_step() {
    // The tables go in before the module starts, so a query made as soon as it is up already finds
    // the tracker and DHT back ends.
    res_query_install_peer_search(bt_tracker_res_query_ops(), dk_res_query_ops());
    return res_query_module_init();
}
int32_t res_query_uninit_step() {
    const int32_t ret = res_query_module_uninit();
    // Taken out only after the module has gone down, so its teardown can still reach the p2p side.
    // The module's code is kept in ret because the tables are removed whether or not the uninit
    // succeeded.
    res_query_install_peer_search(nullptr, nullptr);
    return ret;
}
int32_t ptl_init_step() { return ptl_module_init(); }
int32_t ptl_uninit_step() { return ptl_module_uninit(); }
int32_t http_pipe_init_step() { return http_pipe_module_init(); }
int32_t http_pipe_uninit_step() { return http_pipe_module_uninit(); }
int32_t ftp_pipe_init_step() { return ftp_pipe_module_init(); }
int32_t ftp_pipe_uninit_step() { return ftp_pipe_module_uninit(); }
int32_t reporter_init_step() { return reporter_init(); }
int32_t reporter_uninit_step() { return reporter_uninit(); }
int32_t p2sp_init_step() { return p2sp_task_module_init(); }
int32_t p2sp_uninit_step() { return p2sp_task_module_uninit(); }
int32_t bt_init_step() { return bt_module_init(); }
int32_t bt_uninit_step() { return bt_module_uninit(); }
int32_t emule_init_step() { return emule_module_init(); }
int32_t emule_uninit_step() { return emule_module_uninit(); }
int32_t mini_http_init_step() { return mini_http_module_init(); }
int32_t mini_http_uninit_step() { return mini_http_module_uninit(); }

// Start order.
constexpr ModuleStep kProtocolModules[] = {
    {p2p_pipe_init_step, p2p_pipe_uninit_step},    // 0
    {res_query_init_step, res_query_uninit_step},  // 1
    {ptl_init_step, ptl_uninit_step},              // 2
    {http_pipe_init_step, http_pipe_uninit_step},  // 3
    {ftp_pipe_init_step, ftp_pipe_uninit_step},    // 4
    {reporter_init_step, reporter_uninit_step},    // 5
    {p2sp_init_step, p2sp_uninit_step},            // 6
    {bt_init_step, bt_uninit_step},                // 7
    {emule_init_step, emule_uninit_step},          // 8
    {mini_http_init_step, mini_http_uninit_step},  // 9
};
// Counts the rows, 10 at present. A new row also needs its index in kProtocolStopOrder, which is
// written by hand; without it the module would be started but not stopped.
constexpr int32_t kProtocolCount = static_cast<int32_t>(sizeof(kProtocolModules) / sizeof(kProtocolModules[0]));
// Stop order, by index into kProtocolModules: the BitTorrent module before
// the eMule module, so not quite the reverse of the start.
constexpr int32_t kProtocolStopOrder[] = {9, 7, 8, 6, 5, 4, 3, 2, 1, 0};

// done is the number of modules that were started, counted in start order. When the eMule module
// (index 8) fails to start, done is 8: the stop order then skips 9, undoes 7, skips 8 and goes on
// with 6 down to 0.
void protocol_uninit_done(int32_t done) {
    for (int32_t index : kProtocolStopOrder)
        if (index < done) kProtocolModules[index].uninit();
}

// The source hub's answer to a file-information query.
int32_t shub_answer(void* user, int32_t result, uint8_t not_found, uint64_t file_size, const uint8_t* cid,
                    const uint8_t* gcid, uint32_t value_b, const uint8_t*, uint32_t, uint32_t, uint8_t, const char* ext,
                    uint32_t value_c) {
    // user is the query record that was given to the hub request. The four reserved figures are
    // filled with 0 and the unnamed arguments are ignored; value_b and value_c arrive as figure_a
    // and figure_b.
    return oz_on_file_info_query_result(user, result, not_found, file_size, cid, gcid, value_b, 0, 0, 0, 0, ext,
                                        value_c);
}

// The block only borrows the pointers of the call record, so the record must stay in place until
// the creator returns. Fields that a URL creation doesn't use, such as cid and gcid, stay zero
// from the initialiser.
P2SP_TASK_CREATE_PARAM url_param(const OZ_CREATE_URL_CALL* call) {
    P2SP_TASK_CREATE_PARAM p{};
    p.path = call->directory;
    p.path_len = call->directory_len;
    p.name = call->file_name;
    p.name_len = call->file_name_len;
    p.url = call->url;
    p.url_len = call->url_len;
    // An absent referrer is told by its length: with length 0 the creator gets a null pointer
    // instead of the address of an empty text.
    p.ref = call->referrer_len != 0 ? call->referrer : nullptr;
    p.ref_len = call->referrer_len;
    p.cookie = call->cookie;
    p.cookie_len = call->cookie_len;
    return p;
}

// Shared by the two cid creators and the tcid creator. The URL, referrer and cookie stay null with
// length 0, since the content is named by its hashes and size.
P2SP_TASK_CREATE_PARAM cid_param(const OZ_CREATE_CID_CALL* call) {
    P2SP_TASK_CREATE_PARAM p{};
    p.path = call->directory;
    p.path_len = call->directory_len;
    p.name = call->file_name;
    p.name_len = call->file_name_len;
    p.cid = call->cid;
    p.size = call->file_size;
    p.gcid = call->gcid;
    return p;
}

// Common path of the five P2SP creators. made starts as null and is handed out whatever the
// creator returns, so the caller can see a task together with an error and must look at both.
int32_t create_p2sp(int32_t (*creator)(const P2SP_TASK_CREATE_PARAM*, P2SP_TASK**), const P2SP_TASK_CREATE_PARAM& p,
                    DOWNLOAD_TASK** task) {
    P2SP_TASK* made = nullptr;
    const int32_t ret = creator(&p, &made);
    *task = reinterpret_cast<DOWNLOAD_TASK*>(made);
    return ret;
}

}  // namespace

// ---- engine-wide modules ----

int32_t oz_engine_protocol_modules_init(void) {
    for (int32_t i = 0; i < kProtocolCount; ++i) {
        const int32_t ret = kProtocolModules[i].init();
        if (ret != 0) {
            // i equals the number of modules that came up before this one, so exactly those are
            // undone. The failing module itself gets no uninit call.
            protocol_uninit_done(i);
            return ret;
        }
    }
    return 0;
}

// Treats every module as started, so it belongs after a successful
// oz_engine_protocol_modules_init; a failed init has already cleaned up after itself.
int32_t oz_engine_protocol_modules_uninit(void) {
    protocol_uninit_done(kProtocolCount);
    return 0;
}

int32_t oz_engine_vod_modules_init(void) { return vod_module_init(); }

int32_t oz_engine_vod_modules_uninit(void) {
    vod_module_uninit();
    return 0;
}

// Meant for the time after the engine thread has ended. A handle kept by one of these modules past
// that point would name a socket that the socket layer has already dropped.
int32_t oz_engine_forget_sockets(void) {
    res_query_forget_sockets();
    reporter_reset_connections();
    ptl_forget_sockets();
    http_pipe_forget_socket();
    return 0;
}

int32_t oz_engine_query_timer_tick(void) { return res_query_timer_tick(); }
int32_t oz_engine_http_cancel_all(void) { return mini_http_cancel_all(); }

int32_t oz_engine_query_by_url(void* query, const char* url, const char* referrer) {
    // The record travels as the user pointer and comes back in shub_answer, which passes it on to
    // oz_on_file_info_query_result, where it is freed. It must therefore stay allocated while the
    // request is open.
    return res_query_shub_by_url(query, shub_answer, url, referrer, 0, 0, 0, 0);
}

int32_t oz_engine_query_by_cid(void* query, const uint8_t cid[20], uint64_t file_size) {
    return res_query_shub_by_cid(query, shub_answer, cid, file_size, 0, "http://127.0.0.1", 0, 0, 0, 0, 0);
}

// No answer function is passed here, unlike in the two source hub queries; the eMule hub's answer
// also ends in oz_on_file_info_query_result.
int32_t oz_engine_query_ed2k(void* query, const char* link) { return emule_query_link_info(query, link); }

// ---- task head ----

uint32_t oz_task_type(const DOWNLOAD_TASK* task) { return task->type; }
uint32_t oz_task_status(const DOWNLOAD_TASK* task) { return task->status; }
uint32_t oz_task_id(const DOWNLOAD_TASK* task) { return task->task_id; }
void oz_task_set_id(DOWNLOAD_TASK* task, uint32_t id) { task->task_id = id; }

void oz_task_read_status(const DOWNLOAD_TASK* task, OZ_TASK_STATUS* out) {
    // Clears the whole record first, so any field that isn't copied below reads as 0 and not as a
    // leftover of an earlier task.
    std::memset(out, 0, sizeof(*out));
    out->task_id = task->task_id;
    out->speed = task->speed;
    out->server_speed = task->server_speed;
    out->peer_speed = task->peer_speed;
    out->other_speed = task->other_speed;
    out->progress = task->progress;
    out->server_pipes = task->server_pipes;
    out->server_pipes_connecting = task->server_pipes_connecting;
    out->peer_pipes = task->peer_pipes;
    out->peer_pipes_connecting = task->peer_pipes_connecting;
    out->file_size = task->file_size;
    out->status = task->status;
    out->failure_code = task->failure_code;
    out->start_time = task->start_time;
    out->status_time = task->update_time;
    // The published flags hold nothing but the task's delete_files mark.
    out->flags = task->delete_files;
    out->received_size = task->received_size;
    out->written_size = task->written_size;
}

// ---- creation ----

int32_t oz_task_create_new_by_url(void* record, DOWNLOAD_TASK** task) {
    // record must be an OZ_CREATE_URL_CALL; the cast isn't checked. The parameter block is a
    // temporary that lives until the creator has returned, so the creator can't keep its address.
    return create_p2sp(p2sp_task_create_new_by_url, url_param(static_cast<OZ_CREATE_URL_CALL*>(record)), task);
}
int32_t oz_task_create_continue_by_url(void* record, DOWNLOAD_TASK** task) {
    return create_p2sp(p2sp_task_create_continue_by_url, url_param(static_cast<OZ_CREATE_URL_CALL*>(record)), task);
}
int32_t oz_task_create_new_by_cid(void* record, DOWNLOAD_TASK** task) {
    return create_p2sp(p2sp_task_create_new_by_cid, cid_param(static_cast<OZ_CREATE_CID_CALL*>(record)), task);
}
int32_t oz_task_create_continue_by_cid(void* record, DOWNLOAD_TASK** task) {
    return create_p2sp(p2sp_task_create_continue_by_cid, cid_param(static_cast<OZ_CREATE_CID_CALL*>(record)), task);
}
int32_t oz_task_create_by_tcid(void* record, DOWNLOAD_TASK** task) {
    // Takes the same call record as the cid creators; only the creator function differs.
    return create_p2sp(p2sp_task_create_by_cid_gcid, cid_param(static_cast<OZ_CREATE_CID_CALL*>(record)), task);
}

int32_t oz_task_create_bt(void* record, DOWNLOAD_TASK** task, bool* deferred) {
    *task = nullptr;
    *deferred = false;
    BT_TASK* made = nullptr;
    // Allocation and creation are two steps. If this one fails, the caller sees a null task and no
    // deferred release, so the error is final.
    int32_t ret = bt_task_alloc(&made);
    if (ret != 0) return ret;
    uint32_t pending = 0;
    ret = bt_task_create(record, made, &pending);
    // *task stays null on this path. When pending is set, the failure isn't complete yet: an
    // asynchronous release is still running, and *deferred tells the caller to hold back its
    // answer until that ends.
    if (ret != 0) {
        *deferred = pending != 0;
        return ret;
    }
    *task = reinterpret_cast<DOWNLOAD_TASK*>(made);
    return 0;
}

int32_t oz_task_create_emule(void* record, DOWNLOAD_TASK** task) {
    EMULE_TASK* made = nullptr;
    const int32_t ret = emule_task_create(record, &made);
    *task = reinterpret_cast<DOWNLOAD_TASK*>(made);
    return ret;
}

// For callers that can't act on the release code; even the code for an asynchronous release is
// dropped.
void oz_task_discard(DOWNLOAD_TASK* task) { oz_task_release(task); }

// ---- by kind ----

int32_t oz_task_start(DOWNLOAD_TASK* task) {
    // The same switch recurs in the functions below. A type outside the three kinds is answered
    // with an error before any cast is made.
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_start(p2sp(task));
        case OZ_TASK_KIND_BT:
            return bt_task_start(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_start(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

int32_t oz_task_stop(DOWNLOAD_TASK* task) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_stop(p2sp(task));
        case OZ_TASK_KIND_BT:
            return bt_task_stop(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_stop(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

// Comes before oz_task_stop, so cloud play lets go of the task while it is still running.
void oz_task_vod_stop(DOWNLOAD_TASK* task) { vod_on_task_stop(task); }

// The module's code is passed on unchanged. On 4120 the release is still under way, so the caller
// must not take the task as finished yet.
int32_t oz_task_release(DOWNLOAD_TASK* task) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_delete(p2sp(task));
        case OZ_TASK_KIND_BT:
            return bt_task_destroy(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_destroy(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

int32_t oz_task_update(DOWNLOAD_TASK* task) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_update_status(p2sp(task));
        case OZ_TASK_KIND_BT:
            return bt_task_update_info(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_update_info(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

// Only P2SP and BitTorrent tasks have timer work here. An eMule task, and also an unknown kind,
// gives 0, where oz_task_update would refuse the unknown kind.
int32_t oz_task_on_timer(DOWNLOAD_TASK* task) {
    if (task->type == OZ_TASK_KIND_P2SP) return data_manager_periodic_check(&p2sp(task)->data_manager);
    if (task->type == OZ_TASK_KIND_BT) return bt_task_on_timer(bt(task));
    return 0;
}

int32_t oz_task_get_ostrel_speed_info(DOWNLOAD_TASK* task, int32_t file_index, OZ_OSTREL_SPEED_INFO* out) {
    return download_task_get_ostrel_speed_info(task, file_index, out);
}

// No look at the type: the task must be a BitTorrent task.
int32_t oz_task_register_bt_sub_files(DOWNLOAD_TASK* task, uint32_t slot) {
    return bt_task_register_sub_file_table(bt(task), slot);
}

// A BitTorrent task lands in the default branch here and in oz_task_get_cid, and gets the
// "unsupported" error, not the one for a bad kind.
int32_t oz_task_get_file_name(DOWNLOAD_TASK* task, char* buffer, uint32_t* length) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_get_file_name(p2sp(task), buffer, length);
        case OZ_TASK_KIND_EMULE:
            return emule_task_get_file_name(emule(task), buffer, length);
        default:
            return OZ_ERR_TASK_KIND_UNSUPPORTED;
    }
}

int32_t oz_task_get_cid(DOWNLOAD_TASK* task, uint8_t* cid) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_get_cid(p2sp(task), cid);
        case OZ_TASK_KIND_EMULE:
            return emule_task_get_cid(emule(task), cid);
        default:
            return OZ_ERR_TASK_KIND_UNSUPPORTED;
    }
}

int32_t oz_task_add_res_info(DOWNLOAD_TASK* task, const void* resource) {
    // resource must point to a DOWNLOAD_TASK_RES_INFO; the void pointer only keeps that type out
    // of the header's signature.
    return download_task_add_res_info(task, static_cast<const DOWNLOAD_TASK_RES_INFO*>(resource));
}

// This and the next two comparisons cast without a look at the type, so a walk over a mixed task
// list must check the kind first.
int32_t oz_task_p2sp_url_equals(DOWNLOAD_TASK* task, const char* url) { return p2sp_task_url_equals(p2sp(task), url); }

int32_t oz_task_p2sp_cid_equals(DOWNLOAD_TASK* task, const uint8_t cid[20]) {
    return p2sp_task_cid_equals(p2sp(task), cid);
}

int32_t oz_task_bt_same_info_hash(DOWNLOAD_TASK* task, const uint8_t info_hash[20]) {
    return bt_task_is_same_info_hash(bt(task), info_hash);
}

// An unknown kind counts as "no match", not as an error, so a search can ask each task in turn
// without a check of its kind.
int32_t oz_task_has_gcid(DOWNLOAD_TASK* task, const uint8_t gcid[20]) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            return p2sp_task_gcid_equals(p2sp(task), gcid);
        case OZ_TASK_KIND_BT:
            return bt_task_has_sub_file_gcid(bt(task), gcid);
        case OZ_TASK_KIND_EMULE:
            return emule_task_has_gcid(emule(task), gcid);
        default:
            return 0;
    }
}

// The returned manager is part of the task and is valid only as long as the task. *file_index is
// -1 for a P2SP task, 0 for an eMule task, and is filled in by the module for a BitTorrent
// sub-file. For a P2SP or eMule task without a match it isn't written.
CONNECT_MANAGER* oz_task_find_gcid(DOWNLOAD_TASK* task, const uint8_t gcid[20], int32_t* file_index) {
    switch (task->type) {
        case OZ_TASK_KIND_P2SP:
            if (p2sp_task_gcid_equals(p2sp(task), gcid) != 1) return nullptr;
            *file_index = -1;
            return &task->connect_manager;
        case OZ_TASK_KIND_BT:
            return bt_task_find_sub_file_by_gcid(bt(task), gcid, file_index);
        case OZ_TASK_KIND_EMULE:
            if (emule_task_has_gcid(emule(task), gcid) != 1) return nullptr;
            *file_index = 0;
            return &task->connect_manager;
        default:
            return nullptr;
    }
}

bool oz_task_p2sp_content_known(DOWNLOAD_TASK* task) {
    const P2SP_TASK* t = p2sp(task);
    // For example, a task continued by cid gives false while gcid_known is 0 and true once it is
    // set; a task newly created by URL gives true.
    if (t->creation_kind == P2SP_CREATE_CONTINUE_BY_URL) return false;
    if (t->creation_kind == P2SP_CREATE_CONTINUE_BY_CID && t->gcid_known == 0) return false;
    return true;
}

int32_t oz_task_p2sp_set_vod(DOWNLOAD_TASK* task, uint32_t no_disk) {
    DATA_MANAGER* dm = &p2sp(task)->data_manager;
    // Any nonzero no_disk chooses the mode without a disk. The task must be a P2SP task, since its
    // data manager is reached by a cast.
    return no_disk != 0 ? data_manager_set_no_disk_vod(dm) : data_manager_set_vod_checked_read(dm);
}

int32_t oz_task_hold(DOWNLOAD_TASK* task, int32_t hold) {
    CONNECT_MANAGER* cm = &task->connect_manager;
    if (hold != 0) {
        // Holding a held task changes nothing, so the dispatcher isn't stopped twice.
        if (connect_manager_is_paused(cm) != 0) return 0;
        // Connections are paused first. If that fails, the dispatcher hasn't been touched and the
        // task goes on as before.
        const int32_t ret = connect_manager_pause(cm);
        if (ret != 0) return ret;
        dispatcher_stop(&task->dispatcher);
        return 0;
    }
    if (connect_manager_is_paused(cm) == 0) return 0;
    // Set before the connections resume, so the mode is already in place when the connect manager
    // starts working again. The cast makes this function fit for P2SP tasks only.
    p2sp_task_set_cdn_mode(p2sp(task), 1);
    connect_manager_resume(cm);
    // Started last, the reverse of the hold, so it has a resumed connect manager to work with.
    dispatcher_start(&task->dispatcher);
    return 0;
}
