// What the operator sees of the bench on the real panels: each link's state and last error
// beside its field, readings with their unit, sweep progress, the console transcript and Query,
// the keyboard, the status bar and the charts' sweep breaks.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QSpinBox>
#include <QStatusBar>
#include <QTimer>
#include <cmath>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "links/connection.h"
#include "links_bench.h"
#include "measurement/acquisition.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/visa/visa_status.h"
#include "state/shared_state.h"

namespace sb::test {
namespace {

using BenchViewTest = LinksBench;

// No device may exist at this path: the board case below expects Open to fail on it and the status
// line to repeat it beside the reason.
constexpr char kMissingDevice[] = "/dev/sourcebench-no-such-tty";
// Two short identity queries at most, and the rest of Open.
constexpr qint64 kOpenLimitMs = 2500;
// Matches a stamp such as 12:34:56.789 and the two spaces after it. The leading ^ ties it to the
// start of the text searched, so the caller cuts the transcript at the start of a line first.
const std::regex kTranscriptStamp(R"(^\d\d:\d\d:\d\d\.\d{3}  )");

// Reads what the operator can see rather than the stored control value. The status bar keeps its
// text as a current message and is no QLabel, so it is tried first; another control must be a
// QLabel. Settling first lets queued updates reach the widget.
std::string label_text(int control) {
    settle();
    if (auto* bar = qobject_cast<QStatusBar*>(sb::ui::control_widget(mainPanel, control)))
        return bar->currentMessage().toStdString();
    return widget<QLabel>(mainPanel, control)->text().toStdString();
}

// Gives the field's text with its unit or dash, which the number from GetCtrlVal would not show.
std::string shown_text(int control) {
    settle();
    return widget<QLineEdit>(mainPanel, control)->text().toStdString();
}

std::string transcript() {
    settle();
    return widget<QPlainTextEdit>(mainPanel, PANEL_TRANSCRIPT)->toPlainText().toStdString();
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Follows one link cycle through open, measure and close. The identities come from the simulated
// meters, so a status line proves that its own meter was asked: SIM0001 for the voltmeter, SIM0002
// for the ammeter.
TEST_F(BenchViewTest, OpenShowsEachLinkWithTheMetersIdentityAndCloseClearsTheReadings) {
    start_sim();
    fill_connection(kBoardPort, sim_volt(), sim_amp());
    QElapsedTimer open_time;
    open_time.start();
    ASSERT_TRUE(click(kOpenButton).empty());
    EXPECT_LT(open_time.elapsed(), kOpenLimitMs);

    // start_sim put the pseudo-terminal's path in this variable through name_port, and the status
    // line must show that device rather than the port number.
    const std::string board_device = std::getenv("SOURCEBENCH_COM3");
    EXPECT_EQ(label_text(PANEL_COM_STATUS), board_device + ": open");
    EXPECT_EQ(label_text(PANEL_VOLT_STATUS),
              sim_volt() + ": open, SourceBench,SB-DMM65 voltmeter,SIM0001,1.0");
    EXPECT_EQ(label_text(PANEL_AMP_STATUS),
              sim_amp() + ": open, SourceBench,SB-DMM65 ammeter,SIM0002,1.0");
    EXPECT_TRUE(contains(label_text(PANEL_STATUS_BAR), "Connected"));

    click(kMeasureButton);
    ASSERT_TRUE(wait_until([] { return mcu_meas_fin.load() == 1; }));
    // Allows at most six decimals and an optional signed exponent before the unit: "1.25 V" and
    // "-3.1e-05 V" match, "1.2345678 V" does not.
    const std::regex with_unit(R"(-?\d+(\.\d{1,6})?(e[+-]\d+)? V)");
    EXPECT_TRUE(std::regex_match(shown_text(PANEL_VOLTAGE), with_unit))
        << shown_text(PANEL_VOLTAGE);
    EXPECT_TRUE(std::regex_match(shown_text(PANEL_CURRENT), with_unit))
        << shown_text(PANEL_CURRENT);

    click(kCloseButton);
    EXPECT_EQ(label_text(PANEL_COM_STATUS), board_device + ": closed");
    EXPECT_EQ(label_text(PANEL_VOLT_STATUS), sim_volt() + ": closed");
    EXPECT_EQ(label_text(PANEL_AMP_STATUS), sim_amp() + ": closed");
    for (int reading : {PANEL_VOLTAGE, PANEL_CURRENT, PANEL_ADC, PANEL_DAC}) {
        // Starts at a real number, so a GetCtrlVal that wrote nothing would fail the NaN check
        // below.
        double value = 0;
        GetCtrlVal(mainPanel, reading, &value);
        EXPECT_TRUE(std::isnan(value)) << reading;
        EXPECT_EQ(shown_text(reading), "\u2014") << reading;
    }
}

// The scripted meter has no answer queued, so the identity query gets no reply. Open must still
// succeed without a popup, leave a voltmeter session and stay within the time limit, the wait for
// that reply included.
TEST_F(BenchViewTest, AMeterThatDoesNotSayWhoItIsIsOpenAllTheSame) {
    start_sim();
    ScriptedMeter silent;
    fill_connection(kBoardPort, silent.resource(), sim_amp());
    QElapsedTimer open_time;
    open_time.start();
    ASSERT_TRUE(click(kOpenButton).empty());
    EXPECT_LT(open_time.elapsed(), kOpenLimitMs);
    EXPECT_NE(instrV.load(), 0u);
    EXPECT_EQ(label_text(PANEL_VOLT_STATUS), silent.resource() + ": open, no answer to *IDN?");
}

enum class Broken { Board, Voltmeter, Ammeter };

// One way for Open to fail: the link that is broken, what to put in its place, and the popup text
// expected. The reason is compared for the board case alone; the meter cases leave it empty and
// are checked against the description of the VISA status.
struct FailureCase {
    const char* name;
    Broken link;
    std::string resource; // the broken meter's resource, or the board's device
    const char* message;
    const char* reason; // part of the status line
};

// Breaks one link at a time and leaves the other two good, so the popup and the status line can be
// tied to that link. The same cause must show in three places: the popup, the line beside the
// field and the status bar.
TEST_F(BenchViewTest, AFailedOpenKeepsItsMessageAndTellsTheCauseBesideTheField) {
    start_sim();
    const sb::test::ClosedLoopbackPort closed;
    const FailureCase cases[] = {
        {"no such device", Broken::Board, kMissingDevice, "Cannot connect to MCU",
         "no such device; name the board's device in SOURCEBENCH_COM3"},
        {"malformed resource", Broken::Voltmeter, "TCPIP0::127.0.0.1::notaport::SOCKET",
         "Cannot connect to voltmeter", ""},
        {"refused", Broken::Voltmeter, socket_resource(closed.port()),
         "Cannot connect to voltmeter", ""},
        {"no such host", Broken::Ammeter, "TCPIP0::no-such-host.invalid::5025::SOCKET",
         "Cannot connect to ampermeter", ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied into a string because name_port may overwrite the variable, after which the
        // pointer from getenv can no longer be relied on.
        const std::string board = std::getenv("SOURCEBENCH_COM3");
        if (c.link == Broken::Board)
            name_port(kBoardPort, c.resource);
        fill_connection(kBoardPort, c.link == Broken::Voltmeter ? c.resource : sim_volt(),
                        c.link == Broken::Ammeter ? c.resource : sim_amp());
        const auto popups = click(kOpenButton);
        ASSERT_EQ(popups.size(), 1u);
        EXPECT_EQ(popups[0].text, c.message);
        // Picks the status line of the broken link, so a cause shown beside another field does not
        // pass.
        const int field = c.link == Broken::Board       ? PANEL_COM_STATUS
                          : c.link == Broken::Voltmeter ? PANEL_VOLT_STATUS
                                                        : PANEL_AMP_STATUS;
        const std::string shown = label_text(field);
        EXPECT_TRUE(contains(shown, c.resource)) << shown;
        // The board is no VISA resource, so its reason is a fixed text. For a meter the expected
        // text is derived from the shared status that the failed Open left, which must therefore
        // be read before Close is called.
        if (c.link == Broken::Board)
            EXPECT_TRUE(contains(shown, c.reason)) << shown;
        else
            EXPECT_TRUE(contains(shown, viStatusDescription(status))) << shown;
        EXPECT_TRUE(contains(label_text(PANEL_STATUS_BAR), c.message));
        // Calls the handler directly because click() also expects the button to be enabled, which
        // this test does not claim after a failed Open. Closing here and restoring the device
        // below give the next case a closed bench with a good board.
        btn_close_call(mainPanel, kCloseButton, EVENT_COMMIT, nullptr, 0, 0);
        name_port(kBoardPort, board);
    }
}

TEST_F(BenchViewTest, ABoardDeviceWithoutPermissionNamesTheDialoutGroup) {
    // Root passes over file mode bits, so the open below would not be refused for lack of
    // permission.
    if (geteuid() == 0)
        GTEST_SKIP() << "root opens any device; the permission case needs an ordinary user";
    start_sim();
    char path[] = "/tmp/sourcebench-locked-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // With no mode bits set, even the file's owner is refused. The file exists, so the failure
    // differs from the one for a device that is not there.
    chmod(path, 0);
    name_port(kBoardPort, path);
    fill_connection(kBoardPort, sim_volt(), sim_amp());
    const auto popups = click(kOpenButton);
    ASSERT_EQ(popups.size(), 1u);
    EXPECT_EQ(popups[0].text, "Cannot connect to MCU");
    EXPECT_TRUE(contains(label_text(PANEL_COM_STATUS), std::string(path) + ": permission denied"));
    EXPECT_TRUE(contains(label_text(PANEL_COM_STATUS), "dialout"));
    unlink(path);
}

// With the acquisition loop running, as in the program.
// The entries of a field's drop-down of values used in this run.
QStringList offered(QWidget* field) {
    // The list is read from a dynamic property of the widget. A field on which the property was
    // never set also gives an empty list.
    settle();
    return field->property("historyOffered").toStringList();
}

// Opens the field's drop-down and picks the entry, as the operator does with the mouse.
void pick_from_history(QLineEdit* edit, const QString& entry) {
    auto* action = edit->findChild<QAction*>("usedThisRun");
    ASSERT_NE(action, nullptr);
    ASSERT_TRUE(action->isVisible());
    // The pick is scheduled before the drop-down is triggered, since a menu may run its own event
    // loop and hold trigger() until something is chosen. The entry is captured by value, and a
    // failed ASSERT inside leaves the lambda alone.
    QTimer::singleShot(50, [entry] {
        auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        ASSERT_NE(menu, nullptr);
        for (QAction* item : menu->actions())
            if (item->text() == entry)
                menu->setActiveAction(item);
        // Return activates the entry highlighted above. If no text matched, nothing was
        // highlighted by this loop, and the caller's check of the field's text shows it.
        QTest::keyClick(menu, Qt::Key_Return);
    });
    action->trigger();
    settle();
}

// Two good opens and a failed one fill the history; then an older entry is picked and used for a
// further Open.
TEST_F(BenchViewTest, TheResourcesAndPortsOfEachGoodOpenAreOfferedAgainNewestFirst) {
    start_sim();
    auto* volt_field = widget<QLineEdit>(mainPanel, PANEL_VOLT_ADDR);
    auto* port_field = widget<QSpinBox>(mainPanel, PANEL_COM_PORT);
    EXPECT_TRUE(offered(volt_field).isEmpty());
    const std::string spelled_long = sim_volt();
    std::string spelled_short = sim_volt();
    spelled_short.replace(0, std::string("TCPIP0").size(), "TCPIP");
    for (const std::string& resource : {spelled_long, spelled_short}) {
        fill_connection(kBoardPort, resource, sim_amp());
        ASSERT_TRUE(click(kOpenButton).empty());
        click(kCloseButton);
    }
    // A failed Open offers nothing new.
    fill_connection(kBoardPort, "TCPIP0::127.0.0.1::notaport::SOCKET", sim_amp());
    ASSERT_EQ(click(kOpenButton).size(), 1u);
    btn_close_call(mainPanel, kCloseButton, EVENT_COMMIT, nullptr, 0, 0);

    EXPECT_EQ(offered(volt_field), QStringList({QString::fromStdString(spelled_short),
                                                QString::fromStdString(spelled_long)}));
    // The port and the ammeter resource were used in both good opens and must be listed once,
    // without a duplicate.
    EXPECT_EQ(offered(port_field), QStringList({QString::number(kBoardPort)}));
    EXPECT_EQ(offered(widget<QLineEdit>(mainPanel, PANEL_AMP_ADDR)),
              QStringList({QString::fromStdString(sim_amp())}));

    DisplayPanel(mainPanel);
    pick_from_history(volt_field, QString::fromStdString(spelled_long));
    EXPECT_EQ(volt_field->text().toStdString(), spelled_long);
    char chosen[64] = {};
    GetCtrlVal(mainPanel, PANEL_VOLT_ADDR, chosen);
    EXPECT_EQ(std::string(chosen), spelled_long) << "the program sees the picked value";
    EXPECT_TRUE(click(kOpenButton).empty());
}

// Runs acquisition_pass on a thread of its own while the test thread drives the panel and its
// event loop. The two meet in the shared state, so the links are opened before the thread starts
// and closed after it has ended.
class SweepViewTest : public LinksBench {
  protected:
    void SetUp() override {
        LinksBench::SetUp();
        start_sim();
        open_sim_bench();
        loop_ = std::jthread([](std::stop_token stop) {
            while (!stop.stop_requested()) {
                acquisition_pass();
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
    }
    // The order matters: autorun is cleared so no sweep goes on, the stop is requested, and events
    // are served until the board report is in. Only then is the thread joined; joining earlier
    // could block the event loop that a waiting pass depends on.
    void TearDown() override {
        autorun = 0;
        loop_.request_stop();
        // A pass may wait for a board report that only the event loop delivers.
        wait_until([] { return mcu_meas_fin.load() == 1; });
        // Assigning an empty jthread joins the old one. The base TearDown closes the sessions and
        // resets the shared variables, so no pass may still be running by then.
        loop_ = {};
        LinksBench::TearDown();
    }
    // Sends the key to the panel's window rather than to a field, as a shortcut would arrive. The
    // window has to be active first, or shortcuts may not fire.
    static void press(Qt::Key key) {
        QWidget* window = sb::ui::panel_window(mainPanel);
        DisplayPanel(mainPanel);
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        QTest::keyClick(window, key);
        settle();
    }
    std::jthread loop_;
    void set_box(int control, bool on) {
        auto* box = widget<QCheckBox>(mainPanel, control);
        // Clicks near the left edge at mid-height, where the box itself is drawn. The default
        // click goes to the widget's centre, which in a wide check box can lie beyond the label
        // and toggle nothing.
        if (box->isChecked() != on)
            QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(6, box->height() / 2));
        settle();
        ASSERT_EQ(box->isChecked(), on);
    }
    // Fills in the range and both check boxes before pressing Measure, so the sweep starts with
    // its settings complete.
    void start_sweep(int start, int step, int final_value, bool steps) {
        type_number(PANEL_START, start);
        type_number(PANEL_STEP, step);
        type_number(PANEL_FINAL, final_value);
        set_box(PANEL_AUTO_STEP, steps);
        set_box(PANEL_AUTORUN, true);
        click(kMeasureButton);
    }
    // Settles on each call, so wait_until keeps delivering the board reports and panel updates the
    // sweep needs to reach its end.
    static bool sweep_over() {
        settle();
        return autorun.load() == 0;
    }
};

TEST_F(SweepViewTest, ProgressCountsPointsOfAKnownTotalAndEndsDone) {
    // Both ends count: 0, 52429 and 104858 make three points, the total expected in the progress
    // text.
    start_sweep(0, 52429, 104858, true);
    EXPECT_EQ(label_text(PANEL_RUN_STATE), "Sweep running");
    ASSERT_TRUE(
        wait_until([] { return contains(label_text(PANEL_SWEEP_PROGRESS), "Point 1 of 3"); },
                   std::chrono::seconds(20)));
    EXPECT_TRUE(contains(label_text(PANEL_SWEEP_PROGRESS), " elapsed, about "));
    EXPECT_TRUE(contains(label_text(PANEL_SWEEP_PROGRESS), " left"));
    ASSERT_TRUE(wait_until(sweep_over, std::chrono::seconds(30)));
    // Waited for separately, because autorun can fall to 0 before the label has been updated.
    ASSERT_TRUE(wait_until([] { return label_text(PANEL_RUN_STATE) == "Sweep done"; }));
    EXPECT_TRUE(std::regex_match(label_text(PANEL_SWEEP_PROGRESS),
                                 std::regex(R"(Done: 3 points in \d\d:\d\d)")))
        << label_text(PANEL_SWEEP_PROGRESS);
    EXPECT_TRUE(contains(label_text(PANEL_STATUS_BAR), "Sweep done: 3 points"));
    // The set-point field's volts follow the sweep: 104858 counts on the DAC display's scale.
    auto* volts = sb::ui::panel_window(mainPanel)->findChild<QLabel*>("PANEL_SETPOINT_VOLTS");
    ASSERT_NE(volts, nullptr);
    EXPECT_EQ(volts->text().toStdString(), "2.00001 V");
}

TEST_F(SweepViewTest, AnOpenEndedSweepHasNoTotalAndEscSwitchesItOffToStopped) {
    // With automatic stepping off and a step of 0 the sweep has no computed end. Its progress
    // therefore reads "Point 2," with a comma where a known total would give "of".
    start_sweep(1000, 0, 2000, false);
    ASSERT_TRUE(wait_until([] { return contains(label_text(PANEL_SWEEP_PROGRESS), "Point 2,"); },
                           std::chrono::seconds(20)));
    EXPECT_FALSE(contains(label_text(PANEL_SWEEP_PROGRESS), " of "));
    press(Qt::Key_Escape);
    EXPECT_FALSE(widget<QCheckBox>(mainPanel, PANEL_AUTORUN)->isChecked());
    ASSERT_TRUE(wait_until(sweep_over, std::chrono::seconds(20)));
    ASSERT_TRUE(wait_until([] { return label_text(PANEL_RUN_STATE) == "Sweep stopped"; }));
    EXPECT_TRUE(contains(label_text(PANEL_SWEEP_PROGRESS), "Stopped after "));
    // Esc turns a sweep off only, never on.
    press(Qt::Key_Escape);
    EXPECT_FALSE(widget<QCheckBox>(mainPanel, PANEL_AUTORUN)->isChecked());
}

TEST_F(SweepViewTest, EachSweepAfterTheFirstStartsBehindABreakInEveryChart) {
    // Steps from 0 to 1 by 1, which is two points. Two such sweeps leave four points in each chart
    // and a single break, since the first sweep has nothing before it to be parted from.
    start_sweep(0, 1, 1, true);
    ASSERT_TRUE(wait_until(sweep_over, std::chrono::seconds(30)));
    start_sweep(0, 1, 1, true);
    ASSERT_TRUE(wait_until(sweep_over, std::chrono::seconds(30)));
    settle();
    for (int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC}) {
        auto* strip = widget<sb::ui::StripChart>(chartPanel, chart);
        EXPECT_EQ(strip->point_count(), 4u) << chart;
        EXPECT_EQ(strip->sweep_mark_count(), 1u) << chart;
    }
}

TEST_F(SweepViewTest, F5MeasuresOnce) {
    // With Autorun off, one key press must give one reading, so the count stands at 1.
    set_box(PANEL_AUTORUN, false);
    press(Qt::Key_F5);
    EXPECT_EQ(shown_text(PANEL_COUNT), "1");
    EXPECT_TRUE(contains(label_text(PANEL_STATUS_BAR), "Measured once"));
}

// Puts scripted meters in place of the simulated ones, so a test decides each answer and can read
// the exact bytes sent; the board still comes from the simulator.
class ConsoleViewTest : public LinksBench {
  protected:
    void SetUp() override {
        LinksBench::SetUp();
        start_sim();
        fill_connection(kBoardPort, volt_.resource(), amp_.resource());
        ASSERT_TRUE(click(kOpenButton).empty());
        std::string identity[2];
        // Drains the identity query that Open sends to both meters: "*IDN?" and its newline are 6
        // bytes. Left unread, it would turn up in a test's first take_received.
        wait_until([&] {
            identity[0] += volt_.take_received();
            identity[1] += amp_.take_received();
            return identity[0].size() >= 6 && identity[1].size() >= 6;
        });
    }
    void choose_meter(int meter) {
        auto* ring = widget<QComboBox>(mainPanel, PANEL_CONSOLE_METER);
        // Looks the meter up by its stored value, so the order of entries in the ring does not
        // matter.
        ring->setCurrentIndex(ring->findData(meter));
        settle();
    }
    ScriptedMeter volt_;
    ScriptedMeter amp_;
};

TEST_F(ConsoleViewTest, QueryShowsAMultiLineAnswerWholeAndTheTranscriptKeepsBothWaysWithTimes) {
    choose_meter(CONSOLE_AMMETER);
    // Queued before Query is clicked, because a line that finds the queue empty gets no answer at
    // all. Both lines form one answer to one question.
    amp_.answer_next_line_with("first line\nsecond line\n");
    type_text(PANEL_COMMAND, "SYST:HELP?");
    click(PANEL_QUERY);
    EXPECT_EQ(response(), "first line\nsecond line\n");
    EXPECT_EQ(widget<QPlainTextEdit>(mainPanel, PANEL_RESPONSE)->toPlainText().toStdString(),
              "first line\nsecond line\n");
    EXPECT_EQ(amp_.take_received(), "SYST:HELP?\n");
    // Nothing may reach the meter that was not chosen.
    EXPECT_EQ(volt_.take_received(), "");

    const std::string lines = transcript();
    const auto sent = lines.find("> ammeter  SYST:HELP?\n");
    const auto answered = lines.find("< ammeter  first line\n");
    ASSERT_NE(sent, std::string::npos) << lines;
    ASSERT_NE(answered, std::string::npos) << lines;
    EXPECT_LT(sent, answered);
    // The continuation line is indented and has no stamp of its own: the newline is followed
    // directly by spaces.
    EXPECT_TRUE(contains(lines, "\n                  second line\n")) << lines;
    // Cuts at the start of the line holding the sent command. If that is the transcript's first
    // line, rfind gives npos, and adding 1 wraps it to 0, the start of the text.
    EXPECT_TRUE(std::regex_search(lines.substr(lines.rfind('\n', sent) + 1), kTranscriptStamp));
}

TEST_F(ConsoleViewTest, EnterSendsToTheChosenMeterAndASilentMeterIsNoted) {
    choose_meter(CONSOLE_VOLTMETER);
    type_text(PANEL_COMMAND, "*RST");
    QTest::keyClick(widget<QLineEdit>(mainPanel, PANEL_COMMAND), Qt::Key_Return);
    settle();
    std::string got;
    // Adds up the pieces, since the bytes may arrive in more than one read; "*RST" and its newline
    // make 5.
    wait_until([&] { return (got += volt_.take_received()).size() >= 5; });
    EXPECT_EQ(got, "*RST\n");
    EXPECT_EQ(amp_.take_received(), "");
    EXPECT_TRUE(contains(transcript(), "> voltmeter  *RST\n"));

    // No answer was queued for the voltmeter, so this read ends without data and must leave a "!"
    // line in the transcript.
    click(kReadVoltButton);
    EXPECT_TRUE(contains(transcript(), "! voltmeter  no answer: ")) << transcript();
}

} // namespace
} // namespace sb::test
