// The framework object: services by number, shared instances by exact class,
// the unique counter, the object register and the skin configuration.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <typeinfo>

#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QECommonKits.h"
#include "qe_framework/QEFramework.h"
#include "qe_framework/QEProtoCenter.h"

namespace {

// How many services a framework object has switched on.
int services(const QEFramework& f) {
    // Each comparison gives 0 or 1, so the sum runs from 0 to 6. The tests check it beside the
    // getter under test, to see that one number did not also switch on another service.
    return (f.objRegister() != nullptr) + (f.procMsgBox() != nullptr) + (f.messageBox() != nullptr) +
           (f.modalViewControl() != nullptr) + (f.cTimer() != nullptr) + (f.reporter() != nullptr);
}

// The answer is true even for a number that makes nothing, so a caller cannot learn from it
// whether a service exists; only the getters tell.
TEST(QEFrameworkTest, ServiceTypesOutsideTheRangeAnswerYesAndMakeNothing) {
    // 6 and -1 lie directly outside the valid 0 to 5. INT64_MIN has 32 low zero bits, so if the
    // type were narrowed to 32 bits it would become 0 and switch on the object register.
    const int64_t types[] = {6, 255, -1, INT64_MIN, 1000};
    for (int64_t type : types) {
        SCOPED_TRACE(type);
        // A new object per row, so that a service made by one number cannot show up in the count
        // for the next.
        QEFramework f;
        EXPECT_TRUE(f.initPropertyOfType(type));
        EXPECT_EQ(services(f), 0);
    }
}

TEST(QEFrameworkTest, EachServiceNumberMakesItsServiceOnce) {
    struct Row {
        int64_t type;
        // The getters return different service types. Converting each result to the common base
        // lets one table hold them all, and identity can still be compared.
        std::function<std::shared_ptr<NSObject>(const QEFramework&)> get;
    };
    const Row rows[] = {
        {0, [](const QEFramework& f) { return f.objRegister(); }},
        {1, [](const QEFramework& f) { return f.procMsgBox(); }},
        {2, [](const QEFramework& f) { return f.messageBox(); }},
        {3, [](const QEFramework& f) { return f.modalViewControl(); }},
        {4, [](const QEFramework& f) { return f.cTimer(); }},
        {5, [](const QEFramework& f) { return f.reporter(); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.type);
        QEFramework f;
        EXPECT_EQ(r.get(f), nullptr) << "off until switched on";
        EXPECT_TRUE(f.initPropertyOfType(r.type));
        const std::shared_ptr<NSObject> first = r.get(f);
        ASSERT_NE(first, nullptr);
        // Together with the non-null getter above, a count of 1 means this number switched on its
        // own service and no other.
        EXPECT_EQ(services(f), 1);
        EXPECT_TRUE(f.initPropertyOfType(r.type));
        // `first` still owns the earlier service, so a replacement could not sit at the same
        // address and pass as equal.
        EXPECT_EQ(r.get(f), first) << "switching on twice keeps the first";
    }
}

TEST(QEFrameworkTest, TheApplicationsSetUp) {
    QEFramework f;
    EXPECT_NE(f.config(), nullptr) << "made by init";
    // The application uses 2, 3 and 5. The checks below go through all six getters, so that 0, 1
    // and 4 are seen to stay off.
    for (int64_t t : {2, 3, 5}) EXPECT_TRUE(f.initPropertyOfType(t));
    EXPECT_NE(f.messageBox(), nullptr);
    EXPECT_NE(f.modalViewControl(), nullptr);
    EXPECT_NE(f.reporter(), nullptr);
    EXPECT_EQ(f.objRegister(), nullptr);
    EXPECT_EQ(f.procMsgBox(), nullptr);
    EXPECT_EQ(f.cTimer(), nullptr);
    auto center = std::make_shared<QEProtoCenter>();
    f.setProtoCenter(center);
    // The proto center comes from the caller and is handed back as the same object; no service
    // number makes it.
    EXPECT_EQ(f.protoCenter(), center);
    EXPECT_EQ(f.window(), nullptr);
}

class Shared : public NSObject {};
// Deriving from Shared is the point: a lookup that accepted any object that is a Shared would mix
// the two up.
class SharedChild : public Shared {};

TEST(QEFrameworkTest, SharedInstancesAreByExactClass) {
    auto base = qe_globalClassObject<Shared>();
    auto child = qe_globalClassObject<SharedChild>();
    ASSERT_NE(base, nullptr);
    ASSERT_NE(child, nullptr);
    EXPECT_NE(std::static_pointer_cast<NSObject>(base), std::static_pointer_cast<NSObject>(child));
    EXPECT_EQ(qe_globalClassObject<Shared>(), base);
    EXPECT_EQ(qe_globalClassObject<SharedChild>(), child);
    EXPECT_EQ(typeid(*qe_globalClassObject<Shared>()), typeid(Shared));
    EXPECT_NE(std::make_shared<Shared>(), base) << "an instance made elsewhere is not the shared one";

    qe_releaseGlobalClassObject<Shared>();
    auto fresh = qe_globalClassObject<Shared>();
    // `base` keeps the released instance alive, so the new one must have another address and the
    // comparison is reliable.
    EXPECT_NE(fresh, base) << "released: the next call makes a new one";
    EXPECT_EQ(qe_globalClassObject<SharedChild>(), child) << "the subclass's instance stays";
    // The shared instances outlast the test body, so both are released here rather than left for
    // later tests.
    qe_releaseGlobalClassObject<Shared>();
    qe_releaseGlobalClassObject<SharedChild>();
}

// Works on the list of a local framework object, so the shared instances of the process play no
// part. Adding and removing report success as a bool, and a refused call leaves the list as it
// was.
TEST(QEFrameworkTest, GlobalClassObjectListRules) {
    QEFramework f;
    EXPECT_FALSE(f.removeGlobalClassObj(typeid(Shared))) << "no list yet";
    EXPECT_EQ(f.getGlobalClassObj(typeid(Shared)), nullptr);
    EXPECT_FALSE(f.addGlobalClassObj(nullptr));
    auto child = std::make_shared<SharedChild>();
    EXPECT_TRUE(f.addGlobalClassObj(child));
    EXPECT_EQ(f.getGlobalClassObj(typeid(Shared)), nullptr) << "a subclass does not match";
    // This is another object of a class already held. It is refused, not swapped in: the lookup
    // two lines on still finds `child`.
    EXPECT_FALSE(f.addGlobalClassObj(std::make_shared<SharedChild>())) << "one per exact class";
    EXPECT_TRUE(f.addGlobalClassObj(std::make_shared<Shared>()));
    EXPECT_EQ(f.getGlobalClassObj(typeid(SharedChild)), child);
    std::weak_ptr<SharedChild> watch = child;
    // The test gives up its own reference first. Otherwise the weak pointer would stay valid
    // whether or not the framework let go.
    child.reset();
    EXPECT_TRUE(f.removeGlobalClassObj(typeid(SharedChild)));
    EXPECT_TRUE(watch.expired()) << "removing lets go of it";
    EXPECT_FALSE(f.removeGlobalClassObj(typeid(SharedChild)));
}

TEST(QEFrameworkTest, FrameworkObjectIsProcessWide) {
    EXPECT_EQ(QEFramework::getObj(), QEFramework::getObj());
    EXPECT_EQ(QEFramework::getConfig(), QEFramework::getObj()->config());
}

// A fresh process: the counter's first value, and the register's calls with
// the register off and on.
TEST(QEFrameworkDeathTest, FirstUniqueNumberOfAProcessIsOneAndTheRegisterDrawsTheNext) {
    // The threadsafe style starts the test program anew for the child. A plain fork would copy the
    // counter as earlier tests left it, and the first number would not be 1.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Numbers drawn: 1 by the direct call, 2 by registering the object, 3 by the last call.
    // Registering with the register off, or registering null, returns 0 and uses up no number.
    // After a failed step the && chain skips the remaining calls, and the child exits with 1.
    EXPECT_EXIT(
        {
            auto object = std::make_shared<NSObject>();
            bool ok = QECommonKits::registerObject(object) == 0;      // register off
            ok = ok && QECommonKits::getObjectByRegID(1) == nullptr;  // nothing drawn
            ok = ok && qe_getUniqueNumber() == 1;
            ok = ok && QEFramework::getObj()->initPropertyOfType(0);
            const uint64_t id = QECommonKits::registerObject(object);
            ok = ok && id == 2;
            ok = ok && QECommonKits::getObjectByRegID(id) == object;
            ok = ok && QECommonKits::popObjectByRegID(id) == object;
            ok = ok && QECommonKits::getObjectByRegID(id) == nullptr;
            ok = ok && QECommonKits::registerObject(nullptr) == 0;
            ok = ok && qe_getUniqueNumber() == 3;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(QEObjRegisterTest, RegisterUnregisterAndPop) {
    QEObjRegister reg;
    auto a = std::make_shared<NSObject>();
    auto b = std::make_shared<NSObject>();
    const uint64_t ia = reg.registerObject(a);
    const uint64_t ib = reg.registerObject(b);
    // Only the order is checked, because the numbers come from the process-wide counter and their
    // values depend on what ran before.
    EXPECT_GT(ib, ia);
    EXPECT_EQ(reg.getObjectByRegID(ia), a);
    reg.unregisterObject(ia);
    reg.unregisterObject(ia);  // unknown: ignored
    EXPECT_EQ(reg.getObjectByRegID(ia), nullptr);
    EXPECT_EQ(reg.popObjectByRegID(ib), b);
    // Popping both returns and removes the object, so a second pop of the same number finds
    // nothing.
    EXPECT_EQ(reg.popObjectByRegID(ib), nullptr);
}

TEST(QEFrameworkConfigTest, FreshConfigurationAndWholeRecordChanges) {
    QEFrameworkConfig config;
    const tagSQEValueConfig vc = config.QEVC();
    EXPECT_EQ(vc.fQETableCellDefHeight, 44.0f);
    EXPECT_EQ(vc.fBarShadowHeight, 4.0f);
    EXPECT_EQ(vc.fQEActivityIndicatorViewFontSize, 13.0f);
    EXPECT_EQ(vc.fQETableHeaderDefHeight, 0.0f);
    EXPECT_EQ(vc.fNaviDefHeight, 0.0f);
    EXPECT_EQ(vc.sAlertInsets, UIEdgeInsets{});
    EXPECT_TRUE(config.imgAlertBK.empty());
    EXPECT_EQ(config.clrQETableBK, nullptr);

    // The application's set-up: read whole, change, write back whole.
    config.imgAlertBK = "no_png";
    config.imgEGOHeaderDefaultArrow = config.imgEGOFooterDefaultArrow = "egoGrayArrow";
    tagSQEValueConfig changed = config.QEVC();
    // The order is top, left, bottom, right: 73 at the top and 30 on the other sides.
    changed.sAlertInsets = UIEdgeInsets{73, 30, 30, 30};
    EXPECT_EQ(config.QEVC().sAlertInsets, UIEdgeInsets{}) << "a copy until written back";
    config.setQEVC(changed);
    // The extra parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(config.QEVC().sAlertInsets, (UIEdgeInsets{73, 30, 30, 30}));
    // `changed` started as a copy of the current record, so the height of 44 went back along with
    // the new insets.
    EXPECT_EQ(config.QEVC().fQETableCellDefHeight, 44.0f);
}

}  // namespace
