// The offline-space binary commands: the packet envelope (a clear head and
// an AES-sealed rest keyed by the head), the command header, the request
// bodies, the readers of the replies and of the task records inside them,
// the file-type table and the address forms of the service's public
// download network.
//
// All integers on the wire are little-endian; a text is a u32 byte count and
// the bytes; a hex id is u32 40 and 40 upper-case hex digits, or a lone u32
// 0 for an all-zero id. Readers check every length, count and offset against
// the bytes received: a reply that does not fit gives -1 and changes nothing
// stored.
#pragma once

#include <cstdint>

#include "engine/services/ostrel_task_store.h"

constexpr uint32_t OSTREL_CMD_VERSION = 14;
constexpr uint32_t OSTREL_CMD_HEADER_SIZE = 20;
constexpr uint32_t OSTREL_CMD_BODY_CAPACITY = 16384;
constexpr uint16_t OSTREL_CMD_FLAG_COMPRESSED = 0x100;
constexpr uint32_t OSTREL_CLIENT_FLAG_PRODUCT = 0x10000000;  // login, expired list, delete, delay, batch query
constexpr uint32_t OSTREL_CLIENT_FLAG_LIST = 0x7000000;      // task list, both commits, take-off flux

// Command codes.
constexpr uint16_t OSTREL_CMD_BATCH_QUERY = 7;
constexpr uint16_t OSTREL_CMD_TAKE_OFF_FLUX = 9;
constexpr uint16_t OSTREL_CMD_DELETE = 10;
constexpr uint16_t OSTREL_CMD_COMMIT = 12;
constexpr uint16_t OSTREL_CMD_COMMIT_BT = 13;
constexpr uint16_t OSTREL_CMD_LOGIN = 16;
constexpr uint16_t OSTREL_CMD_EXPIRED_LIST = 17;
constexpr uint16_t OSTREL_CMD_DELAY = 20;
constexpr uint16_t OSTREL_CMD_TASK_LIST = 35;

// The host of the public download network (setting "ostrel.download_host").
constexpr char OSTREL_DOWNLOAD_HOST_DEFAULT[] = "dl.ostrel.nimbera.invalid";

struct OSTREL_CMD_HEADER {
    uint32_t version;
    uint32_t sequence;
    uint32_t length;  // of the sealed part
    uint32_t client_flag;
    uint16_t flags;
    uint16_t command;
};

// Who sends: the user head of every request (jump key, user id, VIP level).
struct OSTREL_CMD_USER {
    const uint8_t* jump_key;
    uint32_t jump_key_len;  // at most 512
    uint64_t user_id;
    uint32_t vip_level;
};

// A packet being built: the body buffer of a request.
struct OSTREL_CMD_PACKET {
    uint8_t data[OSTREL_CMD_BODY_CAPACITY];
    uint32_t length;
};

// Writes the 20-byte header at the cursor; the length field holds the plain
// length minus 20 until the packet is sealed.
int32_t ostrel_cmd_write_header(char** pos, int32_t* left, const OSTREL_CMD_HEADER* header);
int32_t ostrel_cmd_read_header(char** pos, int32_t* left, OSTREL_CMD_HEADER* header);
// Pads (PKCS #7) and encrypts bytes 12.. with AES-128-ECB under MD5(bytes
// 0..7), writing the sealed length at byte 8; the packet (capacity bytes)
// must have room for 16 more. -1 without a packet or room.
int32_t ostrel_cmd_seal(uint8_t* packet, uint32_t* length, uint32_t capacity);
// Decrypts bytes 12.. and removes the padding; -1 when the sealed part is
// empty or not whole blocks, or the padding is bad.
int32_t ostrel_cmd_open(uint8_t* packet, uint32_t* length);

// ---- request encoders (header and body into packet, then sealed) ----
struct OSTREL_CMD_COMMIT_PARAM {
    const char* link;  // empty or null: commit by content id
    const char* second_text;
    const char* name;
    uint8_t cid[20];
    uint8_t gcid[20];
    uint64_t size;
    uint32_t flag;
};
struct OSTREL_CMD_BT_PARAM {
    const char* name;          // or null
    const char* torrent_path;  // or null
    const char* link;          // magnet or "bt://" link, or null
    uint32_t select_count;
    const uint32_t* select;  // or null
    uint32_t flag;
};
// What a BitTorrent commit keeps for its reply.
struct OSTREL_CMD_BT_SENT {
    uint8_t info_hash[20];
    char info_hash_text[41];
    char name[504];
};
struct OSTREL_CMD_FLUX_FILE {
    uint64_t file_id;
    const char* download_url;
    const char* name;
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t kind;  // 6 for a sub-file, the task's type for a task
    uint64_t size;
    uint64_t days_left;  // 0 for a sub-file
    uint32_t state;
    uint32_t progress;
};

int32_t ostrel_cmd_build_login(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user);
int32_t ostrel_cmd_build_task_list(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                   uint32_t offset, uint32_t count, uint32_t first_value, uint32_t second_value);
int32_t ostrel_cmd_build_expired_list(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                      uint32_t offset, uint32_t count, uint32_t kind);
int32_t ostrel_cmd_build_delete(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user, uint8_t kind,
                                uint64_t task_id);
int32_t ostrel_cmd_build_delay(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                               uint64_t task_id);
int32_t ostrel_cmd_build_batch_query(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                     const uint64_t* task_ids, uint32_t count);
int32_t ostrel_cmd_build_commit(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                const OSTREL_CMD_COMMIT_PARAM* param);
int32_t ostrel_cmd_build_commit_bt(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                   const OSTREL_CMD_BT_PARAM* param, OSTREL_TASK_STORE* store,
                                   OSTREL_CMD_BT_SENT* sent);
int32_t ostrel_cmd_build_take_off_flux(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                       const OSTREL_CMD_FLUX_FILE* file);

// ---- replies ----
// Opens a whole reply in place (packet, length): the plain body after the
// header, inflated when the flags say so (into *owned, to be freed with
// pw_free; a body that does not inflate is read as it is).
int32_t ostrel_cmd_open_reply(uint8_t* packet, uint32_t length, OSTREL_CMD_HEADER* header, const uint8_t** body,
                              uint32_t* body_len, uint8_t** owned);

struct OSTREL_LOGIN_REPLY {
    int32_t result;
    uint8_t flags[2];
    uint64_t total_space;
    uint64_t available_space;
    uint32_t count_a;
    uint32_t count_b;
};
struct OSTREL_LIST_REPLY {
    int32_t result;
    uint64_t total_space;
    uint64_t available_space;
    uint32_t total_tasks;
    uint32_t tasks_read;
};
struct OSTREL_EXPIRED_REPLY {
    int32_t result;
    uint32_t expired_count;
    uint32_t tasks_read;
};
struct OSTREL_DELAY_REPLY {
    int32_t result;
    uint32_t days_left;
};
struct OSTREL_COMMIT_REPLY {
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
struct OSTREL_FLUX_REPLY {
    int32_t result;
    uint64_t figures[2];
};

// Each reader takes the plain body; tasks go into the store only when the
// whole reply reads. 0, the reply's own result, or -1 for a reply that does
// not fit.
int32_t ostrel_cmd_read_login(const uint8_t* body, uint32_t len, OSTREL_LOGIN_REPLY* reply);
int32_t ostrel_cmd_read_task_list(const uint8_t* body, uint32_t len, OSTREL_TASK_STORE* store,
                                  OSTREL_LIST_REPLY* reply);
int32_t ostrel_cmd_read_expired_list(const uint8_t* body, uint32_t len, uint32_t kind, OSTREL_TASK_STORE* store,
                                     OSTREL_EXPIRED_REPLY* reply);
int32_t ostrel_cmd_read_delete(const uint8_t* body, uint32_t len);
int32_t ostrel_cmd_read_delay(const uint8_t* body, uint32_t len, OSTREL_DELAY_REPLY* reply);
// The trailing result of the reply goes to *trailing.
int32_t ostrel_cmd_read_batch_query(const uint8_t* body, uint32_t len, OSTREL_TASK_STORE* store, int32_t* trailing);
// The new task (for the caller to put at the front of the store) in *entry.
int32_t ostrel_cmd_read_commit(const uint8_t* body, uint32_t len, OSTREL_COMMIT_REPLY* reply,
                               OSTREL_TASK_ENTRY** entry);
int32_t ostrel_cmd_read_commit_bt(const uint8_t* body, uint32_t len, const OSTREL_CMD_BT_SENT* sent,
                                  OSTREL_COMMIT_REPLY* reply, OSTREL_TASK_ENTRY** entry);
int32_t ostrel_cmd_read_take_off_flux(const uint8_t* body, uint32_t len, OSTREL_FLUX_REPLY* reply);

// The result a binary reply's handler gives: HTTP end code, else the
// reader's result (28 and 10 -> 107538, 8 -> 107540), else a bad HTTP
// status, else 0. The take-off flux maps 101, 500..503 instead.
int32_t ostrel_cmd_reply_result(int32_t http_end, int32_t reader_result, uint32_t http_status, bool flux);

// ---- tables and addresses ----
int32_t ostrel_file_type_text(uint32_t code, char text[16]);
int32_t ostrel_rewrite_download_url(char url[1024]);
// The content-id address of the public download network.
int32_t ostrel_cid_url_build(const uint8_t cid[20], const uint8_t gcid[20], uint64_t size, const char* name, char* out,
                             uint32_t out_size);
// 1 and the ids when url is a content-id address of the network, else 0.
int32_t ostrel_cid_url_parse(const char* url, uint8_t cid[20], uint8_t gcid[20], uint64_t* size);
