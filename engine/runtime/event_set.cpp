// Descriptor table watched through epoll. A descriptor may sit in several
// slots; epoll holds one registration per descriptor with the union of the
// slots' interest, and each event is applied to every slot of its descriptor.
#include "event_set.h"

#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <unistd.h>

#include "errcode.h"
#include "mem_allocator.h"
#include "platform/log.h"

namespace {

// Keeps a fixed table of descriptor slots in step with one epoll instance and turns kernel events
// into ready bits per slot. Adding, modifying and removing change the table first and then call
// sync_fd, which reads the table again to decide what epoll should hold. event_set_wait clears and
// refills the ready bits, which event_set_next_ready and the three ready tests read until the next
// wait. Slots below first_free are in use, and no used slot lies above highest_used, which bounds
// the searches. The table has no lock of its own.
uint16_t interest_bits(uint32_t asked) {
    uint16_t bits = 0;
    if ((asked & EVENT_SET_ASK_READ) != 0) bits |= EVENT_INTEREST_READ;
    if ((asked & EVENT_SET_ASK_WRITE) != 0) bits |= EVENT_INTEREST_WRITE;
    if ((asked & EVENT_SET_ASK_ONE_WAITER) != 0 && (asked & EVENT_SET_ASK_READ) != 0) bits |= EVENT_INTEREST_ONE_WAITER;
    return bits;
}

// Union of the interest of every used slot holding fd.
uint16_t fd_interest(const PW_EVENT_SET* set, int fd) {
    uint16_t bits = 0;
    for (int32_t i = 0; i <= set->highest_used; ++i) {
        if (set->slots[i].fd == fd) bits |= set->slots[i].interest;
    }
    return bits;
}

// except_slot leaves one slot out of the search; -1 leaves none out.
bool fd_registered(const PW_EVENT_SET* set, int fd, int32_t except_slot) {
    for (int32_t i = 0; i <= set->highest_used; ++i) {
        if (i != except_slot && set->slots[i].fd == fd) return true;
    }
    return false;
}

// Brings the kernel registration of fd in line with its slots' interest.
// `was_registered` tells whether epoll already holds fd.
int32_t sync_fd(PW_EVENT_SET* set, int fd, bool was_registered) {
    // Both are read after the caller has changed the table. still_used is kept apart from bits
    // because a used slot may ask for nothing: its descriptor then stays registered with no
    // interest, and epoll can still report errors and hang-ups on it.
    const uint16_t bits = fd_interest(set, fd);
    const bool still_used = fd_registered(set, fd, -1);
    if (!still_used) {
        // The result is ignored: closing a descriptor may already have taken it out of epoll.
        if (was_registered) epoll_ctl(set->kq, EPOLL_CTL_DEL, fd, nullptr);
        return 0;
    }
    struct epoll_event ev;
    std::memset(&ev, 0, sizeof ev);
    // event_set_wait gets this number back and matches it against the slots.
    ev.data.fd = fd;
    if ((bits & EVENT_INTEREST_READ) != 0) ev.events |= EPOLLIN | EPOLLRDHUP;
    if ((bits & EVENT_INTEREST_WRITE) != 0) ev.events |= EPOLLOUT;
    if ((bits & EVENT_INTEREST_ONE_WAITER) != 0) {
        // The kernel takes this mark on an add only, and not with EPOLLRDHUP.
        ev.events = (ev.events & ~static_cast<uint32_t>(EPOLLRDHUP)) | EPOLLEXCLUSIVE;
        // An add of a descriptor that epoll already holds would fail with EEXIST.
        if (was_registered) epoll_ctl(set->kq, EPOLL_CTL_DEL, fd, nullptr);
        if (epoll_ctl(set->kq, EPOLL_CTL_ADD, fd, &ev) == 0) return 0;
        if (errno != EINVAL) return errno;
        // A kernel without the mark (before 4.5): every waiter wakes.
        ev.events &= ~static_cast<uint32_t>(EPOLLEXCLUSIVE);
        return epoll_ctl(set->kq, EPOLL_CTL_ADD, fd, &ev) == 0 ? 0 : errno;
    }
    int rc = epoll_ctl(set->kq, was_registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    // Table and kernel can disagree: a descriptor closed and opened again under the same number is
    // gone from epoll, so the change fails with ENOENT and an add follows. The next line covers
    // the reverse case.
    if (rc != 0 && errno == ENOENT && was_registered) rc = epoll_ctl(set->kq, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && errno == EEXIST && !was_registered) rc = epoll_ctl(set->kq, EPOLL_CTL_MOD, fd, &ev);
    return rc == 0 ? 0 : errno;
}

// With a descriptor in several slots, the lowest one is found.
int32_t find_slot(const PW_EVENT_SET* set, int fd) {
    for (int32_t i = 0; i <= set->highest_used; ++i) {
        if (set->slots[i].fd == fd) return i;
    }
    return -1;
}

bool slot_ok(const PW_EVENT_SET* set, int32_t slot) { return set != nullptr && slot >= 0 && slot < set->capacity; }

}  // namespace

int32_t event_set_create(int32_t capacity, PW_EVENT_SET** out) {
    if (out == nullptr || capacity <= 0) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(PW_EVENT_SET), &mem);
    if (ret != 0) return ret;
    PW_EVENT_SET* set = static_cast<PW_EVENT_SET*>(mem);
    std::memset(set, 0, sizeof *set);
    // Zeroing left 0, which is a valid descriptor number; -1 means no queue yet.
    set->kq = -1;
    // Null from the start, so the common failure path never hands an indeterminate pointer to
    // pw_free.
    void* slots = nullptr;
    void* users = nullptr;
    ret = pw_malloc(sizeof(PW_EVENT_SLOT) * static_cast<size_t>(capacity), &slots);
    if (ret == 0) ret = pw_malloc(sizeof(void*) * static_cast<size_t>(capacity), &users);
    if (ret == 0) {
        set->kq = epoll_create1(EPOLL_CLOEXEC);
        if (set->kq < 0) ret = errno;
    }
    // *out keeps the null stored at the top. The epoll descriptor needs no close here, because
    // creating it is the last step that can fail.
    if (ret != 0) {
        pw_free(slots);
        pw_free(users);
        pw_free(set);
        return ret;
    }
    set->capacity = capacity;
    set->first_free = 0;
    set->highest_used = -1;
    set->slots = static_cast<PW_EVENT_SLOT*>(slots);
    set->user_values = static_cast<void**>(users);
    for (int32_t i = 0; i < capacity; ++i) {
        set->slots[i].fd = -1;
        set->slots[i].interest = 0;
        set->slots[i].ready = 0;
        set->user_values[i] = nullptr;
    }
    *out = set;
    return 0;
}

// Closes only the epoll descriptor; the watched descriptors and the user values remain the
// caller's to release.
int32_t event_set_destroy(PW_EVENT_SET* set) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    if (set->kq >= 0) close(set->kq);
    pw_free(set->slots);
    pw_free(set->user_values);
    pw_free(set);
    return 0;
}

// first_free reaches capacity only when no slot is free. A null set counts as not full.
int32_t event_set_is_full(const PW_EVENT_SET* set) {
    return set != nullptr && set->first_free >= set->capacity ? 1 : 0;
}

// Fills the lowest free slot. Its number is not returned: modify and remove accept -1 and look it
// up by descriptor. A descriptor already in the table gets a further slot, with its own interest
// and user value.
int32_t event_set_add(PW_EVENT_SET* set, int fd, uint32_t interest, void* user) {
    if (set == nullptr || fd < 0) return ERR_INVALID_ARGUMENT;
    if (set->first_free >= set->capacity) return ERR_EVENT_SET_FULL;
    const int32_t slot = set->first_free;
    // Asked before the slot is filled, or the new slot itself would count as an existing
    // registration.
    const bool was_registered = fd_registered(set, fd, -1);
    PW_EVENT_SLOT& s = set->slots[slot];
    s.fd = fd;
    s.interest = interest_bits(interest);
    s.ready = 0;
    // Raised before sync_fd, whose searches stop at highest_used and would miss the new slot.
    if (slot > set->highest_used) set->highest_used = slot;
    int32_t ret = sync_fd(set, fd, was_registered);
    if (ret != 0) {
        // The slot stays free when the kernel refuses the descriptor.
        s.fd = -1;
        s.interest = 0;
        while (set->highest_used >= 0 && set->slots[set->highest_used].fd < 0) --set->highest_used;
        return ret;
    }
    set->user_values[slot] = user;
    // Lower slots are all in use, so the search starts above: with 0 and 2 used, filling 1 moves
    // first_free to 3.
    int32_t next = slot + 1;
    while (next < set->capacity && set->slots[next].fd >= 0) ++next;
    set->first_free = next;
    return 0;
}

int32_t event_set_modify(PW_EVENT_SET* set, int32_t slot, int fd, uint32_t interest, void* user) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    if (slot == -1) slot = find_slot(set, fd);
    // A given slot must still hold fd, so an old slot number now used for another descriptor is
    // refused.
    if (slot < 0 || !slot_ok(set, slot) || set->slots[slot].fd < 0 || set->slots[slot].fd != fd)
        return ERR_EVENT_SET_FD_ABSENT;
    set->slots[slot].interest = interest_bits(interest);
    set->user_values[slot] = user;
    // The new interest and user value stay in the slot even when the kernel reports an error.
    return sync_fd(set, fd, true);
}

int32_t event_set_remove(PW_EVENT_SET* set, int32_t slot, int fd) {
    if (set == nullptr) return ERR_INVALID_ARGUMENT;
    if (slot == -1) slot = find_slot(set, fd);
    if (slot < 0 || !slot_ok(set, slot) || set->slots[slot].fd < 0 || set->slots[slot].fd != fd)
        return ERR_EVENT_SET_FD_ABSENT;
    PW_EVENT_SLOT& s = set->slots[slot];
    s.fd = -1;
    s.interest = 0;
    s.ready = 0;
    set->user_values[slot] = nullptr;
    // The slot is already empty, so sync_fd sees only the others: it drops the registration with
    // the last slot, or narrows it to what remains. The result is ignored, and the slot is freed
    // either way.
    sync_fd(set, fd, true);
    if (slot < set->first_free) set->first_free = slot;
    // Steps over slots freed earlier: with 0 and 3 used, removing 3 brings highest_used down to 0.
    if (slot == set->highest_used) {
        while (set->highest_used >= 0 && set->slots[set->highest_used].fd < 0) --set->highest_used;
    }
    return 0;
}

int32_t event_set_wait(PW_EVENT_SET* set, int32_t ms) {
    if (set == nullptr) return -EINVAL;
    int32_t watched = 0;
    for (int32_t i = 0; i <= set->highest_used; ++i) {
        PW_EVENT_SLOT& s = set->slots[i];
        // Old results go first, so a timeout leaves no slot ready.
        s.ready = 0;
        if (s.fd < 0) continue;
        if (s.interest == 0)
            LOG_DEBUG("event_set", "an empty event, fd:%d", s.fd);
        else
            ++watched;
    }
    // Returns at once even for ms < 0, as no slot asks for an event.
    if (watched == 0) return 0;
    constexpr int32_t kBatch = 256;
    struct epoll_event events[kBatch];
    // Descriptors beyond the batch are not lost: registrations are level-triggered, so a later
    // wait reports them again.
    const int max_events = watched < kBatch ? watched : kBatch;
    int n;
    do {
        n = epoll_wait(set->kq, events, max_events, ms < 0 ? -1 : ms);
    } while (n < 0 && errno == EINTR && ms < 0);
    // An interrupted wait with a time limit looks like a timeout; one without a limit was
    // restarted above.
    if (n < 0) return errno == EINTR ? 0 : -errno;
    for (int k = 0; k < n; ++k) {
        const int fd = events[k].data.fd;
        const uint32_t ev = events[k].events;
        const bool failed = (ev & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
        // One event may mark several slots, yet n counts it once, so n can be lower than the
        // number of ready slots.
        for (int32_t i = 0; i <= set->highest_used; ++i) {
            PW_EVENT_SLOT& s = set->slots[i];
            if (s.fd != fd) continue;
            // An error or hang-up also counts as writable, so a write-only slot wakes up for it.
            if ((s.interest & EVENT_INTEREST_WRITE) != 0 && (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0)
                s.ready |= EVENT_READY_WRITE;
            if ((s.interest & EVENT_INTEREST_READ) != 0) {
                // Error and end of stream outrank readability: EPOLLIN together with EPOLLRDHUP
                // sets the error bit alone.
                if (failed)
                    s.ready |= EVENT_READY_ERROR;
                else if ((ev & EPOLLIN) != 0)
                    s.ready |= EVENT_READY_READ;
            }
        }
    }
    return n;
}

int32_t event_set_next_ready(const PW_EVENT_SET* set, int32_t* slot) {
    if (set == nullptr || slot == nullptr) return ERR_INVALID_ARGUMENT;
    // The search resumes after *slot, and values below -1 count as -1. *slot keeps its value when
    // nothing is found.
    for (int32_t i = (*slot < -1 ? -1 : *slot) + 1; i <= set->highest_used; ++i) {
        if (set->slots[i].fd > 0 && set->slots[i].ready != 0) {
            *slot = i;
            return 0;
        }
    }
    return ERR_EVENT_SET_NO_READY;
}

// A free slot yields null.
int32_t event_set_user(const PW_EVENT_SET* set, int32_t slot, void** user) {
    if (!slot_ok(set, slot) || user == nullptr) return ERR_INVALID_ARGUMENT;
    *user = set->user_values[slot];
    return 0;
}

int32_t event_set_is_error(const PW_EVENT_SET* set, int32_t slot) {
    return slot_ok(set, slot) && (set->slots[slot].ready & EVENT_READY_ERROR_MASK) != 0 ? 1 : 0;
}

int32_t event_set_is_readable(const PW_EVENT_SET* set, int32_t slot) {
    return slot_ok(set, slot) && (set->slots[slot].ready & EVENT_READY_READ) != 0 ? 1 : 0;
}

int32_t event_set_is_writable(const PW_EVENT_SET* set, int32_t slot) {
    return slot_ok(set, slot) && (set->slots[slot].ready & EVENT_READY_WRITE) != 0 ? 1 : 0;
}

// A timeout, a failed wait and a null set all return 0. Ready slots beyond max are not kept for
// the next call, which waits afresh.
int32_t notice_set_wait(PW_EVENT_SET* set, int32_t max, void** values, int32_t ms) {
    if (set == nullptr || (max > 0 && values == nullptr)) return 0;
    if (event_set_wait(set, ms) <= 0) return 0;
    int32_t count = 0;
    int32_t slot = -1;
    while (count < max && event_set_next_ready(set, &slot) == 0) values[count++] = set->user_values[slot];
    return count;
}
