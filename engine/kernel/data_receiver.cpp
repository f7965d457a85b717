/*
 * Holds downloaded buffers in an index-sorted list until they are taken, beside two range lists:
 * received for what has arrived, waiting for what still sits in a buffer here. Adding data updates
 * all three or none. Taking the buffers empties the list and waiting but leaves received, so those
 * units still count as present. A node and the buffer it points to have separate lifetimes, so
 * each removal path either frees both or frees the node and leaves the buffer to its owner.
 */
#include "engine/kernel/data_receiver.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"

namespace {

// The buffer must go first, because its length and pointer are stored in the node. A node without
// a buffer is simply freed.
void release_node(RANGE_DATA_BUFFER* node) {
    if (node->buffer != nullptr) data_buffer_free(node->buffer_length, &node->buffer);
    data_receiver_free_buffer_node(node);
}

// Inserts the node before the first node with a larger index.
int32_t insert_sorted(LIST* list, RANGE_DATA_BUFFER* node, bool before_not_smaller) {
    LIST_NODE* n = list->sentinel.next;
    for (; n != &list->sentinel; n = n->next) {
        const uint32_t idx = static_cast<RANGE_DATA_BUFFER*>(n->data)->range.index;
        // The flag decides the place among equal indexes. With nodes at 0, 16, 32 and a new one at
        // 16, false stops at 32 and puts it after the old 16; true stops at the old 16 and puts it
        // in front.
        if (before_not_smaller ? idx >= node->range.index : idx > node->range.index) break;
    }
    // If no node stopped the loop, n is the sentinel and the new node goes last; this also covers
    // an empty list.
    return list_insert(list, node, n);
}

// Unlinks and frees the node of range holding buffer (the buffer stays the caller's).
void remove_node_of(LIST* list, const RANGE* range, const char* buffer) {
    // Searching from the tail finds the newest node first among equal indexes, since adding places
    // a node after its equals.
    for (LIST_NODE* n = list->sentinel.prev; n != &list->sentinel; n = n->prev) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        // Range alone is not enough: two nodes may carry the same range, and only the one with the
        // caller's buffer may go.
        if (node->buffer == buffer && node->range.index == range->index && node->range.num == range->num) {
            list_erase(list, n);
            data_receiver_free_buffer_node(node);
            return;
        }
    }
}

}  // namespace

int32_t data_receiver_load_settings(void) {
    int32_t flush_units = 128;
    settings_get_int("data_receiver.max_flush_unit_num", &flush_units);
    int32_t nodes = 128;
    settings_get_int("data_receiver.min_alloc_range_data_buffer_num", &nodes);
    return 0;
}

int32_t data_receiver_alloc_buffer_node(RANGE_DATA_BUFFER** out) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    if (pw_malloc(sizeof(RANGE_DATA_BUFFER), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    *out = static_cast<RANGE_DATA_BUFFER*>(mem);
    **out = RANGE_DATA_BUFFER{};
    return 0;
}

int32_t data_receiver_free_buffer_node(RANGE_DATA_BUFFER* node) {
    if (node != nullptr) pw_free(node);
    return 0;
}

int32_t data_receiver_buffer_list_init(LIST* list) { return list_init(list); }

int32_t data_receiver_buffer_list_add(LIST* list, const RANGE* range, char* buffer, uint32_t data_length,
                                      uint32_t buffer_length) {
    if (list == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_DATA_BUFFER* node = nullptr;
    int32_t ret = data_receiver_alloc_buffer_node(&node);
    if (ret != 0) return ret;
    node->range = *range;
    node->data_length = data_length;
    node->buffer_length = buffer_length;
    node->buffer = buffer;
    ret = insert_sorted(list, node, false);
    if (ret != 0) {
        // Only the node is freed; the buffer still belongs to the caller after a failed add.
        data_receiver_free_buffer_node(node);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// Nodes are moved, not copied, so their buffers change lists with them. The two lists must be
// different ones, or each popped node would return to the list being emptied.
int32_t data_receiver_buffer_list_merge(LIST* list, LIST* other) {
    if (list == nullptr || other == nullptr) return ERR_INVALID_ARGUMENT;
    void* data = nullptr;
    while (list_size(other) > 0 && list_pop(other, &data) == 0) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(data);
        // Without a list node to hold it the buffer can only go back to the pool.
        if (insert_sorted(list, node, true) != 0) release_node(node);
    }
    return 0;
}

int32_t data_receiver_buffer_list_clear(LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    void* data = nullptr;
    while (list_size(list) > 0 && list_pop(list, &data) == 0) {
        data_receiver_free_buffer_node(static_cast<RANGE_DATA_BUFFER*>(data));
    }
    return 0;
}

int32_t data_receiver_buffer_list_free_all(LIST* list) {
    if (list == nullptr) return ERR_INVALID_ARGUMENT;
    void* data = nullptr;
    while (list_size(list) > 0 && list_pop(list, &data) == 0) {
        release_node(static_cast<RANGE_DATA_BUFFER*>(data));
    }
    return 0;
}

// Nodes are dropped whole, even on a partial overlap: range {8,4} against a node {0,16} removes
// all 16 units and reports {0,16} in out, so the caller learns what was really lost.
int32_t data_receiver_drop_overlapping(LIST* list, const RANGE* range, RANGE_LIST* out) {
    if (list == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    LIST_NODE* n = list->sentinel.next;
    while (n != &list->sentinel) {
        // The successor is read now because n may be erased below.
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        if (range_overlaps(&node->range, range)) {
            // The range has to be recorded before release_node frees the node that holds it.
            if (out != nullptr) range_list_add(out, &node->range, nullptr, nullptr);
            list_erase(list, n);
            release_node(node);
        }
        n = next;
    }
    return 0;
}

int32_t data_receiver_init(DATA_RECEIVER* receiver) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_init(&receiver->received);
    range_list_init(&receiver->waiting);
    return list_init(&receiver->buffers);
}

int32_t data_receiver_uninit(DATA_RECEIVER* receiver) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    // Only buffers still in the list are freed here; nodes moved out by data_receiver_take_all
    // belong to whoever took them.
    data_receiver_buffer_list_free_all(&receiver->buffers);
    range_list_clear(&receiver->received);
    range_list_clear(&receiver->waiting);
    return 0;
}

int32_t data_receiver_add(DATA_RECEIVER* receiver, const RANGE* range, char* buffer, uint32_t data_length,
                          uint32_t buffer_length) {
    if (receiver == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // The node goes in first, so a failure here returns with both range lists untouched.
    int32_t ret = data_receiver_buffer_list_add(&receiver->buffers, range, buffer, data_length, buffer_length);
    if (ret != 0) return ret;
    ret = range_list_add(&receiver->received, range, nullptr, nullptr);
    if (ret == 0) {
        ret = range_list_add(&receiver->waiting, range, nullptr, nullptr);
        // Rare: the units leave received again and are simply fetched once more.
        if (ret != 0) range_list_delete(&receiver->received, range, nullptr, nullptr);
    }
    if (ret != 0) {
        // The caller keeps the buffer on failure, so no node may go on pointing to it.
        remove_node_of(&receiver->buffers, range, buffer);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// What leaves the range lists is the dropped nodes' ranges, not the argument. With node {0,16} in
// memory and units 16 to 23 already taken, dropping {8,16} removes {0,16} and leaves 16 to 23
// received.
int32_t data_receiver_drop_range(DATA_RECEIVER* receiver, const RANGE* range) {
    if (receiver == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST dropped;
    range_list_init(&dropped);
    data_receiver_drop_overlapping(&receiver->buffers, range, &dropped);
    range_list_delete_list(&receiver->received, &dropped);
    range_list_delete_list(&receiver->waiting, &dropped);
    range_list_clear(&dropped);
    return 0;
}

int32_t data_receiver_take_all(DATA_RECEIVER* receiver, LIST* out) {
    if (receiver == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The nodes are appended without sorting, so an out list that already holds nodes may lose its
    // ascending order; data_receiver_buffer_list_merge keeps it.
    list_cat(out, &receiver->buffers);
    range_list_clear(&receiver->waiting);
    return 0;
}

// Only received changes. Buffers in memory and their waiting ranges stay until
// data_receiver_drop_unreceived removes them.
int32_t data_receiver_unreceive(DATA_RECEIVER* receiver, const RANGE* range) {
    if (receiver == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    if (range->num == 0) return 0;
    return range_list_delete(&receiver->received, range, nullptr, nullptr);
}

int32_t data_receiver_drop_unreceived(DATA_RECEIVER* receiver) {
    if (receiver == nullptr) return ERR_INVALID_ARGUMENT;
    LIST_NODE* n = receiver->buffers.sentinel.next;
    while (n != &receiver->buffers.sentinel) {
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        // One missing unit is enough: after {4,2} is unreceived, a node {0,16} fails this test and
        // goes whole.
        if (!range_list_contains(&receiver->received, &node->range)) {
            range_list_delete(&receiver->waiting, &node->range, nullptr, nullptr);
            list_erase(&receiver->buffers, n);
            release_node(node);
        }
        n = next;
    }
    return 0;
}

// A null argument counts as not received rather than giving an error code. Partial cover is also
// 0: with units 0 to 14 received, {0,16} gives 0.
int32_t data_receiver_is_received(DATA_RECEIVER* receiver, const RANGE* range) {
    if (receiver == nullptr || range == nullptr) return 0;
    return range_list_contains(&receiver->received, range) ? 1 : 0;
}

int32_t data_receiver_collect(LIST* buffers, const RANGE* range, LIST* out) {
    if (buffers == nullptr || range == nullptr || out == nullptr) return ERR_GENERIC;
    for (LIST_NODE* n = buffers->sentinel.next; n != &buffers->sentinel; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        // The same node now sits in both lists and buffers still owns it, so out must not be
        // emptied with the functions that free nodes.
        if (range_overlaps(&node->range, range)) list_push(out, node);
    }
    return 0;
}
