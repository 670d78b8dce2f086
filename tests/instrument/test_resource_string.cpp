/*
 * Checks how resource strings are turned into addresses, with tables of texts and expected
 * results. Accepted TCP/IP and serial forms are compared field by field, but only in the fields
 * their transport uses, and USB forms have a table of their own. IPv6 hosts and serial device
 * paths are compared through the one-line text that describe() makes of the parsed address. The
 * last table holds texts for which the parser must return no address. Nothing is opened, so no
 * device or network is needed.
 */
#include "platform/visa/resource_string.h"

#include "resource_description.h"

#include <gtest/gtest.h>

using namespace sb::visa;

namespace {

// A row fills all the fields, but the test compares only those that mean something for its kind.
// The zeros and empty strings elsewhere are fillers.
struct ValidCase {
    const char* text;
    TransportKind kind;
    const char* host;
    // Compared for Socket and Hislip only. A VXI-11 row carries 0 here, and that value is not
    // checked.
    int port;
    // Not compared for Socket. For HiSLIP it is the sub-address in lower case and without the
    // port: HiSLIP12,5100 gives hislip12 here and 5100 in port.
    const char* device;
    // The number after ASRL, compared for Serial rows only.
    int serial_port;
};

void PrintTo(const ValidCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class ValidResource : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidResource, ParsesToItsTransport) {
    const auto& c = GetParam();
    const auto address = parse_resource_string(c.text);
    // Has to be an ASSERT, since the lines below dereference the address.
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->kind, c.kind);
    if (c.kind == TransportKind::Serial) {
        EXPECT_EQ(address->serial_port, c.serial_port);
        // A serial address has no host, port or device name to compare, so the row is done.
        return;
    }
    EXPECT_EQ(address->host, c.host);
    if (c.kind == TransportKind::Socket || c.kind == TransportKind::Hislip) {
        EXPECT_EQ(address->port, c.port);
    }
    if (c.kind != TransportKind::Socket) {
        EXPECT_EQ(address->device, c.device);
    }
}

// Board numbers and letter case in the keywords make no difference to the result. A missing INSTR
// means INSTR, a missing device name means inst0, and a hislip name without a port means 4880.
// Ports 1 and 65535 are the two ends of the accepted range.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValidResource,
    testing::Values(
        ValidCase{"TCPIP::127.0.0.1::5025::SOCKET", TransportKind::Socket, "127.0.0.1", 5025, "",
                  0},
        ValidCase{"TCPIP0::localhost::5026::SOCKET", TransportKind::Socket, "localhost", 5026, "",
                  0},
        ValidCase{"tcpip3::meter-1.lab::1::socket", TransportKind::Socket, "meter-1.lab", 1, "", 0},
        ValidCase{"TCPIP::127.0.0.1::65535::SOCKET", TransportKind::Socket, "127.0.0.1", 65535, "",
                  0},
        ValidCase{"TCPIP::127.0.0.1::INSTR", TransportKind::Vxi11, "127.0.0.1", 0, "inst0", 0},
        ValidCase{"TCPIP::127.0.0.1", TransportKind::Vxi11, "127.0.0.1", 0, "inst0", 0},
        ValidCase{"TCPIP0::10.0.0.2::inst1::INSTR", TransportKind::Vxi11, "10.0.0.2", 0, "inst1",
                  0},
        ValidCase{"TCPIP::host::gpib0,5", TransportKind::Vxi11, "host", 0, "gpib0,5", 0},
        // hislip device names go to HiSLIP, not to VXI-11; the sub-address without its port.
        ValidCase{"TCPIP::10.0.0.2::hislip0::INSTR", TransportKind::Hislip, "10.0.0.2", 4880,
                  "hislip0", 0},
        ValidCase{"TCPIP0::meter::HiSLIP12,5100::INSTR", TransportKind::Hislip, "meter", 5100,
                  "hislip12", 0},
        ValidCase{"tcpip::127.0.0.1::hislip1", TransportKind::Hislip, "127.0.0.1", 4880, "hislip1",
                  0},
        ValidCase{"ASRL1::INSTR", TransportKind::Serial, "", 0, "", 1},
        ValidCase{"asrl12", TransportKind::Serial, "", 0, "", 12}));

// Expected parts of a USB resource. Unlike the table above, each field is compared in each row.
struct UsbCase {
    const char* text;
    // The number right after USB; it is 0 when the text has none.
    int board;
    // Ids may be written in either base: 2391 is 0x0957 and 1543 is 0x0607, so the hex row and the
    // decimal row expect the same device.
    std::uint16_t vendor;
    std::uint16_t product;
    // Empty when the resource names no serial number. Letter case and the signs - _ . are kept.
    const char* serial;
    // -1 stands for an interface that the text does not give, which has to stay distinct from an
    // explicit 0.
    int interface_number;
};

class UsbResource : public testing::TestWithParam<UsbCase> {};

TEST_P(UsbResource, ParsesToUsbtmc) {
    const auto& c = GetParam();
    const auto address = parse_resource_string(c.text);
    ASSERT_TRUE(address) << c.text;
    EXPECT_EQ(address->kind, TransportKind::Usbtmc);
    EXPECT_EQ(address->board, c.board);
    EXPECT_EQ(address->usb_vendor, c.vendor);
    EXPECT_EQ(address->usb_product, c.product);
    EXPECT_EQ(address->usb_serial, c.serial);
    EXPECT_EQ(address->usb_interface, c.interface_number);
}

// Ids in hex or decimal; no serial means "the one device with these ids"; no interface means
// the first USBTMC interface.
INSTANTIATE_TEST_SUITE_P(
    Forms, UsbResource,
    testing::Values(
        UsbCase{"USB0::0x0957::0x0607::MY12345678::INSTR", 0, 0x0957, 0x0607, "MY12345678", -1},
        UsbCase{"USB::2391::1543::MY1::INSTR", 0, 0x0957, 0x0607, "MY1", -1},
        UsbCase{"usb1::0X1AB1::0x04b0::DS2A1::0::instr", 1, 0x1ab1, 0x04b0, "DS2A1", 0},
        UsbCase{"USB0::0x0957::0x0607::SER-1_2.3::2", 0, 0x0957, 0x0607, "SER-1_2.3", 2},
        UsbCase{"USB0::0x0957::0x0607::INSTR", 0, 0x0957, 0x0607, "", -1},
        UsbCase{"USB::0xFFFF::0::X", 0, 0xffff, 0, "X", -1}));

// IPv6 hosts and serial device paths, checked through describe() (also what the comparison with
// pyvisa's parser reads).
struct DescribedCase {
    const char* text;
    // The transport's name, then the fields that matter to it, parted by spaces. The host appears
    // without its brackets, so [::1] with port 5025 becomes SOCKET ::1 5025.
    const char* expected;
};

void PrintTo(const DescribedCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class DescribedResource : public testing::TestWithParam<DescribedCase> {};

TEST_P(DescribedResource, ParsesToItsTransport) {
    const auto& c = GetParam();
    EXPECT_EQ(describe(parse_resource_string(c.text)), c.expected) << c.text;
}

// The colons of an IPv6 address would look like separators without the brackets. A zone such as
// %eth0 stays part of the host, and the defaults inst0 and 4880 apply as they do for other hosts.
INSTANTIATE_TEST_SUITE_P(
    HostsAndPaths, DescribedResource,
    testing::Values(
        // IPv6 literals keep their colons inside the brackets.
        DescribedCase{"TCPIP0::[::1]::5025::SOCKET", "SOCKET ::1 5025"},
        DescribedCase{"TCPIP0::[fe80::1]::inst0::INSTR", "VXI11 fe80::1 inst0"},
        DescribedCase{"TCPIP::[fe80::1%eth0]::INSTR", "VXI11 fe80::1%eth0 inst0"},
        DescribedCase{"TCPIP::[2001:db8::5]", "VXI11 2001:db8::5 inst0"},
        DescribedCase{"TCPIP::[::ffff:10.0.0.1]::80::SOCKET", "SOCKET ::ffff:10.0.0.1 80"},
        DescribedCase{"TCPIP0::[fe80::1]::hislip0::INSTR", "HISLIP fe80::1 4880 hislip0"},
        DescribedCase{"TCPIP::[::1]::hislip2,5000", "HISLIP ::1 5000 hislip2"},
        // A device path keeps its case; the keyword does not matter.
        DescribedCase{"ASRL/dev/ttyUSB0::INSTR", "ASRL /dev/ttyUSB0"},
        DescribedCase{"asrl/dev/ttyACM1::instr", "ASRL /dev/ttyACM1"},
        DescribedCase{"ASRL/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0",
                      "ASRL /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"}));

// The texts are passed as plain strings, since the one expected outcome is the same for all of
// them.
class InvalidResource : public testing::TestWithParam<const char*> {};

// Refusal is an empty result, not an exception, so a caller has to test the address before using
// it.
TEST_P(InvalidResource, IsRefused) {
    EXPECT_FALSE(parse_resource_string(GetParam()));
}

// Many rows sit just past a limit: ports 0 and 65536, the id 0x10000, which no longer fits 16
// bits, and interface 256. Others have one part too many or an empty part between separators. GPIB
// and USB RAW are refused as well, because this parser knows only the built-in transports; handing
// such names to an installed library is decided elsewhere.
INSTANTIATE_TEST_SUITE_P(
    Forms, InvalidResource,
    testing::Values("", "::", "TCPIP", "TCPIP::", "TCPIP::::5025::SOCKET", "TCPIP::host::0::SOCKET",
                    "TCPIP::host::65536::SOCKET", "TCPIP::host::-1::SOCKET",
                    "TCPIP::host::50x::SOCKET", "TCPIP::host::SOCKET", "TCPIP::host::1::2::SOCKET",
                    "TCPIPx::host::INSTR", "TCPIP::host::inst0::INSTR::x", "TCPIP::ho st::INSTR",
                    "TCPIP::host::::INSTR", "GPIB0::5::INSTR", "USB0::1::2::3::RAW", "ASRL",
                    "ASRL0::INSTR", "ASRL1::SOCKET", "ASRL-1", "USB::0x0957::INSTR",
                    "USB::0x10000::1::S::INSTR", "USB::0x::1::S",
                    "USB::0x0957::0x0607::S::256::INSTR", "USB::1::2::S::0::x::INSTR",
                    "USB::1::2::S N", "USBx::1::2::S", "USB::-1::2::S", "USB::1::2::::INSTR",
                    "USB::1::2::S::RAW", "ASRL1::INSTR::x", "garbage", "TCPIP::host:5025",
                    "TCPIP::host::hislip::INSTR", "TCPIP::host::hislipA::INSTR",
                    "TCPIP::host::hislip0,::INSTR", "TCPIP::host::hislip0,0::INSTR",
                    "TCPIP::host::hislip0,65536::INSTR", "TCPIP::host::hislip0,4880,1::INSTR",
                    // Brackets hold an IPv6 address and nothing else.
                    "TCPIP::[::1::5025::SOCKET", "TCPIP::[]::5025::SOCKET",
                    "TCPIP::[::1]x::5025::SOCKET", "TCPIP::[10.0.0.1]::INSTR",
                    "TCPIP::[host]::INSTR", "TCPIP::[fe80::1%]::INSTR",
                    "TCPIP::[fe80::1%a b]::INSTR", "TCPIP::[::1]]::INSTR", "TCPIP::::1::INSTR",
                    "TCPIP::[1:2:3:4:5:6:7:8:9]::INSTR",
                    // A device path is absolute and has no spaces or control characters.
                    "ASRL/", "ASRLdev/ttyUSB0", "ASRL/dev/tty USB0", "ASRL/dev/tty\tS0",
                    "ASRL/dev/ttyUSB0::SOCKET", "ASRLCOM1::INSTR"));

} // namespace
