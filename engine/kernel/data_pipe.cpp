// Base record of every pipe.
#include "engine/kernel/data_pipe.h"

#include <cstring>

#include "engine/kernel/data_manager.h"
#include "engine/runtime/errcode.h"

namespace {

// In this record num 0 means no range. The current range and both range lists are kept in the data
// owner's coordinates, while callers mostly speak in the pipe's own; the interface translates on
// the way in and on the way out. Only the raw accessors skip that step, so mixing them with the
// others mixes coordinates.
constexpr RANGE kEmpty{0, 0};

}  // namespace

// Overwrites the whole record without releasing anything, so a pipe in use must go through
// data_pipe_uninit first or its list contents are lost. The interface stays null until
// data_pipe_set_interface is called.
int32_t data_pipe_init(DATA_PIPE* pipe, uint32_t type, RESOURCE* resource, void* data_owner) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(pipe, 0, sizeof(*pipe));
    pipe->type = type;
    pipe->resource = resource;
    pipe->data_owner = data_owner;
    pipe->iface = nullptr;
    pipe->flag_a = 1;
    pipe->flag_b = 1;
    pipe->state = PIPE_STATE_CREATED;
    // The lists are set up after the memset, which would otherwise wipe their initial state.
    range_list_init(&pipe->have_ranges);
    range_list_init(&pipe->assigned);
    pipe->cur_range = kEmpty;
    pipe->dispatch_time = PIPE_DISPATCH_TIME_NEVER;
    return 0;
}

// Empties the two lists and nothing else: the record, the resource, the data owner and the
// interface are left to whoever holds them.
int32_t data_pipe_uninit(DATA_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    range_list_clear(&pipe->have_ranges);
    range_list_clear(&pipe->assigned);
    return 0;
}

int32_t data_pipe_set_interface(DATA_PIPE* pipe, PIPE_INTERFACE* iface) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // The pointer is stored as is, so the interface must outlive its use here. Its kind later
    // selects the functions that receive data_owner, so the two must belong together.
    pipe->iface = iface;
    return 0;
}

int32_t data_pipe_get_file_index(const DATA_PIPE* pipe) {
    return pipe != nullptr ? pipe_interface_get_file_index(pipe->iface) : -1;
}

int32_t data_pipe_set_wait_buffer(DATA_PIPE* pipe, uint32_t wait) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->wait_buffer = wait;
    return 0;
}

uint32_t data_pipe_get_wait_buffer(const DATA_PIPE* pipe) { return pipe != nullptr ? pipe->wait_buffer : 0; }

int32_t data_pipe_get_cur_range(DATA_PIPE* pipe, RANGE* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    // A translation error is not passed on: the caller gets 0 and must look at num. With num 0 in
    // the record the translation is skipped and the result is {0, 0}.
    if (pipe->cur_range.num != 0) pipe_interface_range_to_pipe(pipe, &pipe->cur_range, &r);
    *out = r.num != 0 ? r : kEmpty;
    return 0;
}

int32_t data_pipe_get_cur_range_raw(const DATA_PIPE* pipe, RANGE* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = pipe->cur_range;
    return 0;
}

int32_t data_pipe_set_cur_range_raw(DATA_PIPE* pipe, const RANGE* task_range) {
    if (pipe == nullptr || task_range == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->cur_range = *task_range;
    return 0;
}

int32_t data_pipe_set_cur_range(DATA_PIPE* pipe, const RANGE* pipe_range) {
    if (pipe == nullptr || pipe_range == nullptr) return ERR_INVALID_ARGUMENT;
    // Translating into a local first means a failure leaves the previous current range in place.
    RANGE r = kEmpty;
    int32_t ret = pipe_interface_range_from_pipe(pipe, pipe_range, &r);
    if (ret != 0) return ret;
    pipe->cur_range = r;
    return 0;
}

int32_t data_pipe_clear_cur_range(DATA_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    pipe->cur_range = kEmpty;
    return 0;
}

// Unlike data_pipe_clear_cur_range, this sends the empty range through the translation, so it can
// fail and then leaves the old range standing.
int32_t data_pipe_clear_cur_range_via_interface(DATA_PIPE* pipe) { return data_pipe_set_cur_range(pipe, &kEmpty); }

int32_t data_pipe_range_to_pipe(DATA_PIPE* pipe, const RANGE* task_range, RANGE* out) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    return pipe_interface_range_to_pipe(pipe, task_range, out);
}

int32_t data_pipe_add_downloaded_range(DATA_PIPE* pipe, const RANGE* pipe_range) {
    if (pipe == nullptr || pipe_range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    int32_t ret = pipe_interface_range_from_pipe(pipe, pipe_range, &r);
    if (ret != 0) return ret;
    return range_list_add(&pipe->have_ranges, &r, nullptr, nullptr);
}

// Returns 0 both when the range was added and when it was skipped, so the result does not tell a
// caller whether the list grew.
int32_t data_pipe_add_downloaded_range_if_needed(DATA_PIPE* pipe, const RANGE* pipe_range) {
    if (pipe == nullptr || pipe_range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    int32_t ret = pipe_interface_range_from_pipe(pipe, pipe_range, &r);
    if (ret != 0) return ret;
    const PIPE_OWNER_OPS* owner = pipe->iface != nullptr ? pipe_interface_get_owner_ops(pipe->iface->kind) : nullptr;
    // The owner is asked with the translated range, and only an answer of exactly 1 counts as
    // needed. Without an interface, owner functions or this query, the range is left out.
    if (owner == nullptr || owner->is_range_needed == nullptr || owner->is_range_needed(pipe->data_owner, &r) != 1)
        return 0;
    return range_list_add(&pipe->have_ranges, &r, nullptr, nullptr);
}

uint32_t data_pipe_get_downloaded_count(const DATA_PIPE* pipe) {
    return pipe != nullptr ? range_list_size(&pipe->have_ranges) : 0;
}

int32_t data_pipe_clear_downloaded_ranges(DATA_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_clear(&pipe->have_ranges);
}

int32_t data_pipe_add_assigned_range(DATA_PIPE* pipe, const RANGE* pipe_range) {
    if (pipe == nullptr || pipe_range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    int32_t ret = pipe_interface_range_from_pipe(pipe, pipe_range, &r);
    if (ret != 0) return ret;
    return range_list_add(&pipe->assigned, &r, nullptr, nullptr);
}

uint32_t data_pipe_get_assigned_count(const DATA_PIPE* pipe) {
    return pipe != nullptr ? range_list_size(&pipe->assigned) : 0;
}

int32_t data_pipe_clear_assigned_ranges(DATA_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    return range_list_clear(&pipe->assigned);
}

int32_t data_pipe_get_first_assigned_range(DATA_PIPE* pipe, RANGE* out) {
    if (pipe == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = kEmpty;
    // Nothing assigned is not an error: the result is 0 with an empty range. Otherwise the head is
    // only read and stays in the list until data_pipe_remove_assigned_range takes it out.
    if (pipe->assigned.head == nullptr) return 0;
    return pipe_interface_range_to_pipe(pipe, &pipe->assigned.head->range, out);
}

int32_t data_pipe_remove_assigned_range(DATA_PIPE* pipe, const RANGE* pipe_range) {
    if (pipe == nullptr || pipe_range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    int32_t ret = pipe_interface_range_from_pipe(pipe, pipe_range, &r);
    if (ret != 0) return ret;
    return range_list_delete(&pipe->assigned, &r, nullptr, nullptr);
}

int32_t data_pipe_remove_downloaded_from_assigned(DATA_PIPE* pipe) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // With either list empty, the assigned ranges stay untouched.
    if (range_list_size(&pipe->assigned) == 0 || range_list_size(&pipe->have_ranges) == 0) return 0;
    return range_list_trim_to(&pipe->assigned, &pipe->have_ranges);
}

// data_owner is untyped, so the interface kind decides which function may interpret it. Null is an
// ordinary answer that callers must handle.
DOWNLOAD_TASK* data_pipe_get_task(const DATA_PIPE* pipe) {
    if (pipe == nullptr || pipe->iface == nullptr || pipe->data_owner == nullptr) return nullptr;
    // A P2SP or BitTorrent owner leads to its task; an eMule pipe's owner is
    // the eMule data manager, whose task has no common task head yet;
    // metadata pipes belong to no download task.
    const PIPE_OWNER_OPS* owner = pipe_interface_get_owner_ops(pipe->iface->kind);
    if (owner == nullptr || owner->get_task == nullptr) return nullptr;
    return owner->get_task(pipe->data_owner);
}
