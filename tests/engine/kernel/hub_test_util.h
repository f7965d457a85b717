// Helpers of the hub command tests: a little-endian byte builder for expected
// packets and hand-made replies, and the fake hub's independent envelope
// (python3-cryptography) run as a child program.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"

namespace hubtest {

inline std::string fake_hub_script() { return std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/hub_fake.py"; }

using Bytes = std::vector<uint8_t>;

// Little-endian packet builder.
struct B {
    Bytes b;
    B& u8(uint32_t v) {
        b.push_back(static_cast<uint8_t>(v));
        return *this;
    }
    B& u16(uint32_t v) {
        for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    B& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    B& u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    B& raw(const void* p, size_t n) {
        const auto* c = static_cast<const uint8_t*>(p);
        b.insert(b.end(), c, c + n);
        return *this;
    }
    B& raw(const std::string& s) { return raw(s.data(), s.size()); }
    B& raw(const Bytes& v) { return raw(v.data(), v.size()); }
    B& text(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s); }
    B& text(const Bytes& v) { return u32(static_cast<uint32_t>(v.size())).raw(v); }
    B& append(const B& other) { return raw(other.b); }
    // A length-prefixed record.
    B& record(const B& rec) { return u32(static_cast<uint32_t>(rec.b.size())).raw(rec.b); }
};

// A packet: header {version, seq, body length} and the body.
inline Bytes packet(uint32_t version, uint32_t seq, const B& body) {
    B p;
    p.u32(version).u32(seq).u32(static_cast<uint32_t>(body.b.size())).append(body);
    return p.b;
}

inline Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes filled(size_t n, uint8_t first) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
    return v;
}

// Runs the fake hub's command (decrypt, encrypt, encrypt_raw, decode) over
// hex lines; one output line per input line ("error: ..." when it refused).
inline std::vector<std::string> fake_hub_batch(const std::string& command, const std::vector<Bytes>& inputs) {
    test_util::TempDir dir("nimbera_hub");
    std::string in;
    for (const auto& v : inputs) in += test_util::hex(v) + "\n";
    test_util::write_file(dir.file("in"), in);
    int status = -1;
    const std::string out = test_util::capture(
        "/usr/bin/python3 '" + fake_hub_script() + "' " + command + " < '" + dir.file("in") + "'", &status);
    EXPECT_EQ(0, status) << out;
    std::vector<std::string> lines;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    EXPECT_EQ(inputs.size(), lines.size()) << out;
    return lines;
}

// The fake hub serving on 127.0.0.1 as a child process; killed on destruction.
// Its configuration and request log live in a folder of its own.
class FakeHub {
  public:
    explicit FakeHub(const std::string& config_json = "{}") : dir_("nimbera_hub") {
        set_config(config_json);
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            const std::string script = fake_hub_script(), config = dir_.file("config.json"), log = dir_.file("log");
            ::execl("/usr/bin/python3", "python3", script.c_str(), "serve", config.c_str(), log.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        // The first line of its output is its port.
        FILE* out = ::fdopen(fds[0], "r");
        unsigned port = 0;
        if (out != nullptr && std::fscanf(out, "%u", &port) == 1) port_ = static_cast<uint16_t>(port);
        if (out != nullptr) std::fclose(out);
    }
    ~FakeHub() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    uint16_t port() const { return port_; }
    // Read again by the fake for every request.
    void set_config(const std::string& json) { test_util::write_file(dir_.file("config.json"), json); }
    // One JSON text per request received, in order.
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::istringstream s(test_util::read_text(dir_.file("log")));
        for (std::string line; std::getline(s, line);) lines.push_back(line);
        return lines;
    }

  private:
    test_util::TempDir dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace hubtest
