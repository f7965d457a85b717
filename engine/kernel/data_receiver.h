// Data receiver: received data held in memory until it is written, as buffer
// nodes sorted by position plus the received and waiting range lists. The
// file record (file_info_flush) decides when the buffers go to the file.
//
// Buffers inside the nodes come from the data buffer pool and go back to it
// through data_buffer_free. Engine thread only; no locks.
#pragma once

#include <cstdint>

#include "engine/kernel/data_buffer.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"

// One buffer of received data (also a read request: range, length, buffer).
struct RANGE_DATA_BUFFER {
    RANGE range;
    uint32_t data_length;    // bytes of data (whole units except at the file end)
    uint32_t buffer_length;  // size of the buffer, for returning it to the pool
    char* buffer;
};

struct DATA_RECEIVER {
    RANGE_LIST received;  // every unit that arrived (in memory or written)
    RANGE_LIST waiting;   // units in a buffer not yet handed to the file manager
    LIST buffers;         // RANGE_DATA_BUFFER nodes, ascending by range index
};

// Settings: "data_receiver.max_flush_unit_num" (128, units that must wait in
// memory before an unforced flush writes anything; applied by the file
// record) and "data_receiver.min_alloc_range_data_buffer_num" (128, the node
// count). Nodes come from the engine allocator.
int32_t data_receiver_load_settings(void);

// A cleared node; 0, 1624 for a null out, 1025.
int32_t data_receiver_alloc_buffer_node(RANGE_DATA_BUFFER** out);
// Frees the node, not its buffer; 0.
int32_t data_receiver_free_buffer_node(RANGE_DATA_BUFFER* node);

// ---- lists of buffer nodes, ascending by range index ----
int32_t data_receiver_buffer_list_init(LIST* list);
// A new node inserted before the first node with a larger index; 0 or 1025
// (the caller keeps the buffer then).
int32_t data_receiver_buffer_list_add(LIST* list, const RANGE* range, char* buffer, uint32_t data_length,
                                      uint32_t buffer_length);
// Moves every node of other into list, each before the first node whose
// index is not smaller; other ends empty.
int32_t data_receiver_buffer_list_merge(LIST* list, LIST* other);
// Frees every node but not the buffers; 0.
int32_t data_receiver_buffer_list_clear(LIST* list);
// Frees every node and returns every buffer to the pool; 0.
int32_t data_receiver_buffer_list_free_all(LIST* list);
// Removes every node overlapping range (its buffer returned, the node freed)
// and adds the removed ranges to out (may be null); 0.
int32_t data_receiver_drop_overlapping(LIST* list, const RANGE* range, RANGE_LIST* out);

// ---- the receiver ----
int32_t data_receiver_init(DATA_RECEIVER* receiver);
// Frees all nodes and buffers and clears both lists; 0.
int32_t data_receiver_uninit(DATA_RECEIVER* receiver);
// Node added; the range joins received and waiting. 0, or 1025 with nothing
// changed (the caller keeps the buffer).
int32_t data_receiver_add(DATA_RECEIVER* receiver, const RANGE* range, char* buffer, uint32_t data_length,
                          uint32_t buffer_length);
// The buffers overlapping range are dropped; their ranges leave received and waiting.
int32_t data_receiver_drop_range(DATA_RECEIVER* receiver, const RANGE* range);
// Every node moves to the end of out; waiting is cleared.
int32_t data_receiver_take_all(DATA_RECEIVER* receiver, LIST* out);
// range leaves received (a zero-length range does nothing).
int32_t data_receiver_unreceive(DATA_RECEIVER* receiver, const RANGE* range);
// Every node whose range is no longer wholly received is removed with its
// buffer, its range leaving waiting.
int32_t data_receiver_drop_unreceived(DATA_RECEIVER* receiver);
// 1 when one received run covers range.
int32_t data_receiver_is_received(DATA_RECEIVER* receiver, const RANGE* range);
// Appends (without removing) every node of buffers overlapping range; -1 for
// a missing argument, else 0.
int32_t data_receiver_collect(LIST* buffers, const RANGE* range, LIST* out);
