// libFuzzer harness: the detection rule file readers (regex and string
// rules) over a temp file, and the built-in site appended to what was read.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/services/detect_rules.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/tmp/detect_rules_fuzz_" + std::to_string(getpid()) + ".xml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    DETECT_RULE_SET* set = nullptr;
    if (detect_rules_read_regex(g_path.c_str(), &set) == 0) detect_rules_free_set(set);
    set = nullptr;
    if (detect_rules_read_string(g_path.c_str(), &set) == 0 && detect_rules_append_builtin_site(&set) == 0) {
        detect_rules_free_set(set);
    } else {
        detect_rules_free_set(set);
    }
    std::remove(g_path.c_str());
    return 0;
}
