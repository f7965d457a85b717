// The surface the player shows video on: a view with a GL ES drawing layer
// that owns the renderer, hands it the geometry and every decoded frame,
// moves itself to a window on an external screen (TV-out) and carries the
// subtitle overlays (one or two text labels, a picture view).
//
// Threads: render_video and refresh_video run on the player library's video
// render thread; everything else on the main thread. The view takes no lock
// of its own; the renderer serialises its drawing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "player/ESRendererDelegate.h"
#include "player/video_render.h"
#include "ui/EAGLContext.h"
#include "ui/UIView.h"

class UIWindow;
class UILabel;
class UIImageView;

class videoView : public UIView {
  public:
    // From the interface file (a zero frame), from a frame, from a PW_RECT.
    videoView();
    explicit videoView(CGRect frame);
    static std::shared_ptr<videoView> initWithPWFrame(const PW_RECT& frame);
    ~videoView() override;

    // 0, 1 when no renderer can be made, or the renderer's own status.
    int32_t set_video_rect(const PW_RECT* dst, const PW_RECT* src, int32_t own_buffer);
    int32_t update_video_rect(const PW_RECT* dst, const PW_RECT* src);
    // A picture of buffer_len bytes; drawn when its bytes are enough for the
    // format in force (see video_frame_bytes_needed), else nothing. 0.
    int32_t render_video(const uint8_t* data, int32_t buffer_len, int32_t h, int32_t y, int32_t u, int32_t v);
    int32_t get_video_buffer_mempitch() const;
    int32_t clear_video_view();
    int32_t refresh_video();
    int32_t set_video_size_mode(int32_t mode);
    int32_t get_video_size_mode();
    int32_t set_video_logo(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size);
    int32_t set_video_subtitle(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size);

    void layoutSubviews() override;
    // A view made while TV-out runs moves to the external window as soon as
    // it is put into a superview, which it returns to when TV-out ends.
    void didMoveToSuperview() override;
    void drawRect(CGRect rect) override;

    int32_t detect_TVout();
    int32_t setup_TVout(int32_t on);
    int32_t update_TVout();
    void destory_TVout();
    void calc_zoom_scale();
    void conv_frame_size(CGRect* frame) const;

    int32_t create_video_subtitle(int32_t kind);
    int32_t destory_video_subtitle();
    int32_t set_video_subtitle_attribute(const PW_RECT* rect, int32_t effect, uint32_t size, uint32_t color);
    int32_t render_video_subtitle_image(const uint8_t* rgba, int32_t width, int32_t height, const PW_RECT* rect);
    int32_t render_video_subtitle_text(const char* text, const PW_RECT* rect);

    // The drawing layer (CAEAGLLayer) and the renderer (null until made).
    CAEAGLLayer* eaglLayer() { return &eagl_layer_; }
    std::shared_ptr<ESRendererDelegate> renderer() const { return render; }

    // The state the Part names.
    PW_RECT video_rect{};
    PW_RECT video_src_rect{};
    int32_t own_buffer = 0;
    PW_RECT video_logo_rect{};
    std::vector<uint8_t> video_logo_buffer;
    PW_SIZE video_logo_size{};
    PW_RECT video_subtitle_rect{};
    std::vector<uint8_t> video_subtitle_buffer;
    PW_SIZE video_subtitle_size{};
    int32_t is_tvout_running = 0;
    std::shared_ptr<UIWindow> tv_window;
    std::shared_ptr<UIView> org_SuperView;
    std::shared_ptr<UILabel> subtitle_lable;
    std::shared_ptr<UILabel> subtitle_next_label;
    std::shared_ptr<UIImageView> subtitle_imageview;
    int32_t subt_font_effect = 0;
    uint32_t subt_font_size = 0;
    uint32_t subt_font_color = 0;
    float wzoom = 1.0f;
    float hzoom = 1.0f;

    // The process-wide TV-out request.
    static bool tvoutRequested();
    static void setTvoutRequested(bool on);

  private:
    void _init();
    void watchPresents();

    // Declared before the renderer so that it outlives the renderer's context.
    CAEAGLLayer eagl_layer_;
    std::shared_ptr<ESRendererDelegate> render;
    std::atomic<bool> redrawQueued_{false};
    // The source width of video_src_rect, read by the render thread.
    std::atomic<int32_t> src_width_{0};
    bool watchingPresents_ = false;
    bool movingForTvout_ = false;
};
