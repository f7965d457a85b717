// Self-sizing single-producer / single-consumer queue of pointers in a ring of
// links, and notice pipes.
//
// Ring layout: read_pos is the link before the oldest entry, write_pos the
// link of the newest; the queue is empty when both are the same link. The
// links after write_pos up to the link before read_pos are free. The producer
// alone writes write_pos and the `next` of write_pos and of free links; the
// consumer alone writes read_pos and the `next` of read_pos while the queue is
// not empty. Positions are published with release stores and read with
// acquire loads, so neither side ever changes a link the other may be using.
#include "msg_queue.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "errcode.h"
#include "mem_allocator.h"
#include "mpool.h"

namespace {

// Passes pointers from one producer thread to one consumer thread through a ring of links that
// grows and shrinks with use, and can pair the queue with a pipe that wakes the reader. Push fills
// the link after write_pos and moves write_pos onto it; pop reads the link after read_pos and
// either moves read_pos there or frees the link. Sizes are 16-bit differences of running counters.
// The adapt calls, one for each side, change the capacity that decides when pops free links. Links
// come from g_link_pool when it exists.
MPOOL* g_link_pool = nullptr;

template <typename T>
inline T ld(T& field) {
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
inline void st(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}
inline void bump(uint16_t& field, uint16_t by = 1) {
    std::atomic_ref<uint16_t>(field).fetch_add(by, std::memory_order_acq_rel);
}

int32_t link_take(MSG_LINK** out) {
    void* mem = nullptr;
    int32_t ret = g_link_pool != nullptr ? mpool_alloc(g_link_pool, &mem) : pw_raw_malloc(sizeof(MSG_LINK), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    MSG_LINK* l = static_cast<MSG_LINK*>(mem);
    l->entry = nullptr;
    l->next = nullptr;
    *out = l;
    return 0;
}

// With or without the pool, a link comes from pw_raw_malloc and goes back through pw_raw_free, so
// one taken before the pool existed can be given back after.
void link_give(MSG_LINK* l) {
    if (g_link_pool != nullptr)
        mpool_free(g_link_pool, l);
    else
        pw_raw_free(l);
}

// Entries as seen by the producer: pop count first, so that a link the
// consumer freed together with a pop is never counted as still there.
inline uint16_t entries_of(MSG_QUEUE* q) {
    const uint16_t pop = ld(q->pop_count);
    // The cast keeps the difference right across a counter wrap: push 3 and pop 65534 give 5
    // entries.
    return static_cast<uint16_t>(ld(q->push_count) - pop);
}
// The two links made by msg_queue_init are not counted, so the ring holds this number plus two.
inline uint16_t links_of(MSG_QUEUE* q) { return static_cast<uint16_t>(ld(q->links_added) - ld(q->links_freed)); }
// Once the queue runs, the producer side moves only upper_bound and the consumer side only
// lower_bound, so each can set the capacity without writing the other's field. With upper 16, a
// consumer that wants 24 stores 16 - 24 = 65528 as lower, and the 16-bit difference is 24.
inline uint16_t capacity_of(MSG_QUEUE* q) { return static_cast<uint16_t>(ld(q->upper_bound) - ld(q->lower_bound)); }

// Producer side: a new link right after write_pos.
int32_t add_link_after_write(MSG_QUEUE* q) {
    MSG_LINK* x = nullptr;
    int32_t ret = link_take(&x);
    if (ret != 0) return ret;
    MSG_LINK* w = q->write_pos;
    x->next = w->next;
    st(w->next, x);
    bump(q->links_added);
    return 0;
}

// Consumer side, queue not empty: a new link after read_pos, which becomes
// the new read_pos; the old read_pos joins the free links.
int32_t add_link_after_read(MSG_QUEUE* q) {
    MSG_LINK* x = nullptr;
    int32_t ret = link_take(&x);
    if (ret != 0) return ret;
    // In an empty queue read_pos is also write_pos, and its next belongs to the producer; hence
    // the precondition.
    MSG_LINK* r = q->read_pos;
    x->next = r->next;
    r->next = x;
    bump(q->links_added);
    st(q->read_pos, x);
    return 0;
}

int32_t push_entry(MSG_QUEUE* q, void* entry, bool grow) {
    if (q == nullptr || q->write_pos == nullptr) return ERR_INVALID_ARGUMENT;
    const uint16_t entries = entries_of(q);
    const uint16_t links = links_of(q);
    MSG_LINK* next = ld(q->write_pos->next);
    // Even when the counts leave room, the link after write_pos cannot be filled while it is
    // read_pos, because the consumer still follows that link's next.
    const bool ring_full = next == ld(q->read_pos);
    // Right after msg_queue_init both counts are 0, so a bounded push is refused until links have
    // been added; a growing push adds its own. After a reserve of 4, a fifth unpopped entry is
    // refused.
    if (entries == links || ring_full) {
        if (!grow) return ERR_MSG_QUEUE_FULL;
        int32_t ret = add_link_after_write(q);
        if (ret != 0) return ret;
        next = q->write_pos->next;
    }
    // The entry goes in before write_pos is released, so a consumer that sees the new position
    // also sees the entry.
    next->entry = entry;
    st(q->write_pos, next);
    bump(q->push_count);
    return 0;
}

int32_t pop_entry(MSG_QUEUE* q, void** entry, bool may_free) {
    if (entry == nullptr) return ERR_INVALID_ARGUMENT;
    *entry = nullptr;
    if (q == nullptr || q->read_pos == nullptr) return ERR_INVALID_ARGUMENT;
    MSG_LINK* r = q->read_pos;
    MSG_LINK* w = ld(q->write_pos);
    // Empty gives 0 with a null *entry, so a pushed null could not be told apart from an empty
    // queue.
    if (r == w) return 0;
    MSG_LINK* l = r->next;
    *entry = l->entry;
    if (may_free && l != w) {
        const uint16_t links = links_of(q);
        const uint16_t cap = capacity_of(q);
        const uint16_t entries = static_cast<uint16_t>(ld(q->push_count) - q->pop_count);
        // With capacity 4 and 8 links, the popped link leaves the ring and 7 remain, read_pos
        // staying where it is; repeated pops bring the ring down to size.
        if (links != 0 && (cap < links || cap < entries)) {
            // l is neither read_pos nor write_pos: only this side knows it.
            st(r->next, l->next);
            link_give(l);
            // Freed is counted before popped, the order entries_of relies on.
            bump(q->links_freed);
            bump(q->pop_count);
            return 0;
        }
    }
    st(q->read_pos, l);
    bump(q->pop_count);
    return 0;
}

}  // namespace

int32_t msg_queue_module_init(void) {
    if (g_link_pool != nullptr) return 0;
    return mpool_create(sizeof(MSG_LINK), 256, 0, &g_link_pool);
}

int32_t msg_queue_module_uninit(void) {
    if (g_link_pool != nullptr) {
        mpool_destroy(g_link_pool);
        g_link_pool = nullptr;
    }
    return 0;
}

// Overwrites the record without giving back links it held, so a live queue goes through
// msg_queue_destroy first. On failure both positions stay null, which push and pop refuse.
int32_t msg_queue_init(MSG_QUEUE* queue, uint32_t capacity) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    *queue = MSG_QUEUE{};
    const uint32_t cap = capacity < 2 ? 2 : (capacity > 0xFFFF ? 0xFFFF : capacity);
    queue->upper_bound = static_cast<uint16_t>(cap);
    queue->lower_bound = 0;
    MSG_LINK* a = nullptr;
    MSG_LINK* b = nullptr;
    int32_t ret = link_take(&a);
    if (ret != 0) return ret;
    ret = link_take(&b);
    if (ret != 0) {
        link_give(a);
        return ret;
    }
    a->next = b;
    b->next = a;
    queue->read_pos = a;
    queue->write_pos = a;
    return 0;
}

// Producer side. Links are only added: with 8 links and n = 4 the ring stays at 8, but the lower
// capacity makes later pops free the excess. On a failure the links added so far remain and the
// capacity is unchanged.
int32_t msg_queue_reserve(MSG_QUEUE* queue, uint32_t n) {
    if (queue == nullptr || queue->write_pos == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t target = n < 2 ? 2 : (n > 0xFFFF ? 0xFFFF : n);
    while (links_of(queue) < target) {
        int32_t ret = add_link_after_write(queue);
        if (ret != 0) return ret;
    }
    st(queue->upper_bound, static_cast<uint16_t>(ld(queue->lower_bound) + target));
    return 0;
}

int32_t msg_queue_push(MSG_QUEUE* queue, void* entry) { return push_entry(queue, entry, false); }

int32_t msg_queue_push_grow(MSG_QUEUE* queue, void* entry) { return push_entry(queue, entry, true); }

int32_t msg_queue_pop(MSG_QUEUE* queue, void** entry) { return pop_entry(queue, entry, true); }

int32_t msg_queue_pop_plain(MSG_QUEUE* queue, void** entry) { return pop_entry(queue, entry, false); }

int32_t msg_queue_last_link(MSG_QUEUE* queue, MSG_LINK** link) {
    if (queue == nullptr || link == nullptr) return ERR_INVALID_ARGUMENT;
    *link = ld(queue->write_pos);
    return 0;
}

// Consumer side, after a pop. Eleven calls in a row that find less than half the links in use
// halve the capacity through lower_bound: 16 links and 3 entries give 8, and later pops free the
// links. Eleven in a row without spare links make the ring grow by half. A call that fits neither
// case clears both streaks.
int32_t msg_queue_adapt_after_pop(MSG_QUEUE* queue) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    const uint16_t links = links_of(queue);
    const uint16_t entries = static_cast<uint16_t>(ld(queue->push_count) - queue->pop_count);
    if (links != 0 && entries + 1 < links) {
        st(queue->grow_streak, uint16_t{0});
        if (entries * 2 < links) {
            bump(queue->shrink_streak);
            if (ld(queue->shrink_streak) > 10) {
                const uint16_t cap = links / 2 < 2 ? 2 : static_cast<uint16_t>(links / 2);
                st(queue->lower_bound, static_cast<uint16_t>(ld(queue->upper_bound) - cap));
                st(queue->shrink_streak, uint16_t{0});
            }
        } else {
            st(queue->shrink_streak, uint16_t{0});
        }
        return 0;
    }
    st(queue->shrink_streak, uint16_t{0});
    bump(queue->grow_streak);
    if (ld(queue->grow_streak) > 10) {
        // 8 links aim for 12; with 1 link the division gives 1, which the next line lifts to 2.
        uint32_t target = static_cast<uint32_t>(links) * 3 / 2;
        if (target < static_cast<uint32_t>(links) + 1) target = static_cast<uint32_t>(links) + 1;
        if (target < 2) target = 2;
        if (target > 0xFFFF) target = 0xFFFF;
        // Links are added on this side only while an entry separates the two
        // positions; with an empty queue the growth waits for the next pop.
        if (queue->read_pos == ld(queue->write_pos)) return 0;
        while (links_of(queue) < target) {
            int32_t ret = add_link_after_read(queue);
            if (ret != 0) return ret;
        }
        st(queue->lower_bound, static_cast<uint16_t>(ld(queue->upper_bound) - target));
        st(queue->grow_streak, uint16_t{0});
    }
    return 0;
}

int32_t msg_queue_adapt_after_push(MSG_QUEUE* queue) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    const uint16_t entries = entries_of(queue);
    const uint16_t links = links_of(queue);
    if (entries * 2 < links) {
        bump(queue->shrink_streak);
        if (ld(queue->shrink_streak) <= 10) return 0;
        const uint16_t cap = links / 2 < 2 ? 2 : static_cast<uint16_t>(links / 2);
        st(queue->upper_bound, static_cast<uint16_t>(ld(queue->lower_bound) + cap));
        const uint16_t keep = cap > entries ? cap : entries;
        MSG_LINK* w = queue->write_pos;
        // The free links after write_pos belong to the producer, so it can release them at once:
        // 16 links and 3 entries end at 8. Reaching read_pos means none are left.
        while (links_of(queue) > keep) {
            MSG_LINK* n = w->next;
            if (n == ld(queue->read_pos)) break;
            st(w->next, n->next);
            link_give(n);
            bump(queue->links_freed);
        }
    }
    st(queue->shrink_streak, uint16_t{0});
    return 0;
}

// Both threads must be done with the queue. Entries still inside are dropped, not freed, so their
// owner has to take them out first. The cleared record makes a second call do nothing.
int32_t msg_queue_destroy(MSG_QUEUE* queue) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    MSG_LINK* start = queue->read_pos;
    if (start != nullptr) {
        MSG_LINK* n = start;
        do {
            MSG_LINK* next = n->next;
            link_give(n);
            n = next;
        } while (n != start && n != nullptr);
    }
    *queue = MSG_QUEUE{};
    return 0;
}

uint32_t msg_queue_entries(const MSG_QUEUE* queue) {
    return queue != nullptr ? entries_of(const_cast<MSG_QUEUE*>(queue)) : 0;
}
uint32_t msg_queue_links(const MSG_QUEUE* queue) {
    return queue != nullptr ? links_of(const_cast<MSG_QUEUE*>(queue)) : 0;
}
uint32_t msg_queue_capacity(const MSG_QUEUE* queue) {
    return queue != nullptr ? capacity_of(const_cast<MSG_QUEUE*>(queue)) : 0;
}

// ---- notices ----

int32_t notice_create(int* write_fd, int* read_fd) {
    if (write_fd == nullptr || read_fd == nullptr) return ERR_INVALID_ARGUMENT;
    int fds[2];
    // Non-blocking ends keep a signal from stalling on a full pipe and a drain from stalling on an
    // empty one.
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return errno;
    *read_fd = fds[0];
    *write_fd = fds[1];
    return 0;
}

int32_t notice_signal(int write_fd) {
    const char byte = '0';
    ssize_t n;
    do {
        n = write(write_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) return 0;
    return n < 0 ? errno : EIO;
}

int32_t notice_drain_one(int read_fd) {
    char byte;
    ssize_t n;
    do {
        n = read(read_fd, &byte, 1);
    } while (n < 0 && errno == EINTR);
    // An empty pipe or a read error also ends in 0; the queue, not the byte, tells whether there
    // is work.
    return 0;
}

int32_t notice_drain_all(int read_fd) {
    char bytes[512];
    ssize_t n;
    do {
        n = read(read_fd, bytes, sizeof bytes);
    } while (n < 0 && errno == EINTR);
    return 0;
}

int32_t notice_close(int write_fd, int read_fd) {
    if (write_fd >= 0) close(write_fd);
    if (read_fd >= 0 && read_fd != write_fd) close(read_fd);
    return 0;
}

int32_t msg_queue_with_notice_init(msg_queue_with_notice* queue, uint32_t capacity) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    // Both ends are marked unopened before anything can fail, so a destroy after a failed init
    // closes nothing.
    queue->write_fd = -1;
    queue->read_fd = -1;
    int32_t ret = msg_queue_init(&queue->queue, capacity);
    if (ret != 0) return ret;
    ret = notice_create(&queue->write_fd, &queue->read_fd);
    if (ret != 0) {
        msg_queue_destroy(&queue->queue);
        queue->write_fd = -1;
        queue->read_fd = -1;
    }
    return ret;
}

int32_t msg_queue_with_notice_push(msg_queue_with_notice* queue, void* entry) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    // The entry goes in before the signal, so a woken reader finds it.
    int32_t ret = msg_queue_push_grow(&queue->queue, entry);
    if (ret != 0) return ret;
    ret = notice_signal(queue->write_fd);
    // A full pipe already holds unread wake-ups: the reader wakes and finds
    // the entry, so the push stands.
    if (ret == EAGAIN || ret == EWOULDBLOCK) return 0;
    return ret;
}

int32_t msg_queue_with_notice_pop(msg_queue_with_notice* queue, void** entry) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    int32_t ret = msg_queue_pop(&queue->queue, entry);
    if (ret == 0 && *entry != nullptr) notice_drain_one(queue->read_fd);
    return ret;
}

int32_t msg_queue_with_notice_destroy(msg_queue_with_notice* queue) {
    if (queue == nullptr) return ERR_INVALID_ARGUMENT;
    msg_queue_destroy(&queue->queue);
    notice_close(queue->write_fd, queue->read_fd);
    queue->write_fd = -1;
    queue->read_fd = -1;
    return 0;
}
