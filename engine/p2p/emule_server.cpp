// eD2k server list and server connection.
#include "engine/p2p/emule_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/kernel/engine_host.h"
#include "engine/p2p/ed2k_tag.h"
#include "engine/p2p/emule_conn.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_peer.h"
#include "engine/p2p/emule_pool.h"
#include "engine/p2p/emule_server_test_hooks.h"
#include "engine/p2p/emule_setting.h"
#include "engine/p2p/emule_udp.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/rb_map.h"
#include "platform/log.h"

// Keeps a set of servers keyed by ip, and one TCP session driven by callbacks that share g_srv.
// Control goes round in a loop: connect_next_now pops a server, connect_to starts the connection,
// conn_connected sends the login, and conn_received alternates between header and body reads and
// hands bodies to dispatch. Errors end in close_connection, and conn_closed clears the session
// state and moves on to the next server. Source queries go out over the session and over UDP, and
// both kinds of answer end in read_sources. emule_server_init has to run before queries or
// callback requests do anything.
static_assert(sizeof(EMULE_SERVER) <= EMULE_POOL_OBJECT_SIZE[EMULE_POOL_SERVER]);

namespace {

constexpr const char* kLog = "emule_server";
constexpr uint32_t kHeader = 5;
constexpr uint32_t kMinBuffer = 1024;
constexpr uint32_t kMetMaxBytes = 16u << 20;
constexpr uint8_t kOpLogin = 0x01;
constexpr uint8_t kOpGetSources = 0x19;
constexpr uint8_t kOpCallbackRequest = 0x1C;
constexpr uint8_t kOpGetSourcesObfu = 0x23;
constexpr uint8_t kOpServerStatus = 0x34;
constexpr uint8_t kOpIdChange = 0x40;
constexpr uint8_t kOpFoundSources = 0x42;
constexpr uint8_t kOpFoundSourcesObfu = 0x44;
constexpr uint8_t kOpUdpGetSources2 = 0x94;
constexpr uint8_t kOpUdpGetSources = 0x9A;
constexpr uint8_t kOpUdpFoundSources = 0x9B;

// Only ip takes part, so two entries with one ip and different ports are the same key.
// emule_server_find relies on this when it fills in nothing but ip.
int compare_servers(void* a, void* b) {
    const auto x = static_cast<EMULE_SERVER*>(a)->ip;
    const auto y = static_cast<EMULE_SERVER*>(b)->ip;
    return static_cast<int32_t>(x - y) < 0 ? -1 : x == y ? 0 : 1;
}

// State of the list and of the one session. The set owns its records; connect_list and current
// only borrow pointers, so both must be dropped before the records they point to are freed.
struct ServerState {
    bool ready = false;
    SET servers;
    LIST connect_list;  // EMULE_SERVER* still to try (set entries, or the settings' record)
    EMULE_SERVER* current = nullptr;
    // Allocated by the first refill that needs it, overwritten by later ones, and freed only in
    // emule_server_uninit.
    EMULE_SERVER* settings_server = nullptr;  // a record of the settings' server, never in the set
    EMULE_CONNECTION* conn = nullptr;
    // Receive buffer of the present connection: made in connect_to, grown in conn_received, and
    // freed in conn_closed or emule_server_uninit.
    char* buffer = nullptr;
    uint32_t capacity = 0;
    uint32_t held = 0;
    uint32_t awaited = 0;
    // 0 while a header is awaited, 1 while the body it announced is awaited.
    uint32_t reading_body = 0;
    uint32_t logged_in = 0;
    uint32_t login_ms = 0;  // when the present connection logged in
    uint32_t failed_rounds = 0;
    uint32_t round_open = 0;       // a round of the list has begun
    uint32_t round_logged_in = 0;  // a session of this round outlasted the short-session bound
    // Non-zero while a pause between rounds runs; connect_next does nothing during that time.
    uint32_t pause_timer = 0;
    EMULE_OBFUSCATION obfuscation;
};
ServerState g_srv;
OZR_SYSTEM_PATH_FN g_path_source = nullptr;
bool g_set_ready = false;
uint32_t g_short_session_ms = EMULE_SERVER_SHORT_SESSION_MS;

// The set exists from the first use to the module's stop.
SET* servers() {
    if (!g_set_ready) {
        set_init(&g_srv.servers, compare_servers);
        g_set_ready = true;
    }
    return &g_srv.servers;
}

void free_server(void* s) { emule_pool_free(EMULE_POOL_SERVER, s); }

// A server is asked over UDP at its TCP port + 4.
uint16_t udp_port(const EMULE_SERVER* s) { return static_cast<uint16_t>(s->port + 4); }

// The records are freed through the nodes first, since set_clear leaves them alone;
// emule_server_read_met_data depends on that when it moves records between sets.
void clear_set(SET* set) {
    for (MAP_NODE* n = set->header.left; n != &set->header; n = map_next(set, n)) free_server(n->data);
    set_clear(set);
}

// ---- server.met ----

int32_t read_met(const char* data, uint32_t length, SET* out) {
    BYTE_CURSOR c{const_cast<char*>(data), static_cast<int32_t>(length)};
    uint8_t version = 0;
    uint32_t count = 0;
    if (buf_read_u8(&c.pos, &c.left, &version) != 0) return EMULE_SERVER_ERR_BAD_MET;
    if (version != 0x0E && version != 0xE0) return EMULE_SERVER_ERR_BAD_MET;
    if (buf_read_u32(&c.pos, &c.left, &count) != 0) return EMULE_SERVER_ERR_BAD_MET;
    // count comes from the file but nothing is allocated from it: a count larger than the data
    // ends at the first failed read with EMULE_SERVER_ERR_BAD_MET.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t ip = 0;
        uint16_t port = 0;
        if (buf_read_u32(&c.pos, &c.left, &ip) != 0 || buf_read_u16(&c.pos, &c.left, &port) != 0)
            return EMULE_SERVER_ERR_BAD_MET;
        ED2K_TAG_LIST tags;
        ed2k_tag_list_init(&tags);
        int32_t ret = ed2k_tag_list_read(&tags, &c);
        if (ret != 0) {
            ed2k_tag_list_clear(&tags, 1);
            return EMULE_SERVER_ERR_BAD_MET;
        }
        void* mem = nullptr;
        ret = emule_pool_alloc(EMULE_POOL_SERVER, &mem);
        if (ret != 0) {
            ed2k_tag_list_clear(&tags, 1);
            return ret;
        }
        auto* s = static_cast<EMULE_SERVER*>(mem);
        // Zeroing leaves an empty name and udp_flags of 0 for an entry without those tags, and
        // such a server is then sent the short UDP query.
        std::memset(s, 0, sizeof(*s));
        s->ip = ip;
        s->port = port;
        const ED2K_TAG* name = ed2k_tag_list_find(&tags, "\x01");
        if (ed2k_tag_is_string(name) == 1 && name->value.data != nullptr)
            std::snprintf(s->name, sizeof(s->name), "%.32s", name->value.data);
        const ED2K_TAG* flags = ed2k_tag_list_find(&tags, "\x92");
        if (ed2k_tag_is_u32(flags) == 1) s->udp_flags = static_cast<uint32_t>(flags->value.number);
        ed2k_tag_list_clear(&tags, 1);
        void* found = nullptr;
        // The first entry of an ip wins; a later one is dropped even if its port differs.
        if (set_find(out, s, &found) == 0 && found != nullptr) {
            free_server(s);  // an ip is listed once
            continue;
        }
        ret = set_insert(out, s);
        if (ret != 0) {
            free_server(s);
            return ret;
        }
    }
    return 0;
}

bool met_path(char* out, size_t size) {
    // The engine's data folder unless a source was set; never relative to
    // the working directory.
    const char* dir = g_path_source != nullptr ? g_path_source() : engine_host_system_path();
    if (dir == nullptr || dir[0] == '\0') return false;
    const size_t len = std::strlen(dir);
    // "/data" and "/data/" both give "/data/server.met". Reading dir[len - 1] needs the test for
    // an empty folder above.
    const int n = std::snprintf(out, size, "%s%sserver.met", dir, dir[len - 1] == '/' ? "" : "/");
    // snprintf returns the length without the terminator, so a result equal to size already means
    // the path was cut.
    return n > 0 && static_cast<size_t>(n) < size;
}

// ---- sending ----

void send_packet(char* buf, uint32_t length) {
    if (g_srv.conn == nullptr || emule_conn_send(g_srv.conn, buf, length) != 0) pw_free(buf);
}

int32_t write_u32_tag(BYTE_CURSOR* c, const char* name, uint32_t value) {
    ED2K_TAG* tag = nullptr;
    int32_t ret = ed2k_tag_new_u32(&tag, name, value);
    if (ret == 0) ret = ed2k_tag_write(tag, c);
    ed2k_tag_destroy(tag);
    return ret;
}

// Builds the login from emule_self() in a buffer sized for the largest form of its tags, then
// corrects the length to what was written.
int32_t send_login() {
    EMULE_SELF* self = emule_self();
    ED2K_TAG* name = ed2k_tag_list_find(&self->hello_tags, "\x01");
    ED2K_TAG* version = ed2k_tag_list_find(&self->hello_tags, "\x11");
    // 16 bytes of hash, 4 of client id, 2 of port and 4 of tag count, then the tags. The last term
    // leaves 13 bytes for each of the two u32 tags, 26 together.
    const uint32_t payload = 16 + 4 + 2 + 4 + (name != nullptr ? ed2k_tag_size(name) : 0) +
                             (version != nullptr ? ed2k_tag_size(version) : 0) + 2 * (1 + 5 + 7);
    char* buf = nullptr;
    uint32_t length = 0;
    int32_t ret = emule_packet_alloc(EMULE_PROT_EDONKEY, kOpLogin, payload, &buf, &length);
    if (ret != 0) return ret;
    BYTE_CURSOR c{buf + 6, static_cast<int32_t>(payload)};
    // Must equal the number of tags written below: the two u32 tags plus whichever of name and
    // version exist.
    const uint32_t count = (name != nullptr ? 1 : 0) + (version != nullptr ? 1 : 0) + 2;
    buf_write_bytes(&c.pos, &c.left, self->user_hash, 16);
    buf_write_u32(&c.pos, &c.left, self->client_id);
    buf_write_u16(&c.pos, &c.left, self->tcp_port);
    buf_write_u32(&c.pos, &c.left, count);
    if (name != nullptr) ret = ed2k_tag_write(name, &c);
    if (ret == 0 && version != nullptr) ret = ed2k_tag_write(version, &c);
    if (ret == 0) ret = write_u32_tag(&c, "\x20", emule_setting_enable_obfuscation() ? 0xF19 : 0x119);
    if (ret == 0) ret = write_u32_tag(&c, "\xFB", 0xC000);
    if (ret != 0) {
        pw_free(buf);
        return ret;
    }
    // Tags written shorter than their room (a u32 written in a short form).
    const uint32_t used = payload - static_cast<uint32_t>(c.left);
    // The length field at offset 1 counts the opcode but not the 5 header bytes. Without name and
    // version payload is 52; if 6 bytes stay unused, used is 46, the field holds 47 and 52 bytes
    // are sent.
    le_put_u32(buf + 1, used + 1);
    send_packet(buf, 6 + used);
    return 0;
}

// Below the limit the size is a plain u32. From the limit on, a zero u32 comes first and the u64
// follows, so 4290048000 itself already takes the 12-byte form. size_bytes must choose by the same
// test, because callers size their buffers with it.
int32_t write_size(BYTE_CURSOR* c, uint64_t size) {
    if (size < EMULE_SERVER_SIZE_32_LIMIT) return buf_write_u32(&c->pos, &c->left, static_cast<uint32_t>(size));
    int32_t ret = buf_write_u32(&c->pos, &c->left, 0);
    if (ret == 0) ret = buf_write_u64(&c->pos, &c->left, size);
    return ret;
}

uint32_t size_bytes(uint64_t size) { return size < EMULE_SERVER_SIZE_32_LIMIT ? 4 : 12; }

// ---- connection ----

void connect_next();
int32_t recv_header();

// Leaves g_srv as it is: the clean-up and the step to the next server belong to conn_closed.
void close_connection() {
    if (g_srv.conn != nullptr) emule_conn_close(g_srv.conn);
}

int32_t pause_tick(const MSG_INFO*, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT) return 0;
    // Cleared before connect_next, which would otherwise take the pause as still running and
    // return.
    g_srv.pause_timer = 0;
    if (g_srv.ready && g_srv.conn == nullptr) connect_next();
    return 0;
}

// The login goes out before the first header read is started. A failed connect is closed like a
// broken session, so conn_closed goes on to the next server.
void conn_connected(void*, int32_t status) {
    if (status != 0) {
        LOG_INFO(kLog, "server connect failed (%d)", status);
        close_connection();
        return;
    }
    if (send_login() != 0 || recv_header() != 0) close_connection();
}

void conn_sent(void*, char* buffer, uint32_t, int32_t) { pw_free(buffer); }

int32_t dispatch(const char* packet, uint32_t length);

// Runs once per completed read and switches between two phases: a header of 5 bytes, then a body
// of the length the header gave. Each successful phase starts the next read, so the session goes
// on only as long as every step succeeds.
void conn_received(void*, char*, uint32_t bytes, int32_t status) {
    if (status != 0) {
        close_connection();
        return;
    }
    if (!g_srv.reading_body) {
        if (bytes != kHeader) return close_connection();
        const auto protocol = static_cast<uint8_t>(g_srv.buffer[0]);
        // Counts the opcode and the payload, so 0 would leave no opcode and is refused below.
        const uint32_t length = le_get_u32(g_srv.buffer + 1);
        if (protocol != 0xE3 && protocol != 0xC5 && protocol != 0xD4) {
            LOG_INFO(kLog, "packet with protocol %02x: connection closed", protocol);
            return close_connection();
        }
        // The size is checked before the buffer grows for it.
        if (length == 0 || length > EMULE_SERVER_MAX_PACKET) {
            LOG_INFO(kLog, "packet of %u bytes refused", length);
            return close_connection();
        }
        // A body of 20 bytes keeps the initial 1024-byte buffer, one of 3000 bytes gets a new
        // buffer of 3000. The buffer does not shrink again during the connection.
        const uint32_t want = length > kMinBuffer ? length : kMinBuffer;
        if (want > g_srv.capacity) {
            void* mem = nullptr;
            // The new block is allocated before the old one is freed, so on failure g_srv.buffer
            // still holds a valid block for conn_closed to free. Nothing is copied, as the header
            // has already been decoded.
            if (pw_malloc(want, &mem) != 0) return close_connection();
            pw_free(g_srv.buffer);
            g_srv.buffer = static_cast<char*>(mem);
            g_srv.capacity = want;
        }
        g_srv.awaited = length;
        g_srv.reading_body = 1;
        if (emule_conn_recv(g_srv.conn, g_srv.buffer, length, 0) != 0) close_connection();
        return;
    }
    g_srv.reading_body = 0;
    const int32_t ret = dispatch(g_srv.buffer, bytes);
    if (ret != 0) {
        LOG_INFO(kLog, "server packet refused (%d)", ret);
        return close_connection();
    }
    // Handling a packet reaches into other modules, so the connection is checked again before the
    // next header is asked for.
    if (g_srv.conn != nullptr && recv_header() != 0) close_connection();
}

void conn_closed(void*) {
    // Only a session that lasted counts as a login for the pause: a server
    // that logs in and closes at once is paced like one that fails.
    if (g_srv.logged_in) {
        // Unsigned subtraction stays right when the millisecond clock wraps: a login at 0xFFFFFF00
        // and a close at 0x100 give 512 ms.
        const uint32_t lasted = pw_now_ms() - g_srv.login_ms;
        if (lasted >= g_short_session_ms) {
            g_srv.round_logged_in = 1;
            g_srv.failed_rounds = 0;
        } else {
            LOG_INFO(kLog, "server closed %u ms after the login", lasted);
        }
    }
    EMULE_CONNECTION* conn = g_srv.conn;
    // The pointer is cleared before the free, so nothing reached from emule_conn_free finds the
    // old connection in g_srv.
    g_srv.conn = nullptr;
    if (conn != nullptr) emule_conn_free(conn);
    pw_free(g_srv.buffer);
    g_srv.buffer = nullptr;
    g_srv.capacity = 0;
    g_srv.reading_body = 0;
    g_srv.logged_in = 0;
    // emule_server_uninit clears ready first, so a close during shutdown starts no new connection.
    if (g_srv.ready) connect_next();
}

void conn_error(void*, int32_t status) { LOG_DEBUG(kLog, "server connection error (%d)", status); }

const EMULE_CONN_CALLBACKS kCallbacks = {conn_connected, conn_sent, conn_received, nullptr, conn_closed, conn_error};

// Starts the header phase. Both the first read after the login and the read after each body come
// through here.
int32_t recv_header() {
    if (g_srv.conn == nullptr || g_srv.buffer == nullptr) return ERR_INVALID_ARGUMENT;
    g_srv.reading_body = 0;
    return emule_conn_recv(g_srv.conn, g_srv.buffer, kHeader, 0);
}

// Fills the connect list; false when there is nothing to connect to.
bool refill() {
    uint32_t ip = 0;
    uint16_t port = 0;
    // A server given in the settings replaces the whole list for the round, so server.met entries
    // are then not connected to, though they are still asked over UDP.
    if (emule_server_settings_server(&ip, &port) == 1) {
        if (g_srv.settings_server == nullptr) {
            void* mem = nullptr;
            if (emule_pool_alloc(EMULE_POOL_SERVER, &mem) != 0) return false;
            g_srv.settings_server = static_cast<EMULE_SERVER*>(mem);
        }
        // Filled anew each round, so a changed setting takes effect with the next round. No one
        // still uses the old contents as current, because connect_next_now clears it first.
        std::memset(g_srv.settings_server, 0, sizeof(EMULE_SERVER));
        g_srv.settings_server->ip = ip;
        g_srv.settings_server->port = port;
        list_push(&g_srv.connect_list, g_srv.settings_server);
    } else {
        for (MAP_NODE* n = g_srv.servers.header.left; n != &g_srv.servers.header; n = map_next(&g_srv.servers, n))
            list_push(&g_srv.connect_list, n->data);
    }
    return list_size(&g_srv.connect_list) > 0;
}

// Starts a connection and returns; success or failure of the connect itself arrives in
// conn_connected. When the start fails, connection and buffer are released again so that the next
// server begins from a clean state.
int32_t connect_to(EMULE_SERVER* server) {
    // Set before the connect, so emule_server_is_current already answers 1 while the connection is
    // being made.
    g_srv.current = server;
    void* mem = nullptr;
    int32_t ret = pw_malloc(kMinBuffer, &mem);
    if (ret != 0) return ret;
    g_srv.buffer = static_cast<char*>(mem);
    g_srv.capacity = kMinBuffer;
    EMULE_OBFUSCATION* obf = emule_setting_enable_obfuscation() ? &g_srv.obfuscation : nullptr;
    ret = emule_conn_create(&g_srv.conn, EMULE_CONN_TCP, obf, &kCallbacks, nullptr);
    if (ret == 0) {
        ret = emule_conn_connect(g_srv.conn, server->ip, server->port, nullptr);
        if (ret != 0) {
            emule_conn_free(g_srv.conn);
            g_srv.conn = nullptr;
        }
    }
    if (ret != 0) {
        pw_free(g_srv.buffer);
        g_srv.buffer = nullptr;
        g_srv.capacity = 0;
    }
    return ret;
}

// The next server. A round of the list in which no session outlasted the
// short-session bound after its login makes the next round wait, longer
// after each such round.
int32_t connect_next_now() {
    g_srv.current = nullptr;
    if (list_size(&g_srv.connect_list) == 0) {
        if (!refill()) return 0;
        // Judges the round that just ended, so it must be worked out before the two flags are
        // reset for the new one. In the first round round_open is still 0 and there is no pause.
        const bool failed_round = g_srv.round_open && !g_srv.round_logged_in;
        g_srv.round_open = 1;
        g_srv.round_logged_in = 0;
        if (failed_round) {
            ++g_srv.failed_rounds;
            uint32_t pause = EMULE_SERVER_PAUSE_MIN_MS;
            // One failed round gives 1000 ms, two give 2000, nine give 256000; the tenth would
            // give 512000 and is cut to 300000. The loop stops once the maximum is reached, so
            // pause cannot overflow however many rounds fail.
            for (uint32_t i = 1; i < g_srv.failed_rounds && pause < EMULE_SERVER_PAUSE_MAX_MS; ++i) pause *= 2;
            if (pause > EMULE_SERVER_PAUSE_MAX_MS) pause = EMULE_SERVER_PAUSE_MAX_MS;
            LOG_INFO(kLog, "no server kept us logged in: next round in %u ms", pause);
            // The list is already refilled here. When the timer fires, connect_next finds it
            // non-empty and goes straight to the servers without counting another round.
            return asyn_start_timer(pause_tick, 1, pause, 0, nullptr, &g_srv.pause_timer);
        }
    }
    int32_t ret = 0;
    // A server whose connection cannot even be started is skipped at once; the first that starts
    // ends the loop, and conn_closed continues with the rest of the list later.
    while (list_size(&g_srv.connect_list) > 0) {
        void* data = nullptr;
        list_pop(&g_srv.connect_list, &data);
        ret = connect_to(static_cast<EMULE_SERVER*>(data));
        if (ret == 0) return 0;
        LOG_INFO(kLog, "server connection not started (%d)", ret);
    }
    g_srv.current = nullptr;
    return ret;
}

void connect_next() {
    if (g_srv.pause_timer == 0) connect_next_now();
}

// ---- packets from the server ----

int32_t read_sources(BYTE_CURSOR* c, bool obfuscated, uint32_t server_ip, uint16_t server_port) {
    uint8_t hash[16];
    uint8_t count = 0;
    if (buf_read_bytes(&c->pos, &c->left, hash, 16) != 0 || buf_read_u8(&c->pos, &c->left, &count) != 0)
        return ERR_GENERIC;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        uint16_t port = 0;
        if (buf_read_u32(&c->pos, &c->left, &id) != 0 || buf_read_u16(&c->pos, &c->left, &port) != 0)
            return ERR_GENERIC;
        uint8_t user_hash[16];
        bool has_hash = false;
        if (obfuscated) {
            uint8_t options = 0;
            if (buf_read_u8(&c->pos, &c->left, &options) != 0) return ERR_GENERIC;
            if (options & 0x80) {
                if (buf_read_bytes(&c->pos, &c->left, user_hash, 16) != 0) return ERR_GENERIC;
                has_hash = true;
            }
        }
        // Sources are passed on as they are read, so those before a cut-off entry are kept
        // although the packet as a whole returns ERR_GENERIC.
        emule_add_source_by_hash(hash, id, port, server_ip, server_port, has_hash ? user_hash : nullptr);
    }
    return 0;
}

// Handles one packet of opcode and payload. A non-zero result makes conn_received close the
// connection, so it is returned only for packets that are too short.
int32_t dispatch(const char* packet, uint32_t length) {
    if (length == 0) return ERR_GENERIC;
    BYTE_CURSOR c{const_cast<char*>(packet) + 1, static_cast<int32_t>(length - 1)};
    // current can be null while a connection lives, after a new list was read; the sources then
    // carry 0 as their server.
    const uint32_t server_ip = g_srv.current != nullptr ? g_srv.current->ip : 0;
    const uint16_t server_port = g_srv.current != nullptr ? g_srv.current->port : 0;
    switch (static_cast<uint8_t>(packet[0])) {
        case kOpServerStatus: {
            uint32_t users = 0;
            uint32_t files = 0;
            // The counts are not kept; reading them only checks that the payload has its 8 bytes.
            if (buf_read_u32(&c.pos, &c.left, &users) != 0 || buf_read_u32(&c.pos, &c.left, &files) != 0)
                return ERR_GENERIC;
            return 0;
        }
        case kOpIdChange: {
            uint32_t id = 0;
            if (buf_read_u32(&c.pos, &c.left, &id) != 0) return ERR_GENERIC;
            uint32_t flags = 0;
            // The flags are optional: a payload of just the 4-byte id is a valid login and leaves
            // tcp_flags unchanged.
            if (c.left >= 4 && buf_read_u32(&c.pos, &c.left, &flags) == 0 && g_srv.current != nullptr)
                g_srv.current->tcp_flags = flags;
            // Only the first ID change of a connection sets the time, so a repeated one does not
            // make a long session look short in conn_closed.
            if (!g_srv.logged_in) g_srv.login_ms = pw_now_ms();
            g_srv.logged_in = 1;
            LOG_INFO(kLog, "logged in, client id %u", id);
            emule_set_client_id(id);
            return 0;
        }
        case kOpFoundSources:
            return read_sources(&c, false, server_ip, server_port);
        case kOpFoundSourcesObfu:
            return read_sources(&c, true, server_ip, server_port);
        default:
            // Other opcodes are ignored and the connection stays open.
            return 0;
    }
}

}  // namespace

// The source outlives emule_server_init and emule_server_uninit; null brings back the default
// folder.
int32_t emule_server_set_path_source(OZR_SYSTEM_PATH_FN fn) {
    g_path_source = fn;
    return 0;
}

int32_t emule_server_init(void) {
    if (g_srv.ready) emule_server_uninit();
    // A list may have been read before init, as emule_server_read_met_data works without it; such
    // a list is dropped here.
    clear_set(servers());
    list_init(&g_srv.connect_list);
    g_srv.current = nullptr;
    g_srv.conn = nullptr;
    g_srv.buffer = nullptr;
    g_srv.capacity = 0;
    g_srv.logged_in = 0;
    g_srv.failed_rounds = 0;
    g_srv.round_open = 0;
    g_srv.round_logged_in = 0;
    g_srv.pause_timer = 0;
    emule_obfuscation_init(&g_srv.obfuscation);
    g_srv.ready = true;
    const int32_t met = emule_server_read_met();
    // An unreadable list does not stop the start, since the settings may name a server.
    if (met != 0) LOG_WARN(kLog, "server.met not read (%d)", met);
    return connect_next_now();
}

int32_t emule_server_uninit(void) {
    if (!g_srv.ready) return 0;
    // Cleared first, so that neither pause_tick nor conn_closed can start a connection while the
    // rest is taken down.
    g_srv.ready = false;
    if (g_srv.pause_timer != 0) asyn_cancel_timer(g_srv.pause_timer);
    g_srv.pause_timer = 0;
    if (g_srv.conn != nullptr) {
        emule_conn_free(g_srv.conn);
        g_srv.conn = nullptr;
    }
    pw_free(g_srv.buffer);
    g_srv.buffer = nullptr;
    g_srv.capacity = 0;
    g_srv.logged_in = 0;
    g_srv.current = nullptr;
    // The list holds pointers to records of the set, so it is emptied before clear_set frees them.
    list_clear(&g_srv.connect_list);
    clear_set(servers());
    if (g_srv.settings_server != nullptr) free_server(g_srv.settings_server);
    g_srv.settings_server = nullptr;
    return 0;
}

// Loads the file whole and parses it from memory. A folder that is not known and a file that
// cannot be opened both count as no list and return 0 with the set unchanged.
int32_t emule_server_read_met(void) {
    char path[1100];
    if (!met_path(path, sizeof(path))) return 0;
    // O_NOFOLLOW makes the open fail when server.met itself is a symbolic link, which then counts
    // as no list.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return 0;  // no list
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMetMaxBytes)) {
        ::close(fd);
        return EMULE_SERVER_ERR_BAD_MET;
    }
    const auto size = static_cast<uint32_t>(st.st_size);
    if (size == 0) {
        ::close(fd);
        return 0;
    }
    void* mem = nullptr;
    int32_t ret = pw_malloc(size, &mem);
    if (ret != 0) {
        ::close(fd);
        return ret;
    }
    uint32_t got = 0;
    // read may return fewer bytes than asked or be interrupted by a signal, hence the loop. If the
    // file shrank after fstat, read returns 0 early and the short image is refused below.
    while (got < size) {
        const ssize_t n = ::read(fd, static_cast<char*>(mem) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<uint32_t>(n);
    }
    ::close(fd);
    ret = got == size ? emule_server_read_met_data(static_cast<char*>(mem), size) : EMULE_SERVER_ERR_BAD_MET;
    pw_free(mem);
    return ret;
}

int32_t emule_server_read_met_data(const char* data, uint32_t length) {
    if (data == nullptr || length == 0) return 0;
    SET fresh;
    set_init(&fresh, compare_servers);
    const int32_t ret = read_met(data, length, &fresh);
    if (ret != 0) {
        clear_set(&fresh);
        return ret;
    }
    // The new list replaces the old one only when the whole file was read.
    if (g_srv.ready) list_clear(&g_srv.connect_list);
    // current may point into the old set, which is about to be freed. The settings' record is not
    // part of the set and stays valid. An open connection goes on either way.
    if (g_srv.current != nullptr && g_srv.current != g_srv.settings_server) g_srv.current = nullptr;
    clear_set(servers());
    // Only the record pointers move to the main set; set_clear on fresh then leaves the records
    // alone.
    for (MAP_NODE* n = fresh.header.left; n != &fresh.header; n = map_next(&fresh, n)) set_insert(servers(), n->data);
    set_clear(&fresh);
    return 0;
}

uint32_t emule_server_count(void) { return set_size(servers()); }

// The pointer belongs to the set and is valid only until the list is replaced or the module stops.
EMULE_SERVER* emule_server_find(uint32_t ip) {
    EMULE_SERVER key{};
    key.ip = ip;
    void* found = nullptr;
    return set_find(servers(), &key, &found) == 0 ? static_cast<EMULE_SERVER*>(found) : nullptr;
}

int32_t emule_server_build_tcp_query(const uint8_t hash[16], uint64_t size, int32_t obfuscated, char** buf,
                                     uint32_t* length) {
    if (hash == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t ret = emule_packet_alloc(EMULE_PROT_EDONKEY, obfuscated ? kOpGetSourcesObfu : kOpGetSources,
                                           16 + size_bytes(size), buf, length);
    if (ret != 0) return ret;
    // The payload starts after the 6 bytes of protocol, length and opcode, and takes 20 bytes, or
    // 28 for a size in the long form.
    BYTE_CURSOR c{*buf + 6, static_cast<int32_t>(16 + size_bytes(size))};
    buf_write_bytes(&c.pos, &c.left, hash, 16);
    return write_size(&c, size);
}

int32_t emule_server_build_udp_query(const uint8_t hash[16], uint64_t size, uint32_t udp_flags, char** buf,
                                     uint32_t* length) {
    if (hash == nullptr || buf == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    const bool v2 = (udp_flags & 0x20) != 0;
    // A datagram has no length field: protocol and opcode, then the hash, and the size only with
    // flag 0x20. That makes 18 bytes without the flag, and 22 or 30 with it.
    const uint32_t total = 2 + 16 + (v2 ? size_bytes(size) : 0);
    void* mem = nullptr;
    const int32_t ret = pw_malloc(total, &mem);
    if (ret != 0) return ret;
    auto* p = static_cast<char*>(mem);
    p[0] = static_cast<char>(EMULE_PROT_EDONKEY);
    p[1] = static_cast<char>(v2 ? kOpUdpGetSources2 : kOpUdpGetSources);
    BYTE_CURSOR c{p + 2, static_cast<int32_t>(total - 2)};
    buf_write_bytes(&c.pos, &c.left, hash, 16);
    if (v2) write_size(&c, size);
    *buf = p;
    *length = total;
    return 0;
}

int32_t emule_server_query_sources(const uint8_t hash[16], uint64_t size) {
    if (hash == nullptr) return ERR_INVALID_ARGUMENT;
    // Before init the set's header may not be set up, so the walk below depends on this test.
    if (!g_srv.ready || !emule_setting_enable_server()) return 0;
    char* buf = nullptr;
    uint32_t len = 0;
    if (g_srv.logged_in && g_srv.conn != nullptr &&
        emule_server_build_tcp_query(hash, size, emule_setting_enable_obfuscation(), &buf, &len) == 0)
        send_packet(buf, len);
    // Only set records are asked over UDP; a server known just from the settings gets the TCP
    // query alone.
    for (MAP_NODE* n = g_srv.servers.header.left; n != &g_srv.servers.header; n = map_next(&g_srv.servers, n)) {
        auto* s = static_cast<EMULE_SERVER*>(n->data);
        if (emule_server_build_udp_query(hash, size, s->udp_flags, &buf, &len) == 0)
            emule_udp_send(buf, len, s->ip, udp_port(s), 1);
    }
    return 0;
}

// 0 means the packet was built and passed to send_packet, which does not report a failed send.
int32_t emule_server_callback_request(uint32_t client_id) {
    if (!g_srv.ready || !g_srv.logged_in || g_srv.conn == nullptr) return ERR_GENERIC;
    char* buf = nullptr;
    uint32_t len = 0;
    const int32_t ret = emule_packet_alloc(EMULE_PROT_EDONKEY, kOpCallbackRequest, 4, &buf, &len);
    if (ret != 0) return ret;
    le_put_u32(buf + 6, client_id);
    send_packet(buf, len);
    return 0;
}

int32_t emule_server_is_current(uint32_t ip, uint16_t port) {
    return g_srv.current != nullptr && g_srv.current->ip == ip && g_srv.current->port == port ? 1 : 0;
}

// Either pointer may be null. The result is 0 in all cases, so callers tell a missing server by
// the zero ip and port.
int32_t emule_server_get_current(uint32_t* ip, uint16_t* port) {
    const bool have = g_srv.ready && emule_setting_enable_server() && g_srv.current != nullptr;
    if (ip != nullptr) *ip = have ? g_srv.current->ip : 0;
    if (port != nullptr) *port = have ? g_srv.current->port : 0;
    return 0;
}

int32_t emule_server_is_logged_in(void) { return g_srv.logged_in ? 1 : 0; }

int32_t emule_server_on_udp_answer(const char* data, uint32_t length, uint32_t ip, uint16_t port) {
    if (data == nullptr || length == 0) return ERR_INVALID_ARGUMENT;
    // Only a listed server (every one is asked) answers, from the port it is asked at.
    const EMULE_SERVER* server = emule_server_find(ip);
    // A server listed with port 4661 is asked at 4665, so an answer from any other port is dropped
    // with 0, not as an error.
    if (server == nullptr || port != udp_port(server)) return 0;
    if (static_cast<uint8_t>(data[0]) != kOpUdpFoundSources) return 0;
    BYTE_CURSOR c{const_cast<char*>(data) + 1, static_cast<int32_t>(length - 1)};
    return read_sources(&c, false, 0, 0);
}

// Works on the live state: an ID change passed in here marks the module as logged in even without
// a connection.
int32_t emule_server_dispatch(const char* packet, uint32_t length) {
    if (packet == nullptr) return ERR_INVALID_ARGUMENT;
    return dispatch(packet, length);
}

// Used when the next connection closes, and kept across init and uninit.
void emule_server_test_set_short_session_ms(uint32_t ms) { g_short_session_ms = ms; }
