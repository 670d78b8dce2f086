// Our own widget classes, placed in the layout file as promoted placeholders: an LED, a
// read-only numeric indicator for doubles and a single-trace strip chart.
#pragma once

#include "platform/ui/qt/qcustomplot_include.h"
#include <QAbstractButton>
#include <QLineEdit>
#include <QTimer>

namespace sb::ui {

// A lamp that shows 0 or 1; screen readers see a read-only check box.
class LedIndicator : public QAbstractButton {
    Q_OBJECT
  public:
    explicit LedIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// Shows a double; NaN, the value of a missing reading, shows as kMissingText.
class NumericIndicator : public QLineEdit {
    Q_OBJECT
  public:
    static constexpr char16_t kMissingText[] = u"\u2014";
    explicit NumericIndicator(QWidget* parent = nullptr);
    void set_value(double value);
};

// Scrolls when full, repaints at most once a kRepaintInterval however fast points arrive, keeps at
// most the model's history of points, pans and zooms with the mouse, saves PNG or CSV.
class StripChart : public QCustomPlot {
    Q_OBJECT
  public:
    explicit StripChart(QWidget* parent = nullptr);

    void append_points(const std::vector<double>& values);
    void clear_points();
    void set_points_per_screen(int points);
    int points_per_screen() const { return points_per_screen_; }
    std::size_t point_count() const;
    bool follows_latest() const { return follow_latest_; }

    bool save_csv(const QString& path) const;

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void schedule_repaint();
    void repaint_now();
    void update_x_range();
    void update_accessible_description();

    QCPGraph* graph_;
    QTimer repaint_timer_;
    int points_per_screen_ = 100;
    double next_key_ = 0;
    bool follow_latest_ = true;
};

} // namespace sb::ui
