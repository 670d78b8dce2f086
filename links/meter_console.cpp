#include "links/meter_console.h"

#include <cstring>
#include <string>

#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_status.h"
#include "state/event_line.h"
#include "state/shared_state.h"

namespace {

constexpr ViUInt32 kConsoleReadCount = 256;
// A query's further lines come hard on the first one's heels.
constexpr ViUInt32 kFurtherLineTimeoutMs = 150;
constexpr ViUInt32 kMeterTimeoutMs = 5000;
constexpr std::size_t kQueryAnswerLimit = 4096;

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

struct ConsoleMeter {
    const std::atomic<ViSession>& session;
    const char* name;
};

ConsoleMeter chosen_meter() {
    int meter = CONSOLE_VOLTMETER;
    GetCtrlVal(mainPanel, PANEL_CONSOLE_METER, &meter);
    if (meter == CONSOLE_AMMETER)
        return {instrC, "ammeter"};
    return {instrV, "voltmeter"};
}

// One transcript entry: time, direction, meter, then the text; further lines indented.
void transcribe(const char* direction, const char* meter, const std::string& text) {
    char stamp[16];
    time_of_day(stamp);
    std::string entry = std::string(stamp) + "  " + direction + " " + meter + "  ";
    std::string body = text;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r'))
        body.pop_back();
    for (char c : body) {
        entry += c;
        if (c == '\n')
            entry += "                  ";
    }
    entry += '\n';
    SetCtrlVal(mainPanel, PANEL_TRANSCRIPT, entry.c_str());
}

// False when nothing went out.
bool send_command(const std::atomic<ViSession>& session, const char* meter) {
    char command[128] = {};
    if (GetCtrlVal(mainPanel, PANEL_COMMAND, command) < 0) {
        transcribe("!", meter, "not sent: the command field cannot be read");
        return false;
    }
    if (!take_one_command(command)) {
        transcribe("!", meter, std::string("not sent, it holds a line end: ") + command);
        return false;
    }
    ViStatus result = 0;
    {
        // Never in the middle of a measurement cycle's exchange with the same meter.
        std::lock_guard lock(meter_exchange_lock);
        result = viPrintf(session, "%s\n", command);
    }
    transcribe(">", meter, command);
    if (result < 0)
        transcribe("!", meter, std::string("not sent: ") + viStatusDescription(result));
    return result >= 0;
}

// The answer as read, whole; the status of the read that ended it.
ViStatus read_answer(ViSession session, bool further_lines, std::string& answer) {
    std::lock_guard lock(meter_exchange_lock);
    retCount = 0;
    ViStatus result = viRead(session, buffer, kConsoleReadCount, &retCount);
    answer.assign(buffer, retCount <= kConsoleReadCount ? retCount.load() : 0);
    if (!further_lines || result < 0)
        return result;
    viSetAttribute(session, VI_ATTR_TMO_VALUE, kFurtherLineTimeoutMs);
    while (answer.size() < kQueryAnswerLimit) {
        ViUInt32 count = 0;
        if (viRead(session, buffer, kConsoleReadCount, &count) < 0 || count == 0)
            break;
        answer.append(buffer, count <= kConsoleReadCount ? count : 0);
    }
    viSetAttribute(session, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
    return result;
}

void read_response(const std::atomic<ViSession>& session, const char* meter,
                   bool further_lines = false) {
    std::string answer;
    const ViStatus result = read_answer(session, further_lines, answer);
    SetCtrlVal(mainPanel, PANEL_RESPONSE, answer.c_str());
    if (result < 0 && answer.empty())
        transcribe("!", meter, std::string("no answer: ") + viStatusDescription(result));
    else
        transcribe("<", meter, answer);
}

} // namespace

int btn_sendV_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        send_command(instrV, "voltmeter");
    return 0;
}

int btn_sendC_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        send_command(instrC, "ammeter");
    return 0;
}

int btn_readV_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        read_response(instrV, "voltmeter");
    return 0;
}

int btn_readC_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT)
        read_response(instrC, "ammeter");
    return 0;
}

int txt_command_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    const ConsoleMeter meter = chosen_meter();
    if (meter.session == 0) {
        show_last_event("Open the connection before sending to a meter");
        return 0;
    }
    send_command(meter.session, meter.name);
    return 0;
}

int btn_query_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    const ConsoleMeter meter = chosen_meter();
    if (send_command(meter.session, meter.name))
        read_response(meter.session, meter.name, true);
    return 0;
}
