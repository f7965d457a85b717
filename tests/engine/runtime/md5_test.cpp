/*
 * Checks the streaming MD5 interface against md5sum, against the RFC 1321 digests and for reuse of
 * one context. A message passes through init, update and final, which writes 16 bytes that hex
 * turns into text.
 */
#include "engine/runtime/md5.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/runtime/hash_oracle.h"

using namespace hash_oracle;

namespace {

std::string md5_hex(const char* text) {
    MD5_CTX ctx;
    uint8_t d[16];
    md5_init(&ctx);
    md5_update(&ctx, text, strlen(text));
    md5_final(&ctx, d);
    return hex(d, 16);
}

}  // namespace

TEST(Md5, MatchesMd5sumOnManyLengthsAndSplits) {
    check_digest<MD5_CTX>("md5sum", 16, md5_init, md5_update, md5_final, 1321);
}

TEST(Md5, Rfc1321Vectors) {
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(md5_hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(md5_hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57edf4a22be3c955ac49da2e2107b67a");
}

TEST(Md5, FinalReinitialisesTheContext) {
    MD5_CTX ctx;
    uint8_t d[16];
    md5_init(&ctx);
    md5_update(&ctx, "first message", 13);
    md5_final(&ctx, d);
    md5_update(&ctx, "abc", 3);
    md5_final(&ctx, d);
    EXPECT_EQ(hex(d, 16), "900150983cd24fb0d6963f7d28e17f72");
    // No update came since the last final, so this is the digest of the empty message, the same
    // one md5_hex("") gives.
    md5_final(&ctx, d);
    EXPECT_EQ(hex(d, 16), "d41d8cd98f00b204e9800998ecf8427e");
}
