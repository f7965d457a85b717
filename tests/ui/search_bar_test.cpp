// The search bar: a tap starts editing through the delegate's asks, typed
// keys pass the veto with their UTF-16 range and report each change, the
// clear button and backspace report theirs, return is the search button,
// the program's setText tells nobody; a skin image replaces the grey
// background. PNG: a bar while typing.
#include "ui/UIImage.h"
#include "ui/UISearchBar.h"
#include "views_test_support.h"

namespace {

// Drives a UISearchBar with simulated taps and keys and compares what its delegate was told with
// an expected list. The recording delegate writes a line of text per callback into a log vector
// that the fixture owns, so both the order of the calls and their arguments are checked. Its
// answers steer the bar: one flag decides whether editing may begin, and a limit in UTF-16 units
// decides which keys get through. The last test needs no delegate: it draws the bar into an image
// and reads single pixels.
class SearchLog : public UISearchBarDelegate {
  public:
    explicit SearchLog(std::vector<std::string>* log) : log_(log) {}
    std::optional<bool> searchBarShouldBeginEditing(UISearchBar*) override {
        log_->push_back("shouldBegin");
        return allowBegin;
    }
    void searchBarTextDidBeginEditing(UISearchBar*) override { log_->push_back("didBegin"); }
    std::optional<bool> searchBarShouldEndEditing(UISearchBar*) override {
        log_->push_back("shouldEnd");
        return true;
    }
    void searchBarTextDidEndEditing(UISearchBar*) override { log_->push_back("didEnd"); }
    std::optional<bool> shouldChangeTextInRange(UISearchBar* bar, NSRange r, const std::string& s) override {
        log_->push_back("[" + std::to_string(r.location) + "," + std::to_string(r.length) + "]" + s);
        // The entry above is logged before this verdict, so a vetoed key still shows in the log.
        // With limit 2 and the text "电影", typing 天 gives 2 - 0 + 1 = 3, which is refused.
        return utf16Length(bar->text()) - r.length + utf16Length(s) <= limit;
    }
    void textDidChange(UISearchBar*, const std::string& text) override { log_->push_back("changed " + text); }
    void searchBarSearchButtonClicked(UISearchBar* bar) override {
        log_->push_back("search " + bar->text());
        // This call is what puts "shouldEnd" and "didEnd" after "search ab" in the first case.
        bar->resignFirstResponder();
    }

    bool allowBegin = true;
    size_t limit = 100;

  private:
    // Not owned: the vector must outlive the delegate, as the fixture's log does.
    std::vector<std::string>* log_;
};

using SearchBarTest = ViewsTest;

TEST_F(SearchBarTest, TypingReachesTheDelegateThroughTheVeto) {
    struct Case {
        const char* what;
        const char* typed;
        int deletes;
        size_t limit;
        const char* text;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"latin and return", "ab\n", 0, 10, "ab",
         Log("shouldBegin", "didBegin", "[0,0]a", "changed a", "[1,0]b", "changed ab", "search ab", "shouldEnd",
             "didEnd")},
        {"CJK, a veto drops the key only", "电影天堂", 0, 2, "电影",
         Log("shouldBegin", "didBegin", "[0,0]电", "changed 电", "[1,0]影", "changed 电影", "[2,0]天", "[2,0]堂")},
        {"emoji and a backspace", "x😀", 1, 10, "x",
         Log("shouldBegin", "didBegin", "[0,0]x", "changed x", "[1,0]😀", "changed x😀", "[1,2]", "changed x")},
    };
    for (const Case& c : cases) {
        // The cases share the fixture's log, so each must start from an empty one.
        log.clear();
        auto delegate = std::make_shared<SearchLog>(&log);
        delegate->limit = c.limit;
        auto bar = std::make_shared<UISearchBar>(CGRectMake(0, 20, 320, 44));
        bar->setPlaceholder("搜索");
        bar->setDelegate(delegate);
        window->addSubview(bar);
        ASSERT_TRUE(driver.tap(bar->searchField())) << c.what;
        EXPECT_TRUE(bar->searchField()->isFirstResponder()) << c.what;
        ASSERT_TRUE(driver.type(c.typed)) << c.what;
        for (int i = 0; i < c.deletes; ++i) ASSERT_TRUE(driver.pressDelete()) << c.what;
        EXPECT_EQ(bar->text(), c.text) << c.what;
        EXPECT_EQ(log, c.log) << c.what;
        // The case is picked by its name, so renaming it in the table changes the branch taken
        // here.
        if (std::string(c.what) == "latin and return") {
            EXPECT_FALSE(bar->searchField()->isFirstResponder()) << "the delegate resigned on search";
        } else {
            driver.snapshot(std::string("search-bar-") + (c.limit == 2 ? "cjk" : "emoji"));
            // The log was compared above, so what ending the editing adds here belongs to no
            // expected list.
            bar->resignFirstResponder();
        }
        bar->removeFromSuperview();
    }
}

TEST_F(SearchBarTest, RefusedBeginTheClearButtonAndTheProgramsText) {
    auto delegate = std::make_shared<SearchLog>(&log);
    auto bar = std::make_shared<UISearchBar>(CGRectMake(0, 20, 320, 44));
    bar->setDelegate(delegate);
    window->addSubview(bar);
    driver.runUntilIdle();
    EXPECT_EQ(bar->searchField()->superviewPtr(), bar.get());
    // The field is inset by 6 at the sides and 7 above and below: 320 - 12 = 308 and 44 - 14 = 30.
    EXPECT_EQ(bar->searchField()->frame(), CGRectMake(6, 7, 308, 30));
    EXPECT_EQ(bar->searchField()->returnKeyType(), UIReturnKeySearch);

    delegate->allowBegin = false;
    ASSERT_TRUE(driver.tap(bar->searchField()));
    EXPECT_FALSE(bar->searchField()->isEditing());
    EXPECT_EQ(log, Log("shouldBegin"));

    log.clear();
    bar->setText("旧词");
    EXPECT_EQ(bar->text(), "旧词");
    EXPECT_TRUE(log.empty()) << "the program's text asks nobody";

    delegate->allowBegin = true;
    ASSERT_TRUE(bar->becomeFirstResponder());
    // Drops the entries of beginning to edit, so the last check sees the clear button alone.
    log.clear();
    // The field's clear button sits in its right end while editing.
    const CGRect f = bar->searchField()->frame();
    // The field's frame is in the bar's coordinates, hence the 20 for the bar's own top. The tap
    // lands at x = 6 + 308 - 10 = 304, y = 20 + 7 + 15 = 42.
    ASSERT_TRUE(driver.tapAt(CGPointMake(f.origin.x + f.size.width - 10, 20 + f.origin.y + f.size.height / 2)));
    EXPECT_EQ(bar->text(), "");
    // No "[location,length]" entry comes first: clearing reports the change without asking the
    // veto.
    EXPECT_EQ(log, Log("changed "));
}

TEST_F(SearchBarTest, ASkinImageReplacesTheGreyBackground) {
    auto bar = std::make_shared<UISearchBar>(CGRectMake(0, 0, 100, 44));
    // The bar is in no window and the run loop is not run here, so layout is asked for by hand
    // before drawing.
    bar->layoutIfNeeded();
    auto grey = UIImage::imageFromView(*bar, bar->bounds(), 1);
    EXPECT_EQ(grey->pixelARGB(2, 2), 0xffc9c9ceu);
    bar->setBackgroundImage(UIImage::imageWithColor(0.0, 0.4, 1.0, 1, {10, 10}));
    auto skinned = UIImage::imageFromView(*bar, bar->bounds(), 1);
    // The green part 0.4 becomes 0.4 * 255 = 102, which is 0x66.
    EXPECT_EQ(skinned->pixelARGB(2, 2), 0xff0066ffu);
    EXPECT_EQ(skinned->pixelARGB(50, 22), 0xffffffffu) << "the field's white box";
    // The width asked for is kept, while the height of 10 gives way to the bar's own 44.
    EXPECT_EQ(bar->sizeThatFits(CGSizeMake(200, 10)), CGSizeMake(200, 44));
}

}  // namespace
