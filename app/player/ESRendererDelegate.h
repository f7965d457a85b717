// The protocol between the video view and its renderer. Every operation is
// optional: the defaults answer std::nullopt ("not implemented"), which the
// view tells apart from a result.
#pragma once

#include <cstdint>
#include <optional>

#include "player/video_render.h"

class CAEAGLLayer;

class ESRendererDelegate {
  public:
    virtual ~ESRendererDelegate() = default;

    virtual std::optional<int32_t> render_buffer(const uint8_t* /*data*/, int32_t /*h*/, int32_t /*y*/, int32_t /*u*/,
                                                 int32_t /*v*/) {
        return std::nullopt;
    }
    virtual std::optional<int32_t> render_video(const uint8_t* /*data*/, int32_t /*buffer_len*/, int32_t /*h*/,
                                                int32_t /*y*/, int32_t /*u*/, int32_t /*v*/) {
        return std::nullopt;
    }
    virtual std::optional<int32_t> render_subtitle_pic(const uint8_t* /*rgba*/) { return std::nullopt; }
    virtual std::optional<int32_t> refresh_video() { return std::nullopt; }
    virtual std::optional<bool> resizeFromLayer(CAEAGLLayer* /*layer*/) { return std::nullopt; }
    virtual std::optional<int32_t> set_video_rect(const PW_RECT* /*dst*/) { return std::nullopt; }
    virtual std::optional<int32_t> set_video_rect(const PW_RECT* /*dst*/, const PW_RECT* /*src*/) {
        return std::nullopt;
    }
    virtual std::optional<int32_t> update_video_rect(const PW_RECT* /*dst*/, const PW_RECT* /*src*/) {
        return std::nullopt;
    }
    virtual std::optional<int32_t> set_video_logo(const PW_RECT* /*rect*/, const uint8_t* /*buffer*/,
                                                  const PW_SIZE* /*size*/) {
        return std::nullopt;
    }
    virtual std::optional<int32_t> set_video_logo() { return std::nullopt; }
    virtual std::optional<int32_t> set_video_subtitle(const PW_RECT* /*rect*/, const uint8_t* /*buffer*/,
                                                      const PW_SIZE* /*size*/) {
        return std::nullopt;
    }
    virtual std::optional<int32_t> set_size_mode(int32_t /*mode*/) { return std::nullopt; }
    virtual std::optional<int32_t> get_size_mode() { return std::nullopt; }
    virtual std::optional<int32_t> clear_video_view() { return std::nullopt; }
};
