// The toolkit's start-up: the application object and the event loop the platform runs on.
#include <QApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

#include "platform/system/qt/event_loop_qt.h"
#include "platform/system/runtime.h"

namespace {

const char* environment(const char* name) {
    const char* value = std::getenv(name);
    return value && *value ? value : nullptr;
}

bool display_reachable_in_principle() {
    return environment("DISPLAY") || environment("WAYLAND_DISPLAY") ||
           environment("QT_QPA_PLATFORM");
}

// Qt takes X11 when nothing else is asked for, and aborts when it cannot connect; a failed
// start-up must return instead.
bool uses_x11() {
    const char* platform = environment("QT_QPA_PLATFORM");
    if (platform)
        return std::strncmp(platform, "xcb", 3) == 0;
    return environment("DISPLAY") && !environment("WAYLAND_DISPLAY");
}

bool x11_display_answers() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool answers = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return answers;
}

} // namespace

int InitCVIRTEEx(int, char* argv[], int) {
    if (QCoreApplication::instance())
        return 1;
    // A log FIFO whose reader left, or a meter that closed its socket, must fail the write,
    // not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const char* program = argv && argv[0] ? argv[0] : "sourcebench";
    if (!display_reachable_in_principle()) {
        std::fprintf(stderr,
                     "%s: no display to show the panels on: set DISPLAY, or "
                     "QT_QPA_PLATFORM=offscreen to run without one\n",
                     program);
        return 0;
    }
    if (uses_x11() && !x11_display_answers()) {
        const char* display = environment("DISPLAY");
        std::fprintf(stderr, "%s: cannot connect to the X display '%s': is its server running?\n",
                     program, display ? display : "");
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
