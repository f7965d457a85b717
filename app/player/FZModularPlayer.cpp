/*
 * Drives one playback instance of the qiv library and joins it to the video view, the audio
 * service, the subtitles and an observer on the main thread. Opening creates an instance,
 * registers callbacks with this object as raw user data and then starts the load; results come
 * back through those callbacks and are posted to the main thread. From an open until the close
 * event the object holds a reference to itself, so the raw pointer stays valid. The closing flag
 * turns most commands and getters away between close and the next open. Subtitles are polled by a
 * timer that the library's load-start and stop events start and end.
 */
#include "player/FZModularPlayer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "core/FZOzr.h"
#include "ozr_api.h"
#include "platform/device_facts.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "player/videoView.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {

// Process-wide, since the library is initialised once for all players; the mutex makes a second
// creator wait until that is finished.
std::atomic<bool> g_qiv_initialised{false};
std::mutex g_qiv_init_mutex;

// The open result waits on this while video rendering is off; switching
// rendering on and closing wake it.
std::mutex g_render_mutex;
std::condition_variable g_render_cv;

void wake_render_waiters() {
    // Callers change the rendering or closing state first and call this afterwards. Taking the
    // mutex means a waiter has either not yet tested the state, and will see the new value, or is
    // already waiting and gets the notification.
    std::lock_guard<std::mutex> lock(g_render_mutex);
    g_render_cv.notify_all();
}

// In seconds, so subtitles are polled five times a second.
constexpr double kSubtitleTick = 0.2;

}  // namespace

size_t fz_copy_utf8_bounded(char* field, size_t size, const std::string& text) {
    if (field == nullptr || size == 0) {
        return 0;
    }
    // One byte is kept for the terminator. With size 5 and the five bytes 61 C3 A9 C3 A9, n starts
    // at 4, where text[4] is a continuation byte; it steps back to 3, the start of the second
    // two-byte character, and three bytes are copied.
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n < text.size()) {
        // Step back over continuation bytes to the start of the character
        // that does not fit whole.
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    std::memcpy(field, text.data(), n);
    // Since n is at most size - 1, at least one zero follows the text, and no stale bytes remain
    // in the field.
    std::memset(field + n, 0, size - n);
    return n;
}

// ------------------------------------------------------------ construction --

std::shared_ptr<FZModularPlayer> FZModularPlayer::create() {
    std::shared_ptr<FZModularPlayer> self(new FZModularPlayer());
    self->qivInit();
    return self;
}

namespace {

std::shared_ptr<FZPlayerBridge> createModularPlayer() { return FZModularPlayer::create(); }

void setRefusedAudioCodecs(bool refuse) { qiv_set_refused_audio_codecs(refuse ? 1 : 0); }

bool refusedAudioCodecs() { return qiv_get_refused_audio_codecs() != 0; }

int32_t outputPixelFormat() {
    int32_t format = 0;
    qiv_get_output_pix_fmt(&format);
    return format;
}

// The bridge is given the address of this table, which has static storage and so stays valid after
// installLibrary returns.
constexpr FZPlayerLibrary kModularPlayerLibrary = {
    &createModularPlayer,
    &setRefusedAudioCodecs,
    &refusedAudioCodecs,
    &outputPixelFormat,
};

}  // namespace

void FZModularPlayer::installLibrary() { FZPlayerBridge::installLibrary(&kModularPlayerLibrary); }

FZModularPlayer::~FZModularPlayer() {
    // The timer's block holds a weak reference, so the object can go while its timer is still
    // scheduled; invalidating stops a timer that would tick for nobody.
    if (subTitleTimer) {
        subTitleTimer->invalidate();
    }
}

int32_t FZModularPlayer::qivInit() {
    {
        std::lock_guard<std::mutex> lock(g_qiv_init_mutex);
        if (!g_qiv_initialised.load()) {
            const std::string folder = device_facts_caches_path() + "/tmp/";
            // A failure to create the folder is put into ec instead of being thrown, and
            // initialisation goes on with the same path.
            std::error_code ec;
            std::filesystem::create_directories(folder, ec);
            qiv_init(folder.c_str());
            g_qiv_initialised.store(true);
        }
    }
    // Outside the once-only part: creating a player switches video rendering on again, even if it
    // was switched off for an earlier one.
    qiv_init_video_rendering(1);
    return 0;
}

int32_t FZModularPlayer::qivUnInit() { return qiv_uninit(); }

void FZModularPlayer::setVideoRenderObject(const std::shared_ptr<videoView>& view) {
    std::lock_guard<std::mutex> lock(refs_mutex_);
    videoRenderObjHandle_ = view;
}

void FZModularPlayer::playerSetObservation(const std::shared_ptr<QivModularPostToUIDelegate>& observer) {
    // A null observer is ignored and the previous one stays, unlike setVideoRenderObject, where
    // null clears the view.
    if (!observer) {
        return;
    }
    std::lock_guard<std::mutex> lock(refs_mutex_);
    playerObserver_ = observer;
}

std::shared_ptr<videoView> FZModularPlayer::view() const {
    // The lock covers just the promotion to a strong reference. Callers keep the result in a
    // local, so the view cannot be destroyed in the middle of a render call, whichever thread
    // makes it.
    std::lock_guard<std::mutex> lock(refs_mutex_);
    return videoRenderObjHandle_.lock();
}

std::shared_ptr<QivModularPostToUIDelegate> FZModularPlayer::observer() const {
    std::lock_guard<std::mutex> lock(refs_mutex_);
    return playerObserver_.lock();
}

// ----------------------------------------------------------------- opening --

int32_t FZModularPlayer::beginOpen() {
    // Both flags are reset before the instance exists: commands are accepted again, and an empty
    // frame cannot refresh a picture left from the previous movie.
    playerClosing.store(false);
    haveGetVideoFrame.store(false);
    int32_t handle = 0;
    if (qiv_create_instance(&handle) != QIV_OK) {
        return QIV_ERR_BAD;
    }
    qivObjHandle = handle;
    {
        std::lock_guard<std::mutex> lock(keep_mutex_);
        // The library will hold this object as a plain pointer. The reference to itself, set
        // before the callbacks are registered, keeps it alive until closeResult takes the
        // reference out, even if the owner lets go earlier.
        keepAlive_ = shared_from_this();
    }
    registerCallbacks(handle);
    return QIV_OK;
}

// Called before the open request, so that no event of the load can arrive without a callback. The
// event and render callbacks are template instances, one function for each slot, because their
// arguments do not say which slot was called.
void FZModularPlayer::registerCallbacks(int32_t handle) {
    qiv_set_event_callback(handle, QIV_EVT_OPEN, &onEvent<QIV_EVT_OPEN>, this);
    qiv_set_event_callback(handle, QIV_EVT_CLOSE, &onEvent<QIV_EVT_CLOSE>, this);
    qiv_set_event_callback(handle, QIV_EVT_PLAY, &onEvent<QIV_EVT_PLAY>, this);
    qiv_set_event_callback(handle, QIV_EVT_PAUSE, &onEvent<QIV_EVT_PAUSE>, this);
    qiv_set_event_callback(handle, QIV_EVT_SEEK, &onEvent<QIV_EVT_SEEK>, this);
    qiv_set_event_callback(handle, QIV_EVT_STOP, &onEvent<QIV_EVT_STOP>, this);
    qiv_set_event_callback(handle, QIV_EVT_EOF, &onEvent<QIV_EVT_EOF>, this);
    qiv_set_status_callback(handle, &FZModularPlayer::onStatus, this);
    qiv_set_render_callback(handle, QIV_RDR_VIDEO_FRAME, &onRender<QIV_RDR_VIDEO_FRAME>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_OPEN, &onRender<QIV_RDR_AUDIO_OPEN>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_CLOSE, &onRender<QIV_RDR_AUDIO_CLOSE>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_WRITE, &onRender<QIV_RDR_AUDIO_WRITE>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_FLUSH, &onRender<QIV_RDR_AUDIO_FLUSH>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_RESUME, &onRender<QIV_RDR_AUDIO_RESUME>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_PAUSE, &onRender<QIV_RDR_AUDIO_PAUSE>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_GET_CLOCK, &onRender<QIV_RDR_AUDIO_GET_CLOCK>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_GET_QUEUED, &onRender<QIV_RDR_AUDIO_GET_QUEUED>, this);
    qiv_set_render_callback(handle, QIV_RDR_AUDIO_IS_FULL, &onRender<QIV_RDR_AUDIO_IS_FULL>, this);
    qiv_set_subtitle_callback(handle, QIV_SUB_EVT_FOUND, &FZModularPlayer::onSubtitle, this);
    qiv_set_subtitle_callback(handle, QIV_SUB_EVT_LOAD_START, &FZModularPlayer::onSubtitleLoadStart, this);
    qiv_set_subtitle_callback(handle, QIV_SUB_EVT_STOP, &FZModularPlayer::onSubtitleStop, this);
}

int32_t FZModularPlayer::load(const std::string& url) {
    if (beginOpen() != QIV_OK) {
        return QIV_ERR_BAD;
    }
    char field[QIV_URL_SIZE];
    // A URL too long for the field is cut at a character boundary rather than refused.
    fz_copy_utf8_bounded(field, sizeof field, url);
    return qiv_open(qivObjHandle, field);
}

int32_t FZModularPlayer::loadAttachCookie(const std::string& url, const std::string& cookie) {
    if (beginOpen() != QIV_OK) {
        return QIV_ERR_BAD;
    }
    // The request is filled by byte offsets, and what is not written stays zero. The alignment is
    // for the cast to tagLoadParam below; memcpy puts the integer in place without needing any.
    alignas(8) unsigned char request[QIV_LOAD_PARAM_SIZE] = {};
    fz_copy_utf8_bounded(reinterpret_cast<char*>(request + QIV_LOAD_OFF_URL), QIV_URL_SIZE, url);
    fz_copy_utf8_bounded(reinterpret_cast<char*>(request + QIV_LOAD_OFF_COOKIE), QIV_URL_SIZE, cookie);
    const int32_t use_cookie = 1;
    std::memcpy(request + QIV_LOAD_OFF_USE_COOKIE, &use_cookie, sizeof use_cookie);
    return qiv_open_request(qivObjHandle, reinterpret_cast<const tagLoadParam*>(request));
}

int32_t FZModularPlayer::loadUseTaskId(int32_t task_id) {
    if (beginOpen() != QIV_OK) {
        return QIV_ERR_BAD;
    }
    alignas(8) unsigned char request[QIV_LOAD_PARAM_SIZE] = {};
    // Just the task id is set; the URL, cookie and cookie flag of the request stay zero.
    std::memcpy(request + QIV_LOAD_OFF_TASK_ID, &task_id, sizeof task_id);
    return qiv_open_request(qivObjHandle, reinterpret_cast<const tagLoadParam*>(request));
}

// ---------------------------------------------------------------- commands --

int32_t FZModularPlayer::play() {
    if (playerClosing.load()) {
        return -1;
    }
    // Lets the subtitle ticks draw again after a pause.
    subtitleTimerHeld = false;
    return qiv_play(qivObjHandle);
}

int32_t FZModularPlayer::pause() {
    if (playerClosing.load()) {
        return -1;
    }
    // The timer is not stopped on pause; it goes on firing and its ticks return at once while
    // held. Without a timer there is nothing to hold.
    if (subTitleTimer) {
        subtitleTimerHeld = true;
    }
    return qiv_pause(qivObjHandle);
}

int32_t FZModularPlayer::close() {
    if (playerClosing.load()) {
        return -1;
    }
    // Set before the wake-up, because openResult tests this flag again when woken and would
    // otherwise go back to waiting. From here until the next open, a second close and the other
    // guarded calls return -1.
    playerClosing.store(true);
    wake_render_waiters();
    return qiv_close(qivObjHandle);
}

int32_t FZModularPlayer::setSeek(int64_t seconds) {
    if (playerClosing.load()) {
        return -1;
    }
    // The library's answer is not passed on: 0 means the request was made, and the outcome reaches
    // the observer later through rspSeekResult.
    qiv_seek(qivObjHandle, static_cast<int32_t>(seconds));
    return 0;
}

// ----------------------------------------------------------------- getters --

int32_t FZModularPlayer::getCurrentPos(int64_t* seconds) {
    return playerClosing.load() ? -1 : qiv_get_current_pos(qivObjHandle, seconds);
}

int32_t FZModularPlayer::getTotalTime(int64_t* seconds) {
    if (playerClosing.load()) {
        return -1;
    }
    int32_t state = 0;
    // The total time is asked for only once the play state is above 2; in lower states, or when
    // the state cannot be read, the caller gets -1 and its variable is left alone.
    if (qiv_get_play_state(qivObjHandle, &state) != QIV_OK || state <= 2) {
        return -1;
    }
    return qiv_get_total_time(qivObjHandle, seconds);
}

int32_t FZModularPlayer::getBufferedPersent(int32_t* percent) {
    return playerClosing.load() ? -1 : qiv_get_buffered_percent(qivObjHandle, percent);
}

int32_t FZModularPlayer::getDownloadRate(int32_t* kilobytes_per_second) {
    if (playerClosing.load()) {
        return -1;
    }
    // Starts at zero, so a failed query that writes nothing reports 0. The division by 1024 below
    // drops the remainder: 1536 becomes 1, and rates from 0 to 1023 become 0.
    int32_t rate = 0;
    const int32_t rc = qiv_get_download_rate(qivObjHandle, &rate);
    if (kilobytes_per_second != nullptr) {
        *kilobytes_per_second = rate / 1024;
    }
    return rc;
}

int32_t FZModularPlayer::getMovieWidth(int32_t* width) {
    return playerClosing.load() ? -1 : qiv_get_movie_width(qivObjHandle, width);
}

int32_t FZModularPlayer::getMovieHeight(int32_t* height) {
    return playerClosing.load() ? -1 : qiv_get_movie_height(qivObjHandle, height);
}

int32_t FZModularPlayer::getCurPlayState(int32_t* state) {
    return playerClosing.load() ? -1 : qiv_get_play_state(qivObjHandle, state);
}

int32_t FZModularPlayer::getOldPlayState(int32_t* state) {
    return playerClosing.load() ? -1 : qiv_get_old_play_state(qivObjHandle, state);
}

int32_t FZModularPlayer::getBufferedSize(int64_t* seconds) {
    return playerClosing.load() ? -1 : qiv_get_buffered_time(qivObjHandle, seconds);
}

int32_t FZModularPlayer::getMovieIsDownloaded() {
    if (playerClosing.load()) {
        return -1;
    }
    // A failed query that leaves the flag alone counts as not downloaded; -1 is kept for a player
    // that is closing.
    int32_t flag = 0;
    qiv_is_movie_downloaded(qivObjHandle, &flag);
    return flag;
}

std::optional<std::string> FZModularPlayer::GetVodServerHost() {
    uint32_t task = 0;
    // Task id 0 is taken as no task, so the host is not asked for.
    if (qiv_get_vod_task_id(qivObjHandle, &task) != QIV_OK || task == 0) {
        return std::nullopt;
    }
    char host[256] = {};
    if (FZOzr().ozr_get_vod_server_host(task, host) != 0) {
        return std::nullopt;
    }
    // Ends the string even if the host filled the whole buffer.
    host[sizeof host - 1] = '\0';
    return std::string(host);
}

uint32_t FZModularPlayer::vodTaskId() {
    uint32_t task = 0;
    if (qiv_get_vod_task_id(qivObjHandle, &task) != QIV_OK) {
        return 0;
    }
    return task;
}

// Hands out the array pointer and count stored by audioOpen without copying the frames. Either
// argument may be null when the caller does not want it.
void FZModularPlayer::getFLVKeyFramesAndSize(double** frames, uint32_t* size) {
    if (frames != nullptr) {
        *frames = flv_key_frames;
    }
    if (size != nullptr) {
        *size = flv_key_frame_cnt;
    }
}

// ------------------------------------------------------------ video output --

bool FZModularPlayer::setVideoRect() {
    PW_RECT dst{0, 0, 0, 0};
    if (UIWindow* window = UIWindow::keyWindow()) {
        const CGRect b = window->bounds();
        // Width and height are swapped on purpose: a portrait window of 320 by 480 gives a
        // landscape target of 480 by 320. Without a key window the target stays empty.
        dst.right = static_cast<int32_t>(b.size.height);
        dst.bottom = static_cast<int32_t>(b.size.width);
    }
    int32_t w = 0;
    int32_t h = 0;
    qiv_get_movie_width(qivObjHandle, &w);
    qiv_get_movie_height(qivObjHandle, &h);
    PW_RECT src{0, 0, w, h};
    auto v = view();
    // The result tells the caller which path was taken: true when rendering was on and the
    // rectangle was set, false when it was merely updated.
    if (qiv_is_video_rendering() != 0) {
        video_render_set_rect(v.get(), &dst, &src, 0);
        return true;
    }
    video_render_update_rect(v.get(), &dst, &src);
    return false;
}

int32_t FZModularPlayer::setPlayerMovieMode(int32_t mode) {
    auto v = view();
    return v ? video_render_set_size_mode(v.get(), mode) : -1;
}

int32_t FZModularPlayer::getPlayerMovieMode() {
    auto v = view();
    return v ? video_render_get_size_mode(v.get()) : -1;
}

void FZModularPlayer::setRenderEnable(bool enable) {
    // The flag has to change before the wake-up, since openResult reads it again to decide whether
    // it may go on. A wake-up after switching off is harmless: the waiter sees the flag still off
    // and waits again.
    qiv_set_video_rendering(enable ? 1 : 0);
    qiv_reopen_audio_all(enable ? 1 : 0);
    wake_render_waiters();
}

int32_t FZModularPlayer::openHMDI() {
    auto v = view();
    if (!v) {
        return -1;
    }
    const int32_t rc = video_render_setup_tvout(v.get(), 1);
    // The audio is reopened whether or not the TV output was set up; the value returned is that of
    // the video step alone.
    qiv_reopen_audio(qivObjHandle);
    return rc;
}

int32_t FZModularPlayer::closeHMDI() {
    auto v = view();
    return v ? video_render_setup_tvout(v.get(), 0) : -1;
}

// The list counts the built-in screen too, so an external one makes it two or more.
bool FZModularPlayer::externalScreenConnected() { return UIScreen::screens().size() > 1; }

int32_t FZModularPlayer::detectHmdi() {
    auto v = view();
    return v ? video_render_detect_tvout(v.get()) : -1;
}

int32_t FZModularPlayer::clearVideoView() {
    auto v = view();
    return v ? video_render_clear(v.get()) : -1;
}

void FZModularPlayer::setMovieLevel(int32_t level) { (void)level; }

// ------------------------------------------------------------------- sound --

bool FZModularPlayer::setAudioCodec() {
    int32_t rate = 0;
    int32_t channels = 0;
    // A rate or channel count that cannot be read is passed on as 0, so a value half written by a
    // failed query is not used.
    if (qiv_get_audio_sample_rate(qivObjHandle, &rate) != QIV_OK) {
        rate = 0;
    }
    if (qiv_get_audio_channels(qivObjHandle, &channels) != QIV_OK) {
        channels = 0;
    }
    audio_service_set_frequency(audioService, rate);
    audio_service_set_channels(audioService, channels);
    return true;
}

int32_t FZModularPlayer::setVolume(float volume) {
    // Acts on the system volume, not on the playback instance, so it needs no handle and works
    // while the player is closing.
    audio_system_set_volume(volume);
    return 0;
}

int32_t FZModularPlayer::getVolume(float* volume) {
    if (volume != nullptr) {
        *volume = audio_system_get_volume();
    }
    return 0;
}

int32_t FZModularPlayer::setPlayEffect(const tagPlayEffect* effect) { return qiv_set_play_effect(effect); }

// --------------------------------------------------------------- subtitles --

int32_t FZModularPlayer::loadSubtitleWithPath(const std::string& path) {
    if (path.empty()) {
        return -1;
    }
    // Zeroed first, so that fields not set below do not carry stack contents into the library.
    qiv_subtitle_load_request request{};
    request.kind = 1;
    request.track = 0;
    fz_copy_utf8_bounded(request.path, sizeof request.path, path);
    request.flag = 0;
    return qiv_load_subtitle(qivObjHandle, &request);
}

int32_t FZModularPlayer::unloadSubtitle() { return qiv_unload_subtitle(qivObjHandle); }

void FZModularPlayer::setSubtitleFontSize(int32_t size) {
    // Stored sizes stay within 1 to 100: 0 becomes 1 and 150 becomes 100. This also keeps them
    // apart from the -1 by which getSubtitleFontSize reports that none is saved.
    if (size < 1) {
        size = 1;
    }
    if (size > 100) {
        size = 100;
    }
    NSUserDefaults::standardUserDefaults()->setObject(Value(static_cast<int64_t>(size)), kPlayerSubtitleFontSizeKey);
}

int32_t FZModularPlayer::getSubtitleFontSize() {
    auto defaults = NSUserDefaults::standardUserDefaults();
    // Tested before reading the number, so that a missing entry is not mistaken for a saved size.
    if (defaults->objectForKey(kPlayerSubtitleFontSizeKey).isNil()) {
        return -1;
    }
    return static_cast<int32_t>(defaults->integerForKey(kPlayerSubtitleFontSizeKey));
}

int32_t FZModularPlayer::foundSubtitleFiles(int32_t value) { return qiv_find_subtitle_files(qivObjHandle, value); }

int32_t FZModularPlayer::getSubtitleInfo(subtitle_info_tag* info) { return qiv_get_subtitle_info(qivObjHandle, info); }

int32_t FZModularPlayer::getSubtitleExistType() { return qiv_get_subtitle_exist_type(qivObjHandle); }

// Works out the text layout from the screen and gives it to the library, and with a non-null info
// also fills the record that the subtitle timer draws from. On a 320 by 480 screen with size 32, l
// is 480 and s is 320: the width is 230400, the height 32000 and the attribute's font size 480 *
// 32 / 2 = 7680.
void FZModularPlayer::setSubtitleTextAttribute(int32_t handle, subtitle_info_tag* info) {
    int32_t size = getSubtitleFontSize();
    if (size < 0) {
        size = 32;
    }
    PW_SIZE screen{};
    video_screen_size(&screen);
    // The longer side is taken as the width, so the layout is the same however the device is held.
    const int32_t l = screen.x > screen.y ? screen.x : screen.y;
    const int32_t s = screen.x > screen.y ? screen.y : screen.x;
    subtitle_text_attribute_tag attribute{};
    attribute.width = l * 480;
    attribute.height = s * 100;
    attribute.colour = 0xFFFFFFFFu;
    fz_copy_utf8_bounded(attribute.font_name, sizeof attribute.font_name, "Helvetica-Bold");
    attribute.font_size = l * size / 2;
    qiv_set_subtitle_attribute(handle, &attribute);
    if (info != nullptr) {
        info->subtitle_width = l * 480;
        info->subtitle_height = s * 100;
        info->left = 0;
        info->right = l;
        // The text band spans the full width and the lowest 85 units: with s at 320 it runs from
        // 235 to 320.
        info->top = s - 85;
        info->bottom = s;
        info->screen_width = l;
        info->screen_height = s;
        info->font_effect = 1;
        info->font_size = size;
        info->font_color = 0xFFFFFFFFu;
    }
}

void FZModularPlayer::rspSubtitleLoadStartTimer() {
    // A second load start keeps the running timer instead of adding another; the mark set by
    // onSubtitleLoadStart makes the next tick that is not held set the view up again.
    if (subTitleTimer && subTitleTimer->isValid()) {
        return;
    }
    std::weak_ptr<FZModularPlayer> weak = weak_from_this();
    subTitleTimer = NSTimer::scheduledTimerWithTimeInterval(kSubtitleTick, true, [weak](NSTimer&) {
        if (auto self = weak.lock()) {
            self->handleSubtitleTimerProc();
        }
    });
}

void FZModularPlayer::stopSubtitleTimer() {
    if (subTitleTimer) {
        subTitleTimer->invalidate();
        subTitleTimer.reset();
    }
    // Cleared with the timer, so that a hold from an earlier pause does not silence the next
    // timer.
    subtitleTimerHeld = false;
}

// One tick: after a load start it rebuilds the subtitle view for the kind of subtitle found, then
// asks the library for the current subtitle and clears, draws or leaves the view according to the
// update flag.
void FZModularPlayer::handleSubtitleTimerProc() {
    if (subtitleTimerHeld) {
        return;
    }
    auto v = view();
    // The mark is set on a library thread. Reading and clearing it in one step does the set-up
    // once for a load start, and a new mark that arrives during the set-up is kept for the next
    // tick.
    if (firstOpenSubtitleMark.exchange(false)) {
        video_render_destroy_subtitle(v.get());
        const int32_t type = getSubtitleExistType();
        bool set_up = false;
        // Types 1 and 3 get a text view and types 2 and 4 a picture view; for other types the old
        // view is gone and no new one is made.
        if (type == 1 || type == 3) {
            video_render_create_subtitle(v.get(), 0);
            setSubtitleTextAttribute(qivObjHandle, &subtitle_info);
            set_up = true;
        } else if (type == 2 || type == 4) {
            setSubtitleTextAttribute(qivObjHandle, &subtitle_info);
            video_render_create_subtitle(v.get(), 1);
            set_up = true;
        }
        if (set_up) {
            // The library names the kind only in the answers it draws; its
            // clearing answers (paused, seeking, nothing loaded) leave the
            // field as it was. Start from the kind set up here, so that they
            // clear this view and never make a view of the other kind.
            subtitle_info.subtitle_type = type == 2 || type == 4 ? 1 : 0;
            PW_RECT rect{subtitle_info.left, subtitle_info.top, subtitle_info.right, subtitle_info.bottom};
            video_render_set_subtitle_attribute(v.get(), &rect, subtitle_info.font_effect,
                                                static_cast<uint32_t>(subtitle_info.font_size),
                                                subtitle_info.font_color);
        }
    }
    const int32_t present = getSubtitleInfo(&subtitle_info);
    // A clearing answer goes through even when no subtitle is present. With present 0 and flag 1
    // the view is cleared; with present 0 and flag 2 the tick ends here.
    if (present != 1 && subtitle_info.update_flag != 1) {
        return;
    }
    const bool picture = subtitle_info.subtitle_type == 1;
    const bool text = subtitle_info.subtitle_type == 0;
    // Flag 1 clears the view by drawing null content, and flag 2 draws the buffer in its
    // rectangle. Other values leave on screen what is there.
    if (subtitle_info.update_flag == 1) {
        if (picture) {
            video_render_subtitle_image(v.get(), nullptr, subtitle_info.subtitle_width, subtitle_info.subtitle_height,
                                        nullptr);
        } else if (text) {
            video_render_subtitle_text(v.get(), nullptr, nullptr);
        }
    } else if (subtitle_info.update_flag == 2) {
        PW_RECT rect{subtitle_info.left, subtitle_info.top, subtitle_info.right, subtitle_info.bottom};
        if (picture) {
            video_render_subtitle_image(v.get(), reinterpret_cast<const uint8_t*>(subtitle_info.subtitle_buf),
                                        subtitle_info.subtitle_width, subtitle_info.subtitle_height, &rect);
        } else if (text) {
            video_render_subtitle_text(v.get(), subtitle_info.subtitle_buf, &rect);
        }
    }
}

// --------------------------------------------------------- library threads --

void FZModularPlayer::postResult(void (QivModularPostToUIDelegate::*method)(int64_t), int64_t code) {
    std::weak_ptr<QivModularPostToUIDelegate> weak;
    {
        std::lock_guard<std::mutex> lock(refs_mutex_);
        if (playerObserver_.expired()) {
            return;
        }
        weak = playerObserver_;
    }
    RunLoop::main().performOnMain([weak, method, code] {
        if (auto o = weak.lock()) {
            ((*o).*method)(code);
        }
    });
}

// The slot is fixed at compile time, so each instance contains just its own branch. Open and close
// need more work than a message; the others go straight to the observer.
template <int32_t Slot>
void FZModularPlayer::onEvent(void* user, int32_t handle, int32_t code) {
    auto* self = static_cast<FZModularPlayer*>(user);
    if constexpr (Slot == QIV_EVT_OPEN) {
        self->openResult(code);
    } else if constexpr (Slot == QIV_EVT_CLOSE) {
        self->closeResult(handle, code);
    } else if constexpr (Slot == QIV_EVT_PLAY) {
        self->postResult(&QivModularPostToUIDelegate::rspPlayResult, code);
    } else if constexpr (Slot == QIV_EVT_PAUSE) {
        self->postResult(&QivModularPostToUIDelegate::rspPauseResult, code);
    } else if constexpr (Slot == QIV_EVT_SEEK) {
        self->postResult(&QivModularPostToUIDelegate::rspSeekResult, code);
    } else if constexpr (Slot == QIV_EVT_STOP) {
        self->postResult(&QivModularPostToUIDelegate::rspStopResult, code);
    } else if constexpr (Slot == QIV_EVT_EOF) {
        self->postResult(&QivModularPostToUIDelegate::rspEOFResult, code);
    }
}

void FZModularPlayer::onStatus(void* user, int32_t handle, int32_t code) {
    (void)handle;
    static_cast<FZModularPlayer*>(user)->postResult(&QivModularPostToUIDelegate::rspPlayerBufferringState, code);
}

// Holds the load result back until video rendering is on, blocking the calling library thread
// meanwhile. It does nothing when the player is closing or has no observer.
void FZModularPlayer::openResult(int32_t code) {
    if (playerClosing.load() || observer() == nullptr) {
        return;
    }
    {
        std::unique_lock<std::mutex> lock(g_render_mutex);
        while (qiv_is_video_rendering() == 0 && !playerClosing.load()) {
            // Woken by setRenderEnable and close; the time-out only covers a
            // flag switched on elsewhere.
            g_render_cv.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    // The wait also ends when the player closes, so the flag is tested again; otherwise a load
    // result could be posted for a movie that is being closed.
    if (playerClosing.load()) {
        return;
    }
    postResult(&QivModularPostToUIDelegate::rspLoadResult, code);
    // The buffer left from earlier subtitles is freed with the library's own function before the
    // new search. The pointer is set to null so that closeResult does not free it a second time.
    if (subtitle_info.subtitle_buf_bak != nullptr) {
        qiv_free(subtitle_info.subtitle_buf_bak);
        subtitle_info.subtitle_buf_bak = nullptr;
    }
    foundSubtitleFiles(0);
}

void FZModularPlayer::closeResult(int32_t handle, int32_t code) {
    (void)handle;
    std::shared_ptr<FZModularPlayer> keep;
    {
        std::lock_guard<std::mutex> lock(keep_mutex_);
        // Ends the self-reference made in beginOpen. The local keeps the object alive to the end
        // of this function, and the member is left empty, so a repeated close event finds nothing
        // to release.
        keep = std::move(keepAlive_);
    }
    if (observer() != nullptr) {
        if (subtitle_info.subtitle_buf_bak != nullptr) {
            qiv_free(subtitle_info.subtitle_buf_bak);
            subtitle_info.subtitle_buf_bak = nullptr;
        }
        // The timer and the subtitle view are handled on the main thread, where they are made and
        // used. This is posted ahead of the close result, so ticking has stopped before the
        // observer hears of it.
        std::weak_ptr<FZModularPlayer> weak = weak_from_this();
        RunLoop::main().performOnMain([weak] {
            if (auto self = weak.lock()) {
                self->stopSubtitleTimer();
                video_render_destroy_subtitle(self->view().get());
            }
        });
        postResult(&QivModularPostToUIDelegate::rspCloseResult, code);
    }
    // Let go of the bridge on the main thread, after the messages above.
    if (keep) {
        // If this is the last reference, the destructor runs on the main thread, where it can
        // invalidate the timer, and not inside the library's callback.
        RunLoop::main().performOnMain([keep = std::move(keep)]() mutable { keep.reset(); });
    }
}

void FZModularPlayer::videoFrame(const tagVideoFrame* frame) {
    if (qiv_is_video_rendering() == 0 || frame == nullptr) {
        return;
    }
    auto v = view();
    if (!v) {
        return;
    }
    // A frame with data is drawn and noted. An empty frame asks for the last picture to be
    // refreshed, which is done only if one has been drawn since the open.
    if (frame->data != nullptr && frame->length != 0) {
        // Asked for at each drawn frame, so the height and the three line sizes belong to the
        // current layout.
        tagVideoFrameInfo layout{};
        qiv_get_video_frame_info(qivObjHandle, &layout);
        video_render_frame(v.get(), static_cast<const uint8_t*>(frame->data), frame->length, layout.height,
                           layout.linesize[0], layout.linesize[1], layout.linesize[2]);
        haveGetVideoFrame.store(true);
    } else if (haveGetVideoFrame.load()) {
        video_render_refresh(v.get());
    }
}

void FZModularPlayer::audioOpen(int32_t* ok) {
    if (audioService == nullptr) {
        audio_device_open();
        int32_t created = 0;
        // Created with rate and channels at 0; setAudioCodec fills in the movie's values below,
        // once creation has succeeded.
        audioService = audio_service_create(0, 0, 16, &created);
        if (ok != nullptr) {
            *ok = created;
        }
        if (created == 0) {
            std::fprintf(stderr, "create the audio service failed\n");
            // Undoes the device open above and leaves the pointer null, so that a later open
            // request tries again from the start. The key frames are not read in this case.
            audio_service_destroy(&audioService);
            audio_device_close();
            audioService = nullptr;
            return;
        }
        setAudioCodec();
    }
    double* frames = nullptr;
    int32_t count = 0;
    if (qiv_get_flv_keyframes(qivObjHandle, &frames, &count) == QIV_OK) {
        flv_key_frames = frames;
        // A negative count becomes 0; cast directly to unsigned, -1 would turn into 4294967295.
        flv_key_frame_cnt = count > 0 ? static_cast<uint32_t>(count) : 0;
    }
}

void FZModularPlayer::audioRequest(int32_t slot, tagAudioRenderInfo* info) {
    switch (slot) {
        case QIV_RDR_AUDIO_CLOSE:
            // Reverses audioOpen: the service goes first, then the device. With no service there
            // is nothing to undo, so a repeated close request does not close the device twice.
            if (audioService != nullptr) {
                audio_service_destroy(&audioService);
                audio_device_close();
                audioService = nullptr;
            }
            break;
        case QIV_RDR_AUDIO_WRITE:
            // A request without a service or without data is skipped, and its write_result stays
            // as the library set it.
            if (audioService != nullptr && info != nullptr && info->data != nullptr && info->length > 0) {
                info->write_result = audio_service_write(audioService, info->data, info->length, info->time);
                if (info->write_result != 0) {
                    std::fprintf(stderr, "Error in render audio\n");
                }
            }
            break;
        case QIV_RDR_AUDIO_FLUSH:
            audio_service_flush(audioService);
            break;
        case QIV_RDR_AUDIO_RESUME:
            audio_service_resume(audioService);
            break;
        case QIV_RDR_AUDIO_PAUSE:
            audio_service_pause(audioService);
            break;
        case QIV_RDR_AUDIO_GET_CLOCK:
            if (info != nullptr) {
                // The three queries answer 0 while there is no service, so the library reads a
                // defined value.
                info->time = audioService != nullptr ? audio_service_get_clock(audioService) : 0;
            }
            break;
        case QIV_RDR_AUDIO_GET_QUEUED:
            if (info != nullptr) {
                info->queued = audioService != nullptr ? audio_service_get_queued(audioService) : 0;
            }
            break;
        case QIV_RDR_AUDIO_IS_FULL:
            if (info != nullptr) {
                info->full = audioService != nullptr ? audio_service_get_state(audioService) : 0;
            }
            break;
        default:
            break;
    }
}

template <int32_t Slot>
void FZModularPlayer::onRender(void* user, void* record, float volume) {
    (void)volume;
    // The type behind record depends on the slot: a video frame, an integer that takes the result
    // of an audio open, or the audio request used by the remaining slots. Casting it for the wrong
    // slot would misread the memory.
    auto* self = static_cast<FZModularPlayer*>(user);
    if constexpr (Slot == QIV_RDR_VIDEO_FRAME) {
        self->videoFrame(static_cast<const tagVideoFrame*>(record));
    } else if constexpr (Slot == QIV_RDR_AUDIO_OPEN) {
        self->audioOpen(static_cast<int32_t*>(record));
    } else {
        self->audioRequest(Slot, static_cast<tagAudioRenderInfo*>(record));
    }
}

void FZModularPlayer::onSubtitle(void* user, int32_t handle, void* result) {
    (void)handle;
    // Stores the pointer without copying what it points to, atomically because the callback does
    // not run on the main thread.
    static_cast<FZModularPlayer*>(user)->subtitleContext.store(static_cast<subtitle_match_context_tag*>(result));
}

void FZModularPlayer::onSubtitleLoadStart(void* user, int32_t handle, void* result) {
    (void)handle;
    (void)result;
    auto* self = static_cast<FZModularPlayer*>(user);
    // Set before the timer start is posted, so the first tick already finds it and builds the view
    // before drawing.
    self->firstOpenSubtitleMark.store(true);
    std::weak_ptr<FZModularPlayer> weak = self->weak_from_this();
    RunLoop::main().performOnMain([weak] {
        if (auto s = weak.lock()) {
            s->rspSubtitleLoadStartTimer();
        }
    });
}

void FZModularPlayer::onSubtitleStop(void* user, int32_t handle, void* result) {
    (void)handle;
    (void)result;
    auto* self = static_cast<FZModularPlayer*>(user);
    std::weak_ptr<FZModularPlayer> weak = self->weak_from_this();
    RunLoop::main().performOnMain([weak] {
        if (auto s = weak.lock()) {
            // The timer stops before the view is destroyed, and both happen in one main-thread
            // pass, so no tick can draw into a view that has just gone.
            s->stopSubtitleTimer();
            video_render_destroy_subtitle(s->view().get());
        }
    });
}
