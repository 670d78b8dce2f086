// Who hears that the charts were saved from their own window; apart from the control
// operations, so that the view's widgets link without them (Qt Designer's plugin).
#include <atomic>

#include "platform/ui/ui.h"

namespace {
std::atomic<ChartsSavedCallback> charts_saved_callback{nullptr};
} // namespace

void InstallChartsSavedCallback(ChartsSavedCallback callback) {
    charts_saved_callback.store(callback);
}

void ReportChartsSaved(const char* text) {
    if (const ChartsSavedCallback callback = charts_saved_callback.load())
        callback(text);
}
