/*
 * Bounds-checked read and nil-skipping append for value arrays; reading past the end gives an
 * empty Value.
 */
#include "qe_framework/NSArray_QE.h"

Value NSArray_QE::objectAtIndexIfNotBeyond(const ValueArray& array, size_t index) {
    return index < array.size() ? array[index] : Value();
}

void NSMutableArray_QE::addObjectIfNotNil(ValueArray& array, const Value& object) {
    if (!object.isNil()) array.push_back(object);
}
