// Big numbers of the member login: a small unsigned kit over fixed-size
// records on the caller's stack (nothing is allocated). It reads and writes
// hexadecimal text, adds, subtracts, multiplies, divides by a 32-bit value,
// reduces modulo a big number and raises to a power modulo a big number,
// which is all the login's RSA needs.
//
// A record is a limb count and 35 limbs of 32 bits, least significant first
// (1,120 bits at most). Zero is count 1 with limb 0 equal to 0. Every
// operation writes a whole result record (count and all 35 limbs); the result
// may be one of the operands. Subtraction and division drop leading zero
// limbs; the other operations grow the count when a carry passes the top limb.
//
// Operations that produce a record return 0, or 1624 for a null or malformed
// record (count 0 or above 35), a result that does not fit 35 limbs, a
// division by zero, a zero modulus or a zero exponent; the result record is
// then left unchanged. Pure functions; any thread.
#pragma once

#include <cstdint>

constexpr uint32_t MEMBER_BIGNUM_LIMBS = 35;

struct MEMBER_BIGNUM {
    uint32_t count;                      // limbs in use, 1 to 35
    uint32_t limb[MEMBER_BIGNUM_LIMBS];  // least significant first
};

// 1 when a > b, -1 when a < b, 0 when equal: a larger limb count is the
// larger number, equal counts compare limb by limb from the top. 0 for a
// null or malformed record.
int32_t bn_compare(const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b);

// out = a + b: the larger count, plus one when a carry leaves the top.
int32_t bn_add(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b);
// out = a + v, the carry running up through the limbs.
int32_t bn_add_u32(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, uint32_t v);
// out = a - b when a > b (leading zero limbs dropped); zero when a <= b.
int32_t bn_sub(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b);
// out = a * b by columns with a three-word accumulator (bn_mul_u32 when b
// has one limb).
int32_t bn_mul(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* b);
// out = a * v, a new top limb for the final carry.
int32_t bn_mul_u32(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, uint32_t v);
// out = a / v (64-by-32 division from the top limb down; leading zero limbs dropped).
int32_t bn_div_u32(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, uint32_t v);
// a mod v; 0 for a null or malformed record or v 0.
uint32_t bn_mod_u32(const MEMBER_BIGNUM* a, uint32_t v);
// out = a mod m.
int32_t bn_mod(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* a, const MEMBER_BIGNUM* m);
// out = base^exp mod m, exp at least 1 (left-to-right square-and-multiply;
// every product is reduced limb by limb, so no intermediate value is wider
// than two limbs above m). m may have at most 33 limbs.
int32_t bn_mod_exp(MEMBER_BIGNUM* out, const MEMBER_BIGNUM* base, const MEMBER_BIGNUM* exp, const MEMBER_BIGNUM* m);

// The value of text[0..length): "0" to "9", "A" to "F" and "a" to "f" are
// digits, any other character counts as a 0 digit. 1624 when the value does
// not fit 35 limbs.
int32_t bn_from_hex(MEMBER_BIGNUM* out, const char* text, uint32_t length);
// Upper-case hexadecimal text without leading zeros ("0" for zero),
// terminated. 0, or -1 when count x 8 is not smaller than size (or for a null
// or malformed argument).
int32_t bn_to_hex(const MEMBER_BIGNUM* number, char* buffer, uint32_t size);
