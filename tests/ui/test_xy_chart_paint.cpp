// What the window shows of an X-Y chart is the chart at its size of the moment: the chart is
// laid out and drawn when it is painted, not at each resize, and must still be whole on its
// window's first paint and on the first paint after a resize.
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>

#include "platform/ui/qt/ui_widgets.h"
#include "ui_helpers.h"

namespace {

// The part of the window's picture on screen where the widget is.
QImage on_screen(QWidget* widget) {
    QWidget* window = widget->window();
    const QPixmap shot = window->screen()->grabWindow(window->winId());
    const qreal ratio = shot.devicePixelRatio();
    const QRect where(widget->mapTo(window, QPoint(0, 0)) * ratio, widget->size() * ratio);
    return shot.copy(where).toImage().convertToFormat(QImage::Format_RGB32);
}

// The share of pixels that differ clearly (text edges may be smoothed a little differently).
double share_differing(const QImage& a, const QImage& b) {
    if (a.size() != b.size() || a.isNull())
        return 1.0;
    long long differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y);
            const QRgb q = b.pixel(x, y);
            const int most = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                       std::abs(qBlue(p) - qBlue(q))});
            differing += most > 48;
        }
    }
    return static_cast<double>(differing) / (a.width() * a.height());
}

// The chart drawn straight into a picture of its size, past its paint.
QImage drawn_whole(QCustomPlot* chart) {
    return chart->toPixmap(chart->width(), chart->height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

// Tells whether its plot had been drawn at its size when its first paint ended (the picture
// that paint put on the window).
class FirstPaintWatched : public sb::ui::XYChart {
  public:
    FirstPaintWatched() {
        connect(this, &QCustomPlot::afterReplot, this, [this] { drawn_at_ = size(); });
    }
    bool painted = false;
    bool drawn_at_size_when_first_painted = false;

  protected:
    void paintEvent(QPaintEvent* event) override {
        sb::ui::XYChart::paintEvent(event);
        if (!painted)
            drawn_at_size_when_first_painted = drawn_at_ == size();
        painted = true;
    }

  private:
    QSize drawn_at_;
};

constexpr double kSameLook = 0.01;

TEST(XYChartPaint, TheFirstPaintAndThePaintAfterAResizeShowTheWholeChartAtItsSize) {
    QWidget window;
    auto* chart = new FirstPaintWatched;
    chart->set_title("I-V");
    chart->start_trace("#1");
    for (int i = 0; i < 10; ++i)
        chart->add_point(i, 0.5 * i * i);
    (new QVBoxLayout(&window))->addWidget(chart);
    window.resize(420, 300);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    sb::test::settle();
    // Blank, or the axes alone, would differ in a good part of the chart.
    ASSERT_TRUE(chart->painted);
    EXPECT_TRUE(chart->drawn_at_size_when_first_painted) << "the first paint shows the chart";
    EXPECT_LT(share_differing(on_screen(chart), drawn_whole(chart)), kSameLook);

    // Resized more than once between two paints, as a window being placed is.
    window.resize(600, 380);
    window.resize(300, 240);
    sb::test::settle();
    EXPECT_LT(share_differing(on_screen(chart), drawn_whole(chart)), kSameLook)
        << "the paint after a resize shows the chart at its new size";

    // Shown again at another size just after a replot, so that the chart's own replot for
    // the show waits out its interval and the first paint comes before it.
    chart->add_point(10, 50);
    sb::test::settle();
    window.hide();
    window.resize(520, 320);
    chart->painted = false;
    window.show();
    ASSERT_TRUE(QTest::qWaitFor([chart] { return chart->painted; }, 5000));
    EXPECT_TRUE(chart->drawn_at_size_when_first_painted)
        << "the first paint after the show shows the chart at its new size";
}

} // namespace
