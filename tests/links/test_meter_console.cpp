// The meter console clicked on the real panel: what goes on the wire for a send, what one read
// shows, the read time-out, and console exchanges that meet a running measurement cycle.
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QLineEdit>

#include <chrono>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "links/meter_console.h"
#include "links_bench.h"
#include "measurement/measure.h"
#include "state/shared_state.h"

namespace sb::test {
namespace {

using MeterConsoleTest = LinksBench;

// Compared as a whole with what the simulated meter answers, so the two must agree byte for byte.
// "SIM0001" and "SIM0002" also keep the meters apart.
constexpr char kVoltIdentity[] = "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0";
constexpr char kAmpIdentity[] = "SourceBench,SB-DMM65 ammeter,SIM0002,1.0";
// The wait expected of a read that gets no answer. The tests measure it from outside, so a changed
// session time-out has to be followed here.
constexpr std::chrono::milliseconds kMeterTimeout{5000};
// Clock granularity only; the session time-out must not end a read early.
constexpr std::chrono::milliseconds kTimeoutSlack{50};
// Upper bound for the same wait: three seconds above the time-out, so a slow machine passes and a
// read that waits twice does not.
constexpr std::chrono::milliseconds kTimeoutHangLimit{8000};
const std::regex kReading(R"([+-]\d\.\d{8}E[+-]\d{2})");

// Builds 127 characters running through A to Z again and again, ending in W. As neighbours differ,
// a lost or shifted character changes the text even where the length would still fit.
std::string longest_command() {
    std::string command;
    for (int i = 0; command.size() < 127; ++i)
        command += static_cast<char>('A' + i % 26);
    return command;
}

// The buttons of one meter, with a flag that picks the matching peer, callback or expected text,
// so each test body can run unchanged for both meters.
struct ConsoleMeter {
    const char* name;
    int send_button;
    int read_button;
    bool voltmeter;
};
const ConsoleMeter kMeters[] = {
    {"voltmeter", kSendVoltButton, kReadVoltButton, true},
    {"ammeter", kSendAmpButton, kReadAmpButton, false},
};

// Board on the simulator, both meters played by scripted peers. That lets a test decide the exact
// answer bytes and their delay, and see the raw bytes the console sent.
class ScriptedConsoleTest : public LinksBench {
  protected:
    void SetUp() override {
        LinksBench::SetUp();
        start_sim();
        fill_connection(kBoardPort, volt_.resource(), amp_.resource());
        const auto popups = click(kOpenButton);
        ASSERT_TRUE(popups.empty()) << popups.front().text;
        // Each peer must have exactly one connection, so what it receives later can come only from
        // the session under test.
        ASSERT_TRUE(
            wait_until([&] { return volt_.connections() == 1 && amp_.connections() == 1; }));
        // Open asks each meter once who it is; these meters do not say.
        std::string identity[2];
        // take_received hands over what has come in since the last call, so the pieces are added
        // up until each peer has the six bytes of "*IDN?" and its line feed.
        wait_until([&] {
            identity[0] += volt_.take_received();
            identity[1] += amp_.take_received();
            return identity[0].size() >= 6 && identity[1].size() >= 6;
        });
        ASSERT_EQ(identity[0], "*IDN?\n");
        ASSERT_EQ(identity[1], "*IDN?\n");
        // Drops the identity query from the logs; the tests compare whole logs and expect them to
        // begin with their own traffic.
        volt_.take_log();
        amp_.take_log();
    }
    ScriptedMeter& peer(const ConsoleMeter& meter) { return meter.voltmeter ? volt_ : amp_; }

    ScriptedMeter volt_;
    ScriptedMeter amp_;
};

TEST_F(ScriptedConsoleTest, SendWritesTheWholeCommandFieldAndOneLineFeedToItsMeterOnly) {
    // The empty command counts too: it must go out as a lone line feed. The last one, at 127
    // characters, checks that a long command is not cut.
    const std::string commands[] = {"", "*IDN?", "MEAS:VOLT:DC? 10,0.0001", longest_command()};
    std::string expected[2];
    for (const ConsoleMeter& meter : kMeters) {
        for (const std::string& command : commands) {
            SCOPED_TRACE(std::string(meter.name) + " <" + command + ">");
            type_text(PANEL_COMMAND, command);
            click(meter.send_button);
            // Expected bytes pile up for each meter over all sends. Each total comes to 1 + 6 + 24
            // + 128 = 159 bytes, and a command sent to the wrong meter would upset both totals.
            expected[meter.voltmeter ? 0 : 1] += command + "\n";
        }
    }
    std::string got[2];
    wait_until([&] {
        got[0] += volt_.take_received();
        got[1] += amp_.take_received();
        // Waits for at least the expected length, not for equality, so that surplus bytes end the
        // wait and are then reported by the comparison.
        return got[0].size() >= expected[0].size() && got[1].size() >= expected[1].size();
    });
    EXPECT_EQ(got[0], expected[0]);
    EXPECT_EQ(got[1], expected[1]);
}

// What a paste can put into the command field: a line end at its end goes, one inside refuses
// the whole text with a message in the response field.
TEST_F(ScriptedConsoleTest, LineEndsEndingTheCommandAreDroppedAndOnesInsideItRefuseIt) {
    struct Case {
        const char* name;
        const char* pasted;
        const char* sent; // nullptr: refused
    };
    // Any run of CR and LF at the end is replaced by the single line feed of a send. A line end
    // with text after it refuses everything, even the part in front of it.
    const Case cases[] = {
        {"line feed at the end", "*IDN?\n", "*IDN?\n"},
        {"CR LF at the end", "*RST\r\n", "*RST\n"},
        {"several at the end", "*CLS\n\r\n", "*CLS\n"},
        {"line feed inside", "*RST\n*IDN?", nullptr},
        {"carriage return inside", "SYST:ERR?\rREAD?\n", nullptr},
    };
    const std::string refused =
        "Not sent: the command holds a line end; send one command at a time";
    auto* field = widget<QLineEdit>(mainPanel, PANEL_COMMAND);
    for (const ConsoleMeter& meter : kMeters) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(meter.name) + ": " + c.name);
            // Emptied first, so that a refusal found below must come from this case and not from
            // an earlier one.
            SetCtrlVal(mainPanel, PANEL_RESPONSE, "");
            // The paste adds to what the field holds, so the marker of the case before has to go.
            type_text(PANEL_COMMAND, "");
            QGuiApplication::clipboard()->setText(QString::fromUtf8(c.pasted));
            field->paste();
            settle();
            // Checks the premise: if the field itself had dropped the line ends, the console's own
            // handling would never be exercised.
            ASSERT_EQ(field->text().toStdString(), c.pasted) << "the paste kept its line ends";
            click(meter.send_button);
            // A marker behind it shows what the click sent, or that it sent nothing.
            type_text(PANEL_COMMAND, "MARK");
            click(meter.send_button);
            // For a refused text only "MARK" and its line feed may arrive. Both sends share one
            // connection and keep their order, so anything sent wrongly would stand in front of
            // the marker.
            const std::string expected = std::string(c.sent ? c.sent : "") + "MARK\n";
            std::string got;
            wait_until([&] {
                got += peer(meter).take_received();
                return got.size() >= expected.size();
            });
            EXPECT_EQ(got, expected);
            // Read after the marker was sent as well, so this also shows that a successful send
            // leaves the response field as it was.
            EXPECT_EQ(response(), c.sent ? "" : refused);
        }
    }
}

// A command field that cannot be read sends nothing: neither what the buffer held before nor
// an empty line. The field is made unreadable by pointing the console at a panel without it.
TEST_F(ScriptedConsoleTest, ACommandFieldThatCannotBeReadSendsNothing) {
    for (const ConsoleMeter& meter : kMeters) {
        SCOPED_TRACE(meter.name);
        type_text(PANEL_COMMAND, "*IDN?");
        const int panel = mainPanel;
        // The callback still gets the real panel as its argument; switching the global is what
        // makes the command field unreachable for it.
        mainPanel = chartPanel;
        (meter.voltmeter ? btn_sendV_call : btn_sendC_call)(panel, meter.send_button, EVENT_COMMIT,
                                                            nullptr, 0, 0);
        // Must be put back before the marker is typed, since the marker needs the command field
        // again.
        mainPanel = panel;
        type_text(PANEL_COMMAND, "MARK");
        click(meter.send_button);
        std::string got;
        wait_until([&] {
            got += peer(meter).take_received();
            // Five bytes are "MARK" and its line feed. A stray empty line or old command would
            // arrive first, end the wait as well and fail the comparison.
            return got.size() >= 5;
        });
        EXPECT_EQ(got, "MARK\n");
    }
}

// An answer and the text of the response field after each read; the number of entries in shown is
// also the number of clicks on the read button.
struct ReadCase {
    const char* name;
    std::string answer;
    std::vector<std::string> shown; // one per read
};

// Digits 0 to 9 in turn, so a byte that is lost or repeated where two reads meet breaks the
// sequence.
std::string counting_bytes(std::size_t count) {
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < count; ++i)
        bytes += static_cast<char>('0' + i % 10);
    return bytes;
}

TEST_F(ScriptedConsoleTest, EachReadShowsExactlyTheBytesItDelivered) {
    // 299 digits and a line feed make 300 bytes. The first read shows 256 of them, ending in 5;
    // the second shows the other 44, starting with 6.
    const std::string long_answer = counting_bytes(299) + "\n";
    // The order matters: the two-byte answer follows the 300-byte one, so remains of the long
    // answer in a buffer or in the field would show.
    const ReadCase cases[] = {
        {"one line", "+1.00000000E+00\n", {"+1.00000000E+00\n"}},
        {"line end kept", "+2.5E-03\r\n", {"+2.5E-03\r\n"}},
        {"300 bytes in two reads",
         long_answer,
         {long_answer.substr(0, 256), long_answer.substr(256)}},
        {"short after long", "1\n", {"1\n"}},
    };
    for (const ConsoleMeter& meter : kMeters) {
        for (const ReadCase& c : cases) {
            SCOPED_TRACE(std::string(meter.name) + ": " + c.name);
            // Has to be set before the send, because the peer gives this answer to the next line
            // it receives.
            peer(meter).answer_next_line_with(c.answer);
            type_text(PANEL_COMMAND, "DATA?");
            click(meter.send_button);
            // Makes sure the command reached the peer before the read, and empties its received
            // bytes for the next case.
            ASSERT_TRUE(wait_until([&] { return peer(meter).take_received() == "DATA?\n"; }));
            for (const std::string& shown : c.shown) {
                click(meter.read_button);
                EXPECT_EQ(response(), shown);
            }
        }
    }
}

TEST_F(ScriptedConsoleTest, ConsoleSendDuringAMeasurementGoesOutOnlyOnceTheCycleIsAnswered) {
    constexpr std::chrono::milliseconds kMeasuringTime{1000};
    // Both queries are MEAS:VOLT:DC?, for the ammeter too, and differ only in their two arguments;
    // a query sent to the wrong meter is therefore visible in the logs.
    const std::string volt_query = "MEAS:VOLT:DC? 10,0.0001\n";
    const std::string amp_query = "MEAS:VOLT:DC? 1,0.00001\n";
    const std::string volt_reading = "+1.23456789E+00\n";
    const std::string amp_reading = "-4.50000000E-03\n";
    const std::string console_answer = "PEER,console\n";
    for (const ConsoleMeter& meter : kMeters) {
        SCOPED_TRACE(meter.name);
        std::vector<std::string> volt_log;
        std::vector<std::string> amp_log;
        // take_log empties the peer's log, so the entries are gathered here over several calls to
        // keep one full sequence for each meter.
        const auto collect = [&] {
            for (auto& entry : volt_.take_log())
                volt_log.push_back(entry);
            for (auto& entry : amp_.take_log())
                amp_log.push_back(entry);
        };
        volt_.answer_next_line_with(volt_reading, kMeasuringTime);
        amp_.answer_next_line_with(amp_reading, kMeasuringTime);
        // Queued behind the delayed reading on the same peer: the cycle's query takes the first
        // answer and the console's *IDN? the second. Were the console to get in first, the two
        // answers would be swapped.
        peer(meter).answer_next_line_with(console_answer);
        type_text(PANEL_COMMAND, "*IDN?");

        std::jthread cycle([] { measure(); });
        // A log entry at each peer means that the queries are in while the answers are still held
        // back for a second, which is when the clicks have to come.
        ASSERT_TRUE(wait_until([&] {
            collect();
            return !volt_log.empty() && !amp_log.empty();
        })) << "the cycle never queried the meters";
        click(meter.send_button);
        click(meter.read_button);
        cycle.join();

        EXPECT_EQ(response(), console_answer);
        EXPECT_EQ(std::string(voltage_str) + "\n", volt_reading);
        EXPECT_EQ(std::string(current_str) + "\n", amp_reading);
        std::vector<std::string> volt_expected = {"rx " + volt_query, "tx " + volt_reading};
        std::vector<std::string> amp_expected = {"rx " + amp_query, "tx " + amp_reading};
        // A reference, so the two added entries extend the list of the console's meter only: four
        // entries there, two at the other one.
        auto& used = meter.voltmeter ? volt_expected : amp_expected;
        used.push_back("rx *IDN?\n");
        used.push_back("tx " + console_answer);
        wait_until([&] {
            collect();
            return volt_log.size() >= volt_expected.size() && amp_log.size() >= amp_expected.size();
        });
        // The comparison covers the order as well: "rx *IDN?" must come after the "tx" of the
        // reading, never between a query and its answer.
        EXPECT_EQ(volt_log, volt_expected);
        EXPECT_EQ(amp_log, amp_expected);
    }
}

TEST_F(MeterConsoleTest, SendAndReadTalkToTheSimulatedMeters) {
    start_sim();
    open_sim_bench();
    for (const ConsoleMeter& meter : kMeters) {
        SCOPED_TRACE(meter.name);
        const std::string who = meter.voltmeter ? "volt" : "amp";
        const std::string identity = meter.voltmeter ? kVoltIdentity : kAmpIdentity;
        // The record grows through the whole test, so each round looks only at the lines after
        // this point.
        const std::size_t from = record_size();
        type_text(PANEL_COMMAND, "*IDN?");
        click(meter.send_button);
        click(meter.read_button);
        EXPECT_EQ(response(), identity + "\n");
        // The record writes a line feed as a backslash and an n, hence the doubled backslash; the
        // response field above holds the real line feed.
        EXPECT_EQ(record_of(who, from, 2),
                  (std::vector<std::string>{"rx *IDN?\\n", "tx " + identity + "\\n"}));
    }
}

TEST_F(MeterConsoleTest, ReadWithNothingPendingWaitsForTheSessionTimeOutAndShowsNothing) {
    start_sim();
    open_sim_bench();
    // A measurement has just taken both answers, and its reading is on show.
    click(kMeasureButton);
    // Needs some text on show beforehand, otherwise the empty field after the first timed-out read
    // would prove nothing.
    ASSERT_FALSE(response().empty());
    for (const ConsoleMeter& meter : kMeters) {
        SCOPED_TRACE(meter.name);
        const auto start = std::chrono::steady_clock::now();
        click(meter.read_button);
        const auto waited = std::chrono::steady_clock::now() - start;
        // With the slack the read must last at least 4950 ms, and less than 8000 ms by the next
        // check. Each of the two meters waits this out.
        EXPECT_GE(waited, kMeterTimeout - kTimeoutSlack);
        EXPECT_LT(waited, kTimeoutHangLimit);
        EXPECT_EQ(response(), "");
    }
}

// A console action during a running cycle. Without an identity nothing was asked, so the read has
// to end empty instead of picking up the cycle's reading.
struct DuringCycle {
    const char* name;
    int send_button; // 0: read alone
    int read_button;
    const char* who;
    const char* identity;
};
const DuringCycle kDuringCycle[] = {
    {"voltmeter send and read", kSendVoltButton, kReadVoltButton, "volt", kVoltIdentity},
    {"ammeter send and read", kSendAmpButton, kReadAmpButton, "amp", kAmpIdentity},
    {"voltmeter read alone", 0, kReadVoltButton, "volt", nullptr},
};

// The reading of the one "tx" line among a meter's record lines, less its escaped line feed.
std::string reading_sent(const std::vector<std::string>& lines) {
    // Only the second line counts, the one after the query. A 20-character line such as "tx
    // +1.23456789E+00\n", with its line feed escaped, gives 20 - 3 - 2 = 15 characters; anything
    // but a "tx" line there gives an empty text.
    return lines.size() > 1 && lines[1].rfind("tx ", 0) == 0
               ? lines[1].substr(3, lines[1].size() - 3 - 2)
               : std::string();
}

TEST_F(MeterConsoleTest, ConsoleDuringAMeasurementWaitsForTheCycleAndTakesNoneOfItsAnswers) {
    start_sim({"--measuring-time-ms", "1000"});
    open_sim_bench();
    // Typed once for all rows, as neither the clicks nor the cycle change the command field.
    type_text(PANEL_COMMAND, "*IDN?");
    for (const DuringCycle& c : kDuringCycle) {
        SCOPED_TRACE(c.name);
        // Cleared so that a reading from the row before cannot pass for one of this cycle.
        std::memset(voltage_str, 0, sizeof voltage_str);
        std::memset(current_str, 0, sizeof current_str);
        const std::size_t from = record_size();

        std::jthread cycle([] { measure(); });
        // The queries are out but the answers are a second away, so a console read that did not
        // wait its turn could take the cycle's answer.
        ASSERT_TRUE(wait_until([&] {
            return !record_of("volt", from).empty() && !record_of("amp", from).empty();
        })) << "the cycle never queried the meters";
        if (c.send_button)
            click(c.send_button);
        click(c.read_button);
        cycle.join();

        EXPECT_EQ(response(), c.identity ? std::string(c.identity) + "\n" : std::string());
        // Four lines are query, reading, *IDN? and identity; a read alone adds no line to the
        // record and leaves two. The meter the console did not use has two in either case.
        const std::size_t lines = c.identity ? 4 : 2;
        const auto volt = record_of("volt", from, std::string(c.who) == "volt" ? lines : 2);
        const auto amp = record_of("amp", from, std::string(c.who) == "amp" ? lines : 2);
        EXPECT_TRUE(std::regex_match(voltage_str, kReading)) << voltage_str;
        EXPECT_TRUE(std::regex_match(current_str, kReading)) << current_str;
        EXPECT_EQ(voltage_str, reading_sent(volt));
        EXPECT_EQ(current_str, reading_sent(amp));

        // Whole exchanges, one after the other, on the meter the console used.
        const auto& used = std::string(c.who) == "volt" ? volt : amp;
        // The first line is copied from the record itself, since its arguments are not of interest
        // here; the last check of the loop tests its beginning separately.
        std::vector<std::string> expected = {used.empty() ? "" : used[0],
                                             "tx " + reading_sent(used) + "\\n"};
        if (c.identity) {
            expected.push_back("rx *IDN?\\n");
            expected.push_back("tx " + std::string(c.identity) + "\\n");
        }
        EXPECT_EQ(used, expected);
        // Stops before the first line is indexed if the meter recorded nothing.
        ASSERT_FALSE(used.empty());
        EXPECT_EQ(used[0].rfind("rx MEAS:VOLT:DC? ", 0), 0u) << used[0];
    }
}

} // namespace
} // namespace sb::test
