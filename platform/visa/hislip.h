// HiSLIP client (TCPIP::host::hislip<n>[,port]::INSTR): a synchronous channel for the messages
// and an asynchronous one for device clear, both TCP. Speaks version 1.0: no locking, no
// service requests, no TLS. Answers of earlier messages are dropped by their message id.
// FatalError from the server or a lost channel ends the session (VI_ERROR_CONN_LOST); Error
// fails only the call that met it (VI_ERROR_IO).
#pragma once

#include "platform/visa/hislip_protocol.h"
#include "platform/visa/transport.h"

#include <cstdint>
#include <string>

namespace sb::visa {

class HislipTransport final : public Transport {
  public:
    HislipTransport(std::string host, std::uint16_t port, std::string sub_address);
    ~HislipTransport() override;
    HislipTransport(const HislipTransport&) = delete;
    HislipTransport& operator=(const HislipTransport&) = delete;

    // Both channels are initialised within the time-out; VI_ERROR_TMO when the server is slow.
    ViStatus connect(std::chrono::milliseconds timeout) override;
    ViStatus write(std::string_view bytes, std::chrono::milliseconds timeout,
                   std::size_t& written) override;
    ViStatus read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                  std::size_t& got) override;
    void clear(std::chrono::milliseconds timeout) override;
    void close() override;
    // AsyncDeviceClear ... DeviceClearAcknowledge; afterwards message ids start afresh and the
    // session asks for synchronized mode.
    ViStatus device_clear(std::chrono::milliseconds timeout) override;
    std::string failure_text() const override { return failure_; }

    bool overlapped() const { return overlapped_; }
    std::uint64_t server_max_message_size() const { return server_max_message_; }
    // The text of the last Error or FatalError from the server, and that FatalError's code.
    const std::string& server_message() const { return server_message_; }
    std::uint8_t fatal_code() const { return fatal_code_; }

  private:
    // One TCP channel; a receive also watches the other channel, so that losing either one
    // ends a wait at once.
    class Channel final : public hislip::ByteStream {
      public:
        explicit Channel(const HislipTransport& owner) : owner_(owner) {}
        ViStatus send(std::string_view bytes,
                      std::chrono::steady_clock::time_point deadline) override;
        ViStatus receive(char* buffer, std::size_t count,
                         std::chrono::steady_clock::time_point deadline, std::size_t& got) override;

        int fd = -1;
        int watch_fd = -1;
        bool cut = false; // a message went out in part: the peer has lost its place

      private:
        const HislipTransport& owner_;
    };

    // Initialize and AsyncInitialize, then the maximum message sizes; a viOpen status.
    ViStatus open_channels(std::chrono::steady_clock::time_point deadline);
    // Sends FatalError (best effort) and marks the session lost.
    ViStatus fail_session(hislip::FatalCode code, ViStatus status);
    // The server's FatalError: the session is over.
    ViStatus fatal_from_server(std::chrono::steady_clock::time_point deadline,
                               hislip::Receiver& receiver);
    // The next header the caller has a use for; Error fails the call, FatalError the session,
    // notices this client does not act on are passed over.
    ViStatus next_message(hislip::Receiver& receiver,
                          std::chrono::steady_clock::time_point deadline, hislip::Header& header);
    // The next message of the wanted type on the async channel, with its payload.
    ViStatus async_reply(hislip::MessageType wanted, std::chrono::steady_clock::time_point deadline,
                         hislip::Header& header, std::string& payload);

    std::string host_;
    std::uint16_t port_;
    std::string sub_address_;
    int wake_fd_ = -1; // eventfd, signalled by close()
    std::atomic<bool> closed_{false};
    Channel sync_{*this};
    Channel async_{*this};
    hislip::Receiver sync_rx_;
    hislip::Receiver async_rx_;

    ViStatus lost_ = VI_SUCCESS; // once set, every call fails with it
    bool overlapped_ = false;
    std::uint64_t server_max_message_ = 0;
    std::uint32_t next_id_ = hislip::kFirstMessageId;
    std::uint32_t last_sent_id_ = hislip::kFirstMessageId - hislip::kMessageIdStep;
    bool rmt_delivered_ = false; // the last answer was read to its end
    // The sync channel is inside a Data or DataEnd message that belongs to the answer.
    bool in_answer_ = false;
    bool answer_ends_ = false; // that message is a DataEnd
    std::uint8_t last_control_ = 0;
    std::uint8_t fatal_code_ = 0;
    std::string server_message_;
    std::string failure_; // why connect() failed, for the operator
};

} // namespace sb::visa
