/*
 * Reads a record's fields by key and checks the kind of each value. The readers share ok_, which
 * starts true and is never set back to true, so a caller can read key after key and ask ok() once
 * at the end. A bad value returns the same empty or zero result as a missing key; only ok() tells
 * them apart.
 */
#include "core/FZArchive.h"

#include <limits>

namespace FZArchive {

namespace {

bool isInteger(const Value& v) { return v.type() == Value::Type::Int || v.type() == Value::Type::UInt; }

}  // namespace

std::string FieldReader::object(const std::string& key) {
    const Value v = coder_.decodeObjectForKey(key);
    if (v.isNil()) return std::string();
    if (!v.isString()) {
        ok_ = false;
        return std::string();
    }
    return *v.string();
}

uint64_t FieldReader::unsigned64(const std::string& key) {
    const Value v = coder_.decodeObjectForKey(key);
    if (v.isNil()) return 0;
    // A non-negative Int passes as well as a UInt; -1 is refused here, before a conversion could
    // make it a huge number.
    if (!isInteger(v) || (v.type() == Value::Type::Int && v.integerValue() < 0)) {
        ok_ = false;
        return 0;
    }
    return v.unsignedLongLongValue();
}

uint32_t FieldReader::unsigned32(const std::string& key) {
    const uint64_t n = unsigned64(key);
    // Tested before the cast, which would cut 4294967296 down to 0.
    if (n > std::numeric_limits<uint32_t>::max()) {
        ok_ = false;
        return 0;
    }
    return static_cast<uint32_t>(n);
}

int32_t FieldReader::integer(const std::string& key) {
    const Value v = coder_.decodeObjectForKey(key);
    if (v.isNil()) return 0;
    // A UInt is refused even when its number would fit.
    const bool fits = v.type() == Value::Type::Int && v.integerValue() >= std::numeric_limits<int32_t>::min() &&
                      v.integerValue() <= std::numeric_limits<int32_t>::max();
    if (!fits) {
        ok_ = false;
        return 0;
    }
    return static_cast<int32_t>(v.integerValue());
}

bool FieldReader::boolean(const std::string& key) {
    const Value v = coder_.decodeObjectForKey(key);
    if (v.isNil()) return false;
    if (v.type() != Value::Type::Bool && !isInteger(v)) {
        ok_ = false;
        return false;
    }
    return v.boolValue();
}

}  // namespace FZArchive
