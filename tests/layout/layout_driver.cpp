// The real program started from a folder holding an edited layout: both panels must show and
// work on the simulated bench (Open, one measurement). SOURCEBENCH_EDIT_WIDGET names a widget
// the edit added, which must be on one of the panels.
#include <gtest/gtest.h>

#include <QWidget>
#include <cstdlib>
#include <string>

#include "operator.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "sim_process.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace sb::test;

Bench bench;

TEST(EditedLayout, BothPanelsShowAndTheBenchOpensAndMeasures) {
    QWidget* main_window = sb::ui::panel_window(mainPanel);
    QWidget* chart_window = sb::ui::panel_window(chartPanel);
    ASSERT_NE(main_window, nullptr);
    ASSERT_NE(chart_window, nullptr);
    EXPECT_TRUE(main_window->isVisible());
    EXPECT_TRUE(chart_window->isVisible());
    if (const char* added = std::getenv("SOURCEBENCH_EDIT_WIDGET")) {
        EXPECT_TRUE(main_window->findChild<QWidget*>(added) ||
                    chart_window->findChild<QWidget*>(added))
            << added;
    }

    bench = start_bench(3);
    ASSERT_FALSE(bench.pty.empty());
    connect_to(bench, 3);
    EXPECT_NE(instrV, 0u);
    EXPECT_FALSE(enabled(5));

    set_switch(PANEL_AUTORUN, false);
    click(2);
    EXPECT_EQ(text_of(PANEL_COUNT), "1");
    ASSERT_TRUE(wait_until([] { return mcu_meas_fin == 1; }));
    EXPECT_FALSE(text_of(PANEL_RESPONSE).empty());
    click(4);
    EXPECT_EQ(instrV, 0u);
}

const bool installed = (run_tests_inside_program([] { bench.sim.reset(); }), true);

} // namespace
