// Opening and closing the MCU serial link and both meter sessions.
#pragma once

int btn_open_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
int btn_close_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
