#include "engine/runtime/treefile.h"

#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/runtime/byte_cursor.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/str_util.h"
#include "engine/runtime/treefile_test_hooks.h"

namespace {

constexpr uint32_t kRootIdBase = 0x80000000u;
constexpr uint32_t kMaxNodeId = 0x7FFFFFFFu;
constexpr uint32_t kV1Head = 44;

struct Module {
    bool inited = false;
    MPOOL* file_pool = nullptr;
    MPOOL* node_pool = nullptr;
    MPOOL* name_pool = nullptr;
    MAP files{};  // file id -> TREEFILE*
    uint32_t next_file_seq = 0;
    OZR_SYSTEM_PATH_FN path_source = nullptr;
    TREEFILE_CRITICAL_FN critical = nullptr;
};

Module m;

void* key(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }

void sibling_path(const TREEFILE* f, const char* suffix, char* out, size_t size) {
    std::snprintf(out, size, "%s%s", f->path, suffix);
}

// ---- descriptor ----

void touch(TREEFILE* f) { f->last_use_ms = pw_now_ms(); }

// Asks a copy under way to stop: it reads the mark before every record.
void cancel_busy(TREEFILE* f) { f->busy.store(0, std::memory_order_release); }

void close_fd(TREEFILE* f) {
    if (f->fd > 0) pw_close(f->fd);
    f->fd = 0;
}

int32_t ensure_open(TREEFILE* f) {
    if (f->fd > 0) {
        touch(f);
        return 0;
    }
    int32_t fd = 0;
    if (pw_open(f->path, f->open_mode & ~1, &fd) != 0) return ERR_GENERIC;
    f->fd = fd;
    touch(f);
    return 0;
}

// Whole reads and writes at an offset; a short one is the store's read or
// write failure.
int32_t pread_full(int32_t fd, void* buf, uint32_t n, uint64_t off, uint32_t* got = nullptr) {
    const int32_t rc = pw_pread_full(fd, buf, n, off, got);
    return rc == ERR_PW_SHORT_IO ? OZR_ERR_STORE_READ : rc;
}

int32_t pwrite_full(int32_t fd, const void* buf, uint32_t n, uint64_t off) {
    const int32_t rc = pw_pwrite_full(fd, buf, n, off);
    return rc == ERR_PW_SHORT_IO ? OZR_ERR_STORE_WRITE : rc;
}

// Grows a file from `current` bytes until the head area and one byte past it exist.
int32_t reserve_head(int32_t fd, uint64_t current) {
    while (current < TREEFILE_HEAD_SIZE + 1ull) {
        int32_t rc = pw_file_enlarge(fd, TREEFILE_HEAD_SIZE + 1ull, &current);
        if (rc != 0) return rc;
    }
    return 0;
}

// Kind (0 free, 1 used) and length after the 8-byte prefix of a record.
void record_prefix(const uint8_t* b, uint32_t* kind, uint32_t* len) {
    *kind = le_get_u16(b);
    *len = le_get_u32(b + 4);
}

bool idle_for(const TREEFILE* f, uint32_t ms) { return static_cast<uint32_t>(pw_now_ms() - f->last_use_ms) > ms; }

// ---- nodes ----

int32_t node_alloc(TREEFILE_NODE** out) {
    void* p = nullptr;
    int32_t rc = mpool_alloc(m.node_pool, &p);
    if (rc != 0) return rc;
    std::memset(p, 0, sizeof(TREEFILE_NODE));
    *out = static_cast<TREEFILE_NODE*>(p);
    return 0;
}

void node_release_fields(TREEFILE_NODE* n) {
    if (n->data) pw_free(n->data);
    if (n->name) mpool_free(m.name_pool, n->name);
    n->data = nullptr;
    n->name = nullptr;
}

void node_free(TREEFILE_NODE* n) {
    node_release_fields(n);
    mpool_free(m.node_pool, n);
}

// The value of a map entry (files map: TREEFILE*, nodes map: TREEFILE_NODE*).
template <typename T>
T* entry_value(const MAP_NODE* n) {
    return static_cast<T*>(static_cast<PAIR*>(n->data)->value);
}

TREEFILE_NODE* find_node(TREEFILE* f, uint32_t id) {
    if (id > kRootIdBase) return &f->root;
    void* v = nullptr;
    map_find(&f->nodes, key(id), &v);
    return static_cast<TREEFILE_NODE*>(v);
}

// Frees every node but the root and clears the map (the root stays out of it).
void free_all_nodes(TREEFILE* f) {
    std::vector<TREEFILE_NODE*> all;
    for (MAP_NODE* n = f->nodes.header.left; n != &f->nodes.header; n = map_next(&f->nodes, n)) {
        auto* node = entry_value<TREEFILE_NODE>(n);
        if (node != &f->root) all.push_back(node);
    }
    map_clear(&f->nodes);
    for (TREEFILE_NODE* n : all) node_free(n);
}

void reset_root(TREEFILE* f) {
    uint32_t id = f->root.id;
    node_release_fields(&f->root);
    std::memset(&f->root, 0, sizeof(f->root));
    f->root.id = id;
    f->root.is_root = 1;
    f->root.is_new = 1;
}

int32_t enter_root(TREEFILE* f) {
    PAIR p{key(f->root.id), &f->root};
    return map_insert(&f->nodes, &p);
}

uint32_t link_id(const TREEFILE_NODE* n) { return n ? n->id : 0; }

// The 92-byte header and node part of a record.
void encode_head(const TREEFILE_NODE* n, uint8_t* b) {
    std::memset(b, 0, TREEFILE_RECORD_HEAD);
    le_put_u16(b, 1);
    le_put_u16(b + 2, 0xFFFF);
    le_put_u32(b + 4, 84 + n->data_length + n->name_length + n->extra_length);
    le_put_u32(b + 8, n->id);
    le_put_u32(b + 12, n->is_root ? 0 : link_id(n->parent));
    le_put_u32(b + 16, link_id(n->prev));
    le_put_u32(b + 20, link_id(n->next));
    le_put_u32(b + 24, link_id(n->first_child));
    le_put_u32(b + 28, link_id(n->last_child));
    le_put_u32(b + 32, n->child_count);
    le_put_u32(b + 36, n->data_length);
    le_put_u32(b + 40, n->name_length);
    le_put_u32(b + 44, n->is_root ? 1 : 0);
    le_put_u64(b + 48, n->data_hash);
    le_put_u64(b + 56, n->name_hash);
    le_put_u32(b + 64, n->create_time);
    le_put_u32(b + 68, n->write_time);
    le_put_u32(b + 88, n->extra_length);
}

// Checks that the record at the node's offset is a used record of the node.
int32_t check_record(TREEFILE* f, const TREEFILE_NODE* n) {
    if (n->offset < TREEFILE_HEAD_SIZE) return TREEFILE_ERR_NODE_NOT_FOUND;
    uint8_t b[12];
    int32_t rc = pread_full(f->fd, b, sizeof(b), n->offset);
    if (rc != 0) return rc;
    if (b[0] == 0 && b[1] == 0) return TREEFILE_ERR_NODE_NOT_FOUND;
    if (!n->is_root && le_get_u32(b + 8) != n->id) return TREEFILE_ERR_NODE_NOT_FOUND;
    return 0;
}

int32_t append_node(TREEFILE* f, TREEFILE_NODE* n) {
    int32_t rc = ensure_open(f);
    if (rc != 0) return rc;
    n->write_time = pw_now_ms();
    // The record is assembled and written in one piece.
    uint8_t head[TREEFILE_RECORD_HEAD];
    encode_head(n, head);
    std::vector<uint8_t> rec(head, head + TREEFILE_RECORD_HEAD);
    rec.resize(rec.size() + n->data_length + n->name_length);
    le_put_u32(rec.data() + 4, 84 + n->data_length + n->name_length);
    le_put_u32(rec.data() + 88, 0);
    if (n->data_length) std::memcpy(rec.data() + TREEFILE_RECORD_HEAD, n->data, n->data_length);
    if (n->name_length) std::memcpy(rec.data() + TREEFILE_RECORD_HEAD + n->data_length, n->name, n->name_length);
    uint64_t at = f->append_pos;
    rc = pwrite_full(f->fd, rec.data(), static_cast<uint32_t>(rec.size()), at);
    if (rc != 0) {
        pw_ftruncate(f->fd, at);
        return rc == OZR_ERR_STORE_WRITE ? rc : OZR_ERR_STORE_WRITE;
    }
    n->extra_length = 0;
    n->offset = at;
    n->is_new = 0;
    n->dirty = 0;
    f->append_pos = at + rec.size();
    return 0;
}

int32_t write_counter(TREEFILE* f) {
    int32_t rc = ensure_open(f);
    if (rc != 0) return rc;
    uint8_t b[4];
    le_put_u32(b, f->last_node_id);
    return pwrite_full(f->fd, b, 4, 8);
}

// ---- new file, backup, restore ----

int32_t create_new_file(TREEFILE* f) {
    close_fd(f);
    int32_t fd = 0;
    if (pw_open(f->path, 1, &fd) != 0) return ERR_GENERIC;
    f->fd = fd;
    touch(f);
    pw_ftruncate(fd, 0);
    uint8_t head[8] = {0, 0, 2, 0, 0, 0, 0, 0};
    int32_t rc = pwrite_full(fd, head, 8, 0);
    if (rc != 0) return rc;
    rc = reserve_head(fd, 8);
    if (rc != 0) return rc;
    uint8_t counter[4];
    le_put_u32(counter, 1);
    rc = pwrite_full(fd, counter, 4, 8);
    f->append_pos = TREEFILE_HEAD_SIZE;
    return rc;
}

// Moves the file aside as ".old" (replacing an older one).
void set_aside(TREEFILE* f) {
    char old[TREEFILE_PATH_MAX + 8];
    sibling_path(f, ".old", old, sizeof(old));
    close_fd(f);
    if (std::rename(f->path, old) != 0) pw_delete_file(f->path);
}

// The bytes of the file at *context (a path), for pw_replace_file.
int32_t copy_file_into(int32_t out, void* context) {
    int32_t in = 0;
    if (pw_open(static_cast<const char*>(context), 2, &in) != 0) return ERR_GENERIC;
    uint8_t block[64 * 1024];
    uint64_t pos = 0;
    int32_t rc = 0;
    for (;;) {
        uint32_t got = 0;
        rc = pw_read(in, block, sizeof(block), &got);
        if (rc != 0 || got == 0) break;
        rc = pwrite_full(out, block, got, pos);
        if (rc != 0) break;
        pos += got;
    }
    pw_close(in);
    return rc;
}

// Copies the file to `suffix` in one crash-safe replace, so the copy appears
// whole or not at all.
int32_t copy_whole(TREEFILE* f, const char* suffix) {
    char dst[TREEFILE_PATH_MAX + 8];
    sibling_path(f, suffix, dst, sizeof(dst));
    return pw_replace_file(dst, copy_file_into, f->path) == 0 ? 0 : ERR_GENERIC;
}

// Puts ".bak" in the file's place; 1 when a backup was restored. The
// replaced file goes to ".old" rather than being deleted.
int32_t restore_backup(TREEFILE* f) {
    if (f->busy.load(std::memory_order_acquire)) return 0;
    close_fd(f);
    touch(f);
    if (pw_file_exists(f->path)) set_aside(f);
    f->append_pos = TREEFILE_HEAD_SIZE;
    char bak[TREEFILE_PATH_MAX + 8];
    sibling_path(f, ".bak", bak, sizeof(bak));
    if (!pw_file_exists(bak)) return 0;
    f->busy.store(1, std::memory_order_release);
    int32_t rc = std::rename(bak, f->path);
    f->busy.store(0, std::memory_order_release);
    return rc == 0 ? 1 : 0;
}

// ---- upgrade of a version-1 file ----

// Writes the version-2 image of the version-1 file f into out (pw_replace_file).
int32_t write_upgraded(int32_t out, void* context) {
    auto* f = static_cast<TREEFILE*>(context);
    if (int32_t rc = reserve_head(out, 0); rc != 0) return rc;
    if (ensure_open(f) != 0) return ERR_GENERIC;
    uint8_t head[12];
    if (pread_full(f->fd, head, 12, 0) != 0) return OZR_ERR_STORE_READ;
    if (head[2] != 1 || head[3] != 0) return ERR_GENERIC;
    uint8_t nh[12] = {0, 0, 2, 0, 0, 0, 0, 0};
    std::memcpy(nh + 8, head + 8, 4);
    if (pwrite_full(out, nh, 12, 0) != 0) return OZR_ERR_STORE_WRITE;
    uint64_t size = 0;
    pw_file_size(f->fd, &size);
    uint64_t rpos = 12, wpos = TREEFILE_HEAD_SIZE;
    uint32_t times = f->last_use_ms;
    while (rpos < size) {
        uint8_t h[kV1Head];
        uint32_t got = 0;
        int32_t rc = pread_full(f->fd, h, kV1Head, rpos, &got);
        if (got == 0) break;
        if (rc != 0) return OZR_ERR_STORE_READ;
        uint32_t w[11];
        for (int i = 0; i < 11; ++i) w[i] = le_get_u32(h + 4 * i);
        uint32_t data_len = w[9], name_len = w[10];
        if (static_cast<uint64_t>(rpos) + kV1Head + data_len + name_len > size) return OZR_ERR_STORE_READ;
        std::vector<uint8_t> body(static_cast<size_t>(data_len) + name_len);
        if (!body.empty() && pread_full(f->fd, body.data(), static_cast<uint32_t>(body.size()), rpos + kV1Head) != 0) {
            return OZR_ERR_STORE_READ;
        }
        rpos += kV1Head + data_len + name_len;
        if (w[0] == 0) continue;  // free
        std::vector<uint8_t> rec(TREEFILE_RECORD_HEAD + body.size(), 0);
        uint8_t* b = rec.data();
        le_put_u16(b, 1);
        le_put_u16(b + 2, 0xFFFF);
        le_put_u32(b + 4, 84 + data_len + name_len);
        le_put_u32(b + 8, w[2]);
        le_put_u32(b + 12, w[3] == 1 ? 0x80000001u : w[3]);
        for (int i = 0; i < 5; ++i) le_put_u32(b + 16 + 4 * i, w[4 + i]);
        le_put_u32(b + 36, data_len);
        le_put_u32(b + 40, name_len);
        le_put_u32(b + 44, w[2] == 1 ? 1 : 0);
        le_put_u64(b + 48, record_hash64(body.data(), data_len));
        le_put_u64(b + 56, record_hash64(body.data() + data_len, name_len));
        le_put_u32(b + 64, times);
        le_put_u32(b + 68, times);
        if (!body.empty()) std::memcpy(b + TREEFILE_RECORD_HEAD, body.data(), body.size());
        if (pwrite_full(out, rec.data(), static_cast<uint32_t>(rec.size()), wpos) != 0) return OZR_ERR_STORE_WRITE;
        wpos += rec.size();
    }
    return 0;
}

// The file in the version-2 layout, in one crash-safe replace; a file that
// cannot be upgraded is kept as ".old".
int32_t upgrade_v1(TREEFILE* f) {
    char cur[TREEFILE_PATH_MAX + 8];
    sibling_path(f, ".cur", cur, sizeof(cur));
    pw_delete_file(cur);  // left by an upgrade that an older version broke off
    f->busy.store(1, std::memory_order_release);
    const int32_t rc = pw_replace_file(f->path, write_upgraded, f);
    close_fd(f);
    if (rc != 0) {
        set_aside(f);
        f->busy.store(0, std::memory_order_release);
        return rc;
    }
    f->append_pos = TREEFILE_HEAD_SIZE;
    f->busy.store(0, std::memory_order_release);
    return 0;
}

// ---- load ----

// The links read from a file must form one tree under the root: every
// child list holds only nodes of that parent, in step with the prev links,
// ends at last_child, and every node is reached exactly once. A damaged file
// whose links loop or cross would otherwise be walked or freed twice later.
int32_t check_tree(TREEFILE* f) {
    size_t total = 1;  // the root
    for (MAP_NODE* mn = f->nodes.header.left; mn != &f->nodes.header; mn = map_next(&f->nodes, mn)) {
        if (!entry_value<TREEFILE_NODE>(mn)->is_root) ++total;
    }
    size_t reached = 0;
    std::vector<TREEFILE_NODE*> pending{&f->root};
    while (!pending.empty()) {
        TREEFILE_NODE* p = pending.back();
        pending.pop_back();
        TREEFILE_NODE* prev = nullptr;
        for (TREEFILE_NODE* c = p->first_child; c != nullptr; c = c->next) {
            if (c->is_root || c->parent != p || c->prev != prev || ++reached >= total) {
                return TREEFILE_ERR_BAD_RECORD;
            }
            pending.push_back(c);
            prev = c;
        }
        if (p->last_child != prev) return TREEFILE_ERR_BAD_RECORD;
    }
    return reached + 1 == total ? 0 : TREEFILE_ERR_BAD_RECORD;
}

constexpr uint64_t kMaxFileSize = 0x7FFFFFFFull;  // a whole-file read past this is refused

// What a scan of the records found besides the nodes.
struct RecordScan {
    std::vector<TREEFILE_NODE*> nodes;  // used records but the root's, in file order
    std::vector<uint64_t> dropped;      // used records to free: unreachable, duplicate or bad id
    uint64_t end = TREEFILE_HEAD_SIZE;  // end of the last whole record
    bool torn = false;                  // a used record at the end was cut short
    uint32_t free_seen = 0;
};

void free_scanned(RecordScan* scan) {
    for (TREEFILE_NODE* n : scan->nodes) node_free(n);
    scan->nodes.clear();
}

// Fills a node from the record head at b and its name from the record body.
int32_t decode_record(const uint8_t* b, uint64_t at, TREEFILE_NODE* n) {
    const uint32_t data_len = le_get_u32(b + 36), name_len = le_get_u32(b + 40);
    n->is_new = 0;
    n->dirty = 0;
    for (int i = 0; i < 5; ++i) n->link_ids[i] = le_get_u32(b + 12 + 4 * i);
    n->child_count = le_get_u32(b + 32);
    n->data_length = data_len;
    n->name_length = name_len;
    n->data_hash = le_get_u64(b + 48);
    n->name_hash = le_get_u64(b + 56);
    n->create_time = le_get_u32(b + 64);
    n->write_time = le_get_u32(b + 68);
    n->extra_length = le_get_u32(b + 88);
    n->offset = at;
    if (name_len == 0) return 0;
    void* nb = nullptr;
    const int32_t rc = mpool_alloc(m.name_pool, &nb);
    if (rc != 0) return rc;
    n->name = static_cast<char*>(nb);
    std::memcpy(n->name, b + TREEFILE_RECORD_HEAD + data_len, name_len);
    return 0;
}

// One used record at `at` (whole, inside the buffer) becomes a node.
int32_t scan_used_record(TREEFILE* f, const uint8_t* b, uint64_t at, uint32_t len, RecordScan* scan) {
    const uint32_t data_len = le_get_u32(b + 36), name_len = le_get_u32(b + 40), extra = le_get_u32(b + 88);
    if (84ull + data_len + name_len + extra != len || name_len > TREEFILE_NAME_MAX) return TREEFILE_ERR_BAD_RECORD;
    if (le_get_u32(b + 44) == 1) {
        // The last root record counts; an earlier one is left over.
        if (f->root.offset != 0) scan->dropped.push_back(f->root.offset);
        node_release_fields(&f->root);
        f->root.is_root = 1;
        return decode_record(b, at, &f->root);
    }
    TREEFILE_NODE* n = nullptr;
    int32_t rc = node_alloc(&n);
    if (rc != 0) return rc;
    n->id = le_get_u32(b + 8);
    rc = decode_record(b, at, n);
    if (rc != 0) {
        node_free(n);
        return rc;
    }
    scan->nodes.push_back(n);
    return 0;
}

// Walks the records of a whole file held in memory. A short header ends the
// walk; a used record cut short at the end is noted as torn.
int32_t scan_records(TREEFILE* f, const uint8_t* buf, uint64_t size, RecordScan* scan) {
    uint64_t pos = TREEFILE_HEAD_SIZE;
    while (pos + 8 <= size) {
        uint32_t kind = 0, len = 0;
        record_prefix(buf + pos, &kind, &len);
        const uint64_t end = pos + 8 + static_cast<uint64_t>(len);
        if (kind != 0 && kind != 1) return TREEFILE_ERR_BAD_RECORD;
        if (end > size) {
            scan->torn = kind == 1;
            break;
        }
        if (kind == 0) {
            ++scan->free_seen;
        } else {
            if (len < 84) return TREEFILE_ERR_BAD_RECORD;
            const int32_t rc = scan_used_record(f, buf + pos, pos, len, scan);
            if (rc != 0) return rc;
        }
        pos = end;
    }
    scan->end = pos;
    return 0;
}

// Nodes enter the map by id; a record without a usable id, or repeating one,
// is dropped.
int32_t enter_nodes(TREEFILE* f, RecordScan* scan) {
    std::vector<TREEFILE_NODE*> kept;
    for (TREEFILE_NODE* n : scan->nodes) {
        PAIR p{key(n->id), n};
        if (n->id != 0 && n->id <= kMaxNodeId && find_node(f, n->id) == nullptr) {
            const int32_t rc = map_insert(&f->nodes, &p);
            if (rc != 0) {
                for (size_t i = kept.size(); i < scan->nodes.size(); ++i) node_free(scan->nodes[i]);
                scan->nodes = kept;
                return rc;
            }
            kept.push_back(n);
        } else {
            scan->dropped.push_back(n->offset);
            node_free(n);
        }
    }
    scan->nodes = kept;
    return 0;
}

// The node a stored link names, when it is one of `kids` and not yet placed.
TREEFILE_NODE* stored_kid(TREEFILE* f, uint32_t id, const std::unordered_set<TREEFILE_NODE*>& unplaced) {
    if (id == 0 || id > kMaxNodeId) return nullptr;
    TREEFILE_NODE* n = find_node(f, id);
    return unplaced.count(n) != 0 ? n : nullptr;
}

// Orders a parent's children: the stored chain from its first child as far
// as it leads through its own children, then the children it does not reach
// in file order (records are appended, and children added last, so file order
// is the order of adding). A link to a record that is gone counts as absent.
std::vector<TREEFILE_NODE*> order_children(TREEFILE* f, TREEFILE_NODE* p, const std::vector<TREEFILE_NODE*>& kids) {
    std::unordered_set<TREEFILE_NODE*> unplaced(kids.begin(), kids.end());
    std::vector<TREEFILE_NODE*> ordered;
    for (TREEFILE_NODE* c = stored_kid(f, p->link_ids[3], unplaced); c != nullptr;
         c = stored_kid(f, c->link_ids[2], unplaced)) {
        ordered.push_back(c);
        unplaced.erase(c);
    }
    for (TREEFILE_NODE* c : kids)
        if (unplaced.count(c) != 0) ordered.push_back(c);
    return ordered;
}

// Sets the links of a parent and its ordered children; a link that differs
// from the stored one marks the node for rewriting at the next flush.
void set_child_links(TREEFILE* f, TREEFILE_NODE* p, const std::vector<TREEFILE_NODE*>& kids) {
    TREEFILE_NODE* first = kids.empty() ? nullptr : kids.front();
    TREEFILE_NODE* last = kids.empty() ? nullptr : kids.back();
    if (link_id(first) != p->link_ids[3]) p->dirty |= TREEFILE_DIRTY_FIRST_CHILD;
    if (link_id(last) != p->link_ids[4]) p->dirty |= TREEFILE_DIRTY_LAST_CHILD;
    if (kids.size() != p->child_count) p->dirty |= TREEFILE_DIRTY_CHILD_COUNT;
    p->first_child = first;
    p->last_child = last;
    p->child_count = static_cast<uint32_t>(kids.size());
    for (size_t i = 0; i < kids.size(); ++i) {
        TREEFILE_NODE* c = kids[i];
        c->parent = p;
        c->prev = i > 0 ? kids[i - 1] : nullptr;
        c->next = i + 1 < kids.size() ? kids[i + 1] : nullptr;
        if (link_id(c->prev) != c->link_ids[1]) c->dirty |= TREEFILE_DIRTY_PREV;
        if (link_id(c->next) != c->link_ids[2]) c->dirty |= TREEFILE_DIRTY_NEXT;
    }
    if (p->dirty != 0 || (first != nullptr && (first->dirty | last->dirty) != 0)) f->changed = 1;
    for (TREEFILE_NODE* c : kids)
        if (c->dirty != 0) f->changed = 1;
}

// Builds the tree from each record's parent id, which is written once with
// the record and never changes: every node reached from the root is kept,
// every other one (under a removed node) is dropped.
void build_tree(TREEFILE* f, RecordScan* scan) {
    std::unordered_map<TREEFILE_NODE*, std::vector<TREEFILE_NODE*>> children;
    for (TREEFILE_NODE* n : scan->nodes) {
        const uint32_t pid = n->link_ids[0];
        TREEFILE_NODE* parent = pid > kRootIdBase ? &f->root : (pid == 0 ? nullptr : find_node(f, pid));
        if (parent != nullptr && parent != n) children[parent].push_back(n);
    }
    std::unordered_set<TREEFILE_NODE*> reached;
    std::vector<TREEFILE_NODE*> pending{&f->root};
    while (!pending.empty()) {
        TREEFILE_NODE* p = pending.back();
        pending.pop_back();
        auto it = children.find(p);
        const std::vector<TREEFILE_NODE*> kids =
            it == children.end() ? std::vector<TREEFILE_NODE*>{} : order_children(f, p, it->second);
        set_child_links(f, p, kids);
        for (TREEFILE_NODE* c : kids) {
            reached.insert(c);
            pending.push_back(c);
        }
    }
    std::vector<TREEFILE_NODE*> kept;
    for (TREEFILE_NODE* n : scan->nodes) {
        if (reached.count(n) != 0) {
            kept.push_back(n);
            continue;
        }
        scan->dropped.push_back(n->offset);
        map_erase(&f->nodes, key(n->id));
        node_free(n);
    }
    scan->nodes = kept;
}

// Parses a whole tree file held in memory into the file's nodes (no I/O).
int32_t parse_tree(TREEFILE* f, const uint8_t* buf, uint64_t size, RecordScan* scan) {
    int32_t rc = scan_records(f, buf, size, scan);
    if (rc != 0) {
        free_scanned(scan);
        return rc;
    }
    rc = enter_nodes(f, scan);
    if (rc != 0) return rc;
    build_tree(f, scan);
    return check_tree(f);
}

// Frees records on disk (their kind becomes 0).
void free_records(TREEFILE* f, const std::vector<uint64_t>& offsets) {
    const uint8_t zero[2] = {0, 0};
    for (uint64_t at : offsets)
        if (pwrite_full(f->fd, zero, 2, at) == 0) ++f->free_seen;
}

int32_t load_records(TREEFILE* f) {
    f->append_pos = TREEFILE_HEAD_SIZE;
    f->free_seen = 0;
    int32_t rc = ensure_open(f);
    if (rc != 0) return rc;
    std::vector<uint8_t> buf;
    rc = pw_read_whole(f->fd, kMaxFileSize, &buf);
    if (rc != 0) return rc;
    RecordScan scan;
    rc = parse_tree(f, buf.data(), buf.size(), &scan);
    if (rc != 0) return rc;
    f->append_pos = scan.end;
    f->free_seen = scan.free_seen;
    if (scan.torn) {
        // The last record was cut short while it was written: keep a copy
        // of the file and cut the torn record off.
        if (copy_whole(f, ".old") == 0 && ensure_open(f) == 0) pw_ftruncate(f->fd, scan.end);
    }
    if (ensure_open(f) == 0) free_records(f, scan.dropped);
    if (f->free_seen >= TREEFILE_COMPACT_FREE_RECORDS) f->compaction_needed = 1;
    return 0;
}

// Loads the file; on a failure the backup is tried, and without one the
// file starts empty (the damaged file is kept as ".old").
int32_t load_with_recovery(TREEFILE* f) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int32_t rc = load_records(f);
        if (rc == 0) return 0;
        free_all_nodes(f);
        reset_root(f);
        enter_root(f);
        if (restore_backup(f) == 1) continue;
        rc = create_new_file(f);
        if (rc != 0) return rc;
        f->last_node_id = 1;
        f->append_pos = TREEFILE_HEAD_SIZE;
        return 0;
    }
    return TREEFILE_ERR_BAD_RECORD;
}

// ---- flush, verification, compaction ----

int32_t verify(TREEFILE* f) {
    uint64_t size = 0;
    int32_t rc = pw_file_size(f->fd, &size);
    if (rc != 0) return rc;
    uint64_t pos = TREEFILE_HEAD_SIZE;
    uint32_t count = 0;
    while (size > 0 && pos < size - 1) {
        uint8_t b[TREEFILE_RECORD_HEAD];
        if (pread_full(f->fd, b, TREEFILE_RECORD_HEAD, pos) != 0) return OZR_ERR_STORE_READ;
        uint32_t kind = 0, len = 0;
        record_prefix(b, &kind, &len);
        if (kind == 1) {
            TREEFILE_NODE* n = le_get_u32(b + 44) == 1 ? &f->root : find_node(f, le_get_u32(b + 8));
            if (n == nullptr || n->offset != pos) return TREEFILE_ERR_NODE_NOT_FOUND;
            for (int i = 0; i < 5; ++i) {  // parent, previous, next, first and last child
                uint32_t id = le_get_u32(b + 12 + 4 * i);
                if (id != 0 && find_node(f, id) == nullptr) return TREEFILE_ERR_NODE_NOT_FOUND;
            }
            ++count;
        } else if (kind != 0) {
            return TREEFILE_ERR_BAD_KIND;
        }
        pos += 8 + static_cast<uint64_t>(len);
    }
    return count == map_size(&f->nodes) ? 0 : TREEFILE_ERR_NODE_NOT_FOUND;
}

int32_t flush_file(TREEFILE* f) {
    if (!f->changed) return 0;
    cancel_busy(f);
    int32_t rc = ensure_open(f);
    if (rc != 0) return rc;
    for (MAP_NODE* mn = f->nodes.header.left; mn != &f->nodes.header; mn = map_next(&f->nodes, mn)) {
        auto* n = entry_value<TREEFILE_NODE>(mn);
        if (n->dirty == 0) continue;
        rc = check_record(f, n);
        if (rc != 0) return rc;
        n->write_time = pw_now_ms();
        uint8_t b[TREEFILE_RECORD_HEAD];
        encode_head(n, b);
        rc = pwrite_full(f->fd, b, TREEFILE_RECORD_HEAD, n->offset);
        if (rc != 0) return rc;
        n->dirty = 0;
    }
    f->changed = 0;
    if (verify(f) != 0) {
        if (m.critical) m.critical(TREEFILE_ERR_INCONSISTENT);
        return TREEFILE_ERR_INCONSISTENT;
    }
    uint32_t old = f->flush_counter++;
    if (old >= 10) {
        f->flush_counter = 0;
        if (!f->busy.load(std::memory_order_acquire)) {
            close_fd(f);
            touch(f);
            f->busy.store(1, std::memory_order_release);
            copy_whole(f, ".bak");
            f->busy.store(0, std::memory_order_release);
        }
    }
    return 0;
}

bool compaction_due(const TREEFILE* f) {
    return f->fd == 0 && f->compaction_needed && !f->busy.load(std::memory_order_acquire) &&
           idle_for(f, TREEFILE_COMPACT_IDLE_MS);
}

// A compaction that was asked to stop (the busy mark cleared); never stored.
constexpr int32_t kCompactionCancelled = 0x7FFF0001;

// Writes every used record of f into out (pw_replace_file).
int32_t write_compacted(int32_t out, void* context) {
    auto* f = static_cast<TREEFILE*>(context);
    if (int32_t rc = reserve_head(out, 0); rc != 0) return rc;
    if (ensure_open(f) != 0) return ERR_GENERIC;
    uint8_t head[TREEFILE_HEAD_SIZE];
    if (pread_full(f->fd, head, TREEFILE_HEAD_SIZE, 0) != 0) return OZR_ERR_STORE_READ;
    if (pwrite_full(out, head, TREEFILE_HEAD_SIZE, 0) != 0) return OZR_ERR_STORE_WRITE;
    uint64_t rpos = TREEFILE_HEAD_SIZE, wpos = TREEFILE_HEAD_SIZE;
    std::vector<uint8_t> rec;
    for (;;) {
        if (!f->busy.load(std::memory_order_acquire)) return kCompactionCancelled;
        uint8_t b[8];
        uint32_t got = 0;
        int32_t rc = pread_full(f->fd, b, 8, rpos, &got);
        if (got == 0 || (got == 1 && b[0] == 0)) break;
        if (rc != 0) return OZR_ERR_STORE_READ;
        uint32_t kind = 0, len = 0;
        record_prefix(b, &kind, &len);
        if (kind == 1) {
            rec.resize(8 + static_cast<size_t>(len));
            if (pread_full(f->fd, rec.data(), static_cast<uint32_t>(rec.size()), rpos) != 0) return OZR_ERR_STORE_READ;
            if (pwrite_full(out, rec.data(), static_cast<uint32_t>(rec.size()), wpos) != 0) {
                return OZR_ERR_STORE_WRITE;
            }
            wpos += rec.size();
        } else if (kind != 0) {
            return TREEFILE_ERR_BAD_KIND;
        }
        rpos += 8 + static_cast<uint64_t>(len);
    }
    return 0;
}

// Copies every used record aside and moves the copy over the file, in one
// crash-safe replace. A cancelled copy leaves the file as it was (0).
int32_t copy_into_tmp(TREEFILE* f) {
    f->busy.store(1, std::memory_order_release);
    int32_t rc = pw_replace_file(f->path, write_compacted, f);
    close_fd(f);
    if (rc == 0) f->compaction_needed = 0;
    if (rc == kCompactionCancelled) rc = 0;
    f->busy.store(0, std::memory_order_release);
    return rc;
}

int32_t compact(TREEFILE* f) {
    int32_t rc = flush_file(f);
    if (rc != 0) return rc;
    close_fd(f);
    free_all_nodes(f);
    reset_root(f);
    rc = copy_into_tmp(f);
    enter_root(f);
    int32_t lrc = load_with_recovery(f);
    if (lrc == 0 && f->root.offset == 0) lrc = append_node(f, &f->root);
    close_fd(f);
    touch(f);
    return rc != 0 ? rc : lrc;
}

// ---- files ----

void free_file(TREEFILE* f) {
    close_fd(f);
    free_all_nodes(f);
    node_release_fields(&f->root);
    mpool_free(m.file_pool, f);
}

int32_t resolve(const char* name, char* out) {
    if (name == nullptr || name[0] == '\0') return ERR_INVALID_ARGUMENT;
    if (std::strchr(name, '/') != nullptr || std::strchr(name, '\\') != nullptr) {
        if (std::strlen(name) > TREEFILE_PATH_MAX) return ERR_INVALID_ARGUMENT;
        std::strcpy(out, name);
        return 0;
    }
    const char* dir = m.path_source ? m.path_source() : nullptr;
    if (dir == nullptr || dir[0] == '\0') return OZR_ERR_INVALID_PATH;
    size_t dl = std::strlen(dir);
    const char* sep = (dir[dl - 1] == '/' || dir[dl - 1] == '\\') ? "" : "/";
    int n = std::snprintf(out, TREEFILE_PATH_MAX + 1, "%s%s%s", dir, sep, name);
    if (n < 0 || static_cast<uint32_t>(n) > TREEFILE_PATH_MAX) return ERR_INVALID_ARGUMENT;
    return 0;
}

TREEFILE* find_by_path(const char* path) {
    for (MAP_NODE* n = m.files.header.left; n != &m.files.header; n = map_next(&m.files, n)) {
        auto* f = entry_value<TREEFILE>(n);
        if (pw_strcasecmp(f->path, path) == 0) return f;
    }
    return nullptr;
}

uint32_t next_file_id() {
    uint32_t id;
    do {
        m.next_file_seq = m.next_file_seq >= 0x7FFFFFFFu ? 1 : m.next_file_seq + 1;
        id = kRootIdBase + m.next_file_seq;
    } while (treefile_find(id) != nullptr);
    return id;
}

// A file that exists gets a readable head of this version: a backup replaces
// an unreadable one, a first-version file is upgraded (or set aside).
void check_head(TREEFILE* f) {
    for (int attempt = 0; attempt < 3 && pw_file_exists(f->path); ++attempt) {
        uint8_t head[8];
        uint32_t got = 0;
        if (ensure_open(f) != 0 || pread_full(f->fd, head, 8, 0, &got) != 0) {
            close_fd(f);
            if (restore_backup(f) == 1) continue;
            break;
        }
        uint32_t version = le_get_u16(head + 2);
        // A failed upgrade set the file aside: a new one is started.
        if (version < TREEFILE_VERSION) upgrade_v1(f);
        break;
    }
}

// The node counter at offset 8 (a new file's 1 is written).
int32_t read_counter(TREEFILE* f) {
    int32_t rc = ensure_open(f);
    if (rc != 0) return rc;
    uint8_t c[4];
    uint32_t got = 0;
    pread_full(f->fd, c, 4, 8, &got);
    if (got != 0 && got != 4) return OZR_ERR_STORE_READ;
    f->last_node_id = got == 4 ? le_get_u32(c) : 0;
    if (f->last_node_id != 0) return 0;
    f->last_node_id = 1;
    return write_counter(f);
}

int32_t open_file(TREEFILE* f) {
    check_head(f);
    if (!pw_file_exists(f->path)) {
        int32_t rc = create_new_file(f);
        if (rc != 0) return rc;
    }
    int32_t rc = read_counter(f);
    if (rc != 0) return rc;
    f->root.is_root = 1;
    f->root.is_new = 1;
    rc = enter_root(f);
    if (rc != 0) return rc;
    rc = load_with_recovery(f);
    if (rc != 0) return rc;
    if (f->root.offset == 0) rc = append_node(f, &f->root);
    return rc;
}

int32_t get_file(uint32_t file_id, TREEFILE** out) {
    TREEFILE* f = treefile_find(file_id);
    if (f == nullptr) return TREEFILE_ERR_NOT_OPEN;
    cancel_busy(f);
    touch(f);
    *out = f;
    return 0;
}

// The open file and one of its nodes (the root for the file id).
int32_t get_node(uint32_t file_id, uint32_t node_id, TREEFILE** file, TREEFILE_NODE** node) {
    int32_t rc = get_file(file_id, file);
    if (rc != 0) return rc;
    *node = find_node(*file, node_id);
    return *node == nullptr ? TREEFILE_ERR_NODE_NOT_FOUND : 0;
}

// Every open file (a copy of the map's values, so the map may change meanwhile).
std::vector<TREEFILE*> all_files() {
    std::vector<TREEFILE*> files;
    for (MAP_NODE* n = m.files.header.left; n != &m.files.header; n = map_next(&m.files, n)) {
        files.push_back(entry_value<TREEFILE>(n));
    }
    return files;
}

void unlink_node(TREEFILE_NODE* n) {
    TREEFILE_NODE* p = n->parent;
    if (p != nullptr) {
        if (p->first_child == n) {
            p->first_child = n->next;
            p->dirty |= TREEFILE_DIRTY_FIRST_CHILD;
        }
        if (p->last_child == n) {
            p->last_child = n->prev;
            p->dirty |= TREEFILE_DIRTY_LAST_CHILD;
        }
        if (p->child_count > 0) --p->child_count;
        p->dirty |= TREEFILE_DIRTY_CHILD_COUNT;
    }
    if (n->prev) {
        n->prev->next = n->next;
        n->prev->dirty |= TREEFILE_DIRTY_NEXT;
    }
    if (n->next) {
        n->next->prev = n->prev;
        n->next->dirty |= TREEFILE_DIRTY_PREV;
    }
}

// Frees a node's record on disk (its kind becomes 0).
int32_t free_node_record(TREEFILE* f, const TREEFILE_NODE* n) {
    int32_t rc = check_record(f, n);
    if (rc != 0) return rc;
    const uint8_t zero[2] = {0, 0};
    return pwrite_full(f->fd, zero, 2, n->offset);
}

// Frees the records of every descendant; the first failure is answered.
int32_t free_descendant_records(TREEFILE* f, const TREEFILE_NODE* n) {
    int32_t result = 0;
    for (const TREEFILE_NODE* c = n->first_child; c != nullptr; c = c->next) {
        int32_t rc = free_node_record(f, c);
        if (rc == 0) rc = free_descendant_records(f, c);
        if (rc != 0 && result == 0) result = rc;
    }
    return result;
}

// Takes a node and its descendants out of memory.
void forget_subtree(TREEFILE* f, TREEFILE_NODE* n) {
    while (n->first_child != nullptr) forget_subtree(f, n->first_child);
    map_erase(&f->nodes, key(n->id));
    unlink_node(n);
    node_free(n);
}

// The node's own record is freed first: from then on a load finds the whole
// subtree unreachable and drops it, so a removal cut short by a crash is
// either not seen at all or seen whole.
int32_t remove_subtree(TREEFILE* f, TREEFILE_NODE* n) {
    int32_t rc = free_node_record(f, n);
    if (rc != 0) return rc;
    rc = free_descendant_records(f, n);
    forget_subtree(f, n);
    f->changed = 1;
    return rc;
}

}  // namespace

// ---------------------------------------------------------------- interface

int32_t treefile_set_path_source(OZR_SYSTEM_PATH_FN fn) {
    m.path_source = fn;
    return 0;
}

int32_t treefile_set_critical_error_fn(TREEFILE_CRITICAL_FN fn) {
    m.critical = fn;
    return 0;
}

int32_t treefile_module_init(void) {
    if (m.inited) return 0;
    int32_t rc = mpool_create(sizeof(TREEFILE), 4, 0, &m.file_pool);
    if (rc == 0) rc = mpool_create(sizeof(TREEFILE_NODE), 64, 0, &m.node_pool);
    if (rc == 0) rc = mpool_create(TREEFILE_NAME_MAX, 64, 0, &m.name_pool);
    if (rc != 0) {
        if (m.file_pool) mpool_destroy(m.file_pool);
        if (m.node_pool) mpool_destroy(m.node_pool);
        m.file_pool = m.node_pool = nullptr;
        return rc;
    }
    map_init(&m.files, map_compare_pointer);
    m.inited = true;
    return 0;
}

int32_t treefile_module_uninit(void) {
    if (!m.inited) return 0;
    treefile_close_all();
    mpool_destroy(m.file_pool);
    mpool_destroy(m.node_pool);
    mpool_destroy(m.name_pool);
    m.file_pool = m.node_pool = m.name_pool = nullptr;
    m.inited = false;
    return 0;
}

TREEFILE* treefile_find(uint32_t file_id) {
    if (!m.inited) return nullptr;
    void* v = nullptr;
    map_find(&m.files, key(file_id), &v);
    return static_cast<TREEFILE*>(v);
}

int32_t treefile_tick(void) { return 0; }

int32_t treefile_flush_all(void) {
    if (!m.inited) return 0;
    std::vector<TREEFILE*> files = all_files();
    int32_t result = 0;
    for (TREEFILE* f : files) {
        int32_t rc = flush_file(f);
        if (rc != 0 && result == 0) result = rc;
        if (idle_for(f, TREEFILE_IDLE_CLOSE_MS)) close_fd(f);
        if (compaction_due(f)) compact(f);
    }
    return result;
}

int32_t treefile_close_all(void) {
    if (!m.inited) return 0;
    std::vector<TREEFILE*> files = all_files();
    map_clear(&m.files);
    for (TREEFILE* f : files) {
        flush_file(f);
        free_file(f);
    }
    return 0;
}

int32_t treefile_open(const char* name, int32_t mode, uint32_t* file_id) {
    if (!m.inited || file_id == nullptr) return ERR_INVALID_ARGUMENT;
    char path[TREEFILE_PATH_MAX + 1];
    int32_t rc = resolve(name, path);
    if (rc != 0) return rc;
    if (TREEFILE* f = find_by_path(path)) {
        ++f->use_count;
        *file_id = f->root.id;
        return 0;
    }
    void* p = nullptr;
    rc = mpool_alloc(m.file_pool, &p);
    if (rc != 0) return rc;
    std::memset(p, 0, sizeof(TREEFILE));
    auto* f = static_cast<TREEFILE*>(p);
    f->open_mode = mode;
    std::strcpy(f->path, path);
    map_init(&f->nodes, map_compare_pointer);
    f->changed = 1;
    f->append_pos = TREEFILE_HEAD_SIZE;
    f->root.id = next_file_id();
    rc = open_file(f);
    if (rc == 0) {
        PAIR pr{key(f->root.id), f};
        rc = map_insert(&m.files, &pr);
    }
    if (rc != 0) {
        free_file(f);
        return rc;
    }
    *file_id = f->root.id;
    return 0;
}

int32_t treefile_close(uint32_t file_id) {
    TREEFILE* f = treefile_find(file_id);
    if (f == nullptr) return TREEFILE_ERR_NOT_OPEN;
    if (f->use_count > 0) {
        --f->use_count;
        return 0;
    }
    int32_t rc = flush_file(f);
    close_fd(f);
    if (f->compaction_needed) {
        int32_t crc = compact(f);
        if (rc == 0) rc = crc;
    }
    map_erase(&m.files, key(file_id));
    free_file(f);
    return rc;
}

int32_t treefile_remove(const char* name) {
    char path[TREEFILE_PATH_MAX + 1];
    int32_t rc = resolve(name, path);
    if (rc != 0) return rc;
    if (TREEFILE* f = find_by_path(path)) {
        flush_file(f);
        map_erase(&m.files, key(f->root.id));
        free_file(f);
    }
    char bak[TREEFILE_PATH_MAX + 8];
    std::snprintf(bak, sizeof(bak), "%s.bak", path);
    pw_delete_file(bak);
    return pw_delete_file(path);
}

int32_t treefile_exists(const char* name) {
    char path[TREEFILE_PATH_MAX + 1];
    if (resolve(name, path) != 0) return 0;
    return pw_file_exists(path) ? 1 : 0;
}

namespace {

// Takes the next node id and writes the counter at once; *old keeps the
// previous one for undo_counter.
int32_t take_node_id(TREEFILE* f, uint32_t* old) {
    *old = f->last_node_id;
    f->last_node_id = f->last_node_id >= kMaxNodeId ? 2 : f->last_node_id + 1;
    if (f->last_node_id < 2) f->last_node_id = 2;
    const int32_t rc = write_counter(f);
    if (rc != 0) f->last_node_id = *old;
    return rc;
}

void undo_counter(TREEFILE* f, uint32_t old) {
    f->last_node_id = old;
    write_counter(f);
}

// A new node with copies of the name and data, not linked anywhere.
int32_t make_node(uint32_t id, const char* name, uint32_t name_length, const void* data, uint32_t data_length,
                  TREEFILE_NODE** out) {
    TREEFILE_NODE* n = nullptr;
    int32_t rc = node_alloc(&n);
    if (rc != 0) return rc;
    n->id = id;
    if (data_length > 0) {
        void* d = nullptr;
        rc = pw_malloc(data_length, &d);
        if (rc == 0) {
            std::memcpy(d, data, data_length);
            n->data = static_cast<uint8_t*>(d);
        }
    }
    if (rc == 0 && name_length > 0) {
        void* nb = nullptr;
        rc = mpool_alloc(m.name_pool, &nb);
        if (rc == 0) {
            std::memcpy(nb, name, name_length);
            n->name = static_cast<char*>(nb);
        }
    }
    if (rc != 0) {
        node_free(n);
        return rc;
    }
    n->data_length = data_length;
    n->name_length = name_length;
    n->data_hash = record_hash64(data, data_length);
    n->name_hash = record_hash64(name, name_length);
    n->create_time = pw_now_ms();
    n->is_new = 1;
    *out = n;
    return 0;
}

// What linking a node as the last child changed, for undoing it.
struct LinkUndo {
    TREEFILE_NODE* old_last;
    uint32_t parent_dirty;
    uint32_t last_dirty;
};

LinkUndo link_last_child(TREEFILE_NODE* parent, TREEFILE_NODE* n) {
    TREEFILE_NODE* old_last = parent->last_child;
    const LinkUndo undo{old_last, parent->dirty, old_last != nullptr ? old_last->dirty : 0};
    if (old_last != nullptr) {
        old_last->next = n;
        old_last->dirty |= TREEFILE_DIRTY_NEXT;
        n->prev = old_last;
        n->dirty |= TREEFILE_DIRTY_PREV;
    } else {
        parent->first_child = n;
        parent->dirty |= TREEFILE_DIRTY_FIRST_CHILD;
    }
    parent->last_child = n;
    parent->dirty |= TREEFILE_DIRTY_LAST_CHILD;
    ++parent->child_count;
    parent->dirty |= TREEFILE_DIRTY_CHILD_COUNT;
    n->parent = parent;
    n->dirty |= TREEFILE_DIRTY_PARENT;
    return undo;
}

void unlink_last_child(TREEFILE_NODE* parent, const LinkUndo& undo) {
    if (undo.old_last != nullptr) {
        undo.old_last->next = nullptr;
        undo.old_last->dirty = undo.last_dirty;
    } else {
        parent->first_child = nullptr;
    }
    parent->last_child = undo.old_last;
    --parent->child_count;
    parent->dirty = undo.parent_dirty;
}

// Enters the node in the map and appends its record (which carries its
// parent and previous sibling); the links of the others follow at the flush.
int32_t store_node(TREEFILE* f, TREEFILE_NODE* n) {
    PAIR pr{key(n->id), n};
    int32_t rc = map_insert(&f->nodes, &pr);
    if (rc != 0) return rc;
    rc = append_node(f, n);
    if (rc != 0) map_erase(&f->nodes, key(n->id));
    return rc;
}

}  // namespace

int32_t treefile_add_node(uint32_t file_id, uint32_t parent_id, const char* name, uint32_t name_length,
                          const void* data, uint32_t data_length, uint32_t* node_id) {
    if (node_id == nullptr || (name == nullptr && name_length > 0) || (data == nullptr && data_length > 0)) {
        return ERR_INVALID_ARGUMENT;
    }
    if (name_length > TREEFILE_NAME_MAX) return ERR_INVALID_ARGUMENT;
    TREEFILE* f = nullptr;
    int32_t rc = get_file(file_id, &f);
    if (rc != 0) return rc;
    TREEFILE_NODE* parent = find_node(f, parent_id);
    if (parent == nullptr) return TREEFILE_ERR_PARENT_NOT_FOUND;
    uint32_t old_counter = 0;
    rc = take_node_id(f, &old_counter);
    if (rc != 0) return rc;
    TREEFILE_NODE* n = nullptr;
    rc = make_node(f->last_node_id, name, name_length, data, data_length, &n);
    if (rc != 0) {
        undo_counter(f, old_counter);
        return rc;
    }
    const LinkUndo undo = link_last_child(parent, n);
    f->changed = 1;
    rc = store_node(f, n);
    if (rc != 0) {
        unlink_last_child(parent, undo);
        node_free(n);
        undo_counter(f, old_counter);
        return rc;
    }
    *node_id = n->id;
    return 0;
}

int32_t treefile_remove_node(uint32_t file_id, uint32_t node_id) {
    TREEFILE* f = nullptr;
    TREEFILE_NODE* n = nullptr;
    int32_t rc = get_node(file_id, node_id, &f, &n);
    if (rc != 0) return rc;
    if (n->is_root) return TREEFILE_ERR_NODE_NOT_FOUND;
    rc = ensure_open(f);
    if (rc != 0) return rc;
    rc = remove_subtree(f, n);
    int32_t frc = flush_file(f);
    if (idle_for(f, TREEFILE_IDLE_CLOSE_MS)) close_fd(f);
    if (compaction_due(f)) compact(f);
    return rc != 0 ? rc : frc;
}

int32_t treefile_get_node_name(uint32_t file_id, uint32_t node_id, char* buffer) {
    if (buffer == nullptr) return ERR_INVALID_ARGUMENT;
    TREEFILE* f = nullptr;
    TREEFILE_NODE* n = nullptr;
    int32_t rc = get_node(file_id, node_id, &f, &n);
    if (rc != 0) return rc;
    if (n->is_root) {
        size_t len = std::strlen(f->path);
        if (len >= TREEFILE_NAME_MAX) len = TREEFILE_NAME_MAX - 1;
        std::memcpy(buffer, f->path, len);
        buffer[len] = '\0';
        return 0;
    }
    if (n->name_length == 0 || n->name == nullptr) return TREEFILE_ERR_NO_NAME;
    std::memcpy(buffer, n->name, n->name_length);
    if (n->name_length < TREEFILE_NAME_MAX) buffer[n->name_length] = '\0';
    return 0;
}

int32_t treefile_get_node_data(uint32_t file_id, uint32_t node_id, void* buffer, uint32_t* length) {
    if (length == nullptr) return ERR_INVALID_ARGUMENT;
    TREEFILE* f = nullptr;
    TREEFILE_NODE* n = nullptr;
    int32_t rc = get_node(file_id, node_id, &f, &n);
    if (rc != 0) return rc;
    if (n->data_length == 0) {
        *length = 0;
        return 0;
    }
    if (buffer == nullptr || *length < n->data_length) {
        *length = n->data_length;
        return OZR_ERR_BUFFER_TOO_SMALL;
    }
    if (n->data != nullptr) {
        std::memcpy(buffer, n->data, n->data_length);
    } else {
        rc = ensure_open(f);
        if (rc == 0) rc = pread_full(f->fd, buffer, n->data_length, n->offset + TREEFILE_RECORD_HEAD);
        if (rc != 0) return OZR_ERR_STORE_READ;
    }
    *length = n->data_length;
    return 0;
}

namespace {

// The id of the node one link of a node points at (0 for none).
int32_t get_link(uint32_t file_id, uint32_t node_id, TREEFILE_NODE* TREEFILE_NODE::*link, uint32_t* id) {
    if (id == nullptr) return ERR_INVALID_ARGUMENT;
    TREEFILE* f = nullptr;
    TREEFILE_NODE* n = nullptr;
    int32_t rc = get_node(file_id, node_id, &f, &n);
    if (rc != 0) return rc;
    *id = link_id(n->*link);
    return 0;
}

}  // namespace

int32_t treefile_get_first_child(uint32_t file_id, uint32_t node_id, uint32_t* child_id) {
    return get_link(file_id, node_id, &TREEFILE_NODE::first_child, child_id);
}

int32_t treefile_get_next_sibling(uint32_t file_id, uint32_t node_id, uint32_t* sibling_id) {
    return get_link(file_id, node_id, &TREEFILE_NODE::next, sibling_id);
}

int32_t treefile_compact(uint32_t file_id) {
    TREEFILE* f = treefile_find(file_id);
    if (f == nullptr) return TREEFILE_ERR_NOT_OPEN;
    return compact(f);
}

int32_t treefile_parse_image(const uint8_t* data, size_t size, uint32_t* nodes) {
    if (!m.inited || (data == nullptr && size != 0)) return ERR_INVALID_ARGUMENT;
    void* p = nullptr;
    int32_t rc = mpool_alloc(m.file_pool, &p);
    if (rc != 0) return rc;
    std::memset(p, 0, sizeof(TREEFILE));
    auto* f = static_cast<TREEFILE*>(p);
    map_init(&f->nodes, map_compare_pointer);
    f->root.id = kRootIdBase + 0x7FFFFFFFu;
    f->root.is_root = 1;
    rc = enter_root(f);
    RecordScan scan;
    if (rc == 0) rc = parse_tree(f, data, size, &scan);
    if (nodes != nullptr) *nodes = rc == 0 ? static_cast<uint32_t>(map_size(&f->nodes)) : 0;
    free_file(f);
    return rc;
}
