// Finding instruments without opening them: what answers on the LAN (VXI-11 broadcast and mDNS
// through liblxi, run in a helper process), USBTMC interfaces and serial ports from sysfs.
// Each reader takes its root as a parameter, so that it can be pointed at a made-up tree.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace sb::visa {

struct FoundInstrument {
    std::string resource;    // as the resource field takes it
    std::string description; // what a person recognises it by
    int serial_port = 0;     // n of ASRL<n> for a port the port field can take; else 0
    std::string device;      // a serial device's path (its by-id name where it has one)
};

// USBTMC interfaces (class fe, subclass 03) under <sysfs>/bus/usb/devices.
std::vector<FoundInstrument> find_usbtmc_devices(const std::filesystem::path& sysfs);

// Serial ports under <root>/sys/class/tty that have a device behind them (not the bare
// "platform" ports the kernel lists whether or not they exist), named by their
// <root>/dev/serial/by-id link where there is one short enough for a resource field.
// Ports named by number (SOURCEBENCH_COM<n>) are listed with that number, pseudo-terminals too.
std::vector<FoundInstrument> find_serial_ports(const std::filesystem::path& root,
                                               const std::map<int, std::string>& named_ports);
// The same with the ports this process's environment names.
std::vector<FoundInstrument> find_serial_ports(const std::filesystem::path& root);
// SOURCEBENCH_COM<n>=<device> in this process's environment, by n.
std::map<int, std::string> ports_named_in_environment();

// The helper's output (one tab-separated line per answer) as resources: merged, each resource
// once, sorted.
std::vector<FoundInstrument> lan_instruments_from(std::string_view helper_output);

// Runs the helper (its argv) in a process group of its own with the time it may take, and
// kills that group when the time is up.
std::vector<FoundInstrument> find_lan_instruments(const std::vector<std::string>& helper,
                                                  std::chrono::milliseconds time);
// Ends the LAN searches still running, from any thread: each helper's process group is killed
// and the search returns with what came in time. Returns once those helpers are reaped (or
// after a second at most).
void end_lan_searches();

// The helper beside the running executable, or in ../libexec/sourcebench from its folder;
// empty when neither is there.
std::string lan_discovery_helper_path();

// Everything this machine can find in about that time: LAN, USB, serial.
std::vector<FoundInstrument> find_instruments(std::chrono::milliseconds time);

} // namespace sb::visa
