// Tolerant list access: every list screen and logic module reads list
// elements through it.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/value.h"

namespace NSArray_Safe {

// The element at the index; nil for an empty array and for an index past
// the end (a caller that wants the first element as a fallback says so).
Value objAtIndex(const ValueArray& array, size_t index);

// The same for an array of objects: null past the end.
template <class T>
std::shared_ptr<T> objAtIndex(const std::vector<std::shared_ptr<T>>& array, size_t index) {
    return index < array.size() ? array[index] : nullptr;
}

}  // namespace NSArray_Safe
