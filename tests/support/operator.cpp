/*
 * Drives the program's widgets with synthesized mouse and key events, and reads results back from
 * control values, the charts and the simulator's record. start_bench launches a simulator,
 * connect_to types its ports into the panel, and start_sweep sets up a run that the test then
 * waits for. The widgets follow the panel model through the event loop, so a helper that depends
 * on their current state settles first. A dialog's answer has to be armed before the click that
 * opens the dialog. The panel handles and autorun are shared with the program itself.
 */
#include "operator.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QSpinBox>
#include <QTest>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <unistd.h>

#include "links/connection.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace sb::test {

namespace {

constexpr std::chrono::milliseconds kTickInterval{20};
constexpr std::chrono::milliseconds kModalPollInterval{10};
constexpr int kOpenButton = 5;

} // namespace

Bench start_bench(int com_port, std::vector<std::string> extra) {
    Bench bench;
    // Port 0: the simulator binds free ports itself, so no other test can take them in between.
    std::vector<std::string> args = {
        "--com-port", std::to_string(com_port), "--volt-port", "0", "--amp-port", "0", "--seed",
        "7"};
    args.insert(args.end(), extra.begin(), extra.end());
    bench.sim = std::make_unique<SimProcess>(args);
    // The "=" is part of the key so that port 1 does not pick up the line of port 10. It is cut
    // off again for the variable's name, and setenv overwrites the value an earlier bench left
    // there.
    const std::string key = "SOURCEBENCH_COM" + std::to_string(com_port) + "=";
    if (auto pty = bench.sim->wait_for_line_starting(key)) {
        bench.pty = *pty;
        setenv(key.substr(0, key.size() - 1).c_str(), pty->c_str(), 1);
    }
    // ADD_FAILURE and not an ASSERT, which only works in a void function: the test is marked
    // failed, but the caller still gets a bench.
    if (!bench.sim->wait_for_line_starting("sourcebench-sim: running"))
        ADD_FAILURE() << "the simulator did not start";
    bench.volt_port = bench.sim->voltmeter_port();
    bench.amp_port = bench.sim->ammeter_port();
    return bench;
}

// A failed ASSERT leaves only this function, so the calling test runs on after it.
void click(int control) {
    settle();
    QWidget* w = sb::ui::control_widget(mainPanel, control);
    ASSERT_NE(w, nullptr) << control;
    ASSERT_TRUE(w->isEnabled()) << "control " << control << " is dimmed";
    QTest::mouseClick(w, Qt::LeftButton);
    // The meters open off the main thread; what the Open showed is what the tests look at.
    if (control == kOpenButton) {
        ASSERT_TRUE(wait_until([] { return !connection_opening(); }));
    }
}

void type_into(int control, const std::string& text) {
    QWidget* w = sb::ui::control_widget(mainPanel, control);
    ASSERT_NE(w, nullptr) << control;
    // Select all and Delete come first so that the keys replace the old value instead of adding to
    // it. An empty text just leaves the field cleared.
    if (auto* spin = qobject_cast<QSpinBox*>(w)) {
        spin->selectAll();
        QTest::keyClick(spin, Qt::Key_Delete);
        QTest::keyClicks(spin, QString::fromStdString(text));
    } else {
        auto* edit = qobject_cast<QLineEdit*>(w);
        ASSERT_NE(edit, nullptr) << control;
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, QString::fromStdString(text));
    }
}

void set_switch(int control, bool on) {
    settle();
    auto* box = widget<QCheckBox>(mainPanel, control);
    ASSERT_NE(box, nullptr);
    // A click toggles, so it is sent only when the state differs. It lands 6 pixels from the left
    // edge, on the indicator, because the middle of a box stretched wider than its label would not
    // toggle it.
    if (box->isChecked() != on)
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
    ASSERT_EQ(box->isChecked(), on);
}

bool enabled(int control) {
    settle(); // the widgets follow the panel model from the event loop
    return sb::ui::control_widget(mainPanel, control)->isEnabled();
}

std::string text_of(int control) {
    char text[512];
    GetCtrlVal(mainPanel, control, text);
    return text;
}

int int_of(int control) {
    int value = 0;
    GetCtrlVal(mainPanel, control, &value);
    return value;
}

double double_of(int control) {
    double value = 0;
    GetCtrlVal(mainPanel, control, &value);
    return value;
}

void connect_to(const Bench& bench, int com_port) {
    if (!enabled(5))
        click(4); // still connected to an earlier bench
    type_into(PANEL_COM_PORT, std::to_string(com_port));
    type_into(PANEL_VOLT_ADDR,
              "TCPIP0::127.0.0.1::" + std::to_string(bench.volt_port) + "::SOCKET");
    type_into(PANEL_AMP_ADDR, "TCPIP::127.0.0.1::" + std::to_string(bench.amp_port) + "::SOCKET");
    // This click returns once connection_opening() is false, which alone does not say that the
    // meters answered.
    click(5);
}

// Fields and switches are set before the click that starts the run. Nothing here waits for the
// end; sweep_ended is the condition to wait on.
void start_sweep(int start, int step, int final_value, bool auto_step) {
    type_into(PANEL_START, std::to_string(start));
    type_into(PANEL_STEP, std::to_string(step));
    type_into(PANEL_FINAL, std::to_string(final_value));
    set_switch(PANEL_AUTO_STEP, auto_step);
    set_switch(PANEL_AUTORUN, true);
    click(2);
}

bool sweep_ended() {
    return autorun == 0 && int_of(PANEL_RUN_LED) == 0;
}

void choose_log_file(const std::string& path) {
    // The watcher is armed before the click because the dialog's own event loop runs while the
    // click is still being handled. The accept is queued so that this callback returns before the
    // dialog closes.
    when_modal_appears([path](QWidget* modal) {
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        ASSERT_NE(dialog, nullptr);
        dialog->findChild<QLineEdit*>("fileNameEdit")->setText(QString::fromStdString(path));
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    });
    click(16);
}

std::shared_ptr<MessageSeen> dismiss_next_message() {
    // The caller and the timer share the result, so neither depends on the other's lifetime. Until
    // a message box turns up, shown stays false and the timer keeps polling.
    auto seen = std::make_shared<MessageSeen>();
    auto* poll = new QTimer;
    poll->setInterval(kModalPollInterval);
    QObject::connect(poll, &QTimer::timeout, [poll, seen] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        // deleteLater only takes effect back in an event loop, so the timer is stopped first to
        // prevent another tick.
        poll->stop();
        poll->deleteLater();
        seen->shown = true;
        seen->title = box->windowTitle().toStdString();
        seen->text = box->text().toStdString();
        QMetaObject::invokeMethod(box, "accept", Qt::QueuedConnection);
    });
    poll->start();
    return seen;
}

std::size_t chart_points(int chart) {
    return widget<sb::ui::StripChart>(chartPanel, chart)->point_count();
}

std::vector<Exchange> all_exchanges(const SimProcess& sim) {
    std::vector<Exchange> result;
    for (const std::string& line : sim.record()) {
        std::istringstream in(line);
        // A line such as "volt rx  1" splits into "volt", "rx" and the rest. Only the one
        // separating space is dropped, so a payload's own leading spaces survive.
        Exchange e;
        in >> e.who >> e.direction;
        std::getline(in, e.payload);
        if (!e.payload.empty() && e.payload[0] == ' ')
            e.payload.erase(0, 1);
        result.push_back(e);
    }
    return result;
}

std::vector<Exchange> exchanges(const SimProcess& sim) {
    std::vector<Exchange> result;
    // Meters whose session just opened and whose identity query and answer are still to come.
    std::map<std::string, int> identity_lines_due;
    for (Exchange& e : all_exchanges(sim)) {
        if (e.direction == "open") {
            identity_lines_due[e.who] = 2;
            continue;
        }
        // The count goes 2 after an open, 1 after the identity query, 0 after its answer, and
        // those three lines are left out. Any other line resets it to 0 and is kept, so an
        // identity query sent later in the session stays in the result. A meter seen without an
        // open starts at 0.
        int& due = identity_lines_due[e.who];
        if (due == 2 && e.direction == "rx" && e.payload == kIdentityQuery) {
            due = 1;
            continue;
        }
        if (due == 1 && e.direction == "tx") {
            due = 0;
            continue;
        }
        due = 0;
        result.push_back(std::move(e));
    }
    return result;
}

std::vector<std::string> payloads(const std::vector<Exchange>& all, const std::string& who,
                                  const std::string& direction) {
    std::vector<std::string> result;
    for (const Exchange& e : all)
        if (e.who == who && e.direction == direction)
            result.push_back(e.payload);
    return result;
}

// The four bytes go out lowest first, two hex digits each, then the same four again and CR LF. For
// 258 (0x102) that is "02010000" twice, then "0d0a"; the unsigned copy gives -2 as "feffffff".
std::string frame_hex(std::int32_t value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string one;
    const auto u = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) {
        const unsigned byte = (u >> (8 * i)) & 0xff;
        one += kHex[byte >> 4];
        one += kHex[byte & 15];
    }
    return one + one + "0d0a";
}

// The record spells control characters as a backslash and a letter. "+1.0\r\n" in that spelling
// loses its last two characters, and the remaining "\r" becomes one real carriage return.
std::string reading_of(std::string answer) {
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\\n") == 0)
        answer.erase(answer.size() - 2);
    if (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "\\r") == 0)
        answer.replace(answer.size() - 2, 2, "\r");
    return answer;
}

// A file that cannot be opened gives an empty list, just as an empty file does.
std::vector<std::string> file_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The process id keeps test programs running at the same time off each other's files.
std::string temp_path(const std::string& prefix, const char* name) {
    return "/tmp/sourcebench-" + prefix + "-" + std::to_string(getpid()) + "-" + name;
}

TickGaps::TickGaps() {
    clock_.start();
    timer_.setInterval(kTickInterval);
    // An idle loop already measures about 20 ms, the interval itself. last_ moves on even while
    // paused, but those gaps are not counted.
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        const long long now = clock_.elapsed();
        if (!paused_)
            worst_ = std::max(worst_, now - last_);
        last_ = now;
    });
    timer_.start();
}

void TickGaps::pause() {
    // The gap still running is folded in before the flag is set, since worst_ms() ignores it once
    // paused.
    worst_ = worst_ms();
    paused_ = true;
}

void TickGaps::resume() {
    paused_ = false;
    // Measuring restarts here: with a pause at 130 ms and a resume at 900 ms, the 770 ms between
    // them never count.
    last_ = clock_.elapsed();
}

long long TickGaps::worst_ms() const {
    return paused_ ? worst_ : std::max(worst_, clock_.elapsed() - last_);
}

namespace {

// Starts as a failure, so a program that exits before the tests ran still fails. These are globals
// because std::atexit takes a plain function, which cannot carry captures.
int inside_result = 1;
void (*inside_cleanup)() = nullptr;

} // namespace

void run_tests_inside_program(void (*cleanup)()) {
    inside_cleanup = cleanup;
    sb::ui::set_event_loop_start_hook([] {
        ::testing::InitGoogleTest();
        inside_result = RUN_ALL_TESTS();
        autorun = 0;
        set_switch(PANEL_AUTORUN, false);
        // Posted to the event loop so that the hook returns before the program is told to quit.
        QTimer::singleShot(0, [] { click(3); });
    });
    std::atexit([] {
        if (inside_cleanup)
            inside_cleanup();
        // The program chooses its own exit status, so a failed run has to replace it here. _exit
        // ends the process at once, which is why the cleanup comes first.
        if (inside_result != 0)
            _exit(1);
    });
}

} // namespace sb::test
