// A thread may still be in a session while the process exits (the worker, mid-measurement, when
// the window closes). This program stands in for it deterministically: a handler registered
// before the first session runs after every static destructor that came later, and writes
// through its session there. Exit code 0 when the peer receives those bytes.
#include "platform/visa/session.h"

#include "loopback_listener.h"

#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

sb::test::LoopbackListener* listener = nullptr;
int peer = -1;
ViSession session = VI_NULL;

void after_static_destruction() {
    const ViStatus status = viWriteAll(session, "late\n");
    if (status != VI_SUCCESS) {
        std::fprintf(stderr, "the write at exit said %s\n", viStatusDescription(status));
        _exit(1);
    }
    std::string got;
    char c = 0;
    pollfd pfd{peer, POLLIN, 0};
    while (got.size() < 5 && ::poll(&pfd, 1, 5000) == 1 && ::recv(peer, &c, 1, 0) == 1)
        got += c;
    if (got != "late\n") {
        std::fprintf(stderr, "the peer received \"%s\"\n", got.c_str());
        _exit(1);
    }
    _exit(0);
}

} // namespace

int main() {
    // Before any session exists, so that it runs after the session table's destructor would.
    std::atexit(after_static_destruction);
    listener = new sb::test::LoopbackListener;
    ViSession manager = VI_NULL;
    if (viOpenDefaultRM(&manager) != VI_SUCCESS)
        return 2;
    const std::string resource =
        "TCPIP::127.0.0.1::" + std::to_string(listener->port()) + "::SOCKET";
    if (viOpen(manager, resource.c_str(), 0, 0, &session) != VI_SUCCESS)
        return 2;
    peer = listener->accept(std::chrono::seconds(5));
    if (peer < 0)
        return 2;
    return 0; // exit() runs the handler last
}
