// The operator's run controls: the measure button, the sweep switch and the choice of sending
// the board back to 0 when a sweep ends.
#pragma once

#include <cstddef>
#include <cstdint>

int btn_meas_call(int panel, int control, int event, void* callbackData, int eventData1,
                  int eventData2);
int btn_autorun_call(int panel, int control, int event, void* callbackData, int eventData1,
                     int eventData2);
int chk_return_to_zero_call(int panel, int control, int event, void* callbackData, int eventData1,
                            int eventData2);

// A sweep's name in the X-Y charts' legend: its number, the time it started and its values.
void sweep_trace_label(std::uint32_t number, std::int32_t start, std::int32_t step,
                       std::int32_t final_value, bool steps, char* label, std::size_t size);
