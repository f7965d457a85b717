// Boundary-piece file of a BitTorrent task: the 16 KiB units of the pieces
// that reach from a selected file into one that is not selected, kept one
// unit a slot in a data file beside the downloads ("<info hash>.tmp"), with
// a state file ("<info hash>.tmp.cfg") through which a task created again
// finds them. The piece checker stores received boundary units in it and
// hashes boundary pieces from it; the data manager copies units from it into
// a sub-file that is selected later.
//
// Data file: slot s holds one unit at byte s x 16384 (a short last unit of a
// file is padded with zeros). State file, u32 little-endian: version (2),
// unit size (16384), boundary ranges (count, then index and count each),
// stored ranges (the same), slot count, record count (equal to the slot
// count), records (unit index, unit count 1, slot). It is replaced whole
// after each stored unit, so that a crash leaves the old or the new state.
//
// Reads and writes are asynchronous through the kernel's file manager; one
// read and one write run at a time. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_receiver.h"
#include "engine/kernel/file_manager.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/rb_map.h"

struct BT_RANGE_SWITCH;
struct BT_BOUNDARY_FILE;
struct BT_BOUNDARY_IO;

constexpr uint32_t BT_BOUNDARY_VERSION = 2;
constexpr uint32_t BT_BOUNDARY_FOLDER_MAX = 511;
constexpr uint32_t BT_BOUNDARY_NAME_MAX = 503;

// File states.
constexpr uint32_t BT_BOUNDARY_CLOSED = 0;
constexpr uint32_t BT_BOUNDARY_OPENING = 1;
constexpr uint32_t BT_BOUNDARY_OPEN = 2;
constexpr uint32_t BT_BOUNDARY_CLOSING = 4;

// A stored unit's slot.
struct BT_BOUNDARY_SLOT {
    uint32_t unit_index;
    uint32_t unit_count;  // always 1
    uint32_t slot;
};

// Write done: the code (0 or the file manager's), the user and the unit.
typedef void (*BT_BOUNDARY_WRITE_CALLBACK)(int32_t code, void* user, const RANGE* unit);
// Read done: the request comes back to its owner with the code and the bytes read.
typedef void (*BT_BOUNDARY_READ_CALLBACK)(BT_BOUNDARY_FILE* file, void* user, RANGE_DATA_BUFFER* request, int32_t code,
                                          uint32_t length);

struct BT_BOUNDARY_FILE {
    RANGE_LIST boundary;  // units of the boundary pieces of every sub-file opened so far
    RANGE_LIST stored;    // units held in the data file
    uint32_t slot_count;  // slots in the data file; the next slot number
    SET slots;            // BT_BOUNDARY_SLOT*, by unit index
    BT_BOUNDARY_IO* io;   // the open data file and the queues (outlives a close in progress)
    uint32_t state;
    char folder[BT_BOUNDARY_FOLDER_MAX + 1];
    char name[BT_BOUNDARY_NAME_MAX + 1];
    uint32_t delete_on_close;
};

// Clears everything, takes folder and name (6152 when too long) and loads
// the state; a state that cannot be loaded leaves the file empty.
int32_t bt_boundary_file_init(BT_BOUNDARY_FILE* file, const char* folder, const char* name);
// Writes the state (or deletes it with delete-on-close), drops queued reads
// (with their requests) and writes, and closes the data file; with
// delete-on-close the data file is deleted once its close has completed.
int32_t bt_boundary_file_close(BT_BOUNDARY_FILE* file);
// Registers the boundary pieces of a selected file: the piece holding its
// first byte (unless it is file 0) and the one holding the byte after its
// end (unless it is the last file).
int32_t bt_boundary_file_add_boundary(BT_BOUNDARY_FILE* file, uint32_t file_index, BT_RANGE_SWITCH* sw);
// out := boundary minus stored minus the units queued or being written.
int32_t bt_boundary_file_missing(BT_BOUNDARY_FILE* file, RANGE_LIST* out);
int32_t bt_boundary_file_stored(BT_BOUNDARY_FILE* file, RANGE_LIST* out);
// 1 when the range lies wholly inside the boundary (stored) ranges.
int32_t bt_boundary_file_is_boundary(BT_BOUNDARY_FILE* file, const RANGE* range);
int32_t bt_boundary_file_is_stored(BT_BOUNDARY_FILE* file, const RANGE* range);
// Queues a copy of one unit's data (length at most 16384); -1 unless the
// unit is a boundary unit; the data buffer's allocation error.
int32_t bt_boundary_file_write(BT_BOUNDARY_FILE* file, const RANGE* unit, const char* data, uint32_t length,
                               BT_BOUNDARY_WRITE_CALLBACK callback, void* user);
// Queues a read of one stored unit into the request (a buffer node with a
// data buffer of at least 16384 bytes, handed over until the callback; one
// dropped by a close is freed here and never called back); -1 unless the
// unit is stored and the buffer large enough.
int32_t bt_boundary_file_read(BT_BOUNDARY_FILE* file, const RANGE* unit, RANGE_DATA_BUFFER* request,
                              BT_BOUNDARY_READ_CALLBACK callback, void* user);
int32_t bt_boundary_file_set_delete_on_close(BT_BOUNDARY_FILE* file);
