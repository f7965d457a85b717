// RC4 with the first 1,024 keystream bytes dropped.
#include "engine/runtime/rc4.h"

#include "engine/runtime/errcode.h"

namespace {

// Turns a key into a byte permutation plus two indices, which advance one step per byte for
// discarded and real output alike, so successive rc4_crypt calls on one state continue a single
// keystream.
constexpr size_t kDropBytes = 1024;

}  // namespace

int32_t rc4_init(RC4_STATE* state, const uint8_t* key, size_t key_len) {
    if (state == nullptr || key == nullptr || key_len == 0) return ERR_INVALID_ARGUMENT;
    uint8_t* S = state->perm;
    for (int k = 0; k < 256; ++k) S[k] = static_cast<uint8_t>(k);
    uint8_t j = 0;
    size_t ki = 0;
    for (int k = 0; k < 256; ++k) {
        j = static_cast<uint8_t>(j + S[k] + key[ki]);
        // The key repeats to fill 256 steps: a 3-byte key is read 0, 1, 2, 0 and so on, and bytes
        // past the first 256 have no effect.
        if (++ki == key_len) ki = 0;
        const uint8_t t = S[k];
        S[k] = S[j];
        S[j] = t;
    }
    state->i = 0;
    state->j = 0;
    return rc4_crypt(nullptr, nullptr, kDropBytes, state);
}

int32_t rc4_crypt(const uint8_t* in, uint8_t* out, size_t len, RC4_STATE* state) {
    if (state == nullptr || (in != nullptr && out == nullptr)) return ERR_INVALID_ARGUMENT;
    uint8_t* S = state->perm;
    uint8_t i = state->i;
    uint8_t j = state->j;
    for (size_t n = 0; n < len; ++n) {
        i = static_cast<uint8_t>(i + 1);
        const uint8_t si = S[i];
        j = static_cast<uint8_t>(j + si);
        const uint8_t sj = S[j];
        S[i] = sj;
        S[j] = si;
        // Byte n is read before it is written, so in and out may be the same buffer.
        if (in != nullptr) out[n] = static_cast<uint8_t>(in[n] ^ S[static_cast<uint8_t>(si + sj)]);
    }
    state->i = i;
    state->j = j;
    return 0;
}
