#include "links/meter_console.h"

#include <cstring>

#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "state/shared_state.h"

namespace {

constexpr ViUInt32 kConsoleReadCount = 256;

constexpr const char* kLineEnds = "\r\n";

// A pasted command often ends in a line end, which would send an empty second command; a line
// end inside would send two commands, so that text is not sent at all.
bool take_one_command(char* command) {
    std::size_t length = std::strlen(command);
    while (length > 0 && std::strchr(kLineEnds, command[length - 1]))
        command[--length] = '\0';
    if (std::strpbrk(command, kLineEnds) == nullptr)
        return true;
    SetCtrlVal(mainPanel, PANEL_RESPONSE,
               "Not sent: the command holds a line end; send one command at a time");
    return false;
}

void send_command(const std::atomic<ViSession>& session) {
    char command[128];
    GetCtrlVal(mainPanel, PANEL_COMMAND, command);
    if (!take_one_command(command))
        return;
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
