// The fixture of the UI tests: a fresh environment (run loop on the virtual
// clock, no windows, the 320x480 main screen) and a key window filling the
// screen, white, for the views under test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/run_loop.h"
#include "ui/UIColor.h"
#include "ui/UIScreen.h"
#include "ui/UIView.h"
#include "ui/UIWindow.h"
#include "ui_testing/UIDriver.h"

class UITest : public ::testing::Test {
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
        UIDriver::reset();
    }

    static std::shared_ptr<UIView> view(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
        return std::make_shared<UIView>(CGRectMake(x, y, w, h));
    }

    UIDriver driver;
    std::shared_ptr<UIWindow> window;
};

// Records what happens to it, as text, into a shared log.
class LoggingView : public UIView {
  public:
    LoggingView(CGRect frame, std::string name, std::vector<std::string>* log)
        : UIView(frame), name_(std::move(name)), log_(log) {}
    void layoutSubviews() override { log_->push_back(name_ + " layout"); }
    void touchesBegan(const UITouchSet&, UIEvent*) override { log_->push_back(name_ + " began"); }
    void touchesMoved(const UITouchSet&, UIEvent*) override { log_->push_back(name_ + " moved"); }
    void touchesEnded(const UITouchSet&, UIEvent*) override { log_->push_back(name_ + " ended"); }
    void touchesCancelled(const UITouchSet&, UIEvent*) override { log_->push_back(name_ + " cancelled"); }
    void didMoveToWindow() override { log_->push_back(name_ + (window() ? " in window" : " out of window")); }

  private:
    std::string name_;
    std::vector<std::string>* log_;
};
