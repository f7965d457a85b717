// Video-on-demand engine on a real data manager: data fed through the pipe
// interface as pipes deliver it, reads served from VOD memory and the file,
// only checked bytes handed out, windows steering the download, settings,
// media heads learned from the played file, and the end of play.
#include "engine/manager/vod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "engine/kernel/data_manager.h"
#include "engine/kernel/data_pipe.h"
#include "engine/kernel/file_test_util.h"
#include "engine/kernel/http_resource.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/kernel/pipe_interface.h"

namespace {

using namespace kerneltest;

constexpr uint32_t kBlockUnits = 16;  // check blocks of 256 KiB

struct Source {
    HTTP_RESOURCE whole{};
    RESOURCE& res = whole.base;
    DATA_PIPE pipe{};
};

// The test's view of the engine task: a stand-in record whose address is the
// task handle, and what the VOD engine asked of it.
struct FakeTask {
    char head[64] = {};
    DATA_MANAGER* dm = nullptr;
    uint32_t kind = VOD_TASK_P2SP;
    uint32_t status = 1;
    uint32_t speed = 0, cdn_speed = 0;
    std::vector<uint32_t> holds;
    std::vector<uint32_t> cdn_modes;
    int play_ends = 0;
    DOWNLOAD_TASK* handle() { return reinterpret_cast<DOWNLOAD_TASK*>(head); }
};

FakeTask* g_task = nullptr;
FakeTask* g_other = nullptr;  // a second task, when a test has one

FakeTask* fake(DOWNLOAD_TASK* t) {
    if (g_task != nullptr && t == g_task->handle()) return g_task;
    return g_other != nullptr && t == g_other->handle() ? g_other : nullptr;
}

const VOD_TASK_OPS kOps = {
    [](DOWNLOAD_TASK* t) -> uint32_t { return fake(t) ? fake(t)->kind : 99; },
    [](DOWNLOAD_TASK* t) -> uint32_t { return fake(t) ? fake(t)->status : 4; },
    [](DOWNLOAD_TASK* t) -> DATA_MANAGER* { return fake(t) ? fake(t)->dm : nullptr; },
    [](DOWNLOAD_TASK*) -> BT_DATA_MANAGER* { return nullptr; },
    [](DOWNLOAD_TASK* t, uint32_t* s, uint32_t* c) {
        *s = fake(t) ? fake(t)->speed : 0;
        *c = fake(t) ? fake(t)->cdn_speed : 0;
    },
    [](DOWNLOAD_TASK* t, uint32_t mode) {
        if (fake(t)) fake(t)->cdn_modes.push_back(mode);
    },
    [](DOWNLOAD_TASK* t, uint32_t hold) {
        if (fake(t)) fake(t)->holds.push_back(hold);
    },
    [](DOWNLOAD_TASK*, uint32_t) {},
    [](DOWNLOAD_TASK* t, uint32_t, const uint32_t*) {
        if (fake(t)) fake(t)->play_ends += 1;
    },
    nullptr,
    nullptr,
};

// One read through the back end; a pending one ends through the callback.
struct Read {
    std::vector<char> buffer;
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    int32_t result = 0;
    int32_t started = 0;

    static void done(void* call, int32_t result) {
        auto* self = static_cast<Read*>(call);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->result = result;
        self->ended = true;
        self->cv.notify_all();
    }
    // Starts the read on the engine thread; true when it ended at once.
    bool start(DOWNLOAD_TASK* task, uint64_t offset, uint64_t length, uint32_t timeout_ms = 50) {
        buffer.assign(length, '\0');
        ended = false;
        on_engine(
            [&] { started = vod_read_file(task, 0, offset, length, buffer.data(), timeout_ms, this, &Read::done); });
        if (started != VOD_READ_PENDING) {
            result = started;
            ended = true;
            return true;
        }
        return false;
    }
    int32_t wait() {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; }));
        return result;
    }
    // Reads until one succeeds (reads time out after 50 ms), up to tries: 30 s
    // by default, for a loaded machine where the data takes a while to be
    // written and checked.
    int32_t until_ok(DOWNLOAD_TASK* task, uint64_t offset, uint64_t length, int tries = 600) {
        int32_t ret = -1;
        for (int i = 0; i < tries && ret != 0; ++i) {
            start(task, offset, length);
            ret = wait();
        }
        return ret;
    }
};

class Vod : public KernelFileTest {
  protected:
    void before_start() override {
        KernelFileTest::before_start();
        ASSERT_EQ(0, data_manager_module_init());
        ASSERT_EQ(0, pipe_interface_tables_fill());
    }
    void after_stop() override {
        pipe_interface_tables_clear();
        data_manager_module_uninit();
        KernelFileTest::after_stop();
    }
    void SetUp() override {
        KernelFileTest::SetUp();
        g_task = &task_;
        on_engine([&] {
            ASSERT_EQ(0, vod_module_init());
            vod_set_task_ops(&kOps);
            // the size set by an earlier test stays with the module
            ASSERT_EQ(0, vod_set_buffer_size(VOD_DEFAULT_UNITS * kUnit));
        });
    }
    void TearDown() override {
        on_engine([&] {
            vod_module_uninit();
            vod_set_task_ops(nullptr);
            for (Source& s : sources_) data_pipe_uninit(&s.pipe);
            if (started_) data_manager_uninit(dm_.get());
        });
        if (started_) {
            EXPECT_TRUE(wait_engine([&] { return dm_->stopped == 0; }));
        }
        g_task = nullptr;
        KernelFileTest::TearDown();
    }
    // A download of content into name, with an origin that knows its size.
    void start(std::vector<uint8_t> content, const std::string& name = "played.bin") {
        content_ = std::move(content);
        on_engine([&] {
            ASSERT_EQ(0, data_manager_init(dm_.get(), nullptr));
            ASSERT_EQ(0, pipe_interface_init(&iface_, PIPE_KIND_P2SP, -1, nullptr, pipe_interface_get_p2sp_ops()));
            ASSERT_EQ(0, data_manager_set_file_and_urls(dm_.get(), name.c_str(), path().c_str(),
                                                        "http://127.0.0.1:1/file", nullptr));
            Source& s = sources_.emplace_back();
            resource_init(&s.res, RESOURCE_TYPE_HTTP);
            data_pipe_init(&s.pipe, PIPE_TYPE_HTTP, &s.res, dm_.get());
            data_pipe_set_interface(&s.pipe, &iface_);
            data_manager_set_origin_res(dm_.get(), &s.res);
            ASSERT_EQ(0, pipe_interface_set_file_size(&s.pipe, content_.size()));
        });
        started_ = true;
        task_.dm = dm_.get();
    }
    // Units [index, index + num) as a pipe delivers them (engine thread).
    int32_t deliver(uint32_t index, uint32_t num, bool corrupt = false, size_t source = 0) {
        Source* s = &sources_[source];
        const uint64_t start = uint64_t(index) * kUnit;
        const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(num) * kUnit, content_.size() - start));
        char* buf = nullptr;
        uint32_t blen = std::max(len, num * kUnit);
        const int32_t ret = pipe_interface_get_data_buffer(&s->pipe, &buf, &blen);
        if (buf == nullptr) return ret != 0 ? ret : -1;
        std::memcpy(buf, content_.data() + start, len);
        if (corrupt) buf[len / 2] = static_cast<char>(~buf[len / 2]);
        const RANGE r{index, num};
        return pipe_interface_put_data(&s->pipe, &r, &buf, len, blen, &s->res);
    }
    // Delivers units [index, index + num) in pieces of 4, waiting for the
    // data side's flushes when its buffers are full.
    void deliver_on_engine(uint32_t index, uint32_t num, bool corrupt = false, size_t source = 0) {
        for (uint32_t i = index; i < index + num;) {
            int32_t ret = -1;
            const uint32_t n = std::min<uint32_t>(4, index + num - i);
            on_engine([&] { ret = deliver(i, n, corrupt && i == index, source); });
            if (ret == DATA_ERR_BUFFER_CAP) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            ASSERT_EQ(0, ret);
            i += n;
        }
        // what waits in memory goes to the file, as the task's flush timer does
        on_engine([&] { file_info_flush(&dm_->file, 1); });
    }
    // Whether the data side checked the units, asked from the test thread.
    // A second source (FTP), index 1.
    void add_ftp_source() {
        on_engine([&] {
            Source& s = sources_.emplace_back();
            resource_init(&s.res, RESOURCE_TYPE_FTP);
            data_pipe_init(&s.pipe, PIPE_TYPE_HTTP, &s.res, dm_.get());
            data_pipe_set_interface(&s.pipe, &iface_);
        });
    }
    // The hub's block hashes of the content, by an independent hasher.
    void give_block_hashes() {
        const std::string file = path() + "source.oracle";
        ASSERT_TRUE(test_util::write_file(file, content_));
        const std::string hex = run_output(
            "/usr/bin/python3 -c \"import hashlib,sys; d=open(sys.argv[1],'rb').read(); "
            "print(''.join(hashlib.sha1(d[i:i+262144]).hexdigest() for i in range(0,len(d),262144)))\" '" +
            file + "'");
        std::vector<uint8_t> hashes;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            hashes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        const uint32_t blocks = static_cast<uint32_t>(hashes.size() / 20);
        on_engine([&] {
            ASSERT_EQ(0,
                      data_manager_set_origin_file_info(dm_.get(), 1, hashes.data(), blocks, 262144, content_.size()));
        });
    }
    bool checked(uint32_t index, uint32_t num) {
        bool ok = false;
        on_engine([&] { ok = checked_here(index, num); });
        return ok;
    }
    // The same on the engine thread.
    bool checked_here(uint32_t index, uint32_t num) {
        const RANGE r{index, num};
        return data_manager_range_is_checked(dm_.get(), &r) == 1;
    }
    std::vector<char> bytes(uint64_t offset, uint64_t length) const {
        return std::vector<char>(content_.begin() + static_cast<long>(offset),
                                 content_.begin() + static_cast<long>(offset + length));
    }
    DOWNLOAD_TASK* task() { return task_.handle(); }

    FakeTask task_;
    std::unique_ptr<DATA_MANAGER> dm_ = std::make_unique<DATA_MANAGER>();
    PIPE_INTERFACE iface_{};
    std::deque<Source> sources_;
    std::vector<uint8_t> content_;
    bool started_ = false;
};

// ---- reads ----

TEST_F(Vod, ReadsOfCheckedDataAndACachedRangeAtOnce) {
    const uint64_t size = 64ull * kUnit + 1000;
    start(pattern(size));
    deliver_on_engine(0, 48);  // three whole blocks, the rest missing
    ASSERT_TRUE(wait_engine([&] { return checked_here(0, 48); }));

    Read read;
    const uint64_t offset = 20 * kUnit + 77, length = 3 * kUnit;
    // the first read finds VOD memory empty: its steps take the data from
    // the file (a read may time out meanwhile)
    EXPECT_EQ(0, read.until_ok(task(), offset, length));
    EXPECT_EQ(bytes(offset, length), read.buffer);
    // the same range again: cached, no waiting
    ASSERT_TRUE(read.start(task(), offset, length));
    EXPECT_EQ(0, read.result);
    EXPECT_EQ(bytes(offset, length), read.buffer);
    on_engine([&] { EXPECT_EQ(1u, vod_get_busy_count()); });
}

TEST_F(Vod, ABadOrUncheckedBlockIsNeverHandedOut) {
    const uint64_t size = 64ull * kUnit;
    start(pattern(size));
    // block 1 (units 16..31) complete but its first copy is bad; the block's
    // hash is not known: a block that never completes stays unchecked
    deliver_on_engine(16, 12);  // three quarters of block 1
    ASSERT_FALSE(checked(16, 16));
    Read read;
    read.start(task(), 17 * kUnit, 2 * kUnit);
    EXPECT_EQ(VOD_ERR_TIMEOUT, read.wait());  // received, but not checked
    // the rest of the block arrives: checked, the next read has the bytes
    deliver_on_engine(28, 4);
    ASSERT_TRUE(wait_engine([&] { return checked_here(16, 16); }));
    EXPECT_EQ(0, read.until_ok(task(), 17 * kUnit, 2 * kUnit));
    EXPECT_EQ(bytes(17 * kUnit, 2 * kUnit), read.buffer);
}

TEST_F(Vod, ABlockThatFailsItsCheckIsNeverHandedOut) {
    const uint64_t size = 64ull * kUnit;
    start(pattern(size));
    add_ftp_source();
    give_block_hashes();
    Read read;
    const uint64_t offset = 33 * kUnit + 10, length = 5000;
    ASSERT_FALSE(read.start(task(), offset, length));  // the reader is set up; nothing there yet
    EXPECT_EQ(VOD_ERR_TIMEOUT, read.wait());
    // the second source sends block 2 whole with a wrong byte in its first unit
    deliver_on_engine(32, kBlockUnits, true, 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(read.start(task(), offset, length)) << i;
        EXPECT_EQ(VOD_ERR_TIMEOUT, read.wait());
    }
    EXPECT_FALSE(checked(32, kBlockUnits));
    EXPECT_EQ(1u, sources_[1].res.bad_data_count);
    // the origin sends it again, right
    deliver_on_engine(32, kBlockUnits);
    EXPECT_EQ(0, read.until_ok(task(), offset, length));
    EXPECT_EQ(bytes(offset, length), read.buffer);
}

TEST_F(Vod, ReadsThatAreEmptyOrPastTheEnd) {
    const uint64_t size = 10ull * kUnit + 5;
    start(pattern(size));
    struct Case {
        uint64_t offset, length;
    };
    const Case cases[] = {{0, 0}, {size, 1}, {size + 100, 10}, {size - 4, 5}, {0, size + 1}, {~0ull - 2, 5}};
    for (const Case& c : cases) {
        Read read;
        ASSERT_TRUE(read.start(task(), c.offset, c.length)) << c.offset;
        EXPECT_EQ(VOD_ERR_EMPTY_READ, read.result) << c.offset << " " << c.length;
        EXPECT_EQ(std::vector<char>(c.length > 64 ? 0 : c.length, '\0'),
                  std::vector<char>(read.buffer.begin(), read.buffer.begin() + (c.length > 64 ? 0 : c.length)));
    }
    // the file's last bytes exactly
    deliver_on_engine(0, 11);
    Read last;
    EXPECT_EQ(0, last.until_ok(task(), size - 6, 6));
    EXPECT_EQ(bytes(size - 6, 6), last.buffer);
}

TEST_F(Vod, AReadTimesOutAndSucceedsOnceTheDataArrive) {
    start(pattern(64ull * kUnit));
    Read read;
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_FALSE(read.start(task(), 40 * kUnit, 1000, 500));  // the time-out is capped at 50 ms
    EXPECT_EQ(VOD_ERR_TIMEOUT, read.wait());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
    deliver_on_engine(32, 16);
    EXPECT_EQ(0, read.until_ok(task(), 40 * kUnit, 1000));
    EXPECT_EQ(bytes(40 * kUnit, 1000), read.buffer);
}

TEST_F(Vod, ANewReadSupersedesThePendingOneAndStopEndsIt) {
    start(pattern(64ull * kUnit));
    Read first, second;
    ASSERT_FALSE(first.start(task(), 10 * kUnit, 100));
    ASSERT_FALSE(second.start(task(), 30 * kUnit, 100));
    EXPECT_EQ(VOD_ERR_READ_CANCELLED, first.wait());
    on_engine([&] { EXPECT_EQ(0, vod_stop_task(task(), 0)); });
    EXPECT_EQ(VOD_ERR_READ_CANCELLED, second.wait());
    on_engine([&] { EXPECT_EQ(0u, vod_get_busy_count()); });
    EXPECT_EQ(1, task_.play_ends);
    ASSERT_FALSE(task_.holds.empty());
    EXPECT_EQ(0u, task_.holds.back());  // the other downloads are released
    EXPECT_EQ(1u, task_.cdn_modes.back());
    EXPECT_EQ(0u, dm_->vod_mode);
}

// ---- steering the download ----

TEST_F(Vod, AReadInTheMiddleArrivesFirstWhileTheDownloadIsSlow) {
    const uint32_t units = 400;  // 6.25 MiB
    start(pattern(uint64_t(units) * kUnit));
    const uint64_t offset = 250ull * kUnit + 123, length = 64 * 1024;
    Read read;
    read.start(task(), offset, length);
    read.wait();
    // a slow pipe: four units per round, always what the data side wants first
    uint32_t delivered = 0;
    int32_t ret = -1;
    for (int round = 0; round < 200 && ret != 0; ++round) {
        on_engine([&] {
            // as the dispatcher does: the needed ranges first, then the window
            RANGE_LIST want;
            range_list_init(&want);
            if (data_manager_get_need_ranges(dm_.get(), &want) != 0 || want.head == nullptr)
                data_manager_get_priority_ranges(dm_.get(), &want);
            if (want.head != nullptr) {
                const uint32_t n = std::min<uint32_t>(4, want.head->range.num);
                if (deliver(want.head->range.index, n) == 0) delivered += n;
            }
            range_list_clear(&want);
        });
        read.start(task(), offset, length);
        ret = read.wait();
    }
    ASSERT_EQ(0, ret);
    EXPECT_EQ(bytes(offset, length), read.buffer);
    // the block of the read and little else came first
    EXPECT_LE(delivered, 3 * kBlockUnits) << "of " << units;
}

TEST_F(Vod, ReadingThroughAFileLargerThanTheVodMemory) {
    on_engine([&] { EXPECT_EQ(0, vod_set_buffer_size(VOD_MIN_MEMORY)); });  // 128 units
    const uint32_t units = 400;
    start(pattern(uint64_t(units) * kUnit));
    deliver_on_engine(0, units - kBlockUnits);  // all but the last block: the file stays open
    Read read;
    for (uint64_t offset = kUnit; offset + 256 * 1024 < (units - kBlockUnits) * uint64_t(kUnit); offset += 200 * 1024) {
        ASSERT_EQ(0, read.until_ok(task(), offset, 256 * 1024)) << offset;
        ASSERT_EQ(bytes(offset, 256 * 1024), read.buffer) << offset;
    }
}

// ---- settings and queries ----

TEST_F(Vod, BufferTimeAndSizeSettings) {
    // a file of no known media type: 2 Mbit/s assumed by its head parser
    const uint64_t rate = 2097152 / 8;
    start(pattern(2000ull * kUnit));
    on_engine([&] {
        EXPECT_EQ(VOD_ERR_SIZE_TOO_SMALL, vod_set_buffer_size(1048576));
        EXPECT_EQ(0, vod_set_buffer_time(60));
    });
    const uint32_t units = 31 * kBlockUnits;  // a little over 30 seconds
    deliver_on_engine(0, units);
    Read read;
    ASSERT_EQ(0, read.until_ok(task(), kUnit, 100));
    const uint64_t ahead = uint64_t(units) * kUnit - kUnit;
    auto percent_for = [&](uint64_t seconds) { return static_cast<int32_t>(ahead * 100 / (rate * seconds)); };
    auto percent_now = [&] {
        int32_t p = -1;
        EXPECT_EQ(0, vod_get_buffer_percent(task(), &p));
        return p;
    };
    // once the run after the play point is in VOD memory
    EXPECT_TRUE(wait_engine([&] { return percent_now() == percent_for(60); }));
    on_engine([&] {
        EXPECT_EQ(51, percent_for(60));
        EXPECT_EQ(0, vod_set_buffer_time(30));  // 100 % is 30 seconds now
        EXPECT_EQ(103, percent_now());
        EXPECT_EQ(0, vod_set_buffer_time(5));
        EXPECT_EQ(0, vod_set_buffer_time(61));
        EXPECT_EQ(103, percent_now());  // both ignored
        uint64_t pos = 0;
        EXPECT_EQ(0, vod_get_download_position(task(), &pos));
        EXPECT_EQ(uint64_t(units) * kUnit, pos);
        uint32_t br = 0;
        EXPECT_EQ(0, vod_get_bit_rate(task(), 0, &br));
        EXPECT_EQ(2097152u, br);
        // the memory is in use: its size stays
        EXPECT_EQ(0, vod_set_buffer_size(4 << 20));  // skipped while the task is played
        EXPECT_EQ(0, vod_stop_task(task(), 0));
        EXPECT_EQ(VOD_ERR_MEMORY_ALLOCATED, vod_set_buffer_size(4 << 20));
    });
}

// The media type comes from the file's name (RealMedia, WMV) or its first
// bytes (FLV); one case per test run, as a task is played once.
// Real time, and slow beside other runs of itself: an end-to-end suite, run alone.
class VodMediaE2E : public Vod, public ::testing::WithParamInterface<std::tuple<const char*, const char*, uint32_t>> {};

TEST_P(VodMediaE2E, TheBitRateOfAPlayedFileComesFromItsHead) {
    const auto& [name, codecs, expected] = GetParam();
    const std::string file = path() + "src_" + name;
    ASSERT_EQ(0, test_util::run_status("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -f lavfi -i "
                                       "sine=sample_rate=22050 -t 4 " +
                                       std::string(codecs) + " '" + file + "'"));
    std::vector<uint8_t> media = test_util::read_file(file);
    ASSERT_GT(media.size(), 4 * kUnit);
    start(media, name);
    // the file is played while it downloads: the reader (and play mode) is
    // set up first, so the finished download waits for the end of play
    // rather than closing its file under the reads
    Read read;
    read.start(task(), kUnit, 100);
    read.wait();
    deliver_on_engine(0, static_cast<uint32_t>((media.size() + kUnit - 1) / kUnit));
    ASSERT_EQ(0, read.until_ok(task(), kUnit, 100));
    uint32_t rate = 0;
    EXPECT_TRUE(wait_engine([&] { return vod_get_bit_rate(task(), 0, &rate) == 0; }));
    EXPECT_EQ(expected, rate);
}

INSTANTIATE_TEST_SUITE_P(
    Files, VodMediaE2E,
    ::testing::Values(std::make_tuple("played.flv", "-c:v flv1 -b:v 819200 -c:a libmp3lame -b:a 65536", 884736u),
                      std::make_tuple("played.rm", "-c:v rv20 -b:v 300k -c:a ac3 -b:a 64k", 364000u),
                      std::make_tuple("played.wmv", "-c:v wmv2 -b:v 500k -c:a wmav2 -b:a 64k", 564000u),
                      // no known type: the default rate
                      std::make_tuple("played.mkv", "-c:v mpeg4 -b:v 300k -c:a ac3 -b:a 64k", 2097152u)));

TEST_F(Vod, OtherDownloadsAreHeldWhileThePlayedTaskIsTooSlow) {
    start(pattern(4000ull * kUnit));  // 2 Mbit/s assumed: 256 KiB/s needed
    Read read;
    // the hold decision of the reader's steps (every 30 ms) settles on want
    auto holds_with = [&](uint32_t speed, uint32_t cdn, uint32_t want) {
        on_engine([&] {
            task_.speed = speed;
            task_.cdn_speed = cdn;
        });
        return wait_engine([&] { return !task_.holds.empty() && task_.holds.back() == want; });
    };
    // the start: the head gives the bit rate, and a read of the start
    // again waits for 10 seconds of data (first buffering)
    deliver_on_engine(0, 13 * kBlockUnits);
    ASSERT_EQ(0, read.until_ok(task(), 0, 100));
    read.start(task(), 100 * kUnit, 10);  // the play point
    read.wait();
    EXPECT_TRUE(holds_with(100000, 0, 1));          // slower than 1.5 x the rate
    EXPECT_TRUE(holds_with(10000000, 0, 0));        // fast enough
    EXPECT_TRUE(holds_with(10000000, 9800000, 1));  // what is not the CDN's is too slow
    // more than 70 seconds received after the play point: no holding
    deliver_on_engine(96, 1200);  // 70 s x 256 KiB/s = 1120 units
    EXPECT_TRUE(holds_with(100000, 0, 0));
    EXPECT_EQ(task_.cdn_modes.back(), 0u);
}

TEST_F(Vod, DataOfAPlayOnlyTaskAreHeldAndGivenBack) {
    start(pattern(64ull * kUnit));
    Read read;
    read.start(task(), 5 * kUnit, 100);  // sets the reader up
    read.wait();
    std::vector<char> data(bytes(5 * kUnit, 2 * kUnit));
    on_engine([&] {
        RANGE_DATA_BUFFER in{RANGE{5, 2}, 2 * kUnit, 2 * kUnit, data.data()};
        EXPECT_EQ(0, vod_on_data_received(task(), &in));
        EXPECT_EQ(0, vod_on_data_received(task(), &in));  // cached already
        const RANGE r{4, 4};
        LIST out;
        list_init(&out);
        ASSERT_EQ(0, vod_read_cached_range(task(), &r, &out));
        ASSERT_EQ(2u, list_size(&out));
        uint32_t unit_index = 5;
        for (LIST_NODE* n = out.sentinel.next; n != &out.sentinel; n = n->next, ++unit_index) {
            auto* node = static_cast<RANGE_DATA_BUFFER*>(n->data);
            EXPECT_EQ(unit_index, node->range.index);
            EXPECT_EQ(kUnit, node->data_length);
            EXPECT_EQ(0, std::memcmp(node->buffer, data.data() + (unit_index - 5) * kUnit, kUnit));
        }
        data_receiver_buffer_list_free_all(&out);
        EXPECT_EQ(0, vod_discard_range(task(), &r));
        list_init(&out);
        EXPECT_EQ(VOD_ERR_NOT_CACHED, vod_read_cached_range(task(), &r, &out));
    });
}

TEST_F(Vod, StoppingAPlayedTaskEndsItsReaderWhateverTheSlotsHold) {
    start(pattern(64ull * kUnit));
    FakeTask other;
    other.dm = dm_.get();
    g_other = &other;
    Read read;
    read.start(task(), 5 * kUnit, 100);
    read.wait();
    on_engine([&] {
        uint64_t pos = 0;
        // another task's download position query takes the first slot
        EXPECT_EQ(0, vod_get_download_position(other.handle(), &pos));
        EXPECT_EQ(0, vod_get_download_position(task(), &pos));
        EXPECT_EQ(2u, vod_get_busy_count());
        EXPECT_EQ(0, vod_on_task_stop(task()));
        EXPECT_EQ(1u, vod_get_busy_count());  // the other task's slot
        int32_t percent = 0;
        EXPECT_EQ(VOD_ERR_NO_READER, vod_get_buffer_percent(task(), &percent));
    });
    g_other = nullptr;
    EXPECT_EQ(1, task_.play_ends);
}

TEST_F(Vod, ServicesWithoutAReader) {
    start(pattern(8ull * kUnit));
    on_engine([&] {
        RANGE r{0, 1};
        LIST out;
        list_init(&out);
        EXPECT_EQ(VOD_ERR_NO_READER, vod_read_cached_range(task(), &r, &out));
        EXPECT_EQ(VOD_ERR_NO_READER, vod_discard_range(task(), &r));
        RANGE_DATA_BUFFER data{r, 10, 10, const_cast<char*>("0123456789")};
        EXPECT_EQ(VOD_ERR_NO_READER, vod_on_data_received(task(), &data));
        int32_t percent = 0;
        EXPECT_EQ(VOD_ERR_NO_READER, vod_get_buffer_percent(task(), &percent));
        EXPECT_EQ(0, vod_on_task_stop(task()));
        EXPECT_EQ(0u, vod_get_busy_count());
    });
}

}  // namespace
