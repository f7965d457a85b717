// libFuzzer harness: resource detection on a page file with a fixed page URL.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/manager/link_parser.h"
#include "engine/manager/res_detect.h"
#include "engine/runtime/mem_allocator.h"

// Writes each input over the same temporary page file, then runs detection on it as if it came
// from one fixed URL. The initializer has to run first, as it selects the extension table and sets
// the path.
static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    link_select_extension_table(1);
    // The process id keeps parallel fuzzing processes off each other's page.
    g_path = "/tmp/res_detect_fuzz_" + std::to_string(getpid()) + ".html";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    uint32_t count = 0;
    DETECT_RESOURCE* res = nullptr;
    if (ozr_detect_resources_in_file(g_path.c_str(), "http://www.example.com/dir/page.html", &count, &res) == 0 &&
        res != nullptr)
        pw_free(res);
    return 0;
}
