// The page file-list parser: items in document order, the texts as they are,
// nil for what is not a well-formed file list, and nothing outside the text
// ever read.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "core/OTPomreyXMLParser.h"

namespace {

using Items = std::vector<std::vector<std::string>>;

// Uses a new parser for each text, so no case depends on the one before. An empty optional means
// the text was refused, which differs from an empty list of items.
std::optional<Items> parseText(const std::string& text) {
    OTPomreyXMLParser parser;
    parser.createXMLParserWithString(text);
    return parser.parse();
}

bool writeText(const std::string& path, const std::string& text) {
    return test_util::write_file(path, text.data(), text.size());
}

struct Case {
    const char* what;
    std::string text;
    // Three kinds of emptiness are told apart: no value for a refused text, Items{} for a list
    // without files, and an empty inner vector for a file without fields.
    std::optional<Items> expected;
};

// An item holds bare texts in document order, with no field names, so a url placed before the name
// comes out first. A caller cannot assume that index 0 is the name.
TEST(OTPomreyXMLParserTest, FileListsAndWhatIsNotOne) {
    // A plain element inside a field leaves the collecting alone, so n<b>bold</b>! gives "nbold!".
    // A field inside a field starts it over: in a<url>u</url>b the "a" is dropped when url opens
    // and the "b" comes after collecting has ended, leaving "u".
    const std::vector<Case> cases = {
        {"a list with a total",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<filelist><total>2</total>"
         "<file><name>a.mkv</name><url>http://h.invalid/a</url><size>1024</size></file>\n"
         "<file><name>b.mp4</name><url>ed2k://|file|b.mp4|5|0123|/</url><size>5</size></file></filelist>",
         Items{{"a.mkv", "http://h.invalid/a", "1024"}, {"b.mp4", "ed2k://|file|b.mp4|5|0123|/", "5"}}},
        {"url before name", "<filelist><file><url>magnet:?xt=1</url><name>n</name><size>1</size></file></filelist>",
         Items{{"magnet:?xt=1", "n", "1"}}},
        {"a two-element item", "<filelist><file><name>n</name><url>u</url></file></filelist>", Items{{"n", "u"}}},
        {"no filelist", "<files><file><name>n</name><url>u</url></file></files>", std::nullopt},
        {"a stray ampersand", "<filelist><file><name>a & b</name></file></filelist>", std::nullopt},
        {"white space kept", "<filelist><file><name>  a  b \n\t</name><url>\nu </url></file></filelist>",
         Items{{"  a  b \n\t", "\nu "}}},
        {"a text split by an entity", "<filelist><file><name>a&amp;b&lt;c&#x4E2D;&#25991;</name></file></filelist>",
         Items{{"a&b<c中文"}}},
        {"CDATA is text", "<filelist><file><name><![CDATA[a<b]]>c</name></file></filelist>", Items{{"a<bc"}}},
        {"other elements and their text are ignored",
         "<filelist>x<other><name>in other</name></other><file>junk<hash>h</hash><name>n<b>bold</b>!</name>"
         "</file></filelist>",
         Items{{"nbold!"}}},
        {"an empty file and an empty list", "<filelist><file/><file><name/></file></filelist>", Items{{}, {""}}},
        {"an empty list", "<filelist/>", Items{}},
        {"a field nested in a field adds the inner text only",
         "<filelist><file><name>a<url>u</url>b</name></file></filelist>", Items{{"u"}}},
        {"a name outside a file", "<filelist><name>n</name><file><url>u</url></file></filelist>", Items{{"u"}}},
        {"an error after items loses them", "<filelist><file><name>n</name></file><file><name>m</file></filelist>",
         std::nullopt},
        {"not closed", "<filelist><file><name>n</name></file>", std::nullopt},
        {"an empty text", "", std::nullopt},
        {"not XML", "filelist", std::nullopt},
        {"bytes that are not UTF-8", "<filelist><file><name>\xff\xfe</name></file></filelist>", std::nullopt},
        {"a declared encoding does not override UTF-8",
         "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><filelist><file><name>中</name></file></filelist>",
         Items{{"中"}}},
        {"a DOCTYPE without entities",
         "<!DOCTYPE filelist [<!ELEMENT filelist ANY>]><filelist><file><name>n</name></file></filelist>", Items{{"n"}}},
        {"an internal entity is refused",
         "<!DOCTYPE filelist [<!ENTITY a \"xx\">]><filelist><file><name>&a;</name></file></filelist>", std::nullopt},
        {"nested entities are refused before they grow",
         "<!DOCTYPE filelist [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">"
         "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]><filelist><file><name>&c;&c;&c;</name></file></filelist>",
         std::nullopt},
        {"an undeclared entity", "<filelist><file><name>&nope;</name></file></filelist>", std::nullopt},
    };
    // Predefined entities and character references are decoded, but a document that declares an
    // entity of its own is refused. That also stops growth: in the nested case a is 10 characters,
    // b 100 and c 1000, so the name would have swollen to 3000. An error anywhere costs the whole
    // list, even when complete items came before it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(parseText(c.text), c.expected);
    }
}

// The table above refuses an undeclared entity. Once a document names an external subset that is
// not read, XML no longer makes that an error, so the last check here expects the references to be
// skipped and the text "ab" to remain.
TEST(OTPomreyXMLParserTest, ExternalEntitiesAndDtdsAreNeverLoaded) {
    test_util::TempDir dir("pomrey_test");
    const std::string secret = dir.path() + "/secret.txt";
    const std::string dtd = dir.path() + "/list.dtd";
    // Both files really exist, so a parser that did load them would have text to show. The
    // expected results then mean that nothing was loaded, not that a file was missing.
    ASSERT_TRUE(writeText(secret, "TOP-SECRET"));
    ASSERT_TRUE(writeText(dtd, "<!ENTITY leak SYSTEM \"file://" + secret +
                                   "\">\n"
                                   "<!ENTITY word \"FROM-THE-DTD\">\n"));

    // An external entity declared in the document: refused.
    EXPECT_EQ(parseText("<!DOCTYPE filelist [<!ENTITY leak SYSTEM \"file://" + secret +
                        "\">]><filelist><file><name>&leak;</name></file></filelist>"),
              std::nullopt);
    // Reaches the DTD by another way: a parameter entity inside the document's own declarations,
    // which would bring in the definition of "word" if it were expanded.
    EXPECT_EQ(parseText("<!DOCTYPE filelist [<!ENTITY % p SYSTEM \"file://" + dtd +
                        "\"> %p;]><filelist><file><name>&word;</name></file></filelist>"),
              std::nullopt);
    // An external DTD subset: never read, so its entities stay unknown and
    // are skipped.
    EXPECT_EQ(parseText("<!DOCTYPE filelist SYSTEM \"file://" + dtd +
                        "\"><filelist><file><name>a&word;&leak;b</name></file></filelist>"),
              (Items{{"ab"}}));
}

TEST(OTPomreyXMLParserTest, EachPrepareStartsAfreshAndAParseRunsOnce) {
    OTPomreyXMLParser parser;
    // Parsing without a prepared text answers nil instead of failing, so the call is allowed in
    // that state.
    EXPECT_EQ(parser.parse(), std::nullopt) << "nothing prepared";
    parser.createXMLParserWithString("<filelist><file><name>old</name></file></filelist>");
    // A second prepare before any parse throws the first text away; the result holds "new" alone,
    // not both items.
    parser.createXMLParserWithString("<filelist><file><name>new</name></file></filelist>");
    EXPECT_EQ(parser.parse(), (Items{{"new"}}));
    // A parse uses up what was prepared, so another result needs another
    // createXMLParserWithString, even for the same text.
    EXPECT_EQ(parser.parse(), std::nullopt) << "the parser is used up";
    // Fails only at the missing end tag, after both items are complete. The parse of "again" that
    // follows then shows that neither those items nor the error carry over.
    parser.createXMLParserWithString("<filelist><file><name>a</name></file><file><name>b</name>");
    EXPECT_EQ(parser.parse(), std::nullopt);
    parser.createXMLParserWithString("<filelist><file><name>again</name></file></filelist>");
    EXPECT_EQ(parser.parse(), (Items{{"again"}}));

    // A long list with long texts, which Expat hands over in many pieces.
    std::string text = "<filelist>";
    const std::string longName(100000, 'x');
    // Each name is 100000 characters plus an entity and a number, about 5 million characters in
    // the whole text. The pieces of a name must be appended: keeping only the last would lose the
    // long run, and keeping only the first would lose the "&49" checked at the end.
    for (int i = 0; i < 50; ++i) text += "<file><name>" + longName + "&amp;" + std::to_string(i) + "</name></file>";
    text += "</filelist>";
    parser.createXMLParserWithString(text);
    const auto items = parser.parse();
    // These two checks end the test early, before the optional is read without a value or at(49)
    // throws on a short list.
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 50u);
    EXPECT_EQ(items->at(49).at(0), longName + "&49");
}

}  // namespace
