/*
 * Checks MD4 in two independent ways: random inputs of many lengths, whole and split, against the
 * openssl program, and fixed strings against known digests, which also run where openssl offers no
 * MD4.
 */
#include "engine/runtime/md4.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/hash_oracle.h"

using namespace hash_oracle;

namespace {

std::string md4_hex(const char* text) {
    MD4_CTX ctx;
    uint8_t d[16];
    md4_init(&ctx);
    md4_update(&ctx, text, strlen(text));
    md4_final(&ctx, d);
    return hex(d, 16);
}

}  // namespace

TEST(Md4, MatchesOpensslLegacyMd4OnManyLengthsAndSplits) {
    int status = 0;
    // Both providers are named because loading legacy explicitly keeps the default one from
    // loading by itself.
    run("openssl dgst -md4 -provider legacy -provider default -r /dev/null >/dev/null 2>&1", &status);
    if (status != 0) GTEST_SKIP() << "openssl has no legacy MD4 here";
    check_digest<MD4_CTX>("openssl dgst -md4 -provider legacy -provider default -r", 16, md4_init, md4_update,
                          md4_final, 1320);
}

TEST(Md4, Rfc1320Vectors) {
    EXPECT_EQ(md4_hex(""), "31d6cfe0d16ae931b73c59d7e0c089c0");
    EXPECT_EQ(md4_hex("a"), "bde52cb31de33e46245e05fbdbd6fb24");
    EXPECT_EQ(md4_hex("abc"), "a448017aaf21d8525fc10ae87aa6729d");
    EXPECT_EQ(md4_hex("message digest"), "d9130a8164549fe818874806e1c7014b");
    // These 80 characters are the only vector here longer than one 64-byte block.
    EXPECT_EQ(md4_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "e33b4ddc9c38f2199c3e7b164fcc0536");
}
