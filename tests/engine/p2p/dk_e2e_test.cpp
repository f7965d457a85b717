// Our DHT node against a swarm of libtorrent DHT nodes on 127.0.0.1: it
// joins through them, its table fills, and its search finds the peer that
// announced the info hash (libtorrent's replies hold both "nodes" and
// "values").
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "engine/p2p/dk_test_util.h"

namespace {

using namespace std::chrono_literals;

// The swarm script as a child with pipes on its standard input and output.
class Swarm {
  public:
    Swarm(int count, const std::string& hash_hex, const std::string& save_dir) {
        int in[2], out[2];
        // O_CLOEXEC leaves the child with only the copies made by dup2. If it inherited the write
        // end of its own input, it would never see that input close. When a pipe fails, pid_ and
        // the descriptors stay -1 and wait_ready returns no ports.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/dht_swarm.py";
        const std::string n = std::to_string(count);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl("/usr/bin/python3", "python3", script.c_str(), n.c_str(), hash_hex.c_str(), save_dir.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~Swarm() {
        if (stdin_ >= 0) ::close(stdin_);  // the swarm ends when its input closes
        if (pid_ > 0) {
            // Allows 50 waits of 100 ms, about five seconds, before the child is killed. Setting
            // pid_ to -1 once it is reaped prevents a signal to a process id that may already be
            // reused.
            for (int i = 0; i < 50; ++i) {
                if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(100ms);
            }
            if (pid_ > 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0) ::close(stdout_);
    }
    // The ports of the "ready" line, or none when it does not come in time.
    std::vector<uint16_t> wait_ready(int timeout_ms) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{stdout_, POLLIN, 0};
            // The short poll lets the loop look at the deadline again even when the child writes
            // nothing.
            if (::poll(&p, 1, 200) <= 0) continue;
            char c;
            // Reads byte by byte so that nothing after the newline is consumed. At end of input
            // read returns 0 and the line so far is judged.
            if (::read(stdout_, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        std::vector<uint16_t> ports;
        std::istringstream words(line);
        std::string word;
        words >> word;
        // "ready 5000 5001" gives {5000, 5001}; any other first word gives an empty list.
        if (word != "ready") return ports;
        int port = 0;
        while (words >> port) ports.push_back(static_cast<uint16_t>(port));
        return ports;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

std::mutex g_mutex;
std::vector<uint16_t> g_peer_ports;

void on_peer(void*, uint32_t ip, uint16_t port) {
    // Other addresses are left out, because the test compares ports alone.
    if (ip != dktest::loopback_ip()) return;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_peer_ports.push_back(port);
}

class DkDhtE2E : public dktest::DkEngineTest {
  protected:
    void preset(dktest::NodeSettings* s) override { s->tick_ms = 300; }
};

TEST_F(DkDhtE2E, JoinsALibtorrentSwarmAndFindsTheAnnouncedPeer) {
    if (test_util::run_status("/usr/bin/python3 -c 'import libtorrent' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-libtorrent is not installed";
    const std::string hash_hex = "5a17e2bd0e6b1f0c8a3c7d4e9f00112233445566";
    Swarm swarm(12, hash_hex, dir_.path());
    const std::vector<uint16_t> ports = swarm.wait_ready(60000);
    ASSERT_EQ(12u, ports.size());
    std::string roots;
    // The last port is left out of the roots: it belongs to the peer to be found, so only the
    // search can bring it up. Twelve ports give eleven roots.
    for (size_t i = 0; i + 1 < ports.size(); ++i) roots += "127.0.0.1:" + std::to_string(ports[i]) + ";";
    // Must come before init(), so that the node has the roots when it starts.
    settings_set_str("dk_setting._dht_root_nodes", roots.c_str());
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_peer_ports.clear();
    }
    init();
    uint8_t hash[20];
    // Two hex digits make one byte: "5a" becomes 0x5A.
    for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(std::stoi(hash_hex.substr(i * 2, 2), nullptr, 16));
    // Static, because the search is still running with this address when the test body returns.
    static int owner;
    run([&] {
        dk_set_dht_peer_callback(on_peer);
        dk_set_bt_listen_port(6881);
        ASSERT_EQ(0, dk_start_search(hash, 20, &owner, 0, 0));
    });
    bool found = false;
    for (int i = 0; i < 300 && !found; ++i) {  // at most 30 seconds
        std::this_thread::sleep_for(100ms);
        std::lock_guard<std::mutex> lock(g_mutex);
        // Other peers may be reported too; only the announced one ends the wait.
        for (uint16_t p : g_peer_ports) found = found || p == ports.back();
    }
    EXPECT_TRUE(found);
    uint32_t nodes = 0;
    run([&] { nodes = dk_rt_node_count(dk_rt_get(0)); });
    // Half of the swarm is enough, as the loop stops at the first hit and may leave the table
    // still filling.
    EXPECT_GE(nodes, 6u);
}

}  // namespace
