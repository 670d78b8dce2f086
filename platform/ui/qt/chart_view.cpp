/*
 * Lets the operator take over a chart's view and hand it back. Mouse moves and wheel turns run
 * inside one wrapper that compares the axis ranges before and after, so an event that leaves the
 * view as it was does not stop the following. A double-click starts it again, and a menu choice
 * goes on to act_on_chart.
 */
#include "platform/ui/qt/chart_view.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <algorithm>
#include <cmath>

#include "platform/ui/qt/chart_actions.h"

namespace sb::ui {

ChartView::ChartView(QWidget* parent) : QCustomPlot(parent) {
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    axisRect()->setRangeZoom(Qt::Horizontal | Qt::Vertical);
}

// Values from 2 to 4 have a margin of 0.2, giving 1.8 to 4.2; a flat 10 gets 0.5 either way, and a
// flat 0 gets 1e-9, so the range keeps some width.
QCPRange ChartView::with_headroom(const QCPRange& values) {
    const double span = values.size();
    const double scale = std::max(std::fabs(values.lower), std::fabs(values.upper));
    const double margin = span > 0 ? span * 0.1 : std::max(scale * 0.05, 1e-9);
    return {values.lower - margin, values.upper + margin};
}

void ChartView::set_following(bool on) {
    const bool turned = on != following_;
    following_ = on;
    // Runs after the flag is stored, and on a repeated call too; the signal below goes out on a
    // change only.
    following_set(on, turned);
    if (turned)
        Q_EMIT following_changed(on);
}

template <typename Handle> void ChartView::watch_for_operator_view(Handle&& handle) {
    const QCPRange keys = xAxis->range();
    const QCPRange values = yAxis->range();
    handle();
    keep_view_in_bounds();
    if (xAxis->range() != keys || yAxis->range() != values)
        set_following(false);
    // A vertical zoom alone stops the following but sends nothing here.
    if (xAxis->range() != keys)
        Q_EMIT keys_moved_by_operator(xAxis->range());
}

void ChartView::mouseMoveEvent(QMouseEvent* event) {
    watch_for_operator_view([&] { QCustomPlot::mouseMoveEvent(event); });
}

void ChartView::wheelEvent(QWheelEvent* event) {
    watch_for_operator_view([&] { QCustomPlot::wheelEvent(event); });
}

void ChartView::mouseDoubleClickEvent(QMouseEvent* event) {
    QCustomPlot::mouseDoubleClickEvent(event);
    set_following(true);
}

void ChartView::contextMenuEvent(QContextMenuEvent* event) {
    QMenu menu(this);
    QAction* follow = menu.addAction("Follow latest points");
    QAction* fit = menu.addAction("Fit values");
    menu.addSeparator();
    QAction* png = menu.addAction("Save as PNG...");
    QAction* csv = menu.addAction("Save as CSV...");
    // Null when the menu is dismissed, which matches no action below.
    QAction* chosen = menu.exec(event->globalPos());
    if (chosen == follow)
        act_on_chart(this, ChartAction::Follow);
    else if (chosen == fit)
        act_on_chart(this, ChartAction::Fit);
    else if (chosen == png)
        act_on_chart(this, ChartAction::SavePng);
    else if (chosen == csv)
        act_on_chart(this, ChartAction::SaveCsv);
}

} // namespace sb::ui
