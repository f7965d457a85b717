// Connect manager: set-up, sources, pipes, modes and queries.
#include "engine/kernel/connect_manager.h"

#include <algorithm>
#include <cstring>

#include "engine/kernel/connect_manager_pass.h"
#include "engine/kernel/connect_manager_settings.h"
#include "engine/kernel/connect_manager_test_hooks.h"
#include "engine/kernel/download_task.h"
#include "engine/kernel/engine_host.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/global_connect_manager.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/p2p_pipe.h"
#include "engine/kernel/p2p_resource.h"
#include "engine/kernel/ptl.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/url.h"

namespace {

// The pipe types by source type (RESOURCE_TYPE_PEER .. RESOURCE_TYPE_EMULE).
constexpr uint32_t kFirstSourceType = RESOURCE_TYPE_PEER;
// Both ends of the range count, hence the + 1. The table below has one place for each source type
// value from the first to the last.
constexpr uint32_t kSourceTypeCount = RESOURCE_TYPE_EMULE - RESOURCE_TYPE_PEER + 1;
// The registered tables, at index resource_type - kFirstSourceType. A null place means that no
// source or pipe of that type can be made or destroyed through this manager. The pointers are
// borrowed, so a registered table must stay valid until it is unregistered.
const PIPE_TYPE_OPS* g_pipe_types[kSourceTypeCount] = {};

// The kernel's own pipe types.
struct KernelPipeTypes {
    // begin and end let a range-for walk a temporary KernelPipeTypes{}. Registration,
    // unregistration and the fallback of pipe_type_of_source all use this one list, so a type
    // added here must also raise the 3 in end().
    const PIPE_TYPE_OPS* types[3] = {http_pipe_get_type(), ftp_pipe_get_type(), p2p_pipe_get_type()};
    const PIPE_TYPE_OPS* const* begin() const { return types; }
    const PIPE_TYPE_OPS* const* end() const { return types + 3; }
};

// Null means the platform's clock and random step (see cm_now_ms and cm_random). The test hooks at
// the end of the file set these two pointers, and setting null again restores the normal source.
uint32_t (*g_clock)(void) = nullptr;
uint32_t (*g_random)(void) = nullptr;
uint32_t g_random_state = 0x2545F491u;

constexpr uint32_t kPeerIdLen = 16;
// The id and capability that connect_manager_add_cdn_res puts in place of the given ones for peers
// of type 2 and 7.
constexpr char kCdnPeerId[] = "0000000000000000";
constexpr uint8_t kCdnPeerCapability = 0x1A;  // bits 1, 3 and 4

// The scheme (the text before the first ":") in lower case.
void lower_scheme(char* text, uint32_t len) {
    // Stops at the first ":", so host and path keep their case, which may matter to the server. A
    // text without ":" is lowered over its whole length.
    for (uint32_t i = 0; i < len && text[i] != ':'; ++i) {
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = static_cast<char>(text[i] - 'A' + 'a');
    }
}

// The 32-bit key is stored in the pointer value itself and is not an address: the maps compare it
// with map_compare_pointer, and it must not be dereferenced or freed.
void* key_ptr(uint32_t key) { return reinterpret_cast<void*>(static_cast<uintptr_t>(key)); }

bool map_has(MAP* map, uint32_t key) {
    // The map's header node stands for "not found", so a successful call alone is not enough: the
    // node must also differ from the header.
    MAP_NODE* node = nullptr;
    return map_find_node(map, key_ptr(key), &node) == 0 && node != &map->header;
}

// A key held or gone.
bool key_known(MAP* held, MAP* gone, uint32_t key) { return map_has(held, key) || map_has(gone, key); }

int32_t store_key(MAP* map, uint32_t key, void* value) {
    const PAIR pair{key_ptr(key), value};
    return map_insert(map, &pair);
}

// The server key: the hash of the URL with its scheme in lower case. The
// lowered copy goes to *copy (url_len < URL_MAX_LEN + 1).
uint32_t server_key(const char* url, uint32_t url_len, char* copy) {
    std::memcpy(copy, url, url_len);
    copy[url_len] = '\0';
    lower_scheme(copy, url_len);
    uint32_t key = 0;
    pw_string_hash(copy, url_len, &key);
    return key;
}

uint32_t peer_key(const char* peer_id, uint32_t ip, uint16_t tcp_port) {
    uint32_t key = 0;
    p2p_peer_key(peer_id, kPeerIdLen, ip, tcp_port, &key);
    return key;
}

// The peer key of a peer resource (from its fields).
uint32_t peer_key_of(const RESOURCE* res) {
    // The cast holds only for a source that really is a P2P_RESOURCE. Callers check
    // peer_kind_of(res) >= 0 first; a server, BitTorrent or eMule source must not come here.
    const auto* peer = reinterpret_cast<const P2P_RESOURCE*>(res);
    return peer_key(peer->peer_id, peer->ip, static_cast<uint16_t>(peer->tcp_port));
}

bool scheme_usable(uint32_t scheme) {
    // The server switch overrules the two protocol switches. HTTPS follows the HTTP switch, and a
    // scheme other than these three is refused.
    if (connect_manager_settings_enable_server_download() == 0) return false;
    if (scheme == URL_SCHEME_HTTP || scheme == URL_SCHEME_HTTPS) return connect_manager_settings_enable_http_download();
    if (scheme == URL_SCHEME_FTP) return connect_manager_settings_enable_ftp_download();
    return false;
}

// A source made by the pipe type registered for its source type.
int32_t create_res(uint32_t resource_type, const PIPE_SOURCE_ARGS& args, RESOURCE** out) {
    const PIPE_TYPE_OPS* type = cm_pipe_type(resource_type);
    if (type == nullptr || type->resource_create == nullptr) return ERR_INVALID_ARGUMENT;
    return type->resource_create(&args, out);
}

int32_t make_server_res(uint32_t scheme, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                        uint32_t origin, RESOURCE** out) {
    // The argument block borrows the texts for the length of the call. HTTPS has no source type of
    // its own: whatever is not FTP is made by the HTTP type, so the scheme must have been checked
    // before.
    PIPE_SOURCE_ARGS args{};
    args.url = url;
    args.url_len = url_len;
    args.ref = ref;
    args.ref_len = ref_len;
    args.origin = origin;
    return create_res(scheme == URL_SCHEME_FTP ? RESOURCE_TYPE_FTP : RESOURCE_TYPE_HTTP, args, out);
}

int32_t make_peer_res(RESOURCE** out, const char* peer_id, const uint8_t gcid[20], uint64_t size, uint8_t capability,
                      uint32_t ip, uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint8_t kind) {
    PIPE_SOURCE_ARGS args{};
    args.peer_id = peer_id;
    args.content_id = gcid;
    args.file_size = size;
    args.capability = capability;
    args.ip = ip;
    args.tcp_port = tcp_port;
    args.udp_port = udp_port;
    args.level = level;
    args.kind = kind;
    return create_res(RESOURCE_TYPE_PEER, args, out);
}

// Destroys a source through the pipe type of its source type.
void destroy_by_type(RESOURCE* res) {
    // resource_destroy takes the address of a pointer, so it gets a local copy and the caller's
    // own pointer is left as it was: it must not be used afterwards. Keys, counters and the owner
    // are not handled here; connect_manager_destroy_res and tell_owner do that. An unregistered
    // type makes this a no-op.
    RESOURCE* r = res;
    const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
    if (type != nullptr && type->resource_destroy != nullptr) type->resource_destroy(&r);
}

void tell_holder(void* holder) {
    // The holder is an opaque pointer whose second 32-bit word is a flag. Setting it to 1 tells
    // whoever holds the pipe or source that it is going away, so any holder type must keep that
    // word at index 1.
    if (holder != nullptr) static_cast<uint32_t*>(holder)[1] = 1;
}

// The owner hears of a source before it is destroyed (its records of the
// source must not outlive it).
void tell_owner(CONNECT_MANAGER* cm, RESOURCE* res) {
    if (cm->filter != nullptr) cm->filter(cm->owner, res);
}

bool budget_exhausted(const CONNECT_MANAGER* cm) {
    // Both conditions must hold: the global limit is reached and this manager has more than its
    // guaranteed minimum. With a minimum of 10, a manager with 10 sources still gets an eleventh
    // at the global limit, and one with 11 is refused. This keeps one task from starving the
    // others.
    return connect_manager_can_add_res() == 0 && cm->res_count > connect_manager_settings_min_res_num();
}

// Peer download allowed for a capability.
bool peer_allowed(uint8_t capability) {
    // The two general switches come first. After them the way of connecting that the capability
    // leads to picks one more switch; PTL_CONNECT_NONE refuses the peer, and a way without a
    // switch of its own is allowed.
    if (connect_manager_settings_enable_peer_download() == 0 || connect_manager_settings_enable_p2p_download() == 0)
        return false;
    switch (ptl_choose_connect_type(capability)) {
        case PTL_CONNECT_NONE:
            return false;
        case PTL_CONNECT_TCP_SAME_NAT:
            return connect_manager_settings_enable_p2p_same_nat() != 0;
        case PTL_CONNECT_TCP:
            return connect_manager_settings_enable_p2p_tcp() != 0;
        case PTL_CONNECT_UDT:
            return connect_manager_settings_enable_p2p_udt() != 0;
        case PTL_CONNECT_UDT_PUNCH:
            return connect_manager_settings_enable_p2p_punch_hole() != 0;
        case PTL_CONNECT_UDT_REVERSE:
            return connect_manager_settings_enable_p2p_udp_broker() != 0;
        case PTL_CONNECT_TCP_REVERSE:
            return connect_manager_settings_enable_p2p_tcp_broker() != 0;
        default:
            return true;
    }
}

// The acceptance counters of a peer, by the type given to the add.
void count_peer_added(CONNECT_MANAGER* cm, uint32_t peer_type, uint8_t capability) {
    // One peer can raise up to three counters: its kind (0 to 3, other kinds have none), the LAN
    // or WAN and NAT or open pair, and the bit 2 counter. The callers count before they make the
    // source, so these are accepted peers, not made sources.
    switch (peer_type) {
        case 0:
            ++cm->stats[CM_STAT_KIND0_ADDED];
            break;
        case 1:
            ++cm->stats[CM_STAT_KIND1_ADDED];
            break;
        case 2:
            ++cm->stats[CM_STAT_KIND2_ADDED];
            break;
        case 3:
            ++cm->stats[CM_STAT_KIND3_ADDED];
            break;
        default:
            break;
    }
    // LAN or WAN is about this machine's own address, while NAT or open is about the peer's
    // capability. The same split is used in cm_count_first_connect, so the added and connected
    // counters can be compared.
    const bool lan = is_private_ip(pw_get_local_ip()) != 0;
    const bool nat = peer_cap_is_nat(capability) != 0;
    if (lan) {
        ++cm->stats[nat ? CM_STAT_LAN_NAT_ADDED : CM_STAT_LAN_OPEN_ADDED];
        if (nat && peer_cap_bit2(capability) != 0) ++cm->stats[CM_STAT_LAN_NAT_BIT2_ADDED];
    } else {
        ++cm->stats[nat ? CM_STAT_WAN_NAT_ADDED : CM_STAT_WAN_OPEN_ADDED];
    }
}

void note_cdn_list_size(CONNECT_MANAGER* cm) {
    // A high-water mark: it holds the longest the CDN list has been and does not fall when sources
    // leave. It must be called after each push to that list.
    cm->stats[CM_STAT_CDN_LIST_MAX] = std::max(cm->stats[CM_STAT_CDN_LIST_MAX], list_size(&cm->cdn_res));
}

uint32_t cdn_res_limit() {
    // The default stays in force when the settings hold no value. A negative setting becomes 0,
    // and since callers refuse when the list size is >= the limit, 0 refuses every source that is
    // checked against it. Servers added through the engine API are not checked.
    int32_t limit = CONNECT_MANAGER_CDN_RES_NUM_DEFAULT;
    settings_get_int(CONNECT_MANAGER_CDN_RES_NUM_KEY, &limit);
    return limit < 0 ? 0 : static_cast<uint32_t>(limit);
}

// The kind a hub gave a peer of the service's network; -1 for other sources.
int32_t peer_kind_of(const RESOURCE* res) {
    // The -1 lets callers tell "not such a peer" from kind 0, so test with < 0 or >= 0 and not for
    // truth.
    const PIPE_TYPE_OPS* type = res != nullptr ? cm_pipe_type(res->type) : nullptr;
    return type != nullptr && type->peer_kind != nullptr ? static_cast<int32_t>(type->peer_kind(res)) : -1;
}

// A server source on a private address (a LAN server).
bool is_lan_server(RESOURCE* res) {
    const PIPE_TYPE_OPS* type = res != nullptr ? cm_pipe_type(res->type) : nullptr;
    return type != nullptr && type->is_lan_server != nullptr && type->is_lan_server(res) != 0;
}

// Closes every pipe of a list (taking it off the list).
void close_list(CONNECT_MANAGER* cm, LIST* pipes, bool connecting, bool cdn) {
    void* data = nullptr;
    // The pipe leaves its list before it is closed, because cm_close_pipe does not touch the
    // lists. Pass connecting for the two connecting lists, whose pipes were counted in
    // connecting_count, and cdn for CDN pipes, which were not counted in cm->pipe_count. A wrong
    // flag leaves these counts off.
    while (list_size(pipes) > 0 && list_pop(pipes, &data) == 0) {
        auto* pipe = static_cast<DATA_PIPE*>(data);
        if (connecting && pipe->resource != nullptr && pipe->resource->connecting_count > 0)
            --pipe->resource->connecting_count;
        cm_close_pipe(cm, pipe, cdn);
    }
}

// Moves every source of `from` that has no pipe left to `to`.
void park_idle_sources(LIST* from, LIST* to, RESOURCE* keep) {
    // Meant to run after pipes were closed: a source that still has a pipe in another list stays
    // where it is, and so does keep. The next node is read first because list_erase takes the
    // current one out of the chain.
    for (LIST_NODE* n = from->sentinel.next; n != &from->sentinel;) {
        LIST_NODE* next = n->next;
        auto* res = static_cast<RESOURCE*>(n->data);
        if (res->pipe_count == 0 && res != keep) {
            list_erase(from, n);
            list_push(to, res);
        }
        n = next;
    }
}

// For sources that count in res_count. The owner is told while the source is still whole, and the
// source is off the list before it is destroyed. CDN sources are outside that count and are
// destroyed separately in connect_manager_release_all.
void destroy_list(CONNECT_MANAGER* cm, LIST* list) {
    void* data = nullptr;
    while (list_size(list) > 0 && list_pop(list, &data) == 0) {
        auto* res = static_cast<RESOURCE*>(data);
        tell_owner(cm, res);
        connect_manager_destroy_res(cm, res);
    }
}

// Runs after the memset in connect_manager_base_init, which would otherwise wipe the sentinels. A
// list or map added to CONNECT_MANAGER must be set up here and emptied in
// connect_manager_release_all or connect_manager_uninit.
void init_lists(CONNECT_MANAGER* cm) {
    LIST* lists[] = {&cm->server_idle,      &cm->peer_idle,      &cm->server_using,      &cm->peer_using,
                     &cm->server_parked,    &cm->peer_parked,    &cm->server_retry,      &cm->peer_retry,
                     &cm->server_discarded, &cm->peer_discarded, &cm->server_connecting, &cm->peer_connecting,
                     &cm->server_pipes,     &cm->peer_pipes,     &cm->cdn_res,           &cm->cdn_pipes};
    for (LIST* l : lists) list_init(l);
    map_init(&cm->server_keys, map_compare_pointer);
    map_init(&cm->peer_keys, map_compare_pointer);
    map_init(&cm->server_gone, map_compare_pointer);
    map_init(&cm->peer_gone, map_compare_pointer);
    map_init(&cm->subs, map_compare_pointer);
}

// Frees a sub-manager after its release.
void free_sub(CONNECT_MANAGER* sub) {
    // Pipes and sources go first, while the sub-manager is still whole, then the global
    // registration, then the memory. The parent's subs map is not touched: the caller erases the
    // entry or clears the map.
    connect_manager_release_all(sub);
    global_connect_manager_unregister(sub);
    pw_free(sub);
}

// Gives a zeroed, initialised manager without an interface and not yet registered. The caller sets
// iface and hands it to insert_sub, which takes ownership.
int32_t new_manager(CONNECT_MANAGER** out, void* owner, CONNECT_MANAGER_FILTER filter) {
    void* mem = nullptr;
    const int32_t ret = pw_malloc(sizeof(CONNECT_MANAGER), &mem);
    if (ret != 0) return ret;
    auto* cm = static_cast<CONNECT_MANAGER*>(mem);
    connect_manager_base_init(cm, owner, filter);
    *out = cm;
    return 0;
}

// Takes ownership of sub: on failure it is freed here, plainly, since it has no pipes or sources
// yet. The index must not be in the map already, because the roll-back erases the key without
// asking who put it there; connect_manager_create_sub checks this beforehand.
int32_t insert_sub(CONNECT_MANAGER* cm, int32_t file_index, CONNECT_MANAGER* sub) {
    const PAIR pair{reinterpret_cast<void*>(static_cast<intptr_t>(file_index)), sub};
    int32_t ret = map_insert(&cm->subs, &pair);
    if (ret == 0) ret = global_connect_manager_register(sub);
    if (ret != 0) {
        map_erase(&cm->subs, pair.key);
        pw_free(sub);
    }
    return ret;
}

// Adds a server URL to the CDN list (a CDN server, or one given through the
// engine API); the new source, or null.
RESOURCE* add_cdn_server(CONNECT_MANAGER* cm, const char* url, uint32_t url_len, const char* ref, uint32_t ref_len,
                         uint32_t key, int32_t* ret) {
    *ret = 0;
    // A null result with *ret at 0 means that the URL was quietly not taken (another scheme, or
    // the source could not be made); with *ret set, storing it failed and was undone. The source
    // enters server_keys and cdn_res but not res_count, and the download switches of scheme_usable
    // are not asked.
    const uint32_t scheme = url_scheme_type(url, url_len);
    if (scheme != URL_SCHEME_HTTP && scheme != URL_SCHEME_HTTPS && scheme != URL_SCHEME_FTP) return nullptr;
    RESOURCE* res = nullptr;
    if (make_server_res(scheme, url, url_len, ref, ref_len, 0, &res) != 0 || res == nullptr) return nullptr;
    *ret = store_key(&cm->server_keys, key, res);
    if (*ret == 0) *ret = list_push(&cm->cdn_res, res);
    if (*ret != 0) {
        map_erase(&cm->server_keys, key_ptr(key));
        destroy_by_type(res);
        return nullptr;
    }
    note_cdn_list_size(cm);
    return res;
}

}  // namespace

// ---- shared with the passes ----

const PIPE_TYPE_OPS* cm_pipe_type(uint32_t resource_type) {
    // One unsigned comparison checks both ends: a type below the first wraps round, so one less
    // than kFirstSourceType gives 0xFFFFFFFF, which is far above the count and yields null.
    const uint32_t index = resource_type - kFirstSourceType;
    return index < kSourceTypeCount ? g_pipe_types[index] : nullptr;
}

uint32_t cm_now_ms(void) { return g_clock != nullptr ? g_clock() : pw_now_ms(); }

uint32_t cm_random(void) {
    if (g_random != nullptr) return g_random();
    return pw_random_step(&g_random_state);
}

uint32_t cm_elapsed_ms(uint32_t now, uint32_t since) {
    // The signed difference survives the wrap of the 32-bit clock: now = 5 and since = 0xFFFFFFFB
    // give 10. A since that lies slightly ahead, such as 105 against now = 100, gives -5 and so 0.
    // Gaps of 2^31 ms (about 24 days) or more also read as 0.
    const int32_t diff = static_cast<int32_t>(now - since);
    return diff > 0 ? static_cast<uint32_t>(diff) : 0;
}

LIST_NODE* cm_list_find(LIST* list, const void* data) {
    // Compares addresses, not contents, and walks from the head, so the cost grows with the list
    // and the first match wins.
    for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
        if (n->data == data) return n;
    }
    return nullptr;
}

bool cm_list_remove(LIST* list, const void* data) {
    LIST_NODE* n = cm_list_find(list, data);
    if (n == nullptr) return false;
    list_erase(list, n);
    return true;
}

bool cm_list_move(LIST* from, LIST* to, void* data) {
    // Nothing is pushed when the data is not in from, so a source cannot get into to by a mistaken
    // call.
    if (!cm_list_remove(from, data)) return false;
    list_push(to, data);
    return true;
}

bool cm_is_server_res(const RESOURCE* res) {
    // The type's table decides, not the type number. Null and an unregistered type both answer
    // false, which callers then treat as a peer.
    const PIPE_TYPE_OPS* type = res != nullptr ? cm_pipe_type(res->type) : nullptr;
    return type != nullptr && type->server != 0;
}

// The common end of every pipe. The source is read before close, since the pipe is not to be used
// after it, and the source inherits the pipe's top speed. The caller must already have taken the
// pipe off its list and lowered connecting_count if it was still connecting; only the two pipe
// counts are lowered here.
void cm_close_pipe(CONNECT_MANAGER* cm, DATA_PIPE* pipe, bool cdn) {
    RESOURCE* res = pipe->resource;
    if (res != nullptr) res->max_speed = std::max(res->max_speed, pipe->max_speed);
    tell_holder(pipe->holder);
    if (pipe->ops != nullptr && pipe->ops->close != nullptr) pipe->ops->close(pipe);
    if (res != nullptr && res->pipe_count > 0) --res->pipe_count;
    if (!cdn && cm->pipe_count > 0) --cm->pipe_count;
}

uint32_t cm_refresh_pipe_speed(DATA_PIPE* pipe) {
    // A pipe whose type has no speed function keeps its last stored value.
    if (pipe->ops != nullptr && pipe->ops->speed != nullptr) pipe->speed = pipe->ops->speed(pipe);
    return pipe->speed;
}

void cm_count_first_connect(CONNECT_MANAGER* cm, RESOURCE* res) {
    // Servers have a single counter. BitTorrent and eMule sources answer a kind below 0 and are
    // not counted at all. The caller must make sure of the "first": the CDN pass does so by moving
    // the source from RESOURCE_STATE_NEW to RESOURCE_STATE_COUNTED.
    if (cm_is_server_res(res)) {
        ++cm->stats[CM_STAT_SERVER_CONNECTED];
        return;
    }
    const int32_t kind = peer_kind_of(res);
    if (kind < 0) return;
    switch (kind) {
        case 0:
            ++cm->stats[CM_STAT_KIND0_CONNECTED];
            break;
        case 1:
            ++cm->stats[CM_STAT_KIND1_CONNECTED];
            break;
        case 2:
            ++cm->stats[CM_STAT_KIND2_CONNECTED];
            break;
        case 3:
            ++cm->stats[CM_STAT_KIND3_CONNECTED];
            break;
        default:
            break;
    }
    const uint8_t capability = p2p_resource_get_capability(res);
    const bool lan = is_private_ip(pw_get_local_ip()) != 0;
    const bool nat = peer_cap_is_nat(capability) != 0;
    if (lan) {
        ++cm->stats[nat ? CM_STAT_LAN_NAT_CONNECTED : CM_STAT_LAN_OPEN_CONNECTED];
        if (nat && peer_cap_bit2(capability) != 0) ++cm->stats[CM_STAT_LAN_NAT_BIT2_CONNECTED];
    } else {
        ++cm->stats[nat ? CM_STAT_WAN_NAT_CONNECTED : CM_STAT_WAN_OPEN_CONNECTED];
    }
}

// Turns a waiting source into a used one. The pipe is opened while the source is still in from;
// success moves it to the using list and failure to the discarded list, so it leaves from either
// way and is not tried again from there. The server flag must fit the source, since the open
// functions refuse the other kind.
bool cm_take_source(CONNECT_MANAGER* cm, LIST* from, RESOURCE* res, bool server) {
    LIST* using_list = server ? &cm->server_using : &cm->peer_using;
    LIST* discarded = server ? &cm->server_discarded : &cm->peer_discarded;
    const int32_t ret = server ? connect_manager_open_server_pipe(cm, res) : connect_manager_open_peer_pipe(cm, res);
    cm_list_move(from, ret == 0 ? using_list : discarded, res);
    return ret == 0;
}

// ---- module ----

int32_t connect_manager_module_init(void) {
    // Each step runs only while ret is 0, so the first failure skips the rest and the block below
    // undoes everything. Undoing a step that did not run is harmless for the pipe types, because
    // unregistering clears a place only when it holds that very table.
    int32_t ret = pipe_interface_tables_fill();
    for (const PIPE_TYPE_OPS* type : KernelPipeTypes{}) {
        if (ret == 0) ret = connect_manager_register_pipe_type(type);
    }
    if (ret == 0) ret = connect_manager_settings_load();
    if (ret == 0) ret = global_connect_manager_init();
    if (ret != 0) {
        connect_manager_settings_clear();
        for (const PIPE_TYPE_OPS* type : KernelPipeTypes{}) connect_manager_unregister_pipe_type(type);
        pipe_interface_tables_clear();
    }
    return ret;
}

int32_t connect_manager_module_uninit(void) {
    // The managers must have been released before this. Once the types are unregistered,
    // destroy_by_type finds no table and does nothing, so a source that is still alive could no
    // longer be destroyed.
    global_connect_manager_uninit();
    connect_manager_settings_clear();
    for (const PIPE_TYPE_OPS* type : KernelPipeTypes{}) connect_manager_unregister_pipe_type(type);
    pipe_interface_tables_clear();
    return 0;
}

// ---- pipe types ----

int32_t connect_manager_register_pipe_type(const PIPE_TYPE_OPS* ops) {
    if (ops == nullptr) return ERR_INVALID_ARGUMENT;
    // A type below the range wraps to a large index and is refused with those above it. A second
    // registration for the same source type replaces the first without an error.
    const uint32_t index = ops->resource_type - kFirstSourceType;
    if (index >= kSourceTypeCount) return ERR_INVALID_ARGUMENT;
    g_pipe_types[index] = ops;
    return 0;
}

int32_t connect_manager_unregister_pipe_type(const PIPE_TYPE_OPS* ops) {
    if (ops == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t index = ops->resource_type - kFirstSourceType;
    // Clears the place only if it still holds this very table, so unregistering a table that was
    // replaced meanwhile does not remove its successor. An unknown type or table still answers 0.
    if (index < kSourceTypeCount && g_pipe_types[index] == ops) g_pipe_types[index] = nullptr;
    return 0;
}

const PIPE_TYPE_OPS* connect_manager_get_pipe_type(uint32_t resource_type) { return cm_pipe_type(resource_type); }

// Unlike cm_pipe_type this also answers for HTTP, FTP and P2P sources when their types are not
// registered, by searching the kernel's own tables. Other types have no such fallback and give
// null.
const PIPE_TYPE_OPS* pipe_type_of_source(const RESOURCE* res) {
    if (res == nullptr) return nullptr;
    if (const PIPE_TYPE_OPS* type = cm_pipe_type(res->type)) return type;
    for (const PIPE_TYPE_OPS* type : KernelPipeTypes{})
        if (type->resource_type == res->type) return type;
    return nullptr;
}

// ---- set-up ----

int32_t connect_manager_base_init(CONNECT_MANAGER* cm, void* owner, CONNECT_MANAGER_FILTER filter) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // Everything is overwritten without being released, so a manager in use must go through
    // connect_manager_uninit first. The settings must be loaded before, as origin_only is taken
    // from them. Both need flags start at 1, so a new manager asks for sources at once.
    std::memset(cm, 0, sizeof(*cm));
    init_lists(cm);
    cm->owner = owner;
    cm->origin_only = connect_manager_settings_is_only_using_origin_server();
    cm->need_server_res = 1;
    cm->need_peer_res = 1;
    cm->created_ms = cm_now_ms();
    cm->filter = filter;
    return 0;
}

int32_t connect_manager_init_p2sp(CONNECT_MANAGER* cm, void* data_manager, CONNECT_MANAGER_FILTER filter) {
    int32_t ret = connect_manager_base_init(cm, data_manager, filter);
    if (ret != 0) return ret;
    // The file index -1 stands for the task as a whole, the same value that makes
    // connect_manager_find return the manager itself.
    pipe_interface_init(&cm->iface, PIPE_KIND_P2SP, -1, nullptr, pipe_interface_get_p2sp_ops());
    return global_connect_manager_register(cm);
}

int32_t connect_manager_init_bt(CONNECT_MANAGER* cm, void* bt_data_manager, CONNECT_MANAGER_FILTER filter) {
    int32_t ret = connect_manager_base_init(cm, bt_data_manager, filter);
    if (ret != 0) return ret;
    const PIPE_OWNER_OPS* owner = pipe_interface_get_owner_ops(PIPE_KIND_BT_TASK);
    // The range switch belongs to the BitTorrent data manager and is asked for once here.
    // connect_manager_create_sub hands it on to each sub-file's interface, so the main manager
    // must be set up before its sub-managers are created.
    void* range_switch = owner->range_switch != nullptr ? owner->range_switch(bt_data_manager) : nullptr;
    pipe_interface_init(&cm->iface, PIPE_KIND_BT_TASK, -1, range_switch, pipe_interface_get_bt_ops());
    return global_connect_manager_register(cm);
}

// An eMule task gets two managers with the same owner and operations: the main one and a
// sub-manager at index 0 for its single file. The main one is registered last, and if that fails
// the sub-manager is taken down again.
int32_t connect_manager_init_emule(CONNECT_MANAGER* cm, void* data_manager, CONNECT_MANAGER_FILTER filter,
                                   PIPE_INTERFACE_OPS* ops) {
    int32_t ret = connect_manager_base_init(cm, data_manager, filter);
    if (ret != 0) return ret;
    pipe_interface_init(&cm->iface, PIPE_KIND_EMULE_TASK, -1, nullptr, ops);
    CONNECT_MANAGER* sub = nullptr;
    ret = new_manager(&sub, data_manager, filter);
    if (ret != 0) return ret;
    pipe_interface_init(&sub->iface, PIPE_KIND_EMULE_SUB_FILE, 0, nullptr, ops);
    ret = insert_sub(cm, 0, sub);
    if (ret != 0) return ret;
    ret = global_connect_manager_register(cm);
    if (ret != 0) connect_manager_delete_sub(cm, 0);
    return ret;
}

int32_t connect_manager_create_sub(CONNECT_MANAGER* cm, int32_t file_index) {
    // A negative index is refused because -1 means the main manager. The sub-manager inherits
    // owner, filter and range switch, and an index that exists already gives
    // ERR_CONTAINER_DUPLICATE with nothing changed.
    if (cm == nullptr || file_index < 0) return ERR_INVALID_ARGUMENT;
    if (connect_manager_find(cm, file_index) != nullptr) return ERR_CONTAINER_DUPLICATE;
    CONNECT_MANAGER* sub = nullptr;
    const int32_t ret = new_manager(&sub, cm->owner, cm->filter);
    if (ret != 0) return ret;
    pipe_interface_init(&sub->iface, PIPE_KIND_BT_SUB_FILE, file_index, cm->iface.range_switch,
                        pipe_interface_get_bt_sub_ops());
    return insert_sub(cm, file_index, sub);
}

int32_t connect_manager_delete_sub(CONNECT_MANAGER* cm, int32_t file_index) {
    // The check for a negative index matters: connect_manager_find(cm, -1) returns cm itself,
    // which would then be freed as if it were a sub-manager. The map entry goes before the memory,
    // so no lookup can reach a freed one.
    CONNECT_MANAGER* sub = file_index < 0 ? nullptr : connect_manager_find(cm, file_index);
    if (sub == nullptr) return CM_ERR_NO_SUB_MANAGER;
    map_erase(&cm->subs, reinterpret_cast<void*>(static_cast<intptr_t>(file_index)));
    free_sub(sub);
    return 0;
}

int32_t connect_manager_uninit(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // header.left is the first node and the header marks the end, so an empty map skips the loop.
    // The nodes stay while their sub-managers are freed and are dropped together by map_clear; in
    // between, the map holds dead pointers and must not be searched. cm itself is not freed, as
    // its memory belongs to the caller.
    for (MAP_NODE* n = cm->subs.header.left; n != &cm->subs.header; n = map_next(&cm->subs, n)) {
        free_sub(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->data)->value));
    }
    map_clear(&cm->subs);
    connect_manager_release_all(cm);
    global_connect_manager_unregister(cm);
    return 0;
}

int32_t connect_manager_uninit_wrap(CONNECT_MANAGER* cm) { return connect_manager_uninit(cm); }

int32_t connect_manager_uninit_emule(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // The result is ignored on purpose: a sub-manager that is already gone gives
    // CM_ERR_NO_SUB_MANAGER, and the main manager must be released all the same.
    connect_manager_delete_sub(cm, 0);
    return connect_manager_uninit(cm);
}

int32_t connect_manager_release_all(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // All pipes close before any source is destroyed, because cm_close_pipe still writes the top
    // speed and the pipe count into the pipe's source.
    close_list(cm, &cm->server_pipes, false, false);
    close_list(cm, &cm->server_connecting, true, false);
    close_list(cm, &cm->peer_pipes, false, false);
    close_list(cm, &cm->peer_connecting, true, false);
    close_list(cm, &cm->cdn_pipes, false, true);
    LIST* sources[] = {&cm->server_idle,      &cm->server_using,  &cm->server_parked, &cm->server_retry,
                       &cm->server_discarded, &cm->peer_idle,     &cm->peer_using,    &cm->peer_parked,
                       &cm->peer_retry,       &cm->peer_discarded};
    for (LIST* list : sources) destroy_list(cm, list);
    void* data = nullptr;
    // CDN sources were not counted in res_count or in the global count, so they bypass
    // connect_manager_destroy_res, which would lower both.
    while (list_size(&cm->cdn_res) > 0 && list_pop(&cm->cdn_res, &data) == 0) {
        auto* res = static_cast<RESOURCE*>(data);
        tell_owner(cm, res);
        destroy_by_type(res);
    }
    // The maps are cleared last, since destroying the sources above moves their keys from the held
    // maps to the gone maps. Afterwards the manager remembers no source, and one that was refused
    // as known can be added again.
    map_clear(&cm->server_keys);
    map_clear(&cm->peer_keys);
    map_clear(&cm->server_gone);
    map_clear(&cm->peer_gone);
    cm->origin = nullptr;
    return 0;
}

CONNECT_MANAGER* connect_manager_find(CONNECT_MANAGER* cm, int32_t file_index) {
    if (cm == nullptr) return nullptr;
    // -1 selects the manager itself and another index its sub-manager. An unknown index leaves
    // value null, and that null is what the callers test for.
    if (file_index == -1) return cm;
    void* value = nullptr;
    map_find(&cm->subs, reinterpret_cast<void*>(static_cast<intptr_t>(file_index)), &value);
    return static_cast<CONNECT_MANAGER*>(value);
}

// ---- sources ----

int32_t connect_manager_add_server_res(CONNECT_MANAGER* cm, int32_t file_index, const char* url, uint32_t url_len,
                                       const char* ref, uint32_t ref_len, uint32_t origin_kind) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    // 0 does not prove that the source was added: a missing manager, an unusable URL, a full list,
    // a reached limit and a disabled scheme all end quietly with 0. A known URL and a failed store
    // are told apart by their codes.
    if (m == nullptr) return 0;
    if (url == nullptr || url_len == 0 || url_len > URL_MAX_LEN) return 0;
    char copy[URL_MAX_LEN + 1];
    char ref_copy[URL_MAX_LEN + 1];
    const uint32_t key = server_key(url, url_len, copy);
    // A referrer that is too long is dropped and the source goes ahead without it. One that fits
    // gets the same treatment as the URL: copied, terminated and its scheme lowered.
    if (ref != nullptr && ref_len > URL_MAX_LEN) ref = nullptr;
    if (ref != nullptr) {
        std::memcpy(ref_copy, ref, ref_len);
        ref_copy[ref_len] = '\0';
        lower_scheme(ref_copy, ref_len);
        ref = ref_copy;
    } else {
        ref_len = 0;
    }
    // The gone map counts too, so a server that was tried and destroyed is not taken up again when
    // a later query reports it once more.
    if (key_known(&m->server_keys, &m->server_gone, key)) return CM_ERR_SERVER_KNOWN;
    if (origin_kind == CM_ORIGIN_KIND_CDN) {
        if (list_size(&m->cdn_res) >= cdn_res_limit()) return 0;
        int32_t ret = 0;
        RESOURCE* res = add_cdn_server(m, copy, url_len, ref, ref_len, key, &ret);
        if (res == nullptr) return ret;
        resource_set_level(res, RESOURCE_LEVEL_CDN);
        // Outside Wi-Fi the pipe opens at once even with CDN mode off. On Wi-Fi with the mode off
        // the source waits in cdn_res until a CDN pass runs with cdn_on set.
        if (m->cdn_on != 0 || pw_get_network_type() != PW_NET_TYPE_WIFI) connect_manager_open_cdn_pipe(m, res);
        return 0;
    }
    if (budget_exhausted(m)) return 0;
    const uint32_t scheme = url_scheme_type(copy, url_len);
    if (!scheme_usable(scheme)) return 0;
    ++m->stats[CM_STAT_SERVER_ADDED];
    RESOURCE* res = nullptr;
    if (make_server_res(scheme, copy, url_len, ref, ref_len, 0, &res) != 0 || res == nullptr) return 0;
    // The key goes in before the list entry, and a failure of either takes the key out and
    // destroys the source. res_count and the global count rise only after both have succeeded, so
    // the roll-back need not touch them.
    int32_t ret = store_key(&m->server_keys, key, res);
    if (ret == 0) ret = list_push(&m->server_idle, res);
    if (ret != 0) {
        map_erase(&m->server_keys, key_ptr(key));
        destroy_by_type(res);
        return ret;
    }
    ++m->res_count;
    global_connect_manager_res_added();
    return 0;
}

int32_t connect_manager_add_origin_res(CONNECT_MANAGER* cm, int32_t file_index, const char* url, uint32_t url_len,
                                       const char* ref, uint32_t ref_len, RESOURCE** out) {
    if (out != nullptr) *out = nullptr;
    // The origin is the link the task was made for, so it is not held to the source budget, and
    // its errors go back to the caller where connect_manager_add_server_res stays silent. The one
    // exception is an unknown file index, which gives 0 with *out null.
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return 0;
    if (url == nullptr || url_len == 0) return CM_ERR_ORIGIN_SCHEME;
    if (url_len > URL_MAX_LEN) return HTTP_ERR_BAD_URL;
    char copy[URL_MAX_LEN + 1];
    char ref_copy[URL_MAX_LEN + 1];
    const uint32_t key = server_key(url, url_len, copy);
    if (ref != nullptr && ref_len > URL_MAX_LEN) ref = nullptr;
    if (ref != nullptr) {
        std::memcpy(ref_copy, ref, ref_len);
        ref_copy[ref_len] = '\0';
        lower_scheme(ref_copy, ref_len);
        ref = ref_copy;
    } else {
        ref_len = 0;
    }
    if (key_known(&m->server_keys, &m->server_gone, key)) return CM_ERR_SERVER_KNOWN;
    const uint32_t scheme = url_scheme_type(copy, url_len);
    if (!scheme_usable(scheme)) return CM_ERR_ORIGIN_SCHEME;
    RESOURCE* res = nullptr;
    int32_t ret = make_server_res(scheme, copy, url_len, ref, ref_len, 1, &res);
    if (ret != 0 || res == nullptr) return ret != 0 ? errcode_pass_up(ret) : ERR_GENERIC;
    ++m->stats[CM_STAT_SERVER_ADDED];
    ret = store_key(&m->server_keys, key, res);
    if (ret == 0) ret = list_push(&m->server_idle, res);
    if (ret != 0) {
        map_erase(&m->server_keys, key_ptr(key));
        destroy_by_type(res);
        return ret;
    }
    ++m->res_count;
    // The origin is remembered besides being an ordinary entry of server_idle;
    // connect_manager_destroy_res clears this pointer when the source goes. The dispatch below
    // starts work now instead of at the next pass, unless the manager is paused.
    m->origin = res;
    if (out != nullptr) *out = res;
    global_connect_manager_res_added();
    connect_manager_dispatch(m);
    return 0;
}

int32_t connect_manager_add_api_server_res(CONNECT_MANAGER* cm, int32_t file_index, const char* url, uint32_t url_len,
                                           const char* ref, uint32_t ref_len, const char* cookie, uint32_t cookie_len) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return 0;
    if (url == nullptr || url_len == 0 || url_len > URL_MAX_LEN) return 0;
    char copy[URL_MAX_LEN + 1];
    const uint32_t key = server_key(url, url_len, copy);
    // A missing or too long referrer becomes length 0, which is passed on as null below. Neither
    // the CDN limit nor the download switches are asked here, as the caller named this server
    // explicitly.
    if (ref == nullptr || ref_len > URL_MAX_LEN) ref_len = 0;
    if (key_known(&m->server_keys, &m->server_gone, key)) return CM_ERR_SERVER_KNOWN;
    int32_t ret = 0;
    RESOURCE* res = add_cdn_server(m, copy, url_len, ref_len > 0 ? ref : nullptr, ref_len, key, &ret);
    if (res == nullptr) return ret;
    const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
    // The cookie is set between making the source and opening its pipe, so the first request can
    // already carry it. If the open then fails, its code is returned but the source stays in
    // cdn_res for a later CDN pass.
    if (type != nullptr && type->set_api_source != nullptr)
        type->set_api_source(res, cookie != nullptr && cookie_len > 0 ? cookie : nullptr, cookie_len);
    return connect_manager_open_cdn_pipe(m, res);
}

int32_t connect_manager_add_peer_res(CONNECT_MANAGER* cm, int32_t file_index, const char* peer_id,
                                     const uint8_t gcid[20], uint64_t size, uint8_t capability, uint32_t ip,
                                     uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint32_t peer_type) {
    // Type 6 is not taken on this route; it can only come in through a direct call of
    // connect_manager_add_cdn_res. Type 3, and any peer with capability bit 4, is sent to the CDN
    // list, where other limits and the fixed CDN level apply.
    if (peer_type == 6) return 0;
    if (peer_type == 3 || peer_cap_bit4(capability) != 0)
        return connect_manager_add_cdn_res(cm, file_index, peer_id, gcid, size, capability, ip, tcp_port, udp_port,
                                           level, peer_type);
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return 0;
    if (peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t key = peer_key(peer_id, ip, tcp_port);
    // A known peer is reported before the switches and the budget are asked, so the caller gets
    // the same answer for it whatever the settings say.
    if (key_known(&m->peer_keys, &m->peer_gone, key)) return CM_ERR_PEER_KNOWN;
    if (!peer_allowed(capability)) return 0;
    if (budget_exhausted(m)) return 0;
    count_peer_added(m, peer_type, capability);
    RESOURCE* res = nullptr;
    if (make_peer_res(&res, peer_id, gcid, size, capability, ip, tcp_port, udp_port, level,
                      static_cast<uint8_t>(peer_type)) != 0 ||
        res == nullptr)
        return 0;
    int32_t ret = store_key(&m->peer_keys, key, res);
    if (ret == 0) {
        // Before the first source of a lower level: highest first, equal levels in arrival order.
        LIST_NODE* before = &m->peer_idle.sentinel;
        // With levels 5, 3, 3 waiting, a new 4 goes before the first 3 and a new 3 finds nothing
        // lower, so before stays at the sentinel and it goes to the end. The strict < is what
        // keeps equal levels in arrival order.
        for (LIST_NODE* n = m->peer_idle.sentinel.next; n != &m->peer_idle.sentinel; n = n->next) {
            if (static_cast<RESOURCE*>(n->data)->level < res->level) {
                before = n;
                break;
            }
        }
        ret = list_insert(&m->peer_idle, res, before);
    }
    if (ret != 0) {
        map_erase(&m->peer_keys, key_ptr(key));
        destroy_by_type(res);
        return ret;
    }
    ++m->res_count;
    global_connect_manager_res_added();
    return 0;
}

int32_t connect_manager_add_cdn_res(CONNECT_MANAGER* cm, int32_t file_index, const char* peer_id,
                                    const uint8_t gcid[20], uint64_t size, uint8_t capability, uint32_t ip,
                                    uint16_t tcp_port, uint16_t udp_port, uint8_t level, uint32_t peer_type) {
    (void)level;
    // The level given by the caller is ignored: sources here get RESOURCE_LEVEL_CDN. The result 0
    // again covers quiet refusals, such as a switched-off peer download or a full list.
    if (connect_manager_settings_enable_peer_download() == 0 || connect_manager_settings_enable_p2p_download() == 0)
        return 0;
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return 0;
    if (list_size(&m->cdn_res) >= cdn_res_limit()) return 0;
    // Duplicates are found by address and port, not by key, because these peers are not entered in
    // peer_keys and those of type 2 and 7 all share one peer id. Servers in the same list are
    // skipped, since the cast is valid for such peers only.
    for (LIST_NODE* n = m->cdn_res.sentinel.next; n != &m->cdn_res.sentinel; n = n->next) {
        auto* res = static_cast<RESOURCE*>(n->data);
        if (peer_kind_of(res) < 0) continue;
        auto* peer = reinterpret_cast<P2P_RESOURCE*>(res);
        if (peer->ip == ip && peer->tcp_port == tcp_port) return CM_ERR_PEER_KNOWN;
    }
    // The replacement comes before the null check, so types 2 and 7 may be given without a peer
    // id, while other types may not.
    if (peer_type == 2 || peer_type == 7) {
        peer_id = kCdnPeerId;
        capability = kCdnPeerCapability;
    }
    if (peer_id == nullptr) return ERR_INVALID_ARGUMENT;
    count_peer_added(m, peer_type, capability);
    RESOURCE* res = nullptr;
    int32_t ret = make_peer_res(&res, peer_id, gcid, size, capability, ip, tcp_port, udp_port,
                                static_cast<uint8_t>(RESOURCE_LEVEL_CDN), static_cast<uint8_t>(peer_type));
    if (ret != 0 || res == nullptr) return 0;
    resource_set_level(res, RESOURCE_LEVEL_CDN);
    ret = list_push(&m->cdn_res, res);
    if (ret != 0) {
        destroy_by_type(res);
        return ret;
    }
    note_cdn_list_size(m);
    // Types 3 and 7 open at once, type 2 needs CDN mode and type 6 needs cdn_peer_enable. A peer
    // that meets none of these waits in the list until a CDN pass with cdn_on set picks it up. The
    // result of the open is not passed on, as the source has been added either way.
    if ((peer_type == 2 && m->cdn_on != 0) || peer_type == 3 || peer_type == 7 ||
        (peer_type == 6 && m->cdn_peer_enable != 0))
        connect_manager_open_cdn_pipe(m, res);
    return 0;
}

namespace {

// The key of a peer source of the type (its table's resource_key); false
// when the type is not registered, so no source of it can be made.
bool peer_key(uint32_t resource_type, const PIPE_SOURCE_ARGS& args, uint32_t* key) {
    const PIPE_TYPE_OPS* type = cm_pipe_type(resource_type);
    if (type == nullptr || type->resource_key == nullptr) return false;
    type->resource_key(&args, key);
    return true;
}

}  // namespace

int32_t connect_manager_add_bt_peer(CONNECT_MANAGER* cm, uint32_t ip, uint16_t port, const uint8_t info_key[20]) {
    if (cm == nullptr) return 0;
    PIPE_SOURCE_ARGS args{};
    args.ip = ip;
    args.tcp_port = port;
    args.info_key = info_key;
    uint32_t key = 0;
    // The key comes from the registered type, so without a BitTorrent type the peer is quietly
    // dropped before anything is made. The source joins the end of peer_idle, without the ordering
    // by level that connect_manager_add_peer_res applies.
    if (!peer_key(RESOURCE_TYPE_BT, args, &key)) return 0;
    if (key_known(&cm->peer_keys, &cm->peer_gone, key)) return CM_ERR_BT_PEER_KNOWN;
    if (connect_manager_settings_enable_bt_download() == 0) return 0;
    if (budget_exhausted(cm)) return 0;
    RESOURCE* res = nullptr;
    if (create_res(RESOURCE_TYPE_BT, args, &res) != 0 || res == nullptr) return 0;
    int32_t ret = store_key(&cm->peer_keys, key, res);
    if (ret == 0) ret = list_push(&cm->peer_idle, res);
    if (ret != 0) {
        map_erase(&cm->peer_keys, key_ptr(key));
        destroy_by_type(res);
        return ret;
    }
    ++cm->res_count;
    global_connect_manager_res_added();
    return 0;
}

int32_t connect_manager_add_emule_peer(CONNECT_MANAGER* cm, uint32_t client_id_or_ip, uint16_t tcp_port,
                                       uint32_t server_ip, uint16_t server_port, const uint8_t* user_hash) {
    if (cm == nullptr) return 0;
    // Only the global limit is asked here. The guaranteed minimum of budget_exhausted does not
    // apply, so at the limit even a manager without sources gets no new eMule peer.
    if (connect_manager_can_add_res() == 0) return 0;
    PIPE_SOURCE_ARGS args{};
    args.ip = client_id_or_ip;
    args.tcp_port = tcp_port;
    args.server_ip = server_ip;
    args.server_port = server_port;
    args.user_hash = user_hash;
    uint32_t key = 0;
    if (!peer_key(RESOURCE_TYPE_EMULE, args, &key)) return 0;
    if (key_known(&cm->peer_keys, &cm->peer_gone, key)) return CM_ERR_EMULE_PEER_KNOWN;
    RESOURCE* res = nullptr;
    if (create_res(RESOURCE_TYPE_EMULE, args, &res) != 0 || res == nullptr) return 0;
    int32_t ret = store_key(&cm->peer_keys, key, res);
    if (ret == 0) ret = list_push(&cm->peer_idle, res);
    if (ret != 0) {
        map_erase(&cm->peer_keys, key_ptr(key));
        destroy_by_type(res);
        return ret;
    }
    ++cm->res_count;
    global_connect_manager_res_added();
    return 0;
}

int32_t connect_manager_add_passive_peer_pipe(CONNECT_MANAGER* cm, int32_t file_index, RESOURCE* res, DATA_PIPE* pipe) {
    // For a peer that connected to this machine: the pipe exists already and goes straight to
    // peer_pipes, past the connecting list. On 0 the manager owns source and pipe; after an error
    // they still belong to the caller.
    if (cm == nullptr) return CM_ERR_NO_SUB_MANAGER;
    if (res == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    if (connect_manager_settings_enable_peer_download() == 0 || connect_manager_settings_enable_p2p_download() == 0)
        return CM_ERR_PASSIVE_REFUSED;
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr || budget_exhausted(m)) return CM_ERR_PASSIVE_REFUSED;
    // First looks for a pipe of our own to the same peer. One that is past PIPE_STATE_CONNECTED
    // wins and the new one is refused. For a choked one the source gets a random retry wait of 0
    // to 8, so that retries do not fall together.
    for (LIST* list : {&m->peer_connecting, &m->peer_pipes}) {
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
            auto* other = static_cast<DATA_PIPE*>(n->data);
            if (other->resource == nullptr || p2p_resource_equal(other->resource, res) != 1) continue;
            if (other->state == PIPE_STATE_CHOKED) other->resource->retry_wait = cm_random() % 9;
            if (other->state > PIPE_STATE_CONNECTED) return CM_ERR_PASSIVE_CONNECTED;
        }
    }
    // The same peer may also be waiting without a pipe. The old source is then replaced: the new
    // one takes over its retry limit if the update reports 1, and the old one leaves its list, is
    // told to the owner and is destroyed. The break ends the walk of that list, as its current
    // node is gone.
    for (LIST* list : {&m->peer_idle, &m->peer_parked, &m->peer_retry, &m->peer_discarded}) {
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
            auto* old = static_cast<RESOURCE*>(n->data);
            if (p2p_resource_equal(old, res) != 1) continue;
            if (p2p_resource_update(res, old) == 1) res->max_retry = old->max_retry;
            list_erase(list, n);
            tell_owner(m, old);
            connect_manager_destroy_res(m, old);
            break;
        }
    }
    // A pipe that brings its own operations keeps them. The interface, data owner and source must
    // be set before the pipe enters peer_pipes, where the passes and the speed queries will use
    // it.
    if (pipe->ops == nullptr) pipe->ops = cm_pipe_type(res->type);
    data_pipe_set_interface(pipe, &m->iface);
    pipe->data_owner = m->owner;
    pipe->resource = res;
    int32_t ret = list_push(&m->peer_using, res);
    if (ret == 0) ret = list_push(&m->peer_pipes, pipe);
    if (ret != 0) {
        cm_list_remove(&m->peer_using, res);
        return ret;
    }
    // The same three counts that an outgoing pipe raises, so cm_close_pipe and
    // connect_manager_destroy_res balance them later. The peer's key is not entered in peer_keys;
    // connect_manager_destroy_res works it out from the fields instead.
    ++m->res_count;
    ++m->pipe_count;
    ++res->pipe_count;
    global_connect_manager_res_added();
    return 0;
}

int32_t connect_manager_add_passive_bt_pipe(CONNECT_MANAGER* cm, RESOURCE* res, DATA_PIPE* pipe) {
    if (cm == nullptr) return CM_ERR_NO_SUB_MANAGER;
    if (res == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // Works on the given manager itself and does not search for another connection to the same
    // peer. A failed push takes the source out again and unsets the interface, so the caller gets
    // both back unattached.
    if (connect_manager_settings_enable_bt_download() == 0 || budget_exhausted(cm)) return CM_ERR_PASSIVE_REFUSED;
    data_pipe_set_interface(pipe, &cm->iface);
    pipe->data_owner = cm->owner;
    pipe->resource = res;
    int32_t ret = list_push(&cm->peer_using, res);
    if (ret == 0) ret = list_push(&cm->peer_pipes, pipe);
    if (ret != 0) {
        cm_list_remove(&cm->peer_using, res);
        data_pipe_set_interface(pipe, nullptr);
        return ret;
    }
    ++cm->res_count;
    ++cm->pipe_count;
    ++res->pipe_count;
    global_connect_manager_res_added();
    return 0;
}

// ---- pipes and sources, one at a time ----

int32_t connect_manager_open_server_pipe(CONNECT_MANAGER* cm, RESOURCE* res) {
    if (cm == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    DATA_PIPE* pipe = nullptr;
    const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
    if (type == nullptr || type->server == 0) return ERR_INVALID_ARGUMENT;
    // The order is: make the pipe, give it its operations and interface, raise both pipe counts,
    // then open. The counts come before the open so that a failure can go through cm_close_pipe,
    // which lowers exactly these two. connecting_count rises only after a successful open and is
    // undone by hand.
    int32_t ret = type->create(cm->owner, cm->iface.kind, res, &pipe);
    if (ret != 0 || pipe == nullptr) return ret != 0 ? errcode_pass_up(ret) : ERR_GENERIC;
    pipe->ops = type;
    data_pipe_set_interface(pipe, &cm->iface);
    ++cm->pipe_count;
    ++res->pipe_count;
    ret = type->open(pipe);
    if (ret != 0) {
        cm_close_pipe(cm, pipe, false);
        return errcode_pass_up(ret);
    }
    ++res->connecting_count;
    // A server has the whole file, so a sub-file's pipe is given the full range from unit 0 up
    // front. A size of 0 gives an empty span, and nothing is added.
    if (cm->iface.kind == PIPE_KIND_BT_SUB_FILE) {
        // the sub-file's size, from its table (the owner is the pipe's data owner)
        const uint64_t size = pipe_interface_get_file_size(pipe);
        const RANGE span{0, static_cast<uint32_t>(range_units_for_bytes(size))};
        if (span.num > 0) data_pipe_add_downloaded_range(pipe, &span);
    }
    ret = list_push(&cm->server_connecting, pipe);
    if (ret != 0) {
        --res->connecting_count;
        cm_close_pipe(cm, pipe, false);
    }
    return ret;
}

int32_t connect_manager_open_peer_pipe(CONNECT_MANAGER* cm, RESOURCE* res) {
    if (cm == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    DATA_PIPE* pipe = nullptr;
    const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
    if (type == nullptr || type->server != 0) return ERR_INVALID_ARGUMENT;
    int32_t ret = type->create(cm->owner, cm->iface.kind, res, &pipe);
    if (ret != 0 || pipe == nullptr) return ret != 0 ? errcode_pass_up(ret) : ERR_GENERIC;
    pipe->ops = type;
    // A pipe that only fetches torrent metadata gets no interface. The rest follows the order of
    // connect_manager_open_server_pipe, with peer_connecting as the target. Moving the source to
    // another list is the caller's task, as in cm_take_source.
    if (cm->iface.kind != PIPE_KIND_BT_METADATA) data_pipe_set_interface(pipe, &cm->iface);
    ++cm->pipe_count;
    ++res->pipe_count;
    ret = type->open(pipe);
    if (ret != 0) {
        cm_close_pipe(cm, pipe, false);
        return errcode_pass_up(ret);
    }
    ++res->connecting_count;
    ret = list_push(&cm->peer_connecting, pipe);
    if (ret != 0) {
        --res->connecting_count;
        cm_close_pipe(cm, pipe, false);
    }
    return ret;
}

int32_t connect_manager_open_cdn_pipe(CONNECT_MANAGER* cm, RESOURCE* res) {
    if (cm == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    DATA_PIPE* pipe = nullptr;
    // The CDN list holds HTTP and FTP servers and peers only.
    const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
    // An unregistered type is passed over with 0. Otherwise the pipe goes straight to cdn_pipes:
    // there is no connecting stage and cm->pipe_count is not raised, so it must be closed with cdn
    // set to true. A failure to make, open or list the pipe counts as a closed CDN pipe in the
    // statistics.
    if (type == nullptr) return 0;
    int32_t ret = type->create(cm->owner, cm->iface.kind, res, &pipe);
    if (ret != 0 || pipe == nullptr) {
        ++cm->stats[CM_STAT_CDN_PIPES_CLOSED];
        return ret != 0 ? errcode_pass_up(ret) : ERR_GENERIC;
    }
    pipe->ops = type;
    data_pipe_set_interface(pipe, &cm->iface);
    ++res->pipe_count;
    ret = type->open(pipe);
    if (ret == 0) ret = list_push(&cm->cdn_pipes, pipe);
    if (ret != 0) {
        ++cm->stats[CM_STAT_CDN_PIPES_CLOSED];
        cm_close_pipe(cm, pipe, true);
        return errcode_pass_up(ret);
    }
    return 0;
}

int32_t connect_manager_close_pipe(CONNECT_MANAGER* cm, DATA_PIPE* pipe) {
    if (cm == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    // Counts the pipe as an ordinary one, so it is not for CDN pipes. The caller takes it off its
    // list and, if it was still connecting, lowers the source's connecting_count.
    cm_close_pipe(cm, pipe, false);
    return 0;
}

int32_t connect_manager_destroy_res(CONNECT_MANAGER* cm, RESOURCE* res) {
    if (cm == nullptr || res == nullptr) return ERR_INVALID_ARGUMENT;
    // The caller has already taken the source off its list and closed its pipes. The origin
    // pointer is cleared first, so no query can reach the destroyed source through it.
    if (cm->origin == res) cm->origin = nullptr;
    tell_holder(res->holder);
    const bool server = cm_is_server_res(res);
    MAP* held = server ? &cm->server_keys : &cm->peer_keys;
    MAP* gone = server ? &cm->server_gone : &cm->peer_gone;
    bool moved = false;
    // The maps are ordered by key, so finding the entry of a source means walking all values. The
    // key is saved before its node is erased, and the break is needed because n is no longer valid
    // then. The key moves to the gone map, which keeps the same source from being added again.
    for (MAP_NODE* n = held->header.left; n != &held->header; n = map_next(held, n)) {
        auto* pair = static_cast<PAIR*>(n->data);
        if (pair->value != res) continue;
        void* key = pair->key;
        map_erase_node(held, n);
        const PAIR mark{key, nullptr};
        map_insert(gone, &mark);
        moved = true;
        break;
    }
    // A passive peer was never entered in peer_keys, so the walk above finds nothing. Its key is
    // worked out from its id, address and port and marked as gone all the same. This must happen
    // before the source is destroyed.
    if (!moved && peer_kind_of(res) >= 0) {
        const PAIR mark{key_ptr(peer_key_of(res)), nullptr};
        map_insert(gone, &mark);
    }
    destroy_by_type(res);
    if (cm->res_count > 0) --cm->res_count;
    global_connect_manager_res_removed();
    return 0;
}

// ---- the pass, modes and queries ----

int32_t connect_manager_dispatch(CONNECT_MANAGER* cm) {
    // A paused manager does nothing at all, and its sub-managers are not reached through it
    // either. The global pause stops every manager here.
    if (cm == nullptr || global_connect_manager_is_paused() != 0 || cm->paused != 0) return 0;
    connect_manager_cdn_pass(cm);
    // The CDN pass has just set or cleared cdn_only, so this acts on the current state. While CDN
    // pipes alone are to deliver, the other pipes close and nothing new is opened.
    if (cm->cdn_only != 0) {
        close_list(cm, &cm->server_pipes, false, false);
        close_list(cm, &cm->server_connecting, true, false);
        close_list(cm, &cm->peer_pipes, false, false);
        close_list(cm, &cm->peer_connecting, true, false);
        // Their sources wait in the parked lists until the CDN pipes are gone.
        park_idle_sources(&cm->server_using, &cm->server_parked, nullptr);
        park_idle_sources(&cm->peer_using, &cm->peer_parked, nullptr);
    } else {
        connect_manager_update(cm);
        // pass alternates who goes first: even means servers, odd means peers. Resetting it to 0
        // while more servers than peers wait keeps servers first. With fewer waiting servers,
        // passes 0, 1, 2 go servers, peers, servers.
        if (list_size(&cm->server_idle) > list_size(&cm->peer_idle)) cm->pass = 0;
        const uint32_t total = cm->server_speed + cm->peer_speed;
        cm->budget.total = total;
        // The share of the total that the ratio gives: a total of 1,000 at a ratio of 10 gives
        // 100. The product is taken in 64 bits, since a total above about 43 million times 100
        // would overflow 32 bits.
        cm->budget.keep_share =
            static_cast<uint32_t>(uint64_t(total) * connect_manager_settings_task_speed_filter_ratio() / 100);
        cm->budget.time_ms = cm_now_ms();
        // The pipes are sorted and the slow ones filtered before new pipes are opened, so places
        // freed by the filter can be filled in the same pass.
        connect_manager_sort_pipes(&cm->server_pipes);
        connect_manager_sort_pipes(&cm->peer_pipes);
        const bool peers_first = (cm->pass & 1) != 0;
        connect_manager_filter_slow(cm, !peers_first);
        connect_manager_filter_slow(cm, peers_first);
        if (peers_first) {
            connect_manager_open_peer_pipes(cm);
            connect_manager_open_server_pipes(cm);
        } else {
            connect_manager_open_server_pipes(cm);
            connect_manager_open_peer_pipes(cm);
        }
        ++cm->pass;
    }
    // Runs in both branches, so sub-managers work on even while this manager is limited to its CDN
    // pipes. Each of them checks its own paused flag.
    for (MAP_NODE* n = cm->subs.header.left; n != &cm->subs.header; n = map_next(&cm->subs, n)) {
        connect_manager_dispatch(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->data)->value));
    }
    return 0;
}

int32_t connect_manager_dispatch_sub(CONNECT_MANAGER* cm, int32_t file_index) {
    // A negative index does nothing here; it does not fall back to the main manager as
    // connect_manager_find would.
    CONNECT_MANAGER* sub = file_index < 0 ? nullptr : connect_manager_find(cm, file_index);
    return sub != nullptr ? connect_manager_dispatch(sub) : 0;
}

int32_t connect_manager_cdn_pass(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t now = cm_now_ms();
    const uint32_t test_time = connect_manager_settings_pipe_speed_test_time();
    // First half of the pass: judge the open pipes. The next node is read in advance, as a failed
    // pipe is erased during the walk.
    for (LIST_NODE* n = cm->cdn_pipes.sentinel.next; n != &cm->cdn_pipes.sentinel;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        RESOURCE* res = pipe->resource;
        if (pipe->state == PIPE_STATE_DOWNLOADING) {
            cm_refresh_pipe_speed(pipe);
            // One downloading CDN pipe is enough to set cdn_only on a network type below cellular.
            // It is cleared further down once no CDN pipe is left, and the next dispatch may then
            // use the other sources again.
            if (pw_get_network_type() < PW_NET_TYPE_CELLULAR) cm->cdn_only = 1;
            // The state moves on in the same step, so a source is counted as connected once,
            // however many passes see it downloading. A source that has already failed is not
            // counted until its retry count is back at 0.
            if (res != nullptr && res->retry_count == 0 && res->state == RESOURCE_STATE_NEW) {
                cm_count_first_connect(cm, res);
                res->state = RESOURCE_STATE_COUNTED;
            }
            // A source whose pipe delivers is forgiven its earlier failures.
            if (res != nullptr && pipe->speed > 0) res->retry_count = 0;
        } else {
            pipe->speed = 0;
        }
        // Catches a pipe that claims to download but delivers nothing: speed 0 for longer than the
        // test time since its dispatch. With a test time of 5,000 ms, 5,000 is still tolerated and
        // 5,001 is not. A pipe that was not dispatched yet has nothing to deliver and is spared.
        const bool silent = pipe->state == PIPE_STATE_DOWNLOADING && pipe->speed == 0 &&
                            pipe->dispatch_time != PIPE_DISPATCH_TIME_NEVER &&
                            cm_elapsed_ms(now, pipe->dispatch_time) > test_time;
        if (pipe->state == PIPE_STATE_FAILED || silent) {
            list_erase(&cm->cdn_pipes, n);
            ++cm->stats[CM_STAT_CDN_PIPES_CLOSED];
            if (res != nullptr) {
                ++res->retry_count;
                res->last_fail_time = now;
            }
            cm_close_pipe(cm, pipe, true);
        }
        n = next;
    }
    if (list_size(&cm->cdn_pipes) == 0) cm->cdn_only = 0;
    // Second half: open pipes for idle sources, in CDN mode only. With the mode off, pipes that
    // were opened directly on adding are still watched above, but they are not replaced when they
    // fail.
    if (cm->cdn_on == 0) return 0;
    for (LIST_NODE* n = cm->cdn_res.sentinel.next; n != &cm->cdn_res.sentinel; n = n->next) {
        auto* res = static_cast<RESOURCE*>(n->data);
        // A source that keeps failing gets its tries and a pause between them.
        if (res->retry_count >= res->max_retry) continue;
        if (res->retry_count > 0 && cm_elapsed_ms(now, res->last_fail_time) < CM_MIN_RETRY_PAUSE_MS) continue;
        const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
        // A type may decide for itself whether another pipe is useful. Without such a function the
        // rule is one pipe per source.
        const bool open =
            type != nullptr && type->cdn_can_open != nullptr ? type->cdn_can_open(res) != 0 : res->pipe_count == 0;
        if (open) connect_manager_open_cdn_pipe(cm, res);
    }
    return 0;
}

int32_t connect_manager_pause(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // Sub-managers are paused first, each with its own flag. The CDN pipes close too, but the CDN
    // sources stay in cdn_res. Sources that lost their last pipe wait in the parked lists, and the
    // flag keeps dispatch from opening new ones.
    for (MAP_NODE* n = cm->subs.header.left; n != &cm->subs.header; n = map_next(&cm->subs, n)) {
        connect_manager_pause(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->data)->value));
    }
    close_list(cm, &cm->server_pipes, false, false);
    close_list(cm, &cm->server_connecting, true, false);
    close_list(cm, &cm->peer_pipes, false, false);
    close_list(cm, &cm->peer_connecting, true, false);
    close_list(cm, &cm->cdn_pipes, false, true);
    park_idle_sources(&cm->server_using, &cm->server_parked, nullptr);
    park_idle_sources(&cm->peer_using, &cm->peer_parked, nullptr);
    cm->paused = 1;
    return 0;
}

int32_t connect_manager_resume(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // The sub-managers were paused with it and resume with it.
    for (MAP_NODE* n = cm->subs.header.left; n != &cm->subs.header; n = map_next(&cm->subs, n)) {
        // The flags must be cleared before the dispatch below, since that call goes on into the
        // sub-managers and would skip those that are still marked as paused.
        static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->data)->value)->paused = 0;
    }
    cm->paused = 0;
    return connect_manager_dispatch(cm);
}

uint32_t connect_manager_is_paused(CONNECT_MANAGER* cm) { return cm != nullptr ? cm->paused : 0; }

int32_t connect_manager_pause_all(void) {
    // While cloud play is busy on a network type above this bound, the request is passed over and
    // still answers 0, so 0 does not prove that anything was paused.
    if (pw_get_network_type() > 0x3FFFF && engine_host_vod_get_busy_count() != 0) return 0;
    return global_connect_manager_pause_all();
}

int32_t connect_manager_resume_all(void) { return global_connect_manager_resume_all(); }

int32_t connect_manager_release_for_pause_all(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // Like the pause, but pipes to servers on a private address stay open. close_list cannot be
    // used for these two lists because it closes everything. The paused flag is not set here, and
    // sub-managers are not visited.
    for (LIST* list : {&cm->server_pipes, &cm->server_connecting}) {
        const bool connecting = list == &cm->server_connecting;
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel;) {
            LIST_NODE* next = n->next;
            auto* pipe = static_cast<DATA_PIPE*>(n->data);
            if (!is_lan_server(pipe->resource)) {
                list_erase(list, n);
                if (connecting && pipe->resource != nullptr && pipe->resource->connecting_count > 0)
                    --pipe->resource->connecting_count;
                cm_close_pipe(cm, pipe, false);
            }
            n = next;
        }
    }
    close_list(cm, &cm->peer_pipes, false, false);
    close_list(cm, &cm->peer_connecting, true, false);
    close_list(cm, &cm->cdn_pipes, false, true);
    // A LAN origin stays in server_using even if it has no pipe at the moment. Other servers stay
    // there only while they still have one.
    RESOURCE* keep = is_lan_server(cm->origin) ? cm->origin : nullptr;
    park_idle_sources(&cm->server_using, &cm->server_parked, keep);
    park_idle_sources(&cm->peer_using, &cm->peer_parked, nullptr);
    return 0;
}

int32_t connect_manager_set_cdn_mode(CONNECT_MANAGER* cm, int32_t file_index, uint32_t on) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return CM_ERR_NO_SUB_MANAGER;
    // Any non-zero value becomes 1, so the comparison with the stored flag works and a repeated
    // call changes nothing.
    on = on != 0 ? 1 : 0;
    if (m->cdn_on == on) return 0;
    m->cdn_on = on;
    if (on != 0) return connect_manager_cdn_pass(m);
    // Switching off closes only the pipes to peers of kind 2, the kind that
    // connect_manager_add_cdn_res opens only in this mode. Other CDN pipes go on, and the sources
    // stay in the list for the next time.
    for (LIST_NODE* n = m->cdn_pipes.sentinel.next; n != &m->cdn_pipes.sentinel;) {
        LIST_NODE* next = n->next;
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        if (peer_kind_of(pipe->resource) == 2) {
            list_erase(&m->cdn_pipes, n);
            cm_close_pipe(m, pipe, true);
        }
        n = next;
    }
    return 0;
}

int32_t connect_manager_cdn_res_below_limit(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return 0;
    return list_size(&m->cdn_res) < cdn_res_limit() ? 1 : 0;
}

int32_t connect_manager_keep_only_res(CONNECT_MANAGER* cm, RESOURCE* res) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    cm->origin_only = 1;
    // Drops all pipes but those of res, in both server lists. The CDN pipes and sources are not
    // touched. With res null nothing is spared.
    for (LIST* list : {&cm->server_pipes, &cm->server_connecting}) {
        const bool connecting = list == &cm->server_connecting;
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel;) {
            LIST_NODE* next = n->next;
            auto* pipe = static_cast<DATA_PIPE*>(n->data);
            if (pipe->resource != res) {
                list_erase(list, n);
                if (connecting && pipe->resource != nullptr && pipe->resource->connecting_count > 0)
                    --pipe->resource->connecting_count;
                cm_close_pipe(cm, pipe, false);
            }
            n = next;
        }
    }
    close_list(cm, &cm->peer_pipes, false, false);
    close_list(cm, &cm->peer_connecting, true, false);
    // The other sources are moved to the discarded lists and not destroyed, so their keys stay
    // held and the same links are still refused as known. The data pointer is read before its node
    // is erased.
    for (LIST* list : {&cm->server_idle, &cm->server_using, &cm->server_parked, &cm->server_retry}) {
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel;) {
            LIST_NODE* next = n->next;
            if (n->data != res) {
                void* data = n->data;
                list_erase(list, n);
                list_push(&cm->server_discarded, data);
            }
            n = next;
        }
    }
    for (LIST* list : {&cm->peer_idle, &cm->peer_using, &cm->peer_parked, &cm->peer_retry}) {
        while (list_size(list) > 0) {
            void* data = nullptr;
            list_pop(list, &data);
            list_push(&cm->peer_discarded, data);
        }
    }
    return 0;
}

int32_t connect_manager_set_origin_only(CONNECT_MANAGER* cm, uint32_t on) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    if (on != 0) {
        cm->origin_only = 1;
    } else if (connect_manager_settings_is_only_using_origin_server() != 1) {
        cm->origin_only = 0;
    }
    return 0;
}

uint32_t connect_manager_is_origin_only(CONNECT_MANAGER* cm) { return cm != nullptr ? cm->origin_only : 0; }

int32_t connect_manager_need_server_res(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    // No more sources are wanted while the manager is marked as too fast, whatever the need flag
    // says. An unknown file index answers 0, so nothing is fetched for it.
    return m != nullptr && m->too_fast == 0 && m->need_server_res != 0 ? 1 : 0;
}

int32_t connect_manager_need_peer_res(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    return m != nullptr && m->too_fast == 0 && m->need_peer_res != 0 ? 1 : 0;
}

int32_t connect_manager_can_add_res(void) { return global_connect_manager_res_below_limit(); }

int32_t connect_manager_is_idle_timeout(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    // An unknown sub-manager counts as idle, so a caller that waits for the timeout does not wait
    // for something that does not exist.
    return m != nullptr ? static_cast<int32_t>(m->idle) : 1;
}

int32_t connect_manager_all_sources_given_up(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    // Without an origin the answer is 0, as it is while the origin is not abandoned. After that
    // every list that could still deliver must be empty, the CDN ones included, and each discarded
    // source must be abandoned. One that was merely set aside keeps the answer at 0.
    if (m == nullptr || m->origin == nullptr || m->origin->state != RESOURCE_STATE_ABANDONED) return 0;
    for (LIST* l : {&m->server_idle, &m->server_using, &m->server_parked, &m->server_retry, &m->server_connecting,
                    &m->server_pipes, &m->peer_idle, &m->peer_using, &m->peer_parked, &m->peer_retry,
                    &m->peer_connecting, &m->peer_pipes, &m->cdn_res, &m->cdn_pipes}) {
        if (list_size(l) != 0) return 0;
    }
    for (LIST* l : {&m->server_discarded, &m->peer_discarded}) {
        for (LIST_NODE* n = l->sentinel.next; n != &l->sentinel; n = n->next) {
            if (static_cast<RESOURCE*>(n->data)->state != RESOURCE_STATE_ABANDONED) return 0;
        }
    }
    return 1;
}

int32_t connect_manager_reset_idle_timeout(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return CM_ERR_NO_SUB_MANAGER;
    // Both fields go together: the flag is what connect_manager_is_idle_timeout reports, and
    // idle_passes restarts from 0 with it.
    m->idle = 0;
    m->idle_passes = 0;
    return 0;
}

namespace {

// Downloading pipes refresh their speed, the others are set to 0; the sum.
uint32_t speed_of_list(LIST* pipes, bool* all_waiting, uint32_t* count) {
    // all_waiting is only ever cleared here, so the caller sets it to true and can carry it across
    // several lists. One pipe that is not downloading, or that downloads without waiting for a
    // buffer, is enough to clear it.
    uint32_t sum = 0;
    for (LIST_NODE* n = pipes->sentinel.next; n != &pipes->sentinel; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        ++*count;
        if (pipe->state == PIPE_STATE_DOWNLOADING) {
            sum += cm_refresh_pipe_speed(pipe);
            if (pipe->wait_buffer == 0) *all_waiting = false;
        } else {
            pipe->speed = 0;
            *all_waiting = false;
        }
    }
    return sum;
}

// The speed sum of the manager's downloading CDN pipes (sub-managers not
// included); the others are set to 0.
uint32_t own_cdn_speed(CONNECT_MANAGER* cm) {
    uint32_t sum = 0;
    for (LIST_NODE* n = cm->cdn_pipes.sentinel.next; n != &cm->cdn_pipes.sentinel; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        if (pipe->state == PIPE_STATE_DOWNLOADING) {
            sum += cm_refresh_pipe_speed(pipe);
        } else {
            pipe->speed = 0;
        }
    }
    // The best speed is updated on every query, so it can only rise; how often it is asked decides
    // which peaks are caught.
    cm->best_cdn_speed = std::max(cm->best_cdn_speed, sum);
    return sum;
}

// Adds up f over the direct sub-managers. The callers pass their own function as f, so each
// sub-manager adds its own part and then its sub-managers' part.
template <typename F>
uint32_t sum_subs(CONNECT_MANAGER* cm, F f) {
    uint32_t sum = 0;
    for (MAP_NODE* n = cm->subs.header.left; n != &cm->subs.header; n = map_next(&cm->subs, n)) {
        sum += f(static_cast<CONNECT_MANAGER*>(static_cast<PAIR*>(n->data)->value));
    }
    return sum;
}

}  // namespace

uint32_t connect_manager_get_speed(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return 0;
    bool all_waiting = true;
    uint32_t count = 0;
    cm->server_speed = speed_of_list(&cm->server_pipes, &all_waiting, &count);
    cm->peer_speed = speed_of_list(&cm->peer_pipes, &all_waiting, &count);
    // An empty manager leaves all_waiting true, so the count is needed to keep "no pipes" from
    // reading as "all pipes wait". The stored server_speed and peer_speed are what
    // connect_manager_get_server_speed, connect_manager_get_peer_speed and the dispatch read
    // later.
    cm->all_waiting = all_waiting && count > 0 ? 1 : 0;
    return cm->server_speed + cm->peer_speed + own_cdn_speed(cm) + sum_subs(cm, connect_manager_get_speed);
}

uint32_t connect_manager_get_server_speed(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return 0;
    // Returns the stored value without asking the pipes, so it is as fresh as the last
    // measurement. The CDN pipes are not part of it.
    return cm->server_speed + sum_subs(cm, connect_manager_get_server_speed);
}

uint32_t connect_manager_get_peer_speed(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return 0;
    return cm->peer_speed + sum_subs(cm, connect_manager_get_peer_speed);
}

uint32_t connect_manager_get_other_speed(CONNECT_MANAGER* cm) { return cm != nullptr ? cm->other_speed : 0; }

uint32_t connect_manager_sum_sub_other_speed(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return 0;
    // The sub-managers' values without the manager's own, in contrast to the other sums here.
    return sum_subs(cm, connect_manager_get_other_speed);
}

uint32_t connect_manager_get_cdn_speed(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return 0;
    // This one does ask the pipes again, and it updates best_cdn_speed in every manager it visits.
    return own_cdn_speed(cm) + sum_subs(cm, connect_manager_get_cdn_speed);
}

// Makes connect_manager_count_<name>, which adds the length of one list over the manager and its
// sub-managers; null counts as 0. Pipes in any state count, as long as they are in that list.
#define CM_COUNT(name, field)                                                      \
    uint32_t connect_manager_count_##name(CONNECT_MANAGER* cm) {                   \
        if (cm == nullptr) return 0;                                               \
        return list_size(&cm->field) + sum_subs(cm, connect_manager_count_##name); \
    }
CM_COUNT(server_pipes, server_pipes)
CM_COUNT(server_connecting, server_connecting)
CM_COUNT(peer_pipes, peer_pipes)
CM_COUNT(peer_connecting, peer_connecting)
CM_COUNT(cdn_pipes, cdn_pipes)
#undef CM_COUNT

int32_t connect_manager_get_ostrel_speed_info(CONNECT_MANAGER* cm, int32_t file_index, OZ_OSTREL_SPEED_INFO* out) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    if (m == nullptr) return CM_ERR_NO_SUB_MANAGER;
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    // Two kinds of CDN source count here: peers of kind 7 and servers added through the engine
    // API. The count takes in sources without a pipe, while the speed takes in downloading pipes
    // only: three such sources with one downloading at 500 give a count of 3 and a speed of 500.
    auto accelerated = [](const RESOURCE* res) {
        return res != nullptr && (peer_kind_of(res) == 7 || http_resource_is_api_res(res) != 0);
    };
    uint32_t count = 0;
    for (LIST_NODE* n = m->cdn_res.sentinel.next; n != &m->cdn_res.sentinel; n = n->next) {
        if (accelerated(static_cast<RESOURCE*>(n->data))) ++count;
    }
    uint32_t speed = 0;
    for (LIST_NODE* n = m->cdn_pipes.sentinel.next; n != &m->cdn_pipes.sentinel; n = n->next) {
        auto* pipe = static_cast<DATA_PIPE*>(n->data);
        // Uses the speed stored by the last CDN pass or speed query and does not measure again.
        if (pipe->state == PIPE_STATE_DOWNLOADING && accelerated(pipe->resource)) speed += pipe->speed;
    }
    m->best_cdn_speed = std::max(m->best_cdn_speed, speed);
    out->valid = 1;
    out->count = count;
    out->speed = speed;
    return 0;
}

uint32_t* connect_manager_get_stat(CONNECT_MANAGER* cm, int32_t file_index) {
    CONNECT_MANAGER* m = connect_manager_find(cm, file_index);
    // The address of the live counters, not a copy: the caller can read and raise them, and must
    // not keep the pointer beyond the life of the manager.
    return m != nullptr ? m->stats : nullptr;
}

const char* connect_manager_get_origin_host(CONNECT_MANAGER* cm) {
    const PIPE_TYPE_OPS* type = cm != nullptr && cm->origin != nullptr ? cm_pipe_type(cm->origin->type) : nullptr;
    // Null without an origin, and also when its type is unregistered or has no host function. The
    // text comes from the source, so use it before the source can be destroyed.
    return type != nullptr && type->host != nullptr ? type->host(cm->origin) : nullptr;
}

const char* connect_manager_get_origin_stat_query(CONNECT_MANAGER* cm) {
    const PIPE_TYPE_OPS* type = cm != nullptr && cm->origin != nullptr ? cm_pipe_type(cm->origin->type) : nullptr;
    return type != nullptr && type->stat_query != nullptr ? type->stat_query(cm->origin) : nullptr;
}

int32_t connect_manager_has_server_url(CONNECT_MANAGER* cm, const char* text, uint32_t len) {
    if (cm == nullptr || text == nullptr || len == 0) return 0;
    // Despite the function's name the comparison is with the file name that the type draws from
    // the source, byte for byte and case-sensitive. The name buffer is filled only when ok is 1,
    // so that test must come first.
    auto matches = [&](RESOURCE* res) {
        char name[URL_FILE_NAME_BUF];
        const PIPE_TYPE_OPS* type = cm_pipe_type(res->type);
        const int32_t ok = type != nullptr && type->file_name != nullptr ? type->file_name(res, name, sizeof(name)) : 0;
        return ok == 1 && std::strlen(name) == len && std::memcmp(name, text, len) == 0;
    };
    // Looks at the servers in use and at the origin, wherever the origin is at the moment. Idle,
    // parked, waiting and discarded servers are not searched.
    for (LIST_NODE* n = cm->server_using.sentinel.next; n != &cm->server_using.sentinel; n = n->next) {
        if (matches(static_cast<RESOURCE*>(n->data))) return 1;
    }
    return cm->origin != nullptr && matches(cm->origin) ? 1 : 0;
}

int32_t connect_manager_bt_notify_have(CONNECT_MANAGER* cm, uint32_t piece) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    // Peers that are still connecting are told as well as connected ones. Pipe types without
    // send_have are passed over, so the list may hold mixed types.
    for (LIST* list : {&cm->peer_pipes, &cm->peer_connecting}) {
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->data);
            if (pipe->ops != nullptr && pipe->ops->send_have != nullptr) pipe->ops->send_have(pipe, piece);
        }
    }
    return 0;
}

int32_t connect_manager_bt_refresh_peer_ranges(CONNECT_MANAGER* cm) {
    if (cm == nullptr) return ERR_INVALID_ARGUMENT;
    for (LIST* list : {&cm->peer_pipes, &cm->peer_connecting}) {
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next) {
            auto* pipe = static_cast<DATA_PIPE*>(n->data);
            if (pipe->ops != nullptr && pipe->ops->refresh_peer_ranges != nullptr) pipe->ops->refresh_peer_ranges(pipe);
        }
    }
    return 0;
}

int32_t connect_manager_get_managers(CONNECT_MANAGER* cm, LIST* out) {
    if (cm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT;
    // The manager itself comes first, then its sub-managers in the order of their file index keys.
    // The list gets borrowed pointers. If a push fails the walk ends, and the entries made so far
    // stay in out.
    int32_t ret = list_push(out, cm);
    for (MAP_NODE* n = cm->subs.header.left; ret == 0 && n != &cm->subs.header; n = map_next(&cm->subs, n)) {
        ret = list_push(out, static_cast<PAIR*>(n->data)->value);
    }
    return ret;
}

// Makes connect_manager_get_<name>, which hands out the address of the live list. The caller sees
// later changes and must not close or erase pipes while walking it without reading the next node
// first.
#define CM_LIST_GETTER(name)                                              \
    int32_t connect_manager_get_##name(CONNECT_MANAGER* cm, LIST** out) { \
        if (cm == nullptr || out == nullptr) return ERR_INVALID_ARGUMENT; \
        *out = &cm->name;                                                 \
        return 0;                                                         \
    }
CM_LIST_GETTER(server_connecting)
CM_LIST_GETTER(server_pipes)
CM_LIST_GETTER(peer_connecting)
CM_LIST_GETTER(peer_pipes)
CM_LIST_GETTER(cdn_pipes)
#undef CM_LIST_GETTER

int32_t connect_manager_set_max_pipe_num(uint32_t n) {
    // The upper limit depends on the network type: a wish for 15 stays 15 above the bound and
    // becomes 10 otherwise. The value goes into the shared settings, so it is not limited to one
    // task.
    const uint32_t cap = pw_get_network_type() > 0x3FFFF ? 20 : 10;
    return connect_manager_settings_set_pipe_num(std::min(n, cap));
}

int32_t connect_manager_global_tick(void) { return global_connect_manager_tick(); }

// ---- test hooks ----

void connect_manager_test_set_clock(uint32_t (*now_ms)(void)) { g_clock = now_ms; }

void connect_manager_test_set_random(uint32_t (*random)(void)) { g_random = random; }
