// Pure parts of the engine stream that tests check on their own.
#pragma once

#include <cstdint>

// 1 when the URL is a Wi-Fi share URL ("http://ipadvizzel:"), with its file
// number (the digits after ":5162/"; 0 without them) in *number; else 0.
int32_t qiv_engine_share_file_number(const char* url, uint64_t* number);

// The buffer percentage of `bytes` of data: against five seconds at the bit
// rate (bits per second, used when nonzero and below 524,288; at most 100),
// else against 327,680 bytes without an upper bound; then times 5 / the wait
// in seconds when a wait of 1 s or more is in force; at most 100.
int32_t qiv_engine_fill_percent(uint64_t bytes, uint32_t bit_rate, int32_t wait_seconds);
