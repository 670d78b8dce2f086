/*
 * Lets a script drive the program through a local TCP port, one text command at a time, by setting
 * and pressing the same panel controls a person uses. The port hands each line to run_command,
 * which checks it, finds its header in kCommands and calls the handler. A handler sends an answer
 * if it has one and then finishes the command, either at once or, for CONN:OPEN and MEAS?, from a
 * later callback. Failures are not sent back as answers: they go into a queue that SYST:ERR?
 * reads, oldest first.
 */
#include "app/remote_control.h"

#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "links/connection.h"
#include "links/meter_console.h"
#include "measurement/measure.h"
#include "measurement/sweep_progress.h"
#include "platform/system/event_loop.h"
#include "platform/system/files.h"
#include "platform/system/remote_port.h"
#include "platform/system/runtime.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/ui.h"
#include "state/readings.h"
#include "state/run_record.h"
#include "state/shared_state.h"

#ifndef SOURCEBENCH_VERSION
// Used when the build defines no version; it is the last field of the *IDN? answer.
#define SOURCEBENCH_VERSION "0"
#endif

namespace {

// Buttons and switches of the main panel, by what they do.
constexpr int kOpenButton = 5;
constexpr int kCloseButton = 4;
constexpr int kWriteButton = 11;
constexpr int kMeasureButton = 2;
constexpr int kQuitButton = 3;
constexpr int kLogButton = 16;
constexpr int kStopLogButton = 22;

// Once this many errors wait, queue_error overwrites the newest entry instead of adding one.
constexpr std::size_t kErrorQueueLength = 32;
// The board's report to a single measurement, as long as a sweep waits for it.
constexpr std::chrono::milliseconds kReportWait{5000};
// Time between two looks at the board's report; with a wait of 5000 ms that makes at most about
// 500 looks for one MEAS?.
constexpr std::chrono::milliseconds kReportPoll{10};
// A larger count in DATA? is refused, not cut down. The range text in data names the same number
// and has to change with it.
constexpr std::int64_t kMaxPointsPerQuery = 1000;
constexpr int kMinComPort = 1;
constexpr int kMaxComPort = 256;
// One byte less than the buffer, for the terminating null. The messages in set_resource and
// log_open spell out their limits as numbers, so they must be kept in step with the buffers.
constexpr std::size_t kResourceLimit = sizeof voltmeter_address - 1;
constexpr std::size_t kPathLimit = sizeof filename - 1;

// Null until start_remote_control succeeds. Handlers are called by the port and use it unchecked;
// callbacks that run later test it first.
std::unique_ptr<sb::system::RemotePort> port;

// ---- The error queue ----

struct QueuedError {
    int code;
    std::string text;
};
std::deque<QueuedError> errors; // main thread only

void queue_error(int code, std::string text) {
    // Full: the newest entry says so, and later errors are lost until there is room.
    if (errors.size() >= kErrorQueueLength) {
        // With 32 entries waiting, a 33rd error turns entry 32 into -350 and is itself dropped.
        // The 31 oldest stay as they were, and one SYST:ERR? makes room again.
        errors.back() = {-350, "Queue overflow"};
        return;
    }
    errors.push_back({code, std::move(text)});
}

// Doubles each quote inside the text, so a"b is sent as "a""b"; parse_string undoes the same form
// on the way in.
std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        out.push_back(c);
        if (c == '"')
            out.push_back('"');
    }
    out.push_back('"');
    return out;
}

// ---- Popups answered for the script ----

// A failed action's box is shown as it would be for the person, and its text queued; a file
// request takes the path the command gave.
class ScriptAnswers final : public sb::ui::PopupAnswers {
  public:
    // Popups are answered for as long as this object lives, so it must exist before the press that
    // may raise one. Commands that expect no file request leave the path out.
    explicit ScriptAnswers(std::optional<std::string> path = std::nullopt)
        : path_(std::move(path)) {
        sb::ui::set_popup_answers(this);
    }
    // Clears the registration instead of restoring an earlier one, so two of these must not be
    // alive at once: the first to end would leave the other without effect.
    ~ScriptAnswers() override { sb::ui::set_popup_answers(nullptr); }
    // The popup layer is given the address of this very object, so a copy would not be the
    // registered one, yet its destructor would still end the registration.
    ScriptAnswers(const ScriptAnswers&) = delete;
    ScriptAnswers& operator=(const ScriptAnswers&) = delete;

    void message(const std::string&, const std::string& text) override {
        // The two texts compared below must match the shown messages exactly; if their wording
        // changes, the error is still queued but without its reason.
        std::string queued = text;
        // The log's failures say why: the file service still holds the reason.
        if (text == "file opening failed" || text == "Closing file failed")
            if (const int error = GetFmtIOError(); error != 0)
                queued += std::string(": ") + GetFmtIOErrorString(error);
        queue_error(-200, std::move(queued));
    }

    // Returns 0 for no file, 1 when stat finds the path and 2 when it does not. A stat that fails
    // for another reason, such as a directory that may not be searched, also gives 2.
    int select_file(const sb::ui::FileSelectRequest&, std::string& path) override {
        if (!path_)
            return 0;
        path = *path_;
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? 1 : 2;
    }

  private:
    const std::optional<std::string> path_;
};

bool dimmed(int control) {
    int value = 0;
    GetCtrlAttribute(mainPanel, control, ATTR_DIMMED, &value);
    return value != 0;
}

// The person's press of a control, or false when it is dimmed (the error is queued).
bool press(int control, const char* what) {
    // The callback's own result is not looked at: true means only that the control was not dimmed.
    // A failure of the action itself reaches the queue through the ScriptAnswers alive at the
    // time.
    int result = 0;
    if (CallCtrlCallback(mainPanel, control, EVENT_COMMIT, 0, 0, &result) == UI_ERROR_DIMMED) {
        queue_error(-221, std::string("Settings conflict; ") + what + " is dimmed");
        return false;
    }
    return true;
}

// True means refused, the opposite sense of press and accepted. Handlers ask this before they
// change a field, so that a refused command leaves the panel as it was.
bool refuse_if_dimmed(int control, const char* what) {
    if (!dimmed(control))
        return false;
    queue_error(-221, std::string("Settings conflict; ") + what + " is dimmed");
    return true;
}

// Needed besides the dimming test because a control can be undimmed again while autorun is still
// set.
bool refuse_during_sweep() {
    if (autorun == 0)
        return false;
    queue_error(-221, "Settings conflict; a sweep is running");
    return true;
}

// ---- Arguments ----

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

enum class Parsed { Ok, Missing, Malformed, OutOfRange };

// Writes value only on Ok. For the range 0 to 65535, "70000" gives OutOfRange, "12x" gives
// Malformed because the parse stops at the x, and a blank text gives Missing.
Parsed parse_int(std::string_view text, std::int64_t low, std::int64_t high, std::int64_t& value) {
    text = trimmed(text);
    if (text.empty())
        return Parsed::Missing;
    // std::from_chars accepts a minus sign but no plus sign, so the plus is taken off here.
    if (text.front() == '+')
        text.remove_prefix(1);
    long long parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    if (error == std::errc::result_out_of_range)
        return Parsed::OutOfRange;
    if (error != std::errc() || end != text.data() + text.size())
        return Parsed::Malformed;
    if (parsed < low || parsed > high)
        return Parsed::OutOfRange;
    value = parsed;
    return Parsed::Ok;
}

// The casts matter: toupper is undefined for a negative char, which a byte above 0x7f can be.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Takes ON, OFF, 1 and 0 only; another number, such as 2, is Malformed rather than true.
Parsed parse_bool(std::string_view text, bool& value) {
    text = trimmed(text);
    if (text.empty())
        return Parsed::Missing;
    if (equals_ignoring_case(text, "ON") || text == "1")
        value = true;
    else if (equals_ignoring_case(text, "OFF") || text == "0")
        value = false;
    else
        return Parsed::Malformed;
    return Parsed::Ok;
}

// One string in double or single quotes, the quote doubled inside.
Parsed parse_string(std::string_view text, std::string& value) {
    text = trimmed(text);
    if (text.empty())
        return Parsed::Missing;
    const char quote = text.front();
    if ((quote != '"' && quote != '\'') || text.size() < 2 || text.back() != quote)
        return Parsed::Malformed;
    value.clear();
    // The loop stays between the outer quotes. In "a""b" it copies a, meets a quote followed by
    // its double, skips one of the two, and goes on with b, giving a"b. An empty pair of quotes is
    // Ok and gives an empty value.
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == quote) {
            // The first test keeps the closing quote from serving as the second half of a pair:
            // "a"" has four characters, the inner quote is at index 2, and 2 + 2 >= 4 makes it
            // Malformed.
            if (i + 2 >= text.size() || text[i + 1] != quote)
                return Parsed::Malformed;
            ++i;
        }
        value.push_back(text[i]);
    }
    return Parsed::Ok;
}

// Queues the error for a failed parse; true when the value is there.
bool accepted(Parsed parsed, const char* range_text) {
    // range_text is used for OutOfRange only, which is why callers of parse_bool and parse_string,
    // which do not return that result, pass an empty one.
    switch (parsed) {
    case Parsed::Ok:
        return true;
    case Parsed::Missing:
        queue_error(-100, "Command error; missing parameter");
        return false;
    case Parsed::Malformed:
        queue_error(-100, "Command error; wrong parameter");
        return false;
    case Parsed::OutOfRange:
        queue_error(-222, std::string("Data out of range; ") + range_text);
        return false;
    }
    return false;
}

// Queues the error itself but does not finish the command; the handler still has to call done.
bool no_arguments(std::string_view arguments) {
    if (trimmed(arguments).empty())
        return true;
    queue_error(-100, "Command error; parameter not allowed");
    return false;
}

// ---- The commands ----

struct Call {
    std::uint64_t client;
    // A view into the received line. A handler that finishes later must keep the client number and
    // not the Call.
    std::string_view arguments;
};

using Handler = void (*)(const Call&);

// Sends text without ending the command, so done or finish has to follow.
void answer(const Call& call, const std::string& text) {
    port->answer(call.client, text);
}

// Handlers come here after a queued error as well, or the client's command would stay open.
// connection_open and measure_once put it off while they wait.
void done(const Call& call) {
    port->finish(call.client);
}

int int_field(int control) {
    int value = 0;
    GetCtrlVal(mainPanel, control, &value);
    return value;
}

// The buffer starts as zeros, so it reads as an empty string if GetCtrlVal writes nothing.
std::string text_field(int control) {
    char text[512] = {};
    GetCtrlVal(mainPanel, control, text);
    return text;
}

void identify(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::string("SourceBench,SourceBench,") + sb::host_name() + "," +
                         SOURCEBENCH_VERSION);
    done(call);
}

void clear_status(const Call& call) {
    if (no_arguments(call.arguments))
        errors.clear();
    done(call);
}

void next_error(const Call& call) {
    if (no_arguments(call.arguments)) {
        if (errors.empty()) {
            answer(call, "0,\"No error\"");
        } else {
            // Copied, not referenced, because pop_front destroys the entry before the answer is
            // built from it. Reading an error therefore removes it.
            const QueuedError oldest = errors.front();
            errors.pop_front();
            answer(call, std::to_string(oldest.code) + "," + quoted(oldest.text));
        }
    }
    done(call);
}

// The client whose CONN:OPEN waits for the meters; it is answered when the Open ends.
std::uint64_t opening_client = 0; // main thread only

void answer_open(OpenOutcome show_outcome) {
    {
        // Lives just while the outcome is shown, so that its failure boxes are queued as errors
        // before the client is told the command has ended.
        ScriptAnswers answers;
        show_outcome();
    }
    if (port)
        port->finish(opening_client);
}

// A press can end at once or leave the meters opening in the background. Only in the second case
// is the client left for answer_open to finish; otherwise done is called here.
void connection_open(const Call& call) {
    if (no_arguments(call.arguments) && !refuse_if_dimmed(kOpenButton, "Open")) {
        ScriptAnswers answers;
        press(kOpenButton, "Open");
        if (connection_opening()) {
            // Set before the callback is installed, since answer_open gets no client number and
            // takes it from here.
            opening_client = call.client;
            connection_after_open(answer_open);
            return;
        }
    }
    done(call);
}

void connection_close(const Call& call) {
    if (no_arguments(call.arguments) && !refuse_if_dimmed(kCloseButton, "Close")) {
        ScriptAnswers answers;
        press(kCloseButton, "Close");
    }
    done(call);
}

void connection_state(const Call& call) {
    // Both conditions are needed for 1: a dimmed Open button with no voltmeter session gives 0,
    // and so does a session with Open still available.
    if (no_arguments(call.arguments))
        answer(call, dimmed(kOpenButton) && instrV != 0 ? "1" : "0");
    done(call);
}

void set_com_port(const Call& call) {
    std::int64_t value = 0;
    // Only the field changes here; no port is opened by this command.
    if (accepted(parse_int(call.arguments, kMinComPort, kMaxComPort, value), "port 1 to 256"))
        SetCtrlVal(mainPanel, PANEL_COM_PORT, static_cast<int>(value));
    done(call);
}

void com_port(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::to_string(int_field(PANEL_COM_PORT)));
    done(call);
}

// well_formed lets tabs and bytes above 0x7e through inside quotes, so resource names need this
// stricter test. The casts keep high bytes from comparing as negative numbers.
bool printable(const std::string& text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e)
            return false;
    return true;
}

void set_resource(const Call& call, int control) {
    std::string resource;
    if (accepted(parse_string(call.arguments, resource), "")) {
        if (resource.size() > kResourceLimit)
            queue_error(-222, "Data out of range; at most 63 characters");
        else if (!printable(resource))
            queue_error(-100, "Command error; wrong parameter");
        else
            SetCtrlVal(mainPanel, control, resource.c_str());
    }
    done(call);
}

void set_voltmeter(const Call& call) {
    set_resource(call, PANEL_VOLT_ADDR);
}

void set_ammeter(const Call& call) {
    set_resource(call, PANEL_AMP_ADDR);
}

void voltmeter(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, quoted(text_field(PANEL_VOLT_ADDR)));
    done(call);
}

void ammeter(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, quoted(text_field(PANEL_AMP_ADDR)));
    done(call);
}

void set_setpoint(const Call& call) {
    std::int64_t value = 0;
    // A refused value leaves the field untouched. The tests that follow stop at the first refusal,
    // so one bad command queues one error.
    if (!accepted(parse_int(call.arguments, INT32_MIN, INT32_MAX, value), "a 32-bit count")) {
        done(call);
        return;
    }
    if (value == MCU_MEAS_REQUEST) {
        // The board would take it for a measurement request.
        queue_error(-222, "Data out of range; 131072 is the measurement request");
    } else if (!refuse_if_dimmed(kWriteButton, "Write") && !refuse_during_sweep()) {
        // A stopped sweep's last pass undims Write, but the set-point would not be sent.
        SetCtrlVal(mainPanel, PANEL_SETPOINT, static_cast<int>(value));
        ScriptAnswers answers;
        press(kWriteButton, "Write");
    }
    done(call);
}

void setpoint(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::to_string(int_field(PANEL_SETPOINT)));
    done(call);
}

// A reading as a number the script can read back, or empty when it is none.
std::string reading_field(const char* text) {
    if (std::isnan(reading_value(text)))
        return "";
    std::string_view value(text);
    // isspace also covers carriage return and line feed, which trimmed would leave in place and
    // which would break up the one-line answer.
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.front())))
        value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
        value.remove_suffix(1);
    return std::string(value);
}

// Gives four fields with three commas whatever is missing, so a script can split by position. The
// board's two values stand or fall together: 100, 2500, no voltage and 1.2E-3 give
// "100,2500,,1.2E-3", and the same result with MISSING_ADC set gives ",,,1.2E-3".
std::string measurement_fields(const MeasurementResult& result, bool board_answered) {
    const bool board = board_answered && !(result.missing & (MISSING_DAC | MISSING_ADC));
    std::string fields = board ? std::to_string(result.dac) : "";
    fields += ",";
    fields += board ? std::to_string(result.adc) : "";
    fields += "," + reading_field(result.voltage) + "," + reading_field(result.current);
    return fields;
}

// The latest MEAS?, so that one left by its client neither answers nor gives up for it.
std::uint64_t measurement_serial = 0; // main thread only

// Answers once the board's report is in, or once it is given up.
void answer_measurement(std::uint64_t client, std::chrono::steady_clock::time_point give_up,
                        std::uint64_t serial) {
    if (serial != measurement_serial)
        return; // its client went and a newer MEAS? waits for the board's report now
    // With the COM port off no board report is due, so the wait ends at the first look.
    const bool answered = mcu_meas_fin == 1 || !com_enable;
    if (!answered && std::chrono::steady_clock::now() < give_up) {
        // Looks again from a one-shot timer instead of blocking, so the event loop keeps running
        // meanwhile. The values are captured by copy because this call has returned by then.
        sb::system::event_loop()->single_shot(kReportPoll, [client, give_up, serial] {
            if (port)
                answer_measurement(client, give_up, serial);
        });
        return;
    }
    if (!answered) {
        // As a sweep's pass gives up: the board is asked again next time, or the loop would
        // wait for this report for ever.
        mcu_meas_fin = 1;
    }
    // com_enable is tested again because answered is also true without a board; the first two
    // fields are then left empty, as they are after a timeout.
    port->answer(client, measurement_fields(take_measurement_result(), answered && com_enable));
    port->finish(client);
}

// The refusals come before the press because each names a case in which the button would do
// something other than one immediate measurement.
void measure_once(const Call& call) {
    if (!no_arguments(call.arguments) || refuse_if_dimmed(kMeasureButton, "Measure")) {
        done(call);
        return;
    }
    if (int_field(PANEL_AUTORUN) != 0) {
        // The measure button would start a sweep instead.
        queue_error(-221, "Settings conflict; the sweep switch is on");
        done(call);
        return;
    }
    if (console_read_waiting()) {
        // The button would only put the measurement off, and this answer take older values.
        queue_error(-221, "Settings conflict; the console is waiting for a meter's answer");
        done(call);
        return;
    }
    {
        // The inner scope ends the popup answers before the wait begins, so a box raised later by
        // the person's own work is not queued as this command's error.
        ScriptAnswers answers;
        if (!press(kMeasureButton, "Measure")) {
            done(call);
            return;
        }
    }
    // The first look is made directly, without a timer. Raising the serial makes a timer left from
    // an earlier MEAS? return without touching the new report.
    answer_measurement(call.client, std::chrono::steady_clock::now() + kReportWait,
                       ++measurement_serial);
}

void set_sweep_field(const Call& call, int control) {
    std::int64_t value = 0;
    // The value is judged first and the sweep second, so a malformed number is reported as such
    // even during a sweep.
    if (accepted(parse_int(call.arguments, INT32_MIN, INT32_MAX, value), "a 32-bit count") &&
        !refuse_during_sweep())
        SetCtrlVal(mainPanel, control, static_cast<int>(value));
    done(call);
}

void set_start(const Call& call) {
    set_sweep_field(call, PANEL_START);
}

void set_step(const Call& call) {
    set_sweep_field(call, PANEL_STEP);
}

void set_final(const Call& call) {
    set_sweep_field(call, PANEL_FINAL);
}

void start(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::to_string(int_field(PANEL_START)));
    done(call);
}

void step(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::to_string(int_field(PANEL_STEP)));
    done(call);
}

void final_value(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::to_string(int_field(PANEL_FINAL)));
    done(call);
}

void set_auto_step(const Call& call) {
    bool on = false;
    if (accepted(parse_bool(call.arguments, on), "") && !refuse_during_sweep())
        SetCtrlVal(mainPanel, PANEL_AUTO_STEP, on ? 1 : 0);
    done(call);
}

void auto_step(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, int_field(PANEL_AUTO_STEP) != 0 ? "1" : "0");
    done(call);
}

void set_sweep_run(const Call& call) {
    bool on = false;
    if (!accepted(parse_bool(call.arguments, on), "")) {
        done(call);
        return;
    }
    ScriptAnswers answers;
    if (on) {
        // The switch, then the measure button: nothing changes when the button is dimmed.
        if (!refuse_if_dimmed(kMeasureButton, "Measure")) {
            // SetCtrlVal changes the switch without running its callback, so the press that
            // follows is needed for the program to act on the new position. The switch goes first
            // because the measure button starts a sweep only when it is on.
            SetCtrlVal(mainPanel, PANEL_AUTORUN, 1);
            press(PANEL_AUTORUN, "the sweep switch");
            press(kMeasureButton, "Measure");
        }
    } else if (!refuse_if_dimmed(PANEL_AUTORUN, "the sweep switch")) {
        // The command ends without waiting for the sweep's last pass; SWE:STAT? goes on saying
        // RUNNING until autorun is 0.
        SetCtrlVal(mainPanel, PANEL_AUTORUN, 0);
        press(PANEL_AUTORUN, "the sweep switch");
    }
    done(call);
}

// Points the last sweep took so far, those no longer kept included.
std::int64_t sweep_points_taken() {
    const auto sweep = last_sweep();
    return sweep ? sweep->points : 0;
}

void sweep_state(const Call& call) {
    // While running there are three fields, such as "RUNNING,12,101"; if no positive total can be
    // given the third is empty, as in "RUNNING,12,". Idle has two, and the count is then that of
    // the last sweep.
    if (no_arguments(call.arguments)) {
        const auto sweep = last_sweep();
        const std::string points = std::to_string(sweep ? sweep->points : 0);
        if (autorun != 0) {
            const std::int64_t total = sweep ? sweep_point_total(sweep->steps, sweep->start,
                                                                 sweep->step, sweep->final_value)
                                             : 0;
            answer(call, "RUNNING," + points + "," + (total > 0 ? std::to_string(total) : ""));
        } else {
            answer(call, "IDLE," + points);
        }
    }
    done(call);
}

void data_count(const Call& call) {
    if (no_arguments(call.arguments))
        answer(call, std::to_string(sweep_points_taken()));
    done(call);
}

void data(const Call& call) {
    const std::string_view arguments = call.arguments;
    // Splits at the first comma only. A second comma stays in the count, where parse_int finds it
    // Malformed.
    const std::size_t comma = arguments.find(',');
    std::int64_t first = 0;
    std::int64_t count = 0;
    if (comma == std::string_view::npos) {
        accepted(trimmed(arguments).empty() ? Parsed::Missing : Parsed::Malformed, "");
        done(call);
        return;
    }
    if (!accepted(parse_int(arguments.substr(0, comma), 0, INT32_MAX, first), "first from 0") ||
        !accepted(parse_int(arguments.substr(comma + 1), 0, kMaxPointsPerQuery, count),
                  "count 0 to 1000")) {
        done(call);
        return;
    }
    // first may equal the number of points taken. After 40 points, indexes 0 to 39 exist and 40 is
    // still accepted, so a script can ask for the next point before it is there.
    if (first > sweep_points_taken()) {
        queue_error(-222, "Data out of range; first beyond the points taken");
        done(call);
        return;
    }
    std::string line;
    // Points are joined by semicolons, each as index, dac, adc, voltage and current. The index is
    // sent because points no longer kept still count, so a position in the answer does not give
    // it.
    for (const PointRecord& point : last_sweep_points(first, count)) {
        if (!line.empty())
            line += ";";
        MeasurementResult result;
        result.dac = point.dac;
        result.adc = point.adc;
        result.missing = point.missing;
        // The limit leaves the last byte of the buffer for the terminator; a longer text is cut.
        point.voltage_text.copy(result.voltage, sizeof result.voltage - 1);
        point.current_text.copy(result.current, sizeof result.current - 1);
        // true, because the record's own missing flags already say whether the board's values are
        // there.
        line += std::to_string(point.index) + "," + measurement_fields(result, true);
    }
    answer(call, line);
    done(call);
}

void log_open(const Call& call) {
    std::string path;
    if (!accepted(parse_string(call.arguments, path), "")) {
        done(call);
        return;
    }
    if (path.empty() || path.size() > kPathLimit || path.find('\0') != std::string::npos) {
        queue_error(-222, "Data out of range; a path of 1 to 511 bytes");
        done(call);
        return;
    }
    // Made before either press: it queues a failure to close the old log, and gives this path to
    // the Log button's file request in place of a dialog.
    ScriptAnswers answers(path);
    // As the log button: an open log is closed before the next is opened.
    if (fw > 0 && dimmed(kLogButton) && !press(kStopLogButton, "Stop log")) {
        done(call);
        return;
    }
    press(kLogButton, "Log");
    done(call);
}

void log_close(const Call& call) {
    if (no_arguments(call.arguments) && !refuse_if_dimmed(kStopLogButton, "Stop log")) {
        ScriptAnswers answers;
        press(kStopLogButton, "Stop log");
    }
    done(call);
}

void log_file(const Call& call) {
    // Without an open log the answer is an empty pair of quotes, not an empty line.
    if (no_arguments(call.arguments))
        answer(call, quoted(fw > 0 ? filename : ""));
    done(call);
}

void quit(const Call& call) {
    // Quit is undimmed while a stopped sweep's last pass ends, but would do nothing.
    if (no_arguments(call.arguments) && !refuse_if_dimmed(kQuitButton, "Quit") &&
        !refuse_during_sweep()) {
        ScriptAnswers answers;
        press(kQuitButton, "Quit");
    }
    done(call);
}

// ---- The table ----

// One level of a header: its short form and its long form (SCPI's upper and lower case).
struct Keyword {
    // Only these two spellings match, in either case of letters: MEAS and MEASURE are found, MEASU
    // is not.
    const char* short_form;
    const char* long_form;
};

// A header with more levels than this is refused by find_command as undefined.
constexpr int kMaxLevels = 2;

struct Command {
    Keyword levels[kMaxLevels];
    // How many entries of levels are compared. DATA? and LOG? have 1, so their empty second
    // keyword is never looked at.
    int level_count;
    // Part of the key: the same words may stand in two rows, one that sets and one that asks.
    bool query;
    Handler handler;
};

constexpr Keyword kConn{"CONN", "CONNECTION"};
constexpr Keyword kConf{"CONF", "CONFIGURE"};
constexpr Keyword kSour{"SOUR", "SOURCE"};
constexpr Keyword kSwe{"SWE", "SWEEP"};
constexpr Keyword kData{"DATA", "DATA"};
constexpr Keyword kLog{"LOG", "LOG"};
constexpr Keyword kSyst{"SYST", "SYSTEM"};

const Command kCommands[] = {
    {{{"*IDN", "*IDN"}}, 1, true, identify},
    {{{"*CLS", "*CLS"}}, 1, false, clear_status},
    {{kSyst, {"ERR", "ERROR"}}, 2, true, next_error},
    {{kSyst, {"QUIT", "QUIT"}}, 2, false, quit},
    {{kConn, {"OPEN", "OPEN"}}, 2, false, connection_open},
    {{kConn, {"CLOS", "CLOSE"}}, 2, false, connection_close},
    {{kConn, {"STAT", "STATE"}}, 2, true, connection_state},
    {{kConf, {"PORT", "PORT"}}, 2, false, set_com_port},
    {{kConf, {"PORT", "PORT"}}, 2, true, com_port},
    {{kConf, {"VMET", "VMETER"}}, 2, false, set_voltmeter},
    {{kConf, {"VMET", "VMETER"}}, 2, true, voltmeter},
    {{kConf, {"AMET", "AMETER"}}, 2, false, set_ammeter},
    {{kConf, {"AMET", "AMETER"}}, 2, true, ammeter},
    {{kSour, {"SETP", "SETPOINT"}}, 2, false, set_setpoint},
    {{kSour, {"SETP", "SETPOINT"}}, 2, true, setpoint},
    {{{"MEAS", "MEASURE"}}, 1, true, measure_once},
    {{kSwe, {"STAR", "START"}}, 2, false, set_start},
    {{kSwe, {"STAR", "START"}}, 2, true, start},
    {{kSwe, {"STEP", "STEP"}}, 2, false, set_step},
    {{kSwe, {"STEP", "STEP"}}, 2, true, step},
    {{kSwe, {"FIN", "FINAL"}}, 2, false, set_final},
    {{kSwe, {"FIN", "FINAL"}}, 2, true, final_value},
    {{kSwe, {"AUTO", "AUTO"}}, 2, false, set_auto_step},
    {{kSwe, {"AUTO", "AUTO"}}, 2, true, auto_step},
    {{kSwe, {"RUN", "RUN"}}, 2, false, set_sweep_run},
    {{kSwe, {"STAT", "STATUS"}}, 2, true, sweep_state},
    {{kData, {"COUN", "COUNT"}}, 2, true, data_count},
    {{kData, {"", ""}}, 1, true, data},
    {{kLog, {"OPEN", "OPEN"}}, 2, false, log_open},
    {{kLog, {"CLOS", "CLOSE"}}, 2, false, log_close},
    {{kLog, {"", ""}}, 1, true, log_file},
};

bool keyword_matches(std::string_view word, const Keyword& keyword) {
    return equals_ignoring_case(word, keyword.short_form) ||
           equals_ignoring_case(word, keyword.long_form);
}

// For ":conf:port?" the question mark marks a query and is removed, the leading colon is dropped,
// and the words conf and port select the com_port row. The pointer is into the constant table, or
// null when no row fits.
const Command* find_command(std::string_view header) {
    const bool query = !header.empty() && header.back() == '?';
    if (query)
        header.remove_suffix(1);
    if (!header.empty() && header.front() == ':')
        header.remove_prefix(1);
    std::string_view words[kMaxLevels];
    int count = 0;
    while (true) {
        const std::size_t colon = header.find(':');
        // Tested before the store, so a third word returns null instead of writing past the array.
        if (count == kMaxLevels)
            return nullptr;
        words[count++] = header.substr(0, colon);
        if (colon == std::string_view::npos)
            break;
        header.remove_prefix(colon + 1);
    }
    for (const Command& command : kCommands) {
        if (command.query != query || command.level_count != count)
            continue;
        bool all = true;
        for (int i = 0; i < count && all; ++i)
            all = keyword_matches(words[i], command.levels[i]);
        if (all)
            return &command;
    }
    return nullptr;
}

// Changes a control or presses one; the rest only read, or touch the error queue.
bool acts_on_panel(const Command& command) {
    // MEAS? is named because it is a query that presses a button; *CLS is left out because it is a
    // command that only empties the error queue.
    return command.handler == measure_once || (!command.query && command.handler != clear_status);
}

// Control bytes never belong in a command; other bytes only inside a quoted string.
bool well_formed(std::string_view line) {
    char quote = 0;
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte < 0x20 && c != '\t') || byte == 0x7f)
            return false;
        // Holds the quote character that is open, so the other kind is plain text inside it. A
        // doubled quote closes and opens again, which leaves the state right; parse_string checks
        // the pairing later.
        if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            // Outside quotes a semicolon is refused below, so a line cannot carry two commands.
            quote = c;
        } else if (byte > 0x7e || c == ';') {
            return false;
        }
    }
    return quote == 0;
}

// Each early return finishes the command itself; once a handler is called, finishing is the
// handler's task. A blank line is finished without an error.
void run_command(std::uint64_t client, std::string_view line) {
    line = trimmed(line);
    if (line.empty()) {
        port->finish(client);
        return;
    }
    if (!well_formed(line)) {
        queue_error(-100, "Command error; not one command of printable text");
        port->finish(client);
        return;
    }
    // The header runs to the first space or tab, and the rest goes to the handler untrimmed.
    // "SOUR:SETP 100" is looked up as SOUR:SETP with " 100" as its arguments.
    std::size_t header_end = 0;
    while (header_end < line.size() && !is_blank(line[header_end]))
        ++header_end;
    const Command* command = find_command(line.substr(0, header_end));
    if (!command) {
        queue_error(-113, "Undefined header");
        port->finish(client);
        return;
    }
    if (acts_on_panel(*command) && sb::ui::popup_waits_for_person()) {
        // The panel takes no input while the person's box or file dialog is up, and the
        // callback that opened it is still half-way through.
        queue_error(-221, "Settings conflict; a dialog waits for the person");
        port->finish(client);
        return;
    }
    command->handler(Call{client, line.substr(header_end)});
}

// Such a line never reaches the parser; the error is queued and the client's command is still
// finished.
void overlong_command(std::uint64_t client) {
    queue_error(-100, "Command error; longer than 256 bytes");
    port->finish(client);
}

} // namespace

// Returns 0 when the port is open and -1 when it is not, in which case main ends before its event
// loop starts.
int start_remote_control(std::uint16_t wanted) {
    std::string error;
    port = sb::system::RemotePort::open(wanted, {run_command, overlong_command}, error);
    if (!port) {
        std::fprintf(stderr, "sourcebench: no remote control on port %u: %s\n",
                     static_cast<unsigned>(wanted), error.c_str());
        return -1;
    }
    // Prints the port actually opened, not the one wanted, since 0 lets the system choose. The
    // flush matters when stdout is a pipe: a waiting script would otherwise not see the line yet.
    std::printf("remote control on 127.0.0.1:%u\n", static_cast<unsigned>(port->port()));
    std::fflush(stdout);
    return 0;
}

// 0 means that remote control is not running.
std::uint16_t remote_control_port() {
    return port ? port->port() : 0;
}

// Returns 1 with wanted filled in, 0 without the option and -1 for a missing or bad number; wanted
// is written only for 1. The first --remote decides, and other arguments are passed over.
int remote_option(int argc, char* argv[], std::uint16_t* wanted) {
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (std::strcmp(argv[i], "--remote") != 0)
            continue;
        std::int64_t value = 0;
        if (i + 1 >= argc || !argv[i + 1] ||
            parse_int(argv[i + 1], 0, 65535, value) != Parsed::Ok) {
            std::fprintf(stderr, "sourcebench: --remote needs a TCP port, 0 to 65535 (0 picks "
                                 "a free one)\n");
            return -1;
        }
        *wanted = static_cast<std::uint16_t>(value);
        return 1;
    }
    return 0;
}
