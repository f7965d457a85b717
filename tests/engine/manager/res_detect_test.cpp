// Page scanner: site rules, built-in scans, order, duplicates, page input.
#include "engine/manager/res_detect.h"
#include "engine/manager/res_detect_test_hooks.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/manager/ozr_errcode.h"
#include "engine/runtime/mem_allocator.h"

namespace {

// Forty hex digits carry 40 x 4 = 160 bits and thirty-two base32 characters carry 32 x 5 = 160
// bits, so both spellings are full length for a magnet link's hash.
// DuplicatesRelativeLinksAndOrder puts one in each of two magnet links and expects only the first
// link in the results.
constexpr const char* kHexHash = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kB32Hash = "AERUKZ4JVPG66AJDIVTYTK6N54ASGRLH";

// This file() hides the one-argument overload of the base class, which only yields the path, so
// the base version has to be called by its qualified name.
class TempDir : public test_util::TempDir {
  public:
    TempDir() : test_util::TempDir("res_detect") {}
    // Writes content as the file name in the folder; its path.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = test_util::TempDir::file(name);
        test_util::write_file(p, content);
        return p;
    }
};

// Compresses the whole input in one deflate call. The output buffer is sized from deflateBound,
// which is asked after deflateInit2 because the bound depends on the chosen settings, so Z_FINISH
// has room to end the stream in a single step.
std::string gzip(const std::string& data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of the zlib
    // wrapper. The page files in these tests have to be gzip streams.
    deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&zs, data.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    deflate(&zs, Z_FINISH);
    // The buffer was allocated at the upper bound; total_out is the real length, and the cut
    // removes the zero bytes that would otherwise trail the stream in the file.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

// One scan's outcome, held by value so that it outlives the array the engine returned. The tests
// read url and name after that array is freed, which relies on the texts lying inside each record.
struct Result {
    int32_t status = 0;
    std::vector<DETECT_RESOURCE> records;
    // A set drops both order and repeats, so a test about ordering or duplicates has to look at
    // records instead.
    std::set<std::string> urls() const {
        std::set<std::string> s;
        for (const auto& r : records) s.insert(r.url);
        return s;
    }
    // The pointer leads into records and is good only while this Result lives and its vector is
    // unchanged. With several records of the same URL the first one is returned.
    const DETECT_RESOURCE* by_url(const std::string& url) const {
        for (const auto& r : records)
            if (url == r.url) return &r;
        return nullptr;
    }
};

// Runs the public entry point on a file and takes over its output: the records are copied, then
// the array is released. The page URL picks the site rules and is the base for relative links;
// nothing is fetched from it.
Result scan_file(const std::string& path, const std::string& page_url) {
    Result res;
    // The odd starting value matters: if the engine left the count untouched when it returns no
    // array, the check for 0 below would see 99 and fail.
    uint32_t count = 99;
    DETECT_RESOURCE* arr = nullptr;
    res.status = ozr_detect_resources_in_file(path.c_str(), page_url.c_str(), &count, &arr);
    if (arr != nullptr) {
        res.records.assign(arr, arr + count);
        // The array belongs to the caller and comes from the engine's allocator, so it goes back
        // through pw_free rather than free or delete.
        pw_free(arr);
    } else {
        // Applies to failed scans as well as to successful ones without links: a null array must
        // come with a count of 0.
        EXPECT_EQ(count, 0u);
    }
    return res;
}

// ---- rule sets, built as the offline-space client builds them ----

template <typename T>
T* cleared() {
    // Rule nodes are taken from the engine's allocator because the engine frees an installed set
    // itself. No constructor runs, so T has to be a plain struct for which all zero bytes are a
    // valid state; fields a test leaves alone stay empty texts or 0.
    void* mem = nullptr;
    pw_malloc(sizeof(T), &mem);
    std::memset(mem, 0, sizeof(T));
    return static_cast<T*>(mem);
}

// The list head must be initialised before anything is pushed, and also for a set that stays
// empty. Once the set is handed to one of the ozr_set_detect functions it belongs to the engine
// and must not be freed or reused by the test.
DETECT_RULE_SET* new_set() {
    auto* set = cleared<DETECT_RULE_SET>();
    list_init(set);
    return set;
}

DETECT_SITE* add_site(DETECT_RULE_SET* set, const char* pattern) {
    auto* site = cleared<DETECT_SITE>();
    std::snprintf(site->url, sizeof(site->url), "%s", pattern);
    list_init(&site->rules);
    list_push(set, site);
    return site;
}

// The scheme decides where each field is searched. In these tests scheme 1 takes every field from
// inside a block, while scheme 2 takes the name and size from the whole page and the link and
// name_append from each block.
DETECT_REGEX_RULE* add_regex_rule(DETECT_SITE* site, uint32_t scheme) {
    auto* rule = cleared<DETECT_REGEX_RULE>();
    rule->matching_scheme = scheme;
    list_push(&site->rules, rule);
    return rule;
}

// With scheme 1 the fields are cut out of each block; the scheme 3 rule in StringRules has no
// block and takes link, name and size from the whole page.
DETECT_STRING_RULE* add_string_rule(DETECT_SITE* site, uint32_t scheme) {
    auto* rule = cleared<DETECT_STRING_RULE>();
    rule->matching_scheme = scheme;
    list_push(&site->rules, rule);
    return rule;
}

// The texts mark where a value starts and ends. The two flags keep the start or end mark as part
// of the cut text; by default both are left out, which suits values such as names and sizes.
void set_pair(DETECT_STRING_PAIR* p, const char* start, const char* end, uint32_t inc_start = 0, uint32_t inc_end = 0) {
    std::snprintf(p->start, sizeof(p->start), "%s", start);
    std::snprintf(p->end, sizeof(p->end), "%s", end);
    p->include_start = inc_start;
    p->include_end = inc_end;
}

// N is deduced from the destination array, so the bound always matches the field; passing a
// pointer does not compile.
template <size_t N>
void put(char (&field)[N], const char* text) {
    std::snprintf(field, N, "%s", text);
}

// Rules and the extension table are process-wide state, not part of a scan call. SetUp therefore
// selects the table each time, and TearDown removes both rule sets so that one test's sites cannot
// switch off the built-in scans in the next.
class ResDetect : public ::testing::Test {
  protected:
    void SetUp() override { link_select_extension_table(1); }
    void TearDown() override {
        ozr_set_detect_regex_rules(nullptr);
        ozr_set_detect_string_rules(nullptr);
    }
    TempDir dir_;
};

// Units are powers of 1024 and accepted in either case, with or without the B or a space: 700MB is
// 700 x 1,048,576 = 734,003,200. A comma between digits is skipped, and the fraction does not
// count, so "1.5 GB" gives one GB, 1,073,741,824. Text without a leading number gives 0. The "2 g"
// case exceeds a signed 32-bit value.
TEST(ResDetectUnits, SizeTexts) {
    const struct {
        const char* text;
        uint64_t bytes;
    } cases[] = {
        {"1.5 GB", 1073741824ull},
        {"700MB", 734003200ull},
        {"1,024 KB", 1048576ull},
        {"100B", 100},
        {"12", 12},
        {"3k", 3072},
        {"2 g", 2147483648ull},
        {"", 0},
        {"MB", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(size_text_to_bytes(c.text), c.bytes) << c.text;
}

TEST(ResDetectUnits, ResolvesRelativeLinks) {
    char out[1024];
    // The page set here stays the base for all following calls until the next detect_set_page, so
    // the order of the lines matters. The query contains slashes on purpose: the folder must be
    // /dir/, found from the path before the "?".
    detect_set_page("http://host.invalid/dir/index.html?q=/x/y");
    ASSERT_EQ(detect_resolve_url("video/a.mp4", out), 0);
    EXPECT_STREQ(out, "http://host.invalid/dir/video/a.mp4");
    ASSERT_EQ(detect_resolve_url("/a.mp4", out), 0);
    EXPECT_STREQ(out, "http://host.invalid/a.mp4");
    ASSERT_EQ(detect_resolve_url("https://other.invalid/b.mp4", out), 0);
    EXPECT_STREQ(out, "https://other.invalid/b.mp4");
    // A page URL without any path: the host itself acts as the folder, and a slash has to be put
    // in before "a.mp4".
    detect_set_page("https://secure.invalid");
    ASSERT_EQ(detect_resolve_url("/a.mp4", out), 0);
    EXPECT_STREQ(out, "https://secure.invalid/a.mp4");
    ASSERT_EQ(detect_resolve_url("a.mp4", out), 0);
    EXPECT_STREQ(out, "https://secure.invalid/a.mp4");
    // A link starting with "//" brings its own host and takes only the scheme from the page, here
    // https.
    ASSERT_EQ(detect_resolve_url("//cdn.invalid/c.mp4", out), 0);
    EXPECT_STREQ(out, "https://cdn.invalid/c.mp4");
    EXPECT_EQ(detect_resolve_url(std::string(1001, 'a').c_str(), out), -1);  // 1,024 characters
    EXPECT_EQ(detect_resolve_url(std::string(1000, 'a').c_str(), out), 0);
}

TEST(ResDetectUnits, NamedSitesAndFileExtensions) {
    EXPECT_EQ(detect_named_site("http://video.nimbera.invalid/show/1"), DETECT_SITE_CATALOGUE);
    EXPECT_EQ(detect_named_site("http://down.othersite.invalid/"), DETECT_SITE_DOWNLOAD_OTHER);
    EXPECT_EQ(detect_named_site("http://elsewhere.invalid/"), DETECT_SITE_OTHER);
    // This test does not use the fixture, so it has to select the extension table itself rather
    // than depend on which test ran before.
    link_select_extension_table(1);
    // The extension is looked for in the path, not in the query: "a.shtml?f=a.mp4" fails although
    // it ends in .mp4, and "a.mp4?x=1" passes. An FTP link passes even without an extension, while
    // page and image types such as .html and .png do not.
    const struct {
        const char* link;
        int32_t pass;
    } cases[] = {
        {"http://h.invalid/a.mp4", 1},
        {"http://h.invalid/a.mp4?x=1", 1},
        {"http://h.invalid/a.html", 0},
        {"http://h.invalid/a.shtml?f=a.mp4", 0},
        {"http://h.invalid/page.htm?x=a.zip", 0},
        {"http://h.invalid/noext", 0},
        {"ftp://h.invalid/noext", 1},
        {"http://h.invalid/a.png", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_link_has_file_ext(c.link, static_cast<uint32_t>(std::strlen(c.link))), c.pass) << c.link;
}

// Each kind of unusable page has its own status. Compressed text is judged after inflating, so the
// gzip without markup gets the same status as the plain text file.
TEST_F(ResDetect, PageInputStatuses) {
    EXPECT_EQ(scan_file(dir_.file("empty.html", ""), "http://h.invalid/").status, OZR_ERR_NO_FILE_SIZE);
    EXPECT_EQ(scan_file(dir_.file("plain.txt", "no markup here"), "http://h.invalid/").status,
              OZR_ERR_UNSUPPORTED_LINK);
    EXPECT_EQ(scan_file(dir_.file("plain.gz", gzip("still no markup")), "http://h.invalid/").status,
              OZR_ERR_UNSUPPORTED_LINK);
    std::string broken = gzip("<html><a href=\"http://h.invalid/a.mp4\">x</a></html>");
    // Half of the stream keeps the gzip header but loses the trailer and part of the data, so the
    // file is recognised as gzip and then fails while inflating.
    broken.resize(broken.size() / 2);
    EXPECT_EQ(scan_file(dir_.file("broken.gz", broken), "http://h.invalid/").status, -1);
    EXPECT_NE(scan_file(dir_.path() + "/missing.html", "http://h.invalid/").status, 0);
    uint32_t count = 0;
    DETECT_RESOURCE* arr = nullptr;
    EXPECT_EQ(ozr_detect_resources_in_file(nullptr, "u", &count, &arr), ERR_INVALID_ARGUMENT);
    // A page without any link: success, nothing allocated.
    Result none = scan_file(dir_.file("none.html", "<html><p>nothing</p></html>"), "http://h.invalid/");
    EXPECT_EQ(none.status, 0);
    EXPECT_TRUE(none.records.empty());
}

TEST_F(ResDetect, GzipPageIsInflatedOnceAndScanned) {
    const std::string html = "<html><a href=\"http://h.invalid/files/a.mp4\">a</a></html>";
    Result r = scan_file(dir_.file("page.gz", gzip(html)), "http://h.invalid/");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.urls(), std::set<std::string>{"http://h.invalid/files/a.mp4"});
    // A gzip of a gzip is inflated only once: the inner stream is no page.
    EXPECT_EQ(scan_file(dir_.file("twice.gz", gzip(gzip(html))), "http://h.invalid/").status, OZR_ERR_UNSUPPORTED_LINK);
}

// Of the thirteen links ten come out. The second "Part 10.avi" repeats a URL, the base32 magnet
// link is dropped after the hex one although its text and dn differ, and about.html is a page
// rather than a file.
TEST_F(ResDetect, DuplicatesRelativeLinksAndOrder) {
    const std::string html = std::string("<html><body>") +
                             "<a href=\"http://h.invalid/v/Part%202.avi\">a</a>"
                             "<a href=\"http://h.invalid/v/Part%2010.avi\">b</a>"
                             "<a href=\"http://h.invalid/v/Part%2010.avi\">again</a>"
                             "<a href=\"video/rel.mp4\">rel</a>"
                             "<a href=\"/root.mp4\">root</a>"
                             "<a href=\"ftp://h.invalid/pub/f.iso\">ftp</a>"
                             "<a href=\"http://h.invalid/m/song.mp3\">mp3</a>"
                             "<a href=\"http://h.invalid/m/pack.zip\">zip</a>"
                             "<a href=\"http://h.invalid/m/book.pdf\">pdf</a>"
                             "<a href=\"http://h.invalid/t/seed.torrent\">t</a>"
                             "<a href=\"magnet:?xt=urn:btih:" +
                             kHexHash +
                             "&dn=one.mkv\">m1</a>"
                             "<a href=\"magnet:?xt=urn:btih:" +
                             kB32Hash +
                             "&dn=two.mkv\">m2</a>"
                             "<a href=\"http://h.invalid/about.html\">page</a>"
                             "</body></html>";
    Result r = scan_file(dir_.file("index.html", html), "http://h.invalid/dir/index.html");
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> got;
    for (const auto& rec : r.records) got.push_back(rec.url);
    // FTP comes first, then HTTP files that are not videos, torrents, magnet links, and HTTP
    // videos last. Within the videos longer names lead: "Part 10.avi" has 11 characters, "Part
    // 2.avi" 10, "root.mp4" 8 and "rel.mp4" 7.
    const std::vector<std::string> want = {
        "ftp://h.invalid/pub/f.iso",          "http://h.invalid/m/song.mp3",
        "http://h.invalid/m/pack.zip",        "http://h.invalid/m/book.pdf",
        "http://h.invalid/t/seed.torrent",    "magnet:?xt=urn:btih:" + std::string(kHexHash) + "&dn=one.mkv",
        "http://h.invalid/v/Part%2010.avi",  // longest name first
        "http://h.invalid/v/Part%202.avi",    "http://h.invalid/root.mp4",
        "http://h.invalid/dir/video/rel.mp4",
    };
    // Compared as vectors, so a wrong position, a repeat or an extra record fails, not only a
    // missing URL.
    EXPECT_EQ(got, want);
    const DETECT_RESOURCE* rel = r.by_url("http://h.invalid/dir/video/rel.mp4");
    ASSERT_NE(rel, nullptr);
    EXPECT_EQ(rel->link_class, static_cast<uint32_t>(LINK_CLASS_HTTP_FILE));
    EXPECT_STREQ(rel->name, "rel.mp4");
    const DETECT_RESOURCE* p10 = r.by_url("http://h.invalid/v/Part%2010.avi");
    ASSERT_NE(p10, nullptr);
    // The name is the decoded last part of the path, while the URL in the record keeps its %20.
    EXPECT_STREQ(p10->name, "Part 10.avi");
    EXPECT_EQ(p10->file_kind, static_cast<uint32_t>(FILE_KIND_VIDEO));
}

// All three names have seven characters, so length cannot decide. The order is then descending,
// with digit runs compared as numbers: b01 before a10, and a10 before a09.
TEST_F(ResDetect, NaturalOrderAmongEqualLengths) {
    const std::string html =
        "<a href=\"http://h.invalid/a09.avi\">1</a><a href=\"http://h.invalid/a10.avi\">2</a>"
        "<a href=\"http://h.invalid/b01.avi\">3</a>";
    Result r = scan_file(dir_.file("p.html", html), "http://h.invalid/");
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_STREQ(r.records[0].name, "b01.avi");
    EXPECT_STREQ(r.records[1].name, "a10.avi");
    EXPECT_STREQ(r.records[2].name, "a09.avi");
}

TEST_F(ResDetect, KelvashNamesFromTitleAndHeading) {
    // base64 of "AA" + "http://example.invalid/a.mp4" + "ZZ"
    const std::string k = "kelvash://QUFodHRwOi8vZXhhbXBsZS5pbnZhbGlkL2EubXA0Wlo=";
    const std::string html = "<html><h1>Great Film</h1><a href='" + k + "' title=\"Holiday Clip\">x</a></html>";
    // On a page of no named site the title attribute of the link gives the name. The .mp4 comes
    // from the address wrapped in the link, since neither the title nor the heading has an
    // extension.
    Result other = scan_file(dir_.file("k1.html", html), "http://elsewhere.invalid/");
    ASSERT_EQ(other.records.size(), 1u);
    EXPECT_EQ(other.records[0].link_class, static_cast<uint32_t>(LINK_CLASS_KELVASH));
    EXPECT_STREQ(other.records[0].name, "Holiday Clip.mp4");
    // The same HTML again; only the page URL differs. On this named site the <h1> heading wins
    // over the title attribute.
    Result site4 = scan_file(dir_.file("k2.html", html), "http://down.othersite.invalid/x");
    ASSERT_EQ(site4.records.size(), 1u);
    EXPECT_STREQ(site4.records[0].name, "Great Film.mp4");
}

TEST_F(ResDetect, NamedSitesChooseTheirScans) {
    const std::string html =
        "<a href=\"http://h.invalid/a.mp4\">a</a> ftp://h.invalid/f.zip&x=1 <a href=\"ftp://h.invalid/g.zip\">g</a>";
    // On this site only FTP addresses that run up to an "&" are taken, so the ordinary .mp4 link
    // is passed over too, although it would be found on other pages.
    Result video = scan_file(dir_.file("s2.html", html), "http://video.othersite.invalid/p");
    EXPECT_EQ(video.urls(), std::set<std::string>{"ftp://h.invalid/f.zip"});  // the second has no "&" after it
    // The same page gives nothing here, which shows that the host alone selects the scans.
    Result share = scan_file(dir_.file("s3.html", html), "http://share.filesite.invalid/p");
    EXPECT_TRUE(share.records.empty());
    // Text links end at white space; installer links never come out.
    const std::string text =
        "<p>get http://h.invalid/t.zip\nnow or http://dl.nimbera.invalid/client/nimbera_setup.exe</p>";
    Result plain = scan_file(dir_.file("s0.html", text), "http://elsewhere.invalid/");
    EXPECT_EQ(plain.urls(), std::set<std::string>{"http://h.invalid/t.zip"});
}

// "sftp://" is no FTP link: no scan takes the "ftp://" inside it, nor an
// "http://" inside a longer scheme.
TEST_F(ResDetect, SchemesInsideLongerSchemesAreNotLinks) {
    const std::string html =
        "<p>get sftp://h.invalid/t.zip now, or xhttp://h.invalid/u.zip, or ftp://h.invalid/v.zip</p>"
        "<a href=\"sftp://h.invalid/g.zip\">g</a> sftp://h.invalid/f.zip&x=1 ftp://h.invalid/e.zip&y=2";
    Result plain = scan_file(dir_.file("sftp.html", html), "http://elsewhere.invalid/");
    for (const std::string& url : plain.urls()) EXPECT_EQ(url.find("ftp://h.invalid/t.zip"), std::string::npos) << url;
    EXPECT_EQ(plain.by_url("ftp://h.invalid/t.zip"), nullptr);
    EXPECT_EQ(plain.by_url("http://h.invalid/u.zip"), nullptr);
    EXPECT_NE(plain.by_url("ftp://h.invalid/v.zip"), nullptr);
    // The scan that ends at "&" is separate code to satisfy, so the same page is run through it.
    // Finding e.zip proves that the scan ran, so the absence of f.zip means something.
    Result video = scan_file(dir_.file("sftp2.html", html), "http://video.othersite.invalid/p");
    EXPECT_EQ(video.by_url("ftp://h.invalid/f.zip"), nullptr);
    EXPECT_NE(video.by_url("ftp://h.invalid/e.zip"), nullptr);
    EXPECT_EQ(link_classify("sftp://h.invalid/x"), LINK_CLASS_NONE);
    EXPECT_NE(link_classify("sftp://h.invalid/x.zip"), LINK_CLASS_FTP);
}

TEST_F(ResDetect, RegexRulesOfTheMatchingSite) {
    DETECT_RULE_SET* set = new_set();
    add_site(set, "^http://nomatch\\.invalid/");
    DETECT_SITE* site = add_site(set, "^http://rules\\.invalid/");
    DETECT_REGEX_RULE* bad = add_regex_rule(site, 1);
    // The group is never closed. The rule shares its site with a good one, so the test shows that
    // a broken rule does not stop the others of that site.
    put(bad->download_url, "href=\"(http[^\"");  // does not compile: skipped
    DETECT_REGEX_RULE* rule = add_regex_rule(site, 1);
    put(rule->block_start, "<li>");
    put(rule->block_end, "</li>");
    // Each pattern returns its first group. For the first item that is the link, "First", "_hd",
    // ".mkv" and "700MB".
    put(rule->download_url, "data-u=\"([^\"]+)\"");
    put(rule->name, "<b>([^<]+)</b>");
    put(rule->name_append, "<i>([^<]+)</i>");
    put(rule->suffix, "<s>([^<]+)</s>");
    put(rule->file_size, "<em>([^<]+)</em>");
    ozr_set_detect_regex_rules(set);

    const std::string html =
        "<ul><li><a data-u=\"http://h.invalid/x/1.mp4\"><b>First</b><i>_hd</i><s>.mkv</s><em>700MB</em></a></li>"
        "<li><a data-u=\"http://h.invalid/x/2.mp4\"><b>Second.avi</b><em>1.5 GB</em></a></li>"
        "<li><a data-u=\"http://h.invalid/x/page.html\"><b>Page</b></a></li></ul>"
        "<a href=\"http://h.invalid/builtin.mp4\">not scanned</a>";
    Result r = scan_file(dir_.file("r.html", html), "http://rules.invalid/list");
    ASSERT_EQ(r.status, 0);
    // Three blocks match but only two records remain: the link to page.html has no file extension
    // that counts. The builtin.mp4 link is missing as well, because a site with rules does not get
    // the built-in scans.
    ASSERT_EQ(r.records.size(), 2u);
    const DETECT_RESOURCE* first = r.by_url("http://h.invalid/x/1.mp4");
    ASSERT_NE(first, nullptr);
    // Built from three fields: the name, then name_append in parentheses, then the suffix, which
    // is used instead of the .mp4 of the URL.
    EXPECT_STREQ(first->name, "First(_hd).mkv");
    EXPECT_EQ(first->file_size, 734003200u);
    EXPECT_EQ(first->file_kind, static_cast<uint32_t>(FILE_KIND_VIDEO));
    const DETECT_RESOURCE* second = r.by_url("http://h.invalid/x/2.mp4");
    ASSERT_NE(second, nullptr);
    // The name already ends in .avi, so the .mp4 of the URL is not added either.
    EXPECT_STREQ(second->name, "Second.avi");  // a suffix rule that does not match changes nothing
    EXPECT_EQ(second->file_size, 1073741824u);
    int32_t status = 0;
    // The error of the uncompilable rule stays readable after the scan, even though the scan
    // itself returned 0 and found records.
    EXPECT_STRNE(detect_regex_last_error(&status), "");
    EXPECT_NE(status, 0);

    // A matching site stops the built-in scans even when its rules find nothing.
    Result empty =
        scan_file(dir_.file("e.html", "<a href=\"http://h.invalid/b.mp4\">b</a>"), "http://rules.invalid/other");
    EXPECT_EQ(empty.status, 0);
    EXPECT_TRUE(empty.records.empty());
    // Any other page gets the built-in scans.
    Result other =
        scan_file(dir_.file("o.html", "<a href=\"http://h.invalid/b.mp4\">b</a>"), "http://elsewhere.invalid/");
    EXPECT_EQ(other.records.size(), 1u);
}

TEST_F(ResDetect, RegexSchemeTwoAndBadSitePattern) {
    DETECT_RULE_SET* set = new_set();
    // The group and the class are left open, so the pattern cannot compile. The site is passed
    // over and the next one in the set still gets its chance.
    add_site(set, "([unclosed");  // never matches
    DETECT_SITE* site = add_site(set, "two\\.invalid");
    DETECT_REGEX_RULE* rule = add_regex_rule(site, 2);
    put(rule->block_start, "<li>");
    put(rule->block_end, "</li>");
    put(rule->download_url, "href='([^']+)'");
    // The title and the size stand outside the <li> blocks, so they are found only because scheme
    // 2 looks for them in the whole page; both then apply to every link. The ep number lies inside
    // the block and tells the two records apart.
    put(rule->name, "<title>([^<]+)</title>");
    put(rule->file_size, "size: ([0-9]+ ?[KMG]B)");
    put(rule->name_append, "ep=([0-9]+)");
    ozr_set_detect_regex_rules(set);
    const std::string html =
        "<title>Series</title><p>size: 2 MB</p><li><a href='http://h.invalid/e1.flv'>ep=1</a></li>"
        "<li><a href='http://h.invalid/e2.flv'>ep=2</a></li>";
    Result r = scan_file(dir_.file("two.html", html), "http://two.invalid/s");
    ASSERT_EQ(r.records.size(), 2u);
    const DETECT_RESOURCE* e2 = r.by_url("http://h.invalid/e2.flv");
    ASSERT_NE(e2, nullptr);
    EXPECT_STREQ(e2->name, "Series(2).flv");
    // 2 MB is 2 x 1,048,576 = 2,097,152, and the name is "Series" plus "(2)" plus the extension
    // from the URL.
    EXPECT_EQ(e2->file_size, 2097152u);
}

TEST_F(ResDetect, StringRules) {
    DETECT_RULE_SET* set = new_set();
    DETECT_SITE* site = add_site(set, "btindex.invalid");
    DETECT_STRING_RULE* rule = add_string_rule(site, 1);
    // The start mark has to be kept in the block: the link's own start mark begins with the
    // ttitle"> at its end. With the flag at 0 the block would begin at the <a> tag and no link
    // would be found.
    set_pair(&rule->block, "<td class=\"ltext ttitle\">", "</tr>", 1, 1);
    set_pair(&rule->download_url, "ttitle\"><a href=\"", "\"");
    set_pair(&rule->name, "target=\"_blank\">", "</a>");
    // The first cell opens with a class attribute, so a bare <td> first matches the cell with the
    // size.
    set_pair(&rule->file_size, "<td>", "</td>");
    DETECT_SITE* three = add_site(set, "three.invalid");
    DETECT_STRING_RULE* r3 = add_string_rule(three, 3);
    set_pair(&r3->download_url, "<u>", "</u>");
    set_pair(&r3->name, "<h2>", "</h2>");
    set_pair(&r3->file_size, "Size:", "<");
    ozr_set_detect_string_rules(set);

    const std::string html =
        "<tr><td class=\"ltext ttitle\"><a href=\"http://h.invalid/a.torrent\" target=\"_blank\">Alpha</a></td>"
        "<td>1,024 KB</td></tr>"
        "<tr><td class=\"ltext ttitle\"><a href=\"http://h.invalid/b.torrent\">no name</td></tr>";
    Result r = scan_file(dir_.file("bt.html", html), "http://www.btindex.invalid/search?q=x");
    ASSERT_EQ(r.records.size(), 1u);  // the block without a name is dropped on the index site
    EXPECT_STREQ(r.records[0].url, "http://h.invalid/a.torrent");
    // The name in the page has no extension, so the one from the URL is added.
    EXPECT_STREQ(r.records[0].name, "Alpha.torrent");
    EXPECT_EQ(r.records[0].file_size, 1048576u);
    EXPECT_EQ(r.records[0].link_class, static_cast<uint32_t>(LINK_CLASS_TORRENT_URL));

    // Without a block the three values may stand anywhere, here with the link last. The size is
    // cut at the "<" of <br>, giving "3 MB" = 3,145,728.
    Result s3 = scan_file(dir_.file("three.html", "<h2>Whole</h2>Size:3 MB<br><u>http://h.invalid/w.rar</u>"),
                          "http://three.invalid/");
    ASSERT_EQ(s3.records.size(), 1u);
    EXPECT_STREQ(s3.records[0].name, "Whole.rar");
    EXPECT_EQ(s3.records[0].file_size, 3145728u);
    EXPECT_EQ(s3.records[0].file_kind, static_cast<uint32_t>(FILE_KIND_ARCHIVE));

    // Installing another set frees the previous one (the leak checker sees it).
    ozr_set_detect_string_rules(new_set());
    Result none = scan_file(dir_.file("three2.html", "<h2>Whole</h2><a href=\"http://h.invalid/w.rar\">"),
                            "http://three.invalid/");
    ASSERT_EQ(none.records.size(), 1u);  // built-in scans again: name from the URL
    EXPECT_STREQ(none.records[0].name, "w.rar");
}

TEST_F(ResDetect, InputIsBounded) {
    // A link beyond the page bound is not seen; one inside it is.
    std::string page = "<html><a href=\"http://h.invalid/in.mp4\">in</a>";
    // The padding alone is as long as the page bound, so the second link starts behind it whatever
    // the length of the text in front.
    page += std::string(DETECT_MAX_PAGE_BYTES, ' ');
    page += "<a href=\"http://h.invalid/out.mp4\">out</a></html>";
    Result big = scan_file(dir_.file("big.html", page), "http://h.invalid/");
    EXPECT_EQ(big.urls(), std::set<std::string>{"http://h.invalid/in.mp4"});
    // A gzip stream that inflates far beyond the bound stops at it.
    std::string bomb = gzip(std::string(2 * DETECT_MAX_PAGE_BYTES, 'z') + "<a href=\"http://h.invalid/b.mp4\">");
    Result inflated = scan_file(dir_.file("bomb.gz", bomb), "http://h.invalid/");
    EXPECT_EQ(inflated.status, OZR_ERR_UNSUPPORTED_LINK);
    // The number of records is bounded too.
    std::string many = "<html>";
    // Every link has its own number, so duplicate removal cannot lower the count; only the bound
    // on records can.
    for (uint32_t i = 0; i < DETECT_MAX_RESOURCES + 50; ++i)
        many += "<a href=\"http://h.invalid/f" + std::to_string(i) + ".zip\">x</a>";
    Result lots = scan_file(dir_.file("many.html", many), "http://h.invalid/");
    EXPECT_EQ(lots.records.size(), DETECT_MAX_RESOURCES);
}

}  // namespace

// ---- real pages served by nginx, compared with python's html.parser ----

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "engine/runtime/pw_compress.h"

namespace {

using test_util::free_port;

// Returns a connected socket that the caller must close, or -1. Nginx::start uses it as a probe
// for readiness, http_get for the real request.
int connect_port(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Runs nginx as a child process on a loopback port. pid_ above 0 means there is a child to stop
// and reap; -1 means there is none, which makes stop() harmless when it is called twice, as here
// by a test and then by the destructor.
class Nginx {
  public:
    ~Nginx() { stop(); }
    bool start(const std::string& dir, bool gzip_on) {
        port_ = free_port();
        if (port_ <= 0) return false;
        std::string conf = dir + "/nginx.conf";
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the fork. Without daemon and master process the forked pid is the server itself,
        // which start() and stop() depend on. All paths lie in the test folder, so no rights to
        // system folders are needed. Compression must be allowed for HTTP/1.0, because http_get
        // asks with that version and nginx by default compresses only from 1.1 on.
        std::ofstream(conf) << "daemon off;\nmaster_process off;\npid " << dir << "/nginx.pid;\n"
                            << "error_log " << dir << "/error.log;\nevents { worker_connections 32; }\n"
                            << "http {\n access_log " << dir << "/access.log;\n"
                            << " client_body_temp_path " << dir << "/t_body;\n proxy_temp_path " << dir << "/t_proxy;\n"
                            << " fastcgi_temp_path " << dir << "/t_fcgi;\n uwsgi_temp_path " << dir << "/t_uwsgi;\n"
                            << " scgi_temp_path " << dir << "/t_scgi;\n"
                            << " types { text/html html; }\n default_type application/octet-stream;\n"
                            << (gzip_on ? " gzip on; gzip_types text/html; gzip_min_length 0; gzip_http_version 1.0;\n"
                                        : " gzip off;\n")
                            << " server { listen 127.0.0.1:" << port_ << "; root " << dir << "/www; }\n}\n";
        pid_ = fork();
        if (pid_ == 0) {
            int out = ::open((dir + "/nginx.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                dup2(out, 1);
                dup2(out, 2);
            }
            execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", conf.c_str(), "-e", (dir + "/error.log").c_str(),
                  static_cast<char*>(nullptr));
            // Reached only if nginx could not be executed. _exit leaves without running the exit
            // handlers and buffers copied from the test process.
            _exit(127);
        }
        if (pid_ < 0) return false;
        for (int i = 0; i < 500; ++i) {  // at most 5 s
            int s = connect_port(port_);
            if (s >= 0) {
                close(s);
                return true;
            }
            int st = 0;
            // A child that has already ended, for example because the port was taken, is reaped
            // here. pid_ is cleared so that stop() does not signal a process number that may
            // belong to another process by then.
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            usleep(10000);
        }
        return false;
    }
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGQUIT);
        int st = 0;
        // Up to 300 x 10 ms = 3 s for a graceful end. The loop also ends as soon as waitpid reaps
        // the child.
        for (int i = 0; i < 300 && waitpid(pid_, &st, WNOHANG) == 0; ++i) usleep(10000);
        // If the loop already reaped the child, waitpid now returns -1 because there is no child
        // left, and the kill is skipped. Only a result of 0 means it still runs.
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// Plain HTTP/1.0 GET asking for gzip; false on any failure.
bool http_get(int port, const std::string& path, std::string* head, std::string* body) {
    int s = connect_port(port);
    if (s < 0) return false;
    std::string req = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept-Encoding: gzip\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; otherwise SIGPIPE
    // would end the whole test program.
    if (send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        close(s);
        return false;
    }
    std::string all;
    char buf[8192];
    // The length header is not read: the server closes the connection after an HTTP/1.0 reply, and
    // that ends the loop. The limits of 8 MiB and 5 s per wait stop a reply that never ends.
    while (all.size() < (8u << 20)) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(s, buf, sizeof(buf), 0);
        if (n <= 0) break;
        all.append(buf, static_cast<size_t>(n));
    }
    close(s);
    size_t sep = all.find("\r\n\r\n");
    if (sep == std::string::npos) return false;
    *head = all.substr(0, sep);
    *body = all.substr(sep + 4);
    // nginx answers with 1.1 in its status line even to a 1.0 request, so this is the text to
    // compare. head and body are filled for other statuses too, which lets the caller print the
    // head on failure.
    return head->rfind("HTTP/1.1 200", 0) == 0;
}

// Gets the expected links from an independent HTML parser, so the scanner is not measured against
// its own logic. The script takes href values of <a> tags only, keeps links of the four special
// schemes as they stand, and resolves the others against the page URL before checking the
// extension. The file must already be uncompressed.
std::set<std::string> oracle_links(const std::string& dir, const std::string& file, const std::string& page_url) {
    const std::string script = dir + "/oracle.py";
    std::ofstream(script) << R"PY(import sys, html.parser, urllib.parse
EXTS = {'.mp4', '.avi', '.mkv', '.mp3', '.zip', '.pdf', '.torrent', '.rar', '.flv'}
class P(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links = []
    def handle_starttag(self, tag, attrs):
        if tag == 'a':
            self.links += [v for k, v in attrs if k == 'href' and v]
page_url = sys.argv[2]
p = P()
p.feed(open(sys.argv[1], encoding='utf-8', errors='replace').read())
out = set()
for h in p.links:
    if h.lower().startswith(('ftp://', 'ed2k://', 'magnet:?', 'kelvash://')):
        out.add(h)
        continue
    u = urllib.parse.urljoin(page_url, h)
    last = urllib.parse.urlsplit(u).path.rsplit('/', 1)[-1]
    if '.' in last and last[last.rfind('.'):].lower() in EXTS:
        out.add(u)
for u in sorted(out):
    print(u)
)PY";
    std::set<std::string> links;
    std::string cmd = "/usr/bin/python3 " + script + " " + file + " '" + page_url + "'";
    FILE* f = popen(cmd.c_str(), "r");
    if (f == nullptr) return links;
    char line[2048];
    while (std::fgets(line, sizeof(line), f) != nullptr) {
        std::string l(line);
        while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
        links.insert(l);
    }
    // pclose yields the exit status of the command, so a missing interpreter or a script error
    // shows up here and not just as an empty set.
    EXPECT_EQ(pclose(f), 0);
    return links;
}

// Needs the port because two links are absolute and must name the running server. The stylesheet,
// about.html and index.php are there as links that must not come out; the rest mixes relative,
// rooted, absolute and special-scheme forms.
std::string served_page(int port) {
    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Downloads</title>\n"
           "<link rel=\"stylesheet\" href=\"/style.css\"></head><body>\n<h1>Files</h1>\n<ul>\n"
           "<li><a href=\"" +
           host +
           "/files/movie.mp4\">Movie</a></li>\n"
           "<li><a href=\"files/clip.avi\" title=\"Clip\">Clip</a></li>\n"
           "<li><a href=\"/files/song.mp3\">Song</a></li>\n"
           "<li><a href=\"ftp://127.0.0.1/pub/tool.rar\">Tool</a></li>\n"
           "<li><a href=\"ed2k://|file|name.avi|12345|0123456789ABCDEF0123456789ABCDEF|/\">eD2k</a></li>\n"
           "<li><a href=\"magnet:?xt=urn:btih:" +
           std::string(kHexHash) +
           "&dn=Film.mkv&xl=1000&tr=udp://tracker.invalid:80\">Magnet</a></li>\n"
           "<li><a href='kelvash://QUFodHRwOi8vZXhhbXBsZS5pbnZhbGlkL2EubXA0Wlo='>Kelvash</a></li>\n"
           "<li><a href=\"docs/manual.pdf\">Manual</a></li>\n"
           "<li><a href=\"video/%E4%BD%A0%E5%A5%BD.mp4\">你好</a></li>\n"
           "<li><a href=\"about.html\">About</a> <a href=\"/index.php?id=3\">Index</a></li>\n"
           "<li><a href=\"" +
           host +
           "/t/seed.torrent\">Seed</a></li>\n"
           "</ul></body></html>\n";
}

// Returns void because the ASSERT macros leave the function with a plain return; they end only
// this helper, not the test that calls it.
void detect_served_page(bool gzip_on) {
    link_select_extension_table(1);
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::filesystem::create_directories(dir.path() + "/www/dl");
    // Declared after dir, so it is destroyed first: the server is stopped before the folder object
    // goes away, also when an ASSERT returns early.
    Nginx nginx;
    bool started = false;
    // free_port only reports a port that was free at that moment. Another process can take it
    // before nginx binds, so a new attempt picks a new port.
    for (int attempt = 0; attempt < 3 && !started; ++attempt) {
        started = nginx.start(dir.path(), gzip_on);
    }
    ASSERT_TRUE(started) << "nginx did not start";
    const int port = nginx.port();
    // Written only now because the page contains the port, which is known once the server has
    // started. nginx reads the file at the request.
    std::ofstream(dir.path() + "/www/dl/index.html") << served_page(port);
    const std::string page_url = "http://127.0.0.1:" + std::to_string(port) + "/dl/index.html";

    std::string head, body;
    ASSERT_TRUE(http_get(port, "/dl/index.html", &head, &body)) << head;
    const bool gzipped = head.find("Content-Encoding: gzip") != std::string::npos;
    // Checks that the server really did what the variant is about; otherwise the gzip test could
    // pass on a plain reply.
    EXPECT_EQ(gzipped, gzip_on) << head;

    const std::string file = dir.file("reply.html", body);
    std::string raw_gz;
    if (gzipped) {
        // A second copy is kept because pw_gunzip_file replaces the content of the file in place,
        // and the scan at the end needs the compressed bytes.
        raw_gz = dir.file("reply_raw.gz", body);
        ASSERT_EQ(pw_gunzip_file(file.c_str()), 0);
    }
    Result r = scan_file(file, page_url);
    ASSERT_EQ(r.status, 0);

    std::set<std::string> want = oracle_links(dir.path(), file, page_url);
    // If the script could not run or printed nothing, comparing with an empty set would say
    // little, so the test stops here.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(r.urls(), want);

    const std::string host = "http://127.0.0.1:" + std::to_string(port);
    // The URL keeps its percent codes, while the name is decoded to UTF-8.
    const DETECT_RESOURCE* zh = r.by_url(host + "/dl/video/%E4%BD%A0%E5%A5%BD.mp4");
    ASSERT_NE(zh, nullptr);
    EXPECT_STREQ(zh->name, "你好.mp4");
    // The magnet link carries its own details: dn gives the name and xl the size of 1000 bytes.
    const DETECT_RESOURCE* mag =
        r.by_url("magnet:?xt=urn:btih:" + std::string(kHexHash) + "&dn=Film.mkv&xl=1000&tr=udp://tracker.invalid:80");
    ASSERT_NE(mag, nullptr);
    EXPECT_STREQ(mag->name, "Film.mkv");
    EXPECT_EQ(mag->file_size, 1000u);
    EXPECT_EQ(r.records.front().link_class, static_cast<uint32_t>(LINK_CLASS_FTP));

    if (gzipped) {
        // The scanner inflates the compressed reply by itself to the same result.
        Result direct = scan_file(raw_gz, page_url);
        ASSERT_EQ(direct.status, 0);
        EXPECT_EQ(direct.urls(), r.urls());
    }
    nginx.stop();
}

}  // namespace

TEST(ResDetectNginx, PlainPage) { detect_served_page(false); }
TEST(ResDetectNginx, GzipPage) { detect_served_page(true); }
