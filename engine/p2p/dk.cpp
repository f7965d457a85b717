// DHT and Kad module: settings, managers, searches and the UDP endpoints.
#include "engine/p2p/dk.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <cstdio>
#include <cstring>

#include "engine/kernel/res_query.h"
#include "engine/p2p/bencode.h"
#include "engine/p2p/dk_dht.h"
#include "engine/p2p/dk_kad.h"
#include "engine/p2p/dk_rt.h"
#include "engine/p2p/dk_test_hooks.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "dk";
// Receive errors in a row after which an endpoint stops receiving.
constexpr uint32_t kMaxRecvErrors = 16;

// The module works on whichever state g_state points at; the test hooks can swap in others.
// g_path_source below is not part of a state and is shared by them.
DK_STATE g_default_state;
DK_STATE* g_state = &g_default_state;
OZR_SYSTEM_PATH_FN g_path_source = nullptr;

// Makes a state current for the length of a runtime callback.
class StateScope {
  public:
    // Sockets and timers call back for the state they were made under, which need not be the
    // selected one, and the code they reach finds its state through g_state. A null state leaves
    // the current one in place, and nested scopes unwind in order.
    explicit StateScope(DK_STATE* s) : saved_(g_state) {
        if (s != nullptr) g_state = s;
    }
    ~StateScope() { g_state = saved_; }
    StateScope(const StateScope&) = delete;
    StateScope& operator=(const StateScope&) = delete;

  private:
    DK_STATE* saved_;
};

// ---------------------------------------------------------------- settings

void read_int(const char* name, uint32_t* field, uint32_t def) {
    char key[96];
    std::snprintf(key, sizeof(key), "dk_setting.%s", name);
    // Preloaded with the default for a key that is not set. A negative number from the settings
    // becomes 0, as it would otherwise turn into a huge unsigned one.
    int32_t v = static_cast<int32_t>(def);
    settings_get_int(key, &v);
    *field = v < 0 ? 0 : static_cast<uint32_t>(v);
}

void read_str(const char* name, char* field, uint32_t size, const char* def) {
    char key[96];
    std::snprintf(key, sizeof(key), "dk_setting.%s", name);
    // settings_get_str is given no size, so it writes into a full SETTINGS_TEXT_SIZE buffer first;
    // the copy into the field is cut to the field's own size.
    char value[SETTINGS_TEXT_SIZE];
    std::snprintf(value, sizeof(value), "%s", def);
    settings_get_str(key, value);
    std::snprintf(field, size, "%s", value);
}

// The salt of the own ids: made once at random and kept in the engine's
// persistent settings, so that the ids stay the same across restarts.
void load_salt(DK_SETTINGS* s) {
    constexpr const char* kKey = "dk_setting._node_id_salt";
    char value[SETTINGS_TEXT_SIZE] = {0};
    settings_get_str(kKey, value);
    // A new salt is 16 bytes written as 32 hex digits. getrandom may give fewer bytes than asked,
    // hence the loop; whatever is missing after an error is filled from pw_rand.
    if (value[0] == '\0') {
        uint8_t raw[16];
        uint32_t got = 0;
        while (got < sizeof(raw)) {
            const ssize_t n = getrandom(raw + got, sizeof(raw) - got, 0);
            if (n <= 0) break;
            got += static_cast<uint32_t>(n);
        }
        for (; got < sizeof(raw); ++got) raw[got] = static_cast<uint8_t>(pw_rand());
        hex_encode(raw, sizeof(raw), value, 32);
        value[32] = '\0';
        ozr_settings_get_str(kKey, value);  // keeps a salt stored before, else stores this one
        settings_set_str(kKey, value);
    }
    std::snprintf(s->node_id_salt, sizeof(s->node_id_salt), "%s", value);
}

void load_settings(DK_SETTINGS* s) {
    std::memset(s, 0, sizeof(*s));
    // The manager timer's period in milliseconds. The idle and repeat limits below are counted in
    // its ticks: with 5000, a res_query_interval of 360 is about 30 minutes and a
    // manager_idle_count of 60 about 5.
    read_int("_time_out_interval", &s->time_out_interval, 5000);
    read_int("_ping_tick_cycle", &s->ping_tick_cycle, 12);
    read_int("_find_empty_bucket_cycle", &s->find_empty_bucket_cycle, 5);
    read_int("_empty_bucket_find_node_max_num", &s->empty_bucket_find_node_max_num, 3);
    read_int("_node_max_old_time", &s->node_max_old_time, 3);
    read_int("_once_ping_num", &s->once_ping_num, 20);
    read_int("_max_wait_ping_num", &s->max_wait_ping_num, 150);
    read_int("_can_split_max_distance", &s->can_split_max_distance, 1);
    read_int("_ping_inited_node_num", &s->ping_inited_node_num, 2);
    read_int("_res_query_interval", &s->res_query_interval, 360);
    read_int("_once_find_node_num", &s->once_find_node_num, 30);
    read_int("_find_node_from_rt_low_limit", &s->find_node_from_rt_low_limit, 16);
    read_int("_find_node_idle_count", &s->find_node_idle_count, 12);
    read_int("_find_node_retry_times", &s->find_node_retry_times, 4);
    read_int("_manager_idle_count", &s->manager_idle_count, 60);
    read_int("_root_node_interval", &s->root_node_interval, 24);
    read_int("_ping_root_node_max_times", &s->ping_root_node_max_times, 6);
    read_int("_avg_node_num", &s->avg_node_num, 128);
    read_int("_socket_packet_max_num", &s->socket_packet_max_num, 50);
    read_int("_find_node_max_num", &s->find_node_max_num, 600);
    read_int("_filter_cycle", &s->filter_cycle, 40);
    read_int("_dht_bucket_k", &s->dht_bucket_k, 8);
    read_int("_dht_bucket_max_level", &s->dht_bucket_max_level, 160);
    read_int("_dht_bucket_min_level", &s->dht_bucket_min_level, 4);
    read_str("_dht_cfg_path", s->dht_cfg_path, sizeof(s->dht_cfg_path), "dht.cfg");
    read_int("_dht_peer_save_num", &s->dht_peer_save_num, 512);
    read_int("_dht_udp_port", &s->dht_udp_port, 6881);
    read_int("_dht_get_nearest_node_max_num", &s->dht_get_nearest_node_max_num, 8);
    read_int("_dht_node_filter_low_limit", &s->dht_node_filter_low_limit, 16);
    read_int("_kad_bucket_k", &s->kad_bucket_k, 20);
    read_int("_kad_bucket_max_level", &s->kad_bucket_max_level, 128);
    read_int("_kad_bucket_min_level", &s->kad_bucket_min_level, 4);
    read_str("_kad_cfg_path", s->kad_cfg_path, sizeof(s->kad_cfg_path), "kad.cfg");
    read_int("_kad_peer_save_num", &s->kad_peer_save_num, 512);
    read_int("_kad_udp_port", &s->kad_udp_port, 4672);
    read_int("_kad_get_nearest_node_max_num", &s->kad_get_nearest_node_max_num, 50);
    read_int("_kad_node_filter_low_limit", &s->kad_node_filter_low_limit, 40);
    read_str("_dht_root_nodes", s->dht_root_nodes, sizeof(s->dht_root_nodes),
             "router1.dht.invalid:6881;router2.dht.invalid:6881;router3.dht.invalid:6881;");
    if (s->kad_bucket_k > 31) s->kad_bucket_k = 31;  // a find request asks for at most 31 contacts
    if (s->dht_bucket_k == 0) s->dht_bucket_k = 1;
    if (s->kad_bucket_k == 0) s->kad_bucket_k = 1;
    // With the defaults, 5000 * 12 * 2 / 1000 gives 120 seconds. The product is made in 64 bits
    // because large settings would overflow 32.
    s->node_ping_interval =
        static_cast<uint32_t>(static_cast<uint64_t>(s->time_out_interval) * s->ping_tick_cycle * 2 / 1000);
    load_salt(s);
}

// ---------------------------------------------------------------- pools

void destroy_pools(DK_STATE* st) {
    // Takes a partly made set as well: missing pools are null and skipped, and the cleared
    // pointers let make_pools run again.
    for (MPOOL** p : {&st->node_pool, &st->candidate_pool, &st->lookup_pool, &st->bucket_pool}) {
        if (*p != nullptr) mpool_destroy(*p);
        *p = nullptr;
    }
}

int32_t make_pools(DK_STATE* st) {
    int32_t rc = mpool_create(sizeof(DK_NODE), 512, 0, &st->node_pool);
    if (rc == 0) rc = mpool_create(sizeof(DK_CANDIDATE), 256, 0, &st->candidate_pool);
    if (rc == 0) rc = mpool_create(sizeof(DK_LOOKUP), 16, 0, &st->lookup_pool);
    if (rc == 0) rc = mpool_create(sizeof(DK_BUCKET), 64, 0, &st->bucket_pool);
    if (rc != 0) destroy_pools(st);
    return rc;
}

// ---------------------------------------------------------------- endpoint

// Datagrams and endpoints touch no module state when freed: a closing
// endpoint may outlive its module.
void datagram_free(DK_DATAGRAM* d) {
    if (d == nullptr) return;
    if (d->buffer != nullptr) pw_free(d->buffer);
    pw_free(d);
}

// Call this when no operation is pending on the socket: the receive buffer lies inside the
// endpoint and callbacks carry its address. Queued datagrams and by-name buffers are freed with
// it; the lookups in the pending map are not owned and are just forgotten.
void endpoint_free(DK_SOCKET* s) {
    if (s->sock >= 0) socket_close(s->sock);
    map_clear(&s->pending);
    void* data = nullptr;
    while (list_size(&s->send_queue) > 0 && list_pop(&s->send_queue, &data) == 0)
        datagram_free(static_cast<DK_DATAGRAM*>(data));
    while (list_size(&s->host_sends) > 0 && list_pop(&s->host_sends, &data) == 0) pw_free(data);
    pw_free(s);
}

int32_t on_recv(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, PW_SOCKADDR* from, void* user);
int32_t on_sent(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user);
int32_t on_sent_by_name(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, void* user);

int32_t start_receive(DK_SOCKET* s) {
    const int32_t rc = socket_recvfrom(s->sock, s->recv_buffer, DK_SOCKET_RECV_SIZE, on_recv, s);
    s->receiving = rc == 0 ? 1 : 0;
    if (rc != 0) LOG_WARN(kLog, "endpoint %u: receive not started (%d)", s->index, rc);
    return rc;
}

// Hands the queue's head to the socket; a send that fails at once is tried
// again, at most DK_SEND_RETRY_MAX more times, then dropped.
void send_head(DK_SOCKET* s) {
    // One send is out at a time, and its datagram stays at the head of the queue until on_sent
    // removes it. The loop goes on after an immediate failure, with the same datagram or, once
    // that has used up its retries, with the next.
    while (!s->sending && !s->closing && list_size(&s->send_queue) > 0) {
        auto* d = static_cast<DK_DATAGRAM*>(s->send_queue.sentinel.next->data);
        PW_SOCKADDR to{AF_INET, htons(d->port), d->ip};
        if (socket_sendto(s->sock, d->buffer, d->length, &to, on_sent, d) == 0) {
            s->sending = 1;
            return;
        }
        if (++d->retries > DK_SEND_RETRY_MAX) {
            list_erase(&s->send_queue, s->send_queue.sentinel.next);
            datagram_free(d);
        }
    }
}

// Frees the endpoint once the last pending operation came back during a close.
bool finish_close(DK_SOCKET* s, uint32_t pending) {
    // True means the caller must not touch the endpoint again: it is either freed or waiting for
    // its last callback.
    if (!s->closing) return false;
    if (pending == 0) endpoint_free(s);
    return true;
}

int32_t on_recv(int32_t code, uint32_t pending, char* buffer, uint32_t bytes, PW_SOCKADDR* from, void* user) {
    auto* s = static_cast<DK_SOCKET*>(user);
    // Cleared first, as finish_close may free the endpoint. The state scope comes after that check
    // because a closing endpoint may outlive the state it points to.
    s->receiving = 0;
    if (finish_close(s, pending)) return 0;
    if (code == MSG_CODE_CANCELLED) return 0;
    StateScope scope(s->state);
    if (code != 0) {
        // A failed receive (such as an ICMP error of an earlier send) does not
        // end receiving, unless errors keep coming without a datagram between.
        if (++s->recv_errors > kMaxRecvErrors) {
            // The first 16 errors in a row restart the receive; the 17th ends it, and the endpoint
            // can then still send but no longer receives.
            LOG_WARN(kLog, "endpoint %u: receiving ends after %u errors (last %d)", s->index, s->recv_errors, code);
            return 0;
        }
        start_receive(s);
        return 0;
    }
    s->recv_errors = 0;
    if (bytes == 0 || from == nullptr) {
        dk_count_dropped_packet();  // an empty datagram is dropped; receiving goes on
    } else if (s->handler != nullptr) {
        // The handler works directly in the receive buffer, so the next receive starts after it
        // returns; otherwise new data could overwrite the packet being read.
        s->handler(from->ip, ntohs(from->port), buffer, bytes);
    }
    if (!s->closing && !s->receiving) start_receive(s);
    return 0;
}

int32_t on_sent(int32_t code, uint32_t pending, char*, uint32_t, void* user) {
    auto* d = static_cast<DK_DATAGRAM*>(user);
    DK_SOCKET* s = d->endpoint;
    s->sending = 0;
    const bool head = list_size(&s->send_queue) > 0 && s->send_queue.sentinel.next->data == d;
    // retries goes up only for a failed send of an open endpoint and is shared with send_head, so
    // both kinds of failure use one limit. A datagram kept here is still the head, and send_head
    // tries it again.
    if (code == 0 || s->closing || ++d->retries > DK_SEND_RETRY_MAX) {
        if (head) list_erase(&s->send_queue, s->send_queue.sentinel.next);
        datagram_free(d);
    }
    // Comes after the datagram has left the queue, because endpoint_free frees what is still
    // queued and would free it a second time.
    if (finish_close(s, pending)) return 0;
    StateScope scope(s->state);
    send_head(s);
    return 0;
}

int32_t on_sent_by_name(int32_t, uint32_t pending, char* buffer, uint32_t, void* user) {
    auto* s = static_cast<DK_SOCKET*>(user);
    // Sends by name are not retried. The buffer is found by its address among host_sends, where it
    // was put so that a close can free it too.
    for (LIST_NODE* n = s->host_sends.sentinel.next; n != &s->host_sends.sentinel; n = n->next) {
        if (n->data == buffer) {
            list_erase(&s->host_sends, n);
            pw_free(buffer);
            break;
        }
    }
    finish_close(s, pending);
    return 0;
}

int32_t endpoint_make(uint32_t index, DK_SOCKET** out) {
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_SOCKET), &mem);
    if (rc != 0) return rc;
    auto* s = static_cast<DK_SOCKET*>(mem);
    std::memset(s, 0, sizeof(*s));
    // After the memset sock would be 0, a valid descriptor that endpoint_free would close if the
    // socket was not created.
    s->sock = -1;
    s->index = index;
    s->state = dk_state();
    s->handler = index == DK_INDEX_DHT ? dk_dht_handle_packet : dk_kad_handle_packet;
    // The map and the lists are set up before the first socket step that can fail, since
    // endpoint_free walks them.
    map_init(&s->pending, map_compare_pointer);
    list_init(&s->send_queue);
    list_init(&s->host_sends);
    rc = socket_create(&s->sock, SOCKET_TYPE_DATAGRAM);
    if (rc == 0) {
        const uint32_t port = index == DK_INDEX_DHT ? dk_settings()->dht_udp_port : dk_settings()->kad_udp_port;
        PW_SOCKADDR addr{AF_INET, htons(static_cast<uint16_t>(port)), htonl(INADDR_ANY)};
        rc = socket_bind(s->sock, &addr);
        s->local_port = ntohs(addr.port);
    }
    if (rc == 0) rc = start_receive(s);
    if (rc != 0) {
        LOG_WARN(kLog, "endpoint %u not made (%d)", index, rc);
        endpoint_free(s);
        return rc;
    }
    *out = s;
    return 0;
}

void endpoint_close(DK_SOCKET* s) {
    if (s == nullptr) return;
    uint32_t pending = 0;
    socket_pending_count(s->sock, DEVICE_TYPE_UDP, &pending);
    // Without the engine loop no completion comes back any more; during its
    // stop the drain still answers the cancellation.
    if (pending == 0 || (asyn_is_running() == 0 && asyn_is_stopping() == 0)) {
        endpoint_free(s);
        return;
    }
    // Set before the cancel so that the callbacks it causes find the endpoint closing; the last of
    // them frees it through finish_close. The caller must drop its pointer either way.
    s->closing = 1;
    socket_cancel(s->sock, DEVICE_TYPE_UDP);
}

// ---------------------------------------------------------------- searches

DK_SEARCH* find_search(DK_MANAGER* m, void* owner, LIST_NODE** node) {
    if (m == nullptr) return nullptr;
    for (LIST_NODE* n = m->searches.sentinel.next; n != &m->searches.sentinel; n = n->next) {
        auto* s = static_cast<DK_SEARCH*>(n->data);
        if (s->owner == owner) {
            if (node != nullptr) *node = n;
            return s;
        }
    }
    return nullptr;
}

void search_destroy(DK_STATE* st, DK_SEARCH* s) {
    const DK_SEARCH_OPS& ops = st->ops[s->index];
    // A finished search is stopped by search_tick, and one whose first start failed is still idle,
    // so neither is stopped here. The caller takes the search off its list first.
    if (s->state == DK_SEARCH_RUNNING && ops.stop != nullptr) ops.stop(s);
    if (s->key != nullptr) pw_free(s->key);
    s->key = nullptr;
    if (ops.free != nullptr) ops.free(s);
}

void search_tick(DK_STATE* st, DK_SEARCH* s) {
    const DK_SEARCH_OPS& ops = st->ops[s->index];
    if (s->state == DK_SEARCH_RUNNING) ops.tick(s);
    if (s->state != DK_SEARCH_FINISHED) return;
    if (s->tick_count == 0) ops.stop(s);
    // With res_query_interval 360, the tick that finishes the search stops it and sets the count
    // to 1; 360 ticks later the count is 361 and the search starts again. If that start fails, the
    // state stays finished and a new wait begins from 0.
    if (++s->tick_count > st->settings.res_query_interval) {
        if (ops.start(s) == 0) s->state = DK_SEARCH_RUNNING;
        s->tick_count = 0;
    }
}

// ---------------------------------------------------------------- managers

void manager_teardown(DK_STATE* st, uint32_t index) {
    DK_MANAGER* m = st->managers[index];
    if (m == nullptr) return;
    dk_rt_destroy(index);
    endpoint_close(m->socket);
    // The manager stays in st->managers until the end, so code run by the searches' stop functions
    // can still look it up but finds no socket. The timer is cancelled before m is freed because
    // its ticks carry m.
    m->socket = nullptr;
    void* data = nullptr;
    while (list_size(&m->searches) > 0 && list_pop(&m->searches, &data) == 0)
        search_destroy(st, static_cast<DK_SEARCH*>(data));
    if (m->timer_id != 0) asyn_cancel_timer(m->timer_id);
    st->managers[index] = nullptr;
    pw_free(m);
}

void manager_tick(DK_MANAGER* m) {
    DK_STATE* st = m->state;
    const uint32_t index = m->index;
    // The routing table rests while the manager idles: it still gets the first tick without a
    // search, when idle_count is 0, and no more until a tick has seen a search again.
    if (m->idle_count == 0) dk_rt_on_tick(dk_rt_get(index));
    for (LIST_NODE* n = m->searches.sentinel.next; n != &m->searches.sentinel; n = n->next)
        search_tick(st, static_cast<DK_SEARCH*>(n->data));
    if (list_size(&m->searches) > 0) {
        m->idle_count = 0;
    } else if (++m->idle_count > st->settings.manager_idle_count) {
        // With a limit of 60 this is the 61st tick in a row without a search. The teardown frees
        // m, so nothing may use it afterwards.
        LOG_INFO(kLog, "network %u idle: manager torn down", index);
        manager_teardown(st, index);
    }
}

int32_t on_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    // Returns before reading user_data, because manager_teardown cancels the timer and then frees
    // the manager it points to.
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;  // a cancelled timer does nothing
    auto* m = static_cast<DK_MANAGER*>(info->user_data);
    StateScope scope(m->state);
    manager_tick(m);
    return 0;
}

int32_t manager_make(DK_STATE* st, uint32_t index) {
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_MANAGER), &mem);
    if (rc != 0) return rc;
    auto* m = static_cast<DK_MANAGER*>(mem);
    std::memset(m, 0, sizeof(*m));
    list_init(&m->searches);
    m->index = index;
    m->state = st;
    rc = endpoint_make(index, &m->socket);
    if (rc != 0) {
        pw_free(m);
        return rc;
    }
    // Entered before dk_rt_create, so that code reached from there can find the manager's socket
    // through dk_get_socket.
    st->managers[index] = m;
    rc = dk_rt_create(index);
    if (rc == 0) {
        const uint32_t interval = st->settings.time_out_interval > 0 ? st->settings.time_out_interval : 1;
        rc = asyn_start_timer(on_timer, MSG_REPEAT_FOREVER, interval, index, m, &m->timer_id);
        if (rc != 0) dk_rt_destroy(index);
    }
    if (rc != 0) {
        // endpoint_close and not endpoint_free, because a receive was already started on the
        // socket.
        endpoint_close(m->socket);
        st->managers[index] = nullptr;
        pw_free(m);
        return rc;
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- state

DK_STATE* dk_state() { return g_state; }
const DK_SETTINGS* dk_settings() { return &g_state->settings; }

// ---------------------------------------------------------------- endpoint interface

DK_SOCKET* dk_get_socket(uint32_t index) {
    if (index >= DK_NETWORK_COUNT || g_state->managers[index] == nullptr) return nullptr;
    return g_state->managers[index]->socket;
}

int32_t dk_socket_queue_packet(DK_SOCKET* sock, uint32_t ip, uint16_t port, char* buf, uint32_t len, void* lookup,
                               uint32_t key) {
    // buf becomes the module's on a return of 0, even if send_head then drops the datagram. On an
    // error the caller still owns it.
    if (sock == nullptr || buf == nullptr || len == 0 || sock->closing) return ERR_INVALID_ARGUMENT;
    // The test is "greater than", so with a limit of 50 the queue can hold 51 datagrams.
    if (list_size(&sock->send_queue) > dk_settings()->socket_packet_max_num) return ERR_GENERIC;
    if (lookup != nullptr) {
        // The key tells which lookup an answer belongs to, so two lookups cannot share one; the
        // same lookup may use its key again. The entry outlasts the send and stays until
        // dk_socket_remove_pending.
        void* key_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(key));
        void* owner = nullptr;
        map_find(&sock->pending, key_ptr, &owner);
        if (owner != nullptr && owner != lookup) return DK_ERR_KEY_PENDING;
        if (owner == nullptr) {
            PAIR pair{key_ptr, lookup};
            const int32_t rc = map_insert(&sock->pending, &pair);
            if (rc != 0) return rc;
        }
    }
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_DATAGRAM), &mem);
    if (rc != 0) return rc;
    auto* d = static_cast<DK_DATAGRAM*>(mem);
    *d = DK_DATAGRAM{ip, port, buf, len, 0, sock};
    rc = list_push(&sock->send_queue, d);
    if (rc != 0) {
        // Frees the wrapper alone; datagram_free would take the caller's buffer with it.
        pw_free(d);
        return rc;
    }
    send_head(sock);
    return 0;
}

int32_t dk_socket_send_to_host(DK_SOCKET* sock, const char* host, uint16_t port, char* buf, uint32_t len) {
    if (sock == nullptr || host == nullptr || buf == nullptr || sock->closing) return ERR_INVALID_ARGUMENT;
    // Listed before the send so that the completion or a close can find and free the buffer.
    int32_t rc = list_push(&sock->host_sends, buf);
    if (rc == 0) rc = socket_sendto_by_name(sock->sock, buf, len, host, port, on_sent_by_name, sock);
    // On an error the caller keeps the buffer, so it must leave the list. The tail is compared
    // because list_push itself may have failed, and then the tail is another buffer.
    if (rc != 0 && list_size(&sock->host_sends) > 0 && sock->host_sends.sentinel.prev->data == buf)
        list_erase(&sock->host_sends, sock->host_sends.sentinel.prev);
    return rc;
}

void* dk_socket_find_pending(DK_SOCKET* sock, uint32_t key) {
    if (sock == nullptr) return nullptr;
    void* value = nullptr;
    map_find(&sock->pending, reinterpret_cast<void*>(static_cast<uintptr_t>(key)), &value);
    return value;
}

void dk_socket_remove_pending(DK_SOCKET* sock, const void* lookup) {
    if (sock == nullptr || lookup == nullptr) return;
    // The map is ordered by key, so finding a lookup takes a walk over the whole map, and it may
    // stand under several keys. The successor is read before the node is erased.
    MAP_NODE* n = sock->pending.header.left;
    while (n != &sock->pending.header) {
        MAP_NODE* next = map_next(&sock->pending, n);
        if (static_cast<PAIR*>(n->data)->value == lookup) map_erase_node(&sock->pending, n);
        n = next;
    }
}

// ---------------------------------------------------------------- module helpers

int32_t dk_search_register_ops(uint32_t index, const DK_SEARCH_OPS* ops) {
    if (index >= DK_NETWORK_COUNT || ops == nullptr) return ERR_INVALID_ARGUMENT;
    g_state->ops[index] = *ops;
    return 0;
}

uint16_t dk_get_bt_listen_port() { return g_state->bt_listen_port; }

void dk_dht_peer_notify(void* owner, uint32_t ip, uint16_t port) {
    if (g_state->dht_peer_callback != nullptr) g_state->dht_peer_callback(owner, ip, port);
}

void dk_kad_source_notify(void* owner, const uint8_t* source_id, ED2K_TAG_LIST* tags) {
    if (g_state->kad_source_callback != nullptr) g_state->kad_source_callback(owner, source_id, tags);
}

int32_t dk_kad_owner_has_file(void* owner) {
    if (owner == nullptr || g_state->kad_has_file_callback == nullptr) return 0;
    return g_state->kad_has_file_callback(owner) == 1 ? 1 : 0;
}

// Counts in the current state, so a callback must have entered its StateScope first, as on_recv
// does.
void dk_count_dropped_packet() { ++g_state->dropped_packets; }

int32_t dk_cache_path(uint32_t index, char* out, uint32_t size) {
    if (index >= DK_NETWORK_COUNT || out == nullptr || size == 0) return ERR_GENERIC;
    const char* value = index == DK_INDEX_DHT ? g_state->settings.dht_cfg_path : g_state->settings.kad_cfg_path;
    if (value[0] == '\0') return ERR_GENERIC;
    int n = 0;
    if (value[0] == '/') {
        n = std::snprintf(out, size, "%s", value);
    } else {
        const char* dir = g_path_source != nullptr ? g_path_source() : nullptr;
        if (dir == nullptr || dir[0] == '\0') return ERR_GENERIC;  // never relative to the working directory
        const size_t dir_len = std::strlen(dir);
        // A slash is added only where dir has none: "/data" and "/data/" both give
        // "/data/dht.cfg".
        n = std::snprintf(out, size, "%s%s%s", dir, dir[dir_len - 1] == '/' ? "" : "/", value);
    }
    return n > 0 && static_cast<uint32_t>(n) < size ? 0 : -1;
}

// ---------------------------------------------------------------- interface

int32_t dk_set_path_source(OZR_SYSTEM_PATH_FN fn) {
    g_path_source = fn;
    return 0;
}

int32_t dk_set_bt_listen_port(uint16_t port) {
    g_state->bt_listen_port = port;
    return 0;
}

int32_t dk_set_kad_has_file_callback(DK_KAD_HAS_FILE_CALLBACK callback) {
    // Unlike the DHT peer and Kad source handlers, this one and the listen port outlast dk_uninit.
    g_state->kad_has_file_callback = callback;
    return 0;
}

int32_t dk_set_dht_peer_callback(DK_DHT_PEER_CALLBACK callback) {
    g_state->dht_peer_callback = callback;
    return 0;
}

int32_t dk_set_kad_source_callback(DK_KAD_SOURCE_CALLBACK callback) {
    g_state->kad_source_callback = callback;
    return 0;
}

int32_t dk_init() {
    DK_STATE* st = g_state;
    if (st->inited) return 0;
    load_settings(&st->settings);
    static const DK_SEARCH_OPS kDhtOps{dk_dht_search_alloc, dk_dht_search_start, dk_dht_search_tick, dk_dht_search_stop,
                                       dk_dht_search_free};
    static const DK_SEARCH_OPS kKadOps{dk_kad_search_alloc, dk_kad_search_start, dk_kad_search_tick, dk_kad_search_stop,
                                       dk_kad_search_free};
    dk_search_register_ops(DK_INDEX_DHT, &kDhtOps);
    dk_search_register_ops(DK_INDEX_KAD, &kKadOps);
    int32_t rc = make_pools(st);
    if (rc == 0) {
        rc = bencode_module_init();  // the KRPC packets are bencoded
        if (rc != 0) destroy_pools(st);
    }
    if (rc != 0) {
        std::memset(&st->settings, 0, sizeof(st->settings));
        std::memset(st->ops, 0, sizeof(st->ops));
        return rc;
    }
    st->inited = 1;
    return 0;
}

int32_t dk_uninit() {
    DK_STATE* st = g_state;
    if (st->inited) {
        // Managers go first: releasing their searches calls the ops table, and the pools serve the
        // searches and tables, so both are dropped afterwards.
        for (uint32_t i = 0; i < DK_NETWORK_COUNT; ++i) {
            manager_teardown(st, i);
            dk_rt_destroy(i);  // a table made without a manager
        }
        destroy_pools(st);
        bencode_module_uninit();
    }
    std::memset(&st->settings, 0, sizeof(st->settings));
    std::memset(st->ops, 0, sizeof(st->ops));
    st->dht_peer_callback = nullptr;
    st->kad_source_callback = nullptr;
    st->transaction_counter = 0;
    st->token_counter = 0;
    std::memset(st->tokens, 0, sizeof(st->tokens));
    st->dropped_packets = 0;
    st->inited = 0;
    return 0;
}

const RES_QUERY_DHT_OPS* dk_res_query_ops() {
    static constexpr RES_QUERY_DHT_OPS kOps{
        dk_init,          dk_uninit,       dk_start_search,          dk_stop_search,
        dk_add_dht_nodes, dk_add_kad_node, dk_set_dht_peer_callback, dk_set_kad_source_callback};
    return &kOps;
}

int32_t dk_start_search(const uint8_t* key, uint32_t key_length, void* owner, uint64_t file_size, uint32_t index) {
    if (index >= DK_NETWORK_COUNT) return ERR_GENERIC;
    if (key == nullptr || owner == nullptr) return ERR_INVALID_ARGUMENT;
    DK_STATE* st = g_state;
    if (!st->inited) return ERR_GENERIC;
    // The first search of a network makes its manager, with socket, routing table and timer. If
    // that fails, the caller gets 0 and no search is kept.
    if (st->managers[index] == nullptr && manager_make(st, index) != 0) return 0;  // tried again next time
    DK_MANAGER* m = st->managers[index];
    for (LIST_NODE* n = m->searches.sentinel.next; n != &m->searches.sentinel; n = n->next) {
        auto* s = static_cast<DK_SEARCH*>(n->data);
        // An owner has at most one search per network, which lets find_search go by owner alone; a
        // key already searched for another owner is refused too.
        if (s->owner == owner || s->key_len != key_length || std::memcmp(s->key, key, key_length) == 0)
            return DK_ERR_ALREADY_SEARCHING;
    }
    if (key_length != (index == DK_INDEX_DHT ? DK_DHT_ID_LEN : DK_KAD_ID_LEN)) return ERR_INVALID_ARGUMENT;
    const DK_SEARCH_OPS& ops = st->ops[index];
    DK_SEARCH* s = nullptr;
    int32_t rc = ops.alloc(&s);
    if (rc != 0) return rc;
    void* key_copy = nullptr;
    rc = pw_malloc(key_length, &key_copy);
    if (rc != 0) {
        ops.free(s);
        return rc;
    }
    // The search keeps its own copy, freed by search_destroy, so the caller's key may go.
    std::memcpy(key_copy, key, key_length);
    s->index = index;
    s->key = static_cast<uint8_t*>(key_copy);
    s->key_len = key_length;
    s->owner = owner;
    // Idle until the start succeeds, so that search_destroy on the failure path does not stop what
    // never ran.
    s->state = DK_SEARCH_IDLE;
    s->tick_count = 0;
    rc = list_push(&m->searches, s);
    if (rc == 0) rc = ops.start(s);
    if (rc != 0) {
        // A search that did not start is not kept: it would hold the manager for ever.
        LIST_NODE* node = nullptr;
        // The search is on the list only if list_push succeeded; the comparison with s covers the
        // other case.
        if (find_search(m, owner, &node) == s) list_erase(&m->searches, node);
        search_destroy(st, s);
        return rc;
    }
    s->state = DK_SEARCH_RUNNING;
    if (index == DK_INDEX_KAD) dk_kad_search_set_file_size(s, file_size);
    return 0;
}

int32_t dk_stop_search(void* owner, uint32_t index) {
    if (index >= DK_NETWORK_COUNT) return ERR_GENERIC;
    DK_STATE* st = g_state;
    LIST_NODE* node = nullptr;
    DK_SEARCH* s = find_search(st->managers[index], owner, &node);
    if (s == nullptr) return 0;
    // The manager stays even without searches; manager_tick tears it down after the idle limit, so
    // a new search before then reuses the socket and the routing table.
    list_erase(&st->managers[index]->searches, node);
    search_destroy(st, s);
    return 0;
}

int32_t dk_add_dht_nodes(void* owner, LIST* nodes) {
    DK_SEARCH* s = find_search(g_state->managers[DK_INDEX_DHT], owner, nullptr);
    // Without a search of this owner nothing is added, not even to the routing table. The list and
    // its entries are not freed here.
    if (s == nullptr || nodes == nullptr) return 0;
    for (LIST_NODE* n = nodes->sentinel.next; n != &nodes->sentinel; n = n->next) {
        auto* a = static_cast<DK_NODE_ADDR*>(n->data);
        // The port field holds more than 16 bits; a larger value would be cut by the cast below,
        // 65537 becoming 1.
        if (a == nullptr || a->port == 0 || a->port > 65535) continue;
        const uint16_t port = static_cast<uint16_t>(a->port);
        dk_add_contact(DK_INDEX_DHT, a->ip, port, 0, 1);
        dk_dht_search_add_node(s, a->ip, port);
    }
    return 0;
}

int32_t dk_add_kad_node(uint32_t ip, uint16_t udp_port, uint32_t kad_version) {
    return dk_add_contact(DK_INDEX_KAD, ip, udp_port, static_cast<uint8_t>(kad_version), 1);
}

// ---------------------------------------------------------------- test hooks

DK_STATE* dk_test_state_new() {
    void* mem = nullptr;
    if (pw_malloc(sizeof(DK_STATE), &mem) != 0) return nullptr;
    // A zeroed state counts as not initialised; dk_init must run once it is selected.
    std::memset(mem, 0, sizeof(DK_STATE));
    return static_cast<DK_STATE*>(mem);
}

void dk_test_state_delete(DK_STATE* st) {
    if (st == nullptr || st == &g_default_state) return;
    // dk_uninit works on the current state, so st is made current for the call. The scope then
    // puts back the earlier state, which must not be st itself.
    StateScope scope(st);
    dk_uninit();
    pw_free(st);
}

DK_STATE* dk_test_state_select(DK_STATE* st) {
    DK_STATE* old = g_state;
    // Null selects the built-in state; the returned one lets the caller switch back.
    g_state = st != nullptr ? st : &g_default_state;
    return old;
}

DK_MANAGER* dk_test_manager(uint32_t index) { return index < DK_NETWORK_COUNT ? g_state->managers[index] : nullptr; }

int32_t dk_test_manager_tick(uint32_t index) {
    DK_MANAGER* m = dk_test_manager(index);
    if (m == nullptr) return ERR_GENERIC;
    // Does one timer tick by hand. It may tear the manager down, so a pointer from dk_test_manager
    // must be fetched again afterwards.
    manager_tick(m);
    return 0;
}

DK_SEARCH* dk_test_search(void* owner, uint32_t index) {
    return index < DK_NETWORK_COUNT ? find_search(g_state->managers[index], owner, nullptr) : nullptr;
}

uint32_t dk_test_dropped_packets() { return g_state->dropped_packets; }
