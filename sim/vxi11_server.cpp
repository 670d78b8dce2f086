/*
 * Serves VXI-11 core calls over TCP. The accept loop starts a thread per client, whose
 * Vxi11Connection reads a record, decodes it as an RPC call, dispatches on the procedure and sends
 * back one framed reply. Program messages go from device_write to the meter model, and its answers
 * wait in the link until device_read fetches them. Links belong to the connection that created
 * them, while the devices, the recorder and the link counter are shared through the server. The
 * stop descriptor goes to the socket helpers and is polled during simulated delays, so a stop
 * reaches threads that wait there.
 */
#include "sim/vxi11_server.h"
#include "sim/accept.h"

#include "sim/meter_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

constexpr std::size_t kMaxRecord = 1 << 20;
// The write size announced to clients by create_link; device_write itself does not check it.
constexpr std::uint32_t kMaxRecvSize = 1 << 16;
// Top bit of the four-byte record mark. The other 31 bits are the fragment's length, so 0x80000018
// is a final fragment of 24 bytes.
constexpr std::uint32_t kLastFragment = 0x80000000u;

// ONC RPC message and reply words.
constexpr std::uint32_t kCall = 0;
constexpr std::uint32_t kReply = 1;
constexpr std::uint32_t kMsgAccepted = 0;
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kProgUnavail = 1;
constexpr std::uint32_t kProgMismatch = 2;
constexpr std::uint32_t kProcUnavail = 3;
constexpr std::uint32_t kGarbageArgs = 4;

enum Procedure : std::uint32_t {
    kNull = 0,
    kCreateLink = 10,
    kDeviceWrite = 11,
    kDeviceRead = 12,
    kDeviceReadStb = 13,
    kDeviceTrigger = 14,
    kDeviceClear = 15,
    kDeviceRemote = 16,
    kDeviceLocal = 17,
    kDeviceLock = 18,
    kDeviceUnlock = 19,
    kDestroyLink = 23,
};

// Device_ErrorCode values.
constexpr std::int32_t kNoError = 0;
constexpr std::int32_t kDeviceNotAccessible = 3;
constexpr std::int32_t kInvalidLink = 4;
constexpr std::int32_t kIoTimeout = 15;

// Device_Flags and read reasons.
constexpr std::uint32_t kFlagEnd = 0x08;
constexpr std::uint32_t kFlagTermChar = 0x80;
constexpr std::uint32_t kReasonRequestCount = 0x01;
constexpr std::uint32_t kReasonTermChar = 0x02;
constexpr std::uint32_t kReasonEnd = 0x04;

// Decodes big-endian XDR from a view it does not own, so the record must outlive both the reader
// and the views opaque() returns. A failed read latches ok_ to false and yields zero or an empty
// view, which lets callers decode a run of fields and check ok() once before using them.
class XdrReader {
  public:
    explicit XdrReader(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    std::uint32_t u32() {
        // pos_ never passes the end of the data, so this subtraction cannot wrap.
        if (data_.size() - pos_ < 4) {
            ok_ = false;
            return 0;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
        pos_ += 4;
        return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
               (std::uint32_t{p[2]} << 8) | p[3];
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::string_view opaque(std::size_t max) {
        const std::uint32_t length = u32();
        // XDR pads opaque data to a multiple of four: a length of 5 occupies 8 bytes. The padding
        // is skipped but left out of the returned view.
        const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
        if (!ok_ || length > max || data_.size() - pos_ < padded) {
            ok_ = false;
            return {};
        }
        const auto out = data_.substr(pos_, length);
        pos_ += padded;
        return out;
    }

  private:
    std::string_view data_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

class XdrWriter {
  public:
    void u32(std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out_ += static_cast<char>((value >> shift) & 0xFF);
    }
    void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
    void opaque(std::string_view bytes) {
        u32(static_cast<std::uint32_t>(bytes.size()));
        out_ += bytes;
        // The outer modulo handles sizes that are already aligned: 5 bytes get 3 zeros, 8 bytes
        // get none instead of 4.
        out_.append((4 - bytes.size() % 4) % 4, '\0');
    }
    std::string& str() { return out_; }

  private:
    std::string out_;
};

// rpcbind's own clients (versions 3 and 4) ask for the tcp6 entry; the portmapper's (version 2)
// get the tcp one, which names the same port. Drops an old entry first; false when none is set.
bool set_tcp6_entry(std::uint16_t port, bool set) {
    netconfig* tcp6 = ::getnetconfigent("tcp6");
    if (!tcp6)
        return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    netbuf where{sizeof address, sizeof address, &address};
    ::rpcb_unset(kVxi11CoreProgram, kVxi11CoreVersion, tcp6);
    // With set false the call to rpcb_set is skipped, which is how stop() uses this function just
    // to remove the entry.
    const bool done = set && ::rpcb_set(kVxi11CoreProgram, kVxi11CoreVersion, tcp6, &where);
    ::freenetconfigent(tcp6);
    return done;
}

bool iequals(std::string_view a, std::string_view b) {
    // The size test comes first because std::equal would otherwise run past a shorter b. The casts
    // are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// One client connection and the links it created; lives on the connection's thread.
class Vxi11Connection {
  public:
    Vxi11Connection(Vxi11Server& server, int fd) : server_(server), fd_(fd) {}

    // Ends when reading or sending fails; a message that answer() rejects is skipped and the
    // connection stays open. Calls are handled one at a time, so a device_read that waits for the
    // meter holds back later calls on this connection.
    void run() {
        std::string record;
        while (read_record(record)) {
            std::string reply;
            if (!answer(record, reply))
                continue;
            std::string framed;
            XdrWriter header;
            // The reply always goes out as a single fragment. A null call's reply is six words, so
            // its mark is 0x80000018.
            header.u32(kLastFragment | static_cast<std::uint32_t>(reply.size()));
            framed = header.str() + reply;
            if (!send_all(fd_, framed, server_.stop_fd_))
                break;
        }
    }

  private:
    // State of one create_link. The model is borrowed from the server's device list, and links to
    // the same device share it, while pending input and output are kept per link.
    struct Link {
        MeterModel* model;
        std::string input;  // bytes of a program message not yet ended
        std::string output; // answer not yet read
        // Earliest time the answer may be read; it has meaning only while output is not empty.
        std::chrono::steady_clock::time_point ready;
        bool stalled = false; // the answer in output stops short: no END after it
    };

    // Joins fragments until one carries the last-fragment bit: marks 0x00000010 and 0x80000008
    // give one record of 24 bytes. False ends the connection, since after a broken record there is
    // no known place to resume in the stream.
    bool read_record(std::string& record) {
        record.clear();
        for (;;) {
            char mark[4];
            if (!read_exact(fd_, mark, 4, server_.stop_fd_))
                return false;
            XdrReader reader(std::string_view(mark, 4));
            const std::uint32_t word = reader.u32();
            const std::size_t length = word & ~kLastFragment;
            // Tested before the resize, so a large announced length is refused without allocating
            // for it. The limit covers all fragments together.
            if (record.size() + length > kMaxRecord)
                return false;
            const std::size_t at = record.size();
            record.resize(at + length);
            if (!read_exact(fd_, record.data() + at, length, server_.stop_fd_))
                return false;
            if (word & kLastFragment)
                return true;
        }
    }

    // False when the message is no call and gets no reply.
    bool answer(std::string_view record, std::string& reply) {
        XdrReader in(record);
        const std::uint32_t xid = in.u32();
        if (in.u32() != kCall)
            return false;
        const std::uint32_t rpc_version = in.u32();
        const std::uint32_t program = in.u32();
        const std::uint32_t version = in.u32();
        const std::uint32_t procedure = in.u32();
        in.u32(); // credential flavour
        in.opaque(400);
        in.u32(); // verifier flavour
        in.opaque(400);
        // One check covers every header field above, because a short read stays latched. The
        // reader now stands at the procedure's arguments, where call() goes on.
        if (!in.ok() || rpc_version != 2)
            return false;
        XdrWriter out;
        out.u32(xid);
        out.u32(kReply);
        out.u32(kMsgAccepted);
        out.u32(0); // AUTH_NONE verifier
        out.u32(0);
        if (program != kVxi11CoreProgram) {
            out.u32(kProgUnavail);
        } else if (version != kVxi11CoreVersion) {
            out.u32(kProgMismatch);
            // A version mismatch carries the lowest and highest supported versions, which are the
            // same here.
            out.u32(kVxi11CoreVersion);
            out.u32(kVxi11CoreVersion);
        } else {
            XdrWriter result;
            const std::uint32_t status = call(procedure, in, result);
            out.u32(status);
            // Results follow only a success status; for any other, what call() wrote is dropped.
            if (status == kSuccess)
                out.str() += result.str();
        }
        reply = std::move(out.str());
        return true;
    }

    // Returns the RPC status, not the device's. An unknown link is still kSuccess at this level,
    // with kInvalidLink as the first word of the result; kGarbageArgs means the arguments did not
    // decode.
    std::uint32_t call(std::uint32_t procedure, XdrReader& in, XdrWriter& out) {
        switch (procedure) {
        case kNull:
            return kSuccess;
        case kCreateLink: {
            in.i32(); // clientId
            in.u32(); // lockDevice
            in.u32(); // lock_timeout
            const auto device = in.opaque(256);
            if (!in.ok())
                return kGarbageArgs;
            MeterModel* model = nullptr;
            // The loop does not stop at a match, so if a name is listed twice the last entry wins.
            for (const auto& [name, meter] : server_.devices_) {
                if (iequals(name, device))
                    model = meter;
            }
            if (!model) {
                // A refusal keeps the four-word layout of a successful reply, because the client
                // decodes the same structure either way.
                out.i32(kDeviceNotAccessible);
                out.i32(0);
                out.u32(0);
                out.u32(kMaxRecvSize);
                return kSuccess;
            }
            std::int32_t lid = 0;
            {
                // The counter is shared by all connection threads. links_ is not, so an id issued
                // on another connection is answered with kInvalidLink.
                std::lock_guard lock(server_.clients_mutex_);
                lid = server_.next_link_++;
            }
            links_[lid] = Link{model, {}, {}, {}};
            out.i32(kNoError);
            out.i32(lid);
            out.u32(0); // no abort channel
            out.u32(kMaxRecvSize);
            return kSuccess;
        }
        case kDeviceWrite: {
            const std::int32_t lid = in.i32();
            in.u32(); // io_timeout
            in.u32(); // lock_timeout
            const std::uint32_t flags = in.u32();
            const auto data = in.opaque(kMaxRecord);
            if (!in.ok())
                return kGarbageArgs;
            const auto link = links_.find(lid);
            if (link == links_.end()) {
                out.i32(kInvalidLink);
                out.u32(0);
                return kSuccess;
            }
            write(link->second, data, (flags & kFlagEnd) != 0);
            out.i32(kNoError);
            out.u32(static_cast<std::uint32_t>(data.size()));
            return kSuccess;
        }
        case kDeviceRead: {
            const std::int32_t lid = in.i32();
            const std::uint32_t request_size = in.u32();
            const std::uint32_t io_timeout = in.u32();
            in.u32(); // lock_timeout
            const std::uint32_t flags = in.u32();
            const char term_char = static_cast<char>(in.u32());
            if (!in.ok())
                return kGarbageArgs;
            const auto link = links_.find(lid);
            if (link == links_.end()) {
                out.i32(kInvalidLink);
                out.u32(0);
                out.opaque({});
                return kSuccess;
            }
            read(link->second, request_size, std::chrono::milliseconds(io_timeout),
                 (flags & kFlagTermChar) != 0, term_char, out);
            return kSuccess;
        }
        case kDeviceReadStb: {
            // A missing argument reads as 0, and ids start at 1, so it is answered as an invalid
            // link.
            const auto link = links_.find(in.i32());
            out.i32(link == links_.end() ? kInvalidLink : kNoError);
            out.u32(0);
            return kSuccess;
        }
        case kDeviceClear: {
            const auto link = links_.find(in.i32());
            if (link != links_.end()) {
                // Drops both a half-received message and an unread answer, so the next write does
                // not report an interrupted query for it.
                link->second.input.clear();
                link->second.output.clear();
            }
            out.i32(link == links_.end() ? kInvalidLink : kNoError);
            return kSuccess;
        }
        case kDeviceTrigger:
        case kDeviceRemote:
        case kDeviceLocal:
        case kDeviceLock:
        case kDeviceUnlock: {
            const auto link = links_.find(in.i32());
            out.i32(link == links_.end() ? kInvalidLink : kNoError);
            return kSuccess;
        }
        case kDestroyLink: {
            const std::int32_t lid = in.i32();
            if (!in.ok())
                return kGarbageArgs;
            out.i32(links_.erase(lid) ? kNoError : kInvalidLink);
            return kSuccess;
        }
        default:
            return kProcUnavail;
        }
    }

    void write(Link& link, std::string_view data, bool end) {
        // A new write while an answer is still unread discards that answer and tells the model its
        // query was interrupted.
        if (!link.output.empty()) {
            link.output.clear();
            link.model->interrupted();
        }
        link.stalled = false;
        link.input += data;
        for (;;) {
            const auto lf = link.input.find('\n');
            // A message ends at a line feed, or at the end of the data when the END flag is set.
            // "A\nB" with END gives two messages; without END, "B" stays in input for the next
            // write.
            if (lf == std::string::npos && !(end && !link.input.empty()))
                break;
            const std::size_t size = lf == std::string::npos ? link.input.size() : lf + 1;
            const std::string message = link.input.substr(0, size);
            link.input.erase(0, size);
            // Recorded with its line ending, but handed to the model without it.
            server_.recorder_.record(link.model->who(), "rx", message);
            std::string_view text(message);
            if (!text.empty() && text.back() == '\n')
                text.remove_suffix(1);
            if (!text.empty() && text.back() == '\r')
                text.remove_suffix(1);
            if (const auto reply = link.model->handle(text)) {
                const auto now = std::chrono::steady_clock::now();
                // Delays add up while answers queue. Two queries of 200 ms each in one write are
                // ready after 400 ms, because the second starts from the first one's ready time.
                link.ready = std::max(link.output.empty() ? now : link.ready, now) + reply->delay;
                // A stall cuts the answer short only when stall_after lies inside the text; zero
                // or a value at or past its end delivers it whole.
                if (reply->stall_after > 0 && reply->stall_after < reply->text.size()) {
                    link.output += reply->text.substr(0, reply->stall_after);
                    link.stalled = true;
                } else {
                    link.output += reply->text;
                }
            }
        }
    }

    void read(Link& link, std::uint32_t request_size, std::chrono::milliseconds io_timeout,
              bool use_term_char, char term_char, XdrWriter& out) {
        const auto now = std::chrono::steady_clock::now();
        // The clamp against a zero duration covers an answer that became ready in the past.
        const auto wait = link.output.empty()
                              ? io_timeout
                              : std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::max(link.ready - now, now - now));
        // io_timeout can be any 32-bit value, so it is capped before the cast to int: a negative
        // timeout would make poll wait without end. An answer that is merely late stays in output
        // for a later read.
        if (link.output.empty() || wait > io_timeout) {
            // Nothing comes in time: wait the client's io_timeout, as a device would.
            pollfd fd{server_.stop_fd_, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<long long>(io_timeout.count(), 1 << 30)));
            out.i32(kIoTimeout);
            out.u32(0);
            out.opaque({});
            return;
        }
        if (wait.count() > 0) {
            pollfd fd{server_.stop_fd_, POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(wait.count()));
        }
        std::size_t size = std::min<std::size_t>(request_size, link.output.size());
        std::uint32_t reason = 0;
        if (use_term_char) {
            // The terminator counts as part of the piece: with "12\n34" and a line feed as
            // terminator, 3 bytes are returned and "34" remains.
            const auto at = link.output.find(term_char);
            if (at != std::string::npos && at < size) {
                size = at + 1;
                reason |= kReasonTermChar;
            }
        }
        const std::string chunk = link.output.substr(0, size);
        link.output.erase(0, size);
        // END is given only when the whole answer has gone out. Ten bytes read in fours come as 4,
        // 4 and 2, with END on the last. A stalled answer never gets END, and the read after its
        // last byte times out.
        if (link.output.empty() && !link.stalled)
            reason |= kReasonEnd;
        else if (size == request_size)
            reason |= kReasonRequestCount;
        server_.recorder_.record(link.model->who(), "tx", chunk);
        out.i32(kNoError);
        out.u32(reason);
        out.opaque(chunk);
    }

    Vxi11Server& server_;
    int fd_;
    std::map<std::int32_t, Link> links_;
};

Vxi11Server::Vxi11Server(std::vector<Device> devices, Recorder& recorder)
    : devices_(std::move(devices)), recorder_(recorder),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The descriptor is closed after stop(), because the connection threads use it until they end.
Vxi11Server::~Vxi11Server() {
    stop();
    ::close(stop_fd_);
}

bool Vxi11Server::start(std::uint16_t port, bool register_with_portmapper) {
    if (!listeners_.listen(port))
        return false;
    // Read back from the listeners because a requested port of 0 is replaced by the one actually
    // bound.
    port_ = listeners_.port();
    if (register_with_portmapper) {
        // The portmapper refuses to set a mapping that already exists, so an entry left by an
        // earlier process is removed first. A failed registration does not fail start().
        pmap_unset(kVxi11CoreProgram, kVxi11CoreVersion);
        registered_ = pmap_set(kVxi11CoreProgram, kVxi11CoreVersion, IPPROTO_TCP, port_) != 0;
        registered_tcp6_ = listeners_.ipv6() && set_tcp6_entry(port_, true);
    }
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void Vxi11Server::stop() {
    stop_and_join(stop_fd_, acceptor_, clients_mutex_, clients_);
    if (registered_)
        pmap_unset(kVxi11CoreProgram, kVxi11CoreVersion);
    if (registered_tcp6_)
        set_tcp6_entry(port_, false);
    // Cleared so that a second stop(), such as the destructor's, does not unset entries it no
    // longer owns.
    registered_ = false;
    registered_tcp6_ = false;
    listeners_.close();
}

void Vxi11Server::accept_loop() {
    accept_until_stopped(listeners_, stop_fd_, [this](int client) {
        // Held while the thread is added, since clients_ is also handed to stop_and_join under
        // this mutex.
        std::lock_guard lock(clients_mutex_);
        clients_.emplace_back([this, client] { serve(client); });
    });
}

void Vxi11Server::serve(int fd) {
    Vxi11Connection(*this, fd).run();
    ::close(fd);
}

} // namespace sim
