// What tests of the file manager read beyond its interface.
#pragma once

#include <cstdint>

// Bytes of merge buffers currently allocated (engine-wide).
uint32_t file_manager_merge_bytes(void);
// Write operations handed to the file threads so far (engine-wide).
uint32_t file_manager_write_posts(void);
// File records opened and not yet freed (engine-wide; a close frees its
// record on the engine thread after the descriptor is closed).
uint32_t file_manager_live_files(void);
