// MD5: buffering and padding here, the block function from OpenSSL's libcrypto
// (its low-level interface, fed whole blocks only, so it never buffers).
#define OPENSSL_SUPPRESS_DEPRECATED
// OpenSSL's context type has the same name as ours: rename it in this file.
#define MD5_CTX OSSL_MD5_CTX
#include <openssl/md5.h>
#undef MD5_CTX

#include "engine/runtime/md5.h"

#include <cstring>

namespace {

// Runs the compression function over nblocks whole blocks.
void md5_blocks(MD5_CTX* ctx, const uint8_t* p, size_t nblocks) {
    OSSL_MD5_CTX c;
    c.A = ctx->state[0];
    c.B = ctx->state[1];
    c.C = ctx->state[2];
    c.D = ctx->state[3];
    c.Nl = 0;
    c.Nh = 0;
    c.num = 0;
    MD5_Update(&c, p, nblocks * 64);
    ctx->state[0] = c.A;
    ctx->state[1] = c.B;
    ctx->state[2] = c.C;
    ctx->state[3] = c.D;
}

}  // namespace

int32_t md5_init(MD5_CTX* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    ctx->count[0] = 0;
    ctx->count[1] = 0;
    return 0;
}

int32_t md5_update(MD5_CTX* ctx, const void* data, size_t len) {
    if (len == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    bits += static_cast<uint64_t>(len) << 3;
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);
    if (used != 0) {
        const size_t take = len < 64 - used ? len : 64 - used;
        memcpy(ctx->buffer + used, p, take);
        used += take;
        p += take;
        len -= take;
        if (used < 64) return 0;
        md5_blocks(ctx, ctx->buffer, 1);
    }
    if (len >= 64) {
        md5_blocks(ctx, p, len / 64);
        p += len & ~static_cast<size_t>(63);
        len &= 63;
    }
    if (len != 0) memcpy(ctx->buffer, p, len);
    return 0;
}

int32_t md5_final(MD5_CTX* ctx, uint8_t digest[16]) {
    const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    ctx->buffer[used++] = 0x80;
    if (used > 56) {
        memset(ctx->buffer + used, 0, 64 - used);
        md5_blocks(ctx, ctx->buffer, 1);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    md5_blocks(ctx, ctx->buffer, 1);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
    }
    md5_init(ctx);
    return 0;
}
