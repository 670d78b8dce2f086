#include "links/meter_console.h"

#include <cstring>

#include "app/shared_state.h"
#include "platform/instrument.h"
#include "platform/ui.h"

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

#define SB_CONSOLE_CALLBACK(name, action, session)                                                 \
    int name(int panel, int control, int event, void* callbackData, int eventData1,                \
             int eventData2) {                                                                     \
        (void)panel;                                                                               \
        (void)control;                                                                             \
        (void)callbackData;                                                                        \
        (void)eventData1;                                                                          \
        (void)eventData2;                                                                          \
        if (event == EVENT_COMMIT)                                                                 \
            action(session);                                                                       \
        return 0;                                                                                  \
    }

SB_CONSOLE_CALLBACK(btn_sendV_call, send_command, instrV)
SB_CONSOLE_CALLBACK(btn_sendC_call, send_command, instrC)
SB_CONSOLE_CALLBACK(btn_readV_call, read_response, instrV)
SB_CONSOLE_CALLBACK(btn_readC_call, read_response, instrC)

#undef SB_CONSOLE_CALLBACK
