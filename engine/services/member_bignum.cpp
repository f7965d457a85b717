// Big numbers of the member login: fixed-size records, no allocation.
#include "engine/services/member_bignum.h"

#include <cstring>

#include "engine/runtime/errcode.h"

namespace {

constexpr uint32_t kMaxLimbs = MEMBER_BIGNUM_LIMBS;
constexpr uint32_t kMaxModulusLimbs = kMaxLimbs - 2;  // products reduced limb by limb stay two limbs above m
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Every public function checks its inputs here: a count of 0 or above kMaxLimbs would send the
// limb loops out of bounds. Leading zero limbs still pass, so code that relies on the count trims
// first.
bool valid(const MEMBER_BIGNUM* n) { return n != nullptr && n->count >= 1 && n->count <= kMaxLimbs; }

// Zero is one limb holding 0, not an empty number, because valid() refuses a count of 0.
void set_zero(MEMBER_BIGNUM* n) {
    std::memset(n, 0, sizeof *n);
    n->count = 1;
}

bool is_zero(const MEMBER_BIGNUM* n) {
    for (uint32_t i = 0; i < n->count; ++i) {
        if (n->limb[i] != 0) return false;
    }
    return true;
}

// Drops leading zero limbs, keeping at least one.
void trim(MEMBER_BIGNUM* n) {
    while (n->count > 1 && n->limb[n->count - 1] == 0) n->count -= 1;
}

// Writes the result record whole: the used limbs, then zeros.
void store(MEMBER_BIGNUM* out, const MEMBER_BIGNUM& value) {
    MEMBER_BIGNUM clean{};
    // The value's count must already lie within kMaxLimbs; the copy below does not check it.
    clean.count = value.count;
    std::memcpy(clean.limb, value.limb, value.count * sizeof(uint32_t));
    *out = clean;
}

// out = a shifted up by n whole limbs (a zero stays zero); false when it does not fit.
bool shift_up(MEMBER_BIGNUM* out, const MEMBER_BIGNUM& a, uint32_t n) {
    // Shifting a zero by whole limbs would leave a larger count with zero limbs on top, and
    // bn_compare would then rank it above shorter non-zero numbers.
    if (is_zero(&a)) {
        set_zero(out);
        return true;
    }
    if (a.count + n > kMaxLimbs) return false;
    MEMBER_BIGNUM r{};
    r.count = a.count + n;
    // Limb 0 is the lowest, so the n freed limbs at the bottom stay zero: {7} shifted by 2 becomes
    // {0, 0, 7}.
    std::memcpy(r.limb + n, a.limb, a.count * sizeof(uint32_t));
    *out = r;
    return true;
}

// Index of the highest set bit of a non-zero number.
uint32_t top_bit(const MEMBER_BIGNUM& n) {
    // The number must not be zero, as __builtin_clz(0) is undefined; bn_mod_exp refuses a zero
    // exponent first. Example: {0, 5} gives i = 2 and 5 has 29 leading zeros, so the result is 32
    // + 2 = 34.
    uint32_t i = n.count;
    while (i > 1 && n.limb[i - 1] == 0) --i;
    const uint32_t top = n.limb[i - 1];
    return (i - 1) * 32 + (31 - static_cast<uint32_t>(__builtin_clz(top)));
}

bool bit_set(const MEMBER_BIGNUM& n, uint32_t bit) { return (n.limb[bit / 32] >> (bit % 32) & 1u) != 0; }

// x * y mod m for x, y below m, built limb by limb over y from its top limb down.
int32_t mod_mul(MEMBER_BIGNUM* out, const MEMBER_BIGNUM& x, const MEMBER_BIGNUM& y, const MEMBER_BIGNUM& m) {
    MEMBER_BIGNUM acc{};
    MEMBER_BIGNUM part{};
    // Horner's scheme in base 2^32: for y = {y0, y1} this yields x * y1 mod m, and the loop then
    // forms (acc * 2^32 + x * y0) mod m.
    int32_t ret = bn_mul_u32(&part, &x, y.limb[y.count - 1]);
    if (ret == 0) ret = bn_mod(&acc, &part, &m);
    for (uint32_t i = y.count - 1; ret == 0 && i-- > 0;) {
        MEMBER_BIGNUM shifted{};
        if (!shift_up(&shifted, acc, 1)) return ERR_INVALID_ARGUMENT;
        ret = bn_mul_u32(&part, &x, y.limb[i]);
        // acc and x are below m, so the sum is below 2 * m * 2^32 and needs at most two limbs more
        // than m. Reducing after each limb of y keeps that bound for the next round.
        if (ret == 0) ret = bn_add(&part, &shifted, &part);
        if (ret == 0) ret = bn_mod(&acc, &part, &m);
    }
    if (ret == 0) store(out, acc);
    return ret;
}

}  // namespace

// The limb count decides first, so both numbers must be trimmed for a true ordering. An invalid
// number returns 0, the same as equality.
int32_t bn_compare(const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b) {
    if (!valid(a) || !valid(b)) return 0;
    if (a->count != b->count) return a->count > b->count ? 1 : -1;
    for (uint32_t i = a->count; i-- > 0;) {
        if (a->limb[i] != b->limb[i]) return a->limb[i] > b->limb[i] ? 1 : -1;
    }
    return 0;
}

// The sum is built in a local record and stored last, so out may be a or b, as in mod_mul, and
// stays untouched on failure.
int32_t bn_add(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b) {
    if (out == nullptr || !valid(a) || !valid(b)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r{};
    r.count = a->count > b->count ? a->count : b->count;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        const uint64_t sum = uint64_t(i < a->count ? a->limb[i] : 0) + (i < b->count ? b->limb[i] : 0) + carry;
        r.limb[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry != 0) {
        if (r.count == kMaxLimbs) return ERR_INVALID_ARGUMENT;
        r.limb[r.count++] = static_cast<uint32_t>(carry);
    }
    store(out, r);
    return 0;
}

int32_t bn_add_u32(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, uint32_t v) {
    if (out == nullptr || !valid(a)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r = *a;
    // The addend enters as the first carry, and the loop ends as soon as nothing is left to carry.
    uint64_t carry = v;
    for (uint32_t i = 0; i < r.count && carry != 0; ++i) {
        const uint64_t sum = uint64_t(r.limb[i]) + carry;
        r.limb[i] = static_cast<uint32_t>(sum);
        carry = sum >> 32;
    }
    if (carry != 0) {
        if (r.count == kMaxLimbs) return ERR_INVALID_ARGUMENT;
        r.limb[r.count++] = static_cast<uint32_t>(carry);
    }
    store(out, r);
    return 0;
}

int32_t bn_sub(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b) {
    if (out == nullptr || !valid(a) || !valid(b)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r{};
    // Results are never negative: a smaller or equal a gives zero with status 0, so a caller that
    // needs the difference must compare first.
    if (bn_compare(a, b) <= 0) {
        set_zero(out);
        return 0;
    }
    r.count = a->count;  // a > b: b has at most as many limbs
    int64_t borrow = 0;
    for (uint32_t i = 0; i < r.count; ++i) {
        int64_t d = int64_t(a->limb[i]) - (i < b->count ? b->limb[i] : 0) - borrow;
        borrow = d < 0 ? 1 : 0;
        // A negative limb borrows 2^32 from the next one. {0, 1} - {1} gives 0xFFFFFFFF in limb 0,
        // then 1 - 0 - 1 = 0, and trim leaves one limb.
        if (d < 0) d += int64_t(1) << 32;
        r.limb[i] = static_cast<uint32_t>(d);
    }
    trim(&r);
    store(out, r);
    return 0;
}

int32_t bn_mul_u32(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, uint32_t v) {
    if (out == nullptr || !valid(a)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r{};
    r.count = a->count;
    uint64_t carry = 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        // A full 32 by 32 bit product plus a 32-bit carry still fits 64 bits. A v of 0 keeps a's
        // count with all limbs zero, so the result can be untrimmed.
        const uint64_t p = uint64_t(a->limb[i]) * v + carry;
        r.limb[i] = static_cast<uint32_t>(p);
        carry = p >> 32;
    }
    if (carry != 0) {
        if (r.count == kMaxLimbs) return ERR_INVALID_ARGUMENT;
        r.limb[r.count++] = static_cast<uint32_t>(carry);
    }
    store(out, r);
    return 0;
}

int32_t bn_mul(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b) {
    if (out == nullptr || !valid(a) || !valid(b)) return ERR_INVALID_ARGUMENT;
    if (b->count == 1) return bn_mul_u32(out, a, b->limb[0]);
    const uint32_t columns = a->count + b->count - 1;
    if (columns > kMaxLimbs) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r{};
    // Three-word accumulator: c0 the column's low word, c1 and c2 above it.
    uint64_t c0 = 0;
    uint64_t c1 = 0;
    uint64_t c2 = 0;
    for (uint32_t k = 0; k < columns; ++k) {
        // Column k sums the products whose limb indexes add up to k; first and last keep both
        // indexes in range. With 3 limbs in a and 2 in b, column 2 takes i = 1 and 2, pairing a1 *
        // b1 and a2 * b0.
        const uint32_t first = k >= b->count ? k - (b->count - 1) : 0;
        const uint32_t last = k < a->count ? k : a->count - 1;
        for (uint32_t i = first; i <= last; ++i) {
            const uint64_t p = uint64_t(a->limb[i]) * b->limb[k - i];
            // Each product is added in halves, since a sum of several whole 64-bit products could
            // overflow. The carries between the words are settled once per column, below.
            c0 += p & 0xFFFFFFFFu;
            c1 += p >> 32;
        }
        c1 += c0 >> 32;
        c2 += c1 >> 32;
        r.limb[k] = static_cast<uint32_t>(c0);
        c0 = c1 & 0xFFFFFFFFu;
        c1 = c2;
        c2 = 0;
    }
    r.count = columns;
    // What is left above the last column: at most two words.
    for (uint64_t rest = c0 | c1 << 32; rest != 0; rest >>= 32) {
        if (r.count == kMaxLimbs) return ERR_INVALID_ARGUMENT;
        r.limb[r.count++] = static_cast<uint32_t>(rest);
    }
    store(out, r);
    return 0;
}

int32_t bn_div_u32(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, uint32_t v) {
    if (out == nullptr || !valid(a) || v == 0) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r{};
    r.count = a->count;
    uint64_t rest = 0;
    for (uint32_t i = a->count; i-- > 0;) {
        // rest is below v, so num fits 64 bits and num / v fits one limb.
        const uint64_t num = rest << 32 | a->limb[i];
        r.limb[i] = static_cast<uint32_t>(num / v);
        rest = num % v;
    }
    trim(&r);
    store(out, r);
    return 0;
}

uint32_t bn_mod_u32(const MEMBER_BIGNUM* a, uint32_t v) {
    // An invalid number or a zero divisor also returns 0, which callers can't tell from a zero
    // remainder.
    if (!valid(a) || v == 0) return 0;
    uint64_t rest = 0;
    for (uint32_t i = a->count; i-- > 0;) rest = (rest << 32 | a->limb[i]) % v;
    return static_cast<uint32_t>(rest);
}

int32_t bn_mod(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* m) {
    if (out == nullptr || !valid(a) || !valid(m)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM mod = *m;
    trim(&mod);
    if (is_zero(&mod)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r = *a;
    trim(&r);
    const uint64_t top_m = mod.limb[mod.count - 1];
    while (bn_compare(&r, &mod) >= 0) {
        const uint32_t top_r = r.limb[r.count - 1];
        // With equal counts and equal top limbs the estimate below would be 0 and the loop would
        // not advance. The quotient is exactly 1 here, so one subtraction finishes.
        if (r.count == mod.count && top_r == top_m) {
            bn_sub(&r, &r, &mod);
            break;
        }
        // An estimate of the quotient that never exceeds the true one.
        uint32_t shift = r.count - mod.count;
        uint64_t num = top_r;
        // When the top limb of r does not exceed that of m, two limbs of r are divided and the
        // shift drops by one, which keeps q at least 1 and within 32 bits.
        if (!(top_m < top_r || r.count == mod.count)) {
            num = num << 32 | r.limb[r.count - 2];
            shift -= 1;
        }
        // Dividing by top_m + 1 rounds down, so r never goes below zero and further rounds take
        // the rest. For 100 mod 7: q = 100 / 8 = 12 leaves 16, then q = 2 leaves 2. top_m is 64
        // bits wide so that the + 1 cannot wrap.
        const uint64_t q = num / (top_m + 1);
        MEMBER_BIGNUM p{};
        if (bn_mul_u32(&p, &mod, static_cast<uint32_t>(q)) != 0 || !shift_up(&p, p, shift)) {
            return ERR_INVALID_ARGUMENT;
        }
        bn_sub(&r, &r, &p);
    }
    store(out, r);
    return 0;
}

int32_t bn_mod_exp(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* base, const MEMBER_BIGNUM* exp, const MEMBER_BIGNUM* m) {
    if (out == nullptr || !valid(base) || !valid(exp) || !valid(m) || is_zero(exp)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM mod = *m;
    trim(&mod);
    // The limit applies after trimming, so leading zero limbs of m do not count against it.
    if (is_zero(&mod) || mod.count > kMaxModulusLimbs) return ERR_INVALID_ARGUMENT;
    // A base at or above m is reduced first, so that the products stay narrow.
    MEMBER_BIGNUM b{};
    int32_t ret = bn_mod(&b, base, &mod);
    MEMBER_BIGNUM r = b;
    // Square and multiply from the top bit down; r = b already accounts for that bit. Exponent 5
    // (binary 101) squares to b^2, squares to b^4, then multiplies by b. Exponent 1 skips the loop
    // and returns the base mod m.
    for (uint32_t bit = top_bit(*exp); ret == 0 && bit-- > 0;) {
        ret = mod_mul(&r, r, r, mod);
        if (ret == 0 && bit_set(*exp, bit)) ret = mod_mul(&r, r, b, mod);
    }
    if (ret == 0) store(out, r);
    return ret;
}

int32_t bn_from_hex(MEMBER_BIGNUM* out, const char* text, uint32_t length) {
    if (out == nullptr || (text == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    MEMBER_BIGNUM r{};
    set_zero(&r);
    for (uint32_t i = 0; i < length; ++i) {
        const char c = text[i];
        uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        }
        // Any other character still takes a place as digit 0, so "1g2" reads as 0x102. Leading
        // zeros add no limbs; a value too large for the record fails and leaves out unchanged.
        if (bn_mul_u32(&r, &r, 16) != 0 || bn_add_u32(&r, &r, digit) != 0) return ERR_INVALID_ARGUMENT;
    }
    store(out, r);
    return 0;
}

int32_t bn_to_hex(const MEMBER_BIGNUM* number, char* buffer, uint32_t size) {
    // Eight digits per limb plus the terminator must fit, counted before trimming: a one-limb
    // number needs at least 9 bytes. The cleared buffer supplies the terminator.
    if (!valid(number) || buffer == nullptr || uint64_t(number->count) * 8 >= size) return ERR_GENERIC;
    std::memset(buffer, 0, size);
    MEMBER_BIGNUM q = *number;
    trim(&q);
    if (is_zero(&q)) {
        buffer[0] = '0';
        return 0;
    }
    // Each remainder's digit goes in front of the text written so far.
    uint32_t length = 0;
    while (!is_zero(&q)) {
        // Digits come out lowest first: 26 gives 10 ("A"), then 1, which goes in front to make
        // "1A".
        const uint32_t digit = bn_mod_u32(&q, 16);
        bn_div_u32(&q, &q, 16);
        std::memmove(buffer + 1, buffer, length);
        buffer[0] = kHexDigits[digit];
        length += 1;
    }
    return 0;
}
