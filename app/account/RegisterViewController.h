// RegisterViewController: the form in which a new member chooses a user name
// (6 to 15 lower-case letters and digits) and a password (6 to 16
// characters) and types the code of the verification picture. Fields are
// checked while typed (limits in UTF-8 bytes of the text a change would
// leave, the replaced range applied; a paste beyond a limit or holding a
// refused character is refused whole) and before sending. After a
// successful registration it returns to the login screen, which signs the
// new member in. Main thread.
#pragma once

#include <memory>
#include <string>

#include "platform/notification_center.h"
#include "ui/UIAlertView.h"
#include "ui/UITextField.h"
#include "ui/UIViewController.h"

class UIButton;
class UIControl;
class UIScrollView;

class RegisterViewController : public UIViewController, public UITextFieldDelegate, public UIAlertViewDelegate {
  public:
    RegisterViewController();
    ~RegisterViewController() override;

    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    std::optional<bool> shouldAutorotateToInterfaceOrientation(UIInterfaceOrientation orientation) override;

    void backAction(UIButton* sender);
    void registerAction(UIButton* sender);
    void changeVerificationImgAction(UIButton* sender);
    void changePasswordShowAction(UIButton* sender);
    void protocolAction(UIButton* sender);
    void backgroundAction(UIControl* sender);
    void textfieldResignFirstResponder();
    void moveUpContainerToY(double y);
    bool usernameLegal();
    bool passwordLegal();
    bool verificationLegal();

    void rspGetValidateCode(const NSNotification& notification);
    void rspRegister(const NSNotification& notification);
    void clickedButtonAtIndex(UIAlertView* alertView, long buttonIndex) override;

    std::optional<bool> textFieldShouldReturn(UITextField* textField) override;
    std::optional<bool> shouldChangeCharactersInRange(UITextField* textField, NSRange range,
                                                      const std::string& replacement) override;
    void textFieldDidBeginEditing(UITextField* textField) override;

    std::shared_ptr<UITextField> usernameTF, passwordTF, verificationTF;
    std::shared_ptr<UIButton> verificationnBtn, registBtn, showPasswordBtn;
    std::shared_ptr<UIScrollView> scrollBackView;
    std::shared_ptr<UIControl> containerControl;

    static constexpr long kSuccessAlertTag = 211;
    // The show/hide flag of the password, one for the process (set: hidden).
    static bool passwordHidden();

    // The agreement document shown by protocolAction.
    static std::string protocolDocumentPath();
};
