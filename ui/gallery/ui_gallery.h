// The UI layer's gallery: a home screen with Chinese labels, buttons, a
// check box, a nine-part image, a text field and a table inside a navigation
// controller, a pushed detail screen and an alert. The desktop window shows
// it (nimbera-ui --gallery) and the UI tests drive it as a person would.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ui/UIAlertView.h"
#include "ui/UIButton.h"
#include "ui/UIImageView.h"
#include "ui/UITableView.h"
#include "ui/UITextField.h"
#include "ui/UIViewController.h"

namespace ui_gallery {

// The detail of a chosen row: its name, its state and a delete button that
// asks with an alert; log gets "alert <button index>" when it closes.
class Detail : public UIViewController, public UIAlertViewDelegate {
  public:
    Detail(std::string name, std::vector<std::string>* log);
    void viewDidLoad() override;
    void askDelete();
    void didDismissWithButtonIndex(UIAlertView*, long index) override;
    std::shared_ptr<UIAlertView> alert;

  private:
    std::string name_;
    std::vector<std::string>* log_;
};

// The home screen; log gets "select <row>" for a chosen row.
class Home : public UIViewController, public UITableViewDataSource, public UITableViewDelegate {
  public:
    explicit Home(std::vector<std::string>* log);
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void toggle();

    long numberOfRowsInSection(UITableView*, long) override;
    std::optional<std::string> titleForHeaderInSection(UITableView*, long) override;
    std::shared_ptr<UITableViewCell> cellForRowAtIndexPath(UITableView* t, const NSIndexPath& p) override;
    void didSelectRowAtIndexPath(UITableView*, const NSIndexPath& p) override;
    static std::string name(long row);

    std::shared_ptr<UIButton> check;
    std::shared_ptr<UIImageView> nine;
    std::shared_ptr<UITextField> field;
    std::shared_ptr<UITableView> table;
    std::shared_ptr<Detail> detail;

  private:
    std::vector<std::string>* log_;
};

// The gallery's root: a navigation controller over a home screen; log (may
// not be null) must outlive it.
std::shared_ptr<UIViewController> makeGallery(std::vector<std::string>* log);

}  // namespace ui_gallery
