#include "platform/ui/qt/ui_widgets.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QStylePainter>
#include <QTextStream>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "platform/ui/ui.h"
#include "platform/ui/ui_model.h"

namespace sb::ui {

namespace {

constexpr std::chrono::milliseconds kRepaintInterval{40}; // about 25 repaints a second
constexpr char kTraceLayer[] = "trace";
constexpr int kTitleGap = 5; // the layout's own spacing, which the keys' name does without
// WCAG's floor for a control's parts against what surrounds them.
constexpr double kLeastContrast = 3.0;

double relative_luminance(const QColor& colour) {
    const auto linear = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.redF()) + 0.7152 * linear(colour.greenF()) +
           0.0722 * linear(colour.blueF());
}

// A colour of the same hue that stands out from the background by kLeastContrast at least.
QColor standing_out(QColor colour, const QColor& background) {
    const bool dark_background = relative_luminance(background) < 0.18;
    for (int i = 0; i < 16 && contrast_ratio(colour, background) < kLeastContrast; ++i)
        colour = dark_background ? colour.lighter(120) : colour.darker(120);
    return colour;
}

class LedAccessible : public QAccessibleWidget {
  public:
    explicit LedAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::CheckBox) {}
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = static_cast<LedIndicator*>(widget())->isChecked();
        s.readOnly = true;
        s.focusable = false;
        return s;
    }
    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return static_cast<LedIndicator*>(widget())->isChecked() ? "on" : "off";
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* led_accessible_factory(const QString& class_name, QObject* object) {
    if (class_name == QLatin1String("sb::ui::LedIndicator") && object && object->isWidgetType())
        return new LedAccessible(static_cast<QWidget*>(object));
    return nullptr;
}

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

QRect PanelGroupBox::title_reach(const QStyleOptionGroupBox& option) {
    constexpr auto kCheckBox = QStyle::SC_GroupBoxCheckBox;
    if (title_reach_.isNull() || title_reach_of_.text != option.text ||
        title_reach_of_.textAlignment != option.textAlignment ||
        title_reach_of_.features != option.features ||
        (title_reach_of_.subControls & kCheckBox) != (option.subControls & kCheckBox)) {
        // The focus frame and the glyphs' overhang reach a little past the title's rectangle.
        constexpr int kReach = 4;
        const QRect title =
            style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, this) |
            style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxCheckBox,
                                    this);
        title_reach_ = title.adjusted(-kReach, -kReach, kReach, kReach);
        title_reach_of_ = option;
    }
    return title_reach_;
}

void PanelGroupBox::paintEvent(QPaintEvent* event) {
    QStylePainter painter(this);
    QStyleOptionGroupBox option;
    initStyleOption(&option);
    if (!event->region().intersects(title_reach(option)))
        option.subControls &= ~(QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxCheckBox);
    painter.drawComplexControl(QStyle::CC_GroupBox, option);
}

void PanelGroupBox::resizeEvent(QResizeEvent* event) {
    title_reach_ = QRect();
    QGroupBox::resizeEvent(event);
}

void PanelGroupBox::changeEvent(QEvent* event) {
    // A null rectangle is measured again at the next paint.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange ||
        event->type() == QEvent::LayoutDirectionChange)
        title_reach_ = QRect();
    QGroupBox::changeEvent(event);
}

LabelHolder::LabelHolder(QLabel* label)
    : QWidget(label->parentWidget()), label_(label), widest_(label->sizeHint()) {
    const bool shown = !label->isHidden();
    setGeometry(label->geometry()); // where no layout places it
    if (QLayout* layout = parentWidget() ? parentWidget()->layout() : nullptr)
        delete layout->replaceWidget(label, this);
    label->setParent(this);
    label->move(0, 0);
    if (shown)
        label->show();
}

QSize LabelHolder::sizeHint() const {
    return minimumSizeHint();
}

QSize LabelHolder::minimumSizeHint() const {
    return label_->wordWrap() ? label_->minimumSizeHint() : widest_;
}

bool LabelHolder::hasHeightForWidth() const {
    return label_->wordWrap();
}

int LabelHolder::heightForWidth(int width) const {
    return label_->wordWrap() ? label_->heightForWidth(width) : -1;
}

void LabelHolder::lay_out_if_needed() {
    if (label_->wordWrap()) {
        // Against the height the last text needed: the layout may have given the line more.
        const int needed = label_->heightForWidth(width());
        if (needed != text_height_) {
            text_height_ = needed;
            updateGeometry();
        }
        return;
    }
    const QSize needed = label_->sizeHint();
    if (needed.width() > widest_.width() || needed.height() != widest_.height()) {
        widest_ = QSize(std::max(widest_.width(), needed.width()), needed.height());
        updateGeometry();
    }
}

bool LabelHolder::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::LayoutRequest: // the label's text or font changed
        lay_out_if_needed();
        return true;
    case QEvent::Show: // a text set while hidden asked nothing of anyone
        lay_out_if_needed();
        break;
    case QEvent::Resize:
        label_->resize(size());
        if (label_->wordWrap())
            text_height_ = label_->heightForWidth(width());
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

LedIndicator::LedIndicator(QWidget* parent) : QAbstractButton(parent) {
    [[maybe_unused]] static const bool factory_installed = [] {
        QAccessible::installFactory(led_accessible_factory);
        return true;
    }();
    setCheckable(true);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    connect(this, &QAbstractButton::toggled, this, [this](bool) {
        QAccessible::State changed;
        changed.checked = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
        update();
    });
}

QSize LedIndicator::sizeHint() const {
    return {22, 22};
}

void LedIndicator::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const int side = std::min(width(), height()) - 4;
    const QRectF lamp((width() - side) / 2.0, (height() - side) / 2.0, side, side);
    // The unlit lamp stands out from the window whatever its palette: on a dark one its green
    // was lost.
    const QColor window = palette().color(QPalette::Window);
    const QColor lit(40, 220, 60);
    const QColor dark = standing_out(QColor(30, 70, 35), window);
    QRadialGradient glow(lamp.center(), side / 2.0,
                         lamp.topLeft() + QPointF(side / 3.0, side / 3.0));
    glow.setColorAt(0, (isChecked() ? lit : dark).lighter(160));
    glow.setColorAt(1, isChecked() ? lit : dark);
    painter.setBrush(glow);
    painter.setPen(QPen(standing_out(Qt::darkGray, window), 1.5));
    painter.drawEllipse(lamp);
}

NumericIndicator::NumericIndicator(QWidget* parent) : QLineEdit(parent) {
    setReadOnly(true);
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setFocusPolicy(Qt::ClickFocus);
    set_value(0.0);
}

QString number_with_unit(double value, int digits, const QString& unit) {
    // A missing reading (NaN) is never shown as a number.
    if (std::isnan(value))
        return QString::fromUtf16(NumericIndicator::kMissingText);
    const QString number = QString::number(value, 'g', digits);
    return unit.isEmpty() ? number : number + ' ' + unit;
}

void NumericIndicator::set_value(double value) {
    // Twelve significant digits unless the form says fewer: the ADC scale factor needs them.
    bool ok = false;
    int digits = property("significantDigits").toInt(&ok);
    if (!ok || digits < 1 || digits > 17)
        digits = 12;
    const QString shown = number_with_unit(value, digits, property("unit").toString());
    if (shown != text())
        setText(shown);
}

void NumericIndicator::set_text(const QString& number) {
    const QString unit = property("unit").toString();
    const QString shown = unit.isEmpty() ? number : number + ' ' + unit;
    if (shown != text())
        setText(shown);
}

double contrast_ratio(const QColor& a, const QColor& b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void show_readable_text(QWidget* widget, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(widget))
        label->setText(text);
    else if (auto* bar = qobject_cast<QStatusBar*>(widget))
        bar->showMessage(text);
    if (widget->accessibleDescription() != text)
        widget->setAccessibleDescription(text);
}

CountVolts::CountVolts(QWidget* parent) : QLabel(parent) {
    setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    setTextInteractionFlags(Qt::TextSelectableByMouse);
}

void CountVolts::follow(QSpinBox* field, double counts_per_volt) {
    field_ = field;
    counts_per_volt_ = counts_per_volt;
    connect(field, &QSpinBox::valueChanged, this, &CountVolts::show_count);
    show_count(field->value());
}

void CountVolts::field_set(QSpinBox* field) {
    for (CountVolts* volts : field->window()->findChildren<CountVolts*>())
        if (volts->field_ == field)
            volts->show_count(field->value());
}

void CountVolts::show_count(int count) {
    show_readable_text(this,
                       number_with_unit(static_cast<double>(count) / counts_per_volt_, 6, "V"));
}

StripChart::StripChart(QWidget* parent)
    : QCustomPlot(parent), graph_(addGraph()), paused_label_(new QCPItemText(this)) {
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    axisRect()->setRangeDrag(Qt::Horizontal | Qt::Vertical);
    axisRect()->setRangeZoom(Qt::Horizontal | Qt::Vertical);
    // Qt's fast line drawing takes only 1 px cosmetic pens; a wider one costs a third more.
    QPen trace_pen(QColor(20, 90, 200), 1);
    trace_pen.setCosmetic(true);
    graph_->setPen(trace_pen); // its colour follows the palette (follow_palette)
    // The trace over the sweep marks and the paused label, under the axes.
    addLayer(kTraceLayer, layer("main"), QCustomPlot::limAbove);
    graph_->setLayer(kTraceLayer);
    // The plot paints itself straight onto the window (paintEvent). QCustomPlot's replot would
    // draw every layer into widget-sized buffers that nothing shows, so it stays a no-op (it
    // returns at once while a replot is under way), and what the operator's dragging and
    // zooming change is repainted from the ranges instead.
    mReplotting = true;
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

namespace {

// A tenth of the span above and below, and a flat trace gets room too, so no point sits on the
// plot's border.
QCPRange with_headroom(const QCPRange& values) {
    const double span = values.size();
    const double scale = std::max(std::fabs(values.lower), std::fabs(values.upper));
    const double margin = span > 0 ? span * 0.1 : std::max(scale * 0.05, 1e-9);
    return {values.lower - margin, values.upper + margin};
}

} // namespace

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

void StripChart::keep_keys_from_zero() {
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

void StripChart::set_following(bool on) {
    if (on == following_)
        return;
    following_ = on;
    paused_label_->setVisible(!on);
    update_accessible_description();
    if (on) {
        repaint_whole_ = true;
        repaint_now();
    } else {
        update();
    }
    Q_EMIT following_changed(on);
}

template <typename Handle> void StripChart::watch_for_operator_view(Handle&& handle) {
    const QCPRange keys = xAxis->range();
    const QCPRange values = yAxis->range();
    handle();
    keep_keys_from_zero();
    if (xAxis->range() != keys || yAxis->range() != values)
        set_following(false);
    if (xAxis->range() != keys)
        Q_EMIT keys_moved_by_operator(xAxis->range());
}

void StripChart::mouseMoveEvent(QMouseEvent* event) {
    watch_for_operator_view([&] { QCustomPlot::mouseMoveEvent(event); });
}

void StripChart::wheelEvent(QWheelEvent* event) {
    watch_for_operator_view([&] { QCustomPlot::wheelEvent(event); });
}

void StripChart::mouseDoubleClickEvent(QMouseEvent* event) {
    QCustomPlot::mouseDoubleClickEvent(event);
    set_following(true);
}

void StripChart::set_points_per_screen(int points) {
    points_per_screen_ = points;
    schedule_whole_repaint();
}

std::size_t StripChart::point_count() const {
    return static_cast<std::size_t>(graph_->data()->size());
}

namespace {

enum class ChartMenuChoice { None, Follow, Fit, Png, Csv };

// The strips and the X-Y charts offer the same menu.
ChartMenuChoice ask_chart_menu(QWidget* chart, const QPoint& where) {
    QMenu menu(chart);
    QAction* follow = menu.addAction("Follow latest points");
    QAction* fit = menu.addAction("Fit values");
    menu.addSeparator();
    QAction* png = menu.addAction("Save as PNG...");
    QAction* csv = menu.addAction("Save as CSV...");
    QAction* chosen = menu.exec(where);
    if (chosen == follow)
        return ChartMenuChoice::Follow;
    if (chosen == fit)
        return ChartMenuChoice::Fit;
    if (chosen == png)
        return ChartMenuChoice::Png;
    if (chosen == csv)
        return ChartMenuChoice::Csv;
    return ChartMenuChoice::None;
}

} // namespace

void StripChart::contextMenuEvent(QContextMenuEvent* event) {
    switch (ask_chart_menu(this, event->globalPos())) {
    case ChartMenuChoice::Follow:
        set_following(true);
        break;
    case ChartMenuChoice::Fit:
        fit_values();
        break;
    case ChartMenuChoice::Png:
        save_charts_as(this, ChartFile::Png, sibling_charts(this));
        break;
    case ChartMenuChoice::Csv:
        save_charts_as(this, ChartFile::Csv, sibling_charts(this));
        break;
    case ChartMenuChoice::None:
        break;
    }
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
    if (following_) {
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
            .arg(following_ ? QString() : QStringLiteral(", paused: double-click to follow")));
}

namespace {

QLineEdit* edit_of(QWidget* field) {
    auto* spin = qobject_cast<QSpinBox*>(field);
    return spin ? spin->findChild<QLineEdit*>() : qobject_cast<QLineEdit*>(field);
}

class FieldMenuKeys : public QObject {
  public:
    FieldMenuKeys(QAction* action, QObject* parent) : QObject(parent), action_(action) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && action_->isVisible()) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if ((key->key() == Qt::Key_Down && key->modifiers() == Qt::AltModifier) ||
                (key->key() == Qt::Key_F4 && key->modifiers() == Qt::NoModifier)) {
                action_->trigger();
                return true;
            }
        }
        return QObject::eventFilter(watched, event);
    }

  private:
    QAction* action_;
};

// The arrow at the field's end, made on first use; Alt+Down and F4 open its menu from the
// keyboard, as on a combo box.
QAction* field_menu_action(QWidget* field) {
    QLineEdit* edit = edit_of(field);
    if (!edit)
        return nullptr;
    if (auto* action = edit->findChild<QAction*>("usedThisRun"))
        return action;
    auto* spin = qobject_cast<QSpinBox*>(field);
    // Drawn once, not loaded: the style's icon reads and scales its pictures. One copy serves
    // every field; never destroyed, as it may outlive the application object.
    static const QIcon* const arrow = [field] {
        constexpr int kSide = 16; // the line edit's small icon size
        const qreal ratio = field->devicePixelRatioF();
        QPixmap picture(QSize(kSide, kSide) * ratio);
        picture.setDevicePixelRatio(ratio);
        picture.fill(Qt::transparent);
        QPainter painter(&picture);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(field->palette().color(QPalette::Text));
        painter.drawPolygon(QPolygonF{{3.5, 5.5}, {12.5, 5.5}, {8.0, 11.0}});
        painter.end();
        return new QIcon(picture);
    }();
    auto* action = edit->addAction(*arrow, QLineEdit::TrailingPosition);
    action->setObjectName("usedThisRun");
    action->setText("Used this run");
    action->setToolTip("Values used in this run (Alt+Down)");
    action->setVisible(false);
    QObject::connect(action, &QAction::triggered, field, [field, spin, edit] {
        QMenu menu(field);
        menu.setObjectName("FieldMenu");
        for (const QString& entry : field->property("historyOffered").toStringList())
            menu.addAction(entry);
        QAction* find = edit->findChild<QAction*>("findInstruments");
        if (find) {
            if (!menu.isEmpty())
                menu.addSeparator();
            menu.addAction(find);
        }
        QAction* chosen = menu.exec(field->mapToGlobal(QPoint(0, field->height())));
        if (!chosen || chosen == find)
            return;
        if (spin)
            spin->setValue(chosen->text().toInt());
        else
            edit->setText(chosen->text());
    });
    field->installEventFilter(new FieldMenuKeys(action, field));
    return action;
}

} // namespace

void offer_history(QWidget* field, const std::vector<std::string>& values) {
    QStringList entries;
    for (const std::string& value : values)
        entries << QString::fromStdString(value);
    if (field->property("historyOffered").toStringList() == entries)
        return;
    field->setProperty("historyOffered", entries);
    QLineEdit* edit = edit_of(field);
    if (!edit || (entries.isEmpty() && !edit->findChild<QAction*>("usedThisRun")))
        return;
    const bool findable = edit->findChild<QAction*>("findInstruments") != nullptr;
    field_menu_action(field)->setVisible(findable || !entries.isEmpty());
}

void offer_find(QWidget* field, std::function<void()> find) {
    QAction* menu_action = field_menu_action(field);
    if (!menu_action)
        return;
    auto* find_action = new QAction(QString::fromUtf8("&Find…"), edit_of(field));
    find_action->setObjectName("findInstruments");
    find_action->setToolTip("List the instruments and ports this computer can reach");
    // Queued: the Find list opens once the menu has closed.
    QObject::connect(find_action, &QAction::triggered, field, std::move(find),
                     Qt::QueuedConnection);
    menu_action->setText(QString::fromUtf8("Used this run, Find…"));
    menu_action->setToolTip(QString::fromUtf8("Values used in this run and Find… (Alt+Down)"));
    menu_action->setVisible(true);
}

namespace {

QString with_suffix(QString path, const char* suffix) {
    if (QFileInfo(path).suffix().compare(suffix, Qt::CaseInsensitive) != 0)
        path += QString('.') + suffix;
    return path;
}

} // namespace

bool save_charts_csv(QString path, const std::vector<const StripChart*>& charts) {
    path = with_suffix(std::move(path), "csv");
    if (const ChartCsvWriter writer = GetChartCsvWriter())
        return writer(path.toUtf8().constData()) >= 0;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate))
        return false;
    // point -> one cell per chart; charts cleared at different times need not line up.
    std::map<double, std::vector<QString>> rows;
    QTextStream out(&file);
    out << "point";
    for (std::size_t c = 0; c < charts.size(); ++c) {
        const QString label = charts[c]->yAxis->label();
        out << ',' << (label.isEmpty() ? QString("value") : label);
        const auto data = charts[c]->graph(0)->data();
        for (auto it = data->constBegin(); it != data->constEnd(); ++it) {
            auto& cells = rows[it->key];
            cells.resize(charts.size());
            cells[c] = std::isnan(it->value) ? QString("nan") : QString::number(it->value, 'g', 12);
        }
    }
    out << '\n';
    for (auto& [key, cells] : rows) {
        cells.resize(charts.size());
        out << QString::number(key, 'g', 10);
        for (const QString& cell : cells)
            out << ',' << cell;
        out << '\n';
    }
    out.flush();
    return out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
}

namespace {

QString local_time_with_offset(const QDateTime& when) {
    const int offset = when.offsetFromUtc() / 60;
    return when.toString("yyyy-MM-dd HH:mm:ss") + (offset < 0 ? '-' : '+') +
           QString("%1:%2")
               .arg(std::abs(offset) / 60, 2, 10, QChar('0'))
               .arg(std::abs(offset) % 60, 2, 10, QChar('0'));
}

// What a saved picture says of itself above the charts.
struct PictureHeading {
    QString title;
    QString when;
    std::vector<std::pair<QColor, QString>> legend; // a trace's colour and what it shows
};

PictureHeading heading_of(const std::vector<StripChart*>& charts) {
    PictureHeading heading;
    heading.title = charts.front()->window()->windowTitle();
    if (heading.title.isEmpty())
        heading.title = "Charts";
    heading.when = local_time_with_offset(QDateTime::currentDateTime());
    for (StripChart* chart : charts) {
        QString name = chart->title();
        const QString unit = chart->yAxis->label();
        if (!unit.isEmpty())
            name = name.isEmpty() ? unit : name + ": " + unit;
        heading.legend.emplace_back(chart->graph(0)->pen().color(), name);
    }
    return heading;
}

// Draws the heading at the top of the picture; returns its height.
int draw_heading(QPainter& painter, const PictureHeading& heading, int width) {
    constexpr int kMargin = 8;
    constexpr int kSample = 24;
    QFont bold = painter.font();
    bold.setBold(true);
    const int line = QFontMetrics(bold).height();
    if (width == 0)
        return 3 * kMargin + 2 * line;
    painter.setPen(Qt::black);
    painter.setFont(bold);
    painter.drawText(QRect(kMargin, kMargin, width - 2 * kMargin, line),
                     Qt::AlignLeft | Qt::AlignVCenter, heading.title);
    painter.setFont(QFont(bold.family(), bold.pointSize()));
    painter.drawText(QRect(kMargin, kMargin, width - 2 * kMargin, line),
                     Qt::AlignRight | Qt::AlignVCenter, heading.when);
    int x = kMargin;
    const int y = 2 * kMargin + line;
    for (const auto& [colour, name] : heading.legend) {
        painter.setPen(QPen(colour, 2));
        painter.drawLine(x, y + line / 2, x + kSample, y + line / 2);
        x += kSample + kMargin / 2;
        painter.setPen(Qt::black);
        const int text_width = painter.fontMetrics().horizontalAdvance(name);
        painter.drawText(QRect(x, y, text_width + 1, line), Qt::AlignLeft | Qt::AlignVCenter, name);
        x += text_width + 2 * kMargin;
    }
    return 3 * kMargin + 2 * line;
}

} // namespace

bool save_charts_png(QString path, const std::vector<StripChart*>& charts) {
    if (charts.empty())
        return false;
    const PictureHeading heading = heading_of(charts);
    int width = 0;
    int height = 0;
    for (StripChart* chart : charts) {
        width = std::max(width, chart->width());
        height += chart->height();
    }
    QImage probe(1, 1, QImage::Format_RGB32);
    QPainter measure(&probe);
    const int heading_height = draw_heading(measure, heading, 0);
    measure.end();
    QImage picture(width, heading_height + height, QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    draw_heading(painter, heading, width);
    int top = heading_height;
    for (StripChart* chart : charts) {
        chart->catch_up(); // points that came within the last repaint interval are in it too
        painter.drawPixmap(0, top, chart->toPixmap(chart->width(), chart->height()));
        top += chart->height();
    }
    painter.end();
    // Also in the file's own text fields, for whoever sorts pictures by them.
    picture.setText("Title", heading.title);
    picture.setText("Creation Time", heading.when);
    QStringList legend;
    for (const auto& entry : heading.legend)
        legend << entry.second;
    picture.setText("Description", legend.join("; "));
    return picture.save(with_suffix(std::move(path), "png"), "PNG");
}

void save_charts_as(QWidget* parent, ChartFile format, const std::vector<StripChart*>& charts) {
    // Main thread only, like the dialogs: the folder the last save went to in this run.
    static QString last_folder;
    const bool png = format == ChartFile::Png;
    const QString path = QFileDialog::getSaveFileName(parent, "Save charts", last_folder,
                                                      png ? "PNG (*.png)" : "CSV (*.csv)");
    if (path.isEmpty())
        return;
    last_folder = QFileInfo(path).absolutePath();
    const bool saved =
        png ? save_charts_png(path, charts) : save_charts_csv(path, {charts.begin(), charts.end()});
    // The name as written: the extension is added where it was left out.
    const QString extension = png ? ".png" : ".csv";
    const QString written = QFileInfo(path).suffix().isEmpty() ? path + extension : path;
    const QString text =
        saved ? "Charts saved to " + written
              : "Cannot save the charts to " + written + ": choose a folder you may write to";
    ReportChartsSaved(text.toUtf8().constData());
}

namespace {

// Distinct hues for the sweeps, newest first in the legend.
const QColor kTraceColours[] = {QColor(20, 90, 200), QColor(200, 60, 30), QColor(30, 150, 60),
                                QColor(150, 60, 170), QColor(200, 140, 0)};
constexpr auto kXYReplotInterval = std::chrono::milliseconds(40);

} // namespace

XYChart::XYChart(QWidget* parent) : QCustomPlot(parent) {
    setInteractions(QCP::iRangeDrag | QCP::iRangeZoom);
    legend->setVisible(true);
    legend->setFont(QFont(font().family(), std::max(font().pointSize() - 1, 6)));
    axisRect()->insetLayout()->setInsetAlignment(0, Qt::AlignTop | Qt::AlignLeft);
    replot_timer_.setSingleShot(true);
    replot_timer_.setInterval(kXYReplotInterval);
    connect(&replot_timer_, &QTimer::timeout, this, [this] {
        catch_up();
        replot(QCustomPlot::rpQueuedReplot);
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
    trace->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 4));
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
        QCPScatterStyle dots = graph(i)->scatterStyle();
        dots.setPen(pen);
        dots.setBrush(colour);
        graph(i)->setScatterStyle(dots);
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
    schedule_replot();
}

void XYChart::clear_traces() {
    clearGraphs();
    set_following(true);
    schedule_replot();
}

void XYChart::fit_values() {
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
    if (any) {
        xAxis->setRange(with_headroom(keys));
        yAxis->setRange(with_headroom(values));
    }
    schedule_replot();
}

void XYChart::set_following(bool on) {
    following_ = on;
    if (on)
        fit_values();
}

void XYChart::catch_up() {
    if (following_)
        fit_values();
}

void XYChart::schedule_replot() {
    if (!replot_timer_.isActive())
        replot_timer_.start();
}

template <typename Handle> void XYChart::watch_for_operator_view(Handle&& handle) {
    const QCPRange keys = xAxis->range();
    const QCPRange values = yAxis->range();
    handle();
    if (xAxis->range() != keys || yAxis->range() != values)
        following_ = false;
}

void XYChart::mouseMoveEvent(QMouseEvent* event) {
    watch_for_operator_view([&] { QCustomPlot::mouseMoveEvent(event); });
}

void XYChart::wheelEvent(QWheelEvent* event) {
    watch_for_operator_view([&] { QCustomPlot::wheelEvent(event); });
}

void XYChart::mouseDoubleClickEvent(QMouseEvent* event) {
    QCustomPlot::mouseDoubleClickEvent(event);
    set_following(true);
}

void XYChart::contextMenuEvent(QContextMenuEvent* event) {
    switch (ask_chart_menu(this, event->globalPos())) {
    case ChartMenuChoice::Follow:
        set_following(true);
        break;
    case ChartMenuChoice::Fit:
        fit_values();
        break;
    case ChartMenuChoice::Png: {
        const QString path = QFileDialog::getSaveFileName(this, "Save chart", "", "PNG (*.png)");
        if (!path.isEmpty())
            save_xy_chart_png(path, this);
        break;
    }
    case ChartMenuChoice::Csv: {
        const QString path = QFileDialog::getSaveFileName(this, "Save points", "", "CSV (*.csv)");
        if (!path.isEmpty())
            save_charts_csv(path, {});
        break;
    }
    case ChartMenuChoice::None:
        break;
    }
}

bool save_xy_chart_png(QString path, XYChart* chart) {
    chart->catch_up();
    PictureHeading heading;
    heading.title = chart->window()->windowTitle();
    if (heading.title.isEmpty())
        heading.title = "Charts";
    heading.when = local_time_with_offset(QDateTime::currentDateTime());
    QImage probe(1, 1, QImage::Format_RGB32);
    QPainter measure(&probe);
    const int heading_height = draw_heading(measure, heading, 0);
    measure.end();
    QImage picture(chart->width(), heading_height + chart->height(), QImage::Format_RGB32);
    picture.fill(Qt::white);
    QPainter painter(&picture);
    draw_heading(painter, heading, chart->width());
    painter.drawPixmap(0, heading_height, chart->toPixmap(chart->width(), chart->height()));
    painter.end();
    QStringList legend;
    for (int i = 0; i < chart->graphCount(); ++i)
        legend << chart->graph(i)->name();
    picture.setText("Title", heading.title + ": " + chart->title());
    picture.setText("Creation Time", heading.when);
    picture.setText("Description", legend.join("; "));
    return picture.save(with_suffix(std::move(path), "png"), "PNG");
}

std::vector<StripChart*> sibling_charts(StripChart* chart) {
    QWidget* window = chart->window();
    std::vector<StripChart*> charts;
    for (StripChart* found : window->findChildren<StripChart*>())
        charts.push_back(found);
    std::sort(charts.begin(), charts.end(),
              [](StripChart* a, StripChart* b) { return a->y() < b->y(); });
    return charts;
}

} // namespace sb::ui
