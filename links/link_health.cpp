/*
 * Keeps, for the board and both meters, the cause of a lost connection and tells the operator
 * once. Meter failures arrive through note_meter_status, while the board's cause is asked of the
 * serial port when check_links runs; only check_links writes to the panel. One mutex guards the
 * shared record. Until links_opened runs, and again after links_closed, meter statuses are dropped
 * and check_links returns nothing.
 */
#include "links/link_health.h"

#include <array>
#include <mutex>

#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "platform/visa/visa_status.h"
#include "state/event_line.h"
#include "state/shared_state.h"

namespace {

struct LinkState {
    std::string name;  // what its link line starts with: the device or the resource
    std::string cause; // empty while it works
    bool told = false;
};

// Indexed like Health::links, so the order must stay that of BenchLink.
constexpr std::array<int, 3> kLinkLine = {PANEL_COM_STATUS, PANEL_VOLT_STATUS, PANEL_AMP_STATUS};

struct Health {
    std::mutex lock; //!< Guards links and open
    std::array<LinkState, 3> links;
    bool open = false;
};

// Never destroyed: the acquisition loop still asks while the process exits.
Health& health() {
    static auto* state = new Health;
    return *state;
}

// The caller must hold health().lock, as the reference points into the guarded array.
LinkState& state_of(BenchLink link) {
    return health().links[static_cast<std::size_t>(link)];
}

} // namespace

bool is_link_lost(ViStatus status) {
    return status == VI_ERROR_CONN_LOST || status == VI_ERROR_IO;
}

const char* link_name(BenchLink link) {
    switch (link) {
    case BenchLink::Board:
        return "MCU";
    case BenchLink::Voltmeter:
        return "voltmeter";
    case BenchLink::Ammeter:
        return "ammeter";
    }
    return "";
}

void links_opened(const std::string& board, const std::string& voltmeter,
                  const std::string& ammeter) {
    std::lock_guard lock(health().lock);
    health().links = {LinkState{board, {}, false}, LinkState{voltmeter, {}, false},
                      LinkState{ammeter, {}, false}};
    health().open = true;
}

void links_closed() {
    std::lock_guard lock(health().lock);
    health().open = false;
    for (LinkState& link : health().links)
        link = {};
}

void note_meter_status(BenchLink meter, ViStatus status) {
    if (!is_link_lost(status))
        return;
    std::lock_guard lock(health().lock);
    LinkState& link = state_of(meter);
    // The first cause stands, so later failures of the same dead link cannot change it. The open
    // test drops a status that arrives after a Close.
    if (health().open && link.cause.empty())
        link.cause = viStatusDescription(status);
}

std::optional<LostLink> check_links() {
    // Asked outside the lock: the port takes its own.
    const std::string board_cause = com_enable ? ComLostCause(com_address) : std::string();
    std::optional<LostLink> first;
    // Told under the lock, so a Close meanwhile cannot be overwritten by an old loss.
    std::lock_guard lock(health().lock);
    if (!health().open)
        return std::nullopt;
    if (!board_cause.empty() && state_of(BenchLink::Board).cause.empty())
        state_of(BenchLink::Board).cause = board_cause;
    for (std::size_t i = 0; i < health().links.size(); ++i) {
        LinkState& link = health().links[i];
        if (link.cause.empty())
            continue;
        const auto which = static_cast<BenchLink>(i);
        // Comes before the told test, so a loss already shown is still returned by later calls.
        // With both meters lost, the voltmeter is returned but both are told.
        if (!first)
            first = LostLink{which, link.cause};
        if (link.told)
            continue;
        link.told = true;
        SetCtrlVal(mainPanel, kLinkLine[i], (link.name + ": lost: " + link.cause).c_str());
        show_last_event((std::string(link_name(which)) + " link lost: " + link.cause).c_str());
    }
    return first;
}
