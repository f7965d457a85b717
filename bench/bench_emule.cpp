// eD2k part hashing of a large file: the engine's MD4 over 9,728,000-byte
// parts read in 16 KiB units (as the eMule data manager checks them), beside
// `openssl dgst -md4 -provider legacy` over the same file. Alternating paired
// runs from the same page-cached file with the same wall clock; the median
// with the smallest and largest, and the ratio. Prints; never fails.
//
//   bench_emule [SIZE_MIB]   (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/runtime/md4.h"

namespace {

constexpr uint64_t kPart = 9728000;
constexpr size_t kUnit = 16384;
constexpr int kPairs = 3;

uint8_t g_digest0 = 0;  // printed, so that the hashing cannot be left out

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The ed2k hash of the file; seconds taken, 0 on a read error.
double ours(const std::string& path, uint64_t size) {
    const double t0 = now();
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    std::vector<uint8_t> unit(kUnit);
    std::vector<uint8_t> hashes;
    MD4_CTX part;
    md4_init(&part);
    uint64_t in_part = 0;
    for (uint64_t pos = 0; pos < size;) {
        const ssize_t n = ::pread(fd, unit.data(), std::min<uint64_t>(kUnit, size - pos), static_cast<off_t>(pos));
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        size_t off = 0;
        while (off < static_cast<size_t>(n)) {
            const size_t take = std::min<uint64_t>(static_cast<size_t>(n) - off, kPart - in_part);
            md4_update(&part, unit.data() + off, take);
            off += take;
            in_part += take;
            if (in_part == kPart) {
                uint8_t d[16];
                md4_final(&part, d);
                hashes.insert(hashes.end(), d, d + 16);
                in_part = 0;
            }
        }
        pos += static_cast<uint64_t>(n);
    }
    ::close(fd);
    uint8_t d[16];
    md4_final(&part, d);  // the last part (the MD4 of no bytes on a part boundary)
    hashes.insert(hashes.end(), d, d + 16);
    MD4_CTX all;
    md4_init(&all);
    md4_update(&all, hashes.data(), hashes.size());
    md4_final(&all, d);
    g_digest0 = d[0];
    return now() - t0;
}

double theirs(const std::string& path) {
    const double t0 = now();
    const std::string cmd = "openssl dgst -md4 -provider legacy '" + path + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return 0;
    return now() - t0;
}

void report(const char* name, std::vector<double> mbs) {
    std::sort(mbs.begin(), mbs.end());
    printf("%-34s %8.1f MB/s (%.1f-%.1f)\n", name, mbs[mbs.size() / 2], mbs.front(), mbs.back());
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
    const uint64_t size = mib << 20;
    char path[] = "/tmp/bench_emule_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 0;
    std::vector<uint8_t> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 131 + (i >> 9) * 7);
    for (uint64_t done = 0; done < size; done += block.size()) {
        block[0] = static_cast<uint8_t>(done >> 20);
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
    }
    ::close(fd);
    printf("ed2k part hashing of a %llu MiB file (page cache warm)\n", static_cast<unsigned long long>(mib));
    theirs(path);  // warms the page cache
    std::vector<double> a, b;
    for (int i = 0; i < kPairs; ++i) {
        const double x = ours(path, size), y = theirs(path);
        if (x > 0) a.push_back(size / x / 1e6);
        if (y > 0) b.push_back(size / y / 1e6);
    }
    if (!a.empty()) report("engine MD4 parts, 16 KiB reads", a);
    if (!b.empty()) report("openssl dgst -md4 -provider legacy", b);
    if (!a.empty() && !b.empty()) {
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        printf("ratio %.3f (ed2k hash begins %02x)\n", a[a.size() / 2] / b[b.size() / 2], g_digest0);
    }
    ::unlink(path);
    return 0;
}
