// The simulated meter as a USBTMC instrument inside a umockdev testbed: sysfs entries that
// libusb enumerates and a usbdevfs node whose ioctls (URBs, claims, the kernel driver) this
// class answers, with the SCPI meter model behind the bulk endpoints. The process must run with
// libumockdev-preload in LD_PRELOAD. Not emulated: isochronous and interrupt transfers, USB488
// requests, several configurations.
#pragma once

#include "sim/bench_state.h"
#include "sim/meter_scpi.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

struct MockUsbtmcConfig {
    std::uint16_t vendor = 0x0957;
    std::uint16_t product = 0x0607;
    std::string serial = "SB000001";
    int bus = 1;
    int address = 2; // also names the sysfs device 1-<address-1>
    std::size_t max_packet = 512;
    sim::MeterConfig meter;
    // Faults of real devices, paired in the tests with the vendor:product of the quirk table.
    bool header_in_first_packet_only = false; // 64-byte pieces, one header, EOM always set
    bool transfer_size_zero = false;
    bool reply_with_stale_tag = false; // replies carry the bTag of the last command
    // Nonzero: the first answer comes late, after its request was given up, ahead of the
    // answer to the next request, and padded to this many bytes (its TransferSize too).
    std::size_t late_answer_size = 0;
};

class MockUsbtmcDevice {
  public:
    MockUsbtmcDevice(UMockdevTestbed* testbed, MockUsbtmcConfig config,
                     const sim::BenchState& bench);
    ~MockUsbtmcDevice();
    MockUsbtmcDevice(const MockUsbtmcDevice&) = delete;
    MockUsbtmcDevice& operator=(const MockUsbtmcDevice&) = delete;

    // The next bulk-in URB ends in a stall, and so does every one after until the halt is
    // cleared.
    void stall_next_bulk_in();
    // Pending URBs end with ENODEV, later ones are refused, the sysfs entry goes.
    void unplug();

    bool kernel_driver_bound() const;
    bool claimed() const;
    // bRequest of every USBTMC class request, in order.
    std::vector<std::uint8_t> class_requests() const;
    std::vector<std::uint8_t> halts_cleared() const;
    std::string resource() const;

  private:
    struct Urb {
        UMockdevIoctlData* data; // our reference to the client's struct usbdevfs_urb
        std::uint8_t* buffer;
    };
    struct InTransfer {
        std::vector<std::uint8_t> bytes;
        std::size_t sent = 0;
        bool zero_length_due = false;
    };
    struct PendingRequest {
        std::uint8_t tag;
        std::uint32_t size;
    };

    static int handle_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    void ioctl(UMockdevIoctlClient* client);
    int submit(UMockdevIoctlData* arg, int& error);
    void control(Urb& urb);
    void bulk_out(const std::uint8_t* bytes, std::size_t size);
    void answer_requests();
    void deliver();
    void complete(Urb urb, int status, int actual_length);

    const MockUsbtmcConfig config_;
    UMockdevTestbed* testbed_;
    UMockdevIoctlBase* handler_ = nullptr;
    std::string sysfs_path_;
    std::string devnode_;
    sim::MeterModel meter_;

    // Set once the object is complete: umockdev's thread reaches ioctl() only through the socket
    // it accepts later, an order that ThreadSanitizer cannot see through GLib.
    std::atomic<bool> constructed_{false};
    mutable std::mutex mutex_;  // guards every member below: umockdev's thread and the test's
    std::deque<Urb> in_urbs_;   // submitted bulk-in URBs waiting for data
    std::deque<Urb> completed_; // waiting to be reaped
    std::deque<InTransfer> in_stream_;
    std::deque<PendingRequest> requests_;
    std::string message_; // DEV_DEP_MSG_OUT payload up to EOM
    std::string output_;  // the meter's answer, not yet asked for
    std::uint8_t last_out_tag_ = 0;
    std::optional<InTransfer> late_answer_; // held back until the next request
    bool late_answer_given_ = false;
    bool driver_bound_ = true;
    bool claimed_ = false;
    bool stall_pending_ = false;
    bool bulk_in_halted_ = false;
    bool unplugged_ = false;
    std::vector<std::uint8_t> class_requests_;
    std::vector<std::uint8_t> halts_cleared_;
};

// True when libumockdev-preload is loaded into this process.
bool umockdev_preloaded();
