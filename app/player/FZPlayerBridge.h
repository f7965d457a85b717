// The player bridge as the application sees it: the commands and getters
// that the player logic, the volume control and the player screens call.
// The bridge that does the work (FZModularPlayer, on the player library and
// FFmpeg) lives in a library of its own, which only the program, the tools
// that play and the player tests link; it is reached through the player
// library table that such a program installs at start
// (FZModularPlayer::installLibrary()). Without a table the application makes
// no bridge: the player logic then plays nothing and everything else works
// as before.
//
// Commands and getters run on the main thread; the table's functions may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "qiv_api.h"

class videoView;

// The observer of the bridge's results: every method is optional (the default
// does nothing). Each gets the result code. Main thread.
class QivModularPostToUIDelegate {
  public:
    virtual ~QivModularPostToUIDelegate() = default;
    virtual void rspLoadResult(int64_t code) { (void)code; }
    virtual void rspPlayResult(int64_t code) { (void)code; }
    virtual void rspPauseResult(int64_t code) { (void)code; }
    virtual void rspSeekResult(int64_t code) { (void)code; }
    virtual void rspStopResult(int64_t code) { (void)code; }
    virtual void rspCloseResult(int64_t code) { (void)code; }
    virtual void rspEOFResult(int64_t code) { (void)code; }
    virtual void rspPlayerBufferringState(int64_t code) { (void)code; }
};

// The user-defaults key of the subtitle font size.
inline constexpr const char* kPlayerSubtitleFontSizeKey = "playerSubtitleFontSize";

class FZPlayerBridge;

// The player library behind the bridges: a new bridge and the library's
// process-wide settings. Every entry is set.
struct FZPlayerLibrary {
    std::shared_ptr<FZPlayerBridge> (*createBridge)();
    // The refusal of AC-3, E-AC-3 and MLP sound (kept across playbacks).
    void (*setRefusedAudioCodecs)(bool refuse);
    bool (*refusedAudioCodecs)();
    // The pixel format of the pictures the library hands to the video view
    // (VIDEO_PIX_FMT_* of video_render.h).
    int32_t (*outputPixelFormat)();
};

class FZPlayerBridge {
  public:
    virtual ~FZPlayerBridge() = default;

    // The table of the process (null: none). The table must outlive every
    // caller; installing null takes it away.
    static void installLibrary(const FZPlayerLibrary* library);
    static const FZPlayerLibrary* installedLibrary();
    // A new bridge of the installed library; null when none is installed.
    static std::shared_ptr<FZPlayerBridge> create();
    // The installed library's settings: without a library the refusal is
    // ignored (and answered false) and the pixel format is 0.
    static void setRefusedAudioCodecs(bool refuse);
    static bool refusedAudioCodecs();
    static int32_t outputPixelFormat();

    virtual void setVideoRenderObject(const std::shared_ptr<videoView>& view) = 0;
    virtual void playerSetObservation(const std::shared_ptr<QivModularPostToUIDelegate>& observer) = 0;

    // Opening: 0 posted, else the library's status.
    virtual int32_t load(const std::string& url) = 0;
    virtual int32_t loadAttachCookie(const std::string& url, const std::string& cookie) = 0;
    virtual int32_t loadUseTaskId(int32_t task_id) = 0;

    // Commands: -1 while closing, else the library's status.
    virtual int32_t play() = 0;
    virtual int32_t pause() = 0;
    virtual int32_t close() = 0;
    virtual int32_t setSeek(int64_t seconds) = 0;

    // Getters: -1 while closing, else the library's status.
    virtual int32_t getCurrentPos(int64_t* seconds) = 0;
    virtual int32_t getTotalTime(int64_t* seconds) = 0;
    virtual int32_t getBufferedPersent(int32_t* percent) = 0;
    virtual int32_t getDownloadRate(int32_t* kilobytes_per_second) = 0;
    virtual int32_t getMovieWidth(int32_t* width) = 0;
    virtual int32_t getMovieHeight(int32_t* height) = 0;
    virtual int32_t getCurPlayState(int32_t* state) = 0;
    virtual int32_t getOldPlayState(int32_t* state) = 0;
    virtual int32_t getBufferedSize(int64_t* seconds) = 0;
    virtual int32_t getMovieIsDownloaded() = 0;
    // Not affected by closing.
    virtual std::optional<std::string> GetVodServerHost() = 0;
    virtual uint32_t vodTaskId() = 0;
    virtual void getFLVKeyFramesAndSize(double** frames, uint32_t* size) = 0;
    virtual int32_t getCurrentQivHandle() const = 0;

    // Video output.
    virtual bool setVideoRect() = 0;
    virtual int32_t setPlayerMovieMode(int32_t mode) = 0;
    virtual int32_t getPlayerMovieMode() = 0;
    virtual void setRenderEnable(bool enable) = 0;
    virtual int32_t openHMDI() = 0;
    virtual int32_t closeHMDI() = 0;
    virtual bool externalScreenConnected() = 0;
    virtual int32_t detectHmdi() = 0;
    virtual int32_t clearVideoView() = 0;
    virtual void setMovieLevel(int32_t level) = 0;

    // Sound.
    virtual bool setAudioCodec() = 0;
    virtual int32_t setVolume(float volume) = 0;
    virtual int32_t getVolume(float* volume) = 0;
    virtual int32_t setPlayEffect(const tagPlayEffect* effect) = 0;

    // Subtitles.
    virtual int32_t loadSubtitleWithPath(const std::string& path) = 0;
    virtual int32_t unloadSubtitle() = 0;
    virtual void setSubtitleFontSize(int32_t size) = 0;
    virtual int32_t getSubtitleFontSize() = 0;
    virtual int32_t foundSubtitleFiles(int32_t value) = 0;
    virtual int32_t getSubtitleInfo(subtitle_info_tag* info) = 0;
    virtual int32_t getSubtitleExistType() = 0;

  protected:
    FZPlayerBridge() = default;
    FZPlayerBridge(const FZPlayerBridge&) = delete;
    FZPlayerBridge& operator=(const FZPlayerBridge&) = delete;
};
