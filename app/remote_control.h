// The remote-control port: SCPI commands from a script, each acting through the same callback
// and dimming rules as the panel control it stands for, with an error queue.
#pragma once

#include <cstdint>

// Main thread, after the panels are loaded. Prints "remote control on 127.0.0.1:PORT" on
// stdout and returns 0, or says why on stderr and returns -1.
int start_remote_control(std::uint16_t port);
// The port listened on, 0 when none.
std::uint16_t remote_control_port();
// Parses the --remote option: 1 with the port when it is given, 0 when it is not, -1 (the
// reason on stderr) when it is malformed.
int remote_option(int argc, char* argv[], std::uint16_t* port);
