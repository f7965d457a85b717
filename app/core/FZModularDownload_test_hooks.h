// Test hook of the download bridge: where the start reads the free bytes of
// the disk (null: the file system of the documents folder).
#pragma once

#include <cstdint>

void FZModularDownload_setFreeDiskSpaceSource(uint64_t (*source)());
