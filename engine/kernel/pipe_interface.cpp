// Pipe interface: the kernel's operation tables and the pipe-side dispatch.
#include "engine/kernel/pipe_interface.h"

#include <cstring>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

// Routes a data pipe's calls to whatever owns its data, through tables of function pointers. The
// pipe_interface_* dispatchers look up the table bound in pipe->iface and call its entry; an
// unbound pipe or an empty entry gets a neutral default instead. For P2SP the entries are thin
// adapters that take pipe->data_owner as a DATA_MANAGER and forward to it.
// pipe_interface_tables_fill must run before P2SP pipes work, and it writes only the P2SP table;
// the two bt tables are just handed out by pointer here. The tables are shared, unlocked globals.
PIPE_INTERFACE_OPS g_p2sp_ops;
PIPE_INTERFACE_OPS g_bt_sub_ops;
PIPE_INTERFACE_OPS g_bt_ops;

// A P2SP task begins with its DOWNLOAD_TASK head.
DOWNLOAD_TASK* p2sp_get_task(void* owner) {
    // The owner must be a DATA_MANAGER whose owner_task is set. The cast holds only while the head
    // stays the first member of the task record.
    return reinterpret_cast<DOWNLOAD_TASK*>(static_cast<DATA_MANAGER*>(owner)->owner_task);
}

// Indexed by pipe kind, so the order of the rows matters: the initializer fills row 0 and leaves
// the later rows null.
PIPE_OWNER_OPS g_owner_ops[PIPE_KIND_UNBOUND] = {{p2sp_get_task, nullptr, nullptr}};

// ---- P2SP task: ranges are not converted ----

int32_t p2sp_range_identity(DATA_PIPE*, const RANGE* in, RANGE* out) {
    // One function serves both directions, since task and pipe offsets are the same for P2SP.
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = *in;
    return 0;
}

// ---- P2SP task: the data manager is the pipe's data owner ----

DATA_MANAGER* p2sp_dm(DATA_PIPE* pipe) { return static_cast<DATA_MANAGER*>(pipe->data_owner); }

uint64_t p2sp_get_file_size(DATA_PIPE* pipe) { return data_manager_get_file_size(p2sp_dm(pipe)); }
int32_t p2sp_set_file_size(DATA_PIPE* pipe, uint64_t size) { return data_manager_set_file_size(p2sp_dm(pipe), size); }
int32_t p2sp_get_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length) {
    return data_manager_get_data_buffer(p2sp_dm(pipe), buffer, length);
}
int32_t p2sp_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t length) {
    return data_manager_free_data_buffer(p2sp_dm(pipe), buffer, length);
}
int32_t p2sp_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length, uint32_t buffer_length,
                      RESOURCE* resource) {
    return data_manager_put_data(p2sp_dm(pipe), range, buffer, data_length, buffer_length, resource);
}

// A read for upload: the pipe's request begins with its RANGE (it is a
// RANGE_DATA_BUFFER); its completion is the pipe's callback.
struct P2spRead {
    // Heap record that carries the caller's callback across an asynchronous read. Each read has
    // its own, and it is freed once: by p2sp_read_done on completion, or by p2sp_read_data when
    // the read does not start.
    PIPE_READ_CALLBACK callback;
    void* user_data;
};

void p2sp_read_done(FM_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t result, uint32_t) {
    auto* call = static_cast<P2spRead*>(user);
    // The record is copied and freed before the callback runs, so nothing here touches it
    // afterwards, whatever the callback does, such as starting another read.
    const P2spRead copy = *call;
    pw_free(call);
    copy.callback(result, copy.user_data, request);
}

// The range must be the first member of a full RANGE_DATA_BUFFER; a lone RANGE would be read past
// its end. That request must stay alive until the callback, which gets the same pointer back.
int32_t p2sp_read_data(DATA_PIPE* pipe, const RANGE* range, PIPE_READ_CALLBACK callback, void* user_data) {
    if (range == nullptr || callback == nullptr) return ERR_GENERIC;
    void* mem = nullptr;
    if (pw_malloc(sizeof(P2spRead), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* call = static_cast<P2spRead*>(mem);
    *call = P2spRead{callback, user_data};
    auto* request = reinterpret_cast<RANGE_DATA_BUFFER*>(const_cast<RANGE*>(range));
    const int32_t ret = data_manager_read_data(p2sp_dm(pipe), request, p2sp_read_done, call);
    // A failed start is reported by the return value alone. Freeing here relies on
    // data_manager_read_data not calling p2sp_read_done when it returns an error, as that would
    // free the record twice.
    if (ret != 0) pw_free(call);
    return ret;
}

int32_t p2sp_notify_dispatch(DATA_PIPE* pipe) { return data_manager_notify_dispatch(p2sp_dm(pipe), pipe); }
int32_t p2sp_check_file_type(DATA_PIPE* pipe) { return data_manager_check_file_type(p2sp_dm(pipe)); }
RANGE_LIST* p2sp_get_checked_ranges(DATA_PIPE* pipe) { return data_manager_get_checked_ranges(p2sp_dm(pipe)); }

// The table of a bound pipe, or null.
const PIPE_INTERFACE_OPS* ops_of(const DATA_PIPE* pipe) {
    if (pipe == nullptr || pipe->iface == nullptr) return nullptr;
    return pipe->iface->ops;
}

// Ranges of a kind-2 interface are byte spans, not RANGEs: the RANGE
// dispatchers do not convert them.
bool converts_ranges(const DATA_PIPE* pipe) {
    // True also means that the interface and its table are non-null, so callers may use ops after
    // this test without a check of their own.
    return ops_of(pipe) != nullptr && pipe->iface->kind != PIPE_KIND_BT_TASK;
}

}  // namespace

int32_t pipe_interface_tables_fill() {
    // The initializer is positional: its order must match the fields of PIPE_INTERFACE_OPS. The
    // identity function appears twice, once for each direction of range conversion.
    g_p2sp_ops = PIPE_INTERFACE_OPS{pipe_interface_p2sp_change_range,
                                    p2sp_range_identity,
                                    p2sp_range_identity,
                                    p2sp_get_file_size,
                                    p2sp_set_file_size,
                                    p2sp_get_data_buffer,
                                    p2sp_free_data_buffer,
                                    p2sp_put_data,
                                    p2sp_read_data,
                                    p2sp_notify_dispatch,
                                    p2sp_check_file_type,
                                    p2sp_get_checked_ranges};

    return 0;
}

int32_t pipe_interface_tables_clear() {
    std::memset(&g_p2sp_ops, 0, sizeof(g_p2sp_ops));
    std::memset(&g_bt_sub_ops, 0, sizeof(g_bt_sub_ops));
    std::memset(&g_bt_ops, 0, sizeof(g_bt_ops));
    // Starts after PIPE_KIND_P2SP because that row is set statically and tables_fill would not
    // restore it.
    for (uint32_t kind = PIPE_KIND_P2SP + 1; kind < PIPE_KIND_UNBOUND; ++kind) g_owner_ops[kind] = PIPE_OWNER_OPS{};
    return 0;
}

// Second hop of a range change: the interface table leads here, and this calls the pipe's own
// table, pipe->ops, not pipe->iface->ops. A change_range in pipe->ops must therefore not call
// pipe_interface_change_range on the same pipe, or the two would recurse.
int32_t pipe_interface_p2sp_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (pipe->ops == nullptr || pipe->ops->change_range == nullptr) return 0;
    return pipe->ops->change_range(pipe, range, restart);
}

PIPE_INTERFACE_OPS* pipe_interface_get_p2sp_ops() { return &g_p2sp_ops; }
PIPE_INTERFACE_OPS* pipe_interface_get_bt_sub_ops() { return &g_bt_sub_ops; }
PIPE_INTERFACE_OPS* pipe_interface_get_bt_ops() { return &g_bt_ops; }

PIPE_OWNER_OPS* pipe_interface_get_owner_ops(uint32_t kind) {
    // PIPE_KIND_UNBOUND, which pipe_interface_get_kind returns for an unbound pipe, gives null
    // here, so callers must check the result.
    return kind < PIPE_KIND_UNBOUND ? &g_owner_ops[kind] : nullptr;
}

int32_t pipe_interface_init(PIPE_INTERFACE* iface, uint32_t kind, int32_t file_index, void* range_switch,
                            PIPE_INTERFACE_OPS* ops) {
    if (iface == nullptr) return ERR_INVALID_ARGUMENT;
    iface->kind = kind;
    iface->file_index = file_index;
    iface->range_switch = range_switch;
    // Only the pointer is kept, so filling or clearing a table later takes effect at once on
    // interfaces already bound to it.
    iface->ops = ops;
    return 0;
}

int32_t pipe_interface_get_file_index(const PIPE_INTERFACE* iface) { return iface != nullptr ? iface->file_index : -1; }

uint32_t pipe_interface_get_kind(const DATA_PIPE* pipe) {
    if (pipe == nullptr || pipe->iface == nullptr) return PIPE_KIND_UNBOUND;
    return pipe->iface->kind;
}

int32_t pipe_interface_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    // A 0 can also mean that no handler was there and nothing happened; the setters and notifiers
    // below share this convention.
    if (ops == nullptr || ops->change_range == nullptr) return 0;
    return ops->change_range(pipe, range, restart);
}

int32_t pipe_interface_range_to_pipe(DATA_PIPE* pipe, const RANGE* task_range, RANGE* out) {
    if (task_range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    // The order of the tests matters: converts_ranges rules out a null table before ops is read. A
    // kind-2 pipe gets its range back unchanged even if its table has a converter.
    if (!converts_ranges(pipe) || ops->range_to_pipe == nullptr) {
        *out = *task_range;
        return 0;
    }
    return ops->range_to_pipe(pipe, task_range, out);
}

int32_t pipe_interface_range_from_pipe(DATA_PIPE* pipe, const RANGE* pipe_range, RANGE* out) {
    if (pipe_range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (!converts_ranges(pipe) || ops->range_from_pipe == nullptr) {
        *out = *pipe_range;
        return 0;
    }
    return ops->range_from_pipe(pipe, pipe_range, out);
}

uint64_t pipe_interface_get_file_size(DATA_PIPE* pipe) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    // A size of 0 thus also stands for an unbound pipe.
    if (ops == nullptr || ops->get_file_size == nullptr) return 0;
    return ops->get_file_size(pipe);
}

int32_t pipe_interface_set_file_size(DATA_PIPE* pipe, uint64_t size) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (ops == nullptr || ops->set_file_size == nullptr) return 0;
    return ops->set_file_size(pipe, size);
}

int32_t pipe_interface_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                                uint32_t buffer_length, RESOURCE* resource) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    // Without a handler the buffer is neither taken nor freed here, so it stays with the caller
    // despite the 0.
    if (ops == nullptr || ops->put_data == nullptr) return 0;
    return ops->put_data(pipe, range, buffer, data_length, buffer_length, resource);
}

int32_t pipe_interface_notify_dispatch(DATA_PIPE* pipe) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (ops == nullptr || ops->notify_dispatch == nullptr) return 0;
    return ops->notify_dispatch(pipe);
}

int32_t pipe_interface_check_file_type(DATA_PIPE* pipe) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (ops == nullptr || ops->check_file_type == nullptr) return 0;
    return ops->check_file_type(pipe);
}

int32_t pipe_interface_get_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length) {
    if (buffer == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (ops == nullptr) return data_buffer_alloc(length, buffer);  // unbound: straight from the pool
    // Bound, but without this entry: 0 is returned and *buffer and *length keep their old values.
    if (ops->get_data_buffer == nullptr) return 0;
    return ops->get_data_buffer(pipe, buffer, length);
}

int32_t pipe_interface_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t length) {
    // The route is chosen anew on each call, not remembered from the allocation. A buffer taken
    // while the pipe was unbound goes to the owner's handler if the pipe has been bound since.
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (ops == nullptr) {
        data_buffer_free(length, buffer);  // unbound: straight back to the pool
        return 0;
    }
    if (ops->free_data_buffer == nullptr) return 0;
    return ops->free_data_buffer(pipe, buffer, length);
}
