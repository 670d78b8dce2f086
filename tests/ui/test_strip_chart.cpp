// A strip chart repaints only what changed: the window must then show exactly what a chart
// drawn whole from the same points shows, however the points came.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QElapsedTimer>
#include <QImage>
#include <QPalette>
#include <QPixmap>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "platform/ui/qt/ui_widgets.h"

namespace {

using sb::ui::StripChart;

constexpr QSize kChartSize(480, 220);

// Waits out the repaint interval and lets every repaint reach the window.
void let_repaint() {
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 45)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

std::unique_ptr<StripChart> shown_chart() {
    auto chart = std::make_unique<StripChart>();
    chart->set_title("Current (mA)");
    chart->resize(kChartSize);
    chart->show();
    let_repaint();
    return chart;
}

// What the window holds now, not a fresh rendering of the widget.
QImage on_screen(StripChart& chart) {
    QPaintDevice* device = chart.backingStore()->paintDevice();
    if (!device || device->devType() != QInternal::Image)
        return {};
    return static_cast<QImage*>(device)->copy();
}

int differing_pixels(const QImage& a, const QImage& b) {
    int differing = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            differing += a.pixel(x, y) != b.pixel(x, y);
    return differing;
}

// The same points given whole to a new chart, on the value range the other one came to.
QImage drawn_whole(const std::vector<double>& points, int points_per_screen, QCPRange values) {
    auto chart = shown_chart();
    chart->set_points_per_screen(points_per_screen);
    chart->append_points(points);
    chart->yAxis->setRange(values);
    let_repaint();
    return on_screen(*chart);
}

struct Arrival {
    const char* what;
    int points;
    int points_per_screen;
    int points_per_repaint;
    std::function<double(int)> value;
};

void PrintTo(const Arrival& arrival, std::ostream* out) {
    *out << arrival.what;
}

class ChartRepaintTest : public ::testing::TestWithParam<Arrival> {};

TEST_P(ChartRepaintTest, PointByPointLooksLikeAllAtOnce) {
    const Arrival& arrival = GetParam();
    auto chart = shown_chart();
    chart->set_points_per_screen(arrival.points_per_screen);
    std::vector<double> points;
    for (int i = 0; i < arrival.points; i += arrival.points_per_repaint) {
        std::vector<double> arriving;
        for (int k = i; k < std::min(i + arrival.points_per_repaint, arrival.points); ++k)
            arriving.push_back(arrival.value(k));
        points.insert(points.end(), arriving.begin(), arriving.end());
        chart->append_points(arriving);
        let_repaint();
    }
    const QImage shown = on_screen(*chart);
    const QImage whole = drawn_whole(points, arrival.points_per_screen, chart->yAxis->range());
    ASSERT_EQ(shown.size(), whole.size());
    EXPECT_EQ(differing_pixels(shown, whole), 0) << arrival.what;
}

// The first paint at a size goes straight onto the window, later ones over a kept picture of
// what stays; both must put the trace over the axes alike.
TEST(ChartResize, APaintAtANewSizeLooksAsOneOverTheKeptPicture) {
    auto chart = shown_chart();
    for (int i = 0; i < 40; ++i) {
        chart->append_points({std::sin(i * 0.3) * 3});
        let_repaint();
    }
    const QImage over_picture = on_screen(*chart);
    chart->resize(kChartSize + QSize(1, 1));
    let_repaint();
    chart->resize(kChartSize);
    let_repaint();
    const QImage straight = on_screen(*chart);
    ASSERT_EQ(straight.size(), over_picture.size());
    EXPECT_EQ(differing_pixels(straight, over_picture), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, ChartRepaintTest,
    ::testing::Values(Arrival{"within the first screen, values in range", 40, 100, 1,
                              [](int i) { return std::sin(i * 0.3); }},
                      Arrival{"scrolling past a full screen", 130, 100, 1,
                              [](int i) { return std::sin(i * 0.3); }},
                      Arrival{"values leaving the range: the value axis moves", 40, 100, 1,
                              [](int i) { return i * i * 0.5; }},
                      Arrival{"gaps of missing readings", 40, 100, 1,
                              [](int i) { return i % 7 == 3 ? std::nan("") : std::cos(i * 0.2); }},
                      Arrival{"more points than pixels across, several per repaint", 600, 1000, 6,
                              [](int i) { return (i * 37 % 101) / 10.0; }}),
    [](const ::testing::TestParamInfo<Arrival>& info) { return std::to_string(info.index); });

} // namespace

namespace {

QPalette dark_palette() {
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xe0, 0xe0, 0xe0));
    dark.setColor(QPalette::Base, QColor(0x18, 0x18, 0x18));
    dark.setColor(QPalette::Text, QColor(0xe0, 0xe0, 0xe0));
    dark.setColor(QPalette::Mid, QColor(0x40, 0x40, 0x40));
    return dark;
}

// The share of an image's pixels at least `ratio` away from `background` (WCAG contrast).
double share_standing_out(const QImage& image, const QColor& background, double ratio) {
    int standing_out = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            standing_out += sb::ui::contrast_ratio(image.pixelColor(x, y), background) >= ratio;
    return static_cast<double>(standing_out) / (image.width() * image.height());
}

} // namespace

// A dark theme's palette reaches the chart (no white box on a dark panel) and the lamp (its
// unlit colour still seen), and a light one leaves them as they were.
TEST(DarkPalette, ChartsAndTheLampFollowThePalette) {
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QPalette palette = dark ? dark_palette() : QApplication::palette();
        StripChart chart;
        chart.setPalette(palette);
        chart.set_title("Current (mA)");
        chart.append_points({0.2, 0.8, 0.4});
        chart.resize(kChartSize);
        const QImage picture = chart.grab().toImage();
        const QColor base = palette.color(QPalette::Base);
        // Mostly background, and the background is the palette's.
        const QColor middle = picture.pixelColor(picture.width() / 2, picture.height() / 3);
        EXPECT_LT(sb::ui::contrast_ratio(middle, base), 1.2) << middle.name().toStdString();
        EXPECT_LT(share_standing_out(picture, base, 1.2), 0.3);
        // The axes, their numbers and the title stand out from it.
        EXPECT_GT(share_standing_out(picture, base, 4.5), 0.005);
        EXPECT_GE(sb::ui::contrast_ratio(chart.xAxis->tickLabelColor(), base), 4.5);
        EXPECT_GE(sb::ui::contrast_ratio(chart.graph(0)->pen().color(), base), 3.0);

        sb::ui::LedIndicator lamp;
        lamp.setPalette(palette);
        lamp.setAutoFillBackground(true);
        lamp.resize(40, 40);
        QColor seen[2];
        for (const bool lit : {false, true}) {
            lamp.setChecked(lit);
            // Away from the highlight the lamp shows its own colour.
            seen[lit] = lamp.grab().toImage().pixelColor(28, 28);
        }
        EXPECT_GE(sb::ui::contrast_ratio(seen[0], palette.color(QPalette::Window)), 3.0)
            << "unlit " << seen[0].name().toStdString();
        EXPECT_GE(sb::ui::contrast_ratio(seen[0], seen[1]), 2.0)
            << "unlit " << seen[0].name().toStdString() << ", lit " << seen[1].name().toStdString();
    }
}
