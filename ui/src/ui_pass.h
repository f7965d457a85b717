// The UI's run-loop pass: at the end of each pass of the main run loop, lay
// out what is marked in every window, then draw the screens when something
// visible changed.
#pragma once

namespace ui_pass {

// A view needs layout: ask the run loop for a pass.
void requestLayout();
// Something visible changed: draw at the end of the next pass.
void markDirty();
// Lays out every window now (the layout half of the pass).
void layoutWindows();
// Lays out and draws now.
void runNow();

}  // namespace ui_pass
