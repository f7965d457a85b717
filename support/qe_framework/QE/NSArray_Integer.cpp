/*
 * Reads and edits int entries in a value array that may hold other kinds. Lookups and removals
 * match number elements only, and an index out of range is never an error.
 */
#include "qe_framework/NSArray_Integer.h"

#include <algorithm>

namespace NSArray_Integer {

int intAtIndex(const ValueArray& array, long index) {
    // Zero also stands for a missing element, so the result alone cannot tell it from a stored 0.
    if (index < 0 || static_cast<size_t>(index) >= array.size()) return 0;
    return static_cast<int>(array[static_cast<size_t>(index)].integerValue());
}

bool containsInt(const ValueArray& array, int value) { return indexOfInt(array, value) != NSNotFound; }

long indexOfInt(const ValueArray& array, int value) {
    const Value number(value);
    for (size_t i = 0; i < array.size(); ++i)
        if (array[i].isNumber() && array[i] == number) return static_cast<long>(i);
    return NSNotFound;
}

}  // namespace NSArray_Integer

namespace NSMutableArray_Integer {

void addInt(ValueArray& array, int value) { array.push_back(Value(value)); }

void removeInt(ValueArray& array, int value) {
    const Value number(value);
    std::erase_if(array, [&](const Value& v) { return v.isNumber() && v == number; });
}

void replaceInt(ValueArray& array, int value, long index) {
    // An index equal to the size is ignored too; nothing is appended.
    if (index < 0 || static_cast<size_t>(index) >= array.size()) return;
    array[static_cast<size_t>(index)] = Value(value);
}

}  // namespace NSMutableArray_Integer
