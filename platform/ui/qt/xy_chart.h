// The X-Y chart: one quantity against another, a trace per sweep.
#pragma once

#include "platform/ui/qt/chart_view.h"
#include <QElapsedTimer>
#include <QTimer>

namespace sb::ui {

// One quantity against another, a trace per sweep with a legend of the sweeps' labels; keeps
// the newest kKeptSweeps traces (older ones fade, the oldest go) and says so under its title.
// Pans and zooms with the mouse; until then it fits itself to its points, and follows again on
// a double-click, a clear or set_following(true). A NaN in a point leaves a gap in its trace.
class XYChart : public ChartView {
    Q_OBJECT
  public:
    explicit XYChart(QWidget* parent = nullptr);

    void set_title(const QString& title);
    QString title() const override;
    void start_trace(const QString& label);
    void add_point(double x, double y);
    void clear_traces();
    void fit_values() override;
    int trace_count() const { return graphCount(); }
    void catch_up() override;

  protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void following_set(bool on, bool turned) override;

  private:
    void schedule_replot();
    // Only the traces changed (a new point): unless the ranges move, they alone are redrawn.
    void schedule_traces_replot();
    // True when the view's ranges moved.
    bool fit_ranges();
    void fade_older_traces();

    QCPTextElement* title_ = nullptr;
    QTimer replot_timer_;
    QElapsedTimer last_replot_;
    bool replot_whole_ = true;
    // Resized since the last whole replot: the next paint replots first.
    bool stale_size_ = true;
    int traces_started_ = 0;
};

} // namespace sb::ui
