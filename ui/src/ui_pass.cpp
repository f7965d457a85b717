/*
 * Ties layout and drawing to the main run loop. requestLayout and markDirty only ask for a pass;
 * the observer then lays out the windows and, if a draw is owed, renders each screen that has
 * windows and presents it to the current host. Layout comes first so that the frame shows its
 * result.
 */
#include "ui_pass.h"

#include <cairo.h>

#include <cmath>
#include <map>
#include <utility>

#include "platform/run_loop.h"
#include "render/renderer.h"
#include "ui/UIHost.h"
#include "ui/UIScreen.h"
#include "ui/UIWindow.h"

struct UIPassAccess {
    static void drawn(UIScreen& s) { ++s.drawCount_; }
};

namespace ui_pass {
namespace {

bool g_dirty = false;
// Set while screens render, so that a markDirty from inside a drawRect does not ask for frame
// after frame.
bool g_drawing = false;

void onPass();

void install() {
    static const bool installed = [] {
        RunLoop::main().addPassObserver(onPass);
        return true;
    }();
    (void)installed;
}

void drawScreens() {
    g_dirty = false;
    if (!UIHost::current().wantsFrames()) return;
    g_drawing = true;
    for (const auto& screen : UIScreen::screens()) {
        if (screen->windows().empty()) continue;
        cairo_surface_t* surface = ui_render::renderScreen(*screen);
        // A new entry starts at 0x0 and a rendered surface is at least 1x1, so a screen's first
        // frame also creates its host surface.
        static std::map<const UIScreen*, std::pair<int, int>> sizes;
        const std::pair<int, int> size{cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface)};
        auto& known = sizes[screen.get()];
        if (known != size) {
            known = size;
            UIHost::current().createSurface(*screen, size.first, size.second);
        }
        // The pixels belong to the cairo surface, which is destroyed right after this call.
        UIHost::current().present(*screen, cairo_image_surface_get_data(surface),
                                  cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface),
                                  cairo_image_surface_get_stride(surface));
        cairo_surface_destroy(surface);
        UIPassAccess::drawn(*screen);
    }
    g_drawing = false;
}

void onPass() {
    layoutWindows();
    if (g_dirty) drawScreens();
}

}  // namespace

void requestLayout() {
    install();
    RunLoop::main().setNeedsPass();
}

void markDirty() {
    if (g_dirty || g_drawing) return;
    install();
    g_dirty = true;
    RunLoop::main().setNeedsPass();
}

void layoutWindows() {
    // Laying out one window may mark another, so rounds repeat; the limit stops layouts that keep
    // marking themselves.
    for (int round = 0; round < 8; ++round) {
        bool again = false;
        for (const auto& window : UIWindow::allWindows()) {
            window->layoutIfNeeded();
            again = again || window->needsLayout();
        }
        if (!again) break;
    }
}

void runNow() {
    layoutWindows();
    drawScreens();
}

}  // namespace ui_pass
