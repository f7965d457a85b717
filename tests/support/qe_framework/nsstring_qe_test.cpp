// The framework's text helpers, the colour helper and guarded array access.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qe_framework/NSArray_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/UIColor_QEUI.h"

namespace {

// Checks text, colour and array helpers mostly through tables whose rows hold an input and the
// exact result, looped over with the input as the failure message. Rows sit on both sides of a
// limit or name an odd input, so a changed rule shows up as one failing row. Optional results keep
// "no answer" apart from an empty text. The tests share no state and can run in any order.
TEST(NSStringQE, SizeTextsChangeUnitAtOneThousandOfTheSmallerUnit) {
    // The unit changes at 1000 but the division is by 1024: 1000 / 1024 gives 0.98K, and 1023999 /
    // 1024 is 999.999, which rounds to "1000.00K". One byte more reaches 1000 × 1024 and moves on
    // to 0.98M.
    const struct {
        uint64_t bytes;
        const char* text;
    } rows[] = {
        {0, "0B"},
        {999, "999B"},
        {1000, "0.98K"},
        {1023999, "1000.00K"},
        {1024000, "0.98M"},
        {1048575999, "1000.00M"},
        {1048576000, "0.98G"},
        {1073741824ULL * 5 / 2, "2.50G"},
    };
    for (const auto& r : rows) EXPECT_EQ(qe_stringWithFileSize(r.bytes), r.text) << r.bytes;
}

TEST(NSStringQE, EmptinessIsNilOrOnlyTabsLineBreaksAndSpaces) {
    // The vertical tab counts as text, so isspace() could not stand in for the helper's own set of
    // blanks.
    const struct {
        std::optional<std::string> text;
        bool empty;
    } rows[] = {
        {std::nullopt, true}, {"", true},    {"  \t", true},          {"\r\n \t", true},
        {" a ", false},       {"\v", false}, {"\xE3\x80\x80", false},  // the ideographic space is text
    };
    for (const auto& r : rows) EXPECT_EQ(qe_isEmptyString(r.text), r.empty) << r.text.value_or("(nil)");
}

TEST(NSStringQE, RegexPicksTheFirstGroupElseTheWholeMatch) {
    // Nil covers no match, a bad pattern, bad UTF-8 and a first group that took no part; in that
    // last case the whole match is not used instead. The closing row shows that a match of no
    // length is an empty text, not nil.
    const struct {
        const char* text;
        const char* pattern;
        std::optional<std::string> pick;
    } rows[] = {
        {"size=123&id=45", "id=(\\d+)", "45"},
        {"size=123&id=45", "\\d+", "123"},
        {"size=123", "id=(\\d+)", std::nullopt},  // no match
        {"abc", "a(x)?bc", std::nullopt},         // the first group took no part
        {"abc", "(unclosed", std::nullopt},       // not a valid pattern
        {"名字:小明;", "名字:(.)", "小"},         // a character, not a byte
        {"\xFF\xFE", ".", std::nullopt},          // not UTF-8
        {"", "^$", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(qe_stringFrom(r.text, r.pattern), r.pick) << r.text << " ~ " << r.pattern;
}

TEST(NSStringQE, HexValueReadsFromTheEndAndCountsOtherCharactersAsZero) {
    // The last character has weight 1, the one before it 16, and so on. "1g" is 0 + 1 × 16 = 16.
    // The "0x" needs no parsing of its own, as both characters add zero. Places are counted in
    // UTF-16 units, so a character made of two pushes the 1 up to 256.
    const struct {
        const char* text;
        int value;
    } rows[] = {
        {"0x1A", 26},
        {"0X1a", 26},
        {"1g", 16},
        {"ff", 255},
        {"", 0},
        {"0x", 0},
        {"7fffffff", 0x7fffffff},
        {"1\xC3\xA9", 16},           // "é" takes one place
        {"1\xF0\x9F\x98\x80", 256},  // beyond the basic plane: two places
    };
    for (const auto& r : rows) EXPECT_EQ(qe_intValueFromHexString(r.text), r.value) << r.text;
}

TEST(NSStringQE, JoinsWithTheDelimiterBetweenNeighbours) {
    EXPECT_EQ(qe_stringFromArray(std::vector<std::string>{}, ","), "");
    EXPECT_EQ(qe_stringFromArray(std::vector<std::string>{"a"}, ","), "a");
    // An empty element keeps its place, which leaves two delimiters next to each other.
    EXPECT_EQ(qe_stringFromArray(std::vector<std::string>{"a", "", "c"}, ", "), "a, , c");
    // The overload for mixed values turns a number into its decimal text before joining.
    EXPECT_EQ(qe_stringFromArray(ValueArray{Value("x"), Value(int64_t{7})}, "|"), "x|7");
}

TEST(NSStringQE, UrlCodecRoundTrips) {
    // Only letters, digits and - . _ ~ stay as they are. A space becomes %20, never a plus sign,
    // and a character outside ASCII becomes one escape per UTF-8 byte, three for the first one in
    // the fifth row.
    const struct {
        const char* plain;
        const char* encoded;
    } rows[] = {
        {"a b&c", "a%20b%26c"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"迅 é", "%E8%BF%85%20%C3%A9"},
        {"", ""},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(qe_urlEncodedString(r.plain), r.encoded) << r.plain;
        // Decoding can fail, so it answers an optional; the expected text is wrapped to match.
        EXPECT_EQ(qe_urlDecodedString(r.encoded), std::optional<std::string>(r.plain)) << r.encoded;
    }
}

TEST(NSStringQE, UrlDecodingKeepsALonePercentAndRefusesBytesThatAreNotUtf8) {
    // A percent sign without two hex digits after it is copied through, and a plus stays a plus.
    // The result is checked as UTF-8 only after decoding, so a sequence cut short gives nil. The
    // zero byte row needs the counted string constructor, since a literal would end at the zero.
    const struct {
        const char* encoded;
        std::optional<std::string> plain;
    } rows[] = {
        {"100%", "100%"},
        {"%", "%"},
        {"%4", "%4"},
        {"%zz1", "%zz1"},
        {"%4a%4A", "JJ"},
        {"a+b", "a+b"},
        {"%E8%BF", std::nullopt},
        {"%FF", std::nullopt},
        {"%C0%80", std::nullopt},  // an overlong form
        {"%00", std::string(1, '\0')},
    };
    for (const auto& r : rows) EXPECT_EQ(qe_urlDecodedString(r.encoded), r.plain) << r.encoded;
}

TEST(NSStringQE, EncodedDictionaryJoinsEncodedPairsInKeyOrder) {
    EXPECT_EQ(qe_urlEncodedWtihDictionary(ValueDictionary{}), "");
    // The pair with "b" is given first but comes out last. Keys are escaped as well as values, so
    // an ampersand inside one cannot be read as a separator.
    EXPECT_EQ(qe_urlEncodedWtihDictionary(ValueDictionary{{"b", Value("x y")}, {"a&", Value(int64_t{1})}}),
              "a%26=1&b=x%20y");
    EXPECT_EQ(qe_urlEncodedWtihDictionary(std::map<std::string, std::string>{{"k", "="}}), "k=%3D");
}

TEST(UIColorQEUI, ComponentsAreTakenModulo256) {
    // Negative values wrap upwards: -1 becomes 255 and -255 becomes 1, where the plain % of C++
    // would keep the sign. 767 is 2 × 256 + 255, hence 1.0. Alpha is passed on without wrapping.
    const struct {
        int r, g, b;
        float a;
        double er, eg, eb;
    } rows[] = {
        {255, 0, 51, 0.5f, 1.0, 0.0, 0.2},
        {256, 511, 767, 1.0f, 0.0, 1.0, 1.0},
        {-1, -256, -255, 0.0f, 1.0, 0.0, 1 / 255.0},
    };
    for (const auto& r : rows) {
        auto c = qe_colorByR(r.r, r.g, r.b, r.a);
        EXPECT_DOUBLE_EQ(c->red(), r.er);
        EXPECT_DOUBLE_EQ(c->green(), r.eg);
        EXPECT_DOUBLE_EQ(c->blue(), r.eb);
        EXPECT_FLOAT_EQ(static_cast<float>(c->alpha()), r.a);
    }
}

TEST(NSArrayQE, GuardedAccessAnswersNilPastTheEndAndNilIsNotAppended) {
    ValueArray a;
    NSMutableArray_QE::addObjectIfNotNil(a, Value("x"));
    NSMutableArray_QE::addObjectIfNotNil(a, Value());
    // A number zero is a value, not nil, so it is appended and the size is 2.
    NSMutableArray_QE::addObjectIfNotNil(a, Value(int64_t{0}));
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(NSArray_QE::objectAtIndexIfNotBeyond(a, 0), Value("x"));
    EXPECT_EQ(NSArray_QE::objectAtIndexIfNotBeyond(a, 1), Value(int64_t{0}));
    EXPECT_TRUE(NSArray_QE::objectAtIndexIfNotBeyond(a, 2).isNil());
    // The largest index catches a bounds check written as index + 1, which would wrap to zero.
    EXPECT_TRUE(NSArray_QE::objectAtIndexIfNotBeyond(a, SIZE_MAX).isNil());

    // The same pair of helpers for object pointers, where null plays the part of nil.
    std::vector<std::shared_ptr<NSObject>> objects;
    NSMutableArray_QE::addObjectIfNotNil(objects, std::make_shared<NSObject>());
    NSMutableArray_QE::addObjectIfNotNil(objects, std::shared_ptr<NSObject>());
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_NE(NSArray_QE::objectAtIndexIfNotBeyond(objects, 0), nullptr);
    EXPECT_EQ(NSArray_QE::objectAtIndexIfNotBeyond(objects, 1), nullptr);
}

}  // namespace
