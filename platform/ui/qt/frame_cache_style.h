// The application's style with a memory for frames: Fusion strokes a field's rounded frame
// afresh at every repaint, and that stroke was most of repainting a reading; it loads a group
// box's frame picture from its resources (a file look-up and a time-zone conversion) each time
// a field inside the box is repainted.
#pragma once

#include <QProxyStyle>
#include <QSet>
#include <QString>

namespace sb::ui {

// Draws a line edit's or a group box's frame from a picture of it kept per size, state, colours,
// pixel ratio and the painter's render hints; every other element, and every frame it cannot
// keep, the base style draws.
class FrameCacheStyle : public QProxyStyle {
    Q_OBJECT
  public:
    explicit FrameCacheStyle(QStyle* base = nullptr);
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                            QPainter* painter, const QWidget* widget = nullptr) const override;

  private:
    static constexpr qsizetype kPaintedOnceLimit = 256;
    mutable QSet<QString> painted_once_; // group-box frames drawn once and not kept yet
};

// Installs FrameCacheStyle over the application's style once, where that style is Fusion: other
// styles may animate their frames, so a kept picture could show an old one.
void install_frame_cache_style();

} // namespace sb::ui
