// libFuzzer harness: the Cookie line of a LAN server's reply (version, file
// count and password flag); the results stay within their fields.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/kernel/lan_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 255) size = 255;  // the scan keeps at most 255 characters of the line
    std::vector<char> line(data, data + size);
    LAN_SERVER s{};
    lan_scan_parse_cookie(line.data(), static_cast<uint32_t>(line.size()), &s);
    if (std::strlen(s.version) >= sizeof(s.version)) std::abort();
    if (s.has_password > 1) std::abort();
    return 0;
}
