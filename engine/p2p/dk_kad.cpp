// Kad messages of the DHT and Kad module.
#include "engine/p2p/dk_kad.h"

#include <cstring>
#include <initializer_list>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_compress.h"
#include "platform/log.h"

namespace {

// Builds and reads Kad packets and runs searches for a file's sources. Incoming datagrams pass
// from dk_kad_handle_packet through dispatch to one reader per message shape, which feeds the
// routing table, answers the sender or hands the reply to a waiting lookup. Lookups are found by a
// key hashed from the target, so makers and readers must derive it alike. A search runs in two
// stages tied by its source_nodes list: nodes that answer the find lookup join the list, and each
// tick asks some of them for sources. Alloc comes first, then start, ticks, stop and free.
constexpr const char* kLog = "dk_kad";
// Mixed into the pending-request key. The two codes must differ, so that a find request and a
// source request for the same 16 bytes wait under separate keys.
constexpr uint32_t kFindKeyCode = 16;
constexpr uint32_t kSourceKeyCode = 1024;

// State of one source search. The public functions receive a DK_SEARCH pointer and cast it back to
// this type, which works only while head is the first member.
struct DK_KAD_SEARCH {
    DK_SEARCH head;
    DK_LOOKUP* lookup;
    // Copied from head.owner at start and set to null at stop; read_search_answer reports results
    // to no one while it is null.
    void* owner;
    LIST source_nodes;  // DK_CANDIDATE*: nodes to ask for sources
    // Zero after alloc. Start and stop leave it alone, so a size that was set survives a restart
    // of the search.
    uint64_t file_size;
};

// ---------------------------------------------------------------- ids and entries

// A 16-byte id as four little-endian words, the first holding bytes 0 to 3.
int32_t write_id(BYTE_CURSOR* c, const uint8_t* id) {
    // The bytes are joined with the first one highest: 01 02 03 04 becomes the word 0x01020304.
    // read_id splits words in the same order, so an id written here reads back unchanged.
    for (int w = 0; w < 4; ++w) {
        const uint8_t* p = id + w * 4;
        const uint32_t word = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                              (static_cast<uint32_t>(p[2]) << 8) | p[3];
        int32_t rc = buf_write_u32(&c->pos, &c->left, word);
        if (rc != 0) return rc;
    }
    return 0;
}

int32_t read_id(BYTE_CURSOR* c, uint8_t* id) {
    for (int w = 0; w < 4; ++w) {
        uint32_t word = 0;
        int32_t rc = buf_read_u32(&c->pos, &c->left, &word);
        if (rc != 0) return rc;
        id[w * 4] = static_cast<uint8_t>(word >> 24);
        id[w * 4 + 1] = static_cast<uint8_t>(word >> 16);
        id[w * 4 + 2] = static_cast<uint8_t>(word >> 8);
        id[w * 4 + 3] = static_cast<uint8_t>(word);
    }
    return 0;
}

// Takes 25 bytes: id 16, address 4, UDP port 2, TCP port 2, version 1. After a failure the entry
// is partly filled, so callers must go by the return code and not use it.
int32_t read_entry(BYTE_CURSOR* c, DK_KAD_ENTRY* e) {
    uint32_t ip_host = 0;
    int32_t rc = read_id(c, e->id);
    if (rc == 0) rc = buf_read_u32(&c->pos, &c->left, &ip_host);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &e->udp_port);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &e->tcp_port);
    if (rc == 0) rc = buf_read_u8(&c->pos, &c->left, &e->version);
    // The packet readers yield host order, while addresses are kept in network order in memory;
    // write_entry converts the other way.
    e->ip = pw_htonl(ip_host);
    return rc;
}

// The field order must match read_entry, as both sides of a find exchange use this layout.
int32_t write_entry(BYTE_CURSOR* c, const DK_NODE* n) {
    int32_t rc = write_id(c, n->id);
    if (rc == 0) rc = buf_write_u32(&c->pos, &c->left, pw_ntohl(n->ip));
    if (rc == 0) rc = buf_write_u16(&c->pos, &c->left, n->port);
    if (rc == 0) rc = buf_write_u16(&c->pos, &c->left, n->tcp_port);
    if (rc == 0) rc = buf_write_u8(&c->pos, &c->left, n->version);
    return rc;
}

// ---------------------------------------------------------------- packets

class Packet {
  public:
    // Each packet starts with the protocol byte and the opcode, so the length that finish reports
    // includes these two bytes.
    Packet(uint8_t opcode) {
        c_.pos = buf_;
        c_.left = sizeof(buf_);
        buf_write_u8(&c_.pos, &c_.left, DK_KAD_PROTO);
        buf_write_u8(&c_.pos, &c_.left, opcode);
    }
    // The cursor points into this object's own buffer, so it must not be used after the Packet is
    // gone.
    BYTE_CURSOR* cursor() { return &c_; }
    // Keeps the first error and lets later writes go on, so makers can chain writes without
    // testing each one; finish then refuses to hand out the incomplete packet.
    void check(int32_t rc) {
        if (rc != 0 && rc_ == 0) rc_ = rc;
    }
    // On success the caller owns the new buffer and must free it or pass it on. On an error out
    // and len are left untouched.
    int32_t finish(char** out, uint32_t* len) {
        if (rc_ != 0) return rc_;
        if (out == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
        const uint32_t n = static_cast<uint32_t>(c_.pos - buf_);
        void* mem = nullptr;
        int32_t rc = pw_malloc(n, &mem);
        if (rc != 0) return rc;
        std::memcpy(mem, buf_, n);
        *out = static_cast<char*>(mem);
        *len = n;
        return 0;
    }

  private:
    char buf_[DK_KAD_PACKET_SIZE];
    // Holds a pointer into buf_. A copied Packet would have a cursor that still points into the
    // original's buffer, so pass it by reference.
    BYTE_CURSOR c_;
    int32_t rc_ = 0;
};

// May be null, so the makers that put the id in a packet test it first.
const uint8_t* own_id() { return dk_rt_get_own_id(dk_rt_get(DK_INDEX_KAD)); }

// The port the socket is really bound to comes first, since it can differ from the configured one;
// the setting serves while there is no socket.
uint16_t own_udp_port() {
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_KAD);
    return sock != nullptr ? sock->local_port : static_cast<uint16_t>(dk_settings()->kad_udp_port);
}

// Kad 1 identity: own id, own address, UDP port, TCP port, type 0.
int32_t make_kad1_identity(uint8_t opcode, char** buf, uint32_t* len) {
    const uint8_t* id = own_id();
    if (id == nullptr) return ERR_INVALID_ARGUMENT;
    Packet p(opcode);
    BYTE_CURSOR* c = p.cursor();
    p.check(write_id(c, id));
    p.check(buf_write_u32(&c->pos, &c->left, pw_ntohl(pw_get_local_ip())));
    p.check(buf_write_u16(&c->pos, &c->left, own_udp_port()));
    p.check(buf_write_u16(&c->pos, &c->left, DK_KAD_OWN_TCP_PORT));
    p.check(buf_write_u8(&c->pos, &c->left, 0));
    return p.finish(buf, len);
}

// Kad 2 hello: own id, TCP port, version, tags 0xF4 and 0xF5 (u32 0).
int32_t make_kad2_hello(uint8_t opcode, char** buf, uint32_t* len) {
    const uint8_t* id = own_id();
    if (id == nullptr) return ERR_INVALID_ARGUMENT;
    Packet p(opcode);
    BYTE_CURSOR* c = p.cursor();
    p.check(write_id(c, id));
    p.check(buf_write_u16(&c->pos, &c->left, DK_KAD_OWN_TCP_PORT));
    p.check(buf_write_u8(&c->pos, &c->left, DK_KAD_OWN_VERSION));
    ED2K_TAG_LIST tags;
    ed2k_tag_list_init(&tags);
    ed2k_tag_list_set_width(&tags, 0);
    for (const char* name : {"\xF4", "\xF5"}) {
        ED2K_TAG* tag = nullptr;
        // The list takes over a tag it accepts; a refused one is still ours and is destroyed here.
        // A tag that cannot be made does not stop the hello, which then goes out without it.
        if (ed2k_tag_new_u32(&tag, name, 0) == 0 && ed2k_tag_list_add(&tags, tag) != 0) ed2k_tag_destroy(tag);
    }
    p.check(ed2k_tag_list_write(&tags, c));
    ed2k_tag_list_clear(&tags, 1);
    return p.finish(buf, len);
}

// Takes ownership of buf: the socket has it once the packet is queued, otherwise it is freed here,
// so callers must not touch it afterwards. The null lookup and key 0 mean that no reply is matched
// to this packet.
void send_to(uint32_t ip, uint16_t port, char* buf, uint32_t len) {
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_KAD);
    if (sock == nullptr || dk_socket_queue_packet(sock, ip, port, buf, len, nullptr, 0) != 0) pw_free(buf);
}

void insert(const uint8_t* id, uint32_t ip, uint16_t port, uint16_t tcp_port, uint8_t version) {
    dk_rt_insert(DK_INDEX_KAD, id, DK_KAD_ID_LEN, ip, port, tcp_port, version);
}

// ---------------------------------------------------------------- readers

// Reads up to count entries into a new array; *read holds how many.
int32_t read_entries(BYTE_CURSOR* c, uint32_t count, DK_KAD_ENTRY** out, uint32_t* read) {
    *out = nullptr;
    *read = 0;
    // The announced count comes from the sender, so the array is sized by what the remaining bytes
    // can hold. With 60 bytes left and 25 per entry, an announced 5 is cut to 2; both are read and
    // ERR_CURSOR_SHORT is returned.
    const uint32_t fit = static_cast<uint32_t>(c->left) / DK_KAD_CONTACT_LEN;
    const uint32_t n = count < fit ? count : fit;
    // An announced count of zero is a valid empty list, with *out left null; a nonzero count
    // without room for one entry is an error.
    if (n == 0) return count == 0 ? 0 : ERR_CURSOR_SHORT;
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_KAD_ENTRY) * n, &mem);
    if (rc != 0) return rc;
    auto* entries = static_cast<DK_KAD_ENTRY*>(mem);
    for (uint32_t i = 0; i < n; ++i) {
        rc = read_entry(c, &entries[i]);
        // Entries read before the failure are still handed out, so the caller must free the array
        // whatever the return code.
        if (rc != 0) break;
        ++*read;
    }
    *out = entries;
    return n < count ? ERR_CURSOR_SHORT : rc;
}

// Every entry is queued for a hello unless the table is ready, and inserted.
void take_entries(const DK_KAD_ENTRY* entries, uint32_t count) {
    // Asked once before the loop, so inserts that make the table ready midway do not change how
    // the rest of the list is handled.
    const bool ready = dk_rt_is_ready(DK_INDEX_KAD) == 1;
    for (uint32_t i = 0; i < count; ++i) {
        const DK_KAD_ENTRY& e = entries[i];
        if (!dk_addr_is_usable(e.ip, e.udp_port)) continue;
        if (!ready) dk_add_contact(DK_INDEX_KAD, e.ip, e.udp_port, e.version, 0);
        insert(e.id, e.ip, e.udp_port, e.tcp_port, e.version);
    }
}

int32_t read_bootstrap_answer(uint32_t ip, uint16_t port, BYTE_CURSOR* c, bool kad2) {
    int32_t rc = 0;
    // Kad 2 puts the responder's id, TCP port and version before the list, while a Kad 1 answer
    // begins with the count. The responder is inserted before the list is read, so it is kept even
    // if the list turns out short.
    if (kad2) {
        uint8_t id[DK_KAD_ID_LEN];
        uint16_t tcp = 0;
        uint8_t version = 0;
        rc = read_id(c, id);
        if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &tcp);
        if (rc == 0) rc = buf_read_u8(&c->pos, &c->left, &version);
        if (rc != 0) return rc;
        insert(id, ip, port, tcp, version);
    }
    uint16_t count = 0;
    rc = buf_read_u16(&c->pos, &c->left, &count);
    if (rc != 0) return rc;
    DK_KAD_ENTRY* entries = nullptr;
    uint32_t read = 0;
    rc = read_entries(c, count, &entries, &read);
    // Runs even when rc is an error, because the first read entries are complete; with none read
    // the loop does nothing.
    take_entries(entries, read);
    if (entries != nullptr) pw_free(entries);
    return rc;
}

// Kad 1 identity (bootstrap request, hello answer): the sender is inserted.
int32_t read_kad1_identity(uint32_t ip, uint16_t port, BYTE_CURSOR* c) {
    uint8_t id[DK_KAD_ID_LEN];
    uint32_t their_ip = 0;
    uint16_t udp = 0, tcp = 0;
    uint8_t type = 0;
    int32_t rc = read_id(c, id);
    // The address and UDP port inside the packet are read just to reach the fields behind them.
    // The table gets the address and port the datagram came from.
    if (rc == 0) rc = buf_read_u32(&c->pos, &c->left, &their_ip);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &udp);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &tcp);
    if (rc == 0) rc = buf_read_u8(&c->pos, &c->left, &type);
    if (rc != 0) return rc;
    // The type byte goes into the table's version field. Makers treat a version above 1 as Kad 2,
    // so this value later decides which packets the node is sent.
    insert(id, ip, port, tcp, type);
    return 0;
}

// Kad 2 hello: id, TCP port, version; the sender is inserted.
int32_t read_kad2_hello(uint32_t ip, uint16_t port, BYTE_CURSOR* c) {
    uint8_t id[DK_KAD_ID_LEN];
    uint16_t tcp = 0;
    uint8_t version = 0;
    int32_t rc = read_id(c, id);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &tcp);
    if (rc == 0) rc = buf_read_u8(&c->pos, &c->left, &version);
    if (rc != 0) return rc;
    insert(id, ip, port, tcp, version);
    return 0;
}

int32_t answer_find(uint32_t ip, uint16_t port, BYTE_CURSOR* c) {
    uint8_t type = 0;
    uint8_t target[DK_KAD_ID_LEN];
    uint8_t receiver[DK_KAD_ID_LEN];
    int32_t rc = buf_read_u8(&c->pos, &c->left, &type);
    if (rc == 0) rc = read_id(c, target);
    if (rc == 0) rc = read_id(c, receiver);
    if (rc != 0) return rc;
    // The low five bits give the number of nodes asked for: 0x0B asks for 11 and 0x02 for 2. Zero
    // or more than the bucket size is rejected as a bad packet.
    uint32_t wanted = type & 0x1F;
    if (wanted == 0 || wanted > dk_settings()->kad_bucket_k) return DK_ERR_BAD_PACKET;
    DK_ROUTING_TABLE* t = dk_rt_get(DK_INDEX_KAD);
    // The request names the node it is meant for. One that carries an id other than ours is
    // dropped, which is why dk_kad_make_request needs the candidate's id.
    if (t == nullptr || std::memcmp(receiver, t->own_id, DK_KAD_ID_LEN) != 0) return DK_ERR_BAD_PACKET;
    LIST nodes;
    list_init(&nodes);
    // Passed by pointer as the limit for the search; wanted is at most 31, so the count fits the
    // single byte written below. With 31 entries the packet takes 19 + 31 * 25 = 794 bytes.
    uint32_t left = wanted;
    dk_rt_get_nearest(t, target, &nodes, &left);
    Packet p(DK_KAD2_FIND_RES);
    BYTE_CURSOR* out = p.cursor();
    p.check(write_id(out, target));
    p.check(buf_write_u8(&out->pos, &out->left, static_cast<uint8_t>(list_size(&nodes))));
    for (LIST_NODE* n = nodes.sentinel.next; n != &nodes.sentinel; n = n->next)
        p.check(write_entry(out, static_cast<DK_NODE*>(n->data)));
    list_clear(&nodes);
    char* buf = nullptr;
    uint32_t len = 0;
    rc = p.finish(&buf, &len);
    if (rc == 0) send_to(ip, port, buf, len);
    return rc;
}

// The answer carries no transaction number: the echoed target is hashed again to find the lookup
// that asked. The entries go to the routing table whether or not a lookup is waiting.
int32_t read_find_answer(uint32_t ip, uint16_t port, BYTE_CURSOR* c, uint8_t responder_version) {
    uint8_t target[DK_KAD_ID_LEN];
    uint8_t count = 0;
    int32_t rc = read_id(c, target);
    if (rc == 0) rc = buf_read_u8(&c->pos, &c->left, &count);
    if (rc != 0) return rc;
    DK_KAD_ENTRY* entries = nullptr;
    uint32_t read = 0;
    rc = read_entries(c, count, &entries, &read);
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_KAD);
    auto* lookup =
        sock != nullptr ? static_cast<DK_LOOKUP*>(dk_socket_find_pending(sock, dk_kad_find_key(target))) : nullptr;
    // The lookup sees a reply only when the whole list was read. An empty list counts as read, so
    // the handler still learns that this node has answered.
    if (lookup != nullptr && lookup->reply_handler != nullptr && rc == 0) {
        // The reply borrows the array, which is freed below, so a handler must copy what it wants
        // to keep.
        DK_KAD_ENTRIES reply{entries, read};
        lookup->reply_handler(lookup, ip, port, responder_version, &reply);
    }
    take_entries(entries, read);
    if (entries != nullptr) pw_free(entries);
    return rc;
}

// One source from a search answer; its tag list has to be cleared before the array holding it is
// freed.
struct Result {
    uint8_t id[DK_KAD_ID_LEN];
    ED2K_TAG_LIST tags;
};

// Used once a node has delivered results, so that source_stage does not ask it again.
void free_source_nodes_at(DK_KAD_SEARCH* s, uint32_t ip, uint16_t port) {
    LIST_NODE* n = s->source_nodes.sentinel.next;
    while (n != &s->source_nodes.sentinel) {
        // Saved before the erase, because n cannot be followed once it has left the list.
        LIST_NODE* next = n->next;
        auto* cand = static_cast<DK_CANDIDATE*>(n->data);
        if (cand->ip == ip && cand->port == port) {
            list_erase(&s->source_nodes, n);
            dk_candidate_free(cand);
        }
        n = next;
    }
}

int32_t read_search_answer(uint32_t ip, uint16_t port, BYTE_CURSOR* c, bool kad2) {
    uint8_t target[DK_KAD_ID_LEN];
    uint16_t count = 0;
    int32_t rc = 0;
    if (kad2) rc = read_id(c, target);  // the sender's id, passed over
    // For Kad 2 this overwrites the sender's id with the file hash, which is what the key is made
    // from.
    if (rc == 0) rc = read_id(c, target);
    if (rc == 0) rc = buf_read_u16(&c->pos, &c->left, &count);
    if (rc != 0) return rc;
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_KAD);
    auto* lookup =
        sock != nullptr ? static_cast<DK_LOOKUP*>(dk_socket_find_pending(sock, dk_kad_source_key(target))) : nullptr;
    // The kind test must come before the cast below, since user is a DK_KAD_SEARCH only for
    // lookups of this kind. An answer with no results also ends here, so its sender stays listed
    // and may be asked again.
    if (lookup == nullptr || lookup->kind != DK_KIND_KAD_SOURCE || lookup->user == nullptr || count == 0) return 0;
    auto* s = static_cast<DK_KAD_SEARCH*>(lookup->user);
    // Each result takes at least its id and tag count.
    const uint32_t fit = static_cast<uint32_t>(c->left) / (DK_KAD_ID_LEN + 1);
    // Bounds the allocation by the data present: at 17 bytes for the smallest result, 51 remaining
    // bytes give room for at most 3, whatever count says.
    const uint32_t n = count < fit ? count : fit;
    if (n == 0) return ERR_CURSOR_SHORT;
    void* mem = nullptr;
    rc = pw_malloc(sizeof(Result) * n, &mem);
    if (rc != 0) return rc;
    auto* results = static_cast<Result*>(mem);
    uint32_t read = 0;
    // read advances only after a whole result, so the entries below it are exactly those whose tag
    // lists are still to be cleared.
    while (read < n) {
        Result& r = results[read];
        ed2k_tag_list_init(&r.tags);
        ed2k_tag_list_set_width(&r.tags, 0);
        uint8_t tag_count = 0;
        rc = read_id(c, r.id);
        if (rc == 0) rc = buf_read_u8(&c->pos, &c->left, &tag_count);
        if (rc == 0) rc = ed2k_tag_list_read_tags(&r.tags, c, tag_count);
        if (rc != 0) {
            ed2k_tag_list_clear(&r.tags, 1);  // a tag that cannot be read ends the reading
            break;
        }
        ++read;
    }
    // An error from the loop is kept; this covers the case where all n results were read but more
    // had been announced.
    if (rc == 0 && n < count) rc = ERR_CURSOR_SHORT;
    free_source_nodes_at(s, ip, port);
    // Results are reported last: a callback may end the search.
    void* owner = s->owner;
    // From here on s must not be used, as the callback may have ended the search; the loop needs
    // just the saved owner and the local array. The tags are cleared after each call, so the owner
    // must copy what it keeps.
    for (uint32_t i = 0; i < read; ++i) {
        if (owner != nullptr) dk_kad_source_notify(owner, results[i].id, &results[i].tags);
        ed2k_tag_list_clear(&results[i].tags, 1);
    }
    pw_free(results);
    return rc;
}

int32_t dispatch(uint32_t ip, uint16_t port, uint8_t opcode, BYTE_CURSOR* c) {
    char* buf = nullptr;
    uint32_t len = 0;
    int32_t rc = 0;
    switch (opcode) {
        case DK_KAD1_BOOTSTRAP_REQ:
            return read_kad1_identity(ip, port, c);
        case DK_KAD1_BOOTSTRAP_RES:
            return read_bootstrap_answer(ip, port, c, false);
        case DK_KAD2_BOOTSTRAP_RES:
            return read_bootstrap_answer(ip, port, c, true);
        case DK_KAD1_HELLO_REQ:
            rc = make_kad1_identity(DK_KAD1_HELLO_RES, &buf, &len);
            if (rc == 0) send_to(ip, port, buf, len);
            return rc;
        // The sender is inserted first and gets a hello back only if its own could be read.
        case DK_KAD2_HELLO_REQ:
            rc = read_kad2_hello(ip, port, c);
            if (rc != 0) return rc;
            rc = make_kad2_hello(DK_KAD2_HELLO_RES, &buf, &len);
            if (rc == 0) send_to(ip, port, buf, len);
            return rc;
        case DK_KAD1_HELLO_RES:
            return read_kad1_identity(ip, port, c);
        case DK_KAD2_HELLO_RES:
            return read_kad2_hello(ip, port, c);
        case DK_KAD1_FIND_REQ:
        case DK_KAD2_FIND_REQ:
            return answer_find(ip, port, c);
        case DK_KAD1_FIND_RES:
            // A find answer does not state the responder's version, so the opcode supplies it: 0
            // for Kad 1 and 2 for Kad 2. It ends up in the candidate and selects the form of the
            // source request.
            return read_find_answer(ip, port, c, 0);
        case DK_KAD2_FIND_RES:
            return read_find_answer(ip, port, c, 2);
        case DK_KAD1_SEARCH_RES:
            return read_search_answer(ip, port, c, false);
        case DK_KAD2_SEARCH_RES:
            return read_search_answer(ip, port, c, true);
        // An opcode not handled here returns 0 and so is not counted as a dropped packet.
        default:
            return 0;
    }
}

// ---------------------------------------------------------------- source stage

void source_stage(DK_KAD_SEARCH* s) {
    if (list_size(&s->source_nodes) == 0) return;
    // Reset on each tick while nodes remain to be asked, so the lookup does not build up idle time
    // during the source stage.
    s->lookup->idle_ticks = 0;
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_KAD);
    if (sock == nullptr) return;
    const DK_SETTINGS* st = dk_settings();
    const bool publish = dk_kad_owner_has_file(s->owner) == 1;
    ED2K_TAG_LIST tags;
    ed2k_tag_list_init(&tags);
    ed2k_tag_list_set_width(&tags, 0);
    if (publish) dk_kad_make_publish_tags(s->file_size, &tags);
    // Fixed before the loop because the loop puts nodes back in the list and would otherwise not
    // run out. With 12 nodes and once_find_node_num at 5, this tick asks 5.
    uint32_t todo = list_size(&s->source_nodes);
    if (todo > st->once_find_node_num) todo = st->once_find_node_num;
    for (uint32_t i = 0; i < todo; ++i) {
        void* data = nullptr;
        if (list_pop(&s->source_nodes, &data) != 0 || data == nullptr) break;
        auto* node = static_cast<DK_CANDIDATE*>(data);
        char* buf = nullptr;
        uint32_t len = 0;
        uint32_t key = 0;
        int32_t rc = dk_kad_make_search_source(node->version, s->head.key, s->file_size, &buf, &len, &key);
        if (rc == 0) {
            // The request is queued with the lookup and the source key, which is how
            // read_search_answer finds its way back to this search. Once queued, the buffer
            // belongs to the socket.
            rc = dk_socket_queue_packet(sock, node->ip, node->port, buf, len, s->lookup, key);
            if (rc != 0) pw_free(buf);
        }
        if (rc != 0) {
            // The node goes back without its query being counted, and the stage ends until the
            // next tick. If it cannot be put back either way, the list no longer holds it.
            list_insert(&s->source_nodes, node, s->source_nodes.sentinel.next);
            break;
        }
        // Publishing follows a search request that was queued, and reuses buf, which the socket
        // already owns by now. A failure here does not affect the search.
        if (publish && dk_kad_make_publish_source(node->version, s->head.key, &tags, &buf, &len) == 0)
            send_to(node->ip, node->port, buf, len);
        // Counts the request just queued. With find_node_retry_times at 3, a node goes back in the
        // list after its first and second request and is freed after the third. A node the list
        // refuses is freed as well.
        if (++node->queries >= st->find_node_retry_times || list_push(&s->source_nodes, node) != 0)
            dk_candidate_free(node);
    }
    ed2k_tag_list_clear(&tags, 1);
}

void clear_source_nodes(DK_KAD_SEARCH* s) {
    void* data = nullptr;
    // Testing the result of list_pop as well as the size keeps a failing pop from looping forever.
    while (list_size(&s->source_nodes) > 0 && list_pop(&s->source_nodes, &data) == 0)
        dk_candidate_free(static_cast<DK_CANDIDATE*>(data));
}

}  // namespace

// ---------------------------------------------------------------- keys

uint32_t dk_kad_find_key(const uint8_t* target) {
    // Used both when a request is made and when its answer is read. Kad 1 and Kad 2 requests for
    // one target share the key, so either form of answer reaches the lookup.
    return dk_key_hash(target, DK_KAD_ID_LEN, kFindKeyCode, static_cast<uint16_t>(kFindKeyCode));
}

uint32_t dk_kad_source_key(const uint8_t* file_hash) {
    return dk_key_hash(file_hash, DK_KAD_ID_LEN, kSourceKeyCode, static_cast<uint16_t>(kSourceKeyCode));
}

// ---------------------------------------------------------------- makers

int32_t dk_kad_make_contact_packet(const DK_CONTACT* contact, char** buf, uint32_t* len) {
    if (contact == nullptr) return ERR_INVALID_ARGUMENT;
    const bool kad2 = contact->version > 1;
    // Until the table is ready, contacts are asked for nodes with a bootstrap request; afterwards
    // they get a hello. The Kad 2 bootstrap request is just the two header bytes, while the Kad 1
    // form carries our identity.
    if (dk_rt_is_ready(DK_INDEX_KAD) != 1) {
        if (!kad2) return make_kad1_identity(DK_KAD1_BOOTSTRAP_REQ, buf, len);
        Packet p(DK_KAD2_BOOTSTRAP_REQ);
        return p.finish(buf, len);
    }
    return kad2 ? make_kad2_hello(DK_KAD2_HELLO_REQ, buf, len) : make_kad1_identity(DK_KAD1_HELLO_REQ, buf, len);
}

int32_t dk_kad_make_request(DK_CANDIDATE* candidate, const uint8_t* target, uint8_t kind, char** buf, uint32_t* len,
                            uint32_t* key) {
    if (candidate == nullptr || target == nullptr) return ERR_INVALID_ARGUMENT;
    // The receiver's id is part of the packet, so a candidate known only by address cannot be
    // asked.
    if (!candidate->has_id) return DK_ERR_NO_CONTACT_ID;
    uint8_t type = 0;
    if (kind <= 1) {
        // The type is the number of nodes wanted, read by answer_find through its low five bits:
        // kinds 0 and 1 ask for 11, kinds 2, 3 and 8 for 2, and kinds 4 to 7 for 4.
        type = 0x0B;
    } else if (kind == 2 || kind == 3 || kind == 8) {
        type = 0x02;
    } else if (kind >= 4 && kind <= 7) {
        type = 0x04;
    } else {
        return DK_ERR_BAD_KIND;
    }
    Packet p(candidate->version > 1 ? DK_KAD2_FIND_REQ : DK_KAD1_FIND_REQ);
    BYTE_CURSOR* c = p.cursor();
    p.check(buf_write_u8(&c->pos, &c->left, type));
    p.check(write_id(c, target));
    p.check(write_id(c, candidate->id));
    const int32_t rc = p.finish(buf, len);
    // The key is set only on success, so the caller must check the result before registering it.
    if (rc == 0 && key != nullptr) *key = dk_kad_find_key(target);
    return rc;
}

int32_t dk_kad_make_search_source(uint8_t version, const uint8_t* file_hash, uint64_t size, char** buf, uint32_t* len,
                                  uint32_t* key) {
    if (file_hash == nullptr) return ERR_INVALID_ARGUMENT;
    // The version selects both the opcode and the body. Kad 2 sends a 16-bit zero and the 64-bit
    // size after the hash, 28 bytes in total; Kad 1 sends a single byte 1, 19 in total.
    const bool kad2 = version > 1;
    Packet p(kad2 ? DK_KAD2_SEARCH_SOURCE_REQ : DK_KAD1_SEARCH_SOURCE_REQ);
    BYTE_CURSOR* c = p.cursor();
    p.check(write_id(c, file_hash));
    if (kad2) {
        p.check(buf_write_u16(&c->pos, &c->left, 0));
        p.check(buf_write_u64(&c->pos, &c->left, size));
    } else {
        p.check(buf_write_u8(&c->pos, &c->left, 1));
    }
    const int32_t rc = p.finish(buf, len);
    if (rc == 0 && key != nullptr) *key = dk_kad_source_key(file_hash);
    return rc;
}

int32_t dk_kad_make_publish_source(uint8_t version, const uint8_t* file_hash, ED2K_TAG_LIST* tags, char** buf,
                                   uint32_t* len) {
    const uint8_t* id = own_id();
    if (file_hash == nullptr || tags == nullptr || id == nullptr) return ERR_INVALID_ARGUMENT;
    const bool kad2 = version > 1;
    Packet p(kad2 ? DK_KAD2_PUBLISH_SOURCE_REQ : DK_KAD1_PUBLISH_REQ);
    BYTE_CURSOR* c = p.cursor();
    p.check(write_id(c, file_hash));
    // Only Kad 1 has this 16-bit 1 between the hash and our id; the tags follow the id in both
    // forms.
    if (!kad2) p.check(buf_write_u16(&c->pos, &c->left, 1));
    p.check(write_id(c, id));
    ed2k_tag_list_set_width(tags, 0);
    p.check(ed2k_tag_list_write(tags, c));
    return p.finish(buf, len);
}

int32_t dk_kad_make_publish_tags(uint64_t size, ED2K_TAG_LIST* tags) {
    if (tags == nullptr) return ERR_INVALID_ARGUMENT;
    // With a private local address this succeeds without adding a tag, so a return of 0 does not
    // mean that the list has entries.
    if (is_private_ip(pw_get_local_ip())) return 0;
    // Decides the width of the size tag along with the source type. A size of 5,000,000,000 cut to
    // 32 bits would become 705,032,704, so large files need the 64-bit tag.
    const bool big = size > DK_KAD_U32_SIZE_MAX;
    ED2K_TAG* t[3] = {nullptr, nullptr, nullptr};
    int32_t rc = big ? ed2k_tag_new_u64(&t[0], DK_KAD_TAG_FILESIZE, size)
                     : ed2k_tag_new_u32(&t[0], DK_KAD_TAG_FILESIZE, static_cast<uint32_t>(size));
    if (rc == 0) rc = ed2k_tag_new_u8(&t[1], DK_KAD_TAG_SOURCETYPE, big ? 4 : 1);
    if (rc == 0) rc = ed2k_tag_new_u16(&t[2], DK_KAD_TAG_SOURCEPORT, 0);
    // If one tag could not be made, those already made are destroyed and the list gets none.
    // Otherwise the list takes them over, and a tag it refuses is destroyed here.
    for (ED2K_TAG* tag : t) {
        if (tag != nullptr && (rc != 0 || ed2k_tag_list_add(tags, tag) != 0)) ed2k_tag_destroy(tag);
    }
    return rc;
}

// ---------------------------------------------------------------- reader

int32_t dk_kad_handle_packet(uint32_t ip, uint16_t port, char* data, uint32_t len) {
    if (data == nullptr) return ERR_INVALID_ARGUMENT;
    BYTE_CURSOR c{data, static_cast<int32_t>(len)};
    uint8_t proto = 0, opcode = 0;
    int32_t rc = buf_read_u8(&c.pos, &c.left, &proto);
    if (rc == 0) rc = buf_read_u8(&c.pos, &c.left, &opcode);
    // These two protocols are not read here, but they are not errors: returning early keeps them
    // out of the dropped count.
    if (rc == 0 && (proto == DK_KAD_PROTO_EMULE || proto == DK_KAD_PROTO_OTHER)) return 0;
    if (rc == 0 && proto != DK_KAD_PROTO && proto != DK_KAD_PROTO_PACKED) rc = DK_ERR_BAD_PACKET;
    uint8_t* inflated = nullptr;
    // The two header bytes are not compressed, so the opcode is already known and just the rest is
    // inflated. The cursor then moves to the inflated buffer, and dispatch reads both forms alike.
    if (rc == 0 && proto == DK_KAD_PROTO_PACKED) {
        uint32_t out_len = 0;
        rc = pw_decompress(reinterpret_cast<const uint8_t*>(c.pos), static_cast<uint32_t>(c.left), &inflated, &out_len);
        if (rc == 0) c = BYTE_CURSOR{reinterpret_cast<char*>(inflated), static_cast<int32_t>(out_len)};
    }
    if (rc == 0) rc = dispatch(ip, port, opcode, &c);
    // Must wait until dispatch is done, because the cursor points into this buffer.
    if (inflated != nullptr) pw_free(inflated);
    if (rc != 0) {
        // Errors from the readers end up here, so they just return a code and must not count the
        // packet themselves.
        dk_count_dropped_packet();
        LOG_DEBUG(kLog, "Kad packet of %u bytes (opcode 0x%02X) not read: %d", len, opcode, rc);
    }
    return rc;
}

// ---------------------------------------------------------------- reply handlers

void dk_kad_on_find_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t, void* reply) {
    auto* r = static_cast<DK_KAD_ENTRIES*>(reply);
    for (uint32_t i = 0; i < r->count; ++i) {
        const DK_KAD_ENTRY& e = r->entries[i];
        dk_lookup_consider_node(lookup, e.ip, e.udp_port, e.version, e.id, DK_KAD_ID_LEN);
    }
    dk_lookup_on_answer(lookup, ip, port);
}

// The responder also joins the search's source-request list.
void dk_kad_on_search_find_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t version, void* reply) {
    dk_kad_on_find_reply(lookup, ip, port, version, reply);
    auto* s = static_cast<DK_KAD_SEARCH*>(lookup->user);
    if (s == nullptr || !dk_addr_is_usable(ip, port)) return;
    for (LIST_NODE* n = s->source_nodes.sentinel.next; n != &s->source_nodes.sentinel; n = n->next) {
        auto* c = static_cast<DK_CANDIDATE*>(n->data);
        if (c->ip == ip && c->port == port) return;  // already listed
    }
    // The candidate gets no id, because a source request does not name its receiver; address, port
    // and version are enough.
    DK_CANDIDATE* c = nullptr;
    if (dk_candidate_alloc(&c) != 0) return;
    c->ip = ip;
    c->port = port;
    c->version = version;
    if (list_push(&s->source_nodes, c) != 0) dk_candidate_free(c);
}

// ---------------------------------------------------------------- search operations

int32_t dk_kad_search_alloc(DK_SEARCH** search) {
    if (search == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_KAD_SEARCH), &mem);
    if (rc != 0) return rc;
    auto* s = static_cast<DK_KAD_SEARCH*>(mem);
    std::memset(s, 0, sizeof(*s));
    // The list has a sentinel that must be linked to itself, so zeroed memory is not yet a valid
    // empty list.
    list_init(&s->source_nodes);
    rc = dk_lookup_alloc(&s->lookup);
    if (rc != 0) {
        pw_free(s);
        return rc;
    }
    s->lookup->user = s;
    *search = &s->head;
    return 0;
}

int32_t dk_kad_search_start(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_KAD_SEARCH*>(search);
    // The key pointer is kept and read again on each source stage, so the hash must stay valid
    // while the search runs.
    if (s == nullptr || s->head.key == nullptr || s->head.key_len != DK_KAD_ID_LEN) return ERR_INVALID_ARGUMENT;
    int32_t rc = dk_lookup_init(DK_INDEX_KAD, s->lookup, s->head.key, DK_KAD_ID_LEN, DK_KIND_KAD_SOURCE);
    if (rc != 0) return rc;
    // Handler and user are set after dk_lookup_init, so whatever the init does to these fields
    // cannot undo them.
    s->lookup->reply_handler = dk_kad_on_search_find_reply;
    s->lookup->user = s;
    s->owner = s->head.owner;
    // Drops nodes left from an earlier run, which may belong to another hash.
    clear_source_nodes(s);
    return 0;
}

int32_t dk_kad_search_tick(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_KAD_SEARCH*>(search);
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    // The lookup moves first. Once it reports finished, no more source requests are sent, even if
    // source_nodes still holds nodes.
    dk_lookup_tick(s->lookup);
    if (dk_lookup_get_state(s->lookup) == DK_LOOKUP_FINISHED) {
        s->head.state = DK_SEARCH_FINISHED;
    } else {
        source_stage(s);
    }
    return 0;
}

int32_t dk_kad_search_stop(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_KAD_SEARCH*>(search);
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    dk_lookup_stop(s->lookup);  // also forgets the source requests' keys
    // Frees the nodes still waiting to be asked; the search itself and its lookup stay allocated
    // and can be started again.
    clear_source_nodes(s);
    s->owner = nullptr;
    return 0;
}

// Accepts null. The lookup is freed before s because its user field points to s.
int32_t dk_kad_search_free(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_KAD_SEARCH*>(search);
    if (s == nullptr) return 0;
    clear_source_nodes(s);
    dk_lookup_free(s->lookup);
    pw_free(s);
    return 0;
}

// May be called while the search runs: source_stage reads the size on each tick, so later requests
// carry the new value.
int32_t dk_kad_search_set_file_size(DK_SEARCH* search, uint64_t size) {
    auto* s = reinterpret_cast<DK_KAD_SEARCH*>(search);
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    s->file_size = size;
    return 0;
}

DK_LOOKUP* dk_kad_search_lookup(DK_SEARCH* search) {
    return search != nullptr ? reinterpret_cast<DK_KAD_SEARCH*>(search)->lookup : nullptr;
}

// Gives the nodes still to be asked, not the sources found, and 0 for a null search.
uint32_t dk_kad_search_source_count(DK_SEARCH* search) {
    return search != nullptr ? list_size(&reinterpret_cast<DK_KAD_SEARCH*>(search)->source_nodes) : 0;
}
