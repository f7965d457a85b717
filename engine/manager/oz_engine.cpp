// Engine start and stop, the engine task table and the API back ends.
//
// The engine record (OZ_ENGINE) exists from the start's last step to the
// stop; every back end answers -1 without it. The three published tables
// live beside it for the whole process: readers on other threads enter them
// under a shared guard, which the engine thread takes exclusively only while
// it creates or removes the record, so a reader never touches a lock that the
// stop has destroyed.
#include "engine/manager/oz_engine.h"

#include <atomic>
#include <cstring>
#include <new>
#include <mutex>
#include <shared_mutex>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/file_manager.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/lan_scan.h"
#include "engine/kernel/mini_http.h"
#include "engine/kernel/ptl.h"
#include "engine/manager/oz_engine_task.h"
#include "engine/manager/download_manager.h"
#include "engine/manager/oz_engine_test_hooks.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/vod.h"
#include "engine/p2p/dk.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/critical_error.h"
#include "engine/runtime/encoding.h"
#include "engine/runtime/flag_lock.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/speed_limit.h"
#include "engine/runtime/url.h"
#include "engine/services/reporter.h"
#include "engine/services/reporter_task_report.h"
#include "engine/services/reporter_user_action.h"
#include "platform/log.h"

namespace {

// Used until "system.max_tasks" is read at start; the limit is compared with task_count in
// create_task.
constexpr int32_t kDefaultMaxTasks = 5;
// Period of the repeating timer that republishes the tables and ticks the running tasks.
constexpr uint32_t kStatusTimerMs = 1000;
constexpr uint32_t kStopDrainMs = 1000;  // bound of the stop's wait for cancellations
// Each failed try sleeps 1 ms, so taking the BitTorrent table's lock can hold the engine thread
// for about 4 ms before it gives up.
constexpr int32_t kBtLockTries = 4;
// The API lets the task limit reach OZ_MAX_TASKS + 1 (it raises the asked
// limit by one), so each table has a slot for every task the list can hold.
constexpr uint32_t kTableSlots = OZ_MAX_TASKS + 1;

// The state of one engine run. It is allocated and zeroed by oz_engine_record_init and freed by
// oz_engine_record_uninit; the shown code touches it through g_engine on the engine thread, which
// is why its fields need no lock.
struct OZ_ENGINE {
    uint32_t start_time;
    uint32_t start_time_copy;
    // Kept equal to the length of tasks once a creation or deletion is done. Lookups and both
    // table refreshes leave early when it is 0, and the stop is refused while it is not.
    uint32_t task_count;
    // The id given out last; oz_register_task adds one to it, so an id is not reused after its
    // task is deleted until the counter wraps.
    uint32_t last_task_id;
    // 0 means that no timer runs. It is started by the first successful task start and cancelled
    // when the last task is deleted or the record goes.
    uint32_t status_timer;
    LIST tasks;  // DOWNLOAD_TASK*, in creation order
    int32_t max_tasks;
    // At most one call is kept here, and further creations and deletions are refused until it is
    // answered. It points into the record of a caller that is still blocked, so it must be cleared
    // before or together with the post that lets that caller go.
    OZ_CALL_HEAD* pending;  // creation or deletion whose caller still waits
};

// Holds just the id, because the index of the slot is the real link: the sub-file data is
// registered with and read from the BitTorrent module under that same index.
struct BT_TABLE_SLOT {
    uint32_t task_id;
};

// One row for a P2SP or eMule task; BitTorrent tasks get no row here and are asked directly on the
// engine thread.
struct SPEED_SLOT {
    uint32_t task_id;
    OZ_OSTREL_SPEED_INFO info;
};

OZ_ENGINE* g_engine = nullptr;             // engine thread only
// Other threads test this flag instead of g_engine, which is a plain pointer. It is set after the
// tables and their locks are ready and cleared before they are taken down, both under the
// exclusive guard.
std::atomic<bool> g_engine_exists{false};  // for the readers
std::atomic<OZ_TASK_END_HOOK> g_task_end_hook{nullptr};
// Lock order for readers: this guard shared, then the flag check, then the table's own flag lock.
// Taking a flag lock without the guard could reach one that the stop has already destroyed.
std::shared_mutex g_tables_guard;  // readers shared; record creation and removal exclusive
// Downloads stay paused while this is above 0, and the request that brings it back to 0 resumes
// them.
uint32_t g_priority_requests = 0;  // running priority HTTP requests
// Each thread has its own copy, so it is true just on the thread that ran oz_engine_start, from
// that call until a failed start or a completed stop.
thread_local bool t_engine_thread = false;

// In all three tables a row with task_id 0 is free, which is why ids start at 1 and why clearing a
// row means zeroing it.
OZ_TASK_STATUS g_status_table[kTableSlots];
BT_TABLE_SLOT g_bt_table[kTableSlots];
SPEED_SLOT g_speed_table[kTableSlots];
// The engine thread takes the first side of these locks and readers take the second. The status
// table has its own lock behind the task_flag_lock calls.
FLAG_LOCK* g_bt_lock = nullptr;
FLAG_LOCK* g_speed_lock = nullptr;

// ---- the API lock: the API mutex and the engine API semaphore ----

int32_t oz_api_lock_init() { return oz_api_sem_create(); }
int32_t oz_api_lock_uninit() { return oz_api_sem_destroy(); }

// ---- module groups ----

struct ModuleStep {
    // Returns 0 when the module is up; any other value stops the sequence and starts the rollback.
    int32_t (*init)();
    int32_t (*uninit)();
};

// These wrappers give every base module the same signature, so that start, rollback and stop can
// all walk one table.
int32_t settings_init_step() { return settings_init(); }
int32_t settings_uninit_step() { return settings_uninit(); }
int32_t range_init_step() { return range_module_init(); }
int32_t range_uninit_step() { return range_module_uninit(); }
int32_t dispatcher_init_step() { return dispatcher_module_init(); }
int32_t dispatcher_uninit_step() { return dispatcher_module_uninit(); }
int32_t cm_init_step() { return connect_manager_module_init(); }
int32_t cm_uninit_step() { return connect_manager_module_uninit(); }
int32_t dm_init_step() { return data_manager_module_init(); }
int32_t dm_uninit_step() { return data_manager_module_uninit(); }
int32_t fm_init_step() { return file_manager_module_init(); }
int32_t fm_uninit_step() { return file_manager_module_uninit(); }
int32_t socket_init_step() { return socket_module_init(); }
int32_t socket_uninit_step() { return socket_module_uninit(); }

// The order matters: modules start from top to bottom and stop from bottom to top, so one may rely
// on those above it for its whole life. Insert a new module below everything it needs.
constexpr ModuleStep kBaseModules[] = {
    {settings_init_step, settings_uninit_step},
    {range_init_step, range_uninit_step},
    {dispatcher_init_step, dispatcher_uninit_step},
    {cm_init_step, cm_uninit_step},
    {dm_init_step, dm_uninit_step},
    {fm_init_step, fm_uninit_step},
    {socket_init_step, socket_uninit_step},
};
constexpr int32_t kBaseCount = static_cast<int32_t>(sizeof(kBaseModules) / sizeof(kBaseModules[0]));

// Undoes the first done modules in reverse. If index 3 (the connect manager) fails to start, done
// is 3 and the dispatcher, the range module and the settings are stopped in that order; the failed
// module itself is not.
void base_modules_uninit_from(int32_t done) {
    for (int32_t i = done - 1; i >= 0; --i) kBaseModules[i].uninit();
}

int32_t oz_base_modules_init() {
    for (int32_t i = 0; i < kBaseCount; ++i) {
        const int32_t ret = kBaseModules[i].init();
        if (ret != 0) {
            LOG_ERROR("oz_engine", "base module %d failed to start: %d", i, ret);
            base_modules_uninit_from(i);
            return ret;
        }
    }
    return 0;
}

int32_t oz_base_modules_uninit() {
    // The result of each module's own stop is dropped, so one failure does not keep the others
    // from being stopped.
    base_modules_uninit_from(kBaseCount);
    return 0;
}

int32_t oz_protocol_modules_init() { return oz_engine_protocol_modules_init(); }
int32_t oz_protocol_modules_uninit() { return oz_engine_protocol_modules_uninit(); }

// ---- the engine record ----

void zero_tables() {
    // Must run while no reader can be inside the tables; both callers hold g_tables_guard
    // exclusively.
    std::memset(g_status_table, 0, sizeof(g_status_table));
    std::memset(g_bt_table, 0, sizeof(g_bt_table));
    std::memset(g_speed_table, 0, sizeof(g_speed_table));
}

void destroy_table_locks() {
    // Copes with a start that failed half way: a lock that was never made is null and skipped, and
    // both pointers are null again afterwards, so a later start begins clean.
    if (g_speed_lock != nullptr) flag_lock_destroy(g_speed_lock);
    if (g_bt_lock != nullptr) flag_lock_destroy(g_bt_lock);
    g_speed_lock = nullptr;
    g_bt_lock = nullptr;
}

// Puts the caller's proxy settings into the settings store, from where the rest of the engine can
// read them. Runs during the record's creation, when the settings module is already up.
void store_start_param(const OZ_START_PARAM* p) {
    char text[SETTINGS_TEXT_SIZE];
    settings_set_int("proxy.type", static_cast<int32_t>(p->proxy_type));
    // The precision limits the read to the size of the field, so a host that fills all 128 bytes
    // without a terminator does not run on into the next field. The user name and password below
    // are treated the same way.
    std::snprintf(text, sizeof(text), "%.*s", static_cast<int>(sizeof(p->proxy_host)), p->proxy_host);
    settings_set_str("proxy.host", text);
    settings_set_int("proxy.port", static_cast<int32_t>(p->proxy_port));
    std::snprintf(text, sizeof(text), "%.*s", static_cast<int>(sizeof(p->proxy_user)), p->proxy_user);
    settings_set_str("proxy.user", text);
    std::snprintf(text, sizeof(text), "%.*s", static_cast<int>(sizeof(p->proxy_password)), p->proxy_password);
    settings_set_str("proxy.password", text);
}

// Last step of the start. The record is filled in privately first; the locks and tables are then
// made under the exclusive guard, and the two globals are set at the very end, so a failure leaves
// nothing for readers or back ends to find.
int32_t oz_engine_record_init(const OZ_START_PARAM* param) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(OZ_ENGINE), &mem);
    if (ret != 0) return ret;
    auto* engine = static_cast<OZ_ENGINE*>(mem);
    std::memset(engine, 0, sizeof(*engine));
    // The default is in place before settings_get_int, whose return value is not looked at.
    engine->max_tasks = kDefaultMaxTasks;
    settings_get_int("system.max_tasks", &engine->max_tasks);
    // Caps a stored limit that is too high. oz_set_max_tasks stores its value already raised by
    // one, so the highest raised limit comes back as OZ_MAX_TASKS after a restart.
    if (engine->max_tasks > static_cast<int32_t>(OZ_MAX_TASKS)) engine->max_tasks = OZ_MAX_TASKS;
    if (param != nullptr) store_start_param(param);
    ret = pw_time(&engine->start_time);
    if (ret != 0) {
        pw_free(engine);
        return ret;
    }
    engine->start_time_copy = engine->start_time;
    list_init(&engine->tasks);
    // Held to the end of the function, also on the error path, so a reader from a previous run's
    // end or one arriving early sees either no engine or a complete one.
    std::unique_lock<std::shared_mutex> guard(g_tables_guard);
    zero_tables();
    ret = task_flag_lock_init(g_status_table);
    if (ret == 0) ret = flag_lock_create(g_speed_table, &g_speed_lock);
    if (ret == 0) ret = flag_lock_create(g_bt_table, &g_bt_lock);
    if (ret != 0) {
        destroy_table_locks();
        task_flag_lock_uninit();
        pw_free(engine);
        return ret;
    }
    g_engine = engine;
    // Release order pairs with the acquire load in oz_engine_exists and the readers: whoever sees
    // true also sees the zeroed tables and the new locks.
    g_engine_exists.store(true, std::memory_order_release);
    return 0;
}

void cancel_status_timer() {
    // May be called at any time: without a record or a running timer it does nothing. Zeroing the
    // id lets the next task start create a new timer.
    if (g_engine != nullptr && g_engine->status_timer != 0) {
        asyn_cancel_timer(g_engine->status_timer);
        g_engine->status_timer = 0;
    }
}

// The first step of the stop. Both refusals come before anything is changed, so after
// OZ_ERR_TASK_BUSY the engine still runs in full and the stop can be asked for again once the
// tasks are deleted.
int32_t oz_engine_record_uninit() {
    if (g_engine == nullptr) return OZ_ERR_NOT_RUNNING;
    if (g_engine->task_count != 0) return OZ_ERR_TASK_BUSY;
    cancel_status_timer();
    // A caller still waiting for a deferred deletion gets its answer now:
    // the release it waits for cannot complete once the modules are gone.
    oz_finish_pending_create_task();
    // Waits until the readers already inside have left, and keeps new ones out while the locks
    // they would use are destroyed. A reader that enters afterwards finds the flag false and
    // answers OZ_ERR_NOT_RUNNING.
    std::unique_lock<std::shared_mutex> guard(g_tables_guard);
    g_engine_exists.store(false, std::memory_order_release);
    destroy_table_locks();
    zero_tables();
    task_flag_lock_uninit();
    list_clear(&g_engine->tasks);
    pw_free(g_engine);
    g_engine = nullptr;
    return 0;
}

// ---- finding tasks ----

template <typename Fn>
void for_each_task(Fn fn) {
    // Walks the tasks in creation order until fn returns false. The next node is read after fn
    // returns, so fn must not erase the node it was given. Without an engine no task is visited,
    // so searches built on this simply find nothing.
    if (g_engine == nullptr) return;
    LIST* list = &g_engine->tasks;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        if (!fn(static_cast<DOWNLOAD_TASK*>(n->data), n)) return;
    }
}

// 1 when some task of the engine satisfies pred, else 0.
template <typename Pred>
int32_t any_task(Pred pred) {
    int32_t found = 0;
    for_each_task([&](DOWNLOAD_TASK* task, LIST_NODE*) {
        // Stops at the first match, so pred is not run on the tasks behind it.
        if (pred(task)) found = 1;
        return found == 0;
    });
    return found;
}

// Returns the list node rather than the task, because oz_register_task and the deletion need the
// node for list_erase. Null when no task has the id.
LIST_NODE* find_node(uint32_t task_id) {
    LIST_NODE* found = nullptr;
    for_each_task([&](DOWNLOAD_TASK* task, LIST_NODE* node) {
        if (oz_task_id(task) == task_id) {
            found = node;
            return false;
        }
        return true;
    });
    return found;
}

void post(OZ_CALL_HEAD* head, int32_t result) {
    // The result must be stored before the semaphore is posted. From the post on the caller may
    // return and its stack record may be gone, so no back end touches the record after calling
    // this.
    head->result = result;
    pw_sem_post(&head->sem);
}

// ---- published tables (engine side) ----

void copy_status(DOWNLOAD_TASK* task, OZ_TASK_STATUS* out) { oz_task_read_status(task, out); }

// Rebuilds the whole status table from the task list, bringing running and finishing tasks up to
// date on the way. Besides the timer, the start and stop back ends call it, so that their callers
// find fresh numbers.
void oz_refresh_task_status() {
    if (g_engine->task_count == 0) return;
    // The engine thread does not wait for a reader. Skipping leaves the old table in place, but it
    // also skips oz_task_update for every task this time.
    if (task_flag_lock_try_first(nullptr) != 0) return;  // a reader holds it: next tick
    // Tasks fill the rows from slot 0 each time, so rows left over from a longer list have to go
    // first.
    std::memset(g_status_table, 0, sizeof(g_status_table));
    uint32_t slot = 0;
    bool ended = false;
    for_each_task([&](DOWNLOAD_TASK* task, LIST_NODE*) {
        const uint32_t status = oz_task_status(task);
        if (status == TASK_STATUS_RUNNING || status == TASK_STATUS_FINISHING) {
            oz_task_update(task);
            // The status is read again because oz_task_update can end the task. Only a task seen
            // running or finishing just before counts, so each ending is reported by one refresh
            // and not by every later one.
            const uint32_t now = oz_task_status(task);
            ended = ended || now == TASK_STATUS_SUCCESS || now == TASK_STATUS_FAILED;
        }
        if (slot < kTableSlots) copy_status(task, &g_status_table[slot++]);
        return true;
    });
    task_flag_lock_release_first();
    // Called after the lock is released, so that the hook's owner can read the new table at once.
    // Several tasks ending in the same refresh give one call.
    const OZ_TASK_END_HOOK hook = g_task_end_hook.load(std::memory_order_acquire);
    if (ended && hook != nullptr) hook();
}

// Rebuilds the speed table in the same way, for P2SP and eMule tasks. Rows are packed: slot moves
// on only when a task delivered its figures, so a task without figures leaves no gap and is not
// found by readers.
void oz_refresh_speed_info() {
    if (g_engine->task_count == 0) return;
    if (flag_lock_try_first(g_speed_lock, nullptr) != 0) return;
    std::memset(g_speed_table, 0, sizeof(g_speed_table));
    uint32_t slot = 0;
    for_each_task([&](DOWNLOAD_TASK* task, LIST_NODE*) {
        if (slot >= kTableSlots) return false;
        const uint32_t kind = oz_task_type(task);
        if (kind != OZ_TASK_KIND_P2SP && kind != OZ_TASK_KIND_EMULE) return true;
        OZ_OSTREL_SPEED_INFO info{};
        // File index -1 is passed because these kinds are asked for the task as a whole; the file
        // index matters for BitTorrent tasks, in oz_get_task_ostrel_speed_info_back_end.
        if (oz_task_get_ostrel_speed_info(task, -1, &info) == 0) {
            g_speed_table[slot].task_id = oz_task_id(task);
            g_speed_table[slot].info = info;
            ++slot;
        }
        return true;
    });
    flag_lock_release_first(g_speed_lock);
}

// Retries where the other tables give up at once: they are rebuilt every second, while a
// BitTorrent row is written once at creation and cleared once at deletion, so a missed write would
// not be made good by the next tick.
int32_t take_bt_lock() {
    int32_t ret = 0;
    for (int32_t i = 0; i < kBtLockTries; ++i) {
        ret = flag_lock_try_first(g_bt_lock, nullptr);
        if (ret == 0) return 0;
        pw_sleep_ms(1);
    }
    return ret;
}

// Gives a new BitTorrent task the first free slot. The id is written only after the module
// accepted the registration for that index, so a failed one leaves the slot free and its error
// goes back to oz_register_task, which takes the task out again.
int32_t oz_publish_bt_sub_files(DOWNLOAD_TASK* task) {
    int32_t ret = take_bt_lock();
    if (ret != 0) return ret;
    for (uint32_t i = 0; i < kTableSlots; ++i) {
        if (g_bt_table[i].task_id != 0) continue;
        ret = oz_task_register_bt_sub_files(task, i);
        if (ret == 0) g_bt_table[i].task_id = oz_task_id(task);
        break;
    }
    flag_lock_release_first(g_bt_lock);
    return ret;
}

// Frees the slot for the next BitTorrent task. Without this the table would fill up with the ids
// of deleted tasks.
void clear_bt_slot(uint32_t task_id) {
    if (take_bt_lock() != 0) return;
    for (auto& slot : g_bt_table)
        if (slot.task_id == task_id) slot = BT_TABLE_SLOT{};
    flag_lock_release_first(g_bt_lock);
}

// Takes a deleted task out of the tables before its caller is answered. This matters most for the
// last task: with task_count at 0 the refreshes return early, so they would not remove its row.
void clear_published_slots(uint32_t task_id) {
    if (task_flag_lock_try_first(nullptr) == 0) {
        for (auto& s : g_status_table)
            if (s.task_id == task_id) s = OZ_TASK_STATUS{};
        task_flag_lock_release_first();
    }
    if (flag_lock_try_first(g_speed_lock, nullptr) == 0) {
        for (auto& s : g_speed_table)
            if (s.task_id == task_id) s = SPEED_SLOT{};
        flag_lock_release_first(g_speed_lock);
    }
}

// ---- creation ----

int32_t oz_register_task(DOWNLOAD_TASK* task) {
    // The creator has succeeded, so no deferred release will answer this call any more; from here
    // create_task posts it directly.
    g_engine->pending = nullptr;
    uint32_t id = g_engine->last_task_id + 1;
    // Id 0 marks a free table row. When last_task_id is 4294967295, adding one wraps to 0 and the
    // new task gets id 1.
    if (id == 0) id = 1;
    g_engine->last_task_id = id;
    // The id must be set before the task is published, since the BitTorrent row and find_node both
    // read it from the task.
    oz_task_set_id(task, id);
    ++g_engine->task_count;
    int32_t ret = list_push(&g_engine->tasks, task);
    if (ret == 0 && oz_task_type(task) == OZ_TASK_KIND_BT) {
        ret = oz_publish_bt_sub_files(task);
        if (ret != 0) {
            // The push went well but the publishing failed, so the node is taken out again;
            // otherwise the list would keep a pointer to a task that create_task is about to
            // discard.
            LIST_NODE* node = find_node(id);
            if (node != nullptr) list_erase(&g_engine->tasks, node);
        }
    }
    // Undoes the count raised above, for a failed push as well as a failed publication.
    if (ret != 0) --g_engine->task_count;
    return ret;
}

// The creation steps around the kind's creator. creator: makes the task;
// *deferred: its failure completes after an asynchronous release.
template <typename Creator>
void create_task(OZ_CALL_HEAD* head, uint32_t* task_id, Creator creator) {
    // Runs on the engine thread for every kind of task. Each path ends with exactly one post to
    // the caller, except the deferred failure, where the post comes later from
    // oz_finish_pending_create_task.
    if (g_engine == nullptr) return post(head, OZ_ERR_NOT_RUNNING);
    // The limit counts all tasks in the list, including idle, stopped and finished ones, until
    // they are deleted. With max_tasks at 6, the sixth task is accepted and the seventh refused.
    if (g_engine->task_count >= static_cast<uint32_t>(g_engine->max_tasks)) return post(head, OZ_ERR_TOO_MANY_TASKS);
    // There is one place for an unanswered call. Accepting a second creation now would overwrite
    // it and leave the first caller waiting.
    if (g_engine->pending != nullptr) return post(head, OZ_ERR_CALL_PENDING);
    // Set before the creator runs, so that a release the creator sets off on failure finds the
    // call it has to answer.
    g_engine->pending = head;
    head->result = 0;
    DOWNLOAD_TASK* task = nullptr;
    bool deferred = false;
    int32_t ret = creator(&task, &deferred);
    if (ret != 0) {
        if (deferred) {
            // pending stays set on this path, so further creations and deletions are refused until
            // the release is over.
            head->result = ret;  // posted by oz_finish_pending_create_task after the release
            return;
        }
        g_engine->pending = nullptr;
        return post(head, ret);
    }
    ret = oz_register_task(task);
    if (ret != 0) {
        // The task never joined the list: its kind releases it.
        oz_task_discard(task);
        g_engine->pending = nullptr;
        return post(head, ret);
    }
    *task_id = oz_task_id(task);
    // The id is written before this post, because the caller's variable may no longer exist once
    // it has been woken.
    post(head, 0);
}

void create_p2sp(void* record, uint32_t* task_id, int32_t (*creator)(void*, DOWNLOAD_TASK**)) {
    // Works for both the URL and the CID records because head is their first member; a record used
    // here must keep it first.
    auto* head = static_cast<OZ_CALL_HEAD*>(record);
    create_task(head, task_id, [&](DOWNLOAD_TASK** task, bool* deferred) {
        const int32_t ret = creator(record, task);
        // A P2SP creator that fails after its set-up hands the task out: it is
        // freed when its data side has closed.
        *deferred = ret != 0 && *task != nullptr;
        return ret;
    });
}

// Needs a live engine record; the callers test g_engine first. An empty engine and an unknown id
// give different errors, and *task is null for both.
int32_t find_task(uint32_t task_id, DOWNLOAD_TASK** task) {
    *task = nullptr;
    if (g_engine->task_count == 0) return OZ_ERR_NO_TASKS;
    LIST_NODE* node = find_node(task_id);
    if (node == nullptr) return OZ_ERR_NO_TASK;
    *task = static_cast<DOWNLOAD_TASK*>(node->data);
    return 0;
}

void start_status_timer() {
    // One timer serves all tasks. Later starts find it running and leave it alone.
    if (g_engine->status_timer != 0) return;
    uint32_t id = 0;
    // When the timer cannot be made, status_timer stays 0 and the next task start tries again; the
    // start that asked for it still succeeds.
    if (asyn_start_timer(oz_on_status_timer, MSG_REPEAT_FOREVER, kStatusTimerMs, 0, nullptr, &id) == 0)
        g_engine->status_timer = id;
}

}  // namespace

// ---- start and stop ----

namespace {
// Common end of a failed start: takes back the host and the thread mark that were set before the
// first module. The caller must already have undone the modules it started.
int32_t engine_start_failed(int32_t ret) {
    LOG_ERROR("oz_engine", "engine start failed: %d", ret);
    engine_host_clear();
    t_engine_thread = false;
    return ret;
}
}  // namespace

namespace {
// The engine's data folder ("system.system_path"), under which the DHT keeps
// its node cache (dht.cfg). Engine thread only.
const char* engine_system_path() {
    // The buffer is static because the pointer is handed to the DHT module. Each call reads the
    // setting anew, so a folder set after the start is picked up, and the text from an earlier
    // call is overwritten.
    static char path[SETTINGS_TEXT_SIZE];
    path[0] = '\0';
    settings_get_str("system.system_path", path);
    return path;
}
}  // namespace

// Brings up the API semaphore, the base, protocol and play modules and finally the engine record.
// Each failure undoes exactly the steps before it, in reverse. A new step needs its own undo in
// every later branch and a place in oz_engine_stop.
int32_t oz_engine_start(void* arg) {
    if (g_engine != nullptr) return OZ_ERR_ENGINE_EXISTS;
    // The mark and the host are set before any module starts, so that code run during the modules'
    // start already finds both.
    t_engine_thread = true;
    engine_host_install(oz_engine_host());
    // Starts from nothing: a count left over from an earlier run would keep downloads paused after
    // this run's last priority request.
    g_priority_requests = 0;
    int32_t ret = oz_api_lock_init();
    if (ret != 0) return engine_start_failed(ret);
    ret = oz_base_modules_init();
    if (ret != 0) {
        oz_api_lock_uninit();
        return engine_start_failed(ret);
    }
    ret = oz_protocol_modules_init();
    if (ret != 0) {
        oz_base_modules_uninit();
        oz_api_lock_uninit();
        return engine_start_failed(ret);
    }
    ret = oz_engine_vod_modules_init();
    if (ret != 0) {
        oz_protocol_modules_uninit();
        oz_base_modules_uninit();
        oz_api_lock_uninit();
        return engine_start_failed(ret);
    }
    ret = oz_engine_record_init(static_cast<const OZ_START_PARAM*>(arg));
    if (ret != 0) {
        oz_engine_vod_modules_uninit();
        oz_protocol_modules_uninit();
        oz_base_modules_uninit();
        oz_api_lock_uninit();
        return engine_start_failed(ret);
    }
    // The DHT reads and keeps its nodes under the data folder and announces
    // the port that takes BitTorrent connections.
    dk_set_path_source(engine_system_path);
    dk_set_bt_listen_port(ptl_get_tcp_port());
    return 0;
}

// Takes the engine down in the reverse order of the start. A refusal by the record leaves every
// module running, so the caller may delete the remaining tasks and try again.
int32_t oz_engine_stop(void*) {
    const int32_t ret = oz_engine_record_uninit();
    if (ret != 0) {
        LOG_WARN("oz_engine", "engine stop refused: %d", ret);
        return ret;
    }
    oz_engine_vod_modules_uninit();
    oz_protocol_modules_uninit();
    // What the tasks and modules cancelled on their way out still reaches its
    // handler, which frees what the operation held.
    asyn_drain(kStopDrainMs);
    // Comes after the drain, because the dispatcher is one of the base modules stopped here.
    oz_base_modules_uninit();
    oz_api_lock_uninit();
    engine_host_clear();
    t_engine_thread = false;
    return 0;
}

int32_t oz_reset_network_modules(void) { return oz_engine_forget_sockets(); }

int32_t oz_engine_exists(void) { return g_engine_exists.load(std::memory_order_acquire) ? 1 : 0; }

// Lets a caller find out that waiting for the engine thread would mean waiting for itself.
int32_t oz_on_engine_thread(void) { return t_engine_thread ? 1 : 0; }

// ---- services ----

int32_t oz_finish_pending_create_task(void) {
    // Answers the call whose release went on after its back end returned. It serves deletions as
    // well as failed creations, and does nothing when no call is waiting, so a release that nobody
    // waits for may call it too.
    if (g_engine == nullptr || g_engine->pending == nullptr) return 0;
    OZ_CALL_HEAD* head = g_engine->pending;
    g_engine->pending = nullptr;
    // The result was stored by the back end before it returned: the creator's error for a failed
    // creation, 0 for a deletion.
    pw_sem_post(&head->sem);
    return 0;
}

int32_t oz_has_p2sp_task_with_url(const char* url) {
    // The kind is tested first, so the P2SP comparison runs on P2SP tasks only.
    return any_task([&](DOWNLOAD_TASK* task) {
        return oz_task_type(task) == OZ_TASK_KIND_P2SP && oz_task_p2sp_url_equals(task, url);
    });
}

int32_t oz_has_p2sp_task_with_cid(const uint8_t cid[20]) {
    return any_task([&](DOWNLOAD_TASK* task) {
        return oz_task_type(task) == OZ_TASK_KIND_P2SP && oz_task_p2sp_cid_equals(task, cid);
    });
}

int32_t oz_has_bt_task_with_info_hash(const uint8_t info_hash[20]) {
    return any_task([&](DOWNLOAD_TASK* task) {
        return oz_task_type(task) == OZ_TASK_KIND_BT && oz_task_bt_same_info_hash(task, info_hash);
    });
}

int32_t oz_has_task_with_content_id(const uint8_t gcid[20]) {
    // No test of the kind here: every task is asked, whatever it downloads.
    return any_task([&](DOWNLOAD_TASK* task) { return oz_task_has_gcid(task, gcid); });
}

// Returns the connect manager of the first task that has the content, and null when there is none.
// oz_task_find_gcid receives file_index to report the file within the task.
CONNECT_MANAGER* oz_get_task_by_content_id(const uint8_t gcid[20], int32_t* file_index) {
    CONNECT_MANAGER* cm = nullptr;
    for_each_task([&](DOWNLOAD_TASK* task, LIST_NODE*) {
        cm = oz_task_find_gcid(task, gcid, file_index);
        return cm == nullptr;
    });
    return cm;
}

// The form of find_task for callers outside this unit: it also checks the out pointer and the
// engine record, and sets *task to null on every error after that first check.
int32_t oz_find_task(uint32_t task_id, DOWNLOAD_TASK** task) {
    if (task == nullptr) return OZ_ERR_BAD_ARGUMENT;
    *task = nullptr;
    if (g_engine == nullptr) return OZ_ERR_NOT_RUNNING;
    return find_task(task_id, task);
}

int32_t oz_on_http_request_end(void) {
    // An end without a counted request is ignored. Without this test the unsigned count would wrap
    // below 0 and the downloads would not be resumed.
    if (g_priority_requests == 0) return 0;
    if (--g_priority_requests == 0) connect_manager_resume_all();
    return 0;
}

// Puts every other running or finishing P2SP task on hold, or lets it go on, depending on hold.
// The walk ends at the first task whose hold call fails, and the result is 0 in any case, so a
// caller cannot tell how many were reached.
int32_t oz_hold_other_downloads(DOWNLOAD_TASK* task, int32_t hold) {
    if (g_engine == nullptr || task_flag_lock_try_first(nullptr) != 0) return 0;
    for_each_task([&](DOWNLOAD_TASK* other, LIST_NODE*) {
        if (other == task || oz_task_type(other) != OZ_TASK_KIND_P2SP) return true;
        const uint32_t status = oz_task_status(other);
        if (status != TASK_STATUS_RUNNING && status != TASK_STATUS_FINISHING) return true;
        return oz_task_hold(other, hold) == 0;
    });
    task_flag_lock_release_first();
    return 0;
}

int32_t oz_on_status_timer(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t) {
    // After a critical error nothing is updated any more; the tables keep their last contents.
    if (g_engine == nullptr || oz_get_critical_error() != 0) return 0;
    if (errcode != MSG_CODE_CANCELLED) {
        // The refresh comes first: a task that ends in it is no longer running or finishing, so
        // the loop below gives it no further timer call.
        oz_refresh_task_status();
        oz_refresh_speed_info();
        connect_manager_global_tick();
        for_each_task([](DOWNLOAD_TASK* task, LIST_NODE*) {
            const uint32_t status = oz_task_status(task);
            if (status == TASK_STATUS_RUNNING || status == TASK_STATUS_FINISHING) oz_task_on_timer(task);
            return true;
        });
    }
    // Outside the test above, so the query side gets its tick also when the timer message reports
    // a cancellation.
    oz_engine_query_timer_tick();
    return 0;
}

// ---- readers ----

int32_t oz_read_task_status(uint32_t task_id, OZ_TASK_STATUS* out) {
    // Runs on the reader's thread. The shared guard keeps the record and the locks from being
    // removed until the copy is done.
    std::shared_lock<std::shared_mutex> guard(g_tables_guard);
    if (!g_engine_exists.load(std::memory_order_acquire)) return OZ_ERR_NOT_RUNNING;
    // Waits for the engine's refresh to finish, so a reader does not see the table while it is
    // zeroed and half filled.
    task_flag_lock_wait_second(nullptr);
    int32_t ret = OZ_ERR_NO_TASK;
    for (const auto& s : g_status_table) {
        if (s.task_id == task_id) {
            *out = s;
            ret = 0;
            break;
        }
    }
    task_flag_lock_release_second();
    return ret;
}

int32_t oz_read_bt_file_info(uint32_t task_id, int32_t file_index, BT_SUB_FILE_INFO* out) {
    std::shared_lock<std::shared_mutex> guard(g_tables_guard);
    if (!g_engine_exists.load(std::memory_order_acquire)) return OZ_ERR_NOT_RUNNING;
    // Tries instead of waiting. When the lock is busy its own error is returned, which a caller
    // can tell apart from OZ_ERR_NO_TASK.
    int32_t ret = flag_lock_try_second(g_bt_lock, nullptr);
    if (ret != 0) return ret;
    ret = OZ_ERR_NO_TASK;
    for (uint32_t i = 0; i < kTableSlots; ++i) {
        if (g_bt_table[i].task_id == task_id) {
            // The slot index i selects the data that oz_publish_bt_sub_files registered under the
            // same index.
            ret = bt_task_get_sub_file_info(i, file_index, out);
            break;
        }
    }
    flag_lock_release_second(g_bt_lock);
    return ret;
}

int32_t oz_read_speed_info(uint32_t task_id, OZ_OSTREL_SPEED_INFO* out) {
    std::shared_lock<std::shared_mutex> guard(g_tables_guard);
    if (!g_engine_exists.load(std::memory_order_acquire)) return OZ_ERR_NOT_RUNNING;
    // A busy lock is reported like a missing task, so OZ_ERR_NO_TASK from here can be momentary
    // and does not prove that the task is gone.
    if (flag_lock_try_second(g_speed_lock, nullptr) != 0) return OZ_ERR_NO_TASK;
    int32_t ret = OZ_ERR_NO_TASK;
    for (const auto& s : g_speed_table) {
        if (s.task_id == task_id) {
            *out = s.info;
            ret = 0;
            break;
        }
    }
    flag_lock_release_second(g_speed_lock);
    return ret;
}

// ---- back ends ----

void oz_create_new_task_by_url_back_end(void* record) {
    create_p2sp(record, static_cast<OZ_CREATE_URL_CALL*>(record)->task_id, oz_task_create_new_by_url);
}

void oz_create_continue_task_by_url_back_end(void* record) {
    create_p2sp(record, static_cast<OZ_CREATE_URL_CALL*>(record)->task_id, oz_task_create_continue_by_url);
}

void oz_create_new_task_by_cid_back_end(void* record) {
    create_p2sp(record, static_cast<OZ_CREATE_CID_CALL*>(record)->task_id, oz_task_create_new_by_cid);
}

void oz_create_continue_task_by_cid_back_end(void* record) {
    create_p2sp(record, static_cast<OZ_CREATE_CID_CALL*>(record)->task_id, oz_task_create_continue_by_cid);
}

void oz_create_task_by_tcid_back_end(void* record) {
    create_p2sp(record, static_cast<OZ_CREATE_CID_CALL*>(record)->task_id, oz_task_create_by_tcid);
}

// The BitTorrent creator reports by itself whether its failure is deferred; the P2SP and eMule
// creators show it by handing out a task together with an error.
void oz_create_bt_task_back_end(void* record) {
    auto* call = static_cast<OZ_CREATE_BT_CALL*>(record);
    create_task(&call->head, call->task_id,
                [&](DOWNLOAD_TASK** task, bool* deferred) { return oz_task_create_bt(record, task, deferred); });
}

void oz_create_emule_task_back_end(void* record) {
    auto* call = static_cast<OZ_CREATE_EMULE_CALL*>(record);
    create_task(&call->head, call->task_id, [&](DOWNLOAD_TASK** task, bool* deferred) {
        const int32_t ret = oz_task_create_emule(record, task);
        *deferred = ret != 0 && *task != nullptr;
        return ret;
    });
}

void oz_start_task_back_end(void* record) {
    auto* call = static_cast<OZ_TASK_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    // A task starts once: after a stop or an end it is no longer idle and is refused here.
    if (oz_task_status(task) != TASK_STATUS_IDLE) return post(&call->head, OZ_ERR_TASK_NOT_IDLE);
    ret = oz_task_start(task);
    if (ret == 0) {
        // Publishes the task before the caller is woken, so that its first status query does not
        // have to wait up to a second for the timer.
        oz_refresh_task_status();
        oz_refresh_speed_info();
        start_status_timer();
    }
    post(&call->head, ret);
}

void oz_stop_task_back_end(void* record) {
    auto* call = static_cast<OZ_TASK_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    // Read before the refresh and not again. A task that ends during the refresh is therefore
    // still stopped below, and so are tasks that had already succeeded or failed.
    const uint32_t status = oz_task_status(task);
    if (status == TASK_STATUS_RUNNING || status == TASK_STATUS_FINISHING) {
        oz_refresh_task_status();
        oz_refresh_speed_info();
    }
    if (status == TASK_STATUS_IDLE || status == TASK_STATUS_STOPPED) return post(&call->head, OZ_ERR_TASK_NOT_STARTED);
    // The play side is ended first, while the task it reads from has not been stopped yet.
    oz_task_vod_stop(task);
    post(&call->head, oz_task_stop(task));
}

void oz_delete_task_back_end(void* record) {
    auto* call = static_cast<OZ_TASK_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    const uint32_t status = oz_task_status(task);
    // A task that ran must be stopped before it can be deleted, even when it has succeeded or
    // failed.
    if (status != TASK_STATUS_IDLE && status != TASK_STATUS_STOPPED) return post(&call->head, OZ_ERR_TASK_BUSY);
    if (g_engine->pending != nullptr) return post(&call->head, OZ_ERR_CALL_PENDING);
    // Set before the release, so that a release that finishes later finds the caller it has to
    // wake.
    g_engine->pending = &call->head;
    // Id, kind and list node are taken before the release, because the task may no longer be
    // readable after it.
    const uint32_t id = call->task_id;
    const uint32_t kind = oz_task_type(task);
    LIST_NODE* node = find_node(id);
    ret = oz_task_release(task);
    if (kind == OZ_TASK_KIND_BT) clear_bt_slot(id);
    clear_published_slots(id);
    list_erase(&g_engine->tasks, node);
    // The timer has nothing left to publish without tasks; the next task start creates it again.
    if (--g_engine->task_count == 0) cancel_status_timer();
    if (ret == OZ_ERR_RELEASE_PENDING) {
        // The call stays in pending and the caller keeps waiting until
        // oz_finish_pending_create_task posts it, or until the engine's stop does so.
        call->head.result = 0;  // posted when the release completes
        return;
    }
    g_engine->pending = nullptr;
    post(&call->head, ret);
}

void oz_get_all_task_ids_back_end(void* record) {
    auto* call = static_cast<OZ_TASK_IDS_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    // Clears the whole capacity given by the caller, so unused entries read as 0, which is not a
    // valid id. *count must therefore be the true size of ids on entry.
    std::memset(call->ids, 0, sizeof(uint32_t) * *call->count);
    if (g_engine->task_count == 0) return post(&call->head, OZ_ERR_NO_TASKS);
    // No partial list is given. With room for 2 ids and 3 tasks, the caller gets *count = 3,
    // zeroed ids and OZ_ERR_IDS_TOO_SMALL, and can call again with a larger array.
    if (*call->count < g_engine->task_count) {
        *call->count = g_engine->task_count;
        return post(&call->head, OZ_ERR_IDS_TOO_SMALL);
    }
    *call->count = g_engine->task_count;
    uint32_t i = 0;
    for_each_task([&](DOWNLOAD_TASK* task, LIST_NODE*) {
        call->ids[i++] = oz_task_id(task);
        return true;
    });
    post(&call->head, 0);
}

namespace {

// oz_vod_set_no_disk and oz_vod_set_checked_read: idle P2SP tasks that know
// their content from the start.
void vod_setting(void* record, bool no_disk) {
    auto* call = static_cast<OZ_TASK_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    // The mode is accepted until the task starts; afterwards the call is refused.
    if (oz_task_status(task) != TASK_STATUS_IDLE) return post(&call->head, OZ_ERR_TASK_NOT_IDLE);
    if (oz_task_type(task) != OZ_TASK_KIND_P2SP || !oz_task_p2sp_content_known(task))
        return post(&call->head, OZ_ERR_TASK_KIND_UNSUPPORTED);
    post(&call->head, oz_task_p2sp_set_vod(task, no_disk ? 1 : 0));
}

}  // namespace

void oz_vod_set_no_disk_back_end(void* record) { vod_setting(record, true); }

void oz_vod_set_checked_read_back_end(void* record) { vod_setting(record, false); }

void oz_get_task_file_name_back_end(void* record) {
    auto* call = static_cast<OZ_FILE_NAME_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    switch (oz_task_type(task)) {
        // An eMule task is asked for its name in any state, while a P2SP task must have been
        // started first. BitTorrent tasks fall through to the refusal.
        case OZ_TASK_KIND_EMULE:
            return post(&call->head, oz_task_get_file_name(task, call->buffer, call->length));
        case OZ_TASK_KIND_P2SP:
            if (oz_task_status(task) == TASK_STATUS_IDLE) return post(&call->head, OZ_ERR_TASK_NOT_STARTED);
            return post(&call->head, oz_task_get_file_name(task, call->buffer, call->length));
        default:
            return post(&call->head, OZ_ERR_TASK_KIND_UNSUPPORTED);
    }
}

void oz_get_task_tcid_back_end(void* record) {
    auto* call = static_cast<OZ_TCID_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    const uint32_t kind = oz_task_type(task);
    if (kind != OZ_TASK_KIND_EMULE && kind != OZ_TASK_KIND_P2SP) return post(&call->head, OZ_ERR_TASK_KIND_UNSUPPORTED);
    // Before the start the request is refused for both kinds, instead of passing on whatever the
    // task holds so far.
    if (oz_task_status(task) == TASK_STATUS_IDLE) return post(&call->head, OZ_ERR_TASK_NOT_STARTED);
    post(&call->head, oz_task_get_cid(task, call->cid));
}

void oz_add_task_resource_back_end(void* record) {
    auto* call = static_cast<OZ_ADD_RES_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) return post(&call->head, ret);
    post(&call->head, oz_task_add_res_info(task, call->resource));
}

void oz_set_default_encoding_mode_back_end(void* record) {
    auto* call = static_cast<OZ_VALUE_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, torrent_set_encoding_switch_mode(static_cast<uint32_t>(call->value)));
}

void oz_set_max_tasks_back_end(void* record) {
    auto* call = static_cast<OZ_VALUE_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    // One more than asked: the download manager counts a task that is being
    // taken down beside the ones it runs.
    g_engine->max_tasks = call->value + 1;
    // Stores the raised value: 5 asked gives 6 here and in the settings. The next start takes the
    // 6 as it is and does not add one again.
    settings_set_int("system.max_tasks", g_engine->max_tasks);
    post(&call->head, 0);
}

void oz_set_limit_speed_back_end(void* record) {
    auto* call = static_cast<OZ_VALUE_CALL*>(record);
    if (g_engine == nullptr) return;  // asynchronous: nobody waits
    int32_t enabled = 1;
    settings_get_int("system.enable_limit_speed", &enabled);
    // With "system.enable_limit_speed" at 0 the request is dropped completely: neither the running
    // limit nor the stored values change.
    if (enabled == 0) return;
    speed_limit_set(call->value, call->value2);
    settings_set_int("system.download_limit_speed", call->value);
    settings_set_int("system.upload_limit_speed", call->value2);
}

void oz_set_max_task_connection_back_end(void* record) {
    auto* call = static_cast<OZ_VALUE_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, connect_manager_set_max_pipe_num(static_cast<uint32_t>(call->value)));
}

void oz_set_task_end_hook(OZ_TASK_END_HOOK hook) { g_task_end_hook.store(hook, std::memory_order_release); }

void oz_set_system_path_back_end(void* record) {
    auto* call = static_cast<OZ_TEXT_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, settings_set_str("system.system_path", call->text));
}

void oz_get_task_ostrel_speed_info_back_end(void* record) {
    auto* call = static_cast<OZ_OSTREL_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    DOWNLOAD_TASK* task = nullptr;
    // A failed lookup and a task of another kind give the same answer. P2SP and eMule figures are
    // read from the published speed table through oz_read_speed_info.
    if (find_task(call->task_id, &task) != 0 || oz_task_type(task) != OZ_TASK_KIND_BT)
        return post(&call->head, OZ_ERR_NO_TASK);
    post(&call->head, oz_task_get_ostrel_speed_info(task, call->file_index, call->out));
}

void oz_set_ui_version_back_end(void* record) {
    auto* call = static_cast<OZ_TEXT_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, reporter_set_ui_info(call->text, call->value, call->value2));
}

void oz_set_version_changed_back_end(void* record) {
    auto* call = static_cast<OZ_VALUE_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    // This reporter call gives no result here, so the caller is told 0 once it has been made.
    reporter_on_version_changed(call->value);
    post(&call->head, 0);
}

void oz_report_user_action_back_end(void* record) {
    auto* call = static_cast<OZ_USER_ACTION_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, reporter_add_user_action(call->source, call->kind, call->data, call->length));
}

void oz_barrier_back_end(void* record) {
    auto* head = static_cast<OZ_CALL_HEAD*>(record);
    // Does no work of its own. The answer itself is the message: the engine thread has reached
    // this call in its queue.
    post(head, g_engine == nullptr ? OZ_ERR_NOT_RUNNING : 0);
}

void oz_http_cancel_all_back_end(void* record) {
    auto* head = static_cast<OZ_CALL_HEAD*>(record);
    if (g_engine == nullptr) return post(head, OZ_ERR_NOT_RUNNING);
    post(head, oz_engine_http_cancel_all());
}

// ---- file-information query ----

namespace {

// Size of the working text for a link, terminator included; oz_prepare_query_text refuses output
// buffers smaller than this.
constexpr uint32_t kQueryTextBuf = 1024;
constexpr char kKelvashScheme[] = "kelvash://";
constexpr char kDefaultPublicHost[] = "dl.public.nimbera.invalid";

// Carries the caller's callback from the start of a query to its end. start_query allocates it and
// hands it out as the handle; oz_on_file_info_query_result frees it, so the handle is void after
// the callback.
struct OZ_FILE_INFO_QUERY_RECORD {
    OZ_FILE_INFO_CALLBACK callback;
    uint32_t user_data;
};

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

// The links of the maker's public download network are not looked up.
bool is_public_network_url(const char* url) {
    if (starts_with(url, "magnet:?")) return true;
    // Only plain http links are compared with the host; other schemes are let through to the steps
    // that follow.
    if (!starts_with(url, "http://")) return false;
    char host[SETTINGS_TEXT_SIZE];
    std::snprintf(host, sizeof(host), "%s", kDefaultPublicHost);
    settings_get_str("system.public_download_host", host);
    const size_t n = std::strlen(host);
    const char* rest = url + 7;
    return n != 0 && std::strncmp(rest, host, n) == 0 && (rest[n] == '\0' || rest[n] == '/' || rest[n] == ':');
}

// "kelvash://" + Base64 of two characters, the URL and two characters.
int32_t decode_kelvash(char* text) {
    uint8_t decoded[kQueryTextBuf];
    uint32_t len = sizeof(decoded);
    const char* body = text + std::strlen(kKelvashScheme);
    // Rejects a body that could decode to more than the buffer holds. 1360 characters give 1020 +
    // 4 = 1024 and pass; 1364 give 1023 + 4 = 1027 and are refused.
    if (std::strlen(body) * 3 / 4 + 4 > sizeof(decoded)) return ERR_INVALID_ARGUMENT;
    if (base64_decode(body, decoded, &len) != 0 || len < 1) return ERR_INVALID_ARGUMENT;
    // Example: two characters, a URL of 12 and two more decode to 16 bytes, reported as len 17. n
    // is 16, and 12 bytes are copied from offset 2 with the terminator at index 12.
    const uint32_t n = len - 1;  // bytes written
    // Fewer than four bytes cannot hold the two pairs around the URL, and n - 4 would wrap.
    // Exactly four leave an empty text.
    if (n < 4) return ERR_INVALID_ARGUMENT;
    // Decoded into a separate buffer and then written over the input, which fits because Base64
    // text is longer than what it encodes.
    std::memcpy(text, decoded + 2, n - 4);
    text[n - 4] = '\0';
    return 0;
}

// "%7C" / "%7c" become "|" in a link beginning "ed2k://%7".
void url_unescape_bar(char* link) {
    // A link whose first bar is written plainly is left alone, so a "%7C" further on, for instance
    // within a file name, keeps its escape.
    if (!starts_with(link, "ed2k://%7")) return;
    char* out = link;
    for (const char* in = link; *in != '\0';) {
        // The tests run from left to right and stop at the first mismatch, so a "%" at the very
        // end does not lead to reading past the terminator.
        if (in[0] == '%' && in[1] == '7' && (in[2] == 'C' || in[2] == 'c')) {
            *out++ = '|';
            in += 3;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

int32_t new_query_record(const OZ_FILE_INFO_QUERY* param, OZ_FILE_INFO_QUERY_RECORD** out) {
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(OZ_FILE_INFO_QUERY_RECORD), &mem);
    if (ret != 0) return ret;
    *out = static_cast<OZ_FILE_INFO_QUERY_RECORD*>(mem);
    (*out)->callback = param->callback;
    (*out)->user_data = param->user_data;
    return 0;
}

// Chooses between a query by link and a query by CID and size. On success the query record belongs
// to the running query and its address goes to the caller as the handle; on failure it is freed
// here and *handle is not written.
int32_t start_query(const OZ_FILE_INFO_QUERY* param, void** handle) {
    static const uint8_t kZeroCid[20] = {};
    OZ_FILE_INFO_QUERY_RECORD* query = nullptr;
    int32_t ret = 0;
    if (param->url != nullptr && std::strlen(param->url) > 8) {
        char url[kQueryTextBuf];
        uint32_t kind = 0;
        // Done before the record is allocated, so a refused link leaves nothing to free.
        ret = oz_prepare_query_text(param->url, url, sizeof(url), &kind);
        if (ret != 0) return ret;
        ret = new_query_record(param, &query);
        if (ret != 0) return ret;
        if (kind == OZ_QUERY_BY_URL) {
            ret = oz_engine_query_by_url(query, url, param->referrer != nullptr ? param->referrer : "");
        } else {
            ret = oz_engine_query_ed2k(query, url);
        }
    } else {
        // An all-zero CID is taken as not given, so with no usable link either there is nothing to
        // ask for.
        if (std::memcmp(param->cid, kZeroCid, sizeof(kZeroCid)) == 0) return ERR_INVALID_ARGUMENT;
        ret = new_query_record(param, &query);
        if (ret != 0) return ret;
        ret = oz_engine_query_by_cid(query, param->cid, param->file_size);
    }
    if (ret != 0) {
        pw_free(query);
        return ret;
    }
    *handle = query;
    return 0;
}

}  // namespace

int32_t oz_prepare_query_text(const char* text, char* out, uint32_t out_size, uint32_t* kind) {
    // out must have the full 1024 bytes even for a short text, since it also serves as the working
    // space for the decoding.
    if (text == nullptr || out == nullptr || kind == nullptr || out_size < kQueryTextBuf) return ERR_INVALID_ARGUMENT;
    // Checked before the copy, so the snprintf below cannot cut a link short and query for
    // something else.
    if (std::strlen(text) >= kQueryTextBuf) return ERR_INVALID_ARGUMENT;
    std::snprintf(out, out_size, "%s", text);
    // The wrapper is removed first, so the checks below judge the link inside it and not its
    // encoded form.
    if (starts_with(out, kKelvashScheme)) {
        const int32_t ret = decode_kelvash(out);
        if (ret != 0) return ret;
    }
    if (is_public_network_url(out)) return ERR_INVALID_ARGUMENT;
    if (starts_with(out, "ed2k://")) {
        url_unescape_bar(out);
        *kind = OZ_QUERY_BY_ED2K;
        return 0;
    }
    URL_INFO info;
    // Parsed only to see whether it is a valid URL; info is dropped and the caller goes on with
    // the text in out.
    const int32_t ret = url_parse(out, static_cast<uint32_t>(std::strlen(out)), &info);
    if (ret != 0) return ret;
    *kind = OZ_QUERY_BY_URL;
    return 0;
}

void oz_query_file_info_back_end(void* record) {
    auto* call = static_cast<OZ_QUERY_FILE_INFO_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, start_query(call->param, call->handle));
}

// The one end of a file-information query: passes the outcome to the caller's callback and frees
// the record made by new_query_record. It must come once for each query, since the record is gone
// afterwards.
int32_t oz_on_file_info_query_result(void* query, int32_t status, int32_t not_found, uint64_t size, const uint8_t* cid,
                                     const uint8_t* gcid, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                     const char* extension, uint32_t) {
    if (query == nullptr) return ERR_INVALID_ARGUMENT;
    auto* record = static_cast<OZ_FILE_INFO_QUERY_RECORD*>(query);
    OZ_FILE_INFO_RESULT result{};
    result.user_data = record->user_data;
    // Joins both kinds of failure in one byte, 0 meaning found. Status 0 with not_found 1 gives 1;
    // status 3 with not_found 0 gives 3.
    result.result = static_cast<uint32_t>((status & 0xFF) + not_found) & 0xFF;
    // After a failure the remaining fields stay zero, so the callback sees no half-filled answer.
    if (result.result == 0) {
        result.file_size = size;
        if (cid != nullptr) std::memcpy(result.cid, cid, sizeof(result.cid));
        if (gcid != nullptr) std::memcpy(result.gcid, gcid, sizeof(result.gcid));
        if (extension != nullptr) std::snprintf(result.extension, sizeof(result.extension), "%s", extension);
    }
    // result lives on this stack frame, so the callback must copy what it wants to keep.
    if (record->callback != nullptr) record->callback(&result);
    pw_free(record);
    return 0;
}

// ---- test hooks ----

void oz_engine_test_create_back_end(void* record) {
    auto* call = static_cast<OZ_TEST_CREATE_CALL*>(record);
    // Takes a ready-made task in place of a creator, but goes through the same limit, pending and
    // registration steps as the real creations.
    create_task(&call->head, call->task_id, [&](DOWNLOAD_TASK** task, bool* deferred) {
        *task = call->task;
        *deferred = false;
        return 0;
    });
}

void oz_engine_test_refresh_back_end(void* record) {
    auto* head = static_cast<OZ_CALL_HEAD*>(record);
    if (g_engine == nullptr) return post(head, OZ_ERR_NOT_RUNNING);
    oz_refresh_task_status();
    oz_refresh_speed_info();
    post(head, 0);
}

int32_t oz_engine_test_status_timer_running(void) { return g_engine != nullptr && g_engine->status_timer != 0; }

// ---- engine HTTP client and LAN scan ----

namespace {

// A priority request's own callback and user data: the engine sees its end
// (the client's one finished event, also after a cancellation).
struct PRIORITY_REQUEST {
    // Taken from the caller's request, whose own two fields are replaced in the copy that is sent.
    OZ_HTTP_CALLBACK callback;
    void* user_data;
};

// Stands between the HTTP client and the caller of a priority request. Each event is passed on
// with the caller's own user data, so the caller does not notice the wrapper.
int32_t on_priority_request_event(OZ_HTTP_EVENT* event) {
    auto* request = static_cast<PRIORITY_REQUEST*>(event->user_data);
    event->user_data = request->user_data;
    const int32_t ret = request->callback(event);
    // On the finished event the wrapper is freed and the request is counted off, which may resume
    // the downloads. The caller's callback has run by then, so downloads are still held while it
    // works.
    if (event->kind == OZ_HTTP_EVENT_FINISHED) {
        pw_free(request);
        oz_on_http_request_end();
    }
    return ret;
}

int32_t start_request(const OZ_HTTP_REQUEST* request, uint32_t is_post, uint32_t* id) {
    return is_post != 0 ? mini_http_post(request, id) : mini_http_get(request, id);
}

}  // namespace

void oz_http_request_back_end(void* record) {
    auto* call = static_cast<OZ_HTTP_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    // A negative priority means an ordinary request: it goes to the client unchanged, with neither
    // a pause nor a count.
    if (call->request->priority < 0)
        return post(&call->head, start_request(call->request, call->post, call->request_id));
    // A priority request holds every download while it runs.
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(PRIORITY_REQUEST), &mem);
    if (ret != 0) return post(&call->head, ret);
    auto* own = static_cast<PRIORITY_REQUEST*>(mem);
    own->callback = call->request->callback;
    own->user_data = call->request->user_data;
    // A copy is changed, so the caller's own request record keeps its callback and user data.
    OZ_HTTP_REQUEST request = *call->request;
    request.callback = on_priority_request_event;
    request.user_data = own;
    // Paused before the request starts. A second priority request pauses again, but it takes the
    // end of the last one to resume.
    connect_manager_pause_all();
    ret = start_request(&request, call->post, call->request_id);
    if (ret == 0) {
        ++g_priority_requests;
    } else {
        // A failed start frees the wrapper here, so it must not also deliver a finished event.
        pw_free(own);
        // Another priority request may still be running; then the downloads stay paused until that
        // one ends.
        if (g_priority_requests == 0) connect_manager_resume_all();
    }
    post(&call->head, ret);
}

void oz_http_cancel_back_end(void* record) {
    auto* call = static_cast<OZ_VALUE_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    // The id travels as a signed number and is turned back here: 4294967295 arrives as -1 and
    // becomes 4294967295 again.
    post(&call->head, mini_http_cancel(static_cast<uint32_t>(call->value)));
}

void oz_start_lan_server_scan_back_end(void* record) {
    auto* call = static_cast<OZ_LAN_SCAN_CALL*>(record);
    if (g_engine == nullptr) return post(&call->head, OZ_ERR_NOT_RUNNING);
    post(&call->head, lan_scan_start(call->request));
}

void oz_stop_lan_server_scan_back_end(void* record) {
    auto* head = static_cast<OZ_CALL_HEAD*>(record);
    if (g_engine == nullptr) return post(head, OZ_ERR_NOT_RUNNING);
    post(head, lan_scan_stop());
}

// ---- cloud play ----

namespace {

// The task of a play call, or the answer already posted.
DOWNLOAD_TASK* vod_task(OZ_VOD_CALL* call) {
    // Null tells the back end that the caller has been answered. It must then return without
    // posting, because the record may already be gone.
    if (g_engine == nullptr) {
        post(&call->head, OZ_ERR_NOT_RUNNING);
        return nullptr;
    }
    DOWNLOAD_TASK* task = nullptr;
    const int32_t ret = find_task(call->task_id, &task);
    if (ret != 0) {
        post(&call->head, ret);
        return nullptr;
    }
    return task;
}

// Completes a read that vod_read_file kept open; the record comes back as the pointer that was
// passed along with this function.
void vod_read_done(void* record, int32_t result) { post(&static_cast<OZ_VOD_CALL*>(record)->head, result); }

}  // namespace

void oz_vod_read_file_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    DOWNLOAD_TASK* task = vod_task(call);
    if (task == nullptr) return;
    const int32_t ret = vod_read_file(task, call->file_index, call->offset, call->length, call->buffer,
                                      call->timeout_ms, call, vod_read_done);
    // While a read is pending the record stays in use by the play module, and its caller stays
    // blocked until vod_read_done runs. Posting here as well would wake the caller before the data
    // are in its buffer.
    if (ret != VOD_READ_PENDING) post(&call->head, ret);  // else vod_read_done posts
}

void oz_vod_stop_task_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    if (DOWNLOAD_TASK* task = vod_task(call)) post(&call->head, vod_stop_task(task, call->flag));
}

void oz_set_vod_buffer_time_back_end(void* record) {
    // Nothing is posted here or in the size setter below, so a synchronous caller would not be
    // answered; both are for asynchronous calls. The number travels in the record's flag field.
    if (g_engine != nullptr) vod_set_buffer_time(static_cast<OZ_VOD_CALL*>(record)->flag);
}

void oz_set_vod_buffer_size_back_end(void* record) {
    if (g_engine != nullptr) vod_set_buffer_size(static_cast<OZ_VOD_CALL*>(record)->flag);
}

void oz_vod_get_buffer_percent_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    // The value is written into the call record itself, where the blocked caller reads it after it
    // has been woken. The position and bit-rate calls below work the same way.
    if (DOWNLOAD_TASK* task = vod_task(call)) post(&call->head, vod_get_buffer_percent(task, &call->percent));
}

void oz_vod_get_download_position_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    if (DOWNLOAD_TASK* task = vod_task(call)) post(&call->head, vod_get_download_position(task, &call->position));
}

void oz_vod_get_bit_rate_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    if (DOWNLOAD_TASK* task = vod_task(call))
        post(&call->head, vod_get_bit_rate(task, call->file_index, &call->bit_rate));
}

void oz_vod_set_report_info_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    if (DOWNLOAD_TASK* task = vod_task(call)) post(&call->head, vod_set_report_info(task, call->stat));
}

void oz_vod_get_origin_host_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    if (DOWNLOAD_TASK* task = vod_task(call)) post(&call->head, vod_get_origin_host(task, call->buffer));
}

void oz_vod_get_origin_stat_back_end(void* record) {
    auto* call = static_cast<OZ_VOD_CALL*>(record);
    if (DOWNLOAD_TASK* task = vod_task(call)) post(&call->head, vod_get_origin_stat(task, call->buffer));
}

void oz_engine_test_status_timer_back_end(void* record) {
    // Needs no engine test of its own, since the function answers 0 when there is no record.
    post(static_cast<OZ_CALL_HEAD*>(record), oz_engine_test_status_timer_running());
}

// ---- the engine host ----

namespace {
// The play functions are handed out below without translation, so both headers must agree on this
// code; a change to one of them alone stops the build.
static_assert(ENGINE_HOST_NO_VOD_READER == VOD_ERR_NO_READER);

// Runs the timer's work outside its schedule. It passes the time-out code because a cancellation
// code would skip the refreshes; the null message is not looked at by the handler.
void engine_status_tick() { oz_on_status_timer(nullptr, MSG_CODE_TIMEOUT, 0, 0, 0); }

// The functions that lower layers call back into, so that they need not depend on the manager.
// Designated initializers must follow the order of the fields in ENGINE_HOST, and a field left out
// would be null.
constexpr ENGINE_HOST kEngineHost{
    .finish_pending_create_task = oz_finish_pending_create_task,
    .has_p2sp_task_with_url = oz_has_p2sp_task_with_url,
    .has_p2sp_task_with_cid = oz_has_p2sp_task_with_cid,
    .has_bt_task_with_info_hash = oz_has_bt_task_with_info_hash,
    .has_task_with_content_id = oz_has_task_with_content_id,
    .get_task_by_content_id = oz_get_task_by_content_id,
    .status_tick = engine_status_tick,
    .on_http_request_end = oz_on_http_request_end,
    .on_file_info_query_result = oz_on_file_info_query_result,
    .system_path = ozr_get_system_path,
    .vod_get_busy_count = vod_get_busy_count,
    .vod_on_data_received = vod_on_data_received,
    .vod_read_cached_range = vod_read_cached_range,
    .vod_discard_range = vod_discard_range,
    .report_p2sp_task_3009 = reporter_report_p2sp_task_3009,
    .report_p2sp_task_3011 = reporter_report_p2sp_task_3011,
    .report_p2sp_task_2005 = reporter_report_p2sp_task_2005,
    .report_p2sp_task_2101 = reporter_report_p2sp_task_2101,
    .report_p2sp_task_2107 = reporter_report_p2sp_task_2107,
    .report_p2sp_task_5101 = reporter_report_p2sp_task_5101,
    .report_bt_task_4003 = reporter_report_bt_task_4003,
    .report_bt_task_4007 = reporter_report_bt_task_4007,
    .report_bt_task_2105 = reporter_report_bt_task_2105,
    .report_bt_task_2109 = reporter_report_bt_task_2109,
    .report_bt_task_4011 = reporter_report_bt_task_4011,
    .report_bt_task_2103 = reporter_report_bt_task_2103,
    .report_bt_task_5103 = reporter_report_bt_task_5103,
    .report_bt_file_5105 = reporter_report_bt_file_5105,
    .report_emule_task_5003 = reporter_report_emule_task_5003,
    .report_emule_task_5005 = reporter_report_emule_task_5005,
    .report_emule_task_5107 = reporter_report_emule_task_5107,
};
}  // namespace

// The table is constant and has static storage, so the pointer stays valid for the whole process,
// whether the engine runs or not.
const ENGINE_HOST* oz_engine_host(void) { return &kEngineHost; }
