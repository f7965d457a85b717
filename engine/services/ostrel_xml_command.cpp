// Offline-space XML commands and the hooks of this side into the client.
#include "engine/services/ostrel_xml_command.h"

#include <cstring>
#include <memory>
#include <new>

#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/str_util.h"
#include "engine/services/detect_rules.h"
#include "engine/services/ostrel_detect.h"
#include "platform/log.h"

namespace {

// Turns the sub-file list and play-address operations into XML requests, and their reply files
// into results for the caller's callback. A public operation checks its arguments and calls a back
// end, which fills a request, has the XML body built into it and sends it. When the reply is in,
// ostrel_xml_on_reply picks the handler by request type; the XML handlers read the file, call the
// callback and release the request. What must be remembered until then, the callback included,
// travels in the request's cmd fields. The cookie buffer is the one state kept here between
// requests.
constexpr uint32_t kCachedListAction = 2147483647;
// Empty means that no list has given a cookie yet; the first non-empty value then stays until the
// next start or stop.
char g_bt_cookie[1024];

void keep_first_cookie(void*, const char* value) {
    if (g_bt_cookie[0] == '\0' && value != nullptr) {
        pw_strncpy(g_bt_cookie, value, sizeof g_bt_cookie - 1);
        // Ends the text by hand for a value that fills the buffer: one of 2000 bytes keeps its
        // first 1023.
        g_bt_cookie[sizeof g_bt_cookie - 1] = '\0';
    }
}

// A client without a signed-in user (user_id 0) counts as no client, so the back ends refuse with
// ERR_GENERIC before a request is allocated.
OSTREL_CLIENT* user_client() {
    OSTREL_CLIENT* c = ostrel_client();
    return c != nullptr && c->user_id != 0 ? c : nullptr;
}

// Refuses a document longer than the request's own buffer instead of cutting it; body_len then
// keeps its old value.
int32_t copy_body(const OSTREL_XML_BODY& body, OSTREL_REQUEST* request) {
    if (body.length > sizeof request->body) return ERR_GENERIC;
    std::memcpy(request->body, body.data, body.length);
    request->body_len = body.length;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- requests

void ostrel_xml_user(const OSTREL_CLIENT* client, OSTREL_XML_USER* user) {
    *user = OSTREL_XML_USER{};
    if (client == nullptr) return;
    user->user_id = client->user_id;
    // The texts are not copied: the element points at the client's own, which must outlive its
    // use.
    user->name = client->user_name;
    user->new_no = client->new_user_number;
    user->vip_level = client->vip_level;
    user->net = client->net_kind;
    user->ip = client->local_ip;
    user->from = client->client_kind;
}

int32_t ostrel_xml_build_bt_list(const OSTREL_CLIENT* client, OSTREL_REQUEST* request) {
    if (client == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    OSTREL_XML_USER user;
    ostrel_xml_user(client, &user);
    OSTREL_XML_BT_LIST_PARAM p{};
    p.task_id = request->cmd.task_id;
    p.type = request->cmd.kind;
    p.offset = request->cmd.list.offset;
    p.num = request->cmd.list.count;
    p.file_attribute = request->cmd.list.first_value;
    auto body = std::make_unique<OSTREL_XML_BODY>();
    // Must be set before the writer runs, because the writer also finishes the body and compresses
    // it according to this flag.
    body->compressed = request->compressed;
    const int32_t rc = ostrel_xml_write_bt_list(&user, &p, body.get());
    return rc != 0 ? rc : copy_body(*body, request);
}

int32_t ostrel_xml_build_play_url(const OSTREL_CLIENT* client, OSTREL_REQUEST* request) {
    if (client == nullptr || request == nullptr) return ERR_INVALID_ARGUMENT;
    OSTREL_XML_USER user;
    ostrel_xml_user(client, &user);
    OSTREL_XML_PLAY_URL_PARAM p{};
    std::memcpy(p.cid, request->cmd.commit.cid, 20);
    std::memcpy(p.gcid, request->cmd.commit.gcid, 20);
    // The general list fields are reused: width and height travel in first_value and second_value,
    // the segment-file limit in count, as ostrel_get_play_url put them there.
    p.dev_width = request->cmd.list.first_value;
    p.dev_height = request->cmd.list.second_value;
    p.file_size = request->cmd.commit.size;
    p.max_fpfile_num = request->cmd.list.count;
    p.video_type = request->cmd.kind;
    auto body = std::make_unique<OSTREL_XML_BODY>();
    body->compressed = request->compressed;
    const int32_t rc = ostrel_xml_write_play_url(&user, &p, body.get());
    return rc != 0 ? rc : copy_body(*body, request);
}

int32_t ostrel_xml_read_bt_list(OSTREL_REQUEST* request, OSTREL_XML_BT_LIST_READ* state) {
    if (request == nullptr || state == nullptr) return ERR_INVALID_ARGUMENT;
    // The flag that had the request body compressed also says that the reply file must be
    // inflated.
    return ostrel_xml_read_bt_list_file(request->reply_path, request->compressed, state);
}

int32_t ostrel_xml_read_play_url(OSTREL_REQUEST* request, OSTREL_XML_PLAY_URL_READ* state) {
    if (request == nullptr || state == nullptr) return ERR_INVALID_ARGUMENT;
    return ostrel_xml_read_play_url_file(request->reply_path, request->compressed, state);
}

// The order decides what the caller sees. A 404 whose page is no valid document gives 404 and not
// 107523, because read_result comes last, whereas a failed inflation wins over the status. An
// http_status of 0 is passed over and lets the reading decide.
int32_t ostrel_xml_reply_result(const OSTREL_REQUEST* request, int32_t reader_rc, int32_t read_result) {
    if (request->result != 0) return request->result;
    if (reader_rc != 0) return reader_rc;
    if (request->http_status != 0 && request->http_status != 200) return static_cast<int32_t>(request->http_status);
    return read_result;
}

// ---------------------------------------------------------------- back ends

int32_t ostrel_request_bt_file_list(const OZR_OSTREL_BT_LIST_PARAM* param, uint32_t* action_id) {
    OSTREL_CLIENT* c = user_client();
    if (c == nullptr) return ERR_GENERIC;
    if (param == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    // Checked before the stored list is looked at, so even a list that the store could answer
    // needs a usable network.
    if (!ostrel_network_usable()) return OSTREL_ERR_NO_NETWORK;
    OSTREL_TASK_ENTRY* task = ostrel_find_task(&c->store, param->task_id);
    if (task == nullptr) return OSTREL_ERR_INVALID_TASK_ID;
    // A task whose sub-files are already in the store is answered at once: the callback runs
    // before this function returns and gets the whole map, whatever offset and count ask for.
    // Without a callback the request goes out all the same, so that its reply can fill the store.
    if (!task->files.empty() && param->callback != nullptr) {
        OZR_OSTREL_BT_FILE_INFO* records = nullptr;
        const auto n = static_cast<uint32_t>(task->files.size());
        const int32_t rc = ostrel_copy_bt_files(&task->files, n, &records);
        if (rc != 0) return rc;
        OZR_OSTREL_BT_LIST_RESULT r{};
        // No request is made here, so this fixed id takes the place of a request's own.
        r.action_id = kCachedListAction;
        r.task_id = param->task_id;
        r.user_data = param->user_data;
        r.total_count = n;
        r.listed_count = n;
        r.files = records;
        param->callback(&r);
        // The records live only as long as the callback runs; a caller that needs them longer must
        // copy them.
        delete[] records;
        return 0;
    }
    OSTREL_REQUEST* request = ostrel_request_alloc(OSTREL_REQ_BT_LIST);
    if (request == nullptr) return ERR_OUT_OF_MEMORY;
    request->compressed = 1;
    request->cmd.task_id = param->task_id;
    request->cmd.kind = param->kind;
    request->cmd.list.offset = param->offset;
    request->cmd.list.count = param->count;
    request->cmd.list.first_value = param->file_attribute;
    request->cmd.user_data = param->user_data;
    request->cmd.callback = reinterpret_cast<void*>(param->callback);
    const int32_t rc = ostrel_xml_build_bt_list(c, request);
    if (rc != 0) {
        // Nothing was sent, so no reply handler will release the request.
        ostrel_request_done(request);
        return rc;
    }
    return ostrel_send_request(request, -1, action_id);
}

int32_t ostrel_get_play_url(const OZR_OSTREL_PLAY_URL_PARAM* param, uint32_t* action_id) {
    OSTREL_CLIENT* c = user_client();
    if (c == nullptr) return ERR_GENERIC;
    if (param == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (!ostrel_network_usable()) return OSTREL_ERR_NO_NETWORK;
    OSTREL_REQUEST* request = ostrel_request_alloc(OSTREL_REQ_PLAY_URL);
    if (request == nullptr) return ERR_OUT_OF_MEMORY;
    request->compressed = 1;
    const uint32_t type = param->video_type;
    // A type other than 1, 2 and 4 becomes 1: asking for 3 gives 1, which the reader takes as the
    // "play_url" form.
    request->cmd.kind = type == 1 || type == 2 || type == 4 ? type : 1;
    std::memcpy(request->cmd.commit.cid, param->cid, 20);
    std::memcpy(request->cmd.commit.gcid, param->gcid, 20);
    request->cmd.commit.size = param->file_size;
    request->cmd.list.first_value = param->dev_width;
    request->cmd.list.second_value = param->dev_height;
    request->cmd.list.count = param->max_segment_files;
    request->cmd.user_data = param->user_data;
    request->cmd.callback = reinterpret_cast<void*>(param->callback);
    const int32_t rc = ostrel_xml_build_play_url(c, request);
    if (rc != 0) {
        ostrel_request_done(request);
        return rc;
    }
    return ostrel_send_request(request, -1, action_id);
}

// ---------------------------------------------------------------- reply handlers

void ostrel_on_bt_list_reply(OSTREL_REQUEST* request) {
    OSTREL_CLIENT* c = ostrel_client();
    auto callback = reinterpret_cast<OZR_OSTREL_BT_LIST_CALLBACK>(request->cmd.callback);
    OSTREL_TASK_ENTRY* task = c != nullptr ? ostrel_find_task(&c->store, request->cmd.task_id) : nullptr;
    // Without a callback, a list of kind 0 replaces what the store has: the old records go first
    // and the reading fills the map again. With a callback, or for another kind, the map is left
    // as it is before the reading.
    if (task != nullptr && callback == nullptr && request->cmd.kind == 0) {
        // The map holds plain pointers, so each record is deleted before clear drops the pointers.
        for (auto& [id, file] : task->files) delete file;
        task->files.clear();
    }
    OSTREL_XML_BT_LIST_READ st{};
    st.store = c != nullptr ? &c->store : nullptr;
    st.task_id = request->cmd.task_id;
    st.on_cookie = keep_first_cookie;
    const int32_t rc = ostrel_xml_read_bt_list(request, &st);
    OZR_OSTREL_BT_LIST_RESULT r{};
    r.action_id = request->http_id;
    r.task_id = request->cmd.task_id;
    r.user_data = request->cmd.user_data;
    r.result = ostrel_xml_reply_result(request, rc, st.head.result);
    r.total_count = st.total_num;
    r.listed_count = st.list_num;
    OZR_OSTREL_BT_FILE_INFO* records = nullptr;
    // The task is looked up again: it may have left the store meanwhile.
    task = c != nullptr ? ostrel_find_task(&c->store, request->cmd.task_id) : nullptr;
    if (r.result == 0 && task != nullptr && r.listed_count != 0 && callback != nullptr) {
        const int32_t copied = ostrel_copy_bt_files(&task->files, r.listed_count, &records);
        if (copied != 0) r.result = copied;
        // The copy holds what the map has, which may be fewer than announced.
        if (copied == 0 && task->files.size() < r.listed_count) {
            r.listed_count = static_cast<uint32_t>(task->files.size());
        }
    }
    r.files = records;
    // Called on failure too, with the reason in r.result.
    if (callback != nullptr) callback(&r);
    delete[] records;
    ostrel_request_done(request);
}

void ostrel_on_play_url_reply(OSTREL_REQUEST* request) {
    auto callback = reinterpret_cast<OZR_OSTREL_PLAY_URL_CALLBACK>(request->cmd.callback);
    auto r = std::make_unique<OZR_OSTREL_PLAY_URL_RESULT>();
    OSTREL_XML_PLAY_URL_READ st{};
    st.video_type = request->cmd.kind;
    st.out = r.get();
    const int32_t rc = ostrel_xml_read_play_url(request, &st);
    r->action_id = request->http_id;
    r->user_data = request->cmd.user_data;
    r->result = ostrel_xml_reply_result(request, rc, st.head.result);
    if (r->result == 0) {
        std::memcpy(r->cid, request->cmd.commit.cid, 20);
        std::memcpy(r->gcid, request->cmd.commit.gcid, 20);
    }
    if (callback != nullptr) callback(r.get());
    // Runs on failure too, since a reading that stopped at an error keeps the segments it had
    // filled. The callback must not keep pointers to them.
    ostrel_xml_free_segments(r.get());
    ostrel_request_done(request);
}

// ---------------------------------------------------------------- hooks

int32_t ostrel_xml_on_reply(OSTREL_REQUEST* request) {
    // A result of 1 tells the dispatcher that the request has been dealt with and must not be
    // touched again; with 0 it is still the caller's.
    if (request == nullptr) return 0;
    switch (request->type) {
        case OSTREL_REQ_BT_LIST:
            ostrel_on_bt_list_reply(request);
            return 1;
        case OSTREL_REQ_PLAY_URL:
            ostrel_on_play_url_reply(request);
            return 1;
        case OSTREL_REQ_PAGE_DETECT:
            ostrel_detect_on_reply(request);
            return 1;
        case OSTREL_REQ_REGEX_RULES:
            detect_rules_on_regex_reply(request);
            return 1;
        case OSTREL_REQ_STRING_RULES:
            detect_rules_on_string_reply(request);
            return 1;
        default:
            return 0;
    }
}

int32_t ostrel_xml_on_init(void) {
    g_bt_cookie[0] = '\0';
    return detect_rules_start_timers();
}

void ostrel_xml_on_uninit(void) {
    detect_rules_stop_timers();
    ostrel_detect_uninit();
    g_bt_cookie[0] = '\0';
}

// Gives the static buffer itself and not a copy: its text changes when the first cookie arrives
// and at start and stop.
const char* ostrel_xml_bt_cookie(void) { return g_bt_cookie; }

// ---------------------------------------------------------------- public operations

int32_t ozr_ostrel_request_bt_file_list(const OZR_OSTREL_BT_LIST_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || action_id == nullptr || param->task_id == 0) return ERR_INVALID_ARGUMENT;
    // The closure refers to this call's own arguments, so it has to finish before the helper
    // returns.
    return ozr_run_sync_unless_critical([&] { return ostrel_request_bt_file_list(param, action_id); });
}

int32_t ozr_ostrel_get_play_url(const OZR_OSTREL_PLAY_URL_PARAM* param, uint32_t* action_id) {
    if (param == nullptr || action_id == nullptr) return ERR_INVALID_ARGUMENT;
    return ozr_run_sync_unless_critical([&] { return ostrel_get_play_url(param, action_id); });
}
