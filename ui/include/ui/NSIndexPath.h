// A row's place in a table: a section and a row within it. A plain value
// (the platform's object is immutable, so copies behave the same); ordered by
// section, then row.
#pragma once

#include <compare>

struct NSIndexPath {
    long section = 0;
    long row = 0;

    static NSIndexPath indexPathForRow(long row, long section) { return NSIndexPath{section, row}; }
    long item() const { return row; }

    auto operator<=>(const NSIndexPath&) const = default;
    bool operator==(const NSIndexPath&) const = default;
};
