// BT data manager.
#include "engine/p2p/bt_data_manager.h"

#include <cstring>
#include <string>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/file_info.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/p2p/bt_module.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

// Moves a BitTorrent task's data between the pipes, the sub-files, the piece checker and the
// boundary-piece file. Ranges are kept in torrent-wide units and converted to a sub-file's own
// units at its border. Incoming data is measured, marked received, handed to its sub-file and
// queued for hashing; the verdicts come back here, and a bad range is unmarked and wanted again.
// The dispatcher learns through a table of operations what to fetch, mainly the wanted list minus
// the received list plus missing boundary units. Release takes two steps: uninit starts closing
// the sub-files, and bt_data_manager_on_all_closed() then drops the range switch and finishes the
// task's release.
constexpr uint32_t kUnit = 16384;
constexpr uint32_t kVodWindow = 32;  // units of the first play window, and the growth of each next one

BT_SUB_FILE_MANAGER* subs(BT_DATA_MANAGER* dm) { return &dm->sub_files; }
BT_RANGE_SWITCH* sw(BT_DATA_MANAGER* dm) { return &dm->range_switch; }

// Null for a negative index, for a file the sub-file manager has no state for and for a state
// without file info. The accessors below turn that into their neutral answer, such as 0, -1 or
// null.
FILE_INFO* file_info_of(BT_DATA_MANAGER* dm, int32_t file_index) {
    if (dm == nullptr || file_index < 0) return nullptr;
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(subs(dm), static_cast<uint32_t>(file_index));
    return s != nullptr ? s->file_info : nullptr;
}

// The byte length a torrent range must carry.
bool expected_length(BT_DATA_MANAGER* dm, const RANGE* range, uint64_t* length) {
    BT_BYTE_POS pos{};
    if (bt_range_switch_range_to_pos(sw(dm), range, &pos) != 0) return false;
    *length = pos.length;
    return true;
}

void free_buffer(char** buffer, uint32_t buffer_length) {
    if (buffer != nullptr && *buffer != nullptr) data_buffer_free(buffer_length, buffer);
}

// Steps 2 to 4 of taking data: the boundary copy, the received list and
// range map, the sub-file. Returns whether the range was kept for the
// boundary-piece file and the sub-file's answer.
int32_t place_data(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* range, char** buffer, uint32_t data_length,
                   uint32_t buffer_length, RESOURCE* resource, bool* kept) {
    *kept = bt_piece_checker_store_boundary(&dm->checker, range, *buffer, data_length) == 0;
    // Marked before the sub-file has answered; refused() takes the mark back when the sub-file
    // turns the data down. The boundary copy had to be made earlier still, as the sub-file may
    // take the buffer.
    bt_range_lists_add_received(&dm->lists, range);
    // Remembers who sent the range, so that bt_data_manager_on_bad_range() can find the source.
    // Data without a source leaves no entry.
    if (resource != nullptr) range_map_add_range(&dm->range_map, resource, range);
    RANGE sub{};
    bt_range_switch_to_sub_file_range(sw(dm), file_index, range, &sub);
    return bt_sub_file_manager_put_data(subs(dm), file_index, &sub, buffer, data_length, buffer_length, resource);
}

// Undoes place_data() after a refusal. Data the sub-file already had keeps its received mark,
// since the units are there. Otherwise the mark goes, so the range is fetched again, but the
// sender stays on record if the boundary-piece file kept a copy, because that copy will still be
// hashed.
void refused(BT_DATA_MANAGER* dm, const RANGE* range, int32_t code, bool kept, char** buffer, uint32_t buffer_length) {
    free_buffer(buffer, buffer_length);
    if (code == FI_ERR_ALREADY_RECEIVED) return;
    bt_range_lists_delete_received(&dm->lists, range);
    if (!kept) range_map_remove_range(&dm->range_map, range, nullptr);
}

// ---- dispatcher operations ----

uint64_t op_file_size(void* user) { return bt_data_manager_get_file_size(static_cast<BT_DATA_MANAGER*>(user)); }
uint32_t op_dispatch_state(void*) { return 0; }
int32_t op_is_origin(void*, RESOURCE*) { return 0; }

// The urgent ranges of a player, less what has arrived. Returns 1 only at the moment the last of
// them is in: with 10 to 19 needed and 10 to 14 received it gives 15 to 19 and 0; once all ten are
// received it clears the need list and returns 1.
int32_t op_need_ranges(void* user, RANGE_LIST* out) {
    auto* dm = static_cast<BT_DATA_MANAGER*>(user);
    if (out == nullptr) return 0;
    range_list_clear(out);
    if (range_list_size(&dm->correct.need) == 0) return 0;
    range_list_copy(&dm->correct.need, out);
    range_list_delete_list(out, &dm->lists.received);
    if (range_list_size(out) == 0) {
        correct_manager_clear_need_ranges(&dm->correct);
        return 1;
    }
    return 0;
}

// Play windows: from the play position, windows of 32, 64, 96 ... units
// (clipped at the file's end); the first one still holding units not
// received is the answer.
bool vod_priority(BT_DATA_MANAGER* dm, RANGE_LIST* out) {
    RANGE file{};
    if (bt_range_switch_file_units(sw(dm), dm->vod_file, &file) != 0) return false;
    const uint64_t file_end = uint64_t(file.index) + file.num;
    while (dm->vod_position != BT_VOD_NONE) {
        // The position is kept between calls and moves only past windows that are complete. From
        // unit 100 the first window is 100 to 131; when that is received, the next is 64 units
        // long, 132 to 195.
        const uint64_t start = dm->vod_position;
        if (start >= file_end) {
            dm->vod_position = BT_VOD_NONE;
            break;
        }
        const uint64_t len = kVodWindow + uint64_t(kVodWindow) * dm->vod_windows;
        // Clipped to the file, so that a window does not run into the units of the next file.
        const uint64_t end = start + len < file_end ? start + len : file_end;
        const RANGE window{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
        range_list_clear(out);
        range_list_add(out, &window, nullptr, nullptr);
        range_list_delete_list(out, &dm->lists.received);
        if (range_list_size(out) > 0) return true;
        // A window that reached the file's end ends the walk; otherwise the next one starts where
        // this one stopped.
        dm->vod_position = end >= file_end ? BT_VOD_NONE : static_cast<uint32_t>(end);
        dm->vod_windows += 1;
    }
    // All from the play position to the end is received, so the rest of the file, such as units
    // before the position, is asked for. With the position now at BT_VOD_NONE, the next call of
    // op_priority_ranges() takes the ordinary route.
    range_list_clear(out);
    range_list_add(out, &file, nullptr, nullptr);
    range_list_delete_list(out, &dm->lists.received);
    return true;
}

// What the dispatcher should fetch next. While a play position is set, the play window is the
// whole answer; otherwise it is the wanted units not yet received, followed by the missing
// boundary units.
int32_t op_priority_ranges(void* user, RANGE_LIST* out) {
    auto* dm = static_cast<BT_DATA_MANAGER*>(user);
    if (out == nullptr) return 0;
    range_list_clear(out);
    if (bt_data_manager_get_file_size(dm) == 0) return 0;
    if (dm->vod_mode && dm->vod_file != BT_VOD_NONE && dm->vod_position != BT_VOD_NONE && vod_priority(dm, out))
        return 0;
    range_list_copy(&dm->lists.wanted, out);
    range_list_delete_list(out, &dm->lists.received);
    // Everything wanted has arrived, so the sub-file manager is asked to move on; when it did, the
    // wanted list is read a second time.
    if (range_list_size(out) == 0 && bt_sub_file_manager_next_window(subs(dm)) == 1) {
        range_list_copy(&dm->lists.wanted, out);
        range_list_delete_list(out, &dm->lists.received);
    }
    RANGE_LIST missing;
    range_list_init(&missing);
    // Boundary units can lie in files that are not selected and so are missing from the wanted
    // list; they are added here or nobody would fetch them.
    bt_piece_checker_get_missing_boundary(&dm->checker, &missing);
    range_list_add_list(out, &missing);
    range_list_clear(&missing);
    return 0;
}

// Hands out the correct manager only while there are error blocks, and null otherwise.
int32_t op_error_blocks(void* user, CORRECT_MANAGER** out) {
    auto* dm = static_cast<BT_DATA_MANAGER*>(user);
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = list_size(&dm->correct.error_blocks) > 0 ? &dm->correct : nullptr;
    return 0;
}

uint32_t op_is_vod(void* user) { return static_cast<BT_DATA_MANAGER*>(user)->vod_mode; }

// ---- the boundary copy ----

void on_copy_read(BT_BOUNDARY_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t code, uint32_t) {
    auto* dm = static_cast<BT_DATA_MANAGER*>(user);
    // Cleared first, or the call at the end of this function would find a copy still running and
    // start nothing.
    dm->copy_pending = 0;
    // A copy, because the request that holds the range is freed before this function ends.
    const RANGE unit = request->range;
    // Taken off the list whatever the result, so that a unit which cannot be read is not tried
    // over and over.
    range_list_delete(&dm->boundary_copy, &unit, nullptr, nullptr);
    uint32_t file = 0;
    RANGE sub{};
    uint64_t length = 0;
    if (code != 0 || bt_range_switch_file_of_range(sw(dm), &unit, &file, &sub) != 0 ||
        !expected_length(dm, &unit, &length)) {
        bt_range_lists_delete_received(&dm->lists, &unit);  // fetched again
    } else {
        // No resource is passed: the bytes come from the disk, so no source is credited with them.
        const int32_t ret = bt_sub_file_manager_put_data(
            subs(dm), file, &sub, &request->buffer, static_cast<uint32_t>(length), request->buffer_length, nullptr);
        if (ret != 0) {
            free_buffer(&request->buffer, request->buffer_length);
            // The unit was marked received when its copy was planned. A refusal takes that back,
            // unless the sub-file already had the unit.
            if (ret != FI_ERR_ALREADY_RECEIVED) bt_range_lists_delete_received(&dm->lists, &unit);
        } else {
            bt_piece_checker_queue_pieces(&dm->checker, &unit);
        }
    }
    // Reached on each path. It relies on the buffer pointer being null once the sub-file has taken
    // the buffer or it was freed above.
    free_buffer(&request->buffer, request->buffer_length);
    data_receiver_free_buffer_node(request);
    // Goes on with the next unit; this chain works through the copy list one unit at a time.
    bt_data_manager_copy_boundary_units(dm);
}

// Leaves out the range switch, the checker and the sub-files, which the callers end themselves; at
// uninit the range switch has to outlast the rest, until the sub-files are closed.
void release_parts(BT_DATA_MANAGER* dm) {
    correct_manager_uninit(&dm->correct);
    range_map_clear(&dm->range_map);
    bt_range_lists_uninit(&dm->lists);
    range_list_clear(&dm->boundary_copy);
    bitmap_uninit(&dm->pieces);
}

}  // namespace

// ---- module ----

int32_t bt_data_manager_module_init() {
    int32_t ret = bt_range_switch_module_init();
    if (ret == 0) ret = file_info_pool_create();
    if (ret == 0) ret = bt_sub_file_manager_load_settings();
    // One undo for all failures: it also runs when only some of the steps above succeeded.
    if (ret != 0) bt_data_manager_module_uninit();
    return ret;
}

int32_t bt_data_manager_module_uninit() {
    file_info_pool_destroy();
    bt_range_switch_module_uninit();
    return 0;
}

// ---- life cycle ----

int32_t bt_data_manager_init(BT_DATA_MANAGER* dm, BT_TASK* task, TORRENT* torrent, const uint32_t* selected,
                             uint32_t count, const char* save_folder, uint32_t folder_len) {
    if (dm == nullptr || torrent == nullptr || save_folder == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(dm, 0, sizeof(*dm));
    dm->task = task;
    dm->torrent = torrent;
    dm->vod_file = BT_VOD_NONE;
    dm->vod_position = BT_VOD_NONE;
    dm->status = BT_DM_RUNNING;
    // The containers are set up before the steps whose failure leads to release_parts(), which
    // clears them.
    list_init(&dm->upload_reads);
    range_list_init(&dm->boundary_copy);
    bitmap_init(&dm->pieces);
    correct_manager_init(&dm->correct);
    range_map_init(&dm->range_map);
    bt_range_lists_init(&dm->lists);
    // The folder may come without a terminator at folder_len, but the string has to be at least
    // that long, or building it below would read past its end.
    if (folder_len >= 512 || std::strlen(save_folder) < folder_len) return FI_ERR_TOO_LONG;
    // The boundary-piece file: "<info hash in hex>.tmp".
    const uint8_t* hash = nullptr;
    torrent_get_info_hash(torrent, &hash);
    char name[48];
    hex_encode(hash, 20, name, sizeof(name));
    // 40 hex digits, the 4 characters of the suffix and the terminator make 45 bytes of the 48;
    // the 5 copied here include the terminator.
    std::memcpy(name + 40, ".tmp", 5);
    const char* pieces = nullptr;
    uint32_t pieces_len = 0;
    torrent_get_pieces(torrent, &pieces, &pieces_len);
    int32_t ret = bt_range_switch_init(sw(dm), torrent, selected, count);
    // Each piece has a 20-byte SHA-1 hash: 100 pieces need 2000 bytes. A shorter table would be
    // read past its end when the last pieces are checked. The product is taken in 64 bits so it
    // cannot wrap.
    if (ret == 0 && uint64_t(pieces_len) < uint64_t(sw(dm)->piece_count) * 20) ret = BT_ERR_BAD_DATA;
    if (ret == 0) ret = bitmap_init_size(&dm->pieces, sw(dm)->piece_count);
    if (ret != 0) {
        bt_range_switch_uninit(sw(dm));
        release_parts(dm);
        return ret;
    }
    // Its folder: the save folder, and the title's folder for a torrent that has one.
    std::string folder(save_folder, folder_len);
    // The boundary-piece file joins folder and name as they are, so the slash has to be here.
    if (folder.empty() || folder.back() != '/') folder += '/';
    if (torrent_is_multi_file(torrent)) {
        const char* title = nullptr;
        torrent_get_title(torrent, &title);
        folder += std::string(title) + "/";
    }
    // The checker is set up before the sub-file manager, because the hook for an opened sub-file
    // already uses it. If the second step fails, the first is undone.
    ret = bt_piece_checker_init(&dm->checker, dm, reinterpret_cast<const uint8_t*>(pieces), folder.c_str(), name);
    if (ret == 0) {
        ret = bt_sub_file_manager_init(subs(dm), dm, torrent, selected, count, save_folder, folder_len);
        if (ret != 0) bt_piece_checker_uninit(&dm->checker);
    }
    if (ret != 0) {
        bt_range_switch_uninit(sw(dm));
        release_parts(dm);
        return ret;
    }
    return 0;
}

int32_t bt_data_manager_uninit(BT_DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->status = BT_DM_CLOSED;
    dm->vod_mode = 0;
    dm->vod_file = BT_VOD_NONE;
    // Set before the closing starts: from now on arriving data is freed, and the timer and the
    // boundary copies are refused, even when the closing itself calls back in here.
    dm->releasing = 1;
    // Closing may go on after this function returns. The range switch is therefore left alone, as
    // the hook for a closed sub-file still converts ranges with it.
    bt_sub_file_manager_close_all(subs(dm));
    bt_piece_checker_uninit(&dm->checker);
    release_parts(dm);
    return 0;
}

int32_t bt_data_manager_on_all_closed(BT_DATA_MANAGER* dm) {
    // Nothing is read from the sub-files any more.
    bt_data_manager_cancel_upload_reads(dm, nullptr);
    bt_range_switch_uninit(sw(dm));
    // The last step; dm is not touched after it.
    bt_task_finish_release(dm->task);
    return 0;
}

// dm travels along as the user pointer, which the operations cast back, so it has to outlive the
// dispatcher's use of the table.
int32_t bt_data_manager_get_dispatcher_ops(BT_DATA_MANAGER* dm, DISPATCHER_DATA_OPS* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = DISPATCHER_DATA_OPS{op_file_size,       op_dispatch_state, op_is_origin, op_need_ranges,
                               op_priority_ranges, op_error_blocks,   op_is_vod,    dm};
    return 0;
}

int32_t bt_data_manager_on_timer(BT_DATA_MANAGER* dm) {
    if (dm == nullptr || dm->releasing) return ERR_INVALID_ARGUMENT;
    bt_sub_file_manager_tick_phases(subs(dm));
    // Picks up copies that stopped earlier because no buffer was to be had.
    bt_data_manager_copy_boundary_units(dm);
    return bt_sub_file_manager_tick(subs(dm));
}

// Error blocks and range map both hold plain pointers to the resource. They have to be dropped
// before the resource is freed, or a later bad range would blame a dead one.
int32_t bt_data_manager_on_resource_removed(BT_DATA_MANAGER* dm, RESOURCE* resource) {
    if (dm == nullptr || resource == nullptr) return 1;
    correct_manager_erase_resource(&dm->correct.error_blocks, resource);
    range_map_remove_key(&dm->range_map, resource);
    return 1;
}

uint32_t bt_data_manager_get_status(BT_DATA_MANAGER* dm) { return dm != nullptr ? dm->status : BT_DM_CLOSED; }

int32_t bt_data_manager_set_status(BT_DATA_MANAGER* dm, uint32_t status) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // The value comes from bt_data_manager_on_bad_range(), which sets it when the correct manager
    // answers CM_ORIGIN_ONLY.
    if (dm->status != BT_ERR_OUT_OF_BOUNDS) dm->status = status;  // an inconsistency stays
    return 0;
}

// ---- the pipe interface ----

uint64_t bt_data_manager_get_file_size(BT_DATA_MANAGER* dm) {
    return dm != nullptr && dm->torrent != nullptr ? torrent_get_file_total_size(dm->torrent) : 0;
}

uint64_t bt_data_manager_get_sub_file_size(BT_DATA_MANAGER* dm, int32_t file_index) {
    uint64_t size = 0;
    if (dm == nullptr || file_index < 0) return 0;
    torrent_get_file_size(dm->torrent, static_cast<uint32_t>(file_index), &size);
    return size;
}

int32_t bt_data_manager_check_sub_file_size(BT_DATA_MANAGER* dm, int32_t file_index, uint64_t size) {
    if (dm == nullptr || file_index < 0) return DATA_ERR_SUB_FILE_SIZE;
    uint64_t known = 0;
    if (torrent_get_file_size(dm->torrent, static_cast<uint32_t>(file_index), &known) != 0)
        return DATA_ERR_SUB_FILE_SIZE;
    return known == size ? 0 : DATA_ERR_SUB_FILE_SIZE;
}

int32_t bt_data_manager_alloc_data_buffer(BT_DATA_MANAGER* dm, char** buffer, uint32_t* length) {
    if (buffer != nullptr) *buffer = nullptr;
    if (dm == nullptr || buffer == nullptr || length == nullptr) return DATA_ERR_BUFFER_CAP;
    const int32_t ret = data_buffer_alloc(length, buffer);
    // On these three codes buffers are short, so the sub-files are told to flush, which can bring
    // some back.
    if (ret == ERR_OUT_OF_MEMORY || ret == DATA_ERR_BUFFER_CAP || ret == DATA_ERR_BUFFER_FLUSH)
        bt_sub_file_manager_flush_all(subs(dm));
    // DATA_ERR_BUFFER_FLUSH came with a buffer, so the caller sees success; the other codes are
    // passed on.
    return ret == DATA_ERR_BUFFER_FLUSH ? 0 : ret;
}

int32_t bt_data_manager_free_data_buffer(BT_DATA_MANAGER*, char** buffer, uint32_t length) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    return data_buffer_free(length, buffer);
}

// Takes over the buffer in each case: it is placed or freed. The answer is 0 even for data that
// was refused, so the caller cannot tell from it whether the data was used.
int32_t bt_data_manager_put_data(BT_DATA_MANAGER* dm, const RANGE* range, char** buffer, uint32_t data_length,
                                 uint32_t buffer_length, RESOURCE* resource) {
    if (buffer == nullptr || *buffer == nullptr) return 0;
    uint32_t file = 0;
    RANGE sub{};
    uint64_t length = 0;
    // Only data of one file, of exactly its range's length, is placed.
    if (dm == nullptr || dm->releasing || range == nullptr ||
        bt_range_switch_file_of_range(sw(dm), range, &file, &sub) != 0 || !expected_length(dm, range, &length) ||
        length != data_length) {
        free_buffer(buffer, buffer_length);
        return 0;
    }
    bool kept = false;
    const int32_t ret = place_data(dm, file, range, buffer, data_length, buffer_length, resource, &kept);
    if (ret != 0) {
        refused(dm, range, ret, kept, buffer, buffer_length);
        // A refused range with a boundary copy is still worth hashing, since the piece can be
        // checked from that copy.
        if (!kept) return 0;
    }
    bt_piece_checker_queue_pieces(&dm->checker, range);
    return 0;
}

// Like bt_data_manager_put_data(), but the range counts units of the sub-file, as the accelerated
// pipes see it. It is converted once; placing and checking then use the torrent-wide range.
int32_t bt_data_manager_put_sub_file_data(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range, char** buffer,
                                          uint32_t data_length, uint32_t buffer_length, RESOURCE* resource) {
    if (buffer == nullptr || *buffer == nullptr) return 0;
    RANGE torrent_range{};
    RANGE units{};
    uint64_t size = 0;
    if (dm == nullptr || dm->releasing || range == nullptr || file_index < 0 || range->num == 0 ||
        bt_range_switch_sub_file_range_to_range(sw(dm), static_cast<uint32_t>(file_index), range, &torrent_range) !=
            0 ||
        bt_range_switch_file_units(sw(dm), static_cast<uint32_t>(file_index), &units) != 0 ||
        bt_range_switch_file_size(sw(dm), static_cast<uint32_t>(file_index), &size) != 0 ||
        uint64_t(range->index) + range->num > units.num) {
        free_buffer(buffer, buffer_length);
        return 0;
    }
    // Whole units, or up to the file's end for a range that ends it.
    const uint64_t start = uint64_t(range->index) * kUnit;
    const bool ends_file = uint64_t(range->index) + range->num == units.num;
    const uint64_t want = ends_file ? size - start : uint64_t(range->num) * kUnit;
    if (data_length != want) {
        free_buffer(buffer, buffer_length);
        return 0;
    }
    bool kept = false;
    const int32_t ret = place_data(dm, static_cast<uint32_t>(file_index), &torrent_range, buffer, data_length,
                                   buffer_length, resource, &kept);
    if (ret != 0) refused(dm, &torrent_range, ret, kept, buffer, buffer_length);
    // Pieces that are not checked by the service's block hashes are queued
    // here too: otherwise a sub-file filled by accelerated pipes alone would
    // never finish.
    if (ret == 0 || kept) bt_piece_checker_queue_pieces(&dm->checker, &torrent_range);
    return 0;
}

namespace {
// Carries a pipe's callback through a read of the file manager, whose callback has other
// parameters. Freed by on_sub_file_read(), or at once when the read is refused.
struct SubFileRead {
    PIPE_READ_CALLBACK callback;
    void* user;
};

void on_sub_file_read(FM_FILE*, void* user, RANGE_DATA_BUFFER* request, int32_t result, uint32_t) {
    auto* call = static_cast<SubFileRead*>(user);
    // The record is copied and freed first, so nothing is left to clean up after the callback,
    // which may start the next read.
    const SubFileRead copy = *call;
    pw_free(call);
    copy.callback(result, copy.user, request);
}
}  // namespace

int32_t bt_data_manager_read_sub_file(BT_DATA_MANAGER* dm, const RANGE* range, PIPE_READ_CALLBACK callback,
                                      void* user_data, int32_t file_index) {
    if (dm == nullptr || range == nullptr || callback == nullptr || file_index < 0) return BT_ERR_NO_SUB_FILE;
    void* mem = nullptr;
    if (pw_malloc(sizeof(SubFileRead), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* call = static_cast<SubFileRead*>(mem);
    *call = SubFileRead{callback, user_data};
    // The read request begins with its RANGE.
    auto* request = reinterpret_cast<RANGE_DATA_BUFFER*>(const_cast<RANGE*>(range));
    const int32_t ret =
        bt_sub_file_manager_read(subs(dm), static_cast<uint32_t>(file_index), request, on_sub_file_read, call);
    // A refused read is taken to bring no callback, so the record is freed here.
    if (ret != 0) pw_free(call);
    return ret;
}

int32_t bt_data_manager_notify_dispatcher(BT_DATA_MANAGER* dm, DATA_PIPE* pipe) {
    if (dm == nullptr || dm->task == nullptr) return 0;
    download_task_pipe_changed(bt_data_manager_get_task(dm), pipe);
    return 0;
}

int32_t bt_data_manager_get_sub_file_type(BT_DATA_MANAGER* dm, int32_t file_index) {
    const char* name = nullptr;
    if (bt_data_manager_get_sub_file_name(dm, file_index, &name) != 0 || name == nullptr) return 0;
    // The suffix check takes a writable string, and the torrent's own name must not be changed.
    std::string copy(name);
    // 1 stands for a name with a known dynamic suffix, 2 for any other name; 0 above means that
    // there is no name.
    return url_known_dynamic_suffix(copy.data(), nullptr) == 1 ? 1 : 2;
}

RANGE_LIST* bt_data_manager_get_sub_file_checked_ranges(BT_DATA_MANAGER* dm, int32_t file_index) {
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_get_checked_ranges(fi) : nullptr;
}

// ---- for BitTorrent pipes ----

int32_t bt_data_manager_is_range_needed(BT_DATA_MANAGER* dm, const RANGE* range) {
    if (dm == nullptr || range == nullptr) return 0;
    // One shared unit is enough. Units that were already received are not taken out first, so a
    // range that is complete can still count as needed.
    return range_list_overlaps(&dm->lists.wanted, range) ? 1 : 0;
}

// Gives out the live bitmap and not a copy: later verdicts change it in the holder's hands.
int32_t bt_data_manager_get_piece_bitmap(BT_DATA_MANAGER* dm, BITMAP** bitmap) {
    if (dm == nullptr || bitmap == nullptr) return ERR_INVALID_ARGUMENT;
    *bitmap = &dm->pieces;
    return 0;
}

int32_t bt_data_manager_has_piece(BT_DATA_MANAGER* dm, uint32_t piece) {
    // Checked before the bit is read, so a piece number beyond the torrent counts as not held.
    if (dm == nullptr || piece >= bitmap_bit_count(&dm->pieces)) return 0;
    return bitmap_get(&dm->pieces, piece) ? 1 : 0;
}

int32_t bt_data_manager_get_info_hash(BT_DATA_MANAGER* dm, const uint8_t** hash) {
    if (dm == nullptr || dm->torrent == nullptr || hash == nullptr) return ERR_INVALID_ARGUMENT;
    return torrent_get_info_hash(dm->torrent, hash);
}

BT_RANGE_SWITCH* bt_data_manager_get_range_switch(BT_DATA_MANAGER* dm) { return dm != nullptr ? sw(dm) : nullptr; }

DOWNLOAD_TASK* bt_data_manager_get_task(BT_DATA_MANAGER* dm) {
    // A BitTorrent task begins with its DOWNLOAD_TASK head.
    return dm != nullptr ? reinterpret_cast<DOWNLOAD_TASK*>(dm->task) : nullptr;
}

// ---- play while downloading ----

int32_t bt_data_manager_set_vod_mode(BT_DATA_MANAGER* dm, uint32_t on) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->vod_mode = on ? 1 : 0;
    // Forgetting the file makes the next bt_data_manager_set_vod_ranges() select it afresh, even
    // if it is the same one.
    if (!on) dm->vod_file = BT_VOD_NONE;
    return 0;
}

uint32_t bt_data_manager_is_vod_mode(BT_DATA_MANAGER* dm) { return dm != nullptr ? dm->vod_mode : 0; }

// Takes a player's request: ranges in units of one sub-file. They replace the need list, and the
// play windows continue behind the first of them.
int32_t bt_data_manager_set_vod_ranges(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE_LIST* ranges) {
    if (dm == nullptr || ranges == nullptr) return 0;
    if (file_index < 0 || static_cast<uint32_t>(file_index) >= sw(dm)->file_count) return BT_ERR_NO_SUB_FILE;
    const auto f = static_cast<uint32_t>(file_index);
    RANGE file{};
    bt_range_switch_file_units(sw(dm), f, &file);
    // For another file the sub-file manager has to agree first; when it refuses, the old file,
    // position and need list stay in force.
    if (f != dm->vod_file) {
        const int32_t ret = bt_sub_file_manager_select_vod_file(subs(dm), f);
        if (ret != 0) return ret;
        // Used when no range below can be converted: playing then starts at the file's first unit.
        dm->vod_position = file.index;
    }
    dm->vod_file = f;
    correct_manager_clear_need_ranges(&dm->correct);
    bool first = true;
    for (const RANGE_LIST_NODE* n = ranges->head; n != nullptr; n = n->next) {
        RANGE r{};
        if (bt_range_switch_sub_file_range_to_range(sw(dm), f, &n->range, &r) != 0) continue;
        correct_manager_add_need_range(&dm->correct, &r);
        // For a file that starts at unit 500, a first range of 4 units at 10 becomes 510 to 513,
        // and the position moves to 514. Later ranges are needed too but do not move it.
        if (first) {
            dm->vod_position = r.index + r.num;
            first = false;
        }
    }
    if (dm->task != nullptr) download_task_vod_changed(bt_data_manager_get_task(dm));
    dm->vod_windows = 0;
    return 0;
}

int32_t bt_data_manager_is_sub_file_range_cached(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range) {
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_range_is_flushing(fi, range) : 0;
}

int32_t bt_data_manager_get_sub_file_cached_data(BT_DATA_MANAGER* dm, int32_t file_index, uint32_t unit_index,
                                                 uint32_t unit_count, LIST* out) {
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_read_cached(fi, unit_index, unit_count, out) : -1;
}

int32_t bt_data_manager_is_sub_file_range_downloaded(BT_DATA_MANAGER* dm, int32_t file_index, const RANGE* range) {
    if (dm == nullptr || file_index < 0) return 0;
    // A completed file answers yes for any range without its file info being asked.
    if (bt_sub_file_manager_get_status(subs(dm), static_cast<uint32_t>(file_index)) == BT_SUB_COMPLETED &&
        bt_sub_file_manager_find(subs(dm), static_cast<uint32_t>(file_index)) != nullptr)
        return 1;
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_range_is_written(fi, range) : 0;
}

RANGE_LIST* bt_data_manager_get_sub_file_downloaded_ranges(BT_DATA_MANAGER* dm, int32_t file_index) {
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_get_received_ranges(fi) : nullptr;
}

// ---- sub-file facts ----

int32_t bt_data_manager_get_sub_file_status(BT_DATA_MANAGER* dm, int32_t file_index) {
    if (dm == nullptr || file_index < 0) return BT_SUB_WAITING;
    return static_cast<int32_t>(bt_sub_file_manager_get_status(subs(dm), static_cast<uint32_t>(file_index)));
}

int32_t bt_data_manager_get_sub_file_err_code(BT_DATA_MANAGER* dm, int32_t file_index) {
    if (dm == nullptr || file_index < 0) return BT_ERR_NO_SUB_FILE;
    return bt_sub_file_manager_get_err_code(subs(dm), static_cast<uint32_t>(file_index));
}

uint32_t bt_data_manager_get_sub_file_percent(BT_DATA_MANAGER* dm, int32_t file_index) {
    if (dm == nullptr || file_index < 0) return 0;
    return bt_sub_file_manager_get_percent(subs(dm), static_cast<uint32_t>(file_index));
}

uint32_t bt_data_manager_get_sub_file_download_time(BT_DATA_MANAGER* dm, int32_t file_index) {
    if (dm == nullptr || file_index < 0) return 0;
    return bt_sub_file_manager_get_download_time(subs(dm), static_cast<uint32_t>(file_index));
}

int32_t bt_data_manager_get_sub_file_name(BT_DATA_MANAGER* dm, int32_t file_index, const char** name) {
    // Cleared before the checks, so a failed call does not leave the caller with an old pointer.
    if (name != nullptr) *name = nullptr;
    if (dm == nullptr || dm->torrent == nullptr) return BT_ERR_OUT_OF_BOUNDS;
    if (name == nullptr || file_index < 0) return ERR_INVALID_ARGUMENT;
    return torrent_get_file_name_ptr(dm->torrent, static_cast<uint32_t>(file_index), name);
}

int32_t bt_data_manager_get_sub_file_cid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t cid[20]) {
    if (dm == nullptr || file_index < 0) return 0;
    return bt_sub_file_manager_get_cid(subs(dm), static_cast<uint32_t>(file_index), cid);
}

int32_t bt_data_manager_get_sub_file_gcid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t gcid[20]) {
    if (dm == nullptr || file_index < 0) return 0;
    return bt_sub_file_manager_get_gcid(subs(dm), static_cast<uint32_t>(file_index), gcid);
}

int32_t bt_data_manager_calc_sub_file_gcid(BT_DATA_MANAGER* dm, int32_t file_index, uint8_t gcid[20]) {
    if (dm == nullptr || file_index < 0) return 0;
    return bt_sub_file_manager_calc_gcid(subs(dm), static_cast<uint32_t>(file_index), gcid);
}

int32_t bt_data_manager_get_sub_file_bcid(BT_DATA_MANAGER* dm, int32_t file_index, uint32_t* count,
                                          const uint8_t** hashes) {
    if (dm == nullptr || file_index < 0) return 0;
    return bt_sub_file_manager_get_bcid(subs(dm), static_cast<uint32_t>(file_index), count, hashes);
}

uint32_t bt_data_manager_get_sub_file_block_size(BT_DATA_MANAGER* dm, int32_t file_index) {
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_get_block_size(fi) : 0;
}

uint64_t* bt_data_manager_get_sub_file_stat(BT_DATA_MANAGER* dm, int32_t file_index) {
    FILE_INFO* fi = file_info_of(dm, file_index);
    return fi != nullptr ? file_info_get_pipe_type_stat(fi) : nullptr;
}

int32_t bt_data_manager_get_sub_file_download_stat(BT_DATA_MANAGER* dm, int32_t file_index, uint64_t* server,
                                                   uint64_t* peer, uint64_t* peer_2_3, uint64_t* other) {
    BT_SUB_FILE_STATE* s = dm != nullptr && file_index >= 0
                               ? bt_sub_file_manager_find(subs(dm), static_cast<uint32_t>(file_index))
                               : nullptr;
    // An unknown file gives four zeros and an error code, so the outputs are set either way; each
    // of them may be null.
    const uint64_t values[4] = {s ? s->from_server : 0, s ? s->from_peer : 0, s ? s->from_peer_2_3 : 0,
                                s ? s->from_other : 0};
    uint64_t* outs[4] = {server, peer, peer_2_3, other};
    for (int i = 0; i < 4; ++i)
        if (outs[i] != nullptr) *outs[i] = values[i];
    return s != nullptr ? 0 : ERR_INVALID_ARGUMENT;
}

int32_t bt_data_manager_is_sub_file_completing(BT_DATA_MANAGER* dm, int32_t file_index) {
    BT_SUB_FILE_STATE* s = dm != nullptr && file_index >= 0
                               ? bt_sub_file_manager_find(subs(dm), static_cast<uint32_t>(file_index))
                               : nullptr;
    return s != nullptr ? static_cast<int32_t>(s->completing) : 0;
}

int32_t bt_data_manager_get_download_stat(BT_DATA_MANAGER* dm, uint64_t* server, uint64_t* peer, uint64_t* peer_2_3) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (server != nullptr) *server = dm->sub_files.from_server;
    if (peer != nullptr) *peer = dm->sub_files.from_peer;
    if (peer_2_3 != nullptr) *peer_2_3 = dm->sub_files.from_peer_2_3;
    return 0;
}

uint32_t bt_data_manager_get_percent(BT_DATA_MANAGER* dm) {
    return dm != nullptr ? bt_sub_file_manager_get_total_percent(subs(dm)) : 0;
}
uint64_t bt_data_manager_get_received_size(BT_DATA_MANAGER* dm) {
    return dm != nullptr ? bt_sub_file_manager_get_received_total(subs(dm)) : 0;
}
uint64_t bt_data_manager_get_written_size(BT_DATA_MANAGER* dm) {
    return dm != nullptr ? bt_sub_file_manager_get_written_total(subs(dm)) : 0;
}

// ---- verdicts ----

int32_t bt_data_manager_on_piece_verdict(BT_DATA_MANAGER* dm, uint32_t piece, const RANGE* range, int32_t ok) {
    if (dm == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // Remembered because a piece can be verified more than once; the peers are told of it only
    // when its bit goes from clear to set.
    const bool was = piece < bitmap_bit_count(&dm->pieces) && bitmap_get(&dm->pieces, piece);
    if (piece < bitmap_bit_count(&dm->pieces)) bitmap_set(&dm->pieces, piece, ok ? 1 : 0);
    if (ok) {
        // The range is proven good, so neither its error block nor the record of who sent it is
        // needed any more.
        correct_manager_remove_error_block(&dm->correct.error_blocks, range);
        range_map_remove_range(&dm->range_map, range, nullptr);
        if (!was && dm->task != nullptr) bt_task_notify_have(dm->task, piece);
        bt_sub_file_manager_phases_soon(subs(dm));
    } else {
        bt_data_manager_on_bad_range(dm, range, 1);
    }
    return 0;
}

// The verdict on one block of a sub-file checked by the hub's block hashes. It is ignored for
// files without such hashes and for files already closing.
int32_t bt_data_manager_on_block_verdict(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* sub_range, int32_t ok) {
    if (dm == nullptr || sub_range == nullptr) return ERR_INVALID_ARGUMENT;
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(subs(dm), file_index);
    if (s == nullptr || !s->hub_hashes || s->open_state >= BT_SUB_CLOSING) return 0;
    RANGE range{};
    if (bt_range_switch_sub_file_range_to_range(sw(dm), file_index, sub_range, &range) != 0) return 0;
    if (ok) {
        correct_manager_remove_error_block(&dm->correct.error_blocks, &range);
        range_map_remove_range(&dm->range_map, &range, nullptr);
        return 0;
    }
    return bt_data_manager_on_bad_range(dm, &range, 0);
}

// Handles a range that failed its hash in four steps: find the senders, record an error block,
// unmark the sub-file parts, and want them again. piece_check is 1 for a failed torrent piece and
// 0 for a failed block of the hub's hashes.
int32_t bt_data_manager_on_bad_range(BT_DATA_MANAGER* dm, const RANGE* range, int32_t piece_check) {
    if (dm == nullptr || range == nullptr) return ERR_INVALID_ARGUMENT;
    // 1. Who delivered it: a single source that sent all of it is blamed alone.
    LIST sources;
    list_init(&sources);
    range_map_find_keys(&dm->range_map, range, &sources);
    if (list_size(&sources) == 1) {
        auto* res = static_cast<RESOURCE*>(sources.sentinel.next->data);
        uint32_t file = 0;
        RANGE sub{};
        if (!piece_check && bt_range_switch_file_of_range(sw(dm), range, &file, &sub) == 0) {
            FILE_INFO* fi = file_info_of(dm, static_cast<int32_t>(file));
            // Counted in whole units: 4 units add 65536 bytes, even when the last one is short.
            if (fi != nullptr) file_info_count_bad_bytes(fi, res, uint64_t(range->num) * kUnit);
        }
        // A lone source that sent only part of the range may not have sent the bad part, so nobody
        // is named.
        if (range_map_key_has_range(&dm->range_map, res, range) != 1) list_clear(&sources);
    }
    // 2. The error block.
    const int32_t verdict = correct_manager_add_error_block(&dm->correct, range, &sources);
    list_clear(&sources);
    // The range is not asked for again in this case. The status set here stays, as
    // bt_data_manager_set_status() does not replace it.
    if (verdict == CM_ORIGIN_ONLY) {
        dm->status = BT_ERR_OUT_OF_BOUNDS;
        return 0;
    }
    // 3. The parts in sub-files are dropped and fetched again.
    LIST parts;
    list_init(&parts);
    bt_range_switch_split_by_file(sw(dm), range, &parts);
    for (LIST_NODE* n = parts.sentinel.next; n != &parts.sentinel; n = n->next) {
        auto* part = static_cast<BT_RANGE_PART*>(n->data);
        BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(subs(dm), part->file_index);
        // Skips files without a state, and on a piece check also files with hub hashes: those are
        // judged by their block verdicts, and a bad piece may be the fault of the neighbouring
        // file.
        if (s == nullptr || (piece_check && s->hub_hashes)) continue;
        const RANGE torrent_part{part->first_unit, part->unit_count};
        RANGE sub{};
        bt_range_switch_to_sub_file_range(sw(dm), part->file_index, &torrent_part, &sub);
        // Only for a piece check; a block verdict arrives with piece_check 0 and leaves the file
        // info alone.
        if (piece_check && s->file_info != nullptr) file_info_invalidate_range(s->file_info, &sub);
        bt_range_lists_delete_received(&dm->lists, &torrent_part);
        // When the correct manager gives up, the file fails with BT_ERR_BAD_RANGE, unless its file
        // info accepts the bad range.
        if (verdict == CM_GIVE_UP && (s->file_info == nullptr || file_info_tolerate_bad_range(s->file_info, &sub) != 1))
            bt_sub_file_manager_set_result(subs(dm), part->file_index, BT_ERR_BAD_RANGE);
        // 4. Fetched again (units of files that are not selected come back
        // through the boundary-piece file's missing list).
        bt_range_lists_add_wanted(&dm->lists, &torrent_part);
    }
    bt_range_switch_free_split(&parts);
    // Forgets the old senders only now, after they were looked up above; the next delivery is
    // recorded afresh.
    range_map_remove_range(&dm->range_map, range, nullptr);
    // Every piece that shares a unit with the range must be verified again
    // before its file may finish.
    uint32_t first = 0, last = 0;
    if (bt_range_switch_range_to_pieces(sw(dm), range, &first, &last) == 0) {
        // A bad range that reaches from piece 7 into piece 9 clears the bits 7, 8 and 9, even if
        // some were verified before.
        for (uint32_t p = first; p <= last && p < bitmap_bit_count(&dm->pieces); ++p) bitmap_set(&dm->pieces, p, 0);
    }
    return 0;
}

int32_t bt_data_manager_check_sub_file_pieces(BT_DATA_MANAGER* dm, uint32_t file_index) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(subs(dm), file_index);
    // Files with hub hashes do not finish through this check, and a file that is not downloading
    // has nothing to finish.
    if (s == nullptr || s->hub_hashes || s->status != BT_SUB_DOWNLOADING) return 0;
    uint32_t first = 0, last = 0;
    if (bt_range_switch_file_pieces(sw(dm), file_index, &first, &last) == 0) {
        // The pieces at both ends count too, although they may be shared with neighbouring files.
        // One clear bit leaves the file as it is until a later call; if the switch names no pieces
        // for the file, it finishes at once.
        for (uint32_t p = first; p <= last; ++p)
            if (!bitmap_get(&dm->pieces, p)) return 0;  // waits for further verdicts
    }
    return bt_sub_file_manager_set_result(subs(dm), file_index, 0);
}

// ---- sub-file hooks ----

int32_t bt_data_manager_on_sub_file_opened(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE_LIST* received) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    bt_piece_checker_add_file(&dm->checker, file_index);
    RANGE units{};
    if (bt_range_switch_file_units(sw(dm), file_index, &units) != 0) return 0;
    RANGE_LIST have;
    range_list_init(&have);
    // What the file already held from before is converted, marked received and queued for hashing:
    // the piece bitmap starts empty, so old data has to be verified again.
    for (const RANGE_LIST_NODE* n = received != nullptr ? received->head : nullptr; n != nullptr; n = n->next) {
        RANGE r{};
        if (bt_range_switch_sub_file_range_to_range(sw(dm), file_index, &n->range, &r) != 0) continue;
        range_list_add(&have, &r, nullptr, nullptr);
        bt_range_lists_add_received(&dm->lists, &r);
        bt_piece_checker_queue_pieces(&dm->checker, &r);
    }
    // Units the boundary-piece file already holds are copied in.
    RANGE_LIST stored;
    range_list_init(&stored);
    bt_boundary_file_stored(&dm->checker.boundary, &stored);
    RANGE_LIST file;
    range_list_init(&file);
    range_list_add(&file, &units, nullptr, nullptr);
    // Keeps the stored units that lie in this file and that it does not have yet. With 100 to 107
    // stored, a file from unit 104 on and 104 to 105 already there, 106 to 107 are copied.
    range_list_trim_to(&stored, &file);
    range_list_delete_list(&stored, &have);
    range_list_add_list(&dm->boundary_copy, &stored);
    // Marked received before they are copied, so that the dispatcher does not fetch them
    // meanwhile; on_copy_read() takes the mark back if a copy fails.
    range_list_add_list(&dm->lists.received, &stored);
    range_list_clear(&stored);
    range_list_clear(&file);
    range_list_clear(&have);
    return bt_data_manager_copy_boundary_units(dm);
}

int32_t bt_data_manager_on_sub_file_closed(BT_DATA_MANAGER* dm, uint32_t file_index, uint32_t vod_requested) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE units{};
    if (bt_range_switch_file_units(sw(dm), file_index, &units) != 0) return 0;
    bt_range_lists_keep_wanted(&dm->lists);
    bt_range_lists_delete_wanted(&dm->lists, &units);
    // The marks go with the file: when it is opened again, bt_data_manager_on_sub_file_opened()
    // sets them from what is really there.
    bt_range_lists_delete_received(&dm->lists, &units);
    range_list_delete(&dm->boundary_copy, &units, nullptr, nullptr);
    // The pieces of a file done stay ours: peers are served from the file
    // under its own name.
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(subs(dm), file_index);
    const bool done = s != nullptr && (s->completing || s->status == BT_SUB_COMPLETED);
    uint32_t first = 0, last = 0;
    // Clears only pieces that lie wholly in this file. Those shared with a neighbour keep their
    // bits, as the change concerns this file alone.
    if (!done && bt_range_switch_file_whole_pieces(sw(dm), file_index, &first, &last) == 0) {
        for (uint32_t p = first; p <= last; ++p) bitmap_set(&dm->pieces, p, 0);
    }
    bt_piece_checker_remove_pending(&dm->checker, &units);
    // A close made for a play request is not reported to the task.
    if (!vod_requested && dm->task != nullptr) bt_task_report_sub_file_closed(dm->task, file_index);
    return 0;
}

int32_t bt_data_manager_add_wanted(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* sub_range) {
    if (dm == nullptr || sub_range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r{};
    int32_t ret = bt_range_switch_sub_file_range_to_range(sw(dm), file_index, sub_range, &r);
    if (ret != 0) return ret;
    bt_range_lists_add_wanted(&dm->lists, &r);
    if (dm->task != nullptr) {
        bt_task_refresh_peer_ranges(dm->task);
        // The pipes get the new ranges at once, not at the dispatcher's next tick.
        DOWNLOAD_TASK* task = bt_data_manager_get_task(dm);
        if (task != nullptr && task->status == TASK_STATUS_RUNNING) dispatcher_vod_changed(&task->dispatcher);
    }
    return 0;
}

int32_t bt_data_manager_remove_wanted(BT_DATA_MANAGER* dm, uint32_t file_index, const RANGE* sub_range) {
    if (dm == nullptr || sub_range == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE r{};
    int32_t ret = bt_range_switch_sub_file_range_to_range(sw(dm), file_index, sub_range, &r);
    if (ret != 0) return ret;
    return bt_range_lists_delete_wanted(&dm->lists, &r);
}

int32_t bt_data_manager_report_sub_file(BT_DATA_MANAGER* dm, uint32_t file_index, int32_t ok) {
    if (dm == nullptr || dm->task == nullptr) return 0;
    return bt_task_report_sub_file(dm->task, file_index, ok);
}

int32_t bt_data_manager_report_done(BT_DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // With the task done, the boundary units are not kept for a later run: data and state file are
    // removed when the boundary file is closed.
    bt_boundary_file_set_delete_on_close(&dm->checker.boundary);
    if (dm->task != nullptr) bt_task_report_done(dm->task);
    return 0;
}

int32_t bt_data_manager_on_sub_file_started(BT_DATA_MANAGER* dm, uint32_t file_index) {
    if (dm == nullptr || dm->task == nullptr) return 0;
    return bt_task_on_sub_file_started(dm->task, file_index);
}

int32_t bt_data_manager_on_boundary_stored(BT_DATA_MANAGER* dm, const RANGE* unit) {
    if (dm == nullptr || unit == nullptr || dm->releasing) return ERR_INVALID_ARGUMENT;
    uint32_t file = 0;
    RANGE sub{};
    // A unit that was already received, or that overlaps an error block, is not copied into its
    // sub-file; it is still queued for hashing below.
    if (!bt_range_lists_is_received(&dm->lists, unit) &&
        !correct_manager_range_overlaps(&dm->correct.error_blocks, unit) &&
        bt_range_switch_file_of_range(sw(dm), unit, &file, &sub) == 0 &&
        bt_sub_file_manager_is_downloading_open(subs(dm), file) == 0) {
        // Listed and marked received together, the same pairing that
        // bt_data_manager_on_sub_file_opened() makes.
        range_list_add(&dm->boundary_copy, unit, nullptr, nullptr);
        bt_range_lists_add_received(&dm->lists, unit);
        bt_data_manager_copy_boundary_units(dm);
    }
    return bt_piece_checker_queue_pieces(&dm->checker, unit);
}

// Copies units from the boundary-piece file into open sub-files, one at a time. A read that was
// accepted ends the loop through copy_pending, and on_copy_read() calls back in for the next; the
// loop itself goes round only when a read is refused.
int32_t bt_data_manager_copy_boundary_units(BT_DATA_MANAGER* dm) {
    if (dm == nullptr || dm->releasing) return ERR_INVALID_ARGUMENT;
    while (!dm->copy_pending && range_list_size(&dm->boundary_copy) > 0) {
        // The first unit of the first range: from 106 to 107 it takes 106, and 107 follows once
        // 106 has left the list.
        const RANGE unit{dm->boundary_copy.head->range.index, 1};
        RANGE_DATA_BUFFER* node = nullptr;
        if (data_receiver_alloc_buffer_node(&node) != 0 || node == nullptr) return 0;
        uint32_t size = kUnit;
        char* buffer = nullptr;
        const int32_t got = data_buffer_alloc(&size, &buffer);
        if ((got != 0 && got != DATA_ERR_BUFFER_FLUSH) || buffer == nullptr) {
            data_receiver_free_buffer_node(node);
            return 0;  // tried again at the next tick
        }
        *node = RANGE_DATA_BUFFER{unit, kUnit, size, buffer};
        // Set before the read, because the boundary file can call back within the call, for
        // instance when it finds no slot. Setting it afterwards would overwrite the cleared mark
        // and stop all later copies.
        dm->copy_pending = 1;
        if (bt_boundary_file_read(&dm->checker.boundary, &unit, node, on_copy_read, dm) != 0) {
            dm->copy_pending = 0;
            // A refused request still belongs to this function, so buffer and node are given back
            // here.
            free_buffer(&node->buffer, node->buffer_length);
            data_receiver_free_buffer_node(node);
            range_list_delete(&dm->boundary_copy, &unit, nullptr, nullptr);
            // Without the received mark the unit counts as missing again and can be fetched from
            // the sources instead.
            bt_range_lists_delete_received(&dm->lists, &unit);
        }
    }
    return 0;
}
