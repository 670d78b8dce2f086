/*
 * Keeps a JSON file beside the open log in step with the sweeps. Opening a log settles whether a
 * description can be kept, from which sweep it counts, and registers write_run_description as the
 * sweep listener; closing writes a last time and clears the path. Each write goes through
 * write_locked, which builds the whole text afresh from the panel, the bench identity and the
 * sweep records. An empty path is what turns writing off, and one lock covers that state on both
 * threads.
 */
#include "logging/run_description.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "logging/export_text.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "state/event_line.h"
#include "state/run_record.h"
#include "state/shared_state.h"

#ifndef SOURCEBENCH_VERSION
#define SOURCEBENCH_VERSION "unknown"
#endif

namespace {

constexpr char kProgram[] = "SourceBench";
constexpr char kNotRegularNotice[] = "No run description: the log is not a regular file";
constexpr char kFolderNotice[] = "No run description: the log's folder cannot be written";

// One instance serves one log after another; opening a log resets its fields.
struct Description {
    std::mutex lock;  //!< Guards path, log_path, failure_told; keeps writes one at a time
    std::string path; // empty: none is kept
    std::string log_path;
    bool failure_told = false;
};

// Never destroyed: the acquisition loop may still end a sweep while the process exits.
Description& description() {
    static auto* state = new Description;
    return *state;
}

// Atomic because run_description_text reads it without taking the lock itself.
std::atomic<std::uint32_t> first_sweep{0}; // the sweeps described are this one and later

// Owns the string it is given, which was allocated for the deferred call, and deletes it once
// shown.
void show_write_failure(void* text) {
    auto* message = static_cast<std::string*>(text);
    MessagePopup("Error", message->c_str());
    delete message;
}

// Reads the control's present text, so a range changed during a log shows up in the next rewrite.
std::string setting(int control) {
    char text[64] = {};
    GetCtrlVal(mainPanel, control, text);
    return text;
}

std::string counts_and_volts(std::int32_t counts) {
    return "{\"counts\": " + std::to_string(counts) +
           ", \"volts\": " + number_text(counts / kDacCountsPerVolt) + "}";
}

std::string meter(const std::string& resource, const std::string& idn, int range, int resolution) {
    return "{\"resource\": " + json_string(resource) + ", \"idn\": " + json_string(idn) +
           ", \"range\": " + json_string(setting(range)) +
           ", \"resolution\": " + json_string(setting(resolution)) + "}";
}

// A time of 0 stands for one not set, and becomes a bare null rather than a quoted string.
std::string time_or_null(std::int64_t ms) {
    return ms == 0 ? "null" : json_string(iso_local_time(ms));
}

std::string sweep_text(const SweepRecord& sweep) {
    const bool running = sweep.end == SweepEndedBy::Running;
    return "    {\"number\": " + std::to_string(sweep.number) +
           ", \"start\": " + counts_and_volts(sweep.start) +
           ", \"step\": " + counts_and_volts(sweep.step) +
           ", \"final\": " + counts_and_volts(sweep.final_value) +
           ", \"step_switch\": " + (sweep.steps ? "true" : "false") +
           ",\n     \"started\": " + time_or_null(sweep.started_ms) +
           ", \"ended\": " + time_or_null(sweep.ended_ms) +
           ", \"points\": " + std::to_string(sweep.points) +
           ", \"missing\": " + std::to_string(sweep.missing_points) + ", \"how_it_ended\": " +
           (running ? std::string("null") : json_string(sweep_end_text(sweep.end))) + "}";
}

// The folder of a path, "." for a bare name.
std::string folder_of(const std::string& path) {
    // "logs/a.txt" gives "logs" and "a.txt" gives ".". A slash at position 0, as in "/a.txt",
    // gives "/", where a plain substr would give an empty name.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Under description().lock.
void write_locked() {
    // The normal case when no log is open or none can be described, so callers need not check
    // first.
    if (description().path.empty())
        return;
    std::string error;
    if (write_file_whole(description().path, run_description_text(description().log_path),
                         &error) ||
        description().failure_told)
        return;
    // Later rewrites are still tried after a failure, but without another message until a new log
    // is opened.
    description().failure_told = true;
    PostDeferredCall(show_write_failure, new std::string("run description write failed: " + error +
                                                         " (" + description().path + ")"));
}

} // namespace

// write_locked calls this with description().lock held, and that mutex is not recursive, so
// nothing in here may take it.
std::string run_description_text(const std::string& log) {
    const BenchIdentity bench = bench_identity();
    const std::uint32_t first = first_sweep;
    std::string text =
        "{\n  \"program\": " + json_string(kProgram) +
        ", \"version\": " + json_string(SOURCEBENCH_VERSION) +
        ",\n  \"written\": " + json_string(iso_local_time(wall_clock_ms())) +
        ",\n  \"log\": " + json_string(log) + ",\n  \"voltmeter\": " +
        meter(bench.voltmeter_resource, bench.voltmeter_idn, PANEL_VOLT_RANGE, PANEL_VOLT_RES) +
        ",\n  \"ammeter\": " +
        meter(bench.ammeter_resource, bench.ammeter_idn, PANEL_AMP_RANGE, PANEL_AMP_RES) +
        ",\n  \"board\": {\"device\": " + json_string(bench.board_device) + "},\n  \"sweeps\": [";
    // Tells whether a sweep has been written yet, which places the commas and closes an empty list
    // as "[]".
    bool any = false;
    for (const SweepRecord& sweep : sweep_records()) {
        if (sweep.number < first)
            continue;
        text += (any ? ",\n" : "\n") + sweep_text(sweep);
        any = true;
    }
    text += any ? "\n  ]\n}\n" : "]\n}\n";
    return text;
}

void run_description_log_opened() {
    std::string notice;
    {
        std::lock_guard lock(description().lock);
        // Cleared first, so a log that fails the checks below does not go on writing the previous
        // log's description.
        description().path.clear();
        description().failure_told = false;
        description().log_path = filename;
        const std::vector<SweepRecord> sweeps = sweep_records();
        // A sweep still running belongs to this log and is included; otherwise counting starts
        // with the next one. If sweep 3 is running, the first is 3; if it has ended and
        // `sweep_generation` is 3, the first is 4.
        first_sweep = !sweeps.empty() && sweeps.back().end == SweepEndedBy::Running
                          ? sweeps.back().number
                          : sweep_generation + 1;
        // The folder needs both write and search permission, because each rewrite creates a
        // temporary there and renames it.
        struct stat file {};
        if (stat(description().log_path.c_str(), &file) != 0 || !S_ISREG(file.st_mode))
            notice = kNotRegularNotice;
        else if (access(folder_of(description().log_path).c_str(), W_OK | X_OK) != 0)
            notice = kFolderNotice;
        else
            description().path = description().log_path + ".json";
        write_locked();
    }
    // The listener stays registered after the log is closed; its calls then find an empty path and
    // write nothing.
    set_sweep_listener(write_run_description);
    if (!notice.empty()) {
        SetCtrlVal(mainPanel, PANEL_NOTICE, notice.c_str());
        show_last_event(notice.c_str());
    }
}

void run_description_log_closed() {
    std::lock_guard lock(description().lock);
    // The last write must come before the path is cleared, or it would be skipped.
    write_locked();
    description().path.clear();
}

void write_run_description() {
    std::lock_guard lock(description().lock);
    write_locked();
}
