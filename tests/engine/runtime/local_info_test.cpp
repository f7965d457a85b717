/*
 * Checks how the local address, LAN flag, hardware address and peer id are derived, comparing them
 * with what getifaddrs and sysfs report on the machine running the test. Device facts such as the
 * Wi-Fi interface name or the machine-id path are overridden to choose a source. Some results are
 * cached across calls, so cases that change such a source clear the caches before asking again.
 * Cases that need a real interface skip themselves or expect an error when there is none.
 */
#include "engine/runtime/local_info.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>

#include "engine/runtime/errcode.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/pw_test_util.h"
#include "platform/device_facts.h"

namespace {

class LocalInfo : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Overrides and caches outlast a single case, so they are cleared on both sides of it; a LAN
    // flag or peer id left by one case would otherwise answer the next.
    static void reset() {
        device_facts_reset();
        pw_device_clear_cache();
        pw_local_info_clear_cache();
        pw_network_reset();
    }
};

// Gives the address in network byte order, the same form as sin_addr.s_addr, so the two can be
// compared directly.
uint32_t ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

// The non-loopback interfaces with an IPv4 address, as getifaddrs sees them.
std::vector<std::pair<std::string, uint32_t>> ipv4_interfaces() {
    std::vector<std::pair<std::string, uint32_t>> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        if (i->ifa_flags & IFF_LOOPBACK) continue;
        out.emplace_back(i->ifa_name, reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    }
    freeifaddrs(list);
    return out;
}

// MAC text "aa:bb:.." of an interface from sysfs; "" when none.
std::string sysfs_mac(const std::string& name) {
    std::ifstream in("/sys/class/net/" + name + "/address");
    std::string s;
    std::getline(in, s);
    return s;
}

std::string mac_text(const uint8_t m[6]) {
    char buf[18];
    snprintf(buf, sizeof(buf), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return buf;
}

// A non-loopback Ethernet interface with a usable address, or "".
std::string ethernet_interface() {
    struct if_nameindex* names = if_nameindex();
    std::string found;
    for (auto* n = names; names != nullptr && n->if_index != 0; ++n) {
        std::ifstream type("/sys/class/net/" + std::string(n->if_name) + "/type");
        int t = 0;
        type >> t;
        std::string mac = sysfs_mac(n->if_name);
        // Type 1 is Ethernet; an unreadable type leaves t at 0. Full MAC text has 17 characters,
        // six pairs and five colons, and one that starts with three zero bytes is passed over.
        if (t == 1 && mac.size() == 17 && mac.compare(0, 8, "00:00:00") != 0) {
            found = n->if_name;
            break;
        }
    }
    if (names != nullptr) if_freenameindex(names);
    return found;
}

}  // namespace

TEST_F(LocalInfo, PrivateAddresses) {
    struct Case {
        const char* addr;
        int32_t expect;
    } const cases[] = {
        {"10.0.0.1", 1},   {"10.255.255.255", 1}, {"172.16.0.1", 1},  {"172.31.255.1", 1},
        {"172.15.0.1", 0}, {"172.32.0.1", 0},     {"192.168.1.1", 1}, {"192.169.1.1", 0},
        {"8.8.8.8", 0},    {"11.0.0.1", 0},       {"127.0.0.1", 0},   {"0.0.0.0", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expect, is_private_ip(ip(c.addr))) << c.addr;
}

TEST_F(LocalInfo, PeerCapability) {
    uint8_t cap = 0xFF;
    ASSERT_EQ(0, peer_cap_make(&cap, 0, 1, 0, 1, 1, 0, 0));
    // The seven flags after the pointer fill bits 0 to 6 in order: here bits 1, 3 and 4 give 2 + 8
    // + 16 = 0x1A, and the 0xFF start value leaves no trace.
    EXPECT_EQ(0x1A, cap);  // what the CDN resources carry
    EXPECT_EQ(0, peer_cap_is_nat(cap));
    EXPECT_EQ(0, peer_cap_bit2(cap));
    EXPECT_EQ(1, peer_cap_bit4(cap));
    EXPECT_EQ(0, peer_cap_udt(cap));
    // Nonzero flags count as 1: the 5, -1 and 2 set bits 0, 2 and 6, so 1 + 4 + 64 = 0x45. The
    // readers below return 1, not the masked value.
    ASSERT_EQ(0, peer_cap_make(&cap, 5, 0, -1, 0, 0, 0, 2));
    EXPECT_EQ(0x45, cap);
    EXPECT_EQ(1, peer_cap_is_nat(cap));
    EXPECT_EQ(1, peer_cap_bit2(cap));
    EXPECT_EQ(1, peer_cap_udt(cap));
    EXPECT_EQ(ERR_INVALID_ARGUMENT, peer_cap_make(nullptr, 1, 1, 1, 1, 1, 1, 1));
}

TEST_F(LocalInfo, LocalAddressPrefersTheWifiInterface) {
    auto ifs = ipv4_interfaces();
    if (ifs.empty()) GTEST_SKIP() << "no non-loopback IPv4 interface";
    // The first listed interface stands for the Wi-Fi one: the walk stops there.
    device_facts_set_wifi_ifname(ifs.front().first.c_str());
    pw_set_network_type(PW_NET_TYPE_WIFI);
    EXPECT_EQ(ifs.front().second, pw_get_local_ip());
    EXPECT_NE(0u, pw_get_netmask());
    // Without Wi-Fi the last interface wins and there is no mask.
    pw_local_info_clear_cache();
    // On a machine with one such interface, front and back are the same address, and only the mask
    // tells the two network types apart.
    pw_set_network_type(PW_NET_TYPE_NONE);
    EXPECT_EQ(ifs.back().second, pw_get_local_ip());
    EXPECT_EQ(0u, pw_get_netmask());
}

TEST_F(LocalInfo, SetLocalAddressAndLanFlagOncePerProcess) {
    pw_set_local_ip(ip("192.168.7.9"));
    EXPECT_EQ(ip("192.168.7.9"), pw_get_local_ip());
    EXPECT_EQ(PW_LAN_FLAG_PRIVATE, pw_get_lan_flag());
    pw_set_local_ip(ip("8.8.4.4"));
    EXPECT_EQ(PW_LAN_FLAG_PRIVATE, pw_get_lan_flag()) << "computed once";
    pw_local_info_clear_cache();
    pw_set_local_ip(ip("8.8.4.4"));
    EXPECT_EQ(PW_LAN_FLAG_PUBLIC, pw_get_lan_flag());
}

TEST_F(LocalInfo, MacAddressOfTheWifiInterface) {
    std::string eth = ethernet_interface();
    if (eth.empty()) GTEST_SKIP() << "no Ethernet interface";
    device_facts_set_wifi_ifname(eth.c_str());
    uint8_t mac[6];
    uint32_t len = sizeof(mac);
    ASSERT_EQ(0, pw_get_mac_address(mac, &len));
    EXPECT_EQ(6u, len);
    EXPECT_EQ(sysfs_mac(eth), mac_text(mac));
}

TEST_F(LocalInfo, MacAddressOfTheFirstRealInterface) {
    device_facts_set_wifi_ifname("absent9");
    uint8_t mac[6];
    uint32_t len = sizeof(mac);
    int32_t rc = pw_get_mac_address(mac, &len);
    std::string eth = ethernet_interface();
    if (eth.empty()) {
        EXPECT_EQ(ERR_PW_NO_MAC, rc);
        return;
    }
    ASSERT_EQ(0, rc);
    EXPECT_EQ(sysfs_mac(eth), mac_text(mac));
    len = 5;
    EXPECT_EQ(ERR_INVALID_ARGUMENT, pw_get_mac_address(mac, &len));
    // The same call succeeded above, so this failure also shows that a MAC address found earlier
    // is not served again.
    device_facts_set_hwaddr_readable(0);
    len = 6;
    EXPECT_EQ(ERR_PW_NO_MAC, pw_get_mac_address(mac, &len));
}

TEST_F(LocalInfo, PeerIdFromTheMacAddress) {
    uint8_t mac[6];
    uint32_t len = sizeof(mac);
    if (pw_get_mac_address(mac, &len) != 0) GTEST_SKIP() << "no hardware address";
    char hex[13];
    for (int i = 0; i < 6; ++i) snprintf(hex + 2 * i, 3, "%02X", mac[i]);
    // Twelve uppercase hex digits plus this suffix make 16 characters; 02:1a:2b:3c:4d:5e would
    // give 021A2B3C4D5E003V.
    const std::string want = std::string(hex) + "003V";

    char out[32];
    memset(out, '#', sizeof(out));
    // This must be the first request: with nothing cached a length of 8 is refused, while the same
    // length succeeds below once the id is cached.
    EXPECT_EQ(ERR_PW_NO_PEER_ID, pw_get_peer_id(out, 8));
    EXPECT_EQ('#', out[0]) << "nothing copied";
    memset(out, '#', sizeof(out));
    ASSERT_EQ(0, pw_get_peer_id(out, 16));
    EXPECT_EQ(want, std::string(out, 16));
    EXPECT_EQ('#', out[16]) << "no terminator with length 16";
    // Cached now: a short length copies that many characters.
    memset(out, '#', sizeof(out));
    ASSERT_EQ(0, pw_get_peer_id(out, 8));
    EXPECT_EQ(want.substr(0, 8), std::string(out, 8));
    EXPECT_EQ('#', out[8]);
    ASSERT_EQ(0, pw_get_peer_id(out, sizeof(out)));
    EXPECT_STREQ(want.c_str(), out);
}

TEST_F(LocalInfo, PeerIdFromTheDeviceIdentifier) {
    pwtest::TempDir dir;
    pwtest::write_file(dir.file("machine-id"), std::string("feedfacefeedfacefeedfacefeedface\n"));
    device_facts_set_machine_id_path(dir.file("machine-id").c_str());
    // Without a readable hardware address the id comes from the device identifier: its 15
    // characters plus V make 16, and length 17 leaves room for the terminator.
    device_facts_set_hwaddr_readable(0);
    const std::string device_id = pw_get_device_id();
    ASSERT_EQ(15u, device_id.size());
    char out[32];
    memset(out, '#', sizeof(out));
    ASSERT_EQ(0, pw_get_peer_id(out, 17));
    EXPECT_STREQ((device_id + "V").c_str(), out);

    // Two machines without hardware addresses get different peer ids.
    pwtest::write_file(dir.file("machine-id"), std::string("0000000000000000000000000000beef\n"));
    // Both caches are cleared because the peer id is built from the device identifier, and a stale
    // copy of either could repeat the first id.
    pw_device_clear_cache();
    pw_local_info_clear_cache();
    char other[17];
    ASSERT_EQ(0, pw_get_peer_id(other, 17));
    EXPECT_STRNE(out, other);

    // Nothing readable at all: the built-in identifier.
    device_facts_set_machine_id_path(dir.file("absent").c_str());
    pw_device_clear_cache();
    pw_local_info_clear_cache();
    ASSERT_EQ(0, pw_get_peer_id(out, 17));
    EXPECT_STREQ("123456789012345V", out);
}
