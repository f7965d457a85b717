/*
 * Runs the settings page: member details, four switches, the download number, cache clearing,
 * feedback, rating and logout. Values live in shared data objects and user defaults; the screen
 * copies them into its controls on load, on each appearance and when notifications report a
 * change. Actions that need consent only open a tagged alert, and clickedButtonAtIndex carries
 * them out once confirmed. Cache clearing ends later, in rspClearBuffer. Labels and switches exist
 * only after loadView, so notification handlers either load the view or stop when it is not there.
 */
#include "account/SettingViewController.h"

#include "account/FeedbackViewController.h"
#include "account/FZAccountNotifications.h"
#include "account/FZAccountSupport.h"
#include "account/FZLogicAuthority.h"
#include "account/FZLogicLogin.h"
#include "account/FZLogicPrivPassword.h"
#include "account/PrivPasswordViewController.h"
#include "account/SettingTaskNumViewController.h"
#include "cloud/FZLogicCaddra.h"
#include "core/AppDelegate.h"
#include "core/FZAppData.h"
#include "core/FZBufferData.h"
#include "core/FZCaddraData.h"
#include "core/FZLogicCenter.h"
#include "core/FZMessageDescription.h"
#include "core/FZModularBuffer.h"
#include "core/FZModularManager.h"
#include "core/FZOstrelData.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "core/FZUserData.h"
#include "core/NSError_FZ.h"
#include "core/NSNotification_FZ.h"
#include "core/NSString_FZ.h"
#include "nimberaSupport/GrayButton.h"
#include "offline/FZLogicLocal.h"
#include "platform/user_defaults.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/UIView_QEUI.h"
#include "qe_framework/UIViewController_QEUI.h"
#include "ui/UIApplication.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UIScrollView.h"
#include "ui/UISwitch.h"

namespace {

constexpr int32_t kMessageCacheCleared = 601;
constexpr int32_t kMessageCacheNotCleared = 602;

constexpr int64_t kEventSpeedUp = 37;
constexpr int64_t kEvent3GProtection = 38;
constexpr int64_t kEventFilter = 45;

// One address for the process. Returning a reference lets the setter replace it, while the public
// getter hands out a copy.
std::string& reviewAddressSetting() {
    static std::string a = "http://store.nimbera.invalid/review?id=0";
    return a;
}

std::shared_ptr<FZLogicCenter> centre() { return FZSupportCore::shareSupportCore()->logicLayer; }

// Null when there is no modular manager or it has no buffer module; callers must test it before
// use.
std::shared_ptr<FZModularBuffer> bufferBridge() {
    auto manager = FZSupportCore::shareSupportCore()->modularManager;
    return manager ? manager->bufferModular : nullptr;
}

std::shared_ptr<UILabel> makeLabel(CGRect frame, const std::string& text, double size, double white) {
    auto label = std::make_shared<UILabel>(frame);
    label->setText(text);
    label->setFont(UIFont::systemFontOfSize(size));
    label->setTextColor(UIColor::colorWithWhite(white, 1));
    label->setBackgroundColor(UIColor::clearColor());
    return label;
}

// A white row with a caption.
std::shared_ptr<UIView> makeRow(UIView* parent, double y, const std::string& caption) {
    auto row = std::make_shared<UIView>(CGRectMake(10, y, 300, 44));
    row->setBackgroundColor(UIColor::whiteColor());
    row->layer()->setCornerRadius(6);
    row->addSubview(makeLabel(CGRectMake(12, 12, 170, 20), caption, 15, 0.2));
    parent->addSubview(row);
    return row;
}

// Fills the shared report record and then sends it, so the fields have to be set first. The
// promoter field is inverted: 0 stands for on and 1 for off.
void report(int64_t event, bool on, bool param1 = false) {
    auto data = qe_globalClassObject<FZReportData>();
    data->iActionPromoter = on ? 0 : 1;
    // Written only when the caller asks for it; otherwise the field keeps the value it has.
    if (param1) data->iActionParam1 = 1;
    fz_account_report(event);
}

// A total of 0 is taken as no size known, and the caller's own wording replaces the pair of
// numbers.
std::string sizeText(uint64_t used, uint64_t total, const char* whenNoTotal) {
    if (total == 0) return whenNoTotal;
    return fz_stringWithFileSize(used) + " / " + fz_stringWithFileSize(total);
}

}  // namespace

void SettingViewController::setReviewAddress(std::string address) { reviewAddressSetting() = std::move(address); }
std::string SettingViewController::reviewAddress() { return reviewAddressSetting(); }

// Observers are added at construction, so the screen follows login, logout and space changes even
// before it is first shown.
SettingViewController::SettingViewController() {
    auto& nc = NSNotificationCenter::defaultCenter();
    nc.addObserver(
        this,
        [this](const NSNotification& n) {
            // A login answer carrying a parameter is not a plain success and is ignored; only a
            // nil parameter refreshes the labels.
            if (!NSNotification_FZ::parameter(n).isNil()) return;
            // Called for its side effect: it loads the view if necessary. Without it the update
            // below would return at once on a screen not opened yet.
            view();
            updateUsernameAndUserSpaceLabel();
        },
        kFZNotificationRspLogin);
    nc.addObserver(
        this,
        [this](const NSNotification&) {
            // Logging out does not load the view. If the labels exist they are blanked, so the
            // former member's name and sizes do not stay on display.
            if (!isViewLoaded()) return;
            ostrelSpaceL->setText("");
            nameL->setText("");
            caddraSizeL->setText("");
        },
        kFZNotificationLogoutSuccess);
    // These two handlers do not load the view. If it is missing the update does nothing, and
    // viewWillAppear reads the current numbers later.
    nc.addObserver(
        this, [this](const NSNotification&) { updateUsernameAndUserSpaceLabel(); }, "rspGetCaddraFileList:");
    nc.addObserver(
        this, [this](const NSNotification&) { updateUsernameAndUserSpaceLabel(); }, "rspCaddraUsedSpaceChange:");
    nc.addObserver(
        this,
        [this](const NSNotification&) {
            view();
            updateUsernameAndUserSpaceLabel();
        },
        kFZNotificationOstrelSpaceChanged);
    nc.addObserver(
        this, [this](const NSNotification& n) { rspClearBuffer(n); }, kFZNotificationRspClearBuffer);
}

// The observer lambdas hold a bare this and must not outlive the object.
SettingViewController::~SettingViewController() { NSNotificationCenter::defaultCenter().removeObserver(this); }

void SettingViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 367));
    root->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    setView(root);
    auto self = std::static_pointer_cast<SettingViewController>(shared_from_this());
    scrollView = std::make_shared<UIScrollView>(root->bounds());
    scrollView->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleHeight);
    root->addSubview(scrollView);
    // A plain pointer for use within this method only; the scrollView member owns the view.
    UIView* s = scrollView.get();

    // The member.
    auto member = std::make_shared<UIView>(CGRectMake(10, 10, 300, 96));
    member->setBackgroundColor(UIColor::whiteColor());
    member->layer()->setCornerRadius(6);
    s->addSubview(member);
    nameL = makeLabel(CGRectMake(12, 8, 200, 22), "", 17, 0.15);
    member->addSubview(nameL);
    member->addSubview(makeLabel(CGRectMake(12, 36, 70, 20), "网盘空间", 13, 0.45));
    caddraSizeL = makeLabel(CGRectMake(84, 36, 200, 20), "", 13, 0.45);
    member->addSubview(caddraSizeL);
    member->addSubview(makeLabel(CGRectMake(12, 60, 70, 20), "离线空间", 13, 0.45));
    ostrelSpaceL = makeLabel(CGRectMake(84, 60, 200, 20), "", 13, 0.45);
    member->addSubview(ostrelSpaceL);
    auto logout = std::make_shared<GrayButton>(CGRectMake(216, 6, 76, 28));
    logout->setTitle("退出登录", UIControlStateNormal);
    logout->titleLabel()->setFont(UIFont::systemFontOfSize(13));
    logout->addTarget(self, &SettingViewController::logoutAction, UIControlEventTouchUpInside);
    member->addSubview(logout);

    // Builds a captioned row with a switch wired to the given action and returns the switch for
    // the caller to keep. The row itself is held by the scroll view.
    auto addSwitch = [&](double y, const std::string& caption, void (SettingViewController::*action)(UISwitch*)) {
        auto row = makeRow(s, y, caption);
        auto sw = std::make_shared<UISwitch>();
        sw->setFrame(CGRectMake(220, 8, 70, 28));
        sw->addTarget(self, action, UIControlEventValueChanged);
        row->addSubview(sw);
        return sw;
    };
    // Rows follow each other at steps of 48: 44 of height and a gap of 4. The next row down, for
    // the download number, keeps a wider gap by starting at 322.
    passwordSwitch = addSwitch(118, "隐私密码", &SettingViewController::privPasswordAction);
    ostrelSwitch = addSwitch(166, "离线加速", &SettingViewController::ostrelSpeedUpSwitch);
    threeGProtectionSwitch = addSwitch(214, "3G流量保护", &SettingViewController::threeGProtectionSwitchValueChanged);
    optimizeSwitch = addSwitch(262, "文件名过滤", &SettingViewController::optimizeSwitchAction);

    // The whole row is the button.
    auto taskRow = UIButton::buttonWithType(UIButtonTypeCustom);
    taskRow->setFrame(CGRectMake(10, 322, 300, 44));
    taskRow->setBackgroundColor(UIColor::whiteColor());
    taskRow->layer()->setCornerRadius(6);
    taskRow->addSubview(makeLabel(CGRectMake(12, 12, 170, 20), "同时下载任务数", 15, 0.2));
    // Left empty here; updateDownloadTaskNum fills it, and the download number screen writes to it
    // directly after a choice.
    taskNumL = makeLabel(CGRectMake(240, 12, 40, 20), "", 15, 0.45);
    taskNumL->setTextAlignment(NSTextAlignmentRight);
    taskRow->addSubview(taskNumL);
    taskRow->addTarget(self, &SettingViewController::downloadNumAction, UIControlEventTouchUpInside);
    s->addSubview(taskRow);

    // Gets no title here because the title contains the cache size, which updateBufferSizelabel
    // asks for at each appearance.
    clearCachesBtn = std::make_shared<GrayButton>(CGRectMake(10, 378, 300, 44));
    clearCachesBtn->addTarget(self, &SettingViewController::cleanCacheAction, UIControlEventTouchUpInside);
    s->addSubview(clearCachesBtn);
    feedbackBtn = std::make_shared<GrayButton>(CGRectMake(10, 430, 300, 44));
    feedbackBtn->setTitle("意见反馈", UIControlStateNormal);
    feedbackBtn->addTarget(self, &SettingViewController::feedbackAction, UIControlEventTouchUpInside);
    s->addSubview(feedbackBtn);
    auto review = std::make_shared<GrayButton>(CGRectMake(10, 482, 300, 44));
    review->setTitle("给我们评分", UIControlStateNormal);
    review->addTarget(self, &SettingViewController::reviewAction, UIControlEventTouchUpInside);
    s->addSubview(review);

    s->addSubview(makeLabel(CGRectMake(10, 540, 80, 20), "当前版本", 13, 0.45));
    versionL = makeLabel(CGRectMake(90, 540, 200, 20), "", 13, 0.45);
    s->addSubview(versionL);
}

void SettingViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    setTitle("更多");
    view()->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    scrollView->setScrollEnabled(true);
    // A fixed height that leaves room below the version line, which ends at 560. Rows added
    // further down have to stay within 680 or be given more.
    scrollView->setContentSize(CGSizeMake(320, 680));
    updateAppVersionLabel();
    auto app = qe_globalClassObject<FZAppData>();
    // These two switches are set once, at load. The password and speed-up switches are set again
    // at each appearance.
    threeGProtectionSwitch->setOn(app->b3GProtected);
    optimizeSwitch->setOn(app->bWebStringFilterEnable);
}

// Brings back values that may have changed while another screen was on top, such as the private
// password or the number of downloads.
void SettingViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    updatePasswordSwitch();
    updateBufferSizelabel();
    updateUsernameAndUserSpaceLabel();
    updateOstrelSwitch();
    updateDownloadTaskNum();
}

void SettingViewController::updateUsernameAndUserSpaceLabel() {
    // Notifications can call this before the view is loaded, when the labels are still null.
    if (!isViewLoaded()) return;
    auto user = qe_globalClassObject<FZUserData>();
    nameL->setText(user->strNickname.empty() ? "昵称为空" : user->strNickname);
    auto caddra = qe_globalClassObject<FZCaddraData>();
    // Both lines share one format but differ when the total is 0: here a sentence says that no
    // size was obtained, below the text reads 0B/0B.
    caddraSizeL->setText(sizeText(caddra->ullCloudUsedSpace, caddra->ullCloudTotalSpace, "没有获取到空间大小"));
    auto ostrel = qe_globalClassObject<FZOstrelData>();
    ostrelSpaceL->setText(sizeText(ostrel->ullOstrelUsedSpace, ostrel->ullOstrelTotalSpace, "0B/0B"));
}

void SettingViewController::updatePasswordSwitch() {
    std::shared_ptr<FZLogicCenter> c = centre();
    // Off as long as a part of the chain is missing. The switch follows the stored password and
    // not the last tap, so leaving the keypad without finishing puts it back to the true state.
    passwordSwitch->setOn(c && c->privPasswordLogic && c->privPasswordLogic->existPassWord());
}

void SettingViewController::updateOstrelSwitch() {
    ostrelSwitch->setOn(qe_globalClassObject<FZAppData>()->bOstrelSpeedUp);
}

void SettingViewController::updateDownloadTaskNum() {
    std::shared_ptr<FZLogicCenter> c = centre();
    // An engine answer of 0 and a missing logic layer are treated alike and appear as 3, the same
    // number the selection screen ticks for 0.
    const uint32_t n = c && c->localLogic ? c->localLogic->getDownloadEngineTaskNum() : 0;
    taskNumL->setText(n == 0 ? "3" : std::to_string(n));
}

void SettingViewController::updateAppVersionLabel() {
    const std::string& version = qe_globalClassObject<FZAppData>()->strAppVersion;
    versionL->setText(version.empty() ? "为空！" : version);
}

void SettingViewController::updateBufferSizelabel() {
    // Stands unless the size request succeeds, so a missing bridge and a failed request both leave
    // this error text.
    std::string title = "获取出错，查bug!";
    // A result that tests true means failure. The request comes first because the size is then
    // read from the shared FZBufferData object, not from the return value.
    if (auto bridge = bufferBridge(); bridge && !bridge->reqGetUsedBufferSize())
        title = "清除缓存（" + fz_stringWithFileSize(qe_globalClassObject<FZBufferData>()->ullUsedBufferSize) + "）";
    clearCachesBtn->setTitle(title, UIControlStateNormal);
    clearCachesBtn->setTitle(title, UIControlStateHighlighted);
}

void SettingViewController::feedbackAction(UIButton*) {
    if (auto nav = navigationController()) nav->pushViewController(std::make_shared<FeedbackViewController>(), true);
}

void SettingViewController::downloadNumAction(UIButton*) {
    if (auto nav = navigationController())
        nav->pushViewController(std::make_shared<SettingTaskNumViewController>(), true);
}

// Only asks. The clearing starts in clickedButtonAtIndex, which recognises this alert by its tag.
void SettingViewController::cleanCacheAction(UIButton*) {
    QECommonKits::MessageBox("", "确定清除缓存?", kClearCacheTag,
                             std::static_pointer_cast<SettingViewController>(shared_from_this()),
                             buttonsForAlertView());
}

// Like cleanCacheAction this only asks; the logout itself runs under kLogoutTag after the user
// confirms.
void SettingViewController::logoutAction(UIButton*) {
    QECommonKits::MessageBox("退出后，本地文件不会删除，下次登录后可继续查看。", "退出登录", kLogoutTag,
                             std::static_pointer_cast<SettingViewController>(shared_from_this()),
                             buttonsForAlertView());
}

// Opens the keypad and stores nothing itself. The switch has already moved under the finger, and
// updatePasswordSwitch corrects it on return if the password was not changed.
void SettingViewController::privPasswordAction(UISwitch* sender) {
    auto keypad = std::make_shared<PrivPasswordViewController>();
    // Loads the keypad's view before the styles are set, ahead of the push that would otherwise
    // bring it up.
    qe_preloadView(*keypad);
    keypad->setPassWordViewStyle(1);
    keypad->setPassWordViewStyle(sender && sender->isOn() ? 0 : 3);
    keypad->setHidesBottomBarWhenPushed(true);
    if (auto nav = navigationController()) nav->pushViewController(keypad, true);
}

void SettingViewController::ostrelSpeedUpSwitch(UISwitch* sender) {
    // A missing sender counts as off.
    const bool on = sender && sender->isOn();
    qe_globalClassObject<FZAppData>()->bOstrelSpeedUp = on;
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Choices are kept per member in one dictionary. It is read, changed at one key and written
    // back whole, so other members' entries survive; user 42 has the key 42 as text.
    ValueDictionary choices = defaults->dictionaryForKey(FZOstrelSpeedUpKey);
    choices[std::to_string(qe_globalClassObject<FZUserData>()->ullUserId)] = Value(on);
    defaults->setObject(Value(std::move(choices)), FZOstrelSpeedUpKey);
    report(kEventSpeedUp, on);
}

// Turning protection on takes effect at once. Turning it off asks first, and until the answer the
// switch shows off while the stored setting is unchanged.
void SettingViewController::threeGProtectionSwitchValueChanged(UISwitch* sender) {
    if (sender && sender->isOn()) {
        save3GProtectionInfo();
        return;
    }
    // The order of the buttons matters: cancel is index 0 and yes is index 1, the value
    // clickedButtonAtIndex tests.
    QECommonKits::MessageBox("关闭3G流量保护后，非wifi环境下查看文件将耗费你的流量，是否继续？", "", k3GProtectionTag,
                             std::static_pointer_cast<SettingViewController>(shared_from_this()), {"取消", "是"});
}

void SettingViewController::save3GProtectionInfo() {
    // Read from the switch, not from a parameter, because two paths end here: a direct switch-on,
    // and a confirmed switch-off where the switch is already off.
    const bool on = threeGProtectionSwitch->isOn();
    qe_globalClassObject<FZAppData>()->b3GProtected = on;
    report(kEvent3GProtection, on);
    auto defaults = NSUserDefaults::standardUserDefaults();
    defaults->setBool(on, FZ3GProtectKey);
    defaults->synchronize();
}

void SettingViewController::optimizeSwitchAction(UISwitch* sender) {
    const bool on = sender && sender->isOn();
    // The data object changes for the running app and the defaults keep the choice for later
    // starts; no confirmation is asked in either direction.
    qe_globalClassObject<FZAppData>()->bWebStringFilterEnable = on;
    NSUserDefaults::standardUserDefaults()->setBool(on, FZWebStringFilterKey);
    report(kEventFilter, on, true);
}

void SettingViewController::reviewAction(UIButton*) { UIApplication::sharedApplication()->openURL(reviewAddress()); }

// Single entry for the answers to the three alerts. In each of them index 1 is the consent, and an
// unknown tag is ignored.
void SettingViewController::clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) {
    if (alertView == nullptr) return;
    switch (alertView->tag()) {
        case k3GProtectionTag:
            // Declining moves the switch back on. Nothing was saved when it was turned off, so no
            // stored value has to be restored.
            if (buttonIndex == 1)
                save3GProtectionInfo();
            else
                threeGProtectionSwitch->setOn(true, true);
            break;
        case kClearCacheTag:
            if (buttonIndex != 1) break;
            // Remains until rspClearBuffer reports the result. It is put up before the request so
            // that an early answer finds it there to remove.
            qe_showLoadingViewWithText(view().get(), std::string("正在清除..."));
            if (auto bridge = bufferBridge()) bridge->reqClearBuffer();
            break;
        case kLogoutTag: {
            if (buttonIndex != 1) break;
            // A local shared pointer keeps the logic centre alive through all the logout steps
            // below.
            std::shared_ptr<FZLogicCenter> c = centre();
            if (!c || !c->loginLogic) break;
            // A returned error ends the case before any of the following steps, so the user stays
            // on this screen with push messages and private password as they were.
            if (auto error = c->loginLogic->reqLogout()) {
                QECommonKits::MessageBox(fzDescription(error).value_or(""), "提示");
                break;
            }
            UIApplication::sharedApplication()->unregisterForRemoteNotifications();
            // Cleared with the logout, so the private password does not carry over to the next
            // member who signs in.
            if (c->privPasswordLogic) c->privPasswordLogic->clearPassWord();
            // The change of screen comes last, after the session, push registration and password
            // have been dealt with.
            if (auto app = AppDelegate::sharedAppDelegate(); app && app->objUILayer)
                app->objUILayer->switchToLoginViewController();
            break;
        }
        default:
            break;
    }
}

void SettingViewController::rspClearBuffer(const NSNotification& notification) {
    // The answer arrives as a notification and may find no view; loading one merely to hide
    // something in it would be pointless.
    if (!isViewLoaded()) return;
    qe_hideLoadingView(view().get());
    // On failure only the message appears, and the button keeps the size it showed before.
    if (NSNotification_FZ::parameter(notification).objectAs<NSError>()) {
        FZMessageDescription::showDescriptionByCode(kMessageCacheNotCleared);
        return;
    }
    FZMessageDescription::showDescriptionByCode(kMessageCacheCleared);
    // Asks for the size again, so the button title shows what is left after clearing without
    // waiting for the next appearance.
    updateBufferSizelabel();
}
