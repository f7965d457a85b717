#include "engine/kernel/file_manager.h"
#include "engine/kernel/file_manager_test_hooks.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "engine/kernel/file_test_util.h"
#include "engine/kernel/kernel_errcode.h"
#include "engine/runtime/pw_file.h"

namespace {

using namespace kerneltest;

// Positioned writes as the file threads perform them: (offset, length).
std::mutex g_mutex;
std::vector<std::pair<uint64_t, uint32_t>> g_writes;
std::atomic<int> g_read_failures{0};

int32_t recording_pwrite(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_writes.emplace_back(offset, length);
    }
    ssize_t r = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (r < 0) return errno;
    *n = static_cast<uint32_t>(r);
    return 0;
}

// A gate the first positioned write waits at (bounded), so that later
// writes queue behind it; and a position whose writes always fail.
std::mutex g_gate_mutex;
std::condition_variable g_gate_cv;
bool g_gate_open = true;
bool g_gate_waited = false;
uint64_t g_failing_offset = UINT64_MAX;

int32_t gated_pwrite(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n) {
    {
        std::unique_lock<std::mutex> lock(g_gate_mutex);
        if (!g_gate_waited) {
            g_gate_waited = true;
            g_gate_cv.wait_for(lock, std::chrono::seconds(20), [] { return g_gate_open; });
        }
    }
    if (offset == g_failing_offset) return EIO;
    return recording_pwrite(fd, data, length, offset, n);
}

void set_gate(bool open) {
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_gate_open = open;
    g_gate_cv.notify_all();
}

// Every byte a write tap saw, at its position, in the order seen.
struct TapLog {
    std::mutex mutex;
    std::vector<std::pair<uint64_t, uint32_t>> runs;
    bool bytes_ok = true;
    static void tap(void* user, const char* data, uint32_t len, uint64_t pos) {
        auto* log = static_cast<TapLog*>(user);
        std::lock_guard<std::mutex> lock(log->mutex);
        log->runs.emplace_back(pos, len);
        for (uint32_t i = 0; i < len; ++i) {
            if (static_cast<uint8_t>(data[i]) != pattern_byte(pos + i)) log->bytes_ok = false;
        }
    }
};

int32_t flaky_pread(int32_t fd, void* buffer, uint32_t size, uint64_t offset, uint32_t* n) {
    if (g_read_failures.fetch_sub(1) > 0) return EIO;
    ssize_t r = ::pread(fd, buffer, size, static_cast<off_t>(offset));
    if (r < 0) return errno;
    *n = static_cast<uint32_t>(r);
    return 0;
}

// What the callbacks reported (touched on the engine thread only).
struct Events {
    std::vector<int32_t> opens, writes, closes, resizes;
    std::vector<std::pair<int32_t, uint32_t>> reads;
    std::vector<uint32_t> batch_sizes;

    static void on_open(FM_FILE*, void* u, int32_t r) { static_cast<Events*>(u)->opens.push_back(r); }
    static void on_resize(FM_FILE*, void* u, int32_t r) { static_cast<Events*>(u)->resizes.push_back(r); }
    static void on_write(FM_FILE*, void* u, LIST* batch, int32_t r) {
        auto* e = static_cast<Events*>(u);
        e->writes.push_back(r);
        e->batch_sizes.push_back(list_size(batch));
        data_receiver_buffer_list_free_all(batch);
    }
    static void on_read(FM_FILE*, void* u, RANGE_DATA_BUFFER*, int32_t r, uint32_t bytes) {
        static_cast<Events*>(u)->reads.emplace_back(r, bytes);
    }
    static void on_close(FM_FILE*, void* u, int32_t r) { static_cast<Events*>(u)->closes.push_back(r); }
};

class FileManager : public KernelFileTest {
  protected:
    void SetUp() override {
        KernelFileTest::SetUp();
        std::lock_guard<std::mutex> lock(g_mutex);
        g_writes.clear();
    }

    FM_FILE* open(const char* name, uint64_t size) {
        FM_FILE* file = nullptr;
        const std::string dir = path();
        on_engine([&] {
            EXPECT_EQ(0, file_manager_open(name, dir.c_str(), size, &ev_, Events::on_open, &file, FM_KIND_PLAIN));
        });
        EXPECT_TRUE(wait_engine([&] { return !ev_.opens.empty(); }));
        EXPECT_EQ(0, ev_.opens.empty() ? -1 : ev_.opens[0]);
        std::lock_guard<std::mutex> lock(g_mutex);
        g_writes.clear();  // the pre-sizing of the open is not ours
        return file;
    }

    void write(FM_FILE* file, std::initializer_list<std::pair<uint32_t, uint32_t>> ranges, uint64_t size) {
        on_engine([&] {
            LIST nodes;
            list_init(&nodes);
            for (auto [i, n] : ranges) list_push(&nodes, pattern_node(i, n, size));
            EXPECT_EQ(0, file_manager_write(file, &nodes, Events::on_write, &ev_));
            EXPECT_EQ(0u, list_size(&nodes));
        });
    }

    void close(FM_FILE* file) {
        const size_t before = ev_.closes.size();
        on_engine([&] { EXPECT_EQ(0, file_manager_close(file, Events::on_close, &ev_)); });
        EXPECT_TRUE(wait_engine([&] { return ev_.closes.size() > before; }));
    }

    // Opens "slots.vx" of size bytes in blocks of bs with a block map of the
    // kind and writes all of it, blocks 3 and 2 first.
    void open_and_write_slots(FM_FILE** file, uint32_t kind, uint64_t size, uint32_t bs) {
        const std::string dir = path();
        on_engine([&] {
            ASSERT_EQ(0, file_manager_open("slots.vx", dir.c_str(), size, &ev_, Events::on_open, file, kind));
            ASSERT_EQ(0, file_manager_set_file_size(*file, size, bs));
        });
        ASSERT_TRUE(wait_engine([&] { return !ev_.opens.empty(); }));
        write(*file, {{48, 1}, {32, 16}}, size);  // blocks 3 and 2 take slots 0 and 1 at first
        ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 1; }));
        write(*file, {{0, 14}, {14, 4}, {18, 14}}, size);  // [14, 18) spans blocks 0 and 1
        ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 2; }));
        EXPECT_EQ((std::vector<int32_t>{0, 0}), ev_.writes);
    }

    // The block held by each of the first four slots (engine thread).
    static std::vector<uint32_t> slot_blocks(const FM_BLOCK_MAP& m) {
        return {m.slots[0].block_index, m.slots[1].block_index, m.slots[2].block_index, m.slots[3].block_index};
    }

    std::vector<std::pair<uint64_t, uint32_t>> writes() {
        std::lock_guard<std::mutex> lock(g_mutex);
        return g_writes;
    }

    Events ev_;
};

TEST_F(FileManager, AdjacentWritesAreMergedUpToEightUnits) {
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PWRITE, reinterpret_cast<PW_OVERRIDE_FUNC>(recording_pwrite)));
    const uint64_t size = 20 * kUnit;
    FM_FILE* file = open("merge.bin.vx", size);
    ASSERT_NE(nullptr, file);
    // Queued in one engine pass so that the merge sees them all.
    on_engine([&] {
        LIST a, b;
        list_init(&a);
        list_init(&b);
        for (uint32_t i = 0; i < 3; ++i) list_push(&a, pattern_node(i, 1, size));
        for (uint32_t i = 3; i < 13; ++i) list_push(&b, pattern_node(i, 1, size));
        EXPECT_EQ(0, file_manager_write(file, &a, Events::on_write, &ev_));
        EXPECT_EQ(0, file_manager_write(file, &b, Events::on_write, &ev_));
    });
    ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 2; }));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), ev_.writes);
    EXPECT_EQ((std::vector<uint32_t>{3, 10}), ev_.batch_sizes);  // every node comes back
    // No write passes eight units.
    const auto w = writes();
    uint64_t total = 0;
    for (auto [off, len] : w) {
        EXPECT_LE(len, 8 * kUnit);
        total += len;
    }
    EXPECT_EQ(13u * kUnit, total);
    ASSERT_EQ(4u, w.size());
    // Three adjacent units: one 49152-byte write.
    EXPECT_EQ((std::pair<uint64_t, uint32_t>{0, 3 * kUnit}), w[0]);
    // Ten adjacent units: 8 + 2, the eight going to the page cache in two
    // 64 KiB pieces.
    EXPECT_EQ((std::pair<uint64_t, uint32_t>{3 * kUnit, 4 * kUnit}), w[1]);
    EXPECT_EQ((std::pair<uint64_t, uint32_t>{7 * kUnit, 4 * kUnit}), w[2]);
    EXPECT_EQ((std::pair<uint64_t, uint32_t>{11 * kUnit, 2 * kUnit}), w[3]);
    close(file);
    EXPECT_EQ(0u, file_manager_merge_bytes());
    auto data = pwtest::read_file(path() + "merge.bin.vx");
    auto want = pattern(size);
    ASSERT_EQ(size, data.size());
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 13 * kUnit, want.begin()));
}

TEST_F(FileManager, QueuedBehindTheHeadThreeUnitsGoOutAsOneWrite) {
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PWRITE, reinterpret_cast<PW_OVERRIDE_FUNC>(recording_pwrite)));
    const uint64_t size = 8 * kUnit;
    FM_FILE* file = open("three.vx", size);
    // The first batch occupies the writer; the three-unit batch waits whole behind it.
    on_engine([&] {
        LIST a, b;
        list_init(&a);
        list_init(&b);
        list_push(&a, pattern_node(7, 1, size));
        for (uint32_t i = 0; i < 3; ++i) list_push(&b, pattern_node(i, 1, size));
        EXPECT_EQ(0, file_manager_write(file, &a, Events::on_write, &ev_));
        EXPECT_EQ(0, file_manager_write(file, &b, Events::on_write, &ev_));
    });
    ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 2; }));
    const auto w = writes();
    ASSERT_EQ(2u, w.size());
    EXPECT_EQ((std::pair<uint64_t, uint32_t>{0, 49152}), w[1]);
    close(file);
}

// Batches queued while a write runs go to the file thread together as one
// write, in order: every byte lands, the tap sees each run once in queue
// order, and each batch completes. A position that keeps failing fails its
// own batch after three tries; the batches around it are written.
TEST_F(FileManager, BatchesQueuedBehindAWriteGoOutAsOneWrite) {
    struct Case {
        const char* name;
        bool failing;
    };
    for (const Case c : {Case{"group.vx", false}, Case{"group_fail.vx", true}}) {
        SCOPED_TRACE(c.name);
        ev_ = Events{};
        {
            std::lock_guard<std::mutex> lock(g_gate_mutex);
            g_gate_waited = false;
        }
        constexpr uint32_t kBatches = 12;
        const uint64_t size = (kBatches * 4 + 1) * kUnit;
        // The seventh batch's position fails in the second case.
        g_failing_offset = c.failing ? uint64_t(6 * 4 + 1) * kUnit : UINT64_MAX;
        FM_FILE* file = open(c.name, size);
        ASSERT_NE(nullptr, file);
        ASSERT_EQ(0, pw_set_override(PW_SLOT_PWRITE, reinterpret_cast<PW_OVERRIDE_FUNC>(gated_pwrite)));
        TapLog log;
        uint32_t posts_before = 0;
        set_gate(false);
        on_engine([&] {
            EXPECT_EQ(1, file_manager_set_write_tap(file, TapLog::tap, &log));
            posts_before = file_manager_write_posts();
        });
        // Batch 0 (unit 0) holds the writer at the gate; batches 1..12 queue
        // behind it, four units each, one node per batch (no merging).
        write(file, {{0, 1}}, size);
        ASSERT_TRUE(wait_engine([&] {
            std::lock_guard<std::mutex> lock(g_gate_mutex);
            return g_gate_waited;
        }));
        for (uint32_t b = 0; b < kBatches; ++b) write(file, {{1 + b * 4, 4}}, size);
        set_gate(true);
        ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == kBatches + 1; }));
        std::vector<int32_t> want(kBatches + 1, 0);
        if (c.failing) want[7] = EIO;
        EXPECT_EQ(want, ev_.writes);
        uint32_t posts = 0;
        on_engine([&] { posts = file_manager_write_posts() - posts_before; });
        if (c.failing) {
            // The gated write, the group it fails in, two more tries, the rest.
            EXPECT_LE(posts, 5u);
        } else {
            EXPECT_EQ(2u, posts);
        }
        {
            std::lock_guard<std::mutex> lock(log.mutex);
            EXPECT_TRUE(log.bytes_ok);
            // Each position once, in the order queued (the failed one never).
            std::vector<uint64_t> starts;
            for (auto [pos, len] : log.runs) {
                if (pos % (4 * kUnit) == kUnit || pos == 0) starts.push_back(pos);
            }
            std::vector<uint64_t> want_starts{0};
            for (uint32_t b = 0; b < kBatches; ++b) {
                if (c.failing && b == 6) continue;
                want_starts.push_back(uint64_t(1 + b * 4) * kUnit);
            }
            EXPECT_EQ(want_starts, starts);
        }
        close(file);
        pw_clear_overrides();
        auto data = pwtest::read_file(path() + c.name);
        auto whole = pattern(size);
        ASSERT_EQ(size, data.size());
        for (uint32_t b = 0; b <= kBatches; ++b) {
            const uint64_t from = b == 0 ? 0 : uint64_t(1 + (b - 1) * 4) * kUnit;
            const uint64_t len = b == 0 ? kUnit : 4 * kUnit;
            const bool lost = c.failing && b == 7;
            EXPECT_EQ(!lost, std::equal(data.begin() + from, data.begin() + from + len, whole.begin() + from))
                << "batch " << b;
        }
    }
}

TEST_F(FileManager, OutOfOrderOverlappingAndFileEndGiveExactBytes) {
    const uint64_t size = 9 * kUnit + 777;  // last unit is short
    FM_FILE* file = open("mixed.vx", size);
    write(file, {{9, 1}, {4, 2}, {0, 2}, {1, 3}}, size);  // overlap [1,4) with [0,2) and [4,6)
    write(file, {{6, 2}, {5, 3}, {8, 2}}, size);          // [5,8) overlaps; [8,10) reaches the end
    ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 2; }));
    EXPECT_EQ((std::vector<int32_t>{0, 0}), ev_.writes);
    close(file);
    auto data = pwtest::read_file(path() + "mixed.vx");
    ASSERT_EQ(size, data.size());  // pre-sized to the file size, never longer
    EXPECT_EQ(pattern(size), data);
}

TEST_F(FileManager, WriteAfterCloseIsRefusedAndLargeFileDropsQueuedBatch) {
    const uint64_t size = 20971520;
    FM_FILE* file = nullptr;
    const std::string dir = path();
    int32_t late = 0;
    on_engine([&] {
        // Open, write and close in one pass: the open still runs, so the batch is only queued.
        ASSERT_EQ(0, file_manager_open("big.vx", dir.c_str(), size, &ev_, Events::on_open, &file, FM_KIND_PLAIN));
        LIST nodes;
        list_init(&nodes);
        list_push(&nodes, pattern_node(0, 1, size));
        list_push(&nodes, pattern_node(1, 1, size));
        EXPECT_EQ(0, file_manager_write(file, &nodes, Events::on_write, &ev_));
        EXPECT_EQ(0, file_manager_close(file, Events::on_close, &ev_));
        LIST more;
        list_init(&more);
        RANGE_DATA_BUFFER* node = pattern_node(2, 1, size);
        list_push(&more, node);
        late = file_manager_write(file, &more, Events::on_write, &ev_);
        RANGE_DATA_BUFFER req{{0, 1}, kUnit, kUnit, node->buffer};
        EXPECT_EQ(FM_ERR_CLOSING, file_manager_read(file, &req, Events::on_read, &ev_));
        EXPECT_EQ(FM_ERR_CLOSING, file_manager_close(file, Events::on_close, &ev_));
        data_receiver_buffer_list_free_all(&more);
    });
    EXPECT_EQ(FM_ERR_CLOSING, late);
    ASSERT_TRUE(wait_engine([&] { return !ev_.closes.empty(); }));
    EXPECT_EQ((std::vector<int32_t>{FM_ERR_WRITE_CANCELLED}), ev_.writes);
    EXPECT_EQ((std::vector<int32_t>{0}), ev_.closes);
    ASSERT_EQ(1u, ev_.opens.size());
    EXPECT_EQ(FM_ERR_OPEN_AFTER_CLOSE, ev_.opens[0]);
}

TEST_F(FileManager, ReadSucceedsOnTheThirdAttemptAndFailsAfterThree) {
    const uint64_t size = 4 * kUnit;
    FM_FILE* file = open("read.vx", size);
    write(file, {{0, 4}}, size);
    ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 1; }));
    ASSERT_EQ(0, pw_set_override(PW_SLOT_PREAD, reinterpret_cast<PW_OVERRIDE_FUNC>(flaky_pread)));
    std::vector<char> buf(2 * kUnit);
    RANGE_DATA_BUFFER req{{1, 2}, 2 * kUnit, 2 * kUnit, buf.data()};
    g_read_failures = 2;
    on_engine([&] { EXPECT_EQ(0, file_manager_read(file, &req, Events::on_read, &ev_)); });
    ASSERT_TRUE(wait_engine([&] { return ev_.reads.size() == 1; }));
    EXPECT_EQ((std::pair<int32_t, uint32_t>{0, 2 * kUnit}), ev_.reads[0]);
    auto want = pattern(size);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), reinterpret_cast<char*>(want.data()) + kUnit));
    g_read_failures = 3;
    on_engine([&] { EXPECT_EQ(0, file_manager_read(file, &req, Events::on_read, &ev_)); });
    ASSERT_TRUE(wait_engine([&] { return ev_.reads.size() == 2; }));
    EXPECT_EQ((std::pair<int32_t, uint32_t>{EIO, 0}), ev_.reads[1]);
    // A read past the end of the file gives an error, not a short success.
    g_read_failures = 0;
    RANGE_DATA_BUFFER past{{3, 2}, 2 * kUnit, 2 * kUnit, buf.data()};
    on_engine([&] { EXPECT_EQ(0, file_manager_read(file, &past, Events::on_read, &ev_)); });
    ASSERT_TRUE(wait_engine([&] { return ev_.reads.size() == 3; }));
    EXPECT_NE(0, ev_.reads[2].first);
    close(file);
}

TEST_F(FileManager, ResizeToSmallerRecreatesTheFileAndCancelsQueuedReads) {
    const uint64_t size = 6 * kUnit;
    FM_FILE* file = open("resize.vx", size);
    write(file, {{0, 6}}, size);
    ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 1; }));
    std::vector<char> b1(kUnit), b2(kUnit);
    RANGE_DATA_BUFFER r1{{0, 1}, kUnit, kUnit, b1.data()}, r2{{1, 1}, kUnit, kUnit, b2.data()};
    on_engine([&] {
        EXPECT_EQ(0, file_manager_read(file, &r1, Events::on_read, &ev_));  // in flight
        EXPECT_EQ(0, file_manager_read(file, &r2, Events::on_read, &ev_));  // queued
        EXPECT_EQ(0, file_manager_resize(file, 2 * kUnit, &ev_, Events::on_resize));
    });
    ASSERT_TRUE(wait_engine([&] { return ev_.resizes.size() == 1 && ev_.reads.size() == 2; }));
    EXPECT_EQ(0, ev_.resizes[0]);
    on_engine([&] {
        EXPECT_EQ(0, file_manager_resize(file, 2 * kUnit, &ev_, Events::on_resize));  // same size: nothing
        EXPECT_EQ(0u, file->resize_pending);
        EXPECT_EQ(0u, list_size(&file->write_queue));
    });
    EXPECT_EQ(FM_ERR_READ_CANCELLED, ev_.reads[1].first);
    auto data = pwtest::read_file(path() + "resize.vx");
    EXPECT_EQ(2 * kUnit, data.size());
    EXPECT_EQ(std::vector<uint8_t>(2 * kUnit, 0), data);  // deleted and made anew
    write(file, {{1, 1}}, 2 * kUnit);
    ASSERT_TRUE(wait_engine([&] { return ev_.writes.size() == 2; }));
    EXPECT_EQ(0, ev_.writes[1]);
    close(file);
}

TEST_F(FileManager, NamesThatDoNotFitAreRefused) {
    std::string long_name(504, 'n');
    std::string long_path(512, 'p');
    FM_FILE* file = nullptr;
    on_engine([&] {
        EXPECT_EQ(FI_ERR_TOO_LONG, file_manager_open(long_name.c_str(), "/tmp/", 1, &ev_, Events::on_open, &file, 0));
        EXPECT_EQ(FI_ERR_TOO_LONG, file_manager_open("a", long_path.c_str(), 1, &ev_, Events::on_open, &file, 0));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, file_manager_open(nullptr, "/tmp/", 1, &ev_, Events::on_open, &file, 0));
        EXPECT_EQ(ERR_INVALID_ARGUMENT, file_manager_open("a", "/tmp/", 1, &ev_, nullptr, &file, 0));
    });
    EXPECT_EQ(nullptr, file);
}

// The block map as the state file carries it.
std::vector<uint8_t> saved_map(FM_FILE* file) {
    std::vector<uint8_t> bytes(file_manager_block_map_size(file));
    char* pos = reinterpret_cast<char*>(bytes.data());
    int32_t left = static_cast<int32_t>(bytes.size());
    EXPECT_EQ(0, file_manager_save_block_map(file, &pos, &left));
    EXPECT_EQ(0, left);
    return bytes;
}

int32_t load_map(FM_FILE* file, const std::vector<uint8_t>& bytes, size_t cut = 0) {
    return file_manager_load_block_map(file, bytes.data(), static_cast<uint32_t>(bytes.size() - cut));
}

TEST_F(FileManager, BlockMapRoundTripAndMismatch) {
    const uint64_t size = 3 * 262144 + 5;
    FM_FILE* file = nullptr;
    const std::string dir = path();
    on_engine([&] {
        ASSERT_EQ(0, file_manager_open("bm.vx", dir.c_str(), size, &ev_, Events::on_open, &file, FM_KIND_BLOCK_MAPPED));
    });
    ASSERT_TRUE(wait_engine([&] { return !ev_.opens.empty(); }));
    std::vector<uint8_t> bytes;
    on_engine([&] {
        ASSERT_EQ(0, file_manager_set_file_size(file, size, 262144));
        EXPECT_EQ(4u, file->block_total);
        EXPECT_EQ(5u, file->last_block_len);
        file->block_map.used_slots = 2;
        file->block_map.slots[0] = FM_SLOT{1, 1};
        file->block_map.slots[1] = FM_SLOT{0, 1};
        bytes = saved_map(file);
    });
    ASSERT_EQ(16u + 4 * 8, bytes.size());
    EXPECT_EQ(4, bytes[0]);     // slot count
    EXPECT_EQ(2, bytes[4]);     // used
    EXPECT_EQ(0xFF, bytes[8]);  // no spare block
    EXPECT_EQ(1, bytes[16]);    // slot 0 holds block 1
    // The temporary file is far shorter than two blocks: refused.
    on_engine([&] { EXPECT_EQ(FM_ERR_BLOCK_MAP, load_map(file, bytes)); });
    ASSERT_EQ(0, ::truncate((path() + "bm.vx").c_str(), 2 * 262144));
    on_engine([&] {
        file->block_map.used_slots = 0;
        EXPECT_EQ(FM_ERR_BLOCK_MAP, load_map(file, bytes, 1));  // the slot table is cut short
        EXPECT_EQ(0u, file->block_map.used_slots);
        EXPECT_EQ(0, load_map(file, bytes));
        EXPECT_EQ(2u, file->block_map.used_slots);
        EXPECT_EQ(0u, file->block_map.slots[1].block_index);
        // Block 1 twice: refused, unless the first of the two is the slot being moved.
        file->block_map.slots[2] = FM_SLOT{1, 1};
        const auto twice = saved_map(file);
        EXPECT_EQ(FM_ERR_BLOCK_MAP, load_map(file, twice));
        file->block_map.moving_slot = 0;
        EXPECT_EQ(0, load_map(file, saved_map(file)));
        file->block_map.slots[3] = FM_SLOT{1, 1};  // a third copy
        EXPECT_EQ(FM_ERR_BLOCK_MAP, load_map(file, saved_map(file)));
        // A map for another block size does not fit this file.
        ASSERT_EQ(0, file_manager_set_file_size(file, size, 524288));  // 2 slots now
        EXPECT_EQ(FM_ERR_BLOCK_MAP, load_map(file, bytes));
    });
    close(file);
}

TEST_F(FileManager, AppendingBlockMapKeepsBlocksInSlotsAndRearrangesThem) {
    const uint32_t bs = 262144;
    const uint64_t size = 3 * uint64_t(bs) + 5000;  // blocks 0..3, the last 5000 bytes
    FM_FILE* file = nullptr;
    // Kind 1: every new block takes the next slot.
    ASSERT_NO_FATAL_FAILURE(open_and_write_slots(&file, FM_KIND_KEPT, size, bs));
    on_engine([&] {
        const FM_BLOCK_MAP& m = file->block_map;
        EXPECT_EQ(4u, m.used_slots);
        EXPECT_EQ((std::vector<uint32_t>{3, 2, 0, 1}), slot_blocks(m));
        EXPECT_EQ(1, file_manager_blocks_need_moving(file));
    });
    const auto want = pattern(size);
    std::vector<char> buf(20 * kUnit);
    RANGE_DATA_BUFFER req{{10, 20}, 20 * kUnit, 20 * kUnit, buf.data()};
    on_engine([&] { EXPECT_EQ(0, file_manager_read(file, &req, Events::on_read, &ev_)); });
    ASSERT_TRUE(wait_engine([&] { return ev_.reads.size() == 1; }));
    EXPECT_EQ(0, ev_.reads[0].first);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), reinterpret_cast<const char*>(want.data()) + 10 * kUnit));
    std::vector<char> tail(5000);
    RANGE_DATA_BUFFER tail_req{{48, 1}, 5000, 5000, tail.data()};
    on_engine([&] { EXPECT_EQ(0, file_manager_read_sync(file, &tail_req)); });
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), reinterpret_cast<const char*>(want.data()) + 48 * kUnit));
    int steps = 0;
    std::vector<int32_t> done;
    struct Ctx {
        int* steps;
        std::vector<int32_t>* done;
    } ctx{&steps, &done};
    on_engine([&] {
        EXPECT_EQ(0, file_manager_rearrange_blocks(
                         file, &ctx, [](FM_FILE*, void* u, int32_t) { ++*static_cast<Ctx*>(u)->steps; },
                         [](FM_FILE*, void* u, int32_t r) { static_cast<Ctx*>(u)->done->push_back(r); }));
    });
    ASSERT_TRUE(wait_engine([&] { return !done.empty(); }));
    EXPECT_EQ(0, done[0]);
    EXPECT_GE(steps, 4);
    on_engine([&] { EXPECT_EQ(0, file_manager_blocks_need_moving(file)); });
    EXPECT_EQ(want, pwtest::read_file(path() + "slots.vx"));
    close(file);
}

TEST_F(FileManager, OwnSlotBlockMapDisplacesBlocksIntoTheirSlots) {
    const uint32_t bs = 262144;
    const uint64_t size = 3 * uint64_t(bs) + 5000;  // blocks 0..3, the last 5000 bytes
    FM_FILE* file = nullptr;
    ASSERT_NO_FATAL_FAILURE(open_and_write_slots(&file, FM_KIND_BLOCK_MAPPED, size, bs));
    on_engine([&] {
        const FM_BLOCK_MAP& m = file->block_map;
        EXPECT_EQ(4u, m.used_slots);
        // Each block below the used slots went to its own slot; the block found
        // there moved on to a new one.
        EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 3}), slot_blocks(m));
        EXPECT_EQ(0, file_manager_blocks_need_moving(file));
    });
    EXPECT_EQ(pattern(size), pwtest::read_file(path() + "slots.vx"));
    EXPECT_EQ(0u, file_manager_merge_bytes());
    close(file);
}

}  // namespace
