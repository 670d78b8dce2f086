#include "links/meter_io.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/ui/ui.h"
#include "state/shared_state.h"

namespace {

// Keeps a measurement cycle's meter exchanges, a console exchange and a connection close apart:
// they share the meter sessions, `buffer` and `retCount`, and run on both threads.
std::mutex meter_exchange_lock; //!< Guards instrV/instrC use, buffer, retCount, tx_buffer

constexpr ViUInt32 kMeterTimeoutMs = 5000;
// Short, so a meter that does not know *IDN? keeps its link line waiting only briefly.
constexpr ViUInt32 kIdentityTimeoutMs = 500;
constexpr ViUInt32 kIdentityReadCount = 200;
// A query's further lines come hard on the first one's heels.
constexpr ViUInt32 kFurtherLineTimeoutMs = 150;
constexpr std::size_t kQueryAnswerLimit = 4096;
// How long the rest of a refused answer is read and dropped before giving up on it.
constexpr std::chrono::milliseconds kAnswerDropLimit{5000};
constexpr std::uint16_t kUnreadInput = VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD;

// Late answers to an earlier query are dropped first, so they are never taken for this one.
void query_meter(ViSession session, BenchLink meter, const MeterSetting& setting) {
    viFlush(session, kUnreadInput);
    note_meter_status(
        meter, viPrintf(session, "MEAS:VOLT:DC? %s,%s\n", setting.range, setting.resolution));
}

// An answer too long for its reading is refused whole: its unread rest goes too, or the next
// read would take it for the next answer.
void drop_rest_of_answer(ViSession session) {
    const auto give_up = std::chrono::steady_clock::now() + kAnswerDropLimit;
    char rest[kMeterReadCount];
    ViUInt32 count = 0;
    while (std::chrono::steady_clock::now() < give_up &&
           viRead(session, rest, sizeof rest, &count) == VI_SUCCESS_MAX_CNT) {
    }
}

void read_meter(ViSession session, BenchLink meter, const ShowMeterAnswer& show) {
    MeterAnswer answer;
    retCount = 0;
    answer.status = viRead(session, buffer, kMeterReadCount, &retCount);
    note_meter_status(meter, answer.status);
    // A meter that missed its time-out may still answer; a device clear keeps that answer out
    // of the next cycle.
    if (answer.status == VI_ERROR_TMO)
        viClear(session);
    answer.count = std::min<ViUInt32>(retCount, kMeterReadCount);
    std::memcpy(answer.bytes, buffer, answer.count);
    show(meter, answer);
    if (answer.status == VI_SUCCESS_MAX_CNT && answer.count > 0)
        drop_rest_of_answer(session);
}

} // namespace

void set_meter_timeouts() {
    std::lock_guard lock(meter_exchange_lock);
    status = viSetAttribute(instrV, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
    status = viSetAttribute(instrC, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
}

std::string meter_identity(ViSession session) {
    char answer[kIdentityReadCount + 1] = {};
    ViUInt32 count = 0;
    std::lock_guard lock(meter_exchange_lock);
    viSetAttribute(session, VI_ATTR_TMO_VALUE, kIdentityTimeoutMs);
    ViStatus result = viPrintf(session, "*IDN?\n");
    if (result >= 0)
        result = viRead(session, answer, kIdentityReadCount, &count);
    viSetAttribute(session, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
    if (result < 0 || count == 0)
        return "no answer to *IDN?";
    std::string identity(answer, std::min<ViUInt32>(count, kIdentityReadCount));
    while (!identity.empty() && (identity.back() == '\n' || identity.back() == '\r'))
        identity.pop_back();
    return identity;
}

void close_meters() {
    // Waits for a running measurement cycle, so no session goes away under it.
    std::lock_guard lock(meter_exchange_lock);
    status = viClose(instrV);
    instrV = 0;
    status = viClose(instrC);
    status = viClose(defaultRM);
}

ViStatus send_meter_command(ViSession session, const char* command) {
    // Never in the middle of a measurement cycle's exchange with the same meter.
    std::lock_guard lock(meter_exchange_lock);
    return viPrintf(session, "%s\n", command);
}

ViStatus read_meter_answer(ViSession session, bool further_lines, std::string& answer) {
    std::lock_guard lock(meter_exchange_lock);
    retCount = 0;
    ViStatus result = viRead(session, buffer, kMeterReadCount, &retCount);
    answer.assign(buffer, retCount <= kMeterReadCount ? retCount.load() : 0);
    if (!further_lines || result < 0)
        return result;
    viSetAttribute(session, VI_ATTR_TMO_VALUE, kFurtherLineTimeoutMs);
    while (answer.size() < kQueryAnswerLimit) {
        ViUInt32 count = 0;
        if (viRead(session, buffer, kMeterReadCount, &count) < 0 || count == 0)
            break;
        answer.append(buffer, count <= kMeterReadCount ? count : 0);
    }
    viSetAttribute(session, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
    return result;
}

void measure_both_meters(const MeterSetting& voltmeter, const MeterSetting& ammeter,
                         const ShowMeterAnswer& show) {
    // One cycle's exchanges at a time, and no console exchange or close in their middle.
    std::lock_guard lock(meter_exchange_lock);
    query_meter(instrV, BenchLink::Voltmeter, voltmeter);
    query_meter(instrC, BenchLink::Ammeter, ammeter);
    read_meter(instrC, BenchLink::Ammeter, show);
    read_meter(instrV, BenchLink::Voltmeter, show);
}

std::int32_t next_count(const char* counter_text) {
    errno = 0;
    const long long count = std::strtoll(counter_text, nullptr, 10);
    // Saturates instead of overflowing at either end of the 32-bit range.
    if (count >= INT32_MAX)
        return INT32_MAX;
    if (count < INT32_MIN)
        return INT32_MIN + 1;
    return static_cast<std::int32_t>(count + 1);
}

void advance_measurement_count() {
    std::lock_guard lock(meter_exchange_lock); // `buffer` is the console's too
    GetCtrlVal(mainPanel, PANEL_COUNT, buffer);
    std::snprintf(tx_buffer, sizeof tx_buffer, "%i", next_count(buffer));
    SetCtrlVal(mainPanel, PANEL_COUNT, tx_buffer);
}
