/*
 * A single bounds check also covers the empty array.
 */
#include "core/NSArray_Safe.h"

namespace NSArray_Safe {

Value objAtIndex(const ValueArray& array, size_t index) { return index < array.size() ? array[index] : Value(); }

}  // namespace NSArray_Safe
