/*
 * Carries VISA reads, writes and clears to USBTMC instruments through libusb. connect() opens a
 * Device, which finds the matching interface, takes it from the kernel driver if needed, claims it
 * and builds a UsbtmcProtocol on top of itself. Later calls go down through that protocol, which
 * forms the messages and calls back into Device as its pipe for single bulk and control transfers.
 * Each such transfer blocks its thread in run(), while close() may come from another thread and
 * cancel it. The closed flag is never reset, so a closed Device starts no further bulk or control
 * transfer.
 */
#include "platform/visa/usbtmc.h"

#include "platform/visa/usbtmc_protocol.h"

#include <libusb.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <mutex>
#include <vector>

namespace sb::visa {

namespace {

constexpr std::uint8_t kUsbtmcClass = 0xFE;
constexpr std::uint8_t kUsbtmcSubclass = 0x03;
// In microseconds, so 100 ms: the longest run() waits for events before it looks at closed_ again.
constexpr timeval kEventSlice{0, 100 * 1000};
constexpr const char* kUdevRuleHint =
    "install packaging/udev/60-sourcebench-usbtmc.rules into /etc/udev/rules.d/, run "
    "'udevadm control --reload' and plug the instrument in again";

// libusb takes unsigned milliseconds and reads 0 as "wait for ever".
unsigned int libusb_timeout(std::chrono::milliseconds timeout) {
    // The test comes before the cast, which would otherwise cut off the high bits of a huge wait.
    if (timeout.count() >= static_cast<long long>(UINT_MAX))
        return 0;
    // Zero and negative waits become 1 ms, because a 0 passed on would block without limit.
    return static_cast<unsigned int>(std::max<long long>(timeout.count(), 1));
}

std::string ids_text(const ResourceAddress& address) {
    // Four-digit ids need 10 bytes with the colon and the terminator; 0x12 and 0x3 give
    // "0012:0003".
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", address.usb_vendor, address.usb_product);
    return text;
}

struct Candidate {
    libusb_device* device;
    std::uint8_t interface_number;
    std::uint8_t bulk_in;
    std::uint8_t bulk_out;
    std::size_t max_packet;
};

// The USBTMC interface of the active configuration that the address names, with its bulk pair.
bool find_interface(libusb_device* device, int wanted, Candidate& found) {
    libusb_config_descriptor* config = nullptr;
    // A device whose active configuration cannot be read is no candidate, not an error.
    if (libusb_get_active_config_descriptor(device, &config) != 0)
        return false;
    bool ok = false;
    for (int i = 0; i < config->bNumInterfaces && !ok; ++i) {
        if (config->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = config->interface[i].altsetting[0];
        // A negative wanted accepts the first interface that fits; otherwise the interface number
        // must match exactly.
        if (alt.bInterfaceClass != kUsbtmcClass || alt.bInterfaceSubClass != kUsbtmcSubclass ||
            (wanted >= 0 && alt.bInterfaceNumber != wanted))
            continue;
        found = {device, alt.bInterfaceNumber, 0, 0, 0};
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& ep = alt.endpoint[e];
            // The low two bits of the attributes hold the transfer type, so an interrupt endpoint
            // is skipped here.
            if ((ep.bmAttributes & 0x03) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                found.bulk_in = ep.bEndpointAddress;
                // The low 11 bits are the packet size. The bits above them mean something else and
                // would spoil the rounding of read sizes; 0x0200 gives 512.
                found.max_packet = ep.wMaxPacketSize & 0x7FF;
            } else {
                found.bulk_out = ep.bEndpointAddress;
            }
        }
        // Zero marks an endpoint that was not found. An interface lacking either direction is
        // passed over and the search goes on.
        ok = found.bulk_in != 0 && found.bulk_out != 0 && found.max_packet != 0;
    }
    libusb_free_config_descriptor(config);
    return ok;
}

PipeStatus pipe_status_of(libusb_transfer_status status) {
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return PipeStatus::Ok;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return PipeStatus::Timeout;
    case LIBUSB_TRANSFER_STALL:
        return PipeStatus::Stall;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return PipeStatus::NoDevice;
    case LIBUSB_TRANSFER_CANCELLED:
        // Transfers are cancelled only after closed_ has been set, so this reports a closed
        // session and not an I/O error.
        return PipeStatus::Closed;
    case LIBUSB_TRANSFER_ERROR:
    case LIBUSB_TRANSFER_OVERFLOW:
        break;
    }
    return PipeStatus::Error;
}

// Runs inside libusb's event handling and writes to a flag on run()'s stack, so run() must not
// return while a submitted transfer is outstanding.
void LIBUSB_CALL mark_done(libusb_transfer* transfer) {
    *static_cast<int*>(transfer->user_data) = 1;
}

} // namespace

// The opened device: libusb context and handle, the claimed interface and the bulk pipe.
class UsbtmcTransport::Device final : public BulkPipe {
  public:
    // Undoes open() in reverse and copes with an open() that stopped half way, since each step has
    // its own flag or pointer. The interface must be released before the kernel driver can take it
    // back, and the handle closed before its context goes.
    ~Device() override {
        if (handle_) {
            if (claimed_)
                libusb_release_interface(handle_, endpoints_.interface_number);
            if (driver_detached_)
                libusb_attach_kernel_driver(handle_, endpoints_.interface_number);
            libusb_close(handle_);
        }
        if (context_)
            libusb_exit(context_);
    }

    struct OpenFailure {
        std::string text;
        // True where another VISA library might still get through; left false once the device was
        // opened but proved ambiguous or held by someone else.
        bool another_library_may_reach = false;
    };
    ViStatus open(const ResourceAddress& address, OpenFailure& failure);

    void cancel() {
        // The flag is set before the lock is taken. run() tests it under the same lock before it
        // submits, so either run() sees the flag and submits nothing, or this call sees active_
        // and cancels it.
        closed_.store(true);
        std::lock_guard lock(active_mutex_);
        if (active_)
            libusb_cancel_transfer(active_);
        if (context_)
            libusb_interrupt_event_handler(context_);
    }

    UsbtmcProtocol& protocol() { return *protocol_; }

    PipeStatus bulk_out(const std::uint8_t* data, std::size_t size,
                        std::chrono::milliseconds timeout) override {
        // libusb wants a mutable buffer, so the caller's const data is copied.
        std::vector<std::uint8_t> copy(data, data + size);
        std::size_t got = 0;
        const PipeStatus status = bulk(endpoints_.bulk_out, copy.data(), size, timeout, got);
        // A transfer that completed with fewer bytes counts as failed, so the protocol does not
        // take part of a message as sent.
        return status == PipeStatus::Ok && got != size ? PipeStatus::Error : status;
    }

    PipeStatus bulk_in(std::uint8_t* data, std::size_t size, std::chrono::milliseconds timeout,
                       std::size_t& got) override {
        return bulk(endpoints_.bulk_in, data, size, timeout, got);
    }

    PipeStatus control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint8_t* data, std::size_t size,
                          std::chrono::milliseconds timeout, std::size_t& got) override {
        got = 0;
        // libusb expects the setup packet and the data in one buffer, the setup first; the reply
        // therefore starts LIBUSB_CONTROL_SETUP_SIZE bytes in.
        std::vector<std::uint8_t> buffer(LIBUSB_CONTROL_SETUP_SIZE + size);
        libusb_fill_control_setup(buffer.data(), request_type, request, value, index,
                                  static_cast<std::uint16_t>(size));
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer)
            return PipeStatus::Error;
        libusb_fill_control_transfer(transfer, handle_, buffer.data(), mark_done, nullptr,
                                     libusb_timeout(timeout));
        const PipeStatus status = run(transfer);
        // The actual length leaves out the setup packet. It is taken whatever the status, so bytes
        // that came before a time-out are still handed over.
        got = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
        std::copy_n(buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, std::min(got, size), data);
        libusb_free_transfer(transfer);
        return status;
    }

    PipeStatus clear_halt(std::uint8_t endpoint) override {
        const int result = libusb_clear_halt(handle_, endpoint);
        if (result == LIBUSB_ERROR_NO_DEVICE)
            return PipeStatus::NoDevice;
        return result == 0 ? PipeStatus::Ok : PipeStatus::Error;
    }

    std::size_t max_packet_size() const override { return max_packet_; }

  private:
    PipeStatus bulk(std::uint8_t endpoint, std::uint8_t* data, std::size_t size,
                    std::chrono::milliseconds timeout, std::size_t& got) {
        got = 0;
        libusb_transfer* transfer = libusb_alloc_transfer(0);
        if (!transfer)
            return PipeStatus::Error;
        libusb_fill_bulk_transfer(transfer, handle_, endpoint, data,
                                  static_cast<int>(std::min<std::size_t>(size, INT_MAX)), mark_done,
                                  nullptr, libusb_timeout(timeout));
        const PipeStatus status = run(transfer);
        got = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
        libusb_free_transfer(transfer);
        return status;
    }

    // Submits and runs libusb's events on this thread until the transfer is back; close()
    // cancels it from any thread.
    PipeStatus run(libusb_transfer* transfer) {
        int done = 0;
        transfer->user_data = &done;
        {
            // Submitting and publishing active_ happen under one lock, so cancel() cannot slip in
            // between and miss the transfer. The early returns leave nothing submitted, and the
            // caller may free the transfer at once.
            std::lock_guard lock(active_mutex_);
            if (closed_.load())
                return PipeStatus::Closed;
            const int submitted = libusb_submit_transfer(transfer);
            if (submitted == LIBUSB_ERROR_NO_DEVICE)
                return PipeStatus::NoDevice;
            if (submitted != 0)
                return PipeStatus::Error;
            active_ = transfer;
        }
        bool cancelled = false;
        while (!done) {
            timeval slice = kEventSlice;
            // Passing done lets libusb return at once if the transfer was completed by another
            // thread's event handling, where waiting on would use up the slice for nothing.
            libusb_handle_events_timeout_completed(context_, &slice, &done);
            if (closed_.load() && !cancelled) {
                // Cancelling is only a request. The loop goes on until the callback has run,
                // because libusb uses the transfer and its buffer until then.
                libusb_cancel_transfer(transfer);
                cancelled = true;
            }
        }
        {
            // active_ is cleared before the caller frees the transfer, so cancel() cannot reach a
            // freed one.
            std::lock_guard lock(active_mutex_);
            active_ = nullptr;
        }
        return pipe_status_of(transfer->status);
    }

    libusb_context* context_ = nullptr;
    libusb_device_handle* handle_ = nullptr;
    UsbtmcEndpoints endpoints_;
    std::size_t max_packet_ = 0;
    bool claimed_ = false;
    bool driver_detached_ = false;
    std::unique_ptr<UsbtmcProtocol> protocol_;
    std::atomic<bool> closed_{false};
    std::mutex active_mutex_; // guards active_ between the I/O thread and close()
    libusb_transfer* active_ = nullptr;
};

ViStatus UsbtmcTransport::Device::open(const ResourceAddress& address, OpenFailure& failure) {
    const std::string ids = ids_text(address);
    if (libusb_init(&context_) != 0) {
        context_ = nullptr;
        failure = {"libusb could not start, so no USB instrument can be reached.", true};
        return VI_ERROR_SYSTEM_ERROR;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context_, &list);
    std::vector<Candidate> candidates;
    // A failed listing gives a negative count, so the loop is skipped and the open ends as "not
    // connected".
    for (ssize_t i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor{};
        Candidate candidate{};
        if (libusb_get_device_descriptor(list[i], &descriptor) == 0 &&
            descriptor.idVendor == address.usb_vendor &&
            descriptor.idProduct == address.usb_product &&
            find_interface(list[i], address.usb_interface, candidate))
            candidates.push_back(candidate);
    }

    int denied = 0;
    int matching = 0;
    Candidate chosen{};
    for (const Candidate& candidate : candidates) {
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(candidate.device, &handle);
        if (opened == LIBUSB_ERROR_ACCESS) {
            ++denied;
            continue;
        }
        if (opened != 0)
            continue;
        bool wanted = address.usb_serial.empty();
        if (!wanted) {
            libusb_device_descriptor descriptor{};
            libusb_get_device_descriptor(candidate.device, &descriptor);
            unsigned char serial[256] = {};
            // A string index of 0 means the device has no serial number, so it cannot match a
            // named one. The buffer is zeroed and one byte is held back, which keeps the text
            // terminated.
            wanted = descriptor.iSerialNumber != 0 &&
                     libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, serial,
                                                        sizeof serial - 1) > 0 &&
                     address.usb_serial == reinterpret_cast<const char*>(serial);
        }
        // The first match keeps its handle; further ones are only counted, then closed. Without a
        // serial number in the address every device that opens is a match.
        if (wanted && ++matching == 1 && !handle_) {
            handle_ = handle;
            chosen = candidate;
        } else {
            libusb_close(handle);
        }
    }
    // Drops the list's references too. The open handle holds its own reference to the device, but
    // the device pointers in candidates must not be used from here on.
    libusb_free_device_list(list, 1);

    const std::string named =
        address.usb_serial.empty() ? ids : ids + " with serial number " + address.usb_serial;
    // Checked before "not connected", because a device that refused access may be the very one
    // that was named.
    if (!handle_ && denied > 0) {
        failure = {"No permission to open the USB instrument " + ids + ": " + kUdevRuleHint + ".",
                   true};
        return VI_ERROR_RSRC_BUSY;
    }
    if (!handle_) {
        failure = {"No USBTMC instrument " + named + " is connected.", true};
        return VI_ERROR_RSRC_NFOUND;
    }
    // Without a serial number, candidates that could not be opened count as well: with two
    // connected and one denied, matching is 1 but the choice is still a guess. The destructor
    // closes the handle already taken.
    if (matching > 1 || (address.usb_serial.empty() && candidates.size() > 1)) {
        failure.text = std::to_string(candidates.size()) + " USBTMC instruments " + ids +
                       " are connected; add the serial number to the resource string.";
        return VI_ERROR_RSRC_NFOUND;
    }

    // The bulk-out address goes before the bulk-in one here, the reverse of Candidate's order.
    endpoints_ = {chosen.interface_number, chosen.bulk_out, chosen.bulk_in};
    max_packet_ = chosen.max_packet;
    // Only 1 means a driver is bound. Zero and errors, such as a platform that cannot tell, go
    // straight on to the claim, which decides.
    if (libusb_kernel_driver_active(handle_, endpoints_.interface_number) == 1) {
        if (libusb_detach_kernel_driver(handle_, endpoints_.interface_number) != 0) {
            failure.text =
                "The kernel driver would not let go of the USB instrument " + named + ".";
            return VI_ERROR_RSRC_BUSY;
        }
        driver_detached_ = true;
    }
    const int claimed = libusb_claim_interface(handle_, endpoints_.interface_number);
    if (claimed != 0) {
        failure.text = claimed == LIBUSB_ERROR_BUSY
                           ? "The USB instrument " + named + " is in use by another program."
                           : "The USB instrument " + named + " could not be claimed.";
        return VI_ERROR_RSRC_BUSY;
    }
    claimed_ = true;
    // The protocol works through this Device as its pipe, so the Device must stay at its address;
    // connect() moves only the pointer to it.
    protocol_ = std::make_unique<UsbtmcProtocol>(
        *this, endpoints_, usbtmc_quirks_for(address.usb_vendor, address.usb_product));
    return VI_SUCCESS;
}

UsbtmcTransport::UsbtmcTransport(const ResourceAddress& address) : address_(address) {}

// Defined here because Device is incomplete in the header, and unique_ptr needs the full type to
// delete it.
UsbtmcTransport::~UsbtmcTransport() = default;

ViStatus UsbtmcTransport::connect(std::chrono::milliseconds) {
    auto device = std::make_unique<Device>();
    Device::OpenFailure failure;
    const ViStatus status = device->open(address_, failure);
    if (status < 0) {
        failure_ = failure.text;
        another_library_may_reach_ = failure.another_library_may_reach;
        return status;
    }
    // Kept only after a full open. On failure the local Device is destroyed on return, which gives
    // back whatever open() had taken.
    device_ = std::move(device);
    return VI_SUCCESS;
}

ViStatus UsbtmcTransport::write(std::string_view bytes, std::chrono::milliseconds timeout,
                                std::size_t& written) {
    written = 0;
    if (!device_)
        return VI_ERROR_INV_OBJECT;
    return device_->protocol().write(bytes, timeout, written);
}

ViStatus UsbtmcTransport::read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                               std::size_t& got) {
    got = 0;
    if (!device_)
        return VI_ERROR_INV_OBJECT;
    return device_->protocol().read(buffer, count, timeout, got);
}

ViStatus UsbtmcTransport::device_clear() {
    if (!device_)
        return VI_ERROR_INV_OBJECT;
    return device_->protocol().device_clear();
}

void UsbtmcTransport::close() {
    // Only cancels; the Device stays alive because an I/O thread may still be inside run(). The
    // handle and the interface are released when the Device is destroyed.
    if (device_)
        device_->cancel();
}

} // namespace sb::visa
