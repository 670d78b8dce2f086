#include "links/connection.h"

#include "links/mcu_protocol.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "state/dimming.h"
#include "state/shared_state.h"

namespace {

constexpr ViUInt32 kMeterTimeoutMs = 5000;
constexpr int kSerialEventMask =
    COM_EVENT_CHAR_RECEIVED | COM_EVENT_OUTPUT_EMPTY | COM_EVENT_NOTIFY_COUNT;
constexpr int kSerialNotifyCount = 50;

} // namespace

int btn_open_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;

    status = viOpenDefaultRM(&defaultRM);
    if (status < 0) {
        MessagePopup("Error", "Cannot init VISA");
        return -1;
    }
    GetCtrlVal(mainPanel, PANEL_COM_PORT, &com_address);
    GetCtrlVal(mainPanel, PANEL_VOLT_ADDR, voltmeter_address);
    GetCtrlVal(mainPanel, PANEL_AMP_ADDR, ampmeter_address);

    if (com_enable) {
        status = OpenComConfig(com_address, "", 115200, 0, 8, 1, 0, -1);
        if (status != 0) {
            MessagePopup("Error", "Cannot connect to MCU");
            return -1;
        }
        InstallComCallback(com_address, kSerialEventMask, kSerialNotifyCount, kLineFeed,
                           ComCallback, nullptr);
    }

    // A sweep's last pass may still be talking to the meters; the lock is never held
    // while a message box waits for the operator.
    {
        std::lock_guard lock(meter_exchange_lock);
        status = viOpen(defaultRM, voltmeter_address, 0, 0, &instrV);
    }
    if (status != 0) {
        MessagePopup("Error", "Cannot connect to voltmeter");
        return -1;
    }
    {
        std::lock_guard lock(meter_exchange_lock);
        status = viOpen(defaultRM, ampmeter_address, 0, 0, &instrC);
    }
    if (status != 0) {
        MessagePopup("Error", "Cannot connect to ampermeter");
        return -1;
    }
    {
        std::lock_guard lock(meter_exchange_lock);
        status = viSetAttribute(instrV, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
        status = viSetAttribute(instrC, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
    }

    dim_in_turn(mainPanel, kOpenButtonGroup, kConnectionGroup, true);
    return 0;
}

int btn_close_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    {
        // Waits for a running measurement cycle, so no session goes away under it.
        std::lock_guard lock(meter_exchange_lock);
        status = viClose(instrV);
        instrV = 0;
        status = viClose(instrC);
        status = viClose(defaultRM);
    }
    if (com_enable)
        CloseCom(com_address);
    dim_in_turn(mainPanel, kOpenButtonGroup, kConnectionGroup, false);
    return 0;
}
