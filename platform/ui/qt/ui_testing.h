// Seams for tests that drive the real program: a function run on the main thread as soon as
// the event loop starts, and lookup of the live widgets behind a panel.
#pragma once

#include <functional>

class QWidget;

namespace sb::ui {

void set_event_loop_start_hook(std::function<void()> hook);
// The top-level window of a panel, or null.
QWidget* panel_window(int panel);
// The widget of a control, or null.
QWidget* control_widget(int panel, int control);

} // namespace sb::ui
