// The engine's view of its kernel tasks, by kind.
//
// The P2SP task, the peer pipe, the resource queries, the HTTP and FTP pipes,
// the engine HTTP client and the video-on-demand engine are not built yet:
// their steps are left out of the start and the stop, no P2SP task can be
// created (2058) and the queries they serve answer 2058. Every task kind
// begins with the kernel's task head, whose first words are read here.
#include "engine/manager/oz_engine_task.h"

#include <cstring>

#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/ptl.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/p2p/bt_module.h"
#include "engine/p2p/emule_module.h"
#include "engine/runtime/errcode.h"
#include "engine/services/reporter.h"

namespace {

// The first words of the kernel's task head, in its order.
struct TaskHeadWords {
    uint32_t type;
    uint32_t status;
    uint32_t file_state;
    uint32_t task_id;
    uint32_t failure_code;
};

const TaskHeadWords* head(const DOWNLOAD_TASK* task) { return reinterpret_cast<const TaskHeadWords*>(task); }
TaskHeadWords* head(DOWNLOAD_TASK* task) { return reinterpret_cast<TaskHeadWords*>(task); }

BT_TASK* bt(DOWNLOAD_TASK* task) { return reinterpret_cast<BT_TASK*>(task); }
EMULE_TASK* emule(DOWNLOAD_TASK* task) { return reinterpret_cast<EMULE_TASK*>(task); }

struct ModuleStep {
    int32_t (*init)();
    int32_t (*uninit)();
};

int32_t ptl_init_step() { return ptl_module_init(); }
int32_t ptl_uninit_step() { return ptl_module_uninit(); }
int32_t reporter_init_step() { return reporter_init(); }
int32_t reporter_uninit_step() { return reporter_uninit(); }
int32_t bt_init_step() { return bt_module_init(); }
int32_t bt_uninit_step() { return bt_module_uninit(); }
int32_t emule_init_step() { return emule_module_init(); }
int32_t emule_uninit_step() { return emule_module_uninit(); }

// Start order.
constexpr ModuleStep kProtocolModules[] = {
    {ptl_init_step, ptl_uninit_step},
    {reporter_init_step, reporter_uninit_step},
    {bt_init_step, bt_uninit_step},
    {emule_init_step, emule_uninit_step},
};
constexpr int32_t kProtocolCount = static_cast<int32_t>(sizeof(kProtocolModules) / sizeof(kProtocolModules[0]));
// Stop order, by index into kProtocolModules: BitTorrent before eMule.
constexpr int32_t kProtocolStopOrder[] = {2, 3, 1, 0};

void protocol_uninit_done(int32_t done) {
    for (int32_t index : kProtocolStopOrder)
        if (index < done) kProtocolModules[index].uninit();
}

}  // namespace

// ---- engine-wide modules ----

int32_t oz_engine_protocol_modules_init(void) {
    for (int32_t i = 0; i < kProtocolCount; ++i) {
        const int32_t ret = kProtocolModules[i].init();
        if (ret != 0) {
            protocol_uninit_done(i);
            return ret;
        }
    }
    return 0;
}

int32_t oz_engine_protocol_modules_uninit(void) {
    protocol_uninit_done(kProtocolCount);
    return 0;
}

int32_t oz_engine_vod_modules_init(void) { return 0; }
int32_t oz_engine_vod_modules_uninit(void) { return 0; }

int32_t oz_engine_forget_sockets(void) {
    reporter_reset_connections();
    ptl_forget_sockets();
    return 0;
}

int32_t oz_engine_query_timer_tick(void) { return 0; }
int32_t oz_engine_http_cancel_all(void) { return 0; }

int32_t oz_engine_query_by_url(void*, const char*, const char*) { return ERR_NOT_SUPPORTED; }
int32_t oz_engine_query_by_cid(void*, const uint8_t*, uint64_t) { return ERR_NOT_SUPPORTED; }
int32_t oz_engine_query_ed2k(void* query, const char* link) { return emule_query_link_info(query, link); }

// ---- task head ----

uint32_t oz_task_type(const DOWNLOAD_TASK* task) { return head(task)->type; }
uint32_t oz_task_status(const DOWNLOAD_TASK* task) { return head(task)->status; }
uint32_t oz_task_id(const DOWNLOAD_TASK* task) { return head(task)->task_id; }
void oz_task_set_id(DOWNLOAD_TASK* task, uint32_t id) { head(task)->task_id = id; }

void oz_task_read_status(const DOWNLOAD_TASK* task, OZ_TASK_STATUS* out) {
    std::memset(out, 0, sizeof(*out));
    out->task_id = head(task)->task_id;
    out->status = head(task)->status;
    out->failure_code = head(task)->failure_code;
}

// ---- creation ----

namespace {
int32_t p2sp_not_built(DOWNLOAD_TASK** task) {
    *task = nullptr;
    return ERR_NOT_SUPPORTED;
}
}  // namespace

int32_t oz_task_create_new_by_url(void*, DOWNLOAD_TASK** task) { return p2sp_not_built(task); }
int32_t oz_task_create_continue_by_url(void*, DOWNLOAD_TASK** task) { return p2sp_not_built(task); }
int32_t oz_task_create_new_by_cid(void*, DOWNLOAD_TASK** task) { return p2sp_not_built(task); }
int32_t oz_task_create_continue_by_cid(void*, DOWNLOAD_TASK** task) { return p2sp_not_built(task); }
int32_t oz_task_create_by_tcid(void*, DOWNLOAD_TASK** task) { return p2sp_not_built(task); }

int32_t oz_task_create_bt(void* record, DOWNLOAD_TASK** task, bool* deferred) {
    *task = nullptr;
    *deferred = false;
    BT_TASK* made = nullptr;
    int32_t ret = bt_task_alloc(&made);
    if (ret != 0) return ret;
    uint32_t pending = 0;
    ret = bt_task_create(record, made, &pending);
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

void oz_task_discard(DOWNLOAD_TASK* task) { oz_task_release(task); }

// ---- by kind ----

int32_t oz_task_start(DOWNLOAD_TASK* task) {
    switch (oz_task_type(task)) {
        case OZ_TASK_KIND_BT:
            return bt_task_start(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_start(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

int32_t oz_task_stop(DOWNLOAD_TASK* task) {
    switch (oz_task_type(task)) {
        case OZ_TASK_KIND_BT:
            return bt_task_stop(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_stop(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

void oz_task_vod_stop(DOWNLOAD_TASK*) {}

int32_t oz_task_release(DOWNLOAD_TASK* task) {
    switch (oz_task_type(task)) {
        case OZ_TASK_KIND_BT:
            return bt_task_destroy(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_destroy(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

int32_t oz_task_update(DOWNLOAD_TASK* task) {
    switch (oz_task_type(task)) {
        case OZ_TASK_KIND_BT:
            return bt_task_update_info(bt(task));
        case OZ_TASK_KIND_EMULE:
            return emule_task_update_info(emule(task));
        default:
            return OZ_ERR_BAD_TASK_KIND;
    }
}

int32_t oz_task_on_timer(DOWNLOAD_TASK*) { return 0; }

int32_t oz_task_get_ostrel_speed_info(DOWNLOAD_TASK*, int32_t, OZ_OSTREL_SPEED_INFO* out) {
    std::memset(out, 0, sizeof(*out));
    return OZ_ERR_NO_TASK;
}

int32_t oz_task_register_bt_sub_files(DOWNLOAD_TASK* task, uint32_t slot) {
    return bt_task_register_sub_file_table(bt(task), slot);
}

int32_t oz_task_get_file_name(DOWNLOAD_TASK* task, char* buffer, uint32_t* length) {
    if (oz_task_type(task) == OZ_TASK_KIND_EMULE) return emule_task_get_file_name(emule(task), buffer, length);
    return OZ_ERR_TASK_KIND_UNSUPPORTED;
}

int32_t oz_task_get_cid(DOWNLOAD_TASK* task, uint8_t* cid) {
    if (oz_task_type(task) == OZ_TASK_KIND_EMULE) return emule_task_get_cid(emule(task), cid);
    return OZ_ERR_TASK_KIND_UNSUPPORTED;
}

int32_t oz_task_add_res_info(DOWNLOAD_TASK*, const void*) { return ERR_NOT_SUPPORTED; }

int32_t oz_task_p2sp_url_equals(DOWNLOAD_TASK*, const char*) { return 0; }
int32_t oz_task_p2sp_cid_equals(DOWNLOAD_TASK*, const uint8_t*) { return 0; }

int32_t oz_task_bt_same_info_hash(DOWNLOAD_TASK* task, const uint8_t info_hash[20]) {
    return bt_task_is_same_info_hash(bt(task), info_hash);
}

int32_t oz_task_has_gcid(DOWNLOAD_TASK* task, const uint8_t gcid[20]) {
    switch (oz_task_type(task)) {
        case OZ_TASK_KIND_BT:
            return bt_task_has_sub_file_gcid(bt(task), gcid);
        case OZ_TASK_KIND_EMULE:
            return emule_task_has_gcid(emule(task), gcid);
        default:
            return 0;
    }
}

CONNECT_MANAGER* oz_task_find_gcid(DOWNLOAD_TASK* task, const uint8_t gcid[20], int32_t* file_index) {
    if (oz_task_type(task) == OZ_TASK_KIND_BT) return bt_task_find_sub_file_by_gcid(bt(task), gcid, file_index);
    return nullptr;
}

bool oz_task_p2sp_content_known(DOWNLOAD_TASK*) { return false; }
int32_t oz_task_p2sp_set_vod(DOWNLOAD_TASK*, uint32_t) { return ERR_NOT_SUPPORTED; }
int32_t oz_task_hold(DOWNLOAD_TASK*, int32_t) { return 0; }
