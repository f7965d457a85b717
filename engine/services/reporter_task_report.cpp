// Reporter task reports: the commands' values, layouts and envelopes.
//
// Each command is laid out twice by the same function: once to count its
// length, once to write it into a buffer of exactly that length; a write that
// does not end where the count did fails with the command's length code.
#include "engine/services/reporter_task_report.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/url.h"
#include "engine/services/reporter.h"
#include "engine/services/services_errcode.h"

namespace {

// Turns the record of a download task into a report command and hands the finished packet to the
// reporter's queue. A report function checks its arguments and any conditions for sending, then a
// prepare function gathers the engine's values and derives ids, duration and speed. The field list
// is a lambda passed to queue_hub or queue_emb, which take a sequence number, run the lambda
// through lay_out, wrap the bytes as a packet and enqueue it. The lambda refers to locals and to
// the task, so it has to run before the report function returns, as it does here. The order and
// width of the writes are the wire format, and both passes must see the same values.
constexpr uint32_t kVersionMax = 63;
constexpr uint32_t kAddressTextMax = 127;
constexpr uint32_t kSuffixMax = 15;
constexpr uint32_t kUrlBuffer = 1025;  // 1,024 characters and the terminator
// Reports 5101, 5103 and 5105 are skipped, with a result of 0, when the time measured is under
// this many seconds: 2 seconds sends nothing, 3 seconds sends.
constexpr uint32_t kMinStatSeconds = 3;

// ---- writing ----

// Counts (no buffer) or writes little-endian fields, the latter with the
// byte cursor's sticky writer.
class Writer {
  public:
    // A default-made writer has no buffer and only counts; the other constructor writes. The same
    // layout function can therefore serve both passes.
    Writer() = default;
    Writer(char* buffer, uint32_t capacity) : out_{buffer, static_cast<int32_t>(capacity)}, counting_(false) {}

    uint32_t size() const { return size_; }
    // While counting, the byte writer's own state is ignored because it has no buffer behind it. A
    // refused field makes either kind of writer report failure.
    bool ok() const { return !refused_ && (counting_ || out_.ok); }

    void u8(uint8_t v) {
        if (put(1)) out_.u8(v);
    }
    void u16(uint16_t v) {
        if (put(2)) out_.u16(v);
    }
    void u32(uint32_t v) {
        if (put(4)) out_.u32(v);
    }
    void u64(uint64_t v) {
        if (put(8)) out_.u64(v);
    }
    void bytes(const void* data, uint32_t n) {
        // Zero bytes succeed whatever the pointer is, so an empty blob with a null pointer comes
        // out as just its length field. A null pointer with a nonzero length is refused instead,
        // which makes lay_out fail the whole command.
        if (n == 0) return;
        if (data == nullptr) {
            refused_ = true;
            return;
        }
        if (put(n)) out_.raw(data, n);
    }
    // u32 length and the bytes.
    void blob(const void* data, uint32_t n) {
        u32(n);
        bytes(data, n);
    }
    // u32 length and at most max bytes of the text (null: empty).
    void text(const char* s, uint32_t max) {
        // strnlen stops at max, so a longer text is cut without error and a text without a
        // terminator is not read past max. The terminator is not sent: "abc" becomes the length 3
        // and three bytes, 7 bytes in all.
        const uint32_t n = s != nullptr ? static_cast<uint32_t>(strnlen(s, max)) : 0;
        blob(s, n);
    }
    void empty_text() { u32(0); }
    // An id field of 20 bytes, or u32 0 without bytes when id is null.
    void id20(const REPORTER_ID* id) {
        // A missing id takes 4 bytes and a present one 4 plus its bytes, so the length of a
        // command depends on which ids the task has.
        if (id == nullptr) {
            u32(0);
            return;
        }
        blob(id->bytes, sizeof id->bytes);
    }
    void u32s(const uint32_t* values, uint32_t n) {
        // A null array still yields n zero values, which keeps the later fields at their places.
        // Callers also use this on purpose to write a run of zeros, as 3009 does with
        // u64s(nullptr, 4).
        for (uint32_t i = 0; i < n; ++i) u32(values != nullptr ? values[i] : 0);
    }
    void u64s(const uint64_t* values, uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) u64(values != nullptr ? values[i] : 0);
    }

  private:
    // Counts n bytes; true when they are to be written too.
    bool put(uint32_t n) {
        // The size grows before the check, even once the byte writer has failed. lay_out can then
        // compare the sizes of the two passes and notice a write that came out shorter as well as
        // one that ran over.
        size_ += n;
        return !counting_ && ok();
    }

    ByteWriter out_{nullptr, 0};
    bool counting_ = true;
    bool refused_ = false;
    uint32_t size_ = 0;
};

// ---- the engine's values ----

struct Common {
    // Values of the engine rather than of a task, collected afresh for each report by
    // gather_common. The texts are terminated buffers; local_ip keeps its bytes in network order
    // and is copied to the wire as it lies in memory.
    char peer_id[PW_PEER_ID_LEN + 1];
    char version[kVersionMax + 1];
    char partner[16];
    uint32_t product_flag;
    uint32_t local_ip;  // network order
    char local_ip_text[kAddressTextMax + 1];
    uint32_t net_type;
};

// Fills the values shared by all commands. Only the peer id can fail the call, and its error goes
// back to the caller of the report function, so no report is queued without a peer id. The struct
// is cleared first, so a text that a getter leaves alone is empty.
int32_t gather_common(Common* c) {
    *c = Common{};
    const int32_t ret = pw_get_peer_id(c->peer_id, sizeof c->peer_id);
    if (ret != 0) return ret;
    pw_get_version(c->version, sizeof c->version);
    pw_get_partner_id_text(c->partner, sizeof c->partner);
    c->product_flag = pw_get_product_flag();
    c->local_ip = pw_get_local_ip();
    uint8_t octets[4];
    std::memcpy(octets, &c->local_ip, sizeof octets);
    std::snprintf(c->local_ip_text, sizeof c->local_ip_text, "%d.%d.%d.%d", octets[0], octets[1], octets[2], octets[3]);
    c->net_type = pw_get_network_type();
    return 0;
}

// The peer id goes out at its full fixed length and is not measured as a text.
void peer(Writer& w, const Common& c) { w.blob(c.peer_id, PW_PEER_ID_LEN); }
void version(Writer& w, const Common& c) { w.text(c.version, kVersionMax); }
void partner(Writer& w, const Common& c) { w.text(c.partner, sizeof c.partner - 1); }
// Raw bytes instead of u32: the value is already in network order, and a little-endian field write
// would depend on the host's own byte order.
void address(Writer& w, const Common& c) { w.bytes(&c.local_ip, 4); }
void address_text(Writer& w, const Common& c) { w.text(c.local_ip_text, kAddressTextMax); }
// version, partner id, peer id: the start of every embedded command.
void emb_start(Writer& w, const Common& c) {
    version(w, c);
    partner(w, c);
    peer(w, c);
}
void play(Writer& w, const uint32_t* play_stat, uint32_t from, uint32_t to) {
    // from and to count from 1 and are both included, so (1, 6) writes play_stat[0] to
    // play_stat[5] and (7, 17) writes play_stat[6] to play_stat[16]. A caller that passes an array
    // must supply at least 17 values; a null one gives zeros in the same number of fields.
    for (uint32_t i = from; i <= to; ++i) w.u32(play_stat != nullptr ? play_stat[i - 1] : 0);
}
// Relies on bcid_complete having accepted the value first: that rules out missing hashes and a
// product of block_count and 20 that would not fit.
void hashes(Writer& w, const REPORTER_BCID& bcid) { w.blob(bcid.hashes, bcid.block_count * 20); }

// ---- the task's values ----

bool nonzero(const REPORTER_ID& id) {
    // An id counts as present only when it is marked known and has at least one byte that is not
    // zero. The report functions treat an all-zero id like an absent one.
    if (id.known == 0) return false;
    for (uint8_t b : id.bytes) {
        if (b != 0) return true;
    }
    return false;
}

const REPORTER_ID* id_or_null(const REPORTER_ID& id) { return nonzero(id) ? &id : nullptr; }

// Gives the first usable id, else the second, else null. The order of the arguments is the
// preference, and it differs by task kind: P2SP and BitTorrent callers put the computed gcid
// first, eMule the stored one. The result points into the task and is not a copy.
const REPORTER_ID* pick(const REPORTER_ID& first, const REPORTER_ID& second) {
    if (nonzero(first)) return &first;
    return id_or_null(second);
}

bool has_text(const char* s) { return s != nullptr && s[0] != '\0'; }

bool bcid_complete(const REPORTER_BCID& bcid) {
    // An empty file, with no blocks and no hashes, is complete. The upper limit keeps the hash
    // bytes within range: 67,108,863 blocks times 20 is 1,342,177,260, which fits both the 32-bit
    // size and the signed capacity of the byte writer.
    return bcid.known != 0 && (bcid.block_count == 0 || bcid.hashes != nullptr) && bcid.block_count < (1u << 26);
}

// Maps the task's status to the number sent in 5101 and 5103: 1 for finishing or success, 2 for
// failed, 0 for anything else. A task that is still finishing is thus reported like a successful
// one.
uint32_t status_code(uint32_t status) {
    switch (status) {
        case REPORTER_STATUS_FINISHING:
        case REPORTER_STATUS_SUCCESS:
            return 1;
        case REPORTER_STATUS_FAILED:
            return 2;
        default:
            return 0;
    }
}

// The task's duration in seconds; false when the last statistics time is not
// later than the start time.
bool duration_of(const REPORTER_TASK_HEAD& h, uint32_t* seconds) {
    *seconds = 0;
    // Equal times count as no duration, and testing before subtracting keeps the unsigned
    // difference from wrapping. Start 100 and last 107 give 7 seconds; 100 and 100 give false and
    // 0.
    if (h.last_stat_time <= h.start_time) return false;
    *seconds = h.last_stat_time - h.start_time;
    return true;
}

uint32_t per_second(uint64_t bytes, uint32_t seconds) {
    // Zero seconds gives a speed of 0 in place of a division by zero. The quotient is rounded
    // down: 1,000 bytes in 3 seconds is 333.
    return seconds == 0 ? 0 : static_cast<uint32_t>(bytes / seconds);
}

struct P2sp {
    // What prepare_p2sp derives from a task. The struct has no initial values, so it may be read
    // only after that function has returned 0. The id pointers are null for a missing id and
    // otherwise point into the task, which must therefore stay alive and unchanged until the
    // report is laid out.
    Common c;
    char origin[kUrlBuffer];
    char ref[kUrlBuffer];
    const REPORTER_ID* cid;
    const REPORTER_ID* gcid;         // computed, else stored
    const REPORTER_ID* gcid_stored;  // stored only
    uint32_t reported_kind;
    uint32_t hub_flags;
    uint32_t duration;
    bool later;
    uint32_t speed;
    bool origin_has_user;
};

// Tells whether the task was created from a URL. Only then does prepare_p2sp fill in the origin
// and referrer; for other kinds both stay empty, and 3009, 3011 and 2005 do not ask for an origin.
bool by_url(const REPORTER_P2SP_TASK* t) { return t->creation_kind <= 1; }

// The values of a P2SP task; ref_max: the referrer's longest length.
int32_t prepare_p2sp(const REPORTER_P2SP_TASK* t, uint32_t ref_max, P2sp* v) {
    // Done first because it can fail; the steps after it only compute values and do not end the
    // report.
    const int32_t ret = gather_common(&v->c);
    if (ret != 0) return ret;
    v->origin[0] = '\0';
    v->ref[0] = '\0';
    v->origin_has_user = false;
    if (by_url(t)) {
        if (has_text(t->origin_url)) {
            // The canonical form carries no user name or password; when the
            // URL does not parse, they are taken out of the text as it is.
            char normal[URL_BUF_LEN];
            const char* from = url_normalize(t->origin_url, normal, sizeof normal) >= 0 ? normal : t->origin_url;
            reporter_strip_url_user(from, v->origin, kUrlBuffer);
            // Asked of the URL as given, since the text in v->origin has already lost its user
            // part. Report 2005 sends the answer as a one-byte flag.
            v->origin_has_user = url_has_user(t->origin_url) == 1;
        }
        // ref_max + 1 leaves room for the terminator. The buffer holds 1,024 characters, so
        // ref_max must not be above 1,024; the callers pass 1,023 for the hub commands and 1,024
        // for the embedded ones.
        if (has_text(t->ref_url)) reporter_strip_url_user(t->ref_url, v->ref, ref_max + 1);
    }
    v->cid = id_or_null(t->cid);
    v->gcid = pick(t->gcid_calc, t->gcid);
    v->gcid_stored = id_or_null(t->gcid);
    v->reported_kind = t->creation_kind;
    // Tasks created for playback get numbers of their own: kind 3 is reported as 5 and kind 2 as
    // 4. Both tests read t->creation_kind, not the value just changed, so their order does not
    // matter.
    if (t->vod_created != 0 && t->creation_kind == 3) v->reported_kind = 5;
    if (t->vod_created != 0 && t->creation_kind == 2) v->reported_kind = 4;
    // Starts at 0 so that the flag below stays clear if the settings call leaves the variable
    // alone.
    int32_t origin_only = 0;
    settings_get_int("connect_manager.is_only_using_origin_server", &origin_only);
    // Each condition owns one bit, so they can be combined. A task whose size came from the hub
    // and that found peers through the peer hub has 1 | 8 = 9. Only report 3009 sends the value.
    v->hub_flags = (t->shub_gave_size != 0 ? 1u : 0u) | (t->shub_has_file != 0 ? 2u : 0u) |
                   (origin_only != 0 ? 4u : 0u) | (t->phub_has_peers != 0 ? 8u : 0u) |
                   (t->tracker_has_peers != 0 ? 16u : 0u);
    v->later = duration_of(t->head, &v->duration);
    // Bytes of the three dispatch counters together, divided by the duration. When the duration is
    // 0 the speed is 0 too, so it can be read without testing v->later.
    v->speed = per_second(t->dispatch[0] + t->dispatch[1] + t->dispatch[2], v->duration);
    return 0;
}

// ---- building and queueing ----

// Counts the header and the fields, then writes them into a new buffer of
// exactly that length (*out, released with pw_free).
template <class Header, class Layout>
int32_t lay_out(Header header, Layout layout, int32_t length_error, char** out, uint32_t* length) {
    Writer count;
    // The total is not known yet, so 0 is passed. That does no harm because the header's fields
    // have fixed widths and the counting writer drops the values, including the wrapped result of
    // 0 - 12 in the hub header.
    header(count, 0);
    layout(count);
    const uint32_t total = count.size();
    void* p = nullptr;
    const int32_t ret = pw_malloc(total, &p);
    if (ret != 0) return ret;
    Writer w(static_cast<char*>(p), total);
    header(w, total);
    layout(w);
    // Both tests are needed: ok() catches a refused field or a write past the end, and the size
    // test catches a second pass that wrote less than the first counted. In either case the buffer
    // is released here and the caller's pointer is left untouched.
    if (!w.ok() || w.size() != total) {
        pw_free(p);
        return length_error;
    }
    *out = static_cast<char*>(p);
    *length = total;
    return 0;
}

// A hub command: the 20-byte header {54, sequence, length after offset 12, 0,
// 0, code} and the fields, enciphered behind the channel's HTTP head.
template <class Layout>
int32_t queue_hub(int32_t channel, uint16_t code, int32_t length_error, void* task, Layout layout) {
    // Taken before the command is built, so a command that then fails to build leaves a gap in the
    // numbering. The same number goes into the header and into the queue entry.
    const uint32_t sequence = reporter_next_sequence();
    auto header = [&](Writer& w, uint32_t total) {
        w.u32(REPORTER_HUB_MAGIC);
        w.u32(sequence);
        // The length leaves out the three 32-bit fields up to and including itself. A plain
        // command of 100 bytes carries 88 here; enciphering pads those 88 bytes to 96 and rewrites
        // the field to match.
        w.u32(total - 12);
        w.u32(0);
        w.u16(0);
        w.u16(code);
    };
    char* command = nullptr;
    uint32_t length = 0;
    int32_t ret = lay_out(header, layout, length_error, &command, &length);
    if (ret != 0) return ret;
    char* packet = nullptr;
    uint32_t packet_length = 0;
    ret = reporter_make_hub_packet(channel, reinterpret_cast<uint8_t*>(command), length, &packet, &packet_length);
    // The packet is a buffer of its own, so the plain command is released whether or not making
    // the packet worked.
    pw_free(command);
    if (ret != 0) return ret;
    // The packet belongs to the reporter from this call on, even when the call fails, so it must
    // not be released here.
    return reporter_enqueue(channel, code, packet, packet_length, task, sequence);
}

// An embedded-report command: the payload {length after this field, code,
// fields} in the embedded-report envelope behind channel 5's HTTP head.
template <class Layout>
int32_t queue_emb(uint32_t code, void* task, Layout layout) {
    const uint32_t sequence = reporter_next_sequence();
    auto header = [&](Writer& w, uint32_t total) {
        // Leaves out its own 4 bytes: a payload of 100 bytes carries 96. The envelope around the
        // payload has a separate length, added by reporter_make_emb_packet.
        w.u32(total - 4);
        w.u32(code);
    };
    char* payload = nullptr;
    uint32_t length = 0;
    int32_t ret = lay_out(header, layout, REPORTER_ERR_LEN_EMB, &payload, &length);
    if (ret != 0) return ret;
    char* packet = nullptr;
    uint32_t packet_length = 0;
    ret =
        reporter_make_emb_packet(sequence, 1, reinterpret_cast<uint8_t*>(payload), length, 0, &packet, &packet_length);
    pw_free(payload);
    if (ret != 0) return ret;
    return reporter_enqueue(REPORTER_CHANNEL_EMB_HUB, code, packet, packet_length, task, sequence);
}

// The engine code never throws; a layout that runs out of memory in a
// standard container answers 1025.
template <class F>
int32_t guarded(F f) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

// ---- BitTorrent values ----

struct Bt {
    // Filled by prepare_bt. The duration is that of the whole task; reports about one file use the
    // file's own download_time instead.
    Common c;
    uint32_t duration;
    bool later;
};

int32_t prepare_bt(const REPORTER_BT_TASK* t, Bt* v) {
    const int32_t ret = gather_common(&v->c);
    if (ret != 0) return ret;
    v->later = duration_of(t->head, &v->duration);
    return 0;
}

const REPORTER_BT_SUB_FILE* sub_file_of(const REPORTER_BT_TASK* t, uint32_t file_index) {
    // Hands out the sub file only when it is the one asked for, so a report cannot mix one file's
    // index with another's values. It also covers a null task, which lets callers use t freely
    // once the result is not null.
    if (t == nullptr || t->sub_file == nullptr || t->sub_file->file_index != file_index) return nullptr;
    return t->sub_file;
}

void info_hash(Writer& w, const REPORTER_BT_TASK* t) { w.blob(t->info_hash, sizeof t->info_hash); }

// version .. piece size, shared by 2103, 2105, 2109, 5103 and 5105.
void bt_emb_start(Writer& w, const Bt& v, const REPORTER_BT_TASK* t) {
    emb_start(w, v.c);
    info_hash(w, t);
    w.text(t->title, 512);
    w.u32(t->file_count);
    w.u64(t->total_size);
    w.u32(t->piece_size);
}

uint32_t sub_file_speed(const REPORTER_BT_SUB_FILE* f) {
    // Uses the file's own counters and download time, not the task's. A download time of 0 gives a
    // speed of 0.
    return per_second(f->counters[0] + f->counters[1] + f->counters[2], f->download_time);
}

uint32_t sub_file_state(const REPORTER_BT_SUB_FILE* f) {
    // Status 1 is reported as done (1) only while the file is completing, else as 0; status 2
    // becomes 1 and status 3 becomes 2. This is the file's counterpart of status_code and has its
    // own input values.
    switch (f->status) {
        case 1:
            return f->completing != 0 ? 1 : 0;
        case 2:
            return 1;
        case 3:
            return 2;
        default:
            return 0;
    }
}

// ---- eMule values ----

struct Emule {
    Common c;
    // Filled by prepare_emule, with id pointers that lead into the task or are null. Check the ids
    // before use only where a report requires them; id20 accepts null.
    const REPORTER_ID* cid;
    const REPORTER_ID* gcid;  // stored, else computed
    uint32_t duration;
    bool later;
    uint32_t speed;
};

int32_t prepare_emule(const REPORTER_EMULE_TASK* t, Emule* v) {
    const int32_t ret = gather_common(&v->c);
    if (ret != 0) return ret;
    v->cid = id_or_null(t->cid);
    // The stored gcid wins over the computed one, the reverse of the P2SP and BitTorrent reports.
    v->gcid = pick(t->gcid, t->gcid_calc);
    v->later = duration_of(t->head, &v->duration);
    // All four byte sources count towards the speed, although 5005 sends only three of them as
    // separate fields.
    v->speed = per_second(t->from_servers + t->from_p2p + t->from_emule + t->from_p2p_kinds_2_3, v->duration);
    return 0;
}

void ed2k_hash(Writer& w, const REPORTER_EMULE_TASK* t) { w.blob(t->ed2k_hash, sizeof t->ed2k_hash); }
// The size is used only when there is a buffer. Otherwise a null pointer with a leftover size
// would be refused by the writer and fail the entire command, where an empty field is enough.
void aich(Writer& w, const REPORTER_EMULE_TASK* t) { w.blob(t->aich, t->aich != nullptr ? t->aich_size : 0); }
void part_hashes(Writer& w, const REPORTER_EMULE_TASK* t) {
    w.blob(t->part_hashes, t->part_hashes != nullptr ? t->part_hashes_size : 0);
}

}  // namespace

void reporter_strip_url_user(const char* url, char* out, uint32_t size) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (url == nullptr) return;
    const size_t length = std::strlen(url);
    // These starting values describe a URL with nothing to remove: the whole text as prefix and an
    // empty rest. They change only when an '@' is found in the authority.
    size_t keep_prefix = length;  // bytes kept from the start
    const char* rest = url + length;
    if (const char* scheme = std::strstr(url, "://")) {
        const char* authority = scheme + 3;
        // The search ends at the first '/', '?' or '#', so an '@' in the path or query is left
        // alone.
        const size_t authority_length = std::strcspn(authority, "/?#");
        // The last '@' is taken, not the first, so a password that itself contains '@' is removed
        // whole.
        const char* at = static_cast<const char*>(memrchr(authority, '@', authority_length));
        if (at != nullptr) {
            keep_prefix = static_cast<size_t>(authority - url);
            rest = at + 1;
        }
    }
    std::snprintf(out, size, "%.*s%s", static_cast<int>(keep_prefix), url, rest);
}

// ---- P2SP ----

int32_t reporter_report_p2sp_task_3009(const REPORTER_P2SP_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        P2sp v;
        int32_t ret = prepare_p2sp(t, 1023, &v);
        if (ret != 0) return ret;
        // The order of the checks decides which error a task with several gaps returns. Here a
        // missing cid comes before a missing origin; 3011 and 2005 test the origin first.
        if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
        if (by_url(t) && v.origin[0] == '\0') return REPORTER_ERR_NO_ORIGIN_URL;
        if (v.gcid == nullptr) return REPORTER_ERR_NO_GCID;
        if (!has_text(t->file_name)) return REPORTER_ERR_NO_FILE_NAME;
        const uint32_t* f = t->head.end_figures;
        return queue_hub(REPORTER_CHANNEL_STAT_HUB, 3009, REPORTER_ERR_LEN_3009, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            w.id20(v.cid);
            w.text(v.origin, 1024);
            w.text(v.ref, 1023);
            w.u32(t->creation_kind >= 2 ? 2 : 0);
            w.u64(t->head.file_size);
            w.u64s(t->dispatch, 3);
            w.u32(f[4]);
            // Without a usable duration 1 is sent, not 0; the embedded reports 2101 and 2107 send
            // 0 in that case.
            w.u32(v.later ? v.duration : 1);
            w.text(t->file_suffix, kSuffixMax);
            // The figures sent as one byte keep only their low 8 bits. 3011 sends f[0] with 32
            // bits, so the two layouts are not interchangeable.
            w.u8(static_cast<uint8_t>(f[0]));
            w.u8(static_cast<uint8_t>(f[1]));
            w.u8(static_cast<uint8_t>(f[7]));
            // Five groups of 18 zero bytes, 90 in all. They hold the places of fields that come
            // before f[6], so they cannot be dropped without shifting the rest.
            for (int i = 0; i < 5; ++i) {
                w.u8(0);
                w.u8(0);
                w.u64(0);
                w.u64(0);
            }
            w.u32(f[6]);
            w.u32(v.c.product_flag);
            version(w, v.c);
            partner(w, v.c);
            w.u64(0);
            w.u64(0);
            w.empty_text();
            // Copied as it lies in memory, unlike report_words[1] and report_words[2] in 2005,
            // which are written as little-endian numbers.
            w.bytes(&t->report_words[0], 4);
            address(w, v.c);
            w.u32(0);
            w.u32(f[5]);
            w.id20(v.gcid);
            w.u8(static_cast<uint8_t>(f[3]));
            w.empty_text();
            w.u32(v.hub_flags);
            w.u32(0);
            w.empty_text();
            w.text(t->file_name, 503);
            w.u64s(nullptr, 4);
            w.empty_text();
        });
    });
}

int32_t reporter_report_p2sp_task_3011(const REPORTER_P2SP_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        P2sp v;
        int32_t ret = prepare_p2sp(t, 1023, &v);
        if (ret != 0) return ret;
        // Needs an origin for a task made from a URL, and a cid, but no gcid or file name. A task
        // that 3009 turns down for lack of those can still be reported here.
        if (by_url(t) && v.origin[0] == '\0') return REPORTER_ERR_NO_ORIGIN_URL;
        if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
        const uint32_t* f = t->head.end_figures;
        return queue_hub(REPORTER_CHANNEL_STAT_HUB, 3011, REPORTER_ERR_LEN_3011, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            w.text(v.origin, 1024);
            w.u32(t->head.failure_code);
            w.text(v.ref, 1023);
            w.id20(v.cid);
            w.u64(t->head.file_size);
            w.u32(f[6]);
            w.u32(v.c.product_flag);
            version(w, v.c);
            partner(w, v.c);
            w.empty_text();
            w.bytes(&t->report_words[0], 4);
            address(w, v.c);
            w.u32(0);
            w.u32(f[5]);
            w.u32(f[0]);
            w.u32(f[2]);
            w.u8(static_cast<uint8_t>(f[3]));
            w.empty_text();
            w.u32(0);
            w.u32(t->head.percent);
        });
    });
}

int32_t reporter_report_p2sp_task_2005(const REPORTER_P2SP_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    // A file below the minimum size, or one whose type check gave 2, is not an error: the result
    // is 0 and nothing is queued. This comes before the values are gathered, so such a task
    // returns 0 even when there is no peer id.
    if (t->head.file_size < REPORTER_MIN_HUB_FILE_SIZE || t->file_type_check == 2) return 0;
    return guarded([&] {
        P2sp v;
        int32_t ret = prepare_p2sp(t, 1023, &v);
        if (ret != 0) return ret;
        if (by_url(t) && v.origin[0] == '\0') return REPORTER_ERR_NO_ORIGIN_URL;
        if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
        if (v.gcid == nullptr) return REPORTER_ERR_NO_GCID;
        // The block hashes are the last requirement and must be checked before the layout runs,
        // because hashes() uses the pointer and the count without a test.
        if (!bcid_complete(t->bcid)) return REPORTER_ERR_NO_BCID;
        const uint32_t* f = t->head.end_figures;
        return queue_hub(REPORTER_CHANNEL_SHUB, 2005, REPORTER_ERR_LEN_HUB_RES, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            w.text(v.origin, 1024);
            w.text(v.ref, 1023);
            w.empty_text();
            w.u64(t->head.file_size);
            w.id20(v.cid);
            w.id20(v.gcid);
            w.u32(t->hub_answer_value);
            w.u32(t->block_size);
            hashes(w, t->bcid);
            w.text(t->file_suffix, kSuffixMax);
            w.u32(t->report_words[1]);
            w.u8(v.origin_has_user ? 1 : 0);
            address(w, v.c);
            w.u32(f[5]);
            w.u32(t->report_words[2]);
            partner(w, v.c);
            w.u32(v.c.product_flag);
            w.u8(0);
        });
    });
}

namespace {

// version .. block size of 2101, 2107 and 5101.
void p2sp_emb_start(Writer& w, const P2sp& v, const REPORTER_P2SP_TASK* t, const REPORTER_ID* cid,
                    const REPORTER_ID* gcid) {
    // The caller passes the ids because the commands differ: 2101 and 5101 send the gcid computed
    // or stored, 2107 only the stored one.
    emb_start(w, v.c);
    w.u32(v.reported_kind);
    w.text(v.origin, 1024);
    w.text(v.ref, 1024);
    w.id20(cid);
    w.id20(gcid);
    w.u64(t->head.file_size);
    w.u32(t->block_size);
}

}  // namespace

int32_t reporter_report_p2sp_task_2101(const REPORTER_P2SP_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        P2sp v;
        int32_t ret = prepare_p2sp(t, 1024, &v);
        // The origin is not required here, unlike in the hub reports: a URL task with an empty
        // origin is still sent, with an empty text in that place.
        if (ret != 0) return ret;
        if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
        if (v.gcid == nullptr) return REPORTER_ERR_NO_GCID;
        if (!has_text(t->file_name)) return REPORTER_ERR_NO_FILE_NAME;
        return queue_emb(2101, t->head.task, [&](Writer& w) {
            p2sp_emb_start(w, v, t, v.cid, v.gcid);
            w.text(t->file_name, 504);
            w.u32(v.later ? v.duration : 0);
            w.u32(v.later ? v.speed : 0);
            w.u32(0);
        });
    });
}

int32_t reporter_report_p2sp_task_2107(const REPORTER_P2SP_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        P2sp v;
        const int32_t ret = prepare_p2sp(t, 1024, &v);
        if (ret != 0) return ret;
        return queue_emb(2107, t->head.task, [&](Writer& w) {
            // No id or name is demanded for this command. Missing ids and a null file name are
            // written as a zero length, so a task that ended before they were known can still be
            // reported.
            p2sp_emb_start(w, v, t, v.cid, v.gcid_stored);
            w.text(t->file_name, 504);
            w.u32(t->head.failure_code);
            w.u32(t->head.percent);
            address_text(w, v.c);
            w.u32(v.later ? v.duration : 0);
            w.u32(v.later ? v.speed : 0);
            w.u32(0);
        });
    });
}

int32_t reporter_report_p2sp_task_5101(const REPORTER_P2SP_TASK* t, const uint32_t* play_stat) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    if (t->head.type != REPORTER_TASK_P2SP) return REPORTER_ERR_NOT_P2SP;
    uint32_t duration = 0;
    // Computed here ahead of prepare_p2sp, so a short task is dropped before any engine value is
    // read. The task head is the same, so v.duration below is at least 3 and needs no test of
    // v.later.
    if (!duration_of(t->head, &duration) || duration < kMinStatSeconds) return 0;
    // Missing statistics skip the report. Without this test u64s and u32s would write zeros for a
    // null array, and the command would look like a measurement of nothing.
    if (t->pipe_type_stat == nullptr || t->head.query_timing == nullptr || t->connect_stat == nullptr) return 0;
    return guarded([&] {
        P2sp v;
        const int32_t ret = prepare_p2sp(t, 1024, &v);
        if (ret != 0) return ret;
        // Bit 1 is set when the first play figure is not zero, bit 2 for a task with no_disk_vod.
        // Both together give 3; without play figures only bit 2 can be set.
        const uint32_t flags = (play_stat != nullptr && play_stat[0] != 0 ? 1u : 0u) | (t->no_disk_vod != 0 ? 2u : 0u);
        return queue_emb(5101, t->head.task, [&](Writer& w) {
            p2sp_emb_start(w, v, t, v.cid, v.gcid);
            w.text(t->file_name, 504);
            w.u32(v.duration);
            w.u32(v.speed);
            w.u32(flags);
            play(w, play_stat, 1, 6);
            w.u64s(t->dispatch, 3);
            w.u32(status_code(t->head.status));
            w.u32(t->head.failure_code);
            w.u32(t->head.percent);
            // The play figures are split in two by the dispatch and status fields: 1 to 6 stand
            // before them and 7 to 17 after. Keep the two calls apart.
            play(w, play_stat, 7, 17);
            w.u64s(t->pipe_type_stat, REPORTER_PIPE_STAT_COUNT);
            w.u32s(t->connect_stat, REPORTER_CONNECT_STAT_COUNT);
            w.u32s(t->head.query_timing, REPORTER_QUERY_TIMING_COUNT);
            w.u32(v.c.net_type);
        });
    });
}

// ---- BitTorrent ----

int32_t reporter_report_bt_task_4003(const REPORTER_BT_TASK* t, uint32_t file_index) {
    const REPORTER_BT_SUB_FILE* f = sub_file_of(t, file_index);
    if (f == nullptr) return ERR_INVALID_ARGUMENT;
    // A small file is left out with a result of 0, while a file_index that does not match the
    // task's sub file is an invalid argument.
    if (f->size < REPORTER_MIN_HUB_FILE_SIZE) return 0;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        const REPORTER_ID* cid = id_or_null(f->cid);
        const REPORTER_ID* gcid = pick(f->gcid_calc, f->gcid);
        if (cid == nullptr) return REPORTER_ERR_NO_CID;
        if (gcid == nullptr) return REPORTER_ERR_NO_GCID;
        if (!bcid_complete(f->bcid)) return REPORTER_ERR_NO_BCID;
        return queue_hub(REPORTER_CHANNEL_BT_HUB, 4003, REPORTER_ERR_LEN_4003, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            info_hash(w, t);
            w.u32(f->file_index);
            w.u32(1);
            w.u64(f->size);
            w.id20(cid);
            w.id20(gcid);
            w.u32(1);
            w.u32(f->block_size);
            hashes(w, f->bcid);
            w.u64(t->total_size);
            w.u64(f->offset);
            w.u32(t->piece_size);
            partner(w, v.c);
            w.u32(v.c.product_flag);
        });
    });
}

int32_t reporter_report_bt_task_4007(const REPORTER_BT_TASK* t, uint32_t file_index) {
    const REPORTER_BT_SUB_FILE* f = sub_file_of(t, file_index);
    if (f == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        const REPORTER_ID* cid = id_or_null(f->cid);
        const REPORTER_ID* gcid = pick(f->gcid_calc, f->gcid);
        if (cid == nullptr) return REPORTER_ERR_NO_CID;
        if (gcid == nullptr) return REPORTER_ERR_NO_GCID;
        // A file with no measured time counts as 1 second, which also makes the division below
        // valid: 1,000,000 bytes in 0 seconds are sent as 1 second at 1,000,000 bytes per second.
        const uint32_t seconds = f->download_time != 0 ? f->download_time : 1;
        return queue_hub(REPORTER_CHANNEL_STAT_HUB, 4007, REPORTER_ERR_LEN_4007, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            info_hash(w, t);
            w.u32(f->file_index);
            w.text(t->title, 511);
            w.u64(f->size);
            w.id20(cid);
            w.id20(gcid);
            w.text(f->path, 511);
            w.u64(f->size);
            w.u64(0);
            w.u64(0);
            w.u32(seconds);
            // The speed here is the file's whole size over the time, not the sum of the counters
            // that sub_file_speed uses, so 4007 and 2105 can give different speeds for one file.
            w.u32(per_second(f->size, seconds));
            w.u32(v.c.product_flag);
            version(w, v.c);
            partner(w, v.c);
            w.u64(t->total_size);
            w.u64(f->offset);
            w.u32(t->piece_size);
            w.u64(0);
            w.u64(0);
        });
    });
}

int32_t reporter_report_bt_task_2105(const REPORTER_BT_TASK* t, uint32_t file_index) {
    const REPORTER_BT_SUB_FILE* f = sub_file_of(t, file_index);
    if (f == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        const REPORTER_ID* cid = id_or_null(f->cid);
        const REPORTER_ID* gcid = pick(f->gcid_calc, f->gcid);
        // Both ids must be present for this command; 2109 and 5105 carry them too but accept their
        // absence.
        if (cid == nullptr) return REPORTER_ERR_NO_CID;
        if (gcid == nullptr) return REPORTER_ERR_NO_GCID;
        return queue_emb(2105, t->head.task, [&](Writer& w) {
            bt_emb_start(w, v, t);
            w.u32(f->file_index);
            w.u64(f->offset);
            w.id20(cid);
            w.id20(gcid);
            w.u64(f->size);
            w.text(f->path, 512);
            w.u32(f->download_time);
            w.u32(sub_file_speed(f));
            w.u32(0);
        });
    });
}

int32_t reporter_report_bt_task_2109(const REPORTER_BT_TASK* t, uint32_t file_index) {
    const REPORTER_BT_SUB_FILE* f = sub_file_of(t, file_index);
    if (f == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        return queue_emb(2109, t->head.task, [&](Writer& w) {
            bt_emb_start(w, v, t);
            w.u32(f->file_index);
            w.u64(f->offset);
            w.id20(id_or_null(f->cid));
            // Only the stored gcid is sent, without falling back to the computed one, in line with
            // 2107 for P2SP tasks.
            w.id20(id_or_null(f->gcid));
            w.u64(f->size);
            w.text(f->path, 512);
            w.u32(f->error_code);
            w.u32(f->percent);
            address_text(w, v.c);
            w.u32(f->download_time);
            w.u32(sub_file_speed(f));
            w.u32(0);
        });
    });
}

int32_t reporter_report_bt_task_4011(const REPORTER_BT_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        // At least 1 second, so the average over the task's total size can be divided. A task with
        // equal start and last times sends 1 and its total size as the speed.
        const uint32_t seconds = v.later ? v.duration : 1;
        return queue_hub(REPORTER_CHANNEL_STAT_HUB, 4011, REPORTER_ERR_LEN_4011, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            info_hash(w, t);
            w.text(t->title, 511);
            w.u32(t->file_count);
            w.u64(t->total_size);
            w.u32(t->piece_size);
            w.u32(seconds);
            w.u32(per_second(t->total_size, seconds));
            w.empty_text();
            w.empty_text();
            w.empty_text();
            w.u32(v.c.product_flag);
            version(w, v.c);
            partner(w, v.c);
            w.u32(0);
            w.u32(t->head.end_figures[6]);
        });
    });
}

int32_t reporter_report_bt_task_2103(const REPORTER_BT_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        // Based on the three task counters, not on total_size as in 4011. per_second returns 0
        // when there is no duration.
        const uint32_t speed = per_second(t->counters[0] + t->counters[1] + t->counters[2], v.duration);
        return queue_emb(2103, t->head.task, [&](Writer& w) {
            bt_emb_start(w, v, t);
            w.u32(v.later ? v.duration : 0);
            w.u32(v.later ? speed : 0);
        });
    });
}

int32_t reporter_report_bt_task_5103(const REPORTER_BT_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t duration = 0;
    // The same limit as in 5101: a task under 3 seconds returns 0 and queues nothing, so the
    // duration and the speed in the layout rest on a real time span.
    if (!duration_of(t->head, &duration) || duration < kMinStatSeconds) return 0;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        return queue_emb(5103, t->head.task, [&](Writer& w) {
            bt_emb_start(w, v, t);
            w.u32(v.duration);
            w.u32(per_second(t->counters[0] + t->counters[1] + t->counters[2], v.duration));
            w.u32(t->vod_mode != 0 ? 1 : 0);
            w.u64s(t->counters, 3);
            w.u32(status_code(t->head.status));
            w.u32(t->head.failure_code);
            w.u32(t->head.percent);
            w.u32(v.c.net_type);
        });
    });
}

int32_t reporter_report_bt_file_5105(const REPORTER_BT_TASK* t, uint32_t file_index, const uint32_t* play_stat,
                                     uint32_t flag) {
    const REPORTER_BT_SUB_FILE* f = sub_file_of(t, file_index);
    if (f == nullptr) return ERR_INVALID_ARGUMENT;
    // Judged by the file's own download time and not by the task's duration, so a file can be
    // skipped while its task has run for long.
    if (f->download_time < kMinStatSeconds) return 0;
    if (f->pipe_type_stat == nullptr || t->head.query_timing == nullptr) return 0;
    return guarded([&] {
        Bt v;
        const int32_t ret = prepare_bt(t, &v);
        if (ret != 0) return ret;
        return queue_emb(5105, t->head.task, [&](Writer& w) {
            bt_emb_start(w, v, t);
            w.u32(f->file_index);
            w.u64(f->offset);
            w.id20(id_or_null(f->cid));
            w.id20(pick(f->gcid_calc, f->gcid));
            w.u64(f->size);
            w.text(f->path, 512);
            w.u32(f->download_time);
            w.u32(sub_file_speed(f));
            // The caller decides this flag and any nonzero value is sent as 1. In 5101 the
            // matching field is worked out from the play figures and the task instead.
            w.u32(flag != 0 ? 1 : 0);
            play(w, play_stat, 1, 6);
            w.u64s(f->counters, 3);
            w.u32(sub_file_state(f));
            w.u32(f->error_code);
            w.u32(f->percent);
            play(w, play_stat, 7, 17);
            w.u64s(f->pipe_type_stat, REPORTER_PIPE_STAT_COUNT);
            w.u32s(f->connect_stat, REPORTER_CONNECT_STAT_COUNT);
            w.u32s(t->head.query_timing, REPORTER_QUERY_TIMING_COUNT);
            w.u32(v.c.net_type);
        });
    });
}

// ---- eMule ----

int32_t reporter_report_emule_task_5003(const REPORTER_EMULE_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Emule v;
        const int32_t ret = prepare_emule(t, &v);
        if (ret != 0) return ret;
        if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
        // Only the cid and the block hashes are required. A missing gcid is sent as a zero length.
        if (!bcid_complete(t->bcid)) return REPORTER_ERR_NO_BCID;
        return queue_hub(REPORTER_CHANNEL_EMULE_HUB, 5003, REPORTER_ERR_LEN_HUB_RES, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            ed2k_hash(w, t);
            w.u64(t->head.file_size);
            w.u32(1);
            w.text(t->file_name, 512);
            // aich comes before the part hashes here and in 5005, but after them in 5107. Both are
            // blobs with a length in front, so a swap would pass the length check unnoticed.
            aich(w, t);
            part_hashes(w, t);
            w.id20(v.cid);
            w.id20(v.gcid);
            w.u32(81);
            w.u32(t->block_size);
            hashes(w, t->bcid);
            w.empty_text();
            partner(w, v.c);
            w.u32(v.c.product_flag);
        });
    });
}

int32_t reporter_report_emule_task_5005(const REPORTER_EMULE_TASK* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    return guarded([&] {
        Emule v;
        const int32_t ret = prepare_emule(t, &v);
        if (ret != 0) return ret;
        // The cid alone is required; this command carries no block hashes, so an incomplete bcid
        // does not hold it back.
        if (v.cid == nullptr) return REPORTER_ERR_NO_CID;
        return queue_hub(REPORTER_CHANNEL_STAT_HUB, 5005, REPORTER_ERR_LEN_HUB_RES, t->head.task, [&](Writer& w) {
            peer(w, v.c);
            ed2k_hash(w, t);
            w.u64(t->head.file_size);
            w.text(t->file_name, 512);
            aich(w, t);
            part_hashes(w, t);
            w.id20(v.cid);
            w.id20(v.gcid);
            w.u64(t->from_emule);
            w.u64(t->from_servers);
            w.u64(t->from_p2p);
            // Sends 0 for both values when there is no duration, whereas the statistics reports
            // 3009, 4007 and 4011 use at least 1 second.
            w.u32(v.later ? v.duration : 0);
            w.u32(v.later ? v.speed : 0);
            w.u32(v.c.product_flag);
            version(w, v.c);
            partner(w, v.c);
            w.empty_text();
            w.empty_text();
            w.u32(0);
            w.u64(0);
            w.u32(0);
            w.u64(0);
            w.u8(t->hub_knew_file != 0 ? 1 : 0);
            w.u32(0);
        });
    });
}

int32_t reporter_report_emule_task_5107(const REPORTER_EMULE_TASK* t, const uint32_t* play_stat, uint32_t reason) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    // Skipped without an error when a statistics array is missing. Unlike 5101 there is no minimum
    // duration, so a task with no measured time is still reported, with 0 for duration and speed.
    if (t->pipe_type_stat == nullptr || t->head.query_timing == nullptr || t->connect_stat == nullptr) return 0;
    return guarded([&] {
        Emule v;
        const int32_t ret = prepare_emule(t, &v);
        if (ret != 0) return ret;
        // Reasons 2 and 3 are sent as 1, reason 4 as 2 and any other value as 0. The result takes
        // the place that status_code has in 5101, just before the failure code.
        uint32_t reason_code = 0;
        if (reason == 2 || reason == 3) reason_code = 1;
        if (reason == 4) reason_code = 2;
        return queue_emb(5107, t->head.task, [&](Writer& w) {
            emb_start(w, v.c);
            ed2k_hash(w, t);
            part_hashes(w, t);
            aich(w, t);
            w.id20(v.cid);
            w.id20(v.gcid);
            w.u64(t->head.file_size);
            w.text(t->file_name, 512);
            w.u32(v.later ? v.duration : 0);
            w.u32(v.later ? v.speed : 0);
            w.u32(0);
            play(w, play_stat, 1, 6);
            w.u64(t->from_servers);
            w.u64(t->from_p2p);
            w.u64(t->from_emule);
            w.u64(t->from_p2p_kinds_2_3);
            w.u32(reason_code);
            w.u32(t->head.failure_code);
            w.u32(t->head.percent);
            play(w, play_stat, 7, 17);
            w.u64s(t->pipe_type_stat, REPORTER_PIPE_STAT_COUNT);
            w.u32s(t->connect_stat, REPORTER_CONNECT_STAT_COUNT);
            w.u32s(t->head.query_timing, REPORTER_QUERY_TIMING_COUNT);
            w.u32(v.c.net_type);
        });
    });
}
