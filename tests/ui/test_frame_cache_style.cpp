// A line edit's frame drawn from the kept picture must be the frame the base style draws, in
// every state that changes it, at any place on the canvas and pixel ratio.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOption>
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "platform/ui/qt/frame_cache_style.h"

namespace {

struct FrameCase {
    const char* name;
    QStyle::State state;
    QSize size;
    QPoint at; // where the frame sits on the canvas
    qreal ratio;
};

QImage draw_frame(const QStyle& style, const FrameCase& c, const QPalette& palette) {
    QImage canvas(QSize(c.size.width() + 40, c.size.height() + 20) * c.ratio,
                  QImage::Format_ARGB32_Premultiplied);
    canvas.setDevicePixelRatio(c.ratio);
    canvas.fill(QColor(239, 235, 231)); // a window's colour, as behind a field
    QStyleOptionFrame option;
    option.state = c.state;
    option.rect = QRect(c.at, c.size);
    option.palette = palette;
    option.lineWidth = 1;
    QPainter painter(&canvas);
    style.drawPrimitive(QStyle::PE_FrameLineEdit, &option, &painter);
    return canvas;
}

int largest_difference(const QImage& a, const QImage& b) {
    if (a.size() != b.size())
        return 256;
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            largest = std::max({largest, std::abs(qRed(p) - qRed(q)),
                                std::abs(qGreen(p) - qGreen(q)), std::abs(qBlue(p) - qBlue(q))});
        }
    return largest;
}

const QStyle::State kEnabled = QStyle::State_Enabled;
const FrameCase kFrameCases[] = {
    {"unfocused", kEnabled, {120, 24}, {10, 5}, 1.0},
    {"focused", kEnabled | QStyle::State_HasFocus, {120, 24}, {10, 5}, 1.0},
    {"dimmed", QStyle::State_None, {120, 24}, {10, 5}, 1.0},
    {"read-only elsewhere", kEnabled | QStyle::State_ReadOnly, {120, 24}, {0, 0}, 1.0},
    {"other size", kEnabled, {90, 30}, {10, 5}, 1.0},
    {"double ratio", kEnabled, {120, 24}, {7, 3}, 2.0},
    {"double ratio focused", kEnabled | QStyle::State_HasFocus, {120, 24}, {3, 9}, 2.0},
    {"fractional ratio", kEnabled | QStyle::State_HasFocus, {120, 24}, {3, 9}, 1.25},
};

// One style and one palette for all cases, as a panel's fields share them: each case must find
// its own picture, never another state's, size's or ratio's.
TEST(FrameCacheStyle, KeptFramesAreTheBaseStylesFrames) {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    sb::ui::FrameCacheStyle cached(QStyleFactory::create("Fusion"));
    const QPalette palette = fusion->standardPalette();
    // The first round draws and keeps the pictures, the second one is drawn from them. A picture
    // blended on is a step of rounding away from a stroke drawn straight on: one level at most.
    for (const char* round : {"drawn while kept", "from the kept picture"})
        for (const FrameCase& c : kFrameCases)
            EXPECT_LE(
                largest_difference(draw_frame(cached, c, palette), draw_frame(*fusion, c, palette)),
                1)
                << c.name << ", " << round;
}

// Two fields of one size but different colours must not share a picture.
TEST(FrameCacheStyle, AFieldInOtherColoursGetsItsOwnFrame) {
    sb::ui::FrameCacheStyle cached(QStyleFactory::create("Fusion"));
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    const FrameCase c{"Focused", kEnabled | QStyle::State_HasFocus, {100, 24}, {5, 5}, 1.0};
    QPalette red = fusion->standardPalette();
    red.setColor(QPalette::Highlight, Qt::red);
    draw_frame(cached, c, fusion->standardPalette());
    EXPECT_LE(largest_difference(draw_frame(cached, c, red), draw_frame(*fusion, c, red)), 1);
    EXPECT_GT(largest_difference(draw_frame(*fusion, c, red),
                                 draw_frame(*fusion, c, fusion->standardPalette())),
              100)
        << "the highlight colour shows in a focused frame";
}

} // namespace
