// The simulated instruments' accept loop: every connection gets its own handler until the stop
// descriptor becomes readable.
#pragma once

#include <functional>

namespace sim {

void accept_until_stopped(int listen_fd, int stop_fd, const std::function<void(int client)>& serve);

} // namespace sim
