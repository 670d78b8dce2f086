#include "app/frame.h"

#include "app/shared_state.h"
#include "platform/ui.h"

int panelCB(int panel, int event, void* callbackData, int eventData1, int eventData2) {
    (void)panel;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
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

int btn_quit_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2) {
    (void)panel;
    (void)control;
    (void)callbackData;
    (void)eventData1;
    (void)eventData2;
    if (event != EVENT_COMMIT)
        return 0;
    // A running sweep keeps the program alive.
    if (autorun == 0)
        QuitUserInterface(0);
    return 0;
}
