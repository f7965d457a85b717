// What the task reports read of a download task: the records that the task
// code (P2SP, BitTorrent and eMule tasks) fills just before it hands them to
// the reporter through the engine host (engine_host.h). They sit here, below
// the services, so that the tasks fill them without knowing the reporter;
// the reporter's operations are declared in services/reporter_task_report.h.
#pragma once

#include <cstdint>

constexpr uint32_t REPORTER_PLAY_STAT_COUNT = 17;     // play statistics: 17 u32
constexpr uint32_t REPORTER_PIPE_STAT_COUNT = 17;     // per-pipe-type byte counters: 17 u64
constexpr uint32_t REPORTER_CONNECT_STAT_COUNT = 22;  // connect-manager statistics: 22 u32
constexpr uint32_t REPORTER_QUERY_TIMING_COUNT = 15;  // hub query timing: 15 u32
constexpr uint32_t REPORTER_MIN_HUB_FILE_SIZE = 10240;

// Task types and statuses (the task head's).
constexpr uint32_t REPORTER_TASK_P2SP = 0;
constexpr uint32_t REPORTER_TASK_BT = 1;
constexpr uint32_t REPORTER_TASK_EMULE = 2;
constexpr uint32_t REPORTER_STATUS_IDLE = 0;
constexpr uint32_t REPORTER_STATUS_RUNNING = 1;
constexpr uint32_t REPORTER_STATUS_FINISHING = 2;
constexpr uint32_t REPORTER_STATUS_SUCCESS = 3;
constexpr uint32_t REPORTER_STATUS_FAILED = 4;
constexpr uint32_t REPORTER_STATUS_STOPPED = 5;

// A 20-byte id (cid or gcid) as a getter gave it: known is 1 when the getter
// answered with one.
struct REPORTER_ID {
    uint32_t known;
    uint8_t bytes[20];
};

// Block hashes of a file (the data side's bcid info): known is 1 when the
// whole list is there.
struct REPORTER_BCID {
    uint32_t known;
    uint32_t block_count;
    const uint8_t* hashes;  // block_count * 20 bytes
};

// What the reports read of the task head (DOWNLOAD_TASK).
struct REPORTER_TASK_HEAD {
    void* task;  // the reporting task, kept with the packet
    uint32_t type;
    uint32_t status;
    uint32_t failure_code;
    uint32_t percent;
    uint64_t file_size;
    uint32_t start_time;           // seconds
    uint32_t last_stat_time;       // seconds, renewed by each statistics pass
    uint32_t end_figures[8];       // end figures 1 to 8
    const uint32_t* query_timing;  // REPORTER_QUERY_TIMING_COUNT values, null when not available
};

// A P2SP task (P2SP_TASK and its data side).
struct REPORTER_P2SP_TASK {
    REPORTER_TASK_HEAD head;
    uint32_t creation_kind;  // 0 new by URL, 1 continued by URL, 2 new by cid, 3 continued by cid, 4 cid and gcid
    uint32_t vod_created;    // the play flag given at creation
    uint32_t hub_answer_value;
    uint32_t shub_gave_size;     // the resource hub's answer gave the file size
    uint32_t shub_has_file;      // the resource hub answered with the file
    uint32_t phub_has_peers;     // the peer hub answered with peers
    uint32_t tracker_has_peers;  // the tracker answered with peers
    uint32_t report_words[3];
    uint32_t no_disk_vod;            // download_task_is_no_disk_vod
    const char* origin_url;          // null when none
    const char* ref_url;             // null when none
    const char* file_name;           // null when the task has none
    const char* file_suffix;         // null when none
    REPORTER_ID cid;                 // data_manager_get_cid
    REPORTER_ID gcid_calc;           // data_manager_calc_gcid
    REPORTER_ID gcid;                // data_manager_get_gcid
    uint32_t block_size;             // data_manager_get_block_size
    REPORTER_BCID bcid;              // data_manager_get_bcid_info
    uint64_t dispatch[3];            // data_manager_get_dispatch_stat, its first three counters
    const uint64_t* pipe_type_stat;  // REPORTER_PIPE_STAT_COUNT values, null when none
    const uint32_t* connect_stat;    // REPORTER_CONNECT_STAT_COUNT values of the main connect manager, null when none
    uint32_t file_type_check;        // data_manager_check_file_type: 0 no suffix, 1 known type, 2 other
};

// One sub-file of a BitTorrent task (torrent file entry and BT data side).
struct REPORTER_BT_SUB_FILE {
    uint32_t file_index;
    uint64_t offset;
    uint64_t size;
    const char* path;       // the file entry's path as the torrent gives it
    REPORTER_ID cid;        // bt_data_manager_get_sub_file_cid
    REPORTER_ID gcid_calc;  // bt_data_manager_calc_sub_file_gcid
    REPORTER_ID gcid;       // bt_data_manager_get_sub_file_gcid
    uint32_t block_size;
    REPORTER_BCID bcid;
    uint32_t download_time;          // seconds
    uint64_t counters[3];            // bt_data_manager_get_sub_file_download_stat
    const uint64_t* pipe_type_stat;  // bt_data_manager_get_sub_file_stat, null when none
    const uint32_t* connect_stat;    // the connect manager of that file index, null when none
    uint32_t status;                 // bt_data_manager_get_sub_file_status
    uint32_t completing;             // bt_data_manager_is_sub_file_completing
    uint32_t error_code;
    uint32_t percent;
};

// A BitTorrent task (torrent and BT data side). sub_file: the sub-file that a
// per-file report is about (its file_index must be the one passed).
struct REPORTER_BT_TASK {
    REPORTER_TASK_HEAD head;
    uint8_t info_hash[20];
    const char* title;
    uint32_t file_count;
    uint64_t total_size;
    uint32_t piece_size;
    uint64_t counters[3];  // bt_data_manager_get_download_stat
    uint32_t vod_mode;     // bt_data_manager_is_vod_mode
    const REPORTER_BT_SUB_FILE* sub_file;
};

// An eMule task (eMule task and its data side).
struct REPORTER_EMULE_TASK {
    REPORTER_TASK_HEAD head;
    uint8_t ed2k_hash[16];
    const char* file_name;  // null when none
    uint32_t aich_size;
    const uint8_t* aich;  // AICH root hash, aich_size bytes (0 when unknown)
    uint32_t part_hashes_size;
    const uint8_t* part_hashes;  // the MD4 part hash set
    REPORTER_ID cid;
    REPORTER_ID gcid;       // stored
    REPORTER_ID gcid_calc;  // computed
    uint32_t block_size;
    REPORTER_BCID bcid;
    uint64_t from_servers;
    uint64_t from_p2p;
    uint64_t from_emule;
    uint64_t from_p2p_kinds_2_3;
    const uint64_t* pipe_type_stat;  // emule_data_manager_get_stat, null when none
    const uint32_t* connect_stat;    // connect manager, file index 0, null when none
    uint32_t hub_knew_file;          // the eMule hub knew the file
};
