// eD2k server list and packets without a connection: server.met reading,
// the get-sources packets over TCP and UDP, the ID change and the eMule
// hub's command and answer.
#include "engine/p2p/emule_server.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/kernel/hub_command_codec.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_pool.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"

namespace {

// Builds eD2k server lists and packets byte by byte and compares them with what the server and hub
// code parses or produces, so no connection is needed. Bytes chains its writes into one string,
// low byte first, and serves both as input for the parsers and as the expected output of the
// builders. The fixture creates the settings and pools once for the suite. The server list and the
// login state live outside the fixture, so a list without entries is loaded after each test to
// keep servers from leaking into the next.
struct Bytes {
    std::string b;
    Bytes& u8(uint8_t v) {
        b.push_back(static_cast<char>(v));
        return *this;
    }
    // Low byte first: 4661 is 0x1235 and goes out as 35 12. u32 builds on this, low half first.
    Bytes& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
    Bytes& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
    Bytes& raw(const std::string& s) {
        b += s;
        return *this;
    }
    // A text tag: type 2, name length 1, the one-byte name, a 16-bit text length, then the text
    // without a terminator.
    Bytes& str_tag(uint8_t name, const std::string& s) { return u8(2).u16(1).u8(name).u16(s.size()).raw(s); }
    Bytes& u32_tag(uint8_t name, uint32_t v) { return u8(3).u16(1).u8(name).u32(v); }
};

const uint8_t kHash[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

class EmuleServer : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, emule_pools_create());
    }
    // Five bytes are a whole list: the version byte and a 32-bit count of zero. The temporary
    // lives until the call returns, so its data pointer stays valid.
    void TearDown() override { emule_server_read_met_data(Bytes().u8(0xE0).u32(0).b.data(), 5); }

    // Takes over a buffer from one of the builders: copies it, then frees it with pw_free. The
    // pointer is dead afterwards, so each built buffer goes through here once.
    std::string take(char* buf, uint32_t len) {
        std::string s(buf, len);
        pw_free(buf);
        return s;
    }
};

TEST_F(EmuleServer, AMetFileKeepsOneServerPerIpWithItsNameAndUdpFlags) {
    const uint32_t a = inet_addr("10.0.0.1");
    const uint32_t b = inet_addr("10.0.0.2");
    Bytes met;
    met.u8(0xE0).u32(3);
    // An entry is IP, port and tag count, followed by that many tags.
    met.u32(a).u16(4661).u32(2).str_tag(0x01, "first").u32_tag(0x92, 0x20);
    met.u32(b).u16(4242).u32(1).u32_tag(0x0C, 7);  // an unknown tag is dropped
    // Same IP as the first entry but another port and name. The first one wins: three entries give
    // a count of 2, and port 4661 and "first" stay.
    met.u32(a).u16(9999).u32(1).str_tag(0x01, "again");
    ASSERT_EQ(0, emule_server_read_met_data(met.b.data(), static_cast<uint32_t>(met.b.size())));
    EXPECT_EQ(2u, emule_server_count());
    const EMULE_SERVER* first = emule_server_find(a);
    ASSERT_NE(nullptr, first);
    EXPECT_STREQ("first", first->name);
    EXPECT_EQ(4661, first->port);
    EXPECT_EQ(0x20u, first->udp_flags);
    ASSERT_NE(nullptr, emule_server_find(b));
    EXPECT_EQ(0u, emule_server_find(b)->udp_flags);
}

TEST_F(EmuleServer, AMetThatDoesNotParseLeavesTheOldList) {
    Bytes good;
    // Version 0x0E is accepted as well as 0xE0, and an entry may have no tags.
    good.u8(0x0E).u32(1).u32(inet_addr("10.0.0.3")).u16(1).u32(0);
    ASSERT_EQ(0, emule_server_read_met_data(good.b.data(), static_cast<uint32_t>(good.b.size())));
    // The cut entry claims two servers, but the second stops after its IP. The cut tag announces
    // 50 bytes of text and has two.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"version", Bytes().u8(0x0F).u32(0).b},
        {"cut entry", Bytes().u8(0xE0).u32(2).u32(1).u16(2).u32(0).u32(5).b},
        {"cut tag", Bytes().u8(0xE0).u32(1).u32(1).u16(2).u32(1).u8(2).u16(1).u8(1).u16(50).raw("ab").b},
        {"count beyond the bytes", Bytes().u8(0xE0).u32(1000000).b},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(EMULE_SERVER_ERR_BAD_MET,
                  emule_server_read_met_data(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())))
            << c.what;
        // The cut entry case starts with a complete server, so this also catches a reader that
        // changes the list before the whole input has parsed.
        EXPECT_EQ(1u, emule_server_count()) << c.what;
    }
}

TEST_F(EmuleServer, SizesBelowTheLimitGoAs32BitsAndFromItOnAs64) {
    // From 4290048000 on, a zero 32-bit word comes first, then the 64-bit size, low half first.
    // 5000000000 is 1 * 2^32 + 705032704, so it goes out as 0, 705032704, 1.
    struct Case {
        uint64_t size;
        std::string size_bytes;
    } cases[] = {
        {4290047999ULL, Bytes().u32(4290047999u).b},
        {4290048000ULL, Bytes().u32(0).u32(4290048000u).u32(0).b},
        {5000000000ULL, Bytes().u32(0).u32(static_cast<uint32_t>(5000000000ULL)).u32(1).b},
    };
    const std::string hash(reinterpret_cast<const char*>(kHash), 16);
    for (const Case& c : cases) {
        char* buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0, emule_server_build_tcp_query(kHash, c.size, 0, &buf, &len));
        const std::string body = hash + c.size_bytes;
        // The length counts the opcode too: hash and 32-bit size are 20 bytes, so it reads 21;
        // with the long size it reads 29.
        EXPECT_EQ(Bytes().u8(0xE3).u32(body.size() + 1).u8(0x19).raw(body).b, take(buf, len)) << c.size;
        ASSERT_EQ(0, emule_server_build_tcp_query(kHash, c.size, 1, &buf, &len));
        // Byte 5 is the opcode, after the protocol byte and the four length bytes. The third
        // argument switches it from 0x19 to 0x23.
        EXPECT_EQ(0x23, static_cast<uint8_t>(take(buf, len)[5]));
        ASSERT_EQ(0, emule_server_build_udp_query(kHash, c.size, 0x20, &buf, &len));
        // The UDP form has no length field; the opcode follows the protocol byte directly.
        EXPECT_EQ(Bytes().u8(0xE3).u8(0x94).raw(body).b, take(buf, len)) << c.size;
    }
    // Without flag 0x20: the 18-byte get sources with the hash alone.
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, emule_server_build_udp_query(kHash, 4290048000ULL, 0x10, &buf, &len));
    EXPECT_EQ(Bytes().u8(0xE3).u8(0x9A).raw(hash).b, take(buf, len));
}

TEST_F(EmuleServer, AnIdChangeOfFourBytesSetsTheIdAndBadPacketsAreRefused) {
    // Dispatch gets the packet from the opcode on, without protocol byte or length.
    std::string id_change = Bytes().u8(0x40).u32(0x0100007F).b;
    EXPECT_EQ(0, emule_server_dispatch(id_change.data(), static_cast<uint32_t>(id_change.size())));
    EXPECT_EQ(1, emule_server_is_logged_in());
    EXPECT_EQ(0x0100007Fu, emule_self()->client_id);
    // A known opcode with too few bytes gives -1; an unknown opcode, or sources for a hash with no
    // task, is ignored with 0. "sources cut" announces three sources and holds one of six bytes.
    // In the 0x44 case the 0x80 flag calls for a 16-byte user hash, but five bytes follow.
    struct Case {
        const char* what;
        std::string packet;
        int32_t status;
    } cases[] = {
        {"id change cut", Bytes().u8(0x40).u16(1).b, -1},
        {"status cut", Bytes().u8(0x34).u32(1).b, -1},
        {"sources cut", Bytes().u8(0x42).raw(std::string(16, 'h')).u8(3).u32(1).u16(2).b, -1},
        {"obfuscated sources without the user hash",
         Bytes().u8(0x44).raw(std::string(16, 'h')).u8(1).u32(1).u16(2).u8(0x80).raw("short").b, -1},
        {"sources of no task", Bytes().u8(0x42).raw(std::string(16, 'h')).u8(1).u32(1).u16(2).b, 0},
        {"unknown opcode", Bytes().u8(0x77).b, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.status, emule_server_dispatch(c.packet.data(), static_cast<uint32_t>(c.packet.size()))) << c.what;
    // Empty input has not even an opcode, so it is an error rather than an unknown packet.
    EXPECT_EQ(-1, emule_server_dispatch("", 0));
}

TEST_F(EmuleServer, TheHubCommandCarriesTheHashAndSizeAndItsAnswerIsRead) {
    ASSERT_EQ(0, res_query_load_settings());
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, emule_build_hub_query(kHash, 123456789, &buf, &len));
    std::string all(buf, len);
    pw_free(buf);
    const size_t body_at = all.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body_at);
    std::string packet = all.substr(body_at + 4);
    // The content length: the header and 68 bytes enciphered in 16-byte blocks.
    EXPECT_EQ(12u + 80u, packet.size());
    EXPECT_NE(std::string::npos, all.find("Content-Length: 92"));
    uint32_t plen = static_cast<uint32_t>(packet.size());
    // Decrypts in place and lowers plen from 92 to 80, dropping the padding that filled 68 bytes
    // up to five blocks. The 12-byte header is still in front.
    ASSERT_EQ(0, res_query_decrypt(packet.data(), &plen));
    ASSERT_EQ(12u + 68u, plen);
    const auto* p = reinterpret_cast<const uint8_t*>(packet.data());
    EXPECT_EQ(54u, le_get_u32(p));
    const uint8_t* body = p + 12;
    EXPECT_EQ(0u, le_get_u32(body));
    EXPECT_EQ(5001u, le_get_u16(body + 6));
    EXPECT_EQ(16u, le_get_u32(body + 8));
    // The length in front of the hash, which follows at 32; the 64-bit size comes right after it,
    // at 48.
    EXPECT_EQ(16u, le_get_u32(body + 28));
    EXPECT_EQ(0, std::memcmp(body + 32, kHash, 16));
    EXPECT_EQ(123456789u, le_get_u64(body + 48));
    EXPECT_EQ(1u, le_get_u32(body + 56));

    const std::string id(20, 'c'), gid(20, 'g'), aich(20, 'a'), parts(32, 'p');
    // 20 bytes: a 12-byte header, then the start of the body with 5001 in its last two bytes, at
    // the same body offset 6 as in the command.
    const std::string head = Bytes().u32(54).u32(0).u32(0).u32(0).u16(0).u16(5001).b;
    // After a leading byte and the found flag come four fields, each behind its own 32-bit length:
    // AICH, part hashes, cid and gcid. Three plain figures close the answer.
    const std::string found = head + Bytes()
                                         .u8(1)
                                         .u32(1)
                                         .u32(20)
                                         .raw(aich)
                                         .u32(32)
                                         .raw(parts)
                                         .u32(20)
                                         .raw(id)
                                         .u32(20)
                                         .raw(gid)
                                         .u32(7)
                                         .u32(8)
                                         .u32(9)
                                         .b;
    EMULE_HUB_ANSWER a{};
    ASSERT_EQ(0, emule_parse_hub_answer(found.data(), static_cast<uint32_t>(found.size()), &a));
    EXPECT_EQ(1u, a.found);
    EXPECT_EQ(0, std::memcmp(a.cid, id.data(), 20));
    EXPECT_EQ(0, std::memcmp(a.gcid, gid.data(), 20));
    EXPECT_EQ(32u, a.part_hashes_len);
    EXPECT_EQ(8u, a.figures[1]);
    // With the flag at 0 the answer may end there. The struct is reused, so found has to go from 1
    // back to 0.
    const std::string unknown = head + Bytes().u8(1).u32(0).b;
    ASSERT_EQ(0, emule_parse_hub_answer(unknown.data(), static_cast<uint32_t>(unknown.size()), &a));
    EXPECT_EQ(0u, a.found);
    std::string bad_len = found;
    // Skips the leading byte and the four-byte flag to reach the low byte of the length, turning
    // 20 into 19.
    bad_len[head.size() + 5] = 19;  // the AICH length
    EXPECT_EQ(-1, emule_parse_hub_answer(bad_len.data(), static_cast<uint32_t>(bad_len.size()), &a));
    // One byte less cuts the last figure, which must fail too.
    EXPECT_EQ(-1, emule_parse_hub_answer(found.data(), static_cast<uint32_t>(found.size() - 1), &a));
}

}  // namespace
