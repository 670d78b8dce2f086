// The toolkit's start-up: the application object and the event loop the platform runs on.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "platform/system/qt/event_loop_qt.h"
#include "platform/system/runtime.h"

namespace {

bool display_reachable_in_principle() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}

} // namespace

int InitCVIRTEEx(int, char* argv[], int) {
    if (QCoreApplication::instance())
        return 1;
    if (!display_reachable_in_principle()) {
        std::fprintf(stderr,
                     "%s: no display to show the panels on: set DISPLAY, or "
                     "QT_QPA_PLATFORM=offscreen to run without one\n",
                     argv && argv[0] ? argv[0] : "sourcebench");
        return 0;
    }
    // Qt keeps a reference to argc for the application's whole life.
    static int argc = 0;
    while (argv && argv[argc])
        ++argc;
    // Never destroyed: the worker thread may still be in a pass while the process exits.
    static auto* application = new QApplication(argc, argv);
    application->setQuitOnLastWindowClosed(false);
    sb::system::install_qt_event_loop(*application);
    return 1;
}
