// USBTMC framing byte for byte against a scripted bulk pipe that behaves like a host controller:
// a bulk-in transfer collects packets until it is full or a short packet arrives.
#include "platform/visa/usbtmc_protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

using namespace sb::visa;

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// One step of the script for bulk-in. A packet shorter than the pipe's packet size ends the
// transfer, and an empty one is a zero-length packet.
struct Packet {
    Bytes bytes;
    PipeStatus status = PipeStatus::Ok; // anything else ends the transfer with that status
};

// One control request as the protocol sent it, kept so that tests can check the order and the
// setup fields of an abort or a clear.
struct ControlCall {
    std::uint8_t request_type;
    std::uint8_t request;
    // For an abort this carries the bTag of the transfer to be given up.
    std::uint16_t value;
    // The endpoint address for an abort, the interface number for a device clear.
    std::uint16_t index;
    // How many bytes of answer the protocol asked for, not how many it got.
    std::size_t length;
};

// Plays the USB side for UsbtmcProtocol. A test queues packets and control answers, runs the
// protocol, then looks at the recorded transfers. It keeps no time: an exhausted script reports a
// time-out at once, so the tests do not wait for it.
class ScriptedPipe : public BulkPipe {
  public:
    // The packet size decides where transfers end, so the packets a test queues have to be cut to
    // suit it.
    explicit ScriptedPipe(std::size_t packet = 64) : packet_(packet) {}

    PipeStatus bulk_out(const std::uint8_t* data, std::size_t size,
                        std::chrono::milliseconds) override {
        // Recorded before the scripted failure is looked at, so a transfer that fails is still in
        // the log.
        out.emplace_back(data, data + size);
        if (out_status) {
            const auto status = *out_status;
            // The failure is used up by one transfer, and later ones succeed again.
            out_status.reset();
            return status;
        }
        // Lets a test answer only once a request has been sent, as a real device would. It is not
        // called for a transfer that was scripted to fail.
        if (on_out)
            on_out(out.back());
        return PipeStatus::Ok;
    }

    PipeStatus bulk_in(std::uint8_t* data, std::size_t size, std::chrono::milliseconds,
                       std::size_t& got) override {
        // Kept so that the read tests can check that each size is a whole number of packets.
        in_sizes.push_back(size);
        got = 0;
        while (got < size) {
            // Nothing left in the script means a silent device. Bytes already copied stay counted
            // in got, so a time-out can come with part of a transfer.
            if (in.empty())
                return PipeStatus::Timeout;
            Packet packet = std::move(in.front());
            in.pop_front();
            // The status ends the transfer, and bytes stored in the same entry are not delivered.
            if (packet.status != PipeStatus::Ok)
                return packet.status;
            // The whole packet is copied without comparing it with the room left. This relies on
            // size being a multiple of the packet size and on no queued packet being longer than
            // that.
            std::copy(packet.bytes.begin(), packet.bytes.end(), data + got);
            got += packet.bytes.size();
            // A short packet ends the transfer even if there is room for more. A full one does
            // not, so the loop goes on to the next entry.
            if (packet.bytes.size() < packet_)
                break;
        }
        return PipeStatus::Ok;
    }

    PipeStatus control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value,
                          std::uint16_t index, std::uint8_t* data, std::size_t size,
                          std::chrono::milliseconds, std::size_t& got) override {
        // Logged first, so that requests answered with a stall are counted too.
        controls.push_back({request_type, request, value, index, size});
        got = 0;
        // Answers are queued by request code, so the order between different requests does not
        // matter, only that between repeats of the same one. Looking up an unscripted code creates
        // an empty queue.
        auto& queue = control_replies[request];
        // An unscripted request is answered as by a device that does not support it.
        if (queue.empty())
            return PipeStatus::Stall;
        const Bytes reply = queue.front();
        queue.pop_front();
        // An answer longer than the space asked for is cut, as the status answers in these tests
        // may be of other lengths than the request.
        got = std::min(size, reply.size());
        std::copy_n(reply.begin(), got, data);
        return PipeStatus::Ok;
    }

    // Only records the endpoint, so a test can tell which direction was reset and how many times.
    PipeStatus clear_halt(std::uint8_t endpoint) override {
        halts_cleared.push_back(endpoint);
        return PipeStatus::Ok;
    }

    std::size_t max_packet_size() const override { return packet_; }

    // The device's answer, cut into packets the way a compliant device sends it.
    void queue_reply(std::uint8_t tag, std::string_view payload, bool eom,
                     std::optional<std::uint32_t> transfer_size = {}) {
        // The third byte is the complement of the tag, which lets the reader recognise a broken
        // header.
        Bytes message = {usbtmc::kDevDepMsgIn, tag, static_cast<std::uint8_t>(~tag), 0};
        // An explicit transfer_size puts a false length in the header while the payload stays
        // whole. The row for devices that report a size of 0 needs this.
        const std::uint32_t size = transfer_size.value_or(payload.size());
        // The size goes out lowest byte first.
        for (int i = 0; i < 4; ++i)
            message.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
        // Bit 0 of the attributes marks the end of the message; the three bytes after it are
        // reserved.
        message.insert(message.end(), {static_cast<std::uint8_t>(eom ? 1 : 0), 0, 0, 0});
        message.insert(message.end(), payload.begin(), payload.end());
        // Pads the transfer to a multiple of four without touching the size in the header. A
        // 9-byte payload makes 12 + 9 = 21 bytes, which become 24, while the header still says 9.
        message.resize((message.size() + 3) / 4 * 4, 0);
        queue_packets(message);
    }

    void queue_packets(const Bytes& message) {
        // The last piece may be shorter than a packet. A message of 104 bytes on a 64-byte pipe
        // becomes packets of 64 and 40.
        for (std::size_t at = 0; at < message.size(); at += packet_)
            in.push_back({Bytes(message.begin() + at,
                                message.begin() + std::min(message.size(), at + packet_))});
        if (message.size() % packet_ == 0)
            in.push_back({}); // zero-length packet ends a transfer that fills its last packet
    }

    // What the device will send, taken from the front. Tests may inspect it afterwards: empty
    // means that the protocol has read everything.
    std::deque<Packet> in;
    // Each bulk-out transfer, whole and in order, with header and padding.
    std::vector<Bytes> out;
    std::vector<std::size_t> in_sizes;
    std::vector<ControlCall> controls;
    // Each answer serves one request, so two entries under a status request make the protocol poll
    // twice.
    std::map<std::uint8_t, std::deque<Bytes>> control_replies;
    std::vector<std::uint8_t> halts_cleared;
    std::optional<PipeStatus> out_status; // the next bulk-out ends so
    // Gets the transfer just sent. A test can take the bTag for its reply from the second byte.
    std::function<void(const Bytes&)> on_out;

  private:
    std::size_t packet_;
};

// Builds the twelve header bytes by hand, so that expected transfers do not depend on the code
// under test. The size is split lowest byte first: 4084 is 0x0FF4 and gives F4 0F 00 00.
Bytes header(std::uint8_t id, std::uint8_t tag, std::uint32_t size, std::uint8_t attributes) {
    return {id,
            tag,
            static_cast<std::uint8_t>(~tag),
            0,
            static_cast<std::uint8_t>(size),
            static_cast<std::uint8_t>(size >> 8),
            static_cast<std::uint8_t>(size >> 16),
            static_cast<std::uint8_t>(size >> 24),
            attributes,
            0,
            0,
            0};
}

// Pads header and payload together to a multiple of four. For *IDN? with its line feed, 12 + 6 =
// 18 bytes grow to 20, and the size in the header stays 6.
Bytes with_payload(Bytes bytes, std::string_view payload) {
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    bytes.resize((bytes.size() + 3) / 4 * 4, 0);
    return bytes;
}

// Interface 0, bulk-out 0x02 and bulk-in 0x81, where the top bit marks the direction to the host.
// The three values differ, so a control request sent to the wrong one shows up in its index.
constexpr UsbtmcEndpoints kEndpoints{0, 0x02, 0x81};

// --- Writing ---

struct WriteCase {
    // Becomes part of the test's name, so only letters, digits and underscores will do.
    const char* name;
    std::string message;
    // The complete bytes expected on the wire, one entry per transfer, with tags counted from 1.
    std::vector<Bytes> transfers;
};

class UsbtmcWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(UsbtmcWrite, FramesTheMessageIntoAlignedTransfersWithEomOnTheLast) {
    const auto& c = GetParam();
    ScriptedPipe pipe;
    UsbtmcProtocol protocol(pipe, kEndpoints, {});
    std::size_t written = 0;
    ASSERT_EQ(protocol.write(c.message, 1000ms, written), VI_SUCCESS);
    // Counts the bytes of the message only; headers and padding are left out.
    EXPECT_EQ(written, c.message.size());
    EXPECT_EQ(pipe.out, c.transfers);
}

// Too long for one transfer: 4084 bytes and the 12 of the header fill 4096, and the remaining 916
// go into a second transfer.
const std::string kLong(5000, 'x');

// An empty message still sends one transfer, a bare header with the end-of-message bit. In the
// split row only the second transfer has that bit, and each part has its own tag and size.
INSTANTIATE_TEST_SUITE_P(
    Framing, UsbtmcWrite,
    testing::Values(WriteCase{"query", "*IDN?\n", {with_payload(header(1, 1, 6, 1), "*IDN?\n")}},
                    WriteCase{"aligned", "ABCD", {with_payload(header(1, 1, 4, 1), "ABCD")}},
                    WriteCase{"empty", "", {header(1, 1, 0, 1)}},
                    WriteCase{"split",
                              kLong,
                              {with_payload(header(1, 1, 4084, 0), kLong.substr(0, 4084)),
                               with_payload(header(1, 2, 916, 1), kLong.substr(4084))}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbtmcTags, RunFromOneTo255AndNeverZero) {
    ScriptedPipe pipe;
    UsbtmcProtocol protocol(pipe, kEndpoints, {});
    std::size_t written = 0;
    // 600 transfers take the tag past its wrap twice.
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(protocol.write("x", 1000ms, written), VI_SUCCESS);
    for (std::size_t i = 0; i < pipe.out.size(); ++i) {
        const auto& transfer = pipe.out[i];
        // Transfer 254 has tag 255, and transfer 255 starts again at 1. A plain 8-bit counter
        // would give 0 there.
        EXPECT_EQ(transfer[1], i % 255 + 1) << "transfer " << i;
        EXPECT_EQ(transfer[2], static_cast<std::uint8_t>(~transfer[1]));
        EXPECT_NE(transfer[1], 0);
    }
}

// After a time-out the device may still be waiting for the rest of the transfer. The protocol has
// to tell it to give up, poll until it has done so, and then reset the endpoint.
TEST(UsbtmcWriteFaults, TimeOutAbortsTheBulkOutTransferOfItsTag) {
    ScriptedPipe pipe;
    pipe.out_status = PipeStatus::Timeout;
    pipe.control_replies[usbtmc::kInitiateAbortBulkOut] = {{usbtmc::kStatusSuccess, 1}};
    // Pending once and then success, so two polls follow the request that starts the abort. That
    // makes the three control calls counted below.
    pipe.control_replies[usbtmc::kCheckAbortBulkOutStatus] = {
        {usbtmc::kStatusPending, 0, 0, 0, 0, 0, 0, 0}, {usbtmc::kStatusSuccess, 0, 0, 0}};
    UsbtmcProtocol protocol(pipe, kEndpoints, {});
    std::size_t written = 0;
    EXPECT_EQ(protocol.write("*RST\n", 1000ms, written), VI_ERROR_TMO);
    ASSERT_EQ(pipe.controls.size(), 3u);
    EXPECT_EQ(pipe.controls[0].request_type, usbtmc::kToEndpoint);
    EXPECT_EQ(pipe.controls[0].request, usbtmc::kInitiateAbortBulkOut);
    // The first write of a new protocol has tag 1, and the abort has to name that same tag.
    EXPECT_EQ(pipe.controls[0].value, 1);
    EXPECT_EQ(pipe.controls[0].index, kEndpoints.bulk_out);
    EXPECT_EQ(pipe.controls[2].request, usbtmc::kCheckAbortBulkOutStatus);
    EXPECT_EQ(pipe.halts_cleared, std::vector<std::uint8_t>{kEndpoints.bulk_out});
}

// A stalled endpoint refuses transfers until its halt is cleared. The write still reports an I/O
// error; clearing the halt is for the sake of the next one.
TEST(UsbtmcWriteFaults, StallClearsTheBulkOutHalt) {
    ScriptedPipe pipe;
    pipe.out_status = PipeStatus::Stall;
    UsbtmcProtocol protocol(pipe, kEndpoints, {});
    std::size_t written = 0;
    EXPECT_EQ(protocol.write("*RST\n", 1000ms, written), VI_ERROR_IO);
    EXPECT_EQ(pipe.halts_cleared, std::vector<std::uint8_t>{kEndpoints.bulk_out});
}

// --- Reading ---

struct ReadCase {
    const char* name;
    // The pipe's packet size, which need not match the length of the packets the scripted device
    // really sends.
    std::size_t packet;
    // Departures from the standard that the protocol is told to put up with in this row. Empty
    // braces mean a compliant device.
    UsbtmcQuirks quirks;
    // The size of the caller's buffer, and so the size the first request should ask for.
    std::size_t count;
    // Fills the pipe; tag is the bTag of the first request the read will send.
    std::function<void(ScriptedPipe&, std::uint8_t tag)> device;
    std::string expected;
    ViStatus status;
    // How many requests for data the read should send. It is above 1 only if the device ends a
    // transfer without ending the message and there is room left.
    std::size_t requests;
};

class UsbtmcRead : public testing::TestWithParam<ReadCase> {};

// A write goes first, as in a real query. It uses tag 1, so the request of the read has tag 2 and
// a reply with tag 1 is a stale one.
TEST_P(UsbtmcRead, TakesTheReplyToItsOwnRequest) {
    const auto& c = GetParam();
    ScriptedPipe pipe(c.packet);
    UsbtmcProtocol protocol(pipe, kEndpoints, c.quirks);
    std::size_t written = 0;
    ASSERT_EQ(protocol.write("MEAS:VOLT:DC?\n", 1000ms, written), VI_SUCCESS);
    // Forgets the write, so that what is left in the log are the requests of the read.
    pipe.out.clear();
    // The reply has to be queued before the request is sent, so its tag is worked out in advance.
    c.device(pipe, static_cast<std::uint8_t>(protocol.last_tag() + 1));

    std::string buffer(c.count, '\0');
    std::size_t got = 0;
    EXPECT_EQ(protocol.read(buffer.data(), buffer.size(), 1000ms, got), c.status);
    EXPECT_EQ(buffer.substr(0, got), c.expected);

    // Has to be an ASSERT, because the first entry is indexed below.
    ASSERT_EQ(pipe.out.size(), c.requests);
    for (const auto& request : pipe.out) {
        // A request for data is a header with nothing after it.
        ASSERT_EQ(request.size(), usbtmc::kHeaderSize);
        EXPECT_EQ(request[0], usbtmc::kRequestDevDepMsgIn);
        EXPECT_EQ(request[2], static_cast<std::uint8_t>(~request[1]));
        EXPECT_EQ(request[8], 0) << "no termination character";
    }
    // The first request asks for what the caller has room for.
    EXPECT_EQ(pipe.out[0][4] | pipe.out[0][5] << 8, static_cast<int>(c.count));
    // A bulk-in buffer that is not a whole number of packets could be overrun by the last packet.
    // This holds even for the rows with a count of 4.
    for (const std::size_t size : pipe.in_sizes)
        EXPECT_EQ(size % c.packet, 0u) << "bulk-in read of " << size << " bytes";
    // A read that ends well must not abort or clear anything, even when it dropped a reply on the
    // way.
    EXPECT_TRUE(pipe.controls.empty());
}

// 89 characters in all. With the header that is 101 bytes, padded to 104, so the reply takes two
// packets of 64 and 40.
const std::string kHundred =
    "+1.00000000E+00,+2.00000000E+00,+3.00000000E+00,+4.00000000E+00,+5.00000000E+00,+6.0E+00\n";

INSTANTIATE_TEST_SUITE_P(
    Framing, UsbtmcRead,
    testing::Values(
        ReadCase{"one_packet",
                 64,
                 {},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) { p.queue_reply(tag, "+1.2E+00\n", true); },
                 "+1.2E+00\n",
                 VI_SUCCESS,
                 1},
        ReadCase{"several_packets",
                 64,
                 {},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) { p.queue_reply(tag, kHundred, true); },
                 kHundred,
                 VI_SUCCESS,
                 1},
        ReadCase{"fills_its_last_packet",
                 64,
                 {},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) {
                     // 12 + 52 bytes fill one 64-byte packet exactly, so the transfer ends with a
                     // zero-length packet that the read has to take as well.
                     p.queue_reply(tag, std::string(52, 'a'), true);
                 },
                 std::string(52, 'a'),
                 VI_SUCCESS,
                 1},
        ReadCase{"two_transfers",
                 64,
                 {},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) {
                     // No end-of-message bit after 4 of 256 bytes, so the read has to ask again
                     // instead of returning.
                     p.queue_reply(tag, "+1.2", false);
                     // The rest of the message comes only when it is asked for.
                     p.on_out = [&p, requests = 0](const Bytes& request) mutable {
                         // The first request is answered by the reply queued above. The second
                         // gets the rest under its own tag, taken from the request.
                         if (++requests == 2)
                             p.queue_reply(request[1], "E+00\n", true);
                     };
                 },
                 "+1.2E+00\n",
                 VI_SUCCESS,
                 2},
        ReadCase{"full_buffer",
                 64,
                 {},
                 4,
                 [](ScriptedPipe& p, std::uint8_t tag) { p.queue_reply(tag, "+1.2", false); },
                 "+1.2",
                 VI_SUCCESS_MAX_CNT,
                 1},
        ReadCase{"oversized_reply_is_cut_to_the_count",
                 64,
                 {},
                 4,
                 [](ScriptedPipe& p, std::uint8_t tag) { p.queue_reply(tag, "+1.2E+00\n", true); },
                 "+1.2",
                 VI_SUCCESS,
                 1},
        ReadCase{"stale_tag_dropped",
                 64,
                 {},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) {
                     // A late answer to tag 1 spread over two packets. Both have to be thrown
                     // away, or the second would be taken for the start of the right reply.
                     p.queue_reply(static_cast<std::uint8_t>(tag - 1), kHundred, true);
                     p.queue_reply(tag, "+1.2E+00\n", true);
                 },
                 "+1.2E+00\n",
                 VI_SUCCESS,
                 1},
        ReadCase{"broken_header_dropped",
                 64,
                 {},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) {
                     // The third byte repeats the tag where its complement belongs. The tag itself
                     // is the right one, so only that check can reject this reply.
                     p.in.push_back({{2, tag, tag, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'x', 0, 0, 0}});
                     p.queue_reply(tag, "+1.2E+00\n", true);
                 },
                 "+1.2E+00\n",
                 VI_SUCCESS,
                 1},
        ReadCase{"quirk_reply_tag_unreliable",
                 64,
                 {.reply_tag_unreliable = true},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) {
                     // Tag 0, which no request has carried, in a header that is otherwise
                     // consistent. Only the quirk makes the read accept it.
                     p.queue_reply(static_cast<std::uint8_t>(tag - 2), "+1.2E+00\n", true);
                 },
                 "+1.2E+00\n",
                 VI_SUCCESS,
                 1},
        ReadCase{
            "quirk_transfer_size_zero",
            64,
            {.transfer_size_unreliable = true},
            256,
            [](ScriptedPipe& p, std::uint8_t tag) { p.queue_reply(tag, "+1.5E+00\n", true, 0); },
            "+1.5E+00\n",
            VI_SUCCESS,
            1},
        ReadCase{"quirk_header_in_first_packet_only",
                 512,
                 {.header_in_first_packet_only = true},
                 256,
                 [](ScriptedPipe& p, std::uint8_t tag) {
                     // 64-byte packets on a 512-byte endpoint, a header only at the start and
                     // EOM set on a transfer that is not the end.
                     const std::string text = kHundred + kHundred;
                     // The header announces all 178 characters. The first packet holds 52 of them,
                     // and 64 and 62 follow without a header.
                     Bytes first = header(2, tag, static_cast<std::uint32_t>(text.size()), 1);
                     first.insert(first.end(), text.begin(), text.begin() + 52);
                     // Each of these packets is short for a 512-byte endpoint and so ends a
                     // bulk-in transfer. The read has to go on by the announced size, not by the
                     // end of the transfer.
                     p.in.push_back({first});
                     for (std::size_t at = 52; at < text.size(); at += 64)
                         p.in.push_back({Bytes(text.begin() + at,
                                               text.begin() + std::min(text.size(), at + 64))});
                 },
                 kHundred + kHundred,
                 VI_SUCCESS,
                 1}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Replies that announce more than the read asked for ---

struct LongReplyCase {
    const char* name;
    std::size_t packet;
    bool stale; // the late answer to an earlier request, else the answer to this one
    // The device really sends this many bytes; the header does not lie about it.
    std::uint32_t announced;
};

class UsbtmcLongReply : public testing::TestWithParam<LongReplyCase> {};

// The announced size is read and dropped, never written into a buffer sized for the read, and
// nothing of it is left for the next read to take for a header.
TEST_P(UsbtmcLongReply, IsReadInPiecesAndDroppedWithinTheTimeOut) {
    const auto& c = GetParam();
    ScriptedPipe pipe(c.packet);
    UsbtmcProtocol protocol(pipe, kEndpoints, {});
    // Nothing has been sent yet, so the coming request has tag 1 and the stale reply gets tag 0.
    const auto tag = static_cast<std::uint8_t>(protocol.last_tag() + 1);
    const std::string filler(c.announced, 'x');
    std::string expected;
    if (c.stale) {
        pipe.queue_reply(static_cast<std::uint8_t>(tag - 1), filler, true);
        pipe.queue_reply(tag, "+1.2E+00\n", true);
        expected = "+1.2E+00\n";
    } else {
        pipe.queue_reply(tag, filler, true);
        // An answer to this very request is not dropped whole: its first 256 bytes are returned
        // and the rest is thrown away.
        expected = filler.substr(0, 256);
    }
    std::vector<char> buffer(256); // exactly the read's size, so that a write past it shows
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(protocol.read(buffer.data(), buffer.size(), 1000ms, got), VI_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    EXPECT_EQ(std::string(buffer.data(), got), expected);
    // The surplus has to be read off the pipe within the same call, not left for the next one.
    EXPECT_TRUE(pipe.in.empty()) << pipe.in.size() << " packets left behind";

    // A second exchange shows that the two sides are still in step. Left-over filler would be
    // taken for its header.
    pipe.queue_reply(protocol.last_tag() + 1, "+2.5E+00\n", true);
    EXPECT_EQ(protocol.read(buffer.data(), buffer.size(), 1000ms, got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer.data(), got), "+2.5E+00\n");
}

// The sizes are powers of two, so the header pushes each reply just over a packet boundary. 4096 +
// 12 bytes make 65 packets of 64 or 9 of 512, and 1 MiB makes 2049 of 512; the last packet holds
// 12 bytes in each case.
INSTANTIATE_TEST_SUITE_P(
    Hostile, UsbtmcLongReply,
    testing::Values(LongReplyCase{"stale_4096_on_64_byte_packets", 64, true, 4096},
                    LongReplyCase{"stale_4096_on_512_byte_packets", 512, true, 4096},
                    LongReplyCase{"stale_1MiB_on_512_byte_packets", 512, true, 1u << 20},
                    LongReplyCase{"own_4096_on_64_byte_packets", 64, false, 4096},
                    LongReplyCase{"own_1MiB_on_512_byte_packets", 512, false, 1u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// A device that, under an old bTag, announces 4 GiB and sends without end: the read gives up
// at its time-out.
class EndlessPipe final : public ScriptedPipe {
  public:
    using ScriptedPipe::ScriptedPipe;
    // What is queued, then full packets for ever: no transfer ever ends short.
    PipeStatus bulk_in(std::uint8_t* data, std::size_t size, std::chrono::milliseconds,
                       std::size_t& got) override {
        got = 0;
        while (got < size) {
            // Once the script is used up, a full packet of filler takes its place, so a reader
            // that waits for a short packet would not get one.
            const Bytes packet = in.empty() ? Bytes(max_packet_size(), 'x') : in.front().bytes;
            if (!in.empty())
                in.pop_front();
            std::copy(packet.begin(), packet.end(), data + got);
            got += packet.size();
            // Only a short entry from the script can end the transfer here. Otherwise it runs
            // until the buffer is full.
            if (packet.size() < max_packet_size())
                break;
        }
        return PipeStatus::Ok;
    }
};

TEST(UsbtmcLongReplyWithoutEnd, EndsAtTheReadsTimeOut) {
    EndlessPipe pipe(512);
    UsbtmcProtocol protocol(pipe, kEndpoints, {});
    // The tag before that of the coming request, so the endless reply belongs to no request this
    // read makes.
    const auto stale = static_cast<std::uint8_t>(protocol.last_tag());
    // 12 + 500 bytes fill the 512-byte packet, so the first packet does not end the transfer and
    // the filler follows directly.
    pipe.in.push_back(
        {with_payload(header(usbtmc::kDevDepMsgIn, stale, 0xFFFFFFFF, 1), std::string(500, 'x'))});
    std::vector<char> buffer(256);
    std::size_t got = 0;
    const auto start = std::chrono::steady_clock::now();
    // Data keeps arriving without a pause, so no single transfer times out. The read has to hold
    // to a limit of its own over all of them. No control answers are scripted, and that must not
    // change the status.
    EXPECT_EQ(protocol.read(buffer.data(), buffer.size(), 100ms, got), VI_ERROR_TMO);
    const auto took = std::chrono::steady_clock::now() - start;
    // The dropped bytes are not reported as received.
    EXPECT_EQ(got, 0u);
    EXPECT_GE(took, 90ms); // the pipe's waits are whole milliseconds
    EXPECT_LT(took, 1s);
}

// --- Time-outs, stalls and the device clear ---

class UsbtmcAbort : public testing::Test {
  protected:
    // Declared before the protocol, which is built from it; members are constructed in the order
    // of declaration.
    ScriptedPipe pipe{64};
    UsbtmcProtocol protocol{pipe, kEndpoints, {}};
};

TEST_F(UsbtmcAbort, UnansweredRequestIsAbortedAndItsLateAnswerDrained) {
    // Ends the wait for the request's answer. The reply queued behind it can then be found only by
    // the reads made during the abort.
    pipe.in.push_back({{}, PipeStatus::Timeout});
    pipe.queue_reply(1, "+9.9E+37\n", true); // arrives while the abort runs
    pipe.control_replies[usbtmc::kInitiateAbortBulkIn] = {{usbtmc::kStatusSuccess, 1}};
    // Pending once, then success, so the abort polls twice and has time to read off the late
    // answer between the two.
    pipe.control_replies[usbtmc::kCheckAbortBulkInStatus] = {
        {usbtmc::kStatusPending, 1, 0, 0, 0, 0, 0, 0},
        {usbtmc::kStatusSuccess, 0, 0, 0, 0, 0, 0, 0}};
    char buffer[256];
    std::size_t got = 0;
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 200ms, got), VI_ERROR_TMO);
    EXPECT_EQ(got, 0u);
    ASSERT_EQ(pipe.controls.size(), 3u);
    EXPECT_EQ(pipe.controls[0].request_type, usbtmc::kToEndpoint);
    EXPECT_EQ(pipe.controls[0].request, usbtmc::kInitiateAbortBulkIn);
    // No write went before, so the read's own request has tag 1.
    EXPECT_EQ(pipe.controls[0].value, 1) << "the bTag of the request";
    EXPECT_EQ(pipe.controls[0].index, kEndpoints.bulk_in);
    EXPECT_EQ(pipe.controls[0].length, 2u);
    EXPECT_EQ(pipe.controls[1].request, usbtmc::kCheckAbortBulkInStatus);
    EXPECT_EQ(pipe.controls[1].length, 8u);
    EXPECT_EQ(pipe.controls[2].request, usbtmc::kCheckAbortBulkInStatus);
    EXPECT_TRUE(pipe.in.empty()) << "the late answer was drained";

    // The aborted request used up tag 1, and the next read goes on with 2.
    pipe.queue_reply(2, "+1.0E+00\n", true);
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 200ms, got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "+1.0E+00\n");
}

// When the device refuses to start the abort there is nothing to poll for. The caller still gets
// the time-out, not the failure of the abort.
TEST_F(UsbtmcAbort, AbortRefusedByTheDeviceEndsWithoutStatusChecks) {
    pipe.control_replies[usbtmc::kInitiateAbortBulkIn] = {{usbtmc::kStatusFailed, 1}};
    char buffer[256];
    std::size_t got = 0;
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 100ms, got), VI_ERROR_TMO);
    ASSERT_EQ(pipe.controls.size(), 1u);
    EXPECT_EQ(pipe.controls[0].request, usbtmc::kInitiateAbortBulkIn);
}

// The device says that no transfer is under way, so the abort stops there and drains nothing. The
// old answer turns up later, ahead of the right one, and its tag 1 is then the only sign that it
// does not belong to request 2.
TEST_F(UsbtmcAbort, LateAnswerThatOutlivedTheAbortIsDroppedByItsTag) {
    pipe.control_replies[usbtmc::kInitiateAbortBulkIn] = {
        {usbtmc::kStatusTransferNotInProgress, 1}};
    char buffer[256];
    std::size_t got = 0;
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 100ms, got), VI_ERROR_TMO);
    pipe.queue_reply(1, "+9.9E+37\n", true);
    pipe.queue_reply(2, "+1.0E+00\n", true);
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 200ms, got), VI_SUCCESS);
    EXPECT_EQ(std::string(buffer, got), "+1.0E+00\n");
}

// The counterpart of the bulk-out stall: an I/O error for the caller, and the halt cleared once,
// on the endpoint that stalled.
TEST_F(UsbtmcAbort, StallOnBulkInClearsItsHalt) {
    pipe.in.push_back({{}, PipeStatus::Stall});
    char buffer[256];
    std::size_t got = 0;
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 100ms, got), VI_ERROR_IO);
    EXPECT_EQ(pipe.halts_cleared, std::vector<std::uint8_t>{kEndpoints.bulk_in});
}

// Kept apart from the I/O error of a stall, so that a caller can tell a lost device from a failed
// transfer.
TEST_F(UsbtmcAbort, UnpluggedDeviceIsALostConnection) {
    pipe.in.push_back({{}, PipeStatus::NoDevice});
    char buffer[256];
    std::size_t got = 0;
    EXPECT_EQ(protocol.read(buffer, sizeof buffer, 100ms, got), VI_ERROR_CONN_LOST);
}

TEST_F(UsbtmcAbort, DeviceClearWaitsForTheClearAndResetsBulkOut) {
    // Tag 7 matches no request, since none has been sent. The clear has to discard waiting data
    // whatever its tag.
    pipe.queue_reply(7, "stale\n", true);
    pipe.control_replies[usbtmc::kInitiateClear] = {{usbtmc::kStatusSuccess}};
    // The second byte is 1 while the clear is pending and 0 when it is done; the stale reply has
    // to be read off in between.
    pipe.control_replies[usbtmc::kCheckClearStatus] = {{usbtmc::kStatusPending, 1},
                                                       {usbtmc::kStatusSuccess, 0}};
    EXPECT_EQ(protocol.device_clear(), VI_SUCCESS);
    ASSERT_EQ(pipe.controls.size(), 3u);
    EXPECT_EQ(pipe.controls[0].request_type, usbtmc::kToInterface);
    EXPECT_EQ(pipe.controls[0].request, usbtmc::kInitiateClear);
    // A clear concerns the whole interface, so the index is the interface number and not an
    // endpoint address.
    EXPECT_EQ(pipe.controls[0].index, kEndpoints.interface_number);
    EXPECT_EQ(pipe.controls[0].length, 1u);
    EXPECT_EQ(pipe.controls[1].request, usbtmc::kCheckClearStatus);
    EXPECT_EQ(pipe.controls[1].length, 2u);
    EXPECT_TRUE(pipe.in.empty()) << "bulk-in drained while the clear was pending";
    // Only bulk-out is reset after the clear; bulk-in is emptied by reading.
    EXPECT_EQ(pipe.halts_cleared, std::vector<std::uint8_t>{kEndpoints.bulk_out});
}

// A refusal ends the clear at once, with no status polling, and is passed on as an I/O error.
TEST_F(UsbtmcAbort, DeviceClearRefusedIsAnError) {
    pipe.control_replies[usbtmc::kInitiateClear] = {{usbtmc::kStatusFailed}};
    EXPECT_EQ(protocol.device_clear(), VI_ERROR_IO);
    EXPECT_EQ(pipe.controls.size(), 1u);
}

// Quirks are looked up by vendor and product id together. Two of the devices share a vendor id and
// yet need different quirks.
TEST(UsbtmcQuirkTable, NamesKnownDevicesAndLeavesOthersCompliant) {
    EXPECT_TRUE(usbtmc_quirks_for(0x1ab1, 0x0588).header_in_first_packet_only);
    EXPECT_TRUE(usbtmc_quirks_for(0xf4ec, 0xee38).transfer_size_unreliable);
    EXPECT_TRUE(usbtmc_quirks_for(0x1ab1, 0x044d).reply_tag_unreliable);
    // The ids used for the compliant device must come back with all three flags off, so that its
    // tags and sizes are checked in full.
    const auto compliant = usbtmc_quirks_for(0x0957, 0x0607);
    EXPECT_FALSE(compliant.header_in_first_packet_only || compliant.transfer_size_unreliable ||
                 compliant.reply_tag_unreliable);
}

} // namespace
