// libFuzzer harness: the "ozr.cfg" settings loader's parse of the file's
// contents held in memory, then reads of the loaded store (no file I/O: every
// key read is present).
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "engine/runtime/ozr_settings_test_hooks.h"

static std::string g_dir;
static const char* dir_source() { return g_dir.c_str(); }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/settings_fuzz_XXXXXX";
    g_dir = mkdtemp(tmpl);
    ozr_settings_set_path_source(dir_source);
    ozr_settings_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    uint32_t entries = 0;
    if (ozr_settings_load_image(reinterpret_cast<const char*>(data), static_cast<uint32_t>(size), &entries) != 0)
        return 0;
    // The first line's key is read back (it is present when the line was kept).
    const char* eq = static_cast<const char*>(std::memchr(data, '=', size));
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', size));
    if (entries == 0 || eq == nullptr || nl == nullptr || eq > nl) return 0;
    std::string key(reinterpret_cast<const char*>(data), static_cast<size_t>(eq - reinterpret_cast<const char*>(data)));
    if (key.empty() || key.size() > 255 || key.find('\0') != std::string::npos) return 0;
    char value[512] = "d";
    ozr_settings_get_str(key.c_str(), value);
    return 0;
}
