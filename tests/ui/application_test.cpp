// The application object's stand-in: the life cycle's delegate calls and
// notifications, launch options, the badge, the idle timer, the URL and local
// notification recorders; the picker and document stand-ins' hooks, and the
// picker's album from the assets library.
#include "platform/notification_center.h"
#include "ui/ALAssetsLibrary.h"
#include "ui/UIBarButtonItem.h"
#include "ui/UIImage.h"
#include "ui/UINavigationItem.h"
#include "ui/UIApplication.h"
#include "ui/UIDocumentInteractionController.h"
#include "ui/UIImagePickerController.h"
#include "ui/UILocalNotification.h"
#include "views_test_support.h"

namespace {

// Drives the application object, the image picker and the document preview through their
// delegates, and compares the order of what arrived with an expected list. The small delegate
// classes hold a pointer to the fixture's log and append a line for a call they receive, so
// delegate calls and posted notifications end up in one sequence. A test attaches its delegates
// first, triggers events, then compares the whole log. Work that finishes later needs the driver
// to run or advance the clock before the result can be checked.
class AppLog : public UIApplicationDelegate {
  public:
    explicit AppLog(std::vector<std::string>* log) : log_(log) {}
    std::optional<bool> didFinishLaunchingWithOptions(UIApplication*, const Value& options) override {
        log_->push_back("launch " + options.objectForKey(UIApplicationLaunchOptionsURLKey).stringValue());
        return true;
    }
    void applicationWillResignActive(UIApplication*) override { log_->push_back("resign"); }
    void applicationDidEnterBackground(UIApplication*) override { log_->push_back("background"); }
    void applicationWillEnterForeground(UIApplication*) override { log_->push_back("foreground"); }
    void applicationDidBecomeActive(UIApplication*) override { log_->push_back("active"); }
    void didReceiveLocalNotification(UIApplication*, UILocalNotification* n) override {
        log_->push_back("local " + n->alertBody);
    }
    std::optional<bool> handleOpenURL(UIApplication*, const std::string& url) override {
        log_->push_back("open " + url);
        return url.rfind("nimbera:", 0) == 0;
    }

  private:
    // Not owned: the log must outlive the delegate.
    std::vector<std::string>* log_;
};

using ApplicationTest = ViewsTest;

TEST_F(ApplicationTest, LifeCycleCallsAndNotificationsInOrder) {
    auto app = UIApplication::sharedApplication();
    auto delegate = std::make_shared<AppLog>(&log);
    app->setDelegate(delegate);
    // Only the address of this variable matters. It identifies the observer when adding and again
    // when removing; the value is never read.
    int observer = 0;
    for (const char* name : {UIApplicationDidEnterBackgroundNotification, UIApplicationDidBecomeActiveNotification}) {
        // The first 13 characters are "UIApplication"; the next 9 tell the two names apart, as
        // "DidEnterB" and "DidBecome".
        NSNotificationCenter::defaultCenter().addObserver(
            &observer, [this](const NSNotification& n) { log.push_back("note " + n.name().substr(13, 9)); }, name);
    }
    app->launch(Value(ValueDictionary{{UIApplicationLaunchOptionsURLKey, Value("nimbera://x")}}));
    app->enterBackground();
    app->enterForeground();
    // The delegate hears of a change before the notification goes out. Resigning and entering the
    // foreground show as delegate lines only, because the test observes just two notification
    // names.
    EXPECT_EQ(log, Log("launch nimbera://x", "active", "note DidBecome", "resign", "background", "note DidEnterB",
                       "foreground", "active", "note DidBecome"));
    EXPECT_EQ(app->applicationState(), UIApplicationStateActive);
    EXPECT_TRUE(app->openURLFromOutside("nimbera://task/1"));
    EXPECT_FALSE(app->openURLFromOutside("other://x"));
    // The block captures the fixture, so it must be gone from the shared center before the fixture
    // is.
    NSNotificationCenter::defaultCenter().removeObserver(&observer);
}

TEST_F(ApplicationTest, RecordersAndFlagsForTests) {
    auto app = UIApplication::sharedApplication();
    app->setApplicationIconBadgeNumber(5);
    app->setIdleTimerDisabled(true);
    EXPECT_TRUE(app->openURL("http://example.com/help"));
    // A refused URL returns false and is not recorded, which is why the list below holds one
    // entry.
    EXPECT_FALSE(app->openURL("itms-apps://x"));
    EXPECT_EQ(app->openedURLs(), Log("http://example.com/help"));
    auto delegate = std::make_shared<AppLog>(&log);
    app->setDelegate(delegate);
    auto n = std::make_shared<UILocalNotification>();
    n->alertBody = "下载完成";
    n->fireDate = 1000;
    app->scheduleLocalNotification(n);
    EXPECT_EQ(app->scheduledLocalNotifications().size(), 1u);
    // Delivered by hand, without moving the clock to the fire date. Delivery both calls the
    // delegate and takes the notification off the scheduled list.
    app->deliverLocalNotification(n);
    EXPECT_TRUE(app->scheduledLocalNotifications().empty());
    EXPECT_EQ(log, Log("local 下载完成"));
    // A new environment starts with a new application object.
    resetAppEnvironment();
    EXPECT_NE(UIApplication::sharedApplication(), app);
    // The badge of 5 and the disabled idle timer set above belong to the old object and must not
    // carry over.
    EXPECT_EQ(UIApplication::sharedApplication()->applicationIconBadgeNumber(), 0);
    EXPECT_FALSE(UIApplication::sharedApplication()->isIdleTimerDisabled());
}

class PickLog : public UIImagePickerControllerDelegate, public UIDocumentInteractionControllerDelegate {
  public:
    PickLog(std::vector<std::string>* log, std::shared_ptr<UIViewController> from)
        : log_(log), from_(std::move(from)) {}
    void didFinishPickingMediaWithInfo(UIImagePickerController*, const Value& info) override {
        log_->push_back("picked " + info.objectForKey(UIImagePickerControllerMediaURL).stringValue());
    }
    void imagePickerControllerDidCancel(UIImagePickerController*) override { log_->push_back("cancelled"); }
    // Names the controller that the preview is presented from, which is why the test finds the
    // preview as the presented controller of root.
    std::optional<std::shared_ptr<UIViewController>> documentInteractionControllerViewControllerForPreview(
        UIDocumentInteractionController*) override {
        return from_;
    }
    void documentInteractionControllerDidEndPreview(UIDocumentInteractionController*) override {
        log_->push_back("preview ended");
    }

  private:
    std::vector<std::string>* log_;
    std::shared_ptr<UIViewController> from_;
};

TEST_F(ApplicationTest, PickerAndPreviewStandInsTakeWhatTheTestHandsIn) {
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    auto delegate = std::make_shared<PickLog>(&log, root);
    EXPECT_FALSE(UIImagePickerController::isSourceTypeAvailable(UIImagePickerControllerSourceTypeCamera));
    auto picker = std::make_shared<UIImagePickerController>();
    picker->setPickerDelegate(delegate);
    root->presentViewController(picker, false);
    picker->pickForTest(Value(ValueDictionary{{UIImagePickerControllerMediaURL, Value("file:///tmp/a.mov")}}));
    picker->cancelForTest();
    // Takes the picker off root, so that the preview can become its presented controller below.
    root->dismissViewControllerAnimated(false);
    auto doc = UIDocumentInteractionController::interactionControllerWithURL("file:///data/电影.mkv");
    doc->setDelegate(delegate);
    EXPECT_EQ(doc->name(), "电影.mkv");
    EXPECT_TRUE(doc->presentPreviewAnimated(false));
    EXPECT_EQ(root->presentedViewController(), doc->previewController());
    EXPECT_FALSE(doc->presentOpenInMenuFromRect(CGRectZero, nullptr, false)) << "no other application";
    doc->dismissPreviewAnimated(false);
    EXPECT_EQ(log, Log("picked file:///tmp/a.mov", "cancelled", "preview ended"));
}

class ShowLog : public UINavigationControllerDelegate {
  public:
    explicit ShowLog(std::vector<std::string>* log) : log_(log) {}
    void willShowViewController(UINavigationController*, UIViewController* c, bool) override {
        log_->push_back("show " + c->title());
    }

  private:
    std::vector<std::string>* log_;
};

TEST_F(ApplicationTest, ThePickersAlbumIsTheAssetsLibrary) {
    // The album is static state, so it is emptied first; the ids in the URLs expected below count
    // from 1.
    ALAssetsLibrary::reset();
    // The file name decides the type in the URL: "a.png" gives PNG, and the empty name of the
    // second photo gives JPG.
    const std::string red = ALAssetsLibrary::addPhoto(UIImage::imageWithColor(1, 0, 0, 1, CGSizeMake(40, 30)), "a.png");
    const std::string blue = ALAssetsLibrary::addPhoto(UIImage::imageWithColor(0, 0, 1, 1, CGSizeMake(40, 30)), "");
    EXPECT_EQ(red, "assets-library://asset/asset.PNG?id=1&ext=PNG");
    EXPECT_EQ(blue, "assets-library://asset/asset.JPG?id=2&ext=JPG");
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    driver.runUntilIdle();
    auto delegate = std::make_shared<PickLog>(&log, root);
    auto shows = std::make_shared<ShowLog>(&log);
    auto picker = std::make_shared<UIImagePickerController>();
    picker->setPickerDelegate(delegate);
    picker->setDelegate(shows);
    root->presentViewController(picker, false);
    driver.runUntilIdle();
    EXPECT_TRUE(UIDriver::findText("相机胶卷 (2)"));
    ASSERT_TRUE(driver.tap("相机胶卷"));
    driver.advance(0.5);
    // The album list and the opened album. The taps below need the second screen, so the test
    // stops here if the push did not happen.
    ASSERT_EQ(picker->viewControllers().size(), 2u);
    // A picture: the image and its reference URL.
    std::string pickedURL;
    std::shared_ptr<UIImage> pickedImage;
    // A local class cannot use the test's local variables, so the results go out through pointers.
    // Both must be set before a pick, as the callback writes through them unchecked.
    struct Catch : UIImagePickerControllerDelegate {
        std::string* url;
        std::shared_ptr<UIImage>* image;
        void didFinishPickingMediaWithInfo(UIImagePickerController*, const Value& info) override {
            *url = info.objectForKey(UIImagePickerControllerReferenceURL).stringValue();
            *image = info.objectForKey(UIImagePickerControllerOriginalImage).objectAs<UIImage>();
        }
    };
    auto catcher = std::make_shared<Catch>();
    catcher->url = &pickedURL;
    catcher->image = &pickedImage;
    picker->setPickerDelegate(catcher);
    ASSERT_TRUE(driver.tap("照片 2"));
    EXPECT_EQ(pickedURL, blue);
    ASSERT_TRUE(pickedImage);
    // Read as alpha, red, green, blue: FF, 00, 00, FF is opaque blue, so the second photo was
    // picked and not the red one.
    EXPECT_EQ(pickedImage->pixelARGB(5, 5), 0xFF0000FFu);
    // The picker's own cancel.
    picker->setPickerDelegate(delegate);
    ASSERT_TRUE(driver.tap("取消"));

    // Assets by URL, a pass later; none for an unknown URL; the failure when
    // the album may not be read.
    ALAssetsLibrary library;
    std::vector<std::string> found;
    // The callbacks run after this returns and write to found by reference, so the run loop must
    // be drained before found goes out of scope. A null asset means the URL is unknown, which is a
    // result and not an error.
    auto lookUp = [&](const std::string& url) {
        library.assetForURL(
            url,
            [&](std::shared_ptr<ALAsset> asset) {
                found.push_back(asset ? "name " + asset->defaultRepresentation()->filename() : "none");
            },
            [&](std::shared_ptr<NSError> error) { found.push_back("error " + std::to_string(error->code())); });
    };
    lookUp(red);
    EXPECT_TRUE(found.empty());
    driver.runUntilIdle();
    lookUp(blue);
    lookUp("assets-library://asset/asset.JPG?id=9&ext=JPG");
    driver.runUntilIdle();
    ALAssetsLibrary::setAccessAllowed(false);
    // The same URL was found above, so the error can come only from the access switch.
    lookUp(red);
    driver.runUntilIdle();
    // Comes after the last look-up has answered, because the album and the access switch are
    // shared by the whole class.
    ALAssetsLibrary::reset();
    // The second name is empty because the blue photo was added without a file name.
    EXPECT_EQ(found, Log("name a.png", "name ", "none", "error -3311"));
    // The two shows are the album list and the opened album. No "picked" line appears, since the
    // catcher had replaced the logging delegate at the time of the pick.
    EXPECT_EQ(log, Log("show 照片", "show 相机胶卷", "cancelled"));
}

}  // namespace
