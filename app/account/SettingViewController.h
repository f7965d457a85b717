// SettingViewController: the settings tab ("更多"), built in code: the
// member's nickname and the use of the file box and the offline space,
// logout, cache clearing with the cache's size, the privacy password, the
// offline speed-up (per member), mobile-data protection (turning it off asks
// first), the file-name filter, the number of concurrent downloads, feedback
// and the store-rating link. Made by the UI coordinator at start and kept for
// the process, so its observers exist before any login. Main thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "ui/UIAlertView.h"
#include "ui/UIViewController.h"

class UIButton;
class UILabel;
class UIScrollView;
class UISwitch;

class SettingViewController : public UIViewController, public UIAlertViewDelegate {
  public:
    SettingViewController();
    ~SettingViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;

    // Actions.
    void feedbackAction(UIButton* sender);
    void cleanCacheAction(UIButton* sender);
    void logoutAction(UIButton* sender);
    void privPasswordAction(UISwitch* sender);
    void ostrelSpeedUpSwitch(UISwitch* sender);
    void threeGProtectionSwitchValueChanged(UISwitch* sender);
    void reviewAction(UIButton* sender);
    void optimizeSwitchAction(UISwitch* sender);
    void downloadNumAction(UIButton* sender);

    // Refreshers.
    void updateUsernameAndUserSpaceLabel();
    void updatePasswordSwitch();
    void updateOstrelSwitch();
    void updateDownloadTaskNum();
    void updateAppVersionLabel();
    void updateBufferSizelabel();
    void save3GProtectionInfo();
    static std::vector<std::string> buttonsForAlertView() { return {"取消", "确定"}; }

    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    std::shared_ptr<UIScrollView> scrollView;
    std::shared_ptr<UILabel> nameL, caddraSizeL, ostrelSpaceL, versionL, taskNumL;
    std::shared_ptr<UIButton> clearCachesBtn, feedbackBtn;
    std::shared_ptr<UISwitch> passwordSwitch, ostrelSwitch, threeGProtectionSwitch, optimizeSwitch;

    static constexpr long kLogoutTag = 66;
    static constexpr long kClearCacheTag = 67;
    static constexpr long k3GProtectionTag = 1024;

    // Settings: the store's review page of the application (its address
    // with the store id).
    static void setReviewAddress(std::string address);
    static std::string reviewAddress();

  private:
    void rspClearBuffer(const NSNotification& notification);
};
