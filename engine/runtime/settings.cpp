/*
 * Keeps the engine's settings as a linked list of key and value texts whose entries come from a
 * memory pool, all held in one global store. The typed getters and setters convert numbers and
 * flags to decimal text and go through the string pair, which looks the key up in the list under
 * the store's mutex. A read that finds no entry adds one from the caller's default, so later reads
 * see the same value. settings_init must have succeeded first; before that the string calls return
 * ERR_GENERIC.
 */
#include "engine/runtime/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_thread.h"

namespace {

constexpr uint32_t kExpectedEntries = 128;

struct Store {
    bool exists = false;
    LIST list{};
    PW_MUTEX mutex{};
    MPOOL* pool = nullptr;
};

Store g_store;

// RAII holder of the store's mutex.
class Locked {
  public:
    Locked() { pw_mutex_lock(&g_store.mutex); }
    ~Locked() { pw_mutex_unlock(&g_store.mutex); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies at most 255 characters of src into dst (256 bytes), optionally trimmed.
void copy_text(char* dst, const char* src, bool trim) {
    std::snprintf(dst, SETTINGS_TEXT_SIZE, "%.255s", src);  // never reads past 255 characters
    if (!trim) return;
    size_t len = std::strlen(dst);
    while (len > 0 && is_blank(dst[len - 1])) dst[--len] = '\0';
    size_t start = 0;
    while (start < len && is_blank(dst[start])) ++start;
    // The extra 1 carries the terminating zero along: for "  ab", len is 4 and start is 2, so 3
    // bytes move to the front.
    if (start > 0) std::memmove(dst, dst + start, len - start + 1);
}

// The entry whose key equals the first 255 characters of key, or null.
SETTINGS_ENTRY* find_locked(const char* key) {
    for (LIST_NODE* n = g_store.list.sentinel.next; n != &g_store.list.sentinel; n = n->next) {
        auto* e = static_cast<SETTINGS_ENTRY*>(n->data);
        if (std::strncmp(e->key, key, SETTINGS_TEXT_SIZE - 1) == 0) return e;
    }
    return nullptr;
}

int32_t add_locked(const char* key, const char* value) {
    void* object = nullptr;
    int32_t rc = mpool_alloc(g_store.pool, &object);
    if (rc != 0) return rc;
    if (object == nullptr) return ERR_OUT_OF_MEMORY;
    auto* e = static_cast<SETTINGS_ENTRY*>(object);
    copy_text(e->key, key, true);
    copy_text(e->value, value, true);
    rc = list_push(&g_store.list, e);
    // An entry that did not get into the list would be unreachable for settings_uninit, so it goes
    // back to the pool here.
    if (rc != 0) mpool_free(g_store.pool, e);
    return rc;
}

// Decimal text to integer: leading blanks, a sign and digits; 0 when none.
int32_t text_to_int(const char* text) {
    errno = 0;
    // strtol stops at the first non-digit, so "12ab" gives 12 and "true" gives 0. Values beyond 32
    // bits are clamped: where long has 64 bits, "3000000000" becomes 2147483647.
    long v = std::strtol(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

}  // namespace

int32_t settings_init(void) {
    if (g_store.exists) return 0;
    MPOOL* pool = nullptr;
    int32_t rc = mpool_create(sizeof(SETTINGS_ENTRY), kExpectedEntries, 0, &pool);
    if (rc != 0) return rc;
    rc = pw_mutex_init(&g_store.mutex);
    if (rc != 0) {
        mpool_destroy(pool);
        return rc;
    }
    list_init(&g_store.list);
    g_store.pool = pool;
    // Set last, after pool, mutex and list are usable, because the getters and setters test this
    // flag before they touch the mutex.
    g_store.exists = true;
    return 0;
}

int32_t settings_uninit(void) {
    if (!g_store.exists) return 0;
    void* data = nullptr;
    // Entries go back to the pool one by one before the pool itself is destroyed; the list holds
    // just pointers to them.
    while (list_size(&g_store.list) > 0) {
        list_pop(&g_store.list, &data);
        if (data != nullptr) mpool_free(g_store.pool, data);
    }
    list_clear(&g_store.list);
    pw_mutex_destroy(&g_store.mutex);
    mpool_destroy(g_store.pool);
    g_store.pool = nullptr;
    g_store.exists = false;
    return 0;
}

int32_t settings_get_str(const char* key, char* value) {
    if (key == nullptr) return ERR_SETTINGS_NULL_KEY;
    if (value == nullptr) return ERR_SETTINGS_NULL_VALUE;
    if (!g_store.exists) return ERR_GENERIC;
    Locked lock;
    if (SETTINGS_ENTRY* e = find_locked(key)) {
        std::snprintf(value, SETTINGS_TEXT_SIZE, "%s", e->value);
        return 0;
    }
    // The buffer already holds the default the caller wants, so it is left as it is and serves as
    // the value to record.
    return add_locked(key, value);
}

int32_t settings_get_int(const char* key, int32_t* number) {
    if (key == nullptr) return ERR_SETTINGS_NULL_KEY;
    if (number == nullptr) return ERR_SETTINGS_NULL_VALUE;
    char text[SETTINGS_TEXT_SIZE];
    // The default travels as text in the same buffer that receives the stored value, so found and
    // missing keys share the conversion back below.
    std::snprintf(text, sizeof(text), "%d", *number);
    int32_t rc = settings_get_str(key, text);
    if (rc != 0) return rc;
    *number = text_to_int(text);
    return 0;
}

int32_t settings_get_bool(const char* key, int32_t* flag) {
    if (key == nullptr) return ERR_SETTINGS_NULL_KEY;
    if (flag == nullptr) return ERR_SETTINGS_NULL_VALUE;
    // Reduced to 0 or 1 first, so a missing key is recorded as "1" or "0" even when the caller
    // passes, say, 5.
    int32_t number = *flag != 0 ? 1 : 0;
    int32_t rc = settings_get_int(key, &number);
    if (rc != 0) return rc;
    *flag = number != 0 ? 1 : 0;
    return 0;
}

int32_t settings_set_str(const char* key, const char* value) {
    if (key == nullptr) return ERR_SETTINGS_NULL_KEY;
    if (value == nullptr) return ERR_SETTINGS_NULL_VALUE;
    if (!g_store.exists) return ERR_GENERIC;
    Locked lock;
    if (SETTINGS_ENTRY* e = find_locked(key)) {
        copy_text(e->value, value, false);
        return 0;
    }
    return add_locked(key, value);
}

int32_t settings_set_int(const char* key, int32_t number) {
    char text[SETTINGS_TEXT_SIZE];
    std::snprintf(text, sizeof(text), "%d", number);
    return settings_set_str(key, text);
}

int32_t settings_set_bool(const char* key, int32_t flag) { return settings_set_str(key, flag != 0 ? "1" : "0"); }
