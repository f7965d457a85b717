// Helpers of the BitTorrent tracker client: the engine's peer id and the
// percent-escaping of binary announce parameters.
#pragma once

#include <cstdint>

// Writes the engine's 20-byte peer id ("-ZO3000-" and 12 bytes, made once
// per process); 0, or -1 when length is below 20.
int32_t bt_get_peer_id(char* buffer, int32_t length);

// Percent-encodes every byte outside 0-9, A-Z, a-z as "%" and two upper-case
// hex digits. *out_length: room on entry, bytes written on return. 0, or
// 1424 when the room ran out; a length of 0 or less writes nothing, 0.
int32_t bt_url_escape(const uint8_t* data, int32_t length, char* out, int32_t* out_length);
