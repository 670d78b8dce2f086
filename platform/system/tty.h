// A terminal for one user: opens the device, locks it against other programs (flock, which
// holds against root too, and TIOCEXCL), puts it in raw mode with the given line settings and
// reads them back, since a driver may refuse settings without failing the call.
#pragma once

#include <string>

namespace sb::system {

enum class Parity { None = 0, Odd = 1, Even = 2 };

struct LineSettings {
    long baud = 9600;
    Parity parity = Parity::None;
    int data_bits = 8;
    int stop_bits = 1;
};

enum class TtyStatus {
    Ok,
    OpenFailed,  // missing, or no permission
    Busy,        // another program holds it
    BadSettings, // not a terminal, or it refuses the line settings
};

// False for a baud rate, size, parity or stop bits the terminal interface has no code for.
bool line_settings_valid(const LineSettings& settings);

// On Ok, fd is a non-blocking descriptor (close-on-exec) with empty queues; reads of an empty
// queue fail with EAGAIN, and a read of 0 bytes means the line has hung up.
TtyStatus open_tty(const std::string& path, const LineSettings& settings, int& fd);
// Releases the lock and closes.
void close_tty(int fd);

// Port n is the device bound to it in this run (bind_port), else the one named by
// SOURCEBENCH_COM<n> when set, else /dev/ttyS<n-1>.
std::string tty_path_of_port(int port);
// Makes port n stand for a device until the program ends (a device chosen from a list, where a
// program started from the menu cannot set the environment); an empty path undoes it.
// Callable from any thread.
void bind_port(int port, std::string path);

} // namespace sb::system
