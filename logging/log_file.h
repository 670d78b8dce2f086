// Choosing, opening and closing the measurement log file.
#pragma once

int btn_log_call(int panel, int control, int event, void* callbackData, int eventData1,
                 int eventData2);
int btn_stoplog_call(int panel, int control, int event, void* callbackData, int eventData1,
                     int eventData2);
