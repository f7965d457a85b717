// libFuzzer harness: the eMule peer protocol's readers of a peer's bytes:
// part status (as a file of 1 to 8 parts), answer-sources payloads for every
// source-exchange version, and a hello answer's tag list.
#include <cstdint>
#include <vector>

#include "engine/p2p/ed2k_tag.h"
#include "engine/p2p/emule_peer.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/settings.h"

namespace {
void ignore(void*, const EMULE_SX_SOURCE*) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = settings_init() == 0 && range_module_init() == 0;
    if (!ready || size < 1 || size > 65536) return 0;
    const char* p = reinterpret_cast<const char*>(data) + 1;
    const auto n = static_cast<uint32_t>(size - 1);
    const uint64_t file_size = uint64_t(data[0] % 8 + 1) * 9728000 - data[0] * 1000u;
    RANGE_LIST ranges;
    range_list_init(&ranges);
    uint32_t used = 0;
    emule_part_status_to_ranges(file_size, p, n, &used, &ranges);
    range_list_clear(&ranges);
    for (uint32_t version = 0; version <= 5; ++version) emule_source_exchange_read(p, n, version, ignore, nullptr);
    std::vector<char> copy(p, p + n);
    ED2K_TAG_LIST tags;
    ed2k_tag_list_init(&tags);
    BYTE_CURSOR c{copy.data(), static_cast<int32_t>(copy.size())};
    ed2k_tag_list_read(&tags, &c);
    ed2k_tag_list_clear(&tags, 1);
    return 0;
}
