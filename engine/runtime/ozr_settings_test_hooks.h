// Hooks of the settings store for tests and the fuzz harness only.
#pragma once

#include <cstdint>

#include "engine/runtime/ozr_settings.h"

// Replaces the store's entries by those parsed from a file's contents held in
// memory (the loader's own parse; nothing is read or written). The store must
// exist. *entries (may be null): how many there are now.
int32_t ozr_settings_load_image(const char* data, uint32_t size, uint32_t* entries);
