// The program's two windows on a real X server (Xvfb) of a given size: both open wholly on the
// screen's available area, side by side where they fit, every control reachable; and at the
// windows' minimum size no field clips its text. The real program (its own main and start-up)
// with GoogleTest running inside its event loop; SOURCEBENCH_TEST_SCREEN names the screen.
#include <gtest/gtest.h>

#include <QAbstractSpinBox>
#include <QApplication>
#include <QLineEdit>
#include <QScreen>
#include <QSpinBox>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTest>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "links/mcu_protocol.h"
#include "operator.h"
#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"
#include "ui_helpers.h"

namespace {

using namespace sb::test;

constexpr std::chrono::milliseconds kServerStart{10000};

// ---- An X server of the screen size under test, started before the program's main ----

pid_t xvfb_pid = -1;
std::string xvfb_problem;

bool start_xvfb(const std::string& screen) {
    int ready[2];
    if (pipe(ready) != 0)
        return false;
    xvfb_pid = fork();
    if (xvfb_pid == 0) {
        ::close(ready[0]);
        // Dies with the program, and never holds its output open for whoever waits on it.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        const std::string fd = std::to_string(ready[1]);
        const std::string depth = screen + "x24";
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", depth.c_str(), "-nolisten",
               "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    ::close(ready[1]);
    std::string display;
    pollfd p{ready[0], POLLIN, 0};
    char c = 0;
    while (::poll(&p, 1, static_cast<int>(kServerStart.count())) > 0 &&
           ::read(ready[0], &c, 1) == 1 && c != '\n')
        display += c;
    ::close(ready[0]);
    if (display.empty()) {
        xvfb_problem = "Xvfb did not start (is the xvfb package installed?)";
        return false;
    }
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

// ---- A window manager on that server, when SOURCEBENCH_TEST_WM names one ----

pid_t wm_pid = -1;

// Whether a window manager has announced itself on the root window (EWMH), as xprop reads it.
bool window_manager_running() {
    FILE* out = popen("xprop -root -notype _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
    if (!out)
        return false;
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    pclose(out);
    return read && std::strstr(line, "window id") != nullptr;
}

bool start_window_manager(const std::string& name) {
    wm_pid = fork();
    if (wm_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        if (name == "xfwm4") // its settings come over a D-Bus session of its own
            execlp("dbus-run-session", "dbus-run-session", "--", "xfwm4", "--compositor=off",
                   "--sm-client-disable", static_cast<char*>(nullptr));
        else
            execlp(name.c_str(), name.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + kServerStart;
    while (std::chrono::steady_clock::now() < give_up) {
        if (window_manager_running())
            return true;
        if (waitpid(wm_pid, nullptr, WNOHANG) == wm_pid)
            break;
        usleep(50000);
    }
    xvfb_problem = name + " did not start (is its package installed?)";
    return false;
}

std::string window_manager_under_test() {
    const char* wm = std::getenv("SOURCEBENCH_TEST_WM");
    return wm ? wm : "";
}

void stop_xvfb() {
    if (wm_pid > 0) {
        kill(wm_pid, SIGTERM);
        waitpid(wm_pid, nullptr, 0);
    }
    if (xvfb_pid > 0) {
        kill(xvfb_pid, SIGTERM);
        waitpid(xvfb_pid, nullptr, 0);
    }
}

std::string screen_under_test() {
    const char* screen = std::getenv("SOURCEBENCH_TEST_SCREEN");
    return screen ? screen : "1366x768";
}

void need_the_x_server() {
    if (!xvfb_problem.empty()) {
        if (std::getenv("CI") && std::string(std::getenv("CI")) == "true")
            FAIL() << xvfb_problem;
        GTEST_SKIP() << xvfb_problem;
    }
}

QWidget* window_of(int panel) {
    return sb::ui::panel_window(panel);
}

void wait_for_both_windows() {
    ASSERT_TRUE(wait_until(
        [] { return window_of(mainPanel)->isVisible() && window_of(chartPanel)->isVisible(); }));
    QTest::qWait(500); // the placement's second look, once decorations are known
    settle();
}

std::string describe(const QRect& r) {
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + "+" +
           std::to_string(r.x()) + "+" + std::to_string(r.y());
}

// The controls of a panel, each a widget with a control ID.
std::vector<QWidget*> controls_of(QWidget* window) {
    std::vector<QWidget*> out;
    for (QWidget* w : window->findChildren<QWidget*>())
        if (w->property("ctrlId").isValid())
            out.push_back(w);
    return out;
}

TEST(Windows, BothOpenWhollyOnTheAvailableAreaSideBySideWhereTheyFit) {
    need_the_x_server();
    wait_for_both_windows();
    QWidget* main_window = window_of(mainPanel);
    QWidget* charts = window_of(chartPanel);
    const QRect area = main_window->screen()->availableGeometry();
    const std::string screen = screen_under_test();
    ASSERT_EQ(std::to_string(area.width()) + "x" + std::to_string(area.height()), screen);

    const auto decorations = [](const QWidget* w) {
        return w->frameGeometry().width() - w->width();
    };
    const bool room = main_window->minimumSizeHint().width() + decorations(main_window) +
                          charts->minimumSizeHint().width() + decorations(charts) <=
                      area.width();
    for (QWidget* window : {main_window, charts}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        if (!room && window == charts) {
            // Beside the main panel, most of it on the screen.
            const QRect shown = area.intersected(charts->frameGeometry());
            EXPECT_GE(2 * shown.width(), charts->frameGeometry().width())
                << describe(charts->frameGeometry()) << " on " << describe(area);
            EXPECT_EQ(shown.height(), charts->frameGeometry().height());
            continue;
        }
        EXPECT_TRUE(area.contains(window->frameGeometry()))
            << describe(window->frameGeometry()) << " on " << describe(area);
        EXPECT_GE(window->width(), window->minimumSizeHint().width());
        EXPECT_GE(window->height(), window->minimumSizeHint().height());
        for (QWidget* control : controls_of(window)) {
            const QRect on_screen(control->mapToGlobal(QPoint(0, 0)), control->size());
            EXPECT_TRUE(control->isVisible() && area.contains(on_screen))
                << control->objectName().toStdString() << " at " << describe(on_screen);
        }
    }
    // Both sizes under test have room for the two windows side by side, less decorations.
    EXPECT_LE(main_window->minimumSizeHint().width() + charts->minimumSizeHint().width(),
              area.width());
    if (room) {
        EXPECT_FALSE(main_window->frameGeometry().intersects(charts->frameGeometry()))
            << describe(main_window->frameGeometry()) << " and "
            << describe(charts->frameGeometry());
        return;
    }
    // A window manager's wide borders leave too little room: the charts may lie over the main
    // panel's edge, never over one of its controls.
    for (QWidget* control : controls_of(main_window)) {
        const QRect on_screen(control->mapToGlobal(QPoint(0, 0)), control->size());
        EXPECT_FALSE(on_screen.intersects(charts->frameGeometry()))
            << control->objectName().toStdString() << " at " << describe(on_screen)
            << " under the charts at " << describe(charts->frameGeometry());
    }
}

// Room for text inside a field, as QLineEdit lays it out: its contents less the text margins.
int text_room(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins margins = edit->textMargins();
    constexpr int kQtTextMargin = 2; // each side, inside the contents
    return contents.width() - margins.left() - margins.right() - 2 * kQtTextMargin;
}

TEST(Windows, NoFieldClipsItsTextAtTheMinimumSize) {
    need_the_x_server();
    wait_for_both_windows();
    // The widest texts the program and the operator put there.
    for (int id : {PANEL_START, PANEL_STEP, PANEL_FINAL, PANEL_SETPOINT})
        SetCtrlVal(mainPanel, id, INT_MIN);
    SetCtrlVal(mainPanel, PANEL_ADC, -4.99999696622e-05);
    SetCtrlVal(mainPanel, PANEL_DAC, -40960.0000191);
    SetCtrlVal(mainPanel, PANEL_CURRENT, -2.32830643654e-07);
    SetCtrlVal(mainPanel, PANEL_VOLTAGE, 1.23456789012e+100);
    SetCtrlVal(mainPanel, PANEL_COUNT, "2147483647");
    btn_sendM_call(mainPanel, 21, EVENT_COMMIT, nullptr, 0, 0); // the longest notice
    for (QWidget* window : {window_of(mainPanel), window_of(chartPanel)})
        window->resize(window->minimumSizeHint());
    QTest::qWait(200);
    settle();

    std::size_t checked = 0;
    for (QWidget* window : {window_of(mainPanel), window_of(chartPanel)}) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        EXPECT_EQ(window->size(), window->minimumSizeHint());
        for (QLineEdit* edit : window->findChildren<QLineEdit*>()) {
            if (!edit->isVisible())
                continue;
            QWidget* field =
                qobject_cast<QAbstractSpinBox*>(edit->parentWidget()) ? edit->parentWidget() : edit;
            const int needed = edit->fontMetrics().horizontalAdvance(edit->text()) + 1;
            EXPECT_LE(needed, text_room(edit))
                << field->objectName().toStdString() << " cuts \"" << edit->text().toStdString()
                << "\" at " << field->width() << " px";
            ++checked;
        }
    }
    EXPECT_GE(checked, 15u);
}

} // namespace

// ---- Running GoogleTest inside the program ----

namespace {

const bool driver_installed = [] {
    const std::string wm = window_manager_under_test();
    if (!start_xvfb(screen_under_test()) || (!wm.empty() && !start_window_manager(wm)))
        setenv("QT_QPA_PLATFORM", "offscreen", 1); // the tests then skip, or fail under CI
    sb::test::run_tests_inside_program(stop_xvfb);
    return true;
}();

} // namespace
