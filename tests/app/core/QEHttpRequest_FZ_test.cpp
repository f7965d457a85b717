// The application's cookie requests: the Cookie text, the GET and POST forms
// and the byte upload, and one of each sent through the HTTP manager to a
// loopback server that records what arrived.
#include "core/QEHttpRequest_FZ.h"

#include <gtest/gtest.h>

#include "core/QECommonKits_FZ.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "qe_framework/QEHttpManager.h"
#include "support/qe_framework/loopback_http_server.h"

namespace {

// Checks the cookie text first, then the fields of requests that are built but not sent, and
// finally two requests that travel through the shared manager to a local server. In that last test
// the handler only counts and checks answers; the main run loop is turned until both are in, and
// only then is the server's record read.
TEST(CookieTextTest, PairsInKeyOrderEachEndedBySemicolon) {
    EXPECT_EQ(QECommonKits_FZ::fz_cookieEncodedWtihDictionary({{"sid", Value("abc")}}), "sid=abc;");
    // Key order decides, not the order written here; the number becomes text and the space is
    // escaped.
    EXPECT_EQ(QECommonKits_FZ::fz_cookieEncodedWtihDictionary({{"b", Value("x y")}, {"a", Value(7)}}), "a=7;b=x%20y;");
    EXPECT_EQ(QECommonKits_FZ::fz_cookieEncodedWtihDictionary({}), "");
}

TEST(CookieRequestTest, Forms) {
    auto get = QEHttpRequest_FZ::requestWithURLAndCookie("http://h/p", "a=1", "sid=1;");
    EXPECT_EQ(get->URL, "http://h/p?a=1");
    EXPECT_EQ(get->HTTPMethod, "GET");
    EXPECT_EQ(get->valueForHTTPHeaderField("Cookie"), "sid=1;");
    // Empty parameters leave the address without a trailing "?".
    EXPECT_EQ(QEHttpRequest_FZ::requestWithURLAndCookie("http://h/p", "", "c")->URL, "http://h/p");

    auto getParams = QEHttpRequest_FZ::requestWithURLAndCookie("http://h/p", ValueDictionary{{"q", Value("电影")}},
                                                               ValueDictionary{{"uid", Value(42)}});
    EXPECT_EQ(getParams->URL, "http://h/p?q=%E7%94%B5%E5%BD%B1");
    // The field is looked up in lower case here and as "Cookie" above: header names ignore case.
    EXPECT_EQ(getParams->valueForHTTPHeaderField("cookie"), "uid=42;");

    auto post = QEHttpRequest_FZ::postRequestWithURLAndCookie("http://h/p", "a=1&b=2", "sid=1;");
    EXPECT_EQ(post->HTTPMethod, "POST");
    EXPECT_EQ(std::string(post->HTTPBody.begin(), post->HTTPBody.end()), "a=1&b=2");
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Length"), "7");
    // An empty body sets no length, so the field reads back as empty text rather than "0".
    EXPECT_EQ(
        QEHttpRequest_FZ::postRequestWithURLAndCookie("http://h/p", "", "c")->valueForHTTPHeaderField("Content-Length"),
        "");

    auto upload = QEHttpRequest_FZ::uploadRequestWithURLAndData("http://h/u", {1, 2, 3});
    EXPECT_EQ(upload->HTTPMethod, "POST");
    EXPECT_EQ(upload->timeoutInterval, 24.0);
    EXPECT_EQ(upload->cachePolicy, NSURLRequestReloadIgnoringLocalCacheData);
    EXPECT_EQ(upload->valueForHTTPHeaderField("Content-Length"), "3");
    EXPECT_EQ(upload->valueForHTTPHeaderField("Connection"), "Keep-alive");
}

TEST(CookieRequestTest, SentThroughTheManager) {
    AppEnvironment env;
    RunLoop::main().setMainThread();
    LoopbackHttpServer server;
    int answered = 0;
    // Both requests share this handler, which holds answered by reference, so the test must wait
    // for both answers. A missing response is reported as status 0 instead of being dereferenced.
    auto handler = [&](const std::shared_ptr<QEHttpResponse>& response, const std::vector<uint8_t>*,
                       const std::shared_ptr<NSError>& error) {
        EXPECT_FALSE(error);
        EXPECT_EQ(response ? response->statusCode : 0, 200);
        ++answered;
    };
    auto manager = QEHttpManager::sharedManager();
    manager->sendHttpRequest(QEHttpRequest_FZ::postRequestWithURLAndCookie(
                                 server.url("/post"), ValueDictionary{{"name", Value("a b")}},
                                 ValueDictionary{{"sessionid", Value("S1")}, {"userid", Value("7")}}),
                             handler);
    manager->sendHttpRequest(QEHttpRequest_FZ::uploadRequestWithURLAndData(server.url("/up"), {'x', 'y'}), handler);
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return answered == 2; }, 60));
    auto exchanges = server.exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    // The second request is sent without waiting for the first, so arrival order is not fixed.
    // Sorting by target puts "/post" before "/up" and makes the indexes below reliable.
    std::sort(exchanges.begin(), exchanges.end(), [](const auto& a, const auto& b) { return a.target < b.target; });
    EXPECT_EQ(exchanges[0].target, "/post");
    EXPECT_EQ(exchanges[0].fields.at("cookie"), "sessionid=S1;userid=7;");
    EXPECT_EQ(exchanges[0].body, "name=a%20b");
    // The length counts the escaped body: "name=" is 5 bytes and "a%20b" another 5.
    EXPECT_EQ(exchanges[0].fields.at("content-length"), "10");
    EXPECT_EQ(exchanges[1].target, "/up");
    EXPECT_EQ(exchanges[1].body, "xy");
    EXPECT_EQ(exchanges[1].fields.at("connection"), "Keep-alive");
}

}  // namespace
