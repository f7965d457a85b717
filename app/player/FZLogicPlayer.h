// FZLogicPlayer: plays the video that the opening screens described in the
// shared play data through the player bridge. It makes (through the player
// library table installed at start; none, nothing plays) and drops the bridge
// (held by the modular manager), chooses the address, positions and starts
// the video when it is open, runs the position (1.0 s), buffering (1.0 s)
// and download-rate (0.5 s) timers that feed the player screens, switches
// definition by closing and reopening another address on the same bridge,
// downloads and loads subtitles, and answers every result with a reply
// notification ("FZNimbera" parameter: nil or an error whose code is the
// player library's).
//
// Everything runs on the main thread, except the subtitle downloads, which
// do only the HTTP exchange and the file write on a thread of their own and
// hand their outcome back to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/notification_center.h"
#include "platform/ns_error.h"
#include "platform/ns_object.h"
#include "player/FZPlayerBridge.h"

class FZLogicPlayerStatistics;
class FZLogicReport;
class FZLogicVod;
class FZModularManager;
class FZPlayDataSubTitle;
class NSTimer;
class videoView;

// Reply notifications.
inline constexpr const char* kFZNotificationPlayerLoad = "rspPlayerLoad:";
inline constexpr const char* kFZNotificationPlayerPlay = "rspPlayerPlay";
inline constexpr const char* kFZNotificationPlayerPause = "rspPlayerPause:";
inline constexpr const char* kFZNotificationPlayerSeek = "rspPlayerSeek:";
inline constexpr const char* kFZNotificationPlayerSwitch = "rspPlayerSwitch:";
inline constexpr const char* kFZNotificationPlayerClose = "rspPlayerClose:";
inline constexpr const char* kFZNotificationDownloadSubTileFile = "rspDownloadSubTileFile:";

// Error domains of the player's results (code: the player library's).
inline constexpr const char* kPlayerLoadErrorDomain = "playerLoadError";
inline constexpr const char* kPlayerPlayErrorDomain = "playerPlayError";
inline constexpr const char* kPlayerSeekErrorDomain = "playerSeekError";
inline constexpr const char* kPlayerCloseErrorDomain = "playerCloseError";

// The screens' feeds; every method is optional.
class PlayerShowCurrentPosDelegate {
  public:
    virtual ~PlayerShowCurrentPosDelegate() = default;
    virtual void showCurrentPos(float seconds) { (void)seconds; }
};
class PlayerShowDownLoadRateDelegate {
  public:
    virtual ~PlayerShowDownLoadRateDelegate() = default;
    virtual void showDownLoadRate(float kilobytesPerSecond) { (void)kilobytesPerSecond; }
};
class PlayerBufferPercentDelegate {
  public:
    virtual ~PlayerBufferPercentDelegate() = default;
    virtual void showBufferPercent(int percent) { (void)percent; }
    virtual void bufferStart() {}
    virtual void bufferFinsih() {}
};

class FZLogicPlayer : public NSObject, public QivModularPostToUIDelegate {
  public:
    static constexpr double kCurrentPosInterval = 1.0;
    static constexpr double kBufferPercentInterval = 1.0;
    static constexpr double kDownLoadRateInterval = 0.5;
    // A subtitle reloaded after a definition switch waits this long.
    static constexpr double kSubtitleReloadDelay = 2.0;
    // The largest subtitle body accepted, in bytes.
    static constexpr size_t kMaxSubtitleBytes = 8u << 20;

    // Observes the external screen and the application's foreground and
    // background from creation on.
    FZLogicPlayer();
    ~FZLogicPlayer() override;

    // ------------------------------------------------ screens' operations --
    void loadPlayerModular();
    void setVideoRender(const std::shared_ptr<videoView>& view);
    void loadLocalUrl();
    void loadCurrentUrl();
    void play();
    void pause();
    void close();
    void seek(float seconds);
    void setPanSeek(float seconds);
    void setRenderEnabled(bool enabled);
    void setVideoAlignmode(int mode);
    int videoAlignmode();
    void setMovieDefinition(int definition);
    void setSubtitleFontSize(int size);
    void downloadSubTitleFileAtIndex(uint32_t index);
    void UnLoadSubtitle();
    // The path of the first subtitle in state 2; nullopt when none.
    std::optional<std::string> currentSubtitlePath();
    int getIScreenSnptIndexBySliberValue(float seconds);
    // The player library's refusal of AC-3, E-AC-3 and MLP sound, for the
    // process (kept across playbacks).
    static void setDisableDolby(bool disable);
    static bool disableDolby();

    void setShowCurrentPosDelegate(const std::shared_ptr<PlayerShowCurrentPosDelegate>& d) {
        showCurrentPosDelegate = d;
    }
    void setShowDownLoadRateDelegate(const std::shared_ptr<PlayerShowDownLoadRateDelegate>& d) {
        showDownLoadRateDelegate = d;
    }
    void setBufferPercentDelegate(const std::shared_ptr<PlayerBufferPercentDelegate>& d) { bufferPercentDelegate = d; }

    // ------------------------------------------------------------- timers --
    void startAllTimer();
    void pauseAllTimer();
    void reclokAllTimer();
    void closeAllTimer();
    void getCurrentPos();
    void getDownLoadRate();
    void getBufferPercent();

    // ----------------------------------------------------- bridge results --
    void rspLoadResult(int64_t code) override;
    void rspPlayResult(int64_t code) override;
    void rspPauseResult(int64_t code) override;
    void rspSeekResult(int64_t code) override;
    void rspCloseResult(int64_t code) override;
    void rspPlayerBufferringState(int64_t code) override;

    // Drops the bridge (closing the external screen output first when one
    // has been connected).
    void unLoadPlayerModular();

    // ------------------------------------------------------------- state --
    std::weak_ptr<PlayerShowCurrentPosDelegate> showCurrentPosDelegate;
    std::weak_ptr<PlayerShowDownLoadRateDelegate> showDownLoadRateDelegate;
    std::weak_ptr<PlayerBufferPercentDelegate> bufferPercentDelegate;
    std::shared_ptr<NSTimer> currentPosTimer;
    std::shared_ptr<NSTimer> downLoadRateTimer;
    std::shared_ptr<NSTimer> bufferPercentTimer;
    bool switchFlag = false;
    bool bScreenConnect = false;

    // Collaborators, by default those of the logic centre (tests hand in
    // their own).
    void setPlayerStatistics(std::shared_ptr<FZLogicPlayerStatistics> v) { statistics_ = std::move(v); }
    void setVodLogic(std::shared_ptr<FZLogicVod> v) { vod_ = std::move(v); }
    void setReportLogic(std::shared_ptr<FZLogicReport> v) { report_ = std::move(v); }

    // The bridge of the modular manager (null when none).
    std::shared_ptr<FZPlayerBridge> playerModular() const;
    // Subtitle downloads still running (tests).
    int runningSubtitleDownloads() const { return running_->load(); }

    // Where a subtitle named `name` is written inside `folder`: the last
    // path component of the name, refused (nullopt) when it is empty, "."
    // or "..", or when the resolved path would lie outside the folder.
    static std::optional<std::string> subtitleFilePath(const std::string& folder, const std::string& name);

  private:
    std::shared_ptr<FZModularManager> modularManager() const;
    std::shared_ptr<FZLogicPlayerStatistics> statistics() const;
    std::shared_ptr<FZLogicVod> vod() const;
    std::shared_ptr<FZLogicReport> report() const;
    std::shared_ptr<NSTimer> makeTimer(double interval, void (FZLogicPlayer::*tick)());
    void post(const char* name, const std::shared_ptr<NSError>& error);
    void subtitleDownloaded(uint32_t index, std::shared_ptr<FZPlayDataSubTitle> entry, std::string path,
                            std::shared_ptr<NSError> error);
    void applicationWillEnterForeground(const NSNotification& n);
    void applicationDidEnterBackground(const NSNotification& n);

    std::shared_ptr<FZLogicPlayerStatistics> statistics_;
    std::shared_ptr<FZLogicVod> vod_;
    std::shared_ptr<FZLogicReport> report_;
    std::shared_ptr<FZModularManager> ownManager_;  // when the support core has none
    std::shared_ptr<NSTimer> subtitleReloadTimer_;
    std::shared_ptr<std::atomic<int>> running_ = std::make_shared<std::atomic<int>>(0);
};
