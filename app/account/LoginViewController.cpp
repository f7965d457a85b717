/*
 * Builds the sign-in screen in code and turns its input into login requests, partner pages or
 * registration. The login button, the password field's return key and the stored-credentials path
 * in viewDidAppear all end in memberLogin, which hands the field texts to the login logic reached
 * through the support core. The answer comes back as a notification that rspLogin turns into a
 * message or a switch to the main screens. The partner buttons push a separate screen instead,
 * with an address made from process-wide settings and the logic's callback. The fields and panels
 * exist once loadView has run.
 */
#include "account/LoginViewController.h"

#include "account/AllianceLoginViewController.h"
#include "account/FZAccountNotifications.h"
#include "account/FZLogicLogin.h"
#include "account/RegisterViewController.h"
#include "core/AppDelegate.h"
#include "core/FZLogicCenter.h"
#include "core/FZLogicRegister.h"
#include "core/FZMessageDescription.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "nimberaSupport/GrayButton.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSString_QE.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UIScreen.h"

namespace {

// Message codes of the login screen.
constexpr int32_t kMessageNoUsername = 202;
constexpr int32_t kMessageNoPassword = 203;
constexpr int32_t kMessageLoginFailed = 204;
// Stands for two cases: codes 2 and 3 of a failed login, and a password too short to be sent.
constexpr int32_t kMessageWrongAccount = 205;
constexpr int32_t kMessageAccountLocked = 206;
constexpr int32_t kMessageChineseAccount = 207;

// Remote notifications of the badge, sound and alert types.
constexpr long kRemoteNotificationTypes = 7;
// Counted in UTF-16 units, unlike kPasswordMaxBytes, which counts UTF-8 bytes: five characters of
// three bytes each are 15 bytes, within the maximum, yet fall short of this minimum.
constexpr size_t kPasswordMinCharacters = 6;
constexpr double kSlideSeconds = 0.3;

struct Settings {
    std::string partnerAddress = "http://partner.nimbera.invalid";
    std::string connectOne = "partner_one";
    std::string connectTwo = "partner_two";
};
// Built on the first call, so the static setters work at any point of start-up, whatever the order
// of other static objects.
Settings& settings() {
    static Settings s;
    return s;
}

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

std::shared_ptr<UITextField> makeField(CGRect frame, const std::string& placeholder) {
    auto field = std::make_shared<UITextField>(frame);
    field->setBorderStyle(UITextBorderStyleRoundedRect);
    field->setBackgroundColor(UIColor::whiteColor());
    field->setPlaceholder(placeholder);
    field->setFont(UIFont::systemFontOfSize(16));
    field->setAutocapitalizationType(UITextAutocapitalizationTypeNone);
    field->setAutocorrectionType(UITextAutocorrectionTypeNo);
    field->setClearButtonMode(UITextFieldViewModeWhileEditing);
    return field;
}

}  // namespace

void LoginViewController::setPartnerLoginAddress(std::string address) {
    settings().partnerAddress = std::move(address);
}
std::string LoginViewController::partnerLoginAddress() { return settings().partnerAddress; }
void LoginViewController::setPartnerConnectNames(std::string one, std::string two) {
    settings().connectOne = std::move(one);
    settings().connectTwo = std::move(two);
}
std::string LoginViewController::partnerConnectName(int partner) {
    return partner == 1 ? settings().connectOne : settings().connectTwo;
}

// Partner 1 with the default names gives "/connect_login.php?connect=partner_one&redirect_url="
// after the address, then the callback. The callback is encoded because it is an address itself,
// and an "&" in it would otherwise end the value early. Without a login logic the value is left
// empty.
std::string LoginViewController::partnerLoginUrl(int partner) {
    std::shared_ptr<FZLogicCenter> c = centre();
    const std::string redirect = c && c->loginLogic ? c->loginLogic->getallianceLoginUrl() : std::string();
    return settings().partnerAddress + "/connect_login.php" + "?connect=" + partnerConnectName(partner) +
           "&redirect_url=" + qe_urlEncodedString(redirect);
}

LoginViewController::LoginViewController() {
    // Registered for the whole life of the object and not just while it shows, so rspLogin can
    // also run when another screen is on top or the view was never loaded.
    NSNotificationCenter::defaultCenter().addObserver(
        this, [this](const NSNotification& n) { rspLogin(n); }, kFZNotificationRspLogin);
}

// The callback holds a plain pointer to this object, so it has to be gone before the object is.
LoginViewController::~LoginViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void LoginViewController::loadView() {
    const CGRect screen = UIScreen::mainScreen()->bounds();
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, screen.size.width, screen.size.height));
    root->setBackgroundColor(UIColor::colorWithRed(0.176, 0.455, 0.733, 1));
    root->setClipsToBounds(true);
    setView(root);
    // Targets and delegates take a shared pointer to this screen, so a shared_ptr must already own
    // it when its view is loaded; in the constructor that is not yet the case.
    auto self = std::static_pointer_cast<LoginViewController>(shared_from_this());

    // Covers the whole screen behind the fields, so a tap beside them reaches backgroundAction and
    // ends editing. The fields are its subviews and move up with it, while the lower panel hangs
    // on the root and stays put.
    containerControl = std::make_shared<UIControl>(CGRectMake(0, 0, screen.size.width, screen.size.height));
    containerControl->setBackgroundColor(UIColor::clearColor());
    containerControl->addTarget(self, &LoginViewController::backgroundAction, UIControlEventTouchUpInside);
    root->addSubview(containerControl);

    auto logo = std::make_shared<UILabel>(CGRectMake(20, 96, 280, 44));
    logo->setText("Quiloe");
    logo->setFont(UIFont::boldSystemFontOfSize(36));
    logo->setTextAlignment(NSTextAlignmentCenter);
    logo->setTextColor(UIColor::whiteColor());
    logo->setBackgroundColor(UIColor::clearColor());
    containerControl->addSubview(logo);
    auto slogan = std::make_shared<UILabel>(CGRectMake(20, 144, 280, 20));
    slogan->setText("云端下载 · 云端播放");
    slogan->setFont(UIFont::systemFontOfSize(14));
    slogan->setTextAlignment(NSTextAlignmentCenter);
    slogan->setTextColor(UIColor::colorWithWhite(0.9, 1));
    slogan->setBackgroundColor(UIColor::clearColor());
    containerControl->addSubview(slogan);

    usernameTF = makeField(CGRectMake(30, 200, 260, 40), "帐号");
    usernameTF->setReturnKeyType(UIReturnKeyNext);
    usernameTF->setKeyboardType(UIKeyboardTypeASCIICapable);
    usernameTF->setDelegate(self);
    containerControl->addSubview(usernameTF);
    passwordTF = makeField(CGRectMake(30, 250, 260, 40), "密码");
    passwordTF->setSecureTextEntry(true);
    passwordTF->setReturnKeyType(UIReturnKeyGo);
    passwordTF->setDelegate(self);
    containerControl->addSubview(passwordTF);

    // Anchored to the bottom edge: on a screen 480 points high it starts at 310. The paired
    // buttons keep to the login button's edges: 30 + 125, a gap of 10, then 165 + 125 = 290.
    bottomView = std::make_shared<UIView>(CGRectMake(0, screen.size.height - 170, screen.size.width, 170));
    bottomView->setBackgroundColor(UIColor::colorWithWhite(0.96, 1));
    root->addSubview(bottomView);
    auto login = std::make_shared<GrayButton>(CGRectMake(30, 14, 260, 44));
    login->setTitle("登录", UIControlStateNormal);
    login->addTarget(self, &LoginViewController::loginAction, UIControlEventTouchUpInside);
    bottomView->addSubview(login);
    auto one = std::make_shared<GrayButton>(CGRectMake(30, 70, 125, 36));
    one->setTitle("合作帐号一", UIControlStateNormal);
    one->addTarget(self, &LoginViewController::partnerOneLoginAction, UIControlEventTouchUpInside);
    bottomView->addSubview(one);
    auto two = std::make_shared<GrayButton>(CGRectMake(165, 70, 125, 36));
    two->setTitle("合作帐号二", UIControlStateNormal);
    two->addTarget(self, &LoginViewController::partnerTwoLoginAction, UIControlEventTouchUpInside);
    bottomView->addSubview(two);
    auto reg = UIButton::buttonWithType(UIButtonTypeCustom);
    reg->setFrame(CGRectMake(30, 120, 125, 36));
    reg->setTitle("注册帐号", UIControlStateNormal);
    reg->setTitleColor(UIColor::colorWithRed(0.176, 0.455, 0.733, 1), UIControlStateNormal);
    reg->addTarget(self, &LoginViewController::registerAction, UIControlEventTouchUpInside);
    bottomView->addSubview(reg);
    auto guide = UIButton::buttonWithType(UIButtonTypeCustom);
    guide->setFrame(CGRectMake(165, 120, 125, 36));
    guide->setTitle("使用指南", UIControlStateNormal);
    guide->setTitleColor(UIColor::colorWithRed(0.176, 0.455, 0.733, 1), UIControlStateNormal);
    guide->addTarget(self, &LoginViewController::guideAction, UIControlEventTouchUpInside);
    bottomView->addSubview(guide);
}

void LoginViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    setTitle("登录");
    // The lower panel waits below the screen until the screen shows.
    CGRect frame = bottomView->frame();
    // In a view 480 points high the origin goes from 310 to 480; the size stays, and viewDidAppear
    // relies on it.
    frame.origin.y = view()->frame().size.height;
    bottomView->setFrame(frame);
}

void LoginViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    if (auto nav = navigationController()) nav->setNavigationBarHidden(true, false);
}

void LoginViewController::viewDidAppear(bool animated) {
    UIViewController::viewDidAppear(animated);
    auto user = qe_globalClassObject<FZUserData>();
    // Runs at each appearance, so coming back from a pushed screen puts the stored values in place
    // of typed ones.
    usernameTF->setText(user->strUsername);
    passwordTF->setText(user->strPassword);
    // The blocks hold the screen weakly: it may be gone before the slide ends, and then they do
    // nothing.
    std::weak_ptr<LoginViewController> weak = std::static_pointer_cast<LoginViewController>(shared_from_this());
    UIView::animateWithDuration(
        kSlideSeconds,
        [weak] {
            auto self = weak.lock();
            if (!self) return;
            CGRect frame = self->bottomView->frame();
            frame.origin.y = self->view()->frame().size.height - frame.size.height;
            self->bottomView->setFrame(frame);
        },
        [weak](bool) {
            auto self = weak.lock();
            if (!self) return;
            auto u = qe_globalClassObject<FZUserData>();
            // The stored values decide whether to sign in, but memberLogin sends the field texts,
            // which were filled from the same store above. usernameLegal and passwordLegal are not
            // asked on this path.
            if (!NSString_FZ::nullForString(u->strUsername) && !NSString_FZ::nullForString(u->strPassword))
                self->memberLogin();
        });
}

std::optional<bool> LoginViewController::shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) {
    return orientation == UIInterfaceOrientationPortrait;
}

void LoginViewController::loginAction(UIButton*) {
    // The password is checked once the user name has passed, so one message shows at a time and
    // nothing is sent until both pass.
    if (usernameLegal() && passwordLegal()) memberLogin();
}

void LoginViewController::partnerOneLoginAction(UIButton*) { partnerLogin(1); }
void LoginViewController::partnerTwoLoginAction(UIButton*) { partnerLogin(2); }

void LoginViewController::partnerLogin(int partner) {
    if (std::shared_ptr<FZLogicCenter> c = centre(); c && c->loginLogic) c->loginLogic->setILoginType(partner);
    if (containerControl->frame().origin.y != 0) movePanelToY(0);
    auto screen = std::make_shared<AllianceLoginViewController>();
    screen->strUrl = partnerLoginUrl(partner);
    if (auto nav = navigationController()) nav->pushViewController(screen, true);
}

void LoginViewController::registerAction(UIButton*) {
    textfieldResignFirstResponder();
    auto app = AppDelegate::sharedAppDelegate();
    if (app && app->objUILayer && !app->objUILayer->checkNetworkEnable()) return;
    if (std::shared_ptr<FZLogicCenter> c = centre(); c && c->registerLogic)
        c->registerLogic->reqGetValidateCode(Value());
    auto screen = std::make_shared<RegisterViewController>();
    if (auto nav = navigationController()) nav->pushViewController(screen, true);
    // Asking for view() loads the new screen's view if the push has not done so yet, so the
    // loading cover has something to sit on. It belongs to the new screen, not to this one.
    qe_showLoadingViewWithText(screen->view().get(), std::string("正在获取验证码"));
}

void LoginViewController::backgroundAction(UIControl*) { textfieldResignFirstResponder(); }

void LoginViewController::guideAction(UIButton*) {}

void LoginViewController::memberLogin() {
    textfieldResignFirstResponder();
    // Shown before the request: were the answer posted from within reqLogin, rspLogin would hide
    // the cover first, and a cover shown afterwards would stay up.
    qe_showLoadingViewWithText(view().get(), std::string("登录中"));
    if (std::shared_ptr<FZLogicCenter> c = centre(); c && c->loginLogic)
        c->loginLogic->reqLogin(Value(ValueArray{Value(usernameTF->text()), Value(passwordTF->text())}));
}

void LoginViewController::rspLogin(const NSNotification& notification) {
    if (isViewLoaded()) qe_hideLoadingView(view().get());
    const Value parameter = NSNotification_FZ::parameter(notification);
    if (auto error = parameter.objectAs<NSError>()) {
        const int64_t code = error->code();
        // Codes 2 and 3 both give message 205 and 7 gives 206; any other code, such as 1, falls
        // back to 204.
        FZMessageDescription::showDescriptionByCode(code == 2 || code == 3 ? kMessageWrongAccount
                                                    : code == 7            ? kMessageAccountLocked
                                                                           : kMessageLoginFailed);
        return;
    }
    // A nil parameter means success. A value that is neither nil nor an error ends here, with the
    // loading cover gone and no message.
    if (!parameter.isNil()) return;
    UIApplication::sharedApplication()->registerForRemoteNotificationTypes(kRemoteNotificationTypes);
    if (auto app = AppDelegate::sharedAppDelegate(); app && app->objUILayer)
        app->objUILayer->switchToRootViewController();
}

void LoginViewController::textfieldResignFirstResponder() {
    // The fields and the panel are null until loadView has run, so a call before that must stop
    // here.
    if (!isViewLoaded()) return;
    usernameTF->resignFirstResponder();
    passwordTF->resignFirstResponder();
    if (containerControl->frame().origin.y != 0) movePanelToY(0);
}

bool LoginViewController::usernameLegal() {
    const std::string& text = usernameTF->text();
    if (text.empty()) {
        FZMessageDescription::showDescriptionByCode(kMessageNoUsername);
        return false;
    }
    if (NSString_FZ::containChineseWord(text)) {
        FZMessageDescription::showDescriptionByCode(kMessageChineseAccount);
        return false;
    }
    return true;
}

bool LoginViewController::passwordLegal() {
    const std::string& text = passwordTF->text();
    if (text.empty()) {
        FZMessageDescription::showDescriptionByCode(kMessageNoPassword);
        return false;
    }
    // "12345" has five units and is turned away with message 205 although nothing was sent;
    // "123456" passes.
    if (utf16Length(text) < kPasswordMinCharacters) {
        FZMessageDescription::showDescriptionByCode(kMessageWrongAccount);
        return false;
    }
    return true;
}

std::optional<bool> LoginViewController::textFieldShouldReturn(UITextField* textField) {
    if (textField == usernameTF.get())
        passwordTF->becomeFirstResponder();
    else if (textField == passwordTF.get())
        loginAction(nullptr);
    return true;
}

std::optional<bool> LoginViewController::shouldChangeCharactersInRange(UITextField* textField, NSRange range,
                                                                       const std::string& replacement) {
    // The text the change would leave; a range past the end changes nothing.
    std::string result = textField->text();
    // The range counts UTF-16 units, while the two limits below count the bytes of the resulting
    // text.
    if (!replaceUtf16Range(result, range, replacement)) return false;
    // With 34 bytes in the field, "a" makes 35 and is accepted, while "é" takes two bytes, makes
    // 36 and is refused.
    if (textField == usernameTF.get()) return result.size() <= kUsernameMaxBytes;
    if (textField == passwordTF.get()) return result.size() <= kPasswordMaxBytes;
    return true;
}

void LoginViewController::textFieldDidBeginEditing(UITextField*) {
    // At -172 the user name field, laid out at 200, stands at 28 and the password field at 78,
    // which leaves the lower part to the keyboard. Going from one field to the other finds the
    // panel raised and starts no second animation.
    if (containerControl->frame().origin.y != kRaisedPanelY) movePanelToY(kRaisedPanelY);
}

void LoginViewController::movePanelToY(double y) {
    // Refers to the panel and not to the screen, and weakly, so the block does nothing if the
    // panel is gone when it runs.
    std::weak_ptr<UIControl> panel = containerControl;
    UIView::animateWithDuration(kSlideSeconds, [panel, y] {
        if (auto p = panel.lock()) {
            CGRect frame = p->frame();
            frame.origin.y = y;
            p->setFrame(frame);
        }
    });
}
