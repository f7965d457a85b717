// Helpers of the DHT and Kad tests: a running engine with the socket layer and
// the module's settings, a plain UDP peer on 127.0.0.1, and a small bencode
// reader of its own (so that our messages are checked by an independent
// decoder).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/p2p/dk.h"
#include "engine/p2p/dk_rt.h"
#include "engine/p2p/dk_test_hooks.h"
#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace dktest {

using namespace std::chrono_literals;

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t free_udp_port() {
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    uint16_t port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

inline uint32_t loopback_ip() { return htonl(INADDR_LOOPBACK); }

inline std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// A plain UDP socket on 127.0.0.1: what a remote node sends and receives.
class UdpPeer {
  public:
    UdpPeer() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(fd_); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    uint16_t port() const { return port_; }
    void send(uint16_t to_port, const std::string& data) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(to_port);
        ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // The next datagram within the time, or false.
    bool recv(std::string* data, uint16_t* from_port = nullptr, int timeout_ms = 3000) const {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buf[65536];
        sockaddr_in a{};
        socklen_t len = sizeof(a);
        const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&a), &len);
        if (n < 0) return false;
        data->assign(buf, static_cast<size_t>(n));
        if (from_port != nullptr) *from_port = ntohs(a.sin_port);
        return true;
    }
    // Datagrams until none comes for quiet_ms.
    std::vector<std::string> drain(int quiet_ms = 300) const {
        std::vector<std::string> out;
        std::string d;
        while (recv(&d, nullptr, quiet_ms)) out.push_back(d);
        return out;
    }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

// ---- an independent bencode reader ----
struct BValue {
    enum Kind { INT, STR, LIST, DICT } kind = STR;
    int64_t i = 0;
    std::string s;
    std::vector<std::shared_ptr<BValue>> list;
    std::map<std::string, std::shared_ptr<BValue>> dict;
    const BValue* get(const std::string& k) const {
        auto it = dict.find(k);
        return it == dict.end() ? nullptr : it->second.get();
    }
};

inline std::shared_ptr<BValue> bdecode(const std::string& in, size_t* pos) {
    if (*pos >= in.size()) return nullptr;
    auto v = std::make_shared<BValue>();
    const char c = in[*pos];
    if (c == 'i') {
        const size_t e = in.find('e', *pos);
        if (e == std::string::npos) return nullptr;
        v->kind = BValue::INT;
        v->i = std::stoll(in.substr(*pos + 1, e - *pos - 1));
        *pos = e + 1;
    } else if (c == 'l' || c == 'd') {
        v->kind = c == 'l' ? BValue::LIST : BValue::DICT;
        ++*pos;
        while (*pos < in.size() && in[*pos] != 'e') {
            if (v->kind == BValue::LIST) {
                auto item = bdecode(in, pos);
                if (!item) return nullptr;
                v->list.push_back(item);
            } else {
                auto key = bdecode(in, pos);
                auto value = key ? bdecode(in, pos) : nullptr;
                if (!value || key->kind != BValue::STR) return nullptr;
                v->dict[key->s] = value;
            }
        }
        if (*pos >= in.size()) return nullptr;
        ++*pos;
    } else {
        const size_t colon = in.find(':', *pos);
        if (colon == std::string::npos) return nullptr;
        const size_t n = std::stoul(in.substr(*pos, colon - *pos));
        if (colon + 1 + n > in.size()) return nullptr;
        v->kind = BValue::STR;
        v->s = in.substr(colon + 1, n);
        *pos = colon + 1 + n;
    }
    return v;
}

inline std::shared_ptr<BValue> bdecode(const std::string& in) {
    size_t pos = 0;
    auto v = bdecode(in, &pos);
    return pos == in.size() ? v : nullptr;
}

inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// ---- the engine with the module ----
inline std::string& data_dir_text() {
    static std::string dir;
    return dir;
}
inline const char* data_dir() { return data_dir_text().c_str(); }

// Settings of one node: manual ticks (the timer stays quiet) unless a tick
// length is given, its ports, cache files and salt.
struct NodeSettings {
    uint16_t dht_port = 0;
    uint16_t kad_port = 0;
    uint32_t tick_ms = 3600000;
    std::string salt = "salt";
    std::string root_nodes;
    std::string dht_cfg = "dht.cfg";
    std::string kad_cfg = "kad.cfg";
};

inline void apply_settings(const NodeSettings& s) {
    settings_set_int("dk_setting._time_out_interval", static_cast<int32_t>(s.tick_ms));
    settings_set_int("dk_setting._dht_udp_port", s.dht_port);
    settings_set_int("dk_setting._kad_udp_port", s.kad_port);
    settings_set_str("dk_setting._node_id_salt", s.salt.c_str());
    settings_set_str("dk_setting._dht_root_nodes", s.root_nodes.c_str());
    settings_set_str("dk_setting._dht_cfg_path", s.dht_cfg.c_str());
    settings_set_str("dk_setting._kad_cfg_path", s.kad_cfg.c_str());
}

class DkEngineTest : public enginetest::EngineTest {
  protected:
    DkEngineTest() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) {
            dk_uninit();
            return socket_module_uninit();
        };
    }
    void before_start() override {
        ASSERT_EQ(0, settings_init());
        data_dir_text() = dir_.path();
        dk_set_path_source(data_dir);
        node_.dht_port = free_udp_port();
        node_.kad_port = free_udp_port();
        preset(&node_);
        apply_settings(node_);
    }
    void TearDown() override {
        // The module stops while the engine runs, so that the cancelled socket
        // operations of its endpoints come back before the engine stops.
        run([] {
            dk_test_state_select(nullptr);
            dk_uninit();
        });
        std::this_thread::sleep_for(100ms);
        run([] {});
        enginetest::EngineTest::TearDown();
    }
    void after_stop() override {
        dk_set_path_source(nullptr);
        settings_uninit();
    }
    // Changes to the default node's settings before the engine starts.
    virtual void preset(NodeSettings*) {}

    void run(const std::function<void()>& fn) { enginetest::on_engine(fn, 20s); }
    void init() {
        int32_t rc = -100;
        run([&] { rc = dk_init(); });
        ASSERT_EQ(0, rc);
    }
    // Runs n manager ticks of the network, letting datagrams flow between them.
    void ticks(uint32_t index, uint32_t n, std::chrono::milliseconds gap = 0ms) {
        for (uint32_t i = 0; i < n; ++i) {
            run([&] { dk_test_manager_tick(index); });
            if (gap.count() > 0) std::this_thread::sleep_for(gap);
        }
    }

    NodeSettings node_;
};

}  // namespace dktest
