// SHA-1 digest (FIPS 180-1) over a caller-owned context; no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct SHA1_CTX {
    uint32_t state[5];   // chaining words
    uint64_t count;      // message length in bits
    uint8_t buffer[64];  // partial block
};

int32_t sha1_init(SHA1_CTX* ctx);
int32_t sha1_update(SHA1_CTX* ctx, const void* data, size_t len);
// Writes the 20-byte digest and re-initialises the context.
int32_t sha1_final(SHA1_CTX* ctx, uint8_t digest[20]);
