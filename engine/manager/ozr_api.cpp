// Public task API: each operation checks that the download manager runs, the
// critical error and its arguments, then runs its handler on the task-manager
// thread and waits for the result (or only queues it).
#include "ozr_api.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/kernel/lan_scan.h"
#include "engine/manager/dm_engine_calls.h"
#include "engine/manager/download_manager.h"
#include "engine/manager/link_parser.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/ozr_handlers.h"
#include "engine/manager/ozr_http_job.h"
#include "engine/manager/report_queue.h"
#include "engine/manager/scheduler.h"
#include "engine/manager/vod_table.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/url.h"
#include "engine/services/reporter_user_action.h"

namespace {

// Carries calls from the application's threads to the task-manager thread and brings their results
// back. gate turns calls away while the manager is down or a critical error is set; after it, most
// operations pass a lambda to run_sync, a few setters post a value in a static frame, and some
// status readers answer directly in the caller's thread. ozr_init opens the gate as its last step,
// and ozr_uninit closes it again. Task ids above VOD_TABLE_ID_BASE are routed to the VOD table,
// the others to the h_ handlers. LAN scan results flow the other way, from the engine thread
// through one-shot timers to the caller's handlers.
std::atomic<bool> g_started{false};
// True only when ozr_init itself brought the platform layer up. A host that had already
// initialised it keeps it: neither ozr_uninit nor a failed init then calls pw_uninit.
bool g_own_platform = false;
// Static because dm_startup gets its address as the start argument and runs on another thread. It
// has room for DM_PATH_MAX characters and the terminator.
char g_dir[DM_PATH_MAX + 1];
// This buffer and g_cid are what ozr_get_peer_id and ozr_get_task_cid return. The next successful
// call overwrites the text, so a caller that needs it longer must copy it.
char g_peer_id[17];
char g_cid[41];

// Runs fn() on the task-manager thread and waits for its status.
template <typename F>
int32_t run_sync(F&& fn) {
    // Because the caller waits, the lambdas may capture references to its local variables and
    // pointers to its buffers.
    return ozr_run_sync(std::forward<F>(fn));
}

// The first two steps of every operation on the task-manager thread.
int32_t gate() {
    // The started flag goes first, so a call before ozr_init gets ERR_GENERIC whatever the
    // critical error says.
    if (!g_started.load()) return ERR_GENERIC;
    return ozr_get_critical_error();
}

// Asynchronous operations: one static frame each, the later value wins.
struct AsyncFrame {
    // First in the structure, so that the address of the frame also serves as the address of its
    // call head.
    OZR_CALL_HEAD head;
    std::atomic<int64_t> value;
};
// One frame per setting, so different settings don't overwrite each other. The 64-bit value is
// wide enough for a callback pointer as well as for signed and unsigned numbers.
AsyncFrame g_net_callback_frame, g_net_type_frame, g_encoding_frame, g_speed_frame;

int32_t post_async(AsyncFrame* frame, int64_t value, OZR_FUNCTION fn) {
    // Stored before the post, because the handler reads the value when it runs, not when it was
    // queued. If the limits 100 and 200 are set before the thread gets to them, it applies 200.
    frame->value.store(value);
    return ozr_async_call(fn, frame);
}

// Checks the pointer and the length only. Callers that go on to use the text as a C string look
// for an embedded zero byte themselves.
bool text_ok(const char* s, uint32_t n, uint32_t max) { return s != nullptr && n >= 1 && n <= max; }

}  // namespace

// ---------------------------------------------------------------- start and stop

int32_t ozr_init(const char* data_dir, uint32_t length) {
    // A second start is refused until ozr_uninit has run.
    if (g_started.load()) return ERR_ALREADY_STARTED;
    if (!ozr_check_engine_version()) return OZR_ERR_ENGINE_VERSION;
    // An embedded zero byte would cut the path short once it is used as a C string, so such a path
    // is refused.
    if (!text_ok(data_dir, length, DM_PATH_MAX) || std::memchr(data_dir, '\0', length) != nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    g_own_platform = false;
    // The caller's text needn't be terminated; the copy takes exactly length bytes and adds the
    // terminator.
    std::string dir(data_dir, length);
    if (!pw_is_inited()) {
        // Both "/data" and "/data/" lead to "/data/log.conf". dir can't be empty here, since
        // text_ok requires a length of at least 1, so back() is valid.
        const std::string log = dir.back() == '/' ? dir + "log.conf" : dir + "/log.conf";
        const int32_t rc = pw_init(log.c_str());
        // Nothing needs undoing yet: g_own_platform is still false and no thread has been started.
        if (rc != 0) return errcode_pass_up(rc);
        g_own_platform = true;
    }
    std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
    // Shared exit of the failures below. It hands the code through and closes the platform layer
    // only if this call opened it.
    auto undo = [](int32_t rc) {
        if (g_own_platform) pw_uninit();
        g_own_platform = false;
        return rc;
    };
    // Asked only now because the check goes through the platform layer, which has to be up first.
    if (!pw_dir_exists(g_dir)) return undo(OZR_ERR_INVALID_PATH);
    // Drops an error left from an earlier run; otherwise gate would go on refusing calls after the
    // restart.
    ozr_set_critical_error(0);
    int32_t rc = reporter_set_user_action_dir(g_dir, static_cast<uint32_t>(std::strlen(g_dir)));
    if (rc != 0) return undo(rc);
    // The thread runs dm_startup when it begins and dm_uninit when it ends, so the manager's state
    // is set up and torn down on the thread that uses it.
    rc = ozr_start_thread(dm_startup, g_dir, dm_uninit, nullptr);
    if (rc != 0) return undo(rc);
    // Set last, so no operation passes the gate before the thread is there to serve it.
    g_started.store(true);
    return 0;
}

int32_t ozr_uninit(void) {
    if (!g_started.load()) return ERR_GENERIC;
    // Has to run while the thread still takes calls. Its result is ignored, because the shutdown
    // goes on in any case.
    run_sync([] { return dm_stop(); });
    ozr_stop_thread();
    // Comes after the thread has stopped but before the platform layer may be closed.
    reporter_report_exit();
    if (g_own_platform) pw_uninit();
    g_own_platform = false;
    g_started.store(false);
    return 0;
}

int32_t ozr_set_network_notify_callback(OZR_NETWORK_NOTIFY_FN callback) {
    if (int32_t rc = gate()) return rc;
    if (callback == nullptr) return ERR_INVALID_ARGUMENT;
    // The handler is a plain function pointer, so its lambda can't capture anything; the callback
    // travels as an integer in the frame and is cast back on the other side.
    return post_async(&g_net_callback_frame, reinterpret_cast<intptr_t>(callback), [](void* a) -> int32_t {
        auto* f = static_cast<AsyncFrame*>(a);
        dm_set_network_callback(reinterpret_cast<OZR_NETWORK_NOTIFY_FN>(static_cast<intptr_t>(f->value.load())));
        return 0;
    });
}

int32_t ozr_open_network(int32_t iap_id) {
    if (int32_t rc = gate()) return rc;
    const int32_t rc = run_sync([iap_id] { return dm_open_network(iap_id); });
    // Gives the network a short time to leave the opening state: at most 11 sleeps of 10 ms, about
    // 110 ms. The result is that of the open call, so the state can still be DM_NET_OPENING on
    // return.
    for (int i = 0; i < 11 && ozr_get_network_state() == DM_NET_OPENING; ++i) pw_sleep_ms(10);
    return rc;
}

int32_t ozr_get_network_state(void) {
    // Read in the caller's thread without a trip to the task-manager thread, which keeps the
    // polling in ozr_open_network cheap. A closed gate gives 0.
    if (gate() != 0) return 0;
    const int32_t s = dm_network_state();
    // A refused network is shown to the caller as a closed one.
    return s == DM_NET_REFUSED ? DM_NET_CLOSED : s;
}

const char* ozr_get_peer_id(void) {
    if (!g_started.load()) return nullptr;
    // With a critical error set, the thread isn't asked at all. Both failures give a fixed
    // placeholder of 16 characters; its copy of 17 bytes includes the terminator. Null comes back
    // only before the start.
    if (ozr_get_critical_error() != 0 || run_sync([] { return dm_get_peer_id(g_peer_id); }) != 0) {
        std::memcpy(g_peer_id, "000000000000000V", 17);
    }
    return g_peer_id;
}

int32_t ozr_set_net_type(uint32_t net_type) {
    if (int32_t rc = gate()) return rc;
    return post_async(&g_net_type_frame, net_type, [](void* a) -> int32_t {
        dm_set_net_type(static_cast<uint32_t>(static_cast<AsyncFrame*>(a)->value.load()));
        return 0;
    });
}

int32_t ozr_set_default_encoding_mode(int32_t mode) {
    if (int32_t rc = gate()) return rc;
    return post_async(&g_encoding_frame, mode, [](void* a) -> int32_t {
        dm_set_encoding_mode(static_cast<int32_t>(static_cast<AsyncFrame*>(a)->value.load()));
        return 0;
    });
}

int32_t ozr_set_download_path(const char* path, uint32_t length) {
    if (int32_t rc = gate()) return rc;
    if (!text_ok(path, length, DM_PATH_MAX) || std::memchr(path, '\0', length) != nullptr) return ERR_INVALID_ARGUMENT;
    // Makes a terminated copy of exactly length bytes. The lambda may hold it by reference, since
    // run_sync returns only after the handler is done.
    const std::string p(path, length);
    if (!pw_dir_exists(p.c_str())) return OZR_ERR_INVALID_PATH;
    return run_sync([&p] { return dm_set_download_path(p.c_str()); });
}

int32_t ozr_set_vod_cache_path(const char* path, uint32_t length) {
    if (int32_t rc = gate()) return rc;
    if (!text_ok(path, length, DM_PATH_MAX) || std::memchr(path, '\0', length) != nullptr) return ERR_INVALID_ARGUMENT;
    const std::string p(path, length);
    // The directory must exist already; it isn't created here.
    if (!pw_dir_exists(p.c_str())) return OZR_ERR_INVALID_PATH;
    return run_sync([&p] { return h_set_vod_cache_path(p.c_str()); });
}

int32_t ozr_set_task_notify_callback(OZR_TASK_NOTIFY_FN callback) {
    if (int32_t rc = gate()) return rc;
    if (callback == nullptr) return ERR_INVALID_ARGUMENT;
    // Waits, unlike the network callback's setter, so the callback is in place when this returns
    // 0.
    return run_sync([callback] { return dm_set_task_notify(callback); });
}

int32_t ozr_set_max_running_tasks(uint32_t count) {
    if (int32_t rc = gate()) return rc;
    // Accepts 1 up to and including SCHED_RUNNING_MAX.
    if (count < 1 || count > SCHED_RUNNING_MAX) return ERR_INVALID_ARGUMENT;
    return run_sync([count] { return dm_set_max_running(count); });
}

uint32_t ozr_get_max_running_tasks(void) {
    if (gate() != 0) return 0;
    uint32_t n = 0;
    // The inner function always gives 0, so only a failure of the call itself leads to the 0
    // below. A caller can take 0 as "not available", because the setter doesn't accept it as a
    // limit.
    if (run_sync([&n] {
            n = dm_get_max_running();
            return 0;
        }) != 0) {
        return 0;
    }
    return n;
}

int32_t ozr_set_download_limit_speed(int32_t kb_per_second) {
    if (int32_t rc = gate()) return rc;
    // Only 0 is refused; a negative value is passed on to the manager as it is.
    if (kb_per_second == 0) return ERR_INVALID_ARGUMENT;
    return post_async(&g_speed_frame, kb_per_second, [](void* a) -> int32_t {
        dm_set_speed_limit(static_cast<int32_t>(static_cast<AsyncFrame*>(a)->value.load()));
        return 0;
    });
}

int32_t ozr_set_task_auto_start(int32_t flag) {
    if (int32_t rc = gate()) return rc;
    // The handler's result is dropped, so the caller learns only of a failure at the gate.
    run_sync([flag] { return dm_set_auto_start(flag); });
    return 0;
}

int32_t ozr_set_ui_version(const char* version, int32_t product_id, int32_t partner_id) {
    if (int32_t rc = gate()) return rc;
    // The text may have 1 to 63 characters, not counting the terminator.
    if (version == nullptr || version[0] == '\0' || std::strlen(version) > 63) return ERR_INVALID_ARGUMENT;
    return run_sync([=] { return dm_set_ui_version(version, product_id, partner_id); });
}

int32_t ozr_report_post(const char* data, uint32_t length) {
    if (int32_t rc = gate()) return rc;
    // Lengths from 36 to 1023 pass and 1024 is refused. The feedback call below includes its upper
    // limit, REPORT_URL_MAX.
    if (data == nullptr || length < 36 || length >= 1024) return ERR_INVALID_ARGUMENT;
    return run_sync([=] { return report_queue_post(data, length); });
}

int32_t ozr_feedback_post(const char* data, uint32_t length) {
    if (int32_t rc = gate()) return rc;
    if (data == nullptr || length < 16 || length > REPORT_URL_MAX) return ERR_INVALID_ARGUMENT;
    return run_sync([=] { return report_queue_feedback(data, length); });
}

int32_t ozr_set_vod_buffer_time(uint32_t seconds) {
    if (int32_t rc = gate()) return rc;
    if (seconds == 0) return ERR_INVALID_ARGUMENT;
    // Time and size share one setter: this call gives 0 for the size and the next function gives 0
    // for the time. A 0 from the caller is refused in both.
    return run_sync([seconds] { return dm_set_vod_buffer(static_cast<int32_t>(seconds), 0); });
}

int32_t ozr_set_vod_buffer_size(uint32_t kb) {
    if (int32_t rc = gate()) return rc;
    if (kb == 0) return ERR_INVALID_ARGUMENT;
    // Small sizes are raised, not refused: 4096 becomes 10240, while 20480 stays as it is.
    const uint32_t size = kb < 10240 ? 10240 : kb;
    return run_sync([size] { return dm_set_vod_buffer(0, static_cast<int32_t>(size)); });
}

int32_t ozr_get_config_bool(const char* key, int32_t* flag) {
    // Arguments are checked before the started flag, so a bad key is reported as such even before
    // ozr_init. The setting is then read in the caller's thread.
    if (key == nullptr || key[0] == '\0' || flag == nullptr) return ERR_INVALID_ARGUMENT;
    if (!g_started.load()) return ERR_GENERIC;
    if (int32_t rc = ozr_get_critical_error()) return rc;
    return ozr_settings_get_bool(key, flag);
}

// ---------------------------------------------------------------- tasks

int32_t ozr_create_task(const OZR_CREATE_TASK_PARAM* param, uint32_t* task_id) {
    if (param == nullptr || task_id == nullptr || param->kind > OZR_TASK_CREATE_BY_LAN_URL) return ERR_INVALID_ARGUMENT;
    // A length counts only when its pointer is set: a null url passes with any length, while a url
    // with length 0 is refused. The cookie is the exception and may be empty. Whether the fields
    // suit the kind of task isn't checked at this point.
    if ((param->directory != nullptr && (param->directory_length == 0 || param->directory_length > 255)) ||
        (param->file_name != nullptr && (param->file_name_length == 0 || param->file_name_length > 255)) ||
        (param->url != nullptr && (param->url_length == 0 || param->url_length > 1023)) ||
        (param->referrer != nullptr && (param->referrer_length == 0 || param->referrer_length > 1023)) ||
        (param->torrent_path != nullptr && (param->torrent_path_length == 0 || param->torrent_path_length > 1015)) ||
        (param->cookie != nullptr && param->cookie_length > 5107) ||
        (param->selected_count > 0 && param->selected_indexes == nullptr)) {
        return ERR_INVALID_ARGUMENT;
    }
    if (int32_t rc = gate()) return rc;
    // Works on a copy, so the caller's structure stays unchanged. memory_only is cleared because
    // tasks in memory are made through ozr_create_vod_task and not here.
    OZR_CREATE_TASK_PARAM p = *param;
    p.memory_only = 0;
    return run_sync([&p, task_id] { return h_create_task(&p, task_id); });
}

int32_t ozr_start_task(uint32_t task_id) {
    if (int32_t rc = gate()) return rc;
    return run_sync([task_id] { return h_start_task(task_id); });
}

int32_t ozr_start_task_now(uint32_t task_id) {
    if (int32_t rc = gate()) return rc;
    return run_sync([task_id] { return h_start_task_now(task_id); });
}

int32_t ozr_pause_task(uint32_t task_id) {
    if (int32_t rc = gate()) return rc;
    return run_sync([task_id] { return h_pause_task(task_id); });
}

int32_t ozr_delete_task(uint32_t task_id, int32_t delete_file) {
    if (int32_t rc = gate()) return rc;
    return run_sync([=] { return h_delete_task(task_id, delete_file); });
}

int32_t ozr_get_task_info(uint32_t task_id, OZR_TASK_INFO* info) {
    if (int32_t rc = gate()) return rc;
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    // Cleared before the lookup, so after a failure the caller doesn't read old figures.
    std::memset(info, 0, sizeof(*info));
    // The comparison is strict: VOD_TABLE_ID_BASE itself still counts as an ordinary task id.
    if (task_id > VOD_TABLE_ID_BASE) return run_sync([=] { return vod_table_get_task_info(task_id, info); });
    return run_sync([=] { return h_get_task_info(task_id, info); });
}

int32_t ozr_get_running_task_info(uint32_t task_id, OZR_RUNNING_TASK_INFO* info) {
    if (int32_t rc = gate()) return rc;
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    if (task_id > VOD_TABLE_ID_BASE) return vod_table_get_running_info(task_id, info);
    // While the manager is loading, the scheduler isn't asked; the caller gets a "busy" answer and
    // can try again. Neither reader here goes through run_sync, so frequent polling doesn't queue
    // work.
    if (dm_is_loading()) return OZR_ERR_BUSY;
    return scheduler_get_running_info(task_id, info);
}

const char* ozr_get_task_cid(uint32_t task_id) {
    if (gate() != 0) return nullptr;
    // Filled first and copied to the static buffer only on success, so a failed call leaves the
    // text of an earlier one intact.
    char cid[41] = {};
    if (run_sync([&cid, task_id] { return h_get_task_cid(task_id, cid); }) != 0) return nullptr;
    std::memcpy(g_cid, cid, sizeof(g_cid));
    return g_cid;
}

int32_t ozr_get_task_id_by_state(uint32_t state, uint32_t* ids, uint32_t* count) {
    if (int32_t rc = gate()) return rc;
    // Only count is required here; ids goes to the handler as it is.
    if (count == nullptr || state > OZR_TASK_STATE_DELETED) return ERR_INVALID_ARGUMENT;
    return run_sync([=] { return h_get_task_ids_by_state(state, ids, count); });
}

int32_t ozr_get_all_task_ids(uint32_t* ids, uint32_t* count) {
    if (int32_t rc = gate()) return rc;
    if (count == nullptr) return ERR_INVALID_ARGUMENT;
    return run_sync([=] { return h_get_all_task_ids(ids, count); });
}

uint64_t ozr_get_all_tasks_file_size(void) {
    if (gate() != 0) return 0;
    uint64_t all = 0;
    // h_get_total_sizes has two outputs, and a null stands for the one that isn't wanted; the next
    // function asks for the other. A result of 0 can mean no bytes or a failed call.
    return run_sync([&all] { return h_get_total_sizes(&all, nullptr); }) == 0 ? all : 0;
}

uint64_t ozr_get_unstarted_tasks_file_size(void) {
    if (gate() != 0) return 0;
    uint64_t unstarted = 0;
    return run_sync([&unstarted] { return h_get_total_sizes(nullptr, &unstarted); }) == 0 ? unstarted : 0;
}

int32_t ozr_add_task_server_resource(uint32_t task_id, const OZR_SERVER_RESOURCE_PARAM* resource) {
    if (int32_t rc = gate()) return rc;
    if (resource == nullptr || resource->url == nullptr || resource->url_length == 0) return ERR_INVALID_ARGUMENT;
    return run_sync([=] { return h_add_server_resource(task_id, resource); });
}

int32_t ozr_get_task_ostrel_speed_info(uint32_t task_id, int32_t file_index, OZ_OSTREL_SPEED_INFO* info) {
    if (int32_t rc = gate()) return rc;
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof(*info));
    uint32_t engine_task = 0;
    // Translates the public task id into the engine's own, which is what the engine call below
    // expects. A task that the scheduler can't map ends here, with *info already zeroed.
    const int32_t rc = scheduler_engine_task_of(task_id, &engine_task);
    if (rc != 0) return rc;
    return oz_get_task_ostrel_speed_info(engine_task, file_index, info);
}

int32_t ozr_get_task_id_by_url(const OZR_TASK_KEY* key, uint32_t* task_id) {
    if (int32_t rc = gate()) return rc;
    if (key == nullptr || task_id == nullptr) return ERR_INVALID_ARGUMENT;
    // Kinds 0 and 4 can't be looked up without a URL. Other kinds pass without one and leave the
    // check of their key to the handler.
    if ((key->kind == 0 || key->kind == 4) && (key->url == nullptr || key->url_length == 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    return run_sync([=] { return h_get_task_id_by_key(key, task_id); });
}

int32_t ozr_set_task_ostrel_mode(uint32_t task_id, uint32_t flag) {
    if (int32_t rc = gate()) return rc;
    return run_sync([=] { return h_set_ostrel_mode(task_id, flag); });
}

uint32_t ozr_get_task_ostrel_mode(uint32_t task_id) {
    if (gate() != 0) return 0;
    uint32_t flag = 0;
    // 0 stands both for a mode of 0 and for a failed lookup.
    return run_sync([&flag, task_id] { return h_get_ostrel_mode(task_id, &flag); }) == 0 ? flag : 0;
}

// ---------------------------------------------------------------- links

int32_t ozr_is_url_downloadable(const char* url) {
    // Fewer than 10 characters are turned down before any parsing. There is no gate here, so the
    // answer is available before ozr_init too.
    if (url == nullptr || std::strlen(url) < 10) return 0;
    return link_is_downloadable(url);
}

int32_t ozr_get_url_site_type(const char* url) {
    if (url == nullptr || std::strlen(url) < 10) return -1;
    const int32_t c = link_classify(url);
    // Classes 0 to 5 are passed on; a negative class, or 6 and above, becomes -1.
    return c >= 0 && c < 6 ? c : -1;
}

int32_t ozr_parse_link_name(const char* link, uint32_t link_length, char* name, uint32_t* name_length, uint64_t* size) {
    // Name and size are both optional. A null name is accepted only if name_length is null too,
    // which means the caller doesn't want the name.
    if (link == nullptr || link_length == 0 || link_length > 1023 || (name_length != nullptr && name == nullptr)) {
        return ERR_INVALID_ARGUMENT;
    }
    if (name_length != nullptr) {
        // *name_length is the buffer's size on entry and the name's length on return, so the size
        // is saved before it is overwritten.
        const uint32_t capacity = *name_length;
        if (capacity > 0) std::memset(name, 0, capacity);
        const char* n = link_file_name(link, link_length);
        if (n == nullptr || n[0] == '\0') return OZR_ERR_NO_FILE_NAME;
        const uint32_t len = static_cast<uint32_t>(std::strlen(n));
        *name_length = len;
        // One byte must remain for the terminator, which the clearing above has already put there.
        // A name of 12 characters needs a capacity of 13; with 12 the call fails, the buffer stays
        // zeroed and *name_length says 12.
        if (len >= capacity) return OZR_ERR_BUFFER_TOO_SMALL;
        std::memcpy(name, n, len);
    }
    if (size != nullptr) {
        *size = 0;
        uint8_t cid[20], gcid[20];
        char hashed_name[1024];
        uint64_t s = 0;
        // The size comes only from links that carry it beside their hashes. The hashes and the
        // name are parsed along with it and thrown away. On failure *size is 0, though a requested
        // name has already been delivered.
        if (url_parse_hash_path(link, link_length, cid, gcid, &s, hashed_name) != 0) return OZR_ERR_NO_FILE_SIZE;
        *size = s;
    }
    return 0;
}

int32_t ozr_open_torrent(const char* path, uint32_t encoding_mode, OZR_TORRENT_INFO** info) {
    if (path == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t n = std::strlen(path);
    if (n == 0 || n > 1015 || !pw_file_exists(path)) return ERR_INVALID_ARGUMENT;
    if (int32_t rc = gate()) return rc;
    *info = nullptr;
    // *info was set to null just before, so it holds no old pointer if the parse fails without
    // writing it. A result that is handed out is given back through ozr_release_torrent.
    return run_sync([=] { return ozr_torrent_parse_file(path, encoding_mode, info); });
}

int32_t ozr_release_torrent(OZR_TORRENT_INFO* info) {
    // No gate here, so a torrent's information can still be released after ozr_uninit.
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_torrent_free_info(info);
}

int32_t ozr_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* info) {
    if (int32_t rc = gate()) return rc;
    if (link == nullptr || link[0] == '\0' || info == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(info, 0, sizeof(*info));
    return run_sync([=] {
        // gate doesn't look at the network, so the operations that need it, this one and the LAN
        // scan, ask on the task-manager thread right before they call the engine.
        if (!ozr_is_network_ok(0)) return DM_ERR_NETWORK_LOST;
        return ozr_engine_parse_ed2k_link(link, info);
    });
}

// ---- LAN server scan ----

namespace {

// The caller's request; its handlers run on the task-manager thread, where
// this is read and written.
LAN_SCAN_REQUEST g_lan_request{};

// Both run as one-shot messages of the task-manager thread: posting one never
// waits, so the engine thread is never held by a busy task-manager thread.
int32_t lan_server_on_manager(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    // This is the heap copy made by lan_server_found, and it belongs to this function now. It is
    // freed below even when the message was cancelled, so the caller's handler may use the record
    // only during its call.
    auto* server = static_cast<LAN_SERVER*>(info->user_data);
    if (code != MSG_CODE_CANCELLED && g_lan_request.server_handler != nullptr) g_lan_request.server_handler(server);
    pw_free(server);
    return 0;
}

// Engine thread: a copy of the record goes to the task-manager thread.
void lan_server_found(const LAN_SERVER* server) {
    void* mem = nullptr;
    if (pw_malloc(sizeof(LAN_SERVER), &mem) != 0) return;
    // The message is handled later and on another thread, so it can't point at the engine's own
    // record.
    std::memcpy(mem, server, sizeof(LAN_SERVER));
    // Ownership moves with a successful post. Only when the timer couldn't be started is the copy
    // still ours to free.
    if (ozr_start_timer(lan_server_on_manager, 1, 0, 0, mem, nullptr) != 0) pw_free(mem);
}

int32_t lan_done_on_manager(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_CANCELLED && g_lan_request.done_handler != nullptr) {
        // The scan's result travels in the message's device field as an unsigned number; the cast
        // back restores the sign, so -1 arrives as -1.
        g_lan_request.done_handler(static_cast<int32_t>(info->device));
    }
    return 0;
}

void lan_scan_done(int32_t result) {
    // No memory is needed here, because the single number fits into the message itself.
    ozr_start_timer(lan_done_on_manager, 1, 0, static_cast<uint32_t>(result), nullptr, nullptr);
}

}  // namespace

int32_t ozr_start_lan_server_scan(const LAN_SCAN_REQUEST* request) {
    if (int32_t rc = gate()) return rc;
    if (request == nullptr) return ERR_INVALID_ARGUMENT;
    // Taken by value, so the handlers kept in g_lan_request don't depend on the caller's structure
    // after this call returns.
    const LAN_SCAN_REQUEST asked = *request;
    return run_sync([=] {
        if (asked.server_handler == nullptr || asked.done_handler == nullptr) return LAN_SCAN_ERR_NO_HANDLER;
        if (!ozr_is_network_ok(0)) return DM_ERR_NETWORK_LOST;
        // The engine gets the caller's request with both handlers replaced by the forwarders
        // above, so its thread never runs the caller's code.
        LAN_SCAN_REQUEST engine = asked;
        engine.server_handler = lan_server_found;
        engine.done_handler = lan_scan_done;
        // The new handlers are put in place before the scan starts, as its first result may be
        // posted at once. The old ones are kept for the case that the start fails.
        const LAN_SCAN_REQUEST before = g_lan_request;
        g_lan_request = asked;
        const int32_t rc = ozr_engine_start_lan_server_scan(&engine);
        // A refused start leaves the earlier request in force, so a scan that is already running
        // goes on reporting to its own handlers.
        if (rc != 0) g_lan_request = before;
        return rc;
    });
}

int32_t ozr_stop_lan_server_scan(void) {
    if (int32_t rc = gate()) return rc;
    return run_sync([] { return ozr_engine_stop_lan_server_scan(); });
}

int32_t ozr_parse_magnet_link(const char* link, OZR_MAGNET_LINK_INFO* info) {
    if (link == nullptr || info == nullptr) return ERR_INVALID_ARGUMENT;
    // Cleared first, so parts that the link doesn't carry read as zero or as an empty text. The
    // parsing needs no started manager.
    std::memset(info, 0, sizeof(*info));
    return ozr_parse_magnet(link, info->info_hash, info->name, &info->file_size);
}

// ozr_detect_resource and the detection results: engine/services/ostrel_detect.cpp.

int32_t ozr_release_detect_result(void* list, void*) {
    // The whole list is one block, freed in a single step; the second argument is ignored.
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    pw_free(list);
    return 0;
}

// ---------------------------------------------------------------- HTTP jobs

int32_t ozr_query_file_info(const OZ_FILE_INFO_QUERY* query, uint32_t user_data) {
    if (query == nullptr || query->callback == nullptr) return ERR_INVALID_ARGUMENT;
    static const uint8_t kZero[20] = {};
    // The query must name its file by a URL or by a cid; a cid of 20 zero bytes counts as not
    // given.
    if ((query->url == nullptr || query->url[0] == '\0') && std::memcmp(query->cid, kZero, 20) == 0) {
        return ERR_INVALID_ARGUMENT;
    }
    if (int32_t rc = gate()) return rc;
    return run_sync([=] { return ozr_http_handle_query_file_info(query, user_data); });
}

int32_t ozr_http_download_file(OZR_HTTP_JOB_PARAM* param, uint32_t* job_id) {
    // Directory and name must each leave room for a terminator in their arrays, so a length equal
    // to the array's size is refused. A slash in the name would make it a path, where a single
    // file inside the directory is wanted. The URL needs 9 to 1023 characters.
    if (param == nullptr || job_id == nullptr || param->url == nullptr || param->url_length <= 8 ||
        param->url_length > 1023 || param->event_callback == nullptr || param->directory_length == 0 ||
        param->directory_length >= sizeof(param->directory) || param->file_name_length == 0 ||
        param->file_name_length >= sizeof(param->file_name) ||
        std::memchr(param->directory, '\0', param->directory_length) != nullptr ||
        std::memchr(param->file_name, '\0', param->file_name_length) != nullptr ||
        std::memchr(param->file_name, '/', param->file_name_length) != nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    if (int32_t rc = gate()) return rc;
    const int32_t rc = run_sync([=] { return ozr_http_handle_download_file(param, job_id); });
    // The id is also written back into the caller's block, but only on success; after a failure
    // the block keeps what it had.
    if (rc == 0) param->job_id = *job_id;
    return rc;
}

int32_t ozr_http_cancel_job(uint32_t job_id) {
    if (int32_t rc = gate()) return rc;
    return run_sync([=] { return ozr_http_handle_cancel_job(job_id); });
}

// ---------------------------------------------------------------- cloud play

namespace {

// Picks the owner of a cloud-play task by its id alone, so the later calls don't need to know how
// the task was created.
bool memory_task(uint32_t task_id) { return task_id > VOD_TABLE_ID_BASE; }

}  // namespace

int32_t ozr_create_vod_task(const OZR_VOD_TASK_PARAM* param, uint32_t* task_id) {
    if (param == nullptr || task_id == nullptr || param->kind > OZR_TASK_CREATE_BY_LAN_URL) {
        return ERR_INVALID_ARGUMENT;
    }
    if (int32_t rc = gate()) return rc;
    // Only the exact value 1 makes a task in the VOD table; any other value goes to the h_
    // handler. The choice is made once here and shows afterwards in the range of the returned id.
    if (param->no_disk == 1) return run_sync([=] { return vod_table_create_task(param, task_id); });
    return run_sync([=] { return h_create_vod_task(param, task_id); });
}

int32_t ozr_stop_vod_task(uint32_t task_id) {
    if (int32_t rc = gate()) return rc;
    if (memory_task(task_id)) return run_sync([=] { return vod_table_stop_task(task_id); });
    return run_sync([=] { return h_stop_vod_task(task_id); });
}

int32_t ozr_read_vod_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms) {
    // Checked before the gate, so a read of 0 bytes is an argument error even when the manager
    // isn't running.
    if (length == 0 || buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (int32_t rc = gate()) return rc;
    if (memory_task(task_id)) {
        return run_sync([=] { return vod_table_read(task_id, offset, length, buffer, timeout_ms); });
    }
    // The handler writes straight into the caller's buffer, which must hold length bytes and stay
    // valid until this returns.
    return run_sync([=] { return h_read_vod_file(task_id, offset, length, buffer, timeout_ms); });
}

int32_t ozr_get_vod_buffer_percent(uint32_t task_id, int32_t* percent) {
    if (percent == nullptr) return ERR_INVALID_ARGUMENT;
    if (int32_t rc = gate()) return rc;
    if (memory_task(task_id)) return run_sync([=] { return vod_table_get_buffer_percent(task_id, percent); });
    return run_sync([=] { return h_get_vod_buffer_percent(task_id, percent); });
}

int32_t ozr_get_vod_bit_rate(uint32_t task_id, uint32_t index, uint32_t* rate) {
    if (rate == nullptr) return ERR_INVALID_ARGUMENT;
    if (int32_t rc = gate()) return rc;
    // index is passed on unchecked to either side; its range is a matter for the handlers.
    if (memory_task(task_id)) return run_sync([=] { return vod_table_get_bit_rate(task_id, index, rate); });
    return run_sync([=] { return h_get_vod_bit_rate(task_id, index, rate); });
}

int32_t ozr_get_vod_download_position(uint32_t task_id, uint64_t* position) {
    if (position == nullptr) return ERR_INVALID_ARGUMENT;
    if (int32_t rc = gate()) return rc;
    if (memory_task(task_id)) return run_sync([=] { return vod_table_get_download_position(task_id, position); });
    return run_sync([=] { return h_get_vod_download_position(task_id, position); });
}

int32_t ozr_set_vod_report_info(uint32_t task_id, uint32_t* record) {
    if (int32_t rc = gate()) return rc;
    if (record == nullptr) return ERR_INVALID_ARGUMENT;
    if (memory_task(task_id)) return run_sync([=] { return vod_table_set_report_info(task_id, record); });
    return run_sync([=] { return h_set_vod_report_info(task_id, record); });
}

int32_t ozr_get_vod_server_host(uint32_t task_id, char* buffer) {
    if (int32_t rc = gate()) return rc;
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    if (memory_task(task_id)) return run_sync([=] { return vod_table_get_server_host(task_id, buffer); });
    return run_sync([=] { return h_get_vod_server_host(task_id, buffer); });
}

int32_t ozr_clear_vod_cache(void) {
    if (int32_t rc = gate()) return rc;
    // Takes no task id and calls the h_ handler alone; the VOD table with its no_disk tasks isn't
    // asked.
    return run_sync([] { return h_clear_vod_cache(); });
}
