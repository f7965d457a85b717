// Hub command codec: the envelope of every binary hub command (a 12-byte
// plain header and an AES-128-ECB body keyed by the MD5 of the header's first
// 8 bytes), the HTTP head that carries a command, the request builders and the
// reply decoders of the source hub (shub), peer hub (phub), peer tracker,
// BitTorrent hub and CDN manager, and the hub table read from settings.
//
// All integers on the wire are little-endian; texts are a u32 length and that
// many bytes. Builders and decoders are plain functions over caller memory;
// the decoders never read past the length they are given. Engine thread.
#pragma once

#include <cstdint>

// ---- hub command codes (8193-8197) ----
constexpr int32_t RES_QUERY_ERR_DECODE = 8193;       // a field is missing or a length is out of range
constexpr int32_t RES_QUERY_ERR_NO_ARGUMENT = 8194;  // a query without its callback or id
constexpr int32_t RES_QUERY_ERR_GIVEN_UP = 8195;     // given up after the retries (BitTorrent hub, CDN manager)
constexpr int32_t RES_QUERY_ERR_TOO_LARGE = 8196;    // a reply above 1 MiB, or a BitTorrent hub reply that fails
constexpr int32_t RES_QUERY_ERR_TIMEOUT = 8197;      // the command took more than 50 seconds

// ---- envelope ----
constexpr uint32_t RES_QUERY_HEADER_LEN = 12;
constexpr uint32_t RES_QUERY_VERSION_SERVER = 54;     // shub, BitTorrent hub, CDN manager
constexpr uint32_t RES_QUERY_VERSION_PEER = 65;       // phub, peer tracker
constexpr uint32_t RES_QUERY_CMD_OFFSET_SERVER = 18;  // u16 command of version-54 packets
constexpr uint32_t RES_QUERY_CMD_OFFSET_PEER = 12;    // u8 command of version-65 packets

// ---- command codes ----
constexpr uint32_t RES_QUERY_CMD_SHUB_QUERY = 2001;
constexpr uint32_t RES_QUERY_CMD_SHUB_REPLY = 2002;
constexpr uint32_t RES_QUERY_CMD_PHUB_QUERY = 59;
constexpr uint32_t RES_QUERY_CMD_PHUB_REPLY = 60;
constexpr uint32_t RES_QUERY_CMD_TRACKER_QUERY = 22;
constexpr uint32_t RES_QUERY_CMD_TRACKER_REPLY = 236;
constexpr uint32_t RES_QUERY_CMD_BT_HUB_QUERY = 4001;
constexpr uint32_t RES_QUERY_CMD_BT_HUB_REPLY = 4002;
constexpr uint32_t RES_QUERY_CMD_1006 = 1006;
constexpr uint32_t RES_QUERY_CMD_CDN_MANAGER = 5001;  // the CDN manager's GET (not enveloped)
constexpr uint32_t RES_QUERY_CMD_EMULE_HUB = 0;       // commands built by the eMule module

// ---- hub types ----
constexpr uint32_t RES_QUERY_HUB_SHUB = 0;
constexpr uint32_t RES_QUERY_HUB_PHUB = 1;
constexpr uint32_t RES_QUERY_HUB_PARTNER_CDN = 2;
constexpr uint32_t RES_QUERY_HUB_TRACKER = 3;
constexpr uint32_t RES_QUERY_HUB_BT_HUB = 4;
constexpr uint32_t RES_QUERY_HUB_EMULE_HUB = 5;
constexpr uint32_t RES_QUERY_HUB_CDN_MANAGER = 9;

// ---- fixed values ----
constexpr uint32_t RES_QUERY_MAX_URL_LEN = 1024;        // URLs and referrers of requests
constexpr uint32_t RES_QUERY_MAX_REPLY_URL_LEN = 1023;  // URLs and referrers of shub replies
constexpr uint32_t RES_QUERY_MAX_EXT_LEN = 15;          // the extension text of a shub reply
constexpr uint32_t RES_QUERY_HTTP_HEAD_MAX = 1024;
constexpr uint32_t RES_QUERY_P2P_PROTOCOL = 105;
constexpr uint32_t RES_QUERY_PEER_INTERVAL = 600;                       // handed to the phub and tracker callbacks
constexpr uint64_t RES_QUERY_SIZE_UNKNOWN = ~static_cast<uint64_t>(0);  // file size -1

// shub query flags
constexpr uint8_t RES_QUERY_SHUB_FLAG_CID = 0x01;        // the CID is sent
constexpr uint8_t RES_QUERY_SHUB_FLAG_FILE_INFO = 0x02;  // a file-information query (not a task's)
constexpr uint8_t RES_QUERY_SHUB_FLAG_GCID = 0x04;       // the first text is the 20-byte GCID

// Peer source kinds handed to the peer sink.
constexpr uint32_t RES_QUERY_SOURCE_TRACKER = 0;
constexpr uint32_t RES_QUERY_SOURCE_PHUB = 1;
constexpr uint32_t RES_QUERY_SOURCE_PARTNER_CDN = 3;

// ---- hub table ----
struct HUB_HOST {
    char host[64];  // at most 63 characters and a NUL
    uint32_t port;
};

constexpr uint32_t RES_QUERY_HUB_COUNT = 7;

// Entries in table order: shub, phub, partner CDN, peer tracker, BitTorrent
// hub, CDN manager, eMule hub; then the command retry count.
struct RES_QUERY_HUB_TABLE {
    HUB_HOST hubs[RES_QUERY_HUB_COUNT];
    uint32_t cmd_retry_times;
};

// Reads every entry from the settings store ("res_query_setting.<hub>_addr"
// and "_port"), the built-in value as default, and the retry count
// ("res_query_setting.cmd_retry_times", 3); 0.
int32_t res_query_load_settings(void);
RES_QUERY_HUB_TABLE* res_query_get_hub_table(void);
// The table entry of a hub type (0-5, 9); null for other types.
const HUB_HOST* res_query_hub_host(const RES_QUERY_HUB_TABLE* table, uint32_t hub_type);

// ---- envelope ----
// Enciphers the body after the 12-byte header in place; the buffer must have
// 16 bytes of room beyond *len. Writes the enciphered length into the header
// and sets *len := 12 + that length. 0, or -1 (null packet or length, or a
// packet shorter than its header).
int32_t res_query_encrypt(char* packet, uint32_t* len);
// Deciphers in place; *len := the packet length without padding. A null
// packet or a length that is not 12 more than a multiple of 16 is left as it
// stands (0). -1 for a bad padding byte or a bare header.
int32_t res_query_decrypt(char* packet, uint32_t* len);
// res_query_encrypt for other modules' hub commands.
int32_t res_query_encrypt_cmd(char* packet, uint32_t* len);

// Body length once enciphered: 16 x (floor(body / 16) + 1).
uint32_t res_query_cipher_len(uint32_t body_len);

// ---- HTTP head ----
// Writes the POST head for the hub of that type (its host and port from the
// hub table) into buffer; *len: capacity in, length written out. The carrier
// proxy form while the network goes through it. -1 for a hub type other than
// 0-5 and 9, or a head that does not fit.
int32_t res_query_build_http_header(char* buffer, int32_t* len, uint32_t content_length, uint32_t hub_type);

// ---- request records (seq is written by the builder) ----
struct RES_QUERY_SHUB_REQ {
    uint8_t flags;    // RES_QUERY_SHUB_FLAG_*
    const char* url;  // first text when the GCID flag is clear (at most 1024 bytes)
    uint32_t url_len;
    uint8_t gcid[20];  // first text when the GCID flag is set
    uint8_t cid[20];   // sent when the CID flag is set
    uint64_t file_size;
    const char* second_url;  // the URL again, or "http://127.0.0.1"
    uint32_t second_url_len;
    uint32_t wanted_res_num;  // 20 from a task, 1 from a file-information query
    uint8_t bonus_res_num;
    uint32_t query_count;  // the task's earlier shub queries
    const char* referrer;  // referrer URL, or "http://127.0.0.1"
    uint32_t referrer_len;
    uint32_t seq;  // out
};

struct RES_QUERY_PHUB_REQ {
    uint8_t cid[20];
    uint8_t gcid[20];
    uint64_t file_size;
    uint8_t wanted_peer_num;
    uint8_t value;  // a task passes 4; the builder writes 7 on the carrier proxy
    uint32_t seq;   // out
};

struct RES_QUERY_TRACKER_REQ {
    uint32_t context;  // the caller's context value
    uint8_t gcid[20];
    uint64_t file_size;
    uint8_t value;      // a task passes 20
    uint32_t address;   // the caller's address (4 bytes as stored)
    uint16_t port;      // the caller's port
    uint16_t tcp_port;  // the peer transport's TCP port
    uint16_t udp_port;  // the peer transport's UDP port
    uint32_t seq;       // out
};

struct RES_QUERY_BT_HUB_REQ {
    uint8_t info_hash[20];
    uint32_t value;
    uint32_t file_index;
    uint32_t flag;  // written as 1 when not 0
    uint32_t seq;   // out
};

struct RES_QUERY_CDN_MANAGER_REQ {
    uint8_t gcid[20];
    uint32_t seq;  // out
};

// Sequence kinds: one counter each, starting at 0, raised for every request built.
constexpr uint32_t RES_QUERY_SEQ_SHUB = 0;
constexpr uint32_t RES_QUERY_SEQ_PHUB = 1;
constexpr uint32_t RES_QUERY_SEQ_TRACKER = 2;
constexpr uint32_t RES_QUERY_SEQ_BT_HUB = 3;
constexpr uint32_t RES_QUERY_SEQ_CDN_MANAGER = 4;
constexpr uint32_t RES_QUERY_SEQ_KINDS = 5;

// Builders: one allocation (pw_malloc; the caller frees it with pw_free)
// holding the HTTP head followed by the enciphered packet; *len its total
// length. 0, 1025 (allocation) or -1 (null or over-long arguments).
int32_t res_query_build_shub_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                   RES_QUERY_SHUB_REQ* req);
int32_t res_query_build_phub_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                   RES_QUERY_PHUB_REQ* req);
int32_t res_query_build_tracker_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                      RES_QUERY_TRACKER_REQ* req);
int32_t res_query_build_bt_hub_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                     RES_QUERY_BT_HUB_REQ* req);
// The CDN manager's plain GET text (at most 1024 bytes, not enveloped).
int32_t res_query_build_cdn_manager_query(const RES_QUERY_HUB_TABLE* table, char** packet, uint32_t* len,
                                          RES_QUERY_CDN_MANAGER_REQ* req);

// ---- reply records ----
// Every pointer of a reply record points into the packet given to the decoder
// (except the shub block hashes, an allocation of their own), so the record is
// valid as long as the packet.

// One server resource of a shub reply (texts not terminated).
struct RES_QUERY_SERVER_RES {
    const char* url;
    uint32_t url_len;
    const char* referrer;
    uint32_t referrer_len;
    uint8_t res_kind;
};

struct RES_QUERY_SHUB_REPLY {
    uint32_t seq;
    uint16_t cmd;
    uint8_t result;  // 0: the hub does not know the file
    uint64_t file_size;
    uint32_t cid_len;  // 0 or 20
    uint8_t cid[20];
    uint32_t gcid_len;  // 0 or 20
    uint8_t gcid[20];
    uint32_t value_a;  // block size of the block hashes
    uint32_t value_b;  // handed on with the block hashes
    uint32_t value_c;
    uint8_t value_d;
    uint8_t* block_hashes;  // pw_malloc'd (null when none); res_query_free_shub_reply frees it
    uint32_t block_hash_len;
    char ext[RES_QUERY_MAX_EXT_LEN + 1];  // the file's extension, terminated
    uint32_t res_count;                   // server resource records
    const char* res_records;              // the records, checked by the decoder
    uint32_t res_records_len;
};

// One peer of a phub or tracker reply.
struct RES_QUERY_PEER {
    char peer_id[17];  // 16 characters and a NUL
    uint32_t ip;       // 4 bytes as received
    uint16_t tcp_port;
    uint16_t udp_port;
    uint8_t peer_byte;
    uint32_t capability;
};

struct RES_QUERY_PHUB_REPLY {
    uint32_t seq;
    uint8_t cmd;
    uint8_t result;
    uint32_t cid_len;  // 0 or 20
    uint8_t cid[20];
    uint64_t file_size;
    uint8_t gcid[20];
    uint32_t peer_count;
    const char* peer_records;  // checked by the decoder
    uint32_t peer_records_len;
};

constexpr uint32_t RES_QUERY_TRACKER_PEER_LEN = 34;

struct RES_QUERY_TRACKER_REPLY {
    uint32_t seq;
    uint8_t cmd;
    uint8_t result;
    uint32_t peer_count;
    const char* peer_records;  // peer_count fixed 34-byte records, checked by the decoder
    uint32_t value_e;
};

struct RES_QUERY_BT_HUB_REPLY {
    uint32_t seq;
    uint16_t cmd;
    uint8_t result;    // 1: the hub answered with the sub-file's ids
    uint32_t value_f;  // 1: the ids follow
    uint64_t file_size;
    uint8_t cid[20];
    uint32_t gcid_len;  // 0 or 20
    uint8_t gcid[20];
    uint32_t value_g;  // block size of the block hashes
    uint32_t value_h;  // handed on with the block hashes
    uint32_t value_i;
    uint32_t block_hash_len;   // J
    const char* block_hashes;  // into the packet
};

// ---- decoders ----
// packet: a deciphered reply with its header. 0, 8193 (a field missing or a
// length out of range) or -1. On failure the record holds nothing to free.
int32_t res_query_decode_shub_reply(const char* packet, uint32_t len, RES_QUERY_SHUB_REPLY* reply);
int32_t res_query_decode_phub_reply(const char* packet, uint32_t len, RES_QUERY_PHUB_REPLY* reply);
int32_t res_query_decode_tracker_reply(const char* packet, uint32_t len, RES_QUERY_TRACKER_REPLY* reply);
int32_t res_query_decode_bt_hub_reply(const char* packet, uint32_t len, RES_QUERY_BT_HUB_REPLY* reply);
// Reply 1006: decoded and dropped.
int32_t res_query_decode_1006_reply(const char* packet, uint32_t len);

void res_query_free_shub_reply(RES_QUERY_SHUB_REPLY* reply);

// Walks the checked records of a decoded reply: *offset starts at 0; 0 with
// the next entry, -1 after the last.
int32_t res_query_shub_next_res(const RES_QUERY_SHUB_REPLY* reply, uint32_t* offset, RES_QUERY_SERVER_RES* res);
int32_t res_query_phub_next_peer(const RES_QUERY_PHUB_REPLY* reply, uint32_t* offset, RES_QUERY_PEER* peer);
// index 0 .. peer_count - 1.
int32_t res_query_tracker_peer(const RES_QUERY_TRACKER_REPLY* reply, uint32_t index, RES_QUERY_PEER* peer);
