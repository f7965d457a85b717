// Test doubles of the connect manager's pipe types: pipes whose state and
// speed the test sets, FTP, peer, BitTorrent and eMule sources made in
// memory (HTTP sources are the real ones), a virtual clock, and a record of
// what was opened and closed. Used by the connect manager and dispatcher
// tests and by the connect manager benchmark; engine thread only.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/kernel/connect_manager_pass.h"
#include "engine/kernel/connect_manager_test_hooks.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/dispatcher_test_hooks.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/p2p_pipe.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/p2p/bt_pipe.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/runtime/errcode.h"

namespace cmfake {

// A pipe of any type: the DATA_PIPE base, then what the test controls.
struct FakePipe {
    DATA_PIPE base;
    uint32_t speed_value = 0;  // what the speed refresh reports
    uint32_t unchoked = 0;
    std::vector<RANGE> given;  // ranges handed over (change_range), in order
    std::vector<uint32_t> restarts;
    int32_t refuse = 0;  // answer of change_range (0 accepts)
};

inline FakePipe* fake(DATA_PIPE* p) { return reinterpret_cast<FakePipe*>(p); }

struct Event {
    const char* what;  // "open", "close"
    RESOURCE* res;
    DATA_PIPE* pipe;
};

// The world the doubles live in (one at a time).
struct World {
    uint32_t now = 1000000;  // the virtual clock, ms
    std::vector<Event> events;
    std::set<DATA_PIPE*> live;
    std::set<RESOURCE*> resources;              // fake sources alive
    std::map<RESOURCE*, int32_t> open_fails;    // the open answer of pipes on a source
    std::map<RESOURCE*, int32_t> create_fails;  // the create answer of pipes on a source
    int32_t resource_create_fails = 0;          // answer of the fake source creations
    uint32_t random_value = 0;
    // Counts at the moment of each open: the source's pipes and the
    // manager's pipe count, for budget checks.
    uint32_t max_pipes_per_source_seen = 0;
    bool watch_opens = true;  // keep max_pipes_per_source_seen (a walk of every pipe at each open)

    uint32_t opened(RESOURCE* res) const {
        uint32_t n = 0;
        for (const Event& e : events)
            if (std::strcmp(e.what, "open") == 0 && e.res == res) ++n;
        return n;
    }
    uint32_t closed(RESOURCE* res) const {
        uint32_t n = 0;
        for (const Event& e : events)
            if (std::strcmp(e.what, "close") == 0 && e.res == res) ++n;
        return n;
    }
    std::vector<DATA_PIPE*> pipes_of(RESOURCE* res) const {
        std::vector<DATA_PIPE*> out;
        for (DATA_PIPE* p : live)
            if (p->resource == res) out.push_back(p);
        return out;
    }
};

inline World*& world() {
    static World* w = nullptr;
    return w;
}

// ---- sources ----

inline RESOURCE* new_plain(uint32_t type) {
    auto* r = new RESOURCE{};
    resource_init(r, type);
    world()->resources.insert(r);
    return r;
}

inline int32_t destroy_plain(RESOURCE** res, uint32_t type) {
    if (res == nullptr || *res == nullptr || (*res)->type != type) return -1;
    if (world() != nullptr) world()->resources.erase(*res);
    if (type == RESOURCE_TYPE_PEER) {
        delete reinterpret_cast<P2P_RESOURCE*>(*res);
    } else if (type == RESOURCE_TYPE_FTP) {
        delete reinterpret_cast<FTP_RESOURCE*>(*res);
    } else {
        delete *res;
    }
    *res = nullptr;
    return 0;
}

inline int32_t ftp_res_create(const char*, uint32_t, uint32_t is_origin, RESOURCE** out) {
    if (world()->resource_create_fails != 0) return world()->resource_create_fails;
    // A whole FTP record: the connect manager reads its REST flag.
    auto* r = new FTP_RESOURCE{};
    resource_init(&r->base, RESOURCE_TYPE_FTP);
    world()->resources.insert(&r->base);
    *out = &r->base;
    if (is_origin != 0) resource_set_level(*out, RESOURCE_LEVEL_CDN);
    return 0;
}
inline int32_t ftp_res_destroy(RESOURCE** r) { return destroy_plain(r, RESOURCE_TYPE_FTP); }

inline int32_t p2p_res_create(RESOURCE** out, const char* peer_id, const uint8_t cid[20], uint64_t size, uint8_t cap,
                              uint32_t ip, uint16_t tcp, uint16_t udp, uint8_t level, uint8_t kind) {
    if (world()->resource_create_fails != 0) return world()->resource_create_fails;
    auto* p = new P2P_RESOURCE{};
    resource_init(&p->base, RESOURCE_TYPE_PEER);
    if (cid != nullptr) std::memcpy(p->content_id, cid, 20);
    p->file_size = size;
    p->ip = ip;
    p->tcp_port = tcp;
    p->udp_port = udp;
    std::memcpy(p->peer_id, peer_id, 16);
    p->capability = cap;
    p->level = level;
    p->kind = kind;
    resource_set_level(&p->base, level);
    world()->resources.insert(&p->base);
    *out = &p->base;
    return 0;
}
inline int32_t p2p_res_destroy(RESOURCE** r) { return destroy_plain(r, RESOURCE_TYPE_PEER); }
inline int32_t bt_res_create(RESOURCE** out, uint32_t, uint16_t) {
    if (world()->resource_create_fails != 0) return world()->resource_create_fails;
    *out = new_plain(RESOURCE_TYPE_BT);
    return 0;
}
inline int32_t bt_res_destroy(RESOURCE** r) { return destroy_plain(r, RESOURCE_TYPE_BT); }
inline int32_t emule_res_create(RESOURCE** out, uint32_t, uint16_t, uint32_t, uint16_t, const uint8_t*) {
    if (world()->resource_create_fails != 0) return world()->resource_create_fails;
    *out = new_plain(RESOURCE_TYPE_EMULE);
    return 0;
}
inline int32_t emule_res_destroy(RESOURCE** r) { return destroy_plain(r, RESOURCE_TYPE_EMULE); }

// ---- pipes ----

inline int32_t make_pipe(uint32_t type, void* owner, RESOURCE* res, DATA_PIPE** out) {
    auto it = world()->create_fails.find(res);
    if (it != world()->create_fails.end() && it->second != 0) return it->second;
    auto* p = new FakePipe();
    data_pipe_init(&p->base, type, res, owner);
    world()->live.insert(&p->base);
    *out = &p->base;
    return 0;
}

inline int32_t open_pipe(DATA_PIPE* p) {
    World* w = world();
    w->events.push_back(Event{"open", p->resource, p});
    auto it = w->open_fails.find(p->resource);
    if (it != w->open_fails.end() && it->second != 0) return it->second;
    p->state = PIPE_STATE_CONNECTING;
    if (!w->watch_opens) return 0;
    uint32_t n = 0;
    for (DATA_PIPE* q : w->live)
        if (q->resource == p->resource) ++n;
    w->max_pipes_per_source_seen = std::max(w->max_pipes_per_source_seen, n);
    return 0;
}

inline int32_t close_pipe(DATA_PIPE* p) {
    World* w = world();
    w->events.push_back(Event{"close", p->resource, p});
    w->live.erase(p);
    data_pipe_uninit(p);
    delete fake(p);
    return 0;
}

inline uint32_t speed(DATA_PIPE* p) { return fake(p)->speed_value; }
inline int32_t unchoked(DATA_PIPE* p) { return static_cast<int32_t>(fake(p)->unchoked); }

// The slot 0 of the P2SP table: what a pipe does with a dispatched range.
inline int32_t change_range(DATA_PIPE* p, const RANGE* r, uint32_t restart) {
    FakePipe* f = fake(p);
    if (f->refuse != 0) return f->refuse;
    f->given.push_back(*r);
    f->restarts.push_back(restart);
    // The pipe's assigned list becomes this range (as the HTTP pipe does).
    data_pipe_clear_assigned_ranges(p);
    if (r->num > 0) data_pipe_add_assigned_range(p, r);
    return 0;
}

// A peer pipe made by the test itself (an incoming connection).
inline int32_t p2p_create(void* owner, RESOURCE* res, DATA_PIPE** out, PTL_CONN*) {
    return make_pipe(PIPE_TYPE_PEER, owner, res, out);
}

// Sources of the fake types.
inline int32_t ftp_res_make(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return ftp_res_create(a->url, a->url_len, a->origin, out);
}
inline int32_t p2p_res_make(const PIPE_SOURCE_ARGS* a, RESOURCE** out) {
    return p2p_res_create(out, a->peer_id, a->content_id, a->file_size, a->capability, a->ip, a->tcp_port, a->udp_port,
                          a->level, a->kind);
}
inline int32_t bt_res_make(const PIPE_SOURCE_ARGS*, RESOURCE** out) { return bt_res_create(out, 0, 0); }
inline int32_t emule_res_make(const PIPE_SOURCE_ARGS*, RESOURCE** out) {
    return emule_res_create(out, 0, 0, 0, 0, nullptr);
}

// The pipe types: the real type's table with the pipes (and, but for HTTP,
// the sources) replaced by the doubles.
template <uint32_t PipeType>
int32_t create_pipe(void* owner, uint32_t, RESOURCE* res, DATA_PIPE** out) {
    return make_pipe(PipeType, owner, res, out);
}
inline uint32_t peer_level(const DATA_PIPE* p, uint32_t) { return p->resource != nullptr ? p->resource->level : 0; }
inline uint32_t standard_level(const DATA_PIPE*, uint32_t standard) { return standard; }

struct Types {
    PIPE_TYPE_OPS http, ftp, peer, bt, emule;
};

inline PIPE_TYPE_OPS pipes_of(const PIPE_TYPE_OPS* real, int32_t (*create)(void*, uint32_t, RESOURCE*, DATA_PIPE**)) {
    PIPE_TYPE_OPS t = *real;
    t.create = create;
    t.open = open_pipe;
    t.close = close_pipe;
    t.speed = speed;
    if (t.is_unchoked != nullptr) t.is_unchoked = unchoked;
    if (t.change_range != nullptr) t.change_range = change_range;
    t.send_have = nullptr;
    t.refresh_peer_ranges = nullptr;
    return t;
}

inline Types types() {
    Types t;
    t.http = pipes_of(http_pipe_get_type(), create_pipe<PIPE_TYPE_HTTP>);
    t.ftp = pipes_of(ftp_pipe_get_type(), create_pipe<PIPE_TYPE_FTP>);
    t.ftp.resource_create = ftp_res_make;
    t.ftp.resource_destroy = ftp_res_destroy;
    t.peer = pipes_of(p2p_pipe_get_type(), create_pipe<PIPE_TYPE_PEER>);
    t.peer.resource_create = p2p_res_make;
    t.peer.resource_destroy = p2p_res_destroy;
    t.bt = pipes_of(bt_pipe_get_type(), create_pipe<PIPE_TYPE_BT>);
    t.bt.resource_create = bt_res_make;
    t.bt.resource_destroy = bt_res_destroy;
    t.emule = pipes_of(emule_pipe_get_type(), create_pipe<PIPE_TYPE_EMULE>);
    t.emule.resource_create = emule_res_make;
    t.emule.resource_destroy = emule_res_destroy;
    return t;
}

// Registers a set of types, and puts back the ones registered before when
// it goes.
class TypeSwap {
  public:
    explicit TypeSwap(const Types& types) : types_(types) {
        for (uint32_t i = 0; i < 5; ++i) {
            before_[i] = connect_manager_get_pipe_type(RESOURCE_TYPE_PEER + i);
        }
        for (const PIPE_TYPE_OPS* t : {&types_.http, &types_.ftp, &types_.peer, &types_.bt, &types_.emule})
            connect_manager_register_pipe_type(t);
    }
    ~TypeSwap() { restore(); }
    // Registers the types again (after a test replaced one).
    void reinstall() {
        for (const PIPE_TYPE_OPS* t : {&types_.http, &types_.ftp, &types_.peer, &types_.bt, &types_.emule})
            connect_manager_register_pipe_type(t);
    }
    void restore() {
        for (uint32_t i = 0; i < 5; ++i) {
            const PIPE_TYPE_OPS* current = connect_manager_get_pipe_type(RESOURCE_TYPE_PEER + i);
            if (current != nullptr) connect_manager_unregister_pipe_type(current);
            if (before_[i] != nullptr) connect_manager_register_pipe_type(before_[i]);
        }
    }
    Types& types() { return types_; }
    TypeSwap(const TypeSwap&) = delete;
    TypeSwap& operator=(const TypeSwap&) = delete;

  private:
    Types types_;
    const PIPE_TYPE_OPS* before_[5] = {};
};

inline uint32_t clock_now() { return world()->now; }
inline uint32_t random_now() { return world()->random_value; }

// Installs the doubles and the virtual clock (connect manager and
// dispatcher); the destructor restores the real ones.
class Install {
  public:
    explicit Install(World* w) : types_(types()) {
        world() = w;
        connect_manager_test_set_clock(clock_now);
        connect_manager_test_set_random(random_now);
        dispatcher_test_set_clock(clock_now);
    }
    ~Install() {
        types_.restore();
        connect_manager_test_set_clock(nullptr);
        connect_manager_test_set_random(nullptr);
        dispatcher_test_set_clock(nullptr);
        world() = nullptr;
    }
    Install(const Install&) = delete;
    Install& operator=(const Install&) = delete;

  private:
    TypeSwap types_;
};

// A peer id of 16 characters from a number.
inline std::string peer_id(uint32_t n) {
    std::string id = "PEER" + std::to_string(n);
    id.resize(16, 'x');
    return id;
}

}  // namespace cmfake
