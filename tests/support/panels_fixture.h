// Both panels loaded from the shipped layout file for one test, as the program loads them.
#pragma once

#include <gtest/gtest.h>

#include "platform/ui/ui.h"
#include "state/shared_state.h"

namespace sb::test {

class BothPanelsTest : public ::testing::Test {
  public:
    void SetUp() override {
        main_ = LoadPanel(0, SOURCEBENCH_LAYOUT, PANEL);
        charts_ = LoadPanel(0, SOURCEBENCH_LAYOUT, CHARTS);
        ASSERT_GT(main_, 0);
        ASSERT_GT(charts_, 0);
        mainPanel = main_;
        chartPanel = charts_;
    }
    void TearDown() override {
        DiscardPanel(main_);
        DiscardPanel(charts_);
        mainPanel = 0;
        chartPanel = 0;
        autorun = 0;
    }
    int main_ = 0;
    int charts_ = 0;
};

} // namespace sb::test
