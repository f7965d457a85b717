/*
 * Checks the SHA-1 code against the sha1sum tool and against known digests, including reuse of a
 * context after its final call.
 */
#include "engine/runtime/sha1.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/hash_oracle.h"

using namespace hash_oracle;

TEST(Sha1, MatchesSha1sumOnManyLengthsAndSplits) {
    check_digest<SHA1_CTX>("sha1sum", 20, sha1_init, sha1_update, sha1_final, 1801);
}

TEST(Sha1, FinalReinitialisesTheContext) {
    SHA1_CTX ctx;
    uint8_t d[20];
    sha1_init(&ctx);
    sha1_update(&ctx, "something else first", 20);
    sha1_final(&ctx, d);
    // No sha1_init here: the previous final call must have reset the context.
    sha1_update(&ctx, "abc", 3);
    sha1_final(&ctx, d);
    EXPECT_EQ(hex(d, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // 56 bytes leave no room for the length field, so the padding fills a second block.
    const char* two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    sha1_update(&ctx, two_blocks, strlen(two_blocks));
    sha1_final(&ctx, d);
    EXPECT_EQ(hex(d, 20), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

TEST(Sha1, MillionAs) {
    SHA1_CTX ctx;
    uint8_t d[20];
    std::string block(1000, 'a');
    sha1_init(&ctx);
    // 1000 is no multiple of 64, so updates end inside a block.
    for (int i = 0; i < 1000; ++i) sha1_update(&ctx, block.data(), block.size());
    sha1_final(&ctx, d);
    EXPECT_EQ(hex(d, 20), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}
