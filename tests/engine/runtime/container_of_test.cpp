#include "engine/runtime/container_of.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

namespace {

struct Base {
    uint32_t a;
    uint64_t b;
};
// Members in both the base and the derived record: not standard-layout (as
// the connect manager, whose maps are such records).
struct Derived : Base {
    char c;
};
struct Outer {
    uint8_t head;
    Derived inner;
    uint16_t tail[3];
};
static_assert(!std::is_standard_layout_v<Outer>);

struct Plain {
    void* pool;
    union {
        uint32_t word;
        uint8_t bytes[4];
    };
};

TEST(ContainerOf, FindsTheRecordOfEachMember) {
    Outer o{};
    EXPECT_EQ(container_of(&o.head, &Outer::head), &o);
    EXPECT_EQ(container_of(&o.inner, &Outer::inner), &o);
    EXPECT_EQ(container_of(&o.tail, &Outer::tail), &o);
    const Outer& c = o;
    EXPECT_EQ(container_of(&c.inner, &Outer::inner), &c);
    Plain p{};
    EXPECT_EQ(container_of(&p.word, &Plain::word), &p);
    EXPECT_EQ(container_of(&p.bytes, &Plain::bytes), &p);
}

TEST(ContainerOf, NullGivesNull) {
    Derived* none = nullptr;
    EXPECT_EQ(container_of(none, &Outer::inner), nullptr);
}

}  // namespace
