#include "engine/p2p/bencode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/p2p/p2p_errcode.h"

namespace {

// Parses text (copied into a window of at least 16 bytes); the value or null.
struct Parsed {
    int32_t result = -1;
    BENCODE_VALUE* value = nullptr;
    uint32_t consumed = 0;
    std::string window;
    ~Parsed() { bencode_dict_destroy(value); }
};

void parse(const std::string& text, Parsed* out) {
    out->window = text;
    if (out->window.size() < 16) out->window.resize(16, '\0');
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(out->window.data(), static_cast<uint32_t>(out->window.size()),
                                    static_cast<uint32_t>(text.size()), &p),
              0);
    out->result = bencode_parse_value(p, &out->value);
    bencode_parser_get_consumed(p, &out->consumed);
    bencode_parser_destroy(p);
}

TEST(Bencode, DictionaryWithEveryKind) {
    static const char kText[] = "d8:intervali1800e5:peersl4:abcd2:efe4:name3:a\0be";
    std::string text(kText, sizeof(kText) - 1);
    Parsed q;
    parse(text, &q);
    ASSERT_EQ(q.result, 0);
    ASSERT_EQ(bencode_get_type(q.value), BENCODE_DICT);
    EXPECT_EQ(q.consumed, text.size());
    BENCODE_VALUE* v = nullptr;
    ASSERT_EQ(bencode_dict_get(q.value, "interval", &v), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, BENCODE_INT);
    EXPECT_EQ(v->int_value, 1800u);
    ASSERT_EQ(bencode_dict_get(q.value, "name", &v), 0);
    ASSERT_EQ(v->type, BENCODE_STRING);
    EXPECT_EQ(v->str_len, 3u);
    EXPECT_EQ(std::string(v->str_data, v->str_len), std::string("a\0b", 3));
    EXPECT_EQ(v->str_data[3], '\0');
    ASSERT_EQ(bencode_dict_get(q.value, "peers", &v), 0);
    ASSERT_EQ(v->type, BENCODE_LIST);
    ASSERT_EQ(list_size(&v->list_items), 2u);
    auto* first = static_cast<BENCODE_VALUE*>(v->list_items.sentinel.next->data);
    EXPECT_EQ(std::string(first->str_data), "abcd");
    ASSERT_EQ(bencode_dict_get(q.value, "absent", &v), 0);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(bencode_dict_get(nullptr, "x", &v), 1624);
}

TEST(Bencode, IntegersAndStringsTable) {
    struct Case {
        std::string text;
        int32_t result;
        uint64_t value;
    } cases[] = {
        {"i42e", 0, 42},
        {"i-5e", 0, 0},  // a minus sign reads as 0
        {"ie", 0, 0},
        {"i18446744073709551615e", 0, UINT64_MAX},
        {"i18446744073709551616e", BT_ERR_BAD_DATA, 0},  // beyond 64 bits
        {"i42", BT_ERR_BAD_DATA, 0},
        {"4:abc", BT_ERR_BAD_DATA, 0},  // input ends inside the string
        {"4294967296:a", BT_ERR_BAD_DATA, 0},
        {"1x:ab", 1624, 0},  // length that is not all digits
        {"12", BT_ERR_BAD_DATA, 0},
        {"x", BT_ERR_BAD_DATA, 0},
        {"", BT_ERR_BAD_DATA, 0},
        {"0:", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Parsed r;
        parse(c.text, &r);
        EXPECT_EQ(r.result, c.result);
        if (c.result != 0) {
            EXPECT_EQ(r.value, nullptr);
        } else if (r.value->type == BENCODE_INT) {
            EXPECT_EQ(r.value->int_value, c.value);
        }
    }
}

TEST(Bencode, DictionaryRulesAndMalformedContainers) {
    Parsed dup;
    parse("d1:ai1e1:ai2ee", &dup);  // the first entry wins
    ASSERT_EQ(dup.result, 0);
    BENCODE_VALUE* v = nullptr;
    bencode_dict_get(dup.value, "a", &v);
    EXPECT_EQ(v->int_value, 1u);
    EXPECT_EQ(map_size(&dup.value->dict_items), 1u);

    Parsed len;
    parse("d6:lengthi5ee", &len);
    EXPECT_EQ(len.value->has_length, 1u);

    for (const char* bad : {"di1e1:xe", "d1:a", "d1:ae", "l1:a", "li1e", "dl1:ae1:be"}) {
        SCOPED_TRACE(bad);
        Parsed r;
        parse(bad, &r);
        EXPECT_EQ(r.result, BT_ERR_BAD_DATA);
        EXPECT_EQ(r.value, nullptr);
    }
}

TEST(Bencode, NestingDepthIsBounded) {
    std::string ok = std::string(BENCODE_MAX_DEPTH, 'l') + std::string(BENCODE_MAX_DEPTH, 'e');
    Parsed r;
    parse(ok, &r);
    EXPECT_EQ(r.result, 0);
    std::string deep = std::string(BENCODE_MAX_DEPTH + 1, 'l') + std::string(BENCODE_MAX_DEPTH + 1, 'e');
    Parsed d;
    parse(deep, &d);
    EXPECT_EQ(d.result, BT_ERR_BAD_DATA);
    Parsed huge;
    parse(std::string(1000000, 'd'), &huge);
    EXPECT_EQ(huge.result, BT_ERR_BAD_DATA);
}

TEST(Bencode, ConsumedStopsAtTheEndOfTheValue) {
    // A dictionary followed by raw bytes (a peer-wire extension message).
    Parsed r;
    parse("d1:ai1eeRAWDATA", &r);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.consumed, 8u);
}

TEST(Bencode, InfoHashCoversTheExactBytesOfInfo) {
    std::string text = "d8:announce1:x4:infod1:ai1eee";
    std::string window = text + std::string(16, '\0');
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(window.data(), 16, 10, &p), 0);  // capacity may exceed the data
    bencode_parser_destroy(p);
    ASSERT_EQ(bencode_parser_create(window.data(), static_cast<uint32_t>(window.size()),
                                    static_cast<uint32_t>(text.size()), &p),
              0);
    ASSERT_EQ(bencode_parser_enable_info_hash(p), 0);
    BENCODE_VALUE* v = nullptr;
    ASSERT_EQ(bencode_parse_value(p, &v), 0);
    uint8_t hash[20];
    ASSERT_EQ(bencode_parser_get_info_hash(p, hash), 0);
    // SHA-1 of "d1:ai1ee" (python3 hashlib).
    const uint8_t want[20] = {0xf0, 0x7b, 0x49, 0xd8, 0x03, 0x53, 0xd8, 0xbc, 0x83, 0x9c,
                              0xb1, 0xb2, 0x78, 0x2f, 0x2e, 0xb8, 0xfc, 0x1c, 0xcd, 0xd2};
    EXPECT_EQ(std::memcmp(hash, want, 20), 0);
    bencode_dict_destroy(v);
    bencode_parser_destroy(p);
}

TEST(Bencode, ParserCreationChecks) {
    char buf[32] = "i1e";
    BENCODE_PARSER* p = nullptr;
    EXPECT_EQ(bencode_parser_create(buf, 15, 3, &p), BT_ERR_NOT_READY);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(bencode_parser_create(buf, 16, 17, &p), 1624);
    EXPECT_EQ(bencode_parser_create(nullptr, 16, 0, &p), 1624);
    EXPECT_EQ(bencode_parser_destroy(nullptr), 0);
}

}  // namespace
