// The view tree in the desktop window under a real display: a click at a
// button's centre (through the X server) is a tap that reaches its action, a
// drag scrolls a table, the window's picture is written as PNG, and a web
// view's engine sits at the view's frame, loads a local page, refuses a
// magnet link clicked by the page and answers a script.
#include "host/gtk/gtk_host.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "host/gtk/display_test_util.h"
#include "host/gtk/webkit_backend.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UITableViewCell.h"
#include "ui/UIWebView.h"
#include "ui/UIWindow.h"

// From GDK's X11 backend; its header would bring Xlib's macros in.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

class Rows : public UITableViewDataSource {
  public:
    long numberOfRowsInSection(UITableView*, long) override { return 200; }
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* table, const NSIndexPath& path) override {
        auto cell = table->dequeueReusableCellWithIdentifier("row");
        if (!cell) cell = std::make_shared<UITableViewCell>(UITableViewCellStyleDefault, "row");
        cell->textLabel()->setText("第 " + std::to_string(path.row + 1) + " 行");
        return cell;
    }
};

class Taps {
  public:
    int count = 0;
    void tapped() { ++count; }
};

class Pages : public UIWebViewDelegate {
  public:
    std::vector<std::pair<std::string, long>> asked;
    int finished = 0;
    std::optional<bool> shouldStartLoadWithRequest(UIWebView*, const std::string& url,
                                                   UIWebViewNavigationType type) override {
        asked.emplace_back(url, type);
        return url.rfind("magnet:", 0) != 0;
    }
    void webViewDidFinishLoad(UIWebView*) override { ++finished; }
};

constexpr const char* kServer = R"PY(
import http.server
page = (b"<html><head><title>Local page</title></head><body>"
        b"<a id='m' href='magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567'>magnet</a></body></html>")
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(page)))
        self.end_headers()
        self.wfile.write(page)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
)PY";

class GtkHostDisplayE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!hosttest::have_display()) {
            if (hosttest::display_required()) FAIL() << "the display promised by the test command is missing";
            GTEST_SKIP() << "no display (set DISPLAY or run under Xvfb)";
        }
        AppEnvironment::Options options;
        options.virtualClock = false;
        env_ = std::make_unique<AppEnvironment>(options);
        RunLoop::main().setMainThread();
        UIScreen::configureMainScreen(CGSize{320, 480}, 1);
        host_ = std::make_shared<GtkHost>("nimbera test");
        host_->install();
        window_ = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window_->setBackgroundColor(UIColor::whiteColor());
        button_ = UIButton::buttonWithType(UIButtonTypeRoundedRect);
        button_->setFrame(CGRect{{20, 20}, {140, 44}});
        button_->setTitle("点我", UIControlStateNormal);
        button_->addTarget(taps_, &Taps::tapped, UIControlEventTouchUpInside);
        window_->addSubview(button_);
        table_ = std::make_shared<UITableView>(CGRect{{0, 80}, {320, 400}});
        table_->setDataSource(rows_);
        window_->addSubview(table_);
        window_->makeKeyAndVisible();
        // a frame of the tree, shown on the display: the window is mapped
        ASSERT_TRUE(hosttest::spin_until([&] { return host_->presents() > 0 && host_->draws() > 0; }, 10000));
        xid_ = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(host_->window())));
    }
    void TearDown() override {
        web_.reset();
        window_.reset();
        env_.reset();
        UIHost::setCurrent(nullptr);
        host_.reset();
        hosttest::spin_until([] { return false; }, 50);
    }
    // Runs xdotool against our window (the X server queues its events for
    // us), then turns the GLib context until done() holds or ms pass.
    bool xdotool(const std::vector<std::string>& args, const std::function<bool()>& done, int ms = 10000) {
        std::string command = "xdotool";
        for (const std::string& a : args) command += " " + a;
        if (std::system(command.c_str()) != 0) {
            ADD_FAILURE() << command;
            return false;
        }
        return hosttest::spin_until(done, ms);
    }

    std::unique_ptr<AppEnvironment> env_;
    std::shared_ptr<GtkHost> host_;
    std::shared_ptr<UIWindow> window_;
    std::shared_ptr<UIButton> button_;
    std::shared_ptr<UITableView> table_;
    std::shared_ptr<Rows> rows_ = std::make_shared<Rows>();
    std::shared_ptr<Taps> taps_ = std::make_shared<Taps>();
    std::shared_ptr<UIWebView> web_;
    std::string xid_;
};

TEST_F(GtkHostDisplayE2E, AClickIsATapAndADragScrollsTheTable) {
    GtkAllocation a;
    gtk_widget_get_allocation(host_->window(), &a);
    EXPECT_EQ(320, a.width);
    EXPECT_EQ(480, a.height);
    ASSERT_TRUE(xdotool({"mousemove", "--window", xid_, "90", "42", "click", "1"}, [&] { return taps_->count == 1; }))
        << "the click did not reach the button";
    // a click beside it is no tap
    xdotool(
        {"mousemove", "--window", xid_, "250", "42", "click", "1"}, [] { return false; }, 500);
    EXPECT_EQ(1, taps_->count);
    ASSERT_EQ(0, table_->contentOffset().y);
    ASSERT_TRUE(xdotool({"mousemove", "--window",  xid_,       "160", "430",       "mousedown", "1",       "mousemove",
                         "--window",  xid_,        "160",      "380", "mousemove", "--window",  xid_,      "160",
                         "300",       "mousemove", "--window", xid_,  "160",       "200",       "mouseup", "1"},
                        [&] { return table_->contentOffset().y > 100; }))
        << "offset " << table_->contentOffset().y;
    // the picture of the window, for a person to look at
    const char* dir = std::getenv("NIMBERA_UI_SNAPSHOT_DIR");
    const std::string folder = dir != nullptr ? dir : ::testing::TempDir();
    std::filesystem::create_directories(folder);
    const std::string png = folder + "/host-window.png";
    hosttest::spin_until([] { return false; }, 300);
    ASSERT_TRUE(host_->writePng(png));
    EXPECT_GT(std::filesystem::file_size(png), 1000u);
}

TEST_F(GtkHostDisplayE2E, TheWebViewsEngineSitsAtItsFrameAndDecidesItsLoads) {
    test_util::ChildProcess server({"/usr/bin/python3", "-c", kServer}, true);
    ASSERT_FALSE(server.line().empty());
    auto pages = std::make_shared<Pages>();
    web_ = std::make_shared<UIWebView>(CGRect{{10, 100}, {300, 200}});
    web_->setDelegate(pages);
    window_->addSubview(web_);
    ASSERT_NE(nullptr, web_->backend());
    web_->loadRequest("http://127.0.0.1:" + server.line() + "/");
    ASSERT_TRUE(hosttest::spin_until([&] { return pages->finished == 1; }));
    auto* engine = static_cast<WebKitBackend*>(web_->backend());
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(engine->webView()), &a);
    EXPECT_EQ(10, a.x);
    EXPECT_EQ(100, a.y);
    EXPECT_EQ(300, a.width);
    EXPECT_EQ(200, a.height);
    EXPECT_EQ("Local page", web_->stringByEvaluatingJavaScriptFromString("document.title"));
    web_->stringByEvaluatingJavaScriptFromString("document.getElementById('m').click()");
    ASSERT_TRUE(hosttest::spin_until([&] { return pages->asked.size() == 2; }));
    EXPECT_EQ(0u, pages->asked[1].first.rfind("magnet:", 0));
    EXPECT_EQ(UIWebViewNavigationTypeLinkClicked, pages->asked[1].second);
    EXPECT_EQ("Local page", web_->stringByEvaluatingJavaScriptFromString("document.title"));
    // hidden with its view
    web_->setHidden(true);
    ASSERT_TRUE(hosttest::spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(engine->webView())); }, 5000));
}

}  // namespace
