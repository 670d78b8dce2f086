// What the operator sees of a running sweep: point k (of n where n is known), the time gone
// and the time left, then "done" or "stopped"; the run indicator's label says the same.
#pragma once

#include <cstdint>
#include <string>

// The points a sweep will measure, or 0 when that is not known beforehand: it is only when the
// set-point steps up from start to final.
std::int64_t sweep_point_total(bool steps, std::int32_t start, std::int32_t step,
                               std::int32_t final_value);
// Why a sweep will run until switched off ("the step is 0", ...), or nothing when it ends by
// itself: it steps up to its final value, or it starts above it and ends at once.
std::string endless_sweep_cause(bool steps, std::int32_t start, std::int32_t step,
                                std::int32_t final_value);
// "00:07", or "1:02:03" from an hour on.
std::string duration_text(std::uint64_t milliseconds);

// Run control calls this when a sweep starts; the acquisition loop the other two.
void sweep_progress_started(bool steps, std::int32_t start, std::int32_t step,
                            std::int32_t final_value);
// One point measured; a missing one lacks a board or meter value.
void sweep_progress_point(bool missing);
void sweep_progress_ended(bool stopped_by_operator);
// A link died at the point being measured: "Stopped at point k: the MCU link was lost (...)".
void sweep_progress_lost(const char* link, const std::string& cause);
