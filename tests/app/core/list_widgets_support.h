// The fixture of the list-cell widget tests: a fresh UI environment with a
// white key window filling the 320x480 screen, and a hex helper for pixels.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "ui/UIColor.h"
#include "ui/UIImage.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

class ListWidgetTest : public ::testing::Test {
  protected:
    void SetUp() override {
        UIDriver::reset();
        window = std::make_shared<UIWindow>(CGRectMake(0, 0, 320, 480));
        window->setBackgroundColor(UIColor::whiteColor());
        window->makeKeyAndVisible();
        driver.runUntilIdle();
    }
    void TearDown() override {
        window.reset();
        UIDriver::reset();
    }
    static std::string hex(uint32_t v) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%08x", v);
        return buf;
    }

    UIDriver driver;
    std::shared_ptr<UIWindow> window;
};
