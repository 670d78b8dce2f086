#include "sim/accept.h"

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

namespace sim {

void accept_until_stopped(int listen_fd, int stop_fd,
                          const std::function<void(int client)>& serve) {
    for (;;) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        const int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
            serve(client);
    }
}

} // namespace sim
