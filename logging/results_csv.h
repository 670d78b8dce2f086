// The chart panel's Save CSV: one row per sweep point kept since the last clear, every column
// with its unit, readings in volts as the panel shows them, an empty cell for what is missing.
#pragma once

#include <string>

// The whole table as text.
std::string results_csv_text();
// Writes it whole to the path; a failure is shown in a message box. 0, or -1 on failure.
int save_results_csv(const char* path);
