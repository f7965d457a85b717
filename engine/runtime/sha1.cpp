// SHA-1: buffering and padding from hash_block.h, the block function from OpenSSL's
// libcrypto (its low-level interface, fed whole blocks only, so it never
// buffers; it uses the CPU's SHA instructions where present).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "engine/runtime/sha1.h"

#include "engine/runtime/hash_block.h"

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
    hash_block_update(ctx->count, ctx->buffer, data, len,
                      [ctx](const uint8_t* p, size_t n) { sha1_blocks(ctx, p, n); });
    return 0;
}

int32_t sha1_final(SHA1_CTX* ctx, uint8_t digest[20]) {
    hash_block_pad<true>(ctx->count, ctx->buffer, [ctx](const uint8_t* p, size_t n) { sha1_blocks(ctx, p, n); });
    hash_block_store_words<true>(digest, ctx->state, 5);
    sha1_init(ctx);
    return 0;
}
