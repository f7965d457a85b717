// Parser of ed2k file links:
//   ed2k://|file|<name>|<size>|<32 hex digits>|[h=<base32 AICH>|][sources,ip:port,...|]
//   [p=<hex>:<hex>...|][s=<url>|]/
// Runs on the calling thread and keeps no state.
#pragma once

#include <cstdint>

#include "engine/runtime/list.h"

// One source of the "sources," field.
struct ED2K_SOURCE {
    uint32_t ip;  // network order
    uint16_t port;
};

// Result of parsing an ed2k file link; zeroed before parsing.
struct ED2K_LINK_INFO {
    char name[508];            // percent-decoded, at most 504 bytes used; Big5 names become UTF-8
    uint64_t size;             // 1 .. 2^38
    uint8_t hash[16];          // ed2k file hash
    uint8_t aich_hash[20];     // from "h=", zero when absent
    LIST sources;              // ED2K_SOURCE* (pw_malloc'ed); owned by whoever takes the list
    uint8_t* part_hashes;      // from "p=", 16 bytes each (pw_malloc'ed); owned by the taker
    uint32_t part_hashes_len;  // total bytes of part_hashes
    char url[1028];            // URL source from "s=" (NUL-terminated)
};

// Parses link into info (the parse works on a private copy: link itself is
// left unchanged). The name must serve as a file name: characters that file
// names may not hold (< > / \ | : " * ? tab CR LF) become "_".
// 0; -1 malformed link; 4202 a name that cannot be decoded, is empty, "."
// or "..", or decodes to more than 504 bytes; 1624 null argument; or an
// allocation or conversion status.
// Whatever was stored before a failure stays in info: free it with
// emule_ed2k_link_info_free.
int32_t emule_parse_ed2k_link(char* link, ED2K_LINK_INFO* info);

// Frees the sources and part hashes an ED2K_LINK_INFO holds (null accepted).
int32_t emule_ed2k_link_info_free(ED2K_LINK_INFO* info);
