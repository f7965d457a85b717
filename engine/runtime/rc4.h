// RC4 stream cipher over a caller-owned state; the first 1,024 keystream
// bytes are dropped at key set-up. No allocation, no lock.
#pragma once

#include <cstddef>
#include <cstdint>

struct RC4_STATE {
    uint8_t perm[256];  // the permutation S
    uint8_t i;
    uint8_t j;
};

// Key schedule, then 1,024 keystream bytes generated and thrown away.
// 0, or 1624 for a null argument or an empty key.
int32_t rc4_init(RC4_STATE* state, const uint8_t* key, size_t key_len);
// out = in XOR keystream over len bytes; a null in only advances the
// keystream (out is then not written and may be null).
int32_t rc4_crypt(const uint8_t* in, uint8_t* out, size_t len, RC4_STATE* state);
