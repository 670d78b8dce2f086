/*
 * Turns messages into bytes and back, and cuts an incoming byte stream into headers and payloads.
 * encode builds a whole message, while decode_header judges the start of a buffer without
 * consuming it. Receiver ties this to a ByteStream: fill may fetch more than a header, buffered_
 * keeps the surplus, and remaining_ counts the payload still to be taken. The cycle is
 * next_header, then payload, payload_text or skip_payload until remaining_ is 0, and only then the
 * next header.
 */
#include "platform/visa/hislip_protocol.h"

#include <algorithm>

namespace sb::visa::hislip {

namespace {

constexpr std::size_t kReceiveChunk = 4096;
constexpr char kPrologue[] = {'H', 'S'};

// Highest byte first: 4080 in 8 bytes is six zero bytes, then 0x0F and 0xF0.
void put_be(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xFF);
}

std::uint64_t get_be(std::string_view in, std::size_t at, int bytes) {
    std::uint64_t value = 0;
    // The caller must have checked that all the bytes lie inside the input. Without the unsigned
    // cast, a byte from 0x80 up would be sign-extended where char is signed and set all the higher
    // bits.
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[at + static_cast<std::size_t>(i)]);
    return value;
}

struct CodeText {
    std::uint8_t code;
    const char* text;
};

constexpr CodeText kFatalTexts[] = {
    {0, "Unidentified error"},
    {1, "Poorly formed message header"},
    {2, "Attempt to use connection without both channels established"},
    {3, "Invalid initialization sequence"},
    {4, "Server refused connection due to maximum number of clients exceeded"},
};

constexpr CodeText kErrorTexts[] = {
    {0, "Unidentified error"},        {1, "Unrecognized message type"},
    {2, "Unrecognized control code"}, {3, "Unrecognized vendor defined message"},
    {4, "Message too large"},
};

template <std::size_t N> const char* text_of(const CodeText (&table)[N], std::uint8_t code) {
    for (const auto& entry : table) {
        if (entry.code == code)
            return entry.text;
    }
    // Codes missing from the table split at 128: 5 gives the reserved text, 200 the device defined
    // one.
    return code >= 128 ? "Device defined error" : "Reserved error code";
}

} // namespace

std::string encode(MessageType type, std::uint8_t control, std::uint32_t parameter,
                   std::string_view payload) {
    // The prologue takes bytes 0 and 1, the type 2, the control code 3, the parameter 4 to 7 and
    // the length 8 to 15. The length counts the payload alone: 5 bytes of payload make a message
    // of 21.
    std::string out(kPrologue, sizeof kPrologue);
    out.reserve(kHeaderSize + payload.size());
    out += static_cast<char>(type);
    out += static_cast<char>(control);
    put_be(out, parameter, 4);
    put_be(out, payload.size(), 8);
    out += payload;
    return out;
}

std::uint32_t initialize_parameter() {
    // The version fills the upper half and the vendor id the lower, which gives 0x01005342.
    return (std::uint32_t{kProtocolVersion} << 16) | kClientVendorId;
}

std::string encode_size(std::uint64_t size) {
    std::string out;
    put_be(out, size, 8);
    return out;
}

bool decode_size(std::string_view payload, std::uint64_t& size) {
    // A wrong length leaves size untouched.
    if (payload.size() != 8)
        return false;
    size = get_be(payload, 0, 8);
    return true;
}

HeaderCheck decode_header(std::string_view bytes, std::uint64_t max_payload, Header& header) {
    // A wrong prologue is known from its first byte; no need to wait for the rest.
    const std::size_t prologue = std::min(bytes.size(), sizeof kPrologue);
    if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(prologue),
                    kPrologue))
        return HeaderCheck::BadPrologue;
    // An empty buffer or a lone H gets this far, since the bytes so far match. header is written
    // only below, so Incomplete leaves it as it was.
    if (bytes.size() < kHeaderSize)
        return HeaderCheck::Incomplete;
    // No value is refused here, so type may hold a number with no enumerator; callers compare it
    // with the types they want.
    header.type = static_cast<MessageType>(static_cast<unsigned char>(bytes[2]));
    header.control = static_cast<std::uint8_t>(bytes[3]);
    header.parameter = static_cast<std::uint32_t>(get_be(bytes, 4, 4));
    header.length = get_be(bytes, 8, 8);
    return header.length > max_payload ? HeaderCheck::TooLong : HeaderCheck::Complete;
}

ViStatus Receiver::fill(std::chrono::steady_clock::time_point deadline) {
    char chunk[kReceiveChunk];
    std::size_t got = 0;
    const ViStatus status = stream_.receive(chunk, sizeof chunk, deadline, got);
    buffered_.append(chunk, got);
    return status;
}

ViStatus Receiver::next_header(std::chrono::steady_clock::time_point deadline, Header& header) {
    if (remaining_ != 0)
        return VI_ERROR_IO; // the caller lost track of the payload
    for (;;) {
        // The buffer is tried before the stream: a whole message may already be there, and waiting
        // for more bytes could then stall. Both refusals leave the buffer as it is, so a repeated
        // call fails the same way.
        switch (decode_header(buffered_, max_payload_, header)) {
        case HeaderCheck::Complete:
            buffered_.erase(0, kHeaderSize);
            remaining_ = header.length;
            return VI_SUCCESS;
        case HeaderCheck::BadPrologue:
            violation_ = FatalCode::PoorlyFormedHeader;
            return VI_ERROR_IO;
        case HeaderCheck::TooLong:
            violation_ = FatalCode::Unidentified;
            return VI_ERROR_IO;
        case HeaderCheck::Incomplete:
            break;
        }
        const ViStatus status = fill(deadline);
        if (status < 0)
            return status;
    }
}

ViStatus Receiver::payload(char* buffer, std::size_t count,
                           std::chrono::steady_clock::time_point deadline, std::size_t& got) {
    got = 0;
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(count, remaining_));
    // Must come before the receive, where a zero count would look like a closed connection.
    if (wanted == 0)
        return VI_SUCCESS;
    if (!buffered_.empty()) {
        // If the first receive brought 4096 bytes, the buffer holds 4080 of a 5000-byte payload
        // after the header is cut off. A call for 4096 gets those 4080 without waiting, and the
        // next one takes the last 920 from the stream.
        got = std::min(wanted, buffered_.size());
        buffered_.copy(buffer, got);
        buffered_.erase(0, got);
    } else {
        // Straight into the caller's buffer: a long answer is not copied twice.
        const ViStatus status = stream_.receive(buffer, wanted, deadline, got);
        if (status < 0)
            return status;
    }
    remaining_ -= got;
    return VI_SUCCESS;
}

// The clock is read after every piece: a peer that sends as fast as we read never makes the
// stream wait, so the wait alone would not end these loops.
ViStatus Receiver::payload_text(std::chrono::steady_clock::time_point deadline, std::string& text) {
    text.clear();
    while (remaining_ > 0) {
        char chunk[kReceiveChunk];
        std::size_t got = 0;
        const ViStatus status = payload(chunk, sizeof chunk, deadline, got);
        if (status < 0)
            return status;
        text.append(chunk, got);
        // Lateness counts only while payload is missing: a text completed after the deadline is
        // still a success. On a time-out, text keeps the part read so far.
        if (remaining_ > 0 && std::chrono::steady_clock::now() >= deadline)
            return VI_ERROR_TMO;
    }
    return VI_SUCCESS;
}

ViStatus Receiver::skip_payload(std::chrono::steady_clock::time_point deadline) {
    // Progress is kept in remaining_, so after a time-out the next call goes on where this one
    // stopped. With nothing left, the stream is not touched.
    while (remaining_ > 0) {
        char chunk[kReceiveChunk];
        std::size_t got = 0;
        const ViStatus status = payload(chunk, sizeof chunk, deadline, got);
        if (status < 0)
            return status;
        if (remaining_ > 0 && std::chrono::steady_clock::now() >= deadline)
            return VI_ERROR_TMO;
    }
    return VI_SUCCESS;
}

const char* fatal_text(std::uint8_t code) {
    return text_of(kFatalTexts, code);
}

const char* error_text(std::uint8_t code) {
    return text_of(kErrorTexts, code);
}

} // namespace sb::visa::hislip
