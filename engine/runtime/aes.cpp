// AES (FIPS-197). The key schedule is kept in the context in FIPS byte order,
// which is also the order the x86 AES instructions use; blocks run on those
// instructions when the CPU has them, else on the portable byte-wise code.
#include "engine/runtime/aes.h"

#include <array>
#include <atomic>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/md5.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define AES_HAVE_X86 1
#else
#define AES_HAVE_X86 0
#endif

namespace {

// Multiplication by x in GF(2^8): when the shift pushes out the top bit, 0x1B is folded back in to
// keep the result in the field. So 0x57 gives 0xAE, while 0x80 gives 0x1B.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0)); }

// Shift-and-add product: a doubles for each bit of b and is XORed in where that bit is set. For 3
// times 3, r becomes 3, then 3 ^ 6 = 5.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
    uint8_t r = 0;
    while (b != 0) {
        if (b & 1) r ^= a;
        a = xtime(a);
        b >>= 1;
    }
    return r;
}

constexpr std::array<uint8_t, 256> make_sbox() {
    std::array<uint8_t, 256> s{};
    for (int x = 0; x < 256; ++x) {
        // multiplicative inverse: x^254
        uint8_t inv = 1;
        uint8_t base = static_cast<uint8_t>(x);
        // Square and multiply: 254 is binary 11111110, so bit 0 adds nothing and the product
        // gathers base to the powers 2, 4, 8 up to 128.
        for (int e = 254; e != 0; e >>= 1) {
            if (e & 1) inv = gmul(inv, base);
            base = gmul(base, base);
        }
        // Zero has no inverse and counts as 0, which leaves s[0] at the bare constant 0x63.
        if (x == 0) inv = 0;
        uint8_t b = inv;
        uint8_t r = 0x63;
        // The affine step XORs 0x63 with the inverse and its four left rotations. For x = 1 the
        // inverse is 1, and 0x63 ^ 0x1F gives 0x7C.
        for (int i = 0; i < 5; ++i) {
            r ^= b;
            b = static_cast<uint8_t>((b << 1) | (b >> 7));
        }
        s[x] = r;
    }
    return s;
}

// Works by swapping index and value. The S-box is a permutation, so each slot of inv is written
// exactly once.
constexpr std::array<uint8_t, 256> make_inv_sbox(const std::array<uint8_t, 256>& s) {
    std::array<uint8_t, 256> inv{};
    for (int x = 0; x < 256; ++x) inv[s[x]] = static_cast<uint8_t>(x);
    return inv;
}

constexpr std::array<uint8_t, 256> kSbox = make_sbox();
constexpr std::array<uint8_t, 256> kInvSbox = make_inv_sbox(kSbox);
// Spot check at compile time, so an error in the field arithmetic that changes these entries stops
// the build.
static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xED && kInvSbox[0x63] == 0x00);

// ---- portable block functions (state: 16 bytes, column by column) ----

void add_round_key(uint8_t s[16], const uint8_t rk[16]) {
    for (int i = 0; i < 16; ++i) s[i] ^= rk[i];
}

// SubBytes and ShiftRows in one pass: row r of column c comes from column c + r, modulo 4. So t[1]
// is read from s[5] and t[13] wraps round to s[1]. The copy t is needed because writing in place
// would destroy bytes still to be read.
void sub_shift(uint8_t s[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) t[4 * c + r] = kSbox[s[4 * ((c + r) & 3) + r]];
    }
    memcpy(s, t, 16);
}

// Undoes sub_shift by scattering where that one gathers: s[1] goes back to t[5], through the
// inverse table.
void inv_sub_shift(uint8_t s[16]) {
    uint8_t t[16];
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 4; ++r) t[4 * ((c + r) & 3) + r] = kInvSbox[s[4 * c + r]];
    }
    memcpy(s, t, 16);
}

void mix_columns(uint8_t s[16]) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        // The old values are kept because each output byte depends on the whole column; col[3]
        // still needs a0 after col[0] has been overwritten.
        const uint8_t a0 = col[0], a1 = col[1], a2 = col[2], a3 = col[3];
        const uint8_t all = a0 ^ a1 ^ a2 ^ a3;
        // Equals 2*a0 ^ 3*a1 ^ a2 ^ a3: a0 ^ all leaves a1 ^ a2 ^ a3, and the doubled a0 ^ a1
        // supplies the rest. One xtime per byte is enough.
        col[0] = static_cast<uint8_t>(a0 ^ all ^ xtime(a0 ^ a1));
        col[1] = static_cast<uint8_t>(a1 ^ all ^ xtime(a1 ^ a2));
        col[2] = static_cast<uint8_t>(a2 ^ all ^ xtime(a2 ^ a3));
        col[3] = static_cast<uint8_t>(a3 ^ all ^ xtime(a3 ^ a0));
    }
}

// InvMixColumns as a pre-step followed by MixColumns (the matrix factors so).
void inv_mix_columns(uint8_t s[16]) {
    for (int c = 0; c < 4; ++c) {
        uint8_t* col = s + 4 * c;
        // Four times the sum of the bytes two rows apart. Byte 0 becomes 5*c0 ^ 4*c2, and after
        // mix_columns the first row has the inverse coefficients 14, 11, 13 and 9.
        const uint8_t u = xtime(xtime(static_cast<uint8_t>(col[0] ^ col[2])));
        const uint8_t v = xtime(xtime(static_cast<uint8_t>(col[1] ^ col[3])));
        col[0] ^= u;
        col[1] ^= v;
        col[2] ^= u;
        col[3] ^= v;
    }
    mix_columns(s);
}

// The work is done in the local s and out is written last, so in and out may be the same block.
void encrypt_portable(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    memcpy(s, in, 16);
    add_round_key(s, ctx->schedule[0]);
    for (uint32_t r = 1; r < ctx->rounds; ++r) {
        sub_shift(s);
        mix_columns(s);
        add_round_key(s, ctx->schedule[r]);
    }
    // The last round has no MixColumns, which is why decrypt_portable starts its rounds with
    // inv_sub_shift alone.
    sub_shift(s);
    add_round_key(s, ctx->schedule[ctx->rounds]);
    memcpy(out, s, 16);
}

void decrypt_portable(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
    uint8_t s[16];
    memcpy(s, in, 16);
    add_round_key(s, ctx->schedule[ctx->rounds]);
    // Runs the encryption backwards step by step. The round key is removed before inv_mix_columns,
    // so the encryption schedule serves unchanged. The context must come from aes_set_key: with
    // rounds at 0 the unsigned start value would wrap.
    for (uint32_t r = ctx->rounds - 1; r >= 1; --r) {
        inv_sub_shift(s);
        add_round_key(s, ctx->schedule[r]);
        inv_mix_columns(s);
    }
    inv_sub_shift(s);
    add_round_key(s, ctx->schedule[0]);
    memcpy(out, s, 16);
}

// ---- AES instructions ----

#if AES_HAVE_X86
__attribute__((target("aes,sse2"))) void encrypt_hw(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
    // Each round key is 16 bytes, so rk + r is round key r. The unaligned loads ask no alignment
    // of the context or the buffers.
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->schedule);
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(rk));
    const uint32_t nr = ctx->rounds;
    for (uint32_t r = 1; r < nr; ++r) s = _mm_aesenc_si128(s, _mm_loadu_si128(rk + r));
    s = _mm_aesenclast_si128(s, _mm_loadu_si128(rk + nr));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

// Equivalent inverse cipher: the middle round keys go through InvMixColumns.
__attribute__((target("aes,sse2"))) void decrypt_hw(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->schedule);
    const uint32_t nr = ctx->rounds;
    __m128i s = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), _mm_loadu_si128(rk + nr));
    // The instruction applies InvMixColumns before it XORs the key, so the key needs the same
    // transform. It is redone here for each block; ecb_decrypt_hw does it once for a whole run.
    for (uint32_t r = nr - 1; r >= 1; --r) s = _mm_aesdec_si128(s, _mm_aesimc_si128(_mm_loadu_si128(rk + r)));
    s = _mm_aesdeclast_si128(s, _mm_loadu_si128(rk));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), s);
}

constexpr uint32_t kLanes = 8;  // blocks in flight: hides the latency of the AES instructions

// Runs one round instruction over every lane.
template <__m128i (*Round)(__m128i, __m128i)>
__attribute__((target("aes,sse2"), always_inline)) inline void round_lanes(__m128i* s, __m128i key) {
    for (uint32_t i = 0; i < kLanes; ++i) s[i] = Round(s[i], key);
}

// These wrappers give the instructions a function form that can be passed as the Round and Last
// template arguments.
__attribute__((target("aes,sse2"))) __m128i aesenc(__m128i s, __m128i k) { return _mm_aesenc_si128(s, k); }
__attribute__((target("aes,sse2"))) __m128i aesenclast(__m128i s, __m128i k) { return _mm_aesenclast_si128(s, k); }
__attribute__((target("aes,sse2"))) __m128i aesdec(__m128i s, __m128i k) { return _mm_aesdec_si128(s, k); }
__attribute__((target("aes,sse2"))) __m128i aesdeclast(__m128i s, __m128i k) { return _mm_aesdeclast_si128(s, k); }

// keys[0 .. Nr]: the round keys in the order they are applied. The round
// count is a constant so that the rounds unroll.
template <uint32_t Nr, __m128i (*Round)(__m128i, __m128i), __m128i (*Last)(__m128i, __m128i)>
__attribute__((target("aes,sse2"))) void ecb_rounds(const __m128i* keys, const uint8_t* in, uint8_t* out,
                                                    uint32_t blocks) {
    const auto* src = reinterpret_cast<const __m128i*>(in);
    auto* dst = reinterpret_cast<__m128i*>(out);
    uint32_t b = 0;
    // Whole groups of eight go first and the rest one by one: 19 blocks make two groups and three
    // single blocks.
    for (; b + kLanes <= blocks; b += kLanes) {
        __m128i s[kLanes];
        // All eight blocks are loaded before one is stored, so encrypting or decrypting in place
        // works.
        for (uint32_t i = 0; i < kLanes; ++i) s[i] = _mm_xor_si128(_mm_loadu_si128(src + b + i), keys[0]);
#pragma GCC unroll 14
        for (uint32_t r = 1; r < Nr; ++r) round_lanes<Round>(s, keys[r]);
        round_lanes<Last>(s, keys[Nr]);
        for (uint32_t i = 0; i < kLanes; ++i) _mm_storeu_si128(dst + b + i, s[i]);
    }
    for (; b < blocks; ++b) {
        __m128i s = _mm_xor_si128(_mm_loadu_si128(src + b), keys[0]);
        for (uint32_t r = 1; r < Nr; ++r) s = Round(s, keys[r]);
        _mm_storeu_si128(dst + b, Last(s, keys[Nr]));
    }
}

// Turns the run-time round count into a template constant. The last branch stands for 14, the only
// other count aes_set_key sets.
template <__m128i (*Round)(__m128i, __m128i), __m128i (*Last)(__m128i, __m128i)>
__attribute__((target("aes,sse2"))) void ecb_hw(const __m128i* keys, uint32_t nr, const uint8_t* in, uint8_t* out,
                                                uint32_t blocks) {
    if (nr == 10) {
        ecb_rounds<10, Round, Last>(keys, in, out, blocks);
    } else if (nr == 12) {
        ecb_rounds<12, Round, Last>(keys, in, out, blocks);
    } else {
        ecb_rounds<14, Round, Last>(keys, in, out, blocks);
    }
}

__attribute__((target("aes,sse2"))) void ecb_encrypt_hw(const AES_CTX* ctx, const uint8_t* in, uint8_t* out,
                                                        uint32_t blocks) {
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->schedule);
    // Room for the longest schedule: 14 rounds and the initial key. The loop includes ctx->rounds
    // for that reason.
    __m128i keys[15];
    for (uint32_t r = 0; r <= ctx->rounds; ++r) keys[r] = _mm_loadu_si128(rk + r);
    ecb_hw<aesenc, aesenclast>(keys, ctx->rounds, in, out, blocks);
}

// The equivalent inverse cipher's keys are made once per call.
__attribute__((target("aes,sse2"))) void ecb_decrypt_hw(const AES_CTX* ctx, const uint8_t* in, uint8_t* out,
                                                        uint32_t blocks) {
    const auto* rk = reinterpret_cast<const __m128i*>(ctx->schedule);
    const uint32_t nr = ctx->rounds;
    __m128i keys[15];
    // Decryption applies the keys from the end: with 10 rounds, keys[1] comes from schedule[9].
    // The two outer keys stay untransformed because no InvMixColumns acts on them.
    keys[0] = _mm_loadu_si128(rk + nr);
    for (uint32_t r = 1; r < nr; ++r) keys[r] = _mm_aesimc_si128(_mm_loadu_si128(rk + nr - r));
    keys[nr] = _mm_loadu_si128(rk);
    ecb_hw<aesdec, aesdeclast>(keys, nr, in, out, blocks);
}

bool cpu_has_aes() {
    // Detection runs while g_use_hw is being initialised, so the CPU data is filled in here first.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") != 0;
}
#else
bool cpu_has_aes() { return false; }
#endif

// Both paths give the same bytes, so a switch in the middle of a run changes only speed, and
// relaxed ordering is enough.
std::atomic<bool> g_use_hw{cpu_has_aes()};

}  // namespace

// The 16-byte MD5 digest of the first 8 bytes of head becomes an AES-128 key. head must have at
// least 8 readable bytes; later ones have no effect.
void aes_set_envelope_key(AES_CTX* ctx, const void* head) {
    MD5_CTX md5;
    uint8_t key[16];
    md5_init(&md5);
    md5_update(&md5, head, 8);
    md5_final(&md5, key);
    aes_set_key(ctx, sizeof key, key);
}

// key_len is in bytes. The arguments are checked before the context is touched, so a refused call
// leaves the earlier key in place.
int32_t aes_set_key(AES_CTX* ctx, uint32_t key_len, const uint8_t* key) {
    if (ctx == nullptr || key == nullptr) return ERR_INVALID_ARGUMENT;
    uint32_t nk, rounds;
    switch (key_len) {
        case 16:
            nk = 4;
            rounds = 10;
            break;
        case 24:
            nk = 6;
            rounds = 12;
            break;
        case 32:
            nk = 8;
            rounds = 14;
            break;
        default:
            return ERR_INVALID_ARGUMENT;
    }
    // Clears what a longer earlier key left behind. key must not point into ctx, as it would be
    // wiped before it is copied.
    memset(ctx, 0, sizeof(*ctx));
    ctx->Nb = 4;
    ctx->Nk = nk;
    ctx->rounds = rounds;
    memcpy(ctx->key, key, key_len);

    // FIPS-197 key expansion over words w[0 .. 4 * (rounds + 1) - 1].
    uint8_t* w = &ctx->schedule[0][0];
    memcpy(w, key, key_len);
    // Four words a round key: 44 words for a 16-byte key, 60 for a 32-byte one.
    const uint32_t total = 4 * (rounds + 1);
    uint8_t rcon = 1;
    for (uint32_t i = nk; i < total; ++i) {
        uint8_t t[4];
        memcpy(t, w + 4 * (i - 1), 4);
        if (i % nk == 0) {
            // Saved because t[0] is overwritten first, while the rotation still needs its old
            // value for t[3].
            const uint8_t t0 = t[0];
            t[0] = static_cast<uint8_t>(kSbox[t[1]] ^ rcon);
            t[1] = kSbox[t[2]];
            t[2] = kSbox[t[3]];
            t[3] = kSbox[t0];
            // With a 16-byte key this runs ten times, so the constants pass 0x80 and go on with
            // 0x1B and 0x36.
            rcon = xtime(rcon);
        } else if (nk > 6 && i % nk == 4) {
            // Only 32-byte keys get this extra substitution, halfway through each group of eight
            // words (words 12, 20 and so on), without rotation or constant.
            for (auto& b : t) b = kSbox[b];
        }
        for (int k = 0; k < 4; ++k) w[4 * i + k] = static_cast<uint8_t>(w[4 * (i - nk) + k] ^ t[k]);
    }
    return 0;
}

// Unlike the ECB calls this checks no pointers; ctx must have been set up by aes_set_key. The
// result is always 0.
int32_t aes_encrypt_block(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
#if AES_HAVE_X86
    if (g_use_hw.load(std::memory_order_relaxed)) {
        encrypt_hw(ctx, in, out);
        return 0;
    }
#endif
    encrypt_portable(ctx, in, out);
    return 0;
}

int32_t aes_decrypt_block(const AES_CTX* ctx, const uint8_t in[16], uint8_t out[16]) {
#if AES_HAVE_X86
    if (g_use_hw.load(std::memory_order_relaxed)) {
        decrypt_hw(ctx, in, out);
        return 0;
    }
#endif
    decrypt_portable(ctx, in, out);
    return 0;
}

// The request is combined with the CPU check, so enabling has no effect on a CPU without the
// instructions.
void aes_set_hw_enabled(int32_t enabled) { g_use_hw.store(enabled != 0 && cpu_has_aes(), std::memory_order_relaxed); }

int32_t aes_ecb_encrypt(const AES_CTX* ctx, const uint8_t* in, uint8_t* out, uint32_t blocks) {
    // Null buffers are accepted only with a count of 0. The count is in 16-byte blocks, not bytes,
    // and no padding is added.
    if (ctx == nullptr || ((in == nullptr || out == nullptr) && blocks != 0)) return ERR_INVALID_ARGUMENT;
#if AES_HAVE_X86
    if (g_use_hw.load(std::memory_order_relaxed)) {
        ecb_encrypt_hw(ctx, in, out, blocks);
        return 0;
    }
#endif
    for (uint32_t b = 0; b < blocks; ++b) encrypt_portable(ctx, in + 16 * b, out + 16 * b);
    return 0;
}

int32_t aes_ecb_decrypt(const AES_CTX* ctx, const uint8_t* in, uint8_t* out, uint32_t blocks) {
    if (ctx == nullptr || ((in == nullptr || out == nullptr) && blocks != 0)) return ERR_INVALID_ARGUMENT;
#if AES_HAVE_X86
    if (g_use_hw.load(std::memory_order_relaxed)) {
        ecb_decrypt_hw(ctx, in, out, blocks);
        return 0;
    }
#endif
    // Each block is decrypted on its own with no chaining, so a run may be split at any block
    // boundary.
    for (uint32_t b = 0; b < blocks; ++b) decrypt_portable(ctx, in + 16 * b, out + 16 * b);
    return 0;
}
