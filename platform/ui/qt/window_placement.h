// Where and how big a panel's window first appears: wholly on its screen's available area,
// beside the panels already shown where both fit, never smaller than its layout allows; and
// text fields wide enough for their text at that minimum. Not handled: panels on more than one
// screen, and a screen too small for a window's minimum size (the window then overhangs it).
#pragma once

#include <vector>

class QLineEdit;
class QString;
class QWidget;

namespace sb::ui {

// Before the window is first shown; `shown` are the other panel windows already on screen,
// which may move to make room.
void place_panel_window(QWidget* window, const std::vector<QWidget*>& shown);

// A field's room for its text, frame and margins included.
int line_edit_width_for(const QLineEdit* edit, const QString& text);

} // namespace sb::ui
