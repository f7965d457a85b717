// BitTorrent tasks.
#include "engine/p2p/bt_task.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/engine_call.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/res_query.h"
#include "engine/p2p/bt_accelerate.h"
#include "engine/p2p/bt_magnet.h"
#include "engine/p2p/bt_tracker.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "bt_task";
constexpr uint32_t kPoolCount = 5;
// The engine's table has a slot for every task its list can hold.
constexpr uint32_t kSlots = OZ_MAX_TASKS + 1;
// A magnet task selects at most this many files, none below this size.
constexpr uint32_t kMagnetMaxFiles = 300;
// The bound itself is allowed: a file of 512 bytes is taken, one of 511 is left out.
constexpr uint64_t kMagnetMinFileSize = 512;
constexpr const char kPaddingPrefix[] = "_____padding_file";
constexpr uint32_t kMagnetMode = 5;  // the reader's default encoding mode

// What the download manager's thread reads of a published table.
struct Slot {
    // A null lock means that no task holds the slot, so a reader tests it before anything else.
    // The table and its count belong together and are read with that lock held.
    std::atomic<FLAG_LOCK*> lock{nullptr};
    std::atomic<BT_SUB_FILE_INFO*> table{nullptr};
    std::atomic<uint32_t> count{0};
};

// Indexed by a task's slot number. A magnet task can be registered here before its table exists;
// its slot then has a lock but a null table, and look-ups answer BT_ERR_NO_SUB_FILE.
Slot g_slots[kSlots];
MPOOL* g_pool = nullptr;
MPOOL* g_sub_pool = nullptr;

DOWNLOAD_TASK* head_of(BT_TASK* t) { return &t->head; }
CONNECT_MANAGER* cm_of(BT_TASK* t) { return &t->head.connect_manager; }
BT_DATA_MANAGER* dm_of(BT_TASK* t) { return &t->data_manager; }

// Stays true for a magnet task whose build failed, because data_ready is set only as the last step
// of build_data. Callers use it to keep away from the dispatcher, connections and data manager,
// which are not set up before that.
bool waiting_for_metadata(const BT_TASK* t) { return t->is_magnet != 0 && t->data_ready == 0; }

// A setting, read each time it is used; fallback when it is not stored.
int32_t setting_or(const char* key, int32_t fallback) {
    // The return value decides, not v: a failed read yields the fallback whatever the call left in
    // v.
    int32_t v = fallback;
    return settings_get_int(key, &v) == 0 ? v : fallback;
}

// Handed to connect_manager_init_bt together with the data manager as owner, so the cast here must
// match the owner passed in build_data.
int32_t forget_resource(void* owner, RESOURCE* res) {
    return bt_data_manager_on_resource_removed(static_cast<BT_DATA_MANAGER*>(owner), res);
}

// Null while the task has no torrent, as in a magnet task that still waits for its metadata.
const uint8_t* info_hash_of(BT_TASK* t) {
    const uint8_t* h = nullptr;
    if (t->torrent != nullptr) torrent_get_info_hash(t->torrent, &h);
    return h;
}

// The map holds pointers to indexes and compares the numbers behind them, so the address of a
// local index serves for the search. The stored key is the record's own file_index; that field
// must not change while the record is in the map.
BT_SUB_FILE* find_sub(BT_TASK* t, uint32_t index) {
    void* v = nullptr;
    return map_find(&t->sub_files, &index, &v) == 0 ? static_cast<BT_SUB_FILE*>(v) : nullptr;
}

// ---- reports ----

void fill_report(BT_TASK* t, REPORTER_BT_TASK* r, REPORTER_BT_SUB_FILE* sub, uint32_t file_index) {
    // Without a sub-file record only the task's part is filled and r->sub_file stays null from the
    // clearing. With one, r points at the caller's sub, so both must live until the report has
    // been sent.
    DOWNLOAD_TASK* h = head_of(t);
    BT_DATA_MANAGER* dm = dm_of(t);
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    download_task_report_head(h, t, &r->head);
    r->head.query_timing = t->hub_stat.timing;
    const uint8_t* hash = info_hash_of(t);
    if (hash != nullptr) std::memcpy(r->info_hash, hash, 20);
    const char* title = nullptr;
    torrent_get_title(t->torrent, &title);
    r->title = title;
    r->file_count = torrent_get_file_num(t->torrent);
    r->total_size = torrent_get_file_total_size(t->torrent);
    r->piece_size = torrent_get_piece_size(t->torrent);
    bt_data_manager_get_download_stat(dm, &r->counters[0], &r->counters[1], &r->counters[2]);
    r->vod_mode = bt_data_manager_is_vod_mode(dm);
    if (sub == nullptr) return;
    std::memset(static_cast<void*>(sub), 0, sizeof(*sub));
    const auto i = static_cast<int32_t>(file_index);
    sub->file_index = file_index;
    TORRENT_FILE_INFO* info = nullptr;
    if (torrent_get_file_info(t->torrent, file_index, &info) == 0 && info != nullptr) {
        sub->offset = info->offset;
        sub->size = info->size;
        sub->path = info->path;
    }
    // These calls answer 1 when the id is available; any other result, an error code included,
    // becomes known = 0, which tells the reader of the report to disregard the bytes.
    sub->cid.known = bt_data_manager_get_sub_file_cid(dm, i, sub->cid.bytes) == 1 ? 1 : 0;
    sub->gcid_calc.known = bt_data_manager_calc_sub_file_gcid(dm, i, sub->gcid_calc.bytes) == 1 ? 1 : 0;
    sub->gcid.known = bt_data_manager_get_sub_file_gcid(dm, i, sub->gcid.bytes) == 1 ? 1 : 0;
    sub->block_size = bt_data_manager_get_sub_file_block_size(dm, i);
    // Unlike the ids above, the block hashes are not copied into the report: it takes a pointer to
    // them along with their count.
    sub->bcid.known = bt_data_manager_get_sub_file_bcid(dm, i, &sub->bcid.block_count, &sub->bcid.hashes) == 1 ? 1 : 0;
    sub->download_time = bt_data_manager_get_sub_file_download_time(dm, i);
    bt_data_manager_get_sub_file_download_stat(dm, i, &sub->counters[0], &sub->counters[1], &sub->counters[2], nullptr);
    sub->pipe_type_stat = bt_data_manager_get_sub_file_stat(dm, i);
    sub->connect_stat = connect_manager_get_stat(cm_of(t), i);
    sub->status = static_cast<uint32_t>(bt_data_manager_get_sub_file_status(dm, i));
    sub->completing = static_cast<uint32_t>(bt_data_manager_is_sub_file_completing(dm, i));
    sub->error_code = static_cast<uint32_t>(bt_data_manager_get_sub_file_err_code(dm, i));
    sub->percent = bt_data_manager_get_sub_file_percent(dm, i);
    r->sub_file = sub;
}

// ---- timers ----

int32_t on_reannounce_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    // Any code but a timeout returns before user_data is read, so a call for a timer that did not
    // run out never touches the task.
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* t = static_cast<BT_TASK*>(info->user_data);
    // A non-zero id means that a timer is pending. It is cleared as soon as the timer fires;
    // otherwise on_tracker_result would take it for a live one and start no other.
    t->reannounce_timer = 0;
    // While a query runs no timer is started here, since on_tracker_result starts one when the
    // result comes.
    if (t->head.status != TASK_STATUS_RUNNING || t->tracker_state == BT_QUERY_RUNNING) return 0;
    // The trackers are asked again only when the connect manager can take more resources and this
    // task needs peers. Otherwise the timer is started once more and the question is put again
    // after BT_REANNOUNCE_MS.
    if (connect_manager_can_add_res() == 1 && connect_manager_need_peer_res(cm_of(t), -1) == 1) {
        bt_task_announce_trackers(t);
        return 0;
    }
    if (asyn_start_timer(on_reannounce_timer, 1, BT_REANNOUNCE_MS, 0, t, &t->reannounce_timer) != 0) {
        t->reannounce_timer = 0;
    }
    return 0;
}

// Each tracker queued by bt_task_announce_trackers gets this same callback, so one round can bring
// several results. Each sets tracker_state anew, so the state shows the latest one, while the
// timer is started by the first and left alone by the others. Results that arrive when the task is
// not running are dropped.
void on_tracker_result(void* task, int32_t code) {
    auto* t = static_cast<BT_TASK*>(task);
    if (t == nullptr || t->head.status != TASK_STATUS_RUNNING) return;
    if (code != 0) {
        t->tracker_state = BT_QUERY_FAILED;
    } else {
        t->tracker_state = BT_QUERY_ANSWERED;
        connect_manager_dispatch(cm_of(t));
    }
    if (t->reannounce_timer != 0) return;
    const int32_t ret = asyn_start_timer(on_reannounce_timer, 1, BT_REANNOUNCE_MS, 0, t, &t->reannounce_timer);
    // Without this timer the trackers would not be asked again, so the task fails with the timer's
    // own error code.
    if (ret != 0) {
        t->reannounce_timer = 0;
        download_task_set_failed(head_of(t), static_cast<uint32_t>(ret));
    }
}

// Clearing the id along with the cancel makes a second call do nothing, so stopping and then
// destroying a task may both come through here.
void cancel_timer(uint32_t* id) {
    if (*id != 0) asyn_cancel_timer(*id);
    *id = 0;
}

// The tracker queries are cancelled whatever tracker_state says, because the first answer already
// moves it off BT_QUERY_RUNNING while other trackers may still be outstanding. Only a running
// state becomes BT_QUERY_ENDED; an earlier answer or failure stays visible.
void cancel_queries(BT_TASK* t) {
    bt_task_cancel_bt_hub_queries(t);
    res_query_cancel(t, RES_QUERY_HUB_BT_TRACKER);
    if (t->tracker_state == BT_QUERY_RUNNING) t->tracker_state = BT_QUERY_ENDED;
    cancel_timer(&t->reannounce_timer);
    if (t->dht_state == BT_QUERY_RUNNING) {
        res_query_cancel(t, RES_QUERY_HUB_DHT);
        t->dht_state = BT_QUERY_ENDED;
    }
}

// ---- the published table ----

BT_SUB_FILE_INFO* find_info(BT_SUB_FILE_INFO* table, uint32_t count, uint32_t index) {
    // A binary search, which needs the order by file_index that make_table sets up. It lands on
    // the first entry not below the index: in a table of 2, 5 and 9, asking for 6 lands on 9,
    // whose index differs, so the result is null. An empty table gives null as well.
    BT_SUB_FILE_INFO* end = table + count;
    BT_SUB_FILE_INFO* at =
        std::lower_bound(table, end, index, [](const BT_SUB_FILE_INFO& a, uint32_t i) { return a.file_index < i; });
    return at != end && at->file_index == index ? at : nullptr;
}

// Copies one record into the table the other thread reads. The lock is tried once, so the engine
// thread never waits here; on ERR_FLAG_LOCK_BUSY the callers leave s->published set and the copy
// can be made later. The entry's file_index is not written, as the table is sorted by it.
int32_t publish_sub_file(BT_TASK* t, BT_SUB_FILE* s) {
    if (t->table_lock == nullptr) return 0;
    if (flag_lock_try_first(t->table_lock, nullptr) != 0) return ERR_FLAG_LOCK_BUSY;
    BT_SUB_FILE_INFO* info = find_info(t->table, t->table_count, s->file_index);
    if (info != nullptr) {
        info->size = s->size;
        info->received_bytes = s->received;
        info->written_bytes = s->written;
        info->percent = s->percent;
        info->status = s->status;
        info->hub_state = s->hub_state;
        info->error_code = static_cast<uint32_t>(s->error_code);
        info->hub_data_valid = s->hub_data_valid;
        info->acceleration_state = s->acceleration_state;
    }
    flag_lock_release_first(t->table_lock);
    return info != nullptr ? 0 : BT_ERR_NO_SUB_FILE;
}

// Takes the table's lock as first party, trying a few times.
bool lock_table(FLAG_LOCK* lock) {
    // Four tries with a sleep of one millisecond after each failure, so a lock that stays busy
    // holds the engine thread for about 4 ms before the caller is told false.
    for (int i = 0; i < 4; ++i) {
        if (flag_lock_try_first(lock, nullptr) == 0) return true;
        pw_sleep_ms(1);
    }
    return false;
}

// Makes the published table of the selected indexes (sorted).
int32_t make_table(BT_TASK* t) {
    // Only the table is sorted; t->selected keeps the caller's order. The cleared entries read as
    // BT_SUB_WAITING, which is 0, until the first publish_sub_file fills them.
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(BT_SUB_FILE_INFO) * t->selected_count, &mem);
    if (ret != 0) return ret;
    auto* table = static_cast<BT_SUB_FILE_INFO*>(mem);
    std::memset(table, 0, sizeof(BT_SUB_FILE_INFO) * t->selected_count);
    for (uint32_t i = 0; i < t->selected_count; ++i) table[i].file_index = t->selected[i];
    std::sort(table, table + t->selected_count,
              [](const BT_SUB_FILE_INFO& a, const BT_SUB_FILE_INFO& b) { return a.file_index < b.file_index; });
    // Table and count change under one hold of the lock, so a reader cannot pair the new table
    // with the old count. A task that is not registered yet has slot -1 and is published later by
    // bt_task_register_sub_file_table; a magnet task may already have its slot, and then the
    // stores below make the table visible.
    if (t->table_lock != nullptr && !lock_table(t->table_lock)) {
        pw_free(table);
        return ERR_FLAG_LOCK_BUSY;
    }
    t->table = table;
    t->table_count = t->selected_count;
    if (t->slot >= 0) {
        g_slots[t->slot].table.store(table);
        g_slots[t->slot].count.store(t->table_count);
    }
    if (t->table_lock != nullptr) flag_lock_release_first(t->table_lock);
    return 0;
}

// ---- building ----

void free_sub_files(BT_TASK* t) {
    // The map's keys lie inside the records freed here, so no look-up or insertion may come
    // between this loop and map_clear.
    for (MAP_NODE* n = t->sub_files.header.left; n != &t->sub_files.header; n = map_next(&t->sub_files, n)) {
        mpool_free(g_sub_pool, static_cast<PAIR*>(n->data)->value);
    }
    map_clear(&t->sub_files);
}

// Reads the .torrent twice: the prescan finds the encoding and the title, then the parse fills a
// torrent created with that knowledge. The torrent receives the address of t->selection, so both
// callers fill that set with keep_selection beforehand.
int32_t load_torrent(BT_TASK* t, const char* path, uint32_t mode) {
    uint32_t encoding = 0, count = 0;
    char title[TORRENT_TITLE_SIZE];
    uint32_t title_len = sizeof(title);
    int32_t ret = torrent_prescan(path, mode, &encoding, &count, title, &title_len);
    if (ret != 0) return ret;
    ret = torrent_create(&t->torrent, mode, &t->selection);
    if (ret != 0) return ret;
    torrent_set_title(t->torrent, title, title_len);
    torrent_set_encoding(t->torrent, encoding);
    ret = torrent_parse_file(t->torrent, path);
    // The pointer is cleared with the torrent because the clean-up paths take a non-null
    // t->torrent as one they still have to destroy.
    if (ret != 0) {
        torrent_destroy(t->torrent);
        t->torrent = nullptr;
    }
    return ret;
}

// Keeps the selection: the indexes in the caller's order and the set over
// them; 15364 for none or one twice.
int32_t keep_selection(BT_TASK* t, const uint32_t* selected, uint32_t count) {
    if (selected == nullptr || count == 0) return BT_ERR_NO_SUB_FILE;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(uint32_t) * count, &mem);
    if (ret != 0) return ret;
    t->selected = static_cast<uint32_t*>(mem);
    // The caller's list is copied, so it may be freed right after the call. The set below holds
    // pointers into this copy, which must therefore stay in place for as long as the set has
    // entries.
    std::memcpy(t->selected, selected, sizeof(uint32_t) * count);
    t->selected_count = count;
    for (uint32_t i = 0; i < count; ++i) {
        void* found = nullptr;
        // The set catches repeats: with 3, 7, 3 the third look-up finds the first 3 and the
        // selection is refused. The array and the partly filled set stay with the task, where
        // drop_selection clears them.
        if (set_find(&t->selection, &t->selected[i], &found) == 0 && found != nullptr) return BT_ERR_NO_SUB_FILE;
        ret = set_insert(&t->selection, &t->selected[i]);
        if (ret != 0) return ret;
    }
    return 0;
}

// Pad files (BEP 47) leave the selection: they are zeros that fill pieces,
// never files of the download. 15364 when nothing else was selected.
int32_t drop_pad_files(BT_TASK* t) {
    // The array is compacted in place. kept never runs ahead of i, so no index is overwritten
    // before it was read: with 4, 0, 2 and file 0 a pad file, the array becomes 4, 2.
    uint32_t kept = 0;
    for (uint32_t i = 0; i < t->selected_count; ++i) {
        TORRENT_FILE_INFO* f = nullptr;
        torrent_get_file_info(t->torrent, t->selected[i], &f);
        // An index for which there is no file information is not dropped here; make_sub_files
        // refuses it when it lies beyond the file count.
        if (f != nullptr && f->pad != 0) continue;
        t->selected[kept++] = t->selected[i];
    }
    // Nothing was dropped, so no index moved and the set still points at the right elements.
    if (kept == t->selected_count) return 0;
    // The set points into the array: it is made again over the kept indexes.
    set_clear(&t->selection);
    t->selected_count = kept;
    for (uint32_t i = 0; i < kept; ++i) {
        const int32_t ret = set_insert(&t->selection, &t->selected[i]);
        if (ret != 0) return ret;
    }
    return kept > 0 ? 0 : BT_ERR_NO_SUB_FILE;
}

void drop_selection(BT_TASK* t) {
    // The set goes first, since its entries point into the array freed next.
    set_clear(&t->selection);
    pw_free(t->selected);
    t->selected = nullptr;
    t->selected_count = 0;
}

// Makes one record for each selected index and adds up their sizes. On a failure part way, the
// records already in the map stay there and the caller frees them with free_sub_files.
int32_t make_sub_files(BT_TASK* t) {
    const uint32_t files = torrent_get_file_num(t->torrent);
    if (t->selected_count == 0 || t->selected_count > files) return BT_ERR_NO_SUB_FILE;
    const int64_t min_kib = setting_or("bt.min_bt_accelerate_file_size", 0);
    uint64_t total = 0;
    for (uint32_t i = 0; i < t->selected_count; ++i) {
        const uint32_t index = t->selected[i];
        // Both ends of the index are guarded here: one at or beyond the file count is refused, and
        // so is one that already has a record.
        if (index >= files || find_sub(t, index) != nullptr) return BT_ERR_NO_SUB_FILE;
        void* mem = nullptr;
        int32_t ret = mpool_alloc(g_sub_pool, &mem);
        if (ret != 0) return ret;
        auto* s = static_cast<BT_SUB_FILE*>(mem);
        std::memset(s, 0, sizeof(*s));
        s->file_index = index;
        const char* name = nullptr;
        torrent_get_file_name_ptr(t->torrent, index, &name);
        s->name = name;
        s->name_len = name != nullptr ? static_cast<uint32_t>(std::strlen(name)) : 0;
        torrent_get_file_size(t->torrent, index, &s->size);
        // A mark that the table is behind, not that it is up to date: non-zero means the record
        // still has to be copied by publish_sub_file, and it is cleared once that is done.
        s->published = 1;
        // The setting counts KiB and a negative value is taken as 0. With 100, the limit is 102400
        // bytes: a file of exactly that size starts with its acceleration ended, one of 102401
        // does not. With the fallback of 0 only empty files are ruled out.
        if (s->size <= uint64_t(min_kib < 0 ? 0 : min_kib) * 1024) s->acceleration_state = BT_ACCEL_ENDED;
        PAIR pair{&s->file_index, s};
        ret = map_insert(&t->sub_files, &pair);
        if (ret != 0) {
            // The record is not in the map, so free_sub_files would not reach it; it has to be
            // freed here.
            mpool_free(g_sub_pool, s);
            return ret;
        }
        total += s->size;
    }
    // The task's size is that of the selected files, not of the whole torrent.
    t->head.file_size = total;
    return 0;
}

// Tasks started and not stopped: the ones an incoming peer may join.
std::vector<BT_TASK*> g_started;

// Does nothing for a task that is not in the list, so stop, destroy and the freeing of the record
// can each call it.
void forget_started(BT_TASK* t) {
    g_started.erase(std::remove(g_started.begin(), g_started.end(), t), g_started.end());
}

// Frees a record at any stage of its building, relying on bt_task_alloc having cleared it and set
// the slot to -1. The slot is emptied before the lock and the table go. The magnet, the connect
// manager and the data manager are not handled here: the caller must have released or closed them
// first.
void free_task_record(BT_TASK* t) {
    forget_started(t);
    if (t->slot >= 0 && t->slot < static_cast<int32_t>(kSlots)) {
        g_slots[t->slot].table.store(nullptr);
        g_slots[t->slot].count.store(0);
        g_slots[t->slot].lock.store(nullptr);
    }
    if (t->table_lock != nullptr) flag_lock_destroy(t->table_lock);
    pw_free(t->table);
    free_sub_files(t);
    drop_selection(t);
    if (t->torrent != nullptr) torrent_destroy(t->torrent);
    pw_free(t->save_folder);
    mpool_free(g_pool, t);
}

// Steps 5 to 10 of a creation from a loaded torrent; pending on a failure
// after the data manager began.
int32_t build_data(BT_TASK* t, uint32_t* pending) {
    // Until bt_data_manager_init succeeds, a failure leaves pending untouched and the caller may
    // free the task at once. After that the data manager has to close first, and freeing the task
    // is left to bt_task_finish_release. The dispatcher comes last because it is given the
    // operations of the data manager and the connect manager.
    int32_t ret = make_table(t);
    if (ret != 0) return ret;
    torrent_get_trackers(t->torrent, &t->trackers);
    ret = make_sub_files(t);
    if (ret != 0) return ret;
    ret = connect_manager_init_bt(cm_of(t), dm_of(t), forget_resource);
    if (ret != 0) return ret;
    ret = bt_data_manager_init(dm_of(t), t, t->torrent, t->selected, t->selected_count, t->save_folder,
                               t->save_folder_len);
    if (ret != 0) {
        connect_manager_uninit(cm_of(t));
        return ret;
    }
    DISPATCHER_DATA_OPS ops{};
    ret = bt_data_manager_get_dispatcher_ops(dm_of(t), &ops);
    if (ret == 0) ret = dispatcher_init(&t->head.dispatcher, &ops, cm_of(t));
    if (ret != 0) {
        // The data manager began, so its closing may outlast this call. data_closing makes
        // bt_task_destroy answer OZ_ERR_RELEASE_PENDING instead of freeing a record the data
        // manager still lives in.
        connect_manager_uninit(cm_of(t));
        bt_data_manager_uninit(dm_of(t));
        t->data_closing = 1;
        *pending = 1;
        return ret;
    }
    std::memset(&t->hub_stat, 0, sizeof(t->hub_stat));
    // Set last: timers, found peers, incoming peers and gcid look-ups test this flag before they
    // use the data manager or the connections.
    t->data_ready = 1;
    return 0;
}

// Copied by length, so the caller's folder needs no terminator; the copy gets one.
int32_t keep_folder(BT_TASK* t, const char* folder, uint32_t len) {
    void* mem = nullptr;
    const int32_t ret = pw_malloc(len + 2, &mem);
    if (ret != 0) return ret;
    t->save_folder = static_cast<char*>(mem);
    std::memcpy(t->save_folder, folder, len);
    t->save_folder_len = len;
    t->save_folder[len] = '\0';
    return 0;
}

// The files a magnet task takes: every file except padding and tiny ones,
// at most 300; 15415 when none is left.
int32_t magnet_selection(const char* path, uint32_t** out, uint32_t* count) {
    OZR_TORRENT_INFO* info = nullptr;
    int32_t ret = torrent_read_summary(path, kMagnetMode, &info);
    if (ret != 0) return ret;
    void* mem = nullptr;
    // Room for one index at least, so a torrent without files does not ask for zero bytes. It then
    // ends below with n at 0 and BT_ERR_METADATA_FAILED.
    ret = pw_malloc(sizeof(uint32_t) * (info->file_count > 0 ? info->file_count : 1), &mem);
    if (ret != 0) {
        torrent_free_summary(info);
        return ret;
    }
    auto* list = static_cast<uint32_t*>(mem);
    uint32_t n = 0;
    // The list holds file indexes of the torrent in rising order. For files of 100, 600 and 512
    // bytes, none of them padding, it becomes 1, 2. The loop ends at 300 accepted files, however
    // many were skipped before.
    for (uint32_t i = 0; i < info->file_count && n < kMagnetMaxFiles; ++i) {
        const TORRENT_FILE_INFO& f = info->files[i];
        const char* name = f.name != nullptr ? f.name : "";
        // Padding is known by the torrent's own flag or by the start of the name. The size less
        // one leaves out the literal's terminator, so a name with more text after the prefix
        // matches too.
        if (f.pad != 0 || std::strncmp(name, kPaddingPrefix, sizeof(kPaddingPrefix) - 1) == 0) continue;
        if (f.size < kMagnetMinFileSize) continue;
        list[n++] = i;
    }
    // Freed only now, because f and its name point into the summary; the list keeps plain numbers
    // and does not need it.
    torrent_free_summary(info);
    if (n == 0) {
        pw_free(list);
        return BT_ERR_METADATA_FAILED;
    }
    *out = list;
    *count = n;
    return 0;
}

// The metadata is there: the task builds itself from the .torrent and starts.
int32_t build_from_magnet(BT_TASK* t) {
    // Takes the steps of an ordinary creation with the torrent that the magnet fetched.
    // drop_pad_files is not among them, since magnet_selection already passes over pad files.
    char path[BT_MAGNET_PATH_MAX + 64];
    int32_t ret = bt_magnet_get_torrent_path(t->magnet, path, sizeof(path));
    uint32_t* selected = nullptr;
    uint32_t count = 0;
    if (ret == 0) ret = magnet_selection(path, &selected, &count);
    if (ret == 0) {
        ret = keep_selection(t, selected, count);
        // keep_selection made its own copy, so the list is freed whether that call succeeded or
        // not.
        pw_free(selected);
    }
    if (ret == 0) ret = load_torrent(t, path, kMagnetMode);
    uint32_t pending = 0;
    if (ret == 0) ret = build_data(t, &pending);
    if (ret != 0) {
        // The real code goes to the log only; the caller gets BT_ERR_METADATA_FAILED for whichever
        // step failed.
        LOG_WARN(kLog, "task from the magnet's torrent failed (%d)", ret);
        // What was built before the data manager goes again; a data manager
        // that began keeps closing and the task stays failed.
        if (pending == 0 && t->data_ready == 0) {
            free_sub_files(t);
            if (t->torrent != nullptr) torrent_destroy(t->torrent);
            t->torrent = nullptr;
            t->trackers = nullptr;
        }
        return BT_ERR_METADATA_FAILED;
    }
    // Released only after a complete build; after a failed one bt_task_update_info does it.
    // is_magnet stays 1 from here on, and data_ready is what tells a built task from a waiting
    // one.
    bt_magnet_release(t->magnet);
    t->magnet = nullptr;
    return 0;
}

// Works in two halves: it takes over the sub-file's figures from the data manager until a final
// status is reached, then copies the record into the published table if it is marked. A completed
// or failed record skips the first half but may still have its last figures to publish.
void refresh_sub_file(BT_TASK* t, BT_SUB_FILE* s) {
    if (s->status != BT_SUB_COMPLETED && s->status != BT_SUB_FAILED) {
        BT_DATA_MANAGER* dm = dm_of(t);
        const auto i = static_cast<int32_t>(s->file_index);
        const int32_t status = bt_data_manager_get_sub_file_status(dm, i);
        const uint32_t was = s->status;
        // A negative answer is an error code, not a status, and counts as waiting.
        s->status = status < 0 ? BT_SUB_WAITING : static_cast<uint32_t>(status);
        if (s->status != BT_SUB_WAITING) {
            // When the hub query failed, error_code keeps what it held and is not replaced by the
            // sub-file's own code.
            if (s->hub_state != BT_QUERY_FAILED) s->error_code = bt_data_manager_get_sub_file_err_code(dm, i);
            s->percent = bt_data_manager_get_sub_file_percent(dm, i);
            s->received = bt_sub_file_manager_get_received(&dm->sub_files, s->file_index);
            s->written = bt_sub_file_manager_get_written(&dm->sub_files, s->file_index);
            if (s->acceleration_state == BT_ACCEL_RUNNING) {
                CONNECT_MANAGER* cm = cm_of(t);
                BT_SUB_FILE_STATE* st = bt_sub_file_manager_find(&dm->sub_files, s->file_index);
                // Only this pass sees the change to a final status, as the test at the top skips
                // the record from then on; the acceleration has to be ended now. A sub-file still
                // being opened that already has bytes gets its idle time restarted instead, so the
                // opening does not count as idleness. Otherwise an idle timeout ends the
                // acceleration.
                if (s->status == BT_SUB_COMPLETED || s->status == BT_SUB_FAILED) {
                    bt_task_end_acceleration(t, s->file_index);
                } else if (st != nullptr && st->open_state == BT_SUB_OPENING && s->received > 0) {
                    connect_manager_reset_idle_timeout(cm, i);
                } else if (connect_manager_is_idle_timeout(cm, i) == 1) {
                    bt_task_end_acceleration(t, s->file_index);
                }
            }
        } else if (s->acceleration_state == BT_ACCEL_RUNNING) {
            bt_task_end_acceleration(t, s->file_index);
            // Written after the call, so that NONE is the state that remains for a sub-file that
            // went back to waiting.
            s->acceleration_state = BT_ACCEL_NONE;
        }
        if (was != s->status) s->published = 1;
    }
    if (s->published == 0) return;
    // A downloading record keeps its mark and is copied at each refresh, because its figures keep
    // moving. Other records are copied once after a change of status; if the lock was busy, the
    // mark stays and the next refresh tries again.
    if (publish_sub_file(t, s) == 0 && s->status != BT_SUB_DOWNLOADING) s->published = 0;
}

}  // namespace

// ---- module ----

int32_t bt_task_module_init() {
    int32_t ret = mpool_create(sizeof(BT_TASK), kPoolCount, 0, &g_pool);
    if (ret == 0) ret = mpool_create(sizeof(BT_SUB_FILE), 64, 0, &g_sub_pool);
    // The uninit tests each pool, so it also clears up when only the first one was made.
    if (ret != 0) bt_task_module_uninit();
    return ret;
}

int32_t bt_task_module_uninit() {
    if (g_sub_pool != nullptr) mpool_destroy(g_sub_pool);
    if (g_pool != nullptr) mpool_destroy(g_pool);
    // With the pools null, bt_task_alloc answers ERR_NOT_SUPPORTED until the module is initialised
    // again.
    g_sub_pool = nullptr;
    g_pool = nullptr;
    for (Slot& s : g_slots) {
        s.lock.store(nullptr);
        s.table.store(nullptr);
        s.count.store(0);
    }
    return 0;
}

// ---- life ----

int32_t bt_task_alloc(BT_TASK** task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    *task = nullptr;
    if (g_pool == nullptr) return ERR_NOT_SUPPORTED;
    void* mem = nullptr;
    const int32_t ret = mpool_alloc(g_pool, &mem);
    if (ret != 0) return ret;
    auto* t = static_cast<BT_TASK*>(mem);
    // The clean-up code depends on this clearing: a null pointer or a zero timer id means that the
    // part was never made.
    std::memset(static_cast<void*>(t), 0, sizeof(*t));
    map_init(&t->sub_files, torrent_index_compare);
    map_init(&t->accelerations, torrent_index_compare);
    list_init(&t->hub_queries);
    set_init(&t->selection, torrent_index_compare);
    // Slot 0 is a valid one, so a task without a slot needs -1.
    t->slot = -1;
    *task = t;
    return 0;
}

int32_t bt_task_create(void* call, BT_TASK* task, uint32_t* pending) {
    if (pending != nullptr) *pending = 0;
    auto* c = static_cast<OZ_CREATE_BT_CALL*>(call);
    if (c == nullptr) return ERR_INVALID_ARGUMENT;
    // Filled by position: the values must stand in the order of the fields of BT_TASK_PARAM.
    BT_TASK_PARAM p{c->torrent_path, c->torrent_path_len, c->directory,     c->directory_len,
                    c->selected,     c->selected_count,   c->encoding_mode, c->task_id};
    return bt_task_create_with(&p, task, pending);
}

int32_t bt_task_create_with(const BT_TASK_PARAM* param, BT_TASK* task, uint32_t* pending) {
    if (pending != nullptr) *pending = 0;
    if (param == nullptr || task == nullptr || param->torrent_path == nullptr || param->save_folder == nullptr)
        return ERR_INVALID_ARGUMENT;
    BT_TASK* t = task;
    // Once the arguments are accepted, a failure frees the task record here, so the caller must
    // not use it again. The exception is a failure with pending set to 1, where the record lives
    // on until the data manager has closed.
    download_task_init(head_of(t), DOWNLOAD_TASK_BT);
    t->head.failure_code = 0;
    uint32_t later = 0;
    int32_t ret = 0;
    char folder[1024];
    // The buffer leaves room for 1023 characters and a terminator; a longer folder is reported
    // like one that does not exist.
    if (param->save_folder_len >= sizeof(folder)) {
        ret = TASK_ERR_PATH_MISSING;
    } else {
        std::memcpy(folder, param->save_folder, param->save_folder_len);
        folder[param->save_folder_len] = '\0';
        if (pw_dir_exists(folder) != 1) ret = TASK_ERR_PATH_MISSING;
    }
    if (ret == 0) ret = keep_folder(t, param->save_folder, param->save_folder_len);
    // Made before the magnet branch, so a magnet task can be registered with its lock while it has
    // no table yet.
    if (ret == 0) ret = flag_lock_create(nullptr, &t->table_lock);
    if (ret == 0 && bt_magnet_is_link(param->torrent_path, param->torrent_path_len) == 1) {
        // A magnet task: the rest is built once the metadata is there.
        t->is_magnet = 1;
        uint8_t hash[20];
        ret = bt_magnet_parse(param->torrent_path, param->torrent_path_len, hash, nullptr);
        // The info hash stands in the link itself, so a second task for the same torrent is
        // refused before the magnet starts to fetch anything.
        if (ret == 0 && engine_host_has_bt_task_with_info_hash(hash) == 1) ret = TASK_ERR_SAME_FILE;
        if (ret == 0)
            ret = bt_magnet_create(&t->magnet, t, param->torrent_path, param->torrent_path_len, t->save_folder,
                                   t->save_folder_len);
        if (ret != 0) {
            // free_task_record does not release the magnet, so that has to come first.
            bt_magnet_release(t->magnet);
            t->magnet = nullptr;
            free_task_record(t);
        }
        return ret;
    }
    // Each step runs only while ret is 0, so ret keeps the first failure. The selection must exist
    // before load_torrent, which passes the set on, and pad files can only be told apart after the
    // parse.
    if (ret == 0) ret = keep_selection(t, param->selected, param->selected_count);
    char path[OZ_TORRENT_PATH_BUF];
    if (ret == 0) {
        if (param->torrent_path_len >= sizeof(path)) {
            ret = BT_ERR_FILE_MISSING;
        } else {
            std::memcpy(path, param->torrent_path, param->torrent_path_len);
            path[param->torrent_path_len] = '\0';
        }
    }
    if (ret == 0) ret = load_torrent(t, path, param->encoding_mode);
    if (ret == 0) ret = drop_pad_files(t);
    // The info hash is known only after the parse. The test still comes before build_data, so a
    // second task for the same torrent never sets up sub-files over those of the first.
    if (ret == 0 && engine_host_has_bt_task_with_info_hash(info_hash_of(t)) == 1) ret = TASK_ERR_SAME_FILE;
    if (ret == 0) ret = build_data(t, &later);
    if (ret != 0) {
        if (later != 0) {
            // The data manager closes its sub-files; the record goes then.
            if (pending != nullptr) *pending = 1;
            return ret;
        }
        free_task_record(t);
    }
    return ret;
}

int32_t bt_task_start(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_TASK* t = task;
    // Nothing can be started without the torrent. The status alone makes bt_task_update_info poll
    // the magnet, and that calls this function again once the task is built.
    if (waiting_for_metadata(t)) {
        t->head.status = TASK_STATUS_RUNNING;
        return 0;
    }
    // The results of both calls are ignored: a task whose trackers or DHT cannot be asked starts
    // all the same. Only the clock or the dispatcher can make the start fail.
    bt_task_announce_trackers(t);
    bt_task_start_dht(t);
    int32_t ret = pw_time(&t->head.start_time);
    if (ret == 0) ret = dispatcher_start(&t->head.dispatcher);
    if (ret != 0) {
        // The queries are already under way, so they are withdrawn before the task is marked as
        // failed.
        cancel_queries(t);
        download_task_set_failed(head_of(t), static_cast<uint32_t>(ret));
        return ret;
    }
    t->head.status = TASK_STATUS_RUNNING;
    // A task started twice must stand in the list once.
    if (std::find(g_started.begin(), g_started.end(), t) == g_started.end()) g_started.push_back(t);
    return 0;
}

int32_t bt_task_accept_peer(int32_t sock, uint32_t ip, uint16_t port, const char* handshake) {
    // Nothing is created before a task is found. Until bt_pipe_open_accepted is called the socket
    // has not been passed on, so the earlier failures leave it as the caller gave it.
    uint8_t reserved[8], hash[20], peer_id[20];
    if (handshake == nullptr || bt_parse_handshake(handshake, BT_HANDSHAKE_LEN, reserved, hash, peer_id) != 0)
        return BT_ERR_BAD_MESSAGE;
    BT_TASK* t = nullptr;
    for (BT_TASK* s : g_started) {
        // Tasks made from a magnet link are passed over even after their build, because is_magnet
        // stays set.
        if (s->data_ready != 0 && s->destroyed == 0 && s->is_magnet == 0 && bt_task_is_same_info_hash(s, hash) == 1) {
            t = s;
            break;
        }
    }
    if (t == nullptr) return CM_ERR_PASSIVE_REFUSED;
    RESOURCE* res = nullptr;
    int32_t ret = bt_resource_create(&res, ip, port);
    // A call that succeeds without giving a resource is turned into ERR_GENERIC, so the caller
    // never sees 0 for a peer that was not taken. The pipe below is treated alike.
    if (ret != 0 || res == nullptr) return ret != 0 ? ret : ERR_GENERIC;
    DATA_PIPE* pipe = nullptr;
    ret = bt_pipe_create(dm_of(t), res, &pipe);
    if (ret != 0 || pipe == nullptr) {
        bt_resource_destroy(&res);
        return ret != 0 ? ret : ERR_GENERIC;
    }
    ret = connect_manager_add_passive_bt_pipe(cm_of(t), res, pipe);
    if (ret != 0) {
        // The connect manager did not take the pair, so both still belong to this function; the
        // pipe is closed before the resource it was made on.
        bt_pipe_close(pipe);
        bt_resource_destroy(&res);
        return ret;
    }
    ret = bt_pipe_open_accepted(pipe, sock, handshake);
    // By now the pipe is registered with the connect manager, so it is closed through it and
    // neither the pipe nor the resource is destroyed directly.
    if (ret != 0) connect_manager_close_pipe(cm_of(t), pipe);
    return ret;
}

int32_t bt_task_announce_trackers(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_TASK* t = task;
    // One round at a time: while an earlier one is still being answered, or when the torrent names
    // no tracker, this returns 0 and changes nothing.
    if (res_query_bt_tracker_is_querying(t) == 1 || t->trackers == nullptr || list_size(t->trackers) == 0) return 0;
    t->tracker_state = BT_QUERY_RUNNING;
    const uint8_t* hash = info_hash_of(t);
    uint32_t queued = 0;
    for (LIST_NODE* n = t->trackers->sentinel.next; n != &t->trackers->sentinel; n = n->next) {
        if (res_query_bt_tracker(t, on_tracker_result, static_cast<const char*>(n->data), hash) == 0) ++queued;
    }
    // One accepted query is enough for the round to count as running. With three trackers of which
    // two are refused, queued is 1 and the state stays BT_QUERY_RUNNING.
    if (queued == 0) t->tracker_state = BT_QUERY_FAILED;
    return 0;
}

int32_t bt_task_start_dht(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_TASK* t = task;
    t->dht_state = BT_QUERY_RUNNING;
    const int32_t ret = res_query_dht_get_peers(t, info_hash_of(t));
    if (ret != 0) {
        t->dht_state = BT_QUERY_FAILED;
        return ret;
    }
    LIST* nodes = nullptr;
    // The torrent's own nodes are added after the search was accepted; if there are none, or
    // adding them fails, the search goes on without them.
    if (torrent_get_nodes(t->torrent, &nodes) == 0 && nodes != nullptr && list_size(nodes) > 0)
        res_query_dht_add_node(t, nodes);
    return 0;
}

void bt_task_on_peer_found(void* owner, uint32_t ip, uint16_t port) {
    if (owner == nullptr) return;
    // The owner is a magnet or a task, told apart by its first 32-bit word. BT_MAGNET must
    // therefore begin with its kind, and the first word of a task must never hold BT_MAGNET_KIND.
    if (*static_cast<uint32_t*>(owner) == BT_MAGNET_KIND) {
        bt_magnet_add_peer(static_cast<BT_MAGNET*>(owner), ip, port);
        return;
    }
    auto* t = static_cast<BT_TASK*>(owner);
    // A peer found before the data side is built is dropped, as the connect manager that would
    // take it is not set up yet.
    if (t->data_ready == 0) return;
    connect_manager_add_bt_peer(cm_of(t), ip, port, info_hash_of(t));
}

int32_t bt_task_stop(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_TASK* t = task;
    t->head.status = TASK_STATUS_STOPPED;
    forget_started(t);
    // A waiting magnet task has no queries or dispatcher to stop. Its magnet is kept but no longer
    // polled, since bt_task_update_info does that only while the status is running.
    if (waiting_for_metadata(t)) return 0;
    REPORTER_BT_TASK r;
    // The report is filled and sent first, so it shows the connections and figures as they were
    // before the queries and accelerations are ended.
    fill_report(t, &r, nullptr, 0);
    engine_host_report_bt_task_5103(&r);
    cancel_queries(t);
    bt_task_end_all_accelerations(t);
    dispatcher_stop(&t->head.dispatcher);
    // The table shows the ended queries and accelerations of the stopped task.
    for (MAP_NODE* n = t->sub_files.header.left; n != &t->sub_files.header; n = map_next(&t->sub_files, n)) {
        auto* s = static_cast<BT_SUB_FILE*>(static_cast<PAIR*>(n->data)->value);
        // bt_task_update_info refuses a stopped task and so refreshes no records; this is the last
        // copy made while the task stays stopped.
        if (s->published != 0 && publish_sub_file(t, s) == 0) s->published = 0;
    }
    return 0;
}

int32_t bt_task_destroy(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_TASK* t = task;
    // Lets bt_task_finish_release tell a task that is being destroyed from a failed magnet task
    // whose record must stay.
    t->destroyed = 1;
    forget_started(t);
    if (t->data_ready == 0 && t->data_closing != 0) return OZ_ERR_RELEASE_PENDING;  // freed once closed
    if (t->data_ready == 0) {
        // A magnet task without its data side (waiting, or failed before or
        // after its data manager closed again) goes at once.
        bt_magnet_release(t->magnet);
        t->magnet = nullptr;
        t->head.status = TASK_STATUS_STOPPED;
        free_task_record(t);
        return 0;
    }
    cancel_queries(t);
    bt_task_end_all_accelerations(t);
    bt_magnet_release(t->magnet);
    t->magnet = nullptr;
    // The download manager's thread no longer finds the table; it goes with
    // the record.
    if (t->table_lock != nullptr && lock_table(t->table_lock)) {
        if (t->slot >= 0) {
            g_slots[t->slot].table.store(nullptr);
            g_slots[t->slot].count.store(0);
        }
        flag_lock_release_first(t->table_lock);
    }
    // The list came from the torrent; with the pointer null, bt_task_announce_trackers asks nobody
    // any more.
    t->trackers = nullptr;
    // The dispatcher goes first because it works on the other two. The data manager is last: its
    // sub-files may still be closing when this returns, and the record that contains it is freed
    // only in bt_task_finish_release.
    dispatcher_uninit(&t->head.dispatcher);
    connect_manager_uninit(cm_of(t));
    bt_data_manager_uninit(dm_of(t));
    return OZ_ERR_RELEASE_PENDING;
}

int32_t bt_task_finish_release(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    // From now on bt_task_destroy need not wait and can free the record of a failed magnet task at
    // once.
    task->data_closing = 0;
    // A magnet task whose build failed keeps its record until it is destroyed.
    if (task->is_magnet != 0 && task->destroyed == 0 && task->data_ready == 0) return 0;
    // The task pointer is dead after this line; the engine is told afterwards that the pending
    // call may finish.
    free_task_record(task);
    engine_host_finish_pending_create_task();
    return 0;
}

int32_t bt_task_update_info(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_TASK* t = task;
    DOWNLOAD_TASK* h = head_of(t);
    if (waiting_for_metadata(t)) {
        // A magnet task that failed or was stopped comes out here, so its released magnet is never
        // polled.
        if (h->status != TASK_STATUS_RUNNING) return 0;
        bt_magnet_poll(t->magnet);
        const uint32_t state = bt_magnet_get_state(t->magnet);
        if (state == BT_MAGNET_FAILED) {
            bt_magnet_release(t->magnet);
            t->magnet = nullptr;
            download_task_set_failed(h, BT_ERR_NOT_MULTI_PIECE);
        } else if (state == BT_MAGNET_READY) {
            const int32_t ret = build_from_magnet(t);
            if (ret != 0) {
                download_task_set_failed(h, BT_ERR_METADATA_FAILED);
                bt_magnet_release(t->magnet);
                t->magnet = nullptr;
                return 0;
            }
            // data_ready is now 1, so this second start takes the full path that the first one
            // left out: trackers, DHT and dispatcher.
            h->status = TASK_STATUS_IDLE;
            return bt_task_start(t);
        }
        return 0;
    }
    if (h->status != TASK_STATUS_RUNNING && h->status != TASK_STATUS_FINISHING) return TASK_ERR_NOT_RUNNING;
    BT_DATA_MANAGER* dm = dm_of(t);
    // The status word doubles as a failure code: any value other than BT_DM_COMPLETE and
    // BT_DM_RUNNING is stored as the reason of the failure.
    const uint32_t s = bt_data_manager_get_status(dm);
    if (s == BT_DM_COMPLETE) {
        h->status = TASK_STATUS_SUCCESS;
        h->failure_code = 0;
    } else if (s == BT_DM_RUNNING) {
        h->status = TASK_STATUS_RUNNING;
        h->failure_code = 0;
    } else {
        h->status = TASK_STATUS_FAILED;
        h->failure_code = s;
    }
    h->progress = bt_data_manager_get_percent(dm);
    h->received_size = bt_data_manager_get_received_size(dm);
    h->written_size = bt_data_manager_get_written_size(dm);
    // Stays set once any byte was written, even if written_size reads 0 later.
    if (h->written_size != 0) t->has_written = 1;
    download_task_update_speed(h);
    // Comes before the accelerations are counted, since a refresh can end one and so free its
    // place for another sub-file in this same pass.
    for (MAP_NODE* n = t->sub_files.header.left; n != &t->sub_files.header; n = map_next(&t->sub_files, n)) {
        refresh_sub_file(t, static_cast<BT_SUB_FILE*>(static_cast<PAIR*>(n->data)->value));
    }
    // With the fallback of 1 a sub-file is chosen only while no acceleration runs; a setting of 0
    // turns the choice off, as no count is below 0.
    const int32_t most = setting_or("bt.max_bt_accelerate_num", 1);
    if (h->status == TASK_STATUS_RUNNING && static_cast<int32_t>(bt_task_count_accelerations(t)) < most)
        bt_task_choose_acceleration(t);
    return 0;
}

int32_t bt_task_on_timer(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    // Before the build the data manager is only cleared memory. bt_task_destroy leaves data_ready
    // set, so ticks still reach a data manager that is closing.
    if (task->data_ready == 0) return 0;
    return bt_data_manager_on_timer(dm_of(task));
}

// ---- the published table ----

int32_t bt_task_register_sub_file_table(BT_TASK* task, uint32_t slot) {
    if (task == nullptr || slot >= kSlots) return ERR_INVALID_ARGUMENT;
    BT_TASK* t = task;
    // Kept in the task because make_table, bt_task_destroy and free_task_record must reach the
    // same slot later. For a waiting magnet task the table stored below is null and the count 0.
    t->slot = static_cast<int32_t>(slot);
    g_slots[slot].lock.store(t->table_lock);
    g_slots[slot].table.store(t->table);
    g_slots[slot].count.store(t->table_count);
    return 0;
}

int32_t bt_task_get_sub_file_info(uint32_t slot, int32_t file_index, BT_SUB_FILE_INFO* out) {
    if (slot >= kSlots) return ERR_INVALID_ARGUMENT;
    FLAG_LOCK* lock = g_slots[slot].lock.load();
    if (lock == nullptr) return BT_ERR_NO_SUB_FILE;  // no task in the slot
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // The caller is the second party of the lock and tries it once; a busy lock comes back as the
    // error and the caller may ask again.
    int32_t ret = flag_lock_try_second(lock, nullptr);
    if (ret != 0) return ret;
    // Loaded only with the lock held, since make_table and bt_task_destroy change the pair under
    // it. The entry is copied out because the table may be replaced or freed once the lock is
    // released.
    BT_SUB_FILE_INFO* table = g_slots[slot].table.load();
    const uint32_t count = g_slots[slot].count.load();
    BT_SUB_FILE_INFO* info =
        table != nullptr && file_index >= 0 ? find_info(table, count, static_cast<uint32_t>(file_index)) : nullptr;
    if (info != nullptr) {
        *out = *info;
    } else {
        ret = BT_ERR_NO_SUB_FILE;
    }
    flag_lock_release_second(lock);
    return ret;
}

// ---- look-ups ----

int32_t bt_task_is_same_info_hash(BT_TASK* task, const uint8_t info_hash[20]) {
    if (task == nullptr || info_hash == nullptr) return 0;
    // While the magnet exists there may be no torrent yet, so its own hash is compared; after the
    // build the magnet is gone and the torrent's hash is used.
    if (task->is_magnet != 0 && task->magnet != nullptr)
        return std::memcmp(task->magnet->info_hash, info_hash, 20) == 0 ? 1 : 0;
    const uint8_t* h = info_hash_of(task);
    return h != nullptr && std::memcmp(h, info_hash, 20) == 0 ? 1 : 0;
}

CONNECT_MANAGER* bt_task_find_sub_file_by_gcid(BT_TASK* task, const uint8_t gcid[20], int32_t* file_index) {
    if (file_index != nullptr) *file_index = -1;
    if (task == nullptr || gcid == nullptr || task->data_ready == 0) return nullptr;
    // Goes through the sub-files in the order of the selection and stops at the first match. The
    // calculated gcid is tried only when no stored one is available; a stored one that differs
    // rules the file out. Without a match the result is null and file_index stays -1.
    for (uint32_t i = 0; i < task->selected_count; ++i) {
        const auto index = static_cast<int32_t>(task->selected[i]);
        uint8_t g[20];
        if ((bt_data_manager_get_sub_file_gcid(dm_of(task), index, g) == 1 ||
             bt_data_manager_calc_sub_file_gcid(dm_of(task), index, g) == 1) &&
            std::memcmp(g, gcid, 20) == 0) {
            if (file_index != nullptr) *file_index = index;
            return cm_of(task);
        }
    }
    return nullptr;
}

int32_t bt_task_has_sub_file_gcid(BT_TASK* task, const uint8_t gcid[20]) {
    if (task == nullptr || waiting_for_metadata(task)) return 0;
    int32_t index = -1;
    return bt_task_find_sub_file_by_gcid(task, gcid, &index) != nullptr ? 1 : 0;
}

// ---- from the data manager ----

int32_t bt_task_notify_have(BT_TASK* task, uint32_t piece) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    return connect_manager_bt_notify_have(cm_of(task), piece);
}

int32_t bt_task_refresh_peer_ranges(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    return connect_manager_bt_refresh_peer_ranges(cm_of(task));
}

int32_t bt_task_report_sub_file(BT_TASK* task, uint32_t file_index, int32_t ok) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    REPORTER_BT_TASK r;
    REPORTER_BT_SUB_FILE sub;
    // r and sub live on this stack frame and are linked by fill_report, so every report has to be
    // sent before the function returns.
    fill_report(task, &r, &sub, file_index);
    if (ok != 0) {
        BT_SUB_FILE* s = find_sub(task, file_index);
        // Report 4003 is left out when the record says that the hub's data is valid; 4007 and 2105
        // are sent for every success.
        if (s == nullptr || s->hub_data_valid == 0) engine_host_report_bt_task_4003(&r, file_index);
        engine_host_report_bt_task_4007(&r, file_index);
        engine_host_report_bt_task_2105(&r, file_index);
    } else {
        engine_host_report_bt_task_2109(&r, file_index);
    }
    return 0;
}

int32_t bt_task_report_play(BT_TASK* task, uint32_t file_index, const uint32_t* play_stat) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    REPORTER_BT_TASK r;
    REPORTER_BT_SUB_FILE sub;
    // play_stat is passed on as it came; bt_task_report_sub_file_closed sends the same report with
    // none.
    fill_report(task, &r, &sub, file_index);
    engine_host_report_bt_file_5105(&r, file_index, play_stat, 0);
    return 0;
}

int32_t bt_task_report_sub_file_closed(BT_TASK* task, uint32_t file_index) {
    return bt_task_report_play(task, file_index, nullptr);
}

int32_t bt_task_report_done(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    REPORTER_BT_TASK r;
    // Both reports speak of the whole task, so no sub-file is attached to them.
    fill_report(task, &r, nullptr, 0);
    engine_host_report_bt_task_4011(&r);
    engine_host_report_bt_task_2103(&r);
    return 0;
}
