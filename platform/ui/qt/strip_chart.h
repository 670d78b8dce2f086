// The strip chart: one value per point, scrolling when full, drawn straight onto the window
// over a cached backdrop.
#pragma once

#include "platform/ui/qt/chart_view.h"
#include <QElapsedTimer>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <cstddef>
#include <vector>

namespace sb::ui {

// Scrolls when full, repaints at most once a kRepaintInterval however fast points arrive, keeps at
// most the model's history of points, pans and zooms with the mouse, saves PNG or CSV.
// It follows its newest points until the operator pans or zooms it; then it says so on the
// plot and follows again on a double-click, on a clear or on set_following(true).
class StripChart : public ChartView {
    Q_OBJECT
  public:
    explicit StripChart(QWidget* parent = nullptr);

    void append_points(const std::vector<double>& values);
    // Points up to this number never reached the chart (its queue keeps only the newest): the
    // next one is drawn at its own number, so the keys and the sweep marks stay true.
    void skip_to(std::size_t point_number);
    void clear_points();
    void set_points_per_screen(int points);
    int points_per_screen() const { return points_per_screen_; }
    std::size_t point_count() const;

    void fit_values() override;
    void set_title(const QString& title);
    QString title() const override;
    // A dashed line before the point with this index (counted since the last clear).
    void mark_sweep_start(std::size_t point_index);
    std::size_t sweep_mark_count() const { return sweep_marks_.size(); }
    // Its ranges on its newest points now, as the next repaint would put them (for a picture
    // taken before that repaint).
    void catch_up() override;
    // These charts show the keys this one shows: a pan or zoom of any moves them all, they follow
    // the newest points together, and their plots start at one left edge.
    static void share_keys(const std::vector<StripChart*>& charts);
    // The operator's view of the keys, as a partner's pan or zoom sets it.
    void show_keys(const QCPRange& keys);

  protected:
    void following_set(bool on, bool turned) override;
    // Never left of point 0.
    void keep_view_in_bounds() override;
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void updateLayout() override;

  private:
    void schedule_repaint();
    void schedule_whole_repaint();
    void repaint_now();
    void invalidate_backdrop();
    void lay_out();
    QColor background_colour() const;
    void draw_backdrop(QCPPainter& painter, bool with_key_axis);
    void draw_over_backdrop(QCPPainter& painter, bool with_key_axis);
    void render_backdrop(QPixmap& picture, bool with_key_axis);
    // Where the points since the last repaint go, with the segment joining them to the rest.
    QRect new_points_rect() const;
    void update_x_range();
    void update_accessible_description();
    // Background, axes, grid, texts and trace from the palette: a dark theme's charts are dark.
    void follow_palette();
    // A left margin as wide as the widest partner's, so the key axes line up.
    void line_up_with_partners();

    std::vector<QPointer<StripChart>> partners_;
    QCPGraph* graph_;
    QCPTextElement* title_ = nullptr;
    QCPTextElement* key_name_ = nullptr;
    std::vector<QCPItemStraightLine*> sweep_marks_;
    QCPItemText* paused_label_;
    QTimer repaint_timer_;
    QElapsedTimer last_repaint_;
    // Everything that stays while the value range, size and title stay: background, value axis
    // and grid, title, the keys' name. Points and the key axis are drawn over it.
    QPixmap scrolling_backdrop_;
    // The same with the key axis, for a chart not scrolling.
    QPixmap still_backdrop_;
    bool scrolling_backdrop_valid_ = false;
    bool still_backdrop_valid_ = false;
    bool backdrop_stale_ = true;
    QSize layout_size_;
    qreal layout_ratio_ = 0;
    bool key_ticks_stale_ = true;
    bool repaint_whole_ = true;
    bool layout_frozen_ = false;
    double repainted_up_to_key_ = 0;
    int points_per_screen_ = 100;
    double next_key_ = 0;
};

} // namespace sb::ui
