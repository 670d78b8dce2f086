#include "links/meter_console.h"

#include <cstring>

#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "state/shared_state.h"

namespace {

constexpr ViUInt32 kConsoleReadCount = 256;

void send_command(const std::atomic<ViSession>& session) {
    char command[128];
    GetCtrlVal(mainPanel, PANEL_COMMAND, command);
    // Never in the middle of a measurement cycle's exchange with the same meter.
    std::lock_guard lock(meter_exchange_lock);
    viPrintf(session, "%s\n", command);
}

void read_response(const std::atomic<ViSession>& session) {
    char response[kConsoleReadCount + 1];
    {
        std::lock_guard lock(meter_exchange_lock);
        retCount = 0;
        viRead(session, buffer, kConsoleReadCount, &retCount);
        const ViUInt32 count = retCount <= kConsoleReadCount ? retCount.load() : 0;
        std::memcpy(response, buffer, count);
        response[count] = '\0';
    }
    SetCtrlVal(mainPanel, PANEL_RESPONSE, response);
}

} // namespace

int btn_sendV_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        send_command(instrV);
    return 0;
}

int btn_sendC_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        send_command(instrC);
    return 0;
}

int btn_readV_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        read_response(instrV);
    return 0;
}

int btn_readC_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        read_response(instrC);
    return 0;
}
