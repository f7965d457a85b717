// What tests of the file manager read beyond its interface.
#pragma once

#include <cstdint>

// Bytes of merge buffers currently allocated (engine-wide).
uint32_t file_manager_merge_bytes(void);
// Write operations handed to the file threads so far (engine-wide).
uint32_t file_manager_write_posts(void);
