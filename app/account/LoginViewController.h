// LoginViewController: the first screen a member sees, built in code: the
// user name and password fields on a panel that moves up while a field is
// edited, and a lower panel (login, two partner networks, register, guide)
// that slides in from below each time the screen shows. With stored
// credentials it signs in by itself once the panel has slid in. On success it
// registers for remote notifications and hands over to the tabs; on failure
// it shows one message of the message table.
//
// Field limits are in UTF-8 bytes of the text a change would leave (the
// replaced range applied): 35 for the user name, 16 for the password; a
// paste beyond the limit is refused whole. Main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/notification_center.h"
#include "ui/UITextField.h"
#include "ui/UIViewController.h"

class UIButton;
class UIControl;

class LoginViewController : public UIViewController, public UITextFieldDelegate {
  public:
    LoginViewController();
    ~LoginViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    // Actions.
    void loginAction(UIButton* sender);
    void partnerOneLoginAction(UIButton* sender);
    void partnerTwoLoginAction(UIButton* sender);
    void registerAction(UIButton* sender);
    void backgroundAction(UIControl* sender);
    void guideAction(UIButton* sender);

    void memberLogin();
    void rspLogin(const NSNotification& notification);
    void textfieldResignFirstResponder();
    bool usernameLegal();
    bool passwordLegal();

    // Text field delegate.
    std::optional<bool> textFieldShouldReturn(UITextField* textField) override;
    std::optional<bool> shouldChangeCharactersInRange(UITextField* textField, NSRange range,
                                                      const std::string& replacement) override;
    void textFieldDidBeginEditing(UITextField* textField) override;

    // The views.
    std::shared_ptr<UITextField> usernameTF;
    std::shared_ptr<UITextField> passwordTF;
    std::shared_ptr<UIView> bottomView;
    std::shared_ptr<UIControl> containerControl;

    static constexpr size_t kUsernameMaxBytes = 35;
    static constexpr size_t kPasswordMaxBytes = 16;
    // Where the field panel goes while a field is edited.
    static constexpr double kRaisedPanelY = -172;

    // Settings: the partner-login page's address ("http://host[:port]") and
    // the connect names of the two partner networks.
    static void setPartnerLoginAddress(std::string address);
    static std::string partnerLoginAddress();
    static void setPartnerConnectNames(std::string one, std::string two);
    static std::string partnerConnectName(int partner);
    // The partner-login page of the partner (1 or 2), with the login logic's
    // callback address as "redirect_url".
    static std::string partnerLoginUrl(int partner);

  private:
    void partnerLogin(int partner);
    void movePanelToY(double y);
};
