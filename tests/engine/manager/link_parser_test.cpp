// Link classification, names and resource records of the download manager.
#include "engine/manager/link_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/manager/ozr_errcode.h"

namespace {

// Pins down how link text is read: which class a link gets, which file name it yields, and what
// resource record and duplicate key come out of it. Classification and the decoding of kelvash,
// magnet and ed2k text are tested on their own first; link_to_resource, which joins class, name,
// size and key, is tested on top of them. The extension table picked by
// link_select_extension_table belongs to the whole process and outlives a test, so tests whose
// results hang on extensions select a product first. The test that needs no table at all runs its
// checks in a child process.
constexpr const char* kHexHash = "0123456789abcdef0123456789abcdef01234567";
// Base32 packs 5 bits per character, so 32 characters hold the same 160 bits as the 40 hex digits
// above. Tests rely on the two spellings being equal, so change them together.
constexpr const char* kB32Hash = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";  // the same 20 bytes
// base64 of "AA" + link + "ZZ".
constexpr const char* kKelvashUrl = "kelvash://QUFodHRwOi8vZXhhbXBsZS5pbnZhbGlkL21vdmllcy9maWxtLm1rdlpa";
// The framed text is 28 + 4 = 32 bytes, which leaves two bytes in the last base64 group and so
// needs one "=". The link above frames to 42 bytes, a multiple of three, and has no padding; the
// pair covers both endings.
constexpr const char* kKelvashPadded = "kelvash://QUFodHRwOi8vZXhhbXBsZS5pbnZhbGlkL2EubXA0Wlo=";
constexpr const char* kKelvashEd2k =
    "kelvash://QUFlZDJrOi8vfGZpbGV8bmFtZS5hdml8MTIzNDV8MDEyMzQ1Njc4OUFCQ0RFRjAxMjM0NTY3ODlBQkNERUZ8L1pa";

// One row of the classification table. The product is part of the row because the same text can
// change class with it: "song.mp3" is a name file for product 1 and nothing for product 39.
struct ClassCase {
    uint32_t product;  // 0: no product set
    const char* link;
    int32_t cls;
};

TEST(LinkParser, ClassifiesEveryFormAgainstTheTables) {
    // These strings must stay alive as long as the table below, since its rows hold only their
    // c_str() pointers. They are built from the site constants, so the rows follow when a constant
    // changes.
    const std::string torrent_page = std::string(LINK_SITE_TORRENT_PAGE_PREFIX) + "12345";
    const std::string ostrel = std::string("http://") + LINK_SITE_OSTREL_DOWNLOAD_HOST + "/get?x=1";
    const std::string send = std::string("http://node7") + LINK_SITE_OSTREL_SEND_HOST_SUFFIX + "/f";
    const ClassCase cases[] = {
        {1, "HTTP://EXAMPLE.INVALID/MOVIE.MP4", LINK_CLASS_HTTP_FILE},
        {1, "http://example.invalid/movie.mp4x", LINK_CLASS_NONE},
        {1, "http://example.invalid/movie.mp4?t=1", LINK_CLASS_HTTP_FILE},
        {1, "http://example.invalid/movie.mp4/", LINK_CLASS_HTTP_FILE},
        {1, "https://example.invalid/movie.mp4", LINK_CLASS_NAME_FILE},
        {1, "http://example.invalid/a.torrent", LINK_CLASS_TORRENT_URL},
        {1, "movie.torrent", LINK_CLASS_NAME_TORRENT},
        {1, "song.mp3", LINK_CLASS_NAME_FILE},
        {39, "song.mp3", LINK_CLASS_NONE},
        {48, "http://example.invalid/a.rmvb", LINK_CLASS_HTTP_FILE},
        {1, "http://example.invalid/tune.mp3pro", LINK_CLASS_HTTP_FILE},
        {1, "http://example.invalid/report.docx", LINK_CLASS_HTTP_FILE},
        {1, "http://example.invalid/sheet.XLSX?dl=1", LINK_CLASS_HTTP_FILE},
        {1, "http://example.invalid/list.m3u8", LINK_CLASS_NONE},
        {1, "http://example.invalid/page.html", LINK_CLASS_NONE},
        {1, "http://example.invalid/noext", LINK_CLASS_NONE},
        {1, "FTP://example.invalid/x", LINK_CLASS_FTP},
        {1, "sftp://example.invalid/x", LINK_CLASS_NONE},  // no FTP URL: another scheme
        {1, "sftp://example.invalid/movie.mp4", LINK_CLASS_NAME_FILE},
        {1, kKelvashUrl, LINK_CLASS_KELVASH},
        {1, "ed2k://|file|a.avi|1|0123456789ABCDEF0123456789ABCDEF|/", LINK_CLASS_ED2K},
        {1, "Magnet:?xt=urn:btih:abc", LINK_CLASS_MAGNET},
        {1, "bt://0123456789abcdef0123456789abcdef01234567", LINK_CLASS_NONE},
        {1, "http://example.invalid/get?a=1&fid=2&threshold=3&tid=4", LINK_CLASS_HTTP_FILE},
        {1, torrent_page.c_str(), LINK_CLASS_TORRENT_URL},
        {1, ostrel.c_str(), LINK_CLASS_HTTP_FILE},
        {1, send.c_str(), LINK_CLASS_HTTP_FILE},
        {1, "", LINK_CLASS_NONE},
    };
    for (const ClassCase& c : cases) {
        // Selected again for each row because the choice sticks: without this, the rows after the
        // product 39 one would be judged by that product's table.
        link_select_extension_table(c.product);
        EXPECT_EQ(link_classify(c.link), c.cls) << c.product << " " << c.link;
    }
    EXPECT_EQ(link_classify(nullptr), LINK_CLASS_NONE);
}

// Pins the return value of the table selection, 1 for products 39 and 49 and 0 for 40, and then
// the yes/no question built on link classes. The links asked about here do not hang on which
// product came last: one is too short, one is known by its scheme, and a page is no download for
// product 1 either.
TEST(LinkParser, TableSelectionAndDownloadableLinks) {
    EXPECT_EQ(link_select_extension_table(39), 1);
    EXPECT_EQ(link_select_extension_table(49), 1);
    EXPECT_EQ(link_select_extension_table(40), 0);
    EXPECT_EQ(link_is_downloadable("a.mp4"), 0);  // under 9 characters
    // Exactly 9 characters, so it sits on the lower limit that the 5 characters of "a.mp4" miss.
    EXPECT_EQ(link_is_downloadable("ftp://h/x"), 1);
    EXPECT_EQ(link_is_downloadable("http://example.invalid/a.html"), 0);
}

// The extension is matched without regard to case and with or without its leading dot, as ".MKV"
// and "zip" show. FILE_KIND_OTHER covers both known types without a kind of their own, such as
// ".iso", and unknown ones, so it cannot be used to tell whether an extension is known.
TEST(LinkParser, FileKindsByExtension) {
    const struct {
        const char* ext;
        FILE_KIND kind;
    } cases[] = {
        {".MKV", FILE_KIND_VIDEO},  {".dat", FILE_KIND_VIDEO},     {".mp3", FILE_KIND_AUDIO},
        {".7z", FILE_KIND_ARCHIVE}, {".pptx", FILE_KIND_DOCUMENT}, {".apk", FILE_KIND_APPLICATION},
        {".iso", FILE_KIND_OTHER},  {".torrent", FILE_KIND_OTHER}, {".xyz", FILE_KIND_OTHER},
        {"zip", FILE_KIND_ARCHIVE},
    };
    for (const auto& c : cases) EXPECT_EQ(file_kind_by_extension(c.ext), c.kind) << c.ext;
}

// Decodes the base64 part alone, without stripping the two framing characters at each end, so
// "QUFCWlo=" gives all of "AABZZ". Padding may be missing or incomplete, but where "=" appears it
// must be at the end and belong there. An empty payload succeeds and still has to leave a
// terminated empty string.
TEST(LinkParser, KelvashPayloadDecoding) {
    const struct {
        const char* payload;
        int32_t status;
        const char* text;
    } cases[] = {
        {"QUFCWlo=", 0, "AABZZ"},  // padded
        {"QUFCWlo", 0, "AABZZ"},   // padding left out
        {"QUFCWg==", 0, "AABZ"},
        {"QUFCWg", 0, "AABZ"},
        {"QUFCWg=", 0, "AABZ"},  // one "=" of two
        {"QUFCW", -1, ""},       // a quantum of one character
        {"QUFC=lo=", -1, ""},    // "=" inside
        {"QUFCWlo===", -1, ""},  // three "="
        {"QUFC==", -1, ""},      // padding where none is due
        {"QUF*Wlo=", -1, ""},    // outside the alphabet
        {"", 0, ""},
    };
    for (const auto& c : cases) {
        char out[1024];
        // The length is passed separately from the text, which lets the last two checks below
        // decode a prefix of a longer string.
        EXPECT_EQ(kelvash_decode_payload(c.payload, static_cast<uint32_t>(std::strlen(c.payload)), out), c.status)
            << c.payload;
        // The output is compared only on success; what a failed decode leaves in the buffer is not
        // pinned down.
        if (c.status == 0) {
            EXPECT_STREQ(out, c.text) << c.payload;
        }
    }
    std::string huge(1021, 'Q');
    char out[1024];
    // 1021 characters are 255 groups of four with one left over, which is refused. The first 1020
    // of the same string decode to 255 * 3 = 765 bytes, which fit the 1024 byte buffer.
    EXPECT_EQ(kelvash_decode_payload(huge.c_str(), 1021, out), -1);
    EXPECT_EQ(kelvash_decode_payload(huge.c_str(), 1020, out), 0);
}

TEST(LinkParser, MagnetLinks) {
    uint8_t hash[20];
    uint8_t expect[20] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23,
                          0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67};
    char name[512];
    // Starts at a value that none of the links carries, so a size that was never written shows up.
    uint64_t size = 7;

    // The happy path with every part present: the hash becomes 20 raw bytes, "xl" the size, and
    // "%20" in the name a space. The trailing "tr" must end the name and otherwise be ignored.
    std::string hex = std::string("magnet:?xt=urn:btih:") + kHexHash + "&xl=1048576&dn=My%20Movie.mkv&tr=x";
    EXPECT_EQ(ozr_parse_magnet(hex.c_str(), hash, name, &size), 0);
    EXPECT_EQ(0, std::memcmp(hash, expect, 20));
    EXPECT_STREQ(name, "My Movie.mkv");
    EXPECT_EQ(size, 1048576u);

    std::string b32 = std::string("magnet:?xt=urn:btih:") + kB32Hash;
    EXPECT_EQ(ozr_parse_magnet(b32.c_str(), hash, name, &size), 0);
    EXPECT_EQ(0, std::memcmp(hash, expect, 20));
    EXPECT_STREQ(name, kB32Hash);  // no "dn=": the hash text
    // The size still held 1048576 from the call before, so a link without "xl" has to reset it to
    // 0 and not merely leave it alone.
    EXPECT_EQ(size, 0u);

    std::string no_dn = std::string("magnet:?xt=urn:btih:") + kHexHash + "&xl=12";
    EXPECT_EQ(ozr_parse_magnet(no_dn.c_str(), hash, name, &size), 0);
    EXPECT_STREQ(name, kHexHash);
    EXPECT_EQ(size, 12u);

    // A size with trailing letters is an error only while the link has no "dn". Adding a name to
    // the same link makes it succeed, so a change to the size check must keep the two cases apart.
    std::string bad_xl = std::string("magnet:?xt=urn:btih:") + kHexHash + "&xl=12k";
    EXPECT_EQ(ozr_parse_magnet(bad_xl.c_str(), hash, name, &size), ERR_INVALID_ARGUMENT);
    std::string bad_xl_dn = bad_xl + "&dn=a.mkv";
    EXPECT_EQ(ozr_parse_magnet(bad_xl_dn.c_str(), hash, name, &size), 0);
    EXPECT_STREQ(name, "a.mkv");

    // Only the "btih" form is accepted, and a display name does not make up for another hash type.
    // The next link has 20 hex digits where 40 are due.
    EXPECT_EQ(ozr_parse_magnet("magnet:?xt=urn:sha1:abc&dn=x", hash, name, &size), OZR_ERR_INVALID_URL);
    EXPECT_EQ(ozr_parse_magnet("magnet:?xt=urn:btih:0123456789abcdef0123&dn=x", hash, name, &size),
              OZR_ERR_INVALID_URL);  // truncated hash text
    // Characters outside both the hex and the base32 alphabet are reported as plain -1, not with
    // the status used for a wrong form.
    EXPECT_EQ(ozr_parse_magnet("magnet:?xt=urn:btih:!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!", hash, name, &size), -1);

    // A GBK display name comes out as UTF-8.
    std::string gbk = std::string("magnet:?xt=urn:btih:") + kHexHash + "&dn=%C4%E3%BA%C3%CA%C0%BD%E7.mkv";
    // The size pointer may be null when the caller does not want the size. The name takes two
    // steps: the escapes become raw bytes, then the byte pairs are converted, C4 E3 being the
    // first character.
    EXPECT_EQ(ozr_parse_magnet(gbk.c_str(), hash, name, nullptr), 0);
    EXPECT_STREQ(name, "你好世界.mkv");
}

// Gives one entry point links of each scheme and compares the name, or null where none can be had.
// Names arrive unescaped and in UTF-8, whatever the link's own encoding. The returned pointer is
// read before the next call and is not freed here.
TEST(LinkParser, FileNamesOfLinks) {
    link_select_extension_table(1);
    // 20 + 40 + 12 + 4 + 1100 + 5 = 1181 characters, more than a 1024 byte buffer holds. The name
    // stands before the long part and must still be found.
    const std::string magnet_long =
        std::string("magnet:?xt=urn:btih:") + kHexHash + "&dn=long.mkv&tr=" + std::string(1100, 'x') + "&tr=y";
    const struct {
        const char* link;
        const char* name;  // null: no name
    } cases[] = {
        {"http://example.invalid/dir/film.mp4", "film.mp4"},
        {"http://example.invalid/dir/My%20Film.mp4?x=1", "My Film.mp4"},
        {"http://example.invalid/%C4%E3%BA%C3%CA%C0%BD%E7.mp4", "你好世界.mp4"},  // GBK
        {"http://example.invalid/%B3%6F%AC%4F%A4%40%AD%D3%B4%FA%B8%D5%BC%76%A4%F9.mp4",
         "這是一個測試影片.mp4"},  // Big5
        {"ftp://example.invalid/pub/tool.zip", "tool.zip"},
        {"ed2k://|file|name.avi|12345|0123456789ABCDEF0123456789ABCDEF|/", "name.avi"},
        {"ed2k://%7cfile%7cname.avi%7c12345%7c0123456789ABCDEF0123456789ABCDEF%7c/", "name.avi"},
        {"ed2k://%7Cfile%7CMy%20Song.mp3%7C1%7C0123456789ABCDEF0123456789ABCDEF%7C/", "My Song.mp3"},
        {"ed2k://|file|name.avi", nullptr},  // truncated: no bar after the name
        {"ed2k://|file||1|/", nullptr},      // empty name
        {kKelvashUrl, "film.mkv"},
        {kKelvashPadded, "a.mp4"},
        {kKelvashEd2k, "name.avi"},
        {"kelvash://QUF*", nullptr},  // not base64
        {"kelvash://QUE=", nullptr},  // too short for its framing
        {magnet_long.c_str(), "long.mkv"},
        {"magnet:?xt=urn:btih:short&dn=x.mkv", nullptr},
        {"http://a", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = link_file_name(c.link, static_cast<uint32_t>(std::strlen(c.link)));
        if (c.name == nullptr)
            EXPECT_EQ(got, nullptr) << c.link;
        else
            EXPECT_STREQ(got, c.name) << c.link;
    }
    EXPECT_STREQ(ed2k_link_file_name("ed2k://%7cfile%7cname.avi%7c1%7c0123456789ABCDEF0123456789ABCDEF%7c/"),
                 "name.avi");
    // The length claims 10 characters, so the pointer itself has to be checked before anything is
    // read.
    EXPECT_EQ(link_file_name(nullptr, 10), nullptr);
}

// Each three character escape, in either case, shrinks to one bar, so the text only gets shorter:
// 22 characters become 16 here. The link is a char array and not a literal because it is rewritten
// where it stands.
TEST(LinkParser, UnescapesEd2kSeparatorsInPlace) {
    char link[] = "ed2k://%7cfile%7Cx%7Cy";
    EXPECT_EQ(ozr_unescape_ed2k_separators(link), 0);
    EXPECT_STREQ(link, "ed2k://|file|x|y");
}

// Follows a link into a full record plus the duplicate key, with the class first passed in by the
// caller and then possibly corrected. For a plain URL the key and the record's id are equal; for a
// magnet they differ, because the key comes from the info hash and the id from the link text.
TEST(LinkParser, ResourceRecordsOfUrlsAndMagnets) {
    link_select_extension_table(1);
    DETECT_RESOURCE r;
    uint32_t key = 0;
    const char* url = "http://example.invalid/music/track%2001.mp3";
    ASSERT_EQ(link_to_resource(url, LINK_CLASS_HTTP_FILE, &r, &key), 0);
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_HTTP_FILE));
    EXPECT_EQ(r.file_kind, static_cast<uint32_t>(FILE_KIND_AUDIO));
    EXPECT_STREQ(r.name, "track 01.mp3");
    // The record's name is unescaped but its URL stays as given, with "%20" intact.
    EXPECT_STREQ(r.url, url);
    EXPECT_EQ(r.resource_id, key);
    EXPECT_NE(key, 0u);
    // The key stays below 2^31 and is not 0 for this link, so its top bit is clear.
    EXPECT_LT(key, 0x80000000u);

    // The caller said HTTP file, but the extension wins, in any case of letters, and turns the
    // class into a torrent URL.
    ASSERT_EQ(link_to_resource("http://example.invalid/x/A.TORRENT", LINK_CLASS_HTTP_FILE, &r, &key), 0);
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_TORRENT_URL));

    const std::string page = std::string(LINK_SITE_TORRENT_PAGE_PREFIX) + "987.php";
    ASSERT_EQ(link_to_resource(page.c_str(), LINK_CLASS_TORRENT_URL, &r, &key), 0);
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_TORRENT_URL));
    EXPECT_NE(std::strstr(r.name, ".torrent"), nullptr);
    // The page number becomes the start of the name, "987.php" giving "987_", and ".torrent" must
    // appear in it. What stands between them is left open.
    EXPECT_EQ(std::strncmp(r.name, "987_", 4), 0) << r.name;

    // A "kelvash://" link keeps its own text and class; the name is its URL's.
    ASSERT_EQ(link_to_resource(kKelvashUrl, LINK_CLASS_KELVASH, &r, &key), 0);
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_KELVASH));
    EXPECT_STREQ(r.name, "film.mkv");
    EXPECT_STREQ(r.url, kKelvashUrl);
    EXPECT_EQ(r.file_kind, static_cast<uint32_t>(FILE_KIND_VIDEO));
    EXPECT_EQ(link_to_resource("kelvash://QUF*", LINK_CLASS_KELVASH, &r, &key), OZR_ERR_INVALID_URL);

    // The same info hash in hex and base32 gives the same duplicate key.
    uint32_t k1 = 0, k2 = 0;
    std::string m1 = std::string("magnet:?xt=urn:btih:") + kHexHash + "&dn=clip.avi&xl=99";
    std::string m2 = std::string("magnet:?xt=urn:btih:") + kB32Hash;
    ASSERT_EQ(link_to_resource(m1.c_str(), LINK_CLASS_MAGNET, &r, &k1), 0);
    EXPECT_STREQ(r.name, "clip.avi");
    EXPECT_EQ(r.file_size, 99u);
    EXPECT_EQ(r.file_kind, static_cast<uint32_t>(FILE_KIND_VIDEO));
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_MAGNET));
    ASSERT_EQ(link_to_resource(m2.c_str(), LINK_CLASS_MAGNET, &r, &k2), 0);
    EXPECT_EQ(k1, k2);
    // The record still holds the base32 link here, since the second call overwrote the first one's
    // result.
    EXPECT_NE(r.resource_id, k2);  // the record's id is the link's own hash

    EXPECT_EQ(link_to_resource("magnet:?dn=x", LINK_CLASS_MAGNET, &r, &key), OZR_ERR_INVALID_URL);
    // A bare file name can be classified but has nothing to download from, so it gets no record.
    EXPECT_EQ(link_to_resource("song.mp3", LINK_CLASS_NAME_FILE, &r, &key), OZR_ERR_INVALID_URL);
    EXPECT_EQ(link_to_resource(std::string(1024, 'h').c_str(), LINK_CLASS_HTTP_FILE, &r, &key), OZR_ERR_INVALID_URL);
}

}  // namespace

// The extension table is process state: checked in a fresh process.
TEST(LinkParser, NoExtensionKnownBeforeAProductIsSet) {
    // The "threadsafe" style runs the test binary again for the child and goes straight to this
    // test. A plain fork would inherit the table that earlier tests selected, and the check would
    // fail.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Without a table, names and HTTP files cannot be recognised, not even "movie.torrent", while
    // FTP needs only its scheme. The child reports through its exit code, and _Exit leaves without
    // running exit handlers or static destructors.
    EXPECT_EXIT(
        {
            const bool ok = link_classify("http://example.invalid/a.avi") == LINK_CLASS_NONE &&
                            link_classify("ftp://example.invalid/x") == LINK_CLASS_FTP &&
                            link_classify("movie.torrent") == LINK_CLASS_NONE;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// An ed2k link carries size and hash in its own text, so the record can be filled from the link
// alone.
TEST(LinkParser, ResourceRecordsOfEd2kLinks) {
    link_select_extension_table(1);
    DETECT_RESOURCE r;
    uint32_t key = 0, key2 = 0;
    const char* link = "ed2k://|file|My%20Clip.avi|12345|0123456789ABCDEF0123456789ABCDEF|/";
    int32_t ret = link_to_resource(link, LINK_CLASS_ED2K, &r, &key);
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_ED2K));
    EXPECT_STREQ(r.name, "My Clip.avi");
    EXPECT_EQ(r.file_size, 12345u);
    EXPECT_EQ(r.file_kind, static_cast<uint32_t>(FILE_KIND_VIDEO));
    EXPECT_STREQ(r.url, link);
    // Wrapped in "kelvash://", the same file: class 3, the ed2k link as URL, the same key.
    ASSERT_EQ(link_to_resource(kKelvashEd2k, LINK_CLASS_KELVASH, &r, &key2), 0);
    EXPECT_EQ(r.link_class, static_cast<uint32_t>(LINK_CLASS_ED2K));
    EXPECT_STREQ(r.url, "ed2k://|file|name.avi|12345|0123456789ABCDEF0123456789ABCDEF|/");
    // The two links name the file differently, "My Clip.avi" and "name.avi", but share size and
    // hash. Equal keys therefore mean that the name has no part in finding duplicates.
    EXPECT_EQ(key, key2);
    // A size of 0 is refused even though the rest of the link is well formed.
    EXPECT_NE(link_to_resource("ed2k://|file|x.avi|0|0123456789ABCDEF0123456789ABCDEF|/", LINK_CLASS_ED2K, &r, &key),
              0);
}

// A class given by the caller that does not match the text (kelvash for a
// link shorter than "kelvash://") is refused without reading past the text.
TEST(LinkParser, KelvashClassOnAShortLinkIsRefused) {
    for (const char* text : {"fexamp[\x03\x04", "http://a", "kelvash:/"}) {
        std::vector<char> exact(text, text + std::strlen(text) + 1);  // no slack after the terminator
        DETECT_RESOURCE r;
        // Starts at 1 so that the check below proves a refused link sets the key to 0.
        uint32_t key = 1;
        EXPECT_EQ(link_to_resource(exact.data(), LINK_CLASS_KELVASH, &r, &key), OZR_ERR_INVALID_URL) << text;
        EXPECT_EQ(key, 0u);
    }
}
