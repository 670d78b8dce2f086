// The real program with a short operator script for the README's pictures: connect to the
// simulated bench on its default ports, query a meter, run a sweep, open the charts' menu, run a
// second sweep for the X-Y charts. At
// each picture it writes <name>.ready into SOURCEBENCH_SCREENSHOT_DIR and goes on once the
// screenshot script has written <name>.taken beside it.
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/qt/ui_testing.h"
#include "platform/ui/qt/ui_widgets.h"
#include "platform/ui/ui.h"
#include "state/shared_state.h"

namespace {

constexpr int kPollMs = 100;

struct Picture {
    const char* name;
    std::function<void()> prepare;
    int settle_ms;
};

void click(int control) {
    QTest::mouseClick(sb::ui::control_widget(mainPanel, control), Qt::LeftButton);
}

void open_chart_menu() {
    auto* chart = sb::ui::control_widget(chartPanel, CHARTS_ADC);
    const QPoint at = chart->rect().center();
    // Posted, so the menu's own event loop runs beside this script's timers.
    QCoreApplication::postEvent(
        chart, new QContextMenuEvent(QContextMenuEvent::Mouse, at, chart->mapToGlobal(at)));
}

std::vector<Picture> pictures() {
    return {
        {"connecting",
         [] {
             click(5);
             SetCtrlVal(mainPanel, PANEL_COMMAND, "*IDN?");
             // Once the view has enabled the console's buttons.
             QTimer::singleShot(500, [] { click(PANEL_QUERY); });
         },
         1500},
        {"sweep",
         [] {
             SetCtrlVal(mainPanel, PANEL_START, 0);
             SetCtrlVal(mainPanel, PANEL_STEP, 13107);
             SetCtrlVal(mainPanel, PANEL_FINAL, 262144);
             auto* sweep =
                 qobject_cast<QCheckBox*>(sb::ui::control_widget(mainPanel, PANEL_AUTORUN));
             QTest::mouseClick(sweep, Qt::LeftButton, {}, QPoint(6, sweep->height() / 2));
             click(2);
         },
         9000},
        {"charts-menu", open_chart_menu, 1000},
        {"xy-charts",
         [] {
             if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
                 menu->close();
             // The first sweep switched off, then a second one with another step: two traces.
             auto* sweep =
                 qobject_cast<QCheckBox*>(sb::ui::control_widget(mainPanel, PANEL_AUTORUN));
             QTest::mouseClick(sweep, Qt::LeftButton, {}, QPoint(6, sweep->height() / 2));
             QTimer::singleShot(3000, [sweep] {
                 SetCtrlVal(mainPanel, PANEL_STEP, 26214);
                 QTest::mouseClick(sweep, Qt::LeftButton, {}, QPoint(6, sweep->height() / 2));
                 click(2);
             });
         },
         11000},
    };
}

void take(std::size_t index, const std::string& dir) {
    const auto all = pictures();
    if (index >= all.size()) {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget()))
            menu->close();
        std::ofstream(dir + "/done") << "done\n";
        return;
    }
    const Picture& picture = all[index];
    picture.prepare();
    const std::string name = picture.name;
    QTimer::singleShot(picture.settle_ms, [index, dir, name] {
        std::ofstream(dir + "/" + name + ".ready") << "ready\n";
        auto* poll = new QTimer;
        QObject::connect(poll, &QTimer::timeout, [poll, index, dir, name] {
            if (!QFile::exists(QString::fromStdString(dir + "/" + name + ".taken")))
                return;
            poll->stop();
            poll->deleteLater();
            take(index + 1, dir);
        });
        poll->start(kPollMs);
    });
}

const bool driver_installed = [] {
    sb::ui::set_event_loop_start_hook([] {
        // Side by side, whatever the form's placement.
        QWidget* main_window = sb::ui::panel_window(mainPanel);
        sb::ui::panel_window(chartPanel)->move(main_window->frameGeometry().right() + 10, 0);
        main_window->move(0, 0);
        const char* dir = std::getenv("SOURCEBENCH_SCREENSHOT_DIR");
        take(0, dir ? dir : ".");
    });
    return true;
}();

} // namespace
