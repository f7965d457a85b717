// The eD2k/eMule client protocol of an eMule pipe.
#include "engine/p2p/emule_peer.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>
#include <algorithm>
#include <vector>

#include "engine/kernel/data_buffer.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/p2p/dk.h"
#include "engine/p2p/ed2k_tag.h"
#include "engine/p2p/emule_data_manager.h"
#include "engine/p2p/emule_module.h"
#include "engine/p2p/emule_pipe.h"
#include "engine/p2p/emule_server.h"
#include "engine/p2p/emule_setting.h"
#include "engine/p2p/emule_udp.h"
#include "engine/runtime/asyn.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_thread.h"
#include "platform/log.h"

namespace {

// Speaks the eD2k/eMule client protocol over one peer connection: it frames and sends packets,
// parses what arrives and moves file data into the pipe's unit buffers. Receiving is a chain in
// which one read is outstanding at a time: a 6-byte header, then the body or the head of a data
// block, then the block's bytes, then the next header. Handlers return 0 to go on, while another
// value fails the pipe. All connections share one module-wide limit on large sends, and uploads
// refused by it wait in a queue that completed sends drain. A released connection drops its pipe
// first and is freed only once its transport has closed, which may wait for a last goodbye packet.
constexpr const char* kLog = "emule_peer";
constexpr uint32_t kHeader = 6;         // protocol, length, opcode
constexpr uint32_t kPartHeader32 = 24;  // hash, u32 start, u32 end
constexpr uint32_t kPartHeader64 = 32;  // hash, u64 start, u64 end
// Small completions tolerated in a row while the large list stays full; the 101st triggers the
// reset in limit_done.
constexpr uint32_t kSmallStreakMax = 100;

// Byte size of one range unit; range indexes are multiplied by it to get file offsets.
uint64_t unit() { return range_unit_size(); }

// ---- send limit (module-wide) ----

struct SendLimit {
    LIST large;    // buffers over 1,024 bytes in flight
    LIST waiting;  // EMULE_UPLOAD records refused, oldest first
    // Counts completions not found in the large list while that list is full. Any other completion
    // puts it back to 0.
    uint32_t small_streak = 0;
    bool ready = false;
};
// One instance for all peer connections, so a large send finishing on one connection can wake an
// upload waiting on another.
SendLimit g_limit;

// The lists need list_init before use, so each entry point that touches them calls this first; the
// flag makes later calls do nothing and keeps the entries.
void limit_ready() {
    if (g_limit.ready) return;
    list_init(&g_limit.large);
    list_init(&g_limit.waiting);
    g_limit.ready = true;
}

// Reserves a slot for a send. Buffers up to EMULE_LARGE_SEND bytes pass without being recorded; a
// larger one is remembered by its address, so each successful take must be matched by limit_done
// with the same pointer once the send ends or fails. False means that the limit is reached or the
// entry could not be stored, and the caller still owns the buffer.
bool limit_take(char* buffer, uint32_t length) {
    limit_ready();
    if (length <= EMULE_LARGE_SEND) return true;
    if (list_size(&g_limit.large) >= EMULE_LARGE_SENDS_MAX) return false;
    return list_push(&g_limit.large, buffer) == 0;
}

// A send came back: the count and the waiting uploads.
void limit_done(char* buffer) {
    limit_ready();
    bool was_large = false;
    // The address alone tells large from small here, because the length is not passed in. A small
    // buffer is simply not found.
    for (LIST_NODE* n = g_limit.large.sentinel.next; n != &g_limit.large.sentinel; n = n->next) {
        if (n->data == buffer) {
            list_erase(&g_limit.large, n);
            was_large = true;
            break;
        }
    }
    if (!was_large && list_size(&g_limit.large) >= EMULE_LARGE_SENDS_MAX) {
        // Small sends complete while the count stays full: after more than
        // 100 in a row the count is taken to be stuck and starts again.
        if (++g_limit.small_streak > kSmallStreakMax) {
            LOG_WARN(kLog, "send limit stuck: count reset");
            list_clear(&g_limit.large);
            g_limit.small_streak = 0;
        }
    } else {
        g_limit.small_streak = 0;
    }
    // Wakes the oldest waiting uploads while there is room. A continued upload may send at once
    // and take the slot, so both conditions are tested again on every turn.
    while (list_size(&g_limit.waiting) > 0 && list_size(&g_limit.large) < EMULE_LARGE_SENDS_MAX) {
        void* data = nullptr;
        list_pop(&g_limit.waiting, &data);
        auto* upload = static_cast<EMULE_UPLOAD*>(data);
        // Cleared before the upload continues, because the continued upload may be refused again
        // and emule_send_limit_wait ignores a record still marked as waiting.
        upload->waiting = 0;
        emule_upload_continue(upload);
    }
}

// ---- small helpers ----

EMULE_DATA_MANAGER* dm_of(const EMULE_PIPE* pipe) { return static_cast<EMULE_DATA_MANAGER*>(pipe->base.data_owner); }

// The peer's capability word from its hello tags. It is 0 when the tag is missing or not a 32-bit
// number, for instance before the hello answer was read, and every version taken from it is then 0
// too.
uint32_t misc1_of(EMULE_PIPE* pipe) {
    const ED2K_TAG* t = ed2k_tag_list_find(&pipe->hello_tags, "\xFA");
    return ed2k_tag_is_u32(t) ? static_cast<uint32_t>(t->value.number) : 0;
}

// Compares 16 raw bytes, so the caller must first have checked that the reader really delivered
// them.
bool hash_is_ours(EMULE_PIPE* pipe, const char* hash) {
    return std::memcmp(hash, emule_data_manager_get_ed2k_hash(dm_of(pipe)), 16) == 0;
}

// Reports a failure to the pipe. After a release the pipe pointer is null and late errors end here
// without effect.
void fail(EMULE_PEER_CONNECTION* pc, int32_t code) {
    if (pc->pipe != nullptr) emule_pipe_fail(pc->pipe, code);
}

// True while the connection may still work for its pipe. Calls into the pipe or the data manager
// can fail or release it, so code that goes on after such a call asks again.
bool usable(EMULE_PEER_CONNECTION* pc) {
    return pc->pipe != nullptr && !pc->closing && pc->pipe->base.state != PIPE_STATE_FAILED;
}

// Sends a packet the builder made; small ones always, large ones through
// the limit (refused ones are dropped: only uploads wait).
void send_packet(EMULE_PEER_CONNECTION* pc, char* buf, uint32_t length) {
    if (buf == nullptr) return;
    if (!limit_take(buf, length)) {
        pw_free(buf);
        return;
    }
    if (emule_conn_send(pc->connection, buf, length) != 0) {
        // The slot taken above has to be returned here, since no completion is expected for a send
        // that did not start.
        limit_done(buf);
        pw_free(buf);
    }
}

// The own file's part bitmap: its bit count and bytes.
void own_bitmap(EMULE_PIPE* pipe, uint32_t* bits, const uint8_t** bytes) {
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    *bits = bitmap_bit_count(&dm->part_bitmap);
    *bytes = bitmap_bytes(&dm->part_bitmap);
}

// ---- packet builders ----

char* build(uint8_t protocol, uint8_t opcode, uint32_t payload, uint32_t* length, BYTE_CURSOR* c) {
    // Allocates a frame and sets the cursor just behind its 6-byte header with exactly the payload
    // size left. The caller must fill the whole payload and owns the buffer until send_packet;
    // null means that nothing was allocated.
    char* buf = nullptr;
    if (emule_packet_alloc(protocol, opcode, payload, &buf, length) != 0) return nullptr;
    c->pos = buf + kHeader;
    c->left = static_cast<int32_t>(payload);
    return buf;
}

// Covers the requests whose payload is just the file hash: 16 bytes of payload make a frame of 22
// bytes.
void send_hash_only(EMULE_PEER_CONNECTION* pc, uint8_t protocol, uint8_t opcode) {
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(protocol, opcode, 16, &len, &c);
    if (buf == nullptr) return;
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm_of(pc->pipe)), 16);
    send_packet(pc, buf, len);
}

// The layout follows the version the peer announced: hash only at 0, the own part bitmap from 1,
// and a further 16-bit field, sent as 0, from 2. With 20 bits the bitmap takes (20 + 7) / 8 = 3
// bytes, so version 2 gives a payload of 16 + 2 + 3 + 2 = 23. on_request_file_name reads the same
// layout in the other direction.
void send_request_file_name(EMULE_PEER_CONNECTION* pc) {
    const uint32_t version = emule_peer_extended_request_version(misc1_of(pc->pipe));
    uint32_t bits = 0;
    const uint8_t* bytes = nullptr;
    own_bitmap(pc->pipe, &bits, &bytes);
    const uint32_t nbytes = (bits + 7) / 8;
    uint32_t payload = 16;
    // The size must grow under the same version tests as the writes below, or the frame would
    // carry unwritten bytes or run short.
    if (version >= 1) payload += 2 + nbytes;
    if (version >= 2) payload += 2;
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(EMULE_PROT_EDONKEY, OP_REQUEST_FILENAME, payload, &len, &c);
    if (buf == nullptr) return;
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm_of(pc->pipe)), 16);
    if (version >= 1) {
        buf_write_u16(&c.pos, &c.left, static_cast<uint16_t>(bits));
        if (nbytes > 0) buf_write_bytes(&c.pos, &c.left, bytes, static_cast<int32_t>(nbytes));
    }
    if (version >= 2) buf_write_u16(&c.pos, &c.left, 0);
    send_packet(pc, buf, len);
}

// Sends the bitmap with its bit count whatever version the peer has; on_file_status is the
// receiving side of the same layout.
void send_file_status(EMULE_PEER_CONNECTION* pc) {
    uint32_t bits = 0;
    const uint8_t* bytes = nullptr;
    own_bitmap(pc->pipe, &bits, &bytes);
    const uint32_t nbytes = (bits + 7) / 8;
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(EMULE_PROT_EDONKEY, OP_FILE_STATUS, 16 + 2 + nbytes, &len, &c);
    if (buf == nullptr) return;
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm_of(pc->pipe)), 16);
    buf_write_u16(&c.pos, &c.left, static_cast<uint16_t>(bits));
    if (nbytes > 0) buf_write_bytes(&c.pos, &c.left, bytes, static_cast<int32_t>(nbytes));
    send_packet(pc, buf, len);
}

void send_hashset_answer(EMULE_PEER_CONNECTION* pc) {
    const uint8_t* hashes = nullptr;
    uint32_t size = 0;
    emule_data_manager_get_part_hashes(dm_of(pc->pipe), &hashes, &size);
    // Without part hashes the request stays unanswered, rather than being answered with an empty
    // set.
    if (hashes == nullptr || size == 0) return;
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(EMULE_PROT_EDONKEY, OP_HASHSET_ANSWER, 16 + 2 + size, &len, &c);
    if (buf == nullptr) return;
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm_of(pc->pipe)), 16);
    // The count is in hashes, not bytes: 48 bytes of hashes are announced as 3 and make a payload
    // of 16 + 2 + 48 = 66.
    buf_write_u16(&c.pos, &c.left, static_cast<uint16_t>(size / 16));
    buf_write_bytes(&c.pos, &c.left, hashes, static_cast<int32_t>(size));
    send_packet(pc, buf, len);
}

void send_file_name_answer(EMULE_PEER_CONNECTION* pc) {
    const char* name = nullptr;
    file_info_get_file_name(&dm_of(pc->pipe)->file, &name);
    // A file without a name yet is answered with length 0 and no name bytes.
    const uint32_t n = name != nullptr ? static_cast<uint32_t>(std::strlen(name)) : 0;
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(EMULE_PROT_EDONKEY, OP_REQ_FILENAME_ANSWER, 16 + 2 + n, &len, &c);
    if (buf == nullptr) return;
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm_of(pc->pipe)), 16);
    buf_write_u16(&c.pos, &c.left, static_cast<uint16_t>(n));
    if (n > 0) buf_write_bytes(&c.pos, &c.left, name, static_cast<int32_t>(n));
    send_packet(pc, buf, len);
}

void send_emule_info_answer(EMULE_PEER_CONNECTION* pc) {
    ED2K_TAG_LIST tags;
    ed2k_tag_list_init(&tags);
    const struct {
        const char* name;
        uint32_t value;
    } values[] = {{"\x20", 0}, {"\x21", emule_udp_get_port()}, {"\x23", 4}, {"\x24", 1}, {"\x25", 2}, {"\x27", 0}};
    for (const auto& v : values) {
        ED2K_TAG* t = nullptr;
        // The list owns a tag once it was added; a tag it refused must be destroyed here. A tag
        // that fails is left out, and the size taken below counts only what the list holds.
        if (ed2k_tag_new_u32(&t, v.name, v.value) == 0 && ed2k_tag_list_add(&tags, t) != 0) ed2k_tag_destroy(t);
    }
    uint32_t len = 0;
    BYTE_CURSOR c{};
    // The payload is the two fixed bytes below plus the tags, measured after the list is complete
    // so that the size matches what gets written.
    char* buf = build(EMULE_PROT_EMULE, OP_EMULE_INFO_ANSWER, 2 + ed2k_tag_list_size(&tags), &len, &c);
    if (buf != nullptr) {
        buf_write_u8(&c.pos, &c.left, 0x48);
        buf_write_u8(&c.pos, &c.left, 1);
        if (ed2k_tag_list_write(&tags, &c) == 0) {
            send_packet(pc, buf, len);
        } else {
            pw_free(buf);
        }
    }
    // Runs on every path, also when no packet could be built, and destroys the tags together with
    // the list.
    ed2k_tag_list_clear(&tags, 1);
}

// Asks for the bytes from start up to, but not including, end. The packet has room for three
// blocks, so wide needs 6 * 8 = 48 bytes after the hash and narrow 6 * 4 = 24. Narrow cuts the
// offsets to 32 bits, so the caller must choose wide when end does not fit.
void send_request_parts(EMULE_PEER_CONNECTION* pc, uint64_t start, uint64_t end, bool wide) {
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = wide ? build(EMULE_PROT_EMULE, OP_REQUEST_PARTS_I64, 16 + 48, &len, &c)
                     : build(EMULE_PROT_EDONKEY, OP_REQUEST_PARTS, 16 + 24, &len, &c);
    if (buf == nullptr) return;
    buf_write_bytes(&c.pos, &c.left, emule_data_manager_get_ed2k_hash(dm_of(pc->pipe)), 16);
    // All three starts come before the three ends, so the one real block sits in places 0 and 3
    // and the other two are empty (0 to 0).
    const uint64_t pairs[6] = {start, 0, 0, end, 0, 0};
    for (uint64_t v : pairs) {
        if (wide) {
            buf_write_u64(&c.pos, &c.left, v);
        } else {
            buf_write_u32(&c.pos, &c.left, static_cast<uint32_t>(v));
        }
    }
    send_packet(pc, buf, len);
}

// ---- reading packets ----

void read_header(EMULE_PEER_CONNECTION* pc);
// Declared early because a finished block leads back to the next header while a header leads on to
// data, and the retry timer also re-enters here.
void receive_data(EMULE_PEER_CONNECTION* pc);

// Makes room for the needed bytes and keeps the recv_bytes already received. The buffer never
// shrinks and starts at 1,024 bytes or more, so small packets do not reallocate. Growing moves it:
// pointers or a Reader into the old buffer are dead afterwards. On failure the old buffer stays in
// place.
int32_t grow_buffer(EMULE_PEER_CONNECTION* pc, uint32_t needed) {
    if (needed <= pc->recv_capacity) return 0;
    const uint32_t capacity = needed > 1024 ? needed : 1024;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(capacity, &mem);
    if (ret != 0) return ret;
    if (pc->recv_bytes > 0) std::memcpy(mem, pc->recv_buffer, pc->recv_bytes);
    pw_free(pc->recv_buffer);
    pc->recv_buffer = static_cast<char*>(mem);
    pc->recv_capacity = capacity;
    return 0;
}

// Starts the next frame. Setting recv_bytes to 0 also marks the state, as cb_received takes a
// completion that finds 0 there for a header and any other for a body. It must therefore run only
// when the previous frame is fully handled.
void read_header(EMULE_PEER_CONNECTION* pc) {
    if (!usable(pc)) return;
    pc->recv_bytes = 0;
    int32_t ret = grow_buffer(pc, kHeader);
    if (ret == 0) ret = emule_conn_recv(pc->connection, pc->recv_buffer, kHeader, 0);
    if (ret != 0) fail(pc, ret);
}

// The rest of a packet whose header is in the buffer.
void read_more(EMULE_PEER_CONNECTION* pc, uint32_t bytes) {
    int32_t ret = grow_buffer(pc, pc->recv_bytes + bytes);
    // Kind 0, so the completion arrives in cb_received; the bytes are appended behind the header,
    // which on_body reads again for protocol and opcode.
    if (ret == 0) ret = emule_conn_recv(pc->connection, pc->recv_buffer + pc->recv_bytes, bytes, 0);
    if (ret != 0) fail(pc, ret);
}

// ---- handlers ----

// A packet's fields, read with the byte cursor's sticky reader; a field
// past the packet's end makes the status ERR_CURSOR_SHORT.
struct Reader : ByteReader {
    using ByteReader::ByteReader;
    // Because a failed read sticks, a handler can read several fields and ask once, but it must
    // ask before using a pointer that bytes() returned.
    int32_t status() const { return ok ? 0 : ERR_CURSOR_SHORT; }
    // The bytes left, 0 once a read failed.
    uint32_t remaining() const { return ok && left > 0 ? static_cast<uint32_t>(left) : 0; }
};

// The fields after the 6-byte header of the frame in the receive buffer.
Reader frame_fields(const EMULE_PEER_CONNECTION* pc) {
    return Reader(pc->recv_buffer + kHeader, pc->recv_bytes > kHeader ? pc->recv_bytes - kHeader : 0);
}

// The peer's part status becomes its ranges.
int32_t take_part_status(EMULE_PEER_CONNECTION* pc, Reader* r) {
    DATA_PIPE* base = &pc->pipe->base;
    RANGE_LIST ranges;
    range_list_init(&ranges);
    uint32_t used = 0;
    const uint32_t left = r->remaining();
    const int32_t ret =
        emule_part_status_to_ranges(emule_data_manager_get_file_size(dm_of(pc->pipe)), r->pos, left, &used, &ranges);
    if (ret == 0) {
        // The decoder worked on the raw position, so the reader is moved past the consumed bytes
        // here; on_request_file_name still reads a field behind them.
        r->bytes(used);
        range_list_clear(&base->have_ranges);
        range_list_add_list(&base->have_ranges, &ranges);
        // The assigned ranges are brought up to date once the peer's ranges have changed.
        data_pipe_remove_downloaded_from_assigned(base);
    }
    range_list_clear(&ranges);
    return ret;
}

// Reads hash, id, port, tags and server address. The plain fields are stored only after the last
// read succeeded, while the tag list is replaced during parsing. The hash pointer stays good
// throughout because nothing here grows the receive buffer. A complete answer starts the file
// exchange with a name request and a file id, plus a source request if that is enabled.
int32_t on_hello_answer(EMULE_PEER_CONNECTION* pc, Reader* r) {
    EMULE_PIPE* pipe = pc->pipe;
    const char* hash = r->bytes(16);
    const uint32_t id = r->u32();
    const uint16_t port = r->u16();
    if (r->status() != 0) return r->status();
    // Emptied first, so that a repeated hello answer does not leave old tags among the new ones.
    ed2k_tag_list_clear(&pipe->hello_tags, 1);
    BYTE_CURSOR tags{r->pos, r->left};
    int32_t ret = ed2k_tag_list_read(&pipe->hello_tags, &tags);
    // The tag reader moved its own cursor; copying it back lets the server fields be read from
    // right behind the tags.
    r->pos = tags.pos;
    r->left = tags.left;
    if (ret != 0) return ret;
    const uint32_t server_ip = r->u32();
    const uint16_t server_port = r->u16();
    if (r->status() != 0) return r->status();
    std::memcpy(pipe->user_hash, hash, 16);
    pipe->client_id = id;
    pipe->tcp_port = port;
    pipe->server_ip = server_ip;
    pipe->server_port = server_port;
    const ED2K_TAG* ports = ed2k_tag_list_find(&pipe->hello_tags, "\xF9");
    if (ed2k_tag_is_u32(ports)) {
        // One 32-bit tag packs two ports, the low half for UDP and the high half for Kad:
        // 0x1F901F91 gives UDP port 0x1F91 = 8081 and Kad port 0x1F90 = 8080.
        pipe->udp_port = static_cast<uint16_t>(ports->value.number & 0xFFFF);
        pipe->kad_udp_port = static_cast<uint16_t>((ports->value.number >> 16) & 0xFFFF);
    }
    // The id is handed over as the node's address, which only a high id can serve as; a low id is
    // a number given out by a server.
    if (emule_setting_enable_kad() && id >= EMULE_HIGH_ID && pipe->kad_udp_port != 0) {
        const ED2K_TAG* misc2 = ed2k_tag_list_find(&pipe->hello_tags, "\xFE");
        const uint32_t kad_version = ed2k_tag_is_u32(misc2) ? static_cast<uint32_t>(misc2->value.number & 0x0F) : 0;
        dk_add_kad_node(id, pipe->kad_udp_port, kad_version);
    }
    send_request_file_name(pc);
    send_hash_only(pc, EMULE_PROT_EDONKEY, OP_SET_REQ_FILE_ID);
    if (emule_setting_enable_source_exchange()) send_hash_only(pc, EMULE_PROT_EMULE, OP_REQUEST_SOURCES);
    return 0;
}

// Subtracts what has been received from a copy of the peer's ranges, leaving the pipe's own list
// untouched. If the peer has units 0 to 9 and all ten are here already, nothing remains and the
// answer is false.
bool peer_has_news(EMULE_PIPE* pipe) {
    RANGE_LIST news;
    range_list_init(&news);
    range_list_add_list(&news, &pipe->base.have_ranges);
    range_list_delete_list(&news, emule_data_manager_get_received_ranges(dm_of(pipe)));
    const bool any = range_list_size(&news) > 0;
    range_list_clear(&news);
    return any;
}

int32_t on_file_status(EMULE_PEER_CONNECTION* pc, Reader* r) {
    EMULE_PIPE* pipe = pc->pipe;
    const char* hash = r->bytes(16);
    if (r->status() != 0) return r->status();
    // A status for another file fails the pipe before any of its ranges are taken.
    if (!hash_is_ours(pipe, hash)) return ERR_GENERIC;
    const int32_t ret = take_part_status(pc, r);
    if (ret != 0) return ret;
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    const bool has_data = range_list_size(&pipe->base.have_ranges) > 0;
    // Hashes are asked for only while they are missing, and the part hashes only from a peer that
    // has some data itself.
    if (!emule_data_manager_has_part_hashes(dm) && has_data) send_hash_only(pc, EMULE_PROT_EDONKEY, OP_HASHSET_REQUEST);
    if (!emule_data_manager_has_aich_hash(dm)) send_hash_only(pc, EMULE_PROT_EMULE, OP_AICH_FILE_HASH_REQ);
    // Only a pipe in the connected state asks for an upload slot, so a later status does not ask
    // again once the pipe is choked or downloading.
    if (pipe->base.state == PIPE_STATE_CONNECTED && peer_has_news(pipe))
        send_hash_only(pc, EMULE_PROT_EDONKEY, OP_START_UPLOAD_REQ);
    return 0;
}

int32_t on_hashset_answer(EMULE_PEER_CONNECTION* pc, Reader* r) {
    const char* hash = r->bytes(16);
    const uint16_t count = r->u16();
    if (r->status() != 0) return r->status();
    if (!hash_is_ours(pc->pipe, hash)) return ERR_GENERIC;
    // The size comes from the bytes really present; the announced count is used for the log line
    // only. A refused set does not fail the pipe.
    const uint32_t size = r->remaining();
    // A hash set that is not the file's is not taken (the data manager checks it).
    if (emule_data_manager_set_part_hashes(dm_of(pc->pipe), reinterpret_cast<const uint8_t*>(r->pos), size) != 0)
        LOG_INFO(kLog, "hash set of %u hashes refused", count);
    return 0;
}

int32_t on_request_file_name(EMULE_PEER_CONNECTION* pc, Reader* r) {
    const uint32_t version = emule_peer_extended_request_version(misc1_of(pc->pipe));
    if (version == 0) return 0;
    const char* hash = r->bytes(16);
    if (r->status() != 0) return r->status();
    if (!hash_is_ours(pc->pipe, hash)) return ERR_GENERIC;
    const int32_t ret = take_part_status(pc, r);
    if (ret != 0) return ret;
    // From version 2 a further 16-bit field follows the bitmap. It is read only so that a packet
    // too short to hold it fails.
    if (version >= 2) r->u16();
    if (r->status() != 0) return r->status();
    send_file_name_answer(pc);
    return 0;
}

int32_t on_file_name_answer(EMULE_PEER_CONNECTION* pc, Reader* r) {
    const char* hash = r->bytes(16);
    const uint16_t n = r->u16();
    r->bytes(n);  // the peer's name for the file: not used
    if (r->status() != 0) return r->status();
    const uint8_t* ours = emule_data_manager_get_ed2k_hash(dm_of(pc->pipe));
    // Compares the hash byte by byte and returns the first difference. Any value other than 0
    // makes the caller fail the pipe, so an answer about another file ends it.
    for (int i = 0; i < 16; ++i) {
        const int diff = static_cast<uint8_t>(hash[i]) - ours[i];
        if (diff != 0) return diff;
    }
    return 0;
}

// Shared by both protocols' rank packets: the pipe becomes choked, remembers when the rank came
// and joins the queue list.
int32_t on_queue_rank(EMULE_PEER_CONNECTION* pc, uint32_t rank) {
    EMULE_PIPE* pipe = pc->pipe;
    pipe->queue_rank = rank;
    emule_pipe_set_state(pipe, PIPE_STATE_CHOKED);
    pw_time(&pipe->queue_time);
    emule_queue_list_add(pipe);
    return 0;
}

// Called once for each source by emule_source_exchange_read. The record lives only for the
// duration of the call, and its hash is passed on only if the layout carried one.
void on_sx_source(void* user, const EMULE_SX_SOURCE* s) {
    auto* pipe = static_cast<EMULE_PIPE*>(user);
    EMULE_DATA_MANAGER* dm = dm_of(pipe);
    emule_task_add_peer(dm->task, s->client_id, s->port, s->server_ip, s->server_port,
                        s->has_user_hash ? s->user_hash : nullptr);
}

int32_t on_request_parts(EMULE_PEER_CONNECTION* pc, Reader* r, bool wide) {
    const char* hash = r->bytes(16);
    uint64_t starts[3], ends[3];
    // Three starts, then three ends, the order send_request_parts writes. All six must be present
    // even when fewer blocks are wanted.
    for (uint64_t& v : starts) v = wide ? r->u64() : r->u32();
    for (uint64_t& v : ends) v = wide ? r->u64() : r->u32();
    if (r->status() != 0) return r->status();
    if (!hash_is_ours(pc->pipe, hash)) return ERR_GENERIC;
    // A request from a peer without an upload slot is passed over and does not count as an error.
    if (pc->pipe->upload == nullptr) return 0;
    return emule_upload_request(pc->pipe, starts, ends);
}

// Handles one complete frame. A result other than 0 fails the pipe; unknown opcodes return 0, so
// newer packets are skipped. The next header is read by the caller, not here.
int32_t dispatch_edonkey(EMULE_PEER_CONNECTION* pc, uint8_t opcode, Reader* r) {
    EMULE_PIPE* pipe = pc->pipe;
    switch (opcode) {
        case OP_HELLO_ANSWER:
            return on_hello_answer(pc, r);
        case OP_FILE_NOT_FOUND:
            return ERR_GENERIC;
        case OP_SET_REQ_FILE_ID: {
            send_file_status(pc);  // answered before the hash is compared
            const char* hash = r->bytes(16);
            if (r->status() != 0) return r->status();
            return hash_is_ours(pipe, hash) ? 0 : -1;
        }
        case OP_FILE_STATUS:
            return on_file_status(pc, r);
        case OP_HASHSET_REQUEST: {
            const char* hash = r->bytes(16);
            if (r->status() != 0) return r->status();
            if (!hash_is_ours(pipe, hash)) return ERR_GENERIC;
            send_hashset_answer(pc);
            return 0;
        }
        case OP_HASHSET_ANSWER:
            return on_hashset_answer(pc, r);
        case OP_START_UPLOAD_REQ: {
            const char* hash = r->bytes(16);
            if (r->status() != 0) return r->status();
            if (!hash_is_ours(pipe, hash)) return ERR_GENERIC;
            // The slot must exist before the peer is told it was accepted, because the peer may
            // answer with part requests at once.
            const int32_t ret = emule_upload_start(pipe);
            if (ret != 0) return ret;
            uint32_t len = 0;
            BYTE_CURSOR c{};
            char* buf = build(EMULE_PROT_EDONKEY, OP_ACCEPT_UPLOAD_REQ, 0, &len, &c);
            send_packet(pc, buf, len);
            return 0;
        }
        case OP_ACCEPT_UPLOAD_REQ:
            // A repeated accept is ignored, so it cannot dispatch and request a second time. The
            // state changes first because emule_peer_request_data does nothing unless the pipe is
            // downloading.
            if (pipe->base.state != PIPE_STATE_DOWNLOADING) {
                emule_queue_list_remove(pipe);
                emule_pipe_set_state(pipe, PIPE_STATE_DOWNLOADING);
                pipe_interface_notify_dispatch(&pipe->base);
                emule_peer_request_data(pc);
            }
            return 0;
        case OP_CANCEL_TRANSFER:
            return emule_upload_end(pipe);
        case OP_OUT_OF_PART_REQS:
            return emule_pipe_set_state(pipe, PIPE_STATE_CHOKED);
        case OP_REQUEST_FILENAME:
            return on_request_file_name(pc, r);
        case OP_REQ_FILENAME_ANSWER:
            return on_file_name_answer(pc, r);
        case OP_QUEUE_RANK: {
            // A rank arriving during a download would turn the pipe back to choked, so it is
            // dropped.
            if (pipe->base.state == PIPE_STATE_DOWNLOADING) return 0;
            const uint32_t rank = r->u32();
            if (r->status() != 0) return r->status();
            return on_queue_rank(pc, rank);
        }
        case OP_REQUEST_PARTS:
            return on_request_parts(pc, r, false);
        default:
            return 0;
    }
}

// Kept apart from the eDonkey opcodes because an opcode only has meaning together with its
// protocol byte.
int32_t dispatch_emule(EMULE_PEER_CONNECTION* pc, uint8_t opcode, Reader* r) {
    EMULE_PIPE* pipe = pc->pipe;
    switch (opcode) {
        case OP_EMULE_INFO:
            send_emule_info_answer(pc);
            return 0;
        case OP_REQ_FILENAME_ANSWER:
            return on_file_name_answer(pc, r);
        case OP_QUEUE_RANKING: {
            const uint16_t rank = r->u16();
            if (r->status() != 0) return r->status();
            return on_queue_rank(pc, rank);
        }
        case OP_REQUEST_PARTS_I64:
            return on_request_parts(pc, r, true);
        case OP_ANSWER_SOURCES: {
            const char* hash = r->bytes(16);
            if (r->status() != 0) return r->status();
            if (!hash_is_ours(pipe, hash)) return ERR_GENERIC;
            const uint32_t left = r->remaining();
            // The result is not looked at: a source list in an unknown layout adds nothing and the
            // connection goes on.
            emule_source_exchange_read(r->pos, left, emule_peer_source_exchange_version(misc1_of(pipe)), on_sx_source,
                                       pipe);
            return 0;
        }
        case OP_SECIDENT_STATE:
            // The fields are read only to check the packet's length; nothing is sent back.
            r->u8();
            r->u32();
            return r->status();
        case OP_AICH_FILE_HASH_ANSWER: {
            const char* hash = r->bytes(16);
            const char* aich = r->bytes(20);
            if (r->status() != 0) return r->status();
            // Here a hash for another file is simply ignored, whereas most handlers treat it as an
            // error.
            if (hash_is_ours(pipe, hash))
                emule_data_manager_set_aich_hash(dm_of(pipe), reinterpret_cast<const uint8_t*>(aich), 20);
            return 0;
        }
        default:
            return 0;
    }
}

// ---- receiving data ----

// The byte length of the pipe's current unit.
uint32_t current_unit_length(EMULE_PEER_CONNECTION* pc) {
    // The last unit of a file can be shorter than the others, so the length is worked out against
    // the file size.
    const RANGE cur{pc->pipe->base.cur_range.index, 1};
    return static_cast<uint32_t>(range_byte_length(&cur, emule_data_manager_get_file_size(dm_of(pc->pipe))));
}

int32_t on_buffer_retry(const MSG_INFO* info, int32_t code, int32_t, int32_t, uint32_t) {
    if (code != MSG_CODE_TIMEOUT || info == nullptr) return 0;
    auto* pc = static_cast<EMULE_PEER_CONNECTION*>(info->user_data);
    // The timer has fired, so its id is forgotten before receive_data, which may start a new timer
    // and store its id in the same field.
    pc->retry_timer = 0;
    receive_data(pc);
    return 0;
}

// Issues the next read for the block being received, or reads the next header once the block is
// used up. The data buffer is fetched when first needed and kept across frames until its unit is
// complete, so one unit can be put together from several blocks.
void receive_data(EMULE_PEER_CONNECTION* pc) {
    if (!usable(pc)) return;
    if (pc->remaining == 0) {
        read_header(pc);
        return;
    }
    if (pc->data_buffer == nullptr) {
        uint32_t len = static_cast<uint32_t>(unit());
        char* buf = nullptr;
        const int32_t ret = pipe_interface_get_data_buffer(&pc->pipe->base, &buf, &len);
        // A flush result that still delivered a buffer is accepted. Otherwise a lack of memory, a
        // reached buffer cap or success without a buffer means waiting for a timer retry, and any
        // other result fails the pipe.
        if (buf == nullptr || (ret != 0 && ret != DATA_ERR_BUFFER_FLUSH)) {
            if (buf != nullptr) data_buffer_free(len, &buf);
            if (ret == ERR_OUT_OF_MEMORY || ret == DATA_ERR_BUFFER_CAP || ret == 0) {
                // Tells the pipe it is held up by buffers. No read is outstanding meanwhile, so
                // the peer's data stays in the transport until the retry.
                data_pipe_set_wait_buffer(&pc->pipe->base, 1);
                if (asyn_start_timer(on_buffer_retry, 1, EMULE_BUFFER_RETRY_MS, 0, pc, &pc->retry_timer) != 0)
                    fail(pc, ERR_OUT_OF_MEMORY);
            } else {
                fail(pc, ret);
            }
            return;
        }
        data_pipe_set_wait_buffer(&pc->pipe->base, 0);
        pc->data_buffer = buf;
        pc->data_buffer_size = len;
        pc->data_filled = 0;
    }
    // Data that follows what the current unit holds fills it up to the unit's
    // end; other data lands in the buffer and is written over.
    uint32_t room = pc->data_buffer_size - pc->data_filled;
    if (pc->continues) {
        const uint32_t unit_len = current_unit_length(pc);
        // Stops at the unit's end so that one read never spans two units. With a unit of 16,384
        // bytes, 10,000 filled and 10,240 remaining, the room is 6,384; the other 3,856 bytes are
        // read into the next unit's buffer.
        room = unit_len > pc->data_filled ? unit_len - pc->data_filled : 0;
    }
    if (room == 0) {
        pc->continues = 0;
        room = pc->data_buffer_size - pc->data_filled;
    }
    const uint32_t n = pc->remaining < room ? pc->remaining : room;
    // Kind 1, so the completion goes to cb_data. Only bytes that continue the unit advance
    // data_filled, so unwanted ones are overwritten by the next read.
    const int32_t ret = emule_conn_recv(pc->connection, pc->data_buffer + pc->data_filled, n, 1);
    if (ret != 0) fail(pc, ret);
}

// Books received block bytes. Unwanted bytes also count for the speed and for the rest of the
// block. When the current unit is full it is handed to the data manager, the outstanding range
// moves on by one unit and more is requested.
void on_data(EMULE_PEER_CONNECTION* pc, uint32_t bytes) {
    EMULE_PIPE* pipe = pc->pipe;
    pc->remaining -= bytes < pc->remaining ? bytes : pc->remaining;
    speed_meter_add(&pc->speed, bytes);
    if (pc->continues) {
        pc->data_filled += bytes;
        if (pipe->base.cur_range.num > 0 && pc->data_filled >= current_unit_length(pc)) {
            const RANGE r{pipe->base.cur_range.index, 1};
            char* buf = pc->data_buffer;
            const uint32_t filled = pc->data_filled;
            // Detached before the hand-over, so that nothing reached from the call below finds or
            // frees the same buffer through the connection.
            pc->data_buffer = nullptr;
            pc->data_filled = 0;
            pipe_interface_put_data(&pipe->base, &r, &buf, filled, pc->data_buffer_size, pipe->base.resource);
            // A pointer still set after the call means the buffer was not taken, so it is freed
            // here.
            if (buf != nullptr) data_buffer_free(pc->data_buffer_size, &buf);
            pipe->base.cur_range.index += 1;
            pipe->base.cur_range.num -= 1;
            if (pipe->base.cur_range.num == 0) pipe->base.cur_range.index = 0;
            // The next wanted byte is now the start of the following unit. The request below may
            // set it again if nothing was outstanding any more.
            pc->expected_pos = uint64_t(pipe->base.cur_range.index) * unit();
            // Refills the request window as units complete, without waiting for it to run dry.
            emule_peer_request_data(pc);
            // The hand-over or the request may have failed the pipe, and then no further read may
            // start.
            if (!usable(pc)) return;
        }
    }
    receive_data(pc);
}

// A sending-part header in the buffer (after the 6-byte header).
int32_t on_part_header(EMULE_PEER_CONNECTION* pc, bool wide) {
    Reader r = frame_fields(pc);
    const char* hash = r.bytes(16);
    const uint64_t start = wide ? r.u64() : r.u32();
    const uint64_t end = wide ? r.u64() : r.u32();
    if (r.status() != 0) return r.status();
    if (!hash_is_ours(pc->pipe, hash)) return ERR_GENERIC;
    // The block must be what the frame carries, inside the file.
    const uint64_t carried = pc->packet_length - 1 - (wide ? kPartHeader64 : kPartHeader32);
    if (end < start || end - start != carried || end > emule_data_manager_get_file_size(dm_of(pc->pipe)))
        return ERR_GENERIC;
    // An empty block has no data to wait for, so the next header is read directly.
    if (start == end) {
        read_header(pc);
        return 0;
    }
    const RANGE cur = pc->pipe->base.cur_range;
    // The block is wanted only if it starts exactly at the next missing byte. With the current
    // unit at 163,840 and 6,000 bytes held, that is 169,840. Other blocks are still read to their
    // end, or the stream would lose its frame borders.
    pc->continues = cur.num > 0 && start == pc->expected_pos + pc->data_filled ? 1 : 0;
    pc->remaining = static_cast<uint32_t>(end - start);
    receive_data(pc);
    return 0;
}

// Checks the six header bytes and decides how much to read next. The length field counts
// everything after itself, opcode included, so 0 is invalid and 1 means a frame without payload;
// the limit leaves out the 5 bytes of protocol and length.
void on_header(EMULE_PEER_CONNECTION* pc) {
    const uint8_t protocol = static_cast<uint8_t>(pc->recv_buffer[0]);
    const uint32_t length = le_get_u32(pc->recv_buffer + 1);
    const uint8_t opcode = static_cast<uint8_t>(pc->recv_buffer[5]);
    if ((protocol != EMULE_PROT_EDONKEY && protocol != EMULE_PROT_EMULE) || length == 0 ||
        length > EMULE_MAX_FRAME - 5) {
        LOG_INFO(kLog, "bad frame: protocol %02x, length %u", protocol, length);
        fail(pc, -1);
        return;
    }
    pc->packet_length = length;
    pc->recv_bytes = kHeader;
    const bool part32 = protocol == EMULE_PROT_EDONKEY && opcode == OP_SENDING_PART;
    const bool part64 = protocol == EMULE_PROT_EMULE && opcode == OP_SENDING_PART_I64;
    // For data blocks only the hash and the two offsets are read here; the data then goes directly
    // into the unit buffer without a copy.
    if (part32 || part64) {
        const uint32_t want = part64 ? kPartHeader64 : kPartHeader32;
        if (length - 1 < want) {
            fail(pc, -1);
            return;
        }
        read_more(pc, want);
        return;
    }
    // Without a payload there is no body to read, so the packet is dispatched at once with an
    // empty reader.
    if (length == 1) {
        Reader r(pc->recv_buffer + kHeader, 0);
        const int32_t ret =
            protocol == EMULE_PROT_EDONKEY ? dispatch_edonkey(pc, opcode, &r) : dispatch_emule(pc, opcode, &r);
        if (ret != 0) {
            fail(pc, ret);
            return;
        }
        read_header(pc);
        return;
    }
    read_more(pc, length - 1);
}

void on_body(EMULE_PEER_CONNECTION* pc) {
    const uint8_t protocol = static_cast<uint8_t>(pc->recv_buffer[0]);
    const uint8_t opcode = static_cast<uint8_t>(pc->recv_buffer[5]);
    int32_t ret = 0;
    if (protocol == EMULE_PROT_EDONKEY && opcode == OP_SENDING_PART) {
        ret = on_part_header(pc, false);
    } else if (protocol == EMULE_PROT_EMULE && opcode == OP_SENDING_PART_I64) {
        ret = on_part_header(pc, true);
    } else {
        // The Reader is made only now, after read_more, because growing the buffer may have moved
        // it.
        Reader r = frame_fields(pc);
        ret = protocol == EMULE_PROT_EDONKEY ? dispatch_edonkey(pc, opcode, &r) : dispatch_emule(pc, opcode, &r);
        // Only ordinary packets ask for the next header here. on_part_header has already started
        // its own next read, and a second one would take bytes out of the stream.
        if (ret == 0) read_header(pc);
    }
    if (ret != 0) fail(pc, ret);
}

// ---- connection callbacks ----

EMULE_PEER_CONNECTION* pc_of(void* owner) { return static_cast<EMULE_PEER_CONNECTION*>(owner); }

// Released connections whose goodbye is still on its way (engine thread).
std::vector<EMULE_PEER_CONNECTION*> g_goodbyes;

// Does nothing when the connection is not in the list, so it can be called on every way out.
void forget_goodbye(EMULE_PEER_CONNECTION* pc) {
    g_goodbyes.erase(std::remove(g_goodbyes.begin(), g_goodbyes.end(), pc), g_goodbyes.end());
}

// Ends the record; the pointer must not be used afterwards. Its goodbye entry and its timer go
// first, since both refer to the record and would otherwise reach freed memory.
void free_pc(EMULE_PEER_CONNECTION* pc) {
    forget_goodbye(pc);
    if (pc->retry_timer != 0) asyn_cancel_timer(pc->retry_timer);
    if (pc->data_buffer != nullptr) data_buffer_free(pc->data_buffer_size, &pc->data_buffer);
    pw_free(pc->recv_buffer);
    speed_meter_uninit(&pc->speed);
    emule_conn_free(pc->connection);
    pw_free(pc);
}

void cb_connected(void* owner, int32_t status) {
    EMULE_PEER_CONNECTION* pc = pc_of(owner);
    if (status != 0 || !usable(pc)) return;  // failures come through "error"
    emule_pipe_on_connected(pc->pipe);
    read_header(pc);
}

// The last part of a release: the connection closes (the record is freed
// once it has closed).
void close_released(EMULE_PEER_CONNECTION* pc) {
    if (pc->closing) return;
    // Set before the close, so that cb_closed knows the record is to be freed. If the close cannot
    // be started, no callback is relied on and the record is freed directly.
    pc->closing = 1;
    if (emule_conn_close(pc->connection) != 0) free_pc(pc);
}

// Completion of every send, successful or not. A goodbye packet ends the connection, an upload
// packet goes back to its upload with the status, and any other buffer is freed here.
void cb_sent(void* owner, char* buffer, uint32_t, int32_t status) {
    EMULE_PEER_CONNECTION* pc = pc_of(owner);
    // Comes first because the limit knows a buffer by its address, so the entry must be gone
    // before the memory is freed and possibly reused.
    limit_done(buffer);
    if (buffer != nullptr && buffer == pc->goodbye_packet) {
        pc->goodbye_packet = nullptr;
        pw_free(buffer);
        forget_goodbye(pc);
        close_released(pc);
        return;
    }
    if (buffer != nullptr && buffer == pc->upload_packet) {
        pc->upload_packet = nullptr;
        if (pc->pipe != nullptr) {
            // The upload takes the buffer over, hence the return without freeing it. If the pipe
            // was released meanwhile, the buffer falls through and is freed below.
            emule_upload_on_sent(pc->pipe, buffer, status);
            return;
        }
    }
    pw_free(buffer);
}

void cb_received(void* owner, char*, uint32_t bytes, int32_t status) {
    EMULE_PEER_CONNECTION* pc = pc_of(owner);
    if (status != 0 || !usable(pc)) return;
    // Has to be decided before the new bytes are added; 0 is what read_header left there.
    const bool header = pc->recv_bytes == 0;
    pc->recv_bytes += bytes;
    if (header) {
        on_header(pc);
    } else {
        on_body(pc);
    }
}

void cb_data(void* owner, char*, uint32_t bytes, int32_t status) {
    EMULE_PEER_CONNECTION* pc = pc_of(owner);
    if (status != 0 || !usable(pc)) return;
    on_data(pc, bytes);
}

void cb_closed(void* owner) {
    EMULE_PEER_CONNECTION* pc = pc_of(owner);
    // A record that was not released stays alive here, as its pipe still holds a pointer to it.
    if (pc->closing) free_pc(pc);
}

void cb_error(void* owner, int32_t status) {
    EMULE_PEER_CONNECTION* pc = pc_of(owner);
    if (!usable(pc)) return;
    LOG_DEBUG(kLog, "connection error %d", status);
    fail(pc, status);
}

// The order must match the fields of EMULE_CONN_CALLBACKS, since the entries are set by position.
const EMULE_CONN_CALLBACKS kCallbacks = {cb_connected, cb_sent, cb_received, cb_data, cb_closed, cb_error};

}  // namespace

// ---- capabilities ----

uint32_t emule_peer_extended_request_version(uint32_t misc1) { return (misc1 >> 8) & 0x0F; }
// One nibble of the capability word. With 0x04003200 the extended request version is 2 (bits 8 to
// 11), this one is 3 (bits 12 to 15) and the UDP version is 4 (bits 24 to 27).
uint32_t emule_peer_source_exchange_version(uint32_t misc1) { return (misc1 >> 12) & 0x0F; }
uint32_t emule_peer_udp_version(uint32_t misc1) { return (misc1 >> 24) & 0x0F; }

// ---- connection ----

int32_t emule_peer_create(EMULE_PEER_CONNECTION** out, EMULE_PIPE* pipe, uint32_t kind) {
    if (out == nullptr || pipe == nullptr) return ERR_INVALID_ARGUMENT;
    *out = nullptr;
    void* mem = nullptr;
    int32_t ret = pw_malloc(sizeof(EMULE_PEER_CONNECTION), &mem);
    if (ret != 0) return ret;
    auto* pc = static_cast<EMULE_PEER_CONNECTION*>(mem);
    // Everything starts at zero, which the code reads as no timer, no buffers, no packets in
    // flight and not closing.
    std::memset(pc, 0, sizeof(*pc));
    pc->pipe = pipe;
    speed_meter_init(&pc->speed, SPEED_METER_SLOTS, SPEED_METER_INTERVAL_MS);
    // The record is registered as the callbacks' owner, so it must outlive the connection; that is
    // why a release waits for the close before it frees.
    ret = emule_conn_create(&pc->connection, kind, nullptr, &kCallbacks, pc);
    if (ret != 0) {
        speed_meter_uninit(&pc->speed);
        pw_free(pc);
        return ret;
    }
    *out = pc;
    return 0;
}

int32_t emule_peer_connect(EMULE_PEER_CONNECTION* pc, uint32_t ip, uint16_t port, const uint8_t* user_hash) {
    if (pc == nullptr) return ERR_INVALID_ARGUMENT;
    return emule_conn_connect(pc->connection, ip, port, user_hash);
}

// The caller gives the connection up and must not use it again. Clearing the pipe first turns
// later callbacks into no-ops towards the pipe, which may be gone before the transport has closed.
int32_t emule_peer_release(EMULE_PEER_CONNECTION* pc) {
    if (pc == nullptr) return 0;
    pc->pipe = nullptr;
    if (pc->retry_timer != 0) asyn_cancel_timer(pc->retry_timer);
    pc->retry_timer = 0;
    // A goodbye on its way closes the connection when it has gone.
    if (pc->goodbye_packet != nullptr) return 0;
    close_released(pc);
    return 0;
}

// Sends a transfer cancel before releasing, so the peer learns that no more data is wanted. When
// the connection is no longer usable or a goodbye is already under way, this is a plain release.
int32_t emule_peer_release_after_transfer(EMULE_PEER_CONNECTION* pc) {
    if (pc == nullptr) return 0;
    if (pc->closing || pc->goodbye_packet != nullptr || !usable(pc)) return emule_peer_release(pc);
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(EMULE_PROT_EDONKEY, OP_CANCEL_TRANSFER, 0, &len, &c);
    if (buf != nullptr && limit_take(buf, len) && emule_conn_send(pc->connection, buf, len) == 0) {
        // With this set, the release below only detaches the pipe, and cb_sent closes the
        // connection when the packet has gone.
        pc->goodbye_packet = buf;
        try {
            g_goodbyes.push_back(pc);
        } catch (const std::bad_alloc&) {
            pc->goodbye_packet = nullptr;  // closed at once: the send is cancelled with it
        }
    } else if (buf != nullptr) {
        limit_done(buf);
        pw_free(buf);
    }
    return emule_peer_release(pc);
}

// Closes the connections still waiting for their goodbye without waiting any longer. It works on a
// copy with the shared list emptied, because closing can free a record, which edits that list.
void emule_peer_close_released(void) {
    const std::vector<EMULE_PEER_CONNECTION*> waiting = g_goodbyes;
    g_goodbyes.clear();
    for (EMULE_PEER_CONNECTION* pc : waiting) close_released(pc);
}

uint32_t emule_peer_get_speed(EMULE_PEER_CONNECTION* pc) {
    uint32_t speed = 0;
    if (pc != nullptr) speed_meter_get(&pc->speed, &speed);
    return speed;
}

int32_t emule_peer_send_hello(EMULE_PEER_CONNECTION* pc) {
    if (pc == nullptr || pc->pipe == nullptr) return ERR_INVALID_ARGUMENT;
    EMULE_SELF* self = emule_self();
    uint32_t server_ip = 0;
    uint16_t server_port = 0;
    if (emule_setting_enable_server()) emule_server_get_current(&server_ip, &server_port);
    // Fixed fields take 1 + 16 + 4 + 2 + 4 + 2 = 29 bytes. An empty tag list still takes 4, so the
    // smallest payload is 33.
    const uint32_t payload = 1 + 16 + 4 + 2 +
                             (ed2k_tag_list_count(&self->hello_tags) > 0 ? ed2k_tag_list_size(&self->hello_tags) : 4) +
                             4 + 2;
    uint32_t len = 0;
    BYTE_CURSOR c{};
    char* buf = build(EMULE_PROT_EDONKEY, OP_HELLO, payload, &len, &c);
    if (buf == nullptr) return ERR_OUT_OF_MEMORY;
    buf_write_u8(&c.pos, &c.left, 16);
    buf_write_bytes(&c.pos, &c.left, self->user_hash, 16);
    buf_write_u32(&c.pos, &c.left, self->client_id);
    buf_write_u16(&c.pos, &c.left, self->client_id < EMULE_HIGH_ID ? 0xFFFF : 0);
    ed2k_tag_list_write(&self->hello_tags, &c);
    buf_write_u32(&c.pos, &c.left, server_ip);
    const int32_t ret = buf_write_u16(&c.pos, &c.left, server_port);
    // Bytes left over mean that the computed size and the written fields disagree; such a packet
    // is not sent.
    if (ret != 0 || c.left != 0) {
        pw_free(buf);
        return ret != 0 ? ret : -1;
    }
    send_packet(pc, buf, len);
    return 0;
}

// Keeps up to EMULE_REQUEST_UNITS units on order, as one contiguous run in cur_range. It takes
// units from the front of the assigned ranges, asks the dispatcher for more if there are none, and
// returns 0 also when there is nothing to request.
int32_t emule_peer_request_data(EMULE_PEER_CONNECTION* pc) {
    if (pc == nullptr || !usable(pc)) return ERR_INVALID_ARGUMENT;
    EMULE_PIPE* pipe = pc->pipe;
    DATA_PIPE* base = &pipe->base;
    if (base->state != PIPE_STATE_DOWNLOADING) return 0;
    RANGE cur = base->cur_range;
    if (cur.num >= EMULE_REQUEST_UNITS) return 0;
    if (range_list_size(&base->assigned) == 0) {
        pipe_interface_notify_dispatch(base);
        // The dispatch can assign nothing or fail the pipe, so both are checked again before the
        // list's head is used.
        if (range_list_size(&base->assigned) == 0 || !usable(pc)) return 0;
    }
    const RANGE first = base->assigned.head->range;
    uint32_t allowance = 0;
    if (cur.num > 0) {
        // With units 10 to 14 outstanding (index 10, num 5) only an assigned range starting at 15
        // may follow. on_data walks cur_range unit by unit and could not represent a gap.
        if (first.index != cur.index + cur.num) return 0;  // more only right after what is outstanding
        allowance = EMULE_REQUEST_UNITS - cur.num;
    } else {
        allowance = EMULE_REQUEST_UNITS;
        cur.index = first.index;
    }
    const uint32_t n = allowance < first.num ? allowance : first.num;
    // Short top-ups are put off until more room or more units are there. With nothing outstanding
    // any length goes, so the last few units of a file are still requested.
    if (cur.num > 0 && n <= 3) return 0;  // runs of at least 4 units
    const RANGE run{cur.index + cur.num, n};
    const uint64_t size = emule_data_manager_get_file_size(dm_of(pipe));
    const uint64_t start = uint64_t(run.index) * unit();
    const uint64_t end = start + range_byte_length(&run, size);
    // The 32-bit packet is used only if the end, and with it the smaller start, fits its fields.
    const bool narrow = run.index < 262144 && end < 0xFFFFFFFFull;
    LOG_DEBUG(kLog, "requests bytes %llu-%llu", static_cast<unsigned long long>(start),
              static_cast<unsigned long long>(end));
    send_request_parts(pc, start, end, !narrow);
    // Requested units leave the assigned list and are tracked in cur_range from here on, so they
    // are not requested twice.
    range_list_delete(&base->assigned, &run, nullptr, nullptr);
    cur.num += n;
    base->cur_range = cur;
    // Stays at the start of the oldest outstanding unit even when the run only grew;
    // on_part_header adds data_filled to it.
    pc->expected_pos = uint64_t(cur.index) * unit();
    return 0;
}

// Sends an upload packet. On any result other than 0 the caller keeps the packet;
// EMULE_ERR_SEND_LIMIT means it can queue with emule_send_limit_wait and try again when continued.
// After 0 the packet comes back through emule_upload_on_sent, or is freed if the pipe has gone.
// The connection remembers one such packet, so the next may follow only after that.
int32_t emule_peer_send_limited(EMULE_PEER_CONNECTION* pc, char* packet, uint32_t length) {
    if (pc == nullptr || packet == nullptr || !usable(pc)) return ERR_INVALID_ARGUMENT;
    if (!limit_take(packet, length)) return EMULE_ERR_SEND_LIMIT;
    pc->upload_packet = packet;
    const int32_t ret = emule_conn_send(pc->connection, packet, length);
    if (ret != 0) {
        pc->upload_packet = nullptr;
        limit_done(packet);
    }
    return ret;
}

// Queues an upload to be continued when a large send completes. The flag keeps a record from being
// queued twice.
int32_t emule_send_limit_wait(EMULE_UPLOAD* upload) {
    limit_ready();
    if (upload == nullptr || upload->waiting) return 0;
    upload->waiting = 1;
    return list_push(&g_limit.waiting, upload);
}

// The queue holds bare pointers, so a waiting upload must be taken out before its record is freed,
// or limit_done would continue freed memory.
int32_t emule_send_limit_unwait(EMULE_UPLOAD* upload) {
    limit_ready();
    if (upload == nullptr || !upload->waiting) return 0;
    for (LIST_NODE* n = g_limit.waiting.sentinel.next; n != &g_limit.waiting.sentinel; n = n->next) {
        if (n->data == upload) {
            list_erase(&g_limit.waiting, n);
            break;
        }
    }
    upload->waiting = 0;
    return 0;
}

uint32_t emule_send_limit_in_flight(void) {
    limit_ready();
    return list_size(&g_limit.large);
}

// ---- packets ----

int32_t emule_packet_alloc(uint8_t protocol, uint8_t opcode, uint32_t payload, char** buf, uint32_t* length) {
    if (buf == nullptr || length == nullptr || payload > EMULE_MAX_FRAME) return ERR_INVALID_ARGUMENT;
    *buf = nullptr;
    void* mem = nullptr;
    const int32_t ret = pw_malloc(kHeader + payload, &mem);
    if (ret != 0) return ret;
    auto* p = static_cast<char*>(mem);
    p[0] = static_cast<char>(protocol);
    // The length field covers opcode and payload but not the first five bytes: a payload of 16
    // writes 17 here and makes a buffer of 22 bytes.
    le_put_u32(p + 1, payload + 1);
    p[5] = static_cast<char>(opcode);
    *buf = p;
    *length = kHeader + payload;
    return 0;
}

// Builds a UDP packet, which has no length field: protocol, opcode and hash take 18 bytes. UDP
// version 3 adds a 16-bit zero for 20 bytes; version 4 adds the part bitmap instead, so 10 bits
// give 18 + 2 + 2 = 22. The bitmap may be null only when it is not needed. The caller frees the
// buffer.
int32_t emule_packet_reask_ping(const uint8_t hash[16], uint32_t udp_version, const uint8_t* bitmap, uint32_t bit_count,
                                char** buf, uint32_t* length) {
    if (hash == nullptr || buf == nullptr || length == nullptr) return ERR_INVALID_ARGUMENT;
    const uint32_t nbytes = (bit_count + 7) / 8;
    uint32_t size = 2 + 16;
    if (udp_version >= 4) {
        size += 2 + nbytes;
    } else if (udp_version >= 3) {
        size += 2;
    }
    void* mem = nullptr;
    const int32_t ret = pw_malloc(size, &mem);
    if (ret != 0) return ret;
    BYTE_CURSOR c{static_cast<char*>(mem), static_cast<int32_t>(size)};
    buf_write_u8(&c.pos, &c.left, EMULE_PROT_EMULE);
    buf_write_u8(&c.pos, &c.left, OP_REASK_FILE_PING);
    buf_write_bytes(&c.pos, &c.left, hash, 16);
    if (udp_version >= 4) {
        buf_write_u16(&c.pos, &c.left, static_cast<uint16_t>(bit_count));
        if (nbytes > 0) buf_write_bytes(&c.pos, &c.left, bitmap, static_cast<int32_t>(nbytes));
    } else if (udp_version >= 3) {
        buf_write_u16(&c.pos, &c.left, 0);
    }
    *buf = static_cast<char*>(mem);
    *length = size;
    return 0;
}

// Turns a part bitmap into unit ranges and adds them to out, which is not cleared first. The
// consumed size is 2 plus the bitmap bytes, so 10 parts consume 4. It stays 0 on a short packet.
int32_t emule_part_status_to_ranges(uint64_t file_size, const char* data, uint32_t length, uint32_t* consumed,
                                    RANGE_LIST* out) {
    if (out == nullptr || (data == nullptr && length > 0)) return ERR_INVALID_ARGUMENT;
    if (consumed != nullptr) *consumed = 0;
    if (length < 2) return ERR_CURSOR_SHORT;
    const uint16_t count = le_get_u16(data);
    const uint32_t parts = emule_part_count(file_size);
    const uint32_t nbytes = (uint32_t(count) + 7) / 8;
    if (length - 2 < nbytes) return ERR_CURSOR_SHORT;
    const auto* bits = reinterpret_cast<const uint8_t*>(data + 2);
    // A count of 0 stands for a peer with the complete file. Otherwise part p is bit p % 8 of byte
    // p / 8, lowest bit first, so part 10 is bit 2 of byte 1. Parts beyond the count are missing.
    auto has = [&](uint32_t p) { return count == 0 || (p < count && ((bits[p / 8] >> (p % 8)) & 1)); };
    for (uint32_t p = 0; p < parts;) {
        if (!has(p)) {
            ++p;
            continue;
        }
        uint32_t q = p;
        while (q + 1 < parts && has(q + 1)) ++q;
        const uint64_t start = uint64_t(p) * EMULE_PART_SIZE;
        const uint64_t end = uint64_t(q) * EMULE_PART_SIZE + emule_part_bytes(file_size, q);
        // Whole units inside the run; the unit holding the file's end counts
        // when the run reaches it, even when the run starts inside that unit.
        const uint64_t total = range_units_for_bytes(file_size);
        // A unit counts only if the run covers it whole, so the start rounds up and the end rounds
        // down. With a unit of 10, a run from 25 to 58 gives first 3 and stop 5: units 3 and 4.
        uint64_t first = (start + unit() - 1) / unit();
        const uint64_t stop = end >= file_size ? total : end / unit();
        // For a file of 25 bytes with a unit of 10 there are 3 units. A run starting at 21 rounds
        // up to 3, past the end, and is set back to unit 2, the one holding the file's last bytes.
        if (end >= file_size && first >= total) first = total - 1;
        // A run too short to cover a whole unit adds nothing.
        if (stop > first) {
            const RANGE r{static_cast<uint32_t>(first), static_cast<uint32_t>(stop - first)};
            range_list_add(out, &r, nullptr, nullptr);
        }
        p = q + 1;
    }
    if (consumed != nullptr) *consumed = 2 + nbytes;
    return 0;
}

// Reads a source list and passes each entry to the sink, returning the number of entries or an
// error. The packet does not name its layout, so the entry size is derived from the count and the
// body length, then checked against the peer's version. Nothing reaches the sink unless the whole
// size fits.
int32_t emule_source_exchange_read(const char* data, uint32_t length, uint32_t version, EMULE_SX_SINK sink,
                                   void* user) {
    if (data == nullptr || length < 2) return ERR_GENERIC;
    const uint32_t count = le_get_u16(data);
    const uint32_t body = length - 2;
    uint32_t layout = 0;
    // Entries are 12 bytes, 28 with a user hash, or 29 with an options byte as well. Two sources
    // in a 58-byte body are 29 each and need version 4 or later; the same two in 24 bytes are read
    // as plain entries from version 1 on.
    if (count > 0 && body == count * 12 && version >= 1) {
        layout = 1;
    } else if (count > 0 && body == count * 28 && (version == 2 || version == 3)) {
        layout = version;
    } else if (count > 0 && body == count * 29 && version >= 4) {
        layout = 4;
    } else {
        return ERR_GENERIC;
    }
    const char* p = data + 2;
    for (uint32_t i = 0; i < count; ++i) {
        EMULE_SX_SOURCE s{};
        s.client_id = le_get_u32(p);
        s.port = le_get_u16(p + 4);
        s.server_ip = le_get_u32(p + 6);
        s.server_port = le_get_u16(p + 10);
        p += 12;
        // The exact size match above guarantees that these optional fields lie inside the data, so
        // the loop needs no further bounds checks.
        if (layout >= 2) {
            std::memcpy(s.user_hash, p, 16);
            s.has_user_hash = 1;
            p += 16;
        }
        if (layout >= 4) s.crypt_options = static_cast<uint8_t>(*p++);
        // From version 3 a high id travels in host order.
        if (layout >= 3 && s.client_id >= EMULE_HIGH_ID) s.client_id = htonl(s.client_id);
        if (sink != nullptr) sink(user, &s);
    }
    return static_cast<int32_t>(count);
}
