// Magnet metadata: peers, metadata-mode pipes and the .torrent built from
// the info dictionary.
#include "engine/p2p/bt_magnet.h"

#include <cstring>
#include <string>

#include "engine/kernel/global_connect_manager.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/kernel/res_query.h"
#include "engine/p2p/bt_tracker.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "bt_magnet";
constexpr uint32_t kUrlMax = 1024;
constexpr uint32_t kReannouncePolls = 120;  // polls are a second apart
constexpr uint32_t kReaderMode = 5;         // the reader's default encoding mode

// The prefix must be given in lower case: letters of s are folded but those of prefix are not. s
// needs no NUL, because its length is checked before a character is read.
bool prefix_ci(const char* s, uint32_t len, const char* prefix) {
    const size_t n = std::strlen(prefix);
    if (len < n) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool decode_hex(const std::string& s, uint8_t out[20]) {
    if (s.size() != 40) return false;
    for (int i = 0; i < 20; ++i) {
        const int hi = hex_value(s[2 * i]), lo = hex_value(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return true;
}

// Each character adds 5 bits at the low end of acc, and a byte is taken out as soon as 8 are
// pending. After two characters 10 bits are pending: the upper 8 go out and 2 stay. 32 characters
// give 160 bits, exactly 20 bytes, so nothing is left over. Bits already used are not cleared from
// acc; the cast to uint8_t drops them.
bool decode_base32(const std::string& s, uint8_t out[20]) {
    if (s.size() != 32) return false;
    uint64_t acc = 0;
    int bits = 0, n = 0;
    for (char c : s) {
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            v = c - 'a';
        } else if (c >= '2' && c <= '7') {
            v = c - '2' + 26;
        } else {
            return false;
        }
        acc = acc << 5 | static_cast<uint64_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out[n++] = static_cast<uint8_t>(acc >> bits);
        }
    }
    return n == 20;
}

// Percent-decoding ("+" stays); false for a bad escape.
bool percent_decode(const std::string& in, std::string* out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out->push_back(in[i]);
            continue;
        }
        // An escape needs two characters after the percent sign: "%41" gives "A", while "%4" at
        // the end fails the whole text.
        if (i + 2 >= in.size()) return false;
        const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out->push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
    }
    return true;
}

void free_trackers(LIST* list) {
    while (list_size(list) > 0) {
        void* s = nullptr;
        list_pop(list, &s);
        pw_free(s);
    }
}

std::string torrent_path(const BT_MAGNET* m) { return std::string(m->folder) + m->file_name; }

void on_tracker_result(void* owner, int32_t code) {
    auto* m = static_cast<BT_MAGNET*>(owner);
    if (m == nullptr) return;
    m->tracker_state = code == 0 ? BT_MAGNET_QUERY_ANSWERED : BT_MAGNET_QUERY_FAILED;
    if (code == 0) connect_manager_dispatch(&m->cm);
}

// A round still being asked is left to finish, and without trackers the state stays as it was, so
// repeated calls from the poll do no harm.
void announce(BT_MAGNET* m) {
    if (res_query_bt_tracker_is_querying(m) == 1 || list_size(&m->trackers) == 0) return;
    uint32_t queued = 0;
    // Set before the requests go out, so that a result arriving during the loop is not overwritten
    // by ASKING. Afterwards the state is touched again here just when no request could be queued,
    // as no callback would then report the failure.
    m->tracker_state = BT_MAGNET_QUERY_ASKING;
    for (LIST_NODE* n = m->trackers.sentinel.next; n != &m->trackers.sentinel; n = n->next) {
        if (res_query_bt_tracker(m, on_tracker_result, static_cast<const char*>(n->data), m->info_hash) == 0) ++queued;
    }
    if (queued == 0) m->tracker_state = BT_MAGNET_QUERY_FAILED;
}

// The .torrent is there: it is taken when the reader gives the magnet's hash.
void check_torrent(BT_MAGNET* m) {
    // The state changes on a matching hash alone. An unreadable file or another hash is logged and
    // leaves the state as it was, and the callers read the outcome from m->state.
    OZR_TORRENT_INFO* info = nullptr;
    const std::string path = torrent_path(m);
    if (torrent_read_summary(path.c_str(), kReaderMode, &info) != 0 || info == nullptr) {
        LOG_WARN(kLog, "the built torrent cannot be read");
        return;
    }
    if (std::memcmp(info->info_hash, m->info_hash, 20) == 0) {
        m->state = BT_MAGNET_READY;
    } else {
        LOG_WARN(kLog, "the built torrent has another info hash");
    }
    torrent_free_summary(info);
}

void on_metadata(BT_METADATA_SINK* sink, DATA_PIPE*, const char* data, uint32_t length) {
    auto* m = static_cast<BT_MAGNET*>(sink->user_data);
    // Metadata that arrives once the state has left FETCHING is dropped, so a further peer's copy
    // cannot change a settled result.
    if (m == nullptr || m->state != BT_MAGNET_FETCHING) return;
    const uint32_t number = ++m->peer_counter;
    const int32_t ret = bt_magnet_build_torrent(m, number, data, length);
    if (ret != 0) {
        LOG_WARN(kLog, "writing the torrent failed (%d)", ret);
        m->state = BT_MAGNET_FAILED;
        return;
    }
    check_torrent(m);
}

// Writes in steps of at most 16384 bytes and moves the offset after each, so calls that share one
// offset append to each other. 40000 bytes go out as 16384, 16384 and 7232. On failure the offset
// stays at the end of the last complete step.
int32_t write_all(int32_t fd, const char* data, uint64_t length, uint64_t* at) {
    while (length > 0) {
        const uint32_t chunk = length > 16384 ? 16384 : static_cast<uint32_t>(length);
        const int32_t ret = pw_pwrite_full(fd, data, chunk, *at);
        if (ret != 0) return ret;
        data += chunk;
        length -= chunk;
        *at += chunk;
    }
    return 0;
}

}  // namespace

int32_t bt_magnet_is_link(const char* text, uint32_t len) {
    return text != nullptr && prefix_ci(text, len, "magnet:?") ? 1 : 0;
}

// Walks the fields between "&" signs; one without "=" or with a bad escape is skipped rather than
// failing the link. When no hash is found the tracker list is emptied, entries it held before the
// call included, so the caller has no strings to free. info_hash may then hold partly decoded
// bytes.
int32_t bt_magnet_parse(const char* link, uint32_t len, uint8_t info_hash[20], LIST* trackers) {
    if (bt_magnet_is_link(link, len) != 1 || info_hash == nullptr) return ERR_INVALID_ARGUMENT;
    const std::string text(link + 8, len - 8);
    bool have_hash = false;
    uint32_t count = 0;
    size_t start = 0;
    // After the last field start is size + 1, which ends the loop. Equality still runs once, for
    // an empty last field.
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string::npos) end = text.size();
        const std::string field = text.substr(start, end - start);
        start = end + 1;
        const size_t eq = field.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = field.substr(0, eq);
        std::string value;
        if (!percent_decode(field.substr(eq + 1), &value)) continue;
        if (key == "xt" && !have_hash && prefix_ci(value.c_str(), static_cast<uint32_t>(value.size()), "urn:btih:")) {
            const std::string h = value.substr(9);
            // The required lengths, 40 and 32, keep the two encodings apart. A value that fits
            // neither leaves have_hash false, so a later xt field gets its turn.
            have_hash = decode_hex(h, info_hash) || decode_base32(h, info_hash);
        } else if (key == "tr" && trackers != nullptr && count < BT_MAGNET_MAX_TRACKERS && !value.empty() &&
                   value.size() < kUrlMax && value.find('\0') == std::string::npos) {
            // The URL is kept as a C string, which is why the condition above refuses a decoded
            // "%00": it would cut the URL short.
            void* mem = nullptr;
            if (pw_malloc(value.size() + 1, &mem) != 0) continue;
            std::memcpy(mem, value.c_str(), value.size() + 1);
            if (list_push(trackers, mem) != 0) {
                pw_free(mem);
                continue;
            }
            ++count;
        }
    }
    if (!have_hash) {
        if (trackers != nullptr) free_trackers(trackers);
        return ERR_INVALID_ARGUMENT;
    }
    return 0;
}

int32_t bt_magnet_create(BT_MAGNET** out, void* task, const char* link, uint32_t len, const char* folder,
                         uint32_t folder_len) {
    if (out == nullptr || folder == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    // Leaves room for an added slash and the NUL: with a 1024-byte array the longest folder
    // accepted is 1021 characters.
    if (folder_len + 2 >= BT_MAGNET_PATH_MAX) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(BT_MAGNET), &mem);
    if (ret != 0) return ret;
    auto* m = static_cast<BT_MAGNET*>(mem);
    // The zeros are also the starting states: BT_MAGNET_FETCHING for the fetch and
    // BT_MAGNET_QUERY_NONE for both searches.
    std::memset(static_cast<void*>(m), 0, sizeof(*m));
    m->kind = BT_MAGNET_KIND;
    m->task = task;
    list_init(&m->trackers);
    ret = bt_magnet_parse(link, len, m->info_hash, &m->trackers);
    if (ret != 0) {
        pw_free(m);
        return ret;
    }
    std::memcpy(m->folder, folder, folder_len);
    // torrent_path joins folder and file name without a separator, so the slash must be stored
    // here: "/dl" becomes "/dl/", and "/dl/" stays as it is.
    if (folder_len == 0 || folder[folder_len - 1] != '/') m->folder[folder_len++] = '/';
    m->folder[folder_len] = '\0';
    static const char* digits = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        m->file_name[2 * i] = digits[m->info_hash[i] >> 4];
        m->file_name[2 * i + 1] = digits[m->info_hash[i] & 15];
    }
    // The 9 bytes include the NUL, so the name takes 49 of the array's 64 bytes.
    std::memcpy(m->file_name + 40, ".torrent", 9);
    std::memcpy(m->sink.info_hash, m->info_hash, 20);
    m->sink.on_metadata = on_metadata;
    // The way back from a pipe's delivery to this record: on_metadata gets the sink and reads the
    // magnet from it.
    m->sink.user_data = m;
    ret = connect_manager_base_init(&m->cm, m, nullptr);
    if (ret == 0) ret = pipe_interface_init(&m->cm.iface, PIPE_KIND_BT_METADATA, -1, nullptr, nullptr);
    if (ret == 0) ret = global_connect_manager_register(&m->cm);
    if (ret != 0) {
        free_trackers(&m->trackers);
        pw_free(m);
        return ret;
    }
    m->cm_ready = 1;
    // A torrent built for the same link before is taken as it is.
    if (pw_file_exists(torrent_path(m).c_str()) == 1) check_torrent(m);
    // Skipped when the file found above already made the magnet ready; no search is started then.
    if (m->state == BT_MAGNET_FETCHING) {
        announce(m);
        m->dht_state = BT_MAGNET_QUERY_ASKING;
        if (res_query_dht_get_peers(m, m->info_hash) != 0) m->dht_state = BT_MAGNET_QUERY_FAILED;
    }
    *out = m;
    return 0;
}

int32_t bt_magnet_release(BT_MAGNET* m) {
    if (m == nullptr) return 0;
    // The queries were started with m as their owner, so they are cancelled before the record is
    // freed. The connect manager also goes first, as it and the sink its pipes deliver to lie
    // inside the record.
    res_query_cancel(m, RES_QUERY_HUB_BT_TRACKER);
    if (m->dht_state == BT_MAGNET_QUERY_ASKING) res_query_cancel(m, RES_QUERY_HUB_DHT);
    if (m->cm_ready != 0) connect_manager_uninit(&m->cm);
    free_trackers(&m->trackers);
    pw_free(m);
    return 0;
}

uint32_t bt_magnet_get_state(const BT_MAGNET* m) { return m != nullptr ? m->state : BT_MAGNET_FAILED; }

int32_t bt_magnet_get_torrent_path(const BT_MAGNET* m, char* buf, uint32_t cap) {
    if (m == nullptr || buf == nullptr) return ERR_INVALID_ARGUMENT;
    const std::string path = torrent_path(m);
    if (path.size() + 1 > cap) return ERR_INVALID_ARGUMENT;
    std::memcpy(buf, path.c_str(), path.size() + 1);
    return 0;
}

const char* bt_magnet_get_folder(const BT_MAGNET* m) { return m != nullptr ? m->folder : nullptr; }

int32_t bt_magnet_add_peer(BT_MAGNET* m, uint32_t ip, uint16_t port) {
    // Search results can come in after the fetch has settled. They are ignored and reported as
    // success.
    if (m == nullptr || m->state != BT_MAGNET_FETCHING) return 0;
    const int32_t ret = connect_manager_add_bt_peer(&m->cm, ip, port, m->info_hash);
    if (ret == 0) connect_manager_dispatch(&m->cm);
    return ret;
}

int32_t bt_magnet_poll(BT_MAGNET* m) {
    if (m == nullptr || m->state != BT_MAGNET_FETCHING) return 0;
    const uint32_t now = pw_now_ms();
    // The quiet time starts at the first poll rather than at creation, and starts again whenever
    // the piece count differs from the one seen at the last poll.
    if (!m->polled || m->sink.pieces_received != m->pieces_seen) {
        m->polled = 1;
        m->pieces_seen = m->sink.pieces_received;
        m->quiet_since_ms = now;
    } else {
        int32_t limit = BT_MAGNET_METADATA_TIMEOUT_S;
        if (settings_get_int("bt.magnet_metadata_timeout", &limit) != 0 || limit <= 0)
            limit = BT_MAGNET_METADATA_TIMEOUT_S;
        // The unsigned difference stays right when the millisecond clock wraps round to zero. With
        // the default limit of 300 the fetch fails once 300000 ms have passed without a new piece.
        if (now - m->quiet_since_ms >= static_cast<uint32_t>(limit) * 1000u) {
            LOG_INFO(kLog, "no metadata piece for %d s: the fetch fails", limit);
            m->state = BT_MAGNET_FAILED;
            return 0;
        }
    }
    connect_manager_dispatch(&m->cm);
    // Counts polls, not time: at one a second, the trackers are asked again every two minutes
    // while the fetch lasts.
    if (++m->polls >= kReannouncePolls) {
        m->polls = 0;
        announce(m);
    }
    return 0;
}

BT_METADATA_SINK* bt_magnet_sink_of(void* owner) {
    // Reads the first four bytes of an owner of unknown type, so whatever is passed here must
    // begin with a 32-bit kind, and BT_MAGNET must keep kind as its first field.
    if (owner == nullptr || *static_cast<uint32_t*>(owner) != BT_MAGNET_KIND) return nullptr;
    return &static_cast<BT_MAGNET*>(owner)->sink;
}

int32_t bt_magnet_build_torrent(BT_MAGNET* m, uint32_t peer_number, const char* info, uint32_t info_len) {
    if (m == nullptr || info == nullptr || info_len == 0) return ERR_INVALID_ARGUMENT;
    const std::string target = torrent_path(m);
    if (pw_file_exists(target.c_str()) == 1) return 0;  // used unchanged
    std::string text;
    for (LIST_NODE* n = m->trackers.sentinel.next; n != &m->trackers.sentinel; n = n->next) {
        const std::string url = static_cast<const char*>(n->data);
        // Stops at the first URL that would pass the limit, its ";" included. Later ones are left
        // out even if they are short enough to fit.
        if (text.size() + url.size() + 1 > BT_MAGNET_ANNOUNCE_TEXT) break;
        text += url + ";";
    }
    std::string head = "d8:announce" + std::to_string(text.size()) + ":" + text + "e";
    if (head.size() > BT_MAGNET_ANNOUNCE_DICT) return ERR_INVALID_ARGUMENT;
    head.back() = '4';
    head += ":info";
    // Written beside the target under the peer's number first, then renamed
    // into place (a name of its own: nothing of the user's in the folder is
    // overwritten).
    const std::string part = target + "." + std::to_string(peer_number);
    int32_t fd = -1;
    int32_t ret = pw_open(part.c_str(), 4 | 1 | PW_OPEN_NOFOLLOW | PW_OPEN_SHARED, &fd);
    if (ret != 0) return ret;
    uint64_t at = 0;
    // A temporary file left over under the same number may be longer than the new content; without
    // the cut its tail would remain after the final "e".
    ret = pw_ftruncate(fd, 0);
    if (ret == 0) ret = write_all(fd, head.data(), head.size(), &at);
    if (ret == 0) ret = write_all(fd, info, info_len, &at);
    if (ret == 0) ret = write_all(fd, "e", 1, &at);
    pw_close(fd);
    // The rename comes after all three writes have succeeded, because the existence test at the
    // top takes a file under the target name as finished. On an error the temporary file is
    // deleted instead.
    if (ret == 0) ret = pw_rename(part.c_str(), target.c_str());
    if (ret != 0) pw_delete_file(part.c_str());
    return ret;
}
