// BitTorrent peer wire: builders and parsers of the messages a BT pipe
// exchanges with a peer (BEP 3), the extension protocol (BEP 10) and the
// metadata exchange (BEP 9), plus a framing reader that cuts received bytes
// into messages. Builders return a buffer from pw_malloc and its length (the
// sender frees it) or an error code; parsers read the payload of one message
// (the bytes after the id). Pure functions apart from the bencode pools;
// engine thread.
#pragma once

#include <cstdint>

constexpr uint32_t BT_HANDSHAKE_LEN = 68;
constexpr uint32_t BT_FRAME_MAX = 262143;        // longest message body a peer may send
constexpr uint32_t BT_BLOCK_SIZE = 16384;        // requested block and metadata piece size
constexpr uint32_t BT_METADATA_MAX = 10485760;   // metadata pieces x 16384 may not exceed this
constexpr uint32_t BT_EXT_HANDSHAKE_MAX = 1024;  // longest extension handshake or metadata request we write
constexpr uint8_t BT_EXT_UT_METADATA = 3;        // our extension id of "ut_metadata"
constexpr uint8_t BT_EXT_UPLOAD_ONLY = 2;        // our extension id of "upload_only"
constexpr uint8_t BT_EXT_UT_PEX = 1;
constexpr uint8_t BT_EXT_UT_HOLEPUNCH = 4;
constexpr uint32_t BT_EXT_REQQ = 512;

// Message ids.
constexpr uint8_t BT_MSG_CHOKE = 0;
constexpr uint8_t BT_MSG_UNCHOKE = 1;
constexpr uint8_t BT_MSG_INTERESTED = 2;
constexpr uint8_t BT_MSG_NOT_INTERESTED = 3;
constexpr uint8_t BT_MSG_HAVE = 4;
constexpr uint8_t BT_MSG_BITFIELD = 5;
constexpr uint8_t BT_MSG_REQUEST = 6;
constexpr uint8_t BT_MSG_PIECE = 7;
constexpr uint8_t BT_MSG_CANCEL = 8;
constexpr uint8_t BT_MSG_PORT = 9;
// Fast extension (BEP 6).
constexpr uint8_t BT_MSG_SUGGEST = 13;
constexpr uint8_t BT_MSG_HAVE_ALL = 14;
constexpr uint8_t BT_MSG_HAVE_NONE = 15;
constexpr uint8_t BT_MSG_REJECT = 16;
constexpr uint8_t BT_MSG_ALLOWED_FAST = 17;
constexpr uint8_t BT_MSG_EXTENDED = 20;
constexpr uint8_t BT_MSG_160 = 160;
constexpr uint8_t BT_MSG_161 = 161;
constexpr uint8_t BT_MSG_162 = 162;

// Error codes.
constexpr int32_t BT_ERR_FRAME_TOO_LONG = 15390;  // frame over BT_FRAME_MAX, or a bad metadata size
constexpr int32_t BT_ERR_NOT_METADATA = 15416;    // a metadata message that is not data
constexpr int32_t BT_ERR_BAD_MESSAGE = -1;        // malformed handshake, short or over-long fixed message

// A request, cancel or reject: piece, begin, length.
struct BT_BLOCK {
    uint32_t piece;
    uint32_t begin;
    uint32_t length;
};

// ---- builders ----
int32_t bt_build_handshake(char** out, uint32_t* len, const uint8_t info_hash[20], uint32_t metadata_mode);
int32_t bt_build_extension_handshake(char** out, uint32_t* len);
int32_t bt_build_metadata_request(char** out, uint32_t* len, uint8_t peer_ext_id, uint32_t piece);
int32_t bt_build_choke(char** out, uint32_t* len, uint32_t choke);
int32_t bt_build_interest(char** out, uint32_t* len, uint32_t interested);
int32_t bt_build_have(char** out, uint32_t* len, uint32_t piece);
int32_t bt_build_bitfield(char** out, uint32_t* len, const uint8_t* bitmap, uint32_t piece_count);
int32_t bt_build_request(char** out, uint32_t* len, const BT_BLOCK* block);
int32_t bt_build_piece(char** out, uint32_t* len, const BT_BLOCK* block, const char* data);
int32_t bt_build_cancel(char** out, uint32_t* len, const BT_BLOCK* block);
int32_t bt_build_keep_alive(char** out, uint32_t* len);
int32_t bt_build_msg_160(char** out, uint32_t* len);
int32_t bt_build_msg_161(char** out, uint32_t* len);
int32_t bt_build_msg_162(char** out, uint32_t* len, const uint8_t peer_id[20], const uint8_t four[4], uint16_t value);

// ---- parsers ----
// -1 unless exactly 68 bytes starting 19 "BitTorrent protocol".
int32_t bt_parse_handshake(const char* data, uint32_t len, uint8_t reserved[8], uint8_t info_hash[20],
                           uint8_t peer_id[20]);
int32_t bt_parse_have(const char* payload, uint32_t len, uint32_t* piece);
// -1 unless len is ceil(piece_count / 8).
int32_t bt_parse_bitfield(const char* payload, uint32_t len, uint32_t piece_count);
int32_t bt_parse_request(const char* payload, uint32_t len, BT_BLOCK* block);
// Index and begin of a piece message (at least 8 bytes); length := len - 8.
int32_t bt_parse_piece_head(const char* payload, uint32_t len, BT_BLOCK* block);
int32_t bt_parse_cancel(const char* payload, uint32_t len, BT_BLOCK* block);
int32_t bt_parse_port(const char* payload, uint32_t len, uint16_t* port);
// The bencoded dictionary of an extension handshake (after the extension id
// byte): the peer's "ut_metadata" id (0 when it offers none) and
// "metadata_size" (0 when absent). Bencode errors pass through.
int32_t bt_parse_extension_handshake(const char* data, uint32_t len, uint8_t* ut_metadata, uint64_t* metadata_size);
// A metadata message (after the extension id byte): 15416 when msg_type is
// not 1; piece index, total size and the data after the dictionary.
int32_t bt_parse_metadata_data(const char* data, uint32_t len, uint32_t* piece, uint64_t* total_size,
                               const char** piece_data, uint32_t* piece_len);
// Metadata size -> piece count; 15390 for 0 or more than BT_METADATA_MAX in whole pieces.
int32_t bt_metadata_piece_count(uint64_t metadata_size, uint32_t* pieces);

// ---- framing ----
// One message cut from the received bytes.
struct BT_WIRE_MSG {
    uint32_t keep_alive;  // 1 for a keep-alive (no id)
    uint8_t id;
    const char* payload;  // the bytes after the id
    uint32_t length;      // payload length
};
// Looks at the start of data: 0 and *used > 0 with msg filled when a whole
// message is there; 0 and *used 0 when more bytes are needed (*need: how many
// in all); 15390 when the announced length is over BT_FRAME_MAX (checked
// before anything is allocated for it).
int32_t bt_wire_next(const char* data, uint32_t len, BT_WIRE_MSG* msg, uint32_t* used, uint32_t* need);
