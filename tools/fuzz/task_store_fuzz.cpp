// libFuzzer harness: the task store's record area as the loader parses it
// from memory (task_store_parse_record), record after record to the end.
#include <cstddef>
#include <cstdint>

#include "engine/manager/task_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t at = 0;
    for (uint32_t n = 0; n < 100000; ++n) {
        TASK_STORE_RECORD_VIEW v;
        if (task_store_parse_record(data, size, at, &v) == TASK_STORE_ITEM_END) break;
        at += v.length;
    }
    return 0;
}
