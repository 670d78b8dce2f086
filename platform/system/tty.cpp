/*
 * Opens a serial device for exclusive use, sets it raw with the requested speed and framing, and
 * reads the settings back before handing out the descriptor. The settings are checked first, so
 * the later steps can look up the speed code and index the size table without checking again.
 * Separately, a mutex-guarded map says which device a port number stands for; it is consulted
 * before the environment and the /dev/ttyS default.
 */
#include "platform/system/tty.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace sb::system {

namespace {

struct BaudRate {
    long rate;
    speed_t code;
};
constexpr BaudRate kBaudRates[] = {
    {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
    {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
    {230400, B230400}, {460800, B460800}, {921600, B921600},
};
constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};

// Null means the rate has no termios code here; line_settings_valid relies on that, and open_tty
// dereferences the result only after that check.
const BaudRate* baud_entry(long baud) {
    const auto* entry = std::find_if(std::begin(kBaudRates), std::end(kBaudRates),
                                     [baud](const BaudRate& b) { return b.rate == baud; });
    return entry == std::end(kBaudRates) ? nullptr : entry;
}

tcflag_t parity_flags(Parity parity) {
    switch (parity) {
    case Parity::None:
        return 0;
    case Parity::Odd:
        return PARENB | PARODD;
    case Parity::Even:
        return PARENB;
    }
    return 0;
}

void apply_settings(termios& tio, const LineSettings& s, speed_t speed) {
    cfmakeraw(&tio);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // The index is in range only for 5 to 8 data bits, which line_settings_valid ensures; 7 gives
    // kSizes[2], CS7. CLOCAL makes the line ignore the modem's carrier signal, and CREAD enables
    // the receiver.
    tio.c_cflag |= kSizes[s.data_bits - 5] | CLOCAL | CREAD | parity_flags(s.parity);
    if (s.stop_bits == 2)
        tio.c_cflag |= CSTOPB;
    // With VMIN 0 a read of an empty queue returns 0, which looks like a hang-up; with VMIN 1
    // and O_NONBLOCK it fails with EAGAIN and 0 means the line is gone.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
}

bool settings_hold(const termios& tio, const LineSettings& s, speed_t speed) {
    return cfgetispeed(&tio) == speed && cfgetospeed(&tio) == speed &&
           (tio.c_cflag & CSIZE) == kSizes[s.data_bits - 5] &&
           (tio.c_cflag & (PARENB | PARODD)) == parity_flags(s.parity) &&
           ((tio.c_cflag & CSTOPB) != 0) == (s.stop_bits == 2) && !(tio.c_cflag & CRTSCTS) &&
           !(tio.c_iflag & (IXON | IXOFF)) && !(tio.c_lflag & (ICANON | ECHO | ISIG));
}

} // namespace

bool line_settings_valid(const LineSettings& s) {
    // An enum class can carry a number without a name when cast from an int, so the range is
    // tested on the integer.
    const int parity = static_cast<int>(s.parity);
    return baud_entry(s.baud) && parity >= 0 && parity <= 2 && s.data_bits >= 5 &&
           s.data_bits <= 8 && (s.stop_bits == 1 || s.stop_bits == 2);
}

TtyStatus open_tty(const std::string& path, const LineSettings& settings, int& fd_out) {
    if (!line_settings_valid(settings))
        return TtyStatus::BadSettings;
    const speed_t speed = baud_entry(settings.baud)->code;
    // O_NONBLOCK also keeps the open itself from waiting for carrier, and O_NOCTTY keeps the
    // device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == EBUSY ? TtyStatus::Busy : TtyStatus::OpenFailed;
    // flock holds against root too, which TIOCEXCL does not.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return TtyStatus::Busy;
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        ::close(fd); // not a terminal
        return TtyStatus::BadSettings;
    }
    ioctl(fd, TIOCEXCL);
    apply_settings(tio, settings, speed);
    termios applied{};
    if (tcsetattr(fd, TCSANOW, &tio) != 0 || tcgetattr(fd, &applied) != 0 ||
        !settings_hold(applied, settings, speed)) {
        // From TIOCEXCL on, a failure must go through close_tty, which takes exclusive mode off
        // again; the earlier exits need only close.
        close_tty(fd);
        return TtyStatus::BadSettings;
    }
    // Drops whatever was queued before the new settings took effect.
    tcflush(fd, TCIOFLUSH);
    fd_out = fd;
    return TtyStatus::Ok;
}

void close_tty(int fd) {
    ioctl(fd, TIOCNXCL);
    ::close(fd);
}

namespace {
std::mutex bound_ports_mutex; // guards bound_ports
std::map<int, std::string> bound_ports;
} // namespace

void bind_port(int port, std::string path) {
    std::lock_guard lock(bound_ports_mutex);
    if (path.empty())
        bound_ports.erase(port);
    else
        bound_ports[port] = std::move(path);
}

std::string tty_path_of_port(int port) {
    {
        std::lock_guard lock(bound_ports_mutex);
        if (const auto bound = bound_ports.find(port); bound != bound_ports.end())
            return bound->second;
    }
    const std::string variable = "SOURCEBENCH_COM" + std::to_string(port);
    // A variable that is set but empty counts as unset; port 1 then becomes /dev/ttyS0.
    if (const char* named = std::getenv(variable.c_str()); named && *named)
        return named;
    return "/dev/ttyS" + std::to_string(port - 1);
}

} // namespace sb::system
