/*
 * Measures colour contrast from linearised sRGB channels, uses it to shift colours away from a
 * background, and sets a widget's shown text together with its accessible description.
 */
#include "platform/ui/qt/readable.h"

#include <QLabel>
#include <QStatusBar>
#include <algorithm>
#include <cmath>

namespace sb::ui {

namespace {

// WCAG's floor for a control's parts against what surrounds them.
constexpr double kLeastContrast = 3.0;

} // namespace

double relative_luminance(const QColor& colour) {
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

QColor standing_out(QColor colour, const QColor& background) {
    // Near 0.18 black and white contrast about equally with the background (0.23 / 0.05 = 4.6,
    // 1.05 / 0.23 = 4.57), so the colour moves towards the side with more room.
    const bool dark_background = relative_luminance(background) < 0.18;
    for (int i = 0; i < 16 && contrast_ratio(colour, background) < kLeastContrast; ++i)
        colour = dark_background ? colour.lighter(120) : colour.darker(120);
    return colour;
}

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void show_readable_text(QWidget* widget, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
    else if (auto* bar = qobject_cast<QStatusBar*>(widget))
        bar->showMessage(text);
    // Setting the description notifies screen readers, so an unchanged text is not announced
    // again.
    if (widget->accessibleDescription() != text)
        widget->setAccessibleDescription(text);
}

} // namespace sb::ui
