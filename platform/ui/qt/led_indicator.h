// The panels' LED: a lamp for a 0 or 1 that a screen reader meets as a read-only check box.
#pragma once

#include <QAbstractButton>
#include <QSize>

namespace sb::ui {

// A lamp that shows 0 or 1; screen readers see a read-only check box.
class LedIndicator : public QAbstractButton {
    Q_OBJECT
  public:
    explicit LedIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace sb::ui
