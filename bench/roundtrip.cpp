// Query/answer pairs per second on loopback TCP: our SOCKET transport against a meter, a bare
// blocking socket against the same meter, and a bare ping-pong with an in-process server that
// answers with the meter's own bytes (the floor of the machine). --resource puts another of our
// sessions (HiSLIP) in the visa mode's place.
//   sb_bench_roundtrip --port P --count N --query TEXT --mode visa|raw|pingpong [--resource R]
// prints "queries_per_second <value>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/visa/session.h"

namespace {

using Clock = std::chrono::steady_clock;

// Sent before the clock starts, so connection start-up effects stay out of the rate.
constexpr int kWarmupQueries = 200;
constexpr std::uint64_t kMeterTimeoutMs = 5000;
constexpr std::size_t kReadCount = 256;

struct Options {
    int port = 0;
    int count = 10000;
    std::string query = "*IDN?";
    std::string mode = "visa";
    std::string resource; // visa mode; empty: the SOCKET resource of --port
};

// Prints the current errno, so call it straight after the failing call. As it does not return,
// callers need no error path of their own.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "sb_bench_roundtrip: %s: %s\n", what, std::strerror(errno));
    std::exit(2);
}

int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    // Turns off Nagle's algorithm, which could hold back a small query while earlier data is
    // unacknowledged and so distort the round-trip time.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Blocking read up to and including the line feed; the answer never spans two queries.
std::size_t read_line(int fd, char* buffer, std::size_t size) {
    // Counts the bytes so far, since TCP may split an answer: "+1.2" followed by "3\n" takes two
    // reads and returns 6. Only the last byte is tested for the line feed, which works because one
    // query is outstanding at a time. Without a line feed, reading stops when the buffer is full.
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n <= 0)
            fail("read");
        got += static_cast<std::size_t>(n);
        if (buffer[got - 1] == '\n')
            return got;
    }
    return got;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            fail("send");
        // send may accept only part of the data, so the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Times count calls of query one after another, each of which must finish its own exchange before
// returning. For example, 10000 calls in 0.5 s give 20000 per second.
template <typename Query> double queries_per_second(int count, Query&& query) {
    for (int i = 0; i < kWarmupQueries; ++i)
        query();
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i)
        query();
    const std::chrono::duration<double> took = Clock::now() - start;
    return count / took.count();
}

double run_visa(const Options& o) {
    ViSession rm = 0;
    ViSession meter = 0;
    const std::string resource = o.resource.empty()
                                     ? "TCPIP0::127.0.0.1::" + std::to_string(o.port) + "::SOCKET"
                                     : o.resource;
    // The two tests differ: the resource manager fails only on a negative status, while the meter
    // must return exactly VI_SUCCESS, so a positive completion code also ends the run.
    if (viOpenDefaultRM(&rm) < 0 || viOpen(rm, resource.c_str(), 0, 0, &meter) != VI_SUCCESS) {
        std::fprintf(stderr, "sb_bench_roundtrip: cannot open %s\n", resource.c_str());
        std::exit(2);
    }
    // Set before the first query, so a silent meter ends the run after 5 seconds.
    viSetAttribute(meter, VI_ATTR_TMO_VALUE, kMeterTimeoutMs);
    char answer[kReadCount];
    // The flush is inside the timed call, so the visa rate includes its cost; the raw and pingpong
    // modes have no such step.
    const double rate = queries_per_second(o.count, [&] {
        // As the measurement cycle asks: late answers dropped first.
        viFlush(meter, VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD);
        viPrintf(meter, "%s\n", o.query.c_str());
        ViUInt32 got = 0;
        // An empty answer counts as a failure too, since otherwise a meter that says nothing would
        // raise the rate.
        if (viRead(meter, answer, kReadCount, &got) < 0 || got == 0) {
            std::fprintf(stderr, "sb_bench_roundtrip: no answer\n");
            std::exit(2);
        }
    });
    viClose(meter);
    viClose(rm);
    return rate;
}

double run_raw(const Options& o) {
    // One connection serves the warm-up and all timed queries, so connecting is not part of the
    // rate.
    const int fd = connect_loopback(o.port);
    const std::string line = o.query + "\n";
    char answer[kReadCount];
    const double rate = queries_per_second(o.count, [&] {
        send_all(fd, line);
        read_line(fd, answer, sizeof answer);
    });
    ::close(fd);
    return rate;
}

// The meter's answer is fetched once, then served by a bare thread that does nothing else.
double run_pingpong(const Options& o) {
    const std::string line = o.query + "\n";
    char answer_bytes[kReadCount];
    {
        const int fd = connect_loopback(o.port);
        send_all(fd, line);
        const std::size_t n = read_line(fd, answer_bytes, sizeof answer_bytes);
        ::close(fd);
        answer_bytes[n] = '\0';
    }
    const std::string answer = answer_bytes;

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the system choose a free one at bind; getsockname then writes it back
    // into address, where the client's connect below reads it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    // The socket is already listening when this thread starts, so the client may connect before
    // accept is reached.
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char request[kReadCount];
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = ::read(fd, request + got, sizeof request - got);
            // A read of 0 means the client has closed its end, which is how this thread is told to
            // finish.
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
            // The request may come in pieces, so the answer waits for its line feed; got then
            // returns to 0 to reuse the buffer for the next one.
            if (request[got - 1] == '\n') {
                send_all(fd, answer);
                got = 0;
            }
        }
        ::close(fd);
    });
    const int fd = connect_loopback(ntohs(address.sin_port));
    char reply[kReadCount];
    const double rate = queries_per_second(o.count, [&] {
        send_all(fd, line);
        read_line(fd, reply, sizeof reply);
    });
    ::close(fd);
    // Must come after the client socket is closed. With it still open the server would wait in
    // read and the join would never return.
    server.join();
    ::close(listener);
    return rate;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    // Takes the arguments as key and value pairs. A last key without a value is dropped, and an
    // unknown key is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view key = argv[i];
        if (key == "--port")
            o.port = std::atoi(argv[i + 1]);
        else if (key == "--count")
            o.count = std::atoi(argv[i + 1]);
        else if (key == "--query")
            o.query = argv[i + 1];
        else if (key == "--mode")
            o.mode = argv[i + 1];
        else if (key == "--resource")
            o.resource = argv[i + 1];
    }
    double rate = 0;
    if (o.mode == "visa")
        rate = run_visa(o);
    else if (o.mode == "raw")
        rate = run_raw(o);
    else if (o.mode == "pingpong")
        rate = run_pingpong(o);
    else {
        std::fprintf(stderr, "sb_bench_roundtrip: unknown mode %s\n", o.mode.c_str());
        // Leaves before the result line, so a run with a bad mode prints no rate.
        return 2;
    }
    std::printf("queries_per_second %.1f\n", rate);
    return 0;
}
