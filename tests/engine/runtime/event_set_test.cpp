/*
 * Exercises the event set on real pipes and socket pairs. Adding a descriptor gives it a slot, a
 * wait returns how many are ready, and the slot is then asked whether it is readable, writable or
 * in error and which user value it carries. The tests also read the set's own fields to check
 * which slot is handed out next and which is the highest in use. Data left unread keeps a
 * descriptor ready, so the tests drain it wherever a later check needs it quiet.
 */
#include "engine/runtime/event_set.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "engine/runtime/errcode.h"

namespace {

// Makes a recognisable user value out of a number; it is only compared, never dereferenced.
void* iv(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<int32_t> ready_slots(PW_EVENT_SET* set) {
    std::vector<int32_t> out;
    // -1 starts the walk before slot 0; each call moves on to the next ready slot.
    int32_t slot = -1;
    while (event_set_next_ready(set, &slot) == 0) out.push_back(slot);
    // Asking again after the end must still report that nothing is ready.
    EXPECT_EQ(ERR_EVENT_SET_NO_READY, event_set_next_ready(set, &slot));
    return out;
}

TEST(EventSet, SocketPairReadWriteAndEndOfStream) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    PW_EVENT_SET* set = nullptr;
    ASSERT_EQ(0, event_set_create(8, &set));
    ASSERT_EQ(0, event_set_add(set, sv[0], EVENT_SET_ASK_READ, iv(100)));
    // Holds when first_free is anything but 0, since the add has just taken slot 0.
    EXPECT_EQ(0, set->first_free == 0 ? 1 : 0);
    EXPECT_EQ(0, set->highest_used);

    // Nothing to read: a zero wait returns at once with nothing ready.
    EXPECT_EQ(0, event_set_wait(set, 0));
    EXPECT_TRUE(ready_slots(set).empty());

    ASSERT_EQ(1, write(sv[1], "x", 1));
    EXPECT_EQ(1, event_set_wait(set, 1000));
    ASSERT_EQ(std::vector<int32_t>{0}, ready_slots(set));
    EXPECT_EQ(1, event_set_is_readable(set, 0));
    EXPECT_EQ(0, event_set_is_writable(set, 0));
    EXPECT_EQ(0, event_set_is_error(set, 0));
    void* user = nullptr;
    ASSERT_EQ(0, event_set_user(set, 0, &user));
    EXPECT_EQ(iv(100), user);
    char b;
    // Takes the byte out, otherwise the slot would still be readable in the write check below.
    ASSERT_EQ(1, read(sv[0], &b, 1));

    // Ask for write as well: writable at once.
    ASSERT_EQ(0, event_set_modify(set, -1, sv[0], EVENT_SET_ASK_READ | EVENT_SET_ASK_WRITE, iv(101)));
    EXPECT_EQ(1, event_set_wait(set, 1000));
    EXPECT_EQ(1, event_set_is_writable(set, 0));
    EXPECT_EQ(0, event_set_is_readable(set, 0));
    ASSERT_EQ(0, event_set_user(set, 0, &user));
    EXPECT_EQ(iv(101), user);
    // This call names the slot itself, where the one above passed -1 and was matched by
    // descriptor. Dropping the write interest means the next wait can only be woken by the close.
    ASSERT_EQ(0, event_set_modify(set, 0, sv[0], EVENT_SET_ASK_READ, iv(101)));

    // The peer closes: end of stream counts as an error on the read side.
    close(sv[1]);
    EXPECT_EQ(1, event_set_wait(set, 1000));
    EXPECT_EQ(1, event_set_is_error(set, 0));
    EXPECT_EQ(0, event_set_is_readable(set, 0));

    ASSERT_EQ(0, event_set_remove(set, -1, sv[0]));
    // An empty set has -1 as its highest used slot and 0 as its first free one.
    EXPECT_EQ(-1, set->highest_used);
    EXPECT_EQ(0, set->first_free);
    EXPECT_EQ(ERR_EVENT_SET_FD_ABSENT, event_set_remove(set, -1, sv[0]));
    EXPECT_EQ(ERR_EVENT_SET_FD_ABSENT, event_set_modify(set, -1, sv[0], 1, nullptr));
    close(sv[0]);
    EXPECT_EQ(0, event_set_destroy(set));
}

TEST(EventSet, SlotsFillFreeAndReuse) {
    PW_EVENT_SET* set = nullptr;
    ASSERT_EQ(0, event_set_create(3, &set));
    int p[3][2];
    for (auto& fds : p) ASSERT_EQ(0, pipe(fds));
    // Slots are filled in order, so pipe i sits in slot i with user value i.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(0, event_set_add(set, p[i][0], EVENT_SET_ASK_READ, iv(i)));
    EXPECT_EQ(1, event_set_is_full(set));
    int extra[2];
    ASSERT_EQ(0, pipe(extra));
    EXPECT_EQ(ERR_EVENT_SET_FULL, event_set_add(set, extra[0], EVENT_SET_ASK_READ, nullptr));

    // Removing the middle slot frees it; the next add takes it.
    ASSERT_EQ(0, event_set_remove(set, 1, p[1][0]));
    EXPECT_EQ(1, set->first_free);
    // Freeing a middle slot leaves the highest used slot alone, because slot 2 is still taken.
    EXPECT_EQ(2, set->highest_used);
    ASSERT_EQ(0, event_set_add(set, extra[0], EVENT_SET_ASK_READ, iv(9)));
    EXPECT_EQ(extra[0], set->slots[1].fd);
    // With no slot free, first_free equals the capacity of 3.
    EXPECT_EQ(3, set->first_free);

    // Removing the highest slot lowers the highest used slot.
    ASSERT_EQ(0, event_set_remove(set, -1, p[2][0]));
    // Slots 0 and 1 are still in use, the latter now holding the extra pipe.
    EXPECT_EQ(1, set->highest_used);

    // Two ready descriptors: next_ready walks both; notice_set_wait hands out users.
    ASSERT_EQ(1, write(p[0][1], "a", 1));
    ASSERT_EQ(1, write(extra[1], "b", 1));
    void* values[4] = {};
    EXPECT_EQ(2, notice_set_wait(set, 4, values, 1000));
    // The values come in slot order: slot 0 carries 0 and the reused slot 1 carries 9.
    EXPECT_EQ(iv(0), values[0]);
    EXPECT_EQ(iv(9), values[1]);
    // Both pipes still hold their byte, but no more values are handed out than the caller has
    // asked for.
    EXPECT_EQ(1, notice_set_wait(set, 1, values, 0));

    for (auto& fds : p) {
        close(fds[0]);
        close(fds[1]);
    }
    close(extra[0]);
    close(extra[1]);
    event_set_destroy(set);
}

TEST(EventSet, WaitWithoutLimitReturnsWhenAnotherThreadWrites) {
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    PW_EVENT_SET* set = nullptr;
    ASSERT_EQ(0, event_set_create(64, &set));
    ASSERT_EQ(0, event_set_add(set, fds[0], EVENT_SET_ASK_READ, nullptr));
    pthread_t t;
    ASSERT_EQ(0, pthread_create(
                     &t, nullptr,
                     [](void* arg) -> void* {
                         // The delay gives the main thread time to block first. The test passes in
                         // either order, since an early byte would simply wait in the pipe.
                         usleep(50000);
                         (void)!write(*static_cast<int*>(arg), "z", 1);
                         return nullptr;
                     },
                     &fds[1]));
    EXPECT_EQ(1, event_set_wait(set, -1));
    EXPECT_EQ(1, event_set_is_readable(set, 0));
    // The thread uses fds[1] through a pointer, so it has to finish before that end is closed
    // below.
    pthread_join(t, nullptr);
    // Pipe writer gone: end of stream.
    char b;
    // Empties the pipe so that only the end of stream is left to report.
    ASSERT_EQ(1, read(fds[0], &b, 1));
    close(fds[1]);
    EXPECT_EQ(1, event_set_wait(set, 1000));
    EXPECT_EQ(1, event_set_is_error(set, 0));
    close(fds[0]);
    event_set_destroy(set);
}

// Two slots may watch one descriptor with different interests, and each reports only what it asked
// for.
TEST(EventSet, SameDescriptorInTwoSlots) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    PW_EVENT_SET* set = nullptr;
    ASSERT_EQ(0, event_set_create(4, &set));
    ASSERT_EQ(0, event_set_add(set, sv[0], EVENT_SET_ASK_READ, iv(1)));
    ASSERT_EQ(0, event_set_add(set, sv[0], EVENT_SET_ASK_WRITE, iv(2)));
    ASSERT_EQ(1, write(sv[1], "q", 1));
    // Only a lower bound is checked, so the test does not depend on whether one descriptor or two
    // slots are counted.
    EXPECT_GE(event_set_wait(set, 1000), 1);
    EXPECT_EQ(1, event_set_is_readable(set, 0));
    EXPECT_EQ(0, event_set_is_writable(set, 0));
    EXPECT_EQ(1, event_set_is_writable(set, 1));
    EXPECT_EQ(0, event_set_is_readable(set, 1));
    // Removing one slot keeps the other watched.
    ASSERT_EQ(0, event_set_remove(set, 1, sv[0]));
    // The byte was never read, so slot 0 must still be ready. Had the removal stopped the watching
    // altogether, this wait would time out and return 0.
    EXPECT_EQ(1, event_set_wait(set, 1000));
    EXPECT_EQ(1, event_set_is_readable(set, 0));
    close(sv[0]);
    close(sv[1]);
    event_set_destroy(set);
}

}  // namespace
