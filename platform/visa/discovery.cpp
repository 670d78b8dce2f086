#include "platform/visa/discovery.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/visa/resource_string.h"

extern char** environ;

namespace sb::visa {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUsbtmcClass = "fe";
constexpr const char* kUsbtmcSubclass = "03";
// HiSLIP's registered port; a service on it is written without a port number in its resource.
constexpr int kHiSlipPort = 4880;
// The resource fields hold this many characters; a longer by-id name gives way to /dev/tty*.
constexpr std::size_t kMaxResourceLength = 63;

// The first line of a sysfs attribute, without its line end; empty when it is missing.
std::string attribute(const fs::path& file) {
    // A file that fails to open leaves the line empty, so callers test for emptiness instead of
    // handling errors.
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

// Puts a space between the parts only when both have text, so a missing manufacturer leaves no
// stray blank.
std::string joined(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty())
        return a + b;
    return a + " " + b;
}

// Lists a directory in sorted order, because directory iteration has no defined order and results
// should not shuffle between scans. A missing directory gives an empty list, and an error midway
// keeps what was read so far.
std::vector<fs::path> entries(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        found.push_back(it->path());
    std::sort(found.begin(), found.end());
    return found;
}

// A USB identifier as VISA writes it: 0x and four upper-case hex digits.
std::string usb_id(const std::string& hex) {
    // Only the digits are raised, so the prefix keeps its small x: 0abc becomes 0x0ABC.
    std::string out = "0x";
    for (const char c : hex)
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Walks up from a tty's device towards the USB device that holds the product name.
std::string product_of(const fs::path& device) {
    std::error_code error;
    // The sysfs entry is a symlink, so it is resolved first; otherwise the parents would be those
    // of the link, not of the hardware.
    fs::path at = fs::canonical(device, error);
    // Looks at the device itself and at most three parents. For a port at 1-2/1-2:1.0/ttyUSB0 the
    // third look reaches 1-2, which holds the product name.
    for (int up = 0; !error && up < 4 && !at.empty(); ++up, at = at.parent_path()) {
        const std::string product = attribute(at / "product");
        if (!product.empty())
            return joined(attribute(at / "manufacturer"), product);
    }
    return "";
}

// The serial resource for a device path, when the field holds it and it reads back as that
// same path (a space, a control character or a "::" in a name would not); else empty.
std::string serial_resource(const std::string& path) {
    std::string resource = "ASRL" + path + "::INSTR";
    const auto address =
        resource.size() <= kMaxResourceLength ? parse_resource_string(resource) : std::nullopt;
    return address && address->serial_path == path ? resource : std::string();
}

// An IPv6 address contains colons, which would clash with the :: between resource fields, so
// fe80::1 becomes [fe80::1]. IPv4 addresses and host names pass unchanged.
std::string bracketed(const std::string& address) {
    return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// Helpers still searching, each the leader of its own process group, so that ending a search
// ends whatever the helper started too. Only the search that started a helper reaps it, after
// taking it off this list: a listed number is never one the system gave to another process.
class RunningHelpers {
  public:
    // Never destroyed: a search may still be running while the process exits.
    static RunningHelpers& instance() {
        static auto* helpers = new RunningHelpers;
        return *helpers;
    }

    void add(pid_t helper) {
        std::lock_guard lock(mutex_);
        running_.insert(helper);
    }
    void remove(pid_t helper) {
        {
            std::lock_guard lock(mutex_);
            running_.erase(helper);
        }
        gone_.notify_all();
    }
    // Kills every group and waits, up to the limit, until their searches have reaped them.
    void end_all(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        for (const pid_t helper : running_)
            ::kill(-helper, SIGKILL);
        gone_.wait_for(lock, limit, [this] { return running_.empty(); });
    }

  private:
    std::mutex mutex_; //!< Guards running_
    std::condition_variable gone_;
    std::set<pid_t> running_;
};

// A killed helper's pipe closes at once; its search then reaps it within a poll's turn.
constexpr std::chrono::milliseconds kEndSearchLimit{1000};

// Keeps empty fields, including a trailing one, so that callers can tell line kinds apart by field
// count. A line with two tabs always yields three fields, even if the last has no text.
std::vector<std::string> split_tabs(std::string_view line) {
    std::vector<std::string> fields;
    for (;;) {
        const auto tab = line.find('\t');
        fields.emplace_back(line.substr(0, tab));
        if (tab == std::string_view::npos)
            return fields;
        line.remove_prefix(tab + 1);
    }
}

} // namespace

std::vector<FoundInstrument> find_usbtmc_devices(const fs::path& sysfs) {
    std::vector<FoundInstrument> found;
    for (const auto& interface : entries(sysfs / "bus/usb/devices")) {
        const std::string name = interface.filename().string();
        // Interfaces are named like 1-2:1.0 and their device 1-2. Entries without a colon are
        // devices or hubs and are skipped; the part before the colon leads back to the
        // identifiers, which are stored on the device.
        const auto colon = name.find(':');
        if (colon == std::string::npos ||
            attribute(interface / "bInterfaceClass") != kUsbtmcClass ||
            attribute(interface / "bInterfaceSubClass") != kUsbtmcSubclass)
            continue;
        const fs::path device = sysfs / "bus/usb/devices" / name.substr(0, colon);
        const std::string vendor = attribute(device / "idVendor");
        const std::string product = attribute(device / "idProduct");
        if (vendor.empty() || product.empty())
            continue;
        const std::string serial = attribute(device / "serial");
        const int number = std::atoi(attribute(interface / "bInterfaceNumber").c_str());
        FoundInstrument instrument;
        // With vendor 0abc, product 12ef and serial SN1 on interface 0, the result is
        // USB0::0x0ABC::0x12EF::SN1::INSTR.
        instrument.resource = "USB0::" + usb_id(vendor) + "::" + usb_id(product);
        if (!serial.empty()) {
            instrument.resource += "::" + serial;
            if (number != 0)
                instrument.resource += "::" + std::to_string(number);
        }
        instrument.resource += "::INSTR";
        instrument.description =
            joined(attribute(device / "manufacturer"), attribute(device / "product"));
        if (instrument.description.empty())
            instrument.description = "USBTMC device " + vendor + ":" + product;
        if (!serial.empty())
            instrument.description += " (serial " + serial + ")";
        found.push_back(std::move(instrument));
    }
    return found;
}

std::map<int, std::string> ports_named_in_environment() {
    std::map<int, std::string> named;
    constexpr std::string_view kPrefix = "SOURCEBENCH_COM";
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (text.substr(0, kPrefix.size()) != kPrefix || equals == std::string_view::npos ||
            equals == kPrefix.size() || equals + 1 == text.size())
            continue;
        const std::string_view digits = text.substr(kPrefix.size(), equals - kPrefix.size());
        // Port n is read from SOURCEBENCH_COM<n> as n is written, so 05 or 0 names no port.
        if (digits.size() > 3 || digits.front() == '0' ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        named.emplace(std::atoi(std::string(digits).c_str()), std::string(text.substr(equals + 1)));
    }
    return named;
}

std::vector<FoundInstrument> find_serial_ports(const fs::path& root) {
    return find_serial_ports(root, ports_named_in_environment());
}

std::vector<FoundInstrument> find_serial_ports(const fs::path& root,
                                               const std::map<int, std::string>& named_ports) {
    std::map<std::string, std::string> by_id; // tty name -> its /dev/serial/by-id path
    for (const auto& link : entries(root / "dev/serial/by-id")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(link, error);
        if (!error)
            by_id.emplace(target.filename().string(),
                          "/dev/serial/by-id/" + link.filename().string());
    }
    std::vector<FoundInstrument> found;
    for (const auto& tty : entries(root / "sys/class/tty")) {
        const std::string name = tty.filename().string();
        std::error_code error;
        if (!fs::exists(tty / "device", error))
            continue;
        const fs::path subsystem = fs::read_symlink(tty / "device/subsystem", error);
        if (!error && subsystem.filename() == "platform")
            continue;
        FoundInstrument port;
        const std::string device_path = "/dev/" + name;
        const auto link = by_id.find(name);
        const std::string by_id_resource =
            link != by_id.end() ? serial_resource(link->second) : std::string();
        port.resource = !by_id_resource.empty() ? by_id_resource : "ASRL" + device_path + "::INSTR";
        port.description = joined(device_path, product_of(tty / "device"));
        // The by-id name stays the same device when others are plugged in.
        port.device = link != by_id.end() ? link->second : device_path;
        if (name.rfind("ttyS", 0) == 0 && name.size() > 4 &&
            std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            port.serial_port = std::atoi(name.c_str() + 4) + 1;
        found.push_back(std::move(port));
    }
    // A port named by number is offered with it; a device not in sysfs (a pseudo-terminal) too.
    for (const auto& named : named_ports) {
        const int number = named.first;
        const std::string& path = named.second;
        auto same = std::find_if(found.begin(), found.end(), [&](const FoundInstrument& port) {
            return port.device == path || "ASRL" + path + "::INSTR" == port.resource ||
                   port.description.rfind(path + " ", 0) == 0 || port.description == path;
        });
        if (same == found.end()) {
            FoundInstrument port;
            const std::string by_path = serial_resource(path);
            port.resource =
                !by_path.empty() ? by_path : "ASRL" + std::to_string(number) + "::INSTR";
            port.description = path + " (SOURCEBENCH_COM" + std::to_string(number) + ")";
            port.device = path;
            same = found.insert(found.end(), std::move(port));
        }
        same->serial_port = number;
    }
    return found;
}

std::vector<FoundInstrument> lan_instruments_from(std::string_view helper_output) {
    std::map<std::string, FoundInstrument> merged;
    const auto add = [&](const std::string& resource, const std::string& description,
                         bool identified) {
        auto [it, inserted] =
            merged.try_emplace(resource, FoundInstrument{resource, description, 0, {}});
        // An *IDN? answer says more than an mDNS service name.
        if (!inserted && (identified || it->second.description.empty()))
            it->second.description = description;
    };
    std::istringstream lines{std::string(helper_output)};
    for (std::string line; std::getline(lines, line);) {
        const auto fields = split_tabs(line);
        if (fields.size() == 3 && fields[0] == "device" && !fields[1].empty()) {
            add("TCPIP::" + bracketed(fields[1]) + "::INSTR", fields[2], true);
        } else if (fields.size() == 5 && fields[0] == "service" && !fields[1].empty()) {
            const std::string host = bracketed(fields[1]);
            const std::string& service = fields[2];
            const int port = std::atoi(fields[3].c_str());
            if (service == "vxi-11" || service == "lxi")
                add("TCPIP::" + host + "::INSTR", fields[4], false);
            else if (service == "scpi-raw" && port > 0 && port <= 0xFFFF)
                add("TCPIP::" + host + "::" + std::to_string(port) + "::SOCKET", fields[4], false);
            else if (service == "hislip" && port > 0 && port <= 0xFFFF)
                add("TCPIP::" + host + "::hislip0" +
                        (port == kHiSlipPort ? "" : "," + std::to_string(port)) + "::INSTR",
                    fields[4], false);
        }
    }
    std::vector<FoundInstrument> found;
    for (auto& [resource, instrument] : merged)
        found.push_back(std::move(instrument));
    return found;
}

std::vector<FoundInstrument> find_lan_instruments(const std::vector<std::string>& helper,
                                                  std::chrono::milliseconds time) {
    if (helper.empty())
        return {};
    const auto deadline = std::chrono::steady_clock::now() + time;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& word : helper)
        argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t child = -1;
    const int spawned = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(out[0]);
        return {};
    }
    RunningHelpers::instance().add(child);
    std::string output;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{out[0], POLLIN, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        char chunk[4096];
        const long got = ::read(out[0], chunk, sizeof chunk);
        if (got <= 0)
            break;
        output.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    // Whatever answered in time counts; a search still running is cut off, with all it started.
    RunningHelpers::instance().remove(child);
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A line cut off by the kill is no answer.
    if (const auto last = output.rfind('\n'); last != std::string::npos)
        output.erase(last + 1);
    else
        output.clear();
    return lan_instruments_from(output);
}

void end_lan_searches() {
    RunningHelpers::instance().end_all(kEndSearchLimit);
}

std::string lan_discovery_helper_path() {
    std::error_code error;
    // The link names the running executable, so the helper is found whatever the working directory
    // is. For /opt/x/bin/app the second candidate lies under /opt/x/libexec/sourcebench.
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return {};
    // Beside the program in the build tree; in the installed layout under libexec.
    for (const fs::path& helper : {self.parent_path() / "sourcebench-lxi-discover",
                                   self.parent_path().parent_path() / "libexec" / "sourcebench" /
                                       "sourcebench-lxi-discover"})
        if (::access(helper.c_str(), X_OK) == 0)
            return helper.string();
    return {};
}

// Blocks for about the given time when the helper is present, while the USB and serial scans have
// no time limit. An instrument reachable in two ways is listed once for each.
std::vector<FoundInstrument> find_instruments(std::chrono::milliseconds time) {
    // Each of liblxi's two searches gets a third of the time; the rest is for the answers.
    const std::string helper = lan_discovery_helper_path();
    std::vector<FoundInstrument> found;
    // A time of 3000 ms passes 1000 to the helper, leaving about a second of the deadline for the
    // answers.
    if (!helper.empty())
        found = find_lan_instruments({helper, std::to_string(time.count() / 3)}, time);
    for (auto& usb : find_usbtmc_devices("/sys"))
        found.push_back(std::move(usb));
    for (auto& port : find_serial_ports("/"))
        found.push_back(std::move(port));
    return found;
}

} // namespace sb::visa
