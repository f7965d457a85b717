// Keyed archives: a tree of values and records turned into bytes and back,
// for keeping lists of records in the user defaults. The format is the
// application's own (JSON text) and round-trips only within it.
//
// A record class takes part by deriving from NSCoding as well as NSObject:
// it names itself, writes its fields under keys and reads them back. Reading
// names the record classes that may appear; a record of any other class, or
// bytes that are not an archive, make the whole read answer nil. A missing
// key reads as 0, NO or nil. An object met twice while writing is written
// twice, and a cycle (deeper than the nesting limit) makes writing fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ns_object.h"
#include "platform/value.h"

// The fields of one record while it is written or read.
class NSCoder {
  public:
    void encodeObject(const Value& value, const std::string& key) { fields_[key] = value; }
    void encodeInt(int32_t value, const std::string& key) { fields_[key] = Value(value); }
    void encodeInt32(int32_t value, const std::string& key) { fields_[key] = Value(value); }
    void encodeInt64(int64_t value, const std::string& key) { fields_[key] = Value(value); }
    void encodeInteger(int64_t value, const std::string& key) { fields_[key] = Value(value); }
    void encodeBool(bool value, const std::string& key) { fields_[key] = Value(value); }
    void encodeDouble(double value, const std::string& key) { fields_[key] = Value(value); }
    void encodeFloat(float value, const std::string& key) { fields_[key] = Value(value); }

    bool containsValueForKey(const std::string& key) const { return fields_.count(key) != 0; }
    Value decodeObjectForKey(const std::string& key) const;
    // Numbers read as the type asks, saturated to its range; 0 for a missing
    // key or a value that is not a number.
    int32_t decodeIntForKey(const std::string& key) const;
    int32_t decodeInt32ForKey(const std::string& key) const { return decodeIntForKey(key); }
    int64_t decodeInt64ForKey(const std::string& key) const;
    int64_t decodeIntegerForKey(const std::string& key) const { return decodeInt64ForKey(key); }
    bool decodeBoolForKey(const std::string& key) const;
    double decodeDoubleForKey(const std::string& key) const;
    float decodeFloatForKey(const std::string& key) const;

    const ValueDictionary& fields() const { return fields_; }
    ValueDictionary& fields() { return fields_; }

  private:
    ValueDictionary fields_;
};

class NSCoding {
  public:
    virtual ~NSCoding() = default;
    // The name under which archives record the class.
    virtual std::string codingClassName() const = 0;
    virtual void encodeWithCoder(NSCoder& coder) const = 0;
    // Fills a new object from the fields; false makes the record read as nil.
    virtual bool initWithCoder(const NSCoder& coder) = 0;
};

// A record class that a read may meet: its archive name and how to make one.
struct NSCodingClass {
    std::string name;
    std::function<std::shared_ptr<NSObject>()> make;
};

// For a class T (NSObject and NSCoding) with `static constexpr const char*
// kCodingClassName` and a default constructor.
template <class T>
NSCodingClass codingClass() {
    return NSCodingClass{T::kCodingClassName, [] { return std::static_pointer_cast<NSObject>(std::make_shared<T>()); }};
}

class NSKeyedArchiver {
  public:
    // The archive of the value; empty when it holds an object that is not a
    // record, a non-retained object, a number that is not finite, or nests too
    // deep.
    static std::vector<uint8_t> archivedDataWithRootObject(const Value& root);
};

class NSKeyedUnarchiver {
  public:
    // The value of an archive; nil when the bytes are not an archive or hold a
    // record of a class not in the list.
    static Value unarchiveObjectWithData(const std::vector<uint8_t>& data,
                                         const std::vector<NSCodingClass>& classes = {});
};
