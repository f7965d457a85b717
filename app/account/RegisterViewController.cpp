/*
 * Builds the sign-up form in code, checks its three fields and hands them to the registration
 * logic, whose answers come back as notifications. Tapping the picture button asks for a code
 * picture, and the register button sends the form once the local checks pass. The answer handlers
 * take down the loading view, then show a message, a new picture or the success alert. The fields
 * exist only after loadView, while the notification handlers are live from construction, so code
 * that can run early tests isViewLoaded first. Whether the password is masked is kept in one
 * process-wide flag shared by all instances.
 */
#include "account/RegisterViewController.h"

#include <regex>

#include "account/FZWebViewController.h"
#include "core/AppDelegate.h"
#include "core/FZLogicCenter.h"
#include "core/FZLogicRegister.h"
#include "core/FZMessageDescription.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "core/FZErrorDomains.h"
#include "nimberaSupport/GrayButton.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/NSBundle.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UIScrollView.h"

namespace {

// Numbers under which FZMessageDescription finds its texts. Most are shown directly with
// showDescriptionByCode; 301 is fetched as text and put into an alert that the user has to answer.
constexpr int32_t kMessageNoNetwork = 104;
constexpr int32_t kMessageRegistered = 301;
constexpr int32_t kMessageNoUsername = 302;
constexpr int32_t kMessageBadUsername = 303;
constexpr int32_t kMessageBadNickname = 305;
constexpr int32_t kMessageNoPassword = 306;
constexpr int32_t kMessageBadPassword = 307;
constexpr int32_t kMessageNoCode = 308;
constexpr int32_t kMessagePictureFailed = 309;
constexpr int32_t kMessageRegisterFailed = 310;
constexpr int32_t kMessageTooOften = 311;
constexpr int32_t kMessageTaken = 312;
constexpr int32_t kMessageSimplePassword = 314;
constexpr int32_t kMessageBadCode = 315;

// Limits applied while typing, counted in UTF-8 bytes. For plain letters and digits a byte is a
// character, but an accented letter of two bytes uses up two of the 16 password bytes.
constexpr size_t kUsernameMaxBytes = 15;
constexpr size_t kPasswordMaxBytes = 16;
constexpr size_t kCodeMaxBytes = 5;

// Returns a reference to the one flag, so callers can both read and write it through the call. The
// first call also registers a reset step that puts the flag back to hidden.
bool& hiddenFlag() {
    static bool hidden = true;
    static bool registered = false;
    if (!registered) {
        // Set before the step is added: the step itself calls hiddenFlag, and a nested call must
        // not register a second one.
        registered = true;
        addAppEnvironmentResetStep("RegisterViewController.passwordHidden", [] { hiddenFlag() = true; });
    }
    return hidden;
}

// Gives null while there is no logic layer, so callers test the result. The shared pointer keeps
// the logic alive for the length of the call.
std::shared_ptr<FZLogicRegister> registerLogic() {
    std::shared_ptr<FZLogicCenter> c = FZSupportCore::shareSupportCore()->logicLayer;
    return c ? c->registerLogic : nullptr;
}

// Without an app delegate or UI layer there is nobody to ask, and the answer is true, so the
// request goes ahead.
bool networkEnabled() {
    auto app = AppDelegate::sharedAppDelegate();
    if (app && app->objUILayer) return app->objUILayer->checkNetworkEnable();
    return true;
}

// The message of a registration error.
int32_t messageForRegisterError(const std::shared_ptr<NSError>& error) {
    // Codes have a meaning only within their domain. Code 3 from the logic domain becomes message
    // 311, while code 3 from another domain falls back to the general 310.
    if (error->domain() != FZLogicDomain) return kMessageRegisterFailed;
    // Several codes may lead to one message: 1001 and 4002 both give 312. A code not listed here
    // ends in the general failure message.
    switch (error->code()) {
        case 1002:
        case 4001:
            return kMessageBadUsername;
        case 4005:
            return kMessageBadNickname;
        case 3:
        case 3004:
            return kMessageTooOften;
        case 1001:
        case 4002:
            return kMessageTaken;
        case 2001:
        case 4003:
            return kMessageSimplePassword;
        case 4006:
            return kMessageBadCode;
        default:
            return kMessageRegisterFailed;
    }
}

// Shared look of the three input fields. Capitals and corrections by the keyboard are off, because
// user names take lower case only and a corrected password or code would no longer be what was
// typed.
std::shared_ptr<UITextField> makeField(CGRect frame, const std::string& placeholder) {
    auto field = std::make_shared<UITextField>(frame);
    field->setBorderStyle(UITextBorderStyleRoundedRect);
    field->setBackgroundColor(UIColor::whiteColor());
    field->setPlaceholder(placeholder);
    field->setFont(UIFont::systemFontOfSize(16));
    field->setAutocapitalizationType(UITextAutocapitalizationTypeNone);
    field->setAutocorrectionType(UITextAutocorrectionTypeNo);
    return field;
}

std::shared_ptr<UILabel> makeLabel(CGRect frame, const std::string& text) {
    auto label = std::make_shared<UILabel>(frame);
    label->setText(text);
    label->setFont(UIFont::systemFontOfSize(14));
    label->setTextColor(UIColor::colorWithWhite(0.35, 1));
    label->setBackgroundColor(UIColor::clearColor());
    return label;
}

}  // namespace

bool RegisterViewController::passwordHidden() { return hiddenFlag(); }

// Gives an empty string when the bundle has no such resource, so callers receive no optional to
// unpack.
std::string RegisterViewController::protocolDocumentPath() {
    return NSBundle::mainBundle()->pathForResource("kelvash_protocol_rtf", "rtf").value_or("");
}

RegisterViewController::RegisterViewController() {
    // The handlers capture a bare this, which is why the destructor has to remove them. They can
    // fire before the view is loaded.
    auto& centre = NSNotificationCenter::defaultCenter();
    centre.addObserver(
        this, [this](const NSNotification& n) { rspGetValidateCode(n); }, kFZNotificationRspGetValidateCode);
    centre.addObserver(
        this, [this](const NSNotification& n) { rspRegister(n); }, kFZNotificationRspRegister);
}

// Removes both observers by the same key, this, under which the constructor added them; a later
// notification would otherwise call into a destroyed object.
RegisterViewController::~RegisterViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void RegisterViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 460));
    root->setBackgroundColor(UIColor::colorWithWhite(0.945, 1));
    root->setClipsToBounds(true);
    setView(root);
    // Targets and delegates are given a shared pointer to this controller, so it must already be
    // owned by a shared_ptr when its view is loaded. That rules out building the view from the
    // constructor.
    auto self = std::static_pointer_cast<RegisterViewController>(shared_from_this());

    scrollBackView = std::make_shared<UIScrollView>(root->bounds());
    scrollBackView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->addSubview(scrollBackView);
    // A control instead of a plain view, so that a tap between the fields arrives as a touch event
    // and closes the keyboard. Holding all fields in it also lets moveUpContainerToY shift the
    // form as one piece.
    containerControl = std::make_shared<UIControl>(CGRectMake(0, 0, 320, 460));
    containerControl->addTarget(self, &RegisterViewController::backgroundAction, UIControlEventTouchUpInside);
    scrollBackView->addSubview(containerControl);

    containerControl->addSubview(makeLabel(CGRectMake(20, 16, 280, 20), "帐号（6-15位小写字母和数字）"));
    usernameTF = makeField(CGRectMake(20, 40, 280, 40), "请输入帐号");
    usernameTF->setReturnKeyType(UIReturnKeyNext);
    usernameTF->setDelegate(self);
    containerControl->addSubview(usernameTF);

    containerControl->addSubview(makeLabel(CGRectMake(20, 90, 280, 20), "密码（6-16位）"));
    passwordTF = makeField(CGRectMake(20, 114, 190, 40), "请输入密码");
    // The field and the button title below both start from the process-wide flag, so a form opened
    // later keeps the choice made in an earlier one.
    passwordTF->setSecureTextEntry(hiddenFlag());
    passwordTF->setReturnKeyType(UIReturnKeyNext);
    passwordTF->setDelegate(self);
    containerControl->addSubview(passwordTF);
    showPasswordBtn = std::make_shared<GrayButton>(CGRectMake(218, 116, 82, 36));
    // The title names what a tap will do, not the present state: while the password is hidden it
    // offers to show the characters.
    showPasswordBtn->setTitle(hiddenFlag() ? "显示字符" : "隐藏字符", UIControlStateNormal);
    showPasswordBtn->titleLabel()->setFont(UIFont::systemFontOfSize(14));
    showPasswordBtn->addTarget(self, &RegisterViewController::changePasswordShowAction, UIControlEventTouchUpInside);
    containerControl->addSubview(showPasswordBtn);

    containerControl->addSubview(makeLabel(CGRectMake(20, 164, 280, 20), "验证码（点图片换一张）"));
    verificationTF = makeField(CGRectMake(20, 188, 150, 40), "请输入验证码");
    verificationTF->setReturnKeyType(UIReturnKeyDone);
    verificationTF->setDelegate(self);
    containerControl->addSubview(verificationTF);
    // Starts with a text title and no picture; building the view sends no request. The title goes
    // away once rspGetValidateCode has a picture to put there.
    verificationnBtn = UIButton::buttonWithType(UIButtonTypeCustom);
    verificationnBtn->setFrame(CGRectMake(180, 188, 120, 40));
    verificationnBtn->setBackgroundColor(UIColor::colorWithWhite(0.85, 1));
    verificationnBtn->setTitle("获取验证码", UIControlStateNormal);
    verificationnBtn->setTitleColor(UIColor::colorWithWhite(0.4, 1), UIControlStateNormal);
    verificationnBtn->addTarget(self, &RegisterViewController::changeVerificationImgAction,
                                UIControlEventTouchUpInside);
    containerControl->addSubview(verificationnBtn);

    registBtn = std::make_shared<GrayButton>(CGRectMake(20, 248, 280, 44));
    registBtn->setTitle("注册", UIControlStateNormal);
    registBtn->addTarget(self, &RegisterViewController::registerAction, UIControlEventTouchUpInside);
    containerControl->addSubview(registBtn);

    auto protocol = UIButton::buttonWithType(UIButtonTypeCustom);
    protocol->setFrame(CGRectMake(20, 304, 280, 30));
    protocol->setTitle("Quiloe网络服务协议", UIControlStateNormal);
    protocol->setTitleColor(UIColor::colorWithRed(0.176, 0.455, 0.733, 1), UIControlStateNormal);
    protocol->titleLabel()->setFont(UIFont::systemFontOfSize(14));
    protocol->addTarget(self, &RegisterViewController::protocolAction, UIControlEventTouchUpInside);
    containerControl->addSubview(protocol);
}

void RegisterViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    setTitle("注册");
    auto self = std::static_pointer_cast<RegisterViewController>(shared_from_this());
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &RegisterViewController::backAction));
    // Shown for the time of this form; backAction and clickedButtonAtIndex hide it again when they
    // leave.
    UIApplication::sharedApplication()->setStatusBarHidden(false);
    const CGRect frame = scrollBackView->frame();
    // One point less than the visible height, so the content fits without vertical overflow: a
    // frame of 460 gives a content height of 459.
    scrollBackView->setContentSize(CGSizeMake(frame.size.width, frame.size.height - 1));
}

void RegisterViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    // Done on each appearance and not once at load, so that the bar is there again after returning
    // from a page pushed on top.
    if (auto nav = navigationController()) nav->setNavigationBarHidden(false, false);
}

std::optional<bool> RegisterViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) {
    return orientation == UIInterfaceOrientationPortrait;
}

void RegisterViewController::backAction(UIButton*) {
    // Popping may drop the last outside reference to this controller; the local one keeps it alive
    // until the method has ended.
    auto keep = shared_from_this();
    UIApplication::sharedApplication()->setStatusBarHidden(true);
    if (auto nav = navigationController()) {
        nav->setNavigationBarHidden(true, false);
        nav->popViewControllerAnimated(true);
    }
}

// Runs from the button and, with a null sender, from the return key of the code field. The network
// is checked first, then the keyboard is closed so that messages and the loading view are not
// shown over a raised form.
void RegisterViewController::registerAction(UIButton*) {
    if (!networkEnabled()) return;
    textfieldResignFirstResponder();
    // Evaluation stops at the first field that fails, so the user sees one message at a time. With
    // name and password both empty, only message 302 appears.
    if (!usernameLegal() || !passwordLegal() || !verificationLegal()) return;
    // Stays up while the request runs; rspRegister takes it down when the answer arrives.
    qe_showLoadingViewWithText(view().get(), std::string("正在注册中..."));
    if (auto logic = registerLogic())
        logic->reqRegister(Value(ValueArray{Value(3), Value(usernameTF->text()), Value(passwordTF->text()), Value(""),
                                            Value(verificationTF->text())}));
}

// Serves the picture button and also rspRegister, which passes null after a refused registration.
// The result is not returned here but handled in rspGetValidateCode.
void RegisterViewController::changeVerificationImgAction(UIButton*) {
    textfieldResignFirstResponder();
    if (!networkEnabled()) return;
    qe_showLoadingViewWithText(view().get(), std::string("正在获取验证码"));
    if (auto logic = registerLogic()) logic->reqGetValidateCode(Value());
}

void RegisterViewController::changePasswordShowAction(UIButton* sender) {
    passwordTF->resignFirstResponder();
    moveUpContainerToY(0);
    bool& hidden = hiddenFlag();
    // Reads the flag before it is flipped. With hidden true the title becomes the offer to hide,
    // then the flag turns false and the characters show; flipping first would leave the title
    // naming the wrong action.
    if (sender) sender->setTitle(hidden ? "隐藏字符" : "显示字符", UIControlStateNormal);
    hidden = !hidden;
    passwordTF->setSecureTextEntry(hidden);
}

void RegisterViewController::protocolAction(UIButton*) {
    textfieldResignFirstResponder();
    auto page = std::make_shared<FZWebViewController>();
    // The agreement is a local document, so its bundle path is turned into a file URL for the web
    // page controller.
    page->url = "file://" + protocolDocumentPath();
    page->setTitle("Quiloe网络服务协议");
    if (auto nav = navigationController()) nav->pushViewController(page, true);
}

void RegisterViewController::backgroundAction(UIControl*) { textfieldResignFirstResponder(); }

void RegisterViewController::textfieldResignFirstResponder() {
    // The fields are null until loadView has run, so an early call has to end here.
    if (!isViewLoaded()) return;
    // All three are asked because the form does not record which one has the focus. The form then
    // slides back to its resting place.
    usernameTF->resignFirstResponder();
    passwordTF->resignFirstResponder();
    verificationTF->resignFirstResponder();
    moveUpContainerToY(0);
}

// The value is an absolute position, not a step, so calls do not add up: -80 followed by -10 ends
// at -10.
void RegisterViewController::moveUpContainerToY(double y) {
    // The animation block holds the panel weakly, so it neither prolongs the panel's life nor
    // touches one that is gone.
    std::weak_ptr<UIControl> panel = containerControl;
    UIView::animateWithDuration(0.3, [panel, y] {
        if (auto p = panel.lock()) {
            CGRect frame = p->frame();
            frame.origin.y = y;
            p->setFrame(frame);
        }
    });
}

// Shows the message for the first fault found and returns false, so callers need no error text of
// their own. Empty input has its own message, apart from the one for a malformed name.
bool RegisterViewController::usernameLegal() {
    const std::string& text = usernameTF->text();
    if (NSString_FZ::isEmptyString(text)) {
        FZMessageDescription::showDescriptionByCode(kMessageNoUsername);
        return false;
    }
    // Compiled once and kept for later calls. The whole text must match: abc123 passes with six
    // characters, abc12 is too short and Abc123 fails on its capital.
    static const std::regex pattern("^[a-z0-9]{6,15}$");
    if (std::regex_match(text, pattern)) return true;
    FZMessageDescription::showDescriptionByCode(kMessageBadUsername);
    return false;
}

bool RegisterViewController::passwordLegal() {
    const std::string& text = passwordTF->text();
    if (NSString_FZ::isEmptyString(text)) {
        FZMessageDescription::showDescriptionByCode(kMessageNoPassword);
        return false;
    }
    // Counted in UTF-16 units, unlike the byte limit used while typing. For ASCII text both agree:
    // five characters are refused here with message 307, six to sixteen pass.
    const size_t n = utf16Length(text);
    if (n >= 6 && n <= 16) return true;
    FZMessageDescription::showDescriptionByCode(kMessageBadPassword);
    return false;
}

bool RegisterViewController::verificationLegal() {
    const std::string& text = verificationTF->text();
    if (NSString_FZ::isEmptyString(text)) {
        FZMessageDescription::showDescriptionByCode(kMessageNoCode);
        return false;
    }
    // Exactly five units are needed, so a code of four is turned down here without asking the
    // server.
    if (utf16Length(text) == 5) return true;
    FZMessageDescription::showDescriptionByCode(kMessageBadCode);
    return false;
}

// Answer to a picture request. An NSError in the notification means failure; anything else means
// the picture file is ready.
void RegisterViewController::rspGetValidateCode(const NSNotification& notification) {
    if (!isViewLoaded()) return;
    qe_hideLoadingView(view().get());
    if (NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        FZMessageDescription::showDescriptionByCode(kMessagePictureFailed);
    } else {
        // The notification does not supply the picture; its file path is read from the shared
        // FZUserData object.
        auto image = UIImage::imageWithContentsOfFile(qe_globalClassObject<FZUserData>()->strImagePath);
        // Set for both states so that the picture also stays in place while the button is pressed.
        verificationnBtn->setBackgroundImage(image, UIControlStateNormal);
        verificationnBtn->setBackgroundImage(image, UIControlStateHighlighted);
        verificationnBtn->setTitle("", UIControlStateNormal);
    }
    // Emptied after success and failure alike, since what was typed belonged to the earlier
    // request.
    verificationTF->setText("");
}

void RegisterViewController::rspRegister(const NSNotification& notification) {
    if (!isViewLoaded()) return;
    qe_hideLoadingView(view().get());
    if (auto error = NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        FZMessageDescription::showDescriptionByCode(messageForRegisterError(error));
        // Must follow the hiding of the loading view above, because this call puts up a new one
        // for the picture request; in the other order the new one would be removed at once. A
        // failed attempt thus leads straight to a fresh code.
        changeVerificationImgAction(nullptr);
        verificationTF->setText("");
        return;
    }
    // The form is not left yet. The alert carries a tag and this controller as delegate, and
    // clickedButtonAtIndex leaves once the user has answered.
    QECommonKits::MessageBox(FZMessageDescription::descriptionByCode(kMessageRegistered), "", kSuccessAlertTag,
                             std::static_pointer_cast<RegisterViewController>(shared_from_this()));
}

void RegisterViewController::clickedButtonAtIndex(UIAlertView* alertView, long) {
    // The tag tells the success alert from others. The button index is ignored, so whichever
    // button closes it leads back to the root screen.
    if (alertView == nullptr || alertView->tag() != kSuccessAlertTag) return;
    // Needed for the same reason as in backAction: the pop can release this controller while the
    // method still runs.
    auto keep = shared_from_this();
    UIApplication::sharedApplication()->setStatusBarHidden(true);
    if (auto nav = navigationController()) {
        nav->setNavigationBarHidden(true, false);
        nav->popToRootViewControllerAnimated(true);
    }
}

// Compares raw pointers to find the field, then moves on from name to password to code. Return in
// the code field does the same as the register button, checks included.
std::optional<bool> RegisterViewController::textFieldShouldReturn(UITextField* textField) {
    if (textField == usernameTF.get())
        passwordTF->becomeFirstResponder();
    else if (textField == passwordTF.get())
        verificationTF->becomeFirstResponder();
    else if (textField == verificationTF.get())
        registerAction(nullptr);
    return true;
}

// Works out the text the change would leave on a copy and accepts or refuses the change as a
// whole; the field itself is not modified here.
std::optional<bool> RegisterViewController::shouldChangeCharactersInRange(UITextField* textField, NSRange range,
                                                                          const std::string& replacement) {
    std::string result = textField->text();
    // The range counts UTF-16 units while the string is UTF-8, so a plain substring replace would
    // cut at the wrong place. A range that cannot be applied refuses the change.
    if (!replaceUtf16Range(result, range, replacement)) return false;
    if (textField == usernameTF.get()) {
        // Measured on the result, not on the input: in a full name of 15 letters, replacing three
        // selected letters by three is accepted, by four gives 16 and is refused. No message is
        // shown for length.
        if (result.size() > kUsernameMaxBytes) return false;
        // Only the new piece is examined, as the rest went through here when it was entered. The
        // pattern in usernameLegal still decides before sending.
        if (NSString_FZ::containBlankSpace(replacement) || NSString_FZ::containCapitalWord(replacement) ||
            NSString_FZ::containChineseWord(replacement)) {
            FZMessageDescription::showDescriptionByCode(kMessageBadUsername);
            return false;
        }
        return true;
    }
    // Password and code are limited by length alone while typing; their minimum lengths are left
    // to the checks before sending, or nobody could type the first character.
    if (textField == passwordTF.get()) return result.size() <= kPasswordMaxBytes;
    if (textField == verificationTF.get()) return result.size() <= kCodeMaxBytes;
    return true;
}

// Raises the lower fields to make room for the keyboard. The code field lies at 188 to 228 in the
// form, so -80 brings it to 108 to 148; the password field moves from 114 to 104.
void RegisterViewController::textFieldDidBeginEditing(UITextField* textField) {
    if (textField == usernameTF.get())
        moveUpContainerToY(0);
    else if (textField == passwordTF.get())
        moveUpContainerToY(-10);
    else if (textField == verificationTF.get())
        moveUpContainerToY(-80);
}
