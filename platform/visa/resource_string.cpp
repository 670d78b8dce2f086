/*
 * Turns a resource string into a ResourceAddress, or into nullopt when a field is out of form. The
 * text is cut at "::", the first field gives the interface and board number, and one parser per
 * interface checks the remaining fields and fills in the address. library_only_form reuses the
 * same splitting and keyword table to recognise strings that parse_resource_string refuses but an
 * installed library may take. Fields are views into the caller's text, which must outlive the
 * parse, while the finished address owns its copies. Checks concern form alone: no host is looked
 * up and no device is opened.
 */
#include "platform/visa/resource_string.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <charconv>
#include <net/if.h>
#include <utility>
#include <vector>

namespace sb::visa {

namespace {

// The highest values accepted, themselves included. kMaxBoard also bounds the number after
// "hislip".
constexpr int kMaxBoard = 999;
constexpr int kMaxSerialPort = 256;
constexpr std::size_t kMaxUsbSerial = 126;
constexpr std::uint16_t kHislipPort = 4880;
constexpr std::string_view kHislipPrefix = "hislip";

// The size test comes first because std::equal would otherwise read past the end of a shorter b.
// The casts are needed since tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && iequals(text.substr(0, prefix.size()), prefix);
}

// Decimal digits only, no sign, no leading space.
std::optional<long> parse_number(std::string_view digits, long max) {
    // Nine digits reach at most 999999999, which fits even a 32-bit long, so the conversion cannot
    // overflow. Leading zeros count as digits: "007" is 7, but ten characters are refused whatever
    // their value.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size() || value > max)
        return std::nullopt;
    return value;
}

// Fields are separated by "::", except inside a bracketed IPv6 literal.
std::vector<std::string_view> split_fields(std::string_view text) {
    // There is at least one field, even for empty text, so callers may use front() and back()
    // freely. "TCPIP::[fe80::1]::INSTR" gives "TCPIP", "[fe80::1]" and "INSTR".
    std::vector<std::string_view> fields;
    for (;;) {
        std::size_t from = 0;
        // text begins at the current field, so a bracket counts only as its first character.
        // Without a closing bracket the search starts at 0, the literal is cut at its own colons,
        // and parse_host_field refuses the piece.
        if (!text.empty() && text.front() == '[') {
            const auto close = text.find(']');
            if (close != std::string_view::npos)
                from = close + 1;
        }
        const auto pos = text.find("::", from);
        if (pos == std::string_view::npos) {
            fields.push_back(text);
            return fields;
        }
        fields.push_back(text.substr(0, pos));
        text.remove_prefix(pos + 2);
    }
}

bool valid_host_name(std::string_view host) {
    // 253 characters is the longest a DNS name can be in text form. Dotted addresses pass through
    // here as names, and their numbers are not range-checked.
    if (host.empty() || host.size() > 253)
        return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_';
    });
}

// An interface name or number after the '%' of a link-local address.
bool valid_zone(std::string_view zone) {
    // IF_NAMESIZE includes the terminating null, so a name must be shorter than it: at most 15
    // characters on Linux, where it is 16.
    return !zone.empty() && zone.size() < IF_NAMESIZE &&
           std::all_of(zone.begin(), zone.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ||
                      c == '_';
           });
}

bool valid_ipv6_literal(std::string_view text) {
    // inet_pton does not accept a zone, so the part from '%' on is cut off and checked by itself.
    // Without a '%', substr takes the whole text.
    const auto percent = text.find('%');
    const std::string address(text.substr(0, percent));
    // "fe80::1%" fails here, because a '%' must be followed by a zone.
    if (percent != std::string_view::npos && !valid_zone(text.substr(percent + 1)))
        return false;
    in6_addr parsed{};
    return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

// An absolute path of printable characters, no spaces: /dev/ttyUSB0, /dev/serial/by-id/...
bool valid_device_path(std::string_view path) {
    // A lone "/" is too short to name a device. Whether the path exists is not checked.
    return path.size() > 1 && path.front() == '/' &&
           std::all_of(path.begin(), path.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

bool valid_device_name(std::string_view name) {
    if (name.empty() || name.size() > 64)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        // The comma lets through VXI-11 names of devices behind a gateway, such as "gpib0,2".
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ',' || c == '.';
    });
}

// hislip<n>[,<port>]: the sub-address goes to the server (in lower case, as servers compare it),
// the port to connect().
bool parse_hislip(std::string_view name, ResourceAddress& address) {
    // The caller has already matched the prefix, in any case, so the substr below starts within
    // the name. For "HiSLIP0,5000" the comma is at 7 and the prefix is 6 long, which leaves "0";
    // without a comma the length is huge and substr takes all the rest.
    const auto comma = name.find(',');
    const auto number = name.substr(kHislipPrefix.size(), comma - kHislipPrefix.size());
    if (!parse_number(number, kMaxBoard))
        return false;
    address.port = kHislipPort;
    if (comma != std::string_view::npos) {
        const auto port = parse_number(name.substr(comma + 1), 65535);
        if (!port || *port == 0)
            return false;
        address.port = static_cast<std::uint16_t>(*port);
    }
    address.kind = TransportKind::Hislip;
    address.device = std::string(kHislipPrefix) + std::string(number);
    return true;
}

// The last field decides the form: SOCKET is a raw port, anything else is VXI-11 or HiSLIP. The
// host is checked first, as both need it.
std::optional<ResourceAddress> parse_tcpip(const std::vector<std::string_view>& fields, int board) {
    ResourceAddress address;
    address.board = board;
    if (fields.size() < 2)
        return std::nullopt;
    auto host = parse_host_field(fields[1]);
    if (!host)
        return std::nullopt;
    address.host = std::move(*host);
    const std::string_view last = fields.back();
    if (iequals(last, "SOCKET")) {
        // The port cannot be left out: the fields are exactly TCPIP, host, port and SOCKET.
        if (fields.size() != 4)
            return std::nullopt;
        const auto port = parse_number(fields[2], 65535);
        if (!port || *port == 0)
            return std::nullopt;
        address.kind = TransportKind::Socket;
        address.port = static_cast<std::uint16_t>(*port);
        return address;
    }
    // VXI-11 is assumed until parse_hislip replaces it. With no device field, the address keeps
    // its default "inst0".
    address.kind = TransportKind::Vxi11;
    std::size_t count = fields.size();
    // INSTR is a suffix only after a host, so in "TCPIP::INSTR" it stays the host name.
    if (count > 2 && iequals(last, "INSTR"))
        --count;
    // Tested before the general device name, which "hislip0" would also satisfy. A bad number or
    // port after the prefix is refused and not retried as a VXI-11 name.
    if (count == 3 && istarts_with(fields[2], kHislipPrefix)) {
        if (!parse_hislip(fields[2], address))
            return std::nullopt;
    } else if (count == 3) {
        if (!valid_device_name(fields[2]))
            return std::nullopt;
        address.device = std::string(fields[2]);
    } else if (count != 2) {
        return std::nullopt;
    }
    return address;
}

// Decimal or 0x-prefixed hexadecimal, as USB ids are written.
std::optional<long> parse_id(std::string_view text, long max) {
    // The prefix decides the base: "1234" is decimal 1234, while "0x1234" is 4660.
    if (!istarts_with(text, "0x"))
        return parse_number(text, max);
    text.remove_prefix(2);
    // Each character is checked beforehand and eight hex digits fit a 64-bit long, so the result
    // of from_chars there needs no test.
    if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c));
        }))
        return std::nullopt;
    long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (value > max)
        return std::nullopt;
    return value;
}

bool valid_usb_serial(std::string_view serial) {
    if (serial.empty() || serial.size() > kMaxUsbSerial)
        return false;
    // split_fields cuts at pairs of colons, so a single ':' could still be inside the field; it is
    // refused here.
    return std::all_of(serial.begin(), serial.end(),
                       [](char c) { return c > ' ' && c < 0x7f && c != ':'; });
}

// USB[n]::vendor::product[::serial[::interface]][::INSTR], or its RAW form, which takes the
// same fields with the serial number required.
std::optional<ResourceAddress> parse_usb(const std::vector<std::string_view>& fields, int board,
                                         bool& raw) {
    std::size_t count = fields.size();
    // Set before any field is checked and left set when parsing fails, so a caller must look at
    // the result as well as at raw.
    raw = iequals(fields.back(), "RAW");
    // From here count covers the fields without the closing keyword, the interface included. With
    // three fields INSTR is not stripped: it stands where the product id belongs and fails there.
    if (raw || (count > 3 && iequals(fields.back(), "INSTR")))
        --count;
    // Four fields are the interface, vendor, product and serial number, so a RAW form without a
    // serial stops here.
    if (raw && count < 4)
        return std::nullopt;
    if (count < 3 || count > 5)
        return std::nullopt;
    const auto vendor = parse_id(fields[1], 0xFFFF);
    const auto product = parse_id(fields[2], 0xFFFF);
    if (!vendor || !product)
        return std::nullopt;
    ResourceAddress address;
    address.kind = TransportKind::Usbtmc;
    address.board = board;
    address.usb_vendor = static_cast<std::uint16_t>(*vendor);
    address.usb_product = static_cast<std::uint16_t>(*product);
    if (count >= 4) {
        if (!valid_usb_serial(fields[3]))
            return std::nullopt;
        address.usb_serial = std::string(fields[3]);
    }
    if (count == 5) {
        const auto interface_number = parse_number(fields[4], 255);
        if (!interface_number)
            return std::nullopt;
        address.usb_interface = static_cast<int>(*interface_number);
    }
    return address;
}

// LibraryOnly gathers the keywords that no built-in transport handles.
enum class Interface { Tcpip, Usb, LibraryOnly };

struct InterfaceBoard {
    Interface interface;
    int number;
};

// The interface keywords with a board number after them; GPIB-VXI before GPIB, which it starts
// with.
constexpr std::pair<std::string_view, Interface> kInterfaces[] = {
    {"TCPIP", Interface::Tcpip},          {"USB", Interface::Usb},
    {"GPIB-VXI", Interface::LibraryOnly}, {"GPIB", Interface::LibraryOnly},
    {"VXI", Interface::LibraryOnly},      {"PXI", Interface::LibraryOnly},
};

// TCPIP0, usb, GPIB1: the keyword and the board number (0 when left out).
std::optional<InterfaceBoard> parse_interface(std::string_view head) {
    // The first keyword that matches settles it, with no later one tried. Matched as GPIB,
    // "GPIB-VXI0" would leave "-VXI0", which is no number, and be refused.
    for (const auto& [keyword, interface] : kInterfaces) {
        if (!istarts_with(head, keyword))
            continue;
        const std::string_view digits = head.substr(keyword.size());
        // "USB" gives board 0 and "USB12" gives 12, while "USBX" and "USB1000" are refused.
        const auto number = digits.empty() ? 0L : parse_number(digits, kMaxBoard);
        if (!number)
            return std::nullopt;
        return InterfaceBoard{interface, static_cast<int>(*number)};
    }
    return std::nullopt;
}

std::optional<ResourceAddress> parse_asrl(const std::vector<std::string_view>& fields) {
    if (fields.size() > 2 || (fields.size() == 2 && !iequals(fields[1], "INSTR")))
        return std::nullopt;
    ResourceAddress address;
    address.kind = TransportKind::Serial;
    // The caller has matched "ASRL", so four characters can be skipped. What remains is a port
    // number, or a path when it begins with '/'.
    const std::string_view board = fields.front().substr(4);
    if (!board.empty() && board.front() == '/') {
        if (!valid_device_path(board))
            return std::nullopt;
        address.serial_path = std::string(board);
        return address;
    }
    // Unlike a board number, this one is required and starts at 1: "ASRL" and "ASRL0" are both
    // refused, "ASRL256" is the last accepted.
    const auto number = parse_number(board, kMaxSerialPort);
    if (!number || *number < 1)
        return std::nullopt;
    address.serial_port = static_cast<int>(*number);
    address.board = address.serial_port;
    return address;
}

} // namespace

std::optional<std::string> parse_host_field(std::string_view field) {
    if (!field.empty() && field.front() == '[') {
        // "[]" is refused by its length, and a lone "[" never reaches the substr below, whose
        // length would wrap.
        if (field.size() < 3 || field.back() != ']')
            return std::nullopt;
        const std::string_view inner = field.substr(1, field.size() - 2);
        if (!valid_ipv6_literal(inner))
            return std::nullopt;
        return std::string(inner);
    }
    if (!valid_host_name(field))
        return std::nullopt;
    return std::string(field);
}

std::optional<ResourceAddress> parse_resource_string(std::string_view text) {
    const auto fields = split_fields(text);
    const std::string_view head = fields.front();
    // Handled before parse_interface, since a device path may follow the keyword where that
    // function accepts nothing but digits.
    if (istarts_with(head, "ASRL"))
        return parse_asrl(fields);
    const auto board = parse_interface(head);
    if (!board)
        return std::nullopt;
    switch (board->interface) {
    case Interface::Tcpip:
        return parse_tcpip(fields, board->number);
    case Interface::Usb: {
        bool raw = false;
        // parse_usb fills raw, so its result is stored before raw is tested.
        auto address = parse_usb(fields, board->number, raw);
        // USB-RAW sessions speak no USBTMC.
        return raw ? std::nullopt : address;
    }
    case Interface::LibraryOnly:
        break;
    }
    return std::nullopt;
}

// For the library-only interfaces one further field of whatever content is enough, and judging it
// is left to the library: "GPIB0" alone is None, "GPIB0::22::INSTR" is Interface.
LibraryOnlyForm library_only_form(std::string_view text) {
    const auto fields = split_fields(text);
    const auto board = parse_interface(fields.front());
    if (!board || fields.size() < 2)
        return LibraryOnlyForm::None;
    if (board->interface == Interface::LibraryOnly)
        return LibraryOnlyForm::Interface;
    bool raw = false;
    // The order matters: parse_usb sets raw, which && then reads. A malformed RAW string has raw
    // set but no address, and so ends as None.
    if (board->interface == Interface::Usb && parse_usb(fields, board->number, raw) && raw)
        return LibraryOnlyForm::UsbRaw;
    return LibraryOnlyForm::None;
}

} // namespace sb::visa
