/*
 * Shows three rows for one, two or three simultaneous downloads and applies the tapped one to the
 * download engine. A tap moves the tick at once, then runs the engine call on a detached thread,
 * which returns to the main thread to announce the change. Meanwhile the main thread records the
 * statistics and updates the number on the settings screen. The tick is taken from the engine
 * again whenever the screen appears.
 */
#include "account/SettingTaskNumViewController.h"

#include <thread>

#include "account/FZAccountSupport.h"
#include "account/SettingViewController.h"
#include "core/AppDelegate.h"
#include "core/FZLogicCenter.h"
#include "core/FZReportData.h"
#include "core/FZSupportCore.h"
#include "core/FZUILayer.h"
#include "nimberaSupport/UIBarButtonItem_FZ.h"
#include "offline/FZLogicLocal.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/UIView_QEUI.h"
#include "ui/UIButton.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UINavigationController.h"
#include "ui/UINavigationItem.h"
#include "ui/UISwipeGestureRecognizer.h"

namespace {

constexpr int64_t kEventTaskNum = 46;
// How long the loading view stays after the engine call has returned, so that it does not merely
// flash by when the call is quick.
constexpr double kOverlaySeconds = 1.0;

// Null while there is no logic layer; both users of it handle that case.
std::shared_ptr<FZLogicLocal> localLogic() {
    std::shared_ptr<FZLogicCenter> c = FZSupportCore::shareSupportCore()->logicLayer;
    return c ? c->localLogic : nullptr;
}

// The loading view is attached to the app's root view, not to this screen's own. The pointer is
// not owned and may be null, so it is looked up anew for each use and not stored.
UIView* rootView() {
    auto layer = AppDelegate::sharedUILayer();
    return layer && layer->rootVC ? layer->rootVC->view().get() : nullptr;
}

}  // namespace

void SettingTaskNumViewController::loadView() {
    auto root = std::make_shared<UIView>(CGRectMake(0, 0, 320, 367));
    root->setBackgroundColor(UIColor::colorWithRed(0.945098, 0.945098, 0.945098, 1));
    setView(root);
    auto self = std::static_pointer_cast<SettingTaskNumViewController>(shared_from_this());
    using Action = void (SettingTaskNumViewController::*)(UIButton*);
    // This array and the ticks array run in parallel: index i stands for i + 1 downloads in both,
    // as well as in the caption. A change of order in one has to be made in the other.
    const Action actions[] = {&SettingTaskNumViewController::setOneTaskAction,
                              &SettingTaskNumViewController::setTwoTaskAction,
                              &SettingTaskNumViewController::setThreeTaskAction};
    // Pointers to the members themselves, so that the loop can fill selectOneIV to selectThreeIV
    // by index.
    std::shared_ptr<UIImageView>* ticks[] = {&selectOneIV, &selectTwoIV, &selectThreeIV};
    for (int i = 0; i < 3; ++i) {
        auto row = UIButton::buttonWithType(UIButtonTypeCustom);
        // Rows start at 14, 64 and 114 and are 44 high, so the last ends at 158, above the note at
        // 170.
        row->setFrame(CGRectMake(10, 14 + i * 50, 300, 44));
        row->setBackgroundColor(UIColor::whiteColor());
        row->layer()->setCornerRadius(6);
        row->addTarget(self, actions[i], UIControlEventTouchUpInside);
        auto caption = std::make_shared<UILabel>(CGRectMake(14, 12, 200, 20));
        caption->setText(std::to_string(i + 1) + "个");
        caption->setFont(UIFont::systemFontOfSize(16));
        caption->setBackgroundColor(UIColor::clearColor());
        row->addSubview(caption);
        auto tick = std::make_shared<UIImageView>(CGRectMake(264, 12, 20, 20));
        auto mark = std::make_shared<UILabel>(CGRectMake(0, 0, 20, 20));
        mark->setText("✓");
        mark->setFont(UIFont::boldSystemFontOfSize(18));
        mark->setTextColor(UIColor::colorWithRed(0.176, 0.455, 0.733, 1));
        mark->setBackgroundColor(UIColor::clearColor());
        tick->addSubview(mark);
        // Every tick starts hidden; viewWillAppear shows the right one after asking the engine.
        tick->setHidden(true);
        row->addSubview(tick);
        root->addSubview(row);
        *ticks[i] = tick;
    }
    auto note = std::make_shared<UILabel>(CGRectMake(14, 170, 292, 40));
    note->setText("同时下载的任务越多，每个任务分到的速度越少。");
    note->setFont(UIFont::systemFontOfSize(13));
    note->setTextColor(UIColor::colorWithWhite(0.45, 1));
    note->setBackgroundColor(UIColor::clearColor());
    note->setNumberOfLines(2);
    root->addSubview(note);
    // A swipe to the right does the same as the back button.
    auto swipe = std::make_shared<UISwipeGestureRecognizer>(self, &SettingTaskNumViewController::closeGesture);
    swipe->setDirection(UISwipeGestureRecognizerDirectionRight);
    root->addGestureRecognizer(swipe);
}

void SettingTaskNumViewController::viewDidLoad() {
    UIViewController::viewDidLoad();
    setTitle("同时下载任务数");
    auto self = std::static_pointer_cast<SettingTaskNumViewController>(shared_from_this());
    navigationItem()->setLeftBarButtonItem(
        UIBarButtonItem_FZ::backItemWithTarget(self, &SettingTaskNumViewController::backToSetting));
}

void SettingTaskNumViewController::viewWillAppear(bool animated) {
    UIViewController::viewWillAppear(animated);
    auto local = localLogic();
    // A missing logic layer is treated like an engine answer of 0: shownNumber turns it into 3 and
    // the third row is ticked.
    previous_ = shownNumber(local ? local->getDownloadEngineTaskNum() : 0);
    showTick(previous_);
}

// Shows one tick at most. A number outside 1 to 3 would hide all of them, which is why the
// engine's answer goes through shownNumber first.
void SettingTaskNumViewController::showTick(uint32_t number) {
    selectOneIV->setHidden(number != 1);
    selectTwoIV->setHidden(number != 2);
    selectThreeIV->setHidden(number != 3);
}

void SettingTaskNumViewController::setOneTaskAction(UIButton*) { choose(1); }
void SettingTaskNumViewController::setTwoTaskAction(UIButton*) { choose(2); }
void SettingTaskNumViewController::setThreeTaskAction(UIButton*) { choose(3); }

// Common path of the three row actions. The tick moves before the engine has been told, and the
// rest of this method does not wait for the thread.
void SettingTaskNumViewController::choose(uint32_t number) {
    showTick(number);
    qe_showLoadingViewWithText(rootView(), std::string("操作中..."));
    // The engine call waits on the download manager's thread: off the main thread.
    std::weak_ptr<SettingTaskNumViewController> weak =
        std::static_pointer_cast<SettingTaskNumViewController>(shared_from_this());
    // The thread shares ownership of the logic, which therefore lives until the call returns, but
    // holds the screen only weakly. The weak pointer is locked on the main thread alone, so views
    // are not touched from this thread.
    std::thread([local = localLogic(), number, weak] {
        if (local) local->setDownloadEngineTaskNum(number);
        RunLoop::main().performOnMain([weak] {
            // The user may have left by now. The notification is posted in either case, because
            // its observers need the news even when this screen is gone.
            if (auto self = weak.lock())
                self->finishSettingDownloadEngineTaskNum();
            else
                NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationTaskMaxNumChanged, nullptr);
        });
    }).detach();

    auto report = qe_globalClassObject<FZReportData>();
    report->iActionParam1 = 1;
    // Has to be read before previous_ is overwritten below. If the engine answered 2 and the user
    // taps 3, the record holds 2 and 3; a further tap on 1 records 3 and 1.
    report->iActionParam2 = static_cast<int>(previous_);
    report->iActionParam3 = static_cast<int>(number);
    fz_account_report(kEventTaskNum);
    previous_ = number;
    // Writes the new number straight into the settings screen's label. The cast and the label test
    // cover a UI layer without that screen and a settings view that is not loaded yet.
    if (auto layer = AppDelegate::sharedUILayer())
        if (auto settings = std::dynamic_pointer_cast<SettingViewController>(layer->settingVC);
            settings && settings->taskNumL)
            settings->taskNumL->setText(std::to_string(number));
}

void SettingTaskNumViewController::finishSettingDownloadEngineTaskNum() {
    NSNotificationCenter::defaultCenter().postNotificationName(kFZNotificationTaskMaxNumChanged, nullptr);
    // A single-shot timer. It captures nothing and looks up the root view when it fires, so it
    // does not depend on this screen still existing.
    NSTimer::scheduledTimerWithTimeInterval(kOverlaySeconds, false, [](NSTimer&) {
        if (UIView* v = rootView()) qe_hideLoadingView(v);
    });
}

// Nothing is touched after the pop, so no extra reference to the controller is held here.
void SettingTaskNumViewController::backToSetting(UIButton*) {
    if (auto nav = navigationController()) nav->popViewControllerAnimated(true);
}

void SettingTaskNumViewController::closeGesture(UIGestureRecognizer&) { backToSetting(nullptr); }
