/*
 * Compares rc4_init and rc4_crypt with two independent RC4 implementations, the openssl command
 * and a small Python script. Both references throw away the first 1,024 keystream bytes, so the
 * code under test has to do the same to match. Keys and data come from seeded generators, and the
 * helper ours feeds the data in pieces of random size, which also tests that RC4_STATE carries the
 * stream position between calls. Two further tests cover null buffers and refused keys.
 */
#include "engine/runtime/rc4.h"

#include <gtest/gtest.h>

#include "engine/runtime/errcode.h"
#include "engine/runtime/hash_oracle.h"

using namespace hash_oracle;

namespace {

// Keystream-dropping RC4 through openssl (a 16-byte key): encrypts 1,024 zero
// bytes in front of the data and returns what follows them.
std::vector<uint8_t> openssl_rc4_drop1024(const TempDir& dir, const std::vector<uint8_t>& key,
                                          const std::vector<uint8_t>& data, int* status) {
    // RC4 output depends on position alone, so leading zeros simply use up the keystream that has
    // to be dropped. For 100 data bytes the file holds 1,124 bytes, and the last 100 of the output
    // are returned.
    std::vector<uint8_t> in(1024, 0);
    in.insert(in.end(), data.begin(), data.end());
    write_file(dir.file("rc4in"), in);
    // OpenSSL 3 keeps RC4 in its legacy provider, and naming one provider stops the default one
    // from loading by itself, so both are named.
    run("openssl enc -rc4 -provider legacy -provider default -nosalt -K " + hex(key) + " -in '" + dir.file("rc4in") +
            "' -out '" + dir.file("rc4out") + "' 2>/dev/null",
        status);
    std::vector<uint8_t> out = read_file(dir.file("rc4out"));
    // A short or missing output file counts as a failed run even if the command reported success;
    // it also keeps the offset of 1,024 below within the vector.
    if (out.size() != in.size()) {
        *status = -1;
        return {};
    }
    return std::vector<uint8_t>(out.begin() + 1024, out.end());
}

// Independent RC4 for other key lengths: python3 standard library only.
std::vector<uint8_t> python_rc4_drop1024(const TempDir& dir, const std::vector<uint8_t>& key,
                                         const std::vector<uint8_t>& data) {
    write_file(dir.file("pyin"), data);
    // The key repeats through i % len(key), so a 1-byte key serves all 256 rounds, while of a
    // 300-byte key only the first 256 bytes are used.
    const std::string script =
        "import sys\n"
        "key = bytes.fromhex(sys.argv[1]); data = open(sys.argv[2], 'rb').read()\n"
        "S = list(range(256)); j = 0\n"
        "for i in range(256):\n"
        "    j = (j + S[i] + key[i % len(key)]) % 256; S[i], S[j] = S[j], S[i]\n"
        "i = j = 0; out = bytearray()\n"
        "for n in range(1024 + len(data)):\n"
        "    i = (i + 1) % 256; j = (j + S[i]) % 256; S[i], S[j] = S[j], S[i]\n"
        "    if n >= 1024: out.append(data[n - 1024] ^ S[(S[i] + S[j]) % 256])\n"
        "open(sys.argv[3], 'wb').write(out)\n";
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before python3 starts.
    std::ofstream(dir.file("rc4.py")) << script;
    run("/usr/bin/python3 '" + dir.file("rc4.py") + "' " + hex(key) + " '" + dir.file("pyin") + "' '" +
        dir.file("pyout") + "'");
    return read_file(dir.file("pyout"));
}

std::vector<uint8_t> ours(const std::vector<uint8_t>& key, const std::vector<uint8_t>& data, std::mt19937& rng) {
    RC4_STATE st;
    EXPECT_EQ(rc4_init(&st, key.data(), key.size()), 0);
    std::vector<uint8_t> out(data.size());
    size_t pos = 0;
    while (pos < data.size()) {  // in pieces: the stored indices carry on
        // Pieces are 0 to 299 bytes long. A draw of 0 makes an empty call that must succeed and
        // leave the stream where it was; the loop then draws again.
        const size_t n = std::min<size_t>(data.size() - pos, rng() % 300);
        EXPECT_EQ(rc4_crypt(data.data() + pos, out.data() + pos, n, &st), 0);
        pos += n;
    }
    return out;
}

}  // namespace

TEST(Rc4, MatchesOpensslRc4AfterDroppingTheFirst1024Bytes) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(4);
    // With pieces of at most 299 bytes, the 3,000-byte case takes at least 11 calls.
    for (size_t len : {1u, 100u, 3000u}) {
        const std::vector<uint8_t> key = random_bytes(rng, 16);
        const std::vector<uint8_t> data = random_bytes(rng, len);
        int status = 0;
        const std::vector<uint8_t> expected = openssl_rc4_drop1024(dir, key, data, &status);
        // An openssl that cannot run the cipher is a property of the machine, so the test is
        // skipped instead of failing.
        if (status != 0) GTEST_SKIP() << "openssl has no legacy RC4 here";
        EXPECT_EQ(hex(ours(key, data, rng)), hex(expected));
    }
}

TEST(Rc4, MatchesPythonForOtherKeyLengths) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(5);
    // The lengths go from one byte, repeated throughout the key schedule, to exactly the table
    // size of 256 and beyond it.
    for (size_t key_len : {1u, 5u, 7u, 32u, 256u, 300u}) {
        const std::vector<uint8_t> key = random_bytes(rng, key_len);
        const std::vector<uint8_t> data = random_bytes(rng, 700);
        EXPECT_EQ(hex(ours(key, data, rng)), hex(python_rc4_drop1024(dir, key, data))) << "key length " << key_len;
    }
}

TEST(Rc4, NullInputAdvancesTheKeystreamLikeData) {
    const uint8_t key[] = {1, 2, 3, 4, 5, 6, 7, 8};
    RC4_STATE a, b;
    ASSERT_EQ(rc4_init(&a, key, sizeof key), 0);
    ASSERT_EQ(rc4_init(&b, key, sizeof key), 0);
    uint8_t skip[77] = {}, junk[77];
    ASSERT_EQ(rc4_crypt(skip, junk, sizeof skip, &a), 0);
    // Without buffers nothing is read or written, but the state must move on by 77 bytes, just as
    // it did for a.
    ASSERT_EQ(rc4_crypt(nullptr, nullptr, sizeof skip, &b), 0);
    EXPECT_EQ(memcmp(&a, &b, sizeof a), 0);
    uint8_t in[32] = {}, oa[32], ob[32];
    // With equal states, the next 32 bytes of keystream have to agree as well.
    rc4_crypt(in, oa, sizeof in, &a);
    rc4_crypt(in, ob, sizeof in, &b);
    EXPECT_EQ(memcmp(oa, ob, sizeof oa), 0);
}

TEST(Rc4, RefusesAnEmptyKey) {
    RC4_STATE st;
    const uint8_t key[1] = {0};
    // Each bad argument is tried alone: a valid pointer with length 0, then a null pointer with
    // length 4. The key schedule takes an index modulo the key length, which has no meaning for 0.
    EXPECT_EQ(rc4_init(&st, key, 0), ERR_INVALID_ARGUMENT);
    EXPECT_EQ(rc4_init(&st, nullptr, 4), ERR_INVALID_ARGUMENT);
}
