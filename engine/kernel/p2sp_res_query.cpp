/*
 * Finds download sources for a task by asking the hubs and feeding their answers to the data
 * manager and the connect manager. The source hub comes first, by content id or by URL; its answer
 * can supply the ids that the peer hub, the tracker and the CDN manager are then asked with. A
 * state field per hub in the task records whether a query is under way, and p2sp_task_query_res
 * must fill query_sink first because the callbacks find the task through it. Answers start timers
 * that ask again while the connect manager still needs sources.
 */
#include "engine/kernel/p2sp_res_query.h"

#include <strings.h>

#include <cstring>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/res_query.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "p2sp_query";
constexpr char kPlaceholder[] = "http://127.0.0.1";
constexpr uint32_t kUrlSize = 1024;

// Bits of no_data_detail set by the answers.
constexpr uint32_t kDetailShubKnew = 0x08000000;
constexpr uint32_t kDetailShubInfo = 0x02000000;
constexpr uint32_t kDetailPhub = 0x01000000;
constexpr uint32_t kDetailTracker = 0x00400000;

// ---- the task behind a callback ----

P2SP_TASK* task_of(void* user) {
    // user is the task's query_sink. The cast back from the head to the whole task holds only for
    // type DOWNLOAD_TASK_P2SP and with head as the first member, so any other type gives null.
    auto* sink = static_cast<DOWNLOAD_TASK_SINK*>(user);
    if (sink == nullptr || sink->task == nullptr || sink->task->type != DOWNLOAD_TASK_P2SP) return nullptr;
    return reinterpret_cast<P2SP_TASK*>(sink->task);
}

DATA_MANAGER* dm_of(P2SP_TASK* t) { return &t->data_manager; }
CONNECT_MANAGER* cm_of(P2SP_TASK* t) { return &t->head.connect_manager; }

bool data_running(P2SP_TASK* t) { return data_manager_get_status(dm_of(t)) == DM_STATUS_RUNNING; }

// Stores the passed-up form of the code in the task but returns the code as it came, so a caller
// can fail the task and return in one statement.
int32_t fail_task(P2SP_TASK* t, int32_t code) {
    LOG_WARN(kLog, "task %u fails: %d", t->head.task_id, code);
    download_task_set_failed(&t->head, static_cast<uint32_t>(errcode_pass_up(code)));
    return code;
}

int32_t setting_int(const char* key, int32_t def) {
    // The default is put in first, so it stands whenever settings_get_int writes nothing; its
    // result is not looked at.
    int32_t v = def;
    settings_get_int(key, &v);
    return v;
}

uint32_t bonus_res_num() {
    const int32_t v = setting_int("res_query._bonus_res_num", 20);
    // Clamped to 0..255 because the requests carry it in one byte: without this, 300 would be sent
    // as 44 and -1 as 255.
    return v < 0 ? 0 : (v > 255 ? 255 : static_cast<uint32_t>(v));
}

// ---- timing statistics for the reporter ----

void note_query(P2SP_TASK* t, uint32_t hub) { t->head.report_stat.query_ms[hub] = pw_now_ms(); }

void note_answer(P2SP_TASK* t, uint32_t hub, bool ok) {
    DOWNLOAD_TASK_REPORT_STAT& s = t->head.report_stat;
    // The timing words of all hubs lie in one flat array, TASK_TIMING_PER_HUB words to a hub; w
    // points at this hub's first word.
    uint32_t* w = &s.timing[hub * TASK_TIMING_PER_HUB];
    const uint32_t elapsed = pw_now_ms() - s.query_ms[hub];
    // Answers and failures both count as samples. The sum is 64 bits wide so that neither it nor
    // the product for the average wraps at 32 bits.
    const uint64_t count = uint64_t(w[TASK_TIMING_ANSWERS]) + w[TASK_TIMING_FAILURES];
    if (elapsed > w[TASK_TIMING_LONGEST]) w[TASK_TIMING_LONGEST] = elapsed;
    // The first sample is taken unconditionally; compared with an initial 0, no elapsed time could
    // ever become the shortest.
    if (count == 0 || elapsed < w[TASK_TIMING_SHORTEST]) w[TASK_TIMING_SHORTEST] = elapsed;
    // Running mean over the samples so far: an average of 100 ms over 3 answers and a new one of
    // 300 ms give (300 + 100 * 3) / 4 = 150. The counter may only be raised afterwards, since
    // count must still exclude this sample.
    w[TASK_TIMING_AVERAGE] = static_cast<uint32_t>((elapsed + uint64_t(w[TASK_TIMING_AVERAGE]) * count) / (count + 1));
    ++w[ok ? TASK_TIMING_ANSWERS : TASK_TIMING_FAILURES];
}

// ---- asking the source hub ----

// The source hub's host is still the placeholder default (under ".invalid"):
// the hub is not set up and is not asked.
bool shub_unset() {
    const HUB_HOST* hub = res_query_hub_host(res_query_get_hub_table(), RES_QUERY_HUB_SHUB);
    if (hub == nullptr) return true;
    const size_t n = strnlen(hub->host, sizeof hub->host);
    // The length test keeps the suffix pointer inside the host array when the name is shorter than
    // the 8 characters compared.
    return n == 0 || (n >= 8 && strncasecmp(hub->host + n - 8, ".invalid", 8) == 0);
}

// Only sends the request: setting shub_state and noting the query time are left to the callers.
// The sequence number moves on even when the request could not be sent.
int32_t ask_shub_by_cid(P2SP_TASK* t) {
    DATA_MANAGER* dm = dm_of(t);
    uint8_t cid[20];
    if (data_manager_get_cid(dm, cid) != 1) return TASK_ERR_NO_CID;
    uint8_t gcid[20];
    // The global content id goes along only when the task has marked it known and the data manager
    // can really deliver it; the flag passed with it tells which case holds.
    const bool has_gcid = t->gcid_known == 1 && data_manager_get_gcid(dm, gcid) == 1;
    const int32_t ret = res_query_shub_by_cid(
        &t->query_sink, p2sp_task_on_shub_answer, cid, data_manager_get_file_size(dm), has_gcid ? 1 : 0,
        has_gcid ? static_cast<const void*>(gcid) : static_cast<const void*>(kPlaceholder), 1, P2SP_WANTED_RES_NUM,
        static_cast<uint8_t>(bonus_res_num()), t->query_seq, 0);
    ++t->query_seq;
    return ret;
}

// Takes the URL as a parameter because the callers pass either the origin URL or a re-encoded form
// of it. The referring URL is always the task's own, or an empty string when there is none.
int32_t ask_shub_by_url(P2SP_TASK* t, const char* url) {
    const char* ref = nullptr;
    data_manager_get_ref_url(dm_of(t), &ref);
    const int32_t ret =
        res_query_shub_by_url(&t->query_sink, p2sp_task_on_shub_answer, url, ref != nullptr ? ref : "", 1,
                              P2SP_WANTED_RES_NUM, static_cast<uint8_t>(bonus_res_num()), t->query_seq);
    ++t->query_seq;
    return ret;
}

// The origin URL, null when the task has none.
const char* origin_url(P2SP_TASK* t) {
    const char* url = nullptr;
    data_manager_get_origin_url(dm_of(t), &url);
    return url != nullptr && url[0] != '\0' ? url : nullptr;
}

// Asks the data manager itself, not the task's cid_known flag, which shub_found sets only after
// storing an id from the hub.
bool cid_known_to_data(P2SP_TASK* t) {
    uint8_t cid[20];
    return data_manager_get_cid(dm_of(t), cid) == 1;
}

// By content id: the peer hubs first when the global content id is known.
int32_t start_by_cid(P2SP_TASK* t) {
    DATA_MANAGER* dm = dm_of(t);
    uint8_t cid[20], gcid[20];
    if (data_manager_get_cid(dm, cid) != 1) return TASK_ERR_NO_CID;
    t->shub_state = P2SP_QUERY_ASKING;
    // The outcome of the peer queries is ignored here: they keep their own states, and only a
    // failed source hub request makes the start fail.
    if (t->gcid_known == 1 && data_manager_get_gcid(dm, gcid) == 1)
        p2sp_task_query_peer_hubs(t, cid, gcid, data_manager_get_file_size(dm), bonus_res_num());
    return ask_shub_by_cid(t);
}

int32_t start_by_url(P2SP_TASK* t) {
    const char* url = origin_url(t);
    if (url == nullptr) return TASK_ERR_NO_URL;
    t->shub_state = P2SP_QUERY_ASKING;
    // Starts the encodings from the beginning, so that shub_knows_nothing can walk through all of
    // them if the hub does not know this URL.
    t->url_variant = 0;
    return ask_shub_by_url(t, url);
}

int32_t start_peer_query_timer(P2SP_TASK* t) {
    // A nonzero id means that the timer is already set; every peer answer comes through here, and
    // without the test each would start another one.
    if (t->peer_query_timer != 0) return 0;
    uint32_t id = 0;
    const int32_t ret =
        asyn_start_timer(p2sp_task_on_peer_query_timer, -1, P2SP_QUERY_TIMER_MS, 0, &t->query_sink, &id);
    if (ret != 0) return fail_task(t, ret);
    t->peer_query_timer = id;
    return 0;
}

int32_t start_shub_timer(P2SP_TASK* t) {
    if (t->shub_retry_timer != 0) return 0;
    uint32_t id = 0;
    const int32_t ret = asyn_start_timer(p2sp_task_on_shub_timer, -1, P2SP_QUERY_TIMER_MS, 0, &t->query_sink, &id);
    // Failing to get a timer fails the whole task, as in start_peer_query_timer.
    if (ret != 0) return fail_task(t, ret);
    t->shub_retry_timer = id;
    return 0;
}

void cancel_timer(uint32_t* id) {
    // The id is cleared after the cancel so that a second call does nothing and the start
    // functions can set the timer again. The timer handlers also compare ids, so a late message of
    // the old timer is ignored.
    if (*id != 0) asyn_cancel_timer(*id);
    *id = 0;
}

// The hub knows nothing of the file (or nothing that fits it).
void no_file_info(P2SP_TASK* t) {
    t->shub_state = P2SP_QUERY_FAILED;
    const int32_t ret = data_manager_set_no_file_info(dm_of(t));
    if (ret != 0) fail_task(t, ret);
}

// Not found, or found without a global content id: the origin URL is asked
// again in another encoding while the content id is unknown and an encoding
// is left; then the data manager learns that the hub knows nothing.
void shub_knows_nothing(P2SP_TASK* t) {
    // url_variant holds the next step to try. At 4 the last conversion has been used, so the
    // search ends in no_file_info.
    if (t->cid_known == 0 && t->url_variant <= 3) {
        const char* url = origin_url(t);
        if (url == nullptr) {
            fail_task(t, TASK_ERR_NO_URL);
            return;
        }
        char next[kUrlSize];
        if (p2sp_task_next_url_variant(&t->url_variant, url, next) == 0) {
            // Back to asking before the new request goes out: p2sp_task_on_shub_answer rejects an
            // answer that arrives in any other state.
            t->shub_state = P2SP_QUERY_ASKING;
            note_query(t, TASK_HUB_SHUB);
            const int32_t ret = ask_shub_by_url(t, next);
            if (ret != 0) fail_task(t, ret);
            return;
        }
    }
    no_file_info(t);
}

// The hub's block hashes, when they make a table of whole 20-byte hashes;
// a list that does not fit the file is dropped and the file is checked
// without it.
int32_t take_block_hashes(P2SP_TASK* t, uint32_t value_b, const uint8_t* hashes, uint32_t hash_len, uint32_t value_a,
                          uint64_t size) {
    // Returning 0 here and below means that nothing was taken and the task goes on; only an error
    // that is not about the list itself is passed up and fails the task.
    if (hashes == nullptr || hash_len == 0) return 0;
    if (file_info_get_bcid_valid(&dm_of(t)->file) == 1) return 0;  // the hub's hashes are in already
    // 60 bytes make 3 hashes; 50 bytes leave a remainder of 10, and the whole list is dropped
    // rather than cut to 2.
    if (hash_len % 20 != 0) {
        LOG_WARN(kLog, "block hash list of %u bytes dropped", hash_len);
        return 0;
    }
    const int32_t ret = data_manager_set_origin_file_info(dm_of(t), value_b, hashes, hash_len / 20, value_a, size);
    if (ret == ERR_INVALID_ARGUMENT || ret == DM_ERR_SIZE) {
        LOG_WARN(kLog, "block hash list of %u blocks of %u bytes does not fit %llu bytes: dropped (%d)", hash_len / 20,
                 value_a, static_cast<unsigned long long>(size), ret);
        return 0;
    }
    return ret;
}

// Found with a global content id.
void shub_found(P2SP_TASK* t, uint64_t size, const uint8_t* cid, const uint8_t* gcid, uint32_t value_b,
                const uint8_t* hashes, uint32_t hash_len, uint32_t value_a, const char* ext, uint32_t value_c) {
    DATA_MANAGER* dm = dm_of(t);
    const uint64_t known = data_manager_get_file_size(dm);
    // A size known beforehand wins: with 1000 known, an answer for 1200 bytes is treated as if the
    // hub did not know the file. A known size of 0 means unknown and accepts any answer.
    if (known != 0 && known != size) {
        LOG_INFO(kLog, "hub size %llu differs from %llu", static_cast<unsigned long long>(size),
                 static_cast<unsigned long long>(known));
        no_file_info(t);
        return;
    }
    t->shub_found = 1;
    // Done once per task, so later answers to repeated queries do not go through leaving the
    // origin-only mode again.
    if (size != 0 && t->shub_size_taken == 0) {
        t->shub_size_taken = 1;
        if (t->head.file_size == 0) t->head.file_size = size;
        // Only files above this size leave the origin-only mode at once; smaller ones stay in it
        // until the first tick of p2sp_task_on_shub_timer.
        if (size > P2SP_LEAVE_ORIGIN_ONLY) {
            // Held at asking so that leaving the mode starts no second query.
            t->shub_state = P2SP_QUERY_ASKING;
            p2sp_task_set_origin_only(t, 0);
            t->shub_state = P2SP_QUERY_ANSWERED;
        }
    }
    t->shub_value_b = value_b;
    t->report_reason = value_b;
    if (ext != nullptr && ext[0] != '\0') {
        // The hub's extension becomes part of the file name; one that would
        // not make a plain name is not taken.
        const int32_t ret = data_manager_set_file_suffix(dm, ext);
        if (ret == ERR_INVALID_ARGUMENT) {
            LOG_WARN(kLog, "hub extension refused as a file-name suffix");
        } else if (ret != 0) {
            fail_task(t, ret);
            return;
        }
    }
    t->head.report_word_a = value_c;
    t->no_data_detail |= kDetailShubInfo;
    // Ids and block hashes are taken only while the data manager reports no change of size;
    // otherwise only the dispatch at the end is left to do.
    if (data_manager_size_changed(dm) == 0) {
        if (t->cid_known == 0 && cid != nullptr) {
            const int32_t ret = data_manager_set_cid(dm, cid);
            if (ret != 0) {
                fail_task(t, ret);
                return;
            }
            // Set only after the data manager accepted the id. An id that is already known is not
            // overwritten by a later answer.
            t->cid_known = 1;
        }
        if (t->gcid_known == 0) {
            const int32_t ret = data_manager_set_gcid(dm, gcid);
            if (ret != 0) {
                fail_task(t, ret);
                return;
            }
            t->gcid_known = 1;
        }
        const int32_t ret = take_block_hashes(t, value_b, hashes, hash_len, value_a, size);
        if (ret != 0) {
            fail_task(t, ret);
            return;
        }
        // The hub may leave out the content id; the data manager's own is used then. The buffer
        // sits at this level because ask_cid may still point into it during the peer query below.
        uint8_t own_cid[20];
        const uint8_t* ask_cid = cid;
        if (ask_cid == nullptr && data_manager_get_cid(dm, own_cid) == 1) ask_cid = own_cid;
        // gcid needs no test here, because p2sp_task_on_shub_answer sends answers without one to
        // shub_knows_nothing.
        if (ask_cid != nullptr && connect_manager_can_add_res() == 1 &&
            connect_manager_need_peer_res(cm_of(t), -1) == 1)
            p2sp_task_query_peer_hubs(t, ask_cid, gcid, size, bonus_res_num());
    }
    connect_manager_dispatch(cm_of(t));
}

// ---- URL re-encoding ----

bool convert(int32_t (*fn)(const char*, uint32_t, char*, uint32_t*), const char* in, char* out) {
    // One byte of the output buffer is held back for the terminating zero written after the
    // conversion.
    uint32_t cap = kUrlSize - 1;
    if (fn(in, static_cast<uint32_t>(std::strlen(in)), out, &cap) != 0) return false;
    out[kUrlSize - 1] = '\0';
    // An empty or unchanged result does not count as a variant. A plain ASCII URL, for example,
    // stays the same in UTF-8, and sending it would only repeat the last question.
    return out[0] != '\0' && std::strcmp(out, in) != 0;
}

}  // namespace

// Writes the next form of the URL to try into out, which must hold kUrlSize bytes, and leaves in
// *variant the step for the next call. Every form is made from the normalized origin URL, not from
// the previous form. For a GBK URL that normalizing returns 0 for, successive calls give GBK to
// UTF-8 (variant 2), Big5 to UTF-8 (3) and UTF-8 to GBK (4), skipping steps that yield nothing
// new.
int32_t p2sp_task_next_url_variant(uint32_t* variant, const char* origin_url, char* out) {
    if (variant == nullptr || origin_url == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    char normal[kUrlSize];
    const int32_t n = url_normalize(origin_url, normal, sizeof normal);
    if (n < 0) return TASK_ERR_URL_NORMALIZE;
    // A positive result from url_normalize makes the normalized URL itself the first form to try,
    // before any change of encoding.
    if (*variant == 0 && n > 0) {
        *variant = 1;
        std::memcpy(out, normal, sizeof normal);
        return 0;
    }
    uint32_t v = *variant == 0 ? 1 : *variant;
    while (v < P2SP_URL_VARIANT_NONE) {
        bool made = false;
        switch (v) {
            case 1:
                switch (charset_detect(normal)) {
                    case CHARSET_GBK:
                        made = convert(gbk_to_utf8, normal, out);
                        v = 2;
                        break;
                    case CHARSET_UTF8:
                        v = 3;  // straight to the GBK form
                        break;
                    // For any other detected character set no conversion is tried, and the loop
                    // ends at once.
                    default:
                        v = P2SP_URL_VARIANT_NONE;
                        break;
                }
                break;
            case 2:
                made = convert(big5_to_utf8, normal, out);
                v = 3;
                break;
            case 3:
                made = convert(utf8_to_gbk, normal, out);
                v = 4;
                break;
            default:
                v = P2SP_URL_VARIANT_NONE;
                break;
        }
        // A step that made nothing has still moved v on, so the loop goes straight to the next one
        // within the same call.
        if (made) {
            *variant = v;
            return 0;
        }
    }
    *variant = P2SP_URL_VARIANT_NONE;
    // With the variant at its end value the loop above is not entered again, so further calls fail
    // too until a caller resets it to 0.
    return ERR_GENERIC;
}

// Entry point of the search: picks how the source hub is asked first. 0 also covers the cases in
// which nothing is sent, namely a query under way, a LAN origin or a hub that is not set up.
int32_t p2sp_task_query_res(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (task->shub_state == P2SP_QUERY_ASKING) return 0;
    if (task->lan_origin == 1) {
        task->shub_state = task->phub_state = task->tracker_state = P2SP_QUERY_STOPPED;
        task->cdn_manager_state = task->partner_cdn_state = P2SP_QUERY_STOPPED;
        return 0;
    }
    // Filled before any request, since its address is the user pointer of every callback. It lies
    // inside the task, so the task must outlive its open queries.
    task->query_sink = DOWNLOAD_TASK_SINK{&task->head, -1};
    if (shub_unset()) {
        // No source hub is set up (its host is the placeholder): nothing is
        // asked, and the data side learns at once that no hub answer comes.
        no_file_info(task);
        return 0;
    }
    int32_t ret;
    switch (task->creation_kind) {
        case P2SP_CREATE_NEW_BY_URL:
        case P2SP_CREATE_CONTINUE_BY_URL:
            // A continued URL task must still have its URL, even if the data manager already knows
            // the content id and the URL would not be sent.
            if (task->creation_kind == P2SP_CREATE_CONTINUE_BY_URL && origin_url(task) == nullptr) {
                ret = TASK_ERR_NO_URL;
            } else {
                // The content id is preferred whenever the data manager has one; the URL serves
                // only when it has none.
                ret = cid_known_to_data(task) ? start_by_cid(task) : start_by_url(task);
            }
            break;
        default:
            ret = start_by_cid(task);
            break;
    }
    if (ret != 0) {
        // The start functions may already have set the state to asking. Left like that after a
        // failed send, it would make every later call return at the top.
        task->shub_state = P2SP_QUERY_NOT_ASKED;
        return ret;
    }
    note_query(task, TASK_HUB_SHUB);
    return 0;
}

// Asks the CDN manager, the peer hub and the tracker, each on its own terms. A request that cannot
// be sent puts that hub back to not asked and does not stop the others; the function still returns
// 0, so the states are the place to look.
int32_t p2sp_task_query_peer_hubs(P2SP_TASK* task, const uint8_t* cid, const uint8_t* gcid, uint64_t size,
                                  uint32_t bonus) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (task->lan_origin == 1) {
        task->cdn_manager_state = task->phub_state = task->tracker_state = P2SP_QUERY_STOPPED;
        return 0;
    }
    if (cid == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    void* user = &task->query_sink;
    // Unlike the other two hubs, the CDN manager is not asked again once it has answered; after a
    // failure the next round may try it again.
    if (task->created_with_id == 1 && task->cdn_manager_state != P2SP_QUERY_ASKING &&
        task->cdn_manager_state != P2SP_QUERY_ANSWERED && connect_manager_cdn_res_below_limit(cm_of(task), -1) == 1) {
        task->cdn_manager_state = P2SP_QUERY_ASKING;
        if (res_query_cdn_manager(1, gcid, 0, 0, p2sp_task_on_cdn_manager_answer, user) != 0)
            task->cdn_manager_state = P2SP_QUERY_NOT_ASKED;
    }
    // The parameter is 32 bits wide but is sent as one byte, so it is capped here for any caller.
    const auto wanted = static_cast<uint8_t>(bonus > 255 ? 255 : bonus);
    if (task->phub_state != P2SP_QUERY_ASKING) {
        task->phub_state = P2SP_QUERY_ASKING;
        if (res_query_phub(user, p2sp_task_on_phub_answer, cid, gcid, size, wanted, 4) != 0) {
            task->phub_state = P2SP_QUERY_NOT_ASKED;
        } else {
            note_query(task, TASK_HUB_PHUB);
        }
    }
    if (task->tracker_state != P2SP_QUERY_ASKING) {
        task->tracker_state = P2SP_QUERY_ASKING;
        // The pointer field holds a plain number, not an address: on_peer_answer stores the
        // tracker's 32-bit value there, and it goes back with the next query.
        const auto context = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task->tracker_peer_ref));
        if (res_query_tracker(user, p2sp_task_on_tracker_answer, context, gcid, size, 20, wanted, 0, 0) != 0) {
            task->tracker_state = P2SP_QUERY_NOT_ASKED;
        } else {
            note_query(task, TASK_HUB_TRACKER);
        }
    }
    // No query to the partner CDN is sent here, so its state is set to stopped.
    task->partner_cdn_state = P2SP_QUERY_STOPPED;
    return 0;
}

int32_t p2sp_task_cancel_queries(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    void* user = &task->query_sink;
    // Pairs each state with the number res_query_cancel expects. These are RES_QUERY_HUB_ numbers,
    // not the TASK_HUB_ indexes used for the timing statistics.
    struct {
        uint32_t* state;
        uint32_t hub;
    } const queries[] = {{&task->shub_state, RES_QUERY_HUB_SHUB},
                         {&task->phub_state, RES_QUERY_HUB_PHUB},
                         {&task->tracker_state, RES_QUERY_HUB_TRACKER},
                         {&task->cdn_manager_state, RES_QUERY_HUB_CDN_MANAGER},
                         {&task->partner_cdn_state, RES_QUERY_HUB_PARTNER_CDN}};
    for (const auto& q : queries) {
        // Only queries under way are cancelled; the others keep the outcome they already have.
        if (*q.state != P2SP_QUERY_ASKING) continue;
        res_query_cancel(user, q.hub);
        *q.state = P2SP_QUERY_STOPPED;
    }
    // The timers go as well, or their next tick could start new queries.
    cancel_timer(&task->shub_retry_timer);
    cancel_timer(&task->peer_query_timer);
    return 0;
}

// ---- answers ----

int32_t p2sp_task_on_shub_answer(void* user, int32_t result, uint8_t not_found, uint64_t size, const uint8_t* cid,
                                 const uint8_t* gcid, uint32_t value_b, const uint8_t* block_hashes,
                                 uint32_t block_hash_len, uint32_t value_a, uint8_t /*value_d*/, const char* ext,
                                 uint32_t value_c) {
    P2SP_TASK* t = task_of(user);
    if (t == nullptr) return TASK_ERR_NULL_TASK;
    if (!data_running(t)) {
        t->shub_state = P2SP_QUERY_STOPPED;
        return 0;
    }
    // Refuses an answer that nobody waits for any more, before it can touch the statistics or the
    // file's data.
    if (t->shub_state != P2SP_QUERY_ASKING) return ERR_GENERIC;
    note_answer(t, TASK_HUB_SHUB, result == 0);
    if (result != 0) {
        // A hub that cannot be reached knows nothing either: the data side
        // stops waiting for it (a small file would never be taken).
        no_file_info(t);
    } else {
        t->shub_state = P2SP_QUERY_ANSWERED;
        if (not_found == 0) t->no_data_detail |= kDetailShubKnew;
        // An answer that knows the file but has no global content id is handled like not found,
        // though the detail bit above has already recorded that the hub knew it.
        if (not_found != 0 || gcid == nullptr) {
            shub_knows_nothing(t);
        } else {
            shub_found(t, size, cid, gcid, value_b, block_hashes, block_hash_len, value_a, ext, value_c);
        }
    }
    // The handlers above return nothing and report errors by failing the task, so its status is
    // checked before a retry timer is set.
    if (t->head.status == TASK_STATUS_FAILED) return 0;
    return start_shub_timer(t);
}

namespace {

// The peer hub's and the peer tracker's answers.
int32_t on_peer_answer(void* user, int32_t result, uint32_t hub, uint32_t detail, const uint32_t* value_e) {
    P2SP_TASK* t = task_of(user);
    if (t == nullptr) return TASK_ERR_NULL_TASK;
    // The hub index selects the state here, and further down the answered flag; value_e is null
    // for the peer hub, which has no value to keep.
    uint32_t* state = hub == TASK_HUB_PHUB ? &t->phub_state : &t->tracker_state;
    if (!data_running(t)) {
        *state = P2SP_QUERY_STOPPED;
        return 0;
    }
    note_answer(t, hub, result == 0);
    if (result != 0) {
        *state = P2SP_QUERY_FAILED;
    } else {
        (hub == TASK_HUB_PHUB ? t->phub_answered : t->tracker_answered) = 1;
        t->no_data_detail |= detail;
        *state = P2SP_QUERY_ANSWERED;
        if (value_e != nullptr) t->tracker_peer_ref = reinterpret_cast<void*>(static_cast<uintptr_t>(*value_e));
        connect_manager_dispatch(cm_of(t));
    }
    // Reached after failures too, so a hub that could not be reached is asked again by the timer.
    return start_peer_query_timer(t);
}

}  // namespace

int32_t p2sp_task_on_phub_answer(void* user, int32_t result, uint8_t, uint32_t) {
    return on_peer_answer(user, result, TASK_HUB_PHUB, kDetailPhub, nullptr);
}

int32_t p2sp_task_on_tracker_answer(void* user, int32_t result, uint8_t, uint32_t, uint32_t value_e) {
    return on_peer_answer(user, result, TASK_HUB_TRACKER, kDetailTracker, &value_e);
}

// Called once for each address and then once more with end set. The state stays at asking in
// between, which keeps p2sp_task_query_peer_hubs from sending a second query while addresses still
// arrive.
int32_t p2sp_task_on_cdn_manager_answer(int32_t error, void* user, uint32_t failure, uint32_t end, const char* address,
                                        uint16_t port) {
    P2SP_TASK* t = task_of(user);
    if (t == nullptr) return TASK_ERR_NULL_TASK;
    if (!data_running(t)) {
        t->cdn_manager_state = P2SP_QUERY_STOPPED;
        return 0;
    }
    if (error != 0 || failure != 0) {
        t->cdn_manager_state = P2SP_QUERY_FAILED;
        return start_peer_query_timer(t);
    }
    if (end == 0) {
        uint32_t ip = 0;
        const int32_t ret = pw_parse_ip(address != nullptr ? address : "", &ip);
        // An address that does not parse is left out without changing the state or failing the
        // task.
        if (ret != 0) return ret;
        uint8_t gcid[20];
        DATA_MANAGER* dm = dm_of(t);
        // Without the global content id there is nothing to tie the CDN source to, and the address
        // is dropped.
        if (t->gcid_known == 1 && data_manager_get_gcid(dm, gcid) == 1) {
            const auto* sink = static_cast<DOWNLOAD_TASK_SINK*>(user);
            connect_manager_add_cdn_res(cm_of(t), sink->file_index, nullptr, gcid, data_manager_get_file_size(dm), 0,
                                        ip, port, 0, 0, 2);
        }
        return 0;
    }
    t->cdn_manager_state = P2SP_QUERY_ANSWERED;
    connect_manager_dispatch(cm_of(t));
    return start_peer_query_timer(t);
}

// ---- timers ----

int32_t p2sp_task_on_shub_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (errcode == MSG_CODE_CANCELLED || info == nullptr) return 0;
    P2SP_TASK* t = task_of(info->user_data);
    if (t == nullptr) return TASK_ERR_NULL_TASK;
    // Ignores a message from a timer that was cancelled or replaced in the meantime.
    if (msg_id != t->shub_retry_timer) return 0;
    // The first tick ends the origin-only mode whatever the file size. This comes before the state
    // test below, so a query started by leaving the mode is seen there and not doubled.
    p2sp_task_set_origin_only(t, 0);
    const auto max_retries = static_cast<uint32_t>(setting_int("res_query.max_query_shub_retry_count", 2));
    // Asks again only while retries are left, no query is open, the task runs and the connect
    // manager both can take and needs server sources.
    if (t->shub_retries < max_retries && t->shub_state != P2SP_QUERY_ASKING && t->head.status == TASK_STATUS_RUNNING &&
        connect_manager_can_add_res() == 1 && connect_manager_need_server_res(cm_of(t), -1) == 1) {
        int32_t ret;
        if (cid_known_to_data(t)) {
            ret = ask_shub_by_cid(t);
        } else if (const char* url = origin_url(t); url != nullptr) {
            // The original URL is sent again, so the encodings also start over.
            t->url_variant = 0;
            t->shub_retries = 0;
            ret = ask_shub_by_url(t, url);
        } else {
            ret = TASK_ERR_NO_URL;
        }
        if (ret != 0) {
            cancel_timer(&t->shub_retry_timer);
            return fail_task(t, ret);
        }
        note_query(t, TASK_HUB_SHUB);
        t->shub_state = P2SP_QUERY_ASKING;
        ++t->shub_retries;
    }
    // With the default of 2, the second retry by content id brings the count to 2 and stops the
    // timer here. Its answer sets the timer once more, and the next tick asks nothing and stops it
    // again.
    if (t->shub_retries >= max_retries) cancel_timer(&t->shub_retry_timer);
    return 0;
}

int32_t p2sp_task_on_peer_query_timer(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (errcode == MSG_CODE_CANCELLED || info == nullptr) return 0;
    P2SP_TASK* t = task_of(info->user_data);
    if (t == nullptr) return TASK_ERR_NULL_TASK;
    // Ticks while the task is not running are skipped without cancelling the timer, so asking can
    // go on at a later tick.
    if (msg_id != t->peer_query_timer || t->head.status != TASK_STATUS_RUNNING) return 0;
    if (connect_manager_can_add_res() != 1 || connect_manager_need_peer_res(cm_of(t), -1) != 1) return 0;
    DATA_MANAGER* dm = dm_of(t);
    uint8_t cid[20], gcid[20];
    // Both the task's flags and the data manager must have the two ids, since a peer query is made
    // with the pair.
    if (t->cid_known != 1 || t->gcid_known != 1 || data_manager_get_cid(dm, cid) != 1 ||
        data_manager_get_gcid(dm, gcid) != 1)
        return 0;
    // Hubs with a query still open are passed over inside this call, so a slow answer does not
    // lead to a second request.
    return p2sp_task_query_peer_hubs(t, cid, gcid, data_manager_get_file_size(dm), bonus_res_num());
}
