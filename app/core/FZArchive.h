// Keyed archives of the application's records: reading a record's fields
// with the kind of value each key was written with, and turning a list of
// records into archive bytes for the user defaults and back.
//
// A record is read all or nothing: a key that is present with a value of the
// wrong kind (a number where a text was written, a negative size, a nested
// list holding something else) makes the whole record unreadable, and a list
// with an unreadable record reads as an empty list. A missing key reads as 0,
// NO or nil (the empty text), as the platform's decoders answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/keyed_archive.h"
#include "platform/value.h"

namespace FZArchive {

// The fields of one record, read key by key; ok() tells whether every key
// read so far held a value of its kind.
class FieldReader {
  public:
    explicit FieldReader(const NSCoder& coder) : coder_(coder) {}

    // An "object" text.
    std::string object(const std::string& key);
    // An unsigned 64-bit or 32-bit number object.
    uint64_t unsigned64(const std::string& key);
    uint32_t unsigned32(const std::string& key);
    // A value written with encodeInt.
    int32_t integer(const std::string& key);
    // A value written with encodeBool.
    bool boolean(const std::string& key);
    // An array whose every element is a record of class T.
    template <class T>
    std::vector<std::shared_ptr<T>> list(const std::string& key);

    bool ok() const { return ok_; }

  private:
    const NSCoder& coder_;
    bool ok_ = true;
};

// The value of a list of records, as a record's field or an archive's root.
template <class T>
Value listValue(const std::vector<std::shared_ptr<T>>& list) {
    ValueArray values;
    values.reserve(list.size());
    for (const auto& record : list) {
        if (record) values.push_back(Value(record));
    }
    return Value(std::move(values));
}

// The records of a list value; false when it is not an array or an element
// is not a record of class T.
template <class T>
bool listFromValue(const Value& value, std::vector<std::shared_ptr<T>>* out) {
    const ValueArray* values = value.array();
    if (values == nullptr) return false;
    std::vector<std::shared_ptr<T>> records;
    records.reserve(values->size());
    for (const Value& v : *values) {
        auto record = v.objectAs<T>();
        if (!record) return false;
        records.push_back(std::move(record));
    }
    *out = std::move(records);
    return true;
}

template <class T>
std::vector<std::shared_ptr<T>> FieldReader::list(const std::string& key) {
    std::vector<std::shared_ptr<T>> records;
    const Value value = coder_.decodeObjectForKey(key);
    if (value.isNil()) return records;
    if (!listFromValue(value, &records)) ok_ = false;
    return records;
}

// The archive of a list of records; empty when it cannot be written.
template <class T>
std::vector<uint8_t> dataWithList(const std::vector<std::shared_ptr<T>>& list) {
    return NSKeyedArchiver::archivedDataWithRootObject(listValue(list));
}

// The list of an archive written by dataWithList, reading the record classes
// of T::codingClasses(); an empty list for bytes that are not such an archive
// (empty, truncated, another root, another class, a field of the wrong kind).
template <class T>
std::vector<std::shared_ptr<T>> listWithData(const std::vector<uint8_t>& data) {
    std::vector<std::shared_ptr<T>> records;
    if (data.empty()) return records;
    const Value root = NSKeyedUnarchiver::unarchiveObjectWithData(data, T::codingClasses());
    if (!listFromValue(root, &records)) records.clear();
    return records;
}

}  // namespace FZArchive
