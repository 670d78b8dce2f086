// Finding instruments: the sysfs readers over made-up trees, the merge of what the LAN helper
// reports, and the helper's time bound.
#include "platform/visa/discovery.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using namespace sb::visa;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A temporary directory that stands for / or /sys.
class Tree {
  public:
    Tree() {
        // mkdtemp fills in the six X in place, so the pattern has to be a writable string of its
        // own. Each Tree gets a fresh directory, and tests running side by side don't meet.
        std::string pattern = (fs::temp_directory_path() / "sourcebench-tree-XXXXXX").string();
        root_ = ::mkdtemp(pattern.data());
    }
    ~Tree() {
        // The error_code form keeps a failed removal from throwing out of a destructor. remove_all
        // deletes symbolic links themselves and does not follow them, so nothing outside the tree
        // is touched.
        std::error_code error;
        fs::remove_all(root_, error);
    }
    const fs::path& root() const { return root_; }
    void file(const std::string& path, const std::string& text) {
        fs::create_directories((root_ / path).parent_path());
        // The line feed imitates sysfs attributes, which end in one; the expected texts have none,
        // so the readers must strip it. The temporary stream closes at the end of the statement,
        // so the text is on disk before a finder looks.
        std::ofstream(root_ / path) << text << '\n';
    }
    void dir(const std::string& path) { fs::create_directories(root_ / path); }
    // The target is stored as written and resolved from the directory that holds the link, not
    // from root_. For sys/class/tty/ttyS0/device, "../../../" climbs from ttyS0 to sys. The target
    // need not exist when the link is made.
    void link(const std::string& path, const std::string& target) {
        fs::create_directories((root_ / path).parent_path());
        fs::create_directory_symlink(target, root_ / path);
    }

  private:
    fs::path root_;
};

struct Expected {
    std::string resource;
    std::string description;
    // 0 means the instrument is expected to carry no port number, so entries that leave it out
    // still check for that.
    int serial_port = 0;
};

// Compares position by position, so the order a finder returns is part of what is tested.
void expect_found(const std::vector<FoundInstrument>& found,
                  const std::vector<Expected>& expected) {
    // A failed ASSERT returns from this helper only and the calling test runs on. A test that
    // indexes the list afterwards has to check the size again itself.
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        EXPECT_EQ(found[i].resource, expected[i].resource) << i;
        EXPECT_EQ(found[i].description, expected[i].description) << i;
        EXPECT_EQ(found[i].serial_port, expected[i].serial_port) << i;
    }
}

void usb_device(Tree& tree, const std::string& name, const std::string& vendor,
                const std::string& product, const std::string& serial,
                const std::string& maker = "", const std::string& model = "") {
    const std::string at = "bus/usb/devices/" + name;
    tree.file(at + "/idVendor", vendor);
    tree.file(at + "/idProduct", product);
    // An empty argument leaves the attribute file out altogether, which is how these tests model a
    // device that does not report that string.
    if (!serial.empty())
        tree.file(at + "/serial", serial);
    if (!maker.empty())
        tree.file(at + "/manufacturer", maker);
    if (!model.empty())
        tree.file(at + "/product", model);
}

// An interface is a directory beside its device, tied to it only by name: "1-4:1.1" belongs to
// "1-4". The values are hexadecimal text without a prefix, as in sysfs.
void usb_interface(Tree& tree, const std::string& name, const std::string& klass,
                   const std::string& subclass, const std::string& number) {
    const std::string at = "bus/usb/devices/" + name;
    tree.file(at + "/bInterfaceClass", klass);
    tree.file(at + "/bInterfaceSubClass", subclass);
    tree.file(at + "/bInterfaceNumber", number);
}

// An interface counts only when its class is fe and its subclass 03. Device 1-5 shares the class
// but not the subclass, and 1-4 has to be found through its second interface.
TEST(FindUsbtmc, ListsTestAndMeasurementInterfacesOnly) {
    Tree sysfs;
    sysfs.dir("bus/usb/devices/usb1"); // a root hub: no interface of its own here
    usb_device(sysfs, "1-1", "0957", "0607", "MY1234", "Acme Instruments", "34461A");
    usb_interface(sysfs, "1-1:1.0", "fe", "03", "00");
    usb_device(sysfs, "1-2", "1ab1", "0588", ""); // no serial: the resource leaves it out
    usb_interface(sysfs, "1-2:1.0", "fe", "03", "00");
    usb_device(sysfs, "1-3", "0781", "5567", "4C53", "SanDisk", "Cruzer"); // mass storage
    usb_interface(sysfs, "1-3:1.0", "08", "06", "00");
    usb_device(sysfs, "1-4", "05e6", "2450", "0442", "Example Labs", "2450");
    usb_interface(sysfs, "1-4:1.0", "02", "02", "00"); // a CDC interface beside USBTMC
    // Interface number 01 shows up as "::1" in the expected resource, while the devices on
    // interface 00 have no such field.
    usb_interface(sysfs, "1-4:1.1", "fe", "03", "01");
    usb_device(sysfs, "1-5", "0483", "df11", "X1");
    usb_interface(sysfs, "1-5:1.0", "fe", "01", "00"); // DFU, another application class
    expect_found(
        find_usbtmc_devices(sysfs.root()),
        {{"USB0::0x0957::0x0607::MY1234::INSTR", "Acme Instruments 34461A (serial MY1234)"},
         {"USB0::0x1AB1::0x0588::INSTR", "USBTMC device 1ab1:0588"},
         {"USB0::0x05E6::0x2450::0442::1::INSTR", "Example Labs 2450 (serial 0442)"}});
}

TEST(FindUsbtmc, MissingTreeFindsNothing) {
    Tree sysfs;
    EXPECT_TRUE(find_usbtmc_devices(sysfs.root() / "absent").empty());
}

// The finder sees the tree as / and so reads both sys and dev below it. A port's subsystem link
// decides whether it is real hardware, and its description comes from the USB device directory
// above it.
TEST(FindSerialPorts, ListsPortsWithADeviceNamedByIdWhereLinked) {
    Tree root;
    // A legacy port the kernel lists without hardware, and a real one.
    root.dir("sys/devices/platform/serial8250");
    root.dir("sys/bus/platform");
    root.dir("sys/bus/pnp");
    root.dir("sys/bus/usb-serial");
    root.dir("sys/bus/usb");
    // ttyS0 and ttyS1 both have a device link; only the subsystem, platform here and pnp for
    // ttyS1, tells the empty legacy port from the real one.
    root.link("sys/devices/platform/serial8250/subsystem", "../../../bus/platform");
    root.link("sys/class/tty/ttyS0/device", "../../../devices/platform/serial8250");
    root.dir("sys/devices/pnp0/00:01");
    root.link("sys/devices/pnp0/00:01/subsystem", "../../../bus/pnp");
    root.link("sys/class/tty/ttyS1/device", "../../../devices/pnp0/00:01");
    // A USB serial adapter with its by-id link, and a CDC ACM device without one.
    root.file("sys/devices/usb1/1-1/manufacturer", "FTDI");
    root.file("sys/devices/usb1/1-1/product", "FT232R USB UART");
    // A usb-serial port has its own directory below the interface, so the product text lies two
    // levels above the device link's target. For the ACM port below, the link leads to the
    // interface itself and the text is one level up.
    root.dir("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0");
    root.link("sys/devices/usb1/1-1/1-1:1.0/ttyUSB0/subsystem", "../../../../../bus/usb-serial");
    root.link("sys/class/tty/ttyUSB0/device", "../../../devices/usb1/1-1/1-1:1.0/ttyUSB0");
    // The link dangles, as the tree has no dev/ttyUSB0; only the name it points to can match it to
    // the port. With this name the resource would be 67 characters long; with the Prolific name
    // below it is 53, which still fits.
    root.link("dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1-if00-port0", "../../ttyUSB0");
    // A by-id name short enough for a resource field is the one given.
    root.file("sys/devices/usb1/1-3/product", "PL2303");
    root.dir("sys/devices/usb1/1-3/1-3:1.0/ttyUSB1");
    root.link("sys/devices/usb1/1-3/1-3:1.0/ttyUSB1/subsystem", "../../../../../bus/usb-serial");
    root.link("sys/class/tty/ttyUSB1/device", "../../../devices/usb1/1-3/1-3:1.0/ttyUSB1");
    root.link("dev/serial/by-id/usb-Prolific_PL2303-if00", "../../ttyUSB1");
    root.file("sys/devices/usb1/1-2/product", "Bench MCU");
    root.dir("sys/devices/usb1/1-2/1-2:1.0");
    root.link("sys/devices/usb1/1-2/1-2:1.0/subsystem", "../../../../bus/usb");
    root.link("sys/class/tty/ttyACM0/device", "../../../devices/usb1/1-2/1-2:1.0");
    root.dir("sys/class/tty/tty0"); // a virtual console: no device
    // Port numbers count from 1 where ttyS names count from 0, so ttyS1 is expected as port 2. The
    // USB ports have no number of their own.
    expect_found(
        find_serial_ports(root.root()),
        {{"ASRL/dev/ttyACM0::INSTR", "/dev/ttyACM0 Bench MCU"},
         {"ASRL/dev/ttyS1::INSTR", "/dev/ttyS1", 2},
         // Its by-id name would make a resource too long for the field.
         {"ASRL/dev/ttyUSB0::INSTR", "/dev/ttyUSB0 FTDI FT232R USB UART"},
         {"ASRL/dev/serial/by-id/usb-Prolific_PL2303-if00::INSTR", "/dev/ttyUSB1 PL2303"}});
}

TEST(FindSerialPorts, PortsNamedByNumberCarryItAndEveryDeviceCanBeBound) {
    Tree root;
    root.dir("sys/bus/usb");
    root.dir("sys/bus/usb-serial");
    root.file("sys/devices/usb1/1-2/product", "Bench MCU");
    root.dir("sys/devices/usb1/1-2/1-2:1.0");
    root.link("sys/devices/usb1/1-2/1-2:1.0/subsystem", "../../../../bus/usb");
    root.link("sys/class/tty/ttyACM0/device", "../../../devices/usb1/1-2/1-2:1.0");
    root.dir("sys/devices/usb1/1-3/1-3:1.0/ttyUSB0");
    root.link("sys/devices/usb1/1-3/1-3:1.0/ttyUSB0/subsystem", "../../../../../bus/usb-serial");
    root.link("sys/class/tty/ttyUSB0/device", "../../../devices/usb1/1-3/1-3:1.0/ttyUSB0");
    root.link("dev/serial/by-id/usb-Prolific_PL2303-if00", "../../ttyUSB0");
    // The board named as port 5; a pseudo-terminal (none in sysfs) as port 7.
    const auto found = find_serial_ports(root.root(), {{5, "/dev/ttyACM0"}, {7, "/dev/pts/4"}});
    // A number given for a port already found is added to that entry, so ttyACM0 appears once,
    // with 5. A path that sysfs does not list gets an entry of its own at the end, described by
    // the variable that names it.
    expect_found(found, {{"ASRL/dev/ttyACM0::INSTR", "/dev/ttyACM0 Bench MCU", 5},
                         {"ASRL/dev/serial/by-id/usb-Prolific_PL2303-if00::INSTR", "/dev/ttyUSB0"},
                         {"ASRL/dev/pts/4::INSTR", "/dev/pts/4 (SOURCEBENCH_COM7)", 7}});
    // Stops the test before the indexing below if the list is short, since a failure inside
    // expect_found does not.
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].device, "/dev/ttyACM0");
    // The by-id name stays with the adapter when others are plugged in.
    EXPECT_EQ(found[1].device, "/dev/serial/by-id/usb-Prolific_PL2303-if00");
    EXPECT_EQ(found[2].device, "/dev/pts/4");
}

// A by-id name (made from what a USB device says of itself) or a named path that a resource
// string cannot carry, with a space or a "::" in it, gives way to the device's plain name or its
// number, so that what Find puts in a resource field opens that same device.
TEST(FindSerialPorts, EveryResourceOfferedOpensTheDeviceItNames) {
    Tree root;
    root.dir("sys/bus/usb-serial");
    // Both ports hang off one interface directory; only their by-id links differ, each spoiling a
    // resource string in its own way.
    for (const std::string tty : {"ttyUSB0", "ttyUSB1"}) {
        root.dir("sys/devices/usb1/1-1/1-1:1.0/" + tty);
        root.link("sys/devices/usb1/1-1/1-1:1.0/" + tty + "/subsystem",
                  "../../../../../bus/usb-serial");
        root.link("sys/class/tty/" + tty + "/device", "../../../devices/usb1/1-1/1-1:1.0/" + tty);
    }
    root.link("dev/serial/by-id/usb-Odd Maker-if00", "../../ttyUSB0");
    root.link("dev/serial/by-id/usb-x::INSTR-if00", "../../ttyUSB1");
    // The space keeps this path out of a resource string, so the number stands in: ASRL9. A plain
    // path such as /dev/pts/4 in the test above is written out instead.
    const auto found = find_serial_ports(root.root(), {{9, "/dev/my board"}});
    expect_found(found, {{"ASRL/dev/ttyUSB0::INSTR", "/dev/ttyUSB0"},
                         {"ASRL/dev/ttyUSB1::INSTR", "/dev/ttyUSB1"},
                         {"ASRL9::INSTR", "/dev/my board (SOURCEBENCH_COM9)", 9}});
    ASSERT_EQ(found.size(), 3u);
    // The port field binds the device itself, which opens by any name.
    EXPECT_EQ(found[0].device, "/dev/serial/by-id/usb-Odd Maker-if00");
    EXPECT_EQ(found[1].device, "/dev/serial/by-id/usb-x::INSTR-if00");
    EXPECT_EQ(found[2].device, "/dev/my board");
}

TEST(FindSerialPorts, TheEnvironmentNamesPortsByNumberOnly) {
    ::setenv("SOURCEBENCH_COM12", "/dev/pts/9", 1);
    ::setenv("SOURCEBENCH_COMX", "/dev/pts/8", 1);
    ::setenv("SOURCEBENCH_COM13", "", 1);
    // Port 12 opens what SOURCEBENCH_COM12 names; a leading zero or port 0 names no port.
    ::setenv("SOURCEBENCH_COM012", "/dev/pts/7", 1);
    ::setenv("SOURCEBENCH_COM05", "/dev/pts/7", 1);
    ::setenv("SOURCEBENCH_COM0", "/dev/pts/7", 1);
    // The result is taken first and the variables removed before any check, because a failing
    // ASSERT would leave the test early and later tests in this process would still see them.
    const auto named = ports_named_in_environment();
    for (const char* name : {"SOURCEBENCH_COM12", "SOURCEBENCH_COMX", "SOURCEBENCH_COM13",
                             "SOURCEBENCH_COM012", "SOURCEBENCH_COM05", "SOURCEBENCH_COM0"})
        ::unsetenv(name);
    // Checked with ASSERT because at(12) throws when the entry is missing.
    ASSERT_EQ(named.count(12), 1u);
    EXPECT_EQ(named.at(12), "/dev/pts/9");
    EXPECT_EQ(named.count(13), 0u);
    EXPECT_EQ(named.count(0), 0u);
    // Searches by path, since a wrongly accepted variable could turn up under any number:
    // SOURCEBENCH_COM05 as 5, say. The map's size is not checked, as the environment may name
    // ports of its own.
    for (const auto& [number, path] : named) {
        EXPECT_NE(path, "/dev/pts/8") << number;
        EXPECT_NE(path, "/dev/pts/7") << number;
    }
}

TEST(LanInstruments, MergesTheAnswersEachResourceOnce) {
    // Fields are separated by tabs: a service line holds address, service, port and name, a device
    // line address and identification. The lines that must yield nothing are the lxi and
    // scpi-telnet services, port 70000 (above 65535), the garbage line, the empty address and the
    // service cut short before its port.
    const std::string output = "service\t10.0.0.7\tvxi-11\t1024\tDMM 34461A\n"
                               "device\t10.0.0.7\tAcme,34461A,MY1,1.0\n"
                               "service\t10.0.0.7\tlxi\t80\tDMM 34461A\n"
                               "service\t10.0.0.7\tscpi-raw\t5025\tDMM 34461A\n"
                               "service\t10.0.0.7\thislip\t4880\tDMM 34461A\n"
                               "service\t10.0.0.8\thislip\t5000\tScope\n"
                               "service\t10.0.0.8\tscpi-telnet\t5024\tScope\n"
                               "service\t10.0.0.8\tscpi-raw\t70000\tScope\n"
                               "device\t10.0.0.9\tExample,DP832\n"
                               "device\t10.0.0.9\tExample,DP832\n"
                               "device\tfe80::1\tLink-local meter\n"
                               "garbage line\n"
                               "device\t\tno address\n"
                               "service\t10.0.0.10\tscpi-raw\n";
    expect_found(lan_instruments_from(output), {{"TCPIP::10.0.0.7::5025::SOCKET", "DMM 34461A"},
                                                {"TCPIP::10.0.0.7::INSTR", "Acme,34461A,MY1,1.0"},
                                                {"TCPIP::10.0.0.7::hislip0::INSTR", "DMM 34461A"},
                                                {"TCPIP::10.0.0.8::hislip0,5000::INSTR", "Scope"},
                                                {"TCPIP::10.0.0.9::INSTR", "Example,DP832"},
                                                {"TCPIP::[fe80::1]::INSTR", "Link-local meter"}});
}

TEST(LanInstruments, HelperIsCutOffAtTheTimeAndWhatCameInTimeCounts) {
    const auto start = std::chrono::steady_clock::now();
    // The helper prints one whole line and one without its line feed, then stays alive far past
    // the limit. exec turns the shell itself into sleep, so no child process is left holding the
    // output open.
    const auto found = find_lan_instruments(
        {"/bin/sh", "-c",
         "printf 'device\\t10.0.0.5\\tACME,DMM\\ndevice\\t10.0.0.6\\tcut'; exec sleep 30"},
        500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // The upper bound is far below the 30 seconds of sleep, with room for a slow machine. The
    // lower one shows that the search waits out its time instead of returning at the first answer.
    EXPECT_LT(took, 3s);
    EXPECT_GE(took, 450ms);
    expect_found(found, {{"TCPIP::10.0.0.5::INSTR", "ACME,DMM"}});
}

// A helper that cannot be started gives an empty list, the same result as a network without
// instruments.
TEST(LanInstruments, MissingHelperFindsNothing) {
    EXPECT_TRUE(
        find_lan_instruments({"/nonexistent/sourcebench-lxi-discover", "100"}, 500ms).empty());
}

} // namespace
