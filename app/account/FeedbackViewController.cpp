/*
 * Takes a comment and an optional contact from the user, sends them through the statistics logic
 * and shows the outcome. sendAction checks both texts and the network, puts up the loading view
 * and hands the texts over; the answer arrives later as a notification, and sendedResult takes the
 * loading view down and shows a message. Closing the success alert leaves the screen. The
 * placeholder is ordinary text inside the text view, so the editing callbacks and the check before
 * sending have to recognise it by comparison.
 */
#include "account/FeedbackViewController.h"

#include "core/AppDelegate.h"
#include "core/FZErrorDomains.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "statistics/FZLogicReport.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UISwipeGestureRecognizer.h"

namespace {

// These numbers select the message that FZMessageDescription shows, so changing one changes what
// the user reads.
constexpr int32_t kMessageTooLong = 604;
constexpr int32_t kMessageSendFailed = 605;
constexpr int32_t kMessageEmpty = 606;
constexpr int32_t kMessageSameText = 607;
constexpr int32_t kMessageBadContact = 608;

// The colour tells the placeholder from typed text: the lighter grey is 198/255 in each channel,
// the darker one below 119/255.
std::shared_ptr<UIColor> placeholderColor() { return UIColor::colorWithRed(0.776471, 0.776471, 0.776471, 1); }
std::shared_ptr<UIColor> typedColor() { return UIColor::colorWithRed(0.466667, 0.466667, 0.466667, 1); }

}  // namespace

FeedbackViewController::FeedbackViewController() {
    // The observer holds a plain pointer to this object, so the destructor must remove it;
    // otherwise a later notification would call into a destroyed object.
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { sendedResult(n); }, kFZNotificationSendFeedbackResult);
}

FeedbackViewController::~FeedbackViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void FeedbackViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 367));
    root->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    setView(root);
    auto self = std::static_pointer_cast<FeedbackViewController>(shared_from_this());
    // A tap outside the fields puts the keyboard away.
    auto background = UIButton::buttonWithType(UIButtonTypeCustom);
    background->setFrame(root->bounds());
    background->addTarget(self, &FeedbackViewController::dismissKeyboardAction, UIControlEventTouchUpInside);
    // Added before the fields, so that they lie above it and receive their own touches.
    root->addSubview(background);

    feedbackTextView = std::make_shared<UITextView>(CGRectMake(10, 12, 300, 150));
    feedbackTextView->setBackgroundColor(UIColor::whiteColor());
    feedbackTextView->setFont(UIFont::systemFontOfSize(15));
    // The text and its colour go together here, as they do in the callbacks that begin and end
    // editing.
    feedbackTextView->setText(kPlaceholder);
    feedbackTextView->setTextColor(placeholderColor());
    feedbackTextView->layer()->setCornerRadius(6);
    feedbackTextView->setDelegate(self);
    root->addSubview(feedbackTextView);

    auto caption = std::make_shared<UILabel>(CGRectMake(12, 172, 296, 20));
    caption->setText("联系方式（邮箱或电话，选填）");
    caption->setFont(UIFont::systemFontOfSize(13));
    caption->setTextColor(UIColor::colorWithWhite(0.45, 1));
    caption->setBackgroundColor(UIColor::clearColor());
    root->addSubview(caption);
    contactTextField = std::make_shared<UITextField>(CGRectMake(10, 196, 300, 40));
    contactTextField->setBorderStyle(UITextBorderStyleRoundedRect);
    contactTextField->setBackgroundColor(UIColor::whiteColor());
    contactTextField->setPlaceholder("邮箱或电话");
    contactTextField->setFont(UIFont::systemFontOfSize(15));
    contactTextField->setReturnKeyType(UIReturnKeySend);
    contactTextField->setDelegate(self);
    root->addSubview(contactTextField);

    // A swipe to the right does the same as the back button.
    auto swipe = std::make_shared<UISwipeGestureRecognizer>(self, &FeedbackViewController::closeGesture);
    swipe->setDirection(UISwipeGestureRecognizerDirectionRight);
    root->addGestureRecognizer(swipe);
}

void FeedbackViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    setTitle("意见反馈");
    auto self = std::static_pointer_cast<FeedbackViewController>(shared_from_this());
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &FeedbackViewController::backAction));
    navigationItem()->setRightBarButtonItem(
        UIBarButtonItem_FZ::itemWithTitle("发送", self, &FeedbackViewController::sendAction));
}

void FeedbackViewController::backAction(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void FeedbackViewController::closeGesture(UIGestureRecognizer&) { backAction(nullptr); }

void FeedbackViewController::dismissKeyboardAction(UIButton*) { textViewResignFirstResponder(); }

void FeedbackViewController::textViewResignFirstResponder() {
    feedbackTextView->resignFirstResponder();
    contactTextField->resignFirstResponder();
}

bool FeedbackViewController::contactLegal() {
    const std::string& contact = contactTextField->text();
    // The limit counts bytes and is exclusive: 255 bytes pass, 256 do not.
    bool ok = contact.size() < kMaxBytes;
    // Any text with an "@" passes as it is; without one, each character must be a digit. "5551234"
    // passes, "555-1234" fails at the hyphen, and an empty contact passes because the loop finds
    // nothing to reject.
    if (ok && contact.find('@') == std::string::npos)
        for (char c : contact)
            if (c < '0' || c > '9') ok = false;
    if (!ok) FZMessageDescription::showDescriptionByCode(kMessageBadContact);
    return ok;
}

bool FeedbackViewController::feedbackLegal() {
    const std::string& text = feedbackTextView->text();
    // An untouched text view still holds the placeholder, which must count as no comment or it
    // would be sent as one.
    if (NSString_FZ::isEmptyString(text) || text == kPlaceholder) {
        FZMessageDescription::showDescriptionByCode(kMessageEmpty);
        return false;
    }
    // size() counts UTF-8 bytes, and a common Chinese character takes three: 85 of them make 255
    // bytes and pass, 86 make 258 and are refused.
    if (text.size() >= kMaxBytes) {
        QECommonKits::MessageBox("您的反馈过长，请分批发送", "发送失败");
        return false;
    }
    return true;
}

void FeedbackViewController::sendAction(UIButton*) {
    // Each check shows its own message, so nothing more is said here. The contact is tested first;
    // when both texts are wrong, the user sees the contact message alone.
    if (!contactLegal() || !feedbackLegal()) return;
    auto app = AppDelegate::sharedAppDelegate();
    // A missing application object or UI layer does not stop the sending; a network check that
    // answers false does.
    if (app && app->objUILayer && !app->objUILayer->checkNetworkEnable()) return;
    // Shown before the texts are handed over, so that a result posted during that call still finds
    // the loading view to hide.
    qe_showLoadingViewWithText(view().get(), std::string("发送中..."));
    std::shared_ptr<FZLogicCenter> c = FZSupportCore::shareSupportCore()->logicLayer;
    if (c && c->reportLogic)
        c->reportLogic->feedback(ValueArray{Value(feedbackTextView->text()), Value(contactTextField->text())});
}

void FeedbackViewController::sendedResult(const NSNotification& notification) {
    // The observer exists from construction on, so a result can arrive before loadView has made
    // the fields used below.
    if (!isViewLoaded()) return;
    textViewResignFirstResponder();
    qe_hideLoadingView(view().get());
    // A notification without an error object means success.
    auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>();
    if (!error) {
        // The tag lets clickedButtonAtIndex know this alert and leave the screen once the user has
        // closed it.
        QECommonKits::MessageBox("", "发送成功", kSentAlertTag,
                                 std::static_pointer_cast<FeedbackViewController>(shared_from_this()));
        contactTextField->setText("");
    } else if (error->domain() == FZLogicErrorDomain && error->code() == FZLogicErrorSameFeedback) {
        // The domain is compared along with the code, since a code has a meaning only within its
        // domain.
        FZMessageDescription::showDescriptionByCode(kMessageSameText);
    } else {
        FZMessageDescription::showDescriptionByCode(kMessageSendFailed);
    }
}

void FeedbackViewController::clickedButtonAtIndex(UIAlertView* alertView, long) {
    if (alertView && alertView->tag() == kSentAlertTag) backAction(nullptr);
}

void FeedbackViewController::textViewDidBeginEditing(UITextView* textView) {
    // Text left from earlier editing is kept; the placeholder alone is cleared. The darker colour
    // is set in both cases.
    if (textView->text() == kPlaceholder) textView->setText("");
    textView->setTextColor(typedColor());
}

std::optional<bool> FeedbackViewController::shouldChangeTextInRange(UITextView* textView, NSRange range,
                                                                    const std::string& replacement) {
    if (textView->text() == kPlaceholder) {
        textView->setText("");
        // The range was measured in the placeholder, so it is reset to the start of the now empty
        // text before the length is worked out.
        range = NSMakeRange(0, 0);
    }
    // A deletion cannot make the text longer, so it passes without the length check.
    if (replacement.empty()) return true;
    std::string result = textView->text();
    // The range counts UTF-16 units while the string holds UTF-8, so the helper has to apply it.
    // If it cannot, the change is refused.
    if (!replaceUtf16Range(result, range, replacement)) return false;
    // The change is taken or refused as a whole. At 254 bytes one more "a" gives 255 and passes,
    // while a three-byte character gives 257 and is refused; replacing 6 of 250 bytes by 9 gives
    // 253 and passes.
    if (result.size() >= kMaxBytes) {
        FZMessageDescription::showDescriptionByCode(kMessageTooLong);
        return false;
    }
    return true;
}

void FeedbackViewController::textViewDidEndEditing(UITextView* textView) {
    // Typed text stays with its darker colour; an empty view gets the placeholder and its lighter
    // colour back.
    if (!textView->text().empty()) return;
    textView->setText(kPlaceholder);
    textView->setTextColor(placeholderColor());
}

std::optional<bool> FeedbackViewController::textFieldShouldReturn(UITextField*) {
    // The return key acts as the send button, with the keyboard put away first whether or not the
    // checks then pass.
    textViewResignFirstResponder();
    sendAction(nullptr);
    return true;
}
