// The worker thread's acquisition loop: paces sweeps, plots and logs each measurement.
#pragma once

int MyThreadFunction(void* functionData);

// One pass of the loop, without its closing pause.
void acquisition_pass();
