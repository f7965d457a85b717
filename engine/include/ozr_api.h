// The download manager's public task API: the operations, named ozr_, through
// which the application and the player library use the download engine from
// their own threads. Self-contained: it includes nothing of the engine.
//
// Every operation may be called from any thread except the download
// manager's own (and the callbacks it runs). Operations that work on the
// download manager's thread answer -1 while it is not started (those that
// return a value answer 0, null or size 0), then the recorded critical error,
// then 1624 for a bad argument.
#pragma once

#include <cstdint>
#include <type_traits>

#include "ozr_member.h"

// ---- records ----

// Task kinds (low four bits of the task flags).
enum OZR_TASK_CREATE_TYPE : uint32_t {
    OZR_TASK_CREATE_BY_URL = 0,
    OZR_TASK_CREATE_BY_TORRENT = 1,
    OZR_TASK_CREATE_BY_CID = 2,
    OZR_TASK_CREATE_BY_CID_GCID = 3,
    OZR_TASK_CREATE_BY_ED2K = 4,
    OZR_TASK_CREATE_LOCAL_FILE = 5,
    OZR_TASK_CREATE_BY_LAN_URL = 6,
};

// Task states (bits 4-7 of the task flags; 5 when the deleted flag is set).
enum OZR_TASK_STATE : uint32_t {
    OZR_TASK_STATE_WAITING = 0,
    OZR_TASK_STATE_RUNNING = 1,
    OZR_TASK_STATE_PAUSED = 2,
    OZR_TASK_STATE_SUCCESS = 3,
    OZR_TASK_STATE_FAILED = 4,
    OZR_TASK_STATE_DELETED = 5,
};

struct OZR_TASK_INFO {
    uint32_t task_id;
    uint32_t state;
    uint32_t task_type;
    char file_name[512];  // not terminated by the copy (the record is zeroed first)
    char directory[512];
    uint64_t file_size;
    uint64_t downloaded_size;
    uint32_t start_time;
    uint32_t stop_time;
    uint32_t failure_code;
    uint32_t bt_file_count;
    uint32_t is_deleted;      // 1 when the task carries flag 0x100
    uint32_t reserved;        // always 0
    uint32_t is_memory_only;  // 1 when the task carries flag 0x400
};

// The leading fields of an entry of the running-task table.
struct OZR_RUNNING_TASK_INFO {
    uint32_t task_type;
    uint32_t state;  // 1 running, 3 success, 4 failed
    uint64_t file_size;
    uint64_t downloaded_size;
    uint32_t speed;        // bytes per second
    uint32_t other_speed;  // the engine's third speed counter
    uint32_t connected_pipes;
    uint32_t connecting_pipes;
};

// Texts are not terminated: each comes with its length.
struct OZR_CREATE_TASK_PARAM {
    uint32_t kind;  // OZR_TASK_CREATE_TYPE
    const char* directory;
    uint32_t directory_length;
    const char* file_name;
    uint32_t file_name_length;
    const char* url;
    uint32_t url_length;
    const char* referrer;
    uint32_t referrer_length;
    const char* torrent_path;
    uint32_t torrent_path_length;
    const uint32_t* selected_indexes;
    uint32_t selected_count;
    const char* cid;  // 40 hexadecimal characters
    uint64_t file_size;
    const char* gcid;  // 40 hexadecimal characters
    uint32_t memory_only;
    uint32_t create_paused;
    const char* cookie;
    uint32_t cookie_length;
};

// A server address added to a task: a 32-byte head passed through to the
// engine, then the texts with their lengths (not terminated).
struct OZR_SERVER_RESOURCE_PARAM {
    uint32_t head[8];
    const char* url;  // at least 7 characters
    uint32_t url_length;
    const char* referrer;
    uint32_t referrer_length;
    const char* cookie;  // "Cookie:" is put in front when missing
    uint32_t cookie_length;
};

// Key of ozr_get_task_id_by_url: kinds 0 and 4 by the URL, kinds 1, 2, 3
// and 6 by 40 hexadecimal characters (info hash, CID, GCID, CID).
struct OZR_TASK_KEY {
    uint32_t kind;
    const char* url;
    uint32_t url_length;
    char hex[40];
};

// A magnet link's name, size ("xl=", 0 when absent) and info hash.
struct OZR_MAGNET_LINK_INFO {
    char name[512];
    uint64_t file_size;
    uint8_t info_hash[20];
};

// One file of a torrent.
struct TORRENT_FILE_INFO {
    uint32_t file_index;  // place in the torrent, from 0
    char* name;           // last element of the file's path; null when its texts were not read
    uint32_t name_len;
    char* path;  // "<title>/<dir>/.../"; "" for a single-file torrent; null when not read
    uint32_t path_len;
    uint64_t offset;  // byte offset of the file's first byte in the torrent's data
    uint64_t size;    // the file's "length"
    uint32_t pad;     // 1: a BEP 47 pad file ("attr" holds "p"): zeros that are never selected or made
};

// Summary of a .torrent file (ozr_open_torrent, freed with
// ozr_release_torrent).
struct OZR_TORRENT_INFO {
    char title[504];  // NUL-terminated when shorter than 504 bytes
    uint32_t title_len;
    uint64_t total_size;  // sum of all file sizes
    uint32_t file_count;
    uint32_t encoding;         // the torrent's declared encoding (0 GBK, also when none; 1 UTF-8; 2 Big5)
    uint8_t info_hash[20];     // SHA-1 of the bytes of the "info" value
    TORRENT_FILE_INFO* files;  // file_count records in torrent order; owns names and paths
};

// An "ed2k://|file|" link's parts (ozr_parse_ed2k_link).
struct OZR_ED2K_LINK_INFO {
    char name[256];
    uint64_t file_size;
    uint8_t file_hash[16];
    uint8_t aich_hash[20];
    char url[512];  // the link's URL source
};

// The accelerated sources of a task (CDN peers and servers given through
// this API), filled by ozr_get_task_ostrel_speed_info.
struct OZ_OSTREL_SPEED_INFO {
    uint32_t valid;
    uint32_t count;  // such sources
    uint64_t bytes;  // bytes from them
    uint32_t speed;  // their pipes' speed, bytes/s
};

// ---- cloud play ----

// The player's cloud-play request (kinds as OZR_TASK_CREATE_TYPE; 5 refused).
// Texts are not terminated: each comes with its length.
struct OZR_VOD_TASK_PARAM {
    uint32_t kind;
    const char* url;
    uint32_t url_length;
    const char* referrer;
    uint32_t referrer_length;
    const char* torrent_path;
    uint32_t torrent_path_length;
    const uint32_t* selected_indexes;  // null: every file of the torrent
    uint32_t selected_count;
    const char* cid;  // 40 hexadecimal characters
    uint64_t file_size;
    uint32_t reserved;
    const char* gcid;       // 40 hexadecimal characters
    uint32_t checked_read;  // 1: reads take only checked data
    uint32_t no_disk;       // 1: the task keeps its data in memory only
    const char* cookie;
    uint32_t cookie_length;
};

// Cloud-play tasks that live only in the engine have ids above this.
constexpr uint32_t OZR_VOD_MEMORY_TASK_BASE = 0xA0000000u;

// ---- HTTP jobs ----

// The engine HTTP client's reply header record; its first u32 is the HTTP
// status (0 before a header arrived).
struct OZ_HTTP_REPLY_HEADER;
// A file-sharing server that the LAN scan found.
struct LAN_SERVER {
    uint32_t kind;          // 0
    uint32_t ip;            // network order
    uint32_t port;          // port that answered
    uint32_t file_num;      // from "file_num=" (0 when absent)
    uint32_t has_password;  // 1 when "password=" gives a non-zero number
    char ip_text[16];       // dotted address
    char version[64];
    char cookie[256];  // the reply's line from "Cookie:" to its end, at most 255 characters
};

typedef void (*LAN_SERVER_HANDLER)(const LAN_SERVER* server);
typedef void (*LAN_SCAN_DONE_HANDLER)(int32_t result);

// What to scan and whom to tell.
struct LAN_SCAN_REQUEST {
    LAN_SERVER_HANDLER server_handler;
    LAN_SCAN_DONE_HANDLER done_handler;
    uint32_t first_ip;  // host order; first and last 0: the local subnet
    uint32_t last_ip;
    uint32_t first_port;
    uint32_t last_port;
};

// The answer to a file-information query, on the engine's thread.
// user_data is the second argument of ozr_query_file_info.
constexpr uint32_t OZ_FILE_INFO_KNOWN = 0;     // the hub knew the file
constexpr uint32_t OZ_FILE_INFO_UNKNOWN = 1;   // it did not
constexpr uint32_t OZ_FILE_INFO_FAILED = 255;  // the query failed
struct OZ_FILE_INFO_RESULT {
    uint32_t user_data;
    uint32_t result;  // OZ_FILE_INFO_KNOWN, OZ_FILE_INFO_UNKNOWN or OZ_FILE_INFO_FAILED
    uint64_t file_size;
    uint8_t cid[20];
    uint8_t gcid[20];
    char extension[16];
};

typedef void (*OZ_FILE_INFO_CALLBACK)(const OZ_FILE_INFO_RESULT* result);

// A file-information query: by URL, or by CID and size when url is null.
// Its user_data field is replaced by the second argument of
// ozr_query_file_info.
struct OZ_FILE_INFO_QUERY {
    const char* url;  // may be null: the query goes by cid
    const char* referrer;
    uint8_t cid[20];
    uint64_t file_size;
    OZ_FILE_INFO_CALLBACK callback;
    uint32_t user_data;
};

// Outcome of a plain job, on the task-manager thread: (user data, result,
// the further request data, body bytes moved (low 32 bits), reply header,
// request body).
typedef void (*OZR_HTTP_JOB_CALLBACK)(void* user_data, int32_t result, void* extra, uint32_t bytes,
                                      const OZ_HTTP_REPLY_HEADER* header, const void* body);

constexpr uint32_t OZR_HTTP_JOB_EVENT_HEADER = 0;
constexpr uint32_t OZR_HTTP_JOB_EVENT_FINISHED = 5;

// Event of a download job (ozr_http_download_file).
struct OZR_HTTP_JOB_EVENT {
    uint32_t job_id;
    void* user_data;
    uint32_t kind;                       // OZR_HTTP_JOB_EVENT_*
    const OZ_HTTP_REPLY_HEADER* header;  // kind 0, else null
    uint8_t reserved[32];
    int32_t result;  // kind 5: 0 done, -2 cancelled, else the failure
};
typedef void (*OZR_HTTP_JOB_EVENT_CALLBACK)(const OZR_HTTP_JOB_EVENT* event);

// The value of OZR_HTTP_JOB_PARAM::limit that holds every download while the
// job runs; it is asked for explicitly, no other value holds.
constexpr uint32_t OZR_HTTP_JOB_HOLD_DOWNLOADS = 0x484F4C44u;  // "HOLD"

struct OZR_HTTP_JOB_PARAM {
    const char* url;
    uint32_t url_length;
    uint32_t body_in_file;  // 1: the request body is read from, or the reply body written to, the file below
    char directory[512];
    uint32_t directory_length;
    char file_name[512];
    uint32_t file_name_length;
    const void* body;      // request body in memory (kept by the caller until the callback)
    uint32_t body_length;  // for a body read from the file: the bytes to send
    void* extra;           // further request data: the buffer the reply body is received into
    uint32_t extra_length;
    union {
        OZR_HTTP_JOB_CALLBACK callback;              // plain jobs
        OZR_HTTP_JOB_EVENT_CALLBACK event_callback;  // download jobs
    };
    void* user_data;
    // OZR_HTTP_JOB_HOLD_DOWNLOADS: every download is held while the job runs
    // (a priority request of the engine). Any other value, 0 (a zeroed
    // record) and 0xFFFFFFFF among them: the job runs beside the downloads.
    uint32_t limit;
    uint32_t job_id;   // out
    uint32_t timeout;  // seconds for connecting; 0: 180
};

typedef void (*OZR_NETWORK_NOTIFY_FN)(uint32_t iap_id, int32_t result, uint32_t net_type);
typedef void (*OZR_TASK_NOTIFY_FN)(uint32_t task_id, const OZR_TASK_INFO* info);

// ---- start, stop and settings ----

int32_t ozr_init(const char* data_dir, uint32_t length);
int32_t ozr_uninit(void);
int32_t ozr_set_network_notify_callback(OZR_NETWORK_NOTIFY_FN callback);
int32_t ozr_open_network(int32_t iap_id);
int32_t ozr_get_network_state(void);
const char* ozr_get_peer_id(void);
int32_t ozr_set_net_type(uint32_t net_type);
int32_t ozr_set_default_encoding_mode(int32_t mode);
int32_t ozr_set_download_path(const char* path, uint32_t length);
int32_t ozr_set_task_notify_callback(OZR_TASK_NOTIFY_FN callback);
// Directory of cloud-play cache tasks; also moves tasks (with their files)
// whose directory differs from the download path into it.
int32_t ozr_set_vod_cache_path(const char* path, uint32_t length);
int32_t ozr_set_max_running_tasks(uint32_t count);
uint32_t ozr_get_max_running_tasks(void);
int32_t ozr_set_download_limit_speed(int32_t kb_per_second);
int32_t ozr_set_task_auto_start(int32_t flag);
int32_t ozr_set_ui_version(const char* version, int32_t product_id, int32_t partner_id);
// Reports one user action (source, action, data, length) to the reporter on
// the engine thread. 0 when queued, 1624 for a length without data, -1 when
// the download manager's thread does not run.
int32_t ozr_report_user_action(int32_t source, int32_t action, const void* data, int32_t length);
int32_t ozr_report_post(const char* data, uint32_t length);
int32_t ozr_feedback_post(const char* data, uint32_t length);
// Seconds of video the player buffers, and the buffer in KB (at least 10,240).
int32_t ozr_set_vod_buffer_time(uint32_t seconds);
int32_t ozr_set_vod_buffer_size(uint32_t kb);
// Reads a boolean of "ozr.cfg"; *flag holds the default on entry.
int32_t ozr_get_config_bool(const char* key, int32_t* flag);

// ---- tasks ----

int32_t ozr_create_task(const OZR_CREATE_TASK_PARAM* param, uint32_t* task_id);
int32_t ozr_start_task(uint32_t task_id);
int32_t ozr_start_task_now(uint32_t task_id);
int32_t ozr_pause_task(uint32_t task_id);
int32_t ozr_delete_task(uint32_t task_id, int32_t delete_file);
int32_t ozr_get_task_info(uint32_t task_id, OZR_TASK_INFO* info);
int32_t ozr_get_running_task_info(uint32_t task_id, OZR_RUNNING_TASK_INFO* info);
const char* ozr_get_task_cid(uint32_t task_id);
int32_t ozr_get_task_id_by_state(uint32_t state, uint32_t* ids, uint32_t* count);
int32_t ozr_get_all_task_ids(uint32_t* ids, uint32_t* count);
uint64_t ozr_get_all_tasks_file_size(void);
uint64_t ozr_get_unstarted_tasks_file_size(void);
int32_t ozr_add_task_server_resource(uint32_t task_id, const OZR_SERVER_RESOURCE_PARAM* resource);
// The accelerated sources of a running task (zeroed first).
int32_t ozr_get_task_ostrel_speed_info(uint32_t task_id, int32_t file_index, OZ_OSTREL_SPEED_INFO* info);
int32_t ozr_get_task_id_by_url(const OZR_TASK_KEY* key, uint32_t* task_id);
int32_t ozr_set_task_ostrel_mode(uint32_t task_id, uint32_t flag);
uint32_t ozr_get_task_ostrel_mode(uint32_t task_id);

// ---- links, torrents and page detection ----

// Reads a torrent file (1 to 1,015 characters) with an encoding mode; the
// summary is released with ozr_release_torrent.
int32_t ozr_open_torrent(const char* path, uint32_t encoding_mode, OZR_TORRENT_INFO** info);
int32_t ozr_release_torrent(OZR_TORRENT_INFO* info);
// 1726 while the network is not open.
int32_t ozr_parse_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* info);
int32_t ozr_parse_magnet_link(const char* link, OZR_MAGNET_LINK_INFO* info);

// ---- the engine without the download manager ----
// For a program's own work before (or beside) the download manager's tasks;
// these need neither the download manager nor an open network.

// Key and value of an engine setting: at most 255 characters each.
constexpr uint32_t OZR_ENGINE_SETTING_TEXT_SIZE = 256;
// Puts one setting into the engine's settings store (made when there is
// none). An engine start makes the store anew from its own sources and the
// settings put in before it. 0, or 1624 for a null, empty or over-long key or
// value.
int32_t ozr_set_engine_setting(const char* key, const char* value);
// Reads an "ed2k://|file|" link as the engine does when it makes the link's
// task: 0 and its parts, or the engine's status for a malformed link.
int32_t ozr_check_ed2k_link(const char* link, OZR_ED2K_LINK_INFO* info);
// The engine alone, for a magnet link's torrent: the download manager takes
// torrent files, so a program fetches a magnet link's metadata first. Start
// answers 0 with *started 1 when it started the engine, 0 when the engine ran
// already (then the program leaves it running); stop stops it.
int32_t ozr_start_engine_alone(int32_t* started);
int32_t ozr_stop_engine_alone(void);
// Makes and starts the engine task that fetches a magnet link's metadata from
// the peers of its trackers and of the DHT and writes "<info hash>.torrent"
// into folder (ending in "/"). 0 and its id, or the engine's status.
int32_t ozr_create_magnet_fetch(const char* link, uint32_t link_length, const char* folder, uint32_t folder_length,
                                uint32_t* fetch_id);
// 0 while the fetch goes on or when it is done (its torrent file is there),
// with *failure_code 0, or the task's failure code once it failed; the
// engine's status when it holds no such task (an engine restart drops it).
int32_t ozr_get_magnet_fetch_state(uint32_t fetch_id, int32_t* failure_code);
// Stops the fetch and forgets its task (a written torrent file stays).
int32_t ozr_delete_magnet_fetch(uint32_t fetch_id);

// Scans the local network for file-sharing servers (the request's range, or
// the Wi-Fi subnet when its addresses are 0, on its ports). The request's
// server handler gets each server once and its done handler the end of the
// scan, both on the task-manager thread. 25607 when a handler is missing,
// 25608 while a scan runs, 25610 or 25611 without the local address or mask,
// 1726 while the network is not open.
int32_t ozr_start_lan_server_scan(const LAN_SCAN_REQUEST* request);
int32_t ozr_stop_lan_server_scan(void);

// 0 for a text shorter than 10 characters, else 1 when the link can be downloaded.
int32_t ozr_is_url_downloadable(const char* url);
// -1 for a text shorter than 10 characters, else the link's kind 0 to 5 (-1 for others).
int32_t ozr_get_url_site_type(const char* url);
// The file name a link names into name (capacity *name_length in, the name's
// length out) and, with size, the size of a link of the hashed form.
int32_t ozr_parse_link_name(const char* link, uint32_t link_length, char* name, uint32_t* name_length, uint64_t* size);
// What the detection callback receives (valid during the call).
struct OZR_DETECT_RESULT {
    uint32_t action_id;  // the detection's job id, or -1 for an answer from a kept result
    uint32_t user_data;
    char page_url[1024];
    int32_t result;  // 0, the download's end code or the page scan's error
    uint32_t resource_count;
};
// One detected resource (the layout of the page scan's records).
struct OZR_DETECT_RESOURCE_INFO {
    uint32_t resource_id;
    uint32_t link_kind;  // 2 "kelvash://", 3 ed2k, 4 magnet, 5 torrent file, else a plain link
    uint32_t file_kind;
    uint32_t state;  // 2 when the offline space holds a task for the resource
    uint64_t file_size;
    char name[512];
    char url[1024];
};
// Called with a const OZR_DETECT_RESULT*.
typedef void (*OZR_DETECT_CALLBACK)(const void* result);
// Asks the offline-space client to detect the resources of a page (9
// characters or more; "http://" and shorter than 1,024 characters, else
// 102439). No flag is defined yet: pass 0. A page detected before is
// answered inside the call (action id -1 in the result); else the callback
// runs when the page was fetched and scanned, its result carrying the
// detection's action id. user_data comes back in the result. 102403 while
// the same page is being detected; 1726 without a network.
int32_t ozr_detect_resource(const char* page_url, uint32_t flags, OZR_DETECT_CALLBACK callback, uint32_t user_data);
// The resources of a detected page (URL of 9 characters or more): *count
// records in a new list, each with its state 2 when the offline space holds
// a task for it; the list is null when the page has none and is freed with
// ozr_release_detect_result. 102439 (count 0, list null) when the page has
// no result.
int32_t ozr_get_detect_result(const char* page_url, uint32_t* count, OZR_DETECT_RESOURCE_INFO** list);
// Frees a list of detected resources handed out by ozr_get_detect_result or
// the page scan; user_data is not used.
int32_t ozr_release_detect_result(void* list, void* user_data);

// The application's form of the detection calls: a page's resources are
// handed out by identifier and read one by one.
//
// ozr_detect_resource with a job-id pointer: as above, value coming back as
// the result's user_data; *job_id gets the detection's action id, -1 for an
// answer from a kept result (given inside the call). 1624 for a null job_id.
// Only a uint32_t* picks this form: a literal 0 (or any integer) as the
// fourth argument keeps the user-data form above.
int32_t ozr_detect_resource_job(const char* page_url, uint32_t value, OZR_DETECT_CALLBACK callback, uint32_t* job_id);
template <typename T>
requires std::is_same_v<T, uint32_t>
inline int32_t ozr_detect_resource(const char* page_url, uint32_t value, OZR_DETECT_CALLBACK callback, T* job_id) {
    return ozr_detect_resource_job(page_url, value, callback, job_id);
}
// ozr_get_detect_result with an identifier array: with ids null, *count gets
// the number of resources of the page's kept result; else *count goes in as
// the array's capacity and comes back as the number of identifiers copied,
// in the scan's order. Each identifier handed out can be read with
// ozr_get_detect_resource_info. 102439 (count 0) when the page has no
// result; 1624 for a URL shorter than 9 characters or a null count. Picked
// by a count of type uint32_t* as the third argument (a null list pointer
// there keeps the list form above).
int32_t ozr_get_detect_result_ids(const char* page_url, uint32_t* ids, uint32_t* count);
template <typename T>
requires std::is_same_v<T, uint32_t>
inline int32_t ozr_get_detect_result(const char* page_url, std::type_identity_t<T>* ids, T* count) {
    return ozr_get_detect_result_ids(page_url, ids, count);
}
// A copy of one resource handed out by ozr_get_detect_result, its state 2
// when the offline space holds a task for its link (a torrent file is never
// matched: its state is 0). 102439 for an identifier not handed out; 1624
// for a null record.
int32_t ozr_get_detect_resource_info(uint32_t resource_id, OZR_DETECT_RESOURCE_INFO* info);

// Asks the hub for a file's information; the query's callback gets the
// answer, carrying user_data (a caller's handle, never a pointer). 1726
// while the network cannot be opened.
int32_t ozr_query_file_info(const OZ_FILE_INFO_QUERY* query, uint32_t user_data);
// Downloads url into directory/file_name (an existing file is replaced); the
// event callback gets a header event when a reply header arrived, then one
// finished event. The job id is written into *job_id and param->job_id.
int32_t ozr_http_download_file(OZR_HTTP_JOB_PARAM* param, uint32_t* job_id);
// Ends a running job at once with result -2.
int32_t ozr_http_cancel_job(uint32_t job_id);
// Cloud play: a memory-only request (no_disk 1) makes a task that lives
// only in the engine (id above 0xA0000000); the others a cloud-play task of
// the task table downloading into the cloud-play cache directory.
int32_t ozr_create_vod_task(const OZR_VOD_TASK_PARAM* param, uint32_t* task_id);
int32_t ozr_stop_vod_task(uint32_t task_id);
// Reads length bytes at offset into buffer, waiting at most timeout_ms.
int32_t ozr_read_vod_file(uint32_t task_id, uint64_t offset, uint64_t length, char* buffer, uint32_t timeout_ms);
int32_t ozr_get_vod_buffer_percent(uint32_t task_id, int32_t* percent);
int32_t ozr_get_vod_bit_rate(uint32_t task_id, uint32_t index, uint32_t* rate);
int32_t ozr_get_vod_download_position(uint32_t task_id, uint64_t* position);
// The player's statistics record (at least 18 32-bit words; the eighteenth
// is cleared for a task of the task table).
int32_t ozr_set_vod_report_info(uint32_t task_id, uint32_t* record);
// The origin server's host into buffer (256 bytes).
int32_t ozr_get_vod_server_host(uint32_t task_id, char* buffer);
// Removes every idle cloud-play cache task with its files.
int32_t ozr_clear_vod_cache(void);
// "1.9.0 -- " and the engine's version, as far as it fits; 0.
int32_t ozr_get_version_text(char* buffer, uint32_t size);

// ---- offline space ----
//
// The offline-space operations run on the download manager's thread and
// answer at once; a request that was sent reports later through the
// callback of its parameters (on that thread), with a result record whose
// first three fields are the action id, the caller's user data and the
// result. An answer given at once without a network carries action id -2.

#pragma pack(push, 4)
// One offline task (also the entry layout of the list cache file).
struct OZR_OSTREL_TASK_INFO {
    uint64_t task_id;
    uint32_t type;   // 0 other link, 1 HTTP, 2 FTP, 4 ed2k, 5 BitTorrent, 6 a sub-file
    uint32_t state;  // 1 waiting, 2 downloading, 4 paused, 8 finished, 16 failed, 32 expired, 64 deleted
    char name[512];
    uint64_t size;
    uint32_t progress;
    char file_type[16];
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t playable;
    char download_url[1024];
    char cookie[1024];
    uint32_t sub_file_count;
    uint32_t finished_sub_files;
    uint32_t days_left;
    char origin_url[1024];
    uint32_t origin_url_len;
    uint32_t origin_url_hash;
};

// One sub-file of a BitTorrent task.
struct OZR_OSTREL_BT_FILE_INFO {
    uint64_t file_id;
    uint32_t state;
    char name[512];
    uint64_t size;
    uint32_t progress;
    char file_type[16];
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t playable;
    char download_url[1024];
    char cookie[1024];
    uint32_t file_index;
};
#pragma pack(pop)

// The question of ozr_ostrel_get_task_id_by_url.
struct OZR_OSTREL_URL_PARAM {
    uint32_t kind;    // 1 a torrent by its info hash, 2 a content id, 4 a link class of its own
    const char* url;  // link text (may be null with url_len 0)
    uint32_t url_len;
    char hash_text[41];  // 40 hex digits of an info hash or a content id, or empty
};
// The same question as the application asks it: kind 0 a link (by the link,
// or with a content id by that), 1 a torrent by its info hash, 4 an ed2k link.
using OZR_OSTREL_URL_QUERY = OZR_OSTREL_URL_PARAM;

struct OZR_OSTREL_LOGIN_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint8_t flags[2];  // the two flag bytes of the sign-in reply
    uint8_t spare[2];
    uint64_t available_space;
    uint64_t total_space;
    uint64_t count_a;
    uint64_t count_b;
};
typedef void (*OZR_OSTREL_LOGIN_CALLBACK)(const OZR_OSTREL_LOGIN_RESULT* result);

struct OZR_OSTREL_LOGIN_PARAM {
    uint64_t user_id;
    const char* new_user_number;  // or null
    const char* user_name;        // or null
    uint32_t vip_level;
    const char* session_id;  // or null
    const uint8_t* jump_key;
    uint32_t jump_key_len;
    void* user_data;
    OZR_OSTREL_LOGIN_CALLBACK callback;
};

struct OZR_OSTREL_LIST_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint32_t total_tasks;
    uint32_t tasks_received;
    uint64_t total_space;
    uint64_t available_space;
    uint32_t zero;
};
typedef void (*OZR_OSTREL_LIST_CALLBACK)(const OZR_OSTREL_LIST_RESULT* result);

struct OZR_OSTREL_LIST_PARAM {
    uint32_t first_value;
    uint32_t second_value;
    uint32_t offset;
    uint32_t count;
    void* user_data;
    OZR_OSTREL_LIST_CALLBACK callback;
};

struct OZR_OSTREL_OVERDUE_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint32_t expired_count;
};
typedef void (*OZR_OSTREL_OVERDUE_CALLBACK)(const OZR_OSTREL_OVERDUE_RESULT* result);

struct OZR_OSTREL_OVERDUE_PARAM {
    uint32_t kind;  // 1
    uint32_t offset;
    uint32_t count;
    void* user_data;
    OZR_OSTREL_OVERDUE_CALLBACK callback;
};

struct OZR_OSTREL_CREATE_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint64_t available_space;
    uint64_t total_space;
    uint64_t count_a;
    uint64_t count_b;
    uint32_t figure;
    uint64_t figures[5];
    uint64_t task_id;
    uint64_t size;
    uint32_t state;
    uint32_t type;
    uint32_t progress;
};
typedef void (*OZR_OSTREL_CREATE_CALLBACK)(const OZR_OSTREL_CREATE_RESULT* result);

struct OZR_OSTREL_CREATE_PARAM {
    char link[1024];  // empty: a commit by content id
    char second_text[1024];
    char name[512];
    uint8_t cid[20];
    uint8_t gcid[20];
    uint64_t size;
    uint32_t flag;  // 1
    void* user_data;
    OZR_OSTREL_CREATE_CALLBACK callback;
};

struct OZR_OSTREL_BT_CREATE_PARAM {
    const char* name;          // or null
    const char* torrent_path;  // or null
    const char* link;          // magnet or "bt://" link, or null
    uint32_t select_count;
    const uint32_t* select;  // or null
    uint32_t flag;
    void* user_data;
    OZR_OSTREL_CREATE_CALLBACK callback;
};

// Delete and batch query; the delay adds the new days left.
struct OZR_OSTREL_ACTION_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint32_t days_left;  // the delay only
};
typedef void (*OZR_OSTREL_ACTION_CALLBACK)(const OZR_OSTREL_ACTION_RESULT* result);

struct OZR_OSTREL_FLUX_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint64_t figures[2];
    uint64_t task_id;
    uint64_t file_id;
};
typedef void (*OZR_OSTREL_FLUX_CALLBACK)(const OZR_OSTREL_FLUX_RESULT* result);

// Sub-file list of a BitTorrent task.
struct OZR_OSTREL_BT_LIST_RESULT {
    uint32_t action_id;  // 2,147,483,647 for an answer from the sub-files already fetched
    uint64_t task_id;
    void* user_data;
    int32_t result;
    uint32_t total_count;                  // sub-files of the task
    uint32_t listed_count;                 // sub-files in this answer
    const OZR_OSTREL_BT_FILE_INFO* files;  // listed_count records, valid during the call
};
typedef void (*OZR_OSTREL_BT_LIST_CALLBACK)(const OZR_OSTREL_BT_LIST_RESULT* result);

struct OZR_OSTREL_BT_LIST_PARAM {
    uint64_t task_id;
    uint32_t file_attribute;
    uint32_t kind;
    uint32_t offset;
    uint32_t count;
    void* user_data;
    OZR_OSTREL_BT_LIST_CALLBACK callback;  // or null
};

// Play addresses of a file.
struct OZR_OSTREL_SEGMENT_FILE {
    uint64_t size;
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t video_time;
    uint32_t bit_rate;
    char url[1024];
};

struct OZR_OSTREL_PLAY_QUALITY {
    uint32_t bit_rate;
    uint64_t file_size;
    char url[1024];
};

struct OZR_OSTREL_PLAY_URL_RESULT {
    uint32_t action_id;
    void* user_data;
    int32_t result;
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t video_time;
    OZR_OSTREL_PLAY_QUALITY quality[4];  // normal, high, mobile 1, mobile 2
    uint32_t segment_count;
    OZR_OSTREL_SEGMENT_FILE* segments;  // valid during the call
};
typedef void (*OZR_OSTREL_PLAY_URL_CALLBACK)(const OZR_OSTREL_PLAY_URL_RESULT* result);

struct OZR_OSTREL_PLAY_URL_PARAM {
    uint32_t dev_width;
    uint32_t dev_height;
    uint32_t video_type;  // 1, 2 (TS) or 4 (MP4); any other value is sent as 1
    uint64_t file_size;
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t max_segment_files;
    void* user_data;
    OZR_OSTREL_PLAY_URL_CALLBACK callback;  // or null
};

int32_t ozr_ostrel_login(const OZR_OSTREL_LOGIN_PARAM* param, uint32_t* action_id);
int32_t ozr_ostrel_has_task_list_cache(uint64_t user_id, int32_t* exists);
int32_t ozr_ostrel_refresh_task_list(const OZR_OSTREL_LIST_PARAM* param, uint32_t* action_id);
int32_t ozr_ostrel_refresh_overdue_task_list(const OZR_OSTREL_OVERDUE_PARAM* param, uint32_t* action_id);
// ids null: only the count; else at most *count ids, *count the number written.
int32_t ozr_ostrel_get_task_ids(uint32_t mask, uint64_t* ids, uint32_t* count);
int32_t ozr_ostrel_get_task_info(uint64_t task_id, OZR_OSTREL_TASK_INFO* info);
int32_t ozr_ostrel_get_bt_file_infos(uint64_t task_id, uint32_t mask, uint64_t* ids, uint32_t* count);
int32_t ozr_ostrel_get_bt_file_info(uint64_t task_id, uint64_t file_id, OZR_OSTREL_BT_FILE_INFO* info);
int32_t ozr_ostrel_batch_query_task_info(const uint64_t* task_ids, uint32_t count, void* user_data,
                                         OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action_id);
int32_t ozr_ostrel_create_task(const OZR_OSTREL_CREATE_PARAM* param, uint32_t* action_id);
int32_t ozr_ostrel_restart_task(uint64_t task_id, void* user_data, OZR_OSTREL_CREATE_CALLBACK callback,
                                uint32_t* action_id);
int32_t ozr_ostrel_create_bt_task(const OZR_OSTREL_BT_CREATE_PARAM* param, uint32_t* action_id);
int32_t ozr_ostrel_delete_tasks(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                                uint32_t* action_id);
int32_t ozr_ostrel_delete_overdue_tasks(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                                        uint32_t* action_id);
int32_t ozr_ostrel_delay_task(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                              uint32_t* action_id);
// Fetches the sub-files of a BitTorrent task of the offline space (answered
// at once from the sub-files fetched before, when there are any and a
// callback is given).
int32_t ozr_ostrel_request_bt_file_list(const OZR_OSTREL_BT_LIST_PARAM* param, uint32_t* action_id);
// Fetches the play addresses of a file of the offline space.
int32_t ozr_ostrel_get_play_url(const OZR_OSTREL_PLAY_URL_PARAM* param, uint32_t* action_id);
int32_t ozr_ostrel_get_task_id_by_url(const OZR_OSTREL_URL_PARAM* param, uint64_t* task_id);
// "Cookie: userid=..." of the signed-in user (valid until the next call), or null.
const char* ozr_ostrel_get_cookie(void);
int32_t ozr_ostrel_cancel_action(uint32_t action_id);
int32_t ozr_ostrel_logout(void);
int32_t ozr_ostrel_take_off_flux(uint64_t task_id, uint64_t file_id, void* user_data, OZR_OSTREL_FLUX_CALLBACK callback,
                                 uint32_t* action_id);
