/*
 * Signs the user in and keeps the client's task store filled, from the server or, when the network
 * or a request fails, from the user's cache file. The reply to a refresh's first page replaces the
 * store and decides how many follow-up pages are asked for; these are added strictly by offset,
 * and early ones wait in held_pages. The steps share the client's refresh_generation,
 * pages_outstanding, next_offset and refresh_in_progress, and a follow-up reply with an outdated
 * generation is dropped. A reply handler must either release its request with ostrel_request_done
 * or leave it in held_pages.
 */
#include "engine/services/ostrel_list.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "engine/manager/download_manager.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "ostrel";
constexpr uint32_t kFirstPageSize = 100;
constexpr int32_t kHttpGenericFailure = -1;
constexpr int32_t kHttpConnectionFailure = 250;

OSTREL_CLIENT* client() { return ostrel_client(); }

// ---- sending ----

// Builds and sends one task-list page; the request's action id into *action_id.
int32_t send_page(const OZR_OSTREL_LIST_PARAM& param, uint32_t offset, uint32_t count, uint32_t* action_id) {
    OSTREL_CMD_USER user{};
    int32_t rc = ostrel_cmd_user(&user);
    if (rc != 0) return rc;
    OSTREL_REQUEST* r = ostrel_request_alloc(OSTREL_REQ_TASK_LIST);
    if (r == nullptr) return ERR_OUT_OF_MEMORY;
    OSTREL_CMD_PACKET packet;
    rc = ostrel_cmd_build_task_list(&packet, ostrel_next_sequence(), &user, offset, count, param.first_value,
                                    param.second_value);
    if (rc != 0) {
        ostrel_request_done(r);
        return rc;
    }
    std::memcpy(r->body, packet.data, packet.length);
    r->body_len = packet.length;
    r->retry = 1;
    // The whole parameter block is copied, callback and user_data included, so that on_first_page
    // can use the copy as the template for follow-up pages. Its offset and count are then replaced
    // by those of this page.
    r->cmd.list = param;
    r->cmd.list.offset = offset;
    r->cmd.list.count = count;
    r->cmd.user_data = param.user_data;
    // Ties the reply to the current refresh: on_follow_up_page drops the page if the client's
    // value has moved on by then.
    r->cmd.generation = client()->refresh_generation;
    return ostrel_send_request(r, 0, action_id);
}

// ---- callbacks ----

void call_login(const OZR_OSTREL_LOGIN_PARAM* param, OZR_OSTREL_LOGIN_CALLBACK cb, void* user_data, uint32_t action_id,
                int32_t result, const OSTREL_LOGIN_REPLY* reply) {
    if (cb == nullptr) return;
    (void)param;
    OZR_OSTREL_LOGIN_RESULT rec{};
    rec.action_id = action_id;
    rec.user_data = user_data;
    rec.result = result;
    OSTREL_CLIENT* c = client();
    // Without a reply the record carries the client's cached figures, so a caller that falls back
    // to the cache file must read it before calling here. The flags then stay zero.
    if (reply != nullptr) {
        rec.flags[0] = reply->flags[0];
        rec.flags[1] = reply->flags[1];
        rec.available_space = reply->available_space;
        rec.total_space = reply->total_space;
        rec.count_a = reply->count_a;
        rec.count_b = reply->count_b;
    } else {
        rec.available_space = c->cached_available_space;
        rec.total_space = c->cached_total_space;
        rec.count_a = c->cached_counts[0];
        rec.count_b = c->cached_counts[1];
    }
    cb(&rec);
}

OZR_OSTREL_LIST_RESULT list_record(const OSTREL_REQUEST* r, int32_t result) {
    OZR_OSTREL_LIST_RESULT rec{};
    rec.action_id = r->http_id;
    rec.user_data = r->cmd.list.user_data;
    rec.result = result;
    return rec;
}

void call_list(const OSTREL_REQUEST* r, const OZR_OSTREL_LIST_RESULT& rec) {
    if (r->cmd.list.callback != nullptr) r->cmd.list.callback(&rec);
}

// ---- pages ----

bool is_first_page(const OSTREL_REQUEST* r) { return r->cmd.list.second_value == 0 && r->cmd.list.offset == 0; }

// Parses a page's reply into store: 0 or the error (nothing added then).
int32_t parse_page(OSTREL_REQUEST* r, OSTREL_TASK_STORE* store, OSTREL_LIST_REPLY* reply) {
    OSTREL_CMD_HEADER header{};
    const uint8_t* body = nullptr;
    uint32_t len = 0;
    uint8_t* owned = nullptr;
    int32_t rc = ostrel_open_reply(r, OSTREL_BUFFER_SIZE - 1, &header, &body, &len, &owned);
    if (rc == 0) rc = ostrel_cmd_read_task_list(body, len, store, reply);
    pw_free(owned);
    if (rc == 0) r->cmd.tasks_parsed = reply->tasks_read;
    return rc;
}

// A page of this refresh failed: the refresh ends, reported once.
void fail_refresh(OSTREL_REQUEST* r, OZR_OSTREL_LIST_RESULT* rec, int32_t result) {
    // The refresh state is closed before the callback runs, so a callback that starts a new
    // refresh does not get OSTREL_ERR_BUSY. The request is released last, because call_list still
    // reads it; callers must not use it afterwards.
    OSTREL_CLIENT* c = client();
    c->refresh_in_progress = false;
    c->pages_outstanding = 0;
    ++c->refresh_generation;  // pages of this refresh still on their way are dropped
    rec->result = result;
    if (!c->first_failure_reported) {
        c->first_failure_reported = true;
        call_list(r, *rec);
    }
    ostrel_free_held_pages();
    ostrel_request_done(r);
}

// Replaces the store, then either finishes or asks for all remaining pages in one loop. The
// callback, if set, runs once after that loop, so its result also tells whether the follow-up
// pages could be sent.
void on_first_page(OSTREL_REQUEST* r) {
    OSTREL_CLIENT* c = client();
    OZR_OSTREL_LIST_RESULT rec = list_record(r, 0);
    int32_t result = 0;
    c->pages_outstanding = 0;
    if (r->http_status != 0 && r->http_status != 200) {
        result = static_cast<int32_t>(r->http_status);
    } else {
        // read aside, so that a reply that does not read leaves the store as it was
        OSTREL_TASK_STORE fresh;
        OSTREL_LIST_REPLY reply{};
        result = parse_page(r, &fresh, &reply);
        if (result == 0) {
            // The old entries are freed before the swap, because the store holds plain pointers.
            // Both containers must move together, since an entry has to be present in tasks and in
            // order.
            ostrel_task_clear(&c->store);
            std::swap(c->store.tasks, fresh.tasks);
            std::swap(c->store.order, fresh.order);
            const uint32_t total = reply.total_tasks;
            ostrel_set_space_info(total + 1, total, reply.total_space, reply.available_space);
            rec.total_tasks = total;
            rec.tasks_received = reply.tasks_read;
            rec.total_space = reply.total_space;
            rec.available_space = reply.available_space;
            if (total <= kFirstPageSize) {
                ostrel_write_task_list_cache();
            } else {
                // The page size grows in steps of 100 until total / size is at most 5, which
                // limits the number of requests. With 1250 tasks, 100 gives 12 and 200 gives 6, so
                // size becomes 300; pages is then (1250 - 100 + 299) / 300 = 4, at offsets 100,
                // 400, 700 and 1000.
                uint32_t size = 100;
                while (total / size > 5) size += 100;
                const uint32_t pages = (total - kFirstPageSize + size - 1) / size;
                c->page_size = size;
                c->next_offset = kFirstPageSize;
                c->first_failure_reported = false;
                for (uint32_t i = 0; i < pages; ++i) {
                    const int32_t rc = send_page(r->cmd.list, kFirstPageSize + i * size, size, nullptr);
                    if (rc != 0) {
                        // a list with a page that cannot be asked for cannot complete
                        LOG_WARN(kLog, "task list: page at %u not sent (%d)", kFirstPageSize + i * size, rc);
                        result = rc;
                        // Makes the replies to pages already sent count as outdated, so they
                        // cannot add to the store later.
                        ++c->refresh_generation;
                        c->pages_outstanding = 0;
                        break;
                    }
                    ++c->pages_outstanding;
                }
            }
        } else {
            LOG_WARN(kLog, "task list: first page does not read (%d)", result);
        }
        ostrel_task_clear(&fresh);
    }
    rec.result = result;
    // Zero means no follow-up page is awaited: the list fitted in one page, the reply failed or a
    // send failed.
    if (c->pages_outstanding == 0) c->refresh_in_progress = false;
    call_list(r, rec);
    ostrel_free_held_pages();
    ostrel_request_done(r);
}

// Adds a page that is next in offset order, then the held pages that follow on without a gap. With
// size 100 and next_offset 100, replies for 300 and 200 are held; the reply for 100 then adds all
// three, moves next_offset to 400 and leads to a single callback.
void on_follow_up_page(OSTREL_REQUEST* r) {
    OSTREL_CLIENT* c = client();
    OZR_OSTREL_LIST_RESULT rec = list_record(r, 0);
    const uint32_t offset = r->cmd.list.offset;
    if (r->cmd.generation != c->refresh_generation || !c->refresh_in_progress || offset < c->next_offset) {
        ostrel_request_done(r);  // a page of an ended refresh, or one already read
        return;
    }
    if (offset != c->next_offset) {
        // A second reply for an offset already held is dropped, so the held request is not
        // overwritten and lost.
        if (c->held_pages.count(offset) != 0) {
            ostrel_request_done(r);
            return;
        }
        try {
            c->held_pages[offset] = r;
        } catch (const std::bad_alloc&) {
            fail_refresh(r, &rec, ERR_OUT_OF_MEMORY);
        }
        return;
    }
    OSTREL_LIST_REPLY reply{};
    int32_t rc = parse_page(r, &c->store, &reply);
    if (rc != 0) {
        fail_refresh(r, &rec, rc);
        return;
    }
    const uint32_t size = c->page_size;
    // Counts down when a page is read, not when it arrives; held pages are still outstanding, and
    // zero means the list is complete.
    --c->pages_outstanding;
    c->next_offset = offset + size;
    uint32_t last_parsed = reply.tasks_read;
    for (auto it = c->held_pages.find(c->next_offset); it != c->held_pages.end();
         it = c->held_pages.find(c->next_offset)) {
        OSTREL_REQUEST* held = it->second;
        // Taken out of the map before it is released; otherwise ostrel_free_held_pages, which
        // fail_refresh calls, would release it a second time.
        c->held_pages.erase(it);
        OSTREL_LIST_REPLY held_reply{};
        rc = parse_page(held, &c->store, &held_reply);
        const uint32_t held_offset = held->cmd.list.offset;
        ostrel_request_done(held);
        if (rc != 0) {
            fail_refresh(r, &rec, rc);
            return;
        }
        --c->pages_outstanding;
        last_parsed = held_reply.tasks_read;
        c->next_offset = held_offset + size;
        reply.total_tasks = held_reply.total_tasks;
        reply.total_space = held_reply.total_space;
        reply.available_space = held_reply.available_space;
    }
    rec.total_tasks = reply.total_tasks;
    // Takes everything before the last page read as complete and adds that page's own count. With
    // size 100, next_offset 400 and 50 tasks in the page at 300, this is 50 + 300 = 350.
    rec.tasks_received = last_parsed + (c->next_offset - size);
    rec.total_space = reply.total_space;
    rec.available_space = reply.available_space;
    if (c->pages_outstanding == 0) {
        c->refresh_in_progress = false;
        if (r->cmd.list.callback != nullptr) {
            call_list(r, rec);
            ostrel_free_held_pages();
            ostrel_write_task_list_cache();
        }
    }
    ostrel_request_done(r);
}

}  // namespace

// ---------------------------------------------------------------- login

int32_t ostrel_login_start(const OZR_OSTREL_LOGIN_PARAM* param, uint32_t* action_id) {
    OSTREL_CLIENT* c = client();
    if (c == nullptr || c->user_id == 0) return ERR_GENERIC;
    // Offline, the callback runs inside this call, before *action_id is written. The function
    // returns 0 even if the cache does not load; the callback's result then carries
    // OSTREL_ERR_NO_NETWORK.
    if (!ostrel_network_usable()) {
        const int32_t rc = ostrel_read_task_list_cache();
        call_login(param, param->callback, param->user_data, OSTREL_ACTION_AT_ONCE, rc == 0 ? 0 : OSTREL_ERR_NO_NETWORK,
                   nullptr);
        if (action_id != nullptr) *action_id = OSTREL_ACTION_AT_ONCE;
        return 0;
    }
    OSTREL_CMD_USER user{};
    int32_t rc = ostrel_cmd_user(&user);
    if (rc != 0) return rc;
    OSTREL_REQUEST* r = ostrel_request_alloc(OSTREL_REQ_LOGIN);
    if (r == nullptr) return ERR_OUT_OF_MEMORY;
    OSTREL_CMD_PACKET packet;
    rc = ostrel_cmd_build_login(&packet, ostrel_next_sequence(), &user);
    if (rc != 0) {
        ostrel_request_done(r);
        return rc;
    }
    std::memcpy(r->body, packet.data, packet.length);
    r->body_len = packet.length;
    r->cmd.user_data = param->user_data;
    r->cmd.callback = reinterpret_cast<void*>(param->callback);
    rc = ostrel_send_request(r, 0, action_id);
    if (rc == 0) c->login_in_progress = true;
    return rc;
}

void ostrel_on_login_reply(OSTREL_REQUEST* r) {
    OSTREL_CLIENT* c = client();
    c->login_in_progress = false;
    OSTREL_LOGIN_REPLY reply{};
    // Stays 0 if the transfer failed, as the body is then not opened; r->result carries that error
    // into ostrel_cmd_reply_result.
    int32_t reader = 0;
    if (r->result == 0) {
        OSTREL_CMD_HEADER header{};
        const uint8_t* body = nullptr;
        uint32_t len = 0;
        uint8_t* owned = nullptr;
        reader = ostrel_open_reply(r, UINT32_MAX, &header, &body, &len, &owned);
        if (reader == 0) reader = ostrel_cmd_read_login(body, len, &reply);
        pw_free(owned);
    }
    int32_t result = ostrel_cmd_reply_result(r->result, reader, r->http_status, false);
    auto cb = reinterpret_cast<OZR_OSTREL_LOGIN_CALLBACK>(r->cmd.callback);
    if (result == 0) {
        ostrel_set_space_info(reply.count_a, reply.count_b, reply.total_space, reply.available_space);
        call_login(nullptr, cb, r->cmd.user_data, r->http_id, 0, &reply);
    } else {
        LOG_INFO(kLog, "sign-in failed (%d); the cached list is used", result);
        // A cache file that loads turns the failed sign-in into a success for the callback. An
        // empty one does not, because OSTREL_ERR_CACHE_EMPTY is not 0.
        if (ostrel_read_task_list_cache() == 0) result = 0;
        call_login(nullptr, cb, r->cmd.user_data, r->http_id, result, nullptr);
    }
    ostrel_request_done(r);
}

// ---------------------------------------------------------------- task list

int32_t ostrel_refresh_task_list(const OZR_OSTREL_LIST_PARAM* param, uint32_t* action_id) {
    OSTREL_CLIENT* c = client();
    if (c == nullptr || c->user_id == 0) return ERR_GENERIC;
    if (c->refresh_in_progress) return OSTREL_ERR_BUSY;
    if (!ostrel_network_usable()) {
        // Read for its side effects: it fills the store and the cached figures copied below. The
        // record reports OSTREL_ERR_NO_NETWORK even if the cache loads.
        const int32_t rc = ostrel_read_task_list_cache();
        (void)rc;
        OZR_OSTREL_LIST_RESULT rec{};
        rec.action_id = OSTREL_ACTION_AT_ONCE;
        rec.user_data = param->user_data;
        rec.result = OSTREL_ERR_NO_NETWORK;
        rec.total_tasks = c->cached_counts[0];
        rec.tasks_received = c->cached_counts[1];
        rec.total_space = c->cached_total_space;
        rec.available_space = c->cached_available_space;
        if (param->callback != nullptr) param->callback(&rec);
        if (action_id != nullptr) *action_id = OSTREL_ACTION_AT_ONCE;
        return 0;
    }
    ++c->refresh_generation;
    c->pages_outstanding = 0;
    ostrel_free_held_pages();
    // A refresh from the start asks for 100 tasks whatever param->count says, because
    // on_first_page computes the follow-up offsets from that size.
    const uint32_t count = param->offset == 0 ? kFirstPageSize : param->count;
    const int32_t rc = send_page(*param, param->offset, count, action_id);
    if (rc == 0) c->refresh_in_progress = true;
    return rc;
}

void ostrel_on_task_list_reply(OSTREL_REQUEST* r) {
    OSTREL_CLIENT* c = client();
    OZR_OSTREL_LIST_RESULT rec = list_record(r, r->result);
    const int32_t end = r->result;
    if (end != 0) {
        // Only these two failures are tried again, and only while the request's retry flag is set.
        // After a successful resend no callback runs for the old request; if the resend fails, its
        // error replaces the original result.
        if ((end == kHttpGenericFailure || end == kHttpConnectionFailure) && r->retry) {
            OSTREL_REQUEST* again = nullptr;
            const int32_t rc = ostrel_resend(r, 0, &again);
            if (rc == 0) {
                ostrel_request_done(r);
                return;
            }
            rec.result = rc;
        }
        if (!is_first_page(r)) {
            if (r->cmd.generation != c->refresh_generation) {
                ostrel_request_done(r);
                return;
            }
            fail_refresh(r, &rec, rec.result);
            return;
        }
        // Loaded before the callback, so that the callback finds the cached tasks in the store.
        // Tasks already there stay, as the load does not clear it.
        ostrel_read_task_list_cache();
        c->refresh_in_progress = false;
        c->pages_outstanding = 0;
        call_list(r, rec);
        ostrel_request_done(r);
        return;
    }
    if (is_first_page(r)) {
        on_first_page(r);
    } else {
        on_follow_up_page(r);
    }
}

// ---------------------------------------------------------------- cache

int32_t ostrel_task_list_cache_path(uint64_t user_id, char* out, uint32_t size) {
    return ostrel_list_cache_path(ozr_get_system_path(), user_id, out, size);
}

int32_t ostrel_write_task_list_cache(void) {
    OSTREL_CLIENT* c = client();
    if (c == nullptr || c->user_id == 0) return ERR_INVALID_ARGUMENT;
    char path[1024];
    int32_t rc = ostrel_task_list_cache_path(c->user_id, path, sizeof path);
    if (rc != 0) return rc;
    const uint64_t total = c->cached_total_space;
    const uint64_t available = total != 0 ? c->cached_available_space : 0;
    rc = ostrel_write_list_cache(&c->store, path, total, available);
    if (rc != 0) LOG_WARN(kLog, "list cache not written (%d)", rc);
    return rc;
}

int32_t ostrel_read_task_list_cache(void) {
    OSTREL_CLIENT* c = client();
    if (c == nullptr || c->user_id == 0) return OSTREL_ERR_NO_USER;
    char path[1024];
    int32_t rc = ostrel_task_list_cache_path(c->user_id, path, sizeof path);
    if (rc != 0) return rc;
    uint64_t total = 0;
    uint64_t available = 0;
    uint32_t count = 0;
    rc = ostrel_read_list_cache(&c->store, path, &total, &available, &count);
    // An empty cache is still a valid one: its zero count and its space figures are taken over,
    // and the code is passed on to the caller.
    if (rc == 0 || rc == OSTREL_ERR_CACHE_EMPTY) ostrel_set_space_info(count, count, total, available);
    return rc;
}

void ostrel_free_held_pages(void) {
    OSTREL_CLIENT* c = client();
    if (c == nullptr) return;
    for (auto& [offset, request] : c->held_pages) ostrel_request_done(request);
    c->held_pages.clear();
}
