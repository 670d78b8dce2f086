// A place for a label whose text changes often, so that its window is not laid out again at
// every change.
#pragma once

#include <QLabel>
#include <QSize>
#include <QWidget>

namespace sb::ui {

// Holds a label whose text changes often (a sweep's progress, the volts beside a count) in its
// place: a label's new text lays its whole window out again, and this lays it out only when the
// text needs more room. A word-wrapped label asks for no more width than its longest word and
// is laid out again when its text needs another height at the width it has; any other label's
// place grows to the widest text it has shown and keeps that width, so the numbers beside it do
// not shift the panel at every change.
class LabelHolder : public QWidget {
    Q_OBJECT
  public:
    // Takes the label's place in its parent's layout and puts the label inside.
    explicit LabelHolder(QLabel* label);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

  protected:
    bool event(QEvent* event) override;

  private:
    void lay_out_if_needed();
    QLabel* label_;
    int text_height_ = -1; // what a wrapped text needs at the holder's width
    QSize widest_;         // the room the widest unwrapped text shown so far took
};

} // namespace sb::ui
