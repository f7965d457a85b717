// The command-line program given http, https and ftp links of every awkward
// shape against real servers on 127.0.0.1 (nginx, python's http.server, a
// chunked and close-ended server, vsftpd): escaped and raw non-ASCII paths,
// escaped credentials, empty files, bodies of unknown length, 308 and
// relative redirects, and the definite refusals (404, 401, 403, a redirect
// loop, certificates that do not verify, FTP 550 and 530), which end the
// download within seconds. Each case checks the outcome, the SHA-1 of the
// file, and for a refusal the time it took and the reason given.
#include <signal.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/kernel/http_test_util.h"
#include "tools/nimbera_run.h"

namespace {

using namespace std::chrono_literals;

// A refusal of a task's only source ends the download within this time
// (engine start and stop included).
constexpr auto kRefusalLimit = 10s;

using nimbera_run::exists;
using nimbera_run::Result;
using nimbera_run::sha1_of;
using nimbera_run::text_of;
using nimbera_run::write_random;

// Runs the program in cwd with the environment additions env ("NAME=value"),
// its output in files under tmp; tick(pid) every 50 ms; killed after limit.
Result run(const std::string& tmp, const std::string& cwd, const std::vector<std::string>& args,
           const std::vector<std::string>& env, std::chrono::milliseconds limit,
           const std::function<void(pid_t)>& tick = nullptr) {
    return nimbera_run::run_binary(
        nimbera_run::kBinary, tmp, cwd, args, env, limit,
        tick ? [&](pid_t pid, const std::string&) { tick(pid); } : std::function<void(pid_t, const std::string&)>());
}

// A server process of the test, killed at the end.
class Server {
  public:
    explicit Server(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Server() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

  private:
    pid_t pid_ = -1;
};

// Waits for a server to take connections on port.
bool wait_port(int port) {
    for (int i = 0; i < 400; ++i) {
        const int fd = httptest::Nginx::connect_to(static_cast<uint16_t>(port));
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// The odd server's port, once it wrote it.
int read_port_file(const std::string& file) {
    for (int i = 0; i < 400; ++i) {
        const std::string text = test_util::read_text(file);
        if (!text.empty()) return std::stoi(text);
        std::this_thread::sleep_for(25ms);
    }
    return 0;
}

// One link of a table: a download whose file must equal source (saved under
// saved_as), or, with source empty, a refusal whose message names one of
// reasons.
struct LinkCase {
    std::string name;
    std::string link;
    std::string source;
    std::string saved_as;
    std::vector<std::string> reasons;
};

class NimberaLinks : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"nimbera_links_test"};
    std::vector<std::string> env;

    // Each case in a fresh download folder with a fresh task list.
    void run_table(const std::vector<LinkCase>& cases) {
        int n = 0;
        for (const LinkCase& c : cases) {
            SCOPED_TRACE(c.name + ": " + c.link);
            const std::string dir = tmp.path() + "/case" + std::to_string(++n);
            const std::string dl = dir + "/dl";
            ASSERT_TRUE(std::filesystem::create_directories(dl));
            const bool refusal = c.source.empty();
            const Result r = run(dir, dl, {"--data-dir", dir + "/data", c.link}, env, refusal ? 60000ms : 120000ms);
            if (!refusal) {
                EXPECT_EQ(0, r.status) << r.out << r.err;
                EXPECT_EQ(sha1_of(c.source), sha1_of(dl + "/" + c.saved_as)) << c.saved_as;
                EXPECT_FALSE(exists(dl + "/" + c.saved_as + ".vx"));
                EXPECT_FALSE(exists(dl + "/" + c.saved_as + ".vx.cfg"));
                continue;
            }
            EXPECT_EQ(1, r.status) << r.out << r.err;
            EXPECT_LT(r.took, kRefusalLimit) << r.err;
            bool named = false;
            for (const std::string& reason : c.reasons) named = named || r.err.find(reason) != std::string::npos;
            EXPECT_TRUE(named) << r.err;
            EXPECT_EQ(std::string::npos, r.err.find("not a valid link")) << r.err;
        }
    }
};

struct Cert {
    std::string cert, key;
};

// A key and a certificate for san, signed by the CA (ca empty: self-signed).
Cert make_cert(const std::string& dir, const std::string& name, const std::string& san, const Cert* ca) {
    Cert c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    std::string cmd;
    if (ca == nullptr) {
        cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout '" + c.key +
              "' -out '" + c.cert + "' -addext 'subjectAltName=" + san + "' 2>/dev/null";
    } else {
        const std::string csr = dir + "/" + name + ".csr";
        const std::string ext = dir + "/" + name + ".ext";
        EXPECT_TRUE(test_util::write_file(ext, "subjectAltName=" + san + "\n"));
        cmd = "openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout '" + c.key + "' -out '" + csr +
              "' 2>/dev/null && openssl x509 -req -days 2 -in '" + csr + "' -CA '" + ca->cert + "' -CAkey '" + ca->key +
              "' -CAcreateserial -extfile '" + ext + "' -out '" + c.cert + "' 2>/dev/null";
    }
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return c;
}

// A CA certificate (basic constraints CA:TRUE) that signs the others.
Cert make_ca(const std::string& dir, const std::string& name) {
    Cert c{dir + "/" + name + ".crt", dir + "/" + name + ".key"};
    const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=" + name + " -keyout '" +
                            c.key + "' -out '" + c.cert + "' -addext 'basicConstraints=critical,CA:TRUE' " +
                            "-addext 'keyUsage=critical,keyCertSign,cRLSign' 2>/dev/null";
    EXPECT_EQ(0, std::system(cmd.c_str()));
    return c;
}

const char kUtf8Name[] = "\xC3\xBCn\xC3\xAF.bin";  // "ünï.bin"

TEST_F(NimberaLinks, HttpLinksOfEveryShapeDownloadOrAreRefusedAtOnceE2E) {
    // nginx: the files, a password-protected folder, refusals and redirects
    const std::string root = tmp.path() + "/nginx";
    const std::string www = root + "/www";
    ASSERT_TRUE(std::filesystem::create_directories(www + "/files"));
    ASSERT_TRUE(std::filesystem::create_directories(www + "/auth"));
    write_random(www + "/a b.bin", 300000, 1);
    write_random(www + "/" + kUtf8Name, 200001, 2);
    write_random(www + "/plain.bin", 150000, 3);
    write_random(www + "/files/x.bin", 100003, 4);
    write_random(www + "/auth/x.bin", 70000, 5);
    ASSERT_TRUE(test_util::write_file(www + "/empty.bin", std::string()));
    // user "us@er", password "p:ss" (escaped in the link)
    const std::string hash = test_util::capture("openssl passwd -apr1 'p:ss'");
    ASSERT_FALSE(hash.empty());
    ASSERT_TRUE(test_util::write_file(root + "/htpasswd", "us@er:" + hash));
    httptest::Nginx nginx(root, "    location /auth/ { auth_basic \"files\"; auth_basic_user_file " + root +
                                    "/htpasswd; }\n"
                                    "    location = /forbidden.bin { return 403; }\n"
                                    "    location = /loop { return 302 /loop; }\n"
                                    "    location = /perm { return 308 /plain.bin; }\n"
                                    "    location = /rel/dir/go { return 302 \"../../files/x.bin\"; }\n");
    ASSERT_TRUE(nginx.ready());
    const std::string n = "http://127.0.0.1:" + std::to_string(nginx.port());

    // python's http.server
    const std::string py_root = tmp.path() + "/py";
    ASSERT_TRUE(std::filesystem::create_directories(py_root));
    write_random(py_root + "/a b.bin", 250000, 6);
    ASSERT_TRUE(test_util::write_file(py_root + "/empty.bin", std::string()));
    const int py_port = test_util::free_port();
    Server py({"/usr/bin/python3", "-m", "http.server", std::to_string(py_port), "--bind", "127.0.0.1", "--directory",
               py_root});
    ASSERT_TRUE(wait_port(py_port));
    const std::string p = "http://127.0.0.1:" + std::to_string(py_port);

    // the chunked and close-ended server
    const std::string odd_root = tmp.path() + "/odd";
    ASSERT_TRUE(std::filesystem::create_directories(odd_root));
    write_random(odd_root + "/c.bin", 400009, 7);
    ASSERT_TRUE(test_util::write_file(odd_root + "/empty.bin", std::string()));
    Server odd({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/http_odd_server.py", odd_root,
                tmp.path() + "/odd.port"});
    const int odd_port = read_port_file(tmp.path() + "/odd.port");
    ASSERT_GT(odd_port, 0);
    const std::string o = "http://127.0.0.1:" + std::to_string(odd_port);

    const std::vector<std::string> http404 = {"HTTP 404"};
    run_table({
        {"escaped blank", n + "/a%20b.bin", www + "/a b.bin", "a b.bin", {}},
        {"escaped UTF-8 name", n + "/%C3%BCn%C3%AF.bin", www + "/" + kUtf8Name, kUtf8Name, {}},
        {"raw UTF-8 name", n + "/" + kUtf8Name, www + "/" + kUtf8Name, kUtf8Name, {}},
        {"escape only in the query", n + "/plain.bin?v=a%20b", www + "/plain.bin", "plain.bin", {}},
        {"absolute host name",
         "http://localhost.:" + std::to_string(nginx.port()) + "/plain.bin",
         www + "/plain.bin",
         "plain.bin",
         {}},
        {"escaped user information",
         "http://us%40er:p%3Ass@127.0.0.1:" + std::to_string(nginx.port()) + "/auth/x.bin",
         www + "/auth/x.bin",
         "x.bin",
         {}},
        {"empty file", n + "/empty.bin", www + "/empty.bin", "empty.bin", {}},
        // a link without a name of its own: its name, the target's extension
        {"308", n + "/perm", www + "/plain.bin", "perm.bin", {}},
        {"relative Location with dot segments", n + "/rel/dir/go", www + "/files/x.bin", "go.bin", {}},
        {"http.server: escaped blank", p + "/a%20b.bin", py_root + "/a b.bin", "a b.bin", {}},
        {"http.server: empty file", p + "/empty.bin", py_root + "/empty.bin", "empty.bin", {}},
        {"chunked without length", o + "/chunked/c.bin", odd_root + "/c.bin", "c.bin", {}},
        {"chunked with extensions and a trailer", o + "/extchunked/c.bin", odd_root + "/c.bin", "c.bin", {}},
        {"slow chunked stream", o + "/slowchunked/c.bin", odd_root + "/c.bin", "c.bin", {}},
        {"chunked empty file", o + "/chunked/empty.bin", odd_root + "/empty.bin", "empty.bin", {}},
        {"close-ended empty file", o + "/close/empty.bin", odd_root + "/empty.bin", "empty.bin", {}},
        {"404", n + "/missing.bin", "", "", http404},
        {"404 of an escaped name", n + "/no%20such.bin", "", "", http404},
        {"401", n + "/auth/x.bin", "", "", {"HTTP 401"}},
        {"401 for a wrong password",
         "http://us%40er:wrong@127.0.0.1:" + std::to_string(nginx.port()) + "/auth/x.bin",
         "",
         "",
         {"HTTP 401"}},
        {"403", n + "/forbidden.bin", "", "", {"HTTP 403"}},
        {"redirect loop", n + "/loop", "", "", {"9237", "redirect"}},
        {"http.server: 404", p + "/missing.bin", "", "", http404},
        {"Content-Length past 64 bits", o + "/bigclen/c.bin", "", "", {"9247", "length"}},
    });
}

TEST_F(NimberaLinks, HttpsCertificatesThatDoNotVerifyAreRefusedAtOnceE2E) {
    const std::string dir = tmp.path() + "/tls";
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/www"));
    write_random(dir + "/www/movie.bin", 300007, 9);
    const Cert ca = make_ca(dir, "trusted-ca");
    const Cert other_ca = make_ca(dir, "unknown-ca");
    struct Site {
        Cert cert;
        int port;
        std::unique_ptr<httptest::Nginx> nginx;
    };
    std::vector<Site> sites;
    for (const auto& [name, san, signer] :
         std::vector<std::tuple<std::string, std::string, const Cert*>>{{"good", "IP:127.0.0.1", &ca},
                                                                        {"unknown-issuer", "IP:127.0.0.1", &other_ca},
                                                                        {"wrong-host", "DNS:other.invalid", &ca},
                                                                        {"self-signed", "IP:127.0.0.1", nullptr}}) {
        Site s{make_cert(dir, name, san, signer), test_util::free_port(), nullptr};
        const std::string site_dir = dir + "/" + name;
        ASSERT_TRUE(std::filesystem::create_directories(site_dir + "/www"));
        std::filesystem::copy_file(dir + "/www/movie.bin", site_dir + "/www/movie.bin");
        s.nginx = std::make_unique<httptest::Nginx>(site_dir, "listen 127.0.0.1:" + std::to_string(s.port) +
                                                                  " ssl;\nssl_certificate " + s.cert.cert +
                                                                  ";\nssl_certificate_key " + s.cert.key + ";\n");
        ASSERT_TRUE(s.nginx->ready()) << name;
        sites.push_back(std::move(s));
    }
    // The program trusts the test's CA alone (OpenSSL's default trust store).
    env = {"SSL_CERT_FILE=" + ca.cert, "SSL_CERT_DIR=" + dir + "/none"};
    auto url = [&](size_t i) { return "https://127.0.0.1:" + std::to_string(sites[i].port) + "/movie.bin"; };
    run_table({
        {"trusted certificate", url(0), dir + "/www/movie.bin", "movie.bin", {}},
        {"unknown issuer", url(1), "", "", {"9264", "unknown issuer"}},
        {"wrong host name", url(2), "", "", {"9265", "host"}},
        {"self-signed", url(3), "", "", {"9266", "self-signed"}},
    });
}

// vsftpd runs without chroot here: the links carry the folder's absolute path.
std::string vsftpd_conf(const std::string& dir, int port, const std::string& extra) {
    return "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
           "\nwrite_enable=NO\nanon_root=" + dir +
           "\nno_anon_password=YES\nrun_as_launching_user=YES\npasv_enable=YES\nseccomp_sandbox=NO\n"
           "background=NO\nconnect_from_port_20=NO\nsecure_chroot_dir=" +
           dir + "\n" + extra;
}

TEST_F(NimberaLinks, FtpLinksOfEveryShapeDownloadOrAreRefusedAtOnceE2E) {
    const std::string root = tmp.path() + "/ftp";
    ASSERT_TRUE(std::filesystem::create_directories(root + "/pub dir"));
    write_random(root + "/a b.bin", 300000, 11);
    write_random(root + "/" + kUtf8Name, 200003, 12);
    write_random(root + "/pub dir/plain.bin", 150001, 13);
    ASSERT_TRUE(test_util::write_file(root + "/empty.bin", std::string()));
    const int port = test_util::free_port();
    ASSERT_TRUE(test_util::write_file(root + "/vsftpd.conf",
                                      vsftpd_conf(root, port, "anonymous_enable=YES\nlocal_enable=NO\n")));
    Server ftp({"/usr/sbin/vsftpd", root + "/vsftpd.conf"});
    ASSERT_TRUE(wait_port(port));
    // a server that lets nobody in
    const std::string closed_root = tmp.path() + "/ftp_closed";
    ASSERT_TRUE(std::filesystem::create_directories(closed_root));
    const int closed_port = test_util::free_port();
    ASSERT_TRUE(test_util::write_file(
        closed_root + "/vsftpd.conf",
        vsftpd_conf(closed_root, closed_port, "anonymous_enable=NO\nlocal_enable=YES\npam_service_name=none\n")));
    Server closed({"/usr/sbin/vsftpd", closed_root + "/vsftpd.conf"});
    ASSERT_TRUE(wait_port(closed_port));

    const std::string f = "ftp://127.0.0.1:" + std::to_string(port) + root;
    run_table({
        {"escaped blank", f + "/a%20b.bin", root + "/a b.bin", "a b.bin", {}},
        {"escaped UTF-8 name", f + "/%C3%BCn%C3%AF.bin", root + "/" + kUtf8Name, kUtf8Name, {}},
        {"raw UTF-8 name", f + "/" + kUtf8Name, root + "/" + kUtf8Name, kUtf8Name, {}},
        {"escaped folder", f + "/pub%20dir/plain.bin", root + "/pub dir/plain.bin", "plain.bin", {}},
        {"escaped user information",
         "ftp://anonymous:me%40example.invalid@127.0.0.1:" + std::to_string(port) + root + "/pub%20dir/plain.bin",
         root + "/pub dir/plain.bin",
         "plain.bin",
         {}},
        {"empty file", f + "/empty.bin", root + "/empty.bin", "empty.bin", {}},
        {"550", f + "/missing.bin", "", "", {"10260", "FTP 550"}},
        {"550 of a folder", f + "/no%20dir/x.bin", "", "", {"10255", "FTP 550"}},
        {"530",
         "ftp://127.0.0.1:" + std::to_string(closed_port) + closed_root + "/x.bin",
         "",
         "",
         {"10261", "FTP 530"}},
    });
}

// A free TCP port on the IPv6 loopback ::1; -1 when the machine has none.
int free_port6() {
    const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return -1;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(a);
    int port = -1;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        port = ntohs(a.sin6_port);
    }
    ::close(s);
    return port;
}

// Waits for a server to take connections on [::1]:port.
bool wait_port6(int port) {
    for (int i = 0; i < 400; ++i) {
        const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(static_cast<uint16_t>(port));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(25ms);
    }
    return false;
}

// Links to the IPv6 loopback connect over IPv6: nginx (http and https with a
// certificate for the address ::1) and vsftpd, whose data connections are
// asked for with EPSV, each listening on [::1] alone.
TEST_F(NimberaLinks, Ipv6LiteralsDownloadOverIpv6E2E) {
    if (free_port6() <= 0) GTEST_SKIP() << "this machine has no IPv6 loopback address ::1 (ip -6 addr show lo)";
    const std::string root = tmp.path() + "/v6";
    ASSERT_TRUE(std::filesystem::create_directories(root + "/www"));
    write_random(root + "/www/plain.bin", 700001, 31);
    write_random(root + "/www/movie.bin", 300007, 32);
    const Cert ca = make_ca(root, "v6-ca");
    const Cert cert = make_cert(root, "v6", "IP:::1", &ca);
    const int http_port = free_port6();
    const int https_port = free_port6();
    ASSERT_GT(https_port, 0);
    httptest::Nginx nginx(
        root, "    listen [::1]:" + std::to_string(http_port) + ";\n    listen [::1]:" + std::to_string(https_port) +
                  " ssl;\n    ssl_certificate " + cert.cert + ";\n    ssl_certificate_key " + cert.key + ";\n");
    ASSERT_TRUE(nginx.ready());
    ASSERT_TRUE(wait_port6(http_port));
    ASSERT_TRUE(wait_port6(https_port));

    const std::string ftp_root = tmp.path() + "/ftp6";
    ASSERT_TRUE(std::filesystem::create_directories(ftp_root + "/pub dir"));
    write_random(ftp_root + "/pub dir/f.bin", 400003, 33);
    const int ftp_port = free_port6();
    // its log shows the commands it was sent
    std::string conf = vsftpd_conf(ftp_root, ftp_port,
                                   "anonymous_enable=YES\nlocal_enable=NO\nlog_ftp_protocol=YES\n"
                                   "xferlog_enable=YES\nxferlog_std_format=NO\nvsftpd_log_file=" +
                                       ftp_root + "/vsftpd.log\n");
    for (const auto& [from, to] :
         std::vector<std::pair<std::string, std::string>>{{"listen=YES\n", "listen=NO\n"},
                                                          {"listen_ipv6=NO\n", "listen_ipv6=YES\n"},
                                                          {"listen_address=127.0.0.1\n", "listen_address6=::1\n"}}) {
        const size_t at = conf.find(from);
        ASSERT_NE(std::string::npos, at) << from;
        conf.replace(at, from.size(), to);
    }
    ASSERT_TRUE(test_util::write_file(ftp_root + "/vsftpd.conf", conf));
    Server ftp({"/usr/sbin/vsftpd", ftp_root + "/vsftpd.conf"});
    ASSERT_TRUE(wait_port6(ftp_port));

    env = {"SSL_CERT_FILE=" + ca.cert, "SSL_CERT_DIR=" + root + "/none"};
    run_table({
        {"http", "http://[::1]:" + std::to_string(http_port) + "/plain.bin", root + "/www/plain.bin", "plain.bin", {}},
        {"https, the certificate naming ::1",
         "https://[::1]:" + std::to_string(https_port) + "/movie.bin",
         root + "/www/movie.bin",
         "movie.bin",
         {}},
        {"ftp with EPSV",
         "ftp://[::1]:" + std::to_string(ftp_port) + ftp_root + "/pub%20dir/f.bin",
         ftp_root + "/pub dir/f.bin",
         "f.bin",
         {}},
        {"http 404", "http://[::1]:" + std::to_string(http_port) + "/missing.bin", "", "", {"HTTP 404"}},
    });
    const std::string log = text_of(ftp_root + "/vsftpd.log");
    EXPECT_NE(std::string::npos, log.find("\"EPSV\"")) << log;
    EXPECT_EQ(std::string::npos, log.find("\"PASV\"")) << log;
}

// A server that sends 1,000 bytes of a 1 MiB Content-Length and closes is
// asked again after growing pauses, not in a burst.
TEST_F(NimberaLinks, AServerThatCutsItsBodyShortIsAskedAgainAfterGrowingPausesE2E) {
    const std::string odd_root = tmp.path() + "/odd";
    ASSERT_TRUE(std::filesystem::create_directories(odd_root));
    write_random(odd_root + "/s.bin", 1u << 20, 21);
    Server odd({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/http_odd_server.py", odd_root,
                tmp.path() + "/odd.port"});
    const int odd_port = read_port_file(tmp.path() + "/odd.port");
    ASSERT_GT(odd_port, 0);
    const std::string dl = tmp.path() + "/dl";
    ASSERT_TRUE(std::filesystem::create_directories(dl));
    const std::string link = "http://127.0.0.1:" + std::to_string(odd_port) + "/short/s.bin";
    // 20 s of the program, then Ctrl-C
    run(tmp.path(), dl, {"--data-dir", tmp.path() + "/data", link}, {}, 40000ms,
        [start = std::chrono::steady_clock::now()](pid_t pid) {
            if (std::chrono::steady_clock::now() - start > 20s) ::kill(pid, SIGINT);
        });
    std::vector<double> times;
    std::istringstream log(text_of(odd_root + "/short.log"));
    for (double t; log >> t;) times.push_back(t);
    ASSERT_GE(times.size(), 2u) << "the server is asked again";
    EXPECT_LE(times.size(), 8u) << "asked " << times.size() << " times in 20 s";
    // the pauses are seconds long and never shrink
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_GE(gaps[i], 1.5) << "pause " << i;
        if (i > 0) {
            EXPECT_GE(gaps[i], gaps[i - 1] - 0.5) << "pause " << i;
        }
    }
    EXPECT_GE(gaps.back(), 4.0);
}

}  // namespace
