/*
 * Runs a client session over two TCP channels, with one deadline for each call. connect() opens
 * the sync channel first, since its reply holds the session id that the async channel must
 * present. Incoming bytes go from Channel::receive through a hislip::Receiver to next_message,
 * which deals with errors and notices before read, async_reply or device_clear see a header.
 * read() and write() share the message ids, in_answer_ and rmt_delivered_, so that an answer is
 * matched to the last message sent. Once lost_ is set, write, read and device_clear return it at
 * once; close() instead sets closed_ and wakes a waiting poll.
 */
#include "platform/visa/hislip.h"

#include "platform/visa/socket.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sb::visa {

using hislip::Header;
using hislip::MessageType;

namespace {

// What we can take in one Data message; told to the server in AsyncMaximumMessageSize.
constexpr std::uint64_t kClientMaxMessageSize = 1 << 20;

// Loops that pass messages over read the clock after each one: a peer that keeps sending
// never lets the stream wait, and only a wait would see the deadline.
bool past(std::chrono::steady_clock::time_point deadline) {
    return std::chrono::steady_clock::now() >= deadline;
}

bool is_data(MessageType type) {
    return type == MessageType::Data || type == MessageType::DataEnd;
}

// Errors met while the session is being opened, as viOpen reports them.
ViStatus open_status(ViStatus status) {
    // A refused or broken connection becomes "not found"; only a time-out and the busy status that
    // fatal_from_server gives for TooManyClients keep their meaning.
    return status == VI_ERROR_TMO || status == VI_ERROR_RSRC_BUSY ? status : VI_ERROR_RSRC_NFOUND;
}

} // namespace

// If eventfd fails, wake_fd_ is -1: poll ignores a negative descriptor and close() skips it, so a
// wait is then ended only through the socket shutdown.
HislipTransport::HislipTransport(std::string host, std::uint16_t port, std::string sub_address)
    : host_(std::move(host)), port_(port), sub_address_(std::move(sub_address)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), sync_rx_(sync_, kClientMaxMessageSize),
      async_rx_(async_, kClientMaxMessageSize) {}

HislipTransport::~HislipTransport() {
    // Descriptors are released here and not in close(): a thread still waiting on one could
    // otherwise find its number reused for another file.
    for (const int fd : {sync_.fd, async_.fd, wake_fd_}) {
        if (fd >= 0)
            ::close(fd);
    }
}

ViStatus HislipTransport::Channel::send(std::string_view bytes,
                                        std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (owner_.closed_.load())
            return VI_ERROR_INV_OBJECT;
        // The send is tried before any wait, and poll runs only when the socket takes nothing
        // more. MSG_NOSIGNAL turns a broken connection into EPIPE instead of a signal that would
        // end the process.
        const long n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return errno == EPIPE || errno == ECONNRESET ? VI_ERROR_CONN_LOST : VI_ERROR_IO;
        pollfd fds[2] = {{fd, POLLOUT, 0}, {owner_.wake_fd_, POLLIN, 0}};
        const int timeout = remaining_ms(deadline);
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            return VI_ERROR_IO;
        if (fds[1].revents != 0)
            return VI_ERROR_INV_OBJECT;
        // The time-out was computed before the poll, so a deadline already past still gets one
        // zero-wait look at the socket. cut tells write() that, say, 10 of 30 bytes went out and
        // the peer still expects the other 20; with nothing sent, the framing is intact.
        if (fds[0].revents == 0 && timeout == 0) {
            cut = sent > 0;
            return VI_ERROR_TMO;
        }
    }
    return VI_SUCCESS;
}

// count must be above 0: recv returns 0 for an empty buffer, and that is taken below as the peer's
// close.
ViStatus HislipTransport::Channel::receive(char* buffer, std::size_t count,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::size_t& got) {
    got = 0;
    for (;;) {
        if (owner_.closed_.load())
            return VI_ERROR_INV_OBJECT;
        pollfd fds[3] = {{fd, POLLIN, 0}, {owner_.wake_fd_, POLLIN, 0}, {watch_fd, POLLRDHUP, 0}};
        const int timeout = remaining_ms(deadline);
        const int n = ::poll(fds, watch_fd >= 0 ? 3 : 2, timeout);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return VI_ERROR_IO;
        if (fds[1].revents != 0 || owner_.closed_.load())
            return VI_ERROR_INV_OBJECT;
        // Data comes before the check of the other channel, so bytes that arrived before the
        // server dropped the session, such as a FatalError, are still handed out. Any revents bit
        // leads to recv, which reports hang-ups and errors itself.
        if (fds[0].revents != 0) {
            const long r = ::recv(fd, buffer, count, 0);
            if (r > 0) {
                got = static_cast<std::size_t>(r);
                return VI_SUCCESS;
            }
            if (r == 0 || errno == ECONNRESET)
                return VI_ERROR_CONN_LOST;
            if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return VI_ERROR_IO;
            continue;
        }
        // The other channel went away: the server has dropped the session.
        if (watch_fd >= 0 && fds[2].revents != 0)
            return VI_ERROR_CONN_LOST;
        if (timeout == 0)
            return VI_ERROR_TMO;
    }
}

// The notice goes out on the sync channel even when the async one broke the framing, and has 100
// ms of its own because the caller's deadline may be used up. This call returns the given status;
// later ones get VI_ERROR_CONN_LOST from lost_.
ViStatus HislipTransport::fail_session(hislip::FatalCode code, ViStatus status) {
    const auto message = hislip::encode(MessageType::FatalError, static_cast<std::uint8_t>(code), 0,
                                        hislip::fatal_text(static_cast<std::uint8_t>(code)));
    // The peer may be gone already; the status says what happened here.
    [[maybe_unused]] const ViStatus sent =
        sync_.send(message, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
    lost_ = VI_ERROR_CONN_LOST;
    return status;
}

ViStatus HislipTransport::fatal_from_server(std::chrono::steady_clock::time_point deadline,
                                            hislip::Receiver& receiver) {
    // last_control_ was set from this very header by next_message just before the call. A failure
    // while reading the text is ignored, and server_message_ then keeps the part that came.
    fatal_code_ = last_control_;
    [[maybe_unused]] const ViStatus status = receiver.payload_text(deadline, server_message_);
    lost_ = VI_ERROR_CONN_LOST;
    return fatal_code_ == static_cast<std::uint8_t>(hislip::FatalCode::TooManyClients)
               ? VI_ERROR_RSRC_BUSY
               : VI_ERROR_CONN_LOST;
}

// Takes one header off a channel and sorts out what ends the session or the call.
ViStatus HislipTransport::next_message(hislip::Receiver& receiver,
                                       std::chrono::steady_clock::time_point deadline,
                                       Header& header) {
    for (;;) {
        // What the last caller left of a payload must go first, since next_header refuses to run
        // while any remains. A time-out here loses nothing: the receiver remembers the rest and
        // the next call goes on skipping.
        ViStatus status = receiver.skip_payload(deadline);
        if (status >= 0)
            status = receiver.next_header(deadline, header);
        // Stands for broken framing or a socket error; violation() is PoorlyFormedHeader after a
        // bad prologue and Unidentified otherwise.
        if (status == VI_ERROR_IO)
            return fail_session(receiver.violation(), VI_ERROR_IO);
        if (status == VI_ERROR_CONN_LOST)
            lost_ = status;
        if (status < 0)
            return status;
        last_control_ = header.control;
        if (header.type == MessageType::FatalError)
            return fatal_from_server(deadline, receiver);
        // lost_ is left alone here: with the text taken off the stream, the next call starts at a
        // header again.
        if (header.type == MessageType::Error) {
            status = receiver.payload_text(deadline, server_message_);
            return status < 0 ? status : VI_ERROR_IO;
        }
        // Interrupted, service requests and the like carry nothing this session uses.
        if (header.type != MessageType::Interrupted &&
            header.type != MessageType::AsyncInterrupted &&
            header.type != MessageType::AsyncServiceRequest)
            return VI_SUCCESS;
        if (past(deadline))
            return VI_ERROR_TMO;
    }
}

ViStatus HislipTransport::connect(std::chrono::milliseconds timeout) {
    const ViStatus status = open_channels(std::chrono::steady_clock::now() + timeout);
    if (status >= 0)
        return VI_SUCCESS;
    // The server's own words win over the status, which open_status may have flattened to "not
    // found". The last branch serves a VI_ERROR_RSRC_BUSY that came without text.
    failure_ = "HiSLIP " + sub_address_ + " at " + host_ + ":" + std::to_string(port_) + ": ";
    if (!server_message_.empty())
        failure_ += "the instrument refused it (" + server_message_ + ")";
    else if (status == VI_ERROR_TMO)
        failure_ += "no answer within " + std::to_string(timeout.count()) + " ms";
    else if (status == VI_ERROR_RSRC_NFOUND)
        failure_ += "nothing answers there; check the address and the port (4880 unless given)";
    else
        failure_ += viStatusDescription(status);
    return status;
}

ViStatus HislipTransport::open_channels(std::chrono::steady_clock::time_point deadline) {
    auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
    sync_.fd = connect_tcp(host_, port_, deadline);
    // Only the sign of the result is used, so the clock decides between a time-out and a host that
    // does not answer.
    if (sync_.fd < 0)
        return timed_out() ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND;
    ViStatus status = sync_.send(
        hislip::encode(MessageType::Initialize, 0, hislip::initialize_parameter(), sub_address_),
        deadline);
    Header header;
    if (status >= 0)
        status = next_message(sync_rx_, deadline, header);
    if (status < 0)
        return open_status(status);
    if (header.type != MessageType::InitializeResponse)
        return open_status(fail_session(hislip::FatalCode::InvalidInitialization, VI_ERROR_IO));
    overlapped_ = (header.control & hislip::kPreferOverlapped) != 0;
    // Only the low half is the session id: 0x01000007 gives 7. AsyncInitialize sends it back,
    // which is how the server pairs the two connections.
    const std::uint32_t session_id = header.parameter & 0xFFFF;

    async_.fd = connect_tcp(host_, port_, deadline);
    if (async_.fd < 0)
        return timed_out() ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND;
    // Set only now that both descriptors exist; until then watch_fd is -1 and receive polls two
    // entries instead of three.
    sync_.watch_fd = async_.fd;
    async_.watch_fd = sync_.fd;
    std::string payload;
    status = async_.send(hislip::encode(MessageType::AsyncInitialize, 0, session_id), deadline);
    if (status >= 0)
        status = async_reply(MessageType::AsyncInitializeResponse, deadline, header, payload);
    if (status >= 0)
        status = async_.send(hislip::encode(MessageType::AsyncMaximumMessageSize, 0, 0,
                                            hislip::encode_size(kClientMaxMessageSize)),
                             deadline);
    if (status >= 0)
        status =
            async_reply(MessageType::AsyncMaximumMessageSizeResponse, deadline, header, payload);
    if (status >= 0 && !hislip::decode_size(payload, server_max_message_))
        status = fail_session(hislip::FatalCode::Unidentified, VI_ERROR_IO);
    return status < 0 ? open_status(status) : VI_SUCCESS;
}

ViStatus HislipTransport::async_reply(MessageType wanted,
                                      std::chrono::steady_clock::time_point deadline,
                                      Header& header, std::string& payload) {
    for (;;) {
        // Messages of other types are dropped by going round again, as next_message first skips
        // their payload. The wanted payload is read whole, so success leaves the channel at a
        // message boundary.
        const ViStatus status = next_message(async_rx_, deadline, header);
        if (status < 0)
            return status;
        if (header.type == wanted)
            return async_rx_.payload_text(deadline, payload);
        if (past(deadline))
            return VI_ERROR_TMO;
    }
}

ViStatus HislipTransport::write(std::string_view bytes, std::chrono::milliseconds timeout,
                                std::size_t& written) {
    written = 0;
    if (closed_.load())
        return VI_ERROR_INV_OBJECT;
    if (lost_ < 0)
        return lost_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The header counts against the server's maximum in some servers' reading of it.
    const std::size_t max_payload = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(server_max_message_, hislip::kHeaderSize + 1,
                                  kClientMaxMessageSize) -
        hislip::kHeaderSize);
    // Whatever is left of an answer now belongs to an earlier message.
    in_answer_ = false;
    do {
        // With a server maximum of 4096 a part holds 4080 bytes, so 10000 bytes go out as 4080,
        // 4080 and 1840. The lower clamp bound leaves at least 1 byte for each part, without which
        // the loop would not advance. Empty input still sends one DataEnd, because the body runs
        // before the test.
        const auto part = bytes.substr(written, max_payload);
        const bool last = written + part.size() == bytes.size();
        const std::uint8_t control = rmt_delivered_ ? hislip::kRmtDelivered : 0;
        const ViStatus status =
            sync_.send(hislip::encode(last ? MessageType::DataEnd : MessageType::Data, control,
                                      next_id_, part),
                       deadline);
        if (status < 0) {
            // A partly sent message cannot be resumed: the next call would put a new header in the
            // middle of it.
            if (sync_.cut || status == VI_ERROR_CONN_LOST)
                lost_ = VI_ERROR_CONN_LOST;
            return status;
        }
        // State moves on only after a whole part is out, so written never counts a partial one.
        // The delivered flag goes with the first part alone, and last_sent_id_ ends as the id of
        // the DataEnd, the one whose answers read() accepts.
        rmt_delivered_ = false;
        last_sent_id_ = next_id_;
        next_id_ = hislip::next_message_id(next_id_);
        written += part.size();
    } while (written < bytes.size());
    return VI_SUCCESS;
}

ViStatus HislipTransport::read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                               std::size_t& got) {
    got = 0;
    if (closed_.load())
        return VI_ERROR_INV_OBJECT;
    if (lost_ < 0)
        return lost_;
    if (count == 0)
        return VI_SUCCESS_MAX_CNT;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each turn does one step: finish a message, take payload or look for the next header. The
    // position lives in members, so a read ended by a time-out or a full buffer is continued by
    // the next one, and got tells what was already stored.
    for (;;) {
        // Tested before the full buffer, so a 10-byte DataEnd read into 10 bytes gives VI_SUCCESS.
        // With a 4-byte buffer, two reads give 4 bytes and VI_SUCCESS_MAX_CNT, and the third gives
        // 2 and VI_SUCCESS.
        if (in_answer_ && sync_rx_.remaining() == 0) {
            in_answer_ = false;
            if (answer_ends_) {
                rmt_delivered_ = true;
                return VI_SUCCESS;
            }
            if (past(deadline)) // empty Data parts would hold the read for ever
                return VI_ERROR_TMO;
            continue;
        }
        if (in_answer_) {
            if (got == count)
                return VI_SUCCESS_MAX_CNT;
            std::size_t n = 0;
            const ViStatus status = sync_rx_.payload(buffer + got, count - got, deadline, n);
            got += n;
            if (status == VI_ERROR_CONN_LOST)
                lost_ = status;
            if (status < 0)
                return status;
            continue;
        }
        Header header;
        const ViStatus status = next_message(sync_rx_, deadline, header);
        if (status < 0)
            return status;
        // Answers to earlier messages (read too late, or cut by a write) are passed over.
        if (is_data(header.type) && (header.parameter == last_sent_id_ ||
                                     header.parameter == hislip::kUnsolicitedMessageId)) {
            in_answer_ = true;
            answer_ends_ = header.type == MessageType::DataEnd;
        } else if (past(deadline)) {
            return VI_ERROR_TMO;
        }
    }
}

// Nothing goes on the wire, so the time-out is unused. The unread rest of the current message is
// skipped by next_message in the next read.
void HislipTransport::clear(std::chrono::milliseconds) {
    in_answer_ = false;
}

ViStatus HislipTransport::device_clear(std::chrono::milliseconds timeout) {
    if (closed_.load())
        return VI_ERROR_INV_OBJECT;
    if (lost_ < 0)
        return lost_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    Header header;
    std::string payload;
    // The order is fixed: the server acknowledges on the async channel, DeviceClearComplete then
    // ends our side on the sync channel, and that channel is drained until its own acknowledgement
    // shows up.
    ViStatus status = async_.send(hislip::encode(MessageType::AsyncDeviceClear, 0, 0), deadline);
    if (status >= 0)
        status = async_reply(MessageType::AsyncDeviceClearAcknowledge, deadline, header, payload);
    // What the sync channel still holds was sent before the clear and is passed over.
    if (status >= 0)
        status = sync_.send(hislip::encode(MessageType::DeviceClearComplete, 0, 0), deadline);
    while (status >= 0) {
        status = next_message(sync_rx_, deadline, header);
        if (status >= 0 && header.type == MessageType::DeviceClearAcknowledge)
            break;
        if (status >= 0 && past(deadline))
            status = VI_ERROR_TMO;
    }
    if (status < 0)
        return status;
    // header still holds the DeviceClearAcknowledge that ended the loop. Ids start over only after
    // success: the next write sends 0xFFFFFF00, and last_sent_id_ goes one step before it, to
    // 0xFFFFFEFE, as in a new session.
    overlapped_ = (header.control & hislip::kPreferOverlapped) != 0;
    next_id_ = hislip::kFirstMessageId;
    last_sent_id_ = hislip::kFirstMessageId - hislip::kMessageIdStep;
    rmt_delivered_ = false;
    in_answer_ = false;
    return VI_SUCCESS;
}

void HislipTransport::close() {
    // The flag is set before the wake-up, so a thread that returns from poll finds it. The eventfd
    // is never read back, so it stays readable and later polls end at once too.
    closed_.store(true);
    if (wake_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
    }
    for (const int fd : {sync_.fd, async_.fd}) {
        if (fd >= 0)
            ::shutdown(fd, SHUT_RDWR);
    }
}

} // namespace sb::visa
