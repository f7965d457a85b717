// Global connect manager: the engine-wide manager list, source count and pause.
#include "engine/kernel/global_connect_manager.h"

#include <cstring>

#include "engine/kernel/connect_manager_settings.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"

namespace {

// Strategy entries: a pipe or source of a manager taking part in the
// strategy, with the holder record its end is told to. The strategy is off
// in this engine, so none is ever made; the pools exist with the record.
struct GCM_ENTRY {
    void* subject;
    CONNECT_MANAGER* manager;
    uint32_t holder[2];
};

GLOBAL_CONNECT_MANAGER* g_gcm = nullptr;
// Kept outside the record, so global_connect_manager_is_paused can answer without one. Init and
// uninit both clear it, so a pause does not outlive the record it was made for.
uint32_t g_paused_all = 0;
MPOOL* g_pipe_entry_pool = nullptr;
MPOOL* g_res_entry_pool = nullptr;

// Pops until the list is empty and hands each entry back to the pool it came from, so it has to
// run while that pool still exists.
void free_entries(LIST* list, MPOOL* pool) {
    void* entry = nullptr;
    while (list_size(list) > 0 && list_pop(list, &entry) == 0) {
        if (entry != nullptr && pool != nullptr) mpool_free(pool, entry);
    }
}

// Copes with one pool or none, because init also calls it when the second pool could not be
// created. Nulling the pointers keeps a later call from destroying a pool twice.
void destroy_pools() {
    if (g_pipe_entry_pool != nullptr) mpool_destroy(g_pipe_entry_pool);
    if (g_res_entry_pool != nullptr) mpool_destroy(g_res_entry_pool);
    g_pipe_entry_pool = nullptr;
    g_res_entry_pool = nullptr;
}

}  // namespace

int32_t global_connect_manager_init(void) {
    // A repeated init succeeds without touching the record: registered managers, the source count
    // and the budgets taken earlier all stay.
    if (g_gcm != nullptr) return 0;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(GLOBAL_CONNECT_MANAGER), &mem);
    if (ret != 0) return ret;
    auto* gcm = static_cast<GLOBAL_CONNECT_MANAGER*>(mem);
    std::memset(gcm, 0, sizeof(*gcm));
    list_init(&gcm->managers);
    list_init(&gcm->pipe_entries);
    list_init(&gcm->res_entries);
    gcm->max_pipes = connect_manager_settings_global_max_pipe_num();
    gcm->test_pipes = connect_manager_settings_global_test_speed_pipe_num();
    gcm->filter_pipes = connect_manager_settings_global_max_filter_pipe_num();
    gcm->max_connecting = connect_manager_settings_global_max_connecting_pipe_num();
    gcm->strategy_on = connect_manager_settings_is_use_global_strategy();
    ret = mpool_create(sizeof(GCM_ENTRY), 16, 0, &g_pipe_entry_pool);
    if (ret == 0) ret = mpool_create(sizeof(GCM_ENTRY), 16, 0, &g_res_entry_pool);
    if (ret != 0) {
        destroy_pools();
        pw_free(gcm);
        return ret;
    }
    g_paused_all = 0;
    // Published only after both pools exist. A failed init therefore leaves g_gcm null, and the
    // other functions act as before init.
    g_gcm = gcm;
    return 0;
}

int32_t global_connect_manager_uninit(void) {
    if (g_gcm == nullptr) return 0;
    free_entries(&g_gcm->pipe_entries, g_pipe_entry_pool);
    free_entries(&g_gcm->res_entries, g_res_entry_pool);
    // Only the list is emptied. The managers belong to their creators and are not freed here.
    list_clear(&g_gcm->managers);
    destroy_pools();
    pw_free(g_gcm);
    g_gcm = nullptr;
    g_paused_all = 0;
    return 0;
}

GLOBAL_CONNECT_MANAGER* global_connect_manager_get(void) { return g_gcm; }

int32_t global_connect_manager_register(CONNECT_MANAGER* cm) {
    if (g_gcm == nullptr || cm == nullptr) return ERR_INVALID_ARGUMENT;
    cm->in_global = 0;
    return list_push(&g_gcm->managers, cm);
}

int32_t global_connect_manager_unregister(CONNECT_MANAGER* cm) {
    if (g_gcm == nullptr || cm == nullptr) return 0;
    LIST* list = &g_gcm->managers;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        if (n->data == cm) {
            list_erase(list, n);
            // The walk has to stop here, because the erased node can no longer be used to step to
            // the next one.
            break;
        }
    }
    return 0;
}

uint32_t global_connect_manager_strategy_on(void) { return g_gcm != nullptr ? g_gcm->strategy_on : 0; }

int32_t global_connect_manager_pause_all(void) {
    // A second pause returns at once, so the managers release their pipes once per pause.
    if (g_gcm == nullptr || g_paused_all != 0) return 0;
    LIST* list = &g_gcm->managers;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        connect_manager_release_for_pause_all(static_cast<CONNECT_MANAGER*>(n->data));
    }
    // Set after the walk, so global_connect_manager_is_paused still answers 0 while the managers
    // release their pipes.
    g_paused_all = 1;
    return 0;
}

int32_t global_connect_manager_resume_all(void) {
    if (g_gcm == nullptr || g_paused_all == 0) return 0;
    // Cleared before the walk, so a manager that asks during its pass already sees the pause as
    // ended.
    g_paused_all = 0;
    // A pass never registers or unregisters a manager, so the walk is stable.
    LIST* list = &g_gcm->managers;
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        connect_manager_dispatch(static_cast<CONNECT_MANAGER*>(n->data));
    }
    return 0;
}

uint32_t global_connect_manager_is_paused(void) { return g_paused_all; }

// The comparison is strict: with a limit of 100, a count of 99 gives 1 and a count of 100 gives 0.
// Without a record the count is taken as 0.
int32_t global_connect_manager_res_below_limit(void) {
    const uint32_t count = g_gcm != nullptr ? g_gcm->global_res_count : 0;
    return count < connect_manager_settings_max_res_num() ? 1 : 0;
}

int32_t global_connect_manager_res_added(void) {
    if (g_gcm != nullptr) ++g_gcm->global_res_count;
    return 0;
}

int32_t global_connect_manager_res_removed(void) {
    // The test for zero keeps the unsigned count from wrapping to its maximum, which would make
    // the limit look exceeded from then on.
    if (g_gcm != nullptr && g_gcm->global_res_count > 0) --g_gcm->global_res_count;
    return 0;
}

uint32_t global_connect_manager_res_count(void) { return g_gcm != nullptr ? g_gcm->global_res_count : 0; }

int32_t global_connect_manager_tick(void) {
    if (g_gcm == nullptr || g_gcm->strategy_on == 0) return 0;
    ++g_gcm->ticks;
    return 0;
}
