// The real program with a short operator script for the README's picture: connect to the
// simulated bench on its default ports, start a logged-free sweep, and touch a file once the
// charts have points. The screenshot script then photographs the screen.
#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>

#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"

namespace {

void click(int control) {
    QTest::mouseClick(sb::ui::control_widget(mainPanel, control), Qt::LeftButton);
}

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        click(5);
        SetCtrlVal(mainPanel, PANEL_START, 0);
        SetCtrlVal(mainPanel, PANEL_STEP, 13107);
        SetCtrlVal(mainPanel, PANEL_FINAL, 262144);
        QTimer::singleShot(300, [] {
            auto* sweep =
                qobject_cast<QCheckBox*>(sb::ui::control_widget(mainPanel, PANEL_AUTORUN));
            QTest::mouseClick(sweep, Qt::LeftButton, {}, QPoint(6, sweep->height() / 2));
            click(2);
        });
        const char* ready = std::getenv("SOURCEBENCH_SCREENSHOT_READY");
        const char* seconds = std::getenv("SOURCEBENCH_SCREENSHOT_SECONDS");
        const int wait_ms = 1000 * (seconds ? std::atoi(seconds) : 12);
        QTimer::singleShot(wait_ms, [ready] {
            if (ready)
                std::ofstream(ready) << "ready\n";
        });
    });
    return true;
}();

} // namespace
