#include "links/connection.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <string>

#include "links/link_health.h"
#include "links/mcu_protocol.h"
#include "links/meter_console.h"
#include "links/meter_io.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_status.h"
#include "state/dimming.h"
#include "state/event_line.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

constexpr int kSerialEventMask =
    COM_EVENT_CHAR_RECEIVED | COM_EVENT_OUTPUT_EMPTY | COM_EVENT_NOTIFY_COUNT;
constexpr int kSerialNotifyCount = 50;

void show_status(int control, const std::string& text) {
    SetCtrlVal(mainPanel, control, text.c_str());
}

// The status's description, then what the transport found out (the device or host tried,
// the forms a resource takes, what an installed library said), which the status cannot carry.
std::string meter_failure(const char* resource, ViStatus failure) {
    const std::string description = viStatusDescription(failure);
    std::string text = std::string(resource) + ": not open: " + description;
    std::string detail = viOpenFailureText();
    // A detail that begins with the status's own text would say it twice.
    if (detail.rfind(description, 0) == 0)
        detail.erase(0, description.size());
    while (!detail.empty() && detail.front() == ' ')
        detail.erase(0, 1);
    if (!detail.empty())
        text += " " + detail;
    return text;
}

// A link that was not tried this time says so, rather than keep an earlier attempt's text.
void show_not_tried(std::initializer_list<int> controls, const char* because) {
    for (const int control : controls)
        show_status(control, std::string("not tried: ") + because);
}

std::string show_meter_open(int control, const char* resource, ViSession session) {
    std::string identity = meter_identity(session);
    show_status(control, std::string(resource) + ": open, " + identity);
    return identity;
}

// A reading from a session that is gone is no reading.
void clear_readings() {
    SetCtrlVal(mainPanel, PANEL_VOLTAGE, std::nan(""));
    SetCtrlVal(mainPanel, PANEL_CURRENT, std::nan(""));
    SetCtrlVal(mainPanel, PANEL_ADC, std::nan(""));
    SetCtrlVal(mainPanel, PANEL_DAC, std::nan(""));
}

} // namespace

int btn_open_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;

    status = viOpenDefaultRM(&defaultRM);
    if (status < 0) {
        show_last_event((std::string("Cannot init VISA: ") + viStatusDescription(status)).c_str());
        MessagePopup("Error", "Cannot init VISA");
        return -1;
    }
    GetCtrlVal(mainPanel, PANEL_COM_PORT, &com_address);
    // A field that cannot be read leaves no earlier resource behind to be opened instead.
    voltmeter_address[0] = '\0';
    ampmeter_address[0] = '\0';
    GetCtrlVal(mainPanel, PANEL_VOLT_ADDR, voltmeter_address);
    GetCtrlVal(mainPanel, PANEL_AMP_ADDR, ampmeter_address);

    if (com_enable) {
        status = OpenComConfig(com_address, "", 115200, 0, 8, 1, 0, -1);
        if (status != 0) {
            show_status(PANEL_COM_STATUS,
                        "not open: " + com_open_failure_text(com_address, "", status));
            show_not_tried({PANEL_VOLT_STATUS, PANEL_AMP_STATUS}, "the MCU link did not open");
            show_last_event("Cannot connect to MCU");
            MessagePopup("Error", "Cannot connect to MCU");
            return -1;
        }
        show_status(PANEL_COM_STATUS, com_device_path(com_address, "") + ": open");
        InstallComCallback(com_address, kSerialEventMask, kSerialNotifyCount, kLineFeed,
                           ComCallback, nullptr);
    }

    // No exchange is held open while a message box waits for the operator.
    status = open_meter(voltmeter_address, instrV);
    if (status != 0) {
        show_status(PANEL_VOLT_STATUS, meter_failure(voltmeter_address, status));
        show_not_tried({PANEL_AMP_STATUS}, "the voltmeter did not open");
        show_last_event("Cannot connect to voltmeter");
        MessagePopup("Error", "Cannot connect to voltmeter");
        return -1;
    }
    status = open_meter(ampmeter_address, instrC);
    if (status != 0) {
        show_status(PANEL_VOLT_STATUS, std::string(voltmeter_address) + ": open");
        show_status(PANEL_AMP_STATUS, meter_failure(ampmeter_address, status));
        show_last_event("Cannot connect to ampermeter");
        MessagePopup("Error", "Cannot connect to ampermeter");
        return -1;
    }
    set_meter_timeouts();
    for (const int field : {PANEL_COM_PORT, PANEL_VOLT_ADDR, PANEL_AMP_ADDR})
        RememberCtrlVal(mainPanel, field);
    BenchIdentity bench;
    bench.voltmeter_resource = voltmeter_address;
    bench.voltmeter_idn = show_meter_open(PANEL_VOLT_STATUS, voltmeter_address, instrV);
    bench.ammeter_resource = ampmeter_address;
    bench.ammeter_idn = show_meter_open(PANEL_AMP_STATUS, ampmeter_address, instrC);
    if (com_enable)
        bench.board_device = com_device_path(com_address, "");
    record_bench_identity(bench);
    links_opened(com_device_path(com_address, ""), voltmeter_address, ampmeter_address);

    dim_in_turn(mainPanel, kOpenButtonGroup, kConnectionGroup, true);
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kConsoleQueryGroup);
    show_success("Connected");
    return 0;
}

int btn_close_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    // A console read still waiting would hold the sessions for up to its time-out.
    console_end_read();
    links_closed();
    close_meters();
    if (com_enable) {
        CloseCom(com_address);
        show_status(PANEL_COM_STATUS, com_device_path(com_address, "") + ": closed");
    }
    show_status(PANEL_VOLT_STATUS, std::string(voltmeter_address) + ": closed");
    show_status(PANEL_AMP_STATUS, std::string(ampmeter_address) + ": closed");
    clear_readings();
    dim_in_turn(mainPanel, kOpenButtonGroup, kConnectionGroup, false);
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 1, kConsoleQueryGroup);
    show_success("Connection closed");
    return 0;
}
