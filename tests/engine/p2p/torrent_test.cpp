// The engine's torrent reader: torrents made by real tools (transmission-create,
// mktorrent, python3-libtorrent) read as libtorrent's torrent_info and
// transmission-show read them, and the reader's own rules on crafted torrents.
#include "engine/p2p/torrent.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/p2p/ozr_torrent.h"
#include "engine/p2p/p2p_errcode.h"
#include "engine/runtime/num_util.h"
#include "engine/runtime/settings.h"

namespace {

using json = nlohmann::json;

// One text in the three encodings the modes can produce, so that a conversion can be checked byte
// for byte.
const std::string kZhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kZhGbk = "\xD6\xD0\xCE\xC4";
const std::string kZhBig5 = "\xA4\xA4\xA4\xE5";

// One folder of torrents for the whole suite: made once, they take a few seconds.
class TorrentFiles {
  public:
    // The static object is built on the first call and destroyed at program exit, so the folder
    // outlives every test that uses it.
    static TorrentFiles& get() {
        static TorrentFiles files;
        return files;
    }
    std::string real(const std::string& name) const { return dir_.path() + "/real/torrents/" + name + ".torrent"; }
    std::string crafted(const std::string& name) const { return dir_.path() + "/crafted/" + name + ".torrent"; }
    // Reading with >> stops at white space, so a newline after the digits does no harm. A missing
    // file gives an empty string.
    std::string crafted_hash(const std::string& name) const {
        std::ifstream f(dir_.path() + "/crafted/" + name + ".sha1");
        std::string s;
        f >> s;
        return s;
    }
    const json& oracle() const { return oracle_; }
    bool ok() const { return ok_; }

  private:
    // A constructor cannot use ASSERT, so the outcome is kept in ok_ and each test's SetUp checks
    // it. The scripts and their order depend on the short-circuit &&: nothing runs after the first
    // failure, and the oracle is parsed only when all three commands succeeded.
    TorrentFiles() {
        const std::string src = std::string(NIMBERA_SOURCE_DIR) + "/tests/engine/p2p/";
        ok_ = test_util::run_status("mkdir -p " + dir_.path() + "/real " + dir_.path() + "/crafted") == 0 &&
              test_util::run_status("/usr/bin/python3 " + src + "real_torrents.py " + dir_.path() + "/real") == 0 &&
              test_util::run_status("/usr/bin/python3 " + src + "make_torrents.py " + dir_.path() + "/crafted") == 0;
        if (ok_) oracle_ = json::parse(test_util::read_text(dir_.path() + "/real/oracle.json"));
    }
    test_util::TempDir dir_{"torrent_reader"};
    json oracle_;
    bool ok_ = false;
};

// A TORRENT read the way a task reads it; null on failure (result set).
struct Loaded {
    TORRENT* t = nullptr;
    int32_t result = -1;
    // Frees the torrent on every way out of a test, including a failed ASSERT. t stays null when
    // the prescan fails, so torrent_destroy has to accept null. A copy of a filled Loaded would
    // free the same torrent twice.
    ~Loaded() { torrent_destroy(t); }
};

// Reads in two passes: the prescan finds the encoding and the title, which are set on the new
// TORRENT before the full parse. A failed prescan returns early with out->t null, while a failed
// parse leaves the torrent in place for inspection. A null selection reads the texts of all files.
// The function returns void because ASSERT_EQ needs that; the outcome travels in out->result.
void load(const std::string& path, uint32_t mode, SET* selection, Loaded* out) {
    uint32_t encoding = 99, count = 0;
    char title[512];
    // Capacity on entry, title length on return; that length is passed on to torrent_set_title.
    uint32_t title_len = sizeof(title);
    out->result = torrent_prescan(path.c_str(), mode, &encoding, &count, title, &title_len);
    if (out->result != 0) return;
    ASSERT_EQ(torrent_create(&out->t, mode, selection), 0);
    torrent_set_title(out->t, title, title_len);
    torrent_set_encoding(out->t, encoding);
    out->result = torrent_parse_file(out->t, path.c_str());
}

std::string info_hash_hex(const uint8_t* h) { return test_util::hex(h, 20); }

class TorrentReader : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(files().ok());
        // The settings come first because the reader takes its window size from them. TearDown
        // undoes the steps in reverse order.
        ASSERT_EQ(settings_init(), 0);
        ASSERT_EQ(torrent_module_init(), 0);
        ASSERT_EQ(ozr_torrent_module_init(), 0);
    }
    void TearDown() override {
        ozr_torrent_module_uninit();
        torrent_module_uninit();
        settings_uninit();
    }
    static TorrentFiles& files() { return TorrentFiles::get(); }
};

void expect_same_summary(const OZR_TORRENT_INFO* a, const OZR_TORRENT_INFO* b) {
    // Compares the whole title buffer, including the bytes after the NUL, so both readers must
    // leave the unused part the same.
    EXPECT_EQ(std::memcmp(a->title, b->title, sizeof(a->title)), 0);
    EXPECT_EQ(a->title_len, b->title_len);
    EXPECT_EQ(a->total_size, b->total_size);
    EXPECT_EQ(a->encoding, b->encoding);
    EXPECT_EQ(std::memcmp(a->info_hash, b->info_hash, 20), 0);
    // Has to stop here on a mismatch: the loop indexes both arrays by the count of the first.
    ASSERT_EQ(a->file_count, b->file_count);
    for (uint32_t i = 0; i < a->file_count; ++i) {
        const TORRENT_FILE_INFO &x = a->files[i], &y = b->files[i];
        EXPECT_EQ(x.file_index, y.file_index);
        EXPECT_EQ(std::string(x.name), std::string(y.name));
        EXPECT_EQ(std::string(x.path), std::string(y.path));
        EXPECT_EQ(x.name_len, y.name_len);
        EXPECT_EQ(x.path_len, y.path_len);
        EXPECT_EQ(x.offset, y.offset);
        EXPECT_EQ(x.size, y.size);
    }
}

// Info hash, title, files (path, size, offset), piece length and count and the
// trackers equal libtorrent's; info hash and piece count equal transmission-show's.
TEST_F(TorrentReader, RealTorrentsReadAsLibtorrentAndTransmissionReadThem) {
    // Each oracle entry holds libtorrent's view under "lt" and transmission-show's under "tr". The
    // second may be null, and its comparisons are then skipped.
    for (const auto& [name, view] : files().oracle().items()) {
        SCOPED_TRACE(name);
        const json& lt = view["lt"];
        const std::string path = files().real(name);
        OZR_TORRENT_INFO* summary = nullptr;
        ASSERT_EQ(torrent_read_summary(path.c_str(), 2, &summary), 0);
        EXPECT_EQ(info_hash_hex(summary->info_hash), lt["info_hash"].get<std::string>());
        if (!view["tr"].is_null()) {
            EXPECT_EQ(info_hash_hex(summary->info_hash), view["tr"]["info_hash"]);
        }
        EXPECT_EQ(std::string(summary->title), lt["name"].get<std::string>());
        EXPECT_EQ(summary->total_size, lt["total_size"].get<uint64_t>());
        ASSERT_EQ(summary->file_count, lt["files"].size());
        for (uint32_t i = 0; i < summary->file_count; ++i) {
            const TORRENT_FILE_INFO& f = summary->files[i];
            const json& want = lt["files"][i];
            // A path is either empty or ends with "/", so appending the name gives the full path
            // in libtorrent's form.
            EXPECT_EQ(std::string(f.path) + f.name, want["path"].get<std::string>());
            EXPECT_EQ(f.size, want["size"].get<uint64_t>());
            EXPECT_EQ(f.offset, want["offset"].get<uint64_t>());
            EXPECT_EQ(f.file_index, i);
        }
        // The download manager's instance gives the same summary.
        OZR_TORRENT_INFO* dm = nullptr;
        ASSERT_EQ(ozr_torrent_parse_file(path.c_str(), 2, &dm), 0);
        expect_same_summary(summary, dm);
        ozr_torrent_free_info(dm);

        Loaded t;
        load(path, 2, nullptr, &t);
        ASSERT_EQ(t.result, 0);
        EXPECT_EQ(torrent_get_piece_size(t.t), lt["piece_length"].get<uint32_t>());
        EXPECT_EQ(torrent_get_piece_count(t.t), lt["num_pieces"].get<uint32_t>());
        if (!view["tr"].is_null()) {
            EXPECT_EQ(torrent_get_piece_count(t.t), view["tr"]["num_pieces"]);
        }
        const char* pieces = nullptr;
        uint32_t pieces_len = 0;
        torrent_get_pieces(t.t, &pieces, &pieces_len);
        // Each piece has one 20-byte SHA-1, so the length of the hash string follows from the
        // piece count.
        EXPECT_EQ(pieces_len, 20 * torrent_get_piece_count(t.t));
        const uint8_t* hash = nullptr;
        torrent_get_info_hash(t.t, &hash);
        EXPECT_EQ(info_hash_hex(hash), lt["info_hash"].get<std::string>());
        EXPECT_EQ(torrent_get_file_num(t.t), summary->file_count);
        EXPECT_EQ(torrent_get_file_total_size(t.t), summary->total_size);
        // The comparison covers both names before the ?: applies: these two torrents hold a single
        // file and expect 0, the others expect 1.
        EXPECT_EQ(torrent_is_multi_file(t.t), name == "tr_single" || name == "mk_16m" ? 0u : 1u);
        EXPECT_GT(t.t->torrent_file_size, 0u);
        LIST* trackers = nullptr;
        torrent_get_trackers(t.t, &trackers);
        std::vector<std::string> got;
        // The list is circular around its sentinel, so the walk ends on returning there; an empty
        // list ends it at once.
        for (LIST_NODE* n = trackers->sentinel.next; n != &trackers->sentinel; n = n->next)
            got.emplace_back(static_cast<char*>(n->data));
        // libtorrent shuffles the trackers of a tier: compare the sets.
        const auto want = lt["trackers"].get<std::vector<std::string>>();
        // A multiset drops the order but keeps the number of repeats, so a tracker added twice
        // would still be noticed.
        EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()),
                  std::multiset<std::string>(want.begin(), want.end()));
        torrent_free_summary(summary);
    }
}

// The engine's window size changes nothing (the download manager's is fixed).
TEST_F(TorrentReader, EveryWindowSizeGivesTheSameSummary) {
    // The smallest window is shorter than a single 20-byte hash, so values have to be carried
    // across refills. The odd sizes 17 and 333 move the boundaries to other places in the same
    // data.
    for (int32_t window : {16, 17, 333, 4096}) {
        SCOPED_TRACE(window);
        // The module is restarted around the change so that the new setting takes effect.
        torrent_module_uninit();
        settings_set_int("bt.seed_read_max_len", window);
        ASSERT_EQ(torrent_module_init(), 0);
        for (const char* name : {"lt_many", "tr_multi", "lt_hybrid", "mk_16m"}) {
            SCOPED_TRACE(name);
            OZR_TORRENT_INFO *a = nullptr, *b = nullptr;
            ASSERT_EQ(torrent_read_summary(files().real(name).c_str(), 2, &a), 0);
            ASSERT_EQ(ozr_torrent_parse_file(files().real(name).c_str(), 2, &b), 0);
            expect_same_summary(a, b);
            torrent_free_summary(a);
            ozr_torrent_free_info(b);
        }
    }
    torrent_module_uninit();
    // One below the smallest window that works. Starting the module still succeeds and the error
    // appears at the first read, so a zero from torrent_module_init does not prove that the reader
    // is usable.
    settings_set_int("bt.seed_read_max_len", 15);
    ASSERT_EQ(torrent_module_init(), 0);
    OZR_TORRENT_INFO* info = nullptr;
    EXPECT_EQ(torrent_read_summary(files().real("mk_16m").c_str(), 2, &info), BT_ERR_NOT_READY);
    EXPECT_EQ(info, nullptr);
}

// Torrents from the tools carry UTF-8 names without an "encoding" key
// (mktorrent, libtorrent): each mode converts them from UTF-8.
TEST_F(TorrentReader, UndeclaredUtf8NamesAreConvertedByEveryMode) {
    struct Case {
        uint32_t mode;
        int32_t result;
        // What the Chinese folder and file name should look like: unchanged in mode 0, then GBK,
        // UTF-8 and Big5 for modes 1 to 3. Mode 4 accepts texts from the UTF-8 keys alone and
        // fails here.
        std::string zh;
    } cases[] = {{0, 0, kZhUtf8}, {1, 0, kZhGbk}, {2, 0, kZhUtf8}, {3, 0, kZhBig5}, {4, BT_ERR_NO_UTF8_TEXT, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        OZR_TORRENT_INFO* info = nullptr;
        ASSERT_EQ(torrent_read_summary(files().real("mk_multi").c_str(), c.mode, &info), c.result);
        if (c.result != 0) continue;
        // The field reports what the torrent declares, not what its texts turn out to be. GBK is
        // the answer for no declaration, even though these names are UTF-8.
        EXPECT_EQ(info->encoding, TORRENT_ENCODING_GBK);  // nothing declared
        ASSERT_EQ(info->file_count, 4u);
        EXPECT_EQ(std::string(info->files[3].path), "Show/" + c.zh + "/");
        EXPECT_EQ(std::string(info->files[3].name), c.zh + ".srt");
        torrent_free_summary(info);
    }
    // Within one torrent: a UTF-8 element as UTF-8, a GBK one as GBK.
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(torrent_read_summary(files().crafted("utf8_undeclared").c_str(), 2, &info), 0);
    EXPECT_EQ(std::string(info->title), kZhUtf8);
    EXPECT_EQ(std::string(info->files[0].path), kZhUtf8 + "/" + kZhUtf8 + "/");
    EXPECT_EQ(std::string(info->files[1].path), kZhUtf8 + "/" + kZhUtf8 + "/");
    torrent_free_summary(info);
    // Read again in mode 1, both kinds of element end up as GBK: the UTF-8 ones converted, the GBK
    // one kept.
    ASSERT_EQ(torrent_read_summary(files().crafted("utf8_undeclared").c_str(), 1, &info), 0);
    EXPECT_EQ(std::string(info->title), kZhGbk);
    EXPECT_EQ(std::string(info->files[1].path), kZhGbk + "/" + kZhGbk + "/");
    torrent_free_summary(info);
}

// A backslash, control characters and the characters file names may not hold
// become "_" in every title and path element; the second byte of a GBK
// character (here a backslash) stays. A pad file is marked.
TEST_F(TorrentReader, BadNameCharactersBecomeUnderscoresAndPadFilesAreMarked) {
    struct Case {
        uint32_t mode;
        // The literals are split before "c_d" because a hex escape takes every hex digit that
        // follows; unsplit, the "c" would become part of it. Modes 0 and 1 keep the two-byte GBK
        // character, whose second byte equals a backslash, and mode 2 turns it into three UTF-8
        // bytes. Replacing backslashes byte by byte would tear that character apart.
        std::string title;
    } cases[] = {{0,
                  "a_b_\x81\x5c"
                  "c_d"},
                 {1,
                  "a_b_\x81\x5c"
                  "c_d"},
                 {2,
                  "a_b_\xe4\xb9\x97"
                  "c_d"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        OZR_TORRENT_INFO* info = nullptr;
        ASSERT_EQ(torrent_read_summary(files().crafted("odd_names").c_str(), c.mode, &info), 0);
        EXPECT_EQ(std::string(info->title), c.title);
        ASSERT_EQ(info->file_count, 3u);
        EXPECT_EQ(std::string(info->files[0].name), "x_y.txt");
        // The folder starts with the cleaned title, so the title and the paths must go through the
        // same replacement.
        EXPECT_EQ(std::string(info->files[2].path), c.title + "/t_ab/");
        EXPECT_EQ(std::string(info->files[2].name), "q_.bin");
        EXPECT_EQ(info->files[0].pad, 0u);
        EXPECT_EQ(info->files[1].pad, 1u);
        EXPECT_EQ(info->files[2].pad, 0u);
        torrent_free_summary(info);
    }
}

TEST_F(TorrentReader, SelectionReadsOnlyTheSelectedTexts) {
    SET selection;
    // The set holds file indexes, ordered by the reader's own comparison function; the parse uses
    // it to decide which names and paths to keep.
    set_init(&selection, torrent_index_compare);
    uint32_t two = 2, five = 5;
    set_insert(&selection, &two);
    set_insert(&selection, &five);
    Loaded t;
    load(files().crafted("six_files"), 2, &selection, &t);
    ASSERT_EQ(t.result, 0);
    EXPECT_EQ(torrent_get_file_num(t.t), 6u);
    // 1000 + 2000 + ... + 6000: files outside the selection still count towards the total.
    EXPECT_EQ(torrent_get_file_total_size(t.t), 21000u);
    uint64_t offset = 0;
    for (uint32_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        TORRENT_FILE_INFO* f = nullptr;
        const bool selected = i == 2 || i == 5;
        // For an unselected file the call returns an error and yet hands out the record. Its
        // offset and size are valid, and its name is null, so a caller must not read the name
        // without checking the result.
        EXPECT_EQ(torrent_get_file_info(t.t, i, &f), selected ? 0 : BT_ERR_FILE_NOT_READ);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->offset, offset);
        EXPECT_EQ(f->size, 1000u * (i + 1));
        EXPECT_EQ(f->name != nullptr, selected);
        offset += f->size;
    }
    TORRENT_FILE_INFO* f = nullptr;
    // One past the last index gives a different error from a file that exists but was not read.
    EXPECT_EQ(torrent_get_file_info(t.t, 6, &f), BT_ERR_NO_SUB_FILE);
    uint64_t size = 0;
    EXPECT_EQ(torrent_get_file_size(t.t, 6, &size), BT_ERR_NO_SUB_FILE);
    // File 1 is not selected, but its size can be asked for all the same.
    ASSERT_EQ(torrent_get_file_size(t.t, 1, &size), 0);
    EXPECT_EQ(size, 2000u);

    // Copies with their capacities.
    char path[8], name[8];
    // "S/" needs 3 bytes with its NUL, so a capacity of 2 fails. The failed call stores the
    // capacity needed for each text, which lets the same variables be passed again. After success
    // they hold the lengths without the NUL: 2 + 2 = 4.
    uint32_t path_cap = 2, name_cap = 8;
    EXPECT_EQ(torrent_get_file_path_and_name(t.t, 2, path, &path_cap, name, &name_cap), 1424);
    EXPECT_EQ(path_cap, 3u);  // "S/" and its NUL
    EXPECT_EQ(name_cap, 3u);
    ASSERT_EQ(torrent_get_file_path_and_name(t.t, 2, path, &path_cap, name, &name_cap), 0);
    EXPECT_EQ(std::string(path) + name, "S/f2");
    EXPECT_EQ(path_cap + name_cap, 4u);
    char full[5];
    // "S/f5" has 4 characters and needs a fifth byte for its NUL, so 4 is refused and 5 is just
    // enough.
    uint32_t full_cap = 4;
    EXPECT_EQ(torrent_get_file_full_path(t.t, 5, full, &full_cap, &size), 1424);
    full_cap = 5;
    ASSERT_EQ(torrent_get_file_full_path(t.t, 5, full, &full_cap, &size), 0);
    EXPECT_EQ(std::string(full), "S/f5");
    EXPECT_EQ(size, 6000u);
    const char* ptr = nullptr;
    EXPECT_EQ(torrent_get_file_name_ptr(t.t, 3, &ptr), BT_ERR_FILE_NOT_READ);
    // "f5" would fit in two bytes without its NUL, which is why this must fail.
    uint32_t cap = 2;
    EXPECT_EQ(torrent_get_file_name(t.t, 5, name, &cap), 1424);
    set_clear(&selection);
}

TEST_F(TorrentReader, TrackersNodesAndEncodingsOfCraftedTorrents) {
    const std::string a = "http://127.0.0.1:1/a", b = "http://127.0.0.1:2/b", c = "udp://127.0.0.1:3/c";
    struct Case {
        const char* name;
        // The expected list in order; it is compared as a vector, so both order and repeats count
        // here.
        std::vector<std::string> trackers;
    } cases[] = {
        {"announce_split", {a, b}},         {"announce_tail", {a}},
        {"announce_list", {a, c, b, b}},  // a repeat of announce and its beginning are not added again
        {"announce_semi_first", {";" + a}}, {"multi", {"http://127.0.0.1:1/announce"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Loaded t;
        // t.result is deliberately not checked, as the parse may fail after the trackers were
        // collected. The torrent itself must exist, which the ASSERT below makes sure of.
        load(files().crafted(k.name), 2, nullptr, &t);
        // Crafted torrents without pieces still give their trackers before failing.
        LIST* list = nullptr;
        ASSERT_NE(t.t, nullptr);
        torrent_get_trackers(t.t, &list);
        std::vector<std::string> got;
        for (LIST_NODE* n = list->sentinel.next; n != &list->sentinel; n = n->next)
            got.emplace_back(static_cast<char*>(n->data));
        EXPECT_EQ(got, k.trackers);
    }
    Loaded nodes;
    load(files().crafted("nodes_mixed"), 2, nullptr, &nodes);
    ASSERT_NE(nodes.t, nullptr);
    LIST* list = nullptr;
    torrent_get_nodes(nodes.t, &list);
    ASSERT_EQ(list_size(list), 2u);  // the domain name and the malformed entries are passed over
    auto* first = static_cast<TORRENT_NODE*>(list->sentinel.next->data);
    auto* second = static_cast<TORRENT_NODE*>(list->sentinel.next->next->data);
    // The address is compared in the byte order pw_inet_addr returns, while the port is a plain
    // number.
    EXPECT_EQ(first->ip, pw_inet_addr("127.0.0.1"));
    EXPECT_EQ(first->port, 6881u);
    EXPECT_EQ(second->ip, pw_inet_addr("10.0.0.1"));
    EXPECT_EQ(second->port, 2u);
    Loaded real;
    load(files().real("lt_nodes"), 2, nullptr, &real);
    ASSERT_EQ(real.result, 0);
    // list now points into real instead of nodes; it is valid as long as that torrent lives.
    torrent_get_nodes(real.t, &list);
    EXPECT_EQ(list_size(list), 2u);

    struct Enc {
        const char* name;
        // 1 stands for UTF-8, 2 for Big5 and 0 for GBK or no usable declaration. Code page 950
        // counts as Big5, but 65001, the UTF-8 code page, does not make a torrent UTF-8.
        uint32_t encoding;
    } encodings[] = {{"enc_lower_utf8", 1}, {"enc_other", 0}, {"cp950", 2}, {"cp65001", 0},
                     {"multi", 1},          {"big5cp", 2},    {"single", 0}};
    for (const Enc& e : encodings) {
        SCOPED_TRACE(e.name);
        OZR_TORRENT_INFO* info = nullptr;
        ASSERT_EQ(torrent_read_summary(files().crafted(e.name).c_str(), 0, &info), 0);
        EXPECT_EQ(info->encoding, e.encoding);
        // The hash covers the raw bytes of the info value, so no encoding rule may change it.
        EXPECT_EQ(info_hash_hex(info->info_hash), files().crafted_hash(e.name));
        torrent_free_summary(info);
    }
    // A "name.utf-8" that is not UTF-8 falls back to "name".
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(torrent_read_summary(files().crafted("bad_name_utf8").c_str(), 1, &info), 0);
    EXPECT_EQ(std::string(info->title), kZhGbk);
    torrent_free_summary(info);
}

// What a task reads fails where a summary does not; piece counts round up.
TEST_F(TorrentReader, PiecesAndTheTasksChecks) {
    Loaded r;
    load(files().crafted("remainder"), 2, nullptr, &r);
    ASSERT_EQ(r.result, 0);
    // 2 * 16384 = 32768 leaves 7232 bytes, which form a shorter third piece.
    EXPECT_EQ(torrent_get_piece_count(r.t), 3u);  // 40000 / 16384 and a remainder
    EXPECT_EQ(torrent_is_multi_file(r.t), 0u);
    TORRENT_FILE_INFO* f = nullptr;
    ASSERT_EQ(torrent_get_file_info(r.t, 0, &f), 0);
    EXPECT_EQ(std::string(f->name), "r");
    EXPECT_EQ(std::string(f->path), "");

    struct Case {
        const char* name;
        // The two columns differ where the piece hashes are missing or too short: a task cannot
        // verify data without them, whereas a summary does not show them.
        int32_t task;  // torrent_parse_file
        int32_t summary;
    } cases[] = {
        {"no_pieces", BT_ERR_BAD_DATA, 0},
        {"pieces_short", BT_ERR_BAD_DATA, 0},
        {"length_and_files", BT_ERR_BAD_DATA, BT_ERR_BAD_DATA},
        {"info_is_list", BT_ERR_BAD_DATA, BT_ERR_BAD_DATA},
        {"files_entry_not_dict", BT_ERR_BAD_DATA, BT_ERR_BAD_DATA},
        {"gbkonly", BT_ERR_NO_UTF8_TEXT, BT_ERR_NO_UTF8_TEXT},  // mode 4
        {"does_not_exist", BT_ERR_FILE_MISSING, BT_ERR_FILE_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The GBK torrent fails only when UTF-8 keys are demanded, so it alone needs mode 4.
        const uint32_t mode = std::string(c.name) == "gbkonly" ? 4 : 2;
        Loaded t;
        load(files().crafted(c.name), mode, nullptr, &t);
        EXPECT_EQ(t.result, c.task);
        OZR_TORRENT_INFO* info = nullptr;
        EXPECT_EQ(torrent_read_summary(files().crafted(c.name).c_str(), mode, &info), c.summary);
        // Runs after failures as well, when info is null, so freeing has to accept null.
        torrent_free_summary(info);
    }
    TORRENT* t = nullptr;
    EXPECT_EQ(torrent_create(&t, 6, nullptr), BT_ERR_BAD_ENCODING_MODE);
    EXPECT_EQ(t, nullptr);
    // Mode 5 is the module's default.
    ASSERT_EQ(torrent_set_encoding_switch_mode(2), 0);
    ASSERT_EQ(torrent_create(&t, 5, nullptr), 0);
    // The default is resolved when the torrent is created: the object stores 2, not the 5 it was
    // asked for.
    EXPECT_EQ(t->switch_mode, 2u);
    torrent_destroy(t);
    // A title that does not fit the caller's buffer.
    uint32_t encoding = 0, count = 0;
    char small[4];
    uint32_t small_len = sizeof(small);
    // The title "movie.mkv" cannot fit in 4 bytes. The prescan reports this instead of cutting the
    // title.
    EXPECT_EQ(torrent_prescan(files().crafted("single").c_str(), 2, &encoding, &count, small, &small_len), 1424);
    char title[512];
    uint32_t title_len = sizeof(title);
    ASSERT_EQ(torrent_prescan(files().crafted("multi").c_str(), 2, &encoding, &count, title, &title_len), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(encoding, TORRENT_ENCODING_UTF8);
    EXPECT_EQ(std::string(title, title_len), "T");
    // The previous call left the title's length, 1, in here. Without the reset the next title
    // would be refused for lack of room.
    title_len = sizeof(title);
    ASSERT_EQ(torrent_prescan(files().crafted("single").c_str(), 2, &encoding, &count, title, &title_len), 0);
    // The prescan tells "nothing declared" by a value of its own, while a summary of the same
    // torrent reports GBK.
    EXPECT_EQ(encoding, TORRENT_ENCODING_UNDECLARED);
    EXPECT_EQ(count, 1u);
}

// A torrent of 10,000 files from libtorrent: every record in order.
TEST_F(TorrentReader, TenThousandFiles) {
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(ozr_torrent_parse_file(files().real("lt_many").c_str(), 5, &info), 0);
    ASSERT_EQ(info->file_count, 10000u);
    const json& lt = files().oracle()["lt_many"]["lt"]["files"];
    // Samples 11 records, from 0 to 9970. An offset is the sum of all sizes before it, so a wrong
    // size between two samples also shows up at the next one.
    for (uint32_t i = 0; i < 10000; i += 997) {
        EXPECT_EQ(std::string(info->files[i].path) + info->files[i].name, lt[i]["path"].get<std::string>());
        EXPECT_EQ(info->files[i].offset, lt[i]["offset"].get<uint64_t>());
    }
    ozr_torrent_free_info(info);
}

}  // namespace
