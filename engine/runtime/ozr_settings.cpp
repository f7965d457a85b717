#include "engine/runtime/ozr_settings.h"

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/ozr_settings_test_hooks.h"
#include "engine/runtime/pw_file.h"
#include "engine/runtime/pw_thread.h"
#include "engine/runtime/str_util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr uint32_t kFieldSize = 256;  // key or value with its terminator
constexpr uint32_t kPathSize = 1024;
constexpr uint64_t kMaxFileSize = 16u << 20;  // a settings file past this is not read
constexpr uint32_t kWriteBufferSize = 2048;

struct OZR_SETTING_ENTRY {
    char key[kFieldSize];
    char value[kFieldSize];
};
static_assert(sizeof(OZR_SETTING_ENTRY) == 512);

struct Store {
    MPOOL* pool = nullptr;
    LIST entries{};
    int32_t inited = 0;
    PW_MUTEX mutex{};
    // Rewrites deferred by the thread that began a deferral (see
    // ozr_settings_defer_begin): its nesting depth, and whether the entries
    // changed since the file was last written.
    std::thread::id defer_owner{};
    uint32_t defer_depth = 0;
    bool dirty = false;
};

Store g_store;
OZR_SYSTEM_PATH_FN g_path_source = nullptr;

class StoreLock {
  public:
    StoreLock() { pw_mutex_lock(&g_store.mutex); }
    ~StoreLock() { pw_mutex_unlock(&g_store.mutex); }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
};

// Copies at most 255 characters of src into a 256-byte field, terminated.
void copy_field(char* dst, const char* src) {
    std::strncpy(dst, src, kFieldSize - 1);
    dst[kFieldSize - 1] = '\0';
}

int32_t entry_new(OZR_SETTING_ENTRY** out) {
    *out = nullptr;
    void* obj = nullptr;
    int32_t ret = mpool_alloc(g_store.pool, &obj);
    if (ret != 0) return errcode_pass_up(ret);
    if (obj == nullptr) return ERR_OUT_OF_MEMORY;
    std::memset(obj, 0, sizeof(OZR_SETTING_ENTRY));
    *out = static_cast<OZR_SETTING_ENTRY*>(obj);
    return 0;
}

// Appends a new entry with key and value, both cut to 255 characters and
// trimmed of spaces, tabs, CR and LF.
int32_t entry_append(const char* key, const char* value) {
    OZR_SETTING_ENTRY* e = nullptr;
    int32_t ret = entry_new(&e);
    if (ret != 0) return ret;
    copy_field(e->key, key);
    copy_field(e->value, value);
    pw_trim_left(e->key);
    pw_trim_right(e->key);
    pw_trim_left(e->value);
    pw_trim_right(e->value);
    ret = list_push(&g_store.entries, e);
    if (ret != 0) {
        mpool_free(g_store.pool, e);
        return errcode_pass_up(ret);
    }
    return 0;
}

OZR_SETTING_ENTRY* entry_find(const char* key) {
    for (LIST_NODE* n = g_store.entries.sentinel.next; n != &g_store.entries.sentinel; n = n->next) {
        auto* e = static_cast<OZR_SETTING_ENTRY*>(n->data);
        // stored keys hold at most 255 characters: a longer key matches its cut
        if (std::strncmp(e->key, key, kFieldSize - 1) == 0) return e;
    }
    return nullptr;
}

void entries_free() {
    void* data = nullptr;
    while (g_store.entries.size > 0) {
        list_pop(&g_store.entries, &data);
        if (data != nullptr) mpool_free(g_store.pool, data);
    }
    list_clear(&g_store.entries);
}

// "%s/%s" of the data directory and name (suffix appended) into out.
int32_t file_path(const char* suffix, char* out) {
    out[0] = '\0';
    const char* dir = g_path_source != nullptr ? g_path_source() : nullptr;
    if (dir == nullptr || dir[0] == '\0') return OZR_ERR_INVALID_PATH;
    int n = std::snprintf(out, kPathSize, "%s/%s%s", dir, OZR_SETTINGS_FILE_NAME, suffix);
    // A path that does not fit would name another file: refused.
    if (n < 0 || uint32_t(n) >= kPathSize) {
        out[0] = '\0';
        return OZR_ERR_INVALID_PATH;
    }
    if (out[0] == '\0') return ERR_OZR_SETTINGS_EMPTY_PATH;
    return 0;
}

// ---- loading ----

// Builds entries from a stream of bytes, one line at a time. Only the first
// 255 characters of a key (the text before the first "=") and of a value (the
// text after it up to the line end) are kept, so lines of any length stay
// inside the fields; a line without "=" is skipped, and so is text after the
// last line end of the file.
class LineReader {
  public:
    int32_t feed(const char* data, uint32_t n) {
        for (uint32_t i = 0; i < n; i++) {
            const char c = data[i];
            if (c == '\n') {
                int32_t ret = has_eq_ ? entry_append(key_, value_) : 0;
                reset();
                if (ret != 0) return ret;
            } else if (!has_eq_ && c == '=') {
                has_eq_ = true;
            } else if (!has_eq_) {
                if (key_len_ < kFieldSize - 1) key_[key_len_++] = c;
            } else {
                if (value_len_ < kFieldSize - 1) value_[value_len_++] = c;
            }
        }
        return 0;
    }

  private:
    void reset() {
        std::memset(key_, 0, sizeof key_);
        std::memset(value_, 0, sizeof value_);
        key_len_ = value_len_ = 0;
        has_eq_ = false;
    }

    char key_[kFieldSize] = {};
    char value_[kFieldSize] = {};
    uint32_t key_len_ = 0;
    uint32_t value_len_ = 0;
    bool has_eq_ = false;
};

// The entries become those of the file's contents in memory.
int32_t load_image(const char* data, size_t size) {
    entries_free();
    LineReader reader;
    return reader.feed(data, static_cast<uint32_t>(size));
}

int32_t load_file() {
    entries_free();
    char path[kPathSize];
    int32_t ret = file_path("", path);
    if (ret != 0) return ret;
    int32_t fd = -1;
    ret = pw_open(path, 1, &fd);  // read/write, created empty when missing
    if (ret != 0) return ret;
    std::vector<uint8_t> image;
    ret = pw_read_whole(fd, kMaxFileSize, &image);
    pw_close(fd);
    if (ret != 0) return ret;
    return load_image(reinterpret_cast<const char*>(image.data()), image.size());
}

// ---- rewriting ----

int32_t write_entries(int32_t fd, void* /*context*/) {
    uint8_t buffer[kWriteBufferSize];
    uint32_t used = 0;
    char line[kFieldSize * 2 + 2];
    for (LIST_NODE* n = g_store.entries.sentinel.next; n != &g_store.entries.sentinel; n = n->next) {
        auto* e = static_cast<OZR_SETTING_ENTRY*>(n->data);
        int len = std::snprintf(line, sizeof line, "%s=%s\n", e->key, e->value);
        int32_t ret = pw_buffered_write(fd, buffer, kWriteBufferSize, &used, line, uint32_t(len));
        if (ret != 0) return ret;
    }
    if (used > 0) {
        uint32_t written = 0;
        int32_t ret = pw_write_nosync(fd, buffer, used, &written);
        if (ret != 0) return ret;
        if (written != used) return EIO;
    }
    return 0;
}

// Replaces "ozr.cfg" by the whole list (through "ozr.cfg.tmp"); on any
// failure the old file stays as it was. Runs with the store's mutex held (or
// while nothing else uses the store).
int32_t rewrite_file() {
    if (!g_store.inited) return 0;
    if (g_store.defer_depth > 0 && g_store.defer_owner == std::this_thread::get_id()) {
        g_store.dirty = true;
        return 0;
    }
    if (g_store.entries.size == 0) return ERR_OZR_SETTINGS_EMPTY_STORE;
    char path[kPathSize];
    int32_t ret = file_path("", path);
    if (ret != 0) return ret;
    ret = pw_replace_file(path, write_entries, nullptr);
    if (ret == 0) g_store.dirty = false;
    return ret;
}

int32_t check_ready(const char* key, const void* value) {
    if (key == nullptr) return ERR_SETTINGS_NULL_KEY;
    if (value == nullptr) return ERR_SETTINGS_NULL_VALUE;
    if (g_store.pool == nullptr || !g_store.inited) return ERR_GENERIC;
    return 0;
}

}  // namespace

int32_t ozr_settings_set_path_source(OZR_SYSTEM_PATH_FN fn) {
    g_path_source = fn;
    return 0;
}

int32_t ozr_settings_init(void) {
    if (g_store.pool != nullptr) return 0;
    int32_t ret = mpool_create(sizeof(OZR_SETTING_ENTRY), 64, 0, &g_store.pool);
    if (ret != 0) {
        g_store.pool = nullptr;
        return errcode_pass_up(ret);
    }
    ret = pw_mutex_init(&g_store.mutex);
    if (ret != 0) {
        mpool_destroy(g_store.pool);
        g_store.pool = nullptr;
        return ret;
    }
    list_init(&g_store.entries);
    g_store.inited = 1;
    load_file();  // entries read before a failure stay; the store stays usable
    return 0;
}

int32_t ozr_settings_uninit(void) {
    if (g_store.pool == nullptr) return 0;
    g_store.defer_depth = 0;
    g_store.defer_owner = std::thread::id{};
    int32_t ret = rewrite_file();
    if (ret == ERR_OZR_SETTINGS_EMPTY_STORE) ret = 0;
    entries_free();
    g_store.inited = 0;
    g_store.dirty = false;
    pw_mutex_destroy(&g_store.mutex);
    mpool_destroy(g_store.pool);
    g_store.pool = nullptr;
    return ret;
}

int32_t ozr_settings_defer_begin(void) {
    if (g_store.pool == nullptr || !g_store.inited) return ERR_GENERIC;
    StoreLock lock;
    const std::thread::id self = std::this_thread::get_id();
    if (g_store.defer_depth > 0 && g_store.defer_owner != self) return ERR_GENERIC;  // another thread's
    g_store.defer_owner = self;
    ++g_store.defer_depth;
    return 0;
}

int32_t ozr_settings_defer_end(void) {
    if (g_store.pool == nullptr || !g_store.inited) return ERR_GENERIC;
    StoreLock lock;
    if (g_store.defer_depth == 0 || g_store.defer_owner != std::this_thread::get_id()) return ERR_GENERIC;
    if (--g_store.defer_depth > 0) return 0;
    g_store.defer_owner = std::thread::id{};
    if (!g_store.dirty) return 0;
    return rewrite_file();
}

int32_t ozr_settings_get_str(const char* key, char* value) {
    int32_t ret = check_ready(key, value);
    if (ret != 0) return ret;
    StoreLock lock;
    if (OZR_SETTING_ENTRY* e = entry_find(key)) {
        std::memcpy(value, e->value, std::strlen(e->value) + 1);
        return 0;
    }
    ret = entry_append(key, value);
    if (ret != 0) return ret;
    return rewrite_file();
}

int32_t ozr_settings_get_int(const char* key, int32_t* value) {
    int32_t ret = check_ready(key, value);
    if (ret != 0) return ret;
    char text[kFieldSize];
    pw_snprintf(text, sizeof text, "%d", *value);
    ret = ozr_settings_get_str(key, text);
    if (ret == 0) *value = pw_atoi(text);
    return ret;
}

int32_t ozr_settings_get_bool(const char* key, int32_t* value) {
    int32_t ret = check_ready(key, value);
    if (ret != 0) return ret;
    int32_t number = *value != 0 ? 1 : 0;
    ret = ozr_settings_get_int(key, &number);
    if (ret == 0) *value = number != 0 ? 1 : 0;
    return ret;
}

int32_t ozr_settings_set_str(const char* key, const char* value) {
    int32_t ret = check_ready(key, value);
    if (ret != 0) return ret;
    StoreLock lock;
    if (OZR_SETTING_ENTRY* e = entry_find(key)) {
        copy_field(e->value, value);
    } else {
        ret = entry_append(key, value);
        if (ret != 0) return ret;
    }
    return rewrite_file();
}

int32_t ozr_settings_set_int(const char* key, int32_t value) {
    char text[kFieldSize];
    pw_snprintf(text, sizeof text, "%d", value);
    return ozr_settings_set_str(key, text);
}

int32_t ozr_settings_set_bool(const char* key, int32_t value) {
    return ozr_settings_set_str(key, value != 0 ? "1" : "0");
}

int32_t ozr_settings_load_image(const char* data, uint32_t size, uint32_t* entries) {
    if (g_store.pool == nullptr || (data == nullptr && size != 0)) return ERR_INVALID_ARGUMENT;
    StoreLock lock;
    const int32_t ret = load_image(data, size);
    if (entries != nullptr) *entries = g_store.entries.size;
    return ret;
}
