// Helpers for the digest, cipher and encoding tests: a private temporary
// folder, files, child programs used as independent oracles, hex text.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace hash_oracle {

// A folder of its own for one test, removed at the end.
class TempDir : public test_util::TempDir {
  public:
    TempDir() : test_util::TempDir("nimbera_hash") {}
};

using test_util::read_file;

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) { test_util::write_file(path, data); }

// Runs a shell command (arguments are our own temporary paths and hex text)
// and returns its standard output; *status receives the exit status.
inline std::string run(const std::string& cmd, int* status = nullptr) { return test_util::capture(cmd, status); }

using test_util::hex;

inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

// Lengths around the 64-byte block and padding boundaries, then larger ones.
inline std::vector<size_t> digest_lengths() {
    return {0, 1, 2, 3, 31, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 191, 192, 1000, 4095, 4096, 4097, 9000};
}

}  // namespace hash_oracle

namespace hash_oracle {

// Digests of the files, one per line, from a program printing coreutils-style
// lines ("<hex> <name>"), in the order given.
inline std::vector<std::string> oracle_digests(const std::string& program, const std::vector<std::string>& paths,
                                               int* status) {
    std::string cmd = program;
    for (const auto& p : paths) cmd += " '" + p + "'";
    const std::string out = run(cmd + " 2>/dev/null", status);
    std::vector<std::string> digests;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t eol = out.find('\n', pos);
        if (eol == std::string::npos) eol = out.size();
        const std::string line = out.substr(pos, eol - pos);
        digests.push_back(line.substr(0, line.find(' ')));
        pos = eol + 1;
    }
    return digests;
}

// Checks a digest (init / update / final over CTX) against an oracle program
// on random inputs of many lengths, in one piece and split at random points.
template <typename CTX, typename Init, typename Update, typename Final>
void check_digest(const std::string& program, size_t digest_len, Init init, Update update, Final final_fn,
                  uint32_t seed) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::mt19937 rng(seed);
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<std::string> paths;
    for (size_t len : digest_lengths()) {
        inputs.push_back(random_bytes(rng, len));
        paths.push_back(dir.file("in" + std::to_string(paths.size())));
        write_file(paths.back(), inputs.back());
    }
    int status = 0;
    const std::vector<std::string> expected = oracle_digests(program, paths, &status);
    ASSERT_EQ(status, 0) << program;
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t k = 0; k < inputs.size(); ++k) {
        const std::vector<uint8_t>& data = inputs[k];
        std::vector<uint8_t> digest(digest_len);
        CTX ctx;
        init(&ctx);
        update(&ctx, data.data(), data.size());
        final_fn(&ctx, digest.data());
        EXPECT_EQ(hex(digest), expected[k]) << "length " << data.size();

        for (int round = 0; round < 3; ++round) {
            init(&ctx);
            size_t pos = 0;
            while (pos < data.size()) {
                const size_t n = std::min<size_t>(data.size() - pos, rng() % 150);
                update(&ctx, data.data() + pos, n);  // zero-length updates included
                pos += n;
            }
            final_fn(&ctx, digest.data());
            EXPECT_EQ(hex(digest), expected[k]) << "split input, length " << data.size();
        }
    }
}

}  // namespace hash_oracle
