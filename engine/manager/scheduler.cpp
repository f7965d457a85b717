/*
 * Runs download tasks from a fixed table whose entries pair a stored task with the engine task
 * that downloads for it. scheduler_pass drives it: it refreshes the entries from the engine, stops
 * what ended or is to pause, starts waiting tasks in queue order and then saves. The steps talk
 * through flags in the global g, such as state_changed, pause_pending and queue_exhausted, which
 * the interface functions set as well. The task-manager thread is the table's only writer; other
 * threads read it under the busy flag. Call scheduler_init before a pass, and scheduler_stop
 * before scheduler_uninit, since uninit stops no engine task.
 */
#include "engine/manager/scheduler.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "engine/manager/dm_engine_calls.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/task_store.h"
#include "engine/manager/task_table.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "platform/log.h"

namespace {

constexpr uint64_t kSizeShrinkTaken = 0x200000;  // a smaller received size is taken beyond 2 MiB
constexpr uint32_t kSaveEveryChanges = 14;       // the downloaded size is saved on the 15th change
constexpr uint64_t kLowSpaceKib = 102400;        // below 100 MiB the disk is checked every second
constexpr uint64_t kFullSpaceKib = 10240;        // below 10 MiB running tasks fail with 112
// Statuses of a continue-by-URL attempt after which create_engine_task makes a new task instead;
// other errors of that attempt go back to the caller.
constexpr int32_t kEngineNeedsNewTask[] = {4199, 6159};
constexpr int32_t kEngineFileComplete = 4222;
constexpr int32_t kEngineSameFile = 4216;    // another engine task holds the file
constexpr uint32_t kReleaseGraceMs = 10000;  // an engine task deleted this recently may still hold its file
// Engine status that fail_start stores as SCHED_FAILURE_NO_SPACE, so that both ways of running out
// of space leave the same code.
constexpr int32_t kDiskFull = 3173;

struct Scheduler {
    bool inited = false;
    SCHED_ENTRY table[SCHED_RUNNING_MAX]{};  // the published table
    // Guards table against readers on other threads. The flags and counters below are not covered
    // by it.
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    uint32_t max_running = SCHED_MAX_RUNNING_DEFAULT;
    uint32_t running = 0;
    // Set once start_waiting has walked the whole queue, so that later passes skip the walk.
    // Whatever frees a slot or adds a waiting task must clear it, or that task stays waiting.
    bool queue_exhausted = false;
    // A failed task is worth another try; start_waiting then walks the queue a second time, for
    // failed tasks.
    bool retry_pending = false;
    // Set when a running entry ends or a start fails. Without it or pause_pending, stop_ended
    // returns at once.
    bool state_changed = false;
    bool pause_pending = false;
    // The start from the saved snapshot has had its turn; it is considered once until
    // scheduler_suspend_running resets it.
    bool restarted = false;
    // Keeps a pass from starting inside another one, for instance out of the before_pass hook.
    bool pass_running = false;
    bool snapshot_dirty = false;
    // Id of the posted pass message, 0 when none is under way.
    uint32_t pass_msg = 0;
    bool disk_full = false;
    uint32_t disk_checked_ms = 0;
    bool disk_checked = false;
    // All bits set means unknown, which counts as plenty of space.
    uint64_t disk_free_kib = ~0ull;
    SCHED_HOOKS hooks{};
    // The thread was created and not joined yet; it stays true after the thread has finished its
    // work.
    bool deleter_running = false;
    PW_THREAD deleter{};
    // When the last engine task deletion began, valid only with deleted_once.
    // scheduler_start_task_from measures the grace time from it.
    uint32_t last_delete_ms = 0;
    bool deleted_once = false;
};

Scheduler g;

// ---- the published table ----

bool take_busy(uint32_t attempts) {
    // Sleeps 1 ms between attempts and not after the last one: 11 attempts wait about 10 ms in
    // all, 3 attempts about 2 ms.
    for (uint32_t i = 0; i < attempts; ++i) {
        if (!g.busy.test_and_set(std::memory_order_acquire)) return true;
        if (i + 1 < attempts) pw_sleep_ms(1);
    }
    return false;
}

// The release order pairs with the acquire in take_busy, so whoever takes the flag next sees the
// whole copied table.
void release_busy() { g.busy.clear(std::memory_order_release); }

// Writes a copy back into the published table (the only writer is this thread).
int32_t publish(const SCHED_ENTRY* copy) {
    // When the flag stays taken the table is left as it was and the changes in the copy are lost,
    // so callers that must know check the status.
    if (!take_busy(11)) return SCHED_ERR_TABLE_BUSY;
    std::memcpy(g.table, copy, sizeof(g.table));
    release_busy();
    return 0;
}

// The table as the task-manager thread sees it (it is its only writer, so a
// plain read is the current state).
SCHED_ENTRY* entry_of(uint32_t task_id) {
    // Id 0 marks a free slot, so without this test a lookup of 0 would return a free entry as if
    // it were a running task.
    if (task_id == 0) return nullptr;
    for (SCHED_ENTRY& e : g.table) {
        if (e.task_id == task_id) return &e;
    }
    return nullptr;
}

// The result points into the published table. Use it to find the slot's index and write through
// change_table, not through the pointer.
SCHED_ENTRY* free_entry() {
    for (SCHED_ENTRY& e : g.table) {
        if (e.task_id == 0) return &e;
    }
    return nullptr;
}

// Changes one entry under the busy flag.
template <typename F>
int32_t change_table(F f) {
    // f works on a local copy outside the busy flag, which is then held just for one memcpy.
    // Readers see the table before or after the change, not half of it.
    SCHED_ENTRY copy[SCHED_RUNNING_MAX];
    std::memcpy(copy, g.table, sizeof(copy));
    f(copy);
    return publish(copy);
}

// Zeroing the entry is what frees its slot. An id that is not in the table changes nothing.
int32_t clear_entry(uint32_t task_id) {
    return change_table([task_id](SCHED_ENTRY* t) {
        for (uint32_t i = 0; i < SCHED_RUNNING_MAX; ++i) {
            if (t[i].task_id == task_id) std::memset(&t[i], 0, sizeof(SCHED_ENTRY));
        }
    });
}

uint32_t now_seconds() {
    uint32_t s = 0;
    pw_time(&s);
    return s;
}

bool is_cache_task(const TASK_HANDLE* t) { return (t->fixed->task_id & TASK_ID_CACHE_BIT) != 0; }

// A hook that is not set counts as no network and no ready engine, so nothing starts before
// scheduler_set_hooks; a missing is_loading counts as not loading. The argument 1 allows the
// network to be opened, 0 only asks.
bool network_ok(int32_t open_if_needed) { return g.hooks.network_ok != nullptr && g.hooks.network_ok(open_if_needed); }
bool engine_ready() { return g.hooks.engine_ready != nullptr && g.hooks.engine_ready(); }
bool loading() { return g.hooks.is_loading != nullptr && g.hooks.is_loading(); }

// ---- engine task deletion, one at a time on a thread of its own ----

void* deleter_main(void* arg) {
    // The engine task id travels in the pointer value itself, so no memory has to outlive the call
    // that created the thread.
    const uint32_t engine_task = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
    pw_ignore_sigpipe();
    ozr_engine_stop_task(engine_task);
    ozr_engine_delete_task(engine_task);
    return nullptr;
}

void join_deleter() {
    if (!g.deleter_running) return;
    pw_join_thread(g.deleter);
    g.deleter_running = false;
}

// Returns while the deletion may still be going on, so the engine task can hold its file for a
// while. A second call first waits for the first deletion, which keeps it to one thread at a time.
// Callers that need the deletion finished call join_deleter afterwards.
void delete_engine_task(uint32_t engine_task) {
    if (engine_task == 0) return;
    join_deleter();
    g.last_delete_ms = pw_now_ms();
    g.deleted_once = true;
    if (pw_create_thread(deleter_main, 256 * 1024, reinterpret_cast<void*>(static_cast<uintptr_t>(engine_task)),
                         &g.deleter) == 0) {
        g.deleter_running = true;
        return;
    }
    // Without a thread the deletion runs here and blocks the caller, so that the engine task does
    // not stay behind.
    deleter_main(reinterpret_cast<void*>(static_cast<uintptr_t>(engine_task)));
}

// ---- the variable fields of a task ----

using TaskFields = SCHED_TASK_SNAPSHOT;

// The stored bytes carry their own length and need no NUL, hence the string is built from data and
// n. When there is no cookie, *cookie stays as it was.
void cookie_of(const uint8_t* extra, uint32_t length, std::string* cookie) {
    const uint8_t* data = nullptr;
    uint16_t n = 0;
    if (extra == nullptr || task_extra_find(extra, length, TASK_EXTRA_COOKIE, &data, &n) != 0) return;
    std::string c(reinterpret_cast<const char*>(data), n);
    // only a cookie header goes to the engine
    if (c.rfind("Cookie:", 0) == 0) *cookie = c;
}

// Gathers the texts that an engine task is created from. They come from the record in memory when
// task_record_mem gives one, and from the store otherwise. On an error the fields read so far stay
// filled, so check the status before using them.
int32_t read_fields(TASK_HANDLE* t, TaskFields* out) {
    char buf[1024];
    int32_t rc = task_table_get_directory(t, buf, sizeof(buf));
    if (rc != 0) return rc;
    // buf is used again for the next text, so each one is copied into its string at once.
    out->dir = buf;
    rc = task_table_get_file_name(t, buf, sizeof(buf));
    if (rc != 0) return rc;
    out->name = buf;
    const TASK_RECORD_FIXED* f = t->fixed;
    TASK_RECORD_MEM* m = task_record_mem(t);
    if (task_record_is_bt(f)) {
        rc = task_table_get_torrent_path(t, buf, sizeof(buf));
        if (rc != 0) return rc;
        out->torrent = buf;
        // For a torrent task url_length counts the selected sub-files. A list read from the store
        // is given back below, while the one in memory belongs to the record and must not be freed
        // here.
        uint16_t* idx = m != nullptr ? m->bt_indexes : task_store_read_bt_indexes(t);
        if (idx == nullptr && f->url_length > 0) return OZR_ERR_SUBFILE_LIST;
        for (uint32_t i = 0; i < f->url_length; ++i) out->indexes.push_back(idx[i]);
        if (m == nullptr) task_store_free_bt_indexes(idx);
        return 0;
    }
    // A missing URL or referrer is no error here: the field stays empty and the status 0.
    const char* url = m != nullptr ? m->url : task_store_read_url(t);
    if (url != nullptr) out->url = url;
    if (f->flags & TASK_FLAG_REFERRER) {
        const char* r = m != nullptr ? m->referrer : task_store_read_referrer(t);
        if (r != nullptr) out->referrer = r;
    }
    if (f->flags & TASK_FLAG_CID) {
        const uint8_t* c = m != nullptr ? m->cid : task_store_read_cid(t);
        if (c != nullptr) {
            std::memcpy(out->cid, c, 20);
            out->has_cid = true;
        }
    }
    if (f->extra_length > 0) {
        if (m != nullptr) {
            cookie_of(m->extra, f->extra_length, &out->cookie);
        } else {
            std::vector<uint8_t> extra(f->extra_length);
            // len goes in as the buffer size and comes back as the length read, which is what
            // cookie_of may look at.
            uint32_t len = f->extra_length;
            if (task_store_read_extra(t, extra.data(), &len) == 0) cookie_of(extra.data(), len, &out->cookie);
        }
    }
    return 0;
}

// ---- creating the engine task ----

int32_t check_space(TASK_HANDLE* t, const TaskFields& fields) {
    const TASK_RECORD_FIXED* f = t->fixed;
    // Only a fresh task of known size that writes to disk is checked; one that already has bytes
    // goes on without asking again. The size is rounded up to whole KiB: 1,500 bytes give (1500 +
    // 1023) / 1024 = 2.
    if ((f->flags & TASK_FLAG_MEMORY_ONLY) || f->downloaded_size > 0 || f->file_size == 0) return 0;
    return pw_check_disk_space(fields.dir.c_str(), (f->file_size + 1023) / 1024);
}

bool needs_new_task(int32_t rc) {
    for (int32_t c : kEngineNeedsNewTask) {
        if (rc == c) return true;
    }
    return false;
}

// Picks the engine call by the way the task was made. URL and CID tasks first try to continue an
// earlier download and create a new one only when that fails. *engine_task is meaningful only with
// status 0.
int32_t create_engine_task(TASK_HANDLE* t, const TaskFields& x, uint32_t* engine_task) {
    const TASK_RECORD_FIXED* f = t->fixed;
    const auto len = [](const std::string& s) { return static_cast<uint32_t>(s.size()); };
    // An empty referrer or cookie is passed as null with length 0.
    const char* ref = x.referrer.empty() ? nullptr : x.referrer.c_str();
    const char* cookie = x.cookie.empty() ? nullptr : x.cookie.c_str();
    int32_t rc = 0;
    switch (task_record_type(f)) {
        case OZR_TASK_CREATE_BY_URL:
        case OZR_TASK_CREATE_BY_LAN_URL:
            rc = ozr_engine_create_continue_task_by_url(x.url.c_str(), len(x.url), ref, len(x.referrer), cookie,
                                                        len(x.cookie), x.dir.c_str(), len(x.dir), x.name.c_str(),
                                                        len(x.name), engine_task);
            // Only the listed statuses lead to a new task. Others, such as 4222 for a complete
            // file, must reach fail_start unchanged.
            if (needs_new_task(rc)) {
                rc = ozr_engine_create_new_task_by_url(x.url.c_str(), len(x.url), ref, len(x.referrer), cookie,
                                                       len(x.cookie), x.dir.c_str(), len(x.dir), x.name.c_str(),
                                                       len(x.name), engine_task);
            }
            return rc;
        case OZR_TASK_CREATE_BY_CID:
            rc = ozr_engine_create_continue_task_by_cid(f->key, x.name.c_str(), len(x.name), x.dir.c_str(), len(x.dir),
                                                        engine_task);
            // Here any failure to continue leads to a new task, unlike the URL case above.
            if (rc != 0) {
                rc = ozr_engine_create_new_task_by_cid(f->key, f->file_size, x.name.c_str(), len(x.name), x.dir.c_str(),
                                                       len(x.dir), engine_task);
            }
            return rc;
        case OZR_TASK_CREATE_BY_CID_GCID:
            if (!x.has_cid) return OZR_ERR_INVALID_CID;
            return ozr_engine_create_task_by_tcid(x.cid, f->file_size, f->key, x.name.c_str(), len(x.name),
                                                  x.dir.c_str(), len(x.dir), engine_task);
        case OZR_TASK_CREATE_BY_ED2K:
            return ozr_engine_create_emule_task(x.url.c_str(), len(x.url), x.dir.c_str(), len(x.dir), x.name.c_str(),
                                                len(x.name), engine_task);
        case OZR_TASK_CREATE_BY_TORRENT: {
            // A torrent task with no selected sub-file is refused before the engine is asked.
            if (x.indexes.empty()) return OZR_ERR_NO_SUBFILE;
            int32_t mode = TASK_ENCODING_MODE_DEFAULT;
            ozr_settings_get_int("system.encoding_mode", &mode);
            return ozr_engine_create_bt_task(x.torrent.c_str(), len(x.torrent), x.dir.c_str(), len(x.dir),
                                             x.indexes.data(), static_cast<uint32_t>(x.indexes.size()),
                                             static_cast<uint32_t>(mode), engine_task);
        }
        default:  // local files never run
            return OZR_ERR_WRONG_TASK_TYPE;
    }
}

// Every stored server resource of a task goes to its new engine task.
void add_stored_resources(TASK_HANDLE* t, uint32_t engine_task) {
    const TASK_RECORD_FIXED* f = t->fixed;
    // A block no longer than its head holds no records. Errors in this function end it silently:
    // the task then runs without these extra resources.
    if (f->extra_length <= TASK_EXTRA_HEAD) return;
    std::vector<uint8_t> block(f->extra_length);
    if (TASK_RECORD_MEM* m = task_record_mem(t)) {
        if (m->extra == nullptr) return;
        std::memcpy(block.data(), m->extra, block.size());
    } else {
        uint32_t len = f->extra_length;
        const int32_t rc = task_record_is_bt(f) ? task_store_read_bt_extra(t, block.data(), &len)
                                                : task_store_read_extra(t, block.data(), &len);
        if (rc != 0) return;
        // Cut to the length really read, so that the walk below does not take the zero bytes
        // behind it for records.
        block.resize(len);
    }
    size_t at = TASK_EXTRA_HEAD;
    // A record is a 2-byte kind, a 2-byte length and then the data, read with memcpy because it
    // may start at an odd offset. A record at offset 10 with length 61 puts the next one at 10 + 4
    // + 61 = 75.
    while (at + 4 <= block.size()) {
        uint16_t kind = 0, len = 0;
        std::memcpy(&kind, block.data() + at, 2);
        std::memcpy(&len, block.data() + at + 2, 2);
        // A record that claims more bytes than are left ends the walk; those before it have been
        // added already.
        if (at + 4 + len > block.size()) break;
        if (kind == TASK_EXTRA_SERVER_RESOURCE) scheduler_add_resource(engine_task, block.data() + at + 4, len);
        at += 4 + len;
    }
}

void count_running() {
    // Counts the table afresh instead of adding and subtracting, so g.running cannot drift from
    // it. Call it after removals and again after a start: a removal and a start counted together
    // would give the same number and leave the snapshot unsaved.
    uint32_t n = 0;
    for (const SCHED_ENTRY& e : g.table) n += e.task_id != 0 ? 1 : 0;
    if (n != g.running) g.snapshot_dirty = true;
    g.running = n;
}

// A creation or start error ends as the task's failure.
int32_t fail_start(TASK_HANDLE* t, int32_t rc) {
    // Success without an entry in the table: the task leaves the queue here, because stop_ended
    // will not see it.
    if (rc == kEngineFileComplete) {
        // the engine found the file complete and checked
        task_table_set_state(t, OZR_TASK_STATE_SUCCESS);
        task_table_set_stop_time(t, now_seconds());
        task_table_leave_queue(t);
        return 0;
    }
    // The code is stored unsigned and worth_retrying casts it back, so a status of -1 is kept as
    // 4,294,967,295 and still counts as negative there.
    task_table_set_failure_code(t, rc == kDiskFull ? SCHED_FAILURE_NO_SPACE : static_cast<uint32_t>(rc));
    task_table_set_stop_time(t, now_seconds());
    task_table_set_state(t, OZR_TASK_STATE_FAILED);
    g.state_changed = true;
    return rc;
}

// ---- refreshing the running tasks ----

void check_disk() {
    const uint32_t now = pw_now_ms();
    const uint32_t every = g.disk_free_kib < kLowSpaceKib ? 1000 : 5000;
    // The unsigned difference stays right when the millisecond clock wraps: checked at
    // 4,294,967,290 and now at 5 gives 11 ms.
    if (g.disk_checked && now - g.disk_checked_ms < every) return;
    g.disk_checked = true;
    g.disk_checked_ms = now;
    char path[256] = "";
    ozr_settings_get_str("system.download_path", path);
    uint64_t kib = 0;
    // Without a download path or a readable figure the space counts as unlimited, so running tasks
    // are not failed on a guess.
    if (path[0] == '\0' || pw_get_free_space(path, &kib) != 0) {
        g.disk_free_kib = ~0ull;
        g.disk_full = false;
        return;
    }
    g.disk_free_kib = kib;
    // refresh_entry reads this flag and fails the disk-writing tasks that still lack bytes.
    g.disk_full = kib < kFullSpaceKib;
}

// The engine's chosen file name, read once per task when its file is open.
void take_engine_name(TASK_HANDLE* t, uint32_t engine_task) {
    TASK_RECORD_FIXED* f = t->fixed;
    if ((f->flags & TASK_FLAG_ENGINE_NAME_READ) || task_record_is_bt(f)) return;
    char name[513] = {};
    uint32_t length = 512;
    // Nothing is flagged yet, so the next refresh asks again.
    if (ozr_engine_get_task_file_name(engine_task, name, &length) != 0 || length == 0) return;
    if (length > 512) length = 512;
    name[length] = '\0';
    std::string n(name, std::strlen(name));
    // The engine's name may still carry the download suffix: "film.mkv.vx" becomes "film.mkv",
    // while a bare ".vx" is kept because nothing would be left.
    if (n.size() > 3 && n.compare(n.size() - 3, 3, ".vx") == 0) n.resize(n.size() - 3);
    char current[512] = "";
    task_table_get_file_name(t, current, sizeof(current));
    // A name with a slash would point into another directory and is not taken; the task then keeps
    // its current name, which becomes final below.
    if (!n.empty() && n != current && n.find('/') == std::string::npos) {
        // Returning before the flags are set makes the next refresh try the name again.
        if (task_table_set_file_name(t, n.data(), static_cast<uint32_t>(n.size())) != 0) return;
    }
    f->flags |= TASK_FLAG_NAME_FINAL | TASK_FLAG_ENGINE_NAME_READ;
    t->dirty |= TASK_DIRTY_FILE_NAME;
    if (task_record_type(f) == OZR_TASK_CREATE_BY_URL && !(f->flags & TASK_FLAG_CID)) {
        uint8_t cid[20] = {};
        // The record's flag and its copy in memory follow only after the store has taken the CID,
        // so the flag never announces one that was not written.
        if (ozr_engine_get_task_tcid(engine_task, cid) == 0 && task_store_set_cid(t, cid) == 0) {
            f->flags |= TASK_FLAG_CID;
            if (TASK_RECORD_MEM* m = task_record_mem(t)) std::memcpy(m->cid, cid, 20);
        }
    }
}

// Brings one entry and its task record up to the engine's status. e belongs to the caller's copy
// of the table, so readers see the new figures only after publish. Ended tasks are just marked
// here; stop_ended removes them later in the same pass.
void refresh_entry(SCHED_ENTRY* e) {
    TASK_HANDLE* t = task_table_find(e->task_id);
    // The id must lead to the same task object as at the start; otherwise the entry is left for
    // stop_ended to remove.
    if (t == nullptr || t != e->task) return;
    OZ_TASK_STATUS st{};
    if (ozr_engine_get_task_info(e->engine_task, &st) != 0) return;
    TASK_RECORD_FIXED* f = t->fixed;
    e->info.speed = st.speed;
    e->info.other_speed = st.other_speed;
    e->info.connected_pipes = st.server_pipes + st.peer_pipes;
    e->info.connecting_pipes = st.server_pipes_connecting + st.peer_pipes_connecting;
    // downloaded size: growth is taken, a shrink only when large
    const uint64_t had = e->info.downloaded_size;
    // With 100 MiB known, a report of 99 MiB is ignored, one of 90 MiB is taken because it is more
    // than 2 MiB smaller, and 0 is never taken. A shrink of exactly 2 MiB is ignored too.
    uint64_t size = had;
    if (st.received_size > had) {
        size = st.received_size;
    } else if (st.received_size < had && st.received_size != 0 && had - st.received_size > kSizeShrinkTaken) {
        size = st.received_size;
    }
    if (size != had) {
        e->info.downloaded_size = size;
        f->downloaded_size = size;
        // The record in memory follows every change, but only each 15th goes through
        // task_table_set_downloaded_size, which spares the store a write per refresh.
        if (++e->save_counter > kSaveEveryChanges) {
            e->save_counter = 0;
            task_table_set_downloaded_size(t, size);
        }
    }
    if (st.file_size != 0 && st.file_size != e->info.file_size) {
        e->info.file_size = st.file_size;
        task_table_set_file_size(t, st.file_size);
    }
    if (st.status == TASK_STATUS_RUNNING || st.status == TASK_STATUS_FINISHING || st.status == TASK_STATUS_SUCCESS)
        take_engine_name(t, e->engine_task);
    switch (st.status) {
        case TASK_STATUS_FAILED:
            // Comparing with the entry's own state makes the change happen once, not again at each
            // refresh until the entry is removed.
            if (e->info.state != OZR_TASK_STATE_FAILED) {
                e->info.state = OZR_TASK_STATE_FAILED;
                task_table_set_failure_code(t, st.failure_code);
                task_table_set_state(t, OZR_TASK_STATE_FAILED);
                if (f->file_name_length > 0) f->flags |= TASK_FLAG_NAME_FINAL;
                g.state_changed = true;
            }
            break;
        case TASK_STATUS_SUCCESS:
            // the engine reports success only once the file is complete and
            // every block checked; sizes alone never make a task successful
            if (e->info.state != OZR_TASK_STATE_SUCCESS) {
                e->info.state = OZR_TASK_STATE_SUCCESS;
                // The known file size is recorded rather than the last sampled size, which may
                // have been left behind by the shrink rule above.
                task_table_set_downloaded_size(t, f->file_size != 0 ? f->file_size : size);
                task_table_set_state(t, OZR_TASK_STATE_SUCCESS);
                g.state_changed = true;
            }
            break;
        case TASK_STATUS_RUNNING:
        case TASK_STATUS_FINISHING:
            // A task of unknown size is not failed here, since its downloaded size is never below
            // a file size of 0. Memory-only tasks are spared as they need no disk.
            if (g.disk_full && !(f->flags & TASK_FLAG_MEMORY_ONLY) && f->downloaded_size < f->file_size &&
                e->info.state != OZR_TASK_STATE_FAILED) {
                e->info.state = OZR_TASK_STATE_FAILED;
                task_table_set_failure_code(t, SCHED_FAILURE_NO_SPACE);
                task_table_set_state(t, OZR_TASK_STATE_FAILED);
                g.state_changed = true;
            }
            break;
        default:
            break;
    }
}

// The sub-file records of a running torrent task follow the engine's
// sub-file status; a changed record is written to the store.
void refresh_subfiles(TASK_HANDLE* t, uint32_t engine_task) {
    const TASK_RECORD_FIXED* f = t->fixed;
    TASK_RECORD_MEM* m = task_record_mem(t);
    for (uint32_t i = 0; i < f->url_length; ++i) {
        const TASK_SUBFILE_RECORD* r = m != nullptr ? &m->bt_subfiles[i] : task_store_read_bt_subfile(t, i);
        // An unreadable record ends the round for this task; the next pass starts again from the
        // first sub-file.
        if (r == nullptr) return;
        // Ended sub-files are final, so the engine is not asked about them again.
        if (r->state == TASK_SUBFILE_SUCCESS || r->state == TASK_SUBFILE_FAILED) continue;
        TASK_SUBFILE_RECORD next = *r;
        BT_SUB_FILE_INFO info{};
        if (ozr_engine_get_bt_file_info(engine_task, r->file_index, &info) != 0) continue;
        next.file_size = info.size;
        next.downloaded_size = info.received_bytes;
        // A status beyond the known states leaves the stored state as it is.
        if (info.status <= TASK_SUBFILE_FAILED) next.state = static_cast<uint16_t>(info.status);
        if (next.state == TASK_SUBFILE_FAILED) next.failure_code = info.error_code;
        if (std::memcmp(&next, r, sizeof(next)) == 0) continue;
        // The record in memory changes only after the store took the write. After a failed write
        // the two still differ from the engine's figures, so the next pass writes again.
        if (task_store_write_bt_subfile(t, i, &next) == 0 && m != nullptr) m->bt_subfiles[i] = next;
    }
}

// Works on a copy of the table, so the busy flag is not held during the engine calls. If publish
// finds the table busy, readers keep the previous figures until the next pass.
int32_t refresh_running() {
    SCHED_ENTRY copy[SCHED_RUNNING_MAX];
    std::memcpy(copy, g.table, sizeof(copy));
    check_disk();
    for (SCHED_ENTRY& e : copy) {
        if (e.task_id != 0) refresh_entry(&e);
    }
    const int32_t rc = publish(copy);
    // Torrents that ended in this very round are included. This is the last reading of their
    // sub-files before stop_ended deletes the engine task, and worth_retrying relies on it.
    for (const SCHED_ENTRY& e : copy) {
        TASK_HANDLE* t = e.task_id != 0 ? task_table_find(e.task_id) : nullptr;
        if (t != nullptr && t == e.task && task_record_is_bt(t->fixed)) refresh_subfiles(t, e.engine_task);
    }
    return rc;
}

// ---- stopping what ended ----

bool worth_retrying(TASK_HANDLE* t) {
    // Decides by the stored failure code alone; the codes below are the ones that count as
    // passing. Cache tasks are not retried.
    if (is_cache_task(t)) return false;
    const int32_t code = static_cast<int32_t>(t->fixed->failure_code);
    if (code == 102 || code == 130 || code < 0) return true;
    // Code 15400 says too little by itself, so the sub-files are looked at; a single one that
    // failed with a passing code is enough.
    if (!task_record_is_bt(t->fixed) || code != 15400) return false;
    // a torrent task is worth it when a sub-file failed for a passing reason
    TASK_RECORD_MEM* m = task_record_mem(t);
    for (uint32_t i = 0; i < t->fixed->url_length; ++i) {
        const TASK_SUBFILE_RECORD* r = m != nullptr ? &m->bt_subfiles[i] : task_store_read_bt_subfile(t, i);
        if (r == nullptr || r->state != TASK_SUBFILE_FAILED) continue;
        const uint32_t c = r->failure_code;
        if (c == 102 || c == 131 || c == 15383 || c == 15389) return true;
    }
    return false;
}

// Gives a task its resting state once its entry is gone and its engine task is being deleted.
// entry_state is the state the entry had last, and an ended task keeps its result even if a pause
// was asked for meanwhile.
void settle_stopped(TASK_HANDLE* t, uint32_t entry_state) {
    task_table_set_stop_time(t, now_seconds());
    t->engine_task = nullptr;
    t->bt_tracking = nullptr;
    if (entry_state == OZR_TASK_STATE_SUCCESS) {
        task_table_set_state(t, OZR_TASK_STATE_SUCCESS);
        task_table_leave_queue(t);
    } else if (entry_state == OZR_TASK_STATE_FAILED) {
        // refresh_entry has already stored the failed state and its code; what is left is to
        // decide about a retry. The task stays in the queue, where start_waiting looks for it.
        int32_t retry = 0;
        ozr_settings_get_bool("ui.failed_auto_restart", &retry);
        if (retry && worth_retrying(t)) g.retry_pending = true;
    } else if (t->pause_requested) {
        // return_to_waiting tells a task that only gives up its slot from one the user stopped:
        // the first may start again by itself, the second stays paused.
        task_table_set_state(t, t->return_to_waiting ? OZR_TASK_STATE_WAITING : OZR_TASK_STATE_PAUSED);
    }
    // Both requests are used up, whichever way the task ended; one left set would stop the task
    // again after its next start.
    t->pause_requested = 0;
    t->return_to_waiting = 0;
}

void stop_ended() {
    if (!g.state_changed && !g.pause_pending) return;
    // The entries are copied out first, because clear_entry rewrites the table while they are
    // being worked on.
    std::vector<SCHED_ENTRY> ended;
    for (const SCHED_ENTRY& e : g.table) {
        if (e.task_id == 0) continue;
        const bool done = e.info.state == OZR_TASK_STATE_SUCCESS || e.info.state == OZR_TASK_STATE_FAILED;
        // the task is found again by its id: an entry never vouches for its pointer
        TASK_HANDLE* t = task_table_find(e.task_id);
        if (done || t == nullptr || t != e.task || t->pause_requested) ended.push_back(e);
    }
    for (const SCHED_ENTRY& e : ended) {
        // The entry goes before the engine task, so that a reader cannot pick up the id of an
        // engine task that is being deleted.
        clear_entry(e.task_id);
        delete_engine_task(e.engine_task);
        TASK_HANDLE* t = task_table_find(e.task_id);
        // The task itself is gone or replaced: its engine task has been deleted above and there is
        // no record left to settle.
        if (t == nullptr || t != e.task) continue;
        settle_stopped(t, e.info.state);
        // A memory-only task leaves no file to return to, so it is deleted altogether instead of
        // resting in the queue.
        if ((t->fixed->flags & TASK_FLAG_MEMORY_ONLY) && task_table_state(t) != OZR_TASK_STATE_RUNNING) {
            task_table_delete(e.task_id, 1);
        }
    }
    count_running();
    if (!ended.empty()) g.queue_exhausted = false;
    g.state_changed = false;
    g.pause_pending = false;
}

// ---- starting waiting tasks ----

std::vector<uint32_t> queue_ids() {
    // Callers walk these ids instead of the list nodes, since starting or pausing a task can take
    // it off the queue or delete it. They look each id up again and skip it when it is gone.
    std::vector<uint32_t> ids;
    LIST* q = task_table_queue();
    for (LIST_NODE* n = q->sentinel.next; n != &q->sentinel; n = n->next) {
        ids.push_back(static_cast<TASK_HANDLE*>(n->data)->fixed->task_id);
    }
    return ids;
}

// Fills the free running slots, first with waiting tasks in queue order and then, when a retry is
// pending, with failed ones that are worth it.
void start_waiting() {
    if ((g.queue_exhausted && !g.retry_pending) || g.running >= g.max_running) return;
    for (uint32_t id : queue_ids()) {
        TASK_HANDLE* t = task_table_find(id);
        if (t == nullptr || task_table_state(t) != OZR_TASK_STATE_WAITING || entry_of(id) != nullptr) continue;
        if (g.running >= g.max_running) {
            // Waiting tasks are left over, so the next pass must walk the queue again.
            g.queue_exhausted = false;
            return;
        }
        // Only the waiting status ends the walk, as it would meet the next task too. With another
        // error the task has been marked failed, and the next one gets its chance.
        if (scheduler_start_task(t) == SCHED_ERR_WAITING) return;
    }
    g.queue_exhausted = true;
    if (!g.retry_pending) return;
    for (uint32_t id : queue_ids()) {
        TASK_HANDLE* t = task_table_find(id);
        if (t == nullptr || task_table_state(t) != OZR_TASK_STATE_FAILED || !worth_retrying(t)) continue;
        if (g.running >= g.max_running) {
            g.retry_pending = true;
            return;
        }
        // retry_pending stays set on this way out, so the remaining failed tasks are tried in a
        // later pass.
        if (scheduler_start_task(t) == SCHED_ERR_WAITING) return;
    }
    // Every failed task worth a retry has been tried. One that starts and fails again sets the
    // flag anew in settle_stopped.
    g.retry_pending = false;
}

void save_snapshot() {
    if (!g.snapshot_dirty) return;
    // Slots beyond SCHED_RUNNING_MAX stay 0. TASK_STORE_RUNNING_SLOTS must not be smaller than
    // that number, or the loop writes past the array.
    uint32_t ids[TASK_STORE_RUNNING_SLOTS] = {};
    for (uint32_t i = 0; i < SCHED_RUNNING_MAX; ++i) ids[i] = g.table[i].task_id;
    // After a failed write the flag stays set and the next pass tries again.
    if (task_store_write_running_ids(ids) == 0) g.snapshot_dirty = false;
}

int32_t on_pass_msg(const MSG_INFO*, int32_t, int32_t, int32_t, uint32_t) {
    // Cleared before the pass, so that scheduler_post_pass can ask for another one while this one
    // runs.
    g.pass_msg = 0;
    scheduler_pass();
    return 0;
}

// A pass asked for from the engine thread when a task there ended: one
// message at a time, so that a burst of endings costs one pass.
std::atomic<bool> g_end_pass_posted{false};

int32_t on_end_pass_msg(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t) {
    // Cleared before the pass: a task that ends while the pass runs posts a new message instead of
    // being overlooked.
    g_end_pass_posted.store(false, std::memory_order_release);
    // With this code no pass runs, but the flag above has been cleared, so later endings can post
    // again.
    if (errcode == -2) return 0;
    scheduler_pass();
    return 0;
}

// Called from the engine thread, so it only posts and leaves the table alone. The exchange lets
// one caller through until the message is handled.
void on_engine_task_ended() {
    if (g_end_pass_posted.exchange(true, std::memory_order_acq_rel)) return;
    MSG_INFO info{};
    info.flags = 2;
    // If the post fails no handler will clear the flag, so it is cleared here; otherwise no later
    // ending could ask for a pass.
    if (ozr_post_msg(&info, on_end_pass_msg, 1, 0, nullptr) != 0) g_end_pass_posted.store(false);
}

// Takes a running task out of the table and deletes its engine task.
void take_out(TASK_HANDLE* t) {
    SCHED_ENTRY* e = entry_of(t->fixed->task_id);
    // A task that is not running is left untouched, so callers need not check first.
    if (e == nullptr) return;
    // Read before clear_entry, which zeroes the slot that e points to.
    const uint32_t engine_task = e->engine_task;
    clear_entry(t->fixed->task_id);
    delete_engine_task(engine_task);
    t->engine_task = nullptr;
    task_table_set_stop_time(t, now_seconds());
    count_running();
    g.queue_exhausted = false;  // a running slot came free
}

}  // namespace

// ---------------------------------------------------------------- interface

int32_t scheduler_init(void) {
    std::memset(g.table, 0, sizeof(g.table));
    g.busy.clear();
    int32_t n = static_cast<int32_t>(SCHED_MAX_RUNNING_DEFAULT);
    ozr_settings_get_int("system.max_running_tasks", &n);
    // A setting outside 1 to 16 gives the default: 0 and 20 both do.
    g.max_running = n >= 1 && n <= 16 ? static_cast<uint32_t>(n) : SCHED_MAX_RUNNING_DEFAULT;
    g.running = 0;
    g.queue_exhausted = g.retry_pending = g.state_changed = g.pause_pending = false;
    g.restarted = g.pass_running = g.snapshot_dirty = false;
    g.pass_msg = 0;
    g.disk_full = false;
    g.disk_checked = false;
    g.disk_free_kib = ~0ull;
    g.inited = true;
    g_end_pass_posted.store(false);
    // Installed last, when the state that a pass needs is ready.
    oz_set_task_end_hook(on_engine_task_ended);
    return 0;
}

int32_t scheduler_set_hooks(const SCHED_HOOKS* hooks) {
    // The hooks are copied, so the caller's structure may go away. Null removes them all, after
    // which no task can start.
    g.hooks = hooks != nullptr ? *hooks : SCHED_HOOKS{};
    return 0;
}

// Stops every running task and sets it waiting, with its id kept in the snapshot. The scheduler
// stays initialized, so a later pass can start the tasks again.
int32_t scheduler_suspend_running(void) {
    if (!g.inited) return 0;
    // the snapshot names the tasks that ran, for the auto start of the next run
    uint32_t ids[TASK_STORE_RUNNING_SLOTS] = {};
    // The ids are collected and written before the first entry is cleared, since the table is
    // empty afterwards.
    for (uint32_t i = 0; i < SCHED_RUNNING_MAX; ++i) ids[i] = g.table[i].task_id;
    task_store_write_running_ids(ids);
    for (uint32_t i = 0; i < SCHED_RUNNING_MAX; ++i) {
        if (ids[i] == 0) continue;
        TASK_HANDLE* t = task_table_find(ids[i]);
        const uint32_t engine_task = g.table[i].engine_task;
        clear_entry(ids[i]);
        delete_engine_task(engine_task);
        if (t == nullptr) continue;
        t->engine_task = nullptr;
        task_table_set_stop_time(t, now_seconds());
        // a stopped task waits for the next run
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
    }
    // Each deletion waited for the one before it, so after this join no engine task of the table
    // is left.
    join_deleter();
    count_running();
    // count_running has just marked the snapshot as changed. Without this reset the next
    // save_snapshot would overwrite the ids saved above with those of an empty table.
    g.snapshot_dirty = false;
    // Lets the next pass consider the snapshot again.
    g.restarted = false;
    return 0;
}

int32_t scheduler_stop(void) {
    if (!g.inited) return 0;
    // A pass still in the message queue is cancelled first, so that it cannot start tasks again
    // after they were suspended.
    if (g.pass_msg != 0) {
        ozr_cancel_msg(g.pass_msg);
        g.pass_msg = 0;
    }
    scheduler_suspend_running();
    // Suspending has changed states and stop times, so the queue and the records are written after
    // it and before the store is closed.
    task_table_save_queue();
    task_table_flush();
    task_store_close(1);
    return 0;
}

int32_t scheduler_uninit(void) {
    // The hook goes first, so that no ending posts a pass while the state is being cleared.
    oz_set_task_end_hook(nullptr);
    join_deleter();
    std::memset(g.table, 0, sizeof(g.table));
    g.running = 0;
    g.inited = false;
    return 0;
}

// Call it when a task becomes waiting outside a pass; otherwise a queue once walked to its end is
// not looked at again until a slot comes free.
void scheduler_wake(void) { g.queue_exhausted = false; }

// Goes with pause_requested on the task: that mark alone does not make stop_ended look at the
// table.
void scheduler_note_pause(void) { g.pause_pending = true; }

int32_t scheduler_post_pass(void) {
    // Requests made while a message is pending are covered by that one pass.
    if (g.pass_msg != 0) return 0;
    MSG_INFO info{};
    info.flags = 2;
    return ozr_post_msg(&info, on_pass_msg, 1, 0, &g.pass_msg);
}

// The order matters: refreshing marks what ended, stopping frees those slots, and starting can
// fill them in the same pass. Saving comes last and so covers all three. The pass does nothing
// before scheduler_init, during loading or inside another pass.
int32_t scheduler_pass(void) {
    if (!g.inited || loading() || g.pass_running) return 0;
    g.pass_running = true;
    if (g.hooks.before_pass != nullptr) g.hooks.before_pass();
    refresh_running();
    stop_ended();
    // only with the network open, never opening it; the engine starts on
    // demand when a task is to run
    if (network_ok(0)) {
        int32_t auto_start = 0;
        ozr_settings_get_bool("system.task_auto_start", &auto_start);
        if (auto_start && !g.restarted) scheduler_restart_snapshot();
        // Set even when auto start is off, so switching it on later does not bring back the tasks
        // of an old snapshot.
        g.restarted = true;
        task_table_set_notify_all(1);
        start_waiting();
    }
    // Written after the starts, so that the saved ids are those of the tasks running now.
    save_snapshot();
    task_table_save_queue();
    task_table_flush();
    task_store_close(0);
    if (task_store_compaction_due()) task_store_compact();
    g.pass_running = false;
    return 0;
}

int32_t scheduler_restart_snapshot(void) {
    g.restarted = true;
    const uint32_t* ids = task_store_read_running_ids();
    if (ids == nullptr) return OZR_ERR_STORE_READ;
    // Copied first, because starting a task may go back to the store while the loop is still using
    // the ids.
    uint32_t copy[TASK_STORE_RUNNING_SLOTS];
    std::memcpy(copy, ids, sizeof(copy));
    for (uint32_t id : copy) {
        TASK_HANDLE* t = id != 0 ? task_table_find(id) : nullptr;
        if (t == nullptr || entry_of(id) != nullptr) continue;
        const uint32_t s = task_table_state(t);
        // Tasks that were paused, failed or finished since the snapshot are left alone. These
        // starts are bounded by the table size, not by max_running, which only start_waiting
        // applies.
        if (s == OZR_TASK_STATE_WAITING || s == OZR_TASK_STATE_RUNNING) scheduler_start_task(t);
    }
    return 0;
}

int32_t scheduler_read_task(TASK_HANDLE* t, SCHED_TASK_SNAPSHOT* out) {
    if (t == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = SCHED_TASK_SNAPSHOT{};
    const TASK_RECORD_FIXED* f = t->fixed;
    if (task_record_is_bt(f)) {
        // the sub-file records, for the completeness check
        TASK_RECORD_MEM* m = task_record_mem(t);
        // A torrent without sub-files never counts as complete. The loop ends at the first
        // sub-file that is unreadable or not successful.
        out->subfiles_complete = f->url_length > 0;
        for (uint32_t i = 0; i < f->url_length && out->subfiles_complete; ++i) {
            const TASK_SUBFILE_RECORD* r = m != nullptr ? &m->bt_subfiles[i] : task_store_read_bt_subfile(t, i);
            out->subfiles_complete = r != nullptr && r->state == TASK_SUBFILE_SUCCESS;
        }
    }
    // The status is kept in the snapshot as well, since scheduler_start_task_from takes it from
    // there instead of reading the fields again.
    out->read_status = read_fields(t, out);
    return out->read_status;
}

int32_t scheduler_start_task(TASK_HANDLE* t) { return scheduler_start_task_from(t, nullptr); }

// Creates and starts the engine task, then publishes its entry and marks the task running. With a
// null snapshot the fields are read here. A result of 0 can also mean that the task was running
// already or that the engine found its file complete. SCHED_ERR_WAITING leaves the task waiting,
// while other errors after the argument check end as its failure.
int32_t scheduler_start_task_from(TASK_HANDLE* t, const SCHED_TASK_SNAPSHOT* snapshot) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    if (entry_of(t->fixed->task_id) != nullptr) return 0;
    // The bound here is the size of the table. Callers that must respect max_running compare
    // g.running themselves.
    if (!network_ok(1) || g.running >= SCHED_RUNNING_MAX || !engine_ready()) {
        LOG_DEBUG("ozr", "task %u waits (network %d, running %u)", t->fixed->task_id, network_ok(0), g.running);
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
        return SCHED_ERR_WAITING;
    }
    SCHED_TASK_SNAPSHOT read_now;
    if (snapshot == nullptr) {
        read_now.read_status = read_fields(t, &read_now);
        snapshot = &read_now;
    }
    const TaskFields& fields = *snapshot;
    int32_t rc = fields.read_status;
    if (rc == 0) rc = check_space(t, fields);
    uint32_t engine_task = 0;
    if (rc == 0) {
        task_table_set_start_time(t, now_seconds());
        rc = create_engine_task(t, fields, &engine_task);
    }
    // Must come between creating and starting, so that a memory-only task is in no-disk mode
    // before any data arrives.
    if (rc == 0 && (t->fixed->flags & TASK_FLAG_MEMORY_ONLY)) rc = ozr_engine_vod_set_no_disk(engine_task);
    if (rc == 0) rc = ozr_engine_start_task(engine_task);
    SCHED_ENTRY* slot = rc == 0 ? free_entry() : nullptr;
    if (rc == 0 && slot == nullptr) rc = SCHED_ERR_TABLE_FULL;
    // With the last deletion begun at 1,000 ms, a start at 4,000 waits, while one at 12,000 is
    // past the 10,000 ms and fails with the engine's status.
    if (rc == kEngineSameFile && g.deleted_once && pw_now_ms() - g.last_delete_ms < kReleaseGraceMs) {
        // The engine task of its last run (paused and started again at once)
        // is still closing its file: the task waits for a later pass.
        LOG_DEBUG("ozr", "task %u waits for its last engine task to end", t->fixed->task_id);
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
        return SCHED_ERR_WAITING;
    }
    if (rc != 0) {
        LOG_WARN("ozr", "task %u does not start: %d", t->fixed->task_id, rc);
        if (engine_task != 0) delete_engine_task(engine_task);
        return fail_start(t, rc);
    }
    const uint32_t id = t->fixed->task_id;
    const TASK_RECORD_FIXED* f = t->fixed;
    rc = change_table([&](SCHED_ENTRY* table) {
        // slot points into the published table; its index selects the same slot in the copy that
        // is being changed.
        SCHED_ENTRY& e = table[slot - g.table];
        std::memset(&e, 0, sizeof(e));
        e.info.task_type = task_record_type(f);
        e.info.state = OZR_TASK_STATE_RUNNING;
        e.info.file_size = f->file_size;
        e.info.downloaded_size = f->downloaded_size;
        e.task_id = id;
        e.engine_task = engine_task;
        e.task = t;
    });
    // The table stayed busy, so there is no entry for this engine task and no pass would ever
    // refresh or stop it; it is deleted at once.
    if (rc != 0) {
        delete_engine_task(engine_task);
        return fail_start(t, rc);
    }
    t->engine_task = reinterpret_cast<void*>(static_cast<uintptr_t>(engine_task));
    task_table_set_stop_time(t, 0);
    // Clears what an earlier failed run left, so that worth_retrying does not judge this run by an
    // old code.
    task_table_set_failure_code(t, 0);
    task_table_set_state(t, OZR_TASK_STATE_RUNNING);
    count_running();
    add_stored_resources(t, engine_task);
    return 0;
}

int32_t scheduler_set_max_running(uint32_t n) {
    if (n < 1 || n > SCHED_RUNNING_MAX) return ERR_INVALID_ARGUMENT;
    g.max_running = n;
    g.queue_exhausted = false;
    // Below the limit nothing has to stop, and the cleared flag lets the next pass use the added
    // slots.
    if (g.running < n || loading()) return 0;
    std::vector<uint32_t> ids = queue_ids();
    // Walks from the end of the queue, so the tasks at its front keep running. With 5 running and
    // a new limit of 3, the last two running ones go back to waiting.
    for (auto it = ids.rbegin(); it != ids.rend() && g.running > n; ++it) {
        TASK_HANDLE* t = task_table_find(*it);
        if (t == nullptr || entry_of(*it) == nullptr) continue;
        // Such cache tasks keep their slot, so more than n tasks may still be running afterwards.
        if (is_cache_task(t) && !t->cache_kept) continue;
        take_out(t);
        task_table_set_state(t, OZR_TASK_STATE_WAITING);
    }
    return 0;
}

uint32_t scheduler_max_running(void) { return g.max_running; }

int32_t scheduler_stop_newest(void) {
    TASK_HANDLE* newest = nullptr;
    for (const SCHED_ENTRY& e : g.table) {
        if (e.task_id == 0) continue;
        TASK_HANDLE* t = task_table_find(e.task_id);
        // With equal start times, which count whole seconds, the later slot in the table wins.
        if (t != nullptr && (newest == nullptr || t->fixed->start_time >= newest->fixed->start_time)) newest = t;
    }
    if (newest == nullptr) return OZR_ERR_INVALID_TASK_ID;
    take_out(newest);
    task_table_set_state(newest, OZR_TASK_STATE_WAITING);
    return 0;
}

// Also serves tasks that are not running, for which take_out does nothing. A task whose file turns
// out complete ends as a success and leaves the queue instead of being paused.
int32_t task_stop_and_pause(TASK_HANDLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    take_out(t);
    if (task_file_is_complete(t)) {
        task_table_set_state(t, OZR_TASK_STATE_SUCCESS);
        task_table_leave_queue(t);
    } else {
        task_table_set_state(t, OZR_TASK_STATE_PAUSED);
    }
    t->pause_requested = 0;
    t->return_to_waiting = 0;
    t->bt_tracking = nullptr;
    return 0;
}

int32_t scheduler_pause_all_waiting(void) {
    for (uint32_t id : queue_ids()) {
        TASK_HANDLE* t = task_table_find(id);
        if (t == nullptr || task_table_state(t) != OZR_TASK_STATE_WAITING) continue;
        // A waiting cache task kept only in memory has nothing worth pausing, so it is deleted.
        if (is_cache_task(t) && (t->fixed->flags & TASK_FLAG_MEMORY_ONLY)) {
            task_table_delete(id, 1);
            continue;
        }
        task_stop_and_pause(t);
    }
    // No waiting task is left, so passes can skip the queue until something clears the flag.
    g.queue_exhausted = true;
    return 0;
}

int32_t scheduler_forget_task(TASK_HANDLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    take_out(t);
    // Waits for the deletion, so that on return the engine has finished with the task and its
    // files and the caller can remove them.
    join_deleter();
    return 0;
}

int32_t scheduler_add_resource(uint32_t engine_task, const uint8_t* record, uint32_t length) {
    // The head takes 40 bytes. With three empty texts the shortest record that passes all the
    // checks has 43.
    if (engine_task == 0 || record == nullptr || length <= 40) return ERR_INVALID_ARGUMENT;
    // the texts follow the head, each ended by NUL
    const char* texts[3] = {};
    uint32_t lengths[3] = {};
    uint32_t at = 40;
    for (int i = 0; i < 3; ++i) {
        // The search stays inside the record, so a text without its NUL is refused instead of read
        // past the end. A URL of 20 characters covers 40 to 59 with its NUL at 60, and the
        // referrer starts at 61.
        const void* end = at < length ? std::memchr(record + at, '\0', length - at) : nullptr;
        if (end == nullptr) return ERR_INVALID_ARGUMENT;
        texts[i] = reinterpret_cast<const char*>(record + at);
        lengths[i] = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (record + at));
        at += lengths[i] + 1;
    }
    DOWNLOAD_TASK_RES_INFO info{};
    std::memcpy(&info.file_index, record + 4, 4);
    // The texts are not copied here: info points into record, which must stay valid during the
    // call.
    info.url = texts[0];
    info.url_len = lengths[0];
    info.ref = lengths[1] > 0 ? texts[1] : nullptr;
    info.ref_len = lengths[1];
    info.cookie = lengths[2] > 0 ? texts[2] : nullptr;
    info.cookie_len = lengths[2];
    return oz_add_task_resource(engine_task, &info);
}

uint32_t scheduler_running_count(void) { return g.running; }

int32_t scheduler_is_running(uint32_t task_id) { return entry_of(task_id) != nullptr ? 1 : 0; }

// Reads without the busy flag, so it is for the task-manager thread; others use
// scheduler_engine_task_of. 0 means not running.
uint32_t scheduler_engine_task(uint32_t task_id) {
    const SCHED_ENTRY* e = entry_of(task_id);
    return e != nullptr ? e->engine_task : 0;
}

// For threads other than the task manager's. It gives up after three attempts rather than hold up
// the caller, and *out is written only with status 0.
int32_t scheduler_get_running_info(uint32_t task_id, OZR_RUNNING_TASK_INFO* out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!take_busy(3)) return SCHED_ERR_TABLE_BUSY;
    int32_t rc = OZR_ERR_INVALID_TASK_ID;
    for (const SCHED_ENTRY& e : g.table) {
        // A lookup of 0 would otherwise match a free slot and return its zeroed figures.
        if (task_id != 0 && e.task_id == task_id) {
            *out = e.info;
            rc = 0;
            break;
        }
    }
    release_busy();
    return rc;
}

// The id is current only while the flag is held; the engine task may be stopped right after the
// return.
int32_t scheduler_engine_task_of(uint32_t task_id, uint32_t* engine_task) {
    if (engine_task == nullptr) return ERR_INVALID_ARGUMENT;
    if (!take_busy(3)) return SCHED_ERR_TABLE_BUSY;
    int32_t rc = OZR_ERR_INVALID_TASK_ID;
    for (const SCHED_ENTRY& e : g.table) {
        if (task_id != 0 && e.task_id == task_id) {
            *engine_task = e.engine_task;
            rc = 0;
            break;
        }
    }
    release_busy();
    return rc;
}

int32_t task_file_is_complete(TASK_HANDLE* t) {
    if (t == nullptr) return 0;
    SCHED_TASK_SNAPSHOT snapshot;
    // The status is not needed: a failed read leaves the directory or the name empty, which counts
    // as not complete, and torrents are judged by their sub-file records.
    scheduler_read_task(t, &snapshot);
    return task_snapshot_is_complete(t, snapshot);
}

// Judges a task by its snapshot and, for a single file, by what is on the disk. The answer is 1
// only when everything fits; an unknown size gives 0.
int32_t task_snapshot_is_complete(TASK_HANDLE* t, const SCHED_TASK_SNAPSHOT& snapshot) {
    if (t == nullptr) return 0;
    const TASK_RECORD_FIXED* f = t->fixed;
    if (f->file_size == 0) return 0;
    if (task_record_is_bt(f)) return snapshot.subfiles_complete ? 1 : 0;
    if (snapshot.dir.empty() || snapshot.name.empty()) return 0;
    std::string path = snapshot.dir;
    if (path.back() != '/') path += '/';
    path += snapshot.name;
    struct stat st {};
    // lstat does not follow a link, so a symbolic link under the file's name does not count. The
    // size must match to the byte.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != f->file_size) {
        return 0;
    }
    // the download file goes only when every block was checked and the file renamed
    struct stat vx {};
    // For "film.mkv" of the right size, an existing "film.mkv.vx" beside it means the download is
    // still going on, since a file can have its full size before all its data is there.
    return ::lstat((path + ".vx").c_str(), &vx) == 0 ? 0 : 1;
}
