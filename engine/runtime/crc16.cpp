// CRC-16/X-25 (reflected 0x1021, i.e. 0x8408), initial 0xFFFF, final XOR 0xFFFF.
#include "crc16.h"

#include <array>

namespace {

// The table holds the effect of eight bit steps for each byte value, letting the update consume a
// byte per look-up.
constexpr std::array<uint16_t, 256> make_table() {
    std::array<uint16_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> kTable = make_table();

}  // namespace

// Takes and returns the register before the final XOR, so data can be fed in pieces: start from
// 0xFFFF and call crc16_final once at the end.
uint16_t crc16_update(uint16_t crc, const void* data, uint32_t len) {
    if (data == nullptr) return crc;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (uint32_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ kTable[(crc ^ p[i]) & 0xFF]);
    return crc;
}

uint16_t crc16_final(uint16_t crc) { return static_cast<uint16_t>(crc ^ 0xFFFF); }

uint16_t crc16_compute(const void* data, uint32_t len) {
    // The full path would also give 0 here, as 0xFFFF ^ 0xFFFF.
    if (len == 0 || data == nullptr) return 0;
    return crc16_final(crc16_update(0xFFFF, data, len));
}
