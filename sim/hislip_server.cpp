/*
 * Serves simulated meters over HiSLIP, where a client opens two TCP connections: a synchronous one
 * for commands and answers, and an asynchronous one for control. Each connection gets its own
 * thread, and serve() picks the channel from the first message. serve_sync creates a Session and
 * sends its id to the client; serve_async finds the session again by that id. From then on the two
 * threads share the Session, through which a device clear or a new message size reaches the
 * synchronous side. The behaviour settings bend single steps of this to simulate faults. An
 * eventfd ends the waits when the server stops.
 */
#include "sim/hislip_server.h"

#include "sim/accept.h"
#include "sim/meter_server.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <deque>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Message types and codes as the protocol numbers them.
enum : std::uint8_t {
    kInitialize = 0,
    kInitializeResponse = 1,
    kFatalError = 2,
    kError = 3,
    kData = 6,
    kDataEnd = 7,
    kDeviceClearComplete = 8,
    kDeviceClearAcknowledge = 9,
    kAsyncRemoteLocalControl = 10,
    kAsyncRemoteLocalResponse = 11,
    kTrigger = 12,
    kInterrupted = 13,
    kAsyncInterrupted = 14,
    kAsyncMaximumMessageSize = 15,
    kAsyncMaximumMessageSizeResponse = 16,
    kAsyncInitialize = 17,
    kAsyncInitializeResponse = 18,
    kAsyncDeviceClear = 19,
    kAsyncStatusQuery = 21,
    kAsyncStatusResponse = 22,
    kAsyncDeviceClearAcknowledge = 23,
};
constexpr std::uint8_t kFatalUnidentified = 0;
constexpr std::uint8_t kFatalPoorlyFormedHeader = 1;
constexpr std::uint8_t kFatalInvalidInitialization = 3;
constexpr std::uint8_t kErrorUnrecognizedType = 1;
constexpr std::uint8_t kErrorMessageTooLarge = 4;
constexpr std::uint8_t kOverlapped = 0x01;

constexpr std::size_t kHeaderSize = 16;
constexpr std::uint32_t kServerVersion = 0x0100;
// The two letters as one 16-bit number, 0x5349.
constexpr std::uint32_t kServerVendor = ('S' << 8) | 'I';
// Longer payloads than this are taken for a broken header, not for a large message.
constexpr std::uint64_t kMaxSaneLength = 16u << 20;
// Waited after each piece when messages are sent in pieces, so that a piece can leave before the
// next is written.
constexpr std::chrono::milliseconds kPieceGap{2};

struct Message {
    std::uint8_t type = 0;
    std::uint8_t control = 0;
    std::uint32_t parameter = 0;
    std::string payload;
    bool too_large = false; // payload over the limit, dropped unread
};

// Builds the 16-byte header and appends the payload: "HS", type, control, 4 bytes of parameter and
// 8 bytes of payload length, both numbers highest byte first. A parameter of 0x01000001 goes out
// as 01 00 00 01. read_message takes the same layout apart.
std::string encode(std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                   std::string_view payload = {}) {
    std::string out = "HS";
    out += static_cast<char>(type);
    out += static_cast<char>(control);
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((parameter >> shift) & 0xFF);
    const std::uint64_t length = payload.size();
    for (int shift = 56; shift >= 0; shift -= 8)
        out += static_cast<char>((length >> shift) & 0xFF);
    out += payload;
    return out;
}

std::uint64_t big_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more would extend its sign over the
    // bytes already gathered. Eight bytes fill the result; further ones would push the first out
    // at the top.
    for (const char c : bytes)
        value = (value << 8) | static_cast<unsigned char>(c);
    return value;
}

// One whole message; false when the peer is gone, on stop, or after a broken header (which is
// answered with FatalError).
bool read_message(int fd, int stop_fd, std::uint64_t max_payload, Message& message) {
    char header[kHeaderSize];
    if (!read_exact(fd, header, kHeaderSize, stop_fd))
        return false;
    const std::uint64_t length = big_endian(std::string_view(header + 8, 8));
    // The length is checked before the payload buffer is made, so a broken header cannot ask for a
    // huge allocation.
    if (header[0] != 'H' || header[1] != 'S' || length > kMaxSaneLength) {
        send_all(fd, encode(kFatalError, kFatalPoorlyFormedHeader, 0, "poorly formed header"),
                 stop_fd);
        return false;
    }
    message.type = static_cast<std::uint8_t>(header[2]);
    message.control = static_cast<std::uint8_t>(header[3]);
    message.parameter = static_cast<std::uint32_t>(big_endian(std::string_view(header + 4, 4)));
    // Over the limit is not an error here: the function still returns true and leaves the reaction
    // to the caller. The payload is read off the socket and then discarded, because otherwise its
    // bytes would be taken for the next header.
    message.too_large = length > max_payload;
    message.payload.assign(static_cast<std::size_t>(length), '\0');
    if (!read_exact(fd, message.payload.data(), message.payload.size(), stop_fd))
        return false;
    if (message.too_large)
        message.payload.clear();
    return true;
}

bool iequals(std::string_view a, std::string_view b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The casts are needed since tolower is undefined for negative values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

// Each entry names a fault, describes it and gives the behaviour that causes it. Settings an entry
// leaves out keep their defaults.
const HislipFaultEntry kHislipFaults[7] = {
    {"none", "a well-behaved server", {}},
    {"fragmented",
     "answers in Data messages of 4 bytes, every message sent 5 bytes at a time",
     {.data_piece = 4, .write_piece = 5}},
    {"small-max-message",
     "maximum message size 64: longer commands need several messages",
     {.max_message_size = 64}},
    {"overlapped",
     "prefers overlapped mode: no Interrupted, late answers still come",
     {.prefer_overlapped = true}},
    {"fatal",
     "FatalError instead of the faulty answer, then both channels close",
     {.fatal_error = true}},
    {"slow-async-init",
     "AsyncInitializeResponse only after 3000 ms",
     {.async_initialize_delay = 3000ms}},
    {"drop-async",
     "the asynchronous channel closes instead of the faulty answer",
     {.drop_async = true}},
};

// The match is exact, including case, and an unknown name gives nullptr. The entry belongs to the
// static table, so the pointer stays valid and must not be freed.
const HislipFaultEntry* find_hislip_fault(std::string_view name) {
    for (const auto& entry : kHislipFaults) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

// What the two channel threads of one client share. The session map and both threads hold it by
// shared_ptr, so it lasts until the last of them lets go.
struct HislipServer::Session {
    MeterModel* model = nullptr;
    std::uint16_t id = 0;
    int sync_fd = -1;
    std::mutex mutex; // guards every member below
    int async_fd = -1;
    std::uint64_t client_max_message = 1 << 20;
    bool clearing = false; // between AsyncDeviceClear and DeviceClearComplete
    bool overlapped = false;
    // send_async takes this one first and mutex inside it. Code that holds mutex must not wait for
    // this one, or the two threads could block each other.
    std::mutex async_send_mutex; // one message at a time on the async channel

    // The sockets are closed here and not by the threads. While one thread still uses a
    // descriptor, its number therefore cannot be given to a new connection.
    ~Session() {
        for (const int fd : {sync_fd, async_fd}) {
            if (fd >= 0)
                ::close(fd);
        }
    }
};

HislipServer::HislipServer(std::vector<Device> devices, const HislipBehaviour& behaviour,
                           int fault_at, Recorder& recorder)
    : devices_(std::move(devices)), behaviour_(behaviour), fault_at_(fault_at), recorder_(recorder),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HislipServer::~HislipServer() {
    // The threads wait on stop_fd_, so they have to end before it is closed.
    stop();
    ::close(stop_fd_);
}

bool HislipServer::start(std::uint16_t port) {
    if (!listeners_.listen(port))
        return false;
    port_ = listeners_.port();
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
}

void HislipServer::stop() {
    // The threads are ended first, as they use the sessions and listeners released below.
    stop_and_join(stop_fd_, acceptor_, clients_mutex_, clients_);
    {
        std::lock_guard lock(sessions_mutex_);
        sessions_.clear();
    }
    listeners_.close();
}

// Sleeps on the stop event instead of the clock, so a stop cuts the delay short. True means the
// full time passed; false means stop or a failed poll, and callers then give up. A delay of zero
// or less returns true without looking at the event.
bool HislipServer::pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0)
        return true;
    pollfd fd{stop_fd_, POLLIN, 0};
    return ::poll(&fd, 1, static_cast<int>(delay.count())) == 0;
}

void HislipServer::accept_loop() {
    accept_until_stopped(listeners_, stop_fd_, [this](int client) {
        // The acceptor adds threads to the list that stop() works on, hence the lock.
        std::lock_guard lock(clients_mutex_);
        clients_.emplace_back([this, client] { serve(client); });
    });
}

// The first message tells which channel a connection is.
void HislipServer::serve(int fd) {
    Message first;
    // From here the chosen channel function owns fd and sees to its closing. It is closed below
    // just when no channel took it.
    if (read_message(fd, stop_fd_, 256, first)) {
        if (first.type == kInitialize) {
            serve_sync(fd, first.payload);
            return;
        }
        if (first.type == kAsyncInitialize) {
            serve_async(fd, first.parameter);
            return;
        }
        send_all(fd, encode(kFatalError, kFatalInvalidInitialization, 0, "initialize first"),
                 stop_fd_);
    }
    ::close(fd);
}

void HislipServer::serve_sync(int fd, std::string_view sub_address) {
    MeterModel* model = nullptr;
    // Device names are compared without regard to case. The loop does not stop at a match, so of
    // two equal names the later one wins.
    for (const auto& [name, meter] : devices_) {
        if (iequals(name, sub_address))
            model = meter;
    }
    if (!model) {
        send_all(fd,
                 encode(kFatalError, kFatalInvalidInitialization, 0,
                        "no device " + std::string(sub_address)),
                 stop_fd_);
        ::close(fd);
        return;
    }
    auto session = std::make_shared<Session>();
    session->model = model;
    // The session owns the socket from here, so the paths below leave without closing it.
    session->sync_fd = fd;
    session->overlapped = behaviour_.prefer_overlapped;
    {
        std::lock_guard lock(sessions_mutex_);
        // The counter may wrap round, so 0 and ids still in use are skipped. Search and insertion
        // share one lock; otherwise two clients connecting together could get the same id.
        do {
            session->id = next_session_++;
        } while (session->id == 0 || sessions_.count(session->id) != 0);
        sessions_[session->id] = session;
    }
    // Sends whole messages, or pieces when write_piece is set: a 20-byte message at 5 bytes apiece
    // takes four writes with a pause after each. False means the connection is to be given up.
    auto send = [&](int to, const std::string& bytes) {
        if (behaviour_.write_piece == 0)
            return send_all(to, bytes, stop_fd_);
        for (std::size_t at = 0; at < bytes.size(); at += behaviour_.write_piece) {
            if (!send_all(to, std::string_view(bytes).substr(at, behaviour_.write_piece),
                          stop_fd_) ||
                !pause(kPieceGap))
                return false;
        }
        return true;
    };
    // The descriptor is copied under the state lock and used after its release, so a slow send
    // does not hold up the other thread's access to the state. If the asynchronous channel has not
    // been joined yet, the message is dropped.
    auto send_async = [&](const std::string& bytes) {
        std::lock_guard lock(session->async_send_mutex);
        int async_fd = -1;
        {
            std::lock_guard state(session->mutex);
            async_fd = session->async_fd;
        }
        if (async_fd >= 0)
            send_all(async_fd, bytes, stop_fd_);
    };
    // Shuts the socket down without closing it: the asynchronous thread's read then fails and the
    // thread ends, while the descriptor stays reserved until the session goes.
    auto drop_async = [&] {
        std::lock_guard state(session->mutex);
        if (session->async_fd >= 0)
            ::shutdown(session->async_fd, SHUT_RDWR);
    };

    // An answer waiting for its time. message_id is the parameter of the message that asked,
    // repeated in the answer so the client can match them.
    struct Pending {
        std::uint32_t message_id;
        std::string text;
        Clock::time_point ready;
        bool drop;
    };
    // Sent strictly in order: a quick answer behind a slow one waits for it.
    std::deque<Pending> pending;
    // Collects the payloads of Data messages until a DataEnd completes the command.
    std::string input;
    int answers = 0;
    bool silent = false; // after the async channel was dropped
    // The parameter carries the version in its upper half and the session id in its lower: session
    // 1 gives 0x01000001. The client returns the id when it opens the asynchronous channel.
    bool alive =
        send(fd, encode(kInitializeResponse, behaviour_.prefer_overlapped ? kOverlapped : 0,
                        (kServerVersion << 16) | session->id));
    while (alive) {
        // Without a pending answer there is no time limit. An answer already due gives 0, so poll
        // just checks the sockets.
        int timeout = -1;
        if (!pending.empty()) {
            const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                pending.front().ready - Clock::now());
            timeout = static_cast<int>(std::max<long long>(wait.count(), 0));
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
            break;
        if (fds[1].revents != 0)
            break;
        bool clearing = false;
        bool overlapped = false;
        std::uint64_t client_max = 0;
        {
            // Copied after poll returns, so a clear acknowledged before the client sent its next
            // bytes is already visible here.
            std::lock_guard state(session->mutex);
            clearing = session->clearing;
            overlapped = session->overlapped;
            client_max = session->client_max_message;
        }
        // While a clear is under way, old answers and half-received commands are thrown away, so
        // an answer that falls due in this time is not sent.
        if (clearing) {
            pending.clear();
            input.clear();
        }
        if (fds[0].revents != 0) {
            Message message;
            if (!read_message(fd, stop_fd_, behaviour_.max_message_size, message))
                break;
            switch (message.type) {
            case kData:
            case kDataEnd: {
                // The client hears of the error and the session goes on; the oversized text does
                // not reach the meter.
                if (message.too_large) {
                    alive = send(fd, encode(kError, kErrorMessageTooLarge, 0,
                                            "message larger than the maximum message size"));
                    break;
                }
                // Commands sent before the client finished its clear are ignored.
                if (clearing)
                    break;
                if (!overlapped && !pending.empty()) {
                    // Synchronized mode: a new message ends the unsent answer.
                    pending.clear();
                    // The meter is told too, and both channels carry the id of the message that
                    // interrupted. In overlapped mode this is skipped and the earlier answers stay
                    // queued.
                    model->interrupted();
                    alive = send(fd, encode(kInterrupted, 0, message.parameter));
                    send_async(encode(kAsyncInterrupted, 0, message.parameter));
                }
                input += message.payload;
                if (message.type != kDataEnd)
                    break;
                std::string_view rest(input);
                while (!rest.empty()) {
                    const auto lf = rest.find('\n');
                    // Without a line feed, substr takes all that is left. "A\nB" gives the lines
                    // "A" and "B"; a line feed at the end adds no empty line. The views point into
                    // input, which is therefore cleared after the loop.
                    std::string_view line = rest.substr(0, lf);
                    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
                    // Recorded before a carriage return is stripped, so the record keeps it.
                    recorder_.record(model->who(), "rx", std::string(line) + "\n");
                    if (!line.empty() && line.back() == '\r')
                        line.remove_suffix(1);
                    const auto answer = model->handle(line);
                    // A command without an answer is not counted, so fault_at_ numbers answers and
                    // not commands.
                    if (!answer)
                        continue;
                    ++answers;
                    // With fault_at_ at 0, each answer is faulty; with 3, just the third on this
                    // connection.
                    const bool faulty = fault_at_ == 0 || answers == fault_at_;
                    if (faulty && behaviour_.fatal_error) {
                        recorder_.record(model->who(), "fatal", "");
                        send(fd, encode(kFatalError, kFatalUnidentified, 0, "simulated fault"));
                        drop_async();
                        alive = false;
                        // Leaves the loop over the lines; with alive false, the outer loop then
                        // ends as well.
                        break;
                    }
                    if (faulty && behaviour_.drop_async) {
                        recorder_.record(model->who(), "drop", "");
                        drop_async();
                        // The synchronous channel stays open and the meter still handles commands,
                        // but no further answer is queued.
                        silent = true;
                    }
                    if (!silent)
                        pending.push_back({message.parameter, answer->text,
                                           Clock::now() + answer->delay, answer->drop});
                }
                input.clear();
                break;
            }
            case kDeviceClearComplete: {
                pending.clear();
                input.clear();
                // The client has the last word on the mode: its flag replaces the preference the
                // session began with and is echoed in the acknowledgement.
                const bool wants_overlapped = (message.control & kOverlapped) != 0;
                {
                    std::lock_guard state(session->mutex);
                    session->clearing = false;
                    session->overlapped = wants_overlapped;
                }
                alive = send(
                    fd, encode(kDeviceClearAcknowledge, wants_overlapped ? kOverlapped : 0, 0));
                break;
            }
            // Accepted without an effect or a reply.
            case kTrigger:
            case kError:
                break;
            case kFatalError:
                alive = false;
                break;
            default:
                // An unknown type is reported, but the connection stays usable.
                alive = send(fd, encode(kError, kErrorUnrecognizedType, 0, "not offered"));
                break;
            }
        }
        // Also runs in the round that queued the answer, so one without a delay leaves at once.
        while (alive && !pending.empty() && pending.front().ready <= Clock::now()) {
            const Pending answer = std::move(pending.front());
            pending.pop_front();
            // Such an answer is replaced by the end of the session: nothing is sent and both
            // channels go down.
            if (answer.drop) {
                recorder_.record(model->who(), "drop", "");
                alive = false;
                break;
            }
            recorder_.record(model->who(), "tx", answer.text);
            // The client's maximum counts the header, in the stricter reading of it.
            std::size_t piece = answer.text.size();
            if (behaviour_.data_piece > 0)
                piece = std::min(piece, behaviour_.data_piece);
            // A client maximum of 64 leaves 64 - 16 = 48 bytes of text per message. A maximum of
            // 16 or less has no room for text and is ignored.
            if (client_max > kHeaderSize)
                piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(piece, client_max - kHeaderSize));
            piece = std::max<std::size_t>(piece, 1);
            std::string_view text(answer.text);
            // Ten characters in pieces of 4 go out as Data, Data and DataEnd with 4, 4 and 2.
            // Because the test comes last, an empty text still sends one empty DataEnd.
            do {
                const auto part = text.substr(0, piece);
                // Removed before encoding, so an empty remainder marks this part as the last one.
                text.remove_prefix(part.size());
                alive =
                    send(fd, encode(text.empty() ? kDataEnd : kData, 0, answer.message_id, part));
            } while (alive && !text.empty());
        }
    }
    // The asynchronous thread would otherwise keep waiting for its client. Removing the id from
    // the map stops later connections from joining; the sockets close when the last holder drops
    // the session.
    drop_async();
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session->id);
}

void HislipServer::serve_async(int fd, std::uint32_t session_id) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(sessions_mutex_);
        // The id sits in the low 16 bits, as in the InitializeResponse parameter.
        const auto it = sessions_.find(static_cast<std::uint16_t>(session_id & 0xFFFF));
        if (it != sessions_.end())
            session = it->second;
    }
    if (!session) {
        send_all(fd, encode(kFatalError, kFatalInvalidInitialization, 0, "no such session"),
                 stop_fd_);
        ::close(fd);
        return;
    }
    // The session does not know this socket yet, so on a stop it has to be closed here.
    if (!pause(behaviour_.async_initialize_delay)) {
        ::close(fd);
        return;
    }
    {
        std::lock_guard state(session->mutex);
        session->async_fd = fd; // the session closes it from now on
    }
    // The synchronous thread may send AsyncInterrupted on this socket at the same moment; the lock
    // keeps the two messages from mixing.
    auto reply = [&](const std::string& bytes) {
        std::lock_guard lock(session->async_send_mutex);
        return send_all(fd, bytes, stop_fd_);
    };
    bool alive = reply(encode(kAsyncInitializeResponse, 0, kServerVendor));
    // After the loop fd is not closed, since it belongs to the session.
    while (alive) {
        Message message;
        if (!read_message(fd, stop_fd_, 4096, message))
            break;
        switch (message.type) {
        case kAsyncMaximumMessageSize: {
            // A size that is not 8 bytes long is ignored and the former maximum stays, but the
            // server's own limit is sent back either way.
            if (message.payload.size() == 8) {
                std::lock_guard state(session->mutex);
                session->client_max_message = big_endian(message.payload);
            }
            std::string size;
            // Eight bytes, highest first: a limit of 64 goes out as seven zero bytes and 0x40.
            for (int shift = 56; shift >= 0; shift -= 8)
                size += static_cast<char>((behaviour_.max_message_size >> shift) & 0xFF);
            alive = reply(encode(kAsyncMaximumMessageSizeResponse, 0, 0, size));
            break;
        }
        case kAsyncDeviceClear: {
            // The flag is set before the acknowledgement goes out, so once the client sees it the
            // synchronous thread already discards old data. The block releases the lock before
            // reply() takes the send lock.
            std::lock_guard state(session->mutex);
            session->clearing = true;
        }
            recorder_.record(session->model->who(), "clear", "");
            // The mode sent here is the server's preference; the client settles it with
            // DeviceClearComplete.
            alive = reply(encode(kAsyncDeviceClearAcknowledge,
                                 behaviour_.prefer_overlapped ? kOverlapped : 0, 0));
            break;
        case kAsyncStatusQuery:
            // The status byte is reported as 0 whatever the meter is doing.
            alive = reply(encode(kAsyncStatusResponse, 0, 0));
            break;
        case kAsyncRemoteLocalControl:
            // Acknowledged, but it changes nothing in the meter or the session.
            alive = reply(encode(kAsyncRemoteLocalResponse, 0, 0));
            break;
        default:
            alive = reply(encode(kError, kErrorUnrecognizedType, 0, "not offered"));
            break;
        }
    }
}

} // namespace sim
