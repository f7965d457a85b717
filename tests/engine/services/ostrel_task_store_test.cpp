// The offline-space task store: order and map, look-ups, sub-files given out
// as tasks, the link look-up, and the list cache file across restarts and a
// killed writer.
#include "engine/services/ostrel_task_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/runtime/encoding.h"
#include "engine/runtime/num_util.h"

namespace {

// The caller owns the returned entry until the store accepts it; a rejected append leaves it to be
// freed by hand. The seven days are nonzero on purpose, because the store reports a zero there as
// one, and a test that wants that default has to clear the field itself.
OSTREL_TASK_ENTRY* make_task(uint64_t id, uint32_t type, uint32_t state, const char* name = "file") {
    OSTREL_TASK_ENTRY* e = ostrel_task_alloc();
    e->info.task_id = id;
    e->info.type = type;
    e->info.state = state;
    std::snprintf(e->info.name, sizeof e->info.name, "%s", name);
    e->info.days_left = 7;
    return e;
}

// Keeps text, length and hash in step, since all three describe the same link. The url must fit in
// origin_url with its terminator: snprintf would cut a longer one, while the length and hash are
// taken from the whole argument.
void set_origin(OSTREL_TASK_ENTRY* e, const char* url) {
    std::snprintf(e->info.origin_url, sizeof e->info.origin_url, "%s", url);
    e->info.origin_url_len = static_cast<uint32_t>(std::strlen(url));
    pw_string_hash(url, e->info.origin_url_len, &e->info.origin_url_hash);
}

// The new record is handed to the task's map as a raw pointer. Use each id once per task, since a
// repeated id replaces the stored pointer without deleting the old record. The size is derived
// from the id, so a test can tell which file it got back: id 103 gives 1030.
void add_file(OSTREL_TASK_ENTRY* task, uint64_t id, uint32_t state, const char* name) {
    auto* f = new OZR_OSTREL_BT_FILE_INFO{};
    f->file_id = id;
    f->state = state;
    std::snprintf(f->name, sizeof f->name, "%s", name);
    f->size = id * 10;
    task->files[id] = f;
}

struct StoreTest : ::testing::Test {
    OSTREL_TASK_STORE store;
    // Entries appended by a test are released here, so test bodies free only what the store
    // refused. Stores declared locally in a test are not covered and need their own clear call.
    ~StoreTest() override { ostrel_task_clear(&store); }
    // Asks twice, as a caller would: a null buffer yields the count, then a buffer of that size is
    // filled and trimmed to the count reported back. A mask of 0 selects every state. The checks
    // are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    std::vector<uint64_t> ids(uint32_t mask) {
        uint32_t count = 0;
        EXPECT_EQ(0, ostrel_get_task_ids(&store, mask, nullptr, &count));
        std::vector<uint64_t> out(count);
        EXPECT_EQ(0, ostrel_get_task_ids(&store, mask, out.data(), &count));
        out.resize(count);
        return out;
    }
};

// Appending 30 and 10 and then prepending 20 must read back as 20, 30, 10, so the order comes from
// the calls and not from the ids.
TEST_F(StoreTest, KeepsServerOrderAndDropsDuplicates) {
    ASSERT_EQ(0, ostrel_task_append(&store, make_task(30, 1, OSTREL_STATE_FINISHED)));
    ASSERT_EQ(0, ostrel_task_append(&store, make_task(10, 1, OSTREL_STATE_DOWNLOADING)));
    ASSERT_EQ(0, ostrel_task_prepend(&store, make_task(20, 1, OSTREL_STATE_FAILED)));
    // Same id as a stored task but with another state and name. The append fails and ownership
    // stays here, hence the explicit free; the look-up below still finds the first entry's name.
    OSTREL_TASK_ENTRY* dup = make_task(10, 1, OSTREL_STATE_FINISHED, "second");
    EXPECT_EQ(1274, ostrel_task_append(&store, dup));
    ostrel_task_free(dup);
    EXPECT_EQ((std::vector<uint64_t>{20, 30, 10}), ids(0));
    // State values are bit flags, so a mask can join several. Task 10 is downloading and drops
    // out, while the other two keep their relative order.
    EXPECT_EQ((std::vector<uint64_t>{20, 30}), ids(OSTREL_STATE_FINISHED | OSTREL_STATE_FAILED));
    EXPECT_STREQ("file", ostrel_find_task(&store, 10)->info.name);

    // Only the count; then a short buffer gets the first ids in order.
    uint32_t count = 0;
    ASSERT_EQ(0, ostrel_get_task_ids(&store, 0, nullptr, &count));
    EXPECT_EQ(3u, count);
    uint64_t two[2] = {};
    // On input count is the capacity of the buffer, on output the number of ids written. A buffer
    // that is too small is not an error.
    count = 2;
    ASSERT_EQ(0, ostrel_get_task_ids(&store, 0, two, &count));
    EXPECT_EQ(2u, count);
    EXPECT_EQ(20u, two[0]);
    EXPECT_EQ(30u, two[1]);

    EXPECT_EQ(0, ostrel_task_remove(&store, 30));
    EXPECT_EQ((std::vector<uint64_t>{20, 10}), ids(0));
    EXPECT_EQ(nullptr, ostrel_find_task(&store, 30));
    OSTREL_TASK_STORE empty;
    // Starts at a nonzero value to prove that the call overwrites it even when there is nothing to
    // list.
    count = 5;
    EXPECT_EQ(0, ostrel_get_task_ids(&empty, 0, nullptr, &count));
    EXPECT_EQ(0u, count);
}

// The defaults go only into the caller's copy: an empty name is replaced and 0 days becomes 1,
// while the stored entry keeps its raw values.
TEST_F(StoreTest, TaskInfoFillsUnknownNameAndDaysWithoutChangingTheEntry) {
    OSTREL_TASK_ENTRY* t = make_task(5, 1, OSTREL_STATE_FINISHED, "");
    t->info.days_left = 0;
    ASSERT_EQ(0, ostrel_task_append(&store, t));
    OZR_OSTREL_TASK_INFO info{};
    ASSERT_EQ(0, ostrel_get_task_info(&store, 5, &info));
    EXPECT_STREQ("Unknown file name", info.name);
    EXPECT_EQ(1u, info.days_left);
    EXPECT_STREQ("", t->info.name);
    EXPECT_EQ(0u, t->info.days_left);
    EXPECT_EQ(OSTREL_ERR_INVALID_TASK_ID, ostrel_get_task_info(&store, 99, &info));
}

TEST_F(StoreTest, SubFilesAreGivenOutAndRemovedAlone) {
    OSTREL_TASK_ENTRY* bt = make_task(100, OSTREL_TYPE_BT, OSTREL_STATE_DOWNLOADING, "bt");
    bt->info.days_left = 9;
    // Inserted as 103, 101, 102 so that the checks below can tell ascending id order from
    // insertion order. File 101 has no name, to exercise the default name for sub-files.
    add_file(bt, 103, OSTREL_STATE_FINISHED, "c");
    add_file(bt, 101, OSTREL_STATE_DOWNLOADING, "");
    add_file(bt, 102, OSTREL_STATE_FINISHED, "b");
    ASSERT_EQ(0, ostrel_task_append(&store, bt));
    ASSERT_EQ(0, ostrel_task_append(&store, make_task(200, 1, OSTREL_STATE_FINISHED)));

    uint32_t count = 0;
    ASSERT_EQ(0, ostrel_get_bt_file_ids(&store, 100, 0, nullptr, &count));
    EXPECT_EQ(3u, count);
    uint64_t files[3] = {};
    count = 3;
    // Count goes in as the capacity 3 and comes back as 2, because file 101 is still downloading
    // and fails the mask.
    ASSERT_EQ(0, ostrel_get_bt_file_ids(&store, 100, OSTREL_STATE_FINISHED, files, &count));
    ASSERT_EQ(2u, count);
    EXPECT_EQ(102u, files[0]);
    EXPECT_EQ(103u, files[1]);
    // Both failures, an unknown task and a task that is not of the BT type, must reset count to 0,
    // so a caller that ignores the status does not go on with the stale 7.
    count = 7;
    EXPECT_EQ(OSTREL_ERR_INVALID_TASK_ID, ostrel_get_bt_file_ids(&store, 1, 0, nullptr, &count));
    EXPECT_EQ(0u, count);
    count = 7;
    EXPECT_EQ(OSTREL_ERR_NOT_BT_TASK, ostrel_get_bt_file_ids(&store, 200, 0, nullptr, &count));
    EXPECT_EQ(0u, count);

    OZR_OSTREL_BT_FILE_INFO file{};
    ASSERT_EQ(0, ostrel_get_bt_file_info(&store, 100, 101, &file));
    EXPECT_STREQ("Unknown file name", file.name);
    EXPECT_EQ(OSTREL_ERR_NO_SUCH_SUB_FILE, ostrel_get_bt_file_info(&store, 100, 104, &file));
    EXPECT_EQ(OSTREL_ERR_NOT_BT_TASK, ostrel_get_bt_file_info(&store, 200, 101, &file));

    OZR_OSTREL_TASK_INFO info{};
    // 103 is not a task in the list but a file inside task 100, and the same look-up still finds
    // it. The answer mixes two sources: id and size (103 * 10) come from the file, the 9 days from
    // the parent task.
    ASSERT_EQ(0, ostrel_get_task_info(&store, 103, &info));
    EXPECT_EQ(103u, info.task_id);
    EXPECT_EQ(OSTREL_TYPE_BT_FILE, info.type);
    EXPECT_EQ(9u, info.days_left);
    EXPECT_EQ(1u, info.finished_sub_files);
    EXPECT_EQ(0u, info.sub_file_count);
    EXPECT_EQ(1030u, info.size);

    OZR_OSTREL_BT_FILE_INFO* copy = nullptr;
    // The limit of 2 takes the two lowest ids out of three. The array is allocated by the call and
    // belongs to the caller, who must release it with delete[].
    ASSERT_EQ(0, ostrel_copy_bt_files(&bt->files, 2, &copy));
    EXPECT_EQ(101u, copy[0].file_id);
    EXPECT_EQ(102u, copy[1].file_id);
    delete[] copy;

    // Removing a sub-file's id shrinks only its parent's map from 3 to 2; the parent stays in the
    // list.
    EXPECT_EQ(0, ostrel_task_remove(&store, 102));
    EXPECT_EQ(2u, bt->files.size());
    EXPECT_EQ((std::vector<uint64_t>{100, 200}), ids(0));
    EXPECT_EQ(0, ostrel_task_remove(&store, 4242));  // neither: nothing changes
    EXPECT_EQ(2u, store.tasks.size());
}

TEST(OstrelStateTest, StatusAndSchemeTables) {
    // The index is the status code and the value is the state bit. Codes 3, 4, 6 and 7 share 16,
    // so the mapping cannot be reversed.
    const uint32_t want[] = {1, 2, 8, 16, 16, 4, 16, 16};
    for (uint32_t code = 0; code < 8; ++code) EXPECT_EQ(want[code], ostrel_state_from_status(code)) << code;
    // The whole scheme prefix has to match: "http:" without the slashes gives 0, as do https and
    // magnet links.
    struct {
        const char* url;
        uint32_t type;
    } cases[] = {{"ed2k://|file|a|1|00|/", 4}, {"ftp://h/x", 2}, {"http://h/x", 1},
                 {"https://h/x", 0},           {"http:", 0},     {"magnet:?xt=urn", 0}};
    for (const auto& c : cases) EXPECT_EQ(c.type, ostrel_type_from_url(c.url)) << c.url;
}

TEST_F(StoreTest, FindsTasksByLinkContentIdAndInfoHash) {
    // The store is still empty at this point, and the look-up answers with the unsupported-link
    // code, not with not-found. The same link finds task 1 once the tasks are added.
    OZR_OSTREL_URL_PARAM q{};
    uint64_t id = 77;
    q.url = "http://a/b";
    q.url_len = 10;
    EXPECT_EQ(OSTREL_ERR_UNSUPPORTED_LINK, ostrel_find_task_by_url(&store, &q, &id));

    OSTREL_TASK_ENTRY* http = make_task(1, OSTREL_TYPE_HTTP, OSTREL_STATE_FINISHED);
    set_origin(http, "http://a/b");
    OSTREL_TASK_ENTRY* bt = make_task(2, OSTREL_TYPE_BT, OSTREL_STATE_FINISHED);
    // The entry holds the hash as 20 raw bytes, while queries carry 40 hex digits. That is why the
    // lower-case text in the table below matches this upper-case one.
    ASSERT_EQ(0, hex40_to_hash20("0123456789ABCDEF0123456789ABCDEF01234567", bt->info.cid));
    OSTREL_TASK_ENTRY* gone = make_task(3, OSTREL_TYPE_HTTP, OSTREL_STATE_EXPIRED);
    set_origin(gone, "http://gone/");
    OSTREL_TASK_ENTRY* ed2k = make_task(4, OSTREL_TYPE_ED2K, OSTREL_STATE_FINISHED);
    set_origin(ed2k, "ed2k://|file|x|1|AB|/");
    for (auto* e : {http, bt, gone, ed2k}) ASSERT_EQ(0, ostrel_task_append(&store, e));

    // Kinds 0 and 4 search by url, kinds 1 and 2 by the hash text. The id is compared only for
    // rows whose status is 0.
    struct Case {
        uint32_t kind;
        std::string url;
        const char* hash;
        int32_t status;
        uint64_t id;
    };
    // "kelvash://" + base64("AA" link "ZZ") names the same link.
    std::string wrapped = "AAhttp://a/bZZ";
    // The wrapped link is 14 bytes, which base64 turns into 20 characters, so the buffer has ample
    // room for the text and its terminator.
    char b64[64] = {};
    base64_encode(reinterpret_cast<const uint8_t*>(wrapped.data()), static_cast<uint32_t>(wrapped.size()), b64);
    const Case cases[] = {
        {0, "http://a/b", "", 0, 1},
        {0, "http://a/bc", "", OSTREL_ERR_TASK_NOT_FOUND, 0},
        {0, "http://gone/", "", OSTREL_ERR_TASK_NOT_FOUND, 0},  // expired tasks are skipped
        {0, std::string("kelvash://") + b64 + "/", "", 0, 1},
        {0, "kelvash://!!!", "", OSTREL_ERR_UNSUPPORTED_LINK, 0},
        {1, "", "0123456789abcdef0123456789abcdef01234567", 0, 2},
        {1, "", "0123456789ABCDEF0123456789ABCDEF01234568", OSTREL_ERR_TASK_NOT_FOUND, 0},
        {1, "", "not hex", -1, 0},
        {2, "", "0123456789ABCDEF0123456789ABCDEF01234567", 0, 2},
        {4, "ed2k://|file|x|1|AB|/", "", 0, 4},
        {4, "http://a/b", "", OSTREL_ERR_TASK_NOT_FOUND, 0},  // class 4 only meets ed2k (and ftp) tasks
    };
    for (const Case& c : cases) {
        // Cleared for each row so that no url or hash from the previous one can cause a match.
        // q.url only points into the row's string, which outlives the call.
        q = {};
        q.kind = c.kind;
        q.url = c.url.c_str();
        q.url_len = static_cast<uint32_t>(c.url.size());
        std::snprintf(q.hash_text, sizeof q.hash_text, "%s", c.hash);
        id = 99;
        EXPECT_EQ(c.status, ostrel_find_task_by_url(&store, &q, &id)) << c.kind << " " << c.url << " " << c.hash;
        if (c.status == 0) {
            EXPECT_EQ(c.id, id) << c.url;
        }
    }
}

// ---- list cache ----

struct CacheTest : StoreTest {
    std::string dir;
    std::string path;
    // Each test gets a directory of its own. mkdtemp writes the final name into its argument, so
    // the template must be a writable array and not a string literal.
    void SetUp() override {
        char tmpl[] = "/tmp/ostrel_cache_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        char p[512];
        ASSERT_EQ(0, ostrel_list_cache_path(dir.c_str(), 123456789012ULL, p, sizeof p));
        path = p;
    }
    void TearDown() override {
        // Deletes the whole directory and not just the cache file, because tests may leave other
        // names in it, such as a link and its target.
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(0, std::system(cmd.c_str()));
    }
    // Ids step by 7, so three tasks get 1, 8 and 15, which cannot be confused with their
    // positions. Each also gets a sub-file, which lets the round trip show that sub-files are not
    // restored from the cache.
    void fill(uint32_t n, uint64_t first = 1) {
        for (uint32_t i = 0; i < n; ++i) {
            OSTREL_TASK_ENTRY* e = make_task(first + i * 7, OSTREL_TYPE_HTTP, OSTREL_STATE_FINISHED);
            std::snprintf(e->info.name, sizeof e->info.name, "task %u", i);
            set_origin(e, ("http://h/" + std::to_string(i)).c_str());
            add_file(e, 5, 1, "ignored");
            ASSERT_EQ(0, ostrel_task_append(&store, e));
        }
    }
    // Replaces the cache file with exactly these bytes, bypassing the real writer, so that damaged
    // contents can be put in place.
    void write_raw(const std::string& bytes) {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(nullptr, f);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    // A missing file and an empty one both give an empty string, so use access() when the
    // difference matters.
    std::string read_raw() {
        std::string out;
        FILE* f = std::fopen(path.c_str(), "rb");
        if (f == nullptr) return out;
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
        return out;
    }
};

TEST_F(CacheTest, RoundTripKeepsOrderSpaceAndModeAndAddsOnlyNewIds) {
    EXPECT_NE(std::string::npos, path.find("/123456789012.ott"));
    fill(3);
    ASSERT_EQ(0, ostrel_write_list_cache(&store, path.c_str(), 1000, 400));
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    // The file is a fixed-size head followed by fixed-size entries with nothing between or after
    // them. The byte offsets used in these tests depend on that layout.
    EXPECT_EQ(OSTREL_CACHE_HEAD_SIZE + 3 * OSTREL_CACHE_ENTRY_SIZE, static_cast<uint32_t>(st.st_size));
    const std::string bytes = read_raw();
    uint64_t total = 0;
    std::memcpy(&total, bytes.data(), 8);
    EXPECT_EQ(1000u, total);
    // These byte ranges, one in the head and one in the first entry, must be written as zeros.
    EXPECT_EQ(std::string(1024, '\0'), bytes.substr(20, 1024));
    EXPECT_EQ(std::string(32, '\0'), bytes.substr(OSTREL_CACHE_HEAD_SIZE + 3692, 32));

    // "Restart": a new store reads the file back.
    OSTREL_TASK_STORE again;
    uint64_t avail = 0;
    uint32_t count = 0;
    ASSERT_EQ(0, ostrel_read_list_cache(&again, path.c_str(), &total, &avail, &count));
    EXPECT_EQ(1000u, total);
    EXPECT_EQ(400u, avail);
    EXPECT_EQ(3u, count);
    std::vector<uint64_t> got;
    for (auto* e : again.order) got.push_back(e->info.task_id);
    EXPECT_EQ((std::vector<uint64_t>{1, 8, 15}), got);
    EXPECT_STREQ("task 1", ostrel_find_task(&again, 8)->info.name);
    EXPECT_TRUE(ostrel_find_task(&again, 8)->files.empty());
    // A second read adds nothing new: present ids keep their entries.
    ASSERT_EQ(0, ostrel_read_list_cache(&again, path.c_str(), &total, &avail, &count));
    EXPECT_EQ(3u, again.order.size());
    // This store is local, so the fixture's destructor does not release its entries.
    ostrel_task_clear(&again);
}

// A valid file with no entries has a status of its own. The head is still read, so total comes
// back as 5 and count drops from 9 to 0, and unlike a damaged file it stays on disk.
TEST_F(CacheTest, EmptyListKeepsItsHead) {
    ASSERT_EQ(0, ostrel_write_list_cache(&store, path.c_str(), 5, 6));
    uint64_t total = 0, avail = 0;
    uint32_t count = 9;
    EXPECT_EQ(OSTREL_ERR_CACHE_EMPTY, ostrel_read_list_cache(&store, path.c_str(), &total, &avail, &count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(5u, total);
    EXPECT_EQ(0, ::access(path.c_str(), F_OK));
}

TEST_F(CacheTest, DamagedFilesAreIgnoredAndRemoved) {
    fill(2);
    ASSERT_EQ(0, ostrel_write_list_cache(&store, path.c_str(), 1, 1));
    const std::string good = read_raw();
    std::string bad_count = good;
    // The entry count is the four bytes at offset 16 of the head. Setting the first of them turns
    // 2 into 3 on a little-endian machine.
    bad_count[16] = 3;  // says 3 entries, holds 2
    std::string huge_count = good;
    // The largest 32-bit count. Multiplied by the entry size it no longer fits in 32 bits, and it
    // must be refused like any other count that disagrees with the file.
    std::memset(&huge_count[16], 0xff, 4);
    std::string overlong_url = good;
    const uint32_t len = 5000;
    // Damages fields inside the first entry while the file size and count still agree. Such a file
    // is accepted and kept: the length 5000 is read as 0, and the 512-byte name without a
    // terminator is cut to 511 characters.
    std::memcpy(&overlong_url[OSTREL_CACHE_HEAD_SIZE + 3684], &len, 4);
    std::memset(&overlong_url[OSTREL_CACHE_HEAD_SIZE + 16], 'x', 512);  // unterminated name
    // Rejected files add no tasks at all, not even the intact ones before the damage, and are
    // deleted. The 19-byte row ends one byte before the count field does, and the row with an
    // extra "x" shows that surplus bytes are refused as well as missing ones.
    const struct {
        std::string bytes;
        int32_t status;
        size_t added;
        bool kept;
    } cases[] = {
        {"", OSTREL_ERR_FILE_READ, 0, false},
        {good.substr(0, 19), OSTREL_ERR_FILE_READ, 0, false},
        {good.substr(0, good.size() - 1), OSTREL_ERR_CACHE_SHORT_ENTRY, 0, false},
        {bad_count, OSTREL_ERR_CACHE_SHORT_ENTRY, 0, false},
        {huge_count, OSTREL_ERR_CACHE_SHORT_ENTRY, 0, false},
        {good + "x", OSTREL_ERR_CACHE_SHORT_ENTRY, 0, false},
        {overlong_url, 0, 2, true},
    };
    for (const auto& c : cases) {
        write_raw(c.bytes);
        OSTREL_TASK_STORE fresh;
        uint64_t total = 77, avail = 77;
        uint32_t count = 77;
        EXPECT_EQ(c.status, ostrel_read_list_cache(&fresh, path.c_str(), &total, &avail, &count)) << c.bytes.size();
        EXPECT_EQ(c.added, fresh.order.size());
        EXPECT_EQ(c.kept, ::access(path.c_str(), F_OK) == 0);
        if (c.added != 0) {
            const OZR_OSTREL_TASK_INFO& info = fresh.order.front()->info;
            EXPECT_EQ(0u, info.origin_url_len);  // the stored length cannot be trusted
            EXPECT_EQ(511u, std::strlen(info.name));
        }
        ostrel_task_clear(&fresh);
    }
    OSTREL_TASK_STORE fresh;
    uint64_t total, avail;
    uint32_t count;
    ::unlink(path.c_str());
    // A missing file is reported as the plain errno value, not as one of the store's own codes.
    EXPECT_EQ(ENOENT, ostrel_read_list_cache(&fresh, path.c_str(), &total, &avail, &count));
    // A link at the cache's name is not followed.
    const std::string target = dir + "/elsewhere";
    // write_raw can write only to the cache path, so the file is created there and then renamed,
    // which frees the name for the link.
    write_raw("");
    ASSERT_EQ(0, ::rename(path.c_str(), target.c_str()));
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str()));
    EXPECT_NE(0, ostrel_read_list_cache(&fresh, path.c_str(), &total, &avail, &count));
    EXPECT_EQ(0u, fresh.order.size());
}

TEST_F(CacheTest, KilledWriterLeavesTheOldOrTheNewList) {
    fill(1);
    // Seeds a valid list of one task, so a child killed before it finishes its first write still
    // leaves something readable. Later rounds start from whatever the previous round left.
    ASSERT_EQ(0, ostrel_write_list_cache(&store, path.c_str(), 1, 1));
    for (int round = 0; round < 8; ++round) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Alternates between lists of 40 and 80 tasks until killed.
            OSTREL_TASK_STORE a, b;
            for (uint32_t i = 0; i < 40; ++i) ostrel_task_append(&a, make_task(i + 1, 1, 8));
            for (uint32_t i = 0; i < 80; ++i) ostrel_task_append(&b, make_task(i + 1, 1, 8));
            // Even passes write 80 tasks with a total of 80, odd passes 40 with 40. Since the
            // total equals the task count, the parent can tell whether head and entries come from
            // the same write.
            for (int i = 0; i < 100000; ++i)
                ostrel_write_list_cache(i % 2 ? &a : &b, path.c_str(), 40 + 40 * (i % 2 == 0), 0);
            // Leaves without returning into gtest. A child that carried on would run the rest of
            // the test and TearDown, deleting the directory the parent is still using.
            _exit(0);
        }
        // The delay grows from 2 ms in the first round to 23 ms in the last, so that the kill
        // lands at different points of the write loop.
        usleep(static_cast<useconds_t>(2000 + round * 3000));
        ASSERT_EQ(0, kill(child, SIGKILL));
        int status = 0;
        // Waiting does more than collect the child: once it returns, the writer is gone and the
        // file can no longer change during the read below.
        ASSERT_EQ(child, waitpid(child, &status, 0));
        OSTREL_TASK_STORE fresh;
        uint64_t total = 0, avail = 0;
        uint32_t count = 0;
        // Every round must find a file that reads without error, whatever the moment of the kill.
        // A partly written list would fail here or give a count other than 1, 40 or 80.
        ASSERT_EQ(0, ostrel_read_list_cache(&fresh, path.c_str(), &total, &avail, &count)) << round;
        EXPECT_TRUE(count == 1 || count == 40 || count == 80) << count;
        EXPECT_EQ(count, fresh.order.size());
        if (count != 1) {
            EXPECT_EQ(count, total);
        }
        ostrel_task_clear(&fresh);
    }
}

}  // namespace
