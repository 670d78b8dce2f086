// `<log file>.json` beside an open log: the program, the bench (meters' resources, *IDN?
// answers, ranges and resolutions, the board's device) and each sweep since the log was opened,
// rewritten whole at every sweep's start and end. Not for a log that is no regular file or
// whose folder cannot be written; a failed write is told once per log.
#pragma once

#include <string>

// The log file at `filename` has just been opened (main thread).
void run_description_log_opened();
// Writes it once more, then no longer (main thread).
void run_description_log_closed();
// Rewrites it now, when one is kept; either thread.
void write_run_description();
// The description as text, for the log at that path.
std::string run_description_text(const std::string& log_path);
