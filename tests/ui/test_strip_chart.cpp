// A strip chart repaints only what changed: the window must then show exactly what a chart
// drawn whole from the same points shows, however the points came.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBackingStore>
#include <QElapsedTimer>
#include <QImage>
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
