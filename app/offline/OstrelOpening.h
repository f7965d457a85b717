// OstrelOpening: the steps the offline-space screen and a BitTorrent task's
// sub-file screen share when they open an offline file (cloud play of a
// video, any other file through the cache) or retrieve one to the phone: the
// checks before a request, the open overlay and its cancel box, the
// transcoding prompt, the handling of the open replies, the definition sheet
// and the retrieval reply's messages and flying icon. Each screen keeps its
// own state and requests; these only act on what they are given. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "ui/NSIndexPath.h"

class FZOstrelCellData;
class NSNotification;
class UIActionSheetDelegate;
class UIAlertViewDelegate;
class UITableView;
class UITapGestureRecognizer;
class UIView;
class UIViewController;

class OstrelOpening {
  public:
    // The open kinds, also the tags of the overlay and of its cancel box.
    static constexpr long kOpenBtTag = 112;
    static constexpr long kOpenVideoTag = 113;
    static constexpr long kOpenCacheTag = 114;
    // The transcoding prompt and the definition sheet.
    static constexpr long kTransWaitTag = 705;
    static constexpr long kDefinitionSheetTag = 1;

    // NO (and message 104) without network.
    static bool networkEnabled();
    // NO (and the protection alert) on mobile data with the protection on.
    static bool mobileDataAllowed();
    // Without a paid membership the used space may be at most 8 GiB to renew
    // or create a task; beyond that the member is told (the box's title
    // given) and NO is answered.
    static bool spaceAllowsWithTitle(const char* title);

    // The loading overlay with its text over the screen's navigation view
    // (the screen's own view when it has none); the tab bar stays usable.
    static void showLoading(UIViewController& screen, const char* text);
    static void hideLoading(UIViewController& screen);

    // How a file of the list opens: a finished video plays from the cloud, a
    // finished other file of at most 20 MiB opens through the cache. The
    // refusals show their message here (711 no type, 710 too large, 713 not
    // finished in the cloud); a failed file answers kNothing silently.
    enum class Open { kNothing, kVideo, kCache };
    static Open openKind(const FZOstrelCellData& file);

    // The open overlay "正在打开..." of the kind over the navigation view,
    // taking every touch and reporting taps to the given recognizer; the tab
    // bar is locked while it shows. Answers the overlay (nil without a view).
    static std::shared_ptr<UIView> showOpenOverlay(UIViewController& screen, long kind,
                                                   const std::shared_ptr<UITapGestureRecognizer>& tap);
    // Unlocks the tab bar and removes the overlay (nil afterwards).
    static void hideOpenOverlay(UIViewController& screen, std::shared_ptr<UIView>& overlay);
    // The cancel box "取消在线打开文件？" with the overlay's kind as its tag.
    static void showCancelMessageBox(const UIView& overlay, const std::shared_ptr<UIAlertViewDelegate>& delegate);
    // Dismisses the current box when it is a cancel box (112 to 114).
    static void dismissCancelMessageBox();
    // Cancels a cloud play (113) or a cache open (114) that the observer
    // waits for, ending its observation of the reply.
    static void cancelOpen(const void* observer, long kind);

    // The transcoding prompt (box 705) for a signed-in member; nothing else.
    static void showVideoTransWait(const std::shared_ptr<UIAlertViewDelegate>& delegate);
    // The cloud play's reply: YES on success; an error shows its message, or
    // calls transWait while the video is still being transcoded (1 or 2).
    static bool vodOpenSucceeded(const NSNotification& notification, const std::function<void()>& transWait);
    // Hands the play of FZPlayData to the file-open screen; the observer
    // learns the player's close through played (once per play).
    static void playVideo(const void* observer, const std::function<void(const NSNotification&)>& played);
    // The player closed: records the position reached, in whole seconds.
    static void recordPlayEnd(const void* observer);
    // The cache open's reply: YES on success; a cancellation shows nothing,
    // any other error message 709.
    static bool cacheOpenSucceeded(const NSNotification& notification);
    // Opens the file just streamed into the cache with the file-open screen.
    static void openCachedFile(UIViewController& screen, const FZOstrelCellData& file);

    // The definition sheet (tag 1) for the file: each transcode with an
    // address and a size, the untranscoded file when it has an address, then
    // "取消".
    static void showDefinitionSelection(const FZOstrelCellData* file,
                                        const std::shared_ptr<UIActionSheetDelegate>& delegate, UIView* fallback);
    // The address of the sheet's button title: a transcode's when it has
    // one, else the untranscoded file's.
    static std::string definitionAddress(const FZOstrelCellData& file, const std::string& title);
    // The message of a retrieval's error code.
    static void showRetrievalError(int64_t code);
    // Flies a copy of the row's file-type icon onto the local tab.
    static void flyIconOfRow(UITableView& table, const NSIndexPath& row);
};
