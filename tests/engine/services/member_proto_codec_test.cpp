// Member login protocol codec: the command bytes, the reply readers with
// good, short, lying and oversized replies, the VIP key=value text, the
// portrait URL, and the enciphered password checked by OpenSSL.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/services/member_bignum.h"
#include "engine/services/member_proto_codec.h"
#include "engine/services/member_test_util.h"

namespace {

using namespace membertest;

// The result only points into s, so it must be used while that string lives. A call such as
// t("alice") makes a temporary that ends with the full expression, which is enough for an argument
// but not for a stored value.
MEMBER_TEXT t(const std::string& s) { return MEMBER_TEXT{s.data(), static_cast<uint32_t>(s.size())}; }

// A build that never ran keeps ret at -100, which differs from success, and a failed one keeps
// bytes empty, so a comparison with an expected packet fails too.
struct Built {
    int32_t ret = -100;
    Bytes bytes;
    uint32_t sequence = 0;
};

// Runs one command builder on a fresh buffer and keeps what the checks need: its status, the bytes
// written and the number the command was due to carry.
template <typename F>
Built build(F fn) {
    Built b;
    // Has to be read before fn runs, because a successful build moves the number on. Reading it
    // takes no number, so this is the one the command itself should hold.
    b.sequence = member_proto_next_sequence();
    std::vector<char> buffer(MEMBER_SEND_BUFFER_SIZE);
    uint32_t length = 0;
    b.ret = fn(buffer.data(), static_cast<uint32_t>(buffer.size()), &length);
    // The buffer is larger than the command, so only the first length bytes are kept; the rest
    // would spoil the comparison with the expected packet.
    if (b.ret == 0) b.bytes.assign(buffer.begin(), buffer.begin() + length);
    return b;
}

const std::string kVersion = "1.8.0.0";
const std::string kPeer = "0A1B2C3D4E5F003V";

// Builds seven commands in a row and compares each with a packet put together field by field. The
// order of the builds matters: if the login has number S, the session login has S+1, the two lists
// S+2 and S+3, and the three session commands S+4 to S+6.
TEST(MemberCodec, CommandsCarryTheirFieldsExactlyWithRisingSequenceNumbers) {
    // The builder copies the enciphered password and the digest as they are, so simple fill
    // characters do here; real values are checked in the RSA and digest tests below.
    const std::string enc(64, 'C');
    const std::string digest(32, 'd');
    const Built login = build([&](char* b, uint32_t c, uint32_t* n) {
        return member_proto_build_login(b, c, n, t("alice"), 0, 42, t(kVersion), t(enc), t(kPeer), t(digest));
    });
    const Built session = build([&](char* b, uint32_t c, uint32_t* n) {
        return member_proto_build_session_login(b, c, n, t("sess-1"), 42, t(kVersion), t(kPeer), 0x1122334455667788ull);
    });
    const Built list3 = build([&](char* b, uint32_t c, uint32_t* n) {
        return member_proto_build_server_list(b, c, n, 42, t("login.example"), MEMBER_LIST_KIND_MAIN);
    });
    const Built list4 = build([&](char* b, uint32_t c, uint32_t* n) {
        return member_proto_build_server_list(b, c, n, 42, t("vip.example"), MEMBER_LIST_KIND_VIP);
    });
    std::vector<Built> session_commands;
    // The order has to match the codes array further down, which holds the raw values 3, 17 and 9
    // for the same three commands.
    for (uint16_t code : {MEMBER_CMD_USER_INFO, MEMBER_CMD_PING, MEMBER_CMD_LOGOUT}) {
        session_commands.push_back(build([&](char* b, uint32_t c, uint32_t* n) {
            return member_proto_build_session_command(b, c, n, code, 77, t("sess-2"), 42, t(kVersion));
        }));
    }
    ASSERT_EQ(0, login.ret);
    EXPECT_EQ(packet(login.sequence, 1,
                     B().text("alice").u8(0).u32(0).u8(42).text(kVersion).text(enc).text(kPeer).text(digest)),
              login.bytes);
    ASSERT_EQ(0, session.ret);
    EXPECT_EQ(login.sequence + 1, session.sequence);
    // The u16 zero after the session id and the u32 zero at the end are not arguments of the
    // builder; it writes them itself, and the packet must still have them at these places.
    EXPECT_EQ(packet(session.sequence, 49,
                     B().text("sess-1").u16(0).u8(42).text(kVersion).text(kPeer).u64(0x1122334455667788ull).u32(0)),
              session.bytes);
    EXPECT_EQ(packet(list3.sequence, 23, B().u8(42).text("login.example").text("0.0.0.0").u16(0).u32(3)), list3.bytes);
    EXPECT_EQ(packet(list4.sequence, 23, B().u8(42).text("vip.example").text("0.0.0.0").u16(0).u32(4)), list4.bytes);
    const uint16_t codes[] = {3, 17, 9};
    for (size_t i = 0; i < session_commands.size(); ++i) {
        ASSERT_EQ(0, session_commands[i].ret);
        EXPECT_EQ(packet(session_commands[i].sequence, codes[i], B().u64(77).text("sess-2").u8(42).text(kVersion)),
                  session_commands[i].bytes);
    }
    // Every command of any kind takes the next number; the length field is the length minus 12.
    EXPECT_EQ(login.sequence + 6, session_commands.back().sequence);
    EXPECT_EQ(session_commands.back().sequence + 1, member_proto_next_sequence());
    for (const Built* b : {&login, &session, &list3, &list4}) {
        // The length sits at offset 8, little-endian, and leaves out the 12 bytes before the
        // fields it counts. A command of 100 bytes in total would hold 88 there.
        EXPECT_EQ(b->bytes.size() - 12, le_get_u32(b->bytes.data() + 8));
    }
}

TEST(MemberCodec, FirstCommandOfTheProcessCarriesSequenceOne) {
    // A new process of this test program builds two commands and reports their numbers.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the program anew for the statement, so the counter is untouched
    // by tests that ran earlier; a plain fork would inherit their numbers. The child reports
    // through its exit code: 0 only when the next number is 1 before any build and the two
    // commands carry 1 and 2 at offset 4.
    EXPECT_EXIT(
        {
            char buffer[256];
            uint32_t n = 0;
            const uint32_t before = member_proto_next_sequence();
            member_proto_build_session_command(buffer, sizeof buffer, &n, MEMBER_CMD_PING, 1, t("s"), 0, t("v"));
            const uint32_t first = le_get_u32(buffer + 4);
            member_proto_build_server_list(buffer, sizeof buffer, &n, 0, t("h"), 3);
            const uint32_t second = le_get_u32(buffer + 4);
            std::exit(before == 1 && first == 1 && second == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Covers the two ways a build is refused, an empty text and a buffer that is too small, and shows
// that neither uses up a sequence number.
TEST(MemberCodec, CommandsWithAnEmptyTextOrNoRoomAreNotBuilt) {
    const uint32_t before = member_proto_next_sequence();
    // Only the name is empty and the other texts have content, so the error can come from nothing
    // else.
    const Built empty_name = build([&](char* b, uint32_t c, uint32_t* n) {
        return member_proto_build_login(b, c, n, t(""), 0, 0, t(kVersion), t("E"), t(kPeer), t("d"));
    });
    EXPECT_EQ(ERR_INVALID_ARGUMENT, empty_name.ret);
    const Built empty_session = build([&](char* b, uint32_t c, uint32_t* n) {
        return member_proto_build_session_command(b, c, n, MEMBER_CMD_PING, 1, t(""), 0, t(kVersion));
    });
    EXPECT_EQ(ERR_INVALID_ARGUMENT, empty_session.ret);
    // Too small on purpose: the 12 header bytes, the 8-byte user id, two one-character texts of 5
    // bytes each (a 4-byte length and the character) and the business type byte already need 31.
    char small[24];
    uint32_t n = 0;
    EXPECT_EQ(ERR_CURSOR_SHORT,
              member_proto_build_session_command(small, sizeof small, &n, MEMBER_CMD_PING, 1, t("s"), 0, t("v")));
    EXPECT_EQ(before, member_proto_next_sequence());  // nothing built, no number taken
}

// ---- replies ----

Bytes login_reply(const std::string& name, const std::string& session, const std::string& jump,
                  const std::string& url) {
    // A reply's command code is the request's plus one: 1 is answered by 2, 3 by 4, 9 by 10, 17 by
    // 18 and 23 by 24. The leading zero byte is the result, and the other fields follow only when
    // it is zero. The sequence number 5 is arbitrary, as the reader is given nothing to compare it
    // with.
    return packet(5, 2, B().u8(0).u64(123456789).text(name).u64(555).u8(1).text(session).text(jump).text(url));
}

// Keeps two outcomes apart: the return value tells whether the bytes could be read, while result
// is the server's own answer. A refusal with result 3 therefore still returns 0.
TEST(MemberCodec, LoginReplyFillsTheRecordAndRewritesThePortrait) {
    const Bytes r = login_reply("alice", "S1", std::string(512, 'j'), "http://img.example/u/50x50/a.jpg");
    MEMBER_REPLY reply{};
    // Starts at a value the reply does not contain, so the 0 seen later must have been written by
    // the reader.
    uint8_t result = 9;
    ASSERT_EQ(0, member_proto_parse_login_reply(reinterpret_cast<const char*>(r.data()), uint32_t(r.size()), &result,
                                                &reply));
    EXPECT_EQ(0, result);
    EXPECT_EQ(123456789u, reply.user_id);
    // The name is checked through its length, the session id and portrait below as C strings, so
    // both the lengths and the terminating zeros are covered.
    EXPECT_EQ("alice", std::string(reply.user_name, reply.user_name_len));
    EXPECT_EQ(555u, reply.account_number);
    EXPECT_EQ(1, reply.account_kind);
    EXPECT_EQ("S1", std::string(reply.session_id));
    EXPECT_EQ(512u, reply.jump_key_len);
    EXPECT_EQ("http://img.example/u/100x100/a.jpg", std::string(reply.portrait_url));
    // A nonzero result is the code; nothing else is read.
    const Bytes refused = packet(6, 2, B().u8(3));
    MEMBER_REPLY untouched{};
    ASSERT_EQ(0, member_proto_parse_login_reply(reinterpret_cast<const char*>(refused.data()), uint32_t(refused.size()),
                                                &result, &untouched));
    EXPECT_EQ(3, result);
    EXPECT_EQ(0u, untouched.user_id);
}

TEST(MemberCodec, RepliesCutShortPointingPastTheirEndOrWithOversizedTextsAreErrors) {
    const Bytes good = login_reply("alice", "S1", "J", "http://x.example/p.jpg");
    // Every cut of the reply is short.
    for (size_t n = 1; n < good.size(); ++n) {
        Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
        // The length field is kept: the fields point past the end.
        MEMBER_REPLY reply{};
        uint8_t result = 0;
        EXPECT_EQ(ERR_CURSOR_SHORT, member_proto_parse_login_reply(reinterpret_cast<const char*>(cut.data()),
                                                                   uint32_t(cut.size()), &result, &reply))
            << n;
        // Many of these cuts come after the user id, which is then complete in the bytes. It must
        // still be 0, because the record is filled only once the whole reply has been read.
        EXPECT_EQ(0u, reply.user_id) << n;
        // With the length field telling the truth the fields are too short.
        if (n >= 12) {
            // Makes the packet agree with itself, so that the error now has to come from reading a
            // field and not from the check of the length. A cut at 20 bytes gets the length 8.
            le_put_u32(cut.data() + 8, uint32_t(n - 12));
            EXPECT_EQ(ERR_CURSOR_SHORT, member_proto_parse_login_reply(reinterpret_cast<const char*>(cut.data()),
                                                                       uint32_t(cut.size()), &result, &reply))
                << n;
        }
    }
    struct Case {
        const char* what;
        Bytes reply;
        int32_t want;
    };
    Bytes huge_length = good;
    // The largest value is chosen for overflow: adding the 12 header bytes in 32 bits gives 11, so
    // a check that adds before comparing would accept it.
    le_put_u32(huge_length.data() + 8, 0xFFFFFFFFu);
    // The claimed 60 bytes would fit the 64-byte user name, but only 3 are present, so this is a
    // short reply and not an oversized text.
    const Bytes past_text = packet(1, 2, B().u8(0).u64(1).u32(60).raw("abc"));
    // Here bytes are missing as well, yet the expected code is -1: a text too large for its field
    // is reported as such, not as a short reply.
    const Bytes huge_text = packet(1, 2, B().u8(0).u64(1).u32(0xFFFFFFF0u).raw("abc"));
    // The last four cases each exceed one limit by a single byte: 64 for the name and the session
    // id, 512 for the jump key and 128 for the portrait URL. The fields before the long one are
    // valid, so the reader has to reach it.
    const std::vector<Case> cases = {
        {"length field past the end", huge_length, ERR_CURSOR_SHORT},
        {"text length past the end", past_text, ERR_CURSOR_SHORT},
        {"text length of 4 GiB", huge_text, -1},
        {"user name of 65 bytes", login_reply(std::string(65, 'n'), "S", "J", "u"), -1},
        {"session id of 65 bytes", login_reply("a", std::string(65, 's'), "J", "u"), -1},
        {"jump key of 513 bytes", login_reply("a", "S", std::string(513, 'j'), "u"), -1},
        {"portrait URL of 129 bytes", login_reply("a", "S", "J", std::string(129, 'u')), -1},
    };
    for (const Case& c : cases) {
        MEMBER_REPLY reply{};
        uint8_t result = 0;
        EXPECT_EQ(c.want, member_proto_parse_login_reply(reinterpret_cast<const char*>(c.reply.data()),
                                                         uint32_t(c.reply.size()), &result, &reply))
            << c.what;
        EXPECT_EQ(0u, reply.session_id_len) << c.what;
    }
    // Texts of exactly their size are taken.
    const Bytes full = login_reply(std::string(64, 'n'), std::string(64, 's'), std::string(512, 'j'), "u");
    MEMBER_REPLY reply{};
    uint8_t result = 0;
    EXPECT_EQ(0, member_proto_parse_login_reply(reinterpret_cast<const char*>(full.data()), uint32_t(full.size()),
                                                &result, &reply));
    EXPECT_EQ(64u, reply.session_id_len);
    // Comparing as a C string shows that the field has room for a terminating zero after the full
    // 64 bytes.
    EXPECT_EQ(std::string(64, 's'), reply.session_id);
}

TEST(MemberCodec, UserInfoPingAndLogoutReplies) {
    // The texts differ in length and the numbers in value, so a reader that skips a field or swaps
    // two would end up with a wrong value in one of the checks below.
    const Bytes info = packet(1, 4,
                              B().u8(0)
                                  .text("Nick")
                                  .u32(1500)
                                  .u8(7)
                                  .u32(99)
                                  .u8(1)
                                  .text("a")
                                  .text("bb")
                                  .text("ccc")
                                  .u8(2)
                                  .u8(3)
                                  .u32(4)
                                  .u32(5)
                                  .text("tail"));
    MEMBER_REPLY reply{};
    uint8_t result = 9;
    ASSERT_EQ(0, member_proto_parse_user_info_reply(reinterpret_cast<const char*>(info.data()), uint32_t(info.size()),
                                                    &result, &reply));
    EXPECT_EQ(0, result);
    EXPECT_EQ("Nick", std::string(reply.nickname));
    EXPECT_EQ(1500u, reply.growth);
    EXPECT_EQ(7, reply.level);
    EXPECT_EQ(99u, reply.order);
    EXPECT_EQ("ccc", std::string(reply.info_text_3));
    EXPECT_EQ("tail", std::string(reply.info_text_4));
    const Bytes long_info = packet(1, 4, B().u8(0).text("N").u32(1).u8(1).u32(1).u8(1).text(std::string(33, 'x')));
    MEMBER_REPLY other{};
    EXPECT_EQ(-1, member_proto_parse_user_info_reply(reinterpret_cast<const char*>(long_info.data()),
                                                     uint32_t(long_info.size()), &result, &other));
    // The nickname "N" was read before the 33-byte text was refused, and still must not reach the
    // record.
    EXPECT_EQ(0u, other.nickname_len);

    // The verdict is the last field, behind a number and a text that must be skipped correctly. It
    // is handed on unchanged, and the start value 99 shows that 0 was really written.
    for (uint8_t verdict : {0, 1, 2, 3}) {
        const Bytes ping = packet(1, 18, B().u8(0).u64(5).u8(0).text("x").u8(verdict));
        uint8_t v = 99;
        ASSERT_EQ(0, member_proto_parse_ping_reply(reinterpret_cast<const char*>(ping.data()), uint32_t(ping.size()),
                                                   &result, &v));
        EXPECT_EQ(verdict, v);
    }
    // The same reply without its verdict byte. A missing verdict has to be an error, since
    // otherwise it could pass for verdict 0.
    const Bytes ping_short = packet(1, 18, B().u8(0).u64(5).u8(0).text("x"));
    uint8_t v = 0;
    EXPECT_EQ(ERR_CURSOR_SHORT, member_proto_parse_ping_reply(reinterpret_cast<const char*>(ping_short.data()),
                                                              uint32_t(ping_short.size()), &result, &v));
    const Bytes logout = packet(1, 10, B().u8(4));
    ASSERT_EQ(0, member_proto_parse_logout_reply(reinterpret_cast<const char*>(logout.data()), uint32_t(logout.size()),
                                                 &result));
    EXPECT_EQ(4, result);
    // Even the shortest reply needs its result byte, so a bare header is short and is not taken as
    // result 0.
    const Bytes header_only = packet(1, 10, B());
    EXPECT_EQ(ERR_CURSOR_SHORT, member_proto_parse_logout_reply(reinterpret_cast<const char*>(header_only.data()),
                                                                uint32_t(header_only.size()), &result));
}

// The list goes into slots 1 to 15; slot 0 belongs to the configured server and must survive.
// Surplus entries are dropped without an error, but one bad entry rejects the list.
TEST(MemberCodec, ServerListTakesFifteenEntriesAndRefusesBadAddresses) {
    B fields;
    fields.u32(20);
    for (uint32_t i = 0; i < 20; ++i) fields.text("10.0.0." + std::to_string(i + 1)).u16(8000 + i);
    const Bytes list = packet(1, 24, fields);
    MEMBER_SERVER_ADDR slots[MEMBER_SERVER_SLOTS] = {};
    // A mark that would be lost if the reader began filling at slot 0.
    slots[0].port = 4242;
    uint32_t count = 0;
    ASSERT_EQ(0, member_proto_parse_server_list(reinterpret_cast<const char*>(list.data()), uint32_t(list.size()),
                                                slots, &count));
    EXPECT_EQ(15u, count);
    EXPECT_EQ(4242, slots[0].port);  // slot 0 is the configured server's
    for (uint32_t i = 1; i <= 15; ++i) {
        char text[32];
        // Turning the address back into text keeps the check independent of the byte order in
        // which ip is stored.
        pw_ip_to_text(slots[i].ip, text, sizeof text);
        EXPECT_EQ("10.0.0." + std::to_string(i), std::string(text));
        // Slot i holds entry i-1 of the list: slot 1 has port 8000 and slot 15 has port 8014.
        EXPECT_EQ(8000 + i - 1, slots[i].port);
    }
    struct Case {
        const char* what;
        B fields;
        int32_t want;
        uint32_t count;
    };
    // A host name is refused and not looked up, so list addresses must be numeric. In the case of
    // two announced entries the first is valid by itself, but it must not be kept once the second
    // is missing.
    const std::vector<Case> cases = {
        {"empty list", B().u32(0), 0, 0},
        {"address that is a host name", B().u32(1).text("server.example").u16(80), -1, 0},
        {"address of 32 characters", B().u32(1).text(std::string(32, '1')).u16(80), -1, 0},
        {"count larger than the entries", B().u32(2).text("10.0.0.1").u16(80), ERR_CURSOR_SHORT, 0},
        {"entry without its port", B().u32(1).text("10.0.0.1"), ERR_CURSOR_SHORT, 0},
    };
    for (const Case& c : cases) {
        const Bytes r = packet(1, 24, c.fields);
        MEMBER_SERVER_ADDR s[MEMBER_SERVER_SLOTS] = {};
        uint32_t n = 99;
        EXPECT_EQ(c.want,
                  member_proto_parse_server_list(reinterpret_cast<const char*>(r.data()), uint32_t(r.size()), s, &n))
            << c.what;
        // The count is compared only after success; on an error this test expects nothing of it.
        if (c.want == 0) {
            EXPECT_EQ(c.count, n) << c.what;
        }
        EXPECT_EQ(0u, s[1].ip) << c.what;  // nothing taken from a bad list
    }
}

// ---- VIP text ----

struct VipResult {
    // Two separate codes: status tells whether the text could be read, and ret receives the
    // server's "ret" value. Both start at -100 to show whether they were set.
    int32_t status = -100;
    int32_t ret = -100;
    MEMBER_REPLY reply{};
};

// The record passed as before is filled in advance, so a test can tell a field the reader set to 0
// from one it left alone.
VipResult vip(const std::string& body, const MEMBER_REPLY& before = MEMBER_REPLY{}) {
    VipResult r;
    r.reply = before;
    r.status = member_proto_parse_vip_info(body.data(), uint32_t(body.size()), &r.ret, &r.reply);
    return r;
}

TEST(MemberCodec, VipTextFindsEachKeyByItsFirstOccurrence) {
    const VipResult full =
        vip("ret=0&isvip=1&isyear=1&uservas=5&level=6&grow=1234&payid=7&payname=Gold&daily=15&expire=20301231"
            "&autodeduct=1&remind=1&vas_type=3");
    ASSERT_EQ(0, full.status);
    EXPECT_EQ(0, full.ret);
    EXPECT_EQ(1, full.reply.is_vip);
    EXPECT_EQ(1, full.reply.is_year);
    EXPECT_EQ(5u, full.reply.user_vas);
    EXPECT_EQ(6, full.reply.vip_level);
    EXPECT_EQ(1234u, full.reply.vip_growth);
    EXPECT_EQ(7u, full.reply.pay_id);
    EXPECT_EQ("Gold", std::string(full.reply.pay_name));
    EXPECT_EQ(15u, full.reply.daily);
    EXPECT_EQ("20301231", std::string(full.reply.expire));
    EXPECT_EQ(1, full.reply.auto_deduct);
    EXPECT_EQ(1, full.reply.remind);
    EXPECT_EQ(1u, full.reply.is_platinum);

    // "expire" finds "month_expire" when that pair comes first.
    EXPECT_EQ("20250101", std::string(vip("month_expire=20250101&expire=20301231").reply.expire));
    // Keys are found by plain text search, not by whole pairs, so the order of the pairs decides:
    // here the real "expire" comes first and wins. Its 8 characters also keep the month expiry
    // from replacing it.
    EXPECT_EQ("20301231", std::string(vip("expire=20301231&month_expire=20250101").reply.expire));
    // An expiry of at most 4 bytes is replaced by the month expiry.
    EXPECT_EQ("20250101", std::string(vip("expire=0&month_expire=20250101").reply.expire));

    // Platinum: only for a VIP, 3 gives 1, another value 0; not a VIP leaves it.
    MEMBER_REPLY was_platinum{};
    // Starting from 1 tells a cleared flag from an untouched one: the VIP with type 2 goes to 0,
    // while the user who is not a VIP keeps the 1 in spite of type 3.
    was_platinum.is_platinum = 1;
    EXPECT_EQ(0u, vip("isvip=1&vas_type=2", was_platinum).reply.is_platinum);
    EXPECT_EQ(1u, vip("isvip=0&vas_type=3", was_platinum).reply.is_platinum);
    EXPECT_EQ(0u, vip("isvip=0&vas_type=3").reply.is_platinum);

    // "ret" other than 0 is the code; nothing else is read.
    const VipResult refused = vip("ret=12&isvip=1");
    // The text itself was read without trouble, so status stays 0 and the refusal shows only in
    // ret.
    EXPECT_EQ(0, refused.status);
    EXPECT_EQ(12, refused.ret);
    EXPECT_EQ(0, refused.reply.is_vip);
    // Text that is no number counts as 0; absent keys leave their fields.
    MEMBER_REPLY before{};
    // The body below has no "daily" key, so 77 must still be there afterwards.
    before.daily = 77;
    const VipResult odd = vip("isvip=yes&level=", before);
    EXPECT_EQ(0, odd.status);
    EXPECT_EQ(0, odd.reply.is_vip);
    EXPECT_EQ(0, odd.reply.vip_level);
    EXPECT_EQ(77u, odd.reply.daily);
    // A key at the very end of the body has an empty value.
    EXPECT_EQ(0, vip("remind").status);
}

TEST(MemberCodec, VipValuesLongerThanTheirPlaceAreErrors) {
    // The pay name's place is 64 bytes with the terminating zero, which makes 63 the longest value
    // that fits.
    const std::string v63(63, 'p');
    const VipResult fits = vip("payname=" + v63);
    EXPECT_EQ(0, fits.status);
    EXPECT_EQ(v63, std::string(fits.reply.pay_name));
    struct Case {
        const char* what;
        std::string body;
    };
    // The limits apply to the text of a value, not to its meaning: 64 zeros would be the number 0
    // and are still refused. In the first case "isvip=1" comes before the long value, and it must
    // not be taken either.
    const std::vector<Case> cases = {
        {"pay name of 64 bytes", "isvip=1&payname=" + std::string(64, 'p')},
        {"expiry of 32 bytes", "expire=" + std::string(32, '2')},
        {"number of 64 bytes", "grow=" + std::string(64, '1')},
        {"ret of 64 bytes", "ret=" + std::string(64, '0')},
    };
    for (const Case& c : cases) {
        const VipResult r = vip(c.body);
        EXPECT_EQ(-1, r.status) << c.what;
        EXPECT_EQ(0, r.reply.is_vip) << c.what;  // nothing taken
    }
}

// The size is replaced only where "50x50" is a complete path segment, at the end of the URL or
// before a slash. "150x50" and "p_50x50.jpg" merely contain or resemble it and stay as they are.
TEST(MemberCodec, PortraitUrlGetsTheLargerPicture) {
    struct Case {
        std::string in;
        std::string out;
    };
    // In the last case the rewritten URL would have 19 + 100 + 9 + 20 = 148 characters. It is cut
    // to 127, which ends right after "/100x100", and the cut is not reported as an error.
    const std::vector<Case> cases = {
        {"http://img.example/a/50x50/p.jpg", "http://img.example/a/100x100/p.jpg"},
        {"http://img.example/a/50x50", "http://img.example/a/100x100"},
        {"http://img.example/a/150x50/p.jpg", "http://img.example/a/150x50/p.jpg"},
        {"http://img.example/a/p_50x50.jpg", "http://img.example/a/p_50x50.jpg"},
        {"", ""},
        {"http://img.example/" + std::string(100, 'x') + "/50x50/" + std::string(20, 'y'),
         ("http://img.example/" + std::string(100, 'x') + "/100x100/" + std::string(20, 'y')).substr(0, 127)},
    };
    for (const Case& c : cases) {
        char out[129];
        uint32_t n = 0;
        ASSERT_EQ(0, member_proto_rewrite_portrait_url(c.in.data(), uint32_t(c.in.size()), out, sizeof out, &n));
        // Checked by length and then as a C string: n leaves out the terminating zero, and the
        // zero is there even after a cut.
        EXPECT_EQ(c.out, std::string(out, n)) << c.in;
        EXPECT_EQ(c.out, std::string(out)) << c.in;
    }
}

// ---- digest and RSA ----

TEST(MemberCodec, DigestIsTheLowerCaseMd5Hex) {
    // The samples include an empty text, one with multi-byte characters, where bytes and not
    // characters count, and one of 200 bytes, which is longer than a single 64-byte MD5 block.
    for (const std::string& text : std::vector<std::string>{"", "secret", "密码123", std::string(200, 'x')}) {
        char out[MEMBER_DIGEST_LEN + 1];
        ASSERT_EQ(0, member_md5_hex(text.data(), uint32_t(text.size()), out));
        EXPECT_EQ(md5_hex(text), std::string(out));
    }
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; a failed
// conversion is recorded and the test goes on.
MEMBER_BIGNUM hex(const std::string& s) {
    MEMBER_BIGNUM n{};
    EXPECT_EQ(0, bn_from_hex(&n, s.data(), uint32_t(s.size())));
    return n;
}

// Checks the enciphering from the receiving side: each block is decrypted with the private key and
// compared with its half of the digest. The random part differs from run to run, so the ciphertext
// cannot be compared directly.
TEST(MemberCodec, EncipheredDigestDecryptsWithOpenSslToTheDigestAndEightHexDigitsPerBlock) {
    RsaKey key(512);
    ASSERT_TRUE(key.ok());
    const MEMBER_BIGNUM n = hex(key.modulus());
    const MEMBER_BIGNUM e = hex(key.exponent());
    // The width of a block follows the modulus: a 512-bit key gives 128 digits per block and 256
    // for the two.
    const uint32_t digits = uint32_t(key.modulus().size());
    for (const std::string password : {"secret", "another password", ""}) {
        const std::string digest = md5_hex(password);
        char out[2 * MEMBER_RSA_DIGITS_MAX + 1];
        ASSERT_EQ(0, member_rsa_encrypt_password(digest.c_str(), &n, &e, digits, out, sizeof out));
        const std::string text(out);
        ASSERT_EQ(2 * digits, text.size());
        for (char c : text) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << text;
        std::string blocks[2] = {text.substr(0, digits), text.substr(digits)};
        for (int i = 0; i < 2; ++i) {
            std::string plain = key.decrypt(blocks[i]);
            ASSERT_FALSE(plain.empty());
            // 24 hex digits: 16 of the digest (read case-insensitively), then 8 random.
            plain = std::string(24 - std::min<size_t>(24, plain.size()), '0') + plain;
            // Decryption yields a number, so leading zeros are lost: a half starting with one "0"
            // comes back as 23 digits and gets one zero in front. The min keeps the subtraction
            // from wrapping when the text is longer than 24, and such a text then fails here.
            ASSERT_EQ(24u, plain.size()) << plain;
            // Block 0 carries digest digits 0 to 15 and block 1 digits 16 to 31.
            std::string half = digest.substr(16 * size_t(i), 16);
            for (char& c : half) c = char(std::toupper(static_cast<unsigned char>(c)));
            EXPECT_EQ(half, plain.substr(0, 16));
        }
    }
}

// Recomputes both blocks with a second implementation of the modular power. This needs the random
// digits, so the test seeds the generator with each second the call may have used and looks for
// one that gives the same text.
TEST(MemberCodec, BuiltInKeyBlocksAreTheModularPowerOfTheRandomizedDigestInFullWidth) {
    const std::string modulus = "6E0C93F1D2A85B4C07E1F96D3A2C5E08";
    const MEMBER_BIGNUM n = hex(modulus);
    const MEMBER_BIGNUM e = hex("10001");
    // About one block in seven starts with "0" under this modulus, so the 128 blocks of 64 rounds
    // should give around 18. That makes it practically certain that the padding is exercised.
    int leading_zero_blocks = 0;
    for (int i = 0; i < 64; ++i) {
        const std::string digest = md5_hex("password " + std::to_string(i));
        char out[65];
        // Taken before and after the call, because the second may change in between; the two times
        // bound the seeds to try.
        const time_t t0 = std::time(nullptr);
        ASSERT_EQ(0, member_rsa_encrypt_password(digest.c_str(), &n, &e, 32, out, sizeof out));
        const time_t t1 = std::time(nullptr);
        const std::string text(out);
        ASSERT_EQ(64u, text.size());
        // The random digits come from the C library's generator seeded with
        // the time (the precise clock may be a second ahead of time()'s).
        bool matched = false;
        for (time_t seed = t0; seed <= t1 + 1 && !matched; ++seed) {
            pw_srand(uint32_t(seed));
            std::string random;
            // The 16 digits are drawn in one run, the first 8 for block one and the rest for block
            // two; another order would give other blocks. The cast to unsigned before the
            // remainder keeps the index within 0 to 15.
            for (int k = 0; k < 16; ++k) random += "0123456789ABCDEF"[uint32_t(pw_rand()) % 16];
            const std::string m1 = digest.substr(0, 16) + random.substr(0, 8);
            const std::string m2 = digest.substr(16) + random.substr(8);
            std::string c1 = mod_exp_hex(m1, "10001", modulus);
            std::string c2 = mod_exp_hex(m2, "10001", modulus);
            // The power is smaller than the 32-digit modulus, so its text is never longer than 32
            // and the subtraction cannot wrap. A result of 31 digits gets one zero.
            c1 = std::string(32 - c1.size(), '0') + c1;
            c2 = std::string(32 - c2.size(), '0') + c2;
            matched = text == c1 + c2;
        }
        EXPECT_TRUE(matched) << digest << " " << text;
        leading_zero_blocks += (text[0] == '0') + (text[32] == '0');
    }
    EXPECT_GT(leading_zero_blocks, 0);  // blocks with fewer digits were written with "0" in front
}

// Each call breaks one precondition: a digest of 32 digits, room for two blocks and the
// terminating zero, and a block width that can hold the result.
TEST(MemberCodec, EncipheringRefusesShortDigestsAndBuffers) {
    const MEMBER_BIGNUM n = hex("6E0C93F1D2A85B4C07E1F96D3A2C5E08");
    const MEMBER_BIGNUM e = hex("10001");
    char out[65];
    EXPECT_EQ(ERR_INVALID_ARGUMENT, member_rsa_encrypt_password("abc", &n, &e, 32, out, sizeof out));
    // Two blocks of 32 digits need 65 bytes with the terminating zero, so a size of 64 is one too
    // few.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, member_rsa_encrypt_password(std::string(32, 'a').c_str(), &n, &e, 32, out, 64));
    // A block wider than the digits asked for.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, member_rsa_encrypt_password(std::string(32, 'a').c_str(), &n, &e, 8, out, 65));
}

}  // namespace
