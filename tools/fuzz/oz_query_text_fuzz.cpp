// libFuzzer harness: the text of the engine's file-information query
// ("kelvash://" decoding, magnet and public-network refusals, ed2k bars, URL
// parsing).
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/manager/oz_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 2048) return 0;
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    char out[1024];
    uint32_t kind = 0;
    if (oz_prepare_query_text(text.data(), out, sizeof(out), &kind) == 0 && std::strlen(out) >= sizeof(out))
        __builtin_trap();
    return 0;
}
