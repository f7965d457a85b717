// Torrent reader: two passes over a window, text encodings, trackers, nodes,
// files and the summary.
#include "engine/p2p/torrent.h"

#include <cstring>

#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/settings.h"

namespace {

// Reads torrents in two passes, because file entries reach a callback while the parse is still
// running, before the title and encoding that their paths need have been read. prescan finds those
// two and the file count; they go into a fresh TORRENT, and parse_into then runs the callback on
// the entries and torrent_read_dict on what is left. Entries land in the torrent's file map or,
// for a summary, straight in its array. A TORRENT is tied to the TORRENT_READER whose pools it
// came from; g_engine serves torrent_prescan, torrent_create and torrent_read_summary.
TORRENT_READER g_engine{};

// The input of a pass: a file (path) or bytes in memory.
struct Input {
    // Null selects the memory form in pass_open, even when data is null too. The bytes at data
    // must then stay alive until the pass is closed.
    const char* path;
    const char* data;
    uint32_t length;
};

// ---- texts ----

// 1 when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(const char* text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text);
    while (*s != 0) {
        const uint8_t c = *s;
        uint32_t extra;
        uint32_t cp;
        if (c < 0x80) {
            ++s;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The payload bits collect in cp: E4 BD A0 gives 4, then 0x13D, then 0x4F60. A NUL is not
        // a continuation byte, so a sequence cut off by the end of the text fails here without
        // reading past the terminator.
        for (uint32_t i = 1; i <= extra; ++i) {
            if ((s[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i] & 0x3F);
        }
        // C0 and C1 are already refused as lead bytes. The other overlong forms show only in the
        // finished value, such as E0 80 80, which gives 0 and so lies below 0x800.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        s += extra + 1;
    }
    return true;
}

// Converts a NUL-terminated text between encodings into out (cap bytes,
// always terminated).
int32_t torrent_convert_text(uint32_t from, uint32_t to, const char* in, char* out, uint32_t cap) {
    // The code below uses cap - 1 as the room for text, which would wrap for 0.
    if (cap == 0) return BT_ERR_BAD_DATA;
    std::memset(out, 0, cap);
    const uint32_t len = static_cast<uint32_t>(std::strlen(in));
    if (from == to) {
        // Equal encodings copy the bytes unchecked and cut them at cap - 1 with no error. The
        // calls with 0, 0 use this as a plain copy for modes 0 and 4.
        const uint32_t n = len < cap - 1 ? len : cap - 1;
        std::memcpy(out, in, n);
        out[n] = '\0';
        return 0;
    }
    uint32_t room = cap - 1;
    int32_t r;
    int32_t fail;
    if (from == TORRENT_ENCODING_GBK && to == TORRENT_ENCODING_UTF8) {
        r = gbk_to_utf8(in, len, out, &room);
        fail = BT_ERR_GBK_TO_UTF8;
    } else if (from == TORRENT_ENCODING_UTF8 && to == TORRENT_ENCODING_GBK) {
        r = utf8_to_gbk(in, len, out, &room);
        fail = BT_ERR_UTF8_TO_GBK;
    } else if (from == TORRENT_ENCODING_UTF8 && to == TORRENT_ENCODING_BIG5) {
        r = utf8_to_big5(in, len, out, &room);
        fail = BT_ERR_UTF8_TO_BIG5;
    } else if (from == TORRENT_ENCODING_BIG5 && to == TORRENT_ENCODING_UTF8) {
        r = big5_to_utf8(in, len, out, &room);
        fail = BT_ERR_BIG5_TO_UTF8;
    } else if (from == TORRENT_ENCODING_GBK && to == TORRENT_ENCODING_BIG5) {
        // GBK and Big5 are not converted into each other, so in mode 3 a torrent declared as GBK
        // is readable only through its ".utf-8" texts.
        return BT_ERR_GBK_TO_BIG5;
    } else {
        return BT_ERR_BIG5_TO_GBK;
    }
    out[cap - 1] = '\0';
    return r == 0 ? 0 : fail;
}

// Makes a converted text a single file or folder name: "/", "\\", control
// characters and the characters the file layer refuses in a name
// (pw_is_valid_file_name) become "_", and ".", ".." and the empty text
// become "_" (an empty title would make every path start with "/", an empty
// element a path with "//"). A text that is not UTF-8 is taken as a
// double-byte text (GBK, Big5): the second byte of a character, which may
// be "\\" or "|", stays.
int32_t make_single_element(char* text, uint32_t cap) {
    const bool utf8 = valid_utf8(text);
    for (char* p = text; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        // In GBK the pair 81 5C is one character whose second byte looks like a backslash;
        // skipping both bytes keeps it whole. A lead byte right before the terminator has no
        // partner, and skipping two there would run past the end.
        if (!utf8 && c >= 0x81 && p[1] != '\0') {
            ++p;
            continue;
        }
        if (c < 0x20 || c == 0x7F || std::strchr("/\\<>|:\"*?", c) != nullptr) *p = '_';
    }
    if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0 || text[0] == '\0') {
        // The "_" and its terminator need two bytes. read_path_list can arrive here with a cap of
        // 1 when its directory buffer is full.
        if (cap < 2) return ERR_CURSOR_SHORT;
        std::strcpy(text, "_");
    }
    return 0;
}

// create_in replaces mode 5 by the reader's default, but that default may itself have been set to
// 5; whatever is above 4 then reads as mode 1.
uint32_t reading_mode(const TORRENT* t) { return t->switch_mode > 4 ? 1 : t->switch_mode; }

uint32_t target_encoding(uint32_t mode) {
    if (mode == 1) return TORRENT_ENCODING_GBK;
    if (mode == 3) return TORRENT_ENCODING_BIG5;
    return TORRENT_ENCODING_UTF8;
}

// A "name" / "path" element converted from the torrent's encoding.
int32_t convert_plain(const TORRENT* t, uint32_t to, const char* plain, char* out, uint32_t cap) {
    // Without a declared encoding, a well-formed UTF-8 text is taken as UTF-8, pure ASCII
    // included, and GBK is the second guess if that conversion fails. A declared encoding switches
    // this test off and is used as it stands.
    if (!t->encoding_declared && valid_utf8(plain)) {
        if (torrent_convert_text(TORRENT_ENCODING_UTF8, to, plain, out, cap) == 0) return 0;
        return torrent_convert_text(TORRENT_ENCODING_GBK, to, plain, out, cap);
    }
    return torrent_convert_text(t->encoding, to, plain, out, cap);
}

// One text by the switch mode, from its plain and its ".utf-8" form
// (either may be null), made a single name.
int32_t read_text(const TORRENT* t, const char* plain, const char* utf8, char* out, uint32_t cap) {
    const uint32_t mode = reading_mode(t);
    int32_t ret;
    // Modes 0 and 4 copy the bytes as they are, 0 from the plain form and 4 from the ".utf-8"
    // form, and neither falls back to the other form.
    if (mode == 0) {
        if (plain == nullptr) return BT_ERR_BAD_DATA;
        ret = torrent_convert_text(0, 0, plain, out, cap);
    } else if (mode == 4) {
        if (utf8 == nullptr) return BT_ERR_NO_UTF8_TEXT;
        ret = torrent_convert_text(0, 0, utf8, out, cap);
    } else {
        // Here the ".utf-8" form comes first, but only if it is well-formed and converts.
        // Otherwise the plain form is tried, and its error is the one returned.
        const uint32_t to = target_encoding(mode);
        if (utf8 != nullptr && valid_utf8(utf8) &&
            torrent_convert_text(TORRENT_ENCODING_UTF8, to, utf8, out, cap) == 0) {
            ret = 0;
        } else {
            if (plain == nullptr) return BT_ERR_BAD_DATA;
            ret = convert_plain(t, to, plain, out, cap);
        }
    }
    return ret == 0 ? make_single_element(out, cap) : ret;
}

// Copies len bytes and adds a terminator, so data with zero bytes inside works too. A length of 0
// still gives an allocated empty text, which matters because torrent_get_file_info takes a null
// name or path as not read.
int32_t dup_text(const char* text, uint32_t len, char** out) {
    *out = nullptr;
    void* mem = nullptr;
    if (pw_malloc(static_cast<size_t>(len) + 1, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    if (len > 0) std::memcpy(mem, text, len);
    static_cast<char*>(mem)[len] = '\0';
    *out = static_cast<char*>(mem);
    return 0;
}

// A value of another type looks the same as an absent key. Where the difference matters, as with
// "files" and "length" in torrent_read_dict, the caller uses bencode_dict_get itself.
BENCODE_VALUE* dict_value(BENCODE_VALUE* dict, const char* key, uint32_t type) {
    BENCODE_VALUE* v = nullptr;
    bencode_dict_get(dict, key, &v);
    return v != nullptr && v->type == type ? v : nullptr;
}

const char* string_text(BENCODE_VALUE* v) { return v != nullptr && v->type == BENCODE_STRING ? v->str_data : nullptr; }

// ---- records ----

void file_record_free(TORRENT_READER* r, TORRENT_FILE_INFO* f) {
    if (f == nullptr) return;
    if (f->name != nullptr) pw_free(f->name);
    if (f->path != nullptr) pw_free(f->path);
    // The texts come from the general allocator but the record from the reader's pool, so r must
    // be the reader that allocated it.
    mpool_free(r->file_pool, f);
}

void free_string_list(LIST* list) {
    void* item = nullptr;
    while (list_size(list) > 0 && list_pop(list, &item) == 0) pw_free(item);
}

// ---- the torrent's parts ----

// The declared encoding of the top dictionary.
void torrent_read_encoding(TORRENT* t, BENCODE_VALUE* top) {
    BENCODE_VALUE* enc = nullptr;
    bencode_dict_get(top, "encoding", &enc);
    if (enc != nullptr) {
        // The declaration counts even if its value is not a string or not one of the names below;
        // t->encoding then keeps the value it had. Once the flag is set, convert_plain no longer
        // tests for UTF-8.
        t->encoding_declared = 1;
        const char* s = string_text(enc);
        if (s == nullptr) return;
        if (std::strcmp(s, "GBK") == 0)
            t->encoding = TORRENT_ENCODING_GBK;
        else if (std::strcmp(s, "UTF-8") == 0 || std::strcmp(s, "UTF8") == 0 || std::strcmp(s, "utf-8") == 0 ||
                 std::strcmp(s, "utf8") == 0)
            t->encoding = TORRENT_ENCODING_UTF8;
        else if (std::strcmp(s, "Big5") == 0)
            t->encoding = TORRENT_ENCODING_BIG5;
        return;
    }
    BENCODE_VALUE* cp = nullptr;
    bencode_dict_get(top, "codepage", &cp);
    if (cp == nullptr) {
        t->encoding = TORRENT_ENCODING_GBK;
        return;
    }
    t->encoding_declared = 1;
    // Code page 950 is Big5; any other value, a non-integer included, gives GBK.
    t->encoding = cp->type == BENCODE_INT && cp->int_value == 950 ? TORRENT_ENCODING_BIG5 : TORRENT_ENCODING_GBK;
}

int32_t add_tracker(TORRENT* t, const char* text, uint32_t len) {
    char* copy = nullptr;
    int32_t ret = dup_text(text, len, &copy);
    if (ret != 0) return ret;
    if (list_push(&t->trackers, copy) != 0) {
        pw_free(copy);
        return ERR_OUT_OF_MEMORY;
    }
    return 0;
}

// "announce" split at ';' (each piece followed by a ';'; the text after
// the last one is dropped; an empty piece ends the split; a text without
// ';' or beginning with one is one tracker), then every string of the
// "announce-list" tiers that is not the beginning of "announce".
int32_t torrent_read_trackers(TORRENT* t, BENCODE_VALUE* top) {
    BENCODE_VALUE* announce = dict_value(top, "announce", BENCODE_STRING);
    const char* a = announce != nullptr ? announce->str_data : nullptr;
    int32_t ret = 0;
    if (a != nullptr) {
        const uint32_t len = static_cast<uint32_t>(std::strlen(a));
        if (std::strchr(a, ';') == nullptr || a[0] == ';') {
            if (len > 0) ret = add_tracker(t, a, len);
        } else {
            const char* start = a;
            for (const char* semi = std::strchr(start, ';'); semi != nullptr && ret == 0;
                 semi = std::strchr(start, ';')) {
                if (semi == start) break;
                ret = add_tracker(t, start, static_cast<uint32_t>(semi - start));
                start = semi + 1;
            }
        }
        if (ret != 0) return ret;
    }
    BENCODE_VALUE* tiers = dict_value(top, "announce-list", BENCODE_LIST);
    if (tiers == nullptr) return 0;
    for (LIST_NODE* n = tiers->list_items.sentinel.next; n != &tiers->list_items.sentinel; n = n->next) {
        auto* tier = static_cast<BENCODE_VALUE*>(n->data);
        if (tier->type != BENCODE_LIST) continue;
        for (LIST_NODE* m = tier->list_items.sentinel.next; m != &tier->list_items.sentinel; m = m->next) {
            auto* url = static_cast<BENCODE_VALUE*>(m->data);
            if (url->type != BENCODE_STRING) continue;
            const uint32_t len = static_cast<uint32_t>(std::strlen(url->str_data));
            // Only the first len bytes are compared, so a url equal to "announce" or to its
            // beginning is skipped. An empty url matches over zero bytes and is skipped too, but
            // without an "announce" nothing is filtered.
            if (a != nullptr && std::strncmp(a, url->str_data, len) == 0) continue;
            ret = add_tracker(t, url->str_data, len);
            if (ret != 0) return ret;
        }
    }
    return 0;
}

int32_t torrent_read_nodes(TORRENT* t, BENCODE_VALUE* top) {
    BENCODE_VALUE* nodes = dict_value(top, "nodes", BENCODE_LIST);
    if (nodes == nullptr) return 0;
    for (LIST_NODE* n = nodes->list_items.sentinel.next; n != &nodes->list_items.sentinel; n = n->next) {
        auto* pair = static_cast<BENCODE_VALUE*>(n->data);
        // Entries that are not a usable host and port pair are skipped without failing the
        // torrent; only a lack of memory ends the read with an error.
        if (pair->type != BENCODE_LIST || list_size(&pair->list_items) < 2) continue;
        auto* host = static_cast<BENCODE_VALUE*>(pair->list_items.sentinel.next->data);
        auto* port = static_cast<BENCODE_VALUE*>(pair->list_items.sentinel.next->next->data);
        if (host->type != BENCODE_STRING || port->type != BENCODE_INT || port->int_value > 65535) continue;
        uint32_t ip = 0;
        if (pw_parse_ip(host->str_data, &ip) != 0) continue;  // a domain name is passed over
        void* mem = nullptr;
        if (pw_malloc(sizeof(TORRENT_NODE), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
        auto* node = static_cast<TORRENT_NODE*>(mem);
        node->ip = ip;
        node->port = static_cast<uint32_t>(port->int_value);
        if (list_push(&t->nodes, node) != 0) {
            pw_free(node);
            return ERR_OUT_OF_MEMORY;
        }
    }
    return 0;
}

// The title from "info", by the switch mode, cut to 503 bytes.
int32_t torrent_read_name(TORRENT* t, BENCODE_VALUE* info) {
    char title[TORRENT_TITLE_SIZE];
    int32_t ret = read_text(t, string_text(dict_value(info, "name", BENCODE_STRING)),
                            string_text(dict_value(info, "name.utf-8", BENCODE_STRING)), title, TORRENT_TITLE_SIZE);
    if (ret != 0) return ret;
    return torrent_set_title(t, title, static_cast<uint32_t>(std::strlen(title)));
}

// The directory text and name of one path list; every element must be a string.
int32_t read_path_list(const TORRENT* t, BENCODE_VALUE* list, bool utf8_list, char* dir, char* name) {
    if (list == nullptr || list->type != BENCODE_LIST || list_size(&list->list_items) == 0) return BT_ERR_BAD_DATA;
    uint32_t used = 0;
    dir[0] = '\0';
    uint32_t left = list_size(&list->list_items);
    for (LIST_NODE* n = list->list_items.sentinel.next; n != &list->list_items.sentinel; n = n->next) {
        auto* el = static_cast<BENCODE_VALUE*>(n->data);
        if (el->type != BENCODE_STRING) return BT_ERR_BAD_DATA;
        const char* plain = utf8_list ? nullptr : el->str_data;
        const char* utf8 = utf8_list ? el->str_data : nullptr;
        // The last element is the file name and those before it are folders: ["a", "b", "c.txt"]
        // gives dir "a/b/" and name "c.txt", and a single element leaves dir empty.
        left -= 1;
        if (left == 0) return read_text(t, plain, utf8, name, TORRENT_NAME_SIZE);
        int32_t ret = read_text(t, plain, utf8, dir + used, TORRENT_DIR_SIZE - used);
        if (ret != 0) return ret;
        const uint32_t len = static_cast<uint32_t>(std::strlen(dir + used));
        // Both the "/" and the terminator must fit. A folder that was copied without conversion
        // and cut to the remaining room also ends here, because it fills the buffer up to the
        // terminator, so an overlong directory is an error and not a shortened path.
        if (used + len + 1 >= TORRENT_DIR_SIZE) return ERR_CURSOR_SHORT;  // no room for the "/"
        used += len;
        dir[used++] = '/';
        dir[used] = '\0';
    }
    return 0;
}

bool is_selected(const TORRENT* t, uint32_t index) {
    // No selection means that every file is wanted. Otherwise set_find_node signals a missing
    // index by giving the set's header node.
    if (t->selection == nullptr) return true;
    MAP_NODE* node = nullptr;
    set_find_node(t->selection, &index, &node);
    return node != &t->selection->header;
}

// One dictionary of "files" into rec (a zeroed record): index, offset and
// size, and for a selected file its name and path. Advances the torrent's
// counters.
int32_t torrent_read_file_entry(TORRENT* t, BENCODE_VALUE* entry, TORRENT_FILE_INFO* rec) {
    BENCODE_VALUE* length = dict_value(entry, "length", BENCODE_INT);
    BENCODE_VALUE* path = nullptr;
    bencode_dict_get(entry, "path", &path);
    BENCODE_VALUE* path_utf8 = nullptr;
    bencode_dict_get(entry, "path.utf-8", &path_utf8);
    if (length == nullptr || path == nullptr) return BT_ERR_BAD_DATA;
    const uint32_t mode = reading_mode(t);
    if (mode == 4 && path_utf8 == nullptr) return BT_ERR_NO_UTF8_TEXT;
    // Checked before the additions further down, so that next_offset and total_size cannot wrap.
    if (length->int_value > UINT64_MAX - t->next_offset) return BT_ERR_BAD_DATA;  // sizes beyond 64 bits
    if (t->file_count == UINT32_MAX) return BT_ERR_BAD_DATA;
    rec->file_index = t->file_count;
    rec->offset = t->next_offset;
    rec->size = length->int_value;
    const char* attr = string_text(dict_value(entry, "attr", BENCODE_STRING));
    // In the padding-file extension of the torrent format, a "p" in "attr" marks a filler file.
    rec->pad = attr != nullptr && std::strchr(attr, 'p') != nullptr ? 1 : 0;
    // An unselected file keeps null texts but still takes its index and advances the counters, so
    // the files after it keep their true offsets: sizes 100, 50 and 7 give 0, 100 and 150 whatever
    // is selected.
    if (is_selected(t, rec->file_index)) {
        char dir[TORRENT_DIR_SIZE];
        char name[TORRENT_NAME_SIZE];
        int32_t ret;
        // Mode 4 insists on "path.utf-8". Modes 1 to 3 try it first and, if any element fails,
        // read the whole of "path" instead, which starts dir afresh, so the two lists are not
        // mixed. Mode 0 goes straight to "path".
        if (mode == 4)
            ret = read_path_list(t, path_utf8, true, dir, name);
        else if (mode != 0 && path_utf8 != nullptr && read_path_list(t, path_utf8, true, dir, name) == 0)
            ret = 0;
        else
            ret = read_path_list(t, path, false, dir, name);
        if (ret != 0) return ret;
        // path = title, "/" and the folders
        const uint32_t dir_len = static_cast<uint32_t>(std::strlen(dir));
        char full[TORRENT_TITLE_SIZE + 1 + TORRENT_DIR_SIZE];
        // The path is stored apart from the name and ends in "/": title "T" with ["a", "b.txt"]
        // gives path "T/a/" and name "b.txt". The title must therefore be in t before the parse
        // starts.
        std::memcpy(full, t->title, t->title_len);
        full[t->title_len] = '/';
        std::memcpy(full + t->title_len + 1, dir, dir_len);
        const uint32_t path_len = t->title_len + 1 + dir_len;
        // If the second copy fails, rec already holds the first text; the callers free whatever is
        // there.
        ret = dup_text(full, path_len, &rec->path);
        if (ret != 0) return ret;
        rec->path_len = path_len;
        rec->name_len = static_cast<uint32_t>(std::strlen(name));
        ret = dup_text(name, rec->name_len, &rec->name);
        if (ret != 0) return ret;
    }
    t->next_offset += rec->size;
    t->total_size += rec->size;
    t->file_count += 1;
    return 0;
}

int32_t new_file_record(TORRENT_READER* r, TORRENT_FILE_INFO** out) {
    void* mem = nullptr;
    if (mpool_alloc(r->file_pool, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    // The zeroed name and path let file_record_free work on a half-filled record.
    std::memset(mem, 0, sizeof(TORRENT_FILE_INFO));
    *out = static_cast<TORRENT_FILE_INFO*>(mem);
    return 0;
}

int32_t insert_file(TORRENT* t, TORRENT_FILE_INFO* rec) {
    // The map's key points into the record itself, so file_index must not change, and the record
    // must not be freed while the map is still searched.
    PAIR pair{&rec->file_index, rec};
    return map_insert(&t->files, &pair);
}

// File callback of the second pass: the entry joins the file map.
int32_t torrent_file_callback(void* user_data, void*, BENCODE_VALUE* entry) {
    auto* t = static_cast<TORRENT*>(user_data);
    TORRENT_FILE_INFO* rec = nullptr;
    int32_t ret = new_file_record(t->reader, &rec);
    if (ret != 0) return ret;
    ret = torrent_read_file_entry(t, entry, rec);
    if (ret == 0) ret = insert_file(t, rec);
    // Until insert_file succeeds the record belongs to this call, so a failure at either step
    // frees it together with the texts it already has.
    if (ret != 0) file_record_free(t->reader, rec);
    return ret;
}

// File callback of the summary's pass: the entry fills the next record of
// the summary's array.
int32_t torrent_summary_file_callback(void* user_data, void*, BENCODE_VALUE* entry) {
    auto* t = static_cast<TORRENT*>(user_data);
    OZR_TORRENT_INFO* s = t->summary;
    if (s->file_count >= t->summary_capacity) return BT_ERR_BAD_DATA;  // more entries than the first pass saw
    // The entry is built in a local record and copied in only when complete, so the records below
    // file_count are whole and torrent_free_summary can free exactly those.
    TORRENT_FILE_INFO rec{};
    int32_t ret = torrent_read_file_entry(t, entry, &rec);
    if (ret != 0) {
        if (rec.name != nullptr) pw_free(rec.name);
        if (rec.path != nullptr) pw_free(rec.path);
        return ret;
    }
    s->files[s->file_count] = rec;  // the record's texts move into the summary
    s->file_count += 1;
    return 0;
}

// The single file of a torrent whose "info" holds "length".
int32_t torrent_add_single_file(TORRENT* t, uint64_t length) {
    t->total_size = length;
    t->next_offset = length;
    t->file_count = 1;
    t->is_multi_file = 0;
    TORRENT_FILE_INFO* rec = nullptr;
    int32_t ret = new_file_record(t->reader, &rec);
    if (ret != 0) return ret;
    rec->file_index = 0;
    rec->size = length;
    // The title doubles as the file name and the path is empty but not null, so joining path and
    // name gives just the title, with no folder.
    ret = dup_text(t->title, t->title_len, &rec->name);
    if (ret == 0) {
        rec->name_len = t->title_len;
        ret = dup_text("", 0, &rec->path);
    }
    if (ret == 0) ret = insert_file(t, rec);
    if (ret != 0) file_record_free(t->reader, rec);
    return ret;
}

int32_t torrent_read_pieces(TORRENT* t, BENCODE_VALUE* info) {
    BENCODE_VALUE* pieces = dict_value(info, "pieces", BENCODE_STRING);
    if (pieces == nullptr || pieces->str_data == nullptr) return BT_ERR_BAD_DATA;
    if (t->pieces != nullptr) pw_free(t->pieces);
    t->pieces = nullptr;
    t->pieces_len = 0;
    // The stored length is used and not strlen, because the hashes are binary and may contain zero
    // bytes.
    int32_t ret = dup_text(pieces->str_data, pieces->str_len, &t->pieces);
    if (ret != 0) return ret;
    t->pieces_len = pieces->str_len;
    return 0;
}

// Interprets the top dictionary after the second pass.
int32_t torrent_read_dict(TORRENT* t, BENCODE_PARSER* parser, BENCODE_VALUE* top) {
    BENCODE_VALUE* info = dict_value(top, "info", BENCODE_DICT);
    if (info == nullptr) return BT_ERR_BAD_DATA;
    torrent_read_encoding(t, top);
    int32_t ret = torrent_read_trackers(t, top);
    if (ret == 0) ret = torrent_read_nodes(t, top);
    if (ret == 0) ret = torrent_read_name(t, info);
    if (ret == 0) ret = bencode_parser_get_info_hash(parser, t->info_hash);
    if (ret != 0) return ret;
    BENCODE_VALUE* piece_length = dict_value(info, "piece length", BENCODE_INT);
    if (piece_length == nullptr || piece_length->int_value > UINT32_MAX) return BT_ERR_BAD_DATA;
    t->piece_length = static_cast<uint32_t>(piece_length->int_value);
    if (t->keep_pieces) {
        ret = torrent_read_pieces(t, info);
        if (ret != 0) return ret;
    }
    // Every entry of "files" went to the file callback; one left in the list
    // is not a file dictionary (no "length", or not a dictionary at all).
    BENCODE_VALUE* files = nullptr;
    bencode_dict_get(info, "files", &files);
    if (files != nullptr && (files->type != BENCODE_LIST || list_size(&files->list_items) > 0)) return BT_ERR_BAD_DATA;
    BENCODE_VALUE* length = nullptr;
    bencode_dict_get(info, "length", &length);
    if (length != nullptr) {
        // One file; a torrent that also lists files is ambiguous.
        if (length->type != BENCODE_INT || t->file_count > 0) return BT_ERR_BAD_DATA;
        ret = torrent_add_single_file(t, length->int_value);
        if (ret != 0) return ret;
    }
    // Every piece has its 20-byte hash, and nothing more.
    if (t->keep_pieces && t->piece_length > 0) {
        // Rounded up to whole pieces: 1000 bytes in pieces of 256 make (1000 + 255) / 256 = 4
        // pieces and need 80 bytes of hashes. When the pieces are not kept, as for a summary,
        // there is nothing to compare.
        const uint64_t count = (t->total_size + t->piece_length - 1) / t->piece_length;
        if (count > UINT32_MAX || uint64_t(t->pieces_len) != count * 20) return BT_ERR_BAD_DATA;
    }
    return 0;
}

// ---- passes ----

struct Pass {
    char* window = nullptr;
    // Set only for a window that pass_open allocated; one that points at the caller's bytes or at
    // small must not be freed.
    bool own_window = false;
    // The window may point at this array, so a Pass must not be copied or moved while it is open.
    char small[BENCODE_MIN_WINDOW];
    BENCODE_PARSER* parser = nullptr;
};

void pass_close(Pass* pass) {
    // The parser works in the window, so it has to go before the window is freed.
    bencode_parser_destroy(pass->parser);
    pass->parser = nullptr;
    if (pass->own_window) pw_free(pass->window);
    pass->window = nullptr;
    pass->own_window = false;
}

// A parser over the input: the reader's window with the file attached, or
// the bytes in memory (never written: an input in the window is not refilled).
int32_t pass_open(TORRENT_READER* r, const Input& in, Pass* pass, uint64_t* input_size) {
    if (in.path == nullptr) {
        if (in.length == 0) return BT_ERR_BAD_DATA;
        if (in.length > BENCODE_MAX_FILE_SIZE) return BT_ERR_FILE_TOO_BIG;
        char* window = const_cast<char*>(in.data);
        uint32_t capacity = in.length;
        // A shorter input is copied into small and padded with zeros to the least window size. The
        // parser still gets the true length, so the padding does not count as input.
        if (in.length < BENCODE_MIN_WINDOW) {
            std::memset(pass->small, 0, sizeof(pass->small));
            std::memcpy(pass->small, in.data, in.length);
            window = pass->small;
            capacity = BENCODE_MIN_WINDOW;
        }
        pass->window = window;
        *input_size = in.length;
        return bencode_parser_create_in(&r->bencode, window, capacity, in.length, &pass->parser);
    }
    if (r->window_size < BENCODE_MIN_WINDOW) return BT_ERR_NOT_READY;
    void* mem = nullptr;
    if (pw_malloc(r->window_size, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    pass->window = static_cast<char*>(mem);
    pass->own_window = true;
    int32_t ret = bencode_parser_create_in(&r->bencode, pass->window, r->window_size, 0, &pass->parser);
    if (ret == 0) ret = bencode_parser_attach_file(pass->parser, in.path);
    // Closing here lets the callers return on an error without closing anything themselves.
    if (ret != 0) {
        pass_close(pass);
        return ret;
    }
    *input_size = pass->parser->file_size;
    return 0;
}

int32_t create_in(TORRENT_READER* r, TORRENT** out, uint32_t mode, SET* selection) {
    *out = nullptr;
    if (mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    if (!r->initialised) return BT_ERR_NOT_READY;
    void* mem = nullptr;
    if (mpool_alloc(r->torrent_pool, &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* t = static_cast<TORRENT*>(mem);
    std::memset(t, 0, sizeof(*t));
    map_init(&t->files, torrent_index_compare);
    list_init(&t->trackers);
    list_init(&t->nodes);
    // Mode 5 is resolved once, here, so a later change of the reader's default does not affect
    // this torrent.
    t->switch_mode = mode == 5 ? r->default_mode : mode;
    // Kept as a pointer and consulted for each file entry, so the set must outlive the parse.
    t->selection = selection;
    t->keep_pieces = 1;
    t->is_multi_file = 1;
    t->reader = r;
    *out = t;
    return 0;
}

// First pass: encoding, number of files, title.
int32_t prescan(TORRENT_READER* r, const Input& in, uint32_t mode, uint32_t* encoding, uint32_t* file_count,
                char* title_buf, uint32_t* title_len) {
    Pass pass;
    uint64_t size = 0;
    int32_t ret = pass_open(r, in, &pass, &size);
    if (ret != 0) return ret;
    bencode_parser_set_drop_file_dicts(pass.parser, 1);
    bencode_parser_set_keep_pieces(pass.parser, 0);
    BENCODE_VALUE* top = nullptr;
    ret = bencode_parse_value(pass.parser, &top);
    if (ret == 0) {
        *file_count = pass.parser->length_count;
        BENCODE_VALUE* info = dict_value(top, "info", BENCODE_DICT);
        // Without an "info" dictionary this still returns 0 and leaves *title_len at the caller's
        // capacity, which read_summary recognises.
        if (top->type == BENCODE_DICT && info != nullptr) {
            TORRENT* scratch = nullptr;
            ret = create_in(r, &scratch, mode, nullptr);
            if (ret == 0) {
                torrent_read_encoding(scratch, top);
                ret = torrent_read_name(scratch, info);
            }
            if (ret == 0) {
                *encoding = scratch->encoding_declared ? scratch->encoding : TORRENT_ENCODING_UNDECLARED;
                // On entry *title_len is the capacity with the terminator, on success the length
                // without it, so a title that was found leaves it smaller than before.
                if (scratch->title_len + 1 > *title_len) {
                    ret = ERR_CURSOR_SHORT;
                } else {
                    std::memcpy(title_buf, scratch->title, scratch->title_len + 1);
                    *title_len = scratch->title_len;
                }
            }
            torrent_destroy(scratch);
        }
    }
    bencode_dict_destroy(top);
    pass_close(&pass);
    return ret;
}

// Second pass into t, with callback for the file entries.
int32_t parse_into(TORRENT* t, const Input& in, BENCODE_FILE_CALLBACK callback) {
    Pass pass;
    uint64_t size = 0;
    int32_t ret = pass_open(t->reader, in, &pass, &size);
    if (ret != 0) return ret;
    // The file counters in t are not reset, so t must come fresh from create_in and be parsed only
    // once.
    t->torrent_file_size = size;
    // The hash and the callback have to be set up before the parse, since the file entries are
    // delivered while it runs.
    ret = bencode_parser_enable_info_hash(pass.parser);
    if (ret == 0) ret = bencode_parser_set_file_callback(pass.parser, callback, t, nullptr);
    if (ret == 0 && !t->keep_pieces) ret = bencode_parser_set_keep_pieces(pass.parser, 0);
    BENCODE_VALUE* top = nullptr;
    if (ret == 0) ret = bencode_parse_value(pass.parser, &top);
    if (ret == 0 && top->type != BENCODE_DICT) ret = BT_ERR_BAD_DATA;
    // This needs the parser still open, as the info hash is read from it.
    if (ret == 0) ret = torrent_read_dict(t, pass.parser, top);
    bencode_dict_destroy(top);
    pass_close(&pass);
    return ret;
}

int32_t read_summary(TORRENT_READER* r, const Input& in, uint32_t mode, OZR_TORRENT_INFO** info) {
    *info = nullptr;
    uint32_t encoding = TORRENT_ENCODING_GBK;
    uint32_t file_count = 0;
    char title[512];
    uint32_t title_len = sizeof(title);
    int32_t ret = prescan(r, in, mode, &encoding, &file_count, title, &title_len);
    if (ret != 0) return ret;
    // A title that was found has at most 511 bytes here, so 512 can only be the untouched
    // capacity.
    if (title_len == sizeof(title)) title_len = 0;  // no "info": the second pass fails
    void* mem = nullptr;
    if (pw_malloc(sizeof(OZR_TORRENT_INFO), &mem) != 0 || mem == nullptr) return ERR_OUT_OF_MEMORY;
    auto* s = static_cast<OZR_TORRENT_INFO*>(mem);
    std::memset(s, 0, sizeof(*s));
    // At least one record: a single-file torrent copies its file into it.
    const uint32_t capacity = file_count > 0 ? file_count : 1;
    const uint64_t bytes = uint64_t(capacity) * sizeof(TORRENT_FILE_INFO);
    if (bytes > BENCODE_MAX_FILE_SIZE * 8 || pw_malloc(static_cast<size_t>(bytes), &mem) != 0 || mem == nullptr) {
        pw_free(s);
        return ERR_OUT_OF_MEMORY;
    }
    std::memset(mem, 0, static_cast<size_t>(bytes));
    s->files = static_cast<TORRENT_FILE_INFO*>(mem);
    TORRENT* t = nullptr;
    ret = create_in(r, &t, mode, nullptr);
    if (ret == 0) {
        // Title and encoding go in before the parse, because the file callback builds paths and
        // converts names with them as the entries arrive.
        torrent_set_title(t, title, title_len < TORRENT_MAX_TITLE ? title_len : TORRENT_MAX_TITLE);
        t->keep_pieces = 0;
        torrent_set_encoding(t, encoding);
        t->summary = s;
        t->summary_capacity = capacity;
        ret = parse_into(t, in, torrent_summary_file_callback);
    }
    if (ret == 0) {
        s->encoding = t->encoding;
        s->total_size = t->total_size;
        std::memcpy(s->title, t->title, sizeof(s->title));
        s->title_len = t->title_len;
        std::memcpy(s->info_hash, t->info_hash, 20);
        TORRENT_FILE_INFO* single = nullptr;
        // A single-file torrent has no entries for the callback; torrent_add_single_file put its
        // record into the map, and it is taken from there. Clearing the two pointers afterwards
        // stops torrent_destroy from freeing the texts that have moved.
        if (!t->is_multi_file && torrent_get_file_info(t, 0, &single) == 0 && s->file_count == 0) {
            s->files[0] = *single;  // its texts move into the summary
            single->name = nullptr;
            single->path = nullptr;
            s->file_count = 1;
        }
        if (s->file_count == 0) {
            pw_free(s->files);
            s->files = nullptr;
        }
    }
    torrent_destroy(t);
    if (ret != 0) {
        torrent_free_summary(s);
        return ret;
    }
    *info = s;
    return 0;
}

int32_t check_summary_call(TORRENT_READER* r, bool input_given, uint32_t mode, OZR_TORRENT_INFO** info) {
    // A null info is refused first. After that *info is cleared, so every later error leaves it
    // null.
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    *info = nullptr;
    if (!input_given) return ERR_INVALID_ARGUMENT;
    if (mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    if (!r->initialised) return BT_ERR_NOT_READY;
    return 0;
}

}  // namespace

int torrent_index_compare(void* a, void* b) {
    // Compared and not subtracted, because the difference of two unsigned numbers wraps: 0 - 1
    // gives 4294967295.
    const uint32_t x = *static_cast<uint32_t*>(a);
    const uint32_t y = *static_cast<uint32_t*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- instances ----

int32_t torrent_reader_init(TORRENT_READER* r, uint32_t default_mode, uint32_t window_size) {
    if (r == nullptr) return ERR_INVALID_ARGUMENT;
    // A second init changes nothing, and the mode and window given with it are ignored.
    if (r->initialised) return 0;
    // Each failure destroys just the pools created before it. The initialised flag is set last, so
    // after a failed init reads are refused with BT_ERR_NOT_READY and the init can be tried again.
    int32_t ret = mpool_create(sizeof(TORRENT), 4, 0, &r->torrent_pool);
    if (ret == 0) {
        ret = mpool_create(sizeof(TORRENT_FILE_INFO), 64, 0, &r->file_pool);
        if (ret == 0) {
            ret = bencode_pools_init(&r->bencode);
            if (ret != 0) mpool_destroy(r->file_pool);
        }
        if (ret != 0) mpool_destroy(r->torrent_pool);
    }
    if (ret != 0) {
        r->torrent_pool = nullptr;
        r->file_pool = nullptr;
        return ret;
    }
    r->default_mode = default_mode;
    r->window_size = window_size;
    r->initialised = 1;
    return 0;
}

int32_t torrent_reader_uninit(TORRENT_READER* r) {
    if (r == nullptr || !r->initialised) return 0;
    // Torrents and their file records live in these pools, so every TORRENT of this reader must be
    // destroyed first. Summaries come from the general allocator and stay valid.
    bencode_pools_uninit(&r->bencode);
    mpool_destroy(r->file_pool);
    mpool_destroy(r->torrent_pool);
    r->file_pool = nullptr;
    r->torrent_pool = nullptr;
    r->initialised = 0;
    return 0;
}

int32_t torrent_reader_read_summary(TORRENT_READER* r, const char* path, uint32_t mode, OZR_TORRENT_INFO** info) {
    int32_t ret = check_summary_call(r, path != nullptr, mode, info);
    if (ret != 0) return ret;
    return read_summary(r, Input{path, nullptr, 0}, mode, info);
}

int32_t torrent_reader_read_summary_buffer(TORRENT_READER* r, const char* data, uint32_t length, uint32_t mode,
                                           OZR_TORRENT_INFO** info) {
    // A null data pointer is accepted with length 0, so that case gets BT_ERR_BAD_DATA from
    // pass_open like any empty buffer, and not ERR_INVALID_ARGUMENT.
    int32_t ret = check_summary_call(r, data != nullptr || length == 0, mode, info);
    if (ret != 0) return ret;
    return read_summary(r, Input{nullptr, data, length}, mode, info);
}

// ---- the engine's instance ----

int32_t torrent_module_init() {
    int32_t mode = 1;
    int32_t window = static_cast<int32_t>(TORRENT_DEFAULT_WINDOW);
    settings_get_int("bt.encoding_switch_mode", &mode);
    settings_get_int("bt.seed_read_max_len", &window);
    if (mode < 0 || mode > 5) mode = 1;
    // A negative window would turn into a huge unsigned one. As 0 it makes each file read end with
    // BT_ERR_NOT_READY in pass_open.
    if (window < 0) window = 0;
    return torrent_reader_init(&g_engine, static_cast<uint32_t>(mode), static_cast<uint32_t>(window));
}

int32_t torrent_module_uninit() { return torrent_reader_uninit(&g_engine); }

int32_t torrent_set_encoding_switch_mode(uint32_t mode) {
    if (mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    // Torrents already created keep their mode. The new default applies from the next one created
    // with mode 5, and the setting carries it over to the next init.
    g_engine.default_mode = mode;
    settings_set_int("bt.encoding_switch_mode", static_cast<int32_t>(mode));
    return 0;
}

int32_t torrent_prescan(const char* path, uint32_t mode, uint32_t* encoding, uint32_t* file_count, char* title_buf,
                        uint32_t* title_len) {
    if (path == nullptr || encoding == nullptr || file_count == nullptr || title_buf == nullptr || title_len == nullptr)
        return ERR_INVALID_ARGUMENT;
    if (mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    if (!g_engine.initialised) return BT_ERR_NOT_READY;
    // The results can go to torrent_set_title and torrent_set_encoding on a new torrent before
    // torrent_parse_file; TORRENT_ENCODING_UNDECLARED may be passed on as it is.
    return prescan(&g_engine, Input{path, nullptr, 0}, mode, encoding, file_count, title_buf, title_len);
}

int32_t torrent_create(TORRENT** torrent, uint32_t mode, SET* selection) {
    if (torrent == nullptr) return ERR_INVALID_ARGUMENT;
    return create_in(&g_engine, torrent, mode, selection);
}

int32_t torrent_set_title(TORRENT* torrent, const char* title, uint32_t len) {
    if (torrent == nullptr || (title == nullptr && len > 0)) return ERR_INVALID_ARGUMENT;
    if (len > TORRENT_MAX_TITLE) len = TORRENT_MAX_TITLE;
    if (len > 0) std::memcpy(torrent->title, title, len);
    torrent->title[len] = '\0';
    torrent->title_len = len;
    return 0;
}

int32_t torrent_set_encoding(TORRENT* torrent, uint32_t encoding) {
    if (torrent == nullptr) return ERR_INVALID_ARGUMENT;
    if (encoding == TORRENT_ENCODING_UNDECLARED) {
        // GBK is the assumption, but with the flag clear convert_plain still tries UTF-8 first
        // where the bytes allow it.
        torrent->encoding = TORRENT_ENCODING_GBK;
        torrent->encoding_declared = 0;
    } else {
        torrent->encoding = encoding;
        torrent->encoding_declared = 1;
    }
    return 0;
}

int32_t torrent_parse_file(TORRENT* torrent, const char* path) {
    if (torrent == nullptr || path == nullptr) return ERR_INVALID_ARGUMENT;
    // Title and encoding should be set by now: with an empty title the paths of a multi-file
    // torrent start with "/".
    return parse_into(torrent, Input{path, nullptr, 0}, torrent_file_callback);
}

int32_t torrent_destroy(TORRENT* torrent) {
    if (torrent == nullptr) return 0;
    TORRENT_READER* r = torrent->reader;
    MAP* m = &torrent->files;
    // The map's keys point into these records, so after this loop the map may only be cleared, not
    // searched.
    for (MAP_NODE* n = m->header.left; n != &m->header; n = map_next(m, n))
        file_record_free(r, static_cast<TORRENT_FILE_INFO*>(static_cast<PAIR*>(n->data)->value));
    map_clear(m);
    free_string_list(&torrent->trackers);
    free_string_list(&torrent->nodes);
    if (torrent->pieces != nullptr) pw_free(torrent->pieces);
    mpool_free(r->torrent_pool, torrent);
    return 0;
}

int32_t torrent_read_summary(const char* path, uint32_t mode, OZR_TORRENT_INFO** info) {
    return torrent_reader_read_summary(&g_engine, path, mode, info);
}

int32_t torrent_free_summary(OZR_TORRENT_INFO* info) {
    if (info == nullptr) return 0;
    if (info->files != nullptr) {
        for (uint32_t i = 0; i < info->file_count; ++i) {
            if (info->files[i].name != nullptr) pw_free(info->files[i].name);
            if (info->files[i].path != nullptr) pw_free(info->files[i].path);
        }
        pw_free(info->files);
    }
    pw_free(info);
    return 0;
}

// ---- accessors ----

int32_t torrent_get_title(TORRENT* torrent, const char** title) {
    if (torrent == nullptr || title == nullptr) return ERR_INVALID_ARGUMENT;
    *title = torrent->title;
    return 0;
}

uint32_t torrent_get_file_num(TORRENT* torrent) { return torrent != nullptr ? torrent->file_count : 0; }
uint64_t torrent_get_file_total_size(TORRENT* torrent) { return torrent != nullptr ? torrent->total_size : 0; }
uint32_t torrent_get_piece_size(TORRENT* torrent) { return torrent != nullptr ? torrent->piece_length : 0; }
uint32_t torrent_is_multi_file(TORRENT* torrent) { return torrent != nullptr ? torrent->is_multi_file : 0; }

uint32_t torrent_get_piece_count(TORRENT* torrent) {
    if (torrent == nullptr || torrent->piece_length == 0) return 0;
    // Rounded up, so a shorter last piece counts: 600 bytes in pieces of 256 give (600 + 255) /
    // 256 = 3, the last one holding 88 bytes.
    const uint64_t count = (torrent->total_size + torrent->piece_length - 1) / torrent->piece_length;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

int32_t torrent_get_info_hash(TORRENT* torrent, const uint8_t** hash) {
    // The pointer leads into the torrent and ends with it, as do the pieces, lists, records and
    // names handed out below.
    if (torrent == nullptr || hash == nullptr) return ERR_INVALID_ARGUMENT;
    *hash = torrent->info_hash;
    return 0;
}

int32_t torrent_get_pieces(TORRENT* torrent, const char** pieces, uint32_t* len) {
    if (torrent == nullptr || pieces == nullptr || len == nullptr) return ERR_INVALID_ARGUMENT;
    *pieces = torrent->pieces;
    *len = torrent->pieces_len;
    return 0;
}

int32_t torrent_get_trackers(TORRENT* torrent, LIST** list) {
    if (torrent == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    *list = &torrent->trackers;
    return 0;
}

int32_t torrent_get_nodes(TORRENT* torrent, LIST** list) {
    if (torrent == nullptr || list == nullptr) return ERR_INVALID_ARGUMENT;
    *list = &torrent->nodes;
    return 0;
}

int32_t torrent_get_file_info(TORRENT* torrent, uint32_t index, TORRENT_FILE_INFO** file) {
    if (torrent == nullptr || file == nullptr) return ERR_INVALID_ARGUMENT;
    *file = nullptr;
    if (index >= torrent->file_count) return BT_ERR_NO_SUB_FILE;
    void* found = nullptr;
    // An index below file_count can still be missing, because the summary's pass counts its files
    // without putting them into the map.
    map_find(&torrent->files, &index, &found);
    if (found == nullptr) return BT_ERR_NO_SUB_FILE;
    *file = static_cast<TORRENT_FILE_INFO*>(found);
    // For an unselected file *file is set along with the error, so its index, offset and size
    // remain readable.
    return (*file)->name == nullptr || (*file)->path == nullptr ? BT_ERR_FILE_NOT_READ : 0;
}

int32_t torrent_get_file_path_and_name(TORRENT* torrent, uint32_t index, char* path_buf, uint32_t* path_cap,
                                       char* name_buf, uint32_t* name_cap) {
    if (path_buf == nullptr || path_cap == nullptr || name_buf == nullptr || name_cap == nullptr)
        return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* f = nullptr;
    int32_t ret = torrent_get_file_info(torrent, index, &f);
    if (ret != 0) return ret;
    // If either buffer is short, both capacities are set to the size needed, terminator included:
    // a path of 4 bytes asks for 5. On success they hold the lengths without it.
    if (f->path_len >= *path_cap || f->name_len >= *name_cap) {
        *path_cap = f->path_len + 1;
        *name_cap = f->name_len + 1;
        return ERR_CURSOR_SHORT;
    }
    std::memcpy(path_buf, f->path, f->path_len + 1);
    std::memcpy(name_buf, f->name, f->name_len + 1);
    *path_cap = f->path_len;
    *name_cap = f->name_len;
    return 0;
}

int32_t torrent_get_file_name(TORRENT* torrent, uint32_t index, char* buf, uint32_t* cap) {
    if (buf == nullptr || cap == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* f = nullptr;
    int32_t ret = torrent_get_file_info(torrent, index, &f);
    if (ret != 0) return ret;
    // Unlike in torrent_get_file_path_and_name, *cap is not updated here, so the caller learns
    // only that the buffer was too small.
    if (f->name_len >= *cap) return ERR_CURSOR_SHORT;
    std::memcpy(buf, f->name, f->name_len + 1);
    *cap = f->name_len;
    return 0;
}

int32_t torrent_get_file_name_ptr(TORRENT* torrent, uint32_t index, const char** name) {
    if (name == nullptr) return ERR_INVALID_ARGUMENT;
    *name = nullptr;
    TORRENT_FILE_INFO* f = nullptr;
    int32_t ret = torrent_get_file_info(torrent, index, &f);
    if (ret != 0) return ret;
    *name = f->name;
    return 0;
}

int32_t torrent_get_file_full_path(TORRENT* torrent, uint32_t index, char* buf, uint32_t* cap, uint64_t* size) {
    if (buf == nullptr || cap == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    TORRENT_FILE_INFO* f = nullptr;
    int32_t ret = torrent_get_file_info(torrent, index, &f);
    if (ret != 0) return ret;
    // Summed in 64 bits so that two long lengths cannot wrap. The path ends in "/" or is empty, so
    // the name can follow it without a separator.
    if (uint64_t(f->path_len) + f->name_len >= *cap) return ERR_CURSOR_SHORT;
    std::memcpy(buf, f->path, f->path_len);
    std::memcpy(buf + f->path_len, f->name, f->name_len + 1);
    *cap = f->path_len + f->name_len;
    *size = f->size;
    return 0;
}

int32_t torrent_get_file_size(TORRENT* torrent, uint32_t index, uint64_t* size) {
    if (torrent == nullptr || size == nullptr) return ERR_INVALID_ARGUMENT;
    if (index >= torrent->file_count) return BT_ERR_NO_SUB_FILE;
    // Looked up directly and not through torrent_get_file_info, which returns BT_ERR_FILE_NOT_READ
    // for an unselected file although its size is known.
    void* found = nullptr;
    map_find(&torrent->files, &index, &found);
    if (found == nullptr) return BT_ERR_NO_SUB_FILE;
    *size = static_cast<TORRENT_FILE_INFO*>(found)->size;
    return 0;
}
