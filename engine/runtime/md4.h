// MD4 digest (RFC 1320) over a caller-owned context; no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD4_CTX {
    uint64_t count;      // message length in bits
    uint32_t state[4];   // chaining words A, B, C, D
    uint8_t buffer[64];  // partial block
};

int32_t md4_init(MD4_CTX* ctx);
int32_t md4_update(MD4_CTX* ctx, const void* data, size_t len);
// Writes the 16-byte digest and re-initialises the context.
int32_t md4_final(MD4_CTX* ctx, uint8_t digest[16]);
