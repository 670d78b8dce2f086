#include "platform/ui/qt/strip_chart.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "platform/ui/qt/readable.h"
#include "platform/ui/ui_model.h"

namespace sb::ui {

namespace {

constexpr std::chrono::milliseconds kRepaintInterval{40}; // about 25 repaints a second
constexpr char kTraceLayer[] = "trace";
constexpr int kTitleGap = 5; // the layout's own spacing, which the keys' name does without
// A text of the chart's layout (its title, the keys' name) that measures itself once, not at
// every layout, that is at every paint.
class ChartTitle : public QCPTextElement {
  public:
    ChartTitle(QCustomPlot* plot, const QString& text, const QFont& font)
        : QCPTextElement(plot, text, font) {}

  protected:
    QSize minimumOuterSizeHint() const override { return measured().minimum; }
    QSize maximumOuterSizeHint() const override { return measured().maximum; }

  private:
    struct Measured {
        QString text;
        QFont font;
        QMargins margins;
        QSize minimum;
        QSize maximum;
    };
    const Measured& measured() const {
        if (!cache_ || cache_->text != mText || cache_->font != mFont ||
            cache_->margins != mMargins)
            cache_ = Measured{mText, mFont, mMargins, QCPTextElement::minimumOuterSizeHint(),
                              QCPTextElement::maximumOuterSizeHint()};
        return *cache_;
    }
    mutable std::optional<Measured> cache_;
};

} // namespace

StripChart::StripChart(QWidget* parent)
    : ChartView(parent), graph_(addGraph()), paused_label_(new QCPItemText(this)) {
    // Qt's fast line drawing takes only 1 px cosmetic pens; a wider one costs a third more.
    QPen trace_pen(QColor(20, 90, 200), 1);
    trace_pen.setCosmetic(true);
    graph_->setPen(trace_pen); // its colour follows the palette (follow_palette)
    // The trace over the sweep marks and the paused label, under the axes.
    addLayer(kTraceLayer, layer("main"), QCustomPlot::limAbove);
    graph_->setLayer(kTraceLayer);
    // The plot paints itself straight onto the window (paintEvent), from the ranges; what the
    // operator's dragging and zooming change reaches it through rangeChanged below.
    // A scrolling chart moves only its keys: their ticks, labels and grid lines are drawn at
    // every repaint, the rest of the backdrop stays.
    connect(xAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this, [this] {
        key_ticks_stale_ = true;
        repaint_whole_ = true;
        update();
    });
    connect(yAxis, qOverload<const QCPRange&>(&QCPAxis::rangeChanged), this,
            [this] { invalidate_backdrop(); });
    // The plot fills its whole area, so the panel behind it need not be painted first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // No legend is shown, but its items would still be measured at every layout.
    graph_->removeFromLegend();
    graph_->setAdaptiveSampling(true);
    // The keys' name under the axis rather than the axis's own label: an axis measures its
    // label at every draw, and a scrolling chart draws its key axis at every point.
    key_name_ = new ChartTitle(this, "point", xAxis->labelFont());
    key_name_->setLayer("background");
    key_name_->setMargins(QMargins(0, 0, 0, 2));
    plotLayout()->addElement(1, 0, key_name_);
    plotLayout()->setRowSpacing(0);
    yAxis->setRange(0, 1);
    setMinimumSize(320, 140);
    repaint_timer_.setSingleShot(true);
    connect(&repaint_timer_, &QTimer::timeout, this, &StripChart::repaint_now);
    paused_label_->setPositionAlignment(Qt::AlignTop | Qt::AlignRight);
    paused_label_->position->setType(QCPItemPosition::ptAxisRectRatio);
    paused_label_->position->setCoords(0.99, 0.02);
    paused_label_->setText("paused: double-click to follow");
    paused_label_->setColor(QColor(160, 60, 0));
    paused_label_->setBrush(QBrush(QColor(255, 255, 255, 200)));
    paused_label_->setVisible(false);
    follow_palette();
    update_x_range();
    update_accessible_description();
}

QString StripChart::title() const {
    return title_ ? title_->text() : QString();
}

void StripChart::set_title(const QString& title) {
    if (!title_) {
        plotLayout()->insertRow(0);
        title_ =
            new ChartTitle(this, title, QFont(font().family(), font().pointSize(), QFont::Bold));
        title_->setLayer("background"); // drawn with the axes, not at every point
        title_->setTextColor(palette().color(QPalette::Text));
        title_->setMargins(title_->margins() + QMargins(0, 0, 0, kTitleGap));
        plotLayout()->addElement(0, 0, title_);
    } else {
        title_->setText(title);
    }
    backdrop_stale_ = true;
    schedule_repaint();
}

void StripChart::fit_values() {
    bool found = false;
    const QCPRange visible = graph_->data()->valueRange(found, QCP::sdBoth, xAxis->range());
    if (found)
        yAxis->setRange(with_headroom(visible));
    update();
}

void StripChart::share_keys(const std::vector<StripChart*>& charts) {
    for (StripChart* chart : charts) {
        chart->partners_.clear();
        for (StripChart* other : charts) {
            if (other == chart)
                continue;
            chart->partners_.emplace_back(other);
            connect(chart, &StripChart::keys_moved_by_operator, other, &StripChart::show_keys);
            connect(chart, &StripChart::following_changed, other, &StripChart::set_following);
        }
    }
}

void StripChart::show_keys(const QCPRange& keys) {
    set_following(false);
    if (xAxis->range() == keys)
        return;
    xAxis->setRange(keys);
    key_ticks_stale_ = true;
    update();
}

void StripChart::keep_view_in_bounds() {
    const QCPRange keys = xAxis->range();
    constexpr double kFirstEdge = -0.5; // half a step before point 0
    if (keys.lower < kFirstEdge)
        xAxis->setRange(kFirstEdge, kFirstEdge + keys.size());
}

void StripChart::line_up_with_partners() {
    const int left = axisRect()->margins().left();
    for (const QPointer<StripChart>& partner : partners_) {
        if (!partner)
            continue;
        QCPAxisRect* rect = partner->axisRect();
        if (rect->minimumMargins().left() >= left)
            continue;
        QMargins least = rect->minimumMargins();
        least.setLeft(left);
        rect->setMinimumMargins(least);
        partner->invalidate_backdrop();
    }
}

void StripChart::mark_sweep_start(std::size_t point_index) {
    // Half a step before the point, so the line never hides it.
    const double key = static_cast<double>(point_index) - 0.5;
    auto* line = new QCPItemStraightLine(this);
    line->setPen(QPen(standing_out(QColor(160, 160, 160), palette().color(QPalette::Base)), 1,
                      Qt::DashLine));
    line->point1->setCoords(key, 0);
    line->point2->setCoords(key, 1);
    sweep_marks_.push_back(line);
    schedule_whole_repaint();
}

void StripChart::append_points(const std::vector<double>& values) {
    if (values.empty())
        return;
    QVector<double> keys;
    QVector<double> data;
    keys.reserve(static_cast<int>(values.size()));
    data.reserve(static_cast<int>(values.size()));
    for (double v : values) {
        keys.push_back(next_key_);
        data.push_back(v);
        next_key_ += 1;
    }
    graph_->addData(keys, data, true);
    const double oldest_kept = next_key_ - static_cast<double>(kChartHistory);
    if (oldest_kept > 0) {
        graph_->data()->removeBefore(oldest_kept);
        while (!sweep_marks_.empty() && sweep_marks_.front()->point1->key() < oldest_kept) {
            removeItem(sweep_marks_.front());
            sweep_marks_.erase(sweep_marks_.begin());
        }
    }
    update_accessible_description();
    schedule_repaint();
}

void StripChart::skip_to(std::size_t point_number) {
    next_key_ = std::max(next_key_, static_cast<double>(point_number));
}

void StripChart::clear_points() {
    graph_->data()->clear();
    for (QCPItemStraightLine* line : sweep_marks_)
        removeItem(line);
    sweep_marks_.clear();
    next_key_ = 0;
    repainted_up_to_key_ = 0;
    set_following(true);
    update_accessible_description();
    schedule_whole_repaint();
}

void StripChart::following_set(bool on, bool turned) {
    if (!turned)
        return;
    paused_label_->setVisible(!on);
    update_accessible_description();
    if (on) {
        repaint_whole_ = true;
        repaint_now();
    } else {
        update();
    }
}

void StripChart::set_points_per_screen(int points) {
    points_per_screen_ = points;
    schedule_whole_repaint();
}

std::size_t StripChart::point_count() const {
    return static_cast<std::size_t>(graph_->data()->size());
}

// A point shows at once unless the chart repainted within the interval; then it waits out the
// rest of it.
void StripChart::schedule_repaint() {
    if (repaint_timer_.isActive())
        return;
    const auto since = std::chrono::milliseconds(
        last_repaint_.isValid() ? last_repaint_.elapsed() : kRepaintInterval.count());
    if (since >= kRepaintInterval)
        repaint_now();
    else
        repaint_timer_.start(kRepaintInterval - since);
}

void StripChart::schedule_whole_repaint() {
    repaint_whole_ = true;
    schedule_repaint();
}

void StripChart::update_x_range() {
    const double right = std::max(next_key_, static_cast<double>(points_per_screen_));
    xAxis->setRange(right - points_per_screen_, right);
}

void StripChart::repaint_now() {
    // A hidden chart keeps its points and catches up when shown.
    if (!isVisible())
        return;
    last_repaint_.start();
    catch_up();
    if (backdrop_stale_ || repaint_whole_)
        update();
    else if (const QRect changed = new_points_rect(); !changed.isEmpty())
        update(changed);
    repaint_whole_ = false;
    repainted_up_to_key_ = next_key_;
}

QRect StripChart::new_points_rect() const {
    if (next_key_ <= repainted_up_to_key_)
        return {};
    const QRect plot = axisRect()->rect();
    // From the point before the last one shown: the joint at that point is drawn anew, and a
    // smoothed pen reaches a pixel or two beyond.
    const double from = xAxis->coordToPixel(std::max(repainted_up_to_key_ - 2, 0.0)) - 2;
    const double to = xAxis->coordToPixel(next_key_ - 1) + 2;
    const QRect segment(QPoint(static_cast<int>(std::floor(std::min(from, to))), plot.top()),
                        QPoint(static_cast<int>(std::ceil(std::max(from, to))), plot.bottom()));
    return segment.intersected(plot.adjusted(-1, -1, 1, 1));
}

void StripChart::catch_up() {
    if (following()) {
        update_x_range();
        bool found = false;
        const QCPRange visible = graph_->data()->valueRange(found, QCP::sdBoth, xAxis->range());
        // The value axis moves only when the points leave it or use a small part of it, so
        // the axes are not laid out again for every point.
        const QCPRange shown = yAxis->range();
        if (found && (visible.lower < shown.lower || visible.upper > shown.upper ||
                      shown.size() > 4 * with_headroom(visible).size()))
            yAxis->setRange(with_headroom(visible));
    }
}

void StripChart::invalidate_backdrop() {
    backdrop_stale_ = true;
    update();
}

namespace {

// QCustomPlot lays out and draws whatever is visible; these are drawn in two goes.
class HiddenForAPass {
  public:
    void hide(QCPLayerable* part) {
        if (part->visible()) {
            part->setVisible(false);
            parts_.push_back(part);
        }
    }
    ~HiddenForAPass() {
        for (QCPLayerable* part : parts_)
            part->setVisible(true);
    }

  private:
    std::vector<QCPLayerable*> parts_;
};

// Ticks are worked out in a layout pass; a chart that only scrolls needs its key axis's alone.
struct TickAccess : QCPAxis {
    static void setup_ticks(QCPAxis* axis) { (axis->*(&TickAccess::setupTickVectors))(); }
};

} // namespace

// Lays the plot out with every part shown (the margins depend on them); both pictures are
// drawn again when next wanted.
void StripChart::lay_out() {
    if (!qFuzzyCompare(bufferDevicePixelRatio(), devicePixelRatioF()))
        setBufferDevicePixelRatio(devicePixelRatioF()); // the tick labels' cached pictures
    QCustomPlot::updateLayout();
    backdrop_stale_ = false;
    scrolling_backdrop_valid_ = false;
    still_backdrop_valid_ = false;
    line_up_with_partners();
}

void StripChart::follow_palette() {
    const QColor base = palette().color(QPalette::Base);
    const QColor text = palette().color(QPalette::Text);
    setBackground(base);
    axisRect()->setBackground(Qt::NoBrush);
    for (QCPAxis* axis : {xAxis, yAxis}) {
        QPen line = axis->basePen();
        line.setColor(text);
        axis->setBasePen(line);
        QPen tick = axis->tickPen();
        tick.setColor(text);
        axis->setTickPen(tick);
        QPen sub_tick = axis->subTickPen();
        sub_tick.setColor(text);
        axis->setSubTickPen(sub_tick);
        axis->setTickLabelColor(text);
        axis->setLabelColor(text);
        // On a dark background the light grey grid would glare: a quarter of the way from the
        // background to the text instead. A light one keeps the plot's own grid.
        QPen grid = axis->grid()->pen();
        if (relative_luminance(base) < 0.18)
            grid.setColor(QColor(base.red() + (text.red() - base.red()) / 4,
                                 base.green() + (text.green() - base.green()) / 4,
                                 base.blue() + (text.blue() - base.blue()) / 4));
        else
            grid.setColor(QColor(200, 200, 200));
        axis->grid()->setPen(grid);
    }
    QPen trace = graph_->pen();
    trace.setColor(standing_out(QColor(20, 90, 200), base));
    graph_->setPen(trace);
    for (QCPItemStraightLine* mark : sweep_marks_) {
        QPen dashed = mark->pen();
        dashed.setColor(standing_out(QColor(160, 160, 160), base));
        mark->setPen(dashed);
    }
    QColor behind_label = base;
    behind_label.setAlpha(200);
    paused_label_->setBrush(QBrush(behind_label));
    paused_label_->setColor(standing_out(QColor(160, 60, 0), base));
    if (title_)
        title_->setTextColor(text);
    if (key_name_)
        key_name_->setTextColor(text);
}

QColor StripChart::background_colour() const {
    return mBackgroundBrush.style() != Qt::NoBrush ? mBackgroundBrush.color()
                                                   : palette().color(QPalette::Window);
}

// Everything but the points, with or without the key axis and its grid.
void StripChart::draw_backdrop(QCPPainter& painter, bool with_key_axis) {
    HiddenForAPass hidden;
    hidden.hide(graph_);
    hidden.hide(paused_label_);
    for (QCPItemStraightLine* line : sweep_marks_)
        hidden.hide(line);
    if (!with_key_axis)
        hidden.hide(xAxis); // with its grid
    layout_frozen_ = true;
    draw(&painter);
    layout_frozen_ = false;
}

// What the backdrop does not hold, drawn over it.
void StripChart::draw_over_backdrop(QCPPainter& painter, bool with_key_axis) {
    // A part's children (an axis's grid) go with it.
    HiddenForAPass hidden;
    if (title_)
        hidden.hide(title_);
    hidden.hide(key_name_);
    for (QCPAxis* axis : axisRect()->axes())
        if (axis != xAxis || !with_key_axis)
            hidden.hide(axis);
    layout_frozen_ = true;
    draw(&painter);
    layout_frozen_ = false;
}

void StripChart::render_backdrop(QPixmap& picture, bool with_key_axis) {
    const qreal ratio = devicePixelRatioF();
    if (picture.size() != size() * ratio || !qFuzzyCompare(picture.devicePixelRatio(), ratio)) {
        picture = QPixmap(size() * ratio);
        picture.setDevicePixelRatio(ratio);
    }
    picture.fill(background_colour());
    QCPPainter painter(&picture);
    draw_backdrop(painter, with_key_axis);
}

// Straight onto the window, over a backdrop: QCustomPlot's own paint draws every layer into
// paint buffers of the widget's size and then blends each onto the window, several passes over
// every pixel for one new point. A chart whose keys stay put shows a backdrop with its key
// axis; a scrolling one draws the key axis at each point over one without.
void StripChart::paintEvent(QPaintEvent* event) {
    const bool keys_moved = key_ticks_stale_;
    // The first paint at a size draws straight onto the window: a window being shown or
    // resized is painted whole and may never be painted in part at that size.
    const bool straight =
        size() != layout_size_ || !qFuzzyCompare(devicePixelRatioF(), layout_ratio_);
    if (backdrop_stale_ || straight) {
        layout_size_ = size();
        layout_ratio_ = devicePixelRatioF();
        lay_out();
    } else if (keys_moved) {
        TickAccess::setup_ticks(xAxis);
        still_backdrop_valid_ = false;
    }
    key_ticks_stale_ = false;
    QPixmap& under = keys_moved ? scrolling_backdrop_ : still_backdrop_;
    bool& valid = keys_moved ? scrolling_backdrop_valid_ : still_backdrop_valid_;
    if (!valid && !straight) {
        render_backdrop(under, !keys_moved);
        valid = true;
    }
    QCPPainter painter(this);
    if (!painter.isActive())
        return;
    const QRect area = event->rect();
    if (straight) {
        painter.fillRect(area, background_colour());
        draw_backdrop(painter, !keys_moved);
    } else {
        painter.drawPixmap(area, under,
                           QRectF(QPointF(area.topLeft()) * under.devicePixelRatio(),
                                  QSizeF(area.size()) * under.devicePixelRatio()));
    }
    draw_over_backdrop(painter, keys_moved);
}

void StripChart::updateLayout() {
    if (!layout_frozen_)
        QCustomPlot::updateLayout();
}

void StripChart::resizeEvent(QResizeEvent*) {
    setViewport(rect());
    invalidate_backdrop();
}

void StripChart::changeEvent(QEvent* event) {
    QCustomPlot::changeEvent(event);
    switch (event->type()) {
    case QEvent::PaletteChange:
        follow_palette();
        invalidate_backdrop();
        break;
    case QEvent::FontChange:
    case QEvent::StyleChange:
        invalidate_backdrop();
        break;
    default:
        break;
    }
}

void StripChart::showEvent(QShowEvent* event) {
    QCustomPlot::showEvent(event);
    schedule_whole_repaint();
}

void StripChart::update_accessible_description() {
    setAccessibleDescription(
        QString("%1 points%2")
            .arg(point_count())
            .arg(following() ? QString() : QStringLiteral(", paused: double-click to follow")));
}

} // namespace sb::ui
