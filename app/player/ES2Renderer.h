// The OpenGL ES 2 renderer of the video view: every picture is uploaded into
// textures made once per geometry and drawn as one textured quad over the
// whole drawable; YUV pictures are turned into RGB by the fragment shader,
// RGBA pictures are drawn with a logo and a subtitle overlay over them.
// Letterbox, crop to fill and one-to-one display are texture coordinates.
//
// Threads: the main thread builds the geometry, lays out, sets the size mode
// and clears; the player library's video render thread draws pictures. All
// GL work happens under render_lock with the context made current for it and
// released afterwards (EGL allows a context current on one thread only). The
// render thread never waits for the main thread: a deferred geometry change
// is applied by the main thread itself, under the lock, and the render thread
// draws with the geometry in force.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "player/ESRendererDelegate.h"
#include "player/video_render.h"

class EAGLContext;

struct tagYUV_CTX {
    char use_yuv;
    int32_t uniform_yuv[3];
    uint32_t yuvTexture[3];
    uint8_t* yuvTextureBuf;
    int32_t raw_yuv_width, raw_yuv_height;
    int32_t sub_yuv_x, sub_yuv_y, sub_yuv_w, sub_yuv_h;
    uint32_t uv_pix_type;
};

class ES2Renderer : public ESRendererDelegate {
  public:
    // The renderer, or null when the context or the program cannot be made.
    static std::shared_ptr<ES2Renderer> init();
    ~ES2Renderer() override;
    ES2Renderer(const ES2Renderer&) = delete;
    ES2Renderer& operator=(const ES2Renderer&) = delete;

    std::optional<bool> resizeFromLayer(CAEAGLLayer* layer) override;
    // 0 after a rebuild; 1 when a rectangle is missing or empty or nothing
    // changed; 1025 when the textures cannot be made.
    std::optional<int32_t> set_video_rect(const PW_RECT* dst, const PW_RECT* src) override;
    using ESRendererDelegate::set_video_rect;
    std::optional<int32_t> update_video_rect(const PW_RECT* dst, const PW_RECT* src) override;
    // Draws a picture whose length is not known: the caller vouches for it.
    std::optional<int32_t> render_buffer(const uint8_t* data, int32_t h, int32_t y, int32_t u, int32_t v) override;
    // Draws a picture of buffer_len bytes; nothing when they are fewer than
    // the geometry in force and the format read.
    std::optional<int32_t> render_video(const uint8_t* data, int32_t buffer_len, int32_t h, int32_t y, int32_t u,
                                        int32_t v) override;
    std::optional<int32_t> render_subtitle_pic(const uint8_t* rgba) override;
    std::optional<int32_t> refresh_video() override;
    std::optional<int32_t> clear_video_view() override;
    std::optional<int32_t> set_size_mode(int32_t mode) override;
    std::optional<int32_t> get_size_mode() override;
    std::optional<int32_t> set_video_logo(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size) override;
    using ESRendererDelegate::set_video_logo;
    std::optional<int32_t> set_video_subtitle(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size) override;

    // What the geometry and the last picture left behind (tests, benchmark).
    struct Geometry {
        PW_RECT video_rect, video_src_rect;
        bool wide;
        float g_magnify_ratio, vec_ratio;
        int32_t sub_img_width, sub_img_height;
        int32_t texture_size_x, texture_size_y, texture_size_x_real;
        float sprite_tex_x, sprite_tex_y;
        float spriteTexcoords[8];
        int32_t size_mode;
        int32_t need_update_rect;
        bool use_yuv;
        uint32_t uv_pix_type;
        int32_t backingWidth, backingHeight;
        // Upload positions of the last picture: Y (or RGBA) and U/V.
        int32_t upload_y_x, upload_y_y, upload_uv_x, upload_uv_y;
        uint64_t pictures_drawn;
        uint64_t bytes_uploaded_last;  // bytes the last picture handed to GL
    };
    Geometry geometry() const;

    explicit ES2Renderer(std::shared_ptr<EAGLContext> context);

  private:
    class GLScope;

    void init_variables();
    bool loadShaders();
    void bindAttributesAndSamplers();
    int32_t set_video_rect_locked(const PW_RECT* dst, const PW_RECT* src);
    int32_t rebuild_textures(int32_t format);
    void delete_picture_textures();
    void apply_size_mode_after_setup(bool rebuilt);
    void crop_with(float r);
    void full_coordinates();
    void apply_pending_rect_locked();
    int32_t set_overlay_locked(bool logo, const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size);
    void install_placeholder_logo_locked();
    int32_t draw_picture_locked(const uint8_t* data, int64_t buffer_len, int32_t h, int32_t y, int32_t u, int32_t v);
    void draw_and_present_locked();

    std::shared_ptr<EAGLContext> context;
    uint32_t defaultFramebuffer = 0, colorRenderbuffer = 0;
    int32_t backingWidth = 0, backingHeight = 0;
    uint32_t program = 0;
    int32_t uniforms[4] = {};
    uint32_t spriteTexture = 0;
    uint32_t logo_texture = 0, subtitle_texture = 0;
    uint32_t blank_texture = 0;  // transparent 1x1, bound where an overlay is not set
    PW_RECT video_rect{}, video_src_rect{};
    PW_RECT new_video_rect{}, new_video_src_rect{};
    int32_t need_update_rect = 0;
    int32_t size_mode = 0;
    float vec_ratio = 0;
    float g_magnify_ratio = 0;
    bool wide = false;
    int32_t sub_img_width = 0, sub_img_height = 0;
    int32_t texture_size_x = 0, texture_size_y = 0, texture_size_x_real = 0;
    float sprite_tex_x = 0, sprite_tex_y = 0;
    int32_t picture_linesize_y = 0, picture_linesize_u = 0, picture_linesize_v = 0;
    float spriteVertices[8] = {};
    float spriteTexcoords[8] = {};
    float logoTexcoords[8] = {};
    float subtitleTexcoords[8] = {};
    PW_RECT video_logo_rect{};
    const uint8_t* video_logo_buffer = nullptr;  // never read after the call that set it
    PW_SIZE video_logo_size{};
    int32_t subtitle_width = 0, subtitle_height = 0;
    int32_t subtitle_tex_w = 0, subtitle_tex_h = 0;
    uint8_t* sub_rgb = nullptr;
    tagYUV_CTX yuv_ctx{};
    int32_t built_pix_fmt = -1;  // the output format the textures were made for
    bool picture_shown = false;
    int32_t upload_y_x = 0, upload_y_y = 0, upload_uv_x = 0, upload_uv_y = 0;
    uint64_t pictures_drawn = 0;
    uint64_t bytes_uploaded_last = 0;
    mutable std::mutex render_lock;
};
