/*
 * Tests the CRC-16 functions against a known check value, against a separate bitwise calculation
 * run in Python, and against themselves when the input is split. The oracle needs /usr/bin/python3
 * on the machine; without its output the comparison test fails instead of passing unnoticed.
 */
#include "engine/runtime/crc16.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace {

// CRC-16/X-25 computed bit by bit by python3 from the definition (reflected
// polynomial 0x8408, initial 0xFFFF, final XOR 0xFFFF), as an independent oracle.
uint32_t python_crc(const std::string& hex) {
    const std::string cmd =
        "/usr/bin/python3 -c \""
        "import sys\n"
        "d=bytes.fromhex(sys.argv[1])\n"
        "c=0xFFFF\n"
        "for b in d:\n"
        "    c^=b\n"
        "    for _ in range(8):\n"
        "        c=(c>>1)^0x8408 if c&1 else c>>1\n"
        "print(0 if not d else c^0xFFFF)\" " +
        (hex.empty() ? std::string("''") : hex);
    // No 16-bit CRC can equal 0xFFFFFFFF, so it marks output that could not be parsed, and the
    // caller asserts on it.
    unsigned v = 0xFFFFFFFFu;
    if (std::sscanf(test_util::capture(cmd).c_str(), "%u", &v) != 1) v = 0xFFFFFFFFu;
    return v;
}

TEST(Crc16, CheckValueAndEmpty) {
    EXPECT_EQ(0x906E, crc16_compute("123456789", 9));
    EXPECT_EQ(0, crc16_compute("", 0));
}

TEST(Crc16, MatchesIndependentOracle) {
    std::vector<std::vector<unsigned char>> inputs = {{0x00}, {0xFF}, {0x01, 0x02, 0x03}};
    std::vector<unsigned char> longer;
    // A fixed seed makes this xorshift sequence yield the same 300 bytes on every run.
    uint32_t x = 2463534242u;
    for (int i = 0; i < 300; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        longer.push_back(static_cast<unsigned char>(x));
    }
    inputs.push_back(longer);
    for (const auto& in : inputs) {
        const uint32_t expect = python_crc(test_util::hex(in));
        ASSERT_NE(0xFFFFFFFFu, expect);
        EXPECT_EQ(expect, crc16_compute(in.data(), static_cast<uint32_t>(in.size())));
    }
}

TEST(Crc16, UpdateInPiecesEqualsWhole) {
    const char* text = "The quick brown fox jumps over the lazy dog";
    const uint32_t n = 43;
    // Cuts run 0, 7, ... 42, so the first piece is empty once and the second shrinks to one byte.
    for (uint32_t cut = 0; cut <= n; cut += 7) {
        // The running value starts at 0xFFFF and passes between updates unfinished; crc16_final is
        // applied once, at the end.
        uint16_t c = crc16_update(0xFFFF, text, cut);
        c = crc16_update(c, text + cut, n - cut);
        EXPECT_EQ(crc16_compute(text, n), crc16_final(c)) << cut;
    }
}

}  // namespace
