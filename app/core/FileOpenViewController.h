// FileOpenViewController: the one place where a file on this machine is
// opened, by its file-type code: the document preview (text, PDF and office
// files; a text file is previewed from a UTF-16 copy in the caches folder,
// the member's file is never rewritten), the web screen (pictures), the own
// player screen (videos) or the open-in menu (the rest of the codes 0 to 20).
// Codes above 20 open nothing. The outcome is posted as
// "notifiyUIOpenFileFinished:" (nil: shown in the application; -22: the
// preview refused the file; -23: handed to the open-in menu). Everything is
// presented from the root tab controller. QuickLookController is the
// preview and open-in companion, also used alone by the local screen's
// open-with button. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ns_error.h"
#include "ui/CGGeometry.h"
#include "ui/UIDocumentInteractionController.h"
#include "ui/UIViewController.h"

class QuickLookController;

inline constexpr const char* kFZNotificationOpenFileFinished = "notifiyUIOpenFileFinished:";

class QuickLookControllerDelegate {
  public:
    virtual ~QuickLookControllerDelegate() = default;
    virtual void quickLookDidFinishedOpenFile(QuickLookController*) {}
    virtual void quickLookDidFailedOpenFile(QuickLookController*, const std::shared_ptr<NSError>&) {}
};

class QuickLookController : public NSObject, public UIDocumentInteractionControllerDelegate {
  public:
    // Shows the file in the preview (a text file from its UTF-16 copy).
    void previewWithPath(const std::string& path, const std::string& fileName,
                         const std::shared_ptr<UIViewController>& presenting);
    // The open-in menu; true when some application can take the file
    // (otherwise message 1101). Either way the delegate hears -23.
    bool presentOptionsWithPath(const std::string& path, CGRect rect, UIView* view);
    // The path to preview for a text file: a UTF-16 copy with a byte-order
    // mark in the caches folder, made once per content; the path itself when
    // nothing decodes the file or it cannot be read.
    static std::string transcodingForFilePath(const std::string& path);
    void setupDocumentControllerWithURL(const std::string& url);

    std::optional<std::shared_ptr<UIViewController>> documentInteractionControllerViewControllerForPreview(
        UIDocumentInteractionController* controller) override;

    std::shared_ptr<UIDocumentInteractionController> documentController;
    std::string fileUrl;
    std::string fileName;
    std::weak_ptr<UIViewController> presentedViewController;
    // Weak: the file-open screen owns its companion for its whole life.
    std::weak_ptr<QuickLookControllerDelegate> delegate;
};

class FileOpenViewController : public UIViewController, public QuickLookControllerDelegate {
  public:
    FileOpenViewController();

    std::string strFileName;
    uint64_t ullFileSize = 0;
    int enumFileType = 999;
    CGRect rectOptionsView{};
    std::weak_ptr<UIView> optionsSuperview;
    std::string strCookies;
    std::shared_ptr<QuickLookController> quickLook;

    void fileOpenWithStrURL(const std::string& path, int fileType, int64_t startTime);
    // Plays the cloud video of the shared play data in the player screen,
    // presented from the parent (rootVC when null); nothing while signed out.
    // The addresses and the start time are the caller's copies of the play
    // data, which the player reads itself.
    virtual void vodPlayWithStrURL(const std::string& normalUrl, const std::string& highUrl, int64_t startTime,
                                   const std::shared_ptr<UIViewController>& parentVC = nullptr);
    void clearProperty();

    void quickLookDidFinishedOpenFile(QuickLookController*) override;
    void quickLookDidFailedOpenFile(QuickLookController*, const std::shared_ptr<NSError>& error) override;

    // The controller everything is presented from (rootVC of the UI coordinator).
    static std::shared_ptr<UIViewController> rootController();

  private:
    void postOpenFinished(const std::shared_ptr<NSError>& error);
    void vizzelPlayer();
    void webViewWithFilePath(const std::string& path);
};
