// The driver with the keyboard and the tables: type() sends text to the
// first responder through the keyboard's insert path one character at a time
// (so the delegate's vetoes run per key), choose() taps a table row after
// scrolling it into view, as a person would.
#pragma once

#include <memory>
#include <string>

#include "ui/NSIndexPath.h"
#include "ui_testing/UIDriver.h"

class UITableView;

class UITestDriver : public UIDriver {
  public:
    // Types into the first responder; fails when nothing has the focus.
    bool type(const std::string& text);
    // The return key, and the delete key.
    bool pressReturn();
    bool pressDelete();
    // Taps the row of the (single visible) table, scrolling it on screen first.
    bool choose(long row, long section = 0);
    bool choose(UITableView* table, const NSIndexPath& indexPath);
    // The frontmost visible table of the key window (null if none).
    static UITableView* findTable();
};
