// Our own widget classes, placed in the layout file as promoted placeholders: an LED, a
// read-only numeric indicator for doubles, the volts beside a count field and a single-trace
// strip chart.
#pragma once

#include "platform/ui/qt/qcustomplot_include.h"
#include <QAbstractButton>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QSpinBox>
#include <QStyleOptionGroupBox>
#include <QTimer>
#include <functional>
#include <string>
#include <vector>

namespace sb::ui {

// A group box that draws its title only when a repaint reaches it: a field inside the box that
// changes makes the box repaint behind it, and laying out and drawing the title's text was the
// larger part of that.
class PanelGroupBox : public QGroupBox {
    Q_OBJECT
  public:
    using QGroupBox::QGroupBox;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Where the title draws, with its reach; measuring it lays the title's text out.
    QRect title_reach(const QStyleOptionGroupBox& option);
    QRect title_reach_;
    QStyleOptionGroupBox title_reach_of_; // its text, alignment, features and check box
};

// Holds a label whose text changes often (a sweep's progress, the volts beside a count) in its
// place: a label's new text lays its whole window out again, and this lays it out only when the
// text needs more room. A word-wrapped label asks for no more width than its longest word and
// is laid out again when its text needs another height at the width it has; any other label's
// place grows to the widest text it has shown and keeps that width, so the numbers beside it do
// not shift the panel at every change.
class LabelHolder : public QWidget {
    Q_OBJECT
  public:
    // Takes the label's place in its parent's layout and puts the label inside.
    explicit LabelHolder(QLabel* label);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override;
    int heightForWidth(int width) const override;

  protected:
    bool event(QEvent* event) override;

  private:
    void lay_out_if_needed();
    QLabel* label_;
    int text_height_ = -1; // what a wrapped text needs at the holder's width
    QSize widest_;         // the room the widest unwrapped text shown so far took
};

// Shows a text in a label or a status bar. A screen reader knows such a widget by its
// accessible name, which hides the text; the accessible description carries the text too, and
// its change is told to the screen reader.
void show_readable_text(QWidget* widget, const QString& text);

// WCAG's contrast ratio of two colours, 1 to 21.
double contrast_ratio(const QColor& a, const QColor& b);

// A lamp that shows 0 or 1; screen readers see a read-only check box.
class LedIndicator : public QAbstractButton {
    Q_OBJECT
  public:
    explicit LedIndicator(QWidget* parent = nullptr);
    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
};

// A number as the operator reads it: `digits` significant digits, then the unit if any; NaN,
// the value of a missing reading, as NumericIndicator::kMissingText.
QString number_with_unit(double value, int digits, const QString& unit);

// Shows a double with the form's "significantDigits" (twelve when unset) and "unit", or a text
// given in its place; NaN shows as kMissingText.
class NumericIndicator : public QLineEdit {
    Q_OBJECT
  public:
    static constexpr char16_t kMissingText[] = u"\u2014";
    explicit NumericIndicator(QWidget* parent = nullptr);
    void set_value(double value);
    // A number already in its digits; the unit goes after it.
    void set_text(const QString& number);
};

// The volts a count field stands for, on the DAC display's scale; follows every change of the
// field, whoever makes it. The form names the field ("countsOf") and the scale ("countsPerVolt").
class CountVolts : public QLabel {
    Q_OBJECT
  public:
    explicit CountVolts(QWidget* parent = nullptr);
    void follow(QSpinBox* field, double counts_per_volt);
    // A field set by the program tells no one (its signals are blocked then); this does.
    static void field_set(QSpinBox* field);

  private:
    void show_count(int count);
    QSpinBox* field_ = nullptr;
    double counts_per_volt_ = 1.0;
};

// Scrolls when full, repaints at most once a kRepaintInterval however fast points arrive, keeps at
// most the model's history of points, pans and zooms with the mouse, saves PNG or CSV.
// It follows its newest points until the operator pans or zooms it; then it says so on the
// plot and follows again on a double-click, on a clear or on set_following(true).
class StripChart : public QCustomPlot {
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
    bool following() const { return following_; }
    void set_following(bool on);

    void fit_values();
    void set_title(const QString& title);
    QString title() const;
    // A dashed line before the point with this index (counted since the last clear).
    void mark_sweep_start(std::size_t point_index);
    std::size_t sweep_mark_count() const { return sweep_marks_.size(); }
    // Its ranges on its newest points now, as the next repaint would put them (for a picture
    // taken before that repaint).
    void catch_up();
    // These charts show the keys this one shows: a pan or zoom of any moves them all, they follow
    // the newest points together, and their plots start at one left edge.
    static void share_keys(const std::vector<StripChart*>& charts);
    // The operator's view of the keys, as a partner's pan or zoom sets it.
    void show_keys(const QCPRange& keys);

  Q_SIGNALS:
    void following_changed(bool on);
    void keys_moved_by_operator(const QCPRange& keys);

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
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
    // Runs an event of the operator's; a change of either range stops the following.
    template <typename Handle> void watch_for_operator_view(Handle&& handle);

    // Never left of point 0.
    void keep_keys_from_zero();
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
    bool following_ = true;
};

// One quantity against another, a trace per sweep with a legend of the sweeps' labels; keeps
// the newest kKeptSweeps traces (older ones fade, the oldest go) and says so under its title.
// Pans and zooms with the mouse; until then it fits itself to its points, and follows again on
// a double-click, a clear or set_following(true). A NaN in a point leaves a gap in its trace.
class XYChart : public QCustomPlot {
    Q_OBJECT
  public:
    explicit XYChart(QWidget* parent = nullptr);

    void set_title(const QString& title);
    QString title() const;
    void start_trace(const QString& label);
    void add_point(double x, double y);
    void clear_traces();
    void fit_values();
    bool following() const { return following_; }
    void set_following(bool on);
    int trace_count() const { return graphCount(); }
    // Its view as the operator sees it now, for a picture taken before the next repaint.
    void catch_up();

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    void schedule_replot();
    void fade_older_traces();
    template <typename Handle> void watch_for_operator_view(Handle&& handle);

    QCPTextElement* title_ = nullptr;
    QTimer replot_timer_;
    bool following_ = true;
    int traces_started_ = 0;
};

// Offers the values a text or number field had when they were used, newest first, from a
// drop-down button at the field's end; picking one is as if the operator typed it.
void offer_history(QWidget* field, const std::vector<std::string>& values);
// Adds "Find…" to that drop-down, shown even before any value was used; `find` runs once the
// menu has closed.
void offer_find(QWidget* field, std::function<void()> find);

// Through the program's CSV writer when one is set (SetChartCsvWriter); otherwise every
// chart's points in one table, a column per chart headed by its axis label (with its unit); a
// missing value is "nan", a point a chart does not have an empty cell; ".csv" is added to a
// path without it.
bool save_charts_csv(QString path, const std::vector<const StripChart*>& charts);
// The charts one below the other in one picture, under a heading with the window's title, the
// local date and time and a legend (the same in the file's Title, Creation Time and
// Description fields); ".png" is added to a path without it.
bool save_charts_png(QString path, const std::vector<StripChart*>& charts);
enum class ChartFile { Png, Csv };
// Asks where (starting in the folder used last in this run), saves the charts there and tells
// the program (ReportChartsSaved) the file's name or that it could not be written.
void save_charts_as(QWidget* parent, ChartFile format, const std::vector<StripChart*>& charts);
// One X-Y chart under the same heading as the strips' picture (its legend is in the chart).
bool save_xy_chart_png(QString path, XYChart* chart);
// The charts beside this one in its window, itself included, top to bottom.
std::vector<StripChart*> sibling_charts(StripChart* chart);

} // namespace sb::ui
