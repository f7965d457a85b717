// libFuzzer harness: ed2k file link parser.
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/p2p/emule_link.h"

// The parser gets a NUL-terminated copy, as fuzzer input carries no terminator, and a zeroed info
// that is freed whatever the parse returned.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::vector<char> link(data, data + size);
    link.push_back('\0');
    ED2K_LINK_INFO info;
    std::memset(&info, 0, sizeof(info));
    emule_parse_ed2k_link(link.data(), &info);
    emule_ed2k_link_info_free(&info);
    return 0;
}
