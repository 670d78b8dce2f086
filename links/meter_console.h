// Free commands to either meter and responses back, outside the measurement cycle; every
// exchange goes into the console transcript with its time. A read waits for its answer off the
// main thread, with the console's buttons dimmed.
#pragma once

// Whether a console read is waiting for its answer. Main thread.
bool console_read_waiting();
// Ends a waiting read at once (its session is closed under it) and shows that; Close and
// shut-down call it before they close the sessions. Main thread.
void console_end_read();
// Runs `then` on the main thread once the waiting read has ended with its answer or its
// time-out; not when a close ended it. One at a time: a later call replaces an earlier one.
void console_after_read(void (*then)());

int btn_sendV_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_sendC_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_readV_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_readC_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
// Enter in the command field: sends to the meter the console is set to.
int txt_command_call(int panel, int control, int event, void* callbackData, int eventData1,
                     int eventData2);
// Sends to the chosen meter and shows its whole answer, every line of it.
int btn_query_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
