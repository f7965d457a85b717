// FileOpenViewController: the one place where a file on this machine is
// opened, by its file-type code: the document preview (text, PDF and office
// files; a text file is previewed from a UTF-16 copy in the caches folder,
// the member's file is never rewritten), the web screen (pictures), the own
// player screen (videos), the movie player (".mp3") or the open-in menu (the
// rest of the codes 0 to 20). Codes above 20 open nothing. A cloud video,
// described by the shared play data, goes to the own player screen when the
// member is signed in. The outcome is posted as "notifiyUIOpenFileFinished:"
// (nil: shown in the application; -22: the preview refused the file; -23:
// handed to the open-in menu); the web screen and the movie player post
// nothing. Everything is presented from the root tab controller (a cloud
// video from the parent screen when one is named). QuickLookController is the
// preview and open-in companion, also used alone by the local screen's
// open-with button. Main thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/ns_error.h"
#include "ui/CGGeometry.h"
#include "ui/MPMoviePlayerViewController.h"
#include "ui/UIDocumentInteractionController.h"
#include "ui/UIViewController.h"

class NSNotification;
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
    ~FileOpenViewController() override;

    std::string strFileName;
    uint64_t ullFileSize = 0;
    int enumFileType = 999;
    CGRect rectOptionsView{};
    std::weak_ptr<UIView> optionsSuperview;
    std::string strCookies;
    std::shared_ptr<QuickLookController> quickLook;

    void fileOpenWithStrURL(const std::string& path, int fileType, int64_t startTime);
    // A cloud video: the player screen plays what the shared play data names
    // (the URLs and start time are the caller's copies of it).
    void vodPlayWithStrURL(const std::string& normalURL, const std::string& highURL, int64_t startTime);
    virtual void vodPlayWithStrURL(const std::string& normalURL, const std::string& highURL, int64_t startTime,
                                   const std::shared_ptr<UIViewController>& parentVC);
    void clearProperty();
    // The movie player of the last ".mp3" while it is shown.
    const std::shared_ptr<MPMoviePlayerViewController>& mp3Player() const { return mp3Player_; }

    void quickLookDidFinishedOpenFile(QuickLookController*) override;
    void quickLookDidFailedOpenFile(QuickLookController*, const std::shared_ptr<NSError>& error) override;

    // The controller everything is presented from (rootVC of the UI coordinator).
    static std::shared_ptr<UIViewController> rootController();

  private:
    void postOpenFinished(const std::shared_ptr<NSError>& error);
    void vizzelPlayer();
    void vizzelPlayerWithStrURL(const std::shared_ptr<UIViewController>& parentVC);
    void webViewWithFilePath(const std::string& path);
    void handleMP3WithFilePath(const std::string& path);
    void playMP3Finished(const NSNotification& notification);
    static void report(int64_t event);

    std::shared_ptr<MPMoviePlayerViewController> mp3Player_;
};
