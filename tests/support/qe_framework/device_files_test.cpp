// The device model, folder paths and the folder-making file write, raw data
// read as JSON and text, labels sized to their text and the controller helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/device_facts.h"
#include "qe_framework/NSData_json.h"
#include "qe_framework/NSFileManager_QE.h"
#include "qe_framework/UIDevice_QE.h"
#include "qe_framework/UILabel_QEUI.h"
#include "qe_framework/UIView_x.h"
#include "qe_framework/UIViewController_QEUI.h"
#include "ui/CGContext.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UIViewController.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

namespace fs = std::filesystem;

namespace {

// Resets in its destructor, so the faked machine name goes away however the test ends.
struct DeviceFactsGuard {
    ~DeviceFactsGuard() { device_facts_reset(); }
};

// Names must match in full and with their case: "iPad2,5" is 13 but "iPad2,50" falls to 15, the
// value for an unknown machine, as does "iphone1,1". Both simulator processors share 14.
TEST(UIDeviceQE, ModelTableComparesTheWholeMachineName) {
    DeviceFactsGuard guard;
    const struct {
        const char* machine;
        int model;
    } rows[] = {
        {"iPod1", 0},      {"iPod2", 1},    {"iPod3", 2},   {"iPod4", 3},   {"iPhone1,1", 4},  {"iPhone1,2", 5},
        {"iPhone2,1", 6},  {"iPhone3", 7},  {"iPhone4", 8}, {"iPad1", 9},   {"iPad2", 10},     {"iPad3", 11},
        {"iPad4", 12},     {"iPad2,5", 13}, {"i386", 14},   {"x86_64", 14}, {"iPhone3,1", 15}, {"iPad2,50", 15},
        {"iphone1,1", 15}, {"aarch64", 15}, {"", 15},
    };
    for (const auto& r : rows) {
        device_facts_set_machine_name(r.machine);
        EXPECT_EQ(UIDevice_QE::deviceModel(), r.model) << r.machine;
        // The name is handed back unchanged even for a model the table does not know; just an
        // empty one is replaced.
        EXPECT_EQ(UIDevice_QE::deviceModelName(), *r.machine ? r.machine : "DEVICE_UNKNOWN");
    }
}

// Sends the home folder to a new temporary one, so the tests write nothing into the real home.
class TempHome : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/qe-files-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        device_facts_set_home_path(home_.c_str());
    }
    void TearDown() override {
        device_facts_reset();
        // The overload with an error code does not throw, so a failed clean-up cannot end the test
        // run.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    std::string home_;
};

TEST_F(TempHome, FolderPaths) {
    using namespace NSFileManager_QE;
    EXPECT_EQ(pathInDocuments(), home_ + "/Documents");
    EXPECT_EQ(pathInDocuments("nimberaHD/a.txt"), home_ + "/Documents/nimberaHD/a.txt");
    EXPECT_EQ(pathInLibrary(), home_ + "/Library");
    EXPECT_EQ(pathInLibrary("x"), home_ + "/Library/x");
    EXPECT_EQ(pathInLibraryCaches(), home_ + "/Library/Caches");
    EXPECT_EQ(pathInLibraryCaches("tmp.png"), home_ + "/Library/Caches/tmp.png");
    // The caches folder can be set apart from the home folder, and from then on it is no longer
    // derived from it.
    device_facts_set_caches_path((home_ + "/elsewhere").c_str());
    EXPECT_EQ(pathInLibraryCaches("c"), home_ + "/elsewhere/c");
}

// The steps build on each other: the folder made by the first successful write is the obstacle in
// the last check.
TEST_F(TempHome, FileWriteMakesItsFoldersOnlyWhenAsked) {
    using namespace NSFileManager_QE;
    const std::vector<uint8_t> bytes{'h', 'i'};
    const std::string deep = home_ + "/one/two/file.bin";
    EXPECT_FALSE(createFileAtPath(deep, bytes, {}, false)) << "the folders are missing";
    // A refused write must leave nothing behind, not even the first of the missing folders.
    EXPECT_FALSE(fs::exists(home_ + "/one"));
    EXPECT_TRUE(createFileAtPath(deep, bytes, {}, true));
    EXPECT_EQ(fs::file_size(deep), 2u);
    // Empty data is a valid content and cuts the old 2 bytes to 0 instead of leaving the file
    // alone.
    EXPECT_TRUE(createFileAtPath(deep, {}, {}, true)) << "an existing file is replaced";
    EXPECT_EQ(fs::file_size(deep), 0u);

    // The mode is octal: 0600 is read and write for the owner and nothing for the others. Masking
    // with fs::perms::all in the check compares every permission bit, so an extra one would fail.
    EXPECT_TRUE(createFileAtPath(home_ + "/mode.bin", bytes, {{"NSFilePosixPermissions", Value(0600)}}, true));
    EXPECT_EQ(fs::status(home_ + "/mode.bin").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A path without "/" makes no folder: it is a file in the current folder.
    const fs::path cwd = fs::current_path();
    fs::current_path(home_);
    // EXPECT does not leave the function on failure, so the line that restores the current folder
    // is still reached; it is shared by the whole process.
    EXPECT_TRUE(createFileAtPath("plain.bin", bytes, {}, true));
    fs::current_path(cwd);
    EXPECT_TRUE(fs::is_regular_file(home_ + "/plain.bin"));
    EXPECT_FALSE(createFileAtPath("", bytes, {}, true));
    EXPECT_FALSE(createFileAtPath(home_ + "/one", bytes, {}, true)) << "a folder is in the way";
}

// Copies the characters without checking them, so invalid UTF-8 can be handed over as well.
std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

TEST(NSDataJson, JsonAndText) {
    Value v = NSData_json::jsonFormat(bytes(R"({"a":[1,2.5,"x",true,null],"b":{"c":-3}})"));
    ASSERT_NE(v.dictionary(), nullptr);
    // The null in the array counts as an element, which makes it five.
    EXPECT_EQ(v.objectForKey("a").count(), 5u);
    EXPECT_EQ(v.objectForKey("a").objectAtIndex(1).doubleValue(), 2.5);
    EXPECT_EQ(v.objectForKey("b").objectForKey("c").integerValue(), -3);
    EXPECT_EQ(NSData_json::jsonFormat(bytes("[\"\xE8\xBF\x85\"]")).objectAtIndex(0), Value("\xE8\xBF\x85"));

    // No input, an object left open, a trailing comma, a byte that is not UTF-8 and a cut-off
    // literal: each gives nil rather than a partial result.
    const char* bad[] = {"", "{", "[1,]", "\"\xFF\"", "nul"};
    for (const char* b : bad) EXPECT_TRUE(NSData_json::jsonFormat(bytes(b)).isNil()) << b;
    EXPECT_TRUE(NSData_json::jsonFormat(bytes(std::string(100000, '[') + std::string(100000, ']'))).isNil())
        << "nesting beyond the bound is refused";
    // 150 levels are accepted and 100000 refused, so the bound lies somewhere between; ordinary
    // nesting must not run into it.
    EXPECT_FALSE(NSData_json::jsonFormat(bytes(std::string(150, '[') + std::string(150, ']'))).isNil());

    EXPECT_EQ(NSData_json::string(bytes("ok \xE8\xBF\x85")), std::optional<std::string>("ok \xE8\xBF\x85"));
    // The byte announces a second one that is missing. The result is no text at all, not a
    // shortened one.
    EXPECT_EQ(NSData_json::string(bytes("\xC3")), std::nullopt);
}

class FilesPhoneTest : public ::testing::Test {
  protected:
    void SetUp() override { UIDriver::reset(); }
    void TearDown() override { UIDriver::reset(); }
    UIDriver driver;
};

TEST_F(FilesPhoneTest, LabelsTakeTheWidthOrSizeOfTheirWrappedText) {
    auto font = UIFont::systemFontOfSize(17);
    // A text that needs well over 100 points on one line.
    const std::string text = "wrapped within a hundred points";
    TextStyle style;
    style.font = font;
    // A width of 0 sets no limit, so this is the size of the text on one line.
    const CGSize oneLine = UITextMeasure(text, 0, style);
    // Guards the test itself: if the text fitted into 100 points, nothing would wrap and the
    // checks below would prove little.
    ASSERT_GT(oneLine.width, 200);
    const CGSize wrapped = UITextMeasure(text, 100, style);

    auto label = std::make_shared<UILabel>(CGRectMake(3, 4, 10, 30));
    label->setFont(font);
    label->setText(text);
    // Changes the width only, to that of the wrapped text, which may be less than the limit of
    // 100. Origin and height stay as they were.
    qe_adjustsWidthToFitText(*label, 100);
    EXPECT_LE(label->frame().size.width, 100);
    EXPECT_EQ(label->frame().size.width, wrapped.width);
    EXPECT_EQ(label->frame().origin, CGPointMake(3, 4));
    EXPECT_EQ(label->frame().size.height, 30);

    qe_adjustsSizeToFitText(*label, 100);
    EXPECT_EQ(label->frame().size, wrapped);
    EXPECT_GT(wrapped.height, oneLine.height);

    // Without a limit the text is measured on one line, so the label grows again from its wrapped
    // width.
    qe_adjustsWidthToFitText(*label);
    EXPECT_EQ(label->frame().size.width, oneLine.width);

    // An empty text shrinks the label to nothing instead of keeping its last size.
    label->setText("");
    qe_adjustsSizeToFitText(*label, 100);
    EXPECT_EQ(label->frame().size, CGSizeMake(0, 0));
}

TEST_F(FilesPhoneTest, ControllerVisibilityParentsAndTheFormSheet) {
    auto window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
    auto root = std::make_shared<UIViewController>();
    window->setRootViewController(root);
    window->makeKeyAndVisible();
    driver.runUntilIdle();

    auto sheet = std::make_shared<UIViewController>();
    EXPECT_FALSE(qe_isCurrentVisible(*sheet)) << "view not loaded";
    // Visible means loaded and in a window. Loading the view early meets the first condition only,
    // so the answer stays false.
    qe_preloadView(*sheet);
    EXPECT_TRUE(sheet->isViewLoaded());
    EXPECT_FALSE(qe_isCurrentVisible(*sheet)) << "loaded but in no window";
    EXPECT_TRUE(qe_isCurrentVisible(*root));
    // The odd size gives halves of 100.5 and 75.5, which makes the rounding of the centred
    // position visible. For a root view of 320 by 480 the origin is 160 - 100.5 = 59.5, cut to 59,
    // and 240 - 75.5 = 164.5, cut to 164.
    sheet->view()->setFrame(CGRectMake(0, 0, 201, 151));

    qe_presentModalViewControllerWithFormSheet(*root, sheet, false);
    driver.runUntilIdle();
    EXPECT_EQ(sheet->modalPresentationStyle(), UIModalPresentationFormSheet);
    EXPECT_EQ(sheet->modalTransitionStyle(), UIModalTransitionStyleCoverVertical);
    EXPECT_TRUE(qe_isCurrentVisible(*sheet));
    EXPECT_EQ(qe_parentViewController(*sheet), root);
    // The sheet keeps the size its view was given before it was presented; only its position is
    // computed.
    EXPECT_EQ(sheet->view()->frame().size, CGSizeMake(201, 151));
    const CGPoint c = UIView_x::boundsCenter(*root->view());
    EXPECT_EQ(sheet->view()->frame().origin.x, std::trunc(c.x - 100.5));
    EXPECT_EQ(sheet->view()->frame().origin.y, std::trunc(c.y - 75.5));
    ASSERT_NE(sheet->view()->superview(), nullptr);
    ASSERT_NE(sheet->view()->superview()->backgroundColor(), nullptr);
    EXPECT_EQ(sheet->view()->superview()->backgroundColor()->alpha(), 0) << "nothing dimmed behind the sheet";
    driver.snapshot("qe-form-sheet");
    // The same root presents the next controller, so this one has to be gone first.
    root->dismissViewControllerAnimated(false);

    auto full = std::make_shared<UIViewController>();
    // Another style is set beforehand to show that the helper overwrites it.
    full->setModalPresentationStyle(UIModalPresentationPageSheet);
    qe_presentFullScreenModalViewController(*root, full, false);
    EXPECT_EQ(full->modalPresentationStyle(), UIModalPresentationFullScreen);
    EXPECT_EQ(qe_parentViewController(*full), root);
    root->dismissViewControllerAnimated(false);

    auto child = std::make_shared<UIViewController>();
    root->addChildViewController(child);
    // The parent may be the presenting controller, as for the sheet above, or the container, as
    // here; a root has neither and gives null.
    EXPECT_EQ(qe_parentViewController(*child), root);
    EXPECT_EQ(qe_parentViewController(*root), nullptr);
}

}  // namespace
