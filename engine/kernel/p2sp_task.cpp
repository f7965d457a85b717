// P2SP task: creation, start, the status pass of each engine tick, stop and
// release, and the small queries other modules make of a task.
#include "engine/kernel/p2sp_task.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "engine/kernel/engine_host.h"
#include "engine/kernel/http_errcode.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_res_query.h"
#include "engine/kernel/p2sp_task_test_hooks.h"
#include "engine/kernel/pipe_type_ops.h"
#include "engine/runtime/encoding.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

// Log tag of this module's lines.
constexpr const char* kLog = "p2sp_task";
// Placeholder for tasks created from a content id, which have no URL of their own. It ends up
// where the origin URL is kept, so create_continue_by_url treats a stored copy of it as no URL at
// all.
constexpr const char* kNoUrl = "http://127.0.0.1";
constexpr const char* kLinkScheme = "kelvash://";
constexpr uint32_t kPoolCount = 5;
constexpr uint32_t kLanSilence = 300;     // seconds a LAN origin may stay silent with an error
constexpr uint32_t kPlayReportGap = 10;   // seconds after a play before a stop reports the download
constexpr uint32_t kNoReportReason = 90;  // report reason of a stop that sends the resource report
// A longer cookie is cut to this many bytes in copy_args, not refused.
constexpr uint32_t kMaxCookie = 4096;

MPOOL* g_pool = nullptr;
// Raised in create_with once the pool hands out a task, lowered when its init fails or in
// p2sp_task_on_data_closed. A deleted task therefore still counts until its data side has closed.
uint32_t g_live = 0;  // tasks out of the pool

// ---- small helpers ----

bool all_zero(const uint8_t* id) {
    // A missing pointer and an id of twenty zero bytes mean the same here: no id given.
    if (id == nullptr) return true;
    for (int i = 0; i < 20; ++i) {
        if (id[i] != 0) return false;
    }
    return true;
}

bool id_given(const uint8_t* id) { return !all_zero(id); }

// A name that can only ever be one path component of the task's folder.
bool plain_name(std::string_view name) {
    // "." and ".." are refused by hand because they would lead out of the file's place in the
    // folder.
    if (name.empty() || name.size() > P2SP_MAX_NAME || name == "." || name == "..") return false;
    for (const char c : name) {
        // The cast matters: where char is signed, the bytes of a UTF-8 name above 0x7F would be
        // negative and fail the test below as control characters.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    // A string_view need not end in a NUL, so the C call gets a terminated copy.
    const std::string text(name);
    return pw_is_valid_file_name(text.c_str()) == 1;
}

// The text of a (pointer, length) argument: the length must be the text's own.
bool text_of(const char* text, uint32_t len, uint32_t limit) {
    // The scan goes one byte past len, so the terminator must sit exactly there. For "abc", length
    // 3 passes; length 2 finds 3 characters and length 5 finds 3, so both are refused. The strict
    // limit leaves room for the terminator in a buffer of that size.
    return text != nullptr && len != 0 && len < limit && strnlen(text, len + 1) == len;
}

bool has_scheme(const char* url, uint32_t len, const char* scheme) {
    const size_t n = std::strlen(scheme);
    return len >= n && strncasecmp(url, scheme, n) == 0;
}

int32_t now_seconds(uint32_t* out) {
    const int32_t ret = pw_time(out);
    return ret != 0 ? errcode_pass_up(ret) : 0;
}

DATA_MANAGER* dm_of(P2SP_TASK* t) { return &t->data_manager; }
CONNECT_MANAGER* cm_of(P2SP_TASK* t) { return &t->head.connect_manager; }

int32_t forget_resource(void* owner, RESOURCE* res) {
    // owner is the data manager that p2sp_task_init registered with the connect manager; it is
    // told of each freed resource so that it does not go on using the pointer.
    return data_manager_on_resource_freed(static_cast<DATA_MANAGER*>(owner), res);
}

// ---- reports ----

// What the reports read of the task, filled just before each report.
void fill_report(P2SP_TASK* t, REPORTER_P2SP_TASK* r) {
    DOWNLOAD_TASK* h = &t->head;
    DATA_MANAGER* dm = dm_of(t);
    // The record lives on the caller's stack, so everything not set below must start from zero.
    std::memset(static_cast<void*>(r), 0, sizeof(*r));
    download_task_report_head(h, t, &r->head);
    r->creation_kind = t->creation_kind;
    r->vod_created = data_manager_get_vod_mode(dm);
    r->hub_answer_value = t->report_reason;
    r->shub_gave_size = t->shub_size_taken;
    r->shub_has_file = t->shub_found;
    r->phub_has_peers = t->phub_answered;
    r->tracker_has_peers = t->tracker_answered;
    for (int i = 0; i < 3; ++i) r->report_words[i] = t->report_flags[i];
    r->no_disk_vod = download_task_is_no_disk_vod(h);
    // The texts are borrowed from the data manager, not copied, so the record must not outlive
    // them. text is reset before each getter so that a getter that leaves it alone reads as "no
    // text" and not as the previous one; empty texts become null.
    const char* text = nullptr;
    data_manager_get_origin_url(dm, &text);
    r->origin_url = text != nullptr && text[0] != '\0' ? text : nullptr;
    text = nullptr;
    data_manager_get_ref_url(dm, &text);
    r->ref_url = text != nullptr && text[0] != '\0' ? text : nullptr;
    text = nullptr;
    data_manager_get_file_name(dm, &text);
    r->file_name = text != nullptr && text[0] != '\0' ? text : nullptr;
    const char* suffix = data_manager_get_file_suffix(dm);
    r->file_suffix = suffix != nullptr && suffix[0] != '\0' ? suffix : nullptr;
    r->cid.known = data_manager_get_cid(dm, r->cid.bytes) == 1 ? 1 : 0;
    r->gcid_calc.known = data_manager_calc_gcid(dm, r->gcid_calc.bytes) == 1 ? 1 : 0;
    r->gcid.known = data_manager_get_gcid(dm, r->gcid.bytes) == 1 ? 1 : 0;
    r->block_size = data_manager_get_block_size(dm);
    r->bcid.known = data_manager_get_bcid_info(dm, &r->bcid.block_count, &r->bcid.hashes) == 1 ? 1 : 0;
    data_manager_get_dispatch_stat(dm, &r->dispatch[0], &r->dispatch[1], &r->dispatch[2], nullptr);
    r->pipe_type_stat = data_manager_get_pipe_type_stat(dm);
    r->connect_stat = connect_manager_get_stat(cm_of(t), -1);
    r->file_type_check = static_cast<uint32_t>(data_manager_check_file_type(dm));
}

void report_stop(P2SP_TASK* t, uint32_t now) {
    REPORTER_P2SP_TASK r;
    // Unsigned seconds: a play that ended at 1000 is still recent at 1010 and no longer at 1011.
    // An end time of 0 means no play has ended.
    const bool played_lately = t->head.vod_end_time != 0 && now - t->head.vod_end_time <= kPlayReportGap;
    if (data_manager_get_vod_mode(dm_of(t)) == 0 && !played_lately) {
        // The download counterpart of p2sp_task_report_play: the same report, with all play
        // figures zero because nothing was played.
        const uint32_t play_stat[REPORTER_PLAY_STAT_COUNT] = {};
        fill_report(t, &r);
        engine_host_report_p2sp_task_5101(&r, play_stat);
    }
}

void report_end(P2SP_TASK* t, uint32_t status_before) {
    REPORTER_P2SP_TASK r;
    // status_before is the status the task had when the stop came in. A failed task sends only
    // these two reports.
    if (status_before == TASK_STATUS_FAILED) {
        fill_report(t, &r);
        engine_host_report_p2sp_task_3011(&r);
        engine_host_report_p2sp_task_2107(&r);
        return;
    }
    // A task stopped while idle or still running has no end to report.
    if (status_before != TASK_STATUS_FINISHING && status_before != TASK_STATUS_SUCCESS) return;
    // Neither the source hub knew the file nor did the origin supply its size. An earlier report
    // reason is kept and only a 0 is replaced; reason and flag are set before fill_report, which
    // copies them into the record.
    if (t->shub_found == 0 && t->size_from_origin == 0) {
        if (t->report_reason == 0) t->report_reason = kNoReportReason;
        t->report_flags[2] = 1;
        fill_report(t, &r);
        engine_host_report_p2sp_task_2005(&r);
    }
    fill_report(t, &r);
    engine_host_report_p2sp_task_3009(&r);
    engine_host_report_p2sp_task_2101(&r);
}

// ---- no-data mask ----

uint32_t network_code() {
    // Turns the platform's network type into a code of 0 to 15, small enough for the four bits
    // no_data_mask gives it.
    const uint32_t type = pw_get_network_type();
    switch (type) {
        case 0x10001:
            return 5;
        case 0x10002:
            return 6;
        case 0x20001:
            return 9;
        case 0x20002:
            return 10;
        default:
            break;
    }
    // Types outside the table count only with bit 0x40000, and the lowest of the three flag bits
    // decides: 0x40006 has bits 2 and 4 set and gives 14, while 0x40000 alone gives 12.
    if ((type & 0x40000) == 0) return 0;
    if ((type & 1) != 0) return 13;
    if ((type & 2) != 0) return 14;
    if ((type & 4) != 0) return 15;
    return 12;
}

uint32_t list_count(const LIST* l) { return list_size(const_cast<LIST*>(l)); }

// Builds the failure code shown in place of P2SP_FAIL_NO_DATA: the top bit is set in every case,
// the network code is in bits 16 to 19 and the origin's error in the low 16 bits. With encap state
// 1, network type 0x10001, an origin that failed with 404 (0x194), one more server and neither CDN
// nor peers, the result is 0x84050194.
uint32_t no_data_mask(P2SP_TASK* t) {
    CONNECT_MANAGER* cm = cm_of(t);
    uint32_t mask = 0x80000000u;
    int32_t encap = 0;
    settings_get_int("p2p.http_encap_state", &encap);
    if (encap == 2) mask |= 0x10000000u;
    RESOURCE* origin = dm_of(t)->origin_res;
    if (origin != nullptr) mask |= origin->err_code & 0xFFFFu;
    // Sources in every state count, discarded ones too: the question is whether any were found,
    // not whether they still work.
    const uint32_t servers = list_count(&cm->server_idle) + list_count(&cm->server_using) +
                             list_count(&cm->server_parked) + list_count(&cm->server_retry) +
                             list_count(&cm->server_discarded);
    // With an origin the threshold is two, so that the origin alone does not pass for an extra
    // server.
    if (servers >= (origin != nullptr ? 2u : 1u)) mask |= 0x04000000u;
    // Two bits at once: a CDN source also sets the bit for extra servers.
    if (list_count(&cm->cdn_res) != 0) mask |= 0x06000000u;
    const uint32_t peers = list_count(&cm->peer_idle) + list_count(&cm->peer_using) + list_count(&cm->peer_parked) +
                           list_count(&cm->peer_retry) + list_count(&cm->peer_discarded);
    if (peers != 0) mask |= 0x00800000u;
    mask |= network_code() << 16;
    // Bits are gathered in the task and not replaced, so what an earlier call or another writer
    // put there stays in the code returned.
    t->no_data_detail |= mask;
    return t->no_data_detail;
}

// ---- creation ----

// Every piece of a creation, copied out of the caller's texts.
struct CreateArgs {
    // Starts as the kind the caller asked for; check_before_alloc may rewrite it when the URL
    // turns out to carry content ids.
    uint32_t kind = 0;
    char path[P2SP_MAX_PATH] = {};
    std::string name;
    std::string url;
    std::string ref;
    std::string cookie;
    uint8_t cid[20] = {};
    uint8_t gcid[20] = {};
    bool has_cid = false;
    bool has_gcid = false;
    uint64_t size = 0;
    // Set when the URL itself carried the ids; create_with derives created_with_id from it.
    bool hashed = false;
    // 1 when the URL's host is a private address; it turns on check_lan_origin and lets a new URL
    // replace the stored one on a continue.
    uint32_t lan_origin = 0;
};

// "kelvash://" + Base64 of two characters, the URL and two characters.
int32_t decode_link(std::string* url) {
    // The scheme was matched by the caller, so its length can be cut off blindly. One trailing
    // slash is tolerated.
    std::string body = url->substr(std::strlen(kLinkScheme));
    if (!body.empty() && body.back() == '/') body.pop_back();
    if (body.empty() || body.size() >= P2SP_MAX_URL) return TASK_ERR_BAD_URL;
    // The Base64 text is shorter than P2SP_MAX_URL and decoding shrinks it to about three
    // quarters, so the result fits.
    uint8_t out[P2SP_MAX_URL];
    uint32_t out_len = 0;
    if (base64_decode(body.c_str(), out, &out_len) != 0 || out_len == 0) return TASK_ERR_BAD_URL;
    // The last byte counted by out_len is left out, then two characters at each end: an out_len of
    // 25 gives n = 24 and a URL of 20 characters from offset 2. The check for n <= 4 keeps n - 4
    // from wrapping round.
    const uint32_t n = out_len - 1;
    if (n <= 4) return TASK_ERR_BAD_URL;
    std::string decoded(reinterpret_cast<const char*>(out) + 2, n - 4);
    // An embedded NUL would silently shorten the URL wherever it is later passed on as a C string.
    if (decoded.empty() || decoded.size() >= P2SP_MAX_URL || decoded.find('\0') != std::string::npos) {
        return TASK_ERR_BAD_URL;
    }
    *url = decoded;
    return 0;
}

// Step 2: duplicates and the URL's form, before anything is allocated.
int32_t check_before_alloc(CreateArgs* a) {
    // Only this kind arrives with a content id to compare right away; a URL that carries one is
    // checked further down, after parsing.
    if (a->kind == P2SP_CREATE_BY_CID_GCID && a->has_gcid && engine_host_has_task_with_content_id(a->gcid) == 1) {
        return TASK_ERR_SAME_FILE;
    }
    if (a->kind == P2SP_CREATE_NEW_BY_URL || a->kind == P2SP_CREATE_CONTINUE_BY_URL) {
        // The link is replaced by the URL inside it first, so that the parsing, the duplicate
        // search and the private-host test all see the real URL.
        if (has_scheme(a->url.c_str(), static_cast<uint32_t>(a->url.size()), kLinkScheme)) {
            const int32_t ret = decode_link(&a->url);
            if (ret != 0) return ret;
        }
        if (a->url.size() > P2SP_MAX_URL) return TASK_ERR_BAD_URL;
        uint8_t cid[20], gcid[20];
        uint64_t size = 0;
        char name[P2SP_MAX_URL] = {};
        // Non-zero means an ordinary URL without ids. It can be compared only by its text, and the
        // id checks below do not apply to it.
        if (url_parse_hash_path(a->url.c_str(), static_cast<uint32_t>(a->url.size()), cid, gcid, &size, name) != 0) {
            if (engine_host_has_p2sp_task_with_url(a->url.c_str()) == 1) return TASK_ERR_SAME_FILE;
            a->lan_origin = url_host_is_private(a->url.c_str()) == 1 ? 1 : 0;
            return 0;
        }
        a->hashed = true;
        std::memcpy(a->cid, cid, 20);
        a->has_cid = true;
        // A URL with ids continues as a content-id task. The name is required because the state
        // file is found by it, and create_continue_by_cid then compares the id in that file with
        // the one taken from the URL here.
        if (a->kind == P2SP_CREATE_CONTINUE_BY_URL) {
            if (a->name.empty()) return TASK_ERR_BAD_NAME;
            a->kind = P2SP_CREATE_CONTINUE_BY_CID;
        } else {
            // The name a URL carries is taken only as a plain file name.
            if (a->name.empty()) a->name = name;
            if (!plain_name(a->name)) return TASK_ERR_BAD_NAME;
            // From here on the task is created like one asked for by ids; create_by_kind sends
            // this kind to create_by_cid.
            a->kind = P2SP_CREATE_BY_CID_GCID;
            std::memcpy(a->gcid, gcid, 20);
            a->has_gcid = id_given(gcid);
            a->size = size;
            // The same test as at the top, which this task missed because its kind was still a URL
            // kind.
            if (a->has_gcid && engine_host_has_task_with_content_id(a->gcid) == 1) return TASK_ERR_SAME_FILE;
        }
    }
    // Reached by the content-id kinds and by URLs that carried ids; ordinary URLs have already
    // returned.
    if (a->has_cid && engine_host_has_p2sp_task_with_cid(a->cid) == 1) return TASK_ERR_SAME_FILE;
    return 0;
}

// Step 3: connect manager, data manager and dispatcher.
int32_t p2sp_task_init(P2SP_TASK* t) {
    DOWNLOAD_TASK* h = &t->head;
    // The order follows the dependencies: the connect manager only needs the data manager's
    // address, while the dispatcher needs the data manager's operations and a connect manager that
    // is already initialised.
    int32_t ret = connect_manager_init_p2sp(&h->connect_manager, dm_of(t), forget_resource);
    if (ret != 0) return ret;
    ret = data_manager_init(dm_of(t), t);
    DISPATCHER_DATA_OPS ops{};
    if (ret == 0) ret = data_manager_get_dispatcher_ops(dm_of(t), &ops);
    if (ret == 0) ret = dispatcher_init(&h->dispatcher, &ops, &h->connect_manager);
    if (ret != 0) {
        connect_manager_uninit(&h->connect_manager);
        dispatcher_uninit(&h->dispatcher);
        return ret;
    }
    download_task_init(h, DOWNLOAD_TASK_P2SP);
    std::memset(&h->report_stat, 0, sizeof(h->report_stat));
    // Every query and query timer gets this sink as its user pointer, not the task. Clearing its
    // task pointer is how a late callback learns that the task is gone.
    t->query_sink = DOWNLOAD_TASK_SINK{h, -1};
    return 0;
}

const char* or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// The origin resource from url and ref, with the cookie, made the data side's origin.
int32_t set_origin(P2SP_TASK* t, const std::string& url, const std::string& ref, const std::string& cookie) {
    RESOURCE* res = nullptr;
    int32_t ret = connect_manager_add_origin_res(cm_of(t), -1, url.c_str(), static_cast<uint32_t>(url.size()),
                                                 or_null(ref), static_cast<uint32_t>(ref.size()), &res);
    if (ret != 0) return ret;
    // The cookie is passed on only if the source's type accepts one and the text starts with
    // "Cookie:" in any letter case. A refused cookie is logged and the creation goes on without
    // it.
    const PIPE_TYPE_OPS* type = pipe_type_of_source(res);
    if (type != nullptr && type->set_origin_cookie != nullptr && !cookie.empty() &&
        has_scheme(cookie.c_str(), static_cast<uint32_t>(cookie.size()), "Cookie:")) {
        const int32_t c = type->set_origin_cookie(res, cookie.c_str(), static_cast<uint32_t>(cookie.size()));
        if (c != 0) LOG_WARN(kLog, "the origin's cookie was not taken (%d)", c);
    }
    // The data side keeps the resource as origin_res, which no_data_mask, check_lan_origin and
    // p2sp_task_get_server_file_name read later.
    return data_manager_set_origin_res(dm_of(t), res);
}

int32_t open_state_file(P2SP_TASK* t, const CreateArgs& a) {
    // The path already ends in a slash, thanks to copy_args: "/d/" and "a.zip" give
    // "/d/a.zip.vx.cfg", the same name p2sp_task_check_files looks for.
    const std::string cfg = std::string(a.path) + a.name + ".vx.cfg";
    return data_manager_open_cfg(dm_of(t), cfg.c_str());
}

int32_t create_new_by_url(P2SP_TASK* t, const CreateArgs& a) {
    int32_t ret = data_manager_set_file_and_urls(dm_of(t), or_null(a.name), a.path, a.url.c_str(), or_null(a.ref));
    if (ret == 0) ret = set_origin(t, a.url, a.ref, a.cookie);
    // Takes effect only because create_by_kind has already stored the creation kind and
    // p2sp_task_init the task type; without either, the call returns 0 and does nothing.
    if (ret == 0) ret = p2sp_task_set_origin_only(t, 1);
    return ret;
}

int32_t create_continue_by_url(P2SP_TASK* t, CreateArgs* a) {
    DATA_MANAGER* dm = dm_of(t);
    int32_t ret = data_manager_set_file_and_urls(dm, or_null(a->name), a->path, a->url.c_str(), or_null(a->ref));
    if (ret == 0) ret = open_state_file(t, *a);
    if (ret != 0) return ret;
    // The ids come out of the state file, so duplicates by id can be looked for only now;
    // check_before_alloc had nothing but the URL.
    uint8_t id[20];
    const bool has_cid = file_info_get_cid(&dm->file, id) == 1 && id_given(id);
    if (has_cid && engine_host_has_p2sp_task_with_cid(id) == 1) return TASK_ERR_SAME_FILE;
    uint8_t gid[20];
    const bool has_gcid = file_info_get_gcid(&dm->file, gid) == 1 && id_given(gid);
    if (has_gcid && engine_host_has_task_with_content_id(gid) == 1) return TASK_ERR_SAME_FILE;
    const char* stored = nullptr;
    data_manager_get_origin_url(dm, &stored);
    const std::string stored_url = stored != nullptr ? stored : "";
    // A state file left by a content-id task holds the placeholder, which must not be used as a
    // source.
    if (!stored_url.empty() && stored_url != kNoUrl) {
        // The stored URL normally wins over the caller's. Only for a private host does a different
        // URL replace it, since the same file may by now be served from another local address.
        if (a->lan_origin == 1 && strcasecmp(stored_url.c_str(), a->url.c_str()) != 0) {
            if (engine_host_has_p2sp_task_with_url(a->url.c_str()) == 1) return TASK_ERR_SAME_FILE;
            ret = data_manager_set_urls(dm, a->url.c_str(), or_null(a->ref));
            if (ret == 0) ret = set_origin(t, a->url, a->ref, a->cookie);
        } else {
            // check_before_alloc compared the caller's URL, but this is the one the task will
            // really use. The stored referrer goes with it; the cookie is still the caller's.
            if (engine_host_has_p2sp_task_with_url(stored_url.c_str()) == 1) return TASK_ERR_SAME_FILE;
            const char* stored_ref = nullptr;
            data_manager_get_ref_url(dm, &stored_ref);
            ret = set_origin(t, stored_url, stored_ref != nullptr ? stored_ref : "", a->cookie);
        }
        if (ret != 0) return ret;
        t->cid_known = has_cid ? 1 : 0;
        t->gcid_known = has_gcid ? 1 : 0;
        return 0;
    }
    // Without a usable URL the content id is the only way to find sources. The kind changes with
    // it, so that p2sp_task_url_equals no longer compares the URL of this task.
    if (!has_cid) return TASK_ERR_NO_URL;
    t->cid_known = 1;
    t->gcid_known = has_gcid ? 1 : 0;
    t->creation_kind = P2SP_CREATE_CONTINUE_BY_CID;
    return 0;
}

int32_t create_continue_by_cid(P2SP_TASK* t, const CreateArgs& a) {
    DATA_MANAGER* dm = dm_of(t);
    int32_t ret = data_manager_set_file_and_urls(dm, or_null(a.name), a.path, kNoUrl, nullptr);
    if (ret == 0) ret = open_state_file(t, a);
    if (ret != 0) return ret;
    uint8_t id[20];
    // The state file must belong to the content asked for; otherwise new data would be mixed into
    // another file's partial download.
    if (file_info_get_cid(&dm->file, id) != 1 || !id_given(id) || std::memcmp(id, a.cid, 20) != 0) {
        return TASK_ERR_NO_CID;
    }
    if (engine_host_has_p2sp_task_with_cid(id) == 1) return TASK_ERR_SAME_FILE;
    t->cid_known = 1;
    uint8_t gid[20];
    // The gcid in the state file takes precedence; the caller's is used only when the file has
    // none.
    if (file_info_get_gcid(&dm->file, gid) == 1 && id_given(gid)) {
        if (engine_host_has_task_with_content_id(gid) == 1) return TASK_ERR_SAME_FILE;
        t->gcid_known = 1;
    } else if (a.has_gcid) {
        ret = data_manager_set_gcid(dm, a.gcid);
        if (ret != 0) return ret;
        t->gcid_known = 1;
    }
    return 0;
}

int32_t create_by_cid(P2SP_TASK* t, const CreateArgs& a) {
    DATA_MANAGER* dm = dm_of(t);
    // Recorded as P2SP_CREATE_NEW_BY_CID even when asked for by both ids, so later checks of the
    // kind meet a single value for both.
    t->creation_kind = P2SP_CREATE_NEW_BY_CID;
    int32_t ret = data_manager_set_file_and_urls(dm, or_null(a.name), a.path, kNoUrl, nullptr);
    if (ret == 0) ret = data_manager_set_cid(dm, a.cid);
    if (ret != 0) return ret;
    t->cid_known = 1;
    if (a.has_gcid) {
        ret = data_manager_set_gcid(dm, a.gcid);
        if (ret != 0) return ret;
        t->gcid_known = 1;
    }
    // A size of 0 means unknown and is left unset.
    if (a.size != 0) ret = data_manager_set_file_size(dm, a.size);
    return ret;
}

// Step 4, by kind.
int32_t create_by_kind(P2SP_TASK* t, CreateArgs* a) {
    t->creation_kind = a->kind;
    switch (a->kind) {
        case P2SP_CREATE_NEW_BY_URL:
            return create_new_by_url(t, *a);
        case P2SP_CREATE_CONTINUE_BY_URL:
            return create_continue_by_url(t, a);
        case P2SP_CREATE_CONTINUE_BY_CID:
            return create_continue_by_cid(t, *a);
        // P2SP_CREATE_NEW_BY_CID and P2SP_CREATE_BY_CID_GCID share this path; copy_args has
        // refused anything above them.
        default:
            return create_by_cid(t, *a);
    }
}

int32_t create_with(P2SP_TASK** out, CreateArgs* a) {
    // Kept aside because check_before_alloc may rewrite a->kind, while created_with_id below
    // depends on what was asked.
    const uint32_t asked_kind = a->kind;
    int32_t ret = check_before_alloc(a);
    if (ret != 0) return ret;
    void* mem = nullptr;
    if (g_pool == nullptr) return TASK_ERR_NULL_TASK;
    ret = mpool_alloc(g_pool, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? errcode_pass_up(ret) : ERR_OUT_OF_MEMORY;
    // The code relies on zeroed memory: known flags, query states, timers and report fields all
    // start at 0 without being set one by one.
    std::memset(mem, 0, sizeof(P2SP_TASK));
    ++g_live;
    auto* t = static_cast<P2SP_TASK*>(mem);
    ret = p2sp_task_init(t);
    if (ret != 0) {
        // Nothing is left to close here, so the slot goes back at once and *out stays null. A
        // later failure returns an error together with a task, and the caller must tell the two
        // apart by the pointer.
        --g_live;
        mpool_free(g_pool, t);
        return errcode_pass_up(ret);
    }
    ret = create_by_kind(t, a);
    if (ret != 0) {
        // The data side closes in the background; the caller waits for
        // p2sp_task_on_data_closed, which frees the task.
        p2sp_task_cancel_queries(t);
        // The same steps in the same order as p2sp_task_delete. g_live is not lowered here;
        // p2sp_task_on_data_closed does that.
        t->query_sink.task = nullptr;
        connect_manager_uninit(cm_of(t));
        dispatcher_uninit(&t->head.dispatcher);
        data_manager_uninit(dm_of(t));
        *out = t;
        return errcode_pass_up(ret);
    }
    // Set for a URL that carried ids and for a creation by both ids; a plain URL, a new task by
    // cid alone and a continue by cid leave it 0.
    t->created_with_id =
        a->hashed && (asked_kind == P2SP_CREATE_NEW_BY_URL || asked_kind == P2SP_CREATE_CONTINUE_BY_URL) ? 1 : 0;
    if (asked_kind == P2SP_CREATE_BY_CID_GCID) t->created_with_id = 1;
    t->head.type = DOWNLOAD_TASK_P2SP;
    t->lan_origin = a->lan_origin;
    *out = t;
    return 0;
}

// The caller's creation record copied into a CreateArgs.
int32_t copy_args(uint32_t kind, const char* path, uint32_t path_len, const char* name, uint32_t name_len,
                  const char* url, uint32_t url_len, const char* ref, uint32_t ref_len, const char* cookie,
                  uint32_t cookie_len, const uint8_t* cid, uint64_t size, const uint8_t* gcid, CreateArgs* a) {
    if (kind > P2SP_CREATE_BY_CID_GCID) return TASK_ERR_NULL_TASK;
    a->kind = kind;
    if (path == nullptr || path_len == 0 || path_len >= P2SP_MAX_PATH) return TASK_ERR_PATH_MISSING;
    // The length is an upper bound here and the text may end sooner, unlike in text_of, which
    // wants an exact length.
    const size_t plen = strnlen(path, path_len);
    if (plen == 0) return TASK_ERR_PATH_MISSING;
    std::memcpy(a->path, path, plen);
    // The rest of the code joins path and name directly, so the slash is made sure of here. It
    // needs one byte besides the terminator, which the zeroed array already supplies.
    if (a->path[plen - 1] != '/') {
        if (plen + 1 >= P2SP_MAX_PATH) return TASK_ERR_PATH_MISSING;
        a->path[plen] = '/';
    }
    if (name != nullptr && name_len != 0) a->name.assign(name, strnlen(name, name_len));
    if (!a->name.empty() && !plain_name(a->name)) return TASK_ERR_BAD_NAME;
    if (url != nullptr && url_len != 0) a->url.assign(url, strnlen(url, url_len));
    if (ref != nullptr && ref_len != 0) a->ref.assign(ref, strnlen(ref, ref_len));
    if (a->ref.size() >= P2SP_MAX_URL) return TASK_ERR_BAD_URL;
    if (cookie != nullptr && cookie_len != 0)
        a->cookie.assign(cookie, strnlen(cookie, std::min(cookie_len, kMaxCookie)));
    if (cid != nullptr) {
        std::memcpy(a->cid, cid, 20);
        a->has_cid = id_given(cid);
    }
    if (gcid != nullptr) {
        std::memcpy(a->gcid, gcid, 20);
        a->has_gcid = id_given(gcid);
    }
    a->size = size;
    if ((kind == P2SP_CREATE_NEW_BY_URL || kind == P2SP_CREATE_CONTINUE_BY_URL) &&
        (a->url.empty() || a->url.size() >= P2SP_MAX_URL)) {
        return TASK_ERR_BAD_URL;
    }
    // A URL given with a content-id kind is dropped, so that no later step mistakes it for an
    // origin.
    if (kind != P2SP_CREATE_NEW_BY_URL && kind != P2SP_CREATE_CONTINUE_BY_URL) a->url.clear();
    return 0;
}

int32_t create_from_param(uint32_t kind, const P2SP_TASK_CREATE_PARAM* p, P2SP_TASK** task) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    *task = nullptr;
    if (p == nullptr) return ERR_INVALID_ARGUMENT;
    // kind is this function's own copy: the check may turn a creation by both ids into a continue
    // when both partial files are on disk.
    int32_t ret = p2sp_task_check_create_args(&kind, p);
    if (ret != 0) return ret;
    return p2sp_task_create(task, kind, p->path, p->path_len, p->name, p->name_len, p->url, p->url_len, p->ref,
                            p->ref_len, p->cookie, p->cookie_len, p->cid, p->size, p->gcid);
}

// ---- the status pass ----

void check_idle(P2SP_TASK* t) {
    DOWNLOAD_TASK* h = &t->head;
    CONNECT_MANAGER* cm = cm_of(t);
    // With the size still unknown (0), nothing written is not the whole file.
    if ((h->file_state == TASK_FILE_NOT_OPEN && h->received_size != 0) ||
        (h->file_size != 0 && h->written_size == h->file_size)) {
        connect_manager_reset_idle_timeout(cm, -1);
    } else if (connect_manager_all_sources_given_up(cm, -1) == 1) {
        // Every source refused the file for good: no idle period to wait for.
        LOG_INFO(kLog, "every source refused the file");
        download_task_set_failed(h, P2SP_FAIL_NO_DATA);
    } else if (connect_manager_is_idle_timeout(cm, -1) == 1 && (h->file_size == 0 || h->file_size > h->written_size)) {
        LOG_INFO(kLog, "no source and no pipe for the idle period");
        // p2sp_task_update_status later swaps this code for the detailed one of no_data_mask, in
        // the same pass.
        download_task_set_failed(h, P2SP_FAIL_NO_DATA);
    }
}

void check_lan_origin(P2SP_TASK* t, uint32_t now) {
    DOWNLOAD_TASK* h = &t->head;
    if (h->status != TASK_STATUS_RUNNING || t->lan_origin != 1) return;
    // Any speed, or any playback in progress, restarts the silence clock that p2sp_task_start
    // first set.
    if (h->speed != 0 || engine_host_vod_get_busy_count() != 0) {
        t->lan_active_time = now;
        return;
    }
    RESOURCE* origin = dm_of(t)->origin_res;
    // Silence alone is not enough, the origin must also have an error. Last active at 1000, the
    // task survives 1299 and fails at 1300 with the origin's own code.
    if (now - t->lan_active_time >= kLanSilence && origin != nullptr && origin->err_code != 0) {
        download_task_set_failed(h, origin->err_code);
    }
}

void check_cdn_mode(P2SP_TASK* t) {
    if (t->head.status != TASK_STATUS_RUNNING || data_manager_get_vod_mode(dm_of(t)) != 0) return;
    int32_t enable = 1;
    settings_get_int("system.enable_cdn_mode", &enable);
    if (enable == 0) return;
    int32_t on_below = 10;
    int32_t off_above = 20;
    settings_get_int("system.enable_cdn_speed", &on_below);
    settings_get_int("system.disable_cdn_speed", &off_above);
    // The setting is multiplied by 1024, so the default of 10 means a speed below 10240. The
    // 64-bit arithmetic keeps a large setting from overflowing.
    if (static_cast<int64_t>(t->head.speed) < static_cast<int64_t>(on_below) * 1024) {
        connect_manager_set_cdn_mode(cm_of(t), -1, 1);
    } else {
        connect_manager_get_cdn_speed(cm_of(t));
    }
}

void shown_received(P2SP_TASK* t) {
    DOWNLOAD_TASK* h = &t->head;
    if ((h->status != TASK_STATUS_RUNNING && h->status != TASK_STATUS_FINISHING) || h->file_size == 0) return;
    if (h->received_size < h->file_size) return;
    // Until everything is written, the figure shown stays one byte short so that nobody takes the
    // file for complete: of 1000 bytes received and 900 written, 999 are shown.
    h->received_size = h->file_size - 1;
    if (h->written_size < h->file_size) return;
    // A running task shows the full size only once the data side keeps the file and does not
    // report its state file missing; a finishing one needs only the bytes written.
    if (h->status == TASK_STATUS_FINISHING || (dm_of(t)->file.kept != 0 && data_manager_cfg_missing(dm_of(t)) == 0)) {
        h->received_size = h->file_size;
    }
}

}  // namespace

// ---- module ----

int32_t p2sp_task_module_init(void) {
    int32_t ret = download_task_module_init();
    if (ret != 0) return ret;
    // A repeated call keeps the existing pool, since replacing it would orphan the tasks already
    // taken from it.
    if (g_pool != nullptr) return 0;
    ret = mpool_create(sizeof(P2SP_TASK), kPoolCount, 0, &g_pool);
    return errcode_pass_up(ret);
}

int32_t p2sp_task_module_uninit(void) {
    if (g_pool != nullptr) mpool_destroy(g_pool);
    g_pool = nullptr;
    return 0;
}

// ---- creation ----

int32_t p2sp_task_check_files(const char* path, uint32_t path_len, const char* name, uint32_t name_len) {
    if (path == nullptr || path_len == 0 || path_len >= P2SP_MAX_PATH || name == nullptr) {
        return TASK_ERR_PATH_MISSING;
    }
    std::string full(path, strnlen(path, path_len));
    if (full.empty()) return TASK_ERR_PATH_MISSING;
    if (full.back() != '/') {
        if (full.size() + 1 >= P2SP_MAX_PATH) return TASK_ERR_PATH_MISSING;
        full += '/';
    }
    full.append(name, strnlen(name, name_len));
    // The finished file takes precedence over partial ones. Otherwise the result is 1 when both
    // partial files are there and the download can go on, or 0 when the way is free for a new one.
    if (pw_file_exists(full.c_str()) == 1) return TASK_ERR_FILE_EXISTS;
    const std::string vx = full + ".vx";
    const std::string cfg = vx + ".cfg";
    const bool has_vx = pw_file_exists(vx.c_str()) == 1;
    const bool has_cfg = pw_file_exists(cfg.c_str()) == 1;
    if (has_vx && has_cfg) return 1;
    // One partial file without the other cannot be continued, so the leftover is deleted and the
    // name becomes free for a new start.
    if (has_vx) pw_delete_file(vx.c_str());
    if (has_cfg) pw_delete_file(cfg.c_str());
    return 0;
}

int32_t p2sp_task_check_create_args(uint32_t* kind, const P2SP_TASK_CREATE_PARAM* p) {
    if (kind == nullptr || p == nullptr) return ERR_INVALID_ARGUMENT;
    if (!text_of(p->path, p->path_len, P2SP_MAX_PATH)) return TASK_ERR_PATH_MISSING;
    // An empty name counts as none; only P2SP_CREATE_NEW_BY_URL gets by without one.
    const bool has_name = p->name != nullptr && p->name_len != 0 && p->name[0] != '\0';
    auto url_ok = [&] { return text_of(p->url, p->url_len, P2SP_MAX_URL) && p->ref_len < P2SP_MAX_URL; };
    if (has_name) {
        // The name has to pass before p2sp_task_check_files runs, because that function deletes
        // files under it.
        if (p->name_len > P2SP_MAX_NAME || strnlen(p->name, p->name_len + 1) != p->name_len ||
            !plain_name(std::string_view(p->name, p->name_len))) {
            return TASK_ERR_BAD_NAME;
        }
        // Checked early for the same reason: a call with a bad URL must fail before anything on
        // disk is touched.
        if (*kind == P2SP_CREATE_CONTINUE_BY_URL && !url_ok()) return TASK_ERR_BAD_URL;
        const int32_t files = p2sp_task_check_files(p->path, p->path_len, p->name, p->name_len);
        if (files != 0 && files != 1) return files;
        if (files == 1) {
            // Both partial files exist, so a creation by ids becomes a continue and the data
            // already there is kept. The other kinds go on unchanged.
            if (*kind == P2SP_CREATE_BY_CID_GCID) *kind = P2SP_CREATE_CONTINUE_BY_CID;
        } else if (*kind == P2SP_CREATE_CONTINUE_BY_URL || *kind == P2SP_CREATE_CONTINUE_BY_CID) {
            return TASK_ERR_CANNOT_CONTINUE;
        }
    }
    switch (*kind) {
        case P2SP_CREATE_NEW_BY_URL:
            return url_ok() ? 0 : TASK_ERR_BAD_URL;
        case P2SP_CREATE_CONTINUE_BY_URL:
            if (!url_ok()) return TASK_ERR_BAD_URL;
            return has_name ? 0 : TASK_ERR_BAD_NAME;
        case P2SP_CREATE_CONTINUE_BY_CID:
            return has_name ? 0 : TASK_ERR_BAD_NAME;
        case P2SP_CREATE_NEW_BY_CID:
        case P2SP_CREATE_BY_CID_GCID:
            if (all_zero(p->cid)) return TASK_ERR_CID_MISSING;
            return has_name ? 0 : TASK_ERR_BAD_NAME;
        default:
            return TASK_ERR_NULL_TASK;
    }
}

int32_t p2sp_task_create(P2SP_TASK** task, uint32_t kind, const char* path, uint32_t path_len, const char* name,
                         uint32_t name_len, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                         const char* cookie, uint32_t cookie_len, const uint8_t* cid, uint64_t size,
                         const uint8_t* gcid) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    *task = nullptr;
    // Copying the arguments into strings can throw; callers expect error codes, so no allocation
    // failure may leave this function as an exception.
    try {
        CreateArgs a;
        const int32_t ret = copy_args(kind, path, path_len, name, name_len, url, url_len, ref, ref_len, cookie,
                                      cookie_len, cid, size, gcid, &a);
        if (ret != 0) return ret;
        return create_with(task, &a);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

int32_t p2sp_task_create_new_by_url(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task) {
    return create_from_param(P2SP_CREATE_NEW_BY_URL, param, task);
}

int32_t p2sp_task_create_continue_by_url(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task) {
    return create_from_param(P2SP_CREATE_CONTINUE_BY_URL, param, task);
}

int32_t p2sp_task_create_new_by_cid(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task) {
    return create_from_param(P2SP_CREATE_NEW_BY_CID, param, task);
}

int32_t p2sp_task_create_continue_by_cid(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task) {
    return create_from_param(P2SP_CREATE_CONTINUE_BY_CID, param, task);
}

int32_t p2sp_task_create_by_cid_gcid(const P2SP_TASK_CREATE_PARAM* param, P2SP_TASK** task) {
    const int32_t ret = create_from_param(P2SP_CREATE_BY_CID_GCID, param, task);
    if (ret != 0) return ret;
    // Play mode and CDN mode belong to this entry point only: a URL that carries both ids takes
    // the same creation path but does not get them.
    data_manager_set_vod_mode(dm_of(*task), 1);
    connect_manager_set_cdn_mode(cm_of(*task), -1, 1);
    return 0;
}

// ---- life ----

int32_t p2sp_task_start(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    DOWNLOAD_TASK* h = &task->head;
    // A task starts once; after a stop its status is TASK_STATUS_STOPPED and it cannot be started
    // again.
    if (h->status != TASK_STATUS_IDLE) return TASK_ERR_NOT_IDLE;
    int32_t ret = now_seconds(&h->start_time);
    if (ret != 0) return ret;
    // The silence clock of a private-host origin starts with the task, so it gets the full 300
    // seconds.
    task->lan_active_time = h->start_time;
    DATA_MANAGER* dm = dm_of(task);
    const uint64_t size = data_manager_get_file_size(dm);
    // A continued task may already have all its data. It then needs no dispatcher and no queries,
    // and the next status pass takes the result from the data manager.
    if (size == 0 || data_manager_get_received_size(dm) != size) {
        ret = dispatcher_start(&h->dispatcher);
        if (ret != 0) return errcode_pass_up(ret);
        ret = p2sp_task_query_res(task);
        if (ret != 0) {
            // Undone so that the failed start leaves the task idle and can be tried again.
            dispatcher_stop(&h->dispatcher);
            return errcode_pass_up(ret);
        }
    }
    h->status = TASK_STATUS_RUNNING;
    return 0;
}

int32_t p2sp_task_stop(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    DOWNLOAD_TASK* h = &task->head;
    if (h->status == TASK_STATUS_STOPPED) return TASK_ERR_NOT_RUNNING;
    uint32_t now = 0;
    pw_time(&now);
    // Reported before anything is taken down, while the managers still hold the figures of the
    // running download.
    report_stop(task, now);
    p2sp_task_cancel_queries(task);
    dispatcher_stop(&h->dispatcher);
    // Needs the old status, which the next line overwrites.
    report_end(task, h->status);
    h->status = TASK_STATUS_STOPPED;
    return 0;
}

int32_t p2sp_task_delete(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    // No query or query timer may call back into a task being freed, and the
    // hubs' late answers find no task through the sink any more.
    p2sp_task_cancel_queries(task);
    task->query_sink.task = nullptr;
    connect_manager_uninit(cm_of(task));
    dispatcher_uninit(&task->head.dispatcher);
    data_manager_uninit(dm_of(task));
    // The normal result, not a failure: the data manager closes its files in the background, and
    // the memory stays in use until p2sp_task_on_data_closed.
    return OZ_ERR_RELEASE_PENDING;
}

int32_t p2sp_task_on_data_closed(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    // The end of both a deleted task and a failed creation; the pointer is invalid from here on.
    // The pool may already be gone if the module was shut down first.
    if (g_pool != nullptr) mpool_free(g_pool, task);
    if (g_live > 0) --g_live;
    // Comes last, when the slot is back in the pool, so that a creation waiting for this close can
    // go ahead.
    engine_host_finish_pending_create_task();
    return 0;
}

int32_t p2sp_task_on_file_opened(P2SP_TASK* task, uint32_t ok) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    task->head.file_state = ok == 1 ? TASK_FILE_OPEN : TASK_FILE_FAILED;
    return 0;
}

int32_t p2sp_task_on_empty_file(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    // Several sources may report the same empty file; the first one settles it.
    if (task->empty_file != 0) return 0;
    DATA_MANAGER* dm = dm_of(task);
    // A known size or any received byte contradicts an empty file, so the answer is treated as
    // bad.
    if (task->head.status != TASK_STATUS_RUNNING || data_manager_get_file_size(dm) != 0 ||
        data_manager_get_received_size(dm) != 0) {
        return HTTP_ERR_BAD_FILE;
    }
    // The name the data manager would give the file, without its ".vx".
    const char* vx = nullptr;
    data_manager_get_or_make_file_name(dm, &vx);
    if (vx == nullptr || vx[0] == '\0') return DM_ERR_NO_NAME;
    std::string name(vx);
    // "a.txt.vx" becomes "a.txt"; a name of just ".vx" is left alone because nothing would remain.
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".vx") == 0) name.resize(name.size() - 3);
    std::string full(dm->file.path, strnlen(dm->file.path, sizeof(dm->file.path)));
    if (full.empty()) return FI_ERR_NO_PATH;
    if (full.back() != '/') full += '/';
    full += name;
    int32_t fd = -1;
    // Opened and closed without a write: the file itself is the whole result. No data passes
    // through the data manager.
    const int32_t ret = pw_open(full.c_str(), 4 | 1 | PW_OPEN_NOFOLLOW | PW_OPEN_SHARED, &fd);
    if (ret != 0) return ret;
    pw_close(fd);
    LOG_INFO(kLog, "the server's file is empty: made it");
    // The next p2sp_task_update_status sees this flag and reports success.
    task->empty_file = 1;
    return 0;
}

int32_t p2sp_task_update_status(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    DOWNLOAD_TASK* h = &task->head;
    if (h->status != TASK_STATUS_RUNNING && h->status != TASK_STATUS_FINISHING) return TASK_ERR_NOT_RUNNING;
    if (task->empty_file != 0) {
        // The whole file is there: nothing was to be received.
        h->status = TASK_STATUS_SUCCESS;
        h->failure_code = 0;
        h->progress = 100;
        h->file_size = 0;
        h->received_size = 0;
        h->written_size = 0;
        std::memset(task->report_flags, 0, sizeof(task->report_flags));
        return 0;
    }
    DATA_MANAGER* dm = dm_of(task);
    const uint32_t s = data_manager_get_status(dm);
    // Three states of the data manager map to task states; any other value is itself the error and
    // becomes the failure code.
    if (s == DM_STATUS_FINISHED || s == DM_STATUS_PLAY_WAIT || s == DM_STATUS_RUNNING) {
        h->status = s == DM_STATUS_FINISHED    ? TASK_STATUS_SUCCESS
                    : s == DM_STATUS_PLAY_WAIT ? TASK_STATUS_FINISHING
                                               : TASK_STATUS_RUNNING;
        h->failure_code = 0;
    } else {
        h->status = TASK_STATUS_FAILED;
        h->failure_code = s;
    }
    // The figures are refreshed before the checks below, which compare sizes and would otherwise
    // judge by the previous pass.
    h->progress = data_manager_get_progress(dm);
    h->file_size = data_manager_get_file_size(dm);
    h->received_size = data_manager_get_received_size(dm);
    h->written_size = data_manager_get_written_size(dm);
    h->other_speed = connect_manager_get_other_speed(cm_of(task));
    uint32_t now = 0;
    int32_t ret = now_seconds(&now);
    if (ret != 0) return ret;
    // These checks can turn a running task into a failed one, so they come before the block that
    // handles finished and failed tasks.
    if (h->status == TASK_STATUS_RUNNING) {
        check_idle(task);
        check_lan_origin(task, now);
    }
    ret = download_task_update_speed(h);
    if (ret != 0) return ret;
    check_cdn_mode(task);
    if (h->status == TASK_STATUS_SUCCESS || h->status == TASK_STATUS_FAILED) {
        std::memset(task->report_flags, 0, sizeof(task->report_flags));
        if (h->peer_speed != 0 && task->report_reason != 1) task->report_reason = 1;
        // Only the general no-data code is replaced; a specific error, such as the origin's own,
        // is passed on as it is.
        if (h->failure_code == P2SP_FAIL_NO_DATA) h->failure_code = no_data_mask(task);
    }
    // Last, because it lowers the real received_size to a figure for display; the next pass reads
    // the true value again.
    shown_received(task);
    return 0;
}

// ---- modes and queries ----

int32_t p2sp_task_set_cdn_mode(P2SP_TASK* task, uint32_t on) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return connect_manager_set_cdn_mode(cm_of(task), -1, on);
}

int32_t p2sp_task_set_origin_only(P2SP_TASK* task, uint32_t on) {
    // For all other tasks the request is ignored and still counts as success.
    if (task == nullptr || task->head.type != DOWNLOAD_TASK_P2SP || task->creation_kind != P2SP_CREATE_NEW_BY_URL) {
        return 0;
    }
    // Read before the call below overwrites it.
    const uint32_t was = connect_manager_is_origin_only(cm_of(task));
    connect_manager_set_origin_only(cm_of(task), on);
    if (was != 0) p2sp_task_query_res(task);
    return 0;
}

uint32_t p2sp_task_get_cdn_speed(P2SP_TASK* task) {
    return task != nullptr ? connect_manager_get_cdn_speed(cm_of(task)) : 0;
}

int32_t p2sp_task_gcid_equals(P2SP_TASK* task, const uint8_t gcid[20]) {
    if (task == nullptr || gcid == nullptr || task->gcid_known != 1) return 0;
    uint8_t own[20];
    // When the data side has no stored gcid, the one calculated from the data is compared instead.
    if (data_manager_get_gcid(dm_of(task), own) != 1 && data_manager_calc_gcid(dm_of(task), own) != 1) return 0;
    return std::memcmp(own, gcid, 20) == 0 ? 1 : 0;
}

int32_t p2sp_task_url_equals(P2SP_TASK* task, const char* url) {
    if (task == nullptr || url == nullptr) return 0;
    // Tasks created by content id hold only the placeholder URL, which would make them all look
    // alike.
    if (task->creation_kind != P2SP_CREATE_NEW_BY_URL && task->creation_kind != P2SP_CREATE_CONTINUE_BY_URL) return 0;
    const char* origin = nullptr;
    data_manager_get_origin_url(dm_of(task), &origin);
    return origin != nullptr && strcasecmp(origin, url) == 0 ? 1 : 0;
}

int32_t p2sp_task_cid_equals(P2SP_TASK* task, const uint8_t cid[20]) {
    if (task == nullptr || cid == nullptr || task->cid_known != 1) return 0;
    uint8_t own[20];
    if (data_manager_get_cid(dm_of(task), own) != 1) return 0;
    return std::memcmp(own, cid, 20) == 0 ? 1 : 0;
}

int32_t p2sp_task_get_file_name(P2SP_TASK* task, char* buffer, uint32_t* length) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (length == nullptr) return ERR_INVALID_ARGUMENT;
    const char* name = nullptr;
    data_manager_get_file_name(dm_of(task), &name);
    if (name == nullptr || name[0] == '\0') return TASK_ERR_BAD_NAME;
    std::string_view v(name);
    // The suffix is removed only when the data side says it added it, so a file really named
    // "x.vx" keeps its name.
    if (dm_of(task)->file.vx_suffix != 0 && v.size() > 3 && v.substr(v.size() - 3) == ".vx") {
        v.remove_suffix(3);
    }
    // A missing or short buffer gets back the size needed, terminator included: "a.txt" with
    // *length 5 sets 6 and fails. On success *length is not changed.
    if (buffer == nullptr || *length <= v.size()) {
        *length = static_cast<uint32_t>(v.size() + 1);
        return TASK_ERR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, v.data(), v.size());
    buffer[v.size()] = '\0';
    return 0;
}

int32_t p2sp_task_get_cid(P2SP_TASK* task, uint8_t cid[20]) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    if (cid == nullptr) return ERR_INVALID_ARGUMENT;
    return data_manager_get_cid(dm_of(task), cid) == 1 ? 0 : TASK_ERR_CID_MISSING;
}

const char* p2sp_task_get_origin_host(P2SP_TASK* task) {
    return task != nullptr ? connect_manager_get_origin_host(cm_of(task)) : nullptr;
}

int32_t p2sp_task_report_play(P2SP_TASK* task, const uint32_t* play_stat) {
    if (task == nullptr) return ERR_INVALID_ARGUMENT;
    REPORTER_P2SP_TASK r;
    fill_report(task, &r);
    return engine_host_report_p2sp_task_5101(&r, play_stat);
}

const char* p2sp_task_get_origin_stat_query(P2SP_TASK* task) {
    return task != nullptr ? connect_manager_get_origin_stat_query(cm_of(task)) : nullptr;
}

int32_t p2sp_task_has_server_url(P2SP_TASK* task, const char* text, uint32_t len) {
    if (task == nullptr || text == nullptr) return 0;
    return connect_manager_has_server_url(cm_of(task), text, len) == 1 ? 1 : 0;
}

int32_t p2sp_task_keep_only_res(P2SP_TASK* task, RESOURCE* resource) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return connect_manager_keep_only_res(cm_of(task), resource);
}

int32_t p2sp_task_query_done(P2SP_TASK* task) {
    if (task == nullptr) return 1;
    // A null task counts as done so that nobody waits for it. A hub that already found the file
    // also counts as done, even while it is being asked again.
    return task->shub_found == 1 || task->shub_state > P2SP_QUERY_ASKING ? 1 : 0;
}

int32_t p2sp_task_set_size_from_origin(P2SP_TASK* task) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    // Read by report_end: with the size known from the origin, a file unknown to the source hub no
    // longer triggers report 2005.
    task->size_from_origin = 1;
    return 0;
}

int32_t p2sp_task_get_server_file_name(P2SP_TASK* task, char* out, uint32_t out_size) {
    if (out == nullptr || out_size == 0) return 0;
    out[0] = '\0';
    if (task == nullptr) return 0;
    CONNECT_MANAGER* cm = cm_of(task);
    // The origin first, then the servers in use.
    auto try_res = [&](RESOURCE* res) {
        // Not every source type can name a file, so a missing operation simply moves the search
        // on.
        const PIPE_TYPE_OPS* type = pipe_type_of_source(res);
        if (type == nullptr || type->server_file_name == nullptr) return false;
        if (type->server_file_name(res, out, out_size) != 1) return false;
        // The terminator is forced because the name came from a server and plain_name reads the
        // buffer as a C string.
        out[out_size - 1] = '\0';
        // A server's name may only name a file in the task's folder.
        if (plain_name(out)) return true;
        // A rejected name is wiped, so that a return of 0 goes with an empty buffer.
        out[0] = '\0';
        return false;
    };
    if (try_res(dm_of(task)->origin_res)) return 1;
    // The list is circular and ends where it comes back to its sentinel. Only servers in use are
    // asked, and the first acceptable name wins.
    for (LIST_NODE* n = cm->server_using.sentinel.next; n != &cm->server_using.sentinel; n = n->next) {
        if (try_res(static_cast<RESOURCE*>(n->data))) return 1;
    }
    return 0;
}

int32_t p2sp_task_vod_data(P2SP_TASK* task, const RANGE_DATA_BUFFER* data) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return engine_host_vod_on_data_received(&task->head, data);
}

int32_t p2sp_task_vod_read_cached(P2SP_TASK* task, const RANGE* range, LIST* out) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return engine_host_vod_read_cached_range(&task->head, range, out);
}

int32_t p2sp_task_vod_discard(P2SP_TASK* task, const RANGE* range) {
    if (task == nullptr) return TASK_ERR_NULL_TASK;
    return engine_host_vod_discard_range(&task->head, range);
}

// Includes tasks that are deleted but still waiting for their data side to close, so a test must
// let those finish before it expects 0.
uint32_t p2sp_task_test_live_count(void) { return g_live; }
