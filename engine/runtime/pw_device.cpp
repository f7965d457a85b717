/*
 * Answers questions about the device from the device_facts functions and formats them for callers.
 * Texts, screen size and device identifier are fetched on first use into one process-wide cache
 * guarded by g_mutex, each group under its own flag, and stay there until pw_device_clear_cache.
 * Device class, memory size, system checks and the clock are read afresh on each call. Texts go
 * out through snprintf, so one too long for the caller's buffer is cut and still reported as
 * success.
 */
#include "engine/runtime/pw_device.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/time.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "engine/runtime/errcode.h"
#include "platform/device_facts.h"

namespace {

// Fifteen digits like a hashed identifier, so with its terminator it exactly fills Cache::id.
constexpr char kFallbackDeviceId[] = "123456789012345";
// Key under which the machine identity is hashed, so that the identifier says
// nothing about the machine-id itself.
constexpr char kDeviceIdPurpose[] = "nimbera.device_id";
constexpr uint64_t kLargeMemory = 300000000ULL;
constexpr size_t kFactLen = 64;  // cached texts hold at most 63 characters

// Each flag vouches for the fields after it up to the next flag. It records that a fetch was made,
// not that it gave useful values.
struct Cache {
    bool texts = false;
    char system[kFactLen] = {};
    char model[kFactLen] = {};
    char name[kFactLen] = {};
    bool screen = false;
    int32_t width = 0;
    int32_t height = 0;
    bool device_id = false;
    char id[16] = {};
};

std::mutex g_mutex;
Cache g_cache;

void copy_fact(char* dst, const std::string& src) { std::snprintf(dst, kFactLen, "%s", src.c_str()); }

// The caller must hold g_mutex. The three texts are loaded together because they share one flag.
void load_texts_locked() {
    if (g_cache.texts) return;
    copy_fact(g_cache.system, device_facts_system_version());
    copy_fact(g_cache.model, device_facts_model());
    copy_fact(g_cache.name, device_facts_device_name());
    g_cache.texts = true;
}

}  // namespace

int32_t pw_get_os_version(char* buffer, uint32_t length) {
    // The joined text can reach 127 characters (63, the underscore, 63), so a buffer of the
    // minimum size may receive a shortened one.
    if (buffer == nullptr || length < 64) return ERR_GENERIC;
    std::lock_guard<std::mutex> lock(g_mutex);
    load_texts_locked();
    std::snprintf(buffer, length, "%s_%s", g_cache.model, g_cache.system);
    return 0;
}

int32_t pw_get_device_name(char* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return ERR_GENERIC;
    std::lock_guard<std::mutex> lock(g_mutex);
    load_texts_locked();
    std::snprintf(buffer, length, "%s", g_cache.name);
    return 0;
}

int32_t pw_get_device_model(char* buffer, uint32_t length) {
    if (buffer == nullptr || length == 0) return ERR_GENERIC;
    // The level is appended without a separator: model "iPad1,1" becomes "iPad1,11" with exactly
    // 300,000,000 bytes of memory and "iPad1,12" with one more.
    int32_t level = device_facts_memory_size() > kLargeMemory ? 2 : 1;
    std::lock_guard<std::mutex> lock(g_mutex);
    load_texts_locked();
    std::snprintf(buffer, length, "%s%d", g_cache.model, level);
    return 0;
}

int32_t pw_get_screen_size(int32_t* width, int32_t* height) {
    if (width == nullptr || height == nullptr) return ERR_GENERIC;
    int32_t device_class = pw_get_device_class();
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_cache.screen) {
        DEVICE_SCREEN s = device_facts_screen();
        int32_t w = 0, h = 0;
        // Without a positive scale the size stays 0 by 0; that is cached and returned with status
        // 0 like a real one.
        if (s.scale > 0.0) {
            // Class 3 is always computed at scale 2: an application area of 1024 by 768 gives 2048
            // by 1536, and swapping when not upright makes it 1536 by 2048.
            double scale = device_class == 3 ? 2.0 : s.scale;
            w = static_cast<int32_t>(std::lround(s.app_width * scale));
            h = static_cast<int32_t>(std::lround(s.app_height * scale));
            if (!s.upright) std::swap(w, h);
        }
        g_cache.width = w;
        g_cache.height = h;
        g_cache.screen = true;
    }
    *width = g_cache.width;
    *height = g_cache.height;
    return 0;
}

int32_t pw_device_class_of(const char* m) {
    if (m == nullptr) return 0;
    struct Entry {
        const char* name;
        int32_t cls;
    };
    static constexpr Entry kTable[] = {
        {"iPhone1,1", 4}, {"iPhone1,2", 7}, {"iPhone2,1", 9}, {"iPhone3,1", 10}, {"iPhone4,1", 12}, {"iPod1,1", 5},
        {"iPod2,1", 6},   {"iPod3,1", 8},   {"iPod4,1", 11},  {"iPad1,1", 2},    {"i386", 1},       {"x86_64", 1},
    };
    // Table names must match in full, so "iPhone3,1" gives 10 but "iPhone3,2" gives 0. Only names
    // starting with "iPad3" are matched by prefix.
    for (const Entry& e : kTable) {
        if (std::strcmp(m, e.name) == 0) return e.cls;
    }
    if (std::strncmp(m, "iPad3", 5) == 0) return 3;
    return 0;
}

int32_t pw_get_device_class(void) { return pw_device_class_of(device_facts_machine_name().c_str()); }

void pw_device_id_from_machine_id(const char* machine_id, char out[16]) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    const char* text = machine_id != nullptr ? machine_id : "";
    // The machine id is the HMAC key and the purpose string, without its terminator, is the
    // message. A null id is hashed as empty text.
    HMAC(EVP_sha256(), text, static_cast<int>(std::strlen(text)),
         reinterpret_cast<const unsigned char*>(kDeviceIdPurpose), sizeof(kDeviceIdPurpose) - 1, digest, &digest_len);
    // Takes the first eight digest bytes, highest first, and keeps the remainder below 10^15. Zero
    // padding makes it exactly 15 digits, so 42 becomes 000000000000042 and fills the 16 bytes
    // with its terminator. Changing any of this changes the identifier of every machine.
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | digest[i];
    std::snprintf(out, 16, "%015llu", static_cast<unsigned long long>(v % 1000000000000000ULL));
}

// The result points into g_cache, so the caller must not free it, and clearing the cache empties
// the text behind it.
const char* pw_get_device_id(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_cache.device_id) {
        std::string machine_id;
        if (device_facts_read_machine_id(&machine_id)) {
            pw_device_id_from_machine_id(machine_id.c_str(), g_cache.id);
        } else {
            std::memcpy(g_cache.id, kFallbackDeviceId, sizeof(kFallbackDeviceId));
        }
        // Set for the fallback as well, so a failed read is not repeated until the cache is
        // cleared.
        g_cache.device_id = true;
    }
    return g_cache.id;
}

int32_t pw_is_darwin_10_3(void) {
    // rfind with position 0 is a prefix test, so "10.3.1" matches, and so would "10.30".
    return (device_facts_system_name() == "Darwin" && device_facts_kernel_release().rfind("10.3", 0) == 0) ? 1 : 0;
}

int32_t pw_local_datetime_of(time_t seconds, int64_t microseconds, int32_t* year, int32_t* month, int32_t* day,
                             int32_t* hour, int32_t* minute, int32_t* second, int32_t* millisecond) {
    if (year == nullptr || month == nullptr || day == nullptr || hour == nullptr || minute == nullptr ||
        second == nullptr || millisecond == nullptr) {
        return ERR_GENERIC;
    }
    struct tm tm {};
    // The outputs are written only after the conversion succeeds. tm counts years from 1900 and
    // months from 0, hence the offsets; microseconds are cut and not rounded, so 999,999 gives 999
    // milliseconds.
    if (localtime_r(&seconds, &tm) == nullptr) return ERR_GENERIC;
    *year = tm.tm_year + 1900;
    *month = tm.tm_mon + 1;
    *day = tm.tm_mday;
    *hour = tm.tm_hour;
    *minute = tm.tm_min;
    *second = tm.tm_sec;
    *millisecond = static_cast<int32_t>(microseconds / 1000);
    return 0;
}

int32_t pw_get_local_datetime(int32_t* year, int32_t* month, int32_t* day, int32_t* hour, int32_t* minute,
                              int32_t* second, int32_t* millisecond) {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return pw_local_datetime_of(tv.tv_sec, tv.tv_usec, year, month, day, hour, minute, second, millisecond);
}

void pw_device_clear_cache(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Resets all flags together with the values, so the next request of each kind asks
    // device_facts again.
    g_cache = Cache{};
}
