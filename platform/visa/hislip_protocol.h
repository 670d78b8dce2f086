// HiSLIP messages (IVI-6.1, version 1.0 as a client speaks it): the 16-byte header, the message
// types and codes we use, and a receiver that takes messages off a byte stream across partial
// reads and time-outs. Knows nothing of sockets or sessions: the transport supplies the stream.
#pragma once

#include "platform/visa/visa_status.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace sb::visa::hislip {

constexpr std::uint16_t kDefaultPort = 4880;
constexpr std::size_t kHeaderSize = 16;
constexpr std::uint16_t kProtocolVersion = 0x0100; // 1.0, major in the high byte
constexpr std::uint16_t kClientVendorId = 0x5342;  // "SB"
constexpr std::uint32_t kFirstMessageId = 0xFFFFFF00;
constexpr std::uint32_t kMessageIdStep = 2;
// A server's Data not tied to one of our messages carries this id.
constexpr std::uint32_t kUnsolicitedMessageId = 0xFFFFFFFF;

enum class MessageType : std::uint8_t {
    Initialize = 0,
    InitializeResponse = 1,
    FatalError = 2,
    Error = 3,
    Data = 6,
    DataEnd = 7,
    DeviceClearComplete = 8,
    DeviceClearAcknowledge = 9,
    Interrupted = 13,
    AsyncInterrupted = 14,
    AsyncMaximumMessageSize = 15,
    AsyncMaximumMessageSizeResponse = 16,
    AsyncInitialize = 17,
    AsyncInitializeResponse = 18,
    AsyncDeviceClear = 19,
    AsyncServiceRequest = 20,
    AsyncDeviceClearAcknowledge = 23,
};

// Control code bits.
constexpr std::uint8_t kPreferOverlapped = 0x01; // InitializeResponse, clear acknowledgements
constexpr std::uint8_t kRmtDelivered = 0x01;     // Data, DataEnd from the client

// Control codes of FatalError and Error.
enum class FatalCode : std::uint8_t {
    Unidentified = 0,
    PoorlyFormedHeader = 1,
    ChannelsNotEstablished = 2,
    InvalidInitialization = 3,
    TooManyClients = 4,
};
enum class ErrorCode : std::uint8_t {
    Unidentified = 0,
    UnrecognizedMessageType = 1,
    UnrecognizedControlCode = 2,
    UnrecognizedVendorMessage = 3,
    MessageTooLarge = 4,
};

struct Header {
    MessageType type = MessageType::Data;
    std::uint8_t control = 0;
    std::uint32_t parameter = 0;
    std::uint64_t length = 0; // payload bytes after the header
};

// Header and payload as they go on the wire (big-endian fields).
std::string encode(MessageType type, std::uint8_t control, std::uint32_t parameter,
                   std::string_view payload = {});
// The Initialize parameter: our protocol version and vendor id.
std::uint32_t initialize_parameter();
// AsyncMaximumMessageSize and its response carry one 64-bit size.
std::string encode_size(std::uint64_t size);
bool decode_size(std::string_view payload, std::uint64_t& size);

enum class HeaderCheck { Complete, Incomplete, BadPrologue, TooLong };
// Looks at the first bytes of a message; payloads longer than max_payload are refused.
HeaderCheck decode_header(std::string_view bytes, std::uint64_t max_payload, Header& header);

// Next message id after id, with the wrap-around the protocol expects.
constexpr std::uint32_t next_message_id(std::uint32_t id) {
    return id + kMessageIdStep;
}

// The seam below the protocol: one TCP channel, or a scripted stream in tests.
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Sends all bytes or fails (VI_ERROR_TMO, VI_ERROR_CONN_LOST, VI_ERROR_INV_OBJECT).
    virtual ViStatus send(std::string_view bytes,
                          std::chrono::steady_clock::time_point deadline) = 0;
    // Waits for at least one byte, then takes what is there, up to count.
    virtual ViStatus receive(char* buffer, std::size_t count,
                             std::chrono::steady_clock::time_point deadline, std::size_t& got) = 0;
};

// Takes messages off one channel. A header cut by a time-out is kept and finished by the next
// call, so the stream never loses its place. Payloads are taken in pieces by the caller.
// Bytes received past the current message wait in the receiver for the next call.
class Receiver {
  public:
    Receiver(ByteStream& stream, std::uint64_t max_payload)
        : stream_(stream), max_payload_(max_payload) {}

    // The next header; the previous message's payload must have been taken or skipped.
    // VI_ERROR_IO when the peer breaks the framing (see violation()).
    ViStatus next_header(std::chrono::steady_clock::time_point deadline, Header& header);
    // Up to count bytes of the current payload; got may be less than asked.
    ViStatus payload(char* buffer, std::size_t count,
                     std::chrono::steady_clock::time_point deadline, std::size_t& got);
    // The whole remaining payload into text (control messages; bounded by max_payload).
    ViStatus payload_text(std::chrono::steady_clock::time_point deadline, std::string& text);
    ViStatus skip_payload(std::chrono::steady_clock::time_point deadline);
    std::uint64_t remaining() const { return remaining_; }
    // Why the framing broke, for the FatalError we send before closing.
    FatalCode violation() const { return violation_; }

  private:
    ByteStream& stream_;
    const std::uint64_t max_payload_;
    // Receives more bytes into buffered_.
    ViStatus fill(std::chrono::steady_clock::time_point deadline);

    std::string buffered_;        // bytes received and not yet handed out: a header part, payload
    std::uint64_t remaining_ = 0; // payload bytes of the current message not yet handed out
    FatalCode violation_ = FatalCode::Unidentified;
};

// Text of a FatalError or Error code, for messages a person reads.
const char* fatal_text(std::uint8_t code);
const char* error_text(std::uint8_t code);

} // namespace sb::visa::hislip
