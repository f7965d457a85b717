// libFuzzer harness: the offline-space XML reply readers (sub-file list into
// a task of a store, play addresses for each video type) over a temp file;
// the same bytes again as a compressed reply.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "engine/services/ostrel_task_store.h"
#include "engine/services/ostrel_xml.h"

static std::string g_path;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = "/tmp/ostrel_xml_fuzz_" + std::to_string(getpid()) + ".xml";
    return 0;
}

static bool write_input(const uint8_t* data, size_t size) {
    FILE* f = std::fopen(g_path.c_str(), "wb");
    if (f == nullptr) return false;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    for (uint32_t compressed = 0; compressed < 2; ++compressed) {
        if (!write_input(data, size)) return 0;
        OSTREL_TASK_STORE store;
        OSTREL_TASK_ENTRY* task = ostrel_task_alloc();
        if (task == nullptr) return 0;
        task->info.task_id = 7;
        task->info.type = OSTREL_TYPE_BT;
        ostrel_task_append(&store, task);
        OSTREL_XML_BT_LIST_READ bt{};
        bt.store = &store;
        bt.task_id = 7;
        ostrel_xml_read_bt_list_file(g_path.c_str(), compressed, &bt);
        ostrel_task_clear(&store);
        for (uint32_t type : {1u, 2u, 4u}) {
            if (!write_input(data, size)) return 0;
            OZR_OSTREL_PLAY_URL_RESULT out{};
            OSTREL_XML_PLAY_URL_READ play{};
            play.out = &out;
            play.video_type = type;
            ostrel_xml_read_play_url_file(g_path.c_str(), compressed, &play);
            ostrel_xml_free_segments(&out);
        }
    }
    std::remove(g_path.c_str());
    return 0;
}
