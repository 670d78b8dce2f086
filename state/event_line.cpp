/*
 * Stamps a message with the local time and writes it to the main panel's status bar; the success
 * variant empties the notice line first.
 */
#include "state/event_line.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/ui/ui.h"
#include "state/shared_state.h"

void time_of_day(char (&text)[16]) {
    using namespace std::chrono;
    // One clock reading feeds both the seconds and the milliseconds; two readings could straddle a
    // second and give a time nearly one second off.
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                  local.tm_sec, static_cast<int>(millis));
}

void show_last_event(const char* text) {
    char stamp[16];
    time_of_day(stamp);
    // Seconds are enough on the status bar.
    stamp[8] = '\0';
    const std::string line = std::string(stamp) + "  " + text;
    SetCtrlVal(mainPanel, PANEL_STATUS_BAR, line.c_str());
}

void show_success(const char* text) {
    SetCtrlVal(mainPanel, PANEL_NOTICE, "");
    show_last_event(text);
}
