// A fresh application environment also gives a fresh framework object, and
// with it fresh shared data objects for a new data manager.
#include <gtest/gtest.h>

#include <memory>

#include "core/FZDataManager.h"
#include "platform/app_environment.h"
#include "qe_framework/NSObject_QE.h"
#include "qe_framework/QEFramework.h"

namespace {

TEST(AppEnvironmentFrameworkTest, ANewEnvironmentHasANewFrameworkObjectAndNewDataObjects) {
    std::weak_ptr<QEFramework> old_framework;
    std::weak_ptr<FZAppData> old_app_data;
    {
        AppEnvironment env;
        auto manager = qe_globalClassObject<FZDataManager>();
        EXPECT_EQ(manager, qe_globalClassObject<FZDataManager>());
        old_framework = QEFramework::getObj();
        old_app_data = manager->appData;
        EXPECT_TRUE(QEFramework::getObj()->initPropertyOfType(0));
    }
    AppEnvironment env;
    EXPECT_TRUE(old_framework.expired());
    EXPECT_TRUE(old_app_data.expired());
    EXPECT_FALSE(QEFramework::getObj()->objRegister());
    auto manager = qe_globalClassObject<FZDataManager>();
    EXPECT_EQ(manager->appData, qe_globalClassObject<FZAppData>());
}

}  // namespace
