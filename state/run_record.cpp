#include "state/run_record.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>

namespace {

struct Record {
    std::mutex lock; //!< Guards sweeps, points, identity
    std::deque<SweepRecord> sweeps;
    std::deque<PointRecord> points;
    BenchIdentity identity;
};

// Never destroyed: the acquisition loop still records while the process exits.
Record& record() {
    static auto* state = new Record;
    return *state;
}
std::atomic<SweepListener> listener{nullptr};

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
    if (!sweep || sweep->end != SweepEndedBy::Running)
        return;
    sweep->end = end;
    sweep->ended_ms = wall_clock_ms();
}

void record_point(std::uint32_t sweep, std::int32_t setpoint, std::int32_t dac, std::int32_t adc,
                  double voltage, double current, std::uint32_t missing) {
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
    if (SweepRecord* kept = find_sweep_locked(sweep)) {
        point.index = kept->points++;
        if (missing != 0 || std::isnan(voltage) || std::isnan(current))
            ++kept->missing_points;
    }
    record().points.push_back(point);
    if (record().points.size() > kPointRecordLimit)
        record().points.pop_front();
}

void clear_point_records() {
    std::lock_guard lock(record().lock);
    record().points.clear();
}

void record_bench_identity(const BenchIdentity& bench) {
    std::lock_guard lock(record().lock);
    record().identity = bench;
}

std::vector<PointRecord> point_records() {
    std::lock_guard lock(record().lock);
    return {record().points.begin(), record().points.end()};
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

void tell_sweep_listener() {
    if (const SweepListener call = listener.load())
        call();
}
