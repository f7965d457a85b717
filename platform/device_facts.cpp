/*
 * Holds one process-wide record of overrides behind one mutex and answers each getter from it. A
 * text getter hands its slot and a fallback to get(), which computes the Linux default on the spot
 * when the slot is empty, so defaults are not cached. The text setters fill or empty a slot
 * through set(). The documents and caches folders are derived from the home folder at each call,
 * which lets them follow a later change of it.
 */
#include "platform/device_facts.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace {

// An empty optional means that the default applies, which keeps a fact set to "" or 0 apart from
// one that was never set. The plain members carry their defaults as initialisers, so a fresh Facts
// is the whole default state.
struct Facts {
    std::optional<std::string> machine_name, model, system_name, system_version, kernel_release, device_name,
        wifi_ifname, cellular_ifname, machine_id_path, wap_probe, wap_other, home_path, documents_path, caches_path;
    std::optional<uint64_t> memory_size;
    uint16_t wap_port = 80;
    int32_t wap_wait_ms = 1000;
    int32_t hwaddr_readable = 1;
    DEVICE_SCREEN screen{0.0, 0.0, 0.0, 1};
};

std::mutex g_mutex;
Facts g_facts;

struct utsname uts() {
    struct utsname u {};
    if (uname(&u) != 0) {
        // Zeroing the record makes its fields read as empty strings when uname fails.
        u = {};
    }
    return u;
}

// Takes the slot by reference and reads it only under the lock, then returns a copy that a later
// setter cannot change. The fallback also runs under the lock, and the mutex is not recursive, so
// a fallback must not call a device_facts function that locks.
std::string get(const std::optional<std::string>& v, std::string (*fallback)()) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (v) return *v;
    return fallback();
}

// Null empties the slot and brings the default back, while "" is stored as a value. The folder
// setters differ: they turn "" into null before they come here.
void set(std::optional<std::string>* slot, const char* v) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (v == nullptr) {
        slot->reset();
    } else {
        *slot = v;
    }
}

}  // namespace

std::string device_facts_machine_name() {
    return get(g_facts.machine_name, [] { return std::string(uts().machine); });
}
std::string device_facts_model() {
    return get(g_facts.model, [] { return std::string("Linux"); });
}
std::string device_facts_system_name() {
    return get(g_facts.system_name, [] { return std::string(uts().sysname); });
}
std::string device_facts_system_version() {
    return get(g_facts.system_version, [] { return std::string(uts().release); });
}
std::string device_facts_kernel_release() {
    return get(g_facts.kernel_release, [] { return std::string(uts().release); });
}
std::string device_facts_device_name() {
    return get(g_facts.device_name, [] {
        char host[256] = {};
        // One byte less than the buffer is offered, so the last zero stays and even a cut name is
        // terminated. A failed call gives an empty name.
        if (gethostname(host, sizeof(host) - 1) != 0) host[0] = '\0';
        return std::string(host);
    });
}
std::string device_facts_wifi_ifname() {
    return get(g_facts.wifi_ifname, [] { return std::string("en0"); });
}
std::string device_facts_cellular_ifname() {
    return get(g_facts.cellular_ifname, [] { return std::string("pdp_ip0"); });
}
std::string device_facts_machine_id_path() {
    return get(g_facts.machine_id_path, [] { return std::string("/etc/machine-id"); });
}
std::string device_facts_wap_proxy_probe() {
    return get(g_facts.wap_probe, [] { return std::string("10.0.0.172"); });
}
std::string device_facts_wap_proxy_other() {
    return get(g_facts.wap_other, [] { return std::string("10.0.0.200"); });
}

namespace {

// Drops trailing slashes but keeps a lone "/": "/data//" becomes "/data", and "/" stays as it is.
std::string trimmed_folder(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Only absolute values count; a relative or unset variable falls through to the next choice and
// finally to /tmp. With XDG_DATA_HOME unset and HOME as "/home/me/", the result is
// "/home/me/.local/share/nimbera". It takes no lock, as get() calls it with the mutex held.
std::string default_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && xdg[0] == '/') return trimmed_folder(xdg) + "/nimbera";
    const char* home = std::getenv("HOME");
    std::string base = home != nullptr && home[0] == '/' ? home : "/tmp";
    return trimmed_folder(base) + "/.local/share/nimbera";
}

}  // namespace

std::string device_facts_home_path() {
    return get(g_facts.home_path, [] { return default_home(); });
}
std::string device_facts_documents_path() {
    // The empty fallback marks a folder that was not set. The home folder is asked for only after
    // get() has returned, since asking from inside the fallback would lock the mutex a second
    // time.
    std::string set_value = get(g_facts.documents_path, [] { return std::string(); });
    return set_value.empty() ? device_facts_home_path() + "/Documents" : set_value;
}
std::string device_facts_caches_path() {
    std::string set_value = get(g_facts.caches_path, [] { return std::string(); });
    return set_value.empty() ? device_facts_home_path() + "/Library/Caches" : set_value;
}
void device_facts_set_home_path(const char* v) {
    // An empty path means the default here, so a caller can undo an override with "" as well as
    // with null.
    if (v == nullptr || *v == '\0') return set(&g_facts.home_path, nullptr);
    set(&g_facts.home_path, trimmed_folder(v).c_str());
}
void device_facts_set_documents_path(const char* v) {
    if (v == nullptr || *v == '\0') return set(&g_facts.documents_path, nullptr);
    set(&g_facts.documents_path, trimmed_folder(v).c_str());
}
void device_facts_set_caches_path(const char* v) {
    if (v == nullptr || *v == '\0') return set(&g_facts.caches_path, nullptr);
    set(&g_facts.caches_path, trimmed_folder(v).c_str());
}

void device_facts_set_machine_name(const char* v) { set(&g_facts.machine_name, v); }
void device_facts_set_model(const char* v) { set(&g_facts.model, v); }
void device_facts_set_system_name(const char* v) { set(&g_facts.system_name, v); }
void device_facts_set_system_version(const char* v) { set(&g_facts.system_version, v); }
void device_facts_set_kernel_release(const char* v) { set(&g_facts.kernel_release, v); }
void device_facts_set_device_name(const char* v) { set(&g_facts.device_name, v); }
void device_facts_set_wifi_ifname(const char* v) { set(&g_facts.wifi_ifname, v); }
void device_facts_set_cellular_ifname(const char* v) { set(&g_facts.cellular_ifname, v); }
void device_facts_set_machine_id_path(const char* v) { set(&g_facts.machine_id_path, v); }
void device_facts_set_wap_proxy_probe(const char* v) { set(&g_facts.wap_probe, v); }
void device_facts_set_wap_proxy_other(const char* v) { set(&g_facts.wap_other, v); }

uint64_t device_facts_memory_size() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A size set to 0 is still an override and is returned as 0; without an override, 0 means that
    // sysconf gave no usable answer.
    if (g_facts.memory_size) return *g_facts.memory_size;
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return 0;
    // Both factors are widened before the product: 2000000 pages of 4096 bytes make 8192000000,
    // which does not fit in 32 bits.
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}
void device_facts_set_memory_size(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_facts.memory_size = bytes;
}

uint16_t device_facts_wap_proxy_port() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_facts.wap_port;
}
void device_facts_set_wap_proxy_port(uint16_t port) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_facts.wap_port = port;
}
int32_t device_facts_wap_proxy_probe_wait_ms() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_facts.wap_wait_ms;
}
void device_facts_set_wap_proxy_probe_wait_ms(int32_t ms) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A negative wait is stored as 0, so the getter never returns less than 0.
    g_facts.wap_wait_ms = ms < 0 ? 0 : ms;
}

int32_t device_facts_hwaddr_readable() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_facts.hwaddr_readable;
}
void device_facts_set_hwaddr_readable(int32_t readable) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_facts.hwaddr_readable = readable != 0 ? 1 : 0;
}

DEVICE_SCREEN device_facts_screen() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_facts.screen;
}
void device_facts_set_screen(const DEVICE_SCREEN& screen) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_facts.screen = screen;
}

bool device_facts_read_machine_id(std::string* out) {
    if (out == nullptr) return false;
    std::ifstream in(device_facts_machine_id_path());
    if (!in) return false;
    char buf[4096];
    // A file shorter than the buffer makes this read end in a failed state, which is expected;
    // gcount still tells how many bytes arrived. Only the first 4096 bytes are considered.
    in.read(buf, sizeof(buf));
    std::string line(buf, static_cast<size_t>(in.gcount()));
    size_t nl = line.find('\n');
    if (nl != std::string::npos) line.resize(nl);
    const char* blanks = " \t\r\n";
    // For " abc\r" the first non-blank is at 1 and the last at 3, so three characters from 1 give
    // "abc". A blank first line returns false and leaves out untouched.
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string::npos) return false;
    size_t last = line.find_last_not_of(blanks);
    *out = line.substr(first, last - first + 1);
    return true;
}

void device_facts_reset() {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Drops the overrides together under one lock, so no getter sees a half-reset record.
    g_facts = Facts{};
}
