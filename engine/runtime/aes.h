// AES block cipher (FIPS-197), one 16-byte block at a time or ECB over many,
// over a caller-owned context; no allocation, no lock.
#pragma once

#include <cstdint>

struct AES_CTX {
    uint32_t Nb;               // block words, always 4
    uint32_t Nk;               // key words: 4, 6 or 8
    uint32_t rounds;           // 10, 12 or 14
    uint8_t state[16];         // state block
    uint8_t key[32];           // copy of the key
    uint8_t schedule[15][16];  // expanded key: rounds + 1 round keys, FIPS-197 byte order
};

// Key expansion for a 16, 24 or 32-byte key; 1624 for other lengths or a
// null argument.
int32_t aes_set_key(AES_CTX* ctx, uint32_t key_len, const uint8_t* key);
// The key of an enveloped binary command (hub commands, hub reports and the
// offline-space commands): AES-128 keyed by the MD5 of the first 8 bytes of
// the command's clear head.
void aes_set_envelope_key(AES_CTX* ctx, const void* head);
int32_t aes_encrypt_block(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]);
int32_t aes_decrypt_block(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]);
// ECB over `blocks` consecutive 16-byte blocks (in and out may be the same
// buffer): the same result as a loop of block calls, at the bulk rate of the
// CPU's AES instructions (eight blocks in flight).
int32_t aes_ecb_encrypt(const AES_CTX* ctx, const uint8_t* in, uint8_t* out, uint32_t blocks);
int32_t aes_ecb_decrypt(const AES_CTX* ctx, const uint8_t* in, uint8_t* out, uint32_t blocks);

// The block functions use the CPU's AES instructions when it has them; tests
// switch them off (0) to run the portable code, and back on (1).
void aes_set_hw_enabled(int32_t enabled);
