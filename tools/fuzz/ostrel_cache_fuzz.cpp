// libFuzzer harness: the offline-space list cache file as the client reads
// it back into its task store (the bytes are written to a file first).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/services/ostrel_task_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    static const std::string path = "/tmp/ostrel_cache_fuzz_" + std::to_string(::getpid()) + ".ott";
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size != 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
    OSTREL_TASK_STORE store;
    uint64_t total = 0;
    uint64_t available = 0;
    uint32_t count = 0;
    ostrel_read_list_cache(&store, path.c_str(), &total, &available, &count);
    for (OSTREL_TASK_ENTRY* e : store.order) {
        OZR_OSTREL_TASK_INFO info{};
        ostrel_get_task_info(&store, e->info.task_id, &info);
    }
    ostrel_task_clear(&store);
    ::unlink(path.c_str());
    return 0;
}
