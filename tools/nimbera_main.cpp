// nimbera: the program's command line. Until the download manager's task API
// is in place it runs a self-check of the engine runtime:
//   nimbera [FILE] [TEXT]
// prints the engine version, the MD4, MD5 and SHA-1 of FILE (this program when
// none is given) and the character set detected in TEXT (a file, or the text).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/runtime/charset.h"
#include "engine/runtime/md4.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/sha1.h"

namespace {

std::string hex(const uint8_t* data, size_t len) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < len; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

bool read_file(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->insert(out->end(), buf, buf + n);
    bool ok = !std::ferror(f);
    std::fclose(f);
    return ok;
}

int hash_file(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "nimbera: cannot open %s\n", path);
        return 1;
    }
    MD4_CTX md4;
    MD5_CTX md5;
    SHA1_CTX sha1;
    md4_init(&md4);
    md5_init(&md5);
    sha1_init(&sha1);
    uint8_t buf[65536];
    size_t n;
    uint64_t total = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        md4_update(&md4, buf, n);
        md5_update(&md5, buf, n);
        sha1_update(&sha1, buf, n);
        total += n;
    }
    bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
        std::fprintf(stderr, "nimbera: read error on %s\n", path);
        return 1;
    }
    uint8_t d4[16], d5[16], d1[20];
    md4_final(&md4, d4);
    md5_final(&md5, d5);
    sha1_final(&sha1, d1);
    std::printf("file:    %s (%llu bytes)\n", path, static_cast<unsigned long long>(total));
    std::printf("md4:     %s\n", hex(d4, 16).c_str());
    std::printf("md5:     %s\n", hex(d5, 16).c_str());
    std::printf("sha1:    %s\n", hex(d1, 20).c_str());
    return 0;
}

const char* charset_name(CHARSET c) {
    switch (c) {
        case CHARSET_GBK:
            return "GBK";
        case CHARSET_UTF8:
            return "UTF-8";
        case CHARSET_BIG5:
            return "Big5";
        default:
            return "plain (no multi-byte text)";
    }
}

}  // namespace

int main(int argc, char** argv) {
    char version[64] = {0};
    pw_get_version(version, sizeof version - 1);
    std::printf("nimbera engine %s\n", version);

    int status = hash_file(argc > 1 ? argv[1] : "/proc/self/exe");

    std::string text = "中文下载";
    if (argc > 2) {
        std::vector<uint8_t> data;
        if (read_file(argv[2], &data))
            text.assign(data.begin(), data.end());
        else
            text = argv[2];
    }
    std::printf("charset: %s\n", charset_name(charset_detect(text.c_str())));
    return status;
}
