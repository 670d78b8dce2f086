#include "platform/visa/vxi11.h"
#include "platform/visa/socket.h"

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <rpc/rpc.h>
#include <string_view>
#include <sys/socket.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace sb::visa {

namespace {

// Program and version name the core channel both to the port mapper and in the calls themselves;
// the constants after them are the procedure numbers within it.
constexpr rpcprog_t kCoreProgram = 0x0607AF;
constexpr rpcvers_t kCoreVersion = 1;
constexpr rpcproc_t kCreateLink = 10;
constexpr rpcproc_t kDeviceWrite = 11;
constexpr rpcproc_t kDeviceRead = 12;
constexpr rpcproc_t kDeviceClear = 15;
constexpr rpcproc_t kDestroyLink = 23;

constexpr std::uint16_t kPortMapperPort = 111;
// destroy_link is a courtesy (a server drops the link with its connection): close waits no
// longer than this for its answer, nor longer than the open was given.
constexpr std::chrono::milliseconds kDestroyLinkTimeout{500};
// A universal address is at most "xxxx:...:xxxx%zone.ppp.ppp"; anything longer is refused.
constexpr u_int kMaxUniversalAddress = 128;
// Beyond the instrument's own io_timeout, for its answer to travel back.
constexpr std::chrono::milliseconds kReplyMargin{2000};
// Largest value that still fits a signed 32-bit integer; it caps the timeouts sent and also the
// size asked for in one device_read.
constexpr std::uint32_t kMaxTimeoutMs = 0x7FFFFFFF;
// What a link takes in one device_write when the instrument names no limit.
constexpr std::size_t kDefaultMaxRecvSize = 1024;

// Device_ErrorCode, Device_Flags and the reasons a device_read ends.
constexpr long kErrorIoTimeout = 15;
// Flags and reasons are bits and may be combined, so test them with a mask; the error code above
// is a plain number.
constexpr long kFlagEnd = 0x08;
constexpr long kReasonRequestCount = 0x01;
constexpr long kReasonTermChar = 0x02;
constexpr long kReasonEnd = 0x04;

// libtirpc, and the Kerberos libraries it brings along, load at the first VXI-11 open rather
// than with the program: no other part of it uses them.
constexpr char kRpcLibrary[] = "libtirpc.so.3";

struct RpcLibrary {
    decltype(&::clnt_vc_create) clnt_vc_create = nullptr;
    decltype(&::xdr_pmap) xdr_pmap = nullptr;
    decltype(&::xdr_rpcb) xdr_rpcb = nullptr;
    decltype(&::xdr_wrapstring) xdr_wrapstring = nullptr;
    decltype(&::xdr_long) xdr_long = nullptr;
    decltype(&::xdr_u_long) xdr_u_long = nullptr;
    decltype(&::xdr_u_short) xdr_u_short = nullptr;
    decltype(&::xdr_bool) xdr_bool = nullptr;
    decltype(&::xdr_char) xdr_char = nullptr;
    decltype(&::xdr_string) xdr_string = nullptr;
    decltype(&::xdr_bytes) xdr_bytes = nullptr;
};

// Null when the library or one of its functions is missing. Loaded once and never unloaded.
const RpcLibrary* rpc_library() {
    static const RpcLibrary* const loaded = []() -> const RpcLibrary* {
        void* handle = ::dlopen(kRpcLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle)
            return nullptr;
        auto* library = new RpcLibrary;
        bool complete = true;
        const auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(
                ::dlsym(handle, name));
            complete = complete && function;
        };
        bind(library->clnt_vc_create, "clnt_vc_create");
        bind(library->xdr_pmap, "xdr_pmap");
        bind(library->xdr_rpcb, "xdr_rpcb");
        bind(library->xdr_wrapstring, "xdr_wrapstring");
        bind(library->xdr_long, "xdr_long");
        bind(library->xdr_u_long, "xdr_u_long");
        bind(library->xdr_u_short, "xdr_u_short");
        bind(library->xdr_bool, "xdr_bool");
        bind(library->xdr_char, "xdr_char");
        bind(library->xdr_string, "xdr_string");
        bind(library->xdr_bytes, "xdr_bytes");
        if (complete)
            return library;
        delete library;
        ::dlclose(handle);
        return nullptr;
    }();
    return loaded;
}

// The XDR routines run only inside calls on a client, which exists once the library loaded.
const RpcLibrary& rpc() {
    // Dereferences without a test, so it may be called only after connect() has found the library
    // present.
    return *rpc_library();
}

// The XDR routines below, not these structs, decide the order on the wire. A long may be eight
// bytes in memory, but XDR sends it as four.
struct CreateLinkParms {
    long client_id = 0;
    bool_t lock_device = 0;
    u_long lock_timeout = 0;
    char* device = nullptr;
};
struct CreateLinkResp {
    long error = 0;
    long lid = 0;
    u_short abort_port = 0;
    u_long max_recv_size = 0;
};
struct WriteParms {
    long lid = 0;
    u_long io_timeout = 0;
    u_long lock_timeout = 0;
    long flags = 0;
    u_int size = 0;
    char* data = nullptr;
};
struct WriteResp {
    long error = 0;
    u_long size = 0;
};
struct ReadParms {
    long lid = 0;
    u_long request_size = 0;
    u_long io_timeout = 0;
    u_long lock_timeout = 0;
    long flags = 0;
    char term_char = 0;
};
struct ReadResp {
    long error = 0;
    long reason = 0;
    u_int size = 0;
    char* data = nullptr; // the caller's buffer, `capacity` bytes
    u_int capacity = 0;
};

// The chain stops at the first field that fails, and the false result makes the whole RPC fail.
// ~0u sets no limit on the length of the device name.
bool_t xdr_create_link_parms(XDR* xdr, CreateLinkParms* p) {
    return rpc().xdr_long(xdr, &p->client_id) && rpc().xdr_bool(xdr, &p->lock_device) &&
           rpc().xdr_u_long(xdr, &p->lock_timeout) && rpc().xdr_string(xdr, &p->device, ~0u);
}
bool_t xdr_create_link_resp(XDR* xdr, CreateLinkResp* r) {
    return rpc().xdr_long(xdr, &r->error) && rpc().xdr_long(xdr, &r->lid) &&
           rpc().xdr_u_short(xdr, &r->abort_port) && rpc().xdr_u_long(xdr, &r->max_recv_size);
}
bool_t xdr_write_parms(XDR* xdr, WriteParms* p) {
    // xdr_bytes sends a length, the data and padding to a multiple of four: 5 bytes of data take 4
    // + 5 + 3 = 12. Passing the size as its own limit means the limit cannot reject the data.
    return rpc().xdr_long(xdr, &p->lid) && rpc().xdr_u_long(xdr, &p->io_timeout) &&
           rpc().xdr_u_long(xdr, &p->lock_timeout) && rpc().xdr_long(xdr, &p->flags) &&
           rpc().xdr_bytes(xdr, &p->data, &p->size, p->size);
}
bool_t xdr_write_resp(XDR* xdr, WriteResp* r) {
    return rpc().xdr_long(xdr, &r->error) && rpc().xdr_u_long(xdr, &r->size);
}
bool_t xdr_read_parms(XDR* xdr, ReadParms* p) {
    return rpc().xdr_long(xdr, &p->lid) && rpc().xdr_u_long(xdr, &p->request_size) &&
           rpc().xdr_u_long(xdr, &p->io_timeout) && rpc().xdr_u_long(xdr, &p->lock_timeout) &&
           rpc().xdr_long(xdr, &p->flags) && rpc().xdr_char(xdr, &p->term_char);
}
// Because data is already set, xdr_bytes decodes straight into the caller's buffer instead of
// allocating one. A reply longer than capacity fails to decode, so it cannot run past the buffer.
bool_t xdr_read_resp(XDR* xdr, ReadResp* r) {
    return rpc().xdr_long(xdr, &r->error) && rpc().xdr_long(xdr, &r->reason) &&
           rpc().xdr_bytes(xdr, &r->data, &r->size, r->capacity);
}
// Here the flags come before the timeouts and lock_timeout before io_timeout, unlike in the write
// and read parameters; keep the routine below in this order.
struct GenericParms {
    long lid = 0;
    long flags = 0;
    u_long lock_timeout = 0;
    u_long io_timeout = 0;
};
bool_t xdr_generic_parms(XDR* xdr, GenericParms* p) {
    return rpc().xdr_long(xdr, &p->lid) && rpc().xdr_long(xdr, &p->flags) &&
           rpc().xdr_u_long(xdr, &p->lock_timeout) && rpc().xdr_u_long(xdr, &p->io_timeout);
}
bool_t xdr_device_error(XDR* xdr, long* error) {
    return rpc().xdr_long(xdr, error);
}

// The template accepts only a routine with the XDR signature, but once cast the type of its
// argument is lost: the caller must pass clnt_call a pointer to the very struct the routine
// expects. The step through a plain function pointer avoids a compiler warning about mismatched
// function types.
template <typename T> xdrproc_t as_xdrproc(bool_t (*routine)(XDR*, T*)) {
    return reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(routine));
}

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds time_left(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
}

// A negative timeout becomes 0 and one above kMaxTimeoutMs becomes kMaxTimeoutMs, so the value
// fits the 32-bit field.
u_long to_ms(std::chrono::milliseconds timeout) {
    return static_cast<u_long>(
        std::clamp<long long>(timeout.count(), 0, static_cast<long long>(kMaxTimeoutMs)));
}

// Splits into seconds and microseconds: 2500 ms gives 2 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds timeout) {
    const auto ms = static_cast<long long>(to_ms(timeout));
    return {static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
}

// A blocking TCP connection to host:port and the address it reached, for clnt_vc_create. The
// connect itself is ours and bounded by the deadline: libtirpc's waits for the kernel, two
// minutes on a host that drops the connection attempt.
int connect_blocking(const std::string& host, std::uint16_t port,
                     std::chrono::steady_clock::time_point deadline, sockaddr_storage& peer,
                     socklen_t& length) {
    const int fd = connect_tcp(host, port, deadline);
    if (fd < 0)
        return -1;
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        (peer.ss_family != AF_INET && peer.ss_family != AF_INET6)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The last two fields of a universal address ("::1.180.165") are the port.
std::uint16_t port_of_universal_address(std::string_view address) {
    // Gives 0, which is no usable port, when there are fewer than two dots or a field is not a
    // number from 0 to 255.
    const auto low_dot = address.rfind('.');
    if (low_dot == std::string_view::npos || low_dot == 0)
        return 0;
    const auto high_dot = address.rfind('.', low_dot - 1);
    if (high_dot == std::string_view::npos)
        return 0;
    // strtoul needs a terminated string, which a view does not promise. An empty field has to be
    // tested for separately, because strtoul then stops at the terminator and *end looks like a
    // full parse.
    const std::string high(address.substr(high_dot + 1, low_dot - high_dot - 1));
    const std::string low(address.substr(low_dot + 1));
    char* end = nullptr;
    const unsigned long high_byte = std::strtoul(high.c_str(), &end, 10);
    if (high.empty() || *end || high_byte > 255)
        return 0;
    const unsigned long low_byte = std::strtoul(low.c_str(), &end, 10);
    if (low.empty() || *end || low_byte > 255)
        return 0;
    // For "::1.180.165" this is 180 * 256 + 165 = 46245.
    return static_cast<std::uint16_t>(high_byte << 8 | low_byte);
}

// The core channel's port from the port mapper on an open connection: the portmapper's GETPORT
// (version 2) first, which is all that many instruments serve, then rpcbind's GETADDR
// (version 3) for the connection's family. 0 when neither knows it.
bool_t xdr_universal_address(XDR* xdr, char** address) {
    return rpc().xdr_string(xdr, address, kMaxUniversalAddress);
}

std::uint16_t look_up_core_port(int fd, sockaddr_storage& mapper, socklen_t length,
                                Clock::time_point deadline) {
    netbuf where{length, length, &mapper};
    if (CLIENT* portmapper = rpc().clnt_vc_create(fd, &where, PMAPPROG, PMAPVERS, 0, 0)) {
        pmap query{kCoreProgram, kCoreVersion, IPPROTO_TCP, 0};
        u_long port = 0;
        const clnt_stat status =
            clnt_call(portmapper, PMAPPROC_GETPORT, as_xdrproc(rpc().xdr_pmap), &query,
                      as_xdrproc(rpc().xdr_u_long), &port, to_timeval(time_left(deadline)));
        clnt_destroy(portmapper);
        if (status == RPC_SUCCESS && port > 0 && port <= 0xFFFF)
            return static_cast<std::uint16_t>(port);
        // A mapper that did not answer in time will not answer the next question either.
        if (status == RPC_TIMEDOUT || status == RPC_CANTRECV || status == RPC_CANTSEND)
            return 0;
    }
    CLIENT* rpcbind = rpc().clnt_vc_create(fd, &where, RPCBPROG, RPCBVERS, 0, 0);
    if (!rpcbind)
        return 0;
    char netid[] = "tcp6";
    if (mapper.ss_family == AF_INET)
        netid[3] = '\0';
    char empty[] = "";
    rpcb query{kCoreProgram, kCoreVersion, netid, empty, empty};
    char* address = nullptr;
    std::uint16_t port = 0;
    if (clnt_call(rpcbind, RPCBPROC_GETADDR, as_xdrproc(rpc().xdr_rpcb), &query,
                  as_xdrproc(xdr_universal_address), &address,
                  to_timeval(time_left(deadline))) == RPC_SUCCESS &&
        address)
        port = port_of_universal_address(address);
    clnt_freeres(rpcbind, as_xdrproc(xdr_universal_address), &address);
    clnt_destroy(rpcbind);
    return port;
}

} // namespace

Vxi11Transport::Vxi11Transport(std::string host, std::string device)
    : host_(std::move(host)), device_(std::move(device)) {}

Vxi11Transport::~Vxi11Transport() {
    if (!client_)
        return;
    if (linked_) {
        long link = lid_;
        long error = 0;
        clnt_call(client_, kDestroyLink, as_xdrproc(xdr_device_error), &link,
                  as_xdrproc(xdr_device_error), &error,
                  to_timeval(std::min(open_timeout_, kDestroyLinkTimeout)));
    }
    clnt_destroy(client_);
}

// libtirpc asks an IPv6 host's port mapper with rpcbind versions 4 and 3 only, which many
// instruments do not serve, and connects without a time-out; so the port is looked up here, and
// both connections go to the one address the resource names (with its zone).
__rpc_client* Vxi11Transport::create_client(Clock::time_point deadline) {
    const auto waited = [&] {
        return Clock::now() >= deadline
                   ? "no answer within " + std::to_string(open_timeout_.count()) + " ms"
                   : std::string("refused");
    };
    sockaddr_storage mapper{};
    socklen_t mapper_length = 0;
    const int mapper_fd = connect_blocking(host_, kPortMapperPort, deadline, mapper, mapper_length);
    if (mapper_fd < 0) {
        failure_ = host_ + " port " + std::to_string(kPortMapperPort) +
                   " (port mapper): " + waited() +
                   "; check the host, and that the instrument is on and offers VXI-11";
        return nullptr;
    }
    const std::uint16_t port = look_up_core_port(mapper_fd, mapper, mapper_length, deadline);
    ::close(mapper_fd);
    if (port == 0) {
        failure_ = host_ + ": its port mapper names no VXI-11 core channel (" +
                   (Clock::now() >= deadline ? waited() : std::string("none registered")) +
                   "); try its TCPIP0::host::port::SOCKET or hislip0 form";
        return nullptr;
    }
    sockaddr_storage core{};
    socklen_t core_length = 0;
    const int core_fd = connect_blocking(host_, port, deadline, core, core_length);
    if (core_fd < 0) {
        failure_ = host_ + " port " + std::to_string(port) + " (VXI-11 core channel): " + waited() +
                   "; check that no firewall stands between";
        return nullptr;
    }
    netbuf where{core_length, core_length, &core};
    CLIENT* client = rpc().clnt_vc_create(core_fd, &where, kCoreProgram, kCoreVersion, 0, 0);
    if (!client) {
        ::close(core_fd);
        return nullptr;
    }
    clnt_control(client, CLSET_FD_CLOSE, nullptr);
    return client;
}

ViStatus Vxi11Transport::connect(std::chrono::milliseconds timeout) {
    // The whole open (port mapper, connection, create_link) within the time-out it was given.
    open_timeout_ = timeout;
    const auto deadline =
        to_ms(timeout) >= kMaxTimeoutMs ? Clock::time_point::max() : Clock::now() + timeout;
    const RpcLibrary* library = rpc_library();
    if (!library)
        return VI_ERROR_LIBRARY_NFOUND;
    client_ = create_client(deadline);
    if (!client_)
        return Clock::now() >= deadline ? VI_ERROR_TMO : VI_ERROR_RSRC_NFOUND;
    CreateLinkParms parms;
    parms.client_id = static_cast<long>(reinterpret_cast<std::uintptr_t>(this) & 0x7FFFFFFF);
    std::vector<char> device(device_.begin(), device_.end());
    device.push_back('\0');
    parms.device = device.data();
    CreateLinkResp resp;
    const clnt_stat linked =
        clnt_call(client_, kCreateLink, as_xdrproc(xdr_create_link_parms), &parms,
                  as_xdrproc(xdr_create_link_resp), &resp, to_timeval(time_left(deadline)));
    if (linked == RPC_TIMEDOUT) {
        failure_ = host_ + ": " + device_ + " did not answer its link request within " +
                   std::to_string(open_timeout_.count()) + " ms; is the instrument busy?";
        return VI_ERROR_TMO;
    }
    if (linked != RPC_SUCCESS || resp.error != 0) {
        failure_ = host_ + ": no device " + device_ + " there; inst0 is the usual name";
        return VI_ERROR_RSRC_NFOUND;
    }
    lid_ = resp.lid;
    linked_ = true;
    max_recv_size_ = resp.max_recv_size > 0 ? resp.max_recv_size : kDefaultMaxRecvSize;
    return VI_SUCCESS;
}

// With a limit of 1024, a message of 2500 bytes goes as 1024, 1024 and 452, with END on the third.
// The loop tests at its end, so an empty message still sends one device_write, with END. On
// failure `written` holds what the instrument had accepted.
ViStatus Vxi11Transport::write(std::string_view bytes, std::chrono::milliseconds timeout,
                               std::size_t& written) {
    written = 0;
    if (closed_.load() || !linked_)
        return VI_ERROR_INV_OBJECT;
    // A message longer than the link takes goes in parts; END marks the last.
    do {
        const std::size_t part = std::min(bytes.size() - written, max_recv_size_);
        std::vector<char> data(bytes.begin() + static_cast<long>(written),
                               bytes.begin() + static_cast<long>(written + part));
        WriteParms parms;
        parms.lid = lid_;
        parms.io_timeout = to_ms(timeout);
        parms.flags = written + part == bytes.size() ? kFlagEnd : 0;
        parms.size = static_cast<u_int>(part);
        parms.data = data.data();
        WriteResp resp;
        // This local hides the rpc() function for the rest of the block. The wait exceeds the
        // instrument's io_timeout, so its own timeout error can arrive before the RPC gives up.
        const clnt_stat rpc =
            clnt_call(client_, kDeviceWrite, as_xdrproc(xdr_write_parms), &parms,
                      as_xdrproc(xdr_write_resp), &resp, to_timeval(timeout + kReplyMargin));
        // If close() was called while the RPC was under way, the failure is reported as a closed
        // session rather than a lost connection.
        if (rpc != RPC_SUCCESS)
            return closed_.load() ? VI_ERROR_INV_OBJECT : VI_ERROR_CONN_LOST;
        if (resp.error != 0)
            return resp.error == kErrorIoTimeout ? VI_ERROR_TMO : VI_ERROR_IO;
        // The cap keeps `written` within the message even if the instrument claims more than it
        // was sent; otherwise the subtraction for the next part could wrap around.
        written += std::min<std::size_t>(resp.size, part);
        if (resp.size < part)
            return VI_ERROR_IO;
    } while (written < bytes.size());
    return VI_SUCCESS;
}

ViStatus Vxi11Transport::read(char* buffer, std::size_t count, std::chrono::milliseconds timeout,
                              std::size_t& got) {
    got = 0;
    if (closed_.load() || !linked_)
        return VI_ERROR_INV_OBJECT;
    if (count == 0)
        return VI_SUCCESS_MAX_CNT;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A device may hand an answer over in several device_reads; what arrived before one of
    // them fails is still counted.
    for (;;) {
        const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       deadline - std::chrono::steady_clock::now()),
                                   std::chrono::milliseconds(0));
        ReadParms parms;
        parms.lid = lid_;
        parms.request_size = static_cast<u_long>(std::min<std::size_t>(count - got, kMaxTimeoutMs));
        parms.io_timeout = to_ms(left);
        ReadResp resp;
        resp.data = buffer + got;
        resp.capacity = static_cast<u_int>(parms.request_size);
        const clnt_stat rpc =
            clnt_call(client_, kDeviceRead, as_xdrproc(xdr_read_parms), &parms,
                      as_xdrproc(xdr_read_resp), &resp, to_timeval(left + kReplyMargin));
        // More data than was asked for is refused before any of it is stored; the rest of
        // that reply is skipped by the next call, so the link stays usable.
        if (rpc == RPC_CANTDECODERES)
            return VI_ERROR_IO;
        if (rpc != RPC_SUCCESS)
            return closed_.load() ? VI_ERROR_INV_OBJECT : VI_ERROR_CONN_LOST;
        got += std::min<std::size_t>(resp.size, count - got);
        if (resp.error != 0)
            return resp.error == kErrorIoTimeout ? VI_ERROR_TMO : VI_ERROR_IO;
        if (resp.reason & (kReasonEnd | kReasonTermChar))
            return VI_SUCCESS;
        if ((resp.reason & kReasonRequestCount) || got == count)
            return VI_SUCCESS_MAX_CNT;
        if (std::chrono::steady_clock::now() >= deadline)
            return VI_ERROR_TMO;
    }
}

// A VXI-11 instrument drops an unread answer when the next command arrives (IEEE 488.2
// query interrupted), so there is nothing on our side to drop.
void Vxi11Transport::clear(std::chrono::milliseconds) {}

// Shares the write path's handling of timeouts and errors, but sends no data and leaves flags and
// lock_timeout at 0.
ViStatus Vxi11Transport::device_clear(std::chrono::milliseconds timeout) {
    if (closed_.load() || !linked_)
        return VI_ERROR_INV_OBJECT;
    GenericParms parms;
    parms.lid = lid_;
    parms.io_timeout = to_ms(timeout);
    long error = 0;
    const clnt_stat rpc =
        clnt_call(client_, kDeviceClear, as_xdrproc(xdr_generic_parms), &parms,
                  as_xdrproc(xdr_device_error), &error, to_timeval(timeout + kReplyMargin));
    if (rpc != RPC_SUCCESS)
        return closed_.load() ? VI_ERROR_INV_OBJECT : VI_ERROR_CONN_LOST;
    if (error != 0)
        return error == kErrorIoTimeout ? VI_ERROR_TMO : VI_ERROR_IO;
    return VI_SUCCESS;
}

// Only raises the flag that later calls check on entry. The link and the connection stay up until
// the destructor, and an RPC in progress runs on to its reply or timeout.
void Vxi11Transport::close() {
    closed_.store(true);
}

} // namespace sb::visa
