// The application's categories on text, arrays, dates and the device: tables
// of cases; disk space against `stat -f`.
#include "core/NSString_FZ.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "common/test_util.h"
#include "core/NSArray_Safe.h"
#include "core/NSDate_FZ.h"
#include "core/UIDevice_FZ.h"
#include "platform/device_facts.h"

namespace {

TEST(NSStringFZTest, SizeTexts) {
    struct Row {
        uint64_t size;
        const char* text;
    };
    // The step from bytes to K comes at 1000, but the division is by 1024: 1000 / 1024 is 0.98,
    // shown as "1.0K". The later steps come at powers of 1024, and the unit is chosen before
    // rounding, so 1048575 / 1024 = 1023.999 reads "1024.0K" and not "1.0M".
    const Row rows[] = {
        {0, "0B"},
        {999, "999B"},
        {1000, "1.0K"},
        {1048575, "1024.0K"},
        {1048576, "1.0M"},
        {1073741823, "1024.0M"},
        {1073741824, "1.0G"},
        {(1ULL << 40) - 1, "1024.0G"},
        {1ULL << 40, "1.0T"},
        {5ULL << 40, "5.0T"},
    };
    for (const Row& row : rows) EXPECT_EQ(fz_stringWithFileSize(row.size), row.text) << row.size;
}

TEST(NSStringFZTest, EmptinessTests) {
    EXPECT_TRUE(NSString_FZ::nullForString(std::nullopt));
    EXPECT_TRUE(NSString_FZ::nullForString(""));
    // The two tests differ on white space: nullForString is true only for a missing or zero-length
    // text, while isEmptyString trims first, the ideographic space U+3000 included.
    EXPECT_FALSE(NSString_FZ::nullForString(" "));
    EXPECT_TRUE(NSString_FZ::isEmptyString(std::nullopt));
    EXPECT_TRUE(NSString_FZ::isEmptyString("   "));
    EXPECT_TRUE(NSString_FZ::isEmptyString(" \t\r\n\u3000"));
    // With false as the second argument nothing is trimmed, so three spaces count as content and
    // only a text of no length is empty.
    EXPECT_FALSE(NSString_FZ::isEmptyString("   ", false));
    EXPECT_TRUE(NSString_FZ::isEmptyString("", false));
    EXPECT_FALSE(NSString_FZ::isEmptyString(" a "));
}

TEST(NSStringFZTest, CharacterTests) {
    struct Row {
        const char* text;
        bool chinese, capital, blank;
    };
    // The Chinese test is really a limit on the character's code: U+00E0 is below it and U+00E1
    // above. An accented Latin letter, an emoji and even a byte that is not UTF-8 therefore count
    // as Chinese, which callers must allow for.
    const Row rows[] = {
        {"alice_01", false, false, false}, {"Alice", false, true, false},
        {"a b", false, false, true},       {"电影", true, false, false},
        {"\u00e0", false, false, false},   {"\u00e1", true, false, false},
        {"caf\u00e9", true, false, false}, {"\xF0\x9F\x98\x80", true, false, false},
        {"ab\xff", true, false, false},    {"", false, false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(NSString_FZ::containChineseWord(row.text), row.chinese) << row.text;
        EXPECT_EQ(NSString_FZ::containCapitalWord(row.text), row.capital) << row.text;
        EXPECT_EQ(NSString_FZ::containBlankSpace(row.text), row.blank) << row.text;
    }
}

TEST(NSStringFZTest, AddressChecks) {
    struct Row {
        const char* text;
        bool legalStr, legalURL;
    };
    const Row rows[] = {
        {"a.b", true, false},
        {"www.example.com", true, false},
        {"ab", false, false},
        {".ab", false, false},
        {"ab.", false, false},
        {"http://127.0.0.1/x?y=1", true, true},
        {"https://user@host:8080/p", false, true},
        {"http://", false, false},
        {"http:///path", false, false},
        {"http://a b/", false, false},
        {"ftp://[::1]:21/", false, true},
        {"mailto:x@y", false, false},
        {"http://h/%zz", false, false},
        {"", false, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(NSString_FZ::legalStrURL(row.text), row.legalStr) << row.text;
        EXPECT_EQ(NSString_FZ::isLegalURL(row.text), row.legalURL) << row.text;
    }
}

TEST(NSStringFZTest, SiteTagFilterFromLastToFirst) {
    // [A, AB]: AB goes first (taken from the last), then A.
    EXPECT_EQ(NSString_FZ::filterWebString("xABy Az", {Value("A"), Value("AB")}), "xy z");
    // [AB, A]: A goes first, so AB is no longer found.
    EXPECT_EQ(NSString_FZ::filterWebString("xABy Az", {Value("AB"), Value("A")}), "xBy z");
    // The number 3 is not a text and is passed over without ending the loop, and a tag is removed
    // wherever it occurs, here at the front and before the extension.
    EXPECT_EQ(NSString_FZ::filterWebString("[site]movie[site].mkv", {Value(3), Value("[site]")}), "movie.mkv");
    EXPECT_EQ(NSString_FZ::filterWebString("keep", {}), "keep");
}

TEST(NSArraySafeTest, ObjAtIndex) {
    const ValueArray empty;
    const ValueArray three = {Value("a"), Value("b"), Value("c")};
    struct Row {
        const ValueArray* array;
        size_t index;
        Value expected;
    };
    // An index equal to the size and one well past it both give an empty Value instead of reading
    // outside the array.
    const Row rows[] = {
        {&empty, 0, Value()}, {&three, 0, Value("a")}, {&three, 2, Value("c")},
        {&three, 3, Value()}, {&three, 5, Value()},
    };
    for (const Row& row : rows) EXPECT_EQ(NSArray_Safe::objAtIndex(*row.array, row.index), row.expected) << row.index;
    std::vector<std::shared_ptr<int>> objects = {std::make_shared<int>(1)};
    EXPECT_EQ(*NSArray_Safe::objAtIndex(objects, 0), 1);
    // For a list of shared pointers the out-of-range answer is a null pointer, so the caller has
    // to check it before use.
    EXPECT_EQ(NSArray_Safe::objAtIndex(objects, 1), nullptr);
}

TEST(NSDateFZTest, PartsInLocalTime) {
    const time_t t = 1800000000;
    struct tm parts {};
    // The expected parts come from the same local time zone the code under test uses, so the test
    // holds wherever it runs. tm_year counts from 1900 and tm_mon from 0, hence the additions
    // below.
    localtime_r(&t, &parts);
    EXPECT_EQ(NSDate_FZ::year(static_cast<double>(t)), std::to_string(parts.tm_year + 1900));
    // to_string does not pad, so January is expected as "1" and not "01"; the same goes for the
    // day.
    EXPECT_EQ(NSDate_FZ::month(static_cast<double>(t)), std::to_string(parts.tm_mon + 1));
    EXPECT_EQ(NSDate_FZ::day(static_cast<double>(t)), std::to_string(parts.tm_mday));
}

TEST(UIDeviceFZTest, DiskSpaceAsExactIntegers) {
    test_util::TempDir home;
    // Points the device's home at the directory given to stat, so both sides measure the same file
    // system.
    device_facts_set_home_path(home.path().c_str());
    // Prints the total blocks, the blocks available to ordinary users and the block size in bytes;
    // a count times the size gives bytes.
    const std::string out = test_util::capture("stat -f -c '%b %a %S' " + home.path());
    std::istringstream in(out);
    unsigned long long blocks = 0, avail = 0, unit = 0;
    in >> blocks >> avail >> unit;
    // If the command fails the three numbers stay zero, and comparing against them would say
    // nothing about the device code.
    ASSERT_GT(blocks, 0u);
    EXPECT_EQ(UIDevice_FZ::getTotalDiskSpace(), blocks * unit);
    // Free space moves while other programs write: the same within 64 MiB.
    const double free = static_cast<double>(UIDevice_FZ::getFreeDiskSpace());
    EXPECT_NEAR(free, static_cast<double>(avail * unit), 64.0 * 1048576);
    EXPECT_GT(UIDevice_FZ::getTotalDiskSpace(), 0u);

    device_facts_set_system_version("7.0");
    // Version 7.0 itself counts as beyond seven. The case 12.4 below guards against comparing
    // texts, where "12.4" would sort before "7.0" because '1' comes before '7'.
    EXPECT_TRUE(UIDevice_FZ::systemVersionBeyondSeven());
    device_facts_set_system_version("6.1.3");
    EXPECT_FALSE(UIDevice_FZ::systemVersionBeyondSeven());
    device_facts_set_system_version("12.4");
    EXPECT_TRUE(UIDevice_FZ::systemVersionBeyondSeven());
    // The home path and the version set above hold beyond this test's objects, so they are dropped
    // before later tests can see them.
    device_facts_reset();
}

}  // namespace
