/*
 * Exercises several ways of moving integers and byte runs in and out of memory. The cursor
 * functions advance a pointer and lower a remaining count, both owned by the caller, while the
 * fixed-position functions take an address and track nothing. ByteReader and ByteWriter keep that
 * state themselves along with an ok flag that stays false after the first short field. ByteSink
 * appends to a vector, or only counts when it has none. Names without a suffix use little-endian
 * order and those with _be use big-endian, and several tests run the same bytes through two of
 * these ways to show that they agree.
 */
#include "engine/runtime/byte_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

TEST(ByteCursor, WriteThenReadEveryWidthAndOrder) {
    char buf[64];
    std::memset(buf, 0, sizeof buf);
    char* p = buf;
    int32_t left = sizeof buf;
    ASSERT_EQ(0, buf_write_u8(&p, &left, 0xA1));
    ASSERT_EQ(0, buf_write_u16(&p, &left, 0x0102));
    ASSERT_EQ(0, buf_write_u32(&p, &left, 0x03040506));
    ASSERT_EQ(0, buf_write_u64(&p, &left, 0x0708090A0B0C0D0EULL));
    ASSERT_EQ(0, buf_write_u16_be(&p, &left, 0x1112));
    ASSERT_EQ(0, buf_write_u32_be(&p, &left, 0x13141516));
    ASSERT_EQ(0, buf_write_bytes(&p, &left, "xyz", 3));
    EXPECT_EQ(1 + 2 + 4 + 8 + 2 + 4 + 3, p - buf);
    EXPECT_EQ(64 - (p - buf), left);
    // The bytes within each integer all differ, so a wrong order shows: 0x0102 is stored as 02 01
    // by the plain u16 write, while 0x1112 is stored as 11 12 by the _be one.
    const unsigned char expect[] = {0xA1, 0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A,
                                    0x09, 0x08, 0x07, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 'x',  'y',  'z'};
    EXPECT_EQ(0, std::memcmp(buf, expect, sizeof expect));

    p = buf;
    // Only the 24 bytes written are offered for reading, so a final count of 0 shows that the
    // reads consume exactly what the writes produced.
    left = sizeof expect;
    uint8_t a;
    uint16_t b, e;
    uint32_t c, f;
    uint64_t d;
    char g[3];
    ASSERT_EQ(0, buf_read_u8(&p, &left, &a));
    ASSERT_EQ(0, buf_read_u16(&p, &left, &b));
    ASSERT_EQ(0, buf_read_u32(&p, &left, &c));
    ASSERT_EQ(0, buf_read_u64(&p, &left, &d));
    ASSERT_EQ(0, buf_read_u16_be(&p, &left, &e));
    ASSERT_EQ(0, buf_read_u32_be(&p, &left, &f));
    ASSERT_EQ(0, buf_read_bytes(&p, &left, g, 3));
    EXPECT_EQ(0xA1, a);
    EXPECT_EQ(0x0102, b);
    EXPECT_EQ(0x03040506u, c);
    EXPECT_EQ(0x0708090A0B0C0D0EULL, d);
    EXPECT_EQ(0x1112, e);
    EXPECT_EQ(0x13141516u, f);
    EXPECT_EQ(0, std::memcmp(g, "xyz", 3));
    EXPECT_EQ(0, left);
}

TEST(ByteCursor, ShortSpaceAnswers1424AndMovesNothing) {
    char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        int32_t left;
        // Lambdas without captures convert to this plain function pointer, which lets one table
        // hold calls of different widths. Each left value is one byte less than its call needs.
        int (*op)(char**, int32_t*);
    };
    const Case cases[] = {
        {0,
         [](char** p, int32_t* l) {
             uint8_t v;
             return buf_read_u8(p, l, &v);
         }},
        {1,
         [](char** p, int32_t* l) {
             uint16_t v;
             return buf_read_u16(p, l, &v);
         }},
        {3,
         [](char** p, int32_t* l) {
             // 77 is a marker: if a short read touched the output, the lambda would return -9 and
             // the error code check would fail.
             uint32_t v = 77;
             int r = buf_read_u32(p, l, &v);
             return v == 77 ? r : -9;
         }},
        {7,
         [](char** p, int32_t* l) {
             uint64_t v;
             return buf_read_u64(p, l, &v);
         }},
        {1,
         [](char** p, int32_t* l) {
             uint16_t v;
             return buf_read_u16_be(p, l, &v);
         }},
        {3,
         [](char** p, int32_t* l) {
             uint32_t v;
             return buf_read_u32_be(p, l, &v);
         }},
        {4,
         [](char** p, int32_t* l) {
             char v[5];
             return buf_read_bytes(p, l, v, 5);
         }},
        {0, [](char** p, int32_t* l) { return buf_write_u8(p, l, 1); }},
        {1, [](char** p, int32_t* l) { return buf_write_u16(p, l, 1); }},
        {3, [](char** p, int32_t* l) { return buf_write_u32(p, l, 1); }},
        {7, [](char** p, int32_t* l) { return buf_write_u64(p, l, 1); }},
        {1, [](char** p, int32_t* l) { return buf_write_u16_be(p, l, 1); }},
        {3, [](char** p, int32_t* l) { return buf_write_u32_be(p, l, 1); }},
        {2, [](char** p, int32_t* l) { return buf_write_bytes(p, l, "abc", 3); }},
    };
    int index = 0;
    for (const Case& c : cases) {
        char* p = buf;
        int32_t left = c.left;
        EXPECT_EQ(ERR_CURSOR_SHORT, c.op(&p, &left)) << "case " << index;
        EXPECT_EQ(buf, p) << "case " << index;
        EXPECT_EQ(c.left, left) << "case " << index;
        ++index;
    }
    // All cases share buf, so this one comparison shows that no failed write stored even part of
    // its value.
    const char orig[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, std::memcmp(buf, orig, 8));
}

TEST(ByteCursor, ZeroLengthBytes) {
    char buf[4];
    char* p = buf;
    int32_t left = 0;
    // Reading zero bytes succeeds even with a null destination and nothing left, while writing
    // zero bytes is refused as an invalid argument. Neither moves the cursor.
    EXPECT_EQ(0, buf_read_bytes(&p, &left, nullptr, 0));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, buf_write_bytes(&p, &left, "", 0));
    EXPECT_EQ(buf, p);
    EXPECT_EQ(0, left);
}

// Fixed-position access reads and writes the same little-endian bytes as
// the cursor, at any alignment.
TEST(ByteCursor, FixedPositionLittleEndianMatchesCursor) {
    // Values start at raw + 1, so a read that began one byte early would pick up the 0xFF.
    uint8_t raw[11] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    EXPECT_EQ(0x0201u, le_get_u16(raw + 1));
    EXPECT_EQ(0x04030201u, le_get_u32(raw + 1));
    EXPECT_EQ(0x0807060504030201ull, le_get_u64(raw + 1));
    char* p = reinterpret_cast<char*>(raw + 1);
    int32_t left = 10;
    uint64_t v = 0;
    ASSERT_EQ(0, buf_read_u64(&p, &left, &v));
    EXPECT_EQ(le_get_u64(raw + 1), v);

    uint8_t out[11] = {};
    le_put_u16(out + 1, 0xA1B2);
    le_put_u32(out + 3, 0xC1D2E3F4u);
    // Eight bytes from out + 3 fill out[3] to out[10] and replace the four just put there, so the
    // expected array holds only the u16 and the u64 values.
    le_put_u64(out + 3, 0x1122334455667788ull);
    const uint8_t want[11] = {0, 0xB2, 0xA1, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(0, std::memcmp(want, out, sizeof out));
}

// A run of fields written and read back; the first short read or write
// sticks, later reads give 0 and nothing moves past the end.
TEST(ByteCursor, StickyReaderAndWriterStopAtTheFirstShortField) {
    // 15 bytes are an exact fit: 1 + 2 + (4 for the text length + 4 for the text) + 4.
    char buf[15] = {};
    ByteWriter w{buf, sizeof buf};
    w.u8(0x11);
    w.u16(0x2233);
    w.text("abcd", 4);
    w.u32(0x44556677u);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(0, w.left);
    w.u8(1);  // no room left
    EXPECT_FALSE(w.ok);

    ByteReader r(buf, sizeof buf);
    EXPECT_EQ(0x11u, r.u8());
    EXPECT_EQ(0x2233u, r.u16());
    // text() stores a u32 length before its bytes, so reading it back takes two steps: the length,
    // then that many bytes.
    const uint32_t len = r.u32();
    ASSERT_EQ(4u, len);
    EXPECT_EQ(0, std::memcmp("abcd", r.bytes(len), 4));
    EXPECT_EQ(0x44556677u, r.u32());
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(0u, r.u32());
    EXPECT_FALSE(r.ok);

    ByteReader shortr(buf, 5);
    shortr.u8();
    EXPECT_EQ(nullptr, shortr.bytes(5));  // 4 left
    EXPECT_FALSE(shortr.ok);
    EXPECT_EQ(0u, shortr.u8());  // stays failed even though bytes remain
    EXPECT_EQ(4, shortr.left);
}

// Fixed-position big-endian fields against their bytes on the wire, and the
// same fields through the cursor and the sticky reader.
TEST(ByteCursor, FixedPositionBigEndianTable) {
    struct Case {
        int width;
        // Values of every width are kept as 64 bits; the width selects the functions to call and
        // the narrowing cast.
        uint64_t value;
        std::vector<uint8_t> wire;
    };
    const Case cases[] = {
        {2, 0x0102, {0x01, 0x02}},
        {2, 0xFF00, {0xFF, 0x00}},
        {4, 0x01020304, {0x01, 0x02, 0x03, 0x04}},
        {4, 0x80000001, {0x80, 0x00, 0x00, 0x01}},
        {8, 0x0102030405060708ull, {1, 2, 3, 4, 5, 6, 7, 8}},
        {8, 0xFFEEDDCCBBAA9988ull, {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA, 0x99, 0x88}},
    };
    for (const Case& c : cases) {
        // Only the first width bytes are compared with the wire form.
        uint8_t out[8] = {};
        uint64_t got = 0;
        if (c.width == 2) {
            be_put_u16(out, static_cast<uint16_t>(c.value));
            got = be_get_u16(c.wire.data());
        } else if (c.width == 4) {
            be_put_u32(out, static_cast<uint32_t>(c.value));
            got = be_get_u32(c.wire.data());
        } else {
            be_put_u64(out, c.value);
            got = be_get_u64(c.wire.data());
        }
        EXPECT_EQ(std::vector<uint8_t>(out, out + c.width), c.wire) << std::hex << c.value;
        EXPECT_EQ(got, c.value) << std::hex << c.value;

        ByteReader r(c.wire.data(), static_cast<uint32_t>(c.wire.size()));
        const uint64_t read = c.width == 2 ? r.u16_be() : c.width == 4 ? r.u32_be() : r.u64_be();
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(read, c.value);
        EXPECT_EQ(r.left, 0);
        // One byte fewer than the field needs must make the read fail, whatever the width.
        ByteReader short_read(c.wire.data(), static_cast<uint32_t>(c.wire.size() - 1));
        if (c.width == 2) short_read.u16_be();
        if (c.width == 4) short_read.u32_be();
        if (c.width == 8) short_read.u64_be();
        EXPECT_FALSE(short_read.ok) << c.width;
    }
}

// The growing writer and its counting mode give the same bytes and sizes as
// the writer over a fixed buffer, and append after what the vector held.
TEST(ByteCursor, GrowingWriterAndCountingModeMatchTheFixedWriter) {
    // A generic lambda, so that the same sequence of calls runs on ByteWriter and on ByteSink,
    // which are unrelated types to it.
    const auto fields = [](auto& w) {
        w.u8(0xA1);
        w.u16(0x0102);
        w.u32(0x03040506);
        w.u64(0x0708090A0B0C0D0Eull);
        w.u16_be(0x1112);
        w.u32_be(0x13141516);
        // raw() adds the 3 bytes alone, whereas text() puts a 4-byte length in front, so the whole
        // run takes 24 + 9 = 33 bytes.
        w.raw("xyz", 3);
        w.text("hello", 5);
    };
    char fixed[64];
    ByteWriter fw{fixed, sizeof fixed};
    fields(fw);
    ASSERT_TRUE(fw.ok);
    // The writer reports only the room left, so the length used is 64 - 31 = 33.
    const std::vector<uint8_t> expected(fixed, fixed + (sizeof fixed - static_cast<size_t>(fw.left)));

    std::vector<uint8_t> grown = {0xEE};
    ByteSink sink(&grown);
    fields(sink);
    EXPECT_TRUE(sink.ok());
    EXPECT_FALSE(sink.counting());
    // size() counts what went through this sink, 33, and not the byte already in the vector, which
    // brings the vector to 34.
    EXPECT_EQ(sink.size(), expected.size());
    ASSERT_EQ(grown.size(), expected.size() + 1);
    EXPECT_EQ(grown[0], 0xEE) << "appends after what the vector held";
    EXPECT_EQ(std::vector<uint8_t>(grown.begin() + 1, grown.end()), expected);

    // Without a vector the sink stores nothing and only adds up sizes, which gives the length of a
    // record before it is built.
    ByteSink counter;
    fields(counter);
    EXPECT_TRUE(counter.counting());
    EXPECT_EQ(counter.size(), expected.size());

    std::vector<uint8_t> chained;
    // Each call hands back the sink, so a temporary can be chained. The last field is
    // little-endian, hence 0x0E before 0x0D.
    ByteSink(&chained).u32_be(0x01020304).u64_be(0x05060708090A0B0Cull).u16(0x0D0E);
    EXPECT_EQ(chained, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x0E, 0x0D}));
}

}  // namespace
