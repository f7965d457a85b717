// Hooks of the socket layer for tests only (engine thread).
#pragma once

#include <cstdint>

#include "engine/runtime/socket.h"

// Look-ups posted since the module started.
uint32_t socket_test_lookups_posted(void);
// The known-host entry at index (0..20): its name, address and learn time.
int32_t socket_test_known_host(uint32_t index, const char** host, uint32_t* address, uint32_t* learned_s);
int32_t socket_test_set_known_host_time(uint32_t index, uint32_t learned_s);
// Copies the name-cache entry of host: count and up to 32 addresses.
int32_t socket_test_dns_cache_get(const char* host, uint32_t* addresses, uint32_t* count);

// The reply-head parser of the HTTP wrap (tunnelled requests) over the bytes
// received so far: 1 when the head is whole (*head_len bytes through the blank
// line, *content_length from its field), 0 while incomplete, -1 malformed.
int32_t socket_wrap_parse_head(const char* head, uint32_t fill, uint32_t* head_len, uint32_t* content_length);
