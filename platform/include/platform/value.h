// Value: the untyped object of the application side. It holds nothing (nil),
// a number (boolean, signed or unsigned 64-bit integer, double), a text
// (UTF-8), byte data, an array or a dictionary of values (text keys), a
// strong reference to an object, or a reference to an object that does not
// keep it alive (a non-retained object value).
//
// Values are immutable and cheap to copy: data, arrays and dictionaries are
// shared between copies. To change an array, copy it out, change the copy and
// make a new value of it.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class NSObject;
class Value;

using ValueArray = std::vector<Value>;
using ValueDictionary = std::map<std::string, Value, std::less<>>;

class Value {
  public:
    enum class Type : uint8_t { Nil, Bool, Int, UInt, Double, String, Data, Array, Dictionary, Object, WeakObject };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && std::is_signed_v<T>) Value(T n) : v_(static_cast<int64_t>(n)) {}
    template <std::integral T>
    requires(!std::same_as<T, bool> && std::is_unsigned_v<T>) Value(T n) : v_(static_cast<uint64_t>(n)) {}
    Value(double d) : v_(d) {}
    Value(float f) : v_(static_cast<double>(f)) {}
    Value(const char* s) : v_(s != nullptr ? std::string(s) : std::string()) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(std::vector<uint8_t> data) : v_(std::make_shared<const std::vector<uint8_t>>(std::move(data))) {}
    Value(ValueArray array) : v_(std::make_shared<const ValueArray>(std::move(array))) {}
    Value(ValueDictionary dictionary) : v_(std::make_shared<const ValueDictionary>(std::move(dictionary))) {}
    // A strong reference; a null pointer makes nil.
    template <class T>
    requires std::derived_from<T, NSObject> Value(std::shared_ptr<T> object) {
        if (object) v_ = std::shared_ptr<NSObject>(std::move(object));
    }
    // A reference that does not keep the object alive; it reads as nil once
    // the object is gone. A null pointer makes nil.
    static Value weak(const std::shared_ptr<NSObject>& object);

    Type type() const { return static_cast<Type>(v_.index()); }
    bool isNil() const { return type() == Type::Nil; }
    bool isNumber() const;
    bool isString() const { return type() == Type::String; }

    // Numbers as the platform's number and text classes convert them: a text
    // reads its leading number, anything else reads 0 (NO).
    bool boolValue() const;
    int64_t integerValue() const;
    uint64_t unsignedLongLongValue() const;
    double doubleValue() const;
    // A text as it is, a number in decimal; "" for anything else.
    std::string stringValue() const;

    // The held text, data, array or dictionary; null when the value is of
    // another kind.
    const std::string* string() const;
    const std::vector<uint8_t>* data() const;
    const ValueArray* array() const;
    const ValueDictionary* dictionary() const;
    // The object (a non-retained one while it lives); null otherwise.
    std::shared_ptr<NSObject> object() const;
    template <class T>
    std::shared_ptr<T> objectAs() const {
        return std::dynamic_pointer_cast<T>(object());
    }

    // Element count of an array or dictionary, byte count of data, else 0.
    size_t count() const;
    // Tolerant access: nil when out of range, absent or not a container.
    Value objectAtIndex(size_t index) const;
    Value objectForKey(std::string_view key) const;

    // Equality as the platform's isEqual: numbers by value (a boolean equals
    // 0 or 1), texts, data, arrays and dictionaries by content, objects by
    // identity.
    bool operator==(const Value& other) const;

  private:
    std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string,
                 std::shared_ptr<const std::vector<uint8_t>>, std::shared_ptr<const ValueArray>,
                 std::shared_ptr<const ValueDictionary>, std::shared_ptr<NSObject>, std::weak_ptr<NSObject>>
        v_;
};
