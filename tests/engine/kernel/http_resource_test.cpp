/*
 * Tests the HTTP resource record: its creation and release, redirect targets, cookies, file names,
 * the statistics query and the noted Host line. Most cases call the module directly, with settings
 * and module started by the fixture, and compare its answers with tables of inputs and expected
 * results. Two further fixtures add what plain calls cannot show: one runs on the socket engine to
 * see a noted address used by a later connect, the other sends real requests to nginx. In the
 * nginx tests a small client loop feeds the cookie and Location of each reply back into the
 * resource and takes its next URL from there.
 */
#include "engine/kernel/http_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/kernel/http_message.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/settings.h"
#include "engine/runtime/socket_test_hooks.h"
#include "engine/runtime/socket_test_util.h"

namespace {

// The reserved .invalid ending does not resolve, so a stray connect to this name reaches no real
// server. The same constant feeds the setting and the test URLs, which keeps the two in step.
const char* const kStatHost = "dl.stat.test.invalid";

// Starts settings and the module for each test and owns the resources made through make(), so a
// test body can use the returned pointers without releasing them.
class HttpResourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        // Stored before the module starts, so the value is in place whether it is read at start or
        // at a later call.
        settings_set_str(HTTP_RESOURCE_STAT_HOST_KEY, kStatHost);
        // This value is expected back as field u1 of the statistics query.
        settings_set_str("system.ui_version", "2.0.1");
        ASSERT_EQ(0, http_resource_module_init());
    }
    // Runs in the reverse order of SetUp: the resources go while the module is still up, and the
    // module goes while the settings still exist.
    void TearDown() override {
        // The loop takes a reference because destroy clears the pointer it is given, here the
        // entry in the vector itself. Entries can be null, since make() also stores the result of
        // a failed create.
        for (RESOURCE*& r : made_) {
            if (r != nullptr) http_resource_destroy(&r);
        }
        http_resource_module_uninit();
        settings_uninit();
    }

    // Creates a resource that stays owned by made_. A test that destroys one itself must first
    // take it out of made_. Failure is reported with EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    HTTP_RESOURCE* make(const std::string& url, const char* referrer = nullptr, uint32_t origin = 0) {
        RESOURCE* r = nullptr;
        const uint32_t rlen = referrer != nullptr ? static_cast<uint32_t>(std::strlen(referrer)) : 0;
        EXPECT_EQ(0, http_resource_create(url.c_str(), static_cast<uint32_t>(url.size()), referrer, rlen, origin, &r))
            << url;
        made_.push_back(r);
        // The cast relies on base, the RESOURCE part, being at the very start of HTTP_RESOURCE.
        return reinterpret_cast<HTTP_RESOURCE*>(r);
    }

    // Kept in order of creation, so back() is the resource made last.
    std::vector<RESOURCE*> made_;
};

// Makes null visible as a value of its own. Building a std::string from a null pointer is
// undefined, and mapping null to "" would hide the difference between an absent and an empty text.
std::string text(const char* p) { return p != nullptr ? std::string(p) : std::string("<null>"); }

TEST_F(HttpResourceTest, CreationTakesHttpAndHttpsUrlsOnly) {
    struct Case {
        std::string url;
        int32_t want;
    };
    const Case cases[] = {
        {"http://a.example.com/dir/file.mp4", 0},
        {"https://a.example.com:8443/file.mp4?x=1", 0},
        {"ftp://a.example.com/file.mp4", HTTP_ERR_BAD_URL},
        {"ed2k://|file|x|1|0123456789ABCDEF0123456789ABCDEF|/", HTTP_ERR_BAD_URL},
        {"not a url at all", HTTP_ERR_BAD_URL},
        {"http://a.example.com/" + std::string(1002, 'x'), 0},  // 1023 characters
        {"http://a.example.com/" + std::string(1003, 'x'), HTTP_ERR_BAD_URL},
        {"http://a.example.com/a\r\nX-Injected: 1", HTTP_ERR_BAD_URL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60));
        // Starts as a non-null dummy, so the null check after a refused URL proves that create
        // cleared the output and did not merely leave it alone.
        RESOURCE* r = reinterpret_cast<RESOURCE*>(1);
        EXPECT_EQ(c.want, http_resource_create(c.url.c_str(), static_cast<uint32_t>(c.url.size()), nullptr, 0, 0, &r));
        if (c.want == 0) {
            ASSERT_NE(nullptr, r);
            made_.push_back(r);
        } else {
            EXPECT_EQ(nullptr, r);
        }
    }
    RESOURCE* r = nullptr;
    // A null URL is a wrong call and has its own code, different from the one for text that does
    // not parse.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, http_resource_create(nullptr, 0, nullptr, 0, 0, &r));

    // Checks the state a new resource starts from. Redirect, cookie and host are null until they
    // are set, so callers must test for null, not for an empty string.
    HTTP_RESOURCE* h = make("http://a.example.com/dir/file.mp4");
    EXPECT_EQ(RESOURCE_TYPE_HTTP, resource_get_type(&h->base));
    EXPECT_EQ(RESOURCE_DEFAULT_MAX_RETRY, h->base.max_retry);
    EXPECT_EQ(1u, http_resource_accepts_ranges(h));
    EXPECT_EQ(1u, h->keep_alive);
    EXPECT_EQ(0u, h->origin);
    EXPECT_EQ(0u, resource_get_level(&h->base));
    ASSERT_NE(nullptr, http_resource_get_url_info(h));
    EXPECT_STREQ("a.example.com", http_resource_get_url_info(h)->host);
    EXPECT_EQ(nullptr, http_resource_get_redirect_url_info(h));
    EXPECT_EQ(nullptr, http_resource_get_cookie(h));
    EXPECT_EQ(nullptr, http_resource_get_host(h));
    EXPECT_EQ(0u, h->stat.stats_on);

    // The origin flag raises the level to RESOURCE_LEVEL_CDN; the same kind of URL without the
    // flag has level 0 above.
    HTTP_RESOURCE* o = make("http://a.example.com/f.mp4", nullptr, 1);
    EXPECT_EQ(1u, o->origin);
    EXPECT_EQ(RESOURCE_LEVEL_CDN, resource_get_level(&o->base));
}

TEST_F(HttpResourceTest, ReferrerIsKeptOnlyWhenItParses) {
    struct Case {
        const char* referrer;
        std::string want;
    };
    // A referrer that does not parse is dropped without failing the creation, as make() expects 0
    // in each case. In the last one a valid URL follows junk and a line end: it is not picked out,
    // the whole text is refused.
    const Case cases[] = {
        {"http://www.example.com/page.html", "http://www.example.com/page.html"},
        {"no url here", "<null>"},
        {"", "<null>"},
        {"junk\r\nhttp://www.example.com/page.html", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.referrer);
        EXPECT_EQ(c.want, text(http_resource_get_referrer(make("http://a.example.com/f.mp4", c.referrer))));
    }
}

TEST_F(HttpResourceTest, DestroyFreesAndClearsThePointer) {
    HTTP_RESOURCE* h = make("http://a.example.com/f.mp4", "http://r.example.com/");
    // The 100 is an upper bound, not the length: the text has 11 characters and ends at its
    // terminator.
    ASSERT_EQ(0, http_resource_set_cookie(h, "Cookie: a=1", 100));
    ASSERT_EQ(0, http_resource_set_disposition_name(h, "x.mp4", 5));
    ASSERT_EQ(0, http_resource_set_redirect(h, "/other.mp4", 10));
    RESOURCE* r = made_.back();
    // Without this, TearDown would destroy the resource a second time through the old pointer in
    // made_.
    made_.pop_back();
    EXPECT_EQ(0, http_resource_destroy(&r));  // every owned text is freed (ASan reports leaks)
    EXPECT_EQ(nullptr, r);
    // A second destroy through the cleared pointer reports an error, so it is neither a silent
    // success nor a double free.
    EXPECT_EQ(ERR_INVALID_ARGUMENT, http_resource_destroy(&r));
    // A bare RESOURCE of another type, living on the stack. Destroy has to look at the type before
    // it frees anything, and the API query must answer 0 without reading fields that exist just in
    // HTTP_RESOURCE.
    RESOURCE other{};
    resource_init(&other, RESOURCE_TYPE_FTP);
    RESOURCE* p = &other;
    EXPECT_EQ(-1, http_resource_destroy(&p));
    EXPECT_EQ(0u, http_resource_is_api_res(&other));
}

// One row of the redirect table. The fields after want are compared on success alone, so rows that
// expect an error leave them zero or empty. An empty user also demands an empty password.
struct RedirectCase {
    const char* name;
    std::string own;
    std::string location;
    int32_t want;
    uint32_t scheme;
    std::string host;
    uint32_t port;
    std::string path;
    std::string user;
};

TEST_F(HttpResourceTest, RedirectTargets) {
    const std::string plain = "http://a.example.com/dir/file.mp4";
    // Has user, password, port and query, to show which of them a target inherits. The own
    // directory must come from the part before the '?', here /dir/.
    const std::string with_query = "http://user:pw@a.example.com:8080/dir/get.php?id=1";
    const RedirectCase cases[] = {
        {"absolute URL", with_query, "http://b.example.com/x/y.mp4", 0, URL_SCHEME_HTTP, "b.example.com", 80,
         "/x/y.mp4", ""},
        {"absolute https, any case", plain, "HTTPS://C.example.com/z.mp4", 0, URL_SCHEME_HTTPS, "C.example.com", 443,
         "/z.mp4", ""},
        {"ftp is followed", plain, "ftp://f.example.com/pub/x.iso", 0, URL_SCHEME_FTP, "f.example.com", 21,
         "/pub/x.iso", ""},
        {"path keeps host, port and user", with_query, "/new/path.mp4", 0, URL_SCHEME_HTTP, "a.example.com", 8080,
         "/new/path.mp4", "user"},
        {"relative, own URL without query", plain, "sub/file.mp4", 0, URL_SCHEME_HTTP, "a.example.com", 80,
         "/dir/sub/file.mp4", ""},
        {"dot segments climb from the own directory", plain, "../files/./x.bin", 0, URL_SCHEME_HTTP, "a.example.com",
         80, "/files/x.bin", ""},
        {"dot segments never climb above the root", plain, "../../../x.bin?a=1#frag", 0, URL_SCHEME_HTTP,
         "a.example.com", 80, "/x.bin?a=1", ""},
        {"absolute path with dot segments", with_query, "/a/b/../c/./d.mp4", 0, URL_SCHEME_HTTP, "a.example.com", 8080,
         "/a/c/d.mp4", "user"},
        {"a bare query replaces the own query", with_query, "?id=2", 0, URL_SCHEME_HTTP, "a.example.com", 8080,
         "/dir/get.php?id=2", "user"},
        {"a bare name", plain, "other.mp4", 0, URL_SCHEME_HTTP, "a.example.com", 80, "/dir/other.mp4", ""},
        {"network path takes the own scheme", plain, "//b.example.com:81/n.mp4", 0, URL_SCHEME_HTTP, "b.example.com",
         81, "/n.mp4", ""},
        {"relative, own URL with query", with_query, "sub/file.mp4", 0, URL_SCHEME_HTTP, "a.example.com", 8080,
         "/dir/sub/file.mp4", "user"},
        {"a host and port without scheme read as a scheme", plain, "a.example.com:8080/p.mp4", HTTP_ERR_BAD_REDIRECT, 0,
         "", 0, "", ""},
        {"a URL inside the query stays a path", plain, "/go?to=http://evil.example.com/x.mp4", 0, URL_SCHEME_HTTP,
         "a.example.com", 80, "/go?to=http://evil.example.com/x.mp4", ""},
        {"unknown scheme", plain, "htp://b.example.com/x", HTTP_ERR_BAD_REDIRECT, 0, "", 0, "", ""},
        {"file scheme", plain, "file:///etc/passwd", HTTP_ERR_BAD_REDIRECT, 0, "", 0, "", ""},
        {"absolute URL that does not parse", plain, "http://b.example.com:0/x", HTTP_ERR_BAD_REDIRECT, 0, "", 0, "",
         ""},
        {"no slash", plain, "javascript:alert(1)", HTTP_ERR_BAD_REDIRECT, 0, "", 0, "", ""},
        {"line end in the location", plain, "/a\r\nX-Injected: 1", HTTP_ERR_BAD_REDIRECT, 0, "", 0, "", ""},
        {"empty", plain, "", HTTP_ERR_BAD_REDIRECT, 0, "", 0, "", ""},
    };
    for (const RedirectCase& c : cases) {
        SCOPED_TRACE(c.name);
        HTTP_RESOURCE* h = make(c.own);
        // Gives the resource an earlier redirect, which serves two checks. A refused location must
        // leave it in place, and an accepted relative one must still be resolved from the own URL:
        // "sub/file.mp4" has to give /dir/sub/file.mp4, where /before.mp4 as the base would give
        // /sub/file.mp4.
        ASSERT_EQ(0, http_resource_set_redirect(h, "/before.mp4", 11));
        EXPECT_EQ(c.want, http_resource_set_redirect(h, c.location.data(), static_cast<uint32_t>(c.location.size())));
        const URL_INFO* r = http_resource_get_redirect_url_info(h);
        ASSERT_NE(nullptr, r);
        if (c.want != 0) {
            EXPECT_STREQ("/before.mp4", r->path) << "a failed redirect keeps the previous one";
            continue;
        }
        EXPECT_EQ(c.scheme, r->scheme);
        EXPECT_EQ(c.host, r->host);
        EXPECT_EQ(c.port, r->port);
        EXPECT_EQ(c.path, r->path);
        EXPECT_EQ(c.user, r->user);
        // Matters most for the first row, where the own URL carries user:pw and the target is
        // another host: both parts have to be gone from the new record.
        if (c.user.empty()) {
            EXPECT_STREQ("", r->password) << "credentials never go to the new target";
        }
        // Pointers into the record's own path.
        if (r->dir != nullptr) {
            // A URL_INFO copied as a plain struct would keep dir and file_name pointing into the
            // path of its source. The range check catches such pointers even while the text they
            // reach still looks right.
            EXPECT_TRUE(r->dir >= r->path && r->dir < r->path + sizeof(r->path));
        }
        if (r->file_name != nullptr) {
            EXPECT_TRUE(r->file_name >= r->path && r->file_name < r->path + sizeof(r->path));
        }
        EXPECT_STREQ("a.example.com", http_resource_get_url_info(h)->host) << "the own URL is unchanged";
    }
}

TEST_F(HttpResourceTest, ResourceKeptToItsOwnHostFollowsOnlyRedirectsThatStayThere) {
    struct Case {
        const char* location;
        int32_t want;
    };
    const Case cases[] = {
        {"/other/path.xml", 0},
        {"sub/file.xml", 0},
        {"http://127.0.0.1:8080/moved.xml", 0},
        {"HTTP://127.0.0.1:8080/upper.xml", 0},
        {"http://127.0.0.2:8080/moved.xml", HTTP_ERR_OFF_HOST_REDIRECT},
        {"http://127.0.0.1:8081/moved.xml", HTTP_ERR_OFF_HOST_REDIRECT},
        {"http://127.0.0.1/moved.xml", HTTP_ERR_OFF_HOST_REDIRECT},
        {"https://127.0.0.1:8080/moved.xml", HTTP_ERR_OFF_HOST_REDIRECT},
        {"ftp://127.0.0.1:8080/moved.xml", HTTP_ERR_OFF_HOST_REDIRECT},
        {"http://evil.example.com/x.xml", HTTP_ERR_OFF_HOST_REDIRECT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        HTTP_RESOURCE* h = make("http://127.0.0.1:8080/dir/rules.xml");
        // The rule is applied when a redirect is set, so it has to be switched on before the first
        // one.
        ASSERT_EQ(0, http_resource_set_own_host_only(h, 1));
        ASSERT_EQ(0, http_resource_set_redirect(h, "/before.xml", 11));
        EXPECT_EQ(c.want, http_resource_set_redirect(h, c.location, static_cast<uint32_t>(std::strlen(c.location))));
        const URL_INFO* r = http_resource_get_redirect_url_info(h);
        ASSERT_NE(nullptr, r);
        EXPECT_STREQ("127.0.0.1", r->host);
        // Host and port are checked for refused locations too: there they belong to /before.xml,
        // which must still be the target.
        EXPECT_EQ(8080u, r->port);
        if (c.want != 0) {
            EXPECT_STREQ("/before.xml", r->path);
        }
    }
    // Without the rule any host is followed.
    HTTP_RESOURCE* free_to_go = make("http://127.0.0.1:8080/dir/page.html");
    EXPECT_EQ(0, http_resource_set_redirect(free_to_go, "http://127.0.0.2:9/x.html", 25));
    EXPECT_STREQ("127.0.0.2", http_resource_get_redirect_url_info(free_to_go)->host);
    EXPECT_EQ(ERR_INVALID_ARGUMENT, http_resource_set_own_host_only(nullptr, 1));
}

TEST_F(HttpResourceTest, CookieLinesAndTheHostTheyBelongTo) {
    HTTP_RESOURCE* h = make("http://a.example.com/f.mp4");
    URL_INFO same{}, upper{}, other{};
    ASSERT_EQ(0, url_parse("http://a.example.com/x", 22, &same));
    ASSERT_EQ(0, url_parse("http://A.EXAMPLE.COM/y", 22, &upper));
    ASSERT_EQ(0, url_parse("http://b.example.com/x", 22, &other));

    // The text is given without a line end and comes back with CR LF added, so it can go into a
    // request head as it is.
    ASSERT_EQ(0, http_resource_set_cookie(h, "Cookie: sid=1", 100));
    EXPECT_EQ("Cookie: sid=1\r\n", text(http_resource_get_cookie(h)));
    EXPECT_EQ("Cookie: sid=1\r\n", text(http_resource_get_cookie_for(h, &same)));
    // Host names are compared without regard to case, so A.EXAMPLE.COM receives the cookie of
    // a.example.com.
    EXPECT_EQ("Cookie: sid=1\r\n", text(http_resource_get_cookie_for(h, &upper)));
    EXPECT_EQ("<null>", text(http_resource_get_cookie_for(h, &other))) << "never to another host";

    // A cookie that a redirect reply from another host set belongs to that host.
    ASSERT_EQ(0, http_resource_set_cookie_from(h, "Cookie: k=v; Path=/", 19, "b.example.com"));
    EXPECT_EQ("Cookie: k=v; Path=/\r\n", text(http_resource_get_cookie_for(h, &other)));
    // The resource holds one cookie text bound to one host. Storing the one from b.example.com has
    // replaced sid=1, so the own host now gets nothing.
    EXPECT_EQ("<null>", text(http_resource_get_cookie_for(h, &same)));

    struct Case {
        const char* name;
        const char* text;
        uint32_t max;
        int32_t want;
        std::string cookie;
    };
    // "Cookie: a=1" has 11 characters, so a maximum of 11 cuts just before "; b=2" and CR LF is
    // added. A maximum of 12 leaves a lone CR at the end, which is completed to one CR LF, not
    // refused. Inside the text, an empty line, a bare CR or a folded line is refused, since each
    // could change the meaning of the request head around it.
    const Case cases[] = {
        {"lines ending in LF stay", "Cookie: a=1\r\nX-B: 2\n", 100, 0, "Cookie: a=1\r\nX-B: 2\n"},
        {"cut to the maximum", "Cookie: a=1; b=2", 11, 0, "Cookie: a=1\r\n"},
        {"cut between CR and LF", "Cookie: a=1\r\n", 12, 0, "Cookie: a=1\r\n"},
        {"an empty line would end the head", "Cookie: a=1\r\n\r\nGET /x HTTP/1.1", 100, ERR_INVALID_ARGUMENT,
         "Cookie: keep=1\r\n"},
        {"a bare CR", "Cookie: a=1\rHost: evil", 100, ERR_INVALID_ARGUMENT, "Cookie: keep=1\r\n"},
        {"a folded line", "Cookie: a=1\r\n Host: evil", 100, ERR_INVALID_ARGUMENT, "Cookie: keep=1\r\n"},
        {"empty text removes the cookie", "", 100, 0, "<null>"},
        {"null text removes the cookie", nullptr, 100, 0, "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a known cookie, so a refusal, which keeps the old text, and a
        // removal, which gives null, cannot be confused.
        ASSERT_EQ(0, http_resource_set_cookie(h, "Cookie: keep=1", 100));
        EXPECT_EQ(c.want, http_resource_set_cookie(h, c.text, c.max));
        EXPECT_EQ(c.cookie, text(http_resource_get_cookie(h)));
    }
}

TEST_F(HttpResourceTest, FlagsOfTheClient) {
    HTTP_RESOURCE* h = make("http://a.example.com/cmd");
    EXPECT_EQ(0u, h->post);
    // One call marks the request as a POST and records the length of its body.
    ASSERT_EQ(0, http_resource_set_post(h, 1234));
    EXPECT_EQ(1u, h->post);
    EXPECT_EQ(1234u, http_resource_get_content_length(h));
    http_resource_set_accept_gzip(h, 1);
    http_resource_set_gzip_body(h, 1);
    http_resource_set_api_res(h, 1);
    EXPECT_EQ(1u, http_resource_get_accept_gzip(h));
    EXPECT_EQ(1u, http_resource_get_gzip_body(h));
    EXPECT_EQ(1u, http_resource_is_api_res(&h->base));
    EXPECT_EQ(0, http_resource_note_last_modified(h));
}

TEST_F(HttpResourceTest, FileNames) {
    struct Case {
        const char* name;
        std::string url;
        const char* redirect;
        const char* disposition;
        uint32_t fallback;
        int32_t want;
        std::string file;
    };
    // The rows fix the order of the sources. A disposition name comes first and also decides
    // alone: "readme" without the fallback gives no name, although the URL offers movie.mp4. Then
    // the own URL is used if it names a known type, then the redirect target. With the fallback
    // set, a name of unknown type is accepted, and a URL without any name yields the host plus
    // ".html".
    const Case cases[] = {
        {"own URL names a known type", "http://a.example.com/dir/movie.mp4", nullptr, nullptr, 0, 1, "movie.mp4"},
        {"escaped name", "http://a.example.com/dir/my%20movie.avi", nullptr, nullptr, 0, 1, "my movie.avi"},
        {"disposition with a known type", "http://a.example.com/get.php?id=1", nullptr, "clip.mkv", 0, 1, "clip.mkv"},
        {"disposition wins over the URL", "http://a.example.com/dir/movie.mp4", nullptr, "other.rmvb", 0, 1,
         "other.rmvb"},
        {"disposition path parts are dropped", "http://a.example.com/x", nullptr, "../../etc/evil.mp4", 0, 1,
         "evil.mp4"},
        {"disposition without a known type", "http://a.example.com/dir/movie.mp4", nullptr, "readme", 0, 0, ""},
        {"... with the fallback", "http://a.example.com/dir/movie.mp4", nullptr, "readme", 1, 1, "readme"},
        {"dots only are no name", "http://a.example.com/x", nullptr, "..", 1, 0, ""},
        {"redirect of a query URL", "http://a.example.com/get.php?id=1", "http://b.example.com/v/video.avi", nullptr, 0,
         1, "video.avi"},
        {"redirect when the own URL names nothing", "http://a.example.com/page", "http://b.example.com/v/video.wmv",
         nullptr, 0, 1, "video.wmv"},
        {"own URL first when both name a type", "http://a.example.com/a.mp3", "http://b.example.com/v/b.mp4", nullptr,
         0, 1, "a.mp3"},
        {"nothing known", "http://a.example.com/", nullptr, nullptr, 0, 0, ""},
        {"host page as the last resort", "http://a.example.com/", nullptr, nullptr, 1, 1, "a.example.com.html"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HTTP_RESOURCE* h = make(c.url);
        if (c.redirect != nullptr) {
            ASSERT_EQ(0, http_resource_set_redirect(h, c.redirect, static_cast<uint32_t>(std::strlen(c.redirect))));
        }
        if (c.disposition != nullptr) {
            ASSERT_EQ(0, http_resource_set_disposition_name(h, c.disposition,
                                                            static_cast<uint32_t>(std::strlen(c.disposition))));
        }
        char out[URL_FILE_NAME_BUF] = {};
        EXPECT_EQ(c.want, http_resource_get_file_name(h, out, sizeof(out), c.fallback));
        // The buffer is compared on success alone; the test makes no demand on its content when 0
        // is returned.
        if (c.want == 1) {
            EXPECT_EQ(c.file, out);
        }
    }
    HTTP_RESOURCE* h = make("http://a.example.com/dir/movie.mp4");
    // "movie.mp4" has 9 characters and needs 10 bytes with its terminator. The call must refuse,
    // not hand back a shortened name that has lost part of its extension.
    char small[9] = {};
    EXPECT_EQ(0, http_resource_get_file_name(h, small, sizeof(small), 1)) << "a name as long as out is refused";
}

TEST_F(HttpResourceTest, DispositionNamesAreCutAndReplaced) {
    HTTP_RESOURCE* h = make("http://a.example.com/f");
    const std::string long_name(600, 'n');
    ASSERT_EQ(0, http_resource_set_disposition_name(h, long_name.c_str(), 600));
    // A name that is too long is no error: 600 characters are cut to 503 and the call still
    // returns 0.
    EXPECT_EQ(503u, std::strlen(h->disposition_name));
    // The length decides where the name ends: 5 covers "a.mp4", and the quote and the text behind
    // it are left out.
    ASSERT_EQ(0, http_resource_set_disposition_name(h, "a.mp4\"junk", 5));
    EXPECT_STREQ("a.mp4", h->disposition_name);
    ASSERT_EQ(0, http_resource_set_disposition_name(h, "", 0));
    // An empty name removes the stored one, leaving null and not an empty string.
    EXPECT_EQ(nullptr, h->disposition_name);
}

// Splits a query at each '&' and each part at its first '='. Parts without '=' are skipped, a
// repeated key keeps its last value, and escapes stay as they are.
std::map<std::string, std::string> query_fields(const std::string& q) {
    std::map<std::string, std::string> out;
    size_t p = 0;
    // The bound includes q.size() so that a query ending in '&' is handled as one more, empty
    // part; substr accepts that position. After the last part p becomes size + 1 and the loop
    // ends.
    while (p <= q.size()) {
        size_t amp = q.find('&', p);
        if (amp == std::string::npos) amp = q.size();
        const std::string part = q.substr(p, amp - p);
        const size_t eq = part.find('=');
        if (eq != std::string::npos) out[part.substr(0, eq)] = part.substr(eq + 1);
        p = amp + 1;
    }
    return out;
}

TEST_F(HttpResourceTest, StatisticsOfTheOriginOnTheDownloadServer) {
    // Statistics need both the origin flag and the configured host. This resource has the flag but
    // another host, the next one has the host but not the flag, and both give null.
    EXPECT_EQ(nullptr, http_resource_get_stat_query(make("http://a.example.com/f.mp4", nullptr, 1)));
    EXPECT_EQ(nullptr, http_resource_get_stat_query(make(std::string("http://") + kStatHost + "/f.mp4", nullptr, 0)))
        << "only the origin keeps statistics";

    // The ".cn" behind the configured name shows that the host need not equal the setting exactly.
    // From the query, ui is expected in u4 and specid in u24; x and z are there as unrelated
    // neighbours.
    HTTP_RESOURCE* h = make(std::string("http://") + kStatHost + ".cn/dir/f.mp4?x=1&ui=abc&specid=77&z=2", nullptr, 1);
    ASSERT_EQ(1u, h->stat.stats_on);
    EXPECT_NE(0u, h->stat.created_s);
    HTTP_RESOURCE_STAT& s = h->stat;
    // The times are set as offsets from the creation stamp, so the expected steps are plain
    // differences: u10 is 10 - 0, u11 is 30 - 10 = 20, u13 is 35 - 30 = 5, u14 is 60 - 35 = 25 and
    // u16 is 70 - 60 = 10. For u17 the stamp 50 lies before 60, and the result must be 0 and not
    // an unsigned difference that wraps to a huge number.
    const uint32_t t0 = s.created_ms;
    s.connect_ms = t0 + 10;
    s.reply_ms = t0 + 30;
    s.reply_status = 302;
    s.redirect_connect_ms = t0 + 35;
    s.redirect_reply_ms = t0 + 60;
    s.redirect_status = 206;
    s.first_data_ms = t0 + 70;
    s.data_100k_ms = t0 + 50;  // earlier than the redirect reply: 0
    s.bytes = 300000;
    h->size = 1000000;
    std::strcpy(h->host_name, "h.example.com:8080");
    const std::string first = http_resource_get_stat_query(h);
    // The map is not const because operator[] adds an empty string for a missing key, which makes
    // the comparison of that field fail.
    auto f = query_fields(first);
    EXPECT_EQ("2.0.1", f["u1"]);
    EXPECT_EQ(16u, f["u2"].size());
    EXPECT_EQ("abc", f["u4"]);
    EXPECT_EQ(f["u6"], f["u8"]);
    EXPECT_EQ(0u, f["u7"].find("0x"));
    EXPECT_EQ(std::to_string(s.created_s), f["u9"]);
    EXPECT_EQ("10", f["u10"]);
    EXPECT_EQ("20", f["u11"]);
    EXPECT_EQ("302", f["u12"]);
    EXPECT_EQ("5", f["u13"]);
    EXPECT_EQ("25", f["u14"]);
    EXPECT_EQ("206", f["u15"]);
    EXPECT_EQ("10", f["u16"]);
    EXPECT_EQ("0", f["u17"]);
    EXPECT_EQ("0", f["u19"]);
    EXPECT_EQ("1000000", f["u21"]);
    EXPECT_EQ("300000", f["u22"]);
    // This value depends on the real clock, so the expected u23 is worked out from it. Adding 1
    // avoids a division by zero when u20 is 0; with u20 = 2 the integer result would be 300000 / 3
    // = 100000.
    const uint64_t u20 = std::stoull(f["u20"]);
    EXPECT_EQ(std::to_string(300000 / (u20 + 1)), f["u23"]);
    EXPECT_EQ("77", f["u24"]);
    EXPECT_EQ("h.example.com:8080", f["u25"]);
    EXPECT_LT(first.size(), 1023u);
    // end_ms is stamped once: a second query gives the same u20.
    EXPECT_EQ(f["u20"], query_fields(http_resource_get_stat_query(h))["u20"]);
}

TEST_F(HttpResourceTest, NoteHostKeepsTheFirstHostLine) {
    HTTP_RESOURCE* h = make("http://a.example.com/f.mp4");
    // With -1 there is no connection, so just the request text is used. "X-Online-Host:" contains
    // "Host:", so the search must match at the start of a line. Finding no Host line is not an
    // error.
    EXPECT_EQ(0, http_resource_note_host(h, "GET http://x/ HTTP/1.1\r\nX-Online-Host: x.example.com\r\n\r\n", -1));
    EXPECT_EQ(nullptr, http_resource_get_host(h)) << "the carrier proxy's host line is not the Host line";
    EXPECT_EQ(0,
              http_resource_note_host(h, "GET /f.mp4 HTTP/1.1\r\nHost: a.example.com:8080\r\nAccept: */*\r\n\r\n", -1));
    // The noted value includes the port, exactly as the request line gave it. The later request
    // for b.example.com must not replace it.
    EXPECT_EQ("a.example.com:8080", text(http_resource_get_host(h)));
    EXPECT_EQ(0, http_resource_note_host(h, "GET / HTTP/1.1\r\nHost: b.example.com\r\n\r\n", -1));
    EXPECT_EQ("a.example.com:8080", text(http_resource_get_host(h)));
}

// ---- with the socket layer and real servers ----

class HttpResourceEngineTest : public socktest::SocketEngineTest {
  protected:
    // The module starts after the socket engine and stops before it, so it does not outlive the
    // layer below.
    void SetUp() override {
        socktest::SocketEngineTest::SetUp();
        ASSERT_EQ(0, http_resource_module_init());
    }
    void TearDown() override {
        http_resource_module_uninit();
        socktest::SocketEngineTest::TearDown();
    }
};

// Notes a Host line together with a connected socket and then connects by that host name. The name
// cannot be resolved, so a successful connect shows that the address came from the noted socket.
TEST_F(HttpResourceEngineTest, NoteHostPinsTheConnectedAddressForTheHost) {
    // Declared before the server, whose service holds its address, so the flag is destroyed after
    // the server.
    std::atomic<bool> stop{false};
    socktest::Server server(socktest::echo_service(&stop));
    const int fd = httptest::Nginx::connect_to(server.port());
    ASSERT_GE(fd, 0);
    RESOURCE* r = nullptr;
    const std::string url = "http://pinned.test.invalid:" + std::to_string(server.port()) + "/f.mp4";
    ASSERT_EQ(0, http_resource_create(url.c_str(), static_cast<uint32_t>(url.size()), nullptr, 0, 1, &r));
    auto* h = reinterpret_cast<HTTP_RESOURCE*>(r);
    const std::string request =
        "GET /f.mp4 HTTP/1.1\r\nHost: pinned.test.invalid:" + std::to_string(server.port()) + "\r\n\r\n";
    // The address has to be noted before the connect by name is started below; both calls go
    // through on_engine.
    socktest::on_engine([&] { EXPECT_EQ(0, http_resource_note_host(h, request.c_str(), fd)); });
    // A connect by that name now reaches the pinned address without a look-up.
    const int32_t s = make_socket();
    socktest::Events ev;
    socktest::on_engine([&] {
        EXPECT_EQ(0,
                  socket_connect_by_name(s, "pinned.test.invalid", server.port(), socktest::Events::on_connect, &ev));
    });
    // The connect ends later in a callback that writes into ev, so ev must live until then. ASSERT
    // also prevents reading events()[0] from an empty list.
    ASSERT_TRUE(ev.wait_for(1));
    EXPECT_EQ(0, ev.events()[0].code);
    // Success alone could also come from a resolver that answers for unknown names; a count of
    // zero look-ups rules that out.
    socktest::on_engine([&] { EXPECT_EQ(0u, socket_test_lookups_posted()); });
    // s was made by the socket layer and goes back to it, while fd is a plain descriptor closed
    // with the system call.
    close_socket(s);
    ::close(fd);
    http_resource_destroy(&r);
    stop.store(true);
}

// Adds a temporary web root with one file of known content, and a client loop that drives the
// resource through real replies.
class HttpResourceNginxTest : public HttpResourceTest {
  protected:
    void SetUp() override {
        HttpResourceTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(0, test_util::run_status("mkdir -p " + dir_.path() + "/www"));
        file_.assign(50000, '\0');
        // The pattern runs 3, 10, 17 and so on, and repeats after 256 bytes because 7 is odd. It
        // therefore holds each byte value, including zero, CR and LF, so a body handled as text up
        // to a terminator would not match.
        for (size_t i = 0; i < file_.size(); ++i) file_[i] = static_cast<char>((i * 7 + 3) & 0xFF);
        ASSERT_TRUE(test_util::write_file(dir_.file("www/f.bin"), file_));
    }

    // Follows redirects from the resource's own URL as a pipe would: the
    // request goes to the current URL with the cookie lines of that host; a
    // 3xx reply moves the resource to its Location and keeps its cookie for
    // the host that sent it. The final status, the body and the hops taken.
    uint32_t follow(HTTP_RESOURCE* h, std::string* body, int* hops, uint32_t max_hops = 10) {
        const URL_INFO* cur = http_resource_get_url_info(h);
        // Counts the redirects taken, not the requests: a limit of 4 allows five requests, with
        // hops from 0 to 4. Running out of hops returns 0, as do a scheme other than http, a
        // failed connect and a reply that does not parse.
        for (*hops = 0; *hops <= static_cast<int>(max_hops); ++*hops) {
            if (cur->scheme != URL_SCHEME_HTTP) return 0;
            char* buf = nullptr;
            uint32_t size = 0, len = 0;
            EXPECT_EQ(0, http_build_request(&buf, &size, cur->path, http_resource_get_referrer(h), cur->host, cur->port,
                                            cur->user, cur->password, http_resource_get_cookie_for(h, cur),
                                            HTTP_NO_RANGE, 0, 0, 0, nullptr, 0, &len, 0, 0, 0));
            // The request is copied by its length and the buffer, allocated by the builder, is
            // released at once, so the early returns below have nothing to free.
            const std::string request(buf, len);
            pw_free(buf);
            // Just the port is used to connect. The host of the current URL goes into the request
            // text and is not looked up.
            const int fd = httptest::Nginx::connect_to(static_cast<uint16_t>(cur->port));
            if (fd < 0) return 0;
            httptest::send_all(fd, request.data(), request.size());
            std::string reply = httptest::read_reply(fd);
            ::close(fd);
            HTTP_RESPONSE_HEADER head{};
            // The parsed header points into reply, so cookie, location and body must be used or
            // copied before reply ends with this pass of the loop.
            head.buf = reply.data();
            head.buf_size = head.buf_len = static_cast<uint32_t>(reply.size());
            if (http_header_parse(&head) != 0) return 0;
            if (head.status < 300 || head.status >= 400) {
                body->assign(head.body, head.body_len);
                return head.status;
            }
            if (head.cookie != nullptr) {
                // Must come before the redirect is set: cur still names the host that sent this
                // reply. From the second hop on, cur points to the redirect record itself, which
                // the next call overwrites.
                EXPECT_EQ(0, http_resource_set_cookie_from(h, head.cookie, head.cookie_len, cur->host));
            }
            EXPECT_EQ(0, http_resource_set_redirect(h, head.location, head.location_len));
            // Read again after each redirect, because the first hop moves from the own URL to the
            // redirect record.
            cur = http_resource_get_redirect_url_info(h);
        }
        return 0;
    }

    test_util::TempDir dir_{"nimbera_httpres"};
    std::string file_;
};

TEST_F(HttpResourceNginxTest, RedirectChainsWithCookiesReachTheFile) {
    // By default nginx turns a local target into an absolute URL; absolute_redirect off makes /rel
    // send "/f.bin" as written, so both forms of Location occur. /step2 answers 403 unless the
    // cookie set by /start comes back.
    httptest::Nginx nginx(dir_.path(),
                          "    location = /start { add_header Set-Cookie \"k=v; Path=/\"; return 302 /step2; }\n"
                          "    location = /step2 { if ($cookie_k != \"v\") { return 403; } return 301 /step3; }\n"
                          "    location = /step3 { return 307 /f.bin; }\n"
                          "    location = /ftp { return 302 ftp://127.0.0.1/pub/f.bin; }\n"
                          "    location = /loop { return 302 /loop; }\n"
                          "    location = /rel { absolute_redirect off; return 302 /f.bin; }\n");
    ASSERT_TRUE(nginx.ready());
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
    {
        // Absolute and relative Locations; the cookie set on the way is sent back to the same host.
        HTTP_RESOURCE* h = make(base + "/start", "http://127.0.0.1/page.html");
        std::string body;
        int hops = 0;
        EXPECT_EQ(200u, follow(h, &body, &hops));
        // The hops are /start to /step2, /step2 to /step3 and /step3 to /f.bin, with the statuses
        // 302, 301 and 307.
        EXPECT_EQ(3, hops);
        EXPECT_TRUE(body == file_);
        EXPECT_STREQ("/f.bin", http_resource_get_redirect_url_info(h)->path);
    }
    {
        HTTP_RESOURCE* h = make(base + "/rel");
        std::string body;
        int hops = 0;
        EXPECT_EQ(200u, follow(h, &body, &hops));
        EXPECT_EQ(1, hops);
        EXPECT_TRUE(body == file_);
    }
    {
        // A 302 to an FTP URL is taken as the redirect (the pipe hands it to the task).
        HTTP_RESOURCE* h = make(base + "/ftp");
        std::string body;
        int hops = 0;
        // The loop returns 0 at the scheme check, before it connects to anything, so the FTP
        // target set by the reply can still be read from the resource.
        EXPECT_EQ(0u, follow(h, &body, &hops));
        ASSERT_NE(nullptr, http_resource_get_redirect_url_info(h));
        EXPECT_EQ(URL_SCHEME_FTP, http_resource_get_redirect_url_info(h)->scheme);
        EXPECT_STREQ("/pub/f.bin", http_resource_get_redirect_url_info(h)->path);
    }
    {
        // A redirect loop is the caller's to bound; the resource keeps a valid target throughout.
        HTTP_RESOURCE* h = make(base + "/loop");
        std::string body;
        int hops = 0;
        // /loop always answers with a redirect to itself, so the five requests allowed by a limit
        // of 4 are used up and 0 is returned.
        EXPECT_EQ(0u, follow(h, &body, &hops, 4));
        EXPECT_STREQ("/loop", http_resource_get_redirect_url_info(h)->path);
    }
}

}  // namespace
