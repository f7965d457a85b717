// Random pool of the obfuscation.
#include "engine/p2p/emule_random.h"

#include <cstring>

#include "engine/p2p/emule_setting.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/md5.h"

namespace {

// a += b, 16-byte big-endian numbers.
void add128(uint8_t a[16], const uint8_t b[16]) {
    uint32_t carry = 0;
    // Runs from the lowest byte, 15, upwards: 0xFF + 0x01 gives 0x100, which stores 0 and carries
    // 1. A carry out of byte 0 is dropped, so the sum wraps at 128 bits.
    for (int i = 15; i >= 0; --i) {
        const uint32_t v = uint32_t(a[i]) + b[i] + carry;
        a[i] = static_cast<uint8_t>(v);
        carry = v >> 8;
    }
}

void increment(uint8_t a[16]) {
    for (int i = 15; i >= 0; --i) {
        // A byte that wraps to 0 carries into the next higher one; any other result ends the
        // carry.
        if (++a[i] != 0) break;
    }
}

}  // namespace

int32_t emule_random_init(EMULE_RANDOM* r) {
    if (r == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(r, 0, sizeof(*r));
    // Must be set before the update below, which counts it down: the 512 seed bytes bring it to 0
    // and open the output.
    r->bytes_needed = 512;
    uint8_t seed[512];
    if (emule_secure_random(seed, sizeof(seed)) != 0) return ERR_GENERIC;
    emule_random_update(r, seed, sizeof(seed));
    std::memset(seed, 0, sizeof(seed));
    return 0;
}

int32_t emule_random_update(EMULE_RANDOM* r, const void* data, uint32_t len) {
    if (r == nullptr || (data == nullptr && len > 0)) return ERR_INVALID_ARGUMENT;
    MD5_CTX ctx;
    uint8_t digest[16];
    md5_init(&ctx);
    md5_update(&ctx, data, len);
    md5_final(&ctx, digest);
    add128(r->state, digest);
    // Stops at 0, since an unsigned subtraction would wrap and lock the output again. Output bytes
    // already buffered are kept, so new input shows only from the next block on.
    r->bytes_needed = len >= r->bytes_needed ? 0 : r->bytes_needed - len;
    return 0;
}

int32_t emule_random_bytes(EMULE_RANDOM* r, void* out, uint32_t n) {
    if (r == nullptr || (out == nullptr && n > 0)) return ERR_INVALID_ARGUMENT;
    if (r->bytes_needed != 0) return EMULE_RANDOM_NOT_SEEDED;
    auto* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        if (r->output_available == 0) {
            MD5_CTX ctx;
            md5_init(&ctx);
            md5_update(&ctx, r->state, 16);
            md5_final(&ctx, r->output);
            r->output_available = 16;
            // Moves the state on so that the next block hashes a different value.
            increment(r->state);
        }
        const uint32_t take = n < r->output_available ? n : r->output_available;
        // The block is used from its front, and what is left serves the next call: after 5 bytes
        // are taken, 11 remain and copying resumes at offset 5.
        std::memcpy(p, r->output + (16 - r->output_available), take);
        r->output_available -= take;
        p += take;
        n -= take;
    }
    return 0;
}
