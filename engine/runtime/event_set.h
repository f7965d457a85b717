// Table of descriptors watched through the kernel event queue (epoll).
#pragma once

#include <cstdint>

// Interest asked of event_set_add / event_set_modify.
constexpr uint32_t EVENT_SET_ASK_READ = 1;   // bit 0
constexpr uint32_t EVENT_SET_ASK_WRITE = 2;  // bit 1
// With EVENT_SET_ASK_READ, on a descriptor that several sets of several
// threads watch (a shared notice): each event wakes one of the threads that
// wait, not all of them (EPOLLEXCLUSIVE). Given when the descriptor is added;
// end of stream is not reported apart from readability.
constexpr uint32_t EVENT_SET_ASK_ONE_WAITER = 4;  // bit 2

// Slot interest and ready bits.
constexpr uint16_t EVENT_INTEREST_READ = 1;
constexpr uint16_t EVENT_INTEREST_WRITE = 4;
constexpr uint16_t EVENT_INTEREST_ONE_WAITER = 2;
constexpr uint16_t EVENT_READY_READ = 1;
constexpr uint16_t EVENT_READY_WRITE = 4;
constexpr uint16_t EVENT_READY_ERROR = 8;  // error or end of stream
constexpr uint16_t EVENT_READY_ERROR_MASK = 8 | 16 | 32;

struct PW_EVENT_SLOT {
    int32_t fd;         // -1 free
    uint16_t interest;  // 1 read, 4 write
    uint16_t ready;     // 1 readable, 4 writable, 8 error or end of stream
};

struct PW_EVENT_SET {
    int kq;                // kernel event queue descriptor
    int32_t capacity;      // number of slots
    int32_t first_free;    // first free slot
    int32_t highest_used;  // -1 when none
    PW_EVENT_SLOT* slots;
    void** user_values;
};

int32_t event_set_create(int32_t capacity, PW_EVENT_SET** set);
int32_t event_set_destroy(PW_EVENT_SET* set);
int32_t event_set_is_full(const PW_EVENT_SET* set);
int32_t event_set_add(PW_EVENT_SET* set, int fd, uint32_t interest, void* user);
int32_t event_set_modify(PW_EVENT_SET* set, int32_t slot, int fd, uint32_t interest, void* user);
int32_t event_set_remove(PW_EVENT_SET* set, int32_t slot, int fd);
// Returns the kernel's event count (negative error number on failure); ms < 0 waits without limit.
int32_t event_set_wait(PW_EVENT_SET* set, int32_t ms);
// From *slot + 1 (start with -1); 2351 when none is left.
int32_t event_set_next_ready(const PW_EVENT_SET* set, int32_t* slot);
int32_t event_set_user(const PW_EVENT_SET* set, int32_t slot, void** user);
int32_t event_set_is_error(const PW_EVENT_SET* set, int32_t slot);
int32_t event_set_is_readable(const PW_EVENT_SET* set, int32_t slot);
int32_t event_set_is_writable(const PW_EVENT_SET* set, int32_t slot);
// Waits, then writes the user values of up to max ready slots; returns how many were written.
int32_t notice_set_wait(PW_EVENT_SET* set, int32_t max, void** values, int32_t ms);
