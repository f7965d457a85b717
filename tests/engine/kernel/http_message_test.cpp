/*
 * Checks both halves of the HTTP message code: building request bytes and parsing reply heads.
 * Request tests fill a Req, pass it to the fixture's build(), which calls http_build_request with
 * a buffer kept between calls, and compare the text. Reply tests hand raw bytes to parse(), which
 * wraps them in an HTTP_RESPONSE_HEADER whose result pointers aim into the same buffer. The nginx
 * tests join the halves by sending built requests to a running server and parsing its answers.
 * Network type, device facts and settings are global state that changes the request text, so the
 * fixture sets and resets them around a test.
 */
#include "engine/kernel/http_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/test_util.h"
#include "engine/kernel/http_test_util.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/local_info.h"
#include "engine/runtime/mem_allocator.h"
#include "engine/runtime/mpool.h"
#include "engine/runtime/pw_device.h"
#include "engine/runtime/pw_network.h"
#include "engine/runtime/settings.h"
#include "platform/device_facts.h"

namespace {

// Holds three header lines, not just the first. The "10_1.2.3" part comes from the ui_product and
// ui_version settings written in SetUp(), so the two places must change together.
const char* const kUserAgent =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 5.5; Windows 98; ICP 10_1.2.3)\r\nConnection: Keep-Alive\r\n"
    "Accept: */*\r\n";

// Arguments of one build; defaults make a plain GET of the whole file.
struct Req {
    std::string path = "/dir/file.mp4";
    const char* referrer = nullptr;
    std::string host = "example.com";
    uint32_t port = 80;
    const char* user = nullptr;
    const char* password = nullptr;
    const char* extra = nullptr;
    // Leaving start at HTTP_NO_RANGE yields a request without a Range line, whereas 0 yields
    // "bytes=0-".
    uint64_t start = HTTP_NO_RANGE;
    uint64_t end = HTTP_NO_RANGE;
    uint32_t client = 0;
    uint32_t post = 0;
    // Sent only when post is set. It may be just the first piece of a longer body, which is why
    // content_length is given separately and not taken from its size.
    std::string body;
    uint32_t accept_gzip = 0;
    uint32_t gzip_body = 0;
    uint64_t content_length = 0;
};

// Fixture that owns the request buffer and puts the process-wide network type, device facts and
// settings into a known state. The Wi-Fi type selects the direct request form; tests of the proxy
// form switch it themselves.
class HttpMessageTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(0, settings_init());
        settings_set_int("system.ui_product", 10);
        settings_set_str("system.ui_version", "1.2.3");
        pw_set_network_type(PW_NET_TYPE_WIFI);
    }
    // The buffer comes from the engine's allocator, so pw_free must release it. The global values
    // are put back because a later test in the same process would otherwise build its requests
    // from them.
    void TearDown() override {
        if (buf_ != nullptr) pw_free(buf_);
        pw_set_network_type(PW_NET_TYPE_NONE);
        device_facts_reset();
        pw_device_clear_cache();
        settings_uninit();
    }

    // Builds r; the status, and the request bytes in *text.
    int32_t build(const Req& r, std::string* text) {
        uint32_t len = 0;
        // A GET passes a null body pointer but still passes the body's size, so a Req that keeps
        // its body after post is cleared also covers that combination.
        const int32_t ret = http_build_request(&buf_, &size_, r.path.c_str(), r.referrer, r.host.c_str(), r.port,
                                               r.user, r.password, r.extra, r.start, r.end, r.client, r.post,
                                               r.post ? r.body.data() : nullptr, static_cast<uint32_t>(r.body.size()),
                                               &len, r.accept_gzip, r.gzip_body, r.content_length);
        // Copies by length, not up to a terminator, so a body holding a zero byte would survive.
        // On failure *text stays as the caller left it.
        if (ret == 0) text->assign(buf_, len);
        return ret;
    }

    // Passed by address, since the builder may replace it with a larger block and update size_ to
    // match. It carries over from one build to the next within a test.
    char* buf_ = nullptr;
    uint32_t size_ = 0;
};

// Compares complete requests, so the order of the header lines is fixed here as well as their
// content. A new header line in the builder breaks nearly all of these cases at once.
TEST_F(HttpMessageTest, RequestsAreBuiltByteForByte) {
    struct Case {
        const char* name;
        Req req;
        std::string want;
    };
    std::vector<Case> cases;
    // Takes the Req by value, so a case keeps its own snapshot while the block goes on changing r
    // for the next one. Fields not touched again carry over: the 443 case still has the path and
    // host of the 8080 case.
    auto add = [&](const char* name, Req r, std::string want) { cases.push_back({name, r, want}); };
    const std::string line = "GET /dir/file.mp4 HTTP/1.1\r\n";
    {
        Req r;
        add("whole file: no Range line", r, line + "Host: example.com\r\n" + kUserAgent + "\r\n");
        // The end passed in is exclusive and the end in the header inclusive: 200 becomes 199,
        // which asks for 200 - 100 = 100 bytes.
        r.start = 100, r.end = 200;
        add("range 100 to 200 asks for 100-199", r,
            line + "Host: example.com\r\nRange: bytes=100-199\r\n" + kUserAgent + "\r\n");
        // An end of 0 means no end, just as HTTP_NO_RANGE does. Subtracting 1 from it without that
        // check would wrap to a huge number.
        r.start = 0, r.end = 0;
        add("start 0, end 0: open", r, line + "Host: example.com\r\nRange: bytes=0-\r\n" + kUserAgent + "\r\n");
        r.start = 4096, r.end = HTTP_NO_RANGE;
        add("open end", r, line + "Host: example.com\r\nRange: bytes=4096-\r\n" + kUserAgent + "\r\n");
    }
    {
        Req r;
        // The Host line names the port unless it is 80. The scheme plays no part in this, hence
        // the 443 case below.
        r.port = 8080;
        add("other port", r, line + "Host: example.com:8080\r\n" + kUserAgent + "\r\n");
        r.port = 443;
        add("443 is written too", r, line + "Host: example.com:443\r\n" + kUserAgent + "\r\n");
    }
    {
        Req r;
        // Basic credentials are the Base64 form of "user:pass", which gives dXNlcjpwYXNz.
        r.user = "user", r.password = "pass";
        add("user and password", r,
            line + "Host: example.com\r\nAuthorization: Basic dXNlcjpwYXNz\r\n" + kUserAgent + "\r\n");
        r.password = "";
        add("user without password: no Authorization", r, line + "Host: example.com\r\n" + kUserAgent + "\r\n");
    }
    {
        Req r;
        r.referrer = "http://example.com/page.html";
        r.extra = "Cookie: sid=1\r\n";
        r.start = 0, r.end = 16384;
        add("referrer and cookie lines", r,
            line +
                "Host: example.com\r\nRange: bytes=0-16383\r\nReferer: http://example.com/page.html\r\nCookie: "
                "sid=1\r\n" +
                kUserAgent + "\r\n");
        // The same request as the case before, only without the closing CR LF. Both must give
        // identical bytes, or the next header would run on into the cookie line.
        r.extra = "Cookie: sid=1";
        add("extra text gets its line end", r,
            line +
                "Host: example.com\r\nRange: bytes=0-16383\r\nReferer: http://example.com/page.html\r\nCookie: "
                "sid=1\r\n" +
                kUserAgent + "\r\n");
    }
    {
        Req r;
        // The blank becomes %20 and CR LF becomes %0D%0A, so the text stays inside the request
        // line. The colon is legal in a path and is left as it is.
        r.path = "/a b\r\nX-Injected: 1";
        add("blanks and control characters of the path are escaped", r,
            "GET /a%20b%0D%0AX-Injected:%201 HTTP/1.1\r\nHost: example.com\r\n" + std::string(kUserAgent) + "\r\n");
    }
    {
        Req r;
        // The two raw bytes C3 BC turn into %C3%BC, while the %C3%AF already present must not
        // become %25C3%25AF. In the literal, the n ends the \xBC escape because it is no hex
        // digit.
        r.path = "/d%2Fx/\xC3\xBCn%C3%AF.bin?q=a%20b";
        add("raw non-ASCII bytes are escaped, the path's own escapes kept", r,
            "GET /d%2Fx/%C3%BCn%C3%AF.bin?q=a%20b HTTP/1.1\r\nHost: example.com\r\n" + std::string(kUserAgent) +
                "\r\n");
    }
    {
        Req r;
        r.path = "/api";
        r.host = "h.example.com";
        r.post = 1;
        // The content type follows from the body's text: this one is sent as a form, while "=a&b"
        // below, with nothing before its first equals sign, goes out as an octet stream.
        r.body = "a=1&b=2";
        r.content_length = 7;
        add("form post", r,
            "POST /api HTTP/1.1\r\nHost: h.example.com\r\nContent-Length: 7\r\nContent-Type: "
            "application/x-www-form-urlencoded\r\n" +
                std::string(kUserAgent) + "\r\na=1&b=2");
        r.body = "=a&b";
        // The header states 1000 although only 4 body bytes are in this buffer. The caller's
        // length wins over the size of the piece at hand.
        r.content_length = 1000;
        add("binary post, length beyond the first piece", r,
            "POST /api HTTP/1.1\r\nHost: h.example.com\r\nContent-Length: 1000\r\nContent-Type: "
            "application/octet-stream\r\n" +
                std::string(kUserAgent) + "\r\n=a&b");
        r.start = 5, r.end = 10;
        add("a post has no Range line", r,
            "POST /api HTTP/1.1\r\nHost: h.example.com\r\nContent-Length: 1000\r\nContent-Type: "
            "application/octet-stream\r\n" +
                std::string(kUserAgent) + "\r\n=a&b");
    }
    // The cases share buf_, so a short request built after a longer one also shows that no old
    // bytes leak into the new text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text;
        ASSERT_EQ(0, build(c.req, &text));
        EXPECT_EQ(c.want, text);
        // The terminator lies just past the reported length and is not counted in it, so the
        // buffer needs room for one byte more than the request.
        EXPECT_EQ('\0', buf_[text.size()]);
    }
}

TEST_F(HttpMessageTest, ThroughTheCarrierProxyTheUrlIsAbsoluteAndTheConnectionCloses) {
    pw_set_network_type(PW_NET_TYPE_WAP_PROXY | PW_NET_TYPE_CELLULAR);
    Req r;
    r.port = 8080;
    // 294912 is again an exclusive end, written as 294911.
    r.start = 0, r.end = 294912;
    std::string text;
    ASSERT_EQ(0, build(r, &text));
    // The proxy form is much shorter: X-Online-Host stands in for Host, and the User-Agent and
    // Accept lines are gone. The origin's port appears both in the URL and in X-Online-Host.
    EXPECT_EQ(
        "GET http://example.com:8080/dir/file.mp4 HTTP/1.1\r\nX-Online-Host: example.com:8080\r\n"
        "Range: bytes=0-294911\r\nConnection: close\r\n\r\n",
        text);
    r.port = 80;
    ASSERT_EQ(0, build(r, &text));
    EXPECT_EQ(0u, text.find("GET http://example.com/dir/file.mp4 HTTP/1.1\r\nX-Online-Host: example.com\r\n"));
    // A plain search for "Host: example.com" would also hit the tail of X-Online-Host. Looking for
    // that tail followed by another Host catches an ordinary Host line written straight after it.
    EXPECT_EQ(std::string::npos, text.find("Host: example.com\r\nHost"));
}

TEST_F(HttpMessageTest, ClientRequestsCarryTheDeviceCookieAndMergeTheCallersCookie) {
    device_facts_set_model("iPhone4,1");
    device_facts_set_system_version("6.1");
    device_facts_set_device_name("phone");
    device_facts_set_memory_size(512ull << 20);
    // Device values are cached, so the facts just set would not show in the cookie if an earlier
    // value were still held.
    pw_device_clear_cache();
    int32_t w = 0, h = 0;
    // Screen size and peer id are asked for at run time, because they can differ between machines.
    // The expected cookie is assembled from the same calls the test can make itself.
    ASSERT_EQ(0, pw_get_screen_size(&w, &h));
    char peer[PW_PEER_ID_LEN + 1] = {};
    // With no peer id available the expected cookie simply ends in "peerid=".
    if (pw_get_peer_id(peer, sizeof(peer)) != 0) peer[0] = '\0';
    peer[PW_PEER_ID_LEN] = '\0';
    const std::string te = "Cookie: TE=iPhone4,1_6.1," + std::to_string(w) + "x" + std::to_string(h) +
                           "&ICP 10_1.2.3&phone&iPhone4,12&peerid=" + peer;

    Req r;
    r.path = "/cmd";
    r.client = 1;
    r.post = 1;
    r.body = "xyz";
    r.content_length = 3;
    r.accept_gzip = 1;
    r.gzip_body = 1;
    // This line must not appear a second time as its own header. Its values, without the "Cookie:
    // " name, follow the device cookie after "; ", giving "...peerid=<id>; sid=1; uid=2".
    r.extra = "Cookie: sid=1; uid=2\r\n";
    std::string text;
    ASSERT_EQ(0, build(r, &text));
    EXPECT_EQ(
        "POST /cmd HTTP/1.1\r\nHost: example.com\r\nContent-Length: 3\r\nContent-Type: application/octet-stream\r\n" +
            std::string(kUserAgent) + "Accept-Encoding: gzip,deflate\r\nContent-Encoding: gzip\r\n" + te +
            "; sid=1; uid=2\r\n\r\nxyz",
        text);

    // Without a caller's cookie the device cookie stands alone; other extra lines stay where they were.
    r.post = 0;
    // The Req still holds the body "xyz" and gzip_body is still 1, yet the GET expected below has
    // neither a body nor a Content-Encoding line.
    r.accept_gzip = 0;
    r.extra = "X-Other: 1\r\n";
    ASSERT_EQ(0, build(r, &text));
    EXPECT_EQ("GET /cmd HTTP/1.1\r\nHost: example.com\r\nX-Other: 1\r\n" + std::string(kUserAgent) + te + "\r\n\r\n",
              text);

    // On network type 0x10001 a client that accepts gzip sends its body plain.
    pw_set_network_type(HTTP_NET_WAP_GZIP_EXCEPTION);
    r.post = 1;
    // gzip_body is still 1 from the first build, so the missing Content-Encoding below is caused
    // by the network type. Accept-Encoding is not affected: replies may still be compressed.
    r.accept_gzip = 1;
    r.extra = nullptr;
    ASSERT_EQ(0, build(r, &text));
    EXPECT_EQ(std::string::npos, text.find("Content-Encoding"));
    EXPECT_NE(std::string::npos, text.find("Accept-Encoding: gzip,deflate\r\n"));
}

// Host, referrer and extra text are copied into the head as they are, so unlike the path they are
// refused, not escaped, when they hold something that would change its line structure.
TEST_F(HttpMessageTest, TextsThatWouldInjectHeaderLinesAreRefused) {
    struct Case {
        const char* name;
        std::string host;
        const char* referrer;
        const char* extra;
    };
    // Each row spoils one text and leaves the others valid, so a refusal can be traced to that
    // text. The folded line is refused because a line starting with a blank continues the one
    // before it.
    const Case cases[] = {
        {"host with a line end", "example.com\r\nX-Injected: 1", nullptr, nullptr},
        {"host with a blank", "example.com /x", nullptr, nullptr},
        {"empty host", "", nullptr, nullptr},
        {"referrer with a line end", "example.com", "http://a.com/\r\nX-Injected: 1", nullptr},
        {"extra text ending the head early", "example.com", nullptr, "Cookie: a=1\r\n\r\nGET /other HTTP/1.1\r\n"},
        {"extra text beginning with a line end", "example.com", nullptr, "\r\nCookie: a=1\r\n"},
        {"extra text with a bare CR", "example.com", nullptr, "Cookie: a=1\rX-Injected: 1\r\n"},
        {"extra text with a folded line", "example.com", nullptr, "Cookie: a=1\r\n X-Injected: 1\r\n"},
        {"extra text with a control character", "example.com", nullptr, "Cookie: a=\x01\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Req r;
        r.host = c.host;
        r.referrer = c.referrer;
        r.extra = c.extra;
        std::string text;
        EXPECT_EQ(ERR_INVALID_ARGUMENT, build(r, &text));
    }
    Req r;
    // Counterpart to the table: it keeps the check from growing so strict that it rejects valid
    // extra text. The last line ends in LF alone and has a tab inside its value.
    r.extra = "Cookie: a=1\r\nX-Two: b\tc\n";
    std::string text;
    EXPECT_EQ(0, build(r, &text)) << "several lines, LF ends and tabs are fine";
}

TEST_F(HttpMessageTest, PathLengthAndBufferGrowth) {
    Req r;
    // One slash and 1023 letters make 1024 bytes, the longest path accepted. The letter added
    // below makes 1025, which is refused.
    r.path = "/" + std::string(1023, 'a');
    std::string text;
    ASSERT_EQ(0, build(r, &text));
    // The + 1 is the terminator that build() callers rely on.
    EXPECT_GE(size_, text.size() + 1);
    r.path += "b";
    EXPECT_EQ(HTTP_ERR_PATH_TOO_LONG, build(r, &text));

    // First use: at least 512 bytes. A big enough buffer is kept.
    pw_free(buf_);
    // Null with size 0 is how a caller asks the builder to allocate. Without this reset the buffer
    // grown for the long path would be reused and the 512 below would not be tested.
    buf_ = nullptr;
    size_ = 0;
    Req small;
    ASSERT_EQ(0, build(small, &text));
    EXPECT_EQ(512u, size_);
    char* kept = buf_;
    ASSERT_EQ(0, build(small, &text));
    // The same address proves that the second build wrote into the existing block instead of
    // allocating again.
    EXPECT_EQ(kept, buf_);
    // A small caller buffer is replaced by a larger one.
    pw_free(buf_);
    void* mem = nullptr;
    // 16 bytes cannot even hold the 28-byte request line, so the builder has to replace the block.
    // It must come from pw_malloc, because buf_ is released with pw_free.
    ASSERT_EQ(0, pw_malloc(16, &mem));
    buf_ = static_cast<char*>(mem);
    size_ = 16;
    ASSERT_EQ(0, build(small, &text));
    EXPECT_GE(size_, 512u);
    EXPECT_EQ(0u, text.find("GET /dir/file.mp4 HTTP/1.1\r\n"));
}

// ---- reply heads ----

struct Parsed {
    int32_t ret;
    // Its text fields are pointer and length pairs into the text member below, so they hold only
    // while this Parsed lives and its text is not changed.
    HTTP_RESPONSE_HEADER h;
    std::string text;  // the parsed buffer (parsing may join folded lines in place)
};

// Runs the parser on a buffer usually larger than its content. buf_len covers the raw bytes only,
// and the zero padding after them must not be read as part of the head or body.
Parsed parse(const std::string& raw, uint32_t buf_size = HTTP_HEAD_BLOCK_SIZE) {
    Parsed p;
    p.text = raw;
    p.text.resize(buf_size > raw.size() ? buf_size : raw.size());
    // Starting from all zeros means that a field found to be 1 afterwards was set by the parser,
    // including defaults such as accept_ranges.
    std::memset(&p.h, 0, sizeof(p.h));
    // Taken after the resize, which may have moved the string's storage.
    p.h.buf = p.text.data();
    p.h.buf_size = static_cast<uint32_t>(p.text.size());
    p.h.buf_len = static_cast<uint32_t>(raw.size());
    p.ret = http_header_parse(&p.h);
    return p;
}

// Turns a null pointer into a visible marker, so a field that was not found differs from one found
// with length 0.
std::string field(const char* p, uint32_t len) { return p != nullptr ? std::string(p, len) : std::string("<null>"); }

TEST(HttpHeaderParse, FieldsOfReplyHeads) {
    {
        Parsed p = parse(
            "HTTP/1.1 206 Partial Content\r\nServer: nginx\r\nContent-Type: video/mp4\r\nContent-Range: bytes "
            "100-199/1000\r\nContent-Length: 100\r\nAccept-Ranges: bytes\r\nLast-Modified: Mon, 01 Jan 2024 00:00:00 "
            "GMT  \r\nConnection: keep-alive\r\n\r\nBODY");
        ASSERT_EQ(0, p.ret);
        // The span 100-199 is inclusive and so covers 199 - 100 + 1 = 100 bytes, matching the
        // Content-Length; the parser rejects a head in which the two disagree.
        EXPECT_EQ(206u, p.h.status);
        EXPECT_EQ(1u, p.h.has_range_total);
        EXPECT_EQ(1000u, p.h.range_total);
        EXPECT_EQ(1u, p.h.has_range_span);
        EXPECT_EQ(100u, p.h.range_start);
        EXPECT_EQ(199u, p.h.range_end);
        EXPECT_EQ(1u, p.h.has_content_length);
        EXPECT_EQ(100u, p.h.content_length);
        EXPECT_EQ(1u, p.h.accept_ranges);
        EXPECT_EQ(1u, p.h.keep_alive);
        EXPECT_EQ(1u, p.h.not_html);
        EXPECT_EQ(0u, p.h.chunked);
        // The two blanks before the line end in the input are trimmed from the value.
        EXPECT_EQ("Mon, 01 Jan 2024 00:00:00 GMT", field(p.h.last_modified, p.h.last_modified_len));
        EXPECT_EQ("BODY", field(p.h.body, p.h.body_len));
    }
    {
        Parsed p = parse(
            "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nTransfer-Encoding: chunked\r\n"
            "Accept-Ranges: none\r\nConnection: close\r\nContent-Encoding: gzip\r\n\r\n");
        ASSERT_EQ(0, p.ret);
        EXPECT_EQ(200u, p.h.status);
        // The charset parameter after text/html does not keep the type from being recognised.
        EXPECT_EQ(0u, p.h.not_html);
        EXPECT_EQ(1u, p.h.chunked);
        EXPECT_EQ(0u, p.h.accept_ranges);
        EXPECT_EQ(0u, p.h.keep_alive);
        EXPECT_EQ("gzip", field(p.h.content_encoding, p.h.content_encoding_len));
        EXPECT_EQ(0u, p.h.has_content_length);
        EXPECT_EQ(0u, p.h.body_len);
    }
    {
        Parsed p = parse(
            "HTTP/1.1 302 Found\r\nlocation: http://b.example.com/x.mp4  \r\nset-cookie: id=5; Path=/\r\n"
            "content-type: application/vnd.wap.xhtml+xml\r\n\r\n");
        ASSERT_EQ(0, p.ret);
        EXPECT_EQ(302u, p.h.status);
        EXPECT_EQ("http://b.example.com/x.mp4", field(p.h.location, p.h.location_len));
        // The field points into the reply line just past "set-", so it already reads as a request
        // header line and keeps the server's letter case. Attributes such as Path stay in it.
        EXPECT_EQ("cookie: id=5; Path=/", field(p.h.cookie, p.h.cookie_len));
        // A WAP page is flagged on its own and still counts as not HTML, so code that wants to
        // detect either kind of page has to look at both flags.
        EXPECT_EQ(1u, p.h.wap_page);
        EXPECT_EQ(1u, p.h.not_html);
    }
    {
        // Line ends of LF alone, junk before the status line, a long reason phrase.
        Parsed p = parse(
            "\r\nxx HTTP/1.1 301 Moved Permanently Because It Was Time\nLocation: /new/place\nSet-Cookie: a=b\n\nrest");
        ASSERT_EQ(0, p.ret);
        // The status is read from the first "HTTP/" found, not from the first line, and the words
        // after the number do not matter.
        EXPECT_EQ(301u, p.h.status);
        EXPECT_EQ("/new/place", field(p.h.location, p.h.location_len));
        EXPECT_EQ("Cookie: a=b", field(p.h.cookie, p.h.cookie_len));
        EXPECT_EQ("rest", field(p.h.body, p.h.body_len));
    }
}

TEST(HttpHeaderParse, ContentDispositionNames) {
    struct Case {
        const char* value;
        std::string want;
    };
    // The name is matched without regard to case, blanks around an unquoted value are dropped, and
    // a missing closing quote is tolerated. The encoded filename* form is passed over in favour of
    // the plain one, and an empty name counts as none.
    const Case cases[] = {
        {"attachment; filename=\"a b.mp4\"", "a b.mp4"},
        {"attachment; filename=x.mp4; size=3", "x.mp4"},
        {"attachment;filename=  y.avi  ", "y.avi"},
        {"attachment; FileName=\"z.rar", "z.rar"},
        {"attachment; filename*=UTF-8''q.mp4; filename=\"r.mp4\"", "r.mp4"},
        {"attachment; filename=\"\"", "<null>"},
        {"inline", "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Parsed p = parse(std::string("HTTP/1.1 200 OK\r\nContent-Disposition: ") + c.value + "\r\n\r\n");
        ASSERT_EQ(0, p.ret);
        EXPECT_EQ(c.want, field(p.h.file_name, p.h.file_name_len));
    }
    // A quoted name of 600 characters is cut to 504.
    Parsed p = parse(
        "HTTP/1.1 200 OK\r\nContent-Disposition: attachment; filename=\"" + std::string(600, 'n') + ".mp4\"\r\n\r\n",
        2048);
    // The buffer size of 2048 given above leaves ample room around the long head, so the limit
    // seen below applies to the name itself.
    ASSERT_EQ(0, p.ret);
    EXPECT_EQ(504u, p.h.file_name_len);
}

TEST(HttpHeaderParse, FoldedLinesAreOneLineWithoutLineEnds) {
    Parsed p = parse(
        "HTTP/1.1 200 OK\r\nContent-Disposition: attachment;\r\n\tfilename=\"f.mp4\"\r\nLocation: /a\r\n "
        "X-Injected: 1\r\nContent-Length: 5\r\n\r\nhello");
    ASSERT_EQ(0, p.ret);
    EXPECT_EQ("f.mp4", field(p.h.file_name, p.h.file_name_len));
    // The folded text becomes part of the Location value and not a header of its own. What matters
    // is that no CR or LF is left in it, since a caller may copy the value into its next request,
    // where a line end would split the head.
    const std::string location = field(p.h.location, p.h.location_len);
    EXPECT_EQ(0u, location.find("/a"));
    EXPECT_EQ(std::string::npos, location.find_first_of("\r\n"));
    // The line after the fold is still found at the right place, so joining lines in the buffer
    // has not shifted the rest of the head.
    EXPECT_EQ(5u, p.h.content_length);
    EXPECT_EQ("hello", field(p.h.body, p.h.body_len));
}

TEST(HttpHeaderParse, MalformedAndIncompleteHeads) {
    struct Case {
        const char* name;
        std::string raw;
        int32_t want;
    };
    // Incomplete means that more bytes could still finish the head, so it is kept apart from the
    // errors of a finished one. The range rows rest on inclusive arithmetic: 0-99 is 100 bytes, so
    // 90 and 101 both fail, whichever header comes first, and 0-0 is one byte, so length 0 fails.
    const Case cases[] = {
        {"no HTTP/ at all", "garbage\r\n\r\n", HTTP_ERR_HEAD_INCOMPLETE},
        {"blank line missing", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", HTTP_ERR_HEAD_INCOMPLETE},
        {"half a blank line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r", HTTP_ERR_HEAD_INCOMPLETE},
        {"empty", "", HTTP_ERR_HEAD_INCOMPLETE},
        {"no space after HTTP", "HTTP/1.1\r\n\r\n", HTTP_ERR_BAD_STATUS_LINE},
        {"empty status token", "HTTP/1.1 \r\n\r\n", HTTP_ERR_BAD_STATUS_LINE},
        {"two spaces", "HTTP/1.1  200 OK\r\n\r\n", HTTP_ERR_BAD_STATUS_LINE},
        {"status 0", "HTTP/1.1 000 Zero\r\n\r\n", HTTP_ERR_STATUS_ZERO},
        {"status not a number", "HTTP/1.1 abc\r\n\r\n", HTTP_ERR_STATUS_ZERO},
        {"negative status", "HTTP/1.1 -200 X\r\n\r\n", HTTP_ERR_STATUS_ZERO},
        {"length disagrees with range",
         "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99/1000\r\nContent-Length: 90\r\n\r\n", HTTP_ERR_BAD_FILE},
        {"length before range disagrees",
         "HTTP/1.1 206 P\r\nContent-Length: 101\r\nContent-Range: bytes 0-99/1000\r\n\r\n", HTTP_ERR_BAD_FILE},
        {"zero length with a range", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-0/10\r\nContent-Length: 0\r\n\r\n",
         HTTP_ERR_BAD_FILE},
        {"reversed range", "HTTP/1.1 206 P\r\nContent-Range: bytes 99-0/1000\r\n\r\n", HTTP_ERR_BAD_FILE},
        {"range past its total", "HTTP/1.1 206 P\r\nContent-Range: bytes 0-99/50\r\n\r\n", HTTP_ERR_BAD_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse(c.raw);
        EXPECT_EQ(c.want, p.ret);
        // No fields after a failure.
        EXPECT_EQ(0u, p.h.status);
        EXPECT_EQ(0u, p.h.has_content_length);
        EXPECT_EQ(0u, p.h.has_range_total);
        // In many rows valid headers precede the fault, so values already read must be withdrawn
        // again and not just left in place.
        EXPECT_EQ(nullptr, p.h.body);
        // Not a leftover, because parse() zeroed the struct: a failed parse leaves the defaults
        // behind, and ranges count as accepted until a reply says otherwise.
        EXPECT_EQ(1u, p.h.accept_ranges);
    }
}

TEST(HttpHeaderParse, UnparseableValuesAreIgnored) {
    Parsed p = parse(
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\nContent-Range: bytes 0-1/*\r\n"
        "NoColonHere\r\n: no name\r\nX-Empty:   \r\n\r\n");
    // Lines without a colon, without a name or without a value are skipped and do not fail the
    // head.
    ASSERT_EQ(0, p.ret);
    EXPECT_EQ(0u, p.h.has_content_length);
    EXPECT_EQ(1u, p.h.bad_content_length) << "an overflowing length is marked, so the body is refused";
    EXPECT_EQ(0u, p.h.has_range_total);
    EXPECT_EQ(1u, p.h.has_range_span);
    Parsed q = parse("HTTP/1.1 416 R\r\nContent-Range: bytes */1000\r\nContent-Length: 12a\r\n\r\n");
    ASSERT_EQ(0, q.ret);
    EXPECT_EQ(416u, q.h.status);
    EXPECT_EQ(1000u, q.h.range_total);
    EXPECT_EQ(0u, q.h.has_range_span);
    EXPECT_EQ(0u, q.h.has_content_length);
    EXPECT_EQ(1u, q.h.bad_content_length);
    // The first blank line ends the head, whichever form it takes.
    Parsed r = parse("HTTP/1.1 200 OK\nContent-Length: 4\n\nbody\r\n\r\n");
    ASSERT_EQ(0, r.ret);
    // The head ends at LF LF. The later CR LF CR LF belongs to the body and must come through
    // unchanged, so the parser may not search for one form of blank line before the other.
    EXPECT_EQ("body\r\n\r\n", field(r.h.body, r.h.body_len));
}

// Normalising trims a head that is still arriving: it drops what precedes "HTTP/" and those
// Set-Cookie lines that are surely finished, and shortens buf_len to match.
TEST(HttpHeaderParse, NormalizeDropsJunkAndCompleteCookieLines) {
    std::string block(HTTP_HEAD_BLOCK_SIZE, '\0');
    // The block is reused without clearing, so bytes of an earlier run lie behind the new text.
    // Only the first buf_len bytes of it count, before and after the call.
    auto run = [&](const std::string& raw) {
        std::memcpy(block.data(), raw.data(), raw.size());
        HTTP_RESPONSE_HEADER h{};
        h.buf = block.data();
        h.buf_size = HTTP_HEAD_BLOCK_SIZE;
        h.buf_len = static_cast<uint32_t>(raw.size());
        EXPECT_EQ(0, http_header_normalize(&h));
        return std::string(block.data(), h.buf_len);
    };
    // The x=1 and y=2 cookies go because another line follows them. The last one has no line end
    // yet, and removing it would leave its remainder stranded when more bytes arrive.
    EXPECT_EQ("HTTP/1.1 200 OK\r\nA: 1\r\nB: 2\r\nSet-Cookie: partial",
              run("junk\r\nHTTP/1.1 200 OK\r\nSet-Cookie: x=1\r\nA: 1\r\nSet-Cookie: y=2; Path=/\r\nB: "
                  "2\r\nSet-Cookie: partial"));
    EXPECT_EQ("HTTP/1.1 200 OK\r\nSet-Cookie: last=1\r\n", run("HTTP/1.1 200 OK\r\nSet-Cookie: last=1\r\n"))
        << "a line whose continuation may follow stays";
    EXPECT_EQ("HTTP/1.1 200 OK\r\n\r\nSet-Cookie: body\r\nx", run("HTTP/1.1 200 OK\r\n\r\nSet-Cookie: body\r\nx"))
        << "the body is left alone";
    // The final "HTT" may be the start of an "HTTP/" cut off by the end of the data, so it has to
    // stay. Text with no such ending can be dropped whole.
    EXPECT_EQ("HTT", run("no head here HTT"));
    EXPECT_EQ("", run("no head here"));
    // After normalising, the rest of the head completes it.
    const std::string kept = run("xxHTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Length: 3\r\n");
    // kept ends after the Content-Length line, so the added CR LF forms the blank line and "abc"
    // becomes the body. The dropped cookie is therefore absent from the parsed result.
    Parsed p = parse(kept + "\r\nabc");
    ASSERT_EQ(0, p.ret);
    EXPECT_EQ(3u, p.h.content_length);
    EXPECT_EQ(nullptr, p.h.cookie);
}

TEST(HttpHeaderParse, ResetReturnsTheBlockToItsPool) {
    MPOOL* pool = nullptr;
    ASSERT_EQ(0, mpool_create(HTTP_HEAD_BLOCK_SIZE, 4, 0, &pool));
    void* block = nullptr;
    ASSERT_EQ(0, mpool_alloc(pool, &block));
    HTTP_RESPONSE_HEADER h{};
    // Tells http_header_reset where the block belongs, so it must be the pool that buf was
    // allocated from.
    h.buf_pool = pool;
    h.buf = static_cast<char*>(block);
    h.buf_size = HTTP_HEAD_BLOCK_SIZE;
    // Both headers move flags away from their defaults, so the ones found after the reset were
    // truly restored.
    const char* raw = "HTTP/1.1 200 OK\r\nConnection: close\r\nAccept-Ranges: none\r\n\r\n";
    std::memcpy(h.buf, raw, std::strlen(raw));
    h.buf_len = static_cast<uint32_t>(std::strlen(raw));
    ASSERT_EQ(0, http_header_parse(&h));
    EXPECT_EQ(0u, h.keep_alive);
    ASSERT_EQ(0, http_header_reset(&h));  // the block is freed (a leak would show under ASan)
    EXPECT_EQ(nullptr, h.buf);
    EXPECT_EQ(0u, h.buf_len);
    EXPECT_EQ(0u, h.status);
    EXPECT_EQ(1u, h.keep_alive);
    EXPECT_EQ(1u, h.accept_ranges);
    EXPECT_EQ(1u, h.not_html);
    // The pool link survives the reset, so the struct can take a new block for the next reply.
    EXPECT_EQ(pool, h.buf_pool);
    mpool_destroy(pool);
}

// ---- against nginx ----

class HttpMessageNginxTest : public HttpMessageTest {
  protected:
    // Runs the base setup first, because requests need its settings, and then lays out the
    // document root. The sub directory exists so that a request for it without the closing slash
    // is redirected.
    void SetUp() override {
        HttpMessageTest::SetUp();
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(0, test_util::run_status("mkdir -p " + dir_.path() + "/www/sub"));
        file_.resize(100000);
        // A fixed seed gives the same bytes on each run, so a failure can be repeated. The top
        // byte is used because the low bits of such a generator repeat after short periods, which
        // could make a wrong offset look right.
        uint32_t seed = 11;
        for (auto& c : file_) {
            seed = seed * 1103515245u + 12345u;
            c = static_cast<char>(seed >> 24);
        }
        ASSERT_TRUE(test_util::write_file(dir_.file("www/f.bin"), file_));
    }

    // Sends the built request on fd and parses the reply; the reply's bytes.
    std::string exchange(int fd, const std::string& request, HTTP_RESPONSE_HEADER* h, std::string* storage) {
        // EXPECT and not ASSERT, since a gtest ASSERT returns without a value and does not compile
        // in a function that returns a string.
        EXPECT_TRUE(httptest::send_all(fd, request.data(), request.size()));
        *storage = httptest::read_reply(fd);
        std::memset(h, 0, sizeof(*h));
        // h points into *storage and not into the returned copy, so the caller must keep storage
        // alive and unchanged while it reads h.
        h->buf = storage->data();
        h->buf_size = static_cast<uint32_t>(storage->size());
        h->buf_len = static_cast<uint32_t>(storage->size());
        EXPECT_EQ(0, http_header_parse(h));
        return *storage;
    }

    test_util::TempDir dir_{"nimbera_http"};
    // The reference copy of www/f.bin, against which received bodies are compared.
    std::string file_;
};

TEST_F(HttpMessageNginxTest, RangeRequestsOnOneKeptAliveConnection) {
    httptest::Nginx nginx(dir_.path());
    ASSERT_TRUE(nginx.ready());
    // One connection serves all the steps, so a reply read too short or too long would spoil the
    // next one.
    const int fd = httptest::Nginx::connect_to(nginx.port());
    ASSERT_GE(fd, 0);
    Req r;
    r.path = "/f.bin";
    r.host = "127.0.0.1";
    r.port = nginx.port();
    r.referrer = "http://127.0.0.1/page.html";
    r.extra = "Cookie: sid=1\r\n";
    struct Step {
        uint64_t start, end;
        uint32_t status;
        size_t from, count;
    };
    // With a file of 100000 bytes, 100 to 200 yields 100 bytes and an open range from 99000 yields
    // 1000. Start 0 with end 0 sends "bytes=0-" and gets the whole file as 206, while no range at
    // all gets it as 200.
    const Step steps[] = {
        {100, 200, 206, 100, 100},
        {99000, HTTP_NO_RANGE, 206, 99000, 1000},
        {0, 0, 206, 0, 100000},
        {HTTP_NO_RANGE, 0, 200, 0, 100000},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.start);
        r.start = s.start;
        r.end = s.end;
        std::string request, storage;
        ASSERT_EQ(0, build(r, &request));
        HTTP_RESPONSE_HEADER h;
        exchange(fd, request, &h, &storage);
        EXPECT_EQ(s.status, h.status);
        EXPECT_EQ(1u, h.keep_alive);
        ASSERT_EQ(1u, h.has_content_length);
        EXPECT_EQ(s.count, h.content_length);
        // A 200 reply carries no Content-Range, so the range fields are checked for partial
        // replies only.
        if (s.status == 206) {
            EXPECT_EQ(1u, h.has_range_total);
            EXPECT_EQ(file_.size(), h.range_total);
            EXPECT_EQ(s.from, h.range_start);
        }
        // This must stop the test on a mismatch: the memcmp below reads s.count bytes and would
        // run past a shorter body.
        ASSERT_EQ(s.count, h.body_len);
        EXPECT_TRUE(std::memcmp(file_.data() + s.from, h.body, s.count) == 0);
    }
    ::close(fd);
}

TEST_F(HttpMessageNginxTest, RedirectsAndRefusalsFromARealServer) {
    httptest::Nginx nginx(dir_.path(),
                          "    location = /old { add_header Set-Cookie \"k=v; Path=/\"; return 302 /f.bin; }\n"
                          "    location = /gone { return 404; }\n");
    ASSERT_TRUE(nginx.ready());
    Req r;
    r.host = "127.0.0.1";
    r.port = nginx.port();
    struct Case {
        const char* path;
        uint32_t status;
        std::string location;
    };
    // The server sends absolute Location values with its own port, even where the configuration
    // says just /f.bin, so the expected ones are built from the port in use.
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
    const Case cases[] = {
        {"/old", 302, base + "/f.bin"},
        {"/sub", 301, base + "/sub/"},
        {"/gone", 404, "<null>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // A new connection for each case keeps the cases independent of whether the server closes
        // after a redirect or an error.
        const int fd = httptest::Nginx::connect_to(nginx.port());
        ASSERT_GE(fd, 0);
        r.path = c.path;
        std::string request, storage;
        ASSERT_EQ(0, build(r, &request));
        HTTP_RESPONSE_HEADER h;
        exchange(fd, request, &h, &storage);
        EXPECT_EQ(c.status, h.status);
        // The server's own redirect and error pages are HTML, which is how a caller can tell them
        // from file data.
        EXPECT_EQ(0u, h.not_html);
        EXPECT_EQ(c.location, field(h.location, h.location_len));
        if (c.status == 302) {
            EXPECT_EQ("Cookie: k=v; Path=/", field(h.cookie, h.cookie_len));
        }
        ::close(fd);
    }
}

}  // namespace

// A reply with an unusable length still parses with status 200. The fault shows in
// bad_content_length alone, so callers have to test that flag before they rely on the length or
// the body.
TEST(HttpHeaderParse, ContentLengthIsOneNumberOrMarkedBad) {
    struct Case {
        const char* name;
        std::string lines;
        uint32_t has;
        uint64_t length;
        uint32_t bad;
    };
    // The largest value is 2^64 - 1; one more no longer fits in 64 bits and is marked bad instead
    // of wrapping to 0. Repeating the same number, in a list or on two lines, is accepted. Two
    // differing lines keep the first value, 7, and set the flag too, so has_content_length being 1
    // does not by itself mean that the length is good.
    const Case cases[] = {
        {"plain", "Content-Length: 1048576\r\n", 1, 1048576, 0},
        {"zero", "Content-Length: 0\r\n", 1, 0, 0},
        {"largest value", "Content-Length: 18446744073709551615\r\n", 1, UINT64_MAX, 0},
        {"one past the largest", "Content-Length: 18446744073709551616\r\n", 0, 0, 1},
        {"overflow by far", "Content-Length: 99999999999999999999999\r\n", 0, 0, 1},
        {"sign", "Content-Length: -5\r\n", 0, 0, 1},
        {"plus sign", "Content-Length: +5\r\n", 0, 0, 1},
        {"trailing letters", "Content-Length: 12a\r\n", 0, 0, 1},
        {"hex", "Content-Length: 0x10\r\n", 0, 0, 1},
        {"repeated list of one number", "Content-Length: 42, 42\r\n", 1, 42, 0},
        {"list of two numbers", "Content-Length: 42, 43\r\n", 0, 0, 1},
        {"empty list item", "Content-Length: 42,\r\n", 0, 0, 1},
        {"two equal lines", "Content-Length: 7\r\nContent-Length: 7\r\n", 1, 7, 0},
        {"two lines that differ", "Content-Length: 7\r\nContent-Length: 8\r\n", 1, 7, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parsed p = parse("HTTP/1.1 200 OK\r\n" + c.lines + "\r\n");
        ASSERT_EQ(0, p.ret);
        EXPECT_EQ(200u, p.h.status);
        EXPECT_EQ(c.has, p.h.has_content_length);
        // Without a length the content_length field has no meaning, so it is not compared.
        if (c.has != 0) {
            EXPECT_EQ(c.length, p.h.content_length);
        }
        EXPECT_EQ(c.bad, p.h.bad_content_length);
    }
}
