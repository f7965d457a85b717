// Byte cursor: a position pointer and a count of bytes remaining, both passed
// by address and advanced together. Little-endian unless the name ends in _be.
// Every operation answers 1424 and changes nothing when too few bytes remain.
#pragma once

#include <cstdint>

struct BYTE_CURSOR {
    char* pos;
    int32_t left;
};

int32_t buf_read_u8(char** pos, int32_t* left, uint8_t* value);
int32_t buf_read_u16(char** pos, int32_t* left, uint16_t* value);
int32_t buf_read_u32(char** pos, int32_t* left, uint32_t* value);
int32_t buf_read_u64(char** pos, int32_t* left, uint64_t* value);
int32_t buf_read_u16_be(char** pos, int32_t* left, uint16_t* value);
int32_t buf_read_u32_be(char** pos, int32_t* left, uint32_t* value);
// len 0 succeeds and moves nothing.
int32_t buf_read_bytes(char** pos, int32_t* left, void* out, int32_t len);

int32_t buf_write_u8(char** pos, int32_t* left, uint8_t value);
int32_t buf_write_u16(char** pos, int32_t* left, uint16_t value);
int32_t buf_write_u32(char** pos, int32_t* left, uint32_t value);
int32_t buf_write_u64(char** pos, int32_t* left, uint64_t value);
int32_t buf_write_u16_be(char** pos, int32_t* left, uint16_t value);
int32_t buf_write_u32_be(char** pos, int32_t* left, uint32_t value);
// 1624 for len 0.
int32_t buf_write_bytes(char** pos, int32_t* left, const void* data, int32_t len);
