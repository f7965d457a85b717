// Socket layer: posts socket operations to the reactor, resolves host names,
// and wraps peer traffic in HTTP requests.
#include "engine/runtime/socket.h"
#include "engine/runtime/socket_test_hooks.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/rb_map.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/speed_limit.h"

namespace {

constexpr uint32_t kBindTries = 16;
constexpr uint32_t kWrapHeadSize = 128;  // reply-head buffer, 127 bytes used
constexpr uint32_t kWrapHeadUsed = kWrapHeadSize - 1;
constexpr uint32_t kWrapRequestSize = 256;
// Seven digits cap a reply body at 9999999 bytes, which also keeps the digit-by-digit sum in
// socket_wrap_parse_head far below the 32-bit limit.
constexpr uint32_t kContentLengthDigits = 7;

// Default names of the service's fixed hosts (hub, statistics, login, member,
// video and offline-service hosts; the hub is listed twice). Placeholders:
// the real names are given through the settings.
constexpr const char* kKnownHostDefaults[SOCKET_KNOWN_HOST_COUNT] = {
    "hub.nimbera.invalid",    "hub2.nimbera.invalid",      "hub3.nimbera.invalid",     "res.hub.nimbera.invalid",
    "bt.hub.nimbera.invalid", "emule.hub.nimbera.invalid", "cdn.hub.nimbera.invalid",  "stat.nimbera.invalid",
    "stat2.nimbera.invalid",  "report.nimbera.invalid",    "login.nimbera.invalid",    "login2.nimbera.invalid",
    "member.nimbera.invalid", "member2.nimbera.invalid",   "video.nimbera.invalid",    "video2.nimbera.invalid",
    "vod.nimbera.invalid",    "offline.nimbera.invalid",   "offline2.nimbera.invalid", "offline3.nimbera.invalid",
    "hub.nimbera.invalid",
};

// The union carries no tag. The handler chosen at post time decides which member is read:
// on_accept reads accept, on_io reads io, and on_dgram picks recvfrom or io by the operation.
// Poster and handler must therefore agree.
union ANY_CB {
    SOCKET_CONNECT_CB connect;
    SOCKET_ACCEPT_CB accept;
    SOCKET_IO_CB io;
    SOCKET_RECVFROM_CB recvfrom;
};

// Lives from op_ctx_new to op_ctx_take in the completion handler, or until post_op frees it
// because the post failed.
struct OP_CTX {
    ANY_CB callback;
    void* user_data;
};

// Serves two stages. During a name look-up, address and address6 are the room for the answers, so
// the context has to outlive the look-up. The connect that follows gets a fresh context from
// post_connect, and there then and has_then may hold a second address.
struct CONNECT_CTX {
    int32_t sock;
    SOCKET_CONNECT_CB callback;
    void* user_data;
    uint32_t port;              // network order
    uint32_t address;           // the look-up's answer (room for one address)
    uint32_t silent;            // 1: the look-up was abandoned at its post
    uint8_t address6[16] = {};  // the look-up's first IPv6 answer
    PW_SOCKADDR then{};         // tried when the connect fails (has_then 1)
    uint32_t has_then = 0;
};

// The datagram waits here while its host name is looked up. Just the pointer to the caller's data
// is kept, so the buffer has to stay valid until the callback runs.
struct DGRAM_NAME_CTX {
    int32_t sock;
    char* buffer;
    uint32_t length;
    SOCKET_IO_CB callback;
    void* user_data;
    uint32_t port;  // network order
    uint32_t address;
    uint32_t silent;
};

// A record exists while the socket has look-ups outstanding. The ids are stored directly in the
// list's data pointers, so there is nothing to free behind a node.
struct LOOKUP_RECORD {
    int32_t sock;
    LIST ids;  // message ids of the socket's name look-ups
};

// The map key is the hash alone, so host is kept to tell two names with the same hash apart.
struct NAME_ENTRY {
    uint32_t key;  // pw_string_hash of the host
    char host[SOCKET_HOST_MAX + 1];
    uint32_t count;
    uint32_t addresses[SOCKET_DNS_CACHE_MAX_ADDRESSES];
};

struct KNOWN_HOST {
    char host[SOCKET_HOST_MAX + 1];
    uint32_t address;  // network order, 0 = none
    uint32_t learned_s;
};

// What a wrapped socket is sending: nothing, a POST of a body, or a GET.
constexpr uint32_t kSendIdle = 0;
constexpr uint32_t kSendPost = 1;
constexpr uint32_t kSendGet = 2;

// While head_parsed is 1, the first body_in_head bytes of head belong to the current reply's body,
// and body_left counts its undelivered bytes including those. Bytes after them, up to head_fill,
// start the next reply. The receive, send and deferred groups each keep their own callback,
// because a receive and a send can be under way together.
struct WRAP_STATE {
    uint32_t mode;        // 1 wrapped
    uint32_t reply_due;   // replies owed to requests that went out
    uint32_t recv_phase;  // 0 head buffer, 1 body into the caller's buffer
    char head[kWrapHeadSize];
    char* target;
    uint32_t target_len;
    char* recv_buf;
    uint32_t recv_len;
    uint32_t recv_some;
    uint32_t head_fill;
    uint32_t body_in_head;
    uint32_t content_length;
    uint32_t body_left;
    uint32_t delivered;
    SOCKET_IO_CB recv_cb;
    int32_t recv_sock;
    void* recv_user;
    uint32_t send_state;  // kSendIdle, kSendPost or kSendGet
    uint32_t send_phase;  // 0 head, 1 body
    char req_head[kWrapRequestSize];
    uint32_t req_head_len;
    uint32_t req_head_sent;
    uint32_t body_sent;
    char* body;
    uint32_t body_len;
    SOCKET_IO_CB send_cb;
    int32_t send_sock;
    void* send_user;
    uint32_t deferred;
    char* deferred_data;
    uint32_t deferred_len;
    SOCKET_IO_CB deferred_cb;
    int32_t deferred_sock;
    void* deferred_user;
    uint32_t head_parsed;  // a reply head has been cut from the buffer
    uint32_t recv_active;  // a caller's receive is under way
};

// ready guards the pools and maps: handlers that complete after socket_module_uninit see it false
// and leave their context alone, since its pool is gone.
struct Layer {
    bool ready = false;
    MAP wraps{};
    MPOOL* op_pool = nullptr;
    MPOOL* connect_pool = nullptr;
    MPOOL* dgram_pool = nullptr;
    MPOOL* lookup_pool = nullptr;
    MAP lookups_tcp{};
    MAP lookups_udp{};
    KNOWN_HOST known[SOCKET_KNOWN_HOST_COUNT]{};
    MAP names{};
    uint32_t lookups_posted = 0;
};

Layer g;

// The value stored under key, or null.
void* map_get(MAP* map, void* key) {
    void* value = nullptr;
    if (map_find(map, key, &value) != 0) return nullptr;
    return value;
}

// Going through uint32_t avoids sign extension, so a descriptor gives the same key here as in
// sock_of_key's way back.
void* sock_key(int32_t sock) { return reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<uint32_t>(sock))); }
int32_t sock_of_key(void* key) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(key)); }

// Port and address are copied without conversion because PW_SOCKADDR already holds them in network
// order.
void to_sys(const PW_SOCKADDR* a, struct sockaddr_in* sa) {
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = a->port;
    sa->sin_addr.s_addr = a->ip;
}

// A failed count reads as 0, since callers pass the number on to a callback and have no way to
// report a second error.
uint32_t pending_of(int32_t sock, uint32_t type) {
    uint32_t count = 0;
    socket_pending_count(sock, type, &count);
    return count;
}

template <typename T>
T* pool_new(MPOOL* pool) {
    // The memory is zeroed rather than constructed, so T's member initialisers do not run here;
    // callers that need other values assign the whole context afterwards. Before the module is
    // initialised the pools are null and the result is null, which callers turn into
    // ERR_SOCKET_NO_CONTEXT.
    void* mem = nullptr;
    if (pool == nullptr || mpool_alloc(pool, &mem) != 0 || mem == nullptr) return nullptr;
    std::memset(mem, 0, sizeof(T));
    return static_cast<T*>(mem);
}

WRAP_STATE* wrap_of(int32_t sock) {
    // With the layer down, every socket counts as unwrapped.
    if (!g.ready) return nullptr;
    return static_cast<WRAP_STATE*>(map_get(&g.wraps, sock_key(sock)));
}

// Drops the socket's wrapping state, if any.
void wrap_drop(int32_t sock) {
    if (void* w = map_get(&g.wraps, sock_key(sock))) {
        map_erase(&g.wraps, sock_key(sock));
        pw_free(w);
    }
}

// ---- posting ----

int32_t post(int32_t sock, uint16_t device_type, uint16_t op, void* param, uint32_t timeout_ms, MSG_HANDLER handler,
             void* ctx, uint32_t* id = nullptr) {
    // The socket goes in as the device and ctx as user data; the completion handlers read both
    // back from the same MSG_INFO fields.
    MSG_INFO info{};
    info.device = static_cast<uint32_t>(sock);
    info.flags = MSG_INFO_FLAGS;
    info.device_type = device_type;
    info.operation = op;
    info.op_param = param;
    info.user_data = ctx;
    return asyn_post_msg(&info, handler, 1, timeout_ms, id);
}

OP_CTX* op_ctx_new(ANY_CB cb, void* user) {
    OP_CTX* ctx = pool_new<OP_CTX>(g.op_pool);
    if (ctx != nullptr) {
        ctx->callback = cb;
        ctx->user_data = user;
    }
    return ctx;
}

// Takes the callback and user data out of an operation context and frees it.
bool op_ctx_take(const MSG_INFO* info, ANY_CB* cb, void** user) {
    auto* ctx = static_cast<OP_CTX*>(info->user_data);
    // After socket_module_uninit the pool that owned ctx is destroyed, so ctx may not be read or
    // freed. The handler then ends without running the callback.
    if (!g.ready || ctx == nullptr) return false;
    *cb = ctx->callback;
    *user = ctx->user_data;
    mpool_free(g.op_pool, ctx);
    return true;
}

// Posts an operation whose handler takes its callback from an operation context.
int32_t post_op(int32_t sock, uint16_t device_type, uint16_t op, void* param, uint32_t timeout_ms, MSG_HANDLER handler,
                ANY_CB cb, void* user) {
    OP_CTX* ctx = op_ctx_new(cb, user);
    if (ctx == nullptr) return ERR_SOCKET_NO_CONTEXT;
    const int32_t ret = post(sock, device_type, op, param, timeout_ms, handler, ctx);
    // No handler will run for a message that was not posted, so the context is released here and
    // the caller learns of the failure by the return code, not by its callback.
    if (ret != 0) mpool_free(g.op_pool, ctx);
    return ret;
}

// Completion of a plain TCP send or receive. The context is freed before the callback runs, so the
// callback can post the next operation at once. A receive that asked for at least one byte and got
// none without an error is turned into ERR_PEER_CLOSED; the length test exempts a zero-length
// receive, which has nothing to deliver.
int32_t on_io(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t) {
    ANY_CB cb;
    void* user = nullptr;
    if (!op_ctx_take(info, &cb, &user)) return 0;
    const auto* req = static_cast<const IO_REQ*>(info->op_param);
    const uint32_t done = req != nullptr ? req->done : 0;
    char* buffer = req != nullptr ? req->buffer : nullptr;
    // A receive that ends without error but with nothing delivered: the peer closed.
    if (errcode == 0 && info->operation == DEVICE_OP_RECV && done == 0 && req != nullptr && req->length != 0)
        errcode = ERR_PEER_CLOSED;
    const int32_t sock = static_cast<int32_t>(info->device);
    cb.io(errcode, pending_of(sock, DEVICE_TYPE_TCP), buffer, done, user);
    return 0;
}

int32_t on_dgram(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t) {
    ANY_CB cb;
    void* user = nullptr;
    if (!op_ctx_take(info, &cb, &user)) return 0;
    auto* req = static_cast<DGRAM_REQ*>(info->op_param);
    const int32_t sock = static_cast<int32_t>(info->device);
    const uint32_t pending = pending_of(sock, DEVICE_TYPE_UDP);
    // Stands in for the sender's address when there is no request, so recvfrom callbacks get a
    // non-null pointer. It is a local, valid just while the callback runs.
    PW_SOCKADDR none{};
    char* buffer = req != nullptr ? req->buffer : nullptr;
    const uint32_t done = req != nullptr ? req->done : 0;
    if (info->operation == DEVICE_OP_RECVFROM) {
        cb.recvfrom(errcode, pending, buffer, done, req != nullptr ? &req->address : &none, user);
    } else {
        cb.io(errcode, pending, buffer, done, user);
    }
    return 0;
}

// Decides who owns the accepted descriptor. It goes to the callback when errcode is 0; with an
// error it is closed here and the callback sees -1. It is also closed when the context cannot be
// taken, as nobody would be left to close it.
int32_t on_accept(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t) {
    const auto* res = static_cast<const ACCEPT_RESULT*>(info->op_param);
    int32_t new_socket = -1;
    if (res != nullptr && res->new_socket > 0) {
        if (errcode == 0) {
            new_socket = res->new_socket;
        } else {
            pw_close_socket(res->new_socket);  // accepted, then cancelled or timed out
        }
    }
    ANY_CB cb;
    void* user = nullptr;
    if (!op_ctx_take(info, &cb, &user)) {
        if (new_socket > 0) pw_close_socket(new_socket);
        return 0;
    }
    const int32_t sock = static_cast<int32_t>(info->device);
    cb.accept(errcode, pending_of(sock, DEVICE_TYPE_TCP), new_socket, user);
    return 0;
}

int32_t post_connect(int32_t sock, const PW_SOCKADDR* addr, uint32_t timeout_ms, SOCKET_CONNECT_CB callback, void* user,
                     const PW_SOCKADDR* then);
bool is_proxy_network();

int32_t on_connect(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t) {
    auto* ctx = static_cast<CONNECT_CTX*>(info->user_data);
    if (!g.ready || ctx == nullptr) return 0;
    // Copied and freed before anything else, because both the second connect and the callback may
    // take contexts from the same pool. The second connect is posted with a null then, so there is
    // at most one retry. A cancelled connect is not retried but a timed-out one is. If the retry
    // cannot be posted, the first connect's error is reported.
    const CONNECT_CTX c = *ctx;
    mpool_free(g.connect_pool, ctx);
    // A name's next address (its IPv6 one after a failed IPv4 one).
    if (errcode != 0 && errcode != MSG_CODE_CANCELLED && c.has_then &&
        post_connect(c.sock, &c.then, SOCKET_CONNECT_TIMEOUT_MS, c.callback, c.user_data, nullptr) == 0) {
        // The user's callback stays silent for now; the second connect reports the final result.
        return 0;
    }
    // A successful IPv4 connect shows which local address the system chose for the route, and that
    // is recorded as the engine's own address.
    if (errcode == 0) {
        struct sockaddr_in local;
        std::memset(&local, 0, sizeof local);
        // (an IPv6 connection has no IPv4 address of ours to learn)
        if (pw_getsockname(c.sock, &local) == 0 && local.sin_family == AF_INET) pw_set_local_ip(local.sin_addr.s_addr);
    }
    c.callback(errcode, pending_of(c.sock, DEVICE_TYPE_TCP), c.user_data);
    return 0;
}

// then: the address tried next when this connect fails (or null).
int32_t post_connect(int32_t sock, const PW_SOCKADDR* addr, uint32_t timeout_ms, SOCKET_CONNECT_CB callback, void* user,
                     const PW_SOCKADDR* then) {
    // A socket is made for IPv4; an IPv6 address has it made again for
    // IPv6 under the same descriptor before its first use.
    if (addr->family == AF_INET6) {
        // Done before the context is taken, so a failure here has nothing to release.
        const int32_t rc = pw_socket_set_family(sock, AF_INET6);
        if (rc != 0) return rc;
    }
    CONNECT_CTX* ctx = pool_new<CONNECT_CTX>(g.connect_pool);
    if (ctx == nullptr) return ERR_SOCKET_NO_CONTEXT;
    *ctx = CONNECT_CTX{sock, callback, user, addr->port, 0, 0};
    if (then != nullptr) {
        ctx->then = *then;
        ctx->has_then = 1;
    }
    // The request parameter is a non-const pointer while addr is const, hence the local copy.
    PW_SOCKADDR copy = *addr;
    const int32_t ret = post(sock, DEVICE_TYPE_TCP, DEVICE_OP_CONNECT, &copy, timeout_ms, on_connect, ctx);
    if (ret != 0) mpool_free(g.connect_pool, ctx);
    return ret;
}

// some goes into the request as given; on_io later reads done from the same structure, which
// starts at 0.
int32_t post_io(int32_t sock, uint16_t op, char* buf, uint32_t len, uint32_t some, uint32_t timeout_ms,
                SOCKET_IO_CB callback, void* user) {
    ANY_CB cb;
    cb.io = callback;
    IO_REQ req{buf, len, 0, some};
    return post_op(sock, DEVICE_TYPE_TCP, op, &req, timeout_ms, on_io, cb, user);
}

// Queues the receive with the speed limiter, then asks the limiter to release what it may. If
// queueing fails the release is skipped and the code returned, so a non-zero result means the
// receive was not accepted.
int32_t limited_recv(int32_t sock, char* buf, uint32_t len, uint32_t some, SOCKET_IO_CB callback, void* user) {
    const int32_t ret = speed_limit_queue_recv(sock, DEVICE_TYPE_TCP, buf, len, callback, user, some);
    if (ret != 0) return ret;
    speed_limit_release_recv();
    return 0;
}

// The sending counterpart of limited_recv. The null argument is the destination address, which a
// stream send does not have.
int32_t limited_send(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user) {
    const int32_t ret = speed_limit_queue_send(sock, DEVICE_TYPE_TCP, buf, len, nullptr, callback, user);
    if (ret != 0) return ret;
    speed_limit_release_send();
    return 0;
}

// ---- name look-ups ----

MAP* lookups_of(uint32_t type) { return type == DEVICE_TYPE_UDP ? &g.lookups_udp : &g.lookups_tcp; }

LOOKUP_RECORD* lookup_record(uint32_t type, int32_t sock) {
    return static_cast<LOOKUP_RECORD*>(map_get(lookups_of(type), sock_key(sock)));
}

// Look-ups are posted under DEVICE_TYPE_NONE, not under the socket's own type, so
// socket_pending_count adds them from this record.
uint32_t lookup_count(int32_t sock, uint32_t type) {
    const LOOKUP_RECORD* rec = lookup_record(type, sock);
    return rec != nullptr ? list_size(&rec->ids) : 0;
}

// The socket's record, created when absent.
LOOKUP_RECORD* lookup_record_get(uint32_t type, int32_t sock) {
    LOOKUP_RECORD* rec = lookup_record(type, sock);
    if (rec != nullptr) return rec;
    rec = pool_new<LOOKUP_RECORD>(g.lookup_pool);
    if (rec == nullptr) return nullptr;
    rec->sock = sock;
    list_init(&rec->ids);
    PAIR pair{sock_key(sock), rec};
    // A record that is not in the map could not be found again by lookup_forget, so it is freed at
    // once.
    if (map_insert(lookups_of(type), &pair) != 0) {
        mpool_free(g.lookup_pool, rec);
        return nullptr;
    }
    return rec;
}

// Keeps the rule that a record in the map has at least one id. After this call rec may be gone, so
// callers must not use it again.
void lookup_record_drop_if_empty(uint32_t type, LOOKUP_RECORD* rec) {
    if (list_size(&rec->ids) != 0) return;
    map_erase(lookups_of(type), sock_key(rec->sock));
    list_clear(&rec->ids);
    mpool_free(g.lookup_pool, rec);
}

// Removes one finished look-up from the socket's list. The search stops right after the erase
// because n is no longer a valid node to step from. A socket without a record is not an error.
void lookup_forget(uint32_t type, int32_t sock, uint32_t msg_id) {
    LOOKUP_RECORD* rec = lookup_record(type, sock);
    if (rec == nullptr) return;
    void* key = reinterpret_cast<void*>(static_cast<uintptr_t>(msg_id));
    for (LIST_NODE* n = rec->ids.sentinel.next; n != &rec->ids.sentinel; n = n->next) {
        if (n->data == key) {
            list_erase(&rec->ids, n);
            break;
        }
    }
    lookup_record_drop_if_empty(type, rec);
}

// Posts a look-up of host for the socket; *silent is set when the look-up
// had to be abandoned after its post (its handler then only frees).
// address6: room for one IPv6 answer, or null for IPv4 answers alone.
int32_t post_lookup(int32_t sock, uint32_t type, const char* host, uint32_t* address, void* ctx, MSG_HANDLER handler,
                    uint32_t* silent, uint8_t* address6 = nullptr) {
    // The record is obtained before the post, so running out of memory at this point leaves no
    // message behind.
    LOOKUP_RECORD* rec = lookup_record_get(type, sock);
    if (rec == nullptr) return ERR_SOCKET_NO_CONTEXT;
    // The length includes the terminating zero: "a.bc" gives 5. The last value is the room for one
    // IPv4 address.
    DNS_REQ req{const_cast<char*>(host), static_cast<uint32_t>(std::strlen(host) + 1), address, 1};
    req.addresses6 = address6;
    req.count6 = address6 != nullptr ? 1 : 0;
    uint32_t id = 0;
    const int32_t ret = post(sock, DEVICE_TYPE_NONE, DEVICE_OP_DNS, &req, SOCKET_LOOKUP_TIMEOUT_MS, handler, ctx, &id);
    if (ret != 0) {
        lookup_record_drop_if_empty(type, rec);
        return ret;
    }
    g.lookups_posted += 1;
    // The message is already posted and its handler will receive ctx, so ctx cannot be freed here.
    // It is marked silent and the message cancelled. Callers look at silent after a failure to
    // decide whether the context is still theirs to free.
    if (list_push(&rec->ids, reinterpret_cast<void*>(static_cast<uintptr_t>(id))) != 0) {
        *silent = 1;
        asyn_cancel_msg(id);
        lookup_record_drop_if_empty(type, rec);
        return ERR_SOCKET_NO_CONTEXT;
    }
    return 0;
}

// Every known-host entry of that name learns the address now.
void known_hosts_learn(const char* host, uint32_t address) {
    // The loop does not stop at the first match, because a name can appear at several indexes and
    // resolve_now looks at the first one alone.
    const uint32_t now = pw_now_s();
    for (KNOWN_HOST& k : g.known) {
        if (std::strcmp(k.host, host) == 0) {
            k.address = address;
            k.learned_s = now;
        }
    }
}

// The name cache's entry of host, or null.
const NAME_ENTRY* name_entry_of(const char* host) {
    uint32_t hash = 0;
    if (pw_string_hash(host, static_cast<uint32_t>(std::strlen(host)), &hash) != 0) return nullptr;
    void* value = map_get(&g.names, reinterpret_cast<void*>(static_cast<uintptr_t>(hash)));
    if (value == nullptr) return nullptr;
    const auto* e = static_cast<const NAME_ENTRY*>(value);
    // On a hash collision the slot holds another host, and this one counts as not cached.
    return std::strcmp(e->host, host) == 0 ? e : nullptr;
}

// The address of host when it is known without a look-up.
bool resolve_now(const char* host, uint32_t* address) {
    // Sources are tried in order of cost: the text itself as an IPv4 address, the name cache, then
    // a known host's remembered address. On false, callers post a look-up.
    if (pw_parse_ip(host, address) == 0) return true;
    const NAME_ENTRY* e = name_entry_of(host);
    if (e != nullptr && e->count != 0) {
        // One of the cached addresses is picked by remainder: with 3 addresses and a random value
        // of 7, index 1 is used. The cast to unsigned keeps the index from being negative, and the
        // count test above keeps the division valid.
        pw_srand(pw_now_s());
        *address = e->addresses[static_cast<uint32_t>(pw_rand()) % e->count];
        return true;
    }
    for (const KNOWN_HOST& k : g.known) {
        if (std::strcmp(k.host, host) != 0) continue;
        // A remembered address counts while its age in seconds is below SOCKET_KNOWN_HOST_TTL_S; 0
        // means none was learned.
        if (k.address != 0 && pw_now_s() - k.learned_s < SOCKET_KNOWN_HOST_TTL_S) {
            *address = k.address;
            return true;
        }
        break;
    }
    return false;
}

// Result of a finished look-up: 0 and the address to use at port (network
// order), its IPv4 address first, and in *then the IPv6 one to try after it
// (*has_then 1); or the callback's code.
int32_t lookup_outcome(const MSG_INFO* info, int32_t errcode, uint16_t port, PW_SOCKADDR* to, PW_SOCKADDR* then,
                       uint32_t* has_then) {
    // A completion without an error but without an answer is reported as MSG_CODE_TIMEOUT, so
    // callers can rely on *to being filled whenever the result is 0. With an IPv6 answer alone,
    // that address becomes *to and there is nothing to try after it.
    const auto* req = static_cast<const DNS_REQ*>(info->op_param);
    *has_then = 0;
    if (errcode != 0) return errcode;
    if (req == nullptr) return MSG_CODE_TIMEOUT;
    const bool v4 = req->count != 0 && req->addresses != nullptr;
    const bool v6 = req->count6 != 0 && req->addresses6 != nullptr;
    if (!v4 && !v6) return MSG_CODE_TIMEOUT;
    PW_SOCKADDR six{AF_INET6, port, 0};
    if (v6) std::memcpy(six.ip6, req->addresses6, 16);
    if (!v4) {
        *to = six;
        return 0;
    }
    *to = PW_SOCKADDR{AF_INET, port, req->addresses[0]};
    // Just the IPv4 answer is remembered, since a KNOWN_HOST has room for an IPv4 address alone.
    // The next resolve_now for this host can then skip the look-up.
    if (req->host != nullptr) known_hosts_learn(req->host, req->addresses[0]);
    if (v6) {
        *then = six;
        *has_then = 1;
    }
    return 0;
}

// Ends a look-up made for an operation on a socket: forgets it, frees the
// context from pool and, unless the look-up was abandoned, runs the operation
// with the address (start(c, to) returns its code) or reports the failure
// (fail(c, code, pending)).
template <typename Ctx, typename Start, typename Fail>
int32_t lookup_finish(const MSG_INFO* info, int32_t errcode, uint32_t msg_id, uint32_t type, MPOOL* pool, Start start,
                      Fail fail) {
    auto* ctx = static_cast<Ctx*>(info->user_data);
    if (!g.ready || ctx == nullptr) return 0;
    // The copy lets the context go back to its pool before start or fail runs user code. The
    // outcome has to be read before that, because the room for the answers given to the look-up
    // lies inside the context.
    const Ctx c = *ctx;
    lookup_forget(type, c.sock, msg_id);
    PW_SOCKADDR to{}, then{};
    uint32_t has_then = 0;
    int32_t code = lookup_outcome(info, errcode, static_cast<uint16_t>(c.port), &to, &then, &has_then);
    mpool_free(pool, ctx);
    // post_lookup already returned an error to the caller for this one, so running the callback
    // would report the same operation twice.
    if (c.silent) return 0;
    // start returning 0 means the operation is under way and will report by itself. A non-zero
    // code from it goes to fail, so the user hears of a failure to start in the same way as of a
    // failed look-up.
    if (code == 0) {
        code = start(c, &to, has_then != 0 ? &then : nullptr);
        if (code == 0) return 0;
    }
    fail(c, code, pending_of(c.sock, type));
    return 0;
}

int32_t on_lookup_connect(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    return lookup_finish<CONNECT_CTX>(
        info, errcode, msg_id, DEVICE_TYPE_TCP, g.connect_pool,
        [](const CONNECT_CTX& c, PW_SOCKADDR* to, const PW_SOCKADDR* then) {
            // The network type is checked again, since it may have changed during the look-up. On
            // a proxy network the address goes to the proxy as text and then is not used.
            if (is_proxy_network()) return socket_connect(c.sock, to, c.callback, c.user_data);
            return post_connect(c.sock, to, SOCKET_CONNECT_TIMEOUT_MS, c.callback, c.user_data, then);
        },
        [](const CONNECT_CTX& c, int32_t code, uint32_t pending) { c.callback(code, pending, c.user_data); });
}

int32_t on_lookup_sendto(const MSG_INFO* info, int32_t errcode, int32_t, int32_t, uint32_t msg_id) {
    return lookup_finish<DGRAM_NAME_CTX>(
        info, errcode, msg_id, DEVICE_TYPE_UDP, g.dgram_pool,
        [](const DGRAM_NAME_CTX& c, PW_SOCKADDR* to, const PW_SOCKADDR*) {
            return socket_sendto(c.sock, c.buffer, c.length, to, c.callback, c.user_data);
        },
        [](const DGRAM_NAME_CTX& c, int32_t code, uint32_t pending) {
            // The caller gets its own buffer back with 0 bytes sent.
            c.callback(code, pending, c.buffer, 0, c.user_data);
        });
}

// ---- HTTP wrapping ----

void* wrap_user(int32_t sock) { return sock_key(sock); }

// Both completions receive the descriptor as user data instead of a WRAP_STATE pointer.
// socket_close may free the state while an operation is pending, and a look-up by descriptor then
// finds nothing.
int32_t wrap_recv_done(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes, void* user);
int32_t wrap_send_done(int32_t errcode, uint32_t pending, char* buffer, uint32_t bytes, void* user);

// Ends the caller's receive with code (last use of w).
void wrap_recv_finish(WRAP_STATE* w, int32_t sock, int32_t code) {
    // Everything the callback needs is copied out and recv_active cleared first, because the
    // callback may start another receive or close the socket, which frees w. After a cancel or
    // time-out the buffered bytes and the reply position are kept, so a later receive can carry on
    // from there. The bytes delivered so far are reported with an error too.
    const SOCKET_IO_CB cb = w->recv_cb;
    char* buf = w->recv_buf;
    const uint32_t delivered = w->delivered;
    void* user = w->recv_user;
    w->recv_active = 0;
    w->recv_cb = nullptr;
    w->recv_buf = nullptr;
    w->recv_len = 0;
    w->delivered = 0;
    if (code != 0 && code != MSG_CODE_CANCELLED && code != MSG_CODE_TIMEOUT) {
        // A broken reply stream cannot be resynchronised.
        w->head_fill = 0;
        w->head_parsed = 0;
        w->body_in_head = 0;
        w->body_left = 0;
    }
    if (cb != nullptr) cb(code, pending_of(sock, DEVICE_TYPE_TCP), buf, delivered, user);
}

int32_t peer_text(int32_t sock, char* host, uint32_t size, uint32_t* port) {
    struct sockaddr_in peer;
    std::memset(&peer, 0, sizeof peer);
    const int32_t ret = pw_getpeername(sock, &peer);
    if (ret != 0) return ret;
    pw_ip_to_text(peer.sin_addr.s_addr, host, size);
    *port = ntohs(peer.sin_port);
    return 0;
}

// Sends the request head of n bytes written in req_head (kSendPost of the
// body, or kSendGet); the state falls back to idle when the send cannot start.
int32_t wrap_send_request(WRAP_STATE* w, int32_t sock, int n, uint32_t state, char* body, uint32_t body_len) {
    // snprintf returns the length the text would have needed, so a value of 256 or more means the
    // head was cut and must not be sent.
    if (n <= 0 || static_cast<uint32_t>(n) >= sizeof w->req_head) return ERR_SOCKET_BAD_ARGUMENT;
    // The state is set before the send is queued because wrap_send_done discards a completion that
    // finds kSendIdle.
    w->send_state = state;
    w->send_phase = 0;
    w->req_head_len = static_cast<uint32_t>(n);
    w->req_head_sent = 0;
    w->body = body;
    w->body_len = body_len;
    w->body_sent = 0;
    const int32_t ret = limited_send(sock, w->req_head, w->req_head_len, wrap_send_done, wrap_user(sock));
    if (ret != 0) w->send_state = kSendIdle;
    return ret;
}

// Starts a POST whose head announces len bytes; wrap_send_done sends the body itself once the head
// is out. A non-zero return means the callback will not be called for this send.
int32_t wrap_start_post(WRAP_STATE* w, int32_t sock, char* data, uint32_t len, SOCKET_IO_CB cb, void* user) {
    char host[32];
    uint32_t port = 0;
    int32_t ret = peer_text(sock, host, sizeof host, &port);
    if (ret != 0) return ret;
    const int n = std::snprintf(w->req_head, sizeof w->req_head,
                                "POST /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\nContent-Length: %u\r\n"
                                "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                                host, port, len);
    w->send_cb = cb;
    w->send_sock = sock;
    w->send_user = user;
    return wrap_send_request(w, sock, n, kSendPost, data, len);
}

// Peer data arrives as the body of HTTP replies, so a receive needs a request to be answered. When
// no reply is owed and nothing is being sent, the receive path uses this GET to ask for one.
int32_t wrap_start_get(WRAP_STATE* w, int32_t sock) {
    char host[32];
    uint32_t port = 0;
    int32_t ret = peer_text(sock, host, sizeof host, &port);
    if (ret != 0) return ret;
    const int n = std::snprintf(w->req_head, sizeof w->req_head,
                                "GET /p2p/index.html HTTP/1.1\r\nHost: %s:%u\r\n"
                                "Content-Type: application/octet-stream\r\nConnection: Close\r\n\r\n",
                                host, port);
    return wrap_send_request(w, sock, n, kSendGet, nullptr, 0);
}

// Starts the deferred send, if any; a start that fails calls its callback.
void wrap_start_deferred(WRAP_STATE* w, int32_t sock, int32_t failure) {
    if (!w->deferred) return;
    // Cleared, and its fields copied, before the start, because the callback may send again.
    // wrap_send returned 0 when it deferred this send, so the callback is the one way left to
    // report a failure.
    w->deferred = 0;
    char* data = w->deferred_data;
    const uint32_t len = w->deferred_len;
    const SOCKET_IO_CB cb = w->deferred_cb;
    void* user = w->deferred_user;
    const int32_t ret = failure != 0 ? failure : wrap_start_post(w, sock, data, len, cb, user);
    if (ret != 0) cb(ret, pending_of(sock, DEVICE_TYPE_TCP), data, 0, user);
}

// A request send that failed with code: a POST reports to its caller, a GET
// passes the failure to the send deferred behind it.
void wrap_send_failed(WRAP_STATE* w, int32_t sock, int32_t code, uint32_t pending) {
    // The state is idle again before the callback runs, so the callback can start another send.
    // The byte count given is body bytes; head bytes are not included.
    const uint32_t state = w->send_state;
    w->send_state = kSendIdle;
    if (state == kSendPost) {
        w->send_cb(code, pending, w->body, w->body_sent, w->send_user);
    } else {
        wrap_start_deferred(w, sock, code);
    }
}

int32_t wrap_send_done(int32_t errcode, uint32_t pending, char* /*buffer*/, uint32_t bytes, void* user) {
    const int32_t sock = sock_of_key(user);
    WRAP_STATE* w = wrap_of(sock);
    // No state means the socket was closed in the meantime, and idle means no request is waiting
    // for this completion.
    if (w == nullptr || w->send_state == kSendIdle) return 0;
    const uint32_t state = w->send_state;
    if (errcode != 0) {
        wrap_send_failed(w, sock, errcode, pending);
        return 0;
    }
    int32_t ret = 0;
    if (w->send_phase == 0) {
        // Sends may complete in parts. With a head of 150 bytes and 100 sent, the next send starts
        // at offset 100 for the remaining 50.
        w->req_head_sent += bytes;
        if (w->req_head_sent < w->req_head_len) {
            ret = limited_send(sock, w->req_head + w->req_head_sent, w->req_head_len - w->req_head_sent, wrap_send_done,
                               user);
        } else if (state == kSendGet) {
            // A GET has no body, so it is complete with its head. One more reply is owed, and a
            // POST that arrived meanwhile can start now.
            w->send_state = kSendIdle;
            w->reply_due += 1;
            wrap_start_deferred(w, sock, 0);
            return 0;
        } else {
            w->send_phase = 1;
            ret = limited_send(sock, w->body, w->body_len, wrap_send_done, user);
        }
    } else {
        w->body_sent += bytes;
        if (w->body_sent < w->body_len) {
            ret = limited_send(sock, w->body + w->body_sent, w->body_len - w->body_sent, wrap_send_done, user);
        } else {
            // The POST is complete and the peer owes a reply to it, so the next receive can wait
            // for that reply without a GET of its own. The callback comes last because it may send
            // again or close the socket.
            w->send_state = kSendIdle;
            w->reply_due += 1;
            w->send_cb(0, pending, w->body, w->body_len, w->send_user);
            return 0;
        }
    }
    // The caller's send already returned 0, so a continuation that cannot be queued is reported
    // through the failure path.
    if (ret != 0) wrap_send_failed(w, sock, ret, pending_of(sock, DEVICE_TYPE_TCP));
    return 0;
}

const char* find_bytes(const char* data, uint32_t len, const char* what) {
    const uint32_t n = static_cast<uint32_t>(std::strlen(what));
    // Writing the bound as i + n <= len keeps the comparison inside the data and also covers len <
    // n, where the loop does not run.
    for (uint32_t i = 0; i + n <= len; ++i)
        if (std::memcmp(data + i, what, n) == 0) return data + i;
    return nullptr;
}

}  // namespace

// Returns 1 when a complete head was parsed, 0 when more bytes are needed, and another code when
// the head is unusable; the outputs are written just in the first case. For "HTTP/1.1 200
// OK\r\nContent-Length: 5\r\n\r\nhello" the blank line is found at 34, so head_len is 38 and
// content_length is 5.
int32_t socket_wrap_parse_head(const char* head, uint32_t fill, uint32_t* head_len, uint32_t* content_length) {
    if (head == nullptr || head_len == nullptr || content_length == nullptr) return ERR_GENERIC;
    const char* end = find_bytes(head, fill, "\r\n\r\n");
    // A buffer with 127 bytes and no blank line has no room for more, so waiting further could not
    // complete the head.
    if (end == nullptr) return fill >= kWrapHeadUsed ? -1 : 0;
    const uint32_t blank = static_cast<uint32_t>(end - head);
    static const char kField[] = "Content-Length:";
    // The search ends at the blank line, so body bytes cannot pass for the field. The match is
    // case-sensitive, and a reply without the field is refused because the end of its body would
    // be unknown.
    const char* field = find_bytes(head, blank, kField);
    if (field == nullptr) return ERR_GENERIC;
    const char* p = field + sizeof kField - 1;
    const char* head_end = head + blank;
    while (p < head_end && (*p == ' ' || *p == '\t')) ++p;
    // The line ends at the next "\r\n"; at the latest the blank line's own.
    const char* eol = find_bytes(p, static_cast<uint32_t>(head_end + 2 - p), "\r\n");
    // Refuses an empty value and one longer than 7 characters: "9999999" passes, "12345678" does
    // not.
    if (eol == nullptr || eol == p || eol - p > static_cast<ptrdiff_t>(kContentLengthDigits)) return ERR_GENERIC;
    uint32_t value = 0;
    for (; p < eol; ++p) {
        if (*p < '0' || *p > '9') return ERR_GENERIC;
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    *head_len = blank + 4;
    *content_length = value;
    return 1;
}

namespace {

// Parses the reply head in the buffer: 1 parsed and cut, 0 incomplete, -1 malformed.
int32_t wrap_parse_head(WRAP_STATE* w) {
    uint32_t head_len = 0, value = 0;
    const int32_t parsed = socket_wrap_parse_head(w->head, w->head_fill, &head_len, &value);
    if (parsed != 1) return parsed;
    // The head is cut off and the rest moved to the front. With 43 bytes filled and a head of 38,
    // 5 remain. If 10 remained and the body had 4, body_in_head would be 4 and the other 6 would
    // stay as the start of the next reply.
    std::memmove(w->head, w->head + head_len, w->head_fill - head_len);
    w->head_fill -= head_len;
    w->content_length = value;
    w->body_left = value;
    w->body_in_head = w->head_fill < value ? w->head_fill : value;
    w->head_parsed = 1;
    return 1;
}

// The current reply's body is used up.
void wrap_reply_done(WRAP_STATE* w) {
    // With head_parsed cleared, whatever is left in the buffer is read as the next reply's head.
    // The test on reply_due keeps the unsigned counter from wrapping when a reply comes that was
    // not asked for.
    w->head_parsed = 0;
    w->recv_phase = 0;
    if (w->reply_due > 0) w->reply_due -= 1;
}

// Delivers what the buffer holds and starts the next read, or completes the receive.
void wrap_continue(WRAP_STATE* w, int32_t sock) {
    // One pass handles one reply. Another pass follows when a reply ended, the caller still wants
    // data and the buffer already holds bytes of the next one. Each way out either completes the
    // receive or issues one further read.
    for (;;) {
        int32_t parsed = w->head_parsed ? 1 : 0;
        if (parsed == 0 && w->head_fill > 0) {
            parsed = wrap_parse_head(w);
            if (parsed < 0) {
                wrap_recv_finish(w, sock, ERR_SOCKET_WRAP_BAD_REPLY);
                return;
            }
        }
        if (parsed == 1) {
            // Limited both by the room left in the caller's buffer and by the body bytes held.
            // With 100 wanted and 60 held, 60 are copied and the receive goes on; with 40 wanted,
            // 20 stay for the next receive.
            uint32_t n = w->recv_len - w->delivered;
            if (n > w->body_in_head) n = w->body_in_head;
            if (n != 0) {
                std::memcpy(w->recv_buf + w->delivered, w->head, n);
                std::memmove(w->head, w->head + n, w->head_fill - n);
                w->head_fill -= n;
                w->body_in_head -= n;
                w->body_left -= n;
                w->delivered += n;
            }
            if (w->body_left == 0) wrap_reply_done(w);  // an empty body at once
        }
        // A receive with recv_some set ends with the first delivered byte, others when the whole
        // length is there. Body data may come from several replies in a row.
        if (w->delivered == w->recv_len || (w->recv_some && w->delivered > 0)) {
            wrap_recv_finish(w, sock, 0);
            return;
        }
        if (w->head_parsed) {
            // Buffer empty, body still to come: straight into the caller's buffer.
            uint32_t len = w->recv_len - w->delivered;
            // The read stops at the end of this body, so the next reply's head cannot land in the
            // caller's buffer. With 900 bytes still wanted and 500 left in the body, 500 are asked
            // for.
            if (len > w->body_left) len = w->body_left;
            w->recv_phase = 1;
            w->target = w->recv_buf + w->delivered;
            w->target_len = len;
            const int32_t ret = limited_recv(sock, w->target, len, 1, wrap_recv_done, wrap_user(sock));
            if (ret != 0) wrap_recv_finish(w, sock, ret);
            return;
        }
        if (parsed != 1 || w->head_fill == 0) break;  // incomplete head, or nothing buffered
    }
    // A reply head is needed.
    w->recv_phase = 0;
    // A GET is needed just when no answer can be expected. If a request is still being sent, its
    // completion will raise reply_due.
    if (w->reply_due == 0 && w->send_state == kSendIdle) {
        const int32_t ret = wrap_start_get(w, sock);
        if (ret != 0) {
            wrap_recv_finish(w, sock, ret);
            return;
        }
    }
    // New bytes are appended to the incomplete head. The length is above 0 here, because a full
    // buffer without a blank line has already ended the receive as a bad reply.
    w->target = w->head + w->head_fill;
    w->target_len = kWrapHeadUsed - w->head_fill;
    const int32_t ret = limited_recv(sock, w->target, w->target_len, 1, wrap_recv_done, wrap_user(sock));
    if (ret != 0) wrap_recv_finish(w, sock, ret);
}

int32_t wrap_recv_done(int32_t errcode, uint32_t, char*, uint32_t bytes, void* user) {
    const int32_t sock = sock_of_key(user);
    WRAP_STATE* w = wrap_of(sock);
    if (w == nullptr || !w->recv_active) return 0;
    if (errcode != 0) {
        // Bytes that came with the error are counted in, so a receive after a cancel or time-out
        // finds the partial head complete up to this point.
        if (w->recv_phase == 0) w->head_fill += bytes;
        wrap_recv_finish(w, sock, errcode);
        return 0;
    }
    if (w->recv_phase == 0) {
        w->head_fill += bytes;
        if (w->head_parsed) {  // body bytes of the current reply
            // Just as many bytes as the current body still lacks are counted as body; the rest
            // belongs to the next reply.
            const uint32_t room = w->body_left - w->body_in_head;
            w->body_in_head += bytes < room ? bytes : room;
        }
    } else {
        // The read was limited to body_left in wrap_continue, so the subtraction cannot go below
        // 0. The bytes are already in the caller's buffer and need no copy.
        w->body_left -= bytes;
        w->delivered += bytes;
        if (w->body_left == 0) wrap_reply_done(w);
    }
    wrap_continue(w, sock);
    return 0;
}

int32_t wrap_recv(WRAP_STATE* w, int32_t sock, char* buf, uint32_t len, uint32_t some, SOCKET_IO_CB callback,
                  void* user) {
    // The state has room for one receive, so a second one is refused until the first has reported.
    if (callback == nullptr || buf == nullptr || w->recv_active) return ERR_SOCKET_BAD_ARGUMENT;
    w->recv_active = 1;
    w->recv_buf = buf;
    w->recv_len = len;
    w->recv_some = some;
    w->delivered = 0;
    w->recv_cb = callback;
    w->recv_sock = sock;
    w->recv_user = user;
    int32_t ret;
    if (w->head_fill > 0 || w->head_parsed) {
        // Buffered bytes (or the rest of a reply under way) are handled in the completion path.
        w->recv_phase = 0;
        // A read of 0 bytes brings control to wrap_recv_done with nothing added, and wrap_continue
        // then serves the caller from the buffer.
        ret = limited_recv(sock, w->head + w->head_fill, 0, 1, wrap_recv_done, wrap_user(sock));
    } else {
        w->recv_phase = 0;
        ret = 0;
        if (w->reply_due == 0 && w->send_state == kSendIdle) ret = wrap_start_get(w, sock);
        if (ret == 0) {
            w->target = w->head;
            w->target_len = kWrapHeadUsed;
            ret = limited_recv(sock, w->head, kWrapHeadUsed, 1, wrap_recv_done, wrap_user(sock));
        }
    }
    // The caller learns of this failure by the return code, so the receive is taken back and its
    // callback will not run.
    if (ret != 0) {
        w->recv_active = 0;
        w->recv_cb = nullptr;
    }
    return ret;
}

int32_t wrap_send(WRAP_STATE* w, int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user) {
    if (callback == nullptr || buf == nullptr || len == 0) return ERR_SOCKET_BAD_ARGUMENT;
    if (w->send_state == kSendPost) return ERR_SOCKET_BAD_ARGUMENT;  // one POST at a time
    // A POST must not mix with the GET head still being sent, so it is parked and started by
    // wrap_send_done. The pointer is kept, not the data: buf has to stay valid until the callback.
    // The return of 0 means accepted, and the result comes through the callback.
    if (w->send_state == kSendGet) {
        if (w->deferred) return ERR_SOCKET_BAD_ARGUMENT;  // one deferred send at a time
        w->deferred = 1;
        w->deferred_data = buf;
        w->deferred_len = len;
        w->deferred_cb = callback;
        w->deferred_sock = sock;
        w->deferred_user = user;
        return 0;
    }
    return wrap_start_post(w, sock, buf, len, callback, user);
}

// Empties a map whose values were taken with pw_malloc, freeing them.
void free_map_values(MAP* map) {
    while (map_size(map) != 0) {
        auto* pair = static_cast<PAIR*>(map->header.left->data);
        // The value is read before the erase, because the pair belongs to the node that goes away
        // with it.
        void* value = pair->value;
        map_erase(map, pair->key);
        pw_free(value);
    }
    map_clear(map);
}

// Used at shutdown: sockets still waiting for a look-up are closed along with their records. The
// look-up handlers that may still complete find g.ready false and do nothing.
void free_lookup_set(MAP* set) {
    while (map_size(set) != 0) {
        auto* rec = static_cast<LOOKUP_RECORD*>(static_cast<PAIR*>(set->header.left->data)->value);
        pw_close_socket(rec->sock);
        map_erase(set, sock_key(rec->sock));
        list_clear(&rec->ids);
        mpool_free(g.lookup_pool, rec);
    }
    map_clear(set);
}

void free_pools() {
    for (MPOOL** pool : {&g.op_pool, &g.connect_pool, &g.dgram_pool, &g.lookup_pool}) {
        // Pools that were not created are null and skipped, so this also cleans up after an
        // initialisation that failed halfway.
        if (*pool != nullptr) mpool_destroy(*pool);
        *pool = nullptr;
    }
}

void load_known_hosts() {
    for (uint32_t i = 0; i < SOCKET_KNOWN_HOST_COUNT; ++i) {
        char key[64];
        // Setting names count from 1 while the table counts from 0, so entry 0 is read from
        // "socket.known_host_1".
        std::snprintf(key, sizeof key, "socket.known_host_%u", i + 1);
        char value[SETTINGS_TEXT_SIZE];
        std::snprintf(value, sizeof value, "%s", kKnownHostDefaults[i]);
        // value goes in holding the built-in name and comes back as the stored one if the setting
        // exists. Otherwise the built-in name is recorded in the settings.
        settings_get_str(key, value);
        std::snprintf(g.known[i].host, sizeof g.known[i].host, "%.127s", value);
        g.known[i].address = 0;
        g.known[i].learned_s = 0;
    }
}

// An IPv6 address in text, bare or in brackets ("::1", "[::1]"), into out.
bool parse_ip6(const char* host, uint8_t* out) {
    // For "[::1]" n is 5 and the 3 characters between the brackets are copied. A bare text must
    // contain a colon, which sends ordinary host names away before inet_pton. Texts longer than
    // the buffer are refused rather than cut.
    const size_t n = std::strlen(host);
    char bare[INET6_ADDRSTRLEN + 1];
    if (n >= 2 && host[0] == '[' && host[n - 1] == ']') {
        if (n - 2 >= sizeof bare) return false;
        std::memcpy(bare, host + 1, n - 2);
        bare[n - 2] = '\0';
    } else {
        if (n >= sizeof bare || std::strchr(host, ':') == nullptr) return false;
        std::memcpy(bare, host, n + 1);
    }
    return inet_pton(AF_INET6, bare, out) == 1;
}

bool is_proxy_network() { return (pw_get_network_type() & PW_NET_TYPE_WAP_PROXY) != 0; }

}  // namespace

// ---- sockets ----

int32_t socket_create(int32_t* sock, int32_t type) {
    if (sock == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    *sock = -1;
    if (type != SOCKET_TYPE_STREAM && type != SOCKET_TYPE_DATAGRAM) return ERR_SOCKET_BAD_ARGUMENT;
    const int32_t ret = pw_socket(AF_INET, type == SOCKET_TYPE_STREAM ? SOCK_STREAM : SOCK_DGRAM, 0, sock);
    if (ret != 0) *sock = -1;
    return ret;
}

// Creates a socket whose stream calls go through the HTTP wrapping: socket_send and the
// socket_recv calls recognise it by its entry in the wraps map. On failure after the socket was
// made, the descriptor is closed and *sock set back to -1.
int32_t socket_create_encap(int32_t* sock, int32_t type) {
    int32_t ret = socket_create(sock, type);
    if (ret != 0) return ret;
    void* mem = nullptr;
    ret = pw_malloc(sizeof(WRAP_STATE), &mem);
    // g.ready is tested together with the allocation so that one branch undoes both; the wraps map
    // may not be used before the module is initialised.
    if (ret != 0 || mem == nullptr || !g.ready) {
        if (mem != nullptr) pw_free(mem);
        pw_close_socket(*sock);
        *sock = -1;
        return ERR_SOCKET_NO_CONTEXT;
    }
    std::memset(mem, 0, sizeof(WRAP_STATE));
    auto* w = static_cast<WRAP_STATE*>(mem);
    w->mode = 1;
    // A descriptor reused after a close without socket_close drops its old state.
    wrap_drop(*sock);
    PAIR pair{sock_key(*sock), w};
    if (map_insert(&g.wraps, &pair) != 0) {
        pw_free(w);
        pw_close_socket(*sock);
        *sock = -1;
        return ERR_SOCKET_NO_CONTEXT;
    }
    return 0;
}

int32_t socket_create_mini_http(int32_t* sock, int32_t type) { return socket_create(sock, type); }

int32_t socket_bind(int32_t sock, PW_SOCKADDR* addr) {
    if (addr == nullptr || sock < 0) return ERR_SOCKET_BAD_ARGUMENT;
    int32_t ret = 0;
    // Makes up to 16 attempts, changing the port before each one after the first. The change is
    // written to the caller's addr, so after success addr->port is the port actually bound. If no
    // attempt works, the last bind's code is returned.
    for (uint32_t attempt = 0; attempt < kBindTries; ++attempt) {
        if (attempt != 0) addr->port = static_cast<uint16_t>(addr->port + 1);
        struct sockaddr_in sa;
        to_sys(addr, &sa);
        ret = pw_bind(sock, &sa);
        if (ret == 0) return 0;
    }
    return ret;
}

int32_t socket_listen(int32_t sock, int32_t backlog) { return pw_listen(sock, backlog); }

int32_t socket_close(int32_t sock) {
    // The wrapping state goes first: once the descriptor is closed, its number can be given to a
    // new socket, which must not meet the old state.
    if (g.ready) wrap_drop(sock);
    return pw_close_socket(sock);
}

// ---- connects ----

int32_t socket_connect_timeout(int32_t sock, const PW_SOCKADDR* addr, uint32_t timeout_ms, SOCKET_CONNECT_CB callback,
                               void* user_data) {
    if (addr == nullptr || callback == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    if (is_proxy_network()) {
        // Room for the longest IPv6 text with its terminator plus the two brackets. The brackets
        // keep the address's colons apart from a port.
        char host[INET6_ADDRSTRLEN + 2];
        if (addr->family == AF_INET6) {
            host[0] = '[';
            if (inet_ntop(AF_INET6, addr->ip6, host + 1, INET6_ADDRSTRLEN) == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
            std::strcat(host, "]");
        } else {
            pw_ip_to_text(addr->ip, host, sizeof host);
        }
        // The port is turned back to host order because socket_connect_proxy converts it again.
        // timeout_ms is not used on this path; the proxy connect has its own limit.
        return socket_connect_proxy(sock, host, ntohs(addr->port), callback, user_data);
    }
    return post_connect(sock, addr, timeout_ms, callback, user_data, nullptr);
}

int32_t socket_connect(int32_t sock, const PW_SOCKADDR* addr, SOCKET_CONNECT_CB callback, void* user_data) {
    return socket_connect_timeout(sock, addr, SOCKET_CONNECT_TIMEOUT_MS, callback, user_data);
}

int32_t socket_connect_proxy(int32_t sock, const char* host, uint16_t port, SOCKET_CONNECT_CB callback,
                             void* user_data) {
    if (host == nullptr || callback == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    CONNECT_CTX* ctx = pool_new<CONNECT_CTX>(g.connect_pool);
    if (ctx == nullptr) return ERR_SOCKET_NO_CONTEXT;
    *ctx = CONNECT_CTX{sock, callback, user_data, htons(port), 0, 0};
    // The host and port travel with the request; the connect goes to the proxy.
    DNS_REQ req{const_cast<char*>(host), static_cast<uint32_t>(std::strlen(host) + 1), nullptr, 0};
    const int32_t ret =
        post(sock, DEVICE_TYPE_TCP, DEVICE_OP_PROXY_CONNECT, &req, SOCKET_PROXY_CONNECT_TIMEOUT_MS, on_connect, ctx);
    // on_connect handles this context as well. has_then stays 0, so a failed proxy connect is
    // reported without a second attempt.
    if (ret != 0) mpool_free(g.connect_pool, ctx);
    return ret;
}

int32_t socket_connect_by_name(int32_t sock, const char* host, uint16_t port, SOCKET_CONNECT_CB callback,
                               void* user_data) {
    if (host == nullptr || callback == nullptr || std::strlen(host) <= 2) return ERR_SOCKET_BAD_ARGUMENT;
    // On a proxy network the name is handed over unresolved. Otherwise an IPv6 literal and then a
    // name known without a look-up connect directly, and a look-up is posted for the rest.
    if (is_proxy_network()) return socket_connect_proxy(sock, host, port, callback, user_data);
    PW_SOCKADDR literal6{AF_INET6, htons(port), 0};
    if (parse_ip6(host, literal6.ip6)) return socket_connect(sock, &literal6, callback, user_data);
    uint32_t address = 0;
    if (resolve_now(host, &address)) {
        PW_SOCKADDR to{AF_INET, htons(port), address};
        return socket_connect(sock, &to, callback, user_data);
    }
    CONNECT_CTX* ctx = pool_new<CONNECT_CTX>(g.connect_pool);
    if (ctx == nullptr) return ERR_SOCKET_NO_CONTEXT;
    *ctx = CONNECT_CTX{sock, callback, user_data, htons(port), 0, 0};
    const int32_t ret =
        post_lookup(sock, DEVICE_TYPE_TCP, host, &ctx->address, ctx, on_lookup_connect, &ctx->silent, ctx->address6);
    // When silent is set, the posted look-up still owns the context and its handler frees it;
    // freeing it here too would release it twice.
    if (ret != 0 && !ctx->silent) mpool_free(g.connect_pool, ctx);
    return ret;
}

int32_t socket_accept(int32_t sock, SOCKET_ACCEPT_CB callback, void* user_data) {
    if (callback == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    ANY_CB cb;
    cb.accept = callback;
    // Posted without a time limit, and one call yields one connection, so a listener has to call
    // again from its callback.
    return post_op(sock, DEVICE_TYPE_TCP, DEVICE_OP_ACCEPT, nullptr, MSG_TIMEOUT_NONE, on_accept, cb, user_data);
}

// ---- streams ----

int32_t socket_send(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data) {
    // Wrapped sockets are routed before the argument checks because wrap_send makes its own, which
    // also depend on the wrapping state.
    if (WRAP_STATE* w = wrap_of(sock)) return wrap_send(w, sock, buf, len, callback, user_data);
    if (callback == nullptr || buf == nullptr || len == 0) return ERR_SOCKET_BAD_ARGUMENT;
    return limited_send(sock, buf, len, callback, user_data);
}

int32_t socket_recv(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data) {
    // The 0 asks for the full length; socket_recv_some passes 1 and accepts less.
    if (WRAP_STATE* w = wrap_of(sock)) return wrap_recv(w, sock, buf, len, 0, callback, user_data);
    if (callback == nullptr || buf == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    return limited_recv(sock, buf, len, 0, callback, user_data);
}

int32_t socket_recv_some(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data) {
    if (WRAP_STATE* w = wrap_of(sock)) return wrap_recv(w, sock, buf, len, 1, callback, user_data);
    if (callback == nullptr || buf == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    return limited_recv(sock, buf, len, 1, callback, user_data);
}

// Goes straight to the reactor, past both the speed limiter and the HTTP wrapping. On a wrapped
// socket the bytes would go out as they are.
int32_t socket_send_unlimited(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data) {
    if (callback == nullptr || buf == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    return post_io(sock, DEVICE_OP_SEND, buf, len, 0, MSG_TIMEOUT_NONE, callback, user_data);
}

int32_t socket_recv_unlimited(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data) {
    if (callback == nullptr || buf == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    // Differs from the variant below in two ways: it asks for the full length and uses
    // SOCKET_RECV_TIMEOUT_MS.
    return post_io(sock, DEVICE_OP_RECV, buf, len, 0, SOCKET_RECV_TIMEOUT_MS, callback, user_data);
}

int32_t socket_recv_some_unlimited(int32_t sock, char* buf, uint32_t len, SOCKET_IO_CB callback, void* user_data) {
    if (callback == nullptr || buf == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    return post_io(sock, DEVICE_OP_RECV, buf, len, 1, SOCKET_RECV_SOME_TIMEOUT_MS, callback, user_data);
}

// ---- datagrams ----

int32_t socket_post_sendto(int32_t sock, char* buf, uint32_t len, const PW_SOCKADDR* to, SOCKET_IO_CB callback,
                           void* user_data) {
    if (callback == nullptr || buf == nullptr || to == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    ANY_CB cb;
    cb.io = callback;
    // The destination is copied into the request, so to is not read after this call returns.
    DGRAM_REQ req{buf, len, 0, *to};
    return post_op(sock, DEVICE_TYPE_UDP, DEVICE_OP_SENDTO, &req, MSG_TIMEOUT_NONE, on_dgram, cb, user_data);
}

int32_t socket_post_recvfrom(int32_t sock, char* buf, uint32_t len, SOCKET_RECVFROM_CB callback, void* user_data) {
    if (callback == nullptr || buf == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    ANY_CB cb;
    cb.recvfrom = callback;
    // The address starts empty; on_dgram passes this field of the request to the callback as the
    // sender.
    DGRAM_REQ req{buf, len, 0, PW_SOCKADDR{}};
    return post_op(sock, DEVICE_TYPE_UDP, DEVICE_OP_RECVFROM, &req, MSG_TIMEOUT_NONE, on_dgram, cb, user_data);
}

int32_t socket_sendto(int32_t sock, char* buf, uint32_t len, const PW_SOCKADDR* to, SOCKET_IO_CB callback,
                      void* user_data) {
    if (callback == nullptr || buf == nullptr || len == 0 || to == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    // The limiter takes the destination along with the data, since an unconnected datagram socket
    // has none of its own.
    const int32_t ret = speed_limit_queue_send(sock, DEVICE_TYPE_UDP, buf, len, to, callback, user_data);
    if (ret != 0) return ret;
    speed_limit_release_send();
    return 0;
}

int32_t socket_sendto_by_name(int32_t sock, char* buf, uint32_t len, const char* host, uint16_t port,
                              SOCKET_IO_CB callback, void* user_data) {
    if (callback == nullptr || buf == nullptr || len == 0 || host == nullptr || std::strlen(host) <= 2)
        return ERR_SOCKET_BAD_ARGUMENT;
    uint32_t address = 0;
    if (resolve_now(host, &address)) {
        PW_SOCKADDR to{AF_INET, htons(port), address};
        return socket_sendto(sock, buf, len, &to, callback, user_data);
    }
    DGRAM_NAME_CTX* ctx = pool_new<DGRAM_NAME_CTX>(g.dgram_pool);
    if (ctx == nullptr) return ERR_SOCKET_NO_CONTEXT;
    *ctx = DGRAM_NAME_CTX{sock, buf, len, callback, user_data, htons(port), 0, 0};
    // No room for an IPv6 answer is passed, so this path resolves to IPv4 addresses alone. buf is
    // kept by pointer during the look-up and must stay valid until the callback.
    const int32_t ret = post_lookup(sock, DEVICE_TYPE_UDP, host, &ctx->address, ctx, on_lookup_sendto, &ctx->silent);
    if (ret != 0 && !ctx->silent) mpool_free(g.dgram_pool, ctx);
    return ret;
}

int32_t socket_recvfrom(int32_t sock, char* buf, uint32_t len, SOCKET_RECVFROM_CB callback, void* user_data) {
    if (callback == nullptr || buf == nullptr || len == 0) return ERR_SOCKET_BAD_ARGUMENT;
    const int32_t ret =
        speed_limit_queue_recv(sock, DEVICE_TYPE_UDP, buf, len, speed_limit_cb_of(callback), user_data, 0);
    if (ret != 0) return ret;
    speed_limit_release_recv();
    return 0;
}

// ---- pending operations ----

int32_t socket_pending_count(int32_t sock, uint32_t type, uint32_t* count) {
    if (count == nullptr) return ERR_SOCKET_BAD_ARGUMENT;
    *count = 0;
    // An operation can wait in three places: at the reactor, in a name look-up or in the speed
    // limiter. With 1, 1 and 2 of them the count is 4. If the reactor's count fails, *count stays
    // 0.
    uint32_t at_reactor = 0;
    const int32_t ret = asyn_pending_device_ops(static_cast<uint32_t>(sock), static_cast<uint16_t>(type), &at_reactor);
    if (ret != 0) return ret;
    uint32_t limited = 0;
    speed_limit_count(sock, type, &limited);
    *count = at_reactor + (g.ready ? lookup_count(sock, type) : 0) + limited;
    return 0;
}

int32_t socket_cancel(int32_t sock, uint32_t type) {
    if (type != DEVICE_TYPE_TCP && type != DEVICE_TYPE_UDP) return ERR_SOCKET_BAD_ARGUMENT;
    // Covers the same three places that socket_pending_count adds up. Look-ups need their own step
    // because they were posted under DEVICE_TYPE_NONE, so a cancel by the socket's type does not
    // address them; they are cancelled by message id.
    speed_limit_cancel(sock, type);
    const int32_t ret = asyn_cancel_device_msgs(static_cast<uint32_t>(sock), static_cast<uint16_t>(type));
    if (ret != 0) return ret;
    if (!g.ready) return 0;
    if (const LOOKUP_RECORD* rec = lookup_record(type, sock)) {
        for (const LIST_NODE* n = rec->ids.sentinel.next; n != &rec->ids.sentinel; n = n->next)
            asyn_cancel_msg(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(n->data)));
    }
    return 0;
}

// ---- name cache and module ----

int32_t socket_dns_cache_add(const char* host, const char* ip, int32_t replace) {
    if (host == nullptr || ip == nullptr || !g.ready) return ERR_GENERIC;
    const size_t len = std::strlen(host);
    uint32_t address = 0, hash = 0;
    if (len == 0 || len > SOCKET_HOST_MAX || pw_parse_ip(ip, &address) != 0) return ERR_GENERIC;
    if (pw_string_hash(host, static_cast<uint32_t>(len), &hash) != 0) return ERR_GENERIC;
    void* key = reinterpret_cast<void*>(static_cast<uintptr_t>(hash));
    if (void* value = map_get(&g.names, key)) {
        auto* e = static_cast<NAME_ENTRY*>(value);
        // The map has one slot for a hash, so the first host keeps it and the second stays
        // uncached.
        if (std::strcmp(e->host, host) != 0) return ERR_GENERIC;  // another host with the same hash
        if (replace) {
            e->addresses[0] = address;
            if (e->count == 0) e->count = 1;
        } else if (e->count < SOCKET_DNS_CACHE_MAX_ADDRESSES) {
            e->addresses[e->count++] = address;
        }
        return 0;
    }
    void* mem = nullptr;
    if (pw_malloc(sizeof(NAME_ENTRY), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    std::memset(mem, 0, sizeof(NAME_ENTRY));
    auto* e = static_cast<NAME_ENTRY*>(mem);
    e->key = hash;
    // The terminating zero is not copied; it comes from the memset above, and the length check
    // leaves room for it.
    std::memcpy(e->host, host, len);
    e->count = 1;
    e->addresses[0] = address;
    PAIR pair{key, e};
    if (map_insert(&g.names, &pair) != 0) {
        pw_free(e);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

int32_t socket_module_init(void) {
    if (g.ready) return 0;
    map_init(&g.wraps, map_compare_pointer);
    int32_t ret = mpool_create(sizeof(OP_CTX), 32, 0, &g.op_pool);
    if (ret == 0) ret = mpool_create(sizeof(CONNECT_CTX), 8, 0, &g.connect_pool);
    if (ret == 0) ret = mpool_create(sizeof(DGRAM_NAME_CTX), 64, 0, &g.dgram_pool);
    if (ret == 0) ret = mpool_create(sizeof(LOOKUP_RECORD), 16, 0, &g.lookup_pool);
    // A later step is skipped once one has failed, so ret holds the first error and free_pools
    // releases the pools made before it.
    if (ret != 0) {
        free_pools();
        return ret;
    }
    map_init(&g.lookups_tcp, map_compare_pointer);
    map_init(&g.lookups_udp, map_compare_pointer);
    load_known_hosts();
    map_init(&g.names, map_compare_pointer);
    g.lookups_posted = 0;
    // Set once pools and maps are in place and before the limiter starts. If the limiter fails,
    // the flag is taken back before the cache and pools are freed.
    g.ready = true;
    ret = speed_limit_init();
    if (ret != 0) {
        g.ready = false;
        free_map_values(&g.names);
        free_pools();
    }
    return ret;
}

int32_t socket_module_uninit(void) {
    if (!g.ready) return 0;
    free_map_values(&g.names);
    speed_limit_uninit();
    // Cleared before the records and pools go away, so look-up and connect handlers that still
    // complete return at their ready test instead of using freed memory.
    g.ready = false;
    free_lookup_set(&g.lookups_tcp);
    free_lookup_set(&g.lookups_udp);
    free_pools();
    free_map_values(&g.wraps);
    return 0;
}

// ---- test hooks ----

uint32_t socket_test_lookups_posted(void) { return g.lookups_posted; }

int32_t socket_test_known_host(uint32_t index, const char** host, uint32_t* address, uint32_t* learned_s) {
    if (index >= SOCKET_KNOWN_HOST_COUNT) return ERR_SOCKET_BAD_ARGUMENT;
    // The caller gets a pointer into the table, not a copy. Outputs that are not wanted may be
    // null.
    if (host != nullptr) *host = g.known[index].host;
    if (address != nullptr) *address = g.known[index].address;
    if (learned_s != nullptr) *learned_s = g.known[index].learned_s;
    return 0;
}

// Lets a test age an entry so that resolve_now treats its address as expired.
int32_t socket_test_set_known_host_time(uint32_t index, uint32_t learned_s) {
    if (index >= SOCKET_KNOWN_HOST_COUNT) return ERR_SOCKET_BAD_ARGUMENT;
    g.known[index].learned_s = learned_s;
    return 0;
}

int32_t socket_test_dns_cache_get(const char* host, uint32_t* addresses, uint32_t* count) {
    if (host == nullptr || count == nullptr || !g.ready) return ERR_SOCKET_BAD_ARGUMENT;
    const NAME_ENTRY* e = name_entry_of(host);
    if (e == nullptr) return ERR_GENERIC;
    *count = e->count;
    // The full array is copied whatever the count, so addresses needs room for
    // SOCKET_DNS_CACHE_MAX_ADDRESSES values.
    if (addresses != nullptr) std::memcpy(addresses, e->addresses, sizeof e->addresses);
    return 0;
}
