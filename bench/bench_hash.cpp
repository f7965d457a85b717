// Throughput of the engine's SHA-1, MD5, MD4 and AES beside `openssl speed`
// for the same work, measured in the same run. Prints figures; never fails.
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/runtime/aes.h"
#include "engine/runtime/md4.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/sha1.h"

namespace {

constexpr size_t kChunk = 16384;
constexpr double kSeconds = 1.0;  // per measurement slice
constexpr int kRounds = 3;        // engine and openssl alternate; the best slice of each counts

volatile uint8_t g_sink;

// Runs fn(buffer) repeatedly for about kSeconds; MB/s (10^6 bytes).
template <typename Fn>
double measure(Fn fn, const std::vector<uint8_t>& buf) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 20; ++i) fn(buf);  // warm up
    const auto start = clock::now();
    uint64_t bytes = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 32; ++i) fn(buf);
        bytes += 32 * buf.size();
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < kSeconds);
    return static_cast<double>(bytes) / elapsed / 1e6;
}

// `openssl speed -mr ...`: the bytes per second of its last "+F" line, in MB/s;
// 0 when openssl is missing or the algorithm is not available.
double openssl_speed(const std::string& args) {
    const std::string cmd = "openssl speed -mr -seconds 1 " + args + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return 0;
    char line[512];
    double value = 0;
    while (fgets(line, sizeof line, p) != nullptr) {
        if (strncmp(line, "+F:", 3) != 0) continue;
        const char* last = strrchr(line, ':');
        if (last != nullptr) value = strtod(last + 1, nullptr) / 1e6;
    }
    pclose(p);
    return value;
}

// Alternates the engine's measurement with openssl's and prints the best of each.
template <typename Fn>
void compare(const char* name, const char* work, Fn fn, const std::vector<uint8_t>& buf,
             const std::string& openssl_args) {
    double ours = 0, theirs = 0;
    for (int r = 0; r < kRounds; ++r) {
        const double o = measure(fn, buf);
        if (o > ours) ours = o;
        const double t = openssl_args.empty() ? 0 : openssl_speed(openssl_args);
        if (t > theirs) theirs = t;
    }
    if (theirs > 0) {
        printf("%-8s %-28s engine %9.1f MB/s   openssl %9.1f MB/s   ratio %.3f\n", name, work, ours, theirs,
               ours / theirs);
    } else {
        printf("%-8s %-28s engine %9.1f MB/s   openssl   (unavailable)\n", name, work, ours);
    }
    fflush(stdout);
}

}  // namespace

int main() {
    std::vector<uint8_t> buf(kChunk);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
    printf("bench_hash: engine functions vs `openssl speed` in the same run (best of %d alternating %.0f s slices)\n",
           kRounds, kSeconds);

    compare(
        "SHA-1", "16 KiB messages",
        [](const std::vector<uint8_t>& b) {
            SHA1_CTX ctx;
            uint8_t d[20];
            sha1_init(&ctx);
            sha1_update(&ctx, b.data(), b.size());
            sha1_final(&ctx, d);
            g_sink = d[0];
        },
        buf, "-bytes 16384 sha1");
    compare(
        "MD5", "16 KiB messages",
        [](const std::vector<uint8_t>& b) {
            MD5_CTX ctx;
            uint8_t d[16];
            md5_init(&ctx);
            md5_update(&ctx, b.data(), b.size());
            md5_final(&ctx, d);
            g_sink = d[0];
        },
        buf, "-bytes 16384 md5");
    compare(
        "MD4", "16 KiB messages (legacy)",
        [](const std::vector<uint8_t>& b) {
            MD4_CTX ctx;
            uint8_t d[16];
            md4_init(&ctx);
            md4_update(&ctx, b.data(), b.size());
            md4_final(&ctx, d);
            g_sink = d[0];
        },
        buf, "-provider legacy -provider default -bytes 16384 md4");

    AES_CTX aes;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    aes_set_key(&aes, 16, key);
    std::vector<uint8_t> out(kChunk);
    auto encrypt = [&](const std::vector<uint8_t>& b) {
        for (size_t i = 0; i < b.size(); i += 16) aes_encrypt_block(&aes, b.data() + i, out.data() + i);
        g_sink = out[0];
    };
    auto decrypt = [&](const std::vector<uint8_t>& b) {
        for (size_t i = 0; i < b.size(); i += 16) aes_decrypt_block(&aes, b.data() + i, out.data() + i);
        g_sink = out[0];
    };
    // The engine enciphers one 16-byte block per call: compared with one block per EVP call,
    // then, for scale, with OpenSSL's bulk ECB over 16 KiB per call.
    compare("AES-128", "encrypt, 1 block per call", encrypt, buf, "-bytes 16 -evp aes-128-ecb");
    compare("AES-128", "decrypt, 1 block per call", decrypt, buf, "-decrypt -bytes 16 -evp aes-128-ecb");
    compare("AES-128", "encrypt vs 16 KiB EVP calls", encrypt, buf, "-bytes 16384 -evp aes-128-ecb");
    aes_set_hw_enabled(0);
    compare("AES-128", "portable code, 1 block/call", encrypt, buf, "");
    aes_set_hw_enabled(1);
    return 0;
}
