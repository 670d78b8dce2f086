// The measurement cycle's text rules and the sweep's set-point arithmetic, including the
// inputs that a plain C implementation would get wrong.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "measurement/acquisition.h"
#include "measurement/measure.h"

namespace {

struct ReadingCase {
    const char* name;
    std::string answer;
    std::uint32_t count;
    std::string text;
};

TEST(ReadingText, IsTheAnswerLessItsLastByteAndAlwaysFits) {
    const std::string long_answer = std::string(100, '7') + "\n";
    const ReadingCase cases[] = {
        {"line feed", "1.5\n", 4, "1.5"},
        {"CR LF keeps the CR", "+1.0E-03\r\n", 10, "+1.0E-03\r"},
        {"no byte at all", "stale", 0, ""},
        {"terminator only", "\n", 1, ""},
        {"overlong answer keeps its first 63", long_answer, 101, std::string(63, '7')},
        {"only the delivered bytes count", "2.5\nOLD-OLD-OLD", 4, "2.5"},
    };
    for (const ReadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        char text[64];
        std::memset(text, 'X', sizeof text);
        reading_text(c.answer.data(), c.count, text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
    }
}

TEST(NextCount, CountsFromTheLeadingNumberAndNeverOverflows) {
    const struct {
        const char* text;
        std::int32_t next;
    } cases[] = {
        {"41", 42},
        {"", 1},
        {"abc", 1},
        {"7x", 8},
        {"-5", -4},
        {"  12", 13},
        {"2147483646", 2147483647},
        {"2147483647", INT32_MAX},
        {"99999999999999999999", INT32_MAX},
        {"-2147483648", -2147483647},
        {"-99999999999999999999", INT32_MIN + 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_count(c.text), c.next) << "'" << c.text << "'";
}

TEST(NextSetpoint, RefusesSumsOutsideThe32BitRange) {
    std::int32_t next = 0;
    EXPECT_TRUE(next_setpoint(10, 5, &next));
    EXPECT_EQ(next, 15);
    EXPECT_TRUE(next_setpoint(-10, -5, &next));
    EXPECT_EQ(next, -15);
    EXPECT_TRUE(next_setpoint(INT32_MAX - 5, 5, &next));
    EXPECT_EQ(next, INT32_MAX);
    EXPECT_FALSE(next_setpoint(INT32_MAX - 4, 5, &next));
    EXPECT_FALSE(next_setpoint(INT32_MIN + 4, -5, &next));
    EXPECT_FALSE(next_setpoint(INT32_MAX, INT32_MAX, &next));
}

} // namespace
