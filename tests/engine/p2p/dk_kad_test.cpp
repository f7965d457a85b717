// Kad messages over UDP on 127.0.0.1 against packets built here by hand:
// hellos, bootstrap answers, find requests and answers (plain and packed), a
// source search that finds two sources, what is published, and malformed
// packets.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "engine/p2p/dk_kad.h"
#include "engine/p2p/dk_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

namespace {

using namespace std::chrono_literals;
using dktest::bytes;
using dktest::DkEngineTest;
using dktest::UdpPeer;

std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// These helpers copy a value as it lies in memory. Kad numbers go low byte first, so the packets
// come out right on a little-endian host: u16(4662) is 0x1236 and gives 36 12.
std::string u16(uint16_t v) { return bytes(&v, 2); }
std::string u32(uint32_t v) { return bytes(&v, 4); }
std::string u64(uint64_t v) { return bytes(&v, 8); }
// A 16-byte id as Kad writes it: each group of four bytes reversed.
std::string kid(const std::string& id) {
    std::string out;
    // "CONTACT-ID-00001" becomes "TNOC-TCA0-DI1000". Applying it twice gives the id back.
    for (int w = 0; w < 4; ++w)
        for (int b = 3; b >= 0; --b) out += id[w * 4 + b];
    return out;
}
// One contact takes 25 bytes: id 16, address 4, UDP port 2, TCP port 2, version 1. The size checks
// below count on this.
std::string entry(const std::string& id, uint16_t udp, uint16_t tcp, uint8_t version) {
    return kid(id) + u32(0x7F000001) + u16(udp) + u16(tcp) + u8(version);
}
// A tag is its type, the length of its name, the name and the value. Type 3 holds four bytes and
// type 8 holds two.
std::string tag_u32(uint8_t name, uint32_t v) { return u8(3) + u16(1) + u8(name) + u32(v); }
std::string tag_u16(uint8_t name, uint16_t v) { return u8(8) + u16(1) + u8(name) + u16(v); }

std::string deflate(const std::string& in) {
    // compressBound gives the largest size the result can have; compress then sets n to the real
    // one and the string is cut to it.
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    compress(reinterpret_cast<Bytef*>(&out[0]), &n, reinterpret_cast<const Bytef*>(in.data()), in.size());
    out.resize(n);
    return out;
}

// Stands in for the engine's decompressor. out_length holds the room in the buffer on entry and
// the unpacked size on success; on failure it is left alone and -1 is returned.
int32_t zlib_inflate(uint8_t* out, uint32_t* out_length, const uint8_t* in, uint32_t in_length) {
    uLongf n = *out_length;
    const int rc = uncompress(out, &n, in, in_length);
    if (rc != Z_OK) return -1;
    *out_length = static_cast<uint32_t>(n);
    return 0;
}

const std::string kFile = "FILEHASH-0123456";  // 16 bytes
int owner;

struct Source {
    std::string id;
    uint32_t ip;
    uint16_t port;
};
std::mutex g_mutex;
std::vector<Source> g_sources;

// The id and both numbers are copied out during the call, so nothing kept here points into the
// caller's data. A missing tag is recorded as 0.
void on_source(void*, const uint8_t* id, ED2K_TAG_LIST* tags) {
    ED2K_TAG* ip = ed2k_tag_list_find(tags, DK_KAD_TAG_SOURCEIP);
    ED2K_TAG* port = ed2k_tag_list_find(tags, DK_KAD_TAG_SOURCEPORT);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sources.push_back(Source{bytes(id, 16), ip ? static_cast<uint32_t>(ip->value.number) : 0,
                               port ? static_cast<uint16_t>(port->value.number) : uint16_t{0}});
}
// Says that every file is ours, which is what allows a search to publish.
int32_t has_file(void*) { return 1; }

class DkKad : public DkEngineTest {
  protected:
    void SetUp() override {
        DkEngineTest::SetUp();
        {
            std::lock_guard<std::mutex> lock(g_mutex);
            g_sources.clear();
        }
        // Set before init(), so that no packet can reach the node without a decompressor in place.
        ASSERT_EQ(0, pw_set_override(PW_SLOT_DECOMPRESS, reinterpret_cast<PW_OVERRIDE_FUNC>(&zlib_inflate)));
        init();
        run([&] {
            // With a private address no publish tags are made; a test that wants publishing sets a
            // public one itself.
            pw_set_local_ip(htonl(0xC0A80105));  // 192.168.1.5: private
            dk_set_kad_source_callback(on_source);
            // The size needs more than 32 bits, so that requests must carry it in full. The last
            // argument 1 selects Kad.
            ASSERT_EQ(0, dk_start_search(reinterpret_cast<const uint8_t*>(kFile.data()), 16, &owner, 5000000000ull, 1));
            own_ = bytes(dk_rt_get_own_id(dk_rt_get(1)), 16);
            port_ = dk_get_socket(1)->local_port;
        });
    }
    void TearDown() override {
        // The address and the decompressor are settings of the whole process, so both are put back
        // for the tests that follow.
        run([] { pw_set_local_ip(0); });
        pw_set_override(PW_SLOT_DECOMPRESS, nullptr);
        DkEngineTest::TearDown();
    }
    std::string ask(UdpPeer* p, const std::string& data, int timeout_ms = 1000) {
        p->send(port_, data);
        std::string d;
        return p->recv(&d, nullptr, timeout_ms) ? d : "";
    }
    // Hands the packet straight to the handler to see its return code, which does not show over
    // UDP. The start value -100 would reveal that the lambda never ran.
    int32_t handle(const std::string& data) {
        int32_t rc = -100;
        std::string copy = data + '\0';  // a buffer also for empty data
        run([&] {
            rc = dk_kad_handle_packet(dktest::loopback_ip(), 4672, &copy[0], static_cast<uint32_t>(data.size()));
        });
        return rc;
    }
    uint32_t table_size() {
        uint32_t n = 0;
        run([&] { n = dk_rt_node_count(dk_rt_get(1)); });
        return n;
    }
    std::string own_;
    uint16_t port_ = 0;
    UdpPeer peer_;
};

TEST_F(DkKad, Kad2HelloFromANewContactIsInsertedAndAnswered) {
    const std::string answer = ask(&peer_, "\xE4\x11" + kid("CONTACT-ID-00001") + u16(4662) + u8(8) + u8(0));
    // The answer has the layout of the request: id, TCP port, version, number of tags, then here
    // two tags.
    EXPECT_EQ("\xE4\x19" + kid(own_) + u16(22) + u8(4) + u8(2) + tag_u32(0xF4, 0) + tag_u32(0xF5, 0), answer);
    EXPECT_EQ(1u, table_size());
    uint8_t version = 0;
    uint16_t tcp = 0;
    run([&] {
        LIST l;
        list_init(&l);
        // Asks for one node only. The table holds just the new contact, so that is the one
        // returned, whatever its distance.
        uint32_t n = 1;
        dk_rt_get_nearest(dk_rt_get(1), dk_rt_get_own_id(dk_rt_get(1)), &l, &n);
        auto* node = static_cast<DK_NODE*>(l.sentinel.next->data);
        version = node->version;
        tcp = node->tcp_port;
        list_clear(&l);
    });
    EXPECT_EQ(8, version);
    EXPECT_EQ(4662, tcp);
}

TEST_F(DkKad, Kad1HelloIsAnsweredWithOurIdentity) {
    // The 25 zero bytes are one whole contact: id, address, two ports and version.
    const std::string answer = ask(&peer_, "\xE4\x10" + std::string(25, '\0'));
    ASSERT_EQ(27u, answer.size());
    EXPECT_EQ("\xE4\x18" + kid(own_), answer.substr(0, 18));
    // Offset 22 skips the two header bytes, the id and the four address bytes; the address is not
    // compared.
    EXPECT_EQ(u16(port_) + u16(22) + u8(0), answer.substr(22));
}

TEST_F(DkKad, BootstrapAnswerInsertsTheSenderAndItsContacts) {
    UdpPeer other;
    // After the sender's id, TCP port and version comes the count 2 and as many contacts. The
    // first has the port of a real socket, so that the test can see what is sent to it.
    handle("\xE4\x09" + kid("SENDER-ID-000001") + u16(4662) + u8(8) + u16(2) +
           entry("CONTACT-A-000001", other.port(), 4662, 8) + entry("CONTACT-B-000001", 4673, 4662, 6));
    // The sender and its two contacts, all inserted from the one packet.
    EXPECT_EQ(3u, table_size());
    // The contacts are queued for a hello and sent with the next tick.
    ticks(1, 1);
    std::string d;
    ASSERT_TRUE(other.recv(&d));
    EXPECT_EQ("\xE4\x01", d);  // a bootstrap request while the table is not ready
}

TEST_F(DkKad, FindRequestIsAnsweredOnlyWhenAddressedToUs) {
    // Fifteen contacts are more than the eleven asked for below, so the answer is limited by the
    // request and not by the table.
    for (int i = 0; i < 15; ++i) {
        std::string id = "CONTACT-" + std::to_string(10000000 + i);
        run([&] {
            dk_rt_insert(1, reinterpret_cast<const uint8_t*>(id.data()), 16, dktest::loopback_ip(),
                         static_cast<uint16_t>(20000 + i), 4662, 8);
        });
    }
    const std::string target = kid("TARGET-ID-000001");
    // The last 16 bytes name the node the request is meant for. With a foreign id there it gets no
    // answer.
    EXPECT_EQ("", ask(&peer_, "\xE4\x21" + u8(11) + target + kid("SOMEBODY-ELSE-01"), 300));
    const std::string answer = ask(&peer_, "\xE4\x21" + u8(11) + target + kid(own_));
    ASSERT_GE(answer.size(), 19u);
    EXPECT_EQ("\xE4\x29" + target, answer.substr(0, 18));
    const uint8_t count = static_cast<uint8_t>(answer[18]);
    EXPECT_EQ(11, count);
    // A header of 19 bytes (2 + 16 + 1) and eleven contacts of 25 make 294.
    EXPECT_EQ(19u + count * 25u, answer.size());
    // The number of contacts asked for has bounds: 0 and 21 are refused here, while 11 was
    // accepted above.
    EXPECT_EQ(DK_ERR_BAD_PACKET, handle("\xE4\x20" + u8(0) + target + kid(own_)));
    EXPECT_EQ(DK_ERR_BAD_PACKET, handle("\xE4\x20" + u8(21) + target + kid(own_)));
}

TEST_F(DkKad, SourceSearchFindsTwoSourcesThroughAPackedFindAnswer) {
    UdpPeer second;
    run([&] {
        dk_rt_insert(1, reinterpret_cast<const uint8_t*>("RESPONDER-ID-001"), 16, dktest::loopback_ip(), peer_.port(),
                     4662, 8);
    });
    ticks(1, 1);
    std::string find;
    for (const std::string& d : peer_.drain(300))
        if (d.size() > 2 && d[1] == '\x21') find = d;
    // A contact of version 8 is asked with opcode 0x21, and the request ends with that contact's
    // own id, the check seen from the other side in the find request test.
    ASSERT_EQ("\xE4\x21\x04" + kid(kFile) + kid("RESPONDER-ID-001"), find);
    // A packed answer naming a second node.
    const std::string body = kid(kFile) + u8(1) + entry("SECOND-NODE-0001", second.port(), 4662, 8);
    // The first byte 0xE5 marks a packed packet. Only the body is compressed; the opcode stays
    // readable.
    peer_.send(port_, "\xE5\x29" + deflate(body));
    std::this_thread::sleep_for(200ms);
    uint32_t sources_listed = 0;
    run([&] { sources_listed = dk_kad_search_source_count(dk_test_search(&owner, 1)); });
    // Answering the find is what makes the responder a node to ask for sources.
    EXPECT_EQ(1u, sources_listed);
    // The next tick asks the responder for sources; nothing is published
    // while nobody says the file is ours, and the lookup goes on to the second node.
    ticks(1, 1);
    std::vector<std::string> sent = peer_.drain(300);
    std::string search;
    for (const std::string& d : sent) {
        EXPECT_NE('\x44', d[1]);
        if (d[1] == '\x34') search = d;
    }
    // The size takes eight bytes: 5000000000 is 0x12A05F200 and would lose its top digit in four.
    EXPECT_EQ("\xE4\x34" + kid(kFile) + u16(0) + u64(5000000000ull), search);
    bool asked_second = false;
    for (const std::string& d : second.drain(300)) asked_second = asked_second || d[1] == '\x21';
    EXPECT_TRUE(asked_second);
    // Two results, each with its own tags.
    const std::string results = kid("SOURCE-ONE-00001") + u8(2) + tag_u32(0xFE, 0x0A000001) + tag_u16(0xFD, 4662) +
                                kid("SOURCE-TWO-00002") + u8(2) + tag_u32(0xFE, 0x0A000002) + tag_u16(0xFD, 4663);
    // This opcode puts the sender's id before the target; 0x38, used in the bad tag test, begins
    // with the target at once.
    peer_.send(port_, "\xE4\x3B" + kid("RESPONDER-ID-001") + kid(kFile) + u16(2) + results);
    std::this_thread::sleep_for(200ms);
    std::vector<Source> got;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        got = g_sources;
    }
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("SOURCE-ONE-00001", got[0].id);
    EXPECT_EQ(0x0A000001u, got[0].ip);
    EXPECT_EQ(4662, got[0].port);
    EXPECT_EQ("SOURCE-TWO-00002", got[1].id);
    EXPECT_EQ(4663, got[1].port);
    run([&] { sources_listed = dk_kad_search_source_count(dk_test_search(&owner, 1)); });
    EXPECT_EQ(0u, sources_listed);  // the responder answered: it leaves the list
}

TEST_F(DkKad, FilesWeHaveArePublishedWithTheirSizeTags) {
    run([&] {
        dk_set_kad_has_file_callback(has_file);
        // Replaces the private address from SetUp, with which the tag list would be empty.
        pw_set_local_ip(htonl(0xCB007105));  // 203.0.113.5: public
        dk_rt_insert(1, reinterpret_cast<const uint8_t*>("RESPONDER-ID-001"), 16, dktest::loopback_ip(), peer_.port(),
                     4662, 8);
    });
    ticks(1, 1);
    peer_.drain(300);
    peer_.send(port_, "\xE4\x29" + kid(kFile) + u8(0));  // answers the find: joins the source list
    std::this_thread::sleep_for(200ms);
    // The find answer has put the responder on the source list, so this tick can publish to it.
    ticks(1, 1);
    std::string publish;
    for (const std::string& d : peer_.drain(300))
        if (d[1] == '\x44') publish = d;
    // Three tags: the size as a 64-bit number (type 11), the source port 0 as 16 bits (type 8) and
    // the source type 4 as one byte (type 9).
    const std::string tags = u8(3) + u8(11) + u16(1) + u8(0x02) + u64(5000000000ull) + u8(8) + u16(1) + u8(0xFD) +
                             u16(0) + u8(9) + u16(1) + u8(0xFF) + u8(4);
    EXPECT_EQ("\xE4\x44" + kid(kFile) + kid(own_) + tags, publish);
}

TEST_F(DkKad, PublishTagsFollowTheSizeAndTheLocalAddress) {
    struct Case {
        uint64_t size;
        uint32_t local_ip;
        uint32_t count;
        uint8_t size_type;
        uint8_t source_type;
    };
    // 4290048000 still fits in 32 bits and gives a size tag of type 3 with source type 1;
    // 5000000000 does not fit and gives type 11 with source type 4. A private address gives no
    // tags, whatever the size.
    const Case cases[] = {
        {5000000000ull, 0xCB007105, 3, 11, 4}, {4290048000ull, 0xCB007105, 3, 3, 1},
        {1000, 0xCB007105, 3, 3, 1},           {5000000000ull, 0xC0A80105, 0, 0, 0},  // private: nothing
        {1000, 0x0A000001, 0, 0, 0},
    };
    for (const Case& c : cases) {
        run([&] {
            pw_set_local_ip(htonl(c.local_ip));
            ED2K_TAG_LIST tags;
            ed2k_tag_list_init(&tags);
            // Success is also returned for a private address; only the empty list shows that there
            // is nothing to publish.
            ASSERT_EQ(0, dk_kad_make_publish_tags(c.size, &tags));
            EXPECT_EQ(c.count, ed2k_tag_list_count(&tags)) << c.size;
            if (c.count == 3) {
                EXPECT_EQ(c.size_type, ed2k_tag_list_find(&tags, DK_KAD_TAG_FILESIZE)->type);
                EXPECT_EQ(c.size, ed2k_tag_list_find(&tags, DK_KAD_TAG_FILESIZE)->value.number);
                EXPECT_EQ(c.source_type, ed2k_tag_list_find(&tags, DK_KAD_TAG_SOURCETYPE)->value.number);
                EXPECT_EQ(0u, ed2k_tag_list_find(&tags, DK_KAD_TAG_SOURCEPORT)->value.number);
            } else {
                char* buf = nullptr;
                uint32_t len = 0;
                // A source without tags can still be encoded: the packet then ends with a tag
                // count of 0.
                ASSERT_EQ(0, dk_kad_make_publish_source(1, reinterpret_cast<const uint8_t*>(kFile.data()), &tags, &buf,
                                                        &len));
                EXPECT_EQ("\xE4\x40" + kid(kFile) + u16(1) + kid(own_) + u8(0), std::string(buf, len));
                pw_free(buf);
            }
            ed2k_tag_list_clear(&tags, 1);
        });
    }
}

TEST_F(DkKad, FindRequestsNeedAnIdAndAKindWithAFindType) {
    run([&] {
        DK_CANDIDATE c{};
        char* buf = nullptr;
        uint32_t len = 0, key = 0;
        const auto* target = reinterpret_cast<const uint8_t*>(kFile.data());
        // The zeroed candidate has no id, and a find request has to name its receiver, so it is
        // refused before anything is built.
        EXPECT_EQ(DK_ERR_NO_CONTACT_ID, dk_kad_make_request(&c, target, 0, &buf, &len, &key));
        c.has_id = 1;
        c.version = 1;
        EXPECT_EQ(DK_ERR_BAD_KIND, dk_kad_make_request(&c, target, 9, &buf, &len, &key));
        // Pairs of search kind and the count byte it asks for: kinds 0 and 1 ask for 11 contacts,
        // kinds 2, 3 and 8 for 2, and kinds 4, 5 and 7 for 4. Kind 9, tried above, has none.
        const std::pair<uint8_t, uint8_t> kinds[] = {{0, 0x0B}, {1, 0x0B}, {2, 0x02}, {3, 0x02},
                                                     {8, 0x02}, {4, 0x04}, {5, 0x04}, {7, 0x04}};
        for (auto k : kinds) {
            ASSERT_EQ(0, dk_kad_make_request(&c, target, k.first, &buf, &len, &key));
            EXPECT_EQ(std::string("\xE4\x20") + static_cast<char>(k.second), std::string(buf, 3));
            // The key follows from the target alone, so an answer that repeats the target can be
            // matched without a transaction number.
            EXPECT_EQ(dk_kad_find_key(target), key);
            pw_free(buf);
        }
    });
}

TEST_F(DkKad, MalformedPacketsGiveAnErrorAndNoHarm) {
    const std::string id = kid("SOMEONE-00000001");
    // Packets with a zero byte are put together with u8(), because a string literal would end at
    // the zero. In the 0x08 case the count claims 65535 contacts but one follows: that one is
    // inserted before the data runs out.
    const std::vector<std::pair<std::string, int32_t>> cases = {
        {"", ERR_CURSOR_SHORT},
        {"\xE4", ERR_CURSOR_SHORT},
        {u8(0x12) + u8(0x00), DK_ERR_BAD_PACKET},
        {"\xE4\x11" + id.substr(0, 10), ERR_CURSOR_SHORT},
        {u8(0xE4) + u8(0x00) + id + u32(1), ERR_CURSOR_SHORT},
        {"\xE4\x08" + u16(65535) + entry("CONTACT-A-000001", 4672, 4662, 8), ERR_CURSOR_SHORT},
        {"\xE4\x09" + id.substr(0, 3), ERR_CURSOR_SHORT},
        {"\xE4\x29" + kid(kFile) + u8(200), ERR_CURSOR_SHORT},
        {"\xE4\x21" + u8(0x1F) + id + kid(own_), DK_ERR_BAD_PACKET},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, handle(c.first)) << testing::PrintToString(c.first);
    // The header is right but the body does not unpack, so the decompressor's failure must reach
    // the caller as an error.
    EXPECT_NE(0, handle("\xE5\x29" + std::string("not zlib at all")));
    // Ignored protocols and unknown opcodes are no error.
    EXPECT_EQ(0, handle("\xC5\x01xyz"));
    EXPECT_EQ(0, handle("\xF1\x01"));
    EXPECT_EQ(0, handle("\xE4\x77whatever"));
    EXPECT_EQ(1u, table_size());  // the one whole contact of the short bootstrap answer
    uint32_t dropped = 0;
    run([&] { dropped = dk_test_dropped_packets(); });
    // The extra one is the packed packet. The three ignored packets returned 0 and are not
    // counted.
    EXPECT_EQ(cases.size() + 1, dropped);
}

TEST_F(DkKad, SearchAnswerWithBadTagsStopsAtTheBadTag) {
    run([&] {
        dk_rt_insert(1, reinterpret_cast<const uint8_t*>("RESPONDER-ID-001"), 16, dktest::loopback_ip(), peer_.port(),
                     4662, 8);
    });
    ticks(1, 1);
    peer_.drain(300);
    peer_.send(port_, "\xE4\x29" + kid(kFile) + u8(0));
    std::this_thread::sleep_for(200ms);
    // Without this request the answers below would match nothing and their tags would not be read.
    ticks(1, 1);  // the source request: its key is now pending
    peer_.drain(300);
    // A sound result with a port tag and no address tag, so on_source records the address as 0.
    const std::string good = kid("SOURCE-ONE-00001") + u8(1) + tag_u16(0xFD, 1);
    // The name is six bytes long where the tags used elsewhere here have one-byte names.
    const std::string bad_name = kid("SOURCE-TWO-00002") + u8(1) + u8(3) + u16(6) + "ABCDEF" + u32(0);
    const std::string bad_type = kid("SOURCE-TWO-00002") + u8(1) + u8(0x30) + u16(1) + "A";
    // Each of these answers brings its first result through, so a failed answer does not use up
    // the pending key.
    EXPECT_EQ(-1, handle("\xE4\x38" + kid(kFile) + u16(2) + good + bad_name));
    EXPECT_EQ(-1, handle("\xE4\x38" + kid(kFile) + u16(2) + good + bad_type));
    // The count promises 60000 results and one follows, so reading ends in a short cursor rather
    // than at a bad tag.
    EXPECT_EQ(ERR_CURSOR_SHORT, handle("\xE4\x38" + kid(kFile) + u16(60000) + good));
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(3u, g_sources.size());  // the good result before the bad one, each time
}

}  // namespace
