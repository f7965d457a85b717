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

#include <arpa/inet.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/child_process.h"
#include "common/test_util.h"
#include "tools/nimbera_run.h"
#include "engine/kernel/http_test_util.h"
#include "engine/p2p/emule_test_util.h"
#include "tools/nimbera_messages.h"

namespace {

using namespace std::chrono_literals;

using nimbera_run::kBinary;
// The same program whose connect manager gives dead sources up in seconds.
const std::string kQuickFailBinary = std::string(NIMBERA_BINARY_DIR) + "/tests/nimbera_quick_fail";

using nimbera_run::exists;
using nimbera_run::Result;
using nimbera_run::sha1_of;
using nimbera_run::text_of;
using nimbera_run::write_random;

// Runs the program in cwd with stdout and stderr in files under tmp. tick(pid)
// is called every 50 ms while it runs; the run is killed after `limit`.
// env: "NAME=VALUE" entries set for the program.
Result run(const std::string& tmp, const std::string& cwd, const std::vector<std::string>& args,
           const std::function<void(pid_t, const std::string& out_path)>& tick = nullptr,
           std::chrono::milliseconds limit = 60000ms, const std::string& binary = kBinary,
           const std::vector<std::string>& env = {}) {
    return nimbera_run::run_binary(binary, tmp, cwd, args, env, limit, tick);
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

class NimberaE2E : public ::testing::Test {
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
        ::mkdir((www + "/private").c_str(), 0755);
        // files under /slow/ come at 512 KiB/s, and so do those under
        // /private/, for the users of htpasswd; every request is logged
        nginx = std::make_unique<httptest::Nginx>(
            tmp.path(), "    access_log " + tmp.path() + "/access.log;\n    location /slow/ { limit_rate 512k; }\n" +
                            "    location /private/ { limit_rate 512k; auth_basic \"files\"; auth_basic_user_file " +
                            tmp.path() + "/htpasswd; }");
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

TEST_F(NimberaE2E, DownloadsALinkIntoTheCurrentFolderWithItsProgress) {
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

TEST_F(NimberaE2E, AnEd2kLinkDownloadsFromTheLocalPeerItNamesWithTheSameProgress) {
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

TEST_F(NimberaE2E, OnATerminalTheProgressLineIsRedrawnInPlace) {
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

TEST_F(NimberaE2E, CtrlCPausesAndTheSameCommandResumesWithARangeRequest) {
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

// True once no thread of process pid has sig waiting for it (the program
// has taken it), false after 5 s.
bool signal_taken(pid_t pid, int sig) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        bool pending = false;
        while (std::getline(status, line)) {
            if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
                pending = pending || ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
        }
        if (!pending) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// One Ctrl-C often reaches the program twice at once: timeout(1) (as the
// demo runs the program) passes it on to the program and then to its
// process group, and a terminal sends it to every process of the group.
// Each such interrupt pauses the download like one Ctrl-C, with the resume
// line and status 130, and the same command, run again, resumes it; in the
// end the file is whole.
TEST_F(NimberaE2E, ACtrlCThatArrivesTwiceAtOncePausesLikeOne) {
    const size_t size = 4u << 20;  // about 8 s at the server's rate
    write_random(www + "/slow/twice.bin", size, 13);
    const std::string link = url_of("slow/twice.bin");
    struct Round {
        const char* how;
        bool through_timeout;  // else: the second copy just after the program took the first
    };
    const Round rounds[] = {{"through timeout", true},
                            {"taken, then again", false},
                            {"through timeout", true},
                            {"taken, then again", false},
                            {"through timeout", true}};
    for (const Round& round : rounds) {
        SCOPED_TRACE(round.how);
        bool sent = false;
        std::vector<std::string> args = {"--data-dir", data, link};
        if (round.through_timeout) args.insert(args.begin(), {"600", kBinary});
        const Result r = run(
            tmp.path(), dl, args,
            [&](pid_t pid, const std::string& out) {
                // interrupted while it downloads
                const std::string text = text_of(out);
                if (sent || text.find(" / 4.0 MiB") == std::string::npos || text.find("done") != std::string::npos)
                    return;
                ::kill(pid, SIGINT);
                if (!round.through_timeout && signal_taken(pid, SIGINT)) ::kill(pid, SIGINT);
                sent = true;
            },
            60000ms, round.through_timeout ? "/usr/bin/timeout" : kBinary);
        if (!sent) break;  // it finished before an interrupt could reach it
        EXPECT_EQ(130, r.status) << "the program ended by the second signal\n" << r.out << r.err;
        EXPECT_NE(std::string::npos, r.err.find("run the same command again to resume")) << r.err;
        if (exists(dl + "/twice.bin")) break;
    }
    const Result last = nimbera({link});
    EXPECT_EQ(0, last.status) << last.out << last.err;
    EXPECT_EQ(sha1_of(www + "/slow/twice.bin"), sha1_of(dl + "/twice.bin"));
}

// A link with a password, paused: neither the state file beside the
// download nor anything in the data folder holds the password in the
// clear, and the same command resumes the download with the password.
TEST_F(NimberaE2E, APausedLinksPasswordIsNotKeptInTheClearAndTheSameCommandResumes) {
    const std::string hash = test_util::capture("openssl passwd -apr1 'Wh1sper-pw'");
    ASSERT_FALSE(hash.empty());
    ASSERT_TRUE(test_util::write_file(tmp.path() + "/htpasswd", "bob:" + hash));
    const size_t size = 4u << 20;
    write_random(www + "/private/big.bin", size, 12);
    const std::string link = "http://bob:Wh1sper-pw@127.0.0.1:" + std::to_string(nginx->port()) + "/private/big.bin";
    bool sent = false;
    const Result first = nimbera({link}, [&](pid_t pid, const std::string& out) {
        if (!sent && (text_of(out).find("KiB / 4.0 MiB") != std::string::npos ||
                      text_of(out).find("MiB / 4.0 MiB") != std::string::npos)) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    });
    ASSERT_TRUE(sent) << first.out << first.err;
    EXPECT_EQ(130, first.status) << first.out << first.err;
    const std::string cfg = text_of(dl + "/big.bin.vx.cfg");
    ASSERT_FALSE(cfg.empty());
    EXPECT_NE(std::string::npos, cfg.find("http://bob")) << "the state file keeps the link's user";
    EXPECT_NE(std::string::npos, cfg.find("@127.0.0.1:")) << "and its host";
    for (const std::string& dir : {dl, data}) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file() || entry.path().string() == dl + "/big.bin.vx") continue;
            EXPECT_EQ(std::string::npos, text_of(entry.path().string()).find("Wh1sper")) << entry.path();
        }
    }

    const Result second = nimbera({link});
    EXPECT_EQ(0, second.status) << second.out << second.err;
    EXPECT_EQ(sha1_of(www + "/private/big.bin"), sha1_of(dl + "/big.bin"));
    EXPECT_FALSE(exists(dl + "/big.bin.vx.cfg"));
    // the rerun resumed: it asked for ranges (206) only
    const std::vector<std::string> requests = lines_with(text_of(tmp.path() + "/access.log"), "GET /private/big.bin");
    ASSERT_FALSE(requests.empty());
    EXPECT_NE(std::string::npos, requests.back().find("\" 206 ")) << requests.back();
}

struct FailCase {
    std::string link;
    std::string message;  // what standard error starts with after "nimbera: LINK: "
    Result r;
};

// Runs each link side by side, each with its own data folder, and checks its
// one message and the exit status.
class NimberaFailsE2E : public NimberaE2E {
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

TEST_F(NimberaFailsE2E, LinksThatCannotBeDownloadedGetOneMessageAndStatus1) {
    ASSERT_TRUE(test_util::write_file(dl + "/fake.torrent", std::string("d4:infod4:name1:xee")));
    check({
        {"gopher://127.0.0.1/file.bin", "this kind of link is not supported", {}},
        {"nothing.torrent", "the torrent file cannot be read", {}},
        {"fake.torrent", "the torrent file cannot be read", {}},
        {"magnet:?dn=clip.mkv", "not a valid link", {}},
        // refused before a task is made, as a bad magnet link is
        {"ed2k://|file|song.mp3|4096|not-a-hash|/", "not a valid link", {}},
    });
}

// A dead link ends after the engine's retries of its server and the idle
// period, which take minutes; the program built with a connect manager that
// gives up in seconds shows the messages and the status.
TEST_F(NimberaFailsE2E, A404AndAClosedPortEachGetTheirMessage) {
    const int closed = test_util::free_port();
    ASSERT_GT(closed, 0);
    check({{url_of("missing.bin"), "no server or peer sent any data: HTTP 404", {}},
           {"http://127.0.0.1:" + std::to_string(closed) + "/file.bin", "no server or peer sent any data", {}}},
          120000ms, kQuickFailBinary);
}

TEST_F(NimberaE2E, AMissingDownloadFolderIsNamed) {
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
TEST_F(NimberaE2E, DownloadsATorrentFileAndAMagnetLink) {
    const int tracker_port = test_util::free_port();
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    const std::string src = tmp.path() + "/src";
    std::vector<std::string> torrents;
    for (const char* title : {"ByFile", "ByMagnet"}) {
        ::mkdir(src.c_str(), 0755);
        ::mkdir((src + "/" + title).c_str(), 0755);
        write_random(src + "/" + title + "/one.bin", 300000, 11);
        write_random(src + "/" + title + "/two.bin", 70001, 12);
        if (std::string(title) == "ByFile") {
            // an empty file and a small one at the end of the last piece come too
            ASSERT_TRUE(test_util::write_file(src + "/ByFile/empty.bin", std::string()));
            write_random(src + "/ByFile/tail.bin", 33, 13);
        }
        torrents.push_back(tmp.path() + "/" + title + ".torrent");
        // transmission-create leaves empty files out; mktorrent keeps them
        const std::string make = std::string(title) == "ByFile"
                                     ? "mktorrent -l 15 -a '" + announce + "' -o '" + torrents.back() + "' '"
                                     : "transmission-create -s 32 -t '" + announce + "' -o '" + torrents.back() + "' '";
        ASSERT_EQ(0, test_util::run_status(make + src + "/" + title + "' >/dev/null 2>&1"));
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
    for (const char* rel : {"ByFile/one.bin", "ByFile/two.bin", "ByFile/empty.bin", "ByFile/tail.bin",
                            "ByMagnet/one.bin", "ByMagnet/two.bin"}) {
        EXPECT_TRUE(exists(dl + "/" + rel)) << rel;
        EXPECT_EQ(sha1_of(src + "/" + rel), sha1_of(dl + "/" + rel)) << rel;
    }
    const std::vector<std::string> lines = lines_with(by_file.out, "ByFile");
    ASSERT_FALSE(lines.empty()) << by_file.out;
    EXPECT_EQ("ByFile  361.4 KiB / 361.4 KiB  100.0%  done", lines.back());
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
    // the help names the log's variable and the settings option
    EXPECT_NE(std::string::npos, help.out.find("NIMBERA_LOG=")) << help.out;
    EXPECT_NE(std::string::npos, help.out.find("--set KEY=VALUE")) << help.out;
    // each bad usage: status 2, its own message and the hint to the help
    const std::vector<std::pair<std::vector<std::string>, std::string>> bad = {
        {{}, "nimbera: no link given\n"},
        {{"--frobnicate", "http://x/y"}, "nimbera: unknown option --frobnicate\n"},
        {{"-d"}, "nimbera: -d needs a folder\n"},
        {{"--data-dir"}, "nimbera: --data-dir needs a folder\n"},
        {{""}, "nimbera: an empty argument is not a link\n"},
        {{"http://x/y", ""}, "nimbera: an empty argument is not a link\n"},
        {{"--set"}, "nimbera: --set needs KEY=VALUE\n"},
        {{"--set", "novalue", "http://x/y"}, "nimbera: --set needs KEY=VALUE, not 'novalue'\n"},
        {{"--set", "=v", "http://x/y"}, "nimbera: --set needs KEY=VALUE, not '=v'\n"},
    };
    for (const auto& [args, message] : bad) {
        const Result r = run(tmp.path(), tmp.path(), args);
        EXPECT_EQ(2, r.status) << (args.empty() ? "" : args[0]);
        EXPECT_EQ(message + "Try 'nimbera --help'.\n", r.err);
        EXPECT_EQ("", r.out);
    }
}

// ---- terminals ----

// Runs the program in cwd on a pseudo-terminal of `columns` columns until it
// ends (at most 60 s); tick(pid, screen so far) is called as output comes.
// The screen's bytes are returned, the exit status in *status (-1: none).
std::string on_terminal(const std::string& cwd, const std::vector<std::string>& args, unsigned short columns,
                        int* status, const std::function<void(pid_t, const std::string&)>& tick = nullptr) {
    int master = -1;
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) return std::string();
    if (pid == 0) {
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kBinary.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kBinary.c_str(), argv.data());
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
        if (tick) tick(pid, screen);
    }
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) != pid) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &st, 0);
    }
    ::close(master);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return screen;
}

// The rows a terminal shows of the bytes: each line's text after its last
// carriage return, without escape sequences.
std::vector<std::string> rows_of(const std::string& screen) {
    std::vector<std::string> rows;
    std::istringstream in(screen);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t cr = line.rfind('\r');
        if (cr != std::string::npos) line = line.substr(cr + 1);
        std::string plain;
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == '\033' && i + 1 < line.size() && line[i + 1] == '[') {
                i += 2;
                while (i < line.size() && !(line[i] >= '@' && line[i] <= '~')) ++i;
                continue;
            }
            plain += line[i];
        }
        rows.push_back(plain);
    }
    return rows;
}

// Two links on a terminal of 80 columns, one with a name of 158 characters:
// no row is wider than the terminal (a wrapped row would break the redraw),
// the long name keeps its end, and the columns of both rows line up in every
// redraw.
TEST_F(NimberaE2E, OnAnEightyColumnTerminalLongNamesAreShortenedAndColumnsLineUp) {
    const std::string long_name = std::string(150, 'n') + "-end.bin";
    write_random(www + "/slow/" + long_name, 1u << 20, 3);  // about 2 s at the server's rate
    write_random(www + "/slow/short.bin", 1536u << 10, 4);
    int status = -1;
    const std::string screen =
        on_terminal(dl, {"--data-dir", data, url_of("slow/" + long_name), url_of("slow/short.bin")}, 80, &status);
    EXPECT_EQ(0, status) << screen;
    const std::vector<std::string> rows = rows_of(screen);
    std::vector<std::pair<std::string, std::string>> pairs;  // (long row, short row) of one redraw
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_LE(rows[i].size(), 80u) << rows[i];
        if (i + 1 < rows.size() && rows[i].rfind("...", 0) == 0 && rows[i + 1].rfind("short.bin", 0) == 0)
            pairs.emplace_back(rows[i], rows[i + 1]);
    }
    ASSERT_GE(pairs.size(), 2u) << screen;
    for (const auto& [l, r] : pairs) {
        EXPECT_NE(std::string::npos, l.find("n-end.bin  ")) << l;
        EXPECT_EQ(l.find(" / "), r.find(" / ")) << l << "\n" << r;
        if (l.find('%') != std::string::npos && r.find('%') != std::string::npos) {
            EXPECT_EQ(l.find('%'), r.find('%')) << l << "\n" << r;
        }
    }
    EXPECT_NE(std::string::npos, pairs.back().first.find("done")) << pairs.back().first;
    EXPECT_NE(std::string::npos, pairs.back().second.find("done")) << pairs.back().second;
    EXPECT_EQ(sha1_of(www + "/slow/" + long_name), sha1_of(dl + "/" + long_name));
    EXPECT_EQ(sha1_of(www + "/slow/short.bin"), sha1_of(dl + "/short.bin"));
}

// The message of a magnet link's fetch is cut to the terminal too (the
// fetch then fails or is interrupted: no peer has the torrent).
TEST_F(NimberaE2E, AMagnetFetchMessageFitsTheTerminal) {
    const int closed = test_util::free_port();
    const std::string magnet =
        "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=" + std::string(120, 'd') +
        "&tr=http%3A%2F%2F127.0.0.1%3A" + std::to_string(closed) + "%2Fannounce";
    int status = -1;
    bool sent = false;
    const std::string screen =
        on_terminal(dl, {"--data-dir", data, magnet}, 80, &status, [&](pid_t pid, const std::string& so_far) {
            if (!sent && so_far.find("fetching the torrent") != std::string::npos) {
                ::kill(pid, SIGINT);
                sent = true;
            }
        });
    EXPECT_TRUE(status == 130 || status == 1) << status << screen;
    bool seen = false;
    for (const std::string& row : rows_of(screen)) {
        if (row.find("fetching the torrent from peers") == std::string::npos) continue;
        seen = true;
        EXPECT_LE(row.size(), 79u) << row;
        EXPECT_EQ(0u, row.rfind("nimbera: magnet:?xt=urn:", 0)) << row;  // its start and its end
    }
    EXPECT_TRUE(seen) << screen;
}

// ---- where a file went ----

TEST_F(NimberaE2E, AFileWhoseNameIsTakenIsSavedUnderAFreeNameThatIsTold) {
    write_random(www + "/small.bin", 100000, 21);
    ASSERT_TRUE(test_util::write_file(dl + "/small.bin", std::string("mine")));
    const std::string link = url_of("small.bin");
    const Result r = nimbera({link});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("mine", text_of(dl + "/small.bin"));  // the file that was there stays
    EXPECT_EQ(sha1_of(www + "/small.bin"), sha1_of(dl + "/small0.bin"));
    char real[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath(dl.c_str(), real));
    EXPECT_EQ("nimbera: " + link + ": saved as " + std::string(real) + "/small0.bin\n", r.err);
}

// ---- the log ----

TEST_F(NimberaE2E, TheLogTellsATaskAtInfoAndHasNoLinePerBlockAtDebug) {
    write_random(www + "/slow/logged.bin", 3u << 20, 8);  // about 6 s at the server's rate
    const std::string link = url_of("slow/logged.bin");
    char real[PATH_MAX];
    ASSERT_NE(nullptr, ::realpath(dl.c_str(), real));
    const std::regex stamped(R"(^\d\d:\d\d:\d\d\.\d{3} \[(error|warn|info|debug)\] [a-z_0-9]+: .+$)");

    const Result info =
        run(tmp.path(), dl, {"--data-dir", data, link}, nullptr, 60000ms, kBinary, {"NIMBERA_LOG=info"});
    EXPECT_EQ(0, info.status) << info.err;
    std::string told;
    std::istringstream lines(info.err);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        EXPECT_EQ(std::string::npos, line.find("[debug]")) << line;
        const size_t at = line.find("nimbera: task ");
        if (at != std::string::npos) told += line.substr(at) + "\n";
    }
    // its start, its sources, its end and where its file is
    EXPECT_NE(std::string::npos, told.find(": " + link + " into " + real + "\n")) << told;
    EXPECT_NE(std::string::npos, told.find(" source(s) connected")) << told;
    EXPECT_NE(std::string::npos, told.find(": done, 3.0 MiB in ")) << told;
    EXPECT_NE(std::string::npos, told.find(": saved as " + std::string(real) + "/logged.bin\n")) << told;

    const std::string other = tmp.path() + "/other";
    ::mkdir(other.c_str(), 0755);
    write_random(www + "/fast.bin", 3u << 20, 8);
    const Result debug = run(tmp.path(), dl, {"--data-dir", data + "2", "-d", other, url_of("fast.bin")}, nullptr,
                             60000ms, kBinary, {"NIMBERA_LOG=debug"});
    EXPECT_EQ(0, debug.status) << debug.err;
    size_t count = 0;
    std::istringstream dlines(debug.err);
    for (std::string line; std::getline(dlines, line); ++count) {
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        EXPECT_EQ(std::string::npos, line.find("18446744073709551615")) << line;
    }
    // 3 MiB are 192 blocks of 16 KiB: far fewer lines than blocks
    EXPECT_LT(count, 60u) << debug.err;
    EXPECT_NE(std::string::npos, debug.err.find("[debug]")) << debug.err;
}

// ---- the service's hosts ----

// A plain local link: no name of the service (all placeholders under
// ".invalid") is looked up, so no DNS query leaves the machine.
TEST_F(NimberaE2E, ALocalLinkLooksUpNoPlaceholderHost) {
    const std::string strace = test_util::capture("command -v strace 2>/dev/null");
    if (strace.empty()) {
        std::printf("skipped: strace is not installed\n");
        GTEST_SKIP() << "strace is not installed";
    }
    write_random(www + "/local.bin", 1u << 20, 9);
    const std::string trace = tmp.path() + "/trace";
    const std::string link = url_of("local.bin");
    const Result r = run(tmp.path(), dl,
                         {"-f", "-s", "256", "-e", "trace=connect,sendto,sendmsg,sendmmsg", "-o", trace, kBinary,
                          "--data-dir", data, link},
                         nullptr, 120000ms, "/usr/bin/strace", {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(sha1_of(www + "/local.bin"), sha1_of(dl + "/local.bin"));
    const std::string calls = text_of(trace);
    ASSERT_NE(std::string::npos, calls.find("htons(" + std::to_string(nginx->port()) + ")")) << calls;
    EXPECT_TRUE(lines_with(calls, "htons(53)").empty()) << calls;
    EXPECT_TRUE(lines_with(calls, "invalid").empty()) << calls;
}

// A hub given a real host through --set is asked as before: the program
// connects to it (here a listener that closes at once; the download goes on
// from the link's own server).
TEST_F(NimberaE2E, AHubGivenARealHostWithSetIsAsked) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
    ASSERT_EQ(0, ::listen(lfd, 8));
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len));
    const int port = ntohs(sa.sin_port);
    std::atomic<int> accepted{0};
    std::atomic<bool> stop{false};
    std::thread hub([&] {
        while (!stop) {
            pollfd p{lfd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const int c = ::accept(lfd, nullptr, nullptr);
            if (c >= 0) {
                ++accepted;
                ::close(c);
            }
        }
    });
    write_random(www + "/hubbed.bin", 1u << 20, 10);
    const Result r = run(tmp.path(), dl,
                         {"--data-dir", data, "--set", "res_query_setting.shub_addr=127.0.0.1", "--set",
                          "res_query_setting.shub_port=" + std::to_string(port), url_of("hubbed.bin")});
    stop = true;
    hub.join();
    ::close(lfd);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(sha1_of(www + "/hubbed.bin"), sha1_of(dl + "/hubbed.bin"));
    EXPECT_GE(accepted.load(), 1);
}

// --set http_pipe.ca_file trusts a private certificate authority: the https
// server with its certificate is downloaded from; without it the program
// names the untrusted certificate.
TEST_F(NimberaE2E, SetTrustsAPrivateCertificateAuthority) {
    const std::string dir = tmp.path() + "/tls";
    ::mkdir(dir.c_str(), 0755);
    ::mkdir((dir + "/www").c_str(), 0755);
    write_random(dir + "/www/secret.bin", 500000, 17);
    ASSERT_EQ(0, test_util::run_status("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=local -keyout '" +
                                       dir + "/key.pem' -out '" + dir +
                                       "/cert.pem' -addext "
                                       "'subjectAltName=IP:127.0.0.1' 2>/dev/null"));
    const int port = test_util::free_port();
    httptest::Nginx tls(dir, "listen 127.0.0.1:" + std::to_string(port) + " ssl;\nssl_certificate " + dir +
                                 "/cert.pem;\nssl_certificate_key " + dir + "/key.pem;\n");
    ASSERT_TRUE(tls.ready());
    const std::string link = "https://127.0.0.1:" + std::to_string(port) + "/secret.bin";
    const Result trusted =
        run(tmp.path(), dl, {"--data-dir", data, "--set", "http_pipe.ca_file=" + dir + "/cert.pem", link});
    EXPECT_EQ(0, trusted.status) << trusted.out << trusted.err;
    EXPECT_EQ(sha1_of(dir + "/www/secret.bin"), sha1_of(dl + "/secret.bin"));

    const std::string other = tmp.path() + "/untrusted";
    ::mkdir(other.c_str(), 0755);
    const Result refused =
        run(tmp.path(), dl, {"--data-dir", data + "2", "-d", other, link}, nullptr, 120000ms, kQuickFailBinary);
    EXPECT_EQ(1, refused.status) << refused.out << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("certificate: ")) << refused.err;
    EXPECT_NE(std::string::npos, refused.err.find("(error 926")) << refused.err;
}

// ---- full and read-only folders ----

// Folders on file systems of their own: a tmpfs of 1 MiB and a read-only
// one (mounted here: the tests run as root; skipped with the reason when
// mounting is not allowed).
class NimberaMountsE2E : public NimberaE2E {
  protected:
    std::vector<std::string> mounted_;

    bool mount(const std::string& at, const std::string& options) {
        ::mkdir(at.c_str(), 0755);
        if (test_util::run_status("mount -t tmpfs -o " + options + " tmpfs '" + at + "' 2>/dev/null") != 0)
            return false;
        mounted_.push_back(at);
        return true;
    }
    void TearDown() override {
        for (const std::string& at : mounted_) test_util::run_status("umount -l '" + at + "' 2>/dev/null");
    }
};

TEST_F(NimberaMountsE2E, AFullDiskAndAReadOnlyFolderAreNamed) {
    const std::string full = tmp.path() + "/full";
    const std::string ro = tmp.path() + "/ro";
    if (!mount(full, "size=1m") || !mount(ro, "size=1m,ro")) {
        // shown by ctest without -V too
        std::printf("skipped: a tmpfs cannot be mounted here (not root?)\n");
        GTEST_SKIP() << "a tmpfs cannot be mounted here (not root?)";
    }
    write_random(www + "/big.bin", 3u << 20, 13);
    const std::string link = url_of("big.bin");
    const Result on_full = run(tmp.path(), dl, {"--data-dir", data + "1", "-d", full, link});
    EXPECT_EQ(1, on_full.status) << on_full.out << on_full.err;
    EXPECT_NE(std::string::npos,
              on_full.err.find("nimbera: " + link + ": download failed: no space left on the disk (error "))
        << on_full.err;
    const Result on_ro = run(tmp.path(), dl, {"--data-dir", data + "2", "-d", ro, link});
    EXPECT_EQ(1, on_ro.status) << on_ro.out << on_ro.err;
    EXPECT_NE(std::string::npos, on_ro.err.find("nimbera: " + link + ": download failed: the folder is read-only"))
        << on_ro.err;
}

// ---- messages of statuses ----

// Every status code the engine's headers declare gets a message naming its
// cause, followed by the number.
TEST(NimberaMessages, EveryStatusOfTheEngineHasItsCauseAndItsNumber) {
    const std::string root = NIMBERA_SOURCE_DIR;
    // the status headers (every code), and the modules' headers (their *_ERR_* codes)
    const std::vector<std::string> whole = {"engine/runtime/errcode.h", "engine/kernel/kernel_errcode.h",
                                            "engine/kernel/http_errcode.h", "engine/p2p/p2p_errcode.h",
                                            "engine/manager/ozr_errcode.h"};
    const std::vector<std::string> errs = {"engine/kernel/ftp_pipe.h",          "engine/kernel/http_tls.h",
                                           "engine/kernel/hub_command_codec.h", "engine/kernel/connect_manager.h",
                                           "engine/kernel/ptl_rendezvous.h",    "engine/manager/download_manager.h",
                                           "engine/manager/scheduler.h",        "engine/p2p/dk.h",
                                           "engine/p2p/emule_peer.h",           "engine/p2p/bt_peer_wire.h",
                                           "engine/p2p/emule_module.h"};
    const std::regex decl(R"(constexpr int32_t ([A-Z0-9_]+) = (-?(?:0x[0-9A-Fa-f]+|[0-9]+));)");
    size_t checked = 0;
    for (const auto* list : {&whole, &errs}) {
        for (const std::string& header : *list) {
            const std::string text = test_util::read_text(root + "/" + header);
            ASSERT_FALSE(text.empty()) << header;
            for (std::sregex_iterator it(text.begin(), text.end(), decl), end; it != end; ++it) {
                const std::string name = (*it)[1];
                if (list == &errs && name.find("ERR") == std::string::npos) continue;
                if (name == "SUCCESS" || name == "ERR_INTERNAL_PASS_UP") continue;  // no failure / never seen
                const int64_t code = std::stoll((*it)[2], nullptr, 0);
                const std::string cause = nimbera::cause_of(code);
                EXPECT_FALSE(cause.empty()) << header << ": " << name << " = " << code;
                const std::string reason = nimbera::reason_of(code);
                const std::string number = " (error " + std::to_string(code) + ")";
                EXPECT_TRUE(reason.size() > number.size() &&
                            reason.compare(reason.size() - number.size(), number.size(), number) == 0)
                    << reason;
                ++checked;
            }
        }
    }
    EXPECT_GT(checked, 250u);
    // and every entry of the table once
    std::set<int64_t> seen;
    for (const nimbera::CodeText& c : nimbera::kCodeTexts) EXPECT_TRUE(seen.insert(c.code).second) << c.code;
}

TEST(NimberaMessages, FailuresAUserMeetsAreNamed) {
    const std::vector<std::pair<uint32_t, std::string>> cases = {
        {112, "download failed: no space left on the disk (error 112)"},
        {28, "download failed: no space left on the disk (error 28)"},
        {3173, "download failed: no space left on the disk (error 3173)"},
        {107, "download failed: the folder is read-only or the file cannot be created in it (error 107)"},
        {30, "download failed: the folder is read-only (error 30)"},
        {15400,
         "download failed: a file of the torrent cannot be saved (a file name in the torrent is not allowed here, "
         "or the folder refuses it) (error 15400)"},
        {1424,
         "download failed: a name or path (such as a file name in the torrent) is too long to be used here "
         "(error 1424)"},
        {404, "download failed: HTTP 404: the server refused the file (error 404)"},
        {0x80000000u | 404, "no server or peer sent any data: HTTP 404"},
        {0x80000000u | 111, "no server or peer sent any data: Connection refused (error 111)"},
        {0x80000000u | 9264, "no server or peer sent any data: certificate: unknown issuer (error 9264)"},
        {0x80000000u | 10260,
         "no server or peer sent any data: FTP 550: the FTP server refuses the file (RETR) (error 10260)"},
        {0, "download failed"},
        {999999, "download failed: error 999999"},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(text, nimbera::failure_text(code)) << code;
    EXPECT_EQ("not a valid link (error 102439)", nimbera::reason_of(102439));
}

// ---- the run script ----

// The run script builds only the program (the ninja target "nimbera"), saying
// so in one line on stderr before a build, and then runs it with the
// arguments; with nothing to build it says nothing. cmake and ninja are
// stand-ins here that log their calls.
TEST(NimberaScripts, RunBuildsOnlyTheProgramAndSaysSoBeforeItBuilds) {
    test_util::TempDir tmp{"nimbera_run_script"};
    const std::string bin = tmp.path() + "/bin";
    const std::string build = tmp.path() + "/release";
    const std::string calls = tmp.path() + "/calls";
    ::mkdir(bin.c_str(), 0755);
    ASSERT_TRUE(test_util::write_file(bin + "/cmake", std::string("#!/bin/sh\necho \"cmake $*\" >>\"$STUB_CALLS\"\n"
                                                                  "mkdir -p \"$BUILD_DIR\"\n"
                                                                  ": >\"$BUILD_DIR/build.ninja\"\n")));
    ASSERT_TRUE(test_util::write_file(
        bin + "/ninja", std::string("#!/bin/sh\necho \"ninja $*\" >>\"$STUB_CALLS\"\n"
                                    "case \" $* \" in *\" -n \"*)\n"
                                    "  if [ -x \"$BUILD_DIR/tools/nimbera\" ]; then echo 'ninja: no work to do.'; "
                                    "else echo '[1/1] Linking CXX executable tools/nimbera'; fi; exit 0;;\nesac\n"
                                    "mkdir -p \"$BUILD_DIR/tools\"\n"
                                    "printf '#!/bin/sh\\necho \"program: $*\"\\n' >\"$BUILD_DIR/tools/nimbera\"\n"
                                    "chmod +x \"$BUILD_DIR/tools/nimbera\"\n")));
    ::chmod((bin + "/cmake").c_str(), 0755);
    ::chmod((bin + "/ninja").c_str(), 0755);
    const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/scripts/run.sh";
    const std::vector<std::string> env = {"PATH=" + bin + ":" + std::getenv("PATH"), "BUILD_DIR=" + build,
                                          "STUB_CALLS=" + calls};
    const Result first = run(tmp.path(), tmp.path(), {script, "http://x/y"}, nullptr, 120000ms, "/bin/bash", env);
    EXPECT_EQ(0, first.status) << first.err;
    EXPECT_EQ("building the program, the first time takes several minutes; log: " + build + ".log\n", first.err);
    EXPECT_EQ("program: http://x/y\n", first.out);
    const std::vector<std::string> builds = lines_with(text_of(calls), "ninja -C " + build);
    ASSERT_FALSE(builds.empty()) << text_of(calls);
    for (const std::string& b : builds) EXPECT_EQ(b.size() - 8, b.rfind(" nimbera")) << b;  // never all targets

    const Result again = run(tmp.path(), tmp.path(), {script, "http://x/y"}, nullptr, 120000ms, "/bin/bash", env);
    EXPECT_EQ(0, again.status) << again.err;
    EXPECT_EQ("", again.err);
    EXPECT_EQ("program: http://x/y\n", again.out);
}

// ---- the demo ----

// The demo in a folder of the user's, interrupted while the program
// downloads: the same command starts the same servers again and the program
// resumes its paused downloads there, ending with every file whole.
TEST(NimberaDemo, AfterCtrlCTheSameCommandResumesInItsFolderE2E) {
    test_util::TempDir tmp{"nimbera_demo"};
    const std::string files = tmp.path() + "/files";
    ASSERT_EQ(0, ::mkdir(files.c_str(), 0755));
    const std::string script = std::string(NIMBERA_SOURCE_DIR) + "/scripts/demo.sh";
    const std::vector<std::string> env = {"NIMBERA=" + kBinary};
    bool sent = false;
    const Result first = run(
        tmp.path(), tmp.path(), {script, "-d", files},
        [&](pid_t pid, const std::string& out) {
            // interrupted once the program shows its first progress lines
            const std::string text = text_of(out);
            const size_t at = text.find("Downloading into");
            if (!sent && at != std::string::npos && text.find(" / ", at) != std::string::npos) {
                ::kill(pid, SIGINT);
                sent = true;
            }
        },
        400000ms, "/bin/bash", env);
    ASSERT_TRUE(sent) << first.out << first.err;
    EXPECT_EQ(130, first.status) << first.out << first.err;
    EXPECT_NE(std::string::npos, first.err.find("run the same command again to resume")) << first.err;

    const Result again = run(tmp.path(), tmp.path(), {script, "-d", files}, nullptr, 400000ms, "/bin/bash", env);
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_NE(std::string::npos, again.out.find("Resuming the demo's downloads in " + files)) << again.out;
    EXPECT_NE(std::string::npos, again.out.find("Demo done: all 4 downloads are whole.")) << again.out << again.err;
}

}  // namespace
