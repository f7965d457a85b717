// Throughput of the engine's SHA-1, MD5, MD4 and AES beside OpenSSL's libcrypto
// doing the same work in the same process: each pair of measurements runs the
// same loop over the same buffer with the same clock, alternating engine and
// OpenSSL slices; the figures are the median of the slices with the smallest
// and largest beside it, and the ratio of the medians. Prints; never fails.
#include <stdio.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/runtime/aes.h"
#include "engine/runtime/md4.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/sha1.h"

namespace {

constexpr size_t kChunk = 16384;
constexpr double kSliceSeconds = 0.25;
constexpr int kPairs = 9;

volatile uint8_t g_sink;

using Work = std::function<bool(const std::vector<uint8_t>&)>;

// Runs work(buffer) repeatedly for about one slice; MB/s (10^6 bytes), 0 when
// the work is not available.
double slice(const Work& work, const std::vector<uint8_t>& buf) {
    using clock = std::chrono::steady_clock;
    for (int i = 0; i < 8; ++i)
        if (!work(buf)) return 0;  // warm up
    const auto start = clock::now();
    uint64_t bytes = 0;
    double elapsed = 0;
    do {
        for (int i = 0; i < 16; ++i) work(buf);
        bytes += 16 * buf.size();
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
    } while (elapsed < kSliceSeconds);
    return static_cast<double>(bytes) / elapsed / 1e6;
}

struct Figures {
    double median, min, max;
};

Figures summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

void compare(const char* name, const char* work, const Work& ours, const Work& theirs,
             const std::vector<uint8_t>& buf) {
    std::vector<double> a, b;
    for (int r = 0; r < kPairs; ++r) {
        a.push_back(slice(ours, buf));
        if (theirs) b.push_back(slice(theirs, buf));
    }
    const Figures e = summarise(a);
    printf("%-8s %-30s engine %8.1f MB/s (%.1f-%.1f)", name, work, e.median, e.min, e.max);
    if (!b.empty() && summarise(b).median > 0) {
        const Figures o = summarise(b);
        printf("   openssl %8.1f MB/s (%.1f-%.1f)   ratio %.3f\n", o.median, o.min, o.max, e.median / o.median);
    } else {
        printf("   openssl (unavailable)\n");
    }
    fflush(stdout);
}

// An OpenSSL digest over the whole buffer; false when the digest is missing.
Work evp_digest(const char* algorithm) {
    EVP_MD* md = EVP_MD_fetch(nullptr, algorithm, nullptr);
    return [md](const std::vector<uint8_t>& b) {
        if (md == nullptr) return false;
        unsigned char d[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_Digest(b.data(), b.size(), d, &n, md, nullptr);
        g_sink = d[0];
        return true;
    };
}

// OpenSSL's AES-128-ECB over `per_call` bytes per EVP call.
Work evp_aes(const uint8_t* key, bool encrypt, size_t per_call, std::vector<uint8_t>* out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    return [ctx, per_call, out](const std::vector<uint8_t>& b) {
        int n = 0;
        for (size_t i = 0; i < b.size(); i += per_call)
            EVP_CipherUpdate(ctx, out->data() + i, &n, b.data() + i, static_cast<int>(per_call));
        g_sink = (*out)[0];
        return true;
    };
}

}  // namespace

int main() {
    std::vector<uint8_t> buf(kChunk);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<uint8_t>(i * 131 + 7);
    OSSL_PROVIDER_load(nullptr, "legacy");  // MD4
    OSSL_PROVIDER_load(nullptr, "default");
    printf(
        "bench_hash: engine vs libcrypto, same loop and clock, %d alternating pairs of %.2f s slices,\n"
        "16 KiB buffers; median (min-max) and the ratio of the medians\n",
        kPairs, kSliceSeconds);

    compare(
        "SHA-1", "16 KiB messages",
        [](const std::vector<uint8_t>& b) {
            SHA1_CTX ctx;
            uint8_t d[20];
            sha1_init(&ctx);
            sha1_update(&ctx, b.data(), b.size());
            sha1_final(&ctx, d);
            g_sink = d[0];
            return true;
        },
        evp_digest("SHA1"), buf);
    compare(
        "MD5", "16 KiB messages",
        [](const std::vector<uint8_t>& b) {
            MD5_CTX ctx;
            uint8_t d[16];
            md5_init(&ctx);
            md5_update(&ctx, b.data(), b.size());
            md5_final(&ctx, d);
            g_sink = d[0];
            return true;
        },
        evp_digest("MD5"), buf);
    compare(
        "MD4", "16 KiB messages (legacy)",
        [](const std::vector<uint8_t>& b) {
            MD4_CTX ctx;
            uint8_t d[16];
            md4_init(&ctx);
            md4_update(&ctx, b.data(), b.size());
            md4_final(&ctx, d);
            g_sink = d[0];
            return true;
        },
        evp_digest("MD4"), buf);

    AES_CTX aes;
    uint8_t key[16];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    aes_set_key(&aes, 16, key);
    std::vector<uint8_t> out(kChunk), out2(kChunk);
    const uint32_t blocks = static_cast<uint32_t>(kChunk / 16);
    auto bulk_encrypt = [&](const std::vector<uint8_t>& b) {
        aes_ecb_encrypt(&aes, b.data(), out.data(), blocks);
        g_sink = out[0];
        return true;
    };
    auto bulk_decrypt = [&](const std::vector<uint8_t>& b) {
        aes_ecb_decrypt(&aes, b.data(), out.data(), blocks);
        g_sink = out[0];
        return true;
    };
    auto block_encrypt = [&](const std::vector<uint8_t>& b) {
        for (size_t i = 0; i < b.size(); i += 16) aes_encrypt_block(&aes, b.data() + i, out.data() + i);
        g_sink = out[0];
        return true;
    };
    // Bulk against bulk (16 KiB per call on both sides), one block per call
    // against one block per EVP call.
    compare("AES-128", "ECB encrypt, 16 KiB per call", bulk_encrypt, evp_aes(key, true, kChunk, &out2), buf);
    compare("AES-128", "ECB decrypt, 16 KiB per call", bulk_decrypt, evp_aes(key, false, kChunk, &out2), buf);
    compare("AES-128", "encrypt, 1 block per call", block_encrypt, evp_aes(key, true, 16, &out2), buf);
    aes_set_hw_enabled(0);
    compare("AES-128", "portable code, 16 KiB per call", bulk_encrypt, Work(), buf);
    aes_set_hw_enabled(1);
    return 0;
}
