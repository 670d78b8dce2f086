// The panels' group box: a Qt group box that leaves its title alone when a repaint does not
// reach it.
#pragma once

#include <QGroupBox>
#include <QRect>
#include <QStyleOptionGroupBox>

namespace sb::ui {

// A group box that draws its title only when a repaint reaches it: a field inside the box that
// changes makes the box repaint behind it, and laying out and drawing the title's text was the
// larger part of that.
class PanelGroupBox : public QGroupBox {
    Q_OBJECT
  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Where the title draws, with its reach; measuring it lays the title's text out.
    QRect title_reach(const QStyleOptionGroupBox& option);
    QRect title_reach_;
    QStyleOptionGroupBox title_reach_of_; // its text, alignment, features and check box
};

} // namespace sb::ui
