// eD2k tags and tag lists: the bytes written against lists built here by
// hand, round trips, sizes, and malformed input that must end in a clear
// status.
#include "engine/p2p/ed2k_tag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

// u16 and u32 copy the value's own memory, so the expected bytes follow the host's byte order: on
// a little-endian machine u16(6) gives 06 00.
std::string u8(uint8_t v) { return std::string(1, static_cast<char>(v)); }
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
std::string name1(uint8_t n) { return std::string(1, static_cast<char>(n)); }

// A tag as the wire carries it: type, u16 name length, name, value.
std::string tag(uint8_t type, const std::string& name, const std::string& value) {
    // Nothing is checked here, so the same helper builds bad tags too. tag(9, "a", u8(1)) gives
    // five bytes: one for the type, two for the name length, one for the name and one for the
    // value.
    return u8(type) + u16(static_cast<uint16_t>(name.size())) + name + value;
}

// The destructor clears the list with its tags, so the tests destroy by hand only tags that did
// not get into a List.
struct List {
    ED2K_TAG_LIST list;
    List() { ed2k_tag_list_init(&list); }
    ~List() { ed2k_tag_list_clear(&list, 1); }
    // A failed ASSERT in a helper returns from the helper alone; the test that called add goes on.
    void add(ED2K_TAG* t) { ASSERT_EQ(0, ed2k_tag_list_add(&list, t)); }
    std::string write() {
        // The eight spare bytes let a writer that puts out more than ed2k_tag_list_size promised
        // show up as a longer string, not as a short cursor.
        std::vector<char> buf(ed2k_tag_list_size(&list) + 8);
        BYTE_CURSOR c{buf.data(), static_cast<int32_t>(buf.size())};
        EXPECT_EQ(0, ed2k_tag_list_write(&list, &c));
        // What the cursor has left is cut off, so the result holds just the bytes written.
        return std::string(buf.data(), buf.size() - static_cast<size_t>(c.left));
    }
    // The packet is a by-value copy that is gone on return, so the tags kept in the list need
    // their own storage: RoundTrip looks at their strings after this call.
    int32_t read(std::string bytes, int32_t* left = nullptr) {
        BYTE_CURSOR c{bytes.data(), static_cast<int32_t>(bytes.size())};
        const int32_t rc = ed2k_tag_list_read(&list, &c);
        if (left != nullptr) *left = c.left;
        return rc;
    }
};

// The tags go in as FB, 01, 55 and must come out as 01, 55, FB. The order therefore compares name
// bytes as unsigned; as signed chars FB would be negative and come first.
TEST(Ed2kTag, ListIsWrittenInNameOrder) {
    List l;
    ED2K_TAG* t = nullptr;
    ASSERT_EQ(0, ed2k_tag_new_u32(&t, "\xFB", 0xC000));
    l.add(t);
    ASSERT_EQ(0, ed2k_tag_new_string(&t, "\x01", "[CHN]x"));
    l.add(t);
    ASSERT_EQ(0, ed2k_tag_new_string(&t, "\x55", "v"));
    l.add(t);
    // The sizes add up to 4 for the count, then 12, 7 and 8 for the tags, 31 in all.
    const std::string want = u32(3) + tag(2, name1(0x01), u16(6) + "[CHN]x") + tag(2, name1(0x55), u16(1) + "v") +
                             tag(3, name1(0xFB), u32(0xC000));
    EXPECT_EQ(want, l.write());
    EXPECT_EQ(want.size(), ed2k_tag_list_size(&l.list));

    // The width changes the count field alone: 31 bytes become 28 with a one-byte count and 27
    // with none, and substr(4) drops the four-byte count from the expected text.
    ed2k_tag_list_set_width(&l.list, ED2K_TAG_COUNT_U8);
    EXPECT_EQ(u8(3) + want.substr(4), l.write());
    ed2k_tag_list_set_width(&l.list, ED2K_TAG_COUNT_NONE);
    EXPECT_EQ(want.substr(4), l.write());
}

TEST(Ed2kTag, SecondTagOfANameIsRefused) {
    List l;
    ED2K_TAG* first = nullptr;
    ED2K_TAG* second = nullptr;
    ASSERT_EQ(0, ed2k_tag_new_u8(&first, "\x11", 1));
    ASSERT_EQ(0, ed2k_tag_new_u8(&second, "\x11", 2));
    l.add(first);
    // Adding directly reports the duplicate, while ed2k_tag_list_read drops a repeated name and
    // still returns 0.
    EXPECT_EQ(ERR_CONTAINER_DUPLICATE, ed2k_tag_list_add(&l.list, second));
    EXPECT_EQ(first, ed2k_tag_list_find(&l.list, "\x11"));
    EXPECT_EQ(1u, ed2k_tag_list_find(&l.list, "\x11")->value.number);
    ed2k_tag_destroy(second);  // the caller kept it
}

TEST(Ed2kTag, Sizes) {
    List l;
    // An empty list has size 0, without the count field. The first tag brings the count in: 4 + 1
    // + 2 + 1 + 1 = 9.
    EXPECT_EQ(0u, ed2k_tag_list_size(&l.list));
    ED2K_TAG* t = nullptr;
    ASSERT_EQ(0, ed2k_tag_new_u8(&t, "\x20", 7));
    l.add(t);
    EXPECT_EQ(9u, ed2k_tag_list_size(&l.list));
    // Each tag named "ab" has five bytes before its value: type, two of name length, two of name.
    // The string adds a two-byte length and three characters, making 10; the u64 adds eight,
    // making 13.
    struct Case {
        int kind;
        uint32_t size;
    } cases[] = {{2, 2 + 5 + 3}, {3, 2 + 7}, {8, 2 + 5}, {9, 2 + 4}, {11, 2 + 11}};
    for (const Case& c : cases) {
        ED2K_TAG* x = nullptr;
        switch (c.kind) {
            case 2:
                ASSERT_EQ(0, ed2k_tag_new_string(&x, "ab", "xyz"));
                break;
            case 3:
                ASSERT_EQ(0, ed2k_tag_new_u32(&x, "ab", 1));
                break;
            case 8:
                ASSERT_EQ(0, ed2k_tag_new_u16(&x, "ab", 1));
                break;
            case 9:
                ASSERT_EQ(0, ed2k_tag_new_u8(&x, "ab", 1));
                break;
            default:
                ASSERT_EQ(0, ed2k_tag_new_u64(&x, "ab", 1));
        }
        EXPECT_EQ(c.size, ed2k_tag_size(x)) << c.kind;
        ed2k_tag_destroy(x);
    }
}

TEST(Ed2kTag, RoundTrip) {
    List out;
    ED2K_TAG* t = nullptr;
    ASSERT_EQ(0, ed2k_tag_new_string(&t, "\x01", "\xE5\xBD\xB1 name"));
    out.add(t);
    ASSERT_EQ(0, ed2k_tag_new_u32(&t, "\xF9", 0x12345678));
    out.add(t);
    ASSERT_EQ(0, ed2k_tag_new_u16(&t, "port", 4662));
    out.add(t);
    ASSERT_EQ(0, ed2k_tag_new_u8(&t, "\x20", 200));
    out.add(t);
    ASSERT_EQ(0, ed2k_tag_new_u64(&t, "size", 0x123456789ABull));
    out.add(t);
    const std::string bytes = out.write();

    List in;
    int32_t left = -1;
    ASSERT_EQ(0, in.read(bytes, &left));
    EXPECT_EQ(0, left);
    EXPECT_EQ(5u, ed2k_tag_list_count(&in.list));
    ED2K_TAG* name = ed2k_tag_list_find(&in.list, "\x01");
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(1, ed2k_tag_is_string(name));
    // This compares up to a zero byte, so the reader must end the string itself; the written tag
    // carries a length and no terminator.
    EXPECT_EQ(std::string("\xE5\xBD\xB1 name"), name->value.data);
    EXPECT_EQ(1, ed2k_tag_is_u32(ed2k_tag_list_find(&in.list, "\xF9")));
    EXPECT_EQ(0x12345678u, ed2k_tag_list_find(&in.list, "\xF9")->value.number);
    EXPECT_EQ(4662u, ed2k_tag_list_find(&in.list, "port")->value.number);
    EXPECT_EQ(200u, ed2k_tag_list_find(&in.list, "\x20")->value.number);
    EXPECT_EQ(0x123456789ABull, ed2k_tag_list_find(&in.list, "size")->value.number);
    EXPECT_EQ(bytes, in.write());
}

TEST(Ed2kTag, ReadsEveryTypeItKnows) {
    const std::string hash(16, '\x5A');
    // Types 0x11 to 0x26 hold their length in the type, with no length field: 0x15 - 0x10 = 5 and
    // 0x26 - 0x10 = 22. Type 4 is expected as its four raw bytes in number, unconverted.
    struct Case {
        std::string bytes;
        uint8_t type;
        uint32_t data_len;  // for data types
        uint64_t number;    // for number types
    } cases[] = {
        {tag(1, "h", hash), 1, 16, 0},
        {tag(0x15, "s", "abcde"), 0x15, 5, 0},
        {tag(0x11, "s", "a"), 0x11, 1, 0},
        {tag(0x26, "s", std::string(22, 'z')), 0x26, 22, 0},
        {tag(4, "f", u32(0x3F800000)), 4, 0, 0x3F800000},
        {tag(5, "b", u8(1)), 5, 0, 1},
        {tag(2, "", u16(0)), 2, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // The four extra bytes show that the reader stops at the end of its tag and leaves the
        // cursor there.
        std::string b = c.bytes + "rest";
        BYTE_CURSOR cur{b.data(), static_cast<int32_t>(b.size())};
        ED2K_TAG* t = nullptr;
        ASSERT_EQ(0, ed2k_tag_read(&t, &cur));
        EXPECT_EQ(4, cur.left);
        EXPECT_EQ(c.type, t->type);
        if (c.type == 1 || c.type == 2 || c.type >= 0x11) {
            EXPECT_EQ(c.data_len, t->data_len);
            // The value is the tail of each case, so taking the last data_len bytes skips the
            // header and, for type 2, the length field.
            EXPECT_EQ(c.bytes.substr(c.bytes.size() - c.data_len), std::string(t->value.data, t->data_len));
        } else {
            EXPECT_EQ(c.number, t->value.number);
        }
        ed2k_tag_destroy(t);
    }
}

TEST(Ed2kTag, MalformedInputGivesAClearStatus) {
    // Types outside the known set give -1, among them 16 and 0x27, the neighbours of the range
    // 0x11 to 0x26. Known types whose value is cut off give ERR_CURSOR_SHORT, such as type 11 with
    // four of its eight bytes.
    struct Case {
        std::string bytes;
        int32_t status;
    } cases[] = {
        {tag(3, "abcdef", u32(1)), -1},  // a 6-byte name
        {tag(0, "a", ""), -1},
        {tag(6, "a", u32(0)), -1},
        {tag(7, "a", u32(0)), -1},
        {tag(10, "a", u32(0)), -1},
        {tag(12, "a", u32(0)), -1},
        {tag(16, "a", u32(0)), -1},
        {tag(0x27, "a", u32(0)), -1},
        {tag(0xFF, "a", u32(0)), -1},
        {tag(2, "a", u16(100) + "short"), ERR_CURSOR_SHORT},  // string longer than the packet
        {tag(2, "a", u16(0xFFFF)), ERR_CURSOR_SHORT},
        {tag(1, "a", std::string(15, 'h')), ERR_CURSOR_SHORT},
        {tag(0x26, "a", "abc"), ERR_CURSOR_SHORT},
        {tag(11, "a", u32(1)), ERR_CURSOR_SHORT},
        {u8(3) + u16(1), ERR_CURSOR_SHORT},
        {u8(3), ERR_CURSOR_SHORT},
        {"", ERR_CURSOR_SHORT},
    };
    for (const Case& c : cases) {
        std::string b = c.bytes;
        BYTE_CURSOR cur{b.data(), static_cast<int32_t>(b.size())};
        // The pointer starts as a non-null dummy, so the check below proves that a failed read
        // sets it to null.
        ED2K_TAG* t = reinterpret_cast<ED2K_TAG*>(1);
        EXPECT_EQ(c.status, ed2k_tag_read(&t, &cur)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(nullptr, t);
    }
}

TEST(Ed2kTag, ListCountsPastThePacketAreErrors) {
    const std::string one = tag(9, "a", u8(1));
    // In the third case a count of 2 passes the early check with nine bytes left, then the second
    // tag lacks its value. The first tag stays, so a failed read can leave a partly filled list
    // that still has to be cleared.
    struct Case {
        std::string bytes;
        int32_t status;
        uint32_t kept;  // tags in the list afterwards
    } cases[] = {
        {u32(0xFFFFFFFF) + one, ERR_CURSOR_SHORT, 0},  // refused before any tag is read
        {u32(4) + one + one, ERR_CURSOR_SHORT, 0},     // 4 tags cannot fit in 10 bytes
        {u32(2) + one + tag(9, "b", ""), ERR_CURSOR_SHORT, 1},
        {u32(2) + one + one, 0, 1},  // a repeated name is dropped without error
        {u32(0), 0, 0},
        {u16(0), ERR_CURSOR_SHORT, 0},
    };
    for (const Case& c : cases) {
        List l;
        EXPECT_EQ(c.status, l.read(c.bytes)) << testing::PrintToString(c.bytes);
        EXPECT_EQ(c.kept, ed2k_tag_list_count(&l.list));
    }
}

TEST(Ed2kTag, EveryTruncationOfAGoodListFails) {
    List out;
    ED2K_TAG* t = nullptr;
    ASSERT_EQ(0, ed2k_tag_new_string(&t, "\x01", "nickname"));
    out.add(t);
    ASSERT_EQ(0, ed2k_tag_new_u64(&t, "\x02", 99));
    out.add(t);
    const std::string bytes = out.write();
    // The list is 4 + 14 + 12 = 30 bytes. A cut at 18 falls exactly between the tags and must fail
    // too, because the count still promises two.
    for (size_t n = 0; n < bytes.size(); ++n) {
        // A fresh list each time keeps tags left by a failed read out of the next one.
        List in;
        EXPECT_NE(0, in.read(bytes.substr(0, n))) << n;
    }
}

TEST(Ed2kTag, WriteRefusesTypesItDoesNotWrite) {
    // A type 1 tag can be read but not written, so it has to come from bytes.
    std::string b = tag(1, "h", std::string(16, 'x'));
    BYTE_CURSOR in{b.data(), static_cast<int32_t>(b.size())};
    ED2K_TAG* t = nullptr;
    ASSERT_EQ(0, ed2k_tag_read(&t, &in));
    char out[64];
    BYTE_CURSOR c{out, sizeof(out)};
    EXPECT_EQ(-1, ed2k_tag_write(t, &c));
    // The writer does not move the cursor back on failure, so the output then ends in a partial
    // tag.
    EXPECT_EQ(static_cast<int32_t>(sizeof(out)) - 4, c.left);  // type, name length and name went out
    ed2k_tag_destroy(t);
    // A six-byte name is refused at creation with its own status, where ed2k_tag_read answers -1.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, ed2k_tag_new_u8(&t, "sixchr", 1));
}

}  // namespace
