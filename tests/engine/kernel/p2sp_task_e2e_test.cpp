// Whole P2SP downloads on loopback: nginx serves the origin and the mirrors,
// the fake hub answers the source-hub query with the mirrors and the file's
// block hashes, and the engine's HTTP pipe, connect manager, dispatcher and
// data manager run under the task, ticked as the engine's status timer would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/hub_test_util.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/p2sp_task.h"
#include "engine/kernel/p2sp_task_test_hooks.h"
#include "engine/kernel/res_query.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

const char* kHubNames[] = {"shub", "phub", "partner_cdn", "tracker", "bt_hub", "cdn_manager", "emule_hub"};
constexpr uint64_t kSize = 32ull << 20;

std::string sha1_of(const std::string& path) { return kerneltest::run_output("sha1sum < '" + path + "' | cut -c1-40"); }

class P2spTaskE2E : public enginetest::EngineTest {
  protected:
    P2spTaskE2E() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    // hub_port 0: every hub on a closed port.
    void start(uint16_t hub_port) {
        hub_port_ = hub_port != 0 ? hub_port : static_cast<uint16_t>(test_util::free_port());
        ASSERT_NO_FATAL_FAILURE(SetUpEngine());
    }
    void SetUp() override {}
    void SetUpEngine() { enginetest::EngineTest::SetUp(); }
    void before_start() override {
        kerneltest::start_file_modules();
        for (const char* name : kHubNames) {
            settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
            settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), hub_port_);
        }
        settings_set_int("res_query_setting.cmd_retry_times", 0);
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        ASSERT_EQ(0, p2sp_task_module_init());
        started_ = true;
    }
    void after_stop() override {
        p2sp_task_module_uninit();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        http_resource_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }
    void TearDown() override {
        if (!started_) return;
        if (task_ != nullptr) release();
        on_engine([] {
            http_pipe_module_uninit();
            res_query_module_uninit();
        });
        std::this_thread::sleep_for(100ms);
        enginetest::EngineTest::TearDown();
    }
    void modules_on_engine() {
        on_engine([] {
            ASSERT_EQ(0, res_query_module_init());
            ASSERT_EQ(0, http_pipe_module_init());
        });
    }
    // A server folder with the file; content differs from the source where bad.
    std::unique_ptr<httptest::Nginx> serve(const std::string& name, const std::vector<uint8_t>& content,
                                           const std::string& extra = "") {
        const std::string dir = dir_.path() + "/" + name;
        std::filesystem::create_directories(dir + "/www");
        EXPECT_TRUE(test_util::write_file(dir + "/www/movie.bin", content));
        auto n = std::make_unique<httptest::Nginx>(dir, "access_log " + dir + "/access.log;\n" + extra);
        EXPECT_TRUE(n->ready());
        return n;
    }
    static std::string url(const httptest::Nginx& n) {
        return "http://127.0.0.1:" + std::to_string(n.port()) + "/movie.bin";
    }
    std::string folder() const { return dir_.path() + "/download/"; }

    int32_t create(uint32_t kind, const std::string& u, const std::string& name = "movie.bin") {
        std::filesystem::create_directories(folder());
        const std::string f = folder();
        P2SP_TASK_CREATE_PARAM p{};
        p.path = f.c_str();
        p.path_len = static_cast<uint32_t>(f.size());
        p.name = name.empty() ? nullptr : name.c_str();
        p.name_len = static_cast<uint32_t>(name.size());
        p.url = u.c_str();
        p.url_len = static_cast<uint32_t>(u.size());
        int32_t ret = -100;
        on_engine([&] {
            P2SP_TASK* t = nullptr;
            ret = kind == P2SP_CREATE_NEW_BY_URL ? p2sp_task_create_new_by_url(&p, &t)
                                                 : p2sp_task_create_continue_by_url(&p, &t);
            if (ret == 0) task_ = t;
        });
        return ret;
    }
    // Ticks the task once a tenth of a second (the engine does it every
    // second; the task does not count ticks) until done(task) or the limit.
    bool run(const std::function<bool(P2SP_TASK*)>& done, std::chrono::seconds limit = 120s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        bool ok = false;
        while (!ok && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(100ms);
            on_engine([&] {
                p2sp_task_update_status(task_);
                data_manager_periodic_check(&task_->data_manager);
                res_query_timer_tick();
                track_blame();
                ok = done(task_);
            });
        }
        return ok;
    }
    // The most bad blocks any server source was blamed for.
    void track_blame() {
        CONNECT_MANAGER* cm = &task_->head.connect_manager;
        for (LIST* l :
             {&cm->server_idle, &cm->server_using, &cm->server_parked, &cm->server_retry, &cm->server_discarded}) {
            for (LIST_NODE* n = l->sentinel.next; n != &l->sentinel; n = n->next) {
                max_blame_ = std::max(max_blame_, static_cast<RESOURCE*>(n->data)->bad_data_count);
            }
        }
        max_error_blocks_ = std::max(max_error_blocks_, list_size(&task_->data_manager.correct_manager.error_blocks));
    }
    void release() {
        on_engine([&] {
            p2sp_task_stop(task_);
            EXPECT_EQ(OZ_ERR_RELEASE_PENDING, p2sp_task_delete(task_));
        });
        task_ = nullptr;
        EXPECT_TRUE(kerneltest::wait_engine([] { return p2sp_task_test_live_count() == 0; }, 30s));
    }
    static bool finished(P2SP_TASK* t) { return t->head.status >= TASK_STATUS_SUCCESS; }

    uint16_t hub_port_ = 0;
    bool started_ = false;
    P2SP_TASK* task_ = nullptr;
    uint32_t max_blame_ = 0;
    uint32_t max_error_blocks_ = 0;
};

std::vector<uint8_t> random_bytes(uint64_t size, uint64_t seed) {
    std::vector<uint8_t> v(size);
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
        const uint64_t x = rng();
        std::memcpy(&v[i], &x, 8);
    }
    return v;
}

// The global content id of a file (SHA-1 of its 256 KiB blocks' SHA-1s), by python's hashlib.
std::string gcid_of(const std::string& path) {
    return kerneltest::run_output(
        "/usr/bin/python3 -c \"import hashlib,sys\nh=b''\nf=open(sys.argv[1],'rb')\nwhile True:\n b=f.read(262144)\n "
        "if not b: break\n h+=hashlib.sha1(b).digest()\nprint(hashlib.sha1(h).hexdigest())\" '" +
        path + "'");
}

uint64_t served_bytes(const std::string& log) {
    uint64_t total = 0;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        // combined format: ... "GET ..." status bytes ...
        const size_t q = line.find("\" ");
        if (q == std::string::npos) continue;
        int status = 0;
        unsigned long long bytes = 0;
        if (std::sscanf(line.c_str() + q + 2, "%d %llu", &status, &bytes) == 2) total += bytes;
    }
    return total;
}

TEST_F(P2spTaskE2E, OriginAndHubMirrorsGiveTheFileAndABadMirrorIsBlamed) {
    const auto content = random_bytes(kSize, 11);
    auto bad = content;
    for (uint64_t at = 1000; at < kSize; at += 262144) bad[at] ^= 0x5A;
    // The good sources are slowed down: else the mirror alone may deliver the
    // whole file before the bad one is asked at all.
    auto origin = serve("origin", content, "limit_rate 2m;");
    auto mirror = serve("mirror", content, "limit_rate 2m;");
    auto liar = serve("liar", bad);
    const std::string source = dir_.path() + "/origin/www/movie.bin";
    // The hub knows the file: its size, global content id and block hashes.
    const std::string gcid = gcid_of(source);
    ASSERT_EQ(40u, gcid.size());
    const std::string config = R"({"replies": {"shub": {"result": 1, "file_size": )" + std::to_string(kSize) +
                               R"(, "gcid": ")" + gcid + R"(", "block_hashes_of": ")" + source +
                               R"(", "resources": [{"url": ")" + url(*mirror) + R"("}, {"url": ")" + url(*liar) +
                               R"("}]}, "phub": {"result": 0}, "tracker": {"result": 0}}})";
    hubtest::FakeHub hub(config);
    ASSERT_NE(0, hub.port());
    ASSERT_NO_FATAL_FAILURE(start(hub.port()));
    modules_on_engine();
    ASSERT_EQ(0, create(P2SP_CREATE_NEW_BY_URL, url(*origin)));
    on_engine([&] { ASSERT_EQ(0, p2sp_task_start(task_)); });
    ASSERT_TRUE(run(finished, 300s));  // 32 MiB from slowed sources, on a loaded machine too
    on_engine([&] {
        EXPECT_EQ(TASK_STATUS_SUCCESS, task_->head.status) << task_->head.failure_code;
        EXPECT_EQ(1u, task_->shub_found);
        EXPECT_EQ(kSize, task_->head.received_size);
    });
    EXPECT_GT(max_error_blocks_, 0u);  // caught by the block check
    EXPECT_GT(max_blame_, 0u);         // and its source blamed
    EXPECT_EQ(sha1_of(source), sha1_of(folder() + "movie.bin"));
    EXPECT_GT(served_bytes(test_util::read_text(dir_.path() + "/mirror/access.log")), 0u);
    EXPECT_GT(served_bytes(test_util::read_text(dir_.path() + "/liar/access.log")), 0u);
}

TEST_F(P2spTaskE2E, HubAnswerCannotMoveTheFileOutOfItsFolder) {
    const uint64_t size = 4u << 20;
    const auto content = random_bytes(size, 14);
    auto origin = serve("origin", content);
    const std::string source = dir_.path() + "/origin/www/movie.bin";
    const std::string config = R"({"replies": {"shub": {"result": 1, "file_size": )" + std::to_string(size) +
                               R"(, "gcid": ")" + gcid_of(source) + R"(", "block_hashes_of": ")" + source +
                               R"(", "ext": "/../../evil", "resources": [{"url": "http://127.0.0.1:)" +
                               std::to_string(origin->port()) +
                               R"(/%2E%2E%2F%2E%2E%2Fevil.bin"}, {"url": "http://127.0.0.1:)" +
                               std::to_string(origin->port()) + R"(/..%2f..%2fevil2.bin"}]}}})";
    hubtest::FakeHub hub(config);
    ASSERT_NE(0, hub.port());
    ASSERT_NO_FATAL_FAILURE(start(hub.port()));
    modules_on_engine();
    // No name given: the task names the file from what its sources say.
    ASSERT_EQ(0, create(P2SP_CREATE_NEW_BY_URL, url(*origin), ""));
    on_engine([&] { ASSERT_EQ(0, p2sp_task_start(task_)); });
    ASSERT_TRUE(run(finished));
    on_engine([&] { EXPECT_EQ(TASK_STATUS_SUCCESS, task_->head.status) << task_->head.failure_code; });
    std::vector<std::string> in_folder;
    for (const auto& e : std::filesystem::directory_iterator(folder())) in_folder.push_back(e.path().filename());
    ASSERT_EQ(1u, in_folder.size());
    EXPECT_EQ(sha1_of(source), sha1_of(folder() + in_folder[0]));
    // Nothing appeared beside the folder or above it.
    for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
        EXPECT_EQ(std::string::npos, e.path().filename().string().find("evil")) << e.path();
    }
}

TEST_F(P2spTaskE2E, WithTheHubDownTheOriginAloneCompletes) {
    const auto content = random_bytes(kSize, 12);
    auto origin = serve("origin", content);
    ASSERT_NO_FATAL_FAILURE(start(0));
    modules_on_engine();
    ASSERT_EQ(0, create(P2SP_CREATE_NEW_BY_URL, url(*origin)));
    on_engine([&] { ASSERT_EQ(0, p2sp_task_start(task_)); });
    ASSERT_TRUE(run(finished));
    on_engine([&] { EXPECT_EQ(TASK_STATUS_SUCCESS, task_->head.status) << task_->head.failure_code; });
    EXPECT_EQ(sha1_of(dir_.path() + "/origin/www/movie.bin"), sha1_of(folder() + "movie.bin"));
}

// One request of an access log: its connection, bytes sent and Range header.
struct Served {
    uint64_t connection = 0;
    uint64_t bytes = 0;
    std::string range;
};

std::vector<Served> served_requests(const std::string& log) {
    std::vector<Served> out;
    std::istringstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        Served r;
        char range[128] = {};
        int status = 0;
        if (std::sscanf(line.c_str(), "%lu %d %lu \"%127[^\"]\"", &r.connection, &status, &r.bytes, range) < 3)
            continue;
        r.range = range;
        out.push_back(r);
    }
    return out;
}

// The end of a download from a fast origin and a slow mirror: the origin's
// connections take over what the mirror still holds in large parts rather than one
// receive (one request) at a time stepping back, and a connection re-aimed
// with at most one receive of its reply left reads it out and carries the
// next request instead of a new connection.
TEST_F(P2spTaskE2E, EndGameBesideASlowMirrorTakesFewRequestsOnFewConnections) {
    const uint64_t size = 16ull << 20;
    const auto content = random_bytes(size, 15);
    std::vector<std::unique_ptr<httptest::Nginx>> servers;
    std::vector<std::string> dirs;
    for (const char* rate : {"limit_rate 1m;", "limit_rate 40k;"}) {
        dirs.push_back(dir_.path() + "/server" + std::to_string(dirs.size()));
        ASSERT_TRUE(std::filesystem::create_directories(dirs.back() + "/www"));
        ASSERT_TRUE(test_util::write_file(dirs.back() + "/www/movie.bin", content));
        servers.push_back(std::make_unique<httptest::Nginx>(
            dirs.back(), "access_log " + dirs.back() + "/requests.log requests;\n" + rate,
            "log_format requests '$connection $status $body_bytes_sent \"$http_range\"';"));
        ASSERT_TRUE(servers.back()->ready());
    }
    const std::string source = dirs[0] + "/www/movie.bin";
    const std::string config = R"({"replies": {"shub": {"result": 1, "file_size": )" + std::to_string(size) +
                               R"(, "gcid": ")" + gcid_of(source) + R"(", "block_hashes_of": ")" + source +
                               R"(", "resources": [{"url": ")" + url(*servers[1]) +
                               R"("}]}, "phub": {"result": 0}, "tracker": {"result": 0}}})";
    hubtest::FakeHub hub(config);
    ASSERT_NE(0, hub.port());
    ASSERT_NO_FATAL_FAILURE(start(hub.port()));
    modules_on_engine();
    ASSERT_EQ(0, create(P2SP_CREATE_NEW_BY_URL, url(*servers[0])));
    on_engine([&] { ASSERT_EQ(0, p2sp_task_start(task_)); });
    ASSERT_TRUE(run(finished, 240s));
    on_engine([&] { EXPECT_EQ(TASK_STATUS_SUCCESS, task_->head.status) << task_->head.failure_code; });
    EXPECT_EQ(sha1_of(source), sha1_of(folder() + "movie.bin"));
    release();
    std::this_thread::sleep_for(300ms);  // nginx logs a request cut off once it notices
    const std::vector<Served> fast = served_requests(test_util::read_text(dirs[0] + "/requests.log"));
    const std::vector<Served> slow = served_requests(test_util::read_text(dirs[1] + "/requests.log"));
    EXPECT_FALSE(slow.empty());  // the mirror took part
    std::set<uint64_t> connections;
    std::string listing;
    for (const Served& r : fast) {
        connections.insert(r.connection);
        listing += std::to_string(r.connection) + " " + std::to_string(r.bytes) + " " + r.range + "\n";
    }
    // Stepping back one receive at a time took 34 requests here, by halves and speeds 15.
    EXPECT_LE(fast.size(), 3 * connections.size() + 6) << listing;
    EXPECT_LE(connections.size(), 10u) << listing;
}

TEST_F(P2spTaskE2E, TaskResumedFromItsStateFileContinues) {
    const auto content = random_bytes(kSize, 13);
    auto origin = serve("origin", content, "limit_rate 8m;");
    ASSERT_NO_FATAL_FAILURE(start(0));
    modules_on_engine();
    ASSERT_EQ(0, create(P2SP_CREATE_NEW_BY_URL, url(*origin)));
    on_engine([&] { ASSERT_EQ(0, p2sp_task_start(task_)); });
    ASSERT_TRUE(run([](P2SP_TASK* t) { return t->head.written_size >= (16u << 20); }, 60s));
    release();
    ASSERT_TRUE(std::filesystem::exists(folder() + "movie.bin.vx.cfg"));
    // nginx logs a cut request once it notices the close: wait until the
    // count of served bytes stays the same for a while.
    const std::string log = dir_.path() + "/origin/access.log";
    uint64_t first = served_bytes(test_util::read_text(log));
    for (int still = 0, i = 0; still < 5 && i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const uint64_t now = served_bytes(test_util::read_text(log));
        still = now == first && now != 0 ? still + 1 : 0;
        first = now;
    }
    ASSERT_LT(first, kSize);

    ASSERT_EQ(0, create(P2SP_CREATE_CONTINUE_BY_URL, url(*origin)));
    uint64_t written = 0;
    on_engine([&] {
        EXPECT_EQ(P2SP_CREATE_CONTINUE_BY_URL, task_->creation_kind);
        written = data_manager_get_written_size(&task_->data_manager);
        ASSERT_EQ(0, p2sp_task_start(task_));
    });
    ASSERT_TRUE(run(finished));
    on_engine([&] { EXPECT_EQ(TASK_STATUS_SUCCESS, task_->head.status) << task_->head.failure_code; });
    EXPECT_EQ(sha1_of(dir_.path() + "/origin/www/movie.bin"), sha1_of(folder() + "movie.bin"));
    // What was written stays: far less than the whole file is fetched again.
    EXPECT_GE(written, 16u << 20);
    const uint64_t total = served_bytes(test_util::read_text(log));
    EXPECT_LT(total - first, kSize - written / 2);
}

// A hub that takes connections and never answers: its queries stay out
// until it goes away.
class SilentHub {
  public:
    SilentHub() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int c = ::accept(listener_, nullptr, nullptr);
                if (c < 0) return;
                std::lock_guard<std::mutex> lock(mu_);
                held_.push_back(c);
            }
        });
    }
    ~SilentHub() { stop(); }
    // Closes the listener and every connection it took.
    void stop() {
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        listener_ = -1;
        if (thread_.joinable()) thread_.join();
        std::lock_guard<std::mutex> lock(mu_);
        for (int c : held_) ::close(c);
        held_.clear();
    }
    uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> held_;
};

// A file smaller than a unit waits for the hub's answer before its size is
// taken; a hub that cannot be reached ends the wait and the file completes.
TEST_F(P2spTaskE2E, ASmallFileWaitsForTheHubAndCompletesWhenItIsGone) {
    const auto content = random_bytes(5000, 13);
    auto origin = serve("small", content);
    SilentHub hub;
    ASSERT_NE(0, hub.port());
    ASSERT_NO_FATAL_FAILURE(start(hub.port()));
    modules_on_engine();
    ASSERT_EQ(0, create(P2SP_CREATE_NEW_BY_URL, url(*origin)));
    on_engine([&] { ASSERT_EQ(0, p2sp_task_start(task_)); });
    EXPECT_FALSE(run(finished, 2s));
    hub.stop();  // the query fails
    ASSERT_TRUE(run(finished, 20s));
    on_engine([&] { EXPECT_EQ(TASK_STATUS_SUCCESS, task_->head.status) << task_->head.failure_code; });
    EXPECT_EQ(sha1_of(dir_.path() + "/small/www/movie.bin"), sha1_of(folder() + "movie.bin"));
}

}  // namespace
