/*
 * Finds the device's network identity through socket ioctls on its interfaces and through the
 * platform's device facts. One walker lists the IPv4 interfaces for the address and the mask; the
 * LAN flag is derived from the address, and the peer id from the hardware address or, failing
 * that, the device id. Address and flag are cached in atomics where 0 means not known yet, while
 * the peer id sits behind a mutex with its own valid mark. Cached answers stay until the clear
 * function runs, so it must be called after a network change for the address to be looked up
 * again.
 */
#include "engine/runtime/local_info.h"

#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_network.h"
#include "platform/device_facts.h"

namespace {

constexpr uint32_t kIfconfBytes = 1024;  // interface records asked for at most
// An address that pw_get_mac_address passes over when it searches beyond the Wi-Fi interface.
constexpr uint8_t kVmwareHostMac[6] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};

std::atomic<uint32_t> g_local_ip{0};
std::atomic<uint8_t> g_lan_flag{0};

// Guards the id and its valid mark together.
std::mutex g_peer_mutex;
uint32_t g_peer_id_valid = 0;
char g_peer_id[PW_PEER_ID_LEN + 1] = {};

// A UDP socket closed on scope exit, for interface queries.
struct QuerySocket {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~QuerySocket() {
        if (fd >= 0) ::close(fd);
    }
};

// Also true when the flags cannot be read, so both callers skip such an interface.
bool is_loopback(int fd, const char* name) {
    ifreq r{};
    std::snprintf(r.ifr_name, sizeof(r.ifr_name), "%s", name);
    if (::ioctl(fd, SIOCGIFFLAGS, &r) != 0) return true;  // unreadable: not usable
    return (r.ifr_flags & IFF_LOOPBACK) != 0;
}

// Walks the interfaces that have an IPv4 address and are not the loopback.
// visit(fd, record) returns true to stop the walk.
template <typename Visit>
void walk_ipv4_interfaces(Visit visit) {
    QuerySocket s;
    if (s.fd < 0) return;
    // The kernel writes ifreq records into this buffer, hence the alignment. Where a record is 40
    // bytes, as on 64-bit Linux, 25 of them fit; interfaces beyond that are not visited.
    alignas(ifreq) char buf[kIfconfBytes];
    ifconf ifc{};
    ifc.ifc_len = sizeof(buf);
    ifc.ifc_buf = buf;
    if (::ioctl(s.fd, SIOCGIFCONF, &ifc) != 0) return;
    // The ioctl has replaced ifc_len with the number of bytes it filled in.
    size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(ifreq);
    const ifreq* records = reinterpret_cast<const ifreq*>(buf);
    for (size_t i = 0; i < count; ++i) {
        // Work on a copy, so that the name can be terminated before it is used as a string.
        ifreq r = records[i];
        r.ifr_name[IFNAMSIZ - 1] = '\0';
        if (r.ifr_addr.sa_family != AF_INET) continue;
        if (is_loopback(s.fd, r.ifr_name)) continue;
        if (visit(s.fd, r)) break;
    }
}

// Reads an Ethernet-style hardware address; false when the interface has none.
bool read_hwaddr(int fd, const char* name, uint8_t out[6]) {
    ifreq r{};
    // A name that does not fit is refused; cut short, it could match another interface.
    if (std::strlen(name) >= sizeof(r.ifr_name)) return false;
    std::snprintf(r.ifr_name, sizeof(r.ifr_name), "%s", name);
    if (::ioctl(fd, SIOCGIFHWADDR, &r) != 0) return false;
    if (r.ifr_hwaddr.sa_family != ARPHRD_ETHER && r.ifr_hwaddr.sa_family != ARPHRD_IEEE802) {
        return false;
    }
    std::memcpy(out, r.ifr_hwaddr.sa_data, 6);
    return true;
}

// Copies at most 17 bytes, the terminator included. A length of 16 gives all the characters but no
// terminator, and 0 copies nothing.
void copy_peer_id(char* out, uint32_t length, const char* id) {
    uint32_t n = length < PW_PEER_ID_LEN + 1 ? length : PW_PEER_ID_LEN + 1;
    std::memcpy(out, id, n);
}

}  // namespace

uint32_t pw_get_local_ip(void) {
    uint32_t cached = g_local_ip.load(std::memory_order_acquire);
    if (cached != 0) return cached;
    const uint32_t type = pw_get_network_type();
    const std::string wifi = device_facts_wifi_ifname();
    const std::string cell = device_facts_cellular_ifname();
    uint32_t found = 0;
    // Each visit overwrites found, and only the interface matching the current network type stops
    // the walk. Without a match, the last address seen is the result.
    walk_ipv4_interfaces([&](int, const ifreq& r) {
        found = reinterpret_cast<const sockaddr_in*>(&r.ifr_addr)->sin_addr.s_addr;
        if ((type & PW_NET_TYPE_WIFI) && wifi == r.ifr_name) return true;
        if ((type & PW_NET_TYPE_CELLULAR) && cell == r.ifr_name) return true;
        return false;
    });
    // A failed lookup is not cached, so the next call tries again.
    if (found != 0) g_local_ip.store(found, std::memory_order_release);
    return found;
}

// Replaces the cached address without checking it; 0 makes the next read look it up again. A LAN
// flag already cached does not change.
int32_t pw_set_local_ip(uint32_t address) {
    g_local_ip.store(address, std::memory_order_release);
    return 0;
}

int32_t is_private_ip(uint32_t address) {
    uint8_t b[4];
    std::memcpy(b, &address, 4);  // network order: b[0] is the first number
    if (b[0] == 10) return 1;
    // Keeps the high four bits of the second number, which covers 16 to 31: 20 & 0xF0 is 16 and
    // matches, 32 & 0xF0 is 32 and does not.
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return 1;
    if (b[0] == 192 && b[1] == 168) return 1;
    return 0;
}

uint32_t pw_get_netmask(void) {
    if (!(pw_get_network_type() & PW_NET_TYPE_WIFI)) return 0;
    const std::string wifi = device_facts_wifi_ifname();
    uint32_t mask = 0;
    // Works like the address walk: the Wi-Fi interface ends it, otherwise the last mask read
    // remains.
    walk_ipv4_interfaces([&](int fd, const ifreq& r) {
        ifreq q{};
        std::memcpy(q.ifr_name, r.ifr_name, sizeof(q.ifr_name));
        if (::ioctl(fd, SIOCGIFNETMASK, &q) == 0) {
            mask = reinterpret_cast<const sockaddr_in*>(&q.ifr_netmask)->sin_addr.s_addr;
        }
        return wifi == r.ifr_name;
    });
    return mask;
}

uint8_t pw_get_lan_flag(void) {
    uint8_t flag = g_lan_flag.load(std::memory_order_acquire);
    if (flag != 0) return flag;
    flag = is_private_ip(pw_get_local_ip()) ? PW_LAN_FLAG_PRIVATE : PW_LAN_FLAG_PUBLIC;
    uint8_t expected = 0;
    // Callers racing on the first call must agree, so only one flag is stored. The loser finds the
    // winner's value in expected and returns that.
    if (!g_lan_flag.compare_exchange_strong(expected, flag, std::memory_order_acq_rel)) {
        return expected;
    }
    return flag;
}

int32_t peer_cap_make(uint8_t* out, int32_t flag1, int32_t flag2, int32_t flag3, int32_t flag4, int32_t flag5,
                      int32_t flag6, int32_t flag7) {
    if (out == nullptr) return ERR_INVALID_ARGUMENT;
    const int32_t flags[7] = {flag1, flag2, flag3, flag4, flag5, flag6, flag7};
    uint8_t cap = 0;
    for (int i = 0; i < 7; ++i) {
        // Any nonzero flag sets its bit: flag1 and flag3 alone give 1 | 4 = 5. Bit 7 stays clear.
        if (flags[i] != 0) cap = static_cast<uint8_t>(cap | (1u << i));
    }
    *out = cap;
    return 0;
}

int32_t peer_cap_is_nat(uint8_t capability) { return capability & 0x01; }
int32_t peer_cap_bit2(uint8_t capability) { return (capability >> 2) & 1; }
int32_t peer_cap_bit4(uint8_t capability) { return (capability >> 4) & 1; }
int32_t peer_cap_udt(uint8_t capability) { return (capability >> 6) & 1; }

int32_t pw_get_mac_address(uint8_t* out, uint32_t* length) {
    if (out == nullptr || length == nullptr || *length < 6) return ERR_INVALID_ARGUMENT;
    if (!device_facts_hwaddr_readable()) return ERR_PW_NO_MAC;
    QuerySocket s;
    if (s.fd < 0) return ERR_PW_NO_MAC;
    // 1. The Wi-Fi interface.
    if (read_hwaddr(s.fd, device_facts_wifi_ifname().c_str(), out)) {
        *length = 6;
        return 0;
    }
    // 2. The first real interface.
    struct if_nameindex* names = if_nameindex();
    if (names == nullptr) return ERR_PW_NO_MAC;
    int32_t result = ERR_PW_NO_MAC;
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
        // Compares three characters only, so names such as en10 are skipped as well.
        if (std::strncmp(n->if_name, "en1", 3) == 0) continue;
        if (is_loopback(s.fd, n->if_name)) continue;
        uint8_t mac[6];
        if (!read_hwaddr(s.fd, n->if_name, mac)) continue;
        // Skips addresses whose first three bytes are zero, such as an all-zero one.
        if (mac[0] == 0 && mac[1] == 0 && mac[2] == 0) continue;
        if (std::memcmp(mac, kVmwareHostMac, 6) == 0) continue;
        std::memcpy(out, mac, 6);
        *length = 6;
        result = 0;
        break;
    }
    // Every way out of the loop passes here, so the name list is freed once.
    if_freenameindex(names);
    return result;
}

int32_t pw_get_peer_id(char* out, uint32_t length) {
    if (out == nullptr) return ERR_PW_NO_PEER_ID;
    // Held through the whole lookup, so callers arriving together get the same id.
    std::lock_guard<std::mutex> lock(g_peer_mutex);
    if (g_peer_id_valid) {
        copy_peer_id(out, length, g_peer_id);
        return 0;
    }
    char id[PW_PEER_ID_LEN + 1] = {};
    bool cached = false;
    uint8_t mac[6];
    uint32_t mac_len = sizeof(mac);
    bool mac_usable = false;
    if (pw_get_mac_address(mac, &mac_len) == 0 && mac_len == 6) {
        char hex[13];
        // Each call writes two digits and a terminator that the next call overwrites; the last one
        // lands in hex[12].
        for (int i = 0; i < 6; ++i) std::snprintf(hex + 2 * i, 3, "%02X", mac[i]);
        if (std::strlen(hex) > 11 && std::strcmp(hex, "000000000000") != 0) {
            // Twelve digits and a four-character tail make 16: 02:1A:2B:3C:4D:5E gives
            // 021A2B3C4D5E003V.
            std::snprintf(id, sizeof(id), "%s003V", hex);
            mac_usable = true;
            cached = true;
        }
    }
    if (!mac_usable) {
        const char* device_id = pw_get_device_id();
        if (device_id != nullptr && device_id[0] != '\0') {
            std::snprintf(id, sizeof(id), "%.16s", device_id);
            size_t n = std::strlen(id);
            // Shorter ids are filled up with 3 and the last character becomes V: abc gives abc,
            // twelve 3s and V. With 15 characters only the place of the V is free, and with 16 the
            // V replaces the last one.
            if (n <= 14) {
                for (size_t i = n; i < PW_PEER_ID_LEN; ++i) id[i] = '3';
            }
            id[PW_PEER_ID_LEN - 1] = 'V';
            id[PW_PEER_ID_LEN] = '\0';
            std::memcpy(g_peer_id, id, sizeof(id));
            g_peer_id_valid = 1;
            copy_peer_id(out, length, g_peer_id);
            return 0;
        }
        // A fixed id for when neither source works. It is copied out together with the error
        // status and never cached, so a later call can still find a real one.
        std::snprintf(id, sizeof(id), "333333333333003V");
    }
    if (length < PW_PEER_ID_LEN) {
        g_peer_id_valid = 0;
        std::memset(g_peer_id, 0, sizeof(g_peer_id));
        return ERR_PW_NO_PEER_ID;
    }
    if (cached) {
        std::memcpy(g_peer_id, id, sizeof(id));
        g_peer_id_valid = 1;
    }
    copy_peer_id(out, length, id);
    return cached ? 0 : ERR_PW_NO_PEER_ID;
}

int32_t pw_local_info_init(void) { return 0; }
int32_t pw_local_info_uninit(void) { return 0; }

void pw_local_info_clear_cache(void) {
    // The address goes first: a caller that sees the cleared flag then works it out from a fresh
    // address, not from the old one.
    g_local_ip.store(0, std::memory_order_release);
    g_lan_flag.store(0, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_peer_mutex);
    g_peer_id_valid = 0;
    std::memset(g_peer_id, 0, sizeof(g_peer_id));
}
