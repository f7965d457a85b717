// Torrent summary reader of the download manager.
//
// The .torrent file is read whole into memory (files up to
// OZR_TORRENT_MAX_FILE_SIZE bytes) and decoded with the bencode reader; the
// info hash is the SHA-1 of the exact bytes of the "info" value.
#include "engine/p2p/ozr_torrent.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "engine/p2p/bencode.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/charset.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

namespace {

// Largest .torrent file read (larger files are refused with 15363).
constexpr uint64_t OZR_TORRENT_MAX_FILE_SIZE = 64ull * 1024 * 1024;
constexpr uint32_t TITLE_CAP = 504;  // title and name buffers (503 bytes + NUL)
constexpr uint32_t DIR_CAP = 512;    // directory text of one file

std::atomic<bool> g_initialised{false};
std::atomic<uint32_t> g_default_mode{1};

// ---- text conversion ----

int32_t convert_text(uint32_t from, uint32_t to, const char* in, char* out, uint32_t cap) {
    if (cap == 0) return BT_ERR_BAD_DATA;
    std::memset(out, 0, cap);
    uint32_t len = static_cast<uint32_t>(std::strlen(in));  // a NUL ends the text
    if (from == to) {
        uint32_t n = len < cap - 1 ? len : cap - 1;
        std::memcpy(out, in, n);
        out[n] = '\0';
        return 0;
    }
    uint32_t room = cap - 1;
    int32_t r = -1;
    int32_t fail = 0;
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
        return BT_ERR_GBK_TO_BIG5;
    } else {
        return BT_ERR_BIG5_TO_GBK;
    }
    out[cap - 1] = '\0';
    return r == 0 ? 0 : fail;
}

uint32_t target_encoding(uint32_t mode) {
    if (mode == 1) return TORRENT_ENCODING_GBK;
    if (mode == 3) return TORRENT_ENCODING_BIG5;
    return TORRENT_ENCODING_UTF8;
}

BENCODE_VALUE* dict_string(BENCODE_VALUE* dict, const char* key) {
    BENCODE_VALUE* v = nullptr;
    bencode_dict_get(dict, key, &v);
    return v != nullptr && v->type == BENCODE_STRING ? v : nullptr;
}

BENCODE_VALUE* dict_int(BENCODE_VALUE* dict, const char* key) {
    BENCODE_VALUE* v = nullptr;
    bencode_dict_get(dict, key, &v);
    return v != nullptr && v->type == BENCODE_INT ? v : nullptr;
}

// The torrent's declared encoding, from the top dictionary.
uint32_t read_encoding(BENCODE_VALUE* top) {
    BENCODE_VALUE* enc = nullptr;
    bencode_dict_get(top, "encoding", &enc);
    if (enc != nullptr) {
        if (enc->type != BENCODE_STRING) return TORRENT_ENCODING_GBK;
        const char* t = enc->str_data;
        if (std::strcmp(t, "GBK") == 0) return TORRENT_ENCODING_GBK;
        if (std::strcmp(t, "UTF-8") == 0 || std::strcmp(t, "UTF8") == 0 || std::strcmp(t, "utf-8") == 0 ||
            std::strcmp(t, "utf8") == 0)
            return TORRENT_ENCODING_UTF8;
        if (std::strcmp(t, "Big5") == 0) return TORRENT_ENCODING_BIG5;
        return TORRENT_ENCODING_GBK;
    }
    BENCODE_VALUE* cp = dict_int(top, "codepage");
    if (cp != nullptr && cp->int_value == 950) return TORRENT_ENCODING_BIG5;
    return TORRENT_ENCODING_GBK;
}

// A title or path element names one file or folder: a "/" inside it becomes
// "_" (never a trail byte of GBK or Big5), and "." or ".." becomes "_", so
// that no text of a torrent can reach outside the torrent's own folder. An
// empty text becomes "_" as well: an empty title would make every path start
// with "/", an empty element a path with "//" or a file without a name.
// out holds cap bytes; 1424 when "_" does not fit.
int32_t make_single_element(char* text, uint32_t cap) {
    for (char* p = text; *p != '\0'; ++p)
        if (*p == '/') *p = '_';
    if (std::strcmp(text, ".") == 0 || std::strcmp(text, "..") == 0) std::strcpy(text, "_");
    if (text[0] == '\0') {
        if (cap < 2) return ERR_CURSOR_SHORT;
        std::strcpy(text, "_");
    }
    return 0;
}

// One text by the switch mode: plain is the "name"/"path" element, utf8 the
// "name.utf-8"/"path.utf-8" one (either may be null).
int32_t read_text_raw(const char* plain, const char* utf8, uint32_t mode, uint32_t encoding, char* out, uint32_t cap) {
    if (mode == 0) {
        if (plain == nullptr) return BT_ERR_BAD_DATA;
        return convert_text(0, 0, plain, out, cap);
    }
    if (mode == 4) {
        if (utf8 == nullptr) return BT_ERR_NO_UTF8_TEXT;
        return convert_text(0, 0, utf8, out, cap);
    }
    uint32_t to = target_encoding(mode);
    if (utf8 != nullptr && convert_text(TORRENT_ENCODING_UTF8, to, utf8, out, cap) == 0) return 0;
    if (plain == nullptr) return BT_ERR_BAD_DATA;
    return convert_text(encoding, to, plain, out, cap);
}

int32_t read_text(const char* plain, const char* utf8, uint32_t mode, uint32_t encoding, char* out, uint32_t cap) {
    int32_t ret = read_text_raw(plain, utf8, mode, encoding, out, cap);
    return ret == 0 ? make_single_element(out, cap) : ret;
}

int32_t dup_text(const char* text, uint32_t len, char** out) {
    void* mem = nullptr;
    int32_t ret = pw_malloc(static_cast<size_t>(len) + 1, &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    std::memcpy(mem, text, len);
    static_cast<char*>(mem)[len] = '\0';
    *out = static_cast<char*>(mem);
    return 0;
}

// Directory text and name of one path list, by the switch mode; elements
// must all be strings.
int32_t read_path_list(BENCODE_VALUE* list, bool as_utf8, uint32_t mode, uint32_t encoding, char* dir, char* name) {
    if (list == nullptr || list->type != BENCODE_LIST || list_size(&list->list_items) == 0) return BT_ERR_BAD_DATA;
    uint32_t used = 0;
    dir[0] = '\0';
    uint32_t left = list_size(&list->list_items);
    for (LIST_NODE* n = list->list_items.sentinel.next; n != &list->list_items.sentinel; n = n->next) {
        BENCODE_VALUE* el = static_cast<BENCODE_VALUE*>(n->data);
        if (el->type != BENCODE_STRING) return BT_ERR_BAD_DATA;
        left -= 1;
        int32_t ret;
        if (left == 0) {
            ret = as_utf8 ? read_text(nullptr, el->str_data, mode, encoding, name, TITLE_CAP)
                          : read_text(el->str_data, nullptr, mode, encoding, name, TITLE_CAP);
            if (ret != 0) return ret;
            break;
        }
        ret = as_utf8 ? read_text(nullptr, el->str_data, mode, encoding, dir + used, DIR_CAP - used)
                      : read_text(el->str_data, nullptr, mode, encoding, dir + used, DIR_CAP - used);
        if (ret != 0) return ret;
        uint32_t len = static_cast<uint32_t>(std::strlen(dir + used));
        if (used + len + 1 >= DIR_CAP) return ERR_CURSOR_SHORT;  // no room for the "/"
        used += len;
        dir[used++] = '/';
        dir[used] = '\0';
    }
    return 0;
}

int32_t read_file_entry(BENCODE_VALUE* entry, uint32_t mode, uint32_t encoding, const char* title, uint32_t title_len,
                        TORRENT_FILE_INFO* rec) {
    if (entry->type != BENCODE_DICT) return BT_ERR_BAD_DATA;
    BENCODE_VALUE* length = dict_int(entry, "length");
    BENCODE_VALUE* path = nullptr;
    bencode_dict_get(entry, "path", &path);
    BENCODE_VALUE* path_utf8 = nullptr;
    bencode_dict_get(entry, "path.utf-8", &path_utf8);
    if (length == nullptr || path == nullptr) return BT_ERR_BAD_DATA;
    if (mode == 4 && path_utf8 == nullptr) return BT_ERR_NO_UTF8_TEXT;
    char dir[DIR_CAP];
    char name[TITLE_CAP];
    int32_t ret;
    if (mode == 4) {
        ret = read_path_list(path_utf8, true, mode, encoding, dir, name);
    } else if (mode != 0 && path_utf8 != nullptr && read_path_list(path_utf8, true, mode, encoding, dir, name) == 0) {
        ret = 0;
    } else {
        ret = read_path_list(path, false, mode, encoding, dir, name);
    }
    if (ret != 0) return ret;
    uint32_t dir_len = static_cast<uint32_t>(std::strlen(dir));
    uint32_t name_len = static_cast<uint32_t>(std::strlen(name));
    // path = title + "/" + directory text
    char full[TITLE_CAP + 1 + DIR_CAP];
    std::memcpy(full, title, title_len);
    full[title_len] = '/';
    std::memcpy(full + title_len + 1, dir, dir_len);
    uint32_t path_len = title_len + 1 + dir_len;
    ret = dup_text(full, path_len, &rec->path);
    if (ret != 0) return ret;
    rec->path_len = path_len;
    ret = dup_text(name, name_len, &rec->name);
    if (ret != 0) return ret;
    rec->name_len = name_len;
    rec->size = length->int_value;
    return 0;
}

// Reads the whole torrent file.
int32_t read_file_bytes(const char* path, std::vector<uint8_t>* data) {
    if (pw_file_exists(path) != 1) return BT_ERR_FILE_MISSING;
    int32_t fd = -1;
    if (pw_open(path, 2, &fd) != 0) return BT_ERR_FILE_MISSING;
    int32_t ret = 0;
    try {
        ret = pw_read_whole(fd, OZR_TORRENT_MAX_FILE_SIZE, data);
    } catch (const std::bad_alloc&) {
        ret = ERR_OUT_OF_MEMORY;
    }
    pw_close(fd);
    if (ret == ERR_PW_TOO_LARGE) return BT_ERR_FILE_TOO_BIG;
    if (ret != 0) return ret == ERR_OUT_OF_MEMORY ? ret : BT_ERR_BAD_READ;
    return data->empty() ? BT_ERR_BAD_DATA : 0;
}

// Reads the summary out of the top dictionary.
int32_t build_summary(BENCODE_PARSER* parser, BENCODE_VALUE* top, uint32_t mode, OZR_TORRENT_INFO* info) {
    if (top->type != BENCODE_DICT) return BT_ERR_BAD_DATA;
    BENCODE_VALUE* dict_info = nullptr;
    bencode_dict_get(top, "info", &dict_info);
    if (dict_info == nullptr || dict_info->type != BENCODE_DICT) return BT_ERR_BAD_DATA;
    info->encoding = read_encoding(top);

    BENCODE_VALUE* name = dict_string(dict_info, "name");
    BENCODE_VALUE* name_utf8 = dict_string(dict_info, "name.utf-8");
    int32_t ret =
        read_text(name != nullptr ? name->str_data : nullptr, name_utf8 != nullptr ? name_utf8->str_data : nullptr,
                  mode, info->encoding, info->title, TITLE_CAP);
    if (ret != 0) return ret;
    info->title_len = static_cast<uint32_t>(std::strlen(info->title));

    ret = bencode_parser_get_info_hash(parser, info->info_hash);
    if (ret != 0) return ret;
    if (dict_int(dict_info, "piece length") == nullptr) return BT_ERR_BAD_DATA;

    BENCODE_VALUE* single = nullptr;
    bencode_dict_get(dict_info, "length", &single);
    if (single != nullptr) {
        if (single->type != BENCODE_INT) return BT_ERR_BAD_DATA;
        void* mem = nullptr;
        ret = pw_malloc(sizeof(TORRENT_FILE_INFO), &mem);
        if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
        std::memset(mem, 0, sizeof(TORRENT_FILE_INFO));
        info->files = static_cast<TORRENT_FILE_INFO*>(mem);
        info->file_count = 1;
        TORRENT_FILE_INFO* rec = &info->files[0];
        rec->size = single->int_value;
        info->total_size = single->int_value;
        ret = dup_text(info->title, info->title_len, &rec->name);
        if (ret != 0) return ret;
        rec->name_len = info->title_len;
        return dup_text("", 0, &rec->path);
    }

    BENCODE_VALUE* files = nullptr;
    bencode_dict_get(dict_info, "files", &files);
    if (files == nullptr) return 0;  // no file at all
    if (files->type != BENCODE_LIST) return BT_ERR_BAD_DATA;
    uint32_t count = list_size(&files->list_items);
    if (count == 0) return 0;
    void* mem = nullptr;
    ret = pw_malloc(sizeof(TORRENT_FILE_INFO) * static_cast<size_t>(count), &mem);
    if (ret != 0 || mem == nullptr) return ret != 0 ? ret : ERR_OUT_OF_MEMORY;
    std::memset(mem, 0, sizeof(TORRENT_FILE_INFO) * static_cast<size_t>(count));
    info->files = static_cast<TORRENT_FILE_INFO*>(mem);
    uint64_t offset = 0;
    for (LIST_NODE* n = files->list_items.sentinel.next; n != &files->list_items.sentinel; n = n->next) {
        TORRENT_FILE_INFO* rec = &info->files[info->file_count];
        info->file_count += 1;  // counted first so that a failure frees this record's texts
        ret = read_file_entry(static_cast<BENCODE_VALUE*>(n->data), mode, info->encoding, info->title, info->title_len,
                              rec);
        if (ret != 0) return ret;
        rec->file_index = info->file_count - 1;
        rec->offset = offset;
        if (rec->size > UINT64_MAX - offset) return BT_ERR_BAD_DATA;  // sizes beyond 64 bits
        offset += rec->size;
    }
    info->total_size = offset;
    return 0;
}

}  // namespace

int32_t ozr_torrent_module_init() {
    g_default_mode.store(1, std::memory_order_release);
    g_initialised.store(true, std::memory_order_release);
    return 0;
}

int32_t ozr_torrent_module_uninit() {
    g_initialised.store(false, std::memory_order_release);
    return 0;
}

int32_t ozr_torrent_set_encoding_mode(uint32_t mode) {
    if (mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    g_default_mode.store(mode, std::memory_order_release);
    return 0;
}

namespace {

// Checks the arguments and the module state; resolves mode 5.
int32_t check_parse_call(bool input_given, uint32_t* mode, OZR_TORRENT_INFO** info) {
    if (info == nullptr) return ERR_INVALID_ARGUMENT;
    *info = nullptr;
    if (!input_given) return ERR_INVALID_ARGUMENT;
    if (*mode > 5) return BT_ERR_BAD_ENCODING_MODE;
    if (!g_initialised.load(std::memory_order_acquire)) return BT_ERR_NOT_READY;
    if (*mode == 5) *mode = g_default_mode.load(std::memory_order_acquire);
    if (*mode > 4) *mode = 1;
    return 0;
}

// The summary of the torrent in the buffer; mode 0 to 4.
int32_t parse_summary(const char* data, uint32_t length, uint32_t mode, OZR_TORRENT_INFO** info) {
    if (length == 0) return BT_ERR_BAD_DATA;
    // The bencode reader wants a window of at least 16 bytes.
    char small[16] = {};
    const char* window = data;
    if (length < sizeof(small)) {
        std::memcpy(small, data, length);
        window = small;
    }
    BENCODE_PARSER* parser = nullptr;
    BENCODE_VALUE* top = nullptr;
    OZR_TORRENT_INFO* out = nullptr;
    int32_t ret = bencode_parser_create(window, length < 16 ? 16 : length, length, &parser);
    if (ret == 0) ret = bencode_parser_enable_info_hash(parser);
    if (ret == 0) ret = bencode_parse_value(parser, &top);
    if (ret == 0) {
        void* mem = nullptr;
        ret = pw_malloc(sizeof(OZR_TORRENT_INFO), &mem);
        if (ret == 0 && mem == nullptr) ret = ERR_OUT_OF_MEMORY;
        if (ret == 0) {
            out = static_cast<OZR_TORRENT_INFO*>(mem);
            std::memset(out, 0, sizeof(*out));
            ret = build_summary(parser, top, mode, out);
        }
    }
    bencode_dict_destroy(top);
    bencode_parser_destroy(parser);
    if (ret != 0) {
        ozr_torrent_free_info(out);
        return ret;
    }
    *info = out;
    return 0;
}

}  // namespace

int32_t ozr_torrent_parse_file(const char* path, uint32_t mode, OZR_TORRENT_INFO** info) {
    int32_t ret = check_parse_call(path != nullptr, &mode, info);
    if (ret != 0) return ret;
    std::vector<uint8_t> data;
    ret = read_file_bytes(path, &data);
    if (ret != 0) return ret;
    return parse_summary(reinterpret_cast<const char*>(data.data()), static_cast<uint32_t>(data.size()), mode, info);
}

int32_t ozr_torrent_parse_buffer(const char* data, uint32_t length, uint32_t mode, OZR_TORRENT_INFO** info) {
    int32_t ret = check_parse_call(data != nullptr || length == 0, &mode, info);
    if (ret != 0) return ret;
    if (length > OZR_TORRENT_MAX_FILE_SIZE) return BT_ERR_FILE_TOO_BIG;
    return parse_summary(data, length, mode, info);
}

int32_t ozr_torrent_free_info(OZR_TORRENT_INFO* info) {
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
