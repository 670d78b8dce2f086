// Drives the real program from inside its event loop: Quit is refused while a sweep runs,
// then accepted while the worker is stuck in the middle of a pass waiting for an MCU reply
// that never comes. The process must still exit cleanly with code 0.
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/ui/qt/ui_testing.h"
#include "state/shared_state.h"

namespace {

bool quit_was_refused = false;

void click_quit() {
    auto* quit = qobject_cast<QPushButton*>(sb::ui::control_widget(mainPanel, 3));
    QTest::mouseClick(quit, Qt::LeftButton);
}

void wait_for_worker_mid_pass_then_quit() {
    if (autorun != 0 || mcu_meas_fin != 0) {
        QTimer::singleShot(50, wait_for_worker_mid_pass_then_quit);
        return;
    }
    click_quit();
}

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        // A sweep whose pass is held back, so the worker cannot clear the flag first.
        mcu_meas_fin = 0;
        autorun = 1;
        click_quit();
        QTimer::singleShot(300, [] {
            quit_was_refused = true; // the loop is still running
            mcu_meas_fin = 1;
            // The worker's next pass reads the switch (off) and measures with nothing
            // connected; its reply wait then never ends.
            wait_for_worker_mid_pass_then_quit();
        });
    });
    std::atexit([] {
        if (!quit_was_refused) {
            std::fprintf(stderr, "Quit was accepted during a sweep\n");
            _exit(3);
        }
    });
    return true;
}();

} // namespace
