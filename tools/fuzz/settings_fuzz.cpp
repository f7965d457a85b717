// libFuzzer harness: the "ozr.cfg" settings loader (file in a temp folder).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/runtime/ozr_settings.h"

static std::string g_dir;
static const char* dir_source() { return g_dir.c_str(); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/settings_fuzz_XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_dir += "/";
    ozr_settings_set_path_source(dir_source);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 15) return 0;
    const std::string path = g_dir + OZR_SETTINGS_FILE_NAME;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    ozr_settings_init();
    char value[512];
    ozr_settings_get_str("a", value);
    int32_t n = 0;
    ozr_settings_get_int("b", &n);
    ozr_settings_set_str("c", "x");
    ozr_settings_uninit();
    return 0;
}
