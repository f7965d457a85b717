// PrivPasswordViewController: the keypad screen of the privacy password,
// built in code. Its style says what it is for: 0 set a password (choose and
// confirm four digits; with one stored, typing it removes it), 1 and 2
// unlock, 3 remove. Digit keys carry the tags 100 to 109; four dots show the
// digits of the current group. A mismatch shows "密码不匹配。请再试一次。"
// and hides the dots 0.2 seconds later.
//
// Guessing is slowed down: after five wrong groups in a row (of any check
// against the stored password) the keys are ignored for 30 seconds, doubling
// with each further miss up to five minutes, and the state text says so; a
// right group ends it. The count is kept for the process, so a new screen
// does not reset it. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ui/UITextField.h"
#include "ui/UIViewController.h"

class FZLogicPrivPassword;
class UIButton;
class UIImageView;
class UILabel;

class PrivPasswordViewController : public UIViewController, public UITextFieldDelegate {
  public:
    // The logic: the one given, else the logic centre's.
    explicit PrivPasswordViewController(std::shared_ptr<FZLogicPrivPassword> logic = nullptr);
    ~PrivPasswordViewController() override;

    const SelectorTable& selectorTable() const override;

    void loadView() override;
    void viewDidLoad() override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    int32_t passWordViewStyle() const { return passWordViewStyle_; }
    void setPassWordViewStyle(int32_t style) { passWordViewStyle_ = style; }

    void keyButtonAction(UIButton* sender);
    void deleteButtonAction(UIButton* sender);
    void cancelButtonAction(UIButton* sender);
    void backAction(UIButton* sender);
    // Shows the first n dots, n being the count below 5, else the count less 4.
    void showInputPointPic(uint32_t count);
    void showInputState();
    void handlePasswordSettings(const std::string& textForm);
    void handlePasswordChecking(const std::string& textForm);
    void handlePasswordLauching(const std::string& textForm);
    void handlePasswordClose(const std::string& textForm);

    // The views (made by loadView).
    std::shared_ptr<UIImageView> firstPoint, secondPoint, thirdPoint, fourthPoint;
    std::shared_ptr<UIImageView> inputPic, inputWrongPic, inputAgainPic;
    std::shared_ptr<UILabel> inputStateL;
    std::vector<int> passWordArr;
    std::vector<std::shared_ptr<UIImageView>> pointPicArr;
    std::string previousString;

    // The state texts.
    static constexpr const char* kAgainText = "请再次输入密码";
    static constexpr const char* kMismatchText = "密码不匹配。请再试一次。";
    // "尝试次数过多，请N秒后再试" with the seconds left.
    static std::string lockedText(int seconds);

    // The back-off: wrong groups in a row, and until when keys are ignored
    // (the main run loop's clock).
    static int wrongGroupsInRow();
    static double lockedUntil();
    static void resetBackOff();

  private:
    std::shared_ptr<FZLogicPrivPassword> logic() const;
    void showMismatch();
    // A group compared with the stored password: counts a miss or ends the count.
    void countCheck(bool match);
    void lockEnded(const Value&);
    void showInputPointPicValue(const Value& count);
    void removedAndPop();

    int32_t passWordViewStyle_ = 0;
    std::shared_ptr<FZLogicPrivPassword> logic_;
};
