// Hooks of the tree-file store for tests and the fuzz harness only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/runtime/treefile.h"

// Parses a whole tree file held in memory as the loader does (records, ids,
// the tree from the parent ids) without opening or writing anything, then
// frees it. The module must be initialised. *nodes (may be null): the nodes
// kept, the root included. 0 or the loader's refusal.
int32_t treefile_parse_image(const uint8_t* data, size_t size, uint32_t* nodes);
