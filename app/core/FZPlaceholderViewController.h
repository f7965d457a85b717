// A screen that is not built yet: its title and a line saying so. A cloud
// service screen's title opens the service menu, as the built screens' titles
// will; a screen may offer one button with an action.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ui/UIViewController.h"

class UIButton;
class UIImageView;

class FZPlaceholderViewController : public UIViewController {
  public:
    explicit FZPlaceholderViewController(std::string screenTitle, bool cloudTitle = false);

    void loadView() override;
    void viewDidLoad() override;

    // The one button (none while the title is empty).
    std::string buttonTitle;
    std::function<void()> buttonAction;

    std::shared_ptr<UIButton> titleButton;  // the cloud screens' title
    std::shared_ptr<UIImageView> titleArrow;

  private:
    void titleTapped(UIButton* sender);
    void buttonTapped(UIButton* sender);
    bool cloudTitle_;
};
