// Every exchange with the meters on the shared sessions: the measurement cycle's, the
// console's, the connection's time-outs, identity and close (Open connects a session of its own
// before anyone shares it, without the lock). Each operation is one exchange kept whole, with
// the meter lock held for that exchange alone and never across a wait of its caller's (the
// set-point settling): the lock is this file's own, and no operation hands it out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "links/link_health.h"
#include "platform/visa/session.h"

// One read of a meter's answer takes at most this many bytes.
constexpr ViUInt32 kMeterReadCount = 256;

// Both meter sessions get the I/O time-out; `status` holds the last result.
void set_meter_timeouts();
// One *IDN? with a short time-out of its own; a meter that does not answer is still open.
std::string meter_identity(ViSession session);
// Closes both meter sessions and `defaultRM`, once no exchange is running; `instrV` is 0 after.
void close_meters();

// Sends one console command, a line feed after it.
ViStatus send_meter_command(ViSession session, const char* command);
// One console answer into `buffer` and `retCount`, whole; with further_lines, the lines that
// follow it hard on its heels too. The status of the read that ended it.
ViStatus read_meter_answer(ViSession session, bool further_lines, std::string& answer);

// The range and resolution a measurement asks one meter for.
struct MeterSetting {
    const char* range = "";
    const char* resolution = "";
};
// What one meter read gave, as read.
struct MeterAnswer {
    ViStatus status = VI_SUCCESS;
    ViUInt32 count = 0; // at most kMeterReadCount
    char bytes[kMeterReadCount] = {};
};
// Shows one meter's answer on the panel as soon as it is read, and returns; it waits for
// nothing, as the exchange is still held.
using ShowMeterAnswer = std::function<void(BenchLink meter, const MeterAnswer& answer)>;
// The measurement cycle's exchange on `instrV` and `instrC`: both meters asked (late answers to
// an earlier query are dropped first), then the ammeter's answer read and shown and the
// voltmeter's, with no console exchange or close between them, so that a console answer read
// meanwhile is shown after the cycle's. A read that timed out gets a device clear; the unread
// rest of an answer too long for one read is read and dropped.
void measure_both_meters(const MeterSetting& voltmeter, const MeterSetting& ammeter,
                         const ShowMeterAnswer& show);

// The measurement counter's next text value; empty or non-numeric text counts as 0.
std::int32_t next_count(const char* counter_text);
// Advances the counter on the panel: its text read into `buffer`, the next one through
// `tx_buffer`.
void advance_measurement_count();
