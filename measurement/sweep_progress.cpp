/*
 * Keeps the point count and clock of one sweep and turns them into the panel's progress line and
 * run state. A start resets the shared record, points advance it, and an end or a lost link closes
 * it; until the next start, later points and ends are then ignored. The functions that advance or
 * close it take what they need under progress_lock and update the panel after releasing it.
 */
#include "measurement/sweep_progress.h"

#include <chrono>
#include <cstdio>
#include <mutex>

#include "platform/ui/ui.h"
#include "state/event_line.h"
#include "state/shared_state.h"

namespace {

struct Progress {
    std::int64_t total = 0; // 0: not known
    std::int64_t done = 0;
    std::int64_t missing = 0;
    bool endless = false;
    // A steady clock, so setting the system time during a sweep does not disturb the elapsed time.
    std::chrono::steady_clock::time_point started;
    bool running = false;
};

// Taken while start_sweep and end_sweep_as hold the sweep lock, so code under this one must not
// wait for that lock.
std::mutex progress_lock; //!< Guards progress: run control and the loop are on two threads
Progress progress;

// Callers hold progress_lock, as started is rewritten by each new sweep.
std::uint64_t elapsed_ms(const Progress& p) {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(steady_clock::now() - p.started).count());
}

void show(const std::string& progress_text, const char* run_state) {
    SetCtrlVal(mainPanel, PANEL_SWEEP_PROGRESS, progress_text.c_str());
    SetCtrlVal(mainPanel, PANEL_RUN_STATE, run_state);
}

} // namespace

std::int64_t sweep_point_total(bool steps, std::int32_t start, std::int32_t step,
                               std::int32_t final_value) {
    if (!steps || step <= 0 || final_value < start)
        return 0;
    // Widened before subtracting, since the span of two 32-bit values can overflow 32 bits. From 0
    // to 10 by 3 gives 10 / 3 + 1 = 4 points: 0, 3, 6 and 9.
    return (static_cast<std::int64_t>(final_value) - start) / step + 1;
}

std::string endless_sweep_cause(bool steps, std::int32_t start, std::int32_t step,
                                std::int32_t final_value) {
    // Tested first: a start above the final value ends the sweep even with a zero or negative
    // step, which the tests below would call endless.
    if (final_value < start)
        return {};
    if (!steps)
        return "the step switch is off";
    if (step == 0)
        return "the step is 0";
    if (step < 0)
        return final_value > start ? "the step is negative and the final value is above the start"
                                   : "the step is negative and the final value is the start";
    return {};
}

std::string duration_text(std::uint64_t milliseconds) {
    // Rounded to the nearest second before the form is chosen, so 3599500 ms becomes 3600 s and
    // shows as 1:00:00, not 59:60.
    const std::uint64_t seconds = (milliseconds + 500) / 1000;
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 3600),
                      static_cast<unsigned long long>(seconds / 60 % 60),
                      static_cast<unsigned long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%02llu:%02llu",
                      static_cast<unsigned long long>(seconds / 60),
                      static_cast<unsigned long long>(seconds % 60));
    return text;
}

void sweep_progress_started(bool steps, std::int32_t start, std::int32_t step,
                            std::int32_t final_value) {
    const std::int64_t total = sweep_point_total(steps, start, step, final_value);
    {
        std::lock_guard lock(progress_lock);
        progress.total = total;
        progress.done = 0;
        progress.missing = 0;
        // Kept apart from total, which is 0 in two cases: from 10 down to 5 the total is unknown,
        // yet the sweep is not endless.
        progress.endless = !endless_sweep_cause(steps, start, step, final_value).empty();
        progress.started = std::chrono::steady_clock::now();
        progress.running = true;
    }
    std::string text = "Point 0";
    if (total > 0)
        text += " of " + std::to_string(total);
    else if (progress.endless)
        text += ", no end";
    show(text, "Sweep running");
    show_last_event("Sweep started");
}

void sweep_progress_point(bool missing) {
    std::string text;
    {
        std::lock_guard lock(progress_lock);
        if (!progress.running)
            return;
        ++progress.done;
        if (missing)
            ++progress.missing;
        const std::uint64_t elapsed = elapsed_ms(progress);
        text = "Point " + std::to_string(progress.done);
        // Once done passes total the estimate is dropped, because the points left would be
        // negative and the result is unsigned.
        if (progress.total > 0 && progress.done <= progress.total) {
            // The average time per point so far, times the points left: 4 of 10 points in 20000 ms
            // gives 5000 * 6 = 30000 ms, shown as 00:30. done was just raised, so the divisor is
            // at least 1.
            const auto left = static_cast<std::uint64_t>(
                static_cast<double>(elapsed) / static_cast<double>(progress.done) *
                static_cast<double>(progress.total - progress.done));
            text += " of " + std::to_string(progress.total) + ", " + duration_text(elapsed) +
                    " elapsed, about " + duration_text(left) + " left";
        } else {
            text += ", " + duration_text(elapsed) + " elapsed";
            if (progress.endless)
                text += ", no end";
        }
    }
    show(text, "Sweep running");
}

void sweep_progress_ended(bool stopped_by_operator) {
    std::string points;
    {
        std::lock_guard lock(progress_lock);
        if (!progress.running)
            return;
        // The first end closes the record, so a second call reports nothing.
        progress.running = false;
        points = std::to_string(progress.done) + (progress.done == 1 ? " point" : " points");
        // The closing comma leads into the time: "12 points, 2 of them missing, in 01:05".
        if (progress.missing > 0)
            points += ", " + std::to_string(progress.missing) + " of them missing,";
        points += " in " + duration_text(elapsed_ms(progress));
    }
    if (stopped_by_operator) {
        show("Stopped after " + points, "Sweep stopped");
        show_success(("Sweep stopped after " + points).c_str());
    } else {
        show("Done: " + points, "Sweep done");
        show_success(("Sweep done: " + points).c_str());
    }
}

void sweep_progress_lost(const char* link, const std::string& cause) {
    std::int64_t at = 0;
    {
        std::lock_guard lock(progress_lock);
        if (!progress.running)
            return;
        progress.running = false;
        // The point being measured was never counted, so a loss after 4 finished points is
        // reported at point 5.
        at = progress.done + 1;
    }
    const std::string where =
        "at point " + std::to_string(at) + ": the " + link + " link was lost (" + cause + ")";
    show("Stopped " + where, "Sweep stopped");
    // Shown as a plain event, whereas the other endings are shown as successes.
    show_last_event(("Sweep stopped " + where).c_str());
}
