// Integers kept in arrays of values as numbers, compared by number
// equality (NSArray(Integer), NSMutableArray(Integer)).
#pragma once

#include "platform/value.h"

namespace NSArray_Integer {
// The platform's not-found index.
inline constexpr long NSNotFound = 0x7fffffffffffffffL;
// The int value of the element at the index (0 when there is none).
int intAtIndex(const ValueArray& array, long index);
bool containsInt(const ValueArray& array, int value);
// The first index of an equal number; NSNotFound when none.
long indexOfInt(const ValueArray& array, int value);
}  // namespace NSArray_Integer

namespace NSMutableArray_Integer {
void addInt(ValueArray& array, int value);
// Removes every equal number.
void removeInt(ValueArray& array, int value);
// The element at the index becomes the number; an index that does not
// exist changes nothing.
void replaceInt(ValueArray& array, int value, long index);
}  // namespace NSMutableArray_Integer
