// The notification centre: order, filters, removal during a post, observers
// that go away, and delivery on the posting thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/notification_center.h"

namespace {

// Exercises the notification centre by logging each handled note as "who:name" and comparing the
// whole log, so order, filters and omissions show in one check. The fixture owns the centre and
// the log, and the handlers made by note() append to that log. Watcher does the same through a
// member function, for registrations that take a shared object and a method pointer. It borrows
// the log, which has to outlive it.
class Watcher : public NSObject {
  public:
    explicit Watcher(std::vector<std::string>* log) : log_(log) {}
    void onNote(const NSNotification& n) { log_->push_back("watcher:" + n.name()); }

  private:
    std::vector<std::string>* log_;
};

class NotificationCenterTest : public ::testing::Test {
  protected:
    NSNotificationCenter center_;
    std::vector<std::string> log_;
    int a_ = 0, b_ = 0, c_ = 0;  // observer identities

    NSNotificationCenter::Handler note(const std::string& who) {
        // Holds its own copy of who, but reaches the log through this, so the handler must not run
        // after the fixture is gone.
        return [this, who](const NSNotification& n) { log_.push_back(who + ":" + n.name()); };
    }
};

TEST_F(NotificationCenterTest, ObserversRunInRegistrationOrderFilteredByNameAndPoster) {
    NSObject poster, other;
    center_.addObserver(&a_, note("a"), "rspLogin:");
    center_.addObserver(&b_, note("b"), "");  // every name
    center_.addObserver(&c_, note("c"), "rspLogin:", &poster);
    // The poster is other, so c, which asks for poster, stays out. The three posts give a and b,
    // then a, b and c, then b alone through its empty name.
    center_.postNotificationName("rspLogin:", &other);
    center_.postNotificationName("rspLogin:", &poster);
    center_.postNotificationName("rspRegister:", &poster);
    EXPECT_EQ(log_, (std::vector<std::string>{
                        "a:rspLogin:", "b:rspLogin:", "a:rspLogin:", "b:rspLogin:", "c:rspLogin:", "b:rspRegister:"}));
}

TEST_F(NotificationCenterTest, RemovalDuringAPostSkipsTheRemovedAndAdditionsWaitForTheNextPost) {
    center_.addObserver(
        &a_,
        [&](const NSNotification& n) {
            log_.push_back("a:" + n.name());
            center_.removeObserver(&b_);
            // The handler removes its own registration while it runs. With b removed before its
            // turn and c added during the post, the first post logs "a:n" alone and the second
            // adds "c:n".
            center_.removeObserver(&a_);
            center_.addObserver(&c_, note("c"), "n");
        },
        "n");
    center_.addObserver(&b_, note("b"), "n");
    center_.postNotificationName("n", nullptr);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:n"}));
    center_.postNotificationName("n", nullptr);
    EXPECT_EQ(log_, (std::vector<std::string>{"a:n", "c:n"}));
    EXPECT_EQ(center_.observerCount(), 1u);
}

TEST_F(NotificationCenterTest, RemovalByNameAndPosterLeavesTheOtherRegistrations) {
    NSObject poster;
    center_.addObserver(&a_, note("a1"), "x");
    center_.addObserver(&a_, note("a2"), "y");
    center_.addObserver(&a_, note("a3"), "x", &poster);
    center_.addObserver(&a_, note("a4"), "x");  // twice for one name: called twice
    // Takes away a3, the one registration with both this name and this poster. a1 and a4 were made
    // without a poster and stay.
    center_.removeObserver(&a_, "x", &poster);
    center_.postNotificationName("x", &poster);
    EXPECT_EQ(log_, (std::vector<std::string>{"a1:x", "a4:x"}));
    // With no poster given, both remaining "x" registrations go and a2 under "y" stays.
    center_.removeObserver(&a_, "x");
    center_.postNotificationName("x", &poster);
    center_.postNotificationName("y", nullptr);
    EXPECT_EQ(log_, (std::vector<std::string>{"a1:x", "a4:x", "a2:y"}));
    center_.removeObserver(&a_);
    EXPECT_EQ(center_.observerCount(), 0u);
}

TEST_F(NotificationCenterTest, AnObserverThatWentAwayIsSkippedAndForgotten) {
    auto watcher = std::make_shared<Watcher>(&log_);
    center_.addObserver(watcher, &Watcher::onNote, "n");
    center_.postNotificationName("n", nullptr);
    // The centre must not keep the watcher alive, or the second post would log it again. That post
    // also drops the registration, with no removeObserver call.
    watcher.reset();
    center_.postNotificationName("n", nullptr);
    EXPECT_EQ(log_, (std::vector<std::string>{"watcher:n"}));
    EXPECT_EQ(center_.observerCount(), 0u);
}

TEST_F(NotificationCenterTest, DeliveryIsSynchronousOnThePostingThreadWithItsUserInfo) {
    std::thread::id seen;
    Value info;
    center_.addObserver(
        &a_,
        [&](const NSNotification& n) {
            seen = std::this_thread::get_id();
            info = n.userInfo();
        },
        "n");
    std::thread::id poster_id;
    std::thread t([&] {
        poster_id = std::this_thread::get_id();
        center_.postNotificationName("n", nullptr, Value(ValueDictionary{{"k", Value(1)}}));
        // Checked on the posting thread straight after the post: a delivery put off until later
        // would leave seen at its default value.
        EXPECT_EQ(seen, poster_id) << "handled before the post returned";
    });
    // The handler wrote info on the other thread, so the join has to come before it is read here.
    t.join();
    EXPECT_EQ(info.objectForKey("k"), Value(1));
}

TEST(NotificationCenterDefaultTest, OneProcessWideCentre) {
    EXPECT_EQ(&NSNotificationCenter::defaultCenter(), &NSNotificationCenter::defaultCenter());
}

}  // namespace
