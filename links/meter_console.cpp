#include "links/meter_console.h"

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "links/link_health.h"
#include "links/meter_io.h"
#include "platform/system/runtime.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_status.h"
#include "state/event_line.h"
#include "state/shared_state.h"

namespace {

constexpr const char* kLineEnds = "\r\n";
constexpr char kErrorQueueHint[] =
    "no answer: the meter's error queue may say why (send SYST:ERR?)";
constexpr char kStillWaiting[] = "The console is still waiting for the meter's answer";

// Send, Read (both meters) and Query: dimmed while the console waits for an answer.
constexpr int kConsoleButtons[] = {17, 18, 19, 20, 46};

// A pasted command often ends in a line end, which would send an empty second command; a line
// end inside would send two commands, so that text is not sent at all.
bool take_one_command(char* command) {
    // Shortens the caller's text in place: "*IDN?\r\n" becomes "*IDN?" and passes, while "A\nB"
    // stays as it is and is refused.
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
    BenchLink link;
};

const ConsoleMeter kVoltmeter{instrV, "voltmeter", BenchLink::Voltmeter};
const ConsoleMeter kAmmeter{instrC, "ammeter", BenchLink::Ammeter};

const ConsoleMeter& chosen_meter() {
    int meter = CONSOLE_VOLTMETER;
    GetCtrlVal(mainPanel, PANEL_CONSOLE_METER, &meter);
    return meter == CONSOLE_AMMETER ? kAmmeter : kVoltmeter;
}

// One transcript entry: time, direction, meter, then the text; further lines indented.
void transcribe(const char* direction, const char* meter, const std::string& text) {
    char stamp[16];
    time_of_day(stamp);
    std::string entry = std::string(stamp) + "  " + direction + " " + meter + "  ";
    std::string body = text;
    // Trailing line ends are dropped, so each entry ends in exactly one line feed.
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
    const ViStatus result = send_meter_command(session, command);
    transcribe(">", meter, command);
    if (result < 0)
        transcribe("!", meter, std::string("not sent: ") + viStatusDescription(result));
    return result >= 0;
}

// One console read runs at a time, on its own thread, so the window goes on while the meter
// takes up to its time-out; the main thread starts it, ends it and shows what it gave.
struct ConsoleRead {
    std::uint64_t number = 0; // which read this is; a late end of an older one is ignored
    const ConsoleMeter* meter = nullptr;
    ViSession session = 0;
    ViStatus result = VI_SUCCESS;
    std::string answer;
    bool cancelled = false;
};

std::thread console_reader;               // main thread only
std::atomic<bool> console_waiting{false}; // set and cleared by the main thread
std::mutex read_lock;                     //!< Guards current_read: the reader fills it
ConsoleRead current_read;
void (*after_read)() = nullptr; // main thread only

void show_read(const ConsoleRead& read) {
    const char* meter = read.meter->name;
    if (read.cancelled) {
        transcribe("!", meter, "no answer: the connection was closed while the console waited");
        return;
    }
    SetCtrlVal(mainPanel, PANEL_RESPONSE, read.answer.c_str());
    if (read.result < 0 && read.answer.empty()) {
        transcribe("!", meter, std::string("no answer: ") + viStatusDescription(read.result));
        if (read.result == VI_ERROR_TMO)
            transcribe("!", meter, kErrorQueueHint);
    } else {
        transcribe("<", meter, read.answer);
    }
}

// Main thread, once the reader has filled current_read (or been woken by a close).
void end_read(std::uint64_t number) {
    if (!console_waiting)
        return;
    ConsoleRead read;
    {
        std::lock_guard lock(read_lock);
        if (current_read.number != number)
            return;
        read = current_read;
    }
    if (console_reader.joinable())
        console_reader.join();
    console_waiting = false;
    show_read(read);
    // As the connection has them: usable while the sessions are open.
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, instrV == 0 ? 1 : 0, kConsoleButtons);
    void (*then)() = std::exchange(after_read, nullptr);
    if (then && !read.cancelled)
        then();
}

void end_read_posted(void* number) {
    end_read(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(number)));
}

void read_response(const ConsoleMeter& meter, bool further_lines = false) {
    static std::uint64_t reads = 0; // main thread only
    const std::uint64_t number = ++reads;
    const ViSession session = meter.session;
    {
        std::lock_guard lock(read_lock);
        current_read = ConsoleRead{number, &meter, session, VI_SUCCESS, {}, false};
    }
    console_waiting = true;
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 1, kConsoleButtons);
    console_reader = std::thread([number, session, further_lines, link = meter.link] {
        std::string answer;
        const ViStatus result = read_meter_answer(session, further_lines, answer);
        note_meter_status(link, result);
        {
            std::lock_guard lock(read_lock);
            if (current_read.number == number) {
                current_read.result = result;
                current_read.answer = std::move(answer);
            }
        }
        PostDeferredCall(end_read_posted,
                         reinterpret_cast<void*>(static_cast<std::uintptr_t>(number)));
    });
}

bool refuse_while_waiting() {
    if (!console_waiting)
        return false;
    show_last_event(kStillWaiting);
    return true;
}

} // namespace

bool console_read_waiting() {
    return console_waiting;
}

void console_after_read(void (*then)()) {
    after_read = then;
}

void console_end_read() {
    if (!console_waiting)
        return;
    std::uint64_t number = 0;
    ViSession session = 0;
    {
        std::lock_guard lock(read_lock);
        current_read.cancelled = true;
        number = current_read.number;
        session = current_read.session;
    }
    // Wakes the read at once; the session stays alive until the reader lets go of it.
    viClose(session);
    if (console_reader.joinable())
        console_reader.join();
    end_read(number);
}

int btn_sendV_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT && !refuse_while_waiting())
        send_command(instrV, "voltmeter");
    return 0;
}

int btn_sendC_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT && !refuse_while_waiting())
        send_command(instrC, "ammeter");
    return 0;
}

int btn_readV_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT && !refuse_while_waiting())
        read_response(kVoltmeter);
    return 0;
}

int btn_readC_call(int, int, int event, void*, int, int) {
    if (event == EVENT_COMMIT && !refuse_while_waiting())
        read_response(kAmmeter);
    return 0;
}

int txt_command_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || refuse_while_waiting())
        return 0;
    const ConsoleMeter& meter = chosen_meter();
    if (meter.session == 0) {
        show_last_event("Open the connection before sending to a meter");
        return 0;
    }
    send_command(meter.session, meter.name);
    return 0;
}

int btn_query_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || refuse_while_waiting())
        return 0;
    const ConsoleMeter& meter = chosen_meter();
    if (send_command(meter.session, meter.name))
        read_response(meter, true);
    return 0;
}
