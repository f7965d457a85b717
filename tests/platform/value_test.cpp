// The untyped value: conversions as the platform's numbers and texts make
// them, equality, tolerant access and non-retained object values.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "platform/ns_object.h"
#include "platform/value.h"

namespace {

// One value with the answer expected from each of the five conversions, so every row checks them
// all.
struct ConversionRow {
    const char* what;
    Value value;
    bool b;
    int64_t i;
    uint64_t u;
    double d;
    std::string s;
};

TEST(ValueTest, ConversionsFollowThePlatformNumberAndTextRules) {
    // Integers keep their bits when the sign changes: -5 reads unsigned as 2^64 - 5, and
    // UINT64_MAX reads signed as -1. Doubles and texts out of range stop at the limit instead.
    // Text is read up to the first character that does not fit, so " -12abc" gives -12. Data and
    // arrays convert to zero, false or empty text.
    const ConversionRow rows[] = {
        {"nil", Value(), false, 0, 0, 0.0, ""},
        {"YES", Value(true), true, 1, 1, 1.0, "1"},
        {"NO", Value(false), false, 0, 0, 0.0, "0"},
        {"negative int", Value(-5), true, -5, static_cast<uint64_t>(-5), -5.0, "-5"},
        {"big unsigned", Value(UINT64_MAX), true, -1, UINT64_MAX, 18446744073709551615.0, "18446744073709551615"},
        {"double", Value(2.75), true, 2, 2, 2.75, "2.75"},
        {"huge double saturates", Value(1e300), true, INT64_MAX, UINT64_MAX, 1e300, "1e+300"},
        {"text number", Value(" -12abc"), true, -12, static_cast<uint64_t>(-12), -12.0, " -12abc"},
        {"text YES", Value("YES"), true, 0, 0, 0.0, "YES"},
        {"text true", Value("true"), true, 0, 0, 0.0, "true"},
        {"text 007", Value("007"), true, 7, 7, 7.0, "007"},
        {"text 0", Value("0"), false, 0, 0, 0.0, "0"},
        {"text overflow", Value("99999999999999999999"), true, INT64_MAX, UINT64_MAX, 1e20, "99999999999999999999"},
        {"data", Value(std::vector<uint8_t>{1, 2}), false, 0, 0, 0.0, ""},
        {"array", Value(ValueArray{Value(1)}), false, 0, 0, 0.0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // The truth of a text is not derived from its integer: "YES" is true although integerValue
        // gives 0.
        EXPECT_EQ(r.value.boolValue(), r.b);
        EXPECT_EQ(r.value.integerValue(), r.i);
        EXPECT_EQ(r.value.unsignedLongLongValue(), r.u);
        EXPECT_DOUBLE_EQ(r.value.doubleValue(), r.d);
        EXPECT_EQ(r.value.stringValue(), r.s);
    }
}

TEST(ValueTest, IntegerKindsFollowTheirSignedness) {
    // The kind comes from the C++ type, not from the number: 7 would fit a signed integer but
    // stays UInt.
    EXPECT_EQ(Value(static_cast<uint32_t>(7)).type(), Value::Type::UInt);
    EXPECT_EQ(Value(static_cast<int16_t>(-7)).type(), Value::Type::Int);
    EXPECT_EQ(Value(true).type(), Value::Type::Bool);
    // A string literal converts to bool more readily than to std::string under C++ overload rules,
    // so without a constructor of its own this would become a Bool.
    EXPECT_EQ(Value("x").type(), Value::Type::String);
    EXPECT_EQ(Value(nullptr).type(), Value::Type::Nil);
    // A null pointer collapses to Nil, so a value of an object kind is never created from nothing.
    EXPECT_EQ(Value(std::shared_ptr<NSObject>()).type(), Value::Type::Nil);
}

TEST(ValueTest, EqualityIsByValueForNumbersAndContentForContainers) {
    auto a = std::make_shared<NSObject>();
    auto b = std::make_shared<NSObject>();
    struct Row {
        Value x, y;
        bool equal;
    };
    // Numbers compare by mathematical value across kinds. -1 and UINT64_MAX share their bits yet
    // differ, and converting INT64_MAX to double would round it up to 2^63 and falsely match. The
    // rule carries into containers, where 1 equals 1.0, while objects compare by identity.
    const Row rows[] = {
        {Value(1), Value(static_cast<uint64_t>(1)), true},
        {Value(1), Value(1.0), true},
        {Value(true), Value(1), true},
        {Value(-1), Value(UINT64_MAX), false},
        {Value(UINT64_MAX), Value(18446744073709551615.0), false},  // the double is 2^64
        {Value(INT64_MAX), Value(9223372036854775807.0), false},    // the double is 2^63
        {Value(1.5), Value(1), false},
        {Value("1"), Value(1), false},
        {Value("a"), Value("a"), true},
        {Value(ValueArray{Value(1), Value("x")}), Value(ValueArray{Value(1.0), Value("x")}), true},
        {Value(ValueDictionary{{"k", Value(2)}}), Value(ValueDictionary{{"k", Value(3)}}), false},
        {Value(a), Value(a), true},
        {Value(a), Value(b), false},
        {Value::weak(a), Value::weak(a), true},
        {Value(), Value(), true},
        {Value(), Value(0), false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].x == rows[i].y, rows[i].equal);
        // Repeated with the sides swapped, since the result must not depend on which kind stands
        // on the left.
        EXPECT_EQ(rows[i].y == rows[i].x, rows[i].equal);
    }
}

TEST(ValueTest, TolerantAccessAnswersNil) {
    const Value list(ValueArray{Value(1), Value("two")});
    EXPECT_EQ(list.count(), 2u);
    EXPECT_EQ(list.objectAtIndex(1), Value("two"));
    // With two elements the last valid index is 1; index 2 answers nil instead of throwing.
    EXPECT_TRUE(list.objectAtIndex(2).isNil());
    // Asking a value of the wrong kind is also answered with nil, so nested lookups can be chained
    // without checking each step.
    EXPECT_TRUE(list.objectForKey("x").isNil());
    const Value dict(ValueDictionary{{"x", Value(3)}});
    EXPECT_EQ(dict.objectForKey("x"), Value(3));
    EXPECT_TRUE(dict.objectForKey("y").isNil());
    EXPECT_TRUE(Value(5).objectAtIndex(0).isNil());
}

TEST(ValueTest, NonRetainedObjectReadsNilOnceGone) {
    auto object = std::make_shared<NSObject>();
    // Watches the object's lifetime independently of Value, so the test does not rely on the class
    // it is checking.
    std::weak_ptr<NSObject> watch = object;
    Value strong(object);
    const Value weak = Value::weak(object);
    // From here only strong owns the object; if weak owned it as well, clearing strong below would
    // not destroy it.
    object.reset();
    EXPECT_FALSE(watch.expired()) << "a strong value keeps the object";
    EXPECT_NE(weak.object(), nullptr);
    strong = Value();
    EXPECT_TRUE(watch.expired()) << "a non-retained value does not";
    // The kind stays WeakObject after the object is gone and does not turn into Nil, so a caller
    // must test object() and not the type alone.
    EXPECT_EQ(weak.type(), Value::Type::WeakObject);
    EXPECT_EQ(weak.object(), nullptr);
}

}  // namespace
