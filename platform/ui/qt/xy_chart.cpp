#include "platform/ui/qt/xy_chart.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>

#include <QPixmap>

#include "platform/ui/ui_model.h"

namespace sb::ui {

namespace {

// Distinct hues for the sweeps, newest first in the legend.
const QColor kTraceColours[] = {QColor(20, 90, 200), QColor(200, 60, 30), QColor(30, 150, 60),
                                QColor(150, 60, 170), QColor(200, 140, 0)};
constexpr auto kXYReplotInterval = std::chrono::milliseconds(40);
constexpr double kDotSize = 4;

// A trace's dot. Stamped from a picture drawn once rather than stroked and filled as a path at
// every point of every replot, which was most of a pass's painting. The plot places a stamp by
// its size in device pixels, off centre on a screen that scales them: those keep the drawn disc.
QCPScatterStyle dot_style(const QPen& pen, qreal device_pixel_ratio) {
    QCPScatterStyle dots(QCPScatterStyle::ssDisc, pen, pen.color(), kDotSize);
    if (device_pixel_ratio != 1.0)
        return dots;
    const int side = static_cast<int>(std::ceil(kDotSize + pen.widthF())) + 2;
    QPixmap picture(side, side);
    picture.fill(Qt::transparent);
    QCPPainter painter(&picture);
    painter.setAntialiasing(true);
    dots.applyTo(&painter, pen);
    dots.drawShape(&painter, side / 2.0, side / 2.0);
    painter.end();
    return QCPScatterStyle(picture);
}

} // namespace

XYChart::XYChart(QWidget* parent) : ChartView(parent) {
    legend->setVisible(true);
    legend->setFont(QFont(font().family(), std::max(font().pointSize() - 1, 6)));
    axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    // The traces get a picture of their own: a point that moves no range redraws them alone,
    // not the axes, grid, legend and title with their text.
    layer(QStringLiteral("main"))->setMode(QCPLayer::lmBuffered);
    connect(this, &QCustomPlot::afterReplot, this, [this] { stale_size_ = false; });
    replot_timer_.setSingleShot(true);
    // The replot at hand takes in the new ranges: asking for another would replot for ever.
    connect(&replot_timer_, &QTimer::timeout, this, [this] {
        // A hidden chart keeps its points and replots whole when shown.
        if (!isVisible()) {
            replot_whole_ = true;
            return;
        }
        const bool moved = following() && fit_ranges();
        if (moved || replot_whole_)
            replot();
        else
            layer(QStringLiteral("main"))->replot(); // the whole plot where its pictures are stale
        replot_whole_ = false;
        last_replot_.start();
    });
}

void XYChart::set_title(const QString& title) {
    if (!title_) {
        plotLayout()->insertRow(0);
        title_ = new QCPTextElement(this, title,
                                    QFont(font().family(), font().pointSize(), QFont::Bold));
        plotLayout()->addElement(0, 0, title_);
        plotLayout()->insertRow(1);
        auto* rule = new QCPTextElement(
            this, QString("Last %1 sweeps kept; older ones fade").arg(kKeptSweeps),
            QFont(font().family(), std::max(font().pointSize() - 1, 6)));
        rule->setTextColor(QColor(90, 90, 90));
        plotLayout()->addElement(1, 0, rule);
    } else {
        title_->setText(title);
    }
    schedule_replot();
}

QString XYChart::title() const {
    return title_ ? title_->text() : QString();
}

void XYChart::start_trace(const QString& label) {
    QCPGraph* trace = addGraph();
    trace->setName(label);
    QPen pen(kTraceColours[traces_started_ % std::size(kTraceColours)], 1.5);
    trace->setPen(pen);
    ++traces_started_;
    while (graphCount() > static_cast<int>(kKeptSweeps))
        removeGraph(0);
    fade_older_traces();
    schedule_replot();
}

// The newest trace in full colour, each older one paler.
void XYChart::fade_older_traces() {
    const int count = graphCount();
    for (int i = 0; i < count; ++i) {
        QPen pen = graph(i)->pen();
        QColor colour = pen.color();
        const int age = count - 1 - i;
        colour.setAlpha(std::max(255 - 45 * age, 60));
        pen.setColor(colour);
        graph(i)->setPen(pen);
        graph(i)->setScatterStyle(dot_style(pen, devicePixelRatioF()));
    }
}

void XYChart::add_point(double x, double y) {
    if (graphCount() == 0)
        start_trace("points");
    QCPGraph* trace = graph(graphCount() - 1);
    auto data = trace->data();
    if (std::isnan(x)) {
        // No place on the x axis: a gap after the last point instead.
        if (!data->isEmpty())
            trace->addData((data->constEnd() - 1)->key, std::nan(""));
    } else {
        trace->addData(x, y); // a NaN value is a gap
    }
    if (data->size() > static_cast<int>(kChartHistory))
        data->removeBefore((data->constBegin() + 1)->key);
    schedule_traces_replot();
}

void XYChart::clear_traces() {
    clearGraphs();
    set_following(true);
    schedule_replot();
}

void XYChart::fit_values() {
    fit_ranges();
    schedule_replot();
}

bool XYChart::fit_ranges() {
    bool any = false;
    QCPRange keys;
    QCPRange values;
    for (int i = 0; i < graphCount(); ++i) {
        bool found_keys = false;
        bool found_values = false;
        const QCPRange k = graph(i)->data()->keyRange(found_keys);
        const QCPRange v = graph(i)->data()->valueRange(found_values);
        if (!found_keys || !found_values)
            continue;
        keys = any ? QCPRange(std::min(keys.lower, k.lower), std::max(keys.upper, k.upper)) : k;
        values =
            any ? QCPRange(std::min(values.lower, v.lower), std::max(values.upper, v.upper)) : v;
        any = true;
    }
    if (!any)
        return false;
    const QCPRange old_keys = xAxis->range();
    const QCPRange old_values = yAxis->range();
    xAxis->setRange(with_headroom(keys));
    yAxis->setRange(with_headroom(values));
    return xAxis->range() != old_keys || yAxis->range() != old_values;
}

void XYChart::showEvent(QShowEvent* event) {
    ChartView::showEvent(event);
    schedule_replot();
}

// A window being placed resizes its charts more than once before its first paint: each size
// is laid out and drawn when painted, not at every resize as QCustomPlot does.
void XYChart::resizeEvent(QResizeEvent*) {
    setViewport(rect());
    stale_size_ = true;
    update();
}

void XYChart::paintEvent(QPaintEvent* event) {
    if (stale_size_)
        replot(rpQueuedRefresh);
    ChartView::paintEvent(event);
}

void XYChart::following_set(bool on, bool) {
    if (on)
        fit_values();
}

void XYChart::catch_up() {
    if (following() && fit_ranges())
        schedule_replot();
}

void XYChart::schedule_replot() {
    replot_whole_ = true;
    schedule_traces_replot();
}

// Once the changes of this turn of the event loop are in, unless the chart replotted within
// the interval; then when it is over. A pass's points need no wake-up of their own.
void XYChart::schedule_traces_replot() {
    if (replot_timer_.isActive())
        return;
    const auto since = std::chrono::milliseconds(
        last_replot_.isValid() ? last_replot_.elapsed() : kXYReplotInterval.count());
    replot_timer_.start(since >= kXYReplotInterval ? std::chrono::milliseconds(0)
                                                   : kXYReplotInterval - since);
}

} // namespace sb::ui
