// Key-value observation: synchronous delivery on every set, subscription
// lifetime, changes to the subscriber list during a delivery, and observed
// objects that go away.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/kvo.h"
#include "platform/ns_object.h"

namespace {

// An observed class as the application writes one: the setter notifies.
class Counter : public NSObject {
  public:
    int64_t count() const { return count_; }
    // The old value is taken before the assignment and the notification goes out after it, so a
    // handler that reads count() finds the new value. There is no equality check, so setting 3
    // over 3 notifies as well.
    void setCount(int64_t value) {
        Value old(count_);
        count_ = value;
        KVO::didChange(this, "count", old, Value(count_));
    }

  private:
    int64_t count_ = 0;
};

std::string change(const Value& o, const Value& n) { return o.stringValue() + "->" + n.stringValue(); }

TEST(KVOTest, EverySetNotifiesSynchronouslyWithOldAndNewValues) {
    Counter counter;
    std::vector<std::string> log;
    // The handler refers to log and counter, which are declared before sub. Locals are destroyed
    // in reverse order, so the subscription ends before what it refers to.
    KVOSubscription sub = KVO::observe(&counter, "count", [&](const Value& o, const Value& n) {
        log.push_back(change(o, n) + " seen " + std::to_string(counter.count()));
    });
    counter.setCount(3);
    EXPECT_EQ(log.size(), 1u);  // already delivered when the setter returns
    counter.setCount(3);        // same value: still a change notification
    counter.setCount(7);
    EXPECT_EQ(log, (std::vector<std::string>{"0->3 seen 3", "3->3 seen 3", "3->7 seen 7"}));
}

TEST(KVOTest, ObserversAreFilteredByObjectAndKeyAndCalledInSubscriptionOrder) {
    Counter a, b;
    std::vector<std::string> log;
    auto s1 = KVO::observe(&a, "count", [&](const Value&, const Value& n) { log.push_back("1:" + n.stringValue()); });
    auto s2 = KVO::observe(&b, "count", [&](const Value&, const Value& n) { log.push_back("2:" + n.stringValue()); });
    auto s3 = KVO::observe(&a, "other", [&](const Value&, const Value&) { log.push_back("3"); });
    auto s4 = KVO::observe(&a, "count", [&](const Value&, const Value& n) { log.push_back("4:" + n.stringValue()); });
    a.setCount(1);
    b.setCount(2);
    // Within one change the order is that of subscribing, s1 and then s4. The entry of s2 comes
    // last because b changes after a, and s3 stays silent because its key is "other".
    EXPECT_EQ(log, (std::vector<std::string>{"1:1", "4:1", "2:2"}));
    EXPECT_EQ(KVO::observerCount(&a, "count"), 2u);
    EXPECT_TRUE(KVO::isObserved(&a, "other"));
    EXPECT_FALSE(KVO::isObserved(&b, "other"));
}

TEST(KVOTest, ObservationEndsWhenTheSubscriptionDiesIsCancelledOrReplaced) {
    Counter counter;
    int calls = 0;
    auto handler = [&](const Value&, const Value&) { ++calls; };
    {
        KVOSubscription sub = KVO::observe(&counter, "count", handler);
        EXPECT_TRUE(sub.active());
        counter.setCount(1);
    }
    // The subscription went out of scope with the block above, so this change leaves calls at 1.
    counter.setCount(2);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(KVO::observerCount(&counter, "count"), 0u);

    KVOSubscription sub = KVO::observe(&counter, "count", handler);
    // Moving hands the one subscription over: the source turns inactive, while the next change
    // still reaches the handler once and takes calls from 1 to 2.
    KVOSubscription moved = std::move(sub);
    EXPECT_FALSE(sub.active());
    counter.setCount(3);
    EXPECT_EQ(calls, 2);
    // The right side subscribes before the assignment drops the old subscription, so both exist
    // for a moment. One call for the next change, 2 to 3, shows that the old one is gone.
    moved = KVO::observe(&counter, "count", handler);  // the old one ends
    counter.setCount(4);
    EXPECT_EQ(calls, 3);
    moved.cancel();
    // A repeated cancel is allowed and changes nothing.
    moved.cancel();
    counter.setCount(5);
    EXPECT_EQ(calls, 3);
}

TEST(KVOTest, ChangesToTheSubscribersDuringADeliveryTakeEffectForTheNextChange) {
    Counter counter;
    std::vector<std::string> log;
    // Declared before first because its handler refers to both. They are still empty when it
    // subscribes.
    KVOSubscription second, third;
    KVOSubscription first = KVO::observe(&counter, "count", [&](const Value&, const Value&) {
        log.push_back("first");
        second.cancel();  // not called for this change any more
        // Without this check, the second change would replace the subscription made during the
        // first. As it stands, "third" is added in the first delivery and called from the second
        // on.
        if (!third.active())
            third = KVO::observe(&counter, "count", [&](const Value&, const Value&) { log.push_back("third"); });
    });
    second = KVO::observe(&counter, "count", [&](const Value&, const Value&) { log.push_back("second"); });
    counter.setCount(1);
    EXPECT_EQ(log, (std::vector<std::string>{"first"}));
    counter.setCount(2);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "first", "third"}));
}

TEST(KVOTest, AnObserverMayEndItsOwnSubscriptionInItsHandler) {
    Counter counter;
    int calls = 0;
    // The heap holder lets the handler destroy the subscription object itself, which goes further
    // than calling cancel() on it.
    auto holder = std::make_unique<KVOSubscription>();
    *holder = KVO::observe(&counter, "count", [&](const Value&, const Value&) {
        ++calls;
        holder.reset();  // destroys the handler's own subscription while it runs
    });
    counter.setCount(1);
    counter.setCount(2);
    EXPECT_EQ(calls, 1);
}

TEST(KVOTest, ASharedObjectThatIsGoneIsNeverReportedAgain) {
    auto counter = std::make_shared<Counter>();
    const void* address = counter.get();
    int calls = 0;
    // Observing through the shared pointer lets the subscription notice the end of the object: it
    // turns inactive after reset() without a cancel.
    KVOSubscription sub = KVO::observe(counter, "count", [&](const Value&, const Value&) { ++calls; });
    counter->setCount(1);
    counter.reset();
    EXPECT_FALSE(sub.active());
    // Another object at the same address reports under the same identity.
    KVO::didChange(address, "count", Value(0), Value(1));
    EXPECT_EQ(calls, 1);
}

}  // namespace
