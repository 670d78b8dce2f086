// What a USBTMC device sends back is not ours to trust: whatever headers, sizes, tags, packets
// and control replies come, a read writes nothing past the caller's count, never asks the pipe
// for more than a whole number of packets, and ends.
#include "platform/visa/usbtmc_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

using namespace sb::visa;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Control replies an input may script; the rest stall, so that no input sleeps through the
// abort's status polls for long.
constexpr int kMaxControlReplies = 8;

struct Step {
    enum class Kind { Packet, Status } kind;
    Bytes bytes;
    PipeStatus status = PipeStatus::Ok;
};

// Plays the input back as the device: bulk-in packets (some with a well-formed header for a
// tag near the last request's), failed transfers, and control replies.
class ScriptedDevice final : public BulkPipe {
  public:
    ScriptedDevice(std::string_view script, std::size_t packet) : packet_(packet) {
        while (!script.empty()) {
            const auto kind = static_cast<unsigned char>(script[0]) % 4;
            script.remove_prefix(1);
            const std::size_t length =
                script.empty() ? 0 : static_cast<unsigned char>(script[0]) % (packet + 1);
            if (!script.empty())
                script.remove_prefix(1);
            const auto take = [&](std::size_t n) {
                n = std::min(n, script.size());
                Bytes bytes(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(n));
                script.remove_prefix(n);
                return bytes;
            };
            switch (kind) {
            case 0:
                steps_.push_back({Step::Kind::Packet, take(length)});
                break;
            case 1: {
                static constexpr PipeStatus kFailures[] = {PipeStatus::Timeout, PipeStatus::Stall,
                                                           PipeStatus::NoDevice, PipeStatus::Error};
                steps_.push_back({Step::Kind::Status, {}, kFailures[length % 4]});
                break;
            }
            case 2:
                control_.push_back(take(length % 9));
                break;
            case 3: {
                // A header whose bTag is the next request's give or take a few (0 is ours),
                // with a size from the input, then as much payload as the packet holds.
                Bytes header = take(5);
                header.resize(5, 0);
                Bytes packet = {usbtmc::kDevDepMsgIn,
                                header[0],
                                0,
                                0,
                                header[1],
                                header[2],
                                header[3],
                                header[4],
                                static_cast<std::uint8_t>(length & 1),
                                0,
                                0,
                                0};
                const Bytes payload = take(length > 12 ? length - 12 : 0);
                packet.insert(packet.end(), payload.begin(), payload.end());
                steps_.push_back({Step::Kind::Packet, packet, PipeStatus::Ok});
                tagged_.push_back(steps_.size() - 1);
                break;
            }
            }
        }
    }

    PipeStatus bulk_out(const std::uint8_t* data, std::size_t size,
                        std::chrono::milliseconds) override {
        if (size >= usbtmc::kHeaderSize && data[0] == usbtmc::kRequestDevDepMsgIn)
            last_request_tag_ = data[1];
        return PipeStatus::Ok;
    }

    // Like a host controller: packets until the transfer is full or one is short.
    PipeStatus bulk_in(std::uint8_t* data, std::size_t size, std::chrono::milliseconds,
                       std::size_t& got) override {
        if (size == 0 || size % packet_ != 0)
            std::abort(); // a transfer is asked for in whole packets
        got = 0;
        while (got < size) {
            if (next_ == steps_.size())
                return PipeStatus::Timeout;
            Step& step = steps_[next_];
            if (step.kind == Step::Kind::Status) {
                ++next_;
                return step.status;
            }
            if (std::find(tagged_.begin(), tagged_.end(), next_) != tagged_.end()) {
                // Relative to the request it answers: the fuzzer finds our tag, a stale one.
                step.bytes[1] = static_cast<std::uint8_t>(last_request_tag_ + step.bytes[1] % 5);
                step.bytes[2] = static_cast<std::uint8_t>(~step.bytes[1]);
            }
            ++next_;
            std::copy(step.bytes.begin(), step.bytes.end(), data + got);
            got += step.bytes.size();
            if (step.bytes.size() < packet_)
                break;
        }
        return PipeStatus::Ok;
    }

    PipeStatus control_in(std::uint8_t, std::uint8_t, std::uint16_t, std::uint16_t,
                          std::uint8_t* data, std::size_t size, std::chrono::milliseconds,
                          std::size_t& got) override {
        got = 0;
        if (control_.empty() || ++control_calls_ > kMaxControlReplies)
            return PipeStatus::Stall;
        const Bytes reply = control_.front();
        control_.pop_front();
        got = std::min(size, reply.size());
        std::copy_n(reply.begin(), got, data);
        return PipeStatus::Ok;
    }

    PipeStatus clear_halt(std::uint8_t) override { return PipeStatus::Ok; }
    std::size_t max_packet_size() const override { return packet_; }

  private:
    std::size_t packet_;
    std::vector<Step> steps_;
    std::vector<std::size_t> tagged_;
    std::deque<Bytes> control_;
    std::size_t next_ = 0;
    int control_calls_ = 0;
    std::uint8_t last_request_tag_ = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto flags = static_cast<unsigned char>(input[0]);
    const std::size_t packet = flags & 1 ? 512 : 64;
    UsbtmcQuirks quirks;
    quirks.header_in_first_packet_only = (flags & 2) != 0;
    quirks.transfer_size_unreliable = (flags & 4) != 0;
    quirks.reply_tag_unreliable = (flags & 8) != 0;
    const std::size_t count =
        1 +
        (static_cast<unsigned char>(input[1]) | static_cast<unsigned char>(input[2]) << 8) % 2048;
    ScriptedDevice device(input.substr(3), packet);
    UsbtmcProtocol protocol(device, UsbtmcEndpoints{}, quirks);
    std::size_t written = 0;
    if (protocol.write("MEAS:VOLT:DC?\n", std::chrono::milliseconds(100), written) < 0)
        return 0;
    // Two reads, so that what the first leaves behind meets the second; each buffer is exactly
    // the count, so that a byte written past it is caught.
    for (int read = 0; read < 2; ++read) {
        const auto buffer = std::make_unique<char[]>(count);
        std::size_t got = 0;
        const ViStatus status =
            protocol.read(buffer.get(), count, std::chrono::milliseconds(100), got);
        if (got > count)
            std::abort();
        if (status >= 0 && status != VI_SUCCESS && status != VI_SUCCESS_MAX_CNT)
            std::abort();
        if (status == VI_SUCCESS_MAX_CNT && got != count)
            std::abort();
    }
    return 0;
}
