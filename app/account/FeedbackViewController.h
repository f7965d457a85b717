// FeedbackViewController: the user writes a comment of less than 256 UTF-8
// bytes and an optional contact (empty, with an "@", or digits only); both
// go to the statistics module's feedback:, whose answer comes back as
// "sendFeedbackResult:". The comment's limit is measured on the text a
// change would leave (the replaced range applied). Main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/notification_center.h"
#include "ui/UIAlertView.h"
#include "ui/UITextField.h"
#include "ui/UITextView.h"
#include "ui/UIViewController.h"

class UIButton;
class UIGestureRecognizer;

class FeedbackViewController : public UIViewController,
                               public UITextFieldDelegate,
                               public UITextViewDelegate,
                               public UIAlertViewDelegate {
  public:
    FeedbackViewController();
    ~FeedbackViewController() override;

    void loadView() override;
    void viewDidLoad() override;

    void sendAction(UIButton* sender);
    void backAction(UIButton* sender);
    void closeGesture(UIGestureRecognizer& sender);
    void dismissKeyboardAction(UIButton* sender);
    void textViewResignFirstResponder();
    bool contactLegal();
    bool feedbackLegal();
    void sendedResult(const NSNotification& notification);

    void textViewDidBeginEditing(UITextView* textView) override;
    std::optional<bool> shouldChangeTextInRange(UITextView* textView, NSRange range,
                                                const std::string& replacement) override;
    void textViewDidEndEditing(UITextView* textView) override;
    std::optional<bool> textFieldShouldReturn(UITextField* textField) override;
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    std::shared_ptr<UITextView> feedbackTextView;
    std::shared_ptr<UITextField> contactTextField;

    static constexpr const char* kPlaceholder = "您的反馈与建议，是我们前进的最大动力！";
    static constexpr size_t kMaxBytes = 256;  // the comment and the contact stay below
    static constexpr long kSentAlertTag = 1001;
};
