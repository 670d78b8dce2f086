// Drives the real program from inside its event loop: a Find search starts on the voltmeter's
// field, its list is closed while the LAN helper still runs, and Quit is clicked. The helper
// found beside this driver is a stand-in that answers nothing for a minute.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "platform/ui/qt/ui_testing.h"
#include "state/shared_state.h"

namespace {

constexpr int kGiveUpMs = 20000;
constexpr int kPollMs = 20;

void fail(const char* why) {
    std::fprintf(stderr, "%s\n", why);
    _exit(3);
}

// Once the list is up and the helper has said who it is: Cancel, then Quit.
void cancel_when_searching() {
    const char* pids = std::getenv("SOURCEBENCH_TEST_HELPER_PIDS");
    auto* list = QApplication::activeModalWidget();
    if (!list || list->objectName() != "FindDialog" || !pids || !QFile::exists(pids)) {
        QTimer::singleShot(kPollMs, cancel_when_searching);
        return;
    }
    list->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    QTimer::singleShot(kPollMs, [] {
        auto* quit = qobject_cast<QPushButton*>(sb::ui::control_widget(mainPanel, 3));
        QTest::mouseClick(quit, Qt::LeftButton);
    });
}

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        auto* field = qobject_cast<QLineEdit*>(sb::ui::control_widget(mainPanel, PANEL_VOLT_ADDR));
        QAction* find = field ? field->findChild<QAction*>("findInstruments") : nullptr;
        if (!find)
            fail("the voltmeter's field offers no Find");
        find->trigger();
        cancel_when_searching();
        QTimer::singleShot(kGiveUpMs, [] { fail("the Find list never showed a running search"); });
    });
    return true;
}();

} // namespace
