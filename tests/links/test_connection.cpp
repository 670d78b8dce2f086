// Open and Close as the operator clicks them: what each failing step reports and leaves open,
// opening again after a failure, and a close that arrives in the middle of a measurement.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>

#include "links/connection.h"
#include "links_bench.h"
#include "measurement/measure.h"
#include "platform/system/serial.h"
#include "platform/ui/ui.h"
#include "platform/visa/session.h"
#include "platform/visa/visa_status.h"
#include "state/dimming.h"
#include "state/shared_state.h"

namespace sb::test {
namespace {

using ConnectionTest = LinksBench;

// Tied to a device path that does not exist, so an open on this port fails at the board step. The
// close test also types it into the port field after a good open, as a port that was never opened.
constexpr int kMissingPort = 7;
constexpr char kMissingDevice[] = "/dev/sourcebench-no-such-tty";
// One sign, one digit, eight decimals and a signed two-digit exponent, as in +1.23456789E+00. Used
// with regex_match, so a leftover line end or a cut reading does not match.
const std::regex kReading(R"([+-]\d\.\d{8}E[+-]\d{2})");

// The identity a session answers with, or what it said instead.
std::string identity(ViSession session) {
    // Neither call is checked: a session that does not answer shows up as a text without the
    // expected word, which the callers' find() then misses.
    viPrintf(session, "*IDN?\n");
    char answer[256] = {};
    // Starts at zero so that a read which delivers nothing yields an empty string; the string is
    // built from this count and not from a terminator.
    ViUInt32 count = 0;
    viRead(session, answer, sizeof answer - 1, &count);
    return std::string(answer, count);
}

// The text of a link line on the main panel.
std::string line(int control) {
    char text[512] = {};
    GetCtrlVal(mainPanel, control, text, sizeof text);
    return text;
}

TEST_F(ConnectionTest, OpenConnectsEverythingAndSwapsTheDimming) {
    start_sim();
    // Fixes the starting point: without it a panel that was already in the connected state would
    // pass the check after the open.
    ASSERT_EQ(dimming(), closed_dimming());

    open_sim_bench();

    EXPECT_EQ(dimming(), connected_dimming());
    EXPECT_EQ(com_address.load(), kBoardPort);
    EXPECT_EQ(std::string(voltmeter_address), sim_volt());
    EXPECT_EQ(std::string(ampmeter_address), sim_amp());
    EXPECT_NE(instrV.load(), instrC.load());
    EXPECT_TRUE(board_answers_through_port());
    // The two identities differ in one word, so voltmeter and ammeter sessions stored the wrong
    // way round would fail here even though both are open.
    EXPECT_NE(identity(instrV).find("voltmeter"), std::string::npos);
    EXPECT_NE(identity(instrC).find("ammeter"), std::string::npos);
}

// What a row puts into a meter's address field: the simulator's address, a scripted meter that
// counts connections, a loopback port nobody listens on, or an address whose port is not a number.
enum class Field { Sim, Untried, ClosedPort, Malformed };

// One way for an open to fail. The port and the two fields choose the step that fails; the
// remaining members say which message appears and what the steps before it leave behind.
struct OpenFailure {
    const char* name;
    int port;
    Field volt;
    Field amp;
    const char* message;
    bool port_left_open;
    bool voltmeter_left_open;
    // What the meters' link lines then say, in part: each its own link's state, never an
    // earlier attempt's.
    const char* volt_line;
    const char* amp_line;
};

// Rows follow the order of the steps: board, voltmeter, ammeter. A meter whose turn comes after
// the failing step is Untried. With the voltmeter port closed, for instance, the board port stays
// open, the voltmeter line says "refused" and the ammeter line "not tried".
const OpenFailure kOpenFailures[] = {
    {"missing MCU device", kMissingPort, Field::Untried, Field::Untried, "Cannot connect to MCU",
     false, false, "not tried", "not tried"},
    {"voltmeter port closed", kBoardPort, Field::ClosedPort, Field::Untried,
     "Cannot connect to voltmeter", true, false, "refused", "not tried"},
    {"voltmeter string malformed", kBoardPort, Field::Malformed, Field::Untried,
     "Cannot connect to voltmeter", true, false, "Expected TCPIP0::host::port::SOCKET",
     "not tried"},
    {"ammeter port closed", kBoardPort, Field::Sim, Field::ClosedPort,
     "Cannot connect to ampermeter", true, true, ": open", "refused"},
    {"ammeter string malformed", kBoardPort, Field::Sim, Field::Malformed,
     "Cannot connect to ampermeter", true, true, ": open", "Expected TCPIP0::host::port::SOCKET"},
};

// Each row runs a failing open, checks what is left, retries with good addresses and closes again,
// so every row starts from the closed panel.
TEST_F(ConnectionTest, FailedOpenReportsItsStepLeavesEarlierStepsOpenAndCanBeRetried) {
    start_sim();
    name_port(kMissingPort, kMissingDevice);
    for (const OpenFailure& c : kOpenFailures) {
        SCOPED_TRACE(c.name);
        // Made anew for each row, so its connection count starts at zero and a single connection
        // shows that a later step ran.
        ScriptedMeter untried;
        const sb::test::ClosedLoopbackPort closed;
        const auto resource = [&](Field field, const std::string& sim) {
            switch (field) {
            case Field::Sim:
                return sim;
            case Field::Untried:
                return untried.resource();
            case Field::ClosedPort:
                return socket_resource(closed.port());
            case Field::Malformed:
                // Leaves the switch for the return below it, which gives the malformed address.
                break;
            }
            return std::string("TCPIP0::127.0.0.1::notaport::SOCKET");
        };
        const auto before = dimming();
        // Kept to show that the failing open made a resource manager of its own and did not take
        // over the one from the row before.
        const ViSession manager_before = defaultRM;
        fill_connection(c.port, resource(c.volt, sim_volt()), resource(c.amp, sim_amp()));

        const auto popups = click(kOpenButton);

        // Has to be an ASSERT, because the next lines index the first popup.
        ASSERT_EQ(popups.size(), 1u);
        EXPECT_EQ(popups[0].title, "Error");
        EXPECT_EQ(popups[0].text, c.message);
        EXPECT_NE(line(PANEL_VOLT_STATUS).find(c.volt_line), std::string::npos)
            << line(PANEL_VOLT_STATUS);
        EXPECT_NE(line(PANEL_AMP_STATUS).find(c.amp_line), std::string::npos)
            << line(PANEL_AMP_STATUS);
        // The status's text is said once, the detail after it.
        for (const int control : {PANEL_VOLT_STATUS, PANEL_AMP_STATUS}) {
            const std::string text = line(control);
            const std::string parsing = viStatusDescription(VI_ERROR_INV_RSRC_NAME);
            // Looks for a second occurrence from one character past the first. A line without the
            // status text passes, since only the malformed rows are expected to carry it.
            if (const auto first = text.find(parsing); first != std::string::npos) {
                EXPECT_EQ(text.find(parsing, first + 1), std::string::npos) << text;
            }
        }
        EXPECT_EQ(dimming(), before);
        EXPECT_EQ(untried.connections(), 0) << "a step after the failing one ran";
        ASSERT_NE(defaultRM, VI_NULL);
        EXPECT_NE(defaultRM, manager_before);
        ViSession probe = VI_NULL;
        // A handle that is not null could still be a closed one, so a real session is opened
        // through the manager to show that it works.
        EXPECT_EQ(viOpen(defaultRM, sim_volt().c_str(), 0, 0, &probe), VI_SUCCESS)
            << "the resource manager was not left open";
        viClose(probe);
        // An open port is shown by the board answering through it; one that was never opened by
        // CloseCom returning an error.
        if (c.port_left_open)
            EXPECT_TRUE(board_answers_through_port());
        else
            EXPECT_NE(CloseCom(c.port), 0) << "the port was opened";
        if (c.voltmeter_left_open) {
            ASSERT_NE(instrV.load(), VI_NULL);
            EXPECT_NE(identity(instrV).find("voltmeter"), std::string::npos);
        } else {
            EXPECT_EQ(instrV.load(), VI_NULL);
        }

        // The retry happens without a close in between, so it meets whatever the failed open left:
        // the manager, perhaps the port, perhaps the voltmeter session.
        const ViSession failed_manager = defaultRM;
        fill_connection(kBoardPort, sim_volt(), sim_amp());
        const auto retry = click(kOpenButton);
        EXPECT_TRUE(retry.empty()) << retry.front().text;
        EXPECT_EQ(dimming(), connected_dimming());
        EXPECT_NE(defaultRM, failed_manager) << "the retry reused the old resource manager";
        EXPECT_EQ(com_address.load(), kBoardPort);
        EXPECT_TRUE(board_answers_through_port());
        EXPECT_NE(identity(instrC).find("ammeter"), std::string::npos);

        // Brings the panel and the links back to the closed state that the next row's comparison
        // starts from.
        click(kCloseButton);
        ASSERT_EQ(dimming(), closed_dimming());
    }
}

TEST_F(ConnectionTest, CloseWhenNothingWasOpenedStillEndsInTheClosedPanel) {
    // A panel that looks connected, so the close has to set every control itself.
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 1, kOpenButtonGroup);
    SetAttributeForCtrls(mainPanel, ATTR_DIMMED, 0, kConnectionGroup);

    // Calls the callback directly, with no open before it, and expects it to return 0 like any
    // handled event.
    EXPECT_EQ(btn_close_call(mainPanel, kCloseButton, EVENT_COMMIT, nullptr, 0, 0), 0);

    EXPECT_EQ(dimming(), closed_dimming());
    EXPECT_EQ(instrV.load(), VI_NULL);
    // An open afterwards shows that closing nothing did not spoil the state for a real connection.
    start_sim();
    open_sim_bench();
    EXPECT_EQ(dimming(), connected_dimming());
}

TEST_F(ConnectionTest, CloseShutsThePortThatWasOpenedAndEverySession) {
    start_sim();
    open_sim_bench();
    // The handles are copied because the close resets instrV; the old values are needed below to
    // ask whether their sessions still exist.
    const ViSession volt = instrV;
    const ViSession amp = instrC;
    const ViSession manager = defaultRM;
    // The field now disagrees with the port in use. A close that trusted the field would try port
    // 7 and leave the board port open.
    type_number(PANEL_COM_PORT, kMissingPort);

    click(kCloseButton);

    EXPECT_EQ(dimming(), closed_dimming());
    EXPECT_EQ(instrV.load(), VI_NULL);
    // Only instrV returns to VI_NULL. instrC, defaultRM and com_address keep their old values
    // after a close, so a non-null instrC does not mean that the ammeter is connected.
    EXPECT_EQ(instrC.load(), amp);
    EXPECT_EQ(defaultRM, manager);
    EXPECT_EQ(com_address.load(), kBoardPort);
    // VI_ERROR_INV_OBJECT for the saved handles shows that both sessions were really closed and
    // not merely forgotten.
    EXPECT_EQ(viPrintf(volt, "*IDN?\n"), VI_ERROR_INV_OBJECT);
    EXPECT_EQ(viPrintf(amp, "*IDN?\n"), VI_ERROR_INV_OBJECT);
    EXPECT_NE(CloseCom(kBoardPort), 0) << "the board port is still open";
}

// The last reading a meter sent after the record index, less its escaped line feed.
std::string last_reading(const std::vector<std::string>& lines) {
    // A later "tx" line replaces an earlier one, and with none the result is empty. Three
    // characters go at the front and two at the end, the backslash and the n of the escaped line
    // feed.
    std::string reading;
    for (const std::string& line : lines)
        if (line.rfind("tx ", 0) == 0)
            reading = line.substr(3, line.size() - 3 - 2);
    return reading;
}

TEST_F(ConnectionTest, CloseDuringAMeasurementWaitsForTheCycleToFinish) {
    // A second of measuring time leaves a wide window in which the close can arrive before the
    // meters have answered.
    start_sim({"--measuring-time-ms", "1000"});
    open_sim_bench();
    const std::size_t from = record_size();

    std::jthread cycle([] { measure(); });
    // Once both meters have a record line, the cycle is known to be under way; closing earlier
    // could come before it had begun.
    ASSERT_TRUE(wait_until([&] {
        return !record_of("volt", from).empty() && !record_of("amp", from).empty();
    })) << "the cycle never queried the meters";
    click(kCloseButton);
    // The cycle's thread writes the reading texts, so they may be compared only after it has
    // ended.
    cycle.join();

    EXPECT_EQ(instrV.load(), VI_NULL);
    EXPECT_EQ(dimming(), closed_dimming());
    EXPECT_TRUE(std::regex_match(voltage_str, kReading)) << voltage_str;
    EXPECT_TRUE(std::regex_match(current_str, kReading)) << current_str;
    // Two lines are asked for, the query and its answer, so the stored text is compared with what
    // the meter really sent and not just with the pattern.
    EXPECT_EQ(voltage_str, last_reading(record_of("volt", from, 2)));
    EXPECT_EQ(current_str, last_reading(record_of("amp", from, 2)));
}

} // namespace
} // namespace sb::test
