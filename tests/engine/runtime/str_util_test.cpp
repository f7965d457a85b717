// Tests of the engine's string helpers and formatter.
#include "engine/runtime/str_util.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"

namespace {

// Popped fields are heap strings that the caller must release, so each is copied into a
// std::string before pw_free. The split result goes out through status, which lets a test check it
// apart from the fields.
std::vector<std::string> split_all(const char* text, char sep, int32_t* status) {
    LIST list;
    list_init(&list);
    *status = pw_split(text, sep, &list);
    std::vector<std::string> fields;
    void* data = nullptr;
    while (list_size(&list) > 0) {
        list_pop(&list, &data);
        fields.emplace_back(static_cast<char*>(data));
        pw_free(data);
    }
    return fields;
}

}  // namespace

TEST(StrUtil, StrncpyStopsAfterTerminatorAndAddsNoneAtLimit) {
    char buf[8];
    std::memset(buf, 'x', sizeof(buf));
    // The limit of 6 is not used up: 'a', 'b' and the terminator fill buf[0] to buf[2], and the
    // 'x' bytes from buf[3] on stay. The C library's strncpy would pad with zeros up to the limit.
    EXPECT_EQ(pw_strncpy(buf, "ab", 6), 0);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(buf[3], 'x');  // nothing written after the terminator
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(pw_strncpy(buf, "abcdef", 3), 0);
    EXPECT_EQ(std::string(buf, 4), "abcx");  // no terminator when n is reached
    EXPECT_EQ(pw_strncpy(nullptr, "a", 1), ERR_INVALID_ARGUMENT);
}

TEST(StrUtil, LengthsAndComparisons) {
    EXPECT_EQ(pw_strlen(nullptr), 0u);
    EXPECT_EQ(pw_strlen("abc"), 3u);
    EXPECT_LT(pw_strcmp("abc", "abd"), 0);
    EXPECT_EQ(pw_strncmp("abcX", "abcY", 3), 0);
    EXPECT_EQ(pw_strcasecmp("HeLLo", "hello"), 0);
    EXPECT_EQ(pw_strncasecmp("HTTP://x", "http://y", 7), 0);
    // Null is accepted by the comparison: it sorts before "a" and equals another null.
    EXPECT_LT(pw_strcmp(nullptr, "a"), 0);
    EXPECT_EQ(pw_strcmp(nullptr, nullptr), 0);
    char dst[16] = "ab";
    // The 2 counts the characters taken from the source, not the room in dst, so "cd" is appended
    // and "ef" is left out.
    EXPECT_EQ(pw_strncat(dst, "cdef", 2), 0);
    EXPECT_STREQ(dst, "abcd");
}

TEST(StrUtil, SearchesFromOffset) {
    const char* s = "a/b/c";
    EXPECT_EQ(pw_strchr(s, '/', 0), s + 1);
    // The offset only moves the start of the search. From index 2 the slash at 1 is skipped and
    // the one at 3 is found, and the result still points into the original text.
    EXPECT_EQ(pw_strchr(s, '/', 2), s + 3);
    EXPECT_EQ(pw_strchr(s, '/', 4), nullptr);
    EXPECT_EQ(pw_strchr(s, '/', 100), nullptr);  // beyond the text: not searched
    const char* t = "abcabc";
    EXPECT_EQ(pw_strstr(t, "bc", 0), t + 1);
    // Index 2 is already past the start of the match at 1, so the next one, at 4, is returned.
    EXPECT_EQ(pw_strstr(t, "bc", 2), t + 4);
    EXPECT_EQ(pw_strstr(t, "bc", 5), nullptr);
    EXPECT_EQ(pw_strstr(t, "bc", 50), nullptr);
    EXPECT_EQ(pw_strrchr(s, '/'), s + 3);
    EXPECT_EQ(pw_strrchr(nullptr, '/'), nullptr);
}

TEST(StrUtil, MemoryHelpers) {
    char a[4] = {1, 2, 3, 4};
    char b[4] = {1, 2, 9, 4};
    // The result is the difference of the first unequal bytes, here -6, not merely a sign.
    EXPECT_EQ(pw_memcmp(a, b, 4), 3 - 9);
    EXPECT_EQ(pw_memcmp(a, a, 4), 0);
    unsigned char hi[1] = {0xF0};
    unsigned char lo[1] = {0x10};
    // Bytes are compared as unsigned: 0xF0 - 0x10 is 0xE0, or 224. As signed chars they would give
    // -16 - 16 = -32 and reverse the order.
    EXPECT_EQ(pw_memcmp(hi, lo, 1), 0xE0);
    EXPECT_EQ(pw_memcpy(nullptr, a, 1), ERR_INVALID_ARGUMENT);
    // A null pointer is an error only when there is something to copy; a count of 0 succeeds.
    EXPECT_EQ(pw_memcpy(nullptr, nullptr, 0), 0);
    char m[] = "abcdef";
    // Source and target overlap by three bytes. Moving "abcd" up by one must give "aabcd" before
    // the untouched 'f'; a plain forward copy would overwrite bytes not yet read and smear 'a'
    // over them.
    EXPECT_EQ(pw_memmove(m + 1, m, 4), 0);
    EXPECT_STREQ(m, "aabcdf");
    EXPECT_EQ(pw_memset(m, 'z', 2), 0);
    EXPECT_EQ(m[1], 'z');
}

TEST(StrUtil, TrimRemovesTabLfCrSpace) {
    char s[] = " \t\r\n mid dle \n\r\t ";
    // s is an array whose start cannot move, so the text left after trimming has to be shifted
    // down to s[0].
    EXPECT_EQ(pw_trim_left(s), 0);
    EXPECT_STREQ(s, "mid dle \n\r\t ");
    EXPECT_EQ(pw_trim_right(s), 0);
    EXPECT_STREQ(s, "mid dle");
    // With nothing but blanks, trimming from the right has to end at the start of the buffer and
    // leave an empty text.
    char blank[] = " \t ";
    pw_trim_right(blank);
    EXPECT_STREQ(blank, "");
}

TEST(StrUtil, SplitKeepsInnerEmptyFieldsNotTheLast) {
    int32_t status = -1;
    auto fields = split_all("a,b,,c,", ',', &status);
    EXPECT_EQ(status, 0);
    // The two adjacent commas yield an empty field, while the comma at the end opens no further
    // one.
    EXPECT_EQ(fields, (std::vector<std::string>{"a", "b", "", "c"}));
    fields = split_all("", ',', &status);
    EXPECT_TRUE(fields.empty());
    fields = split_all("single", ',', &status);
    EXPECT_EQ(fields, (std::vector<std::string>{"single"}));
    LIST list;
    list_init(&list);
    EXPECT_EQ(pw_split(nullptr, ',', &list), ERR_INVALID_ARGUMENT);
}

TEST(StrUtil, ReplaceAll) {
    char s[64] = "a--b--c";
    EXPECT_EQ(pw_replace_all(s, "--", "+"), 0);
    EXPECT_STREQ(s, "a+b+c");
    // No buffer size is passed, so the caller must provide room for the growth: each '+' gains two
    // characters, taking the text from 5 to 9 of the 64 bytes.
    EXPECT_EQ(pw_replace_all(s, "+", "%2B"), 0);
    EXPECT_STREQ(s, "a%2Bb%2Bc");
    EXPECT_EQ(pw_replace_all(s, "zz", "y"), 0);
    EXPECT_STREQ(s, "a%2Bb%2Bc");
    EXPECT_EQ(pw_replace_all(s, "", "y"), -1);
    // Growing a text of 1024 characters or more is refused.
    std::vector<char> big(2100, 'a');
    // Doubling these 1024 characters would take 2049 bytes, which big could hold, so the refusal
    // tested here comes from the length limit.
    big[1024] = '\0';
    EXPECT_EQ(pw_replace_all(big.data(), "a", "bb"), -1);
    EXPECT_EQ(pw_replace_all(big.data(), "a", ""), 0);  // shrinking is fine
    EXPECT_STREQ(big.data(), "");
}

TEST(StrUtil, CaseChanges) {
    // The bytes C3 89 are a capital E with acute accent in UTF-8. All three functions change ASCII
    // letters only and leave such bytes alone.
    char s[] = "AbC-\xC3\x89z";
    EXPECT_EQ(pw_ascii_lower(s), 0);
    EXPECT_STREQ(s, "abc-\xC3\x89z");
    EXPECT_EQ(pw_toupper(s), 0);
    EXPECT_STREQ(s, "ABC-\xC3\x89Z");
    EXPECT_EQ(pw_str_tolower(s), 0);
    EXPECT_STREQ(s, "abc-\xC3\x89z");
}

TEST(StrUtil, Utf8PrefixLen) {
    const char* zh = "\xE4\xB8\xAD\xE6\x96\x87";  // two ideographs, 3 bytes each
    EXPECT_EQ(pw_utf8_prefix_len(zh, 6), 6u);
    // Five bytes would cut the second ideograph, so the length falls back to the last whole
    // character, at 3. With a limit of 2 not even the first one fits.
    EXPECT_EQ(pw_utf8_prefix_len(zh, 5), 3u);
    EXPECT_EQ(pw_utf8_prefix_len(zh, 2), 0u);
    EXPECT_EQ(pw_utf8_prefix_len("ab", 10), 2u);
    // A truncated sequence at the end of the text never reads past it.
    EXPECT_EQ(pw_utf8_prefix_len("a\xE4\xB8", 10), 3u);
    EXPECT_EQ(pw_utf8_prefix_len(nullptr, 10), 0u);
}

TEST(StrUtil, UnescapeBar) {
    // Both spellings, %7C and %7c, become a bar. The "%7" at the end is incomplete and stays as it
    // is.
    char s[] = "ed2k://%7Cfile%7cname%7C%7";
    EXPECT_EQ(url_unescape_bar(s), 0);
    EXPECT_STREQ(s, "ed2k://|file|name|%7");
}

TEST(StrUtil, FormatterConversions) {
    char buf[128];
    // The return value counts the characters written without the terminator: 2 + 1 + 2 + 3 plus
    // three bars is 11. Both %x and %X print capital digits.
    EXPECT_EQ(pw_snprintf(buf, sizeof(buf), "%d|%u|%x|%X", -5, 7u, 255u, 0xABCu), 11);
    EXPECT_STREQ(buf, "-5|7|FF|ABC");
    pw_snprintf(buf, sizeof(buf), "%d %u", INT32_MIN, UINT32_MAX);
    EXPECT_STREQ(buf, "-2147483648 4294967295");
    // Here %ld and %lu are given 32-bit arguments, whereas the C library takes a long, which has
    // 64 bits on LP64 systems. The casts keep argument and conversion in step.
    pw_snprintf(buf, sizeof(buf), "%ld/%lu", static_cast<int32_t>(-1), static_cast<uint32_t>(42));
    EXPECT_STREQ(buf, "-1/42");
    pw_snprintf(buf, sizeof(buf), "%lld %llu", static_cast<long long>(INT64_MIN),
                static_cast<unsigned long long>(UINT64_MAX));
    EXPECT_STREQ(buf, "-9223372036854775808 18446744073709551615");
    pw_snprintf(buf, sizeof(buf), "[%s][%s]", "abc", static_cast<const char*>(nullptr));
    EXPECT_STREQ(buf, "[abc][]");
}

TEST(StrUtil, FormatterUnknownConversionsAreLiteral) {
    char buf[64];
    pw_snprintf(buf, sizeof(buf), "%5d");
    EXPECT_STREQ(buf, "%5d");
    // Unlike in the C library, a doubled percent sign is not an escape and both signs are printed.
    pw_snprintf(buf, sizeof(buf), "%%");
    EXPECT_STREQ(buf, "%%");
    pw_snprintf(buf, sizeof(buf), "100%");
    EXPECT_STREQ(buf, "100%");
    // An unknown conversion takes no argument, so "z" is still there for the %s that follows.
    pw_snprintf(buf, sizeof(buf), "%lx-%s", "z");
    EXPECT_STREQ(buf, "%lx-z");
}

TEST(StrUtil, FormatterTruncation) {
    char buf[16];
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(pw_snprintf(buf, 4, "%u", 12345u), 3);
    EXPECT_STREQ(buf, "345");  // the lowest digits are kept
    EXPECT_EQ(pw_snprintf(buf, 5, "abcdefg"), 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(pw_snprintf(buf, 6, "ab%s", "cdefgh"), 5);
    EXPECT_STREQ(buf, "abcde");
    // Two characters fit: the sign is kept and the lowest digit follows it. With room for just
    // one, as in the next call, the number is dropped whole.
    EXPECT_EQ(pw_snprintf(buf, 3, "%d", -123), 2);
    EXPECT_STREQ(buf, "-3");
    EXPECT_EQ(pw_snprintf(buf, 2, "%d", -123), 0);
    EXPECT_STREQ(buf, "");
    // Later arguments stay aligned after a conversion that did not fit.
    EXPECT_EQ(pw_snprintf(buf, 1, "%u%s", 5u, "x"), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(pw_snprintf(buf, 0, "abc"), 0);
    EXPECT_EQ(pw_snprintf(nullptr, 10, "abc"), 0);
}

TEST(StrUtil, FprintfWritesToFile) {
    test_util::TempDir dir("nimbera_str");
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.file("out.txt");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pw_fprintf(fd, "line %d: %s\n", 7, "ok"), 0);
    std::string long_arg(1000, 'q');
    EXPECT_EQ(pw_fprintf(fd, "%s", long_arg.c_str()), 0);
    close(fd);
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    // Only 511 of the 1000 characters arrive although the call returned 0, so a return of 0 does
    // not prove that the whole text was written.
    EXPECT_EQ(content.str(), "line 7: ok\n" + std::string(511, 'q'));
}
