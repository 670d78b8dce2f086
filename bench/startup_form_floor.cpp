// The floor for start-up with the same work and nothing of ours: Qt's own form loader builds
// the program's layout file and both panels are shown as windows, reported like the program
// under test once the event loop has handled their first events. None of our widget classes is
// known here: for each, the loader makes the class the file says it extends (a line edit, a
// label, a button, a plain widget for the charts), so the floor has no charts to draw.
// SB_FLOOR_LIST=1 prints the classes made, to stderr.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "form_floor.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    sb::bench::LoadedPanels panels = sb::bench::load_panels(SB_FLOOR_LAYOUT, "form floor");
    if (!panels.root)
        return 1;
    const std::unique_ptr<QWidget>& root = panels.root;
    QWidget* main_panel = panels.main_panel;
    QWidget* charts = panels.charts;
    if (std::getenv("SB_FLOOR_LIST")) {
        for (const QWidget* w : root->findChildren<QWidget*>())
            std::fprintf(stderr, "%s %s\n", qPrintable(w->objectName()),
                         w->metaObject()->className());
    }
    // Each panel a window of its own, as the program shows them.
    for (QWidget* panel : {charts, main_panel}) {
        panel->setParent(nullptr, Qt::Window);
        panel->show();
    }
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const bool shown = main_panel->isVisible() && charts->isVisible();
            std::printf("shown_ns %lld\n", shown ? now.tv_sec * 1000000000LL + now.tv_nsec : -1LL);
            std::fflush(stdout);
            app.quit();
        });
    });
    const int result = app.exec();
    delete main_panel;
    delete charts;
    return result;
}
