// USBTMC message framing over a bulk pipe: DEV_DEP_MSG_OUT and REQUEST_DEV_DEP_MSG_IN out,
// DEV_DEP_MSG_IN back, bTags, alignment, the bulk-in abort after a time-out and the device
// clear. The pipe is the seam: libusb in the program, a scripted pipe in the tests.
// Not implemented: USB488 (READ_STATUS_BYTE, triggers, REN), vendor-specific messages.
#pragma once

#include "platform/visa/visa_status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sb::visa {

enum class PipeStatus { Ok, Timeout, Stall, NoDevice, Closed, Error };

// What the framing needs from a USB device: its bulk pair and its default control pipe.
class BulkPipe {
  public:
    virtual ~BulkPipe() = default;

    // Sends every byte as one bulk-out transfer.
    virtual PipeStatus bulk_out(const std::uint8_t* data, std::size_t size,
                                std::chrono::milliseconds timeout) = 0;
    // One bulk-in transfer of size bytes (a multiple of max_packet_size()); it ends early at a
    // short packet. got counts what arrived, also on a time-out.
    virtual PipeStatus bulk_in(std::uint8_t* data, std::size_t size,
                               std::chrono::milliseconds timeout, std::size_t& got) = 0;
    // A class request with a data stage towards the host.
    virtual PipeStatus control_in(std::uint8_t request_type, std::uint8_t request,
                                  std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                                  std::size_t size, std::chrono::milliseconds timeout,
                                  std::size_t& got) = 0;
    virtual PipeStatus clear_halt(std::uint8_t endpoint) = 0;
    virtual std::size_t max_packet_size() const = 0;
};

struct UsbtmcEndpoints {
    std::uint8_t interface_number = 0;
    std::uint8_t bulk_out = 0x01;
    std::uint8_t bulk_in = 0x81;
};

// Ways in which real devices break the framing; each row names where it was seen.
struct UsbtmcQuirks {
    bool header_in_first_packet_only = false; // later packets are bare data; EOM unreliable
    bool transfer_size_unreliable = false;    // replies carry 0 (or a wrong count)
    bool reply_tag_unreliable = false;        // replies carry an older bTag
};

struct UsbtmcQuirkRow {
    std::uint16_t vendor;
    std::uint16_t product;
    const char* model;
    UsbtmcQuirks quirks;
};

inline constexpr UsbtmcQuirkRow kUsbtmcQuirkRows[] = {
    {0x1ab1, 0x0588, "oscilloscope 1ab1:0588", {.header_in_first_packet_only = true}},
    {0x1ab1, 0x04b0, "oscilloscope 1ab1:04b0", {.header_in_first_packet_only = true}},
    {0x1ab1, 0x044d, "oscilloscope 1ab1:044d", {.reply_tag_unreliable = true}},
    {0xf4ec, 0xee38, "oscilloscope f4ec:ee38", {.transfer_size_unreliable = true}},
};

UsbtmcQuirks usbtmc_quirks_for(std::uint16_t vendor, std::uint16_t product);

// Message IDs, class requests and status values of the USBTMC class.
namespace usbtmc {
constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kDevDepMsgOut = 1;
constexpr std::uint8_t kRequestDevDepMsgIn = 2;
constexpr std::uint8_t kDevDepMsgIn = 2;
constexpr std::uint8_t kEom = 0x01;

constexpr std::uint8_t kInitiateAbortBulkOut = 1;
constexpr std::uint8_t kCheckAbortBulkOutStatus = 2;
constexpr std::uint8_t kInitiateAbortBulkIn = 3;
constexpr std::uint8_t kCheckAbortBulkInStatus = 4;
constexpr std::uint8_t kInitiateClear = 5;
constexpr std::uint8_t kCheckClearStatus = 6;

// bmRequestType: class request, device to host, to the interface or to an endpoint.
constexpr std::uint8_t kToInterface = 0xA1;
constexpr std::uint8_t kToEndpoint = 0xA2;

constexpr std::uint8_t kStatusSuccess = 0x01;
constexpr std::uint8_t kStatusPending = 0x02;
constexpr std::uint8_t kStatusFailed = 0x80;
constexpr std::uint8_t kStatusTransferNotInProgress = 0x81;
} // namespace usbtmc

ViStatus vi_status_of(PipeStatus status);

class UsbtmcProtocol {
  public:
    UsbtmcProtocol(BulkPipe& pipe, UsbtmcEndpoints endpoints, UsbtmcQuirks quirks);

    // One message: as many DEV_DEP_MSG_OUT transfers as it needs, EOM on the last.
    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout, std::size_t& written);
    // Asks for at most count bytes and stops at EOM (VI_SUCCESS) or a full buffer
    // (VI_SUCCESS_MAX_CNT). After a time-out the pending bulk-in transfer is aborted.
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got);
    // INITIATE_CLEAR, CHECK_CLEAR_STATUS until done, then the bulk-out halt is cleared.
    ViStatus device_clear();

    std::uint8_t last_tag() const { return tag_; }

  private:
    using Clock = std::chrono::steady_clock;

    std::uint8_t next_tag();
    ViStatus send_request(std::uint8_t tag, std::size_t want, Clock::time_point deadline);
    // One bulk-out transfer; after a time-out it is aborted, after a stall the halt is cleared.
    ViStatus send_transfer(std::uint8_t tag, const std::uint8_t* data, std::size_t size,
                           Clock::time_point deadline);
    // The status of a failed bulk-in transfer, after the same clean-up.
    ViStatus bulk_in_failed(PipeStatus status, std::uint8_t tag);
    // Reads the reply to tag into buffer; message_end tells whether it carried EOM.
    ViStatus receive_reply(std::uint8_t tag, char* buffer, std::size_t want,
                           Clock::time_point deadline, std::size_t& got, bool& message_end);
    // Reads and drops what is left of a transfer of announced bytes (taken so far, ended at a
    // short packet), within the deadline.
    void drop_rest_of_transfer(std::size_t taken, std::size_t announced, bool ended,
                               Clock::time_point deadline);
    PipeStatus read_transfer(std::size_t size, Clock::time_point deadline, std::uint8_t* data,
                             std::size_t& got);
    PipeStatus control(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                       std::uint16_t index, std::uint8_t* data, std::size_t size);
    void abort_bulk_in(std::uint8_t tag);
    void abort_bulk_out(std::uint8_t tag);
    // Reads and drops bulk-in transfers until a short packet, a bounded number of times.
    void drain_bulk_in();
    std::size_t round_up_to_packet(std::size_t size) const;

    BulkPipe& pipe_;
    const UsbtmcEndpoints endpoints_;
    const UsbtmcQuirks quirks_;
    std::uint8_t tag_ = 0; // last bTag sent; 0 before the first
};

} // namespace sb::visa
