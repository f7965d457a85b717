// Routing tables of the DHT and Kad module: inserts (with the splits they
// cause), replacements and nearest-node walks over 100,000 random ids, time
// per operation and the memory the table holds. Prints figures; never fails.
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/p2p/dk.h"
#include "engine/p2p/dk_rt.h"
#include "engine/runtime/list.h"
#include "engine/runtime/pw_init.h"
#include "engine/runtime/settings.h"

namespace {

using clock_type = std::chrono::steady_clock;
constexpr int kIds = 100000;

// Reads the clock when called, so it has to be called right after the measured loop. For example,
// 50 ms over 100,000 operations gives 500 ns.
double ns_per(clock_type::time_point start, int count) {
    return std::chrono::duration<double, std::nano>(clock_type::now() - start).count() / count;
}

size_t heap_in_use() { return mallinfo2().uordblks; }

// Takes one table through its whole life, from creation to destruction. dk_init must have run
// before.
void run(uint32_t index, const char* name) {
    // DHT ids have 20 bytes (160 bits) and Kad ids 16 (128 bits).
    const uint32_t len = index == DK_INDEX_DHT ? 20 : 16;
    std::mt19937_64 rng(42 + index);
    // All ids lie in one flat buffer, id i at i * len. It is filled before the first heap reading,
    // so its 2,000,000 bytes for the DHT do not count as table memory.
    std::vector<uint8_t> ids(static_cast<size_t>(kIds) * len);
    for (auto& b : ids) b = static_cast<uint8_t>(rng());
    const size_t heap_before = heap_in_use();
    dk_rt_create(index);
    DK_ROUTING_TABLE* t = dk_rt_get(index);
    int accepted = 0;
    auto start = clock_type::now();
    for (int i = 0; i < kIds; ++i) {
        if (dk_rt_insert(index, &ids[static_cast<size_t>(i) * len], len, 0x0100007F,
                         static_cast<uint16_t>(1024 + i % 60000), 0, 8) == 0)
            ++accepted;
    }
    const double insert_ns = ns_per(start, kIds);
    // The node count and heap are read here, before the repeated inserts and the walks can change
    // them.
    const uint32_t nodes = dk_rt_node_count(t);
    const size_t heap_after = heap_in_use();
    // Inserting the same ids again: replacements of known nodes and refusals.
    start = clock_type::now();
    for (int i = 0; i < kIds; ++i)
        dk_rt_insert(index, &ids[static_cast<size_t>(i) * len], len, 0x0100007F,
                     static_cast<uint16_t>(1024 + i % 60000), 0, 8);
    const double again_ns = ns_per(start, kIds);
    double walk_ns[2] = {0, 0};
    const uint32_t wanted[2] = {8, 50};
    for (int w = 0; w < 2; ++w) {
        LIST list;
        list_init(&list);
        start = clock_type::now();
        for (int i = 0; i < kIds; ++i) {
            // The count is passed by address, so it is set afresh for each walk.
            uint32_t count = wanted[w];
            dk_rt_get_nearest(t, &ids[static_cast<size_t>(i) * len], &list, &count);
            // Emptying the list is inside the timed loop, so the walk figures include freeing the
            // result.
            list_clear(&list);
        }
        walk_ns[w] = ns_per(start, kIds);
    }
    printf("%s table (k %u): %d random ids, %d accepted, %u held\n", name, t->params.k, kIds, accepted, nodes);
    printf("  insert (with splits)      %8.1f ns/op\n", insert_ns);
    printf("  insert again              %8.1f ns/op\n", again_ns);
    printf("  nearest 8                 %8.1f ns/op\n", walk_ns[0]);
    printf("  nearest 50                %8.1f ns/op\n", walk_ns[1]);
    // The heap figure reads 0 under the sanitizers, which keep their own heap.
    printf("  memory held by the table  %8zu bytes (%.1f per node)\n", heap_after - heap_before,
           nodes > 0 ? static_cast<double>(heap_after - heap_before) / nodes : 0.0);
    // Computed from the structure sizes alone, to set beside the measured heap figure above.
    printf("  node records              %8zu bytes (%zu per node with its list link)\n",
           nodes * (sizeof(DK_NODE) + sizeof(LIST_NODE)), sizeof(DK_NODE) + sizeof(LIST_NODE));
    dk_rt_destroy(index);
}

}  // namespace

int main() {
    char dir[] = "/tmp/bench_dk_rtXXXXXX";
    if (mkdtemp(dir) == nullptr) return 0;
    const std::string log = std::string(dir) + "/log.cfg";
    pw_init(log.c_str());
    settings_init();
    // These settings are put in place before dk_init runs; the fixed salt keeps that input the
    // same from run to run.
    settings_set_str("dk_setting._dht_cfg_path", "");
    settings_set_str("dk_setting._kad_cfg_path", "");
    settings_set_str("dk_setting._node_id_salt", "bench");
    dk_init();
    run(DK_INDEX_DHT, "DHT");
    run(DK_INDEX_KAD, "Kad");
    dk_uninit();
    settings_uninit();
    pw_uninit();
    return 0;
}
