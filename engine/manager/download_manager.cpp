/*
 * Starts, runs and stops the download manager: dm_startup brings the modules up, a start-up
 * message launches the task-list loader, and a periodic timer then drives the network, the engine
 * and the scheduler. One global record holds the state, and its atomic fields carry results from
 * the network callback and the loader to the timer and the waiting callers. The engine runs only
 * over an open network, so a start without one records the wish in engine_needs_start and the
 * timer fulfils it when the network reports open. Settings are written to the store first and also
 * passed to the engine while it runs; push_settings hands them over at each start. For shutdown,
 * dm_stop cancels the timer and messages before dm_uninit releases the modules they use.
 */
#include "engine/manager/download_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <string>

#include "engine/manager/dm_engine_calls.h"
#include "engine/manager/link_parser.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/ozr_handlers.h"
#include "engine/manager/ozr_http_job.h"
#include "engine/runtime/errcode.h"
#include "engine/services/ostrel_client.h"
#include "engine/manager/report_queue.h"
#include "engine/manager/scheduler.h"
#include "engine/manager/task_store.h"
#include "engine/manager/task_table.h"
#include "engine/manager/vod_table.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/treefile.h"
#include "engine/services/member.h"
#include "platform/log.h"

namespace {

constexpr uint64_t kReserveNeededKib = 1024;  // at or below this the reserve file is freed
constexpr uint32_t kRestartGapMs = 1000;
// Length in seconds of the period after a close in which dm_open_network delays its open message;
// it is not the delay itself.
constexpr uint32_t kReopenDelaySeconds = 1000;

// The network callback and the loader's completion write the atomic fields. The others are plain
// and have no lock, so a new access from another thread needs its own ordering; reserve_main may
// read path because it is set before that thread is created.
struct Manager {
    char path[DM_PATH_MAX + 1] = "";
    std::atomic<int32_t> net_state{DM_NET_CLOSED};
    // One-shot flag that moves the handling of a network result from the platform's callback to
    // the timer. Two results between ticks are handled once, with the later state.
    std::atomic<bool> result_arrived{false};
    // Set when dm_open_network finds a message already pending. The start-up continuation acts on
    // it; a pending open message simply picks up the newer open_iap.
    bool open_requested = false;
    // Remembers that the engine was stopped for the network's sake, or could not start without
    // one. on_open_result restarts it then, and a successful start clears the flag.
    bool engine_needs_start = false;
    bool engine_running = false;
    // Seconds at the last close of an open network; 0 means none since start-up.
    uint32_t close_time = 0;
    uint32_t last_engine_start_ms = 0;
    bool engine_started_once = false;
    OZR_NETWORK_NOTIFY_FN net_callback = nullptr;
    uint32_t timer_id = 0;
    uint32_t startup_msg = 0;
    uint32_t open_msg = 0;
    int32_t open_iap = -1;
    int32_t auto_start = 0;
    std::atomic<bool> loading{false};
    std::atomic<bool> loader_done{false};
    // True while the loader's handle still has to be joined, which lasts beyond the load itself;
    // loader_done tells that the load has ended.
    bool loader_running = false;
    PW_THREAD loader{};
    bool started = false;
};

Manager g;
std::mutex g_load_mutex;
std::condition_variable g_load_cv;

const char* system_path() { return g.path; }

// v goes in holding the default, so the caller gets that value whenever the getter leaves v
// untouched.
int32_t setting_int(const char* key, int32_t def) {
    int32_t v = def;
    ozr_settings_get_int(key, &v);
    return v;
}

// Adds a slash only where one is lacking: "/data" and "/data/" both give "/data/name", while an
// empty dir gives the bare name.
std::string join(const char* dir, const char* name) {
    std::string p = dir;
    if (!p.empty() && p.back() != '/') p += '/';
    return p + name;
}

// ---- the platform network ----

void on_platform_network(uint32_t, int32_t result, uint32_t) {
    if (result == 0) {
        g.net_state.store(DM_NET_OPEN);
    } else if (result == DM_ERR_NETWORK_REFUSED) {
        g.net_state.store(DM_NET_REFUSED);
    } else {
        g.net_state.store(DM_NET_CLOSED);
    }
    // Stored after net_state, so a timer tick that sees the flag also sees the state that belongs
    // to it.
    g.result_arrived.store(true);
}

void start_opening(int32_t iap) {
    // Must come before the two calls below: the callback may report while they run, and a later
    // store would overwrite its result with DM_NET_OPENING.
    g.net_state.store(DM_NET_OPENING);
    pw_network_init(static_cast<uint32_t>(iap), on_platform_network);
    pw_network_open();
    if (g.net_state.load() == DM_NET_OPEN) ozr_settings_set_int("system.iap_id", iap);
}

// Suspends the running tasks while the engine still exists, then takes it down. It leaves
// engine_needs_start alone: a caller that wants the engine back with the next network sets it.
void stop_engine() {
    scheduler_suspend_running();
    if (g.engine_running || oz_is_running()) ozr_engine_uninit();
    g.engine_running = false;
}

// Open message, start-up continuation, engine restart after 1728.
void open_now(int32_t iap) {
    if (g.engine_running) {
        stop_engine();
        // The engine cannot stay up across the network reset below; this makes on_open_result
        // bring it back once the new network is open.
        g.engine_needs_start = true;
    }
    if (pw_network_is_open()) pw_network_reset();
    start_opening(iap);
}

int32_t on_open_msg(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t) {
    // Cleared first, whatever errcode says, so that dm_open_network can post a new message.
    g.open_msg = 0;
    if (errcode == -2) return 0;
    const int32_t s = g.net_state.load();
    // ozr_is_network_ok may have opened the network since the message was posted. Checking again
    // keeps open_now from resetting a network that is open or being opened.
    if (s == DM_NET_CLOSED || s == DM_NET_REFUSED) open_now(g.open_iap);
    return 0;
}

// Runs at each engine start, so a setting changed while the engine was down takes effect here.
// Buffer sizes and times of 0 are not passed on, which leaves the engine's own values in place.
void push_settings() {
    ozr_engine_set_default_encoding_mode(static_cast<uint32_t>(setting_int("system.encoding_mode", 2)));
    ozr_engine_set_max_tasks(static_cast<int32_t>(scheduler_max_running()));
    ozr_engine_set_limit_speed(setting_int("system.download_limit_speed", -1),
                               setting_int("system.upload_limit_speed", -1));
    ozr_engine_set_max_task_connection(setting_int("system.max_task_connection", 20));
    const int32_t buffer_size = setting_int("system.vod_buffer_size", 0);
    // The setting is in KiB and the engine takes bytes: 2048 becomes 2097152.
    if (buffer_size > 0) ozr_engine_set_vod_buffer_size(static_cast<uint32_t>(buffer_size) * 1024);
    const int32_t buffer_time = setting_int("system.vod_buffer_time", 0);
    if (buffer_time > 0) ozr_engine_set_vod_buffer_time(static_cast<uint32_t>(buffer_time));
    const int32_t piece = setting_int("system.download_piece_size", 0);
    if (piece != 0) settings_set_int("system.max_cmwap_range", piece / 16);
    char version[256] = "";
    ozr_settings_get_str("system.ui_version", version);
    if (version[0] != '\0') {
        oz_set_ui_version(version, setting_int("system.ui_product", 0), setting_int("system.ui_partner_id", 0));
    }
    settings_set_int("system.p2p_mode", setting_int("system.p2p_mode", 0));
    int32_t cdn = 1;
    ozr_settings_get_bool("system.enable_cdn_mode", &cdn);
    settings_set_bool("system.enable_cdn_mode", cdn);
    settings_set_int("system.disable_cdn_speed", setting_int("system.disable_cdn_speed", 20));
    settings_set_int("system.enable_cdn_speed", setting_int("system.enable_cdn_speed", 10));
}

int32_t start_engine_now() {
    int32_t rc = ozr_engine_init(nullptr);
    // An engine left over from before is taken down and started once more, so that it begins
    // fresh; a second failure is passed up.
    if (rc == ERR_ALREADY_STARTED) {
        ozr_engine_uninit();
        rc = ozr_engine_init(nullptr);
    }
    if (rc != 0) return errcode_pass_up(rc);
    if (g.path[0] != '\0') {
        rc = ozr_engine_system_path_hook();
        // ERR_NOT_SUPPORTED from the hook is tolerated. Any other error undoes the init, so a
        // failed start leaves no half-started engine behind.
        if (rc != 0 && rc != ERR_NOT_SUPPORTED) {
            ozr_engine_uninit();
            return rc;
        }
        oz_set_system_path(g.path);
    }
    push_settings();
    g.engine_running = true;
    g.engine_needs_start = false;
    // Recorded only on success, so failed starts do not count toward the restart gap.
    g.last_engine_start_ms = pw_now_ms();
    g.engine_started_once = true;
    return 0;
}

// Restart after the network came back: at most once a second.
int32_t restart_engine() {
    const uint32_t now = pw_now_ms();
    // The unsigned difference stays right when the millisecond clock wraps: a start at 4294967196
    // and now at 200 give 300, which is too soon. engine_started_once lets the first start
    // through, when there is no earlier time to compare with.
    if (g.engine_started_once && now - g.last_engine_start_ms < kRestartGapMs) return DM_ERR_RESTART_TOO_SOON;
    pw_sleep_ms(50);
    int32_t rc = dm_start_engine();
    // dm_start_engine also returns 0 when it has only asked for the network, so engine_running
    // must be checked before tasks are restarted.
    if (rc == 0 && g.engine_running) {
        scheduler_restart_snapshot();
        task_table_flush();
    }
    return rc;
}

// ---- the periodic timer ----

void check_engine_status() {
    if (!g.engine_running) return;
    const int32_t status = oz_get_run_status();
    if (status == 0) return;
    if (status == DM_ERR_NETWORK_LOST) {
        // Read before dm_close_network, which sets net_state to DM_NET_CLOSED.
        const bool opening = g.net_state.load() == DM_NET_OPENING;
        dm_close_network(0);
        g.engine_needs_start = true;
        if (!opening) start_opening(-1);
    } else if (status == DM_ERR_NETWORK_REFUSED) {
        // A refused network also pauses the waiting tasks, and no reopening is attempted here.
        dm_close_network(1);
    } else {
        stop_engine();
        restart_engine();
    }
}

void on_open_result() {
    // The exchange takes the flag, so each reported result is acted on at most once. The engine is
    // restarted before the owner's callback hears of the open network.
    if (!g.result_arrived.exchange(false)) return;
    const bool open = g.net_state.load() == DM_NET_OPEN;
    if (open && g.engine_needs_start) restart_engine();
    if (g.net_callback != nullptr) {
        const uint32_t iap = static_cast<uint32_t>(setting_int("system.ui_iap_id", 0));
        if (open) {
            g.net_callback(iap, 0, pw_get_network_type());
        } else {
            g.net_callback(iap, -1, 0);
        }
    }
}

int32_t on_timer(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t) {
    if (errcode == -2) return 0;
    // The order matters: a result that arrives during this call is handled by on_open_result in
    // the same tick, and the engine is back before the scheduler pass looks for work.
    if (g.net_state.load() == DM_NET_OPENING) pw_network_open();
    check_engine_status();
    on_open_result();
    scheduler_pass();
    treefile_flush_all();
    report_queue_tick();
    return 0;
}

// ---- the task-list loader ----

void* reserve_main(void* arg) {
    // Nobody joins this thread, so it detaches itself. It also owns the path string and deletes it
    // at the end.
    pw_detach_self();
    std::string* path = static_cast<std::string*>(arg);
    uint64_t kib = 0;
    // Sets disk space aside while there is some; check_reserve deletes the file at a later start
    // when the disk has run full. An existing file is left as it is.
    if (!pw_file_exists(path->c_str()) && pw_get_free_space(g.path, &kib) == 0 && kib > 1023) {
        int32_t fd = 0;
        if (pw_open(path->c_str(), 1 | PW_OPEN_NOFOLLOW, &fd) == 0) {
            pw_ftruncate(fd, DM_RESERVE_BYTES);
            pw_close(fd);
        }
    }
    delete path;
    return nullptr;
}

void on_loaded(int32_t status, void*) {
    if (status != 0) LOG_WARN("ozr", "task list load: %d", status);
    // Comes before loading is cleared, so callers waiting for the list find the cache states in
    // place.
    h_load_cache_states();
    task_store_close(1);
    {
        // Changing the flag under the mutex keeps dm_wait_loaded from missing the notification
        // between its test of the flag and its sleep.
        std::lock_guard<std::mutex> lock(g_load_mutex);
        g.loading.store(false);
        g.loader_done.store(true);
    }
    g_load_cv.notify_all();
    PW_THREAD t{};
    auto* path = new (std::nothrow) std::string(join(g.path, DM_RESERVE_FILE));
    // The new thread takes over path; it is deleted here only when no thread was created.
    if (path != nullptr && pw_create_thread(reserve_main, 128 * 1024, path, &t) != 0) delete path;
}

// Joins only once loader_done is set, so a scheduler pass is not held up for the length of the
// load.
void join_loader() {
    if (g.loader_running && g.loader_done.load()) {
        pw_join_thread(g.loader);
        g.loader_running = false;
    }
}

void before_pass() {
    join_loader();
    handlers_before_pass();
}

int32_t loading_hook() { return g.loading.load() ? 1 : 0; }
int32_t network_hook(int32_t open_if_needed) { return ozr_is_network_ok(open_if_needed); }

int32_t on_startup_msg(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t) {
    g.startup_msg = 0;
    if (errcode == -2) return 0;
    if (g.open_requested && g.net_state.load() != DM_NET_OPEN) {
        g.open_requested = false;
        open_now(setting_int("system.ui_iap_id", 0));
    }
    if (g.net_state.load() == DM_NET_OPENING) pw_network_open();
    // Cleared before the thread starts: a short load may finish before the call returns, and
    // clearing afterwards would lose its completion.
    g.loader_done.store(false);
    if (task_table_load_on_thread(on_loaded, nullptr, &g.loader) == 0) {
        g.loader_running = true;
    } else {
        // No loader means on_loaded will not run, so loading is cleared here; otherwise waiters
        // would sit out their whole time-out.
        std::lock_guard<std::mutex> lock(g_load_mutex);
        g.loading.store(false);
        g_load_cv.notify_all();
    }
    treefile_tick();
    return 0;
}

// Frees the reserve file when space is short: 1025 KiB free passes untouched, 1024 deletes the
// file. With no file left to give up, the start fails as disk full. A failed space query counts as
// enough space.
int32_t check_reserve(const char* path) {
    uint64_t kib = 0;
    if (pw_get_free_space(path, &kib) != 0 || kib > kReserveNeededKib) return 0;
    const std::string reserve = join(path, DM_RESERVE_FILE);
    if (!pw_file_exists(reserve.c_str())) return DM_ERR_DISK_FULL;
    return pw_delete_file(reserve.c_str());
}

// These values last for one run. Zeroed at start-up, they make push_settings skip them until the
// host sets them again.
void reset_per_run_settings() {
    ozr_settings_set_str("system.vod_cache_path", "");
    ozr_settings_set_int("system.vod_cache_size", 0);
    ozr_settings_set_int("system.vod_buffer_size", 0);
    ozr_settings_set_int("system.vod_buffer_time", 0);
    ozr_settings_set_int("system.download_piece_size", 0);
}

int32_t critical_hook(int32_t code) { return ozr_set_critical_error(code); }

}  // namespace

const char* ozr_get_system_path(void) { return g.path; }

int32_t dm_is_loading(void) { return g.loading.load() ? 1 : 0; }

// Returns 0 at once when no load is under way. A load that failed also ends the wait with 0, so
// the result says that loading is over, not that it succeeded.
int32_t dm_wait_loaded(uint32_t timeout_ms) {
    std::unique_lock<std::mutex> lock(g_load_mutex);
    const bool done = g_load_cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [] { return !g.loading.load(); });
    return done ? 0 : OZR_ERR_BUSY;
}

int32_t dm_startup(void* arg) {
    const char* path = static_cast<const char*>(arg);
    if (path == nullptr || path[0] == '\0' || std::strlen(path) > DM_PATH_MAX) return OZR_ERR_INVALID_PATH;
    // The reserve is freed before the write test, which could otherwise fail merely because the
    // disk is full.
    int32_t rc = check_reserve(path);
    if (rc == 0) rc = pw_test_dir_writable(path);
    if (rc != 0) return rc;
    std::snprintf(g.path, sizeof(g.path), "%s", path);
    g.net_state.store(DM_NET_CLOSED);
    g.result_arrived.store(false);
    g.open_requested = g.engine_needs_start = g.engine_running = false;
    g.close_time = 0;
    // The modules get a function rather than a copy of the path. These calls precede
    // ozr_settings_init, and g.path is already filled.
    ozr_settings_set_path_source(system_path);
    task_store_set_path_source(system_path);
    treefile_set_path_source(system_path);
    treefile_set_critical_error_fn(critical_hook);
    rc = ozr_settings_init();
    if (rc != 0) return rc;
    // The start reads many settings for the first time (each stores its
    // default) and resets some: the file is rewritten once, when it ends.
    ozr_settings_defer_begin();
    reset_per_run_settings();
    rc = task_table_init();
    if (rc == 0) {
        task_table_set_critical_error_fn(critical_hook);
        task_table_set_wake_fn(scheduler_wake);
        rc = scheduler_init();
    }
    SCHED_HOOKS hooks{loading_hook, network_hook, dm_engine_ready, before_pass};
    scheduler_set_hooks(&hooks);
    // rc chains the steps from here: the first failure skips the remaining ones and reaches the
    // clean-up below.
    if (rc == 0) rc = vod_table_init();
    if (rc == 0) rc = ozr_http_job_module_init();
    if (rc == 0) rc = treefile_module_init();
    if (rc == 0) rc = report_queue_init();
    if (rc == 0) rc = ozr_torrent_module_init();
    if (rc == 0) ozr_torrent_set_encoding_mode(static_cast<uint32_t>(setting_int("system.encoding_mode", 2)));
    if (rc == 0) rc = member_init();
    if (rc == 0) rc = ostrel_init();
    if (rc != 0) {
        ostrel_uninit();
        member_uninit();
        report_queue_uninit();
        ozr_http_job_module_uninit();
        vod_table_uninit();
        treefile_module_uninit();
        scheduler_uninit();
        task_table_uninit();
        ozr_settings_uninit();
        return rc;
    }
    g.auto_start = 0;
    ozr_settings_get_bool("system.task_auto_start", &g.auto_start);
    // the task operations wait for the list from now on, also those queued
    // before the continuation starts its loader
    g.loading.store(true);
    rc = ozr_start_timer(on_timer, -1, 1000, 0, nullptr, &g.timer_id);
    MSG_INFO info{};
    info.flags = 2;
    // The list is loaded from this message, not here, so dm_startup returns before the tasks are
    // available; dm_wait_loaded waits for them.
    if (rc == 0) rc = ozr_post_msg(&info, on_startup_msg, 1, 0, &g.startup_msg);
    if (rc != 0) {
        dm_uninit(nullptr);
        return rc;
    }
    ozr_settings_defer_end();
    g.started = true;
    return 0;
}

int32_t dm_stop(void) {
    // Cancelling comes before the join: a start-up message that still ran afterwards would start a
    // new loader.
    if (g.startup_msg != 0) ozr_cancel_msg(g.startup_msg);
    if (g.timer_id != 0) ozr_cancel_timer(g.timer_id);
    if (g.open_msg != 0) ozr_cancel_msg(g.open_msg);
    g.startup_msg = g.timer_id = g.open_msg = 0;
    // the loader must have ended before the table is touched
    if (g.loader_running) {
        pw_join_thread(g.loader);
        g.loader_running = false;
    }
    treefile_close_all();
    scheduler_stop();
    return 0;
}

// Also undoes a dm_startup that failed at its timer or message. The loader is joined before the
// task table goes, because it fills that table, and the settings are closed last.
int32_t dm_uninit(void*) {
    g.loading.store(false);
    if (g.loader_running) {
        pw_join_thread(g.loader);
        g.loader_running = false;
    }
    ostrel_uninit();
    member_uninit();
    report_queue_uninit();
    ozr_http_job_module_uninit();
    vod_table_uninit();
    ozr_torrent_module_uninit();
    treefile_module_uninit();
    scheduler_uninit();
    task_table_uninit();
    if (g.engine_running || oz_is_running()) ozr_engine_uninit();
    g.engine_running = false;
    if (pw_network_is_open()) pw_network_reset();
    g.net_state.store(DM_NET_CLOSED);
    ozr_settings_uninit();
    g.started = false;
    return 0;
}

// ---------------------------------------------------------------- network

int32_t ozr_is_network_ok(int32_t open_if_needed) {
    const int32_t s = g.net_state.load();
    if (s == DM_NET_OPEN) return 1;
    if (s == DM_NET_OPENING) {
        // Asks again while an open is under way and rereads the state, since the result may arrive
        // during the call.
        pw_network_open();
        return g.net_state.load() == DM_NET_OPEN ? 1 : 0;
    }
    // Only begins the opening; the answer is still 0 even if the network opens at once, and a
    // later call sees the new state.
    if (open_if_needed) start_opening(setting_int("system.ui_iap_id", -1));
    return 0;
}

int32_t dm_network_state(void) { return g.net_state.load(); }

int32_t dm_open_network(int32_t iap_id) {
    const int32_t s = g.net_state.load();
    if (s == DM_NET_OPEN || s == DM_NET_OPENING) return ERR_GENERIC;
    ozr_settings_set_int("system.iap_id", iap_id);
    ozr_settings_set_int("system.ui_iap_id", iap_id);
    g.open_iap = iap_id;
    // A second message is not posted while one is pending; g.open_iap above already holds the
    // newest choice.
    if (g.open_msg != 0 || g.startup_msg != 0) {
        g.open_requested = true;
        return 0;
    }
    // Example: after a close at second 5000, a request at 5900 is 900 seconds later and is posted
    // with delay 1000; one at 6000 goes without delay.
    const bool recent = g.close_time != 0 && pw_now_s() - g.close_time < kReopenDelaySeconds;
    MSG_INFO info{};
    info.flags = 2;
    return ozr_post_msg(&info, on_open_msg, 1, recent ? 1000 : 0, &g.open_msg);
}

int32_t dm_set_network_callback(OZR_NETWORK_NOTIFY_FN fn) {
    g.net_callback = fn;
    return 0;
}

// An unchanged type returns early, so the encapsulation state and test count are reset only on a
// real change and while the engine runs.
int32_t dm_set_net_type(uint32_t type) {
    if (type == pw_get_network_type()) return 0;
    pw_set_network_type(type);
    if (g.engine_running) {
        settings_set_int("p2p.http_encap_state", 0);
        settings_set_int("p2p.http_encap_test_count", 0);
    }
    return 0;
}

int32_t dm_close_network(int32_t pause_waiting) {
    stop_engine();
    if (pause_waiting) scheduler_pause_all_waiting();
    // Only the close of an open network is timed, so giving up a failed or unfinished open does
    // not delay the next one.
    if (g.net_state.load() == DM_NET_OPEN) g.close_time = pw_now_s();
    pw_network_reset();
    g.net_state.store(DM_NET_CLOSED);
    return 0;
}

// ---------------------------------------------------------------- engine

int32_t em_is_oz_running(void) {
    if (g.engine_running && !oz_is_running()) {
        LOG_ERROR("ozr", "em_is_oz_running: the engine thread ended; restarting the engine");
        // Read before stop_engine takes down the engine that holds it.
        const int32_t last = oz_get_run_status();
        stop_engine();
        int32_t rc = 0;
        if (last == 1728) {
            dm_close_network(0);
            open_now(setting_int("system.iap_id", -1));
            rc = DM_ERR_NETWORK_LOST;
        } else {
            rc = restart_engine();
        }
        if (rc != 0) g.engine_running = false;
    }
    // Answers from the flag and not from rc, because a restart can return 0 after merely asking
    // for the network.
    return g.engine_running ? 1 : 0;
}

int32_t dm_start_engine(void) {
    if (g.engine_running && oz_is_running()) return 0;
    // The engine's start reads its settings one by one: one rewrite for all.
    const bool deferred = ozr_settings_defer_begin() == 0;
    int32_t rc = 0;
    if (!ozr_is_network_ok(1)) {
        g.engine_needs_start = true;
    } else {
        rc = start_engine_now();
    }
    // Ends the deferral only if this call began it, so one opened by a caller stays in force until
    // that caller ends it.
    if (deferred) ozr_settings_defer_end();
    return rc;
}

int32_t dm_engine_ready(void) {
    if (em_is_oz_running()) return 1;
    return dm_start_engine() == 0 && g.engine_running ? 1 : 0;
}

// ---------------------------------------------------------------- settings

int32_t dm_set_download_path(const char* path) { return ozr_settings_set_str("system.download_path", path); }

// The mode lives in the settings, the engine and the torrent module; all are updated so that they
// agree. A stopped engine gets it from push_settings.
int32_t dm_set_encoding_mode(int32_t mode) {
    int32_t rc = ozr_settings_set_int("system.encoding_mode", mode);
    if (g.engine_running) ozr_engine_set_default_encoding_mode(static_cast<uint32_t>(mode));
    ozr_torrent_set_encoding_mode(static_cast<uint32_t>(mode));
    return rc;
}

int32_t dm_set_max_running(uint32_t n) {
    int32_t rc = ozr_settings_set_int("system.max_running_tasks", static_cast<int32_t>(n));
    scheduler_set_max_running(n);
    if (g.engine_running) ozr_engine_set_max_tasks(static_cast<int32_t>(n));
    // Posts a pass so that a raised limit can take effect without waiting for the next timer tick.
    scheduler_post_pass();
    return rc;
}

uint32_t dm_get_max_running(void) {
    int32_t n = 0;
    ozr_settings_get_int("system.max_running_tasks", &n);
    return n <= 0 ? SCHED_MAX_RUNNING_DEFAULT : static_cast<uint32_t>(n);
}

int32_t dm_set_speed_limit(int32_t download_kb) {
    int32_t rc = ozr_settings_set_int("system.download_limit_speed", download_kb);
    // The engine call sets both directions together, so the stored upload limit is sent along to
    // keep it unchanged.
    if (g.engine_running) ozr_engine_set_limit_speed(download_kb, setting_int("system.upload_limit_speed", -1));
    return rc;
}

int32_t dm_set_auto_start(int32_t flag) {
    g.auto_start = flag != 0;
    return ozr_settings_set_bool("system.task_auto_start", flag);
}

// Maps a product id to the business type given to the member service: 33 gives 21, and an id not
// listed gives 0.
int32_t dm_business_type(int32_t product_id) {
    switch (product_id) {
        case 19:
            return 19;
        case 33:
            return 21;
        case 39:
            return 20;
        case 42:
            return 22;
        case 48:
            return 27;
        case 49:
            return 28;
        case 51:
            return 29;
        default:
            return 0;
    }
}

int32_t dm_set_ui_version(const char* version, int32_t product_id, int32_t partner_id) {
    char old[256] = "";
    ozr_settings_get_str("system.ui_version", old);
    const int32_t old_product = setting_int("system.ui_product", 0);
    // Compared before the new values overwrite the old ones. A new partner id alone does not count
    // as a change.
    const bool changed = std::strcmp(old, version) != 0 || old_product != product_id;
    ozr_settings_set_str("system.ui_version", version);
    ozr_settings_set_int("system.ui_product", product_id);
    ozr_settings_set_int("system.ui_partner_id", partner_id);
    link_select_extension_table(static_cast<uint32_t>(product_id));
    member_set_business_type(static_cast<uint32_t>(dm_business_type(product_id)));
    if (g.engine_running) {
        oz_set_ui_version(version, product_id, partner_id);
        if (changed) oz_set_version_changed(1);
    }
    return 0;
}

int32_t dm_set_task_notify(OZR_TASK_NOTIFY_FN fn) { return task_table_set_notify_callback(fn); }

// A value of 0 or less leaves that setting as it was, so either one can be changed alone.
int32_t dm_set_vod_buffer(int32_t seconds, int32_t kb) {
    int32_t rc = 0;
    if (seconds > 0) {
        rc = ozr_settings_set_int("system.vod_buffer_time", seconds);
        if (g.engine_running) ozr_engine_set_vod_buffer_time(static_cast<uint32_t>(seconds));
    }
    if (kb > 0) {
        rc = ozr_settings_set_int("system.vod_buffer_size", kb);
        if (g.engine_running) ozr_engine_set_vod_buffer_size(static_cast<uint32_t>(kb) * 1024);
    }
    return rc;
}

// out needs room for 17 bytes: up to 16 characters and the closing zero, with longer ids cut. The
// platform is asked only while the settings hold no id; its answer is stored, so later calls
// return the same one.
int32_t dm_get_peer_id(char* out) {
    char id[256] = "";
    ozr_settings_get_str("system.peer_id", id);
    if (id[0] == '\0') {
        if (pw_get_peer_id(id, 17) != 0 || id[0] == '\0') return ERR_PW_NO_PEER_ID;
        ozr_settings_set_str("system.peer_id", id);
    }
    std::memset(out, 0, 17);
    std::memcpy(out, id, std::min<size_t>(std::strlen(id), 16));
    return 0;
}
