// Arrays that refer to objects without keeping them alive.
#pragma once

#include <memory>

#include "platform/ns_object.h"
#include "platform/value.h"

// Appends a value that refers to the object without keeping it alive (it
// reads as nil once the object is gone).
namespace NSMutableArray_FZ {
void addObjectWithNoRetained(ValueArray& array, const std::shared_ptr<NSObject>& object);
}  // namespace NSMutableArray_FZ
