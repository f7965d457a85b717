// Sub-file manager of a BitTorrent task.
#include "engine/p2p/bt_sub_file_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "engine/kernel/http_resource.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/pipe_type_ops.h"
#include "engine/kernel/resource.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/p2p/torrent.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "platform/log.h"

namespace {

// Runs the selected files of a torrent task from creation to finished file on disk. Init builds
// one BT_SUB_FILE_STATE per selected file and reads from disk what is already there; the tick and
// each completed close start waiting files within the open-count and size limits. A started file
// owns a FILE_INFO, whose callbacks move it through opening, checking and closing. finish_sub_file
// checks the content ids and requests the close, and on_file_closed then renames the file and
// frees the FILE_INFO. Closing is asynchronous, so records are released only after every file_info
// pointer is null. The manager's byte totals are adjusted by differences whenever a file's own
// counters change.
constexpr const char* kLog = "bt";
constexpr uint32_t kUnit = 16384;
constexpr uint32_t kFolderMax = 511;  // a sub-file's folder: below 512 characters
// With ".vx" and ".cfg" added, the longest name gives 504 + 3 + 4 = 511 characters for the state
// file's name, the same ceiling as the folder.
constexpr uint32_t kNameMax = 504;    // a sub-file's name before ".vx"

// Limit on sub-files open at once. The three values here are shared by all managers and replaced
// by bt_sub_file_manager_load_settings.
uint32_t g_max_open = 3;
// Serves two purposes: start_more opens no further file once the open files' sizes add up to this,
// and a single file larger than this is fetched in windows of this many bytes.
uint64_t g_max_size = 314572800;
// Consecutive calls of bt_sub_file_manager_tick with a zero rate after which a downloading file is
// failed.
uint32_t g_idle_ticks = 300;

// Rounds up, so a short tail counts as a unit: 40000 bytes give (40000 + 16383) / 16384 = 3 units,
// and 0 bytes give 0.
uint64_t units_of(uint64_t size) { return (size + kUnit - 1) / kUnit; }

// Walks the map in index order, from the leftmost node until it is back at the header. The next
// node is looked up after f returns, so f may free the record but must not insert or remove map
// entries.
template <typename F>
void for_each(BT_SUB_FILE_MANAGER* m, F f) {
    MAP* map = &m->files;
    for (MAP_NODE* n = map->header.left; n != &map->header; n = map_next(map, n))
        f(static_cast<BT_SUB_FILE_STATE*>(static_cast<PAIR*>(n->data)->value));
}

// ---- paths ----

// The folder of a file inside the torrent ("T/a/b/", "" for a single file)
// and its name, from the torrent reader (every element a single name).
bool torrent_texts(const BT_SUB_FILE_MANAGER* m, uint32_t index, const char** dir, const char** name) {
    // The two texts are handed out as the torrent reader's own pointers; nothing is copied here.
    // They are set only when the result is true.
    TORRENT_FILE_INFO* f = nullptr;
    if (torrent_get_file_info(m->torrent, index, &f) != 0) return false;
    *dir = f->path;
    *name = f->name;
    return true;
}

// 0 when no component of dir below the save folder is a symbolic link or
// something other than a folder (missing ones are fine): nothing is made or
// opened through a link in the download folder.
int32_t check_folders(const BT_SUB_FILE_MANAGER* m, const char* dir) {
    // The path grows by one component a round: for "T/a/" it is the save folder plus "T/", then
    // plus "T/a/". An empty dir makes no round and gives 0.
    std::string path(m->save_folder);
    for (const char* p = dir; *p != '\0';) {
        const char* slash = std::strchr(p, '/');
        if (slash == nullptr) break;
        path.append(p, static_cast<size_t>(slash - p) + 1);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // Once a component is missing nothing can exist below it, so the deeper ones need no
            // look.
            if (errno == ENOENT) return 0;
            return BT_ERR_OPEN_FAILED;
        }
        if (!S_ISDIR(st.st_mode)) return BT_ERR_OPEN_FAILED;
        p = slash + 1;
    }
    return 0;
}

// What lies at path: 0 nothing, 1 a regular file (its size), 2 anything else.
int32_t what_is_at(const std::string& path, uint64_t* size) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    if (!S_ISREG(st.st_mode)) return 2;
    *size = static_cast<uint64_t>(st.st_size);
    return 1;
}

// Folders, links and other special entries at the path are left alone.
void delete_regular(const std::string& path) {
    uint64_t size = 0;
    if (what_is_at(path, &size) == 1) pw_delete_file(path.c_str());
}

BT_DATA_MANAGER* dm_of(BT_SUB_FILE_MANAGER* m) { return m->dm; }

void refresh_counters(BT_SUB_FILE_STATE* s);
void close_sub_file(BT_SUB_FILE_STATE* s);
void finish_sub_file(BT_SUB_FILE_STATE* s);
int32_t start_sub_file(BT_SUB_FILE_STATE* s);

// Status and phase are set before the close because on_file_closed may run inside close_sub_file
// and free the FILE_INFO. That is also why callers return right after this call and do not touch
// the FILE_INFO again. The code stays in phase, where bt_sub_file_manager_get_err_code reads it.
void fail_sub_file(BT_SUB_FILE_STATE* s, int32_t code) {
    LOG_INFO(kLog, "sub-file %u fails: %d", s->file_index, code);
    s->status = BT_SUB_FAILED;
    s->phase = code;
    bt_data_manager_report_sub_file(dm_of(s->manager), s->file_index, 0);
    close_sub_file(s);
}

// ---- preparing a file at creation ----

int32_t prepare_file(BT_SUB_FILE_MANAGER* m, BT_SUB_FILE_STATE* s) {
    const char* dir = nullptr;
    const char* name = nullptr;
    if (!torrent_texts(m, s->file_index, &dir, &name)) return BT_ERR_NO_SUB_FILE;
    const std::string folder = std::string(m->save_folder) + dir;
    const std::string path = folder + name;
    if (path.size() > BT_FULL_PATH_MAX) return ERR_CURSOR_SHORT;
    // Not an error for the whole task: the file keeps zero counters, and open_sub_file repeats the
    // check when its turn comes and fails only that file.
    if (check_folders(m, dir) != 0) return 0;  // nothing is trusted or touched through a link
    uint64_t on_disk = 0;
    const int32_t kind = what_is_at(path, &on_disk);
    // Only the size is compared; the content is not hashed here. For a sub-file of size 0 any
    // regular file at the path will do.
    if (kind == 1 && (on_disk == s->size || s->size == 0)) {
        s->status = BT_SUB_COMPLETED;
        s->received = s->written = s->size;
        m->received_total += s->size;
        m->written_total += s->size;
        return 0;
    }
    if (kind == 1) pw_delete_file(path.c_str());  // another size: downloaded again
    const std::string vx = path + ".vx";
    const std::string cfg = vx + ".cfg";
    uint64_t vx_size = 0, cfg_size = 0;
    // Data and state file are of use only as a pair. If either is missing, whichever is left is
    // deleted, and the download starts from nothing.
    if (what_is_at(vx, &vx_size) == 1 && what_is_at(cfg, &cfg_size) == 1) {
        const uint64_t written = file_info_read_cfg_size(cfg.c_str());
        // Capped at the file's size, because the percentages and totals are computed from these
        // counters: a state file naming 5000 bytes for a 4000-byte file counts as 4000.
        s->received = s->written = written < s->size ? written : s->size;
        m->received_total += s->received;
        m->written_total += s->written;
    } else {
        delete_regular(cfg);
        delete_regular(vx);
    }
    // An empty file has no units to fetch, so it is created here and is complete at once. If
    // something other than a regular file holds the path, or the open fails, the status stays as
    // it was.
    if (s->size == 0 && s->status != BT_SUB_COMPLETED && kind == 0) {
        pw_make_dirs(folder.c_str());
        int32_t fd = -1;
        if (pw_open(path.c_str(), 1 | PW_OPEN_NOFOLLOW | PW_OPEN_SHARED, &fd) == 0) {
            pw_close(fd);
            s->status = BT_SUB_COMPLETED;
        }
    }
    return 0;
}

// ---- FILE_INFO callbacks ----

void on_file_state(void* owner, FILE_INFO*, int32_t status) {
    auto* s = static_cast<BT_SUB_FILE_STATE*>(owner);
    // A state report arriving after the close began is dropped; otherwise it would set a closing
    // file back to open or fail it a second time.
    if (s->manager->closing_all || s->open_state == BT_SUB_CLOSING || s->open_state == BT_SUB_CLOSED) return;
    if (status != 0) {
        fail_sub_file(s, BT_ERR_OPEN_FAILED);
        return;
    }
    s->open_state = BT_SUB_OPEN;
}

void check_all_closed(BT_SUB_FILE_MANAGER* m);
int32_t start_more(BT_SUB_FILE_MANAGER* m);

// The single place where a FILE_INFO of a started file is given up, called by the FILE_INFO or
// directly by close_sub_file when the close request fails. It undoes what start_sub_file booked:
// the open count, the size being downloaded, the window and the running time.
void on_file_closed(void* owner, FILE_INFO* fi, int32_t) {
    auto* s = static_cast<BT_SUB_FILE_STATE*>(owner);
    BT_SUB_FILE_MANAGER* m = s->manager;
    // Set by finish_sub_file only after the content ids were accepted, so a file closed for any
    // other reason keeps its ".vx" name and its state file.
    if (s->completing) {
        const int32_t ret = file_info_finish_file(fi);
        // Must succeed before the state file is deleted: on failure the ".cfg" is left in place
        // and the error becomes the file's phase.
        if (ret == 0) {
            file_info_delete_cfg_file(fi);
            file_info_remove_vx_suffix(fi);
            s->status = BT_SUB_COMPLETED;
        } else {
            LOG_WARN(kLog, "sub-file %u not renamed: %d", s->file_index, ret);
            s->status = BT_SUB_FAILED;
            s->phase = ret;
        }
        s->completing = 0;
    }
    file_info_uninit(fi);
    // The hash list belonged to the FILE_INFO just ended; a reopened file starts with piece checks
    // until bt_sub_file_manager_set_bcid is called again.
    s->hub_hashes = 0;
    if (m->open_count > 0) m->open_count -= 1;
    // Held at 0, since the unsigned subtraction would otherwise wrap to a huge value and
    // start_more would open nothing more.
    m->current_downloading_size = m->current_downloading_size >= s->size ? m->current_downloading_size - s->size : 0;
    if (s->size > g_max_size) {
        m->window_number = 0;
        m->windowed_file = -1;
    }
    s->open_state = BT_SUB_CLOSED;
    // Adds this run to the earlier ones; started is cleared so that
    // bt_sub_file_manager_get_download_time does not count the same run twice.
    if (s->started) s->download_seconds += pw_now_s() - s->start_time;
    s->started = 0;
    file_info_pool_free(fi);
    // all_closed looks at this pointer alone, so it must be cleared before check_all_closed is
    // called below.
    s->file_info = nullptr;
    if (m->closing_all) {
        // May free every record, s included, so nothing may use s after this call.
        check_all_closed(m);
        return;
    }
    // The next waiting files start now rather than at the next tick: a
    // torrent of many small files is not held up a second a file.
    if (s->status == BT_SUB_COMPLETED && !bt_data_manager_is_vod_mode(m->dm)) start_more(m);
}

void on_block_checked(void* owner, FILE_INFO*, const RANGE* block, int32_t good) {
    auto* s = static_cast<BT_SUB_FILE_STATE*>(owner);
    // Without a hash list from bt_sub_file_manager_set_bcid the verdicts come from the torrent's
    // pieces, and block verdicts are not passed on.
    if (s->manager->closing_all || !s->hub_hashes) return;
    bt_data_manager_on_block_verdict(dm_of(s->manager), s->file_index, block, good);
}

// Called with the outcome of the file's own checks. With a hash list, status 0 leads straight to
// finish_sub_file. Without one the file waits in BT_PHASE_WAIT_PIECES, and the data manager is
// asked to check its pieces; bt_sub_file_manager_set_result or a later phase pass carries it on.
void on_check_state(void* owner, FILE_INFO*, int32_t status) {
    auto* s = static_cast<BT_SUB_FILE_STATE*>(owner);
    if (s->manager->closing_all || s->open_state == BT_SUB_CLOSING || s->open_state == BT_SUB_CLOSED) return;
    if (status == FI_STATE_NO_TABLE_MEMORY) {
        s->phase = BT_PHASE_NO_BLOCK_TABLE;
    } else if (status != 0) {
        fail_sub_file(s, status);
    } else if (s->hub_hashes) {
        finish_sub_file(s);
    } else {
        s->phase = BT_PHASE_WAIT_PIECES;
        bt_data_manager_check_sub_file_pieces(dm_of(s->manager), s->file_index);
    }
}

const FILE_INFO_CALLBACKS kCallbacks{on_file_state, on_file_closed, on_block_checked, on_check_state, nullptr};

// ---- opening, finishing, closing ----

// A state file is used only when it describes this file.
bool state_matches(const std::string& cfg, const char* vx_name, uint64_t size) {
    int32_t fd = -1;
    if (pw_open(cfg.c_str(), 2 | PW_OPEN_NOFOLLOW, &fd) != 0) return false;
    std::vector<uint8_t> data;
    const bool read = pw_read_whole(fd, 16ull * 1024 * 1024, &data) == 0;
    pw_close(fd);
    FI_CFG_DATA parsed;
    return read && file_info_parse_cfg(data.data(), static_cast<uint32_t>(data.size()), &parsed) == 1 &&
           parsed.file_size == size && std::strcmp(parsed.file_name, vx_name) == 0;
}

// Gives the record a FILE_INFO in state BT_SUB_OPENING, with earlier progress loaded when there is
// any. On an error s->file_info stays null and the FILE_INFO made here is freed, so the caller has
// nothing to undo.
int32_t open_sub_file(BT_SUB_FILE_STATE* s) {
    BT_SUB_FILE_MANAGER* m = s->manager;
    if (s->file_info != nullptr) return BT_ERR_OUT_OF_BOUNDS;
    const char* dir = nullptr;
    const char* name = nullptr;
    if (!torrent_texts(m, s->file_index, &dir, &name)) return BT_ERR_NO_SUB_FILE;
    const std::string folder = std::string(m->save_folder) + dir;
    // Folder and name are measured separately from the whole path, which is tested below with the
    // longest name in use, the one ending in ".vx.cfg".
    if (folder.size() > kFolderMax || std::strlen(name) > kNameMax) return FI_ERR_TOO_LONG;
    const std::string vx_name = std::string(name) + ".vx";
    const std::string cfg = folder + vx_name + ".cfg";
    if (cfg.size() > BT_FULL_PATH_MAX) return FI_ERR_TOO_LONG;
    // Comes before pw_make_dirs, so that a plain file standing where a folder belongs ends the
    // open before any folder is made.
    int32_t ret = check_folders(m, dir);
    if (ret != 0) return ret;
    pw_make_dirs(folder.c_str());
    FILE_INFO* fi = nullptr;
    ret = file_info_pool_alloc(&fi);
    if (ret != 0) return ret;
    // The record is passed as owner and comes back as the first argument of every callback, so it
    // must outlive the FILE_INFO.
    file_info_init(fi, s);
    file_info_set_callbacks(fi, &kCallbacks);
    ret = file_info_set_user_name_and_path(fi, name, folder.c_str());
    if (ret == 0) ret = file_info_set_file_name(fi, vx_name.c_str());
    if (ret == 0) ret = file_info_set_vx_suffix_flag(fi);
    if (ret == 0 && s->size > 0) ret = file_info_set_file_size(fi, s->size);
    if (ret == 0) {
        const std::string vx = folder + vx_name;
        uint64_t size = 0;
        if (what_is_at(cfg, &size) == 1) {
            if (what_is_at(vx, &size) != 1) {
                // A state file whose data file is gone fails the open instead of starting anew;
                // prepare_file has already removed such leftovers at creation, so this means the
                // data file vanished since.
                ret = DM_ERR_CANNOT_CONTINUE;
            } else if (!state_matches(cfg, vx_name.c_str(), s->size) || file_info_load_cfg(fi, cfg.c_str()) != 1) {
                // Unusable: the download starts from nothing.
                delete_regular(cfg);
                delete_regular(vx);
                // Set up anew and given the same settings again, so that nothing of a refused
                // state file stays in the object. Both setups must be kept alike.
                file_info_uninit(fi);
                file_info_init(fi, s);
                file_info_set_callbacks(fi, &kCallbacks);
                ret = file_info_set_user_name_and_path(fi, name, folder.c_str());
                if (ret == 0) ret = file_info_set_file_name(fi, vx_name.c_str());
                if (ret == 0) ret = file_info_set_vx_suffix_flag(fi);
                if (ret == 0 && s->size > 0) ret = file_info_set_file_size(fi, s->size);
            }
        }
    }
    if (ret != 0) {
        file_info_uninit(fi);
        file_info_pool_free(fi);
        return ret;
    }
    s->file_info = fi;
    s->open_state = BT_SUB_OPENING;
    return 0;
}

// The data manager is told in every case, even for a file that never opened, as after a failed
// start. The rest runs once per opening: a file already closing or closed is left alone.
void close_sub_file(BT_SUB_FILE_STATE* s) {
    bt_data_manager_on_sub_file_closed(dm_of(s->manager), s->file_index, s->vod_requested);
    if (s->file_info == nullptr) return;
    if (s->open_state != BT_SUB_OPENING && s->open_state != BT_SUB_OPEN) return;
    // Takes the last byte counts while the FILE_INFO still exists; after on_file_closed the
    // record's own counters are all that is left.
    refresh_counters(s);
    s->open_state = BT_SUB_CLOSING;
    // When the request is refused no callback is counted on, so the end of the close is run here
    // at once. The FILE_INFO may therefore be gone when this function returns.
    if (file_info_close_file(s->file_info) != 0) on_file_closed(s, s->file_info, -1);
}

// Decides whether a file with all its data is good, then starts its close. A file that cannot be
// judged yet gets a waiting phase and returns; bt_sub_file_manager_tick_phases calls again for
// those. May be called repeatedly until completing is set.
void finish_sub_file(BT_SUB_FILE_STATE* s) {
    BT_SUB_FILE_MANAGER* m = s->manager;
    FILE_INFO* fi = s->file_info;
    s->phase = 0;
    if (fi == nullptr) return;
    BT_DATA_MANAGER* dm = dm_of(m);
    // The file being played stays open, so that reads go on through its FILE_INFO; it is finished
    // by a later phase pass once it is no longer the one played.
    if (bt_data_manager_is_vod_mode(dm) && dm->vod_file == s->file_index) {
        s->phase = BT_PHASE_VOD_WAIT;
        return;
    }
    int32_t err = 0;
    if (s->hub_hashes) {
        const int32_t ok = file_info_verify_cid(fi, &err);
        // Lack of memory says nothing about the data, so this is tested before the result and
        // leads to another try, not to a mismatch.
        if (err == FI_ERR_CID_NO_MEMORY) {
            s->phase = BT_PHASE_CID_NO_MEMORY;
            return;
        }
        if (ok != 1) {
            fail_sub_file(s, BT_ERR_CID_MISMATCH);
            return;
        }
        if (file_info_verify_gcid(fi) != 1) {
            fail_sub_file(s, BT_ERR_GCID_MISMATCH);
            return;
        }
    } else if (!file_info_is_cid_known(fi)) {
        uint8_t cid[20];
        if (file_info_calc_cid(fi, cid, &err) == 1) {
            file_info_set_cid(fi, cid);
        } else if (err == FI_ERR_CID_NO_MEMORY) {
            s->phase = BT_PHASE_CID_NO_MEMORY;
            return;
        } else {
            fail_sub_file(s, BT_ERR_CID_FAILED);
            return;
        }
    }
    // Tells on_file_closed to rename the file, and makes refresh_counters return at once, so the
    // full sizes set below are not overwritten during the close.
    s->completing = 1;
    refresh_counters(s);
    // Only the missing part is added to the totals: a file of 1000 bytes counted as 900 adds 100.
    if (s->received < s->size) m->received_total += s->size - s->received;
    if (s->written < s->size) m->written_total += s->size - s->written;
    s->received = s->written = s->size;
    bt_data_manager_report_sub_file(dm, s->file_index, 1);
    close_sub_file(s);
}

// The window k of a windowed sub-file, or false when it starts at or
// beyond the file's units.
bool window_range(const BT_SUB_FILE_STATE* s, uint32_t k, RANGE* out) {
    const uint64_t w = g_max_size / kUnit;
    const uint64_t units = units_of(s->size);
    const uint64_t start = uint64_t(k) * w;
    if (w == 0 || start >= units) return false;
    const uint64_t end = start + w < units ? start + w : units;
    *out = RANGE{static_cast<uint32_t>(start), static_cast<uint32_t>(end - start)};
    return true;
}

// Opens the file and books it in the open count and size, which on_file_closed takes back. A
// failure fails only this file and books nothing, as the booking comes after the open.
int32_t start_sub_file(BT_SUB_FILE_STATE* s) {
    BT_SUB_FILE_MANAGER* m = s->manager;
    BT_DATA_MANAGER* dm = dm_of(m);
    s->start_time = pw_now_s();
    const int32_t ret = open_sub_file(s);
    if (ret != 0) {
        s->status = BT_SUB_FAILED;
        s->phase = ret;
        bt_data_manager_report_sub_file(dm, s->file_index, 0);
        close_sub_file(s);
        return ret;
    }
    s->started = 1;
    s->status = BT_SUB_DOWNLOADING;
    s->phase = 0;
    s->idle_ticks = 0;
    speed_meter_init(&s->speed, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    m->open_count += 1;
    m->current_downloading_size += s->size;
    RANGE wanted{};
    // Only one file at a time is tracked as windowed. In VOD mode even a large file is wanted
    // whole, so reading is not held to the first window.
    if (s->size > g_max_size && !bt_data_manager_is_vod_mode(dm)) {
        m->window_number = 0;
        m->windowed_file = static_cast<int32_t>(s->file_index);
        window_range(s, 0, &wanted);
    } else {
        wanted = RANGE{0, static_cast<uint32_t>(units_of(s->size))};
    }
    bt_data_manager_add_wanted(dm, s->file_index, &wanted);
    bt_data_manager_on_sub_file_opened(dm, s->file_index, file_info_get_received_ranges(s->file_info));
    if (!s->hub_hashes) bt_data_manager_on_sub_file_started(dm, s->file_index);
    return 0;
}

// Copies the FILE_INFO's counts into the record and corrects the manager's totals by the
// difference. Does nothing without a FILE_INFO, or once the file is completing or complete, since
// its counters then hold the full size.
void refresh_counters(BT_SUB_FILE_STATE* s) {
    FILE_INFO* fi = s->file_info;
    if (fi == nullptr || s->completing || s->status == BT_SUB_COMPLETED) return;
    BT_SUB_FILE_MANAGER* m = s->manager;
    const uint64_t r = file_info_get_received_size(fi);
    const uint64_t w = file_info_get_written_size(fi);
    // Counts may also fall, for instance when data is dropped; only growth is fed to the speed
    // meter, because the unsigned difference would wrap.
    if (r > s->received) speed_meter_add(&s->speed, static_cast<uint32_t>(r - s->received));
    // The old share goes out and the new one comes in: a total of 1000 with the record at 300 and
    // the file at 450 becomes 1150. The record must still hold the old value here, so it is
    // updated last.
    m->received_total = m->received_total - s->received + r;
    m->written_total = m->written_total - s->written + w;
    s->received = r;
    s->written = w;
}

// ---- release ----

void release_records(BT_SUB_FILE_MANAGER* m) {
    for_each(m, [](BT_SUB_FILE_STATE* s) { pw_free(s); });
    map_clear(&m->files);
    bt_data_manager_on_all_closed(m->dm);
}

bool all_closed(BT_SUB_FILE_MANAGER* m) {
    bool closed = true;
    for_each(m, [&](BT_SUB_FILE_STATE* s) {
        if (s->file_info != nullptr) closed = false;
    });
    return closed;
}

void check_all_closed(BT_SUB_FILE_MANAGER* m) {
    if (m->tick_posted || !all_closed(m)) return;  // the posted check runs the release
    release_records(m);
}

// Clears the flag first, so that if some file is still closing, the on_file_closed of the last one
// performs the release through check_all_closed.
void on_posted_check(void* arg) {
    auto* m = static_cast<BT_SUB_FILE_MANAGER*>(arg);
    m->tick_posted = 0;
    if (all_closed(m)) release_records(m);
}

// ---- choosing ----

// Starts the largest waiting, closed sub-files while the limits allow; 15378
// after as many tries as sub-files may be open.
int32_t start_more(BT_SUB_FILE_MANAGER* m) {
    uint32_t tries = 0;
    // The size is tested before a file is added, so the sum may pass the limit: with 300000000
    // bytes open and a limit of 314572800, one more file of any size is still started.
    while (m->open_count < g_max_open && m->current_downloading_size < g_max_size) {
        if (tries++ >= g_max_open) return BT_ERR_OUT_OF_BOUNDS;
        BT_SUB_FILE_STATE* best = nullptr;
        for_each(m, [&](BT_SUB_FILE_STATE* s) {
            // A file set aside by bt_sub_file_manager_select_vod_file is waiting again while its
            // close still runs; it can be chosen only after that close ended.
            if (s->status != BT_SUB_WAITING || s->open_state != BT_SUB_CLOSED) return;
            if (best == nullptr || s->size > best->size) best = s;  // in index order: ties keep the lowest
        });
        if (best == nullptr) break;
        // The result is not needed: a file that cannot be opened becomes failed and is not chosen
        // again, and the count of tries bounds how many such failures one call goes through.
        start_sub_file(best);
    }
    return 0;
}

}  // namespace

int32_t bt_sub_file_manager_load_settings() {
    int32_t max_open = 3, max_size = 314572800, idle = 300;
    settings_get_int("bt.sub_file_max_num", &max_open);
    settings_get_int("bt.max_cur_downloading_size", &max_size);
    settings_get_int("bt.sub_file_idle_ticks", &idle);
    // A value of 0 or less becomes 1 here, not the default of 3, while the other two settings fall
    // back to their defaults.
    g_max_open = max_open > 0 ? static_cast<uint32_t>(max_open) : 1;
    g_max_size = max_size > 0 ? static_cast<uint64_t>(max_size) : 314572800;
    g_idle_ticks = idle > 0 ? static_cast<uint32_t>(idle) : 300;
    return 0;
}

// Selected files are entered by index, and each is prepared from disk as it is entered. An index
// beyond the torrent or one given twice yields BT_ERR_NO_SUB_FILE. On any error in the loop all
// records are freed again and the map is empty.
int32_t bt_sub_file_manager_init(BT_SUB_FILE_MANAGER* m, BT_DATA_MANAGER* dm, TORRENT* torrent,
                                 const uint32_t* selected, uint32_t count, const char* save_folder,
                                 uint32_t folder_len) {
    if (m == nullptr || torrent == nullptr || save_folder == nullptr || (selected == nullptr && count > 0))
        return ERR_INVALID_ARGUMENT;
    std::memset(m, 0, sizeof(*m));
    map_init(&m->files, torrent_index_compare);
    m->dm = dm;
    m->torrent = torrent;
    m->windowed_file = -1;
    // The folder with one trailing "/".
    if (folder_len + 1 > BT_SAVE_FOLDER_MAX || folder_len >= BT_FULL_PATH_MAX) return FI_ERR_TOO_LONG;
    std::memcpy(m->save_folder, save_folder, folder_len);
    m->folder_len = folder_len;
    // "/d" of length 2 becomes "/d/" of length 3, while "/d/" stays as it is. The paths built
    // elsewhere append the torrent's folder directly and rely on this slash.
    if (folder_len == 0 || m->save_folder[folder_len - 1] != '/') m->save_folder[m->folder_len++] = '/';
    m->save_folder[m->folder_len] = '\0';
    m->torrent_size = torrent_get_file_total_size(torrent);
    const uint32_t files = torrent_get_file_num(torrent);
    int32_t ret = 0;
    for (uint32_t i = 0; i < count && ret == 0; ++i) {
        if (selected[i] >= files) {
            ret = BT_ERR_NO_SUB_FILE;
            break;
        }
        void* mem = nullptr;
        if (pw_malloc(sizeof(BT_SUB_FILE_STATE), &mem) != 0 || mem == nullptr) {
            ret = ERR_OUT_OF_MEMORY;
            break;
        }
        auto* s = static_cast<BT_SUB_FILE_STATE*>(mem);
        std::memset(s, 0, sizeof(*s));
        s->file_index = selected[i];
        s->manager = m;
        s->open_state = BT_SUB_CLOSED;
        torrent_get_file_size(torrent, s->file_index, &s->size);
        // The key points into the record itself, so file_index must not change while the record is
        // in the map.
        PAIR pair{&s->file_index, s};
        ret = map_insert(&m->files, &pair);
        if (ret != 0) {
            // Freed here because the cleanup below reaches only records that are in the map; one
            // whose prepare_file fails is already in it.
            pw_free(s);
            if (ret == ERR_CONTAINER_DUPLICATE) ret = BT_ERR_NO_SUB_FILE;
            break;
        }
        m->selected_size += s->size;
        ret = prepare_file(m, s);
    }
    if (ret != 0) {
        for_each(m, [](BT_SUB_FILE_STATE* s) { pw_free(s); });
        map_clear(&m->files);
        return ret;
    }
    bool all = true;
    for_each(m, [&](BT_SUB_FILE_STATE* s) {
        if (s->status != BT_SUB_COMPLETED) all = false;
    });
    // A task complete from the start counts as reported, so the tick does not call
    // bt_data_manager_report_done for it. An empty selection counts as complete too.
    m->all_complete_reported = all ? 1 : 0;
    return 0;
}

namespace {
int32_t on_phases_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code == MSG_CODE_CANCELLED || info == nullptr) return 0;
    auto* m = static_cast<BT_SUB_FILE_MANAGER*>(info->user_data);
    // Cleared before the pass, so that bt_sub_file_manager_phases_soon can set a new timer from
    // within it.
    m->phases_timer = 0;
    if (!m->closing_all) bt_sub_file_manager_tick_phases(m);
    return 0;
}
}  // namespace

// Asks for a phase pass ahead of the next regular one when some file waits for its pieces. Several
// requests before the timer fires share one pass. If no timer can be started, the files keep their
// phase and the next regular pass takes them.
int32_t bt_sub_file_manager_phases_soon(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr || m->closing_all || m->phases_timer != 0) return 0;
    bool waiting = false;
    for_each(m, [&](BT_SUB_FILE_STATE* s) {
        if (s->phase == BT_PHASE_WAIT_PIECES) waiting = true;
    });
    if (!waiting) return 0;
    if (asyn_start_timer(on_phases_timer, 1, 0, 0, m, &m->phases_timer) != 0) m->phases_timer = 0;
    return 0;
}

// Starts the close of every open file and returns; the records are released later, when the last
// file has closed. The pending timer is cancelled first, as it holds the manager's pointer.
int32_t bt_sub_file_manager_close_all(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr) return ERR_INVALID_ARGUMENT;
    if (m->phases_timer != 0) asyn_cancel_timer(m->phases_timer);
    m->phases_timer = 0;
    // Lets files whose waiting has ended still be finished; once closing_all is set, the check
    // callbacks return without doing anything.
    bt_sub_file_manager_tick_phases(m);
    // While this is set, check_all_closed leaves the release to on_posted_check, so a close that
    // ends inside the walk below does not clear the map being walked.
    m->tick_posted = 1;
    if (asyn_post_function(on_posted_check, m) != 0) m->tick_posted = 0;
    m->closing_all = 1;
    for_each(m, [](BT_SUB_FILE_STATE* s) {
        if (s->open_state == BT_SUB_OPENING || s->open_state == BT_SUB_OPEN) close_sub_file(s);
    });
    if (!m->tick_posted) check_all_closed(m);
    return 0;
}

// Takes up each file whose phase is a waiting one. Other values, such as the error code of a
// failed file, fall to the default and are left alone.
int32_t bt_sub_file_manager_tick_phases(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr) return ERR_INVALID_ARGUMENT;
    BT_DATA_MANAGER* dm = m->dm;
    for_each(m, [&](BT_SUB_FILE_STATE* s) {
        switch (s->phase) {
            case BT_PHASE_WAIT_PIECES:
                // The hash list may have arrived while the file waited for its pieces; then the
                // content ids decide and no piece check is asked for.
                if (s->hub_hashes)
                    finish_sub_file(s);
                else
                    bt_data_manager_check_sub_file_pieces(dm, s->file_index);
                break;
            case BT_PHASE_CID_NO_MEMORY:
            case BT_PHASE_VOD_WAIT:
                finish_sub_file(s);
                break;
            // Set when the file chosen for playing was still closing. It is started once the close
            // has ended, and the wish is dropped if another file was chosen meanwhile.
            case BT_PHASE_VOD_REOPEN:
                if (dm->vod_file == s->file_index) {
                    if (s->open_state == BT_SUB_CLOSED) {
                        s->phase = 0;
                        s->status = BT_SUB_WAITING;
                        start_sub_file(s);
                    }
                } else {
                    s->phase = 0;
                }
                break;
            default:
                break;
        }
    });
    return 0;
}

// The periodic pass: fails files that stand still, reports completion once, then sets the task's
// status or starts more files. The order matters, as files failed in the first part are already
// counted as such in the second.
int32_t bt_sub_file_manager_tick(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr) return ERR_INVALID_ARGUMENT;
    if (m->closing_all) return 0;
    BT_DATA_MANAGER* dm = m->dm;
    // Statuses as they were before this pass.
    std::vector<std::pair<BT_SUB_FILE_STATE*, uint32_t>> before;
    try {
        for_each(m, [&](BT_SUB_FILE_STATE* s) { before.emplace_back(s, s->status); });
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    for (auto& [s, status] : before) {
        // Both statuses must be downloading, so a file that left or entered that state during this
        // pass is not judged on its rate.
        if (status != BT_SUB_DOWNLOADING || s->status != BT_SUB_DOWNLOADING) continue;
        // A file waiting for checks or memory receives nothing by design, so its idle ticks are
        // not counted.
        if (s->phase != 0 && s->phase != BT_PHASE_VOD_WAIT) continue;
        refresh_counters(s);
        uint32_t rate = 0;
        speed_meter_get(&s->speed, &rate);
        if (rate > 0) {
            s->idle_ticks = 0;
            continue;
        }
        // Zero rate is accepted while a file with a hash list is still accelerated, when
        // everything is written and only checking remains, or while an existing file is still
        // being opened.
        const bool keep = (s->hub_hashes && !s->acceleration_over) || s->written >= s->size ||
                          (s->open_state == BT_SUB_OPENING && file_info_has_file(s->file_info) == 1);
        if (keep) {
            s->idle_ticks = 0;
            continue;
        }
        // The count must be unbroken, because any received byte that shows in the rate resets it.
        // With the default, the 300th tick in a row without data fails the file.
        if (++s->idle_ticks >= g_idle_ticks) fail_sub_file(s, BT_ERR_SUB_FILE_IDLE);
    }
    bool all_complete = true, any_active = false;
    for_each(m, [&](BT_SUB_FILE_STATE* s) {
        // A played file that has all its data counts as complete for the report, although it is
        // still open and not yet renamed.
        const bool vod_waiting = s->phase == BT_PHASE_VOD_WAIT && dm->vod_file == s->file_index;
        if (s->status != BT_SUB_COMPLETED && !vod_waiting) all_complete = false;
        if (s->status == BT_SUB_WAITING || s->status == BT_SUB_DOWNLOADING) any_active = true;
    });
    if (all_complete && !m->all_complete_reported) {
        m->all_complete_reported = 1;
        m->complete_reported_once = 1;
        bt_data_manager_report_done(dm);
    }
    int32_t ret = 0;
    if (!all_complete) {
        // Nothing waits or downloads but something is not complete, so the rest has failed and no
        // later tick could change that.
        if (!any_active) {
            bt_data_manager_set_status(dm, BT_ERR_NOTHING_LEFT);
        } else if (!bt_data_manager_is_vod_mode(dm)) {
            ret = start_more(m);
        }
    } else if (!bt_data_manager_is_vod_mode(dm)) {
        bt_data_manager_set_status(dm, BT_DM_COMPLETE);
    }
    return ret;
}

// Hands received data to the file and credits its source. Refused data is counted as dropped and
// credited to no source. A null resource is allowed and skips the split by source type.
int32_t bt_sub_file_manager_put_data(BT_SUB_FILE_MANAGER* m, uint32_t file_index, const RANGE* range, char** buffer,
                                     uint32_t data_length, uint32_t buffer_length, RESOURCE* resource) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return BT_ERR_NO_SUB_FILE;
    if (s->open_state == BT_SUB_CLOSING || s->open_state == BT_SUB_CLOSED) return BT_ERR_SUB_FILE_CLOSING;
    if (s->file_info == nullptr) return BT_ERR_NO_FILE_INFO;
    const int32_t ret = file_info_put_data(s->file_info, range, buffer, data_length, buffer_length);
    if (ret != 0) {
        file_info_count_dropped_bytes(s->file_info, data_length);
        return ret;
    }
    file_info_count_pipe_bytes(s->file_info, resource, data_length);
    if (resource == nullptr) return 0;
    // By the source's type: peers of the service's network (by the kind the
    // hub gave them), servers (one given through the engine API counts as
    // "other" for the file) and, the only other pipes a BitTorrent task
    // opens, BitTorrent peers.
    const uint64_t n = data_length;
    const PIPE_TYPE_OPS* type = pipe_type_of_source(resource);
    if (pipe_type_is_service_peer(type)) {
        const uint32_t kind = type->peer_kind(resource);
        if (kind == 2 || kind == 3) {
            s->from_peer_2_3 += n;
            m->from_peer_2_3 += n;
        } else {
            // Counted twice within the file on purpose of the two figures: 16384 bytes from kind 7
            // raise both from_other and from_peer by 16384, so a file's source counters may add up
            // to more than it received.
            if (kind == 7) s->from_other += n;
            s->from_peer += n;
            m->from_peer += n;
        }
    } else if (pipe_type_is_server(type)) {
        // The file books such a server under from_other only, while the manager's total books
        // every server under from_server.
        if (http_resource_is_api_res(resource)) {
            s->from_other += n;
        } else {
            s->from_server += n;
        }
        m->from_server += n;
    } else {
        s->from_peer += n;
        m->from_peer += n;
    }
    return 0;
}

int32_t bt_sub_file_manager_read(BT_SUB_FILE_MANAGER* m, uint32_t file_index, RANGE_DATA_BUFFER* request,
                                 FM_READ_CALLBACK callback, void* user) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return BT_ERR_NO_SUB_FILE;
    // Reading is accepted while the file is still opening; once the close began, it is refused. A
    // finished and closed file is read by bt_sub_file_manager_read_done_file.
    if (s->open_state != BT_SUB_OPEN && s->open_state != BT_SUB_OPENING) return BT_ERR_SUB_FILE_CLOSING;
    if (s->file_info == nullptr) return BT_ERR_NO_FILE_INFO;
    return file_info_read_data(s->file_info, request, callback, user);
}

// Makes one file the only one open. The others go back to waiting, so that start_more can take
// them up again later. The chosen file is started now if closed, reopened by the phase pass if
// still closing, and left running if already open.
int32_t bt_sub_file_manager_select_vod_file(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* chosen = bt_sub_file_manager_find(m, file_index);
    if (chosen == nullptr) return BT_ERR_NO_SUB_FILE;
    if (chosen->status == BT_SUB_COMPLETED) return BT_ERR_VOD_FILE_COMPLETE;
    chosen->vod_requested = 1;
    for_each(m, [&](BT_SUB_FILE_STATE* s) {
        if (s == chosen) return;
        if (s->open_state != BT_SUB_OPENING && s->open_state != BT_SUB_OPEN) return;
        if (s->status == BT_SUB_WAITING && s->phase == BT_PHASE_VOD_WAIT) return;
        // Set before the close, which may end at once; on_file_closed then sees a waiting file and
        // starts no other in its place.
        if (s->status == BT_SUB_DOWNLOADING) s->status = BT_SUB_WAITING;
        s->phase = 0;
        close_sub_file(s);
    });
    if (chosen->open_state == BT_SUB_CLOSED) {
        chosen->status = BT_SUB_WAITING;
        chosen->phase = 0;
        return start_sub_file(chosen);
    }
    if (chosen->open_state == BT_SUB_CLOSING) chosen->phase = BT_PHASE_VOD_REOPEN;
    return 0;
}

int32_t bt_sub_file_manager_set_result(BT_SUB_FILE_MANAGER* m, uint32_t file_index, int32_t code) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return BT_ERR_NO_SUB_FILE;
    // A result that comes after the file has failed, completed or been set aside is ignored.
    if (s->status != BT_SUB_DOWNLOADING) return 0;
    if (code == 0) {
        finish_sub_file(s);
    } else {
        fail_sub_file(s, code);
    }
    return 0;
}

int32_t bt_sub_file_manager_flush_all(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr) return ERR_INVALID_ARGUMENT;
    for_each(m, [](BT_SUB_FILE_STATE* s) {
        // The comparison relies on the opening and open states being numbered below
        // BT_SUB_CLOSING.
        if (s->status == BT_SUB_DOWNLOADING && s->file_info != nullptr && s->open_state < BT_SUB_CLOSING)
            file_info_flush(s->file_info, 1);
    });
    return 0;
}

// Returns 1 when the windowed file moved on to its next window, 0 when there is no such file or
// the current window is its last.
int32_t bt_sub_file_manager_next_window(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr || m->windowed_file < 0) return 0;
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, static_cast<uint32_t>(m->windowed_file));
    if (s == nullptr || s->status != BT_SUB_DOWNLOADING) return 0;
    RANGE old{}, next{};
    // Looked up before anything is removed, so at the last window the wanted range stays as it is.
    if (!window_range(s, m->window_number + 1, &next)) return 0;
    if (window_range(s, m->window_number, &old)) bt_data_manager_remove_wanted(m->dm, s->file_index, &old);
    m->window_number += 1;
    bt_data_manager_add_wanted(m->dm, s->file_index, &next);
    return 1;
}

// ---- content ids ----

int32_t bt_sub_file_manager_set_cid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, const uint8_t cid[20]) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr || s->file_info == nullptr) return BT_ERR_NO_FILE_INFO;
    return file_info_set_cid(s->file_info, cid);
}

// Returns the stored id or, when every byte is written, computes it and stores it so that the work
// is done once. A file still short of data gives 0 rather than an id over part of it.
int32_t bt_sub_file_manager_get_cid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint8_t out[20]) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr || s->file_info == nullptr) return 0;
    if (file_info_get_cid(s->file_info, out) == 1) return 1;
    if (s->written < s->size) return 0;
    int32_t err = 0;
    if (file_info_calc_cid(s->file_info, out, &err) != 1) return 0;
    file_info_set_cid(s->file_info, out);
    return 1;
}

int32_t bt_sub_file_manager_set_gcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, const uint8_t gcid[20]) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr || s->file_info == nullptr) return BT_ERR_NO_FILE_INFO;
    return file_info_set_gcid(s->file_info, gcid);
}

int32_t bt_sub_file_manager_get_gcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint8_t out[20]) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr && s->file_info != nullptr ? file_info_get_gcid(s->file_info, out) : 0;
}

int32_t bt_sub_file_manager_calc_gcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint8_t out[20]) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr && s->file_info != nullptr ? file_info_calc_gcid(s->file_info, out) : 0;
}

// The outputs are optional and are set to 0 and null when there is no usable list. The hashes are
// handed out as the FILE_INFO's own pointer, so they must not be used after the file is closed.
int32_t bt_sub_file_manager_get_bcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint32_t* count,
                                     const uint8_t** hashes) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    FILE_INFO* fi = s != nullptr ? s->file_info : nullptr;
    const bool have = fi != nullptr && (file_info_get_bcid_valid(fi) == 1 || file_info_bcid_complete(fi) == 1);
    if (count != nullptr) *count = have ? file_info_get_block_count(fi) : 0;
    if (hashes != nullptr) *hashes = have ? file_info_get_bcid_data(fi) : nullptr;
    return have ? 1 : 0;
}

// Switches the file from piece checks to block checks against the given hash list. A file already
// closing takes no list and still returns 0.
int32_t bt_sub_file_manager_set_bcid(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint64_t size, uint32_t hub_word,
                                     const uint8_t* hashes, uint32_t count, uint32_t block_size) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr || s->file_info == nullptr) return BT_ERR_NO_FILE_INFO;
    if (s->open_state == BT_SUB_CLOSING || s->open_state == BT_SUB_CLOSED) return 0;
    const int32_t ret = file_info_set_bcid(s->file_info, size, hub_word, hashes, count, block_size);
    if (ret != 0) return ret;
    // Set before the first block is checked, because on_block_checked passes no verdict on while
    // it is 0.
    s->hub_hashes = 1;
    file_info_check_next_block(s->file_info);
    RANGE units{};
    // Piece checks still pending for the file's units are dropped, as the block checks now decide
    // about them.
    if (bt_range_switch_file_units(&m->dm->range_switch, file_index, &units) == 0)
        bt_piece_checker_remove_pending(&m->dm->checker, &units);
    return 0;
}

// ---- facts ----

BT_SUB_FILE_STATE* bt_sub_file_manager_find(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    if (m == nullptr) return nullptr;
    void* found = nullptr;
    map_find(&m->files, &file_index, &found);
    return static_cast<BT_SUB_FILE_STATE*>(found);
}

uint32_t bt_sub_file_manager_get_status(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr ? s->status : BT_SUB_WAITING;
}

// The phase serves for both waiting phases and failure codes, so a value other than 0 does not by
// itself mean that the file failed.
int32_t bt_sub_file_manager_get_err_code(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr ? s->phase : BT_ERR_NO_SUB_FILE;
}

uint32_t bt_sub_file_manager_get_percent(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return 0;
    if (s->status == BT_SUB_COMPLETED || s->size == 0) return 100;
    if (s->file_info != nullptr) return file_info_get_progress(s->file_info);
    const uint64_t p = s->written * 100 / s->size;
    // 100 is kept for a completed file: with all bytes written but the file not yet finished, the
    // formula gives 100 and 99 is returned.
    return p > 99 ? 99 : static_cast<uint32_t>(p);
}

uint64_t bt_sub_file_manager_get_received(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return 0;
    refresh_counters(s);
    return s->received;
}

uint64_t bt_sub_file_manager_get_written(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return 0;
    refresh_counters(s);
    return s->written;
}

// Time of the closed runs plus the current one: 40 seconds stored and a run started 5 seconds ago
// give 45.
uint32_t bt_sub_file_manager_get_download_time(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    if (s == nullptr) return 0;
    return s->download_seconds + (s->started ? pw_now_s() - s->start_time : 0);
}

int32_t bt_sub_file_manager_is_readable(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr && s->file_info != nullptr && s->open_state <= BT_SUB_OPEN && !s->hub_hashes ? 1 : 0;
}

// The status turns to completed before the FILE_INFO is given up, so the other two tests make sure
// that the close has ended and the file has its final name.
int32_t bt_sub_file_manager_is_done_file(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr && s->status == BT_SUB_COMPLETED && s->file_info == nullptr && s->open_state == BT_SUB_CLOSED
               ? 1
               : 0;
}

// Reads a finished file by its path, opening and closing it for each call, since no FILE_INFO
// exists any more.
int32_t bt_sub_file_manager_read_done_file(BT_SUB_FILE_MANAGER* m, uint32_t file_index, uint64_t offset,
                                           uint32_t length, char* out) {
    if (bt_sub_file_manager_is_done_file(m, file_index) != 1 || out == nullptr) return BT_ERR_SUB_FILE_CLOSING;
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    // Subtracting after the first test avoids an overflow of offset + length: with size 1000 and
    // offset 900, a length of 100 passes and 101 does not.
    if (offset > s->size || length > s->size - offset) return BT_ERR_OUT_OF_BOUNDS;
    const char* dir = nullptr;
    const char* name = nullptr;
    if (!torrent_texts(m, file_index, &dir, &name)) return BT_ERR_NO_SUB_FILE;
    if (check_folders(m, dir) != 0) return BT_ERR_OPEN_FAILED;
    const std::string path = std::string(m->save_folder) + dir + name;
    int32_t fd = -1;
    int32_t ret = pw_open(path.c_str(), 2 | PW_OPEN_NOFOLLOW, &fd);
    if (ret != 0) return ret;
    uint32_t done = 0;
    ret = pw_pread_full(fd, out, length, offset, &done);
    pw_close(fd);
    // A file that became shorter on disk reads fewer bytes than asked for, which is reported as an
    // error and not as a short result.
    if (ret == 0 && done != length) ret = BT_ERR_OUT_OF_BOUNDS;
    return ret;
}

// Gives 0 for yes and an error code for no, the reverse of the other tests here that give 1 for
// yes.
int32_t bt_sub_file_manager_is_downloading_open(BT_SUB_FILE_MANAGER* m, uint32_t file_index) {
    BT_SUB_FILE_STATE* s = bt_sub_file_manager_find(m, file_index);
    return s != nullptr && s->status == BT_SUB_DOWNLOADING && s->open_state < BT_SUB_CLOSING ? 0 : BT_ERR_OUT_OF_BOUNDS;
}

// Measured against the selected files only, not the whole torrent; with nothing selected it is
// 100.
uint32_t bt_sub_file_manager_get_total_percent(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr || m->selected_size == 0) return 100;
    const uint64_t p = bt_sub_file_manager_get_written_total(m) * 100 / m->selected_size;
    return p > 100 ? 100 : static_cast<uint32_t>(p);
}

uint64_t bt_sub_file_manager_get_received_total(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr) return 0;
    // Refreshing the records corrects the total by their differences, so no sum over the files is
    // needed and closed files keep their share.
    for_each(m, [](BT_SUB_FILE_STATE* s) { refresh_counters(s); });
    return m->received_total;
}

uint64_t bt_sub_file_manager_get_written_total(BT_SUB_FILE_MANAGER* m) {
    if (m == nullptr) return 0;
    for_each(m, [](BT_SUB_FILE_STATE* s) { refresh_counters(s); });
    return m->written_total;
}
