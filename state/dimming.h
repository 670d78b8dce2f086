// Main-panel controls that are dimmed and enabled together, in the order they are passed.
// Controls 2, 4 and 11 are in both the connection and the sweep group: whichever operation
// acted last decides their state.
#pragma once

constexpr int kOpenButtonGroup[] = {5};
constexpr int kConnectionGroup[] = {4, 11, 2, 21, 20, 17, 19, 18};
constexpr int kSweepGroup[] = {11, 4, 3, 2};
constexpr int kLogButtonGroup[] = {16};
constexpr int kStopLogButtonGroup[] = {22};
