// Self-sizing FIFO of pointers kept in a ring of links, and notice pipes.
// One producer thread and one consumer thread at a time.
#pragma once

#include <cstdint>

struct MSG_LINK {
    void* entry;
    MSG_LINK* next;
};

struct MSG_QUEUE {
    MSG_LINK* read_pos;   // the link before the oldest entry (consumer side)
    MSG_LINK* write_pos;  // the link of the newest entry (producer side)
    uint16_t push_count;
    uint16_t pop_count;
    uint16_t links_added;
    uint16_t links_freed;
    uint16_t upper_bound;
    uint16_t lower_bound;
    uint16_t shrink_streak;
    uint16_t grow_streak;
};

// A queue followed by its notice's write and read ends.
struct msg_queue_with_notice {
    MSG_QUEUE queue;
    int write_fd;
    int read_fd;
};

// Process-wide pool of links (created by the platform start).
int32_t msg_queue_module_init(void);
int32_t msg_queue_module_uninit(void);

int32_t msg_queue_init(MSG_QUEUE* queue, uint32_t capacity);
int32_t msg_queue_reserve(MSG_QUEUE* queue, uint32_t n);
int32_t msg_queue_push(MSG_QUEUE* queue, void* entry);       // bounded: 1124 when full
int32_t msg_queue_push_grow(MSG_QUEUE* queue, void* entry);  // unbounded
int32_t msg_queue_pop(MSG_QUEUE* queue, void** entry);       // *entry = null when empty
int32_t msg_queue_pop_plain(MSG_QUEUE* queue, void** entry);
int32_t msg_queue_last_link(MSG_QUEUE* queue, MSG_LINK** link);
int32_t msg_queue_adapt_after_pop(MSG_QUEUE* queue);
int32_t msg_queue_adapt_after_push(MSG_QUEUE* queue);
int32_t msg_queue_destroy(MSG_QUEUE* queue);
// Sizes (16-bit differences): entries = push - pop, links = added - freed,
// capacity = upper - lower.
uint32_t msg_queue_entries(const MSG_QUEUE* queue);
uint32_t msg_queue_links(const MSG_QUEUE* queue);
uint32_t msg_queue_capacity(const MSG_QUEUE* queue);

// Notices: a non-blocking pipe used as a wake-up signal.
int32_t notice_create(int* write_fd, int* read_fd);
int32_t notice_signal(int write_fd);
int32_t notice_drain_one(int read_fd);
// Takes every waiting byte (up to 512) in one read. Only for a notice with a
// single consumer, which then empties its queue before it waits again.
int32_t notice_drain_all(int read_fd);
int32_t notice_close(int write_fd, int read_fd);

int32_t msg_queue_with_notice_init(msg_queue_with_notice* queue, uint32_t capacity);
// Pushes (growing) and signals; a failed signal fails the push.
int32_t msg_queue_with_notice_push(msg_queue_with_notice* queue, void* entry);
// Pops and, when an entry came out, drains one notice byte.
int32_t msg_queue_with_notice_pop(msg_queue_with_notice* queue, void** entry);
int32_t msg_queue_with_notice_destroy(msg_queue_with_notice* queue);
