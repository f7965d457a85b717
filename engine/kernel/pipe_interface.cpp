// Pipe interface: the kernel's operation tables and the pipe-side dispatch.
#include "engine/kernel/pipe_interface.h"

#include <cstring>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_pipe.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/p2p/bt_range_switch.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

PIPE_INTERFACE_OPS g_p2sp_ops;
PIPE_INTERFACE_OPS g_bt_sub_ops;
PIPE_INTERFACE_OPS g_bt_ops;

constexpr RANGE kEmpty{0, 0};

BT_DATA_MANAGER* bt_dm(DATA_PIPE* pipe) { return static_cast<BT_DATA_MANAGER*>(pipe->data_owner); }
BT_RANGE_SWITCH* bt_switch(DATA_PIPE* pipe) {
    return pipe->iface != nullptr ? static_cast<BT_RANGE_SWITCH*>(pipe->iface->range_switch) : nullptr;
}
int32_t file_index_of(DATA_PIPE* pipe) { return pipe->iface != nullptr ? pipe->iface->file_index : -1; }

// ---- P2SP task: ranges are not converted ----

int32_t p2sp_range_identity(DATA_PIPE*, const RANGE* in, RANGE* out) {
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
    PIPE_READ_CALLBACK callback;
    void* user_data;
};

void p2sp_read_done(FM_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t result, uint32_t) {
    auto* call = static_cast<P2spRead*>(user);
    const P2spRead copy = *call;
    pw_free(call);
    copy.callback(result, copy.user_data, request);
}

int32_t p2sp_read_data(DATA_PIPE* pipe, const RANGE* range, PIPE_READ_CALLBACK callback, void* user_data) {
    if (range == nullptr || callback == nullptr) return -1;
    void* mem = nullptr;
    if (pw_malloc(sizeof(P2spRead), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* call = static_cast<P2spRead*>(mem);
    *call = P2spRead{callback, user_data};
    auto* request = reinterpret_cast<RANGE_DATA_BUFFER*>(const_cast<RANGE*>(range));
    const int32_t ret = data_manager_read_data(p2sp_dm(pipe), request, p2sp_read_done, call);
    if (ret != 0) pw_free(call);
    return ret;
}

// Slot 0 of the P2SP table: the pipe type's own change_range.
int32_t p2sp_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    if (pipe == nullptr) return ERR_INVALID_ARGUMENT;
    switch (pipe->type) {
        case PIPE_TYPE_PEER:
            return p2p_pipe_change_range(pipe, range, restart);
        case PIPE_TYPE_HTTP:
            return http_pipe_change_range(pipe, range);
        case PIPE_TYPE_FTP:
            return ftp_pipe_change_range(pipe, range);
        default:
            return 0;
    }
}

int32_t p2sp_notify_dispatch(DATA_PIPE* pipe) { return data_manager_notify_dispatch(p2sp_dm(pipe), pipe); }
int32_t p2sp_check_file_type(DATA_PIPE* pipe) { return data_manager_check_file_type(p2sp_dm(pipe)); }
RANGE_LIST* p2sp_get_checked_ranges(DATA_PIPE* pipe) { return data_manager_get_checked_ranges(p2sp_dm(pipe)); }

// ---- BitTorrent sub-file ----

int32_t bt_sub_to_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    if (bt_range_switch_to_sub_file_range(bt_switch(pipe), static_cast<uint32_t>(file_index_of(pipe)), in, &r) != 0)
        r = kEmpty;
    *out = r;
    return 0;
}

int32_t bt_sub_from_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_range_switch_sub_file_range_to_range(bt_switch(pipe), static_cast<uint32_t>(file_index_of(pipe)), in,
                                                   out);
}

int32_t bt_sub_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    RANGE sub = kEmpty;
    bt_sub_to_pipe(pipe, range, &sub);
    if (g_p2sp_ops.change_range == nullptr) return 0;
    return g_p2sp_ops.change_range(pipe, &sub, restart);
}

uint64_t bt_sub_get_file_size(DATA_PIPE* pipe) {
    return bt_data_manager_get_sub_file_size(bt_dm(pipe), file_index_of(pipe));
}

int32_t bt_sub_set_file_size(DATA_PIPE* pipe, uint64_t size) {
    return bt_data_manager_check_sub_file_size(bt_dm(pipe), file_index_of(pipe), size);
}

int32_t bt_get_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length) {
    return bt_data_manager_alloc_data_buffer(bt_dm(pipe), buffer, length);
}

int32_t bt_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t length) {
    return bt_data_manager_free_data_buffer(bt_dm(pipe), buffer, length);
}

int32_t bt_sub_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                        uint32_t buffer_length, RESOURCE* resource) {
    return bt_data_manager_put_sub_file_data(bt_dm(pipe), file_index_of(pipe), range, buffer, data_length,
                                             buffer_length, resource);
}

int32_t bt_sub_read_data(DATA_PIPE* pipe, const RANGE* range, PIPE_READ_CALLBACK callback, void* user_data) {
    return bt_data_manager_read_sub_file(bt_dm(pipe), range, callback, user_data, file_index_of(pipe));
}

int32_t bt_notify_dispatch(DATA_PIPE* pipe) { return bt_data_manager_notify_dispatcher(bt_dm(pipe), pipe); }

int32_t bt_sub_check_file_type(DATA_PIPE* pipe) {
    return bt_data_manager_get_sub_file_type(bt_dm(pipe), file_index_of(pipe));
}

RANGE_LIST* bt_sub_get_checked_ranges(DATA_PIPE* pipe) {
    return bt_data_manager_get_sub_file_checked_ranges(bt_dm(pipe), file_index_of(pipe));
}

// ---- BitTorrent task: pipe coordinates are torrent byte spans ----

int32_t bt_task_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart) {
    if (bt_switch(pipe) == nullptr) return 0;
    return bt_pipe_change_range(pipe, range, restart);
}

int32_t bt_task_to_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    return bt_range_switch_range_to_pos(bt_switch(pipe), in, reinterpret_cast<BT_BYTE_POS*>(out));
}

int32_t bt_task_from_pipe(DATA_PIPE* pipe, const RANGE* in, RANGE* out) {
    if (in == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r = kEmpty;
    if (bt_range_switch_pos_to_range(bt_switch(pipe), reinterpret_cast<const BT_BYTE_POS*>(in), &r) != 0) r = kEmpty;
    *out = r;
    return 0;
}

uint64_t bt_task_get_file_size(DATA_PIPE* pipe) { return bt_data_manager_get_file_size(bt_dm(pipe)); }

int32_t bt_task_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                         uint32_t buffer_length, RESOURCE* resource) {
    return bt_data_manager_put_data(bt_dm(pipe), range, buffer, data_length, buffer_length, resource);
}

// The table of a bound pipe, or null.
const PIPE_INTERFACE_OPS* ops_of(const DATA_PIPE* pipe) {
    if (pipe == nullptr || pipe->iface == nullptr) return nullptr;
    return pipe->iface->ops;
}

// Ranges of a kind-2 interface are byte spans, not RANGEs: the RANGE
// dispatchers do not convert them.
bool converts_ranges(const DATA_PIPE* pipe) {
    return ops_of(pipe) != nullptr && pipe->iface->kind != PIPE_KIND_BT_TASK;
}

}  // namespace

int32_t pipe_interface_tables_fill() {
    g_p2sp_ops =
        PIPE_INTERFACE_OPS{p2sp_change_range,  p2sp_range_identity,  p2sp_range_identity,   p2sp_get_file_size,
                           p2sp_set_file_size, p2sp_get_data_buffer, p2sp_free_data_buffer, p2sp_put_data,
                           p2sp_read_data,     p2sp_notify_dispatch, p2sp_check_file_type,  p2sp_get_checked_ranges};

    g_bt_sub_ops =
        PIPE_INTERFACE_OPS{bt_sub_change_range,  bt_sub_to_pipe,     bt_sub_from_pipe,       bt_sub_get_file_size,
                           bt_sub_set_file_size, bt_get_data_buffer, bt_free_data_buffer,    bt_sub_put_data,
                           bt_sub_read_data,     bt_notify_dispatch, bt_sub_check_file_type, bt_sub_get_checked_ranges};

    g_bt_ops = PIPE_INTERFACE_OPS{
        bt_task_change_range, bt_task_to_pipe,  bt_task_from_pipe, bt_task_get_file_size, nullptr, bt_get_data_buffer,
        bt_free_data_buffer,  bt_task_put_data, nullptr,           bt_notify_dispatch,    nullptr, nullptr};
    return 0;
}

int32_t pipe_interface_tables_clear() {
    std::memset(&g_p2sp_ops, 0, sizeof(g_p2sp_ops));
    std::memset(&g_bt_sub_ops, 0, sizeof(g_bt_sub_ops));
    std::memset(&g_bt_ops, 0, sizeof(g_bt_ops));
    return 0;
}

PIPE_INTERFACE_OPS* pipe_interface_get_p2sp_ops() { return &g_p2sp_ops; }
PIPE_INTERFACE_OPS* pipe_interface_get_bt_sub_ops() { return &g_bt_sub_ops; }
PIPE_INTERFACE_OPS* pipe_interface_get_bt_ops() { return &g_bt_ops; }

int32_t pipe_interface_init(PIPE_INTERFACE* iface, uint32_t kind, int32_t file_index, void* range_switch,
                            PIPE_INTERFACE_OPS* ops) {
    if (iface == nullptr) return ERR_INVALID_ARGUMENT;
    iface->kind = kind;
    iface->file_index = file_index;
    iface->range_switch = range_switch;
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
    if (ops == nullptr || ops->change_range == nullptr) return 0;
    return ops->change_range(pipe, range, restart);
}

int32_t pipe_interface_range_to_pipe(DATA_PIPE* pipe, const RANGE* task_range, RANGE* out) {
    if (task_range == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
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
    if (ops->get_data_buffer == nullptr) return 0;
    return ops->get_data_buffer(pipe, buffer, length);
}

int32_t pipe_interface_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t length) {
    const PIPE_INTERFACE_OPS* ops = ops_of(pipe);
    if (ops == nullptr) {
        data_buffer_free(length, buffer);  // unbound: straight back to the pool
        return 0;
    }
    if (ops->free_data_buffer == nullptr) return 0;
    return ops->free_data_buffer(pipe, buffer, length);
}
