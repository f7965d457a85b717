// Text fields and text views: becoming first responder shows the keyboard,
// every typed key passes the delegate's veto with its UTF-16 range (CJK one
// unit, emoji two), return asks should-return, secure entry shows dots.
#include "platform/notification_center.h"
#include "ui/UITextField.h"
#include "ui/UITextView.h"
#include "views_test_support.h"

namespace {

// Logs every asked change as "[location,length]replacement" and vetoes
// replacements that would make the text longer than `limit` UTF-16 units.
class FieldLog : public UITextFieldDelegate, public UITextViewDelegate {
  public:
    FieldLog(std::vector<std::string>* log, size_t limit) : log_(log), limit_(limit) {}
    std::optional<bool> shouldChangeCharactersInRange(UITextField* f, NSRange r, const std::string& s) override {
        return ask(f->text(), r, s);
    }
    std::optional<bool> shouldChangeTextInRange(UITextView* v, NSRange r, const std::string& s) override {
        return ask(v->text(), r, s);
    }
    std::optional<bool> textFieldShouldReturn(UITextField* f) override {
        log_->push_back("return");
        // Giving up first responder here is why "end" follows "return" in the log.
        f->resignFirstResponder();
        return true;
    }
    void textFieldDidBeginEditing(UITextField*) override { log_->push_back("begin"); }
    void textFieldDidEndEditing(UITextField*) override { log_->push_back("end"); }

  private:
    // Both delegate protocols end here, so fields and text views face the same rule. The change is
    // logged before it is judged, so vetoed keys appear as well. The text is still the old one at
    // this point: the new length is the old one minus the replaced range plus the replacement.
    bool ask(const std::string& text, NSRange r, const std::string& s) {
        log_->push_back("[" + std::to_string(r.location) + "," + std::to_string(r.length) + "]" + s);
        return utf16Length(text) - r.length + utf16Length(s) <= limit_;
    }
    std::vector<std::string>* log_;
    size_t limit_;
};

using TextInputTest = ViewsTest;

TEST_F(TextInputTest, EachKeyPassesTheVetoWithItsUtf16Range) {
    struct Case {
        const char* what;
        const char* typed;
        size_t limit;
        const char* text;
        std::vector<std::string> asked;
    };
    // In the emoji case "a" and 😀 use 1 + 2 = 3 units, so "b" is asked at location 3 and would
    // make 4, over the limit. The thumb and its skin tone are two units each but arrive as one
    // replacement, so the next key is asked at 4. After a veto the location stays put, as with the
    // two entries at 3 for "12345".
    const Case cases[] = {
        {"latin", "abc", 10, "abc", Log("[0,0]a", "[1,0]b", "[2,0]c")},
        {"CJK is one unit each", "下载中", 2, "下载", Log("[0,0]下", "[1,0]载", "[2,0]中")},
        {"emoji are two units", "a😀b", 3, "a😀", Log("[0,0]a", "[1,0]😀", "[3,0]b")},
        {"an emoji with a skin tone is one key", "👍🏽x", 4, "👍🏽", Log("[0,0]👍🏽", "[4,0]x")},
        {"a vetoed key leaves the others", "12345", 3, "123", Log("[0,0]1", "[1,0]2", "[2,0]3", "[3,0]4", "[3,0]5")},
    };
    for (const Case& c : cases) {
        log.clear();
        auto delegate = std::make_shared<FieldLog>(&log, c.limit);
        auto field = std::make_shared<UITextField>(CGRectMake(20, 40, 280, 31));
        field->setBorderStyle(UITextBorderStyleRoundedRect);
        field->setDelegate(delegate);
        window->addSubview(field);
        ASSERT_TRUE(driver.tap(field));
        EXPECT_TRUE(field->isFirstResponder());
        EXPECT_TRUE(UIKeyboard::isVisible());
        // The expected lists hold only the asked changes, so the entry from the tap must go before
        // typing.
        log.erase(log.begin());  // "begin"
        driver.type(c.typed);
        EXPECT_EQ(field->text(), c.text) << c.what;
        EXPECT_EQ(log, c.asked) << c.what;
        field->removeFromSuperview();
        // Ends the editing after the log was compared; the next case clears whatever this adds.
        field->resignFirstResponder();
    }
}

TEST_F(TextInputTest, DeleteRemovesAWholeCharacterAndReturnAsksTheDelegate) {
    auto delegate = std::make_shared<FieldLog>(&log, 100);
    auto field = std::make_shared<UITextField>(CGRectMake(20, 40, 280, 31));
    field->setDelegate(delegate);
    field->setReturnKeyType(UIReturnKeySearch);
    field->setPlaceholder("搜索");
    window->addSubview(field);
    // Set before the observer is added, so this text is not among the counted changes.
    field->setText("ab😀");
    ASSERT_TRUE(field->becomeFirstResponder());
    int changes = 0;
    // The address of the counter serves as the observer's identity, and the same address removes
    // it below. The block refers to a local variable, so it must be removed before the test
    // returns.
    NSNotificationCenter::defaultCenter().addObserver(
        &changes, [&](const NSNotification&) { ++changes; }, UITextFieldTextDidChangeNotification);
    driver.pressDelete();
    EXPECT_EQ(field->text(), "ab");
    driver.pressReturn();
    EXPECT_FALSE(field->isFirstResponder());
    EXPECT_FALSE(UIKeyboard::isVisible());
    // The emoji starts at unit 2 and is two units long, so one press asks for [2,2] with an empty
    // replacement.
    EXPECT_EQ(log, Log("begin", "[2,2]", "return", "end"));
    // Only the deletion counts; return changes no text.
    EXPECT_EQ(changes, 1);
    NSNotificationCenter::defaultCenter().removeObserver(&changes);
}

TEST_F(TextInputTest, SecureEntryShowsOneDotPerCharacter) {
    auto field = std::make_shared<UITextField>(CGRectMake(20, 40, 280, 31));
    field->setSecureTextEntry(true);
    field->setText("密码a😀");
    // Four dots for four characters, though the text is five UTF-16 units long.
    EXPECT_EQ(field->displayText(), "\u25CF\u25CF\u25CF\u25CF");
    EXPECT_EQ(field->text(), "密码a😀");
}

TEST_F(TextInputTest, ATextViewTakesLineBreaksThroughTheSameVeto) {
    auto delegate = std::make_shared<FieldLog>(&log, 5);
    auto view = std::make_shared<UITextView>(CGRectMake(20, 100, 280, 120));
    view->setDelegate(delegate);
    window->addSubview(view);
    ASSERT_TRUE(driver.tap(view));
    ASSERT_TRUE(view->isFirstResponder());
    driver.type("你好");
    driver.pressReturn();
    driver.type("世界!");
    EXPECT_EQ(view->text(), "你好\n世界");
    // The line break takes one unit, so 2 + 1 + 2 reaches the limit of 5 exactly and "!" is asked
    // at 5 but refused.
    EXPECT_EQ(log, Log("[0,0]你", "[1,0]好", "[2,0]\n", "[3,0]世", "[4,0]界", "[5,0]!"));
    driver.snapshot("text-view");
}

TEST(NSRangeTest, Utf16PositionsAndReplacements) {
    std::string s = "a下😀b";
    EXPECT_EQ(utf16Length(s), 5u);
    // Units 0 and 1 are "a" and 下, which take 1 + 3 = 4 bytes in UTF-8.
    EXPECT_EQ(utf8OffsetOfUtf16(s, 2), 4u);
    EXPECT_EQ(utf8OffsetOfUtf16(s, 3), 4u) << "inside a pair: the pair's start";
    // Units 1 to 3 cover 下 and both halves of the emoji, so the whole middle is replaced.
    EXPECT_TRUE(replaceUtf16Range(s, NSMakeRange(1, 3), "x"));
    EXPECT_EQ(s, "axb");
    // The range would end at 7 in a text of 3 units; it is refused and the string stays as it was.
    EXPECT_FALSE(replaceUtf16Range(s, NSMakeRange(2, 5), ""));
    EXPECT_EQ(s, "axb");
    EXPECT_EQ(utf16RangeOfCharacterBefore("a😀", 3), NSMakeRange(1, 2));
    // The family is several emoji held together by joiners, yet it counts as one key between "a"
    // and "b".
    EXPECT_EQ(keyboardCharacters("a👨‍👩‍👧b").size(), 3u);
}

}  // namespace
