// Data receiver: received data held in memory until it is written, as buffer
// nodes sorted by position plus the received and waiting range lists.
//
// Buffers inside the nodes come from the engine's data buffer pool and go
// back to it through data_buffer_free.
#pragma once

#include <cstdint>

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

// Returns a buffer to the data buffer pool; buf := null. A stand-in that frees
// through the engine allocator is linked when the pool module is absent.
int32_t data_buffer_free(uint32_t len, char** buf);

int32_t data_receiver_alloc_buffer_node(RANGE_DATA_BUFFER** out);
int32_t data_receiver_free_buffer_node(RANGE_DATA_BUFFER* node);
int32_t data_receiver_buffer_list_init(LIST* list);
int32_t data_receiver_buffer_list_add(LIST* list, const RANGE* range, char* buffer, uint32_t data_length,
                                      uint32_t buffer_length);
int32_t data_receiver_buffer_list_merge(LIST* list, LIST* other);
int32_t data_receiver_buffer_list_clear(LIST* list);
int32_t data_receiver_buffer_list_free_all(LIST* list);
int32_t data_receiver_drop_overlapping(LIST* list, const RANGE* range, RANGE_LIST* out);

int32_t data_receiver_init(DATA_RECEIVER* receiver);
int32_t data_receiver_uninit(DATA_RECEIVER* receiver);
int32_t data_receiver_add(DATA_RECEIVER* receiver, const RANGE* range, char* buffer, uint32_t data_length,
                          uint32_t buffer_length);
int32_t data_receiver_drop_range(DATA_RECEIVER* receiver, const RANGE* range);
int32_t data_receiver_take_all(DATA_RECEIVER* receiver, LIST* out);
int32_t data_receiver_unreceive(DATA_RECEIVER* receiver, const RANGE* range);
int32_t data_receiver_drop_unreceived(DATA_RECEIVER* receiver);
int32_t data_receiver_is_received(DATA_RECEIVER* receiver, const RANGE* range);
int32_t data_receiver_collect(LIST* buffers, const RANGE* range, LIST* out);
