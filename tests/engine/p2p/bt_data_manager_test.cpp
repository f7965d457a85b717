// The BT data manager with its sub-files, piece checker and boundary-piece
// file, on real files: torrents made by transmission-create from payloads
// written here, data fed through the kernel's pipe interface by a fake pipe,
// results checked with openssl.
#include "engine/p2p/bt_data_manager.h"
#include "engine/p2p/bt_pipe.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/kernel/data_pipe.h"
#include "engine/kernel/pipe_interface.h"
#include "engine/kernel/resource.h"
#include "engine/p2p/bt_boundary_file_test_hooks.h"
#include "engine/p2p/bt_test_util.h"
#include "engine/p2p/p2p_errcode.h"

namespace {

using bttest::payload;

using kerneltest::on_engine;
using kerneltest::wait_engine;
using namespace std::chrono_literals;

constexpr uint32_t kUnit = 16384;

std::string openssl_sha1(const std::string& path) {
    return test_util::capture("openssl dgst -sha1 -r '" + path + "'").substr(0, 40);
}

// Every file below dir, relative.
std::set<std::string> files_below(const std::string& dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (!e.is_directory()) out.insert(e.path().string().substr(dir.size() + 1));
    return out;
}

class BtDataManager : public bttest::BtEngineTest {
  protected:
    void before_start() override {
        BtEngineTest::before_start();
        ASSERT_EQ(0, bt_data_manager_module_init());
        ASSERT_EQ(0, pipe_interface_tables_fill());
        ASSERT_EQ(0, bt_pipe_interface_tables_fill());
    }
    void after_stop() override {
        pipe_interface_tables_clear();
        bt_data_manager_module_uninit();
        BtEngineTest::after_stop();
    }
    void TearDown() override {
        if (dm_ != nullptr) release();
        torrent_destroy(torrent_);
        BtEngineTest::TearDown();
    }

    // Writes the payload folder src/<title>/ and a torrent of it by transmission-create.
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
    void init(const std::vector<uint32_t>& selected) {
        SET selection;
        set_init(&selection, torrent_index_compare);
        for (const uint32_t& i : selected) set_insert(&selection, const_cast<uint32_t*>(&i));
        torrent_ = bttest::load_torrent(torrent_path_, &selection);
        set_clear(&selection);
        ASSERT_NE(torrent_, nullptr);
        download_ = dir_.path() + "/dl";
        std::filesystem::create_directories(download_);
        dm_ = new BT_DATA_MANAGER{};
        int32_t ret = -1;
        on_engine([&] {
            ret = bt_data_manager_init(dm_, nullptr, torrent_, selected.data(), static_cast<uint32_t>(selected.size()),
                                       download_.c_str(), static_cast<uint32_t>(download_.size()));
        });
        ASSERT_EQ(0, ret);
        data_pipe_init(&pipe_, PIPE_TYPE_BT, &good_, dm_);
        pipe_interface_init(&iface_, PIPE_KIND_BT_TASK, -1, &dm_->range_switch, pipe_interface_get_bt_ops());
        data_pipe_set_interface(&pipe_, &iface_);
    }
    void release() {
        on_engine([&] { bt_data_manager_uninit(dm_); });
        EXPECT_TRUE(wait_engine([&] { return map_size(&dm_->sub_files.files) == 0; }));
        EXPECT_TRUE(wait_engine([] { return bt_boundary_file_live_ios() == 0; }));
        data_pipe_uninit(&pipe_);
        delete dm_;
        dm_ = nullptr;
    }

    // The stream bytes [pos, pos + len) of the payload.
    std::string stream(uint64_t pos, uint64_t len) {
        std::string out;
        uint64_t offset = 0;
        for (const auto& f : files_) {
            const uint64_t end = offset + f.size;
            if (pos < end && pos + len > offset) {
                const uint64_t from = std::max(pos, offset), to = std::min(pos + len, end);
                out += payload(f.path, f.size).substr(from - offset, to - from);
            }
            offset = end;
        }
        return out;
    }

    // A BitTorrent pipe delivers one torrent unit: its byte span through the
    // interface's conversions, a buffer from the data side, then put_data.
    void deliver(uint32_t unit, RESOURCE* res, bool corrupt = false) {
        const PIPE_INTERFACE_OPS* ops = iface_.ops;
        pipe_.resource = res;
        const RANGE r{unit, 1};
        BT_BYTE_POS pos{};
        ASSERT_EQ(0, ops->range_to_pipe(&pipe_, &r, reinterpret_cast<RANGE*>(&pos)));
        RANGE back{};
        ASSERT_EQ(0, ops->range_from_pipe(&pipe_, reinterpret_cast<const RANGE*>(&pos), &back));
        ASSERT_EQ(back.index, unit);
        char* buf = nullptr;
        uint32_t len = kUnit;
        ASSERT_EQ(0, ops->get_data_buffer(&pipe_, &buf, &len));
        std::string bytes = stream(pos.pos, pos.length);
        if (corrupt) bytes[bytes.size() / 2] ^= 0x5A;
        std::memcpy(buf, bytes.data(), bytes.size());
        ASSERT_EQ(0, ops->put_data(&pipe_, &back, &buf, static_cast<uint32_t>(bytes.size()), len, res));
        EXPECT_EQ(buf, nullptr);
    }

    // What the dispatcher would hand out now.
    std::vector<uint32_t> wanted_units() {
        DISPATCHER_DATA_OPS ops{};
        bt_data_manager_get_dispatcher_ops(dm_, &ops);
        RANGE_LIST out;
        range_list_init(&out);
        ops.get_priority_ranges(ops.user_data, &out);
        std::vector<uint32_t> units;
        for (RANGE_LIST_NODE* n = out.head; n != nullptr; n = n->next)
            for (uint32_t u = n->range.index; u < n->range.index + n->range.num; ++u) units.push_back(u);
        range_list_clear(&out);
        return units;
    }

    std::string src_, torrent_path_, download_;
    std::vector<bttest::FileSpec> files_;
    TORRENT* torrent_ = nullptr;
    BT_DATA_MANAGER* dm_ = nullptr;
    DATA_PIPE pipe_{};
    PIPE_INTERFACE iface_{};
    RESOURCE good_{}, bad_{};
};

// Three files of 32768, 16384 and 40000 bytes with 32 KiB pieces: piece 1
// straddles files 1 and 2. Files 0 and 2 are selected; the payload comes in
// shuffled units, and one peer sends both units of piece 2, one of them
// corrupted. That peer is blamed, the piece fetched again, and at the end
// only the selected files exist, each equal to its source, with nothing of
// the download's own files left.
TEST_F(BtDataManager, PayloadThroughThePipeInterfaceWithACorruptedUnit) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Three", {{"f0.bin", 32768}, {"f1.bin", 16384}, {"f2.bin", 40000}}, 32));
    resource_init(&good_, RESOURCE_TYPE_BT);
    resource_init(&bad_, RESOURCE_TYPE_BT);
    ASSERT_NO_FATAL_FAILURE(init({0, 2}));
    on_engine([&] { ASSERT_EQ(dm_->range_switch.piece_count, 3u); });
    std::mt19937 rng(7);
    // Piece 2 is units 4 and 5 (the end of f2): one peer sends both, unit 5 corrupted.
    const uint32_t corrupt_unit = 5;
    bool corrupted = false, done = false;
    std::set<uint32_t> sent;
    for (int round = 0; round < 400 && !done; ++round) {
        on_engine([&] {
            bt_data_manager_on_timer(dm_);
            bt_piece_checker_run(&dm_->checker);
            std::vector<uint32_t> units = wanted_units();
            std::shuffle(units.begin(), units.end(), rng);
            for (uint32_t u : units) {
                const bool first_time = (u == 4 || u == corrupt_unit) && sent.insert(u).second;
                const bool bad = first_time && u == corrupt_unit;
                deliver(u, first_time ? &bad_ : &good_, bad);
                if (bad) corrupted = true;
            }
            done = bt_data_manager_get_status(dm_) == BT_DM_COMPLETE;
        });
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(done);
    EXPECT_TRUE(corrupted);
    // The peer that sent the bad piece was blamed for it, the other not.
    EXPECT_EQ(bad_.bad_data_count, 1u);
    EXPECT_EQ(good_.bad_data_count, 0u);
    on_engine([&] {
        // Piece 1 reaches into f1, which is not selected: its units (2 and 3)
        // were kept in the boundary-piece file and it was verified from there.
        EXPECT_EQ(dm_->checker.boundary.slot_count, 2u);
        EXPECT_EQ(range_list_total(&dm_->checker.boundary.stored), 2u);
        EXPECT_EQ(dm_->checker.boundary.stored.head->range.index, 2u);
        EXPECT_EQ(bitmap_get(&dm_->pieces, 1), 1);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 0), int32_t(BT_SUB_COMPLETED));
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 2), int32_t(BT_SUB_COMPLETED));
        EXPECT_EQ(bt_data_manager_get_percent(dm_), 100u);
        EXPECT_EQ(bt_data_manager_get_written_size(dm_), 72768u);
    });
    release();
    EXPECT_EQ(files_below(download_), (std::set<std::string>{"Three/f0.bin", "Three/f2.bin"}));
    for (const char* name : {"f0.bin", "f2.bin"})
        EXPECT_EQ(openssl_sha1(download_ + "/Three/" + name), openssl_sha1(src_ + "/" + name)) << name;
}

// Data that does not fit its range is dropped, never placed.
TEST_F(BtDataManager, DataOutsideOneFileOrOfTheWrongLengthIsDropped) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Two", {{"a.bin", 26384}, {"b.bin", 5000}}, 16));
    resource_init(&good_, RESOURCE_TYPE_BT);
    ASSERT_NO_FATAL_FAILURE(init({0, 1}));
    on_engine([&] {
        bt_data_manager_on_timer(dm_);  // both sub-files start
        // A unit range that crosses two files.
        char* buf = nullptr;
        uint32_t len = 2 * kUnit;
        ASSERT_EQ(0, bt_data_manager_alloc_data_buffer(dm_, &buf, &len));
        const RANGE across{1, 2};
        ASSERT_EQ(0, bt_data_manager_put_data(dm_, &across, &buf, 10000 + 5000, len, &good_));
        EXPECT_EQ(buf, nullptr);
        EXPECT_EQ(range_list_size(&dm_->lists.received), 0u);
        // An accelerated pipe of file a: 10000 bytes close the file's last
        // unit; 10000 bytes in the middle of nothing are dropped.
        PIPE_INTERFACE sub_iface{};
        pipe_interface_init(&sub_iface, PIPE_KIND_BT_SUB_FILE, 0, &dm_->range_switch, pipe_interface_get_bt_sub_ops());
        DATA_PIPE sub_pipe{};
        data_pipe_init(&sub_pipe, PIPE_TYPE_HTTP, &good_, dm_);
        data_pipe_set_interface(&sub_pipe, &sub_iface);
        struct Case {
            RANGE r;
            uint32_t bytes;
            bool kept;
        } cases[] = {{{0, 1}, 10000, false}, {{1, 1}, 10000, true}, {{0, 1}, kUnit, true}};
        for (const Case& c : cases) {
            len = kUnit;
            ASSERT_EQ(0, pipe_interface_get_data_buffer(&sub_pipe, &buf, &len));
            const std::string bytes = payload("a.bin", 26384).substr(c.r.index * kUnit, c.bytes);
            std::memcpy(buf, bytes.data(), bytes.size());
            ASSERT_EQ(0, sub_iface.ops->put_data(&sub_pipe, &c.r, &buf, c.bytes, len, &good_));
            EXPECT_EQ(buf, nullptr);
            EXPECT_EQ(bt_range_lists_is_received(&dm_->lists, &c.r), c.kept ? 1 : 0) << c.r.index;
        }
        data_pipe_uninit(&sub_pipe);
    });
}

// Who is blamed for a bad range: one source that sent all of it, alone;
// nobody when several sent parts of it or the one source sent only part.
TEST_F(BtDataManager, SourcesOfABadRangeAreBlamed) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Blame", {{"x.bin", 8 * kUnit}}, 16));
    ASSERT_NO_FATAL_FAILURE(init({0}));
    RESOURCE a{}, b{};
    resource_init(&a, RESOURCE_TYPE_BT);
    resource_init(&b, RESOURCE_TYPE_BT);
    struct Case {
        const char* name;
        std::vector<std::pair<RESOURCE*, RANGE>> delivered;
        RANGE bad;
        std::vector<RESOURCE*> recorded;
    } cases[] = {
        {"one peer sent all", {{&a, {0, 1}}}, {0, 1}, {&a}},
        // Recorded as a shared block: no single source is suspected.
        {"two peers sent parts", {{&a, {2, 1}}, {&b, {3, 1}}}, {2, 2}, {}},
        {"one peer sent a part", {{&b, {5, 1}}}, {5, 2}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        on_engine([&] {
            for (const auto& [res, r] : c.delivered) range_map_add_range(&dm_->range_map, res, &r);
            ASSERT_EQ(0, bt_data_manager_on_bad_range(dm_, &c.bad, 1));
            std::vector<RESOURCE*> got;
            for (LIST_NODE* n = dm_->correct.error_blocks.sentinel.next; n != &dm_->correct.error_blocks.sentinel;
                 n = n->next) {
                auto* block = static_cast<CM_ERROR_BLOCK*>(n->data);
                if (block->block.index != c.bad.index) continue;
                for (LIST_NODE* r = block->resources.sentinel.next; r != &block->resources.sentinel; r = r->next)
                    got.push_back(static_cast<RESOURCE*>(r->data));
            }
            std::sort(got.begin(), got.end());
            std::vector<RESOURCE*> want = c.recorded;
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want);
            // The range is wanted again and no longer mapped to anybody.
            EXPECT_EQ(1, range_list_contains(&dm_->lists.wanted, &c.bad));
            LIST keys;
            list_init(&keys);
            range_map_find_keys(&dm_->range_map, &c.bad, &keys);
            EXPECT_EQ(list_size(&keys), 0u);
            list_clear(&keys);
        });
    }
}

// What lies in the download folder at creation: a complete file is taken, a
// file of another size and a ".vx" without its state are removed, an empty
// file is made, and a symbolic link is neither trusted nor touched.
TEST_F(BtDataManager, FilesFoundAtCreation) {
    // transmission-create leaves empty files out: this torrent is written here.
    files_ = {{"done.bin", 30000}, {"wrong.bin", 20000}, {"stale.bin", 20000}, {"empty.bin", 0}, {"link.bin", 20000}};
    torrent_path_ = dir_.file("Found.torrent");
    ASSERT_TRUE(test_util::write_file(torrent_path_, bttest::torrent_bytes("Found", files_, 16384)));
    const std::string folder = dir_.path() + "/dl/Found/";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test_util::write_file(folder + "done.bin", payload("done.bin", 30000)));
    ASSERT_TRUE(test_util::write_file(folder + "wrong.bin", std::string(100, 'w')));
    ASSERT_TRUE(test_util::write_file(folder + "stale.bin.vx", std::string(20000, 's')));
    const std::string victim = dir_.file("victim");
    ASSERT_TRUE(test_util::write_file(victim, std::string(7, 'v')));
    ASSERT_EQ(0, symlink(victim.c_str(), (folder + "link.bin").c_str()));
    ASSERT_NO_FATAL_FAILURE(init({0, 1, 2, 3, 4}));
    on_engine([&] {
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 0), int32_t(BT_SUB_COMPLETED));
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 1), int32_t(BT_SUB_WAITING));
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 2), int32_t(BT_SUB_WAITING));
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 3), int32_t(BT_SUB_COMPLETED));
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 4), int32_t(BT_SUB_WAITING));
        EXPECT_EQ(bt_data_manager_get_received_size(dm_), 30000u);
    });
    EXPECT_FALSE(test_util::file_exists(folder + "wrong.bin"));
    EXPECT_FALSE(test_util::file_exists(folder + "stale.bin.vx"));
    EXPECT_TRUE(test_util::file_exists(folder + "empty.bin"));
    EXPECT_EQ(test_util::read_text(victim), std::string(7, 'v'));
    struct stat st {};
    EXPECT_EQ(0, lstat((folder + "link.bin").c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A task whose selected files are all on disk is complete at its first tick.
TEST_F(BtDataManager, AllSelectedFilesCompleteAtCreation) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Ready", {{"a.bin", 30000}, {"b.bin", 20000}}, 16));
    const std::string folder = dir_.path() + "/dl/Ready/";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(test_util::write_file(folder + "b.bin", payload("b.bin", 20000)));
    ASSERT_NO_FATAL_FAILURE(init({1}));
    uint32_t status = 0;
    on_engine([&] {
        EXPECT_EQ(dm_->sub_files.all_complete_reported, 1u);  // nothing left to report
        bt_data_manager_on_timer(dm_);
        status = bt_data_manager_get_status(dm_);
    });
    EXPECT_EQ(status, BT_DM_COMPLETE);
}

// A stopped task created again continues from the sub-files' state files and
// the boundary-piece file's slots.
TEST_F(BtDataManager, ResumesFromStateFiles) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Again", {{"f0.bin", 20000}, {"f1.bin", 5000}, {"f2.bin", 40000}}, 16));
    resource_init(&good_, RESOURCE_TYPE_BT);
    ASSERT_NO_FATAL_FAILURE(init({0, 2}));
    // Everything but the last unit of f2, then a stop.
    on_engine([&] {
        bt_data_manager_on_timer(dm_);
        for (uint32_t u : wanted_units())
            if (u != 5) deliver(u, &good_);
        bt_sub_file_manager_flush_all(&dm_->sub_files);
    });
    EXPECT_TRUE(wait_engine([&] {
        FILE_INFO* fi = bt_sub_file_manager_find(&dm_->sub_files, 2)->file_info;
        return fi != nullptr && file_info_get_written_size(fi) == 2 * kUnit;
    }));
    EXPECT_TRUE(wait_engine([&] { return dm_->checker.boundary.slot_count == 3; }));  // units 1, 2 and 3
    release();
    torrent_destroy(torrent_);
    torrent_ = nullptr;
    ASSERT_TRUE(test_util::file_exists(download_ + "/Again/f2.bin.vx.cfg"));
    ASSERT_NO_FATAL_FAILURE(init({0, 2}));
    on_engine([&] {
        EXPECT_EQ(dm_->checker.boundary.slot_count, 3u);
        bt_data_manager_on_timer(dm_);
        // Only what is missing is asked for.
        EXPECT_EQ(wanted_units(), std::vector<uint32_t>{5});
    });
    bool done = false;
    for (int round = 0; round < 300 && !done; ++round) {
        on_engine([&] {
            bt_data_manager_on_timer(dm_);
            bt_piece_checker_run(&dm_->checker);
            for (uint32_t u : wanted_units()) deliver(u, &good_);
            done = bt_data_manager_get_status(dm_) == BT_DM_COMPLETE;
        });
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(done);
    release();
    for (const char* name : {"f0.bin", "f2.bin"})
        EXPECT_EQ(openssl_sha1(download_ + "/Again/" + name), openssl_sha1(src_ + "/" + name)) << name;
}

// Play windows: from the play position, 32 units, then 64, 96 ... each
// window passed over once its units are all received.
TEST_F(BtDataManager, PlayWindowsFollowThePlayPosition) {
    files_ = {{"movie.mkv", 1000ull * kUnit}, {"extra.bin", 20000}};
    torrent_path_ = dir_.file("Play.torrent");
    ASSERT_TRUE(test_util::write_file(torrent_path_, bttest::torrent_bytes("Play", files_, 65536)));
    std::filesystem::create_directories(dir_.path() + "/dl/Play");
    ASSERT_TRUE(test_util::write_file(dir_.path() + "/dl/Play/extra.bin", payload("extra.bin", 20000)));
    ASSERT_NO_FATAL_FAILURE(init({0, 1}));
    on_engine([&] {
        DISPATCHER_DATA_OPS ops{};
        bt_data_manager_get_dispatcher_ops(dm_, &ops);
        ASSERT_EQ(0, bt_data_manager_set_vod_mode(dm_, 1));
        EXPECT_EQ(ops.is_vod_mode(ops.user_data), 1u);
        RANGE_LIST asked;
        range_list_init(&asked);
        const RANGE read{90, 10};
        range_list_add(&asked, &read, nullptr, nullptr);
        ASSERT_EQ(0, bt_data_manager_set_vod_ranges(dm_, 0, &asked));
        range_list_clear(&asked);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 0), int32_t(BT_SUB_DOWNLOADING));
        RANGE_LIST out;
        range_list_init(&out);
        EXPECT_EQ(0, ops.get_need_ranges(ops.user_data, &out));
        ASSERT_EQ(range_list_size(&out), 1u);
        EXPECT_EQ(out.head->range.index, 90u);
        EXPECT_EQ(out.head->range.num, 10u);
        ops.get_priority_ranges(ops.user_data, &out);
        ASSERT_EQ(range_list_size(&out), 1u);
        EXPECT_EQ(out.head->range.index, 100u);
        EXPECT_EQ(out.head->range.num, 32u);
        const RANGE first{100, 32};
        bt_range_lists_add_received(&dm_->lists, &first);
        ops.get_priority_ranges(ops.user_data, &out);
        ASSERT_EQ(range_list_size(&out), 1u);
        EXPECT_EQ(out.head->range.index, 132u);
        EXPECT_EQ(out.head->range.num, 64u);
        // Once the asked units are in, the need list empties itself.
        bt_range_lists_add_received(&dm_->lists, &read);
        EXPECT_EQ(1, ops.get_need_ranges(ops.user_data, &out));
        EXPECT_EQ(range_list_size(&dm_->correct.need), 0u);
        range_list_clear(&out);
        // A complete file is not played from the download; an unknown index is refused.
        EXPECT_EQ(bt_data_manager_set_vod_ranges(dm_, 1, &out), BT_ERR_VOD_FILE_COMPLETE);
        EXPECT_EQ(bt_data_manager_set_vod_ranges(dm_, 7, &out), BT_ERR_NO_SUB_FILE);
        ASSERT_EQ(0, bt_data_manager_set_vod_mode(dm_, 0));
        EXPECT_EQ(dm_->vod_file, BT_VOD_NONE);
    });
}

// A sub-file larger than "bt.max_cur_downloading_size" (300 MiB) is fetched
// alone, in windows of that size.
TEST_F(BtDataManager, LargeFileIsDownloadedAloneInWindows) {
    files_ = {{"big.bin", 500ull * 1024 * 1024}, {"small.bin", 1000}};
    torrent_path_ = dir_.file("Big.torrent");
    ASSERT_TRUE(test_util::write_file(torrent_path_, bttest::torrent_bytes("Big", files_, 1 << 20)));
    ASSERT_NO_FATAL_FAILURE(init({0, 1}));
    on_engine([&] {
        bt_data_manager_on_timer(dm_);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 0), int32_t(BT_SUB_DOWNLOADING));
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 1), int32_t(BT_SUB_WAITING));
        ASSERT_EQ(range_list_size(&dm_->lists.wanted), 1u);
        EXPECT_EQ(dm_->lists.wanted.head->range.index, 0u);
        EXPECT_EQ(dm_->lists.wanted.head->range.num, 19200u);
        const RANGE window{0, 19200};
        bt_range_lists_add_received(&dm_->lists, &window);
        const std::vector<uint32_t> next = wanted_units();
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next.front(), 19200u);
        EXPECT_EQ(dm_->lists.wanted.head->range.index, 19200u);
        EXPECT_EQ(dm_->lists.wanted.head->range.num, 32000u - 19200u);
        bt_data_manager_on_timer(dm_);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 1), int32_t(BT_SUB_WAITING));
    });
}

TEST_F(BtDataManager, IdleSubFileFails) {
    settings_set_int("bt.sub_file_idle_ticks", 3);
    bt_sub_file_manager_load_settings();
    files_ = {{"slow.bin", 50000}};
    torrent_path_ = dir_.file("Slow.torrent");
    ASSERT_TRUE(test_util::write_file(torrent_path_, bttest::torrent_bytes("Slow", files_, 16384)));
    ASSERT_NO_FATAL_FAILURE(init({0}));
    on_engine([&] {
        for (int tick = 0; tick < 3; ++tick) bt_data_manager_on_timer(dm_);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 0), int32_t(BT_SUB_DOWNLOADING));
        bt_data_manager_on_timer(dm_);
        EXPECT_EQ(bt_data_manager_get_sub_file_status(dm_, 0), int32_t(BT_SUB_FAILED));
        EXPECT_EQ(bt_data_manager_get_sub_file_err_code(dm_, 0), BT_ERR_SUB_FILE_IDLE);
        bt_data_manager_on_timer(dm_);
        EXPECT_EQ(bt_data_manager_get_status(dm_), uint32_t(BT_ERR_NOTHING_LEFT));
    });
    settings_set_int("bt.sub_file_idle_ticks", 300);
    bt_sub_file_manager_load_settings();
}

struct UploadResult {
    bool called = false;
    int32_t code = 99;
    std::string bytes;
};

void upload_done(DATA_PIPE* pipe, BT_READ_REQUEST* request, char* buffer, int32_t code, uint32_t length) {
    auto* r = reinterpret_cast<UploadResult*>(pipe);
    r->called = true;
    r->code = code;
    r->bytes.assign(buffer, code == 0 ? length : 0);
    pw_free(buffer);
    pw_free(request);
}

// Upload reads: bytes still in the receive cache come at once, bytes not yet
// written once they reach the file; a cancelled read frees what it holds.
TEST_F(BtDataManager, UploadReadsServePeers) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Up", {{"a.bin", 40000}, {"b.bin", 40000}}, 16));
    resource_init(&good_, RESOURCE_TYPE_BT);
    ASSERT_NO_FATAL_FAILURE(init({0, 1}));
    auto start_read = [&](uint64_t pos, uint32_t len, UploadResult* result) {
        void* req = nullptr;
        void* buf = nullptr;
        pw_malloc(sizeof(BT_READ_REQUEST), &req);
        pw_malloc(len, &buf);
        auto* request = static_cast<BT_READ_REQUEST*>(req);
        *request = BT_READ_REQUEST{pos, len};
        return bt_data_manager_read_range(dm_, request, static_cast<char*>(buf), len, upload_done,
                                          reinterpret_cast<DATA_PIPE*>(result));
    };
    UploadResult cached, later, cancelled;
    on_engine([&] {
        bt_data_manager_on_timer(dm_);
        // Two of a.bin's three units: they wait in the receive cache.
        for (uint32_t u : {0u, 1u}) deliver(u, &good_);
        ASSERT_EQ(0, start_read(1000, 30000, &cached));
        EXPECT_TRUE(cached.called);
        ASSERT_EQ(0, start_read(40100, 500, &later));  // b.bin's first unit: not here yet
        ASSERT_EQ(0, start_read(40000 + kUnit + 10, 100, &cancelled));
        EXPECT_FALSE(later.called);
        deliver(3, &good_);
        bt_sub_file_manager_flush_all(&dm_->sub_files);
    });
    EXPECT_EQ(cached.code, 0);
    EXPECT_EQ(cached.bytes, stream(1000, 30000));
    EXPECT_TRUE(wait_engine([&] { return later.called; }));
    EXPECT_EQ(later.code, 0);
    EXPECT_EQ(later.bytes, stream(40100, 500));
    on_engine([&] {
        EXPECT_EQ(0, bt_data_manager_cancel_upload_reads(dm_, reinterpret_cast<DATA_PIPE*>(&cancelled)));
        EXPECT_EQ(list_size(&dm_->upload_reads), 0u);
        // A span that reaches a sub-file that is not open is refused.
        BT_READ_REQUEST outside{80000, 10};
        char byte[16];
        EXPECT_EQ(-1, bt_data_manager_read_range(dm_, &outside, byte, sizeof(byte), upload_done, nullptr));
    });
    EXPECT_FALSE(cancelled.called);
}

// A piece whose units are all in the receive cache is verified at once,
// without a file read; a piece queued twice that fails gets one verdict.
TEST_F(BtDataManager, PieceChecksFromTheCacheAndOneVerdictForAPieceQueuedTwice) {
    ASSERT_NO_FATAL_FAILURE(make_torrent("Cache", {{"c.bin", 8 * kUnit}}, 32));
    resource_init(&good_, RESOURCE_TYPE_BT);
    resource_init(&bad_, RESOURCE_TYPE_BT);
    ASSERT_NO_FATAL_FAILURE(init({0}));
    on_engine([&] {
        bt_data_manager_on_timer(dm_);
        deliver(0, &good_);
        deliver(1, &good_);
        bt_piece_checker_run(&dm_->checker);
        EXPECT_EQ(bitmap_get(&dm_->pieces, 0), 1);  // verdict within this call: nothing was read
        deliver(2, &bad_, true);
        deliver(3, &bad_);
        const RANGE piece1{2, 2};
        bt_piece_checker_queue_pieces(&dm_->checker, &piece1);
        EXPECT_EQ(list_size(&dm_->checker.queue), 2u);
        bt_piece_checker_run(&dm_->checker);
        EXPECT_EQ(bitmap_get(&dm_->pieces, 1), 0);
        EXPECT_EQ(list_size(&dm_->checker.queue), 0u);
        EXPECT_EQ(bad_.bad_data_count, 1u);
        EXPECT_EQ(bt_range_lists_is_received(&dm_->lists, &piece1), 0);  // fetched again
        bt_piece_checker_run(&dm_->checker);
        EXPECT_EQ(bad_.bad_data_count, 1u);
    });
}

}  // namespace
