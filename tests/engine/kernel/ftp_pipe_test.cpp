// FTP resource and pipe: the reply reader, resource checks, and downloads
// run by a real data manager, connect manager and dispatcher on the engine
// thread from vsftpd (REST and PASV) and from a small fake server (no REST,
// garbage, a stall, an early close, a 227 naming another address) started
// on 127.0.0.1 by the tests. Every finished download's SHA-1 is the source's.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"
#include "engine/runtime/speed_limit.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

// ---- the reply reader ----

struct FindCase {
    const char* buffer;
    uint32_t last_cmd;
    int32_t result;
    uint32_t code;
    const char* text;
    const char* left;  // the buffer afterwards
};

TEST(FtpReply, FindsTheFirstHandledLine) {
    const FindCase cases[] = {
        {"331 Please specify the password.\r\n", FTP_CMD_USER, 0, 331, "Please specify the password.", nullptr},
        {"220 (vsFTPd 3.0.3)\r\n331 pw\r\n", FTP_CMD_USER, 0, 331, "pw", "331 pw\r\n"},
        {"220-welcome\r\n220-more\r\n220 ready\r\n", FTP_CMD_USER, 1, 0, nullptr, ""},
        {"junk before\r\n220 hi\r\n230 ok\r\n", FTP_CMD_PASS, 0, 230, "ok", "230 ok\r\n"},
        {"211-Features:\r\n EPSV\r\n REST STREAM\r\n211 End\r\n", FTP_CMD_FEAT, 0, 211, "End", nullptr},
        {"451 local error\r\n550 no\r\n", FTP_CMD_CWD, 0, 550, "no", nullptr},
        {"226 done\r\n227 Entering Passive Mode (127,0,0,1,4,1).\r\n", FTP_CMD_PASV, 0, 227,
         "Entering Passive Mode (127,0,0,1,4,1).", nullptr},
        {"226 done\r\n", FTP_CMD_PASV, 0, 226, "done", nullptr},
        {"226 done\r\n227 (1,2,3,4,5,6)\r\n", FTP_CMD_ABOR, 0, 226, "done", nullptr},
        {"200", FTP_CMD_TYPE, 1, 0, nullptr, nullptr},
        {"200\r\n", FTP_CMD_TYPE, 0, 200, "", nullptr},
        {"20 short\r\n2000 long\r\nabc def\r\n", FTP_CMD_TYPE, 1, 0, nullptr, nullptr},
        {"213-x\r\n213 1048576\r\n", FTP_CMD_SIZE, 0, 213, "1048576", nullptr},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.buffer);
        std::string b = c.buffer;
        std::vector<char> buf(b.begin(), b.end());
        buf.push_back('\0');
        uint32_t len = static_cast<uint32_t>(b.size());
        FTP_REPLY_LINE line{};
        ASSERT_EQ(c.result, ftp_reply_find(buf.data(), &len, c.last_cmd, &line));
        if (c.result == 0) {
            EXPECT_EQ(c.code, line.code);
            EXPECT_EQ(std::string(c.text), std::string(line.text, line.text_len));
        }
        if (c.left != nullptr) {
            EXPECT_EQ(std::string(c.left), std::string(buf.data(), len));
        }
    }
}

TEST(FtpReply, SizeInParentheses) {
    const struct {
        const char* text;
        int32_t ok;
        uint64_t size;
    } cases[] = {
        {"Opening BINARY mode data connection for a.bin (1048576 bytes).", 1, 1048576},
        {"Opening (ascii) for x (77 bytes)", 1, 77},
        {"Data connection (12 bytes", 0, 0},
        {"no size here", 0, 0},
        {"( bytes)", 0, 0},
        {"(12a bytes)", 0, 0},
        {"(18446744073709551615 bytes)", 1, 18446744073709551615ull},
        {"(18446744073709551616 bytes)", 0, 0},
        {"(123456789012345678901 bytes)", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint64_t size = 0;
        EXPECT_EQ(c.ok, ftp_reply_size_in_parens(c.text, static_cast<uint32_t>(std::strlen(c.text)), &size));
        if (c.ok) {
            EXPECT_EQ(c.size, size);
        }
    }
}

TEST(FtpReply, PassiveAddress) {
    const struct {
        const char* text;
        int32_t ret;
        const char* host;
        uint16_t port;
    } cases[] = {
        {"Entering Passive Mode (127,0,0,1,224,48).", 0, "127.0.0.1", 224 * 256 + 48},
        {"=(10,255,255,1,0,21)", 0, "10.255.255.1", 21},
        {"Entering Passive Mode 127,0,0,1,4,1", FTP_ERR_PASV_FORMAT, nullptr, 0},
        {"(127,0,0,1,4)", FTP_ERR_PASV_FORMAT, nullptr, 0},
        {"(127,0,0,1,4,1,9)", FTP_ERR_PASV_FORMAT, nullptr, 0},
        {"(127,0,0,1,4,x)", FTP_ERR_PASV_FORMAT, nullptr, 0},
        {"(127,0,0,1,256,1)", FTP_ERR_PASV_FORMAT, nullptr, 0},
        {"(a,0,0,1,4,1)", FTP_ERR_PASV_FORMAT, nullptr, 0},
        {"(127,0,0,1,0,0)", FTP_ERR_PASV_FORMAT, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        char host[128] = {};
        uint16_t port = 0;
        EXPECT_EQ(c.ret,
                  ftp_reply_parse_pasv(c.text, static_cast<uint32_t>(std::strlen(c.text)), host, sizeof(host), &port));
        if (c.ret == 0) {
            EXPECT_STREQ(c.host, host);
            EXPECT_EQ(c.port, port);
        }
    }
    std::string long_host = "(" + std::string(130, '1') + ",0,0,1,4,1)";
    char host[128];
    uint16_t port = 0;
    EXPECT_EQ(FTP_ERR_PASV_LONG, ftp_reply_parse_pasv(long_host.c_str(), static_cast<uint32_t>(long_host.size()), host,
                                                      sizeof(host), &port));
}

// The port of a 229 reply (RFC 2428): "(|||port|)" with one delimiter of the
// printable characters, used three times before the port and once after.
TEST(FtpReply, EpsvGivesThePortBetweenItsDelimiters) {
    const struct {
        const char* text;
        int32_t ret;
        uint16_t port;
    } cases[] = {
        {"Entering Extended Passive Mode (|||6446|)", 0, 6446},
        {"EPSV ok (!!!65535!)", 0, 65535},
        {"(|||1|).", 0, 1},
        {"Entering Extended Passive Mode (|||0|)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (|||65536|)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (||6446|)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (|!|6446|)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (|||6446!)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (|||6446|", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (111644611)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode (|||9999999999|)", FTP_ERR_PASV_FORMAT, 0},
        {"Entering Extended Passive Mode", FTP_ERR_PASV_FORMAT, 0},
        {"(|||", FTP_ERR_PASV_FORMAT, 0},
    };
    for (const auto& c : cases) {
        uint16_t port = 0;
        EXPECT_EQ(c.ret, ftp_reply_parse_epsv(c.text, static_cast<uint32_t>(std::strlen(c.text)), &port)) << c.text;
        if (c.ret == 0) {
            EXPECT_EQ(c.port, port) << c.text;
        }
    }
}

// ---- resources ----

class FtpResourceTest : public enginetest::EngineTest {
  protected:
    void before_start() override {
        ASSERT_EQ(0, settings_init());
        ASSERT_EQ(0, ftp_pipe_module_init());
    }
    void after_stop() override {
        ftp_pipe_module_uninit();
        settings_uninit();
    }
};

TEST_F(FtpResourceTest, CreateChecksTheUrl) {
    const struct {
        const char* url;
        int32_t ret;
    } cases[] = {
        {"ftp://127.0.0.1:2121/pub/file.bin", 0},
        {"ftp://user:pw@127.0.0.1/file.bin", 0},
        {"http://127.0.0.1/file.bin", FTP_ERR_BAD_URL},
        {"ftp://127.0.0.1/dir/file.bin?x=1", FTP_ERR_BAD_URL},
        {"ftp://127.0.0.1/pub/", FTP_ERR_BAD_URL},
        {"ftp://127.0.0.1", FTP_ERR_BAD_URL},
        {"ftp:/x", FTP_ERR_BAD_URL},
    };
    on_engine([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            RESOURCE* r = nullptr;
            EXPECT_EQ(c.ret, ftp_resource_create(c.url, static_cast<uint32_t>(std::strlen(c.url)), 1, &r));
            if (c.ret == 0) {
                ASSERT_NE(nullptr, r);
                EXPECT_EQ(RESOURCE_TYPE_FTP, r->type);
                EXPECT_EQ(RESOURCE_LEVEL_CDN, r->level);
                EXPECT_EQ(0, ftp_resource_destroy(&r));
                EXPECT_EQ(nullptr, r);
            }
        }
        const std::string long_url = "ftp://127.0.0.1/" + std::string(1010, 'a') + ".bin";
        RESOURCE* r = nullptr;
        EXPECT_EQ(FTP_ERR_BAD_URL,
                  ftp_resource_create(long_url.c_str(), static_cast<uint32_t>(long_url.size()), 0, &r));
        EXPECT_EQ(FTP_ERR_BAD_URL, ftp_resource_create(nullptr, 10, 0, &r));
        EXPECT_EQ(FTP_ERR_NO_HOST, ftp_resource_destroy(nullptr));
        RESOURCE other{};
        resource_init(&other, RESOURCE_TYPE_HTTP);
        RESOURCE* op = &other;
        EXPECT_EQ(FTP_ERR_NO_HOST, ftp_resource_destroy(&op));
    });
}

TEST_F(FtpResourceTest, FileNameAndPipeCreation) {
    on_engine([&] {
        const struct {
            const char* url;
            uint32_t force;
            int32_t ok;
            const char* name;
        } cases[] = {
            {"ftp://127.0.0.1/pub/movie.mp4", 0, 1, "movie.mp4"},
            {"ftp://127.0.0.1/pub/my%20movie.mkv", 0, 1, "my movie.mkv"},
            {"ftp://127.0.0.1/pub/readme", 0, 0, ""},
            {"ftp://127.0.0.1/pub/readme", 1, 1, "readme"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.url);
            RESOURCE* r = nullptr;
            ASSERT_EQ(0, ftp_resource_create(c.url, static_cast<uint32_t>(std::strlen(c.url)), 0, &r));
            char name[URL_FILE_NAME_BUF];
            EXPECT_EQ(c.ok, ftp_resource_get_file_name(r, name, sizeof(name), c.force));
            if (c.ok) {
                EXPECT_STREQ(c.name, name);
            }
            ftp_resource_destroy(&r);
        }
        RESOURCE* r = nullptr;
        const char* url = "ftp://127.0.0.1/pub/a.bin";
        ASSERT_EQ(0, ftp_resource_create(url, static_cast<uint32_t>(std::strlen(url)), 0, &r));
        int owner = 0;
        DATA_PIPE* pipe = nullptr;
        EXPECT_EQ(FTP_ERR_NO_DATA_MANAGER, ftp_pipe_create(nullptr, r, &pipe));
        RESOURCE http{};
        resource_init(&http, RESOURCE_TYPE_HTTP);
        EXPECT_EQ(FTP_ERR_NOT_FTP_RES, ftp_pipe_create(&owner, &http, &pipe));
        ASSERT_EQ(0, ftp_pipe_create(&owner, r, &pipe));
        EXPECT_EQ(PIPE_TYPE_FTP, pipe->type);
        DATA_PIPE* again = pipe;
        EXPECT_EQ(FTP_ERR_PIPE_SET, ftp_pipe_create(&owner, r, &again));
        const RANGE empty{0, 0};
        EXPECT_EQ(FTP_ERR_EMPTY_RANGE, ftp_pipe_change_range(pipe, &empty));
        DATA_PIPE not_ftp{};
        data_pipe_init(&not_ftp, PIPE_TYPE_HTTP, r, &owner);
        EXPECT_EQ(FTP_ERR_NOT_FTP_PIPE, ftp_pipe_open(&not_ftp));
        EXPECT_EQ(0, ftp_pipe_close(pipe));
        ftp_resource_destroy(&r);
    });
}

// ---- servers ----

// ipv6: on [::1] instead of 127.0.0.1.
bool wait_port(uint16_t port, bool ipv6 = false) {
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 sa6{};
        sa6.sin6_family = AF_INET6;
        sa6.sin6_port = htons(port);
        sa6.sin6_addr = in6addr_loopback;
        const bool ok = fd >= 0 && (ipv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6)
                                         : ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa)) == 0;
        if (fd >= 0) ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// A server process of the test (vsftpd or the fake), killed at the end.
class ServerProcess {
  public:
    ServerProcess(std::vector<std::string> argv, uint16_t port, bool ipv6 = false) : port_(port) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, even when it aborts
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ready_ = pid_ > 0 && wait_port(port, ipv6);
    }
    ~ServerProcess() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

  private:
    uint16_t port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

std::unique_ptr<ServerProcess> start_vsftpd(const std::string& dir, const std::string& extra) {
    const int port = test_util::free_port();
    if (port <= 0) return nullptr;
    const std::string conf = dir + "/vsftpd.conf";
    std::string text = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                       "\nanonymous_enable=YES\nlocal_enable=NO\nwrite_enable=NO\nanon_root=" + dir +
                       "\nno_anon_password=YES\nrun_as_launching_user=YES\npasv_enable=YES\nseccomp_sandbox=NO\n"
                       "background=NO\nconnect_from_port_20=NO\nsecure_chroot_dir=" +
                       dir + "\nxferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" + dir +
                       "/vsftpd.log\nxferlog_std_format=NO\n" + extra;
    if (!test_util::write_file(conf, text)) return nullptr;
    return std::make_unique<ServerProcess>(std::vector<std::string>{"/usr/sbin/vsftpd", conf},
                                           static_cast<uint16_t>(port));
}

// host: "::1" for the IPv6 loopback.
std::unique_ptr<ServerProcess> start_fake(const std::string& file, const std::string& log, const std::string& mode,
                                          const std::string& host = "127.0.0.1") {
    const int port = test_util::free_port();
    if (port <= 0) return nullptr;
    return std::make_unique<ServerProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/ftp_fake.py",
                                 "--port", std::to_string(port), "--file", file, "--log", log, "--mode", mode, "--host",
                                 host},
        static_cast<uint16_t>(port), host == "::1");
}

// True when the machine has the IPv6 loopback address ::1.
bool has_ipv6_loopback() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 sa6{};
    sa6.sin6_family = AF_INET6;
    sa6.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa6), sizeof sa6) == 0;
    ::close(fd);
    return ok;
}

std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
    std::vector<uint8_t> v(n);
    std::mt19937_64 rng(seed);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
}

std::string sha1_of(const std::string& path) { return kerneltest::run_output("sha1sum < '" + path + "' | cut -c1-40"); }

size_t count_lines_with(const std::string& text, const std::string& what) {
    size_t n = 0;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(what) != std::string::npos) ++n;
    return n;
}

// ---- the test owner: one task's data manager, connect manager and dispatcher ----

DISPATCHER* g_dispatcher = nullptr;

// The pipe asks for work: the dispatcher hands it out at once (the task would).
int32_t notify_dispatcher(DATA_PIPE* pipe) {
    return g_dispatcher != nullptr ? dispatcher_pipe_changed(g_dispatcher, pipe) : 0;
}

int32_t forget_resource(void* owner, RESOURCE* res) {
    return data_manager_on_resource_freed(static_cast<DATA_MANAGER*>(owner), res);
}

class FtpPipeE2E : public enginetest::EngineTest {
  protected:
    FtpPipeE2E() {
        engine_init_ = [](void*) {
            const int32_t ret = socket_module_init();
            return ret != 0 ? ret : speed_limit_init();
        };
        engine_uninit_ = [](void*) {
            speed_limit_uninit();
            return socket_module_uninit();
        };
    }
    void before_start() override {
        kerneltest::start_file_modules();
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, http_resource_module_init());
        ASSERT_EQ(0, ftp_pipe_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        pipe_interface_get_p2sp_ops()->notify_dispatch = notify_dispatcher;
    }
    void after_stop() override {
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        ftp_pipe_module_uninit();
        http_resource_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }

    // Starts the task on url; extra server URLs join as sources.
    void start_task(const std::string& url, const std::vector<std::string>& extra = {}) {
        folder_ = dir_.path() + "/download/";
        ASSERT_TRUE(std::filesystem::create_directories(folder_));
        on_engine([&] {
            ASSERT_EQ(0, data_manager_init(dm_.get(), nullptr));
            ASSERT_EQ(0, data_manager_set_file_and_urls(dm_.get(), "got.bin", folder_.c_str(), url.c_str(), nullptr));
            data_manager_set_no_file_info(dm_.get());
            ASSERT_EQ(0, connect_manager_init_p2sp(&cm_, dm_.get(), forget_resource));
            DISPATCHER_DATA_OPS ops{};
            data_manager_get_dispatcher_ops(dm_.get(), &ops);
            ASSERT_EQ(0, dispatcher_init(&d_, &ops, &cm_));
            g_dispatcher = &d_;
            ASSERT_EQ(0, connect_manager_add_origin_res(&cm_, -1, url.c_str(), static_cast<uint32_t>(url.size()),
                                                        nullptr, 0, &origin_));
            data_manager_set_origin_res(dm_.get(), origin_);
            for (const std::string& u : extra)
                ASSERT_EQ(0, connect_manager_add_server_res(&cm_, -1, u.c_str(), static_cast<uint32_t>(u.size()),
                                                            nullptr, 0, 0));
            ASSERT_EQ(0, dispatcher_start(&d_));
        });
        started_ = true;
    }

    // Waits until the download ends (or limit); the data status.
    uint32_t wait_done(std::chrono::seconds limit) {
        uint32_t status = DM_STATUS_RUNNING;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (status == DM_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
            on_engine([&] { status = data_manager_get_status(dm_.get()); });
        }
        return status;
    }

    // Waits until cond holds on the engine thread.
    bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit) {
        return kerneltest::wait_engine(cond, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }

    void stop_task() {
        if (!started_) return;
        started_ = false;
        on_engine([&] {
            dispatcher_stop(&d_);
            g_dispatcher = nullptr;
            connect_manager_uninit(&cm_);
            data_manager_uninit(dm_.get());
        });
        EXPECT_TRUE(kerneltest::wait_engine([&] { return dm_->stopped == 0; }, 20s));
        on_engine([&] { dispatcher_uninit(&d_); });
    }

    void TearDown() override {
        stop_task();
        EngineTest::TearDown();
    }

    std::unique_ptr<DATA_MANAGER> dm_ = std::make_unique<DATA_MANAGER>();
    CONNECT_MANAGER cm_{};
    DISPATCHER d_{};
    RESOURCE* origin_ = nullptr;
    std::string folder_;
    bool started_ = false;
};

TEST_F(FtpPipeE2E, VsftpdWithRestAndPassiveGivesTheWholeFile) {
    const std::string root = dir_.path() + "/ftp";
    ASSERT_TRUE(std::filesystem::create_directories(root + "/pub dir"));
    const std::string source = root + "/pub dir/movie.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes((5u << 20) + 12345, 11)));
    // Slow enough for the connect manager to open more pipes, which resume inside the file.
    auto server = start_vsftpd(root, "anon_max_rate=700000\n");
    ASSERT_TRUE(server && server->ready());
    // vsftpd runs without chroot here: the directory is given absolute.
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server->port()) + root + "/pub%20dir/movie.bin";
    start_task(url);
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(90s));
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
    server->stop();
    const std::string log = test_util::read_text(root + "/vsftpd.log");
    EXPECT_GE(count_lines_with(log, "FTP command: Client \"127.0.0.1\", \"USER anonymous\""), 1u);
    EXPECT_GE(count_lines_with(log, "\"REST "), 1u) << log;  // further pipes resumed inside the file
    EXPECT_GE(count_lines_with(log, "CWD " + root + "/pub dir/"), 1u);
    // Consecutive units come over one data connection: far fewer RETRs than units.
    EXPECT_LT(count_lines_with(log, "\"RETR movie.bin\""), 40u);
}

// The end of a download from a fast and a slow server: the fast server's
// connections take over what the slow one still holds in large parts, so
// each is re-aimed (ABOR, REST, RETR) a few times, not once per receive
// stepping back through the slow server's ranges.
TEST_F(FtpPipeE2E, EndGameBesideASlowServerRestartsFewTransfers) {
    std::vector<std::string> roots;
    std::vector<std::unique_ptr<ServerProcess>> servers;
    const auto content = random_bytes(12u << 20, 31);
    for (const char* rate : {"anon_max_rate=1000000\n", "anon_max_rate=40000\n"}) {
        roots.push_back(dir_.path() + "/ftp" + std::to_string(roots.size()));
        ASSERT_TRUE(std::filesystem::create_directories(roots.back()));
        ASSERT_TRUE(test_util::write_file(roots.back() + "/movie.bin", content));
        servers.push_back(start_vsftpd(roots.back(), rate));
        ASSERT_TRUE(servers.back() && servers.back()->ready());
    }
    auto url = [&](size_t i) {
        return "ftp://127.0.0.1:" + std::to_string(servers[i]->port()) + roots[i] + "/movie.bin";
    };
    start_task(url(0), {url(1)});
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(120s));
    stop_task();
    EXPECT_EQ(sha1_of(roots[0] + "/movie.bin"), sha1_of(folder_ + "got.bin"));
    for (auto& s : servers) s->stop();
    const std::string fast = test_util::read_text(roots[0] + "/vsftpd.log");
    const std::string slow = test_util::read_text(roots[1] + "/vsftpd.log");
    EXPECT_GE(count_lines_with(slow, "\"RETR movie.bin\""), 1u);  // the slow server took part
    const size_t logins = count_lines_with(fast, "\"USER anonymous\"");
    const size_t abors = count_lines_with(fast, "\"ABOR\"");
    const size_t retrs = count_lines_with(fast, "\"RETR movie.bin\"");
    const std::string counts =
        std::to_string(logins) + " logins, " + std::to_string(retrs) + " RETR, " + std::to_string(abors) + " ABOR";
    // Stepping back one receive at a time took 21 to 28 ABORs here, by halves and speeds 8 to 14.
    // (Bounds with room for a loaded machine, below the old behaviour's least.)
    EXPECT_LE(abors, 20u) << counts;
    EXPECT_LE(retrs, 23u) << counts;
}

// Units per receive above the largest buffer class are brought within it:
// the transfer goes on instead of waiting for a buffer that is never given.
TEST_F(FtpPipeE2E, ReceiveRangesAboveTheBufferClassesStillDownload) {
    const std::string root = dir_.path() + "/ftp";
    ASSERT_TRUE(std::filesystem::create_directories(root));
    const std::string source = root + "/big.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes((3u << 20) + 77, 23)));
    auto server = start_vsftpd(root, "");
    ASSERT_TRUE(server && server->ready());
    on_engine([&] { settings_set_int(FTP_UNITS_PER_BUFFER_KEY, 64); });
    start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + root + "/big.bin");
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
}

// The task stops while its pipes receive: they close with receives pending.
TEST_F(FtpPipeE2E, StoppedMidTransfer) {
    const std::string root = dir_.path() + "/ftp";
    ASSERT_TRUE(std::filesystem::create_directories(root));
    ASSERT_TRUE(test_util::write_file(root + "/big.bin", random_bytes(4u << 20, 19)));
    auto server = start_vsftpd(root, "anon_max_rate=300000\n");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + root + "/big.bin");
    EXPECT_TRUE(wait_for([&] { return data_manager_get_received_size(dm_.get()) >= 200000; }, 20s));
    on_engine([&] { EXPECT_EQ(DM_STATUS_RUNNING, data_manager_get_status(dm_.get())); });
    stop_task();
}

TEST_F(FtpPipeE2E, PassiveReplyNamingAnotherAddressStillConnectsToTheServer) {
    const std::string root = dir_.path() + "/ftp";
    ASSERT_TRUE(std::filesystem::create_directories(root));
    const std::string source = root + "/a file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes(700000, 12)));
    // 192.0.2.55 is a documentation address that leads nowhere.
    auto server = start_vsftpd(root, "pasv_address=192.0.2.55\n");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + root + "/a%20file.bin");
    // The escaped name is refused until its unescaped form is tried (RETR and SIZE).
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
    server->stop();
    const std::string log = test_util::read_text(root + "/vsftpd.log");
    EXPECT_GE(count_lines_with(log, "\"RETR a%20file.bin\""), 1u);
    EXPECT_GE(count_lines_with(log, "\"RETR a file.bin\""), 1u);
    EXPECT_GE(count_lines_with(log, "192,0,2,55"), 1u);
}

TEST_F(FtpPipeE2E, ServerWithoutRestIsReadFromZeroOverOneConnection) {
    const std::string source = dir_.path() + "/file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes((3u << 20) + 777, 13)));
    const std::string log = dir_.path() + "/fake.log";
    auto server = start_fake(source, log, "norest");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.bin");
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    on_engine([&] { EXPECT_EQ(0u, ftp_resource_accepts_rest(origin_)); });
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
    server->stop();
    const std::string text = test_util::read_text(log);
    // Anonymous login with the anonymous password; FEAT refused, CWD next.
    EXPECT_NE(std::string::npos, text.find("USER anonymous\nPASS nimbera_user@example.org\nFEAT\nCWD ./\n")) << text;
    EXPECT_EQ(0u, count_lines_with(text, "REST"));
    EXPECT_EQ(1u, count_lines_with(text, "RETR file.bin"));
}

// Over IPv6 the data connection is asked for with EPSV; a server that does
// not know EPSV (502) is asked with PASV, whose port goes with the control
// connection's IPv6 address.
TEST_F(FtpPipeE2E, OverIpv6ARefusedEpsvFallsBackToPassive) {
    if (!has_ipv6_loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1 (ip -6 addr show lo)";
    const std::string source = dir_.path() + "/file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes((1u << 20) + 333, 17)));
    const std::string log = dir_.path() + "/fake.log";
    auto server = start_fake(source, log, "", "::1");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://[::1]:" + std::to_string(server->port()) + "/file.bin");
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
    server->stop();
    const std::string text = test_util::read_text(log);
    EXPECT_NE(std::string::npos, text.find("EPSV\nPASV\n")) << text;
    EXPECT_EQ(1u, count_lines_with(text, "EPSV")) << "EPSV refused once is not asked again";
}

// A pipe of its own (no task): logged in to a server without REST, it
// refuses a range inside the file and closes cleanly while idle.
TEST_F(FtpPipeE2E, LoggedInPipeRefusesARangeThatNeedsRest) {
    const std::string source = dir_.path() + "/file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes(100000, 18)));
    auto server = start_fake(source, dir_.path() + "/fake.log", "norest");
    ASSERT_TRUE(server && server->ready());
    const std::string url = "ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.bin";
    RESOURCE* res = nullptr;
    DATA_PIPE* pipe = nullptr;
    int owner = 0;
    on_engine([&] {
        ASSERT_EQ(0, ftp_resource_create(url.c_str(), static_cast<uint32_t>(url.size()), 0, &res));
        ASSERT_EQ(0, ftp_pipe_create(&owner, res, &pipe));
        ASSERT_EQ(0, ftp_pipe_open(pipe));
        EXPECT_EQ(PIPE_STATE_CONNECTING, pipe->state);
        EXPECT_EQ(FTP_ERR_CANNOT_OPEN, ftp_pipe_open(pipe));
    });
    ASSERT_TRUE(wait_for([&] { return pipe->state == PIPE_STATE_DOWNLOADING; }, 10s));
    on_engine([&] {
        const RANGE inside{5, 1};
        EXPECT_EQ(FTP_ERR_NEEDS_REST, ftp_pipe_change_range(pipe, &inside));
        EXPECT_EQ(0u, ftp_resource_accepts_rest(res));
        EXPECT_EQ(0, ftp_pipe_close(pipe));
    });
    std::this_thread::sleep_for(100ms);
    on_engine([&] { EXPECT_EQ(0, ftp_resource_destroy(&res)); });
}

TEST_F(FtpPipeE2E, UserAndPasswordOfTheUrlLogIn) {
    const std::string source = dir_.path() + "/file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes(100000, 17)));
    const std::string log = dir_.path() + "/fake.log";
    auto server = start_fake(source, log, "plain");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://bob:s%40cret@127.0.0.1:" + std::to_string(server->port()) + "/file.bin");
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
    server->stop();
    EXPECT_NE(std::string::npos, test_util::read_text(log).find("USER bob\nPASS s@cret\n"));
}

// Neither MDTM nor SIZE: the size comes from the 150 reply's "(... bytes)";
// further pipes resume with REST.
TEST_F(FtpPipeE2E, SizeFromTheTransferReply) {
    const std::string source = dir_.path() + "/file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes((1u << 20) + 4321, 16)));
    const std::string log = dir_.path() + "/fake.log";
    auto server = start_fake(source, log, "nosize");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.bin");
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    on_engine([&] {
        EXPECT_EQ((1u << 20) + 4321, data_manager_get_file_size(dm_.get()));
        EXPECT_EQ(1u, ftp_resource_accepts_rest(origin_));
    });
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
}

TEST_F(FtpPipeE2E, OtherPassiveAddressOfTheFakeIsNotUsed) {
    const std::string source = dir_.path() + "/file.bin";
    ASSERT_TRUE(test_util::write_file(source, random_bytes(300000, 14)));
    auto server = start_fake(source, dir_.path() + "/fake.log", "other_pasv");
    ASSERT_TRUE(server && server->ready());
    start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.bin");
    EXPECT_EQ(DM_STATUS_FINISHED, wait_done(60s));
    stop_task();
    EXPECT_EQ(sha1_of(source), sha1_of(folder_ + "got.bin"));
}

// Garbage, a stall and an early close: the origin carries the pipe's status,
// and what arrived whole before stays received.
class FtpMisbehavingE2E : public FtpPipeE2E {
  protected:
    void run(const std::string& mode, int32_t status, bool half_kept, std::chrono::seconds limit) {
        // (Other pipes may still finish the file from the stalling server: each of its transfers gives half.)
        const uint64_t size = 2u << 20;
        const std::string source = dir_.path() + "/file.bin";
        ASSERT_TRUE(test_util::write_file(source, random_bytes(size, 15)));
        auto server = start_fake(source, dir_.path() + "/fake.log", mode);
        ASSERT_TRUE(server && server->ready());
        start_task("ftp://127.0.0.1:" + std::to_string(server->port()) + "/file.bin");
        EXPECT_TRUE(wait_for([&] { return origin_ != nullptr && origin_->err_code == uint32_t(status); }, limit));
        on_engine([&] {
            if (mode != "stall") {
                EXPECT_EQ(DM_STATUS_RUNNING, data_manager_get_status(dm_.get()));
            }
            const RANGE first_half{0, static_cast<uint32_t>(size / 2 / kerneltest::kUnit)};
            EXPECT_EQ(half_kept ? 1 : 0, data_manager_range_is_received(dm_.get(), &first_half));
        });
        stop_task();
    }
};

TEST_F(FtpMisbehavingE2E, GarbageRepliesFillTheReplyBuffer) { run("garbage", FTP_ERR_REPLY_BUFFER, false, 20s); }

TEST_F(FtpMisbehavingE2E, EarlyCloseOfTheDataConnection) { run("close_early", FTP_ERR_CLOSED, true, 20s); }

TEST_F(FtpMisbehavingE2E, StallMidTransfer) { run("stall", FTP_ERR_CLOSED, true, 40s); }

}  // namespace
