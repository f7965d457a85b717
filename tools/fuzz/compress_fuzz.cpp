// libFuzzer harness: gzip file inflation in place.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/runtime/pw_compress.h"

// Each input is written to a file, inflated there by pw_gunzip_file, then removed along with its
// .tmp sibling. The process id in the name keeps fuzzing processes that run in parallel apart.
static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/tmp/compress_fuzz_" + std::to_string(getpid()) + ".gz";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    pw_gunzip_file(g_path.c_str());
    std::remove(g_path.c_str());
    std::remove((g_path + ".tmp").c_str());
    return 0;
}
