/*
 * Checks the base64, base32 and hex functions in two ways. Pseudo-random inputs are written to
 * temporary files, encoded by a python3 script and compared with what the functions produce or
 * read back. Hand-written cases then pin down limits and oddities that such a comparison does not
 * reach, such as odd lengths, refused characters, missing padding and null arguments. The
 * comparison needs /usr/bin/python3 on the machine.
 */
#include "engine/runtime/encoding.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/hash_oracle.h"

using namespace hash_oracle;

namespace {

// The four vectors run in parallel: index k is one input and its three encodings.
struct Oracle {
    std::vector<std::vector<uint8_t>> data;
    std::vector<std::string> b64, b32, hexes;
};

// Random inputs of many lengths with their encodings by python3's base64 module.
Oracle python_encodings(const TempDir& dir) {
    Oracle o;
    // A fixed seed starts the generator from the same state on each run, so a failing length can
    // be reproduced.
    std::mt19937 rng(4648);
    std::string args;
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 48; ++n) lengths.push_back(n);
    // 766 and 767 bytes both encode to 1024 base64 characters, one more than the decoder accepts,
    // so these two lengths test only the encoder on the base64 side.
    for (size_t n : {300u, 766u, 767u}) lengths.push_back(n);
    for (size_t n : lengths) {
        o.data.push_back(random_bytes(rng, n));
        const std::string path = dir.file("d" + std::to_string(o.data.size()));
        write_file(path, o.data.back());
        // The order of the arguments is the order of the output lines, which is what ties an
        // encoding to its input.
        args += " '" + path + "'";
    }
    // The script strips the base32 padding because base32_decode refuses '='.
    std::ofstream(dir.file("enc.py"))
        << "import base64, sys\n"
           "for p in sys.argv[1:]:\n"
           "    d = open(p, 'rb').read()\n"
           "    print(base64.b64encode(d).decode(), base64.b32encode(d).decode().rstrip('='),"
           " d.hex(), sep='|')\n";
    const std::string out = run("/usr/bin/python3 '" + dir.file("enc.py") + "'" + args);
    size_t pos = 0;
    while (pos < out.size()) {
        const size_t eol = out.find('\n', pos);
        const std::string line = out.substr(pos, eol - pos);
        // The bar occurs in none of the three alphabets, so it splits safely. An empty input gives
        // the line "||", with a = 0 and b = 1, and so three empty strings.
        const size_t a = line.find('|'), b = line.find('|', a + 1);
        o.b64.push_back(line.substr(0, a));
        o.b32.push_back(line.substr(a + 1, b - a - 1));
        o.hexes.push_back(line.substr(b + 1));
        pos = eol + 1;
    }
    return o;
}

// The result ends at the first zero byte, so this suits only text without NULs. It also hides the
// extra zero byte that a final "XX==" group writes.
std::string decode64(const char* text, uint32_t* out_len = nullptr) {
    uint8_t out[768] = {};
    if (base64_decode(text, out, out_len) != 0) return "<fail>";
    return reinterpret_cast<const char*>(out);
}

}  // namespace

TEST(Encoding, MatchesPythonBase64Base32AndHex) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const Oracle o = python_encodings(dir);
    // Catches a python3 run that failed or stopped early, before the loop indexes the encodings.
    ASSERT_EQ(o.b64.size(), o.data.size());
    for (size_t k = 0; k < o.data.size(); ++k) {
        const std::vector<uint8_t>& d = o.data[k];
        const uint32_t n = static_cast<uint32_t>(d.size());
        // Room for the text and its NUL: n = 4 needs 8 + 1 and gets 4 * 2 + 1 = 9. The 'x' filling
        // makes a missing NUL show up in shorter texts.
        std::vector<char> enc(4 * (n / 3 + 1) + 1, 'x');
        // The data pointer of an empty vector may be null, so length 0 gets the address of a real
        // byte instead.
        static const uint8_t kNothing = 0;
        ASSERT_EQ(base64_encode(n != 0 ? d.data() : &kNothing, n, enc.data()), 0);
        EXPECT_EQ(std::string(enc.data()), o.b64[k]) << "length " << n;

        if (o.b64[k].size() < 1024) {
            uint8_t out[768 + 3] = {};
            uint32_t out_len = 0;
            ASSERT_EQ(base64_decode(o.b64[k].c_str(), out, &out_len), 0);
            EXPECT_EQ(hex(out, n), hex(d)) << "length " << n;
            // "XX==" gives the byte and the left-over bits (0 here).
            const uint32_t written = n % 3 == 1 ? n + 1 : n;
            // The reported length is one more than the bytes written: n = 1 writes 2 and reports
            // 3, while n = 2 also writes 2 and reports 3.
            EXPECT_EQ(out_len, written + 1) << "length " << n;
            if (n % 3 == 1) {
                EXPECT_EQ(out[n], 0);
            }
        }

        // The spare byte keeps the pointer non-null for n = 0; the capacity passed on is still n.
        std::vector<uint8_t> bin(n + 1);
        ASSERT_EQ(hex_decode(o.hexes[k].c_str(), 2 * n, bin.data(), n), 0) << o.hexes[k];
        EXPECT_EQ(hex(bin.data(), n), hex(d));

        // Five bytes are 40 bits, exactly 8 base32 characters. Other lengths leave a partial
        // group, which the decoder refuses once the padding is gone.
        if (n % 5 == 0) {
            std::vector<uint8_t> b32(n + 1);
            const uint32_t len = static_cast<uint32_t>(o.b32[k].size());
            ASSERT_EQ(base32_decode(o.b32[k].c_str(), len, b32.data(), n), 0) << o.b32[k];
            EXPECT_EQ(hex(b32.data(), n), hex(d));
        }
    }
}

TEST(Encoding, HexDecodeParticulars) {
    struct Case {
        const char* text;
        int32_t result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {"0:", 0, {0x09}},                                                                    // ':' .. '@' count as 9
        {"@;", 0, {0x99}},        {"0G", -1, {}}, {"0g", -1, {}}, {"aBcD", 0, {0xAB, 0xCD}},  // either case
        {"ABC", 0, {0xAB, 0xC0}},  // odd length: the last digit is a high half
        {"1 ", -1, {}},           {"", 0, {}},
    };
    for (const Case& c : cases) {
        uint8_t out[4] = {};
        const uint32_t len = static_cast<uint32_t>(strlen(c.text));
        EXPECT_EQ(hex_decode(c.text, len, out, sizeof out), c.result) << c.text;
        if (c.result == 0) {
            EXPECT_EQ(hex(out, c.bytes.size()), hex(c.bytes)) << c.text;
        }
    }
    uint8_t out[2];
    EXPECT_EQ(hex_decode("ABC", 3, out, 1), -1);  // needs 2 bytes
    EXPECT_EQ(hex_decode("ABC", 3, out, 2), 0);
    // A null text is refused even with length 0, while the empty string in the table above is
    // accepted.
    EXPECT_EQ(hex_decode(nullptr, 0, out, 2), -1);
}

TEST(Encoding, Base32DecodeParticulars) {
    // 32 characters give 20 bytes (the eMule / magnet hash length).
    const char* text = "MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U";
    uint8_t out[20];
    ASSERT_EQ(base32_decode(text, 32, out, 20), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), "abcdefghijklmnopqrst");
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    ASSERT_EQ(base32_decode(lower.c_str(), 32, out, 20), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 20), "abcdefghijklmnopqrst");

    EXPECT_EQ(base32_decode(text, 31, out, 20), -1);       // 31 characters do not make whole bytes
    EXPECT_EQ(base32_decode(text, 32, out, 19), -1);       // out too small
    EXPECT_EQ(base32_decode("MFRGGZD=", 8, out, 20), -1);  // padding is refused
    EXPECT_EQ(base32_decode("MFRGGZD1", 8, out, 20), -1);  // '1' is not in the alphabet
    EXPECT_EQ(base32_decode("MFRGGZDF", 8, out, 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 5), "abcde");
}

TEST(Encoding, Base64DecodeParticulars) {
    EXPECT_EQ(decode64("QUJD"), "ABC");
    EXPECT_EQ(decode64("QUJD/"), "ABC");  // a final '/' is dropped
    EXPECT_EQ(decode64("QUI"), "AB");     // padded with '='
    EXPECT_EQ(decode64("QQ"), "A");
    EXPECT_EQ(decode64("dXOdmcazLCVlf29zKA=="), "user:password");
    uint32_t len = 0;
    EXPECT_EQ(decode64("QUI=", &len), "AB");
    EXPECT_EQ(len, 3u);  // bytes written plus one
    // Empty text is a success with no bytes, not "<fail>".
    EXPECT_EQ(decode64(""), "");

    const std::string long_text(1024, 'A');
    uint8_t out[800];
    EXPECT_EQ(base64_decode(long_text.c_str(), out, nullptr), -1);
    // 1023 characters is the longest accepted text. With one '=' added it makes 256 groups and 255
    // * 3 + 2 = 767 bytes, which fit the buffer. A null length pointer is allowed.
    EXPECT_EQ(base64_decode(long_text.substr(0, 1023).c_str(), out, nullptr), 0);
    EXPECT_EQ(base64_decode(nullptr, out, nullptr), -1);
}

TEST(Encoding, Base64EncodeNullArguments) {
    char out[8];
    const uint8_t data[1] = {0};
    EXPECT_EQ(base64_encode(nullptr, 1, out), -1);
    EXPECT_EQ(base64_encode(data, 1, nullptr), -1);
}
