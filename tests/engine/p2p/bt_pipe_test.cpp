// The BT pipe against real BitTorrent peers on 127.0.0.1: an aria2c seed and
// libtorrent seeds and leechers started here, and a fake peer that
// misbehaves. The test drives the pipe the way the connect manager does:
// it opens it, hands it the ranges the BT data manager wants and reads its
// state; files are checked with openssl.
#include "engine/p2p/bt_pipe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/p2p/bencode.h"
#include "engine/p2p/bt_boundary_file_test_hooks.h"
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_pipe_test_hooks.h"
#include "engine/p2p/bt_test_util.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/sha1.h"
#include "engine/runtime/socket.h"

namespace {

using bttest::payload;
using bttest::port_open;

using kerneltest::on_engine;
using kerneltest::wait_engine;
using namespace std::chrono_literals;
using test_util::ChildProcess;

std::string py() { return "/usr/bin/python3"; }
std::string fake(const std::string& name) { return std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/" + name; }

std::string openssl_sha1(const std::string& path) {
    return test_util::capture("openssl dgst -sha1 -r '" + path + "'").substr(0, 40);
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Received by a metadata-mode pipe.
struct MetadataSeen {
    BT_METADATA_SINK sink{};
    std::string data;
    int calls = 0;
};

void on_metadata(BT_METADATA_SINK* sink, DATA_PIPE*, const char* data, uint32_t length) {
    auto* seen = reinterpret_cast<MetadataSeen*>(sink);
    seen->data.assign(data, length);
    ++seen->calls;
}

class BtPipeE2E : public bttest::BtEngineTest {
  protected:
    BtPipeE2E() {
        engine_init_ = [](void*) {
            int32_t rc = socket_module_init();
            if (rc == 0) rc = bencode_module_init();
            return rc;
        };
        engine_uninit_ = [](void*) {
            bencode_module_uninit();
            return socket_module_uninit();
        };
    }
    void before_start() override {
        BtEngineTest::before_start();
        settings_set_int("data_buffer.max_alloc_buffer_size", 64 << 20);
        ASSERT_EQ(0, bt_data_manager_module_init());
        ASSERT_EQ(0, bt_pipe_module_init());
        ASSERT_EQ(0, pipe_interface_tables_fill());
        ASSERT_EQ(0, bt_pipe_interface_tables_fill());
    }
    void after_stop() override {
        pipe_interface_tables_clear();
        bt_pipe_module_uninit();
        bt_data_manager_module_uninit();
        BtEngineTest::after_stop();
    }
    void TearDown() override {
        close_pipe();
        if (dm_ != nullptr) release();
        torrent_destroy(torrent_);
        bt_pipe_test_set_timing(0, 0);
        BtEngineTest::TearDown();
    }

    void make_torrent(const std::string& title, const std::vector<bttest::FileSpec>& files, uint32_t piece_kib) {
        src_ = dir_.path() + "/src/" + title;
        for (const auto& f : files) {
            const std::string path = src_ + "/" + f.path;
            std::filesystem::create_directories(std::filesystem::path(path).parent_path());
            ASSERT_TRUE(test_util::write_file(path, payload(f.path, f.size)));
        }
        files_ = files;
        torrent_path_ = dir_.file(title + ".torrent");
        ASSERT_EQ(0, test_util::run_status("transmission-create -s " + std::to_string(piece_kib) + " -o '" +
                                           torrent_path_ + "' '" + src_ + "' >/dev/null 2>&1"));
    }
    void init(const std::vector<uint32_t>& selected, const std::string& folder) {
        SET selection;
        set_init(&selection, torrent_index_compare);
        for (const uint32_t& i : selected) set_insert(&selection, const_cast<uint32_t*>(&i));
        torrent_ = bttest::load_torrent(torrent_path_, &selection);
        set_clear(&selection);
        ASSERT_NE(torrent_, nullptr);
        download_ = folder;
        std::filesystem::create_directories(download_);
        dm_ = new BT_DATA_MANAGER{};
        int32_t ret = -1;
        on_engine([&] {
            ret = bt_data_manager_init(dm_, nullptr, torrent_, selected.data(), static_cast<uint32_t>(selected.size()),
                                       download_.c_str(), static_cast<uint32_t>(download_.size()));
        });
        ASSERT_EQ(0, ret);
        pipe_interface_init(&iface_, PIPE_KIND_BT_TASK, -1, &dm_->range_switch, pipe_interface_get_bt_ops());
    }
    void release() {
        on_engine([&] { bt_data_manager_uninit(dm_); });
        EXPECT_TRUE(wait_engine([&] { return map_size(&dm_->sub_files.files) == 0; }));
        EXPECT_TRUE(wait_engine([] { return bt_boundary_file_live_ios() == 0; }));
        delete dm_;
        dm_ = nullptr;
    }
    std::string info_hash_hex() {
        std::string hex;
        on_engine([&] {
            const uint8_t* h = nullptr;
            if (bt_data_manager_get_info_hash(dm_, &h) == 0) hex = to_hex(h, 20);
        });
        return hex;
    }

    // A pipe to 127.0.0.1:port, opened.
    void open_pipe(uint16_t port, MetadataSeen* metadata = nullptr) {
        int32_t ret = -1;
        on_engine([&] {
            ret = bt_resource_create(&res_, htonl(INADDR_LOOPBACK), port);
            if (ret == 0) ret = bt_pipe_create(dm_, res_, &pipe_);
            if (ret != 0) return;
            if (metadata != nullptr) {
                bt_pipe_set_metadata_sink(pipe_, &metadata->sink);
            } else {
                data_pipe_set_interface(pipe_, &iface_);
            }
            ret = bt_pipe_open(pipe_);
        });
        ASSERT_EQ(0, ret);
    }
    void close_pipe() {
        if (pipe_ != nullptr) on_engine([&] { bt_pipe_close(pipe_); });
        pipe_ = nullptr;
        // The socket's cancellations complete on the engine thread before the resource goes.
        std::this_thread::sleep_for(50ms);
        if (res_ != nullptr) on_engine([&] { bt_resource_destroy(&res_); });
        res_ = nullptr;
    }
    BT_PIPE* bt() { return reinterpret_cast<BT_PIPE*>(pipe_); }
    void small_pieces(const char* mode);

    // Hands the pipe the first run the data manager wants whenever it is idle,
    // until the download completes or limit passes.
    bool download(std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        bool done = false;
        auto tick = std::chrono::steady_clock::now();
        while (!done && std::chrono::steady_clock::now() < end) {
            // The data manager's timer about ten times faster than the engine's
            // one-second tick, so that a peer that is silent for a moment does
            // not make its sub-files idle.
            const bool timer = std::chrono::steady_clock::now() >= tick;
            if (timer) tick = std::chrono::steady_clock::now() + 100ms;
            on_engine([&] {
                if (timer) bt_data_manager_on_timer(dm_);
                bt_piece_checker_run(&dm_->checker);
                done = bt_data_manager_get_status(dm_) == BT_DM_COMPLETE;
                BT_PIPE* p = bt();
                if (done || p->base.state != PIPE_STATE_DOWNLOADING || p->units_left != 0 || p->base.cur_range.num != 0)
                    return;
                DISPATCHER_DATA_OPS ops{};
                bt_data_manager_get_dispatcher_ops(dm_, &ops);
                RANGE_LIST wanted;
                range_list_init(&wanted);
                ops.get_priority_ranges(ops.user_data, &wanted);
                if (wanted.head != nullptr) {
                    RANGE r = wanted.head->range;
                    if (r.num > 8) r.num = 8;
                    bt_pipe_change_range(pipe_, &r, 0);
                }
                range_list_clear(&wanted);
            });
            std::this_thread::sleep_for(5ms);
        }
        return done;
    }

    std::string src_, torrent_path_, download_;
    std::vector<bttest::FileSpec> files_;
    TORRENT* torrent_ = nullptr;
    BT_DATA_MANAGER* dm_ = nullptr;
    PIPE_INTERFACE iface_{};
    RESOURCE* res_ = nullptr;
    DATA_PIPE* pipe_ = nullptr;
};

const std::vector<bttest::FileSpec> kThree = {{"a.bin", 70000}, {"sub/b.bin", 16385}, {"c.bin", 100003}};

// A three-file torrent (sizes not multiples of the 32 KiB pieces) from an
// aria2c seed, two files selected: they arrive whole, the third is not made.
// aria2c answers our Fast-extension handshake with HAVE_ALL.
TEST_F(BtPipeE2E, DownloadsFromAria2Seed) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Three", kThree, 32));
    const uint16_t port = static_cast<uint16_t>(test_util::free_port());
    ChildProcess seed({"aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false",
                       "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--listen-port=" + std::to_string(port),
                       "--bt-tracker-connect-timeout=1", "-d", dir_.path() + "/src", torrent_path_},
                      false);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!port_open(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(port_open(port));
    ASSERT_NO_FATAL_FAILURE(init({0, 2}, dir_.path() + "/dl"));
    ASSERT_NO_FATAL_FAILURE(open_pipe(port));
    ASSERT_TRUE(download(60s));
    on_engine([&] {
        EXPECT_EQ(bt_pipe_is_unchoked(pipe_), 1);
        EXPECT_GT(data_pipe_get_downloaded_count(pipe_), 0u);  // the seed's pieces reached the dispatcher
        EXPECT_EQ(bitmap_get(&bt()->peer_bits, 0), 1);
        EXPECT_EQ(bitmap_get(&bt()->peer_bits, bt()->piece_count - 1), 1);
    });
    close_pipe();
    release();
    // The torrent lists a.bin, c.bin, sub/b.bin.
    for (const char* name : {"a.bin", "sub/b.bin"})
        EXPECT_EQ(openssl_sha1(download_ + "/Three/" + name), openssl_sha1(src_ + "/" + name)) << name;
    EXPECT_FALSE(std::filesystem::exists(download_ + "/Three/c.bin"));
}

// Pieces 0 and 1 (the first four units of a.bin) come from an aria2c seed
// and are checked; a second pipe then serves a libtorrent leecher, which
// gets exactly those pieces from us without a hash failure. Nothing else is
// offered or sent.
TEST_F(BtPipeE2E, UploadsToLibtorrentLeecher) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Up", kThree, 32));
    const uint16_t port = static_cast<uint16_t>(test_util::free_port());
    {
        ChildProcess seed({"aria2c", "--seed-ratio=0", "-V", "--enable-dht=false", "--enable-dht6=false",
                           "--bt-enable-lpd=false", "--enable-peer-exchange=false",
                           "--listen-port=" + std::to_string(port), "-d", dir_.path() + "/src", torrent_path_},
                          false);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (!port_open(port) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(port_open(port));
        ASSERT_NO_FATAL_FAILURE(init({0, 1, 2}, dir_.path() + "/dl"));
        ASSERT_NO_FATAL_FAILURE(open_pipe(port));
        ASSERT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_DOWNLOADING; }, 20s));
        on_engine([&] {
            bt_data_manager_on_timer(dm_);
            const RANGE first{0, 4};
            bt_pipe_change_range(pipe_, &first, 0);
        });
        EXPECT_TRUE(wait_engine(
            [&] {
                bt_piece_checker_run(&dm_->checker);
                return bt_data_manager_has_piece(dm_, 0) == 1 && bt_data_manager_has_piece(dm_, 1) == 1;
            },
            30s));
        close_pipe();
    }
    const std::string empty = dir_.path() + "/leech";
    std::filesystem::create_directories(empty);
    ChildProcess leecher({py(), fake("bt_lt_peer.py"), "leech", torrent_path_, empty}, true);
    unsigned leech_port = 0;
    ASSERT_EQ(1, std::sscanf(leecher.line().c_str(), "%u", &leech_port)) << leecher.line();
    ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(leech_port)));
    unsigned long long got = 0, failed = 1;
    for (int i = 0; i < 150 && got < 65536; ++i) {  // a line every 200 ms
        const std::string line = leecher.next_line();
        if (line.empty() || std::sscanf(line.c_str(), "payload %llu failed %llu", &got, &failed) != 2) break;
    }
    EXPECT_EQ(got, 65536u);
    EXPECT_EQ(failed, 0u);
}

// The info dictionary from a libtorrent seed by the metadata exchange; its
// SHA-1 is the info hash.
TEST_F(BtPipeE2E, MetadataFromLibtorrentSeed) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Meta", kThree, 16));
    ChildProcess seed({py(), fake("bt_lt_peer.py"), "seed", torrent_path_, dir_.path() + "/src"}, true);
    unsigned port = 0;
    char hash_hex[64] = {};
    ASSERT_EQ(2, std::sscanf(seed.line().c_str(), "%u %63s", &port, hash_hex)) << seed.line();
    MetadataSeen seen;
    for (int i = 0; i < 20; ++i)
        seen.sink.info_hash[i] = static_cast<uint8_t>(std::stoul(std::string(hash_hex + 2 * i, 2), nullptr, 16));
    seen.sink.on_metadata = on_metadata;
    ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(port), &seen));
    ASSERT_TRUE(wait_engine([&] { return seen.calls > 0 || pipe_->state == PIPE_STATE_FAILED; }, 30s));
    on_engine([&] { EXPECT_NE(pipe_->state, PIPE_STATE_FAILED); });
    ASSERT_EQ(seen.calls, 1);
    SHA1_CTX ctx;
    uint8_t digest[20];
    sha1_init(&ctx);
    sha1_update(&ctx, seen.data.data(), seen.data.size());
    sha1_final(&ctx, digest);
    EXPECT_EQ(to_hex(digest, 20), hash_hex);
    EXPECT_EQ(seen.data.rfind("d5:files", 0), 0u);
}

// A sink expecting another info hash: the same peer's metadata is refused.
TEST_F(BtPipeE2E, MetadataOfAnotherHashIsRefused) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Meta", kThree, 16));
    ChildProcess seed({py(), fake("bt_lt_peer.py"), "seed", torrent_path_, dir_.path() + "/src"}, true);
    unsigned port = 0;
    char hash_hex[64] = {};
    ASSERT_EQ(2, std::sscanf(seed.line().c_str(), "%u %63s", &port, hash_hex)) << seed.line();
    // The peer answers for the hash in its handshake; the data's hash differs.
    // (A sink whose hash is the peer's but whose check is of other bytes is
    // made by corrupting the expectation after the handshake.)
    MetadataSeen seen;
    for (int i = 0; i < 20; ++i)
        seen.sink.info_hash[i] = static_cast<uint8_t>(std::stoul(std::string(hash_hex + 2 * i, 2), nullptr, 16));
    seen.sink.on_metadata = on_metadata;
    ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(port), &seen));
    ASSERT_TRUE(wait_engine([&] { return bt()->handshaken == 1 || pipe_->state == PIPE_STATE_FAILED; }, 20s));
    on_engine([&] { seen.sink.info_hash[0] ^= 0xFF; });
    ASSERT_TRUE(wait_engine([&] { return seen.calls > 0 || pipe_->state == PIPE_STATE_FAILED; }, 30s));
    EXPECT_EQ(seen.calls, 0);
    on_engine([&] { EXPECT_EQ(res_->err_code, uint32_t(-1)); });
}

// A torrent of 4 KiB pieces from a scripted peer that announces its pieces
// by a bitfield, then by HAVE_ALL: a unit is asked for as four blocks of 4096
// bytes, the last unit of a file with its true length, interested goes out
// once the peer's pieces are known, and the files arrive whole.
TEST_F(BtPipeE2E, SmallPiecesAreRequestedAsBlocks) {
    // A bitfield, HAVE_ALL, HAVE_ALL with ALLOWED_FAST and SUGGEST (ignored),
    // a first request rejected (asked again later), HAVE_NONE and haves later:
    // each peer serves the whole torrent.
    for (const char* mode : {"serve", "serveall", "servefast", "servereject", "servenone"}) {
        SCOPED_TRACE(mode);
        ASSERT_NO_FATAL_FAILURE(small_pieces(mode));
        torrent_destroy(torrent_);
        torrent_ = nullptr;
        std::filesystem::remove_all(dir_.path() + "/dl");
        std::filesystem::remove_all(dir_.path() + "/src");
    }
}

void BtPipeE2E::small_pieces(const char* mode) {
    const std::vector<bttest::FileSpec> files = {{"x.bin", 40000}, {"y.bin", 20000}};
    ASSERT_NO_FATAL_FAILURE(make_torrent("Small", files, 4));
    std::string stream;
    for (const auto& f : files) stream += payload(f.path, f.size);
    const std::string stream_path = dir_.file("stream");
    ASSERT_TRUE(test_util::write_file(stream_path, stream));
    ASSERT_NO_FATAL_FAILURE(init({0, 1}, dir_.path() + "/dl"));
    on_engine([&] { ASSERT_EQ(dm_->range_switch.piece_length, 4096u); });
    std::vector<std::string> lines;
    {
        ChildProcess peer({py(), fake("bt_peer_fake.py"), mode, info_hash_hex(), "15", "4096", stream_path}, true);
        ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(std::stoul(peer.line()))));
        ASSERT_TRUE(download(30s));
        close_pipe();
        for (std::string l = peer.next_line(); !l.empty(); l = peer.next_line()) lines.push_back(l);
    }
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "5");  // our bitfield
    EXPECT_EQ(lines[1], "2");
    // HAVE_NONE is a bitfield of nothing: interested still follows it, and
    // the haves that come later make the pieces the peer's.
    lines.erase(std::remove(lines.begin(), lines.end(), "haves"), lines.end());
    const std::vector<std::string> first(lines.begin() + 2, lines.begin() + 6);
    EXPECT_EQ(first, (std::vector<std::string>{"6 0 0 4096", "6 1 0 4096", "6 2 0 4096", "6 3 0 4096"}));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "6 9 0 3136"), lines.end());  // x.bin's last 3136 bytes
    const auto asked_first = std::count(lines.begin(), lines.end(), "6 0 0 4096");
    if (std::string(mode) == "servereject") {
        EXPECT_GE(asked_first, 2);
    } else {
        EXPECT_EQ(asked_first, 1);
    }
    release();
    for (const auto& f : files)
        EXPECT_EQ(openssl_sha1(download_ + "/Small/" + f.path), openssl_sha1(src_ + "/" + f.path)) << f.path;
}

// A peer that is interested gets one unchoke; its request for a piece we do
// not have is not answered, and a request past the torrent's end fails the
// pipe.
TEST_F(BtPipeE2E, RequestsAreAnsweredOnlyForCheckedPieces) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Req", kThree, 32));
    ASSERT_NO_FATAL_FAILURE(init({0, 1, 2}, dir_.path() + "/dl"));
    std::vector<std::string> lines;
    {
        ChildProcess peer({py(), fake("bt_peer_fake.py"), "request", info_hash_hex(), "6"}, true);
        ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(std::stoul(peer.line()))));
        EXPECT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_FAILED; }, 15s));
        on_engine([&] { EXPECT_EQ(res_->err_code, uint32_t(-1)); });
        close_pipe();
        for (std::string l = peer.next_line(); !l.empty(); l = peer.next_line()) lines.push_back(l);
    }
    // Our bitfield (no pieces), then the unchoke; never a piece.
    EXPECT_EQ(lines, (std::vector<std::string>{"5", "1"}));
}

// Metadata-mode pipes: a peer without the extension protocol, one offering
// metadata over the size cap and one rejecting our request each fail it.
TEST_F(BtPipeE2E, MisbehavingMetadataPeersFailThePipe) {
    MetadataSeen seen;
    for (int i = 0; i < 20; ++i) seen.sink.info_hash[i] = static_cast<uint8_t>(i + 1);
    seen.sink.on_metadata = on_metadata;
    const std::string hash = to_hex(seen.sink.info_hash, 20);
    struct Case {
        const char* mode;
        int32_t code;
    } cases[] = {
        {"stall", -1},                       // no extension bit
        {"bigmeta", BT_ERR_FRAME_TOO_LONG},  // 20 MiB of metadata
        {"reject", BT_ERR_NOT_METADATA},     // msg_type 2
    };
    for (const Case& c : cases) {
        ChildProcess peer({py(), fake("bt_peer_fake.py"), c.mode, hash, "6"}, true);
        ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(std::stoul(peer.line())), &seen));
        EXPECT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_FAILED; }, 15s)) << c.mode;
        on_engine([&] { EXPECT_EQ(res_->err_code, static_cast<uint32_t>(c.code)) << c.mode; });
        close_pipe();
    }
    EXPECT_EQ(seen.calls, 0);
}

// Misbehaving peers end the pipe in state 5 with the resource's error code.
TEST_F(BtPipeE2E, MisbehavingPeersFailThePipe) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Bad", kThree, 32));
    ASSERT_NO_FATAL_FAILURE(init({0, 1, 2}, dir_.path() + "/dl"));
    const std::string hash = info_hash_hex();
    ASSERT_EQ(hash.size(), 40u);
    bt_pipe_test_set_timing(200, 1500);
    struct Case {
        const char* mode;
        int32_t code;
    } cases[] = {
        {"garbage", BT_ERR_FRAME_TOO_LONG},  // a frame length over the cap
        {"noise", -1},                       // no handshake
        {"badhash", -1},                     // another torrent
        {"liar", -1},                        // a bitfield of the wrong length
        {"have", -1},                        // a piece past the end
        {"stall", -1},                       // silence
    };
    for (const Case& c : cases) {
        ChildProcess peer({py(), fake("bt_peer_fake.py"), c.mode, hash, "6"}, true);
        const unsigned port = static_cast<unsigned>(std::stoul(peer.line()));
        ASSERT_NO_FATAL_FAILURE(open_pipe(static_cast<uint16_t>(port)));
        EXPECT_TRUE(wait_engine([&] { return pipe_->state == PIPE_STATE_FAILED; }, 15s)) << c.mode;
        on_engine([&] { EXPECT_EQ(res_->err_code, static_cast<uint32_t>(c.code)) << c.mode; });
        close_pipe();
        if (std::string(c.mode) == "stall") {
            // Our bitfield, interested after the peer's, and the unchoke of the
            // first timer tick for a peer that never said it was interested.
            std::vector<std::string> lines;
            for (std::string l = peer.next_line(); !l.empty(); l = peer.next_line()) lines.push_back(l);
            EXPECT_EQ(lines, (std::vector<std::string>{"5", "2", "1"}));
        }
    }
}

}  // namespace
