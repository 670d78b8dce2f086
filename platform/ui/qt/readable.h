// What a person at the panels reads and tells apart: texts that a screen reader hears change,
// and colours that stand out from what surrounds them.
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

namespace sb::ui {

// Shows a text in a label or a status bar. A screen reader knows such a widget by its
// accessible name, which hides the text; the accessible description carries the text too, and
// its change is told to the screen reader.
void show_readable_text(QWidget* widget, const QString& text);

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast_ratio(const QColor& a, const QColor& b);

// WCAG's relative luminance, 0 (black) to 1 (white).
double relative_luminance(const QColor& colour);

// A colour of the same hue that stands out from the background by WCAG's floor for a control's
// parts (3:1) at least.
QColor standing_out(QColor colour, const QColor& background);

} // namespace sb::ui
