/*
 * Wraps the object in a weak value, so the array adds no owner.
 */
#include "core/NSMutableArray_FZ.h"

void NSMutableArray_FZ::addObjectWithNoRetained(ValueArray& array, const std::shared_ptr<NSObject>& object) {
    array.push_back(Value::weak(object));
}
