// The program frame: the panel callback and the quit button.
#pragma once

int panelCB(int panel, int event, void* callbackData, int eventData1, int eventData2);
int btn_quit_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
