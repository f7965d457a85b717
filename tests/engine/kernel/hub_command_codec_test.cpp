/*
 * Pins down the hub commands byte by byte: the enciphered envelope, the hub table loaded from
 * settings, the HTTP head, the request builders and the reply decoders. Requests go from a
 * filled-in struct through a builder, are split into head and packet, and are then deciphered by a
 * fake hub whose AES serves as the oracle. Replies take the opposite path: small helpers assemble
 * them field by field, with lengths and counts that can be made to disagree with the data, and the
 * decoders must accept or refuse them with an exact code. The settings store, network type,
 * partner id and hub table are process-wide, so each test that uses the store initialises it,
 * loads the table after writing its settings, and shuts the store down at the end.
 */
#include "engine/kernel/hub_command_codec.h"

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/kernel/hub_test_util.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"

namespace {

using namespace hubtest;

// Settings store with every hub pointed at a test host, fixed client facts.
class HubCodec : public ::testing::Test {
  protected:
    // The addresses and ports have to be in the store before res_query_load_settings runs, because
    // that call fills the hub table from them. A setting written afterwards would not show in the
    // table until the next load.
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        const char* names[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"};
        // The order of names is the order of the table entries, and the port carries the index.
        // Entry 3 becomes tracker.test:4003 and entry 5 cdn_manager.test:4005, so a request sent
        // to the wrong entry shows up in both host and port.
        for (uint32_t i = 0; i < 7; ++i) {
            settings_set_str((std::string("res_query_setting.") + names[i] + "_addr").c_str(),
                             (std::string(names[i]) + ".test").c_str());
            settings_set_int((std::string("res_query_setting.") + names[i] + "_port").c_str(),
                             static_cast<int32_t>(4000 + i));
        }
        ASSERT_EQ(0, res_query_load_settings());
        pw_local_info_clear_cache();
        // inet_addr returns the address in network byte order, so the bytes in memory are already
        // 192, 168, 1, 20. The expected packets copy them as they lie.
        local_ip_ = inet_addr("192.168.1.20");
        pw_set_local_ip(local_ip_);
        // Partner id 7 appears in the packets as the character 7 padded with NULs to eight bytes,
        // which is what partner() returns. Changing one means changing the other.
        pw_set_partner_id(7);
        pw_set_network_type(PW_NET_TYPE_WIFI);
        // Sixteen characters and a terminator. The id is copied by length, since the packets carry
        // exactly 16 bytes.
        char id[17] = {};
        pw_get_peer_id(id, sizeof id);
        peer_id_.assign(id, 16);
    }
    // Puts the process-wide network type and partner id back to neutral values, so that a test
    // which switched to the carrier proxy does not change the HTTP form seen by the next one.
    void TearDown() override {
        pw_set_network_type(PW_NET_TYPE_NONE);
        pw_set_partner_id(0);
        pw_local_info_clear_cache();
        settings_uninit();
    }

    // The client values as the builders write them.
    std::string partner() const { return std::string("7\0\0\0\0\0\0\0", 8); }
    // Appends the raw four bytes instead of using u32, which keeps network order whatever the
    // integer layout of the packet fields.
    B ip() const {
        B b;
        b.raw(&local_ip_, 4);
        return b;
    }

    // Network byte order, as set by SetUp.
    uint32_t local_ip_ = 0;
    std::string peer_id_;
};

// The expected head on a direct connection. The Content-Length passed in counts the whole packet,
// the 12-byte header plus the enciphered body, and the request line carries the absolute URL with
// the same host:port as the Host line.
std::string post_head(const std::string& host, uint32_t port, uint32_t content_length) {
    const std::string hp = host + ":" + std::to_string(port);
    return "POST http://" + hp + "/ HTTP/1.1\r\nHost: " + hp + "\r\nContent-Length: " + std::to_string(content_length) +
           "\r\nContent-Type: application/octet-stream\r\nConnection: Close\r\nUser-Agent: Mozilla/4.0\r\nAccept: "
           "*/*\r\n\r\n";
}

// A built request split into its HTTP head and its packet.
struct Built {
    // Runs up to and including the blank line, so it can be compared with post_head directly.
    std::string head;
    Bytes packet;
};

// Takes ownership of a builder's buffer: the bytes are copied into a string first and the buffer
// goes back through pw_free, so the caller must not touch or free buf afterwards. The cut is at
// the first blank line, which keeps binary packet bytes that happen to look like one from moving
// it.
Built split(char* buf, uint32_t len) {
    std::string all(buf, len);
    pw_free(buf);
    const size_t end = all.find("\r\n\r\n");
    EXPECT_NE(std::string::npos, end);
    Built b;
    b.head = all.substr(0, end + 4);
    b.packet.assign(all.begin() + static_cast<std::ptrdiff_t>(end + 4), all.end());
    return b;
}

// ---- envelope ----

TEST_F(HubCodec, EnciphersBodiesThatTheIndependentAesReadsBack) {
    // The lengths sit on both sides of the 16-byte block edges. Length 0 still costs a full block
    // of padding, 15 fits into one block, and 16 needs a second.
    const std::vector<uint32_t> body_lengths = {0, 1, 15, 16, 17, 31, 32, 100};
    std::vector<Bytes> plain, sent;
    for (uint32_t n : body_lengths) {
        B body;
        body.raw(filled(n, static_cast<uint8_t>(n)));
        Bytes p = packet(54, 1000 + n, body);
        Bytes buf = p;
        // Encryption works in place and can add up to 16 bytes, so the buffer needs that much room
        // beyond the plain packet. The length passed in remains that of the plain packet.
        buf.resize(p.size() + 16);
        uint32_t len = static_cast<uint32_t>(p.size());
        ASSERT_EQ(0, res_query_encrypt(reinterpret_cast<char*>(buf.data()), &len));
        // Padding adds between 1 and 16 bytes, so a whole block is added even when the body is
        // already a multiple of 16. Body 15 gives 16 * (0 + 1) = 16, body 16 gives 16 * (1 + 1) =
        // 32, and body 100 gives 112.
        const uint32_t cipher = 16 * (n / 16 + 1);
        EXPECT_EQ(12 + cipher, len) << n;
        EXPECT_EQ(cipher, res_query_cipher_len(n));
        buf.resize(len);
        B expect_header;
        // The version and sequence number stay readable in the first 12 bytes, and the third field
        // changes from the plain body length to the enciphered one.
        expect_header.u32(54).u32(1000 + n).u32(cipher);
        EXPECT_EQ(expect_header.b, Bytes(buf.begin(), buf.begin() + 12)) << n;
        sent.push_back(buf);
        // The oracle keeps the header as received (length field = enciphered length).
        Bytes want = expect_header.b;
        want.insert(want.end(), body.b.begin(), body.b.end());
        plain.push_back(want);
    }
    const auto out = fake_hub_batch("decrypt", sent);
    // This must be fatal: the loop below indexes out by the positions in plain, so a fake hub that
    // answered with fewer lines would be read past its end.
    ASSERT_EQ(plain.size(), out.size());
    for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(test_util::hex(plain[i]), out[i]) << body_lengths[i];
    // A 16-byte body: 44 bytes, the second block sixteen bytes of 16.
    EXPECT_EQ(44u, sent[3].size());
}

// The reverse direction: packets enciphered by the fake hub are deciphered in place and must
// shrink back to the plain size. For a 16-byte body that means 44 bytes in and 28 out.
TEST_F(HubCodec, DeciphersWhatTheIndependentAesEnciphered) {
    std::vector<Bytes> plain;
    for (uint32_t n : {1u, 15u, 16u, 40u}) {
        B body;
        body.raw(filled(n, 3));
        plain.push_back(packet(65, n, body));
    }
    const auto out = fake_hub_batch("encrypt", plain);
    for (size_t i = 0; i < plain.size(); ++i) {
        Bytes buf = from_hex(out[i]);
        const Bytes received_header(buf.begin(), buf.begin() + 12);
        uint32_t len = static_cast<uint32_t>(buf.size());
        ASSERT_EQ(0, res_query_decrypt(reinterpret_cast<char*>(buf.data()), &len));
        ASSERT_EQ(plain[i].size(), len);
        // The header's length field is left as received.
        EXPECT_EQ(received_header, Bytes(buf.begin(), buf.begin() + 12));
        // The comparison starts after the header, because the length field still holds the
        // enciphered length and therefore differs from the plain packet's.
        EXPECT_TRUE(std::equal(plain[i].begin() + 12, plain[i].end(), buf.begin() + 12));
    }
}

// Uses encrypt_raw so that the test picks the last plain byte itself. A body of 31 bytes plus that
// byte makes two full blocks, and with the header the packet is 44 bytes long.
TEST_F(HubCodec, RefusesPaddingOutsideOneToSixteen) {
    // A 44-byte reply whose last deciphered byte is 0 or 17, and one whose
    // padding byte is 16 (a whole block of padding: accepted).
    std::vector<Bytes> plain;
    // 0 and 17 lie just outside the valid range and 255 is the far end of a byte, while 16 is the
    // largest value accepted. The order matches the want array below.
    for (uint8_t last : {0, 17, 255, 16}) {
        B body;
        body.raw(filled(31, 1)).u8(last);
        plain.push_back(packet(54, 9, body));
    }
    const auto out = fake_hub_batch("encrypt_raw", plain);
    const int32_t want[] = {-1, -1, -1, 0};
    for (size_t i = 0; i < plain.size(); ++i) {
        Bytes buf = from_hex(out[i]);
        ASSERT_EQ(44u, buf.size());
        uint32_t len = 44;
        EXPECT_EQ(want[i], res_query_decrypt(reinterpret_cast<char*>(buf.data()), &len)) << i;
        if (want[i] == 0) {
            // The padding byte 16 takes a whole block off the end: 44 - 16 = 28, the header and
            // one block of body. The first fifteen padding bytes come from filled, so this also
            // shows that only the last one has to hold the count.
            EXPECT_EQ(28u, len);
        }
    }
}

// A length that is not a header plus whole blocks is treated as an unenciphered reply: the call
// succeeds and leaves both data and length alone. That covers lengths shorter than the header,
// such as 5.
TEST_F(HubCodec, TakesOtherLengthsAsTheyStand) {
    Bytes p = packet(65, 1, B().u8(60).u8(0).u8(7));  // 15 bytes: not 12 + 16k
    Bytes copy = p;
    uint32_t len = static_cast<uint32_t>(p.size());
    EXPECT_EQ(0, res_query_decrypt(reinterpret_cast<char*>(p.data()), &len));
    EXPECT_EQ(copy.size(), len);
    EXPECT_EQ(copy, p);
    uint32_t short_len = 5;
    EXPECT_EQ(0, res_query_decrypt(reinterpret_cast<char*>(p.data()), &short_len));
    EXPECT_EQ(5u, short_len);
    // A bare header has no block.
    uint32_t bare = 12;
    EXPECT_EQ(-1, res_query_decrypt(reinterpret_cast<char*>(p.data()), &bare));
    // The two directions differ on null: deciphering reports success for a null buffer,
    // enciphering reports -1. Enciphering also needs a full header, so a length of 11 is refused.
    EXPECT_EQ(0, res_query_decrypt(nullptr, &len));
    EXPECT_EQ(-1, res_query_encrypt(nullptr, &len));
    uint32_t tiny = 11;
    EXPECT_EQ(-1, res_query_encrypt(reinterpret_cast<char*>(p.data()), &tiny));
}

// ---- hub table ----

TEST(HubTable, DefaultsArePlaceholdersWithTheBuiltInPorts) {
    ASSERT_EQ(0, settings_init());
    ASSERT_EQ(0, res_query_load_settings());
    const RES_QUERY_HUB_TABLE* t = res_query_get_hub_table();
    // In table order, not in hub type order. Entries 2 and 5, partner_cdn and cdn_manager, use
    // port 80 and the others 3076.
    const uint32_t ports[] = {3076, 3076, 80, 3076, 3076, 80, 3076};
    for (uint32_t i = 0; i < RES_QUERY_HUB_COUNT; ++i) {
        EXPECT_EQ(ports[i], t->hubs[i].port) << i;
        const std::string host = t->hubs[i].host;
        EXPECT_EQ(".invalid", host.substr(host.size() - 8)) << host;
    }
    EXPECT_EQ(3u, t->cmd_retry_times);
    // A read of a missing key stored the default.
    char value[SETTINGS_TEXT_SIZE] = "x";
    ASSERT_EQ(0, settings_get_str("res_query_setting.cdn_manager_addr", value));
    EXPECT_STREQ(t->hubs[5].host, value);
    settings_uninit();
}

TEST(HubTable, ReadsSettingsCutsLongHostsAndKeepsDefaultsForBadNumbers) {
    ASSERT_EQ(0, settings_init());
    const std::string long_host(100, 'h');
    settings_set_str("res_query_setting.tracker_addr", long_host.c_str());
    settings_set_int("res_query_setting.tracker_port", 9001);
    // 70000 does not fit a 16-bit port and -5 is negative. Both are dropped in favour of the
    // built-in port, not cut down or wrapped: 70000 taken modulo 65536 would have given 4464.
    settings_set_int("res_query_setting.shub_port", 70000);
    settings_set_int("res_query_setting.phub_port", -5);
    settings_set_int("res_query_setting.cmd_retry_times", -1);
    ASSERT_EQ(0, res_query_load_settings());
    const RES_QUERY_HUB_TABLE* t = res_query_get_hub_table();
    // A host keeps its first 63 characters. The 100-character setting is shortened, not replaced
    // by the default, unlike a bad port.
    EXPECT_EQ(long_host.substr(0, 63), t->hubs[3].host);
    EXPECT_EQ(9001u, t->hubs[3].port);
    EXPECT_EQ(3076u, t->hubs[0].port);
    EXPECT_EQ(3076u, t->hubs[1].port);
    EXPECT_EQ(3u, t->cmd_retry_times);
    // Zero is a legitimate retry count, so it must not be mistaken for a missing value and
    // replaced by 3. The pointer t from the first load is used again here, which relies on a
    // reload updating the same table in place.
    settings_set_int("res_query_setting.cmd_retry_times", 0);
    ASSERT_EQ(0, res_query_load_settings());
    EXPECT_EQ(0u, t->cmd_retry_times);
    // Hub types map onto the table's entries.
    EXPECT_EQ(&t->hubs[5], res_query_hub_host(t, RES_QUERY_HUB_CDN_MANAGER));
    EXPECT_EQ(&t->hubs[6], res_query_hub_host(t, RES_QUERY_HUB_EMULE_HUB));
    // A type without a hub gives a null pointer, so callers have to check before they use the
    // entry.
    EXPECT_EQ(nullptr, res_query_hub_host(t, 6));
    settings_uninit();
}

// ---- HTTP head ----

TEST_F(HubCodec, HttpHeadForEachHubTypeAndTheCarrierProxyForm) {
    // Hub types are not table indexes. Type 5 is the emule hub, which is entry 6 with port 4006,
    // and type 9 is the CDN manager, which is entry 5 with port 4005. The three arrays here run in
    // parallel by type.
    const uint32_t types[] = {0, 1, 2, 3, 4, 5, 9};
    const char* hosts[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "emule_hub", "cdn_manager"};
    const uint32_t ports[] = {4000, 4001, 4002, 4003, 4004, 4006, 4005};
    for (size_t i = 0; i < 7; ++i) {
        char buf[1024];
        // Goes in as the capacity of buf and comes back as the length of the head, so it has to be
        // set again for each call.
        int32_t len = sizeof buf;
        ASSERT_EQ(0, res_query_build_http_header(buf, &len, 44, types[i]));
        EXPECT_EQ(post_head(std::string(hosts[i]) + ".test", ports[i], 44), std::string(buf, len));
    }
    // The gaps around the valid types: 6 to 8 lie between the emule hub and the CDN manager, and
    // 10 is just past the last.
    for (uint32_t bad : {6u, 7u, 8u, 10u}) {
        char buf[1024];
        int32_t len = sizeof buf;
        EXPECT_EQ(-1, res_query_build_http_header(buf, &len, 44, bad));
    }
    // Forty bytes cannot hold even the request line and the Host line, and the builder has to
    // report -1 instead of returning a head that was cut short.
    char small[40];
    int32_t small_len = sizeof small;
    EXPECT_EQ(-1, res_query_build_http_header(small, &small_len, 44, 0));

    // The proxy flag is combined with another network bit, so the builder has to test for the bit
    // and not compare the whole value. In this form X-Online-Host replaces Host and the User-Agent
    // line is left out.
    pw_set_network_type(PW_NET_TYPE_WAP_PROXY | PW_NET_TYPE_CELLULAR);
    char buf[1024];
    int32_t len = sizeof buf;
    ASSERT_EQ(0, res_query_build_http_header(buf, &len, 60, 3));
    EXPECT_EQ(
        "POST http://tracker.test:4003/ HTTP/1.1\r\nX-Online-Host: tracker.test:4003\r\nContent-Length: 60\r\n"
        "Content-Type: application/octet-stream\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
        std::string(buf, len));
}

// ---- builders ----

struct BuildCase {
    // Printed with a failing comparison, as the cases share one loop.
    std::string name;
    // The sequence number is handed out separately because the builder picks it. The expected
    // header can only be written once the call has returned.
    std::function<int32_t(char**, uint32_t*, uint32_t*)> build;  // (packet, len, seq out)
    std::string host;
    uint32_t port;
    uint32_t version;
    // Builds the expected plain body. It is a function so that it runs inside the loop, next to
    // the build call it belongs to.
    std::function<B()> body;
};

// Each case pairs a request struct with the same command written out by hand. The loop compares
// the HTTP head, the packet size and the deciphered packet, so a field that is moved, widened or
// left out makes the two hex texts differ.
TEST_F(HubCodec, BuildersWriteTheExactBytesThatTheFakeHubDecodes) {
    const RES_QUERY_HUB_TABLE* t = res_query_get_hub_table();
    const std::string url = "http://files.example.invalid/a%20b.bin";
    const std::string referrer = "http://www.example.invalid/";
    const std::string local = "http://127.0.0.1";
    const Bytes cid = filled(20, 0x10), gcid = filled(20, 0x40), info_hash = filled(20, 0x70);

    // The lambdas capture the locals above by reference, and the requests point into those strings
    // without copying them. The cases must therefore not outlive this function.
    std::vector<BuildCase> cases;
    cases.push_back({"shub by url",
                     [&](char** p, uint32_t* l, uint32_t* seq) {
                         RES_QUERY_SHUB_REQ r{};
                         // With no flags the query goes by URL: the flag byte is 0, the URL
                         // follows, and the place of the cid holds just a zero length. The wanted
                         // number is written as 32 bits but the bonus number as a single byte.
                         r.flags = 0;
                         r.url = url.data();
                         r.url_len = static_cast<uint32_t>(url.size());
                         r.file_size = 0;
                         r.second_url = url.data();
                         r.second_url_len = static_cast<uint32_t>(url.size());
                         r.wanted_res_num = 20;
                         r.bonus_res_num = 20;
                         r.query_count = 3;
                         r.referrer = referrer.data();
                         r.referrer_len = static_cast<uint32_t>(referrer.size());
                         const int32_t ret = res_query_build_shub_query(t, p, l, &r);
                         *seq = r.seq;
                         return ret;
                     },
                     "shub.test", 4000, 54,
                     [&] {
                         B b;
                         b.u32(0).u16(0).u16(2001).u8(0).text(url).u32(0).u64(0).text(url).u32(20).u8(20);
                         b.text(peer_id_).append(ip()).u8(107).u32(3).u8(0).text(referrer).text(partner());
                         return b.u32(0x10000000);
                     }});
    cases.push_back({"shub by cid with gcid (file information)",
                     [&](char** p, uint32_t* l, uint32_t* seq) {
                         RES_QUERY_SHUB_REQ r{};
                         // The three flags add up to the byte 7 in the body. With the gcid flag
                         // set, the gcid takes the place of the URL, so r.url can stay null here.
                         r.flags = RES_QUERY_SHUB_FLAG_CID | RES_QUERY_SHUB_FLAG_FILE_INFO | RES_QUERY_SHUB_FLAG_GCID;
                         std::memcpy(r.gcid, gcid.data(), 20);
                         std::memcpy(r.cid, cid.data(), 20);
                         // Needs more than 32 bits, so a size that was cut to its lower half on
                         // the way would be noticed.
                         r.file_size = 0x123456789ull;
                         r.second_url = local.data();
                         r.second_url_len = static_cast<uint32_t>(local.size());
                         r.wanted_res_num = 1;
                         r.bonus_res_num = 20;
                         r.referrer = local.data();
                         r.referrer_len = static_cast<uint32_t>(local.size());
                         const int32_t ret = res_query_build_shub_query(t, p, l, &r);
                         *seq = r.seq;
                         return ret;
                     },
                     "shub.test", 4000, 54,
                     [&] {
                         B b;
                         b.u32(0).u16(0).u16(2001).u8(7).text(gcid).text(cid).u64(0x123456789ull).text(local);
                         b.u32(1).u8(20).text(peer_id_).append(ip()).u8(107).u32(0).u8(0).text(local);
                         return b.text(partner()).u32(0x10000000);
                     }});
    cases.push_back({"shub by cid without gcid",
                     [&](char** p, uint32_t* l, uint32_t* seq) {
                         RES_QUERY_SHUB_REQ r{};
                         // The cid flag alone gives the byte 1, and the URL comes before the cid,
                         // because there is no gcid to stand in for it.
                         r.flags = RES_QUERY_SHUB_FLAG_CID;
                         r.url = local.data();
                         r.url_len = static_cast<uint32_t>(local.size());
                         std::memcpy(r.cid, cid.data(), 20);
                         r.file_size = 5;
                         r.second_url = local.data();
                         r.second_url_len = static_cast<uint32_t>(local.size());
                         r.wanted_res_num = 20;
                         r.bonus_res_num = 20;
                         r.query_count = 1;
                         r.referrer = local.data();
                         r.referrer_len = static_cast<uint32_t>(local.size());
                         const int32_t ret = res_query_build_shub_query(t, p, l, &r);
                         *seq = r.seq;
                         return ret;
                     },
                     "shub.test", 4000, 54,
                     [&] {
                         B b;
                         b.u32(0).u16(0).u16(2001).u8(1).text(local).text(cid).u64(5).text(local).u32(20).u8(20);
                         b.text(peer_id_).append(ip()).u8(107).u32(1).u8(0).text(local).text(partner());
                         return b.u32(0x10000000);
                     }});
    cases.push_back({"phub",
                     [&](char** p, uint32_t* l, uint32_t* seq) {
                         RES_QUERY_PHUB_REQ r{};
                         std::memcpy(r.cid, cid.data(), 20);
                         std::memcpy(r.gcid, gcid.data(), 20);
                         r.file_size = 1000000;
                         // Goes out as one byte in the phub command, whereas the shub command
                         // writes its wanted number in four.
                         r.wanted_peer_num = 20;
                         r.value = 4;
                         const int32_t ret = res_query_build_phub_query(t, p, l, &r);
                         *seq = r.seq;
                         return ret;
                     },
                     "phub.test", 4001, 65,
                     [&] {
                         B b;
                         b.u8(59).text(peer_id_).text(cid).u64(1000000).text(gcid).u32(107).append(ip()).u32(0);
                         b.u8(20).u8(4).u32(0).u32(0).u32(105).u32(0).u16(0).u8(1).text(partner());
                         return b.u32(0x10000000);
                     }});
    cases.push_back({"peer tracker",
                     [&](char** p, uint32_t* l, uint32_t* seq) {
                         RES_QUERY_TRACKER_REQ r{};
                         r.context = 0xABCD;
                         std::memcpy(r.gcid, gcid.data(), 20);
                         r.file_size = 77;
                         r.value = 20;
                         // Already in network byte order, so the expected body adds it with raw,
                         // while the port after it is written as a number. The local address from
                         // ip() is a separate field earlier in the same body.
                         r.address = inet_addr("10.1.2.3");
                         // The three ports have different values, so exchanging any two of them
                         // changes the packet: 1080 follows the local address, 8080 follows the
                         // given address, and 3027 comes near the end.
                         r.port = 8080;
                         r.tcp_port = 1080;
                         r.udp_port = 3027;
                         const int32_t ret = res_query_build_tracker_query(t, p, l, &r);
                         *seq = r.seq;
                         return ret;
                     },
                     "tracker.test", 4003, 65,
                     [&] {
                         const uint32_t addr = inet_addr("10.1.2.3");
                         B b;
                         b.u8(22).u32(0xABCD).u8(1).text(gcid).u64(77).text(peer_id_).append(ip()).u16(1080);
                         b.u8(20).u32(0).u8(0).u64(0).u32(107).u32(0).raw(&addr, 4).u16(8080).u32(105).u16(3027);
                         return b.u8(1).text(partner()).u32(0x10000000);
                     }});
    cases.push_back({"BitTorrent hub",
                     [&](char** p, uint32_t* l, uint32_t* seq) {
                         RES_QUERY_BT_HUB_REQ r{};
                         std::memcpy(r.info_hash, info_hash.data(), 20);
                         r.value = 9;
                         r.file_index = 4;
                         // The value 5 is expected as the byte 1 in the packet, so the field is
                         // not copied through as it stands.
                         r.flag = 5;
                         const int32_t ret = res_query_build_bt_hub_query(t, p, l, &r);
                         *seq = r.seq;
                         return ret;
                     },
                     "bt_hub.test", 4004, 54,
                     [&] {
                         B b;
                         return b.u32(0).u16(0).u16(4001).text(peer_id_).text(info_hash).u32(9).u32(4).u8(1);
                     }});

    std::vector<Bytes> packets, expected;
    for (const auto& c : cases) {
        // Each builder allocates its own buffer, and split below releases it. The assertion above
        // split stops the test before a buffer that was not produced is used.
        char* buf = nullptr;
        uint32_t len = 0, seq = 0;
        ASSERT_EQ(0, c.build(&buf, &len, &seq)) << c.name;
        const B body = c.body();
        // The enciphered length is needed twice: in the packet header, and with 12 added as the
        // Content-Length. A 35-byte body, for example, would give 48 and 60.
        const uint32_t cipher = res_query_cipher_len(static_cast<uint32_t>(body.b.size()));
        Built b = split(buf, len);
        EXPECT_EQ(post_head(c.host, c.port, 12 + cipher), b.head) << c.name;
        EXPECT_EQ(12 + cipher, b.packet.size()) << c.name;
        B header;
        // The oracle leaves the header untouched when it deciphers, so the expected packet carries
        // the enciphered length, not the size of the plain body that follows.
        header.u32(c.version).u32(seq).u32(cipher);
        Bytes want = header.b;
        want.insert(want.end(), body.b.begin(), body.b.end());
        packets.push_back(b.packet);
        expected.push_back(want);
    }
    const auto plain = fake_hub_batch("decrypt", packets);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(test_util::hex(expected[i]), plain[i]) << cases[i].name;
    // The fake hub's own decoder reads every command to its end.
    std::vector<Bytes> deciphered;
    // A second pass through the fake hub. The byte comparison above proves agreement with this
    // test's own layout, and the decoder proves that another reader finds the fields too; it
    // answers with an object per command it could read.
    for (const auto& h : plain) deciphered.push_back(from_hex(h));
    for (const auto& line : fake_hub_batch("decode", deciphered)) EXPECT_EQ('{', line[0]) << line;
}

// The request asks for 4, but on the carrier proxy the builder sends 7 in its place. The same
// input goes out unchanged on a direct connection, as the phub case above shows.
TEST_F(HubCodec, PhubOnTheCarrierProxySendsSeven) {
    pw_set_network_type(PW_NET_TYPE_WAP_PROXY);
    RES_QUERY_PHUB_REQ r{};
    r.wanted_peer_num = 20;
    r.value = 4;
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, res_query_build_phub_query(res_query_get_hub_table(), &buf, &len, &r));
    Built b = split(buf, len);
    EXPECT_NE(std::string::npos, b.head.find("X-Online-Host: phub.test:4001\r\n"));
    const auto decoded = fake_hub_batch("decode", {from_hex(fake_hub_batch("decrypt", {b.packet})[0])});
    EXPECT_NE(std::string::npos, decoded[0].find("\"value\": 7")) << decoded[0];
}

TEST_F(HubCodec, SequenceNumbersCountPerKind) {
    const RES_QUERY_HUB_TABLE* t = res_query_get_hub_table();
    // A zeroed request is enough here: null texts are accepted as long as their lengths are zero.
    // The number is read from the struct, where the builder leaves it.
    auto shub = [&] {
        RES_QUERY_SHUB_REQ r{};
        char* buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(0, res_query_build_shub_query(t, &buf, &len, &r));
        pw_free(buf);
        return r.seq;
    };
    auto bt = [&] {
        RES_QUERY_BT_HUB_REQ r{};
        char* buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(0, res_query_build_bt_hub_query(t, &buf, &len, &r));
        pw_free(buf);
        return r.seq;
    };
    // The kinds are interleaved on purpose. Two shub queries lie between b1 and b2, and b2 must
    // still be b1 + 1, which a counter shared by both kinds would break. The checks use
    // differences, so they hold wherever the counters start.
    const uint32_t s1 = shub(), b1 = bt(), s2 = shub(), s3 = shub(), b2 = bt();
    EXPECT_EQ(s1 + 1, s2);
    EXPECT_EQ(s2 + 1, s3);
    EXPECT_EQ(b1 + 1, b2);
}

TEST_F(HubCodec, ShubRefusesTextsAbove1024Bytes) {
    const RES_QUERY_HUB_TABLE* t = res_query_get_hub_table();
    // The limit includes 1024 itself. Each text is pushed over it alone, so every one of the three
    // checks is exercised separately.
    const std::string ok(1024, 'u'), too_long(1025, 'u');
    struct Case {
        const std::string* url;
        const std::string* second;
        const std::string* referrer;
        int32_t want;
    } cases[] = {{&ok, &ok, &ok, 0}, {&too_long, &ok, &ok, -1}, {&ok, &too_long, &ok, -1}, {&ok, &ok, &too_long, -1}};
    for (const auto& c : cases) {
        RES_QUERY_SHUB_REQ r{};
        r.url = c.url->data();
        r.url_len = static_cast<uint32_t>(c.url->size());
        r.second_url = c.second->data();
        r.second_url_len = static_cast<uint32_t>(c.second->size());
        r.referrer = c.referrer->data();
        r.referrer_len = static_cast<uint32_t>(c.referrer->size());
        char* buf = nullptr;
        uint32_t len = 0;
        EXPECT_EQ(c.want, res_query_build_shub_query(t, &buf, &len, &r));
        if (c.want == 0) {
            // All three texts of 1024 bytes are inside the packet, so none was shortened to fit.
            EXPECT_GT(len, 3 * 1024u);
            pw_free(buf);
        } else {
            // A refused request leaves the caller's pointer null, so there is nothing to free on
            // failure.
            EXPECT_EQ(nullptr, buf);
        }
    }
    // A length without a pointer is refused, unlike the zeroed request above, where the length is
    // zero as well.
    RES_QUERY_SHUB_REQ missing{};
    missing.url_len = 4;  // no text behind the length
    char* buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(-1, res_query_build_shub_query(t, &buf, &len, &missing));
    EXPECT_EQ(-1, res_query_build_shub_query(t, &buf, &len, nullptr));
}

// This command is a plain GET with no packet behind it, so the whole buffer is compared as text
// and nothing is deciphered. The gcid is written as 40 uppercase hex digits, starting with A0 and
// ending with B3 for the 20 rising bytes.
TEST_F(HubCodec, CdnManagerGetText) {
    const Bytes gcid = filled(20, 0xA0);
    RES_QUERY_CDN_MANAGER_REQ r{};
    std::memcpy(r.gcid, gcid.data(), 20);
    const std::string hex = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
    char* buf = nullptr;
    uint32_t len = 0;
    ASSERT_EQ(0, res_query_build_cdn_manager_query(res_query_get_hub_table(), &buf, &len, &r));
    EXPECT_EQ("GET /getCdnresource_common?ver=2000&gcid=" + hex +
                  " HTTP/1.1\r\nHost: cdn_manager.test:4005\r\nUser-Agent: Mozilla/4.0\r\nConnection: "
                  "Keep-Alive\r\nAccept: */*\r\n\r\n",
              std::string(buf, len));
    pw_free(buf);
    // On the proxy the connection is closed after the reply instead of kept alive, in addition to
    // the change of the host line and the missing User-Agent. The first buffer has been freed by
    // now, so buf can be reused.
    pw_set_network_type(PW_NET_TYPE_WAP_PROXY);
    ASSERT_EQ(0, res_query_build_cdn_manager_query(res_query_get_hub_table(), &buf, &len, &r));
    EXPECT_EQ("GET /getCdnresource_common?ver=2000&gcid=" + hex +
                  " HTTP/1.1\r\nX-Online-Host: cdn_manager.test:4005\r\nConnection: Close\r\nAccept: */*\r\n\r\n",
              std::string(buf, len));
    pw_free(buf);
}

// ---- decoders ----

// Replies as the hub writes them (plain, deciphered).
B server_res(const std::string& url, const std::string& referrer, uint8_t kind) {
    B r;
    r.text(url).text(referrer).u32(0).u8(0).u32(0).u8(0).u8(0).u8(0).u32(0).u8(0).u32(0).u8(0).u8(kind);
    return r;
}

// The parts of a shub reply that the tests vary. Lengths and counts are kept apart from the data
// they describe, so a test can change one and leave the other. The defaults make a well-formed
// reply.
struct ShubSpec {
    std::vector<B> records = {server_res("http://a.invalid/f", "http://r.invalid/", 1),
                              server_res("http://b.invalid/f", "", 2)};
    uint32_t count = 2;
    uint32_t cid_len = 20, gcid_len = 20;
    // Two hashes of 20 bytes each.
    Bytes hashes = filled(40, 0x55);
    uint32_t hash_len = 40;
    std::string ext = ".mkv";
    uint32_t ext_len = 4;
};

// Lays out the successful form, with result byte 1. The marker values 0xB0B0, 0xC0C0 and 0xD0 are
// recognisable on purpose: if the decoder slips by one field, value_b, value_c or value_d picks up
// something else.
Bytes shub_reply(uint32_t seq, const ShubSpec& s) {
    B b;
    b.u32(0).u16(0).u16(2002).u8(1).u64(123456789).u32(s.cid_len).raw(filled(s.cid_len, 1)).u64(0).u32(s.count);
    // Each record goes in with its own length in front, which lets a decoder skip bytes it does
    // not know at the end of a record.
    for (const auto& r : s.records) b.record(r);
    b.u8(0).u32(s.gcid_len).raw(filled(s.gcid_len, 0x21)).u32(262144).u32(0xB0B0).u8(0);
    b.u32(s.hash_len).raw(s.hashes).raw("\0\0\0\0", 4);
    b.u32(0).u32(0xC0C0).u32(0).u32(0).u32(0).u8(0).u32(0).u8(0).u8(0xD0).u8(0).u8(0).u8(0);
    b.u32(s.ext_len).raw(s.ext).u32(0).u8(0).u8(0);
    return packet(54, seq, b);
}

// A phub peer in its long or short form. Both start alike, with the id, a counted run of bytes to
// skip, the address and the TCP port. Nothing in that common part names the form, so it can only
// be told from what is left of the record: a single byte, or the UDP port, further fields and a
// tail.
B phub_peer(const std::string& id, uint16_t tcp, bool short_form, uint32_t cap, uint32_t skip = 0) {
    B r;
    // The address contains zero bytes, so its length is given explicitly; as a plain C string it
    // would end after the first byte.
    r.text(id).u32(skip).raw(filled(skip, 0)).raw("\x7f\x00\x00\x01", 4).u16(tcp);
    if (short_form) return r.u8(static_cast<uint8_t>(cap));
    return r.u16(static_cast<uint16_t>(tcp + 1)).u8(3).u8(0).u32(cap).raw("tail", 4);
}

// The byte after the command is the result, and here 0 means success, the reverse of the shub
// reply, where 1 does. The count is passed separately from the peers so that it can overstate
// them.
Bytes phub_reply(uint32_t seq, const std::vector<B>& peers, uint32_t count, uint32_t gcid_len = 20) {
    B b;
    b.u8(60).u8(0).u32(20).raw(filled(20, 1)).u64(999).u32(gcid_len).raw(filled(gcid_len, 2)).u8(0).u32(count);
    for (const auto& p : peers) b.record(p);
    b.u32(0).u16(0);
    return packet(65, seq, b);
}

// Tracker peers have a fixed layout: with a 16-byte id each takes 4 + 16 + 4 + 2 + 2 + 1 + 1 + 4 =
// 34 bytes. An id_len other than 16 changes the stated length but not the bytes that follow it.
B tracker_peer(const std::string& id, uint16_t tcp, uint32_t id_len = 16) {
    B r;
    return r.u32(id_len).raw(id).raw("\x0a\x00\x00\x02", 4).u16(tcp).u16(tcp + 1).u8(9).u8(0).u32(0x8000);
}

// Unlike the phub records, the peers are joined without a length in front of each. The ten bytes
// after them are required, even when there are no peers.
Bytes tracker_reply(uint32_t seq, const std::vector<B>& peers, uint32_t count) {
    B b;
    b.u8(236).u8(0).u32(count);
    for (const auto& p : peers) b.append(p);
    b.u32(0).u32(0xEEEE).u16(0);
    return packet(65, seq, b);
}

// The stated hash length and the number of hash bytes really written are separate arguments, so a
// reply can claim more than it holds.
Bytes bt_reply(uint32_t seq, uint32_t cid_len, uint32_t hash_len, uint32_t hashes_present) {
    B b;
    b.u32(0).u16(0).u16(4002).u8(1).u32(1).u64(4096).u32(cid_len).raw(filled(cid_len, 5)).u32(20);
    b.raw(filled(20, 6)).u32(16384).u32(0x4848).u32(0x4949).u32(hash_len).raw(filled(hashes_present, 7));
    return packet(54, seq, b);
}

// Decodes from an exact-size heap copy, so that a read past the end is caught.
template <typename Reply, typename Fn>
int32_t decode_exact(const Bytes& data, Reply* reply, Fn decode) {
    // The heap block has exactly the size of the data, with no spare capacity to hide an overrun.
    // It is gone when this returns, so callers look at the result and at fields stored in the
    // reply and do not walk its records.
    std::vector<char> copy(data.begin(), data.end());
    // An empty vector may return a null pointer, which a decoder refuses as a bad argument. The
    // empty text keeps a zero-length reply on the length check instead.
    return decode(copy.empty() ? "" : copy.data(), static_cast<uint32_t>(copy.size()), reply);
}

TEST(HubReply, ShubFoundWithResourcesAndBlockHashes) {
    ShubSpec s;
    const Bytes p = shub_reply(17, s);
    // Deliberately left uninitialised, as in the other reply tests: the decoder has to set the
    // fields and cannot count on a zeroed struct.
    RES_QUERY_SHUB_REPLY r;
    ASSERT_EQ(0, res_query_decode_shub_reply(reinterpret_cast<const char*>(p.data()), p.size(), &r));
    EXPECT_EQ(17u, r.seq);
    EXPECT_EQ(2002, r.cmd);
    EXPECT_EQ(1, r.result);
    EXPECT_EQ(123456789u, r.file_size);
    EXPECT_EQ(20u, r.cid_len);
    EXPECT_EQ(20u, r.gcid_len);
    EXPECT_EQ(0x21, r.gcid[0]);
    EXPECT_EQ(262144u, r.value_a);
    EXPECT_EQ(0xB0B0u, r.value_b);
    EXPECT_EQ(0xC0C0u, r.value_c);
    EXPECT_EQ(0xD0, r.value_d);
    EXPECT_STREQ(".mkv", r.ext);
    ASSERT_EQ(40u, r.block_hash_len);
    EXPECT_EQ(Bytes(s.hashes), Bytes(r.block_hashes, r.block_hashes + 40));
    EXPECT_EQ(2u, r.res_count);
    // The walk starts at offset 0 and each successful call moves the offset to the next record.
    // The texts are given as pointer and length, so they are read by length and not as C strings.
    uint32_t off = 0;
    RES_QUERY_SERVER_RES res;
    ASSERT_EQ(0, res_query_shub_next_res(&r, &off, &res));
    EXPECT_EQ("http://a.invalid/f", std::string(res.url, res.url_len));
    EXPECT_EQ("http://r.invalid/", std::string(res.referrer, res.referrer_len));
    EXPECT_EQ(1, res.res_kind);
    ASSERT_EQ(0, res_query_shub_next_res(&r, &off, &res));
    EXPECT_EQ("http://b.invalid/f", std::string(res.url, res.url_len));
    EXPECT_EQ(0u, res.referrer_len);
    EXPECT_EQ(2, res.res_kind);
    // After the last record the call returns -1, which is how a loop over the resources ends.
    EXPECT_EQ(-1, res_query_shub_next_res(&r, &off, &res));
    res_query_free_shub_reply(&r);
    // Freeing also clears the pointer, so a stale block hash pointer is not left in the reply.
    EXPECT_EQ(nullptr, r.block_hashes);
}

// With result 0 the body ends in a value x that decides what may follow. Too few bytes give 8193
// and bytes left over give -1, so the two kinds of bad length can be told apart.
TEST(HubReply, ShubNotFound) {
    struct Case {
        B tail;
        int32_t want;
    } cases[] = {
        {B().u32(1).u32(0), 0},         // x = 1 and a further u32
        {B().u32(0), 0},                // x = 0 alone
        {B().u32(1).u32(0).u8(0), -1},  // a byte left over
        {B().u32(0).u32(0), -1},        // x = 0 then more
        {B().u32(1).u16(0), 8193},      // short
        {B(), 8193},
    };
    for (const auto& c : cases) {
        B body;
        body.u32(0).u16(0).u16(2002).u8(0).append(c.tail);
        RES_QUERY_SHUB_REPLY r;
        EXPECT_EQ(c.want, decode_exact(packet(54, 1, body), &r, res_query_decode_shub_reply));
        if (c.want == 0) {
            EXPECT_EQ(0, r.result);
        }
        // Called after failed decodes as well, so a decoder that gives up early must still leave
        // the reply in a state that can be freed.
        res_query_free_shub_reply(&r);
    }
}

// Each case spoils one part of an otherwise good reply. The two cases that expect 0 mark the
// edges: a URL of 1023 bytes is still accepted, though 1024 is not, and extra bytes at the end of
// a record are skipped. The builders, by contrast, accept texts of 1024 bytes.
TEST(HubReply, ShubMalformedFieldsAreRefused) {
    struct Case {
        const char* name;
        std::function<void(ShubSpec&)> change;
        int32_t want;
    } cases[] = {
        {"cid length 19", [](ShubSpec& s) { s.cid_len = 19; }, 8193},
        {"gcid length 21", [](ShubSpec& s) { s.gcid_len = 21; }, 8193},
        {"extension of 16", [](ShubSpec& s) { s.ext = "0123456789abcdef", s.ext_len = 16; }, 8193},
        {"more records than present", [](ShubSpec& s) { s.count = 3; }, 8193},
        {"huge record count", [](ShubSpec& s) { s.count = 0xFFFFFFFF; }, 8193},
        {"url of 1024", [](ShubSpec& s) { s.records[0] = server_res(std::string(1024, 'u'), "", 0); }, 8193},
        {"referrer of 1024", [](ShubSpec& s) { s.records[1] = server_res("http://x/", std::string(1024, 'r'), 0); },
         8193},
        {"url of 1023", [](ShubSpec& s) { s.records[0] = server_res(std::string(1023, 'u'), "", 0); }, 0},
        {"record shorter than its fields",
         [](ShubSpec& s) {
             B r;
             s.records[0] = r.text("http://a/").text("").u32(0);
         },
         8193},
        {"record url length past the record",
         [](ShubSpec& s) {
             B r;
             s.records[0] = r.u32(500).raw("http://a/");
         },
         8193},
        {"record with extra bytes", [](ShubSpec& s) { s.records[0].raw("extra bytes"); }, 0},
        {"block hashes not whole", [](ShubSpec& s) { s.hashes = filled(21, 0), s.hash_len = 21; }, 8193},
        {"block hash length past the reply", [](ShubSpec& s) { s.hash_len = 4000; }, 8193},
    };
    for (const auto& c : cases) {
        // A fresh set of defaults for each case, so that one change does not carry over into the
        // next.
        ShubSpec s;
        c.change(s);
        RES_QUERY_SHUB_REPLY r;
        EXPECT_EQ(c.want, decode_exact(shub_reply(1, s), &r, res_query_decode_shub_reply)) << c.name;
        res_query_free_shub_reply(&r);
    }
}

TEST(HubReply, ShubExtensionThatCouldLeaveTheFolderIsDropped) {
    // Path separators of both kinds, an embedded NUL and a control character. The NUL case needs
    // its explicit length of 3, or the text would end after the first letter.
    for (const std::string& ext : std::vector<std::string>{"/../x", "a\\b", std::string("a\0b", 3), "\n"}) {
        ShubSpec s;
        s.ext = ext;
        s.ext_len = static_cast<uint32_t>(ext.size());
        RES_QUERY_SHUB_REPLY r;
        ASSERT_EQ(0, decode_exact(shub_reply(1, s), &r, res_query_decode_shub_reply));
        // The reply as a whole is still accepted; just the extension comes back empty.
        EXPECT_STREQ("", r.ext);
        res_query_free_shub_reply(&r);
    }
}

// The first peer has five bytes to skip before its address, which checks that the skip count is
// honoured in a good reply too. The second uses the short form.
TEST(HubReply, PhubPeersInBothRecordForms) {
    const Bytes p = phub_reply(
        3, {phub_peer("AAAAAAAAAAAA003V", 1080, false, 0x8000, 5), phub_peer("BBBBBBBBBBBB003V", 2080, true, 0x41)}, 2);
    RES_QUERY_PHUB_REPLY r;
    ASSERT_EQ(0, res_query_decode_phub_reply(reinterpret_cast<const char*>(p.data()), p.size(), &r));
    EXPECT_EQ(3u, r.seq);
    EXPECT_EQ(999u, r.file_size);
    EXPECT_EQ(2, r.gcid[0]);
    ASSERT_EQ(2u, r.peer_count);
    RES_QUERY_PEER peer;
    uint32_t off = 0;
    ASSERT_EQ(0, res_query_phub_next_peer(&r, &off, &peer));
    EXPECT_STREQ("AAAAAAAAAAAA003V", peer.peer_id);
    EXPECT_EQ(inet_addr("127.0.0.1"), peer.ip);
    EXPECT_EQ(1080, peer.tcp_port);
    EXPECT_EQ(1081, peer.udp_port);
    EXPECT_EQ(3, peer.peer_byte);
    EXPECT_EQ(0x8000u, peer.capability);
    ASSERT_EQ(0, res_query_phub_next_peer(&r, &off, &peer));
    EXPECT_STREQ("BBBBBBBBBBBB003V", peer.peer_id);
    EXPECT_EQ(2080, peer.tcp_port);
    // The short form carries no UDP port, so the decoder reports 0 and not a value left from the
    // previous peer, as the same struct is reused.
    EXPECT_EQ(0, peer.udp_port);
    EXPECT_EQ(0x41u, peer.capability);
    EXPECT_EQ(-1, res_query_phub_next_peer(&r, &off, &peer));
}

// A result other than 0 must end the reply, so a single further byte is refused with 8193. The
// record cases keep the outer length right and break the inside, which requires bounds checks
// against the record and not just against the reply.
TEST(HubReply, PhubMalformedRepliesAreRefused) {
    struct Case {
        const char* name;
        Bytes reply;
        int32_t want;
    } cases[] = {
        {"peer id of 15", phub_reply(1, {phub_peer("AAAAAAAAAAAA003", 1, false, 0)}, 1), 8193},
        {"gcid length 0", phub_reply(1, {}, 0, 0), 8193},
        {"count above the records", phub_reply(1, {phub_peer("AAAAAAAAAAAA003V", 1, false, 0)}, 2), 8193},
        {"skip count past the record", phub_reply(1, {B().text("AAAAAAAAAAAA003V").u32(100).raw("\1\2\3\4", 4)}, 1),
         8193},
        {"record without a port", phub_reply(1, {B().text("AAAAAAAAAAAA003V").u32(0).raw("\1\2\3\4", 4)}, 1), 8193},
        {"failure result, nothing more", packet(65, 1, B().u8(60).u8(2)), 0},
        {"failure result with bytes", packet(65, 1, B().u8(60).u8(2).u8(0)), 8193},
        {"no result", packet(65, 1, B().u8(60)), 8193},
    };
    for (const auto& c : cases) {
        RES_QUERY_PHUB_REPLY r;
        EXPECT_EQ(c.want, decode_exact(c.reply, &r, res_query_decode_phub_reply)) << c.name;
    }
}

// Peers are fetched by index here, not with a moving offset as in the phub reply, so peer 1 can be
// read without reading peer 0.
TEST(HubReply, TrackerPeersAndBoundedCounts) {
    const Bytes good =
        tracker_reply(8, {tracker_peer("CCCCCCCCCCCC003V", 1080), tracker_peer("DDDDDDDDDDDD003V", 1090)}, 2);
    RES_QUERY_TRACKER_REPLY r;
    ASSERT_EQ(0, res_query_decode_tracker_reply(reinterpret_cast<const char*>(good.data()), good.size(), &r));
    EXPECT_EQ(8u, r.seq);
    EXPECT_EQ(0xEEEEu, r.value_e);
    ASSERT_EQ(2u, r.peer_count);
    RES_QUERY_PEER peer;
    ASSERT_EQ(0, res_query_tracker_peer(&r, 1, &peer));
    EXPECT_STREQ("DDDDDDDDDDDD003V", peer.peer_id);
    EXPECT_EQ(1090, peer.tcp_port);
    EXPECT_EQ(1091, peer.udp_port);
    EXPECT_EQ(9, peer.peer_byte);
    EXPECT_EQ(inet_addr("10.0.0.2"), peer.ip);
    // Index 2 equals the count and is the first one out of range.
    EXPECT_EQ(-1, res_query_tracker_peer(&r, 2, &peer));

    // The count has to be checked against the bytes present. One too many and 0xFFFFFFFF give the
    // same 8193, so an overflow in a size worked out from the count must not let the larger one
    // through. In the last case the count is 0 and just the closing 16-bit field is absent.
    struct Case {
        const char* name;
        Bytes reply;
        int32_t want;
    } cases[] = {
        {"count above the records", tracker_reply(1, {tracker_peer("CCCCCCCCCCCC003V", 1)}, 2), 8193},
        {"huge count", tracker_reply(1, {tracker_peer("CCCCCCCCCCCC003V", 1)}, 0xFFFFFFFF), 8193},
        {"peer id length 15", tracker_reply(1, {tracker_peer("CCCCCCCCCCCC003V", 1, 15)}, 1), 8193},
        {"no peers", tracker_reply(1, {}, 0), 0},
        {"short tail", packet(65, 1, B().u8(236).u8(0).u32(0).u32(0).u32(1)), 8193},
    };
    for (const auto& c : cases) {
        RES_QUERY_TRACKER_REPLY t;
        EXPECT_EQ(c.want, decode_exact(c.reply, &t, res_query_decode_tracker_reply)) << c.name;
    }
}

// Uses different fill bytes for the cid, 5, and the hashes, 7, so that a mix-up of the two areas
// shows in their first byte.
TEST(HubReply, BitTorrentHubReplies) {
    const Bytes good = bt_reply(4, 20, 40, 40);
    RES_QUERY_BT_HUB_REPLY r;
    ASSERT_EQ(0, res_query_decode_bt_hub_reply(reinterpret_cast<const char*>(good.data()), good.size(), &r));
    EXPECT_EQ(4u, r.seq);
    EXPECT_EQ(1, r.result);
    EXPECT_EQ(1u, r.value_f);
    EXPECT_EQ(4096u, r.file_size);
    EXPECT_EQ(5, r.cid[0]);
    EXPECT_EQ(20u, r.gcid_len);
    EXPECT_EQ(16384u, r.value_g);
    EXPECT_EQ(0x4848u, r.value_h);
    EXPECT_EQ(0x4949u, r.value_i);
    EXPECT_EQ(40u, r.block_hash_len);
    EXPECT_EQ(7, static_cast<uint8_t>(r.block_hashes[0]));

    // Result 0 and a zero after result 1 both end the reply early and still count as success. A
    // claim of 60 hash bytes with 40 present gives -1, where the shub decoder gives 8193 for the
    // same kind of fault; 30 bytes are all present but are not a multiple of 20.
    struct Case {
        const char* name;
        Bytes reply;
        int32_t want;
    } cases[] = {
        {"result 0", packet(54, 1, B().u32(0).u16(0).u16(4002).u8(0)), 0},
        {"no ids", packet(54, 1, B().u32(0).u16(0).u16(4002).u8(1).u32(0)), 0},
        {"no F", packet(54, 1, B().u32(0).u16(0).u16(4002).u8(1)), 8193},
        {"cid length 19", bt_reply(1, 19, 0, 0), 8193},
        {"hashes past the reply", bt_reply(1, 20, 60, 40), -1},
        {"hashes not whole", bt_reply(1, 20, 30, 30), 8193},
        {"no hashes", bt_reply(1, 20, 0, 0), 0},
    };
    for (const auto& c : cases) {
        RES_QUERY_BT_HUB_REPLY b;
        EXPECT_EQ(c.want, decode_exact(c.reply, &b, res_query_decode_bt_hub_reply)) << c.name;
    }
}

// The full packet is 24 bytes: a 12-byte header, then 4, 2, 2 and 4. A length of 17 ends in the
// middle of the first 16-bit field.
TEST(HubReply, Reply1006) {
    const Bytes p = packet(54, 1, B().u32(0).u16(0).u16(1006).u32(7));
    EXPECT_EQ(0, res_query_decode_1006_reply(reinterpret_cast<const char*>(p.data()), p.size()));
    EXPECT_EQ(8193, res_query_decode_1006_reply(reinterpret_cast<const char*>(p.data()), 17));
}

// Every cut of every good reply fails cleanly: nothing is read past the cut
// (exact-size copies under the address sanitizer) and nothing succeeds that
// lacks a field.
TEST(HubReply, EveryTruncationFailsWithoutReadingPastTheEnd) {
    ShubSpec s;
    const Bytes shub = shub_reply(1, s);
    const Bytes phub = phub_reply(1, {phub_peer("AAAAAAAAAAAA003V", 1, false, 0)}, 1);
    const Bytes tracker = tracker_reply(1, {tracker_peer("CCCCCCCCCCCC003V", 1)}, 1);
    const Bytes bt = bt_reply(1, 20, 40, 40);
    // Stops one short of the full size, as the complete reply would succeed. The check is for any
    // failure code, since the code depends on where the cut falls.
    for (size_t cut = 0; cut < shub.size(); ++cut) {
        RES_QUERY_SHUB_REPLY r;
        EXPECT_NE(0, decode_exact(Bytes(shub.begin(), shub.begin() + cut), &r, res_query_decode_shub_reply)) << cut;
        // The reply was uninitialised before the call, so this shows that a failed decode clears
        // the pointer and leaves no allocation with the caller.
        EXPECT_EQ(nullptr, r.block_hashes);
    }
    for (size_t cut = 0; cut < phub.size(); ++cut) {
        RES_QUERY_PHUB_REPLY r;
        EXPECT_NE(0, decode_exact(Bytes(phub.begin(), phub.begin() + cut), &r, res_query_decode_phub_reply)) << cut;
    }
    for (size_t cut = 0; cut < tracker.size(); ++cut) {
        RES_QUERY_TRACKER_REPLY r;
        EXPECT_NE(0, decode_exact(Bytes(tracker.begin(), tracker.begin() + cut), &r, res_query_decode_tracker_reply))
            << cut;
    }
    for (size_t cut = 0; cut < bt.size(); ++cut) {
        RES_QUERY_BT_HUB_REPLY r;
        EXPECT_NE(0, decode_exact(Bytes(bt.begin(), bt.begin() + cut), &r, res_query_decode_bt_hub_reply)) << cut;
    }
    RES_QUERY_SHUB_REPLY r;
    // A null buffer with a length and a null reply are both bad arguments, reported as -1 and not
    // as the 8193 of a short reply.
    EXPECT_EQ(-1, res_query_decode_shub_reply(nullptr, 10, &r));
    EXPECT_EQ(-1, res_query_decode_shub_reply("x", 1, nullptr));
}

// Replies enciphered by the fake hub's AES come back through our envelope to
// the same fields.
TEST(HubReply, EnciphersByTheFakeHubAndDecodesHere) {
    ShubSpec s;
    const auto out = fake_hub_batch("encrypt", {shub_reply(21, s)});
    Bytes shub = from_hex(out[0]);
    uint32_t len = static_cast<uint32_t>(shub.size());
    // Updates len to the plain size, and that is the length the decoder must get. The vector keeps
    // its enciphered size, so passing shub.size() would hand the padding over as reply bytes.
    ASSERT_EQ(0, res_query_decrypt(reinterpret_cast<char*>(shub.data()), &len));
    RES_QUERY_SHUB_REPLY r;
    ASSERT_EQ(0, res_query_decode_shub_reply(reinterpret_cast<const char*>(shub.data()), len, &r));
    EXPECT_EQ(21u, r.seq);
    EXPECT_EQ(2u, r.res_count);
    EXPECT_STREQ(".mkv", r.ext);
    res_query_free_shub_reply(&r);
}

}  // namespace
