// The GL ES drawing of a view, headless: an EAGLContext is an EGL context of
// OpenGL ES 2 on Mesa's surfaceless platform (llvmpipe without a GPU); the
// drawable of a CAEAGLLayer is a framebuffer renderbuffer of the layer's size
// times its scale, and a present finishes the drawing, counts the frame and
// reads the pixels back for whoever shows or checks them (the view's own
// drawing, the desktop window, tests). No EGL or GL header is seen here.
//
// EGL lets a context be current on one thread at a time: whoever draws makes
// it current, draws and releases it (setCurrentContext(nullptr)).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ui/CGGeometry.h"

enum EAGLRenderingAPI { kEAGLRenderingAPIOpenGLES1 = 1, kEAGLRenderingAPIOpenGLES2 = 2 };

extern const char* const kEAGLDrawablePropertyRetainedBacking;
extern const char* const kEAGLDrawablePropertyColorFormat;
extern const char* const kEAGLColorFormatRGBA8;

// The drawing layer of a GL view: its size in points, its scale, and the
// last picture presented into it (RGBA, top row first).
class CAEAGLLayer {
  public:
    CAEAGLLayer() = default;
    CAEAGLLayer(const CAEAGLLayer&) = delete;
    CAEAGLLayer& operator=(const CAEAGLLayer&) = delete;

    CGRect bounds() const;
    void setBounds(CGRect bounds);
    CGFloat contentsScale() const;
    void setContentsScale(CGFloat scale);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    bool retainedBacking() const { return retainedBacking_; }
    const std::string& colorFormat() const { return colorFormat_; }
    void setDrawableProperties(bool retainedBacking, std::string colorFormat);

    // The drawable's size in pixels: the bounds times the scale, truncated.
    void drawablePixelSize(int* width, int* height) const;

    // Whether presents read the pixels back (on by default; a benchmark that
    // measures the drawing alone turns it off).
    void setReadsBack(bool on) { readsBack_.store(on, std::memory_order_release); }
    bool readsBack() const { return readsBack_.load(std::memory_order_acquire); }
    // Called on the presenting thread after each read-back picture.
    void setPresentHandler(std::function<void(const uint8_t* rgba, int width, int height)> handler);

    // Presents so far, and the last picture read back (empty before one).
    uint64_t presentCount() const { return presents_.load(std::memory_order_acquire); }
    bool copyPicture(std::vector<uint8_t>* rgba, int* width, int* height) const;

  private:
    friend class EAGLContext;
    void storePicture(std::vector<uint8_t>& rgba, int width, int height);
    void countPresent() { presents_.fetch_add(1, std::memory_order_acq_rel); }

    mutable std::mutex mutex_;
    CGRect bounds_{};
    CGFloat scale_ = 1;
    bool opaque_ = true;
    bool retainedBacking_ = false;
    std::string colorFormat_ = "EAGLColorFormatRGBA8";
    std::atomic<bool> readsBack_{true};
    std::function<void(const uint8_t*, int, int)> presentHandler_;
    std::vector<uint8_t> picture_;
    int pictureWidth_ = 0, pictureHeight_ = 0;
    std::atomic<uint64_t> presents_{0};
};

class EAGLContext {
    struct Private;

  public:
    // Null when the API is not 2 or EGL cannot make the context.
    static std::shared_ptr<EAGLContext> create(EAGLRenderingAPI api);
    ~EAGLContext();
    EAGLContext(const EAGLContext&) = delete;
    EAGLContext& operator=(const EAGLContext&) = delete;

    EAGLRenderingAPI API() const { return kEAGLRenderingAPIOpenGLES2; }

    // Makes the context current on the calling thread (null: releases the
    // calling thread's context); false when EGL refuses.
    static bool setCurrentContext(EAGLContext* context);
    static EAGLContext* currentContext();

    // Gives the bound renderbuffer (target GL_RENDERBUFFER) storage of the
    // layer's drawable size; the layer receives this context's presents.
    bool renderbufferStorage(unsigned target, CAEAGLLayer* layer);
    // Finishes the drawing of the bound framebuffer, counts a present on the
    // layer and reads the picture back when the layer wants it.
    bool presentRenderbuffer(unsigned target);

    explicit EAGLContext(std::unique_ptr<Private> p);

  private:
    std::unique_ptr<Private> p_;
};
