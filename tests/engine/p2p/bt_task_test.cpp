// The BitTorrent task through the engine API, against real peers on
// 127.0.0.1: an opentracker, aria2c and libtorrent seeds started here.
// Files are checked with openssl.
#include "engine/p2p/bt_task.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/test_util.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/ptl.h"
#include "engine/manager/oz_api.h"
#include "engine/manager/oz_engine.h"
#include "engine/manager/vod.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/p2p/bt_incoming.h"
#include "engine/p2p/bt_magnet.h"
#include "engine/p2p/bt_test_util.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/loopback_settings.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"

namespace {

using bttest::payload;
using bttest::port_open;

using namespace std::chrono_literals;
using test_util::ChildProcess;

std::string sha1_of(const std::string& path) {
    return test_util::capture("openssl dgst -sha1 -r '" + path + "' 2>/dev/null").substr(0, 40);
}

bool wait_port(uint16_t port, std::chrono::seconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!port_open(port) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return port_open(port);
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return done();
}

const std::vector<bttest::FileSpec> kThree = {{"a.bin", 70000}, {"sub/b.bin", 16385}, {"c.bin", 100003}};

class BtTaskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(enginetest::loopback_settings());
        ASSERT_EQ(0, oz_init(nullptr));
        download_ = dir_.path() + "/dl/";
        std::filesystem::create_directories(download_);
    }
    void TearDown() override {
        oz_uninit();
        settings_uninit();
    }

    // Payload files under src/<title> and a torrent of them announcing to tracker_url.
    void make_torrent(const std::string& title, const std::vector<bttest::FileSpec>& files, uint32_t piece_kib,
                      const std::string& tracker_url) {
        src_ = dir_.path() + "/src/" + title;
        for (const auto& f : files) {
            const std::string path = src_ + "/" + f.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(test_util::write_file(path, payload(f.path, f.size)));
        }
        torrent_ = dir_.file(title + ".torrent");
        ASSERT_EQ(0, test_util::run_status("transmission-create -s " + std::to_string(piece_kib) + " -t '" +
                                           tracker_url + "' -o '" + torrent_ + "' '" + src_ + "' >/dev/null 2>&1"));
    }

    // Payload files under src/<folder> and a torrent of them by bt_make_torrent.py,
    // in the order given; an entry "pad:N" is a BEP 47 pad file of N bytes. The
    // torrent's name is name_bytes (any bytes); its info hash is kept.
    void make_raw_torrent(const std::string& folder, const std::string& name_bytes,
                          const std::vector<bttest::FileSpec>& files, uint32_t piece_kib,
                          const std::string& tracker_url) {
        src_ = dir_.path() + "/src/" + folder;
        std::filesystem::create_directories(src_);
        std::string args, name_hex;
        for (unsigned char c : name_bytes) {
            char two[3];
            std::snprintf(two, sizeof(two), "%02x", c);
            name_hex += two;
        }
        for (const auto& f : files) {
            args += " '" + f.path + "'";
            if (f.path.rfind("pad:", 0) == 0) continue;
            const std::string path = src_ + "/" + f.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(test_util::write_file(path, payload(f.path, f.size)));
        }
        torrent_ = dir_.file(folder + ".torrent");
        raw_hash_ =
            test_util::capture("/usr/bin/python3 '" + std::string(NIMBERA_SOURCE_DIR) +
                               "/tests/engine/p2p/bt_make_torrent.py' '" + torrent_ + "' " + name_hex + " '" + src_ +
                               "' " + std::to_string(piece_kib * 1024) + " '" + tracker_url + "'" + args);
        raw_hash_ = raw_hash_.substr(0, 40);
        ASSERT_EQ(40u, raw_hash_.size());
    }

    int32_t create(const std::string& path, const std::vector<uint32_t>& selected, uint32_t* id,
                   const std::string& folder = "") {
        const std::string dir = folder.empty() ? download_ : folder;
        return oz_create_bt_task(path.c_str(), static_cast<uint32_t>(path.size()), dir.c_str(),
                                 static_cast<uint32_t>(dir.size()), selected.empty() ? nullptr : selected.data(),
                                 static_cast<uint32_t>(selected.size()), 2, id);
    }

    OZ_TASK_STATUS status(uint32_t id) {
        OZ_TASK_STATUS s{};
        oz_get_task_info(id, &s);
        return s;
    }

    bool wait_status(uint32_t id, uint32_t want, std::chrono::seconds limit) {
        return wait_for([&] { return status(id).status == want; }, limit);
    }

    // The info hash of the torrent, by transmission-show.
    std::string info_hash_hex() {
        if (!raw_hash_.empty()) return raw_hash_;
        const std::string out = test_util::capture("transmission-show '" + torrent_ + "' 2>/dev/null");
        const size_t at = out.find("Hash: ");
        return at == std::string::npos ? "" : out.substr(at + 6, 40);
    }

    // An opentracker on port for the torrent (the tracker serves listed hashes only).
    std::unique_ptr<ChildProcess> start_tracker(uint16_t port) {
        const std::string list = dir_.file("whitelist");
        EXPECT_TRUE(test_util::write_file(list, info_hash_hex() + "\n"));
        // opentracker reads it as the user it drops to.
        ::chmod(dir_.path().c_str(), 0755);
        ::chmod(list.c_str(), 0644);
        auto t = std::make_unique<ChildProcess>(std::vector<std::string>{
            "opentracker", "-i", "127.0.0.1", "-p", std::to_string(port), "-P", std::to_string(port), "-w", list});
        EXPECT_TRUE(wait_port(port));
        return t;
    }

    std::unique_ptr<ChildProcess> start_aria2_seed() {
        const uint16_t port = static_cast<uint16_t>(test_util::free_port());
        auto seed = std::make_unique<ChildProcess>(std::vector<std::string>{
            "aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
            "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port), "--bt-external-ip=127.0.0.1",
            "--bt-tracker-interval=1", "-d", dir_.path() + "/src", torrent_});
        EXPECT_TRUE(wait_port(port));
        return seed;
    }

    // A transmission-daemon with its own settings under the temp dir, both
    // ports picked here, bound to 127.0.0.1, without DHT, LPD, PEX, uTP or
    // port mapping; it seeds the torrent from src once it has checked it.
    std::unique_ptr<ChildProcess> start_transmission_seed() {
        const std::string conf = dir_.path() + "/transmission";
        std::filesystem::create_directories(conf);
        const int rpc = test_util::free_port(), peer = test_util::free_port();
        EXPECT_TRUE(test_util::write_file(
            conf + "/settings.json",
            "{\"rpc-port\": " + std::to_string(rpc) + ", \"rpc-bind-address\": \"127.0.0.1\", " +
                "\"rpc-authentication-required\": false, \"rpc-whitelist-enabled\": false, " +
                "\"rpc-host-whitelist-enabled\": false, \"peer-port\": " + std::to_string(peer) +
                ", \"peer-port-random-on-start\": false, \"bind-address-ipv4\": \"127.0.0.1\", " +
                "\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, " +
                "\"port-forwarding-enabled\": false, \"utp-enabled\": false, \"encryption\": 0, " +
                "\"download-dir\": \"" + dir_.path() + "/src\", \"incomplete-dir-enabled\": false, " +
                "\"ratio-limit-enabled\": false, \"idle-seeding-limit-enabled\": false, \"message-level\": 0, " +
                "\"start-added-torrents\": true}"));
        auto daemon = std::make_unique<ChildProcess>(std::vector<std::string>{"transmission-daemon", "-f", "-g", conf});
        EXPECT_TRUE(wait_port(static_cast<uint16_t>(rpc)));
        EXPECT_TRUE(wait_port(static_cast<uint16_t>(peer)));
        const std::string remote = "transmission-remote 127.0.0.1:" + std::to_string(rpc);
        EXPECT_EQ(
            0, test_util::run_status(remote + " -a '" + torrent_ + "' -w '" + dir_.path() + "/src' >/dev/null 2>&1"));
        EXPECT_TRUE(wait_for(
            [&] {
                const std::string list = test_util::capture(remote + " -l 2>/dev/null");
                return list.find("100%") != std::string::npos &&
                       (list.find("Idle") != std::string::npos || list.find("Seeding") != std::string::npos);
            },
            15s));
        return daemon;
    }

    test_util::TempDir dir_;
    std::string download_, src_, torrent_, raw_hash_;
};

// A three-file torrent (sizes not multiples of the 32 KiB pieces): files 2
// and 0 selected. The published table lists file 0 before file 2; the task
// finds the aria2c seed through the tracker, the two files arrive whole and
// the third is never made. Deleting the finished task leaves the data.
TEST_F(BtTaskTest, DownloadsSelectedFilesFromTrackerSeedE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    ASSERT_NO_FATAL_FAILURE(
        make_torrent("Three", kThree, 32, "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
    auto tracker = start_tracker(tracker_port);
    auto seed = start_aria2_seed();
    std::this_thread::sleep_for(1s);  // the seed's first announce
    uint32_t id = 0;
    // The torrent lists a.bin, c.bin, sub/b.bin.
    ASSERT_EQ(0, create(torrent_, {2, 0}, &id));
    BT_SUB_FILE_INFO info{};
    EXPECT_EQ(BT_ERR_NO_SUB_FILE, oz_get_bt_file_info(id, 1, &info));
    ASSERT_EQ(0, oz_get_bt_file_info(id, 2, &info));
    EXPECT_EQ(2u, info.file_index);
    ASSERT_EQ(0, oz_start_task(id));
    EXPECT_EQ(86385u, status(id).file_size);
    // The first refresh publishes the sizes.
    EXPECT_TRUE(wait_for([&] { return oz_get_bt_file_info(id, 0, &info) == 0 && info.size == 70000u; }, 5s));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 30s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    EXPECT_EQ(100u, status(id).progress);
    ASSERT_TRUE(wait_for([&] { return oz_get_bt_file_info(id, 2, &info) == 0 && info.status == 2; }, 5s));
    EXPECT_EQ(100u, info.percent);
    for (const char* name : {"a.bin", "sub/b.bin"})
        EXPECT_EQ(sha1_of(download_ + "Three/" + name), sha1_of(src_ + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(download_ + "Three/c.bin"));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
    OZ_TASK_STATUS gone{};
    EXPECT_NE(0, oz_get_task_info(id, &gone));
    EXPECT_TRUE(std::filesystem::exists(download_ + "Three/a.bin"));
    // A new task for the same files finds them complete on disk: it succeeds
    // at once, with no seed left to ask.
    seed.reset();
    ASSERT_EQ(0, create(torrent_, {0, 2}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    EXPECT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 5s)) << "status " << status(id).status;
    EXPECT_EQ(sha1_of(download_ + "Three/a.bin"), sha1_of(src_ + "/a.bin"));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// Every selected file arrives, whatever its size: two empty files (one in a
// folder of its own) and a 33-byte last file at the end of the last piece
// beside a file that spans pieces. The task succeeds only once each file
// is on disk with the seed's bytes.
TEST_F(BtTaskTest, EmptyAndTinyLastFilesArriveE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::vector<bttest::FileSpec> files = {
        {"a.bin", 70000}, {"empty.txt", 0}, {"e/empty2.txt", 0}, {"tail.bin", 33}};
    ASSERT_NO_FATAL_FAILURE(
        make_raw_torrent("Tiny", "Tiny", files, 32, "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
    auto tracker = start_tracker(tracker_port);
    auto seed = start_aria2_seed();
    std::this_thread::sleep_for(1s);  // the seed's first announce
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1, 2, 3}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 60s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    for (const auto& f : files) {
        const std::string got = download_ + "Tiny/" + f.path;
        ASSERT_TRUE(std::filesystem::is_regular_file(got)) << f.path;
        EXPECT_EQ(f.size, std::filesystem::file_size(got)) << f.path;
        EXPECT_EQ(payload(f.path, f.size), test_util::read_text(got)) << f.path;
    }
    for (uint32_t i = 0; i < files.size(); ++i) {
        BT_SUB_FILE_INFO info{};
        ASSERT_TRUE(wait_for(
            [&] { return oz_get_bt_file_info(id, static_cast<int32_t>(i), &info) == 0 && info.status == 2; }, 5s))
            << i;
        EXPECT_EQ(100u, info.percent) << i;
    }
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// BEP 47 pad files (attribute "p", path ".pad/N") fill the pieces between
// the files of a libtorrent seed's torrent. Selected or not, they are never
// sub-files: the task has the three real files only, makes no ".pad" folder,
// and a selection of pad files alone is refused.
TEST_F(BtTaskTest, PadFilesAreNeitherSelectedNorMadeE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::vector<bttest::FileSpec> files = {
        {"a.bin", 20000}, {"pad:12768", 0}, {"b.bin", 40000}, {"pad:25536", 0}, {"c.bin", 5000}};
    ASSERT_NO_FATAL_FAILURE(make_raw_torrent("Padded", "Padded", files, 32,
                                             "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
    uint32_t id = 0;
    EXPECT_EQ(BT_ERR_NO_SUB_FILE, create(torrent_, {1, 3}, &id));
    auto tracker = start_tracker(tracker_port);
    // The seed's files without the pad files (libtorrent does not read them).
    std::filesystem::remove_all(src_ + "/.pad");
    ChildProcess seed({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_lt_peer.py", "seed",
                       torrent_, dir_.path() + "/src"},
                      true);
    ASSERT_FALSE(seed.line().empty());
    std::this_thread::sleep_for(1s);  // its announce
    ASSERT_EQ(0, create(torrent_, {0, 1, 2, 3, 4}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    EXPECT_EQ(65000u, status(id).file_size);
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 60s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    for (const char* name : {"a.bin", "b.bin", "c.bin"})
        EXPECT_EQ(sha1_of(download_ + "Padded/" + name), sha1_of(src_ + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(download_ + "Padded/.pad"));
    BT_SUB_FILE_INFO info{};
    EXPECT_EQ(BT_ERR_NO_SUB_FILE, oz_get_bt_file_info(id, 1, &info));
    EXPECT_EQ(BT_ERR_NO_SUB_FILE, oz_get_bt_file_info(id, 3, &info));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A torrent whose name and file names hold a backslash and control
// characters downloads like any other: those characters become "_" in the
// folder and file names. The peer serves the torrent's byte stream.
TEST_F(BtTaskTest, BackslashAndControlCharactersInNamesAreReplacedE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    const std::vector<bttest::FileSpec> files = {{"a\\b.bin", 30000}, {"c\x07.bin", 20000}};
    ASSERT_NO_FATAL_FAILURE(make_raw_torrent("Odd", "Bad\\Name\x01\t", files, 16, announce));
    std::string stream;
    for (const auto& f : files) stream += payload(f.path, f.size);
    const std::string stream_file = dir_.file("stream.bin");
    ASSERT_TRUE(test_util::write_file(stream_file, stream));
    auto tracker = start_tracker(tracker_port);
    ChildProcess peer({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_peer_fake.py", "serve",
                       raw_hash_, "4", "16384", stream_file},
                      true);
    const int peer_port = std::atoi(peer.line().c_str());
    ASSERT_GT(peer_port, 0) << peer.line();
    std::string escaped;
    for (size_t i = 0; i < raw_hash_.size(); i += 2) escaped += "%" + raw_hash_.substr(i, 2);
    ASSERT_EQ(0, test_util::run_status("curl -s -o /dev/null '" + announce + "?info_hash=" + escaped +
                                       "&peer_id=-XX0001-serve0000001&port=" + std::to_string(peer_port) +
                                       "&uploaded=0&downloaded=0&left=0&compact=1'"));
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 30s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    EXPECT_EQ(payload(files[0].path, files[0].size), test_util::read_text(download_ + "Bad_Name__/a_b.bin"));
    EXPECT_EQ(payload(files[1].path, files[1].size), test_util::read_text(download_ + "Bad_Name__/c_.bin"));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// The seed is a transmission-daemon: with only file 1 (c.bin) selected,
// that file arrives whole and is the only one made.
TEST_F(BtTaskTest, DownloadsOneFileFromTransmissionSeedE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    ASSERT_NO_FATAL_FAILURE(
        make_torrent("Trans", kThree, 32, "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
    auto tracker = start_tracker(tracker_port);
    auto seed = start_transmission_seed();
    std::this_thread::sleep_for(1s);  // its first announce
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {1}, &id));  // a.bin, c.bin, sub/b.bin: c.bin
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 30s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    EXPECT_EQ(100003u, status(id).file_size);
    EXPECT_EQ(sha1_of(download_ + "Trans/c.bin"), sha1_of(src_ + "/c.bin"));
    EXPECT_FALSE(std::filesystem::exists(download_ + "Trans/a.bin"));
    EXPECT_FALSE(std::filesystem::exists(download_ + "Trans/sub/b.bin"));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A transmission-daemon answers requests in rounds: the task keeps enough
// units asked for that it comes at loopback speed, with small and with
// 4 MiB pieces (3 MiB took 112 s with one unit asked for at a time, and
// 4 MiB pieces did not finish in 240 s).
TEST_F(BtTaskTest, TransmissionSeedDownloadsQuicklyE2E) {
    struct Case {
        uint32_t piece_kib;
        uint64_t size;
    };
    for (const Case& c : {Case{64, 3u << 20}, Case{4096, 10u << 20}}) {
        SCOPED_TRACE(c.piece_kib);
        const std::string title = "Fast" + std::to_string(c.piece_kib);
        const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
        ASSERT_NO_FATAL_FAILURE(make_torrent(title, {{"big.bin", c.size}}, c.piece_kib,
                                             "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
        auto tracker = start_tracker(tracker_port);
        auto seed = start_transmission_seed();
        std::this_thread::sleep_for(1s);  // its first announce
        uint32_t id = 0;
        ASSERT_EQ(0, create(torrent_, {0}, &id));
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(0, oz_start_task(id));
        ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 60s))
            << "status " << status(id).status << " progress " << status(id).progress;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::printf("%u KiB pieces: %llu bytes in %lld ms\n", c.piece_kib, static_cast<unsigned long long>(c.size),
                    static_cast<long long>(took.count()));
        EXPECT_EQ(sha1_of(download_ + title + "/big.bin"), sha1_of(src_ + "/big.bin"));
        ASSERT_EQ(0, oz_stop_task(id));
        ASSERT_EQ(0, oz_delete_task(id));
        seed.reset();
        std::filesystem::remove_all(dir_.path() + "/transmission");
    }
}

// A torrent of 100 small files (two to a piece) from an aria2c seed: at most
// three files are open at once, and each next one starts, and each file
// finishes, as soon as its data and pieces are there rather than at the
// next one-second tick (that took about 2 s a file).
TEST_F(BtTaskTest, ManySmallFilesFollowEachOtherQuicklyE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    std::vector<bttest::FileSpec> files;
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < 100; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "f%03u.bin", i);
        files.push_back({name, 32768});
        all.push_back(i);
    }
    ASSERT_NO_FATAL_FAILURE(
        make_torrent("Many", files, 64, "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
    auto tracker = start_tracker(tracker_port);
    auto seed = start_aria2_seed();
    std::this_thread::sleep_for(1s);  // the seed's first announce
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, all, &id));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 60s)) << "progress " << status(id).progress;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    std::printf("100 files of 32 KiB in %lld ms\n", static_cast<long long>(took.count()));
    for (const auto& f : files) ASSERT_EQ(payload(f.path, f.size), test_util::read_text(download_ + "Many/" + f.path));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// Upload: an aria2c seed announces once; a libtorrent leecher without
// trackers is announced by hand, so that neither knows the other. The task
// meets both through the tracker and passes on what it gets from the seed
// (slowed down, so that the task still runs while the leecher asks): the
// leecher's payload all comes from us, without a hash failure.
TEST_F(BtTaskTest, UploadsToLibtorrentLeecherE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    ASSERT_NO_FATAL_FAILURE(make_torrent("Up", kThree, 32, announce));
    auto tracker = start_tracker(tracker_port);
    const uint16_t port = static_cast<uint16_t>(test_util::free_port());
    ChildProcess seed({"aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false",
                       "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--max-upload-limit=16K",
                       "--listen-port=" + std::to_string(port), "--bt-external-ip=127.0.0.1", "-d",
                       dir_.path() + "/src", torrent_});
    ASSERT_TRUE(wait_port(port));
    std::this_thread::sleep_for(1s);  // its only announce
    const std::string empty = dir_.path() + "/leech";
    std::filesystem::create_directories(empty);
    ChildProcess leecher({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_lt_peer.py", "leech",
                          torrent_, empty, "notracker"},
                         true);
    unsigned leech_port = 0;
    ASSERT_EQ(1, std::sscanf(leecher.line().c_str(), "%u", &leech_port)) << leecher.line();
    const std::string hash = info_hash_hex();
    std::string escaped;
    for (size_t i = 0; i < hash.size(); i += 2) escaped += "%" + hash.substr(i, 2);
    ASSERT_EQ(0, test_util::run_status("curl -s -o /dev/null '" + announce + "?info_hash=" + escaped +
                                       "&peer_id=-LT0000-leecher00001&port=" + std::to_string(leech_port) +
                                       "&uploaded=0&downloaded=0&left=1&compact=1'"));
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1, 2}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    unsigned long long got = 0, failed = 1;
    for (int i = 0; i < 100 && got < 65536; ++i) {  // a line every 200 ms
        const std::string line = leecher.next_line();
        if (line.empty() || std::sscanf(line.c_str(), "payload %llu failed %llu", &got, &failed) != 2) break;
    }
    EXPECT_GE(got, 65536u);
    EXPECT_EQ(failed, 0u);
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// Writes bytes to a new connection to 127.0.0.1:port and reads what comes
// back until the peer closes (closed := true) or has been quiet for quiet
// after sending something, within limit.
// half_close: our side of the connection is shut after the bytes.
std::string exchange(uint16_t port, const std::string& bytes, bool* closed, bool half_close = false,
                     std::chrono::seconds limit = std::chrono::seconds(30), std::chrono::milliseconds quiet = 1500ms) {
    *closed = false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0) ::close(fd);
        return "";
    }
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string got;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        const int wait = got.empty() ? 200 : static_cast<int>(quiet.count());
        const int r = ::poll(&p, 1, wait);
        if (r == 0) {
            if (!got.empty()) break;
            continue;
        }
        char buf[4096];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            *closed = true;
            break;
        }
        got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return got;
}

std::string handshake_for(const std::string& hash_hex) {
    std::string h =
        "\x13"
        "BitTorrent protocol" +
        std::string(8, '\0');
    for (size_t i = 0; i + 1 < hash_hex.size(); i += 2)
        h += static_cast<char>(std::stoi(hash_hex.substr(i, 2), nullptr, 16));
    return h + "-LT2000-incomingtest";
}

// Incoming connections on the listening port: a libtorrent leecher that
// knows only our address gets the whole torrent from the finished task.
// A handshake for a torrent no task has, and a first packet that is no
// handshake, are closed, and the task serves on.
TEST_F(BtTaskTest, AnIncomingLeecherGetsTheWholeTorrentFromUsE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    ASSERT_NO_FATAL_FAILURE(make_torrent("In", kThree, 32, announce));
    auto tracker = start_tracker(tracker_port);
    auto seed = start_aria2_seed();
    std::this_thread::sleep_for(1s);  // the seed's first announce
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1, 2}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 60s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    seed.reset();  // from now on only we have the torrent
    const BT_INCOMING_STATS before = bt_incoming_stats();
    const uint16_t our_port = ptl_get_tcp_port();
    ASSERT_GT(our_port, 0);

    bool closed = false;
    exchange(our_port, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
    EXPECT_TRUE(closed) << "a first packet that is no handshake is closed";
    exchange(our_port, handshake_for(std::string(40, 'a')), &closed);
    EXPECT_TRUE(closed) << "a handshake for an unknown torrent is closed";
    exchange(our_port,
             std::string("\x13"
                         "BitTorrent protocol") +
                 std::string(10, '\xff'),
             &closed, true);
    EXPECT_TRUE(closed) << "a handshake cut short is closed";
    const std::string reply = exchange(our_port, handshake_for(info_hash_hex()), &closed);
    ASSERT_GE(reply.size(), 68u) << "our handshake comes back";
    EXPECT_EQ(handshake_for(info_hash_hex()).substr(28, 20), reply.substr(28, 20)) << "with the torrent's info hash";
    EXPECT_EQ(std::string("\x13"
                          "BitTorrent protocol"),
              reply.substr(0, 20));

    const std::string empty = dir_.path() + "/leech";
    std::filesystem::create_directories(empty);
    ChildProcess leecher({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_lt_peer.py", "leech",
                          torrent_, empty, "notracker", "peer=127.0.0.1:" + std::to_string(our_port)},
                         true);
    ASSERT_FALSE(leecher.line().empty());
    bool done = false;
    unsigned long long got = 0, failed = 0;
    for (int i = 0; i < 600 && !done; ++i) {  // a line every 200 ms
        const std::string line = leecher.next_line();
        if (line.empty()) break;
        if (line == "done") done = true;
        std::sscanf(line.c_str(), "payload %llu failed %llu", &got, &failed);
    }
    EXPECT_TRUE(done) << "payload " << got;
    EXPECT_EQ(0u, failed);
    for (const auto& f : kThree) EXPECT_EQ(sha1_of(src_ + "/" + f.path), sha1_of(empty + "/In/" + f.path)) << f.path;
    // Our raw handshake and the leecher's were taken; the unknown torrent's
    // and the short one were refused (the HTTP request never reached us).
    const BT_INCOMING_STATS stats = bt_incoming_stats();
    EXPECT_GE(stats.taken - before.taken, 2u);
    EXPECT_EQ(2u, stats.refused - before.refused);
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A peer that connected and sent part of its handshake when the engine
// stops: its connection is closed at the stop (the peer sees the end) and
// nothing it held is left behind.
TEST_F(BtTaskTest, AHandshakeStillBeingReadIsClosedAtTheEnginesStopE2E) {
    const uint16_t our_port = ptl_get_tcp_port();
    ASSERT_GT(our_port, 0);
    const BT_INCOMING_STATS before = bt_incoming_stats();
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(our_port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    const std::string half = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
    ASSERT_EQ(static_cast<ssize_t>(half.size()), ::send(fd, half.data(), half.size(), MSG_NOSIGNAL));
    // the listening socket hands the connection over for its handshake
    for (int i = 0; i < 200 && bt_incoming_stats().reading == 0; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(1u, bt_incoming_stats().reading);

    oz_uninit();
    const BT_INCOMING_STATS after = bt_incoming_stats();
    EXPECT_EQ(0u, after.reading);
    EXPECT_EQ(1u, after.refused - before.refused);
    EXPECT_EQ(0u, after.taken - before.taken);
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(1, ::poll(&p, 1, 10000)) << "the connection is closed";
    char c = 0;
    EXPECT_EQ(0, ::recv(fd, &c, 1, 0));
    ::close(fd);
}

// The engine API's read carries no file index: these reads go to the play
// engine on the engine thread with the sub-file's index.
struct SubFileRead {
    OZ_CALL_HEAD head;
    uint32_t task_id;
    uint32_t file_index;
    uint64_t offset;
    uint64_t length;
    char* buffer;
};

void sub_file_read_done(void* record, int32_t result) {
    auto* r = static_cast<SubFileRead*>(record);
    r->head.result = result;
    pw_sem_post(&r->head.sem);
}

void sub_file_read_back_end(void* record) {
    auto* r = static_cast<SubFileRead*>(record);
    DOWNLOAD_TASK* task = nullptr;
    int32_t ret = oz_find_task(r->task_id, &task);
    if (ret == 0) ret = vod_read_file(task, r->file_index, r->offset, r->length, r->buffer, 50, r, sub_file_read_done);
    if (ret != VOD_READ_PENDING) sub_file_read_done(r, ret);
}

int32_t read_sub_file(uint32_t id, uint32_t file_index, uint64_t offset, uint64_t length, char* buffer) {
    SubFileRead r{};
    r.task_id = id;
    r.file_index = file_index;
    r.offset = offset;
    r.length = length;
    r.buffer = buffer;
    return oz_sync_call(sub_file_read_back_end, &r, &r.head, &r.head.result);
}

// Two files selected from a seed limited to 200 KiB/s (the whole torrent
// takes 20 s): the player reads the start of the second; those bytes come
// right, while the first file (before it in the torrent) is still
// incomplete.
TEST_F(BtTaskTest, PlayOfSecondSelectedFileComesFirstE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::vector<bttest::FileSpec> files = {{"a.bin", 3u << 20}, {"b.bin", 1u << 20}};
    ASSERT_NO_FATAL_FAILURE(
        make_torrent("Play", files, 64, "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce"));
    auto tracker = start_tracker(tracker_port);
    const uint16_t port = static_cast<uint16_t>(test_util::free_port());
    ChildProcess seed({"aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false",
                       "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--max-upload-limit=200K",
                       "--listen-port=" + std::to_string(port), "--bt-external-ip=127.0.0.1", "--bt-tracker-interval=1",
                       "-d", dir_.path() + "/src", torrent_});
    ASSERT_TRUE(wait_port(port));
    std::this_thread::sleep_for(1s);
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    const std::string want = payload("b.bin", 1u << 20).substr(0, 256 * 1024);
    std::vector<char> buffer(want.size());
    const auto t0 = std::chrono::steady_clock::now();
    int32_t ret = -1;
    while (ret != 0 && std::chrono::steady_clock::now() - t0 < 15s) {
        ret = read_sub_file(id, 1, 0, want.size(), buffer.data());
        if (ret != 0 && ret != VOD_ERR_TIMEOUT && ret != VOD_ERR_EMPTY_READ) break;
        if (ret != 0) std::this_thread::sleep_for(20ms);
    }
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    BT_SUB_FILE_INFO first{};
    const int32_t info = oz_get_bt_file_info(id, 0, &first);
    const OZ_TASK_STATUS s = status(id);
    ASSERT_EQ(0, ret) << "after " << took.count() << " ms";
    EXPECT_EQ(0, std::memcmp(buffer.data(), want.data(), want.size())) << "wrong bytes";
    EXPECT_EQ(TASK_STATUS_RUNNING, s.status);
    EXPECT_LT(s.progress, 100u);
    ASSERT_EQ(0, info);
    EXPECT_LT(first.percent, 100u);
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// Besides the aria2c seed the tracker lists a peer that sends garbage, one
// that stalls after its bitfield and one whose bitfield has the wrong
// length: their pipes fail or idle, and the download completes from the seed.
TEST_F(BtTaskTest, MisbehavingPeersDoNotStopTheDownloadE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    ASSERT_NO_FATAL_FAILURE(make_torrent("Odd", kThree, 32, announce));
    auto tracker = start_tracker(tracker_port);
    const std::string hash = info_hash_hex();
    std::string escaped;
    for (size_t i = 0; i < hash.size(); i += 2) escaped += "%" + hash.substr(i, 2);
    std::vector<std::unique_ptr<ChildProcess>> fakes;
    int n = 0;
    for (const char* mode : {"garbage", "stall", "liar"}) {
        fakes.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_peer_fake.py", mode, hash, "6"},
            true));
        const int port = std::atoi(fakes.back()->line().c_str());
        ASSERT_GT(port, 0) << mode;
        const std::string id = "-XX0001-fake" + std::to_string(100000000 + ++n);
        ASSERT_EQ(0, test_util::run_status("curl -s -o /dev/null '" + announce + "?info_hash=" + escaped +
                                           "&peer_id=" + id.substr(0, 20) + "&port=" + std::to_string(port) +
                                           "&uploaded=0&downloaded=0&left=1&compact=1'"))
            << mode;
    }
    auto seed = start_aria2_seed();
    std::this_thread::sleep_for(1s);
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1, 2}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 30s)) << "status " << status(id).status;
    for (const char* name : {"a.bin", "sub/b.bin", "c.bin"})
        EXPECT_EQ(sha1_of(download_ + "Odd/" + name), sha1_of(src_ + "/" + name)) << name;
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A magnet link with the tracker: the metadata comes from a libtorrent seed,
// the rebuilt torrent has the magnet's info hash, and every file (the tiny
// ones below 512 bytes excepted) downloads from the same seed.
TEST_F(BtTaskTest, MagnetMetadataFromLibtorrentSeedThenDownloadE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    const std::vector<bttest::FileSpec> files = {{"big.bin", 200000}, {"small.txt", 100}, {"mid.bin", 40000}};
    ASSERT_NO_FATAL_FAILURE(make_torrent("Mag", files, 16, announce));
    auto tracker = start_tracker(tracker_port);
    ChildProcess seed({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_lt_peer.py", "seed",
                       torrent_, dir_.path() + "/src"},
                      true);
    unsigned port = 0;
    char hash_hex[64] = {};
    ASSERT_EQ(2, std::sscanf(seed.line().c_str(), "%u %63s", &port, hash_hex)) << seed.line();
    std::this_thread::sleep_for(1s);  // its announce
    const std::string magnet = std::string("magnet:?xt=urn:btih:") + hash_hex + "&dn=Mag&tr=" + announce;
    uint32_t id = 0;
    const std::vector<uint32_t> ignored = {0};
    ASSERT_EQ(0, create(magnet, ignored, &id));
    uint32_t other = 0;
    EXPECT_EQ(TASK_ERR_SAME_FILE, create(magnet, ignored, &other));
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 30s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    const std::string built = download_ + hash_hex + ".torrent";
    ASSERT_TRUE(std::filesystem::exists(built));
    EXPECT_NE(std::string::npos, test_util::read_text(built).find(announce));
    for (const char* name : {"big.bin", "mid.bin"})
        EXPECT_EQ(sha1_of(download_ + "Mag/" + name), sha1_of(src_ + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(download_ + "Mag/small.txt"));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// Creation errors leave no task.
TEST_F(BtTaskTest, CreationErrors) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Err", kThree, 32, "http://127.0.0.1:1/announce"));
    const std::string garbage = dir_.file("garbage.torrent");
    ASSERT_TRUE(test_util::write_file(garbage, "d8:announce3:abcxxxx"));
    struct Case {
        const char* what;
        std::string path;
        std::vector<uint32_t> selected;
        std::string folder;
        int32_t code;
    };
    const std::vector<Case> cases = {
        {"index twice", torrent_, {1, 1}, "", BT_ERR_NO_SUB_FILE},
        {"index equal to the file count", torrent_, {3}, "", BT_ERR_NO_SUB_FILE},
        {"more indexes than files", torrent_, {0, 1, 2, 3}, "", BT_ERR_NO_SUB_FILE},
        {"missing folder", torrent_, {0}, dir_.path() + "/none/", TASK_ERR_PATH_MISSING},
        {"missing torrent", dir_.file("none.torrent"), {0}, "", BT_ERR_FILE_MISSING},
        {"bad torrent", garbage, {0}, "", BT_ERR_BAD_DATA},
        {"magnet without hash", "magnet:?dn=x&tr=http://127.0.0.1:1/a", {0}, "", ERR_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(c.code, create(c.path, c.selected, &id, c.folder)) << c.what;
    }
    uint32_t count = 4, ids[4];
    EXPECT_EQ(OZ_ERR_NO_TASKS, oz_get_all_task_ids(&count, ids));
    // The same torrent twice.
    uint32_t id = 0, second = 0;
    ASSERT_EQ(0, create(torrent_, {0}, &id));
    EXPECT_EQ(TASK_ERR_SAME_FILE, create(torrent_, {1}, &second));
    EXPECT_EQ(0, oz_delete_task(id));
}

// No peer anywhere (the tracker's port is closed): the task runs without
// data; it stops and is deleted mid-way, and nothing is left running.
TEST_F(BtTaskTest, TaskWithoutPeersStopsAndDeletesE2E) {
    const int closed = test_util::free_port();
    ASSERT_NO_FATAL_FAILURE(make_torrent("Lonely", kThree, 32, "http://127.0.0.1:" + std::to_string(closed) + "/a"));
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 1, 2}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    // The service's BT hub does not answer: the downloading sub-file shows
    // the failed query's code while it waits for the retry.
    BT_SUB_FILE_INFO info{};
    EXPECT_TRUE(
        wait_for([&] { return oz_get_bt_file_info(id, 0, &info) == 0 && info.hub_state == BT_QUERY_FAILED; }, 10s))
        << "hub state " << info.hub_state << " status " << info.status;
    EXPECT_EQ(uint32_t(BT_HUB_RETRY_CODE), info.error_code);
    EXPECT_EQ(1u, info.status);
    EXPECT_EQ(0u, info.acceleration_state);
    OZ_TASK_STATUS s = status(id);
    EXPECT_EQ(TASK_STATUS_RUNNING, s.status);
    EXPECT_EQ(0u, s.progress);
    ASSERT_EQ(0, oz_stop_task(id));
    EXPECT_TRUE(wait_status(id, TASK_STATUS_STOPPED, 3s));
    ASSERT_EQ(0, oz_delete_task(id));
    OZ_TASK_STATUS gone{};
    EXPECT_NE(0, oz_get_task_info(id, &gone));
}

// The service's BT hub knows file 0 (its content ids, no block hashes): the
// sub-file shows the hub's data and becomes accelerated, and the source hub
// is asked for it by its content id; the stop ends the acceleration.
TEST_F(BtTaskTest, HubKnownSubFileIsAcceleratedE2E) {
    const std::string config = dir_.file("hub.json");
    const std::string log = dir_.file("hub.log");
    ASSERT_NO_FATAL_FAILURE(make_torrent("Acc", kThree, 32, "http://127.0.0.1:1/a"));
    const std::string cid(40, '1');
    ASSERT_TRUE(test_util::write_file(
        config, "{\"replies\": {\"bt_hub\": {\"result\": 1, \"value_f\": 1, \"file_size\": 70000, \"cid\": \"" + cid +
                    "\"}, \"shub\": {\"result\": 0}}}"));
    ChildProcess hub(
        {"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/hub_fake.py", "serve", config, log}, true);
    const int hub_port = std::atoi(hub.line().c_str());
    ASSERT_GT(hub_port, 0) << hub.line();
    // The engine restarts with its hubs on the fake.
    oz_uninit();
    settings_uninit();
    ASSERT_NO_FATAL_FAILURE(enginetest::loopback_settings());
    for (const char* name : {"bt_hub", "shub"}) {
        settings_set_str((std::string("res_query_setting.") + name + "_addr").c_str(), "127.0.0.1");
        settings_set_int((std::string("res_query_setting.") + name + "_port").c_str(), hub_port);
    }
    ASSERT_EQ(0, oz_init(nullptr));
    uint32_t id = 0;
    ASSERT_EQ(0, create(torrent_, {0, 2}, &id));  // a.bin (70000 bytes) and sub/b.bin
    ASSERT_EQ(0, oz_start_task(id));
    BT_SUB_FILE_INFO info{};
    EXPECT_TRUE(wait_for(
        [&] { return oz_get_bt_file_info(id, 0, &info) == 0 && info.acceleration_state == BT_ACCEL_RUNNING; }, 10s))
        << "hub state " << info.hub_state << " accel " << info.acceleration_state << " status " << info.status
        << " valid " << info.hub_data_valid;
    EXPECT_EQ(BT_QUERY_ANSWERED, info.hub_state);
    EXPECT_EQ(1u, info.hub_data_valid);
    EXPECT_EQ(0u, info.error_code);
    EXPECT_TRUE(wait_for([&] { return test_util::read_text(log).find("\"shub\"") != std::string::npos; }, 5s));
    const std::string seen = test_util::read_text(log);
    EXPECT_NE(std::string::npos, seen.find(cid)) << seen;
    ASSERT_EQ(0, oz_stop_task(id));
    EXPECT_TRUE(wait_for(
        [&] { return oz_get_bt_file_info(id, 0, &info) == 0 && info.acceleration_state == BT_ACCEL_ENDED; }, 3s));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A magnet task that never gets its metadata is stopped and deleted while
// it waits.
TEST_F(BtTaskTest, WaitingMagnetStopsAndDeletesE2E) {
    uint32_t id = 0;
    const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&tr=http://127.0.0.1:" +
                               std::to_string(test_util::free_port()) + "/a";
    ASSERT_EQ(0, create(magnet, {0}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(TASK_STATUS_RUNNING, status(id).status);
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A magnet link without a tracker: the DHT, started from the nodes the user
// names ("dk_setting._dht_root_nodes": a swarm of libtorrent DHT nodes),
// finds the libtorrent seed that announced the torrent there; the metadata
// and the files come from it. The DHT keeps its nodes in dht.cfg under the
// engine's data folder.
TEST_F(BtTaskTest, MagnetWithoutTrackerFindsSeedThroughDhtE2E) {
    const std::vector<bttest::FileSpec> files = {{"big.bin", 300000}, {"mid.bin", 40000}};
    ASSERT_NO_FATAL_FAILURE(make_torrent("Dht", files, 16, "http://127.0.0.1:1/announce"));
    ChildProcess swarm({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/engine/p2p/bt_dht_seed.py", "8",
                        torrent_, dir_.path() + "/src"},
                       true);
    std::istringstream words(swarm.line());
    std::string word;
    words >> word;
    ASSERT_EQ("ready", word) << swarm.line();
    std::vector<int> ports;
    for (int port = 0; words >> port;) ports.push_back(port);
    ASSERT_EQ(8u, ports.size());
    std::string roots;
    for (size_t i = 0; i + 1 < ports.size(); ++i) roots += "127.0.0.1:" + std::to_string(ports[i]) + ";";
    // The engine starts again with the swarm's nodes, quick DHT ticks and a data folder.
    const std::string data = dir_.path() + "/data";
    std::filesystem::create_directories(data);
    oz_uninit();
    settings_uninit();
    ASSERT_NO_FATAL_FAILURE(enginetest::loopback_settings());
    settings_set_str("dk_setting._dht_root_nodes", roots.c_str());
    settings_set_int("dk_setting._time_out_interval", 300);
    settings_set_int("dk_setting._root_node_interval", 4);
    settings_set_str("system.system_path", data.c_str());
    ASSERT_EQ(0, oz_init(nullptr));
    const std::string hash = info_hash_hex();
    const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=Dht";
    uint32_t id = 0;
    ASSERT_EQ(0, create(magnet, {0}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    ASSERT_TRUE(wait_status(id, TASK_STATUS_SUCCESS, 60s))
        << "status " << status(id).status << " failure " << status(id).failure_code;
    for (const auto& f : files) EXPECT_EQ(sha1_of(download_ + "Dht/" + f.path), sha1_of(src_ + "/" + f.path)) << f.path;
    EXPECT_TRUE(wait_for([&] { return std::filesystem::exists(data + "/dht.cfg"); }, 10s));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
}

// A magnet link whose metadata never comes: its tracker lists a peer that
// speaks the extension protocol but rejects the metadata request. After the
// metadata time-out (2 s here) without a metadata piece the task fails with
// 15414 and leaves no torrent behind.
TEST_F(BtTaskTest, MagnetWithoutMetadataFailsAfterTimeOutE2E) {
    const auto tracker_port = static_cast<uint16_t>(test_util::free_port());
    const std::string announce = "http://127.0.0.1:" + std::to_string(tracker_port) + "/announce";
    raw_hash_ = "89abcdef0123456789abcdef0123456789abcdef";
    auto tracker = start_tracker(tracker_port);
    ChildProcess fake({"/usr/bin/python3", std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/bt_peer_fake.py", "reject",
                       raw_hash_, "1"},
                      true);
    const int fake_port = std::atoi(fake.line().c_str());
    ASSERT_GT(fake_port, 0);
    std::string escaped;
    for (size_t i = 0; i < raw_hash_.size(); i += 2) escaped += "%" + raw_hash_.substr(i, 2);
    ASSERT_EQ(0, test_util::run_status("curl -s -o /dev/null '" + announce + "?info_hash=" + escaped +
                                       "&peer_id=-XX0001-fake00000001&port=" + std::to_string(fake_port) +
                                       "&uploaded=0&downloaded=0&left=1&compact=1'"));
    settings_set_int("bt.magnet_metadata_timeout", 2);
    uint32_t id = 0;
    ASSERT_EQ(0, create("magnet:?xt=urn:btih:" + raw_hash_ + "&tr=" + announce, {0}, &id));
    ASSERT_EQ(0, oz_start_task(id));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_status(id, TASK_STATUS_FAILED, 20s)) << "status " << status(id).status;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 1500ms);
    EXPECT_EQ(uint32_t(BT_ERR_NOT_MULTI_PIECE), status(id).failure_code);
    EXPECT_FALSE(std::filesystem::exists(download_ + raw_hash_ + ".torrent"));
    ASSERT_EQ(0, oz_stop_task(id));
    ASSERT_EQ(0, oz_delete_task(id));
    // The peer was asked: its first line is our extension handshake (20).
    EXPECT_EQ("20", fake.next_line());
}

// The link parser: hex and base32 hashes, decoded trackers, bad links.
TEST(BtMagnet, ParsesLinks) {
    uint8_t hash[20];
    LIST trackers;
    list_init(&trackers);
    const char* link =
        "magnet:?xt=urn:btih:0123456789ABCDEF0123456789abcdef01234567&tr=http%3A%2F%2Fa%2Fb&tr=udp://c:1";
    ASSERT_EQ(0, bt_magnet_parse(link, static_cast<uint32_t>(std::strlen(link)), hash, &trackers));
    EXPECT_EQ(0x01, hash[0]);
    EXPECT_EQ(0x67, hash[19]);
    ASSERT_EQ(2u, list_size(&trackers));
    EXPECT_STREQ("http://a/b", static_cast<const char*>(trackers.sentinel.next->data));
    while (list_size(&trackers) > 0) {
        void* s = nullptr;
        list_pop(&trackers, &s);
        pw_free(s);
    }
    const char* b32 = "magnet:?xt=urn:btih:AEBAGBAFAYDQQCIKBMGA2DQPCAIREEYU";
    ASSERT_EQ(0, bt_magnet_parse(b32, static_cast<uint32_t>(std::strlen(b32)), hash, nullptr));
    EXPECT_EQ(0x01, hash[0]);
    EXPECT_EQ(0x14, hash[19]);
    for (const char* bad : {"magnet:?xt=urn:btih:0123", "magnet:?xt=urn:sha1:0123456789abcdef0123456789abcdef01234567",
                            "http://x", "magnet:?tr=%zz", "magnet:?xt=urn:btih:%"}) {
        EXPECT_NE(0, bt_magnet_parse(bad, static_cast<uint32_t>(std::strlen(bad)), hash, nullptr)) << bad;
    }
}

// The .torrent of a magnet link: the trackers joined by ";" as the
// announce, then the info dictionary as the peer sent it; a torrent already
// there is used unchanged.
TEST(BtMagnet, BuildsTheTorrentOnceFromInfoAndTrackers) {
    test_util::TempDir dir;
    BT_MAGNET m{};
    list_init(&m.trackers);
    for (const char* url : {"http://a/announce", "udp://b:1"}) {
        void* mem = nullptr;
        ASSERT_EQ(0, pw_malloc(std::strlen(url) + 1, &mem));
        std::memcpy(mem, url, std::strlen(url) + 1);
        ASSERT_EQ(0, list_push(&m.trackers, mem));
    }
    const std::string folder = dir.path() + "/";
    std::memcpy(m.folder, folder.c_str(), folder.size() + 1);
    std::memcpy(m.file_name, "x.torrent", 10);
    const std::string info = "d6:lengthi5e4:name1:a12:piece lengthi16384e6:pieces20:01234567890123456789e";
    ASSERT_EQ(0, bt_magnet_build_torrent(&m, 1, info.data(), static_cast<uint32_t>(info.size())));
    const std::string want = "d8:announce28:http://a/announce;udp://b:1;4:info" + info + "e";
    EXPECT_EQ(want, test_util::read_text(folder + "x.torrent"));
    EXPECT_FALSE(std::filesystem::exists(folder + "x.torrent.1"));
    const std::string other = "d6:lengthi6e4:name1:b12:piece lengthi16384e6:pieces20:01234567890123456789e";
    ASSERT_EQ(0, bt_magnet_build_torrent(&m, 2, other.data(), static_cast<uint32_t>(other.size())));
    EXPECT_EQ(want, test_util::read_text(folder + "x.torrent"));
    while (list_size(&m.trackers) > 0) {
        void* s = nullptr;
        list_pop(&m.trackers, &s);
        pw_free(s);
    }
}

}  // namespace
