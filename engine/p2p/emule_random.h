// A random pool in the RSAREF manner for the obfuscation's padding and
// marker bytes: a 16-byte big-endian state that grows by the MD5 of what
// is fed to it, and output blocks that are the MD5 of the state, which then
// counts up by one. It gives nothing until 512 bytes have been fed; init
// feeds it 512 bytes of the system's secure random source. Engine thread only.
#pragma once

#include <cstdint>

constexpr int32_t EMULE_RANDOM_NOT_SEEDED = 1032;

struct EMULE_RANDOM {
    uint32_t bytes_needed;  // fed bytes still wanted before output is given
    uint8_t state[16];      // big-endian counter
    uint8_t output[16];
    uint32_t output_available;
};

// State zero, 512 bytes wanted, then seeded; 0, or -1 when the secure
// source fails (the pool then stays unseeded).
int32_t emule_random_init(EMULE_RANDOM* r);
// state += MD5(data) as 128-bit big-endian numbers; the wanted count drops by len.
int32_t emule_random_update(EMULE_RANDOM* r, const void* data, uint32_t len);
// 1032 while bytes are still wanted; else 0 and n bytes.
int32_t emule_random_bytes(EMULE_RANDOM* r, void* out, uint32_t n);
