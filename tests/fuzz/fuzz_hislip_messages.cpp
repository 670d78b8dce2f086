// What a HiSLIP server sends is not ours to trust: the receiver must take any bytes, in any
// pieces, without reading past a payload or handing out more than a header announced.
#include "platform/visa/hislip_protocol.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace sb::visa;

namespace {

// Hands out the input in pieces whose sizes come from the input's first bytes.
class PiecedStream final : public hislip::ByteStream {
  public:
    PiecedStream(std::string_view sizes, std::string_view data) : sizes_(sizes), data_(data) {}
    ViStatus send(std::string_view, std::chrono::steady_clock::time_point) override {
        return VI_SUCCESS;
    }
    ViStatus receive(char* buffer, std::size_t count, std::chrono::steady_clock::time_point,
                     std::size_t& got) override {
        got = 0;
        if (data_.empty())
            return VI_ERROR_TMO;
        std::size_t piece = count;
        if (!sizes_.empty()) {
            piece = 1 + static_cast<unsigned char>(sizes_[turn_++ % sizes_.size()]);
        }
        got = std::min({piece, count, data_.size()});
        data_.copy(buffer, got);
        data_.remove_prefix(got);
        return VI_SUCCESS;
    }

  private:
    std::string_view sizes_;
    std::string_view data_;
    std::size_t turn_ = 0;
};

constexpr std::uint64_t kMaxPayload = 4096;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 8;
    const std::string_view sizes = input.substr(input.empty() ? 0 : 1, split);
    PiecedStream stream(sizes, input.substr(std::min(input.size(), 1 + split)));
    hislip::Receiver receiver(stream, kMaxPayload);
    const auto soon = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (;;) {
        hislip::Header header;
        if (receiver.next_header(soon, header) < 0)
            break;
        if (header.length > kMaxPayload || receiver.remaining() != header.length)
            std::abort();
        char buffer[97];
        std::uint64_t taken = 0;
        while (receiver.remaining() > 0) {
            std::size_t got = 0;
            const std::uint64_t before = receiver.remaining();
            if (receiver.payload(buffer, sizeof buffer, soon, got) < 0)
                break;
            if (got > sizeof buffer || got > before || receiver.remaining() != before - got)
                std::abort();
            taken += got;
        }
        if (taken > header.length)
            std::abort();
        total += hislip::kHeaderSize + taken;
        if (total > size)
            std::abort(); // more handed out than was ever sent
        if (receiver.remaining() > 0)
            break;
    }
    return 0;
}
