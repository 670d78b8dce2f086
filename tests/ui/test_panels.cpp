// The operator interface over real Qt widgets: the layout file, the panel models, events and
// the thread rules.
#include <gtest/gtest.h>

#include <QDateTime>
#include <regex>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcutEvent>
#include <QSpinBox>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QWheelEvent>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "measurement/run_control.h"
#include "panels_fixture.h"
#include "platform/ui/dialogs.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

using sb::test::settle;
using sb::test::widget;

namespace {

using PanelsTest = sb::test::BothPanelsTest;

// One row of the table below. The panel is given by its resource in the layout file, which the
// test turns into the handle of the loaded panel.
struct ExpectedControl {
    int panel_resource;
    int id;
    const char* object_name;
    const char* widget_class;
    // An empty string stands for no callback. It also matches a widget without the property,
    // because an invalid QVariant converts to an empty string.
    const char* callback;
};

// Every control the program names, with the callback the layout must bind to it.
const ExpectedControl kControls[] = {
    {PANEL, 2, "ctrl_2", "QPushButton", "btn_meas_call"},
    {PANEL, 3, "ctrl_3", "QPushButton", "btn_quit_call"},
    {PANEL, 4, "ctrl_4", "QPushButton", "btn_close_call"},
    {PANEL, 5, "ctrl_5", "QPushButton", "btn_open_call"},
    {PANEL, 6, "PANEL_SETPOINT", "QSpinBox", ""},
    {PANEL, 7, "PANEL_AMP_ADDR", "QLineEdit", ""},
    {PANEL, 8, "PANEL_VOLT_ADDR", "QLineEdit", ""},
    {PANEL, 9, "PANEL_COMMAND", "QLineEdit", "txt_command_call"},
    {PANEL, 10, "PANEL_COM_PORT", "QSpinBox", ""},
    {PANEL, 11, "ctrl_11", "QPushButton", "btn_write_call"},
    {PANEL, 12, "PANEL_FINAL", "QSpinBox", ""},
    {PANEL, 13, "PANEL_STEP", "QSpinBox", ""},
    {PANEL, 14, "PANEL_START", "QSpinBox", ""},
    {PANEL, 15, "PANEL_AUTORUN", "QCheckBox", "btn_autorun_call"},
    {PANEL, 16, "ctrl_16", "QPushButton", "btn_log_call"},
    {PANEL, 17, "ctrl_17", "QPushButton", "btn_sendV_call"},
    {PANEL, 18, "ctrl_18", "QPushButton", "btn_readV_call"},
    {PANEL, 19, "ctrl_19", "QPushButton", "btn_sendC_call"},
    {PANEL, 20, "ctrl_20", "QPushButton", "btn_readC_call"},
    {PANEL, 21, "ctrl_21", "QPushButton", "btn_sendM_call"},
    {PANEL, 22, "ctrl_22", "QPushButton", "btn_stoplog_call"},
    {PANEL, 23, "PANEL_AMP_RANGE", "QLineEdit", ""},
    {PANEL, 24, "PANEL_AMP_RES", "QLineEdit", ""},
    {PANEL, 25, "PANEL_VOLT_RES", "QLineEdit", ""},
    {PANEL, 26, "PANEL_VOLT_RANGE", "QLineEdit", ""},
    {PANEL, 28, "PANEL_RESPONSE", "QPlainTextEdit", ""},
    {PANEL, 29, "PANEL_ADC", "sb::ui::NumericIndicator", ""},
    {PANEL, 30, "PANEL_DAC", "sb::ui::NumericIndicator", ""},
    {PANEL, 31, "PANEL_CURRENT", "sb::ui::NumericIndicator", ""},
    {PANEL, 32, "PANEL_VOLTAGE", "sb::ui::NumericIndicator", ""},
    {PANEL, 33, "PANEL_RUN_LED", "sb::ui::LedIndicator", ""},
    {PANEL, 34, "PANEL_AUTO_STEP", "QCheckBox", ""},
    {PANEL, 35, "PANEL_COUNT", "QLineEdit", ""},
    {PANEL, 36, "PANEL_MISSED_REPORTS", "QLineEdit", ""},
    {PANEL, 37, "PANEL_NOTICE", "QLineEdit", ""},
    {PANEL, 40, "PANEL_COM_STATUS", "QLabel", ""},
    {PANEL, 41, "PANEL_VOLT_STATUS", "QLabel", ""},
    {PANEL, 42, "PANEL_AMP_STATUS", "QLabel", ""},
    {PANEL, 43, "PANEL_SWEEP_PROGRESS", "QLabel", ""},
    {PANEL, 44, "label_PANEL_RUN_LED", "QLabel", ""},
    {PANEL, 45, "PANEL_TRANSCRIPT", "QPlainTextEdit", ""},
    {PANEL, 46, "ctrl_46", "QPushButton", "btn_query_call"},
    {PANEL, 47, "PANEL_CONSOLE_METER", "QComboBox", ""},
    {PANEL, 48, "PANEL_STATUS_BAR", "QStatusBar", ""},
    {PANEL, 49, "PANEL_LOG_FILE", "QLabel", ""},
    {CHARTS, 2, "CHARTS_CURRENT", "sb::ui::StripChart", ""},
    {CHARTS, 3, "CHARTS_VOLTAGE", "sb::ui::StripChart", ""},
    {CHARTS, 4, "CHARTS_ADC", "sb::ui::StripChart", ""},
    {CHARTS, 10, "ctrl_10", "QPushButton", ""},
    {CHARTS, 11, "charts_ctrl_11", "QPushButton", ""},
    {CHARTS, 12, "ctrl_12", "QPushButton", ""},
    {CHARTS, 13, "ctrl_13", "QPushButton", ""},
};

TEST_F(PanelsTest, EveryNamedControlIsOnItsPanelWithItsCallback) {
    for (const ExpectedControl& expected : kControls) {
        SCOPED_TRACE(expected.object_name);
        // The resource in the row is not a handle: the handles are what loading the panels
        // returned, kept by the fixture in main_ and charts_.
        QWidget* w =
            sb::ui::control_widget(expected.panel_resource == PANEL ? main_ : charts_, expected.id);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->objectName().toStdString(), expected.object_name);
        // The class name is compared exactly, so a derived class does not pass, and classes of the
        // program carry their namespace.
        EXPECT_STREQ(w->metaObject()->className(), expected.widget_class);
        EXPECT_EQ(w->property("callback").toString().toStdString(), expected.callback);
        EXPECT_FALSE(w->accessibleName().isEmpty());
    }
    EXPECT_EQ(sb::ui::panel_window(main_)->windowTitle(), "SourceBench");
}

TEST_F(PanelsTest, AccessibleNamesAreUniqueWithinAPanel) {
    for (int panel : {main_, charts_}) {
        std::set<QString> names;
        for (QWidget* w : sb::ui::panel_window(panel)->findChildren<QWidget*>()) {
            // Widgets without a control ID, such as plain labels and containers, may share a name
            // or have none.
            if (!w->property("ctrlId").isValid())
                continue;
            // insert reports false in second when the name is already in the set. The set is new
            // for each panel, so the same name may occur once on both.
            EXPECT_TRUE(names.insert(w->accessibleName()).second)
                << w->accessibleName().toStdString();
        }
    }
}

TEST_F(PanelsTest, InitialValuesSuitTheSimulatedBench) {
    int port = 0;
    char volt[64];
    char amp[64];
    char count[512];
    GetCtrlVal(main_, PANEL_COM_PORT, &port);
    GetCtrlVal(main_, PANEL_VOLT_ADDR, volt);
    GetCtrlVal(main_, PANEL_AMP_ADDR, amp);
    GetCtrlVal(main_, PANEL_COUNT, count);
    EXPECT_EQ(port, 3);
    EXPECT_STREQ(volt, "TCPIP0::127.0.0.1::5025::SOCKET");
    EXPECT_STREQ(amp, "TCPIP0::127.0.0.1::5026::SOCKET");
    EXPECT_STREQ(count, "0");
    // Before a connection only Open, Quit and Log make sense.
    for (int id : {5, 3, 16})
        EXPECT_TRUE(sb::ui::control_widget(main_, id)->isEnabled()) << id;
    // These are the controls whose callbacks close the links, write, measure, send, read or stop
    // the log. The layout itself must dim them, because no callback has run yet at this point.
    for (int id : {4, 11, 2, 21, 20, 17, 19, 18, 22})
        EXPECT_FALSE(sb::ui::control_widget(main_, id)->isEnabled()) << id;
}

TEST_F(PanelsTest, ValuesRoundTripInTheirTypesAndTextIsCutToFit) {
    EXPECT_EQ(SetCtrlVal(main_, PANEL_SETPOINT, -123456), 0);
    int setpoint = 0;
    // The value is read back before settle, so it comes from the model; the spin box is looked at
    // further down, after the view has caught up.
    EXPECT_EQ(GetCtrlVal(main_, PANEL_SETPOINT, &setpoint), 0);
    EXPECT_EQ(setpoint, -123456);

    EXPECT_EQ(SetCtrlVal(main_, PANEL_ADC, 2.32830643654e-07), 0);
    settle();
    // The indicator shows nine significant digits and its unit, so 2.32830643654e-07 is rounded to
    // 2.32830644e-07.
    EXPECT_EQ(widget<QLineEdit>(main_, PANEL_ADC)->text(), "2.32830644e-07 V");
    EXPECT_EQ(widget<QSpinBox>(main_, PANEL_SETPOINT)->value(), -123456);

    const std::string long_text(100, 'x');
    EXPECT_EQ(SetCtrlVal(main_, PANEL_RESPONSE, long_text.c_str()), 0);
    char small[64];
    // The buffer has 64 bytes, and one of them goes to the terminating zero, so 63 of the 100
    // characters arrive. A text that is cut still counts as success.
    EXPECT_EQ(GetCtrlVal(main_, PANEL_RESPONSE, small), 0);
    EXPECT_EQ(std::string(small), std::string(63, 'x'));

    // A value of the wrong type is refused with a negative result in both directions instead of
    // being converted.
    EXPECT_LT(GetCtrlVal(main_, PANEL_RESPONSE, &setpoint), 0) << "text read as int";
    EXPECT_LT(SetCtrlVal(main_, PANEL_SETPOINT, "12"), 0) << "int field set from text";
}

TEST_F(PanelsTest, TheFocusedFieldStopsBlinkingAfterItsBlinksAndBlinksAgainAfterAKey) {
    // The flash time belongs to the whole application, so it is kept here and put back at the end
    // for the tests that follow.
    const int flash_time = QApplication::cursorFlashTime();
    QApplication::setCursorFlashTime(20); // a blink every 10 ms
    DisplayPanel(main_);
    QWidget* window = sb::ui::panel_window(main_);
    window->activateWindow();
    QApplication::setActiveWindow(window);
    auto* field = widget<QLineEdit>(main_, PANEL_VOLT_ADDR);
    ASSERT_NE(field, nullptr);
    field->setFocus();
    // Nothing else changes in the field: its repaints are its blinking.
    sb::test::EventCounter blinks(QEvent::Paint);
    field->installEventFilter(&blinks);
    // Sets the counter to zero, lets the event loop run for the given time and returns how many
    // paint events the field received meanwhile.
    const auto blinks_over = [&](int ms) {
        blinks.count = 0;
        QTest::qWait(ms);
        return blinks.count;
    };

    EXPECT_TRUE(field->hasFocus());
    EXPECT_GT(blinks_over(100), 0);
    // Twenty blinks of 10 ms take 200 ms, and 100 ms have already gone by, so after another 400 ms
    // the blinking must have ended.
    QTest::qWait(400); // well past its twenty blinks
    EXPECT_EQ(blinks_over(300), 0);
    // A key that changes no text is enough to start the blinking again, and the End key adds no
    // text of its own to the field.
    QTest::keyClick(field, Qt::Key_End);
    // The application's flash time has to be back at the value set above, since the fields share
    // it and the blinking was stopped.
    EXPECT_EQ(QApplication::cursorFlashTime(), 20);
    EXPECT_GT(blinks_over(100), 0);
    QTest::qWait(400);
    EXPECT_EQ(blinks_over(300), 0);
    field->clearFocus(); // the fields elsewhere, a dialog's, blink as usual
    EXPECT_EQ(QApplication::cursorFlashTime(), 20);

    field->removeEventFilter(&blinks);
    // Puts back the application's own value, which other tests in the same process would otherwise
    // inherit as 20 ms.
    QApplication::setCursorFlashTime(flash_time);
}

TEST_F(PanelsTest, SettingASwitchNeverCallsItsCallback) {
    // The global is set together with the controls to give the state of a running sweep, in which
    // the callback would have visible work to do.
    autorun = 1;
    // After the attribute and its value comes the number of controls and then their IDs: four
    // controls, 11, 4, 3 and 2, are dimmed.
    SetAttributeForCtrls(main_, ATTR_DIMMED, 1, 4, 11, 4, 3, 2);
    SetCtrlVal(main_, PANEL_RUN_LED, 1);
    // btn_autorun_call would undim the sweep group and darken the LED if it ran.
    SetCtrlVal(main_, PANEL_AUTORUN, 0);
    settle();
    int led = 0;
    GetCtrlVal(main_, PANEL_RUN_LED, &led);
    // The lit LED and the dimmed button 11 are the evidence: the callback would have changed both,
    // so finding them as they were shows that it did not run.
    EXPECT_EQ(led, 1);
    EXPECT_FALSE(sb::ui::control_widget(main_, 11)->isEnabled());
    EXPECT_FALSE(widget<QCheckBox>(main_, PANEL_AUTORUN)->isChecked());
}

TEST_F(PanelsTest, DimmingStopsAtTheFirstUnknownControl) {
    // Three IDs are given: 5 is dimmed, 999 does not exist and ends the call with an error, and 3
    // is never reached. What was done before the error is not undone.
    EXPECT_LT(SetAttributeForCtrls(main_, ATTR_DIMMED, 1, 3, 5, 999, 3), 0);
    settle();
    EXPECT_FALSE(sb::ui::control_widget(main_, 5)->isEnabled());
    EXPECT_TRUE(sb::ui::control_widget(main_, 3)->isEnabled());
    // With IDs that all exist the same call succeeds, and both controls are usable again.
    EXPECT_EQ(SetAttributeForCtrls(main_, ATTR_DIMMED, 0, 2, 5, 3), 0);
    settle();
    EXPECT_TRUE(sb::ui::control_widget(main_, 5)->isEnabled());
}

TEST_F(PanelsTest, OperatorEditReachesTheModelBeforeTheCommitCallback) {
    auto* field = widget<QSpinBox>(main_, PANEL_SETPOINT);
    // Selecting everything makes the typed digits replace the old value instead of being added to
    // it.
    field->selectAll();
    QTest::keyClicks(field, "4321");
    // Button 11 starts out dimmed and would ignore the click. Here the value 0 undims the single
    // control listed.
    SetAttributeForCtrls(main_, ATTR_DIMMED, 0, 1, 11);
    settle();
    // The callback of button 11 copies the set point into this global. Starting from 0 makes the
    // 4321 at the end the work of this click.
    input = 0;
    com_enable = 0; // nothing to write to
    QTest::mouseClick(widget<QPushButton>(main_, 11), Qt::LeftButton);
    // The flag is a global shared with the other tests, so it is set back as soon as the click has
    // been handled.
    com_enable = 1;
    EXPECT_EQ(input, 4321);
}

TEST_F(PanelsTest, CloseBoxAndFocusChangesLeaveThePanelsAsTheyAre) {
    QWidget* window = sb::ui::panel_window(main_);
    DisplayPanel(main_);
    DisplayPanel(charts_);
    SetCtrlVal(main_, PANEL_COUNT, "17");
    // The event is sent straight to the window, as the window system would do for the close box.
    // That it is left unaccepted is how Qt learns that the window stays open.
    QCloseEvent close;
    QCoreApplication::sendEvent(window, &close);
    QEvent activate(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window, &activate);
    QEvent deactivate(QEvent::WindowDeactivate);
    QCoreApplication::sendEvent(window, &deactivate);
    settle();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(close.isAccepted());
    char count[512];
    GetCtrlVal(main_, PANEL_COUNT, count);
    // The count is read from the model, which shows that none of the three events reset what the
    // logic had written.
    EXPECT_STREQ(count, "17");
}

TEST_F(PanelsTest, ClearAndPointsPerScreenReachAllThreeCharts) {
    const int charts[] = {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC};
    // No points are shared between the charts: each gets seven of its own, so a chart that was
    // left out would show in the counts.
    for (int chart : charts)
        for (int i = 0; i < 7; ++i)
            PlotStripChartPoint(charts_, chart, i);
    settle();
    for (int chart : charts)
        EXPECT_EQ(widget<sb::ui::StripChart>(charts_, chart)->point_count(), 7u);

    auto* ring = widget<QComboBox>(charts_, 6);
    ASSERT_NE(ring, nullptr);
    // The key goes through the ring as an operator's choice and therefore runs its callback.
    // Setting the value with SetCtrlVal would not, as SettingARingNeverCallsItsCallback shows.
    ring->setFocus();
    QTest::keyClick(ring, Qt::Key_Down); // 100 -> 200, as an operator would
    settle();
    for (int chart : charts)
        EXPECT_EQ(widget<sb::ui::StripChart>(charts_, chart)->points_per_screen(), 200);

    // Control 5 of this panel is the button that clears the charts. One click has to empty all
    // three, and the accessible description has to follow the count.
    QTest::mouseClick(widget<QPushButton>(charts_, 5), Qt::LeftButton);
    settle();
    for (int chart : charts) {
        auto* strip = widget<sb::ui::StripChart>(charts_, chart);
        EXPECT_EQ(strip->point_count(), 0u);
        EXPECT_EQ(strip->accessibleDescription(), "0 points");
    }
}

TEST_F(PanelsTest, PointsPerScreenOutsideTheChartsRangeIsRefused) {
    EXPECT_LT(SetCtrlAttribute(charts_, CHARTS_ADC, ATTR_POINTS_PER_SCREEN, 0), 0);
    EXPECT_LT(SetCtrlAttribute(charts_, CHARTS_ADC, ATTR_POINTS_PER_SCREEN, -5), 0);
    // The same call with a value inside the range succeeds, so the refusals above are due to the
    // numbers. The last call fails because its control is no chart.
    EXPECT_EQ(SetCtrlAttribute(charts_, CHARTS_ADC, ATTR_POINTS_PER_SCREEN, 1000), 0);
    EXPECT_LT(SetCtrlAttribute(main_, PANEL_COUNT, ATTR_POINTS_PER_SCREEN, 100), 0);
}

// Points that arrive faster than the view takes them are dropped from the oldest; the newest
// still sit at their own numbers, where a sweep mark counts them too.
TEST_F(PanelsTest, ChartMemoryStaysBoundedAndPointsKeepTheirNumbersHoweverManyArrive) {
    // Three times what a chart keeps, sent with no settle in between, so the points pile up before
    // the view can take any of them.
    constexpr std::size_t kArrived = 3 * sb::ui::kChartHistory;
    for (std::size_t i = 0; i < kArrived; ++i)
        PlotStripChartPoint(charts_, CHARTS_ADC, static_cast<double>(i));
    MarkStripChartSweepStart(charts_, CHARTS_ADC);
    // Each point's value equals its number, and this one is number kArrived because numbering
    // starts at 0. Its key and its value must therefore agree even though many points before it
    // were dropped.
    PlotStripChartPoint(charts_, CHARTS_ADC, static_cast<double>(kArrived));
    settle();
    auto* strip = widget<sb::ui::StripChart>(charts_, CHARTS_ADC);
    EXPECT_LE(strip->point_count(), sb::ui::kChartHistory);
    EXPECT_GT(strip->point_count(), 0u);
    // The end iterator lies behind the last point, so one step back gives the newest.
    const auto newest = strip->graph(0)->data()->constEnd() - 1;
    EXPECT_EQ(newest->key, static_cast<double>(kArrived));
    EXPECT_EQ(newest->value, static_cast<double>(kArrived)) << "each value at its own number";
    ASSERT_EQ(strip->sweep_mark_count(), 1u);
    for (int i = 0; i < strip->itemCount(); ++i) {
        if (auto* mark = qobject_cast<QCPItemStraightLine*>(strip->item(i))) {
            // The mark was set after point kArrived - 1 and before point kArrived, so it lies
            // halfway between them. Other items on the plot are passed over by the cast.
            EXPECT_EQ(mark->point1->key(), kArrived - 0.5) << "just before the point after it";
        }
    }
}

TEST_F(PanelsTest, WorkerNeitherBlocksNorLosesTheLastValueWhileAModalDialogIsOpen) {
    constexpr int kWrites = 20000;
    std::atomic<bool> worker_done{false};
    std::atomic<bool> done_while_dialog_open{false};
    // Declared out here because it is started inside the handler but joined after the popup has
    // returned.
    std::thread worker;
    // The handler has to be registered before MessagePopup, which does not return until the dialog
    // is closed; the handler runs while the main thread is held inside it.
    sb::test::when_modal_appears([&](QWidget* dialog) {
        worker = std::thread([&] {
            for (int i = 1; i <= kWrites; ++i) {
                SetCtrlVal(main_, PANEL_SETPOINT, i);
                PlotStripChartPoint(charts_, CHARTS_CURRENT, i);
                SetCtrlVal(main_, PANEL_VOLTAGE, i * 0.5);
            }
            worker_done = true;
        });
        // The dialog is left open while the worker makes its 60000 calls. If a call had to wait
        // for the dialog to close, the worker could not finish here.
        sb::test::wait_until([&] { return worker_done.load(); });
        // Recorded before the dialog is accepted, and compared with the very dialog that was
        // announced, so that a worker finishing later does not count.
        done_while_dialog_open = QApplication::activeModalWidget() == dialog;
        static_cast<QMessageBox*>(dialog)->accept();
    });
    MessagePopup("Error", "hold the main thread");
    // After the join no further writes can come, so the values read below are the last ones.
    worker.join();
    EXPECT_TRUE(done_while_dialog_open);
    settle();
    int value = 0;
    GetCtrlVal(main_, PANEL_SETPOINT, &value);
    EXPECT_EQ(value, kWrites);
    EXPECT_EQ(widget<QSpinBox>(main_, PANEL_SETPOINT)->value(), kWrites);
    // The last write was 20000 times 0.5, and the display leaves out the trailing zeros.
    EXPECT_EQ(widget<QLineEdit>(main_, PANEL_VOLTAGE)->text(), "10000 V");
    sb::test::wait_until([&] {
        // Of the 20000 points the chart keeps the newest kChartHistory. The wait gives the view
        // time to take them; the comparison below then reports the actual count if they did not
        // come.
        return widget<sb::ui::StripChart>(charts_, CHARTS_CURRENT)->point_count() ==
               sb::ui::kChartHistory;
    });
    EXPECT_EQ(widget<sb::ui::StripChart>(charts_, CHARTS_CURRENT)->point_count(),
              sb::ui::kChartHistory);
}

TEST_F(PanelsTest, OperationsOnADiscardedPanelFailFromBothThreads) {
    // A third panel is loaded and thrown away, which leaves a handle that was once valid. The two
    // panels of the fixture stay as they are.
    const int extra = LoadPanel(0, SOURCEBENCH_LAYOUT, PANEL);
    ASSERT_GT(extra, 0);
    ASSERT_EQ(DiscardPanel(extra), 0);
    // The calls are joined by &&, so the result is true only if each of them failed, and the first
    // one that succeeds ends the chain. All the value types are tried, as are the calls for
    // attributes, charts and showing the panel.
    auto all_fail = [extra] {
        int v = 0;
        char text[16];
        double d = 0;
        return GetCtrlVal(extra, PANEL_SETPOINT, &v) < 0 &&
               GetCtrlVal(extra, PANEL_COUNT, text) < 0 && GetCtrlVal(extra, PANEL_ADC, &d) < 0 &&
               SetCtrlVal(extra, PANEL_SETPOINT, 1) < 0 &&
               SetCtrlVal(extra, PANEL_COUNT, "1") < 0 && SetCtrlVal(extra, PANEL_ADC, 1.0) < 0 &&
               SetAttributeForCtrls(extra, ATTR_DIMMED, 1, 1, 5) < 0 &&
               PlotStripChartPoint(extra, CHARTS_ADC, 1.0) < 0 &&
               ClearStripChart(extra, CHARTS_ADC) < 0 && DisplayPanel(extra) < 0;
    };
    EXPECT_TRUE(all_fail());
    bool worker_result = false;
    // The thread is joined in the same statement, so its result is complete when it is read on the
    // next line.
    std::thread([&] { worker_result = all_fail(); }).join();
    EXPECT_TRUE(worker_result);
    // Discarding twice is an error too. The lines after it try a handle that was never given out
    // and control IDs that do not exist on a live panel.
    EXPECT_LT(DiscardPanel(extra), 0);
    int v = 0;
    EXPECT_LT(GetCtrlVal(9999, PANEL_SETPOINT, &v), 0);
    EXPECT_LT(GetCtrlVal(main_, 999, &v), 0);
    EXPECT_LT(PlotStripChartPoint(charts_, 999, 1.0), 0);
}

// The file is parsed once for both panels; a panel asked for again is still a fresh one, and
// a file changed on disk is read again instead of handing out what was built from the old one.
TEST_F(PanelsTest, EveryLoadGivesAPanelOfItsOwnFromTheFileAsItIsNow) {
    const int again = LoadPanel(0, SOURCEBENCH_LAYOUT, PANEL);
    ASSERT_GT(again, 0);
    EXPECT_NE(sb::ui::panel_window(again), sb::ui::panel_window(main_));
    EXPECT_NE(sb::ui::control_widget(again, PANEL_SETPOINT),
              sb::ui::control_widget(main_, PANEL_SETPOINT));
    // The value is changed on the new panel alone; if the two shared their model, the first panel
    // would read 7 as well.
    ASSERT_EQ(SetCtrlVal(again, PANEL_SETPOINT, 7), 0);
    settle();
    int v = -1;
    ASSERT_EQ(GetCtrlVal(main_, PANEL_SETPOINT, &v), 0);
    EXPECT_NE(v, 7);
    EXPECT_EQ(DiscardPanel(again), 0);

    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString copy = folder.filePath("panels.uir");
    // The test changes the file, so it works on a copy and the shipped layout remains untouched.
    ASSERT_TRUE(QFile::copy(SOURCEBENCH_LAYOUT, copy));
    const QByteArray path = copy.toLocal8Bit();
    // This load reads the intact copy, so that there is an earlier result which the second load
    // could wrongly use again.
    const int first = LoadPanel(0, path.constData(), PANEL);
    ASSERT_GT(first, 0);
    {
        // The inner block closes the file before the next load, so the new content is on disk by
        // then.
        QFile file(copy);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("<ui version=\"4.0\"><widget class=\"QWidget\"/></ui>\n");
    }
    // The other panel is asked for from the same path. Served from what was read before, it would
    // succeed; the error shows that the new content was read.
    EXPECT_EQ(LoadPanel(0, path.constData(), CHARTS), UI_ERROR_LAYOUT);
    EXPECT_EQ(DiscardPanel(first), 0);
}

TEST_F(PanelsTest, LedTellsScreenReadersItsState) {
    SetCtrlVal(main_, PANEL_RUN_LED, 1);
    settle();
    auto* led = widget<sb::ui::LedIndicator>(main_, PANEL_RUN_LED);
    // The LED is a button class, so its checked state is what Qt's accessibility layer can report
    // for it. Brightness alone would tell a screen reader nothing.
    EXPECT_TRUE(led->isChecked());
    SetCtrlVal(main_, PANEL_RUN_LED, 0);
    settle();
    EXPECT_FALSE(led->isChecked());
}

// A sweep as btn_meas_call leaves it, with the switch on: the sweep group dimmed, Quit too.
void enter_sweep(int main) {
    // Setting the switch with SetCtrlVal runs no callback, so the global that goes with it has to
    // be set by hand.
    autorun = 1;
    SetCtrlVal(main, PANEL_AUTORUN, 1);
    SetAttributeForCtrls(main, ATTR_DIMMED, 1, 4, 11, 4, 3, 2);
    SetCtrlVal(main, PANEL_RUN_LED, 1);
    settle();
}

// Does to a widget what an assistive program would do: finds its accessible interface, makes sure
// that the action is offered by name, and runs it. A failed ASSERT leaves this helper only; the
// caller carries on and its own checks must notice.
void run_accessible_action(QWidget* w, const QString& action) {
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(w);
    ASSERT_NE(accessible, nullptr);
    ASSERT_NE(accessible->actionInterface(), nullptr);
    ASSERT_TRUE(accessible->actionInterface()->actionNames().contains(action));
    accessible->actionInterface()->doAction(action);
}

// The sweep switch off, however it is switched, runs btn_autorun_call: the sweep group is
// usable again. Through the accessibility interface is how screen readers and UI test tools
// switch it.
TEST_F(PanelsTest, TheSweepSwitchCommitsHoweverItIsSwitched) {
    // A name for the trace and the action that turns the switch off. The three are run one after
    // another on the same check box.
    struct Way {
        const char* name;
        std::function<void(QCheckBox*)> switch_off;
    };
    const Way ways[] = {
        {"mouse", [](QCheckBox* box) { QTest::mouseClick(box, Qt::LeftButton); }},
        {"space key",
         [](QCheckBox* box) {
             box->setFocus();
             QTest::keyClick(box, Qt::Key_Space);
         }},
        {"accessible toggle",
         [](QCheckBox* box) {
             run_accessible_action(box, QAccessibleActionInterface::toggleAction());
         }},
    };
    DisplayPanel(main_);
    auto* box = widget<QCheckBox>(main_, PANEL_AUTORUN);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way starts from the same running sweep, because the one before has just ended it.
        enter_sweep(main_);
        ASSERT_TRUE(box->isChecked());
        way.switch_off(box);
        // Quit is dimmed in enter_sweep and is usable again once the callback has run. The wait of
        // up to two seconds allows for the view to follow the model.
        EXPECT_TRUE(
            sb::test::wait_until([&] { return sb::ui::control_widget(main_, 3)->isEnabled(); },
                                 std::chrono::milliseconds(2000)))
            << "Quit stays dimmed";
        // The variables start at the value that would be wrong, so a read that failed could not
        // pass for a 0.
        int led = 1;
        GetCtrlVal(main_, PANEL_RUN_LED, &led);
        EXPECT_EQ(led, 0);
        int sweep_switch = 1;
        GetCtrlVal(main_, PANEL_AUTORUN, &sweep_switch);
        EXPECT_EQ(sweep_switch, 0);
    }
}

TEST_F(PanelsTest, SettingARingNeverCallsItsCallback) {
    auto* chart = widget<sb::ui::StripChart>(charts_, CHARTS_ADC);
    const int before = chart->points_per_screen();
    // The new value has to differ from the chart's present one, or nothing could be concluded: at
    // 500 it becomes 1000, otherwise 500.
    const int other = before == 500 ? 1000 : 500;
    ASSERT_EQ(SetCtrlVal(charts_, 6, other), 0);
    settle();
    EXPECT_EQ(widget<QComboBox>(charts_, 6)->currentData().toInt(), other);
    // The ring's callback would have handed its value to the chart. The chart keeping its old
    // number while the ring shows the new one proves that it did not run.
    EXPECT_EQ(chart->points_per_screen(), before);
}

// The logic has dimmed the control, the view has not repainted yet, the operator clicks.
TEST_F(PanelsTest, ACommitForAControlTheModelHasDimmedIsRefused) {
    SetCtrlVal(main_, PANEL_SETPOINT, 77);
    // The button is first made usable and the view brought up to date, so that the click below
    // meets a widget that is still enabled.
    SetAttributeForCtrls(main_, ATTR_DIMMED, 0, 1, 11);
    settle();
    com_enable = 0; // nothing to write to
    input = 0;
    // Dimmed in the model with no settle after it: the widget does not know yet. The next line
    // makes sure of that, since a disabled widget would ignore the click by itself.
    SetAttributeForCtrls(main_, ATTR_DIMMED, 1, 1, 11);
    ASSERT_TRUE(sb::ui::control_widget(main_, 11)->isEnabled()) << "the view is not behind";
    QTest::mouseClick(widget<QPushButton>(main_, 11), Qt::LeftButton);
    com_enable = 1;
    // The set point is 77, so input would have become 77 had the callback run.
    EXPECT_EQ(input, 0) << "btn_write_call ran";

    // A switch dimmed the same way keeps the model's value, and the view shows it again.
    SetCtrlVal(main_, PANEL_AUTORUN, 0);
    settle();
    SetAttributeForCtrls(main_, ATTR_DIMMED, 1, 1, PANEL_AUTORUN);
    auto* box = widget<QCheckBox>(main_, PANEL_AUTORUN);
    ASSERT_TRUE(box->isEnabled());
    // The widget is now checked while the model still holds 0. The refused change must not reach
    // the model, and the next settle has to bring the widget back in line.
    box->toggle();
    int sweep_switch = 1;
    GetCtrlVal(main_, PANEL_AUTORUN, &sweep_switch);
    EXPECT_EQ(sweep_switch, 0);
    settle();
    EXPECT_FALSE(box->isChecked());
    // The dimming that was outstanding reaches the widget in the same settle as the corrected
    // value.
    EXPECT_FALSE(box->isEnabled());
    SetAttributeForCtrls(main_, ATTR_DIMMED, 0, 1, PANEL_AUTORUN);
}

// What an operator does to one chart's view with the mouse.
void drag(sb::ui::StripChart* chart, QPoint by) {
    // Starting at the centre of the plot area keeps the press on the plot and off the axes. Press,
    // move and release are sent directly to the chart, so all three are handled before the
    // function returns.
    const QPoint from = chart->axisRect()->rect().center();
    QMouseEvent press(QEvent::MouseButtonPress, from, chart->mapToGlobal(from), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chart, &press);
    // A move is caused by no button, so the first of the two is NoButton; the second says that the
    // left one is still held, which makes it a drag.
    QMouseEvent move(QEvent::MouseMove, from + by, chart->mapToGlobal(from + by), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chart, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, from + by, chart->mapToGlobal(from + by),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chart, &release);
}

void click_on(sb::ui::StripChart* chart) {
    // A drag over no distance still sends a move event, so a chart that took any move for a pan
    // would be caught by it.
    drag(chart, QPoint(0, 0));
}

void wheel(sb::ui::StripChart* chart) {
    const QPointF at = chart->axisRect()->rect().center();
    // An angle of 120 is one notch of an ordinary wheel, which Qt counts in eighths of a degree.
    QWheelEvent turn(at, chart->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton,
                     Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(chart, &turn);
}

void double_click(sb::ui::StripChart* chart) {
    QTest::mouseDClick(chart, Qt::LeftButton, Qt::NoModifier, chart->axisRect()->rect().center());
}

// Gives each test the charts window on screen and an ADC chart with 300 points, enough for the
// view to have scrolled. The helpers read the view after its repaint.
class ChartFollowTest : public PanelsTest {
  public:
    void SetUp() override {
        PanelsTest::SetUp();
        DisplayPanel(charts_);
        chart_ = widget<sb::ui::StripChart>(charts_, CHARTS_ADC);
        plot(300);
    }
    // The values repeat from 0 to 6, so the trace is never flat; the tests look at the horizontal
    // range, which depends on the number of points.
    void plot(int count) {
        for (int i = 0; i < count; ++i)
            PlotStripChartPoint(charts_, CHARTS_ADC, i % 7);
        settle();
    }
    // The right end of the chart's view, once its repaint has run.
    double right_end() {
        // The range moves with the chart's delayed repaint, so reading it straight after plotting
        // could give the old end.
        QTest::qWait(60);
        settle();
        return chart_->xAxis->range().upper;
    }
    // The text for screen readers and the chart's own state must agree, so a chart that stopped
    // following without saying so does not count as paused.
    bool shows_paused() const {
        return chart_->accessibleDescription().contains("paused") && !chart_->following();
    }
    sb::ui::StripChart* chart_ = nullptr;
};

TEST_F(ChartFollowTest, AClickAloneLeavesTheChartFollowing) {
    click_on(chart_);
    EXPECT_TRUE(chart_->following());
    const double before = right_end();
    plot(50);
    // One unit on the axis is one point, so 50 more points move the right end by exactly 50 as
    // long as the chart follows.
    EXPECT_EQ(right_end(), before + 50);
}

TEST_F(ChartFollowTest, PanOrZoomShowsPausedUntilDoubleClickClearOrANewSweep) {
    // A way by which a paused chart begins to follow again. Each is tried after a pan and after a
    // zoom, which makes six rounds.
    struct Return {
        const char* name;
        std::function<void(ChartFollowTest&)> act;
    };
    const Return returns[] = {
        {"double-click", [](ChartFollowTest& t) { double_click(t.chart_); }},
        {"Clear charts",
         [](ChartFollowTest& t) {
             QTest::mouseClick(widget<QPushButton>(t.charts_, 5), Qt::LeftButton);
         }},
        {"new sweep",
         [](ChartFollowTest&) {
             // The sweep switch is set in the model and the callback is called directly with a
             // commit event, as a click on the button with ID 2 would do.
             SetCtrlVal(mainPanel, PANEL_AUTORUN, 1);
             btn_meas_call(mainPanel, 2, EVENT_COMMIT, nullptr, 0, 0);
         }},
    };
    const std::function<void(sb::ui::StripChart*)> takes[] = {
        [](sb::ui::StripChart* c) { drag(c, QPoint(60, 0)); },
        [](sb::ui::StripChart* c) { wheel(c); },
    };
    for (const Return& back : returns) {
        for (const auto& take : takes) {
            SCOPED_TRACE(back.name);
            // The chart may have just been cleared by the round before, so points are added until
            // the view has something to scroll over.
            plot(150);
            const double before = right_end();
            take(chart_);
            settle();
            ASSERT_TRUE(shows_paused());
            const double held = right_end();
            // Without this check the comparison after the next points could pass for a view that
            // had never been moved by the operator.
            EXPECT_NE(held, before);
            plot(40);
            EXPECT_EQ(right_end(), held) << "a paused chart keeps the operator's view";

            back.act(*this);
            settle();
            EXPECT_TRUE(chart_->following());
            EXPECT_FALSE(chart_->accessibleDescription().contains("paused"));
            plot(200);
            // The right end is the number of points, but no less than one full screen. After a
            // clear, for example, 200 points at 100 per screen give 200, while 50 points would
            // give 100.
            EXPECT_EQ(right_end(), std::max<double>(static_cast<double>(chart_->point_count()),
                                                    chart_->points_per_screen()));
        }
    }
}

// Texts cut to a buffer end on a character boundary, whatever the characters' widths.
TEST_F(PanelsTest, TextCutToABufferNeverEndsInHalfACharacter) {
    // The texts hold characters of one, two, three and four bytes in UTF-8, so a cut can fall at
    // each possible place inside a character.
    const char* const texts[] = {"plain ascii text", "\xc3\xa9t\xc3\xa9 \xc3\xa0 Z\xc3\xbcrich",
                                 "\xe2\x82\xac 12 \xe2\x82\xac",
                                 "\xf0\x9f\x94\x8c\xf0\x9f\x94\x8b ok"};
    for (const char* text : texts) {
        const std::string whole = text;
        SetCtrlVal(main_, PANEL_RESPONSE, text);
        // The sizes go from 1, where just the terminating zero fits, up to the length plus one,
        // where nothing has to be cut.
        for (std::size_t size = 1; size <= whole.size() + 1; ++size) {
            SCOPED_TRACE(whole + " in " + std::to_string(size) + " bytes");
            char buffer[64];
            ASSERT_EQ(GetCtrlVal(main_, PANEL_RESPONSE, buffer, size), 0);
            const std::string got = buffer;
            EXPECT_EQ(whole.compare(0, got.size(), got), 0) << "a prefix";
            // Half a character would become a replacement character when decoded, and encoding
            // that again gives other bytes, so the comparison fails.
            EXPECT_EQ(QString::fromUtf8(got.c_str()).toUtf8().toStdString(), got)
                << "whole characters only";
            // size - 1 bytes are available, and at most three may be given up for a character that
            // did not fit. With the euro sign first and a size of 3, two bytes are free and none
            // is used: 0 + 4 is greater than 2.
            EXPECT_GT(got.size() + 4, size - 1) << "no more cut than one character";
        }
    }
}

} // namespace

namespace {

// The number of digits counts significant ones, not decimals.
struct ShownNumber {
    double value;
    int digits;
    const char* unit;
    const char* shown;
};

TEST(NumberWithUnit, ShowsSignificantDigitsAndTheUnitAndADashForAMissingReading) {
    // At seven digits 2.00000005309 rounds to 2 and its zeros are dropped. 104858 / 52428.8 is
    // 2.0000076, which six digits show as 2.00001. Without a unit there is no trailing space, and
    // for a missing reading the dash stands alone.
    const ShownNumber cases[] = {
        {2.00000005309, 7, "V", "2 V"},
        {-0.00123456789, 7, "V", "-0.001234568 V"},
        {9.9e37, 7, "V", "9.9e+37 V"},
        {104858 / 52428.8, 6, "V", "2.00001 V"},
        {0.749980979599, 12, "", "0.749980979599"},
        {std::nan(""), 7, "V", "\u2014"},
    };
    for (const ShownNumber& c : cases)
        EXPECT_EQ(sb::ui::number_with_unit(c.value, c.digits, c.unit).toStdString(), c.shown)
            << c.value;
}

} // namespace

TEST_F(PanelsTest, ReadingsShowTheirUnitAndCountsShowTheirVoltsWhoeverSetsThem) {
    SetCtrlVal(main_, PANEL_VOLTAGE, 2.00000005309);
    SetCtrlVal(main_, PANEL_CURRENT, 0.00075);
    settle();
    EXPECT_EQ(widget<QLineEdit>(main_, PANEL_VOLTAGE)->text(), "2 V");
    EXPECT_EQ(widget<QLineEdit>(main_, PANEL_CURRENT)->text(), "0.00075 V");
    double value = 0;
    GetCtrlVal(main_, PANEL_VOLTAGE, &value);
    // The comparison is exact on purpose: the model must hand back the number that was set and not
    // the one parsed from the rounded text.
    EXPECT_EQ(value, 2.00000005309) << "the display rounds, the value does not";

    QWidget* window = sb::ui::panel_window(main_);
    // The label beside a count field is found by the field's name with _VOLTS added.
    const auto volts_of = [&](const char* field) {
        return window->findChild<QLabel*>(QString(field) + "_VOLTS")->text().toStdString();
    };
    SetCtrlVal(main_, PANEL_SETPOINT, 262144);
    SetCtrlVal(main_, PANEL_STEP, -26214);
    settle();
    // The scale is 52428.8 counts to the volt: 262144 counts are 5 V, and -26214 counts are
    // -0.49999237, shown with six digits as -0.499992.
    EXPECT_EQ(volts_of("PANEL_SETPOINT"), "5 V");
    EXPECT_EQ(volts_of("PANEL_STEP"), "-0.499992 V");
    auto* final_field = widget<QSpinBox>(main_, PANEL_FINAL);
    final_field->setFocus();
    final_field->selectAll();
    // The number is typed this time, not set by the program. 52430 counts are 1.0000229 V, and the
    // label must show it just the same.
    QTest::keyClicks(final_field, "52430");
    settle();
    EXPECT_EQ(volts_of("PANEL_FINAL"), "1.00002 V");
    EXPECT_EQ(volts_of("PANEL_START"), "0 V");
}

TEST_F(PanelsTest, ATextBoxAddsEachTextAndDropsItsOldestWholeLinesPastItsLimit) {
    SetCtrlVal(main_, PANEL_TRANSCRIPT, "one\n");
    SetCtrlVal(main_, PANEL_TRANSCRIPT, "two\n");
    settle();
    EXPECT_EQ(widget<QPlainTextEdit>(main_, PANEL_TRANSCRIPT)->toPlainText(), "one\ntwo\n");
    const std::string line(99, 'x');
    // Each line is 100 bytes with its newline, so this is about ten lines more than fit, and the
    // box has to drop some from its start.
    for (std::size_t i = 0; i < sb::ui::kTextBoxLimit / 100 + 10; ++i)
        SetCtrlVal(main_, PANEL_TRANSCRIPT, (line + "\n").c_str());
    // One byte more than the limit leaves room for the terminating zero, so nothing is cut by the
    // buffer and the length measured is the box's own.
    std::string kept(sb::ui::kTextBoxLimit + 1, '\0');
    GetCtrlVal(main_, PANEL_TRANSCRIPT, kept.data(), kept.size());
    kept.resize(std::strlen(kept.c_str()));
    EXPECT_LE(kept.size(), sb::ui::kTextBoxLimit);
    // The text kept starts with a complete line. A box cut to the exact byte would in general
    // start with the rest of one.
    EXPECT_EQ(kept.substr(0, 100), line + "\n") << "cut inside a line";

    // The response field and the status bar show just the last text.
    SetCtrlVal(main_, PANEL_RESPONSE, "a\nb\n");
    SetCtrlVal(main_, PANEL_RESPONSE, "c\nd\n");
    SetCtrlVal(main_, PANEL_STATUS_BAR, "last event");
    settle();
    // The second text has replaced the first here, where the transcript above would have kept
    // both.
    EXPECT_EQ(widget<QPlainTextEdit>(main_, PANEL_RESPONSE)->toPlainText(), "c\nd\n");
    EXPECT_EQ(widget<QStatusBar>(main_, PANEL_STATUS_BAR)->currentMessage(), "last event");
}

// The letter after a single '&' ("&&" is a literal ampersand), lower case; null when none.
QChar mnemonic_letter(const QString& text) {
    // The search goes on two places further, past both characters of a pair. In "A && &B" the
    // first hit is followed by another ampersand, the search resumes behind it, and the result is
    // b. An ampersand at the very end has no letter and ends the loop.
    for (qsizetype at = text.indexOf('&'); at >= 0 && at + 1 < text.size();
         at = text.indexOf('&', at + 2)) {
        if (text.at(at + 1) != '&')
            return text.at(at + 1).toLower();
    }
    return {};
}

// Every text that carries an Alt key in one window of the layout file: button texts, group
// titles and the texts of labels that hand the focus to a buddy, as the file writes them.
std::map<QString, std::vector<QString>> layout_file_mnemonic_texts() {
    QFile file(SOURCEBENCH_LAYOUT);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    const QString xml = QString::fromUtf8(file.readAll());
    std::map<QString, std::vector<QString>> by_window;
    // A window is a widget with a windowTitle; the texts that follow it are its own.
    QString window;
    // Either the first group holds a window title or the second holds a text with an ampersand,
    // never both. Matches come in file order, so a title always applies to the texts after it.
    const QRegularExpression token(
        R"re(<property name="windowTitle">\s*<string>([^<]*)</string>|)re"
        R"re(<property name="(?:text|title)">\s*<string>([^<]*&amp;[^<]*)</string>)re");
    for (auto match = token.globalMatch(xml); match.hasNext();) {
        const auto found = match.next();
        // A title opens a new window; otherwise the text goes to the window named last. The file
        // is read as plain characters, so the escaped ampersand is turned back before the letter
        // is looked for.
        if (!found.captured(1).isEmpty())
            window = found.captured(1);
        else
            by_window[window].push_back(found.captured(2).replace("&amp;", "&"));
    }
    return by_window;
}

TEST_F(PanelsTest, NoTwoTextsOfOneWindowInTheLayoutFileShareAnAltKey) {
    const auto by_window = layout_file_mnemonic_texts();
    ASSERT_EQ(by_window.size(), 2u) << "the two panels' titles were not found";
    for (const auto& [window, texts] : by_window) {
        // A new map for each window, because an Alt key works in the active window and both
        // windows may use the same letter.
        std::map<QChar, QString> taken;
        for (const QString& text : texts) {
            const QChar key = mnemonic_letter(text);
            if (key.isNull())
                continue;
            EXPECT_FALSE(taken.count(key)) << window.toStdString() << ": " << text.toStdString()
                                           << " and " << taken[key].toStdString();
            taken[key] = text;
        }
    }
}

// What takes an Alt key in a built window: buttons, group titles and labels with a buddy.
std::vector<std::pair<QWidget*, QString>> mnemonic_holders(QWidget* window) {
    // Buttons and groups are listed even if their text has no letter, so that the caller can
    // report them. A label without a letter is left out, since it need not have one.
    std::vector<std::pair<QWidget*, QString>> holders;
    for (QAbstractButton* button : window->findChildren<QAbstractButton*>())
        // The lamp takes no focus; the arrow at a field's end is opened from its field by
        // Alt+Down (FindTest).
        if (!qobject_cast<sb::ui::LedIndicator*>(button) &&
            !qobject_cast<QLineEdit*>(button->parentWidget()))
            holders.emplace_back(button, button->text());
    for (QGroupBox* group : window->findChildren<QGroupBox*>())
        if (group->objectName() != "readings_group") // nothing in it takes the focus
            holders.emplace_back(group, group->title());
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->buddy() != nullptr && !mnemonic_letter(label->text()).isNull())
            holders.emplace_back(label, label->text());
    return holders;
}

TEST_F(PanelsTest, EveryButtonAndGroupHasAnAltKeyOfItsOwnInItsWindow) {
    for (int panel : {main_, charts_}) {
        QWidget* window = sb::ui::panel_window(panel);
        std::map<QChar, QString> taken;
        for (const auto& [holder, text] : mnemonic_holders(window)) {
            const QChar key = mnemonic_letter(text);
            EXPECT_FALSE(key.isNull()) << text.toStdString() << " has no Alt key";
            // Without this, two texts that have no letter would also be reported as sharing one.
            if (key.isNull())
                continue;
            EXPECT_FALSE(taken.count(key))
                << text.toStdString() << " and " << taken[key].toStdString();
            taken[key] = text;
        }
    }
}

// Takes the Alt-key events Qt's shortcut map hands to one control, and keeps them from acting
// (a pressed button would run its callback).
class ShortcutCatcher : public QObject {
  public:
    // How many shortcut events arrived, and below it how many of those Qt marked as claimed by
    // more than one widget.
    int delivered = 0;
    int ambiguous = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        // Everything but shortcut events passes on to the control untouched. Returning true for
        // those ends their delivery here.
        if (event->type() != QEvent::Shortcut)
            return false;
        ++delivered;
        if (static_cast<QShortcutEvent*>(event)->isAmbiguous())
            ++ambiguous;
        return true;
    }
};

TEST_F(PanelsTest, EachAltKeyReachesItsOwnControlAloneThroughTheShortcutMap) {
    for (int panel : {main_, charts_}) {
        QWidget* window = sb::ui::panel_window(panel);
        window->show();
        window->activateWindow();
        // Qt hands a window's shortcuts out while the window is active, so a key pressed before
        // that would reach nobody.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        for (const auto& [holder, text] : mnemonic_holders(window)) {
            const QChar key = mnemonic_letter(text);
            // A disabled control receives no shortcut, and dimmed ones are normal before a
            // connection is open.
            if (key.isNull() || !holder->isEnabled())
                continue;
            // A new catcher for each holder, installed for the one key press, so its counts start
            // at 0 and belong to this key alone.
            ShortcutCatcher catcher;
            holder->installEventFilter(&catcher);
            QTest::keyClick(window, key.toLatin1(), Qt::AltModifier);
            holder->removeEventFilter(&catcher);
            // Shared by two controls, the key only moves the focus between them.
            EXPECT_EQ(catcher.delivered, 1)
                << "Alt+" << key.toLatin1() << " missed " << text.toStdString();
            EXPECT_EQ(catcher.ambiguous, 0) << "Alt+" << key.toLatin1() << " is shared by "
                                            << text.toStdString() << " and another control";
        }
        // Hidden again so that the other panel can become the active window in its turn.
        window->hide();
    }
}

TEST_F(PanelsTest, ChartsHaveTitlesAndSaveEveryChartAsOneCsvWithUnitsAndTheExtension) {
    for (int chart : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC}) {
        // The title is expected in the top left cell of the plot's layout; a different element
        // there makes the cast give null.
        auto* title = qobject_cast<QCPTextElement*>(
            widget<sb::ui::StripChart>(charts_, chart)->plotLayout()->element(0, 0));
        ASSERT_NE(title, nullptr) << chart;
        EXPECT_FALSE(title->text().isEmpty()) << chart;
    }
    // Two points for each chart, different in every cell, so that a swapped column or row in the
    // saved table would show. One voltage is missing.
    for (double v : {1.5, 2.5})
        PlotStripChartPoint(charts_, CHARTS_CURRENT, v);
    PlotStripChartPoint(charts_, CHARTS_VOLTAGE, 10.0);
    PlotStripChartPoint(charts_, CHARTS_VOLTAGE, std::nan(""));
    PlotStripChartPoint(charts_, CHARTS_ADC, 3.0);
    PlotStripChartPoint(charts_, CHARTS_ADC, 4.0);
    settle();
    auto* chart = widget<sb::ui::StripChart>(charts_, CHARTS_VOLTAGE);
    const auto charts = sb::ui::sibling_charts(chart);
    // Asking one chart gives all three, itself included, with the current chart first. This order
    // decides the order of the columns.
    ASSERT_EQ(charts.size(), 3u);
    EXPECT_EQ(charts[0], widget<sb::ui::StripChart>(charts_, CHARTS_CURRENT));
    QTemporaryDir dir;
    const QString path = dir.filePath("points");
    ASSERT_TRUE(sb::ui::save_charts_csv(path, {charts.begin(), charts.end()}));
    // The name was given without an extension, so the file is looked for with the one that saving
    // must have added.
    QFile file(path + ".csv");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << "no .csv added";
    EXPECT_EQ(QString(file.readAll()).toStdString(),
              "point,Ammeter (mV),Voltmeter (mV),ADC (V x 400)\n0,1.5,10,3\n1,2.5,nan,4\n");
    // An extension in capitals is still the right one: the name has to stay as it was typed,
    // without a second extension behind it.
    ASSERT_TRUE(sb::ui::save_charts_csv(dir.filePath("named.CSV"), {charts.begin(), charts.end()}));
    EXPECT_TRUE(QFile::exists(dir.filePath("named.CSV")));
    EXPECT_FALSE(QFile::exists(dir.filePath("named.CSV.csv")));
    DisplayPanel(charts_);
    ASSERT_TRUE(sb::ui::save_charts_png(dir.filePath("charts"), charts));
    // The picture shows the traces, not only a white page: the charts paint themselves, and
    // the file must get what the window gets.
    const QImage picture(dir.filePath("charts.png"));
    ASSERT_FALSE(picture.isNull());
    // The traces are blue and nothing else in a chart is (antialiasing blends their edges).
    const auto bluish = [](QColor c) {
        // The margins leave out white, grey and black, whose channels are equal, while a trace
        // pixel mixed with the background still passes.
        return c.blue() > c.red() + 60 && c.blue() > c.green() + 40;
    };
    int charts_height = 0;
    for (const sb::ui::StripChart* shown : charts)
        charts_height += shown->height();
    // The charts stand below one another at their own heights, so what remains of the picture's
    // height is the heading.
    const int heading = picture.height() - charts_height;
    EXPECT_GT(heading, 20) << "a heading above the charts";
    int trace_pixels = 0;
    for (int y = heading; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
            trace_pixels += bluish(picture.pixelColor(x, y));
    EXPECT_GT(trace_pixels, 20) << "no trace in the saved picture";
    // The heading holds the title, the time and a legend entry in each trace's colour.
    int heading_text = 0;
    int legend_samples = 0;
    for (int y = 0; y < heading; ++y)
        for (int x = 0; x < picture.width(); ++x) {
            // Dark pixels stand for letters. Blue samples are counted separately by the same rule
            // as the traces.
            heading_text += picture.pixelColor(x, y).lightness() < 80;
            legend_samples += bluish(picture.pixelColor(x, y));
        }
    EXPECT_GT(heading_text, 100) << "no text in the heading";
    EXPECT_GT(legend_samples, 3 * 20) << "a sample line per chart";
    EXPECT_EQ(picture.text("Title").toStdString(), "SourceBench charts");
    // The first 19 characters are the date and the time without an offset; the check below then
    // looks for the offset at the very end, such as +02:00.
    EXPECT_TRUE(QDateTime::fromString(picture.text("Creation Time").left(19), "yyyy-MM-dd HH:mm:ss")
                    .isValid())
        << picture.text("Creation Time").toStdString();
    EXPECT_TRUE(std::regex_search(picture.text("Creation Time").toStdString(),
                                  std::regex(R"([+-]\d\d:\d\d$)")))
        << "local time with its offset";
    EXPECT_EQ(picture.text("Description").toStdString(),
              "Ammeter reading: Ammeter (mV); Voltmeter reading: Voltmeter (mV); Board ADC: ADC "
              "(V x 400)");
}

TEST_F(PanelsTest, TheChartButtonsFollowAndFitEveryChart) {
    DisplayPanel(charts_);
    for (int i = 0; i < 10; ++i)
        PlotStripChartPoint(charts_, CHARTS_ADC, 100.0 * i);
    settle();
    auto* chart = widget<sb::ui::StripChart>(charts_, CHARTS_ADC);
    chart->set_following(false); // as after the operator panned it
    QTest::mouseClick(widget<QPushButton>(charts_, CHARTS_FOLLOW), Qt::LeftButton);
    settle();
    EXPECT_TRUE(chart->following());
    // A range that shows almost none of the points, so that the fit has something to change.
    chart->yAxis->setRange(0, 1);
    QTest::mouseClick(widget<QPushButton>(charts_, CHARTS_FIT), Qt::LeftButton);
    // The values run from 0 to 900. A tenth of that span is 90, added at both ends, which gives
    // -90 to 990.
    EXPECT_DOUBLE_EQ(chart->yAxis->range().lower, -90.0) << "a tenth of the span as headroom";
    EXPECT_DOUBLE_EQ(chart->yAxis->range().upper, 990.0);

    // A flat trace is not hidden on the plot's border.
    ClearStripChart(charts_, CHARTS_VOLTAGE);
    for (int i = 0; i < 10; ++i)
        PlotStripChartPoint(charts_, CHARTS_VOLTAGE, 5.0);
    settle();
    auto* flat = widget<sb::ui::StripChart>(charts_, CHARTS_VOLTAGE);
    QTest::mouseClick(widget<QPushButton>(charts_, CHARTS_FIT), Qt::LeftButton);
    // Equal values have a span of 0, and a tenth of it is no headroom at all. The fit needs
    // another rule for that case, so the line's distance from both borders is checked in pixels.
    const QRect plot = flat->axisRect()->rect();
    const double at = flat->yAxis->coordToPixel(5.0);
    EXPECT_GT(at, plot.top() + 4);
    EXPECT_LT(at, plot.bottom() - 4);
}

TEST_F(PanelsTest, AnXYChartFitsItsPointsUntilPannedAndFollowsAgainOnADoubleClick) {
    DisplayPanel(charts_);
    auto* chart = widget<sb::ui::XYChart>(charts_, CHARTS_XY_IV);
    // Waits for the delayed replot and then asks for a view strictly wider than the points on both
    // sides. The exact headroom is left open.
    const auto fitted = [&](double lower, double upper) {
        QTest::qWait(60);
        settle();
        EXPECT_LT(chart->xAxis->range().lower, lower) << "headroom";
        EXPECT_GT(chart->xAxis->range().upper, upper) << "headroom";
    };
    EXPECT_EQ(StartXYTrace(charts_, CHARTS_XY_IV, "#1 12:00:00: 0 to 9 by 1"), 0);
    for (int i = 0; i < 10; ++i)
        PlotXYPoint(charts_, CHARTS_XY_IV, 0.5 * i, 0.001 * i);
    // The ten x values run from 0 to 0.5 times 9, which is 4.5.
    fitted(0.0, 4.5);
    EXPECT_TRUE(chart->legend->visible());
    EXPECT_EQ(chart->legend->itemCount(), 1);

    // The same press, move and release as in drag, which takes a strip chart and so cannot be used
    // for this class.
    QMouseEvent press(QEvent::MouseButtonPress, chart->axisRect()->rect().center(),
                      chart->mapToGlobal(chart->axisRect()->rect().center()), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chart, &press);
    const QPoint to = chart->axisRect()->rect().center() + QPoint(40, 0);
    QMouseEvent move(QEvent::MouseMove, to, chart->mapToGlobal(to), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(chart, &move);
    QMouseEvent release(QEvent::MouseButtonRelease, to, chart->mapToGlobal(to), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(chart, &release);
    ASSERT_FALSE(chart->following());
    const QCPRange held = chart->xAxis->range();
    // This point lies far outside the held view. A chart that still fitted itself would have to
    // move to show it.
    PlotXYPoint(charts_, CHARTS_XY_IV, 20.0, 1.0);
    QTest::qWait(60);
    settle();
    EXPECT_EQ(chart->xAxis->range(), held) << "a panned chart keeps the operator's view";
    QTest::mouseDClick(chart, Qt::LeftButton, Qt::NoModifier, chart->axisRect()->rect().center());
    EXPECT_TRUE(chart->following());
    // The point that arrived while the chart was held is taken into the view as well, once it
    // follows again.
    fitted(0.0, 20.0);

    QTemporaryDir dir;
    ASSERT_TRUE(sb::ui::save_xy_chart_png(dir.filePath("iv"), chart));
    const QImage picture(dir.filePath("iv.png"));
    ASSERT_FALSE(picture.isNull());
    EXPECT_GT(picture.height(), chart->height()) << "a heading above the chart";
    // The description names the trace as it was given to StartXYTrace, so a picture can be traced
    // back to its sweep.
    EXPECT_EQ(picture.text("Description").toStdString(), "#1 12:00:00: 0 to 9 by 1");
    // Clearing works on this kind of chart too, and leaves nothing behind in it for whatever uses
    // the panel next.
    ClearStripChart(charts_, CHARTS_XY_IV);
    settle();
}

// Fitting the view to the points asks for a replot; the replot fitting the view must not ask
// for another, or every X-Y chart repaints 25 times a second with nothing new.
TEST_F(PanelsTest, AnXYChartStopsReplottingOnceItShowsItsPoints) {
    DisplayPanel(charts_);
    auto* chart = widget<sb::ui::XYChart>(charts_, CHARTS_XY_IV);
    EXPECT_EQ(StartXYTrace(charts_, CHARTS_XY_IV, "#1 12:00:00: 0 to 4 by 1"), 0);
    for (int i = 0; i < 5; ++i)
        PlotXYPoint(charts_, CHARTS_XY_IV, 0.5 * i, 0.001 * i);
    int replots = 0;
    // afterReplot is emitted once for each whole replot, which makes the count independent of how
    // the window is repainted.
    QObject::connect(chart, &QCustomPlot::afterReplot, chart, [&replots] { ++replots; });
    // The window's own first show and resize settle meanwhile.
    QTest::qWait(500);
    settle();
    EXPECT_GE(replots, 1) << "the new points are shown";
    EXPECT_GT(chart->xAxis->range().upper, 2.0);
    // Counted anew from a settled state. At 25 a second a chart that kept asking for replots would
    // make about twelve in this half second.
    replots = 0;
    QTest::qWait(500);
    EXPECT_EQ(replots, 0) << "nothing new, nothing replotted";
    ClearStripChart(charts_, CHARTS_XY_IV);
    settle();
}

// A hidden chart takes its points without replotting, and shows them all when it is shown.
TEST_F(PanelsTest, AHiddenXYChartReplotsWhenShownAndNotBefore) {
    DisplayPanel(charts_);
    auto* chart = widget<sb::ui::XYChart>(charts_, CHARTS_XY_IV);
    EXPECT_EQ(StartXYTrace(charts_, CHARTS_XY_IV, "#1 12:00:00: 0 to 4 by 1"), 0);
    PlotXYPoint(charts_, CHARTS_XY_IV, 0.0, 0.0);
    // The first point and the window's own showing are drawn before counting starts, so they
    // cannot be taken for work done while hidden.
    QTest::qWait(100);
    settle();
    int replots = 0;
    QObject::connect(chart, &QCustomPlot::afterReplot, chart, [&replots] { ++replots; });
    sb::ui::panel_window(charts_)->hide();
    // The point goes to the chart while its window is hidden. It must be stored, as the range at
    // the end shows, but cause no replot in the 100 ms that follow.
    PlotXYPoint(charts_, CHARTS_XY_IV, 7.0, 3.0);
    QTest::qWait(100);
    settle();
    EXPECT_EQ(replots, 0) << "nothing is drawn for a hidden window";
    DisplayPanel(charts_);
    QTest::qWait(100);
    settle();
    EXPECT_GE(replots, 1);
    EXPECT_GT(chart->xAxis->range().upper, 7.0) << "the point that came while hidden is in view";
    ClearStripChart(charts_, CHARTS_XY_IV);
    settle();
}

// A point inside the fitted view redraws the traces alone, and shows; one outside it moves the
// view and replots the whole chart.
TEST_F(PanelsTest, AnXYPointInsideTheViewIsDrawnWithoutAWholeReplot) {
    DisplayPanel(charts_);
    auto* chart = widget<sb::ui::XYChart>(charts_, CHARTS_XY_IV);
    EXPECT_EQ(StartXYTrace(charts_, CHARTS_XY_IV, "#1 12:00:00: 0 to 4 by 1"), 0);
    // These two points fix the fitted view from 0 to 4 in both directions, so the point at 3, 1
    // further down falls inside it.
    PlotXYPoint(charts_, CHARTS_XY_IV, 0.0, 0.0);
    PlotXYPoint(charts_, CHARTS_XY_IV, 4.0, 4.0);
    int replots = 0;
    QObject::connect(chart, &QCustomPlot::afterReplot, chart, [&replots] { ++replots; });
    QTest::qWait(500);
    settle();
    ASSERT_GE(replots, 1);
    // The colour is taken before the point exists, at the place where it will appear. The trace so
    // far has its points at 0, 0 and 4, 4, and neither is near.
    const QRgb background = chart->grab().toImage().pixel(chart->xAxis->coordToPixel(3.0),
                                                          chart->yAxis->coordToPixel(1.0));

    replots = 0;
    PlotXYPoint(charts_, CHARTS_XY_IV, 3.0, 1.0);
    QTest::qWait(100);
    settle();
    EXPECT_EQ(replots, 0) << "only the traces are redrawn";
    const QRgb dot = chart->grab().toImage().pixel(chart->xAxis->coordToPixel(3.0),
                                                   chart->yAxis->coordToPixel(1.0));
    EXPECT_NE(dot, background) << "the new point shows";

    // A chart that has been quiet for longer than its replot interval shows a point in the
    // turn of the event loop that brings it, without a timer's wake-up of its own.
    PlotXYPoint(charts_, CHARTS_XY_IV, 9.0, 1.0);
    settle();
    EXPECT_GE(replots, 1) << "the view moved, at once";
    EXPECT_GT(chart->xAxis->range().upper, 9.0);
    ClearStripChart(charts_, CHARTS_XY_IV);
    settle();
}

// Each dot is stamped from a picture of the disc the chart would otherwise draw: the stamp must
// look like that disc, where the point is, in its trace's colour (an older trace's paler).
TEST_F(PanelsTest, AnXYChartsStampedDotsLookLikeTheDiscsTheyStandFor) {
    DisplayPanel(charts_);
    auto* chart = widget<sb::ui::XYChart>(charts_, CHARTS_XY_IV);
    // Two traces: the older one has three points and the newer one two. All are far enough apart
    // that their dots do not touch.
    const std::vector<std::vector<QPointF>> traces = {{{1, 1}, {2, 3}, {3, 2}}, {{4, 1}, {5, 3}}};
    for (const auto& points : traces) {
        StartXYTrace(charts_, CHARTS_XY_IV, "a sweep");
        for (const QPointF& p : points)
            PlotXYPoint(charts_, CHARTS_XY_IV, p.x(), p.y());
    }
    QTest::qWait(60);
    settle();
    chart->legend->setVisible(false); // its icons are dots too, but not at the points
    chart->replot();
    const QImage stamped = chart->grab().toImage();
    for (int i = 0; i < chart->graphCount(); ++i) {
        const QPen pen = chart->graph(i)->pen();
        // Replaces the stamps by discs that QCustomPlot draws itself, four pixels across and in
        // the colour of the trace's pen, as the picture to compare with.
        chart->graph(i)->setScatterStyle(
            QCPScatterStyle(QCPScatterStyle::ssDisc, pen, pen.color(), 4));
    }
    chart->replot();
    const QImage drawn = chart->grab().toImage();
    ASSERT_EQ(stamped.size(), drawn.size());

    // Where the points lie in pixels, in the order of the traces: the first entry belongs to the
    // older trace and the last one to the newest.
    std::vector<QPointF> centres;
    for (const auto& points : traces)
        for (const QPointF& p : points)
            centres.emplace_back(chart->xAxis->coordToPixel(p.x()),
                                 chart->yAxis->coordToPixel(p.y()));
    // The largest difference among red, green and blue, so that a deviation in one channel is not
    // averaged away by the others.
    const auto channel_gap = [](QRgb a, QRgb b) {
        return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                         std::abs(qBlue(a) - qBlue(b))});
    };
    for (const QPointF& c : centres) {
        const QPoint at = c.toPoint();
        // The middle of a dot is fully covered whether stamped or drawn, so little difference is
        // allowed there, less than for the edges below.
        EXPECT_LE(channel_gap(stamped.pixel(at), drawn.pixel(at)), 24)
            << "the dot at " << at.x() << "," << at.y();
    }
    // Stamps land on whole pixels, half a pixel at most from where the disc would be drawn.
    int far_differences = 0;
    for (int y = 0; y < drawn.height(); ++y)
        for (int x = 0; x < drawn.width(); ++x) {
            if (channel_gap(stamped.pixel(x, y), drawn.pixel(x, y)) <= 48)
                continue;
            const bool near_a_point = std::any_of(centres.begin(), centres.end(), [&](QPointF c) {
                // A disc of four pixels reaches 2 from its centre; a shift of up to half a pixel
                // and the soft edge add a little. Within 4.5 pixels differences are accepted, and
                // farther away not one is.
                return std::hypot(c.x() - x, c.y() - y) <= 4.5;
            });
            far_differences += near_a_point ? 0 : 1;
        }
    EXPECT_EQ(far_differences, 0) << "a stamp away from its point, or larger than the disc";

    // The older trace is paler than the newest, as the drawn discs are.
    const QRgb newest = stamped.pixel(centres.back().toPoint());
    const QRgb older = stamped.pixel(centres.front().toPoint());
    // Paler means closer to white, which is a larger sum of the three channels.
    EXPECT_GT(qRed(older) + qGreen(older) + qBlue(older),
              qRed(newest) + qGreen(newest) + qBlue(newest));
    chart->legend->setVisible(true);
    ClearStripChart(charts_, CHARTS_XY_IV);
    settle();
}

// A chart that tells Qt it paints its whole area is not painted over the window's background:
// whatever lies behind it must never show through, with points or without.
TEST_F(PanelsTest, EveryChartPaintedWithoutTheWindowBehindItCoversItsWholeArea) {
    DisplayPanel(charts_);
    PlotStripChartPoint(charts_, CHARTS_CURRENT, 1.0);
    QTest::qWait(100);
    settle();
    // Renders the chart onto an image already filled with a colour. The flags leave out the step
    // that paints the window's background first, so uncovered places keep that colour.
    const auto painted_over = [](QWidget* chart, QColor behind) {
        QImage image(chart->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(behind);
        chart->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
        return image;
    };
    int charts = 0;
    for (QCustomPlot* chart : sb::ui::panel_window(charts_)->findChildren<QCustomPlot*>()) {
        // Charts that make no such promise may rely on the background, and hidden ones are not
        // checked.
        if (!chart->isVisible() || !chart->testAttribute(Qt::WA_OpaquePaintEvent))
            continue;
        ++charts;
        // The two backgrounds share no channel value, so a single pixel left open or painted half
        // transparent makes the pictures differ.
        EXPECT_EQ(painted_over(chart, Qt::magenta), painted_over(chart, Qt::green))
            << chart->objectName().toStdString() << " lets what is behind it show";
    }
    EXPECT_GE(charts, 3) << "the strips";
    ClearStripChart(charts_, CHARTS_CURRENT);
    settle();
}

TEST_F(PanelsTest, TheStripsShareTheirKeysLineUpAndNeverPanLeftOfPointZero) {
    DisplayPanel(charts_);
    std::vector<sb::ui::StripChart*> strips;
    for (int id : {CHARTS_CURRENT, CHARTS_VOLTAGE, CHARTS_ADC})
        strips.push_back(widget<sb::ui::StripChart>(charts_, id));
    for (int i = 0; i < 300; ++i) {
        PlotStripChartPoint(charts_, CHARTS_CURRENT, 0.001 * i);
        // Values down to about -37 million need much wider labels than the other two charts, so
        // the plot areas would start at different places unless the charts agreed on a margin.
        PlotStripChartPoint(charts_, CHARTS_VOLTAGE, -123456.0 * i); // wide tick labels
        PlotStripChartPoint(charts_, CHARTS_ADC, i % 7);
    }
    // Three rounds, because a range or margin taken over from another strip is shown with a later
    // repaint of its own.
    const auto shown = [&] {
        for (int i = 0; i < 3; ++i) {
            QTest::qWait(60);
            settle();
        }
    };
    shown();
    // Compares each strip with the first one, both the range of the x axis and the left edge of
    // the plot area. The text says after which step it failed.
    const auto expect_shared = [&](const char* after) {
        SCOPED_TRACE(after);
        for (sb::ui::StripChart* strip : strips) {
            EXPECT_EQ(strip->xAxis->range(), strips[0]->xAxis->range());
            EXPECT_EQ(strip->axisRect()->left(), strips[0]->axisRect()->left())
                << "the key axes line up";
        }
    };
    expect_shared("following");

    drag(strips[2], QPoint(60, 0));
    shown();
    for (sb::ui::StripChart* strip : strips)
        EXPECT_FALSE(strip->following()) << "a pan of one holds them all";
    expect_shared("a pan of the ADC chart");
    // The zoom is made on another strip than the pan, so the sharing is seen to work from more
    // than one of them.
    wheel(strips[0]);
    shown();
    expect_shared("a zoom of the current chart");
    // Remembered so that the stop at the left can be told from a view that was squeezed against
    // it.
    const double width = strips[0]->xAxis->range().size();

    drag(strips[1], QPoint(20000, 0)); // far before the first point
    shown();
    expect_shared("a pan past point 0");
    // The view ends half a point before point 0. Because the width is unchanged, the whole range
    // was shifted back and not just cut off at its lower end.
    EXPECT_DOUBLE_EQ(strips[1]->xAxis->range().lower, -0.5) << "the view stops at point 0";
    EXPECT_DOUBLE_EQ(strips[1]->xAxis->range().size(), width) << "and keeps its width";

    // The double-click goes to a strip that was not the last one dragged, and it has to release
    // all of them.
    double_click(strips[0]);
    shown();
    for (sb::ui::StripChart* strip : strips)
        EXPECT_TRUE(strip->following()) << "they follow again together";
    expect_shared("following again");
}

TEST_F(PanelsTest, ASweepMarkComesBeforeTheNextPointAndGoesWithAClear) {
    // Asking for a mark on an empty chart is no error, but it leaves none: there is no earlier
    // sweep to separate from.
    EXPECT_EQ(MarkStripChartSweepStart(charts_, CHARTS_ADC), 0);
    settle();
    EXPECT_EQ(widget<sb::ui::StripChart>(charts_, CHARTS_ADC)->sweep_mark_count(), 0u)
        << "an empty chart needs no break";
    PlotStripChartPoint(charts_, CHARTS_ADC, 1.0);
    // Called between two points, it has to give one mark and must not count as a point itself.
    MarkStripChartSweepStart(charts_, CHARTS_ADC);
    PlotStripChartPoint(charts_, CHARTS_ADC, 2.0);
    settle();
    auto* chart = widget<sb::ui::StripChart>(charts_, CHARTS_ADC);
    ASSERT_EQ(chart->sweep_mark_count(), 1u);
    EXPECT_EQ(chart->point_count(), 2u) << "a mark is no point";
    // A text field cannot carry a mark, so the call is refused.
    EXPECT_LT(MarkStripChartSweepStart(main_, PANEL_COUNT), 0);
    ClearStripChart(charts_, CHARTS_ADC);
    settle();
    EXPECT_EQ(chart->sweep_mark_count(), 0u);
}

namespace {

// Outside the tests because the callback is a plain function without a context to carry. Tests
// clear it before they count.
std::vector<std::string> charts_saved_texts;
void note_charts_saved(const char* text) {
    charts_saved_texts.emplace_back(text);
}

} // namespace

// Save PNG and Save CSV say what they wrote, with the name, and their next dialog opens in the
// folder the last save went to.
TEST_F(PanelsTest, SavingTheChartsNamesTheFileAndTheNextSaveStartsInItsFolder) {
    InstallChartsSavedCallback(note_charts_saved);
    charts_saved_texts.clear();
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QWidget* window = sb::ui::panel_window(charts_);
    // Presses a save button, answers the dialog with a name and returns the folder the dialog had
    // opened in.
    const auto save = [&](const char* button_name, const QString& name) {
        QString started_in;
        // The answer is arranged before the click, since the click does not return until the
        // dialog has been closed.
        sb::test::when_modal_appears([&](QWidget* modal) {
            auto* dialog = qobject_cast<QFileDialog*>(modal);
            ASSERT_NE(dialog, nullptr);
            started_in = dialog->directory().absolutePath();
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(name);
            // Called by name because accept is protected in QFileDialog, and queued so that this
            // handler has returned before the dialog closes.
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        });
        window->findChild<QPushButton*>(button_name)->click();
        settle();
        return started_in;
    };
    save("ctrl_13", folder.filePath("points"));
    ASSERT_EQ(charts_saved_texts.size(), 1u);
    EXPECT_EQ(charts_saved_texts[0],
              "Charts saved to " + folder.filePath("points.csv").toStdString());
    EXPECT_TRUE(QFile::exists(folder.filePath("points.csv")));
    // A bare name this time, so the picture goes to whatever folder the dialog opened in, which
    // must be that of the save before.
    const QString started_in = save("ctrl_12", "picture.png");
    EXPECT_EQ(started_in, QDir(folder.path()).absolutePath());
    ASSERT_EQ(charts_saved_texts.size(), 2u);
    EXPECT_EQ(charts_saved_texts[1],
              "Charts saved to " + folder.filePath("picture.png").toStdString());
    // A folder that takes no files: said so, with the name.
    save("ctrl_13", "/proc/no-charts-here.csv");
    ASSERT_EQ(charts_saved_texts.size(), 3u);
    // A result of 0 means that the text begins with these words; the reason that may follow is not
    // compared.
    EXPECT_EQ(charts_saved_texts[2].rfind("Cannot save the charts to /proc/no-charts-here.csv", 0),
              0u)
        << charts_saved_texts[2];
    // Taken out again so that later saves are not reported to this list.
    InstallChartsSavedCallback(nullptr);
}

// Answers the file requests of the chart saves with a path in one folder.
class ChartFileAnswers final : public sb::ui::PopupAnswers {
  public:
    // Registers itself for as long as it lives, and the destructor takes it out again. Two at once
    // would not work: the second replaces the first, and whichever goes first leaves none. Copying
    // is ruled out, as a copy's destructor would remove the original.
    explicit ChartFileAnswers(QString folder) : folder_(std::move(folder)) {
        sb::ui::set_popup_answers(this);
    }
    ~ChartFileAnswers() override { sb::ui::set_popup_answers(nullptr); }
    ChartFileAnswers(const ChartFileAnswers&) = delete;
    ChartFileAnswers& operator=(const ChartFileAnswers&) = delete;

    void message(const std::string&, const std::string&) override {}
    // Keeps the request for the test to look at and answers with the chosen name inside the
    // folder. The name is used as it stands, so adding an extension is left to the code that
    // saves.
    int select_file(const sb::ui::FileSelectRequest& request, std::string& path) override {
        asked.push_back(request);
        path = QDir(folder_).filePath(name).toStdString();
        return 2;
    }
    // Has to be set before the save is started; the answer is built from it at the moment of the
    // question.
    QString name;
    std::vector<sb::ui::FileSelectRequest> asked;

  private:
    QString folder_;
};

// Every way to save charts, the buttons and each chart's menu, asks for the file through the
// program's dialog view (so a script's answers reach it), writes what it was asked for and
// says so.
TEST_F(PanelsTest, EverySaveOfTheChartsAsksThroughTheDialogViewAndSaysWhatItWrote) {
    InstallChartsSavedCallback(note_charts_saved);
    DisplayPanel(charts_);
    for (int i = 0; i < 5; ++i)
        PlotStripChartPoint(charts_, CHARTS_ADC, 10.0 * i);
    StartXYTrace(charts_, CHARTS_XY_IV, "#1");
    PlotXYPoint(charts_, CHARTS_XY_IV, 1.0, 2.0);
    settle();
    QWidget* window = sb::ui::panel_window(charts_);
    auto* strip = widget<sb::ui::StripChart>(charts_, CHARTS_ADC);
    auto* xy = widget<sb::ui::XYChart>(charts_, CHARTS_XY_IV);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // One way to save: the action, what its request must say and the file that must exist
    // afterwards.
    struct Case {
        const char* what;
        std::function<void()> save;
        const char* title;
        const char* types;
        const char* written;
    };
    const Case cases[] = {
        {"PNG button", [&] { window->findChild<QPushButton*>("ctrl_12")->click(); }, "Save charts",
         "PNG (*.png)", "buttons.png"},
        {"CSV button", [&] { window->findChild<QPushButton*>("ctrl_13")->click(); }, "Save charts",
         "CSV (*.csv)", "buttons.csv"},
        {"a strip's menu", [&] { sb::ui::act_on_chart(strip, sb::ui::ChartAction::SavePng); },
         "Save charts", "PNG (*.png)", "strip.png"},
        {"an X-Y chart's menu", [&] { sb::ui::act_on_chart(xy, sb::ui::ChartAction::SavePng); },
         "Save chart", "PNG (*.png)", "xy.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        charts_saved_texts.clear();
        // A dialog the person would have to fill in means the answers were passed by.
        bool person_asked = false;
        // Looks every 20 ms for a modal dialog and dismisses it. Without this a save that did ask
        // the person would hang the test instead of failing it.
        QTimer watch;
        watch.setInterval(20);
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                person_asked = true;
                QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
            }
        });
        watch.start();
        {
            // The block limits the answers to this one save, so that each round starts with an
            // empty list of requests.
            ChartFileAnswers answers(folder.path());
            // For buttons.png the answer is just buttons, so the file found below proves that the
            // matching extension was added.
            answers.name = QFileInfo(c.written).completeBaseName(); // the extension is added
            c.save();
            ASSERT_EQ(answers.asked.size(), 1u);
            EXPECT_EQ(answers.asked[0].title, c.title);
            EXPECT_EQ(answers.asked[0].file_type_list, c.types);
            EXPECT_TRUE(answers.asked[0].save_button);
            EXPECT_TRUE(answers.asked[0].confirm_overwrite) << "a picture is no log to append to";
        }
        watch.stop();
        EXPECT_FALSE(person_asked);
        const QString path = folder.filePath(c.written);
        // A missing file has size 0 here as well, so this covers both a file not written and an
        // empty one.
        EXPECT_GT(QFileInfo(path).size(), 0);
        ASSERT_EQ(charts_saved_texts.size(), 1u);
        EXPECT_EQ(charts_saved_texts[0], "Charts saved to " + path.toStdString());
    }
    // The next save starts where the last one went, whichever chart it came from.
    std::string started_in;
    {
        ChartFileAnswers answers(folder.path());
        answers.name = "again";
        sb::ui::act_on_chart(strip, sb::ui::ChartAction::SaveCsv);
        ASSERT_EQ(answers.asked.size(), 1u);
        // Taken from the request itself, before the answers go out of scope.
        started_in = answers.asked[0].default_directory;
    }
    EXPECT_EQ(QDir(QString::fromStdString(started_in)).absolutePath(),
              QDir(folder.path()).absolutePath());
    InstallChartsSavedCallback(nullptr);
    ClearStripChart(charts_, CHARTS_XY_IV);
    settle();
}

// The person's dialog for the charts is the program's own, as for the log, and while it is up
// the panels count as waiting for the person.
TEST_F(PanelsTest, TheChartsFileDialogIsTheProgramsOwnAndHoldsThePanels) {
    QWidget* window = sb::ui::panel_window(charts_);
    // The checks sit inside the handler, which might never be called; this flag makes sure that
    // they were run.
    bool seen = false;
    sb::test::when_modal_appears([&](QWidget* modal) {
        seen = true;
        auto* dialog = qobject_cast<QFileDialog*>(modal);
        EXPECT_NE(dialog, nullptr);
        if (dialog) {
            EXPECT_EQ(dialog->objectName().toStdString(), "FileSelectPopup");
            EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));
            EXPECT_FALSE(dialog->testOption(QFileDialog::DontConfirmOverwrite));
            EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
        }
        // Asked while the dialog is open, and again at the end, when it has to be false: the state
        // must not outlast the dialog.
        EXPECT_TRUE(sb::ui::popup_waits_for_person());
        // Rejecting closes the dialog without a file being written. It is queued so that the
        // handler can finish first.
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
    });
    window->findChild<QPushButton*>("ctrl_12")->click();
    settle();
    EXPECT_TRUE(seen);
    EXPECT_FALSE(sb::ui::popup_waits_for_person());
}

// The link lines wrap when a meter's answer is long: the Open and Close buttons under them
// stay where the operator found them.
TEST_F(PanelsTest, OpenAndCloseStayPutWhenTheLinkLinesWrap) {
    QWidget* window = sb::ui::panel_window(main_);
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    settle();
    QWidget* open = window->findChild<QPushButton*>("ctrl_5");
    QWidget* close = window->findChild<QPushButton*>("ctrl_4");
    // Positions are taken relative to the window, because the buttons may lie inside nested
    // containers whose own movement would otherwise go unnoticed.
    const QPoint open_at = open->mapTo(window, QPoint(0, 0));
    const QPoint close_at = close->mapTo(window, QPoint(0, 0));
    // A short text for the first line and long ones for the two meters, which have to wrap at the
    // panel's width.
    SetCtrlVal(main_, PANEL_COM_STATUS, "/dev/pts/3: open");
    SetCtrlVal(main_, PANEL_VOLT_STATUS,
               "TCPIP0::127.0.0.1::5025::SOCKET: open, SourceBench,SB-DMM65 voltmeter,SIM0001,1.0");
    SetCtrlVal(main_, PANEL_AMP_STATUS,
               "TCPIP0::127.0.0.1::5026::SOCKET: open, SourceBench,SB-DMM65 ammeter,SIM0002,1.0");
    settle();
    // A changed text asks for a new layout through a posted event. It is delivered here, so the
    // positions compared below are those after the layout has been worked out again.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    settle();
    EXPECT_EQ(open->mapTo(window, QPoint(0, 0)), open_at);
    EXPECT_EQ(close->mapTo(window, QPoint(0, 0)), close_at);
    window->hide();
}
