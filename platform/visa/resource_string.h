// Parser for the VISA resource strings the meters are given: picks the transport and its
// address. Case-insensitive keywords, optional board number, optional ::INSTR where VISA
// allows it; IPv6 hosts in brackets, serial ports by number or by device path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sb::visa {

enum class TransportKind { Socket, Vxi11, Hislip, Serial, Usbtmc, InstalledVisa };

struct ResourceAddress {
    TransportKind kind = TransportKind::Socket;
    int board = 0;
    std::string host;             // Socket, Vxi11, Hislip; an IPv6 literal without its brackets
    std::uint16_t port = 0;       // Socket, Hislip (4880 unless given)
    std::string device = "inst0"; // Vxi11 device name; Hislip sub-address ("hislip0")
    int serial_port = 0;          // Serial: ASRL<n>, n >= 1; 0 when given by path
    std::string serial_path;      // Serial: ASRL/dev/ttyUSB0, an absolute device path
    std::uint16_t usb_vendor = 0; // Usbtmc: USB[n]::vendor::product[::serial[::interface]]
    std::uint16_t usb_product = 0;
    std::string usb_serial;             // empty: the one device with these ids
    int usb_interface = -1;             // -1: the first USBTMC interface
    std::string resource;               // InstalledVisa: the text, as the library is given it
    std::vector<std::string> libraries; // InstalledVisa: the libraries tried, in order
};

// The host field of a TCPIP resource: a name, a dotted address or a bracketed IPv6 literal
// ("[fe80::1%eth0]"), returned as getaddrinfo takes it.
std::optional<std::string> parse_host_field(std::string_view field);

// nullopt for anything that is not one of the supported forms.
std::optional<ResourceAddress> parse_resource_string(std::string_view text);

// Forms the parser reads that no built-in transport serves, for an installed VISA library: an
// interface only such a library reaches (GPIB0::22::INSTR, GPIB-VXI, VXI, PXI) and USB RAW.
enum class LibraryOnlyForm { None, Interface, UsbRaw };
LibraryOnlyForm library_only_form(std::string_view text);

} // namespace sb::visa
