/*
 * Keeps the one offline-space client and carries its requests over HTTP from sending to the
 * handling of the reply. ostrel_send and ostrel_send_get put a request in the pending list and
 * give it to the engine, whose events fill the receive buffer and the reply file under g_lock and
 * mark the request done or failed. A timer then takes finished requests off the list and passes
 * each to the handler of its type, which owns it from there. ostrel_init has to run first; logout,
 * a change of user and ostrel_uninit drop pending requests without a callback.
 */
#include "engine/services/ostrel_client.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/kernel/mini_http.h"
#include "engine/manager/download_manager.h"
#include "engine/manager/ozr_engine.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/ozr_settings.h"
#include "engine/runtime/ozr_thread.h"
#include "engine/runtime/pw_compress.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/services/ostrel_command.h"
#include "engine/services/ostrel_xml_command.h"
#include "engine/services/ostrel_list.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "ostrel";
// ostrel_init deletes this whole folder under the system path, so nothing meant to last may be
// kept in it.
constexpr const char* kReplyFolder = "ostrel_list_xml_file";
// A finished reply waits up to about this long for its handler, since the HTTP events only mark
// the request.
constexpr uint32_t kPickupMs = 100;
constexpr uint32_t kPostTimeoutS = 10;
constexpr uint32_t kPageGetTimeoutS = 20;

// Guards the pending list's membership and the fields of pending requests
// that the HTTP events write.
std::mutex g_lock;
// Set and cleared under g_lock because the engine's events test it there; the download manager's
// thread, which makes those changes, reads it without the lock.
OSTREL_CLIENT* g_client = nullptr;
// Goes on counting over logout and ostrel_uninit, so that two reply files named within the same
// millisecond still differ.
std::atomic<uint32_t> g_name_counter{0};

// Call with g_lock held. The pointer is only compared, not followed, so it may belong to a request
// already freed.
bool is_pending_locked(const OSTREL_REQUEST* request) {
    if (g_client == nullptr) return false;
    return std::find(g_client->pending.begin(), g_client->pending.end(), request) != g_client->pending.end();
}

// A reply is written into "<reply file>.tmp" and renamed into place once it
// ended whole, so that a reply file is never a cut one.
std::string partial_path(const OSTREL_REQUEST* request) { return std::string(request->reply_path) + ".tmp"; }

// The descriptor goes back to -1, so that a second call does nothing; 0 would count as an open
// file.
void close_reply_file(OSTREL_REQUEST* request) {
    if (request->reply_fd >= 0) ::close(request->reply_fd);
    request->reply_fd = -1;
}

// Both names are removed because a request may end before the rename, when only the .tmp file
// exists, or after it. A file that is not there is no error.
void delete_reply_file(OSTREL_REQUEST* request) {
    close_reply_file(request);
    if (request->reply_path[0] == '\0') return;
    ::unlink(request->reply_path);
    ::unlink(partial_path(request).c_str());
}

// Removes a folder of reply files (no link is followed).
void remove_folder(const std::string& path) {
    struct stat st {};
    // With stat in place of lstat, a link to a folder would be entered and the files behind it
    // deleted.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (!S_ISDIR(st.st_mode)) {
        ::unlink(path.c_str());
        return;
    }
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            remove_folder(path + "/" + e->d_name);
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

int32_t make_reply_folder() {
    const std::string folder = std::string(ozr_get_system_path()) + "/" + kReplyFolder;
    // Reply files left by an earlier run have no request that would delete them, so the folder
    // starts empty at each ostrel_init that creates a client.
    remove_folder(folder);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        LOG_WARN(kLog, "cannot create %s (errno %d)", folder.c_str(), errno);
        return errno;
    }
    return 0;
}

// zlib's uncompress as the runtime's decompressor.
int32_t zlib_uncompress(uint8_t* out, uint32_t* out_length, const uint8_t* in, uint32_t in_length) {
    // *out_length is the room on entry and the size on return. It goes through a local because
    // uLongf may be wider than uint32_t. Damaged input and too little room both give -1.
    uLongf n = *out_length;
    const int rc = ::uncompress(out, &n, in, in_length);
    *out_length = static_cast<uint32_t>(n);
    return rc == Z_OK ? 0 : -1;
}

// Builds the server address from two settings. An empty host falls back to the default, and a port
// outside 1 to 65535 to 80, so that 0 and 70000 both become 80.
void load_server(const char* host_key, const char* host_default, const char* port_key, char* out, uint32_t size) {
    char host[256];
    std::snprintf(host, sizeof host, "%s", host_default);
    ozr_settings_get_str(host_key, host);
    if (host[0] == '\0') std::snprintf(host, sizeof host, "%s", host_default);
    int32_t port = 80;
    ozr_settings_get_int(port_key, &port);
    if (port < 1 || port > 65535) port = 80;
    std::snprintf(out, size, "http://%s:%u/", host, static_cast<unsigned>(port));
}

// Types 6 to 11, 13, 16 to 20 and 22 go to the service server, 23 to the CDN server and the rest
// to the play server: 12 gives play, 13 service. A new type number therefore means play unless it
// is added here. Each address is read from the settings at its first use and then kept in the
// client, so a setting changed later has no effect on it.
const char* server_for(uint32_t type) {
    OSTREL_CLIENT* c = g_client;
    if ((type >= 6 && type <= 11) || type == 13 || (type >= 16 && type <= 20) || type == 22) {
        if (c->service_server[0] == '\0') {
            load_server("ostrel.service_host", OSTREL_SERVICE_HOST_DEFAULT, "ostrel.service_port", c->service_server,
                        sizeof c->service_server);
        }
        return c->service_server;
    }
    if (type == 23) {
        if (c->cdn_server[0] == '\0') {
            load_server("ostrel.cdn_host", OSTREL_CDN_HOST_DEFAULT, "ostrel.cdn_port", c->cdn_server,
                        sizeof c->cdn_server);
        }
        return c->cdn_server;
    }
    if (c->play_server[0] == '\0') {
        load_server("ostrel.play_host", OSTREL_PLAY_HOST_DEFAULT, "ostrel.play_port", c->play_server,
                    sizeof c->play_server);
    }
    return c->play_server;
}

// Takes a request out of the pending list, cancels it at the HTTP client and
// frees it; no callback.
void drop_request(OSTREL_REQUEST* request) {
    {
        // The request leaves the list first: from then on on_event refuses it, so no event touches
        // the fields or the file released below. The cancel comes before the delete because the
        // engine was given a pointer to the request's receive buffer.
        std::lock_guard<std::mutex> lock(g_lock);
        auto& p = g_client->pending;
        p.erase(std::remove(p.begin(), p.end(), request), p.end());
    }
    if (request->http_id != 0) ozr_engine_http_cancel(request->http_id);
    // No reply handler will run for this request, so the flag is cleared here; left set,
    // ozr_ostrel_get_task_ids would keep answering busy on an empty store.
    if (request->type == OSTREL_REQ_TASK_LIST) g_client->refresh_in_progress = false;
    delete_reply_file(request);
    delete request;
}

void stop_pickup_when_idle() {
    bool empty = false;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        empty = g_client->pending.empty();
    }
    // pickup_timer must go back to 0, as ostrel_pending_add starts a new timer only when it finds
    // 0 there.
    if (empty && g_client->pickup_timer != 0) {
        ozr_cancel_timer(g_client->pickup_timer);
        g_client->pickup_timer = 0;
    }
}

// Drops every pending request (page detection kept when keep_pages).
void drop_pending(bool keep_page_detection) {
    // drop_request takes g_lock itself and changes the list, so the requests are gathered first
    // and dropped after the lock is released. Dropping them inside the loop would deadlock.
    std::vector<OSTREL_REQUEST*> doomed;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (OSTREL_REQUEST* r : g_client->pending) {
            if (!(keep_page_detection && r->type == OSTREL_REQ_PAGE_DETECT)) doomed.push_back(r);
        }
    }
    for (OSTREL_REQUEST* r : doomed) drop_request(r);
    stop_pickup_when_idle();
}

// The request has already left the pending list, so the handler called here takes over its
// ownership; ostrel_request_done releases it.
void dispatch(OSTREL_REQUEST* request) {
    switch (request->type) {
        case OSTREL_REQ_LOGIN:
            ostrel_on_login_reply(request);
            break;
        case OSTREL_REQ_TASK_LIST:
            ostrel_on_task_list_reply(request);
            break;
        case OSTREL_REQ_COMMIT:
        case OSTREL_REQ_DELETE:
        case OSTREL_REQ_COMMIT_BT:
        case OSTREL_REQ_DELAY:
        case OSTREL_REQ_EXPIRED_LIST:
        case OSTREL_REQ_BATCH_QUERY:
        case OSTREL_REQ_FLUX:
            ostrel_on_command_reply(request);
            break;
        // ostrel_xml_on_reply returns 0 for a request it did not take. That request is freed here,
        // because it is on no list any more where something else could find it.
        default:
            // the XML commands, page detection and rule files
            if (ostrel_xml_on_reply(request) == 0) {
                LOG_WARN(kLog, "reply of request type %u has no handler", request->type);
                ostrel_request_done(request);
            }
            break;
    }
}

int32_t on_pickup_timer(const MSG_INFO*, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    if (g_client == nullptr) return 0;
    // A cancelled timer reports -2. The ids are compared because a new timer may have been started
    // since the cancel, and its id must not be wiped.
    if (errcode == -2) {
        if (g_client->pickup_timer == msg_id) g_client->pickup_timer = 0;
        return 0;
    }
    std::vector<OSTREL_REQUEST*> done;
    {
        // Finished requests are moved out in one pass and handled after the lock is released,
        // because a handler may send or free requests, which takes g_lock again.
        std::lock_guard<std::mutex> lock(g_lock);
        auto& p = g_client->pending;
        for (auto it = p.begin(); it != p.end();) {
            if ((*it)->state == OSTREL_REQ_DONE || (*it)->state == OSTREL_REQ_FAILED) {
                done.push_back(*it);
                it = p.erase(it);
            } else {
                ++it;
            }
        }
    }
    // These requests can no longer be found by ostrel_cancel_action, so a cancel made by one
    // handler does not stop the others of this batch.
    for (OSTREL_REQUEST* r : done) {
        if (r->http_id != 0) ozr_engine_http_cancel(r->http_id);
        dispatch(r);
        if (g_client == nullptr) return 0;
    }
    stop_pickup_when_idle();
    return 0;
}

// ---- HTTP events (engine thread) ----

int32_t on_data(OSTREL_REQUEST* r, const char* data, uint32_t length) {
    if (length == 0) return 0;
    // The bytes are in the receive buffer whatever becomes of the file; once
    // a piece could not be written the file is given up.
    const uint32_t at = r->received;
    // The count also decides where the next piece goes in the receive buffer, so it grows even
    // when the file fails. With 300 bytes received, a piece of 200 is written at file offsets 300
    // to 499 and the count becomes 500.
    r->received += length;
    if (r->reply_broken) return ERR_GENERIC;
    // The first piece creates the file, so an empty reply leaves none. Unlinking and then opening
    // with O_EXCL gives a new file, with no bytes of an older one behind its end.
    if (r->reply_fd < 0) {
        const std::string partial = partial_path(r);
        ::unlink(partial.c_str());
        r->reply_fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (r->reply_fd < 0) {
            r->reply_broken = 1;
            return errno != 0 ? errno : -1;
        }
    }
    uint32_t done = 0;
    // pwrite may take fewer bytes than asked, so the loop goes on from done. A return of 0 counts
    // as a failure, which keeps the loop from spinning.
    while (done < length) {
        const ssize_t n = ::pwrite(r->reply_fd, data + done, length - done, static_cast<off_t>(at) + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            r->reply_broken = 1;
            return errno != 0 ? errno : -1;
        }
        done += static_cast<uint32_t>(n);
    }
    return 0;
}

// At the end of a reply: a whole one (ended without error, and as long as
// its head said) is renamed into place; any other leaves no reply file.
void finish_reply_file(OSTREL_REQUEST* r) {
    const bool had_file = r->reply_fd >= 0;
    // A head_len of 0 means that no length is known, and an end without error is then enough. With
    // a head_len of 1000 and 600 bytes received, the .tmp file is deleted.
    const bool whole = r->result == 0 && !r->reply_broken && (r->head_len == 0 || r->received == r->head_len);
    close_reply_file(r);
    const std::string partial = partial_path(r);
    if (had_file && whole) {
        if (::rename(partial.c_str(), r->reply_path) == 0) return;
        LOG_WARN(kLog, "reply of request %u not kept (errno %d)", r->http_id, errno);
    }
    ::unlink(partial.c_str());
}

int32_t on_event(OZ_HTTP_EVENT* ev, bool get) {
    if (ev == nullptr) return ERR_GENERIC;
    auto* r = static_cast<OSTREL_REQUEST*>(ev->user_data);
    // The lock is held for the whole event, so the pickup timer sees the final state only once the
    // reply file has been renamed or removed.
    std::lock_guard<std::mutex> lock(g_lock);
    // The request may have been dropped and freed while the event was on its way, so this test has
    // to come before its fields are used.
    if (!is_pending_locked(r)) return ERR_GENERIC;
    switch (ev->kind) {
        case OZ_HTTP_EVENT_HEAD:
            if (ev->reply_header != nullptr) {
                r->http_status = ev->reply_header->status;
                r->head_len = ev->reply_header->length;
                if (get) r->announced_len = ev->reply_header->length;
            }
            return 0;
        // With a capacity of 1000 and 700 bytes received, the next piece goes to offset 700 with
        // room for 300. From 1000 bytes on, each piece is put at offset 0, so the start of a
        // longer reply survives only in the file.
        case OZ_HTTP_EVENT_BUFFER_WANTED:
            // The receive buffer fills up from its start, so that a short
            // reply is whole in it; a longer one is read from the file.
            if (r->received < r->recv_capacity) {
                *ev->buffer_out = reinterpret_cast<char*>(r->recv_buf) + r->received;
                *ev->buffer_len = r->recv_capacity - r->received;
            } else {
                *ev->buffer_out = reinterpret_cast<char*>(r->recv_buf);
                *ev->buffer_len = r->recv_capacity;
            }
            return 0;
        case OZ_HTTP_EVENT_DATA:
            return on_data(r, ev->buffer, ev->data_len);
        case OZ_HTTP_EVENT_FINISHED:
            r->result = ev->result;
            // Only a GET records announced_len, so only a GET fails here for being short: 600
            // bytes of an announced 1000 give OSTREL_ERR_SHORT_REPLY. A POST cut short without an
            // error still ends as done, but finish_reply_file leaves it no reply file.
            if (get && ev->result == 0 && r->announced_len != 0 && r->received < r->announced_len) {
                r->result = OSTREL_ERR_SHORT_REPLY;
                r->state = OSTREL_REQ_FAILED;
            } else {
                r->state = ev->result != 0 ? OSTREL_REQ_FAILED : OSTREL_REQ_DONE;
            }
            finish_reply_file(r);
            return 0;
        default:
            return 0;
    }
}

}  // namespace

// ---------------------------------------------------------------- module life

int32_t ostrel_init(void) {
    // A second call leaves the running client as it is, so ozr_ostrel_login can call this at each
    // login.
    if (g_client != nullptr) return 0;
    auto* c = new (std::nothrow) OSTREL_CLIENT();
    if (c == nullptr) return ERR_OUT_OF_MEMORY;
    c->page_size = 100;
    int32_t rc = make_reply_folder();
    if (rc == 0) {
        rc = pw_set_override(PW_SLOT_DECOMPRESS, reinterpret_cast<PW_OVERRIDE_FUNC>(zlib_uncompress));
    }
    {
        // The client is published even when a step above failed, because ostrel_uninit, which
        // frees it, works on g_client. ostrel_xml_on_uninit then runs without ostrel_xml_on_init
        // having run.
        std::lock_guard<std::mutex> lock(g_lock);
        g_client = c;
    }
    c->started = true;
    if (rc == 0) rc = ostrel_xml_on_init();
    if (rc != 0) {
        ostrel_uninit();
        return rc;
    }
    return 0;
}

// Pending requests are dropped while g_client is still set, because drop_request uses it. The
// pointer is cleared under the lock before the delete, so that a late event finds no client.
int32_t ostrel_uninit(void) {
    if (g_client == nullptr) return 0;
    std::memset(g_client->jump_key, 0, sizeof g_client->jump_key);
    g_client->jump_key_len = 0;
    g_client->sequence = 0;
    drop_pending(false);
    if (g_client->pickup_timer != 0) ozr_cancel_timer(g_client->pickup_timer);
    g_client->pickup_timer = 0;
    ostrel_free_held_pages();
    ostrel_task_clear(&g_client->store);
    ostrel_xml_on_uninit();
    OSTREL_CLIENT* c = g_client;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_client = nullptr;
    }
    delete c;
    return 0;
}

OSTREL_CLIENT* ostrel_client(void) { return g_client; }

// ---------------------------------------------------------------- user

namespace {
// A null text leaves the stored one as it was, and a longer one is cut to OSTREL_TEXT_MAX
// characters. out needs room for one more, the terminator.
void copy_text(char* out, const char* text) {
    if (text == nullptr) return;
    std::snprintf(out, OSTREL_TEXT_MAX + 1, "%s", text);
}
}  // namespace

// Replaces the identity without touching requests or tasks, so a change of user calls
// ostrel_drop_user_state first, as ozr_ostrel_login does.
int32_t ostrel_set_user(uint64_t user_id, const char* new_user_number, const char* user_name, uint32_t vip_level,
                        const char* session_id) {
    OSTREL_CLIENT* c = g_client;
    if (c == nullptr) return ERR_GENERIC;
    c->user_id = user_id;
    copy_text(c->new_user_number, new_user_number);
    copy_text(c->user_name, user_name);
    if (session_id != nullptr) copy_text(c->session_id, session_id);
    c->vip_level = vip_level;
    c->net_kind = 0;
    c->client_kind = 2;
    c->local_ip = pw_get_local_ip();
    // The field holds a whole header line: user id 42 gives "Cookie: userid=42".
    std::snprintf(c->cookie, sizeof c->cookie, "Cookie: userid=%llu", static_cast<unsigned long long>(user_id));
    return 0;
}

// A length of 0 takes the key away, and ostrel_cmd_user then answers OSTREL_ERR_NO_JUMP_KEY.
int32_t ostrel_set_jump_key(const uint8_t* key, uint32_t length) {
    if (g_client == nullptr || length > OSTREL_JUMP_KEY_MAX || (key == nullptr && length != 0)) return ERR_GENERIC;
    if (length != 0) std::memcpy(g_client->jump_key, key, length);
    g_client->jump_key_len = length;
    return 0;
}

// The room in key is not passed, so it must hold OSTREL_JUMP_KEY_MAX bytes.
int32_t ostrel_get_jump_key(uint8_t* key, uint32_t* length) {
    if (g_client == nullptr || g_client->jump_key_len == 0 || key == nullptr || length == nullptr) return ERR_GENERIC;
    std::memcpy(key, g_client->jump_key, g_client->jump_key_len);
    *length = g_client->jump_key_len;
    return 0;
}

// Numbers run 0, 1, 2 and start at 0 again after a logout. A call without a client also gives 0.
uint32_t ostrel_next_sequence(void) { return g_client != nullptr ? g_client->sequence++ : 0; }

int32_t ostrel_is_logged_in(void) { return g_client != nullptr && g_client->user_id != 0 ? 1 : 0; }

int32_t ostrel_set_space_info(uint32_t count_a, uint32_t count_b, uint64_t total_space, uint64_t available_space) {
    if (g_client == nullptr) return ERR_GENERIC;
    g_client->cached_counts[0] = count_a;
    g_client->cached_counts[1] = count_b;
    g_client->cached_total_space = total_space;
    g_client->cached_available_space = available_space;
    return 0;
}

int32_t ostrel_get_space(uint64_t* total_space, uint64_t* available_space) {
    if (g_client == nullptr) return ERR_GENERIC;
    // A total of 0 stands for space not known; ostrel_logout puts it back to that.
    if (g_client->cached_total_space == 0) return OSTREL_ERR_NO_SPACE_INFO;
    if (total_space != nullptr) *total_space = g_client->cached_total_space;
    if (available_space != nullptr) *available_space = g_client->cached_available_space;
    return 0;
}

int32_t ostrel_get_counts(uint32_t* count_a, uint32_t* count_b) {
    if (g_client == nullptr) return ERR_GENERIC;
    if (count_a != nullptr) *count_a = g_client->cached_counts[0];
    if (count_b != nullptr) *count_b = g_client->cached_counts[1];
    return 0;
}

// Keeps the client itself, its server addresses and the page detection requests. Unlike
// ostrel_drop_user_state, it also clears the identity, the jump key, the sequence and the space
// figures.
int32_t ostrel_logout(void) {
    OSTREL_CLIENT* c = g_client;
    if (c == nullptr) return ERR_GENERIC;
    c->user_id = 0;
    c->new_user_number[0] = c->user_name[0] = c->session_id[0] = '\0';
    c->cookie[0] = '\0';
    std::memset(c->jump_key, 0, sizeof c->jump_key);
    c->jump_key_len = 0;
    c->sequence = 0;
    drop_pending(true);
    ostrel_set_space_info(0, 0, 0, 0);
    ostrel_task_clear(&c->store);
    ostrel_free_held_pages();
    c->refresh_in_progress = c->login_in_progress = c->expired_in_progress = false;
    return 0;
}

// Clears what was fetched for the user but leaves the identity, the jump key and the sequence
// number, which ozr_ostrel_login sets or keeps afterwards.
void ostrel_drop_user_state(void) {
    OSTREL_CLIENT* c = g_client;
    if (c == nullptr) return;
    drop_pending(true);
    ostrel_task_clear(&c->store);
    ostrel_free_held_pages();
    c->refresh_in_progress = c->login_in_progress = c->expired_in_progress = false;
    c->pages_outstanding = 0;
    ++c->refresh_generation;
}

int32_t ostrel_cmd_user(OSTREL_CMD_USER* user) {
    if (g_client == nullptr || user == nullptr) return ERR_GENERIC;
    if (g_client->jump_key_len == 0) return OSTREL_ERR_NO_JUMP_KEY;
    // The key is lent, not copied: the pointer leads into the client, so it must not be used after
    // a logout or ostrel_uninit.
    user->jump_key = g_client->jump_key;
    user->jump_key_len = g_client->jump_key_len;
    user->user_id = g_client->user_id;
    user->vip_level = g_client->vip_level;
    return 0;
}

int32_t ostrel_network_usable(void) {
    if (ozr_is_network_ok(1) != 1) return 0;
    return pw_get_network_type() != 0 ? 1 : 0;
}

// ---------------------------------------------------------------- requests

int32_t ostrel_reply_file_name(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return ERR_INVALID_ARGUMENT;
    const int n = std::snprintf(buffer, size, "%s/%s/%u_%u.xml", ozr_get_system_path(), kReplyFolder,
                                g_name_counter.fetch_add(1), pw_now_ms());
    // snprintf returns the length it needed, so a value of size or more means that the path was
    // cut, and it is refused.
    return n > 0 && static_cast<uint32_t>(n) < size ? 0 : ERR_INVALID_ARGUMENT;
}

OSTREL_REQUEST* ostrel_request_alloc(uint32_t type) {
    auto* r = new (std::nothrow) OSTREL_REQUEST();
    if (r == nullptr) return nullptr;
    r->type = type;
    r->body_capacity = OSTREL_BUFFER_SIZE;
    r->recv_capacity = OSTREL_BUFFER_SIZE;
    // 0 is a valid descriptor, so a request left at 0 would make close_reply_file close a file
    // that is not its own.
    r->reply_fd = -1;
    if (ostrel_reply_file_name(r->reply_path, sizeof r->reply_path) != 0) {
        delete r;
        return nullptr;
    }
    return r;
}

// Adding a request twice has no effect. After an error it is not on the list and still belongs to
// the caller.
int32_t ostrel_pending_add(OSTREL_REQUEST* request) {
    if (g_client == nullptr || request == nullptr) return ERR_GENERIC;
    try {
        std::lock_guard<std::mutex> lock(g_lock);
        if (!is_pending_locked(request)) g_client->pending.push_back(request);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    // One timer serves the whole list; it starts with the first request and stops when the list is
    // empty.
    if (g_client->pickup_timer == 0) {
        const int32_t rc = ozr_start_timer(on_pickup_timer, -1, kPickupMs, 0, nullptr, &g_client->pickup_timer);
        if (rc != 0) {
            ostrel_pending_remove(request);
            return rc;
        }
    }
    return 0;
}

int32_t ostrel_pending_remove(OSTREL_REQUEST* request) {
    if (g_client == nullptr) return ERR_GENERIC;
    std::lock_guard<std::mutex> lock(g_lock);
    auto& p = g_client->pending;
    const auto it = std::find(p.begin(), p.end(), request);
    if (it == p.end()) return OSTREL_ERR_NOT_PENDING;
    p.erase(it);
    return 0;
}

// For a request that may still be pending or under way: it leaves the list, then the HTTP request
// is cancelled, then the memory goes. ostrel_request_done does only the last part.
void ostrel_request_free(OSTREL_REQUEST* request) {
    if (request == nullptr) return;
    if (g_client != nullptr) ostrel_pending_remove(request);
    if (request->http_id != 0) ozr_engine_http_cancel(request->http_id);
    request->http_id = 0;
    delete_reply_file(request);
    delete request;
}

// The request must be off the pending list and not under way at the engine. Nothing is cancelled
// here, and a pointer left on the list would be followed by the pickup timer after the delete.
void ostrel_request_done(OSTREL_REQUEST* request) {
    if (request == nullptr) return;
    delete_reply_file(request);
    delete request;
}

namespace {

// Makes the request pending before the engine sees it, so that its first
// events find it; a send that fails takes it out again.
int32_t start_request(OSTREL_REQUEST* request, OZ_HTTP_REQUEST* http, bool post, uint32_t* http_id) {
    if (!dm_engine_ready()) return ERR_GENERIC;
    {
        // The state is set before the engine gets the request; set afterwards, it could overwrite
        // the done or failed state of a very quick reply.
        std::lock_guard<std::mutex> lock(g_lock);
        request->state = OSTREL_REQ_SENT;
    }
    int32_t rc = ostrel_pending_add(request);
    if (rc != 0) return rc;
    uint32_t id = 0;
    rc = post ? ozr_engine_http_post(http, &id) : ozr_engine_http_get(http, &id);
    if (rc != 0) {
        // The request is not freed, so after an error the caller still owns it.
        ostrel_pending_remove(request);
        std::lock_guard<std::mutex> lock(g_lock);
        request->state = OSTREL_REQ_BUILT;
        return rc == ERR_GENERIC || rc == 268435455 ? -1 : rc;
    }
    // Events may arrive before this line, but they find the request by its pointer. The id is
    // needed for cancelling and for ostrel_cancel_action.
    request->http_id = id;
    if (http_id != nullptr) *http_id = id;
    return 0;
}

}  // namespace

int32_t ostrel_send(OSTREL_REQUEST* request, uint32_t* http_id, int32_t counting_tag) {
    if (g_client == nullptr || request == nullptr) return ERR_GENERIC;
    const char* server = server_for(request->type);
    char header[256] = "";
    if (request->has_header_line) std::snprintf(header, sizeof header, "%s", request->header_line);
    // The play URL command also carries the session id. It is joined to an existing header line
    // with a line break, so "A: 1" becomes two lines, "A: 1" and "Cookie: Sessionid=...".
    if (request->type == OSTREL_REQ_PLAY_URL) {
        const size_t n = std::strlen(header);
        std::snprintf(header + n, sizeof header - n, "%sCookie: Sessionid=%s", n != 0 ? "\r\n" : "",
                      g_client->session_id);
    }
    OZ_HTTP_REQUEST http{};
    http.url = server;
    http.url_len = static_cast<uint32_t>(std::strlen(server));
    http.cookie = header[0] != '\0' ? header : nullptr;
    http.cookie_len = static_cast<uint32_t>(std::strlen(header));
    http.body = reinterpret_cast<const char*>(request->body);
    http.body_len = request->body_len;
    http.content_length = request->body_len;
    http.gzip_body = request->compressed;
    http.accept_gzip = request->compressed;
    http.recv_buf = reinterpret_cast<char*>(request->recv_buf);
    http.recv_buf_len = OSTREL_BUFFER_SIZE;
    request->recv_capacity = OSTREL_BUFFER_SIZE;
    http.callback = ostrel_http_post_event;
    http.user_data = request;
    http.timeout_s = kPostTimeoutS;
    http.priority = counting_tag;
    http.own_host_only = 1;  // commands go to the server of their setting and nowhere else
    return start_request(request, &http, true, http_id);
}

int32_t ostrel_send_get(OSTREL_REQUEST* request) {
    if (g_client == nullptr || request == nullptr) return ERR_GENERIC;
    uint32_t timeout = 0;
    uint32_t own_host_only = 0;
    if (request->type == OSTREL_REQ_PAGE_DETECT) {
        timeout = kPageGetTimeoutS;  // the caller's page, wherever it leads
    } else if (request->type == OSTREL_REQ_REGEX_RULES || request->type == OSTREL_REQ_STRING_RULES) {
        timeout = kPostTimeoutS;
        own_host_only = 1;  // rule files only from the configuration host
    } else {
        return ERR_GENERIC;
    }
    OZ_HTTP_REQUEST http{};
    http.url = request->cmd.url;
    http.url_len = static_cast<uint32_t>(strnlen(request->cmd.url, sizeof request->cmd.url - 1));
    http.recv_buf = reinterpret_cast<char*>(request->recv_buf);
    http.recv_buf_len = OSTREL_BUFFER_SIZE;
    request->recv_capacity = OSTREL_BUFFER_SIZE;
    http.callback = ostrel_http_get_event;
    http.user_data = request;
    http.timeout_s = timeout;
    http.priority = -1;
    http.own_host_only = own_host_only;
    const int32_t rc = start_request(request, &http, false, nullptr);
    // The request is marked as failed but is neither freed nor pending, so the pickup timer will
    // not deliver it; the caller has to act on the result.
    if (rc != 0) {
        request->result = rc;
        request->state = OSTREL_REQ_FAILED;
    }
    return rc;
}

// Takes over the request in both cases: an error frees it here, and after a success it belongs to
// the pending list. The action id is the HTTP id.
int32_t ostrel_send_request(OSTREL_REQUEST* request, int32_t counting_tag, uint32_t* action_id) {
    uint32_t id = 0;
    const int32_t rc = ostrel_send(request, &id, counting_tag);
    if (rc != 0) {
        ostrel_request_done(request);
        return rc;
    }
    if (action_id != nullptr) *action_id = id;
    return 0;
}

int32_t ostrel_cancel_action(uint32_t action_id) {
    if (g_client == nullptr) return ERR_GENERIC;
    OSTREL_REQUEST* found = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        for (OSTREL_REQUEST* r : g_client->pending) {
            // A request the engine has not accepted has HTTP id 0, so action id 0 must match
            // nothing. The match is dropped after the loop because drop_request takes g_lock
            // again.
            if (r->http_id == action_id && action_id != 0) {
                found = r;
                break;
            }
        }
    }
    if (found != nullptr) {
        drop_request(found);
        stop_pickup_when_idle();
    }
    return 0;
}

// The given request is left as it was and still belongs to the caller. The copy has its own reply
// file and goes to the pending list, so *sent is only a borrowed pointer.
int32_t ostrel_resend(const OSTREL_REQUEST* request, int32_t counting_tag, OSTREL_REQUEST** sent) {
    OSTREL_REQUEST* copy = ostrel_request_alloc(request->type);
    if (copy == nullptr) return ERR_OUT_OF_MEMORY;
    copy->compressed = request->compressed;
    copy->has_header_line = request->has_header_line;
    std::memcpy(copy->header_line, request->header_line, sizeof copy->header_line);
    copy->cmd = request->cmd;
    std::memcpy(copy->body, request->body, request->body_len);
    uint32_t len = request->body_len;
    // the sealed packet is opened and sealed again under the next sequence number
    int32_t rc = ostrel_cmd_open(copy->body, &len);
    if (rc == 0) {
        const uint32_t seq = ostrel_next_sequence();
        // The length field leaves out the header: a packet of the header and 100 bytes gets 100 at
        // offset 8, and the new sequence number goes to offset 4.
        const uint32_t plain = len - OSTREL_CMD_HEADER_SIZE;
        std::memcpy(copy->body + 4, &seq, 4);
        std::memcpy(copy->body + 8, &plain, 4);
        rc = ostrel_cmd_seal(copy->body, &len, OSTREL_BUFFER_SIZE);
    }
    if (rc != 0) {
        ostrel_request_done(copy);
        return ERR_GENERIC;
    }
    copy->body_len = len;
    copy->retry = 0;
    uint32_t id = 0;
    rc = ostrel_send(copy, &id, counting_tag);
    if (rc != 0) {
        ostrel_request_done(copy);
        return rc;
    }
    if (sent != nullptr) *sent = copy;
    return 0;
}

// A reply longer than from_file_over is read back from its file, any other from the receive
// buffer: with 1000, a reply of 1000 bytes comes from the buffer and one of 1001 from the file.
// from_file_over should not exceed the receive capacity, as a longer reply taken from the buffer
// is refused. *body is valid only as long as the buffer it points into.
int32_t ostrel_open_reply(OSTREL_REQUEST* request, uint32_t from_file_over, OSTREL_CMD_HEADER* header,
                          const uint8_t** body, uint32_t* body_len, uint8_t** owned) {
    *owned = nullptr;
    uint8_t* packet = request->recv_buf;
    uint32_t length = request->received;
    uint8_t* file_data = nullptr;
    if (request->received > from_file_over) {
        // An open descriptor means that the reply has not ended, and its bytes are still under the
        // .tmp name.
        if (request->reply_fd >= 0) return ERR_GENERIC;
        const int fd = ::open(request->reply_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return OSTREL_ERR_REPLY_FILE_MISSING;
        void* mem = nullptr;
        if (pw_malloc(request->received, &mem) != 0 || mem == nullptr) {
            ::close(fd);
            return ERR_OUT_OF_MEMORY;
        }
        file_data = static_cast<uint8_t*>(mem);
        uint32_t done = 0;
        while (done < request->received) {
            const ssize_t n = ::pread(fd, file_data + done, request->received - done, done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<uint32_t>(n);
        }
        ::close(fd);
        if (done != request->received) {
            pw_free(file_data);
            return OSTREL_ERR_REPLY_FILE_READ;
        }
        packet = file_data;
    } else if (length > request->recv_capacity) {
        return ERR_GENERIC;
    }
    uint8_t* inflated = nullptr;
    int32_t rc = ostrel_cmd_open_reply(packet, length, header, body, body_len, &inflated);
    if (rc != 0) {
        pw_free(file_data);
        return rc;
    }
    // An inflated body no longer needs the file's bytes, so they are freed at once. *owned is the
    // buffer the caller releases after its last use of the body; it is null when the body lies in
    // the receive buffer.
    if (inflated != nullptr) {
        pw_free(file_data);
        *owned = inflated;
    } else {
        *owned = file_data;
    }
    return 0;
}

int32_t ostrel_http_post_event(OZ_HTTP_EVENT* event) { return on_event(event, false); }
int32_t ostrel_http_get_event(OZ_HTTP_EVENT* event) { return on_event(event, true); }
