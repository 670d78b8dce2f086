// The operator's run controls: the measure button and the sweep switch.
#pragma once

int btn_meas_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
int btn_autorun_call(int panel, int control, int event, void* callbackData, int eventData1,
                     int eventData2);
