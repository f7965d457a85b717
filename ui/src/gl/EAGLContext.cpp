/*
 * Runs OpenGL ES 2 without a window and delivers finished frames as RGBA pixels in memory. A
 * context is created, made current on a thread, given storage sized from a layer, and then
 * presented; presenting reads the pixels back if the layer asks for them and passes them to
 * storePicture. The layer guards its fields with a mutex because drawing and display may happen on
 * different threads. The current context is tracked separately for each thread.
 */
#include "ui/EAGLContext.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2.h>
#include <GLES2/gl2ext.h>

#include <cstring>

const char* const kEAGLDrawablePropertyRetainedBacking = "EAGLDrawablePropertyRetainedBacking";
const char* const kEAGLDrawablePropertyColorFormat = "EAGLDrawablePropertyColorFormat";
const char* const kEAGLColorFormatRGBA8 = "EAGLColorFormatRGBA8";

// ---------------------------------------------------------------- layer --

CGRect CAEAGLLayer::bounds() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bounds_;
}

void CAEAGLLayer::setBounds(CGRect bounds) {
    std::lock_guard<std::mutex> lock(mutex_);
    bounds_ = bounds;
}

CGFloat CAEAGLLayer::contentsScale() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return scale_;
}

void CAEAGLLayer::setContentsScale(CGFloat scale) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Zero, negative and NaN scales all become 1, because the comparison fails for each of them.
    scale_ = scale > 0 ? scale : 1;
}

void CAEAGLLayer::setDrawableProperties(bool retainedBacking, std::string colorFormat) {
    std::lock_guard<std::mutex> lock(mutex_);
    retainedBacking_ = retainedBacking;
    colorFormat_ = std::move(colorFormat);
}

void CAEAGLLayer::drawablePixelSize(int* width, int* height) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const CGFloat w = bounds_.size.width * scale_;
    const CGFloat h = bounds_.size.height * scale_;
    *width = w > 0 ? static_cast<int>(w) : 0;
    *height = h > 0 ? static_cast<int>(h) : 0;
}

void CAEAGLLayer::setPresentHandler(std::function<void(const uint8_t*, int, int)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A present that has already copied the old handler may still call it after this returns.
    presentHandler_ = std::move(handler);
}

bool CAEAGLLayer::copyPicture(std::vector<uint8_t>* rgba, int* width, int* height) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Until a picture has been stored, the outputs are left untouched.
    if (picture_.empty()) return false;
    *rgba = picture_;
    *width = pictureWidth_;
    *height = pictureHeight_;
    return true;
}

// Calls the handler on a copy made under the lock but with the lock released, so the handler can
// use this layer without deadlocking on the non-recursive mutex. copyPicture called from inside
// the handler still returns the previous picture.
void CAEAGLLayer::storePicture(std::vector<uint8_t>& rgba, int width, int height) {
    std::function<void(const uint8_t*, int, int)> handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = presentHandler_;
    }
    if (handler) handler(rgba.data(), width, height);
    std::lock_guard<std::mutex> lock(mutex_);
    // The swap avoids copying the pixels and leaves the caller holding the previous buffer.
    picture_.swap(rgba);
    pictureWidth_ = width;
    pictureHeight_ = height;
}

// -------------------------------------------------------------- context --

namespace {

// One display for the process, made on first use and kept (EGL displays are
// process-wide; terminating one under a context of another thread is unsafe).
EGLDisplay sharedDisplay() {
    // Initialisation of a local static runs once even when threads race. A failure is kept too:
    // later calls get EGL_NO_DISPLAY without another attempt.
    static EGLDisplay display = [] {
        EGLDisplay d = EGL_NO_DISPLAY;
        auto getPlatformDisplay =
            reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
        // eglGetProcAddress may return an address for an unsupported function, so the result is
        // checked and the default display is the fallback.
        if (getPlatformDisplay) d = getPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
        if (d == EGL_NO_DISPLAY) d = eglGetDisplay(EGL_DEFAULT_DISPLAY);
        if (d == EGL_NO_DISPLAY) return d;
        EGLint major = 0, minor = 0;
        if (!eglInitialize(d, &major, &minor)) return EGL_NO_DISPLAY;
        return d;
    }();
    return display;
}

// Mirrors EGL's own per-thread binding and is updated only in setCurrentContext; a direct
// eglMakeCurrent elsewhere would leave it stale.
thread_local EAGLContext* tCurrent = nullptr;

}  // namespace

struct EAGLContext::Private {
    EGLDisplay display = EGL_NO_DISPLAY;
    EGLContext context = EGL_NO_CONTEXT;
    EGLSurface pbuffer = EGL_NO_SURFACE;  // only where surfaceless contexts are missing
    // Not owned: the layer must stay alive for as long as this context may present to it.
    CAEAGLLayer* layer = nullptr;
    // The size of the allocated storage, which can differ from the layer's present size until
    // renderbufferStorage is called again.
    int width = 0, height = 0;
    std::vector<uint8_t> rows;  // read-back scratch
};

EAGLContext::EAGLContext(std::unique_ptr<Private> p) : p_(std::move(p)) {}

// Returns null on failure, and does not make the new context current.
std::shared_ptr<EAGLContext> EAGLContext::create(EAGLRenderingAPI api) {
    if (api != kEAGLRenderingAPIOpenGLES2) return nullptr;
    EGLDisplay display = sharedDisplay();
    if (display == EGL_NO_DISPLAY) return nullptr;
    // The bound API is per-thread state and determines which kind of context eglCreateContext
    // makes, so this has to come first.
    if (!eglBindAPI(EGL_OPENGL_ES_API)) return nullptr;
    auto p = std::make_unique<Private>();
    p->display = display;
    const EGLint contextAttributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
    const bool noConfig = extensions && std::strstr(extensions, "EGL_KHR_no_config_context");
    const bool surfaceless = extensions && std::strstr(extensions, "EGL_KHR_surfaceless_context");
    EGLConfig config = nullptr;
    // The config can be skipped only when both extensions exist. A context without one would do
    // with the first alone, but the pbuffer needed without the second requires a config.
    if (!noConfig || !surfaceless) {
        const EGLint configAttributes[] = {EGL_SURFACE_TYPE,
                                           EGL_PBUFFER_BIT,
                                           EGL_RENDERABLE_TYPE,
                                           EGL_OPENGL_ES2_BIT,
                                           EGL_RED_SIZE,
                                           8,
                                           EGL_GREEN_SIZE,
                                           8,
                                           EGL_BLUE_SIZE,
                                           8,
                                           EGL_ALPHA_SIZE,
                                           8,
                                           EGL_NONE};
        EGLint count = 0;
        if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count < 1) return nullptr;
    }
    p->context = eglCreateContext(display, noConfig && surfaceless ? EGL_NO_CONFIG_KHR : config, EGL_NO_CONTEXT,
                                  contextAttributes);
    if (p->context == EGL_NO_CONTEXT) return nullptr;
    if (!surfaceless) {
        // One pixel is enough, as the surface exists only to give eglMakeCurrent something to
        // bind.
        const EGLint pbufferAttributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
        p->pbuffer = eglCreatePbufferSurface(display, config, pbufferAttributes);
        if (p->pbuffer == EGL_NO_SURFACE) {
            // Private has no destructor that releases EGL objects, so the context is destroyed by
            // hand here.
            eglDestroyContext(display, p->context);
            return nullptr;
        }
    }
    return std::make_shared<EAGLContext>(std::move(p));
}

EAGLContext::~EAGLContext() {
    // Unbinding first keeps tCurrent from dangling and lets EGL free the context at once. Only the
    // calling thread is handled, so the context must not be current on another.
    if (tCurrent == this) setCurrentContext(nullptr);
    if (p_->pbuffer != EGL_NO_SURFACE) eglDestroySurface(p_->display, p_->pbuffer);
    if (p_->context != EGL_NO_CONTEXT) eglDestroyContext(p_->display, p_->context);
}

bool EAGLContext::setCurrentContext(EAGLContext* context) {
    if (!context) {
        if (!tCurrent) return true;
        const bool ok = eglMakeCurrent(tCurrent->p_->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        tCurrent = nullptr;
        return ok;
    }
    if (tCurrent == context) return true;
    Private& p = *context->p_;
    // pbuffer is EGL_NO_SURFACE when surfaceless contexts are supported. On failure tCurrent keeps
    // its earlier value.
    if (!eglMakeCurrent(p.display, p.pbuffer, p.pbuffer, p.context)) return false;
    tCurrent = context;
    return true;
}

EAGLContext* EAGLContext::currentContext() { return tCurrent; }

bool EAGLContext::renderbufferStorage(unsigned target, CAEAGLLayer* layer) {
    if (tCurrent != this || !layer || target != GL_RENDERBUFFER) return false;
    int width = 0, height = 0;
    layer->drawablePixelSize(&width, &height);
    // Empty layers still get valid storage; 200 by 0 becomes 1 by 1, not 200 by 1.
    if (width <= 0 || height <= 0) {
        width = 1;
        height = 1;
    }
    glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, width, height);
    if (glGetError() != GL_NO_ERROR) return false;
    // Recorded only after the allocation succeeded, so a failed call leaves the earlier layer and
    // size in place.
    p_->layer = layer;
    p_->width = width;
    p_->height = height;
    return true;
}

bool EAGLContext::presentRenderbuffer(unsigned target) {
    if (tCurrent != this || target != GL_RENDERBUFFER || !p_->layer) return false;
    glFinish();
    CAEAGLLayer* layer = p_->layer;
    if (layer->readsBack()) {
        const int w = p_->width, h = p_->height;
        // Widened before multiplying so that large sizes do not overflow int.
        const size_t row = static_cast<size_t>(w) * 4;
        p_->rows.resize(row * h);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        // Reads from the bound framebuffer, so the caller must still have the one with this
        // renderbuffer attached.
        glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, p_->rows.data());
        // GL's first row is the bottom one.
        std::vector<uint8_t> picture(row * h);
        for (int y = 0; y < h; ++y) {
            // With h = 3, rows 0, 1 and 2 are taken from rows 2, 1 and 0.
            std::memcpy(picture.data() + row * y, p_->rows.data() + row * (h - 1 - y), row);
        }
        layer->storePicture(picture, w, h);
    }
    layer->countPresent();
    return true;
}
