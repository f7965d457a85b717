/*
 * Brings the platform layer up by running its module initialisers from a table, and takes it down
 * in exactly the reverse order. One atomic flag, set after the last step succeeds, makes a
 * repeated start or stop return 0 without doing anything.
 */
#include "engine/runtime/pw_init.h"

#include <sys/stat.h>

#include <atomic>

#include "engine/runtime/list.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/msg_queue.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/urgent_file.h"

namespace {

std::atomic<int32_t> g_inited{0};

}  // namespace

int32_t pw_init(const char* path) {
    if (g_inited.load(std::memory_order_acquire)) return 0;
    ::umask(002);
    int32_t (*const steps[])(void) = {
        pw_alloc_lock_init, msg_queue_module_init, list_module_init,   set_module_init,
        map_module_init,    pw_sem_module_init,    pw_local_info_init,
    };
    for (auto step : steps) {
        int32_t rc = step();
        // The first non-zero code ends the start and is returned; the flag stays 0, so
        // pw_is_inited still answers 0.
        if (rc != 0) return rc;
    }
    g_inited.store(1, std::memory_order_release);
    pw_set_urgent_file_dir(path);
    return 0;
}

int32_t pw_uninit(void) {
    if (!g_inited.load(std::memory_order_acquire)) return 0;
    pw_local_info_uninit();
    pw_sem_module_uninit();
    map_module_uninit();
    set_module_uninit();
    list_module_uninit();
    msg_queue_module_uninit();
    pw_alloc_lock_uninit();
    g_inited.store(0, std::memory_order_release);
    return 0;
}

int32_t pw_is_inited(void) { return g_inited.load(std::memory_order_acquire); }
