/*
 * Checks the bitmap functions through their return codes, the bit counts and the raw bytes they
 * leave in storage. Most bitmaps sit in a small wrapper that initialises on construction and
 * uninitialises on destruction, so a test that leaves early through an ASSERT still cleans up. The
 * bare BITMAP that receives an xor result is the exception and is uninitialised by hand.
 */
#include "engine/runtime/bitmap.h"

#include <gtest/gtest.h>

#include "engine/runtime/errcode.h"

namespace {

struct Bm {
    BITMAP b;
    explicit Bm(uint32_t bits = 0) { bitmap_init_size(&b, bits); }
    ~Bm() { bitmap_uninit(&b); }
};

TEST(Bitmap, ResizeKeepsLargerStorageAndClearsIt) {
    Bm m;
    EXPECT_EQ(nullptr, m.b.bits);
    ASSERT_EQ(0, bitmap_resize(&m.b, 12));
    // 12 bits round up to (12 + 7) / 8 = 2 bytes.
    EXPECT_EQ(2u, m.b.byte_capacity);
    EXPECT_EQ(12u, bitmap_bit_count(&m.b));
    EXPECT_EQ(0, m.b.bits[0]);
    EXPECT_EQ(0, m.b.bits[1]);
    // Bit 11 lies in byte 1, which a 3-bit map no longer needs. Finding that byte zero after the
    // shrink shows that the kept storage is cleared beyond the new count too.
    ASSERT_EQ(0, bitmap_set(&m.b, 11, 1));
    uint8_t* storage = m.b.bits;
    ASSERT_EQ(0, bitmap_resize(&m.b, 3));
    EXPECT_EQ(storage, m.b.bits);
    EXPECT_EQ(2u, m.b.byte_capacity);
    EXPECT_EQ(3u, m.b.bit_count);
    EXPECT_EQ(0, m.b.bits[1]);
}

TEST(Bitmap, BitOrderBothWays) {
    Bm m(9);
    ASSERT_EQ(0, bitmap_set(&m.b, 8, 1));
    // Bit 8 is the first bit of byte 1: the top bit (0x80) in the default order, the lowest (0x01)
    // in the lsb order.
    EXPECT_EQ(0x80, m.b.bits[1]);
    EXPECT_EQ(1, bitmap_get(&m.b, 8));
    ASSERT_EQ(0, bitmap_set(&m.b, 8, 0));
    ASSERT_EQ(0, bitmap_set_lsb(&m.b, 8, 1));
    EXPECT_EQ(0x01, m.b.bits[1]);
    EXPECT_EQ(1, bitmap_get_lsb(&m.b, 8));
    EXPECT_EQ(0, bitmap_get(&m.b, 8));
    // A value of 7 sets one bit just as 1 does; its other bits do not spill into the neighbours.
    ASSERT_EQ(0, bitmap_set(&m.b, 0, 7));
    EXPECT_EQ(0x80, m.b.bits[0]);
    // Out of range and no storage.
    EXPECT_EQ(-1, bitmap_set(&m.b, 9, 1));
    EXPECT_EQ(0, bitmap_get(&m.b, 9));
    Bm empty;
    EXPECT_EQ(-1, bitmap_set(&empty.b, 0, 1));
    EXPECT_EQ(0, bitmap_get(&empty.b, 0));
}

TEST(Bitmap, AllSetAcrossByteBoundary) {
    Bm m(16);
    m.b.bits[0] = 0x03;  // bits 6 and 7
    m.b.bits[1] = 0xC0;  // bits 8 and 9
    EXPECT_EQ(1, bitmap_all_set(&m.b, 6, 9));
    // Bit 5 is clear in 0x03 and bit 10 is clear in 0xC0, so widening the range by one at either
    // end fails.
    EXPECT_EQ(0, bitmap_all_set(&m.b, 5, 9));
    EXPECT_EQ(0, bitmap_all_set(&m.b, 6, 10));
    EXPECT_EQ(0, bitmap_all_set(&m.b, 6, 16));  // last beyond the count
    m.b.bits[0] = 0xFF;
    m.b.bits[1] = 0xFF;
    EXPECT_EQ(1, bitmap_all_set(&m.b, 0, 15));
    EXPECT_EQ(1, bitmap_all_set(&m.b, 3, 3));
}

TEST(Bitmap, FromBytesCopyXorCompareEqualFrom) {
    Bm a, b;
    const uint8_t ab[] = {0xF0, 0x0F, 0x80};
    const uint8_t bb[] = {0xF0, 0x0E, 0x80};
    EXPECT_EQ(-1, bitmap_from_bytes(&a.b, ab, 3, 16));  // 16 bits need 2 bytes
    ASSERT_EQ(0, bitmap_from_bytes(&a.b, ab, 3, 17));
    ASSERT_EQ(0, bitmap_from_bytes(&b.b, bb, 3, 17));
    EXPECT_EQ(17u, a.b.bit_count);

    // 9 is not a possible expected result, so an output left unwritten would show.
    int32_t r = 9;
    ASSERT_EQ(0, bitmap_compare(&a.b, &b.b, &r));
    EXPECT_EQ(1, r);
    ASSERT_EQ(0, bitmap_compare(&b.b, &a.b, &r));
    EXPECT_EQ(-1, r);
    ASSERT_EQ(0, bitmap_compare(&a.b, &a.b, &r));
    EXPECT_EQ(0, r);

    EXPECT_EQ(0, bitmap_equal_from(&a.b, &b.b, 8));  // byte 1 differs
    // The bytes differ only in bit 15 (0x0F against 0x0E). A start of 9 rounds up to byte 2, so
    // the rest of byte 1 is not compared.
    EXPECT_EQ(1, bitmap_equal_from(&a.b, &b.b, 9));  // from byte 2 on
    EXPECT_EQ(1, bitmap_equal_from(&a.b, &b.b, 16));

    BITMAP x;
    // x goes in uninitialised: bitmap_xor sets it up, and the caller must uninit it after success.
    ASSERT_EQ(0, bitmap_xor(&a.b, &b.b, &x));
    EXPECT_EQ(17u, x.bit_count);
    EXPECT_EQ(0x00, x.bits[0]);
    EXPECT_EQ(0x01, x.bits[1]);
    EXPECT_EQ(0x00, x.bits[2]);
    bitmap_uninit(&x);

    Bm small(8);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bitmap_xor(&a.b, &small.b, &x));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bitmap_copy(&a.b, &small.b));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bitmap_compare(&a.b, &small.b, &r));
    // A copy needs a destination with at least the source's bits: 17 fit into 24 but not into 8.
    Bm big(24);
    ASSERT_EQ(0, bitmap_copy(&a.b, &big.b));
    EXPECT_EQ(0xF0, big.b.bits[0]);
    EXPECT_EQ(0x0F, big.b.bits[1]);
    EXPECT_EQ(0x80, big.b.bits[2]);
    Bm none;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bitmap_copy(&none.b, &big.b));
    bitmap_dump(&a.b);
}

}  // namespace
