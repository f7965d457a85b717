// The application's kits: tables of file types, icons, open limits, times and
// versions; digests and encodings checked against independent tools (openssl,
// Python's base64, a Python MurmurHash64A written from the algorithm).
#include "core/QECommonKits_FZ.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/FZDeviceData.h"
#include "core/QECommonKits_FZ_test_hooks.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"

namespace K = QECommonKits_FZ;

namespace {

// Exercises the QECommonKits_FZ helpers with fixed inputs, comparing each result with a literal or
// with what an outside program prints at run time. Table tests name the failing input in the
// message and go on to the next row. The tests with an outside program hand the input over as hex,
// as a file or inside the script, capture standard output and parse it. Two pieces of shared state
// are changed: the helpers' clock, which a fixture sets and clears, and the device model held by
// the shared FZDeviceData object.
const std::string kPython = "/usr/bin/python3";

// The environment variable wins over the path compiled in through the macro, so a built test can
// be pointed at another source tree when it looks for the Python script.
std::string sourceDir() {
    const char* env = std::getenv("NIMBERA_SOURCE_DIR");
    return env != nullptr ? env : NIMBERA_SOURCE_DIR;
}

// Strips only line ends, which command-line tools add after their answer; spaces stay. For empty
// base64 input Python prints a bare newline, which becomes the expected "".
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::vector<uint8_t> bytesOf(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(FileTypeTest, CodesOfNames) {
    struct Row {
        const char* name;
        int code;
    };
    // Only the text after the last dot counts, in either case: "backup.tar.gz" is judged by "gz"
    // and gives 18. No dot, or nothing after it, gives 999, while an extension outside the table
    // gives 0. ".hidden" gives 0 as well, because its leading dot makes "hidden" the extension.
    const Row rows[] = {
        {"movie.MKV", 7}, {"backup.tar.gz", 18}, {"README", 999}, {"trailing.", 999}, {"", 999},      {"photo.heic", 0},
        {"song.mp2", 5},  {"clip.m2p", 7},       {"show.qm", 7},  {"old.xv", 7},      {"a.txt", 1},   {"page.HTM", 2},
        {"p.jpeg", 3},    {"p.psd", 4},          {"v.vqf", 6},    {"f.swf", 8},       {"d.pdf", 9},   {"d.docx", 11},
        {"s.xlsx", 13},   {"s.pptx", 15},        {"z.rar", 17},   {"i.iso", 18},      {"a.apk", 19},  {"m.msi", 20},
        {"t.ts", 7},      {"w.wma", 5},          {"w.wmv", 7},    {"m.mpga", 8},      {".hidden", 0}, {"x.avi", 7},
    };
    for (const Row& row : rows) EXPECT_EQ(K::getFileTypeFromName(row.name), row.code) << row.name;
}

TEST(FileTypeTest, IconsAndOpenability) {
    struct Row {
        int code;
        const char* icon;
        bool opens;
    };
    // Two neighbouring codes share an icon, but at most the odd one opens: 9 opens and 10 does
    // not, though both show the pdf icon. Codes outside 1 to 20 get the unknown icon and never
    // open here.
    const Row rows[] = {
        {1, "fileicon_txt", true},      {2, "fileicon_txt", false},     {3, "fileicon_pic", true},
        {4, "fileicon_pic", false},     {5, "fileicon_music", false},   {6, "fileicon_music", false},
        {7, "fileicon_mov", false},     {8, "fileicon_mov", false},     {9, "fileicon_pdf", true},
        {10, "fileicon_pdf", false},    {11, "fileicon_doc", true},     {12, "fileicon_doc", false},
        {13, "fileicon_xls", true},     {14, "fileicon_xls", false},    {15, "fileicon_ppt", true},
        {16, "fileicon_ppt", false},    {17, "fileicon_zip", false},    {18, "fileicon_zip", false},
        {19, "fileicon_app", false},    {20, "fileicon_app", false},    {0, "fileicon_unknow", false},
        {-1, "fileicon_unknow", false}, {21, "fileicon_unknow", false}, {999, "fileicon_unknow", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(K::imageNameForFileType(row.code), row.icon) << row.code;
        EXPECT_EQ(K::openEnabledForFileType(row.code), row.opens) << row.code;
    }
}

TEST(FileTypeTest, OpenLimitsByModelAtTheBoundaries) {
    struct Row {
        const char* model;
        uint64_t size;
        bool allowed;
    };
    // Each limit is exclusive: 15728640 is 15 * 1024 * 1024 and is refused, one byte less is
    // allowed. "iPad11,1" guards against matching "iPad1" as a prefix, which would give it the
    // lowest limit. 4ULL << 30 has 32 zero low bits, so a size cut to 32 bits would become 0 and
    // wrongly pass.
    const Row rows[] = {
        {"iPad1,1", 5247999, true},       {"iPad1,1", 5248000, false},   {"iPad2,1", 10485759, true},
        {"iPad2,1", 10485760, false},     {"iPhone5,2", 15728639, true}, {"iPhone5,2", 15728640, false},
        {"iPad3,4", 15728639, true},      {"iPad11,1", 15728639, true},  {"DEVICE_UNKNOWN", 0, true},
        {"iPhone5,2", 4ULL << 30, false},
    };
    for (const Row& row : rows)
        EXPECT_EQ(K::openEnabledForFileSizeOnModel(row.size, row.model), row.allowed) << row.model << " " << row.size;

    AppEnvironment env;
    // The forms without a model argument follow the shared device object, so setting its model
    // here selects the 5248000 limit for both opening and uploading.
    qe_globalClassObject<FZDeviceData>()->strModel = "iPad1,1";
    EXPECT_TRUE(K::openEnabledForFileSize(5247999));
    EXPECT_FALSE(K::openEnabledForFileSize(5248000));
    EXPECT_FALSE(K::uploadEnabledForFileSize(5248000));
}

TEST(TimeTextTest, Durations) {
    EXPECT_EQ(K::getTimeStringFromSeconds(45), "45秒");
    // A unit is left only when its limit is passed: 60 is still seconds and 3600 still minutes.
    // Beyond that the division drops the rest, so 61 / 60 gives 1 minute.
    EXPECT_EQ(K::getTimeStringFromSeconds(60), "60秒");
    EXPECT_EQ(K::getTimeStringFromSeconds(61), "1分钟");
    EXPECT_EQ(K::getTimeStringFromSeconds(3600), "60分钟");
    EXPECT_EQ(K::getTimeStringFromSeconds(3601), "1小时");
    EXPECT_EQ(K::formatTimeBySecond(0), "00:00:00");
    EXPECT_EQ(K::formatTimeBySecond(3725), "01:02:05");
    // Hours neither wrap at 24 nor stop at two digits: 360000 / 3600 = 100.
    EXPECT_EQ(K::formatTimeBySecond(360000), "100:00:00");
}

class RelativeDateTest : public ::testing::Test {
  protected:
    static constexpr int64_t kNow = 1800000000;
    void SetUp() override {
        // A fixed clock makes each age exact to the second. Clearing it in TearDown keeps the
        // frozen time from leaking into later tests.
        QECommonKits_FZ_setClock([] { return kNow; });
    }
    void TearDown() override { QECommonKits_FZ_setClock(nullptr); }
};

TEST_F(RelativeDateTest, TextByAge) {
    struct Row {
        int64_t ago;
        const char* text;
    };
    // Each pair of rows sits on both sides of a limit, and the limit itself belongs to the smaller
    // unit: 86400 is still 24 hours, 86401 is 1 day. Zero and future times give empty text. At
    // exactly 30 days, 2592000 / 604800 rounds down to 4 weeks.
    const Row rows[] = {
        {-5, ""},           {0, ""},           {1, "1小时内"},
        {3600, "1小时内"},  {3601, "1小时前"}, {86400, "24小时前"},
        {86401, "1天前"},   {604800, "7天前"}, {604801, "1周前"},
        {2592000, "4周前"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(K::dateStringFromUnixTime(static_cast<long>(kNow - row.ago)), row.text) << row.ago;

    // Beyond 30 days: the calendar date in local time.
    const time_t then = static_cast<time_t>(kNow - 2592001);
    struct tm tm {};
    // The expected date is worked out in the machine's own time zone, because a literal date could
    // be a day off elsewhere.
    localtime_r(&then, &tm);
    char expected[64];
    std::snprintf(expected, sizeof expected, "%04d年%02d月%02d日", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    EXPECT_EQ(K::dateStringFromUnixTime(static_cast<long>(then)), expected);
    EXPECT_EQ(K::getTimeStamp(), "1800000000");
}

TEST(VersionNumberTest, PackedComponents) {
    struct Row {
        const char* text;
        int number;
    };
    const Row rows[] = {
        {"1.2.3.4", 16909060}, {"1.2.3", 16909056}, {"2.1.0.15", 0x0201000F}, {"", 0}, {"3", 0x03000000},
        {"1-2_3 4", 16909060}, {"x.1", 0},
    };
    for (const Row& row : rows) EXPECT_EQ(K::versionNumberWithString(row.text), row.number) << row.text;
}

TEST(DigestTest, Md5MatchesOpenssl) {
    const std::vector<std::string> inputs = {"", "abc", "message digest", "登录 password 123"};
    for (const std::string& text : inputs) {
        test_util::TempDir dir;
        const std::string path = dir.path() + "/in";
        ASSERT_TRUE(test_util::write_file(path, text));
        // Passing a file spares the text from shell quoting. With -r the digest comes first on the
        // line, followed by the file name, hence the cut to 32 digits.
        const std::string out = trimmed(test_util::capture("openssl dgst -md5 -r " + path));
        ASSERT_GE(out.size(), 32u);
        EXPECT_EQ(K::md5Encode(text), out.substr(0, 32)) << text;
    }
}

TEST(Base64Test, Rfc4648VectorsAgainstPython) {
    // Lengths 0 to 6 cover each padding case: none, one "=" and two. The last input needs its
    // explicit length 3, since its leading zero byte would otherwise end the string.
    const std::vector<std::string> inputs = {"",     "f",     "fo",     "foo",
                                             "foob", "fooba", "foobar", std::string("\x00\xff\xfe", 3)};
    for (const std::string& in : inputs) {
        // Hex carries zero and non-text bytes through the command line. The single quotes keep an
        // argument in place for empty input, without which sys.argv[1] would not exist.
        const std::string py = trimmed(test_util::capture(
            kPython + " -c \"import base64,sys;print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode())\" '" +
            test_util::hex(bytesOf(in)) + "'"));
        EXPECT_EQ(K::base64Encode(bytesOf(in)), py);
        EXPECT_EQ(K::base64DecodeBytes(py), bytesOf(in));
    }
    EXPECT_EQ(K::base64Encode({}), "");
}

TEST(Base64Test, TolerantReaders) {
    // Characters outside the alphabet are skipped; reading stops at "=".
    EXPECT_EQ(K::base64Decode("Zm9v\nYmFy"), std::optional<std::string>("foobar"));
    // With the space and the star skipped this reads "Zm9vYmE=", which is "fooba".
    EXPECT_EQ(K::base64Decode("Zm 9v*YmE="), std::optional<std::string>("fooba"));
    EXPECT_EQ(K::base64Decode("Zm8=YmFy"), std::optional<std::string>("fo"));
    // Bytes that are not UTF-8: nothing from the strict reader.
    EXPECT_EQ(K::base64Decode(K::base64Encode({0xff, 0xfe})), std::nullopt);
    // The fixed reader takes GB18030 and stops at 1,023 bytes.
    const std::vector<uint8_t> gb = {0xB5, 0xC7, 0xC2, 0xBC};  // "登录" in GB18030
    EXPECT_EQ(K::base64DecodeFixed(K::base64Encode(gb)), "登录");
    EXPECT_EQ(K::base64DecodeFixed(K::base64Encode(std::vector<uint8_t>(2000, 'a'))).size(), 1023u);
}

TEST(CStringTest, Utf8ThenGb18030ThenAscii) {
    EXPECT_EQ(K::stringByCString_FZ(nullptr), "");
    EXPECT_EQ(K::stringByCString_FZ("plain"), "plain");
    EXPECT_EQ(K::stringByCString_FZ("电影.mkv"), "电影.mkv");
    // "电影.mkv" in GB18030, converted by Python as the oracle.
    const std::string gbHex =
        trimmed(test_util::capture(kPython + " -c \"print('电影.mkv'.encode('gb18030').hex())\""));
    ASSERT_FALSE(gbHex.empty());
    std::string gb;
    // Two hex digits make one byte. Testing i + 1 keeps an odd last digit from being read as a
    // pair.
    for (size_t i = 0; i + 1 < gbHex.size(); i += 2)
        gb.push_back(static_cast<char>(std::stoi(gbHex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(K::stringByCString_FZ(gb.c_str()), "电影.mkv");
    // Neither UTF-8 nor GB18030 (a lone lead byte at the end): ASCII with "?".
    EXPECT_EQ(K::stringByCString_FZ("ab\x81"), "ab?");
}

TEST(HexTest, BothWays) {
    const uint8_t bytes[] = {0x00, 0x1f, 0xab, 0xff};
    EXPECT_EQ(K::hexStringFromBytes(bytes, sizeof bytes), "001FABFF");
    // A null pointer gives empty text even with a nonzero count.
    EXPECT_EQ(K::hexStringFromBytes(nullptr, 3), "");

    uint8_t out[20];
    // The 0xEE filling shows which bytes the parser wrote; those it left alone keep the value.
    std::fill(std::begin(out), std::end(out), 0xEE);
    // Forty digits fill exactly 20 bytes. The function is given no buffer size, so the caller must
    // provide that room.
    K::bytesFromHesString("0123456789abcdefABCDEF0123456789abcdef01", out);
    EXPECT_EQ(K::hexStringFromBytes(out, 20), "0123456789ABCDEFABCDEF0123456789ABCDEF01");

    std::fill(std::begin(out), std::end(out), 0xEE);
    K::bytesFromHesString("0123", out);  // too short: nothing written
    K::bytesFromHesString(nullptr, out);
    EXPECT_EQ(out[0], 0xEE);
    // This text has the full 40 digits' length, so it gets past the length check and fails only at
    // its third pair: 01 and 02 are written and the rest stays 0xEE.
    K::bytesFromHesString("0102zz0405060708091011121314151617181920", out);  // stops at "z"
    EXPECT_EQ(K::hexStringFromBytes(out, 4), "0102EEEE");
}

TEST(UrlHashTest, MatchesIndependentMurmurHash64A) {
    // The hash takes eight bytes at a time, so lengths 7, 8 and 9 test a tail alone, one full
    // block, and a block with a tail.
    const std::vector<std::string> inputs = {
        "", "a", "abcdefg", "abcdefgh", "abcdefghi", "http://127.0.0.1/video/电影.mp4?x=1", std::string(1000, 'z'),
    };
    std::string args;
    // An empty input would vanish from the unquoted argument list and shift the results, so "-"
    // stands in for it.
    for (const std::string& in : inputs) args += " " + (in.empty() ? std::string("-") : test_util::hex(bytesOf(in)));
    const std::string out =
        test_util::capture(kPython + " " + sourceDir() + "/tests/fakes/murmurhash64a.py 0x01000193" + args);
    std::vector<int64_t> expected;
    size_t pos = 0;
    while (pos < out.size()) {
        // One signed decimal number is read per line. If the last line has no newline, substr
        // takes the rest and pos moves to the end, which stops the loop.
        const size_t nl = out.find('\n', pos);
        expected.push_back(std::stoll(out.substr(pos, nl - pos)));
        pos = nl == std::string::npos ? out.size() : nl + 1;
    }
    // The loop below indexes expected by input, so a short answer from the script must stop the
    // test here.
    ASSERT_EQ(expected.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_EQ(K::urlHashFromString(inputs[i]), expected[i]) << inputs[i];
}

// The address is unescaped before hashing, so both spellings give one hash. Undecodable addresses
// hash like empty input, so two failed decodings would agree too; the inequality with "" rules
// that out. The bad samples are a non-hex escape, one cut short, and bytes that are not UTF-8.
TEST(UrlHashTest, EscapedAndPlainAddressAgree) {
    const std::string plain = "http://127.0.0.1/video/电影 1.mp4";
    const std::string escaped = "http%3A%2F%2F127.0.0.1%2Fvideo%2F%E7%94%B5%E5%BD%B1%201.mp4";
    EXPECT_EQ(K::urlHashFromString(plain), K::urlHashFromString(escaped));
    EXPECT_NE(K::urlHashFromString(plain), K::urlHashFromString(""));
    // Escapes that cannot be decoded hash as empty input.
    for (const char* bad : {"http://x/%zz", "http://x/%4", "http://x/%FF%FE"})
        EXPECT_EQ(K::urlHashFromString(bad), K::urlHashFromString("")) << bad;
}

TEST(FolderSizeTest, CountsEntriesWithoutFollowingLinks) {
    test_util::TempDir dir;
    const std::string root = dir.path();
    ASSERT_TRUE(test_util::write_file(root + "/a", std::string(1000, 'a')));
    ASSERT_EQ(mkdir((root + "/sub").c_str(), 0755), 0);
    ASSERT_TRUE(test_util::write_file(root + "/sub/b", std::string(234, 'b')));
    ASSERT_EQ(symlink("/usr/bin", (root + "/link").c_str()), 0);
    struct stat sub {
    }, link{};
    ASSERT_EQ(lstat((root + "/sub").c_str(), &sub), 0);
    ASSERT_EQ(lstat((root + "/link").c_str(), &link), 0);
    // The subfolder's own size depends on the file system, so it is read with lstat rather than
    // written down. The link adds its own size, not that of its target, and the root folder's own
    // entry is not counted.
    const uint64_t expected = 1000 + 234 + static_cast<uint64_t>(sub.st_size) + static_cast<uint64_t>(link.st_size);
    EXPECT_EQ(K::getFolderSize(root), expected);
    EXPECT_EQ(K::getFolderSize(root + "/"), expected);
    EXPECT_EQ(K::getFolderSize(root + "/missing"), 0u);
}

// The comparator returns 0 for equal elements, and the first of the two matches wins. Absence is
// reported as a large positive number, 2147483647, so a check for a negative index would miss it.
TEST(IndexOfObjectTest, FirstSameElement) {
    const ValueArray array = {Value("a"), Value("b"), Value("b")};
    auto cmp = [](const Value& x, const Value& y) { return x == y ? 0 : 1; };
    EXPECT_EQ(K::indexOfObject(Value("b"), cmp, array), 1);
    EXPECT_EQ(K::indexOfObject(Value("c"), cmp, array), K::FZIndexNotFound);
    EXPECT_EQ(K::indexOfObject(Value("a"), cmp, {}), 2147483647);
}

}  // namespace
