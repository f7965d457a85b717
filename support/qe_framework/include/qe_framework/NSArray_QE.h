// Guarded array access (NSArray(QE)) and guarded appending
// (NSMutableArray(QE)) for arrays of values and arrays of objects.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/value.h"

namespace NSArray_QE {
// The element at the index; nil past the end.
Value objectAtIndexIfNotBeyond(const ValueArray& array, size_t index);
// The object at the index; null past the end.
template <class T>
std::shared_ptr<T> objectAtIndexIfNotBeyond(const std::vector<std::shared_ptr<T>>& array, size_t index) {
    return index < array.size() ? array[index] : nullptr;
}
}  // namespace NSArray_QE

namespace NSMutableArray_QE {
// Appends the value unless it is nil (a nil value is left out).
void addObjectIfNotNil(ValueArray& array, const Value& object);
// Appends the object unless it is null.
template <class T, class U>
void addObjectIfNotNil(std::vector<std::shared_ptr<T>>& array, const std::shared_ptr<U>& object) {
    if (object) array.push_back(object);
}
}  // namespace NSMutableArray_QE
