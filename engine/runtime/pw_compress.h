// gzip and deflate routines over zlib.
#pragma once

#include <cstdint>

constexpr uint32_t PW_GZIP_OVERHEAD = 18;  // 10-byte header + 8-byte trailer

// One gzip member of the data (raw deflate at the default level between a
// fixed header and the CRC-32/length trailer); -1 when capacity < length + 18
// or when the deflate output does not fit.
int32_t pw_gzip_compress(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t capacity, uint32_t* out_length);
// The same into the caller's buffer (out_length: capacity in, length out), used
// only when the result is shorter than the input and fits; -1 (out_length 0)
// when not; 1624 for bad arguments.
int32_t pw_gzip_compress_buffer(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t* out_length);
// Inflates the gzip file in place, crash-safe (pw_replace_file: written and
// flushed as "<path>.tmp", then renamed over it); -1 on
// any failure (the gzip file then stays as it was).
int32_t pw_gunzip_file(const char* path);
// Inflates data with the decompressor of override slot 14 into a new buffer
// (free it with pw_free); 19463 when no decompressor is registered.
int32_t pw_decompress(const uint8_t* data, uint32_t length, uint8_t** out, uint32_t* out_length);
