/*
 * Checks the bencode parser, the encoder and values built by hand against literal text, and the
 * info hash against the openssl tool. Input reaches a parser in two ways: text already lying in
 * its window, or a file attached behind a window that may be far smaller. A parsed value outlives
 * its parser, so the two are destroyed separately. The fixture starts the module before a test and
 * stops it afterwards; values held by local structs are destroyed when the test body returns,
 * which is before that stop.
 */
#include "engine/p2p/bencode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/p2p/p2p_errcode.h"

namespace {

// Parses text (copied into a window of at least 16 bytes); the value or null.
struct Parsed {
    // Starts at -1 so that a parse that was never reached cannot pass for success.
    int32_t result = -1;
    BENCODE_VALUE* value = nullptr;
    uint32_t consumed = 0;
    std::string window;
    // Also runs with null, since a failed parse leaves no value.
    ~Parsed() { bencode_dict_destroy(value); }
};

// A failed ASSERT here returns from this helper only, not from the test; the caller notices
// because result is still -1.
void parse(const std::string& text, Parsed* out) {
    out->window = text;
    // A window under 16 bytes is refused at creation. The zero padding is not parsed, because the
    // input length passed below stays text.size(): "12" gives a 16-byte window with 2 bytes of
    // input.
    if (out->window.size() < 16) out->window.resize(16, '\0');
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(out->window.data(), static_cast<uint32_t>(out->window.size()),
                                    static_cast<uint32_t>(text.size()), &p),
              0);
    out->result = bencode_parse_value(p, &out->value);
    bencode_parser_get_consumed(p, &out->consumed);
    bencode_parser_destroy(p);
}

// The SHA-1 of bytes by openssl (the independent oracle).
std::string openssl_sha1(const std::string& bytes, const test_util::TempDir& dir) {
    const std::string path = dir.file("sha1_input");
    test_util::write_file(path, bytes);
    std::string out = test_util::capture("openssl dgst -sha1 -r " + path);
    // With -r the digest comes first on the line, before the file name, so the first 40 characters
    // are the hex form of the 20 bytes. A failed command gives a shorter string.
    return out.substr(0, 40);
}

class Bencode : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(bencode_module_init(), 0); }
    // Expects a started module, so a test that stops it midway has to start it again.
    void TearDown() override { EXPECT_EQ(bencode_module_uninit(), 0); }
    test_util::TempDir dir_{"bencode"};
};

TEST_F(Bencode, DictionaryWithEveryKind) {
    static const char kText[] = "d8:intervali1800e5:peersl4:abcd2:efe4:name3:a\0be";
    // The text holds a zero byte inside "name", so its length must come from the array. Building
    // from the bare pointer would stop after 45 of the 48 bytes.
    std::string text(kText, sizeof(kText) - 1);
    Parsed q;
    parse(text, &q);
    ASSERT_EQ(q.result, 0);
    ASSERT_EQ(bencode_get_type(q.value), BENCODE_DICT);
    EXPECT_EQ(q.consumed, text.size());
    BENCODE_VALUE* v = nullptr;
    ASSERT_EQ(bencode_dict_get(q.value, "interval", &v), 0);
    // A lookup returns 0 even when the key is absent, so the pointer has to be checked as well.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->type, BENCODE_INT);
    EXPECT_EQ(v->int_value, 1800u);
    // Counts the whole encoded form: "i", four digits and "e".
    EXPECT_EQ(v->int_encoded_len, 6u);
    ASSERT_EQ(bencode_dict_get(q.value, "name", &v), 0);
    ASSERT_EQ(v->type, BENCODE_STRING);
    EXPECT_EQ(v->str_len, 3u);
    // Two bytes of prefix "3:" plus three of content.
    EXPECT_EQ(v->str_encoded_len, 5u);
    EXPECT_EQ(std::string(v->str_data, v->str_len), std::string("a\0b", 3));
    // A terminator follows the content and is not counted in str_len. It lets the "abcd" check
    // below read str_data as a C string.
    EXPECT_EQ(v->str_data[3], '\0');
    ASSERT_EQ(bencode_dict_get(q.value, "peers", &v), 0);
    ASSERT_EQ(v->type, BENCODE_LIST);
    ASSERT_EQ(list_size(&v->list_items), 2u);
    // The sentinel is not an item itself; its next node holds the first one.
    auto* first = static_cast<BENCODE_VALUE*>(v->list_items.sentinel.next->data);
    EXPECT_EQ(std::string(first->str_data), "abcd");
    ASSERT_EQ(bencode_dict_get(q.value, "absent", &v), 0);
    EXPECT_EQ(v, nullptr);
    // A null dictionary is an error, unlike a missing key, which is success with a null value.
    EXPECT_EQ(bencode_dict_get(nullptr, "x", &v), 1624);
}

TEST_F(Bencode, IntegersAndStringsTable) {
    // The large numbers sit at limits. 18446744073709551615 is 2^64 - 1, the last that fits, and
    // one more is refused. The string length 4294967296 is 2^32, which cut to 32 bits would become
    // 0 and pass as an empty string.
    struct Case {
        std::string text;
        int32_t result;
        // Compared only when the parse succeeds with an integer; for "0:", which gives a string,
        // it is not looked at.
        uint64_t value;
    } cases[] = {
        {"i42e", 0, 42},
        {"i-5e", 0, 0},  // a minus sign reads as 0
        {"ie", 0, 0},    // so does an empty text
        {"i18446744073709551615e", 0, UINT64_MAX},
        {"i18446744073709551616e", BT_ERR_BAD_DATA, 0},  // beyond 64 bits
        {"i42", BT_ERR_BAD_DATA, 0},                     // no closing e
        {"4:abc", BT_ERR_BAD_DATA, 0},                   // input ends inside the string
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

TEST_F(Bencode, DictionaryRulesAndMalformedContainers) {
    Parsed dup;
    parse("d1:ai1e1:ai2ee", &dup);  // the first entry wins
    ASSERT_EQ(dup.result, 0);
    BENCODE_VALUE* v = nullptr;
    bencode_dict_get(dup.value, "a", &v);
    EXPECT_EQ(v->int_value, 1u);
    // The repeated key leaves no second entry behind.
    EXPECT_EQ(map_size(&dup.value->dict_items), 1u);

    Parsed len;
    parse("d6:lengthi5ee", &len);
    // The flag reports that the dictionary has a "length" key; the encoding test shows it set for
    // a string value too.
    EXPECT_EQ(len.value->has_length, 1u);

    // In order: an integer as key, input ending after a key, a key without a value, an unclosed
    // list, a list whose only "e" closes the integer inside it, and a list as key.
    for (const char* bad : {"di1e1:xe", "d1:a", "d1:ae", "l1:a", "li1e", "dl1:ae1:be"}) {
        SCOPED_TRACE(bad);
        Parsed r;
        parse(bad, &r);
        EXPECT_EQ(r.result, BT_ERR_BAD_DATA);
        EXPECT_EQ(r.value, nullptr);
    }
}

TEST_F(Bencode, NestingDepthIsBounded) {
    // Lists nest without needing keys, so the depth is exactly the number of "l" characters. The
    // limit itself is accepted and one level more is refused.
    std::string ok = std::string(BENCODE_MAX_DEPTH, 'l') + std::string(BENCODE_MAX_DEPTH, 'e');
    Parsed r;
    parse(ok, &r);
    EXPECT_EQ(r.result, 0);
    std::string deep = std::string(BENCODE_MAX_DEPTH + 1, 'l') + std::string(BENCODE_MAX_DEPTH + 1, 'e');
    Parsed d;
    parse(deep, &d);
    EXPECT_EQ(d.result, BT_ERR_BAD_DATA);
    Parsed huge;
    // A million openers must come back as an ordinary error instead of using up the stack. This
    // input also breaks the key rule, as the second "d" stands where a key belongs.
    parse(std::string(1000000, 'd'), &huge);
    EXPECT_EQ(huge.result, BT_ERR_BAD_DATA);
}

TEST_F(Bencode, ConsumedStopsAtTheEndOfTheValue) {
    // A dictionary followed by raw bytes (a peer-wire extension message).
    Parsed r;
    parse("d1:ai1eeRAWDATA", &r);
    ASSERT_EQ(r.result, 0);
    // "d", "1:a", "i1e" and "e" make 1 + 3 + 3 + 1 = 8, so the raw bytes begin at offset 8.
    EXPECT_EQ(r.consumed, 8u);
}

TEST_F(Bencode, ParserCreationChecks) {
    char buf[32] = "i1e";
    BENCODE_PARSER* p = nullptr;
    // One byte below the smallest window, which is 16.
    EXPECT_EQ(bencode_parser_create(buf, 15, 3, &p), BT_ERR_NOT_READY);
    EXPECT_EQ(p, nullptr);
    // The input cannot be longer than the window that holds it: 17 bytes against 16.
    EXPECT_EQ(bencode_parser_create(buf, 16, 17, &p), 1624);
    EXPECT_EQ(bencode_parser_create(nullptr, 16, 0, &p), 1624);
    EXPECT_EQ(bencode_parser_destroy(nullptr), 0);
    // Pools that were never made give no parser and no value.
    BENCODE_POOLS none{};
    EXPECT_EQ(bencode_parser_create_in(&none, buf, 16, 3, &p), BT_ERR_NOT_READY);
    // Stops the module early to see that a value cannot be created without it. The init at the end
    // of the test restores it, or the stop in TearDown would have nothing to stop.
    bencode_module_uninit();
    BENCODE_VALUE* v = nullptr;
    EXPECT_EQ(bencode_int_create(1, 0, &v), BT_ERR_NOT_READY);
    EXPECT_EQ(v, nullptr);
    ASSERT_EQ(bencode_module_init(), 0);
}

// A torrent-like file with a "pieces" string of pieces_len bytes; info is
// its "info" value as it stands in the file.
std::string make_torrent(uint32_t pieces_len, std::string* info, uint32_t files = 3) {
    std::string pieces(pieces_len, '\0');
    // A fixed pattern that varies along the string, so bytes skipped, repeated or swapped at a
    // window edge would change the hash. The product wraps for large i, which is well defined for
    // unsigned numbers.
    for (uint32_t i = 0; i < pieces_len; ++i) pieces[i] = static_cast<char>((i * 7919) >> 3);
    std::string list = "l";
    // Entry 0 is "d6:lengthi1000e4:pathl1:0ee", where the last two letters close the path list and
    // the dictionary. The modulo keeps the name to one character, as its fixed prefix "1:"
    // requires.
    for (uint32_t i = 0; i < files; ++i)
        list += "d6:lengthi" + std::to_string(1000 + i) + "e4:pathl1:" + std::to_string(i % 10) + "ee";
    list += "e";
    *info =
        "d5:files" + list + "4:name1:T12:piece lengthi16384e6:pieces" + std::to_string(pieces_len) + ":" + pieces + "e";
    // An "info" inside another dictionary is not the torrent's.
    return "d8:announce9:http://x/5:extrad4:infoi1ee4:info" + *info + "e";
}

struct FileRead {
    int32_t result = -1;
    BENCODE_VALUE* value = nullptr;
    uint8_t hash[20] = {};
    int32_t hash_result = -1;
    uint32_t length_count = 0;
    uint32_t callbacks = 0;
    ~FileRead() { bencode_dict_destroy(value); }
};

// Receives the FileRead as user. It neither frees the dictionary nor keeps its pointer, and its 0
// lets the parse go on; another result would end it.
int32_t count_file(void* user, void*, BENCODE_VALUE* dict) {
    auto* r = static_cast<FileRead*>(user);
    BENCODE_VALUE* len = nullptr;
    bencode_dict_get(dict, "length", &len);
    EXPECT_NE(len, nullptr);
    r->callbacks += 1;
    return 0;
}

void read_file(const std::string& path, uint32_t window_size, bool keep_pieces, bool callback, FileRead* out) {
    // Freed on return while the parsed value lives on in out, so later lookups depend on the value
    // not pointing into this window.
    std::vector<char> window(window_size);
    BENCODE_PARSER* p = nullptr;
    // The input length is 0 because the bytes come from the file attached next.
    ASSERT_EQ(bencode_parser_create(window.data(), window_size, 0, &p), 0);
    ASSERT_EQ(bencode_parser_attach_file(p, path.c_str()), 0);
    ASSERT_EQ(bencode_parser_enable_info_hash(p), 0);
    bencode_parser_set_keep_pieces(p, keep_pieces ? 1 : 0);
    if (callback) bencode_parser_set_file_callback(p, count_file, out, nullptr);
    out->result = bencode_parse_value(p, &out->value);
    // Hash and length count belong to the parser and must be read before it is destroyed. The
    // result is stored, not asserted, so that the caller can judge it.
    out->hash_result = bencode_parser_get_info_hash(p, out->hash);
    out->length_count = p->length_count;
    bencode_parser_destroy(p);
}

// The info hash is the SHA-1 of the exact bytes of the "info" value, whatever
// the window; a "pieces" string far larger than the window is consumed
// without being stored and still hashed.
TEST_F(Bencode, InfoHashIsTheSameThroughEveryWindow) {
    std::string info;
    const std::string torrent = make_torrent(3 * 1000 * 1000, &info);
    const std::string path = dir_.file("big.torrent");
    ASSERT_TRUE(test_util::write_file(path, torrent));
    const std::string want = openssl_sha1(info, dir_);
    // Catches a failed openssl run here, before it could look like a wrong hash.
    ASSERT_EQ(want.size(), 40u);
    // From the smallest allowed window upwards. Sizes such as 17 and 33 move the refill points to
    // other places in the same tokens, and even the largest is far below the 3,000,000 bytes of
    // "pieces".
    for (uint32_t window : {16u, 17u, 33u, 100u, 1024u, 65536u}) {
        SCOPED_TRACE(window);
        FileRead r;
        read_file(path, window, false, true, &r);
        ASSERT_EQ(r.result, 0);
        ASSERT_EQ(r.hash_result, 0);
        EXPECT_EQ(test_util::hex(r.hash, 20), want);
        EXPECT_EQ(r.callbacks, 3u);
        // One for each file entry; the "piece length" key does not count.
        EXPECT_EQ(r.length_count, 3u);
        BENCODE_VALUE* inf = nullptr;
        bencode_dict_get(r.value, "info", &inf);
        ASSERT_NE(inf, nullptr);
        BENCODE_VALUE* files = nullptr;
        bencode_dict_get(inf, "files", &files);
        ASSERT_NE(files, nullptr);
        EXPECT_EQ(list_size(&files->list_items), 0u);  // every entry went to the callback
        BENCODE_VALUE* pieces = nullptr;
        bencode_dict_get(inf, "pieces", &pieces);
        ASSERT_NE(pieces, nullptr);
        // The content was not kept, yet str_len still gives its full size.
        EXPECT_EQ(pieces->str_data, nullptr);
        EXPECT_EQ(pieces->str_len, 3000000u);
    }
    // In memory, the whole input is the window.
    std::string window = torrent;
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(window.data(), static_cast<uint32_t>(window.size()),
                                    static_cast<uint32_t>(window.size()), &p),
              0);
    ASSERT_EQ(bencode_parser_enable_info_hash(p), 0);
    BENCODE_VALUE* v = nullptr;
    ASSERT_EQ(bencode_parse_value(p, &v), 0);
    uint8_t hash[20];
    ASSERT_EQ(bencode_parser_get_info_hash(p, hash), 0);
    EXPECT_EQ(test_util::hex(hash, 20), want);
    bencode_dict_destroy(v);
    bencode_parser_destroy(p);
}

TEST_F(Bencode, FileDictionariesAreKeptDroppedOrRefused) {
    std::string info;
    const std::string path = dir_.file("files.torrent");
    ASSERT_TRUE(test_util::write_file(path, make_torrent(40, &info, 5)));
    // Without callback or dropping, the entries stay in their list.
    FileRead kept;
    read_file(path, 64, true, false, &kept);
    ASSERT_EQ(kept.result, 0);
    BENCODE_VALUE *inf = nullptr, *files = nullptr, *pieces = nullptr;
    bencode_dict_get(kept.value, "info", &inf);
    bencode_dict_get(inf, "files", &files);
    EXPECT_EQ(list_size(&files->list_items), 5u);
    bencode_dict_get(inf, "pieces", &pieces);
    // With keep_pieces set the content is stored, unlike in the window test above.
    ASSERT_NE(pieces->str_data, nullptr);
    EXPECT_EQ(pieces->str_len, 40u);

    // drop_file_dicts frees them without a callback.
    std::vector<char> window(64);
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(window.data(), 64, 0, &p), 0);
    ASSERT_EQ(bencode_parser_attach_file(p, path.c_str()), 0);
    bencode_parser_set_drop_file_dicts(p, 1);
    BENCODE_VALUE* v = nullptr;
    ASSERT_EQ(bencode_parse_value(p, &v), 0);
    bencode_dict_get(v, "info", &inf);
    bencode_dict_get(inf, "files", &files);
    EXPECT_EQ(list_size(&files->list_items), 0u);
    // Dropped entries are still counted, so the number of files is known without the list.
    EXPECT_EQ(p->length_count, 5u);
    bencode_dict_destroy(v);
    bencode_parser_destroy(p);

    // A callback's error ends the parse with it.
    ASSERT_EQ(bencode_parser_create(window.data(), 64, 0, &p), 0);
    ASSERT_EQ(bencode_parser_attach_file(p, path.c_str()), 0);
    bencode_parser_set_file_callback(
        p, [](void*, void*, BENCODE_VALUE*) -> int32_t { return 4242; }, nullptr, nullptr);
    EXPECT_EQ(bencode_parse_value(p, &v), 4242);
    // Before this parse v still held the address of the destroyed dictionary, so null here means
    // that a failed parse clears the output.
    EXPECT_EQ(v, nullptr);
    bencode_parser_destroy(p);
}

TEST_F(Bencode, AttachedFileChecks) {
    std::vector<char> window(1024);
    struct Case {
        const char* name;
        uint64_t size;  // written sparse; 0 with content "" is empty
        int32_t result;
    } cases[] = {
        {"missing", UINT64_MAX, BT_ERR_FILE_MISSING},
        {"empty", 0, BT_ERR_BAD_DATA},
        {"too_big", BENCODE_MAX_FILE_SIZE + 1, BT_ERR_FILE_TOO_BIG},
        {"four_gib", 4ull << 30, BT_ERR_FILE_TOO_BIG},
    };
    // UINT64_MAX marks a file that is not created at all. The 4 GiB case is 2^32 bytes, whose low
    // 32 bits are zero: a size cut to 32 bits would look empty and give BT_ERR_BAD_DATA instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir_.file(c.name);
        if (c.size != UINT64_MAX) {
            ASSERT_TRUE(test_util::write_file(path, std::string()));
            // Extends the empty file without writing data, so the huge sizes need hardly any disk
            // space.
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(c.size)), 0);
        }
        BENCODE_PARSER* p = nullptr;
        ASSERT_EQ(bencode_parser_create(window.data(), 1024, 0, &p), 0);
        EXPECT_EQ(bencode_parser_attach_file(p, path.c_str()), c.result);
        // A failed attach does not free the parser; it still has to be destroyed.
        bencode_parser_destroy(p);
    }
    // A file that ends inside a value.
    const std::string cut = dir_.file("cut");
    // The string announces 2000 bytes but only 1500 follow. Attaching succeeds, as the file is
    // neither empty nor too big, and the end is met only after the 1024-byte window has been used
    // up.
    ASSERT_TRUE(test_util::write_file(cut, std::string("d4:name") + "2000:" + std::string(1500, 'x')));
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(window.data(), 1024, 0, &p), 0);
    ASSERT_EQ(bencode_parser_attach_file(p, cut.c_str()), 0);
    BENCODE_VALUE* v = nullptr;
    EXPECT_EQ(bencode_parse_value(p, &v), BT_ERR_BAD_DATA);
    EXPECT_EQ(v, nullptr);
    bencode_parser_destroy(p);
}

// Only the top dictionary's first "info" is hashed: a nested one and a
// repeated one change nothing.
TEST_F(Bencode, OnlyTheTorrentsInfoIsHashed) {
    // Holds "info" three times: the number 7 inside "x", then {a: 1} at the top, then {b: 2} as a
    // repeat. Only the bytes "d1:ai1ee" of the second one should be hashed.
    std::string text = "d1:xd4:infoi7ee4:infod1:ai1ee4:infod1:bi2eee";
    std::string window = text;
    BENCODE_PARSER* p = nullptr;
    ASSERT_EQ(bencode_parser_create(window.data(), static_cast<uint32_t>(window.size()),
                                    static_cast<uint32_t>(text.size()), &p),
              0);
    ASSERT_EQ(bencode_parser_enable_info_hash(p), 0);
    BENCODE_VALUE* v = nullptr;
    ASSERT_EQ(bencode_parse_value(p, &v), 0);
    uint8_t hash[20];
    ASSERT_EQ(bencode_parser_get_info_hash(p, hash), 0);
    EXPECT_EQ(test_util::hex(hash, 20), openssl_sha1("d1:ai1ee", dir_));
    bencode_dict_destroy(v);
    bencode_parser_destroy(p);
    // Without an "info" there is no hash.
    Parsed none;
    window = "d1:ai1ee";
    ASSERT_EQ(bencode_parser_create(window.data(), 16, 8, &p), 0);
    bencode_parser_enable_info_hash(p);
    ASSERT_EQ(bencode_parse_value(p, &v), 0);
    // The parse itself succeeds without an "info"; only the request for the hash fails.
    EXPECT_EQ(bencode_parser_get_info_hash(p, hash), BT_ERR_BAD_DATA);
    bencode_dict_destroy(v);
    bencode_parser_destroy(p);
}

TEST_F(Bencode, EncodingWritesKeysInOrderAndChecksTheRoom) {
    Parsed r;
    parse("d4:zetai-3e5:alphal1:xi9ee3:mid0:e", &r);
    ASSERT_EQ(r.result, 0);
    char out[64];
    uint32_t written = 0;
    ASSERT_EQ(r.value->ops->encode(r.value, out, sizeof(out), &written), 0);
    // The keys arrive as zeta, alpha, mid and leave sorted. "i-3e" comes back as "i0e" because a
    // negative number was read as 0.
    EXPECT_EQ(std::string(out, written), "d5:alphal1:xi9ee3:mid0:4:zetai0ee");
    // Every kind refuses a buffer that is one byte short.
    for (uint32_t cap = 0; cap < written; ++cap) {
        SCOPED_TRACE(cap);
        uint32_t w = 0;
        EXPECT_EQ(r.value->ops->encode(r.value, out, cap, &w), 1424);
    }

    // Built values.
    BENCODE_VALUE *dict = nullptr, *n = nullptr, *s = nullptr, *again = nullptr;
    ASSERT_EQ(bencode_dict_create(&dict), 0);
    // The arguments are the low and the high 32 bits: 1 * 2^32 + 5 = 4294967301. Its ten digits
    // with "i" and "e" make the 12 bytes checked next.
    ASSERT_EQ(bencode_int_create(5, 1, &n), 0);  // 2^32 + 5
    EXPECT_EQ(n->int_encoded_len, 12u);
    ASSERT_EQ(bencode_string_create("a\0b", 3, &s), 0);
    EXPECT_EQ(s->str_encoded_len, 5u);
    // After a successful set the dictionary owns the value, so n and s are not destroyed on their
    // own; destroying dict at the end covers them.
    ASSERT_EQ(bencode_dict_set(dict, "n", n), 0);
    ASSERT_EQ(bencode_dict_set(dict, "length", s), 0);
    EXPECT_EQ(dict->has_length, 1u);
    ASSERT_EQ(bencode_int_create(1, 0, &again), 0);
    EXPECT_EQ(bencode_dict_set(dict, "n", again), 1274);  // the caller keeps it
    // The refused set did not take the value, so it must be freed here.
    bencode_int_destroy(again);
    ASSERT_EQ(bencode_dict_encode(dict, out, sizeof(out), &written), 0);
    EXPECT_EQ(std::string(out, written), std::string("d6:length3:a\0b1:ni4294967301ee", 30));
    // The sizes stop the encoder at chosen places: before "d", right after it, inside the prefix
    // "3:", inside the string's content, and just before the final "e" of the 30 bytes.
    for (uint32_t cap : {0u, 1u, 10u, 12u, 29u}) {
        uint32_t w = 0;
        EXPECT_EQ(bencode_dict_encode(dict, out, cap, &w), 1424) << cap;
    }
    bencode_dict_destroy(dict);
}

}  // namespace
