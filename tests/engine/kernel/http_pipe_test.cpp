// The HTTP pipe against real servers on 127.0.0.1, driven as a task drives
// it: a data manager, a connect manager with the real protocols and a
// dispatcher on the engine thread. nginx serves ranges, keep-alive, redirect
// chains, cookies and HTTPS with a certificate the test makes; python serves
// what nginx cannot (no ranges, chunked and close-delimited bodies, broken
// replies). Every finished download's SHA-1 is the source's; every broken
// server ends in its status with the good data kept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/connect_manager.h"
#include "engine/kernel/data_buffer.h"
#include "engine/kernel/data_manager.h"
#include "engine/kernel/dispatcher.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/ftp_pipe.h"
#include "engine/kernel/http_pipe.h"
#include "engine/runtime/critical_error.h"
#include "platform/device_facts.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/http_test_util.h"
#include "engine/kernel/http_tls.h"
#include "engine/kernel/mini_http.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket.h"

namespace {

using namespace std::chrono_literals;
using enginetest::on_engine;

DISPATCHER* g_dispatcher = nullptr;
uint32_t g_freed_err = 0;  // error code of the last source the connect manager let go

// The task's part: a pipe that wants work goes to the dispatcher.
int32_t notify_dispatcher(DATA_PIPE* pipe) {
    return g_dispatcher != nullptr ? dispatcher_pipe_changed(g_dispatcher, pipe) : 0;
}

int32_t forget_resource(void* owner, RESOURCE* res) {
    if (res->err_code != 0) g_freed_err = res->err_code;
    return data_manager_on_resource_freed(static_cast<DATA_MANAGER*>(owner), res);
}

std::string sha1_of(const std::string& path) { return kerneltest::run_output("sha1sum < '" + path + "' | cut -c1-40"); }

// A python server of tests/fakes, on a port it picks.
class OddServer {
  public:
    OddServer(const std::string& root, const std::string& dir) {
        const std::string port_file = dir + "/odd.port";
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/http_odd_server.py";
            ::execl("/usr/bin/python3", "python3", script.c_str(), root.c_str(), port_file.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            const std::string text = test_util::read_text(port_file);
            if (!text.empty()) port_ = static_cast<uint16_t>(std::stoi(text));
            if (port_ == 0) std::this_thread::sleep_for(25ms);
        }
    }
    ~OddServer() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// `python3 -m http.server`: no ranges, one stream from 0.
class PlainPythonServer {
  public:
    explicit PlainPythonServer(const std::string& root) {
        port_ = static_cast<uint16_t>(test_util::free_port());
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string port = std::to_string(port_);
            ::execl("/usr/bin/python3", "python3", "-m", "http.server", port.c_str(), "--bind", "127.0.0.1",
                    "--directory", root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 400; ++i) {
            const int fd = httptest::Nginx::connect_to(port_);
            if (fd >= 0) {
                ::close(fd);
                ready_ = true;
                break;
            }
            std::this_thread::sleep_for(25ms);
        }
    }
    ~PlainPythonServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool ready() const { return ready_; }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    bool ready_ = false;
};

struct Outcome {
    uint32_t status = 0;     // the data manager's
    uint32_t err = 0;        // the first error of the origin source
    uint64_t received = 0;   // bytes received by the data manager
    uint64_t file_size = 0;  // as learned
};

class HttpPipeE2E : public enginetest::EngineTest {
  protected:
    HttpPipeE2E() {
        engine_init_ = [](void*) { return socket_module_init(); };
        engine_uninit_ = [](void*) { return socket_module_uninit(); };
    }
    void before_start() override {
        kerneltest::start_file_modules();
        pw_set_network_type(PW_NET_TYPE_WIFI);
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, connect_manager_module_init());
        ASSERT_EQ(0, dispatcher_module_init());
        ASSERT_EQ(0, http_pipe_module_init());
        ASSERT_EQ(0, ftp_pipe_module_init());
        ASSERT_EQ(0, mini_http_module_init());
        pipe_interface_get_p2sp_ops()->notify_dispatch = notify_dispatcher;
        g_freed_err = 0;
    }
    void after_stop() override {
        mini_http_module_uninit();
        ftp_pipe_module_uninit();
        http_pipe_module_uninit();
        dispatcher_module_uninit();
        connect_manager_module_uninit();
        data_manager_module_uninit();
        pw_set_network_type(PW_NET_TYPE_NONE);
        kerneltest::stop_file_modules();
    }

    // Writes the source file into <dir>/www (made) and returns its path.
    std::string make_source(const std::string& www, const std::string& name, uint64_t size) {
        std::filesystem::create_directories(www);
        const std::string path = www + "/" + name;
        EXPECT_TRUE(test_util::write_file(path, kerneltest::pattern(size)));
        return path;
    }

    // Trusts the certificates of ca_file from now on.
    void trust(const std::string& ca_file) {
        on_engine([&] {
            http_tls_module_uninit();
            settings_set_str(HTTP_TLS_CA_FILE_KEY, ca_file.c_str());
            ASSERT_EQ(0, http_tls_module_init());
        });
    }

    // Downloads url as name into <dir>/download/ through the connect manager
    // and dispatcher until the data side finishes, the origin fails (when
    // stop_on_error) or the time is up. cookie: the task's cookie text.
    Outcome download(const std::string& url, const std::string& name, std::chrono::seconds limit,
                     bool stop_on_error = false, const std::string& cookie = "") {
        folder_ = dir_.path() + "/download/";
        std::filesystem::create_directories(folder_);
        name_ = name;
        g_freed_err = 0;
        auto dm = std::make_unique<DATA_MANAGER>();
        CONNECT_MANAGER cm{};
        DISPATCHER d{};
        RESOURCE* origin = nullptr;
        on_engine([&] {
            ASSERT_EQ(0, data_manager_init(dm.get(), nullptr));
            ASSERT_EQ(0, data_manager_set_file_and_urls(dm.get(), name.c_str(), folder_.c_str(), url.c_str(), nullptr));
            data_manager_set_no_file_info(dm.get());
            ASSERT_EQ(0, connect_manager_init_p2sp(&cm, dm.get(), forget_resource));
            DISPATCHER_DATA_OPS ops{};
            data_manager_get_dispatcher_ops(dm.get(), &ops);
            ASSERT_EQ(0, dispatcher_init(&d, &ops, &cm));
            g_dispatcher = &d;
            ASSERT_EQ(0, connect_manager_add_origin_res(&cm, -1, url.c_str(), static_cast<uint32_t>(url.size()),
                                                        nullptr, 0, &origin));
            if (!cookie.empty())
                http_resource_set_cookie(reinterpret_cast<HTTP_RESOURCE*>(origin), cookie.c_str(),
                                         static_cast<uint32_t>(cookie.size()));
            data_manager_set_origin_res(dm.get(), origin);
            ASSERT_EQ(0, dispatcher_start(&d));
        });
        Outcome out;
        out.status = DM_STATUS_RUNNING;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.status == DM_STATUS_RUNNING && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            on_engine([&] {
                out.status = data_manager_get_status(dm.get());
                if (out.err == 0 && origin != nullptr && g_freed_err == 0) out.err = origin->err_code;
                if (out.err == 0) out.err = g_freed_err;
                out.received = data_manager_get_received_size(dm.get());
                out.file_size = data_manager_get_file_size(dm.get());
                if (stop_on_error && out.err != 0) out.status = 0;
            });
        }
        if (out.status == 0) out.status = DM_STATUS_RUNNING;
        // What arrived is written before the stop.
        kerneltest::wait_engine([&] { return data_manager_get_written_size(dm.get()) >= out.received; }, 3s);
        on_engine([&] {
            dispatcher_stop(&d);
            g_dispatcher = nullptr;
            connect_manager_uninit(&cm);
            data_manager_uninit(dm.get());
        });
        EXPECT_TRUE(kerneltest::wait_engine([&] { return dm->stopped == 0; }, 20s));
        on_engine([&] { dispatcher_uninit(&d); });
        return out;
    }

    std::string downloaded() const { return folder_ + name_; }

    // The temporary file of an unfinished download.
    std::string temporary() const {
        for (const auto& e : std::filesystem::directory_iterator(folder_)) {
            const std::string p = e.path().string();
            if (p.size() > 3 && p.compare(p.size() - 3, 3, ".vx") == 0) return p;
        }
        return "";
    }

    std::string folder_;
    std::string name_;
};

// ---- nginx ----

TEST_F(HttpPipeE2E, NginxRangesOverKeptAliveConnections) {
    const std::string dir = dir_.path() + "/nginx";
    const std::string source = make_source(dir + "/www", "movie.bin", (5ull << 20) + 777);
    httptest::Nginx nginx(dir, "limit_rate 1m;\naccess_log " + dir + "/requests.log requests;",
                          "log_format requests '$connection';");
    ASSERT_TRUE(nginx.ready());
    const Outcome out = download("http://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.bin", "movie.bin", 60s);
    ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
    EXPECT_EQ((5ull << 20) + 777, out.file_size);
    EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));
    // Connections that carried a request (a pipe opened ahead of work that
    // got none never sends one), and the requests: some carried more than one.
    std::this_thread::sleep_for(300ms);  // nginx logs a request cut off once it notices
    std::istringstream log(test_util::read_text(dir + "/requests.log"));
    std::set<std::string> connections;
    size_t requests = 0;
    for (std::string line; std::getline(log, line); ++requests) connections.insert(line);
    EXPECT_GT(requests, connections.size());
}

// Units per receive outside what one buffer can hold are brought within it
// (the pool never gives a buffer above its largest class, and a pipe asking
// for one used to wait for ever); every value still downloads the file.
TEST_F(HttpPipeE2E, ReceiveRangesSettingIsKeptWithinTheBufferClasses) {
    const std::string dir = dir_.path() + "/nginx";
    const std::string source = make_source(dir + "/www", "movie.bin", (3ull << 20) + 321);
    httptest::Nginx nginx(dir);
    ASSERT_TRUE(nginx.ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/movie.bin";
    uint32_t most = 0;
    on_engine([&] { most = data_buffer_max_units(); });
    ASSERT_GE(most, 2u);
    struct Case {
        int32_t setting;
        uint32_t used;
    };
    const Case cases[] = {{64, most}, {1000000, most}, {int32_t(most), most}, {2, 2}, {0, 1}, {-7, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        uint32_t used = 0;
        on_engine([&] {
            settings_set_int(HTTP_PIPE_RECEIVE_RANGES_KEY, c.setting);
            http_pipe_module_uninit();
            ASSERT_EQ(0, http_pipe_module_init());
            used = http_pipe_get_receive_ranges_number();
        });
        EXPECT_EQ(c.used, used);
        const Outcome out = download(url, "movie.bin", 60s);
        ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
        EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));
        std::filesystem::remove_all(folder_);
    }
}

TEST_F(HttpPipeE2E, RedirectChainIsFollowedAndLoopsStop) {
    const std::string dir = dir_.path() + "/nginx";
    const std::string source = make_source(dir + "/www", "file.bin", (1ull << 20) + 5);
    httptest::Nginx nginx(dir,
                          "location = /a { return 302 /b; }\n"
                          "location = /b { return 301 /c/file.bin; }\n"
                          "location /c/ { alias " +
                              dir +
                              "/www/; }\n"
                              "location = /loop { return 302 /loop; }");
    ASSERT_TRUE(nginx.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
    Outcome out = download(base + "/a", "file.bin", 60s);
    ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
    EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));

    out = download(base + "/loop", "loop.bin", 30s, true);
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_BAD_REDIRECT), out.err);
}

TEST_F(HttpPipeE2E, RedirectToFtpIsHandedToTheTask) {
    const std::string dir = dir_.path() + "/nginx";
    make_source(dir + "/www", "x", 1);
    httptest::Nginx nginx(dir, "location = /get { return 302 ftp://127.0.0.1:2121/pub/file.bin; }");
    ASSERT_TRUE(nginx.ready());
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/get";
    folder_ = dir_.path() + "/download/";
    std::filesystem::create_directories(folder_);
    auto dm = std::make_unique<DATA_MANAGER>();
    CONNECT_MANAGER cm{};
    DISPATCHER d{};
    RESOURCE* origin = nullptr;
    on_engine([&] {
        ASSERT_EQ(0, data_manager_init(dm.get(), nullptr));
        ASSERT_EQ(0, data_manager_set_file_and_urls(dm.get(), "file.bin", folder_.c_str(), url.c_str(), nullptr));
        data_manager_set_no_file_info(dm.get());
        ASSERT_EQ(0, connect_manager_init_p2sp(&cm, dm.get(), forget_resource));
        DISPATCHER_DATA_OPS ops{};
        data_manager_get_dispatcher_ops(dm.get(), &ops);
        ASSERT_EQ(0, dispatcher_init(&d, &ops, &cm));
        g_dispatcher = &d;
        ASSERT_EQ(0, connect_manager_add_origin_res(&cm, -1, url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0,
                                                    &origin));
        data_manager_set_origin_res(dm.get(), origin);
        ASSERT_EQ(0, dispatcher_start(&d));
    });
    const std::string ftp = "ftp://127.0.0.1:2121/pub/file.bin";
    uint32_t err = 0;
    const char* origin_url = nullptr;
    EXPECT_TRUE(kerneltest::wait_engine(
        [&] {
            if (err == 0) err = origin->err_code != 0 ? origin->err_code : g_freed_err;
            return err != 0;
        },
        20s));
    // The FTP address is the task's origin now (its FTP pipe then fails: no server there).
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_FTP_REDIRECT), err);
    on_engine([&] {
        data_manager_get_origin_url(dm.get(), &origin_url);
        EXPECT_STREQ(ftp.c_str(), origin_url);
        dispatcher_stop(&d);
        g_dispatcher = nullptr;
        connect_manager_uninit(&cm);
        data_manager_uninit(dm.get());
    });
    EXPECT_TRUE(kerneltest::wait_engine([&] { return dm->stopped == 0; }, 20s));
    on_engine([&] { dispatcher_uninit(&d); });
}

// The first server wants the task's cookie and the URL's credentials and
// redirects to another host name (localhost), which refuses any cookie or
// credentials: the download finishes only when neither followed.
TEST_F(HttpPipeE2E, CookieAndCredentialsStayWithTheirHost) {
    const std::string dir_b = dir_.path() + "/b";
    const std::string source = make_source(dir_b + "/www", "file.bin", (1ull << 20) + 99);
    httptest::Nginx b(dir_b,
                      "location /file.bin { if ($http_cookie) { return 403; } "
                      "if ($http_authorization) { return 403; } }");
    ASSERT_TRUE(b.ready());
    const std::string dir_a = dir_.path() + "/a";
    make_source(dir_a + "/www", "x", 1);
    httptest::Nginx a(dir_a,
                      "location = /go { if ($http_cookie !~ \"sid=1\") { return 403; } "
                      "if ($http_authorization = \"\") { return 401; } "
                      "add_header Set-Cookie \"b=2\" always; return 302 http://localhost:" +
                          std::to_string(b.port()) + "/file.bin; }");
    ASSERT_TRUE(a.ready());
    const Outcome out = download("http://user:secret@127.0.0.1:" + std::to_string(a.port()) + "/go", "file.bin", 60s,
                                 false, "Cookie: sid=1");
    ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
    EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));
}

// ---- HTTPS ----

struct Cert {
    std::string cert, key;
};

Cert make_cert(const std::string& dir, const std::string& name, const std::string& san) {
    Cert c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout '" +
                            c.key + "' -out '" + c.cert + "' -addext 'subjectAltName=" + san + "' 2>/dev/null";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return c;
}

TEST_F(HttpPipeE2E, HttpsWithTheTrustedCertificateAndNotWithAWrongName) {
    const std::string dir = dir_.path() + "/tls";
    const std::string source = make_source(dir + "/www", "movie.bin", (3ull << 20) + 1234);
    const Cert good = make_cert(dir, "good", "IP:127.0.0.1");
    const Cert wrong = make_cert(dir, "wrong", "DNS:other.invalid");
    const int good_port = test_util::free_port();
    const int wrong_port = test_util::free_port();
    httptest::Nginx nginx(dir, "listen 127.0.0.1:" + std::to_string(good_port) + " ssl;\n" + "ssl_certificate " +
                                   good.cert + ";\nssl_certificate_key " + good.key + ";\n");
    ASSERT_TRUE(nginx.ready());
    const std::string dir2 = dir_.path() + "/tls2";
    std::filesystem::create_directories(dir2 + "/www");
    std::filesystem::copy_file(source, dir2 + "/www/movie.bin");
    httptest::Nginx nginx2(dir2, "listen 127.0.0.1:" + std::to_string(wrong_port) + " ssl;\n" + "ssl_certificate " +
                                     wrong.cert + ";\nssl_certificate_key " + wrong.key + ";\n");
    ASSERT_TRUE(nginx2.ready());
    // Both certificates are trusted; only the first names the host.
    const std::string bundle = dir + "/ca.pem";
    test_util::write_file(bundle, test_util::read_text(good.cert) + test_util::read_text(wrong.cert));
    trust(bundle);
    Outcome out = download("https://127.0.0.1:" + std::to_string(good_port) + "/movie.bin", "movie.bin", 60s);
    ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
    EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));

    out = download("https://127.0.0.1:" + std::to_string(wrong_port) + "/movie.bin", "wrong.bin", 30s, true);
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_TLS_HOST_MISMATCH), out.err);
    EXPECT_EQ(0u, out.received);
}

TEST_F(HttpPipeE2E, HttpsWithoutTrustFails) {
    const std::string dir = dir_.path() + "/tls";
    make_source(dir + "/www", "movie.bin", 100000);
    const Cert good = make_cert(dir, "good", "IP:127.0.0.1");
    const int port = test_util::free_port();
    httptest::Nginx nginx(dir, "listen 127.0.0.1:" + std::to_string(port) + " ssl;\n" + "ssl_certificate " + good.cert +
                                   ";\nssl_certificate_key " + good.key + ";\n");
    ASSERT_TRUE(nginx.ready());
    const Outcome out = download("https://127.0.0.1:" + std::to_string(port) + "/movie.bin", "m.bin", 30s, true);
    EXPECT_EQ(static_cast<uint32_t>(HTTP_ERR_TLS_SELF_SIGNED), out.err);
}

// ---- servers without ranges, chunked and close-delimited bodies ----

TEST_F(HttpPipeE2E, PythonHttpServerWithoutRangesGivesOneStream) {
    const std::string root = dir_.path() + "/py";
    const std::string source = make_source(root, "movie.bin", (4ull << 20) + 3);
    PlainPythonServer server(root);
    ASSERT_TRUE(server.ready());
    const Outcome out = download("http://127.0.0.1:" + std::to_string(server.port()) + "/movie.bin", "movie.bin", 60s);
    ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
    EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));
}

TEST_F(HttpPipeE2E, ChunkedAndCloseDelimitedBodies) {
    const std::string root = dir_.path() + "/odd";
    const std::string source = make_source(root, "movie.bin", (2ull << 20) + 4321);
    OddServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    for (const char* mode : {"chunked", "close"}) {
        SCOPED_TRACE(mode);
        const std::string name = std::string(mode) + ".bin";
        const Outcome out =
            download("http://127.0.0.1:" + std::to_string(server.port()) + "/" + mode + "/movie.bin", name, 60s);
        ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
        EXPECT_EQ((2ull << 20) + 4321, out.file_size);
        EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));
    }
}

// ---- broken servers ----

TEST_F(HttpPipeE2E, BrokenRepliesEndInTheirStatus) {
    const std::string root = dir_.path() + "/odd";
    make_source(root, "movie.bin", 1ull << 20);
    OddServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    const struct {
        const char* path;
        int32_t err;
    } cases[] = {
        {"/garbage", HTTP_ERR_HEAD_OVERFLOW},     {"/longhead", HTTP_ERR_HEAD_OVERFLOW},
        {"/badstatus", HTTP_ERR_BAD_STATUS_LINE}, {"/badchunk", HTTP_ERR_BAD_CHUNK},
        {"/bigchunk", HTTP_ERR_BAD_CHUNK},        {"/mismatch", HTTP_ERR_BAD_FILE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Outcome out = download("http://127.0.0.1:" + std::to_string(server.port()) + c.path + "/movie.bin",
                                     std::string("f") + std::to_string(c.err) + ".bin", 30s, true);
        EXPECT_EQ(static_cast<uint32_t>(c.err), out.err);
    }
}

// Cellular through the carrier's WAP proxy, which is the odd server on port:
// it takes the requests in absolute form.
void through_carrier_proxy(uint16_t port) {
    device_facts_set_wap_proxy_probe("127.0.0.1");
    device_facts_set_wap_proxy_other("127.0.0.1");
    device_facts_set_wap_proxy_port(port);
    pw_clear_wap_proxy();
    pw_set_network_type(PW_NET_TYPE_CELLULAR | PW_NET_TYPE_WAP_PROXY);
}

void back_on_wifi() {
    pw_clear_wap_proxy();
    pw_set_network_type(PW_NET_TYPE_WIFI);
}

// Through the carrier's WAP proxy a gateway page in place of the file is
// dropped and the request sent once more on the same connection; the file
// comes whole.
TEST_F(HttpPipeE2E, CarrierGatewayPagesAreDroppedAndTheRequestSentAgain) {
    const std::string root = dir_.path() + "/odd";
    const std::string source = make_source(root, "movie.bin", (1ull << 20) + 99);
    OddServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    through_carrier_proxy(server.port());
    // the host and port of the link are only named in the requests
    const Outcome out = download("http://files.example.invalid:8080/wapfirst/movie.bin", "wap.bin", 60s);
    back_on_wifi();
    ASSERT_EQ(DM_STATUS_FINISHED, out.status) << out.err;
    EXPECT_EQ(sha1_of(source), sha1_of(downloaded()));
}

// The 32nd carrier 403 page in a row tells the engine that the carrier
// blocks it; any other reply starts the count again.
TEST_F(HttpPipeE2E, ThirtyTwoCarrier403PagesInARowSetTheCriticalError) {
    const std::string root = dir_.path() + "/odd";
    make_source(root, "small.bin", 5000);
    OddServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    const std::string base = "http://files.example.invalid:8080";
    through_carrier_proxy(server.port());
    int n = 0;
    auto refused = [&](int times) {
        for (int i = 0; i < times; ++i) {
            const Outcome out = download(base + "/wap403/small.bin", "r" + std::to_string(++n) + ".bin", 30s, true);
            EXPECT_EQ(403u, out.err);
        }
    };
    refused(31);
    EXPECT_EQ(0, oz_get_critical_error());
    const Outcome fetched = download(base + "/wapfirst/small.bin", "ok.bin", 30s);
    EXPECT_EQ(DM_STATUS_FINISHED, fetched.status) << fetched.err;
    refused(31);
    EXPECT_EQ(0, oz_get_critical_error());
    refused(1);
    EXPECT_EQ(1728, oz_get_critical_error());
    oz_set_critical_error(0);
    back_on_wifi();
}

TEST_F(HttpPipeE2E, EarlyCloseKeepsTheGoodRanges) {
    const std::string root = dir_.path() + "/odd";
    const uint64_t size = 1ull << 20;
    const std::string source = make_source(root, "movie.bin", size);
    OddServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    const Outcome out =
        download("http://127.0.0.1:" + std::to_string(server.port()) + "/early/movie.bin", "early.bin", 30s, true);
    EXPECT_EQ(static_cast<uint32_t>(ERR_PEER_CLOSED), out.err);
    EXPECT_EQ(size, out.file_size);
    EXPECT_GE(out.received, size / 2 - kerneltest::kUnit);
    EXPECT_LE(out.received, size / 2);
    // What was kept is the source's.
    const std::string tmp = temporary();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(kerneltest::run_output("head -c " + std::to_string(out.received) + " '" + source + "' | sha1sum"),
              kerneltest::run_output("head -c " + std::to_string(out.received) + " '" + tmp + "' | sha1sum"));
}

TEST_F(HttpPipeE2E, StallMidBodyTimesOutWithTheGoodRangesKept) {
    const std::string root = dir_.path() + "/odd";
    const uint64_t size = 1ull << 20;
    const std::string source = make_source(root, "movie.bin", size);
    OddServer server(root, dir_.path());
    ASSERT_NE(0, server.port());
    const Outcome out =
        download("http://127.0.0.1:" + std::to_string(server.port()) + "/stall/movie.bin", "stall.bin", 60s, true);
    EXPECT_EQ(static_cast<uint32_t>(MSG_CODE_TIMEOUT), out.err);
    EXPECT_GE(out.received, size / 2 - kerneltest::kUnit);
    const std::string tmp = temporary();
    ASSERT_FALSE(tmp.empty());
    EXPECT_EQ(kerneltest::run_output("head -c " + std::to_string(out.received) + " '" + source + "' | sha1sum"),
              kerneltest::run_output("head -c " + std::to_string(out.received) + " '" + tmp + "' | sha1sum"));
}

}  // namespace
