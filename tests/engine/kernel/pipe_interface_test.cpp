/*
 * Drives a pipe's calls through a table of twelve function pointers and checks that each lands in
 * the right slot of the pipe's owner. The fixture sets up a pipe whose data owner is a recording
 * struct, bind() attaches a table to it, and the tests compare return codes, output values and the
 * recorded call order. Pipes with no table, with empty slots and with the built-in tables get the
 * same treatment. Further tests follow ranges as they are converted between pipe and task units on
 * their way into and out of the pipe's lists. The built-in tables outlive a single test, so they
 * have to be cleared after each one.
 */
#include "engine/kernel/pipe_interface.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/resource.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/runtime/settings.h"

namespace {

// A test owner implementing the twelve operations. Its pipe coordinates are
// the task's shifted down by 10 units (a sub-file starting at unit 10).
struct Owner {
    std::vector<int> calls;  // slot numbers in call order
    RANGE last_range{0, 0};
    uint32_t last_flag = 0;
    // Written by slot 4 and read by slot 3, so a size that comes back unchanged shows that both
    // slots reached the same owner.
    uint64_t size = 0;
    // Lent out by slot 5. Its 64 bytes are also the length that slot reports, whatever length the
    // caller asked for.
    char storage[64] = {};
    RANGE_LIST checked{};
    RESOURCE* last_resource = nullptr;
    void* last_user = nullptr;
};

// The cast is valid because SetUp passes &owner_ as the pipe's data owner; the pointer itself
// carries no type.
Owner* owner_of(DATA_PIPE* pipe) { return static_cast<Owner*>(pipe->data_owner); }

// Slots 0, 4, 6, 7, 8 and 9 return 100 plus their slot number, so a call routed to the wrong slot
// shows up in the return value as well as in the call log.
int32_t op_change_range(DATA_PIPE* p, const RANGE* r, uint32_t restart) {
    owner_of(p)->calls.push_back(0);
    owner_of(p)->last_range = *r;
    owner_of(p)->last_flag = restart;
    return 100;
}
// Task unit 12 becomes pipe unit 2. Only the start is tested, so a range that begins below 10
// becomes {0, 0} even if it reaches past 10. The result is built in full before it is stored,
// which lets in and out be the same object.
int32_t op_to_pipe(DATA_PIPE* p, const RANGE* in, RANGE* out) {
    owner_of(p)->calls.push_back(1);
    *out = in->index >= 10 ? RANGE{in->index - 10, in->num} : RANGE{0, 0};
    return 0;
}
// Adds the 10 units back without looking at num, so the empty range {0, 0} becomes {10, 0}. The
// test of the clear through the interface relies on that.
int32_t op_from_pipe(DATA_PIPE* p, const RANGE* in, RANGE* out) {
    owner_of(p)->calls.push_back(2);
    *out = RANGE{in->index + 10, in->num};
    return 0;
}
uint64_t op_get_file_size(DATA_PIPE* p) {
    owner_of(p)->calls.push_back(3);
    return owner_of(p)->size;
}
int32_t op_set_file_size(DATA_PIPE* p, uint64_t size) {
    owner_of(p)->calls.push_back(4);
    owner_of(p)->size = size;
    return 104;
}
int32_t op_get_data_buffer(DATA_PIPE* p, char** buffer, uint32_t* length) {
    owner_of(p)->calls.push_back(5);
    *buffer = owner_of(p)->storage;
    *length = sizeof(owner_of(p)->storage);
    return 0;
}
// There is nothing to release, because the bytes belong to Owner. Nulling the caller's pointer is
// the visible sign that the buffer was given back.
int32_t op_free_data_buffer(DATA_PIPE* p, char** buffer, uint32_t) {
    owner_of(p)->calls.push_back(6);
    *buffer = nullptr;
    return 106;
}
// Keeps only the range and the resource; the two numbers that come with the buffer are left
// unnamed and go unchecked.
int32_t op_put_data(DATA_PIPE* p, const RANGE* r, char** buffer, uint32_t, uint32_t, RESOURCE* res) {
    owner_of(p)->calls.push_back(7);
    owner_of(p)->last_range = *r;
    owner_of(p)->last_resource = res;
    *buffer = nullptr;  // the receiver takes the buffer
    return 107;
}
// Runs the callback before returning, so the caller's user object need only live for the call and
// is already updated when 108 comes back.
int32_t op_read_data(DATA_PIPE* p, const RANGE* r, PIPE_READ_CALLBACK cb, void* user) {
    owner_of(p)->calls.push_back(8);
    owner_of(p)->last_range = *r;
    cb(0, user, nullptr);
    return 108;
}
int32_t op_notify_dispatch(DATA_PIPE* p) {
    owner_of(p)->calls.push_back(9);
    return 109;
}
// The answer is 1 because an unbound pipe and an empty slot both answer 0; a 0 here could not be
// told from those.
int32_t op_check_file_type(DATA_PIPE* p) {
    owner_of(p)->calls.push_back(10);
    return 1;
}
RANGE_LIST* op_get_checked_ranges(DATA_PIPE* p) {
    owner_of(p)->calls.push_back(11);
    return &owner_of(p)->checked;
}

// Written in the slot order of the table.
PIPE_INTERFACE_OPS g_owner_ops{op_change_range,  op_to_pipe,         op_from_pipe,        op_get_file_size,
                               op_set_file_size, op_get_data_buffer, op_free_data_buffer, op_put_data,
                               op_read_data,     op_notify_dispatch, op_check_file_type,  op_get_checked_ranges};

// The size alone catches an added or dropped slot, but not two slots that changed places; the
// offsets below cover that.
static_assert(sizeof(PIPE_INTERFACE_OPS) == 12 * sizeof(void (*)()), "twelve slots");
// The table above is filled by position. Slots 1 and 2 have the same signature, so swapping those
// two fields would still compile and would silently exchange the two conversions. These checks
// turn such a swap into a build error.
static_assert(offsetof(PIPE_INTERFACE_OPS, change_range) == 0 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, range_to_pipe) == 1 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, range_from_pipe) == 2 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, get_file_size) == 3 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, set_file_size) == 4 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, get_data_buffer) == 5 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, free_data_buffer) == 6 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, put_data) == 7 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, read_data) == 8 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, notify_dispatch) == 9 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, check_file_type) == 10 * sizeof(void*));
static_assert(offsetof(PIPE_INTERFACE_OPS, get_checked_ranges) == 11 * sizeof(void*));

// GoogleTest builds a new fixture object for each test, so the call log starts empty and the pipe
// starts without an interface.
class PipeInterfaceTest : public ::testing::Test {
  protected:
    // A failed ASSERT here makes GoogleTest skip the test body, but TearDown still runs. The pipe
    // is left unbound on purpose; a test that wants a table calls bind().
    void SetUp() override {
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(range_module_init(), 0);
        ASSERT_EQ(resource_init(&res_, RESOURCE_TYPE_HTTP), 0);
        ASSERT_EQ(data_pipe_init(&pipe_, PIPE_TYPE_HTTP, &res_, &owner_), 0);
        range_list_init(&owner_.checked);
    }
    // Undoes the set-up in reverse, with the pipe released while the range module is still up.
    // Clearing the tables also removes what a test wrote into them by hand, such as record_change
    // in slot 0, so that the next test does not inherit it.
    void TearDown() override {
        data_pipe_uninit(&pipe_);
        pipe_interface_tables_clear();
        range_module_uninit();
        settings_uninit();
    }
    // A failed ASSERT leaves only this helper, not the test that called it. Calling it again sets
    // up the same iface_ afresh, which the loop over the eMule kinds uses. Tests pass -1 as
    // file_index for pipes that belong to no single sub-file.
    void bind(uint32_t kind, int32_t file_index, PIPE_INTERFACE_OPS* ops, void* range_switch = nullptr) {
        ASSERT_EQ(pipe_interface_init(&iface_, kind, file_index, range_switch, ops), 0);
        ASSERT_EQ(data_pipe_set_interface(&pipe_, &iface_), 0);
    }

    Owner owner_;
    RESOURCE res_{};
    DATA_PIPE pipe_{};
    PIPE_INTERFACE iface_{};
};

TEST_F(PipeInterfaceTest, DispatchReachesEachSlotOfTheOwnersTable) {
    bind(PIPE_KIND_P2SP, 3, &g_owner_ops);
    EXPECT_EQ(pipe_interface_get_kind(&pipe_), PIPE_KIND_P2SP);
    EXPECT_EQ(data_pipe_get_file_index(&pipe_), 3);

    // In task units. Going to the pipe gives {2, 2}; coming back is done in place, with out as
    // both input and output, and gives index 12 again.
    RANGE r{12, 2};
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 1), 100);
    EXPECT_EQ(owner_.last_flag, 1u);
    RANGE out{};
    EXPECT_EQ(pipe_interface_range_to_pipe(&pipe_, &r, &out), 0);
    EXPECT_EQ(out.index, 2u);
    EXPECT_EQ(pipe_interface_range_from_pipe(&pipe_, &out, &out), 0);
    EXPECT_EQ(out.index, 12u);
    // The value needs more than 32 bits, so a size cut to uint32_t anywhere on the way would fail
    // the next check.
    EXPECT_EQ(pipe_interface_set_file_size(&pipe_, 123456789012ull), 104);
    EXPECT_EQ(pipe_interface_get_file_size(&pipe_), 123456789012ull);

    char* buf = nullptr;
    // Starts at a value other than 64, so the 64 seen afterwards must have been written by the
    // owner.
    uint32_t len = 16;
    EXPECT_EQ(pipe_interface_get_data_buffer(&pipe_, &buf, &len), 0);
    EXPECT_EQ(buf, owner_.storage);
    EXPECT_EQ(len, 64u);
    EXPECT_EQ(pipe_interface_put_data(&pipe_, &r, &buf, 10, len, &res_), 107);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(owner_.last_resource, &res_);
    // put_data took the first buffer and nulled buf, so a second one has to be fetched before slot
    // 6 has anything to free. That is why 5 appears twice in the call log.
    EXPECT_EQ(pipe_interface_get_data_buffer(&pipe_, &buf, &len), 0);
    EXPECT_EQ(pipe_interface_free_data_buffer(&pipe_, &buf, len), 106);
    EXPECT_EQ(buf, nullptr);

    // Slots 8 and 11 are called through the table directly.
    int called = 0;
    // Adds 1 for a success and 100 for an error, so a total of exactly 1 means one call with
    // result 0. Having no captures lets the lambda convert to the plain function pointer the slot
    // takes; the counter travels through user.
    auto cb = [](int32_t result, void* user, void*) { *static_cast<int*>(user) += result == 0 ? 1 : 100; };
    EXPECT_EQ(pipe_.iface->ops->read_data(&pipe_, &r, cb, &called), 108);
    EXPECT_EQ(called, 1);
    EXPECT_EQ(pipe_interface_notify_dispatch(&pipe_), 109);
    EXPECT_EQ(pipe_interface_check_file_type(&pipe_), 1);
    EXPECT_EQ(pipe_.iface->ops->get_checked_ranges(&pipe_), &owner_.checked);

    // The size was set before it was read, hence 4 ahead of 3. Comparing the whole vector also
    // catches a wrapper that calls a slot twice or calls another one besides its own.
    EXPECT_EQ(owner_.calls, (std::vector<int>{0, 1, 2, 4, 3, 5, 7, 5, 6, 8, 9, 10, 11}));
}

// No bind() here, so the pipe has an owner but no interface. The null pipe has to give the same
// kind and index as the unbound one.
TEST_F(PipeInterfaceTest, UnboundPipeAnswersKindSixAndZeroes) {
    EXPECT_EQ(pipe_interface_get_kind(&pipe_), PIPE_KIND_UNBOUND);
    EXPECT_EQ(pipe_interface_get_kind(nullptr), PIPE_KIND_UNBOUND);
    EXPECT_EQ(pipe_interface_get_file_index(nullptr), -1);
    EXPECT_EQ(data_pipe_get_file_index(&pipe_), -1);
    RANGE r{5, 3};
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 0), 0);
    EXPECT_EQ(pipe_interface_get_file_size(&pipe_), 0u);
    // A 0 from an unbound pipe does not mean that someone took the size or the data; the empty
    // call log at the end shows that the owner was never reached.
    EXPECT_EQ(pipe_interface_set_file_size(&pipe_, 77), 0);
    char* data = owner_.storage;
    EXPECT_EQ(pipe_interface_put_data(&pipe_, &r, &data, 1, 1, &res_), 0);
    EXPECT_EQ(pipe_interface_notify_dispatch(&pipe_), 0);
    EXPECT_EQ(pipe_interface_check_file_type(&pipe_), 0);
    RANGE out{};
    EXPECT_EQ(pipe_interface_range_to_pipe(&pipe_, &r, &out), 0);  // passed through unchanged
    EXPECT_EQ(out.index, 5u);
    EXPECT_EQ(out.num, 3u);
    EXPECT_EQ(data_pipe_get_task(&pipe_), nullptr);
    // Without a data buffer pool behind it, an unbound pipe is told no buffer is free.
    char* buf = owner_.storage;
    uint32_t len = 16384;
    int32_t ret = pipe_interface_get_data_buffer(&pipe_, &buf, &len);
    // Either outcome is accepted. On failure the pointer must have been overwritten, so that a
    // caller cannot go on using the address it passed in.
    if (ret != 0) {
        EXPECT_EQ(buf, nullptr);
    }
    EXPECT_TRUE(owner_.calls.empty());
}

// Here an interface is bound but its slots are null, so the wrappers must test the slot itself and
// not just the interface. get_data_buffer answers 0 while buf stays null: with an empty slot, a
// zero return alone does not mean that a buffer was handed out.
TEST_F(PipeInterfaceTest, EmptySlotsAnswerZero) {
    PIPE_INTERFACE_OPS empty{};
    bind(PIPE_KIND_EMULE_TASK, -1, &empty);
    RANGE r{1, 1};
    char* buf = nullptr;
    uint32_t len = 10;
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 0), 0);
    EXPECT_EQ(pipe_interface_get_file_size(&pipe_), 0u);
    EXPECT_EQ(pipe_interface_get_data_buffer(&pipe_, &buf, &len), 0);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(pipe_interface_free_data_buffer(&pipe_, &buf, len), 0);
    EXPECT_EQ(pipe_interface_check_file_type(&pipe_), 0);
}

// The kernel fills the P2SP table, the BitTorrent pipe module its two; the
// clear empties all three.
TEST_F(PipeInterfaceTest, KernelTablesFillAndClear) {
    ASSERT_EQ(pipe_interface_tables_fill(), 0);
    ASSERT_EQ(bt_pipe_interface_tables_fill(), 0);
    // These pointers are read again after the clear, which works because the tables are emptied in
    // place and not replaced.
    PIPE_INTERFACE_OPS* p2sp = pipe_interface_get_p2sp_ops();
    PIPE_INTERFACE_OPS* bt_sub = pipe_interface_get_bt_sub_ops();
    PIPE_INTERFACE_OPS* bt = pipe_interface_get_bt_ops();
    ASSERT_NE(p2sp->range_to_pipe, nullptr);
    ASSERT_NE(p2sp->range_from_pipe, nullptr);
    // Every BitTorrent sub-file slot is filled; the task table leaves 4, 8, 10 and 11 empty.
    for (auto slot :
         {bt_sub->change_range != nullptr, bt_sub->range_to_pipe != nullptr, bt_sub->range_from_pipe != nullptr,
          bt_sub->get_file_size != nullptr, bt_sub->set_file_size != nullptr, bt_sub->get_data_buffer != nullptr,
          bt_sub->free_data_buffer != nullptr, bt_sub->put_data != nullptr, bt_sub->read_data != nullptr,
          bt_sub->notify_dispatch != nullptr, bt_sub->check_file_type != nullptr,
          bt_sub->get_checked_ranges != nullptr})
        EXPECT_TRUE(slot);
    // An empty slot is a normal state of this table. A task pipe's check_file_type, for one, takes
    // the empty-slot path and answers 0.
    EXPECT_EQ(bt->set_file_size, nullptr);
    EXPECT_EQ(bt->read_data, nullptr);
    EXPECT_EQ(bt->check_file_type, nullptr);
    EXPECT_EQ(bt->get_checked_ranges, nullptr);
    EXPECT_NE(bt->change_range, nullptr);
    EXPECT_NE(bt->put_data, nullptr);

    // The data-owner records: the P2SP one is the kernel's, the two
    // BitTorrent ones come with the BitTorrent tables; other kinds have none.
    for (uint32_t kind : {PIPE_KIND_BT_SUB_FILE, PIPE_KIND_BT_TASK}) {
        // Both kinds run through the same assertions, so the trace is what tells which of them
        // failed.
        SCOPED_TRACE(kind);
        const PIPE_OWNER_OPS* owner = pipe_interface_get_owner_ops(kind);
        ASSERT_NE(owner, nullptr);
        EXPECT_NE(owner->get_task, nullptr);
        EXPECT_NE(owner->is_range_needed, nullptr);
        EXPECT_NE(owner->range_switch, nullptr);
    }
    // Two forms of having no owner operations: the eMule task kind has a record whose get_task is
    // null, while the unbound kind has no record at all. A caller must check the record before the
    // function.
    EXPECT_EQ(pipe_interface_get_owner_ops(PIPE_KIND_EMULE_TASK)->get_task, nullptr);
    EXPECT_EQ(pipe_interface_get_owner_ops(PIPE_KIND_UNBOUND), nullptr);

    ASSERT_EQ(pipe_interface_tables_clear(), 0);
    PIPE_INTERFACE_OPS zero{};
    // A byte comparison is enough because the size check above leaves the struct no room for
    // padding.
    EXPECT_EQ(std::memcmp(p2sp, &zero, sizeof(zero)), 0);
    EXPECT_EQ(std::memcmp(bt_sub, &zero, sizeof(zero)), 0);
    EXPECT_EQ(std::memcmp(bt, &zero, sizeof(zero)), 0);
    // The clear empties the two BitTorrent owner records but leaves the P2SP one in place, so the
    // lifetimes of the records differ by kind.
    EXPECT_NE(pipe_interface_get_owner_ops(PIPE_KIND_P2SP)->get_task, nullptr);
    for (uint32_t kind : {PIPE_KIND_BT_SUB_FILE, PIPE_KIND_BT_TASK}) {
        const PIPE_OWNER_OPS* owner = pipe_interface_get_owner_ops(kind);
        EXPECT_EQ(owner->get_task, nullptr);
        EXPECT_EQ(owner->is_range_needed, nullptr);
        EXPECT_EQ(owner->range_switch, nullptr);
    }
}

// Adding converts to task units and reading converts back; with the kernel's own P2SP table, {40,
// 7} must come out as it went in.
TEST_F(PipeInterfaceTest, P2spTableConvertsNothing) {
    ASSERT_EQ(pipe_interface_tables_fill(), 0);
    bind(PIPE_KIND_P2SP, -1, pipe_interface_get_p2sp_ops());
    RANGE r{40, 7};
    ASSERT_EQ(data_pipe_add_assigned_range(&pipe_, &r), 0);
    RANGE first{};
    ASSERT_EQ(data_pipe_get_first_assigned_range(&pipe_, &first), 0);
    EXPECT_EQ(first.index, 40u);
    EXPECT_EQ(first.num, 7u);
}

// The sub-file range of a range outside its file is the empty range, which
// is what the pipe's own change_range (the P2SP slot 0) receives.
RANGE g_seen{99, 99};
// A slot is a bare function pointer and cannot carry state, so the range is passed out through
// g_seen. Its starting value {99, 99} stands for "not called".
int32_t record_change(DATA_PIPE*, const RANGE* r, uint32_t) {
    g_seen = *r;
    return 0;
}

TEST_F(PipeInterfaceTest, BtSubFilePipeGivenARangeOutsideItsFileGetsTheEmptyRange) {
    ASSERT_EQ(pipe_interface_tables_fill(), 0);
    ASSERT_EQ(bt_pipe_interface_tables_fill(), 0);
    // Must come after the fill, which writes the P2SP table itself. The BitTorrent sub-file slot 0
    // converts the range and then goes through this slot, so the hook sees the converted range.
    pipe_interface_get_p2sp_ops()->change_range = record_change;
    bind(PIPE_KIND_BT_SUB_FILE, 2, pipe_interface_get_bt_sub_ops());
    RANGE r{3, 4};
    // Starts non-zero so that the zeros checked below must have been written by the conversion.
    RANGE out{7, 7};
    EXPECT_EQ(pipe_interface_range_to_pipe(&pipe_, &r, &out), 0);
    EXPECT_EQ(out.index, 0u);
    EXPECT_EQ(out.num, 0u);
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 0), 0);
    EXPECT_EQ(g_seen.index, 0u);
    EXPECT_EQ(g_seen.num, 0u);
}

// Slot 0 of the P2SP table hands the range to the change_range of the
// pipe's own type, with the restart flag; a pipe without a type, or of a
// type that takes no range there, answers 0.
TEST_F(PipeInterfaceTest, P2spSlotZeroGoesToThePipesType) {
    ASSERT_EQ(pipe_interface_tables_fill(), 0);
    bind(PIPE_KIND_P2SP, -1, pipe_interface_get_p2sp_ops());
    // Static so that the lambda can use it without a capture; with a capture it could not become
    // the function pointer that change_range needs.
    static uint32_t restart_seen = 0;
    PIPE_TYPE_OPS type{};
    type.name = "test";
    type.change_range = [](DATA_PIPE*, const RANGE* r, uint32_t restart) {
        g_seen = *r;
        restart_seen = restart;
        return int32_t{4321};
    };
    // g_seen is shared with the test above, so it is reset first. The 99 checked after the call
    // without a type then really means that nothing was called.
    g_seen = RANGE{99, 99};
    RANGE r{5, 6};
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 1), 0);  // no type yet
    EXPECT_EQ(g_seen.index, 99u);
    pipe_.ops = &type;
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 1), 4321);
    EXPECT_EQ(g_seen.index, 5u);
    EXPECT_EQ(g_seen.num, 6u);
    EXPECT_EQ(restart_seen, 1u);
    // The pipe has a type now, but its change_range is null, which must be answered with 0 like a
    // missing type.
    PIPE_TYPE_OPS none{};
    pipe_.ops = &none;
    EXPECT_EQ(pipe_interface_change_range(&pipe_, &r, 0), 0);
    // type and none are locals that end with this test body, while TearDown still works on the
    // pipe.
    pipe_.ops = nullptr;
}

TEST_F(PipeInterfaceTest, DataPipeInitAndUninit) {
    DATA_PIPE p;
    // Filling the struct with a non-zero pattern shows that init sets the checked fields itself
    // and does not count on zeroed memory from the caller.
    std::memset(&p, 0xAB, sizeof(p));
    ASSERT_EQ(data_pipe_init(&p, PIPE_TYPE_FTP, &res_, &owner_), 0);
    EXPECT_EQ(p.type, PIPE_TYPE_FTP);
    EXPECT_EQ(p.resource, &res_);
    EXPECT_EQ(p.data_owner, &owner_);
    EXPECT_EQ(p.iface, nullptr);
    EXPECT_EQ(p.flag_a, 1u);
    EXPECT_EQ(p.flag_b, 1u);
    EXPECT_EQ(p.state, PIPE_STATE_CREATED);
    EXPECT_EQ(p.dispatch_time, PIPE_DISPATCH_TIME_NEVER);
    EXPECT_EQ(p.cur_range.num, 0u);
    EXPECT_EQ(p.test_start, 0u);
    EXPECT_EQ(p.restart_range, 0u);
    EXPECT_EQ(p.wait_buffer, 0u);
    EXPECT_EQ(p.holder, nullptr);
    EXPECT_EQ(data_pipe_get_assigned_count(&p), 0u);
    EXPECT_EQ(data_pipe_get_downloaded_count(&p), 0u);
    RANGE a{0, 4}, b{10, 2};
    data_pipe_add_assigned_range(&p, &a);
    data_pipe_add_downloaded_range(&p, &b);
    EXPECT_EQ(data_pipe_get_assigned_count(&p), 1u);
    EXPECT_EQ(data_pipe_get_downloaded_count(&p), 1u);
    ASSERT_EQ(data_pipe_uninit(&p), 0);  // nodes go back (leak check)
    // The struct belongs to the caller and stays readable after uninit; its two lists are simply
    // empty.
    EXPECT_EQ(data_pipe_get_assigned_count(&p), 0u);
    EXPECT_EQ(data_pipe_get_downloaded_count(&p), 0u);
    EXPECT_EQ(data_pipe_set_wait_buffer(&p, 1), 0);
    EXPECT_EQ(data_pipe_get_wait_buffer(&p), 1u);
}

TEST_F(PipeInterfaceTest, DataPipeRangesAreKeptInTaskCoordinates) {
    bind(PIPE_KIND_BT_SUB_FILE, 0, &g_owner_ops);  // pipe unit u is task unit u + 10
    RANGE pr{0, 5};
    // Pipe range [0, 5) is stored as task range [10, 15). The head of the list is read directly
    // because the accessor below would convert it back.
    ASSERT_EQ(data_pipe_add_assigned_range(&pipe_, &pr), 0);
    EXPECT_EQ(pipe_.assigned.head->range.index, 10u);
    RANGE first{};
    ASSERT_EQ(data_pipe_get_first_assigned_range(&pipe_, &first), 0);
    EXPECT_EQ(first.index, 0u);
    EXPECT_EQ(first.num, 5u);

    RANGE have{2, 10};  // task [12, 22)
    ASSERT_EQ(data_pipe_add_downloaded_range(&pipe_, &have), 0);
    // What stays assigned is the overlap, [12, 15), which is index 12 and num 3; units 10 and 11
    // drop out.
    ASSERT_EQ(data_pipe_remove_downloaded_from_assigned(&pipe_), 0);  // [10,15) ∩ [12,22)
    EXPECT_EQ(pipe_.assigned.head->range.index, 12u);
    EXPECT_EQ(pipe_.assigned.head->range.num, 3u);
    // Pipe unit 2 is task unit 12, so [12, 15) shrinks to [13, 15).
    RANGE drop{2, 1};
    ASSERT_EQ(data_pipe_remove_assigned_range(&pipe_, &drop), 0);
    EXPECT_EQ(pipe_.assigned.head->range.index, 13u);

    // The plain setter and getter convert, the raw ones do not: pipe unit 4 is kept as 14, and
    // only the raw getter shows that number.
    RANGE cur{4, 1};
    ASSERT_EQ(data_pipe_set_cur_range(&pipe_, &cur), 0);
    RANGE raw{};
    data_pipe_get_cur_range_raw(&pipe_, &raw);
    EXPECT_EQ(raw.index, 14u);
    RANGE back{};
    data_pipe_get_cur_range(&pipe_, &back);
    EXPECT_EQ(back.index, 4u);
    RANGE before{3, 1};  // task unit 3 lies before the file: no units in pipe coordinates
    data_pipe_set_cur_range_raw(&pipe_, &before);
    data_pipe_get_cur_range(&pipe_, &back);
    EXPECT_EQ(back.num, 0u);
    EXPECT_EQ(back.index, 0u);
    // The two ways to clear leave different indexes, 10 through the interface and 0 without it.
    // Emptiness therefore has to be judged by num, not by index.
    ASSERT_EQ(data_pipe_clear_cur_range_via_interface(&pipe_), 0);  // conversion of {0,0}
    data_pipe_get_cur_range_raw(&pipe_, &raw);
    EXPECT_EQ(raw.index, 10u);
    EXPECT_EQ(raw.num, 0u);
    data_pipe_clear_cur_range(&pipe_);
    data_pipe_get_cur_range_raw(&pipe_, &raw);
    EXPECT_EQ(raw.index, 0u);

    data_pipe_clear_downloaded_ranges(&pipe_);
    // Either list empty: assigned stays as it is.
    ASSERT_EQ(data_pipe_remove_downloaded_from_assigned(&pipe_), 0);
    // Overlapping with an empty list would have dropped [13, 15); the count of 1 shows that this
    // case is left out.
    EXPECT_EQ(data_pipe_get_assigned_count(&pipe_), 1u);
    data_pipe_clear_assigned_ranges(&pipe_);
    EXPECT_EQ(data_pipe_get_assigned_count(&pipe_), 0u);
}

// Only P2SP and BitTorrent owners lead to a download task; an eMule pipe's
// owner is the eMule data manager and is never read as a BitTorrent one.
TEST_F(PipeInterfaceTest, EmulePipeHasNoDownloadTaskYet) {
    for (uint32_t kind : {PIPE_KIND_EMULE_TASK, PIPE_KIND_EMULE_SUB_FILE, PIPE_KIND_BT_METADATA}) {
        // The data owner is the test's own struct in each round, so the null answer has to follow
        // from the kind and not from what the owner holds.
        SCOPED_TRACE(kind);
        bind(kind, -1, &g_owner_ops);
        EXPECT_EQ(nullptr, data_pipe_get_task(&pipe_));
    }
}

TEST_F(PipeInterfaceTest, BitTorrentDownloadedRangeIsAddedOnlyWhenNeeded) {
    // A BitTorrent pipe's owner is the task's data manager: a range counts
    // as downloaded only where the manager still wants data.
    ASSERT_EQ(bt_pipe_interface_tables_fill(), 0);
    BT_DATA_MANAGER bt{};
    ASSERT_EQ(bt_range_lists_init(&bt.lists), 0);
    const RANGE wanted{10, 4};
    ASSERT_EQ(bt_range_lists_add_wanted(&bt.lists, &wanted), 0);
    pipe_.data_owner = &bt;
    bind(PIPE_KIND_BT_TASK, -1, &g_owner_ops);
    // {0, 2} misses the wanted units [10, 14) and is dropped with a 0 return; {12, 1} lies inside
    // them and is added. The need check must use the range as given: shifted by 10 units, {0, 2}
    // would become {10, 2} and match.
    RANGE r{0, 2};
    ASSERT_EQ(data_pipe_add_downloaded_range_if_needed(&pipe_, &r), 0);
    EXPECT_EQ(data_pipe_get_downloaded_count(&pipe_), 0u);
    r = RANGE{12, 1};
    ASSERT_EQ(data_pipe_add_downloaded_range_if_needed(&pipe_, &r), 0);
    EXPECT_EQ(data_pipe_get_downloaded_count(&pipe_), 1u);
    data_pipe_clear_downloaded_ranges(&pipe_);
    // bt is a local, so the pipe gets its lasting owner back before TearDown works on it.
    pipe_.data_owner = &owner_;
    bt_range_lists_uninit(&bt.lists);
}

// Needs no fixture, since these calls work on a bare struct. The fill pattern again makes init
// responsible for the values checked.
TEST(Resource, InitAndAccessors) {
    RESOURCE res;
    std::memset(&res, 0x5A, sizeof(res));
    ASSERT_EQ(resource_init(&res, RESOURCE_TYPE_PEER), 0);
    EXPECT_EQ(resource_get_type(&res), RESOURCE_TYPE_PEER);
    EXPECT_EQ(res.max_retry, 3u);
    EXPECT_EQ(resource_get_state(&res), RESOURCE_STATE_NEW);
    EXPECT_EQ(res.retry_count, 0u);
    EXPECT_EQ(res.holder, nullptr);
    EXPECT_EQ(resource_get_level(&res), 0u);
    resource_set_state(&res, RESOURCE_STATE_COUNTED);
    resource_set_level(&res, RESOURCE_LEVEL_CDN);
    resource_set_err_code(&res, 9217);
    resource_set_max_retry(&res, RESOURCE_NO_RETRY_LIMIT);
    EXPECT_EQ(resource_get_state(&res), RESOURCE_STATE_COUNTED);
    EXPECT_EQ(resource_get_level(&res), RESOURCE_LEVEL_CDN);
    EXPECT_EQ(res.err_code, 9217u);
    EXPECT_EQ(res.max_retry, RESOURCE_NO_RETRY_LIMIT);
    // Returns the count after the increment, so the first call gives 1 and not 0.
    EXPECT_EQ(resource_inc_bad_data_count(&res), 1u);
    EXPECT_EQ(resource_inc_bad_data_count(&res), 2u);
    EXPECT_EQ(resource_uninit(&res), 0);
    // A null resource is reported with an error code, so callers can test the result and need not
    // check the pointer first.
    EXPECT_EQ(resource_init(nullptr, 1), 1624);
}

}  // namespace
