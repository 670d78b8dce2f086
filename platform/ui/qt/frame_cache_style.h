// The application's style with a memory for line-edit frames: Fusion strokes a field's rounded
// frame afresh at every repaint, and that stroke was most of repainting a reading.
#pragma once

#include <QProxyStyle>

namespace sb::ui {

// Draws a line edit's frame from a picture of it kept per size, state, colours and pixel
// ratio; every other element, and every frame it cannot keep, the base style draws.
class FrameCacheStyle : public QProxyStyle {
    Q_OBJECT
  public:
    explicit FrameCacheStyle(QStyle* base = nullptr);
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override;
};

// Installs FrameCacheStyle over the application's style once, where that style is Fusion: other
// styles may animate their frames, so a kept picture could show an old one.
void install_frame_cache_style();

} // namespace sb::ui
