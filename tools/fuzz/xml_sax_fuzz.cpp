// libFuzzer harness: SAX reader (input written to a temp file).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/runtime/xml_sax.h"

static std::string g_path;

static void on_start(void*, void* pv1, void*, int32_t depth, const char*, void** v1, void** v2) {
    *v1 = pv1;
    *v2 = reinterpret_cast<void*>(static_cast<intptr_t>(depth));
}
static void on_end(void*, void*, void*, int32_t, const char*) {}
static void on_attr(void*, void*, void*, int32_t, const char* n, const char* v) {
    volatile size_t s = std::string(n).size() + std::string(v).size();
    (void)s;
}
static void on_text(void*, void*, void*, int32_t, const char* t) {
    volatile size_t s = std::string(t).size();
    (void)s;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/tmp/xml_sax_fuzz_" + std::to_string(getpid()) + ".xml";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    XML_SAX* sax = xml_sax_create();
    if (sax == nullptr) return 0;
    xml_sax_parse_file(sax, g_path.c_str(), nullptr, nullptr, on_start, on_end, on_attr, on_text);
    // Reuse of the record, as allowed.
    xml_sax_parse_file(sax, g_path.c_str(), nullptr, nullptr, on_start, on_end, on_attr, on_text);
    xml_sax_destroy(sax);
    return 0;
}
