/*
 * Shows decoded video in a view, lays subtitles over it and can move the view to a window on a
 * second screen. The video_render functions accept a null view and forward to videoView.
 * set_video_rect makes the renderer and records the source width that render_video needs to check
 * a frame before passing it on. Each present of the layer asks the main thread for a redraw, and
 * drawRect draws the picture read back. TV-out ties the parts together: moving the view changes
 * the renderer's target rectangle, the zoom factors and the subtitle font.
 */
#include "player/videoView.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/run_loop.h"
#include "player/ES2Renderer.h"
#include "player/FZPlayerBridge.h"
#include "ui/CGContext.h"
#include "ui/UIColor.h"
#include "ui/UIFont.h"
#include "ui/UIImage.h"
#include "ui/UIImageView.h"
#include "ui/UILabel.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

namespace {

constexpr int32_t kSubtitleLabel = 0;
constexpr int32_t kSubtitlePicture = 1;
constexpr int32_t kNoRenderer = 1;

// A wish shared by the whole process, separate from is_tvout_running, which tells whether one view
// really is on the second screen. A view made later picks the wish up in _init.
std::atomic<bool> gTvoutRequested{false};

// The edges are subtracted in 64 bits because right - left can leave the 32-bit range, for example
// 2000000000 - (-2000000000).
CGRect frameFromRect(const PW_RECT& r) {
    return CGRect{{static_cast<CGFloat>(r.left), static_cast<CGFloat>(r.top)},
                  {static_cast<CGFloat>(int64_t{r.right} - r.left), static_cast<CGFloat>(int64_t{r.bottom} - r.top)}};
}

// The far edges are computed before fractions are cut off, so the width may differ from the
// truncated width: x 10.6 with width 20.6 gives left 10 and right 31.
PW_RECT rectFromFrame(CGRect f) {
    return PW_RECT{static_cast<int32_t>(f.origin.x), static_cast<int32_t>(f.origin.y),
                   static_cast<int32_t>(f.origin.x + f.size.width), static_cast<int32_t>(f.origin.y + f.size.height)};
}

// Red sits in the top byte and alpha in the lowest: 0xFF000080 is red at about half opacity.
std::shared_ptr<UIColor> colorFromRGBA(uint32_t c) {
    return UIColor::colorWithRed(((c >> 24) & 0xff) / 255.0, ((c >> 16) & 0xff) / 255.0, ((c >> 8) & 0xff) / 255.0,
                                 (c & 0xff) / 255.0);
}

}  // namespace

// ------------------------------------------------------------- records --

bool pw_rect_is_empty(const PW_RECT* rect) { return !rect || rect->top >= rect->bottom || rect->left >= rect->right; }

void pw_rect_copy(PW_RECT* dst, const PW_RECT* src) {
    if (dst && src) *dst = *src;
}

// A null pointer equals nothing, not even another null.
bool pw_rect_equal(const PW_RECT* a, const PW_RECT* b) {
    return a && b && a->left == b->left && a->top == b->top && a->right == b->right && a->bottom == b->bottom;
}

// Answers how many bytes a frame of this layout takes up, or -1 when the layout cannot be used.
// The sums run in 64 bits, so large line sizes do not wrap before the caller compares the result
// with its buffer length.
int64_t video_frame_bytes_needed(int32_t format, int32_t width, int32_t height, int32_t linesize_y, int32_t linesize_u,
                                 int32_t linesize_v) {
    if (width <= 0 || height <= 0 || linesize_y < 0 || linesize_u < 0 || linesize_v < 0) return -1;
    // The chroma planes have half the rows, rounded down: 1080 rows of luma go with 540 rows of
    // chroma.
    const int64_t h = height, rowsUV = int64_t{height} / 2;
    switch (format) {
        case VIDEO_PIX_FMT_YUV420P:
            if (linesize_y < width || linesize_u == 0 || linesize_v == 0) return -1;
            // For 1920x1080 with line sizes 1920, 960 and 960 this is 1920 * 1080 + 1920 * 540 =
            // 3110400 bytes.
            return linesize_y * h + (int64_t{linesize_u} + linesize_v) * rowsUV;
        case VIDEO_PIX_FMT_NV12:
            // U and V share one interleaved plane in this format, so linesize_v plays no part.
            if (linesize_y < width || linesize_u == 0) return -1;
            return linesize_y * h + int64_t{linesize_u} * rowsUV;
        case VIDEO_PIX_FMT_RGBA:
            // A line size below four bytes per pixel is raised to a packed row: 1280x720 with line
            // size 0 needs 5120 * 720 = 3686400 bytes.
            return std::max<int64_t>(linesize_y, int64_t{width} * 4) * h;
        default:
            return -1;
    }
}

// ---------------------------------------------------------------- view --

videoView::videoView() : UIView() { _init(); }

videoView::videoView(CGRect frame) : UIView(frame) { _init(); }

std::shared_ptr<videoView> videoView::initWithPWFrame(const PW_RECT& frame) {
    return std::make_shared<videoView>(frameFromRect(frame));
}

bool videoView::tvoutRequested() { return gTvoutRequested.load(std::memory_order_acquire); }
void videoView::setTvoutRequested(bool on) { gTvoutRequested.store(on, std::memory_order_release); }

void videoView::_init() {
    setOpaque(false);
    eagl_layer_.setOpaque(true);
    eagl_layer_.setDrawableProperties(false, kEAGLColorFormatRGBA8);
    wzoom = 1.0f;
    hzoom = 1.0f;
    is_tvout_running = 0;
    // This runs inside the constructor, when the view has no owner yet. The TV window can be made
    // now, but the view joins it later, in didMoveToSuperview.
    if (tvoutRequested()) update_TVout();
    // Read after update_TVout, which may have changed the frame to the size of the TV window.
    const CGRect f = frame();
    const PW_RECT own = rectFromFrame(f);
    // Without a source rectangle no rectangles are recorded; the call serves to make the renderer,
    // which set_video_size_mode on the next line needs.
    set_video_rect(&own, nullptr, 0);
    set_video_size_mode(0);
}

videoView::~videoView() {
    // The handler holds a plain this pointer, so it is taken off before any member is torn down.
    eagl_layer_.setPresentHandler(nullptr);
    org_SuperView.reset();
    if (tv_window) {
        tv_window->setHidden(true);
        tv_window.reset();
    }
    for (auto* v : {static_cast<UIView*>(subtitle_lable.get()), static_cast<UIView*>(subtitle_next_label.get()),
                    static_cast<UIView*>(subtitle_imageview.get())}) {
        if (v) v->removeFromSuperview();
    }
    render.reset();
}

// Makes the renderer on first use, and tries again on a later call if that failed. A nonzero
// status from the renderer is returned at once, before own_buffer and the saved pictures are dealt
// with.
int32_t videoView::set_video_rect(const PW_RECT* dst, const PW_RECT* src, int32_t own) {
    if (dst && src) {
        // Keeps the rectangle the caller asked for even while TV-out puts another in its place, so
        // destory_TVout can give it back to the renderer.
        video_rect = *dst;
        video_src_rect = *src;
        // The width is atomic because the frame checks read it apart from the calls that set it.
        src_width_.store(static_cast<int32_t>(int64_t{src->right} - src->left), std::memory_order_release);
    }
    // The attempt made during construction cannot succeed because the view has no owner yet; later
    // calls catch up.
    watchPresents();
    if (!render) {
        render = ES2Renderer::init();
        if (!render) return kNoRenderer;
    }
    PW_RECT d{};
    if (dst) d = *dst;
    // On the second screen the video fills that screen whatever dst says. If the screen is gone,
    // the caller's rectangle is used.
    if (is_tvout_running) {
        const auto screens = UIScreen::screens();
        if (screens.size() > 1) {
            const CGRect b = screens.back()->bounds();
            d = PW_RECT{0, 0, static_cast<int32_t>(b.size.width), static_cast<int32_t>(b.size.height)};
        }
    }
    const int32_t status = render->set_video_rect(dst ? &d : nullptr, src).value_or(0);
    if (status != 0) return status;
    own_buffer = own;
    // A logo or subtitle that arrived before the renderer existed was saved and is handed over
    // now. The saved copies stay, so they are sent again on each later successful call.
    if (!video_logo_buffer.empty()) {
        render->set_video_logo(&video_logo_rect, video_logo_buffer.data(), &video_logo_size);
    }
    if (!video_subtitle_buffer.empty()) {
        render->set_video_subtitle(&video_subtitle_rect, video_subtitle_buffer.data(), &video_subtitle_size);
    }
    return 0;
}

int32_t videoView::update_video_rect(const PW_RECT* dst, const PW_RECT* src) {
    // The new rectangles go to the renderer alone; video_rect and video_src_rect keep the values
    // from set_video_rect.
    if (render) render->update_video_rect(dst, src);
    return 0;
}

int32_t videoView::get_video_buffer_mempitch() const {
    // Four bytes per source pixel, so a width of 1280 gives 5120. The product is formed in 64 bits
    // and clamped because four times a large width does not fit in 32.
    const int64_t pitch = 4 * int64_t{src_width_.load(std::memory_order_acquire)};
    return static_cast<int32_t>(std::clamp<int64_t>(pitch, INT32_MIN, INT32_MAX));
}

// A frame that fails a check is dropped and the answer is still 0, so the caller cannot tell from
// the result whether it was shown.
int32_t videoView::render_video(const uint8_t* data, int32_t buffer_len, int32_t h, int32_t y, int32_t u, int32_t v) {
    // Cheap tests come first: no data, or less than one row at four bytes per pixel.
    if (!data || buffer_len < get_video_buffer_mempitch() || buffer_len <= 0) return 0;
    const int32_t format = FZPlayerBridge::outputPixelFormat();
    const int32_t width = src_width_.load(std::memory_order_acquire);
    // The pixel format comes from the player bridge and the width from the last source rectangle;
    // the caller supplies just the height and the line sizes.
    const int64_t need = video_frame_bytes_needed(format, width, h, y, u, v);
    if (need < 0 || need > buffer_len) return 0;
    // When the renderer's render_video answers false, render_buffer gets the same frame. It is not
    // given the length, so the size check above has to come before it.
    if (render) {
        // The renderer checks the length again against the geometry in force.
        if (!render->render_video(data, buffer_len, h, y, u, v)) render->render_buffer(data, h, y, u, v);
    }
    return 0;
}

int32_t videoView::clear_video_view() {
    if (render) render->clear_video_view();
    return 0;
}

int32_t videoView::refresh_video() {
    if (render) render->refresh_video();
    return 0;
}

int32_t videoView::set_video_size_mode(int32_t mode) {
    // Without a renderer the setter answers 1 and the getter below -1, and the same values stand
    // in when the renderer gives no answer.
    if (!render) return 1;
    return render->set_size_mode(mode).value_or(1);
}

int32_t videoView::get_video_size_mode() {
    if (!render) return -1;
    return render->get_size_mode().value_or(-1);
}

int32_t videoView::set_video_logo(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size) {
    if (render) return render->set_video_logo(rect, buffer, size).value_or(0);
    // There is no renderer to take the picture yet, so it is copied and the caller's buffer need
    // not outlive the call. set_video_rect hands the copy over later.
    if (rect && buffer && size && size->x > 0 && size->y > 0) {
        video_logo_rect = *rect;
        video_logo_size = *size;
        // The cast comes first so that the whole product is computed as size_t: 1920x1080 at four
        // bytes per pixel makes 8294400 bytes.
        video_logo_buffer.assign(buffer, buffer + static_cast<size_t>(size->x) * size->y * 4);
    }
    return 0;
}

int32_t videoView::set_video_subtitle(const PW_RECT* rect, const uint8_t* buffer, const PW_SIZE* size) {
    if (render) return render->set_video_subtitle(rect, buffer, size).value_or(0);
    if (rect && buffer && size && size->x > 0 && size->y > 0) {
        video_subtitle_rect = *rect;
        video_subtitle_size = *size;
        video_subtitle_buffer.assign(buffer, buffer + static_cast<size_t>(size->x) * size->y * 4);
    }
    return 0;
}

// The layer's bounds and scale are set before the renderer is told to resize, since it takes its
// size from the layer. The scale follows the screen the view's window is on, which differs from
// the main screen during TV-out.
void videoView::layoutSubviews() {
    eagl_layer_.setBounds(bounds());
    CGFloat scale = UIScreen::mainScreen()->scale();
    if (UIWindow* w = window()) {
        if (auto screen = w->screen()) scale = screen->scale();
    }
    eagl_layer_.setContentsScale(scale);
    if (render) render->resizeFromLayer(&eagl_layer_);
    watchPresents();
}

// Presents come from the render thread; the view draws the picture read back
// in its next drawing pass on the main thread. Main thread.
void videoView::watchPresents() {
    // One handler is enough for the view's life, so this may be called from several places. It
    // takes effect at the first call made once the view has an owner.
    if (watchingPresents_) return;
    // Not while the view is being made: it has no owner yet.
    std::shared_ptr<UIView> self = sharedView();
    if (!self) return;
    // A strong pointer here would make the view keep itself alive through its own layer.
    std::weak_ptr<UIView> weak = self;
    watchingPresents_ = true;
    eagl_layer_.setPresentHandler([this, weak](const uint8_t*, int, int) {
        // A true answer means a redraw is already waiting on the main thread: three presents
        // before it runs lead to one redraw.
        if (redrawQueued_.exchange(true)) return;
        RunLoop::main().performOnMain([this, weak] {
            // The view may be gone by the time the task runs. Only a successful lock makes the
            // captured this usable, and it keeps the view alive until the task ends.
            auto self = weak.lock();
            if (!self) return;
            // Cleared before the redraw is asked for, so a present that arrives from here on
            // queues a new task and its picture is not missed.
            redrawQueued_.store(false);
            setNeedsDisplay();
        });
    });
}

void videoView::drawRect(CGRect rect) {
    UIView::drawRect(rect);
    std::vector<uint8_t> rgba;
    int w = 0, h = 0;
    // When the layer has no picture to copy, only the base class's drawing is shown.
    if (!eagl_layer_.copyPicture(&rgba, &w, &h)) return;
    auto image = UIImage::imageWithPremultipliedRGBA(rgba.data(), w, h, w * 4, 1);
    CGContext* ctx = UIGraphicsGetCurrentContext();
    if (image && ctx) ctx->drawImage(*image, bounds());
}

// -------------------------------------------------------------- TV-out --

int32_t videoView::detect_TVout() { return UIScreen::screens().size() > 1 ? 1 : 0; }

int32_t videoView::setup_TVout(int32_t on) {
    setTvoutRequested(on != 0);
    // Switching off matters only while TV-out runs. Switching on goes through update_TVout each
    // time, which rebuilds the TV window for the screens present now.
    if (on != 0 || is_tvout_running) update_TVout();
    return 0;
}

// Begins by undoing any earlier TV-out, so each call starts from the view in its normal place.
// Answers 1 when the view now belongs to the second screen, otherwise 0.
int32_t videoView::update_TVout() {
    destory_TVout();
    is_tvout_running = 0;
    const auto screens = UIScreen::screens();
    if (tvoutRequested() && screens.size() > 1) {
        const auto& screen = screens.back();
        const CGRect b = screen->bounds();
        tv_window = std::make_shared<UIWindow>(CGRect{{0, 0}, b.size});
        tv_window->setScreen(screen);
        tv_window->makeKeyAndVisible();
        tv_window->setBounds(b);
        tv_window->setFrame(b);
        // Remembered before the move so that destory_TVout can put the view back; null when the
        // view has no superview yet.
        org_SuperView = superview();
        const CGRect wb = tv_window->bounds();
        // Goes straight to the renderer and not through set_video_rect, so video_rect still holds
        // the rectangle used in the app.
        if (render) {
            const PW_RECT d{0, 0, static_cast<int32_t>(wb.size.width), static_cast<int32_t>(wb.size.height)};
            render->update_video_rect(&d, &video_src_rect);
        }
        setBounds(wb);
        setFrame(wb);
        // Has to be set before calc_zoom_scale, which answers 1.0 for both factors while TV-out is
        // not running.
        is_tvout_running = 1;
        calc_zoom_scale();
        if (subtitle_lable) set_video_subtitle_attribute(nullptr, subt_font_effect, subt_font_size, subt_font_color);
        // While the view is being made it has no owner yet: it moves when it
        // is put into a superview (didMoveToSuperview).
        if (auto self = sharedView()) {
            // Adding the view to another parent triggers didMoveToSuperview; the flag tells that
            // method that this move is our own.
            movingForTvout_ = true;
            tv_window->addSubview(self);
            movingForTvout_ = false;
        }
        return 1;
    }
    // Back on the main screen both factors are 1.0, and the saved attributes are applied again to
    // bring the font back to its plain size.
    calc_zoom_scale();
    if (subtitle_lable) set_video_subtitle_attribute(nullptr, subt_font_effect, subt_font_size, subt_font_color);
    return 0;
}

void videoView::didMoveToSuperview() {
    UIView::didMoveToSuperview();
    // Handles a view that the app places in a superview while TV-out is on, as happens after
    // construction with TV-out requested. The new parent is remembered as the place to return to,
    // and the view goes on to the TV window. Being removed, or landing in the TV window itself,
    // needs nothing.
    if (movingForTvout_ || !is_tvout_running || !tv_window) return;
    UIView* parent = superviewPtr();
    if (!parent || parent == tv_window.get()) return;
    auto self = sharedView();
    if (!self) return;
    movingForTvout_ = true;
    org_SuperView = superview();
    setFrame(tv_window->bounds());
    tv_window->addSubview(self);
    movingForTvout_ = false;
}

void videoView::destory_TVout() {
    if (!tv_window) return;
    // Stays set until the view has left the TV window, or didMoveToSuperview would pull it
    // straight back.
    movingForTvout_ = true;
    if (!tv_window->subviews().empty()) {
        // A copy of the shared pointer, which keeps the view alive while it changes parents.
        auto sub = tv_window->subviews().back();
        if (org_SuperView) sub->setFrame(org_SuperView->bounds());
        // Gives the renderer the rectangles last passed to set_video_rect in place of the full TV
        // screen.
        if (render) render->update_video_rect(&video_rect, &video_src_rect);
        if (org_SuperView) {
            // With fewer than two siblings the view simply goes on top. Otherwise it asks for
            // index 1, above the bottom sibling and below the others, so that what lay over the
            // video stays visible.
            if (org_SuperView->subviews().size() < 2) {
                org_SuperView->addSubview(sub);
            } else {
                org_SuperView->addSubview(sub);
                org_SuperView->sendSubviewToBack(sub.get());
                org_SuperView->insertSubview(sub, 1);
            }
        } else {
            sub->removeFromSuperview();
        }
    }
    org_SuperView.reset();
    tv_window->setHidden(true);
    tv_window.reset();
    movingForTvout_ = false;
}

// Finds how much larger the TV window is than the app's screen. The window's width is set against
// the screen's longer side and its height against the shorter, so the phone's orientation does not
// matter.
void videoView::calc_zoom_scale() {
    if (is_tvout_running && tv_window) {
        const CGRect mb = UIScreen::mainScreen()->bounds();
        const CGFloat longSide = std::max(mb.size.width, mb.size.height);
        const CGFloat shortSide = std::min(mb.size.width, mb.size.height);
        CGFloat refLong = longSide, refShort = shortSide;
        // Screens with a long side of 480 or 960 both count as 480x320. A 1920x1080 window then
        // gives wzoom 1920 / 480 = 4 and hzoom 1080 / 320 = 3.375.
        if (std::fabs(longSide - 480) < 1e-6 || std::fabs(longSide - 960) < 1e-6) {
            refLong = 480;
            refShort = 320;
        }
        const CGRect wf = tv_window->frame();
        wzoom = static_cast<float>(wf.size.width / refLong);
        hzoom = static_cast<float>(wf.size.height / refShort);
    } else {
        wzoom = 1.0f;
        hzoom = 1.0f;
    }
}

// Turns a frame in app coordinates into TV coordinates in place: with wzoom 4, x 48 and width 384
// become 192 and 1536. Off TV-out the frame is left alone.
void videoView::conv_frame_size(CGRect* f) const {
    if (!f || !is_tvout_running || !tv_window) return;
    f->origin.x *= wzoom;
    f->size.width *= wzoom;
    f->origin.y *= hzoom;
    f->size.height *= hzoom;
}

// ------------------------------------------------------------ subtitles --

int32_t videoView::create_video_subtitle(int32_t kind) {
    // Each kind exists at most once. Asking for one that is already there, or for an unknown kind,
    // answers -1 and changes nothing.
    if (kind == kSubtitlePicture && !subtitle_imageview) {
        subtitle_imageview = std::make_shared<UIImageView>(CGRect{});
        subtitle_imageview->setBackgroundColor(UIColor::clearColor());
        subtitle_imageview->setOpaque(false);
        subtitle_imageview->setContentMode(UIViewContentModeScaleToFill);
        addSubview(subtitle_imageview);
        bringSubviewToFront(subtitle_imageview.get());
        return 0;
    }
    if (kind == kSubtitleLabel && !subtitle_lable) {
        // A starting frame that holds until set_video_subtitle_attribute or a text with its own
        // rectangle sets another.
        subtitle_lable = std::make_shared<UILabel>(CGRect{{0, 0}, {200, 50}});
        subtitle_lable->setBackgroundColor(UIColor::clearColor());
        subtitle_lable->setOpaque(false);
        subtitle_lable->setTextAlignment(NSTextAlignmentCenter);
        // Zero lifts the limit on the number of lines.
        subtitle_lable->setNumberOfLines(0);
        subtitle_lable->setFont(UIFont::fontWithName("Arial-BoldItalicMT", 32));
        subtitle_lable->setShadowColor(UIColor::blackColor());
        subtitle_lable->setShadowOffset(CGSize{2, 2});
        addSubview(subtitle_lable);
        bringSubviewToFront(subtitle_lable.get());
        return 0;
    }
    return -1;
}

int32_t videoView::destory_video_subtitle() {
    if (subtitle_lable) subtitle_lable->removeFromSuperview();
    if (subtitle_next_label) subtitle_next_label->removeFromSuperview();
    if (subtitle_imageview) subtitle_imageview->removeFromSuperview();
    // With the pointers cleared, the next subtitle text or picture makes its view anew.
    subtitle_lable.reset();
    subtitle_next_label.reset();
    subtitle_imageview.reset();
    return 0;
}

int32_t videoView::set_video_subtitle_attribute(const PW_RECT* rect, int32_t effect, uint32_t size, uint32_t color) {
    // Kept so that update_TVout can apply the same look again when the zoom changes.
    subt_font_effect = effect;
    subt_font_size = size;
    subt_font_color = color;
    calc_zoom_scale();
    // The smaller factor is used so that the text does not outgrow either direction: size 20 with
    // factors 4 and 3.375 becomes 67.5 points.
    const CGFloat points = static_cast<CGFloat>(size) * std::min(wzoom, hzoom);
    if (subtitle_lable) {
        CGRect f = rect ? frameFromRect(*rect) : subtitle_lable->frame();
        conv_frame_size(&f);
        subtitle_lable->setFrame(f);
        // 0 is regular, 1 is bold and any other value is italic.
        if (effect == 0) {
            subtitle_lable->setFont(UIFont::systemFontOfSize(points));
        } else if (effect == 1) {
            subtitle_lable->setFont(UIFont::boldSystemFontOfSize(points));
        } else {
            subtitle_lable->setFont(UIFont::italicSystemFontOfSize(points));
        }
        subtitle_lable->setTextColor(colorFromRGBA(color));
        subtitle_lable->setShadowOffset(CGSize{1, 1});
    }
    if (subtitle_imageview) {
        CGRect f = rect ? frameFromRect(*rect) : subtitle_imageview->frame();
        conv_frame_size(&f);
        subtitle_imageview->setFrame(f);
    }
    return 0;
}

int32_t videoView::render_video_subtitle_image(const uint8_t* rgba, int32_t width, int32_t height,
                                               const PW_RECT* rect) {
    // Makes sure the image view exists, as the lines below use it without a test.
    if (!subtitle_imageview) create_video_subtitle(kSubtitlePicture);
    // The limit keeps the sizes within 32 bits: 16384 * 16384 * 4 is 1073741824 bytes. A missing
    // or oversized picture clears the one on show.
    if (rgba && width > 0 && height > 0 && width <= 16384 && height <= 16384) {
        // The library reuses its picture buffer: the view keeps a copy.
        subtitle_imageview->setImage(UIImage::imageWithPremultipliedRGBA(rgba, width, height, width * 4, 1));
    } else {
        subtitle_imageview->setImage(nullptr);
    }
    if (rect) {
        CGRect f = frameFromRect(*rect);
        conv_frame_size(&f);
        subtitle_imageview->setFrame(f);
    }
    subtitle_imageview->setHidden(false);
    // Picture and text take turns: showing the one hides the other's main view, and
    // render_video_subtitle_text does the reverse.
    if (subtitle_lable) subtitle_lable->setHidden(true);
    return 0;
}

int32_t videoView::render_video_subtitle_text(const char* text, const PW_RECT* rect) {
    if (!subtitle_lable) create_video_subtitle(kSubtitleLabel);
    if (text) {
        std::vector<std::string> parts;
        std::string_view rest(text);
        for (;;) {
            // The marker is two characters, a backslash and a capital N, not a real line break.
            // Cutting at + 2 skips both, so "a\Nb" gives "a" and "b", and text without a marker
            // gives one part.
            const size_t at = rest.find("\\N");
            if (at == std::string_view::npos) {
                parts.emplace_back(rest);
                break;
            }
            parts.emplace_back(rest.substr(0, at));
            rest.remove_prefix(at + 2);
        }
        if (parts.size() < 2) {
            // Going from two lines back to one: the second label goes, and the first gets back the
            // height it gave up, for example 25 to 50.
            if (subtitle_next_label) {
                subtitle_next_label->removeFromSuperview();
                subtitle_next_label.reset();
                CGRect f = subtitle_lable->frame();
                f.size.height *= 2;
                subtitle_lable->setFrame(f);
            }
            subtitle_lable->setText(text);
        } else {
            subtitle_lable->setText(parts[0]);
            // The first two-part text splits the label's area. A frame at y 0 with height 50
            // becomes two of height 25, the second at y 25. Later two-part texts reuse both
            // labels, so the height is not halved again.
            if (!subtitle_next_label) {
                CGRect f = subtitle_lable->frame();
                f.size.height /= 2;
                subtitle_lable->setFrame(f);
                auto next = std::make_shared<UILabel>(
                    CGRect{{f.origin.x, f.origin.y + f.size.height}, {f.size.width, f.size.height}});
                // The second label takes over the first one's look so that the two read as one
                // subtitle.
                next->setBackgroundColor(subtitle_lable->backgroundColor());
                next->setOpaque(subtitle_lable->isOpaque());
                next->setTextAlignment(subtitle_lable->textAlignment());
                next->setNumberOfLines(subtitle_lable->numberOfLines());
                next->setFont(subtitle_lable->font());
                next->setTextColor(subtitle_lable->textColor());
                next->setShadowColor(subtitle_lable->shadowColor());
                next->setShadowOffset(subtitle_lable->shadowOffset());
                next->setHidden(subtitle_lable->isHidden());
                subtitle_next_label = next;
                addSubview(next);
            }
            subtitle_next_label->setText(parts[1]);
        }
    } else {
        // A null text blanks the labels but keeps them and their layout for the next line.
        subtitle_lable->setText("");
        if (subtitle_next_label) subtitle_next_label->setText("");
    }
    if (rect) {
        CGRect f = frameFromRect(*rect);
        conv_frame_size(&f);
        subtitle_lable->setFrame(f);
    }
    subtitle_lable->setHidden(false);
    if (subtitle_next_label) subtitle_next_label->setHidden(false);
    if (subtitle_imageview) subtitle_imageview->setHidden(true);
    return 0;
}

// ---------------------------------------------------------------- glue --

int32_t video_render_set_rect(videoView* view, const PW_RECT* dst, const PW_RECT* src, int32_t own_buffer) {
    // A null view makes the call do nothing and answer 0, which here is the same as success; the
    // other functions of this group do likewise.
    return view ? view->set_video_rect(dst, src, own_buffer) : 0;
}

int32_t video_render_update_rect(videoView* view, const PW_RECT* dst, const PW_RECT* src) {
    return view ? view->update_video_rect(dst, src) : 0;
}

int32_t video_render_clear(videoView* view) { return view ? view->clear_video_view() : 0; }

int32_t video_render_frame(videoView* view, const uint8_t* data, int32_t length, int32_t height, int32_t linesize_y,
                           int32_t linesize_u, int32_t linesize_v) {
    return view ? view->render_video(data, length, height, linesize_y, linesize_u, linesize_v) : 0;
}

int32_t video_render_refresh(videoView* view) { return view ? view->refresh_video() : 0; }

int32_t video_render_frame_record(videoView* view, const tagVideoFrame* frame, const tagVideoFrameInfo* layout) {
    if (!view || !frame) return 0;
    // A record with data is a new frame and needs its layout for the height and line sizes. One
    // without data asks for the current picture to be drawn again.
    if (frame->data && frame->length > 0) {
        if (!layout) return 0;
        return view->render_video(static_cast<const uint8_t*>(frame->data), frame->length, layout->height,
                                  layout->linesize[0], layout->linesize[1], layout->linesize[2]);
    }
    return view->refresh_video();
}

int32_t video_render_set_size_mode(videoView* view, int32_t mode) { return view ? view->set_video_size_mode(mode) : 0; }

// 0 stands for a null view here, while a view without a renderer answers -1.
int32_t video_render_get_size_mode(videoView* view) { return view ? view->get_video_size_mode() : 0; }

int32_t video_render_detect_tvout(videoView* view) { return view ? view->detect_TVout() : 0; }

int32_t video_render_setup_tvout(videoView* view, int32_t on) { return view ? view->setup_TVout(on) : 0; }

int32_t video_render_create_subtitle(videoView* view, int32_t kind) {
    return view ? view->create_video_subtitle(kind) : 0;
}

int32_t video_render_destroy_subtitle(videoView* view) { return view ? view->destory_video_subtitle() : 0; }

int32_t video_render_set_subtitle_attribute(videoView* view, const PW_RECT* rect, int32_t effect, uint32_t size,
                                            uint32_t color) {
    return view ? view->set_video_subtitle_attribute(rect, effect, size, color) : 0;
}

int32_t video_render_subtitle_image(videoView* view, const uint8_t* rgba, int32_t width, int32_t height,
                                    const PW_RECT* rect) {
    return view ? view->render_video_subtitle_image(rgba, width, height, rect) : 0;
}

int32_t video_render_subtitle_text(videoView* view, const char* text, const PW_RECT* rect) {
    return view ? view->render_video_subtitle_text(text, rect) : 0;
}

// ------------------------------------------------------ subtitle style --

uint32_t video_subtitle_color(int32_t index) {
    // Packed the way colorFromRGBA reads them, with alpha in the lowest byte, so 0xFF0000FF is
    // opaque red. An index outside 0 to 6 gets opaque white, the same as index 1.
    static constexpr uint32_t kColors[7] = {0x010101FF, 0xFFFFFFFF, 0x7F7F7FFF, 0xFF0000FF,
                                            0xFFFF00FF, 0x0000FFFF, 0x00FF00FF};
    if (index < 0 || index > 6) return 0xFFFFFFFF;
    return kColors[index];
}

void video_subtitle_font_name(int32_t style, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    std::shared_ptr<UIFont> face;
    // Unknown styles give the regular face here, whereas set_video_subtitle_attribute treats any
    // effect other than 0 and 1 as italic.
    if (style == 1) {
        face = UIFont::boldSystemFontOfSize(UIFont::systemFontSize());
    } else if (style == 2) {
        face = UIFont::italicSystemFontOfSize(UIFont::systemFontSize());
    } else {
        face = UIFont::systemFontOfSize(UIFont::systemFontSize());
    }
    // snprintf cuts a long name to size - 1 characters and still ends it with a zero.
    std::snprintf(buffer, size, "%s", face->fontName().c_str());
}

void video_screen_size(PW_SIZE* size) {
    if (!size) return;
    auto screen = UIScreen::mainScreen();
    if (!screen) {
        *size = PW_SIZE{0, 0};
        return;
    }
    // Fractions of the width and height are cut off, not rounded.
    const CGRect f = screen->applicationFrame();
    *size = PW_SIZE{static_cast<int32_t>(f.size.width), static_cast<int32_t>(f.size.height)};
}
