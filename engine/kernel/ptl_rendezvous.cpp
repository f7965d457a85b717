// Peer rendezvous: super-node queries with their cache, the login and the
// super-node keep-alive, punches and reverse requests on both sides.
//
// Records live in vectors of heap records; timers and query results carry a
// record's address and are honoured only while that record is still listed,
// so a late tick never reaches a freed record.
#include "engine/kernel/ptl_rendezvous.h"
#include "engine/kernel/ptl_rendezvous_test_hooks.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_socket.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "platform/log.h"

#include <netinet/in.h>

namespace {

constexpr const char* kLog = "ptl_rdv";

// ---- records ----
// Where a query for a peer's net server stands.
constexpr uint32_t kQuerySent = 0;    // sent to the net server
constexpr uint32_t kQueryCached = 1;  // answered from the cache

// Owned by g.queries and freed in query_end. A null handler means the asker detached: the query
// still runs, but its result goes to nobody.
struct PTL_SN_QUERY {
    std::string peer_id;
    PTL_SN_HANDLER handler;
    void* user;
    uint32_t state;  // kQuerySent or kQueryCached
    uint32_t last_send;
    // Counts the first send too, so it starts at 1.
    uint32_t sends;
    // Timer id of a pending cached answer, 0 when there is none.
    uint32_t msg_id;
};

struct PTL_SN_CACHE {
    uint32_t ip;
    uint16_t port;
    uint32_t stored;
};

// conn is a plain address that may outlive its connection. punch_udt checks it through own_id and
// far_hash before it is used.
struct PTL_PUNCH {
    uint16_t own_id;
    uint32_t far_hash;
    PTL_CONN* conn;
    std::string target;
    uint32_t target_ip;  // the peer's address as the caller knows it
    uint32_t phase;      // 0 finding the super node, 1 waiting for its answer, 2 connecting
    uint32_t sn_ip;
    uint16_t sn_port;
    uint16_t ports[3];
    // Resends within the current phase; set back to 0 when a phase begins.
    uint32_t tries;
    uint32_t timer;
};

struct PTL_REVERSE {
    uint32_t type;  // 9 or 11
    PTL_CONN* conn;
    // Between 1 and 0xFFFF. For a reverse UDT request it also becomes the local connection id.
    uint32_t token;
    std::string target;
    uint32_t sn_ip;
    uint16_t sn_port;
    uint32_t tries;
    uint32_t timer;
};

// One requester being punched towards. The pair of requester_id and requester_hash is its key,
// used to spot repeated notices and to end it when the requester's connect arrives.
struct PTL_PUNCH_ANSWER {
    uint16_t requester_id;
    uint32_t requester_hash;
    uint32_t ip;
    uint16_t ports[3];
    uint32_t tries;
    uint32_t timer;
};

struct PTL_TCP_ANSWER {
    int32_t socket;
    uint32_t token;
    uint32_t ip;
    uint16_t port;
    // Holds the outgoing hello first and the peer's reply afterwards, so the record has to live as
    // long as a socket operation may still use it.
    char buffer[PTL_REVERSE_HELLO_SIZE];
    uint32_t orphan;  // the module stopped while operations were pending
};

// Remembers an answered notice so that a repeat of it does not open a second connection. It goes
// when its accept ends or when it has aged out.
struct PTL_UDT_ANSWER {
    uint32_t token;
    std::string requester;
    uint32_t stored_s;
    PTL_ACCEPT* accept;
};

struct Registration {
    bool registered = false;
    std::string sn_id;
    uint32_t ip = 0;
    uint16_t port = 0;
    // Keep-alives sent since the last answer from the super node.
    uint32_t misses = 0;
    uint32_t timer = 0;
};

struct Module {
    std::string net_server = PTL_DEFAULT_NET_SERVER_ADDR;
    uint16_t net_port = PTL_DEFAULT_NET_SERVER_PORT;
    uint32_t net_ip = 0;  // when the setting is a dotted address
    uint32_t req_timeout = PTL_DEFAULT_PEERSN_REQ_TIMEOUT;
    uint32_t cache_timeout = PTL_DEFAULT_CACHE_PEERSN_TIMEOUT;
    // query_ready guards lookups and sets_ready guards the request lists; ptl_rdv_connect needs
    // both.
    bool query_ready = false;
    bool sets_ready = false;
    uint32_t query_timer = 0;
    uint32_t cache_timer = 0;
    std::vector<PTL_SN_QUERY*> queries;
    std::map<std::string, PTL_SN_CACHE> cache;
    Registration reg;
    std::vector<PTL_PUNCH*> punches;
    std::vector<PTL_REVERSE*> reverses;
    // The last token handed out for each reverse type; ptl_rdv_connect advances it before use.
    uint32_t token_udt = 0;
    uint32_t token_tcp = 0;
    std::vector<PTL_PUNCH_ANSWER*> punch_answers;
    std::vector<PTL_TCP_ANSWER*> tcp_answers;
    std::vector<PTL_UDT_ANSWER*> udt_answers;
};
Module g;
// Read when a login succeeds, so a change takes effect with the next registration's timer.
uint32_t g_keepalive_ms = PTL_SN_KEEPALIVE_MS;

// Compares addresses and does not read through p, so it may be asked about a record that is
// already freed. Callbacks must call it before they touch a field.
template <typename T>
bool listed(const std::vector<T*>& v, const void* p) {
    return std::find(v.begin(), v.end(), static_cast<const T*>(p)) != v.end();
}
// Removes the pointer without freeing the record; a pointer that is not in the list changes
// nothing.
template <typename T>
void unlist(std::vector<T*>& v, const T* p) {
    v.erase(std::remove(v.begin(), v.end(), p), v.end());
}

// Zero stands for no timer. Clearing the id makes a second call harmless and lets a tick already
// under way fail its id comparison.
void cancel(uint32_t* timer) {
    if (*timer != 0) asyn_cancel_timer(*timer);
    *timer = 0;
}

std::string own_id() {
    char id[PW_PEER_ID_LEN + 1] = {};
    pw_get_peer_id(id, sizeof id);
    return std::string(id, PW_PEER_ID_LEN);
}

bool own_private() { return is_private_ip(pw_get_local_ip()) != 0; }

// Brings an id to the fixed width used for map keys and comparisons: "abc" becomes 3 characters
// and 13 zero bytes, a longer id is cut, and null gives all zero bytes.
std::string id16(const char* id) {
    std::string s = id != nullptr ? std::string(id, strnlen(id, PTL_PEER_ID_SIZE)) : std::string();
    s.resize(PTL_PEER_ID_SIZE, '\0');
    return s;
}

// ---- writing ----
// The command's fields through one growing writer of byte_cursor.h, with the
// two field kinds of this protocol added. A command whose buffer could not
// grow is not sent.
class Writer {
  public:
    // Version and command lead each message, in the order in which ptl_rdv_parse reads them back.
    explicit Writer(uint8_t command) { u32(PTL_RDV_VERSION).u8(command); }
    // sink_ points at this object's own b_, so a copy would go on writing into the buffer of the
    // object it was copied from.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    Writer& u8(uint8_t v) {
        sink_.u8(v);
        return *this;
    }
    Writer& u16(uint16_t v) {
        sink_.u16(v);
        return *this;
    }
    Writer& u32(uint32_t v) {
        sink_.u32(v);
        return *this;
    }
    // An IPv4 address as it stands in memory (network order).
    Writer& ip(uint32_t network_order) {
        sink_.raw(&network_order, 4);
        return *this;
    }
    // A peer id: u32 16, then 16 characters.
    Writer& id(const std::string& peer_id) {
        const std::string s = id16(peer_id.c_str());
        sink_.text(s.data(), static_cast<uint32_t>(s.size()));
        return *this;
    }
    uint32_t size() const { return static_cast<uint32_t>(b_.size()); }
    // The command in a send buffer; null when it is not whole or no memory is left.
    char* copy() const {
        // The callers hand the buffer on to the UDP send and do not free it themselves.
        if (!sink_.ok()) return nullptr;
        void* mem = nullptr;
        if (pw_malloc(b_.size(), &mem) != 0 || mem == nullptr) return nullptr;
        std::memcpy(mem, b_.data(), b_.size());
        return static_cast<char*>(mem);
    }

  private:
    std::vector<uint8_t> b_;
    ByteSink sink_{&b_};
};

int32_t send_to(const Writer& w, uint32_t ip, uint16_t port) {
    char* buf = w.copy();
    if (buf == nullptr) return ERR_OUT_OF_MEMORY;
    return ptl_udp_send(buf, w.size(), ip, port);
}

// A dotted setting was parsed into net_ip and is used directly; otherwise the host name goes down
// with the datagram.
int32_t send_to_net_server(const Writer& w) {
    char* buf = w.copy();
    if (buf == nullptr) return ERR_OUT_OF_MEMORY;
    if (g.net_ip != 0) return ptl_udp_send(buf, w.size(), g.net_ip, g.net_port);
    return ptl_udp_send_to_host(buf, w.size(), g.net_server.c_str(), g.net_port);
}

// ---- reading ----
struct Reader : ByteReader {
    using ByteReader::ByteReader;
    uint32_t remaining() const { return ok ? static_cast<uint32_t>(left) : 0; }
    // An IPv4 address as it stands on the wire (network order).
    uint32_t ip() {
        uint32_t v = 0;
        copy(&v, 4);
        return v;
    }
    // A peer id: u32 16, then 16 characters.
    void id(char* out) {
        // A wrong length does not stop the reading here. It marks the reader as failed, and
        // ptl_rdv_parse turns that into an error for the whole message. out needs room for 17
        // bytes.
        if (u32() != PTL_PEER_ID_SIZE) ok = false;
        const char* text = bytes(PTL_PEER_ID_SIZE);
        if (text == nullptr) return;
        std::memcpy(out, text, PTL_PEER_ID_SIZE);
        out[PTL_PEER_ID_SIZE] = '\0';
    }
};

// ---- super-node queries ----

void query_end(PTL_SN_QUERY* q, int32_t code, uint32_t ip, uint16_t port) {
    // The query is unlisted and freed before the handler runs, and the handler comes last. It may
    // therefore start another query or stop the module without meeting this record again.
    unlist(g.queries, q);
    if (q->msg_id != 0) asyn_cancel_timer(q->msg_id);
    const PTL_SN_HANDLER handler = q->handler;
    void* user = q->user;
    delete q;
    if (handler != nullptr) handler(code, ip, port, user);
}

int32_t send_query(PTL_SN_QUERY* q) {
    // Stamped before the send, so a send that fails also waits a full timeout before it is
    // repeated.
    q->last_send = pw_now_ms();
    Writer w(PTL_CMD_QUERY_SN);
    w.id(q->peer_id);
    return send_to_net_server(w);
}

// The pointer leads into the map and is good until the entry is erased. With a timeout of 1000 ms
// an entry aged 999 is still used and one aged 1000 is not.
const PTL_SN_CACHE* fresh_cache(const std::string& id) {
    auto it = g.cache.find(id);
    if (it == g.cache.end() || pw_now_ms() - it->second.stored >= g.cache_timeout) return nullptr;
    return &it->second;
}

// Delivers a cached answer from a timer tick, so that the handler does not run inside ptl_query_sn
// while its caller is still setting up.
int32_t on_cached_answer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* q = static_cast<PTL_SN_QUERY*>(info->user_data);
    // The id comparison covers the case where a freed query's address has been given to a newer
    // one.
    if (!listed(g.queries, q) || q->msg_id != id) return 0;
    // The timer fires once and is spent; clearing the id keeps query_end from cancelling it.
    q->msg_id = 0;
    if (const PTL_SN_CACHE* c = fresh_cache(q->peer_id)) {
        query_end(q, 0, c->ip, c->port);
        return 0;
    }
    // The entry expired or was erased between the request and this tick, so the query goes to the
    // net server after all, counted as its first send.
    q->state = kQuerySent;
    q->sends = 1;
    send_query(q);
    return 0;
}

int32_t on_query_timer(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t) {
    if (code == MSG_CODE_CANCELLED) return 0;
    // query_end changes g.queries, and a handler may add or remove queries. The loop walks a copy
    // and checks that a query is still listed before reading it.
    const std::vector<PTL_SN_QUERY*> all = g.queries;
    for (PTL_SN_QUERY* q : all) {
        // The tick's period is the timeout itself, so a wait can last nearly two periods. With
        // 1000 ms, a query sent at 1 is 999 old at tick 1000, is passed over, and is repeated at
        // tick 2000.
        if (!listed(g.queries, q) || q->state != kQuerySent || pw_now_ms() - q->last_send < g.req_timeout) continue;
        // sends already includes the first send, so the limit is the total number of datagrams.
        // The query fails one timeout after the last of them.
        if (q->sends < PTL_SN_QUERY_MAX_SENDS) {
            ++q->sends;
            send_query(q);
        } else {
            query_end(q, ERR_GENERIC, 0, 0);
        }
    }
    return 0;
}

int32_t on_cache_timer(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t) {
    // A small cache is left as it is: fresh_cache ignores stale entries anyway, so this sweep only
    // limits memory.
    if (code == MSG_CODE_CANCELLED || g.cache.size() < PTL_SN_CACHE_CLEAN_MIN) return 0;
    for (auto it = g.cache.begin(); it != g.cache.end();)
        it = pw_now_ms() - it->second.stored > g.cache_timeout ? g.cache.erase(it) : std::next(it);
    return 0;
}

// ---- login and keep-alive ----

int32_t send_keepalive() {
    Writer w(PTL_CMD_SN_KEEPALIVE);
    w.id(own_id()).u32(0).u16(0).u32(0).u32(0);
    return send_to(w, g.reg.ip, g.reg.port);
}

// Drops the registration and logs in again, naming the super node used until now. The reset has to
// come before the login answer, because on_login_resp ignores answers while registered is set.
void relogin() {
    // Copied first, since the reset below wipes sn_id.
    const std::string previous = g.reg.sn_id;
    cancel(&g.reg.timer);
    g.reg = Registration{};
    ptl_sn_login(previous.c_str());
}

int32_t on_keepalive_timer(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t id) {
    // A tick of an earlier registration's timer carries another id and is dropped.
    if (code == MSG_CODE_CANCELLED || id != g.reg.timer) return 0;
    // A miss is counted before the next keep-alive goes out, and an answer sets the count back to
    // 0. The login leaves it at 1, so with a limit of 3 two unanswered ticks send again at counts
    // 2 and 3, and the third reaches 4 and logs in anew.
    if (++g.reg.misses > PTL_SN_MAX_MISSES) {
        relogin();
        return 0;
    }
    send_keepalive();
    return 0;
}

// ---- punches: requesting side ----

void punch_end(PTL_PUNCH* p) {
    // Ends the request without telling the connection; punch_fail is the form that reports.
    unlist(g.punches, p);
    cancel(&p->timer);
    delete p;
}

// The request's connection, or null when it went away meanwhile.
UDT_CONN* punch_udt(PTL_PUNCH* p) {
    // The connection was created with far id 0, so it is looked up that way. Comparing the owner
    // guards against another connection under the same key, and p->conn itself is not read.
    UDT_CONN* u = udt_find(p->own_id, 0, p->far_hash);
    return u != nullptr && u->owner == p->conn ? u : nullptr;
}

void punch_fail(PTL_PUNCH* p, int32_t code) {
    // The connection is looked up while p still exists, and reported to only after p is gone, so
    // nothing here is touched after the report.
    PTL_CONN* conn = punch_udt(p) != nullptr ? p->conn : nullptr;
    punch_end(p);
    if (conn != nullptr) ptl_report_connected(conn, code);
}

int32_t send_punch_req(PTL_PUNCH* p) {
    Writer w(PTL_CMD_PUNCH_REQ);
    w.id(own_id()).id(p->target).u16(p->own_id).u32(0).u16(0).u32(0).u32(0);
    return send_to(w, p->sn_ip, p->sn_port);
}

void send_punch_connects(PTL_PUNCH* p) {
    UDT_CONN* u = punch_udt(p);
    if (u == nullptr) return;
    for (int i = 0; i < 3; ++i) {
        const uint16_t port = p->ports[i];
        // Unused and repeated ports are skipped: 5000, 5000, 0 gives one datagram, and 5000, 6000,
        // 5000 gives two.
        if (port == 0 || (i > 0 && port == p->ports[0]) || (i > 1 && port == p->ports[1])) continue;
        Writer w(UDT_CMD_CONNECT);
        // The second id is 0 because the peer's connection id is not known yet. The target's
        // ptl_rdv_claim_connect looks for that 0 when it matches the connect to its punch answer.
        w.u32(UDT_CONNECT_REQUEST).u16(p->own_id).u16(0).u32(udt_peer_hash(own_id().c_str()));
        // Sequence numbers and window come from the live connection, so the datagram agrees with
        // the state in which udt_connect later continues.
        w.u32(u->snd_nxt).u32(u->rcv_nxt).u32(u->recv_window).u32(0);
        send_to(w, p->target_ip, port);
    }
}

// Drives the resends of phases 1 and 2, each phase with a timer of its own.
int32_t on_punch_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* p = static_cast<PTL_PUNCH*>(info->user_data);
    if (!listed(g.punches, p) || p->timer != id) return 0;
    // With the connection gone there is nobody to report to, so the request just ends.
    if (punch_udt(p) == nullptr) {
        punch_end(p);
        return 0;
    }
    if (p->phase == 1) {
        // tries 0 and 1 each allow a resend, which with the first send makes three requests; the
        // third tick fails the punch.
        if (p->tries <= 1) {
            ++p->tries;
            send_punch_req(p);
            return 0;
        }
    } else if (p->tries + 1 <= 9) {
        ++p->tries;
        send_punch_connects(p);
        return 0;
    }
    punch_fail(p, ERR_GENERIC);
    return 0;
}

// Handler of the super-node query, and the step from phase 0 to phase 1. user may point to a punch
// that ended meanwhile, so it is checked against the list before use.
void punch_sn_found(int32_t code, uint32_t ip, uint16_t port, void* user) {
    auto* p = static_cast<PTL_PUNCH*>(user);
    if (!listed(g.punches, p)) return;
    if (punch_udt(p) == nullptr) {
        punch_end(p);
        return;
    }
    if (code != 0) {
        punch_fail(p, code);
        return;
    }
    p->phase = 1;
    p->sn_ip = ip;
    p->sn_port = port;
    p->tries = 0;
    // The first request goes out at once and the timer covers the repeats. Without a timer nothing
    // would ever end the request, so a failed start fails it.
    send_punch_req(p);
    if (asyn_start_timer(on_punch_timer, MSG_REPEAT_FOREVER, PTL_PUNCH_REQ_RETRY_MS, 0, p, &p->timer) != 0)
        punch_fail(p, ERR_GENERIC);
}

void on_punch_resp(const PTL_RDV_MSG& m, uint32_t from_ip, uint16_t from_port) {
    if (m.result == 0) {
        // A refusal carries no connection id, since the parser fills conn_id for result 1 only. It
        // is matched by super node and target instead and may end several requests, hence the copy
        // of the list.
        const std::vector<PTL_PUNCH*> all = g.punches;
        for (PTL_PUNCH* p : all) {
            if (!listed(g.punches, p) || p->phase != 1 || p->sn_ip != from_ip || p->sn_port != from_port) continue;
            if (std::strncmp(p->target.c_str(), m.target_id, 12) == 0) punch_fail(p, PTL_ERR_PEER_OFFLINE);
        }
        return;
    }
    const uint32_t hash = udt_peer_hash(m.target_id);
    // This walks the live list, which works because each path that ends a record returns at once.
    for (PTL_PUNCH* p : g.punches) {
        // Phase 1 is required, so a repeated answer does not restart a punch that is already
        // connecting.
        if (p->own_id != m.conn_id || p->far_hash != hash || p->phase != 1) continue;
        // Only the super node asked may answer, and only with the address of
        // the peer that was asked for.
        if (p->sn_ip != from_ip || p->sn_port != from_port) return;
        if (punch_udt(p) == nullptr) {
            punch_end(p);
            return;
        }
        if (m.ip != p->target_ip) {
            LOG_WARN(kLog, "punch answer names another address than the peer's: refused");
            punch_fail(p, ERR_GENERIC);
            return;
        }
        // p->timer holds one id, so the request's retry timer has to be stopped before the connect
        // timer takes its place.
        cancel(&p->timer);
        p->tries = 0;
        p->phase = 2;
        p->ports[0] = m.port;
        p->ports[1] = m.port2;
        p->ports[2] = m.port3;
        send_punch_connects(p);
        if (asyn_start_timer(on_punch_timer, MSG_REPEAT_FOREVER, PTL_PUNCH_CONNECT_RETRY_MS, 0, p, &p->timer) != 0)
            punch_fail(p, ERR_GENERIC);
        return;
    }
}

// A sign of life from the target (punch or connect answer): the request ends
// and the connection connects to where it came from.
bool punch_reached(uint16_t own_conn_id, uint32_t sender_hash, uint32_t ip, uint16_t port) {
    for (PTL_PUNCH* p : g.punches) {
        if (p->own_id != own_conn_id || p->far_hash != sender_hash || p->phase != 2) continue;
        if (ip != p->target_ip) return false;  // not from the peer asked for
        // Looked up before punch_end, because punch_udt reads the record.
        UDT_CONN* u = punch_udt(p);
        punch_end(p);
        // A connection that has left the new state is already on its way and is not connected
        // again. The port is the one the datagram came from, which need not be among the three
        // that were announced.
        if (u != nullptr && u->state == UDT_STATE_NEW && udt_connect(u, ip, port) != 0)
            ptl_report_connected(u->owner, ERR_GENERIC);
        return true;
    }
    return false;
}

// ---- punches: target side ----

void send_punch_packets(PTL_PUNCH_ANSWER* a) {
    for (int i = 0; i < 3; ++i) {
        const uint16_t port = a->ports[i];
        if (port == 0 || (i > 0 && port == a->ports[0]) || (i > 1 && port == a->ports[1])) continue;
        Writer w(PTL_CMD_PUNCH);
        // The second number returns the requester's own connection id, which the parser stores as
        // conn_id and punch_reached compares with own_id.
        w.id(own_id()).u16(0).u16(a->requester_id);
        send_to(w, a->ip, port);
    }
}

void punch_answer_end(PTL_PUNCH_ANSWER* a) {
    unlist(g.punch_answers, a);
    cancel(&a->timer);
    delete a;
}

int32_t on_punch_answer_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* a = static_cast<PTL_PUNCH_ANSWER*>(info->user_data);
    if (!listed(g.punch_answers, a) || a->timer != id) return 0;
    // tries runs from 0 to 9, which gives nine resends and ten rounds with the first. The tenth
    // tick ends the answer quietly, as this side has no connection to report on.
    if (a->tries + 1 < 10) {
        ++a->tries;
        send_punch_packets(a);
    } else {
        punch_answer_end(a);
    }
    return 0;
}

void on_punch_notice(const PTL_RDV_MSG& m) {
    // A repeated notice for a requester already being answered is ignored and does not restart the
    // count of rounds.
    const uint32_t hash = udt_peer_hash(m.peer_id);
    for (PTL_PUNCH_ANSWER* a : g.punch_answers)
        if (a->requester_id == m.conn_id && a->requester_hash == hash) return;
    auto* a = new (std::nothrow) PTL_PUNCH_ANSWER{m.conn_id, hash, m.ip, {m.port, m.port2, m.port3}, 0, 0};
    if (a == nullptr) return;
    g.punch_answers.push_back(a);
    send_punch_packets(a);
    if (asyn_start_timer(on_punch_answer_timer, MSG_REPEAT_FOREVER, PTL_PUNCH_ANSWER_RETRY_MS, 0, a, &a->timer) != 0)
        punch_answer_end(a);
}

// ---- reverse requests: requesting side ----

void reverse_end(PTL_REVERSE* r) {
    // The detach has to precede the delete: a query still running holds r as its user value, and
    // without it the handler could be called with an address that a later request has reused.
    unlist(g.reverses, r);
    cancel(&r->timer);
    ptl_query_sn_detach(r);
    delete r;
}

void reverse_fail(PTL_REVERSE* r, int32_t code) {
    PTL_CONN* conn = r->conn;
    reverse_end(r);
    if (conn != nullptr) ptl_report_connected(conn, code);
}

// Tells the super node where the target should connect to: the local address with the listening
// port of the chosen transport, plus the token that the target has to bring back.
int32_t send_reverse_req(PTL_REVERSE* r) {
    if (r->type == PTL_CONNECT_TCP_REVERSE) {
        Writer w(PTL_CMD_REVERSE_TCP_REQ);
        w.u32(r->token).ip(pw_get_local_ip()).u16(ptl_get_tcp_port()).id(r->target);
        return send_to(w, r->sn_ip, r->sn_port);
    }
    Writer w(PTL_CMD_REVERSE_UDT_REQ);
    // The UDT form adds the own id, because the target needs its hash for the key of the
    // connection it opens.
    w.u32(r->token).ip(pw_get_local_ip()).u16(ptl_get_udp_port()).id(r->target).id(own_id());
    return send_to(w, r->sn_ip, r->sn_port);
}

int32_t on_reverse_timer(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t id) {
    if (code == MSG_CODE_CANCELLED) return 0;
    auto* r = static_cast<PTL_REVERSE*>(info->user_data);
    if (!listed(g.reverses, r) || r->timer != id) return 0;
    // Two resends after the first request, so the third tick reports the failure.
    if (r->tries <= 1) {
        ++r->tries;
        send_reverse_req(r);
        return 0;
    }
    reverse_fail(r, ERR_GENERIC);
    return 0;
}

// Receives the target's super node and starts asking it. The request itself then waits for the
// peer to connect, which ptl_rdv_claim_connect or ptl_rdv_on_hello_sent recognises by the token.
void reverse_sn_found(int32_t code, uint32_t ip, uint16_t port, void* user) {
    auto* r = static_cast<PTL_REVERSE*>(user);
    if (!listed(g.reverses, r)) return;
    if (code != 0) {
        reverse_fail(r, code);
        return;
    }
    r->sn_ip = ip;
    r->sn_port = port;
    r->tries = 0;
    send_reverse_req(r);
    if (asyn_start_timer(on_reverse_timer, MSG_REPEAT_FOREVER, PTL_REVERSE_RETRY_MS, 0, r, &r->timer) != 0)
        reverse_fail(r, ERR_GENERIC);
}

// The type is part of the match because the two token counters run independently, so the same
// number can be in use for both.
PTL_REVERSE* reverse_by_token(uint32_t type, uint32_t token) {
    for (PTL_REVERSE* r : g.reverses)
        if (r->type == type && r->token == token && r->conn != nullptr) return r;
    return nullptr;
}

// ---- reverse TCP: target side ----

void tcp_answer_free(PTL_TCP_ANSWER* a, bool close_socket) {
    if (close_socket && a->socket >= 0) socket_close(a->socket);
    delete a;
}

// The answer ends: its socket is closed unless an accepted connection took it.
void tcp_answer_end(PTL_TCP_ANSWER* a, bool socket_taken) {
    // While operations are pending the record has to outlive this call, because their completions
    // carry its address and use its buffer. It then leaves the list as an orphan. A socket that
    // was taken over is set to -1 first, so it is neither cancelled nor closed here.
    unlist(g.tcp_answers, a);
    if (socket_taken) a->socket = -1;
    uint32_t pending = 0;
    if (a->socket >= 0) socket_pending_count(a->socket, DEVICE_TYPE_TCP, &pending);
    if (pending > 0) {
        a->orphan = 1;
        socket_cancel(a->socket, DEVICE_TYPE_TCP);
        return;  // the last completion frees it
    }
    tcp_answer_free(a, true);
}

// True when the completion is for an answer the module gave up on.
bool orphan_done(PTL_TCP_ANSWER* a, uint32_t pending) {
    // After true the record may already be freed, so a completion has to return at once without
    // touching it. pending counts the operations still outstanding on the socket.
    if (a->orphan == 0) return false;
    if (pending == 0) tcp_answer_free(a, true);
    return true;
}

int32_t on_hello_resp_read(int32_t error, uint32_t pending, char*, uint32_t bytes, void* user) {
    auto* a = static_cast<PTL_TCP_ANSWER*>(user);
    if (orphan_done(a, pending)) return 0;
    uint32_t value = 0;
    const bool ok = error == 0 && bytes == PTL_REVERSE_HELLO_RESP_SIZE &&
                    ptl_rdv_parse_hello_resp(a->buffer, PTL_REVERSE_HELLO_RESP_SIZE, &value) == 0 && value == 1;
    if (ok) {
        // Saved before tcp_answer_end frees the record; from then on the accepted connection has
        // the socket.
        const int32_t sock = a->socket;
        tcp_answer_end(a, true);
        ptl_accept_tcp_socket(sock, PTL_CONNECT_TCP_REVERSED);
        return 0;
    }
    tcp_answer_end(a, false);
    return 0;
}

int32_t on_hello_sent(int32_t error, uint32_t pending, char*, uint32_t, void* user) {
    auto* a = static_cast<PTL_TCP_ANSWER*>(user);
    if (orphan_done(a, pending)) return 0;
    // The send is complete, so the same buffer can now take the reply.
    if (error != 0 || socket_recv(a->socket, a->buffer, PTL_REVERSE_HELLO_RESP_SIZE, on_hello_resp_read, a) != 0)
        tcp_answer_end(a, false);
    return 0;
}

int32_t on_reverse_tcp_connected(int32_t error, uint32_t pending, void* user) {
    auto* a = static_cast<PTL_TCP_ANSWER*>(user);
    if (orphan_done(a, pending)) return 0;
    if (error != 0) {
        tcp_answer_end(a, false);
        return 0;
    }
    char* p = a->buffer;
    le_put_u32(p, PTL_RDV_VERSION);
    // Counts the bytes after the 8-byte head: command 1, token 4 and check 8 make 13, and the
    // whole hello is 21 bytes.
    le_put_u32(p + 4, 13);
    p[8] = static_cast<char>(PTL_CMD_REVERSE_TCP_HELLO);
    le_put_u32(p + 9, a->token);
    // The check covers bytes 0 to 12, so it has to be written after all the other fields.
    le_put_u64(p + 13, ptl_rdv_hello_check(p));
    if (socket_send(a->socket, a->buffer, PTL_REVERSE_HELLO_SIZE, on_hello_sent, a) != 0) tcp_answer_end(a, false);
    return 0;
}

void on_reverse_tcp_notice(const PTL_RDV_MSG& m) {
    // A repeat of a notice that is still being answered must not open a second socket.
    for (PTL_TCP_ANSWER* a : g.tcp_answers)
        if (a->token == m.token && a->ip == m.ip && a->port == m.port) return;
    if (m.ip == 0 || m.port == 0) return;
    auto* a = new (std::nothrow) PTL_TCP_ANSWER{};
    if (a == nullptr) return;
    // Zero would be a valid descriptor, and a failed socket_create would then end with descriptor
    // 0 being closed.
    a->socket = -1;
    a->token = m.token;
    a->ip = m.ip;
    a->port = m.port;
    g.tcp_answers.push_back(a);
    int32_t sock = -1;
    if (socket_create(&sock, SOCKET_TYPE_STREAM) != 0) {
        tcp_answer_end(a, false);
        return;
    }
    a->socket = sock;
    // The port was read as a number and needs htons; the address is already in network order.
    PW_SOCKADDR addr{AF_INET, htons(m.port), m.ip};
    if (socket_connect(sock, &addr, on_reverse_tcp_connected, a) != 0) tcp_answer_end(a, false);
}

// ---- reverse reliable UDP: target side ----

void udt_answers_expire() {
    const uint32_t s = pw_now_ms() / 1000;
    const std::vector<PTL_UDT_ANSWER*> all = g.udt_answers;
    for (PTL_UDT_ANSWER* a : all) {
        // Ages are in whole seconds and the limit itself is still kept: with a limit of 30, a
        // record stored at 100 stays at 130 and goes at 131.
        if (s - a->stored_s > PTL_REVERSE_UDT_ANSWER_TTL_S) {
            unlist(g.udt_answers, a);
            delete a;
        }
    }
}

void on_reverse_udt_notice(const PTL_RDV_MSG& m) {
    for (PTL_UDT_ANSWER* a : g.udt_answers)
        if (a->token == m.token && a->requester == m.peer_id) return;
    // The token is used as a 16-bit connection id below, so zero and anything that does not fit
    // are refused.
    if (m.ip == 0 || m.port == 0 || m.token == 0 || m.token > 0xFFFF) return;
    auto* a = new (std::nothrow) PTL_UDT_ANSWER{m.token, m.peer_id, pw_now_ms() / 1000, nullptr};
    if (a == nullptr) return;
    // Listed before the connection is opened, so that it can be found if the accept ends during
    // that call. For the same reason the code below checks that the record is still listed before
    // using it.
    g.udt_answers.push_back(a);
    PTL_ACCEPT* accept = nullptr;
    // The requester's token serves as the far connection id. The requester looks that id up among
    // its tokens in ptl_rdv_claim_connect.
    if (ptl_accept_udt_active(udt_next_conn_id(), static_cast<uint16_t>(m.token), udt_peer_hash(m.peer_id), m.ip,
                              m.port, &accept) != 0) {
        if (listed(g.udt_answers, a)) {
            // Forgetting the failed attempt lets a repeated notice try again.
            unlist(g.udt_answers, a);
            delete a;
        }
        return;
    }
    // Kept so that ptl_rdv_accept_ended can find the record by its accept.
    if (listed(g.udt_answers, a)) a->accept = accept;
}

// ---- the net server's and super nodes' messages ----

bool from_net_server(uint32_t ip, uint16_t port) {
    if (port != g.net_port) return false;
    return g.net_ip == 0 || ip == g.net_ip;
}

// Without a registration there is no own super node, so notices are refused until a login has
// succeeded.
bool from_own_sn(uint32_t ip, uint16_t port) { return g.reg.registered && ip == g.reg.ip && port == g.reg.port; }

void on_login_resp(const PTL_RDV_MSG& m) {
    // A second answer while registered is ignored, so it can neither switch the super node nor
    // restart the keep-alive.
    if (m.result != 1 || m.has_sn == 0 || g.reg.registered) return;
    g.reg.registered = true;
    g.reg.sn_id = m.peer_id;
    g.reg.ip = m.ip;
    g.reg.port = m.port;
    send_keepalive();
    // The keep-alive just sent counts as unanswered until its response arrives.
    g.reg.misses = 1;
    cancel(&g.reg.timer);
    asyn_start_timer(on_keepalive_timer, MSG_REPEAT_FOREVER, g_keepalive_ms, 0, nullptr, &g.reg.timer);
}

void on_query_resp(const PTL_RDV_MSG& m) {
    // Without the target id the answer cannot be matched to a query; the parser sets it from
    // version 51 on.
    if (m.has_target_id == 0) return;
    for (PTL_SN_QUERY* q : g.queries) {
        if (q->peer_id != id16(m.target_id) || q->state != kQuerySent) continue;
        // Stored before query_end, which frees the query whose id is the key here.
        if (m.result == 1) g.cache[q->peer_id] = PTL_SN_CACHE{m.ip, m.port, pw_now_ms()};
        if (m.result == 1)
            query_end(q, 0, m.ip, m.port);
        else
            query_end(q, PTL_ERR_NO_SUPER_NODE, 0, 0);
        // One answer ends one query, since each query sends its own datagram. Returning here also
        // avoids going on with an iterator that query_end has invalidated.
        return;
    }
}

}  // namespace

// ---- readers ----

int32_t ptl_rdv_parse(const char* buf, uint32_t len, PTL_RDV_MSG* out) {
    if (buf == nullptr || out == nullptr) return ERR_GENERIC;
    // Fields that a command does not carry stay 0, and the callers rely on that, for example for
    // has_target_id and for ports that are skipped when 0.
    std::memset(out, 0, sizeof *out);
    Reader r(buf, len);
    out->version = r.u32();
    out->command = r.u8();
    if (!r.ok) return ERR_GENERIC;
    switch (out->command) {
        case PTL_CMD_PUNCH_NOTICE:
            r.id(out->peer_id);
            out->ip = r.ip();
            out->port = r.u16();
            out->conn_id = r.u16();
            r.u32();
            out->port2 = r.u16();
            out->port3 = r.u16();
            break;
        case PTL_CMD_PUNCH:
            r.id(out->peer_id);
            r.u16();
            out->conn_id = r.u16();
            break;
        case PTL_CMD_RELOGIN:
            r.id(out->peer_id);
            break;
        case PTL_CMD_REVERSE_TCP_NOTICE:
            out->token = r.u32();
            out->ip = r.ip();
            out->port = r.u16();
            break;
        case PTL_CMD_REVERSE_UDT_NOTICE:
            out->token = r.u32();
            out->ip = r.ip();
            out->port = r.u16();
            r.id(out->peer_id);
            break;
        case PTL_CMD_PUNCH_RESP:
            r.id(out->peer_id);
            r.id(out->target_id);
            out->result = r.u8();
            // Only an accepted punch carries an address; for other results the address, ports and
            // connection id stay 0.
            if (out->result == 1) {
                out->ip = r.ip();
                out->port = r.u16();
                out->conn_id = r.u16();
                r.u32();
                out->port2 = r.u16();
                // An older sender has no third port, and the 0 left here is skipped by
                // send_punch_connects.
                if (out->version >= 59) out->port3 = r.u16();
            }
            break;
        case PTL_CMD_SN_KEEPALIVE_RESP:
            r.id(out->peer_id);
            break;
        case PTL_CMD_LOGIN_RESP:
            out->result = r.u8();
            r.u16();
            out->has_sn = r.u32();
            if (out->has_sn != 0) {
                r.id(out->peer_id);
                out->ip = r.ip();
                out->port = r.u16();
            }
            break;
        case PTL_CMD_QUERY_SN_RESP:
            out->result = r.u8();
            r.u32();
            r.id(out->peer_id);
            out->ip = r.ip();
            out->port = r.u16();
            if (out->version >= 51) {
                r.id(out->target_id);
                out->has_target_id = 1;
            }
            if (out->version >= 52) r.u32();
            break;
        default:
            return ERR_GENERIC;
    }
    // One check covers the reads of the case above, so a message cut short in any field is refused
    // as a whole. Extra bytes at the end are not an error.
    return r.ok ? 0 : ERR_GENERIC;
}

uint64_t ptl_rdv_hello_check(const char* bytes13) {
    uint64_t v = 0x6E696D6265726121ull;
    for (int i = 0; i < 13; ++i) {
        // The byte goes in as unsigned: a negative char would be sign-extended and flip the upper
        // 56 bits as well. Multiplying after each xor makes the result depend on the order of the
        // bytes, modulo 2^64.
        v ^= static_cast<uint8_t>(bytes13[i]);
        v *= 0x100000001B3ull;
    }
    return v;
}

int32_t ptl_rdv_parse_hello(const char* buf, uint32_t len, uint32_t* token) {
    if (buf == nullptr || token == nullptr || len < PTL_REVERSE_HELLO_SIZE) return ERR_GENERIC;
    if (le_get_u32(buf + 4) != 13 || static_cast<uint8_t>(buf[8]) != PTL_CMD_REVERSE_TCP_HELLO) return ERR_GENERIC;
    *token = le_get_u32(buf + 9);
    return 0;
}

int32_t ptl_rdv_parse_hello_resp(const char* buf, uint32_t len, uint32_t* value) {
    if (buf == nullptr || value == nullptr || len < PTL_REVERSE_HELLO_RESP_SIZE) return ERR_GENERIC;
    // The length field counts the command byte and the u32 value, 1 + 4 = 5, without the 8-byte
    // head.
    if (le_get_u32(buf + 4) != 5 || static_cast<uint8_t>(buf[8]) != PTL_CMD_REVERSE_TCP_HELLO_RESP) return ERR_GENERIC;
    *value = le_get_u32(buf + 9);
    return 0;
}

// ---- queries ----

int32_t ptl_query_sn(const char* peer_id, PTL_SN_HANDLER handler, void* user) {
    // On an error no query exists and the handler is not called. On 0 it is called once later,
    // unless the asker detaches first; this also holds when the module stops, with PTL_SN_STOPPED.
    if (peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (!g.query_ready) return ERR_GENERIC;
    auto* q = new (std::nothrow) PTL_SN_QUERY{id16(peer_id), handler, user, kQuerySent, 0, 1, 0};
    if (q == nullptr) return ERR_OUT_OF_MEMORY;
    g.queries.push_back(q);
    if (fresh_cache(q->peer_id) != nullptr) {
        q->state = kQueryCached;
        // A single tick without delay delivers the answer. If no timer can be had, the query falls
        // back to asking the net server.
        if (asyn_start_timer(on_cached_answer, 1, 0, 0, q, &q->msg_id) == 0) return 0;
        q->state = kQuerySent;
    }
    // The result is not needed: a failed send is repeated by on_query_timer like a lost datagram.
    send_query(q);
    return 0;
}

// Silences the queries of this user value without ending them, so a late answer still fills the
// cache.
int32_t ptl_query_sn_detach(void* user) {
    for (PTL_SN_QUERY* q : g.queries)
        if (q->user == user) q->handler = nullptr;
    return 0;
}

int32_t ptl_sn_login(const char* previous_sn_id) {
    Writer w(PTL_CMD_LOGIN);
    w.id(own_id());
    // The flag tells whether a previous super node's id follows; without one the message ends
    // after the 0.
    if (previous_sn_id != nullptr && previous_sn_id[0] != '\0') {
        w.u32(1).id(previous_sn_id);
    } else {
        w.u32(0);
    }
    return send_to_net_server(w);
}

// ---- the transport's start and stop ----

int32_t ptl_rdv_settings_init(void) {
    char addr[SETTINGS_TEXT_SIZE];
    // The default is in place before the setting is read, so it stands if the read leaves the
    // buffer alone.
    std::strncpy(addr, PTL_DEFAULT_NET_SERVER_ADDR, sizeof addr - 1);
    addr[sizeof addr - 1] = '\0';
    settings_get_str("p2p_setting.net_server_addr", addr);
    g.net_server = addr;
    // Cleared first, so that a host name does not keep the address of an earlier dotted setting.
    g.net_ip = 0;
    uint32_t ip = 0;
    if (pw_parse_ip(addr, &ip) == 0) g.net_ip = ip;
    int32_t v = PTL_DEFAULT_NET_SERVER_PORT;
    settings_get_int("p2p_setting.net_server_port", &v);
    // Accepts 1 to 65535; a value such as 0 or 70000 falls back to the default port.
    g.net_port = v > 0 && v < 65536 ? static_cast<uint16_t>(v) : PTL_DEFAULT_NET_SERVER_PORT;
    v = static_cast<int32_t>(PTL_DEFAULT_PEERSN_REQ_TIMEOUT);
    settings_get_int("p2p_setting.peersn_req_timeout", &v);
    g.req_timeout = v > 0 ? static_cast<uint32_t>(v) : PTL_DEFAULT_PEERSN_REQ_TIMEOUT;
    v = static_cast<int32_t>(PTL_DEFAULT_CACHE_PEERSN_TIMEOUT);
    settings_get_int("p2p_setting.cache_peersn_timeout", &v);
    g.cache_timeout = v > 0 ? static_cast<uint32_t>(v) : PTL_DEFAULT_CACHE_PEERSN_TIMEOUT;
    return 0;
}

int32_t ptl_rdv_query_init(void) {
    if (g.query_ready) return 0;
    // Both timers take their period here, so the settings have to be read before this call, and a
    // later change does not reach timers already running.
    int32_t ret = asyn_start_timer(on_query_timer, MSG_REPEAT_FOREVER, g.req_timeout, 0, nullptr, &g.query_timer);
    if (ret == 0)
        ret = asyn_start_timer(on_cache_timer, MSG_REPEAT_FOREVER, g.cache_timeout, 0, nullptr, &g.cache_timer);
    if (ret != 0) {
        // If the second timer fails the first is taken back, and with query_ready still false the
        // call can be made again.
        cancel(&g.query_timer);
        return ret;
    }
    g.query_ready = true;
    return 0;
}

int32_t ptl_rdv_query_uninit(void) {
    if (!g.query_ready) return 0;
    // Cleared before the queries are ended: their handlers run in the loop below, and a new query
    // from one of them is refused, so the loop comes to an end.
    g.query_ready = false;
    while (!g.queries.empty()) query_end(g.queries.front(), PTL_SN_STOPPED, 0, 0);
    g.cache.clear();
    cancel(&g.query_timer);
    cancel(&g.cache_timer);
    cancel(&g.reg.timer);
    g.reg = Registration{};
    return 0;
}

int32_t ptl_rdv_login(void) { return ptl_sn_login(nullptr); }

int32_t ptl_rdv_sets_init(void) {
    g.token_udt = (static_cast<uint32_t>(pw_now_ms()) ^ static_cast<uint32_t>(pw_rand())) & 0xFFFF;
    g.token_tcp = (static_cast<uint32_t>(pw_rand()) + 7919u) & 0xFFFF;
    g.sets_ready = true;
    return 0;
}

int32_t ptl_rdv_sets_uninit(void) {
    // Closes the door to new requests first. The records are then dropped without a report to
    // their connections, and TCP answers with pending operations live on as orphans until these
    // complete.
    g.sets_ready = false;
    while (!g.punches.empty()) punch_end(g.punches.front());
    while (!g.reverses.empty()) reverse_end(g.reverses.front());
    while (!g.punch_answers.empty()) punch_answer_end(g.punch_answers.front());
    while (!g.tcp_answers.empty()) tcp_answer_end(g.tcp_answers.front(), false);
    for (PTL_UDT_ANSWER* a : g.udt_answers) delete a;
    g.udt_answers.clear();
    return 0;
}

// ---- connects ----

int32_t ptl_rdv_connect(PTL_CONN* conn, uint32_t connect_type, const char* peer_id, uint32_t ip, uint16_t, uint16_t) {
    if (conn == nullptr || peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    if (!g.sets_ready || !g.query_ready) return ERR_GENERIC;
    const std::string target = id16(peer_id);
    if (connect_type == PTL_CONNECT_UDT_PUNCH) {
        UDT_CONN* u = nullptr;
        // The id is drawn before the connection exists, because it is part of the connection's
        // key, the punch request and the later match of the peer's answers.
        const uint16_t own = udt_next_conn_id();
        const uint32_t hash = udt_peer_hash(target.c_str());
        int32_t ret = udt_create(&u, own, 0, hash, conn);
        if (ret != 0) return ret;
        ret = udt_add(u);
        if (ret != 0) {
            udt_close(u);
            return ret;
        }
        // From here the connection holds the device, so the error paths below leave it in place.
        conn->kind = PTL_KIND_UDT;
        conn->device = u;
        auto* p = new (std::nothrow) PTL_PUNCH{own, hash, conn, target, ip, 0, 0, 0, {0, 0, 0}, 0, 0};
        if (p == nullptr) return ERR_OUT_OF_MEMORY;  // the caller closes the connection
        g.punches.push_back(p);
        ret = ptl_query_sn(target.c_str(), punch_sn_found, p);
        // The handler does not run inside ptl_query_sn, so p is still there to be ended when the
        // query could not start.
        if (ret != 0) punch_end(p);
        return ret;
    }
    if (connect_type != PTL_CONNECT_UDT_REVERSE && connect_type != PTL_CONNECT_TCP_REVERSE) return ERR_GENERIC;
    uint32_t& counter = connect_type == PTL_CONNECT_UDT_REVERSE ? g.token_udt : g.token_tcp;
    // Keeps the token within 16 bits: 0xFFFF + 1 wraps to 0, which the next line turns into 1.
    counter = (counter + 1) & 0xFFFF;
    if (counter == 0) counter = 1;  // a reliable-UDP connection id is never 0
    auto* r = new (std::nothrow) PTL_REVERSE{connect_type, conn, counter, target, 0, 0, 0, 0};
    if (r == nullptr) return ERR_OUT_OF_MEMORY;
    // There is no device until the peer connects back; the claim functions below fill it in.
    conn->kind = PTL_KIND_NONE;
    conn->device = nullptr;
    g.reverses.push_back(r);
    const int32_t ret = ptl_query_sn(target.c_str(), reverse_sn_found, r);
    if (ret != 0) reverse_end(r);
    return ret;
}

int32_t ptl_rdv_detach(PTL_CONN* conn) {
    // Drops the reverse requests of a connection that is going away. Punches need no such call, as
    // they notice the loss through punch_udt. The copy is needed because reverse_end changes the
    // list.
    const std::vector<PTL_REVERSE*> all = g.reverses;
    for (PTL_REVERSE* r : all)
        if (r->conn == conn) reverse_end(r);
    return 0;
}

// ---- datagrams ----

int32_t ptl_rdv_on_datagram(uint8_t command, const char* buf, uint32_t len, uint32_t ip, uint16_t port) {
    PTL_RDV_MSG m;
    // The command the caller dispatched on has to agree with the one in the message itself.
    if (ptl_rdv_parse(buf, len, &m) != 0 || m.command != command) return ERR_GENERIC;
    switch (command) {
        case PTL_CMD_LOGIN_RESP:
            if (!from_net_server(ip, port)) return ERR_GENERIC;
            on_login_resp(m);
            return 0;
        case PTL_CMD_QUERY_SN_RESP:
            if (!from_net_server(ip, port)) return ERR_GENERIC;
            on_query_resp(m);
            return 0;
        case PTL_CMD_RELOGIN:
            if (!from_net_server(ip, port) || !g.reg.registered) return ERR_GENERIC;
            relogin();
            return 0;
        case PTL_CMD_SN_KEEPALIVE_RESP:
            // The response has to come from the registered address and also name the registered
            // super node, otherwise the miss count keeps growing.
            if (!from_own_sn(ip, port) || g.reg.sn_id != m.peer_id) return ERR_GENERIC;
            g.reg.misses = 0;
            return 0;
        case PTL_CMD_PUNCH_RESP:
            // The source is checked inside, against the super node that was asked; this is the
            // target's and can differ from the own one.
            on_punch_resp(m, ip, port);
            return 0;
        case PTL_CMD_PUNCH:
            return punch_reached(m.conn_id, udt_peer_hash(m.peer_id), ip, port) ? 0 : ERR_GENERIC;
        case PTL_CMD_PUNCH_NOTICE:
            if (!from_own_sn(ip, port)) return ERR_GENERIC;
            on_punch_notice(m);
            return 0;
        case PTL_CMD_REVERSE_TCP_NOTICE:
            if (!from_own_sn(ip, port)) return ERR_GENERIC;
            on_reverse_tcp_notice(m);
            return 0;
        case PTL_CMD_REVERSE_UDT_NOTICE:
            if (!from_own_sn(ip, port)) return ERR_GENERIC;
            on_reverse_udt_notice(m);
            return 0;
        default:
            return ERR_GENERIC;
    }
}

int32_t ptl_rdv_claim_connect(const UDT_CONNECT_PKT* connect, uint32_t ip, uint16_t port, int32_t* claimed) {
    if (claimed != nullptr) *claimed = 0;
    if (connect == nullptr) return ERR_INVALID_ARGUMENT;
    // The local address decides the role: a private host can be party to a punch, while a host
    // with a public address can be the one a reverse connect comes back to.
    const bool is_private = own_private();
    if (connect->flag == UDT_CONNECT_ANSWER) {
        if (is_private) punch_reached(connect->receiver_id, connect->sender_hash, ip, port);
        return 0;  // the connection itself handles the answer
    }
    if (connect->flag != UDT_CONNECT_REQUEST) return 0;
    if (is_private) {
        for (PTL_PUNCH_ANSWER* a : g.punch_answers) {
            if (connect->receiver_id == 0 && a->requester_id == connect->sender_id &&
                a->requester_hash == connect->sender_hash) {
                // The requester's connect has arrived, so further punches are pointless. The break
                // is required because the list has just changed.
                punch_answer_end(a);
                break;
            }
        }
        return 0;
    }
    // A reverse connect names the token as its receiver id and tokens are never 0, so this cannot
    // be one.
    if (connect->receiver_id == 0) return 0;
    // A connection with this key exists: a repeated connect.
    if (udt_find(connect->receiver_id, connect->sender_id, connect->sender_hash) != nullptr) return 0;
    PTL_REVERSE* r = reverse_by_token(PTL_CONNECT_UDT_REVERSE, connect->receiver_id);
    if (r == nullptr) return 0;  // dropped by the transport
    // Set before the work below, so the connect counts as claimed even when building the
    // connection fails.
    if (claimed != nullptr) *claimed = 1;
    PTL_CONN* conn = r->conn;
    UDT_CONN* u = nullptr;
    // The token becomes the local connection id, and the sender's id and hash complete the key, so
    // later datagrams find this connection.
    int32_t ret = udt_create(&u, connect->receiver_id, connect->sender_id, connect->sender_hash, conn);
    if (ret == 0) {
        ret = udt_add(u);
        if (ret != 0) udt_close(u);
    }
    // Ends the request and its retry timer before any report; conn was copied for that reason.
    reverse_end(r);
    if (ret != 0) {
        ptl_report_connected(conn, ret);
        return ret;
    }
    conn->kind = PTL_KIND_UDT;
    conn->device = u;
    ret = udt_accept(u, connect, ip, port);
    if (ret != 0) ptl_report_connected(conn, ret);
    return ret;
}

int32_t ptl_rdv_on_reverse_hello(PTL_ACCEPT* accept, const char* cmd, uint32_t length, int32_t* taken) {
    if (taken != nullptr) *taken = 0;
    uint32_t token = 0;
    if (accept == nullptr || accept->conn == nullptr || ptl_rdv_parse_hello(cmd, length, &token) != 0)
        return ERR_GENERIC;
    // An unknown token is no error: taken stays 0 and the caller decides what happens to the
    // connection.
    if (reverse_by_token(PTL_CONNECT_TCP_REVERSE, token) == nullptr) return 0;
    uint32_t len = PTL_REVERSE_HELLO_RESP_SIZE;
    char* buf = nullptr;
    int32_t ret = ptl_alloc_send_buffer(&buf, &len, accept->conn);
    if (ret != 0) return ret;
    // len may come back larger than asked, and the reply belongs at the end of the buffer: with a
    // len of 20, the 13 bytes would start at offset 7.
    char* p = buf + (len - PTL_REVERSE_HELLO_RESP_SIZE);
    le_put_u32(p, PTL_RDV_VERSION);
    le_put_u32(p + 4, 5);
    p[8] = static_cast<char>(PTL_CMD_REVERSE_TCP_HELLO_RESP);
    le_put_u32(p + 9, 1);
    // Stored before the send, because ptl_rdv_on_hello_sent reads it when the send completes.
    accept->reverse_token = token;
    ret = ptl_send(accept->conn, buf, len);
    if (ret == 0 && taken != nullptr) *taken = 1;
    return ret;
}

int32_t ptl_rdv_on_hello_sent(PTL_ACCEPT* accept, int32_t error) {
    if (accept == nullptr || accept->conn == nullptr || error != 0) return 0;
    // Looked up again, since the request may have timed out or been detached while the reply was
    // being sent.
    PTL_REVERSE* r = reverse_by_token(PTL_CONNECT_TCP_REVERSE, accept->reverse_token);
    if (r == nullptr || accept->conn->kind != PTL_KIND_TCP) return 0;
    PTL_CONN* conn = r->conn;
    reverse_end(r);
    auto* dev = static_cast<PTL_TCP_DEVICE*>(accept->conn->device);
    // The TCP device moves from the accepted connection to the one that asked for it. Clearing it
    // here leaves the accept without a device, so it has no hold on the socket when it ends.
    accept->conn->device = nullptr;
    accept->conn->kind = PTL_KIND_NONE;
    dev->owner = conn;
    conn->kind = PTL_KIND_TCP;
    conn->device = dev;
    // Reported last, when the device, its owner and the kind already agree.
    ptl_report_connected(conn, 0);
    return 0;
}

int32_t ptl_rdv_accept_ended(PTL_ACCEPT* accept) {
    if (accept == nullptr) return 0;
    // The accept is compared by address and not read. Ending one is also the occasion to drop
    // answers that have aged out.
    const std::vector<PTL_UDT_ANSWER*> all = g.udt_answers;
    for (PTL_UDT_ANSWER* a : all) {
        if (a->accept == accept) {
            unlist(g.udt_answers, a);
            delete a;
        }
    }
    udt_answers_expire();
    return 0;
}

// ---- test hooks ----

void ptl_rdv_test_set_keepalive_ms(uint32_t ms) { g_keepalive_ms = ms != 0 ? ms : PTL_SN_KEEPALIVE_MS; }
