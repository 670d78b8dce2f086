// The panels' read-only numbers: a double with its unit, and the volts beside a count field.
#pragma once

#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QString>

namespace sb::ui {

// A number as the operator reads it: `digits` significant digits, then the unit if any; NaN,
// the value of a missing reading, as NumericIndicator::kMissingText.
QString number_with_unit(double value, int digits, const QString& unit);

// Shows a double with the form's "significantDigits" (twelve when unset) and "unit", or a text
// given in its place; NaN shows as kMissingText.
class NumericIndicator : public QLineEdit {
    Q_OBJECT
  public:
    static constexpr char16_t kMissingText[] = u"\u2014";
    explicit NumericIndicator(QWidget* parent = nullptr);
    void set_value(double value);
    // A number already in its digits; the unit goes after it.
    void set_text(const QString& number);
};

// The volts a count field stands for, on the DAC display's scale; follows every change of the
// field, whoever makes it. The form names the field ("countsOf") and the scale ("countsPerVolt").
class CountVolts : public QLabel {
    Q_OBJECT
  public:
    explicit CountVolts(QWidget* parent = nullptr);
    void follow(QSpinBox* field, double counts_per_volt);
    // A field set by the program tells no one (its signals are blocked then); this does.
    static void field_set(QSpinBox* field);

  private:
    void show_count(int count);
    QSpinBox* field_ = nullptr;
    double counts_per_volt_ = 1.0;
};

} // namespace sb::ui
