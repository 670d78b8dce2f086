// The floor for start-up: a minimal Qt Widgets program that shows two empty windows and
// reports, like the program under test, once its event loop has handled their first events.
// Built with SB_FLOOR_WITH_TEXT, one window holds a label in a group box: the fairer floor,
// which pays for the font database as any window with text does.
#include <QApplication>
#include <QGroupBox>
#include <QLabel>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <ctime>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget charts;
    QWidget main_window;
#ifdef SB_FLOOR_WITH_TEXT
    auto* layout = new QVBoxLayout(&main_window);
    auto* group = new QGroupBox("Source");
    layout->addWidget(group);
    auto* inside = new QVBoxLayout(group);
    inside->addWidget(new QLabel("Set-point"));
#endif
    charts.show();
    main_window.show();
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            std::printf("shown_ns %lld\n", now.tv_sec * 1000000000LL + now.tv_nsec);
            std::fflush(stdout);
            app.quit();
        });
    });
    return app.exec();
}
