// The seam between the view tree and what shows it. The null host (the
// default) shows nothing, which is what tests and headless runs want; the
// desktop host shows each screen in a window and places the native children
// (web and video views) at their views' frames.
#pragma once

#include <cstdint>
#include <memory>

#include "ui/CGGeometry.h"

class UIScreen;
class UIView;

class UIHost {
  public:
    virtual ~UIHost() = default;

    // A screen needs a drawing surface of the size in pixels.
    virtual void createSurface(const UIScreen& screen, int widthPx, int heightPx) = 0;
    // A frame of the screen is drawn: premultiplied ARGB32 pixels in native
    // byte order, stride bytes a row; valid during the call.
    virtual void present(const UIScreen& screen, const uint8_t* pixels, int widthPx, int heightPx, int stride) = 0;
    // A native child (web, video) of the view at the frame in screen points;
    // called again when the frame changes.
    virtual void placeNativeChild(const UIView& view, CGRect frameInScreen) = 0;
    virtual void removeNativeChild(const UIView& view) = 0;
    // Whether the passes should draw the screens for it (a host that shows
    // nothing saves the drawing; snapshots draw on demand).
    virtual bool wantsFrames() const { return true; }

    static UIHost& current();
    // Null: back to the null host.
    static void setCurrent(std::shared_ptr<UIHost> host);
};

// Counts what it is asked, and shows nothing; it asks for frames only when
// told to (tests of the drawing pass).
class UINullHost : public UIHost {
  public:
    bool wantsFrames() const override { return drawsFrames; }
    bool drawsFrames = false;
    void createSurface(const UIScreen&, int, int) override { ++surfaces; }
    void present(const UIScreen&, const uint8_t*, int, int, int) override { ++presents; }
    void placeNativeChild(const UIView&, CGRect) override { ++placed; }
    void removeNativeChild(const UIView&) override { ++removed; }
    uint64_t surfaces = 0, presents = 0, placed = 0, removed = 0;
};
