// Big numbers of the member login, checked against python's integers: tables
// of random operands (fixed seeds) of every size the kit takes, each result
// written out as hex and verified by /usr/bin/python3; and the edge cases.
#include "engine/services/member_bignum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/runtime/errcode.h"

namespace {

// Reads "op operands... result" lines (hex) and prints "ok N" or the first
// lines that disagree.
constexpr const char* kOracle = R"PY(
import sys
HEX = set("0123456789abcdefABCDEF")
def val(s):
    return int(s, 16)
bad = []
n = 0
for line in open(sys.argv[1]):
    f = line.split()
    if not f:
        continue
    n += 1
    op = f[0]
    if op == "hex":
        text = "".join(c if c in HEX else "0" for c in f[1])
        want = format(int(text, 16), "X")
        got = f[2]
    else:
        v = [val(x) for x in f[1:-1]]
        got = f[-1]
        if op == "add": w = v[0] + v[1]
        elif op == "add32": w = v[0] + v[1]
        elif op == "sub": w = max(v[0] - v[1], 0)
        elif op == "mul": w = v[0] * v[1]
        elif op == "mul32": w = v[0] * v[1]
        elif op == "div32": w = v[0] // v[1]
        elif op == "mod32": w = v[0] % v[1]
        elif op == "mod": w = v[0] % v[1]
        elif op == "exp": w = pow(v[0], v[1], v[2])
        elif op == "cmp": w = (v[0] > v[1]) - (v[0] < v[1]) + 1
        else:
            bad.append("unknown " + line.strip())
            continue
        want = format(w, "X")
    if want != got:
        bad.append(line.strip() + " want " + want)
if bad:
    print("\n".join(bad[:10]))
else:
    print("ok", n)
)PY";

// The buffer suits the largest number: 35 limbs of 8 digits and the terminating zero make 281
// bytes. A failure is reported but the text is still returned.
std::string to_hex(const MEMBER_BIGNUM& n) {
    char text[MEMBER_BIGNUM_LIMBS * 8 + 1] = {};
    EXPECT_EQ(0, bn_to_hex(&n, text, sizeof text));
    return text;
}

// Takes at most 280 digits, the 35 limbs' worth; a longer text is refused by bn_from_hex and fails
// the running test.
MEMBER_BIGNUM from_hex(const std::string& text) {
    MEMBER_BIGNUM n{};
    EXPECT_EQ(0, bn_from_hex(&n, text.data(), static_cast<uint32_t>(text.size())));
    return n;
}

// Random numbers with limbs that favour carries and borrows (all ones, zeros)
// and a non-zero top limb.
class Numbers {
  public:
    // A fixed seed repeats the same operands on each run. All draws share one generator, so adding
    // or moving a draw changes the operands that follow it.
    explicit Numbers(uint64_t seed) : rng_(seed) {}

    // Of eight picks, one gives all ones, one gives zero and one a value from 0 to 3; the other
    // five are plain random words. Evenly random limbs would hardly ever send a carry or borrow
    // through several limbs.
    uint32_t limb() {
        const uint32_t pick = static_cast<uint32_t>(rng_() % 8);
        if (pick == 0) return 0xFFFFFFFFu;
        if (pick == 1) return 0;
        if (pick == 2) return static_cast<uint32_t>(rng_() % 4);
        return static_cast<uint32_t>(rng_());
    }
    // Needs at least one limb, since it writes the top one. The top limb is drawn until it is not
    // zero, so count is the true length, and limbs above count stay zero.
    MEMBER_BIGNUM make(uint32_t limbs) {
        MEMBER_BIGNUM n{};
        n.count = limbs;
        for (uint32_t i = 0; i < limbs; ++i) n.limb[i] = limb();
        while (n.limb[limbs - 1] == 0) n.limb[limbs - 1] = limb();
        return n;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(rng_() % n); }
    // May still return 0, as the low bit is forced only about half the time. A caller that divides
    // by the result has to set that bit itself.
    uint32_t word() { return limb() | (below(2) != 0 ? 1u : 0u); }

  private:
    std::mt19937_64 rng_;
};

// Verifies the table with python; the lines are "op a b ... result".
void expect_python_agrees(const std::vector<std::string>& lines) {
    test_util::TempDir dir("nimbera_bignum");
    std::string table;
    for (const auto& l : lines) table += l + "\n";
    ASSERT_TRUE(test_util::write_file(dir.file("table"), table));
    ASSERT_TRUE(test_util::write_file(dir.file("oracle.py"), std::string(kOracle)));
    int status = -1;
    const std::string out =
        test_util::capture("/usr/bin/python3 '" + dir.file("oracle.py") + "' '" + dir.file("table") + "'", &status);
    EXPECT_EQ(0, status);
    // Comparing the count as well as the "ok" makes the test fail when the script has read fewer
    // lines than were written. On a mismatch the output shows up to ten of the lines with the
    // value python wanted.
    EXPECT_EQ("ok " + std::to_string(lines.size()) + "\n", out);
}

std::string line(const std::string& op, std::initializer_list<std::string> fields) {
    std::ostringstream s;
    s << op;
    for (const auto& f : fields) s << ' ' << f;
    return s.str();
}

// Writes no leading zeros and uses capitals, as python's "X" format does, because the script
// compares results as text. Nine bytes hold eight digits and the terminating zero.
std::string hex32(uint32_t v) {
    char t[9];
    std::snprintf(t, sizeof t, "%X", v);
    return t;
}

TEST(MemberBignum, AddSubtractCompareAgreeWithPythonForEverySize) {
    Numbers r(0x5eed0001);
    std::vector<std::string> lines;
    for (uint32_t na = 1; na <= MEMBER_BIGNUM_LIMBS; ++na) {
        for (int rep = 0; rep < 6; ++rep) {
            const MEMBER_BIGNUM a = r.make(na);
            const uint32_t nb = 1 + r.below(na);
            // The first round uses equal operands, so every size has a difference of zero and a
            // comparison that finds them equal.
            const MEMBER_BIGNUM b = rep == 0 ? a : r.make(nb);
            MEMBER_BIGNUM out{};
            // A sum that does not fit gives an error and has no line in the table. The other
            // branch makes sure this happens at the full 35 limbs and not earlier.
            if (bn_add(&out, &a, &b) == 0) {
                lines.push_back(line("add", {to_hex(a), to_hex(b), to_hex(out)}));
            } else {
                EXPECT_EQ(MEMBER_BIGNUM_LIMBS, na);  // only a carry out of the 35th limb fails
            }
            ASSERT_EQ(0, bn_sub(&out, &a, &b));
            lines.push_back(line("sub", {to_hex(a), to_hex(b), to_hex(out)}));
            ASSERT_EQ(0, bn_sub(&out, &b, &a));  // b <= a gives zero
            lines.push_back(line("sub", {to_hex(b), to_hex(a), to_hex(out)}));
            // bn_compare gives -1, 0 or 1. Adding 1 makes it 0, 1 or 2, which can be written as
            // unsigned hex; the script adds 1 as well.
            lines.push_back(line("cmp", {to_hex(a), to_hex(b), hex32(static_cast<uint32_t>(bn_compare(&a, &b) + 1))}));
            lines.push_back(line("cmp", {to_hex(b), to_hex(a), hex32(static_cast<uint32_t>(bn_compare(&b, &a) + 1))}));
            const uint32_t v = r.word();
            if (bn_add_u32(&out, &a, v) == 0) lines.push_back(line("add32", {to_hex(a), hex32(v), to_hex(out)}));
        }
    }
    expect_python_agrees(lines);
}

TEST(MemberBignum, MultiplyDivideAndRemaindersAgreeWithPython) {
    Numbers r(0x5eed0002);
    std::vector<std::string> lines;
    for (uint32_t na = 1; na <= MEMBER_BIGNUM_LIMBS; ++na) {
        for (int rep = 0; rep < 6; ++rep) {
            const MEMBER_BIGNUM a = r.make(na);
            MEMBER_BIGNUM out{};
            if (na < MEMBER_BIGNUM_LIMBS) {
                const uint32_t nb = 1 + r.below(MEMBER_BIGNUM_LIMBS - na);  // the columns fit 35 limbs
                const MEMBER_BIGNUM b = r.make(nb);
                const int32_t ret = bn_mul(&out, &a, &b);
                // Below 35 limbs in total the product has to succeed. At exactly 35, such as 20 by
                // 15, a refusal is let through, and a product that is given is still checked.
                if (na + nb < MEMBER_BIGNUM_LIMBS) {
                    ASSERT_EQ(0, ret) << na << " x " << nb;
                }
                if (ret == 0) lines.push_back(line("mul", {to_hex(a), to_hex(b), to_hex(out)}));
            }
            // Never zero, since a zero divisor is refused: the largest word first, then 1, then
            // random words with the low bit set.
            const uint32_t v = rep == 0 ? 0xFFFFFFFFu : rep == 1 ? 1u : r.word() | 1u;
            if (bn_mul_u32(&out, &a, v) == 0) lines.push_back(line("mul32", {to_hex(a), hex32(v), to_hex(out)}));
            ASSERT_EQ(0, bn_div_u32(&out, &a, v));
            lines.push_back(line("div32", {to_hex(a), hex32(v), to_hex(out)}));
            lines.push_back(line("mod32", {to_hex(a), hex32(v), hex32(bn_mod_u32(&a, v))}));
        }
    }
    expect_python_agrees(lines);
}

TEST(MemberBignum, ModuloAgreesWithPythonForEveryModulusSize) {
    Numbers r(0x5eed0003);
    std::vector<std::string> lines;
    for (uint32_t nm = 1; nm <= MEMBER_BIGNUM_LIMBS; ++nm) {
        for (int rep = 0; rep < 8; ++rep) {
            const MEMBER_BIGNUM m = r.make(nm);
            // The length of a does not depend on that of m, so the table has dividends shorter
            // than the modulus, which come back unchanged, as well as much longer ones. The first
            // round takes a equal to m, with remainder 0.
            const uint32_t na = 1 + r.below(MEMBER_BIGNUM_LIMBS);
            const MEMBER_BIGNUM a = rep == 0 ? m : r.make(na);
            MEMBER_BIGNUM out{};
            ASSERT_EQ(0, bn_mod(&out, &a, &m));
            lines.push_back(line("mod", {to_hex(a), to_hex(m), to_hex(out)}));
        }
    }
    expect_python_agrees(lines);
}

// Moduli stop at 33 limbs because bn_mod_exp refuses longer ones, which the last test checks with
// 35.
TEST(MemberBignum, ModularPowerAgreesWithPythonForModuliOfUpTo33Limbs) {
    Numbers r(0x5eed0004);
    std::vector<std::string> lines;
    const MEMBER_BIGNUM e65537 = from_hex("10001");
    for (uint32_t nm = 1; nm <= 33; ++nm) {
        for (int rep = 0; rep < 4; ++rep) {
            const MEMBER_BIGNUM m = r.make(nm);
            // Bases below m mostly, a few at or above it; small and larger exponents.
            MEMBER_BIGNUM base = r.make(1 + r.below(nm + (rep == 3 ? 2 : 0)));
            // Rounds 0 to 2 bring the base below m. Round 3 leaves it as drawn, with up to nm + 2
            // limbs, so at 33 limbs it can fill the whole record of 35.
            if (rep < 3 && bn_compare(&base, &m) >= 0) bn_mod(&base, &base, &m);
            // The exponent is never zero, which would be refused: it is 65537, then 1, then a
            // random number of one to three limbs whose top limb is not zero.
            const MEMBER_BIGNUM e = rep == 0 ? e65537 : rep == 1 ? from_hex("1") : r.make(1 + r.below(3));
            MEMBER_BIGNUM out{};
            ASSERT_EQ(0, bn_mod_exp(&out, &base, &e, &m)) << nm;
            lines.push_back(line("exp", {to_hex(base), to_hex(e), to_hex(m), to_hex(out)}));
        }
    }
    expect_python_agrees(lines);
}

TEST(MemberBignum, EveryBaseOfSmallModuliAndTheLoginSizesAgreeWithPython) {
    Numbers r(0x5eed0005);
    std::vector<std::string> lines;
    const MEMBER_BIGNUM e = from_hex("10001");
    // Every base below a handful of small moduli.
    for (uint32_t mv : {1u, 2u, 3u, 97u, 256u}) {
        const MEMBER_BIGNUM m = from_hex(hex32(mv));
        // Runs through 1 + 2 + 3 + 97 + 256 = 359 bases. Modulus 1 has the single base 0, and its
        // result has to be 0.
        for (uint32_t b = 0; b < mv; ++b) {
            const MEMBER_BIGNUM base = from_hex(hex32(b));
            MEMBER_BIGNUM out{};
            ASSERT_EQ(0, bn_mod_exp(&out, &base, &e, &m));
            lines.push_back(line("exp", {to_hex(base), "10001", to_hex(m), to_hex(out)}));
        }
    }
    // The login's sizes: 96-bit blocks, 65537, moduli of one to four limbs,
    // the member modulus among them.
    const MEMBER_BIGNUM member = from_hex("6E0C93F1D2A85B4C07E1F96D3A2C5E08");
    for (int rep = 0; rep < 400; ++rep) {
        const MEMBER_BIGNUM m = rep < 100 ? member : r.make(1 + r.below(4));
        // Up to three limbs, that is 96 bits, which may exceed a modulus of one to three limbs.
        // The reduction below writes the remainder over its own operand.
        MEMBER_BIGNUM base = r.make(1 + r.below(3));
        bn_mod(&base, &base, &m);
        MEMBER_BIGNUM out{};
        ASSERT_EQ(0, bn_mod_exp(&out, &base, &e, &m));
        lines.push_back(line("exp", {to_hex(base), "10001", to_hex(m), to_hex(out)}));
    }
    expect_python_agrees(lines);
}

TEST(MemberBignum, HexTextAnyCaseAndOtherCharactersAsZeroAgreeWithPython) {
    Numbers r(0x5eed0006);
    // Has no white space, because the script splits each line at it and would take a text with a
    // gap for two fields.
    const std::string alphabet = "0123456789abcdefABCDEFxyzG!-_.";
    std::vector<std::string> lines;
    for (int rep = 0; rep < 300; ++rep) {
        std::string text;
        // Lengths run from 1 to 280, so texts that do not fill their last limb are covered along
        // with the longest one allowed.
        const uint32_t n = 1 + r.below(280);
        for (uint32_t i = 0; i < n; ++i) text += alphabet[r.below(static_cast<uint32_t>(alphabet.size()))];
        lines.push_back(line("hex", {text, to_hex(from_hex(text))}));
    }
    expect_python_agrees(lines);
}

TEST(MemberBignum, EdgeCases) {
    // "0" reads as zero and zero writes as "0".
    const MEMBER_BIGNUM zero = from_hex("0");
    // Zero has one limb, not none. A count of 0 marks a malformed record, which the last test
    // shows being refused.
    EXPECT_EQ(1u, zero.count);
    EXPECT_EQ(0u, zero.limb[0]);
    EXPECT_EQ("0", to_hex(zero));
    // Case does not matter; other characters count as 0 digits.
    const MEMBER_BIGNUM lower = from_hex("abcDEF");
    const MEMBER_BIGNUM upper = from_hex("ABCdef");
    EXPECT_EQ(0, bn_compare(&lower, &upper));
    // The unknown characters keep their place as digits: "a?b " is read as A, 0, B, 0 and is not
    // shortened to AB.
    EXPECT_EQ("A0B0", to_hex(from_hex("a?b ")));
    // Four limbs fit a 33-byte buffer, five do not.
    char buf[33];
    const MEMBER_BIGNUM four = from_hex(std::string(32, 'F'));
    EXPECT_EQ(4u, four.count);
    EXPECT_EQ(0, bn_to_hex(&four, buf, sizeof buf));
    EXPECT_EQ(std::string(32, 'F'), buf);
    // This is 2 to the power 128. Its 33 digits and the terminating zero need 34 bytes, one more
    // than the buffer has.
    const MEMBER_BIGNUM five = from_hex("1" + std::string(32, '0'));
    EXPECT_EQ(5u, five.count);
    EXPECT_EQ(-1, bn_to_hex(&five, buf, sizeof buf));
    // a <= b subtracts to zero.
    MEMBER_BIGNUM out{};
    ASSERT_EQ(0, bn_sub(&out, &zero, &four));
    EXPECT_EQ(1u, out.count);
    EXPECT_EQ("0", to_hex(out));
    ASSERT_EQ(0, bn_sub(&out, &four, &four));
    EXPECT_EQ("0", to_hex(out));
    // Every result record is written whole.
    std::memset(&out, 0xAB, sizeof out);
    ASSERT_EQ(0, bn_add_u32(&out, &zero, 5));
    for (uint32_t i = 1; i < MEMBER_BIGNUM_LIMBS; ++i) EXPECT_EQ(0u, out.limb[i]);
    // Subtraction and division drop leading zero limbs.
    const MEMBER_BIGNUM one = from_hex("1");
    // Taking 1 from 2 to the power 128 borrows through every lower limb and leaves four limbs of
    // ones. The division by 16 gives 2 to the power 124, which also fits in four.
    ASSERT_EQ(0, bn_sub(&out, &five, &one));
    EXPECT_EQ(4u, out.count);
    ASSERT_EQ(0, bn_div_u32(&out, &five, 16));
    EXPECT_EQ(4u, out.count);
    // A result may be one of its operands.
    MEMBER_BIGNUM x = from_hex("FFFFFFFF");
    // Both operands and the result are one record, so a product written straight into it would
    // spoil limbs still to be read. The square of 2^32 - 1 is 2^64 - 2^33 + 1, the value checked
    // below.
    ASSERT_EQ(0, bn_mul(&x, &x, &x));
    EXPECT_EQ("FFFFFFFE00000001", to_hex(x));
}

TEST(MemberBignum, ArgumentsOutsideTheKitAreRefusedWithoutTouchingTheResult) {
    const MEMBER_BIGNUM one = from_hex("1");
    const MEMBER_BIGNUM zero = from_hex("0");
    const MEMBER_BIGNUM big = from_hex(std::string(MEMBER_BIGNUM_LIMBS * 8, 'F'));
    MEMBER_BIGNUM bad = one;
    bad.count = 0;
    MEMBER_BIGNUM out = from_hex("1234");
    // All the refused calls share one result record, and this copy is compared with it byte by
    // byte after the last of them.
    const MEMBER_BIGNUM before = out;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_div_u32(&out, &one, 0));
    // bn_mod_u32 returns the remainder itself and has no way to report an error, so a zero divisor
    // gives 0.
    EXPECT_EQ(0u, bn_mod_u32(&big, 0));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_mod(&out, &one, &zero));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_mod_exp(&out, &one, &zero, &big));  // exponent 0
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_mod_exp(&out, &one, &one, &zero));  // modulus 0
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_mod_exp(&out, &one, &one, &big));   // modulus above 33 limbs
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_add_u32(&out, &big, 1));            // carry out of the last limb
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_add(&out, &big, &big));             // likewise
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_mul(&out, &big, &big));             // too many columns
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_mul_u32(&out, &big, 2));            // carry out of the last limb
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_add(&out, &bad, &one));             // malformed record
    // One digit above the 280 that fill 35 limbs.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, bn_from_hex(&out, std::string(281, '1').c_str(), 281));
    EXPECT_EQ(0, std::memcmp(&before, &out, sizeof out));
    // A malformed record compares as equal here, so a result of 0 does not prove that both
    // operands were valid.
    EXPECT_EQ(0, bn_compare(&bad, &one));
    EXPECT_EQ(-1, bn_to_hex(&bad, nullptr, 0));
}

}  // namespace
