// LAN server scan: file-sharing servers (a python fake) on 127.0.0.x at a
// port the test picks; the scan over a given 127.0.0.x range reports each
// server once, skips closed ports and replies without a Cookie line, and
// ends once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/test_util.h"
#include "engine/kernel/lan_scan.h"
#include "engine/kernel/lan_servers.h"
#include "engine/runtime/engine_test_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using lantest::LanServers;

using namespace std::chrono_literals;
using enginetest::on_engine;

// Scans loopback addresses where fake servers listen and checks what the scan reports. The two
// handlers copy what they are given into shared lists under g_mutex. A test makes sure its
// LanServers are ready, starts the scan on the engine thread through on_engine, polls for the end
// with wait_done and then reads the lists under the same lock. The lists outlive a test, so the
// fixture empties them before the next one. The cookie test at the end needs no engine and calls
// the parser directly.
std::mutex g_mutex;
std::vector<LAN_SERVER> g_found;
std::vector<int32_t> g_done;

void on_server(const LAN_SERVER* s) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Copies the record, so the tests do not depend on the pointer after the handler returns.
    g_found.push_back(*s);
}

void on_done(int32_t result) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_done.push_back(result);
}

// Host byte order, with 127 in the top byte: ip_host(3) is 0x7F000003. The argument must stay
// within 0 to 255, or it spills into the next octet.
uint32_t ip_host(int last) { return (127u << 24) | uint32_t(last); }

class LanScanTest : public enginetest::EngineTest {
  protected:
    LanScanTest() {
        // gtest constructs the fixture before it calls SetUp, so both hooks are in place for
        // whatever SetUp starts.
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    void before_start() override {
        ASSERT_EQ(0, settings_init());
        // A leftover entry in g_done would make wait_done return at once, before the new scan has
        // ended.
        std::lock_guard<std::mutex> lock(g_mutex);
        g_found.clear();
        g_done.clear();
    }
    void after_stop() override { settings_uninit(); }

    // Returns at the first end report and so cannot notice a second one; the tests sleep a little
    // afterwards and then count. Do not call it with g_mutex held, since std::mutex is not
    // recursive.
    bool wait_done(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                // The inner block drops the lock before the sleep, so that on_done can get in.
                std::lock_guard<std::mutex> lock(g_mutex);
                if (!g_done.empty()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The fields are filled by position, so this depends on their order in LAN_SCAN_REQUEST. Both
    // addresses are in host byte order.
    static LAN_SCAN_REQUEST request(int first, int last, uint16_t port) {
        return LAN_SCAN_REQUEST{on_server, on_done, ip_host(first), ip_host(last), port, port};
    }
};

TEST_F(LanScanTest, EachServerReportedOnceAndTheEndOnce) {
    const int port = test_util::free_port();
    ASSERT_GT(port, 0);
    // Hosts 2, 3 and 6 answer with a Cookie line and 5 without one, so 5 must show up in the
    // request log but not among the reports.
    LanServers servers(dir_.path(), static_cast<uint16_t>(port), {2, 3, 6}, {5});
    ASSERT_TRUE(servers.ready());
    int32_t ret = -1;
    on_engine([&] {
        const LAN_SCAN_REQUEST req = request(1, 9, static_cast<uint16_t>(port));
        ret = lan_scan_start(&req);
        // The second start comes in the same engine call, while the first scan is under way. The
        // single entry expected in g_done also shows that the refused start reports no end.
        EXPECT_EQ(LAN_SCAN_ERR_BUSY, lan_scan_start(&req));
    });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(wait_done(20s));
    std::this_thread::sleep_for(200ms);  // nothing more may come
    std::lock_guard<std::mutex> lock(g_mutex);
    ASSERT_EQ(1u, g_done.size());
    EXPECT_EQ(0, g_done[0]);
    std::map<std::string, LAN_SERVER> by_ip;
    // The map folds duplicates, so both sizes are checked: a server reported twice would give 4
    // records but still 3 addresses.
    for (const LAN_SERVER& s : g_found) by_ip[s.ip_text] = s;
    EXPECT_EQ(3u, g_found.size());
    ASSERT_EQ(3u, by_ip.size());
    for (int h : {2, 3, 6}) {
        const std::string ip = "127.0.0." + std::to_string(h);
        ASSERT_TRUE(by_ip.count(ip)) << ip;
        const LAN_SERVER& s = by_ip[ip];
        EXPECT_EQ(0u, s.kind);
        // The report carries the address in network byte order, unlike the request.
        EXPECT_EQ(htonl(ip_host(h)), s.ip);
        EXPECT_EQ(uint32_t(port), s.port);
        // The expected values follow from the last octet: host 3 gives 13 files, password 1 and
        // version 2.3.0; host 6 gives 16, 0 and 2.6.0.
        EXPECT_EQ(uint32_t(10 + h), s.file_num);
        EXPECT_EQ(uint32_t(h % 2), s.has_password);
        EXPECT_EQ("2." + std::to_string(h) + ".0", std::string(s.version));
        EXPECT_EQ("Cookie: version=qe&2." + std::to_string(h) + ".0;file_num=" + std::to_string(10 + h) +
                      ";password=" + std::to_string(h % 2) + ";",
                  std::string(s.cookie));
    }
    // What each server was asked (the one without a Cookie line too).
    const std::string log = servers.log();
    for (int h : {2, 3, 5, 6}) {
        const std::string ip = "127.0.0." + std::to_string(h);
        // The log holds line breaks as written-out escapes, hence the doubled backslashes. The
        // match stops at "TE=" and leaves the rest of that line open.
        EXPECT_NE(std::string::npos,
                  log.find(ip + " GET /qe_server_info HTTP/1.1\\r\\nHost: " + ip + ":" + std::to_string(port) +
                           "\\r\\nUser-Agent: Mozilla/4.0\\r\\nConnection: Keep-Alive\\r\\n"
                           "Accept: */*\\r\\nCookie: TE="))
            << log;
    }
    on_engine([&] {
        // A finished scan stays in the done state until it is stopped, and that stop leads
        // straight to idle.
        EXPECT_EQ(LAN_SCAN_DONE, lan_scan_get_state());
        EXPECT_EQ(0, lan_scan_stop());
        EXPECT_EQ(LAN_SCAN_IDLE, lan_scan_get_state());
    });
}

TEST_F(LanScanTest, MoreThanOneBatchAndMoreThanTwentyServers) {
    const int port = test_util::free_port();
    ASSERT_GT(port, 0);
    std::vector<int> hosts;
    for (int h = 40; h < 65; ++h) hosts.push_back(h);  // 25 servers
    hosts.push_back(130);                              // in the third batch
    LanServers servers(dir_.path(), static_cast<uint16_t>(port), hosts, {});
    ASSERT_TRUE(servers.ready());
    int32_t ret = -1;
    on_engine([&] {
        const LAN_SCAN_REQUEST req = request(1, 140, static_cast<uint16_t>(port));
        ret = lan_scan_start(&req);
    });
    ASSERT_EQ(0, ret);
    ASSERT_TRUE(wait_done(30s));
    std::this_thread::sleep_for(200ms);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_EQ(1u, g_done.size());
    std::map<std::string, int> seen;
    for (const LAN_SERVER& s : g_found) ++seen[s.ip_text];
    EXPECT_EQ(hosts.size(), g_found.size());
    // A host that was not reported gets a count of 0 from operator[], so missing and repeated
    // servers both fail here.
    for (int h : hosts) EXPECT_EQ(1, seen["127.0.0." + std::to_string(h)]) << h;
}

TEST_F(LanScanTest, ArgumentsAndStop) {
    on_engine([&] {
        LAN_SCAN_REQUEST req = request(2, 3, 1);
        req.done_handler = nullptr;
        EXPECT_EQ(LAN_SCAN_ERR_NO_HANDLER, lan_scan_start(&req));
        req = request(2, 3, 1);
        req.server_handler = nullptr;
        EXPECT_EQ(LAN_SCAN_ERR_NO_HANDLER, lan_scan_start(&req));
        EXPECT_EQ(LAN_SCAN_ERR_NO_HANDLER, lan_scan_start(nullptr));
        // Started and stopped at once: it stops without a report.
        req = request(2, 200, static_cast<uint16_t>(test_util::free_port()));
        EXPECT_EQ(0, lan_scan_start(&req));
        EXPECT_EQ(0, lan_scan_stop());
        // Start, stop and this query share one engine call, so the state is read before the scan
        // has wound down.
        EXPECT_EQ(LAN_SCAN_STOPPING, lan_scan_get_state());
    });
    uint32_t state = LAN_SCAN_STOPPING;
    // Winding down takes further engine time, so the state is polled for up to 1000 rounds of 10
    // ms, about 10 seconds.
    for (int i = 0; i < 1000 && state != LAN_SCAN_IDLE; ++i) {
        std::this_thread::sleep_for(10ms);
        on_engine([&] { state = lan_scan_get_state(); });
    }
    EXPECT_EQ(LAN_SCAN_IDLE, state);
    std::lock_guard<std::mutex> lock(g_mutex);
    EXPECT_TRUE(g_done.empty());
    EXPECT_TRUE(g_found.empty());
}

// The version is the text after '&' up to ';', and the last field may lack its ';'. A password
// number other than zero counts as 1, so both 7 and 05 give 1, while an empty value gives 0.
TEST(LanScanCookie, Fields) {
    const struct {
        const char* line;
        const char* version;
        uint32_t files;
        uint32_t password;
    } cases[] = {
        {"Cookie: version=qe&1.2.3;file_num=42;password=0;", "1.2.3", 42, 0},
        {"Cookie: version=x&9;password=7", "9", 0, 1},
        {"Cookie: password=1", "", 0, 1},
        {"Cookie: password=05;", "", 0, 1},
        {"Cookie: file_num=;password=;", "", 0, 0},
        {"Cookie: nothing here", "", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Zeroed first, so a field the line lacks reads as zero or empty even if the parser leaves
        // it alone.
        LAN_SERVER s{};
        lan_scan_parse_cookie(c.line, static_cast<uint32_t>(std::strlen(c.line)), &s);
        EXPECT_STREQ(c.version, s.version);
        EXPECT_EQ(c.files, s.file_num);
        EXPECT_EQ(c.password, s.has_password);
    }
}

}  // namespace
