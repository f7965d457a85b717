// The offline-space client: the signed-in user's offline-space state, the
// requests to the service (built, sent through the engine's HTTP client,
// their replies stored by the HTTP events on the engine thread and picked up
// every 100 ms on the download manager's thread), the dispatch of each reply
// to its command's handler, and the back ends of the public offline-space
// operations.
//
// All state belongs to the download manager's thread, except what the HTTP
// events touch: the pending list's membership and the fields of a request
// that is in it, both under the client's lock.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "engine/services/ostrel_cmd.h"
#include "engine/services/ostrel_task_store.h"
#include "ozr_api.h"

struct OZ_HTTP_EVENT;

// Request types.
constexpr uint32_t OSTREL_REQ_BT_LIST = 2;
constexpr uint32_t OSTREL_REQ_PLAY_URL = 4;
constexpr uint32_t OSTREL_REQ_COMMIT = 6;
constexpr uint32_t OSTREL_REQ_DELETE = 7;
constexpr uint32_t OSTREL_REQ_COMMIT_BT = 9;
constexpr uint32_t OSTREL_REQ_DELAY = 10;
constexpr uint32_t OSTREL_REQ_PAGE_DETECT = 12;
constexpr uint32_t OSTREL_REQ_LOGIN = 13;
constexpr uint32_t OSTREL_REQ_REGEX_RULES = 14;
constexpr uint32_t OSTREL_REQ_STRING_RULES = 15;
constexpr uint32_t OSTREL_REQ_EXPIRED_LIST = 16;
constexpr uint32_t OSTREL_REQ_BATCH_QUERY = 18;
constexpr uint32_t OSTREL_REQ_TASK_LIST = 22;
constexpr uint32_t OSTREL_REQ_FLUX = 23;

// Request states.
constexpr uint32_t OSTREL_REQ_BUILT = 0;
constexpr uint32_t OSTREL_REQ_SENT = 1;
constexpr uint32_t OSTREL_REQ_DONE = 3;
constexpr uint32_t OSTREL_REQ_FAILED = 4;

constexpr uint32_t OSTREL_BUFFER_SIZE = 16384;
constexpr uint32_t OSTREL_TEXT_MAX = 63;
constexpr uint32_t OSTREL_JUMP_KEY_MAX = 512;
constexpr uint32_t OSTREL_ACTION_AT_ONCE = static_cast<uint32_t>(-2);

// Settings of the service's hosts (each a placeholder under .invalid) and
// their ports (80).
constexpr const char* OSTREL_SERVICE_HOST_DEFAULT = "service.ostrel.nimbera.invalid";
constexpr const char* OSTREL_PLAY_HOST_DEFAULT = "play.ostrel.nimbera.invalid";
constexpr const char* OSTREL_CDN_HOST_DEFAULT = "cdn.ostrel.nimbera.invalid";

// The command fields of a request: what its handler needs of what was sent.
struct OSTREL_REQUEST_FIELDS {
    void* user_data;
    void* callback;  // the parameter's callback, of the command's own type
    uint64_t task_id;
    uint64_t file_id;
    uint32_t kind;               // delete: 2 or 5; expired list: the parameter's kind
    OZR_OSTREL_LIST_PARAM list;  // task-list pages
    uint32_t tasks_parsed;       // a held page: the tasks its parse added
    uint32_t generation;         // task-list pages: the refresh they belong to
    OZR_OSTREL_CREATE_PARAM commit;
    OSTREL_CMD_BT_SENT bt_sent;
    char url[1024];  // GET requests
    void* extra;     // fields of the commands that keep more, owned by their handler
};

// One offline-space request from creation to the end of its reply handler.
struct OSTREL_REQUEST {
    uint32_t type;
    uint32_t state;
    uint32_t http_id;
    uint32_t compressed;
    uint32_t has_header_line;
    char header_line[128];
    int32_t result;
    uint32_t http_status;
    uint8_t body[OSTREL_BUFFER_SIZE];
    uint32_t body_capacity;
    uint32_t body_len;
    uint8_t recv_buf[OSTREL_BUFFER_SIZE];
    uint32_t recv_capacity;
    uint32_t received;
    char reply_path[1024];  // the whole reply, once it ended; written as "<reply_path>.tmp" before
    int32_t reply_fd;       // the ".tmp" file while the reply comes; -1 when not open
    uint32_t reply_broken;  // 1 once a piece could not be written: the reply keeps no file
    uint64_t head_len;      // the reply head's body length (0 when it gave none)
    uint64_t announced_len;
    uint32_t retry;
    OSTREL_REQUEST_FIELDS cmd;
};

// The module's state (one instance, between ostrel_init and ostrel_uninit).
struct OSTREL_CLIENT {
    uint64_t user_id;
    char new_user_number[OSTREL_TEXT_MAX + 1];
    char user_name[OSTREL_TEXT_MAX + 1];
    char session_id[OSTREL_TEXT_MAX + 1];
    uint32_t vip_level;
    uint32_t net_kind;
    uint32_t local_ip;
    uint32_t client_kind;
    char cookie[1024];
    uint8_t jump_key[OSTREL_JUMP_KEY_MAX];
    uint32_t jump_key_len;
    uint32_t sequence;
    std::vector<OSTREL_REQUEST*> pending;  // in sending order; under the client's lock
    uint32_t pickup_timer;
    uint32_t cached_counts[2];
    uint64_t cached_total_space;
    uint64_t cached_available_space;
    OSTREL_TASK_STORE store;
    std::map<uint32_t, OSTREL_REQUEST*> held_pages;  // by page offset
    char play_server[128];
    char cdn_server[128];
    char service_server[128];
    bool started;
    bool refresh_in_progress;
    bool login_in_progress;
    bool first_failure_reported;
    bool expired_in_progress;
    // task-list paging of the refresh in progress
    uint32_t page_size;
    uint32_t next_offset;
    uint32_t pages_outstanding;
    uint32_t refresh_generation;
};

// ---- module life (download manager's start and stop) ----
int32_t ostrel_init(void);
int32_t ostrel_uninit(void);
// The client while the module runs, else null.
OSTREL_CLIENT* ostrel_client(void);

// ---- signed-in user ----
int32_t ostrel_set_user(uint64_t user_id, const char* new_user_number, const char* user_name, uint32_t vip_level,
                        const char* session_id);
int32_t ostrel_set_jump_key(const uint8_t* key, uint32_t length);
// Copies the key (room for 512 bytes) and its length; -1 when none is stored.
int32_t ostrel_get_jump_key(uint8_t* key, uint32_t* length);
uint32_t ostrel_next_sequence(void);
int32_t ostrel_is_logged_in(void);
int32_t ostrel_set_space_info(uint32_t count_a, uint32_t count_b, uint64_t total_space, uint64_t available_space);
int32_t ostrel_get_space(uint64_t* total_space, uint64_t* available_space);
int32_t ostrel_get_counts(uint32_t* count_a, uint32_t* count_b);
int32_t ostrel_logout(void);
// Before a new user is set: drops the pending requests (page detection
// kept), the task entries and the held pages; the figures stay.
void ostrel_drop_user_state(void);
// The user head of a binary command; 107522 when no jump key is stored.
int32_t ostrel_cmd_user(OSTREL_CMD_USER* user);
// 1 when the network can carry a request (opening it when needed).
int32_t ostrel_network_usable(void);

// ---- requests ----
// A zeroed request of a type with its buffers' capacities and a reply file
// name; null without memory.
OSTREL_REQUEST* ostrel_request_alloc(uint32_t type);
// Sends by POST: 0 and the HTTP request id (the request is then pending in
// state 1), or the error (the request is left to the caller to free).
int32_t ostrel_send(OSTREL_REQUEST* request, uint32_t* http_id, int32_t counting_tag);
int32_t ostrel_send_get(OSTREL_REQUEST* request);
int32_t ostrel_pending_add(OSTREL_REQUEST* request);
int32_t ostrel_pending_remove(OSTREL_REQUEST* request);
void ostrel_request_free(OSTREL_REQUEST* request);
int32_t ostrel_reply_file_name(char* buffer, uint32_t size);
int32_t ostrel_cancel_action(uint32_t action_id);
// Sends a sealed request and makes it pending: 0 and its action id, or the
// error with the request freed.
int32_t ostrel_send_request(OSTREL_REQUEST* request, int32_t counting_tag, uint32_t* action_id);
// Closes and deletes the reply file and frees the request (end of a handler).
void ostrel_request_done(OSTREL_REQUEST* request);

// The whole plain body of a binary reply: from the receive buffer when the
// reply was short, else from the reply file (107531 missing, 107530 not
// readable whole). body points into the request or into *owned (pw_free).
// from_file_over: the reply file is read when more than this many bytes came.
int32_t ostrel_open_reply(OSTREL_REQUEST* request, uint32_t from_file_over, OSTREL_CMD_HEADER* header,
                          const uint8_t** body, uint32_t* body_len, uint8_t** owned);
// Resends a binary request once more (a new sequence number, the retry flag
// clear); 0 and the new request pending, or the error.
int32_t ostrel_resend(const OSTREL_REQUEST* request, int32_t counting_tag, OSTREL_REQUEST** sent);

// ---- the HTTP events (engine thread) ----
int32_t ostrel_http_post_event(OZ_HTTP_EVENT* event);
int32_t ostrel_http_get_event(OZ_HTTP_EVENT* event);
