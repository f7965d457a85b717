// Correct manager.
#include "engine/kernel/correct_manager.h"

#include "engine/kernel/pipe_type_ops.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/settings.h"

namespace {

// Tracks blocks that failed their check and decides how each is to be fetched next.
// correct_manager_add_error_block finds the block in a list sorted by index and hands it to
// first_failure or fail_again, which count the failure, blame a lone source other than the origin
// and move the record between the CM_BLOCK_* states. Limits and the record pool are shared by all
// managers, so settings are loaded first, then the pool is created, and only then can failures be
// recorded. Records point to resources without owning them. The need list is kept beside them and
// plays no part in these decisions.
struct Settings {
    uint32_t server_max_correct = 5;
    uint32_t peer_max_correct = 4;
    uint32_t max_correct_times = 5;
    uint32_t pool_count = 5;
};

Settings g_settings;
MPOOL* g_block_pool = nullptr;

// A negative setting falls back to the default, since the cast would turn it into a huge limit; 0
// is accepted as it stands.
uint32_t read_count(const char* key, uint32_t fallback) {
    int32_t value = static_cast<int32_t>(fallback);
    settings_get_int(key, &value);
    return value >= 0 ? static_cast<uint32_t>(value) : fallback;
}

bool list_has(const LIST* list, const void* item) {
    for (const LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        if (n->data == item) return true;
    }
    return false;
}

// The resource list is emptied before the record returns to the pool, because afterwards nothing
// leads to its nodes. The resources themselves stay alive.
void free_block(CM_ERROR_BLOCK* record) {
    list_clear(&record->resources);
    mpool_free(g_block_pool, record);
}

// Blaming a resource: its bad-block count grows; at the limit of its kind it
// is abandoned.
void blame(RESOURCE* res) {
    const uint32_t count = resource_inc_bad_data_count(res);
    // Peers and other sources have separate limits: by default a peer is abandoned once its count
    // reaches 4, a server once it reaches 5. The count belongs to the resource, so bad data in
    // different blocks adds up.
    const uint32_t limit = pipe_type_is_service_peer(pipe_type_of_source(res)) ? g_settings.peer_max_correct
                                                                               : g_settings.server_max_correct;
    if (count >= limit) resource_set_state(res, RESOURCE_STATE_ABANDONED);
}

bool origin_usable(const CORRECT_MANAGER* cm) {
    return cm->origin != nullptr && resource_get_state(cm->origin) != RESOURCE_STATE_ABANDONED;
}

// Known record: one more failure.
int32_t fail_again(CORRECT_MANAGER* cm, LIST_NODE* node, LIST* resources) {
    auto* record = static_cast<CM_ERROR_BLOCK*>(node->data);
    record->failures += 1;
    // A record starts at 1, so with the default limit of 5 the repeats numbered 2 to 5 go on and
    // the sixth failure gives up. The record is freed here, so node and record must not be used
    // afterwards, and the sources of this last failure are not blamed. A later failure of the same
    // range starts a new record at 1.
    if (record->failures > g_settings.max_correct_times) {
        list_erase(&cm->error_blocks, node);
        free_block(record);
        return CM_GIVE_UP;
    }
    if (list_size(resources) != 1) {
        // Several sources, or none that could be singled out: nobody is recorded.
        record->state = CM_BLOCK_AVOID;
        return CM_FETCH_AGAIN;
    }
    auto* res = static_cast<RESOURCE*>(resources->sentinel.next->data);
    // The origin is exempt from blame, so bad blocks counted here cannot get it abandoned.
    if (res != cm->origin) blame(res);
    int32_t rc = 0;
    switch (record->state) {
        case CM_BLOCK_ORIGIN_ONLY:
            rc = CM_ORIGIN_ONLY;
            break;
        case CM_BLOCK_AVOID:
            // With the default limit, 5 / 2 + 1 is 3, so the fourth failure changes the state.
            // That call still answers CM_FETCH_AGAIN; the fifth failure, if again from one source,
            // answers CM_ORIGIN_ONLY. Without a usable origin the record stays in CM_BLOCK_AVOID
            // until it is given up.
            if (record->failures > g_settings.max_correct_times / 2 + 1 && origin_usable(cm)) {
                record->state = CM_BLOCK_ORIGIN_ONLY;
            }
            rc = CM_FETCH_AGAIN;
            break;
        case CM_BLOCK_SHARED:
            record->state = CM_BLOCK_AVOID;
            rc = CM_FETCH_AGAIN;
            break;
        default:
            break;
    }
    // Checking first keeps each resource in the list once, however often it fails. When the push
    // fails, the new count and state remain in force and the record stays in the list.
    if (!list_has(&record->resources, res) && list_push(&record->resources, res) != 0) return ERR_OUT_OF_MEMORY;
    return rc;
}

// First failure of a block: a new record inserted before `before`.
int32_t first_failure(CORRECT_MANAGER* cm, const RANGE* block, LIST* resources, LIST_NODE* before) {
    void* mem = nullptr;
    // Without a pool no record can be made; the failure is then reported as out of memory, before
    // any source is blamed.
    if (g_block_pool == nullptr || mpool_alloc(g_block_pool, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* record = static_cast<CM_ERROR_BLOCK*>(mem);
    record->block = *block;
    record->failures = 1;
    // Must come before any path that reaches free_block or list_push, since both work on this
    // list.
    list_init(&record->resources);
    int32_t rc = CM_FETCH_AGAIN;
    const uint32_t count = list_size(resources);
    // With two or more sources the culprit is unknown, so none is blamed or listed.
    if (count >= 2) {
        record->state = CM_BLOCK_SHARED;
        rc = CM_FIRST_FAILURE_SHARED;
    } else if (count == 1) {
        auto* res = static_cast<RESOURCE*>(resources->sentinel.next->data);
        // A lone origin is listed but not blamed, and the block goes straight to
        // CM_BLOCK_ORIGIN_ONLY.
        if (res == cm->origin) {
            record->state = CM_BLOCK_ORIGIN_ONLY;
            rc = CM_ORIGIN_ONLY;
        } else {
            blame(res);
            record->state = CM_BLOCK_AVOID;
        }
        // The record is not yet in error_blocks, so it has to be freed here. Blame already given
        // to the resource stays counted.
        if (list_push(&record->resources, res) != 0) {
            free_block(record);
            return ERR_OUT_OF_MEMORY;
        }
    } else {
        record->state = CM_BLOCK_AVOID;
    }
    if (list_insert(&cm->error_blocks, record, before) != 0) {
        free_block(record);
        return ERR_OUT_OF_MEMORY;
    }
    return rc;
}

}  // namespace

// The fallbacks repeat the initial values of g_settings. The pool count matters only to a pool
// created after this call.
int32_t correct_manager_load_settings(void) {
    g_settings.server_max_correct = read_count("correct_manager.server_max_correct_num", 5);
    g_settings.peer_max_correct = read_count("correct_manager.peer_max_correct_num", 4);
    g_settings.max_correct_times = read_count("correct_manager.max_correct_times", 5);
    g_settings.pool_count = read_count("correct_manager.min_alloc_error_block_num", 5);
    return 0;
}

// A second call keeps the existing pool and returns 0.
int32_t correct_manager_pool_create(void) {
    if (g_block_pool != nullptr) return 0;
    return errcode_pass_up(mpool_create(sizeof(CM_ERROR_BLOCK), g_settings.pool_count, 0, &g_block_pool));
}

// Managers must drop their error blocks before this, because free_block returns each record to
// g_block_pool.
int32_t correct_manager_pool_destroy(void) {
    if (g_block_pool != nullptr) mpool_destroy(g_block_pool);
    g_block_pool = nullptr;
    return 0;
}

uint32_t correct_manager_get_max_correct_times(void) { return g_settings.max_correct_times; }

int32_t correct_manager_init(CORRECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    list_init(&cm->error_blocks);
    range_list_init(&cm->need);
    cm->origin = nullptr;
    return 0;
}

// Needs the record pool still in place. The origin pointer is left as it is, and the resource
// behind it is not freed.
int32_t correct_manager_uninit(CORRECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    correct_manager_clear_error_blocks(cm);
    range_list_clear(&cm->need);
    return 0;
}

// Stores the bare pointer; null is allowed and means that no block can be moved to the origin by
// fail_again.
int32_t correct_manager_set_origin(CORRECT_MANAGER* cm, RESOURCE* resource) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    cm->origin = resource;
    return 0;
}

int32_t correct_manager_add_need_range(CORRECT_MANAGER* cm, const RANGE* range) {
    if (cm == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_add(&cm->need, range, nullptr, nullptr);
}

int32_t correct_manager_add_need_ranges(CORRECT_MANAGER* cm, const RANGE_LIST* ranges) {
    if (cm == nullptr || ranges == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_add_list(&cm->need, ranges);
}

int32_t correct_manager_delete_need_ranges(CORRECT_MANAGER* cm, const RANGE_LIST* ranges) {
    if (cm == nullptr || ranges == nullptr) return ERR_INVALID_ARGUMENT;
    if (range_list_size(&cm->need) == 0) return 0;
    return range_list_delete_list(&cm->need, ranges);
}

int32_t correct_manager_clear_need_ranges(CORRECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(&cm->need);
    return 0;
}

int32_t correct_manager_add_error_block(CORRECT_MANAGER* cm, const RANGE* block, LIST* resources) {
    if (cm == nullptr || block == nullptr) return ERR_INVALID_ARGUMENT;
    LIST none;
    list_init(&none);
    // An empty local list stands in for null, so the helpers can read its size without a check of
    // their own.
    if (resources == nullptr) resources = &none;
    LIST_NODE* n = cm->error_blocks.sentinel.next;
    // Stops at the first record whose index is not below the new one, which is both the only
    // candidate for a match and the insertion point. With records at 0, 10 and 20, a block at 15
    // stops at 20 and is inserted before it, keeping the order.
    while (n != &cm->error_blocks.sentinel && static_cast<CM_ERROR_BLOCK*>(n->data)->block.index < block->index) {
        n = n->next;
    }
    if (n != &cm->error_blocks.sentinel) {
        const RANGE& known = static_cast<CM_ERROR_BLOCK*>(n->data)->block;
        // Both index and num must agree for a repeat; the same start with another length counts as
        // a first failure.
        if (known.index == block->index && known.num == block->num) return fail_again(cm, n, resources);
    }
    return first_failure(cm, block, resources, n);
}

int32_t correct_manager_clear_error_blocks(CORRECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    void* data = nullptr;
    while (list_size(&cm->error_blocks) > 0 && list_pop(&cm->error_blocks, &data) == 0) {
        free_block(static_cast<CM_ERROR_BLOCK*>(data));
    }
    return 0;
}

int32_t correct_manager_remove_error_block(LIST* error_blocks, const RANGE* block) {
    if (error_blocks == nullptr || block == nullptr) return ERR_INVALID_ARGUMENT;
    for (LIST_NODE* n = error_blocks->sentinel.next; n != &error_blocks->sentinel; n = n->next) {
        auto* record = static_cast<CM_ERROR_BLOCK*>(n->data);
        if (record->block.index == block->index && record->block.num == block->num) {
            // Erasing inside the loop is possible because the function returns without stepping on
            // from the erased node.
            list_erase(error_blocks, n);
            free_block(record);
            return 0;
        }
    }
    return 0;
}

// Call this before a resource is destroyed: the records hold bare pointers, which would otherwise
// outlive it. The records keep their failures and state even if their list becomes empty.
int32_t correct_manager_erase_resource(LIST* error_blocks, const RESOURCE* resource) {
    if (error_blocks == nullptr) return ERR_INVALID_ARGUMENT;
    for (LIST_NODE* n = error_blocks->sentinel.next; n != &error_blocks->sentinel; n = n->next) {
        LIST* list = &static_cast<CM_ERROR_BLOCK*>(n->data)->resources;
        LIST_NODE* r = list->sentinel.next;
        while (r != &list->sentinel) {
            // The successor is read first, as the erased node can no longer be followed.
            LIST_NODE* next = r->next;
            if (r->data == resource) list_erase(list, r);
            r = next;
        }
    }
    return 0;
}

int32_t correct_manager_clear_res_list(LIST* resources) {
    if (resources == nullptr) return ERR_INVALID_ARGUMENT;
    list_clear(resources);
    return 0;
}

int32_t correct_manager_error_block_ranges(LIST* error_blocks, RANGE_LIST* out) {
    if (error_blocks == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    for (LIST_NODE* n = error_blocks->sentinel.next; n != &error_blocks->sentinel; n = n->next) {
        range_list_add(out, &static_cast<CM_ERROR_BLOCK*>(n->data)->block, nullptr, nullptr);
    }
    return 0;
}

int32_t correct_manager_give_up_blocks(LIST* error_blocks, const RANGE_LIST* ranges) {
    if (error_blocks == nullptr || ranges == nullptr) return ERR_INVALID_ARGUMENT;
    for (LIST_NODE* n = error_blocks->sentinel.next; n != &error_blocks->sentinel; n = n->next) {
        auto* record = static_cast<CM_ERROR_BLOCK*>(n->data);
        const uint64_t start = record->block.index, end = start + record->block.num;
        for (const RANGE_LIST_NODE* run = ranges->head; run != nullptr; run = run->next) {
            // The block must lie wholly in one run: a block of 4 at 10 ends at 14 and fits a run
            // of 6 at 8, but not a run of 10 at 12. Two adjoining runs that cover it only together
            // do not count. Ends are summed in 64 bits so they cannot wrap at 2^32.
            if (run->range.index <= start && end <= uint64_t(run->range.index) + run->range.num) {
                // The record stays listed; its next failure raises the count further past the
                // limit, and fail_again gives it up.
                record->failures = g_settings.max_correct_times + 1;
                break;
            }
        }
    }
    return 0;
}

// A missing argument gives 0, the same as no overlap, and not an error code.
int32_t correct_manager_range_overlaps(const LIST* ranges, const RANGE* range) {
    if (ranges == nullptr || range == nullptr) return 0;
    for (const LIST_NODE* n = ranges->sentinel.next; n != &ranges->sentinel; n = n->next) {
        // The cast holds for error blocks because their RANGE is the first member.
        if (range_overlaps(static_cast<const RANGE*>(n->data), range)) return 1;
    }
    return 0;
}
