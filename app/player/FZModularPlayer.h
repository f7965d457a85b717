// The player bridge: the one object through which the application drives the
// player library. It owns the library instance of the video being played,
// registers the library's callback tables on every new instance, and turns
// what the library reports on its own threads into messages to one observer
// on the main thread (never waiting for them). Pictures and sound go to the
// video view and the audio output directly on the library's threads.
//
// The observer and the video view are held weakly: a result that arrives
// after they have gone is dropped. From an open until the close result (the
// library's last call for an instance) the bridge keeps itself alive, since
// the library holds it only as the user data of its slots.
//
// Commands and getters run on the main thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "player/audio_service.h"
#include "player/video_render.h"
#include "qiv_api.h"

class NSTimer;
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

// Copies text into a field of `size` bytes: at most size - 1 bytes, cut at a
// UTF-8 character boundary (never inside a character), NUL-terminated and
// zero-padded. Answers the bytes copied.
size_t fz_copy_utf8_bounded(char* field, size_t size, const std::string& text);

class FZModularPlayer : public std::enable_shared_from_this<FZModularPlayer> {
  public:
    // init: fields cleared (handle -1), then qivInit.
    static std::shared_ptr<FZModularPlayer> create();
    ~FZModularPlayer();
    FZModularPlayer(const FZModularPlayer&) = delete;
    FZModularPlayer& operator=(const FZModularPlayer&) = delete;

    // The library once per process (work folder "<caches>/tmp/"), then the
    // video rendering flag on. 0.
    int32_t qivInit();
    int32_t qivUnInit();

    void setVideoRenderObject(const std::shared_ptr<videoView>& view);
    void playerSetObservation(const std::shared_ptr<QivModularPostToUIDelegate>& observer);  // nil ignored

    // Opening: a new instance with a fresh registration of all slots, then the
    // open. 0 posted, 1 bad handle, no memory or no instance.
    int32_t load(const std::string& url);
    int32_t loadAttachCookie(const std::string& url, const std::string& cookie);
    int32_t loadUseTaskId(int32_t task_id);

    // Commands: -1 while closing, else the library's status.
    int32_t play();
    int32_t pause();
    int32_t close();
    int32_t setSeek(int64_t seconds);

    // Getters: -1 while closing, else the library's status.
    int32_t getCurrentPos(int64_t* seconds);
    int32_t getTotalTime(int64_t* seconds);
    int32_t getBufferedPersent(int32_t* percent);
    int32_t getDownloadRate(int32_t* kilobytes_per_second);
    int32_t getMovieWidth(int32_t* width);
    int32_t getMovieHeight(int32_t* height);
    int32_t getCurPlayState(int32_t* state);
    int32_t getOldPlayState(int32_t* state);
    int32_t getBufferedSize(int64_t* seconds);
    int32_t getMovieIsDownloaded();
    // Not affected by closing.
    std::optional<std::string> GetVodServerHost();
    uint32_t vodTaskId();
    void getFLVKeyFramesAndSize(double** frames, uint32_t* size);
    int32_t getCurrentQivHandle() const { return qivObjHandle; }
    // Video output.
    bool setVideoRect();
    int32_t setPlayerMovieMode(int32_t mode);
    int32_t getPlayerMovieMode();
    void setRenderEnable(bool enable);
    int32_t openHMDI();
    int32_t closeHMDI();
    bool externalScreenConnected();
    int32_t detectHmdi();
    int32_t clearVideoView();
    void setMovieLevel(int32_t level);

    // Sound.
    bool setAudioCodec();
    int32_t setVolume(float volume);
    int32_t getVolume(float* volume);
    int32_t setPlayEffect(const tagPlayEffect* effect);

    // Subtitles.
    int32_t loadSubtitleWithPath(const std::string& path);
    int32_t unloadSubtitle();
    void setSubtitleFontSize(int32_t size);
    int32_t getSubtitleFontSize();
    int32_t foundSubtitleFiles(int32_t value);
    int32_t getSubtitleInfo(subtitle_info_tag* info);
    int32_t getSubtitleExistType();
    void setSubtitleTextAttribute(int32_t handle, subtitle_info_tag* info);
    void rspSubtitleLoadStartTimer();
    void handleSubtitleTimerProc();

    // State (read by tests and the player logic).
    int32_t qivObjHandle = -1;
    AUDIO_SERVICE* audioService = nullptr;  // audio render thread
    std::atomic<bool> playerClosing{false};
    std::atomic<bool> haveGetVideoFrame{false};
    std::atomic<bool> firstOpenSubtitleMark{false};
    subtitle_info_tag subtitle_info{};
    std::atomic<subtitle_match_context_tag*> subtitleContext{nullptr};
    std::shared_ptr<NSTimer> subTitleTimer;
    double* flv_key_frames = nullptr;
    uint32_t flv_key_frame_cnt = 0;
    // The subtitle tick is held while paused.
    bool subtitleTimerHeld = false;

    // Library callbacks (user data: the bridge).
    template <int32_t Slot>
    static void onEvent(void* user, int32_t handle, int32_t code);
    static void onStatus(void* user, int32_t handle, int32_t code);
    template <int32_t Slot>
    static void onRender(void* user, void* record, float volume);
    static void onSubtitle(void* user, int32_t handle, void* result);
    static void onSubtitleLoadStart(void* user, int32_t handle, void* result);
    static void onSubtitleStop(void* user, int32_t handle, void* result);

  private:
    FZModularPlayer() = default;
    int32_t beginOpen();
    void registerCallbacks(int32_t handle);
    void postResult(void (QivModularPostToUIDelegate::*method)(int64_t), int64_t code);
    void openResult(int32_t code);
    void closeResult(int32_t handle, int32_t code);
    void videoFrame(const tagVideoFrame* frame);
    void audioOpen(int32_t* ok);
    void audioRequest(int32_t slot, tagAudioRenderInfo* info);
    std::shared_ptr<videoView> view() const;
    std::shared_ptr<QivModularPostToUIDelegate> observer() const;
    void stopSubtitleTimer();

    mutable std::mutex refs_mutex_;  // the two weak references
    std::weak_ptr<videoView> videoRenderObjHandle_;
    std::weak_ptr<QivModularPostToUIDelegate> playerObserver_;
    std::mutex keep_mutex_;
    std::shared_ptr<FZModularPlayer> keepAlive_;  // from an open to its close result
};
