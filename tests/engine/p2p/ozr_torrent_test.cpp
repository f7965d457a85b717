/*
 * Parses torrents generated on disk and checks the summaries and error codes that come back. Each
 * test gets a temporary folder of its own, which a python3 script fills with .torrent files and
 * .sha1 hash files, and the fixture then starts the module; teardown stops the module before
 * deleting the folder. A test names a torrent, parses it under an encoding mode and compares the
 * titles, paths, offsets and hashes with literal or precomputed values. A successful parse hands
 * over a summary that the test frees with ozr_torrent_free_info, while a failed parse must leave
 * the caller's pointer null.
 */
#include "engine/p2p/ozr_torrent.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include <ftw.h>
#include <unistd.h>

#include "engine/p2p/p2p_errcode.h"

namespace {

// Gives two lowercase digits per byte, high half first, so 0xE3 becomes "e3". The result is
// compared as text with the .sha1 files, so the letter case matters.
std::string hex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Callback for nftw. ::remove deletes files and empty directories alike; a nonzero return stops
// the walk, so the first entry that cannot be deleted leaves the rest in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }

// The torrents are written by python3 (a bencode writer of its own) with
// hashlib's SHA-1 of each "info" value as the oracle for the info hash.
class OzrTorrent : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/ozr_torrent_XXXXXX";
        // mkdtemp replaces the X's in place, so the template has to be a writable array, and dir_
        // can be set only after the call.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::string cmd =
            std::string("/usr/bin/python3 ") + NIMBERA_SOURCE_DIR + "/tests/engine/p2p/make_torrents.py " + dir_;
        // Zero means that the shell ran and the script exited with success. A failed script ends
        // SetUp here, and gtest then skips the test body.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        ASSERT_EQ(ozr_torrent_module_init(), 0);
    }
    void TearDown() override {
        ozr_torrent_module_uninit();
        // FTW_DEPTH visits a folder's contents before the folder itself, which has to be empty
        // when it is removed. FTW_PHYS keeps the walk from following symbolic links out of the
        // folder. At most 8 directories are held open at a time.
        nftw(dir_.c_str(), remove_entry, 8, FTW_DEPTH | FTW_PHYS);
    }
    std::string path(const std::string& name) { return dir_ + "/" + name + ".torrent"; }
    // Takes the file's whole text, so even a trailing newline would break the comparison. A
    // missing file gives an empty string, which no 40-digit hash equals.
    std::string expected_hash(const std::string& name) {
        std::ifstream f(dir_ + "/" + name + ".sha1");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    int32_t parse(const std::string& name, uint32_t mode, OZR_TORRENT_INFO** info) {
        return ozr_torrent_parse_file(path(name).c_str(), mode, info);
    }

    std::string dir_;
};

// The same two characters in UTF-8, three bytes each, and in GBK, two bytes each. Comparing the
// raw bytes shows which encoding a mode really produced.
const std::string kZhUtf8 = "\xE4\xB8\xAD\xE6\x96\x87";
const std::string kZhGbk = "\xD6\xD0\xCE\xC4";

TEST_F(OzrTorrent, SingleFileTorrent) {
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(parse("single", 2, &info), 0);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(std::string(info->title), "movie.mkv");
    EXPECT_EQ(info->title_len, 9u);
    EXPECT_EQ(info->total_size, 20000u);
    ASSERT_EQ(info->file_count, 1u);
    EXPECT_EQ(info->encoding, TORRENT_ENCODING_GBK);  // nothing declared
    EXPECT_EQ(hex(info->info_hash, 20), expected_hash("single"));
    const TORRENT_FILE_INFO& f = info->files[0];
    EXPECT_EQ(f.file_index, 0u);
    EXPECT_EQ(std::string(f.name), "movie.mkv");
    // A single-file torrent has no folder: the title serves as the file's name and the path stays
    // empty instead of holding "movie.mkv/".
    EXPECT_EQ(std::string(f.path), "");
    EXPECT_EQ(f.path_len, 0u);
    EXPECT_EQ(f.offset, 0u);
    EXPECT_EQ(f.size, 20000u);
    EXPECT_EQ(ozr_torrent_free_info(info), 0);
}

TEST_F(OzrTorrent, MultiFileTorrentPathsOffsetsAndHash) {
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(parse("multi", 0, &info), 0);
    EXPECT_EQ(std::string(info->title), "T");
    EXPECT_EQ(info->encoding, TORRENT_ENCODING_UTF8);
    EXPECT_EQ(info->total_size, 105u);
    ASSERT_EQ(info->file_count, 3u);
    EXPECT_EQ(hex(info->info_hash, 20), expected_hash("multi"));
    // Each offset is the sum of the sizes before it: 0, then 100, then 100 + 5 = 105. The empty
    // last file therefore starts exactly at the total size. Paths begin with the title and end
    // with "/", so path + name is the full relative path.
    struct Want {
        const char* path;
        const char* name;
        uint64_t offset, size;
    } want[] = {{"T/a/b/", "c.txt", 0, 100}, {"T/", "x.avi", 100, 5}, {"T/", "empty.bin", 105, 0}};
    for (uint32_t i = 0; i < 3; ++i) {
        const TORRENT_FILE_INFO& f = info->files[i];
        EXPECT_EQ(f.file_index, i);
        EXPECT_EQ(std::string(f.path), want[i].path);
        EXPECT_EQ(f.path_len, std::string(want[i].path).size());
        EXPECT_EQ(std::string(f.name), want[i].name);
        EXPECT_EQ(f.name_len, std::string(want[i].name).size());
        EXPECT_EQ(f.offset, want[i].offset);
        EXPECT_EQ(f.size, want[i].size);
    }
    ozr_torrent_free_info(info);
}

TEST_F(OzrTorrent, EncodingModesChooseAndConvertTexts) {
    struct Case {
        const char* torrent;
        uint32_t mode;
        int32_t result;
        std::string title;
        std::string dir;  // first file's path after "<title>/"
    } cases[] = {
        {"utf8names", 0, 0, kZhGbk, kZhGbk + "/"},    // "name" / "path" as they stand
        {"utf8names", 1, 0, kZhGbk, kZhGbk + "/"},    // name.utf-8 converted to GBK
        {"utf8names", 2, 0, kZhUtf8, kZhUtf8 + "/"},  // name.utf-8 as UTF-8
        {"utf8names", 4, 0, kZhUtf8, kZhUtf8 + "/"},  // UTF-8 texts only
        {"utf8names", 5, 0, kZhGbk, kZhGbk + "/"},    // default mode 1
        {"gbkonly", 2, 0, kZhUtf8, ""},               // GBK "name" converted to UTF-8
        {"gbkonly", 4, BT_ERR_NO_UTF8_TEXT, "", ""},  // no name.utf-8
        {"gbkonly", 3, BT_ERR_GBK_TO_BIG5, "", ""},   // pair not converted
        {"big5cp", 2, 0, kZhUtf8, ""},                // codepage 950: Big5 to UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.torrent) + " mode " + std::to_string(c.mode));
        OZR_TORRENT_INFO* info = nullptr;
        // An ASSERT, because the lines below read through info, which is null after an unexpected
        // failure.
        ASSERT_EQ(parse(c.torrent, c.mode, &info), c.result);
        if (c.result != 0) {
            EXPECT_EQ(info, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(info->title), c.title);
        EXPECT_EQ(info->title_len, c.title.size());
        // An empty dir marks a case where just the title is checked.
        if (!c.dir.empty()) {
            EXPECT_EQ(std::string(info->files[0].path), c.title + "/" + c.dir);
            EXPECT_EQ(std::string(info->files[0].name), "f.txt");
        }
        ozr_torrent_free_info(info);
    }
    // Mode 0 leaves texts unconverted, yet the declared code page is still reported in the
    // encoding field.
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(parse("big5cp", 0, &info), 0);
    EXPECT_EQ(info->encoding, TORRENT_ENCODING_BIG5);
    ozr_torrent_free_info(info);
}

// An empty title or path element is named "_": no path starts with "/" or
// holds "//", and no file is left without a name.
TEST_F(OzrTorrent, EmptyTextsAreNamed) {
    // Mode 0 copies texts as they stand and mode 2 converts them, so the naming rule is checked on
    // both routes.
    for (uint32_t mode : {0u, 2u}) {
        OZR_TORRENT_INFO* info = nullptr;
        ASSERT_EQ(parse("empty_title", mode, &info), 0);
        EXPECT_EQ(std::string(info->title), "_");
        EXPECT_EQ(info->title_len, 1u);
        ASSERT_EQ(info->file_count, 2u);
        EXPECT_EQ(std::string(info->files[0].path), "_/_/");
        EXPECT_EQ(std::string(info->files[0].name), "a.txt");
        EXPECT_EQ(std::string(info->files[1].path), "_/d/");
        EXPECT_EQ(std::string(info->files[1].name), "_");
        ozr_torrent_free_info(info);
        ASSERT_EQ(parse("empty_single", mode, &info), 0);
        EXPECT_EQ(std::string(info->title), "_");
        EXPECT_EQ(std::string(info->files[0].name), "_");
        EXPECT_EQ(std::string(info->files[0].path), "");
        ozr_torrent_free_info(info);
    }
}

TEST_F(OzrTorrent, TextsCannotLeaveTheTorrentsFolder) {
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(parse("traversal", 0, &info), 0);
    EXPECT_EQ(std::string(info->title), "_");
    ASSERT_EQ(info->file_count, 2u);
    // No ".." element and no leading "/" survives; "_" stands in their place. Dots inside a longer
    // element, as in "a_.._.._b", may stay, because just a whole ".." element climbs to the parent
    // folder.
    EXPECT_EQ(std::string(info->files[0].path), "_/_/_/etc/");
    EXPECT_EQ(std::string(info->files[0].name), "passwd");
    EXPECT_EQ(std::string(info->files[1].path), "_/a_.._.._b/");
    EXPECT_EQ(std::string(info->files[1].name), "_");
    ozr_torrent_free_info(info);
}

TEST_F(OzrTorrent, LongTitleIsCutTo503Bytes) {
    OZR_TORRENT_INFO* info = nullptr;
    ASSERT_EQ(parse("long_title", 0, &info), 0);
    EXPECT_EQ(info->title_len, 503u);
    EXPECT_EQ(std::string(info->title), std::string(503, 't'));
    // The first file's name is held to the same 503-byte limit as the title.
    EXPECT_EQ(info->files[0].name_len, 503u);
    ozr_torrent_free_info(info);
}

// Every byte-level damage of a real torrent gives either a summary or an
// error code; nothing is read out of bounds (the suite runs under ASan).
TEST_F(OzrTorrent, DamagedTorrentsNeverCrash) {
    std::ifstream in(path("multi"), std::ios::binary);
    std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(good.empty());
    // A fixed seed repeats the same damage on every run, so a failing round can be reproduced.
    uint32_t seed = 12345;
    auto next = [&seed]() {
        // Linear congruential step; the unsigned multiplication wraps by definition. Bits 16 to 30
        // are returned, a value from 0 to 32767, because the low bits of such a generator repeat
        // with short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7FFF;
    };
    const char noise[] = "0123456789ilde:-";
    std::string damaged_path = dir_ + "/damaged.torrent";
    for (int round = 0; round < 300; ++round) {
        std::string bad = good;
        int edits = 1 + static_cast<int>(next() % 4);
        for (int e = 0; e < edits; ++e) {
            // The remainder needs a non-empty string. The check at the end of each edit keeps that
            // true for the next one.
            size_t at = next() % bad.size();
            switch (next() % 3) {
                case 0:
                    // sizeof counts the closing NUL, so 17 - 1 leaves the 16 characters to pick
                    // from. They are the ones bencode is built of, which makes damaged lengths and
                    // nesting likelier than random bytes would.
                    bad[at] = noise[next() % (sizeof(noise) - 1)];
                    break;
                case 1:
                    // Removes 1 to 8 bytes; erase stops at the end of the string, and at is always
                    // below its size, so it cannot throw.
                    bad.erase(at, 1 + next() % 8);
                    break;
                default:
                    bad = bad.substr(0, at);
                    break;
            }
            if (bad.empty()) bad = "d";
        }
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the parser opens it.
        std::ofstream(damaged_path, std::ios::binary | std::ios::trunc) << bad;
        OZR_TORRENT_INFO* info = nullptr;
        int32_t ret = ozr_torrent_parse_file(damaged_path.c_str(), 0, &info);
        if (ret == 0) {
            ASSERT_NE(info, nullptr);
            // Damage may change the sizes and still parse. Whatever is accepted has to be
            // consistent: the file sizes add up to total_size.
            uint64_t sum = 0;
            for (uint32_t i = 0; i < info->file_count; ++i) sum += info->files[i].size;
            EXPECT_EQ(sum, info->total_size);
            ozr_torrent_free_info(info);
        } else {
            EXPECT_EQ(info, nullptr);
        }
    }
}

TEST_F(OzrTorrent, OversizedFileIsRefusedBeforeReading) {
    std::string big = dir_ + "/big.torrent";
    FILE* f = std::fopen(big.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(ftruncate(fileno(f), 65ll * 1024 * 1024), 0);  // sparse
    std::fclose(f);
    OZR_TORRENT_INFO* info = nullptr;
    // The file holds nothing but zero bytes, which is no bencode. Getting the size error instead
    // of BT_ERR_BAD_DATA shows that the size is judged before the contents.
    EXPECT_EQ(ozr_torrent_parse_file(big.c_str(), 2, &info), BT_ERR_FILE_TOO_BIG);
    EXPECT_EQ(info, nullptr);
}

TEST_F(OzrTorrent, DefaultModeAndModeChecks) {
    EXPECT_EQ(ozr_torrent_set_encoding_mode(6), BT_ERR_BAD_ENCODING_MODE);
    ASSERT_EQ(ozr_torrent_set_encoding_mode(2), 0);
    OZR_TORRENT_INFO* info = nullptr;
    // Mode 5 stands for the module's default, just set to 2, so the title comes back in UTF-8.
    ASSERT_EQ(parse("utf8names", 5, &info), 0);
    EXPECT_EQ(std::string(info->title), kZhUtf8);
    ozr_torrent_free_info(info);
    EXPECT_EQ(parse("single", 6, &info), BT_ERR_BAD_ENCODING_MODE);
    EXPECT_EQ(info, nullptr);
    // A null path and a null output pointer are both refused with 1624, whereas freeing a null
    // summary counts as success.
    EXPECT_EQ(ozr_torrent_parse_file(nullptr, 2, &info), 1624);
    EXPECT_EQ(ozr_torrent_parse_file(path("single").c_str(), 2, nullptr), 1624);
    EXPECT_EQ(ozr_torrent_free_info(nullptr), 0);
}

TEST_F(OzrTorrent, ReadingOutsideInitIsRefused) {
    ozr_torrent_module_uninit();
    // Starts as a non-null pointer that is no summary, so the check below proves that the refused
    // call cleared it.
    OZR_TORRENT_INFO* info = reinterpret_cast<OZR_TORRENT_INFO*>(this);
    EXPECT_EQ(parse("single", 2, &info), BT_ERR_NOT_READY);
    EXPECT_EQ(info, nullptr);
    // Shows that the module can be started again, and leaves it running for the uninit in
    // TearDown.
    ASSERT_EQ(ozr_torrent_module_init(), 0);
    ASSERT_EQ(parse("single", 2, &info), 0);
    ozr_torrent_free_info(info);
}

TEST_F(OzrTorrent, MalformedTorrentsGiveAnErrorCode) {
    struct Case {
        const char* name;
        int32_t result;
    } cases[] = {
        {"truncated", BT_ERR_BAD_DATA},         {"empty", BT_ERR_BAD_DATA},
        {"info_is_list", BT_ERR_BAD_DATA},      {"top_is_list", BT_ERR_BAD_DATA},
        {"no_info", BT_ERR_BAD_DATA},           {"no_piece_length", BT_ERR_BAD_DATA},
        {"no_name", BT_ERR_BAD_DATA},           {"length_is_string", BT_ERR_BAD_DATA},
        {"path_element_int", BT_ERR_BAD_DATA},  {"files_entry_not_dict", BT_ERR_BAD_DATA},
        {"empty_path", BT_ERR_BAD_DATA},        {"length_beyond_64_bits", BT_ERR_BAD_DATA},
        {"total_overflow", BT_ERR_BAD_DATA},    {"huge_string_length", BT_ERR_BAD_DATA},
        {"string_past_end", BT_ERR_BAD_DATA},   {"deep_nesting", BT_ERR_BAD_DATA},
        {"deep_unterminated", BT_ERR_BAD_DATA}, {"garbage", BT_ERR_BAD_DATA},
        {"non_string_key", BT_ERR_BAD_DATA},    {"does_not_exist", BT_ERR_FILE_MISSING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OZR_TORRENT_INFO* info = nullptr;
        // EXPECT instead of ASSERT lets the remaining cases run after a mismatch.
        EXPECT_EQ(parse(c.name, 2, &info), c.result);
        EXPECT_EQ(info, nullptr);
    }
    // Directory elements that leave no room for their "/" in the 512-byte directory text.
    OZR_TORRENT_INFO* info = nullptr;
    EXPECT_EQ(parse("dir_too_long", 0, &info), 1424);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(parse("dir_too_long", 2, &info), 1424);  // ASCII is read as UTF-8: copied, then no room
    EXPECT_EQ(info, nullptr);
}

}  // namespace
