// The fixture of the view and controller tests: a fresh application
// environment (run loop on the virtual clock, no observers, fresh defaults),
// no windows, the 320x480 main screen, a white key window, and the driver
// that types and chooses rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/app_environment.h"
#include "platform/run_loop.h"
#include "ui/UIColor.h"
#include "ui/UIKeyboard.h"
#include "ui/UIScreen.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UITestDriver.h"

class ViewsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>();
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    void TearDown() override {
        window.reset();
        resetAppEnvironment();
        UIDriver::reset();
    }

    AppEnvironment env;
    UITestDriver driver;
    std::shared_ptr<UIWindow> window;
    std::vector<std::string> log;
};

template <class... T>
std::vector<std::string> Log(T... entries) {
    return std::vector<std::string>{std::string(entries)...};
}
