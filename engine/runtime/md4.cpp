// MD4 (RFC 1320), written here: OpenSSL 3 keeps it only in its legacy provider.
#include "engine/runtime/md4.h"

#include <cstring>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/hash_block.h"

namespace {

// s must be 1 to 31, since a shift by 32 is undefined; the rounds use 3 to 19.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

// Picks the bit of y where x is 1 and the bit of z where x is 0, without a branch.
#define MD4_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// Majority: a result bit is 1 when at least two of the three inputs have it set.
#define MD4_G(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define MD4_H(x, y, z) ((x) ^ (y) ^ (z))
// One step: the macro assigns to its first argument and reads the local array X, so it works only
// inside md4_blocks. The sums wrap modulo 2^32, as MD4 requires.
#define MD4_R1(a, b, c, d, k, s) a = rotl(a + MD4_F(b, c, d) + X[k], s)
#define MD4_R2(a, b, c, d, k, s) a = rotl(a + MD4_G(b, c, d) + X[k] + 0x5A827999u, s)
#define MD4_R3(a, b, c, d, k, s) a = rotl(a + MD4_H(b, c, d) + X[k] + 0x6ED9EBA1u, s)

// Runs the compression over whole blocks, carrying the chaining words in locals and storing them
// once at the end. With nblocks 0 the state is unchanged.
void md4_blocks(uint32_t state[4], const uint8_t* p, size_t nblocks) {
    uint32_t A = state[0], B = state[1], C = state[2], D = state[3];
    for (; nblocks != 0; --nblocks, p += 64) {
        uint32_t X[16];
        for (int i = 0; i < 16; ++i) X[i] = le_get_u32(p + 4 * i);
        const uint32_t a0 = A, b0 = B, c0 = C, d0 = D;

        // The arguments rotate by one place per step, so A, D, C and B are updated in turn and
        // each step uses the result of the one before. The order cannot be changed.
        MD4_R1(A, B, C, D, 0, 3);
        MD4_R1(D, A, B, C, 1, 7);
        MD4_R1(C, D, A, B, 2, 11);
        MD4_R1(B, C, D, A, 3, 19);
        MD4_R1(A, B, C, D, 4, 3);
        MD4_R1(D, A, B, C, 5, 7);
        MD4_R1(C, D, A, B, 6, 11);
        MD4_R1(B, C, D, A, 7, 19);
        MD4_R1(A, B, C, D, 8, 3);
        MD4_R1(D, A, B, C, 9, 7);
        MD4_R1(C, D, A, B, 10, 11);
        MD4_R1(B, C, D, A, 11, 19);
        MD4_R1(A, B, C, D, 12, 3);
        MD4_R1(D, A, B, C, 13, 7);
        MD4_R1(C, D, A, B, 14, 11);
        MD4_R1(B, C, D, A, 15, 19);

        // Round two takes the words in steps of four: 0, 4, 8, 12, then 1, 5, 9, 13.
        MD4_R2(A, B, C, D, 0, 3);
        MD4_R2(D, A, B, C, 4, 5);
        MD4_R2(C, D, A, B, 8, 9);
        MD4_R2(B, C, D, A, 12, 13);
        MD4_R2(A, B, C, D, 1, 3);
        MD4_R2(D, A, B, C, 5, 5);
        MD4_R2(C, D, A, B, 9, 9);
        MD4_R2(B, C, D, A, 13, 13);
        MD4_R2(A, B, C, D, 2, 3);
        MD4_R2(D, A, B, C, 6, 5);
        MD4_R2(C, D, A, B, 10, 9);
        MD4_R2(B, C, D, A, 14, 13);
        MD4_R2(A, B, C, D, 3, 3);
        MD4_R2(D, A, B, C, 7, 5);
        MD4_R2(C, D, A, B, 11, 9);
        MD4_R2(B, C, D, A, 15, 13);

        // Round three takes them in bit-reversed order: 0, 8, 4, 12, then 2, 10, 6, 14.
        MD4_R3(A, B, C, D, 0, 3);
        MD4_R3(D, A, B, C, 8, 9);
        MD4_R3(C, D, A, B, 4, 11);
        MD4_R3(B, C, D, A, 12, 15);
        MD4_R3(A, B, C, D, 2, 3);
        MD4_R3(D, A, B, C, 10, 9);
        MD4_R3(C, D, A, B, 6, 11);
        MD4_R3(B, C, D, A, 14, 15);
        MD4_R3(A, B, C, D, 1, 3);
        MD4_R3(D, A, B, C, 9, 9);
        MD4_R3(C, D, A, B, 5, 11);
        MD4_R3(B, C, D, A, 13, 15);
        MD4_R3(A, B, C, D, 3, 3);
        MD4_R3(D, A, B, C, 11, 9);
        MD4_R3(C, D, A, B, 7, 11);
        MD4_R3(B, C, D, A, 15, 15);

        // Adding the values from before the block chains it to the earlier ones and keeps the
        // rounds from being simply run backwards.
        A += a0;
        B += b0;
        C += c0;
        D += d0;
    }
    state[0] = A;
    state[1] = B;
    state[2] = C;
    state[3] = D;
}

#undef MD4_F
#undef MD4_G
#undef MD4_H
#undef MD4_R1
#undef MD4_R2
#undef MD4_R3

}  // namespace

// Leaves the buffer as it is: with a count of 0, none of its bytes belong to the message. ctx must
// not be null.
int32_t md4_init(MD4_CTX* ctx) {
    ctx->count = 0;
    ctx->state[0] = 0x67452301u;
    ctx->state[1] = 0xefcdab89u;
    ctx->state[2] = 0x98badcfeu;
    ctx->state[3] = 0x10325476u;
    return 0;
}

// Pieces may have any size. After 100 bytes, 64 are hashed and 36 wait; 30 more complete that
// block with 28 and leave 2 waiting.
int32_t md4_update(MD4_CTX* ctx, const void* data, size_t len) {
    hash_block_update(ctx->count, ctx->buffer, data, len,
                      [ctx](const uint8_t* p, size_t n) { md4_blocks(ctx->state, p, n); });
    return 0;
}

int32_t md4_final(MD4_CTX* ctx, uint8_t digest[16]) {
    // A message of 55 bytes still fits one block with the 0x80 byte and the length; 56 bytes need
    // a second. This must run before the words are stored, as it hashes the last data.
    hash_block_pad<false>(ctx->count, ctx->buffer, [ctx](const uint8_t* p, size_t n) { md4_blocks(ctx->state, p, n); });
    hash_block_store_words<false>(digest, ctx->state, 4);
    md4_init(ctx);
    return 0;
}
