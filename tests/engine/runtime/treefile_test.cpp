/*
 * Tests a tree of named nodes kept in a file, both through the store's calls and through the raw
 * bytes on disk. The fixture points the store at a fresh temporary directory; the tests then build
 * trees, close and reopen the file to force a load, and often patch its bytes in between. Offsets
 * are worked out by hand from a 76-byte file head followed by records of 92 bytes plus data and
 * name, with numbers in little-endian order. The directory and the last critical error are
 * globals, since the store reaches them through plain function pointers, and each setup sets them
 * anew.
 */
#include "engine/runtime/treefile.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/treefile_test_hooks.h"

namespace {

char g_dir[512];
const char* data_dir() { return g_dir; }
int32_t g_critical = 0;
// Keeps only the latest code; g_critical staying 0 means that the store has reported no critical
// error since setup.
int32_t record_critical(int32_t code) {
    g_critical = code;
    return 0;
}

using test_util::file_exists;
using test_util::read_file;

// A failed ASSERT leaves just this helper, so the calling test carries on after the failure is
// recorded.
void write_file(const std::string& p, const std::vector<uint8_t>& d) { ASSERT_TRUE(test_util::write_file(p, d)) << p; }

// Reads little-endian without a bounds check: at + 3 must lie inside d. The top byte is widened
// first because shifting it as an int could reach the sign bit.
uint32_t rd32(const std::vector<uint8_t>& d, size_t at) {
    return d[at] | (d[at + 1] << 8) | (d[at + 2] << 16) | (static_cast<uint32_t>(d[at + 3]) << 24);
}

void put32(std::vector<uint8_t>* d, uint32_t v) {
    for (int i = 0; i < 4; ++i) d->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

class TreeFile : public ::testing::Test {
  protected:
    std::string dir, file;

    void SetUp() override {
        dir = test_util::make_temp_dir("treefile_test");
        ASSERT_FALSE(dir.empty());
        std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
        file = dir + "/report.data";
        treefile_set_path_source(data_dir);
        treefile_set_critical_error_fn(record_critical);
        g_critical = 0;
        ASSERT_EQ(treefile_module_init(), 0);
    }

    void TearDown() override {
        // Several tests end with their file still open, so the module is shut down before its
        // directory is deleted.
        treefile_module_uninit();
        ASSERT_TRUE(test_util::remove_dir(dir));
    }

    // Each call counts as one more open of the same file and needs its own treefile_close before
    // the file is really closed.
    uint32_t open() {
        uint32_t id = 0;
        EXPECT_EQ(treefile_open("report.data", 1, &id), 0);
        return id;
    }

    uint32_t add(uint32_t f, uint32_t parent, const std::string& name, const std::string& data) {
        uint32_t id = 0;
        EXPECT_EQ(treefile_add_node(f, parent, name.data(), static_cast<uint32_t>(name.size()), data.data(),
                                    static_cast<uint32_t>(data.size()), &id),
                  0);
        return id;
    }

    std::string name_of(uint32_t f, uint32_t node) {
        // A name may fill all 512 bytes and then has no terminator. The zeroed buffer and strnlen
        // give the right length for shorter names and full ones alike.
        char buf[512] = {};
        EXPECT_EQ(treefile_get_node_name(f, node, buf), 0);
        return std::string(buf, strnlen(buf, sizeof(buf)));
    }

    std::string data_of(uint32_t f, uint32_t node) {
        uint32_t len = 0;
        // The first call passes no buffer and only learns the length; the second fetches the
        // bytes. A node without data reports length 0 and ends here, before the return code is
        // checked.
        int32_t rc = treefile_get_node_data(f, node, nullptr, &len);
        if (len == 0) return "";
        EXPECT_EQ(rc, OZR_ERR_BUFFER_TOO_SMALL);
        std::string s(len, '\0');
        EXPECT_EQ(treefile_get_node_data(f, node, s.data(), &len), 0);
        return s;
    }

    // names of the children of node, in order
    std::vector<std::string> children(uint32_t f, uint32_t node) {
        std::vector<std::string> out;
        uint32_t c = 0;
        EXPECT_EQ(treefile_get_first_child(f, node, &c), 0);
        // Id 0 stands for no node and ends the walk. c is both the current node and the place
        // where the next id is stored.
        while (c != 0) {
            out.push_back(name_of(f, c));
            EXPECT_EQ(treefile_get_next_sibling(f, c, &c), 0);
        }
        return out;
    }
};

TEST_F(TreeFile, NewFileLayoutRootAndFirstNode) {
    uint32_t f = open();
    // File ids lie above 0x80000000 while node ids count up from 1. A file id given as a node
    // means the root, as in add(f, f, ...).
    EXPECT_GT(f, 0x80000000u);
    auto d = read_file(file);
    ASSERT_EQ(d.size(), 76u + 92u);
    const uint8_t head[8] = {0, 0, 2, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(d.data(), head, 8), 0);
    EXPECT_EQ(rd32(d, 8), 1u);  // counter
    EXPECT_EQ(d[76], 1);
    EXPECT_EQ(d[78], 0xFF);
    // The length field leaves out the first 8 bytes of the record: an empty one takes 92 bytes and
    // stores 84.
    EXPECT_EQ(rd32(d, 80), 84u);
    EXPECT_EQ(rd32(d, 76 + 44), 1u);  // root flag
    uint32_t n = add(f, f, "first", "data");
    // The root took id 1. The counter in the head holds the last id given out, so it goes from 1
    // to 2 here.
    EXPECT_EQ(n, 2u);
    // Nothing is flushed or closed in between: the new record and the counter must be in the file
    // when the add returns.
    d = read_file(file);
    EXPECT_EQ(rd32(d, 8), 2u);
    EXPECT_EQ(rd32(d, 168 + 8), 2u);
    EXPECT_EQ(rd32(d, 168 + 4), 84u + 4u + 5u);
    EXPECT_EQ(name_of(f, f), file);  // the root's name is the path
}

TEST_F(TreeFile, OpeningTwiceSharesTheFile) {
    uint32_t a = open();
    uint32_t b = open();
    EXPECT_EQ(a, b);
    EXPECT_EQ(treefile_close(a), 0);
    // One of the two opens is still outstanding, so the first close must leave the file in the
    // store. The second removes it, and a third has nothing left to close.
    EXPECT_NE(treefile_find(a), nullptr);
    EXPECT_EQ(treefile_close(a), 0);
    EXPECT_EQ(treefile_find(a), nullptr);
    EXPECT_EQ(treefile_close(a), TREEFILE_ERR_NOT_OPEN);
}

TEST_F(TreeFile, ChildrenKeepOrderAcrossReopen) {
    uint32_t f = open();
    uint32_t a = add(f, f, "a", "alpha");
    add(f, f, "b", "");
    add(f, f, "c", std::string(3000, 'x'));
    // This node gets id 5, after the root and a, b and c. That is why the node added after the
    // reopen must get 6, even though it has a different parent.
    add(f, a, "a1", "child");
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"a", "b", "c"}));
    ASSERT_EQ(treefile_close(f), 0);
    f = open();
    auto names = children(f, f);
    ASSERT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    uint32_t first = 0;
    ASSERT_EQ(treefile_get_first_child(f, f, &first), 0);
    EXPECT_EQ(data_of(f, first), "alpha");
    EXPECT_EQ(children(f, first), (std::vector<std::string>{"a1"}));
    uint32_t second = 0, third = 0;
    treefile_get_next_sibling(f, first, &second);
    treefile_get_next_sibling(f, second, &third);
    EXPECT_EQ(data_of(f, second), "");
    EXPECT_EQ(data_of(f, third), std::string(3000, 'x'));
    // new ids continue from the stored counter
    EXPECT_EQ(add(f, f, "d", "delta"), 6u);
}

TEST_F(TreeFile, ErrorsAndBufferRules) {
    uint32_t f = open();
    uint32_t n = add(f, f, "n", "0123456789");
    uint32_t id = 0;
    EXPECT_EQ(treefile_add_node(f, 77, "x", 1, "y", 1, &id), TREEFILE_ERR_PARENT_NOT_FOUND);
    // The number is in the range of file ids but belongs to no open file, which is told apart from
    // a missing parent.
    EXPECT_EQ(treefile_add_node(0x80001234u, f, "x", 1, "y", 1, &id), TREEFILE_ERR_NOT_OPEN);
    std::string longname(513, 'n');
    EXPECT_EQ(treefile_add_node(f, f, longname.data(), 513, "y", 1, &id), ERR_INVALID_ARGUMENT);
    // 512 is the longest name allowed, one less than the refused one. It fills buf exactly, so it
    // is compared by length and not as a terminated string.
    std::string maxname(512, 'm');
    uint32_t big = add(f, f, maxname, "");
    char buf[512];
    EXPECT_EQ(treefile_get_node_name(f, big, buf), 0);
    EXPECT_EQ(std::memcmp(buf, maxname.data(), 512), 0);
    // A node may be stored without a name, but asking for that name is an error and not an empty
    // result.
    uint32_t unnamed = add(f, f, "", "z");
    EXPECT_EQ(treefile_get_node_name(f, unnamed, buf), TREEFILE_ERR_NO_NAME);
    EXPECT_EQ(treefile_remove_node(f, 999), TREEFILE_ERR_NODE_NOT_FOUND);
    EXPECT_EQ(treefile_get_first_child(f, 999, &id), TREEFILE_ERR_NODE_NOT_FOUND);
    uint32_t len = 0;
    EXPECT_EQ(treefile_get_node_data(f, n, nullptr, &len), OZR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 10u);
    char small[9];
    // The length goes in as the buffer's size and comes back as the size needed: 9 goes in, 10
    // comes out along with the error.
    len = sizeof(small);
    EXPECT_EQ(treefile_get_node_data(f, n, small, &len), OZR_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 10u);
    // With no directory to build a path from, opening fails and the existence check answers 0
    // although the file is there. The directory is put back below, and the same check then finds
    // it.
    g_dir[0] = '\0';
    EXPECT_EQ(treefile_open("other.data", 1, &id), OZR_ERR_INVALID_PATH);
    EXPECT_EQ(treefile_exists("report.data"), 0);
    std::snprintf(g_dir, sizeof(g_dir), "%s", dir.c_str());
    EXPECT_EQ(treefile_exists("report.data"), 1);
    EXPECT_EQ(treefile_exists((dir + "/missing").c_str()), 0);
}

TEST_F(TreeFile, RemovingSubtreesAndCompaction) {
    uint32_t f = open();
    uint32_t keep = add(f, f, "keep", "kept data");
    for (int i = 0; i < 10; ++i) {
        uint32_t p = add(f, f, "p" + std::to_string(i), "parent");
        for (int j = 0; j < 5; ++j) add(f, p, "c" + std::to_string(j), "child");
        // Removing p takes its five children along, so each round frees six records and ten rounds
        // free 60.
        ASSERT_EQ(treefile_remove_node(f, p), 0);
    }
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"keep"}));
    auto before = read_file(file).size();
    ASSERT_EQ(treefile_close(f), 0);
    // 60 free records: the reopen marks the file for compaction, the last close runs it
    f = open();
    ASSERT_NE(treefile_find(f), nullptr);
    EXPECT_EQ(treefile_find(f)->compaction_needed, 1);
    ASSERT_EQ(treefile_close(f), 0);
    auto after = read_file(file);
    EXPECT_LT(after.size(), before);
    // What remains is the file head, the root and "keep" with its 9 bytes of data and 4 of name:
    // 76 + 92 + 105 = 273. Any freed record left behind would make the file longer.
    EXPECT_EQ(after.size(), 76u + 92u + 92u + 9u + 4u);
    EXPECT_FALSE(file_exists(file + ".tmp"));
    f = open();
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"keep"}));
    // The id from before the compaction is still good: records move within the file, but nodes
    // keep their ids.
    EXPECT_EQ(data_of(f, keep), "kept data");
    EXPECT_EQ(treefile_find(f)->compaction_needed, 0);
}

TEST_F(TreeFile, BackupOnEleventhFlushAndRemove) {
    uint32_t f = open();
    for (int i = 0; i < 11; ++i) {
        add(f, f, "n" + std::to_string(i), "d");
        ASSERT_EQ(treefile_flush_all(), 0);
    }
    ASSERT_TRUE(file_exists(file + ".bak"));
    // The backup equals the file after the eleventh round, so it already holds n10, the node added
    // just before that flush.
    EXPECT_EQ(read_file(file + ".bak"), read_file(file));
    EXPECT_EQ(g_critical, 0);
    // The file is still open here. Removing it also drops it from the store, so f is no longer
    // found, and deletes the backup with it.
    EXPECT_EQ(treefile_remove("report.data"), 0);
    EXPECT_EQ(treefile_find(f), nullptr);
    EXPECT_FALSE(file_exists(file));
    EXPECT_FALSE(file_exists(file + ".bak"));
}

TEST_F(TreeFile, UpgradesVersionOneFile) {
    // version 1: header, counter, records of an 11-word head + data + name
    std::vector<uint8_t> d = {0, 0, 1, 0, 0, 0, 0, 0};
    // The id counter is 4 although the highest id in use is 3. The node added after the upgrade
    // must get 5, which shows that the counter is carried over and not worked out from the
    // records.
    put32(&d, 4);
    auto rec = [&](uint32_t used, uint32_t id, uint32_t parent, uint32_t prev, uint32_t next, uint32_t first,
                   uint32_t last, uint32_t count, const std::string& data, const std::string& name) {
        for (uint32_t v : {used, 0u, id, parent, prev, next, first, last, count, static_cast<uint32_t>(data.size()),
                           static_cast<uint32_t>(name.size())}) {
            put32(&d, v);
        }
        d.insert(d.end(), data.begin(), data.end());
        d.insert(d.end(), name.begin(), name.end());
    };
    rec(1, 1, 0, 0, 0, 2, 3, 2, "", "");
    rec(1, 2, 1, 0, 3, 0, 0, 0, "two-data", "two");
    // A free record between live ones: its parent field names the root, yet it must not turn up
    // among the children, and the record after it must still be found.
    rec(0, 9, 1, 0, 0, 0, 0, 0, "gone", "free");
    rec(1, 3, 1, 2, 0, 0, 0, 0, std::string(700, 'y'), "three");
    write_file(file, d);
    write_file(file + ".cur", {1, 2, 3});  // left over from an interrupted upgrade
    uint32_t f = open();
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"two", "three"}));
    uint32_t first = 0, second = 0;
    treefile_get_first_child(f, f, &first);
    treefile_get_next_sibling(f, first, &second);
    EXPECT_EQ(data_of(f, first), "two-data");
    EXPECT_EQ(data_of(f, second), std::string(700, 'y'));
    EXPECT_FALSE(file_exists(file + ".cur"));
    auto now = read_file(file);
    // Byte 2 is the version. It already reads 2 here, so the upgrade is written while opening and
    // does not wait for a change or a close.
    EXPECT_EQ(now[2], 2);
    EXPECT_EQ(add(f, f, "next", "x"), 5u);
    ASSERT_EQ(treefile_close(f), 0);
    f = open();
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"two", "three", "next"}));
}

TEST_F(TreeFile, UnknownVersionStartsEmptyAndKeepsOld) {
    // Byte 2 of the head is 0, which is neither of the versions 1 and 2 that the store reads. The
    // old bytes must survive under ".old" when the new file starts empty.
    std::vector<uint8_t> d(200, 0);  // version 0
    d[100] = 7;
    write_file(file, d);
    uint32_t f = open();
    EXPECT_EQ(children(f, f).size(), 0u);
    EXPECT_EQ(read_file(file + ".old"), d);
}

// Damaged files: each case damages a file of three nodes in its own way.
TEST_F(TreeFile, DamagedFilesRecover) {
    struct Case {
        const char* what;
        bool with_backup;
        std::vector<std::string> expect;  // children of the root after reopening
        bool kept_as_old;                 // the damaged file is kept as ".old"
    };
    // A record whose parent is gone is dropped on its own (its parent was
    // removed while it was being added); the rest of the file stays.
    const Case cases[] = {
        {"short head", true, {"a", "b"}, true},   {"short head", false, {}, true},
        {"bad kind", true, {"a", "b"}, true},     {"bad kind", false, {}, true},
        {"bad parent", false, {"a", "b"}, false}, {"torn tail", false, {"a", "b"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + (c.with_backup ? " with backup" : ""));
        treefile_remove("report.data");
        // Removing the tree file takes the backup along but not necessarily ".old". A copy left
        // from one case would spoil the check in the next, so it is deleted here.
        std::remove((file + ".old").c_str());
        uint32_t f = open();
        add(f, f, "a", "A");
        add(f, f, "b", "B");
        ASSERT_EQ(treefile_close(f), 0);
        // The copy is made before c is added. A restore therefore brings back a and b only, which
        // tells it from a repair of the newer file.
        if (c.with_backup) {
            ASSERT_TRUE(test_util::copy_file(file, file + ".bak"));
        }
        auto before_c = read_file(file);
        f = open();
        add(f, f, "c", "C");
        ASSERT_EQ(treefile_close(f), 0);
        auto d = read_file(file);
        // With one byte each of data and name, a record takes 94 bytes: 168 + 2 * 94 puts c at
        // 356, and the file ends at 450.
        size_t c_at = 76 + 92 + 2 * (92 + 2);  // root, a, b, then c
        ASSERT_EQ(d.size(), c_at + 92 + 2);
        std::string w = c.what;
        // Five bytes do not even cover the 76-byte head, so no record can be recovered from the
        // file itself.
        if (w == "short head") d.resize(5);
        if (w == "bad kind") d[76 + 92] = 7;  // a's record kind
        if (w == "bad parent") {              // c's parent id names no node
            // Offset 12 holds the parent id. The nodes here have ids 1 to 4, so 99 matches none of
            // them.
            d[c_at + 12] = 99;
            d[c_at + 13] = d[c_at + 14] = d[c_at + 15] = 0;
        }
        if (w == "torn tail") {  // c's record written only in part, nothing else yet
            // Takes the file as it was before c, with its old head and links, and appends 50 of
            // the 94 bytes of c's record.
            std::vector<uint8_t> torn = before_c;
            torn.insert(torn.end(), d.begin() + static_cast<long>(c_at), d.begin() + static_cast<long>(c_at) + 50);
            d = torn;
        }
        write_file(file, d);
        f = open();
        EXPECT_EQ(children(f, f), c.expect);
        if (c.kept_as_old) {
            EXPECT_EQ(read_file(file + ".old"), d);
        } else {
            EXPECT_FALSE(file_exists(file + ".old"));
        }
        // Restoring uses the backup up: no ".bak" is left after the reopen.
        if (c.with_backup) {
            EXPECT_FALSE(file_exists(file + ".bak"));
        }
        // the repaired file takes new nodes and reads back
        add(f, f, "z", "Z");
        ASSERT_EQ(treefile_close(f), 0);
        f = open();
        auto names = children(f, f);
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.back(), "z");
        ASSERT_EQ(treefile_close(f), 0);
    }
}

TEST_F(TreeFile, LeftoverTmpDoesNotDisturbCompaction) {
    write_file(file + ".tmp", {9, 9, 9});
    uint32_t f = open();
    uint32_t keep = add(f, f, "keep", "k");
    for (int i = 0; i < 55; ++i) {
        uint32_t n = add(f, f, "x", "y");
        ASSERT_EQ(treefile_remove_node(f, n), 0);
    }
    ASSERT_EQ(treefile_close(f), 0);
    f = open();
    // Calls the compaction directly instead of leaving it to the last close. The stale ".tmp" must
    // neither block it nor stay behind.
    ASSERT_EQ(treefile_compact(f), 0);
    EXPECT_FALSE(file_exists(file + ".tmp"));
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"keep"}));
    EXPECT_EQ(data_of(f, keep), "k");
    EXPECT_EQ(g_critical, 0);
}

TEST_F(TreeFile, FlushVerificationRaisesCriticalError) {
    uint32_t f = open();
    add(f, f, "a", "A");
    add(f, f, "b", "B");
    // This first flush must pass, so the failure below can only come from the byte changed in
    // between.
    ASSERT_EQ(treefile_flush_all(), 0);
    // a record kind that no writer produces appears behind the store's back
    // (in a's record, which the next flush does not rewrite)
    auto d = read_file(file);
    d[76 + 92] = 5;
    write_file(file, d);
    add(f, f, "c", "C");
    // The flush has to read the records back from disk to notice the change. The error arrives
    // twice, as the return value and through the critical error callback.
    EXPECT_EQ(treefile_flush_all(), TREEFILE_ERR_INCONSISTENT);
    EXPECT_EQ(g_critical, TREEFILE_ERR_INCONSISTENT);
}

// The loader's parse of an image in memory: a record whose parent is gone is
// dropped, links that loop are rebuilt, a torn last record ends the image;
// the same bytes as a file load to the same tree.
TEST_F(TreeFile, ParsesAnImageInMemoryAsTheLoaderDoes) {
    const auto image = read_file(std::string(NIMBERA_SOURCE_DIR) + "/tools/fuzz/seeds/treefile/2");
    ASSERT_FALSE(image.empty());
    uint32_t nodes = 0;
    // The count includes the root and is given without opening a file. The same bytes are then
    // written out and loaded, and the walk below must find the same four nodes under the root.
    EXPECT_EQ(treefile_parse_image(image.data(), image.size(), &nodes), 0);
    EXPECT_EQ(nodes, 5u);  // root, a, b, c under a, loop under b
    write_file(file, image);
    const uint32_t f = open();
    EXPECT_EQ(children(f, f), (std::vector<std::string>{"a", "b"}));
    uint32_t a = 0, b = 0;
    ASSERT_EQ(treefile_get_first_child(f, f, &a), 0);
    ASSERT_EQ(treefile_get_next_sibling(f, a, &b), 0);
    EXPECT_EQ(children(f, a), std::vector<std::string>{"c"});
    EXPECT_EQ(children(f, b), std::vector<std::string>{"loop"});
    ASSERT_EQ(treefile_close(f), 0);
    EXPECT_EQ(g_critical, 0);
    const std::vector<uint8_t> bad(100, 7);
    EXPECT_EQ(treefile_parse_image(bad.data(), bad.size(), &nodes), TREEFILE_ERR_BAD_RECORD);
}

}  // namespace

// Child and sibling links of a damaged file that loop or cross (a node listed
// as its own child, a sibling ring, a node in two child lists) are not
// followed: the tree is built from each record's parent id, in the order of
// adding, and the links are rewritten at the next flush.
TEST_F(TreeFile, LoopingOrCrossedLinksAreRebuiltAtLoad) {
    // With one byte each of data and name, a's record starts at 168 and b's 94 bytes later, at
    // 262.
    const size_t a_at = 76 + 92, b_at = a_at + 92 + 2;  // root, a, b
    const char* cases[] = {"own child", "sibling ring", "in two lists", "last child off the list"};
    for (const char* what : cases) {
        SCOPED_TRACE(what);
        treefile_remove("report.data");
        std::remove((file + ".old").c_str());
        uint32_t f = open();
        add(f, f, "a", "A");
        add(f, f, "b", "B");
        ASSERT_EQ(treefile_close(f), 0);
        auto d = read_file(file);
        ASSERT_EQ(d.size(), b_at + 92 + 2);
        const uint32_t a_id = rd32(d, a_at + 8), b_id = rd32(d, b_at + 8);
        // Overwrites four bytes in place, lowest first, so the length of the file and the offsets
        // of the other records stay the same.
        auto set32 = [&d](size_t at, uint32_t v) {
            for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (8 * i));
        };
        std::string w = what;
        if (w == "own child") {
            // Offsets 24 and 28 hold a record's first and last child. Both are set, so a looks
            // like a complete list with itself as the only entry.
            set32(a_at + 24, a_id);
            set32(a_at + 28, a_id);
        }
        // Offset 20 is the next sibling. With b pointing back to a, following the links would go
        // a, b, a and never end.
        if (w == "sibling ring") set32(b_at + 20, a_id);
        if (w == "in two lists") {
            // b stays in the root's list and now also appears as the child of a, though its own
            // parent id still names the root.
            set32(a_at + 24, b_id);
            set32(a_at + 28, b_id);
        }
        // The root's list runs from a to b, but its last-child field now names a, so the two ends
        // disagree.
        if (w == "last child off the list") set32(76 + 28, a_id);  // the root's last child
        write_file(file, d);
        f = open();
        EXPECT_EQ(children(f, f), (std::vector<std::string>{"a", "b"}));
        // Wrong links are repaired in place, since the parent ids are intact. The file is not set
        // aside as damaged.
        EXPECT_FALSE(file_exists(file + ".old"));
        // Adding and removing z changes the root's list while it still rests on the rebuilt links,
        // so a poor rebuild would show up in the lists read after the next reopen.
        const uint32_t z = add(f, f, "z", "Z");
        EXPECT_EQ(treefile_remove_node(f, z), 0);
        ASSERT_EQ(treefile_close(f), 0);
        f = open();
        EXPECT_EQ(children(f, f), (std::vector<std::string>{"a", "b"}));
        // a must have no children after the second load either, which shows that the false child
        // links are gone from the saved file.
        EXPECT_EQ(children(f, a_id), std::vector<std::string>{});
        ASSERT_EQ(treefile_close(f), 0);
        EXPECT_EQ(g_critical, 0);
    }
}
