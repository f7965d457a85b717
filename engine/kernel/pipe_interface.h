// PIPE_INTERFACE: what a pipe calls back into. Each connect manager embeds
// one: the owner's kind, the file index, the BitTorrent range switch and a
// table of twelve operations. Through it the same HTTP, FTP or peer pipe can
// feed a P2SP task or one file of a BitTorrent task, converting ranges on
// the way. Three tables live here (P2SP task, BitTorrent sub-file,
// BitTorrent task): the kernel fills the P2SP one, the BitTorrent pipe module
// the other two; the eMule task brings its own. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/runtime/range_list.h"

struct DATA_PIPE;
struct DOWNLOAD_TASK;
struct RESOURCE;

constexpr uint32_t PIPE_KIND_P2SP = 0;
constexpr uint32_t PIPE_KIND_BT_SUB_FILE = 1;
constexpr uint32_t PIPE_KIND_BT_TASK = 2;
constexpr uint32_t PIPE_KIND_EMULE_TASK = 3;
constexpr uint32_t PIPE_KIND_EMULE_SUB_FILE = 4;
constexpr uint32_t PIPE_KIND_BT_METADATA = 5;  // pipes of a magnet link's metadata download
constexpr uint32_t PIPE_KIND_UNBOUND = 6;      // answered for a pipe without interface

// Completion of a read of stored data (slot read_data): the result (0 or an
// error), the caller's user data and the read request of the reader.
typedef void (*PIPE_READ_CALLBACK)(int32_t result, void* user_data, void* request);

// The twelve operations, in slot order; every one takes the pipe first.
struct PIPE_INTERFACE_OPS {
    // 0: hand the range (task coordinates) to the pipe; restart 1 cancels outstanding requests first.
    int32_t (*change_range)(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
    // 1: task range -> pipe coordinates; 0.
    int32_t (*range_to_pipe)(DATA_PIPE* pipe, const RANGE* task_range, RANGE* out);
    // 2: pipe range -> task coordinates; 0.
    int32_t (*range_from_pipe)(DATA_PIPE* pipe, const RANGE* pipe_range, RANGE* out);
    // 3: file size in bytes, 0 unknown.
    uint64_t (*get_file_size)(DATA_PIPE* pipe);
    // 4: a size a server announced.
    int32_t (*set_file_size)(DATA_PIPE* pipe, uint64_t size);
    // 5: receive buffer; length in: wanted, out: given.
    int32_t (*get_data_buffer)(DATA_PIPE* pipe, char** buffer, uint32_t* length);
    // 6: returns a receive buffer.
    int32_t (*free_data_buffer)(DATA_PIPE* pipe, char** buffer, uint32_t length);
    // 7: data for a range (pipe coordinates); the receiver takes the buffer and sets *buffer to null.
    int32_t (*put_data)(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                        uint32_t buffer_length, RESOURCE* resource);
    // 8: read stored data for upload to a peer.
    int32_t (*read_data)(DATA_PIPE* pipe, const RANGE* range, PIPE_READ_CALLBACK callback, void* user_data);
    // 9: the pipe's state changed: ranges should be handed out.
    int32_t (*notify_dispatch)(DATA_PIPE* pipe);
    // 10: 0 no suffix known, 1 a suffix of a known type, 2 other.
    int32_t (*check_file_type)(DATA_PIPE* pipe);
    // 11: the checked data (what may be shared with peers).
    RANGE_LIST* (*get_checked_ranges)(DATA_PIPE* pipe);
};

struct PIPE_INTERFACE {
    uint32_t kind;       // PIPE_KIND_*
    int32_t file_index;  // the file within the task; -1 the whole task
    void* range_switch;  // BitTorrent range switch (kinds 1 and 2), else null
    PIPE_INTERFACE_OPS* ops;
};

// ---- the tables (the P2SP one filled at connect-manager module init, the
// BitTorrent ones by bt_pipe_register) ----
// Pipe coordinates: the P2SP table converts nothing; the BitTorrent sub-file
// table uses the sub-file's own units (a range the switch cannot convert
// becomes {0,0}); for the BitTorrent task table a pipe's coordinates are a
// torrent byte span: its slots 1 and 2 read and write a BT_BYTE_POS
// (engine/p2p/bt_range_switch.h) through the RANGE pointer, so BitTorrent
// pipes call them through the table directly, and the RANGE dispatchers
// below pass kind-2 ranges through unchanged.
// Fills the P2SP table; 0.
int32_t pipe_interface_tables_fill();
// Empties the three tables; 0.
int32_t pipe_interface_tables_clear();
PIPE_INTERFACE_OPS* pipe_interface_get_p2sp_ops();
PIPE_INTERFACE_OPS* pipe_interface_get_bt_sub_ops();
PIPE_INTERFACE_OPS* pipe_interface_get_bt_ops();
// Slot 0 of the P2SP table: the range goes to the change_range of the pipe's
// type (PIPE_TYPE_OPS); 0 when its type takes none.
int32_t pipe_interface_p2sp_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);

// ---- the data owners ----
// What the kernel reads of a pipe's data owner beyond the twelve slots, one
// record per interface kind: the P2SP record is the kernel's own and stays
// filled; the BitTorrent task and sub-file records belong to the BitTorrent
// pipe module, which fills them with its tables (bt_pipe_interface_tables_fill);
// pipe_interface_tables_clear empties them. An empty entry answers "none".
struct PIPE_OWNER_OPS {
    // The download task the owner feeds; null when none.
    DOWNLOAD_TASK* (*get_task)(void* owner);
    // 1 while the owner still wants data in the range (task coordinates).
    int32_t (*is_range_needed)(void* owner, const RANGE* range);
    // The owner's BitTorrent range switch; null when none.
    void* (*range_switch)(void* owner);
};
// The record of the kind; null for kinds from PIPE_KIND_UNBOUND on.
PIPE_OWNER_OPS* pipe_interface_get_owner_ops(uint32_t kind);

// ---- pipe-side dispatch ----
int32_t pipe_interface_init(PIPE_INTERFACE* iface, uint32_t kind, int32_t file_index, void* range_switch,
                            PIPE_INTERFACE_OPS* ops);
// file_index; -1 for a null interface.
int32_t pipe_interface_get_file_index(const PIPE_INTERFACE* iface);
// kind; PIPE_KIND_UNBOUND (6) for a pipe without interface.
uint32_t pipe_interface_get_kind(const DATA_PIPE* pipe);
// These call the slot; 0 (size 0) when the pipe has no interface or the slot
// is empty. The two range conversions then copy the range unchanged.
int32_t pipe_interface_change_range(DATA_PIPE* pipe, const RANGE* range, uint32_t restart);
int32_t pipe_interface_range_to_pipe(DATA_PIPE* pipe, const RANGE* task_range, RANGE* out);
int32_t pipe_interface_range_from_pipe(DATA_PIPE* pipe, const RANGE* pipe_range, RANGE* out);
uint64_t pipe_interface_get_file_size(DATA_PIPE* pipe);
int32_t pipe_interface_set_file_size(DATA_PIPE* pipe, uint64_t size);
int32_t pipe_interface_put_data(DATA_PIPE* pipe, const RANGE* range, char** buffer, uint32_t data_length,
                                uint32_t buffer_length, RESOURCE* resource);
int32_t pipe_interface_notify_dispatch(DATA_PIPE* pipe);
int32_t pipe_interface_check_file_type(DATA_PIPE* pipe);
// The slot; a pipe without interface goes to the data buffer pool directly;
// an empty slot gives 0.
int32_t pipe_interface_get_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t* length);
int32_t pipe_interface_free_data_buffer(DATA_PIPE* pipe, char** buffer, uint32_t length);
