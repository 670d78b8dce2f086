/*
 * Speaks the USBTMC message format over a BulkPipe: it wraps commands in bulk-out transfers, asks
 * for answers and takes them apart on bulk-in, and uses control requests to abort transfers or
 * clear the device. write() and read() turn their time-out into one deadline that all their bulk
 * transfers share, and give each transfer or request a fresh tag. A read is a pair, send_request
 * then receive_reply, repeated until the message ends or the buffer is full. A bulk transfer that
 * times out is aborted by its tag and a stalled endpoint has its halt cleared, so that the next
 * call finds the pipe usable.
 */
#include "platform/visa/usbtmc_protocol.h"

#include "platform/visa/session.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace sb::visa {

namespace {

using namespace usbtmc;
using Clock = std::chrono::steady_clock;

// Header and payload of one bulk-out transfer stay within 4 KiB, a size every device takes.
constexpr std::size_t kMaxOutPayload = 4096 - kHeaderSize;
// Bounds the receive buffer. A read of 150000 bytes is asked for as 65536, 65536 and 18928.
constexpr std::size_t kMaxInRequest = 64 * 1024;
// Control requests do not use the caller's deadline: an abort is needed just when that deadline
// has run out.
constexpr std::chrono::milliseconds kControlTimeout{1000};
// Short, because a drain normally ends by finding the pipe silent.
constexpr std::chrono::milliseconds kDrainTimeout{100};
constexpr std::chrono::milliseconds kStatusPollInterval{5};
// Bounds the loops of the abort and clear hand-shakes when a device never settles.
constexpr int kMaxDrainReads = 100;
constexpr int kMaxStatusChecks = 200;
// Padding to a multiple of 4 adds at most 3 bytes.
constexpr std::size_t kMaxPaddingBytes = 3;

// Adding 3 and clearing the low two bits takes 13 to 16 and leaves 16 as it is.
std::size_t round_up_to_4(std::size_t size) {
    return (size + 3) & ~static_cast<std::size_t>(3);
}

// Shifts give the same byte order on every host: 0x1234 becomes 34 12 00 00.
void put_le32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void put_header(std::uint8_t* at, std::uint8_t message_id, std::uint8_t tag,
                std::uint32_t transfer_size, std::uint8_t attributes) {
    at[0] = message_id;
    at[1] = tag;
    // The inverted tag lets the receiver tell a header from stray data; receive_reply makes the
    // same test. The cast drops the high bits that ~ sets when it widens the tag to int.
    at[2] = static_cast<std::uint8_t>(~tag);
    at[3] = 0;
    put_le32(at + 4, transfer_size);
    at[8] = attributes;
    at[9] = at[10] = at[11] = 0;
}

// Time left before the deadline; zero once it has passed.
std::chrono::milliseconds left(Clock::time_point deadline) {
    // The cast cuts fractions, so less than 1 ms left already counts as expired.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
}

Clock::time_point deadline_after(std::chrono::milliseconds timeout) {
    if (timeout.count() >= static_cast<long long>(VI_TMO_INFINITE))
        return Clock::time_point::max();
    // VISA's 0 asks for one immediate try; the smallest wait the pipe knows is 1 ms.
    timeout = std::max(timeout, std::chrono::milliseconds(1));
    const auto now = Clock::now();
    // Compared before adding, because now + timeout could overflow the clock's range.
    if (timeout >
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
        return Clock::time_point::max();
    return now + timeout;
}

} // namespace

UsbtmcQuirks usbtmc_quirks_for(std::uint16_t vendor, std::uint16_t product) {
    for (const auto& row : kUsbtmcQuirkRows) {
        if (row.vendor == vendor && row.product == product)
            return row.quirks;
    }
    // A device without a row gets default quirks.
    return {};
}

ViStatus vi_status_of(PipeStatus status) {
    switch (status) {
    case PipeStatus::Ok:
        return VI_SUCCESS;
    case PipeStatus::Timeout:
        return VI_ERROR_TMO;
    case PipeStatus::NoDevice:
        return VI_ERROR_CONN_LOST;
    case PipeStatus::Closed:
        return VI_ERROR_INV_OBJECT;
    case PipeStatus::Stall:
    case PipeStatus::Error:
        break;
    }
    // A stall and a general failure look the same to the VISA caller; the halt itself is dealt
    // with where the status arises.
    return VI_ERROR_IO;
}

UsbtmcProtocol::UsbtmcProtocol(BulkPipe& pipe, UsbtmcEndpoints endpoints, UsbtmcQuirks quirks)
    : pipe_(pipe), endpoints_(endpoints), quirks_(quirks) {}

std::uint8_t UsbtmcProtocol::next_tag() {
    // Cycles through 1 to 255 and skips 0, which USBTMC does not allow as a tag: 254 gives 255,
    // and 255 gives 1.
    tag_ = static_cast<std::uint8_t>(tag_ % 255 + 1);
    return tag_;
}

// Bulk-in requests are whole packets, since a device that sends a full packet into a smaller space
// causes an overflow error. The result is at least one packet: with 512-byte packets, 0 gives 512
// and 527 gives 1024. The floor of 4 keeps a pipe that reports 0 from causing a division by zero.
std::size_t UsbtmcProtocol::round_up_to_packet(std::size_t size) const {
    const std::size_t packet = std::max<std::size_t>(pipe_.max_packet_size(), 4);
    return std::max<std::size_t>((size + packet - 1) / packet, 1) * packet;
}

ViStatus UsbtmcProtocol::write(std::string_view bytes, std::chrono::milliseconds timeout,
                               std::size_t& written) {
    written = 0;
    const auto deadline = deadline_after(timeout);
    std::vector<std::uint8_t> transfer;
    // The body runs at least once, so an empty write still sends a header with EOM.
    do {
        const std::size_t chunk = std::min(bytes.size() - written, kMaxOutPayload);
        const bool last = written + chunk == bytes.size();
        const std::uint8_t tag = next_tag();
        // The padding is zeros and is not counted in the header's size field, which holds chunk
        // alone.
        transfer.assign(round_up_to_4(kHeaderSize + chunk), 0);
        // EOM goes on the last piece only, so the device joins the pieces into one message. With a
        // 12-byte header, 10000 bytes go out as 4084, 4084 and 1832.
        put_header(transfer.data(), kDevDepMsgOut, tag, static_cast<std::uint32_t>(chunk),
                   last ? kEom : 0);
        std::copy_n(bytes.data() + written, chunk, transfer.begin() + kHeaderSize);
        if (const ViStatus status = send_transfer(tag, transfer.data(), transfer.size(), deadline);
            status < 0)
            return status;
        // Counted only after the whole piece was accepted, so on failure written leaves out the
        // piece that broke off.
        written += chunk;
    } while (written < bytes.size());
    return VI_SUCCESS;
}

ViStatus UsbtmcProtocol::read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                              std::size_t& got) {
    got = 0;
    // Returns without asking the device, so a waiting answer stays where it is.
    if (count == 0)
        return VI_SUCCESS_MAX_CNT;
    const auto deadline = deadline_after(timeout);
    while (got < count) {
        const std::size_t want = std::min(count - got, kMaxInRequest);
        const std::uint8_t tag = next_tag();
        ViStatus status = send_request(tag, want, deadline);
        if (status < 0)
            return status;
        std::size_t part = 0;
        bool message_end = false;
        status = receive_reply(tag, buffer + got, want, deadline, part, message_end);
        // Added before the status is checked, so the caller learns of bytes that arrived ahead of
        // a failure.
        got += part;
        if (status < 0)
            return status;
        // Tested before the loop condition: a message that exactly fills the buffer is VI_SUCCESS,
        // while one that may have more to come is VI_SUCCESS_MAX_CNT.
        if (message_end)
            return VI_SUCCESS;
    }
    return VI_SUCCESS_MAX_CNT;
}

ViStatus UsbtmcProtocol::send_request(std::uint8_t tag, std::size_t want,
                                      Clock::time_point deadline) {
    std::uint8_t request[kHeaderSize];
    // In a request the size field is the most the device may send back, not the length of data
    // that follows.
    put_header(request, kRequestDevDepMsgIn, tag, static_cast<std::uint32_t>(want), 0);
    return send_transfer(tag, request, sizeof request, deadline);
}

ViStatus UsbtmcProtocol::send_transfer(std::uint8_t tag, const std::uint8_t* data, std::size_t size,
                                       Clock::time_point deadline) {
    const auto time_left = left(deadline);
    // An expired deadline is treated as a time-out without touching the bulk pipe, as a wait of 0
    // has no place there.
    const PipeStatus status =
        time_left.count() == 0 ? PipeStatus::Timeout : pipe_.bulk_out(data, size, time_left);
    if (status == PipeStatus::Timeout)
        abort_bulk_out(tag);
    else if (status == PipeStatus::Stall)
        pipe_.clear_halt(endpoints_.bulk_out);
    return vi_status_of(status);
}

PipeStatus UsbtmcProtocol::read_transfer(std::size_t size, Clock::time_point deadline,
                                         std::uint8_t* data, std::size_t& got) {
    got = 0;
    const auto time_left = left(deadline);
    if (time_left.count() == 0)
        return PipeStatus::Timeout;
    return pipe_.bulk_in(data, size, time_left, got);
}

// Clears up after a failed read. A time-out withdraws the request, so that its answer does not
// turn up in a later read; a stall needs the halt cleared before the endpoint works again. Other
// failures are only translated.
ViStatus UsbtmcProtocol::bulk_in_failed(PipeStatus status, std::uint8_t tag) {
    if (status == PipeStatus::Timeout)
        abort_bulk_in(tag);
    else if (status == PipeStatus::Stall)
        pipe_.clear_halt(endpoints_.bulk_in);
    return vi_status_of(status);
}

// Waits for the reply that carries tag and copies its payload, at most want bytes, into buffer. On
// failure got still tells how many bytes were stored.
ViStatus UsbtmcProtocol::receive_reply(std::uint8_t tag, char* buffer, std::size_t want,
                                       Clock::time_point deadline, std::size_t& got,
                                       bool& message_end) {
    got = 0;
    message_end = false;
    // Room for header, payload and padding in whole packets: with 512-byte packets, a want of 100
    // needs 115 bytes and gets 512. The later reads of this reply ask for no more than this, so
    // they reuse the buffer.
    std::vector<std::uint8_t> data(round_up_to_packet(kHeaderSize + want + kMaxPaddingBytes));
    for (;;) {
        std::size_t received = 0;
        PipeStatus status = read_transfer(data.size(), deadline, data.data(), received);
        if (status != PipeStatus::Ok)
            return bulk_in_failed(status, tag);
        // A zero-length packet or a transfer without a valid header carries nothing of ours.
        if (received < kHeaderSize || data[0] != kDevDepMsgIn ||
            data[2] != static_cast<std::uint8_t>(~data[1]))
            continue;
        const std::uint32_t transfer_size = get_le32(data.data() + 4);
        const bool eom = (data[8] & kEom) != 0;
        // Fewer bytes than asked for means a short packet closed the transfer. A buffer filled to
        // the brim leaves that open, so more may follow.
        bool ended = received < data.size();
        if (data[1] != tag && !quirks_.reply_tag_unreliable) {
            // The late answer to a request that was given up: drop the rest of its transfer.
            drop_rest_of_transfer(received, round_up_to_4(kHeaderSize + transfer_size), ended,
                                  deadline);
            continue;
        }

        std::size_t payload = received - kHeaderSize;
        std::size_t size = transfer_size;
        if (quirks_.transfer_size_unreliable) {
            // Without a count, alignment bytes cannot be told from data except by being NUL.
            size = payload;
            for (std::size_t i = 0;
                 i < kMaxPaddingBytes && size > 0 && data[kHeaderSize + size - 1] == 0; ++i)
                --size;
        }
        // The size comes from the device, so it is capped before it governs any copy into the
        // caller's buffer.
        size = std::min(size, want);
        // The payload may be longer than size because of padding, or shorter when the rest is
        // still to come.
        const std::size_t first = std::min(payload, size);
        std::copy_n(data.data() + kHeaderSize, first, buffer);
        got = first;
        std::size_t transfer_read = received;
        // Data beyond the first transfer: the host controller stops at a short packet, and
        // some devices send short packets inside one message.
        while (got < size && (!ended || quirks_.header_in_first_packet_only)) {
            const std::size_t requested = round_up_to_packet(size - got);
            std::size_t more = 0;
            status = read_transfer(requested, deadline, data.data(), more);
            if (status != PipeStatus::Ok)
                return bulk_in_failed(status, tag);
            // An empty transfer ends the reply with what has arrived, so a device that promised
            // too much cannot hold the loop.
            if (more == 0)
                break;
            // Counts all bytes taken, surplus and padding included, to compare with the announced
            // length below.
            transfer_read += more;
            const std::size_t take = std::min(more, size - got);
            std::copy_n(data.data(), take, buffer + got);
            got += take;
            ended = more < requested;
        }
        // A reply longer than asked for leaves its surplus behind, which the next read would
        // take for a header of its own.
        if (!quirks_.header_in_first_packet_only && !quirks_.transfer_size_unreliable &&
            transfer_size > want)
            drop_rest_of_transfer(transfer_read, round_up_to_4(kHeaderSize + transfer_size), ended,
                                  deadline);
        // Such devices set EOM on every transfer: only a reply shorter than asked has ended.
        message_end = quirks_.header_in_first_packet_only ? got < want : eom;
        return VI_SUCCESS;
    }
}

// Both counts include header and padding. With 512-byte packets, a want of 100 and a reply of
// 1000, 512 of 1012 bytes are already taken; one more request for 512 brings 500, and that short
// read ends it. A failure is not reported, since the caller's own result does not depend on it.
void UsbtmcProtocol::drop_rest_of_transfer(std::size_t taken, std::size_t announced, bool ended,
                                           Clock::time_point deadline) {
    // The device names the size, so it bounds only how much is read, never the buffer: the
    // bytes are read in pieces of one scratch buffer until the transfer ends or time runs out.
    std::vector<std::uint8_t> scratch(round_up_to_packet(kMaxOutPayload));
    while (!ended && taken < announced) {
        const std::size_t requested =
            std::min(round_up_to_packet(announced - taken), scratch.size());
        std::size_t more = 0;
        if (read_transfer(requested, deadline, scratch.data(), more) != PipeStatus::Ok)
            return;
        taken += more;
        ended = more < requested;
    }
}

PipeStatus UsbtmcProtocol::control(std::uint8_t request_type, std::uint8_t request,
                                   std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                                   std::size_t size) {
    std::size_t got = 0;
    const PipeStatus status =
        pipe_.control_in(request_type, request, value, index, data, size, kControlTimeout, got);
    // A short reply is an error, so callers may look at every byte they asked for once the status
    // is Ok.
    if (status == PipeStatus::Ok && got < size)
        return PipeStatus::Error;
    return status;
}

void UsbtmcProtocol::drain_bulk_in() {
    std::vector<std::uint8_t> data(round_up_to_packet(kMaxOutPayload));
    for (int reads = 0; reads < kMaxDrainReads; ++reads) {
        std::size_t got = 0;
        const PipeStatus status = pipe_.bulk_in(data.data(), data.size(), kDrainTimeout, got);
        // A short read ends the transfer, and a time-out or other failure means there is nothing
        // more to fetch. Only a completely filled buffer leads to another read.
        if (status != PipeStatus::Ok || got < data.size())
            return;
    }
}

// Withdraws the request with this tag: ask the device to abort, read away what it had already
// queued, then poll until it no longer reports pending. Failures are not passed on, so the caller
// still returns the status that led here.
void UsbtmcProtocol::abort_bulk_in(std::uint8_t tag) {
    std::uint8_t reply[2] = {};
    if (control(kToEndpoint, kInitiateAbortBulkIn, tag, endpoints_.bulk_in, reply, sizeof reply) !=
        PipeStatus::Ok) {
        // Without a usable answer to the abort request, resetting the endpoint is the one step
        // left.
        pipe_.clear_halt(endpoints_.bulk_in);
        return;
    }
    // FAILED: nothing was queued for that bTag, so there is nothing to drop.
    if (reply[0] != kStatusSuccess)
        return;
    drain_bulk_in();
    for (int checks = 0; checks < kMaxStatusChecks; ++checks) {
        std::uint8_t status[8] = {};
        if (control(kToEndpoint, kCheckAbortBulkInStatus, 0, endpoints_.bulk_in, status,
                    sizeof status) != PipeStatus::Ok ||
            status[0] != kStatusPending)
            return;
        // Bit 0 says the device still holds data for the host; it must be read before the abort
        // can finish, so waiting alone would not help.
        if (status[1] & 0x01)
            drain_bulk_in();
        else
            std::this_thread::sleep_for(kStatusPollInterval);
    }
}

// Withdraws a bulk-out transfer. There is nothing to drain in this direction, so it only polls
// until the device has let go.
void UsbtmcProtocol::abort_bulk_out(std::uint8_t tag) {
    std::uint8_t reply[2] = {};
    if (control(kToEndpoint, kInitiateAbortBulkOut, tag, endpoints_.bulk_out, reply,
                sizeof reply) == PipeStatus::Ok &&
        reply[0] == kStatusSuccess) {
        for (int checks = 0; checks < kMaxStatusChecks; ++checks) {
            std::uint8_t status[8] = {};
            if (control(kToEndpoint, kCheckAbortBulkOutStatus, 0, endpoints_.bulk_out, status,
                        sizeof status) != PipeStatus::Ok ||
                status[0] != kStatusPending)
                break;
            std::this_thread::sleep_for(kStatusPollInterval);
        }
    }
    // The endpoint may be left halted by the abort, and the next command could not be sent until
    // that is cleared.
    pipe_.clear_halt(endpoints_.bulk_out);
}

ViStatus UsbtmcProtocol::device_clear() {
    std::uint8_t reply[1] = {};
    const PipeStatus initiated =
        control(kToInterface, kInitiateClear, 0, endpoints_.interface_number, reply, sizeof reply);
    if (initiated != PipeStatus::Ok)
        return vi_status_of(initiated);
    if (reply[0] != kStatusSuccess)
        return VI_ERROR_IO;
    // Declared outside the loop because the last answer decides the result: a device still pending
    // after the final check gives VI_ERROR_IO.
    std::uint8_t status[2] = {};
    for (int checks = 0; checks < kMaxStatusChecks; ++checks) {
        const PipeStatus checked = control(kToInterface, kCheckClearStatus, 0,
                                           endpoints_.interface_number, status, sizeof status);
        if (checked != PipeStatus::Ok)
            return vi_status_of(checked);
        if (status[0] != kStatusPending)
            break;
        // As in an abort, the device may need its queued answer read before the clear can
        // complete.
        if (status[1] & 0x01)
            drain_bulk_in();
        else
            std::this_thread::sleep_for(kStatusPollInterval);
    }
    // Comes after the polling, because a clear can leave the bulk-out endpoint halted; the next
    // write needs it open again.
    pipe_.clear_halt(endpoints_.bulk_out);
    return status[0] == kStatusSuccess ? VI_SUCCESS : VI_ERROR_IO;
}

} // namespace sb::visa
