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
//
// The application sees the bridge as an FZPlayerBridge; this class and the
// player library under it (FFmpeg) are built into a library of their own,
// installed by the program at start (installLibrary()).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "player/FZPlayerBridge.h"
#include "player/audio_service.h"
#include "player/video_render.h"
#include "qiv_api.h"

class NSTimer;
class videoView;

// Copies text into a field of `size` bytes: at most size - 1 bytes, cut at a
// UTF-8 character boundary (never inside a character), NUL-terminated and
// zero-padded. Answers the bytes copied.
size_t fz_copy_utf8_bounded(char* field, size_t size, const std::string& text);

class FZModularPlayer : public FZPlayerBridge, public std::enable_shared_from_this<FZModularPlayer> {
  public:
    // init: fields cleared (handle -1), then qivInit.
    static std::shared_ptr<FZModularPlayer> create();
    ~FZModularPlayer() override;
    // Installs the player library table of these bridges for the process
    // (FZPlayerBridge::create() then makes one). At start, before the
    // application or any video view runs.
    static void installLibrary();
    FZModularPlayer(const FZModularPlayer&) = delete;
    FZModularPlayer& operator=(const FZModularPlayer&) = delete;

    // The library once per process (work folder "<caches>/tmp/"), then the
    // video rendering flag on. 0.
    int32_t qivInit();
    int32_t qivUnInit();

    void setVideoRenderObject(const std::shared_ptr<videoView>& view) override;
    void playerSetObservation(const std::shared_ptr<QivModularPostToUIDelegate>& observer) override;  // nil ignored

    // Opening: a new instance with a fresh registration of all slots, then the
    // open. 0 posted, 1 bad handle, no memory or no instance.
    int32_t load(const std::string& url) override;
    int32_t loadAttachCookie(const std::string& url, const std::string& cookie) override;
    int32_t loadUseTaskId(int32_t task_id) override;

    // Commands: -1 while closing, else the library's status.
    int32_t play() override;
    int32_t pause() override;
    int32_t close() override;
    int32_t setSeek(int64_t seconds) override;

    // Getters: -1 while closing, else the library's status.
    int32_t getCurrentPos(int64_t* seconds) override;
    int32_t getTotalTime(int64_t* seconds) override;
    int32_t getBufferedPersent(int32_t* percent) override;
    int32_t getDownloadRate(int32_t* kilobytes_per_second) override;
    int32_t getMovieWidth(int32_t* width) override;
    int32_t getMovieHeight(int32_t* height) override;
    int32_t getCurPlayState(int32_t* state) override;
    int32_t getOldPlayState(int32_t* state) override;
    int32_t getBufferedSize(int64_t* seconds) override;
    int32_t getMovieIsDownloaded() override;
    // Not affected by closing.
    std::optional<std::string> GetVodServerHost() override;
    uint32_t vodTaskId() override;
    void getFLVKeyFramesAndSize(double** frames, uint32_t* size) override;
    int32_t getCurrentQivHandle() const override { return qivObjHandle; }
    // Video output.
    bool setVideoRect() override;
    int32_t setPlayerMovieMode(int32_t mode) override;
    int32_t getPlayerMovieMode() override;
    void setRenderEnable(bool enable) override;
    int32_t openHMDI() override;
    int32_t closeHMDI() override;
    bool externalScreenConnected() override;
    int32_t detectHmdi() override;
    int32_t clearVideoView() override;
    void setMovieLevel(int32_t level) override;

    // Sound.
    bool setAudioCodec() override;
    int32_t setVolume(float volume) override;
    int32_t getVolume(float* volume) override;
    int32_t setPlayEffect(const tagPlayEffect* effect) override;

    // Subtitles.
    int32_t loadSubtitleWithPath(const std::string& path) override;
    int32_t unloadSubtitle() override;
    void setSubtitleFontSize(int32_t size) override;
    int32_t getSubtitleFontSize() override;
    int32_t foundSubtitleFiles(int32_t value) override;
    int32_t getSubtitleInfo(subtitle_info_tag* info) override;
    int32_t getSubtitleExistType() override;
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
