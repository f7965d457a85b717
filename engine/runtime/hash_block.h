// Internal to the digest modules (md4, md5, sha1): the buffering, padding and
// length encoding shared by digests over 64-byte blocks. Each module supplies
// only its block function, `blocks(p, nblocks)`, which runs the compression
// over nblocks whole blocks at p.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

constexpr size_t HASH_BLOCK_SIZE = 64;

// Adds len bytes at data to the message: whole blocks go straight to `blocks`,
// the rest waits in `buffer`. `bits` is the message length in bits so far.
template <typename Blocks>
inline void hash_block_update(uint64_t& bits, uint8_t buffer[HASH_BLOCK_SIZE], const void* data, size_t len,
                              Blocks&& blocks) {
    if (len == 0) return;
    const auto* p = static_cast<const uint8_t*>(data);
    size_t used = static_cast<size_t>((bits >> 3) & (HASH_BLOCK_SIZE - 1));
    bits += static_cast<uint64_t>(len) << 3;
    if (used != 0) {
        const size_t take = len < HASH_BLOCK_SIZE - used ? len : HASH_BLOCK_SIZE - used;
        memcpy(buffer + used, p, take);
        used += take;
        p += take;
        len -= take;
        if (used < HASH_BLOCK_SIZE) return;
        blocks(buffer, 1);
    }
    if (len >= HASH_BLOCK_SIZE) {
        blocks(p, len / HASH_BLOCK_SIZE);
        p += len & ~(HASH_BLOCK_SIZE - 1);
        len &= HASH_BLOCK_SIZE - 1;
    }
    if (len != 0) memcpy(buffer, p, len);
}

// Pads the message (0x80, zeros, the 64-bit bit length in the last 8 bytes,
// big-endian when BigEndianLength, else little-endian) and runs the last block(s).
template <bool BigEndianLength, typename Blocks>
inline void hash_block_pad(uint64_t bits, uint8_t buffer[HASH_BLOCK_SIZE], Blocks&& blocks) {
    constexpr size_t kLengthAt = HASH_BLOCK_SIZE - 8;
    size_t used = static_cast<size_t>((bits >> 3) & (HASH_BLOCK_SIZE - 1));
    buffer[used++] = 0x80;
    if (used > kLengthAt) {
        memset(buffer + used, 0, HASH_BLOCK_SIZE - used);
        blocks(buffer, 1);
        used = 0;
    }
    memset(buffer + used, 0, kLengthAt - used);
    for (int i = 0; i < 8; ++i) {
        const int shift = BigEndianLength ? 56 - 8 * i : 8 * i;
        buffer[kLengthAt + i] = static_cast<uint8_t>(bits >> shift);
    }
    blocks(buffer, 1);
}

// Writes the chaining words as the digest, 4 bytes each, in the given byte order.
template <bool BigEndian>
inline void hash_block_store_words(uint8_t* digest, const uint32_t* state, size_t nwords) {
    for (size_t i = 0; i < nwords; ++i) {
        for (int k = 0; k < 4; ++k) {
            const int shift = BigEndian ? 24 - 8 * k : 8 * k;
            digest[4 * i + k] = static_cast<uint8_t>(state[i] >> shift);
        }
    }
}
