// The chart panel's own controls: clear all three charts, choose points per screen. Its chart
// buttons (follow, fit, save) are the view's own.
#pragma once

int btn_clear_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int ring_pps_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
