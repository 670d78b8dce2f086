// HiSLIP framing byte for byte: headers as they go on the wire, headers read back in any
// split, and a receiver that keeps its place across time-outs. No sockets: a scripted stream.
#include "platform/visa/hislip_protocol.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

using namespace sb::visa;

namespace {

using hislip::MessageType;
using namespace std::chrono_literals;

// Builds a string from numbers because the headers are full of zero bytes, at which a string made
// from a plain literal would end. Taking int lets letters and values such as 0xFF stand in one
// list.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values)
        out += static_cast<char>(v);
    return out;
}

// Each receive hands out the next scripted piece (cut to the count asked); none left: time-out.
class ScriptedStream final : public hislip::ByteStream {
  public:
    // A test may refill this between two calls. That is how it lets a time-out fall in the middle
    // of a message and then has the stream go on.
    std::deque<std::string> pieces;
    std::string sent;

    ViStatus send(std::string_view data, std::chrono::steady_clock::time_point) override {
        sent += data;
        return VI_SUCCESS;
    }
    ViStatus receive(char* buffer, std::size_t count, std::chrono::steady_clock::time_point,
                     std::size_t& got) override {
        got = 0;
        // Returns at once and never looks at the deadline, so no test here really waits. Whatever
        // ends at a deadline while pieces remain was ended by the receiver's own check.
        if (pieces.empty())
            return VI_ERROR_TMO;
        std::string& piece = pieces.front();
        // An empty piece gives success with no bytes, and the receiver has to bear that and ask
        // again. What exceeds count stays at the front for the next call.
        got = std::min(count, piece.size());
        piece.copy(buffer, got);
        piece.erase(0, got);
        if (piece.empty())
            pieces.pop_front();
        return VI_SUCCESS;
    }
};

// One hour after the program starts, which for these tests is as good as no deadline: time-outs
// come from the stream running dry.
const auto kSoon = std::chrono::steady_clock::now() + 1h;

struct EncodeCase {
    const char* what;
    // What encode() returned when the table was built; the test body only compares it with the
    // expected bytes.
    std::string wire;
    std::string expected;
};

class Encode : public testing::TestWithParam<EncodeCase> {};

TEST_P(Encode, GivesTheWireBytes) {
    EXPECT_EQ(GetParam().wire, GetParam().expected) << GetParam().what;
}

// Each header has 16 bytes: the letters H and S, one byte of type, one of control, four of
// parameter and eight of payload length, highest byte first. The size 0x0000000100000400 therefore
// goes out as 0 0 0 1 0 0 4 0, and the length before it is 8.
INSTANTIATE_TEST_SUITE_P(
    Messages, Encode,
    testing::Values(
        EncodeCase{
            "Initialize: version 1.0, vendor SB, sub-address",
            hislip::encode(MessageType::Initialize, 0, hislip::initialize_parameter(), "hislip0"),
            bytes({'H', 'S', 0, 0, 1, 0, 'S', 'B', 0, 0, 0, 0, 0, 0, 0, 7}) + "hislip0"},
        EncodeCase{"DataEnd with RMT-delivered and the first message id",
                   hislip::encode(MessageType::DataEnd, hislip::kRmtDelivered,
                                  hislip::kFirstMessageId, "*IDN?\n"),
                   bytes({'H', 'S', 7, 1, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 6}) +
                       "*IDN?\n"},
        EncodeCase{"Data without payload", hislip::encode(MessageType::Data, 0, 0x01020304),
                   bytes({'H', 'S', 6, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0})},
        EncodeCase{"AsyncInitialize with the session id",
                   hislip::encode(MessageType::AsyncInitialize, 0, 0x1234),
                   bytes({'H', 'S', 17, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0, 0, 0})},
        EncodeCase{
            "AsyncMaximumMessageSize: a 64-bit size as payload",
            hislip::encode(MessageType::AsyncMaximumMessageSize, 0, 0,
                           hislip::encode_size(0x0000000100000400ULL)),
            bytes({'H', 'S', 15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 1, 0, 0, 4, 0})},
        EncodeCase{"AsyncDeviceClear", hislip::encode(MessageType::AsyncDeviceClear, 0, 0),
                   bytes({'H', 'S', 19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        EncodeCase{"DeviceClearComplete asking for synchronized mode",
                   hislip::encode(MessageType::DeviceClearComplete, 0, 0),
                   bytes({'H', 'S', 8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        EncodeCase{"FatalError with its text", hislip::encode(MessageType::FatalError, 1, 0, "bad"),
                   bytes({'H', 'S', 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}) + "bad"}));

struct DecodeCase {
    const char* what;
    std::string wire;
    // The longest payload the caller accepts; a length equal to it still passes.
    std::uint64_t max_payload;
    hislip::HeaderCheck check;
    MessageType type;
    std::uint8_t control;
    std::uint32_t parameter;
    std::uint64_t length;
};

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, ReadsTheFields) {
    const auto& c = GetParam();
    hislip::Header header;
    ASSERT_EQ(hislip::decode_header(c.wire, c.max_payload, header), c.check) << c.what;
    // The fields mean something only for a whole header with a valid prologue. A payload that is
    // too long still has them filled in, and they are compared; for the other results the table
    // holds placeholders.
    if (c.check != hislip::HeaderCheck::Complete && c.check != hislip::HeaderCheck::TooLong)
        return;
    EXPECT_EQ(header.type, c.type) << c.what;
    EXPECT_EQ(header.control, c.control) << c.what;
    EXPECT_EQ(header.parameter, c.parameter) << c.what;
    EXPECT_EQ(header.length, c.length) << c.what;
}

const std::string kInitializeResponse =
    bytes({'H', 'S', 1, 1, 1, 0, 0x00, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0});

// The limit 0x100000 is tried at its value and one above it. The length 0x100000000 guards the
// comparison's width: cut to 32 bits it would be 0 and slip under the limit. The one-byte and
// two-byte cases show that a wrong prologue is reported before the header is complete.
INSTANTIATE_TEST_SUITE_P(
    Headers, Decode,
    testing::Values(
        DecodeCase{"InitializeResponse, overlapped, session 42", kInitializeResponse, 0,
                   hislip::HeaderCheck::Complete, MessageType::InitializeResponse, 1, 0x0100002A,
                   0},
        DecodeCase{"bytes past the header are not looked at", kInitializeResponse + "HS\x07", 0,
                   hislip::HeaderCheck::Complete, MessageType::InitializeResponse, 1, 0x0100002A,
                   0},
        DecodeCase{"all 64 bits of the length",
                   bytes({'H', 'S', 7, 0, 0xFF, 0xFF, 0xFF, 0x02, 0x01, 0x02, 0x03, 0x04, 0x05,
                          0x06, 0x07, 0x08}),
                   ~0ULL, hislip::HeaderCheck::Complete, MessageType::DataEnd, 0, 0xFFFFFF02,
                   0x0102030405060708ULL},
        DecodeCase{"a length at the limit is taken",
                   bytes({'H', 'S', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0}), 0x100000,
                   hislip::HeaderCheck::Complete, MessageType::Data, 0, 0, 0x100000},
        DecodeCase{"one byte past the limit is refused",
                   bytes({'H', 'S', 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 1}), 0x100000,
                   hislip::HeaderCheck::TooLong, MessageType::Data, 0, 0, 0x100001},
        DecodeCase{"a length beyond 32 bits is refused",
                   bytes({'H', 'S', 7, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), 0x100000,
                   hislip::HeaderCheck::TooLong, MessageType::DataEnd, 0, 0, 0x100000000ULL},
        DecodeCase{"nothing yet", "", 0, hislip::HeaderCheck::Incomplete, {}, 0, 0, 0},
        DecodeCase{"fifteen bytes",
                   kInitializeResponse.substr(0, 15),
                   0,
                   hislip::HeaderCheck::Incomplete,
                   {},
                   0,
                   0,
                   0},
        DecodeCase{"wrong first byte, known at once",
                   "X",
                   0,
                   hislip::HeaderCheck::BadPrologue,
                   {},
                   0,
                   0,
                   0},
        DecodeCase{"lower-case prologue",
                   "hs" + kInitializeResponse.substr(2),
                   0,
                   hislip::HeaderCheck::BadPrologue,
                   {},
                   0,
                   0,
                   0},
        DecodeCase{"wrong second byte", "HX", 0, hislip::HeaderCheck::BadPrologue, {}, 0, 0, 0}));

TEST(HislipHeader, IsIncompleteAtEverySplitPointAndCompleteAtSixteen) {
    for (std::size_t size = 0; size < hislip::kHeaderSize; ++size) {
        // The length field is zero, so a limit of 0 fits. With a right prologue, all sizes from 0
        // to 15 must ask for more bytes and not be refused.
        hislip::Header header;
        EXPECT_EQ(hislip::decode_header(kInitializeResponse.substr(0, size), 0, header),
                  hislip::HeaderCheck::Incomplete)
            << size;
    }
}

TEST(HislipMessageId, StepsByTwoFromFFFFFF00AndWraps) {
    std::uint32_t id = hislip::kFirstMessageId;
    EXPECT_EQ(hislip::next_message_id(id), 0xFFFFFF02u);
    // 128 steps of two are 256, or 0x100, and 0xFFFFFF00 + 0x100 is just past 32 bits, so the id
    // comes back to 0. It does not jump back to the first id.
    for (int i = 0; i < 128; ++i)
        id = hislip::next_message_id(id);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(hislip::next_message_id(0xFFFFFFFEu), 0u);
}

TEST(HislipSize, RoundTripsAndRefusesOtherLengths) {
    std::uint64_t size = 0;
    // Only the highest and the lowest bit are set, so swapped bytes or a lost upper half would
    // change the value.
    EXPECT_TRUE(hislip::decode_size(hislip::encode_size(0x8000000000000001ULL), size));
    EXPECT_EQ(size, 0x8000000000000001ULL);
    EXPECT_FALSE(hislip::decode_size(std::string(7, '\0'), size));
    EXPECT_FALSE(hislip::decode_size(std::string(9, '\0'), size));
}

TEST(HislipCodes, HaveTexts) {
    // Fatal and non-fatal errors have separate tables: the same code 4 means a full server in one
    // and a message that is too large in the other.
    EXPECT_STREQ(hislip::fatal_text(4),
                 "Server refused connection due to maximum number of clients exceeded");
    EXPECT_STREQ(hislip::error_text(4), "Message too large");
    EXPECT_STREQ(hislip::error_text(200), "Device defined error");
    EXPECT_STREQ(hislip::fatal_text(50), "Reserved error code");
}

// Two messages under one id, 16 + 6 and 16 + 5 bytes, so 43 in all.
const std::string kAnswer = hislip::encode(MessageType::Data, 0, 0xFFFFFF00, "1.2345") +
                            hislip::encode(MessageType::DataEnd, 0, 0xFFFFFF00, "E+00\n");

// Reads header, payload, header, payload; what the receiver made of the stream.
std::string read_answer(hislip::Receiver& receiver, ViStatus& status) {
    std::string text;
    for (int message = 0; message < 2; ++message) {
        hislip::Header header;
        status = receiver.next_header(kSoon, header);
        // What was read before the failure is still returned, and status tells the caller why it
        // stopped.
        if (status < 0)
            return text;
        text += header.type == MessageType::Data ? "[Data]" : "[DataEnd]";
        while (receiver.remaining() > 0) {
            // Smaller than either payload on purpose: six bytes come as 3 + 3 and five as 3 + 2,
            // so remaining() has to count down correctly over several calls.
            char buffer[3];
            std::size_t got = 0;
            status = receiver.payload(buffer, sizeof buffer, kSoon, got);
            if (status < 0)
                return text;
            text.append(buffer, got);
        }
    }
    return text;
}

TEST(HislipReceiver, TakesTwoMessagesInEverySplitOfTheStream) {
    // Both ends are included, which makes 44 splits. At cut 0 the first piece is empty, so the
    // receiver's first request succeeds without giving it a byte.
    for (std::size_t cut = 0; cut <= kAnswer.size(); ++cut) {
        ScriptedStream stream;
        stream.pieces = {kAnswer.substr(0, cut), kAnswer.substr(cut)};
        hislip::Receiver receiver(stream, 64);
        ViStatus status = 0;
        EXPECT_EQ(read_answer(receiver, status), "[Data]1.2345[DataEnd]E+00\n") << cut;
        EXPECT_EQ(status, VI_SUCCESS) << cut;
    }
}

TEST(HislipReceiver, TakesTheStreamOneByteAtATime) {
    ScriptedStream stream;
    for (const char c : kAnswer)
        stream.pieces.emplace_back(1, c);
    hislip::Receiver receiver(stream, 64);
    ViStatus status = 0;
    EXPECT_EQ(read_answer(receiver, status), "[Data]1.2345[DataEnd]E+00\n");
}

TEST(HislipReceiver, KeepsAHeaderCutByATimeOut) {
    ScriptedStream stream;
    stream.pieces = {kAnswer.substr(0, 5)};
    hislip::Receiver receiver(stream, 64);
    hislip::Header header;
    EXPECT_EQ(receiver.next_header(kSoon, header), VI_ERROR_TMO);
    // The second cut, after 5 + 9 = 14 bytes, falls inside the length field. Two time-outs in one
    // header must not lose what has already come.
    stream.pieces = {kAnswer.substr(5, 9)};
    EXPECT_EQ(receiver.next_header(kSoon, header), VI_ERROR_TMO);
    stream.pieces = {kAnswer.substr(14)};
    ViStatus status = 0;
    // read_answer() passes a Header of its own, so the 14 bytes can only have been kept inside the
    // receiver.
    EXPECT_EQ(read_answer(receiver, status), "[Data]1.2345[DataEnd]E+00\n");
}

TEST(HislipReceiver, SkipsAPayloadToTheNextHeader) {
    ScriptedStream stream;
    stream.pieces = {kAnswer};
    hislip::Receiver receiver(stream, 64);
    hislip::Header header;
    ASSERT_EQ(receiver.next_header(kSoon, header), VI_SUCCESS);
    // Payload bytes must not be read as a header, so the call is refused until the payload has
    // been taken or skipped. The refusal does no harm: the same receiver goes on below.
    EXPECT_EQ(receiver.next_header(kSoon, header), VI_ERROR_IO) << "payload not yet taken";
    ASSERT_EQ(receiver.skip_payload(kSoon), VI_SUCCESS);
    ASSERT_EQ(receiver.next_header(kSoon, header), VI_SUCCESS);
    EXPECT_EQ(header.type, MessageType::DataEnd);
    std::string text;
    ASSERT_EQ(receiver.payload_text(kSoon, text), VI_SUCCESS);
    EXPECT_EQ(text, "E+00\n");
}

// A stream that always has more: the payload loops end at the deadline, not at the payload's
// end, and the next call goes on where they stopped.
TEST(HislipReceiver, PayloadLoopsEndAtTheDeadlineWhileBytesKeepComing) {
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip_payload" : "payload_text");
        ScriptedStream stream;
        const std::string payload(1 << 20, 'x');
        // A mebibyte in one piece, so the stream has something to give at every request and never
        // reports a time-out itself.
        stream.pieces = {hislip::encode(MessageType::Error, 0, 0, payload)};
        hislip::Receiver receiver(stream, 1 << 20);
        hislip::Header header;
        ASSERT_EQ(receiver.next_header(kSoon, header), VI_SUCCESS);
        // Already over when the call starts. The loop therefore has to look at the clock itself
        // and cannot rely on the stream to stop it.
        const auto passed = std::chrono::steady_clock::now() - 1ms;
        std::string text;
        EXPECT_EQ(skip ? receiver.skip_payload(passed) : receiver.payload_text(passed, text),
                  VI_ERROR_TMO);
        EXPECT_GT(receiver.remaining(), 0u) << "stopped before the end";
        // Shows how late the deadline may be noticed: after one piece of up to 4096 bytes. When
        // skipping, text stays empty and the line checks nothing.
        EXPECT_LE(text.size(), 4096u) << "one piece at most";
        // The payload's place was kept across the time-out: with time enough, the rest is skipped
        // from there and nothing remains.
        ASSERT_EQ(receiver.skip_payload(kSoon), VI_SUCCESS);
        EXPECT_EQ(receiver.remaining(), 0u);
    }
}

TEST(HislipReceiver, RefusesABrokenPrologueAndAnOversizePayload) {
    {
        ScriptedStream stream;
        // The right letters in the wrong order. The receiver reports an I/O error and keeps the
        // reason in violation(), as a code that can be sent in a FatalError.
        stream.pieces = {"SH" + kAnswer.substr(2)};
        hislip::Receiver receiver(stream, 64);
        hislip::Header header;
        EXPECT_EQ(receiver.next_header(kSoon, header), VI_ERROR_IO);
        EXPECT_EQ(receiver.violation(), hislip::FatalCode::PoorlyFormedHeader);
    }
    {
        ScriptedStream stream;
        stream.pieces = {kAnswer};
        hislip::Receiver receiver(stream, 5); // the Data payload has six bytes
        hislip::Header header;
        // The refusal comes with the header, before any of the payload is asked for.
        EXPECT_EQ(receiver.next_header(kSoon, header), VI_ERROR_IO);
    }
}

} // namespace
