// Dispatch by selector name through the per-class tables.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/ns_object.h"

namespace {

// Tests calling methods by selector text. A class builds one static table linked to the table of
// its base, and a lookup prefers the class's own entry: Derived answers "name" itself, while
// "echo:" is still found in Base. The tests first ask what the tables hold, then perform selectors
// and check the returned values and the side effects left in noted and extras.
class Base : public NSObject {
  public:
    const SelectorTable& selectorTable() const override {
        // The qualified call skips virtual dispatch. A plain selectorTable() would enter this
        // function again while its static is still being built.
        static const SelectorTable table = SelectorTable(&NSObject::selectorTable())
                                               .method("echo:", &Base::echo)
                                               .method("note:", &Base::note)
                                               .method("name", &Base::name);
        return table;
    }
    Value echo(const Value& v) { return v; }
    void note(const Value& v) { noted = v; }
    std::string name() const { return "base"; }
    Value noted;
};

class Derived : public Base {
  public:
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table = SelectorTable(&Base::selectorTable())
                                               .method("name", &Derived::derivedName)
                                               .method("extra", &Derived::extra);
        return table;
    }
    // Replaces Base's "name" through the table text alone; it overrides no C++ method.
    std::string derivedName() const { return "derived"; }
    void extra() { ++extras; }
    int extras = 0;
};

TEST(NSObjectTest, TablesAnswerTheirSelectorsAndTheirBases) {
    struct Row {
        const char* selector;
        bool base_responds, derived_responds, has_return;
    };
    // The colon is part of the selector, so "echo" is unknown although "echo:" exists.
    const Row rows[] = {
        {"echo:", true, true, true},   {"note:", true, true, false},  {"name", true, true, true},
        {"extra", false, true, false}, {"echo", false, false, false}, {"", false, false, false},
    };
    Base base;
    Derived derived;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.selector);
        EXPECT_EQ(base.respondsToSelector(r.selector), r.base_responds);
        EXPECT_EQ(derived.respondsToSelector(r.selector), r.derived_responds);
        EXPECT_EQ(derived.selectorHasReturnValue(r.selector), r.has_return);
    }
    EXPECT_FALSE(NSObject().respondsToSelector("echo:"));
}

TEST(NSObjectTest, PerformCallsTheMostDerivedMethod) {
    Derived d;
    EXPECT_EQ(d.performSelector("name"), Value("derived"));
    EXPECT_EQ(Base().performSelector("name"), Value("base"));
    EXPECT_EQ(d.performSelector("echo:", Value(42)), Value(42));
    EXPECT_TRUE(d.performSelector("note:", Value("x")).isNil()) << "a method without a return value answers nil";
    EXPECT_EQ(d.noted, Value("x"));
    EXPECT_TRUE(d.performSelector("extra").isNil());
    EXPECT_EQ(d.extras, 1);
    // An unknown selector answers nil just as a void method does, so respondsToSelector() is
    // needed to tell them apart.
    EXPECT_TRUE(d.performSelector("missing:", Value(1)).isNil());
}

TEST(NSObjectTest, MainThreadPerformsNeedASharedOwner) {
    Base on_stack;
    // Work that runs later has to keep its target alive. An object on the stack has no shared
    // owner, so both calls refuse.
    EXPECT_FALSE(on_stack.performSelectorOnMainThread("note:", Value(1)));
    EXPECT_FALSE(on_stack.performSelector("note:", Value(1), 0.5));
}

}  // namespace
