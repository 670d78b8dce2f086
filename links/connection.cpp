#include "links/connection.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "links/link_health.h"
#include "links/mcu_protocol.h"
#include "links/meter_console.h"
#include "links/meter_io.h"
#include "platform/system/runtime.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_status.h"
#include "state/dimming.h"
#include "state/event_line.h"
#include "state/run_record.h"
#include "state/shared_state.h"

namespace {

// ComCallback acts on COM_EVENT_CHAR_RECEIVED alone and returns at once when only the other two
// are set.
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

// A reading from a session that is gone is no reading.
void clear_readings() {
    // NaN and not 0, because 0 could be taken for a measured value.
    SetCtrlVal(mainPanel, PANEL_VOLTAGE, std::nan(""));
    SetCtrlVal(mainPanel, PANEL_CURRENT, std::nan(""));
    SetCtrlVal(mainPanel, PANEL_ADC, std::nan(""));
    SetCtrlVal(mainPanel, PANEL_DAC, std::nan(""));
}

// ---- The meters' half of Open, off the main thread ----

// The controls an Open dims while it waits: Open, the connection's and the console's Query.
constexpr auto kDimmedWhileOpening = [] {
    std::array<int, std::size(kOpenButtonGroup) + std::size(kConnectionGroup) +
                        std::size(kConsoleQueryGroup)>
        ids{};
    std::size_t next = 0;
    for (const int id : kOpenButtonGroup)
        ids[next++] = id;
    for (const int id : kConnectionGroup)
        ids[next++] = id;
    for (const int id : kConsoleQueryGroup)
        ids[next++] = id;
    return ids;
}();

enum class OpenStep { VoltmeterConnect, AmmeterConnect, VoltmeterIdentity, AmmeterIdentity, Ended };

// One Open of both meters. The main thread starts it and shows what it gave; the opener thread
// connects each meter and asks who it is, so that a meter or a host that does not answer holds
// its link line and not the window.
struct MeterOpen {
    MeterOpen(std::uint64_t number_, ViSession manager_, std::string voltmeter_,
              std::string ammeter_)
        : number(number_), manager(manager_), voltmeter(std::move(voltmeter_)),
          ammeter(std::move(ammeter_)) {}

    const std::uint64_t number; // which Open this is; a late post of an older one is ignored
    const ViSession manager;
    const std::string voltmeter; // the resources as the fields held them at Open
    const std::string ammeter;

    std::mutex lock; //!< Guards the members below: the opener fills them, the main thread reads
    OpenStep step = OpenStep::VoltmeterConnect;
    bool cancelled = false; // by Close or shut-down: nothing more is shown, no session kept
    ViSession volt = VI_NULL;
    ViSession amp = VI_NULL;
    ViStatus result = VI_SUCCESS; // the last open's; a failed one ends the Open
    std::string failure;          // its text, made on the thread that knows it
    std::string volt_identity;
    std::string amp_identity;
};

std::shared_ptr<MeterOpen> meter_open;     // main thread only: the Open that waits, if any
std::thread opener;                        // main thread only
void (*after_open)(OpenOutcome) = nullptr; // main thread only
int dimmed_before_open[std::size(kDimmedWhileOpening)] = {}; // main thread only

void open_step_posted(void* number);
void open_ended_posted(void* number);

void post_open(DeferredCallbackPtr call, std::uint64_t number) {
    PostDeferredCall(call, reinterpret_cast<void*>(static_cast<std::uintptr_t>(number)));
}

// Opener thread. Every step is told to the main thread; a cancelled Open tells nothing more,
// and a session it opens after the cancel it closes itself, since no one else knows of it.
void open_meters(const std::shared_ptr<MeterOpen>& open) {
    const auto step_to = [&open](OpenStep next) {
        std::lock_guard lock(open->lock);
        if (open->cancelled)
            return false;
        open->step = next;
        post_open(next == OpenStep::Ended ? open_ended_posted : open_step_posted, open->number);
        return true;
    };
    const auto connect = [&open](const std::string& resource, ViSession MeterOpen::*slot) {
        // The session is the opener's own until the Open ends, so no exchange can be running
        // on it: its connect takes no meter lock, which would hold Close for the open time-out.
        ViSession session = VI_NULL;
        const ViStatus result = viOpen(open->manager, resource.c_str(), 0, 0, &session);
        std::string failure =
            result != VI_SUCCESS ? meter_failure(resource.c_str(), result) : std::string();
        {
            std::lock_guard lock(open->lock);
            if (!open->cancelled) {
                (*open).*slot = session;
                open->result = result;
                open->failure = std::move(failure);
                return result == VI_SUCCESS;
            }
        }
        if (session != VI_NULL)
            viClose(session);
        return false;
    };
    // A cancel closes the session under the *IDN? read, which wakes it.
    const auto identify = [&open](ViSession MeterOpen::*slot, std::string MeterOpen::*identity) {
        ViSession session = VI_NULL;
        {
            std::lock_guard lock(open->lock);
            session = (*open).*slot;
        }
        std::string answer = meter_identity(session);
        std::lock_guard lock(open->lock);
        (*open).*identity = std::move(answer);
    };

    if (!connect(open->voltmeter, &MeterOpen::volt)) {
        step_to(OpenStep::Ended);
        return;
    }
    if (!step_to(OpenStep::AmmeterConnect))
        return;
    if (!connect(open->ammeter, &MeterOpen::amp)) {
        step_to(OpenStep::Ended);
        return;
    }
    if (!step_to(OpenStep::VoltmeterIdentity))
        return;
    identify(&MeterOpen::volt, &MeterOpen::volt_identity);
    if (!step_to(OpenStep::AmmeterIdentity))
        return;
    identify(&MeterOpen::amp, &MeterOpen::amp_identity);
    step_to(OpenStep::Ended);
}

std::string opening(const std::string& resource, OpenStep step) {
    const bool asking = step == OpenStep::VoltmeterIdentity || step == OpenStep::AmmeterIdentity;
    return "opening " + resource + "…" + (asking ? ", waiting for its *IDN? answer" : "");
}

// Which link the Open is at: on both link lines and in the status bar.
void show_open_step(const MeterOpen& open, OpenStep step, const std::string& volt_identity) {
    switch (step) {
    case OpenStep::VoltmeterConnect:
    case OpenStep::VoltmeterIdentity:
        show_status(PANEL_VOLT_STATUS, opening(open.voltmeter, step));
        show_status(PANEL_AMP_STATUS, step == OpenStep::VoltmeterConnect
                                          ? std::string("waiting: the voltmeter opens first")
                                          : open.ammeter + ": connected");
        show_last_event(("Voltmeter: " + opening(open.voltmeter, step)).c_str());
        break;
    case OpenStep::AmmeterConnect:
    case OpenStep::AmmeterIdentity:
        show_status(PANEL_VOLT_STATUS, step == OpenStep::AmmeterConnect
                                           ? open.voltmeter + ": connected"
                                           : open.voltmeter + ": open, " + volt_identity);
        show_status(PANEL_AMP_STATUS, opening(open.ammeter, step));
        show_last_event(("Ammeter: " + opening(open.ammeter, step)).c_str());
        break;
    case OpenStep::Ended:
        break;
    }
}

void open_step_posted(void* number) {
    const auto which = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(number));
    if (!meter_open || meter_open->number != which)
        return;
    OpenStep step = OpenStep::Ended;
    std::string volt_identity;
    {
        std::lock_guard lock(meter_open->lock);
        step = meter_open->step;
        volt_identity = meter_open->volt_identity;
    }
    show_open_step(*meter_open, step, volt_identity);
}

// What Open did, as it has always shown it; main thread, once the opener has ended.
MeterOpen* ended_open = nullptr; // main thread only: the one show_open_outcome shows

void show_open_outcome() {
    MeterOpen& open = *ended_open;
    std::string failure;
    ViSession volt = VI_NULL;
    ViSession amp = VI_NULL;
    BenchIdentity bench;
    {
        std::lock_guard lock(open.lock);
        status = open.result;
        failure = open.failure;
        volt = open.volt;
        amp = open.amp;
        bench.voltmeter_idn = open.volt_identity;
        bench.ammeter_idn = open.amp_identity;
    }
    for (std::size_t i = 0; i < std::size(kDimmedWhileOpening); ++i)
        SetCtrlAttribute(mainPanel, kDimmedWhileOpening[i], ATTR_DIMMED, dimmed_before_open[i]);
    instrV = volt;
    instrC = amp;
    if (volt == VI_NULL) {
        show_status(PANEL_VOLT_STATUS, failure);
        show_not_tried({PANEL_AMP_STATUS}, "the voltmeter did not open");
        show_last_event("Cannot connect to voltmeter");
        MessagePopup("Error", "Cannot connect to voltmeter");
        return;
    }
    if (amp == VI_NULL) {
        show_status(PANEL_VOLT_STATUS, open.voltmeter + ": open");
        show_status(PANEL_AMP_STATUS, failure);
        show_last_event("Cannot connect to ampermeter");
        MessagePopup("Error", "Cannot connect to ampermeter");
        return;
    }
    // Both sessions get the I/O time-out now that they are shared.
    set_meter_timeouts();
    // A field edited while the Open waited is not what was opened.
    const auto unchanged = [](int field, const std::string& opened) {
        char text[sizeof voltmeter_address] = {};
        return GetCtrlVal(mainPanel, field, text) >= 0 && opened == text;
    };
    int port = 0;
    if (GetCtrlVal(mainPanel, PANEL_COM_PORT, &port) >= 0 && port == com_address)
        RememberCtrlVal(mainPanel, PANEL_COM_PORT);
    if (unchanged(PANEL_VOLT_ADDR, open.voltmeter))
        RememberCtrlVal(mainPanel, PANEL_VOLT_ADDR);
    if (unchanged(PANEL_AMP_ADDR, open.ammeter))
        RememberCtrlVal(mainPanel, PANEL_AMP_ADDR);
    show_status(PANEL_VOLT_STATUS, open.voltmeter + ": open, " + bench.voltmeter_idn);
    show_status(PANEL_AMP_STATUS, open.ammeter + ": open, " + bench.ammeter_idn);
    bench.voltmeter_resource = open.voltmeter;
    bench.ammeter_resource = open.ammeter;
    if (com_enable)
        bench.board_device = com_device_path(com_address, "");
    record_bench_identity(bench);
    links_opened(com_device_path(com_address, ""), open.voltmeter, open.ammeter);

    dim_in_turn(mainPanel, kOpenButtonGroup, kConnectionGroup, true);
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kConsoleQueryGroup);
    show_success("Connected");
}

void show_nothing() {}

void open_ended_posted(void* number) {
    const auto which = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(number));
    if (!meter_open || meter_open->number != which)
        return;
    // The opener's last act was this post.
    if (opener.joinable())
        opener.join();
    const std::shared_ptr<MeterOpen> open = std::exchange(meter_open, nullptr);
    ended_open = open.get();
    if (void (*then)(OpenOutcome) = std::exchange(after_open, nullptr))
        then(show_open_outcome);
    else
        show_open_outcome();
    ended_open = nullptr;
}

} // namespace

bool connection_opening() {
    return meter_open != nullptr;
}

void connection_after_open(void (*then)(OpenOutcome show_outcome)) {
    after_open = then;
}

void connection_end_open() {
    if (!meter_open)
        return;
    const std::shared_ptr<MeterOpen> open = std::exchange(meter_open, nullptr);
    ViSession volt = VI_NULL;
    ViSession amp = VI_NULL;
    {
        std::lock_guard lock(open->lock);
        open->cancelled = true;
        volt = std::exchange(open->volt, VI_NULL);
        amp = std::exchange(open->amp, VI_NULL);
    }
    // Wakes an *IDN? read at once; the session lives on until the opener lets go of it.
    if (volt != VI_NULL)
        viClose(volt);
    if (amp != VI_NULL)
        viClose(amp);
    // A connect cannot be woken and ends by its own time-out; the opener then keeps nothing.
    if (opener.joinable())
        opener.detach();
    for (std::size_t i = 0; i < std::size(kDimmedWhileOpening); ++i)
        SetCtrlAttribute(mainPanel, kDimmedWhileOpening[i], ATTR_DIMMED, dimmed_before_open[i]);
    if (void (*then)(OpenOutcome) = std::exchange(after_open, nullptr))
        then(show_nothing);
}

int btn_open_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT || meter_open)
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

    // The meters open off the main thread: a meter or a host that does not answer would hold
    // the window for the open time-out and the *IDN? wait.
    static std::uint64_t opens = 0; // main thread only
    auto open =
        std::make_shared<MeterOpen>(++opens, defaultRM, voltmeter_address, ampmeter_address);
    for (std::size_t i = 0; i < std::size(kDimmedWhileOpening); ++i)
        GetCtrlAttribute(mainPanel, kDimmedWhileOpening[i], ATTR_DIMMED, &dimmed_before_open[i]);
    for (const int control : kDimmedWhileOpening)
        SetCtrlAttribute(mainPanel, control, ATTR_DIMMED, 1);
    meter_open = open;
    show_open_step(*open, OpenStep::VoltmeterConnect, "");
    opener = std::thread([open] { open_meters(open); });
    return 0;
}

int btn_close_call(int, int, int event, void*, int, int) {
    if (event != EVENT_COMMIT)
        return 0;
    // An Open still waiting gives up, and keeps no session.
    connection_end_open();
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
