// BitTorrent peer wire messages.
#include "engine/p2p/bt_peer_wire.h"

#include <cstring>

#include "engine/kernel/ptl.h"
#include "engine/p2p/bencode.h"
#include "engine/p2p/bt_module.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_thread.h"

namespace {

// Turns BitTorrent peer messages into bytes and back. Most builders go through alloc_msg, which
// writes the length prefix and the id, so their bodies start at offset 5; the handshake and the
// keep-alive carry no id and are allocated on their own. On the receiving side bt_wire_next cuts
// one message from the buffer, and its payload and length then go to the parser for that id.
// Extended messages carry a bencoded dictionary, which is built and freed within the call.
constexpr char kProtocol[] = "BitTorrent protocol";

// A framed message of body_len bytes after the id: length prefix and id written.
int32_t alloc_msg(char** out, uint32_t* len, uint8_t id, uint32_t body_len) {
    if (out == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *len = 0;
    void* mem = nullptr;
    // 4 bytes of length prefix and 1 of id come before the body.
    const int32_t ret = pw_malloc(5 + body_len, &mem);
    if (ret != 0) return ret;
    char* p = static_cast<char*>(mem);
    // The prefix counts the id but not itself: a request has a 12-byte body, so the prefix is 13
    // and the buffer 17 bytes.
    be_put_u32(p, 1 + body_len);
    p[4] = static_cast<char>(id);
    *out = p;
    *len = 5 + body_len;
    return 0;
}

// Request and cancel have the same body, three big-endian words after the 5-byte head, and differ
// only in the id.
int32_t build_block(char** out, uint32_t* len, uint8_t id, const BT_BLOCK* block) {
    if (block == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t ret = alloc_msg(out, len, id, 12);
    if (ret != 0) return ret;
    be_put_u32(*out + 5, block->piece);
    be_put_u32(*out + 9, block->begin);
    be_put_u32(*out + 13, block->length);
    return 0;
}

int32_t parse_block(const char* payload, uint32_t len, BT_BLOCK* block) {
    // A length other than 12 is refused, so the three reads below stay inside the payload.
    if (payload == nullptr || block == nullptr || len != 12) return BT_ERR_BAD_MESSAGE;
    block->piece = be_get_u32(payload);
    block->begin = be_get_u32(payload + 4);
    block->length = be_get_u32(payload + 8);
    return 0;
}

// Splits v into low and high halves for the bencode integer. The dictionary owns the value only
// once bencode_dict_set succeeds, so after a failed set it is destroyed here.
int32_t dict_set_int(BENCODE_VALUE* dict, const char* key, uint64_t v) {
    BENCODE_VALUE* value = nullptr;
    int32_t ret = bencode_int_create(static_cast<uint32_t>(v), static_cast<uint32_t>(v >> 32), &value);
    if (ret != 0) return ret;
    ret = bencode_dict_set(dict, key, value);
    if (ret != 0) bencode_int_destroy(value);
    return ret;
}

// An extended message: length, 20, extension id, then a bencoded dictionary.
int32_t build_extended(char** out, uint32_t* len, uint8_t ext_id, BENCODE_VALUE* dict) {
    // The dictionary is encoded on the stack first, because its size must be known before the
    // message can be allocated. One that does not fit in BT_EXT_HANDSHAKE_MAX bytes fails in the
    // encoder with nothing to free.
    char body[BT_EXT_HANDSHAKE_MAX];
    uint32_t written = 0;
    int32_t ret = bencode_dict_encode(dict, body, sizeof(body), &written);
    if (ret != 0) return ret;
    // The extra byte is the extension id at offset 5, with the dictionary from offset 6. A 25-byte
    // dictionary gives a body of 26, a prefix of 27 and a buffer of 31 bytes.
    ret = alloc_msg(out, len, BT_MSG_EXTENDED, 1 + written);
    if (ret != 0) return ret;
    (*out)[5] = static_cast<char>(ext_id);
    std::memcpy(*out + 6, body, written);
    return 0;
}

// Reads one bencoded dictionary at the start of data; its encoded length.
int32_t read_dict(const char* data, uint32_t len, BENCODE_VALUE** dict, uint32_t* consumed) {
    *dict = nullptr;
    if (data == nullptr || len == 0) return BT_ERR_BAD_MESSAGE;
    // The parser gets a window of at least 16 bytes even for shorter input, while the data length
    // passed after it stays the true len.
    BENCODE_PARSER* parser = nullptr;
    // The window is only written when a file is attached; none is.
    int32_t ret = bencode_parser_create(const_cast<char*>(data), len < 16 ? 16 : len, len, &parser);
    if (ret != 0) return ret;
    BENCODE_VALUE* value = nullptr;
    ret = bencode_parse_value(parser, &value);
    // Taken before the parser is destroyed; callers use it to find the bytes that follow the
    // dictionary.
    if (ret == 0) bencode_parser_get_consumed(parser, consumed);
    bencode_parser_destroy(parser);
    if (ret != 0) return ret;
    if (bencode_get_type(value) != BENCODE_DICT) {
        bencode_dict_destroy(value);
        return BT_ERR_BAD_MESSAGE;
    }
    *dict = value;
    return 0;
}

// False for a null dictionary, a missing key or a value that is no integer. out is then left
// alone, so callers set their default beforehand.
bool dict_int(BENCODE_VALUE* dict, const char* key, uint64_t* out) {
    BENCODE_VALUE* v = nullptr;
    if (dict == nullptr || bencode_dict_get(dict, key, &v) != 0 || bencode_get_type(v) != BENCODE_INT) return false;
    *out = v->int_value;
    return true;
}

}  // namespace

// ---- builders ----

int32_t bt_build_handshake(char** out, uint32_t* len, const uint8_t info_hash[20], uint32_t metadata_mode) {
    if (out == nullptr || len == nullptr || info_hash == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *len = 0;
    uint8_t peer_id[20];
    // Fetched before the allocation, so a failure here leaves nothing to free.
    int32_t ret = bt_get_peer_id(reinterpret_cast<char*>(peer_id), 20);
    if (ret != 0) return ret;
    void* mem = nullptr;
    ret = pw_malloc(BT_HANDSHAKE_LEN, &mem);
    if (ret != 0) return ret;
    auto* p = static_cast<uint8_t*>(mem);
    // Layout: length byte 19, 19 characters of protocol name without its terminator, 8 reserved
    // bytes, 20 of info hash and 20 of peer id, 68 in all. A nonzero metadata_mode sets bit 0x10
    // in byte 25, which is reserved[5].
    p[0] = 19;
    std::memcpy(p + 1, kProtocol, 19);
    // 'e' 'x', extension protocol in metadata mode, Fast extension and DHT.
    const uint8_t reserved[8] = {0x65, 0x78, 0, 0, 0, static_cast<uint8_t>(metadata_mode ? 0x10 : 0), 0, 0x05};
    std::memcpy(p + 20, reserved, 8);
    std::memcpy(p + 28, info_hash, 20);
    std::memcpy(p + 48, peer_id, 20);
    *out = static_cast<char*>(mem);
    *len = BT_HANDSHAKE_LEN;
    return 0;
}

int32_t bt_build_extension_handshake(char** out, uint32_t* len) {
    if (out == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    *len = 0;
    BENCODE_VALUE* dict = nullptr;
    BENCODE_VALUE* m = nullptr;
    int32_t ret = bencode_dict_create(&dict);
    if (ret != 0) return ret;
    ret = bencode_dict_create(&m);
    if (ret == 0) ret = dict_set_int(m, "upload_only", BT_EXT_UPLOAD_ONLY);
    if (ret == 0) ret = dict_set_int(m, "ut_holepunch", BT_EXT_UT_HOLEPUNCH);
    if (ret == 0) ret = dict_set_int(m, "ut_metadata", BT_EXT_UT_METADATA);
    if (ret == 0) ret = dict_set_int(m, "ut_pex", BT_EXT_UT_PEX);
    if (ret == 0) {
        ret = bencode_dict_set(dict, "m", m);
        // The outer dictionary now owns m. Clearing the pointer keeps the cleanup at the end from
        // destroying it a second time; if the set failed, m is still ours and is destroyed there.
        if (ret == 0) m = nullptr;
    }
    if (ret == 0) ret = dict_set_int(dict, "e", 0);
    if (ret == 0) ret = dict_set_int(dict, "p", ptl_get_tcp_port());
    if (ret == 0) ret = dict_set_int(dict, "reqq", BT_EXT_REQQ);
    if (ret == 0) {
        // The prefix takes 8 characters and the version text is written after it into the
        // remaining 40 bytes.
        char version[48] = "nimbera ";
        pw_get_version(version + 8, sizeof(version) - 8);
        BENCODE_VALUE* v = nullptr;
        ret = bencode_string_create(version, static_cast<uint32_t>(std::strlen(version)), &v);
        if (ret == 0) {
            ret = bencode_dict_set(dict, "v", v);
            if (ret != 0) bencode_string_destroy(v);
        }
    }
    // Extension id 0 marks the handshake itself; the ids listed in "m" are for later messages.
    if (ret == 0) ret = build_extended(out, len, 0, dict);
    bencode_dict_destroy(m);
    bencode_dict_destroy(dict);
    return ret;
}

// peer_ext_id is the id the peer gave "ut_metadata" in its own handshake, as returned by
// bt_parse_extension_handshake, not our BT_EXT_UT_METADATA. A msg_type of 0 marks a request.
int32_t bt_build_metadata_request(char** out, uint32_t* len, uint8_t peer_ext_id, uint32_t piece) {
    if (out == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    BENCODE_VALUE* dict = nullptr;
    int32_t ret = bencode_dict_create(&dict);
    if (ret != 0) return ret;
    ret = dict_set_int(dict, "msg_type", 0);
    if (ret == 0) ret = dict_set_int(dict, "piece", piece);
    if (ret == 0) ret = build_extended(out, len, peer_ext_id, dict);
    bencode_dict_destroy(dict);
    return ret;
}

int32_t bt_build_choke(char** out, uint32_t* len, uint32_t choke) {
    // Exactly 1 chokes; another value, 2 for example, builds an unchoke. bt_build_interest treats
    // its flag the same way.
    return alloc_msg(out, len, choke == 1 ? BT_MSG_CHOKE : BT_MSG_UNCHOKE, 0);
}

int32_t bt_build_interest(char** out, uint32_t* len, uint32_t interested) {
    return alloc_msg(out, len, interested == 1 ? BT_MSG_INTERESTED : BT_MSG_NOT_INTERESTED, 0);
}

int32_t bt_build_have(char** out, uint32_t* len, uint32_t piece) {
    const int32_t ret = alloc_msg(out, len, BT_MSG_HAVE, 4);
    if (ret == 0) be_put_u32(*out + 5, piece);
    return ret;
}

int32_t bt_build_bitfield(char** out, uint32_t* len, const uint8_t* bitmap, uint32_t piece_count) {
    // Rounded up to whole bytes: 10 pieces need 2. The mask for the last byte is then 0xFF00 >> 2
    // = 0x3FC0, whose low byte 0xC0 keeps the top two bits, pieces 8 and 9. With 0 pieces the body
    // is empty and bitmap may be null.
    const uint32_t bytes = (piece_count + 7) / 8;
    if (bitmap == nullptr && bytes != 0) return ERR_INVALID_ARGUMENT;
    const int32_t ret = alloc_msg(out, len, BT_MSG_BITFIELD, bytes);
    if (ret != 0) return ret;
    if (bytes != 0) std::memcpy(*out + 5, bitmap, bytes);
    // Spare bits of the last byte stay clear.
    if (piece_count % 8 != 0) (*out)[5 + bytes - 1] &= static_cast<char>(0xFF00u >> (piece_count % 8));
    return 0;
}

int32_t bt_build_request(char** out, uint32_t* len, const BT_BLOCK* block) {
    return build_block(out, len, BT_MSG_REQUEST, block);
}

int32_t bt_build_cancel(char** out, uint32_t* len, const BT_BLOCK* block) {
    return build_block(out, len, BT_MSG_CANCEL, block);
}

int32_t bt_build_piece(char** out, uint32_t* len, const BT_BLOCK* block, const char* data) {
    // The 9 bytes are the id, piece and begin, which the prefix counts too, so the message stays
    // within the limit bt_wire_next applies. A 16384-byte block gives a prefix of 16393.
    if (block == nullptr || (data == nullptr && block->length != 0) || block->length > BT_FRAME_MAX - 9)
        return ERR_INVALID_ARGUMENT;
    const int32_t ret = alloc_msg(out, len, BT_MSG_PIECE, 8 + block->length);
    if (ret != 0) return ret;
    // The block length is not written out; bt_parse_piece_head gets it back from the payload
    // length.
    be_put_u32(*out + 5, block->piece);
    be_put_u32(*out + 9, block->begin);
    if (block->length != 0) std::memcpy(*out + 13, data, block->length);
    return 0;
}

int32_t bt_build_keep_alive(char** out, uint32_t* len) {
    if (out == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    // Four zero bytes are a length prefix of 0. alloc_msg cannot build this, as it adds an id.
    const int32_t ret = pw_malloc(4, &mem);
    if (ret != 0) return ret;
    std::memset(mem, 0, 4);
    *out = static_cast<char*>(mem);
    *len = 4;
    return 0;
}

int32_t bt_build_msg_160(char** out, uint32_t* len) {
    static const uint8_t kBytes[12] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA9, 0xAA, 0xAD, 0xAC, 0xC0};
    const int32_t ret = alloc_msg(out, len, BT_MSG_160, 12);
    if (ret == 0) std::memcpy(*out + 5, kBytes, 12);
    return ret;
}

int32_t bt_build_msg_161(char** out, uint32_t* len) {
    const int32_t ret = alloc_msg(out, len, BT_MSG_161, 12);
    if (ret == 0) {
        be_put_u32(*out + 5, 0);
        be_put_u32(*out + 9, 28);
        be_put_u32(*out + 13, 0);
    }
    return ret;
}

int32_t bt_build_msg_162(char** out, uint32_t* len, const uint8_t peer_id[20], const uint8_t four[4], uint16_t value) {
    if (peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    // Body layout: two words at 0 and 4, peer_id at 8, four at 28, value at 32 with its high byte
    // first, and two zero bytes at 34, making 36. A null four is sent as zeros.
    const int32_t ret = alloc_msg(out, len, BT_MSG_162, 36);
    if (ret != 0) return ret;
    char* p = *out + 5;
    be_put_u32(p, 0);
    be_put_u32(p + 4, 28);
    std::memcpy(p + 8, peer_id, 20);
    if (four != nullptr)
        std::memcpy(p + 28, four, 4);
    else
        std::memset(p + 28, 0, 4);
    p[32] = static_cast<char>(value >> 8);
    p[33] = static_cast<char>(value);
    p[34] = 0;
    p[35] = 0;
    return 0;
}

// ---- parsers ----

int32_t bt_parse_handshake(const char* data, uint32_t len, uint8_t reserved[8], uint8_t info_hash[20],
                           uint8_t peer_id[20]) {
    // The order matters: the null and length tests guard the reads of data that follow. Each
    // output pointer may be null when the caller has no use for that field.
    if (data == nullptr || len != BT_HANDSHAKE_LEN || data[0] != 19 || std::memcmp(data + 1, kProtocol, 19) != 0)
        return BT_ERR_BAD_MESSAGE;
    if (reserved != nullptr) std::memcpy(reserved, data + 20, 8);
    if (info_hash != nullptr) std::memcpy(info_hash, data + 28, 20);
    if (peer_id != nullptr) std::memcpy(peer_id, data + 48, 20);
    return 0;
}

int32_t bt_parse_have(const char* payload, uint32_t len, uint32_t* piece) {
    if (payload == nullptr || piece == nullptr || len != 4) return BT_ERR_BAD_MESSAGE;
    *piece = be_get_u32(payload);
    return 0;
}

int32_t bt_parse_bitfield(const char* payload, uint32_t len, uint32_t piece_count) {
    // Checks the size alone: 10 pieces require 2 bytes. The bits stay in payload for the caller to
    // read.
    if ((payload == nullptr && len != 0) || len != (piece_count + 7) / 8) return BT_ERR_BAD_MESSAGE;
    return 0;
}

int32_t bt_parse_request(const char* payload, uint32_t len, BT_BLOCK* block) {
    return parse_block(payload, len, block);
}

int32_t bt_parse_cancel(const char* payload, uint32_t len, BT_BLOCK* block) { return parse_block(payload, len, block); }

int32_t bt_parse_piece_head(const char* payload, uint32_t len, BT_BLOCK* block) {
    // Exactly 8 bytes is accepted and gives a block length of 0.
    if (payload == nullptr || block == nullptr || len < 8) return BT_ERR_BAD_MESSAGE;
    block->piece = be_get_u32(payload);
    block->begin = be_get_u32(payload + 4);
    block->length = len - 8;
    return 0;
}

int32_t bt_parse_port(const char* payload, uint32_t len, uint16_t* port) {
    // In the next line each byte is made unsigned before it is combined, since a char may be
    // signed and a byte from 0x80 up would spread its sign into the result. Bytes 0x1A 0xE1 give
    // 6881.
    if (payload == nullptr || port == nullptr || len != 2) return BT_ERR_BAD_MESSAGE;
    *port = static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
    return 0;
}

int32_t bt_parse_extension_handshake(const char* data, uint32_t len, uint8_t* ut_metadata, uint64_t* metadata_size) {
    if (ut_metadata == nullptr || metadata_size == nullptr) return ERR_INVALID_ARGUMENT;
    *ut_metadata = 0;
    *metadata_size = 0;
    BENCODE_VALUE* dict = nullptr;
    uint32_t consumed = 0;
    const int32_t ret = read_dict(data, len, &dict, &consumed);
    if (ret != 0) return ret;
    BENCODE_VALUE* m = nullptr;
    uint64_t id = 0;
    // An id outside 1 to 255 counts as not offered, since it must fit the single extension id
    // byte. "metadata_size" is looked up only with a valid id, first inside "m", then at the top
    // level. A peer without the extension still gives 0 with both outputs 0.
    if (bencode_dict_get(dict, "m", &m) == 0 && bencode_get_type(m) == BENCODE_DICT &&
        dict_int(m, "ut_metadata", &id) && id > 0 && id < 256) {
        *ut_metadata = static_cast<uint8_t>(id);
        uint64_t size = 0;
        if (dict_int(m, "metadata_size", &size) || dict_int(dict, "metadata_size", &size)) *metadata_size = size;
    }
    bencode_dict_destroy(dict);
    return 0;
}

int32_t bt_parse_metadata_data(const char* data, uint32_t len, uint32_t* piece, uint64_t* total_size,
                               const char** piece_data, uint32_t* piece_len) {
    if (piece == nullptr || total_size == nullptr || piece_data == nullptr || piece_len == nullptr)
        return ERR_INVALID_ARGUMENT;
    BENCODE_VALUE* dict = nullptr;
    uint32_t consumed = 0;
    int32_t ret = read_dict(data, len, &dict, &consumed);
    if (ret != 0) return ret;
    uint64_t type = 0, index = 0, total = 0;
    // The type is tested before the rest, so a request or a reject gives BT_ERR_NOT_METADATA even
    // when its other keys are absent.
    if (!dict_int(dict, "msg_type", &type) || type != 1)
        ret = BT_ERR_NOT_METADATA;
    else if (!dict_int(dict, "piece", &index) || index > 0xFFFFFFFFull || !dict_int(dict, "total_size", &total) ||
             consumed > len)
        ret = BT_ERR_BAD_MESSAGE;
    bencode_dict_destroy(dict);
    // piece_data points into the caller's buffer just past the dictionary, so it lasts only as
    // long as that buffer. With len 16430 and a 46-byte dictionary, piece_len is 16384.
    if (ret != 0) return ret;
    *piece = static_cast<uint32_t>(index);
    *total_size = total;
    *piece_data = data + consumed;
    *piece_len = len - consumed;
    return 0;
}

int32_t bt_metadata_piece_count(uint64_t metadata_size, uint32_t* pieces) {
    if (pieces == nullptr) return ERR_INVALID_ARGUMENT;
    *pieces = 0;
    if (metadata_size == 0) return BT_ERR_FRAME_TOO_LONG;
    // Rounds up: 40000 bytes make 3 pieces. The limit is then applied to the whole pieces, here
    // 49152 bytes, and BT_METADATA_MAX allows exactly 640 of them.
    const uint64_t count = (metadata_size + BT_BLOCK_SIZE - 1) / BT_BLOCK_SIZE;
    if (count * BT_BLOCK_SIZE > BT_METADATA_MAX) return BT_ERR_FRAME_TOO_LONG;
    *pieces = static_cast<uint32_t>(count);
    return 0;
}

// ---- framing ----

int32_t bt_wire_next(const char* data, uint32_t len, BT_WIRE_MSG* msg, uint32_t* used, uint32_t* need) {
    if (msg == nullptr || used == nullptr || need == nullptr || (data == nullptr && len != 0))
        return ERR_INVALID_ARGUMENT;
    *used = 0;
    *need = 4;
    std::memset(msg, 0, sizeof(*msg));
    if (len < 4) return 0;
    const uint32_t body = be_get_u32(data);
    // Tested before 4 is added, so the sum cannot wrap and a caller is not told to collect an
    // oversized message.
    if (body > BT_FRAME_MAX) return BT_ERR_FRAME_TOO_LONG;
    *need = 4 + body;
    // need now covers the whole message while used stays 0, so the caller can read on and call
    // again from the same start.
    if (len < *need) return 0;
    if (body == 0) {
        msg->keep_alive = 1;
    } else {
        // payload points into data and is valid only until the caller moves or reuses that buffer.
        // For a have message the prefix is 5, need is 9 and length is 4; a choke has length 0.
        msg->id = static_cast<uint8_t>(data[4]);
        msg->payload = data + 5;
        msg->length = body - 1;
    }
    *used = *need;
    return 0;
}
