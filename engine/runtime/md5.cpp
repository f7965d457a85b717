// MD5: buffering and padding from hash_block.h, the block function from OpenSSL's libcrypto
// (its low-level interface, fed whole blocks only, so it never buffers).
#define OPENSSL_SUPPRESS_DEPRECATED
// OpenSSL's context type has the same name as ours: rename it in this file.
#define MD5_CTX OSSL_MD5_CTX
#include <openssl/md5.h>
#undef MD5_CTX

#include "engine/runtime/md5.h"

#include "engine/runtime/hash_block.h"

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

// The length lives in two 32-bit words, low word first.
int32_t md5_update(MD5_CTX* ctx, const void* data, size_t len) {
    uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
    hash_block_update(bits, ctx->buffer, data, len, [ctx](const uint8_t* p, size_t n) { md5_blocks(ctx, p, n); });
    ctx->count[0] = static_cast<uint32_t>(bits);
    ctx->count[1] = static_cast<uint32_t>(bits >> 32);
    return 0;
}

int32_t md5_final(MD5_CTX* ctx, uint8_t digest[16]) {
    const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32) | ctx->count[0];
    hash_block_pad<false>(bits, ctx->buffer, [ctx](const uint8_t* p, size_t n) { md5_blocks(ctx, p, n); });
    hash_block_store_words<false>(digest, ctx->state, 4);
    md5_init(ctx);
    return 0;
}
