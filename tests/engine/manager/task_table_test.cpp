/*
 * Drives the task table and the task store under it through real files in a temporary folder,
 * checking URL keys, ids, file names, deletion, record eviction, flushing and torrent tasks. The
 * table and the store are process-wide, so the fixture resets both around a test and hands them
 * their folder through a plain function. A test adds tasks through the parameter helpers, looks
 * them up by id or key and compares records, queue and disk. Restarts are played by flushing,
 * tearing down table and store, then initialising and loading again; without the flush, unwritten
 * changes would not be on disk to load. The torrent fixture adds generated torrents and the
 * torrent reader on top of the same setup.
 */
#include "engine/manager/task_table.h"
#include "engine/manager/task_table_test_hooks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/manager/link_parser.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/manager/task_store.h"
#include "engine/manager/task_store_test_hooks.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/ozr_settings.h"

namespace {

// Global because the store asks for its folder through a plain function, which cannot carry the
// fixture's own path with it.
char g_dir[512];
const char* data_dir() { return g_dir; }
// Last code handed to the critical-error hook. SetUp zeroes it, so zero at the end of a test means
// the hook reported no error.
int32_t g_critical = 0;
int32_t record_critical(int32_t code) {
    g_critical = code;
    return 0;
}

// Uses lstat, so a symbolic link counts as existing by itself, whatever its target. The
// folder-removal tests rely on this to see that a link is gone while the file behind it stays.
bool exists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// An ASSERT in a helper returns from the helper, not from the calling test. A failed write is
// still recorded as a failure, but the test body runs on.
void touch_file(const std::string& p) { ASSERT_TRUE(test_util::write_file(p, std::string("x"))) << p; }

// Gives a test an empty, loaded table. dir holds the store's data, and dl below it is the download
// folder, so tests can put files in dir that lie outside any task's folder.
class TaskTable : public ::testing::Test {
  protected:
    test_util::TempDir tmp{"task_table_test"};
    std::string dir, dl;

    void SetUp() override {
        ASSERT_FALSE(tmp.path().empty());
        dir = tmp.path();
        std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
        dl = dir + "/dl";
        ::mkdir(dl.c_str(), 0755);
        // The path source must be in place before the store is first used, and g_dir is filled
        // before that. The reset and uninit clear what an earlier test in the same process may
        // have left, so that init and load start from the new, empty folder.
        task_store_set_path_source(data_dir);
        task_store_reset();
        task_table_uninit();
        ASSERT_EQ(task_table_init(), 0);
        task_table_set_critical_error_fn(record_critical);
        g_critical = 0;
        ASSERT_EQ(task_table_load(), 0);
    }

    // The table goes before the store it writes to, and the folder goes last, when both have been
    // shut down.
    void TearDown() override {
        task_table_set_critical_error_fn(nullptr);
        task_table_uninit();
        task_store_reset();
        ASSERT_TRUE(test_util::remove_dir(dir));
    }

    // The result only borrows: its pointers lead into url, name and dl, so those strings must
    // outlive the call that uses it. An empty name leaves file_name null, which makes the table
    // derive a name from the URL.
    OZR_CREATE_TASK_PARAM url_param(const std::string& url, const std::string& name) {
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
        return p;
    }

    // Zeroes the id first, so a value seen after a refusal was written by this call. With
    // OZR_ERR_TASK_EXISTS the id comes back as that of the task already there, which many tests
    // use as a lookup by URL.
    int32_t add(const std::string& url, const std::string& name, uint32_t* id) {
        OZR_CREATE_TASK_PARAM p = url_param(url, name);
        *id = 0;
        return task_table_add(&p, id, 0);
    }

    // A failed read is recorded without stopping the test and leaves the zeroed buffer, so the
    // caller then compares against an empty string.
    std::string file_name(uint32_t id) {
        char buf[512] = {};
        EXPECT_EQ(task_table_get_file_name(task_table_find(id), buf, sizeof(buf)), 0);
        return buf;
    }
};

// A bar written as %7C and a plain bar must give one key; otherwise the same link pasted in two
// spellings would download twice.
TEST_F(TaskTable, BarEscapeFindsTheSameTask) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(add("ed2k://|file|x.avi|100|0123456789ABCDEF0123456789ABCDEF|/", "", &a), 0);
    EXPECT_EQ(add("ed2k://%7Cfile%7Cx.avi%7C100%7C0123456789ABCDEF0123456789ABCDEF%7C/", "", &b), OZR_ERR_TASK_EXISTS);
    EXPECT_EQ(b, a);
    uint8_t k1[20], k2[20];
    // The keys are compared directly here, which shows that the folding also covers http links and
    // not just ed2k ones.
    const char* u1 = "http://h.invalid/a%7Cb";
    const char* u2 = "http://h.invalid/a|b";
    ASSERT_EQ(task_url_key(u1, static_cast<uint32_t>(std::strlen(u1)), k1), 0);
    ASSERT_EQ(task_url_key(u2, static_cast<uint32_t>(std::strlen(u2)), k2), 0);
    EXPECT_EQ(std::memcmp(k1, k2, 20), 0);
}

TEST_F(TaskTable, UrlKeysAndRefusals) {
    uint8_t k[20];
    // The scheme is accepted in any case, a wrapped kelvash link counts as a URL, and an unknown
    // scheme or an empty host is refused.
    const struct {
        const char* url;
        int32_t want;
    } cases[] = {
        {"http://h.invalid/file.bin", 0},
        {"HTTP://H.INVALID/FILE.BIN", 0},
        {"ftp://h.invalid/x", 0},
        {"kelvash://QUFlZDJrOi8vfGZpbGV8YXwxfDAxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJDREVGfC9aWg==", 0},
        {"http://", OZR_ERR_INVALID_URL},  // shorter than 9
        {"gopher://h.invalid/x", OZR_ERR_INVALID_URL},
        {"http:///nohost/path", OZR_ERR_INVALID_URL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(task_url_key(c.url, static_cast<uint32_t>(std::strlen(c.url)), k), c.want) << c.url;
    }
    const char* u = "http://h.invalid/file.bin";
    ASSERT_EQ(task_url_key(u, static_cast<uint32_t>(std::strlen(u)), k), 0);
    // The first four bytes of a key hold the URL length in the machine's byte order, here 25.
    // Bytes 12 to 19 stay zero for a URL key, so comparing all 20 bytes is well defined.
    uint32_t len = 0;
    std::memcpy(&len, k, 4);
    EXPECT_EQ(len, std::strlen(u));
    for (int i = 12; i < 20; ++i) EXPECT_EQ(k[i], 0);
}

// Two URLs of one URL key (same length, string hash and byte sum) are two
// tasks; each is found again by its own URL, also after a restart and after
// the other is deleted.
TEST_F(TaskTable, DifferentUrlsSharingAKeyAreDifferentTasks) {
    // Both URLs have 28 characters, and the differing letters add up alike: a+a+r+a and a+b+a+q
    // are both 405.
    const std::string u1 = "http://host.invalid/aara.bin", u2 = "http://host.invalid/abaq.bin";
    uint8_t k1[20], k2[20];
    ASSERT_EQ(task_url_key(u1.c_str(), static_cast<uint32_t>(u1.size()), k1), 0);
    ASSERT_EQ(task_url_key(u2.c_str(), static_cast<uint32_t>(u2.size()), k2), 0);
    // The rest of the test means something only while the two keys really collide, so this is
    // asserted first. A changed hash would need a new pair of URLs.
    ASSERT_EQ(std::memcmp(k1, k2, 20), 0);
    uint32_t a = 0, b = 0, again = 0;
    ASSERT_EQ(add(u1, "", &a), 0);
    ASSERT_EQ(add(u2, "", &b), 0);
    EXPECT_NE(a, b);
    // Captures by reference, so the ids noted before the restart are what the reloaded table is
    // measured against. The count of 2 shows that the refused adds left no extra task behind.
    auto expect_both_found = [&] {
        EXPECT_EQ(add(u1, "", &again), OZR_ERR_TASK_EXISTS);
        EXPECT_EQ(again, a);
        EXPECT_EQ(add(u2, "", &again), OZR_ERR_TASK_EXISTS);
        EXPECT_EQ(again, b);
        EXPECT_EQ(task_table_count(), 2u);
    };
    expect_both_found();
    ASSERT_EQ(task_table_flush(), 0);
    // Restart: both records load, neither is taken for a copy of the other.
    task_table_uninit();
    task_store_reset();
    ASSERT_EQ(task_table_init(), 0);
    ASSERT_EQ(task_table_load(), 0);
    expect_both_found();
    EXPECT_EQ(task_store_verify(task_table_count()), 0);
    // The task that holds the key goes: the other is still found by its URL.
    ASSERT_EQ(task_table_delete(a, 0), 0);
    EXPECT_EQ(add(u2, "", &again), OZR_ERR_TASK_EXISTS);
    EXPECT_EQ(again, b);
    uint32_t holder = 0;
    // Looking up the bare key must now lead to b, although a was added first under it. Dropping
    // the key together with a would leave b unreachable by key.
    ASSERT_EQ(task_table_find_by_key(TASK_KEY_URL, k1, &holder), 0);
    EXPECT_EQ(holder, b);
    // The deleted URL makes a new task again.
    ASSERT_EQ(add(u1, "", &a), 0);
    EXPECT_EQ(task_table_count(), 2u);
}

// The wrapper is undone before the type is chosen: the record gets type 4 and keeps the inner ed2k
// link as its URL, without the two-letter padding. The link here also ends in a slash after the
// base64 text, which must not disturb the decoding.
TEST_F(TaskTable, KelvashWrappedEd2kBecomesEmuleTask) {
    // "AA" + ed2k link + "ZZ", base64
    std::string link = "kelvash://QUFlZDJrOi8vfGZpbGV8YXwxfDAxMjM0NTY3ODlBQkNERUYwMTIzNDU2Nzg5QUJDREVGfC9aWg==/";
    uint32_t id = 0;
    ASSERT_EQ(add(link, "a.bin", &id), 0);
    TASK_HANDLE* t = task_table_find(id);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(task_record_type(t->fixed), 4u);
    auto* m = task_record_mem(t);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->url, "ed2k://|file|a|1|0123456789ABCDEF0123456789ABCDEF|/");
}

TEST_F(TaskTable, IdsWrapAfterTheLargest) {
    // 0x3FFFFFFF is the largest id, so the next one starts over at 1.
    ASSERT_EQ(task_store_write_last_id(0x3FFFFFFF), 0);
    uint32_t id = 0;
    ASSERT_EQ(task_table_take_id(0, &id), 0);
    EXPECT_EQ(id, 1u);
    // Giving the id back steps the stored counter from 1 to 0, so the add below receives 1 again
    // and no number is lost.
    ASSERT_EQ(task_table_give_back_id(), 0);
    EXPECT_EQ(task_store_read_last_id(), 0u);
    uint32_t a = 0;
    ASSERT_EQ(add("http://h.invalid/a.bin", "", &a), 0);
    EXPECT_EQ(a, 1u);
    // Both id ranges draw on one counter: after 1 comes 2, and this kind of id carries the top bit
    // as well, giving 0x80000002.
    ASSERT_EQ(task_table_take_id(1, &id), 0);
    EXPECT_EQ(id, 0x80000002u);  // cloud-play cache tasks
}

TEST_F(TaskTable, DerivedNamesAvoidTakenFiles) {
    touch_file(dl + "/movie.mkv");
    // A temporary file blocks a name just as the finished file does. movie.mkv is taken,
    // movie0.mkv is taken through its .vx file, so the first free name is movie1.mkv.
    touch_file(dl + "/movie0.mkv.vx");
    uint32_t a = 0, b = 0;
    ASSERT_EQ(add("http://h.invalid/movie.mkv", "", &a), 0);
    EXPECT_EQ(file_name(a), "movie1.mkv");
    // No movie1.mkv exists on disk yet. The name is refused because task a already holds that
    // path, so two waiting tasks cannot end up writing to one file.
    ASSERT_EQ(add("http://h.invalid/x/movie.mkv", "", &b), 0);  // the path map holds movie1.mkv
    EXPECT_EQ(file_name(b), "movie2.mkv");
    // a given name is final: an existing file refuses it
    uint32_t c = 0;
    EXPECT_EQ(add("http://h.invalid/y/z.bin", "movie.mkv", &c), OZR_ERR_FILE_EXISTS);
    // all nine variants taken
    touch_file(dl + "/full.bin");
    // The plain name and the digits 0 to 7 make up the nine variants; after the last one the add
    // gives up instead of counting on.
    for (char d = '0'; d <= '7'; ++d) touch_file(dl + "/full" + d + ".bin");
    EXPECT_EQ(add("http://h.invalid/full.bin", "", &c), OZR_ERR_FILE_EXISTS);
}

TEST_F(TaskTable, DeleteWithFileRemovesFileOrTemporaryFiles) {
    uint32_t a = 0, b = 0;
    ASSERT_EQ(add("http://h.invalid/done.bin", "done.bin", &a), 0);
    ASSERT_EQ(add("http://h.invalid/part.bin", "part.bin", &b), 0);
    touch_file(dl + "/done.bin");
    touch_file(dl + "/part.bin.vx");
    touch_file(dl + "/part.bin.vx.cfg");
    touch_file(dl + "/part.bin.vx.cfg.tmp");
    touch_file(dl + "/other.bin");
    ASSERT_EQ(task_table_delete(a, 1), 0);
    ASSERT_EQ(task_table_delete(b, 1), 0);
    EXPECT_FALSE(exists(dl + "/done.bin"));
    EXPECT_FALSE(exists(dl + "/part.bin.vx"));
    EXPECT_FALSE(exists(dl + "/part.bin.vx.cfg"));
    EXPECT_FALSE(exists(dl + "/part.bin.vx.cfg.tmp"));
    EXPECT_TRUE(exists(dl + "/other.bin"));
    EXPECT_EQ(task_table_find(a), nullptr);
    // A deleted id is refused rather than ignored, and the flush that follows must still find
    // table and store in agreement.
    EXPECT_EQ(task_table_delete(a, 0), OZR_ERR_INVALID_TASK_ID);
    EXPECT_EQ(task_table_flush(), 0);
}

TEST_F(TaskTable, TorrentFolderRemovalStaysInsideTheTaskFolder) {
    // This folder lies beside dl, and the torrent folder holds a link to it. A removal that
    // followed the link would delete precious.
    std::string outside = dir + "/outside";
    ::mkdir(outside.c_str(), 0755);
    touch_file(outside + "/precious");
    std::string folder = dl + "/My Torrent";
    ::mkdir(folder.c_str(), 0755);
    ::mkdir((folder + "/sub").c_str(), 0755);
    touch_file(folder + "/sub/a.bin");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    // A title must be one plain name below the download folder. Empty and "." would mean the
    // download folder itself, ".." its parent, and an absolute path or a separator of either style
    // could lead elsewhere. They are refused before anything is deleted.
    for (const char* bad : {"", ".", "..", "/tmp", "../outside", "a/b", "a\\b"}) {
        EXPECT_EQ(task_remove_torrent_folder(dl.c_str(), bad), ERR_INVALID_ARGUMENT) << bad;
    }
    EXPECT_EQ(task_remove_torrent_folder(dl.c_str(), "My Torrent"), 0);
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_TRUE(exists(dl));
    // a title that names a symbolic link removes the link, not its target
    ASSERT_EQ(::symlink(outside.c_str(), (dl + "/linked").c_str()), 0);
    EXPECT_EQ(task_remove_torrent_folder(dl.c_str(), "linked"), 0);
    EXPECT_FALSE(exists(dl + "/linked"));
    EXPECT_TRUE(exists(outside + "/precious"));
    // A folder that does not exist counts as removed, so a task that never wrote anything can
    // still be deleted with its files.
    EXPECT_EQ(task_remove_torrent_folder(dl.c_str(), "missing"), 0);
}

// Eight records are kept in memory. Adding a ninth pushes one out, and the handle stays while its
// record memory goes, which is why task_record_mem can return null for a task that still exists.
TEST_F(TaskTable, NinthCachedTaskEvictsFirstIdleOne) {
    std::vector<uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(add("http://h.invalid/f" + std::to_string(i) + ".bin", "", &id), 0);
        ids.push_back(id);
    }
    EXPECT_EQ(task_table_cached_count(), 8u);
    int dummy = 0;
    // A non-null engine_task marks a task as running; the address of a local is enough because the
    // test starts no engine.
    task_table_find(ids[0])->engine_task = &dummy;  // running: not evicted
    uint32_t ninth = 0;
    ASSERT_EQ(add("http://h.invalid/f8.bin", "", &ninth), 0);
    EXPECT_EQ(task_table_cached_count(), 8u);
    // ids[0] comes first but is running, so it is passed over and ids[1], the first idle one,
    // loses its memory. The cached count therefore stays at 8.
    EXPECT_NE(task_record_mem(task_table_find(ids[0])), nullptr);
    EXPECT_EQ(task_record_mem(task_table_find(ids[1])), nullptr);
    // the evicted task is still found by its key and reads its fields from the store
    uint32_t again = 0;
    EXPECT_EQ(add("http://h.invalid/f1.bin", "", &again), OZR_ERR_TASK_EXISTS);
    EXPECT_EQ(again, ids[1]);
    EXPECT_EQ(file_name(ids[1]), "f1.bin");
    // every cached task running: no room
    for (uint32_t id : ids) task_table_find(id)->engine_task = &dummy;
    task_table_find(ninth)->engine_task = &dummy;
    uint32_t tenth = 0;
    EXPECT_EQ(add("http://h.invalid/f9.bin", "", &tenth), OZR_ERR_RECORD_CACHE_FULL);
    // The marks are cleared because dummy ends with the test body, before TearDown shuts the table
    // down with these tasks still in it.
    for (uint32_t id : ids) task_table_find(id)->engine_task = nullptr;
    task_table_find(ninth)->engine_task = nullptr;
}

TEST_F(TaskTable, KindsStatesAndLists) {
    const char* cid = "0123456789abcdef0123456789abcdef01234567";
    OZR_CREATE_TASK_PARAM p{};
    // Kind 2 needs just a cid. With no file name given, the 40 hex digits of the cid become the
    // name, and create_paused makes the task start as paused instead of waiting.
    p.kind = 2;
    p.directory = dl.c_str();
    p.directory_length = static_cast<uint32_t>(dl.size());
    p.cid = cid;
    p.create_paused = 1;
    uint32_t c = 0;
    ASSERT_EQ(task_table_add(&p, &c, 0), 0);
    EXPECT_EQ(file_name(c), cid);
    EXPECT_EQ(task_table_state(task_table_find(c)), OZR_TASK_STATE_PAUSED);

    p = {};
    p.kind = 3;
    p.directory = dl.c_str();
    p.directory_length = static_cast<uint32_t>(dl.size());
    p.cid = cid;
    // Kind 3 adds a gcid and insists on a file size. The first try fails for lack of one, and the
    // same parameters with 4096 bytes pass. The cid equals that of the first task, yet the add is
    // not taken for a duplicate.
    p.gcid = "fedcba9876543210fedcba9876543210fedcba98";
    uint32_t g = 0;
    EXPECT_EQ(task_table_add(&p, &g, 0), OZR_ERR_NO_FILE_SIZE);
    p.file_size = 4096;
    ASSERT_EQ(task_table_add(&p, &g, 0), 0);
    // Text that is not hex is refused with the cid error code, even though it stands in the gcid
    // field.
    p.gcid = "not hex";
    g = 0;
    EXPECT_EQ(task_table_add(&p, &g, 0), OZR_ERR_INVALID_CID);

    p = {};
    // Kind 5 registers a file that is already there: the task is in the success state with a start
    // time at once, without being run.
    p.kind = 5;
    p.directory = dl.c_str();
    p.directory_length = static_cast<uint32_t>(dl.size());
    p.file_name = "local.mp4";
    // The length is counted by hand and must match the name: "local.mp4" has 9 characters.
    p.file_name_length = 9;
    touch_file(dl + "/local.mp4");
    uint32_t l = 0;
    ASSERT_EQ(task_table_add(&p, &l, 0), 0);
    EXPECT_EQ(task_table_state(task_table_find(l)), OZR_TASK_STATE_SUCCESS);
    EXPECT_NE(task_table_find(l)->fixed->start_time, 0u);

    std::string missing = dir + "/missing";
    p.directory = missing.c_str();
    p.directory_length = static_cast<uint32_t>(missing.size());
    EXPECT_EQ(task_table_add(&p, &l, 0), OZR_ERR_INVALID_PATH);

    uint32_t n = 0;
    // The usual two-step read: with no buffer the call fails but reports the number needed, and
    // the second call passes that number as the capacity. The 3 are c, g and l, so the refused
    // adds above left nothing behind.
    EXPECT_EQ(task_table_all_ids(nullptr, &n), OZR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 3u);
    std::vector<uint32_t> ids(n);
    EXPECT_EQ(task_table_all_ids(ids.data(), &n), 0);
    // On input n is the room in the buffer. One slot is enough because l is the single task in the
    // success state.
    n = 1;
    uint32_t one = 0;
    EXPECT_EQ(task_table_ids_by_state(OZR_TASK_STATE_SUCCESS, &one, &n), 0);
    EXPECT_EQ(one, l);
    EXPECT_EQ(list_size(task_table_queue()), 2u);  // the local file is not queued
    // Only the kind 3 task was given a size, so its 4096 bytes are the whole sum.
    EXPECT_EQ(task_table_total_file_size(), 4096u);

    // survives a restart; the paused state and the queue are kept
    ASSERT_EQ(task_table_flush(), 0);
    task_table_uninit();
    task_store_reset();
    task_table_init();
    ASSERT_EQ(task_table_load(), 0);
    EXPECT_EQ(task_table_count(), 3u);
    EXPECT_EQ(task_table_state(task_table_find(c)), OZR_TASK_STATE_PAUSED);
    EXPECT_EQ(list_size(task_table_queue()), 2u);
    const uint8_t* stored_cid = task_store_read_cid(task_table_find(c));
    ASSERT_NE(stored_cid, nullptr);
    // The cid is stored as bytes, not text: the first two digits "01" become 0x01.
    EXPECT_EQ(stored_cid[0], 0x01);
}

TEST_F(TaskTable, FlushNotifiesAndDetectsMismatch) {
    // Static so that the lambda can reach it without a capture, since the callback also receives
    // no context pointer. It outlives the test, hence the clear when the test is repeated.
    static std::vector<uint32_t> seen;
    seen.clear();
    task_table_set_notify_callback([](uint32_t id, const OZR_TASK_INFO* info) {
        seen.push_back(id);
        // The callback sees the directory with a closing slash, although dl was given without one.
        // Code that joins a file name to it must not add another.
        EXPECT_EQ(info->directory[std::strlen(info->directory) - 1], '/');
    });
    uint32_t a = 0;
    ASSERT_EQ(add("http://h.invalid/a.bin", "a.bin", &a), 0);
    ASSERT_EQ(task_table_flush(), 0);
    EXPECT_EQ(task_table_is_flushed(), 1);
    task_table_set_state(task_table_find(a), OZR_TASK_STATE_SUCCESS);
    EXPECT_EQ(task_table_is_flushed(), 0);
    ASSERT_EQ(task_table_flush(), 0);
    // Two flushes ran but there is one report. Writing a newly added task is not reported by
    // itself; the change of state is.
    EXPECT_EQ(seen, std::vector<uint32_t>{a});
    // a record freed behind the table's back: the flush refuses and raises
    ASSERT_EQ(task_store_free_record(task_table_find(a)), 0);
    task_table_set_downloaded_size(task_table_find(a), 5);
    EXPECT_EQ(task_table_flush(), OZR_ERR_STORE_FULL);
    EXPECT_EQ(g_critical, OZR_ERR_STORE_FULL);
    task_table_set_notify_callback(nullptr);
}

TEST_F(TaskTable, LoadsOnALoaderThread) {
    uint32_t a = 0;
    ASSERT_EQ(add("http://h.invalid/a.bin", "a.bin", &a), 0);
    ASSERT_EQ(task_table_flush(), 0);
    task_table_uninit();
    task_store_reset();
    task_table_init();
    // Starts at a value other than 0, so the later check for 0 proves that the callback ran.
    // Static because the lambda takes no captures.
    static int32_t status = -2;
    PW_THREAD th;
    ASSERT_EQ(task_table_load_on_thread([](int32_t rc, void*) { status = rc; }, nullptr, &th), 0);
    // The join must come before status and the table are read; until then the loader thread may
    // still be changing both.
    ASSERT_EQ(pw_join_thread(th), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(file_name(a), "a.bin");
}

// Reads the length from the first four bytes of a key. It copies instead of casting because a byte
// array need not be aligned for a 32-bit read.
uint32_t key_length(const uint8_t* key) {
    uint32_t len = 0;
    std::memcpy(&len, key, 4);
    return len;
}

TEST_F(TaskTable, OfflineSpaceDownloadPageKeyDropsAShortNameParameter) {
    const std::string host = std::string("http://") + LINK_SITE_OSTREL_DOWNLOAD_HOST;
    const std::string page = host + TASK_OSTREL_DOWNLOAD_PAGE;
    // The host is spelled out in capitals by hand, so it has to follow
    // LINK_SITE_OSTREL_DOWNLOAD_HOST if that constant changes.
    const std::string upper_host = std::string("http://DL.OSTREL.NIMBERA.INVALID") + TASK_OSTREL_DOWNLOAD_PAGE;
    const struct {
        std::string url;
        std::string keyed;  // the part of the URL that the key covers
    } cases[] = {
        {page + "?fid=abc&n=12345", page + "?fid=abc"},            // 5 characters after "&n="
        {page + "?fid=abc&n=", page + "?fid=abc"},                 // none
        {page + "?fid=abc&n=123456", page + "?fid=abc&n=123456"},  // 6: kept
        {page + "?tid=7&fid=abc&n=ab", page + "?tid=7&fid=abc"},   // fid after another parameter
        {page + "?fid=a%7Cb&n=x", page + "?fid=a|b"},              // bars first, then the cut
        {upper_host + "?fid=abc&n=1", upper_host + "?fid=abc"},    // host in any case
        {page + "?xfid=abc&n=12", page + "?xfid=abc&n=12"},        // no fid parameter
        {page + "?id=abc&n=12", page + "?id=abc&n=12"},
        {page + "/x?fid=abc&n=12", page + "/x?fid=abc&n=12"},  // another path
        {host + "/other?fid=abc&n=12", host + "/other?fid=abc&n=12"},
        {host + "/?fid=abc&n=12", host + "/?fid=abc&n=12"},
        {std::string("http://h.invalid") + TASK_OSTREL_DOWNLOAD_PAGE + "?fid=abc&n=12",
         std::string("http://h.invalid") + TASK_OSTREL_DOWNLOAD_PAGE + "?fid=abc&n=12"},  // another host
    };
    for (const auto& c : cases) {
        uint8_t got[20], want[20];
        ASSERT_EQ(task_url_key(c.url.data(), static_cast<uint32_t>(c.url.size()), got), 0) << c.url;
        // the key of the covered part, hashed on its own (it holds no "&n=" to cut)
        ASSERT_EQ(task_url_key(c.keyed.data(), static_cast<uint32_t>(c.keyed.size()), want), 0) << c.keyed;
        // The stored length is that of the text after folding and cutting, not of the URL passed
        // in. For "?fid=a%7Cb&n=x" the three characters of %7C become one and the four of "&n=x"
        // go, so the key counts 6 characters fewer.
        EXPECT_EQ(key_length(got), c.keyed.size()) << c.url;
        EXPECT_EQ(std::memcmp(got, want, 20), 0) << c.url;
    }
    // two download-page URLs that differ only in a short name find one task
    uint32_t a = 0, b = 0;
    ASSERT_EQ(add(page + "?fid=abc&n=x", "a.bin", &a), 0);
    // The different file name b.bin does not help: the key is what decides whether a task exists.
    EXPECT_EQ(add(page + "?fid=abc&n=yz", "b.bin", &b), OZR_ERR_TASK_EXISTS);
    EXPECT_EQ(b, a);
    // "longer" has six characters, one too many to be dropped, so it stays in the key and a
    // separate task is made.
    EXPECT_EQ(add(page + "?fid=abc&n=longer", "c.bin", &b), 0);
}

TEST_F(TaskTable, FlushDoesNotReportThePlayedRunningTaskUntilComplete) {
    static std::vector<std::pair<uint32_t, uint32_t>> seen;  // id, state
    seen.clear();
    task_table_set_notify_callback([](uint32_t id, const OZR_TASK_INFO* info) { seen.emplace_back(id, info->state); });
    // This switch is process-wide like the callback, so both are put back at the end of the test.
    task_table_set_notify_all(1);
    uint32_t played = 0, other = 0;
    ASSERT_EQ(add("http://h.invalid/played.mp4", "played.mp4", &played), 0);
    ASSERT_EQ(add("http://h.invalid/other.mp4", "other.mp4", &other), 0);
    TASK_HANDLE* p = task_table_find(played);
    TASK_HANDLE* o = task_table_find(other);
    ASSERT_EQ(task_table_set_playing_task(played), 0);
    EXPECT_EQ(task_table_playing_task(), played);
    task_table_set_file_size(p, 1000);
    // 400 of 1000 bytes counts as incomplete, the condition under which a running task that is
    // being played is held back from the callback.
    task_table_set_downloaded_size(p, 400);
    task_table_set_state(p, OZR_TASK_STATE_RUNNING);
    task_table_set_state(o, OZR_TASK_STATE_RUNNING);
    ASSERT_EQ(task_table_flush(), 0);
    // only the task that is not played is reported; the played one is still written
    using Seen = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(seen, (Seen{{other, OZR_TASK_STATE_RUNNING}}));
    // Leaving out the report must not mean leaving out the write: the cleared dirty bits show that
    // the record was stored.
    EXPECT_EQ(p->dirty, 0u);

    // complete: a running played task is reported again
    seen.clear();
    // Complete means that the downloaded size has reached the file size, 1000 of 1000, while the
    // state is still running. The other task has not changed since the last flush, so it is
    // missing from the list even with notify-all on.
    task_table_set_downloaded_size(p, 1000);
    task_table_set_state(p, OZR_TASK_STATE_RUNNING);
    ASSERT_EQ(task_table_flush(), 0);
    EXPECT_EQ(seen, (Seen{{played, OZR_TASK_STATE_RUNNING}}));

    // a played task in another state (here paused) is reported
    seen.clear();
    task_table_set_downloaded_size(p, 500);
    task_table_set_state(p, OZR_TASK_STATE_PAUSED);
    ASSERT_EQ(task_table_flush(), 0);
    EXPECT_EQ(seen, (Seen{{played, OZR_TASK_STATE_PAUSED}}));

    // no longer played: reported while running and incomplete
    seen.clear();
    // Id 0 stands for no playing task. The sizes are still 500 of 1000, so being played is the one
    // thing that changes the outcome here.
    ASSERT_EQ(task_table_set_playing_task(0), 0);
    task_table_set_state(p, OZR_TASK_STATE_RUNNING);
    ASSERT_EQ(task_table_flush(), 0);
    EXPECT_EQ(seen, (Seen{{played, OZR_TASK_STATE_RUNNING}}));

    // deleting the playing task clears it
    task_table_set_playing_task(played);
    ASSERT_EQ(task_table_delete(played, 0), 0);
    // Otherwise the table would go on naming an id that no longer belongs to a task.
    EXPECT_EQ(task_table_playing_task(), 0u);
    task_table_set_notify_all(0);
    task_table_set_notify_callback(nullptr);
}

TEST_F(TaskTable, EvictedTaskKeepsItsStateChangeForTheFlush) {
    static std::vector<uint32_t> seen;
    seen.clear();
    task_table_set_notify_callback([](uint32_t id, const OZR_TASK_INFO*) { seen.push_back(id); });
    std::vector<uint32_t> ids;
    for (int i = 0; i < 8; ++i) {
        uint32_t id = 0;
        ASSERT_EQ(add("http://h.invalid/e" + std::to_string(i) + ".bin", "", &id), 0);
        ids.push_back(id);
    }
    // Writes the eight new tasks first and reports none of them, so what lands in seen later can
    // only come from the change made below.
    ASSERT_EQ(task_table_flush(), 0);
    // The handle stays valid across the eviction; only the record memory behind it is released.
    // That is why first can be passed to task_record_mem after the ninth add.
    TASK_HANDLE* first = task_table_find(ids[0]);
    task_table_set_downloaded_size(first, 7);
    task_table_set_state(first, OZR_TASK_STATE_SUCCESS);
    uint32_t ninth = 0;
    ASSERT_EQ(add("http://h.invalid/e8.bin", "", &ninth), 0);
    ASSERT_EQ(task_record_mem(first), nullptr);  // evicted, its fixed part written
    ASSERT_EQ(task_table_flush(), 0);
    // The eviction has already written the record, but a state change also has to be reported. It
    // must be remembered outside the evicted memory until the next flush, and reported just once.
    EXPECT_EQ(seen, std::vector<uint32_t>{ids[0]});
    task_table_set_notify_callback(nullptr);
    // what the eviction and the flush wrote survives a restart
    task_table_uninit();
    task_store_reset();
    ASSERT_EQ(task_table_init(), 0);
    ASSERT_EQ(task_table_load(), 0);
    ASSERT_NE(task_table_find(ids[0]), nullptr);
    EXPECT_EQ(task_table_state(task_table_find(ids[0])), OZR_TASK_STATE_SUCCESS);
    // Copied to a local first because the test macros take their arguments by reference, and this
    // way they refer to the copy instead of the record field. The braces around fields in the
    // torrent tests do the same.
    uint64_t downloaded = task_table_find(ids[0])->fixed->downloaded_size;
    EXPECT_EQ(downloaded, 7u);
}

TEST_F(TaskTable, FlushSkipsTasksThatAreNeverWritten) {
    uint32_t a = 0;
    ASSERT_EQ(add("http://h.invalid/nw.bin", "nw.bin", &a), 0);
    ASSERT_EQ(task_table_flush(), 0);
    TASK_HANDLE* t = task_table_find(a);
    task_table_set_downloaded_size(t, 9);
    // With this bit set the changed size is neither written nor counted as outstanding, so the
    // table calls itself flushed although the record differs from the store.
    t->dirty |= TASK_DIRTY_NO_WRITE;
    EXPECT_EQ(task_table_flush(), 0);
    EXPECT_EQ(task_table_is_flushed(), 1);
    t->dirty = 0;
}

TEST_F(TaskTable, GivenNameIgnoresTemporaryFilesAndKeyComesFirst) {
    // a given name is refused by an existing file only: a ".vx" left behind
    // is the temporary file the task continues
    touch_file(dl + "/resume.bin.vx");
    uint32_t a = 0;
    ASSERT_EQ(add("http://h.invalid/resume.bin", "resume.bin", &a), 0);
    EXPECT_EQ(file_name(a), "resume.bin");
    // a derived name still avoids it
    uint32_t b = 0;
    touch_file(dl + "/derived.bin.vx");
    ASSERT_EQ(add("http://h.invalid/derived.bin", "", &b), 0);
    EXPECT_EQ(file_name(b), "derived0.bin");
    // the same URL again is the existing task even when every name variant is taken
    touch_file(dl + "/derived.bin");
    for (char d = '0'; d <= '7'; ++d) touch_file(dl + "/derived" + d + ".bin");
    uint32_t c = 0;
    // The key is looked up before a name is sought. In the other order this add would fail with
    // OZR_ERR_FILE_EXISTS and never lead the caller to the existing task.
    EXPECT_EQ(add("http://h.invalid/derived.bin", "", &c), OZR_ERR_TASK_EXISTS);
    EXPECT_EQ(c, b);
}

// Appends a bare record (no variable fields) with the given id and key to
// the store, as a second copy of a task would be.
void append_bare_record(uint32_t id, const uint8_t* key, uint64_t downloaded) {
    // The record is owned here and released at the end of the function. That is possible because
    // the append puts its contents into the store and does not need the memory or the handle on
    // the stack afterwards.
    TASK_RECORD_MEM* m = nullptr;
    ASSERT_EQ(task_record_alloc_mem(&m), 0);
    m->fixed.task_id = id;
    // The state sits in the flags from bit 4 upwards, hence the shift; the low bits hold marks
    // such as TASK_FLAG_IN_MEMORY.
    m->fixed.flags = static_cast<uint16_t>(TASK_FLAG_IN_MEMORY | (OZR_TASK_STATE_PAUSED << 4));
    std::memcpy(m->fixed.key, key, 20);
    m->fixed.downloaded_size = downloaded;
    TASK_HANDLE h{};
    h.fixed = &m->fixed;
    EXPECT_EQ(task_store_append(&h), 0);
    task_record_free(&m->fixed);
}

TEST_F(TaskTable, LoadKeepsTheLaterRecordOfAnIdAndDropsADuplicateKey) {
    uint32_t a = 0, c = 0;
    ASSERT_EQ(add("http://h.invalid/a.bin", "a.bin", &a), 0);
    ASSERT_EQ(add("http://h.invalid/c.bin", "c.bin", &c), 0);
    ASSERT_EQ(task_table_flush(), 0);
    uint8_t key_a[20], key_b[20], key_c[20];
    // The keys are copied out because the records they stand in go away with the table below.
    std::memcpy(key_a, task_table_find(a)->fixed->key, 20);
    std::memcpy(key_c, task_table_find(c)->fixed->key, 20);
    const char* b_url = "http://h.invalid/b.bin";
    ASSERT_EQ(task_url_key(b_url, static_cast<uint32_t>(std::strlen(b_url)), key_b), 0);
    // The store now holds, in order, a with key a, c with key c, a again with key b and 77 bytes,
    // and 500 with key c and 88 bytes. For the repeated id the later record wins, so key a leads
    // nowhere after the load. For the repeated key the task already holding it wins, so 500 is
    // dropped.
    append_bare_record(a, key_b, 77);    // a later record of id a, keyed as b
    append_bare_record(500, key_c, 88);  // another id with c's key
    task_table_uninit();
    task_store_reset();
    ASSERT_EQ(task_table_init(), 0);
    ASSERT_EQ(task_table_load(), 0);

    EXPECT_EQ(task_table_count(), 2u);
    ASSERT_NE(task_table_find(a), nullptr);
    uint64_t downloaded = task_table_find(a)->fixed->downloaded_size;
    EXPECT_EQ(downloaded, 77u);
    uint32_t found = 0;
    EXPECT_EQ(task_table_find_by_key(TASK_KEY_URL, key_a, &found), OZR_ERR_NOT_FOUND);
    ASSERT_EQ(task_table_find_by_key(TASK_KEY_URL, key_b, &found), 0);
    EXPECT_EQ(found, a);
    EXPECT_EQ(task_table_find(500), nullptr);
    ASSERT_EQ(task_table_find_by_key(TASK_KEY_URL, key_c, &found), 0);
    EXPECT_EQ(found, c);
    // the records that lost were freed: the store and the table agree
    task_table_set_downloaded_size(task_table_find(c), 1);
    EXPECT_EQ(task_table_flush(), 0);
    EXPECT_EQ(g_critical, 0);
    EXPECT_EQ(task_store_verify(task_table_count()), 0);
}

// Torrents for the torrent-task tests: the torrent reader's test set
// (make_torrents.py, hand-written bencode with hashlib's SHA-1 of each
// "info" value beside it) and a few more written with its helpers.
constexpr const char* kMoreTorrents = R"PY(
import os, sys
sys.path.insert(0, sys.argv[1])
import make_torrents as mt
out = sys.argv[2]
mt.main(out)
mt.write(out, "album", {"announce": "http://127.0.0.1:1/announce",
    "info": {"name": "Album", "piece length": 16384, "pieces": b"\0" * 20,
             "files": [{"length": 6000, "path": ["cd1", "01.flac"]},
                       {"length": 100, "path": ["cover.txt"]},
                       {"length": 9000, "path": ["_____padding_file_0_x"]},
                       {"length": 5121, "path": ["cd2", "02.flac"]},
                       {"length": 5120, "path": ["notes.nfo"]}]}})
mt.write(out, "zero_size", {"info": {"name": "z", "piece length": 1, "length": 0}})
mt.write(out, "title300", {"info": {"name": "t" * 300, "piece length": 1, "length": 6000}})
mt.write(out, "many", {"info": {"name": "Many", "piece length": 16384,
    "files": [{"length": 6000, "path": ["f%03d" % i]} for i in range(400)]}})
mt.write(out, "small_only", {"info": {"name": "S", "piece length": 1,
                                      "files": [{"length": 10, "path": ["a"]}]}})
)PY";

// Adds a folder of torrents, written anew by a Python script for each test, and starts the torrent
// reader. It needs python3 at /usr/bin.
class TaskTableTorrent : public TaskTable {
  protected:
    std::string tor;  // folder of the torrents

    void SetUp() override {
        // The base setup must run first because it creates dir, where the script and the torrents
        // go.
        TaskTable::SetUp();
        tor = dir + "/torrents";
        ASSERT_EQ(::mkdir(tor.c_str(), 0755), 0);
        std::string script = dir + "/more_torrents.py";
        ASSERT_TRUE(test_util::write_file(script, std::string(kMoreTorrents)));
        // The first argument is the folder from which the script imports make_torrents, the second
        // the folder it writes to. The quotes keep paths with spaces in one piece.
        ASSERT_EQ(test_util::run_status("/usr/bin/python3 '" + script + "' '" + NIMBERA_SOURCE_DIR +
                                        "/tests/engine/p2p' '" + tor + "'"),
                  0);
        ASSERT_EQ(ozr_torrent_module_init(), 0);
    }
    void TearDown() override {
        ozr_torrent_module_uninit();
        TaskTable::TearDown();
    }

    std::string torrent(const std::string& name) { return tor + "/" + name + ".torrent"; }
    // Reads the hash that the script wrote beside the torrent, so the expected value does not come
    // from the code under test. A missing file gives an empty string, and the comparison then
    // fails.
    std::string info_hash_hex(const std::string& name) {
        std::ifstream in(tor + "/" + name + ".sha1");
        std::string h;
        in >> h;
        return h;
    }
    // Borrows path and dl in the same way as url_param, so the path string must stay alive until
    // the add has returned.
    OZR_CREATE_TASK_PARAM bt_param(const std::string& path) {
        OZR_CREATE_TASK_PARAM p{};
        p.kind = OZR_TASK_CREATE_BY_TORRENT;
        p.directory = dl.c_str();
        p.directory_length = static_cast<uint32_t>(dl.size());
        p.torrent_path = path.c_str();
        p.torrent_path_length = static_cast<uint32_t>(path.size());
        return p;
    }
    // With sel null the table picks the files itself. An empty vector is no way to ask for an
    // empty selection here, because its data() may be null and would then look like no selection
    // at all.
    int32_t add_bt(const std::string& name, uint32_t* id, const std::vector<uint32_t>* sel = nullptr) {
        std::string path = torrent(name);
        OZR_CREATE_TASK_PARAM p = bt_param(path);
        if (sel != nullptr) {
            p.selected_indexes = sel->data();
            p.selected_count = static_cast<uint32_t>(sel->size());
        }
        *id = 0;
        return task_table_add(&p, id, 0);
    }
    // Plays a restart of the program. Handles and record pointers taken before it are void
    // afterwards and must be looked up again by id.
    void reload() {
        ASSERT_EQ(task_table_flush(), 0);
        task_table_uninit();
        task_store_reset();
        ASSERT_EQ(task_table_init(), 0);
        ASSERT_EQ(task_table_load(), 0);
    }
};

// Writes the high half of a byte first and in lower case, so 0xAF becomes "af", the form in which
// the .sha1 files hold the hash.
std::string hex20(const uint8_t* p) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

TEST_F(TaskTableTorrent, TorrentTaskRecordFollowsTheTorrent) {
    uint32_t id = 0;
    ASSERT_EQ(add_bt("album", &id), 0);
    EXPECT_EQ(task_table_state(task_table_find(id)), OZR_TASK_STATE_WAITING);
    // the record survives the store: check it after a reload
    reload();
    TASK_HANDLE* t = task_table_find(id);
    ASSERT_NE(t, nullptr);
    const TASK_RECORD_FIXED* f = t->fixed;
    EXPECT_EQ(task_record_type(f), 1u);
    EXPECT_EQ(f->flags & (TASK_FLAG_NAME_FINAL | TASK_FLAG_ENGINE_NAME_READ),
              TASK_FLAG_NAME_FINAL | TASK_FLAG_ENGINE_NAME_READ);
    EXPECT_EQ(file_name(id), "Album");
    EXPECT_EQ(hex20(f->key), info_hash_hex("album"));
    EXPECT_EQ(uint32_t{f->bt_file_count}, 5u);
    // default selection: files above 5,120 bytes that are not padding
    ASSERT_EQ(uint32_t{f->url_length}, 2u);
    // The size counts the selected files alone: 6000 + 5121 = 11121. The file of exactly 5120
    // bytes misses the limit, and the 9000 bytes of padding are left out by name.
    EXPECT_EQ(uint64_t{f->file_size}, 6000u + 5121u);
    EXPECT_EQ(size_t{f->referrer_length}, torrent("album").size());
    char path[1024];
    ASSERT_EQ(task_table_get_torrent_path(t, path, sizeof(path)), 0);
    EXPECT_EQ(std::string(path), torrent("album"));
    uint16_t* idx = task_store_read_bt_indexes(t);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(idx[0], 0u);
    EXPECT_EQ(idx[1], 3u);
    // The index list belongs to the caller and has to go back through the store's own free
    // function.
    task_store_free_bt_indexes(idx);
    const struct {
        uint16_t index;
        uint64_t size;
    } want[] = {{0, 6000}, {3, 5121}};
    for (uint32_t i = 0; i < 2; ++i) {
        // The second argument is the position in the selection, not the file's index in the
        // torrent: position 1 is file 3.
        const TASK_SUBFILE_RECORD* r = task_store_read_bt_subfile(t, i);
        ASSERT_NE(r, nullptr);
        const TASK_SUBFILE_RECORD rec = *r;
        EXPECT_EQ(rec.file_index, want[i].index);
        EXPECT_EQ(uint64_t{rec.file_size}, want[i].size);
        EXPECT_EQ(rec.state, 0u);
        EXPECT_EQ(uint64_t{rec.downloaded_size}, 0u);
        EXPECT_EQ(uint32_t{rec.failure_code}, 0u);
    }
    uint32_t found = 0;
    ASSERT_EQ(task_table_find_by_key(TASK_KEY_INFO_HASH, f->key, &found), 0);
    EXPECT_EQ(found, id);
    // the same torrent again finds the task
    uint32_t again = 0;
    EXPECT_EQ(add_bt("album", &again), OZR_ERR_TASK_EXISTS);
    EXPECT_EQ(again, id);

    // a single-file torrent is named after its file
    uint32_t single = 0;
    ASSERT_EQ(add_bt("single", &single), 0);
    t = task_table_find(single);
    EXPECT_EQ(file_name(single), "movie.mkv");
    EXPECT_EQ(hex20(t->fixed->key), info_hash_hex("single"));
    EXPECT_EQ(uint64_t{t->fixed->file_size}, 20000u);
    EXPECT_EQ(uint32_t{t->fixed->bt_file_count}, 1u);
    EXPECT_EQ(uint32_t{t->fixed->url_length}, 1u);
}

TEST_F(TaskTableTorrent, GivenSelectionIsSortedAndFiltered) {
    const struct {
        std::vector<uint32_t> sel;
        int32_t want;
        std::vector<uint16_t> indexes;
        uint64_t size;
    } cases[] = {
        {{3, 1, 3, 99, 70000}, 0, {1, 3}, 100 + 5121},
        {{2}, 0, {2}, 9000},  // a given selection may name a padding file
        {{5, 65535}, OZR_ERR_NO_SUBFILE, {}, 0},
        {{}, BT_ERR_NO_SUB_FILE, {}, 0},
    };
    for (const auto& c : cases) {
        uint32_t id = 0;
        uint32_t dummy = 0;
        const std::vector<uint32_t>& sel = c.sel;
        std::string path = torrent("album");
        OZR_CREATE_TASK_PARAM p = bt_param(path);
        // The pointer must not be null even for an empty list, since null means that no selection
        // was given and would bring in the default one.
        p.selected_indexes = sel.empty() ? &dummy : sel.data();  // given, possibly empty
        p.selected_count = static_cast<uint32_t>(sel.size());
        ASSERT_EQ(task_table_add(&p, &id, 0), c.want);
        if (c.want != 0) {
            EXPECT_EQ(task_table_count(), 0u);
            continue;
        }
        TASK_HANDLE* t = task_table_find(id);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(size_t{t->fixed->url_length}, c.indexes.size());
        EXPECT_EQ(uint64_t{t->fixed->file_size}, c.size);
        TASK_RECORD_MEM* m = task_record_mem(t);
        ASSERT_NE(m, nullptr);
        for (size_t i = 0; i < c.indexes.size(); ++i) {
            EXPECT_EQ(m->bt_indexes[i], c.indexes[i]);
            EXPECT_EQ(uint16_t{m->bt_subfiles[i].file_index}, c.indexes[i]);
        }
        // The cases share one torrent, so a task left over would turn the next add into
        // OZR_ERR_TASK_EXISTS.
        ASSERT_EQ(task_table_delete(id, 0), 0);
    }
}

TEST_F(TaskTableTorrent, BadTorrentsCreateNothing) {
    const struct {
        const char* name;
        int32_t want;
    } cases[] = {
        {"truncated", BT_ERR_BAD_DATA},
        {"garbage", BT_ERR_BAD_DATA},
        {"empty", BT_ERR_BAD_DATA},
        {"no_info", BT_ERR_BAD_DATA},
        {"deep_unterminated", BT_ERR_BAD_DATA},
        {"missing", BT_ERR_FILE_MISSING},
        {"zero_size", OZR_ERR_INVALID_TORRENT_PATH},  // no size
        {"small_only", OZR_ERR_NO_SUBFILE},           // nothing above 5,120 bytes
        {"title300", OZR_ERR_NO_FILE_NAME},           // a title of 300 bytes names no file
        {"many", OZR_ERR_RECORD_INVALID},             // 400 sub-files pass 8,331 bytes
    };
    // A refused add must leave the stored id counter where it was, whether it fails while reading
    // the torrent or as late as building the record.
    uint32_t last = task_store_read_last_id();
    for (const auto& c : cases) {
        uint32_t id = 0;
        EXPECT_EQ(add_bt(c.name, &id), c.want) << c.name;
        EXPECT_EQ(task_table_count(), 0u) << c.name;
        EXPECT_EQ(task_store_read_last_id(), last) << c.name;
    }
    // a missing or too long torrent path
    std::string long_path(1016, 'a');
    OZR_CREATE_TASK_PARAM p = bt_param(long_path);
    uint32_t id = 0;
    EXPECT_EQ(task_table_add(&p, &id, 0), OZR_ERR_INVALID_TORRENT_PATH);
    p.torrent_path = nullptr;
    EXPECT_EQ(task_table_add(&p, &id, 0), OZR_ERR_INVALID_TORRENT_PATH);
    EXPECT_EQ(task_table_count(), 0u);
    // Loading again shows that the refused adds left no record in the store either, which the
    // count in memory alone could not tell.
    reload();
    EXPECT_EQ(task_table_count(), 0u);
}

TEST_F(TaskTableTorrent, EncodingModeSettingChoosesTheTitle) {
    ozr_settings_set_path_source(data_dir);
    ASSERT_EQ(ozr_settings_init(), 0);
    // Naming file 0 outright keeps the default size rule out of this test, which is about the
    // title alone.
    const std::vector<uint32_t> sel = {0};
    uint32_t id = 0;
    // default mode 2: the UTF-8 title
    ASSERT_EQ(add_bt("utf8names", &id, &sel), 0);
    EXPECT_EQ(file_name(id), "\xE4\xB8\xAD\xE6\x96\x87");
    ASSERT_EQ(task_table_delete(id, 0), 0);
    // mode 0: the "name" bytes as they stand (GBK here)
    ASSERT_EQ(ozr_settings_set_int("system.encoding_mode", 0), 0);
    ASSERT_EQ(add_bt("utf8names", &id, &sel), 0);
    EXPECT_EQ(file_name(id), "\xD6\xD0\xCE\xC4");
    ozr_settings_uninit();
    // The settings are process-wide, so later tests must not find them still pointing at this
    // test's folder.
    ozr_settings_set_path_source(nullptr);
}

TEST_F(TaskTableTorrent, DeleteWithFilesRemovesExactlyTheTorrentFolder) {
    uint32_t id = 0;
    ASSERT_EQ(add_bt("album", &id), 0);
    std::string outside = dir + "/outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    touch_file(outside + "/precious");
    std::string folder = dl + "/Album";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((folder + "/cd1").c_str(), 0755), 0);
    touch_file(folder + "/cd1/01.flac");
    ASSERT_EQ(::symlink(outside.c_str(), (folder + "/link").c_str()), 0);
    // Album.txt and Albums begin with the title but are not the task's folder. They catch a
    // removal that matches by prefix.
    touch_file(dl + "/Album.txt");
    ASSERT_EQ(::mkdir((dl + "/Albums").c_str(), 0755), 0);
    touch_file(dl + "/Albums/keep");
    reload();  // the torrent path comes from the store
    ASSERT_EQ(task_table_delete(id, 1), 0);
    EXPECT_FALSE(exists(folder));
    EXPECT_TRUE(exists(outside + "/precious"));
    EXPECT_TRUE(exists(dl + "/Album.txt"));
    EXPECT_TRUE(exists(dl + "/Albums/keep"));
    EXPECT_TRUE(exists(torrent("album")));
    EXPECT_EQ(task_table_count(), 0u);

    // without its files the folder stays
    ASSERT_EQ(add_bt("album", &id), 0);
    // The folder is made again because the delete above removed it. It then stays for the last
    // part, where it must survive once more.
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(task_table_delete(id, 0), 0);
    EXPECT_TRUE(exists(folder));
    // a torrent that is gone by then: the task goes, the folder stays
    ASSERT_EQ(add_bt("album", &id), 0);
    std::string moved = tor + "/moved.torrent";
    ASSERT_EQ(::rename(torrent("album").c_str(), moved.c_str()), 0);
    // Success is expected even though the torrent can no longer be read: a missing torrent must
    // not make its task impossible to remove.
    ASSERT_EQ(task_table_delete(id, 1), 0);
    EXPECT_TRUE(exists(folder));
    EXPECT_EQ(task_table_count(), 0u);
}

TEST_F(TaskTableTorrent, EmptyTitleGivesTheFolderAName) {
    const std::vector<uint32_t> sel = {0, 1};
    uint32_t id = 0;
    ASSERT_EQ(add_bt("empty_title", &id, &sel), 0);
    // An empty title would make the torrent's folder the download folder itself, and deleting the
    // task with its files would then reach everything in it.
    EXPECT_EQ(file_name(id), "_");
}

TEST_F(TaskTableTorrent, HostileTorrentDeletesOnlyItsOwnFolder) {
    // a torrent titled ".." with paths climbing out: the reader names it "_"
    const std::vector<uint32_t> sel = {0, 1};
    uint32_t id = 0;
    ASSERT_EQ(add_bt("traversal", &id, &sel), 0);
    EXPECT_EQ(file_name(id), "_");
    ASSERT_EQ(::mkdir((dl + "/_").c_str(), 0755), 0);
    touch_file(dl + "/_/part");
    touch_file(dl + "/keep");
    // Stands in the parent of the download folder, where a title of ".." would point if it were
    // used as it is.
    touch_file(dir + "/sibling");
    ASSERT_EQ(task_table_delete(id, 1), 0);
    EXPECT_FALSE(exists(dl + "/_"));
    EXPECT_TRUE(exists(dl + "/keep"));
    EXPECT_TRUE(exists(dir + "/sibling"));
    EXPECT_EQ(task_table_count(), 0u);
}

}  // namespace
