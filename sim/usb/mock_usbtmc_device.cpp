/*
 * Plays a USBTMC meter on a umockdev testbed by answering the usbdevfs ioctls made on its device
 * node. Bulk-out URBs carry commands to the meter and requests for its answers; the answers are
 * framed into transfers, which are copied into the waiting bulk-in URBs. Finished URBs queue up
 * until the host reaps them, so a submit and its result are separate ioctls. One mutex guards
 * these queues against the public methods, which inject faults or read back what the host did.
 * Configuration flags bend the framing, the tag or the timing of answers.
 */
#include "sim/usb/mock_usbtmc_device.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Bit 7 of an endpoint address marks the direction towards the host. The descriptors announce
// these addresses and submit compares URBs with them, so both must use the same constants.
constexpr std::uint8_t kBulkOut = 0x02;
constexpr std::uint8_t kBulkIn = 0x81;
constexpr std::uint8_t kInterruptIn = 0x83;
constexpr std::size_t kHeaderSize = 12;
// The 12-byte header shares the first piece, which leaves 52 bytes of payload there and up to 64
// in each later piece.
constexpr std::size_t kFirstPacketPiece = 64;
// The device descriptor names its strings by these indices and control looks them up again by the
// same numbers.
constexpr std::uint8_t kStringManufacturer = 1;
constexpr std::uint8_t kStringProduct = 2;
constexpr std::uint8_t kStringSerial = 3;
constexpr const char* kManufacturer = "SourceBench";
constexpr const char* kProduct = "Simulated USBTMC meter";

// Little-endian, put together byte by byte so that neither alignment nor host byte order matters:
// 78 56 34 12 gives 0x12345678. The casts come before the shifts so the top byte cannot run into
// an int's sign bit.
std::uint32_t get_le32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

// An 18-byte device descriptor followed by the configuration block. The 39 in the configuration is
// the length of that whole block, 9 + 9 + 3 * 7, and the interface's 3 counts its endpoints; both
// must change when a descriptor is added. Numbers of 16 bits go low byte first.
std::vector<std::uint8_t> descriptors(const MockUsbtmcConfig& c) {
    const auto lo = [](unsigned v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](unsigned v) { return static_cast<std::uint8_t>(v >> 8); };
    const unsigned packet = static_cast<unsigned>(c.max_packet);
    return {// device: USB 2.0, class per interface, 64-byte ep0, one configuration
            18, 1, 0x00, 0x02, 0, 0, 0, 64, lo(c.vendor), hi(c.vendor), lo(c.product),
            hi(c.product), 0x00, 0x01, kStringManufacturer, kStringProduct, kStringSerial, 1,
            // configuration 1, one interface, self-powered
            9, 2, 39, 0, 1, 1, 0, 0xC0, 0,
            // interface 0: USBTMC (fe/03) with the USB488 protocol (01)
            9, 4, 0, 0, 3, 0xFE, 0x03, 0x01, 0,
            // bulk out, bulk in, interrupt in
            7, 5, kBulkOut, 2, lo(packet), hi(packet), 0, 7, 5, kBulkIn, 2, lo(packet), hi(packet),
            0, 7, 5, kInterruptIn, 3, 8, 0, 10};
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    char digits[3];
    for (const auto byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", byte);
        text += digits;
    }
    return text;
}

// Widens each char to UTF-16LE with a zero byte, which is right for ASCII text. "AB" becomes 6, 3,
// 0x41, 0, 0x42, 0. The length has to fit one byte, so text may have at most 126 characters.
std::vector<std::uint8_t> string_descriptor(std::string_view text) {
    std::vector<std::uint8_t> bytes = {static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (const char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    return bytes;
}

// Appends the 12-byte header of a device-to-host message, so it must go in before the payload. The
// tag is followed by its complement, and size counts payload alone, without header or padding.
void put_header(std::vector<std::uint8_t>& bytes, std::uint8_t tag, std::uint32_t size, bool eom) {
    bytes.insert(bytes.end(), {2, tag, static_cast<std::uint8_t>(~tag), 0});
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    bytes.insert(bytes.end(), {static_cast<std::uint8_t>(eom ? 1 : 0), 0, 0, 0});
}

usbdevfs_urb* urb_of(UMockdevIoctlData* data) {
    return reinterpret_cast<usbdevfs_urb*>(data->data);
}

} // namespace

// Looks at the environment only; matching part of the value accepts any directory and other
// preloaded libraries beside it.
bool umockdev_preloaded() {
    const char* preload = std::getenv("LD_PRELOAD");
    return preload && std::strstr(preload, "libumockdev-preload");
}

// The meter is set up from config_ because the parameter has been moved from by then, which
// requires config_ to be declared ahead of meter_. A failure in either umockdev step is thrown as
// std::runtime_error.
MockUsbtmcDevice::MockUsbtmcDevice(UMockdevTestbed* testbed, MockUsbtmcConfig config,
                                   const sim::BenchState& bench)
    : config_(std::move(config)), testbed_(testbed), meter_(config_.meter, bench) {
    char node[32];
    std::snprintf(node, sizeof node, "bus/usb/%03d/%03d", config_.bus, config_.address);
    devnode_ = std::string("/dev/") + node;
    // Bus 1 with address 5 gives the node bus/usb/001/005 and the sysfs name 1-4.
    const std::string name =
        std::to_string(config_.bus) + "-" + std::to_string(config_.address - 1);
    sysfs_path_ = "/sys/devices/usb" + std::to_string(config_.bus) + "/" + name;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", config_.vendor, config_.product);
    // In umockdev's format P is the sysfs path, N the node, E a udev property, A a text attribute
    // and H a binary one in hex. The doubled backslash puts a literal \n in the record, which
    // umockdev turns into the newline that ends an attribute. The fe0301 property has to agree
    // with the interface descriptor.
    const std::string record =
        "P: /devices/usb" + std::to_string(config_.bus) + "/" + name + "\nN: " + node +
        "\nE: SUBSYSTEM=usb\nE: DEVNAME=" + devnode_ +
        "\nE: DEVTYPE=usb_device\nE: ID_USB_INTERFACES=:fe0301:\nA: busnum=" +
        std::to_string(config_.bus) + "\\n\nA: devnum=" + std::to_string(config_.address) +
        "\\n\nA: speed=480\\n\nA: bConfigurationValue=1\\n\nA: dev=189:" +
        std::to_string(config_.address) + "\\n\nA: idVendor=" + std::string(ids, 4) +
        "\\n\nA: idProduct=" + std::string(ids + 5, 4) + "\\n\nA: serial=" + config_.serial +
        "\\n\nH: descriptors=" + hex(descriptors(config_)) + "\n";
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &error))
        throw std::runtime_error(std::string("umockdev record: ") + error->message);
    handler_ = umockdev_ioctl_base_new();
    g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(&MockUsbtmcDevice::handle_ioctl), this);
    // Set before the handler is attached, because ioctls may arrive from then on and handle_ioctl
    // declines them while this is false. The release store pairs with its acquire load, so a
    // thread that sees true also sees the members set up above.
    constructed_.store(true, std::memory_order_release);
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode_.c_str(), handler_, &error))
        throw std::runtime_error(std::string("umockdev ioctl: ") + error->message);
}

// Detaches first so that no new ioctl comes in while the queues are torn down. The URBs still
// queued each hold the reference taken in submit, which is dropped here because nobody will reap
// them.
MockUsbtmcDevice::~MockUsbtmcDevice() {
    umockdev_testbed_detach_ioctl(testbed_, devnode_.c_str(), nullptr);
    std::lock_guard lock(mutex_);
    for (const auto& urb : in_urbs_)
        g_object_unref(urb.data);
    for (const auto& urb : completed_)
        g_object_unref(urb.data);
    g_object_unref(handler_);
}

std::string MockUsbtmcDevice::resource() const {
    char text[96];
    std::snprintf(text, sizeof text, "USB0::0x%04x::0x%04x::%s::INSTR", config_.vendor,
                  config_.product, config_.serial.c_str());
    return text;
}

// Arms a single stall for the next bulk-in URB to be submitted; those already waiting are
// untouched. The endpoint then stays halted until the host clears it.
void MockUsbtmcDevice::stall_next_bulk_in() {
    std::lock_guard lock(mutex_);
    stall_pending_ = true;
}

// Setting the flag makes later submits fail, and URBs that were waiting finish with -ENODEV. They
// can still be reaped, since the reap ioctl reports ENODEV only once completed_ is empty. The
// remove event names the sysfs path, so it goes out before the path is taken away.
void MockUsbtmcDevice::unplug() {
    std::lock_guard lock(mutex_);
    unplugged_ = true;
    while (!in_urbs_.empty()) {
        complete(in_urbs_.front(), -ENODEV, 0);
        in_urbs_.pop_front();
    }
    umockdev_testbed_uevent(testbed_, sysfs_path_.c_str(), "remove");
    umockdev_testbed_remove_device(testbed_, sysfs_path_.c_str());
}

bool MockUsbtmcDevice::kernel_driver_bound() const {
    std::lock_guard lock(mutex_);
    return driver_bound_;
}

bool MockUsbtmcDevice::claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

// A copy made under the lock, so the caller can examine it while further requests are being
// recorded. The codes are in order of arrival and include ones that were stalled.
std::vector<std::uint8_t> MockUsbtmcDevice::class_requests() const {
    std::lock_guard lock(mutex_);
    return class_requests_;
}

std::vector<std::uint8_t> MockUsbtmcDevice::halts_cleared() const {
    std::lock_guard lock(mutex_);
    return halts_cleared_;
}

// Static bridge from the GObject signal to the object given to g_signal_connect. TRUE tells
// umockdev that the ioctl is taken care of, and ioctl keeps that promise by completing the client
// on each path.
int MockUsbtmcDevice::handle_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, void* self) {
    auto* device = static_cast<MockUsbtmcDevice*>(self);
    if (!device->constructed_.load(std::memory_order_acquire))
        return FALSE;
    device->ioctl(client);
    return TRUE;
}

// Records the outcome as the kernel would, 0 or a negative errno, and queues the URB for reaping.
// The reference travels with it. Callers hold mutex_ and take the URB out of in_urbs_ themselves;
// it is passed by value, so erasing the original afterwards does no harm.
void MockUsbtmcDevice::complete(Urb urb, int status, int actual_length) {
    urb_of(urb.data)->status = status;
    urb_of(urb.data)->actual_length = actual_length;
    completed_.push_back(urb);
}

void MockUsbtmcDevice::ioctl(UMockdevIoctlClient* client) {
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const std::size_t size = _IOC_SIZE(request);
    // The size encoded in the request number tells how much of the argument to fetch. Requests
    // without one, such as USBDEVFS_DISCARDURB, leave data null and must read arg instead.
    UMockdevIoctlData* data = size ? umockdev_ioctl_data_resolve(arg, 0, size, nullptr) : nullptr;
    std::lock_guard lock(mutex_);
    int result = 0;
    int error = 0;
    switch (request) {
    // Reaping after a disconnect is announced because completed URBs stay available after unplug.
    case USBDEVFS_GET_CAPABILITIES:
        *reinterpret_cast<std::uint32_t*>(data->data) = USBDEVFS_CAP_ZERO_PACKET |
                                                        USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                                                        USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        break;
    case USBDEVFS_GETDRIVER:
        if (driver_bound_) {
            std::strcpy(reinterpret_cast<usbdevfs_getdriver*>(data->data)->driver, "usbtmc");
        } else {
            result = -1;
            error = ENODATA;
        }
        break;
    case USBDEVFS_IOCTL: {
        // Detaching and reattaching the kernel driver come wrapped in this ioctl, with the real
        // request inside. A reattach while the interface is claimed returns success but leaves the
        // driver unbound.
        const int code = reinterpret_cast<usbdevfs_ioctl*>(data->data)->ioctl_code;
        if (code == static_cast<int>(USBDEVFS_DISCONNECT))
            driver_bound_ = false;
        else if (code == static_cast<int>(USBDEVFS_CONNECT))
            driver_bound_ = !claimed_;
        else
            result = -1, error = ENOTTY;
        break;
    }
    // Claiming needs the kernel driver detached first. Releasing does not bring the driver back;
    // that takes a separate USBDEVFS_CONNECT.
    case USBDEVFS_CLAIMINTERFACE:
        if (driver_bound_) // the kernel's usbtmc driver holds it
            result = -1, error = EBUSY;
        else
            claimed_ = true;
        break;
    case USBDEVFS_RELEASEINTERFACE:
        claimed_ = false;
        break;
    case USBDEVFS_CLEAR_HALT: {
        const auto endpoint = static_cast<std::uint8_t>(*reinterpret_cast<unsigned*>(data->data));
        halts_cleared_.push_back(endpoint);
        if (endpoint == kBulkIn)
            bulk_in_halted_ = false;
        break;
    }
    // Accepted with result 0 and no change of state.
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
        break;
    case USBDEVFS_SUBMITURB:
        result = submit(data, error);
        break;
    case USBDEVFS_DISCARDURB: {
        // Here the argument is the URB's address in the client, so it is compared with
        // client_addr. Bulk-in URBs alone can be found waiting, as the other kinds complete during
        // submit and give EINVAL. A discarded URB still has to be reaped, with -ENOENT as its
        // status.
        const auto address = *reinterpret_cast<unsigned long*>(arg->data);
        const auto it = std::find_if(in_urbs_.begin(), in_urbs_.end(), [&](const Urb& urb) {
            return urb.data->client_addr == address;
        });
        if (it == in_urbs_.end()) {
            result = -1, error = EINVAL;
        } else {
            complete(*it, -ENOENT, 0);
            in_urbs_.erase(it);
        }
        break;
    }
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        // Neither form blocks: an empty queue gives EAGAIN, or ENODEV after unplug.
        if (completed_.empty()) {
            result = -1;
            error = unplugged_ ? ENODEV : EAGAIN;
        } else {
            const Urb urb = completed_.front();
            completed_.pop_front();
            // Hands the client back its own URB; the reference from submit is released only after
            // that.
            umockdev_ioctl_data_set_ptr(data, 0, urb.data);
            g_object_unref(urb.data);
        }
        break;
    default:
        result = -1;
        error = ENOTTY;
    }
    umockdev_ioctl_client_complete(client, result, error);
}

// Runs with mutex_ held. The return value says whether the URB was accepted; a stall is not an
// error here but shows up later in the reaped URB's status.
int MockUsbtmcDevice::submit(UMockdevIoctlData* data, int& error) {
    if (unplugged_) {
        error = ENODEV;
        return -1;
    }
    usbdevfs_urb* urb = urb_of(data);
    UMockdevIoctlData* buffer =
        umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                    static_cast<std::size_t>(urb->buffer_length), nullptr);
    // The extra reference keeps the URB alive after this ioctl has returned, until it is reaped or
    // the device is destroyed.
    Urb entry{static_cast<UMockdevIoctlData*>(g_object_ref(data)), buffer ? buffer->data : nullptr};
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
        control(entry);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kBulkOut) {
        // The order matters: the command is executed, its own URB completes ahead of any bulk-in
        // URB it sets off, then answers are matched with requests and handed out. Both matching
        // steps run after each bulk-out because either a command or a request may be the missing
        // half.
        bulk_out(entry.buffer, static_cast<std::size_t>(urb->buffer_length));
        complete(entry, 0, urb->buffer_length);
        answer_requests();
        deliver();
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == kBulkIn) {
        // A pending stall becomes a lasting halt, so this URB and those after it get -EPIPE until
        // USBDEVFS_CLEAR_HALT names the bulk-in endpoint.
        if (stall_pending_ || bulk_in_halted_) {
            stall_pending_ = false;
            bulk_in_halted_ = true;
            complete(entry, -EPIPE, 0);
        } else {
            in_urbs_.push_back(entry);
            deliver();
        }
    } else {
        // A refused URB is never queued, so its reference has to be dropped here.
        g_object_unref(entry.data);
        error = EINVAL;
        return -1;
    }
    return 0;
}

// The buffer starts with the 8-byte setup packet, and reply data goes behind it. What the device
// does not know is answered by a stall, which reaches the host as -EPIPE.
void MockUsbtmcDevice::control(Urb& urb) {
    const std::uint8_t* setup = urb.buffer;
    const std::uint8_t type = setup[0];
    const std::uint8_t request = setup[1];
    const unsigned value = setup[2] | setup[3] << 8;
    const std::size_t length = setup[6] | setup[7] << 8;
    std::vector<std::uint8_t> reply;
    bool stall = false;
    // The high byte of value is the descriptor type and the low byte its index: 0x0303 asks for
    // string 3, the serial number.
    if (type == 0x80 && request == 6 && (value >> 8) == 3) { // GET_DESCRIPTOR(STRING)
        switch (value & 0xFF) {
        case 0:
            // String 0 lists the supported languages, here 0x0409 for US English.
            reply = {4, 3, 0x09, 0x04};
            break;
        case kStringManufacturer:
            reply = string_descriptor(kManufacturer);
            break;
        case kStringProduct:
            reply = string_descriptor(kProduct);
            break;
        case kStringSerial:
            reply = string_descriptor(config_.serial);
            break;
        default:
            stall = true;
        }
    } else if (type == 0xA1 || type == 0xA2) {
        // 0xA1 addresses the interface and 0xA2 an endpoint. The code is recorded before the
        // switch, so tests also see requests that end in a stall.
        class_requests_.push_back(request);
        constexpr std::uint8_t kSuccess = 1, kFailed = 0x80;
        switch (request) {
        case 1: // INITIATE_ABORT_BULK_OUT
            message_.clear();
            reply = {kSuccess, static_cast<std::uint8_t>(value)};
            break;
        case 2: // CHECK_ABORT_BULK_OUT_STATUS
            reply = {kSuccess, 0, 0, 0, 0, 0, 0, 0};
            break;
        case 3: { // INITIATE_ABORT_BULK_IN: drop the request with that bTag and its answer
            const auto tag = static_cast<std::uint8_t>(value);
            const auto it = std::find_if(requests_.begin(), requests_.end(),
                                         [&](const PendingRequest& r) { return r.tag == tag; });
            // Worked out before anything is erased, as the reply says whether there was something
            // to abort. An answer held in late_answer_ does not count and survives, which is how
            // it can turn up after the abort.
            const bool queued = it != requests_.end() || !in_stream_.empty();
            if (it != requests_.end())
                requests_.erase(it);
            in_stream_.clear();
            reply = {queued ? kSuccess : kFailed, tag};
            break;
        }
        case 4: // CHECK_ABORT_BULK_IN_STATUS
            reply = {kSuccess, 0, 0, 0, 0, 0, 0, 0};
            break;
        case 5: // INITIATE_CLEAR
            // Empties each stage between host and meter, the held late answer included.
            // late_answer_given_ stays set, so a clear does not cause a second late answer.
            requests_.clear();
            in_stream_.clear();
            late_answer_.reset();
            message_.clear();
            output_.clear();
            reply = {kSuccess};
            break;
        case 6: // CHECK_CLEAR_STATUS
            reply = {kSuccess, 0};
            break;
        case 7: // GET_CAPABILITIES: USBTMC 1.00, no pulse, no talk-only or listen-only
            reply.assign(0x18, 0);
            reply[0] = kSuccess;
            reply[2] = 0x00;
            reply[3] = 0x01;
            break;
        default:
            stall = true;
        }
    } else {
        stall = true;
    }
    if (stall) {
        complete(urb, -EPIPE, 0);
        return;
    }
    // The host's length caps the reply: a 6-byte string descriptor asked for with length 2 returns
    // 2 bytes. The count leaves out the setup packet.
    const std::size_t n = std::min(length, reply.size());
    std::copy_n(reply.begin(), n, urb.buffer + 8);
    complete(urb, 0, static_cast<int>(n));
}

// Messages that are too short or whose tag and complement disagree (0x05 needs 0xFA) are dropped
// silently; submit still completes their URB with success. A command may span several messages and
// collects in message_ until one carries the end-of-message bit.
void MockUsbtmcDevice::bulk_out(const std::uint8_t* bytes, std::size_t size) {
    if (size < kHeaderSize || bytes[2] != static_cast<std::uint8_t>(~bytes[1]))
        return;
    const std::uint8_t tag = bytes[1];
    const std::uint32_t transfer_size = get_le32(bytes + 4);
    if (bytes[0] == 1) { // DEV_DEP_MSG_OUT
        // A new command drops an answer nobody asked for (IEEE 488.2 query interrupted).
        if (message_.empty() && (!output_.empty() || !requests_.empty())) {
            // Reached only on the first part of a command, since later parts find message_ filled.
            // The meter hears of the interruption before it handles the new command.
            output_.clear();
            requests_.clear();
            in_stream_.clear();
            meter_.interrupted();
        }
        last_out_tag_ = tag;
        // Leaves out alignment padding and never reads past the buffer: 5 command bytes in a
        // 20-byte transfer give min(5, 8) = 5.
        const std::size_t n = std::min<std::size_t>(transfer_size, size - kHeaderSize);
        message_.append(reinterpret_cast<const char*>(bytes + kHeaderSize), n);
        if (bytes[8] & 1) {
            // A view into message_, which therefore may be cleared only after the meter has
            // handled it.
            std::string_view text = message_;
            if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            if (const auto answer = meter_.handle(text))
                output_ += answer->text;
            message_.clear();
        }
    } else if (bytes[0] == 2) { // REQUEST_DEV_DEP_MSG_IN
        // The held answer goes ahead of anything for the new request, so the host's next read
        // meets the old answer with its old tag.
        if (late_answer_) {
            in_stream_.push_back(std::move(*late_answer_));
            late_answer_.reset();
        }
        requests_.push_back({tag, transfer_size});
    }
}

// Pairs the oldest request with the front of output_ until one runs out. A request takes no more
// than its size: 100 bytes against requests of 60 go out as 60 without the end-of-message bit and
// 40 with it.
void MockUsbtmcDevice::answer_requests() {
    while (!requests_.empty() && !output_.empty()) {
        const PendingRequest request = requests_.front();
        requests_.pop_front();
        const std::size_t n = std::min<std::size_t>(request.size, output_.size());
        const std::string payload = output_.substr(0, n);
        output_.erase(0, n);
        const bool eom = output_.empty();
        const std::uint8_t tag = config_.reply_with_stale_tag ? last_out_tag_ : request.tag;
        InTransfer transfer;
        if (config_.late_answer_size > 0 && !late_answer_given_) {
            // Still measuring when the host gives up: nothing is queued for the abort to drop.
            late_answer_given_ = true;
            std::string padded = payload;
            // Taking the larger size means the answer can be padded but never cut.
            padded.resize(std::max(config_.late_answer_size, padded.size()), 'x');
            put_header(transfer.bytes, request.tag, static_cast<std::uint32_t>(padded.size()),
                       true);
            transfer.bytes.insert(transfer.bytes.end(), padded.begin(), padded.end());
            // Pads with zeros to a multiple of 4, so 12 + 5 = 17 bytes become 20. The size in the
            // header does not include them.
            transfer.bytes.resize((transfer.bytes.size() + 3) / 4 * 4, 0);
            late_answer_ = std::move(transfer);
            continue;
        }
        if (config_.header_in_first_packet_only) {
            // The header announces the full size once and the later pieces are bare payload. For
            // 100 bytes the first piece carries 52 and the second 48. Each piece is a transfer of
            // its own, so a larger URB ends early at its boundary.
            put_header(transfer.bytes, tag, static_cast<std::uint32_t>(n), true);
            std::size_t at = std::min(n, kFirstPacketPiece - kHeaderSize);
            transfer.bytes.insert(transfer.bytes.end(), payload.begin(), payload.begin() + at);
            in_stream_.push_back(std::move(transfer));
            for (; at < n; at += kFirstPacketPiece) {
                InTransfer piece;
                piece.bytes.assign(payload.begin() + at,
                                   payload.begin() + std::min(n, at + kFirstPacketPiece));
                in_stream_.push_back(std::move(piece));
            }
            continue;
        }
        // With transfer_size_zero the header claims no payload although the bytes still follow.
        put_header(transfer.bytes, tag,
                   config_.transfer_size_zero ? 0 : static_cast<std::uint32_t>(n), eom);
        transfer.bytes.insert(transfer.bytes.end(), payload.begin(), payload.end());
        transfer.bytes.resize((transfer.bytes.size() + 3) / 4 * 4, 0);
        in_stream_.push_back(std::move(transfer));
    }
}

// Hands queued bulk-in data to submitted URBs: a URB ends full or at the end of a transfer, and
// a transfer that fills its last URB exactly is ended by a zero-length packet.
void MockUsbtmcDevice::deliver() {
    while (!in_urbs_.empty() && !in_stream_.empty()) {
        Urb urb = in_urbs_.front();
        // The entry was copied first because popping destroys the original.
        in_urbs_.pop_front();
        InTransfer& transfer = in_stream_.front();
        const auto room = static_cast<std::size_t>(urb_of(urb.data)->buffer_length);
        const std::size_t left = transfer.bytes.size() - transfer.sent;
        // A 1024-byte transfer read through 512-byte URBs fills two of them, and a third then
        // completes with 0 bytes to mark the end.
        const std::size_t n = transfer.zero_length_due ? 0 : std::min(room, left);
        std::copy_n(transfer.bytes.begin() + static_cast<long>(transfer.sent), n, urb.buffer);
        transfer.sent += n;
        // A short URB ends the transfer, and popping it invalidates the reference, so nothing
        // below may use transfer.
        if (transfer.zero_length_due || n < room)
            in_stream_.pop_front();
        else if (transfer.sent == transfer.bytes.size())
            transfer.zero_length_due = true;
        complete(urb, 0, static_cast<int>(n));
    }
}
