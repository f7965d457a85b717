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
#include "common/test_util.h"
#include "host/gtk/display_test_util.h"
#include "host/gtk/webkit_backend.h"
#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UINavigationController.h"
#include "ui/UIColor.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UITableView.h"
#include "ui/UITableViewCell.h"
#include "ui/UIWebView.h"
#include "ui/UIWindow.h"
#include "ui_gallery.h"

// From GDK's X11 backend; its header would bring Xlib's macros in.
extern "C" unsigned long gdk_x11_window_get_xid(GdkWindow* window);

namespace {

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
        NIMBERA_NEED_DISPLAY();
        AppEnvironment::Options options;
        options.virtualClock = false;
        env_ = std::make_unique<AppEnvironment>(options);
        RunLoop::main().setMainThread();
        // the window as the program shows it: 320 x 480 points at scale 2
        UIScreen::configureMainScreen(CGSize{320, 480}, 2);
        host_ = std::make_shared<GtkHost>("nimbera test");
        host_->install();
        window_ = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window_->setBackgroundColor(UIColor::whiteColor());
        auto nav = ui_gallery::makeGallery(&log_);
        window_->setRootViewController(nav);
        window_->makeKeyAndVisible();
        home_ = std::dynamic_pointer_cast<ui_gallery::Home>(
            std::static_pointer_cast<UINavigationController>(nav)->topViewController());
        ASSERT_TRUE(home_);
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
    std::vector<std::string> log_;
    std::shared_ptr<ui_gallery::Home> home_;
    std::shared_ptr<UIWebView> web_;
    std::string xid_;

    // The centre of a view in the window's pixels, as xdotool arguments.
    std::vector<std::string> centre(const UIView& view) const {
        const CGRect r = view.convertRectToView(view.bounds(), nullptr);
        const double scale = host_->scale();
        return {std::to_string(int((r.origin.x + r.size.width / 2) * scale)),
                std::to_string(int((r.origin.y + r.size.height / 2) * scale))};
    }
};

TEST_F(GtkHostDisplayE2E, AClickIsATapAndADragScrollsTheTable) {
    GtkAllocation a;
    gtk_widget_get_allocation(host_->window(), &a);
    EXPECT_EQ(640, a.width);
    EXPECT_EQ(960, a.height);
    const auto box = centre(*home_->check);
    ASSERT_TRUE(xdotool({"mousemove", "--window", xid_, box[0], box[1], "click", "1"}, [&] {
        return home_->check->isSelected();
    })) << "the click did not reach the check box";
    // a click on a label beside it is no tap of it
    xdotool(
        {"mousemove", "--window", xid_, "600", "30", "click", "1"}, [] { return false; }, 500);
    EXPECT_TRUE(home_->check->isSelected());
    const double top = home_->table->contentOffset().y;
    const auto t = centre(*home_->table);
    const int x = std::stoi(t[0]), y = std::stoi(t[1]);
    ASSERT_TRUE(xdotool({"mousemove",
                         "--window",
                         xid_,
                         t[0],
                         std::to_string(y + 250),
                         "mousedown",
                         "1",
                         "mousemove",
                         "--window",
                         xid_,
                         t[0],
                         std::to_string(y + 150),
                         "mousemove",
                         "--window",
                         xid_,
                         t[0],
                         std::to_string(y),
                         "mousemove",
                         "--window",
                         xid_,
                         t[0],
                         std::to_string(y - 150),
                         "mouseup",
                         "1"},
                        [&] { return home_->table->contentOffset().y > top + 100; }))
        << "offset " << home_->table->contentOffset().y << " x " << x;
    EXPECT_TRUE(log_.empty()) << "a drag chose no row";
    // keys reach the text field that a click made first responder, through
    // the input method's committed text; backspace deletes, return ends
    const auto field = centre(*home_->field);
    ASSERT_TRUE(xdotool({"mousemove", "--window", xid_, field[0], field[1], "click", "1"},
                        [&] { return home_->field->isFirstResponder(); }));
    // (xdotool's "type" takes every argument after it as text: the key goes
    // in a call of its own)
    ASSERT_TRUE(xdotool({"type", "abcd"}, [&] { return home_->field->text() == "abcd"; })) << home_->field->text();
    ASSERT_TRUE(xdotool({"key", "BackSpace"}, [&] { return home_->field->text() == "abc"; })) << home_->field->text();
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
    // in pixels: points times the scale of 2
    EXPECT_EQ(20, a.x);
    EXPECT_EQ(200, a.y);
    EXPECT_EQ(600, a.width);
    EXPECT_EQ(400, a.height);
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

namespace {

// The program itself: with --gallery it opens its window on the display;
// without it, it says what it takes.
TEST(NimberaUiDisplayE2E, TheGalleryProgramOpensItsWindow) {
    NIMBERA_NEED_DISPLAY();
    EXPECT_EQ(2, WEXITSTATUS(std::system(NIMBERA_UI_PROGRAM " --no-such-thing >/dev/null 2>&1")));
    EXPECT_EQ(2, WEXITSTATUS(std::system(NIMBERA_UI_PROGRAM " --message abc >/dev/null 2>&1")));
    test_util::ChildProcess program({NIMBERA_UI_PROGRAM, "--gallery"});
    bool shown = false;
    for (int i = 0; i < 100 && !shown; ++i) {
        shown = std::system("xdotool search --onlyvisible --name '^Nimbera$' >/dev/null 2>&1") == 0;
        if (!shown) hosttest::spin_until([] { return false; }, 200);
    }
    EXPECT_TRUE(shown) << "no window named Nimbera within 20 s";
}

// Without arguments the application starts: its delegate's start sequence
// runs (the line comes after it) and its window shows, with a message box
// when one is asked for.
TEST(NimberaUiDisplayE2E, TheApplicationStartsInItsWindow) {
    NIMBERA_NEED_DISPLAY();
    // The program starts its engine and asks for its configuration: in a
    // home folder of the test's, from a closed port of this machine.
    test_util::TempDir home{"nimbera_ui_home"};
    const std::string closed = "http://127.0.0.1:" + std::to_string(test_util::free_port());
    const char* oldHome = std::getenv("XDG_DATA_HOME");
    const std::string savedHome = oldHome != nullptr ? oldHome : "";
    for (const char* code : {static_cast<const char*>(nullptr), "104"}) {
        std::vector<std::string> argv = {NIMBERA_UI_PROGRAM, "--config-server", closed};
        if (code) argv.insert(argv.end(), {"--message", code});
        ::setenv("XDG_DATA_HOME", home.path().c_str(), 1);
        test_util::ChildProcess program(argv, true);
        if (oldHome != nullptr) {
            ::setenv("XDG_DATA_HOME", savedHome.c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
        EXPECT_EQ(program.line(), "nimbera-ui: started");
        bool shown = false;
        for (int i = 0; i < 100 && !shown; ++i) {
            shown = std::system("xdotool search --onlyvisible --name '^Nimbera$' >/dev/null 2>&1") == 0;
            if (!shown) hosttest::spin_until([] { return false; }, 200);
        }
        EXPECT_TRUE(shown) << "no window named Nimbera within 20 s";
    }
}

}  // namespace

namespace {

// Run in a child of its own: a program that ends (std::exit) while its window
// and host are still installed, as a demo or a crashed start would.
TEST(GtkHostExitDisplayE2E, DISABLED_EndsWithTheHostInstalled) {
    int argc = 0;
    if (gtk_init_check(&argc, nullptr) == FALSE) std::_Exit(3);
    static std::shared_ptr<UIWindow> window;  // kept to the end, as a program's root window is
    {
        auto host = GtkHost::openMainWindow("exit test");
        window = std::make_shared<UIWindow>(UIScreen::mainScreen()->bounds());
        window->addSubview(std::make_shared<UIWebView>(CGRect{0, 0, 100, 100}));
        window->makeKeyAndVisible();
        RunLoop::main().runPass();
    }
    std::exit(0);  // static destructors run with the host still current
}

TEST(GtkHostExitDisplayE2E, AProgramEndingWithItsWindowOpenExitsCleanly) {
    NIMBERA_NEED_DISPLAY();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "'" + self +
        "' --gtest_also_run_disabled_tests"
        " --gtest_filter=GtkHostExitDisplayE2E.DISABLED_EndsWithTheHostInstalled >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by a signal";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
