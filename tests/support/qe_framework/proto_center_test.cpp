// The protocol centre: requests, responses with the observer return rules,
// registration, refusals and the later pass of a response.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/run_loop.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEProtoCenter.h"

namespace {

// A centre with one method that gives a value and one that does not.
class Center : public QEProtoCenter {
  public:
    // The static table is built on the first call and then shared by all Center objects, so
    // nothing that differs from one centre to the next may go into it. It starts from the base
    // class's table and adds two names; "unknown:" is not among them, which the refusal test
    // relies on.
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table = SelectorTable(&QEProtoCenter::selectorTable())
                                               .method("give:", &Center::give)
                                               .method("note:", &Center::note);
        return table;
    }
    // Records the parameter before answering, so a test can tell that a call reached the centre
    // even where its result is dropped. The answer carries the parameter as text: Value(5) gives
    // "centre:5", and a nil parameter gives just "centre:".
    Value give(const Value& v) {
        received.push_back(v);
        return Value("centre:" + v.stringValue());
    }
    // A void method yields nil to the caller, so only the entry in received proves that it ran.
    void note(const Value& v) { received.push_back(v); }
    std::vector<Value> received;
};

// An observer that answers give: and note: with or without a return value.
class Observer : public NSObject {
  public:
    // The tag is what answer() returns, so a result names the observer it came from. The flag
    // picks the selector table and stays fixed for the object's life.
    Observer(std::string tag, bool returns) : tag_(std::move(tag)), returns_(returns) {}
    const SelectorTable& selectorTable() const override {
        // The same two selectors must lead either to a method with a value or to a void one, so
        // there are two shared tables and each object picks its own on return.
        static const SelectorTable with = SelectorTable(&NSObject::selectorTable())
                                              .method("give:", &Observer::answer)
                                              .method("note:", &Observer::answer);
        static const SelectorTable without = SelectorTable(&NSObject::selectorTable())
                                                 .method("give:", &Observer::listen)
                                                 .method("note:", &Observer::listen);
        return returns_ ? with : without;
    }
    Value answer(const Value& v) {
        received.push_back(v);
        return Value(tag_);
    }
    void listen(const Value& v) { received.push_back(v); }
    std::vector<Value> received;

  private:
    std::string tag_;
    bool returns_;
};

// An object that answers nothing.
class Deaf : public NSObject {};

class ProtoCenterTest : public ::testing::Test {
  protected:
    // The run loop and the framework object are shared by the whole process, so every test starts
    // from a reset loop and a fresh centre whose received list is empty.
    void SetUp() override {
        RunLoop::main().reset();
        RunLoop::main().setMainThread();
        RunLoop::main().useVirtualClock(true);
        center_ = std::make_shared<Center>();
        QEFramework::getObj()->setProtoCenter(center_);
    }
    // The framework lets go of the centre first, but center_ still holds it, so the centre is
    // alive while the loop is reset.
    void TearDown() override {
        QEFramework::getObj()->setProtoCenter(nullptr);
        RunLoop::main().reset();
        RunLoop::main().useVirtualClock(false);
    }
    std::shared_ptr<Center> center_;
    NSObject sender_;
};

TEST_F(ProtoCenterTest, ObserverReturnRules) {
    struct Row {
        const char* what;
        const char* selector;
        // The order here is the order of registration, and the position becomes the tag: index 1
        // answers "o1".
        std::vector<bool> observers;  // each: does its method give a value
        Value expected;
        Value observers_receive;
    };
    // With {true, false} o0 answers "o0" and o1 then gives nothing, which does not wipe out the
    // earlier value. With {false, false} the result is nil, because the centre's own "centre:p"
    // counts only when nobody is registered.
    const Row rows[] = {
        {"no observer: the centre's result", "give:", {}, Value("centre:p"), Value()},
        {"no observer, centre gives nothing", "note:", {}, Value(), Value()},
        {"two that give: the second's", "give:", {true, true}, Value("o1"), Value("centre:p")},
        {"the last one that gives", "give:", {true, false}, Value("o0"), Value("centre:p")},
        {"none gives: nil although the centre gave", "give:", {false, false}, Value(), Value("centre:p")},
        {"centre gives nothing: observers get nil", "note:", {true, true}, Value("o1"), Value()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::shared_ptr<Observer>> observers;
        for (size_t i = 0; i < r.observers.size(); ++i) {
            // The vector keeps each observer alive and owned by a shared pointer, without which
            // registering would be refused.
            observers.push_back(std::make_shared<Observer>("o" + std::to_string(i), r.observers[i]));
            ASSERT_TRUE(qe_protoRegHandlerOf(observers.back().get(), r.selector));
        }
        // The direct form runs centre and observers before it returns, so the lists can be checked
        // without running the loop.
        EXPECT_EQ(qe_protoCallRspDirectly(&sender_, r.selector, Value("p")), r.expected);
        for (const auto& o : observers) {
            ASSERT_EQ(o->received.size(), 1u);
            EXPECT_EQ(o->received[0], r.observers_receive) << "observers get the centre's result, not the parameter";
            // All rows use the same centre, so an observer left behind would change the result of
            // the next row with that selector.
            qe_protoUnregHandlerOf(o.get(), r.selector);
        }
        EXPECT_EQ(center_->observerCount(r.selector), 0u);
    }
}

TEST_F(ProtoCenterTest, RequestsAnswerTheCentresResultWithoutObservers) {
    auto o = std::make_shared<Observer>("o", true);
    qe_protoRegHandlerOf(o.get(), "give:");
    // The observer is registered for this very selector and would answer "o"; getting "centre:1"
    // shows that requests pass observers by.
    EXPECT_EQ(qe_protoCallReq(&sender_, "give:", Value(1)), Value("centre:1"));
    EXPECT_EQ(qe_protoCallGet(&sender_, "give:", Value(2)), Value("centre:2"));
    EXPECT_TRUE(qe_protoCallReq(&sender_, "note:", Value(3)).isNil()) << "no return value";
    EXPECT_TRUE(o->received.empty());
    EXPECT_EQ(center_->received, (std::vector<Value>{Value(1), Value(2), Value(3)}));
}

TEST_F(ProtoCenterTest, ANilParameterTravelsAsTheNameAlone) {
    EXPECT_EQ(qe_protoCallRspDirectly(&sender_, "give:", Value()), Value("centre:"));
    ASSERT_EQ(center_->received.size(), 1u);
    EXPECT_TRUE(center_->received[0].isNil());
    // The array holds the selector first and the parameter, if there is one, second. One element
    // alone must act like the nil parameter above, without reading a second.
    EXPECT_EQ(center_->qe_internal_rsp_proc(Value(ValueArray{Value("give:")})), Value("centre:"));
    EXPECT_EQ(center_->qe_internal_rsp_proc(Value(ValueArray{Value("give:"), Value(5)})), Value("centre:5"));
}

TEST_F(ProtoCenterTest, RegisteringTwiceKeepsOneEntryAndUnregisteringRemovesTheKey) {
    auto o = std::make_shared<Observer>("o", true);
    EXPECT_TRUE(qe_protoRegHandlerOf(o.get(), "give:"));
    // The repeat also reports success, though it adds nothing; the single delivery below confirms
    // that there is one entry.
    EXPECT_TRUE(qe_protoRegHandlerOf(o.get(), "give:"));
    EXPECT_EQ(center_->observerCount("give:"), 1u);
    qe_protoCallRspDirectly(&sender_, "give:", Value(1));
    EXPECT_EQ(o->received.size(), 1u);
    qe_protoUnregHandlerOf(o.get(), "give:");
    EXPECT_EQ(center_->observerCount("give:"), 0u);
    qe_protoUnregHandlerOf(o.get(), "give:");  // nothing left: no effect
    center_->unregisterObj(o.get(), "never:");
    Observer on_stack("s", true);
    EXPECT_FALSE(qe_protoRegHandlerOf(&on_stack, "give:")) << "an observer must be held by a shared pointer";
}

TEST_F(ProtoCenterTest, RefusalsReachNoObserver) {
    auto o = std::make_shared<Observer>("o", true);
    // An observer for the name does not make up for a centre that lacks the method, so this one
    // must stay silent.
    qe_protoRegHandlerOf(o.get(), "unknown:");
    struct Row {
        const char* what;
        const NSObject* sender;
        const char* selector;
    };
    const Row rows[] = {
        {"the centre does not answer", &sender_, "unknown:"},
        {"no sender", nullptr, "give:"},
        {"no selector", &sender_, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_TRUE(qe_protoCallReq(r.sender, r.selector, Value(1)).isNil());
        EXPECT_TRUE(qe_protoCallGet(r.sender, r.selector, Value(1)).isNil());
        EXPECT_FALSE(qe_protoCallRsp(r.sender, r.selector, Value(1)));
        EXPECT_TRUE(qe_protoCallRspDirectly(r.sender, r.selector, Value(1)).isNil());
    }
    // A response refused by its return value could still have been queued; running the loop brings
    // it out before the lists are checked.
    RunLoop::main().runUntilIdle();
    EXPECT_TRUE(o->received.empty());
    EXPECT_TRUE(center_->received.empty());

    // From here the sender and selector are good ones, so the missing centre is the sole reason
    // for the refusals.
    QEFramework::getObj()->setProtoCenter(nullptr);
    EXPECT_TRUE(qe_protoCallReq(&sender_, "give:", Value(1)).isNil()) << "no centre installed";
    EXPECT_FALSE(qe_protoCallRsp(&sender_, "give:", Value(1)));
    EXPECT_FALSE(qe_protoRegHandlerOf(o.get(), "give:"));
}

TEST_F(ProtoCenterTest, AnAlertHookTheCentreDoesNotAnswerFindsNoHandler) {
    Deaf alert;
    EXPECT_TRUE(qe_protoCallRspDirectly(&alert, QEFrameworkDelegate_qe_willShowAlertView, Value()).isNil());
    EXPECT_FALSE(center_->respondsToSelector(QEFrameworkDelegate_qe_willShowAlertView));
}

TEST_F(ProtoCenterTest, AResponseAlwaysRunsInALaterPass) {
    auto o = std::make_shared<Observer>("o", false);
    qe_protoRegHandlerOf(o.get(), "note:");
    // True means only that the response was accepted; the centre's method has not run yet.
    EXPECT_TRUE(qe_protoCallRsp(&sender_, "note:", Value(7)));
    EXPECT_TRUE(center_->received.empty()) << "not during the call, even on the main thread";
    EXPECT_TRUE(o->received.empty());
    RunLoop::main().runUntilIdle();
    EXPECT_EQ(center_->received, (std::vector<Value>{Value(7)}));
    // The observer gets nil, not 7, because note: returns nothing and observers are handed the
    // centre's result.
    EXPECT_EQ(o->received, (std::vector<Value>{Value()}));
}

TEST_F(ProtoCenterTest, ResponsesFromOtherThreadsArriveOnTheMainThreadInOrder) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            // Each sender dies with its thread, before the loop runs, so delivery must not need a
            // living sender.
            NSObject sender;
            // The number carries thread and position: 2013 is thread 2, step 13. Steps stay below
            // 1000, so the two never mix.
            for (int i = 0; i < 50; ++i) qe_protoCallRsp(&sender, "note:", Value(t * 1000 + i));
        });
    }
    for (auto& th : threads) th.join();
    RunLoop::main().runUntilIdle();
    ASSERT_EQ(center_->received.size(), 200u);
    // Starting at -1 makes 0 the first step expected. Order is checked within each thread only, as
    // the threads may interleave freely.
    std::vector<int> last(4, -1);
    for (const Value& v : center_->received) {
        const int t = static_cast<int>(v.integerValue() / 1000);
        const int i = static_cast<int>(v.integerValue() % 1000);
        EXPECT_EQ(i, last[t] + 1);
        last[t] = i;
    }
}

TEST_F(ProtoCenterTest, AnObserverThatWentAwayIsSkipped) {
    auto gone = std::make_shared<Observer>("gone", true);
    auto stays = std::make_shared<Observer>("stays", false);
    qe_protoRegHandlerOf(gone.get(), "give:");
    qe_protoRegHandlerOf(stays.get(), "give:");
    // If registering kept the observer alive, it would still answer and the result below would be
    // "gone" instead of nil.
    gone.reset();
    EXPECT_TRUE(qe_protoCallRspDirectly(&sender_, "give:", Value(1)).isNil());
    EXPECT_EQ(stays->received.size(), 1u);
}

}  // namespace
