/*
 * Keeps a bounded in-memory history of sweeps and their points behind one lock. A sweep is opened
 * first, points are then counted against it by number, and the first end reported closes it.
 * Readers get copies, so they can work on them without the lock. Clearing the charts partly drops
 * points and partly just hides them behind a count, which the export reader skips and the
 * last-sweep reader ignores. The sweep listener stands apart from the lock.
 */
#include "state/run_record.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>

namespace {

struct Record {
    std::mutex lock; //!< Guards sweeps, points, cleared, identity
    std::deque<SweepRecord> sweeps;
    std::deque<PointRecord> points;
    // How many of the oldest points the charts' Clear took from the exports: the last sweep's
    // stay for the remote port until the next sweep starts.
    std::size_t cleared = 0;
    BenchIdentity identity;
};

// Never destroyed: the acquisition loop still records while the process exits.
Record& record() {
    static auto* state = new Record;
    return *state;
}
// Atomic because it is read and replaced without the record's lock.
std::atomic<SweepListener> listener{nullptr};

// The caller holds the lock and there is at least one point. The hidden points are the oldest
// ones, so losing one at the front must lower the count too, or a visible point would become
// hidden.
void drop_oldest_point_locked() {
    record().points.pop_front();
    if (record().cleared > 0)
        --record().cleared;
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Searches from the newest, where the sweep in use normally stands. The pointer is good only while
// the caller holds the lock and the sweep is not dropped.
SweepRecord* find_sweep_locked(std::uint32_t number) {
    for (auto it = record().sweeps.rbegin(); it != record().sweeps.rend(); ++it)
        if (it->number == number)
            return &*it;
    return nullptr;
}

} // namespace

const char* sweep_end_text(SweepEndedBy end) {
    switch (end) {
    case SweepEndedBy::Running:
        return "";
    case SweepEndedBy::ByItself:
        return "by itself";
    case SweepEndedBy::SwitchedOff:
        return "switched off";
    case SweepEndedBy::NextSweep:
        return "the next sweep started";
    case SweepEndedBy::LostLink:
        return "a lost link";
    }
    return "";
}

std::int64_t wall_clock_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void record_sweep_started(std::uint32_t number, std::int32_t start, std::int32_t step,
                          std::int32_t final_value, bool steps) {
    std::lock_guard lock(record().lock);
    const std::int64_t now = wall_clock_ms();
    // Each drop also lowers the count, so this ends with no hidden points left and the new sweep's
    // points all visible to the exports.
    while (record().cleared > 0)
        drop_oldest_point_locked();
    for (SweepRecord& sweep : record().sweeps) {
        if (sweep.end == SweepEndedBy::Running) {
            sweep.end = SweepEndedBy::NextSweep;
            sweep.ended_ms = now;
        }
    }
    SweepRecord sweep;
    sweep.number = number;
    sweep.start = start;
    sweep.step = step;
    sweep.final_value = final_value;
    sweep.steps = steps;
    sweep.started_ms = now;
    record().sweeps.push_back(sweep);
    if (record().sweeps.size() > kSweepRecordLimit)
        record().sweeps.pop_front();
}

void record_sweep_ended(std::uint32_t number, SweepEndedBy end) {
    std::lock_guard lock(record().lock);
    SweepRecord* sweep = find_sweep_locked(number);
    // A sweep already closed by the next one's start keeps that end and its time, even if its own
    // end is reported later.
    if (!sweep || sweep->end != SweepEndedBy::Running)
        return;
    sweep->end = end;
    sweep->ended_ms = wall_clock_ms();
}

void record_point(std::uint32_t sweep, std::int32_t setpoint, std::int32_t dac, std::int32_t adc,
                  double voltage, double current, std::uint32_t missing,
                  std::string_view voltage_text, std::string_view current_text) {
    std::lock_guard lock(record().lock);
    PointRecord point;
    point.sweep = sweep;
    point.time_ms = wall_clock_ms();
    point.setpoint = setpoint;
    point.dac = dac;
    point.adc = adc;
    point.voltage = voltage;
    point.current = current;
    point.missing = missing;
    point.voltage_text = trimmed(voltage_text);
    point.current_text = trimmed(current_text);
    // If the sweep is no longer kept, the point is still stored, with index 0, and counted
    // nowhere.
    if (SweepRecord* kept = find_sweep_locked(sweep)) {
        point.index = kept->points++;
        if (missing != 0 || std::isnan(voltage) || std::isnan(current))
            ++kept->missing_points;
    }
    record().points.push_back(std::move(point));
    if (record().points.size() > kPointRecordLimit)
        drop_oldest_point_locked();
}

void clear_point_records() {
    std::lock_guard lock(record().lock);
    auto& points = record().points;
    const std::uint32_t last = record().sweeps.empty() ? 0 : record().sweeps.back().number;
    // Stops at the last sweep's first point; whatever remains is hidden, not removed. With points
    // of sweeps 4, 4, 5, 5 the two of sweep 4 go and the count becomes 2, so the exports are empty
    // until another point comes.
    while (!points.empty() && (record().sweeps.empty() || points.front().sweep != last))
        points.pop_front();
    record().cleared = points.size();
}

void record_bench_identity(const BenchIdentity& bench) {
    std::lock_guard lock(record().lock);
    record().identity = bench;
}

std::vector<PointRecord> point_records() {
    std::lock_guard lock(record().lock);
    const auto& points = record().points;
    return {points.begin() + static_cast<std::ptrdiff_t>(record().cleared), points.end()};
}

std::optional<SweepRecord> last_sweep() {
    std::lock_guard lock(record().lock);
    if (record().sweeps.empty())
        return std::nullopt;
    return record().sweeps.back();
}

std::vector<PointRecord> last_sweep_points(std::int64_t first, std::int64_t count) {
    std::vector<PointRecord> copy;
    std::lock_guard lock(record().lock);
    const auto& points = record().points;
    if (record().sweeps.empty() || record().sweeps.back().points == 0 || count <= 0)
        return copy;
    const std::uint32_t sweep = record().sweeps.back().number;
    const std::int64_t end = first + count;
    // The sweep's points stand in index order, newest near the back; only a point of the
    // sweep before, taken as this one started, may stand among them, so the walk back from
    // the newest starts no later than where the last point wanted can be.
    auto newest = points.rbegin();
    while (newest != points.rend() && newest->sweep != sweep)
        ++newest;
    if (newest == points.rend())
        return copy;
    // How many of the sweep's newest points lie past the wanted range. With indices 0 to 9, first
    // 2 and count 3, end is 5 and this is 5, so the walk starts at index 4, takes 4, 3, 2 and
    // breaks at 1.
    const std::int64_t past_wanted =
        std::max<std::int64_t>(static_cast<std::int64_t>(newest->index) + 1 - end, 0);
    // The cap keeps the jump on the oldest stored point at the furthest, since the wanted ones may
    // already have been dropped. A foreign point in between only makes the walk start at a newer
    // index, which the test against end skips.
    auto it = newest + std::min<std::int64_t>(past_wanted, points.rend() - newest - 1);
    for (; it != points.rend(); ++it) {
        if (it->sweep != sweep)
            continue;
        if (it->index < first)
            break;
        if (it->index < end)
            copy.push_back(*it);
    }
    // The walk collected the newest first; callers get ascending index order.
    std::reverse(copy.begin(), copy.end());
    return copy;
}

std::vector<SweepRecord> sweep_records() {
    std::lock_guard lock(record().lock);
    return {record().sweeps.begin(), record().sweeps.end()};
}

BenchIdentity bench_identity() {
    std::lock_guard lock(record().lock);
    return record().identity;
}

void set_sweep_listener(SweepListener call) {
    listener = call;
}

// The pointer is loaded once, so the one tested is the one called even if another thread replaces
// it. No record lock is held here, so the listener may call last_sweep() and the like without
// deadlock.
void tell_sweep_listener() {
    if (const SweepListener call = listener.load())
        call();
}
