// DHT messages (KRPC) of the DHT and Kad module.
#include "engine/p2p/dk_dht.h"

#include <cstring>

#include "engine/p2p/bencode.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "platform/log.h"

namespace {

constexpr const char* kLog = "dk_dht";
// With the 26-byte entries that nearest_nodes writes, 512 bytes hold 19 whole entries (494 bytes).
// Both nearest_nodes' cap and the stack buffer in handle_query depend on this size, so change it
// here and nowhere else.
constexpr uint32_t kNodesBufferSize = 512;
// The number of compact peers that would fill a whole receive buffer: 4096 / 6 = 682. It sizes the
// peer table on the stack in dk_dht_on_get_peers_reply.
constexpr uint32_t kMaxPeersPerReply = DK_SOCKET_RECV_SIZE / DK_DHT_PEER_INFO_LEN;

// The head must stay the first member: the search operations receive a DK_SEARCH pointer and cast
// it back to this type, and dk_dht_search_free releases the block through that same address.
struct DK_DHT_SEARCH {
    DK_SEARCH head;
    DK_LOOKUP* lookup;
    // Copied from head.owner by start and cleared by stop, so a reply handled after the stop finds
    // null here and reports nothing.
    void* owner;  // whom peers are reported to while the search runs
};

// A bencode writer into a fixed buffer, through byte_cursor.h's writer (a
// message that does not fit is refused whole); dictionaries are written by
// the callers with their keys in byte order.
class Writer {
  public:
    Writer() = default;
    // Copying is forbidden because out_ points into this object's own buf_; a copied writer would
    // go on writing into the buffer of the first one.
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    void raw(const void* data, uint32_t n) { out_.raw(data, n); }
    void text(const char* s) { raw(s, static_cast<uint32_t>(std::strlen(s))); }
    void number(uint64_t v) {
        // The largest 64-bit value has 20 digits, so 24 bytes leave room for the terminating NUL.
        char digits[24];
        u64_to_text(v, digits, sizeof(digits));
        text(digits);
    }
    // A bencode string is its length, a colon and the bytes, so "ping" becomes 4:ping. The length
    // prefix lets ids, node lists and tokens contain zero bytes.
    void str(const void* data, uint32_t n) {
        number(n);
        raw(":", 1);
        raw(data, n);
    }
    // For any NUL-terminated text, not just keys: the message builders also use it for method
    // names, transaction texts and the "y" value.
    void key(const char* k) { str(k, static_cast<uint32_t>(std::strlen(k))); }
    void integer(uint64_t v) {
        raw("i", 1);
        number(v);
        raw("e", 1);
    }
    // A copy of the message in a new buffer.
    int32_t finish(char** out, uint32_t* out_len) {
        // The single check for all the writes before it, which is why the builders test nothing in
        // between. On an error the outputs are left untouched; on success the caller owns the new
        // buffer and must pass it on or pw_free it.
        if (!out_.ok) return ERR_CURSOR_SHORT;
        const auto len = static_cast<uint32_t>(out_.pos - buf_);
        void* mem = nullptr;
        int32_t rc = pw_malloc(len, &mem);
        if (rc != 0) return rc;
        std::memcpy(mem, buf_, len);
        *out = static_cast<char*>(mem);
        *out_len = len;
        return 0;
    }

  private:
    char buf_[DK_DHT_MSG_SIZE];
    ByteWriter out_{buf_, static_cast<int32_t>(sizeof(buf_))};
};

// The message builders take a null id as having no identity to send and refuse with
// ERR_INVALID_ARGUMENT.
const uint8_t* own_id() { return dk_rt_get_own_id(dk_rt_get(DK_INDEX_DHT)); }

// The next query's transaction id: the counter's decimal text.
uint32_t next_transaction(char* text, uint32_t size) {
    // The same number is used in two forms: its text travels in "t", and the number itself is the
    // pending key. transaction_number has to turn the echoed text back into exactly this value.
    const uint32_t t = ++dk_state()->transaction_counter;
    u32_to_text(t, text, size);
    return t;
}

// {"t", "y": "q", "q": method, "a": {"id", key1: v1, ...}} for find_node and get_peers.
int32_t make_query(const char* method, const char* arg_key, const uint8_t* arg, char** buf, uint32_t* len,
                   uint32_t* key) {
    const uint8_t* id = own_id();
    // Checked before next_transaction, so a call refused here uses up no transaction number.
    if (id == nullptr || buf == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    char t[16];
    const uint32_t number = next_transaction(t, sizeof(t));
    Writer w;
    w.raw("d", 1);
    // Keys must be in byte order: a, q, t, y outside, and "id" before "info_hash" or "target"
    // inside. A ping with transaction 7 becomes d1:ad2:id20:(20 id bytes)e1:q4:ping1:t1:71:y1:qe.
    w.key("a");
    w.raw("d", 1);
    w.key("id");
    w.str(id, DK_DHT_ID_LEN);
    // A ping passes no arg_key, so its argument dictionary holds just the id.
    if (arg_key != nullptr) {
        w.key(arg_key);
        w.str(arg, DK_DHT_ID_LEN);
    }
    w.raw("e", 1);
    w.key("q");
    w.key(method);
    w.key("t");
    w.key(t);
    w.key("y");
    w.key("q");
    w.raw("e", 1);
    // Stored before finish can fail, so the key means something only when the call returns 0.
    // Pings pass null here, as no lookup waits for their answer.
    if (key != nullptr) *key = number;
    return w.finish(buf, len);
}

// {"r": {"id", [nodes], [token]}, "t", "y": "r"}
int32_t make_answer(const char* t, uint32_t t_len, const uint8_t* nodes, uint32_t nodes_len, bool with_nodes,
                    const char* token, uint32_t token_len, char** buf, uint32_t* len) {
    const uint8_t* id = own_id();
    // The transaction id is the asker's own byte string and is echoed unchanged, hence the
    // explicit length instead of NUL-terminated text, and the limit on it.
    if (id == nullptr || t == nullptr || buf == nullptr || len == nullptr || t_len > DK_DHT_MAX_TID_LEN)
        return ERR_INVALID_ARGUMENT;
    Writer w;
    w.raw("d", 1);
    w.key("r");
    w.raw("d", 1);
    w.key("id");
    w.str(id, DK_DHT_ID_LEN);
    // A flag of its own rather than a test of nodes_len: with an empty routing table the answer
    // still carries "nodes", as the empty string 0:.
    if (with_nodes) {
        w.key("nodes");
        w.str(nodes, nodes_len);
    }
    if (token != nullptr) {
        w.key("token");
        w.str(token, token_len);
    }
    w.raw("e", 1);
    w.key("t");
    w.str(t, t_len);
    w.key("y");
    w.key("r");
    w.raw("e", 1);
    return w.finish(buf, len);
}

BENCODE_VALUE* dict_get(BENCODE_VALUE* dict, const char* key) {
    // Starts as null so that a lookup that stores nothing reads as a missing key.
    BENCODE_VALUE* v = nullptr;
    if (bencode_get_type(dict) != BENCODE_DICT) return nullptr;
    bencode_dict_get(dict, key, &v);
    return v;
}

BENCODE_VALUE* dict_get_string(BENCODE_VALUE* dict, const char* key) {
    BENCODE_VALUE* v = dict_get(dict, key);
    // A value of another type is treated like a missing one, so callers need just one null check.
    return bencode_get_type(v) == BENCODE_STRING ? v : nullptr;
}

// A 20-byte id string under key, or null.
const uint8_t* dict_get_id(BENCODE_VALUE* dict, const char* key) {
    BENCODE_VALUE* v = dict_get_string(dict, key);
    if (v == nullptr || v->str_len != DK_DHT_ID_LEN) return nullptr;
    // Points into the parsed message, so it must be used or copied before dk_dht_handle_packet
    // destroys that message.
    return reinterpret_cast<const uint8_t*>(v->str_data);
}

void send_to(uint32_t ip, uint16_t port, char* buf, uint32_t len) {
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_DHT);
    // Takes over buf in every case: a queued packet belongs to the endpoint, while without an
    // endpoint or after a refused queueing it is freed here. No lookup is registered, so this
    // suits answers and announces but not queries whose reply must reach a lookup.
    if (sock == nullptr || dk_socket_queue_packet(sock, ip, port, buf, len, nullptr, 0) != 0) pw_free(buf);
}

// Compact node info of up to the answer's count of nodes nearest to target.
uint32_t nearest_nodes(const uint8_t* target, uint8_t* out) {
    DK_ROUTING_TABLE* t = dk_rt_get(DK_INDEX_DHT);
    // Without a table the length is 0, and the answer goes out with an empty node list.
    if (t == nullptr) return 0;
    LIST nodes;
    list_init(&nodes);
    uint32_t count = dk_settings()->dht_get_nearest_node_max_num;
    // The configured count is cut to what the caller's buffer can hold; a setting of 50 would
    // become 19.
    if (count > kNodesBufferSize / DK_DHT_NODE_INFO_LEN) count = kNodesBufferSize / DK_DHT_NODE_INFO_LEN;
    dk_rt_get_nearest(t, target, &nodes, &count);
    uint32_t len = 0;
    for (LIST_NODE* n = nodes.sentinel.next; n != &nodes.sentinel; n = n->next) {
        auto* node = static_cast<DK_NODE*>(n->data);
        std::memcpy(out + len, node->id, DK_DHT_ID_LEN);
        // The address is already in network order and is copied as it stands, whereas the port is
        // kept in host order and has to be written big-endian: 6881 becomes the bytes 1A E1.
        std::memcpy(out + len + 20, &node->ip, 4);
        be_put_u16(out + len + 24, node->port);
        len += DK_DHT_NODE_INFO_LEN;
    }
    list_clear(&nodes);
    return len;
}

// A new get_peers token for ip: the token number's decimal text, NUL filled
// to 10 bytes; remembered with the address so that an announce can be checked.
void make_token(uint32_t ip, char token[DK_DHT_TOKEN_LEN]) {
    DK_STATE* st = dk_state();
    const uint32_t number = st->token_counter++;
    // The zero fill is part of the token: token_valid insists that every byte after the digits is
    // NUL.
    std::memset(token, 0, DK_DHT_TOKEN_LEN);
    u32_to_text(number, token, DK_DHT_TOKEN_LEN);
    // The ring slot follows from the number, so no search is needed later. Token 300 goes to slot
    // 44 (300 % 256) and is forgotten once token 556 takes the same slot; a token thus lasts until
    // 256 newer ones have been handed out.
    DK_TOKEN_RECORD& r = st->tokens[number % DK_TOKEN_RING_SIZE];
    r.number = number;
    r.ip = ip;
    r.used = 1;
}

// 1 when the token is one of the recent ones handed to ip.
bool token_valid(uint32_t ip, const BENCODE_VALUE* token) {
    if (token == nullptr || token->str_len != DK_DHT_TOKEN_LEN) return false;
    const char* p = token->str_data;
    uint32_t digits = 0;
    uint64_t number = 0;
    // Reads the leading digits. Ten digits at most, so the sum stays below 10^10 and cannot
    // overflow 64 bits before the range check.
    while (digits < DK_DHT_TOKEN_LEN && p[digits] >= '0' && p[digits] <= '9') {
        number = number * 10 + static_cast<uint64_t>(p[digits] - '0');
        ++digits;
    }
    if (digits == 0 || number > UINT32_MAX) return false;
    for (uint32_t i = digits; i < DK_DHT_TOKEN_LEN; ++i) {
        if (p[i] != '\0') return false;
    }
    // The slot alone proves nothing, as numbers 256 apart share it. The stored number must match
    // to rule out an overwritten token, and the address to rule out a token handed to another
    // node.
    const DK_TOKEN_RECORD& r = dk_state()->tokens[number % DK_TOKEN_RING_SIZE];
    return r.used && r.number == number && r.ip == ip;
}

int32_t handle_query(uint32_t ip, uint16_t port, BENCODE_VALUE* msg) {
    BENCODE_VALUE* q = dict_get_string(msg, "q");
    BENCODE_VALUE* t = dict_get_string(msg, "t");
    BENCODE_VALUE* a = dict_get(msg, "a");
    // "t" must be a string here because its bytes are echoed in the answer; the length limit is
    // the one make_answer enforces.
    if (q == nullptr || t == nullptr || t->str_len > DK_DHT_MAX_TID_LEN) return DK_ERR_BAD_PACKET;
    if (bencode_get_type(a) != BENCODE_DICT) a = nullptr;
    char* buf = nullptr;
    uint32_t len = 0;
    int32_t rc = 0;
    const char* method = q->str_data;
    if (std::strcmp(method, "ping") == 0) {
        rc = dk_dht_answer_ping(t->str_data, t->str_len, &buf, &len);
    } else if (std::strcmp(method, "announce_peer") == 0) {
        // Nothing is stored; an announce that does not bring back a token we
        // gave to this address is not answered.
        if (!token_valid(ip, dict_get_string(a, "token"))) return DK_ERR_BAD_PACKET;
        rc = dk_dht_answer_ping(t->str_data, t->str_len, &buf, &len);
    } else if (std::strcmp(method, "find_node") == 0 || std::strcmp(method, "get_peers") == 0) {
        // Only two method names reach this branch, so the first letter tells them apart.
        const bool get_peers = method[0] == 'g';
        const uint8_t* target = dict_get_id(a, get_peers ? "info_hash" : "target");
        if (target == nullptr) return DK_ERR_BAD_PACKET;
        uint8_t nodes[kNodesBufferSize];
        const uint32_t nodes_len = nearest_nodes(target, nodes);
        if (get_peers) {
            char token[DK_DHT_TOKEN_LEN];
            make_token(ip, token);
            rc =
                dk_dht_answer_get_peers(t->str_data, t->str_len, nodes, nodes_len, token, DK_DHT_TOKEN_LEN, &buf, &len);
        } else {
            rc = dk_dht_answer_find_node(t->str_data, t->str_len, nodes, nodes_len, &buf, &len);
        }
    } else {
        // Returning here skips the insertion below, as do the refusals above: a sender enters the
        // table only after a query of a known method that passed its checks.
        return 0;  // another method: no answer, the sender is not added
    }
    if (rc == 0) send_to(ip, port, buf, len);
    // The id lies inside msg, so the insertion has to happen before the caller destroys the
    // message. A query without a valid id may still be answered, but its sender is not added.
    const uint8_t* id = dict_get_id(a, "id");
    if (id != nullptr) dk_rt_insert(DK_INDEX_DHT, id, DK_DHT_ID_LEN, ip, port, 0, 0);
    return rc;
}

// The transaction number of a response: decimal digits of a string, or an integer.
bool transaction_number(BENCODE_VALUE* t, uint32_t* number) {
    if (bencode_get_type(t) == BENCODE_INT) {
        if (t->int_value > UINT32_MAX) return false;
        *number = static_cast<uint32_t>(t->int_value);
        return true;
    }
    // Ten digits are enough for the largest 32-bit number, 4294967295. Ten digits can also spell
    // up to 9999999999, so the sum is built in 64 bits and checked afterwards.
    if (bencode_get_type(t) != BENCODE_STRING || t->str_len == 0 || t->str_len > 10) return false;
    uint64_t v = 0;
    for (uint32_t i = 0; i < t->str_len; ++i) {
        const char c = t->str_data[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *number = static_cast<uint32_t>(v);
    return true;
}

int32_t handle_response(uint32_t ip, uint16_t port, BENCODE_VALUE* msg) {
    BENCODE_VALUE* t = dict_get(msg, "t");
    BENCODE_VALUE* r = dict_get(msg, "r");
    const uint8_t* id = dict_get_id(r, "id");
    // All three parts are required, even when no lookup is waiting, since the id is what the table
    // insertion below needs.
    if (t == nullptr || bencode_get_type(r) != BENCODE_DICT || id == nullptr) return DK_ERR_BAD_PACKET;
    DK_LOOKUP* lookup = nullptr;
    uint32_t number = 0;
    DK_SOCKET* sock = dk_get_socket(DK_INDEX_DHT);
    // A number that cannot be read, or that nothing is pending under, is no error. Answers to
    // pings and announces arrive this way, as those queries give out no key, and their sender
    // still enters the table.
    if (sock != nullptr && transaction_number(t, &number))
        lookup = static_cast<DK_LOOKUP*>(dk_socket_find_pending(sock, number));
    // Do not use lookup after this call: the get_peers handler reports peers to the owner, whose
    // callback may end the search.
    if (lookup != nullptr && lookup->reply_handler != nullptr) lookup->reply_handler(lookup, ip, port, 0, r);
    dk_rt_insert(DK_INDEX_DHT, id, DK_DHT_ID_LEN, ip, port, 0, 0);
    return 0;
}

// The "nodes" of a reply: each entry queued for a ping (while the table is
// not ready) and offered to the lookup. false when the string is broken.
bool read_nodes(DK_LOOKUP* lookup, BENCODE_VALUE* nodes) {
    // The length must be a whole number of entries. An empty string passes, adds nothing and
    // counts as a valid reply.
    if (nodes == nullptr || nodes->str_len % DK_DHT_NODE_INFO_LEN != 0) return false;
    const auto* p = reinterpret_cast<const uint8_t*>(nodes->str_data);
    // Read once before the loop, so all entries of one reply are treated alike even if the table's
    // state changes meanwhile.
    const bool ready = dk_rt_is_ready(DK_INDEX_DHT) == 1;
    for (uint32_t off = 0; off < nodes->str_len; off += DK_DHT_NODE_INFO_LEN) {
        uint32_t ip = 0;  // network order, as it stands
        std::memcpy(&ip, p + off + 20, 4);
        const uint16_t port = be_get_u16(p + off + 24);
        // An unusable address costs just its own entry; the rest of the list is still read.
        if (!dk_addr_is_usable(ip, port)) continue;
        if (!ready) dk_add_contact(DK_INDEX_DHT, ip, port, 0, 0);
        dk_lookup_consider_node(lookup, ip, port, 0, p + off, DK_DHT_ID_LEN);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- makers

int32_t dk_dht_ping(char** buf, uint32_t* len) { return make_query("ping", nullptr, nullptr, buf, len, nullptr); }

// The unnamed parameters keep the signature that a lookup's query_maker has; a DHT query depends
// on neither the candidate nor the kind. The key output is the number under which the reply will
// be looked up.
int32_t dk_dht_find_node(DK_CANDIDATE*, const uint8_t* target, uint8_t, char** buf, uint32_t* len, uint32_t* key) {
    if (target == nullptr) return ERR_INVALID_ARGUMENT;
    return make_query("find_node", "target", target, buf, len, key);
}

int32_t dk_dht_get_peers(DK_CANDIDATE*, const uint8_t* info_hash, uint8_t, char** buf, uint32_t* len, uint32_t* key) {
    if (info_hash == nullptr) return ERR_INVALID_ARGUMENT;
    return make_query("get_peers", "info_hash", info_hash, buf, len, key);
}

int32_t dk_dht_announce_peer(const uint8_t* info_hash, uint16_t port, const char* token, uint32_t token_len, char** buf,
                             uint32_t* len) {
    const uint8_t* id = own_id();
    // The token is whatever the other node sent, so it is taken with a length and echoed byte for
    // byte.
    if (id == nullptr || info_hash == nullptr || token == nullptr || buf == nullptr || len == nullptr ||
        token_len > DK_DHT_MAX_TOKEN_LEN)
        return ERR_INVALID_ARGUMENT;
    char t[16];
    // The number is not passed back to the caller, so the answer to an announce matches no lookup
    // and merely refreshes the sender in the table.
    next_transaction(t, sizeof(t));
    Writer w;
    w.raw("d", 1);
    w.key("a");
    w.raw("d", 1);
    w.key("id");
    w.str(id, DK_DHT_ID_LEN);
    w.key("info_hash");
    w.str(info_hash, DK_DHT_ID_LEN);
    w.key("port");
    // The port is a bencode integer here, unlike the two-byte form in compact lists: 6881 is
    // written as i6881e.
    w.integer(port);
    w.key("token");
    w.str(token, token_len);
    w.raw("e", 1);
    w.key("q");
    w.key("announce_peer");
    w.key("t");
    w.key(t);
    w.key("y");
    w.key("q");
    w.raw("e", 1);
    return w.finish(buf, len);
}

// An answer with nothing but the own id. handle_query uses it for announce_peer as well, which
// needs no more than that.
int32_t dk_dht_answer_ping(const char* t, uint32_t t_len, char** buf, uint32_t* len) {
    return make_answer(t, t_len, nullptr, 0, false, nullptr, 0, buf, len);
}

int32_t dk_dht_answer_find_node(const char* t, uint32_t t_len, const uint8_t* nodes, uint32_t nodes_len, char** buf,
                                uint32_t* len) {
    return make_answer(t, t_len, nodes, nodes_len, true, nullptr, 0, buf, len);
}

int32_t dk_dht_answer_get_peers(const char* t, uint32_t t_len, const uint8_t* nodes, uint32_t nodes_len,
                                const char* token, uint32_t token_len, char** buf, uint32_t* len) {
    // make_answer takes a null token as "leave the key out", so without this check the asker would
    // get an answer it cannot announce with.
    if (token == nullptr) return ERR_INVALID_ARGUMENT;
    return make_answer(t, t_len, nodes, nodes_len, true, token, token_len, buf, len);
}

// ---------------------------------------------------------------- reader

int32_t dk_dht_handle_packet(uint32_t ip, uint16_t port, char* data, uint32_t len) {
    if (data == nullptr) return ERR_INVALID_ARGUMENT;
    BENCODE_PARSER* parser = nullptr;
    BENCODE_VALUE* msg = nullptr;
    int32_t rc = bencode_parser_create(data, len, len, &parser);
    if (rc == 0) rc = bencode_parse_value(parser, &msg);
    bencode_parser_destroy(parser);
    BENCODE_VALUE* y = rc == 0 ? dict_get_string(msg, "y") : nullptr;
    // Covers a failed parser, a failed parse and a message without a string "y". In the last case
    // rc is still 0, which is why the return below substitutes DK_ERR_BAD_PACKET.
    if (y == nullptr) {
        if (msg != nullptr) bencode_dict_destroy(msg);
        dk_count_dropped_packet();
        LOG_DEBUG(kLog, "dropped a datagram of %u bytes that is no KRPC message", len);
        return rc != 0 ? rc : DK_ERR_BAD_PACKET;
    }
    if (y->str_len == 1 && y->str_data[0] == 'q') {
        rc = handle_query(ip, port, msg);
    } else if (y->str_len == 1 && y->str_data[0] == 'r') {
        rc = handle_response(ip, port, msg);
    } else {
        rc = 0;  // errors and anything else: dropped without an answer
    }
    // Other errors, such as a failed allocation for the answer, say nothing about the datagram and
    // are not counted.
    if (rc == DK_ERR_BAD_PACKET) dk_count_dropped_packet();
    bencode_dict_destroy(msg);
    return rc;
}

// ---------------------------------------------------------------- reply handlers

void dk_dht_on_find_node_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t, void* reply) {
    auto* r = static_cast<BENCODE_VALUE*>(reply);
    // With "nodes" missing or of a broken length the lookup is not told of an answer. For
    // get_peers, by contrast, missing nodes are acceptable as long as there are values.
    if (!read_nodes(lookup, dict_get_string(r, "nodes"))) return;
    dk_lookup_on_answer(lookup, ip, port);
}

// Peers of the reply's "values" (or "value") are reported also when the reply
// holds "nodes" as well, as most nodes send both.
void dk_dht_on_get_peers_reply(DK_LOOKUP* lookup, uint32_t ip, uint16_t port, uint8_t, void* reply) {
    auto* r = static_cast<BENCODE_VALUE*>(reply);
    auto* search = static_cast<DK_DHT_SEARCH*>(lookup->user);
    BENCODE_VALUE* nodes = dict_get_string(r, "nodes");
    const bool nodes_ok = nodes != nullptr && read_nodes(lookup, nodes);
    BENCODE_VALUE* values = dict_get(r, "values");
    if (values == nullptr) values = dict_get(r, "value");
    bool values_ok = bencode_get_type(values) == BENCODE_LIST;
    if (values_ok) {
        // All entries are checked before any is used. An entry may hold several peers: 12 bytes
        // are two, while 7 bytes spoil the whole list.
        for (LIST_NODE* n = values->list_items.sentinel.next; n != &values->list_items.sentinel; n = n->next) {
            auto* v = static_cast<BENCODE_VALUE*>(n->data);
            if (bencode_get_type(v) != BENCODE_STRING || v->str_len % DK_DHT_PEER_INFO_LEN != 0) {
                values_ok = false;  // a broken entry: nothing of this reply's values is used
                break;
            }
        }
    }
    // One usable part is enough to go on. If just the nodes are good, count stays 0 and the
    // announce below may still be sent.
    if (!nodes_ok && !values_ok) return;
    // Peers are gathered first and reported last: a callback may end the search.
    struct Peer {
        uint32_t ip;
        uint16_t port;
    };
    // With 8 bytes per Peer the table takes 682 * 8 = 5456 bytes.
    static_assert(sizeof(Peer) * kMaxPeersPerReply < 8192, "peer table on the stack");
    Peer peers[kMaxPeersPerReply];
    uint32_t count = 0;
    if (values_ok) {
        for (LIST_NODE* n = values->list_items.sentinel.next; n != &values->list_items.sentinel; n = n->next) {
            auto* v = static_cast<BENCODE_VALUE*>(n->data);
            // The bound on count protects the fixed table; peers beyond it are dropped.
            for (uint32_t off = 0; off < v->str_len && count < kMaxPeersPerReply; off += DK_DHT_PEER_INFO_LEN) {
                uint32_t peer_ip = 0;  // network order, as it stands
                std::memcpy(&peer_ip, v->str_data + off, 4);
                const uint16_t peer_port = be_get_u16(v->str_data + off + 4);
                if (dk_addr_is_usable(peer_ip, peer_port)) peers[count++] = Peer{peer_ip, peer_port};
            }
        }
        if (!nodes_ok) dk_lookup_on_answer(lookup, ip, port);
    }
    BENCODE_VALUE* token = dict_get_string(r, "token");
    const uint16_t bt_port = dk_get_bt_listen_port();
    // The token is good for the node that issued it, so the announce goes back to the sender of
    // this reply, whether or not it knew any peers.
    if (token != nullptr && token->str_len <= DK_DHT_MAX_TOKEN_LEN && bt_port != 0) {
        char* buf = nullptr;
        uint32_t len = 0;
        if (dk_dht_announce_peer(lookup->target, bt_port, token->str_data, token->str_len, &buf, &len) == 0)
            send_to(ip, port, buf, len);
    }
    // Taken into a local before the first callback, and the loop reads just this and the stack
    // table. It must not touch search, lookup or the reply, since the callback may stop the
    // search.
    void* owner = search != nullptr ? search->owner : nullptr;
    if (owner == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) dk_dht_peer_notify(owner, peers[i].ip, peers[i].port);
}

// ---------------------------------------------------------------- search operations

int32_t dk_dht_search_alloc(DK_SEARCH** search) {
    if (search == nullptr) return ERR_INVALID_ARGUMENT;
    void* mem = nullptr;
    int32_t rc = pw_malloc(sizeof(DK_DHT_SEARCH), &mem);
    if (rc != 0) return rc;
    auto* s = static_cast<DK_DHT_SEARCH*>(mem);
    // Zeroing gives the state DK_SEARCH_IDLE and a null key and owner; start refuses the search
    // until the key has been filled in.
    std::memset(s, 0, sizeof(*s));
    rc = dk_lookup_alloc(&s->lookup);
    // The record is released when there is no lookup for it, and the output is left unwritten.
    if (rc != 0) {
        pw_free(s);
        return rc;
    }
    s->lookup->user = s;
    *search = &s->head;
    return 0;
}

int32_t dk_dht_search_start(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_DHT_SEARCH*>(search);
    // The caller must have set the head's key and owner before this: the key becomes the lookup's
    // target, and the owner is copied below.
    if (s == nullptr || s->head.key == nullptr || s->head.key_len != DK_DHT_ID_LEN) return ERR_INVALID_ARGUMENT;
    int32_t rc = dk_lookup_init(DK_INDEX_DHT, s->lookup, s->head.key, DK_DHT_ID_LEN, DK_KIND_DHT_PEERS);
    if (rc != 0) return rc;
    // Set after the init has succeeded. The reply handler finds its way from the lookup to this
    // search through user.
    s->lookup->query_maker = dk_dht_get_peers;
    s->lookup->reply_handler = dk_dht_on_get_peers_reply;
    s->lookup->user = s;
    s->owner = s->head.owner;
    return 0;
}

int32_t dk_dht_search_tick(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_DHT_SEARCH*>(search);
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    dk_lookup_tick(s->lookup);
    // The lookup's end is carried over to the head, as the state there is the one visible without
    // knowing the network's body.
    if (dk_lookup_get_state(s->lookup) == DK_LOOKUP_FINISHED) s->head.state = DK_SEARCH_FINISHED;
    return 0;
}

int32_t dk_dht_search_stop(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_DHT_SEARCH*>(search);
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    // The record and its lookup stay allocated after a stop; releasing them is left to
    // dk_dht_search_free.
    dk_lookup_stop(s->lookup);
    s->owner = nullptr;
    return 0;
}

int32_t dk_dht_search_free(DK_SEARCH* search) {
    auto* s = reinterpret_cast<DK_DHT_SEARCH*>(search);
    if (s == nullptr) return 0;
    // The lookup goes first, while the record that points to it still exists. head.key was not
    // allocated by dk_dht_search_alloc and is not freed here.
    dk_lookup_free(s->lookup);
    pw_free(s);
    return 0;
}

int32_t dk_dht_search_add_node(DK_SEARCH* search, uint32_t ip, uint16_t port) {
    auto* s = reinterpret_cast<DK_DHT_SEARCH*>(search);
    if (s == nullptr) return ERR_INVALID_ARGUMENT;
    // A lookup that is already running takes no more nodes from outside; the call still returns 0,
    // so the caller cannot tell that the node was left out.
    if (dk_lookup_get_state(s->lookup) == DK_LOOKUP_RUNNING) return 0;
    // The id is passed as null with length 0 because the caller supplies just an address and port.
    return dk_lookup_add_candidate(s->lookup, ip, port, 0, nullptr, 0);
}

DK_LOOKUP* dk_dht_search_lookup(DK_SEARCH* search) {
    return search != nullptr ? reinterpret_cast<DK_DHT_SEARCH*>(search)->lookup : nullptr;
}
