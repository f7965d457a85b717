// A test fixture with a temporary home folder and user defaults of its own,
// read afresh for each test.
#pragma once

#include <gtest/gtest.h>

#include "common/test_util.h"
#include "platform/device_facts.h"
#include "platform/user_defaults.h"

class TempHomeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        device_facts_set_home_path(home_.path().c_str());
        NSUserDefaults::resetStandardUserDefaults();
    }
    void TearDown() override {
        NSUserDefaults::resetStandardUserDefaults();
        device_facts_reset();
    }
    test_util::TempDir home_{"app_core_test"};
};
