/*
 * Carries out chart actions: following the newest points, fitting the values, or saving charts as
 * a PNG picture or a CSV table. Panel buttons that carry a chartAction property arrive through
 * act_on_panel, a single chart through act_on_chart, and the saves of both meet in save_charts_as,
 * which asks for a path, picks the writer and reports the outcome. Strip charts are saved together
 * with the others in their window, an X-Y chart alone. Each picture gets a heading, measured first
 * and then drawn by the same function.
 */
#include "platform/ui/qt/chart_actions.h"

#include <QAbstractButton>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
#include <QStringList>
#include <QTextStream>
#include <QVariant>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include "platform/ui/dialogs.h"
#include "platform/ui/qt/strip_chart.h"
#include "platform/ui/qt/xy_chart.h"
#include "platform/ui/ui.h"

namespace sb::ui {

namespace {

QString with_suffix(QString path, const char* suffix) {
    if (QFileInfo(path).suffix().compare(suffix, Qt::CaseInsensitive) != 0)
        path += QString('.') + suffix;
    return path;
}

} // namespace

bool save_charts_csv(QString path, const std::vector<const StripChart*>& charts) {
    path = with_suffix(std::move(path), "csv");
    // An installed writer produces the whole file and the charts passed in are not used; a
    // negative result means failure. The extension is added before this, so either way of writing
    // gets the same name.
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
            // Charts share a row when their keys are equal as doubles. The vector is sized to one
            // cell per chart, so a chart without that point keeps an empty cell: with points 1 to
            // 3 in the first chart and only 3 in the second, rows 1 and 2 end in a bare comma.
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
    // The stream buffers, so a full disk may show only now; the status is read after the flush for
    // that reason.
    out.flush();
    return out.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
}

namespace {

QString local_time_with_offset(const QDateTime& when) {
    // Whole minutes east of UTC. The sign is written separately and the parts from absolute
    // values: -12600 s gives -210 and then -03:30, and an offset of -30 still gets its minus
    // although its hours are 0.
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
    // Width 0 only measures. The result must match the one at the end, since callers size the
    // picture by it: three margins and two rows, so 56 for a row height of 16.
    if (width == 0)
        return 3 * kMargin + 2 * line;
    painter.setPen(Qt::black);
    painter.setFont(bold);
    painter.drawText(QRect(kMargin, kMargin, width - 2 * kMargin, line),
                     Qt::AlignLeft | Qt::AlignVCenter, heading.title);
    painter.setFont(QFont(bold.family(), bold.pointSize()));
    painter.drawText(QRect(kMargin, kMargin, width - 2 * kMargin, line),
                     Qt::AlignRight | Qt::AlignVCenter, heading.when);
    // Each entry is a 24-pixel sample, a 4-pixel gap, the name and 16 pixels of space: from x = 8,
    // a name 50 wide starts at 36 and the next sample at 102.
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
    // The strips are stacked, so the widest sets the width and the heights add up: 600x200 and
    // 500x150 under a heading of 56 make 600x406.
    for (StripChart* chart : charts) {
        width = std::max(width, chart->width());
        height += chart->height();
    }
    // Measuring text needs a painter on some device, and the picture cannot be created before the
    // heading's height is known, so a one-pixel image of the same format serves for measuring.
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

bool save_xy_chart_png(QString path, XYChart* chart) {
    chart->catch_up();
    // The legend stays empty here, so the row below the title is left blank; the trace names go
    // into the Description field instead.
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

namespace {

enum class ChartFile { Png, Csv };

// What a save writes: the strips one below the other, or one X-Y chart alone.
struct ChartsToSave {
    std::vector<StripChart*> strips;
    XYChart* xy = nullptr;
};

// Asks where (starting in the folder used last in this run), saves the charts there and tells
// the program (ReportChartsSaved) the file's name or that it could not be written.
void save_charts_as(ChartFile format, const ChartsToSave& charts) {
    // Main thread only, like the dialogs: the folder the last save went to in this run.
    static QString last_folder;
    const bool png = format == ChartFile::Png;
    FileSelectRequest request;
    // Kept with forward slashes between saves and converted both ways around the dialog, whose
    // paths have native separators and local encoding. Empty before the first save, which means
    // the working directory.
    request.default_directory = QDir::toNativeSeparators(last_folder).toLocal8Bit().toStdString();
    request.default_file_spec = png ? "*.png" : "*.csv";
    request.file_type_list = png ? "PNG (*.png)" : "CSV (*.csv)";
    request.title = !charts.xy ? "Save charts" : png ? "Save chart" : "Save points";
    request.save_button = true;
    request.restrict_extension = true;
    request.allow_make_directory = true;
    request.confirm_overwrite = true; // a picture or table is written anew, not appended to
    std::string chosen;
    if (select_file(request, chosen) <= 0)
        return;
    const QString path = QDir::fromNativeSeparators(QString::fromLocal8Bit(chosen.c_str()));
    // Remembered before writing, so a folder where the save then fails is still offered next time.
    last_folder = QFileInfo(path).absolutePath();
    bool saved = false;
    if (png)
        saved =
            charts.xy ? save_xy_chart_png(path, charts.xy) : save_charts_png(path, charts.strips);
    else
        saved = save_charts_csv(path, {charts.strips.begin(), charts.strips.end()});
    // The name as written: the extension is added where it was left out.
    const QString extension = png ? ".png" : ".csv";
    const QString written = QFileInfo(path).suffix().isEmpty() ? path + extension : path;
    const QString text =
        saved ? "Charts saved to " + written
              : "Cannot save the charts to " + written + ": choose a folder you may write to";
    // The text lives only for this call; a callback that needs it later must copy it.
    ReportChartsSaved(text.toUtf8().constData());
}

ChartFile file_of(ChartAction action) {
    return action == ChartAction::SavePng ? ChartFile::Png : ChartFile::Csv;
}

// The scopes differ: Follow and Fit reach the chart views inside this panel, while a save takes
// the strip charts of the panel's whole window. A panel without a strip chart is left alone,
// whatever the action.
void act_on_panel(QWidget* panel, ChartAction action) {
    const auto strips = panel->findChildren<StripChart*>();
    if (strips.empty())
        return;
    const std::vector<StripChart*> charts = sibling_charts(strips.front());
    switch (action) {
    case ChartAction::Follow:
    case ChartAction::Fit:
        for (ChartView* chart : panel->findChildren<ChartView*>()) {
            if (action == ChartAction::Follow)
                chart->set_following(true);
            else
                chart->fit_values();
        }
        break;
    case ChartAction::SavePng:
    case ChartAction::SaveCsv:
        save_charts_as(file_of(action), {charts, nullptr});
        break;
    }
}

struct NamedAction {
    const char* name; // as the layout's "chartAction" names it
    ChartAction action;
};

constexpr NamedAction kNamedActions[] = {
    {"follow", ChartAction::Follow},
    {"fit", ChartAction::Fit},
    {"savePng", ChartAction::SavePng},
    {"saveCsv", ChartAction::SaveCsv},
};

} // namespace

// Follow and Fit touch this chart alone, but saving a strip chart takes in its siblings. A chart
// that is neither a strip nor an X-Y chart is not saved.
void act_on_chart(ChartView* chart, ChartAction action) {
    switch (action) {
    case ChartAction::Follow:
        chart->set_following(true);
        break;
    case ChartAction::Fit:
        chart->fit_values();
        break;
    case ChartAction::SavePng:
    case ChartAction::SaveCsv:
        if (auto* strip = qobject_cast<StripChart*>(chart))
            save_charts_as(file_of(action), {sibling_charts(strip), nullptr});
        else if (auto* xy = qobject_cast<XYChart*>(chart))
            save_charts_as(file_of(action), {{}, xy});
        break;
    }
}

// Sees only buttons that already exist under the panel. Call it once per panel: a second call
// would connect again, and one click would then act twice.
void wire_chart_buttons(QWidget* panel) {
    for (QAbstractButton* button : panel->findChildren<QAbstractButton*>()) {
        const QString name = button->property("chartAction").toString();
        if (name.isEmpty())
            continue;
        for (const NamedAction& named : kNamedActions) {
            if (name == QLatin1String(named.name)) {
                const ChartAction action = named.action;
                // With panel as the context object the connection ends when the panel is
                // destroyed, so the lambda cannot run on a panel that is gone.
                QObject::connect(button, &QAbstractButton::clicked, panel,
                                 [panel, action] { act_on_panel(panel, action); });
            }
        }
    }
}

} // namespace sb::ui
