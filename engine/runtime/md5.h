// MD5 digest (RFC 1321) over a caller-owned context; no allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct MD5_CTX {
    uint32_t state[4];   // chaining words A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // partial block
};

int32_t md5_init(MD5_CTX* ctx);
int32_t md5_update(MD5_CTX* ctx, const void* data, size_t len);
// Writes the 16-byte digest and re-initialises the context.
int32_t md5_final(MD5_CTX* ctx, uint8_t digest[16]);
