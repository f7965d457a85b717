// libFuzzer harness: detection and conversion of names and texts of unknown
// encoding (GBK, Big5, UTF-8, UTF-16 units), as they come from servers,
// torrents and links.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/runtime/charset.h"

namespace {

using Converter = int32_t (*)(const char*, uint32_t, char*, uint32_t*);

// Measures, then converts into exactly the measured room and into a small one.
void convert(Converter fn, const std::string& text) {
    const uint32_t len = static_cast<uint32_t>(text.size());
    uint32_t need = 0;
    fn(text.c_str(), len, nullptr, &need);
    if (need > (1u << 20)) return;
    std::vector<char> out(need + 1);
    uint32_t cap = need + 1;
    fn(text.c_str(), len, out.data(), &cap);
    char small[8];
    cap = sizeof small;
    fn(text.c_str(), len, small, &cap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 14) return 0;
    // The converters take NUL-terminated text whose length is given too.
    const std::string raw(reinterpret_cast<const char*>(data), size);
    const std::string text(raw.c_str());
    charset_detect(text.c_str());
    for (Converter fn :
         {gbk_to_utf8, utf8_to_gbk, big5_to_utf8, utf8_to_big5, big5_to_gbk, charset_to_utf8, charset_to_gbk})
        convert(fn, text);
    std::vector<uint16_t> units(size / 2);
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<uint16_t>(data[2 * i] | data[2 * i + 1] << 8);
    uint32_t length = 0;
    const int32_t need = utf16_to_utf8(units.data(), static_cast<uint32_t>(units.size()), nullptr, &length);
    if (need > 0 && need < (1 << 20)) {
        std::vector<char> out(static_cast<size_t>(need) + 4);
        length = static_cast<uint32_t>(out.size());
        utf16_to_utf8(units.data(), static_cast<uint32_t>(units.size()), out.data(), &length);
    }
    return 0;
}
