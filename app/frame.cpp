#include "app/frame.h"

#include "platform/ui/ui.h"
#include "state/shared_state.h"

int panelCB(int, int event, void*, int, int) {
    switch (event) {
    case EVENT_GOT_FOCUS:
    case EVENT_LOST_FOCUS:
    case EVENT_CLOSE: // the panels stay up until Quit
        break;
    default:
        break;
    }
    return 0;
}

int btn_quit_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    // A running sweep keeps the program alive.
    if (autorun == 0)
        QuitUserInterface(0);
    return 0;
}
