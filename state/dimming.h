// Main-panel controls that are dimmed and enabled together, in the order they are passed.
// Controls 2, 4 and 11 are in both the connection and the sweep group: whichever operation
// acted last decides their state.
#pragma once

#include <cstddef>

#include "platform/ui/ui.h"

constexpr int kOpenButtonGroup[] = {5};
constexpr int kConnectionGroup[] = {4, 11, 2, 21, 20, 17, 19, 18};
constexpr int kSweepGroup[] = {11, 4, 3, 2};
constexpr int kLogButtonGroup[] = {16};
constexpr int kStopLogButtonGroup[] = {22};
// The console's Query button goes with the send and read buttons of the connection group.
constexpr int kConsoleQueryGroup[] = {46};

// Two groups that take turns: one is dimmed and the other enabled, the first group's call first.
template <std::size_t N, std::size_t M>
void dim_in_turn(int panel, const int (&first)[N], const int (&second)[M], bool first_dimmed) {
    SetAttributeForCtrls(panel, ATTR_DIMMED, first_dimmed ? 1 : 0, first);
    SetAttributeForCtrls(panel, ATTR_DIMMED, first_dimmed ? 0 : 1, second);
}
