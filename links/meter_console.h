// Free commands to either meter and one response back, outside the measurement cycle.
#pragma once

int btn_sendV_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_sendC_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_readV_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
int btn_readC_call(int panel, int control, int event, void* callbackData, int eventData1,
                   int eventData2);
