// The module base's observers, the module manager's load and unload through
// factories, and the UI action reporter's tree, paths and requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app_environment.h"
#include "platform/log.h"
#include "qe_framework/CQEModuleManager.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/NSObject_QEReporter.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEModuleBase.h"
#include "qe_framework/QEProtoCenter.h"
#include "qe_framework/QEReporter.h"

namespace {

class Listener : public NSObject {
  public:
    explicit Listener(std::vector<std::string>* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
    // The table is built once, on the first call, and shared by all listeners. It starts from the
    // base table, so inherited selectors still resolve; the name must match the notified text
    // exactly, colon included.
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table =
            SelectorTable(&NSObject::selectorTable()).method("moduleChanged:", &Listener::moduleChanged);
        return table;
    }
    // Tells the two notify forms apart: with no argument the value carries an object and
    // "a:module" is logged, with Value("x") there is none and "a:x" is logged.
    void moduleChanged(const Value& v) { log_->push_back(tag_ + (v.object() ? ":module" : ":" + v.stringValue())); }

  private:
    // Borrowed from the test, so the vector has to outlive the listener.
    std::vector<std::string>* log_;
    std::string tag_;
};

// Registers no selector of its own. As an observer it must be passed over quietly; in the reporter
// tests it is just an object with an identity to hang a path on.
class Deaf : public NSObject {};

TEST(ModuleBaseTest, ObserversAreCalledOnceInOrderAndOnlyWhileTheyLive) {
    std::vector<std::string> log;
    auto module = std::make_shared<QEModuleBase>();
    auto a = std::make_shared<Listener>(&log, "a");
    auto b = std::make_shared<Listener>(&log, "b");
    auto deaf = std::make_shared<Deaf>();
    module->addObserver(a);
    // Placed between a and b so that an observer without the selector is shown not to end the
    // round early.
    module->addObserver(deaf);
    module->addObserver(b);
    module->addObserver(a);
    // Four calls but three entries: the second add of a is ignored and does not move it behind b.
    EXPECT_EQ(module->observers().size(), 3u);

    module->notifyObservers("moduleChanged:");
    module->notifyObservers("moduleChanged:", Value("x"));
    EXPECT_EQ(log, (std::vector<std::string>{"a:module", "b:module", "a:x", "b:x"}));

    log.clear();
    // Removal goes by the object's address, so the caller needs no shared pointer.
    module->removeObserver(a.get());
    b.reset();  // gone without removing itself
    module->notifyObservers("moduleChanged:", Value("y"));
    EXPECT_TRUE(log.empty());
    // Neither the removed a nor the destroyed b is listed. Listing observers must not keep them
    // alive or hand out null entries.
    EXPECT_EQ(module->observers(), (std::vector<std::shared_ptr<NSObject>>{deaf}));

    // A new object, perhaps at the gone one's address, is not taken for it.
    auto c = std::make_shared<Listener>(&log, "c");
    module->addObserver(c);
    module->notifyObservers("moduleChanged:", Value("z"));
    EXPECT_EQ(log, (std::vector<std::string>{"c:z"}));
}

TEST(ModuleBaseTest, ObserverWrappersCompareByObject) {
    auto x = std::make_shared<Deaf>();
    auto y = std::make_shared<Deaf>();
    QEModuleObserver wx(x), wx2(x), wy(y);
    // Two separate wrappers are equal because they refer to the same object, which is how a
    // duplicate add can be recognised.
    EXPECT_TRUE(wx.isEqual(wx2));
    EXPECT_FALSE(wx.isEqual(wy));
    EXPECT_EQ(wx.obj(), x);
    x.reset();
    EXPECT_EQ(wx.obj(), nullptr);
    // Once the object is gone a wrapper equals nothing, not even one that matched before. Two
    // empty references comparing equal would let one dead entry pass for another.
    EXPECT_FALSE(wx.isEqual(wx2));
}

// The two calls signal success differently: CreateModule answers 1 for success and 0 for refusal,
// DestroyModule answers 0 for success and -1 for refusal.
class Factory : public QEWX::IQEModuleFactory {
  public:
    int CreateModule() override {
        // Counted before the refusal check, so it tells attempts rather than modules made.
        ++creates;
        if (refuseCreate) return 0;
        module = std::make_shared<QEModuleBase>();
        return 1;
    }
    int DestroyModule() override {
        // A refused destroy leaves the module in place.
        if (refuseDestroy) return -1;
        module.reset();
        return 0;
    }
    std::shared_ptr<NSObject> GetModule() override { return module; }
    std::shared_ptr<NSObject> module;
    int creates = 0;
    bool refuseCreate = false;
    bool refuseDestroy = false;
};

class RecordingListener : public QEWX::IQEModuleListener {
  public:
    void OnModuleLoaded(int id) override { events.push_back("loaded " + std::to_string(id)); }
    void OnModuleUnloaded(int id) override { events.push_back("unloaded " + std::to_string(id)); }
    std::vector<std::string> events;
};

// Filled by keep, which ignores its last argument; a test has to clear it before it installs the
// sink.
std::vector<std::string> g_log;
void keep(int32_t, const char* module, const char* message, void*) {
    g_log.push_back(std::string(module) + ": " + message);
}

TEST(ModuleManagerTest, LoadAndUnloadByIdThroughTheFactory) {
    QEWX::CQEModuleManager& manager = QEWX::CQEModuleManager::GetInstance();
    EXPECT_EQ(&manager, &QEWX::CQEModuleManager::GetInstance());
    Factory factory;
    RecordingListener listener;
    // The manager is handed plain addresses of locals here, which is why both are taken out again
    // at the end of the test.
    manager.SetModuleFactory(12, &factory);
    manager.SetListener(&listener);
    NSObject sender;

    EXPECT_TRUE(qe_loadLogicModule(&sender, 12));
    EXPECT_NE(factory.module, nullptr);
    EXPECT_TRUE(qe_loadLogicModule(&sender, 12)) << "already loaded";
    // The repeated load succeeds without asking the factory again.
    EXPECT_EQ(factory.creates, 1);
    qe_unloadLogicModule(&sender, 12);
    EXPECT_EQ(factory.module, nullptr);
    factory.refuseCreate = true;
    EXPECT_FALSE(qe_loadLogicModule(&sender, 12));
    factory.refuseCreate = false;
    // Zero means success here, while the helper above turns the outcome into a bool. The refused
    // attempt just before has not left the id marked as loaded.
    EXPECT_EQ(manager.LoadModule(12), 0);
    factory.refuseDestroy = true;
    // The first -1 comes from a factory that refuses, the second from an id that has no factory.
    EXPECT_EQ(manager.UnloadModule(12), -1);
    EXPECT_EQ(manager.UnloadModule(13), -1);
    // Only real changes are announced: the repeated load, the refused create and both failed
    // unloads add no event.
    EXPECT_EQ(listener.events, (std::vector<std::string>{"loaded 12", "unloaded 12", "loaded 12"}));

    // Factory and listener die with this scope but the manager lives on, so it must forget them
    // first.
    manager.SetModuleFactory(12, nullptr);
    manager.SetListener(nullptr);
}

TEST(ModuleManagerTest, UnknownIdFailsWithALogLineAndNothingOnStandardOutput) {
    // Remembered because the level is global and later tests should find it as it was.
    const int32_t level = log_get_level();
    log_set_level(LOG_LEVEL_WARN);
    log_set_sink(keep, nullptr);
    g_log.clear();
    testing::internal::CaptureStdout();
    NSObject sender;
    const bool loaded = qe_loadLogicModule(&sender, 7);
    const std::string printed = testing::internal::GetCapturedStdout();
    // Sink and level are put back before the checks, so a failing one cannot leave them changed.
    // The capture has ended by then too, and the failure text reaches the console.
    log_set_sink(nullptr, nullptr);
    log_set_level(level);
    EXPECT_FALSE(loaded);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(g_log, (std::vector<std::string>{"qe_module: CQEModuleManager LoadModule failed! nModuleID=7"}));
}

// A centre that implements the reporter's hooks, and one that does not.
class ReportCenter : public QEProtoCenter {
  public:
    // Adds the three report hooks to the table of the base centre. A request whose selector is not
    // in the table is dropped, so leaving out a line here would look like a report that was never
    // sent.
    const SelectorTable& selectorTable() const override {
        static const SelectorTable table =
            SelectorTable(&QEProtoCenter::selectorTable())
                .method(QEFrameworkDelegate_qe_reportAction, &ReportCenter::action)
                .method(QEFrameworkDelegate_qe_reportActionDirectly, &ReportCenter::direct)
                .method(QEFrameworkDelegate_qe_reportActionOnAds, &ReportCenter::ads);
        return table;
    }
    // The argument is a pair: the action number, then an array whose first element is the finished
    // path. Action 3 on the button is kept as "action 3 tab/list/button".
    void action(const Value& v) {
        got.push_back("action " + v.objectAtIndex(0).stringValue() + " " +
                      v.objectAtIndex(1).objectAtIndex(0).stringValue());
    }
    // Unlike an action, the second element is the caller's value itself, not wrapped in an array.
    void direct(const Value& v) {
        got.push_back("direct " + v.objectAtIndex(0).stringValue() + " " + v.objectAtIndex(1).stringValue());
    }
    void ads(const Value& v) {
        got.push_back("ads " + v.objectAtIndex(0).stringValue() + " " + v.objectAtIndex(1).stringValue());
    }
    std::vector<std::string> got;
};

// Gives a test a working reporter, a recording centre and three plain objects. The objects are
// held by shared pointers here, so a test can end one's life with reset().
class ReporterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // This call is what switches the reporter on; ReporterOffTest leaves it out. The ASSERT
        // keeps the test body from running against a reporter that is missing.
        ASSERT_TRUE(QEFramework::getObj()->initPropertyOfType(5));
        QEFramework::getObj()->setProtoCenter(center_);
    }
    std::shared_ptr<QEReporter> reporter() { return QEFramework::getObj()->reporter(); }
    // Declared first, so it is built before the other members and destroyed after them.
    AppEnvironment env_;
    std::shared_ptr<ReportCenter> center_ = std::make_shared<ReportCenter>();
    std::shared_ptr<NSObject> tab_ = std::make_shared<Deaf>();
    std::shared_ptr<NSObject> list_ = std::make_shared<Deaf>();
    std::shared_ptr<NSObject> button_ = std::make_shared<Deaf>();
};

TEST_F(ReporterTest, ActionAtAButtonThreeLevelsDeepReachesTheCentreWithItsPath) {
    // Parents are registered before their children, since a parent that is not yet known would
    // leave the child at the root.
    qe_regQEReporterObj(tab_.get(), "tab", nullptr);
    qe_regQEReporterObj(list_.get(), "list", tab_.get());
    qe_regQEReporterObj(button_.get(), "button", list_.get());
    EXPECT_EQ(reporter()->getObjPath(button_.get()), "tab/list/button");
    qe_reportQEAction(button_.get(), 3, std::vector<std::string>{});
    // Extra texts follow the path as further parts, joined by the same slash; an empty list, as
    // above, adds nothing.
    qe_reportQEAction(button_.get(), 4, std::vector<std::string>{"a", "b"});
    qe_reportQEAction(list_.get(), 5, std::string("x"));
    EXPECT_EQ(center_->got, (std::vector<std::string>{"action 3 tab/list/button", "action 4 tab/list/button/a/b",
                                                      "action 5 tab/list/x"}));

    // A centre without the hooks gets the request and drops it.
    QEFramework::getObj()->setProtoCenter(std::make_shared<QEProtoCenter>());
    qe_reportQEAction(button_.get(), 3, std::vector<std::string>{});
    QEFramework::getObj()->setProtoCenter(center_);
    // Still three, so the report went to the centre set at that moment and not to the earlier one.
    EXPECT_EQ(center_->got.size(), 3u);
}

TEST_F(ReporterTest, UnregisteredObjectsReportOnlyTheirTexts) {
    auto stranger = std::make_shared<Deaf>();
    qe_reportQEAction(stranger.get(), 1, std::string("x"));
    // No path and no text leaves nothing to say, so no request is made. That is why action 2 is
    // absent from the expected list.
    qe_reportQEAction(stranger.get(), 2, std::vector<std::string>{});
    // Direct and ads reports pass the value on without a path, so registration makes no difference
    // to them.
    qe_reportQEActionDirect(stranger.get(), 8, Value("d"));
    qe_reportQEActionAds(stranger.get(), 9, Value("banner"));
    EXPECT_EQ(center_->got, (std::vector<std::string>{"action 1 x", "direct 8 d", "ads 9 banner"}));
}

// The steps build on one another: each expected path depends on the tree the earlier edits left.
TEST_F(ReporterTest, TreeEdits) {
    auto r = reporter();
    r->addObj(tab_.get(), "home", nullptr);
    r->addObj(button_.get(), "play", tab_.get());
    // Neither the new title nor the missing parent replaces what the first call stored.
    r->addObj(button_.get(), "again", nullptr);
    EXPECT_EQ(r->getObjPath(button_.get()), "home/play") << "the first registration stays";
    EXPECT_EQ(r->nodeCount(), 2u);

    // A parent given but not registered leaves the node without a parent.
    auto unregistered = std::make_shared<Deaf>();
    r->addObj(list_.get(), "orphan", unregistered.get());
    EXPECT_EQ(r->getObjPath(list_.get()), "orphan");
    // The new parent comes first and the object to move second.
    EXPECT_TRUE(r->setParentObj(button_.get(), list_.get()));
    EXPECT_EQ(r->getObjPath(list_.get()), "home/play/orphan");
    EXPECT_TRUE(r->setTitle("item", list_.get()));
    EXPECT_EQ(r->getObjPath(list_.get()), "home/play/item");

    auto stranger = std::make_shared<Deaf>();
    EXPECT_FALSE(r->setTitle("x", stranger.get()));
    // It is the object being moved that has to be registered; a known parent does not help.
    EXPECT_FALSE(r->setParentObj(tab_.get(), stranger.get()));
    EXPECT_TRUE(r->setParentObj(stranger.get(), list_.get())) << "unknown parent: the root";
    EXPECT_EQ(r->getObjPath(list_.get()), "item");
    // Puts the node back under the button so that the removal below has two levels beneath it to
    // lift.
    EXPECT_TRUE(r->setParentObj(button_.get(), list_.get()));

    // Removing the screen moves the button (and below) up to the root.
    qe_unregQEReporterObj(tab_.get());
    EXPECT_FALSE(r->isObjExist(tab_.get()));
    EXPECT_EQ(r->getObjPath(button_.get()), "play");
    // Only the removed title disappears: "home/play/item" becomes "play/item", and the order below
    // it is kept.
    EXPECT_EQ(r->getObjPath(list_.get()), "play/item");
    EXPECT_EQ(r->getObjPath(tab_.get()), "");
}

TEST_F(ReporterTest, ObjectThatWentAwayWithoutUnregisteringIsDropped) {
    qe_regQEReporterObj(tab_.get(), "tab", nullptr);
    qe_regQEReporterObj(list_.get(), "list", tab_.get());
    qe_regQEReporterObj(button_.get(), "button", list_.get());
    // Drops the fixture's pointer without telling the reporter, which therefore has to notice by
    // itself.
    list_.reset();
    EXPECT_EQ(reporter()->nodeCount(), 2u);
    // The child moves up to the parent of the lost node: "tab/list/button" becomes "tab/button".
    EXPECT_EQ(reporter()->getObjPath(button_.get()), "tab/button");
    // A new object is never taken for the gone one.
    auto fresh = std::make_shared<Deaf>();
    EXPECT_FALSE(reporter()->isObjExist(fresh.get()));
    qe_reportQEAction(fresh.get(), 1, std::vector<std::string>{});
    EXPECT_TRUE(center_->got.empty());
}

// The centre has all the hooks, so an empty record shows that the calls stop before they reach it.
TEST(ReporterOffTest, CategoryCallsDoNothingWhileTheReporterIsOff) {
    AppEnvironment env;
    auto center = std::make_shared<ReportCenter>();
    QEFramework::getObj()->setProtoCenter(center);
    auto object = std::make_shared<Deaf>();
    qe_regQEReporterObj(object.get(), "a", nullptr);
    EXPECT_FALSE(qe_setQEReporterParentObj(object.get(), nullptr));
    qe_setQEReporterObjTitle(object.get(), "b");
    qe_reportQEAction(object.get(), 1, std::string("x"));
    qe_reportQEActionDirect(object.get(), 2, Value("y"));
    qe_reportQEActionAds(object.get(), 3, Value("z"));
    qe_unregQEReporterObj(object.get());
    EXPECT_TRUE(center->got.empty());
}

}  // namespace
