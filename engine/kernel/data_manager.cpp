// P2SP data manager.
#include "engine/kernel/data_manager.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/pipe_type_ops.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

namespace {

// Stores what the sources of one P2SP task deliver and decides whether the download runs,
// finishes, fails or starts over from its origin. Buffers go from data_manager_get_data_buffer to
// data_manager_put_data and on to the FILE_INFO, whose verdicts come back through kFileCallbacks:
// bad blocks reach the correct manager, and a fully checked file goes to data_manager_check_file
// and then to a close that gives it its final name. The dispatcher asks what to fetch next through
// the ops table. status, stopped and finish_pending tie the steps together, because closing is
// asynchronous: data_manager_uninit only starts it, and the owner must wait for
// p2sp_task_on_data_closed.
constexpr const char* kLog = "data_manager";
// A size below this is small: 16383 is, 16384 is not. data_manager_set_file_size takes a small
// first size only once the hub has answered.
constexpr uint64_t kSmallSize = 16384;
// Once the known size is at least this, a small size reported later is refused as a conflict
// instead of restarting the download.
constexpr uint64_t kLargeKnownSize = 1048576;
constexpr uint32_t kPlayWindow = 128;  // units of a play window
// The highest number free_name appends: "_9999" is still tested, and then the search gives up.
constexpr uint32_t kMaxFreeNameTries = 9999;
constexpr size_t kCfgSpace = 1024;  // the state file's path, terminator included
constexpr size_t kMaxCfgPath = 1016;
constexpr uint8_t kCapabilityCdn = 0x10;
constexpr uint32_t kPeerKindAccelerated = 7;

// Suffixes that make a name's own suffix a proper one (compared without regard to case).
constexpr const char* kKnownSuffixes[] = {
    ".jpg",  ".png",  ".gif",  ".bmp", ".tiff", ".raw", ".chm", ".doc", ".docx",   ".pdf", ".txt", ".xls",
    ".xlsx", ".ppt",  ".pptx", ".aac", ".ape",  ".amr", ".mp3", ".ogg", ".wav",    ".wma", ".qv",  ".avi",
    ".asf",  ".mpeg", ".mpga", ".mpg", ".mp4",  ".m3u", ".mov", ".wmv", ".rmvb",   ".rm",  ".3gp", ".dat",
    ".flv",  ".mkv",  ".qemv", ".swf", ".exe",  ".msi", ".jar", ".ipa", ".apk",    ".img", ".dmg", ".rar",
    ".zip",  ".iso",  ".bz2",  ".tar", ".ra",   ".gz",  ".7z",  ".bin", ".torrent"};
// Adding a suffix means raising this count too. It also catches a forgotten comma, which would
// silently join two neighbouring literals into one entry.
static_assert(sizeof(kKnownSuffixes) / sizeof(kKnownSuffixes[0]) == 57);

uint32_t unit() { return range_unit_size(); }
// Size 0 stands for "unknown" throughout, which is why the setters refuse 0 as a size.
bool size_known(const DATA_MANAGER* dm) { return dm->file.file_size != 0; }
// Either flag is enough. data_manager_set_no_disk_vod sets both, but data_manager_uninit clears
// only no_disk_vod, so the file's own flag still answers while the close is under way.
bool memory_only(const DATA_MANAGER* dm) { return dm->no_disk_vod != 0 || dm->file.no_disk != 0; }
DOWNLOAD_TASK* head_of(DATA_MANAGER* dm) {
    // A P2SP task begins with its DOWNLOAD_TASK head.
    return reinterpret_cast<DOWNLOAD_TASK*>(dm->owner_task);
}

// ---- names ----

// A name that can only ever be one entry of the download folder: not empty,
// at most max characters, not "." or "..", no separator, no control
// character and none of the characters file names may not hold.
bool plain_name(std::string_view name, size_t max) {
    if (name.empty() || name.size() > max || name == "." || name == "..") return false;
    for (const char c : name) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative, fall
        // below 0x20, and every non-ASCII name would be refused.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return false;
    }
    char text[FI_TEXT_SIZE];
    // Leaves room for the terminator. A string_view need not end in one, so the name is copied
    // before it goes to a function that takes a C string.
    if (name.size() >= sizeof(text)) return false;
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    return pw_is_valid_file_name(text) == 1;
}

// Judges only the text from the last dot on: "a.tar.gz" counts because of ".gz", "movie.v2" does
// not count. The sizes are compared first, so strncasecmp never reads past the view.
bool has_known_suffix(std::string_view name) {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = name.substr(dot);
    for (const char* known : kKnownSuffixes) {
        if (ext.size() == std::strlen(known) && strncasecmp(ext.data(), known, ext.size()) == 0) return true;
    }
    return false;
}

// "a.b.c" gives "a.b", a name without a dot comes back whole, and ".mp4" gives an empty view.
std::string_view before_last_dot(std::string_view name) {
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

// The name the server resources suggest, when it is a plain name.
bool server_name(DATA_MANAGER* dm, std::string* out) {
    char text[FI_TEXT_SIZE] = {};
    if (p2sp_task_get_server_file_name(dm->owner_task, text, sizeof(text)) != 1) return false;
    text[sizeof(text) - 1] = '\0';
    if (!plain_name(text, DM_MAX_NAME)) {
        LOG_WARN(kLog, "a suggested file name is not a plain name; ignored");
        return false;
    }
    *out = text;
    return true;
}

// The name before the free-name search; 6157 when none can be made.
int32_t choose_name(DATA_MANAGER* dm, std::string* name) {
    const std::string_view user(dm->file.user_file_name);
    const std::string_view suffix(dm->file_suffix);
    std::string suggested;
    // A user name with a known suffix wins. Otherwise its last dot part is replaced by a better
    // suffix, first the one of the server's suggestion, then the stored one: "movie.v2" with the
    // suggestion "x.mp4" becomes "movie.mp4". If neither exists, the user name stays as it is.
    if (!user.empty()) {
        if (has_known_suffix(user)) {
            *name = user.size() >= 504 ? std::string(user.substr(0, 500)) : std::string(user);
        } else if (server_name(dm, &suggested) && has_known_suffix(suggested)) {
            *name = std::string(before_last_dot(user)) + suggested.substr(suggested.rfind('.'));
        } else if (!suffix.empty()) {
            *name = std::string(before_last_dot(user)) + "." + std::string(suffix);
        } else {
            *name = std::string(user);
        }
    } else if (server_name(dm, &suggested)) {
        *name = suggested;
    } else {
        const size_t url_len = strnlen(dm->file.origin_url, FI_URL_SIZE);
        char text[FI_TEXT_SIZE] = {};
        // The last resort is the file name inside the origin URL. An empty URL, or one without a
        // usable name, ends the search with DM_ERR_NO_NAME.
        if (url_len == 0 || url_get_file_name(dm->file.origin_url, static_cast<uint32_t>(url_len), text) != 0) {
            return DM_ERR_NO_NAME;
        }
        text[sizeof(text) - 1] = '\0';
        *name = text;
        // A known suffix in the URL's name is left alone. Any other is replaced by the stored one:
        // "get.v2" with the stored suffix "mp4" becomes "get.mp4".
        if (!has_known_suffix(*name) && !suffix.empty()) {
            *name = std::string(before_last_dot(*name)) + "." + std::string(suffix);
        }
    }
    // Every branch ends here, because the pieces come from the user, a server or a URL and a
    // joined name can be too long even when its parts were fine.
    if (!plain_name(*name, DM_MAX_NAME)) return DM_ERR_NO_NAME;
    return 0;
}

// Every file of the download is path + name + ".vx" + ".cfg": the whole must
// fit what the file operations hold.
bool fits_folder(const DATA_MANAGER* dm, const std::string& name) {
    // The 7 is the length of ".vx" plus ".cfg", the longest ending a file of this download gets.
    return name.size() <= DM_MAX_NAME && strnlen(dm->file.path, FI_TEXT_SIZE) + name.size() + 7 <= FI_MAX_FULL_PATH;
}

// Taken: the name or the name with ".vx" exists in the folder (a link, even
// a dangling one, counts).
bool name_taken(const DATA_MANAGER* dm, const std::string& name) {
    // Path and name are joined with nothing between them, so the path has to bring its own
    // trailing separator.
    const std::string full = std::string(dm->file.path) + name;
    // Testing the ".vx" form as well keeps two unfinished downloads from choosing the same name,
    // since the final name does not exist until one of them is done.
    return pw_file_exists(full.c_str()) == 1 || pw_file_exists((full + ".vx").c_str()) == 1;
}

// Puts a number before the suffix until neither form of the name exists: "movie.mp4",
// "movie_1.mp4", "movie_2.mp4" and so on. *name changes only on success.
int32_t free_name(DATA_MANAGER* dm, std::string* name) {
    const size_t dot = name->rfind('.');
    const std::string base = dot == std::string::npos ? *name : name->substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name->substr(dot);
    std::string candidate = *name;
    for (uint32_t n = 1;; ++n) {
        // Tested for each candidate and not just once, because the appended number makes the name
        // longer.
        if (!fits_folder(dm, candidate)) return DM_ERR_NO_NAME;
        if (!name_taken(dm, candidate)) break;
        if (n > kMaxFreeNameTries) return DM_ERR_NO_NAME;
        candidate = base + "_" + std::to_string(n) + ext;
    }
    *name = candidate;
    return 0;
}

// ---- the received data ----

void clear_check_bits(FILE_INFO* fi) {
    // One bit per block, rounded up to whole bytes: 10 blocks take (10 + 7) / 8 = 2 bytes. The
    // pointer is null while there is no table.
    if (fi->check_bits != nullptr) std::memset(fi->check_bits, 0, (fi->block_count + 7) / 8);
}

// The buffer goes first, because its address and length are kept in the node and cannot be read
// once the node is freed.
void release_node(RANGE_DATA_BUFFER* node) {
    if (node->buffer != nullptr) data_buffer_free(node->buffer_length, &node->buffer);
    data_receiver_free_buffer_node(node);
}

// Drops the nodes of list that keep_if does not keep.
template <typename Keep>
void drop_nodes(LIST* list, Keep keep_if) {
    LIST_NODE* n = list->sentinel.next;
    while (n != &list->sentinel) {
        // Fetched before the erase, since n is no longer valid to step from afterwards.
        LIST_NODE* next = n->next;
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        if (!keep_if(node)) {
            list_erase(list, n);
            release_node(node);
        }
        n = next;
    }
}

// The receiver's buffers wholly inside ranges are dropped (their units stay
// received: the player holds them) and leave waiting and the need ranges.
void drop_held_ranges(DATA_MANAGER* dm, const RANGE_LIST* ranges) {
    DATA_RECEIVER* rx = &dm->file.receiver;
    drop_nodes(&rx->buffers, [&](const RANGE_DATA_BUFFER* node) { return !range_list_contains(ranges, &node->range); });
    range_list_delete_list(&rx->waiting, ranges);
    correct_manager_delete_need_ranges(&dm->correct_manager, ranges);
}

// Forget everything downloaded: a new size.
void forget_all_data(DATA_MANAGER* dm) {
    FILE_INFO* fi = &dm->file;
    fi->bcid_from_hub = 0;
    clear_check_bits(fi);
    fi->cid_known = 0;
    fi->gcid_known = 0;
    // Covers unit numbers up to the 32-bit limit, so the unit count of the old size need not be
    // known here.
    const RANGE all{0, 0xFFFFFFFFu};
    file_info_invalidate_range(fi, &all);
    // Writes still waiting hold data of the old size and must not reach the resized file.
    data_receiver_buffer_list_free_all(&fi->pending_writes);
}

// Recomputes the ranges the cid is calculated from, which move with the file size. With
// add_to_need they also become need ranges, so the dispatcher fetches them ahead of the rest and
// the cid can be calculated early.
void set_cid_ranges(DATA_MANAGER* dm, uint64_t size, bool add_to_need) {
    range_list_clear(&dm->cid_ranges);
    file_info_calc_cid_ranges(size, &dm->cid_ranges);
    if (add_to_need) correct_manager_add_need_ranges(&dm->correct_manager, &dm->cid_ranges);
}

// A failure of the data side. After the stop the status stays 99, but a
// file that failed on its way is not finished by the coming close.
void fail_with(DATA_MANAGER* dm, uint32_t status) {
    dm->finish_pending = 0;
    if (dm->stopped) return;
    if (dm->status != status) LOG_INFO(kLog, "data status %u", status);
    dm->status = status;
}

// Posted and not called directly, so that the tick does not run inside the close that is still
// being handled.
void post_task_tick() {
    const int32_t ret = asyn_post_function([](void*) { engine_host_status_tick(); }, nullptr);
    if (ret != 0) LOG_WARN(kLog, "the task tick could not be posted (%d)", ret);
}

// ---- finishing ----

void on_file_closed_later(void* arg);

// Either way the outcome arrives in data_manager_on_file_closed: through on_closed when the close
// was accepted, or through a posted call when it was refused. dm must therefore stay alive until
// that call, and anything it reads, finish_pending above all, must be set before this is called.
void close_file(DATA_MANAGER* dm) {
    const int32_t ret = file_info_close_file(&dm->file);
    if (ret == 0) return;
    // The file manager refused the close: report the close anyway, later, so
    // that a stopped owner still learns that its data side is gone.
    LOG_WARN(kLog, "close refused (%d)", ret);
    if (asyn_post_function(on_file_closed_later, dm) != 0) LOG_ERROR(kLog, "a close could not be reported");
}

// Renames the ".vx" file to its final name; false when that failed.
bool finish_file(DATA_MANAGER* dm) {
    const int32_t ret = file_info_finish_file(&dm->file);
    if (ret != 0) {
        LOG_ERROR(kLog, "the finished file could not take its final name (%d)", ret);
        return false;
    }
    // Only after the rename has worked. If that fails, the state file stays next to the ".vx"
    // data.
    file_info_delete_cfg_file(&dm->file);
    file_info_remove_vx_suffix(&dm->file);
    return true;
}

// The end of every close. With finish_pending set the download was complete and takes its final
// form here; otherwise only a kept block-mapped file is finished. The result is ignored on purpose
// of flow: a refused close, reported with -1, runs the same steps, so a stopped owner is always
// told.
void data_manager_on_file_closed(DATA_MANAGER* dm, int32_t result) {
    (void)result;
    FILE_INFO* fi = &dm->file;
    if (dm->finish_pending) {
        bool finished = true;
        // Only these two kinds are renamed here. For the others just the descriptor of the state
        // file is closed, and it is zeroed so that it is not closed twice.
        if (fi->kind == FM_KIND_PLAIN || fi->kind == FM_KIND_BLOCK_MAPPED) {
            finished = finish_file(dm);
        } else if (fi->cfg_fd > 0) {
            pw_close(fi->cfg_fd);
            fi->cfg_fd = 0;
        }
        dm->finish_pending = 0;
        if (!finished) {
            fail_with(dm, DM_STATUS_FINISH_FAILED);
        } else if (dm->status != DM_STATUS_STOPPED) {
            // A file of this kind is only marked as kept and its status stays as it was. The kept
            // mark is what lets the branch below finish it on a later close, once its kind is
            // FM_KIND_BLOCK_MAPPED.
            if (fi->kind == FM_KIND_KEPT) {
                fi->kept = 1;
            } else {
                dm->status = DM_STATUS_FINISHED;
            }
        }
    } else if (fi->kind == FM_KIND_BLOCK_MAPPED && fi->kept && dm->status != DM_STATUS_STOPPED) {
        if (finish_file(dm)) {
            dm->status = DM_STATUS_FINISHED;
        } else {
            fail_with(dm, DM_STATUS_FINISH_FAILED);
        }
    }
    // Tested last, so that a complete file gets its name even when the task was stopped meanwhile.
    // The FILE_INFO is released only now because the close still needed it, and dm is not touched
    // after the owner has been told.
    if (dm->stopped) {
        file_info_uninit(fi);
        dm->stopped = 0;
        p2sp_task_on_data_closed(dm->owner_task);
    } else {
        post_task_tick();
    }
}

void on_file_closed_later(void* arg) { data_manager_on_file_closed(static_cast<DATA_MANAGER*>(arg), -1); }

void on_rearranged(void* owner, FILE_INFO*, int32_t result) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    if (result != 0) {
        fail_with(dm, DM_STATUS_REARRANGE_FAILED);
        return;
    }
    // A close is already on its way. Setting finish_pending makes that close finish the file; a
    // second close must not be started.
    if (dm->stopped || dm->finish_pending) {
        dm->finish_pending = 1;
        return;
    }
    dm->finish_pending = 1;
    close_file(dm);
}

// Keeps a read failure and a lack of memory apart from a wrong or missing cid. The difference
// matters: data_manager_periodic_check tries again after a lack of memory, while the other
// statuses are final for the check.
uint32_t cid_failure(int32_t err, uint32_t otherwise) {
    if (err == FI_ERR_CID_READ) return DM_STATUS_CID_READ;
    if (err == FI_ERR_CID_NO_MEMORY) return DM_STATUS_CID_NO_MEMORY;
    return otherwise;
}

// Every block is checked and the whole file present: the content ids, then
// (outside play mode) the close that finishes the file.
void data_manager_check_file(DATA_MANAGER* dm) {
    FILE_INFO* fi = &dm->file;
    // A download that already failed is not finished.
    if (!dm->stopped && dm->status != DM_STATUS_RUNNING) return;
    int32_t err = 0;
    // A known id is verified, an unknown one is calculated and stored. A download the hub knows
    // nothing about therefore passes with ids of its own; the gcid below is treated the same way.
    if (!fi->cid_known) {
        uint8_t cid[20];
        if (file_info_calc_cid(fi, cid, &err) != 1) return fail_with(dm, cid_failure(err, DM_STATUS_NO_CID));
        file_info_set_cid(fi, cid);
    } else if (file_info_verify_cid(fi, &err) != 1) {
        return fail_with(dm, cid_failure(err, DM_STATUS_CID_MISMATCH));
    }
    if (!fi->gcid_known) {
        uint8_t gcid[20];
        if (file_info_calc_gcid(fi, gcid) != 1) return fail_with(dm, DM_STATUS_NO_GCID);
        file_info_set_gcid(fi, gcid);
    } else if (file_info_verify_gcid(fi) != 1) {
        return fail_with(dm, DM_STATUS_GCID_MISMATCH);
    }
    // The player may still be reading, so the file is not closed or renamed yet.
    // data_manager_periodic_check closes it once play mode has ended, and data_manager_uninit does
    // so on a stop.
    if (dm->vod_mode) {
        dm->status = DM_STATUS_PLAY_WAIT;
        return;
    }
    if (dm->stopped || dm->finish_pending) {
        dm->finish_pending = 1;
        return;
    }
    // The blocks of such a file must be put in order before it can take its final name, so the
    // close waits for on_rearranged.
    if (fi->kind == FM_KIND_BLOCK_MAPPED) {
        if (file_info_rearrange_blocks(fi, on_rearranged) != 0) fail_with(dm, DM_STATUS_REARRANGE_FAILED);
        return;
    }
    // Set before the close starts, because data_manager_on_file_closed reads it to tell a finished
    // download from a plain close.
    dm->finish_pending = 1;
    close_file(dm);
}

// ---- blocks that failed their check ----

// Only the origin could be trusted: the download starts over from what the
// origin delivered.
void restart_from_origin(DATA_MANAGER* dm, const RANGE* block) {
    FILE_INFO* fi = &dm->file;
    fi->bcid_from_hub = 0;
    clear_check_bits(fi);
    fi->cid_known = 0;
    fi->gcid_known = 0;
    // Must come before the origin's units are read from the map. A failed block that is not on
    // disk loses its record for every source, so it is missing from the rebuilt received list and
    // is fetched again.
    if (!file_info_range_is_written(fi, block)) range_map_remove_range(&dm->range_map, block, nullptr);
    RANGE_LIST origin_units;
    range_list_init(&origin_units);
    // Without an origin the list stays empty, and nothing received so far is kept.
    if (dm->origin_res != nullptr) range_map_get_key_ranges(&dm->range_map, dm->origin_res, &origin_units);
    range_list_clear(&fi->receiver.received);
    range_list_add_list(&fi->receiver.received, &origin_units);
    // Only what is on disk counts as written, however much of it the origin sent.
    range_list_intersect(&fi->written_ranges, &origin_units, &fi->written_ranges);
    range_list_clear(&origin_units);
    range_list_clear(&fi->checked_ranges);
    list_clear(&fi->check_queue);
    fi->check_block = FI_NO_BLOCK;  // a read-back in flight is void
    // This and the filter on the pending writes judge by the received list, so it has to be
    // rebuilt first. A pending write survives only if its whole range is still received.
    data_receiver_drop_unreceived(&fi->receiver);
    drop_nodes(&fi->pending_writes, [&](const RANGE_DATA_BUFFER* node) {
        return range_list_contains(&fi->receiver.received, &node->range) == 1;
    });
    // From here on data_manager_put_data drops whatever other sources still deliver.
    dm->origin_only = 1;
    correct_manager_clear_error_blocks(&dm->correct_manager);
    p2sp_task_keep_only_res(dm->owner_task, dm->origin_res);
    correct_manager_clear_need_ranges(&dm->correct_manager);
    // The queue was emptied and the running check voided above, so checking has to be started
    // again by hand.
    file_info_check_next_block(fi);
}

// ---- file callbacks ----

void on_open(void* owner, FILE_INFO*, int32_t status) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    p2sp_task_on_file_opened(dm->owner_task, status == 0 ? 1 : 0);
    // The file side's code becomes the data status unchanged. The owner has been told already, so
    // it sees the old status during that call.
    if (status != 0) fail_with(dm, static_cast<uint32_t>(status));
}

void on_closed(void* owner, FILE_INFO*, int32_t result) {
    data_manager_on_file_closed(static_cast<DATA_MANAGER*>(owner), result);
}

void on_block_checked(void* owner, FILE_INFO* fi, const RANGE* block, int32_t good) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    // A verdict that arrives while the file is closing is ignored: reacting to it would change
    // lists and sources of a download that is being shut down.
    if (fi->closing) return;
    if (good) {
        correct_manager_remove_error_block(&dm->correct_manager.error_blocks, block);
        range_map_remove_range(&dm->range_map, block, dm->origin_res);
    } else {
        data_manager_on_block_checked(dm, block);
    }
}

void on_check_state(void* owner, FILE_INFO*, int32_t status) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    if (status == 0) {
        data_manager_check_file(dm);
    } else {
        fail_with(dm, static_cast<uint32_t>(status));
    }
}

int32_t get_range_data(void* owner, const RANGE* range, LIST* out) {
    auto* dm = static_cast<DATA_MANAGER*>(owner);
    // Data of a memory-only task is not on disk, so a block to be checked is read back from the
    // player's cache. Tasks with a file are refused here.
    if (dm->file.closing || !memory_only(dm)) return ERR_GENERIC;
    return p2sp_task_vod_read_cached(dm->owner_task, range, out);
}

constexpr FILE_INFO_CALLBACKS kFileCallbacks{on_open, on_closed, on_block_checked, on_check_state, get_range_data};

// ---- dispatcher table ----

uint64_t ops_file_size(void* user) { return data_manager_get_file_size(static_cast<DATA_MANAGER*>(user)); }
uint32_t ops_dispatch_state(void* user) { return static_cast<DATA_MANAGER*>(user)->origin_only; }
int32_t ops_is_origin(void* user, RESOURCE* res) {
    auto* dm = static_cast<DATA_MANAGER*>(user);
    return dm->origin_res != nullptr && res == dm->origin_res ? 1 : 0;
}
int32_t ops_need(void* user, RANGE_LIST* out) {
    return data_manager_get_need_ranges(static_cast<DATA_MANAGER*>(user), out);
}
int32_t ops_priority(void* user, RANGE_LIST* out) {
    return data_manager_get_priority_ranges(static_cast<DATA_MANAGER*>(user), out);
}
int32_t ops_error_blocks(void* user, CORRECT_MANAGER** out) {
    auto* dm = static_cast<DATA_MANAGER*>(user);
    // The manager is handed out only while there are blocks to correct, so a null pointer tells
    // the dispatcher that there are none.
    if (out != nullptr) {
        *out = list_size(&dm->correct_manager.error_blocks) > 0 ? &dm->correct_manager : nullptr;
    }
    return 0;
}
uint32_t ops_vod_mode(void* user) { return static_cast<DATA_MANAGER*>(user)->vod_mode; }

// ---- received data ----

void drop_data(DATA_MANAGER* dm, char** buf, uint32_t buffer_length, uint32_t len) {
    if (data_buffer_free(buffer_length, buf) != 0 && *buf != nullptr) {
        // Not a buffer of the pool's classes: still not ours to keep.
        LOG_WARN(kLog, "a buffer of %u bytes outside the pool's classes", buffer_length);
        pw_free(*buf);
        *buf = nullptr;
    }
    file_info_count_dropped_bytes(&dm->file, len);
}

// Splits stored bytes by the kind of source. accelerated_bytes is not a fourth share but overlaps
// the others: 1000 bytes from an API server add 1000 to server_bytes and 1000 to
// accelerated_bytes. A source that is neither server nor service peer appears only in the per-pipe
// count.
void count_source_bytes(DATA_MANAGER* dm, RESOURCE* res, uint32_t len) {
    file_info_count_pipe_bytes(&dm->file, res, len);
    const PIPE_TYPE_OPS* type = pipe_type_of_source(res);
    if (pipe_type_is_server(type)) {
        dm->server_bytes += len;
        if (http_resource_is_api_res(res) == 1) dm->accelerated_bytes += len;  // 0 for other than HTTP
    } else if (pipe_type_is_service_peer(type)) {
        if ((p2p_resource_get_capability(res) & kCapabilityCdn) != 0) {
            dm->cdn_bytes += len;
        } else {
            dm->peer_bytes += len;
        }
        if (type->peer_kind(res) == kPeerKindAccelerated) dm->accelerated_bytes += len;
    }
}

// Memory-only tasks: the waiting buffers are offered to the player.
void hand_over_waiting(DATA_MANAGER* dm) {
    RANGE_LIST taken;
    range_list_init(&taken);
    LIST* buffers = &dm->file.receiver.buffers;
    for (LIST_NODE* n = buffers->sentinel.next; n != &buffers->sentinel; n = n->next) {
        auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
        // A result of 0 means the player has the data. The ranges are only collected here and
        // dropped after the loop, because dropping erases nodes of the very list being walked.
        if (p2sp_task_vod_data(dm->owner_task, node) == 0) range_list_add(&taken, &node->range, nullptr, nullptr);
    }
    if (range_list_size(&taken) > 0) drop_held_ranges(dm, &taken);
    range_list_clear(&taken);
}

void relieve_memory(DATA_MANAGER* dm) {
    if (memory_only(dm)) {
        hand_over_waiting(dm);
    } else {
        file_info_flush_for_memory(&dm->file);
    }
}

// Adds to out what the file still lacks; the caller clears out first. The unit count is capped
// because a range holds 32 bits.
int32_t ranges_of_full_file(DATA_MANAGER* dm, RANGE_LIST* out) {
    const uint64_t units = range_units_for_bytes(dm->file.file_size);
    const RANGE all{0, static_cast<uint32_t>(units > 0xFFFFFFFFu ? 0xFFFFFFFFu : units)};
    int32_t ret = range_list_add(out, &all, nullptr, nullptr);
    if (ret == 0) ret = range_list_delete_list(out, &dm->file.receiver.received);
    return ret;
}

// A player starts reading: blocks left to be hashed on their way to the
// disk go there now, so that they are judged without waiting for the next
// flush; from here on blocks are judged as they come.
void hashed_on_write_to_disk(DATA_MANAGER* dm) {
    if (!dm->file.hash_on_write) return;
    dm->file.hash_on_write = 0;
    if (!dm->file.no_disk) file_info_flush(&dm->file, 1);
}

}  // namespace

// ---- module ----

int32_t data_manager_module_init(void) {
    int32_t ret = data_buffer_load_settings();
    if (ret == 0) ret = correct_manager_load_settings();
    if (ret == 0) ret = data_receiver_load_settings();
    if (ret == 0) ret = correct_manager_pool_create();
    if (ret == 0) ret = data_buffer_pool_create();
    if (ret == 0) ret = file_info_module_init();
    if (ret != 0) data_manager_module_uninit();
    return ret;
}

int32_t data_manager_module_uninit(void) {
    correct_manager_pool_destroy();
    data_buffer_pool_destroy();
    return 0;
}

// ---- data manager ----

int32_t data_manager_init(DATA_MANAGER* dm, P2SP_TASK* owner_task) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(static_cast<void*>(dm), 0, sizeof(*dm));
    int32_t ret = file_info_init(&dm->file, dm);
    if (ret == 0) ret = file_info_set_callbacks(&dm->file, &kFileCallbacks);
    if (ret == 0) ret = correct_manager_init(&dm->correct_manager);
    if (ret == 0) ret = range_map_init(&dm->range_map);
    if (ret != 0) return ret;
    range_list_init(&dm->cid_ranges);
    dm->status = DM_STATUS_RUNNING;
    dm->owner_task = owner_task;
    return 0;
}

int32_t data_manager_uninit(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // A second call does nothing. The stopped flag covers a close still in flight, the status
    // covers the time after it.
    if (dm->stopped || dm->status == DM_STATUS_STOPPED) return 0;
    correct_manager_uninit(&dm->correct_manager);
    range_map_clear(&dm->range_map);
    range_list_clear(&dm->cid_ranges);
    dm->origin_only = 1;
    dm->hub_answered = 0;
    dm->file_suffix[0] = '\0';
    dm->play_pos = 0;
    dm->window_count = 0;
    // Read before finish_pending can be set two lines below. A close already in flight must not be
    // started twice, while a file waiting for its player is complete but has no close yet: for it
    // closing is false, finish_pending becomes 1, and the close started here finishes it.
    const bool closing = dm->finish_pending != 0;
    dm->stopped = 1;
    if (dm->status == DM_STATUS_PLAY_WAIT) dm->finish_pending = 1;
    dm->vod_mode = 0;
    dm->no_disk_vod = 0;
    dm->vod_checked_read = 0;
    dm->status = DM_STATUS_STOPPED;
    if (!closing) close_file(dm);
    return 0;
}

int32_t data_manager_set_file_and_urls(DATA_MANAGER* dm, const char* user_file_name, const char* path,
                                       const char* origin_url, const char* ref_url) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t ret = file_info_set_user_name_and_path(&dm->file, user_file_name, path);
    if (ret != 0) return ret;
    return file_info_set_urls(&dm->file, origin_url, ref_url);
}

int32_t data_manager_set_urls(DATA_MANAGER* dm, const char* origin_url, const char* ref_url) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return file_info_set_urls(&dm->file, origin_url, ref_url);
}

int32_t data_manager_get_origin_url(DATA_MANAGER* dm, const char** out) {
    if (dm == nullptr) return out != nullptr ? (*out = nullptr, 0) : 0;
    return file_info_get_origin_url(&dm->file, out);
}

int32_t data_manager_get_ref_url(DATA_MANAGER* dm, const char** out) {
    if (dm == nullptr) return out != nullptr ? (*out = nullptr, 0) : 0;
    return file_info_get_ref_url(&dm->file, out);
}

int32_t data_manager_get_file_name(DATA_MANAGER* dm, const char** out) {
    if (dm == nullptr) return out != nullptr ? (*out = nullptr, 0) : 0;
    return file_info_get_file_name(&dm->file, out);
}

int32_t data_manager_get_or_make_file_name(DATA_MANAGER* dm, const char** out) {
    if (dm == nullptr) return out != nullptr ? (*out = nullptr, 0) : 0;
    // A name is made only once; an existing one is kept, so it does not change under a file
    // already open. Failure gives 0 and a null name, not an error code.
    if (dm->file.file_name[0] == '\0' && data_manager_make_file_name(dm) != 0) {
        if (out != nullptr) *out = nullptr;
        return 0;
    }
    return data_manager_get_file_name(dm, out);
}

// Chooses a name, makes it unique and appends ".vx", so "movie.mp4" is stored as "movie.mp4.vx"
// until the file is finished. The strings used on the way can throw, and the catch turns that into
// an error code for callers that expect one.
int32_t data_manager_make_file_name(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    try {
        std::string name;
        int32_t ret = choose_name(dm, &name);
        if (ret == 0) ret = free_name(dm, &name);
        if (ret != 0) return ret;
        name += ".vx";
        if (file_info_set_file_name(&dm->file, name.c_str()) != 0) return DM_ERR_NO_NAME;
        file_info_set_vx_suffix_flag(&dm->file);
        return 0;
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

// Text longer than the field is cut, empty text clears the suffix, and a refused suffix leaves the
// old one in place.
int32_t data_manager_set_file_suffix(DATA_MANAGER* dm, const char* text) {
    if (dm == nullptr || text == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = strnlen(text, DM_SUFFIX_SIZE - 1);
    char suffix[DM_SUFFIX_SIZE] = {};
    std::memcpy(suffix, text, len);
    if (len > 0) {
        // The suffix becomes part of a file name: "x." + suffix must be a plain name.
        char probe[DM_SUFFIX_SIZE + 2] = "x.";
        std::memcpy(probe + 2, suffix, len + 1);
        if (!plain_name(probe, DM_MAX_NAME)) return ERR_INVALID_ARGUMENT;
    }
    std::memcpy(dm->file_suffix, suffix, sizeof(suffix));
    return 0;
}

const char* data_manager_get_file_suffix(DATA_MANAGER* dm) { return dm != nullptr ? dm->file_suffix : nullptr; }

// Gives 0 without a suffix, 1 for a known dynamic suffix and 2 for any other. The dot is put in
// front because the stored suffix has none.
int32_t data_manager_check_file_type(DATA_MANAGER* dm) {
    if (dm == nullptr || dm->file_suffix[0] == '\0') return 0;
    char text[DM_SUFFIX_SIZE + 1] = ".";
    std::memcpy(text + 1, dm->file_suffix, strnlen(dm->file_suffix, DM_SUFFIX_SIZE - 1));
    return url_known_dynamic_suffix(text, nullptr) == 1 ? 1 : 2;
}

int32_t data_manager_set_file_size(DATA_MANAGER* dm, uint64_t size) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (size == 0) return DM_ERR_SIZE;
    // Too late to change anything: the file has failed, is closing or is already complete. The
    // size is ignored and 0 returned, so the caller sees no error.
    if (dm->status != DM_STATUS_RUNNING || dm->stopped || dm->finish_pending) return 0;
    const bool small = size < kSmallSize;
    FILE_INFO* fi = &dm->file;
    if (!size_known(dm)) {
        if (small && !dm->hub_answered) return DM_ERR_SMALL_SIZE_EARLY;
        set_cid_ranges(dm, size, !fi->cid_known);
        return file_info_set_file_size(fi, size);
    }
    // A different size throws away all data and restarts from the origin, with one exception: with
    // 5000000 known, a report of 200000 restarts, but 900 is refused and the known size stays.
    if (size == fi->file_size) return 0;
    if (fi->file_size >= kLargeKnownSize && small) return DM_ERR_SMALL_SIZE_CONFLICT;
    const int32_t ret = file_info_set_file_size(fi, size);
    if (ret != 0) return ret;
    LOG_INFO(kLog, "the file size changed: the download starts over from its origin");
    forget_all_data(dm);
    dm->origin_only = 1;
    correct_manager_clear_error_blocks(&dm->correct_manager);
    p2sp_task_keep_only_res(dm->owner_task, dm->origin_res);
    // A failed resize is reported only after the cid ranges have been recomputed, so that they
    // match the new size in either case.
    const int32_t resized = file_info_resize_file(fi, size);
    set_cid_ranges(dm, size, true);
    return resized;
}

uint64_t data_manager_get_file_size(DATA_MANAGER* dm) { return dm != nullptr ? file_info_get_file_size(&dm->file) : 0; }
uint32_t data_manager_get_block_size(DATA_MANAGER* dm) {
    return dm != nullptr && size_known(dm) ? file_info_get_block_size(&dm->file) : 0;
}
uint32_t data_manager_get_progress(DATA_MANAGER* dm) { return dm != nullptr ? file_info_get_progress(&dm->file) : 0; }
uint64_t data_manager_get_received_size(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_received_size(&dm->file) : 0;
}
uint64_t data_manager_get_written_size(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_written_size(&dm->file) : 0;
}

uint32_t data_manager_get_status(DATA_MANAGER* dm) {
    if (dm == nullptr) return 0;
    // Both are passing states that data_manager_periodic_check tries again, so the outside keeps
    // seeing a running download.
    if (dm->status == DM_STATUS_CHECK_NO_MEMORY || dm->status == DM_STATUS_CID_NO_MEMORY) return DM_STATUS_RUNNING;
    return dm->status;
}

// Picks up what had to wait: checks that ran out of memory, and a complete file whose player has
// gone. The status goes back to running before the retry because data_manager_check_file returns
// at once for any other.
int32_t data_manager_periodic_check(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm->status == DM_STATUS_CID_NO_MEMORY) {
        dm->status = DM_STATUS_RUNNING;
        data_manager_check_file(dm);
    } else if (dm->status == DM_STATUS_CHECK_NO_MEMORY) {
        dm->status = DM_STATUS_RUNNING;
        file_info_check_next_block(&dm->file);
    } else if (dm->status == DM_STATUS_PLAY_WAIT && !dm->vod_mode && !dm->stopped && !dm->finish_pending) {
        dm->finish_pending = 1;
        close_file(dm);
    }
    return 0;
}

int32_t data_manager_set_cid(DATA_MANAGER* dm, const uint8_t cid[20]) {
    return dm != nullptr ? file_info_set_cid(&dm->file, cid) : ERR_INVALID_ARGUMENT;
}

int32_t data_manager_set_gcid(DATA_MANAGER* dm, const uint8_t gcid[20]) {
    return dm != nullptr ? file_info_set_gcid(&dm->file, gcid) : ERR_INVALID_ARGUMENT;
}

int32_t data_manager_set_origin_file_info(DATA_MANAGER* dm, uint32_t hub_word, const uint8_t* hashes,
                                          uint32_t block_count, uint32_t block_size, uint64_t size) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    // Set before the answer is judged. Even a useless one ends the wait, and
    // data_manager_set_file_size then accepts small sizes.
    dm->hub_answered = 1;
    if (size == 0) return DM_ERR_SIZE;
    FILE_INFO* fi = &dm->file;
    // The hub speaks of a different file. The known size stands, the ids are no longer taken as
    // known, and only the origin may deliver from now on.
    if (size_known(dm) && size != fi->file_size) {
        dm->origin_only = 1;
        fi->cid_known = 0;
        fi->gcid_known = 0;
        p2sp_task_keep_only_res(dm->owner_task, dm->origin_res);
        return DM_ERR_SIZE;
    }
    // The hub's block table must describe the file: whole units per block and one hash per block.
    if (block_size == 0 || block_size % unit() != 0 || (block_count > 0 && hashes == nullptr) ||
        (size + block_size - 1) / block_size != block_count) {
        LOG_WARN(kLog, "the hub's block table does not fit its size; ignored");
        return ERR_INVALID_ARGUMENT;
    }
    if (!size_known(dm)) {
        const int32_t ret = file_info_set_file_size(fi, size);
        if (ret != 0) return ret;
        set_cid_ranges(dm, size, false);
    }
    // Outside play mode the need ranges are the parts for the cid, which need no head start any
    // more. In play mode they are the player's and must stay.
    if (!dm->vod_mode) correct_manager_clear_need_ranges(&dm->correct_manager);
    const int32_t ret = file_info_set_bcid(fi, size, hub_word, hashes, block_count, block_size);
    if (ret == ERR_OUT_OF_MEMORY) fail_with(dm, DM_STATUS_NO_TABLE_MEMORY);
    return ret;
}

// The hub has no record of the file, so its cid must be calculated here and the parts for it are
// asked for first. With the size still unknown, data_manager_set_file_size does this later.
int32_t data_manager_set_no_file_info(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->hub_answered = 1;
    if (size_known(dm)) set_cid_ranges(dm, dm->file.file_size, !dm->file.cid_known);
    return 0;
}

int32_t data_manager_get_cid(DATA_MANAGER* dm, uint8_t out[20]) {
    if (dm == nullptr || out == nullptr) return 0;
    if (file_info_get_cid(&dm->file, out) == 1) return 1;
    // The cid can be calculated before the download ends, as soon as its ranges are on disk. The
    // result is stored, so the next call finds it at once.
    if (!size_known(dm) || range_list_size(&dm->cid_ranges) == 0 ||
        range_list_includes(&dm->file.written_ranges, &dm->cid_ranges) != 1) {
        return 0;
    }
    int32_t err = 0;
    const int32_t ret = file_info_calc_cid(&dm->file, out, &err);
    if (ret == 1) file_info_set_cid(&dm->file, out);
    return ret;
}

int32_t data_manager_get_gcid(DATA_MANAGER* dm, uint8_t out[20]) {
    return dm != nullptr ? file_info_get_gcid(&dm->file, out) : 0;
}

int32_t data_manager_calc_gcid(DATA_MANAGER* dm, uint8_t out[20]) {
    return dm != nullptr ? file_info_calc_gcid(&dm->file, out) : 0;
}

int32_t data_manager_get_bcid_info(DATA_MANAGER* dm, uint32_t* block_count, const uint8_t** hashes) {
    const bool have =
        dm != nullptr && (dm->file.bcid_from_hub == 1 || (size_known(dm) && file_info_bcid_complete(&dm->file) == 1));
    if (block_count != nullptr) *block_count = have ? file_info_get_block_count(&dm->file) : 0;
    if (hashes != nullptr) *hashes = have ? file_info_get_bcid_data(&dm->file) : nullptr;
    return have ? 1 : 0;
}

// Tells more than a changed size: it is also 1 after a block that failed repeatedly has forced a
// restart, and after the hub disagreed about the size.
uint32_t data_manager_size_changed(DATA_MANAGER* dm) { return dm != nullptr ? dm->origin_only : 0; }

// The origin is kept in two places, here and in the correct manager, and both must change
// together.
int32_t data_manager_set_origin_res(DATA_MANAGER* dm, RESOURCE* res) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->origin_res = res;
    return correct_manager_set_origin(&dm->correct_manager, res);
}

// Takes the buffer over whatever happens: it is stored or dropped, and *buf is null on return.
// Data that is late, doubled or unusable is dropped with result 0, so a source sees no error for
// it.
int32_t data_manager_put_data(DATA_MANAGER* dm, const RANGE* range, char** buf, uint32_t data_length,
                              uint32_t buffer_length, RESOURCE* res) {
    if (buf == nullptr) return ERR_INVALID_ARGUMENT;
    if (dm == nullptr || range == nullptr) {
        if (data_buffer_free(buffer_length, buf) != 0 && *buf != nullptr) pw_free(*buf);
        *buf = nullptr;
        return ERR_INVALID_ARGUMENT;
    }
    uint32_t len = data_length;
    if (*buf == nullptr || dm->status == DM_STATUS_STOPPED || dm->stopped || len > buffer_length) {
        // After the stop, or a length the buffer cannot hold: never used.
        drop_data(dm, buf, buffer_length, len);
        return 0;
    }
    RANGE r = *range;
    const uint64_t u = unit();
    if (r.index == 0xFFFFFFFFu) {
        drop_data(dm, buf, buffer_length, len);
        return 0;
    }
    const uint64_t start = uint64_t(r.index) * u;
    if (size_known(dm)) {
        const uint64_t size = dm->file.file_size;
        // A short delivery in the middle of the file is cut to whole units, since half a unit
        // cannot be marked as received. With a unit of 16384 bytes, 40000 bytes for a range of 3
        // units become 32768 bytes and 2 units. Only data that reaches the end of the file may end
        // in a partial unit.
        if (len != uint64_t(r.num) * u && start + len < size) {
            len = static_cast<uint32_t>(len / u * u);  // only whole units before the end
        }
        r.num = static_cast<uint32_t>(range_units_for_bytes(len));
        // Also catches a delivery of less than one unit, which the cut above has reduced to 0. The
        // full data_length is counted as dropped, not the shortened one.
        if (len == 0 || start + len > size) {
            drop_data(dm, buf, buffer_length, data_length);
            return 0;
        }
    } else {
        // The range claims the units the data covers, no more and no fewer.
        r.num = static_cast<uint32_t>(range_units_for_bytes(len));
        // Without a file size the only upper bound is the 32-bit unit number, so the end is
        // computed in 64 bits.
        if (len == 0 || uint64_t(r.index) + r.num > 0xFFFFFFFFull) {
            drop_data(dm, buf, buffer_length, data_length);
            return 0;
        }
    }
    // Only a range received as a whole is a duplicate. One with a missing unit goes on to
    // file_info_store_data.
    if ((dm->origin_only && res != dm->origin_res) || file_info_range_is_received(&dm->file, &r) == 1) {
        drop_data(dm, buf, buffer_length, data_length);
        return 0;
    }
    // Data for the disk needs a named file. Once the file is open the name is settled and this is
    // skipped.
    if (dm->file.fm_file == nullptr && !memory_only(dm)) {
        const char* name = nullptr;
        if (data_manager_get_or_make_file_name(dm, &name) != 1) {
            LOG_ERROR(kLog, "no file name can be made for the download");
            drop_data(dm, buf, buffer_length, data_length);
            fail_with(dm, DM_STATUS_OPEN_FAILED);
            return DM_ERR_NO_NAME;
        }
    }
    // Recorded before the store, so that a verdict on the block finds its source in
    // data_manager_on_block_checked.
    if (res != nullptr) range_map_add_range(&dm->range_map, res, &r);
    // A player reads only checked data: while one plays, blocks are judged
    // as they come; otherwise the file thread hashes them on their way out.
    dm->file.hash_on_write = dm->vod_mode ? 0 : 1;
    const int32_t ret = file_info_store_data(&dm->file, &r, buf, len, buffer_length);
    // After a failed store the buffer is still ours to release.
    if (ret != 0) {
        drop_data(dm, buf, buffer_length, data_length);
        return ret;
    }
    *buf = nullptr;
    // Counts what was stored after any cut. Dropped data never reaches these counters.
    if (res != nullptr) count_source_bytes(dm, res, len);
    return 0;
}

int32_t data_manager_get_data_buffer(DATA_MANAGER* dm, char** buf, uint32_t* len) {
    if (buf == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t ret = data_buffer_alloc(len, buf);
    // No buffer was given. Passing waiting buffers to the player frees memory at once, so a
    // memory-only task tries a second time. With a file the flush is only started, and the caller
    // has to ask again later.
    if (ret == ERR_OUT_OF_MEMORY || ret == DATA_ERR_BUFFER_CAP) {
        if (dm == nullptr) return ret;
        if (memory_only(dm)) {
            hand_over_waiting(dm);
            const int32_t again = data_buffer_alloc(len, buf);
            // Flush advice comes together with a buffer, so it counts as success here.
            return again == DATA_ERR_BUFFER_FLUSH ? 0 : again;
        }
        file_info_flush_for_memory(&dm->file);
        return ret;
    }
    if (ret == DATA_ERR_BUFFER_FLUSH) {
        if (dm != nullptr) relieve_memory(dm);
        return 0;
    }
    return ret;
}

int32_t data_manager_free_data_buffer(DATA_MANAGER*, char** buf, uint32_t len) { return data_buffer_free(len, buf); }

int32_t data_manager_notify_dispatch(DATA_MANAGER* dm, DATA_PIPE* pipe) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    return download_task_pipe_changed(head_of(dm), pipe);
}

// Handles a block whose check failed: finds who delivered it, tells the correct manager, and acts
// on its verdict. That is a restart from the origin, a failed download, or simply fetching the
// block again.
int32_t data_manager_on_block_checked(DATA_MANAGER* dm, const RANGE* block) {
    if (dm == nullptr || block == nullptr) return ERR_INVALID_ARGUMENT;
    LIST keys;
    list_init(&keys);
    range_map_find_keys(&dm->range_map, block, &keys);
    // The player may hold a copy of the bad data, and in a memory-only task that copy would be
    // served again.
    if (memory_only(dm)) p2sp_task_vod_discard(dm->owner_task, block);
    // Bad bytes are counted only when a single source touched the block. With several, nobody can
    // tell whose part was wrong, and all of them go to the correct manager as they are.
    if (list_size(&keys) == 1) {
        auto* res = static_cast<RESOURCE*>(keys.sentinel.next->data);
        file_info_count_bad_bytes(&dm->file, res, uint64_t(block->num) * unit());
        // A source that delivered only part of the block is not blamed for it.
        if (range_map_key_has_range(&dm->range_map, res, block) != 1) list_clear(&keys);
    }
    const int32_t rc = correct_manager_add_error_block(&dm->correct_manager, block, &keys);
    if (rc == CM_ORIGIN_ONLY) {
        LOG_INFO(kLog, "block %u failed again: only the origin is trusted now", block->index);
        restart_from_origin(dm, block);
    } else if (rc == CM_GIVE_UP && file_info_tolerate_bad_range(&dm->file, block) != 1) {
        LOG_ERROR(kLog, "block %u failed too often", block->index);
        fail_with(dm, DM_STATUS_BAD_BLOCK);
    } else {
        // Also reached when the correct manager gave up but the file tolerates the bad range. The
        // old records go, so that a new delivery is judged by its own source.
        range_map_remove_range(&dm->range_map, block, nullptr);
    }
    list_clear(&keys);
    return 0;
}

int32_t data_manager_range_is_received(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr ? file_info_range_is_received(&dm->file, range) : 0;
}
int32_t data_manager_range_is_written(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr ? file_info_range_is_written(&dm->file, range) : 0;
}
int32_t data_manager_range_is_checked(DATA_MANAGER* dm, const RANGE* range) {
    return dm != nullptr ? file_info_range_is_checked(&dm->file, range) : 0;
}
RANGE_LIST* data_manager_get_received_ranges(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_received_ranges(&dm->file) : nullptr;
}
RANGE_LIST* data_manager_get_checked_ranges(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_checked_ranges(&dm->file) : nullptr;
}

// Returns 1 only when the last need range has just been received, and clears the need list then.
// With an empty need list it returns 0 and leaves out untouched, so the caller must not take old
// content of out for an answer.
int32_t data_manager_get_need_ranges(DATA_MANAGER* dm, RANGE_LIST* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    RANGE_LIST* need = &dm->correct_manager.need;
    if (range_list_size(need) == 0) return 0;
    range_list_clear(out);
    range_list_add_list(out, need);
    range_list_delete_list(out, &dm->file.receiver.received);
    if (range_list_size(out) > 0) return 0;
    correct_manager_clear_need_ranges(&dm->correct_manager);
    return 1;
}

// While a player runs, gives the missing units of the window ahead of it; otherwise, or once
// playing has reached the end, everything the file still lacks. Returns 1 when the window moved on
// before something was found to fetch. An unknown size gives 0 and leaves out as it was.
int32_t data_manager_get_priority_ranges(DATA_MANAGER* dm, RANGE_LIST* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    if (!size_known(dm)) return 0;
    const uint64_t n = range_units_for_bytes(dm->file.file_size);
    range_list_clear(out);
    if (dm->vod_mode == 1 && dm->play_pos != DM_NO_PLAY_POS) {
        bool moved = false;
        while (true) {
            // With a file on disk the window grows by 128 units at each move. From position 100 it
            // covers units 100 to 227, then 228 to 483, then 484 to 867. Without a disk it stays
            // at 128, so the data held in memory stays limited.
            const uint64_t window = dm->no_disk_vod ? kPlayWindow : uint64_t(kPlayWindow) * (dm->window_count + 1);
            const uint64_t end = uint64_t(dm->play_pos) + window < n ? uint64_t(dm->play_pos) + window : n;
            if (dm->play_pos < end) {
                const RANGE w{dm->play_pos, static_cast<uint32_t>(end - dm->play_pos)};
                range_list_add(out, &w, nullptr, nullptr);
                range_list_delete_list(out, &dm->file.receiver.received);
                if (range_list_size(out) > 0) return moved ? 1 : 0;
            }
            // Everything in the window has been received, so it moves on by its own length and is
            // examined again. The sum is formed in 64 bits because a position near the 32-bit
            // limit would wrap.
            if (uint64_t(dm->play_pos) + window < n) {
                dm->play_pos = static_cast<uint32_t>(dm->play_pos + window);
                dm->window_count += 1;
                moved = true;
                continue;
            }
            if (memory_only(dm)) return 0;  // played to the end: nothing more
            // Ends the window search for good: later calls go straight to the rest of the file,
            // which includes what the player skipped.
            dm->play_pos = DM_NO_PLAY_POS;
            ranges_of_full_file(dm, out);
            return 0;
        }
    }
    ranges_of_full_file(dm, out);
    // Counts the queries that found nothing left to fetch and stops at the maximum instead of
    // wrapping to 0.
    if (range_list_size(out) == 0 && dm->idle_queries != 0xFFFFFFFFu) dm->idle_queries += 1;
    return 0;
}

// The player's ranges replace all earlier need ranges, and play mode starts if it was off. The
// window then begins right behind the first range: {10, 5} puts play_pos at 15. An empty list
// leaves the position alone but still resets the window to its smallest size.
int32_t data_manager_set_priority_ranges(DATA_MANAGER* dm, const RANGE_LIST* list) {
    if (dm == nullptr || list == nullptr) return 0;
    correct_manager_clear_need_ranges(&dm->correct_manager);
    correct_manager_add_need_ranges(&dm->correct_manager, list);
    if (!dm->vod_mode) hashed_on_write_to_disk(dm);
    dm->vod_mode = 1;
    if (list->head != nullptr) {
        dm->play_pos = static_cast<uint32_t>(uint64_t(list->head->range.index) + list->head->range.num);
        download_task_vod_changed(head_of(dm));
    }
    dm->window_count = 0;
    return 0;
}

int32_t data_manager_set_vod_mode(DATA_MANAGER* dm, uint32_t flag) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (flag && !dm->vod_mode) hashed_on_write_to_disk(dm);
    dm->vod_mode = flag;
    return 0;
}

uint32_t data_manager_get_vod_mode(DATA_MANAGER* dm) { return dm != nullptr ? dm->vod_mode : 0; }

int32_t data_manager_set_no_disk_vod(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->file.no_disk = 1;
    dm->no_disk_vod = 1;
    return 0;
}

int32_t data_manager_set_vod_checked_read(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    dm->vod_checked_read = 1;
    return 0;
}

// Keeps only the given ranges: whatever lies outside is marked as not downloaded and loses its
// source records. An empty list changes nothing, since taken literally it would discard the whole
// download.
int32_t data_manager_restrict_to_ranges(DATA_MANAGER* dm, const RANGE_LIST* list) {
    if (dm == nullptr || list == nullptr || list->head == nullptr || list->head->range.num == 0) return 0;
    RANGE_LIST rest;
    range_list_init(&rest);
    const uint64_t units = range_units_for_bytes(dm->file.file_size);
    const RANGE all{0, static_cast<uint32_t>(units > 0xFFFFFFFFu ? 0xFFFFFFFFu : units)};
    range_list_add(&rest, &all, nullptr, nullptr);
    const uint32_t upb = dm->file.units_per_block;
    // A block can only be checked as a whole, so a player that reads checked data needs full
    // blocks around each range. With 128 units per block, {100, 50} widens to {0, 256}. Without a
    // known block size the ranges are taken exactly.
    if (dm->vod_checked_read && upb != 0) {
        for (const RANGE_LIST_NODE* run = list->head; run != nullptr; run = run->next) {
            const uint64_t first = run->range.index / upb * upb;
            const uint64_t end = (uint64_t(run->range.index) + run->range.num + upb - 1) / upb * upb;
            const RANGE widened{static_cast<uint32_t>(first),
                                static_cast<uint32_t>(end - first > 0xFFFFFFFFu ? 0xFFFFFFFFu : end - first)};
            range_list_delete(&rest, &widened, nullptr, nullptr);
        }
    } else {
        range_list_delete_list(&rest, list);
    }
    for (const RANGE_LIST_NODE* run = rest.head; run != nullptr; run = run->next) {
        file_info_invalidate_range(&dm->file, &run->range);
        range_map_remove_range(&dm->range_map, &run->range, nullptr);
    }
    correct_manager_delete_need_ranges(&dm->correct_manager, &rest);
    range_list_clear(&rest);
    // The position only moves forward, so a list that starts earlier does not pull the player's
    // window back.
    if (list->head->range.index > dm->play_pos) dm->play_pos = list->head->range.index;
    return 0;
}

int32_t data_manager_drop_ranges(DATA_MANAGER* dm, const LIST* list) {
    if (dm == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    // The ranges first: the list may hold the receiver's own nodes.
    RANGE_LIST ranges;
    range_list_init(&ranges);
    for (const LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        range_list_add(&ranges, &static_cast<const RANGE_DATA_BUFFER*>(n->data)->range, nullptr, nullptr);
    }
    drop_held_ranges(dm, &ranges);
    range_list_clear(&ranges);
    return 0;
}

int32_t data_manager_read_cached(DATA_MANAGER* dm, uint32_t index, uint32_t num, LIST* out) {
    if (dm == nullptr || out == nullptr || num == 0) return ERR_GENERIC;
    return file_info_read_cached(&dm->file, index, num, out);
}

int32_t data_manager_read_data(DATA_MANAGER* dm, RANGE_DATA_BUFFER* request, FM_READ_CALLBACK callback,
                               void* user_data) {
    if (dm == nullptr || request == nullptr || callback == nullptr || user_data == nullptr ||
        file_manager_is_open(dm->file.fm_file) != 1) {
        return ERR_GENERIC;
    }
    return file_info_read_data(&dm->file, request, callback, user_data);
}

// Deletes the files of the download, the state file first. A break between the two leaves data
// without a state file, a leftover that data_manager_open_cfg removes.
int32_t data_manager_finish_files(DATA_MANAGER* dm) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    file_info_delete_cfg_file(&dm->file);
    file_info_delete_data_file(&dm->file);
    return 0;
}

// Continues an earlier download, for which the state file and its data file must both exist. The
// data path is the state path without its last 4 characters: "a.mp4.vx.cfg" belongs to "a.mp4.vx".
// Data without state is deleted, state without data is left, and a state file that cannot be
// loaded is deleted along with its data.
int32_t data_manager_open_cfg(DATA_MANAGER* dm, const char* cfg_path) {
    if (dm == nullptr || cfg_path == nullptr) return ERR_INVALID_ARGUMENT;
    const size_t len = strnlen(cfg_path, kMaxCfgPath + 1);
    // Only a state file of ours (".vx.cfg") names a data file that may be deleted.
    constexpr std::string_view kCfgEnd = ".vx.cfg";
    // The order matters: the length tests keep the pointer to the last 7 characters inside the
    // text. A bare ".vx.cfg" is refused because it names no file.
    if (len > kMaxCfgPath || len <= kCfgEnd.size() || std::string_view(cfg_path + len - kCfgEnd.size()) != kCfgEnd) {
        return DM_ERR_CANNOT_CONTINUE;
    }
    char data_path[kMaxCfgPath + 1];
    std::memcpy(data_path, cfg_path, len - 4);
    data_path[len - 4] = '\0';
    const bool have_cfg = pw_file_exists(cfg_path) == 1;
    const bool have_data = pw_file_exists(data_path) == 1;
    if (!have_cfg) {
        if (have_data) pw_delete_file(data_path);
        return DM_ERR_CANNOT_CONTINUE;
    }
    if (!have_data) return DM_ERR_CANNOT_CONTINUE;
    if (file_info_load_cfg(&dm->file, cfg_path) == 1) return 0;
    pw_delete_file(cfg_path);
    pw_delete_file(data_path);
    return DM_ERR_CANNOT_CONTINUE;
}

// Gives 0 only when the state file is really there. Where the question makes no sense, with no
// manager or a file whose kind is already set, the answer is "missing".
int32_t data_manager_cfg_missing(DATA_MANAGER* dm) {
    if (dm == nullptr || dm->file.kind != 0) return 1;
    const std::string_view name(dm->file.file_name);
    // Cuts at the first ".vx", so a name gives the same state file with or without its ending:
    // "movie.mp4" and "movie.mp4.vx" both lead to "movie.mp4.vx.cfg".
    const size_t vx = name.find(".vx");
    const std::string_view stem = vx == std::string_view::npos ? name : name.substr(0, vx);
    char path[kCfgSpace];
    const int n =
        std::snprintf(path, sizeof(path), "%s/%.*s.vx.cfg", dm->file.path, static_cast<int>(stem.size()), stem.data());
    // A path that does not fit names no state file of ours.
    if (n < 0 || size_t(n) >= sizeof(path)) return 1;
    return pw_file_exists(path) == 1 ? 0 : 1;
}

// The table carries dm itself as the user pointer, so it must not be used after the manager is
// gone.
int32_t data_manager_get_dispatcher_ops(DATA_MANAGER* dm, DISPATCHER_DATA_OPS* out) {
    if (dm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    *out = DISPATCHER_DATA_OPS{ops_file_size, ops_dispatch_state, ops_is_origin, ops_need,
                               ops_priority,  ops_error_blocks,   ops_vod_mode,  dm};
    return 0;
}

int32_t data_manager_get_dispatch_stat(DATA_MANAGER* dm, uint64_t* server_bytes, uint64_t* peer_bytes,
                                       uint64_t* cdn_bytes, uint64_t* accelerated_bytes) {
    if (dm == nullptr) return ERR_INVALID_ARGUMENT;
    if (server_bytes != nullptr) *server_bytes = dm->server_bytes;
    if (peer_bytes != nullptr) *peer_bytes = dm->peer_bytes;
    if (cdn_bytes != nullptr) *cdn_bytes = dm->cdn_bytes;
    if (accelerated_bytes != nullptr) *accelerated_bytes = dm->accelerated_bytes;
    return 0;
}

uint64_t* data_manager_get_pipe_type_stat(DATA_MANAGER* dm) {
    return dm != nullptr ? file_info_get_pipe_type_stat(&dm->file) : nullptr;
}

// Must be called for every resource that goes away: the error blocks and the range map hold plain
// pointers, and a later resource at the same address would inherit the old one's records. Returns
// 1 in every case.
int32_t data_manager_on_resource_freed(DATA_MANAGER* dm, RESOURCE* res) {
    if (dm == nullptr) return 1;
    correct_manager_erase_resource(&dm->correct_manager.error_blocks, res);
    range_map_remove_key(&dm->range_map, res);
    // The origin's record goes away too: nothing may point at it any more.
    if (res != nullptr && res == dm->origin_res) {
        dm->origin_res = nullptr;
        correct_manager_set_origin(&dm->correct_manager, nullptr);
    }
    return 1;
}
