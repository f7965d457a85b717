#include "engine/runtime/charset.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// glibc iconv(3), the independent oracle for the tables. Empty result on failure.
std::string iconv_convert(const char* to, const char* from, const std::string& in) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return {};
    std::string out(in.size() * 4 + 16, '\0');
    char* ip = const_cast<char*>(in.data());
    size_t il = in.size();
    char* op = out.data();
    size_t ol = out.size();
    const size_t r = iconv(cd, &ip, &il, &op, &ol);
    iconv_close(cd);
    if (r == static_cast<size_t>(-1) || il != 0) return {};
    out.resize(out.size() - ol);
    return out;
}

// One converter per direction, reused over the whole code space.
class Iconv {
  public:
    Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Iconv() {
        if (ok()) iconv_close(cd_);
    }
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    // Converts exactly the given bytes; the output bytes, or empty.
    std::string operator()(const char* in, size_t len) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        char buf[16];
        char* ip = const_cast<char*>(in);
        size_t il = len;
        char* op = buf;
        size_t ol = sizeof buf;
        if (iconv(cd_, &ip, &il, &op, &ol) == static_cast<size_t>(-1) || il != 0) return {};
        return std::string(buf, sizeof buf - ol);
    }

  private:
    iconv_t cd_;
};

struct TableCase {
    const char* iconv_name;
    uint32_t entries;
    int32_t (*index)(uint16_t);
    uint16_t (*to_unicode)(uint16_t);
    uint16_t (*from_unicode)(uint32_t);
};

// Every two-byte code: the table agrees with iconv, every indexed code that
// iconv maps round-trips, and the indexes fill 0 .. entries - 1 once each.
void check_table(const TableCase& t) {
    Iconv to_u("UCS-2LE", t.iconv_name), from_u(t.iconv_name, "UCS-2LE");
    ASSERT_TRUE(to_u.ok() && from_u.ok());
    std::vector<int> seen(t.entries, 0);
    uint32_t mapped = 0;
    for (uint32_t code = 0x8100; code <= 0xFFFF; ++code) {
        const char bytes[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        const std::string u = to_u(bytes, 2);
        const uint16_t expected =
            u.size() == 2 ? static_cast<uint16_t>(static_cast<uint8_t>(u[0]) | static_cast<uint8_t>(u[1]) << 8)
                          : 0xFFFF;
        const int32_t idx = t.index(static_cast<uint16_t>(code));
        if (idx < 0) {
            EXPECT_EQ(t.to_unicode(static_cast<uint16_t>(code)), 0xFFFF) << std::hex << code;
            continue;
        }
        ASSERT_LT(static_cast<uint32_t>(idx), t.entries);
        ++seen[idx];
        EXPECT_EQ(t.to_unicode(static_cast<uint16_t>(code)), expected) << std::hex << code;
        if (expected == 0xFFFF) continue;
        ++mapped;
        const std::string back = from_u(u.data(), 2);
        ASSERT_EQ(back.size(), 2u) << std::hex << code;
        const uint16_t back_code =
            static_cast<uint16_t>(static_cast<uint8_t>(back[0]) << 8 | static_cast<uint8_t>(back[1]));
        EXPECT_EQ(t.from_unicode(expected), back_code) << std::hex << code;
    }
    for (uint32_t i = 0; i < t.entries; ++i) EXPECT_EQ(seen[i], 1) << "index " << i;
    EXPECT_GT(mapped, t.entries - 10);

    // Unicode to code: what iconv gives, when that code has an index.
    for (uint32_t cp = 0x80; cp <= 0xFFFF; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const char units[2] = {static_cast<char>(cp & 0xFF), static_cast<char>(cp >> 8)};
        const std::string out = from_u(units, 2);
        uint16_t expected = 0;
        if (out.size() == 2) {
            const uint16_t c = static_cast<uint16_t>(static_cast<uint8_t>(out[0]) << 8 | static_cast<uint8_t>(out[1]));
            if (t.index(c) >= 0) expected = c;
        }
        EXPECT_EQ(t.from_unicode(cp), expected) << std::hex << cp;
    }
    EXPECT_EQ(t.from_unicode(0x41), 0);
    EXPECT_EQ(t.from_unicode(0x10000), 0);
}

const std::string kUtf8Simplified = "下载完成：中文文件名测试.txt";
const std::string kUtf8Traditional = "下載完成：繁體中文檔案名稱.txt";

std::string gbk(const std::string& utf8) { return iconv_convert("CP936", "UTF-8", utf8); }
std::string big5(const std::string& utf8) { return iconv_convert("BIG5", "UTF-8", utf8); }

using Converter = int32_t (*)(const char*, uint32_t, char*, uint32_t*);

// Runs a converter with a generous buffer; the output text or "<fail>".
std::string run(Converter fn, const std::string& in, int32_t* result = nullptr) {
    char out[512];
    uint32_t cap = sizeof out;
    const int32_t r = fn(in.c_str(), static_cast<uint32_t>(in.size()), out, &cap);
    if (result != nullptr) *result = r;
    if (r < 0) return "<fail>";
    EXPECT_EQ(cap, strlen(out));
    // measuring with a null output gives the same length
    uint32_t needed = 0;
    EXPECT_EQ(fn(in.c_str(), static_cast<uint32_t>(in.size()), nullptr, &needed), r);
    EXPECT_EQ(needed, cap);
    return std::string(out, cap);
}

}  // namespace

TEST(Charset, GbkTableMatchesIconvCp936) {
    check_table({"CP936", 21796, charset_gbk_index, charset_gbk_to_unicode, charset_unicode_to_gbk});
}

TEST(Charset, Big5TableMatchesIconvBig5) {
    check_table({"BIG5", 13719, charset_big5_index, charset_big5_to_unicode, charset_unicode_to_big5});
}

// The seven codes F9D6-F9DC convert as iconv converts them, in a text and back.
TEST(Charset, Big5CodesAfterF9D5ConvertLikeIconv) {
    for (uint32_t code = 0xF9D6; code <= 0xF9DC; ++code) {
        SCOPED_TRACE(code);
        const std::string b5 = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        const std::string text = "a" + b5 + "z";
        const std::string want = iconv_convert("UTF-8", "BIG5", text);
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(run(big5_to_utf8, text), want);
        EXPECT_EQ(run(utf8_to_big5, want), text);
    }
}

TEST(Charset, IndexLayout) {
    EXPECT_EQ(charset_gbk_index(0x8140), 0);
    EXPECT_EQ(charset_gbk_index(0xA0FE), 6079);
    EXPECT_EQ(charset_gbk_index(0xA1A1), 6080);
    EXPECT_EQ(charset_gbk_index(0xAA40), 6948);
    EXPECT_EQ(charset_gbk_index(0xB040), 7524);
    EXPECT_EQ(charset_gbk_index(0xF840), 21204);
    EXPECT_EQ(charset_gbk_index(0xFE4F), 21795);
    EXPECT_EQ(charset_gbk_index(0xFE50), -1);
    EXPECT_EQ(charset_gbk_index(0x817F), -1);
    EXPECT_EQ(charset_gbk_index(0xAAA1), -1);
    EXPECT_EQ(charset_big5_index(0xA140), 0);
    EXPECT_EQ(charset_big5_index(0xA3BF), 2 * 157 + 63 + (0xBF - 0xA1));
    EXPECT_EQ(charset_big5_index(0xA440), 3 * 157 - 63);
    EXPECT_EQ(charset_big5_index(0xA3C0), -1);
    EXPECT_EQ(charset_big5_index(0xC8A1), -1);
    EXPECT_EQ(charset_big5_index(0xF9D5), 13711);
    EXPECT_EQ(charset_big5_index(0xF9D6), 13712);  // the seven codes after F9D5 follow it
    EXPECT_EQ(charset_big5_index(0xF9DC), 13718);
    EXPECT_EQ(charset_big5_index(0xF9DD), -1);
    EXPECT_EQ(charset_gbk_to_unicode(0xD6D0), 0x4E2D);  // 中
    EXPECT_EQ(charset_big5_to_unicode(0xA4A4), 0x4E2D);
    EXPECT_EQ(charset_unicode_to_gbk(0x20AC), 0);  // no euro sign in this GBK table
}

TEST(Charset, GbkClasses) {
    struct {
        uint16_t code;
        uint32_t cls;
    } cases[] = {{0xB0A1, 0}, {0xF7FE, 0}, {0x8140, 1}, {0xA0FE, 1}, {0xAA40, 2},   {0xFEA0, 2},
                 {0xA1A1, 3}, {0xA9EF, 3}, {0xA840, 4}, {0xA995, 4}, {0xA1F0, 255}, {0xB040, 2}};
    for (const auto& c : cases) EXPECT_EQ(charset_gbk_class(c.code), c.cls) << std::hex << c.code;
}

TEST(Charset, ConvertsLikeIconv) {
    const std::string g = gbk(kUtf8Simplified), b = big5(kUtf8Traditional);
    ASSERT_FALSE(g.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(run(gbk_to_utf8, g), kUtf8Simplified);
    EXPECT_EQ(run(utf8_to_gbk, kUtf8Simplified), g);
    EXPECT_EQ(run(big5_to_utf8, b), kUtf8Traditional);
    EXPECT_EQ(run(utf8_to_big5, kUtf8Traditional), b);
    int32_t count = 0;
    EXPECT_EQ(run(big5_to_gbk, b, &count), iconv_convert("CP936", "BIG5", b));
    EXPECT_EQ(count, 13);  // 13 two-byte characters, ".txt" copied
}

TEST(Charset, SingleBytesAndTrailingLeadAreCopied) {
    EXPECT_EQ(run(gbk_to_utf8, "plain ascii/\x7f"), "plain ascii/\x7f");
    EXPECT_EQ(run(gbk_to_utf8, "abc\xD6"), "abc\xD6");  // lead byte at the very end
    EXPECT_EQ(run(big5_to_utf8, "x\xA0y"), "x\xA0y");   // below 0xA1: a single byte
    EXPECT_EQ(run(utf8_to_gbk,
                  "a\xC3"
                  "b"),
              "a\xC3"
              "b");                                       // lead not followed by 0x80+
    EXPECT_EQ(run(utf8_to_gbk, "\x80\xBF"), "\x80\xBF");  // below 0xC0
}

TEST(Charset, ConversionFailures) {
    char out[64];
    uint32_t cap = sizeof out;
    const std::string g = gbk("中文");
    // length differs from the string's length
    EXPECT_EQ(gbk_to_utf8(g.c_str(), static_cast<uint32_t>(g.size()) - 1, out, &cap), -1);
    // a code without mapping: capacity 0 for gbk_to_utf8
    cap = sizeof out;
    EXPECT_EQ(gbk_to_utf8("\xA1\x40", 2, out, &cap), -1);
    EXPECT_EQ(cap, 0u);
    cap = sizeof out;
    EXPECT_EQ(utf8_to_gbk("\xE2\x82\xAC", 3, out, &cap), -1);  // U+20AC
    cap = sizeof out;
    EXPECT_EQ(utf8_to_gbk("\xF0\x9F\x98\x80", 4, out, &cap), -1);  // 4-byte lead refused
    cap = sizeof out;
    EXPECT_EQ(utf8_to_gbk("a\xE4\xB8", 3, out, &cap), -1);  // third byte missing
    EXPECT_EQ(gbk_to_utf8(nullptr, 0, out, &cap), -1);
    EXPECT_EQ(gbk_to_utf8("a", 1, out, nullptr), -1);
}

TEST(Charset, OutputCapacityRules) {
    const std::string u = "中文";  // 6 bytes of UTF-8, 4 of GBK
    const std::string g = gbk(u);
    char out[16];
    memset(out, 'x', sizeof out);
    uint32_t cap = 4;  // exactly the converted length: no spare byte
    EXPECT_EQ(utf8_to_gbk(u.c_str(), 6, out, &cap), -1);
    cap = 5;
    EXPECT_EQ(utf8_to_gbk(u.c_str(), 6, out, &cap), 0);
    EXPECT_EQ(cap, 4u);
    EXPECT_EQ(std::string(out, 5), g + std::string(1, '\0'));

    cap = 6;  // UTF-8 output needs 3 bytes per character, then a spare one
    EXPECT_EQ(gbk_to_utf8(g.c_str(), 4, out, &cap), -1);
    EXPECT_EQ(cap, 0u);
    cap = 7;
    EXPECT_EQ(gbk_to_utf8(g.c_str(), 4, out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), u);
    cap = 2;  // "\xC3\xA9" (é) takes 2 bytes but 3 must be free
    EXPECT_EQ(big5_to_utf8("ab", 2, out, &cap), -1);
    cap = 16;  // zero-filled to the capacity
    memset(out, 'x', sizeof out);
    EXPECT_EQ(gbk_to_utf8("ab", 2, out, &cap), 0);
    for (int i = 2; i < 16; ++i) EXPECT_EQ(out[i], 0);
}

TEST(Charset, Utf16ToUtf8) {
    struct {
        uint16_t unit;
        uint32_t bytes;
    } cases[] = {{0x0041, 1}, {0x00E9, 2}, {0x4E2D, 3}};
    for (const auto& c : cases) {
        uint32_t len = 0;
        EXPECT_EQ(utf16_to_utf8(&c.unit, 1, nullptr, &len), static_cast<int32_t>(c.bytes));
    }
    const uint16_t text[] = {0x0041, 0x00E9, 0x4E2D, 0xFFE6, 0x0042};
    char out[32];
    uint32_t len = sizeof out;
    EXPECT_EQ(utf16_to_utf8(text, 5, out, &len), 0);
    EXPECT_EQ(std::string(out, len), "A\xC3\xA9\xE4\xB8\xAD");  // stops at the unit above 0xFFE5
    EXPECT_EQ(out[len], 0);
    len = 0;
    EXPECT_EQ(utf16_to_utf8(text, 5, nullptr, &len), 6);
    len = 6;  // stops when fewer than 4 bytes remain
    EXPECT_EQ(utf16_to_utf8(text, 3, out, &len), 0);
    EXPECT_EQ(std::string(out, len), "A\xC3\xA9");
    len = 0;
    EXPECT_EQ(utf16_to_utf8(text, 3, out, &len), -1);
    EXPECT_EQ(utf16_to_utf8(nullptr, 3, out, &len), -1);
    EXPECT_EQ(utf16_to_utf8(text, 3, out, nullptr), -1);
}

TEST(Charset, Detection) {
    const std::string common = "中文名称";
    EXPECT_EQ(charset_detect("plain ascii name.mp4"), CHARSET_PLAIN);
    EXPECT_EQ(charset_detect(""), CHARSET_PLAIN);
    EXPECT_EQ(charset_detect(nullptr), CHARSET_PLAIN);
    EXPECT_EQ(charset_detect(common.c_str()), CHARSET_UTF8);
    EXPECT_EQ(charset_detect(kUtf8Simplified.c_str()), CHARSET_UTF8);
    EXPECT_EQ(charset_detect(gbk(common).c_str()), CHARSET_GBK);
    EXPECT_EQ(charset_detect(gbk(kUtf8Simplified).c_str()), CHARSET_GBK);
    EXPECT_EQ(charset_detect(big5("下載中文").c_str()), CHARSET_BIG5);
    // Every pair of this Big5 text is also valid GBK, and as many: GBK wins the tie.
    EXPECT_EQ(charset_detect(big5("繁體中文").c_str()), CHARSET_GBK);
    EXPECT_EQ(charset_detect(big5(kUtf8Traditional).c_str()), CHARSET_BIG5);
    // A lone lead byte at the end resets both double-byte counts: the UTF-8
    // reading decides (here none: plain; for UTF-8 text: UTF-8).
    EXPECT_EQ(charset_detect((gbk(common) + "\xD6").c_str()), CHARSET_PLAIN);
    EXPECT_EQ(charset_detect("\xE4\xB8\xAD"), CHARSET_UTF8);  // 3 bytes: pairs end at the terminator
}

TEST(Charset, ToUtf8AndToGbk) {
    char out[256];
    const std::string ascii = "movie.2024.mkv";
    uint32_t cap = sizeof out;
    ASSERT_EQ(charset_to_utf8(ascii.c_str(), static_cast<uint32_t>(ascii.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), ascii);
    cap = sizeof out;
    ASSERT_EQ(charset_to_gbk(ascii.c_str(), static_cast<uint32_t>(ascii.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), ascii);

    const std::string g = gbk(kUtf8Simplified), b = big5(kUtf8Traditional);
    cap = sizeof out;
    ASSERT_EQ(charset_to_utf8(g.c_str(), static_cast<uint32_t>(g.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), kUtf8Simplified);
    cap = sizeof out;
    ASSERT_EQ(charset_to_utf8(b.c_str(), static_cast<uint32_t>(b.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), kUtf8Traditional);
    cap = sizeof out;
    ASSERT_EQ(charset_to_utf8(kUtf8Simplified.c_str(), static_cast<uint32_t>(kUtf8Simplified.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), kUtf8Simplified);

    cap = sizeof out;
    ASSERT_EQ(charset_to_gbk(kUtf8Simplified.c_str(), static_cast<uint32_t>(kUtf8Simplified.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), g);
    cap = sizeof out;
    ASSERT_EQ(charset_to_gbk(b.c_str(), static_cast<uint32_t>(b.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), iconv_convert("CP936", "BIG5", b));
    cap = sizeof out;
    ASSERT_EQ(charset_to_gbk(g.c_str(), static_cast<uint32_t>(g.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), g);

    // copies: at most the capacity; a null output reports the length
    cap = 0;
    ASSERT_EQ(charset_to_utf8(ascii.c_str(), static_cast<uint32_t>(ascii.size()), nullptr, &cap), 0);
    EXPECT_EQ(cap, ascii.size());
    cap = 5;
    ASSERT_EQ(charset_to_utf8(ascii.c_str(), static_cast<uint32_t>(ascii.size()), out, &cap), 0);
    EXPECT_EQ(std::string(out, cap), "movie");
}
