// Document preview and "open in" stand-in: a preview is a plain controller
// with the file's name, presented from the delegate's controller; the "open
// in" menu is available when a test says other applications exist. Tests
// end a preview or choose an application through the hooks.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ns_object.h"
#include "ui/CGGeometry.h"

class UIDocumentInteractionController;
class UIView;
class UIViewController;

class UIDocumentInteractionControllerDelegate {
  public:
    virtual ~UIDocumentInteractionControllerDelegate() = default;
    virtual std::optional<std::shared_ptr<UIViewController>> documentInteractionControllerViewControllerForPreview(
        UIDocumentInteractionController* /*controller*/) {
        return std::nullopt;
    }
    virtual void documentInteractionControllerWillBeginPreview(UIDocumentInteractionController* /*controller*/) {}
    virtual void documentInteractionControllerDidEndPreview(UIDocumentInteractionController* /*controller*/) {}
    virtual void documentInteractionControllerWillPresentOpenInMenu(UIDocumentInteractionController* /*c*/) {}
    virtual void documentInteractionControllerDidDismissOpenInMenu(UIDocumentInteractionController* /*c*/) {}
    virtual void willBeginSendingToApplication(UIDocumentInteractionController* /*c*/,
                                               const std::string& /*application*/) {}
    virtual void didEndSendingToApplication(UIDocumentInteractionController* /*c*/,
                                            const std::string& /*application*/) {}
};

class UIDocumentInteractionController : public NSObject {
  public:
    static std::shared_ptr<UIDocumentInteractionController> interactionControllerWithURL(const std::string& url);
    explicit UIDocumentInteractionController(std::string url) : url_(std::move(url)) {}

    std::shared_ptr<UIDocumentInteractionControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<UIDocumentInteractionControllerDelegate>& d) { delegate_ = d; }
    const std::string& URL() const { return url_; }
    void setURL(const std::string& url) { url_ = url; }
    // The file name of the URL.
    std::string name() const;
    const std::string& UTI() const { return uti_; }
    void setUTI(const std::string& uti) { uti_ = uti; }

    // False when the delegate gives no controller to present from.
    bool presentPreviewAnimated(bool animated);
    void dismissPreviewAnimated(bool animated);
    // False when no other application can open the file (the test hook).
    bool presentOpenInMenuFromRect(CGRect rect, UIView* view, bool animated);
    void dismissMenuAnimated(bool animated);
    bool isPreviewing() const { return preview_ != nullptr; }
    bool isMenuShown() const { return menuShown_; }
    std::shared_ptr<UIViewController> previewController() const { return preview_; }

    // Test hooks.
    static void setOpenInApplications(std::vector<std::string> applications);
    void chooseApplicationForTest(const std::string& application);

  private:
    std::weak_ptr<UIDocumentInteractionControllerDelegate> delegate_;
    std::string url_, uti_;
    std::shared_ptr<UIViewController> preview_;
    bool menuShown_ = false;
};
