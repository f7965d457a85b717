// libFuzzer harness: the SAX reader over a document in memory.
#include <cstdint>
#include <string>

#include "engine/runtime/xml_sax.h"

// Parses each input twice with one reader record, through callbacks that read their strings to the
// terminating NUL; on_start fills both output slots, from pv1 and the depth.
static void on_start(void*, void* pv1, void*, int32_t depth, const char*, void** v1, void** v2) {
    *v1 = pv1;
    *v2 = reinterpret_cast<void*>(static_cast<intptr_t>(depth));
}
static void on_end(void*, void*, void*, int32_t, const char*) {}
static void on_attr(void*, void*, void*, int32_t, const char* n, const char* v) {
    // Both pointers must be non-null; the volatile store keeps the computed lengths in use.
    volatile size_t s = std::string(n).size() + std::string(v).size();
    (void)s;
}
static void on_text(void*, void*, void*, int32_t, const char* t) {
    volatile size_t s = std::string(t).size();
    (void)s;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Shift binds before the comparison: 131072 bytes still pass, 131073 are skipped.
    if (size > 1 << 17) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const uint32_t n = static_cast<uint32_t>(size);
    XML_SAX* sax = xml_sax_create();
    if (sax == nullptr) return 0;
    // The input has no terminating NUL, so n alone marks its end.
    xml_sax_parse_buffer(sax, text, n, nullptr, on_start, on_end, on_attr, on_text);
    // Reuse of the record, as allowed.
    xml_sax_parse_buffer(sax, text, n, nullptr, on_start, on_end, on_attr, on_text);
    xml_sax_destroy(sax);
    return 0;
}
