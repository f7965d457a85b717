#include "core/NSMutableArray_FZ.h"

void addObjectWithNoRetained(ValueArray& array, const std::shared_ptr<NSObject>& object) {
    array.push_back(Value::weak(object));
}
