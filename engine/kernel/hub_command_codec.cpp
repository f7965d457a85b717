/*
 * Builds the query packets sent to the resource hubs and decodes the hubs' replies. A hub table,
 * filled from the settings, supplies host and port. Most builders count the exact body length,
 * take a sequence number and pass a body writer to build_enveloped, which joins the HTTP head, a
 * 12-byte header and the AES-enciphered body in one allocation; the CDN manager query is a plain
 * HTTP GET instead. Replies must go through res_query_decrypt before a decoder reads them.
 * Decoders check records once and keep pointers into the packet, which the next_res, next_peer and
 * tracker_peer calls read again, so the packet must outlive the reply.
 */
#include "engine/kernel/hub_command_codec.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "engine/runtime/aes.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "res_query";

// ---- hub table ----

struct HubSetting {
    // The entries of kHubSettings are matched to hubs by position alone: entry i fills hubs[i],
    // and res_query_hub_host maps each hub type to a fixed index. A new or moved entry needs the
    // same change in that switch.
    const char* host_key;
    const char* default_host;
    const char* port_key;
    int32_t default_port;
};

// Built-in hosts are placeholders: a deployment points each hub at its server
// through the settings.
constexpr HubSetting kHubSettings[RES_QUERY_HUB_COUNT] = {
    {"res_query_setting.shub_addr", "shub.hub.invalid", "res_query_setting.shub_port", 3076},
    {"res_query_setting.phub_addr", "phub.hub.invalid", "res_query_setting.phub_port", 3076},
    {"res_query_setting.partner_cdn_addr", "partner-cdn.hub.invalid", "res_query_setting.partner_cdn_port", 80},
    {"res_query_setting.tracker_addr", "tracker.hub.invalid", "res_query_setting.tracker_port", 3076},
    {"res_query_setting.bt_hub_addr", "bt-hub.hub.invalid", "res_query_setting.bt_hub_port", 3076},
    {"res_query_setting.cdn_manager_addr", "cdn-manager.hub.invalid", "res_query_setting.cdn_manager_port", 80},
    {"res_query_setting.emule_hub_addr", "emule-hub.hub.invalid", "res_query_setting.emule_hub_port", 3076},
};

constexpr int32_t kDefaultRetryTimes = 3;

// All zero until res_query_load_settings runs: empty host names, port 0 and no retries. No lock
// guards it or g_seq, so calls that touch them must not overlap on different threads.
RES_QUERY_HUB_TABLE g_hub_table = {};

// One counter per kind of query, so the numbers of one hub's queries do not advance another's.
uint32_t g_seq[RES_QUERY_SEQ_KINDS] = {};

// Gives the current number and then steps, so the first query of a kind gets 0; after 0xFFFFFFFF
// the count wraps to 0. kind must be below RES_QUERY_SEQ_KINDS, as it is not checked here.
uint32_t next_seq(uint32_t kind) { return g_seq[kind]++; }

// Asks for the network type on each call, so a query built after a network change gets the head
// that fits the new network.
bool wap_proxy() { return (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0; }

// ---- envelope ----

void put_u32(char* p, uint32_t v) {
    // The room is simply declared to be 4 bytes; the caller must own that many at p.
    int32_t left = 4;
    buf_write_u32(&p, &left, v);
}

// ---- writing ----

using Writer = ByteWriter;

// Client values every builder writes.
struct ClientFacts {
    // One byte longer than the id; the builders send just the PW_PEER_ID_LEN bytes before it.
    char peer_id[PW_PEER_ID_LEN + 1] = {};
    uint32_t local_ip = 0;
    uint8_t lan_flag = 0;
    // Goes out as a fixed field of 8 bytes whatever the length of the text, which is the "+ 8" in
    // the body lengths. The zero fill gives the unused bytes a defined value.
    char partner[8] = {};
    uint32_t product_flag = 0;

    ClientFacts() {
        pw_get_peer_id(peer_id, sizeof peer_id);
        local_ip = pw_get_local_ip();
        lan_flag = pw_get_lan_flag();
        pw_get_partner_id_text(partner, sizeof partner);
        product_flag = pw_get_product_flag();
    }
};

// On entry *len is the size of buffer, on success the length of the head without its terminating
// zero. On failure *len is unchanged, though buffer may already hold a cut-off head.
int32_t build_http_header_for(const RES_QUERY_HUB_TABLE* table, char* buffer, int32_t* len, uint32_t content_length,
                              uint32_t hub_type) {
    if (buffer == nullptr || len == nullptr || *len <= 0) return ERR_GENERIC;
    const HUB_HOST* hub = res_query_hub_host(table, hub_type);
    if (hub == nullptr) return ERR_GENERIC;
    int n;
    // Behind a WAP proxy the target is named in X-Online-Host instead of Host, and no User-Agent
    // is sent.
    if (wap_proxy()) {
        n = std::snprintf(buffer, static_cast<size_t>(*len),
                          "POST http://%s:%u/ HTTP/1.1\r\nX-Online-Host: %s:%u\r\nContent-Length: %u\r\n"
                          "Content-Type: application/octet-stream\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
                          hub->host, hub->port, hub->host, hub->port, content_length);
    } else {
        n = std::snprintf(buffer, static_cast<size_t>(*len),
                          "POST http://%s:%u/ HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
                          "Content-Type: application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\n"
                          "Accept: */*\r\n\r\n",
                          hub->host, hub->port, hub->host, hub->port, content_length);
    }
    // snprintf returns the length it wanted to write. A result equal to *len is already too long,
    // since the terminating zero took the place of the last character.
    if (n < 0 || n >= *len) return ERR_GENERIC;
    *len = n;
    return 0;
}

// Writes the body of one command. The body writer gets a Writer placed after
// the 12-byte header.
template <typename BodyFn>
int32_t build_enveloped(const RES_QUERY_HUB_TABLE* table, uint32_t hub_type, uint32_t version, uint32_t seq,
                        uint32_t body_len, char** packet, uint32_t* len, BodyFn write_body) {
    // Content-Length has to be known before the body is enciphered, so it is computed from the
    // padded size. A body of 61 bytes becomes 16 * (61 / 16 + 1) = 64, and with the 12-byte header
    // the content is 76 bytes.
    const uint32_t content_length = RES_QUERY_HEADER_LEN + res_query_cipher_len(body_len);
    char head[RES_QUERY_HTTP_HEAD_MAX];
    int32_t head_len = sizeof head;
    // Built on the stack first because the allocation needs the head's real length. A null table
    // or an unknown hub type also ends here, before any memory is taken.
    if (build_http_header_for(table, head, &head_len, content_length, hub_type) != 0) return ERR_GENERIC;

    void* mem = nullptr;
    // Room for the padding block that the enciphering adds.
    const size_t total = static_cast<size_t>(head_len) + RES_QUERY_HEADER_LEN + body_len + 16;
    if (pw_malloc(total, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    char* buf = static_cast<char*>(mem);
    std::memcpy(buf, head, static_cast<size_t>(head_len));
    // The packet starts right after the head, so the finished request lies in one block and can be
    // sent in one piece.
    char* pkt = buf + head_len;

    // The writer is limited to header plus plain body, without the room for padding. A body writer
    // that disagrees with body_len therefore shows up in w.ok or w.left below.
    Writer w{pkt, static_cast<int32_t>(RES_QUERY_HEADER_LEN + body_len)};
    w.u32(version);
    w.u32(seq);
    // The plain length for now; res_query_encrypt replaces it with the enciphered length.
    w.u32(body_len);
    write_body(w);
    uint32_t pkt_len = RES_QUERY_HEADER_LEN + body_len;
    // Every byte of the announced body written, not one more.
    if (!w.ok || w.left != 0 || res_query_encrypt(pkt, &pkt_len) != 0) {
        LOG_ERROR(kLog, "command body does not match its length %u", body_len);
        // *packet and *len are set only on success, so the block has to be released here. On
        // success it passes to the caller, who releases it with pw_free.
        pw_free(buf);
        return ERR_GENERIC;
    }
    *packet = buf;
    *len = static_cast<uint32_t>(head_len) + pkt_len;
    return 0;
}

// A null pointer is accepted for an empty text only. The builders use this before adding the
// length into body_len.
bool text_ok(const char* text, uint32_t len, uint32_t max) { return len <= max && (len == 0 || text != nullptr); }

// ---- reading ----

using Reader = ByteReader;

// The upper bound keeps the count of remaining bytes within int32_t.
bool reply_len_ok(const char* packet, uint32_t len) { return packet != nullptr && len <= INT32_MAX; }

// One server resource record, read within its own length.
bool read_server_res(const char* rec, uint32_t rec_len, RES_QUERY_SERVER_RES* res) {
    // The reader covers this record alone, so a wrong inner length cannot run into the next
    // record. After the two texts 23 more bytes must be present, which makes 31 bytes the shortest
    // record (4 + 4 + 23, both texts empty). On false, res may be partly filled.
    Reader r(rec, rec_len);
    res->url_len = r.u32();
    if (!r.ok || res->url_len > RES_QUERY_MAX_REPLY_URL_LEN) return false;
    // Points into the record, without a terminating zero; use it together with url_len.
    res->url = r.bytes(res->url_len);
    res->referrer_len = r.u32();
    if (!r.ok || res->referrer_len > RES_QUERY_MAX_REPLY_URL_LEN) return false;
    res->referrer = r.bytes(res->referrer_len);
    // Skipped fields still have to be read: they move the position to res_kind, and a record too
    // short for them fails.
    r.u32();
    r.u8();
    r.u32();
    r.u8();
    r.u8();
    r.u8();
    r.u32();
    r.u8();
    r.u32();
    r.u8();
    res->res_kind = r.u8();
    return r.ok;  // bytes beyond the fields are skipped
}

// Walks n length-prefixed records; each must pass check. On success *end is
// just past the last one.
template <typename CheckFn>
bool read_records(Reader& r, uint32_t n, CheckFn check) {
    // n comes from the packet and may be huge, but each round needs at least a 4-byte length, so
    // the loop ends when the data does. A count of 5 with room for 2 records fails on the third.
    // On success r itself stands after the last record.
    for (uint32_t i = 0; i < n && r.ok; ++i) {
        const uint32_t rec_len = r.u32();
        const char* rec = r.bytes(rec_len);
        if (!r.ok || !check(rec, rec_len)) return false;
    }
    return r.ok;
}

// One peer record of a phub reply, read within its own length.
bool read_phub_peer(const char* rec, uint32_t rec_len, RES_QUERY_PEER* peer) {
    Reader r(rec, rec_len);
    std::memset(peer, 0, sizeof *peer);
    // The id length must match exactly, because the copy below fills a field of fixed size.
    if (r.u32() != PW_PEER_ID_LEN || !r.ok) return false;
    r.copy(peer->peer_id, PW_PEER_ID_LEN);
    // A field of variable length whose content is not used; its own length says how far to move
    // on.
    const uint32_t skip = r.u32();
    r.bytes(skip);
    // Copied as raw bytes, so the address keeps the byte order of the packet, unlike the ports,
    // which are read as numbers.
    r.copy(&peer->ip, 4);
    peer->tcp_port = r.u16();
    if (!r.ok) return false;
    // Two layouts are told apart by what is left after the TCP port. Exactly 1 byte is the short
    // form, holding just the capability. Otherwise the long form needs 2 + 1 + 1 + 4 = 8 bytes, so
    // a remainder of 0 or of 2 to 7 bytes fails.
    if (r.left == 1) {
        peer->capability = r.u8();
    } else {
        peer->udp_port = r.u16();
        peer->peer_byte = r.u8();
        r.u8();
        peer->capability = r.u32();
    }
    return r.ok;  // the rest of the record is skipped
}

// Tracker records have a fixed size and no length prefix, so no length is passed: the caller must
// ensure that RES_QUERY_TRACKER_PEER_LEN bytes are readable at rec.
bool read_tracker_peer(const char* rec, RES_QUERY_PEER* peer) {
    Reader r(rec, RES_QUERY_TRACKER_PEER_LEN);
    std::memset(peer, 0, sizeof *peer);
    if (r.u32() != PW_PEER_ID_LEN || !r.ok) return false;
    r.copy(peer->peer_id, PW_PEER_ID_LEN);
    r.copy(&peer->ip, 4);
    peer->tcp_port = r.u16();
    peer->udp_port = r.u16();
    peer->peer_byte = r.u8();
    r.u8();
    peer->capability = r.u32();
    return r.ok;
}

// A file extension from a hub becomes part of a file name: one with a path
// separator or a control character is not taken.
bool ext_is_safe(const char* ext, uint32_t len) {
    for (uint32_t i = 0; i < len; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, would count
        // as below 0x20, and an extension with UTF-8 letters would be dropped.
        const auto c = static_cast<unsigned char>(ext[i]);
        if (c < 0x20 || c == '/' || c == '\\' || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

// ---- hub table ----

int32_t res_query_load_settings(void) {
    // Run this before building queries. It rewrites the shared table in place, so pointers from
    // res_query_get_hub_table and res_query_hub_host stay valid but show the new values.
    for (uint32_t i = 0; i < RES_QUERY_HUB_COUNT; ++i) {
        const HubSetting& s = kHubSettings[i];
        char value[SETTINGS_TEXT_SIZE];
        // The default is placed first, so the copy below has a host even when the lookup writes
        // nothing; port and retry follow the same pattern.
        std::snprintf(value, sizeof value, "%s", s.default_host);
        settings_get_str(s.host_key, value);
        HUB_HOST& hub = g_hub_table.hubs[i];
        // A longer host is cut to 63 characters.
        std::memset(hub.host, 0, sizeof hub.host);
        // At most 63 characters are copied into the zeroed field, so it ends with a zero byte.
        std::memcpy(hub.host, value, strnlen(value, sizeof hub.host - 1));
        int32_t port = s.default_port;
        settings_get_int(s.port_key, &port);
        // Only 1 to 65535 is accepted; 0 or 70000, for example, is logged and replaced by the
        // default, and loading goes on with the other hubs.
        if (port <= 0 || port > 65535) {
            LOG_WARN(kLog, "%s %d is no port; %d is used", s.port_key, port, s.default_port);
            port = s.default_port;
        }
        hub.port = static_cast<uint32_t>(port);
    }
    int32_t retry = kDefaultRetryTimes;
    settings_get_int("res_query_setting.cmd_retry_times", &retry);
    if (retry < 0) {
        LOG_WARN(kLog, "res_query_setting.cmd_retry_times %d is negative; %d is used", retry, kDefaultRetryTimes);
        retry = kDefaultRetryTimes;
    }
    g_hub_table.cmd_retry_times = static_cast<uint32_t>(retry);
    return 0;
}

RES_QUERY_HUB_TABLE* res_query_get_hub_table(void) { return &g_hub_table; }

// The result points into table and is valid as long as table is. The indexes follow the order of
// kHubSettings. A null table or an unknown type gives null, which the builders turn into an error.
const HUB_HOST* res_query_hub_host(const RES_QUERY_HUB_TABLE* table, uint32_t hub_type) {
    if (table == nullptr) return nullptr;
    switch (hub_type) {
        case RES_QUERY_HUB_SHUB:
            return &table->hubs[0];
        case RES_QUERY_HUB_PHUB:
            return &table->hubs[1];
        case RES_QUERY_HUB_PARTNER_CDN:
            return &table->hubs[2];
        case RES_QUERY_HUB_TRACKER:
            return &table->hubs[3];
        case RES_QUERY_HUB_BT_HUB:
            return &table->hubs[4];
        case RES_QUERY_HUB_CDN_MANAGER:
            return &table->hubs[5];
        case RES_QUERY_HUB_EMULE_HUB:
            return &table->hubs[6];
        default:
            return nullptr;
    }
}

// ---- envelope ----

uint32_t res_query_cipher_len(uint32_t body_len) { return 16 * (body_len / 16 + 1); }

// Enciphers the body in place, block by block, and leaves version and sequence number readable.
// The output is 1 to 16 bytes longer than the input, so the buffer must have that much room beyond
// *len. On success *len covers header and enciphered body.
int32_t res_query_encrypt(char* packet, uint32_t* len) {
    if (packet == nullptr || len == nullptr || *len < RES_QUERY_HEADER_LEN) return ERR_GENERIC;
    AES_CTX aes;
    aes_set_envelope_key(&aes, packet);
    const uint32_t body_len = *len - RES_QUERY_HEADER_LEN;
    auto* body = reinterpret_cast<uint8_t*>(packet + RES_QUERY_HEADER_LEN);
    // The part made of full blocks. For a body of 61 bytes it is 48, leaving 13 for the last
    // block.
    const uint32_t whole = body_len / 16 * 16;
    for (uint32_t off = 0; off < whole; off += 16) aes_encrypt_block(&aes, body + off, body + off);
    // Last block: the remaining bytes, then 16 - r bytes of value 16 - r.
    const uint32_t rest = body_len - whole;
    uint8_t last[16];
    std::memcpy(last, body + whole, rest);
    // With 13 bytes left, three bytes of value 3 are added. A body that is already a multiple of
    // 16 gets a whole extra block of value 16, so the receiver can always read the padding size
    // from the last byte.
    std::memset(last + rest, static_cast<int>(16 - rest), 16 - rest);
    aes_encrypt_block(&aes, last, body + whole);
    const uint32_t cipher_len = whole + 16;
    // Stored after the key has been set from the packet, replacing the plain body length at offset
    // 8 of the header.
    put_u32(packet + 8, cipher_len);
    *len = RES_QUERY_HEADER_LEN + cipher_len;
    return 0;
}

int32_t res_query_encrypt_cmd(char* packet, uint32_t* len) { return res_query_encrypt(packet, len); }

// The reverse of res_query_encrypt, in place. A return of 0 does not by itself mean that anything
// was deciphered: a null packet, or a length that is not header plus whole blocks, also gives 0
// and changes nothing. The length field inside the header is not updated; only *len tells the
// plain size.
int32_t res_query_decrypt(char* packet, uint32_t* len) {
    if (packet == nullptr) return 0;
    if (len == nullptr) return ERR_GENERIC;
    if (*len < RES_QUERY_HEADER_LEN || (*len - RES_QUERY_HEADER_LEN) % 16 != 0) return 0;  // taken as it stands
    const uint32_t cipher_len = *len - RES_QUERY_HEADER_LEN;
    // An enciphered body has at least one block, because padding is always added, so a bare header
    // is an error.
    if (cipher_len == 0) return ERR_GENERIC;
    AES_CTX aes;
    aes_set_envelope_key(&aes, packet);
    auto* body = reinterpret_cast<uint8_t*>(packet + RES_QUERY_HEADER_LEN);
    for (uint32_t off = 0; off < cipher_len; off += 16) aes_decrypt_block(&aes, body + off, body + off);
    const uint8_t pad = body[cipher_len - 1];
    // The last byte is the number of padding bytes. With 64 enciphered bytes and a last byte of 3,
    // *len becomes 12 + 61. On an error here the body has already been overwritten, while *len
    // keeps its old value.
    if (pad < 1 || pad > 16) return ERR_GENERIC;
    *len = RES_QUERY_HEADER_LEN + cipher_len - pad;
    return 0;
}

// ---- HTTP head ----

int32_t res_query_build_http_header(char* buffer, int32_t* len, uint32_t content_length, uint32_t hub_type) {
    // Takes the host from the shared table, whereas the query builders use the table they are
    // given.
    return build_http_header_for(&g_hub_table, buffer, len, content_length, hub_type);
}

// ---- builders ----

int32_t res_query_build_shub_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                   RES_QUERY_SHUB_REQ* req) {
    if (packet == nullptr || len == nullptr || req == nullptr) return ERR_GENERIC;
    *packet = nullptr;
    *len = 0;
    // With this flag the gcid takes the place of the URL as the first text, so the URL is neither
    // checked nor sent. The flags byte goes out ahead of it in the body.
    const bool by_gcid = (req->flags & RES_QUERY_SHUB_FLAG_GCID) != 0;
    const bool with_cid = (req->flags & RES_QUERY_SHUB_FLAG_CID) != 0;
    if ((!by_gcid && !text_ok(req->url, req->url_len, RES_QUERY_MAX_URL_LEN)) ||
        !text_ok(req->second_url, req->second_url_len, RES_QUERY_MAX_URL_LEN) ||
        !text_ok(req->referrer, req->referrer_len, RES_QUERY_MAX_URL_LEN))
        return ERR_GENERIC;
    const uint32_t first_len = by_gcid ? 20 : req->url_len;
    const uint32_t cid_len = with_cid ? 20 : 0;
    // 60 is the sum of the fixed fields and of the 4-byte length in front of each of the six
    // texts; the texts' own bytes are added to it. A field added to or removed from the writer
    // below must change this sum, or build_enveloped refuses the packet.
    const uint32_t body_len = 60 + first_len + cid_len + req->second_url_len + PW_PEER_ID_LEN + req->referrer_len + 8;
    const ClientFacts facts;
    const uint32_t seq = next_seq(RES_QUERY_SEQ_SHUB);
    // Handed back so that the caller can match the reply: the decoders report the reply's number
    // but do not compare it. The number is used up even when building then fails.
    req->seq = seq;
    return build_enveloped(table, RES_QUERY_HUB_SHUB, RES_QUERY_VERSION_SERVER, seq, body_len, packet, len,
                           [&](Writer& w) {
                               w.u32(0);
                               w.u16(0);
                               w.u16(RES_QUERY_CMD_SHUB_QUERY);
                               w.u8(req->flags);
                               if (by_gcid) {
                                   w.text(req->gcid, 20);
                               } else {
                                   w.text(req->url, req->url_len);
                               }
                               // Without the cid flag cid_len is 0, but the 4-byte length is still
                               // written and is part of the 60.
                               w.text(req->cid, cid_len);
                               w.u64(req->file_size);
                               w.text(req->second_url, req->second_url_len);
                               w.u32(req->wanted_res_num);
                               w.u8(req->bonus_res_num);
                               w.text(facts.peer_id, PW_PEER_ID_LEN);
                               // Written as it lies in memory, with no conversion to the packet's
                               // number format.
                               w.raw(&facts.local_ip, 4);
                               w.u8(facts.lan_flag);
                               w.u32(req->query_count);
                               w.u8(0);
                               w.text(req->referrer, req->referrer_len);
                               w.text(facts.partner, sizeof facts.partner);
                               w.u32(facts.product_flag);
                           });
}

// The body has a fixed size: 62 bytes of plain fields and text lengths, plus the peer id, two
// 20-byte hashes and the 8-byte partner field.
int32_t res_query_build_phub_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                   RES_QUERY_PHUB_REQ* req) {
    if (packet == nullptr || len == nullptr || req == nullptr) return ERR_GENERIC;
    *packet = nullptr;
    *len = 0;
    const uint32_t body_len = 62 + PW_PEER_ID_LEN + 20 + 20 + 8;
    const ClientFacts facts;
    // Behind a WAP proxy the caller's value is overridden by 7 in the packet; req->value itself is
    // unchanged.
    const uint8_t value = wap_proxy() ? 7 : req->value;
    const uint32_t seq = next_seq(RES_QUERY_SEQ_PHUB);
    req->seq = seq;
    return build_enveloped(table, RES_QUERY_HUB_PHUB, RES_QUERY_VERSION_PEER, seq, body_len, packet, len,
                           [&](Writer& w) {
                               w.u8(RES_QUERY_CMD_PHUB_QUERY);
                               w.text(facts.peer_id, PW_PEER_ID_LEN);
                               w.text(req->cid, 20);
                               w.u64(req->file_size);
                               w.text(req->gcid, 20);
                               // Four bytes wide here and in the tracker query, but a single byte
                               // in the shub query.
                               w.u32(facts.lan_flag);
                               w.raw(&facts.local_ip, 4);
                               w.u32(0);
                               w.u8(req->wanted_peer_num);
                               w.u8(value);
                               w.u32(0);
                               w.u32(0);
                               w.u32(RES_QUERY_P2P_PROTOCOL);
                               w.u32(0);  // 4 bytes 0
                               w.u16(0);
                               w.u8(1);
                               w.text(facts.partner, sizeof facts.partner);
                               w.u32(facts.product_flag);
                           });
}

// Fixed size again: 71 bytes of plain fields and text lengths, then the gcid, the peer id and the
// partner field.
int32_t res_query_build_tracker_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                      RES_QUERY_TRACKER_REQ* req) {
    if (packet == nullptr || len == nullptr || req == nullptr) return ERR_GENERIC;
    *packet = nullptr;
    *len = 0;
    const uint32_t body_len = 71 + 20 + PW_PEER_ID_LEN + 8;
    const ClientFacts facts;
    const uint32_t seq = next_seq(RES_QUERY_SEQ_TRACKER);
    req->seq = seq;
    return build_enveloped(table, RES_QUERY_HUB_TRACKER, RES_QUERY_VERSION_PEER, seq, body_len, packet, len,
                           [&](Writer& w) {
                               w.u8(RES_QUERY_CMD_TRACKER_QUERY);
                               w.u32(req->context);
                               w.u8(1);
                               w.text(req->gcid, 20);
                               w.u64(req->file_size);
                               w.text(facts.peer_id, PW_PEER_ID_LEN);
                               w.raw(&facts.local_ip, 4);
                               w.u16(req->tcp_port);
                               w.u8(req->value);
                               w.u32(0);
                               w.u8(0);
                               w.u64(0);
                               w.u32(facts.lan_flag);
                               w.u32(0);
                               // The address is copied byte for byte while the port after it is
                               // written as a number, so the caller supplies the address in the
                               // order it should have in the packet.
                               w.raw(&req->address, 4);
                               w.u16(req->port);
                               w.u32(RES_QUERY_P2P_PROTOCOL);
                               w.u16(req->udp_port);
                               w.u8(1);
                               w.text(facts.partner, sizeof facts.partner);
                               w.u32(facts.product_flag);
                           });
}

int32_t res_query_build_bt_hub_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                     RES_QUERY_BT_HUB_REQ* req) {
    if (packet == nullptr || len == nullptr || req == nullptr) return ERR_GENERIC;
    *packet = nullptr;
    *len = 0;
    // 8 bytes up to the command, 4 + 16 for the peer id, 4 + 20 for the info hash and 4 + 4 + 1
    // for the rest. The 16 is counted in directly, so this sum must change if PW_PEER_ID_LEN does.
    const uint32_t body_len = 61;
    const ClientFacts facts;
    const uint32_t seq = next_seq(RES_QUERY_SEQ_BT_HUB);
    req->seq = seq;
    return build_enveloped(table, RES_QUERY_HUB_BT_HUB, RES_QUERY_VERSION_SERVER, seq, body_len, packet, len,
                           [&](Writer& w) {
                               w.u32(0);
                               w.u16(0);
                               w.u16(RES_QUERY_CMD_BT_HUB_QUERY);
                               w.text(facts.peer_id, PW_PEER_ID_LEN);
                               w.text(req->info_hash, 20);
                               w.u32(req->value);
                               w.u32(req->file_index);
                               // Reduced to 0 or 1, so any other non-zero flag of the caller goes
                               // out as 1.
                               w.u8(req->flag != 0 ? 1 : 0);
                           });
}

// The whole query fits in the request line, so there is no 12-byte header, no enciphering and no
// body. The caller releases the packet with pw_free, as with the other builders.
int32_t res_query_build_cdn_manager_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                          RES_QUERY_CDN_MANAGER_REQ* req) {
    if (packet == nullptr || len == nullptr || req == nullptr) return ERR_GENERIC;
    *packet = nullptr;
    *len = 0;
    const HUB_HOST* hub = res_query_hub_host(table, RES_QUERY_HUB_CDN_MANAGER);
    if (hub == nullptr) return ERR_GENERIC;
    // 20 bytes give 40 hex digits; the 41st byte stays 0 from the initializer and ends the string
    // for %s.
    char hex[41] = {};
    hex_encode(req->gcid, 20, hex, 40);
    char text[RES_QUERY_HTTP_HEAD_MAX];
    int n;
    if (wap_proxy()) {
        n = std::snprintf(text, sizeof text,
                          "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nX-Online-Host: %s:%u\r\n"
                          "Connection: Close\r\nAccept: */*\r\n\r\n",
                          hex, hub->host, hub->port);
    } else {
        n = std::snprintf(text, sizeof text,
                          "GET /getCdnresource_common?ver=2000&gcid=%s HTTP/1.1\r\nHost: %s:%u\r\n"
                          "User-Agent: Mozilla/4.0\r\nConnection: Keep-Alive\r\nAccept: */*\r\n\r\n",
                          hex, hub->host, hub->port);
    }
    if (n < 0 || n >= static_cast<int>(sizeof text)) return ERR_GENERIC;
    void* mem = nullptr;
    if (pw_malloc(static_cast<size_t>(n), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    // The terminating zero is not copied; the packet must be used with *len and not as a C string.
    std::memcpy(mem, text, static_cast<size_t>(n));
    // Taken last, so unlike in the other builders a failed call uses up no number. It is not part
    // of the request text and only serves the caller.
    req->seq = next_seq(RES_QUERY_SEQ_CDN_MANAGER);
    *packet = static_cast<char*>(mem);
    *len = static_cast<uint32_t>(n);
    return 0;
}

// ---- decoders ----

int32_t res_query_decode_shub_reply(const char* packet, uint32_t len, RES_QUERY_SHUB_REPLY* reply) {
    if (reply == nullptr) return ERR_GENERIC;
    // Clears without releasing: a reply that was decoded before must go through
    // res_query_free_shub_reply first, or its block hashes are lost. It also leaves optional
    // fields at zero when decoding stops early.
    std::memset(reply, 0, sizeof *reply);
    if (!reply_len_ok(packet, len)) return ERR_GENERIC;
    Reader r(packet, len);
    r.u32();
    reply->seq = r.u32();
    // The header's length field is ignored and len decides, since res_query_decrypt leaves the
    // enciphered length in the header.
    r.u32();
    r.u32();
    r.u16();
    reply->cmd = r.u16();
    reply->result = r.u8();
    // One check covers all reads above it; the decoders rely on ok staying false once a read has
    // run past the end.
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    if (reply->result == 0) {
        // The hub does not know the file.
        if (r.u32() == 1) r.u32();
        if (!r.ok) return RES_QUERY_ERR_DECODE;
        return r.left == 0 ? 0 : -1;
    }
    reply->file_size = r.u64();
    reply->cid_len = r.u32();
    // Checked before the copy, because the length comes from the packet and the target has a fixed
    // size.
    if (!r.ok || (reply->cid_len != 0 && reply->cid_len != 20)) return RES_QUERY_ERR_DECODE;
    r.copy(reply->cid, reply->cid_len);
    r.u64();
    reply->res_count = r.u32();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    reply->res_records = r.pos;
    // A trial pass that keeps nothing but makes sure that each record can be read. It also finds
    // where the records end, since only their count is given.
    const bool records_ok = read_records(r, reply->res_count, [](const char* rec, uint32_t rec_len) {
        RES_QUERY_SERVER_RES res;
        return read_server_res(rec, rec_len, &res);
    });
    if (!records_ok) return RES_QUERY_ERR_DECODE;
    reply->res_records_len = static_cast<uint32_t>(r.pos - reply->res_records);
    r.u8();
    reply->gcid_len = r.u32();
    if (!r.ok || (reply->gcid_len != 0 && reply->gcid_len != 20)) return RES_QUERY_ERR_DECODE;
    r.copy(reply->gcid, reply->gcid_len);
    reply->value_a = r.u32();
    reply->value_b = r.u32();
    r.u8();
    // Not checked at once: a length beyond the packet makes bytes() fail, which the test of r.ok
    // after ext_len catches.
    const uint32_t hash_len = r.u32();
    const char* hashes = r.bytes(hash_len);
    r.bytes(4);
    r.u32();
    reply->value_c = r.u32();
    r.u32();
    r.u32();
    r.u32();
    r.u8();
    r.u32();
    r.u8();
    reply->value_d = r.u8();
    r.u8();
    r.u8();
    r.u8();
    const uint32_t ext_len = r.u32();
    if (!r.ok || ext_len > RES_QUERY_MAX_EXT_LEN) return RES_QUERY_ERR_DECODE;
    const char* ext = r.bytes(ext_len);
    r.u32();
    r.u8();
    r.u8();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    // Block hashes are whole 20-byte hashes.
    if (hash_len % 20 != 0) return RES_QUERY_ERR_DECODE;
    // A refused extension does not spoil the reply: ext stays empty from the memset and the call
    // can still succeed.
    if (ext_is_safe(ext, ext_len)) {
        std::memcpy(reply->ext, ext, ext_len);
    } else {
        LOG_WARN(kLog, "shub reply: extension with a separator or control character dropped");
    }
    if (hash_len != 0) {
        // Allocated only after the last format check, so the error returns above have nothing to
        // release. The copy makes the hashes independent of the packet, unlike the resource
        // records.
        void* mem = nullptr;
        if (pw_malloc(hash_len, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        std::memcpy(mem, hashes, hash_len);
        reply->block_hashes = static_cast<uint8_t*>(mem);
        reply->block_hash_len = hash_len;
    }
    return 0;
}

// Needed after a successful shub decode. It may be called twice, as the pointer is cleared; the
// struct must have been decoded or zeroed before.
void res_query_free_shub_reply(RES_QUERY_SHUB_REPLY* reply) {
    if (reply == nullptr) return;
    if (reply->block_hashes != nullptr) pw_free(reply->block_hashes);
    reply->block_hashes = nullptr;
    reply->block_hash_len = 0;
}

// Start with *offset 0 and call until it fails. Records were checked during decoding, so with an
// unchanged packet the first failure is the end of the list. The texts in res point into the
// packet.
int32_t res_query_shub_next_res(const RES_QUERY_SHUB_REPLY* reply, uint32_t* offset, RES_QUERY_SERVER_RES* res) {
    if (reply == nullptr || offset == nullptr || res == nullptr || *offset >= reply->res_records_len)
        return ERR_GENERIC;
    Reader r(reply->res_records + *offset, reply->res_records_len - *offset);
    // Each step moves by 4 + rec_len. With two 31-byte records res_records_len is 70: after the
    // first, 35 bytes are left, so *offset becomes 35, and after the second it is 70, which ends
    // the walk.
    const uint32_t rec_len = r.u32();
    const char* rec = r.bytes(rec_len);
    if (!r.ok || !read_server_res(rec, rec_len, res)) return ERR_GENERIC;
    *offset = reply->res_records_len - static_cast<uint32_t>(r.left);
    return 0;
}

// Nothing is allocated: the reply holds copies of the small fields and a pointer to the peer
// records in the packet, so there is nothing to free.
int32_t res_query_decode_phub_reply(const char* packet, uint32_t len, RES_QUERY_PHUB_REPLY* reply) {
    if (reply == nullptr) return ERR_GENERIC;
    std::memset(reply, 0, sizeof *reply);
    if (!reply_len_ok(packet, len)) return ERR_GENERIC;
    Reader r(packet, len);
    r.u32();
    reply->seq = r.u32();
    r.u32();
    reply->cmd = r.u8();
    reply->result = r.u8();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    // The opposite sense of the shub reply: here a non-zero result means that no data follows, and
    // any bytes after it are an error.
    if (reply->result != 0) return r.left == 0 ? 0 : RES_QUERY_ERR_DECODE;
    reply->cid_len = r.u32();
    if (!r.ok || (reply->cid_len != 0 && reply->cid_len != 20)) return RES_QUERY_ERR_DECODE;
    r.copy(reply->cid, reply->cid_len);
    reply->file_size = r.u64();
    if (r.u32() != 20 || !r.ok) return RES_QUERY_ERR_DECODE;
    r.copy(reply->gcid, 20);
    r.u8();
    reply->peer_count = r.u32();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    reply->peer_records = r.pos;
    const bool records_ok = read_records(r, reply->peer_count, [](const char* rec, uint32_t rec_len) {
        RES_QUERY_PEER peer;
        return read_phub_peer(rec, rec_len, &peer);
    });
    if (!records_ok) return RES_QUERY_ERR_DECODE;
    reply->peer_records_len = static_cast<uint32_t>(r.pos - reply->peer_records);
    r.u32();
    r.u16();
    // The two fields after the records carry nothing that is kept, but a reply cut off before them
    // is refused.
    return r.ok ? 0 : RES_QUERY_ERR_DECODE;
}

// Works like res_query_shub_next_res: *offset starts at 0 and moves past one length-prefixed
// record per successful call. On failure *offset stays as it was, though peer may be partly
// filled.
int32_t res_query_phub_next_peer(const RES_QUERY_PHUB_REPLY* reply, uint32_t* offset, RES_QUERY_PEER* peer) {
    if (reply == nullptr || offset == nullptr || peer == nullptr || *offset >= reply->peer_records_len)
        return ERR_GENERIC;
    Reader r(reply->peer_records + *offset, reply->peer_records_len - *offset);
    const uint32_t rec_len = r.u32();
    const char* rec = r.bytes(rec_len);
    if (!r.ok || !read_phub_peer(rec, rec_len, peer)) return ERR_GENERIC;
    *offset = reply->peer_records_len - static_cast<uint32_t>(r.left);
    return 0;
}

// result is only passed on: the peer count and records are read whatever its value, so the caller
// has to look at it.
int32_t res_query_decode_tracker_reply(const char* packet, uint32_t len, RES_QUERY_TRACKER_REPLY* reply) {
    if (reply == nullptr) return ERR_GENERIC;
    std::memset(reply, 0, sizeof *reply);
    if (!reply_len_ok(packet, len)) return ERR_GENERIC;
    Reader r(packet, len);
    r.u32();
    reply->seq = r.u32();
    r.u32();
    reply->cmd = r.u8();
    reply->result = r.u8();
    reply->peer_count = r.u32();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    // The count must fit in what is left before anything is read.
    const uint64_t records_len = static_cast<uint64_t>(reply->peer_count) * RES_QUERY_TRACKER_PEER_LEN;
    // The product is 64 bits wide because in 32 bits a count of 0x80000000 times an even record
    // size would wrap to 0 and pass. After this test it also fits the cast to uint32_t below.
    if (records_len > static_cast<uint64_t>(r.left)) return RES_QUERY_ERR_DECODE;
    reply->peer_records = r.bytes(static_cast<uint32_t>(records_len));
    for (uint32_t i = 0; i < reply->peer_count; ++i) {
        RES_QUERY_PEER peer;
        if (!read_tracker_peer(reply->peer_records + static_cast<size_t>(i) * RES_QUERY_TRACKER_PEER_LEN, &peer))
            return RES_QUERY_ERR_DECODE;
    }
    r.u32();
    reply->value_e = r.u32();
    r.u16();
    return r.ok ? 0 : RES_QUERY_ERR_DECODE;
}

// Fixed-size records allow direct access by index, so no offset is kept between calls. The packet
// that was decoded must still be in memory.
int32_t res_query_tracker_peer(const RES_QUERY_TRACKER_REPLY* reply, uint32_t index, RES_QUERY_PEER* peer) {
    if (reply == nullptr || peer == nullptr || index >= reply->peer_count || reply->peer_records == nullptr)
        return ERR_GENERIC;
    return read_tracker_peer(reply->peer_records + static_cast<size_t>(index) * RES_QUERY_TRACKER_PEER_LEN, peer) ? 0
                                                                                                                  : -1;
}

// A return of 0 does not mean that the file data is present: it is also returned early when result
// or value_f is 0, with the later fields left at zero. The caller must check both.
int32_t res_query_decode_bt_hub_reply(const char* packet, uint32_t len, RES_QUERY_BT_HUB_REPLY* reply) {
    if (reply == nullptr) return ERR_GENERIC;
    std::memset(reply, 0, sizeof *reply);
    if (!reply_len_ok(packet, len)) return ERR_GENERIC;
    Reader r(packet, len);
    r.u32();
    reply->seq = r.u32();
    r.u32();
    r.u32();
    r.u16();
    reply->cmd = r.u16();
    reply->result = r.u8();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    if (reply->result == 0) return 0;
    reply->value_f = r.u32();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    if (reply->value_f == 0) return 0;
    reply->file_size = r.u64();
    if (r.u32() != 20 || !r.ok) return RES_QUERY_ERR_DECODE;
    r.copy(reply->cid, 20);
    reply->gcid_len = r.u32();
    if (!r.ok || (reply->gcid_len != 0 && reply->gcid_len != 20)) return RES_QUERY_ERR_DECODE;
    r.copy(reply->gcid, reply->gcid_len);
    reply->value_g = r.u32();
    reply->value_h = r.u32();
    reply->value_i = r.u32();
    const uint32_t hash_len = r.u32();
    if (!r.ok) return RES_QUERY_ERR_DECODE;
    // A hash length beyond the packet gives ERR_GENERIC here, while the other format errors give
    // RES_QUERY_ERR_DECODE.
    if (hash_len > static_cast<uint32_t>(r.left)) return ERR_GENERIC;
    // Block hashes are whole 20-byte hashes.
    if (hash_len % 20 != 0) return RES_QUERY_ERR_DECODE;
    reply->block_hash_len = hash_len;
    // Points into the packet, unlike the shub reply's copy: it must not be freed and is gone once
    // the packet is.
    reply->block_hashes = hash_len != 0 ? r.bytes(hash_len) : nullptr;
    return 0;
}

// Checks only that the 12-byte header and 8 more bytes are present: a packet of 20 bytes or more
// passes, whatever the fields contain, and nothing is handed back.
int32_t res_query_decode_1006_reply(const char* packet, uint32_t len) {
    if (!reply_len_ok(packet, len)) return ERR_GENERIC;
    Reader r(packet, len);
    r.u32();
    r.u32();
    r.u32();
    r.u32();
    r.u16();
    r.u16();
    return r.ok ? 0 : RES_QUERY_ERR_DECODE;
}
