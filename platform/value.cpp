/*
 * Implements a variant value that can be nil, a number, text, bytes, an array, a dictionary, or a
 * strong or weak object reference. The number and text getters switch on the stored type and
 * convert, falling back to zero, false or empty text where no conversion exists. Text is parsed by
 * the helpers below, which read a leading number and ignore what follows it. Container accessors
 * lend pointers instead of copying, and return null for another type. Equality compares numbers by
 * value across their types and other values only within the same type.
 */
#include "platform/value.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns the index of the first character that is not blank, which equals s.size() for empty or
// all-blank text; callers must check the index before they use it.
size_t skip_blanks(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

// The text's leading integer: blanks, an optional sign, digits; saturated.
int64_t text_integer(std::string_view s) {
    size_t i = skip_blanks(s);
    bool negative = false;
    // Steps over one sign at most: "-12" gives -12, while "+-5" stops at the second sign and gives
    // 0.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint64_t magnitude = 0;
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        // Tests before multiplying, so magnitude never wraps. With magnitude 1844674407370955161 a
        // digit 5 still fits and gives 18446744073709551615, but a digit 6 lowers the limit to
        // 1844674407370955160 and counts as overflow.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
            overflow = true;
            break;
        }
        magnitude = magnitude * 10 + digit;
    }
    const uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative) {
        // The negative range reaches one further than the positive one, to a magnitude of
        // 9223372036854775808. That magnitude has no positive int64_t counterpart to negate, so
        // the minimum is returned directly.
        if (overflow || magnitude > max_positive + 1) return std::numeric_limits<int64_t>::min();
        return magnitude == max_positive + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
    }
    if (overflow || magnitude > max_positive) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(magnitude);
}

// The text's leading unsigned integer; a negative text wraps like a signed one.
uint64_t text_unsigned(std::string_view s) {
    size_t i = skip_blanks(s);
    // The whole text is passed on because text_integer skips the blanks and reads the sign itself.
    // "-1" becomes -1 and then wraps to 18446744073709551615.
    if (i < s.size() && s[i] == '-') return static_cast<uint64_t>(text_integer(s));
    if (i < s.size() && s[i] == '+') ++i;
    uint64_t value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(s[i] - '0');
        // Same check as in text_integer, but too large a number saturates at the unsigned maximum.
        if (value > (std::numeric_limits<uint64_t>::max() - digit) / 10) return std::numeric_limits<uint64_t>::max();
        value = value * 10 + digit;
    }
    return value;
}

double text_double(std::string_view s) {
    size_t i = skip_blanks(s);
    // std::from_chars accepts neither leading blanks nor a "+", so both are stepped over first; a
    // "-" is left for it to read.
    if (i < s.size() && s[i] == '+') ++i;
    double d = 0.0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), d);
    // Text without a number and numbers out of range, such as "1e999", both give 0.0. Trailing
    // text is ignored, so "3.5 s" gives 3.5.
    return r.ec == std::errc() ? d : 0.0;
}

// YES for a leading "Y", "y", "T", "t" or a non-zero digit after blanks, an
// optional sign and zeros.
bool text_bool(std::string_view s) {
    size_t i = skip_blanks(s);
    // "-007" skips the sign and both zeros, meets 7 and is true; "0.5" stops at the point and is
    // false.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i >= s.size()) return false;
    const char c = s[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Truncates toward zero (-2.9 gives -2) and saturates, because converting a double outside the
// target range is undefined behavior in C++. NaN would pass both range checks, so it is handled
// first.
int64_t double_to_integer(double d) {
    if (std::isnan(d)) return 0;
    // The literal rounds to 2^63 as a double, the first value that no longer fits; hence ">=" and
    // not ">".
    if (d >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

uint64_t double_to_unsigned(double d) {
    if (std::isnan(d)) return 0;
    // Goes through the signed conversion so that negatives wrap as negative text does: -1.5
    // becomes -1 and then 18446744073709551615.
    if (d < 0) return static_cast<uint64_t>(double_to_integer(d));
    // This literal rounds to 2^64, one past the largest unsigned value, so equality must saturate
    // too.
    if (d >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
}

std::string double_text(double d) {
    char buf[64];
    // Without a precision, std::to_chars writes the shortest text that reads back as the same
    // double: 0.1 gives "0.1" and 1.0 gives "1".
    auto r = std::to_chars(buf, buf + sizeof(buf), d);
    return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
}

}  // namespace

Value Value::weak(const std::shared_ptr<NSObject>& object) {
    Value v;
    // A null pointer leaves the value nil instead of making an empty weak reference.
    if (object) v.v_ = std::weak_ptr<NSObject>(object);
    return v;
}

bool Value::isNumber() const {
    const Type t = type();
    return t == Type::Bool || t == Type::Int || t == Type::UInt || t == Type::Double;
}

bool Value::boolValue() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_);
        case Type::Int:
            return std::get<int64_t>(v_) != 0;
        case Type::UInt:
            return std::get<uint64_t>(v_) != 0;
        case Type::Double:
            return std::get<double>(v_) != 0.0;
        case Type::String:
            return text_bool(std::get<std::string>(v_));
        default:
            return false;
    }
}

int64_t Value::integerValue() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Type::Int:
            return std::get<int64_t>(v_);
        case Type::UInt:
            // Not saturated, unlike doubles and text: an unsigned value above the signed maximum
            // wraps, so 18446744073709551615 becomes -1.
            return static_cast<int64_t>(std::get<uint64_t>(v_));
        case Type::Double:
            return double_to_integer(std::get<double>(v_));
        case Type::String:
            return text_integer(std::get<std::string>(v_));
        default:
            return 0;
    }
}

uint64_t Value::unsignedLongLongValue() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Type::Int:
            // A negative number wraps here: -1 becomes 18446744073709551615.
            return static_cast<uint64_t>(std::get<int64_t>(v_));
        case Type::UInt:
            return std::get<uint64_t>(v_);
        case Type::Double:
            return double_to_unsigned(std::get<double>(v_));
        case Type::String:
            return text_unsigned(std::get<std::string>(v_));
        default:
            return 0;
    }
}

double Value::doubleValue() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Int:
            return static_cast<double>(std::get<int64_t>(v_));
        case Type::UInt:
            return static_cast<double>(std::get<uint64_t>(v_));
        case Type::Double:
            return std::get<double>(v_);
        case Type::String:
            return text_double(std::get<std::string>(v_));
        default:
            return 0.0;
    }
}

std::string Value::stringValue() const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? "1" : "0";
        case Type::Int:
            return std::to_string(std::get<int64_t>(v_));
        case Type::UInt:
            return std::to_string(std::get<uint64_t>(v_));
        case Type::Double:
            return double_text(std::get<double>(v_));
        case Type::String:
            return std::get<std::string>(v_);
        default:
            return std::string();
    }
}

// The pointer refers to text inside this value, so it must not be used after the value is changed
// or destroyed.
const std::string* Value::string() const { return std::get_if<std::string>(&v_); }

const std::vector<uint8_t>* Value::data() const {
    auto p = std::get_if<std::shared_ptr<const std::vector<uint8_t>>>(&v_);
    // The bytes sit in shared constant storage; the raw pointer holds no reference of its own, so
    // a value that shares the storage must outlive its use. The array and dictionary accessors
    // work the same way.
    return p != nullptr ? p->get() : nullptr;
}

const ValueArray* Value::array() const {
    auto p = std::get_if<std::shared_ptr<const ValueArray>>(&v_);
    return p != nullptr ? p->get() : nullptr;
}

const ValueDictionary* Value::dictionary() const {
    auto p = std::get_if<std::shared_ptr<const ValueDictionary>>(&v_);
    return p != nullptr ? p->get() : nullptr;
}

std::shared_ptr<NSObject> Value::object() const {
    if (auto p = std::get_if<std::shared_ptr<NSObject>>(&v_)) return *p;
    // Locking gives a strong reference for the caller, or null once the object is gone.
    if (auto w = std::get_if<std::weak_ptr<NSObject>>(&v_)) return w->lock();
    return nullptr;
}

// Elements for an array, entries for a dictionary, bytes for data; everything else, text included,
// counts as 0.
size_t Value::count() const {
    if (auto a = array()) return a->size();
    if (auto d = dictionary()) return d->size();
    if (auto b = data()) return b->size();
    return 0;
}

Value Value::objectAtIndex(size_t index) const {
    auto a = array();
    // An index past the end and a value that is no array both give nil, so a caller cannot tell
    // them from a stored nil.
    if (a == nullptr || index >= a->size()) return Value();
    return (*a)[index];
}

Value Value::objectForKey(std::string_view key) const {
    auto d = dictionary();
    if (d == nullptr) return Value();
    auto it = d->find(key);
    return it != d->end() ? it->second : Value();
}

namespace {

// Compares two numbers of any kinds by value.
bool numbers_equal(const Value& a, const Value& b) {
    using T = Value::Type;
    // Booleans take part as the integers 0 and 1, so true equals 1 but not 2.
    const T ta = a.type() == T::Bool ? T::Int : a.type();
    const T tb = b.type() == T::Bool ? T::Int : b.type();
    if (ta == T::Double || tb == T::Double) {
        // long double holds every 64-bit integer exactly.
        auto wide = [](const Value& v) {
            if (v.type() == Value::Type::Double) return static_cast<long double>(v.doubleValue());
            if (v.type() == Value::Type::UInt) return static_cast<long double>(v.unsignedLongLongValue());
            return static_cast<long double>(v.integerValue());
        };
        return wide(a) == wide(b);
    }
    if (ta == T::Int && tb == T::Int) return a.integerValue() == b.integerValue();
    if (ta == T::UInt && tb == T::UInt) return a.unsignedLongLongValue() == b.unsignedLongLongValue();
    // One side is signed and the other unsigned here. The sign is checked before the cast, since
    // -1 would otherwise wrap and equal 18446744073709551615.
    const Value& s = ta == T::Int ? a : b;
    const Value& u = ta == T::Int ? b : a;
    return s.integerValue() >= 0 && static_cast<uint64_t>(s.integerValue()) == u.unsignedLongLongValue();
}

}  // namespace

bool Value::operator==(const Value& other) const {
    // Must precede the type check, or the integer 1 and the double 1.0 would differ.
    if (isNumber() && other.isNumber()) return numbers_equal(*this, other);
    if (type() != other.type()) return false;
    switch (type()) {
        case Type::Nil:
            return true;
        case Type::String:
            return *string() == *other.string();
        case Type::Data:
            return *data() == *other.data();
        case Type::Array:
            return *array() == *other.array();
        case Type::Dictionary:
            return *dictionary() == *other.dictionary();
        case Type::Object:
            // Identity, not content: two separate objects with equal fields are unequal.
            return std::get<std::shared_ptr<NSObject>>(v_) == std::get<std::shared_ptr<NSObject>>(other.v_);
        case Type::WeakObject: {
            const auto& a = std::get<std::weak_ptr<NSObject>>(v_);
            const auto& b = std::get<std::weak_ptr<NSObject>>(other.v_);
            // Compares the owners without locking, so two references to one object stay equal even
            // after it is gone.
            return !a.owner_before(b) && !b.owner_before(a);
        }
        default:
            // Only number types get here by their type, and pairs of numbers were settled at the
            // top.
            return false;
    }
}
