// Helpers of the platform-layer tests: a temporary folder removed at the end,
// whole-file reads and writes, and running a shell command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace pwtest {

class TempDir : public test_util::TempDir {
  public:
    TempDir() : test_util::TempDir("nimbera_pw") {}
};

using test_util::file_exists;
using test_util::read_file;

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) { test_util::write_file(path, data); }

inline void write_file(const std::string& path, const std::string& data) { test_util::write_file(path, data); }

// Exit status of a shell command (-1 when it did not exit normally).
inline int run(const std::string& command) { return test_util::run_status(command); }

// Text that compresses well, of the given length.
inline std::vector<uint8_t> sample_text(size_t length) {
    std::string s;
    unsigned seed = 7;
    while (s.size() < length) {
        seed = seed * 1103515245u + 12345u;
        s += "line " + std::to_string(s.size()) + " of the sample text, word " + std::to_string((seed >> 16) % 97) +
             "\n";
    }
    s.resize(length);
    return std::vector<uint8_t>(s.begin(), s.end());
}

inline std::vector<uint8_t> random_bytes(size_t length, unsigned seed = 1) {
    std::vector<uint8_t> v(length);
    for (auto& b : v) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(seed >> 24);
    }
    return v;
}

}  // namespace pwtest
