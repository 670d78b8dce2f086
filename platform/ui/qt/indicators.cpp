/*
 * Turns numbers into the text the operator reads. The numeric indicator formats a value by the
 * digits and unit set as properties on it, while the volts label divides a count field's value by
 * a scale and updates itself on the field's change signal, or through field_set when that signal
 * is blocked.
 */
#include "platform/ui/qt/indicators.h"

#include <QVariant>
#include <QWidget>
#include <cmath>

#include "platform/ui/qt/readable.h"

namespace sb::ui {

NumericIndicator::NumericIndicator(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setFocusPolicy(Qt::ClickFocus);
    // No property is set on the widget yet, so this shows a plain 0 without a unit.
    set_value(0.0);
}

QString number_with_unit(double value, int digits, const QString& unit) {
    // A missing reading (NaN) is never shown as a number.
    if (std::isnan(value))
        return QString::fromUtf16(NumericIndicator::kMissingText);
    // The 'g' format drops trailing zeros and turns to an exponent for large or small values: with
    // 6 digits, 2.5 stays "2.5" and 1234567 becomes "1.23457e+06".
    const QString number = QString::number(value, 'g', digits);
    return unit.isEmpty() ? number : number + ' ' + unit;
}

void NumericIndicator::set_value(double value) {
    // Twelve significant digits unless the form says fewer: the ADC scale factor needs them.
    bool ok = false;
    int digits = property("significantDigits").toInt(&ok);
    if (!ok || digits < 1 || digits > 17)
        digits = 12;
    const QString shown = number_with_unit(value, digits, property("unit").toString());
    if (shown != text())
        setText(shown);
}

void NumericIndicator::set_text(const QString& number) {
    const QString unit = property("unit").toString();
    const QString shown = unit.isEmpty() ? number : number + ' ' + unit;
    if (shown != text())
        setText(shown);
}

CountVolts::CountVolts(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void CountVolts::follow(QSpinBox* field, double counts_per_volt) {
    field_ = field;
    // Set before the first show_count, which divides by it; it must not be 0, and the layout
    // loader refuses a form where it is.
    counts_per_volt_ = counts_per_volt;
    connect(field, &QSpinBox::valueChanged, this, &CountVolts::show_count);
    show_count(field->value());
}

void CountVolts::field_set(QSpinBox* field) {
    for (CountVolts* volts : field->window()->findChildren<CountVolts*>())
        if (volts->field_ == field)
            volts->show_count(field->value());
}

void CountVolts::show_count(int count) {
    // For example, a count of 1000 at 400 counts per volt shows as "2.5 V".
    show_readable_text(this,
                       number_with_unit(static_cast<double>(count) / counts_per_volt_, 6, "V"));
}

} // namespace sb::ui
