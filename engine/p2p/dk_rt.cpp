// Routing tables and lookups of the DHT and Kad module.
#include "engine/p2p/dk_rt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "engine/p2p/dk_dht.h"
#include "engine/p2p/dk_kad.h"
#include "engine/runtime/crc16.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/sha1.h"
#include "platform/log.h"

namespace {

// Keeps one routing table per network, a binary tree of buckets sorted by XOR distance from the
// own id, and runs the lookups that walk towards a target id. Contacts enter as addresses in a
// ping queue, and dk_rt_insert files a node once its id is known, splitting a full bucket where
// the rules allow. dk_rt_on_tick drives the table: bootstrap, aging, pings, refresh of empty
// buckets and the table's own lookups. A lookup takes its first candidates from the table, and
// answers feed it through dk_lookup_on_answer and dk_lookup_consider_node. Tables, pools and
// settings are shared through dk_state and dk_settings, so a table must exist before nodes or
// contacts are added to it.
constexpr const char* kLog = "dk_rt";
constexpr char kIdMarker[3] = {'N', 'M', 'B'};
constexpr uint32_t kCacheMaxBytes = 1u << 20;  // a node cache file is read up to this size

uint32_t id_len_of(uint32_t index) { return index == DK_INDEX_DHT ? DK_DHT_ID_LEN : DK_KAD_ID_LEN; }

// Bit 0 is the top bit of byte 0, so bits run from most to least significant. This matches the
// byte-wise distance compare: bit 9 is mask 0x40 of byte 1.
int bit_of(const uint8_t* bytes, uint32_t i) { return (bytes[i / 8] >> (7 - i % 8)) & 1; }

void xor_ids(const uint8_t* a, const uint8_t* b, uint32_t len, uint8_t* out) {
    for (uint32_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

// The prefix of a bucket holds one leading 0 bit for the root and then one distance bit per step
// down. The root has level 1 and its children level 2, so the distance bit that chooses a child of
// b is level_of(b) - 1.
uint32_t level_of(const DK_BUCKET* b) { return bitmap_bit_count(&b->prefix); }

// ---------------------------------------------------------------- buckets

int32_t bucket_new(DK_BUCKET* parent, const DK_RT_PARAMS* params, int32_t side, DK_BUCKET** out) {
    void* mem = nullptr;
    int32_t rc = mpool_alloc(dk_state()->bucket_pool, &mem);
    if (rc != 0) return rc;
    auto* b = static_cast<DK_BUCKET*>(mem);
    std::memset(b, 0, sizeof(*b));
    b->parent = parent;
    b->params = params;
    list_init(&b->nodes);
    const uint32_t bits = parent != nullptr ? level_of(parent) + 1 : 1;
    rc = bitmap_init_size(&b->prefix, bits);
    if (rc == 0 && parent != nullptr) {
        for (uint32_t i = 0; i + 1 < bits; ++i) bitmap_set(&b->prefix, i, bitmap_get(&parent->prefix, i));
        bitmap_set(&b->prefix, bits - 1, side);
    } else if (rc == 0) {
        bitmap_set(&b->prefix, 0, 0);
    }
    if (rc != 0) {
        mpool_free(dk_state()->bucket_pool, b);
        return rc;
    }
    *out = b;
    return 0;
}

// Frees the whole subtree with its nodes. It does not clear the pointer in the parent, so the
// caller must drop that itself or, as in split, not have set it yet.
void bucket_destroy(DK_BUCKET* b) {
    if (b == nullptr) return;
    bucket_destroy(b->left);
    bucket_destroy(b->right);
    void* data = nullptr;
    while (list_size(&b->nodes) > 0 && list_pop(&b->nodes, &data) == 0) dk_node_free(static_cast<DK_NODE*>(data));
    bitmap_uninit(&b->prefix);
    mpool_free(dk_state()->bucket_pool, b);
}

// Walks down by the distance to the own id rather than by the id itself. A bucket has either both
// children or none, so testing left is enough to know a leaf.
DK_BUCKET* find_leaf(DK_ROUTING_TABLE* t, const uint8_t* id) {
    uint8_t dist[DK_MAX_ID_LEN];
    xor_ids(t->own_id, id, t->params.id_len, dist);
    DK_BUCKET* b = t->root;
    while (b->left != nullptr) b = bit_of(dist, level_of(b) - 1) ? b->right : b->left;
    return b;
}

// The split rule: buckets down to the min level always split; deeper ones
// only where the distance bits read as a number stay within the can-split
// distance (the own bucket and its neighbour); never past the max level.
bool can_split(const DK_BUCKET* b) {
    const uint32_t level = level_of(b);
    if (level == 0) return false;
    const uint32_t depth = level - 1;
    // Checked before the min level, so that a min level set higher cannot push the tree deeper.
    // With a max level of 128, the deepest bucket that splits has depth 127 and uses distance bit
    // 127.
    if (depth >= b->params->max_level) return false;
    if (depth <= b->params->min_level) return true;
    uint64_t value = 0;
    // Starts at 1 to skip the root's leading 0 bit. With a can-split distance of 1, the prefixes
    // 0000 (value 0) and 0001 (value 1) may split, while 0010 (value 2) may not. Leaving at the
    // first excess also keeps the value from growing over a long prefix.
    for (uint32_t i = 1; i < level; ++i) {
        value = value * 2 + static_cast<uint64_t>(bitmap_get(&b->prefix, i));
        if (value > b->params->can_split_distance) return false;
    }
    return true;
}

// Turns a leaf into an inner bucket and deals its nodes out to two new leaves. Both children are
// made before the bucket is touched, so a failed allocation leaves it a working leaf with its
// nodes.
int32_t split(DK_ROUTING_TABLE* t, DK_BUCKET* b) {
    DK_BUCKET* left = nullptr;
    DK_BUCKET* right = nullptr;
    int32_t rc = bucket_new(b, &t->params, 0, &left);
    if (rc != 0) return rc;
    rc = bucket_new(b, &t->params, 1, &right);
    if (rc != 0) {
        bucket_destroy(left);
        return rc;
    }
    b->left = left;
    b->right = right;
    const uint32_t bit = level_of(b) - 1;
    void* data = nullptr;
    while (list_size(&b->nodes) > 0 && list_pop(&b->nodes, &data) == 0) {
        auto* n = static_cast<DK_NODE*>(data);
        uint8_t dist[DK_MAX_ID_LEN];
        xor_ids(t->own_id, n->id, t->params.id_len, dist);
        DK_BUCKET* child = bit_of(dist, bit) ? right : left;
        // The node has already left the old list, so if the push fails nothing else would own it
        // and it is freed here.
        if (list_push(&child->nodes, n) != 0) dk_node_free(n);
    }
    return 0;
}

// Visits the leaves from left to right, which is from near the own id to far from it. The callable
// is passed on as an lvalue, so one object with its counters sees every leaf. It may edit a leaf's
// node list but must not split or free buckets during the walk.
template <typename F>
void for_each_leaf(DK_BUCKET* b, F&& f) {
    if (b == nullptr) return;
    if (b->left == nullptr) {
        f(b);
        return;
    }
    for_each_leaf(b->left, f);
    for_each_leaf(b->right, f);
}

DK_BUCKET* first_nonempty_leaf(DK_BUCKET* b) {
    if (b == nullptr) return nullptr;
    if (b->left == nullptr) return list_size(&b->nodes) > 0 ? b : nullptr;
    DK_BUCKET* l = first_nonempty_leaf(b->left);
    return l != nullptr ? l : first_nonempty_leaf(b->right);
}

// Takes the side the target falls in first and the other side only while places are left, so
// buckets come in order of distance to the target. Inside a leaf the nodes keep their list order
// and are not sorted. The list receives borrowed pointers that the table still owns.
void nearest_walk(DK_BUCKET* b, const uint8_t* dist, LIST* list, uint32_t* count) {
    if (b == nullptr || *count == 0) return;
    if (b->left == nullptr) {
        for (LIST_NODE* n = b->nodes.sentinel.next; n != &b->nodes.sentinel && *count > 0; n = n->next) {
            if (list_push(list, n->data) != 0) return;
            --*count;
        }
        return;
    }
    const int bit = bit_of(dist, level_of(b) - 1);
    nearest_walk(bit ? b->right : b->left, dist, list, count);
    if (*count > 0) nearest_walk(bit ? b->left : b->right, dist, list, count);
}

// ---------------------------------------------------------------- ping queue

void ping_queue_clear(DK_PING_QUEUE* q) {
    void* data = nullptr;
    while (list_size(&q->contacts) > 0 && list_pop(&q->contacts, &data) == 0) pw_free(data);
}

// Queues an address only; no node exists until an answer gives its id. Unusable addresses and a
// queue over its limit are refused with an error, which the callers here ignore, so contacts
// beyond the limit are simply dropped.
int32_t ping_queue_add(DK_ROUTING_TABLE* t, uint32_t ip, uint16_t port, uint8_t version) {
    if (!dk_addr_is_usable(ip, port)) return ERR_GENERIC;
    if (list_size(&t->ping_queue.contacts) > dk_settings()->max_wait_ping_num) return ERR_GENERIC;
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_CONTACT), &mem);
    if (rc != 0) return rc;
    auto* c = static_cast<DK_CONTACT*>(mem);
    c->ip = ip;
    c->port = port;
    c->version = version;
    rc = list_push(&t->ping_queue.contacts, c);
    if (rc != 0) pw_free(c);
    return rc;
}

int32_t make_ping(uint32_t index, const DK_CONTACT* c, char** buf, uint32_t* len) {
    if (index == DK_INDEX_DHT) return dk_dht_ping(buf, len);
    return dk_kad_make_contact_packet(c, buf, len);
}

// Sends from the head of the queue and removes a contact only after the socket has taken its
// packet. A failure therefore keeps that contact and everything behind it for a later tick. The
// packet buffer belongs to the socket after success and has to be freed here after a failure.
void ping_queue_flush(DK_ROUTING_TABLE* t) {
    DK_SOCKET* sock = dk_get_socket(t->index);
    if (sock == nullptr) return;
    LIST* q = &t->ping_queue.contacts;
    while (list_size(q) > 0) {
        auto* c = static_cast<DK_CONTACT*>(q->sentinel.next->data);
        char* buf = nullptr;
        uint32_t len = 0;
        if (make_ping(t->index, c, &buf, &len) != 0) return;
        if (dk_socket_queue_packet(sock, c->ip, c->port, buf, len, nullptr, 0) != 0) {
            pw_free(buf);
            return;  // the rest wait for the next tick
        }
        list_erase(q, q->sentinel.next);
        pw_free(c);
    }
}

// ---------------------------------------------------------------- own id

// A new own id: 'X' filler, a marker in bytes 0 to 2, from byte 3 the hex
// text of a salted digest of the device's hardware address (so the address
// cannot be read back), and the CRC-16 of the bytes before it in the last two
// bytes (low byte first), inverted when the local address is private.
void make_own_id(DK_ROUTING_TABLE* t) {
    const uint32_t len = t->params.id_len;
    std::memset(t->own_id, 'X', sizeof(t->own_id));
    std::memcpy(t->own_id, kIdMarker, sizeof(kIdMarker));
    uint8_t mac[6] = {0};
    uint32_t mac_len = sizeof(mac);
    // A failed read still gives an id, since six zero bytes are then hashed in place of the
    // address.
    if (pw_get_mac_address(mac, &mac_len) != 0) std::memset(mac, 0, sizeof(mac));
    const char* salt = dk_settings()->node_id_salt;
    SHA1_CTX ctx;
    sha1_init(&ctx);
    sha1_update(&ctx, salt, std::strlen(salt));
    sha1_update(&ctx, mac, sizeof(mac));
    uint8_t digest[20];
    sha1_final(&ctx, digest);
    char hex[13];
    hex_encode(digest, 6, hex, 12);
    const uint32_t room = len - 3;
    // For a 16-byte id, room is 13, so all 12 hex characters go to bytes 3 to 14. The checksum
    // then overwrites byte 14, which leaves 11 of them. It covers bytes 0 to 13 and so must be
    // computed after this copy.
    std::memcpy(t->own_id + 3, hex, room < 12 ? room : 12);
    uint16_t crc = crc16_compute(t->own_id, len - 2);
    if (is_private_ip(pw_get_local_ip())) crc = static_cast<uint16_t>(~crc);
    t->own_id[len - 2] = static_cast<uint8_t>(crc & 0xFF);
    t->own_id[len - 1] = static_cast<uint8_t>(crc >> 8);
    t->has_own_id = 1;
}

// ---------------------------------------------------------------- node cache

uint32_t cache_entry_size(uint32_t index) { return index == DK_INDEX_DHT ? 6 : 7; }

// Reads the node cache: the own id (when the file gives one) and every entry
// queued for a ping. A missing or broken file leaves a new own id.
void load_cache(DK_ROUTING_TABLE* t) {
    t->loaded_entries = 0;
    char path[PW_MAX_PATH];
    const uint32_t id_len = t->params.id_len;
    int fd = -1;
    // With O_NOFOLLOW, a symbolic link in place of the cache file fails to open and is treated
    // like a missing file.
    if (dk_cache_path(t->index, path, sizeof(path)) == 0) fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    uint8_t* data = nullptr;
    uint32_t size = 0;
    if (fd >= 0) {
        void* mem = nullptr;
        if (pw_malloc(kCacheMaxBytes, &mem) == 0) {
            data = static_cast<uint8_t*>(mem);
            while (size < kCacheMaxBytes) {
                ssize_t n = ::read(fd, data + size, kCacheMaxBytes - size);
                if (n <= 0) break;
                size += static_cast<uint32_t>(n);
            }
        }
        ::close(fd);
    }
    // Only the first load takes the id from the file. Later bootstrap attempts read the file again
    // for its entries but must keep the id, because the buckets are arranged by distance to it.
    if (size >= id_len && !t->has_own_id) {
        std::memcpy(t->own_id, data, id_len);
        t->has_own_id = 1;
    }
    if (!t->has_own_id) make_own_id(t);
    if (size >= id_len + 4) {
        uint32_t n = 0;
        std::memcpy(&n, data + id_len, 4);  // little-endian file, little-endian device
        const uint32_t esize = cache_entry_size(t->index);
        uint32_t pos = id_len + 4;
        // Stops at the stated count or at the last whole entry, whichever comes first, so a count
        // larger than the file cannot read past it. For Kad the entries start at 16 + 4 = 20, so
        // entry 2 is at byte 34.
        for (uint32_t i = 0; i < n && pos + esize <= size; ++i, pos += esize) {
            uint32_t ip = 0;
            uint16_t port = 0;
            std::memcpy(&ip, data + pos, 4);
            std::memcpy(&port, data + pos + 4, 2);
            const uint8_t version = t->index == DK_INDEX_KAD ? data[pos + 6] : 0;
            ++t->loaded_entries;
            ping_queue_add(t, ip, port, version);
        }
    }
    if (data != nullptr) pw_free(data);
}

// Acts once per root_node_interval ticks; an interval of 0 turns it off. In the starting state it
// is a bootstrap attempt from the cache and the root nodes, up to the allowed number. After that
// the same rhythm saves the node cache instead.
void bootstrap_step(DK_ROUTING_TABLE* t) {
    const DK_SETTINGS* s = dk_settings();
    if (s->root_node_interval == 0 || t->tick_count % s->root_node_interval != 0) return;
    if (t->state != DK_RT_STARTING) {
        dk_rt_save(t);
        return;
    }
    if (t->bootstrap_attempts >= s->ping_root_node_max_times) return;
    load_cache(t);
    if (t->index == DK_INDEX_DHT) {
        DK_SOCKET* sock = dk_get_socket(t->index);
        const char* p = s->dht_root_nodes;
        const char* end = p + ::strnlen(p, DK_ROOT_NODES_MAX);
        // The setting is a list of host:port entries split by semicolons, the last one with or
        // without a semicolon. An entry with a bad port is skipped, while text without a further
        // colon ends the list.
        while (sock != nullptr && p < end) {
            const char* colon = static_cast<const char*>(std::memchr(p, ':', end - p));
            if (colon == nullptr) break;
            const char* semi = static_cast<const char*>(std::memchr(colon, ';', end - colon));
            const char* port_end = semi != nullptr ? semi : end;
            char host[DK_ROOT_NODES_MAX + 1];
            const size_t host_len = static_cast<size_t>(colon - p);
            std::memcpy(host, p, host_len);
            host[host_len] = '\0';
            uint32_t port = 0;
            // One to five digits are accepted, so the sum stays at or below 99999 and cannot
            // overflow before the range check against 65535.
            bool ok = port_end > colon + 1 && port_end - colon - 1 <= 5;
            for (const char* c = colon + 1; ok && c < port_end; ++c) {
                if (*c < '0' || *c > '9') ok = false;
                port = port * 10 + static_cast<uint32_t>(*c - '0');
            }
            // A placeholder host (under ".invalid") is never looked up: the
            // user names real root nodes through the setting.
            const bool placeholder = host_len >= 8 && std::strcmp(host + host_len - 8, ".invalid") == 0;
            if (ok && port > 0 && port <= 65535 && host_len > 0 && !placeholder) {
                char* buf = nullptr;
                uint32_t len = 0;
                if (dk_dht_ping(&buf, &len) == 0 &&
                    dk_socket_send_to_host(sock, host, static_cast<uint16_t>(port), buf, len) != 0) {
                    pw_free(buf);
                }
            }
            if (semi == nullptr) break;
            p = semi + 1;
        }
    }
    ++t->bootstrap_attempts;
}

// ---------------------------------------------------------------- aging

void aging(DK_ROUTING_TABLE* t) {
    const DK_SETTINGS* s = dk_settings();
    if (s->ping_tick_cycle == 0 || s->once_ping_num == 0 || t->tick_count % s->ping_tick_cycle != 0) return;
    const uint32_t now = pw_now_s();
    for_each_leaf(t->root, [&](DK_BUCKET* leaf) {
        while (list_size(&leaf->nodes) > 0) {
            LIST_NODE* first = leaf->nodes.sentinel.next;
            auto* n = static_cast<DK_NODE*>(first->data);
            // A node that answers is replaced in dk_rt_add_node by a fresh one with unanswered at
            // 0, so the count only grows during silence. With node_max_old_time at 2, three pings
            // go unanswered and the next run removes the node.
            if (n->unanswered > s->node_max_old_time) {
                list_erase(&leaf->nodes, first);
                dk_node_free(n);
                continue;
            }
            if (now - n->last_seen >= s->node_ping_interval) {
                // The time is moved forward although nothing was heard, so that the next ping
                // waits a full node_ping_interval and is not repeated on every run.
                n->last_seen = now;
                ++n->unanswered;
                ping_queue_add(t, n->ip, n->port, n->version);
            }
            break;
        }
    });
}

// ---------------------------------------------------------------- refresh

bool lookup_listed(DK_ROUTING_TABLE* t, const uint8_t* target) {
    for (LIST_NODE* n = t->lookups.sentinel.next; n != &t->lookups.sentinel; n = n->next) {
        if (std::memcmp(static_cast<DK_LOOKUP*>(n->data)->target, target, t->params.id_len) == 0) return true;
    }
    return false;
}

// The table owns the lookup only once it is in the list; after a failure at either step it is
// freed here.
int32_t start_table_lookup(DK_ROUTING_TABLE* t, const uint8_t* target) {
    DK_LOOKUP* l = nullptr;
    int32_t rc = dk_lookup_alloc(&l);
    if (rc != 0) return rc;
    rc = dk_lookup_init(t->index, l, target, t->params.id_len, DK_KIND_NODE);
    if (rc == 0) rc = list_push(&t->lookups, l);
    if (rc != 0) dk_lookup_free(l);
    return rc;
}

// Looks for nodes to fill empty leaves by starting a lookup for an id inside each one. Running
// table lookups count against the limit, so it only tops them up. Remainder 2 puts the first run
// at tick 2, and a cycle needs at least 3 ticks to ever reach it.
void refresh_empty_buckets(DK_ROUTING_TABLE* t) {
    const DK_SETTINGS* s = dk_settings();
    if (s->find_empty_bucket_cycle == 0 || t->tick_count % s->find_empty_bucket_cycle != 2) return;
    if (list_size(&t->lookups) >= s->empty_bucket_find_node_max_num) return;
    uint32_t missing = s->empty_bucket_find_node_max_num - list_size(&t->lookups);
    DK_BUCKET* empty[64];
    uint32_t found = 0;
    for_each_leaf(t->root, [&](DK_BUCKET* leaf) {
        if (found < missing && found < 64 && list_size(&leaf->nodes) == 0) empty[found++] = leaf;
    });
    for (uint32_t i = 0; i < found; ++i) {
        DK_BUCKET* leaf = empty[i];
        if (leaf->parent == nullptr) continue;
        const bool is_right = leaf->parent->right == leaf;
        DK_BUCKET* sibling = is_right ? leaf->parent->left : leaf->parent->right;
        DK_BUCKET* source = first_nonempty_leaf(sibling);
        if (source == nullptr) continue;
        uint8_t target[DK_MAX_ID_LEN];
        // A known node from the sibling supplies the target. It already shares every distance bit
        // above the split with the empty leaf, so changing one bit is enough to move it across.
        std::memcpy(target, static_cast<DK_NODE*>(source->nodes.sentinel.next->data)->id, t->params.id_len);
        // The bit that separates the two siblings: the target's distance bit
        // there is the empty leaf's side, so that the target lies in it.
        const uint32_t bit = level_of(leaf) - 2;
        const int own = bit_of(t->own_id, bit);
        const int want = own ^ (is_right ? 1 : 0);
        const uint8_t mask = static_cast<uint8_t>(0x80 >> (bit % 8));
        if (want) {
            target[bit / 8] |= mask;
        } else {
            target[bit / 8] &= static_cast<uint8_t>(~mask);
        }
        // The same sibling node gives the same target on the next run, so a lookup still under way
        // for it must not be started twice.
        if (lookup_listed(t, target)) continue;
        start_table_lookup(t, target);
    }
}

void tick_table_lookups(DK_ROUTING_TABLE* t) {
    LIST_NODE* n = t->lookups.sentinel.next;
    while (n != &t->lookups.sentinel) {
        // Taken before the tick because a finished lookup removes its own list entry below.
        LIST_NODE* next = n->next;
        auto* l = static_cast<DK_LOOKUP*>(n->data);
        dk_lookup_tick(l);
        if (dk_lookup_get_state(l) == DK_LOOKUP_FINISHED) {
            dk_lookup_stop(l);
            list_erase(&t->lookups, n);
            dk_lookup_free(l);
        }
        n = next;
    }
}

// ---------------------------------------------------------------- lookups

void candidate_free(DK_CANDIDATE* c) { dk_candidate_free(c); }

void clear_candidates(DK_LOOKUP* l) {
    void* data = nullptr;
    while (list_size(&l->candidates) > 0 && list_pop(&l->candidates, &data) == 0)
        candidate_free(static_cast<DK_CANDIDATE*>(data));
}

// Runs on each tick while the lookup is seeding, so nodes that joined the table since the last
// tick are picked up too. Candidates already seen are refused by dk_lookup_add_candidate, so
// repeating it adds no duplicates. Seeding ends once enough candidates have answered or the table
// is ready.
void seed(DK_LOOKUP* l) {
    DK_ROUTING_TABLE* t = dk_rt_get(l->index);
    if (t == nullptr) return;
    LIST nearest;
    list_init(&nearest);
    uint32_t count = l->seed_count;
    dk_rt_get_nearest(t, l->target, &nearest, &count);
    for (LIST_NODE* n = nearest.sentinel.next; n != &nearest.sentinel; n = n->next) {
        auto* node = static_cast<DK_NODE*>(n->data);
        dk_lookup_add_candidate(l, node->ip, node->port, node->version, node->id, t->params.id_len);
    }
    list_clear(&nearest);
    if (l->answered >= dk_settings()->find_node_from_rt_low_limit || t->state == DK_RT_READY)
        l->state = DK_LOOKUP_RUNNING;
}

// Asks up to once_find_node_num candidates per tick. An empty list does not end the lookup at
// once, because answers may still bring new candidates. With find_node_idle_count at 3, the fourth
// idle tick in a row stops it.
void send_queries(DK_LOOKUP* l) {
    const DK_SETTINGS* s = dk_settings();
    if (++l->idle_ticks > s->find_node_idle_count) {
        dk_lookup_stop(l);
        return;
    }
    if (list_size(&l->candidates) == 0) return;
    l->idle_ticks = 0;
    DK_SOCKET* sock = dk_get_socket(l->index);
    if (sock == nullptr) return;
    // Fixed before the loop, because candidates put back for a retry keep the list from running
    // empty.
    uint32_t todo = list_size(&l->candidates);
    if (todo > s->once_find_node_num) todo = s->once_find_node_num;
    for (uint32_t i = 0; i < todo && l->state != DK_LOOKUP_FINISHED; ++i) {
        void* data = nullptr;
        if (list_pop(&l->candidates, &data) != 0 || data == nullptr) return;
        auto* c = static_cast<DK_CANDIDATE*>(data);
        char* buf = nullptr;
        uint32_t len = 0;
        uint32_t key = 0;
        if (l->query_maker == nullptr || l->query_maker(c, l->target, l->kind, &buf, &len, &key) != 0) {
            // A candidate no query can be built for would block the lookup for ever.
            candidate_free(c);
            return;
        }
        const int32_t rc = dk_socket_queue_packet(sock, c->ip, c->port, buf, len, l, key);
        // This result ends the whole lookup. The candidate is already off the list, where
        // dk_lookup_stop cannot reach it, so it and the unsent packet are freed here.
        if (rc == DK_ERR_KEY_PENDING) {
            pw_free(buf);
            candidate_free(c);
            dk_lookup_stop(l);
            return;
        }
        if (rc != 0) {
            pw_free(buf);
            // Goes back without raising its query count, since nothing was sent; the attempt is
            // made again on a later tick.
            list_insert(&l->candidates, c, l->candidates.sentinel.next);
            return;
        }
        // With find_node_retry_times at 3, the candidate is put back after queries 1 and 2 and
        // dropped after the third. An answer takes it off the list earlier through
        // dk_lookup_on_answer.
        if (++c->queries >= s->find_node_retry_times) {
            candidate_free(c);
        } else if (list_push(&l->candidates, c) != 0) {
            candidate_free(c);
        }
    }
}

// Distances are stored with the most significant byte first, so a byte-wise compare orders them as
// numbers.
int compare_distance(const uint8_t* a, const uint8_t* b, uint32_t len) { return std::memcmp(a, b, len); }

}  // namespace

// ---------------------------------------------------------------- key hash

uint32_t dk_key_hash(const uint8_t* bytes, uint32_t len, uint32_t a, uint16_t b) {
    uint32_t h = 0;
    auto step = [&h](uint32_t c) { h = pw_hash_step(h, c); };
    for (uint32_t i = 0; i < len; ++i) step(bytes[i]);
    uint8_t tail[6];
    std::memcpy(tail, &a, 4);
    std::memcpy(tail + 4, &b, 2);
    for (uint8_t c : tail) step(pw_hash_signed(c));
    return h & 0x7FFFFFFFu;
}

int32_t dk_addr_is_usable(uint32_t ip, uint16_t port) {
    const uint32_t host = pw_ntohl(ip);
    if (port == 0 || host == 0 || host == 0xFFFFFFFFu) return 0;
    if ((host >> 28) == 0xE || (host >> 28) == 0xF) return 0;  // multicast and reserved
    return 1;
}

// ---------------------------------------------------------------- nodes

int32_t dk_kad_node_create(const uint8_t* id, uint32_t len, uint32_t ip, uint16_t udp_port, uint16_t tcp_port,
                           uint8_t version, DK_NODE** node) {
    if (id == nullptr || node == nullptr || len == 0 || len > DK_MAX_ID_LEN) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = mpool_alloc(dk_state()->node_pool, &mem);
    if (rc != 0) return rc;
    auto* n = static_cast<DK_NODE*>(mem);
    // Pool memory is not assumed to be zero. This sets unanswered to 0 and clears the id bytes
    // past len.
    std::memset(n, 0, sizeof(*n));
    std::memcpy(n->id, id, len);
    n->ip = ip;
    n->port = udp_port;
    n->tcp_port = tcp_port;
    n->version = version;
    n->last_seen = pw_now_s();
    *node = n;
    return 0;
}

int32_t dk_node_create(const uint8_t* id, uint32_t len, uint32_t ip, uint16_t port, DK_NODE** node) {
    return dk_kad_node_create(id, len, ip, port, 0, 0, node);
}

void dk_node_free(DK_NODE* node) {
    if (node != nullptr) mpool_free(dk_state()->node_pool, node);
}

// ---------------------------------------------------------------- tables

DK_ROUTING_TABLE* dk_rt_get(uint32_t index) { return index < DK_NETWORK_COUNT ? dk_state()->tables[index] : nullptr; }

int32_t dk_rt_is_ready(uint32_t index) {
    DK_ROUTING_TABLE* t = dk_rt_get(index);
    return t != nullptr && t->state == DK_RT_READY ? 1 : 0;
}

// Makes the only table of a network; a second call without dk_rt_destroy fails. The first
// bootstrap step and tick run right away, so cached contacts can be pinged without waiting for the
// timer.
int32_t dk_rt_create(uint32_t index) {
    if (index >= DK_NETWORK_COUNT || dk_state()->tables[index] != nullptr) return ERR_GENERIC;
    const DK_SETTINGS* s = dk_settings();
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_ROUTING_TABLE), &mem);
    if (rc != 0) return rc;
    auto* t = static_cast<DK_ROUTING_TABLE*>(mem);
    std::memset(t, 0, sizeof(*t));
    t->index = index;
    t->params.index = index;
    t->params.id_len = id_len_of(index);
    t->params.can_split_distance = s->can_split_max_distance;
    if (index == DK_INDEX_DHT) {
        t->params.max_level = s->dht_bucket_max_level;
        t->params.min_level = s->dht_bucket_min_level;
        t->params.k = s->dht_bucket_k;
    } else {
        t->params.max_level = s->kad_bucket_max_level;
        t->params.min_level = s->kad_bucket_min_level;
        t->params.k = s->kad_bucket_k;
    }
    // Deeper buckets would walk past the id's bits.
    if (t->params.max_level > t->params.id_len * 8) t->params.max_level = t->params.id_len * 8;
    list_init(&t->ping_queue.contacts);
    list_init(&t->lookups);
    rc = bucket_new(nullptr, &t->params, 0, &t->root);
    if (rc != 0) {
        pw_free(t);
        return rc;
    }
    dk_state()->tables[index] = t;
    bootstrap_step(t);
    // The bootstrap step sets the id while loading the cache, but it returns early when the
    // interval or the allowed attempts are 0. An id must exist before any node is inserted,
    // because buckets are chosen by distance to it.
    if (!t->has_own_id) make_own_id(t);
    dk_rt_on_tick(t);
    return 0;
}

// The cache is written first, while the nodes still exist. The table itself goes last, because its
// buckets point to the params inside it.
int32_t dk_rt_destroy(uint32_t index) {
    DK_ROUTING_TABLE* t = dk_rt_get(index);
    if (t == nullptr) return 0;
    dk_rt_save(t);
    ping_queue_clear(&t->ping_queue);
    void* data = nullptr;
    while (list_size(&t->lookups) > 0 && list_pop(&t->lookups, &data) == 0) {
        auto* l = static_cast<DK_LOOKUP*>(data);
        dk_lookup_stop(l);
        dk_lookup_free(l);
    }
    bucket_destroy(t->root);
    dk_state()->tables[index] = nullptr;
    pw_free(t);
    return 0;
}

uint32_t dk_rt_node_count(DK_ROUTING_TABLE* t) {
    uint32_t n = 0;
    if (t != nullptr) for_each_leaf(t->root, [&n](DK_BUCKET* leaf) { n += list_size(&leaf->nodes); });
    return n;
}

// Below ping_inited_node_num nodes only bootstrap and pings work. Above it, a starting table looks
// up its own id once to meet its neighbours and empty buckets are refreshed. From avg_node_num on
// it is ready, and this function does not take that back when nodes are lost later.
int32_t dk_rt_on_tick(DK_ROUTING_TABLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    const DK_SETTINGS* s = dk_settings();
    const uint32_t n = dk_rt_node_count(t);
    ++t->tick_count;
    if (t->state == DK_RT_STARTING && n > s->ping_inited_node_num && n < s->avg_node_num) {
        if (start_table_lookup(t, t->own_id) == 0) t->state = DK_RT_SELF_LOOKUP;
    }
    bootstrap_step(t);
    // Runs before the flush, so pings queued by bootstrap and aging can leave in the same tick.
    aging(t);
    ping_queue_flush(t);
    if (n >= s->avg_node_num) {
        t->state = DK_RT_READY;
    } else if (n > s->ping_inited_node_num) {
        refresh_empty_buckets(t);
    }
    tick_table_lookups(t);
    return 0;
}

// Takes ownership of the node only when it returns 0; otherwise the caller must free it. A full
// leaf that may not split refuses the newcomer and keeps the nodes it has.
int32_t dk_rt_add_node(DK_ROUTING_TABLE* t, DK_NODE* node) {
    if (t == nullptr || node == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t len = t->params.id_len;
    // Each round either ends or splits the leaf and searches again, since all its nodes may have
    // landed on the same side. The level limit in can_split ends the loop.
    for (;;) {
        DK_BUCKET* leaf = find_leaf(t, node->id);
        node->last_seen = pw_now_s();
        const uint32_t before = list_size(&leaf->nodes);
        bool replaced = false;
        for (LIST_NODE* n = leaf->nodes.sentinel.next; n != &leaf->nodes.sentinel; n = n->next) {
            auto* old = static_cast<DK_NODE*>(n->data);
            if (std::memcmp(old->id + 1, node->id + 1, len - 1) == 0) {
                list_erase(&leaf->nodes, n);
                dk_node_free(old);
                replaced = true;
                break;
            }
        }
        // A replaced entry has freed its place, so the push is allowed even if the leaf was full.
        // Pushing to the back keeps the least recently heard node in front, which aging relies on.
        if (before < t->params.k || replaced) return list_push(&leaf->nodes, node);
        if (!can_split(leaf) || split(t, leaf) != 0) return ERR_GENERIC;
    }
}

int32_t dk_rt_insert(uint32_t index, const uint8_t* id, uint32_t len, uint32_t ip, uint16_t port, uint16_t tcp_port,
                     uint8_t version) {
    DK_ROUTING_TABLE* t = dk_rt_get(index);
    if (t == nullptr) return DK_ERR_NO_TABLE;
    if (len != t->params.id_len || !dk_addr_is_usable(ip, port)) return ERR_INVALID_ARGUMENT;
    if (std::memcmp(id, t->own_id, len) == 0) return ERR_GENERIC;  // ourselves, seen through another node
    DK_NODE* node = nullptr;
    int32_t rc = dk_kad_node_create(id, len, ip, port, tcp_port, version, &node);
    if (rc != 0) return rc;
    rc = dk_rt_add_node(t, node);
    if (rc != 0) dk_node_free(node);
    return rc;
}

// Once the table is ready, contacts are ignored unless force is 1. The result is 0 even when the
// ping queue refuses the contact, so it does not tell whether a ping will be sent.
int32_t dk_add_contact(uint32_t index, uint32_t ip, uint16_t port, uint8_t kad_version, int32_t force) {
    DK_ROUTING_TABLE* t = dk_rt_get(index);
    if (t == nullptr) return DK_ERR_NO_TABLE;
    if (force == 1 || t->state != DK_RT_READY) ping_queue_add(t, ip, port, kad_version);
    return 0;
}

// On entry count is the number of nodes wanted, on return the number of places left unfilled. With
// 8 wanted and 5 known it comes back as 3. The nodes still belong to the table, so the list must
// be used and cleared before the table changes.
int32_t dk_rt_get_nearest(DK_ROUTING_TABLE* t, const uint8_t* target, LIST* list, uint32_t* count) {
    if (t == nullptr || target == nullptr || list == nullptr || count == nullptr) return ERR_INVALID_ARGUMENT;
    uint8_t dist[DK_MAX_ID_LEN];
    xor_ids(t->own_id, target, t->params.id_len, dist);
    nearest_walk(t->root, dist, list, count);
    return 0;
}

const uint8_t* dk_rt_get_own_id(DK_ROUTING_TABLE* t) { return t != nullptr ? t->own_id : nullptr; }

// Writes the own id and the nodes nearest to it with the crash-safe replace,
// so that a crash leaves the previous cache whole.
int32_t dk_rt_save(DK_ROUTING_TABLE* t) {
    if (t == nullptr) return ERR_INVALID_ARGUMENT;
    char path[PW_MAX_PATH];
    // No usable cache path means there is nothing to save to, which is not reported as an error.
    if (dk_cache_path(t->index, path, sizeof(path)) != 0) return 0;
    const uint32_t max = t->index == DK_INDEX_DHT ? dk_settings()->dht_peer_save_num : dk_settings()->kad_peer_save_num;
    LIST nodes;
    list_init(&nodes);
    uint32_t left = max;
    dk_rt_get_nearest(t, t->own_id, &nodes, &left);
    const uint32_t count = list_size(&nodes);
    const uint32_t esize = cache_entry_size(t->index);
    // Must match what load_cache reads: own id, 4-byte count, then the entries. A Kad cache of 50
    // nodes takes 16 + 4 + 50 * 7 = 370 bytes. Node ids are not stored, which is why loaded
    // entries are pinged before they can join the table.
    const uint32_t size = t->params.id_len + 4 + count * esize;
    void* mem = nullptr;
    int32_t rc = pw_malloc(size, &mem);
    if (rc != 0) {
        list_clear(&nodes);
        return rc;
    }
    auto* out = static_cast<uint8_t*>(mem);
    std::memcpy(out, t->own_id, t->params.id_len);
    std::memcpy(out + t->params.id_len, &count, 4);
    uint32_t pos = t->params.id_len + 4;
    for (LIST_NODE* n = nodes.sentinel.next; n != &nodes.sentinel; n = n->next, pos += esize) {
        auto* node = static_cast<DK_NODE*>(n->data);
        std::memcpy(out + pos, &node->ip, 4);
        std::memcpy(out + pos + 4, &node->port, 2);
        if (t->index == DK_INDEX_KAD) out[pos + 6] = node->version;
    }
    list_clear(&nodes);
    rc = pw_replace_file_bytes(path, out, size);
    pw_free(out);
    if (rc != 0) LOG_WARN(kLog, "node cache %s not written (%d)", path, rc);
    return rc;
}

// ---------------------------------------------------------------- candidates

int32_t dk_candidate_alloc(DK_CANDIDATE** candidate) {
    if (candidate == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = mpool_alloc(dk_state()->candidate_pool, &mem);
    if (rc != 0) return rc;
    std::memset(mem, 0, sizeof(DK_CANDIDATE));
    *candidate = static_cast<DK_CANDIDATE*>(mem);
    return 0;
}

void dk_candidate_free(DK_CANDIDATE* candidate) {
    if (candidate != nullptr) mpool_free(dk_state()->candidate_pool, candidate);
}

// ---------------------------------------------------------------- lookups

int32_t dk_lookup_alloc(DK_LOOKUP** lookup) {
    if (lookup == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = mpool_alloc(dk_state()->lookup_pool, &mem);
    if (rc != 0) return rc;
    auto* l = static_cast<DK_LOOKUP*>(mem);
    std::memset(l, 0, sizeof(*l));
    list_init(&l->candidates);
    set_init(&l->seen, map_compare_pointer);
    // Starts as finished, so that the dk_lookup_stop inside dk_lookup_init and dk_lookup_free
    // returns at once on a lookup that was never started.
    l->state = DK_LOOKUP_FINISHED;
    *lookup = l;
    return 0;
}

void dk_lookup_free(DK_LOOKUP* l) {
    if (l == nullptr) return;
    dk_lookup_stop(l);
    mpool_free(dk_state()->lookup_pool, l);
}

// Needs a lookup from dk_lookup_alloc, because it reads the old state first. Only the user pointer
// survives; handlers and limits go back to the network's defaults, so a caller that wants another
// handler must set it after this call.
int32_t dk_lookup_init(uint32_t index, DK_LOOKUP* l, const uint8_t* target, uint32_t len, uint8_t kind) {
    if (l == nullptr || target == nullptr || index >= DK_NETWORK_COUNT || len != id_len_of(index))
        return ERR_INVALID_ARGUMENT;
    // Has to come before the memset, which would otherwise lose the old candidates and leave
    // requests pending for the previous target.
    dk_lookup_stop(l);
    const DK_SETTINGS* s = dk_settings();
    void* user = l->user;
    std::memset(l, 0, sizeof(*l));
    list_init(&l->candidates);
    set_init(&l->seen, map_compare_pointer);
    l->user = user;
    l->index = index;
    l->kind = kind;
    std::memcpy(l->target, target, len);
    l->target_len = len;
    if (index == DK_INDEX_DHT) {
        l->reply_handler = dk_dht_on_find_node_reply;
        l->query_maker = dk_dht_find_node;
        l->seed_count = s->dht_get_nearest_node_max_num;
        l->filter_limit = s->dht_node_filter_low_limit;
    } else {
        l->reply_handler = dk_kad_on_find_reply;
        l->query_maker = dk_kad_make_request;
        l->seed_count = s->kad_get_nearest_node_max_num;
        l->filter_limit = s->kad_node_filter_low_limit;
    }
    l->state = DK_LOOKUP_SEEDING;
    return 0;
}

int32_t dk_lookup_tick(DK_LOOKUP* l) {
    if (l == nullptr) return ERR_INVALID_ARGUMENT;
    if (l->state == DK_LOOKUP_FINISHED) return 0;
    if (l->state == DK_LOOKUP_SEEDING) seed(l);
    send_queries(l);
    return 0;
}

// May be called repeatedly; a finished lookup is left alone. Target, index, handlers and user
// pointer stay, while candidates, seen entries and counters go.
int32_t dk_lookup_stop(DK_LOOKUP* l) {
    if (l == nullptr) return ERR_INVALID_ARGUMENT;
    if (l->state == DK_LOOKUP_FINISHED) return 0;
    clear_candidates(l);
    set_clear(&l->seen);
    l->has_threshold = 0;
    std::memset(l->threshold, 0, sizeof(l->threshold));
    std::memset(l->saved, 0, sizeof(l->saved));
    l->closer_count = 0;
    l->answered = 0;
    l->idle_ticks = 0;
    l->state = DK_LOOKUP_FINISHED;
    DK_SOCKET* sock = dk_get_socket(l->index);
    // Queued requests carry this lookup's pointer. They must be withdrawn before dk_lookup_free
    // gives the memory back to the pool, or a late reply would reach a freed lookup.
    if (sock != nullptr) dk_socket_remove_pending(sock, l);
    return 0;
}

uint32_t dk_lookup_get_state(DK_LOOKUP* l) { return l != nullptr ? l->state : DK_LOOKUP_FINISHED; }

// Returns 0 when added, 1 when already seen and an error otherwise. Seen means the same id, IP and
// port, so one address with two ids gives two candidates. The entry outlives the candidate, so a
// dropped node is not asked again in this lookup.
int32_t dk_lookup_add_candidate(DK_LOOKUP* l, uint32_t ip, uint16_t port, uint8_t version, const uint8_t* id,
                                uint32_t len) {
    if (l == nullptr || l->state == DK_LOOKUP_FINISHED) return ERR_INVALID_ARGUMENT;
    if (!dk_addr_is_usable(ip, port)) return ERR_INVALID_ARGUMENT;
    if (id == nullptr) len = 0;
    if (len > DK_MAX_ID_LEN) return ERR_INVALID_ARGUMENT;
    // The set stores the hash itself in place of a pointer. Two candidates with equal hashes
    // therefore count as one.
    const uintptr_t hash = static_cast<uintptr_t>(dk_key_hash(id, len, ip, port)) + 1;  // never null
    MAP_NODE* found = nullptr;
    set_find_node(&l->seen, reinterpret_cast<void*>(hash), &found);
    if (found != &l->seen.header) return 1;
    DK_CANDIDATE* c = nullptr;
    int32_t rc = dk_candidate_alloc(&c);
    if (rc != 0) return rc;
    c->ip = ip;
    c->port = port;
    c->version = version;
    if (len == DK_KAD_ID_LEN) {
        std::memcpy(c->id, id, DK_KAD_ID_LEN);
        c->has_id = 1;
    }
    rc = list_push(&l->candidates, c);
    if (rc == 0) rc = set_insert(&l->seen, reinterpret_cast<void*>(hash));
    if (rc != 0) {
        // Tells the two failures apart: if the set insert failed, the candidate is last in the
        // list and must be unlinked before it is freed; if the push failed, it was never linked.
        if (list_size(&l->candidates) > 0 && l->candidates.sentinel.prev->data == c)
            list_erase(&l->candidates, l->candidates.sentinel.prev);
        candidate_free(c);
    }
    return rc;
}

// Decides whether a node named in an answer is worth asking. Until more than filter_limit
// candidates have answered, every new node is taken; after that only those no farther from the
// target than the threshold. A return of 0 can also mean the node was passed over.
int32_t dk_lookup_consider_node(DK_LOOKUP* l, uint32_t ip, uint16_t port, uint8_t version, const uint8_t* id,
                                uint32_t len) {
    if (l == nullptr || id == nullptr || len != l->target_len) return ERR_INVALID_ARGUMENT;
    if (l->state == DK_LOOKUP_FINISHED) return 0;
    const DK_SETTINGS* s = dk_settings();
    // Counts every candidate ever added, including those from the table, so this bounds the total
    // size of a lookup.
    if (set_size(&l->seen) > s->find_node_max_num) return 0;
    DK_ROUTING_TABLE* t = dk_rt_get(l->index);
    if (t != nullptr && std::memcmp(id, t->own_id, len) == 0) return 0;  // not asked: it is us
    l->idle_ticks = 0;
    uint8_t dist[DK_MAX_ID_LEN];
    xor_ids(id, l->target, len, dist);
    // The first accepted node sets the threshold, whatever its distance.
    if (!l->has_threshold) {
        const int32_t rc = dk_lookup_add_candidate(l, ip, port, version, id, len);
        if (rc == 0) {
            std::memcpy(l->threshold, dist, len);
            l->has_threshold = 1;
        }
        return rc;
    }
    const int cmp = compare_distance(dist, l->threshold, len);
    if (l->answered > l->filter_limit && cmp > 0) return 0;
    const int32_t rc = dk_lookup_add_candidate(l, ip, port, version, id, len);
    if (rc == 0 && cmp < 0 && s->filter_cycle > 0) {
        ++l->closer_count;
        // The threshold follows one cycle behind. With filter_cycle at 4, closer node 4 is saved,
        // node 8 makes node 4's distance the threshold and is saved itself, node 12 is saved, and
        // node 16 puts node 12's in force. This copy must come before the save below, or the
        // current distance would be used with no delay.
        if (l->closer_count % (2 * s->filter_cycle) == 0) std::memcpy(l->threshold, l->saved, len);
        if (l->closer_count % s->filter_cycle == 0) std::memcpy(l->saved, dist, len);
    }
    return rc;
}

// Removes the candidate so that it is not asked again. The answered count lets seeding end and
// switches on the distance filter. It rises once for each listed candidate with this address, and
// not for an address no longer in the list.
int32_t dk_lookup_on_answer(DK_LOOKUP* l, uint32_t ip, uint16_t port) {
    if (l == nullptr) return ERR_INVALID_ARGUMENT;
    LIST_NODE* n = l->candidates.sentinel.next;
    while (n != &l->candidates.sentinel) {
        LIST_NODE* next = n->next;
        auto* c = static_cast<DK_CANDIDATE*>(n->data);
        if (c->ip == ip && c->port == port) {
            list_erase(&l->candidates, n);
            candidate_free(c);
            ++l->answered;
        }
        n = next;
    }
    return 0;
}
