// eMule module and tasks.
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_peer.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/engine_call.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/hub_command_codec.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/res_query.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_link.h"
#include "engine/p2p/emule_nat.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_server.h"
#include "engine/p2p/emule_setting.h"
#include "engine/p2p/emule_udp.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

// Starts and stops the shared parts of the eMule side (pools, UDP, identity, servers, NAT) and
// carries download tasks from link to report. A started task is kept in g_module.tasks, the list
// through which the timer, the servers and Kad reach it. The eMule hub supplies the cid and gcid
// with which the other hubs are then asked for sources. Query callbacks find their task through
// its query_sink, so queries have to be cancelled before a task is freed. The globals have no
// lock, so calls must come from one thread.
constexpr const char* kLog = "emule_module";

EMULE_SELF g_self;
bool g_self_ready = false;

// The list holds plain pointers and owns no task; a task's registered flag tells whether it is in
// it. server_on records that the server side was begun, so teardown does not depend on a setting
// that may have changed since.
struct ModuleState {
    bool ready = false;
    bool server_on = false;
    LIST tasks;  // registered (started) tasks
    uint32_t source_timer = 0;
};
ModuleState g_module;

// Adds a tag made by make; a failed make or add gives its status.
template <typename Make>
int32_t add_tag(ED2K_TAG_LIST* list, Make make) {
    // The tag belongs to the list once the add succeeds; until then it is ours, hence the destroy
    // after a failed add.
    ED2K_TAG* tag = nullptr;
    int32_t rc = make(&tag);
    if (rc != 0) return rc;
    rc = ed2k_tag_list_add(list, tag);
    if (rc != 0) ed2k_tag_destroy(tag);
    return rc;
}

// Tags go in one by one until one fails. Those added before the failure stay in the list, and
// emule_self_init clears them.
int32_t make_hello_tags(ED2K_TAG_LIST* tags) {
    char nick[SETTINGS_TEXT_SIZE];
    emule_setting_nickname(nick);
    int32_t rc = add_tag(tags, [&](ED2K_TAG** t) { return ed2k_tag_new_string(t, "\x01", nick); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\x11", 60); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_string(t, "\x55", EMULE_MOD_VERSION); });
    if (rc == 0 && emule_setting_enable_kelvash_tag()) {
        char peer_id[32] = {0};
        pw_get_peer_id(peer_id, 17);
        peer_id[16] = '\0';
        rc = add_tag(tags, [&](ED2K_TAG** t) { return ed2k_tag_new_string(t, "\xD2", peer_id); });
    }
    // UDP ports: the Kad port (0) in the high half, the own port in the low.
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xF9", g_self.udp_port); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xFA", 0x24024201); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xFB", 0xC000); });
    if (rc == 0) rc = add_tag(tags, [](ED2K_TAG** t) { return ed2k_tag_new_u32(t, "\xFE", 16); });
    return rc;
}

constexpr int32_t kNullTask = 1026;

// Query callbacks get the address of the task's query_sink. The cast back from DOWNLOAD_TASK is
// right only while head is the first member of EMULE_TASK. emule_task_destroy nulls sink->task,
// and a callback that finds null does nothing.
EMULE_TASK* task_of_sink(void* user) {
    auto* sink = static_cast<DOWNLOAD_TASK_SINK*>(user);
    return sink != nullptr && sink->task != nullptr ? reinterpret_cast<EMULE_TASK*>(sink->task) : nullptr;
}

// ---- registered tasks ----

LIST_NODE* find_registered(EMULE_TASK* task) {
    // The search compares addresses and does not read the task, so even a pointer to a freed task
    // can be tested. The list is a ring: the walk ends when it is back at the sentinel.
    if (!g_module.ready) return nullptr;
    for (LIST_NODE* n = g_module.tasks.sentinel.next; n != &g_module.tasks.sentinel; n = n->next)
        if (n->data == task) return n;
    return nullptr;
}

int32_t register_task(EMULE_TASK* task) {
    if (task->registered) return 0;
    if (!g_module.ready) return ERR_GENERIC;  // the module has not started
    const int32_t ret = list_push(&g_module.tasks, task);
    if (ret == 0) task->registered = 1;
    return ret;
}

void unregister_task(EMULE_TASK* task) {
    if (!task->registered) return;
    if (LIST_NODE* n = find_registered(task)) list_erase(&g_module.tasks, n);
    task->registered = 0;
}

uint64_t task_size(EMULE_TASK* task) {
    return task->data_manager != nullptr ? emule_data_manager_get_file_size(task->data_manager) : 0;
}

void query_servers(EMULE_TASK* task) {
    if (!emule_setting_enable_server() || task->data_manager == nullptr) return;
    emule_server_query_sources(emule_data_manager_get_ed2k_hash(task->data_manager), task_size(task));
}

// ---- query timing ----

void timing_start(EMULE_TASK* task, uint32_t hub) { task->head.report_stat.query_ms[hub] = pw_now_ms(); }

// An answer (ok) or a failure of a hub query: the longest, shortest and
// average answer times and the counts.
void timing_end(EMULE_TASK* task, uint32_t hub, bool ok) {
    DOWNLOAD_TASK_REPORT_STAT* st = &task->head.report_stat;
    uint32_t* f = st->timing + hub * TASK_TIMING_PER_HUB;
    // The unsigned difference stays right when the 32-bit clock wraps: sent at 4294967290 and
    // answered at 10 gives 16 ms.
    const uint32_t took = pw_now_ms() - st->query_ms[hub];
    if (took > f[TASK_TIMING_LONGEST]) f[TASK_TIMING_LONGEST] = took;
    if (f[TASK_TIMING_SHORTEST] == 0 || took < f[TASK_TIMING_SHORTEST]) f[TASK_TIMING_SHORTEST] = took;
    const uint64_t n = uint64_t(f[TASK_TIMING_ANSWERS]) + f[TASK_TIMING_FAILURES];
    // Failures count in the average like answers. The counters are raised after this, so n is the
    // number before this query: an average of 100 over 3 and now 200 ms gives (200 + 300) / 4 =
    // 125.
    f[TASK_TIMING_AVERAGE] = static_cast<uint32_t>((took + uint64_t(f[TASK_TIMING_AVERAGE]) * n) / (n + 1));
    ++f[ok ? TASK_TIMING_ANSWERS : TASK_TIMING_FAILURES];
}

// ---- service hub queries ----

int32_t on_shub(void* user, int32_t result, uint8_t, uint64_t, const uint8_t*, const uint8_t*, uint32_t, const uint8_t*,
                uint32_t, uint32_t, uint8_t, const char*, uint32_t) {
    EMULE_TASK* task = task_of_sink(user);
    if (task == nullptr) return 0;
    timing_end(task, TASK_HUB_SHUB, result == 0);
    task->shub_state = result == 0 ? EMULE_QUERY_ANSWERED : EMULE_QUERY_FAILED;
    return 0;
}

int32_t on_phub(void* user, int32_t result, uint8_t, uint32_t) {
    EMULE_TASK* task = task_of_sink(user);
    if (task == nullptr) return 0;
    timing_end(task, TASK_HUB_PHUB, result == 0);
    task->phub_state = result == 0 ? EMULE_QUERY_ANSWERED : EMULE_QUERY_FAILED;
    return 0;
}

int32_t on_tracker(void* user, int32_t result, uint8_t, uint32_t, uint32_t context) {
    EMULE_TASK* task = task_of_sink(user);
    if (task == nullptr) return 0;
    timing_end(task, TASK_HUB_TRACKER, result == 0);
    task->tracker_state = result == 0 ? EMULE_QUERY_ANSWERED : EMULE_QUERY_FAILED;
    // A failed query keeps the last context, which ask_peer_hubs sends with the next tracker
    // query.
    if (result == 0) task->tracker_context = context;
    return 0;
}

// One query can bring several calls: a call with an address adds one source and leaves the state
// pending; the call with end set, or without an address, closes the query as answered. An address
// that does not parse gives its status back and leaves the state alone.
int32_t on_cdn(int32_t error, void* user, uint32_t failure, uint32_t end, const char* address, uint16_t port) {
    EMULE_TASK* task = task_of_sink(user);
    if (task == nullptr) return 0;
    if (error != 0 || failure != 0) {
        task->cdn_state = EMULE_QUERY_FAILED;
        return 0;
    }
    if (end != 0 || address == nullptr) {
        task->cdn_state = EMULE_QUERY_ANSWERED;
        return 0;
    }
    uint32_t ip = 0;
    const int32_t ret = pw_parse_ip(address, &ip);
    if (ret != 0) return ret;
    uint8_t gcid[20] = {0};
    emule_data_manager_get_gcid(task->data_manager, gcid);
    return connect_manager_add_cdn_res(&task->head.connect_manager, -1, nullptr, gcid, task_size(task), 0, ip, port, 0,
                                       0, 2);
}

// Sends one query at a time and stops after three: shub_queries counts the accepted sends, so at 2
// a third may go and at 3 none. A refused send does not use up one of the three.
void ask_shub(EMULE_TASK* task, const uint8_t cid[20], const uint8_t* gcid) {
    if (task->shub_state == EMULE_QUERY_PENDING || task->shub_queries > 2) return;
    static const char kNoGcid[] = "http://127.0.0.1";
    // With a gcid the flag is 1 and its bytes are passed; without one it is 0 and a fixed text
    // takes their place. The sequence number goes up with each attempt, a refused one included.
    const int32_t ret = res_query_shub_by_cid(&task->query_sink, on_shub, cid, task_size(task), gcid != nullptr ? 1 : 0,
                                              gcid != nullptr ? static_cast<const void*>(gcid) : kNoGcid, 1, 20, 20,
                                              task->shub_sequence++, 0);
    if (ret == 0) {
        ++task->shub_queries;
        task->shub_state = EMULE_QUERY_PENDING;
        timing_start(task, TASK_HUB_SHUB);
    } else {
        task->shub_state = EMULE_QUERY_FAILED;
    }
}

void ask_peer_hubs(EMULE_TASK* task, const uint8_t cid[20], const uint8_t gcid[20]) {
    const uint64_t size = task_size(task);
    // The three queries are independent: each is left alone while its own answer is due, and asked
    // again on the next call once it was answered or failed. A refused send is marked failed, not
    // pending, so that it stays open to that next attempt.
    if (task->phub_state != EMULE_QUERY_PENDING) {
        if (res_query_phub(&task->query_sink, on_phub, cid, gcid, size, 20, 4) == 0) {
            task->phub_state = EMULE_QUERY_PENDING;
            timing_start(task, TASK_HUB_PHUB);
        } else {
            task->phub_state = EMULE_QUERY_FAILED;
        }
    }
    if (task->tracker_state != EMULE_QUERY_PENDING) {
        if (res_query_tracker(&task->query_sink, on_tracker, task->tracker_context, gcid, size, 20, 20, 0, 0) == 0) {
            task->tracker_state = EMULE_QUERY_PENDING;
            timing_start(task, TASK_HUB_TRACKER);
        } else {
            task->tracker_state = EMULE_QUERY_FAILED;
        }
    }
    if (task->cdn_state != EMULE_QUERY_PENDING) {
        // The size goes as two 32-bit halves, low first: 5368709120 bytes become 1073741824 and 1.
        task->cdn_state = res_query_cdn_manager(1, gcid, static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32),
                                                on_cdn, &task->query_sink) == 0
                              ? EMULE_QUERY_PENDING
                              : EMULE_QUERY_FAILED;
    }
}

// The ids the data manager holds (zero when unknown).
void held_ids(EMULE_TASK* task, uint8_t cid[20], uint8_t gcid[20]) {
    std::memset(cid, 0, 20);
    std::memset(gcid, 0, 20);
    if (task->data_manager == nullptr || !task->data_manager->ids_known) return;
    std::memcpy(cid, task->data_manager->cid, 20);
    std::memcpy(gcid, task->data_manager->gcid, 20);
}

// ---- the eMule hub ----

constexpr uint32_t kHubBodyLen = 68;  // u32 0 and the command body

int32_t on_task_hub_answer(int32_t result, const char* packet, uint32_t len, void* user);

void emule_task_query_hub(EMULE_TASK* task) {
    char* buf = nullptr;
    uint32_t len = 0;
    // buf goes to the send by address, and whatever it holds afterwards is freed here, also when
    // building or sending failed. A failed state lets the timer ask again.
    int32_t ret =
        emule_build_hub_query(emule_data_manager_get_ed2k_hash(task->data_manager), task_size(task), &buf, &len);
    if (ret == 0)
        ret = res_query_emule_hub_send(RES_QUERY_HUB_EMULE_HUB, 0, &buf, len, on_task_hub_answer, &task->query_sink);
    pw_free(buf);
    task->hub_state = ret == 0 ? EMULE_HUB_PENDING : EMULE_HUB_FAILED;
}

int32_t on_task_hub_answer(int32_t result, const char* packet, uint32_t len, void* user) {
    EMULE_TASK* task = task_of_sink(user);
    if (task == nullptr || task->data_manager == nullptr) return 0;
    EMULE_DATA_MANAGER* dm = task->data_manager;
    EMULE_HUB_ANSWER a{};
    if (result != 0 || emule_parse_hub_answer(packet, len, &a) != 0) {
        task->hub_state = EMULE_HUB_FAILED;
        return 0;
    }
    // The hub answered but does not know the file. hub_unknown clears hub_knew_file in the reports
    // and adds a second report at the end; the failed state lets emule_module_source_tick ask
    // again later.
    if (!a.found) {
        task->hub_state = EMULE_HUB_FAILED;
        file_info_recheck_all_blocks(&dm->file);
        task->hub_unknown = 1;
        return 0;
    }
    task->hub_state = EMULE_HUB_ANSWERED;
    // The fields of a point into packet, so the ids are copied before the callback returns. The
    // queries below use the stored copies.
    std::memcpy(dm->cid, a.cid, 20);
    std::memcpy(dm->gcid, a.gcid, 20);
    dm->ids_known = 1;
    file_info_set_need_check(&dm->file, 0);
    // Hashes already held, such as those from the link, win over the hub's. The status is not
    // looked at: the data manager refuses a set that is not the file's, and the download goes on
    // without it.
    if (!emule_data_manager_has_part_hashes(dm))
        emule_data_manager_set_part_hashes(dm, a.part_hashes, a.part_hashes_len);
    if (!emule_data_manager_has_aich_hash(dm)) emule_data_manager_set_aich_hash(dm, a.aich, 20);
    ask_shub(task, dm->cid, dm->gcid);
    ask_peer_hubs(task, dm->cid, dm->gcid);
    return 0;
}

// A link query: the query record and what the answer passes along.
struct LinkQuery {
    void* query;
    uint64_t size;
    char extension[16];
};

int32_t on_link_hub_answer(int32_t result, const char* packet, uint32_t len, void* user) {
    // Once the send has succeeded the record belongs to this callback, which frees it. The host
    // gets one result in each of the four outcomes: the query's own failure status, -1 for a
    // packet that does not parse, 0 with the ids, or 0 followed by 1 for a file the hub does not
    // know.
    auto* q = static_cast<LinkQuery*>(user);
    EMULE_HUB_ANSWER a{};
    if (result != 0) {
        engine_host_on_file_info_query_result(q->query, result, 0, q->size, nullptr, nullptr, 0, 0, 0, 0, 0,
                                              q->extension, 0);
    } else if (emule_parse_hub_answer(packet, len, &a) != 0) {
        engine_host_on_file_info_query_result(q->query, -1, 0, q->size, nullptr, nullptr, 0, 0, 0, 0, 0, q->extension,
                                              0);
    } else if (a.found) {
        engine_host_on_file_info_query_result(q->query, 0, 0, q->size, a.cid, a.gcid, a.figures[1], 0, 0, 0, 0,
                                              q->extension, a.figures[2]);
    } else {
        engine_host_on_file_info_query_result(q->query, 0, 1, q->size, nullptr, nullptr, 0, 0, 0, 0, 0, q->extension,
                                              0);
    }
    pw_free(q);
    return 0;
}

// ---- reports ----

void fill_report(EMULE_TASK* task, REPORTER_EMULE_TASK* r, char* name, uint32_t name_size) {
    DOWNLOAD_TASK* h = &task->head;
    EMULE_DATA_MANAGER* dm = task->data_manager;
    // Zeroed first, so without a data manager the hashes and figures further down stay zero.
    // file_name points into the caller's buffer, which must live until the report has been handed
    // over.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    download_task_report_head(h, task, &r->head);
    r->hub_knew_file = task->hub_unknown ? 0 : 1;
    uint32_t len = name_size;
    r->file_name = emule_task_get_file_name(task, name, &len) == 0 ? name : nullptr;
    if (dm == nullptr) return;
    std::memcpy(r->ed2k_hash, emule_data_manager_get_ed2k_hash(dm), 16);
    emule_data_manager_get_aich_hash(dm, &r->aich, &r->aich_size);
    emule_data_manager_get_part_hashes(dm, &r->part_hashes, &r->part_hashes_size);
    r->cid.known = emule_data_manager_get_cid(dm, r->cid.bytes) == 1 ? 1 : 0;
    r->gcid.known = emule_data_manager_get_gcid(dm, r->gcid.bytes) == 1 ? 1 : 0;
    r->gcid_calc.known = emule_data_manager_calc_gcid(dm, r->gcid_calc.bytes) == 1 ? 1 : 0;
    r->block_size = emule_data_manager_get_block_size(dm);
    r->bcid.known = emule_data_manager_get_bcid(dm, &r->bcid.block_count, &r->bcid.hashes) == 1 ? 1 : 0;
    emule_data_manager_get_download_stat(dm, &r->from_servers, &r->from_p2p, &r->from_emule, &r->from_p2p_kinds_2_3,
                                         nullptr);
    r->pipe_type_stat = emule_data_manager_get_stat(dm);
    r->connect_stat = connect_manager_get_stat(&h->connect_manager, 0);
}

// ---- module timer ----

int32_t on_source_timer(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t) {
    // Only an expired timer starts a round of queries; a message with another code is ignored.
    if (code != MSG_CODE_TIMEOUT) return 0;
    emule_module_source_tick();
    return 0;
}

// ---- task set-up ----

int32_t forget_resource(void* owner, RESOURCE* res) {
    emule_data_manager_on_resource_freed(static_cast<EMULE_DATA_MANAGER*>(owner), res);
    return 1;
}

void free_link_sources(LIST* sources) {
    void* data = nullptr;
    while (list_size(sources) > 0 && list_pop(sources, &data) == 0) pw_free(data);
}

void free_task(EMULE_TASK* task) {
    // Frees the task and the link sources that were not yet handed to the connect manager. The
    // data manager, connect manager and dispatcher must be closed or detached before, since
    // nothing here does that.
    free_link_sources(&task->link_sources);
    pw_free(task);
}

// Sees started tasks only, because a task enters the list in emule_task_start.
bool same_file_registered(const uint8_t hash[16]) { return emule_find_task_by_hash(hash) != nullptr; }

// The link's URL source: HTTP, HTTPS or FTP.
int32_t add_url_source(EMULE_TASK* task, const char* url) {
    const size_t len = std::strlen(url);
    if (len == 0) return 0;
    // A refused URL is logged and not passed on: the file can still come from other sources, so
    // the task does not fail for it.
    const int32_t ret =
        connect_manager_add_server_res(&task->head.connect_manager, -1, url, static_cast<uint32_t>(len), nullptr, 0, 0);
    if (ret != 0) LOG_INFO(kLog, "link URL source not taken (%d)", ret);
    return 0;
}

int32_t set_up(EMULE_TASK* task, ED2K_LINK_INFO* info, const char* dir) {
    DOWNLOAD_TASK* h = &task->head;
    EMULE_DATA_MANAGER* dm = nullptr;
    // The data manager comes first: the connect manager is given it as owner, and the dispatcher
    // needs its operations as well as the connect manager. After a failure emule_task_create calls
    // drop_data_side for it.
    int32_t ret = emule_data_manager_create(&dm, info, dir, task);
    if (ret != 0) return ret;
    // The status is not looked at, so a set that does not fit the file costs the task these hashes
    // and not its creation.
    if (info->part_hashes_len > 0) emule_data_manager_set_part_hashes(dm, info->part_hashes, info->part_hashes_len);
    bool aich_known = false;
    // The parser leaves these bytes zero when the link has no "h=", so one non-zero byte means
    // that a hash was given.
    for (uint8_t b : info->aich_hash) aich_known = aich_known || b != 0;
    if (aich_known) emule_data_manager_set_aich_hash(dm, info->aich_hash, 20);
    ret = connect_manager_init_emule(&h->connect_manager, dm, forget_resource, emule_pipe_interface_ops());
    if (ret == 0) add_url_source(task, info->url);
    DISPATCHER_DATA_OPS ops{};
    if (ret == 0) ret = emule_data_manager_get_dispatcher_ops(dm, &ops);
    if (ret == 0) ret = dispatcher_init(&h->dispatcher, &ops, &h->connect_manager);
    if (ret != 0) {
        connect_manager_uninit_emule(&h->connect_manager);
        dispatcher_uninit(&h->dispatcher);
        return ret;
    }
    // Sources the hubs find join the task's own manager, whose pipes the
    // dispatcher opens (its sub-manager 0 is not dispatched).
    task->query_sink = DOWNLOAD_TASK_SINK{h, -1};
    return 0;
}

// The data side of a task whose creation failed after it was made.
void drop_data_side(EMULE_TASK* task) {
    EMULE_DATA_MANAGER* dm = task->data_manager;
    if (dm == nullptr) return;
    // The data manager may outlive the task when its file is still open, so its pointer to the
    // task is cleared before the close; the caller frees the task right after.
    dm->task = nullptr;
    task->data_manager = nullptr;
    emule_data_manager_close(dm);
}

// The received size as shown: the full size only once it is on disk and the
// task finishing or the file completed.
void shown_received(EMULE_TASK* task) {
    DOWNLOAD_TASK* h = &task->head;
    if ((h->status != TASK_STATUS_RUNNING && h->status != TASK_STATUS_FINISHING) || h->file_size == 0) return;
    if (h->received_size < h->file_size) return;
    // With 1000 of 1000 bytes received the figure is 999 until 1000 bytes are written too and the
    // task is finishing or the file completed.
    h->received_size = h->file_size - 1;
    if (h->written_size < h->file_size) return;
    if (h->status == TASK_STATUS_FINISHING || emule_data_manager_is_completed(task->data_manager) == 1)
        h->received_size = h->file_size;
}

}  // namespace

// ---- module ----

int32_t emule_module_init() {
    // A second call does nothing. emule_udp_open has to run before emule_self_init, which reads
    // the UDP port for the hello tags; receiving starts once the identity exists. Each step that
    // can fail runs only when those before it succeeded.
    if (g_module.ready) return 0;
    connect_manager_register_pipe_type(emule_pipe_get_type());
    int32_t rc = emule_pools_create();
    if (rc == 0) rc = emule_udp_open();
    if (rc == 0) rc = emule_self_init();
    if (rc == 0) rc = emule_udp_receive();
    // Done even after a failure, since emule_module_uninit walks and clears this list.
    list_init(&g_module.tasks);
    g_module.server_on = false;
    if (rc == 0 && emule_setting_enable_server()) {
        // Set before the start, so that a server side that failed half-way is still torn down.
        g_module.server_on = true;
        rc = emule_server_init();
    }
    if (rc == 0)
        rc = asyn_start_timer(on_source_timer, MSG_REPEAT_FOREVER, EMULE_SOURCE_TIMER_MS, 0, nullptr,
                              &g_module.source_timer);
    if (rc == 0) rc = nat_registry_init();
    if (rc == 0) rc = nat_server_init();
    if (rc == 0 && emule_setting_enable_kad()) rc = res_query_set_kad_callback(emule_on_kad_source);
    if (rc != 0) {
        LOG_WARN(kLog, "module start failed (%d)", rc);
        // emule_module_uninit returns at once while ready is false, so ready is raised first to
        // make it undo what was started.
        g_module.ready = true;
        emule_module_uninit();
        return rc;
    }
    g_module.ready = true;
    return 0;
}

int32_t emule_module_uninit() {
    if (!g_module.ready) return 0;
    int32_t first = 0;
    // Keeps the first failure for the caller while the teardown runs on to its end.
    auto keep = [&](int32_t rc) {
        if (first == 0) first = rc;
    };
    if (g_module.source_timer != 0) asyn_cancel_timer(g_module.source_timer);
    g_module.source_timer = 0;
    emule_peer_close_released();
    if (g_module.server_on) keep(emule_server_uninit());
    g_module.server_on = false;
    keep(nat_server_uninit());
    // The tasks outlive the list. With their flags cleared, a later unregister_task has nothing to
    // do, and register_task can add them again after a new start.
    for (LIST_NODE* n = g_module.tasks.sentinel.next; n != &g_module.tasks.sentinel; n = n->next)
        static_cast<EMULE_TASK*>(n->data)->registered = 0;
    list_clear(&g_module.tasks);
    keep(emule_udp_close());
    keep(emule_self_uninit());
    keep(emule_pools_destroy());
    connect_manager_unregister_pipe_type(emule_pipe_get_type());
    g_module.ready = false;
    return first;
}

int32_t emule_module_source_tick(void) {
    if (!g_module.ready) return 0;
    for (LIST_NODE* n = g_module.tasks.sentinel.next; n != &g_module.tasks.sentinel; n = n->next) {
        auto* task = static_cast<EMULE_TASK*>(n->data);
        if (task->head.status != TASK_STATUS_RUNNING || connect_manager_can_add_res() == 0) continue;
        CONNECT_MANAGER* cm = &task->head.connect_manager;
        if (emule_setting_enable_p2sp()) {
            // The hub is asked again when no query is pending and the ids are still unknown, so a
            // failed lookup is repeated at later ticks. data_manager needs no null test because
            // emule_task_start registers no task without one.
            if (task->hub_state == EMULE_HUB_PENDING || task->data_manager->ids_known) {
                uint8_t cid[20];
                uint8_t gcid[20];
                held_ids(task, cid, gcid);
                if (connect_manager_need_server_res(cm, -1) == 1)
                    ask_shub(task, cid, task->data_manager->ids_known ? gcid : nullptr);
                if (connect_manager_need_peer_res(cm, -1) == 1) ask_peer_hubs(task, cid, gcid);
            } else {
                emule_task_query_hub(task);
            }
        }
        query_servers(task);
    }
    return 0;
}

// ---- identity ----

int32_t emule_self_init(void) {
    // A repeated call first clears the old hello tags, which the list init below would otherwise
    // lose.
    if (g_self_ready) emule_self_uninit();
    g_self.client_id = 0;
    g_self.tcp_port = 0;
    g_self.udp_port = emule_udp_get_port();
    ed2k_tag_list_init(&g_self.hello_tags);
    // A stored hash is used again so that the client keeps its identity between runs. Without one,
    // 16 random bytes are taken, two of them overwritten with fixed marks, and the result stored;
    // a failed store is not reported, as the hash still serves this run.
    if (emule_load_user_hash(g_self.user_hash) != 0) {
        if (emule_secure_random(g_self.user_hash, 16) != 0) return ERR_GENERIC;
        g_self.user_hash[5] = 14;  // the eMule client mark
        g_self.user_hash[14] = 111;
        emule_store_user_hash(g_self.user_hash);
    }
    const int32_t rc = make_hello_tags(&g_self.hello_tags);
    if (rc != 0) {
        ed2k_tag_list_clear(&g_self.hello_tags, 1);
        return rc;
    }
    g_self_ready = true;
    return 0;
}

int32_t emule_self_uninit(void) {
    if (g_self_ready) ed2k_tag_list_clear(&g_self.hello_tags, 1);
    g_self_ready = false;
    return 0;
}

EMULE_SELF* emule_self(void) { return &g_self; }

// ---- tasks ----

int32_t emule_task_create(void* record, EMULE_TASK** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    auto* call = static_cast<OZ_CREATE_EMULE_CALL*>(record);
    if (call == nullptr) return ERR_INVALID_ARGUMENT;
    if (pw_dir_exists(call->directory) != 1) return TASK_ERR_PATH_MISSING;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(EMULE_TASK), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    // The failure paths rely on the zeroed block: drop_data_side has to see a null data_manager
    // when none was made.
    std::memset(mem, 0, sizeof(EMULE_TASK));
    auto* task = static_cast<EMULE_TASK*>(mem);
    list_init(&task->link_sources);
    download_task_init(&task->head, DOWNLOAD_TASK_EMULE);
    ED2K_LINK_INFO* info = nullptr;
    ret = pw_malloc(sizeof(ED2K_LINK_INFO), &mem);
    if (ret != 0) {
        free_task(task);
        return ret;
    }
    info = static_cast<ED2K_LINK_INFO*>(mem);
    // The parser returns without touching info when the link is null, and
    // emule_ed2k_link_info_free runs in that case too, so the structure is zeroed here.
    std::memset(static_cast<void*>(info), 0, sizeof(*info));
    if (emule_parse_ed2k_link(call->link, info) != 0) {
        ret = EMULE_ERR_BAD_LINK;
    } else {
        if (call->file_name_len > 0) {
            // The precision stops the read at file_name_len, so the caller's name needs no
            // terminator; snprintf cuts it to 507 bytes and adds one.
            std::snprintf(info->name, sizeof(info->name), "%.*s", static_cast<int>(call->file_name_len),
                          call->file_name);
        }
        if (same_file_registered(info->hash)) ret = TASK_ERR_SAME_FILE;
    }
    if (ret == 0) {
        // Moves the sources to the task, where they wait for emule_task_start;
        // emule_ed2k_link_info_free below then frees the list left in exchange and not these.
        list_swap(&task->link_sources, &info->sources);
        ret = set_up(task, info, call->directory);
    }
    emule_ed2k_link_info_free(info);
    pw_free(info);
    if (ret != 0) {
        drop_data_side(task);
        free_task(task);
        return ret;
    }
    *out = task;
    return 0;
}

int32_t emule_task_start(EMULE_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (task->data_manager == nullptr) return ERR_INVALID_ARGUMENT;
    // Registered first and taken out again when the start fails, so that a task that did not start
    // is not left for the timer, the servers or Kad to find.
    int32_t ret = register_task(task);
    if (ret != 0) return ret;
    ret = download_task_start(&task->head);
    if (ret != 0) {
        unregister_task(task);
        return ret;
    }
    EMULE_DATA_MANAGER* dm = task->data_manager;
    if (dm->already_complete) {
        LOG_INFO(kLog, "file already complete");
        emule_task_succeed(task);
        return 0;
    }
    if (emule_setting_enable_p2sp() && task->hub_state != EMULE_HUB_PENDING && !dm->ids_known)
        emule_task_query_hub(task);
    if (emule_setting_enable_kad()) res_query_kad_find_sources(task, dm->ed2k_hash, dm->file_size);
    query_servers(task);
    void* data = nullptr;
    // Each source leaves the list as it is handed over, so a restart does not add it twice. A peer
    // the connect manager already knows is no failure.
    while (list_size(&task->link_sources) > 0 && list_pop(&task->link_sources, &data) == 0) {
        auto* src = static_cast<ED2K_SOURCE*>(data);
        ret = connect_manager_add_emule_peer(&task->head.connect_manager, src->ip, src->port, 0, 0, nullptr);
        pw_free(src);
        if (ret != 0 && ret != CM_ERR_EMULE_PEER_KNOWN) return ret;
    }
    return 0;
}

int32_t emule_task_stop(EMULE_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (task->head.status == TASK_STATUS_STOPPED) return TASK_ERR_NOT_RUNNING;
    // Queries are cancelled by the pointer they were sent with: the task itself for Kad, its
    // query_sink for the hubs.
    res_query_cancel(task, RES_QUERY_HUB_KAD);
    for (uint32_t kind : {RES_QUERY_HUB_EMULE_HUB, RES_QUERY_HUB_SHUB, RES_QUERY_HUB_PHUB, RES_QUERY_HUB_TRACKER,
                          RES_QUERY_HUB_CDN_MANAGER})
        res_query_cancel(&task->query_sink, kind);
    // A cancelled query gets no answer, and a state left pending would block that query after a
    // restart. Answered and failed states are kept.
    if (task->hub_state == EMULE_HUB_PENDING) task->hub_state = EMULE_HUB_NOT_ASKED;
    for (uint32_t* s : {&task->shub_state, &task->phub_state, &task->tracker_state, &task->cdn_state})
        if (*s == EMULE_QUERY_PENDING) *s = EMULE_QUERY_NOT_ASKED;
    // emule_task_fail has already reported a failed task, hence the test for running. The report
    // is made before download_task_stop, while the task is still in its running state.
    if (task->head.status == TASK_STATUS_RUNNING) emule_task_report_stat(task, EMULE_REPORT_STOPPED);
    unregister_task(task);
    return download_task_stop(&task->head);
}

int32_t emule_task_destroy(EMULE_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (task->head.status != TASK_STATUS_STOPPED && task->head.status != TASK_STATUS_IDLE) {
        // A task freed without a stop first: nothing may call back into it.
        res_query_cancel(task, RES_QUERY_HUB_KAD);
        download_task_stop(&task->head);
    }
    unregister_task(task);
    for (uint32_t kind : {RES_QUERY_HUB_EMULE_HUB, RES_QUERY_HUB_SHUB, RES_QUERY_HUB_PHUB, RES_QUERY_HUB_TRACKER,
                          RES_QUERY_HUB_CDN_MANAGER})
        res_query_cancel(&task->query_sink, kind);
    // The task may live on while its file closes; a late callback now finds no task in the sink
    // and returns.
    task->query_sink.task = nullptr;
    // The pipes go before the data side they write to.
    connect_manager_uninit_emule(&task->head.connect_manager);
    dispatcher_uninit(&task->head.dispatcher);
    std::memset(&task->head.connect_manager, 0, sizeof(task->head.connect_manager));
    task->head.delete_files = task->head.delete_files != 0 ? 1 : 0;
    int32_t ret = 0;
    if (task->data_manager != nullptr) {
        // Set before the close, because emule_task_release refuses a task without this mark. On
        // OZ_ERR_RELEASE_PENDING that function frees the task later, so it must not be freed here
        // as well.
        task->releasing = 1;
        ret = emule_data_manager_close(task->data_manager);
        if (ret == OZ_ERR_RELEASE_PENDING) return ret;
    }
    free_task(task);
    return ret;
}

int32_t emule_task_release(EMULE_TASK* task) {
    // A task that emule_task_destroy has not marked is refused, so a stray call cannot free a task
    // in use.
    if (task == nullptr || !task->releasing) return ERR_NOT_SUPPORTED;
    free_task(task);
    engine_host_finish_pending_create_task();
    return 0;
}

int32_t emule_task_update_info(EMULE_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    DOWNLOAD_TASK* h = &task->head;
    if (h->status != TASK_STATUS_RUNNING && h->status != TASK_STATUS_FINISHING) return TASK_ERR_NOT_RUNNING;
    CONNECT_MANAGER* cm = &h->connect_manager;
    // Both the task's own manager (-1) and sub-manager 0 must have been idle for the limit. The
    // figures below are still updated once after the failure; the next call returns
    // TASK_ERR_NOT_RUNNING.
    if (connect_manager_is_idle_timeout(cm, -1) == 1 && connect_manager_is_idle_timeout(cm, 0) == 1) {
        LOG_INFO(kLog, "no source and no pipe for the idle time");
        emule_task_fail(task, EMULE_TASK_ERR_NO_SOURCE);
    }
    EMULE_DATA_MANAGER* dm = task->data_manager;
    if (dm != nullptr) {
        h->progress = file_info_get_progress(&dm->file);
        h->file_size = dm->file_size;
        h->received_size = file_info_get_received_size(&dm->file);
        h->written_size = file_info_get_written_size(&dm->file);
    }
    const int32_t ret = download_task_update_speed(h);
    if (ret != 0) return ret;
    // Comes last, so that download_task_update_speed sees the raw figures. The next call reads
    // them afresh, so the adjustment does not add up.
    shown_received(task);
    return 0;
}

int32_t emule_task_pipe_changed(EMULE_TASK* task, DATA_PIPE* pipe) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (task->head.status != TASK_STATUS_RUNNING) return 0;
    return download_task_pipe_changed(&task->head, pipe);
}

int32_t emule_task_get_file_name(EMULE_TASK* task, char* buffer, uint32_t* length) {
    if (task == nullptr || length == nullptr) return TASK_ERR_NULL_TASK;
    const char* name = nullptr;
    if (task->data_manager != nullptr) file_info_get_file_name(&task->data_manager->file, &name);
    if (name == nullptr || name[0] == '\0') return TASK_ERR_BAD_NAME;
    size_t len = std::strlen(name);
    if (len >= 3 && std::strcmp(name + len - 3, ".vx") == 0) len -= 3;
    // length comes in as the buffer's size and goes out as the name's length, or as the size
    // needed. "film.avi.vx" is given as "film.avi", 8 characters: a size of 8 is refused and set
    // to 9. The size is tested before buffer, so a null buffer with size 0 can ask for it.
    if (*length <= len) {
        *length = static_cast<uint32_t>(len + 1);
        return TASK_ERR_BUFFER_TOO_SMALL;
    }
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    // Clearing the whole buffer supplies the terminator, which the memcpy leaves out.
    std::memset(buffer, 0, *length);
    std::memcpy(buffer, name, len);
    *length = static_cast<uint32_t>(len);
    return 0;
}

int32_t emule_task_get_cid(EMULE_TASK* task, uint8_t cid[20]) {
    if (task == nullptr) return kNullTask;
    EMULE_DATA_MANAGER* dm = task->data_manager;
    if (dm == nullptr || cid == nullptr) return TASK_ERR_NO_CID;
    // The hub's cid is preferred; the one computed from the file is the fallback. The test is for
    // exactly 1, as a plain truth test would also accept the getter's error code 1026.
    if (emule_data_manager_get_hub_cid(dm, cid) == 1) return 0;
    if (emule_data_manager_get_cid(dm, cid) == 1) return 0;
    return TASK_ERR_NO_CID;
}

int32_t emule_task_has_gcid(EMULE_TASK* task, const uint8_t gcid[20]) {
    if (task == nullptr || task->data_manager == nullptr || gcid == nullptr) return 0;
    uint8_t own[20];
    if (emule_data_manager_get_gcid(task->data_manager, own) != 1) return 0;
    return std::memcmp(own, gcid, 20) == 0 ? 1 : 0;
}

int32_t emule_query_link_info(void* query, const char* ed2k_link) {
    if (query == nullptr || ed2k_link == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = std::strlen(ed2k_link);
    void* mem = nullptr;
    int32_t ret = pw_malloc(len + 1, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    std::memcpy(mem, ed2k_link, len + 1);
    ED2K_LINK_INFO info;
    std::memset(static_cast<void*>(&info), 0, sizeof(info));
    ret = emule_parse_ed2k_link(static_cast<char*>(mem), &info);
    pw_free(mem);
    if (ret != 0) {
        emule_ed2k_link_info_free(&info);
        return EMULE_ERR_BAD_LINK;
    }
    ret = pw_malloc(sizeof(LinkQuery), &mem);
    if (ret != 0) {
        emule_ed2k_link_info_free(&info);
        return ret;
    }
    auto* q = static_cast<LinkQuery*>(mem);
    std::memset(q, 0, sizeof(*q));
    q->query = query;
    q->size = info.size;
    // The part after the last dot, cut to 15 characters: "film.part1.rar" gives "rar". A name
    // without a dot leaves the extension empty.
    if (const char* dot = std::strrchr(info.name, '.'))
        std::snprintf(q->extension, sizeof(q->extension), "%s", dot + 1);
    char* buf = nullptr;
    uint32_t blen = 0;
    ret = emule_build_hub_query(info.hash, info.size, &buf, &blen);
    emule_ed2k_link_info_free(&info);
    if (ret == 0) ret = res_query_emule_hub_send(RES_QUERY_HUB_EMULE_HUB, 0, &buf, blen, on_link_hub_answer, q);
    pw_free(buf);
    // After a successful send on_link_hub_answer owns q and frees it; a failed send leaves it to
    // us.
    if (ret != 0) pw_free(q);
    return ret;
}

int32_t emule_task_fail(EMULE_TASK* task, int32_t code) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    // The status is set first, so the report is built from the failed state. Queries, pipes and
    // registration are left for a later stop or destroy.
    task->head.status = TASK_STATUS_FAILED;
    task->head.failure_code = static_cast<uint32_t>(code);
    emule_task_report_stat(task, EMULE_REPORT_FAILED);
    return 0;
}

int32_t emule_task_succeed(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->head.status = TASK_STATUS_SUCCESS;
    if (task->data_manager != nullptr) {
        // emule_task_update_info refuses a task in this state, so the final figures are set here;
        // the last ones shown may have been a byte short because of shown_received.
        task->head.file_size = emule_data_manager_get_file_size(task->data_manager);
        task->head.received_size = task->head.file_size;
        task->head.written_size = task->head.file_size;
        task->head.progress = 100;
    }
    return 0;
}

int32_t emule_task_set_file_state(EMULE_TASK* task, uint32_t state) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    task->head.file_state = state;
    return 0;
}

int32_t emule_task_report_stat(EMULE_TASK* task, uint32_t reason) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    REPORTER_EMULE_TASK r;
    char name[512];
    fill_report(task, &r, name, sizeof(name));
    return engine_host_report_emule_task_5107(&r, nullptr, reason);
}

int32_t emule_task_report_finished(EMULE_TASK* task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    REPORTER_EMULE_TASK r;
    char name[512];
    fill_report(task, &r, name, sizeof(name));
    int32_t ret = engine_host_report_emule_task_5005(&r);
    // A file the hub did not know gets a second report, sent even when the first failed; the first
    // failure is the one returned.
    if (task->hub_unknown) {
        const int32_t ret2 = engine_host_report_emule_task_5003(&r);
        if (ret == 0) ret = ret2;
    }
    return ret;
}

int32_t emule_task_add_peer(EMULE_TASK* task, uint32_t client_id, uint16_t port, uint32_t server_ip,
                            uint16_t server_port, const uint8_t* user_hash) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    // Sources may arrive for a task that no longer runs, and the same peer from more than one
    // place; both cases give 0.
    if (task->head.status != TASK_STATUS_RUNNING) return 0;
    const int32_t ret =
        connect_manager_add_emule_peer(&task->head.connect_manager, client_id, port, server_ip, server_port, user_hash);
    return ret == CM_ERR_EMULE_PEER_KNOWN ? 0 : ret;
}

// ---- what the servers and Kad call ----

int32_t emule_set_client_id(uint32_t client_id) {
    // Stored even when the module is not ready. Otherwise the tasks that need peers ask the
    // servers again at once instead of waiting for the timer.
    g_self.client_id = client_id;
    if (!g_module.ready) return 0;
    for (LIST_NODE* n = g_module.tasks.sentinel.next; n != &g_module.tasks.sentinel; n = n->next) {
        auto* task = static_cast<EMULE_TASK*>(n->data);
        if (connect_manager_need_peer_res(&task->head.connect_manager, -1) == 1) query_servers(task);
    }
    return 0;
}

// Finds registered tasks only, so one that was stopped or not yet started gives null. The pointer
// is borrowed and good until the task is destroyed.
EMULE_TASK* emule_find_task_by_hash(const uint8_t hash[16]) {
    if (hash == nullptr || !g_module.ready) return nullptr;
    for (LIST_NODE* n = g_module.tasks.sentinel.next; n != &g_module.tasks.sentinel; n = n->next) {
        auto* task = static_cast<EMULE_TASK*>(n->data);
        if (task->data_manager != nullptr &&
            std::memcmp(emule_data_manager_get_ed2k_hash(task->data_manager), hash, 16) == 0)
            return task;
    }
    return nullptr;
}

int32_t emule_add_source_by_hash(const uint8_t hash[16], uint32_t client_id, uint16_t port, uint32_t server_ip,
                                 uint16_t server_port, const uint8_t* user_hash) {
    EMULE_TASK* task = emule_find_task_by_hash(hash);
    if (task == nullptr) return 0;
    return emule_task_add_peer(task, client_id, port, server_ip, server_port, user_hash);
}

void emule_on_kad_source(void* owner, const uint8_t*, ED2K_TAG_LIST* tags) {
    auto* task = static_cast<EMULE_TASK*>(owner);
    // owner may point to a task that is gone, so it is looked up by address before anything is
    // read through it.
    if (task == nullptr || tags == nullptr || find_registered(task) == nullptr) return;
    const ED2K_TAG* ip_tag = ed2k_tag_list_find(tags, "\xFE");
    const ED2K_TAG* port_tag = ed2k_tag_list_find(tags, "\xFD");
    if (ed2k_tag_is_u32(ip_tag) != 1 || port_tag == nullptr ||
        (port_tag->type != ED2K_TAG_U16 && port_tag->type != ED2K_TAG_U32 && port_tag->type != ED2K_TAG_U8))
        return;
    uint32_t ip = static_cast<uint32_t>(ip_tag->value.number);
    // A high ID is an address, turned here from host to network order, as the link sources have
    // it: 0x11223344 becomes 0x44332211 on a little-endian machine. A smaller value is a low ID, a
    // number and not an address, and stays as it is.
    if (ip >= EMULE_HIGH_ID) ip = htonl(ip);
    emule_task_add_peer(task, ip, static_cast<uint16_t>(port_tag->value.number), 0, 0, nullptr);
}

// ---- the eMule hub's command ----

int32_t emule_build_hub_query(const uint8_t hash[16], uint64_t size, char** buffer, uint32_t* length) {
    if (hash == nullptr || buffer == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    *buffer = nullptr;
    *length = 0;
    // The HTTP header stands before the encrypted command and states its length, so that length is
    // worked out before anything is encrypted. It has to equal the plen that res_query_encrypt_cmd
    // gives back.
    const uint32_t content_length = RES_QUERY_HEADER_LEN + res_query_cipher_len(kHubBodyLen);
    char head[1024];
    int32_t head_len = sizeof(head);
    if (res_query_build_http_header(head, &head_len, content_length, RES_QUERY_HUB_EMULE_HUB) != 0) return ERR_GENERIC;
    void* mem = nullptr;
    const uint32_t total = static_cast<uint32_t>(head_len) + RES_QUERY_HEADER_LEN + kHubBodyLen + 16;
    int32_t ret = pw_malloc(total, &mem);
    if (ret != 0) return ret;
    char* buf = static_cast<char*>(mem);
    std::memcpy(buf, head, static_cast<size_t>(head_len));
    auto* p = reinterpret_cast<uint8_t*>(buf + head_len);
    le_put_u32(p, 54);
    le_put_u32(p + 4, 0);
    le_put_u32(p + 8, kHubBodyLen);
    uint8_t* b = p + RES_QUERY_HEADER_LEN;
    // The body is little-endian: 4 + 2 + 2 bytes, the peer id as a 4-byte length and 16
    // characters, the hash as 4 + 16, the size as 8 and three 4-byte numbers, 68 in all. Changing
    // a field means changing kHubBodyLen and the offsets after it.
    le_put_u32(b, 0);
    le_put_u16(b + 4, 0);
    le_put_u16(b + 6, static_cast<uint16_t>(EMULE_HUB_COMMAND));
    le_put_u32(b + 8, 16);
    char peer_id[32] = {0};
    pw_get_peer_id(peer_id, 17);
    std::memcpy(b + 12, peer_id, 16);
    le_put_u32(b + 28, 16);
    std::memcpy(b + 32, hash, 16);
    le_put_u64(b + 48, size);
    le_put_u32(b + 56, 1);
    le_put_u32(b + 60, 0);
    le_put_u32(b + 64, 0);
    uint32_t plen = RES_QUERY_HEADER_LEN + kHubBodyLen;
    // Encrypts in place: plen goes in as the plain length and comes back as the encrypted one, for
    // which the buffer has 16 spare bytes.
    ret = res_query_encrypt_cmd(reinterpret_cast<char*>(p), &plen);
    if (ret != 0) {
        pw_free(buf);
        return ret;
    }
    *buffer = buf;
    *length = static_cast<uint32_t>(head_len) + plen;
    return 0;
}

// A well-formed answer that does not know the file gives 0 with found left 0; the callers use that
// to tell an unknown file from a broken packet. The hash pointers in out lead into packet and are
// good only as long as it is.
int32_t emule_parse_hub_answer(const char* packet, uint32_t length, EMULE_HUB_ANSWER* out) {
    if (packet == nullptr || out == nullptr) return ERR_GENERIC;
    std::memset(out, 0, sizeof(*out));
    ByteReader r(packet, length);
    // Sixteen bytes of u32 and four of u16 are skipped, so the result byte is at offset 20 and
    // found at 21. The reader's ok flag is tested once after the whole group.
    for (int i = 0; i < 4; ++i) r.u32();
    r.u16();
    r.u16();
    const uint8_t result = r.u8();
    const uint32_t found = r.u32();
    if (!r.ok) return ERR_GENERIC;
    if (result == 0 || found == 0) return 0;
    auto id20 = [&](const uint8_t** field) {
        // An id must carry the length 20; another length makes the packet bad even if enough bytes
        // follow.
        if (r.u32() != 20) r.ok = false;
        *field = reinterpret_cast<const uint8_t*>(r.bytes(20));
        return r.ok && *field != nullptr;
    };
    if (!id20(&out->aich)) return ERR_GENERIC;
    out->part_hashes_len = r.u32();
    out->part_hashes = reinterpret_cast<const uint8_t*>(r.bytes(out->part_hashes_len));
    if (!r.ok || (out->part_hashes == nullptr && out->part_hashes_len > 0)) return ERR_GENERIC;
    if (!id20(&out->cid) || !id20(&out->gcid)) return ERR_GENERIC;
    for (uint32_t& f : out->figures) f = r.u32();
    if (!r.ok) return ERR_GENERIC;
    // Set last, so a packet that breaks off in the middle leaves found at 0.
    out->found = 1;
    return 0;
}
