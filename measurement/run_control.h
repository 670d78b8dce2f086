// The operator's run controls: the measure button, the sweep switch and the choice of sending
// the board back to 0 when a sweep ends.
#pragma once

int btn_meas_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
int btn_autorun_call(int panel, int control, int event, void* callbackData, int eventData1,
                     int eventData2);
int chk_return_to_zero_call(int panel, int control, int event, void* callbackData, int eventData1,
                            int eventData2);
