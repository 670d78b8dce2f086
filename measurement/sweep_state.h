// A sweep's values (`input`, `inc_val`, `final_val`), its generation counter and whether its
// set-points are used up, under one lock that is this file's own: run control starts a sweep
// and the loop begins each pass, steps and ends it; each sees the other's change whole, and a
// pass of an earlier sweep never acts on a new one.
#pragma once

#include <cstdint>

#include "links/link_health.h"

// What one pass works on, taken whole at its start.
struct SweepPoint {
    std::int32_t setpoint = 0;
    std::int32_t final_value = 0;
    std::uint32_t generation = 0;
    bool sweeping = false; // the switch was on: this pass may send its set-point
};

// A new sweep from the panel's start, step and final values, and the panel and charts showing
// it; the caller tells the sweep listener afterwards. Main thread.
void start_sweep();
// The loop, at each pass: the switch read and the sweep's values taken whole.
SweepPoint begin_sweep_pass();
// input + inc_val for the pass's own sweep; a sum that would leave the 32-bit range uses up
// the sweep's set-points instead.
void step_sweep(std::uint32_t generation);
// Whether the next set-point would have left the 32-bit range, so that the sweep ends.
bool sweep_setpoints_used_up();
// Ends the pass's own sweep by itself (with a notice for the operator, or none), or because a
// link was lost; a sweep started meanwhile stands. Both tell the sweep listener.
void end_sweep(std::uint32_t generation, const char* notice);
void end_sweep_lost(std::uint32_t generation, const LostLink& lost);
// The pass after the switch went off was the last.
void finish_switched_off(std::uint32_t generation);
// A board report that did not come, counted for the pass's own sweep only.
void count_missed_report(std::uint32_t generation);

// input + inc_val, or false when the sum leaves the 32-bit range.
bool next_setpoint(std::int32_t setpoint, std::int32_t increment, std::int32_t* next);
