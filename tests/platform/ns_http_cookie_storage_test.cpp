// The shared cookie store: cookies from properties, set with replacement,
// delete, the cookies for an address by domain, path and scheme, and the
// reset with the application environment.
#include "platform/ns_http_cookie_storage.h"

#include <gtest/gtest.h>

#include "platform/app_environment.h"

namespace {

// Checks making cookies, storing them and choosing those that go with an address. cookie() builds
// one from a property dictionary, and names() flattens a list to "name=value" texts, so that order
// and content are compared together. The tests work on one process-wide store and count on finding
// it empty, which is why the fixture sets up an application environment around each of them.
std::shared_ptr<NSHTTPCookie> cookie(const std::string& name, const std::string& value, const std::string& domain,
                                     const std::string& path = "/", bool secure = false) {
    ValueDictionary p{{NSHTTPCookieName, Value(name)},
                      {NSHTTPCookieValue, Value(value)},
                      {NSHTTPCookieDomain, Value(domain)},
                      {NSHTTPCookiePath, Value(path)}};
    if (secure) p[NSHTTPCookieSecure] = Value("TRUE");
    return NSHTTPCookie::cookieWithProperties(p);
}

std::vector<std::string> names(const std::vector<std::shared_ptr<NSHTTPCookie>>& cookies) {
    std::vector<std::string> out;
    for (const auto& c : cookies) out.push_back(c->name() + "=" + c->value());
    return out;
}

class CookieStorageTest : public ::testing::Test {
  protected:
    // Members are initialised in declaration order, so the environment is in place before the
    // shared store is fetched.
    AppEnvironment env;
    NSHTTPCookieStorage& store = NSHTTPCookieStorage::sharedHTTPCookieStorage();
};

TEST_F(CookieStorageTest, PropertiesMakeACookieOrNone) {
    std::shared_ptr<NSHTTPCookie> c = NSHTTPCookie::cookieWithProperties(
        {{NSHTTPCookieName, Value("sid")}, {NSHTTPCookieValue, Value("v1")}, {NSHTTPCookieDomain, Value(".Ex.COM")}});
    ASSERT_TRUE(c);
    // The domain comes back in lower case with its leading dot kept. Path, version and the secure
    // flag were not given and take their defaults.
    EXPECT_EQ(c->domain(), ".ex.com");
    EXPECT_EQ(c->path(), "/");
    EXPECT_EQ(c->version(), "0");
    EXPECT_FALSE(c->isSecure());

    struct Case {
        const char* what;
        ValueDictionary properties;
    };
    // A row breaks one rule and is otherwise complete, so a failure points at that rule. Line
    // breaks and semicolons are refused in a value because they separate fields in a cookie
    // header.
    const std::vector<Case> refused = {
        {"no name", {{NSHTTPCookieValue, Value("v")}, {NSHTTPCookieDomain, Value("ex.com")}}},
        {"no value", {{NSHTTPCookieName, Value("n")}, {NSHTTPCookieDomain, Value("ex.com")}}},
        {"no domain", {{NSHTTPCookieName, Value("n")}, {NSHTTPCookieValue, Value("v")}}},
        {"empty name",
         {{NSHTTPCookieName, Value("")}, {NSHTTPCookieValue, Value("v")}, {NSHTTPCookieDomain, Value("e")}}},
        {"name with =",
         {{NSHTTPCookieName, Value("a=b")}, {NSHTTPCookieValue, Value("v")}, {NSHTTPCookieDomain, Value("e")}}},
        {"value with CR LF",
         {{NSHTTPCookieName, Value("a")}, {NSHTTPCookieValue, Value("v\r\nX: y")}, {NSHTTPCookieDomain, Value("e")}}},
        {"value with ;",
         {{NSHTTPCookieName, Value("a")}, {NSHTTPCookieValue, Value("v; b=c")}, {NSHTTPCookieDomain, Value("e")}}},
        {"path not absolute",
         {{NSHTTPCookieName, Value("a")},
          {NSHTTPCookieValue, Value("v")},
          {NSHTTPCookieDomain, Value("e")},
          {NSHTTPCookiePath, Value("x")}}},
    };
    for (const Case& k : refused) EXPECT_FALSE(NSHTTPCookie::cookieWithProperties(k.properties)) << k.what;
}

TEST_F(CookieStorageTest, SetReplacesTheSameNameDomainAndPathAndDeleteRemovesOnlyThatOne) {
    store.setCookie(cookie("a", "1", ".ex.com"));
    store.setCookie(cookie("b", "1", ".ex.com"));
    store.setCookie(cookie("a", "1", ".other.org"));
    store.setCookie(cookie("a", "1", ".ex.com", "/dir"));
    // Name, domain and path equal those of the first cookie, so its value is replaced and it keeps
    // its place at the front. The cookies for ".other.org" and "/dir" differ in one part and stay.
    store.setCookie(cookie("a", "2", ".ex.com"));
    EXPECT_EQ(names(store.cookies()), (std::vector<std::string>{"a=2", "b=1", "a=1", "a=1"}));

    // The value takes no part in the match: the stored cookie holds "2" and is deleted all the
    // same.
    store.deleteCookie(cookie("a", "anything", ".ex.com"));
    ASSERT_EQ(store.cookies().size(), 3u);
    EXPECT_EQ(store.cookies()[0]->name(), "b");
    EXPECT_EQ(store.cookies()[1]->domain(), ".other.org");
    EXPECT_EQ(store.cookies()[2]->path(), "/dir");
    // Null is accepted by both calls and leaves the three cookies as they are.
    store.deleteCookie(nullptr);
    store.setCookie(nullptr);
    EXPECT_EQ(store.cookies().size(), 3u);
}

TEST_F(CookieStorageTest, CookiesForAnAddress) {
    // The leading dot opens a cookie to subdomains. "host" is set without it, so a.b.ex.com gets
    // "dom" but not "host".
    store.setCookie(cookie("dom", "1", ".ex.com"));
    store.setCookie(cookie("host", "1", "ex.com"));
    store.setCookie(cookie("deep", "1", ".ex.com", "/dir"));
    store.setCookie(cookie("sec", "1", ".ex.com", "/", true));
    store.setCookie(cookie("ip", "1", "127.0.0.1"));
    struct Case {
        const char* url;
        std::vector<std::string> sent;
    };
    // The order in sent matters: the longer path comes first, then the order of setting. Path
    // "/dir" covers "/dir" and "/dir/f" but not "/directory", since a match has to end at a path
    // segment. Port, user name and query do not affect the choice.
    const std::vector<Case> cases = {
        {"http://ex.com/", {"dom=1", "host=1"}},
        {"http://EX.com:8080", {"dom=1", "host=1"}},
        {"http://a.b.ex.com/x", {"dom=1"}},
        {"http://a.ex.com/dir/f?q=/", {"deep=1", "dom=1"}},
        {"http://a.ex.com/dir", {"deep=1", "dom=1"}},
        {"http://a.ex.com/directory", {"dom=1"}},
        {"https://user@a.ex.com/", {"dom=1", "sec=1"}},
        {"http://badex.com/", {}},
        {"http://ex.com.evil.org/", {}},
        {"http://127.0.0.1:80/f", {"ip=1"}},
        {"http://0.0.1/f", {}},
        {"not an address", {}},
        {"http:///nohost", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(names(store.cookiesForURL(c.url)), c.sent) << c.url;
    EXPECT_EQ(store.cookieHeaderForURL("http://a.ex.com/dir/"), "deep=1; dom=1");
    EXPECT_EQ(store.cookieHeaderForURL("http://else.org/"), "");
}

TEST_F(CookieStorageTest, HostsWithinADomain) {
    EXPECT_TRUE(NSHTTPCookieHostInDomain("dl.ex.com", ".ex.com"));
    // This function ignores letter case and takes a domain without a dot to cover its subdomains
    // too, unlike the choice of cookies for an address.
    EXPECT_TRUE(NSHTTPCookieHostInDomain("DL.Ex.Com", "ex.com"));
    EXPECT_TRUE(NSHTTPCookieHostInDomain("ex.com", ".ex.com"));
    // The ending alone is not enough: "xex.com" ends in "ex.com", but no dot stands before that
    // part.
    EXPECT_FALSE(NSHTTPCookieHostInDomain("xex.com", ".ex.com"));
    EXPECT_FALSE(NSHTTPCookieHostInDomain("ex.com.evil", ".ex.com"));
    EXPECT_FALSE(NSHTTPCookieHostInDomain("", ".ex.com"));
    // A lone dot names no domain, so no host lies within it.
    EXPECT_FALSE(NSHTTPCookieHostInDomain("ex.com", "."));
}

TEST_F(CookieStorageTest, TheStoreIsEmptyInAFreshEnvironment) {
    store.setCookie(cookie("a", "1", ".ex.com"));
    // The reference in store was taken before the reset and is used after it, so the reset has to
    // empty this same object.
    resetAppEnvironment();
    EXPECT_TRUE(store.cookies().empty());
}

}  // namespace
