// What the operator does to the charts, from a chart's menu or the chart panel's buttons:
// follow, fit, and save them as a picture or a table. Saving asks for the file through the
// program's dialog view, like every other file the program asks for.
#pragma once

#include <QString>
#include <QWidget>
#include <vector>

namespace sb::ui {

class ChartView;
class StripChart;
class XYChart;

enum class ChartAction { Follow, Fit, SavePng, SaveCsv };

// From a chart's own menu: it alone follows or fits; a strip's picture and table hold the strips
// beside it too, an X-Y chart's picture holds it alone.
void act_on_chart(ChartView* chart, ChartAction action);
// A panel's buttons that name a "chartAction" (follow, fit, savePng, saveCsv) act on all its
// charts; a picture or a table holds its strips.
void wire_chart_buttons(QWidget* panel);

// Through the program's CSV writer when one is set (SetChartCsvWriter); otherwise every
// chart's points in one table, a column per chart headed by its axis label (with its unit); a
// missing value is "nan", a point a chart does not have an empty cell; ".csv" is added to a
// path without it.
bool save_charts_csv(QString path, const std::vector<const StripChart*>& charts);
// The charts one below the other in one picture, under a heading with the window's title, the
// local date and time and a legend (the same in the file's Title, Creation Time and
// Description fields); ".png" is added to a path without it.
bool save_charts_png(QString path, const std::vector<StripChart*>& charts);
// One X-Y chart under the same heading as the strips' picture (its legend is in the chart).
bool save_xy_chart_png(QString path, XYChart* chart);
// The charts beside this one in its window, itself included, top to bottom.
std::vector<StripChart*> sibling_charts(StripChart* chart);

} // namespace sb::ui
