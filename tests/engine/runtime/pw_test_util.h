// Helpers of the platform-layer tests: a temporary folder removed at the end,
// whole-file reads and writes, and running a shell command.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pwtest {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/nimbera_pw_XXXXXX";
    char* d = mkdtemp(tmpl);
    path_ = d != nullptr ? d : "";
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::string& path, const std::vector<uint8_t>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline void write_file(const std::string& path, const std::string& data) {
  write_file(path, std::vector<uint8_t>(data.begin(), data.end()));
}

// Exit status of a shell command (-1 when it did not exit normally).
inline int run(const std::string& command) {
  int rc = std::system(command.c_str());
  if (rc == -1 || !WIFEXITED(rc)) return -1;
  return WEXITSTATUS(rc);
}

inline bool file_exists(const std::string& path) {
  std::ifstream in(path);
  return static_cast<bool>(in);
}

// Text that compresses well, of the given length.
inline std::vector<uint8_t> sample_text(size_t length) {
  std::string s;
  unsigned seed = 7;
  while (s.size() < length) {
    seed = seed * 1103515245u + 12345u;
    s += "line " + std::to_string(s.size()) + " of the sample text, word " +
         std::to_string((seed >> 16) % 97) + "\n";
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
