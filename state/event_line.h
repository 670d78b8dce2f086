// The main panel's status bar: the last thing that happened, with the time of day, so an
// operator who looked away can tell what the bench did last.
#pragma once

// Callable from either thread.
void show_last_event(const char* text);
// An action that succeeded: shown as the last event, and the notice line's complaint about an
// earlier action goes, since it no longer holds.
void show_success(const char* text);
// "HH:MM:SS.mmm" of now, local time.
void time_of_day(char (&text)[16]);
