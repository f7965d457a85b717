// The command-line program as a user runs it: the built binary downloading
// from nginx on 127.0.0.1, interrupted and run again, and given bad links
// and bad arguments; a torrent file and a magnet link from local seeds.
#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/test_util.h"
#include "engine/kernel/http_test_util.h"
#include "engine/p2p/emule_test_util.h"

namespace {

using namespace std::chrono_literals;

const std::string kBinary = std::string(NIMBERA_BINARY_DIR) + "/tools/nimbera";
// The same program whose connect manager gives dead sources up in seconds.
const std::string kQuickFailBinary = std::string(NIMBERA_BINARY_DIR) + "/tests/nimbera_quick_fail";

bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

struct Result {
    int status = -1;  // exit status; -1 when it did not end in time or died of a signal
    std::string out;
    std::string err;
};

std::string text_of(const std::string& path) {
    const std::vector<uint8_t> d = test_util::read_file(path);
    return std::string(d.begin(), d.end());
}

// Runs the program in cwd with stdout and stderr in files under tmp. tick(pid)
// is called every 50 ms while it runs; the run is killed after `limit`.
Result run(const std::string& tmp, const std::string& cwd, const std::vector<std::string>& args,
           const std::function<void(pid_t, const std::string& out_path)>& tick = nullptr,
           std::chrono::milliseconds limit = 60000ms, const std::string& binary = kBinary) {
    static std::atomic<int> counter{0};
    const int n = ++counter;
    const std::string out = tmp + "/out" + std::to_string(n);
    const std::string err = tmp + "/err" + std::to_string(n);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        if (!std::freopen(out.c_str(), "w", stdout) || !std::freopen(err.c_str(), "w", stderr)) ::_exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(binary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(binary.c_str(), argv.data());
        ::_exit(127);
    }
    Result r;
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    bool done = false;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            done = true;
            break;
        }
        if (tick) tick(pid, out);
        std::this_thread::sleep_for(50ms);
    }
    if (!done) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        r.status = WEXITSTATUS(status);
    }
    r.out = text_of(out);
    r.err = text_of(err);
    return r;
}

std::string sha1_of(const std::string& path) {
    std::string out;
    FILE* f = ::popen(("sha1sum < '" + path + "' | cut -c1-40").c_str(), "r");
    if (f == nullptr) return out;
    char buf[64] = {};
    if (std::fgets(buf, sizeof(buf), f) != nullptr) out = buf;
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

void write_random(const std::string& path, size_t size, uint32_t seed) {
    std::string data(size, '\0');
    std::mt19937 rng(seed);
    for (char& c : data) c = static_cast<char>(rng());
    ASSERT_TRUE(test_util::write_file(path, data));
}

std::vector<std::string> lines_with(const std::string& text, const std::string& word) {
    std::vector<std::string> found;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        if (line.find(word) != std::string::npos) found.push_back(line);
        at = end + 1;
    }
    return found;
}

class Nimbera : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"nimbera_cli_test"};
    std::string data, dl, www;
    std::unique_ptr<httptest::Nginx> nginx;

    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        data = tmp.path() + "/data";
        dl = tmp.path() + "/dl";
        www = tmp.path() + "/www";
        ::mkdir(dl.c_str(), 0755);
        ::mkdir(www.c_str(), 0755);
        ::mkdir((www + "/slow").c_str(), 0755);
        // files under /slow/ come at 512 KiB/s; every request is logged
        nginx = std::make_unique<httptest::Nginx>(
            tmp.path(), "    access_log " + tmp.path() + "/access.log;\n    location /slow/ { limit_rate 512k; }");
        ASSERT_TRUE(nginx->ready());
    }

    std::string url_of(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx->port()) + "/" + path;
    }

    // The program with a private data folder, downloading into dl.
    Result nimbera(std::vector<std::string> links,
                   const std::function<void(pid_t, const std::string&)>& tick = nullptr) {
        std::vector<std::string> args = {"--data-dir", data};
        args.insert(args.end(), links.begin(), links.end());
        return run(tmp.path(), dl, args, tick);
    }
};

TEST_F(Nimbera, DownloadsALinkIntoTheCurrentFolderWithItsProgressE2E) {
    write_random(www + "/whole.bin", 3u << 20, 7);
    const std::string link = url_of("whole.bin");
    const Result r = nimbera({link});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(sha1_of(www + "/whole.bin"), sha1_of(dl + "/whole.bin"));
    EXPECT_FALSE(exists(dl + "/whole.bin.vx"));
    // not a terminal: plain lines, the last one complete
    const std::vector<std::string> lines = lines_with(r.out, "whole.bin");
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ("whole.bin  3.0 MiB / 3.0 MiB  100.0%  done", lines.back());
    EXPECT_EQ(std::string::npos, r.out.find('\r'));
    EXPECT_EQ("", r.err);

    // the same command again finds the finished task: nothing to fetch
    const std::string log_before = text_of(tmp.path() + "/access.log");
    const Result again = nimbera({link});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_EQ(log_before, text_of(tmp.path() + "/access.log"));
    EXPECT_EQ(sha1_of(www + "/whole.bin"), sha1_of(dl + "/whole.bin"));

    // into another folder with -d
    const std::string other = tmp.path() + "/other";
    ::mkdir(other.c_str(), 0755);
    const Result elsewhere = run(tmp.path(), dl, {"--data-dir", data, "-d", other, link});
    EXPECT_EQ(0, elsewhere.status) << elsewhere.out << elsewhere.err;
    EXPECT_EQ(sha1_of(www + "/whole.bin"), sha1_of(other + "/whole.bin"));
}

TEST_F(Nimbera, AnEd2kLinkDownloadsFromTheLocalPeerItNamesWithTheSameProgressE2E) {
    write_random(www + "/served.bin", 300000, 11);
    emuletest::ChildServer peer({"/usr/bin/python3", emuletest::fake("emule_peer_fake.py"), www + "/served.bin",
                                 tmp.path() + "/peer.log", "seeder"});
    ASSERT_NE(0, peer.port());
    std::string hash;
    std::istringstream lines(kerneltest::run_output(
        "/usr/bin/python3 " NIMBERA_SOURCE_DIR "/tests/engine/p2p/ed2k_hash_oracle.py '" + www + "/served.bin'"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("ed2k ", 0) == 0) hash = line.substr(5);
    ASSERT_EQ(32u, hash.size());
    const std::string link =
        "ed2k://|file|got.bin|300000|" + hash + "|sources,127.0.0.1:" + std::to_string(peer.port()) + "|/";
    const Result r = nimbera({link});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(sha1_of(www + "/served.bin"), sha1_of(dl + "/got.bin"));
    const std::vector<std::string> progress = lines_with(r.out, "got.bin");
    ASSERT_FALSE(progress.empty()) << r.out;
    EXPECT_EQ("got.bin  293.0 KiB / 293.0 KiB  100.0%  done", progress.back()) << r.out;
}

TEST_F(Nimbera, OnATerminalTheProgressLineIsRedrawnInPlaceE2E) {
    write_random(www + "/slow/t.bin", 1u << 20, 5);  // about 2 s at the server's rate
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::chdir(dl.c_str()) != 0) ::_exit(126);
        const std::string link = url_of("slow/t.bin");
        ::execl(kBinary.c_str(), kBinary.c_str(), "--data-dir", data.c_str(), link.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{master, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(master, buf, sizeof buf);
        if (n <= 0) break;  // the program ended: the terminal hangs up
        screen.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    ::close(master);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status)) << screen;
    // the line is drawn, then moved up to and cleared again, ending complete
    EXPECT_NE(std::string::npos, screen.find("\033[1A\r\033[Kt.bin  ")) << screen;
    EXPECT_NE(std::string::npos, screen.find("t.bin  1.0 MiB / 1.0 MiB  100.0%  done")) << screen;
    EXPECT_NE(std::string::npos, screen.find(" left")) << screen;
    EXPECT_EQ(sha1_of(www + "/slow/t.bin"), sha1_of(dl + "/t.bin"));
}

TEST_F(Nimbera, CtrlCPausesAndTheSameCommandResumesWithARangeRequestE2E) {
    const size_t size = 4u << 20;  // about 8 s at the server's rate
    write_random(www + "/slow/big.bin", size, 11);
    const std::string link = url_of("slow/big.bin");
    bool sent = false;
    const Result first = nimbera({link}, [&](pid_t pid, const std::string& out) {
        // interrupted once some of it is in
        if (!sent && (text_of(out).find("KiB / 4.0 MiB") != std::string::npos ||
                      text_of(out).find("MiB / 4.0 MiB") != std::string::npos)) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << first.out << first.err;
    EXPECT_EQ(130, first.status) << first.out << first.err;
    EXPECT_NE(std::string::npos, first.err.find("paused")) << first.err;
    EXPECT_TRUE(exists(dl + "/big.bin.vx"));
    EXPECT_FALSE(exists(dl + "/big.bin"));
    // nginx logs the cut request once it sees the connection closed
    std::string log_first;
    for (int i = 0; i < 100 && lines_with(log_first, "GET /slow/big.bin").empty(); ++i) {
        if (i > 0) std::this_thread::sleep_for(50ms);
        log_first = text_of(tmp.path() + "/access.log");
    }
    ASSERT_FALSE(lines_with(log_first, "GET /slow/big.bin").empty());

    const Result second = nimbera({link});
    EXPECT_EQ(0, second.status) << second.out << second.err;
    EXPECT_EQ(sha1_of(www + "/slow/big.bin"), sha1_of(dl + "/big.bin"));
    // the rerun asked for the rest only: ranges (206), fewer bytes than the file
    std::string log = text_of(tmp.path() + "/access.log");
    ASSERT_GE(log.size(), log_first.size());
    log = log.substr(log_first.size());
    const std::vector<std::string> requests = lines_with(log, "GET /slow/big.bin");
    ASSERT_FALSE(requests.empty()) << log;
    uint64_t bytes = 0;
    for (const std::string& line : requests) {
        EXPECT_NE(std::string::npos, line.find("\" 206 ")) << line;
        const size_t status = line.find("\" 206 ");
        if (status != std::string::npos) bytes += std::stoull(line.substr(status + 6));
    }
    EXPECT_LT(bytes, size) << log;
}

struct FailCase {
    std::string link;
    std::string message;  // what standard error starts with after "nimbera: LINK: "
    Result r;
};

// Runs each link side by side, each with its own data folder, and checks its
// one message and the exit status.
class NimberaFails : public Nimbera {
  protected:
    void check(std::vector<FailCase> cases, std::chrono::milliseconds limit = 60000ms,
               const std::string& binary = kBinary) {
        std::vector<std::thread> runs;
        for (size_t i = 0; i < cases.size(); ++i) {
            runs.emplace_back([&, i] {
                cases[i].r = run(tmp.path(), dl, {"--data-dir", data + std::to_string(i), cases[i].link}, nullptr,
                                 limit, binary);
            });
        }
        for (std::thread& th : runs) th.join();
        for (const FailCase& c : cases) {
            EXPECT_EQ(1, c.r.status) << c.link << "\n" << c.r.out << c.r.err;
            const std::vector<std::string> messages = lines_with(c.r.err, c.link);
            ASSERT_EQ(1u, messages.size()) << c.link << "\n" << c.r.err;
            EXPECT_EQ(0u, messages[0].rfind("nimbera: " + c.link + ": " + c.message, 0)) << messages[0];
        }
    }
};

TEST_F(NimberaFails, LinksThatCannotBeDownloadedGetOneMessageAndStatus1) {
    ASSERT_TRUE(test_util::write_file(dl + "/fake.torrent", std::string("d4:infod4:name1:xee")));
    check({
        {"gopher://127.0.0.1/file.bin", "this kind of link is not supported", {}},
        {"nothing.torrent", "the torrent file cannot be read", {}},
        {"fake.torrent", "the torrent file cannot be read", {}},
        {"magnet:?dn=clip.mkv", "not a valid link", {}},
        {"ed2k://|file|song.mp3|4096|not-a-hash|/", "download failed (error 20482)", {}},
    });
}

// A dead link ends after the engine's retries of its server and the idle
// period, which take minutes; the program built with a connect manager that
// gives up in seconds shows the messages and the status.
TEST_F(NimberaFails, A404AndAClosedPortEachGetTheirMessageE2E) {
    const int closed = test_util::free_port();
    ASSERT_GT(closed, 0);
    check({{url_of("missing.bin"), "no server or peer sent any data: the server answered HTTP 404", {}},
           {"http://127.0.0.1:" + std::to_string(closed) + "/file.bin", "no server or peer sent any data", {}}},
          120000ms, kQuickFailBinary);
}

TEST_F(Nimbera, AMissingDownloadFolderIsNamed) {
    const Result r = run(tmp.path(), dl, {"--data-dir", data, "-d", tmp.path() + "/none", url_of("x.bin")});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("nimbera: " + tmp.path() + "/none: the download folder does not exist\n", r.err);
}

std::string torrent_hash(const std::string& torrent) {
    const std::string out = test_util::capture("transmission-show '" + torrent + "' 2>/dev/null");
    const size_t at = out.find("Hash: ");
    return at == std::string::npos ? "" : out.substr(at + 6, 40);
}

// A .torrent file seeded by aria2c and a magnet link whose metadata and data
// come from a libtorrent seed, both found through an opentracker: each ends
// with the usual progress line and its files whole.
TEST_F(Nimbera, DownloadsATorrentFileAndAMagnetLinkE2E) {
    const int tracker_port = test_util::free_port();
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    const std::string src = tmp.path() + "/src";
    std::vector<std::string> torrents;
    for (const char* title : {"ByFile", "ByMagnet"}) {
        ::mkdir(src.c_str(), 0755);
        ::mkdir((src + "/" + title).c_str(), 0755);
        write_random(src + "/" + title + "/one.bin", 300000, 11);
        write_random(src + "/" + title + "/two.bin", 70001, 12);
        torrents.push_back(tmp.path() + "/" + title + ".torrent");
        ASSERT_EQ(0, test_util::run_status("transmission-create -s 32 -t '" + announce + "' -o '" + torrents.back() +
                                           "' '" + src + "/" + title + "' >/dev/null 2>&1"));
    }
    // opentracker serves listed hashes only and reads the list as the user it drops to
    const std::string list = tmp.path() + "/whitelist";
    ASSERT_TRUE(test_util::write_file(list, torrent_hash(torrents[0]) + "\n" + torrent_hash(torrents[1]) + "\n"));
    ::chmod(tmp.path().c_str(), 0755);
    ::chmod(list.c_str(), 0644);
    test_util::ChildProcess tracker({"opentracker", "-i", "127.0.0.1", "-p", std::to_string(tracker_port), "-P",
                                     std::to_string(tracker_port), "-w", list},
                                    false);
    const int seed_port = test_util::free_port();
    test_util::ChildProcess aria2(
        {"aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
         "--enable-peer-exchange=false", "--listen-port=" + std::to_string(seed_port), "-d", src, torrents[0]},
        false);
    test_util::ChildProcess lt(
        {"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_lt_peer.py", "seed", torrents[1], src},
        true);
    ASSERT_FALSE(lt.line().empty());
    std::this_thread::sleep_for(2s);  // the seeds' first announces
    const Result by_file = nimbera({torrents[0]});
    const std::string magnet = "magnet:?xt=urn:btih:" + torrent_hash(torrents[1]) + "&tr=" + announce;
    const Result by_magnet = nimbera({magnet});
    EXPECT_EQ(0, by_file.status) << by_file.out << by_file.err;
    EXPECT_EQ(0, by_magnet.status) << by_magnet.out << by_magnet.err;
    for (const char* title : {"ByFile", "ByMagnet"}) {
        for (const char* name : {"one.bin", "two.bin"}) {
            const std::string rel = std::string(title) + "/" + name;
            EXPECT_EQ(sha1_of(src + "/" + rel), sha1_of(dl + "/" + rel)) << rel;
        }
    }
    const std::vector<std::string> lines = lines_with(by_file.out, "ByFile");
    ASSERT_FALSE(lines.empty()) << by_file.out;
    EXPECT_EQ("ByFile  361.3 KiB / 361.3 KiB  100.0%  done", lines.back());
    EXPECT_NE(std::string::npos, by_magnet.out.find("ByMagnet  361.3 KiB / 361.3 KiB  100.0%  done")) << by_magnet.out;
    EXPECT_TRUE(exists(dl + "/" + torrent_hash(torrents[1]) + ".torrent"));
}

TEST(NimberaUsage, HelpVersionAndBadUsage) {
    test_util::TempDir tmp{"nimbera_usage"};
    const Result help = run(tmp.path(), tmp.path(), {"--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("Usage: nimbera [options] LINK..."));
    const Result version = run(tmp.path(), tmp.path(), {"--version"});
    EXPECT_EQ(0, version.status);
    EXPECT_EQ(0u, version.out.rfind("nimbera ", 0));
    const std::vector<std::vector<std::string>> bad = {{}, {"--frobnicate", "http://x/y"}, {"-d"}, {"--data-dir"}};
    for (const auto& args : bad) {
        const Result r = run(tmp.path(), tmp.path(), args);
        EXPECT_EQ(2, r.status) << (args.empty() ? "" : args[0]);
        EXPECT_FALSE(r.err.empty());
        EXPECT_EQ("", r.out);
    }
}

}  // namespace
