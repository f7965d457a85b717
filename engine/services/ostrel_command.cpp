/*
 * Sends the offline-space commands (create, restart, delete, delay, batch query, overdue list,
 * flux) and deals with their replies. An operation checks user, network and jump key, has the
 * packet encoded into a new request, saves in r->cmd what the reply will need, and passes the
 * request to ostrel_send_request. The reply comes back through ostrel_on_command_reply, which
 * picks a handler by request type; the handler decodes the body, updates the client's task store,
 * calls the caller's callback and releases the request. The parameters of r->cmd must therefore be
 * set before sending. Both halves share the client's store and its expired_in_progress flag.
 */
#include "engine/services/ostrel_command.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "engine/manager/oz_api.h"
#include "engine/manager/ozr_engine.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/url.h"
#include "engine/services/ostrel_detect.h"
#include "engine/services/ostrel_list.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "ostrel";
// Given as from_file_over for replies expected in the request's own buffer: no 32-bit length can
// exceed it.
constexpr uint32_t kAlwaysFromBuffer = UINT32_MAX;

OSTREL_CLIENT* client() { return ostrel_client(); }

// The checks every command makes first: a user, a network, a jump key.
int32_t precheck(OSTREL_CMD_USER* user) {
    OSTREL_CLIENT* c = client();
    // A user id of 0 counts as not logged in. This test comes first so that the network and key
    // checks run only for a real user.
    if (c == nullptr || c->user_id == 0) return ERR_GENERIC;
    if (!ostrel_network_usable()) return OSTREL_ERR_NO_NETWORK;
    return ostrel_cmd_user(user);
}

// A request of a type holding the built packet; null without memory.
template <typename Build>
int32_t build_request(uint32_t type, Build build, OSTREL_REQUEST** out) {
    // On success *out belongs to the caller; on failure the request has already been released here
    // and *out is left as it was, so callers just return the code.
    OSTREL_REQUEST* r = ostrel_request_alloc(type);
    if (r == nullptr) return ERR_OUT_OF_MEMORY;
    // The packet holds a 16384-byte body, so it is built on the heap and not on the stack.
    auto* packet = new (std::nothrow) OSTREL_CMD_PACKET;
    if (packet == nullptr) {
        ostrel_request_done(r);
        return ERR_OUT_OF_MEMORY;
    }
    // The builders take their sequence number inside this call, so no number is used up when one
    // of the allocations above fails.
    const int32_t rc = build(packet);
    if (rc == 0) {
        std::memcpy(r->body, packet->data, packet->length);
        r->body_len = packet->length;
    }
    delete packet;
    if (rc != 0) {
        ostrel_request_done(r);
        return rc;
    }
    *out = r;
    return 0;
}

// Fills the part common to delete, delay and batch query. days_left is not touched: it stays 0
// from the caller's initializer unless on_delay sets it.
void fill_action(OZR_OSTREL_ACTION_RESULT* rec, const OSTREL_REQUEST* r, int32_t result) {
    rec->action_id = r->http_id;
    rec->user_data = r->cmd.user_data;
    rec->result = result;
}

// Opens the reply and gives its plain body to read. The result is that of the opening, or of read
// once the opening succeeded; ostrel_cmd_reply_result then merges it with the transport and HTTP
// codes.
template <typename Reader>
int32_t read_reply(OSTREL_REQUEST* r, uint32_t from_file_over, Reader read) {
    // After a transport failure there is no body to read. 0 is returned because the handlers pass
    // r->result to ostrel_cmd_reply_result separately, where it comes before the reader's result.
    if (r->result != 0) return 0;
    OSTREL_CMD_HEADER header{};
    const uint8_t* body = nullptr;
    uint32_t len = 0;
    uint8_t* owned = nullptr;
    int32_t rc = ostrel_open_reply(r, from_file_over, &header, &body, &len, &owned);
    if (rc == 0) rc = read(body, len);
    // body may point into owned, so it is freed only after read has run; a reader must copy
    // whatever it wants to keep.
    pw_free(owned);
    return rc;
}

bool transport_failed(const OSTREL_REQUEST* r) { return r->result != 0; }

// A command with the retry flag that failed in transport goes once more;
// true when the second request took over (the first is then done).
bool retried(OSTREL_REQUEST* r, int32_t counting_tag, int32_t* result) {
    // Leaves *result untouched, so a handler that started it at 0 goes on to read the reply or
    // report the transport error.
    if (!transport_failed(r) || !r->retry) return false;
    const int32_t rc = ostrel_resend(r, counting_tag, nullptr);
    if (rc == 0) {
        // The callback is not called for the first request; the handler returns at once and the
        // answer is left to the second one.
        ostrel_request_done(r);
        return true;
    }
    *result = rc;
    // The resend itself failed: *result is now non-zero, so the handler skips reading and reports
    // this code through the callback.
    return false;
}

// ---- handlers ----

void on_delete(OSTREL_REQUEST* r) {
    int32_t result = 0;
    if (retried(r, -1, &result)) return;
    if (result == 0) {
        const int32_t reader =
            read_reply(r, kAlwaysFromBuffer, [](const uint8_t* b, uint32_t n) { return ostrel_cmd_read_delete(b, n); });
        result = ostrel_cmd_reply_result(r->result, reader, r->http_status, false);
    }
    // The local copy goes only once the service has confirmed the delete, and before the callback,
    // which therefore sees the store without the task.
    if (result == 0) ostrel_task_remove(&client()->store, r->cmd.task_id);
    OZR_OSTREL_ACTION_RESULT rec{};
    fill_action(&rec, r, result);
    if (auto cb = reinterpret_cast<OZR_OSTREL_ACTION_CALLBACK>(r->cmd.callback)) cb(&rec);
    ostrel_request_done(r);
}

void on_delay(OSTREL_REQUEST* r) {
    int32_t result = 0;
    if (retried(r, -1, &result)) return;
    OSTREL_DELAY_REPLY reply{};
    if (result == 0) {
        const int32_t reader = read_reply(r, kAlwaysFromBuffer, [&reply](const uint8_t* b, uint32_t n) {
            return ostrel_cmd_read_delay(b, n, &reply);
        });
        result = ostrel_cmd_reply_result(r->result, reader, r->http_status, false);
    }
    OZR_OSTREL_ACTION_RESULT rec{};
    fill_action(&rec, r, result);
    if (result == 0) {
        // The task may have left the store while the request was under way. The new days_left
        // still goes to the caller in that case; only the local update is skipped.
        if (OSTREL_TASK_ENTRY* e = ostrel_find_task(&client()->store, r->cmd.task_id)) {
            e->info.days_left = reply.days_left;
        }
        rec.days_left = reply.days_left;
    }
    if (auto cb = reinterpret_cast<OZR_OSTREL_ACTION_CALLBACK>(r->cmd.callback)) cb(&rec);
    ostrel_request_done(r);
}

void on_commit(OSTREL_REQUEST* r) {
    int32_t result = 0;
    // The counting tag must match the one of the first send: 0 for both commits, -1 for delete and
    // delay.
    if (retried(r, 0, &result)) return;
    OSTREL_COMMIT_REPLY reply{};
    OSTREL_TASK_ENTRY* entry = nullptr;
    const bool bt = r->type == OSTREL_REQ_COMMIT_BT;
    if (result == 0) {
        // Both readers fill the same reply and entry, but they differ in the size limit for
        // reading from the buffer. The BitTorrent reader also needs bt_sent, which was saved when
        // the request was built.
        const int32_t reader =
            bt ? read_reply(r, OSTREL_BUFFER_SIZE,
                            [&](const uint8_t* b, uint32_t n) {
                                return ostrel_cmd_read_commit_bt(b, n, &r->cmd.bt_sent, &reply, &entry);
                            })
               : read_reply(r, kAlwaysFromBuffer,
                            [&](const uint8_t* b, uint32_t n) { return ostrel_cmd_read_commit(b, n, &reply, &entry); });
        result = ostrel_cmd_reply_result(r->result, reader, r->http_status, false);
    }
    OSTREL_CLIENT* c = client();
    // The space figures and the store change only for a commit that succeeded and gave a task;
    // otherwise both stay as they were.
    if (result == 0 && entry != nullptr) {
        ostrel_set_space_info(static_cast<uint32_t>(reply.count_a), static_cast<uint32_t>(reply.count_b),
                              reply.total_space, reply.available_space);
        // On success the store takes over the entry; on failure it is still ours and is freed.
        // Either way the pointer is cleared next, so that the ostrel_task_free after this block
        // cannot free it a second time.
        if (ostrel_task_prepend(&c->store, entry) != 0) ostrel_task_free(entry);
        entry = nullptr;
        // A commit by content id has an empty link and so no resource to mark. The link compared
        // here is the form prepare_link left, not the caller's text.
        if (!bt && r->cmd.commit.link[0] != '\0') ostrel_resource_mark_added(r->cmd.commit.link);
    }
    // Frees an entry the reader made when the merged result is still an error, for example because
    // of a bad HTTP status.
    ostrel_task_free(entry);
    OZR_OSTREL_CREATE_RESULT rec{};
    rec.action_id = r->http_id;
    rec.user_data = r->cmd.user_data;
    rec.result = result;
    // On an error the caller gets only the action id, user data and result; the remaining fields
    // stay zero.
    if (result == 0) {
        rec.available_space = reply.available_space;
        rec.total_space = reply.total_space;
        rec.count_a = reply.count_a;
        rec.count_b = reply.count_b;
        rec.figure = reply.figure;
        std::memcpy(rec.figures, reply.figures, sizeof rec.figures);
        rec.task_id = reply.task_id;
        rec.size = reply.size;
        rec.state = reply.state;
        rec.type = reply.type;
        rec.progress = reply.progress;
    }
    if (auto cb = reinterpret_cast<OZR_OSTREL_CREATE_CALLBACK>(r->cmd.callback)) cb(&rec);
    ostrel_request_done(r);
}

void on_expired(OSTREL_REQUEST* r) {
    OSTREL_EXPIRED_REPLY reply{};
    // This command has no retry: a transport failure goes straight to the callback as the result.
    const int32_t reader = read_reply(r, OSTREL_BUFFER_SIZE - 1, [&](const uint8_t* b, uint32_t n) {
        return ostrel_cmd_read_expired_list(b, n, r->cmd.kind, &client()->store, &reply);
    });
    OZR_OSTREL_OVERDUE_RESULT rec{};
    rec.action_id = r->http_id;
    rec.user_data = r->cmd.user_data;
    rec.result = ostrel_cmd_reply_result(r->result, reader, r->http_status, false);
    // Copied whatever the result is. After a transport failure no reader has run, so it is 0.
    rec.expired_count = reply.expired_count;
    if (auto cb = reinterpret_cast<OZR_OSTREL_OVERDUE_CALLBACK>(r->cmd.callback)) cb(&rec);
    // Cleared only after the callback, so a callback that asks for another refresh gets
    // OSTREL_ERR_BUSY. It must be cleared on failures too, or no later refresh could start.
    client()->expired_in_progress = false;
    ostrel_request_done(r);
}

void on_batch(OSTREL_REQUEST* r) {
    int32_t trailing = 0;
    const int32_t reader = read_reply(r, OSTREL_BUFFER_SIZE - 1, [&](const uint8_t* b, uint32_t n) {
        return ostrel_cmd_read_batch_query(b, n, &client()->store, &trailing);
    });
    OZR_OSTREL_ACTION_RESULT rec{};
    int32_t result = ostrel_cmd_reply_result(r->result, reader, r->http_status, false);
    // The trailing result counts only when transport, reader and HTTP status are all good. The
    // tasks read may by then be in the store, so a non-zero result here does not mean that nothing
    // was updated.
    if (result == 0) result = trailing;
    fill_action(&rec, r, result);
    if (auto cb = reinterpret_cast<OZR_OSTREL_ACTION_CALLBACK>(r->cmd.callback)) cb(&rec);
    ostrel_request_done(r);
}

void on_flux(OSTREL_REQUEST* r) {
    OSTREL_FLUX_REPLY reply{};
    const int32_t reader = read_reply(r, kAlwaysFromBuffer, [&](const uint8_t* b, uint32_t n) {
        return ostrel_cmd_read_take_off_flux(b, n, &reply);
    });
    OZR_OSTREL_FLUX_RESULT rec{};
    rec.action_id = r->http_id;
    rec.user_data = r->cmd.user_data;
    // The last argument selects the flux mapping of result codes, which differs from that of the
    // other commands.
    rec.result = ostrel_cmd_reply_result(r->result, reader, r->http_status, true);
    // Both ids are returned on failure as well, so the caller can tell which file the answer
    // concerns.
    rec.task_id = r->cmd.task_id;
    rec.file_id = r->cmd.file_id;
    if (rec.result == 0) {
        rec.figures[0] = reply.figures[0];
        rec.figures[1] = reply.figures[1];
    }
    if (auto cb = reinterpret_cast<OZR_OSTREL_FLUX_CALLBACK>(r->cmd.callback)) cb(&rec);
    ostrel_request_done(r);
}

// ---- commit by link: the link checked and put in its sending form ----

int32_t prepare_link(OZR_OSTREL_CREATE_PARAM* p) {
    // Rewrites link and name in place, so p must be a private copy. On 0 the link is in its
    // sending form or empty, a name is present, and no matching task was found in the store.
    char* link = p->link;
    // The arrays come from the caller as raw bytes. The string calls below rely on a terminator,
    // so one is forced into the last place of both.
    link[sizeof p->link - 1] = '\0';
    p->name[sizeof p->name - 1] = '\0';
    if (link[0] == '\0') {
        // Without a link the commit goes by content id, so an unset cid leaves nothing to commit.
        if (!hash20_is_set(p->cid)) return ERR_INVALID_ARGUMENT;
        OZR_OSTREL_URL_PARAM q{};
        q.kind = 2;
        hex_encode(p->cid, 20, q.hash_text, sizeof q.hash_text);
        uint64_t id = 0;
        // 0 from the lookup means that a task with this hash was found; the id itself is not
        // needed.
        if (ostrel_find_task_by_url(&client()->store, &q, &id) == 0) return OSTREL_ERR_TASK_EXISTS;
    } else if (std::strncmp(link, "ed2k://", 7) == 0) {
        if (std::strncmp(link, "ed2k://%7", 9) == 0) {
            std::string text(link);
            // The search goes on at at + 1, which steps over both a bar just written and a "%7"
            // followed by some other character, so the loop always moves forward.
            for (size_t at = text.find("%7"); at != std::string::npos; at = text.find("%7", at + 1)) {
                if (at + 2 < text.size() && (text[at + 2] == 'C' || text[at + 2] == 'c')) text.replace(at, 3, "|");
            }
            // Each replacement turns three characters into one, so the text can only get shorter
            // and still fits.
            std::snprintf(link, sizeof p->link, "%s", text.c_str());
        }
        const size_t n = std::strlen(link);
        if (link[n - 1] != '/') {
            char* bar = std::strrchr(link, '|');
            if (bar == nullptr) return OSTREL_ERR_BAD_LINK;
            // The slash and the terminator go to the two places after the bar, so the bar's index
            // plus 2 must still lie inside the array.
            if (static_cast<size_t>(bar - link) + 2 >= sizeof p->link) return OSTREL_ERR_BAD_LINK;
            bar[1] = '/';
            bar[2] = '\0';
        }
        OZR_ED2K_LINK_INFO info{};
        const int32_t rc = ozr_engine_parse_ed2k_link(link, &info);
        if (rc != 0) return rc;
        // A name given by the caller wins; otherwise the link supplies one, cut to 255 characters.
        if (p->name[0] == '\0') std::snprintf(p->name, sizeof p->name, "%.*s", 255, info.name);
    } else if (std::strncmp(link, "kelvash://", 10) != 0) {
        // Parsed only to reject a malformed address; info is not used. Links with the kelvash
        // scheme skip this check and go on as they are.
        URL_INFO info{};
        const int32_t rc = url_parse(link, static_cast<uint32_t>(std::strlen(link)), &info);
        if (rc != 0) return rc;
    }
    // Looks for a task already made from this link. It runs after the rewriting above, so that an
    // escaped or unclosed ed2k link is compared in its final form.
    if (link[0] != '\0') {
        auto* resource = new (std::nothrow) DETECT_RESOURCE();
        if (resource == nullptr) return ERR_OUT_OF_MEMORY;
        if (std::strncmp(link, "ed2k://", 7) == 0) {
            resource->link_class = 3;
        } else if (std::strncmp(link, "kelvash://", 10) == 0) {
            resource->link_class = LINK_CLASS_KELVASH;
        } else {
            resource->link_class = LINK_CLASS_HTTP_FILE;
        }
        std::snprintf(resource->url, sizeof resource->url, "%s", link);
        const int32_t held = ostrel_resource_check_added(&client()->store, resource);
        delete resource;
        // 0 means the store already holds it.
        if (held == 0) return OSTREL_ERR_TASK_EXISTS;
    }
    // Tested last because an ed2k link may have filled the name in. A duplicate without a name
    // therefore reports OSTREL_ERR_TASK_EXISTS, not a bad argument.
    if (p->name[0] == '\0') return ERR_INVALID_ARGUMENT;
    return 0;
}

template <typename Cb>
void set_callback(OSTREL_REQUEST* r, void* user_data, Cb callback) {
    // The callback's type is lost here. The handler for the request type must cast back to exactly
    // the type passed in: create for both commits, action for delete, delay and batch query, and
    // the overdue and flux types for their own requests.
    r->cmd.user_data = user_data;
    r->cmd.callback = reinterpret_cast<void*>(callback);
}

}  // namespace

// ---------------------------------------------------------------- operations

int32_t ostrel_refresh_overdue_task_list(const OZR_OSTREL_OVERDUE_PARAM* param, uint32_t* action_id) {
    OSTREL_CLIENT* c = client();
    if (c == nullptr || c->user_id == 0) return ERR_GENERIC;
    // One refresh at a time per client. This is tested before the parameter, so a null param
    // during a refresh also gives OSTREL_ERR_BUSY.
    if (c->expired_in_progress) return OSTREL_ERR_BUSY;
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    OSTREL_REQUEST* r = nullptr;
    rc = build_request(
        OSTREL_REQ_EXPIRED_LIST,
        [&](OSTREL_CMD_PACKET* p) {
            return ostrel_cmd_build_expired_list(p, ostrel_next_sequence(), &user, param->offset, param->count,
                                                 param->kind);
        },
        &r);
    if (rc != 0) return rc;
    // The reply handler needs the kind to read the list, so it travels with the request.
    r->cmd.kind = param->kind;
    set_callback(r, param->user_data, param->callback);
    rc = ostrel_send_request(r, 0, action_id);
    // Set only after a successful send: after a failed one, no reply would come to clear it and
    // later refreshes would be refused.
    if (rc == 0) c->expired_in_progress = true;
    return rc;
}

int32_t ostrel_create_task(const OZR_OSTREL_CREATE_PARAM* param, uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    // prepare_link rewrites link and name, and the caller's parameter is const, so the work is
    // done on a copy.
    auto* p = new (std::nothrow) OZR_OSTREL_CREATE_PARAM(*param);
    if (p == nullptr) return ERR_OUT_OF_MEMORY;
    rc = prepare_link(p);
    OSTREL_REQUEST* r = nullptr;
    if (rc == 0) {
        rc = build_request(
            OSTREL_REQ_COMMIT,
            [&](OSTREL_CMD_PACKET* packet) {
                OSTREL_CMD_COMMIT_PARAM cp{};
                // cp only borrows the strings of p, so p must live until build_request has
                // returned.
                cp.link = p->link;
                cp.second_text = p->second_text;
                cp.name = p->name;
                std::memcpy(cp.cid, p->cid, 20);
                std::memcpy(cp.gcid, p->gcid, 20);
                cp.size = p->size;
                cp.flag = p->flag;
                return ostrel_cmd_build_commit(packet, ostrel_next_sequence(), &user, &cp);
            },
            &r);
    }
    // build_request has released its request on failure, and after a failed prepare_link none was
    // made, so only the copy is left to free.
    if (rc != 0) {
        delete p;
        return rc;
    }
    // Keeps the prepared form, whose link on_commit marks as added.
    r->cmd.commit = *p;
    delete p;
    // Lets on_commit send the request again after a transport failure.
    r->retry = 1;
    set_callback(r, param->user_data, param->callback);
    return ostrel_send_request(r, 0, action_id);
}

int32_t ostrel_create_bt_task(const OZR_OSTREL_BT_CREATE_PARAM* param, uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    if (param == nullptr) return ERR_INVALID_ARGUMENT;
    // Filled while the packet is encoded, then copied into the request: the BitTorrent reader
    // needs the info hash and name to make the task entry.
    OSTREL_CMD_BT_SENT sent{};
    OSTREL_REQUEST* r = nullptr;
    rc = build_request(
        OSTREL_REQ_COMMIT_BT,
        [&](OSTREL_CMD_PACKET* packet) {
            OSTREL_CMD_BT_PARAM bp{};
            bp.name = param->name;
            bp.torrent_path = param->torrent_path;
            bp.link = param->link;
            bp.select_count = param->select_count;
            bp.select = param->select;
            bp.flag = param->flag;
            return ostrel_cmd_build_commit_bt(packet, ostrel_next_sequence(), &user, &bp, &client()->store, &sent);
        },
        &r);
    if (rc != 0) return rc;
    r->cmd.bt_sent = sent;
    r->retry = 1;
    set_callback(r, param->user_data, param->callback);
    return ostrel_send_request(r, 0, action_id);
}

int32_t ostrel_restart_task(uint64_t task_id, void* user_data, OZR_OSTREL_CREATE_CALLBACK callback,
                            uint32_t* action_id) {
    // The user and network checks are repeated here because the store is searched before a create
    // operation runs its own precheck, which also covers the jump key.
    OSTREL_CLIENT* c = client();
    if (c == nullptr || c->user_id == 0) return ERR_GENERIC;
    if (!ostrel_network_usable()) return OSTREL_ERR_NO_NETWORK;
    OSTREL_TASK_ENTRY* e = ostrel_find_task(&c->store, task_id);
    if (e == nullptr) return OSTREL_ERR_INVALID_TASK_ID;
    const OZR_OSTREL_TASK_INFO& t = e->info;
    // Refuses type 3 and anything above 5, such as 6, the kind used for a sub-file.
    if (t.type == 3 || t.type > 5) return OSTREL_ERR_NOT_BT_TASK;
    if (t.type == OSTREL_TYPE_BT) {
        if (t.origin_url[0] == '\0') return OSTREL_ERR_BAD_LINK;
        OZR_OSTREL_BT_CREATE_PARAM p{};
        // Copied out of the entry, so that the parameters do not point into the store while the
        // commit, which is given that same store, is being built.
        const std::string link(t.origin_url), name(t.name);
        p.link = link.c_str();
        p.name = name.c_str();
        p.flag = 1;
        p.user_data = user_data;
        p.callback = callback;
        return ostrel_create_bt_task(&p, action_id);
    }
    auto* p = new (std::nothrow) OZR_OSTREL_CREATE_PARAM();
    if (p == nullptr) return ERR_OUT_OF_MEMORY;
    std::snprintf(p->name, sizeof p->name, "%s", t.name);
    p->flag = 1;
    p->user_data = user_data;
    p->callback = callback;
    int32_t rc = 0;
    if (t.type == OSTREL_TYPE_ED2K) {
        if (t.origin_url[0] == '\0') rc = OSTREL_ERR_BAD_LINK;
        std::snprintf(p->link, sizeof p->link, "%s", t.origin_url);
    } else {
        URL_INFO info{};
        const char* chosen = nullptr;
        // The original address is preferred; the download address is used only when the original
        // is empty or does not parse.
        if (t.origin_url[0] != '\0' && url_parse(t.origin_url, pw_strlen(t.origin_url), &info) == 0) {
            chosen = t.origin_url;
        } else if (t.download_url[0] != '\0' && url_parse(t.download_url, pw_strlen(t.download_url), &info) == 0) {
            chosen = t.download_url;
        }
        if (chosen == nullptr) {
            // A content-id address is turned back into its cid, gcid and size. The link stays
            // empty, which makes prepare_link take the commit-by-content-id path.
            rc = OSTREL_ERR_BAD_LINK;
        } else if (ostrel_cid_url_parse(chosen, p->cid, p->gcid, &p->size) == 1) {
            p->link[0] = '\0';
        } else {
            std::snprintf(p->link, sizeof p->link, "%s", chosen);
        }
    }
    // Skipped when no usable link was found. ostrel_create_task works on its own copy, so p can be
    // freed right after it returns.
    if (rc == 0) rc = ostrel_create_task(p, action_id);
    delete p;
    return rc;
}

int32_t ostrel_delete_task(uint64_t task_id, uint32_t kind, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback,
                           uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    OSTREL_REQUEST* r = nullptr;
    rc = build_request(
        OSTREL_REQ_DELETE,
        [&](OSTREL_CMD_PACKET* p) {
            // The kind takes one byte on the wire, so only its low 8 bits are sent. Unlike delay,
            // delete does not look the task up first, so an id that the store does not hold is
            // sent as well.
            return ostrel_cmd_build_delete(p, ostrel_next_sequence(), &user, static_cast<uint8_t>(kind), task_id);
        },
        &r);
    if (rc != 0) return rc;
    r->cmd.task_id = task_id;
    r->cmd.kind = kind;
    r->retry = 1;
    set_callback(r, user_data, callback);
    return ostrel_send_request(r, -1, action_id);
}

int32_t ostrel_delay_task(uint64_t task_id, void* user_data, OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    // Only a task in the local store can be extended; an unknown id fails here without a request.
    if (ostrel_find_task(&client()->store, task_id) == nullptr) return OSTREL_ERR_INVALID_TASK_ID;
    OSTREL_REQUEST* r = nullptr;
    rc = build_request(
        OSTREL_REQ_DELAY,
        [&](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_delay(p, ostrel_next_sequence(), &user, task_id); }, &r);
    if (rc != 0) return rc;
    r->cmd.task_id = task_id;
    r->retry = 1;
    set_callback(r, user_data, callback);
    return ostrel_send_request(r, -1, action_id);
}

int32_t ostrel_batch_query(const uint64_t* task_ids, uint32_t count, void* user_data,
                           OZR_OSTREL_ACTION_CALLBACK callback, uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    OSTREL_REQUEST* r = nullptr;
    rc = build_request(
        OSTREL_REQ_BATCH_QUERY,
        [&](OSTREL_CMD_PACKET* p) {
            // The ids are encoded during this call and the request keeps no pointer to them, so
            // the caller may free the array once the function returns.
            return ostrel_cmd_build_batch_query(p, ostrel_next_sequence(), &user, task_ids, count);
        },
        &r);
    if (rc != 0) return rc;
    set_callback(r, user_data, callback);
    return ostrel_send_request(r, -1, action_id);
}

int32_t ostrel_take_off_flux(uint64_t task_id, uint64_t file_id, void* user_data, OZR_OSTREL_FLUX_CALLBACK callback,
                             uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = precheck(&user);
    if (rc != 0) return rc;
    OSTREL_TASK_ENTRY* e = ostrel_find_task(&client()->store, task_id);
    if (e == nullptr) return OSTREL_ERR_INVALID_TASK_ID;
    // f borrows its address and name from the store entry. That holds because the packet is built
    // below, before this function returns.
    OSTREL_CMD_FLUX_FILE f{};
    f.file_id = file_id;
    if (e->info.type == OSTREL_TYPE_BT) {
        auto it = e->files.find(file_id);
        // For a BitTorrent task the file must be named: id 0 or an id not among the entry's files
        // is refused. For other types file_id is sent as given.
        if (file_id == 0 || it == e->files.end()) return ERR_GENERIC;
        const OZR_OSTREL_BT_FILE_INFO& s = *it->second;
        f.download_url = s.download_url;
        f.name = s.name;
        std::memcpy(f.cid, s.cid, 20);
        std::memcpy(f.gcid, s.gcid, 20);
        // days_left is not set on this branch and stays 0, the value the packet expects for a
        // sub-file.
        f.kind = OSTREL_TYPE_BT_FILE;
        f.size = s.size;
        f.state = s.state;
        f.progress = s.progress;
    } else {
        const OZR_OSTREL_TASK_INFO& t = e->info;
        f.download_url = t.download_url;
        f.name = t.name;
        std::memcpy(f.cid, t.cid, 20);
        std::memcpy(f.gcid, t.gcid, 20);
        f.kind = t.type;
        f.size = t.size;
        f.days_left = t.days_left;
        f.state = t.state;
        f.progress = t.progress;
    }
    OSTREL_REQUEST* r = nullptr;
    rc = build_request(
        OSTREL_REQ_FLUX,
        [&](OSTREL_CMD_PACKET* p) { return ostrel_cmd_build_take_off_flux(p, ostrel_next_sequence(), &user, &f); }, &r);
    if (rc != 0) return rc;
    r->cmd.task_id = task_id;
    r->cmd.file_id = file_id;
    set_callback(r, user_data, callback);
    return ostrel_send_request(r, -1, action_id);
}

// Takes over the request: it is released on all paths, so r must not be used after this call.
void ostrel_on_command_reply(OSTREL_REQUEST* r) {
    switch (r->type) {
        case OSTREL_REQ_DELETE:
            on_delete(r);
            break;
        case OSTREL_REQ_DELAY:
            on_delay(r);
            break;
        case OSTREL_REQ_COMMIT:
        case OSTREL_REQ_COMMIT_BT:
            on_commit(r);
            break;
        case OSTREL_REQ_EXPIRED_LIST:
            on_expired(r);
            break;
        case OSTREL_REQ_BATCH_QUERY:
            on_batch(r);
            break;
        case OSTREL_REQ_FLUX:
            on_flux(r);
            break;
        default:
            LOG_WARN(kLog, "no command handler for request type %u", r->type);
            // With no handler the type of the callback is unknown, so it is not called; the
            // request is still released.
            ostrel_request_done(r);
            break;
    }
}
