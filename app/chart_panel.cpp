/*
 * Handles two controls that act on the chart panel, each on a commit event only: one empties the
 * charts, the other sets how many points the strip charts show at once.
 */
#include "app/chart_panel.h"

#include "platform/ui/ui.h"
#include "state/run_record.h"
#include "state/shared_state.h"

int btn_clear_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    ClearStripChart(chartPanel, CHARTS_CURRENT);
    ClearStripChart(chartPanel, CHARTS_VOLTAGE);
    ClearStripChart(chartPanel, CHARTS_ADC);
    for (const int chart : {CHARTS_XY_IV, CHARTS_XY_CURRENT, CHARTS_XY_VOLTAGE})
        ClearStripChart(chartPanel, chart);
    // The point records are dropped along with the drawn traces.
    clear_point_records();
    return 0;
}

int ring_pps_call(int panel, int control, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    // 50 applies if GetCtrlVal leaves the variable unwritten.
    int points = 50;
    GetCtrlVal(panel, control, &points);
    SetCtrlAttribute(chartPanel, CHARTS_CURRENT, ATTR_POINTS_PER_SCREEN, points);
    SetCtrlAttribute(chartPanel, CHARTS_VOLTAGE, ATTR_POINTS_PER_SCREEN, points);
    SetCtrlAttribute(chartPanel, CHARTS_ADC, ATTR_POINTS_PER_SCREEN, points);
    return 0;
}
