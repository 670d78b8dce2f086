// The floor for the painted held sweep: the no-toolkit floor's worker and exchanges
// (floor_pass.h) with, on the main thread, what a pass shows, done the way a plain Qt program
// would do it and with nothing of ours. Qt's form loader builds our layout file; both panels are
// windows at the sizes the program shows them offscreen; per pass the controls the program
// changes get the same kind of text through the loader's own widgets (line edits, labels, a text
// edit), and the points go into plain QCustomPlot charts where our chart controls are (three
// strips of 100 points, three X-Y charts with a trace of lines and dots), each replotted once.
//   sb_bench_paint_floor -> paint_floor_held_* as "key value" lines
// (SB_BENCH_CPU_WINDOW_MS: the measured span, 8000 by default; SB_FLOOR_LIST=1 prints the
// windows' and charts' sizes to stderr).
#include "platform/ui/qt/qcustomplot_include.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "floor_pass.h"
#include "form_floor.h"
#include "thread_usage.h"

namespace {

using std::chrono::milliseconds;
namespace pass = sb::bench::floor_pass;

// The windows' sizes as the program's placement leaves them on the offscreen platform.
constexpr QSize kMainSize{1017, 733};
constexpr QSize kChartsSize{338, 760};
constexpr int kPointsPerScreen = 100; // the layout's
constexpr double kMeterChartFactor = 1000.0;
constexpr double kAdcChartFactor = 400.0;
constexpr double kAdcVoltsPerCount = 2.32830643654e-09;
constexpr double kDacCountsPerVolt = 52428.8;
const char* const kStrips[] = {"CHARTS_CURRENT", "CHARTS_VOLTAGE", "CHARTS_ADC"};
const char* const kXYCharts[] = {"CHARTS_XY_CURRENT", "CHARTS_XY_VOLTAGE", "CHARTS_XY_IV"};

template <typename T> T* child(QWidget* panel, const char* name) {
    T* widget = panel->findChild<T*>(name);
    if (!widget) {
        std::fprintf(stderr, "paint floor: the layout has no %s\n", name);
        std::exit(1);
    }
    return widget;
}

// A chart where the layout has the placeholder for one, with its title and axis labels.
QCustomPlot* chart_in_place_of(QWidget* placeholder) {
    auto* plot = new QCustomPlot;
    plot->setObjectName(placeholder->objectName());
    plot->setMinimumSize(placeholder->minimumSize());
    plot->plotLayout()->insertRow(0);
    plot->plotLayout()->addElement(
        0, 0,
        new QCPTextElement(plot, placeholder->property("title").toString(),
                           QFont(plot->font().family(), plot->font().pointSize(), QFont::Bold)));
    plot->yAxis->setLabel(placeholder->property("axisLabel").toString());
    plot->xAxis->setLabel(placeholder->property("xAxisLabel").toString());
    delete placeholder->parentWidget()->layout()->replaceWidget(placeholder, plot);
    delete placeholder;
    return plot;
}

double number(const char* text) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end == text ? std::nan("") : value;
}

// A reading with as many decimals as the resolution field asks for.
QString reading_text(double value, const QLineEdit* resolution) {
    const int decimals =
        std::max(0, static_cast<int>(std::ceil(-std::log10(resolution->text().toDouble()) - 1e-9)));
    return QString::number(value, 'f', decimals) + " V";
}

class PaintFloor {
  public:
    PaintFloor(QWidget* main_panel, QWidget* charts, const pass::Bench& bench,
               pass::Answers& answers)
        : bench_(bench), answers_(answers), current_(child<QLineEdit>(main_panel, "PANEL_CURRENT")),
          voltage_(child<QLineEdit>(main_panel, "PANEL_VOLTAGE")),
          adc_(child<QLineEdit>(main_panel, "PANEL_ADC")),
          dac_(child<QLineEdit>(main_panel, "PANEL_DAC")),
          count_(child<QLineEdit>(main_panel, "PANEL_COUNT")),
          response_(child<QPlainTextEdit>(main_panel, "PANEL_RESPONSE")),
          progress_(child<QLabel>(main_panel, "PANEL_SWEEP_PROGRESS")),
          run_state_(child<QLabel>(main_panel, "label_PANEL_RUN_LED")),
          volt_resolution_(child<QLineEdit>(main_panel, "PANEL_VOLT_RES")),
          amp_resolution_(child<QLineEdit>(main_panel, "PANEL_AMP_RES")),
          board_notifier_(bench.board(), QSocketNotifier::Read),
          post_notifier_(bench.post(), QSocketNotifier::Read) {
        for (const char* name : kStrips) {
            QCustomPlot* plot = chart_in_place_of(child<QWidget>(charts, name));
            plot->xAxis->setLabel("point");
            plot->addGraph()->setPen(QPen(QColor(20, 90, 200), 1));
            plot->xAxis->setRange(0, kPointsPerScreen);
            // The sweep's start, marked as the program marks it.
            auto* start = new QCPItemStraightLine(plot);
            start->setPen(QPen(QColor(160, 160, 160), 1, Qt::DashLine));
            start->point1->setCoords(-0.5, 0);
            start->point2->setCoords(-0.5, 1);
            strips_.push_back(plot);
        }
        for (const char* name : kXYCharts) {
            QCustomPlot* plot = chart_in_place_of(child<QWidget>(charts, name));
            plot->plotLayout()->insertRow(1);
            plot->plotLayout()->addElement(
                1, 0, new QCPTextElement(plot, "Last 5 sweeps kept; older ones fade"));
            plot->legend->setVisible(true);
            QCPGraph* trace = plot->addGraph();
            trace->setName("#1 12:00:00: at 0");
            trace->setPen(QPen(QColor(20, 90, 200), 1.5));
            trace->setScatterStyle(QCPScatterStyle(QCPScatterStyle::ssDisc, 4));
            xy_charts_.push_back(plot);
        }
        QObject::connect(&board_notifier_, &QSocketNotifier::activated, [this] { take_report(); });
        QObject::connect(&post_notifier_, &QSocketNotifier::activated, [this] { show_pass(); });
        started_.start();
    }

  private:
    // The board's report line: its DAC and ADC shown, and the pass let on.
    void take_report() {
        char chunk[256];
        const ssize_t n = ::read(bench_.board(), chunk, sizeof chunk);
        if (n <= 0)
            return;
        pending_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            const std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            const std::size_t a = line.find('A');
            const std::size_t d = line.find('D');
            if (a == std::string::npos && d == std::string::npos)
                continue;
            adc_value_ = a == std::string::npos ? 0 : number(line.c_str() + a + 1);
            const double dac = d == std::string::npos ? 0 : number(line.c_str() + d + 1);
            dac_->setText(QString::number(dac / kDacCountsPerVolt, 'g', 7) + " V");
            adc_->setText(QString::number(adc_value_ * kAdcVoltsPerCount, 'g', 9) + " V");
            pass::report_came = 1;
        }
    }

    void show_pass() {
        std::uint64_t posts = 0;
        if (::read(bench_.post(), &posts, sizeof posts) < 0)
            return;
        QString volt_answer;
        QString amp_answer;
        {
            std::lock_guard hold(answers_.lock);
            volt_answer = QString::fromLatin1(answers_.volt);
            amp_answer = QString::fromLatin1(answers_.amp);
        }
        const double volts = volt_answer.toDouble();
        const double amps = amp_answer.toDouble();
        ++shown_;
        current_->setText(reading_text(amps, amp_resolution_));
        voltage_->setText(reading_text(volts, volt_resolution_));
        response_->setPlainText(volt_answer);
        count_->setText(QString::number(shown_));
        const qint64 seconds = (started_.elapsed() + 500) / 1000;
        progress_->setText(QString("Point %1, %2:%3 elapsed, no end")
                               .arg(shown_)
                               .arg(seconds / 60, 2, 10, QChar('0'))
                               .arg(seconds % 60, 2, 10, QChar('0')));
        run_state_->setText("Sweep running");

        const double key = static_cast<double>(shown_ - 1);
        const double strip_values[] = {kMeterChartFactor * amps, kMeterChartFactor * volts,
                                       kAdcChartFactor * kAdcVoltsPerCount * adc_value_};
        for (std::size_t i = 0; i < strips_.size(); ++i) {
            QCustomPlot* plot = strips_[i];
            plot->graph(0)->addData(key, strip_values[i]);
            plot->xAxis->setRange(std::max(key + 1, double(kPointsPerScreen)), kPointsPerScreen,
                                  Qt::AlignRight);
            plot->graph(0)->rescaleValueAxis();
            plot->replot();
        }
        // Held: the set-point is 0 V.
        const double xy_points[][2] = {{0, amps}, {0, volts}, {volts, amps}};
        for (std::size_t i = 0; i < xy_charts_.size(); ++i) {
            QCustomPlot* plot = xy_charts_[i];
            plot->graph(0)->addData(xy_points[i][0], xy_points[i][1]);
            plot->rescaleAxes();
            plot->replot();
        }
    }

    const pass::Bench& bench_;
    pass::Answers& answers_;
    QLineEdit* current_;
    QLineEdit* voltage_;
    QLineEdit* adc_;
    QLineEdit* dac_;
    QLineEdit* count_;
    QPlainTextEdit* response_;
    QLabel* progress_;
    QLabel* run_state_;
    QLineEdit* volt_resolution_;
    QLineEdit* amp_resolution_;
    std::vector<QCustomPlot*> strips_;
    std::vector<QCustomPlot*> xy_charts_;
    QSocketNotifier board_notifier_;
    QSocketNotifier post_notifier_;
    QElapsedTimer started_;
    std::string pending_;
    double adc_value_ = 0;
    long long shown_ = 0;
};

void run_events_for(milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char* argv[]) {
    const char* window_text = std::getenv("SB_BENCH_CPU_WINDOW_MS");
    const milliseconds window{window_text ? std::atoi(window_text) : 8000};
    QApplication app(argc, argv);
    // The focused field's blinking cursor is no part of a pass: two repaints a second of it.
    QApplication::setCursorFlashTime(0);
    sb::bench::LoadedPanels panels = sb::bench::load_panels(SB_FLOOR_LAYOUT, "paint floor");
    if (!panels.root)
        return 1;
    QWidget* main_panel = panels.main_panel;
    QWidget* charts = panels.charts;
    // Each panel a window of its own, as the program shows them.
    std::unique_ptr<QWidget> charts_window(charts);
    std::unique_ptr<QWidget> main_window(main_panel);
    for (QWidget* panel : {charts, main_panel})
        panel->setParent(nullptr, Qt::Window);

    pass::Bench bench("paint floor");
    if (!bench.ok())
        return 1;
    pass::Answers answers;
    PaintFloor floor(main_panel, charts, bench, answers);
    for (auto [panel, size] : {std::pair{charts, kChartsSize}, std::pair{main_panel, kMainSize}}) {
        panel->resize(size);
        panel->show();
    }
    if (std::getenv("SB_FLOOR_LIST")) {
        run_events_for(milliseconds(100));
        for (const QWidget* w : {main_panel, charts})
            std::fprintf(stderr, "window %s %dx%d\n", qPrintable(w->objectName()), w->width(),
                         w->height());
        for (const QWidget* w : charts->findChildren<QCustomPlot*>())
            std::fprintf(stderr, "chart %s %d,%d %dx%d\n", qPrintable(w->objectName()), w->x(),
                         w->y(), w->width(), w->height());
    }

    const long main_thread = sb::bench::this_thread_id();
    std::thread worker(pass::sweep, bench.board(), bench.volt(), bench.amp(), bench.post(),
                       &answers);
    run_events_for(pass::kWarmUp);
    const long long passes_before = pass::passes;
    const auto before = sb::bench::read_process_usage();
    run_events_for(window);
    const auto after = sb::bench::read_process_usage();
    sb::bench::report_usage("paint_floor_held", before, after, main_thread);
    std::printf("paint_floor_held_passes %lld\n", pass::passes - passes_before);
    std::fflush(stdout);
    pass::quit = true;
    // The worker may be in a poll or a pause; neither waits for the event loop.
    worker.join();
    return 0;
}
