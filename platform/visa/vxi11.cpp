#include "platform/visa/vxi11.h"

#include <algorithm>
#include <lxi.h>
#include <mutex>

namespace {

// liblxi adds its microseconds to tv_nsec without carrying; whole seconds keep that exact.
constexpr std::chrono::milliseconds kConnectTimeout{3000};
constexpr int kMaxTimeoutMs = 0x7FFFFFFF;

std::mutex lxi_mutex; // guards liblxi's session table: lxi_init, lxi_connect, lxi_disconnect

int to_ms(std::chrono::milliseconds timeout) {
    return static_cast<int>(std::clamp<long long>(timeout.count(), 0, kMaxTimeoutMs));
}

} // namespace

Vxi11Transport::Vxi11Transport(std::string host, std::string device)
    : host_(std::move(host)), device_(std::move(device)) {}

Vxi11Transport::~Vxi11Transport() {
    if (link_ >= 0) {
        std::lock_guard lock(lxi_mutex);
        lxi_disconnect(link_);
    }
}

ViStatus Vxi11Transport::connect(std::chrono::milliseconds) {
    std::lock_guard lock(lxi_mutex);
    static const int init = lxi_init();
    if (init != LXI_OK)
        return VI_ERROR_SYSTEM_ERROR;
    link_ = lxi_connect(host_.c_str(), 0, device_.c_str(), to_ms(kConnectTimeout), VXI11);
    return link_ >= 0 ? VI_SUCCESS : VI_ERROR_RSRC_NFOUND;
}

ViStatus Vxi11Transport::write(std::string_view bytes, std::chrono::milliseconds timeout,
                               std::size_t& written) {
    written = 0;
    if (closed_.load() || link_ < 0)
        return VI_ERROR_INV_OBJECT;
    const int n = lxi_send(link_, bytes.data(), static_cast<int>(bytes.size()), to_ms(timeout));
    if (n < 0)
        return VI_ERROR_IO;
    written = static_cast<std::size_t>(n);
    return written == bytes.size() ? VI_SUCCESS : VI_ERROR_IO;
}

ViStatus Vxi11Transport::read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                              std::size_t& got) {
    got = 0;
    if (closed_.load() || link_ < 0)
        return VI_ERROR_INV_OBJECT;
    if (count == 0)
        return VI_SUCCESS_MAX_CNT;
    // lxi_receive repeats device_read until END or a full buffer and returns -1 for a device
    // time-out, dropping what a partial answer had delivered; the instrument answers whole
    // messages, so that loss does not arise from our own meters.
    const int n =
        lxi_receive(link_, buffer, static_cast<int>(std::min<std::size_t>(count, kMaxTimeoutMs)),
                    to_ms(timeout));
    if (n < 0)
        return closed_.load() ? VI_ERROR_INV_OBJECT : VI_ERROR_TMO;
    got = static_cast<std::size_t>(n);
    // END and a full buffer both end the loop; only the count tells them apart.
    return got == count ? VI_SUCCESS_MAX_CNT : VI_SUCCESS;
}

// A VXI-11 instrument drops an unread answer when the next command arrives (IEEE 488.2
// query interrupted), so there is nothing on our side to drop.
void Vxi11Transport::clear() {}

void Vxi11Transport::close() {
    closed_.store(true);
}
