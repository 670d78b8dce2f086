/*
 * Builds the whole table of kept points in memory, then hands it to write_file_whole in one piece,
 * so a failed save leaves an earlier file at the path as it was. Rows keep the order of
 * point_records().
 */
#include "logging/results_csv.h"

#include <cmath>
#include <string>

#include "logging/export_text.h"
#include "platform/ui/ui.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

constexpr char kHeader[] = "sweep,point,time,set-point (counts),set-point (V),DAC (counts),"
                           "ADC (counts),voltmeter (V),ammeter (V)\n";

std::string reading_cell(double volts) {
    return std::isnan(volts) ? std::string() : number_text(volts);
}

} // namespace

std::string results_csv_text() {
    std::string text = kHeader;
    for (const PointRecord& point : point_records()) {
        // No cell needs quoting, as numbers and ISO times hold no comma. Each row has eight commas
        // whatever is missing, so the columns stay under their headings.
        text += std::to_string(point.sweep) + ',' + std::to_string(point.index) + ',' +
                iso_local_time(point.time_ms) + ',' + std::to_string(point.setpoint) + ',' +
                number_text(point.setpoint / kDacCountsPerVolt) + ',';
        // The missing bit decides, not the value: a DAC reading of 0 without the bit is written as
        // 0.
        if (!(point.missing & MISSING_DAC))
            text += std::to_string(point.dac);
        text += ',';
        if (!(point.missing & MISSING_ADC))
            text += std::to_string(point.adc);
        text += ',' + reading_cell(point.voltage) + ',' + reading_cell(point.current) + '\n';
    }
    return text;
}

int save_results_csv(const char* path) {
    std::string error;
    if (write_file_whole(path, results_csv_text(), &error))
        return 0;
    MessagePopup("Error", ("Saving CSV failed: " + error + " (" + path + ")").c_str());
    return -1;
}
