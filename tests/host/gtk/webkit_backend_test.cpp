// The desktop web engine under a real display: pages from a loopback server,
// the load decisions with their navigation types, scripts answering text,
// failures with the URL loading system's codes, and a picture of the page.
#include "host/gtk/webkit_backend.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/child_process.h"
#include "host/gtk/display_test_util.h"

namespace {

// Pages by path; "/slow" answers after two seconds.
constexpr const char* kServer = R"PY(
import http.server, sys, time
pages = {
  "/": b"<html><head><title>First page</title></head><body style='background:#ff0000'>"
       b"<a id='m' href='magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567'>magnet</a>"
       b"<a id='next' href='/second'>next</a></body></html>",
  "/second": b"<html><head><title>Second page</title></head><body>two</body></html>",
}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = pages.get(self.path)
        if body is None:
            self.send_response(404); self.send_header("Content-Length", "0"); self.end_headers(); return
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

// One callback as the recorder saw it. The field what is "should", "start", "finish" or "fail";
// type_or_code holds the navigation type for "should" and the error code for "fail", and stays 0
// for the other two, which also have an empty url.
struct Event {
    std::string what;
    std::string url;
    long type_or_code = 0;
};

// Keeps the callbacks in the order they arrive. The tests read this log with count() and last()
// while they spin the main loop, so they wait for an event to appear instead of sleeping for a
// guessed time.
class Recorder : public WebViewBackendClient {
  public:
    std::vector<Event> events;
    // The answer given to the engine for each load. It accepts everything unless a test replaces
    // it, which has to happen before the load it should decide on.
    std::function<bool(const std::string&)> allow = [](const std::string&) { return true; };

    bool webBackendShouldStartLoad(const std::string& url, UIWebViewNavigationType type) override {
        // Logged before allow is asked, so a refused load still counts as a "should".
        events.push_back({"should", url, type});
        return allow(url);
    }
    void webBackendDidStartLoad() override { events.push_back({"start", "", 0}); }
    void webBackendDidFinishLoad() override { events.push_back({"finish", "", 0}); }
    void webBackendDidFailLoad(long code, const std::string&, const std::string& url) override {
        events.push_back({"fail", url, code});
    }
    size_t count(const std::string& what) const {
        size_t n = 0;
        for (const Event& e : events) n += e.what == what ? 1 : 0;
        return n;
    }
    // Searches from the newest event back and answers null when there is none. The pointer goes
    // into the events vector, so the next recorded event may invalidate it: read it before
    // spinning the loop again.
    const Event* last(const std::string& what) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->what == what) return &*it;
        }
        return nullptr;
    }
};

class WebKitBackendDisplayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        NIMBERA_NEED_DISPLAY();
        server_ = std::make_unique<test_util::ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-c", kServer},
                                                            true);
        ASSERT_FALSE(server_->line().empty()) << "the page server did not start";
        base_ = "http://127.0.0.1:" + server_->line();
        window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window_), 320, 480);
        fixed_ = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window_), fixed_);
        gtk_widget_show_all(window_);
        backend_ = std::make_unique<WebKitBackend>(GTK_FIXED(fixed_), 1.0);
        backend_->setClient(&rec_);
        backend_->place(0, 0, 320, 480, true);
    }
    void TearDown() override {
        // The backend goes first, while its parent widget and the recorder it reports to still
        // exist. Left to the member destructors it would outlive rec_, which is declared after it
        // and so destroyed before it.
        backend_.reset();
        // Still null when SetUp stopped before it made the window.
        if (window_ != nullptr) gtk_widget_destroy(window_);
        // A condition that is never true just runs the main loop until the time limit, so GTK can
        // work off what the destroyed window left queued.
        hosttest::spin_until([] { return false; }, 50);
    }
    // Loads url and waits for its finish or failure.
    bool load_and_wait(const std::string& url) {
        // Counted before the load is asked for, so ends of earlier loads in the same test do not
        // satisfy the wait. A true result means the load ended, not that it succeeded; the caller
        // checks "fail" or "finish" itself.
        const size_t ends = rec_.count("finish") + rec_.count("fail");
        backend_->loadURL(url);
        return hosttest::spin_until([&] { return rec_.count("finish") + rec_.count("fail") > ends; });
    }
    // Here n is the total since the test began, not the number of further loads: the first page
    // makes 1, a followed link 2, going back 3 and a reload 4.
    bool wait_finishes(size_t n) {
        return hosttest::spin_until([&] { return rec_.count("finish") >= n; });
    }

    std::unique_ptr<test_util::ChildProcess> server_;
    // Has no slash at the end; the tests append the path.
    std::string base_;
    GtkWidget* window_ = nullptr;
    GtkWidget* fixed_ = nullptr;
    std::unique_ptr<WebKitBackend> backend_;
    Recorder rec_;
};

TEST_F(WebKitBackendDisplayE2E, APageLoadsAndAScriptAnswersItsTitle) {
    ASSERT_TRUE(load_and_wait(base_ + "/"));
    ASSERT_NE(nullptr, rec_.last("should"));
    EXPECT_EQ(base_ + "/", rec_.last("should")->url);
    EXPECT_EQ(UIWebViewNavigationTypeOther, rec_.last("should")->type_or_code);
    EXPECT_EQ(1u, rec_.count("start"));
    EXPECT_EQ(1u, rec_.count("finish"));
    EXPECT_EQ(0u, rec_.count("fail"));
    EXPECT_EQ("First page", backend_->evaluateJavaScript("document.title"));
    EXPECT_EQ("2", backend_->evaluateJavaScript("document.getElementsByTagName('a').length"));
    // A script without a value and one that does not parse both answer the empty text, so a caller
    // cannot tell them apart by the result.
    EXPECT_EQ("", backend_->evaluateJavaScript("undefined"));
    EXPECT_EQ("", backend_->evaluateJavaScript("this is not a script ("));
    EXPECT_EQ(base_ + "/", backend_->currentURL());
    EXPECT_FALSE(backend_->canGoBack());
}

TEST_F(WebKitBackendDisplayE2E, AMagnetLinkClickedByThePageIsALinkNavigationAndCanBeRefused) {
    // With start position 0, rfind can only match at the beginning, so this is a prefix test: a
    // magnet link gives 0 and is refused, an http address gives npos and is allowed.
    rec_.allow = [](const std::string& url) { return url.rfind("magnet:", 0) != 0; };
    ASSERT_TRUE(load_and_wait(base_ + "/"));
    // The page's own load has already logged a "should", so the wait below needs one more than
    // this.
    const size_t asked = rec_.count("should");
    backend_->evaluateJavaScript("document.getElementById('m').click()");
    ASSERT_TRUE(hosttest::spin_until([&] { return rec_.count("should") > asked; }));
    const Event* e = rec_.last("should");
    EXPECT_EQ(0u, e->url.rfind("magnet:?xt=urn:btih:0123456789abcdef", 0)) << e->url;
    EXPECT_EQ(UIWebViewNavigationTypeLinkClicked, e->type_or_code);
    // Nothing is expected to happen, so there is no event to wait for; the pause gives a wrongly
    // started load time to show up in the counts.
    hosttest::spin_until([] { return false; }, 300);
    // refused: no load started, nothing failed, the page stays
    EXPECT_EQ(1u, rec_.count("start"));
    EXPECT_EQ(0u, rec_.count("fail"));
    EXPECT_EQ("First page", backend_->evaluateJavaScript("document.title"));
}

TEST_F(WebKitBackendDisplayE2E, LinksBackAndReloadCarryTheirNavigationTypes) {
    ASSERT_TRUE(load_and_wait(base_ + "/"));
    backend_->evaluateJavaScript("document.getElementById('next').click()");
    ASSERT_TRUE(wait_finishes(2));
    EXPECT_EQ(base_ + "/second", rec_.last("should")->url);
    EXPECT_EQ(UIWebViewNavigationTypeLinkClicked, rec_.last("should")->type_or_code);
    EXPECT_EQ("Second page", backend_->evaluateJavaScript("document.title"));
    EXPECT_TRUE(backend_->canGoBack());
    backend_->goBack();
    ASSERT_TRUE(wait_finishes(3));
    EXPECT_EQ(UIWebViewNavigationTypeBackForward, rec_.last("should")->type_or_code);
    EXPECT_TRUE(backend_->canGoForward());
    backend_->reload();
    ASSERT_TRUE(wait_finishes(4));
    EXPECT_EQ(UIWebViewNavigationTypeReload, rec_.last("should")->type_or_code);
    // The reload came after going back, so the address is the first page's again.
    EXPECT_EQ(base_ + "/", backend_->currentURL());
}

TEST_F(WebKitBackendDisplayE2E, AFailedLoadReportsTheUrlLoadingCode) {
    // a port nobody listens on: the server's own port after it is gone
    const std::string dead = base_ + "/";
    server_.reset();
    ASSERT_TRUE(load_and_wait(dead));
    ASSERT_NE(nullptr, rec_.last("fail"));
    EXPECT_EQ(NSURLErrorCannotConnectToHost, rec_.last("fail")->type_or_code);
    EXPECT_EQ(dead, rec_.last("fail")->url);
    EXPECT_EQ(0u, rec_.count("finish"));
}

TEST_F(WebKitBackendDisplayE2E, ASnapshotShowsThePage) {
    ASSERT_TRUE(load_and_wait(base_ + "/"));
    // the first paint may come a moment after the load
    WebSnapshot shot;
    bool red = false;
    for (int i = 0; i < 40 && !red; ++i) {
        ASSERT_TRUE(backend_->snapshot(&shot));
        // Byte offset of the centre pixel at four bytes a pixel with rows packed: at 320 x 480 it
        // is (240 * 320 + 160) * 4 = 307840. The size test that follows keeps an empty or short
        // picture from being indexed past its end.
        const size_t mid = (size_t(shot.height / 2) * shot.width + shot.width / 2) * 4;
        red = shot.rgba.size() > mid + 3 && shot.rgba[mid] == 255 && shot.rgba[mid + 1] == 0 && shot.rgba[mid + 2] == 0;
        if (!red) hosttest::spin_until([] { return false; }, 100);
    }
    EXPECT_TRUE(red) << shot.width << "x" << shot.height;
    EXPECT_GT(shot.width, 100);
    EXPECT_GT(shot.height, 100);
}

}  // namespace
