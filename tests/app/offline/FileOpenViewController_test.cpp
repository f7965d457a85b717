// The file-open screen through the platform stand-ins: how each file-type
// code opens (preview, web screen, own player, open-in menu, nothing), the
// result notification with nil, -22 or -23 (and message 1101 when no other
// application takes the file), the properties cleared after a result, and
// the UTF-16 copies that text files are previewed from (the member's file
// is never rewritten).
#include "core/FileOpenViewController.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "account/FZWebViewController.h"
#include "app/core/notification_recorder.h"
#include "core/AppDelegate.h"
#include "core/FZMessageDescription.h"
#include "core/FZLogicCenter.h"
#include "core/FZPlayData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "offline_test_support.h"
#include "platform/app_environment.h"
#include "platform/device_facts.h"
#include "player/PlayerViewController.h"
#include "qe_framework/QEAlertView.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "ui/MPMoviePlayerViewController.h"
#include "ui/UIApplication.h"
#include "ui/UINavigationController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace {

namespace fs = std::filesystem;

// An unreadable path gives an empty string rather than an error, so a missing copy shows up as a
// failed comparison with the expected bytes.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// The temporary stream is closed at the end of the statement, so the bytes are on file before the
// next line opens it. Zero bytes inside the string are written too, because the string carries its
// own length.
void writeAll(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Gives each test one screen wired to a recording report, a root controller in a visible window
// and a recorder for the result notification. Tests act through the screen and then read
// results(), reported() and what the root presents.
class FileOpenTest : public ::testing::Test, protected apptest::NotificationRecorder {
  protected:
    void SetUp() override {
        UIDriver::reset();
        QEFramework::getObj()->initPropertyOfType(2);
        centre = std::make_shared<FZLogicCenter>();
        report = std::make_shared<offline_test::RecordingReport>();
        centre->setReportLogic(report);
        FZSupportCore::shareSupportCore()->setLogicLayer(centre);
        // The process id keeps test processes running side by side out of each other's files.
        // Tests within one process use the same path one after another, which is why TearDown
        // removes it.
        dir = fs::temp_directory_path() / ("file-open-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        // The caches path lies inside dir, so whatever is written there goes away with it.
        device_facts_set_caches_path((dir / "Caches").c_str());
        delegate = std::make_shared<AppDelegate>();
        UIApplication::sharedApplication()->setDelegate(delegate);
        delegate->objUILayer = std::make_shared<FZUILayer>();
        root = std::make_shared<UIViewController>();
        // The layer and the window share this controller, so a presentation made through the
        // delegate can be checked on root. The refusal test takes it away from the layer again.
        delegate->objUILayer->rootVC = root;
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setRootViewController(root);
        window->makeKeyAndVisible();
        screen = std::make_shared<FileOpenViewController>();
        // One application on offer lets the open-in menu appear; the refusal test empties the list
        // to reach the message instead.
        UIDocumentInteractionController::setOpenInApplications({"Reader"});
        observe({kFZNotificationOpenFileFinished});
        driver.runUntilIdle();
    }
    // The message box, application list, delegate and logic layer are reached through static
    // accessors and would outlive the fixture, so each is undone here. Recording stops first,
    // which keeps notifications posted during the clean-up out of the record.
    void TearDown() override {
        stopObserving();
        QECommonKits::killCurrentMessageBox();
        UIDocumentInteractionController::setOpenInApplications({});
        UIApplication::sharedApplication()->setDelegate(nullptr);
        screen.reset();
        window.reset();
        root.reset();
        delegate.reset();
        FZSupportCore::shareSupportCore()->setLogicLayer(nullptr);
        UIDriver::reset();
        // With an error code passed in, a failed removal is ignored instead of throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // The codes of the results posted so far (0 for nil).
    std::vector<int32_t> results() {
        // The list covers everything since seen was last cleared. An empty list means nothing was
        // posted, which differs from {0}, a result without an error.
        std::vector<int32_t> out;
        for (const auto& n : named(kFZNotificationOpenFileFinished)) out.push_back(n.error() ? n.error()->code() : 0);
        return out;
    }
    std::vector<int64_t> reported() const {
        std::vector<int64_t> out;
        for (const auto& e : report->events) out.push_back(e.event);
        return out;
    }

    // Declared before the driver and the interface objects, so it is constructed ahead of them and
    // destroyed after them.
    AppEnvironment env;
    UIDriver driver;
    fs::path dir;
    std::shared_ptr<AppDelegate> delegate;
    std::shared_ptr<UIViewController> root;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<FileOpenViewController> screen;
    std::shared_ptr<FZLogicCenter> centre;
    std::shared_ptr<offline_test::RecordingReport> report;
};

// One screen serves all the rows in turn, so each pass has to clear the records, set the
// properties again and dismiss whatever was presented.
TEST_F(FileOpenTest, EachCodeOpensItsWay) {
    enum Way { Preview, Web, Player, Movie, OpenIn, Nothing };
    struct Case {
        int code;
        const char* name;
        Way way;
        std::vector<int32_t> posted;
        std::vector<int64_t> reported;
    };
    // Code 5 is split by the extension: song.MP3 and tune.mp3 both reach the movie player, so case
    // does not matter, while song.wav with the same code goes to the open-in menu and posts -23.
    const Case cases[] = {
        {1, "a.txt", Preview, {0}, {}},     {9, "a.pdf", Preview, {0}, {}},
        {11, "a.doc", Preview, {0}, {}},    {13, "a.xls", Preview, {0}, {}},
        {15, "a.ppt", Preview, {0}, {}},    {3, "photo.jpg", Web, {}, {}},
        {5, "song.MP3", Movie, {}, {}},     {5, "tune.mp3", Movie, {}, {}},
        {5, "song.wav", OpenIn, {-23}, {}}, {2, "page.html", OpenIn, {-23}, {}},
        {0, "a.xyz", OpenIn, {-23}, {}},    {7, "film.mp4", Player, {0}, {FZReportEventLocalPlay}},
        {21, "a.q", Nothing, {}, {}},       {999, "noextension", Nothing, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // results() and reported() accumulate, so without clearing both, a row would also see the
        // codes and events of the rows before it.
        seen.clear();
        report->events.clear();
        const fs::path file = dir / c.name;
        writeAll(file, "hello");
        // Set on each pass because a finished preview or open-in clears the name. The size matches
        // the five bytes of "hello" written above.
        screen->strFileName = c.name;
        screen->ullFileSize = 5;
        screen->optionsSuperview = root->view();
        screen->fileOpenWithStrURL(file.string(), c.code, 0);
        driver.advance(0.5);
        EXPECT_EQ(results(), c.posted);
        EXPECT_EQ(reported(), c.reported);
        std::shared_ptr<UIViewController> shown = root->presentedViewController();
        switch (c.way) {
            case Preview:
                ASSERT_TRUE(shown);
                EXPECT_TRUE(screen->quickLook->documentController->isPreviewing());
                EXPECT_EQ(screen->enumFileType, 999) << "cleared after the result";
                EXPECT_EQ(screen->strFileName, "");
                break;
            case Web: {
                auto nav = std::dynamic_pointer_cast<UINavigationController>(shown);
                ASSERT_TRUE(nav);
                auto web = std::dynamic_pointer_cast<FZWebViewController>(nav->viewControllers().front());
                ASSERT_TRUE(web);
                EXPECT_EQ(web->title(), c.name);
                EXPECT_EQ(web->url, "file://" + file.string());
                EXPECT_EQ(screen->enumFileType, c.code) << "kept until the next open";
                break;
            }
            case Player:
                EXPECT_TRUE(std::dynamic_pointer_cast<PlayerViewController>(shown));
                break;
            case Movie: {
                auto movie = std::dynamic_pointer_cast<MPMoviePlayerViewController>(shown);
                ASSERT_TRUE(movie);
                ASSERT_EQ(movie, screen->mp3Player());
                // Holding the player here keeps it alive after the screen has let go of its movie
                // controller, so its stopped state can still be read below.
                std::shared_ptr<MPMoviePlayerController> player = movie->moviePlayer();
                EXPECT_EQ(player->contentURL(), "file://" + file.string());
                EXPECT_EQ(player->playbackState(), MPMoviePlaybackStatePlaying);
                // another player's end is not this one's
                std::make_shared<MPMoviePlayerController>("file:///other.mp3")->finishPlaybackForTest();
                EXPECT_EQ(root->presentedViewController(), movie);
                player->finishPlaybackForTest();
                driver.advance(0.5);
                EXPECT_FALSE(root->presentedViewController()) << "dismissed at the end of playback";
                EXPECT_EQ(player->playbackState(), MPMoviePlaybackStateStopped);
                EXPECT_FALSE(screen->mp3Player());
                // Asked a second time because the check before the switch ran while the song was
                // still playing.
                EXPECT_TRUE(results().empty()) << "the movie player posts nothing";
                // The end of playback has already dismissed the movie, so the shared dismissal
                // after the switch must be skipped.
                shown = nullptr;
                break;
            }
            case OpenIn:
                EXPECT_FALSE(shown);
                // The menu is not a presented controller, hence the empty shown above. The -23 is
                // posted even though the menu appears.
                EXPECT_TRUE(screen->quickLook->documentController->isMenuShown());
                EXPECT_EQ(screen->enumFileType, 999);
                break;
            case Nothing:
                EXPECT_FALSE(shown);
                // The row with 21 is the one that proves the type was kept, since 999 is also the
                // value left after clearing.
                EXPECT_EQ(screen->enumFileType, c.code);
                break;
        }
        if (shown) {
            // The root must be free before the next row presents from it; advancing the clock lets
            // the dismissal finish.
            root->dismissViewControllerAnimated(false);
            driver.advance(0.5);
        }
    }
}

TEST_F(FileOpenTest, CloudVideosPlayOnlySignedInFromTheParentScreen) {
    auto play = qe_globalClassObject<FZPlayData>();
    auto user = qe_globalClassObject<FZUserData>();
    auto parent = std::make_shared<UIViewController>();
    // With parent presented on root, a player shown from the parent can be told apart from one
    // shown from the root.
    root->presentViewController(parent, false);
    driver.advance(0.5);
    // Starts at 1 so that both outcomes are visible: a refused play leaves it at 1, an accepted
    // one sets it to 0.
    play->movieType = 1;

    // signed out: nothing presented, posted or recorded
    user->enumLoginState = 0;
    screen->vodPlayWithStrURL(play->strNormalUrl, play->strHighUrl, 12, parent);
    screen->vodPlayWithStrURL(play->strNormalUrl, play->strHighUrl, 12);
    driver.advance(0.5);
    EXPECT_FALSE(parent->presentedViewController());
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(reported().empty());
    EXPECT_EQ(play->movieType, 1);

    // signed in: from the parent screen, as a network stream
    user->enumLoginState = 1;
    screen->strFileName = "cloud.mp4";
    screen->vodPlayWithStrURL(play->strNormalUrl, play->strHighUrl, 12, parent);
    driver.advance(0.5);
    EXPECT_TRUE(std::dynamic_pointer_cast<PlayerViewController>(parent->presentedViewController()));
    EXPECT_EQ(results(), std::vector<int32_t>{0});
    EXPECT_EQ(reported(), std::vector<int64_t>{FZReportEventOstrelPlay});
    EXPECT_EQ(play->movieType, 0);
    EXPECT_EQ(screen->strFileName, "cloud.mp4") << "kept until the next open";
    // Dismissed from the top down, the player first and then the parent, so that the root can
    // present the next player itself.
    parent->dismissViewControllerAnimated(false);
    root->dismissViewControllerAnimated(false);
    driver.advance(0.5);

    // no parent: from the root tab controller
    screen->vodPlayWithStrURL(play->strNormalUrl, play->strHighUrl, 0);
    driver.advance(0.5);
    EXPECT_TRUE(std::dynamic_pointer_cast<PlayerViewController>(root->presentedViewController()));
    // The events are not cleared between the two plays, so the second one is appended to the
    // first.
    EXPECT_EQ(reported(), (std::vector<int64_t>{FZReportEventOstrelPlay, FZReportEventOstrelPlay}));
    root->dismissViewControllerAnimated(false);
    driver.advance(0.5);
    // The user object is shared beyond this test, so the signed-out state is put back for whatever
    // runs next.
    user->enumLoginState = 0;
}

TEST_F(FileOpenTest, RefusalsArePostedAndNoOtherApplicationIsSaid) {
    // no other application: message 1101, posted as handed over
    UIDocumentInteractionController::setOpenInApplications({});
    writeAll(dir / "a.zip", "zip");
    screen->fileOpenWithStrURL((dir / "a.zip").string(), 17, 0);
    driver.advance(0.3);
    EXPECT_EQ(results(), std::vector<int32_t>{-23});
    auto box = QECommonKits::getCurrentMessageBox();
    ASSERT_TRUE(box);
    // The expected text is looked up by its code, so rewording the message does not break the
    // test.
    EXPECT_EQ(box->title(), FZMessageDescription::descriptionByCode(1101));
    QECommonKits::killCurrentMessageBox();
    // nothing to present the preview from: -22
    delegate->objUILayer->rootVC.reset();
    writeAll(dir / "b.pdf", "pdf");
    // Code 9 previews with result 0 in the first test; here the missing root controller alone
    // turns it into -22.
    screen->strFileName = "b.pdf";
    screen->fileOpenWithStrURL((dir / "b.pdf").string(), 9, 0);
    // The clock is not advanced after the open, so this refusal has to be posted before the call
    // returns. The -23 of the first half is still in the list.
    ASSERT_EQ(results(), (std::vector<int32_t>{-23, -22}));
    EXPECT_EQ(named(kFZNotificationOpenFileFinished).back().error()->localizedDescription(), "暂不支持打开此格式");
    EXPECT_EQ(screen->strFileName, "");
}

TEST_F(FileOpenTest, TextIsPreviewedFromAUtf16Copy) {
    const std::string hello = "你好，世界\n";  // UTF-8
    struct Case {
        const char* name;
        std::string bytes;
        bool copied;
    };
    // GB 18030 and UTF-16 big-endian of "你好，世界\n"
    const std::string gb18030 = "\xc4\xe3\xba\xc3\xa3\xac\xca\xc0\xbd\xe7\n";
    // The length is given because the text contains a zero byte, where a plain C string would end.
    // Six characters of two bytes make 12.
    const std::string utf16be = std::string("\x4f\x60\x59\x7d\xff\x0c\x4e\x16\x75\x4c\x00\x0a", 12);
    // The name only has to end in txt, in either case and even without a dot, so notestxt is
    // copied and x.text is not. The three bytes of bad.txt are not valid text in any of the
    // encodings used here, so the file itself is shown.
    const Case cases[] = {
        {"A.TXT", gb18030, true},   {"notestxt", utf16be, true},
        {"u.txt", hello, true},     {"bad.txt", std::string("\xff\xff\xfe", 3), false},
        {"x.text", gb18030, false},
    };
    // All three source encodings must give the same 14 bytes: the mark ff fe, then each unit with
    // its low byte first, so 4f 60 becomes 60 4f.
    const std::string expected =
        std::string("\xff\xfe", 2) + std::string("\x60\x4f\x7d\x59\x0c\xff\x16\x4e\x4c\x75\x0a\x00", 12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / c.name;
        writeAll(file, c.bytes);
        // The second pass opens the file when a copy from the first may already exist, and must
        // give the same result.
        for (int time = 0; time < 2; ++time) {
            screen->strFileName = c.name;
            screen->fileOpenWithStrURL(file.string(), 1, 0);
            driver.advance(0.3);
            const std::string url = screen->quickLook->fileUrl;
            ASSERT_EQ(url.rfind("file://", 0), 0u);
            const fs::path shown = url.substr(7);
            EXPECT_EQ(readAll(file), c.bytes) << "the member's file is never rewritten";
            if (c.copied) {
                EXPECT_NE(shown, file);
                // A different path with the same file name means the copy lies in another
                // directory and still carries the member's name.
                EXPECT_EQ(shown.filename(), c.name);
                EXPECT_EQ(readAll(shown), expected);
            } else {
                EXPECT_EQ(shown, file);
            }
            root->dismissViewControllerAnimated(false);
            driver.advance(0.5);
        }
    }
}

}  // namespace
