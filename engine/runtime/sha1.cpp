// SHA-1: buffering and padding here, the block function from OpenSSL's
// libcrypto (its low-level interface, fed whole blocks only, so it never
// buffers; it uses the CPU's SHA instructions where present).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "engine/runtime/sha1.h"

#include <cstring>

namespace {

void sha1_blocks(SHA1_CTX* ctx, const uint8_t* p, size_t nblocks) {
    SHA_CTX c;
    c.h0 = ctx->state[0];
    c.h1 = ctx->state[1];
    c.h2 = ctx->state[2];
    c.h3 = ctx->state[3];
    c.h4 = ctx->state[4];
    c.Nl = 0;
    c.Nh = 0;
    c.num = 0;
    SHA1_Update(&c, p, nblocks * 64);
    ctx->state[0] = c.h0;
    ctx->state[1] = c.h1;
    ctx->state[2] = c.h2;
    ctx->state[3] = c.h3;
    ctx->state[4] = c.h4;
}

}  // namespace

int32_t sha1_init(SHA1_CTX* ctx) {
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xEFCDAB89u;
    ctx->state[2] = 0x98BADCFEu;
    ctx->state[3] = 0x10325476u;
    ctx->state[4] = 0xC3D2E1F0u;
    ctx->count = 0;
    return 0;
}

int32_t sha1_update(SHA1_CTX* ctx, const void* data, size_t len) {
    if (len == 0) return 0;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t used = static_cast<size_t>((ctx->count >> 3) & 63);
    ctx->count += static_cast<uint64_t>(len) << 3;
    if (used != 0) {
        const size_t take = len < 64 - used ? len : 64 - used;
        memcpy(ctx->buffer + used, p, take);
        used += take;
        p += take;
        len -= take;
        if (used < 64) return 0;
        sha1_blocks(ctx, ctx->buffer, 1);
    }
    if (len >= 64) {
        sha1_blocks(ctx, p, len / 64);
        p += len & ~static_cast<size_t>(63);
        len &= 63;
    }
    if (len != 0) memcpy(ctx->buffer, p, len);
    return 0;
}

int32_t sha1_final(SHA1_CTX* ctx, uint8_t digest[20]) {
    const uint64_t bits = ctx->count;
    size_t used = static_cast<size_t>((bits >> 3) & 63);
    ctx->buffer[used++] = 0x80;
    if (used > 56) {
        memset(ctx->buffer + used, 0, 64 - used);
        sha1_blocks(ctx, ctx->buffer, 1);
        used = 0;
    }
    memset(ctx->buffer + used, 0, 56 - used);
    for (int i = 0; i < 8; ++i) ctx->buffer[56 + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    sha1_blocks(ctx, ctx->buffer, 1);
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 4; ++k) digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (24 - 8 * k));
    }
    sha1_init(ctx);
    return 0;
}
