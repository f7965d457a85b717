// The offline-space XML requests and their readers: the sub-file list of a
// BitTorrent task ("getbtlist_req") and the play addresses of a file
// ("getplayurl_req"), their gzip-compressed bodies, and the reading of reply
// files with the engine's SAX reader (which the detection rule files use
// too).
//
// Reply files come from the network: a file larger than OSTREL_XML_MAX_FILE
// (before or after inflation), a gzip body that inflates past that bound, a
// document nested deeper than OSTREL_XML_MAX_DEPTH, or a document that is
// not well formed is refused with OSTREL_XML_ERR_BAD_REPLY; what the reading
// had filled before the error stays.
#pragma once

#include <cstdint>

#include "engine/runtime/xml_sax.h"
#include "engine/services/ostrel_task_store.h"

// Status codes of the readers.
constexpr int32_t OSTREL_XML_ERR_BAD_REPLY = 107523;    // wrong root, wrong "Command" id, bad document
constexpr int32_t OSTREL_XML_ERR_EMPTY_VALUE = 107525;  // an empty value where one is required

constexpr uint32_t OSTREL_XML_BODY_CAPACITY = 16384;
// Bounds of a reply document.
constexpr uint64_t OSTREL_XML_MAX_FILE = 8u * 1024 * 1024;
constexpr int32_t OSTREL_XML_MAX_DEPTH = 32;
// Most segment files a play-address reply may announce.
constexpr uint32_t OSTREL_XML_MAX_SEGMENTS = 4096;

// ---- requests ----

// The "user" element of every request (the offline-space client's state).
struct OSTREL_XML_USER {
    uint64_t user_id;
    const char* name;    // at most 63 bytes
    const char* new_no;  // at most 63 bytes
    uint32_t vip_level;
    uint32_t net;   // network kind, always 0
    uint32_t ip;    // local IPv4 address, network order
    uint32_t from;  // client kind, always 2
};

struct OSTREL_XML_BT_LIST_PARAM {
    uint64_t task_id;
    uint32_t type;
    uint32_t offset;
    uint32_t num;
    uint32_t file_attribute;
};

struct OSTREL_XML_PLAY_URL_PARAM {
    uint8_t cid[20];
    uint8_t gcid[20];
    uint32_t dev_width;
    uint32_t dev_height;
    uint64_t file_size;
    uint32_t max_fpfile_num;
    uint32_t video_type;  // 2 "ts_url", 4 "mp4_url", else "play_url"
};

// A request body under construction (the request's body buffer).
struct OSTREL_XML_BODY {
    char data[OSTREL_XML_BODY_CAPACITY];
    uint32_t capacity;  // OSTREL_XML_BODY_CAPACITY
    uint32_t length;
    uint32_t compressed;  // 1: the body goes out gzip-compressed
};

// Write the document into the body (the length is the formatted length),
// then finish it with ostrel_xml_finish_body; 0, -1 when the document does
// not fit or its gzip form is not smaller, 1624 for a missing argument.
int32_t ostrel_xml_write_bt_list(const OSTREL_XML_USER* user, const OSTREL_XML_BT_LIST_PARAM* param,
                                 OSTREL_XML_BODY* body);
int32_t ostrel_xml_write_play_url(const OSTREL_XML_USER* user, const OSTREL_XML_PLAY_URL_PARAM* param,
                                  OSTREL_XML_BODY* body);
// A compressed body is replaced by its gzip form when that is smaller and
// fits; else the body stays and the result is -1. Plain bodies: 0.
int32_t ostrel_xml_finish_body(OSTREL_XML_BODY* body);

// ---- reading ----

// The head every reader state starts with: the reading's result (0, or the
// first error; handlers do nothing once it is set), the reply's own result
// when it is not 0, and the readers' element counter.
struct OSTREL_XML_READ {
    int32_t result;
    uint32_t http_status;
    uint32_t count;
    uint32_t command_ok;  // a "Command" of the expected id was seen
};

// Inflates a compressed reply file in place (bounded), then runs the SAX
// reader over it with read (the head of the reader's state) as the user
// value. Returns the inflation error (-1, or OSTREL_XML_ERR_BAD_REPLY past
// the bound); else 0, with a document that is too large or not well formed
// recorded in read->result.
int32_t ostrel_xml_parse_reply(const char* path, uint32_t compressed, OSTREL_XML_READ* read, XML_SAX_ON_START on_start,
                               XML_SAX_ON_END on_end, XML_SAX_ON_ATTR on_attr, XML_SAX_ON_TEXT on_text);
// Inflates the gzip file at path in place when it inflates to at most
// max_bytes; -1 for a file that is no gzip stream or cannot be written,
// OSTREL_XML_ERR_BAD_REPLY past the bound (the file then stays as it was).
int32_t ostrel_xml_gunzip_file(const char* path, uint64_t max_bytes);

// Sub-file list reply: the records go into the sub-file map of the task
// with the given id (no task: the reply is read and its records dropped).
struct OSTREL_XML_BT_LIST_READ {
    OSTREL_XML_READ head;
    OSTREL_TASK_STORE* store;
    uint64_t task_id;
    uint32_t list_num;   // sub-files in this reply
    uint32_t total_num;  // sub-files of the task
    // Offered every "cookie" value; the client keeps the first (may be null).
    void (*on_cookie)(void* user, const char* value);
    void* cookie_user;
    // Reading state.
    OSTREL_TASK_ENTRY* task;
    uint32_t in_tasklist;
    OZR_OSTREL_BT_FILE_INFO* file;
};

struct OSTREL_XML_PLAY_URL_READ {
    OSTREL_XML_READ head;
    uint32_t video_type;
    OZR_OSTREL_PLAY_URL_RESULT* out;
    uint32_t in_list;
};

// Read one reply file into the state (its head zeroed first); 0 or the
// inflation error, the reading's own result in state->head.result.
int32_t ostrel_xml_read_bt_list_file(const char* path, uint32_t compressed, OSTREL_XML_BT_LIST_READ* state);
int32_t ostrel_xml_read_play_url_file(const char* path, uint32_t compressed, OSTREL_XML_PLAY_URL_READ* state);
// Frees the segment list of a play-address result; 0.
int32_t ostrel_xml_free_segments(OZR_OSTREL_PLAY_URL_RESULT* result);

// ---- helpers shared with the commands ----
// A "taskname" value as a file name (at most 511 bytes, percent-decoded,
// cut to whole characters keeping a short extension, unsafe characters
// replaced by "_").
void ostrel_xml_task_name(const char* value, char out[512]);
// The sub-file state of a "download_status" code.
uint32_t ostrel_xml_download_state(uint32_t status);
