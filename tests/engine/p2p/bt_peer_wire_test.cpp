// The BitTorrent peer wire messages: exact bytes of the builders, the
// parsers' refusals, the extension handshake, metadata data and the framing
// reader; the fuzz seeds of the reader are replayed elsewhere.
#include "engine/p2p/bt_peer_wire.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/p2p/bencode.h"
#include "engine/p2p/bt_tracker_util.h"
#include "engine/runtime/mem_allocator.h"

namespace {

// The bytes of a built message, freed.
std::string take(char* buf, uint32_t len) {
    // The length is passed because messages hold zero bytes, which would end a plain C string
    // early. The copy is made before the buffer is freed, so the caller's pointer is dead after
    // this call and must be refilled by the next builder.
    std::string s(buf, len);
    pw_free(buf);
    return s;
}

// Two uppercase digits per byte with single spaces between, so 01 2C reads "01 2C". The loop takes
// unsigned char because a byte of 0x80 or more could be negative as a plain char and index before
// the digit table.
std::string hex(const std::string& s) {
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class BtPeerWire : public ::testing::Test {
  protected:
    // The extension and metadata messages are bencoded, so the module is up before each test body.
    // A fatal failure here makes gtest skip the body.
    void SetUp() override { ASSERT_EQ(bencode_module_init(), 0); }
    void TearDown() override { bencode_module_uninit(); }
};

TEST_F(BtPeerWire, HandshakeReservedBytesAndIdentity) {
    uint8_t hash[20];
    // The values run from 0 to 133 and all differ, so a hash copied to a shifted offset fails the
    // comparison.
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(i * 7);
    for (uint32_t mode : {0u, 1u}) {
        char* buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0, bt_build_handshake(&buf, &len, hash, mode));
        const std::string s = take(buf, len);
        ASSERT_EQ(s.size(), 68u);
        // The literal is split after \x13 because a hex escape takes as many hex digits as follow,
        // and the B of BitTorrent is one. 0x13 is 19, the length of the text.
        EXPECT_EQ(s.substr(0, 20), std::string("\x13"
                                               "BitTorrent protocol"));
        // Fast extension (0x04) and DHT (0x01) always; the extension protocol in metadata mode.
        EXPECT_EQ(hex(s.substr(20, 8)), mode ? "65 78 00 00 00 10 00 05" : "65 78 00 00 00 00 00 05");
        // The hash starts at 28, after 1 length byte, 19 of text and 8 reserved; the peer id
        // follows at 48.
        EXPECT_EQ(0, std::memcmp(s.data() + 28, hash, 20));
        EXPECT_EQ(s.substr(48, 8), "-ZO3000-");
        uint8_t reserved[8], h[20], id[20];
        EXPECT_EQ(0, bt_parse_handshake(s.data(), 68, reserved, h, id));
        EXPECT_EQ(0, std::memcmp(h, hash, 20));
        uint8_t ours[20];
        ASSERT_EQ(0, bt_get_peer_id(reinterpret_cast<char*>(ours), 20));
        EXPECT_EQ(0, std::memcmp(id, ours, 20));
        // Refused: wrong length, wrong first byte, wrong protocol text.
        EXPECT_EQ(-1, bt_parse_handshake(s.data(), 67, reserved, h, id));
        std::string bad = s;
        bad[0] = 18;
        EXPECT_EQ(-1, bt_parse_handshake(bad.data(), 68, reserved, h, id));
        // Starting again from the good bytes leaves one fault per case, so each refusal has a
        // single cause.
        bad = s;
        bad[5] = 'x';
        EXPECT_EQ(-1, bt_parse_handshake(bad.data(), 68, reserved, h, id));
    }
}

TEST_F(BtPeerWire, FixedMessagesHaveTheirExactBytes) {
    char* buf = nullptr;
    uint32_t len = 0;
    // The length prefix counts the id and the payload but not itself: 1 + 4 = 5. Numbers go out
    // high byte first, so 300 is 00 00 01 2C.
    ASSERT_EQ(0, bt_build_have(&buf, &len, 300));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 05 04 00 00 01 2C");
    const uint8_t bits[2] = {0x80, 0x40};  // pieces 0 and 9 of 10
    // Piece 0 is the top bit of the first byte, and piece 9 is bit 9 - 8 = 1 from the top of the
    // second, 0x40. Ten pieces round up to two bytes.
    ASSERT_EQ(0, bt_build_bitfield(&buf, &len, bits, 10));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 03 05 80 40");
    const uint8_t spare[1] = {0xFF};  // bits past the piece count stay clear
    // Three pieces keep the top three bits, so 0xFF goes out as 1110 0000, 0xE0.
    ASSERT_EQ(0, bt_build_bitfield(&buf, &len, spare, 3));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 02 05 E0");
    // The argument picks the message id. For choke, 1 gives id 0, while 0 and 7 both give id 1, so
    // a nonzero value is not enough to choke.
    struct Case {
        int32_t (*build)(char**, uint32_t*, uint32_t);
        uint32_t arg;
        const char* bytes;
    } cases[] = {
        {bt_build_choke, 1, "00 00 00 01 00"},    {bt_build_choke, 0, "00 00 00 01 01"},
        {bt_build_choke, 7, "00 00 00 01 01"},    {bt_build_interest, 1, "00 00 00 01 02"},
        {bt_build_interest, 0, "00 00 00 01 03"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(0, c.build(&buf, &len, c.arg));
        EXPECT_EQ(hex(take(buf, len)), c.bytes);
    }
    const BT_BLOCK b{2, 16384, 16384};
    ASSERT_EQ(0, bt_build_request(&buf, &len, &b));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 0D 06 00 00 00 02 00 00 40 00 00 00 40 00");
    ASSERT_EQ(0, bt_build_cancel(&buf, &len, &b));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 0D 08 00 00 00 02 00 00 40 00 00 00 40 00");
    // A piece message carries no block length: the frame length implies it. Here 1 id byte + 4 for
    // the piece + 4 for the offset + 3 of data make 12, 0x0C.
    const BT_BLOCK small{1, 4, 3};
    ASSERT_EQ(0, bt_build_piece(&buf, &len, &small, "abc"));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 0C 07 00 00 00 01 00 00 00 04 61 62 63");
    ASSERT_EQ(0, bt_build_keep_alive(&buf, &len));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 00");
    ASSERT_EQ(0, bt_build_msg_160(&buf, &len));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 0D A0 A0 A1 A2 A3 A4 A5 A6 A9 AA AD AC C0");
    ASSERT_EQ(0, bt_build_msg_161(&buf, &len));
    EXPECT_EQ(hex(take(buf, len)), "00 00 00 0D A1 00 00 00 00 00 00 00 1C 00 00 00 00");
    uint8_t id[20];
    std::memset(id, 0x11, 20);
    ASSERT_EQ(0, bt_build_msg_162(&buf, &len, id, nullptr, 0x1234));
    const std::string m162 = take(buf, len);
    // 41 bytes are the 4 of the prefix and the 0x25 = 37 it announces.
    ASSERT_EQ(m162.size(), 41u);
    EXPECT_EQ(hex(m162.substr(0, 13)), "00 00 00 25 A2 00 00 00 00 00 00 00 1C");
    EXPECT_EQ(hex(m162.substr(33)), "00 00 00 00 12 34 00 00");
}

TEST_F(BtPeerWire, FixedParsersRefuseMissingOrExtraBytes) {
    // The parsers take the payload without length prefix and id. The explicit 12 is needed because
    // the first byte is zero and the string would otherwise be empty.
    const std::string twelve("\x00\x00\x00\x02\x00\x00\x40\x00\x00\x00\x40\x00", 12);
    BT_BLOCK b{};
    EXPECT_EQ(0, bt_parse_request(twelve.data(), 12, &b));
    EXPECT_EQ(b.piece, 2u);
    EXPECT_EQ(b.begin, 16384u);
    EXPECT_EQ(b.length, 16384u);
    EXPECT_EQ(-1, bt_parse_request(twelve.data(), 11, &b));
    EXPECT_EQ(-1, bt_parse_cancel((twelve + "x").data(), 13, &b));
    uint32_t piece = 0;
    EXPECT_EQ(0, bt_parse_have("\x00\x00\x01\x2C", 4, &piece));
    EXPECT_EQ(piece, 300u);
    EXPECT_EQ(-1, bt_parse_have("\x00\x00\x01", 3, &piece));
    // The same twelve bytes read as a piece message: 8 are piece and offset, and the remaining 12
    // - 8 = 4 become the block length. Seven bytes cannot hold the head.
    EXPECT_EQ(0, bt_parse_piece_head(twelve.data(), 12, &b));
    EXPECT_EQ(b.length, 4u);
    EXPECT_EQ(-1, bt_parse_piece_head(twelve.data(), 7, &b));
    uint16_t port = 0;
    EXPECT_EQ(0, bt_parse_port("\x1A\xE1", 2, &port));
    EXPECT_EQ(port, 6881);
    EXPECT_EQ(-1, bt_parse_port("\x1A", 1, &port));
    // Ten pieces need exactly two bytes; one more or one less is refused.
    EXPECT_EQ(0, bt_parse_bitfield("\x80\x40", 2, 10));
    EXPECT_EQ(-1, bt_parse_bitfield("\x80\x40\x00", 3, 10));
    EXPECT_EQ(-1, bt_parse_bitfield("\x80", 1, 10));
}

// Our extension handshake: keys in byte order, distinct extension ids, and
// a "v" that names this engine; and it reads back as a peer's would.
TEST_F(BtPeerWire, ExtensionHandshakeOfThisEngine) {
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, bt_build_extension_handshake(&buf, &len));
    const std::string s = take(buf, len);
    ASSERT_GT(s.size(), 6u);
    EXPECT_EQ(static_cast<uint8_t>(s[4]), 20);
    EXPECT_EQ(s[5], 0);
    // The bencoded part starts at 6, after the 4-byte prefix, message id 20 and the extended id 0
    // of a handshake.
    const std::string body = s.substr(6);
    // rfind with position 0 matches at the start or not at all, so this is a prefix test. It stops
    // at "pi", which leaves the number under "p" open.
    EXPECT_EQ(body.rfind("d1:ei0e1:md11:upload_onlyi2e12:ut_holepunchi4e11:ut_metadatai3e6:ut_pexi1ee1:pi", 0), 0u)
        << body;
    EXPECT_NE(body.find("4:reqqi512e1:v"), std::string::npos);
    EXPECT_NE(body.find("nimbera"), std::string::npos);
    EXPECT_EQ(body.find("Torrent"), std::string::npos);
    uint8_t id = 0;
    uint64_t size = 0;
    EXPECT_EQ(0, bt_parse_extension_handshake(body.data(), static_cast<uint32_t>(body.size()), &id, &size));
    // 3 is the id that the "m" dictionary above gives to ut_metadata.
    EXPECT_EQ(id, 3);
    EXPECT_EQ(size, 0u);
}

TEST_F(BtPeerWire, PeerExtensionHandshakes) {
    struct Case {
        std::string dict;
        int32_t ret;
        uint8_t id;
        uint64_t size;
    } cases[] = {
        {"d1:md11:ut_metadatai2ee13:metadata_sizei31235ee", 0, 2, 31235},  // size at the top level
        {"d1:md11:ut_metadatai5e13:metadata_sizei77eee", 0, 5, 77},        // size inside "m"
        {"d1:md6:ut_pexi1ee13:metadata_sizei31235ee", 0, 0, 0},            // no ut_metadata
        {"d1:v3:abce", 0, 0, 0},                                           // no "m"
        {"d1:md11:ut_metadatai300eee", 0, 0, 0},                           // not an extension id
        {"d1:md11:ut_metadatai2e", 15362, 0, 0},                           // truncated
        {"li1ee", -1, 0, 0},                                               // not a dictionary
    };
    for (const Case& c : cases) {
        // The outputs start at 9, so the zeros expected below prove that the parser writes them
        // even when it returns an error. The ut_pex row shows that a size is reported as 0 when
        // ut_metadata is absent, although metadata_size is there.
        uint8_t id = 9;
        uint64_t size = 9;
        EXPECT_EQ(c.ret, bt_parse_extension_handshake(c.dict.data(), static_cast<uint32_t>(c.dict.size()), &id, &size))
            << c.dict;
        EXPECT_EQ(c.id, id) << c.dict;
        EXPECT_EQ(c.size, size) << c.dict;
    }
}

TEST_F(BtPeerWire, MetadataRequestAndData) {
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, bt_build_metadata_request(&buf, &len, 2, 1));
    const std::string req = take(buf, len);
    // The first argument, 2, is the extended id after message id 20, and the second is the piece.
    // 27 is those two bytes plus 25 of dictionary. The literal is split because the d and 8 would
    // join the \x02 escape.
    EXPECT_EQ(req.substr(4), std::string("\x14\x02"
                                         "d8:msg_typei0e5:piecei1ee",
                                         27));
    // The raw piece bytes follow the dictionary with no separator, so the parser must find its
    // closing e to know where ABCDEF begins.
    const std::string data = "d8:msg_typei1e5:piecei1e10:total_sizei20000eeABCDEF";
    uint32_t piece = 0, n = 0;
    uint64_t total = 0;
    const char* bytes = nullptr;
    ASSERT_EQ(0, bt_parse_metadata_data(data.data(), static_cast<uint32_t>(data.size()), &piece, &total, &bytes, &n));
    EXPECT_EQ(piece, 1u);
    EXPECT_EQ(total, 20000u);
    EXPECT_EQ(std::string(bytes, n), "ABCDEF");
    // A reject (msg_type 2) or a request is not data.
    for (const std::string& other :
         {std::string("d8:msg_typei2e5:piecei0ee"), std::string("d8:msg_typei0e5:piecei0ee")})
        EXPECT_EQ(BT_ERR_NOT_METADATA, bt_parse_metadata_data(other.data(), static_cast<uint32_t>(other.size()), &piece,
                                                              &total, &bytes, &n));
    // The message type is right but total_size is missing, so the result is -1 and not the code
    // for another message type.
    const std::string no_total = "d8:msg_typei1e5:piecei0eeXY";
    EXPECT_EQ(-1, bt_parse_metadata_data(no_total.data(), static_cast<uint32_t>(no_total.size()), &piece, &total,
                                         &bytes, &n));
    // Size limits: 0 and more than 10 MiB in whole pieces are refused.
    uint32_t count = 0;
    EXPECT_EQ(BT_ERR_FRAME_TOO_LONG, bt_metadata_piece_count(0, &count));
    // Pieces are 16384 bytes and the count rounds up: 16385 gives 2, and 10485760 gives exactly
    // 640, the largest count accepted.
    EXPECT_EQ(0, bt_metadata_piece_count(16385, &count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(0, bt_metadata_piece_count(10485760, &count));
    EXPECT_EQ(count, 640u);
    EXPECT_EQ(BT_ERR_FRAME_TOO_LONG, bt_metadata_piece_count(10485761, &count));
}

// The framing reader: whole messages only, keep-alives, and a length over
// the cap refused from its four bytes alone.
TEST_F(BtPeerWire, FramingReader) {
    const std::string stream =
        std::string("\x00\x00\x00\x00", 4) + std::string("\x00\x00\x00\x05\x04\x00\x00\x01\x2C", 9);
    BT_WIRE_MSG m{};
    uint32_t used = 0, need = 0;
    // Three bytes cannot hold a length prefix. An incomplete message is no error: the call returns
    // 0 with used at 0, and the caller tries again with more bytes.
    ASSERT_EQ(0, bt_wire_next(stream.data(), 3, &m, &used, &need));
    EXPECT_EQ(used, 0u);
    // One call consumes one message even if more are buffered, so the caller advances by used,
    // here 4, before the next call.
    ASSERT_EQ(0, bt_wire_next(stream.data(), static_cast<uint32_t>(stream.size()), &m, &used, &need));
    EXPECT_EQ(used, 4u);
    EXPECT_EQ(m.keep_alive, 1u);
    ASSERT_EQ(0, bt_wire_next(stream.data() + 4, 8, &m, &used, &need));
    EXPECT_EQ(used, 0u);
    // need is the whole message with its prefix, 4 + 5 = 9, not the one byte still to come.
    EXPECT_EQ(need, 9u);
    ASSERT_EQ(0, bt_wire_next(stream.data() + 4, 9, &m, &used, &need));
    EXPECT_EQ(used, 9u);
    EXPECT_EQ(m.id, 4);
    // The length in the result leaves out the id byte: 5 - 1 = 4.
    EXPECT_EQ(m.length, 4u);
    EXPECT_EQ(0, bt_wire_next("\x00\x03\xFF\xFF", 4, &m, &used, &need));  // 262143: allowed, waits
    EXPECT_EQ(need, 262147u);
    // 0x00040000 is 262144, the first length refused.
    EXPECT_EQ(BT_ERR_FRAME_TOO_LONG, bt_wire_next("\x00\x04\x00\x00", 4, &m, &used, &need));
    // Adding the 4 prefix bytes to this length would wrap to 3 in 32 bits, so the cap has to be
    // checked on the length itself.
    EXPECT_EQ(BT_ERR_FRAME_TOO_LONG, bt_wire_next("\xFF\xFF\xFF\xFF", 4, &m, &used, &need));
}

}  // namespace
