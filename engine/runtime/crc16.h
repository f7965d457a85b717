// CRC-16/X-25: reflected polynomial 0x1021 (0x8408), initial 0xFFFF, final XOR 0xFFFF.
#pragma once

#include <cstdint>

uint16_t crc16_compute(const void* data, uint32_t len);  // 0 for len 0
uint16_t crc16_update(uint16_t crc, const void* data, uint32_t len);
uint16_t crc16_final(uint16_t crc);
