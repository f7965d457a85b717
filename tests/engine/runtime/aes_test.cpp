/*
 * Checks AES key setup, single-block calls and the multi-block ECB calls against the FIPS 197
 * examples and the openssl command line. The parameterised tests run once for each setting of the
 * hardware switch, and both runs must give the same reference bytes. Each test fills a context
 * with aes_set_key and then hands it to the encrypt and decrypt calls. The AesKey tests look at
 * key setup alone.
 */
#include "engine/runtime/aes.h"

#include <gtest/gtest.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/hash_oracle.h"

using namespace hash_oracle;

namespace {

std::vector<uint8_t> from_hex(const std::string& s) {
    std::vector<uint8_t> v;
    // Testing i + 1 drops an odd last digit ("abc" gives the single byte 0xab) and avoids the
    // unsigned wrap that size() - 1 would have on an empty string.
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        v.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return v;
}

// Runs the test body with the AES instructions on and with the portable code.
class Aes : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { aes_set_hw_enabled(GetParam()); }
    // The switch is not tied to a context, so it is put back to 1 to keep the portable setting
    // from leaking into tests that run later.
    void TearDown() override { aes_set_hw_enabled(1); }
};

}  // namespace

TEST_P(Aes, Fips197AppendixCVectors) {
    struct Case {
        const char* key;
        const char* cipher;
        // nk is the key length in 32-bit words and rounds is nk + 6: a 24-byte key gives 6 and 12.
        uint32_t nk, rounds;
    } cases[] = {
        {"000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a", 4, 10},
        {"000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191", 6, 12},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "8ea2b7ca516745bfeafc49904b496089", 8, 14},
    };
    const std::vector<uint8_t> plain = from_hex("00112233445566778899aabbccddeeff");
    for (const Case& c : cases) {
        const std::vector<uint8_t> key = from_hex(c.key);
        AES_CTX ctx;
        ASSERT_EQ(aes_set_key(&ctx, static_cast<uint32_t>(key.size()), key.data()), 0);
        EXPECT_EQ(ctx.Nb, 4u);
        EXPECT_EQ(ctx.Nk, c.nk);
        EXPECT_EQ(ctx.rounds, c.rounds);
        uint8_t out[16], back[16];
        aes_encrypt_block(&ctx, plain.data(), out);
        EXPECT_EQ(hex(out, 16), c.cipher);
        aes_decrypt_block(&ctx, out, back);
        EXPECT_EQ(hex(back, 16), hex(plain));
        // in place
        uint8_t buf[16];
        // With one buffer as source and target, code that writes output before it has read the
        // whole block would fail here.
        memcpy(buf, plain.data(), 16);
        aes_encrypt_block(&ctx, buf, buf);
        EXPECT_EQ(hex(buf, 16), c.cipher);
    }
}

TEST_P(Aes, MatchesOpensslEcbForEveryKeyLength) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // The seed is fixed per setting (198 with hardware, 197 without), so a failing run can be
    // repeated.
    std::mt19937 rng(197 + GetParam());
    for (uint32_t key_len : {16u, 24u, 32u}) {
        const std::vector<uint8_t> key = random_bytes(rng, key_len);
        const std::vector<uint8_t> plain = random_bytes(rng, 16 * 64);
        const std::string in = dir.file("plain"), out = dir.file("cipher");
        write_file(in, plain);
        int status = 0;
        // Without -nopad openssl would append a 16-byte padding block and the size check below
        // would fail.
        run("openssl enc -aes-" + std::to_string(key_len * 8) + "-ecb -nopad -K " + hex(key) + " -in '" + in +
                "' -out '" + out + "' 2>/dev/null",
            &status);
        ASSERT_EQ(status, 0);
        const std::vector<uint8_t> expected = read_file(out);
        ASSERT_EQ(expected.size(), plain.size());

        AES_CTX ctx;
        ASSERT_EQ(aes_set_key(&ctx, key_len, key.data()), 0);
        std::vector<uint8_t> cipher(plain.size()), back(plain.size());
        // ECB treats every block on its own, so 64 separate calls must reproduce the whole openssl
        // output.
        for (size_t i = 0; i < plain.size(); i += 16) {
            aes_encrypt_block(&ctx, plain.data() + i, cipher.data() + i);
            aes_decrypt_block(&ctx, cipher.data() + i, back.data() + i);
        }
        EXPECT_EQ(hex(cipher), hex(expected)) << "key length " << key_len;
        EXPECT_EQ(hex(back), hex(plain)) << "key length " << key_len;

        // The multi-block path gives the same bytes, for every count around
        // its eight-block stride, in place as well.
        const uint32_t total = static_cast<uint32_t>(plain.size() / 16);
        for (uint32_t blocks : {0u, 1u, 7u, 8u, 9u, 17u, total}) {
            SCOPED_TRACE(blocks);
            const size_t n = 16 * static_cast<size_t>(blocks);
            std::vector<uint8_t> bulk(plain.begin(), plain.begin() + static_cast<long>(n));
            ASSERT_EQ(aes_ecb_encrypt(&ctx, bulk.data(), bulk.data(), blocks), 0);
            EXPECT_EQ(hex(bulk), hex(expected.data(), n));
            // Decryption writes to a second buffer, so this loop covers in-place use for
            // encryption only.
            std::vector<uint8_t> undone(n);
            ASSERT_EQ(aes_ecb_decrypt(&ctx, bulk.data(), undone.data(), blocks), 0);
            EXPECT_EQ(hex(undone), hex(plain.data(), n));
        }
    }
    // A null context is refused even when there are zero blocks to process.
    EXPECT_EQ(aes_ecb_encrypt(nullptr, nullptr, nullptr, 0), ERR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(HardwareAndPortable, Aes, ::testing::Values(1, 0));

TEST(AesKey, RefusesOtherKeyLengths) {
    AES_CTX ctx;
    const uint8_t key[32] = {};
    // 33 and 64 are longer than the array, so the length has to be refused before the key is read.
    for (uint32_t len : {0u, 8u, 15u, 17u, 20u, 31u, 33u, 64u})
        EXPECT_EQ(aes_set_key(&ctx, len, key), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(aes_set_key(&ctx, 16, nullptr), ERR_INVALID_ARGUMENT);
}

TEST(AesKey, KeepsACopyOfTheKey) {
    AES_CTX ctx;
    uint8_t key[24];
    for (int i = 0; i < 24; ++i) key[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(aes_set_key(&ctx, 24, key), 0);
    EXPECT_EQ(memcmp(ctx.key, key, 24), 0);
    // One round key is 16 bytes, so only the first 16 of the 24 key bytes are compared.
    EXPECT_EQ(memcmp(ctx.schedule[0], key, 16), 0);  // the first round keys are the key itself
}
