/*
 * Turns cloud task commands into sealed binary packets and the server's replies back into task
 * entries. A build function fills a Builder over the caller's packet, begin writes the 20-byte
 * header, and finish patches the length and encrypts from byte 12 on. For a reply,
 * ostrel_cmd_open_reply must run first: it decrypts in place, reads the header and inflates the
 * body if flagged, and a matching read function then walks that body with an Rd cursor. List,
 * batch and commit readers share task entries with an OSTREL_TASK_STORE. Further helpers build,
 * parse and rewrite download addresses.
 */
#include "engine/services/ostrel_cmd.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/manager/link_parser.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/runtime/aes.h"
#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/md5.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_compress.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/url.h"
#include "platform/log.h"

// ---- envelope ----

int32_t ostrel_cmd_write_header(char** pos, int32_t* left, const OSTREL_CMD_HEADER* h) {
    if (h == nullptr) return ERR_INVALID_ARGUMENT;
    // The writer works on copies of the caller's cursor, and both are written back below even when
    // the buffer was too short, so the return code is what tells a complete header from a cut one.
    ByteWriter w{*pos, *left};
    w.u32(h->version);
    w.u32(h->sequence);
    w.u32(h->length);
    w.u32(h->client_flag);
    w.u16(h->flags);
    w.u16(h->command);
    *pos = w.pos;
    *left = w.left;
    return w.ok ? 0 : ERR_CURSOR_SHORT;
}

// Reads the 20 header bytes in the order ostrel_cmd_write_header puts them. On short input pos and
// left stay where they were, but the fields of h may already be overwritten.
int32_t ostrel_cmd_read_header(char** pos, int32_t* left, OSTREL_CMD_HEADER* h) {
    if (h == nullptr) return ERR_INVALID_ARGUMENT;
    ByteReader r(*pos, static_cast<uint32_t>(*left));
    h->version = r.u32();
    h->sequence = r.u32();
    h->length = r.u32();
    h->client_flag = r.u32();
    h->flags = r.u16();
    h->command = r.u16();
    if (!r.ok) return ERR_CURSOR_SHORT;
    *pos = r.pos;
    *left = r.left;
    return 0;
}

// Pads and encrypts a plain packet in place. Bytes 0 to 11 stay readable because the receiver
// needs them to set up the key and find the length. For a plain length of 50, the part after byte
// 12 is 38, the padding 10, the sealed part 48 and the new length 60.
int32_t ostrel_cmd_seal(uint8_t* packet, uint32_t* length, uint32_t capacity) {
    if (packet == nullptr || length == nullptr || *length < 12) return ERR_GENERIC;
    const uint32_t plain = *length - 12;
    // Padding is 1 to 16 bytes, never 0: a part that is already a multiple of 16 gets a whole
    // extra block, so the last byte can always be read as the padding count by ostrel_cmd_open.
    const uint32_t pad = 16 - plain % 16;
    // The sum is taken in 64 bits so that a length near the 32-bit limit cannot wrap and pass the
    // capacity check.
    if (static_cast<uint64_t>(*length) + pad > capacity) return ERR_GENERIC;
    std::memset(packet + *length, static_cast<int>(pad), pad);
    const uint32_t sealed = plain + pad;
    AES_CTX aes;
    aes_set_envelope_key(&aes, packet);
    aes_ecb_encrypt(&aes, packet + 12, packet + 12, sealed / 16);
    // Replaces the body length that finish stored here with the sealed length, so on the wire this
    // field counts padding and the encrypted last 8 header bytes.
    le_put_u32(packet + 8, sealed);
    *length = 12 + sealed;
    return 0;
}

// Undoes ostrel_cmd_seal in place and shortens length by the padding. The buffer is already
// decrypted when a padding check fails, so a packet must not be passed in a second time. The
// header's length field keeps the sealed value.
int32_t ostrel_cmd_open(uint8_t* packet, uint32_t* length) {
    if (packet == nullptr || length == nullptr || *length < 12) return ERR_GENERIC;
    const uint32_t sealed = *length - 12;
    // Sealing adds at least one byte and fills whole blocks, so an empty or uneven encrypted part
    // cannot come from it.
    if (sealed == 0 || sealed % 16 != 0) return ERR_GENERIC;
    AES_CTX aes;
    aes_set_envelope_key(&aes, packet);
    aes_ecb_decrypt(&aes, packet + 12, packet + 12, sealed / 16);
    const uint8_t pad = packet[*length - 1];
    // The bound of 16 also keeps the loop below inside the encrypted part, which holds at least
    // one block here.
    if (pad < 1 || pad > 16) return ERR_GENERIC;
    for (uint32_t i = 1; i <= pad; ++i) {
        if (packet[*length - i] != pad) return ERR_GENERIC;
    }
    *length -= pad;
    return 0;
}

// ---- request encoders ----

namespace {

// Couples a packet with a writer over its data. The writer's pos and ok flag carry the state
// through all the helpers; a field that does not fit is noticed once, in finish.
struct Builder {
    OSTREL_CMD_PACKET* packet;
    ByteWriter w;
    explicit Builder(OSTREL_CMD_PACKET* p)
        // Room stays for the padding of the seal.
        : packet(p), w{reinterpret_cast<char*>(p->data), static_cast<int32_t>(OSTREL_CMD_BODY_CAPACITY - 16)} {}
    // The plain length so far, header included, since the writer starts at the first byte of data.
    uint32_t used() const { return static_cast<uint32_t>(w.pos - reinterpret_cast<char*>(packet->data)); }
    int32_t space_left() const { return w.left; }
};

// A null text is written as an empty one, so optional strings still hold their place in the field
// order.
void write_text(ByteWriter& w, const char* text) {
    const uint32_t n = text == nullptr ? 0 : pw_strlen(text);
    w.text(text, n);
}

// An id goes out as 40 hex characters. An unset id becomes a single u32 0, the length of an empty
// text, so the fields after it keep their places.
void write_hex_id(ByteWriter& w, const uint8_t id[20]) {
    if (!hash20_is_set(id)) {
        w.u32(0);
        return;
    }
    char hex[41];
    hex_encode(id, 20, hex, sizeof hex);
    w.text(hex, 40);
}

// The key, the user id and, when vip is true, one level byte open the body of a command. The batch
// query leaves the level byte out, and the flux command writes its own order instead of calling
// this.
void write_user(ByteWriter& w, const OSTREL_CMD_USER* user, bool vip) {
    w.text(user->jump_key, user->jump_key_len);
    w.u64(user->user_id);
    if (vip) w.u8(static_cast<uint8_t>(user->vip_level));
}

// A null key passes only with length 0. The limit of 512 keeps the key from using up the room for
// the fields that follow.
bool user_ok(const OSTREL_CMD_USER* user) {
    return user != nullptr && (user->jump_key != nullptr || user->jump_key_len == 0) && user->jump_key_len <= 512;
}

// Writes the header with length 0, which finish fills in once the body size is known. Must come
// first, as finish and the seal patch fixed offsets from the start of data.
void begin(Builder& b, uint32_t sequence, uint32_t client_flag, uint16_t command) {
    OSTREL_CMD_HEADER h{OSTREL_CMD_VERSION, sequence, 0, client_flag, 0, command};
    ostrel_cmd_write_header(&b.w.pos, &b.w.left, &h);
}

// Fixes the length field (plain length minus 20) and seals. A packet whose
// fields did not all fit is refused: a partial command is never sent.
int32_t finish(Builder& b) {
    // Running out of room does not stop the encoders midway, so this is the one place where a cut
    // command is caught before it is sealed.
    if (!b.w.ok) {
        LOG_WARN("ostrel", "command does not fit its %u-byte buffer", OSTREL_CMD_BODY_CAPACITY);
        return OSTREL_ERR_NO_ROOM;
    }
    uint32_t length = b.used();
    // Offset 8 is the header's length field, after version and sequence. A packet of 50 bytes
    // stores 30 here, and the seal then replaces it with the encrypted length.
    le_put_u32(b.packet->data + 8, length - OSTREL_CMD_HEADER_SIZE);
    if (ostrel_cmd_seal(b.packet->data, &length, OSTREL_CMD_BODY_CAPACITY) != 0) return ERR_GENERIC;
    b.packet->length = length;
    return 0;
}

// Text converted to GBK (as given when the conversion fails).
std::vector<char> to_gbk(const char* text) {
    const uint32_t len = text == nullptr ? 0 : pw_strlen(text);
    // Two output bytes for each input byte, plus one. The result is used by size and carries no
    // terminator. The allocation can throw, so callers catch std::bad_alloc.
    std::vector<char> out(static_cast<size_t>(len) * 2 + 1);
    uint32_t capacity = static_cast<uint32_t>(out.size());
    // Capacity goes in as the room available and comes back as the length written; a value beyond
    // the buffer is treated as a failed conversion.
    if (len != 0 && charset_to_gbk(text, len, out.data(), &capacity) == 0 && capacity <= out.size()) {
        out.resize(capacity);
    } else {
        out.assign(text, text + len);
    }
    return out;
}

}  // namespace

int32_t ostrel_cmd_build_login(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user) {
    if (packet == nullptr || !user_ok(user)) return ERR_INVALID_ARGUMENT;
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_PRODUCT, OSTREL_CMD_LOGIN);
    write_user(b.w, user, true);
    return finish(b);
}

// Asks for count tasks starting at offset. The answer goes to ostrel_cmd_read_task_list, whose
// record layout differs from that of the expired list.
int32_t ostrel_cmd_build_task_list(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                   uint32_t offset, uint32_t count, uint32_t first_value, uint32_t second_value) {
    if (packet == nullptr || !user_ok(user)) return ERR_INVALID_ARGUMENT;
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_LIST, OSTREL_CMD_TASK_LIST);
    write_user(b.w, user, true);
    b.w.u32(20);
    b.w.u32(offset);
    b.w.u32(count);
    b.w.u32(first_value);
    b.w.u32(second_value);
    b.w.u32(0);
    return finish(b);
}

// Pass the same kind to ostrel_cmd_read_expired_list: the reply records are not asked for their
// state, which the reader derives from kind.
int32_t ostrel_cmd_build_expired_list(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                      uint32_t offset, uint32_t count, uint32_t kind) {
    if (packet == nullptr || !user_ok(user)) return ERR_INVALID_ARGUMENT;
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_PRODUCT, OSTREL_CMD_EXPIRED_LIST);
    write_user(b.w, user, true);
    b.w.u32(offset);
    b.w.u32(count);
    b.w.u32(kind);
    return finish(b);
}

int32_t ostrel_cmd_build_delete(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user, uint8_t kind,
                                uint64_t task_id) {
    if (packet == nullptr || !user_ok(user)) return ERR_INVALID_ARGUMENT;
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_PRODUCT, OSTREL_CMD_DELETE);
    write_user(b.w, user, true);
    b.w.u8(kind);
    // This u32 1 stands before the single id, in the place where the batch query writes its count.
    b.w.u32(1);
    b.w.u64(task_id);
    return finish(b);
}

int32_t ostrel_cmd_build_delay(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                               uint64_t task_id) {
    if (packet == nullptr || !user_ok(user)) return ERR_INVALID_ARGUMENT;
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_PRODUCT, OSTREL_CMD_DELAY);
    write_user(b.w, user, true);
    b.w.u32(1);
    b.w.u64(task_id);
    return finish(b);
}

// The count is not limited up front. Ids beyond the buffer clear the writer's ok flag, and finish
// then returns OSTREL_ERR_NO_ROOM rather than sending a shorter list. A null array is accepted
// only with count 0.
int32_t ostrel_cmd_build_batch_query(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                     const uint64_t* task_ids, uint32_t count) {
    if (packet == nullptr || !user_ok(user) || (task_ids == nullptr && count != 0)) return ERR_INVALID_ARGUMENT;
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_PRODUCT, OSTREL_CMD_BATCH_QUERY);
    write_user(b.w, user, false);
    b.w.u32(count);
    for (uint32_t i = 0; i < count; ++i) b.w.u64(task_ids[i]);
    return finish(b);
}

// Submits one task, either by link or, when the link is null or empty, by an address built from
// cid, gcid and size. Both ids are required in the second case, each with its own error code, and
// an address longer than 1,023 characters is refused by ostrel_cid_url_build.
int32_t ostrel_cmd_build_commit(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                const OSTREL_CMD_COMMIT_PARAM* param) {
    if (packet == nullptr || !user_ok(user) || param == nullptr) return ERR_INVALID_ARGUMENT;
    const bool by_cid = param->link == nullptr || param->link[0] == '\0';
    char address[1024];
    if (by_cid) {
        if (!hash20_is_set(param->cid)) return OSTREL_ERR_NO_CID;
        if (!hash20_is_set(param->gcid)) return OSTREL_ERR_NO_GCID;
        const int32_t rc =
            ostrel_cid_url_build(param->cid, param->gcid, param->size, param->name, address, sizeof address);
        if (rc != 0) return rc;
    }
    try {
        Builder b(packet);
        begin(b, sequence, OSTREL_CLIENT_FLAG_LIST, OSTREL_CMD_COMMIT);
        write_user(b.w, user, true);
        b.w.u8(static_cast<uint8_t>(param->flag));
        b.w.u32(1);
        // The size of the task block is known only after it is written, so a 0 holds the place and
        // the position is kept for patching. The stored length does not include these four bytes.
        char* block_len_at = b.w.pos;
        b.w.u32(0);
        char* block_start = b.w.pos;
        if (by_cid) {
            // The built address contains the task name, so it is converted like the name below; a
            // link given by the caller is sent byte for byte.
            const std::vector<char> gbk = to_gbk(address);
            b.w.text(gbk.data(), static_cast<uint32_t>(gbk.size()));
        } else {
            write_text(b.w, param->link);
        }
        write_text(b.w, param->second_text);
        b.w.u32(0);
        const std::vector<char> name = to_gbk(param->name);
        b.w.text(name.data(), static_cast<uint32_t>(name.size()));
        write_hex_id(b.w, param->cid);
        write_hex_id(b.w, param->gcid);
        b.w.u64(param->size);
        b.w.u32(1);
        // Patched only while every field fitted; after an overflow the saved position need not lie
        // within the written data, and finish refuses the packet anyway.
        if (b.w.ok) le_put_u32(block_len_at, static_cast<uint32_t>(b.w.pos - block_start));
        return finish(b);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

namespace {

// Scans all tasks, comparing with cid because ostrel_cmd_read_commit_bt keeps a torrent's info
// hash in that field. Without a store there is nothing to compare, and the answer is false.
bool store_has_info_hash(OSTREL_TASK_STORE* store, const uint8_t hash[20]) {
    if (store == nullptr) return false;
    for (auto& [id, entry] : store->tasks) {
        if (std::memcmp(entry->info.cid, hash, 20) == 0) return true;
    }
    return false;
}

void write_selection(ByteWriter& w, uint32_t count, const uint32_t* indexes) {
    w.u32(count);
    for (uint32_t i = 0; i < count; ++i) w.u32(indexes[i]);
}

// Writes the torrent form of the commit: info hash, name, file bytes if they fit, and the indexes
// of the wanted files. On an error the builder holds a partial body, and the caller drops it
// without calling finish.
int32_t commit_bt_torrent(Builder& b, const OSTREL_CMD_BT_PARAM* param, OSTREL_TASK_STORE* store,
                          OSTREL_CMD_BT_SENT* sent) {
    OZR_TORRENT_INFO* info = nullptr;
    int32_t rc = ozr_torrent_parse_file(param->torrent_path, 2, &info);
    if (rc != 0) return rc;
    // Releases the parsed torrent on every return and on a thrown bad_alloc. name_src may point
    // into info->title, so info has to live until the function ends.
    struct Free {
        OZR_TORRENT_INFO* info;
        ~Free() { ozr_torrent_free_info(info); }
    } guard{info};
    // The hash is stored in sent before the duplicate check, so the caller can tell which task
    // already exists when OSTREL_ERR_TASK_EXISTS comes back.
    std::memcpy(sent->info_hash, info->info_hash, 20);
    hex_encode(info->info_hash, 20, sent->info_hash_text, sizeof sent->info_hash_text);
    sent->info_hash_text[40] = '\0';
    write_hex_id(b.w, info->info_hash);
    if (store_has_info_hash(store, info->info_hash)) return OSTREL_ERR_TASK_EXISTS;
    const char* name_src = (param->name != nullptr && param->name[0] != '\0') ? param->name : info->title;
    // sent keeps the name as given, not the GBK form, because ostrel_cmd_read_commit_bt copies it
    // into the new task entry.
    pw_strncpy(sent->name, name_src, sizeof sent->name - 1);
    sent->name[sizeof sent->name - 1] = '\0';
    const std::vector<char> name = to_gbk(name_src);
    b.w.text(name.data(), static_cast<uint32_t>(name.size()));
    b.w.u32(0);
    // The torrent file itself, when it fits.
    FILE* f = std::fopen(param->torrent_path, "rb");
    if (f == nullptr) return OSTREL_ERR_FILE_READ;
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    // Also catches the -1 that ftell returns on failure, which must not reach the size arithmetic
    // below.
    if (size <= 0) {
        std::fclose(f);
        return OSTREL_ERR_EMPTY_TORRENT;
    }
    // The caller's selection may not be longer than the torrent's own file list. From here to the
    // read, each exit has to close the file itself, as the guard covers only info.
    if (param->select_count != 0 && (param->select == nullptr || param->select_count > info->file_count)) {
        std::fclose(f);
        return ERR_INVALID_ARGUMENT;
    }
    // File bytes, four bytes per possible index, and eight for the two u32 counts in front of
    // them. A 30,000-byte torrent with 200 files needs 30,000 + 800 + 8 = 30,808. The sum is
    // 64-bit, so a large file cannot wrap it.
    const uint64_t need = static_cast<uint64_t>(size) + 4ULL * info->file_count + 8;
    if (need < static_cast<uint64_t>(b.space_left())) {
        std::vector<char> bytes(static_cast<size_t>(size));
        const bool whole = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
        std::fclose(f);
        if (!whole) return OSTREL_ERR_FILE_READ;
        b.w.text(bytes.data(), static_cast<uint32_t>(bytes.size()));
    } else {
        std::fclose(f);
        // A torrent that is too big is left out and a zero length takes its place; the server then
        // has only the info hash to go by.
        b.w.u32(0);
    }
    // Needed again because the branch without file bytes has not compared the index list with the
    // room left.
    if (4ULL * info->file_count > static_cast<uint64_t>(b.space_left())) return OSTREL_ERR_NO_ROOM;
    if (param->select != nullptr && param->select_count != 0) {
        write_selection(b.w, param->select_count, param->select);
        return 0;
    }
    // Without a selection from the caller, every file over 5,120 bytes is taken except padding
    // files, which only align pieces. A file of exactly 5,120 bytes is left out. The values sent
    // are positions in the torrent's file list.
    std::vector<uint32_t> chosen;
    for (uint32_t i = 0; i < info->file_count; ++i) {
        const TORRENT_FILE_INFO& file = info->files[i];
        const bool padding = file.name != nullptr && std::strncmp(file.name, "_____padding_file", 17) == 0;
        if (file.size > 5120 && !padding) chosen.push_back(i);
    }
    if (chosen.empty()) return OSTREL_ERR_NO_SUB_FILE_TO_SELECT;
    write_selection(b.w, static_cast<uint32_t>(chosen.size()), chosen.data());
    return 0;
}

// Writes the same fields as commit_bt_torrent from a link alone. The info hash comes straight from
// a bt link or from the magnet parser; there are no torrent bytes to send.
int32_t commit_bt_link(Builder& b, const OSTREL_CMD_BT_PARAM* param, OSTREL_TASK_STORE* store,
                       OSTREL_CMD_BT_SENT* sent) {
    char display[1024] = {};
    if (std::strncmp(param->link, "bt://", 5) == 0) {
        // The prefix takes 5 characters and the hash 40, so a shorter link cannot be copied from.
        // Anything after character 45 is ignored.
        if (pw_strlen(param->link) < 45) return OSTREL_ERR_BAD_LINK;
        std::memcpy(sent->info_hash_text, param->link + 5, 40);
        sent->info_hash_text[40] = '\0';
        if (hex40_to_hash20(sent->info_hash_text, sent->info_hash) < 0) return OSTREL_ERR_BAD_LINK;
    } else {
        uint64_t size = 0;
        const int32_t rc = ozr_parse_magnet(param->link, sent->info_hash, display, &size);
        if (rc != 0) return rc;
        display[sizeof display - 1] = '\0';
        hex_encode(sent->info_hash, 20, sent->info_hash_text, sizeof sent->info_hash_text);
        sent->info_hash_text[40] = '\0';
        if (store_has_info_hash(store, sent->info_hash)) return OSTREL_ERR_TASK_EXISTS;
    }
    write_hex_id(b.w, sent->info_hash);
    // display is filled only by the magnet parser. For a bt link without a name from the caller it
    // is still empty, and an empty name is sent.
    const char* name_src = (param->name != nullptr && param->name[0] != '\0') ? param->name : display;
    pw_strncpy(sent->name, name_src, sizeof sent->name - 1);
    sent->name[sizeof sent->name - 1] = '\0';
    const std::vector<char> name = to_gbk(name_src);
    b.w.text(name.data(), static_cast<uint32_t>(name.size()));
    b.w.u32(0);
    // This second zero is the length of the torrent bytes, the same value commit_bt_torrent writes
    // when the file does not fit.
    b.w.u32(0);
    if (param->select != nullptr && param->select_count != 0) {
        if (4ULL * param->select_count > static_cast<uint64_t>(b.space_left())) return OSTREL_ERR_NO_ROOM;
        write_selection(b.w, param->select_count, param->select);
        return 0;
    }
    // The link does not tell how many files there are, so the indexes 0 to n-1 are requested, at
    // most 1,500. The list then takes 4 + 6,000 = 6,004 bytes, and 36 more are kept in reserve.
    // With 4,036 bytes left, n is 4,000 / 4 = 1,000; with 36 or fewer it is 0.
    const int32_t left = b.space_left();
    uint32_t n = 1500;
    if (left - 36 < 6004) n = left > 36 ? static_cast<uint32_t>(left - 36) / 4 : 0;
    if (4ULL * n > static_cast<uint64_t>(left)) return OSTREL_ERR_NO_ROOM;
    b.w.u32(n);
    for (uint32_t i = 0; i < n; ++i) b.w.u32(i);
    return 0;
}

}  // namespace

// A torrent path takes precedence over a link. Keep sent until the reply arrives: the server does
// not repeat the hash and name, and ostrel_cmd_read_commit_bt takes them from there. It is cleared
// first, so a failed call leaves no values of an earlier one.
int32_t ostrel_cmd_build_commit_bt(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                   const OSTREL_CMD_BT_PARAM* param, OSTREL_TASK_STORE* store,
                                   OSTREL_CMD_BT_SENT* sent) {
    if (packet == nullptr || !user_ok(user) || param == nullptr || sent == nullptr) return ERR_INVALID_ARGUMENT;
    std::memset(sent, 0, sizeof *sent);
    try {
        Builder b(packet);
        begin(b, sequence, OSTREL_CLIENT_FLAG_LIST, OSTREL_CMD_COMMIT_BT);
        write_user(b.w, user, true);
        b.w.u8(static_cast<uint8_t>(param->flag));
        int32_t rc = 0;
        if (param->torrent_path != nullptr && param->torrent_path[0] != '\0') {
            rc = commit_bt_torrent(b, param, store, sent);
        } else if (param->link != nullptr && param->link[0] != '\0') {
            rc = commit_bt_link(b, param, store, sent);
        }
        return rc != 0 ? rc : finish(b);
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
}

int32_t ostrel_cmd_build_take_off_flux(OSTREL_CMD_PACKET* packet, uint32_t sequence, const OSTREL_CMD_USER* user,
                                       const OSTREL_CMD_FLUX_FILE* file) {
    if (packet == nullptr || !user_ok(user) || file == nullptr) return ERR_INVALID_ARGUMENT;
    char device[128] = {};
    pw_get_os_version(device, sizeof device);
    Builder b(packet);
    begin(b, sequence, OSTREL_CLIENT_FLAG_LIST, OSTREL_CMD_TAKE_OFF_FLUX);
    ByteWriter& w = b.w;
    // The user id comes first and as 32 bits, followed by the key, which is the reverse of
    // write_user; the two are not interchangeable.
    w.u32(static_cast<uint32_t>(user->user_id));
    w.text(user->jump_key, user->jump_key_len);
    write_text(w, device);
    w.u64(file->size);
    w.u32(1);
    // As in the commit command, the length of the file block is patched in after its last field,
    // progress. The fields written after the patch are outside the block.
    char* block_len_at = w.pos;
    w.u32(0);
    char* block_start = w.pos;
    w.u64(file->file_id);
    write_text(w, file->download_url);
    w.u32(0);
    write_text(w, file->name);
    w.u32(0);
    write_hex_id(w, file->cid);
    write_hex_id(w, file->gcid);
    w.u32(file->kind);
    w.u32(0);
    w.u32(0);
    w.u64(file->size);
    w.u64(0);
    w.u64(0);
    w.u64(file->days_left);
    w.u64(0);
    w.u32(file->state);
    w.u32(file->progress);
    if (w.ok) le_put_u32(block_len_at, static_cast<uint32_t>(w.pos - block_start));
    w.u8(static_cast<uint8_t>(file->kind));
    char gcid[41];
    // Sent as 40 characters even for an id of zeros, unlike write_hex_id, which shortens an unset
    // id to a zero length.
    hex_encode(file->gcid, 20, gcid, sizeof gcid);
    w.text(gcid, 40);
    write_text(w, file->name);
    w.u32(17);
    w.u32(1);
    return finish(b);
}

// ---- replies ----

int32_t ostrel_cmd_open_reply(uint8_t* packet, uint32_t length, OSTREL_CMD_HEADER* header, const uint8_t** body,
                              uint32_t* body_len, uint8_t** owned) {
    if (packet == nullptr || header == nullptr || body == nullptr || body_len == nullptr || owned == nullptr) {
        return ERR_INVALID_ARGUMENT;
    }
    *owned = nullptr;
    // Shortens the local length by the padding, so the bytes left after the header are exactly the
    // body. The header's own length field still counts the padding and is not used for that.
    if (ostrel_cmd_open(packet, &length) != 0) return ERR_GENERIC;
    // The body is not copied: unless it is inflated, it points into packet and is valid only as
    // long as packet is.
    char* pos = reinterpret_cast<char*>(packet);
    int32_t left = static_cast<int32_t>(length);
    if (ostrel_cmd_read_header(&pos, &left, header) != 0) return ERR_GENERIC;
    *body = reinterpret_cast<const uint8_t*>(pos);
    *body_len = static_cast<uint32_t>(left);
    // Compared as a whole value, so a reply with further flag bits set is not inflated. After a
    // successful inflate the body lies in the owned buffer, which the caller has to release once
    // reading is done. If owned is null there is nothing to release.
    if (header->flags == OSTREL_CMD_FLAG_COMPRESSED) {
        uint8_t* inflated = nullptr;
        uint32_t inflated_len = 0;
        if (pw_decompress(*body, *body_len, &inflated, &inflated_len) == 0) {
            *owned = inflated;
            *body = inflated;
            *body_len = inflated_len;
        } else {
            LOG_WARN("ostrel", "reply %u: body does not inflate, read as it is", header->command);
        }
    }
    return 0;
}

namespace {

// A reply reader: a fixed field that the bytes left cannot hold is not read
// (its target keeps its value); a text, record or block whose length runs
// past the bytes received marks the reply bad.
struct Rd {
    // The reader only points into the reply, so the reply must outlive it and all texts taken from
    // it.
    const uint8_t* p;
    uint32_t left;
    bool bad = false;

    template <typename T>
    void get(T* v) {
        // Setting left to 0 makes the fields after a missing one count as missing too, so a reply
        // that ends early cannot have later bytes read into the wrong fields. bad stays false:
        // ending early is allowed.
        if (left < sizeof(T)) {
            left = 0;
            return;
        }
        T x = 0;
        // Built byte by byte from the lowest, so neither the machine's byte order nor the
        // alignment of p matters. The bytes 10 27 00 00 in hex give 0x2710, which is 10,000.
        for (uint32_t i = 0; i < sizeof(T); ++i)
            x = static_cast<T>(x | static_cast<T>(static_cast<uint64_t>(p[i]) << (8 * i)));
        *v = x;
        p += sizeof(T);
        left -= sizeof(T);
    }
    // Gives 0 when the field is missing; where 0 has a meaning of its own, check left before
    // calling.
    uint32_t u32() {
        uint32_t v = 0;
        get(&v);
        return v;
    }
    uint64_t u64() {
        uint64_t v = 0;
        get(&v);
        return v;
    }
    // Stops at the end of the data without marking the reply bad, just as get does.
    void skip(uint32_t n) {
        const uint32_t k = n < left ? n : left;
        p += k;
        left -= k;
    }
    // The byte count is a 32-bit product. A count taken from a reply has to be checked against
    // left first, as ostrel_cmd_read_commit_bt does, since 8 * count wraps from 536,870,912 on.
    void skip32(uint32_t count) { skip(4 * count); }
    void skip64(uint32_t count) { skip(8 * count); }
    // A text in place; false when absent or bad.
    bool text(const char** s, uint32_t* n) {
        *s = nullptr;
        *n = 0;
        // A missing length is not an error, only a length that exceeds the data. An empty text
        // returns true with n equal to 0. The text is not terminated, so callers copy it by
        // length.
        if (left < 4) {
            left = 0;
            return false;
        }
        uint32_t len = 0;
        get(&len);
        if (len > left) {
            bad = true;
            left = 0;
            return false;
        }
        *s = reinterpret_cast<const char*>(p);
        *n = len;
        p += len;
        left -= len;
        return true;
    }
    void skip_text() {
        const char* s;
        uint32_t n;
        text(&s, &n);
    }
    // The next n bytes as a reader of their own; this one moves past them.
    bool sub(uint32_t n, Rd* out) {
        if (n > left) {
            bad = true;
            left = 0;
            return false;
        }
        *out = Rd{p, n};
        p += n;
        left -= n;
        return true;
    }
};

// The name rule: percent-decoded into at most 511 bytes, characters file
// names do not allow replaced, converted to UTF-8 when that works.
void apply_name(const char* s, uint32_t n, char out[512]) {
    // The text in the reply has no terminator, and url_unescape needs one, hence the copy.
    std::vector<char> raw(s, s + n);
    raw.push_back('\0');
    char decoded[512];
    if (url_unescape(raw.data(), decoded, sizeof decoded) < 0) {
        pw_strncpy(decoded, raw.data(), sizeof decoded - 1);
        decoded[sizeof decoded - 1] = '\0';
    }
    char name[512];
    pw_strncpy(name, decoded, sizeof name);
    name[sizeof name - 1] = '\0';
    file_name_sanitize(name, nullptr);
    // One byte of the 512 is held back for the terminator. If the conversion fails, the cleaned
    // but unconverted name is used, so out is filled on both paths.
    uint32_t capacity = 511;
    const uint32_t len = pw_strlen(name);
    if (charset_to_utf8(name, len, out, &capacity) == 0 && capacity < 512) {
        out[capacity] = '\0';
    } else {
        std::memcpy(out, name, len + 1);
    }
}

// Seconds to whole days, rounded down, except that a remainder below one day still counts as 1:
// 3,600 gives 1, 172,799 gives 1, 172,800 gives 2 and 0 gives 0.
uint32_t days_from_seconds(uint32_t raw) {
    const auto seconds = static_cast<int32_t>(raw);
    if (seconds >= 1 && seconds <= 86400) return 1;
    return static_cast<uint32_t>(seconds / 86400);
}

// Changes id only when the text is exactly 40 valid hex digits; otherwise the earlier value
// remains. The result passes through out so that a failed conversion leaves nothing half written.
void hex_text_to_id(const char* s, uint32_t n, uint8_t id[20]) {
    if (n != 40) return;
    char hex[41];
    std::memcpy(hex, s, 40);
    hex[40] = '\0';
    uint8_t out[20];
    if (hex40_to_hash20(hex, out) >= 0) std::memcpy(id, out, 20);
}

// Overlong or undecodable addresses are ignored and the field keeps its value. The address is cut
// to the field before the rewrite, which works in place on a buffer of 1,024 bytes.
void set_download_url(OZR_OSTREL_TASK_INFO* info, const char* s, uint32_t n) {
    if (s == nullptr || n >= 2048) return;
    std::vector<char> raw(s, s + n);
    raw.push_back('\0');
    char decoded[2048];
    if (url_unescape(raw.data(), decoded, sizeof decoded) < 0) return;
    pw_strncpy(info->download_url, decoded, sizeof info->download_url - 1);
    info->download_url[sizeof info->download_url - 1] = '\0';
    ostrel_rewrite_download_url(info->download_url);
}

// Stores the task's source address with its length and hash, which must always match the text.
// With convert false the decoded bytes are kept as they are, and length and hash are still set.
void set_origin_url(OZR_OSTREL_TASK_INFO* info, const char* s, uint32_t n, bool convert) {
    if (s == nullptr || n >= 2048) return;
    std::vector<char> raw(s, s + n);
    raw.push_back('\0');
    char decoded[2048];
    if (url_unescape(raw.data(), decoded, sizeof decoded) < 0) return;
    uint32_t capacity = sizeof info->origin_url - 1;
    const uint32_t len = pw_strlen(decoded);
    if (convert && charset_to_utf8(decoded, len, info->origin_url, &capacity) == 0 &&
        capacity < sizeof info->origin_url) {
        info->origin_url[capacity] = '\0';
    } else {
        pw_strncpy(info->origin_url, decoded, sizeof info->origin_url - 1);
        info->origin_url[sizeof info->origin_url - 1] = '\0';
        if (convert) return;  // conversion failed: length and hash stay 0
    }
    info->origin_url_len = pw_strlen(info->origin_url);
    pw_string_hash(info->origin_url, info->origin_url_len, &info->origin_url_hash);
}

// The calls follow the wire order of a task list record, so each skip is needed to reach the next
// field. A record that ends early leaves the remaining get fields at the values the entry started
// with.
void read_list_record(Rd& r, OZR_OSTREL_TASK_INFO* t) {
    const char* s;
    uint32_t n;
    r.get(&t->task_id);
    r.skip32(2);
    r.skip64(2);
    r.get(&t->type);
    r.get(&t->size);
    ostrel_file_type_text(r.u32(), t->file_type);
    if (r.text(&s, &n)) hex_text_to_id(s, n, t->cid);
    if (r.text(&s, &n)) hex_text_to_id(s, n, t->gcid);
    // A name of 512 bytes or more is ignored, but r.text has already moved past it, so the next
    // field is still read correctly.
    if (r.text(&s, &n) && n < 512) apply_name(s, n, t->name);
    t->state = ostrel_state_from_status(r.u32());
    r.skip32(1);
    r.get(&t->progress);
    r.skip32(1);
    t->days_left = days_from_seconds(r.u32());
    if (r.text(&s, &n)) set_download_url(t, s, n);
    if (r.text(&s, &n)) set_origin_url(t, s, n, true);
    r.skip_text();
    // The limit leaves room for the terminator in the cookie field.
    if (r.text(&s, &n) && n < 1024) {
        std::memcpy(t->cookie, s, n);
        t->cookie[n] = '\0';
    }
    t->playable = r.u32() != 0 ? 1 : 0;
    r.skip32(1);
    for (int i = 0; i < 3; ++i) r.skip_text();
    r.get(&t->sub_file_count);
    r.get(&t->finished_sub_files);
    r.skip32(3);
    r.skip64(1);
    r.skip_text();
}

// The expired list has a layout of its own: the task id comes after two u32 values, and the state
// is not taken from the record but from kind. No days can be left, so that field is set to 0.
void read_expired_record(Rd& r, uint32_t kind, OZR_OSTREL_TASK_INFO* t) {
    const char* s;
    uint32_t n;
    r.skip32(2);
    r.get(&t->task_id);
    r.skip64(1);
    r.get(&t->type);
    r.get(&t->size);
    ostrel_file_type_text(r.u32(), t->file_type);
    if (r.text(&s, &n)) hex_text_to_id(s, n, t->cid);
    if (r.text(&s, &n)) hex_text_to_id(s, n, t->gcid);
    if (r.text(&s, &n) && n < 512) apply_name(s, n, t->name);
    r.skip32(1);
    t->state = kind != 0 ? OSTREL_STATE_EXPIRED : OSTREL_STATE_DELETED;
    r.skip32(1);
    r.get(&t->progress);
    r.skip32(1);
    r.skip64(1);
    if (r.text(&s, &n)) set_download_url(t, s, n);
    if (r.text(&s, &n)) set_origin_url(t, s, n, false);
    r.skip_text();
    if (r.text(&s, &n) && n < 1024) {
        std::memcpy(t->cookie, s, n);
        t->cookie[n] = '\0';
    }
    t->playable = r.u32() != 0 ? 1 : 0;
    r.skip_text();
    r.skip_text();
    t->days_left = 0;
}

// Reads N records of u32 R each into new entries; false when one runs past
// the reply.
template <typename F>
bool read_records(Rd& r, uint32_t count, std::vector<OSTREL_TASK_ENTRY*>* out, F read_one) {
    // The count comes from the reply and is not used to reserve memory; a count that is too high
    // ends at the first missing record.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t size = 0;
        if (r.left < 4) return false;
        r.get(&size);
        Rd rec{nullptr, 0};
        if (!r.sub(size, &rec)) return false;
        OSTREL_TASK_ENTRY* entry = ostrel_task_alloc();
        if (entry == nullptr) return false;
        // Listed before it is read, so that the caller's free_entries also reaches an entry whose
        // record turns out bad.
        out->push_back(entry);
        read_one(rec, &entry->info);
        if (rec.bad) return false;
    }
    return true;
}

void free_entries(std::vector<OSTREL_TASK_ENTRY*>* entries) {
    for (OSTREL_TASK_ENTRY* e : *entries) ostrel_task_free(e);
    entries->clear();
}

// Passes the entries to the store. One the store refuses is freed here, and the list is emptied,
// so no pointer is left that could be freed twice. The result counts only the accepted ones.
uint32_t append_entries(OSTREL_TASK_STORE* store, std::vector<OSTREL_TASK_ENTRY*>* entries) {
    uint32_t added = 0;
    for (OSTREL_TASK_ENTRY* e : *entries) {
        if (ostrel_task_append(store, e) == 0) {
            ++added;
        } else {
            ostrel_task_free(e);
        }
    }
    entries->clear();
    return added;
}

}  // namespace

// Returns the server's own code when the first word is not 0, and then no other reply field is
// touched. A reply that ends early still succeeds and leaves the fields it lacks unchanged; only a
// text that overruns gives -1.
int32_t ostrel_cmd_read_login(const uint8_t* body, uint32_t len, OSTREL_LOGIN_REPLY* reply) {
    if (reply == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    uint32_t result = 0;
    if (len < 4) return ERR_GENERIC;
    r.get(&result);
    reply->result = static_cast<int32_t>(result);
    if (result != 0) return reply->result;
    r.skip_text();
    r.skip32(1);
    r.get(&reply->total_space);
    r.skip64(2);
    r.skip(2);
    r.skip32(2);
    r.skip_text();
    r.get(&reply->available_space);
    r.get(&reply->count_a);
    r.skip32(5);
    r.skip64(1);
    r.skip_text();
    // The flags arrive in reverse order, index 1 before index 0.
    r.get(&reply->flags[1]);
    r.get(&reply->flags[0]);
    r.skip64(2);
    reply->count_b = 0;
    return r.bad ? -1 : 0;
}

// Reads the account block, then the task records. The store is changed only after every record was
// read, so one broken record means that no task is added, though the account figures in reply are
// already set by then.
int32_t ostrel_cmd_read_task_list(const uint8_t* body, uint32_t len, OSTREL_TASK_STORE* store,
                                  OSTREL_LIST_REPLY* reply) {
    if (reply == nullptr || store == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    const uint32_t result = r.u32();
    reply->result = static_cast<int32_t>(result);
    if (result != 0) return reply->result;
    r.skip_text();
    const uint32_t block_len = r.u32();
    // The account block gets its own reader, so extra bytes at its end do not shift the record
    // count that follows.
    Rd a{nullptr, 0};
    if (!r.sub(block_len, &a)) return ERR_GENERIC;
    a.skip64(1);
    a.get(&reply->total_space);
    a.skip64(3);
    a.skip32(4);
    a.skip_text();
    a.skip_text();
    a.get(&reply->available_space);
    // The wire value has 64 bits and the field 32. Starting from the present value keeps it when
    // the block ends before this point.
    uint64_t total = reply->total_tasks;
    a.get(&total);
    reply->total_tasks = static_cast<uint32_t>(total);
    if (a.bad || r.bad) return ERR_GENERIC;
    if (r.left < 4) return ERR_GENERIC;
    const uint32_t count = r.u32();
    std::vector<OSTREL_TASK_ENTRY*> entries;
    try {
        if (!read_records(r, count, &entries, [](Rd& rec, OZR_OSTREL_TASK_INFO* t) { read_list_record(rec, t); })) {
            free_entries(&entries);
            return -1;
        }
        // Counts the records read, which can be more than the store accepted.
        reply->tasks_read = static_cast<uint32_t>(entries.size());
        append_entries(store, &entries);
    } catch (const std::bad_alloc&) {
        free_entries(&entries);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// Same all-or-nothing handling as the task list, with a shorter prologue. The lambda carries kind
// to each record, where any value but 0 gives OSTREL_STATE_EXPIRED and 0 gives
// OSTREL_STATE_DELETED.
int32_t ostrel_cmd_read_expired_list(const uint8_t* body, uint32_t len, uint32_t kind, OSTREL_TASK_STORE* store,
                                     OSTREL_EXPIRED_REPLY* reply) {
    if (reply == nullptr || store == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    const uint32_t result = r.u32();
    reply->result = static_cast<int32_t>(result);
    if (result != 0) return reply->result;
    r.skip_text();
    r.get(&reply->expired_count);
    if (r.bad || r.left < 4) return ERR_GENERIC;
    const uint32_t count = r.u32();
    std::vector<OSTREL_TASK_ENTRY*> entries;
    try {
        if (!read_records(r, count, &entries,
                          [kind](Rd& rec, OZR_OSTREL_TASK_INFO* t) { read_expired_record(rec, kind, t); })) {
            free_entries(&entries);
            return -1;
        }
        reply->tasks_read = static_cast<uint32_t>(entries.size());
        append_entries(store, &entries);
    } catch (const std::bad_alloc&) {
        free_entries(&entries);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

int32_t ostrel_cmd_read_delete(const uint8_t* body, uint32_t len) {
    if (body == nullptr && len != 0) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    // Two skipped words and two result words make 16 bytes. The results stand at offsets 8 and 12,
    // and the first one that is not 0 is returned.
    if (len < 16) return ERR_GENERIC;
    r.skip32(2);
    const auto result = static_cast<int32_t>(r.u32());
    if (result != 0) return result;
    const auto second = static_cast<int32_t>(r.u32());
    if (second != 0) {
        r.skip_text();
        return second;
    }
    return 0;
}

int32_t ostrel_cmd_read_delay(const uint8_t* body, uint32_t len, OSTREL_DELAY_REPLY* reply) {
    if (reply == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    reply->result = static_cast<int32_t>(r.u32());
    if (reply->result != 0) return reply->result;
    r.skip_text();
    r.skip32(2);
    r.skip64(1);
    // Checked explicitly because u64 would give 0 for a missing field, which would look like a
    // task with no days left.
    if (r.bad || r.left < 8) return ERR_GENERIC;
    // Rounds down without the one-day minimum of days_from_seconds: 90,000 seconds give 1 and
    // 3,600 give 0.
    reply->days_left = static_cast<uint32_t>(r.u64() / 86400);
    return 0;
}

// Updates tasks already in the store and adds none. Ids that are 0 or unknown are passed over
// without an error.
int32_t ostrel_cmd_read_batch_query(const uint8_t* body, uint32_t len, OSTREL_TASK_STORE* store, int32_t* trailing) {
    if (store == nullptr || trailing == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    const uint32_t count = r.u32();
    // First check every record's frame, then change the store.
    std::vector<Rd> records;
    try {
        for (uint32_t i = 0; i < count; ++i) {
            if (r.left < 4) return ERR_GENERIC;
            Rd rec{nullptr, 0};
            if (!r.sub(r.u32(), &rec)) return ERR_GENERIC;
            records.push_back(rec);
        }
    } catch (const std::bad_alloc&) {
        return ERR_OUT_OF_MEMORY;
    }
    if (r.left < 4) return ERR_GENERIC;
    *trailing = static_cast<int32_t>(r.u32());
    for (Rd& rec : records) {
        const uint64_t id = rec.u64();
        OSTREL_TASK_ENTRY* entry = id == 0 ? nullptr : ostrel_find_task(store, id);
        if (entry == nullptr) continue;
        // The record is read into a copy: a record that breaks off changes
        // nothing of what it read so far.
        OZR_OSTREL_TASK_INFO t = entry->info;
        t.type = OSTREL_TYPE_BT;
        // A value other than 0 here means the record is not used, and the stored task keeps all
        // its old values, type included.
        if (rec.u32() != 0) continue;
        const char* s;
        uint32_t n;
        rec.skip_text();
        t.state = ostrel_state_from_status(rec.u32());
        rec.skip32(1);
        rec.get(&t.progress);
        rec.skip32(1);
        rec.skip64(1);
        if (rec.text(&s, &n) && n < 512) apply_name(s, n, t.name);
        rec.get(&t.size);
        t.days_left = days_from_seconds(rec.u32());
        if (rec.text(&s, &n) && n < 1024) {
            set_origin_url(&t, s, n, false);
            // For a bt address the 40 characters after the 5-character prefix are the info hash.
            // It is kept in cid so that store_has_info_hash can find the task later.
            if (std::strncmp(t.origin_url, "bt://", 5) == 0 && pw_strlen(t.origin_url) >= 45) {
                hex_text_to_id(t.origin_url + 5, 40, t.cid);
            }
        }
        rec.skip64(1);
        rec.get(&t.playable);
        // bad is set only by a text that runs past the record; missing fixed fields at the end do
        // not prevent the copy back.
        if (rec.bad) continue;
        entry->info = t;
    }
    return 0;
}

namespace {

// Available space comes before total space here, the opposite of the login and list replies.
void read_account(Rd& r, OSTREL_COMMIT_REPLY* reply) {
    r.get(&reply->available_space);
    r.get(&reply->total_space);
}

// The server reports a duplicate as a message rather than a code. Only the first 13 bytes are
// compared, so text after them does not matter, and a null or shorter text does not match.
bool same_task(const char* s, uint32_t n) {
    static constexpr char SAME[] = "the same task";
    return s != nullptr && n >= sizeof SAME - 1 && std::memcmp(s, SAME, sizeof SAME - 1) == 0;
}

}  // namespace

// Three results are checked in turn: the reply's first word, the commit result further on, and the
// message text. Only when all pass is an entry made. On success the caller owns it; on every other
// path *entry is null.
int32_t ostrel_cmd_read_commit(const uint8_t* body, uint32_t len, OSTREL_COMMIT_REPLY* reply,
                               OSTREL_TASK_ENTRY** entry) {
    if (reply == nullptr || entry == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    *entry = nullptr;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    reply->result = static_cast<int32_t>(r.u32());
    if (reply->result != 0) return reply->result;
    const char* s;
    uint32_t n;
    // Every text of this reply must be shorter than 1,024 bytes.
    auto text = [&](const char** ps, uint32_t* pn) {
        // Stricter than Rd::text alone: a missing text marks the reply bad as well. Once bad is
        // set, each later call returns false, so the reads below can run on and be judged once at
        // the end.
        if (!r.text(ps, pn) || *pn >= 1024) r.bad = true;
        return !r.bad;
    };
    if (!text(&s, &n)) return -1;
    read_account(r, reply);
    r.get(&reply->count_a);
    r.get(&reply->count_b);
    r.get(&reply->figure);
    for (uint64_t& f : reply->figures) r.get(&f);
    r.skip32(2);
    const auto commit_result = static_cast<int32_t>(r.u32());
    if (commit_result != 0) return commit_result;
    if (!text(&s, &n)) return -1;
    if (same_task(s, n)) return OSTREL_ERR_TASK_EXISTS;
    OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
    if (e == nullptr) return ERR_OUT_OF_MEMORY;
    OZR_OSTREL_TASK_INFO& t = e->info;
    try {
        r.get(&t.task_id);
        if (text(&s, &n)) set_origin_url(&t, s, n, true);
        // Depends on origin_url, so it has to follow set_origin_url.
        t.type = ostrel_type_from_url(t.origin_url);
        if (text(&s, &n)) {
            std::vector<char> raw(s, s + n);
            raw.push_back('\0');
            // Room for the terminator is kept back. Unlike apply_name, this neither
            // percent-decodes the name nor replaces characters.
            uint32_t capacity = sizeof t.name - 1;
            if (charset_to_utf8(raw.data(), n, t.name, &capacity) == 0 && capacity < sizeof t.name) {
                t.name[capacity] = '\0';
            } else {
                pw_strncpy(t.name, raw.data(), sizeof t.name - 1);
            }
        }
        if (text(&s, &n)) hex_text_to_id(s, n, t.cid);
        if (text(&s, &n)) hex_text_to_id(s, n, t.gcid);
        r.get(&t.size);
        ostrel_file_type_text(r.u32(), t.file_type);
        t.state = ostrel_state_from_status(r.u32());
        r.get(&t.progress);
        if (text(&s, &n)) {
            // The lambda's limit of 1,023 bytes leaves room for the terminator. The address is
            // stored as received, without the decoding and rewriting that list records get.
            std::memcpy(t.download_url, s, n);
            t.download_url[n] = '\0';
        }
        text(&s, &n);
        if (text(&s, &n)) {
            std::memcpy(t.cookie, s, n);
            t.cookie[n] = '\0';
        }
        r.skip64(1);
        t.days_left = r.u32() / 86400;
    } catch (const std::bad_alloc&) {
        ostrel_task_free(e);
        return ERR_OUT_OF_MEMORY;
    }
    // The only check for the whole record: any missing or overlong text above discards the entry.
    if (r.bad) {
        ostrel_task_free(e);
        return -1;
    }
    reply->task_id = t.task_id;
    reply->size = t.size;
    reply->state = t.state;
    reply->type = t.type;
    reply->progress = t.progress;
    *entry = e;
    return 0;
}

// Builds the new entry partly from the reply (id, size, file states) and partly from sent, which
// must come from the ostrel_cmd_build_commit_bt call this reply answers.
int32_t ostrel_cmd_read_commit_bt(const uint8_t* body, uint32_t len, const OSTREL_CMD_BT_SENT* sent,
                                  OSTREL_COMMIT_REPLY* reply, OSTREL_TASK_ENTRY** entry) {
    if (reply == nullptr || entry == nullptr || sent == nullptr || (body == nullptr && len != 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    *entry = nullptr;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    reply->result = static_cast<int32_t>(r.u32());
    if (reply->result != 0) return reply->result;
    const char* s;
    uint32_t n;
    // A missing text leaves s null, which same_task accepts as no match. The message is the first
    // text here, whereas in the plain commit reply it is the second.
    r.text(&s, &n);
    if (same_task(s, n)) return OSTREL_ERR_TASK_EXISTS;
    r.skip_text();
    read_account(r, reply);
    uint64_t size = 0;
    r.get(&size);
    r.get(&reply->count_a);
    r.get(&reply->count_b);
    r.get(&reply->figure);
    for (uint64_t& f : reply->figures) r.get(&f);
    uint64_t task_id = 0;
    r.get(&task_id);
    const uint32_t skip_count = r.u32();
    // Multiplied in 64 bits before the skip, as skip64 works in 32 bits and would wrap on a huge
    // count.
    if (static_cast<uint64_t>(skip_count) * 8 > r.left) return ERR_GENERIC;
    r.skip64(skip_count);
    const uint32_t files = r.u32();
    uint32_t downloading = 0, failed = 0, paused = 0, finished = 0, listed = 0;
    uint64_t progress_sum = 0;
    for (uint32_t i = 0; i < files; ++i) {
        if (r.left < 4) return ERR_GENERIC;
        const uint32_t size_r = r.u32();
        // State and progress alone take 8 bytes; a record no longer than that ends the file list
        // instead of failing the reply.
        if (size_r <= 8) break;
        Rd rec{nullptr, 0};
        if (!r.sub(size_r, &rec)) return ERR_GENERIC;
        const uint32_t state = ostrel_state_from_status(rec.u32());
        progress_sum += rec.u32();
        ++listed;
        if (state == OSTREL_STATE_DOWNLOADING) {
            ++downloading;
        } else if (state == OSTREL_STATE_FINISHED) {
            ++finished;
        } else if (state == OSTREL_STATE_PAUSED) {
            // Any state that is not downloading, finished, paused or waiting is counted as failed.
            ++paused;
        } else if (state != OSTREL_STATE_WAITING) {
            ++failed;
        }
    }
    if (r.bad) return ERR_GENERIC;
    OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
    if (e == nullptr) return ERR_OUT_OF_MEMORY;
    OZR_OSTREL_TASK_INFO& t = e->info;
    t.task_id = task_id;
    t.type = OSTREL_TYPE_BT;
    t.size = size;
    // The info hash goes into cid, which is where the next commit looks for duplicates.
    std::memcpy(t.cid, sent->info_hash, 20);
    std::snprintf(t.origin_url, sizeof t.origin_url, "bt://%s", sent->info_hash_text);
    t.origin_url_len = pw_strlen(t.origin_url);
    pw_string_hash(t.origin_url, t.origin_url_len, &t.origin_url_hash);
    pw_strncpy(t.name, sent->name, sizeof t.name - 1);
    t.sub_file_count = listed;
    t.finished_sub_files = finished;
    // A reply without file records is taken as a finished task. 10,000 is the full progress value.
    if (listed == 0) {
        t.state = OSTREL_STATE_FINISHED;
        t.progress = 10000;
    } else {
        // One state for the whole torrent, by rank: a single downloading file outweighs failed
        // ones, failed outweighs paused, and finished requires all files. Files that are finished,
        // downloading and waiting with progress 10,000, 5,000 and 0 give downloading and 15,000 /
        // 3 = 5,000.
        t.state = downloading          ? OSTREL_STATE_DOWNLOADING
                  : failed             ? OSTREL_STATE_FAILED
                  : paused             ? OSTREL_STATE_PAUSED
                  : finished == listed ? OSTREL_STATE_FINISHED
                                       : OSTREL_STATE_WAITING;
        t.progress = static_cast<uint32_t>(progress_sum / listed);
    }
    reply->task_id = t.task_id;
    reply->size = t.size;
    reply->state = t.state;
    reply->type = t.type;
    reply->progress = t.progress;
    *entry = e;
    return 0;
}

int32_t ostrel_cmd_read_take_off_flux(const uint8_t* body, uint32_t len, OSTREL_FLUX_REPLY* reply) {
    if (reply == nullptr || (body == nullptr && len != 0)) return ERR_INVALID_ARGUMENT;
    Rd r{body, len};
    if (len < 4) return ERR_GENERIC;
    reply->result = static_cast<int32_t>(r.u32());
    if (reply->result != 0) return reply->result;
    r.skip_text();
    r.get(&reply->figures[0]);
    r.get(&reply->figures[1]);
    r.skip64(1);
    r.skip32(1);
    r.skip64(4);
    r.skip(2);
    r.skip_text();
    return r.bad ? -1 : 0;
}

// Picks one result in a fixed order: transport error, then the reader's result, then the HTTP
// status. A reader result of 8 with status 500 therefore gives OSTREL_ERR_REPLY_8. The flux codes
// are mapped separately because the same numbers are not translated for other commands.
int32_t ostrel_cmd_reply_result(int32_t http_end, int32_t reader_result, uint32_t http_status, bool flux) {
    if (http_end != 0) return http_end;
    if (reader_result != 0) {
        if (flux) {
            switch (reader_result) {
                case 101:
                    return OSTREL_ERR_FLUX_101;
                case 500:
                    return OSTREL_ERR_FLUX_500;
                case 501:
                    return OSTREL_ERR_FLUX_501;
                case 502:
                    return OSTREL_ERR_FLUX_502;
                case 503:
                    return OSTREL_ERR_FLUX_503;
                default:
                    return reader_result;
            }
        }
        if (reader_result == 28 || reader_result == 10) return OSTREL_ERR_REPLY_28_10;
        if (reader_result == 8) return OSTREL_ERR_REPLY_8;
        return reader_result;
    }
    // Status 0 is accepted like 200. Any other status is returned as the number itself, so 404
    // comes back as 404.
    if (http_status != 0 && http_status != 200) return static_cast<int32_t>(http_status);
    return 0;
}

// ---- tables and addresses ----

int32_t ostrel_file_type_text(uint32_t code, char text[16]) {
    struct Entry {
        uint32_t code;
        const char* text;
    };
    static constexpr Entry TABLE[] = {
        {10, "rmvb"}, {11, "rm"},   {12, "avi"}, {13, "mkv"},  {14, "wmv"}, {15, "mp4"}, {16, "3gp"},
        {17, "m4v"},  {18, "flv"},  {19, "ts"},  {20, "xv"},   {21, "mov"}, {22, "mpg"}, {23, "mpeg"},
        {24, "asf"},  {25, "swf"},  {40, "mp3"}, {44, "wma"},  {45, "wav"}, {50, "jpg"}, {51, "jpeg"},
        {52, "gif"},  {53, "png"},  {54, "bmp"}, {60, "rar"},  {61, "zip"}, {62, "iso"}, {70, "txt"},
        {71, "ppt"},  {72, "pptx"}, {73, "xls"}, {74, "xlsx"}, {75, "pdf"}, {81, "doc"}, {82, "docx"},
        {83, "cpp"},  {84, "c"},    {85, "h"},   {90, "exe"},  {91, "msi"}, {92, "apk"}, {95, "torrent"},
    };
    // An unknown code leaves text unchanged and still returns 0, so the caller must have set text
    // beforehand if it wants to detect that.
    if (text == nullptr) return ERR_INVALID_ARGUMENT;
    for (const Entry& e : TABLE) {
        if (e.code == code) {
            pw_strncpy(text, e.text, 16);
            return 0;
        }
    }
    return 0;
}

namespace {

void download_host(char host[256]) {
    // The default goes in first, as settings_get_str is given no fallback of its own. The
    // terminator is set again after the call because the setting is written into the same buffer.
    pw_strncpy(host, OSTREL_DOWNLOAD_HOST_DEFAULT, 255);
    host[255] = '\0';
    settings_get_str("ostrel.download_host", host);
    host[255] = '\0';
}

// The value after key up to the next "&" or the end.
const char* value_end(const char* v) {
    const char* amp = std::strchr(v, '&');
    return amp != nullptr ? amp : v + std::strlen(v);
}

}  // namespace

// Turns a gateway address into a direct one, in place. A tail of ?fid=A1&h=node&f=pic.jpg becomes
// host node, path pic.jpg and query fid=A1. Addresses of other hosts, or without all three
// parameters, stay as they are, and 0 is returned in both cases.
int32_t ostrel_rewrite_download_url(char url[1024]) {
    if (url == nullptr) return ERR_INVALID_ARGUMENT;
    char host[256];
    download_host(host);
    char prefix[300];
    std::snprintf(prefix, sizeof prefix, "http://%s", host);
    if (std::strncmp(url, prefix, std::strlen(prefix)) != 0) return 0;
    const char* fid = std::strstr(url, "&fid=");
    if (fid == nullptr) fid = std::strstr(url, "?fid=");
    if (fid == nullptr) return 0;
    ++fid;  // at "fid="
    // Both are searched from fid onwards, so h and f are found only when they come after it.
    const char* h = std::strstr(fid, "&h=");
    const char* f = std::strstr(fid, "&f=");
    if (h == nullptr || f == nullptr) return 0;
    // The kept query ends at whichever of the two comes first; parameters between fid and that
    // point are carried along.
    const char* stop = h < f ? h : f;
    const char* hv = h + 3;
    const char* fv = f + 3;
    std::string out = "http://";
    out.append(hv, value_end(hv));
    out += "/";
    out.append(fv, value_end(fv));
    out += "?";
    out.append(fid, stop);
    // The limit counts the terminator, so at most 1,023 characters are written back; a longer
    // result leaves the address unchanged.
    if (out.size() >= 1024) return 0;
    std::memcpy(url, out.c_str(), out.size() + 1);
    return 0;
}

int32_t ostrel_cid_url_build(const uint8_t cid[20], const uint8_t gcid[20], uint64_t size, const char* name, char* out,
                             uint32_t out_size) {
    if (cid == nullptr || gcid == nullptr || out == nullptr || out_size == 0) return ERR_INVALID_ARGUMENT;
    char host[256];
    download_host(host);
    char gcid_hex[41], cid_hex[41], check_hex[33];
    hex_encode(gcid, 20, gcid_hex, sizeof gcid_hex);
    hex_encode(cid, 20, cid_hex, sizeof cid_hex);
    // hex_encode's output is terminated by hand, since the lowercase step and the formatting below
    // need proper strings.
    gcid_hex[40] = cid_hex[40] = '\0';
    pw_ascii_lower(gcid_hex);
    pw_ascii_lower(cid_hex);
    MD5_CTX md5;
    uint8_t digest[16];
    uint8_t size_le[8];
    // The checksum is MD5 over 48 bytes: raw gcid, raw cid, then the size as 8 little-endian
    // bytes. The order has to stay, or the checksum no longer matches the ids in the path.
    le_put_u64(size_le, size);
    md5_init(&md5);
    md5_update(&md5, gcid, 20);
    md5_update(&md5, cid, 20);
    md5_update(&md5, size_le, 8);
    md5_final(&md5, digest);
    hex_encode(digest, 16, check_hex, sizeof check_hex);
    check_hex[32] = '\0';
    pw_ascii_lower(check_hex);
    // The gcid comes before the cid, and the size appears twice in lowercase hex, so 1,048,576 is
    // written as 100000.
    const int n = std::snprintf(out, out_size, "http://%s:8080/0/%s/%s/%llx/200000/0/4afb9/0/0/%llx/%s/%s", host,
                                gcid_hex, cid_hex, static_cast<unsigned long long>(size),
                                static_cast<unsigned long long>(size), check_hex, name != nullptr ? name : "");
    // snprintf returns the length it would have needed, so a value of out_size or more means the
    // text was cut. The output is emptied so that no partial address is used.
    if (n < 0 || static_cast<uint32_t>(n) >= out_size) {
        out[0] = '\0';
        return ERR_INVALID_ARGUMENT;
    }
    return 0;
}

// Returns 1 when the address was read and 0 otherwise, null arguments included, unlike the error
// codes used elsewhere here. The address must start with the current download host, so a changed
// host setting changes which addresses are recognised.
int32_t ostrel_cid_url_parse(const char* url, uint8_t cid[20], uint8_t gcid[20], uint64_t* size) {
    if (url == nullptr || cid == nullptr || gcid == nullptr || size == nullptr) return 0;
    char host[256];
    download_host(host);
    char prefix[300];
    std::snprintf(prefix, sizeof prefix, "http://%s:8080/0/", host);
    if (std::strncmp(url, prefix, std::strlen(prefix)) != 0) return 0;
    if (std::strstr(url, "/200000/0/4afb9/0/0/5e812e6/0/") == nullptr && std::strstr(url, "/0/0/0/0/0/0/") == nullptr) {
        return 0;
    }
    char name[512];
    // The reader gives the first id, the second and the size.
    if (url_parse_hash_path(url, pw_strlen(url), gcid, cid, size, name) != 0) return 0;
    return 1;
}
