// Resource strings come from a text field the operator types into: the parser must take any
// bytes without crashing, and what it accepts must be a transport it can open.
#include "platform/visa/resource_string.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace sb::visa;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto address = parse_resource_string(text);
    if (!address)
        return 0;
    switch (address->kind) {
    case TransportKind::Socket:
        if (address->host.empty() || address->port == 0)
            std::abort();
        break;
    case TransportKind::Vxi11:
        if (address->host.empty() || address->device.empty())
            std::abort();
        break;
    case TransportKind::Hislip:
        if (address->host.empty() || address->port == 0 || address->device.rfind("hislip", 0) != 0)
            std::abort();
        break;
    case TransportKind::Serial:
        if (address->serial_port < 1 && address->serial_path.empty())
            std::abort();
        break;
    case TransportKind::Usbtmc:
        // A serial number is printable, never empty when given, and holds no field separator.
        for (const char c : address->usb_serial) {
            if (c <= ' ' || c >= 0x7f || c == ':')
                std::abort();
        }
        if (address->usb_interface < -1 || address->usb_interface > 255)
            std::abort();
        break;
    case TransportKind::InstalledVisa: // the built-in parser never hands these out
        std::abort();
    }
    return 0;
}
