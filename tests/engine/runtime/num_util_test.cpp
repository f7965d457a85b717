// Tests of numbers, hexadecimal, hashes and IPv4 helpers.
#include "engine/runtime/num_util.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "engine/runtime/errcode.h"

// The output length counts the terminator, so 12345 in 4 bytes keeps three digits, "345": the high
// digits are lost and the status is still 0. Radix 7 gives 35 = 5*7 + 0, "50". Radix 0, 1 and 17
// are refused, as is a null buffer.
TEST(NumUtil, UnsignedToTextRadix) {
    struct Case {
        uint64_t value;
        uint32_t out_len;
        uint32_t radix;
        const char* text;
    } cases[] = {
        {0, 8, 10, "0"},
        {255, 8, 16, "FF"},
        {255, 16, 2, "11111111"},
        {12345, 4, 10, "345"},  // short output: the lowest digits
        {12345, 1, 10, ""},
        {UINT64_MAX, 32, 10, "18446744073709551615"},
        {UINT64_MAX, 32, 16, "FFFFFFFFFFFFFFFF"},
        {35, 8, 7, "50"},
    };
    for (const Case& c : cases) {
        char out[32];
        // A known filler makes a missing terminator show up as trailing x characters.
        std::memset(out, 'x', sizeof(out));
        EXPECT_EQ(u64_to_text_radix(c.value, out, c.out_len, c.radix), 0) << c.text;
        EXPECT_STREQ(out, c.text);
        if (c.value <= UINT32_MAX) {
            EXPECT_EQ(u32_to_text_radix(static_cast<uint32_t>(c.value), out, c.out_len, c.radix), 0);
            EXPECT_STREQ(out, c.text);
        }
    }
    char out[8];
    EXPECT_EQ(u32_to_text_radix(5, out, sizeof(out), 17), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(u32_to_text_radix(5, out, sizeof(out), 0), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(u32_to_text_radix(5, out, sizeof(out), 1), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(u32_to_text_radix(5, nullptr, 8, 10), ERR_INVALID_ARGUMENT);
}

TEST(NumUtil, SignedToTextRadix) {
    char out[32];
    EXPECT_EQ(i32_to_text_radix(-42, out, sizeof(out), 10), 0);
    EXPECT_STREQ(out, "-42");
    // The magnitude 2147483648 does not fit a signed 32-bit integer, so the value cannot simply be
    // negated in its own type.
    EXPECT_EQ(i32_to_text_radix(INT32_MIN, out, sizeof(out), 10), 0);
    EXPECT_STREQ(out, "-2147483648");
    EXPECT_EQ(i64_to_text_radix(INT64_MIN, out, sizeof(out), 16), 0);
    EXPECT_STREQ(out, "-8000000000000000");
    EXPECT_EQ(i32_to_text_radix(-7, out, 2, 10), 0);
    EXPECT_STREQ(out, "");  // no room for sign and digit
    // Three bytes hold the sign, one digit and the terminator, so of 1234 only the lowest digit
    // stays.
    EXPECT_EQ(i32_to_text_radix(-1234, out, 3, 10), 0);
    EXPECT_STREQ(out, "-4");
    EXPECT_EQ(i32_to_text_radix(7, out, 2, 10), 0);
    EXPECT_STREQ(out, "7");
}

// Both decimal writers return the number of characters without the terminator, 13 for 2^40 =
// 1099511627776. Zero counts as one digit.
TEST(NumUtil, DecimalHelpers) {
    char buf[32];
    EXPECT_EQ(u32_to_text(4000000000u, buf, sizeof(buf)), 10);
    EXPECT_STREQ(buf, "4000000000");
    EXPECT_EQ(u64_to_text(1ull << 40, buf, sizeof(buf)), 13);
    EXPECT_STREQ(buf, "1099511627776");
    EXPECT_EQ(u64_decimal_digits(0), 1u);
    EXPECT_EQ(u64_decimal_digits(9), 1u);
    EXPECT_EQ(u64_decimal_digits(10), 2u);
    EXPECT_EQ(u64_decimal_digits(UINT64_MAX), 20u);
}

// The length decides how much is read, so "123" with length 2 gives 12. Every character in that
// range must be a digit: signs, blanks and an empty range are refused. The largest accepted value
// is 2^64 - 1; one more is refused, not wrapped to 0.
TEST(NumUtil, StrToU64Table) {
    struct Case {
        const char* text;
        uint32_t len;
        int32_t status;
        uint64_t value;
    } cases[] = {
        {"123", 3, 0, 123},
        {"123", 2, 0, 12},
        {"0000", 4, 0, 0},
        {"18446744073709551615", 20, 0, UINT64_MAX},
        {"18446744073709551616", 20, ERR_INVALID_ARGUMENT, 0},  // overflow
        {"99999999999999999999", 20, ERR_INVALID_ARGUMENT, 0},
        {"12a", 3, ERR_INVALID_ARGUMENT, 0},
        {"-1", 2, ERR_INVALID_ARGUMENT, 0},
        {" 1", 2, ERR_INVALID_ARGUMENT, 0},
        {"12", 3, ERR_INVALID_ARGUMENT, 0},  // the terminator is not a digit
        {"1", 0, ERR_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        uint64_t v = 77;
        EXPECT_EQ(str_to_u64(c.text, c.len, &v), c.status) << c.text << "/" << c.len;
        if (c.status == 0) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    uint64_t v = 0;
    EXPECT_EQ(str_to_u64(nullptr, 1, &v), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(str_to_u64("1", 1, nullptr), ERR_INVALID_ARGUMENT);
}

// pw_atoi skips leading blanks, ends at the first character that is no digit, gives 0 for null and
// stays at INT32_MAX on overflow. The byte-order helpers must agree with the system's htons and
// htonl. Seeding twice with 5 must repeat the first random number.
TEST(NumUtil, AtoiAbsAndByteOrder) {
    EXPECT_EQ(pw_atoi("  -17xyz"), -17);
    EXPECT_EQ(pw_atoi(nullptr), 0);
    EXPECT_EQ(pw_atoi("99999999999"), INT32_MAX);
    EXPECT_EQ(pw_abs(-5), 5);
    EXPECT_EQ(pw_htons(0x1234), htons(0x1234));
    EXPECT_EQ(pw_htonl(0x12345678u), htonl(0x12345678u));
    EXPECT_EQ(pw_ntohl(pw_htonl(0xA1B2C3D4u)), 0xA1B2C3D4u);
    EXPECT_EQ(pw_ntohs(pw_htons(0xBEEF)), 0xBEEF);
    pw_srand(5);
    int32_t a = pw_rand();
    pw_srand(5);
    EXPECT_EQ(pw_rand(), a);
    EXPECT_EQ(pw_noop_int(-9), -9);
}

// hex_encode writes no terminator, so its results are compared by explicit length, and the x after
// them shows that nothing more was written. hex_byte_encode does terminate and therefore needs 3
// bytes for two digits.
TEST(NumUtil, Hexadecimal) {
    const uint8_t data[] = {0x00, 0x9F, 0xAB};
    char out[8];
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(hex_encode(data, 3, out, 6), 0);
    EXPECT_EQ(std::string(out, 7), "009FABx");  // no terminator
    std::memset(out, 'x', sizeof(out));
    EXPECT_EQ(hex_encode(data, 3, out, 5), 0);
    EXPECT_EQ(std::string(out, 5), "009Fx");  // only whole pairs that fit
    EXPECT_EQ(hex_byte_encode(0x5C, out, 3), 0);
    EXPECT_STREQ(out, "5C");
    EXPECT_EQ(hex_byte_encode(0x5C, out, 2), -1);
    EXPECT_EQ(hex_digit_value('7'), 7u);
    EXPECT_EQ(hex_digit_value('b'), 11u);
    EXPECT_EQ(hex_digit_value('F'), 15u);
    // An invalid digit gives 0, the same as the digit 0, so a caller that must tell them apart has
    // to check the character itself.
    EXPECT_EQ(hex_digit_value('g'), 0u);
}

// The status has three values: 0 for a converted hash, 1 for valid text whose hash is all zero,
// and -1 for null, short or non-hexadecimal text. Upper and lower case are both accepted.
TEST(NumUtil, Hex40ToHash20) {
    // SHA-1 of "abc".
    const char* text = "a9993e364706816aba3e25717850c26c9cd0d89d";
    const uint8_t expect[20] = {0xa9, 0x99, 0x3e, 0x36, 0x47, 0x06, 0x81, 0x6a, 0xba, 0x3e,
                                0x25, 0x71, 0x78, 0x50, 0xc2, 0x6c, 0x9c, 0xd0, 0xd8, 0x9d};
    uint8_t h[20];
    EXPECT_EQ(hex40_to_hash20(text, h), 0);
    EXPECT_EQ(std::memcmp(h, expect, 20), 0);
    EXPECT_EQ(hex40_to_hash20("A9993E364706816ABA3E25717850C26C9CD0D89D", h), 0);
    EXPECT_EQ(std::memcmp(h, expect, 20), 0);
    EXPECT_EQ(hex40_to_hash20("0000000000000000000000000000000000000000", h), 1);
    EXPECT_EQ(hex40_to_hash20("a9993e36", h), -1);  // short: stops at the terminator
    EXPECT_EQ(hex40_to_hash20("g9993e364706816aba3e25717850c26c9cd0d89d", h), -1);
    EXPECT_EQ(hex40_to_hash20(nullptr, h), -1);
    EXPECT_EQ(hash20_is_set(expect), 1);
    uint8_t zero[20] = {};
    EXPECT_EQ(hash20_is_set(zero), 0);
    // h has since gone through the all-zero text and the refused ones, so it no longer equals
    // expect.
    EXPECT_EQ(hash20_equal(expect, h), 0);
    EXPECT_EQ(hash20_equal(expect, expect), 1);
    EXPECT_EQ(hash20_equal(expect, nullptr), 0);
}

// bytes_equal compares lengths as well as contents; bytes_prefix_equal looks only at the given
// count, so X against Y matters at 4 but not at 3.
TEST(NumUtil, ByteComparisons) {
    EXPECT_EQ(bytes_equal("abc", 3, "abc", 3), 1);
    EXPECT_EQ(bytes_equal("abc", 3, "abcd", 4), 0);
    EXPECT_EQ(bytes_equal("abc", 3, "abd", 3), 0);
    EXPECT_EQ(bytes_prefix_equal("abcX", "abcY", 3), 1);
    EXPECT_EQ(bytes_prefix_equal("abcX", "abcY", 4), 0);
}

// Expected values computed with an independent script (python3) of the same
// hash definitions and CRC-16/X-25.
TEST(NumUtil, StringHashes) {
    uint32_t h = 0;
    EXPECT_EQ(pw_string_hash("123456789", 9, &h), 0);
    EXPECT_EQ(h, 0x0678aee9u);
    const char* url = "http://www.example.com/a.mp4";
    EXPECT_EQ(pw_string_hash(url, static_cast<uint32_t>(std::strlen(url)), &h), 0);
    EXPECT_EQ(h, 0x02e88f74u);
    const char* zh = "\xE4\xB8\xAD\xE6\x96\x87";  // bytes above 0x7F count as negative
    EXPECT_EQ(pw_string_hash(zh, 6, &h), 0);
    EXPECT_EQ(h, 0x000d2f17u);
    EXPECT_EQ(pw_string_hash("", 0, &h), -1);
    EXPECT_EQ(pw_string_hash(nullptr, 3, &h), -1);

    // The 64-bit value is put together from a 32-bit hash, a 16-bit CRC and the length in the low
    // 16 bits: 0x0678bee9, 0x906e and 9. Its hash part differs from pw_string_hash of the same
    // text, 0x0678aee9, so one cannot stand in for the other.
    EXPECT_EQ(record_hash64("123456789", 9), 0x0678bee9906e0009ull);
    EXPECT_EQ(record_hash64(url, static_cast<uint32_t>(std::strlen(url))),
              (0x02ed8f74ull << 32) | (0xd794ull << 16) | 28u);
    EXPECT_EQ(record_hash64(nullptr, 4), 0u);
    EXPECT_EQ(record_hash64("x", 0), 0u);
}

// The shared hash step over the same bytes read unsigned and signed (values
// from an independent python3 script of the step).
TEST(NumUtil, HashStepKeepsEachCallersByteSignedness) {
    struct Case {
        std::string bytes;
        uint32_t as_unsigned;
        uint32_t as_signed;
    };
    const Case cases[] = {
        {std::string("\x00\x7f\x80\xff", 4), 0x87ffu, 0x76ffu},
        {"\xE4\xB8\xAD\xE6\x96\x87", 0x0f03bfe7u, 0x000d2f17u},
        {"\xfa\xfb\xfc\xfd\xfe\xff\xfa\xfb\xfc\xfd\xfe\xff\xfa\xfb\xfc\xfd\xfe\xff", 0x02e94fcfu, 0x0065432fu},
    };
    for (const Case& c : cases) {
        uint32_t u = 0;
        uint32_t s = 0;
        // The casts to uint8_t fix the byte value first, because plain char may be signed or not.
        // pw_hash_signed then reads 0x80 to 0xFF as -128 to -1.
        for (char ch : c.bytes) {
            u = pw_hash_step(u, static_cast<uint8_t>(ch));
            s = pw_hash_step(s, pw_hash_signed(static_cast<uint8_t>(ch)));
        }
        // The running value is masked to 31 bits only here, at the end, while pw_string_hash must
        // return its value already masked.
        EXPECT_EQ(u & 0x7FFFFFFFu, c.as_unsigned) << c.bytes.size();
        EXPECT_EQ(s & 0x7FFFFFFFu, c.as_signed) << c.bytes.size();
        uint32_t whole = 0;
        ASSERT_EQ(pw_string_hash(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &whole), 0);
        EXPECT_EQ(whole, c.as_signed) << "pw_string_hash reads bytes signed";
    }
}

// Values from an independent python3 xorshift32 (shifts 13, 17, 5), masked to 31 bits.
TEST(NumUtil, RandomStepFollowsXorshift32) {
    const struct {
        uint32_t seed;
        uint32_t values[4];
        uint32_t state_after;
    } cases[] = {
        {1u, {270369u, 67634689u, 499951813u, 307599695u}, 0x1255994fu},
        {0x9E3779B9u, {1359758873u, 1613649214u, 2075758394u, 25405621u}, 0x0183a8b5u},
        {0x2545F491u, {1629795898u, 194671787u, 1692513196u, 1525286u}, 0x00174626u},
    };
    for (const auto& c : cases) {
        uint32_t state = c.seed;
        // Only the returned value loses bit 31; the state keeps it. From seed 1 the third state is
        // 2647435461 and 499951813 is returned, which is 2^31 less. The next step must start from
        // the full state to reach 307599695.
        for (uint32_t v : c.values) EXPECT_EQ(v, pw_random_step(&state)) << std::hex << c.seed;
        EXPECT_EQ(c.state_after, state) << std::hex << c.seed;
    }
    // Evaluated by the compiler, so pw_random_step must stay usable in constant expressions.
    static_assert([] {
        uint32_t s = 1;
        return pw_random_step(&s) == 270369u;
    }());
}

// The six signed bytes add up to -28 - 72 - 83 - 26 - 106 - 121 = -436, held as 2^32 - 436 =
// 4294966860. A terminator within the given length is refused, as in "ab" with length 3.
TEST(NumUtil, ByteSum) {
    uint32_t sum = 0;
    EXPECT_EQ(pw_byte_sum("abc", 3, &sum), 0);
    EXPECT_EQ(sum, 0x61u + 0x62u + 0x63u);
    EXPECT_EQ(pw_byte_sum("\xE4\xB8\xAD\xE6\x96\x87", 6, &sum), 0);
    EXPECT_EQ(sum, 4294966860u);  // signed bytes: a negative sum
    EXPECT_EQ(pw_byte_sum("ab", 3, &sum), -1);
    EXPECT_EQ(pw_byte_sum("abc", 2, &sum), 0);
    EXPECT_EQ(sum, 0x61u + 0x62u);
}

TEST(NumUtil, Ipv4Addresses) {
    EXPECT_EQ(pw_inet_addr("192.168.1.2"), htonl(0xC0A80102u));
    EXPECT_EQ(pw_inet_addr("not.an.ip"), 0xFFFFFFFFu);
    uint32_t addr = 0;
    struct Case {
        const char* text;
        int32_t status;
    } cases[] = {
        {"10.0.0.1", 0},
        {"255.255.255.255", 0},
        {"1.2.3", ERR_NOT_IPV4_ADDRESS},
        {"1.2.3.256", ERR_NOT_IPV4_ADDRESS},
        {"1.2.3.4 ", ERR_NOT_IPV4_ADDRESS},
        {"", ERR_NOT_IPV4_ADDRESS},
        {"::1", ERR_NOT_IPV4_ADDRESS},
        {"0x7f.0.0.1", ERR_NOT_IPV4_ADDRESS},
    };
    for (const Case& c : cases) EXPECT_EQ(pw_parse_ip(c.text, &addr), c.status) << c.text;
    EXPECT_EQ(pw_parse_ip(nullptr, &addr), ERR_NOT_IPV4_ADDRESS);
    char buf[16];
    EXPECT_EQ(pw_ip_to_text(htonl(0x7F000001u), buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    // Eight bytes hold seven characters of the fifteen, and the terminator.
    EXPECT_EQ(pw_ip_to_text(htonl(0xFFFFFFFFu), buf, 8), 0);
    EXPECT_EQ(std::strlen(buf), 7u);  // cut within the buffer
}

// Private means 10.x, 172.16 to 172.31 and 192.168; the neighbours 172.15, 172.32 and 192.169 mark
// the limits. Loopback, host names, empty and null text give 0.
TEST(NumUtil, PrivateAddresses) {
    struct Case {
        const char* text;
        int32_t is_private;
    } cases[] = {
        {"10.1.2.3", 1},     {"172.16.0.1", 1}, {"172.31.255.255", 1},
        {"172.32.0.1", 0},   {"172.15.0.1", 0}, {"192.168.0.1", 1},
        {"192.169.0.1", 0},  {"8.8.8.8", 0},    {"127.0.0.1", 0},
        {"www.host.com", 0}, {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ip_text_is_private(c.text), c.is_private) << c.text;
    EXPECT_EQ(ip_text_is_private(nullptr), 0);
}
