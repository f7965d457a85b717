// SettingTaskNumViewController: chooses how many local downloads run at
// once (1, 2 or 3). The choice goes to the download engine through the local
// logic on a background thread; the local list is told by
// "task_max_num_changed_notification". The previous number of the statistics
// record is what the engine answered when the screen appeared (0 or above 3
// counts as 3), then the last choice made here. Main thread, except the
// engine call.
#pragma once

#include <memory>

#include "ui/UIViewController.h"

class UIButton;
class UIImageView;
class UIGestureRecognizer;

inline constexpr const char* kFZNotificationTaskMaxNumChanged = "task_max_num_changed_notification";

class SettingTaskNumViewController : public UIViewController {
  public:
    SettingTaskNumViewController() = default;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation) override { return true; }

    void setOneTaskAction(UIButton* sender);
    void setTwoTaskAction(UIButton* sender);
    void setThreeTaskAction(UIButton* sender);
    void backToSetting(UIButton* sender);
    void closeGesture(UIGestureRecognizer& sender);
    void finishSettingDownloadEngineTaskNum();

    std::shared_ptr<UIImageView> selectOneIV, selectTwoIV, selectThreeIV;

    // The number the engine runs at once as this screen shows it (1 to 3).
    static uint32_t shownNumber(uint32_t engineAnswer) {
        return engineAnswer >= 1 && engineAnswer <= 3 ? engineAnswer : 3;
    }

  private:
    void choose(uint32_t number);
    void showTick(uint32_t number);
    uint32_t previous_ = 3;
};
