// libFuzzer harness: tree-file loader (file in a temp folder), then a walk of
// the loaded tree.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/runtime/treefile.h"

static std::string g_dir;
static const char* dir_source() { return g_dir.c_str(); }
static int32_t on_critical(int32_t) { return 0; }

static void walk(uint32_t id, uint32_t node, int depth, int* budget) {
    if (depth > 32 || --*budget < 0) return;
    char name[512];
    treefile_get_node_name(id, node, name);
    uint8_t buf[4096];
    uint32_t len = sizeof(buf);
    treefile_get_node_data(id, node, buf, &len);
    uint32_t child = 0;
    if (treefile_get_first_child(id, node, &child) != 0 || child == 0) return;
    while (child != 0 && *budget > 0) {
        walk(id, child, depth + 1, budget);
        uint32_t next = 0;
        if (treefile_get_next_sibling(id, child, &next) != 0) break;
        child = next;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char tmpl[] = "/tmp/treefile_fuzz_XXXXXX";
    g_dir = mkdtemp(tmpl);
    g_dir += "/";
    treefile_set_path_source(dir_source);
    treefile_set_critical_error_fn(on_critical);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const char* names[] = {"fz.data", "fz.data.bak", "fz.data.old", "fz.data.tmp", "fz.data.cur"};
    for (const char* n : names) std::remove((g_dir + n).c_str());
    FILE* f = std::fopen((g_dir + "fz.data").c_str(), "wb");
    if (f == nullptr) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (treefile_module_init() != 0) return 0;
    uint32_t id = 0;
    if (treefile_open("fz.data", 1, &id) == 0) {
        int budget = 2000;
        walk(id, id, 0, &budget);
        // Changes on the loaded tree, then the flush of the close.
        uint32_t added = 0;
        treefile_add_node(id, id, "new", 3, "d", 1, &added);
        uint32_t first = 0;
        if (treefile_get_first_child(id, id, &first) == 0 && first != 0) treefile_remove_node(id, first);
        treefile_close(id);
    }
    treefile_module_uninit();
    return 0;
}
