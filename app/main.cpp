// Start-up, event loop and shut-down of SourceBench.
#include "app/callback_table.h"
#include "app/remote_control.h"
#include "links/connection.h"
#include "links/meter_console.h"
#include "links/meter_io.h"
#include "logging/results_csv.h"
#include "measurement/acquisition.h"
#include "platform/system/files.h"
#include "platform/system/runtime.h"
#include "platform/system/serial.h"
#include "platform/ui/finder.h"
#include "platform/ui/ui.h"
#include "platform/visa/discovery.h"
#include "platform/visa/session.h"
#include "state/control_map.h"
#include "state/event_line.h"
#include "state/shared_state.h"

namespace {

// What the Find buttons list: the instruments and ports this machine can find.
std::vector<sb::ui::FoundChoice> search_for_instruments() {
    std::vector<sb::ui::FoundChoice> choices;
    for (auto& found : sb::visa::find_instruments(sb::ui::kFindTime))
        choices.push_back({std::move(found.resource), std::move(found.description),
                           found.serial_port, std::move(found.device)});
    return choices;
}

} // namespace

int main(int argc, char* argv[]) {
    std::uint16_t remote_port = 0;
    const int remote = remote_option(argc, argv, &remote_port);
    if (remote < 0)
        return -1;
    if (InitCVIRTEEx(0, argv, 0) == 0)
        return -1;
    RegisterCallbacks(kCallbackTable, kCallbackTableSize);
    RequireControls(kRequiredControls, kRequiredControlsSize);
    sb::ui::set_instrument_search(search_for_instruments, sb::visa::end_lan_searches);
    SetChartCsvWriter(save_results_csv);
    // The charts window has no status bar: what a save wrote is told on the main panel's.
    InstallChartsSavedCallback(show_last_event);
    if ((mainPanel = LoadPanel(0, "varnel.uir", PANEL)) < 0)
        return -1;
    if ((chartPanel = LoadPanel(0, "varnel.uir", CHARTS)) < 0)
        return -1;
    CmtScheduleThreadPoolFunction(DEFAULT_THREAD_POOL, MyThreadFunction, nullptr, nullptr);
    DisplayPanel(chartPanel);
    DisplayPanel(mainPanel);
    // Nothing listens unless asked to.
    if (remote > 0 && start_remote_control(remote_port) != 0)
        return -1;
    RunUserInterface();

    // A Find search still running ends with the program, its helper too.
    sb::ui::end_instrument_searches();
    console_end_read();
    connection_end_open();
    DiscardPanel(mainPanel);
    DiscardPanel(chartPanel);
    if (instrV != 0)
        close_meters();
    if (com_enable)
        CloseCom(com_address);
    if (fw > 0)
        CVI_CloseFile(fw);
    return 0;
}
