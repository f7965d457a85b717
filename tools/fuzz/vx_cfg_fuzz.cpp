// libFuzzer harness: the ".vx.cfg" state file reader (file_info_parse_cfg)
// and the block map reader that takes the bytes after its other fields.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/kernel/file_info.h"
#include "engine/kernel/file_manager.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/mem_allocator.h"

// What the walk over runs and bitmap read, so that the reads stay.
static uint64_t g_sum;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    FI_CFG_DATA cfg;
    if (!file_info_parse_cfg(data, static_cast<uint32_t>(size), &cfg)) return 0;
    for (uint32_t i = 0; i < cfg.run_count; ++i) {
        g_sum += uint64_t(le_get_u32(cfg.runs + uint64_t(i) * 8)) + le_get_u32(cfg.runs + uint64_t(i) * 8 + 4);
    }
    for (uint32_t i = 0; cfg.bitmap != nullptr && i < cfg.bitmap_length; ++i) g_sum += cfg.bitmap[i];
    // The block map of a block-mapped record, for a temporary file that is
    // not on disk; the loader asks for the whole slot table first.
    if (!cfg.tail_read || cfg.kind == 0 || cfg.file_size == 0 || cfg.block_size == 0) return 0;
    const uint64_t total = (cfg.file_size + cfg.block_size - 1) / cfg.block_size;
    if (cfg.block_map_length < 16 + 8 * total) return 0;
    FM_FILE file;
    std::memset(static_cast<void*>(&file), 0, sizeof(file));
    std::strcpy(file.path, "/nonexistent/");
    std::strcpy(file.name, "fuzz.vx");
    file.path_len = 13;
    file.name_len = 7;
    file.kind = cfg.kind;
    file.size = cfg.file_size;
    file.block_size = cfg.block_size;
    file.block_total = static_cast<uint32_t>(total);
    file_manager_load_block_map(&file, cfg.block_map, cfg.block_map_length);
    pw_free(file.block_map.slots);
    return 0;
}
