// A line edit's or a group box's frame drawn from the kept picture must be the frame the base
// style draws, in every state that changes it, at any place on the canvas and pixel ratio.
#include <gtest/gtest.h>

#include <QGroupBox>
#include <QImage>
#include <QPainter>
#include <QPixmapCache>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>
#include <memory>

#include "image_difference.h"
#include "platform/ui/qt/frame_cache_style.h"
#include "platform/ui/qt/ui_widgets.h"

namespace {

using sb::test::largest_difference;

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

struct BoxCase {
    const char* name;
    const char* title;
    bool checkable;
    int point_size; // 0: the application's font
    QSize size;
};

const BoxCase kBoxCases[] = {
    {"titled", "Sweep settings", false, 0, {300, 140}},
    {"untitled", "", false, 0, {300, 140}},
    {"checkable, untitled", "", true, 0, {300, 140}},
    {"titled, larger font", "Sweep settings", false, 20, {300, 140}},
    {"titled, other size", "Sweep settings", false, 0, {180, 90}},
};

void give_box_its_case(QGroupBox& box, const BoxCase& c) {
    box.setTitle(c.title);
    box.setCheckable(c.checkable);
    if (c.point_size) {
        QFont font = box.font();
        font.setPointSize(c.point_size);
        box.setFont(font);
    }
    box.resize(c.size);
}

QImage draw_box(QStyle& style, const BoxCase& c, void (*set_up)(QPainter&) = nullptr) {
    QGroupBox box;
    box.setStyle(&style);
    give_box_its_case(box, c);
    QImage canvas(c.size, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(QColor(239, 235, 231));
    if (set_up) {
        QPainter painter(&canvas);
        set_up(painter);
        box.render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    } else {
        box.render(&canvas, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return canvas;
}

// The frame sits lower under a title than without one, and a title's height follows the font:
// boxes of one size that differ in those must each get their own picture.
TEST(FrameCacheStyle, KeptGroupBoxFramesAreTheBaseStylesFrames) {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    sb::ui::FrameCacheStyle cached(QStyleFactory::create("Fusion"));
    // A box's picture is made at its second paint: three rounds reach the kept one.
    for (const char* round : {"drawn straight", "drawn while kept", "from the kept picture"})
        for (const BoxCase& c : kBoxCases)
            EXPECT_LE(largest_difference(draw_box(cached, c), draw_box(*fusion, c)), 1)
                << c.name << ", " << round;
    EXPECT_GT(largest_difference(draw_box(*fusion, kBoxCases[0]),
                                 draw_box(*fusion, {"", "", false, 0, {300, 140}})),
              0)
        << "a title moves the frame";
}

struct RenderingPainter {
    const char* name;
    void (*set_up)(QPainter&);
};

const RenderingPainter kRenderingPainters[] = {
    {"turned", [](QPainter& p) { p.rotate(10); }},
    {"half a pixel off", [](QPainter& p) { p.translate(0.5, 0.5); }},
    {"doubled", [](QPainter& p) { p.scale(2, 2); }},
    {"copying its source",
     [](QPainter& p) { p.setCompositionMode(QPainter::CompositionMode_Source); }},
};

// A box rendered through another painter (a proxy widget's, a print preview's) brings that
// painter's transform and composition mode, which the box's own painter does not show.
TEST(FrameCacheStyle, ABoxRenderedThroughAnotherPainterLooksAsTheBaseStylesBox) {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    sb::ui::FrameCacheStyle cached(QStyleFactory::create("Fusion"));
    const BoxCase& c = kBoxCases[0];
    for (const RenderingPainter& painter : kRenderingPainters)
        for (const char* round : {"drawn straight", "drawn while kept", "from the kept picture"})
            EXPECT_LE(largest_difference(draw_box(cached, c, painter.set_up),
                                         draw_box(*fusion, c, painter.set_up)),
                      1)
                << painter.name << ", " << round;
}

struct OpenGroupBox : QGroupBox {
    using QGroupBox::initStyleOption;
};

// A repaint that does not reach a box's title draws the frame alone; it must be the frame the
// base style draws when asked for the frame alone.
TEST(FrameCacheStyle, AGroupBoxFrameDrawnAloneIsTheBaseStylesFrameAlone) {
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create("Fusion"));
    sb::ui::FrameCacheStyle cached(QStyleFactory::create("Fusion"));
    struct Painting {
        const char* name;
        qreal ratio;
        bool smooth;
    };
    for (const Painting& painting :
         {Painting{"plain", 1.0, false}, Painting{"double", 2.0, false},
          Painting{"smoothing", 1.0, true}, Painting{"double, smoothing", 2.0, true}})
        for (const BoxCase& c : kBoxCases) {
            OpenGroupBox box;
            give_box_its_case(box, c);
            QStyleOptionGroupBox option;
            box.initStyleOption(&option);
            option.subControls = QStyle::SC_GroupBoxFrame;
            // Fusion first, then the cached style three times: drawn straight, while kept, and
            // from the kept picture.
            QImage drawn[4];
            for (int which : {0, 1, 2, 3}) {
                QStyle& style = which ? static_cast<QStyle&>(cached) : *fusion;
                drawn[which] = QImage(c.size * painting.ratio, QImage::Format_ARGB32_Premultiplied);
                drawn[which].setDevicePixelRatio(painting.ratio);
                drawn[which].fill(QColor(239, 235, 231));
                QPainter painter(&drawn[which]);
                painter.setRenderHint(QPainter::SmoothPixmapTransform, painting.smooth);
                style.drawComplexControl(QStyle::CC_GroupBox, &option, &painter, &box);
            }
            for (int which : {1, 2, 3})
                EXPECT_LE(largest_difference(drawn[which], drawn[0]), 1)
                    << c.name << ", " << painting.name << ", paint " << which;
        }
}

class FrameCountingStyle : public QProxyStyle {
  public:
    explicit FrameCountingStyle(int& drawn)
        : QProxyStyle(QStyleFactory::create("Fusion")), drawn_(drawn) {}
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget = nullptr) const override {
        drawn_ += element == PE_FrameGroupBox;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

  private:
    int& drawn_;
};

struct ShownBoxCase {
    const char* name;
    bool ours;
    QSize size;
    QRect (*repainted)(const QGroupBox& box);
    int frames_drawn_in_three_repaints;
};

QRect whole(const QGroupBox& box) {
    return box.rect();
}

const ShownBoxCase kShownBoxCases[] = {
    {"Qt's box, whole", false, {300, 140}, whole, 0},
    {"ours, whole", true, {300, 140}, whole, 0},
    {"ours, below the title",
     true,
     {300, 140},
     [](const QGroupBox& box) { return box.rect().adjusted(0, 40, 0, 0); },
     0},
    // Its picture would take most of Qt's picture cache and push the others out.
    {"ours, too large to keep", true, {1400, 1000}, whole, 3},
};

// A shown box paints through a style painter, which smooths pixmaps (unlike the plain painters
// above): its frame must come from the kept picture all the same.
TEST(FrameCacheStyle, AShownBoxRepaintsItsFrameFromThePicture) {
    for (const ShownBoxCase& c : kShownBoxCases) {
        QPixmapCache::clear();
        int frames_drawn = 0;
        sb::ui::FrameCacheStyle cached(new FrameCountingStyle(frames_drawn));
        QWidget window;
        QGroupBox* box = c.ours ? new sb::ui::PanelGroupBox(&window) : new QGroupBox(&window);
        box->setTitle("Sweep settings");
        box->setStyle(&cached);
        box->setGeometry(QRect(QPoint(10, 10), c.size));
        window.resize(c.size + QSize(20, 20));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window)) << c.name;
        // The first paints draw the frame and keep it (a window may still change state then).
        for (int i = 0; i < 3; ++i)
            box->repaint(c.repainted(*box));
        ASSERT_GT(frames_drawn, 0) << c.name;
        frames_drawn = 0;
        for (int i = 0; i < 3; ++i)
            box->repaint(c.repainted(*box));
        EXPECT_EQ(frames_drawn, c.frames_drawn_in_three_repaints) << c.name;
    }
}

} // namespace
