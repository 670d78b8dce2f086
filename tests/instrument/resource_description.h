// One line per parsed resource string, the same for the table test and for the comparison with
// pyvisa's parser: "SOCKET host port", "VXI11 host device", "HISLIP host port sub-address",
// "USB vendor product serial interface" (decimal, -1 for none) or "ASRL n" / "ASRL /path".
#pragma once

#include "platform/visa/resource_string.h"

#include <string>

inline std::string describe(const std::optional<sb::visa::ResourceAddress>& address) {
    if (!address)
        return "invalid";
    switch (address->kind) {
    case sb::visa::TransportKind::Socket:
        return "SOCKET " + address->host + " " + std::to_string(address->port);
    case sb::visa::TransportKind::Vxi11:
        return "VXI11 " + address->host + " " + address->device;
    case sb::visa::TransportKind::Hislip:
        return "HISLIP " + address->host + " " + std::to_string(address->port) + " " +
               address->device;
    case sb::visa::TransportKind::Usbtmc:
        return "USB " + std::to_string(address->usb_vendor) + " " +
               std::to_string(address->usb_product) + " " + address->usb_serial + " " +
               std::to_string(address->usb_interface);
    case sb::visa::TransportKind::Serial:
        return "ASRL " + (address->serial_path.empty() ? std::to_string(address->serial_port)
                                                       : address->serial_path);
    case sb::visa::TransportKind::InstalledVisa:
        return "VISA " + address->resource;
    }
    return "unknown";
}
