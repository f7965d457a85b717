// Detection rule files: the readers over fixture files (field bounds, order,
// the built-in site), and what the page scanner does after a good, a broken,
// a huge, an empty or a missing rule file.
#include "engine/services/detect_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/manager/link_parser.h"
#include "engine/runtime/list.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/services/ostrel_xml.h"

namespace {

// The path ends in a slash, so a test appends a bare file name. The fixtures are read in the
// source tree, while files written by a test go to its temporary folder.
const std::string kFixtures = std::string(NIMBERA_SOURCE_DIR) + "/tests/engine/services/fixtures/detect_rules/";

// Walks the ring of nodes from the one after the sentinel until it meets the sentinel again, so an
// empty list gives an empty vector. The set must not be null. The pointers still belong to the set
// and are dead after detect_rules_free_set.
std::vector<DETECT_SITE*> sites(DETECT_RULE_SET* set) {
    std::vector<DETECT_SITE*> out;
    for (LIST_NODE* n = set->sentinel.next; n != &set->sentinel; n = n->next) {
        out.push_back(static_cast<DETECT_SITE*>(n->data));
    }
    return out;
}

// R has to fit the reader that filled the set: DETECT_STRING_RULE after detect_rules_read_string,
// DETECT_REGEX_RULE after detect_rules_read_regex. The nodes hold untyped pointers, so a wrong R
// compiles and reads the wrong fields.
template <typename R>
std::vector<R*> rules(DETECT_SITE* site) {
    std::vector<R*> out;
    for (LIST_NODE* n = site->rules.sentinel.next; n != &site->rules.sentinel; n = n->next) {
        out.push_back(static_cast<R*>(n->data));
    }
    return out;
}

class DetectRules : public ::testing::Test {
  protected:
    test_util::TempDir dir_{"detect_rules"};

    void SetUp() override { link_select_extension_table(1); }
    // The installed sets are reached by the scanner without a handle, so they would outlive the
    // test. Both are cleared here, because a later test may expect a scan without rules, as
    // RegexRepliesAndTheScanner does at its start.
    void TearDown() override {
        ozr_detect_install_regex_sites(nullptr);
        ozr_detect_install_string_sites(nullptr);
    }

    // A name used again replaces the earlier text, which the case loops rely on: they write
    // bounds.xml or bad.xml afresh for each case and pass the returned path on.
    std::string file(const std::string& name, const std::string& text) {
        const std::string p = dir_.file(name);
        test_util::write_file(p, text);
        return p;
    }

    // Scans a page and gives the name of each record, in order.
    std::vector<std::string> scan(const std::string& html, const std::string& page_url) {
        const std::string p = file("page.html", html);
        uint32_t count = 0;
        DETECT_RESOURCE* list = nullptr;
        // A failed scan is reported but does not stop the helper. With the zero count and null
        // list set above, it then returns no names as long as the scan leaves them alone.
        EXPECT_EQ(ozr_detect_resources_in_file(p.c_str(), page_url.c_str(), &count, &list), 0);
        std::vector<std::string> names;
        for (uint32_t i = 0; i < count; ++i) names.emplace_back(list[i].name);
        // One call releases the whole array of records. The names were copied into strings before
        // it, so the result does not point into the freed block.
        pw_free(list);
        return names;
    }
};

// The two scan results tell which path ran. The built-in scans give plain.mp4 and then 1.mp4, each
// named after its address; the fixture's regex rules give First.mp4 alone, named after the text in
// the bold tag.
const std::string kRulesPage =
    "<ul><li><a data-u=\"http://h.invalid/x/1.mp4\"><b>First</b><em>700MB</em></a></li></ul>"
    "<a href=\"http://h.invalid/plain.mp4\">plain</a>";
// Laid out to fit the strings of the built-in site: the address follows the ttitle cell's link
// start, the name stands between target="_blank"> and </a>, and the size is in the next cell. With
// that site active the record is Alpha.torrent; without it the name comes from the address,
// a.torrent.
const std::string kBtPage =
    "<tr><td class=\"ltext ttitle\"><a href=\"http://h.invalid/a.torrent\" target=\"_blank\">Alpha</a></td>"
    "<td>1,024 KB</td></tr>";

TEST_F(DetectRules, StringFileGivesItsSiteAndRulesThenTheBuiltInSite) {
    DETECT_RULE_SET* set = nullptr;
    ASSERT_EQ(detect_rules_read_string((kFixtures + "string_rules.xml").c_str(), &set), 0);
    ASSERT_NE(set, nullptr);
    // Takes the address of the set pointer because it may have to create the set, as the second
    // half of this test shows with a null one.
    ASSERT_EQ(detect_rules_append_builtin_site(&set), 0);
    auto s = sites(set);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_STREQ(s[0]->url, "strings.invalid");
    auto r = rules<DETECT_STRING_RULE>(s[0]);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0]->matching_scheme, 1u);
    EXPECT_STREQ(r[0]->block.start, "<div class=\"item\">");
    EXPECT_EQ(r[0]->block.include_start, 1u);
    EXPECT_STREQ(r[0]->block.end, "</div>");
    EXPECT_EQ(r[0]->block.include_end, 0u);
    EXPECT_STREQ(r[0]->download_url.start, "data-link=\"");
    EXPECT_STREQ(r[0]->download_url.end, "\"");
    // Rules keep the order of the file, so the index tells them apart. The second one has scheme 3
    // and leaves name_append without text, which reads as an empty string and not as null.
    EXPECT_EQ(r[1]->matching_scheme, 3u);
    EXPECT_STREQ(r[1]->file_size.start, "Size:");
    EXPECT_STREQ(r[1]->name_append.start, "");
    // The built-in site comes last.
    EXPECT_STREQ(s[1]->url, DETECT_BT_INDEX_SITE_WORD);
    auto b = rules<DETECT_STRING_RULE>(s[1]);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0]->matching_scheme, 1u);
    EXPECT_STREQ(b[0]->block.start, "<td class=\"ltext ttitle\">");
    EXPECT_EQ(b[0]->block.include_start, 1u);
    EXPECT_EQ(b[0]->block.include_end, 1u);
    EXPECT_STREQ(b[0]->download_url.start, "ttitle\"><a href=\"");
    EXPECT_STREQ(b[0]->download_url.end, "\"");
    EXPECT_EQ(b[0]->download_url.include_start, 0u);
    EXPECT_STREQ(b[0]->name.start, "target=\"_blank\">");
    EXPECT_STREQ(b[0]->name.end, "</a>");
    EXPECT_STREQ(b[0]->suffix.start, "");
    EXPECT_STREQ(b[0]->file_size.start, "<td>");
    EXPECT_STREQ(b[0]->file_size.end, "</td>");
    detect_rules_free_set(set);

    // A file without a list gets a list of the built-in site alone.
    DETECT_RULE_SET* none = nullptr;
    // Having no list is a success with a null set, unlike an unreadable file, which gives an
    // error. The apply functions depend on this difference: the first replaces what is installed,
    // the second keeps it.
    ASSERT_EQ(detect_rules_read_string((kFixtures + "no_list_rules.xml").c_str(), &none), 0);
    EXPECT_EQ(none, nullptr);
    ASSERT_EQ(detect_rules_append_builtin_site(&none), 0);
    EXPECT_EQ(sites(none).size(), 1u);
    detect_rules_free_set(none);
}

TEST_F(DetectRules, RegexFileFieldsAndNesting) {
    DETECT_RULE_SET* set = nullptr;
    ASSERT_EQ(detect_rules_read_regex((kFixtures + "regex_rules.xml").c_str(), &set), 0);
    auto s = sites(set);
    ASSERT_EQ(s.size(), 2u);
    // The doubled backslash is C++ escaping. The stored pattern has one backslash before the dot,
    // so the dot matches only itself.
    EXPECT_STREQ(s[0]->url, "^http://rules\\.invalid/");
    auto r = rules<DETECT_REGEX_RULE>(s[0]);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_STREQ(r[0]->block_start, "<li>");
    EXPECT_STREQ(r[0]->download_url, "data-u=\"([^\"]+)\"");
    EXPECT_STREQ(r[0]->name_append, "");
    EXPECT_STREQ(r[0]->suffix, "");  // white space alone is no text
    auto r2 = rules<DETECT_REGEX_RULE>(s[1]);
    ASSERT_EQ(r2.size(), 1u);  // a rule inside a rule is ignored
    EXPECT_EQ(r2[0]->matching_scheme, 2u);
    EXPECT_STREQ(r2[0]->name, "");
    detect_rules_free_set(set);
}

// Regex rule fields take up to 127 characters and string rule fields up to 63. A longer text is
// dropped whole rather than cut, so 128 or 64 characters leave an empty field.
TEST_F(DetectRules, FieldTextBounds) {
    struct Case {
        bool string_rules;
        const char* field;
        size_t length;
        bool taken;
    };
    const Case cases[] = {
        {false, "start_string", 127, true}, {false, "start_string", 128, false}, {false, "file_size", 1, true},
        {true, "string_start", 63, true},   {true, "string_start", 64, false},   {true, "suffix_end", 63, true},
    };
    for (const Case& c : cases) {
        const std::string text(c.length, 'a');
        // The one document suits both readers, since only the field name differs between cases.
        // The overlong site pattern is there to show that the site and its rule survive when the
        // pattern itself is dropped.
        const std::string xml = std::string("<C><special_websites_for_detect><website url=\"") +
                                std::string(1024, 'u') + "\"><rule matching_scheme=\"7\"><" + c.field +
                                " include=\"1\">" + text + "</" + c.field +
                                "></rule></website></special_websites_for_detect></C>";
        const std::string p = file("bounds.xml", xml);
        DETECT_RULE_SET* set = nullptr;
        ASSERT_EQ(c.string_rules ? detect_rules_read_string(p.c_str(), &set) : detect_rules_read_regex(p.c_str(), &set),
                  0);
        auto s = sites(set);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_STREQ(s[0]->url, "");  // a site pattern of 1,024 characters is not taken
        const char* got;
        if (c.string_rules) {
            auto* rule = rules<DETECT_STRING_RULE>(s[0])[0];
            EXPECT_EQ(rule->matching_scheme, 7u);
            // The second letter picks the field: "string_start" has a t there and "suffix_end" a
            // u.
            got = c.field[1] == 't' ? rule->block.start : rule->suffix.end;
            // The include flag is read apart from the text: in the 64-character case the text is
            // dropped and the flag is still 1.
            EXPECT_EQ(c.field[1] == 't' ? rule->block.include_start : rule->suffix.include_end, 1u);
        } else {
            auto* rule = rules<DETECT_REGEX_RULE>(s[0])[0];
            got = c.field[0] == 's' ? rule->block_start : rule->file_size;
        }
        EXPECT_EQ(std::strlen(got), c.taken ? c.length : 0u) << c.field << " " << c.length;
        detect_rules_free_set(set);
    }
}

TEST_F(DetectRules, BadFilesAreRefused) {
    std::string huge = "<C><special_websites_for_detect>";
    while (huge.size() <= DETECT_RULES_MAX_FILE) huge += "<website url=\"x\"><rule matching_scheme=\"1\"/></website>";
    huge += "</special_websites_for_detect></C>";
    std::string many = "<C><special_websites_for_detect><website url=\"x\">";
    // Makes DETECT_RULES_MAX_ITEMS rules inside one site, a number that is already refused. The
    // elements are empty to keep the file short, so that the count is what matters.
    for (uint32_t i = 0; i < DETECT_RULES_MAX_ITEMS; ++i) many += "<rule/>";
    many += "</website></special_websites_for_detect></C>";
    std::string deep = "<C><special_websites_for_detect><website url=\"x\"><rule><name>";
    // These 40 levels open inside five others (C, the list, the website, the rule and the name),
    // which makes 45 elements open at the deepest point.
    for (int i = 0; i < 40; ++i) deep += "<d>";
    for (int i = 0; i < 40; ++i) deep += "</d>";
    deep += "</name></rule></website></special_websites_for_detect></C>";
    const std::pair<const char*, std::string> cases[] = {
        {"broken", test_util::read_text(kFixtures + "broken_rules.xml")},
        {"huge", huge},
        {"too many rules", many},
        {"too deep", deep},
        {"empty", ""},
    };
    for (const auto& [what, xml] : cases) {
        const std::string p = file("bad.xml", xml);
        // The address 1 is a marker that is never dereferenced. The check for null below passes
        // only if the reader itself clears the pointer when it fails, so it is set again before
        // the second reader.
        DETECT_RULE_SET* set = reinterpret_cast<DETECT_RULE_SET*>(1);
        EXPECT_NE(detect_rules_read_string(p.c_str(), &set), 0) << what;
        EXPECT_EQ(set, nullptr) << what;
        set = reinterpret_cast<DETECT_RULE_SET*>(1);
        EXPECT_NE(detect_rules_read_regex(p.c_str(), &set), 0) << what;
        EXPECT_EQ(set, nullptr) << what;
    }
    DETECT_RULE_SET* set = nullptr;
    EXPECT_NE(detect_rules_read_regex(dir_.file("missing.xml").c_str(), &set), 0);
}

TEST_F(DetectRules, RegexRepliesAndTheScanner) {
    const std::string good = kFixtures + "regex_rules.xml";
    // Without rules the built-in scans find every link.
    EXPECT_EQ(scan(kRulesPage, "http://rules.invalid/list"), (std::vector<std::string>{"plain.mp4", "1.mp4"}));
    ASSERT_EQ(detect_rules_apply_regex(1, good.c_str()), 0);
    // The plain link is gone from the result: on a page whose address fits an installed site, the
    // rules' records stand alone and the built-in scans add nothing.
    EXPECT_EQ(scan(kRulesPage, "http://rules.invalid/list"), std::vector<std::string>{"First.mp4"});

    // A failed download, a broken file and a huge file keep the installed set.
    EXPECT_NE(detect_rules_apply_regex(0, good.c_str()), 0);
    EXPECT_NE(detect_rules_apply_regex(1, (kFixtures + "broken_rules.xml").c_str()), 0);
    std::string huge = "<C><special_websites_for_detect/>";
    // The size comes from one XML comment, so this file holds only an empty list and no items. It
    // is the byte limit that refuses it, not the limit on items.
    huge += "<!--" + std::string(DETECT_RULES_MAX_FILE, 'x') + "--></C>";
    EXPECT_NE(detect_rules_apply_regex(1, file("huge.xml", huge).c_str()), 0);
    EXPECT_EQ(scan(kRulesPage, "http://rules.invalid/list"), std::vector<std::string>{"First.mp4"});

    // A file without a site list removes the set.
    ASSERT_EQ(detect_rules_apply_regex(1, (kFixtures + "no_list_rules.xml").c_str()), 0);
    EXPECT_EQ(scan(kRulesPage, "http://rules.invalid/list"), (std::vector<std::string>{"plain.mp4", "1.mp4"}));
}

TEST_F(DetectRules, StringRepliesFallBackToTheFolderCopy) {
    const std::string folder_copy = dir_.file(DETECT_RULES_STRING_FILE);
    test_util::copy_file(kFixtures + "string_rules.xml", folder_copy);
    const std::string page = "<div class=\"item\"><a data-link=\"http://h.invalid/s.zip\"><span>Ess</span></a></div>";

    // No download and no folder copy: nothing is installed.
    EXPECT_NE(detect_rules_apply_string(0, "", dir_.file("none.xml").c_str()), 0);
    // The built-in site is not active by itself. It comes with the first successful apply, so this
    // page still gets its name from the address.
    EXPECT_EQ(scan(kBtPage, "http://www.btindex.invalid/s"), std::vector<std::string>{"a.torrent"});

    // A failed download installs the folder's copy and the built-in site.
    ASSERT_EQ(detect_rules_apply_string(0, dir_.file("download.xml").c_str(), folder_copy.c_str()), 0);
    EXPECT_EQ(scan(page, "http://www.strings.invalid/p"), std::vector<std::string>{"Ess.zip"});
    EXPECT_EQ(scan(kBtPage, "http://www.btindex.invalid/s"), std::vector<std::string>{"Alpha.torrent"});

    // A downloaded file that does not read keeps what is installed.
    EXPECT_NE(detect_rules_apply_string(1, (kFixtures + "broken_rules.xml").c_str(), folder_copy.c_str()), 0);
    EXPECT_EQ(scan(page, "http://www.strings.invalid/p"), std::vector<std::string>{"Ess.zip"});

    // A downloaded file without sites leaves the built-in site alone.
    ASSERT_EQ(detect_rules_apply_string(1, (kFixtures + "no_list_rules.xml").c_str(), folder_copy.c_str()), 0);
    // The strings.invalid site went with the replaced set, so the name comes from the address
    // again: s.zip in place of Ess.zip.
    EXPECT_EQ(scan(page, "http://www.strings.invalid/p"), std::vector<std::string>{"s.zip"});
    EXPECT_EQ(scan(kBtPage, "http://www.btindex.invalid/s"), std::vector<std::string>{"Alpha.torrent"});
}

}  // namespace
