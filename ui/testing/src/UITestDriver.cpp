/*
 * Drives an interface from GoogleTest code, sending keys to the focused text input and tapping
 * table rows. Each action runs the interface until idle before it checks state. An unmet
 * precondition is recorded with ADD_FAILURE, which fails the test but lets it continue, and the
 * action returns false.
 */
#include "ui_testing/UITestDriver.h"

#include <gtest/gtest.h>

#include "ui/UIKeyboard.h"
#include "ui/UITableView.h"
#include "ui/UIWindow.h"

namespace {

// Searches depth first, last subview first, and tests a view only after its subviews. With sibling
// tables A then B, B wins; a table nested in another wins over its container. A hidden or nearly
// transparent view rules out its whole subtree.
UITableView* findIn(UIView* view) {
    if (view->isHidden() || view->alpha() < 0.01) return nullptr;
    const auto& subs = view->subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (UITableView* t = findIn(it->get())) return t;
    return dynamic_cast<UITableView*>(view);
}

}  // namespace

bool UITestDriver::type(const std::string& text) {
    runUntilIdle();
    if (!UIKeyboard::target()) {
        ADD_FAILURE() << "cannot type \"" << text << "\": no text input has the focus";
        return false;
    }
    bool ok = UIKeyboard::type(text);
    runUntilIdle();
    // A false from the keyboard is passed on without a recorded failure, so callers need to check
    // it.
    return ok;
}

bool UITestDriver::pressReturn() {
    runUntilIdle();
    if (!UIKeyboard::pressReturn()) {
        ADD_FAILURE() << "cannot press return: no text input has the focus";
        return false;
    }
    runUntilIdle();
    return true;
}

bool UITestDriver::pressDelete() {
    runUntilIdle();
    if (!UIKeyboard::pressDelete()) {
        ADD_FAILURE() << "cannot press delete: no text input has the focus";
        return false;
    }
    runUntilIdle();
    return true;
}

UITableView* UITestDriver::findTable() {
    UIWindow* key = UIWindow::keyWindow();
    if (!key) {
        auto windows = UIWindow::visibleWindows();
        if (windows.empty()) return nullptr;
        key = windows.back().get();
    }
    return findIn(key);
}

bool UITestDriver::choose(long row, long section) {
    runUntilIdle();
    UITableView* table = findTable();
    if (!table) {
        ADD_FAILURE() << "cannot choose row " << row << ": no table on screen";
        return false;
    }
    // The order flips here: choose(3, 1) builds {1, 3}, section first.
    return choose(table, NSIndexPath{section, row});
}

bool UITestDriver::choose(UITableView* table, const NSIndexPath& indexPath) {
    runUntilIdle();
    if (indexPath.section >= table->numberOfSections() ||
        indexPath.row >= table->numberOfRowsInSection(indexPath.section) || indexPath.row < 0 ||
        indexPath.section < 0) {
        ADD_FAILURE() << "cannot choose row " << indexPath.row << " of section " << indexPath.section
                      << ": the table has no such row";
        return false;
    }
    // Having a cell is not enough: a row 44 points high with only 10 showing still needs
    // scrolling.
    if (!table->cellForRowAtIndexPath(indexPath) ||
        !CGRectContainsRect(table->bounds(), table->rectForRowAtIndexPath(indexPath))) {
        table->scrollToRowAtIndexPath(indexPath, UITableViewScrollPositionNone, false);
        runUntilIdle();
    }
    // Fetched again because scrolling can change which rows have cells.
    auto cell = table->cellForRowAtIndexPath(indexPath);
    if (!cell) {
        ADD_FAILURE() << "row " << indexPath.row << " has no cell after scrolling to it";
        return false;
    }
    return tap(cell.get());
}
