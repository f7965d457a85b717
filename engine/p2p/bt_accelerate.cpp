// Sub-file acceleration: BT-hub queries and the accelerated sub-files.
#include "engine/p2p/bt_accelerate.h"

#include <cstring>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/res_query.h"
#include "engine/p2p/bt_sub_file_manager.h"
#include "engine/p2p/bt_task.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

// Finds extra download sources for the sub-files of a torrent task in two stages. A started
// sub-file is first looked up at the BT hub by info hash and file index; a useful answer puts its
// cid, gcid and block hashes into the data manager. The largest sub-file answered that way can
// then be accelerated: it gets an entry in the connect manager and an object that asks the shub,
// phub and tracker, at once and later from a repeat timer. Queries and timers carry raw pointers
// to pooled objects, so an object is freed after its query was answered or cancelled.
constexpr const char* kLog = "bt_accelerate";
constexpr uint32_t kSubFileDownloading = 1;
constexpr int32_t kNoCid = 4219;
// Stands in for the gcid of a sub-file that has none yet.
constexpr const char kLoopbackUrl[] = "http://127.0.0.1/";

MPOOL* g_accel_pool = nullptr;
MPOOL* g_query_pool = nullptr;

// A setting, read each time it is used; fallback when it is not stored.
int32_t setting_or(const char* key, int32_t fallback) {
    int32_t v = fallback;
    // The variable may have been touched by a failed read, so the fallback is returned explicitly
    // instead of relying on its initial value.
    return settings_get_int(key, &v) == 0 ? v : fallback;
}

CONNECT_MANAGER* cm_of(BT_TASK* t) { return &t->head.connect_manager; }
BT_DATA_MANAGER* dm_of(BT_TASK* t) { return &t->data_manager; }

// The lookup result is ignored: v starts as null, and callers test the returned pointer to learn
// whether the index exists.
BT_SUB_FILE* find_sub(BT_TASK* t, uint32_t index) {
    void* v = nullptr;
    map_find(&t->sub_files, &index, &v);
    return static_cast<BT_SUB_FILE*>(v);
}

BT_ACCELERATION* find_accel(BT_TASK* t, uint32_t index) {
    void* v = nullptr;
    map_find(&t->accelerations, &index, &v);
    return static_cast<BT_ACCELERATION*>(v);
}

// Null when the task has no torrent loaded. The pointer refers to the torrent's data, so callers
// must not free it.
const uint8_t* info_hash_of(BT_TASK* t) {
    const uint8_t* h = nullptr;
    if (t->torrent != nullptr) torrent_get_info_hash(t->torrent, &h);
    return h;
}

// Asks the data manager for the current status. Answers and timers arrive later than the request
// that caused them, so each handler calls this before it acts on a sub-file.
bool downloading(BT_TASK* t, uint32_t index) {
    return bt_data_manager_get_sub_file_status(dm_of(t), static_cast<int32_t>(index)) ==
           static_cast<int32_t>(kSubFileDownloading);
}

// A null pointer counts as zero, so callers treat an absent 20-byte hash and a blank one alike.
bool all_zero(const uint8_t* p) {
    if (p == nullptr) return true;
    for (int i = 0; i < 20; ++i)
        if (p[i] != 0) return false;
    return true;
}

void fail_task(BT_TASK* t, int32_t code) {
    LOG_WARN(kLog, "acceleration fails the task (%d)", code);
    download_task_set_failed(&t->head, static_cast<uint32_t>(code));
}

// The hub query statistics: one group per hub.
void note_answer(BT_TASK* t, uint32_t hub, uint32_t start_ms, bool failed) {
    // Unsigned subtraction keeps the elapsed time right when the millisecond clock wraps between
    // the question and the answer.
    const uint32_t elapsed = pw_now_ms() - start_ms;
    uint32_t* g = t->hub_stat.timing + hub * TASK_TIMING_PER_HUB;
    // Failures count as samples too. The number is taken before the counter is raised at the end,
    // because both the average and the first-sample test need the count without this answer.
    const uint32_t done = g[TASK_TIMING_ANSWERS] + g[TASK_TIMING_FAILURES];
    if (elapsed > g[TASK_TIMING_LONGEST]) g[TASK_TIMING_LONGEST] = elapsed;
    // The first sample is stored unconditionally; otherwise a minimum that starts at 0 could never
    // be replaced.
    if (done == 0 || elapsed < g[TASK_TIMING_SHORTEST]) g[TASK_TIMING_SHORTEST] = elapsed;
    // Running mean, summed in 64 bits so that the product cannot overflow. With an average of 100
    // over 3 samples and a new one of 200: (200 + 100 * 3) / 4 = 125.
    g[TASK_TIMING_AVERAGE] =
        static_cast<uint32_t>((uint64_t(elapsed) + uint64_t(g[TASK_TIMING_AVERAGE]) * done) / (uint64_t(done) + 1));
    ++g[failed ? TASK_TIMING_FAILURES : TASK_TIMING_ANSWERS];
}

// ---- BT-hub queries ----

int32_t on_bt_hub_answer(void* user, int32_t result, uint8_t ok, uint32_t has_data, uint64_t size, const uint8_t* cid,
                         const uint8_t* gcid, uint32_t value, const uint8_t* hashes, uint32_t hashes_len,
                         uint32_t block_size, uint32_t);

// The query object itself is the callback's user pointer, so it must stay allocated until the
// answer comes or the query is cancelled. The counter goes up on each send, retries included, even
// when the send fails.
int32_t send_hub_query(BT_TASK* t, BT_HUB_QUERY* q) {
    return res_query_bt_hub(q, on_bt_hub_answer, info_hash_of(t), ++t->hub_query_counter, 1, q->file_index);
}

// For queries that no longer wait for an answer: it unlinks and frees without cancelling. The
// caller must not read q afterwards.
void remove_query(BT_TASK* t, BT_HUB_QUERY* q) {
    for (LIST_NODE* n = t->hub_queries.sentinel.next; n != &t->hub_queries.sentinel; n = n->next) {
        if (n->data == q) {
            list_erase(&t->hub_queries, n);
            // The node is gone after the erase, so the loop must not step on through its next
            // pointer.
            break;
        }
    }
    mpool_free(g_query_pool, q);
}

int32_t on_hub_retry(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* t = static_cast<BT_TASK*>(info->user_data);
    // The timer was started for a single shot. Clearing the id first lets the next failed answer
    // start a new one.
    t->hub_retry_timer = 0;
    if (t->head.status != TASK_STATUS_RUNNING) return 0;
    for (LIST_NODE* n = t->hub_queries.sentinel.next; n != &t->hub_queries.sentinel; n = n->next) {
        auto* q = static_cast<BT_HUB_QUERY*>(n->data);
        BT_SUB_FILE* s = find_sub(t, q->file_index);
        // The list also holds queries still waiting for their answer; sending one of those again
        // would put the same object in flight twice. Only failed ones whose sub-file is still
        // downloading are repeated.
        if (s == nullptr || s->hub_state != BT_QUERY_FAILED || !downloading(t, q->file_index)) continue;
        if (send_hub_query(t, q) == 0) {
            s->hub_state = BT_QUERY_RUNNING;
            s->published = 1;
        }
    }
    return 0;
}

int32_t on_bt_hub_answer(void* user, int32_t result, uint8_t ok, uint32_t has_data, uint64_t size, const uint8_t* cid,
                         const uint8_t* gcid, uint32_t value, const uint8_t* hashes, uint32_t hashes_len,
                         uint32_t block_size, uint32_t) {
    auto* q = static_cast<BT_HUB_QUERY*>(user);
    if (q == nullptr || q->task == nullptr) return 0;
    // Task and index are copied out of the query here because most paths below free it before they
    // finish.
    BT_TASK* t = q->task;
    const uint32_t index = q->file_index;
    BT_SUB_FILE* s = find_sub(t, index);
    if (s == nullptr) {
        remove_query(t, q);
        fail_task(t, BT_ERR_NO_SUB_FILE);
        return 0;
    }
    s->published = 1;
    // The sub-file stopped downloading while the question was under way. The answer is dropped,
    // and the ended state keeps the sub-file from being chosen for acceleration.
    if (!downloading(t, index)) {
        remove_query(t, q);
        s->hub_state = BT_QUERY_ENDED;
        return 0;
    }
    // The query is deliberately left in the list: the retry handler walks that list and sends the
    // same object again.
    if (result != 0 || ok != 1) {
        s->hub_state = BT_QUERY_FAILED;
        s->error_code = BT_HUB_RETRY_CODE;
        // One timer serves the whole task. If three queries fail before it fires, the first
        // failure starts it and one tick resends all three.
        if (t->hub_retry_timer == 0) {
            const int32_t ret = asyn_start_timer(on_hub_retry, 1, BT_HUB_RETRY_MS, 0, t, &t->hub_retry_timer);
            if (ret != 0) {
                t->hub_retry_timer = 0;
                fail_task(t, ret);
            }
        }
        return 0;
    }
    remove_query(t, q);
    s->hub_state = BT_QUERY_ANSWERED;
    s->error_code = 0;
    // The hub replied but does not know the file. Ended replaces answered, since an answered
    // sub-file with valid data is what the choice of an acceleration looks for.
    if (has_data == 0 || size == 0 || all_zero(cid)) {
        s->hub_state = BT_QUERY_ENDED;
        return 0;
    }
    BT_SUB_FILE_MANAGER* m = &dm_of(t)->sub_files;
    s->hub_value = value;
    s->hub_data_valid = 1;
    // Each step runs only if the one before it succeeded, and the first error fails the whole
    // task. A missing gcid or hash list is no error; those steps are skipped.
    int32_t ret = bt_sub_file_manager_set_cid(m, index, cid);
    if (ret == 0 && !all_zero(gcid)) ret = bt_sub_file_manager_set_gcid(m, index, gcid);
    // Hashes are 20 bytes each, so a 60-byte list is passed on as 3. Anything shorter than one
    // hash is ignored.
    if (ret == 0 && hashes != nullptr && hashes_len >= 20)
        ret = bt_sub_file_manager_set_bcid(m, index, size, value, hashes, hashes_len / 20, block_size);
    if (ret != 0) fail_task(t, ret);
    return 0;
}

// ---- accelerations ----

int32_t on_shub_answer(void* user, int32_t result, uint8_t not_found, uint64_t size, const uint8_t* cid,
                       const uint8_t* gcid, uint32_t value, const uint8_t* hashes, uint32_t hashes_len, uint32_t,
                       uint8_t, const char*, uint32_t);
int32_t on_phub_answer(void* user, int32_t result, uint8_t, uint32_t);
int32_t on_tracker_answer(void* user, int32_t result, uint8_t, uint32_t, uint32_t context);

// 0 when the queries could be made, else the reason.
int32_t make_queries(BT_ACCELERATION* a) {
    // The sink stores the address of the task's head, and this cast turns it back into the whole
    // task. It holds only while head is the first member of BT_TASK.
    auto* t = reinterpret_cast<BT_TASK*>(a->sink.task);
    const auto index = a->sink.file_index;
    uint8_t cid[20];
    // The cid is the one thing that must be known, and its absence is the only error returned. A
    // query that cannot be sent is recorded in its state instead, so the others still get their
    // turn.
    if (bt_data_manager_get_sub_file_cid(dm_of(t), index, cid) != 1) return kNoCid;
    const uint64_t size = bt_data_manager_get_sub_file_size(dm_of(t), index);
    uint8_t gcid[20];
    const bool has_gcid = bt_data_manager_get_sub_file_gcid(dm_of(t), index, gcid) == 1;
    CONNECT_MANAGER* cm = cm_of(t);
    const auto max_shub = static_cast<uint32_t>(setting_or("res_query.max_query_shub_retry_count", 2));
    // The count covers every attempt of this acceleration, including those that failed to send.
    // With the fallback of 2, the shub is asked at most twice, and only while the connect manager
    // wants server resources.
    if (a->shub_count < max_shub && a->shub_state != BT_QUERY_RUNNING &&
        connect_manager_need_server_res(cm, index) == 1) {
        const int32_t ret =
            res_query_shub_by_cid(a, on_shub_answer, cid, size, has_gcid ? 1 : 0,
                                  has_gcid ? static_cast<const void*>(gcid) : kLoopbackUrl, 1, 0, 0, ++a->shub_seq, 0);
        ++a->shub_count;
        a->shub_state = ret == 0 ? BT_QUERY_RUNNING : BT_QUERY_FAILED;
        a->shub_start_ms = pw_now_ms();
        if (ret == 0) t->hub_stat.query_ms[TASK_HUB_SHUB] = a->shub_start_ms;
    }
    // The phub and tracker are asked by gcid. Without one this is still a success: the shub answer
    // may supply it, and a later repeat then gets past this point.
    if (!has_gcid) return 0;
    // Unlike the shub there is no limit on attempts: after an answer or a failure the question is
    // put again on a later tick, as long as peers are wanted.
    if (a->phub_state != BT_QUERY_RUNNING && connect_manager_need_peer_res(cm, index) == 1) {
        const int32_t ret = res_query_phub(a, on_phub_answer, cid, gcid, size, 0, 0);
        a->phub_state = ret == 0 ? BT_QUERY_RUNNING : BT_QUERY_FAILED;
        a->phub_start_ms = pw_now_ms();
        if (ret == 0) t->hub_stat.query_ms[TASK_HUB_PHUB] = a->phub_start_ms;
    }
    if (a->tracker_state != BT_QUERY_RUNNING && connect_manager_need_peer_res(cm, index) == 1) {
        // Sends back the context from the last successful tracker answer, or 0 before there was
        // one.
        const int32_t ret = res_query_tracker(a, on_tracker_answer, a->tracker_context, gcid, size, 0, 0, 0, 0);
        a->tracker_state = ret == 0 ? BT_QUERY_RUNNING : BT_QUERY_FAILED;
        a->tracker_start_ms = pw_now_ms();
        if (ret == 0) t->hub_stat.query_ms[TASK_HUB_TRACKER] = a->tracker_start_ms;
    }
    return 0;
}

int32_t on_repeat(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* a = static_cast<BT_ACCELERATION*>(info->user_data);
    auto* t = reinterpret_cast<BT_TASK*>(a->sink.task);
    const auto index = static_cast<uint32_t>(a->sink.file_index);
    if (!downloading(t, index)) return 0;
    CONNECT_MANAGER* cm = cm_of(t);
    // Nothing is asked on this tick when no resource can be added or none is needed. The timer
    // keeps running, so the next tick checks again.
    if (connect_manager_can_add_res() != 1 || (connect_manager_need_server_res(cm, a->sink.file_index) != 1 &&
                                               connect_manager_need_peer_res(cm, a->sink.file_index) != 1))
        return 0;
    // Ending frees the acceleration and cancels this very timer, so nothing may touch a
    // afterwards.
    if (make_queries(a) != 0) bt_task_end_acceleration(t, index);
    return 0;
}

// The repeat timer, unless it runs; false when it cannot start.
bool keep_repeating(BT_ACCELERATION* a) {
    if (a->repeat_timer != 0) return true;
    if (asyn_start_timer(on_repeat, MSG_REPEAT_FOREVER, BT_ACCEL_REPEAT_MS, 0, a, &a->repeat_timer) == 0) return true;
    a->repeat_timer = 0;
    return false;
}

int32_t on_shub_answer(void* user, int32_t result, uint8_t not_found, uint64_t size, const uint8_t*,
                       const uint8_t* gcid, uint32_t value, const uint8_t* hashes, uint32_t hashes_len, uint32_t,
                       uint8_t, const char*, uint32_t) {
    auto* a = static_cast<BT_ACCELERATION*>(user);
    // An answer is accepted only while its query is marked running, so a second one for the same
    // question has no effect.
    if (a == nullptr || a->shub_state != BT_QUERY_RUNNING) return 0;
    auto* t = reinterpret_cast<BT_TASK*>(a->sink.task);
    const auto index = static_cast<uint32_t>(a->sink.file_index);
    if (!downloading(t, index)) {
        a->shub_state = BT_QUERY_ENDED;
        return 0;
    }
    note_answer(t, TASK_HUB_SHUB, a->shub_start_ms, result != 0);
    if (result != 0) {
        a->shub_state = BT_QUERY_FAILED;
        return 0;
    }
    a->shub_state = BT_QUERY_ANSWERED;
    // A reply without a usable gcid was counted as an answer in the statistics above, yet the
    // state becomes failed, so the shub may be asked again within its limit.
    if (not_found != 0 || all_zero(gcid)) {
        a->shub_state = BT_QUERY_FAILED;
        return 0;
    }
    BT_DATA_MANAGER* dm = dm_of(t);
    uint8_t known[20];
    if (bt_data_manager_get_sub_file_gcid(dm, a->sink.file_index, known) == 1) {
        // A different gcid means the shub describes another file, whose data must not be mixed in.
        // The acceleration is freed by this call, hence the immediate return here and at the
        // similar exits below.
        if (std::memcmp(known, gcid, 20) != 0) return bt_task_end_acceleration(t, index);
    } else {
        // Storing the gcid is what opens the phub and tracker queries for the next repeat.
        bt_sub_file_manager_set_gcid(&dm->sub_files, index, gcid);
    }
    if (size != bt_data_manager_get_sub_file_size(dm, a->sink.file_index)) return bt_task_end_acceleration(t, index);
    a->value = value;
    BT_SUB_FILE_STATE* st = bt_sub_file_manager_find(&dm->sub_files, index);
    // Tells whether the sub-file already had hub hashes before this answer. If so, the shub's list
    // is only compared with them; if not, it is stored, and an answer without a list ends the
    // acceleration.
    const bool outside = st != nullptr && st->hub_hashes != 0;
    if (hashes != nullptr && hashes_len >= 20) {
        connect_manager_dispatch_sub(cm_of(t), a->sink.file_index);
        if (outside) {
            uint32_t count = 0;
            const uint8_t* own = nullptr;
            if (bt_data_manager_get_sub_file_bcid(dm, a->sink.file_index, &count, &own) != 1 || own == nullptr)
                return bt_task_end_acceleration(t, index);
            // The lengths are compared first so that memcmp stays inside the stored list: 3 stored
            // hashes match only a 60-byte answer.
            if (count * 20 == hashes_len && std::memcmp(own, hashes, hashes_len) == 0) a->hashes_agree = 1;
        } else {
            const uint32_t block = bt_data_manager_get_sub_file_block_size(dm, a->sink.file_index);
            if (bt_sub_file_manager_set_bcid(&dm->sub_files, index, size, value, hashes, hashes_len / 20, block) != 0)
                return bt_task_end_acceleration(t, index);
            a->hashes_agree = 1;
        }
    } else if (!outside) {
        return bt_task_end_acceleration(t, index);
    }
    if (!keep_repeating(a)) bt_task_end_acceleration(t, index);
    return 0;
}

// Shared by the phub and tracker handlers; state points at the matching field inside the
// acceleration. Since the last step may free that object, callers must not use it after this
// returns.
void peer_answer(BT_ACCELERATION* a, uint32_t* state, uint32_t hub, uint32_t start_ms, int32_t result) {
    auto* t = reinterpret_cast<BT_TASK*>(a->sink.task);
    const auto index = static_cast<uint32_t>(a->sink.file_index);
    if (!downloading(t, index)) {
        *state = BT_QUERY_ENDED;
        return;
    }
    note_answer(t, hub, start_ms, result != 0);
    if (result != 0) {
        *state = BT_QUERY_FAILED;
        return;
    }
    *state = BT_QUERY_ANSWERED;
    connect_manager_dispatch_sub(cm_of(t), a->sink.file_index);
    if (!keep_repeating(a)) bt_task_end_acceleration(t, index);
}

int32_t on_phub_answer(void* user, int32_t result, uint8_t, uint32_t) {
    auto* a = static_cast<BT_ACCELERATION*>(user);
    if (a == nullptr || a->phub_state != BT_QUERY_RUNNING) return 0;
    peer_answer(a, &a->phub_state, TASK_HUB_PHUB, a->phub_start_ms, result);
    return 0;
}

int32_t on_tracker_answer(void* user, int32_t result, uint8_t, uint32_t, uint32_t context) {
    auto* a = static_cast<BT_ACCELERATION*>(user);
    if (a == nullptr || a->tracker_state != BT_QUERY_RUNNING) return 0;
    // Saved before the shared handling, which may free the acceleration.
    if (result == 0) a->tracker_context = context;
    peer_answer(a, &a->tracker_state, TASK_HUB_TRACKER, a->tracker_start_ms, result);
    return 0;
}

// The end is recorded in two places, the data manager's state and the task's sub-file. Either
// record may be absent. The ended state also prevents a second acceleration, because only
// sub-files that never had one are chosen.
void set_acceleration_over(BT_TASK* t, uint32_t index) {
    BT_SUB_FILE_STATE* st = bt_sub_file_manager_find(&dm_of(t)->sub_files, index);
    if (st != nullptr) st->acceleration_over = 1;
    BT_SUB_FILE* s = find_sub(t, index);
    if (s != nullptr) {
        s->acceleration_state = BT_ACCEL_ENDED;
        s->published = 1;
    }
}

}  // namespace

int32_t bt_accelerate_module_init() {
    int32_t ret = mpool_create(sizeof(BT_ACCELERATION), 8, 0, &g_accel_pool);
    if (ret == 0) ret = mpool_create(sizeof(BT_HUB_QUERY), 32, 0, &g_query_pool);
    // When the second pool fails, the first is released again. Uninit skips null pools, so it
    // copes with a half-finished init and with repeated calls.
    if (ret != 0) bt_accelerate_module_uninit();
    return ret;
}

int32_t bt_accelerate_module_uninit() {
    if (g_query_pool != nullptr) mpool_destroy(g_query_pool);
    if (g_accel_pool != nullptr) mpool_destroy(g_accel_pool);
    g_query_pool = nullptr;
    g_accel_pool = nullptr;
    return 0;
}

int32_t bt_task_on_sub_file_started(BT_TASK* task, uint32_t file_index) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_SUB_FILE* s = find_sub(task, file_index);
    if (s == nullptr) return BT_ERR_NO_SUB_FILE;
    s->published = 1;
    // In both states a query object already exists, either in flight or kept for the retry timer.
    // A second one would ask the same question twice.
    if (s->hub_state == BT_QUERY_RUNNING || s->hub_state == BT_QUERY_FAILED) return 0;
    void* mem = nullptr;
    int32_t ret = mpool_alloc(g_query_pool, &mem);
    if (ret != 0) return ret;
    auto* q = static_cast<BT_HUB_QUERY*>(mem);
    q->task = task;
    q->file_index = file_index;
    ret = send_hub_query(task, q);
    if (ret == 0) ret = list_push(&task->hub_queries, q);
    if (ret != 0) {
        // The push may have failed after a successful send. The query is then in flight with this
        // object as its user pointer, so it is cancelled before the memory goes back.
        res_query_cancel(q, RES_QUERY_HUB_BT_HUB);
        mpool_free(g_query_pool, q);
        return ret;
    }
    s->hub_state = BT_QUERY_RUNNING;
    return 0;
}

int32_t bt_task_cancel_bt_hub_queries(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    // The timer goes first, since its handler walks the list that is emptied below.
    if (task->hub_retry_timer != 0) asyn_cancel_timer(task->hub_retry_timer);
    task->hub_retry_timer = 0;
    while (list_size(&task->hub_queries) > 0) {
        void* data = nullptr;
        list_pop(&task->hub_queries, &data);
        auto* q = static_cast<BT_HUB_QUERY*>(data);
        res_query_cancel(q, RES_QUERY_HUB_BT_HUB);
        BT_SUB_FILE* s = find_sub(task, q->file_index);
        if (s != nullptr && s->hub_state == BT_QUERY_RUNNING) {
            s->hub_state = BT_QUERY_ENDED;
            s->published = 1;
        }
        mpool_free(g_query_pool, q);
    }
    return 0;
}

uint32_t bt_task_count_accelerations(BT_TASK* task) { return task != nullptr ? map_size(&task->accelerations) : 0; }

int32_t bt_task_choose_acceleration(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    const int64_t min_kib = setting_or("bt.min_bt_accelerate_file_size", 0);
    // The setting is in KiB and a negative one counts as 0. A setting of 1024 gives 1048576 bytes,
    // and a file must be larger than that, not equal; with 0, only empty files are left out.
    const uint64_t floor = uint64_t(min_kib < 0 ? 0 : min_kib) * 1024;
    BT_SUB_FILE* best = nullptr;
    for (MAP_NODE* n = task->sub_files.header.left; n != &task->sub_files.header; n = map_next(&task->sub_files, n)) {
        auto* s = static_cast<BT_SUB_FILE*>(static_cast<PAIR*>(n->data)->value);
        // Requires a finished BT-hub lookup with valid data, so a sub-file whose query is running,
        // failed or came back empty is passed over.
        if (s->size <= floor || s->status != kSubFileDownloading || s->acceleration_state != BT_ACCEL_NONE ||
            s->hub_state != BT_QUERY_ANSWERED || s->hub_data_valid != 1)
            continue;
        if (best == nullptr || s->size > best->size) best = s;  // the map runs by index: ties keep the lowest
    }
    // Having no candidate is a success, not an error. At most one acceleration is started per
    // call.
    return best != nullptr ? bt_task_start_acceleration(task, best, best->file_index) : 0;
}

int32_t bt_task_start_acceleration(BT_TASK* task, BT_SUB_FILE* sub, uint32_t file_index) {
    if (task == nullptr || sub == nullptr) return BT_ERR_NULL_TASK;
    BT_DATA_MANAGER* dm = dm_of(task);
    int32_t ret = bt_sub_file_manager_is_downloading_open(&dm->sub_files, file_index);
    LOG_DEBUG(kLog, "acceleration of file %u begins (%d)", file_index, ret);
    if (ret != 0) {
        sub->acceleration_state = BT_ACCEL_ENDED;
        return ret;
    }
    // From here on each failure undoes the earlier steps in reverse: the object is freed, then the
    // connect manager's entry deleted, then the sub-file marked as over so that it is not chosen
    // again.
    ret = connect_manager_create_sub(cm_of(task), static_cast<int32_t>(file_index));
    if (ret != 0) {
        set_acceleration_over(task, file_index);
        return ret;
    }
    void* mem = nullptr;
    ret = mpool_alloc(g_accel_pool, &mem);
    if (ret != 0) {
        connect_manager_delete_sub(cm_of(task), static_cast<int32_t>(file_index));
        set_acceleration_over(task, file_index);
        return ret;
    }
    auto* a = static_cast<BT_ACCELERATION*>(mem);
    // Pool memory is not assumed to be blank. Zero matters here: a timer id of 0 means no timer,
    // and the attempt count, sequence number and tracker context start from 0.
    std::memset(a, 0, sizeof(*a));
    a->sink.task = &task->head;
    a->sink.file_index = static_cast<int32_t>(file_index);
    a->kind = 1;
    uint8_t gcid[20];
    a->gcid_known = bt_data_manager_get_sub_file_gcid(dm, static_cast<int32_t>(file_index), gcid) == 1 ? 1 : 0;
    BT_SUB_FILE_STATE* st = bt_sub_file_manager_find(&dm->sub_files, file_index);
    a->hashes_agree = st != nullptr && st->hub_hashes != 0 ? 1 : 0;
    // The key points at the index inside the sub-file, not at the parameter, whose storage ends
    // with this call. The sub-file must therefore outlive the map entry.
    PAIR pair{&sub->file_index, a};
    ret = map_insert(&task->accelerations, &pair);
    if (ret != 0) {
        mpool_free(g_accel_pool, a);
        connect_manager_delete_sub(cm_of(task), static_cast<int32_t>(file_index));
        set_acceleration_over(task, file_index);
        return ret;
    }
    sub->acceleration_state = BT_ACCEL_RUNNING;
    sub->published = 1;
    // The object is already in the map, so a failure can go through the ordinary end, which finds
    // it there and releases everything. The caller still receives the error.
    ret = make_queries(a);
    if (ret != 0) {
        LOG_DEBUG(kLog, "acceleration of file %u cannot ask the hubs (%d)", file_index, ret);
        bt_task_end_acceleration(task, file_index);
    }
    return ret;
}

int32_t bt_task_end_acceleration(BT_TASK* task, uint32_t file_index) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    BT_ACCELERATION* a = find_accel(task, file_index);
    // Ending an acceleration that is not there succeeds, so callers need not check first.
    if (a == nullptr) return 0;
    if (a->repeat_timer != 0) asyn_cancel_timer(a->repeat_timer);
    a->repeat_timer = 0;
    // The timer and all three queries hold this object as their user pointer. They are cancelled
    // before it is freed; otherwise a late tick or answer would reach released memory.
    for (uint32_t hub : {RES_QUERY_HUB_SHUB, RES_QUERY_HUB_PHUB, RES_QUERY_HUB_TRACKER}) res_query_cancel(a, hub);
    a->shub_state = a->phub_state = a->tracker_state = BT_QUERY_ENDED;
    connect_manager_delete_sub(cm_of(task), static_cast<int32_t>(file_index));
    set_acceleration_over(task, file_index);
    map_erase(&task->accelerations, &file_index);
    mpool_free(g_accel_pool, a);
    return 0;
}

int32_t bt_task_end_all_accelerations(BT_TASK* task) {
    if (task == nullptr) return BT_ERR_NULL_TASK;
    while (map_size(&task->accelerations) > 0) {
        auto* pair = static_cast<PAIR*>(task->accelerations.header.left->data);
        // The index is copied out because the call below erases the map node that holds the pair.
        // Each pass removes one entry, so the loop ends with an empty map.
        const uint32_t index = *static_cast<uint32_t*>(pair->key);
        bt_task_end_acceleration(task, index);
    }
    return 0;
}
