// A stand-in for a vendor's VISA shared library, loaded by the installed-VISA transport the way
// a real one is: plain C functions found with dlsym. TCPIP::<IPv4>::<port>::SOCKET really
// connects, and so does any resource a test routed to one (an instrument only this library
// reaches); every other resource is not present. Built once whole and once without viClear.
#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Keeps a table of handles behind the C functions, where the resource manager is an entry without
// a socket and each opened session owns a connected one. A caller gets a manager first, opens
// sessions with it, sets attributes, writes and reads, and closes each handle. Reads go through a
// buffer kept per session, since one receive can bring more than one answer. One mutex guards the
// table as well as the routes and counters, which the extra functions at the end let a test set or
// query.
constexpr std::int32_t kSuccess = 0;
constexpr std::int32_t kSuccessTermChar = 0x3FFF0005;
constexpr std::int32_t kSuccessMaxCount = 0x3FFF0006;
// The top bit is set, so the value does not fit a signed 32-bit integer; the cast makes it
// negative, here -1073807346, and callers can test for a status below zero.
constexpr std::int32_t kErrorInvObject = static_cast<std::int32_t>(0xBFFF000E);
constexpr std::int32_t kErrorRsrcNotFound = static_cast<std::int32_t>(0xBFFF0011);
constexpr std::int32_t kErrorTimeout = static_cast<std::int32_t>(0xBFFF0015);
constexpr std::int32_t kErrorNsupAttr = static_cast<std::int32_t>(0xBFFF001D);
constexpr std::int32_t kErrorIo = static_cast<std::int32_t>(0xBFFF003E);
constexpr std::uint32_t kAttrTimeout = 0x3FFF001A;
constexpr std::uint32_t kAttrTermChar = 0x3FFF0018;
constexpr std::uint32_t kAttrTermCharEnabled = 0x3FFF0038;

struct FakeSession {
    int fd = -1; // -1 for the resource manager
    std::uint64_t timeout_ms = 2000;
    char term_char = '\n';
    bool term_char_enabled = false;
    // Bytes taken from the socket but not yet handed out; they stay here between calls to viRead.
    std::string pending;
};

std::mutex fake_mutex; // guards everything below
std::map<std::uint32_t, FakeSession> sessions;
std::map<std::string, std::string> routes; // resource -> the SOCKET resource that reaches it
std::map<std::string, int> opens;          // resource -> viOpen calls naming it
// Managers and sessions draw from the same counter and closing gives no number back, so a closed
// handle is not mistaken for a newer one.
std::uint32_t next_handle = 100;
int clears = 0;
std::uint64_t last_timeout = 0;

// The caller must hold fake_mutex for as long as it uses the pointer, because viClose erases the
// entry it points to.
FakeSession* find(std::uint32_t handle) {
    const auto it = sessions.find(handle);
    return it == sessions.end() ? nullptr : &it->second;
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) std::int32_t viOpenDefaultRM(std::uint32_t* manager) {
    std::lock_guard lock(fake_mutex);
    *manager = next_handle++;
    sessions[*manager] = FakeSession{};
    return kSuccess;
}

__attribute__((visibility("default"))) std::int32_t viOpen(std::uint32_t manager,
                                                           const char* resource, std::uint32_t,
                                                           std::uint32_t, std::uint32_t* session) {
    *session = 0;
    std::string target = resource;
    {
        // The lock covers only the lookup and is taken again after the connection stands, so a
        // slow connect does not hold up other sessions.
        std::lock_guard lock(fake_mutex);
        // Counted under the name the caller gave, before routing and before anything can fail, so
        // unsuccessful opens count too.
        ++opens[target];
        if (const auto route = routes.find(target); route != routes.end())
            target = route->second;
    }
    char host[64] = {};
    unsigned port = 0;
    char tail[16] = {};
    if (std::sscanf(target.c_str(), "TCPIP::%63[0-9.]::%u::%15s", host, &port, tail) != 3 ||
        std::strcmp(tail, "SOCKET") != 0)
        return kErrorRsrcNotFound;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host, &address.sin_addr) != 1)
        return kErrorRsrcNotFound;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return kErrorRsrcNotFound;
    }
    std::lock_guard lock(fake_mutex);
    if (!find(manager))
        return kErrorInvObject;
    *session = next_handle++;
    FakeSession opened;
    opened.fd = fd;
    sessions[*session] = opened;
    return kSuccess;
}

__attribute__((visibility("default"))) std::int32_t viClose(std::uint32_t handle) {
    std::lock_guard lock(fake_mutex);
    FakeSession* session = find(handle);
    if (!session)
        return kErrorInvObject;
    // A manager's entry has fd -1 and nothing to close.
    if (session->fd >= 0)
        ::close(session->fd);
    sessions.erase(handle);
    return kSuccess;
}

// The value is 64 bits wide, as VISA's ViAttrState on 64-bit Linux.
__attribute__((visibility("default"))) std::int32_t
viSetAttribute(std::uint32_t handle, std::uint32_t attribute, std::uint64_t value) {
    std::lock_guard lock(fake_mutex);
    FakeSession* session = find(handle);
    if (!session)
        return kErrorInvObject;
    if (attribute == kAttrTimeout) {
        session->timeout_ms = value;
        // Kept outside the session too, so a test can still ask for it after the session is
        // closed.
        last_timeout = value;
    } else if (attribute == kAttrTermChar) {
        session->term_char = static_cast<char>(value);
    } else if (attribute == kAttrTermCharEnabled) {
        session->term_char_enabled = value != 0;
    } else {
        return kErrorNsupAttr;
    }
    return kSuccess;
}

__attribute__((visibility("default"))) std::int32_t viWrite(std::uint32_t handle,
                                                            const unsigned char* bytes,
                                                            std::uint32_t count,
                                                            std::uint32_t* written) {
    int fd = -1;
    {
        std::lock_guard lock(fake_mutex);
        FakeSession* session = find(handle);
        if (!session || session->fd < 0)
            return kErrorInvObject;
        // The descriptor is copied out so that send runs without the lock, and a peer that is slow
        // to take the bytes does not block other calls.
        fd = session->fd;
    }
    // Without MSG_NOSIGNAL, writing to a peer that hung up would raise SIGPIPE and end the
    // process; this way it becomes kErrorIo. A partial send counts as success, with the shorter
    // length in written.
    const long n = ::send(fd, bytes, count, MSG_NOSIGNAL);
    *written = n > 0 ? static_cast<std::uint32_t>(n) : 0;
    return n < 0 ? kErrorIo : kSuccess;
}

__attribute__((visibility("default"))) std::int32_t
viRead(std::uint32_t handle, unsigned char* buffer, std::uint32_t count, std::uint32_t* got) {
    *got = 0;
    // Held through the wait in poll as well, so no viClose can erase the session meanwhile; other
    // calls that need the lock wait until this read ends.
    std::lock_guard lock(fake_mutex);
    FakeSession* session = find(handle);
    if (!session || session->fd < 0)
        return kErrorInvObject;
    for (;;) {
        // With the termination character disabled nothing is searched for, and only a full buffer
        // or the timeout ends a successful wait for bytes.
        const auto end = session->term_char_enabled ? session->pending.find(session->term_char)
                                                    : std::string::npos;
        if (end != std::string::npos || session->pending.size() >= count) {
            // With 1.5, a line feed and more pending, end is 3: a count of 256 hands out 4 bytes
            // including the line feed, while a count of 3 hands out 3 and leaves the line feed for
            // the next read.
            const std::size_t n = end != std::string::npos && end < count ? end + 1 : count;
            std::memcpy(buffer, session->pending.data(), n);
            session->pending.erase(0, n);
            *got = static_cast<std::uint32_t>(n);
            // Without a termination character end is npos and end + 1 wraps to 0, which no nonzero
            // n equals, so the status is kSuccessMaxCount.
            return n == end + 1 ? kSuccessTermChar : kSuccessMaxCount;
        }
        pollfd pfd{session->fd, POLLIN, 0};
        // The timeout applies to each wait anew, not to the whole read. On expiry the partial
        // answer is handed out with the error; it fits, since pending is shorter than count
        // whenever this point is reached.
        if (::poll(&pfd, 1, static_cast<int>(session->timeout_ms)) != 1) {
            const std::size_t n = session->pending.size();
            std::memcpy(buffer, session->pending.data(), n);
            session->pending.clear();
            *got = static_cast<std::uint32_t>(n);
            return kErrorTimeout;
        }
        char chunk[512];
        const long n = ::recv(session->fd, chunk, sizeof chunk, 0);
        // Zero means the peer closed the connection; bytes already pending stay in the session and
        // got remains 0.
        if (n <= 0)
            return kErrorIo;
        session->pending.append(chunk, static_cast<std::size_t>(n));
    }
}

#ifndef FAKE_VISA_WITHOUT_CLEAR
__attribute__((visibility("default"))) std::int32_t viClear(std::uint32_t handle) {
    std::lock_guard lock(fake_mutex);
    FakeSession* session = find(handle);
    if (!session || session->fd < 0)
        return kErrorInvObject;
    // Drops only what was already taken from the socket; bytes still waiting in the socket are not
    // touched, and nothing is sent to the instrument.
    session->pending.clear();
    ++clears;
    return kSuccess;
}
#endif

// For the tests: what the library was asked.
__attribute__((visibility("default"))) int fake_visa_clears() {
    std::lock_guard lock(fake_mutex);
    return clears;
}

__attribute__((visibility("default"))) int fake_visa_opens(const char* resource) {
    std::lock_guard lock(fake_mutex);
    const auto it = opens.find(resource);
    return it == opens.end() ? 0 : it->second;
}

// From now on viOpen of resource reaches the instrument at socket_resource.
__attribute__((visibility("default"))) void fake_visa_route(const char* resource,
                                                            const char* socket_resource) {
    std::lock_guard lock(fake_mutex);
    // viOpen looks a route up once, so the target must itself be a SOCKET resource; a second call
    // for the same name replaces the first.
    routes[resource] = socket_resource;
}

__attribute__((visibility("default"))) std::uint64_t fake_visa_last_timeout() {
    std::lock_guard lock(fake_mutex);
    return last_timeout;
}

} // extern "C"
