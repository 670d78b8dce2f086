// The floor for start-up: a minimal Qt Widgets program that shows two empty windows and
// reports, like the program under test, once its event loop has handled their first events.
#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <cstdio>
#include <ctime>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QWidget charts;
    QWidget main_window;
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
