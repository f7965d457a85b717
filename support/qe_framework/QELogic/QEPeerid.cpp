/*
 * Derives a 16-character id from the machine's first usable hardware address and keeps it for
 * later calls, and also opens and closes non-blocking sockets. Making the id looks up the address,
 * which reads the interface list, filters it and caches the first match, and then writes it as hex
 * text. One mutex guards the cached address, the cached id, the replaceable link source and the
 * read counter; the socket helpers do not use it.
 */
#include "qe_framework/QEPeerid.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/device_facts.h"
#include "platform/log.h"
#include "qe_framework/QEPeerid_test_hooks.h"

namespace {

constexpr const char* kLogModule = "qe_peerid";
constexpr uint8_t kVmHostAdapter[6] = {0x00, 0x50, 0x56, 0xC0, 0x00, 0x01};

std::mutex g_mutex;
std::optional<std::array<uint8_t, 6>> g_address;
std::string g_peerid;
QE_PEERID_LINK_SOURCE g_source;
uint64_t g_table_reads = 0;

// The machine's interfaces with a link-level (packet) address.
bool read_machine_links(std::vector<QE_PEERID_LINK>* links) {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        LOG_INFO(kLogModule, "cannot read the interface list: %d", errno);
        return false;
    }
    for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
        if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* ll = reinterpret_cast<const struct sockaddr_ll*>(it->ifa_addr);
        QE_PEERID_LINK link;
        link.name = it->ifa_name != nullptr ? it->ifa_name : "";
        link.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
        // The reported length may exceed the address array, so the copy is capped at the array's
        // size.
        const size_t length = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
        link.address.assign(ll->sll_addr, ll->sll_addr + length);
        links->push_back(std::move(link));
    }
    // Names and addresses were copied into the links, so the list can be released here.
    freeifaddrs(list);
    return true;
}

// Accepts only a six-byte, non-loopback address whose first three bytes are not all zero and which
// differs from kVmHostAdapter.
bool usable(const QE_PEERID_LINK& link) {
    if (link.loopback || link.address.size() != 6) return false;
    const uint8_t* a = link.address.data();
    if (a[0] == 0 && a[1] == 0 && a[2] == 0) return false;
    return std::memcmp(a, kVmHostAdapter, 6) != 0;
}

// The caller must hold g_mutex, which is not recursive. Only a found address is cached; after a
// failure the next call tries again.
std::optional<std::array<uint8_t, 6>> find_address_locked() {
    if (g_address) return g_address;
    if (!device_facts_hwaddr_readable()) return std::nullopt;
    std::vector<QE_PEERID_LINK> links;
    // Counts attempts, including those that fail, but not answers from the cache.
    ++g_table_reads;
    const bool read = g_source ? g_source(&links) : read_machine_links(&links);
    if (!read) return std::nullopt;
    for (const QE_PEERID_LINK& link : links) {
        if (!usable(link)) continue;
        std::array<uint8_t, 6> bytes;
        std::memcpy(bytes.data(), link.address.data(), 6);
        g_address = bytes;
        return g_address;
    }
    return std::nullopt;
}

}  // namespace

int qe_peerid_open_socket(int family, int type, int protocol, int* fd) {
    int s = socket(family, type, protocol);
    if (s == 0) {
        // Descriptor 0 is kept free for standard input: take another, close 0.
        const int again = socket(family, type, protocol);
        // Descriptor 0 is closed only after the second socket call; closing it first would let
        // that call receive 0 again.
        qe_peerid_close_socket(0);
        s = again;
        if (s == 0) return QE_PEERID_ERR_FD_ZERO;
    }
    if (s == -1) {
        if (fd != nullptr) *fd = -1;
        return errno;
    }
    const int flags = fcntl(s, F_GETFL, 0);
    if (flags == -1 || fcntl(s, F_SETFL, flags | O_NONBLOCK) == -1) {
        // Saved at once, since logging and closing can change errno.
        const int error = errno;
        LOG_INFO(kLogModule, "set non-block failed:%d, so close the new socket(id:%d)", error, s);
        qe_peerid_close_socket(s);
        if (fd != nullptr) *fd = -1;
        return error;
    }
    LOG_DEBUG(kLogModule, "success to create socket(id:%d)", s);
    // Without a place to return the descriptor the socket is closed again, so the call only tests
    // that one can be opened.
    if (fd != nullptr)
        *fd = s;
    else
        qe_peerid_close_socket(s);
    return 0;
}

int qe_peerid_close_socket(int fd) {
    int result;
    do {
        result = close(fd);
    } while (result == -1 && errno == EINTR);
    return result;
}

// Writes the high half of each byte first, so 0x3C becomes "3C". Output stops when the buffer is
// full, and no terminator is added.
int qe_peerid_hex_text(const uint8_t* bytes, size_t length, char* out, size_t outSize) {
    static const char kDigits[] = "0123456789ABCDEF";
    if (bytes == nullptr || out == nullptr) return 0;
    size_t pos = 0;
    for (size_t i = 0; i < length && pos < outSize; ++i) {
        out[pos++] = kDigits[bytes[i] >> 4];
        if (pos < outSize) out[pos++] = kDigits[bytes[i] & 0x0F];
    }
    return 0;
}

std::optional<std::array<uint8_t, 6>> qe_peerid_hardware_address() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return find_address_locked();
}

std::string qe_peerid_make() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_peerid.empty()) return g_peerid;
    std::string id;
    if (std::optional<std::array<uint8_t, 6>> address = find_address_locked()) {
        char hex[16] = {};
        qe_peerid_hex_text(address->data(), address->size(), hex, sizeof(hex));
        // Six bytes give exactly 12 digits, so the length is passed explicitly. 00 1A 2B 3C 4D 5E
        // leads to the id "001A2B3C4D5E003V".
        id.assign(hex, 12);
    } else {
        id = "XXXXXXXXXXXX";
    }
    id += "003V";
    // The placeholder form is cached too, so an address that becomes readable later does not
    // change an id already handed out.
    g_peerid = id;
    return g_peerid;
}

// Both caches are cleared so that the next call consults the new source; an empty source restores
// the machine's own list. The read counter keeps running.
void qe_peerid_set_link_source_for_test(QE_PEERID_LINK_SOURCE source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_source = std::move(source);
    g_address.reset();
    g_peerid.clear();
}

uint64_t qe_peerid_table_reads_for_test() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_table_reads;
}
