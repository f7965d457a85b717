// libFuzzer harness: the tree-file loader's parse of a whole file held in
// memory (records, ids, the tree built from the parent ids), no file I/O.
#include <cstddef>
#include <cstdint>

#include "engine/runtime/treefile_test_hooks.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    treefile_module_init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 20) return 0;
    uint32_t nodes = 0;
    treefile_parse_image(data, size, &nodes);
    return 0;
}
