// Piece checker and upload reads of a BitTorrent task.
//
// The checker verifies each piece against its SHA-1 in the torrent, hashing
// the piece's bytes from the sub-files' receive caches, from the sub-files on
// disk, or, for a boundary piece (one that reaches into a file that is not
// selected), from the boundary-piece file; its verdicts go to the data
// manager. Upload reads fetch the bytes a peer asked for from the same
// places, through a range reader that reads a byte span of the torrent from
// one or more sub-files. Engine thread only.
#pragma once

#include <cstdint>

#include "engine/kernel/data_receiver.h"
#include "engine/p2p/bt_boundary_file.h"
#include "engine/runtime/list.h"
#include "engine/runtime/range_list.h"
#include "engine/runtime/sha1.h"

struct BT_DATA_MANAGER;
struct BT_RANGE_SWITCH;
struct BT_PIECE_CHECK;

struct BT_PIECE_CHECKER {
    BT_DATA_MANAGER* dm;
    const uint8_t* piece_hashes;  // 20 bytes a piece, owned by the torrent
    RANGE_LIST missing_boundary;  // boundary units not yet held by the boundary-piece file
    RANGE_LIST pending;           // torrent ranges of opened sub-files whose pieces still need a verdict
    BT_BOUNDARY_FILE boundary;
    uint32_t timer_id;
    uint32_t soon_timer;    // a run right after pieces were queued (0: none pending)
    LIST queue;             // piece indexes (as pointers); one may appear twice
    BT_PIECE_CHECK* check;  // the current check, or null
    uint32_t initialised;
};

// Opens the boundary-piece file's state, makes the lists and starts the
// 3000 ms timer.
int32_t bt_piece_checker_init(BT_PIECE_CHECKER* c, BT_DATA_MANAGER* dm, const uint8_t* piece_hashes, const char* folder,
                              const char* boundary_name);
// Frees the lists, the queue, the boundary-piece file and the timer; a check
// whose read is still in flight is freed when that read ends.
int32_t bt_piece_checker_uninit(BT_PIECE_CHECKER* c);
// The file's units join the pending ranges; its boundary ranges are
// registered with the boundary-piece file.
int32_t bt_piece_checker_add_file(BT_PIECE_CHECKER* c, uint32_t file_index);
int32_t bt_piece_checker_remove_pending(BT_PIECE_CHECKER* c, const RANGE* range);
// Queues the pieces the torrent range touches whose units are all available;
// when no check runs, one starts right after the caller returns (not at the
// next 3000 ms tick).
int32_t bt_piece_checker_queue_pieces(BT_PIECE_CHECKER* c, const RANGE* range);
// A copy of a boundary unit's data goes to the boundary-piece file; 15404
// when the range is not a boundary range.
int32_t bt_piece_checker_store_boundary(BT_PIECE_CHECKER* c, const RANGE* range, const char* data, uint32_t length);
int32_t bt_piece_checker_get_missing_boundary(BT_PIECE_CHECKER* c, RANGE_LIST* out);
// Runs what the timer runs: starts the next check, or resumes one waiting for data.
int32_t bt_piece_checker_run(BT_PIECE_CHECKER* c);

// ---- range reader ----
struct BT_RANGE_READER;
// Reads units of one sub-file into the request (the kernel's file read).
typedef int32_t (*BT_RANGE_READ_FN)(void* user, uint32_t file_index, RANGE_DATA_BUFFER* request,
                                    FM_READ_CALLBACK callback, void* callback_user);
typedef void (*BT_RANGE_DATA_FN)(void* user, uint64_t offset, const char* data, uint32_t length);
typedef void (*BT_RANGE_DONE_FN)(void* user, int32_t code, uint64_t total);

struct BT_RANGE_READER {
    BT_RANGE_READ_FN read;
    BT_RANGE_DATA_FN on_data;
    BT_RANGE_DONE_FN on_done;
    void* user;
    RANGE_DATA_BUFFER* node;  // with a buffer of the check-buffer size
    BT_RANGE_SWITCH* sw;
    LIST parts;  // BT_BYTE_PART*
    uint32_t retries;
    uint64_t total;  // bytes delivered
    uint32_t reading;
    uint32_t abandoned;  // its owner is gone: the read in flight frees it
};

// Starts reading the byte span; 15385 without a buffer node or buffer.
int32_t bt_range_reader_start(BT_RANGE_READER* r, BT_RANGE_SWITCH* sw, uint64_t pos, uint64_t length);
// Frees the reader, or leaves it to its read in flight.
void bt_range_reader_release(BT_RANGE_READER* r);
