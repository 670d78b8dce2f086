// The table of controls the layout must hold names every control a dimming group switches, so
// that a layout without one of them is refused at start-up rather than dimming nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "state/control_map.h"
#include "state/dimming.h"
#include "state/shared_state.h"

namespace {

bool required_on_main_panel(int control) {
    return std::any_of(kRequiredControls, kRequiredControls + kRequiredControlsSize,
                       [control](const RequiredControl& need) {
                           return need.panel == PANEL && need.control == control;
                       });
}

template <std::size_t N> void expect_all_required(const int (&group)[N]) {
    for (int control : group)
        EXPECT_TRUE(required_on_main_panel(control)) << "control " << control;
}

TEST(RequiredControls, EveryControlOfEveryDimmingGroupIsRequired) {
    expect_all_required(kOpenButtonGroup);
    expect_all_required(kConnectionGroup);
    expect_all_required(kSweepGroup);
    expect_all_required(kLogButtonGroup);
    expect_all_required(kStopLogButtonGroup);
    expect_all_required(kConsoleQueryGroup);
}

} // namespace
