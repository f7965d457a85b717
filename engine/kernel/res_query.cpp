/*
 * Turns searches for download sources into requests to seven hubs, to BitTorrent trackers and to
 * the DHT and Kad node. A hub query checks its arguments, fills a request on the stack, has a
 * builder encode it and queues the packet on that hub's channel with the callback and the user
 * pointer, which later serves to cancel it. Tracker, DHT and Kad calls bypass the channels and go
 * through two installed operation tables. Those tables must be installed before
 * res_query_module_init, which starts them. The tables and the channels are shared state without
 * locks.
 */
#include "engine/kernel/res_query.h"

#include <strings.h>

#include <cstring>

#include "engine/kernel/ptl.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "res_query";

// The tracker client and the DHT and Kad node (res_query_install_peer_search).
const RES_QUERY_TRACKER_OPS* g_tracker = nullptr;
const RES_QUERY_DHT_OPS* g_dht = nullptr;
constexpr char kLoopbackUrl[] = "http://127.0.0.1";
// sizeof counts the closing zero byte, so 17 - 1 gives the 16 characters of the text.
constexpr uint32_t kLoopbackUrlLen = sizeof kLoopbackUrl - 1;

// In hub-table order: shub, phub, partner CDN, peer tracker, BitTorrent hub,
// CDN manager, eMule hub.
constexpr uint32_t kChannelTypes[RES_QUERY_HUB_COUNT] = {
    RES_QUERY_HUB_SHUB,   RES_QUERY_HUB_PHUB,        RES_QUERY_HUB_PARTNER_CDN, RES_QUERY_HUB_TRACKER,
    RES_QUERY_HUB_BT_HUB, RES_QUERY_HUB_CDN_MANAGER, RES_QUERY_HUB_EMULE_HUB,
};

// Entry i belongs to kChannelTypes[i]. A hub type is not an index into this array, so lookups go
// through res_query_get_channel.
RES_QUERY_CHANNEL g_channels[RES_QUERY_HUB_COUNT] = {};

// The length of a text of at most max bytes; -1 when longer (or null).
int64_t bounded_len(const char* text, uint32_t max) {
    if (text == nullptr) return -1;
    // Looking one byte past the limit is enough to tell a text that just fits from one that is too
    // long. With max 4, "abcd" gives 4 and is accepted, while "abcde" gives 5 and yields -1.
    const size_t n = strnlen(text, static_cast<size_t>(max) + 1);
    return n > max ? -1 : static_cast<int64_t>(n);
}

// A hub whose host is still the placeholder default (a name under
// ".invalid", or none) is not set up: it is never looked up nor contacted.
bool hub_unset(uint32_t hub_type) {
    const HUB_HOST* hub = res_query_hub_host(res_query_get_hub_table(), hub_type);
    // A type without a host record counts as not set up, the same as an empty host.
    if (hub == nullptr) return true;
    const size_t n = strnlen(hub->host, sizeof hub->host);
    // The 8 is the length of ".invalid". Testing n first keeps host + n - 8 from pointing before
    // the array when the name is shorter; letter case is ignored.
    return n == 0 || (n >= 8 && strncasecmp(hub->host + n - 8, ".invalid", 8) == 0);
}

int32_t queue(uint32_t hub_type, uint32_t cmd_code, char* packet, uint32_t len, RES_QUERY_CALLBACK cb, void* user,
              uint32_t seq, uint32_t extra) {
    // The packet belongs to this function from the call on, whatever it returns: it is freed here
    // when nothing can be sent and otherwise handed to res_query_send. Callers must not touch it
    // again.
    RES_QUERY_CHANNEL* ch = res_query_get_channel(hub_type);
    // The channel is tested first so that a type without a channel ends in ERR_GENERIC below and
    // is not mistaken for a hub that is merely not set up.
    if (ch != nullptr && hub_unset(hub_type)) {
        // refused quietly: the caller takes the hub as not asked
        pw_free(packet);
        return RES_QUERY_ERR_GIVEN_UP;
    }
    if (ch == nullptr) {
        pw_free(packet);
        return ERR_GENERIC;
    }
    const int32_t ret = res_query_send(ch, cmd_code, packet, len, cb, user, seq, extra);
    if (ret != 0) LOG_WARN(kLog, "hub %u: command %u not queued: %d", hub_type, cmd_code, ret);
    return ret;
}

// Builds a query packet from req (which gets its sequence number) and queues it
// on the hub's channel.
template <typename Req>
int32_t build_and_queue(int32_t (*build)(const RES_QUERY_HUB_TABLE*, char**, uint32_t*, Req*), Req* req,
                        uint32_t hub_type, uint32_t cmd_code, RES_QUERY_CALLBACK cb, void* user) {
    char* packet = nullptr;
    uint32_t len = 0;
    // The builder also writes req->seq, so the number may be read only after it has returned 0. On
    // failure nothing is queued and the callback is not registered.
    const int32_t ret = build(res_query_get_hub_table(), &packet, &len, req);
    if (ret != 0) return ret;
    return queue(hub_type, cmd_code, packet, len, cb, user, req->seq, 0);
}
}  // namespace

// ---- module ----

void res_query_install_peer_search(const RES_QUERY_TRACKER_OPS* tracker, const RES_QUERY_DHT_OPS* dht) {
    // Only the pointers are kept, so both tables must stay valid for as long as calls can arrive
    // here. Either may be null, which turns that kind of search off.
    g_tracker = tracker;
    g_dht = dht;
}

int32_t res_query_module_init(void) {
    res_query_load_settings();
    for (uint32_t i = 0; i < RES_QUERY_HUB_COUNT; ++i) res_query_channel_init(&g_channels[i], kChannelTypes[i]);
    if (g_tracker != nullptr) g_tracker->init();
    if (g_dht != nullptr) g_dht->init();  // the DHT's start is not consulted: a task then has no DHT peers
    return 0;
}

int32_t res_query_module_uninit(void) {
    // Six of the seven channels are listed; the eMule hub's is closed separately, after the
    // tracker client and before the DHT and Kad node. A new hub type has to be added to this
    // sequence by hand, as it does not follow kChannelTypes.
    static constexpr uint32_t kFirst[] = {RES_QUERY_HUB_SHUB,    RES_QUERY_HUB_PHUB,        RES_QUERY_HUB_PARTNER_CDN,
                                          RES_QUERY_HUB_TRACKER, RES_QUERY_HUB_CDN_MANAGER, RES_QUERY_HUB_BT_HUB};
    for (uint32_t type : kFirst) res_query_channel_uninit(res_query_get_channel(type));
    if (g_tracker != nullptr) g_tracker->uninit();
    res_query_channel_uninit(res_query_get_channel(RES_QUERY_HUB_EMULE_HUB));
    if (g_dht != nullptr) g_dht->uninit();
    return 0;
}

int32_t res_query_forget_sockets(void) {
    // Nothing is closed here and queued requests are not touched. The channel merely loses its
    // handle, so this suits sockets that are already gone; one still open could no longer be
    // reached through its channel.
    for (auto& ch : g_channels) ch.sock = -1;
    return 0;
}

int32_t res_query_timer_tick(void) {
    // The tick checks these four channels alone; the BitTorrent hub, CDN manager and eMule hub get
    // no timeout check from it.
    static constexpr uint32_t kWatched[] = {RES_QUERY_HUB_SHUB, RES_QUERY_HUB_PHUB, RES_QUERY_HUB_TRACKER,
                                            RES_QUERY_HUB_PARTNER_CDN};
    for (uint32_t type : kWatched) res_query_check_timeout(res_query_get_channel(type));
    return 0;
}

RES_QUERY_CHANNEL* res_query_get_channel(uint32_t hub_type) {
    for (uint32_t i = 0; i < RES_QUERY_HUB_COUNT; ++i)
        if (kChannelTypes[i] == hub_type) return &g_channels[i];
    // BitTorrent trackers, DHT and Kad have hub types too but no channel, so they end here;
    // res_query_cancel sends them to the operation tables instead.
    return nullptr;
}

// ---- hub queries ----

int32_t res_query_shub_by_cid(void* user, RES_QUERY_SHUB_CB callback, const uint8_t* cid, uint64_t file_size,
                              uint32_t has_gcid, const void* gcid_or_url, uint32_t task_flag, uint32_t wanted_res_num,
                              uint8_t bonus_res_num, uint32_t query_count, uint8_t /*last_byte*/) {
    if (cid == nullptr) return ERR_INVALID_ARGUMENT;
    RES_QUERY_SHUB_REQ req{};
    req.flags = RES_QUERY_SHUB_FLAG_CID;
    // A task_flag of zero is what asks for the file information; any other value leaves the flag
    // out.
    if (task_flag == 0) req.flags |= RES_QUERY_SHUB_FLAG_FILE_INFO;
    // has_gcid decides how gcid_or_url is read: as 20 raw bytes, which must be present, or as
    // zero-terminated text, which may be null and then counts as an empty URL. A wrong has_gcid
    // makes the hash be read as text or the reverse.
    if (has_gcid != 0) {
        if (gcid_or_url == nullptr) return ERR_INVALID_ARGUMENT;
        req.flags |= RES_QUERY_SHUB_FLAG_GCID;
        std::memcpy(req.gcid, gcid_or_url, 20);
    } else {
        const char* url = gcid_or_url != nullptr ? static_cast<const char*>(gcid_or_url) : "";
        // A URL of exactly RES_QUERY_MAX_URL_LEN bytes still passes here, one more than
        // res_query_shub_by_url accepts.
        const int64_t n = bounded_len(url, RES_QUERY_MAX_URL_LEN);
        if (n < 0) return ERR_GENERIC;
        req.url = url;
        req.url_len = static_cast<uint32_t>(n);
    }
    std::memcpy(req.cid, cid, 20);
    req.file_size = file_size;
    // The second URL and the referrer are fixed loopback texts in a query by cid; the caller's own
    // URL travels in req.url alone.
    req.second_url = kLoopbackUrl;
    req.second_url_len = kLoopbackUrlLen;
    req.wanted_res_num = wanted_res_num;
    req.bonus_res_num = bonus_res_num;
    req.query_count = query_count;
    req.referrer = kLoopbackUrl;
    req.referrer_len = kLoopbackUrlLen;
    RES_QUERY_CALLBACK cb;
    // The answer has to be delivered through the member set here, so it must match the hub the
    // packet is queued on.
    cb.shub = callback;
    return build_and_queue(res_query_build_shub_query, &req, RES_QUERY_HUB_SHUB, RES_QUERY_CMD_SHUB_QUERY, cb, user);
}

int32_t res_query_shub_by_url(void* user, RES_QUERY_SHUB_CB callback, const char* url, const char* referrer,
                              uint32_t task_flag, uint32_t wanted_res_num, uint8_t bonus_res_num,
                              uint32_t query_count) {
    // Null is treated differently for the two texts: a null url yields -1 and ends in ERR_GENERIC,
    // while a null referrer is replaced by an empty one.
    const int64_t url_len = bounded_len(url, RES_QUERY_MAX_URL_LEN - 1);
    const int64_t referrer_len = bounded_len(referrer != nullptr ? referrer : "", RES_QUERY_MAX_URL_LEN - 1);
    if (url_len < 0 || referrer_len < 0) return ERR_GENERIC;
    RES_QUERY_SHUB_REQ req{};
    // Neither the CID nor the GCID flag is set, so the zeroed hash fields are not announced as
    // present.
    req.flags = task_flag == 0 ? RES_QUERY_SHUB_FLAG_FILE_INFO : 0;
    req.url = url;
    req.url_len = static_cast<uint32_t>(url_len);
    // The same address fills both URL fields, unlike the query by cid.
    req.second_url = url;
    req.second_url_len = static_cast<uint32_t>(url_len);
    req.wanted_res_num = wanted_res_num;
    req.bonus_res_num = bonus_res_num;
    req.query_count = query_count;
    req.referrer = referrer != nullptr ? referrer : "";
    req.referrer_len = static_cast<uint32_t>(referrer_len);
    RES_QUERY_CALLBACK cb;
    cb.shub = callback;
    return build_and_queue(res_query_build_shub_query, &req, RES_QUERY_HUB_SHUB, RES_QUERY_CMD_SHUB_QUERY, cb, user);
}

int32_t res_query_phub(void* user, RES_QUERY_PHUB_CB callback, const uint8_t* cid, const uint8_t* gcid,
                       uint64_t file_size, uint8_t wanted_peer_num, uint8_t value) {
    // Both hashes are required, and 20 bytes are read from each below.
    if (cid == nullptr || gcid == nullptr) return ERR_INVALID_ARGUMENT;
    RES_QUERY_PHUB_REQ req{};
    std::memcpy(req.cid, cid, 20);
    std::memcpy(req.gcid, gcid, 20);
    req.file_size = file_size;
    req.wanted_peer_num = wanted_peer_num;
    req.value = value;
    RES_QUERY_CALLBACK cb;
    cb.phub = callback;
    return build_and_queue(res_query_build_phub_query, &req, RES_QUERY_HUB_PHUB, RES_QUERY_CMD_PHUB_QUERY, cb, user);
}

int32_t res_query_tracker(void* user, RES_QUERY_TRACKER_CB callback, uint32_t context, const uint8_t* gcid,
                          uint64_t file_size, uint8_t value, uint32_t /*ignored*/, uint32_t address, uint16_t port) {
    if (gcid == nullptr) return ERR_INVALID_ARGUMENT;
    RES_QUERY_TRACKER_REQ req{};
    req.context = context;
    std::memcpy(req.gcid, gcid, 20);
    req.file_size = file_size;
    req.value = value;
    req.address = address;
    req.port = port;
    // The device's own ports are read at the moment of the query. They are separate from req.port,
    // which comes from the caller along with address.
    req.tcp_port = ptl_get_tcp_port();
    req.udp_port = ptl_get_udp_port();
    RES_QUERY_CALLBACK cb;
    cb.tracker = callback;
    return build_and_queue(res_query_build_tracker_query, &req, RES_QUERY_HUB_TRACKER, RES_QUERY_CMD_TRACKER_QUERY, cb,
                           user);
}

int32_t res_query_cdn_manager(uint32_t /*kind*/, const uint8_t* gcid, uint32_t, uint32_t,
                              RES_QUERY_CDN_MANAGER_CB callback, void* user) {
    // Unlike the shub, phub and tracker queries, this one insists on a callback, and it reports a
    // missing argument with RES_QUERY_ERR_NO_ARGUMENT. The unnamed parameters have no effect on
    // the request.
    if (callback == nullptr || gcid == nullptr) return RES_QUERY_ERR_NO_ARGUMENT;
    RES_QUERY_CDN_MANAGER_REQ req{};
    std::memcpy(req.gcid, gcid, 20);
    RES_QUERY_CALLBACK cb;
    cb.cdn = callback;
    return build_and_queue(res_query_build_cdn_manager_query, &req, RES_QUERY_HUB_CDN_MANAGER,
                           RES_QUERY_CMD_CDN_MANAGER, cb, user);
}

int32_t res_query_bt_hub(void* user, RES_QUERY_BT_HUB_CB callback, const uint8_t* info_hash, uint32_t value,
                         uint32_t flag, uint32_t file_index) {
    if (callback == nullptr || info_hash == nullptr) return RES_QUERY_ERR_NO_ARGUMENT;
    RES_QUERY_BT_HUB_REQ req{};
    // The info hash is taken as 20 raw bytes, not as hexadecimal text.
    std::memcpy(req.info_hash, info_hash, 20);
    req.value = value;
    req.flag = flag;
    req.file_index = file_index;
    RES_QUERY_CALLBACK cb;
    cb.bt_hub = callback;
    return build_and_queue(res_query_build_bt_hub_query, &req, RES_QUERY_HUB_BT_HUB, RES_QUERY_CMD_BT_HUB_QUERY, cb,
                           user);
}

int32_t res_query_emule_hub_send(uint32_t hub_type, uint32_t kind, char** request, uint32_t length,
                                 RES_QUERY_EMULE_HUB_CB callback, void* user) {
    if (hub_type != RES_QUERY_HUB_EMULE_HUB) return ERR_GENERIC;
    // Up to this point a refusal leaves *request with the caller, who still has to free it. Past
    // it the pointer is cleared and the bytes are gone for the caller, even when an error comes
    // back.
    if (request == nullptr || *request == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    char* bytes = *request;
    *request = nullptr;  // the channel owns them now, queued or freed
    RES_QUERY_CALLBACK cb;
    cb.emule_hub = callback;
    // The packet arrives ready-made, so no builder has assigned a sequence number and 0 is passed;
    // kind goes along as the extra value.
    return queue(RES_QUERY_HUB_EMULE_HUB, RES_QUERY_CMD_EMULE_HUB, bytes, length, cb, user, 0, kind);
}

// ---- trackers, DHT and Kad ----

int32_t res_query_bt_tracker(void* task, BT_TRACKER_RESULT_CB callback, const char* announce_url,
                             const uint8_t* info_hash) {
    if (g_tracker == nullptr) return ERR_GENERIC;
    return g_tracker->query(task, callback, announce_url, info_hash);
}

int32_t res_query_dht_get_peers(void* owner, const uint8_t* info_hash) {
    if (g_dht == nullptr) return ERR_GENERIC;
    // The hash length is 20 bytes, no file size applies, and the closing 0 selects the DHT;
    // res_query_cancel passes the same 0 to stop the search.
    return g_dht->start_search(info_hash, 20, owner, 0, 0);
}

int32_t res_query_kad_find_sources(void* owner, const uint8_t* file_hash, uint64_t file_size) {
    if (g_dht == nullptr) return ERR_GENERIC;
    // Kad searches use a 16-byte file hash and also pass the file size; the closing 1 selects Kad,
    // matching the 1 given to stop_search.
    return g_dht->start_search(file_hash, 16, owner, file_size, 1);
}

int32_t res_query_dht_add_node(void* task, LIST* nodes) {
    if (g_dht == nullptr) return ERR_GENERIC;
    return g_dht->add_dht_nodes(task, nodes);
}

int32_t res_query_kad_add_node(uint32_t address, uint16_t udp_port, uint32_t kad_version) {
    if (g_dht == nullptr) return ERR_GENERIC;
    return g_dht->add_kad_node(address, udp_port, kad_version);
}

int32_t res_query_set_dht_callback(DK_DHT_PEER_CALLBACK callback) {
    // Without a node this reports success but the callback is not remembered, so it has to be set
    // again once a table has been installed. The two setters below behave alike.
    return g_dht != nullptr ? g_dht->set_dht_peer_callback(callback) : 0;
}

int32_t res_query_set_kad_callback(DK_KAD_SOURCE_CALLBACK callback) {
    return g_dht != nullptr ? g_dht->set_kad_source_callback(callback) : 0;
}

int32_t res_query_set_bt_tracker_callback(BT_TRACKER_PEER_CB callback) {
    return g_tracker != nullptr ? g_tracker->set_peer_callback(callback) : 0;
}

int32_t res_query_cancel(void* user, uint32_t hub_type) {
    // user must be the pointer given when the query was started. Types with a channel share one
    // path, and the others go to the tracker client or the node.
    switch (hub_type) {
        case RES_QUERY_HUB_SHUB:
        case RES_QUERY_HUB_PHUB:
        case RES_QUERY_HUB_PARTNER_CDN:
        case RES_QUERY_HUB_TRACKER:
        case RES_QUERY_HUB_BT_HUB:
        case RES_QUERY_HUB_EMULE_HUB:
        case RES_QUERY_HUB_CDN_MANAGER:
            return res_query_channel_cancel(res_query_get_channel(hub_type), user);
        case RES_QUERY_HUB_BT_TRACKER:
            return g_tracker != nullptr ? g_tracker->cancel(user) : 0;
        case RES_QUERY_HUB_DHT:
            // With no table installed no search can have been started through it, so there is
            // nothing to stop and 0 is returned.
            return g_dht != nullptr ? g_dht->stop_search(user, 0) : 0;
        case RES_QUERY_HUB_KAD:
            return g_dht != nullptr ? g_dht->stop_search(user, 1) : 0;
        default:
            // An unknown hub type is not an error, so callers cannot tell it from a cancel that
            // found nothing.
            return 0;
    }
}
