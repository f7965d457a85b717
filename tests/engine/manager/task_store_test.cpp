#include "engine/manager/task_store.h"
#include "engine/manager/task_store_test_hooks.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/task_table.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/pw_file.h"

namespace {

char g_dir[512];
const char* data_dir() { return g_dir; }

// Bitwise CRC-16/X-25, written independently of the engine's table.
uint16_t x25(const uint8_t* p, size_t n) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return static_cast<uint16_t>(crc ^ 0xFFFF);
}

using test_util::file_exists;
using test_util::read_file;

void write_file(const std::string& p, const std::vector<uint8_t>& d) { ASSERT_TRUE(test_util::write_file(p, d)) << p; }

uint32_t rd32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }

struct Rec {
    uint64_t off;
    uint16_t kind, crc;
    uint32_t len;
};

// Walks the record area of a store image.
std::vector<Rec> records(const std::vector<uint8_t>& d) {
    std::vector<Rec> out;
    size_t pos = TASK_STORE_HEAD_SIZE;
    while (pos + 8 <= d.size()) {
        Rec r{pos, static_cast<uint16_t>(d[pos] | (d[pos + 1] << 8)),
              static_cast<uint16_t>(d[pos + 2] | (d[pos + 3] << 8)), rd32(&d[pos + 4])};
        if (pos + 8 + r.len > d.size()) break;
        out.push_back(r);
        pos += 8 + r.len;
    }
    return out;
}

class TaskStore : public ::testing::Test {
  protected:
    std::string dir, dl, store;

    void SetUp() override {
        dir = test_util::make_temp_dir("task_store_test");
        ASSERT_FALSE(dir.empty());
        std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
        dl = dir + "/dl";
        ::mkdir(dl.c_str(), 0755);
        store = dir + "/" + TASK_STORE_FILE_NAME;
        task_store_set_path_source(data_dir);
        task_store_reset();
        task_table_uninit();
        ASSERT_EQ(task_table_init(), 0);
    }

    void TearDown() override {
        task_table_uninit();
        task_store_reset();
        ASSERT_TRUE(test_util::remove_dir(dir));
    }

    // Restart: forget everything in memory and load the store again.
    int32_t restart() {
        task_table_uninit();
        task_store_reset();
        task_table_init();
        return task_table_load();
    }

    uint32_t add_url(const std::string& url, const std::string& name, int32_t* status = nullptr) {
        OZR_CREATE_TASK_PARAM p{};
        p.kind = 0;
        p.directory = dl.c_str();
        p.directory_length = static_cast<uint32_t>(dl.size());
        p.url = url.c_str();
        p.url_length = static_cast<uint32_t>(url.size());
        if (!name.empty()) {
            p.file_name = name.c_str();
            p.file_name_length = static_cast<uint32_t>(name.size());
        }
        uint32_t id = 0;
        int32_t rc = task_table_add(&p, &id, 0);
        if (status)
            *status = rc;
        else
            EXPECT_EQ(rc, 0) << url;
        return id;
    }

    std::map<uint32_t, std::string> snapshot() {
        std::map<uint32_t, std::string> m;
        uint32_t n = 0;
        task_table_all_ids(nullptr, &n);
        std::vector<uint32_t> ids(n + 1);
        task_table_all_ids(ids.data(), &n);
        for (uint32_t i = 0; i < n; ++i) {
            char name[512] = {};
            task_table_get_file_name(task_table_find(ids[i]), name, sizeof(name));
            m[ids[i]] = name;
        }
        return m;
    }
};

TEST_F(TaskStore, NewStoreHasFixedHead) {
    ASSERT_EQ(task_store_open(), 0);
    auto d = read_file(store);
    ASSERT_EQ(d.size(), 262221u);
    const uint8_t head[8] = {0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(d.data(), head, 8), 0);
    EXPECT_EQ(task_store_read_last_id(), 0u);
    EXPECT_EQ(task_store_read_queue_count(), 0u);
}

TEST_F(TaskStore, RecordsCarryCrcAndSurviveRestart) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    uint32_t b = add_url("http://host.invalid/b.bin", "");
    ASSERT_EQ(task_table_flush(), 0);
    auto d = read_file(store);
    auto rs = records(d);
    ASSERT_EQ(rs.size(), 2u);
    for (const Rec& r : rs) {
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.crc, x25(&d[r.off + 8], r.len));
    }
    // an in-place change keeps the CRC current
    task_table_set_downloaded_size(task_table_find(a), 12345);
    task_table_set_state(task_table_find(a), OZR_TASK_STATE_FAILED);
    ASSERT_EQ(task_table_flush(), 0);
    d = read_file(store);
    rs = records(d);
    EXPECT_EQ(rs[0].crc, x25(&d[rs[0].off + 8], rs[0].len));

    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[a], "a.bin");
    EXPECT_EQ(m[b], "b.bin");
    uint64_t downloaded = task_table_find(a)->fixed->downloaded_size;
    EXPECT_EQ(downloaded, 12345u);
    EXPECT_STREQ(task_store_read_url(task_table_find(b)), "http://host.invalid/b.bin");
    // the queue was saved and rebuilt in order
    EXPECT_EQ(list_size(task_table_queue()), 2u);
}

TEST_F(TaskStore, FileNameChangeAppendsNewRecordAndFreesOld) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    TASK_HANDLE* t = task_table_find(a);
    ASSERT_NE(t, nullptr);
    uint64_t before = t->store_offset;
    ASSERT_EQ(task_table_set_file_name(t, "renamed.bin", 11), 0);
    EXPECT_NE(t->store_offset, before);
    auto rs = records(read_file(store));
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].kind, 0);
    EXPECT_EQ(rs[1].kind, 1);
    EXPECT_EQ(rs[1].off, t->store_offset);
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(snapshot()[a], "renamed.bin");
}

TEST_F(TaskStore, UnreadableVersionFallsBackToBackupOrNewStore) {
    for (int with_backup = 0; with_backup < 2; ++with_backup) {
        task_table_uninit();
        task_store_reset();
        std::remove(store.c_str());
        std::remove((store + ".bak").c_str());
        std::remove((store + ".old").c_str());
        task_table_init();
        ASSERT_EQ(task_table_load(), 0);
        uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
        ASSERT_EQ(task_table_flush(), 0);
        task_store_close(1);
        if (with_backup) {
            ASSERT_TRUE(test_util::copy_file(store, store + ".bak"));
        }
        auto d = read_file(store);
        d[2] = 2;  // version 2 is not readable
        write_file(store, d);
        ASSERT_EQ(restart(), 0);
        EXPECT_TRUE(file_exists(store + ".old"));
        EXPECT_EQ(read_file(store + ".old")[2], 2);
        if (with_backup) {
            EXPECT_FALSE(file_exists(store + ".bak"));
            EXPECT_EQ(snapshot()[a], "a.bin");
        } else {
            EXPECT_EQ(task_table_count(), 0u);
            EXPECT_EQ(read_file(store).size(), 262221u);
        }
    }
}

TEST_F(TaskStore, CutTailLoadsRecordsBeforeItAndKeepsDamagedCopy) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    uint32_t b = add_url("http://host.invalid/b.bin", "b.bin");
    uint32_t c = add_url("http://host.invalid/c.bin", "c.bin");
    // c finished: not in the queue, so the queue check still passes
    task_table_set_state(task_table_find(c), OZR_TASK_STATE_SUCCESS);
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(task_table_delete(c, 0), 0);  // frees c's record
    uint32_t d_id = add_url("http://host.invalid/d.bin", "d.bin");
    task_table_set_state(task_table_find(d_id), OZR_TASK_STATE_SUCCESS);
    ASSERT_EQ(task_table_flush(), 0);
    // a restart drops the finished task from the saved queue
    ASSERT_EQ(restart(), 0);
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    auto full = read_file(store);
    auto rs = records(full);
    ASSERT_EQ(rs.size(), 4u);
    // cut in the middle of the last record header
    full.resize(rs[3].off + 5);
    write_file(store, full);
    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[a], "a.bin");
    EXPECT_EQ(m[b], "b.bin");
    // the damaged file was preserved before the tail was cut
    EXPECT_EQ(read_file(store + ".old").size(), full.size());
    EXPECT_EQ(read_file(store).size(), rs[3].off);
    // new records go after the last good one and load again
    uint32_t e = add_url("http://host.invalid/e.bin", "e.bin");
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(snapshot()[e], "e.bin");
}

TEST_F(TaskStore, CutTailWithQueuedTaskFallsBackToBackup) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    ASSERT_TRUE(test_util::copy_file(store, store + ".bak"));
    uint32_t b = add_url("http://host.invalid/b.bin", "b.bin");
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    auto full = read_file(store);
    auto rs = records(full);
    ASSERT_EQ(rs.size(), 2u);
    full.resize(rs[1].off + 40);  // b's record cut; the queue still names b
    write_file(store, full);
    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m[a], "a.bin");
    EXPECT_EQ(m.count(b), 0u);
    EXPECT_FALSE(file_exists(store + ".bak"));
    EXPECT_EQ(read_file(store + ".old"), full);  // the failed store is kept whole, not deleted
}

TEST_F(TaskStore, DamagedRecordIsSkippedAndFreedAfterCopy) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    uint32_t b = add_url("http://host.invalid/b.bin", "b.bin");
    uint32_t c = add_url("http://host.invalid/c.bin", "c.bin");
    task_table_set_state(task_table_find(b), OZR_TASK_STATE_SUCCESS);
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);  // the finished task leaves the saved queue
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    auto d = read_file(store);
    auto rs = records(d);
    d[rs[1].off + 8 + 6] += 1;  // b's directory length: the fields no longer fill the record
    write_file(store, d);
    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[a], "a.bin");
    EXPECT_EQ(m[c], "c.bin");
    EXPECT_EQ(read_file(store + ".old"), d);
    auto after = records(read_file(store));
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[1].kind, 0);
    // the store and the table agree again
    task_table_set_downloaded_size(task_table_find(a), 1);
    EXPECT_EQ(task_table_flush(), 0);
}

// Writers of the format rewrite the fixed part in place and leave the CRC
// as it was: such a record is whole and loads.
TEST_F(TaskStore, RecordWithStaleCrcLoads) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    uint32_t b = add_url("http://host.invalid/b.bin", "b.bin");
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    auto d = read_file(store);
    auto rs = records(d);
    ASSERT_EQ(rs.size(), 2u);
    const uint64_t downloaded = 777;
    std::memcpy(&d[rs[0].off + 8 + 44], &downloaded, 8);  // a's downloaded size, CRC left stale
    ASSERT_NE(rs[0].crc, x25(&d[rs[0].off + 8], rs[0].len));
    write_file(store, d);
    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m[a], "a.bin");
    EXPECT_EQ(m[b], "b.bin");
    const uint64_t loaded = task_table_find(a)->fixed->downloaded_size;
    EXPECT_EQ(loaded, downloaded);
    EXPECT_FALSE(file_exists(store + ".old"));  // nothing was found damaged
    // Our own rewrite of the fixed part makes the CRC current again.
    task_table_set_downloaded_size(task_table_find(a), 778);
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    d = read_file(store);
    rs = records(d);
    EXPECT_EQ(rs[0].crc, x25(&d[rs[0].off + 8], rs[0].len));
}

// A store cut inside its head keeps its version: it loads empty and takes
// new records behind a head written out in full.
TEST_F(TaskStore, StoreCutInsideItsHeadTakesRecords) {
    write_file(store, std::vector<uint8_t>{0, 0, 1, 0, 0, 0, 0, 0});
    ASSERT_EQ(task_table_load(), 0);
    EXPECT_EQ(task_table_count(), 0u);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(snapshot()[a], "a.bin");
}

TEST_F(TaskStore, CompactionAfterManyChangesShrinksStore) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    uint32_t b = add_url("http://host.invalid/b.bin", "b.bin");
    ASSERT_EQ(task_table_flush(), 0);
    for (int i = 0; i < 50; ++i) {
        std::string n = "name" + std::to_string(i) + ".bin";
        ASSERT_EQ(task_table_set_file_name(task_table_find(a), n.c_str(), static_cast<uint32_t>(n.size())), 0);
    }
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(task_store_compaction_needed(), 1);
    EXPECT_EQ(task_store_compaction_due(), 0);  // the last use is recent
    auto before = read_file(store);
    auto live_before = records(before);
    ASSERT_EQ(task_store_compact(), 0);
    auto after = read_file(store);
    auto live_after = records(after);
    ASSERT_EQ(live_after.size(), 2u);
    EXPECT_LT(after.size(), before.size());
    std::vector<std::vector<uint8_t>> want;
    for (const Rec& r : live_before) {
        if (r.kind == 1) want.emplace_back(before.begin() + r.off, before.begin() + r.off + 8 + r.len);
    }
    ASSERT_EQ(want.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        std::vector<uint8_t> got(after.begin() + live_after[i].off,
                                 after.begin() + live_after[i].off + 8 + live_after[i].len);
        EXPECT_EQ(got, want[i]);
    }
    EXPECT_EQ(std::memcmp(before.data(), after.data(), 80), 0);
    EXPECT_EQ(task_store_compaction_needed(), 0);
    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    EXPECT_EQ(m[a], "name49.bin");
    EXPECT_EQ(m[b], "b.bin");
}

// The compaction's writes, held at the first record written to ".tmp" until
// the test lets it go.
struct HeldWrite {
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, released = false;
};
HeldWrite g_held;

int32_t held_pwrite(int32_t fd, const void* data, uint32_t length, uint64_t offset, uint32_t* n) {
    if (offset >= TASK_STORE_HEAD_SIZE) {
        std::unique_lock<std::mutex> lock(g_held.mutex);
        g_held.holding = true;
        g_held.changed.notify_all();
        g_held.changed.wait(lock, [] { return g_held.released; });
    }
    ssize_t rc = ::pwrite(fd, data, length, static_cast<off_t>(offset));
    if (rc < 0) return errno;
    *n = static_cast<uint32_t>(rc);
    return 0;
}

TEST_F(TaskStore, OperationOnAnotherThreadCancelsCompactionAndWaitsForIt) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    add_url("http://host.invalid/b.bin", "b.bin");
    for (int i = 0; i < 3; ++i) {
        std::string n = "name" + std::to_string(i) + ".bin";
        ASSERT_EQ(task_table_set_file_name(task_table_find(a), n.c_str(), static_cast<uint32_t>(n.size())), 0);
    }
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    const auto before = read_file(store);
    ASSERT_EQ(pw_set_override(PW_SLOT_PWRITE, reinterpret_cast<PW_OVERRIDE_FUNC>(held_pwrite)), 0);
    int32_t compacted = -1;
    std::thread compaction([&] { compacted = task_store_compact(); });
    {
        std::unique_lock<std::mutex> lock(g_held.mutex);
        ASSERT_TRUE(g_held.changed.wait_for(lock, std::chrono::seconds(10), [] { return g_held.holding; }));
    }
    std::atomic<bool> written{false};
    int32_t rc = -1;
    std::thread writer([&] {
        rc = task_store_write_last_id(4242);
        written = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(written.load());  // waits while the compaction still touches the store
    {
        std::lock_guard<std::mutex> lock(g_held.mutex);
        g_held.released = true;
        g_held.changed.notify_all();
    }
    compaction.join();
    writer.join();
    pw_clear_overrides();
    EXPECT_EQ(compacted, 0);
    EXPECT_EQ(rc, 0);
    EXPECT_FALSE(file_exists(store + ".tmp"));
    task_store_close(1);
    auto after = read_file(store);
    EXPECT_EQ(after.size(), before.size());  // not compacted
    EXPECT_EQ(rd32(&after[8]), 4242u);
    EXPECT_EQ(std::vector<uint8_t>(after.begin() + 12, after.end()),
              std::vector<uint8_t>(before.begin() + 12, before.end()));
}

TEST_F(TaskStore, OversizedTorrentRecordIsRefused) {
    ASSERT_EQ(task_table_load(), 0);
    TASK_RECORD_MEM* m = nullptr;
    ASSERT_EQ(task_record_alloc_mem(&m), 0);
    m->fixed.task_id = 7;
    m->fixed.flags |= 1;         // torrent task
    const uint32_t count = 400;  // 400 x 26 bytes of sub-file fields: above 8,331
    m->fixed.url_length = count;
    void* idx = nullptr;
    void* subs = nullptr;
    ASSERT_EQ(pw_malloc(2 * count, &idx), 0);
    ASSERT_EQ(pw_malloc(24 * count, &subs), 0);
    std::memset(idx, 0, 2 * count);
    std::memset(subs, 0, 24 * count);
    m->bt_indexes = static_cast<uint16_t*>(idx);
    m->bt_subfiles = static_cast<TASK_SUBFILE_RECORD*>(subs);
    TASK_HANDLE h{};
    h.fixed = &m->fixed;
    auto size_before = read_file(store).size();
    EXPECT_EQ(task_store_append(&h), OZR_ERR_RECORD_INVALID);
    EXPECT_EQ(read_file(store).size(), size_before);
    EXPECT_EQ(h.store_offset, 0u);
    task_record_free(&m->fixed);
}

TEST_F(TaskStore, QueueNamingMissingTaskUsesBackup) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    ASSERT_TRUE(test_util::copy_file(store, store + ".bak"));
    add_url("http://host.invalid/b.bin", "b.bin");
    ASSERT_EQ(task_table_flush(), 0);
    uint32_t ids[2] = {a, 999};
    ASSERT_EQ(task_store_write_queue(2, ids), 0);
    ASSERT_EQ(restart(), 0);
    auto m = snapshot();
    EXPECT_EQ(m.size(), 1u);
    EXPECT_EQ(m[a], "a.bin");
}

// ---- crash torture: a child changes the store and is killed at a random moment ----

void child_run(int fd, uint32_t seed, const std::string& dl) {
    task_table_uninit();
    task_store_reset();
    task_table_init();
    if (task_table_load() != 0) {
        dprintf(fd, "X load\n");
        _exit(3);
    }
    dprintf(fd, "R\n");  // loaded: the parent's clock starts now
    std::mt19937 rng(seed);
    for (uint32_t n = 0;; ++n) {
        uint32_t count = 0;
        task_table_all_ids(nullptr, &count);
        std::vector<uint32_t> ids(count + 1);
        task_table_all_ids(ids.data(), &count);
        uint32_t op = rng() % 4;
        if (count == 0 || op == 0 || (op == 3 && count < 4)) {
            std::string name = "t" + std::to_string(seed) + "_" + std::to_string(n) + ".bin";
            std::string url = "http://host.invalid/" + name;
            dprintf(fd, "B c 0 %s\n", name.c_str());
            OZR_CREATE_TASK_PARAM p{};
            p.directory = dl.c_str();
            p.directory_length = static_cast<uint32_t>(dl.size());
            p.url = url.c_str();
            p.url_length = static_cast<uint32_t>(url.size());
            p.file_name = name.c_str();
            p.file_name_length = static_cast<uint32_t>(name.size());
            uint32_t id = 0;
            int32_t rc = task_table_add(&p, &id, 0);
            if (rc != 0) {
                dprintf(fd, "X add %d\n", rc);
                _exit(3);
            }
            dprintf(fd, "C %u\n", id);
        } else if (op == 1 || op == 3) {
            uint32_t id = ids[rng() % count];
            std::string name = "r" + std::to_string(seed) + "_" + std::to_string(n) + ".bin";
            dprintf(fd, "B r %u %s\n", id, name.c_str());
            int32_t rc =
                task_table_set_file_name(task_table_find(id), name.c_str(), static_cast<uint32_t>(name.size()));
            if (rc != 0) {
                dprintf(fd, "X rename %d\n", rc);
                _exit(3);
            }
            dprintf(fd, "C %u\n", id);
        } else {
            uint32_t id = ids[rng() % count];
            dprintf(fd, "B d %u -\n", id);
            int32_t rc = task_table_delete(id, 0);
            if (rc != 0) {
                dprintf(fd, "X delete %d\n", rc);
                _exit(3);
            }
            dprintf(fd, "C %u\n", id);
        }
        if (n % 3 == 2) {
            int32_t rc = task_table_flush();
            if (rc != 0) {
                dprintf(fd, "X flush %d\n", rc);
                _exit(3);
            }
        }
    }
}

TEST_F(TaskStore, TortureKilledWriterLosesNothingCommitted) {
    ASSERT_EQ(task_table_load(), 0);
    task_table_uninit();
    task_store_reset();
    std::map<uint32_t, std::string> committed;
    std::mt19937 rng(12345);
    for (uint32_t round = 0; round < 40; ++round) {
        int pfd[2];
        ASSERT_EQ(pipe(pfd), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(pfd[0]);
            child_run(pfd[1], round + 1, dl);
            _exit(0);
        }
        close(pfd[1]);
        char ready[2] = {};
        ASSERT_EQ(read(pfd[0], ready, 2), 2);
        ASSERT_EQ(ready[0], 'R');
        usleep(rng() % 120000);
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string log;
        char buf[4096];
        ssize_t n;
        while ((n = read(pfd[0], buf, sizeof(buf))) > 0) log.append(buf, static_cast<size_t>(n));
        close(pfd[0]);
        ASSERT_EQ(log.find("X "), std::string::npos) << log.substr(log.find("X "));

        // replay the child's log: committed operations, and the one in flight
        struct Op {
            char kind;
            uint32_t id;
            std::string name;
        };
        bool pending = false;
        Op op{};
        size_t pos = 0;
        while (pos < log.size()) {
            size_t eol = log.find('\n', pos);
            if (eol == std::string::npos) break;
            std::string line = log.substr(pos, eol - pos);
            pos = eol + 1;
            char k = 0, nm[256] = {};
            unsigned id = 0;
            if (line[0] == 'B') {
                ASSERT_EQ(std::sscanf(line.c_str(), "B %c %u %255s", &k, &id, nm), 3);
                op = {k, id, nm};
                pending = true;
            } else if (line[0] == 'C') {
                ASSERT_TRUE(pending);
                ASSERT_EQ(std::sscanf(line.c_str(), "C %u", &id), 1);
                if (op.kind == 'c') committed[id] = op.name;
                if (op.kind == 'r') committed[id] = op.name;
                if (op.kind == 'd') committed.erase(id);
                pending = false;
            }
        }
        task_table_init();
        ASSERT_EQ(task_table_load(), 0) << "round " << round;
        auto got = snapshot();
        task_table_uninit();
        task_store_reset();
        if (got == committed) continue;
        ASSERT_TRUE(pending) << "round " << round << ": store differs from the committed state";
        auto with = committed;
        if (op.kind == 'r') with[op.id] = op.name;
        if (op.kind == 'd') with.erase(op.id);
        if (op.kind == 'c') {
            // the new task may have any id; it must be the only difference
            ASSERT_EQ(got.size(), committed.size() + 1) << "round " << round;
            for (auto& [id, name] : got) {
                if (!committed.count(id)) with[id] = name;
            }
            ASSERT_EQ(with.size(), got.size());
            for (auto& [id, name] : got) {
                if (!committed.count(id)) {
                    EXPECT_EQ(name, op.name);
                }
            }
        }
        ASSERT_EQ(got, with) << "round " << round;
        committed = got;
    }
}

}  // namespace

namespace {

TEST_F(TaskStore, LoadedStatesAreNormalised) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t waiting = add_url("http://host.invalid/w.bin", "w.bin");
    uint32_t running = add_url("http://host.invalid/r.bin", "r.bin");
    uint32_t complete = add_url("http://host.invalid/c.bin", "c.bin");
    task_table_set_state(task_table_find(running), OZR_TASK_STATE_RUNNING);
    task_table_set_state(task_table_find(complete), OZR_TASK_STATE_PAUSED);
    task_table_set_file_size(task_table_find(complete), 100);
    task_table_set_downloaded_size(task_table_find(complete), 100);
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    // auto start is off: unfinished tasks come back paused; one whose sizes
    // say complete too (only a checked file makes a task successful)
    EXPECT_EQ(task_table_state(task_table_find(waiting)), OZR_TASK_STATE_PAUSED);
    EXPECT_EQ(task_table_state(task_table_find(running)), OZR_TASK_STATE_PAUSED);
    EXPECT_EQ(task_table_state(task_table_find(complete)), OZR_TASK_STATE_PAUSED);
    EXPECT_EQ(task_table_find(running)->dirty & TASK_DIRTY_STATE, TASK_DIRTY_STATE);
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(task_table_find(running)->dirty, 0u);
}

TEST_F(TaskStore, BackupOnEleventhFlush) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    for (int i = 0; i < 11; ++i) {
        EXPECT_FALSE(file_exists(store + ".bak")) << i;
        task_table_set_downloaded_size(task_table_find(a), static_cast<uint64_t>(i + 1));
        ASSERT_EQ(task_table_flush(), 0);
    }
    ASSERT_TRUE(file_exists(store + ".bak"));
    EXPECT_FALSE(file_exists(store + ".tmp"));
    auto bak = read_file(store + ".bak");
    auto rs = records(bak);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].crc, x25(&bak[rs[0].off + 8], rs[0].len));
}

TEST_F(TaskStore, VariableFieldChangesOnLoadedTasks) {
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url("http://host.invalid/a.bin", "a.bin");
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    TASK_HANDLE* t = task_table_find(a);
    uint8_t cid[20];
    for (int i = 0; i < 20; ++i) cid[i] = static_cast<uint8_t>(i * 7);
    ASSERT_EQ(task_store_set_cid(t, cid), 0);
    const uint8_t block[] = {0, 0, 0xFF, 0xFF, 0, 0, 1, 0, 3, 0, 4, 0, 9, 9, 9, 9};
    ASSERT_EQ(task_store_set_extra(t, block, sizeof(block)), 0);
    ASSERT_EQ(task_store_set_directory(t, dl.c_str(), static_cast<uint32_t>(dl.size())), 0);
    uint8_t big[6000] = {};
    EXPECT_EQ(task_store_set_extra(t, big, sizeof(big)), OZR_ERR_COOKIE);
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    t = task_table_find(a);
    const uint8_t* got = task_store_read_cid(t);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got, cid, 20), 0);
    uint32_t len = 0;
    EXPECT_EQ(task_store_read_extra(t, nullptr, &len), OZR_ERR_BUFFER_TOO_SMALL);
    ASSERT_EQ(len, sizeof(block));
    uint8_t back[sizeof(block)];
    ASSERT_EQ(task_store_read_extra(t, back, &len), 0);
    EXPECT_EQ(std::memcmp(back, block, sizeof(block)), 0);
    EXPECT_STREQ(task_store_read_url(t), "http://host.invalid/a.bin");
    EXPECT_STREQ(task_store_read_file_name(t), "a.bin");
    EXPECT_EQ(task_store_read_referrer(t), nullptr);
    auto rs = records(read_file(store));
    ASSERT_EQ(rs.size(), 4u);  // three freed copies and the live one
    EXPECT_EQ(rs[3].kind, 1);
}

TEST_F(TaskStore, TorrentSubFileRewriteKeepsCrc) {
    ASSERT_EQ(task_table_load(), 0);
    TASK_RECORD_MEM* m = nullptr;
    ASSERT_EQ(task_record_alloc_mem(&m), 0);
    m->fixed.task_id = 5;
    m->fixed.flags |= 1;
    m->fixed.url_length = 3;  // three selected sub-files
    m->fixed.key[0] = 0xAB;   // info hash
    ASSERT_EQ(task_record_dup("/tmp/x.torrent", 14, &m->url), 0);
    m->fixed.referrer_length = 14;
    ASSERT_EQ(task_record_dup(dl.c_str(), static_cast<uint32_t>(dl.size()), &m->directory), 0);
    m->fixed.directory_length = static_cast<uint8_t>(dl.size());
    void* idx = nullptr;
    void* subs = nullptr;
    ASSERT_EQ(pw_malloc(6, &idx), 0);
    ASSERT_EQ(pw_malloc(72, &subs), 0);
    m->bt_indexes = static_cast<uint16_t*>(idx);
    m->bt_subfiles = static_cast<TASK_SUBFILE_RECORD*>(subs);
    std::memset(subs, 0, 72);
    for (uint16_t i = 0; i < 3; ++i) {
        m->bt_indexes[i] = static_cast<uint16_t>(i * 2);
        m->bt_subfiles[i].file_index = static_cast<uint16_t>(i * 2);
    }
    TASK_HANDLE h{};
    h.fixed = &m->fixed;
    ASSERT_EQ(task_store_append(&h), 0);
    TASK_SUBFILE_RECORD r{};
    r.file_index = 2;
    r.state = 2;
    r.file_size = 1000;
    r.downloaded_size = 1000;
    ASSERT_EQ(task_store_write_bt_subfile(&h, 1, &r), 0);
    task_record_free(&m->fixed);
    auto d = read_file(store);
    auto rs = records(d);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].crc, x25(&d[rs[0].off + 8], rs[0].len));
    ASSERT_EQ(restart(), 0);
    TASK_HANDLE* t = task_table_find(5);
    ASSERT_NE(t, nullptr);
    const TASK_SUBFILE_RECORD* got = task_store_read_bt_subfile(t, 1);
    ASSERT_NE(got, nullptr);
    uint64_t size = got->file_size;
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(got->state, 2);
    uint16_t* indexes = task_store_read_bt_indexes(t);
    ASSERT_NE(indexes, nullptr);
    EXPECT_EQ(indexes[2], 4);
    task_store_free_bt_indexes(indexes);
    EXPECT_STREQ(task_store_read_torrent_path(t), "/tmp/x.torrent");
    EXPECT_EQ(task_store_read_bt_subfile(t, 3), nullptr);
}

TEST_F(TaskStore, AppendRefusedWhileEndUnknown) {
    ASSERT_EQ(task_table_load(), 0);
    add_url("http://host.invalid/a.bin", "a.bin");
    ASSERT_EQ(task_table_flush(), 0);
    // reopened without a scan: the end of the record area is not known
    task_store_reset();
    ASSERT_EQ(task_store_open(), 0);
    TASK_RECORD_MEM* m = nullptr;
    ASSERT_EQ(task_record_alloc_mem(&m), 0);
    m->fixed.task_id = 9;
    TASK_HANDLE h{};
    h.fixed = &m->fixed;
    EXPECT_EQ(task_store_append(&h), OZR_ERR_STORE_FULL);
    task_record_free(&m->fixed);
    EXPECT_EQ(records(read_file(store)).size(), 1u);
}

}  // namespace

namespace {

bool holds(const std::vector<uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

uint32_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777;
}

// The URLs of the password tests: the password, or empty when there is none.
struct PasswordCase {
    const char* url;
    const char* password;
};
const PasswordCase kPasswordCases[] = {
    {"http://alice:s3cr%40t!w0rd@host.invalid/a.bin", "s3cr%40t!w0rd"},
    {"ftp://bob:ftp-Secret-77@ftp.invalid/pub/f.iso", "ftp-Secret-77"},
    {"https://carol:pass@and:more@h.invalid:8443/x.bin?k=v#f", "pass@and:more"},  // the last '@' ends it
    {"http://dave@h.invalid/user-only.bin", ""},
    {"http://h.invalid/plain.bin?u=a:b@c", ""},  // an '@' past the host is no user part
};

}  // namespace

// The store file holds no password in the clear; store and key file are
// 0600 in a data folder made 0700; a reload gives every URL back whole, from
// the store and on a resident copy, also after a field change rewrote a
// record from the store.
TEST_F(TaskStore, StoredUrlsKeepNoPasswordInTheClearAndComeBackWhole) {
    // A data folder the engine makes itself.
    const std::string data = dir + "/data/sub";
    ASSERT_EQ(pw_mkdir(data.c_str()), 0);
    EXPECT_EQ(mode_of(dir + "/data"), 0700u);
    EXPECT_EQ(mode_of(data), 0700u);
    std::snprintf(g_dir, sizeof(g_dir), "%s", data.c_str());
    store = data + "/" + TASK_STORE_FILE_NAME;
    const std::string key = data + "/" + TASK_STORE_KEY_FILE_NAME;

    ASSERT_EQ(task_table_load(), 0);
    std::map<uint32_t, std::string> urls;
    int n = 0;
    for (const PasswordCase& c : kPasswordCases) urls[add_url(c.url, "f" + std::to_string(n++) + ".bin")] = c.url;
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    auto d = read_file(store);
    for (const PasswordCase& c : kPasswordCases) {
        if (c.password[0] != '\0') {
            EXPECT_FALSE(holds(d, c.password)) << c.url;
        }
    }
    EXPECT_TRUE(holds(d, "http://dave@h.invalid/user-only.bin"));  // nothing to hide
    EXPECT_TRUE(holds(d, "alice"));                                // the user name stays readable
    EXPECT_EQ(mode_of(store), 0600u);
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(read_file(key).size(), 32u);

    ASSERT_EQ(restart(), 0);
    for (const auto& [id, url] : urls) {
        TASK_HANDLE* t = task_table_find(id);
        ASSERT_NE(t, nullptr) << url;
        EXPECT_STREQ(task_store_read_url(t), url.c_str());
    }
    // A field change copies the record from the store: the URL is not
    // obscured twice, and a resident copy holds it in the clear.
    for (const auto& [id, url] : urls) {
        const std::string name = "renamed" + std::to_string(id);
        ASSERT_EQ(task_table_set_file_name(task_table_find(id), name.c_str(), static_cast<uint32_t>(name.size())), 0)
            << url;
    }
    ASSERT_EQ(task_table_flush(), 0);
    ASSERT_EQ(restart(), 0);
    for (const auto& [id, url] : urls) {
        TASK_HANDLE* t = task_table_find(id);
        EXPECT_STREQ(task_store_read_url(t), url.c_str());
        ASSERT_EQ(task_table_make_resident(t), 0);
        TASK_RECORD_MEM* m = task_record_mem(t);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(std::string(m->url, m->fixed.url_length), url);
    }
    task_store_close(1);
    d = read_file(store);
    for (const PasswordCase& c : kPasswordCases) {
        if (c.password[0] != '\0') {
            EXPECT_FALSE(holds(d, c.password)) << c.url;
        }
    }
    // The marker byte of an obscured password is no URL byte.
    int32_t status = 0;
    add_url(std::string("http://a\x01") + "b:pw@h.invalid/x.bin", "x.bin", &status);
    EXPECT_EQ(status, OZR_ERR_INVALID_URL);
}

// A store written before keeps the password in the clear: such a record
// loads with its URL as it stands, without a key file, and is stored
// obscured once it is written again. A store kept from before with wider
// rights is narrowed to 0600 when opened.
TEST_F(TaskStore, AnOldRecordWithAClearPasswordLoads) {
    const std::string url = "http://olduser:old-Pa55word@host.invalid/old.bin";
    ASSERT_EQ(task_table_load(), 0);
    uint32_t a = add_url(url, "old.bin");
    ASSERT_EQ(task_table_flush(), 0);
    task_store_close(1);
    // The record as a writer of the old format left it: the URL in the clear.
    auto d = read_file(store);
    auto rs = records(d);
    ASSERT_EQ(rs.size(), 1u);
    TASK_RECORD_FIXED f;
    std::memcpy(&f, &d[rs[0].off + 8], sizeof(f));
    ASSERT_EQ(f.url_length, url.size());
    const size_t at = rs[0].off + 8 + sizeof(f) + f.directory_length + f.file_name_length;
    ASSERT_FALSE(holds(d, url));
    std::memcpy(&d[at], url.data(), url.size());
    write_file(store, d);
    ASSERT_EQ(::chmod(store.c_str(), 0644), 0);
    ASSERT_EQ(::unlink((dir + "/" + TASK_STORE_KEY_FILE_NAME).c_str()), 0);

    // The load takes the record as it stands and writes it again obscured
    // (the old copy freed and wiped).
    ASSERT_EQ(restart(), 0);
    TASK_HANDLE* t = task_table_find(a);
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(task_store_read_url(t), url.c_str());
    EXPECT_EQ(mode_of(store), 0600u);
    d = read_file(store);
    rs = records(d);
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].kind, 0);
    EXPECT_EQ(rs[1].kind, 1);
    EXPECT_EQ(rs[1].off, t->store_offset);
    EXPECT_FALSE(holds(d, "old-Pa55word"));
    EXPECT_TRUE(file_exists(dir + "/" + TASK_STORE_KEY_FILE_NAME));
    ASSERT_EQ(restart(), 0);
    EXPECT_STREQ(task_store_read_url(task_table_find(a)), url.c_str());
    EXPECT_EQ(snapshot()[a], "old.bin");
}
