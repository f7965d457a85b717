// The framework's search bar: dressing answers NO without a text field and
// changes nothing; with one, the skin's icon (half its pixel size) becomes
// the field's left view and the field shows its clear button while editing;
// the clear area over the field's right end is made on the first editing
// only; a tap on it starts editing, and empties the text while editing.
// PNG: the dressed bar while typing.
#include "qe_framework/QESearchBar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qe_framework/QEFramework.h"
#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UITestDriver.h"

namespace fs = std::filesystem;

namespace {

class TextLog : public UISearchBarDelegate {
  public:
    void textDidChange(UISearchBar*, const std::string& text) override { changes.push_back(text); }
    void searchBarTextDidBeginEditing(UISearchBar*) override { ++begins; }
    std::vector<std::string> changes;
    int begins = 0;
};

class QESearchBarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        char pattern[] = "/tmp/qe-search-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        const std::vector<uint8_t> bytes =
            UIImagePNGRepresentation(UIImage::imageWithColor(0.9, 0.4, 0.1, 1, {36, 28}));
        std::ofstream(root_ + "/qe_search_icon.png", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        UIImage::setImageSearchPath({root_});
        UIImage::clearImageCache();
        QEFramework::getConfig()->imgSearchIcon = "qe_search_icon.png";
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        bar = std::make_shared<QESearchBar>(CGRectMake(0, 20, 320, 44));
        bar->setPlaceholder("搜索");
        bar->setDelegate(log);
        window->addSubview(bar);
        driver.runUntilIdle();
    }
    void TearDown() override {
        bar.reset();
        window.reset();
        QEFramework::getConfig()->imgSearchIcon = "";
        UIImage::setImageSearchPath({});
        UIImage::clearImageCache();
        UIDriver::reset();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    std::string root_;
    std::shared_ptr<UIWindow> window;
    std::shared_ptr<QESearchBar> bar;
    std::shared_ptr<TextLog> log = std::make_shared<TextLog>();
    UITestDriver driver;
};

TEST_F(QESearchBarTest, WithoutATextFieldItAnswersNoAndChangesNothing) {
    std::shared_ptr<UITextField> field = bar->searchField();
    const std::shared_ptr<UIView> left = field->leftView();
    field->removeFromSuperview();
    bar->addSubview(std::make_shared<UIImageView>(CGRectMake(0, 0, 10, 10)));  // not a text input
    EXPECT_EQ(bar->fetchTextField(), nullptr);
    EXPECT_FALSE(bar->InitQESearchBar());
    EXPECT_EQ(bar->myTF(), nullptr);
    EXPECT_EQ(field->leftView(), left);
    EXPECT_EQ(field->clearButtonMode(), UITextFieldViewModeWhileEditing);
}

TEST_F(QESearchBarTest, DressingAndTheClearArea) {
    // The field's own clear button stays off until dressing turns it on.
    bar->searchField()->setClearButtonMode(UITextFieldViewModeNever);
    ASSERT_TRUE(bar->InitQESearchBar());
    std::shared_ptr<UITextField> field = bar->myTF();
    ASSERT_EQ(field, bar->searchField());
    EXPECT_EQ(field->clearButtonMode(), UITextFieldViewModeWhileEditing);
    auto icon = std::dynamic_pointer_cast<UIImageView>(field->leftView());
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->image(), UIImage::imageNamed("qe_search_icon.png"));
    EXPECT_EQ(icon->frame().size, CGSizeMake(18, 14));
    EXPECT_EQ(bar->extendedClearBtn(), nullptr) << "made on the first editing";

    ASSERT_TRUE(driver.tap(field));
    EXPECT_TRUE(field->isEditing());
    std::shared_ptr<UIButton> clear = bar->extendedClearBtn();
    ASSERT_NE(clear, nullptr);
    EXPECT_EQ(clear->superviewPtr(), field.get());
    const CGSize fs = field->frame().size;
    EXPECT_EQ(clear->frame(), CGRectMake(fs.width - fs.height, 0, fs.height, fs.height));
    ASSERT_TRUE(driver.type("电影"));
    EXPECT_EQ(bar->text(), "电影");
    driver.snapshot("qe-search-bar");

    // While editing a tap on the clear area empties the text.
    ASSERT_TRUE(driver.tap(clear));
    EXPECT_EQ(bar->text(), "");
    EXPECT_TRUE(field->isEditing());

    // Not editing: the tap starts editing, and no second clear area is made.
    ASSERT_TRUE(driver.type("abc"));
    ASSERT_TRUE(field->resignFirstResponder());
    ASSERT_TRUE(driver.tap(clear));
    EXPECT_TRUE(field->isEditing());
    EXPECT_EQ(bar->text(), "abc");
    EXPECT_EQ(bar->extendedClearBtn(), clear);
    int clearAreas = 0;
    for (const auto& v : field->subviews()) clearAreas += std::dynamic_pointer_cast<UIButton>(v) ? 1 : 0;
    EXPECT_EQ(clearAreas, 1);
    EXPECT_EQ(log->begins, 2);
    EXPECT_EQ(log->changes, (std::vector<std::string>{"电", "电影", "a", "ab", "abc"}));
}

}  // namespace
