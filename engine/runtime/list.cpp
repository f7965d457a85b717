// Circular doubly linked list with a shared node pool.
#include "list.h"

#include "errcode.h"
#include "mem_allocator.h"
#include "mpool.h"

namespace {

// Null until list_module_init; while it is null, nodes come from the raw allocator instead.
MPOOL* g_list_pool = nullptr;

// Sets *out only on success. An allocator that reports 0 but yields no memory counts as out of
// memory.
int32_t node_take(LIST_NODE** out) {
    void* mem = nullptr;
    int32_t ret = g_list_pool != nullptr ? mpool_alloc(g_list_pool, &mem) : pw_raw_malloc(sizeof(LIST_NODE), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    *out = static_cast<LIST_NODE*>(mem);
    return 0;
}

// Chooses the allocator by the pool pointer as it is now, not as it was when the node was taken.
// Nodes must therefore not outlive a call that creates or destroys the pool.
void node_give(LIST_NODE* n) {
    if (g_list_pool != nullptr)
        mpool_free(g_list_pool, n);
    else
        pw_raw_free(n);
}

// An empty list is a sentinel linked to itself. Because these links hold the sentinel's own
// address, a LIST must not be copied or moved as plain bytes.
void sentinel_reset(LIST* list) {
    list->sentinel.data = nullptr;
    list->sentinel.prev = &list->sentinel;
    list->sentinel.next = &list->sentinel;
    list->size = 0;
}

}  // namespace

int32_t list_module_init(void) {
    if (g_list_pool != nullptr) return 0;
    return mpool_create(sizeof(LIST_NODE), 2048, 0, &g_list_pool);
}

// Clear the lists first: node_give could no longer return their nodes to this pool.
int32_t list_module_uninit(void) {
    if (g_list_pool != nullptr) {
        mpool_destroy(g_list_pool);
        g_list_pool = nullptr;
    }
    return 0;
}

int32_t list_init(LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    sentinel_reset(list);
    return 0;
}

uint32_t list_size(const LIST* list) { return list != nullptr ? list->size : 0; }

// Links the new node in front of before; null means the end. The node must belong to this list,
// which is not checked, or the wrong size is raised. The sentinel spares special cases for an
// empty list or either end.
int32_t list_insert(LIST* list, void* data, LIST_NODE* before) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    if (before == nullptr) before = &list->sentinel;
    LIST_NODE* n = nullptr;
    int32_t ret = node_take(&n);
    if (ret != 0) return ret;
    n->data = data;
    n->next = before;
    n->prev = before->prev;
    before->prev->next = n;
    before->prev = n;
    ++list->size;
    return 0;
}

int32_t list_push(LIST* list, void* data) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    return list_insert(list, data, &list->sentinel);
}

// An empty list also returns 0, with *data null, so callers that store null pointers need
// list_size to tell the two apart.
int32_t list_pop(LIST* list, void** data) {
    if (data != nullptr) *data = nullptr;
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    LIST_NODE* head = list->sentinel.next;
    if (head == &list->sentinel) return 0;
    if (data != nullptr) *data = head->data;
    return list_erase(list, head);
}

int32_t list_erase(LIST* list, LIST_NODE* node) {
    if (list == nullptr || node == nullptr) return ERR_INVALID_ARGUMENT;
    // The sentinel is part of the LIST itself and must never reach node_give.
    if (node == &list->sentinel) return ERR_CONTAINER_ERASE_END;
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node_give(node);
    --list->size;
    return 0;
}

int32_t list_clear(LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    LIST_NODE* n = list->sentinel.next;
    while (n != &list->sentinel) {
        // Read the link before the node is given back; its memory is no longer ours afterwards.
        LIST_NODE* next = n->next;
        node_give(n);
        n = next;
    }
    sentinel_reset(list);
    return 0;
}

// Exchanges the chains in constant time without allocating, so node pointers stay valid but now
// belong to the other list. All ends and sizes are read first because the first half overwrites a.
int32_t list_swap(LIST* a, LIST* b) {
    if (a == nullptr || b == nullptr) return ERR_INVALID_ARGUMENT;
    if (a == b) return 0;
    LIST_NODE* a_first = a->sentinel.next;
    LIST_NODE* a_last = a->sentinel.prev;
    const uint32_t a_size = a->size;
    const bool a_empty = a_first == &a->sentinel;
    LIST_NODE* b_first = b->sentinel.next;
    LIST_NODE* b_last = b->sentinel.prev;
    const uint32_t b_size = b->size;
    const bool b_empty = b_first == &b->sentinel;

    // With an empty b, b_first is b's own sentinel; linking it into a would tie the two lists
    // together.
    if (b_empty) {
        sentinel_reset(a);
    } else {
        a->sentinel.next = b_first;
        a->sentinel.prev = b_last;
        b_first->prev = &a->sentinel;
        b_last->next = &a->sentinel;
        a->size = b_size;
    }
    if (a_empty) {
        sentinel_reset(b);
    } else {
        b->sentinel.next = a_first;
        b->sentinel.prev = a_last;
        a_first->prev = &b->sentinel;
        a_last->next = &b->sentinel;
        b->size = a_size;
    }
    return 0;
}

int32_t list_cat(LIST* dst, LIST* src) {
    if (dst == nullptr || src == nullptr) return ERR_INVALID_ARGUMENT;
    // Joining a list to itself would double its size and then drop all its nodes in the reset.
    if (dst == src || src->sentinel.next == &src->sentinel) return 0;
    LIST_NODE* first = src->sentinel.next;
    LIST_NODE* last = src->sentinel.prev;
    LIST_NODE* tail = dst->sentinel.prev;
    tail->next = first;
    first->prev = tail;
    last->next = &dst->sentinel;
    dst->sentinel.prev = last;
    dst->size += src->size;
    // The nodes now hang in dst, so src is only reset; list_clear here would free them under dst.
    sentinel_reset(src);
    return 0;
}
