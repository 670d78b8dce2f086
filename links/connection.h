// Opening and closing the MCU serial link and both meter sessions. The serial port opens at
// once; the meters open off the main thread, one Open at a time, the window going on meanwhile.
#pragma once

int btn_open_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
int btn_close_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);

// Whether an Open waits for the meters. Main thread.
bool connection_opening();
// Shows what an ended Open did: link lines, status bar, dimming and its message box.
using OpenOutcome = void (*)();
// Once the waiting Open ends, runs `then` on the main thread with the outcome to show, which it
// must call once (a script answers the message box itself); after a cancel, with an outcome
// that shows nothing. One at a time: a later call replaces an earlier one.
void connection_after_open(void (*then)(OpenOutcome show_outcome));
// Gives up a waiting Open at once: the sessions it opened are closed (a read of theirs wakes),
// a connect still running keeps nothing when it ends, and the controls are as before it.
// Close and shut-down call it. Main thread.
void connection_end_open();
