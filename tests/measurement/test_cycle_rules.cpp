// The measurement cycle's text rules and the sweep's set-point arithmetic, including the
// inputs that a plain C implementation would get wrong.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "state/shared_state.h"

#include "links/meter_io.h"
#include "logging/log_line.h"
#include "measurement/acquisition.h"
#include "measurement/measure.h"
#include "measurement/sweep_state.h"
#include "state/readings.h"

namespace {

// An answer as it came off the wire, the status the read ended with, and the text and verdict
// expected of it. The answer is a std::string so that it can hold a NUL byte.
struct ReadingCase {
    const char* name;
    std::string answer;
    ViStatus status;
    std::string text;
    MeterRead outcome;
};

TEST(ReadingText, IsTheAnswerLessTheLineFeedThatEndsItAndOnlyAnAnswerThatEnded) {
    const std::string long_answer = std::string(100, '7') + "\n";
    // NothingUsable is for answers that never ended: time-out, lost connection, no session.
    // Refused is for bytes that did arrive but cannot be kept whole: too long, holding a NUL, or
    // stopped by the byte count. In both cases the text is empty.
    const ReadingCase cases[] = {
        {"line feed", "1.5\n", VI_SUCCESS_TERM_CHAR, "1.5", MeterRead::Reading},
        {"CR LF keeps the CR", "+1.0E-03\r\n", VI_SUCCESS_TERM_CHAR, "+1.0E-03\r",
         MeterRead::Reading},
        {"END without line feed keeps every byte", "5.125", VI_SUCCESS, "5.125",
         MeterRead::Reading},
        {"END after a line feed", "5.125\n", VI_SUCCESS, "5.125", MeterRead::Reading},
        {"terminator only", "\n", VI_SUCCESS_TERM_CHAR, "", MeterRead::Reading},
        {"no byte at all", "", VI_ERROR_TMO, "", MeterRead::NothingUsable},
        {"cut by the time-out", "+2.75E", VI_ERROR_TMO, "", MeterRead::NothingUsable},
        {"cut by a lost connection", "+2.7", VI_ERROR_CONN_LOST, "", MeterRead::NothingUsable},
        {"no session", "", VI_ERROR_INV_OBJECT, "", MeterRead::NothingUsable},
        {"count reached before the end", std::string(256, '9'), VI_SUCCESS_MAX_CNT, "",
         MeterRead::Refused},
        {"63 characters fit", std::string(63, '1') + "\n", VI_SUCCESS_TERM_CHAR,
         std::string(63, '1'), MeterRead::Reading},
        {"64 characters do not", std::string(64, '1') + "\n", VI_SUCCESS_TERM_CHAR, "",
         MeterRead::Refused},
        {"overlong answer is refused", long_answer, VI_SUCCESS_TERM_CHAR, "", MeterRead::Refused},
        {"a NUL inside is refused",
         std::string("1.5\0"
                     "7\n",
                     6),
         VI_SUCCESS_TERM_CHAR, "", MeterRead::Refused},
    };
    for (const ReadingCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for 63 characters and the terminator, which is why the rows with 63 and 64 digits
        // fall on either side of the limit.
        char text[64];
        // Filled with X so that an empty text must have been written by the call and cannot be
        // there by luck.
        std::memset(text, 'X', sizeof text);
        const MeterRead outcome =
            reading_text(c.answer.data(), static_cast<std::uint32_t>(c.answer.size()), c.status,
                         text, sizeof text);
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(outcome, c.outcome);
    }
}

TEST(ReadingText, OnlyTheDeliveredBytesCount) {
    char text[64];
    // The count of 4 covers "2.5" and its line feed. What lies behind it stands for an older,
    // longer answer still in the buffer and must not be looked at.
    EXPECT_EQ(reading_text("2.5\nOLD-OLD-OLD", 4, VI_SUCCESS_TERM_CHAR, text, sizeof text),
              MeterRead::Reading);
    EXPECT_STREQ(text, "2.5");
}

TEST(ReadingValue, IsTheNumberOfAWhollyNumericTextOrNothing) {
    // Blanks around the number and a trailing CR are allowed, other text is not: "1.5 V" and
    // "2,75" give no value rather than 1.5 or 2. Nor do "nan", "inf" and 1e999, which is too large
    // for a double.
    const struct {
        const char* text;
        double value; // NaN: no value
    } cases[] = {
        {"1.5", 1.5},
        {"+2.75E+00", 2.75},
        {"-4.50000000E-03", -4.5e-3},
        {"+1.0E-03\r", 1.0e-3},
        {"  12.5  ", 12.5},
        {"9.9E37", 9.9e37},
        {"", NAN},
        {"   ", NAN},
        {"abc", NAN},
        {"2,75", NAN},
        {"1.5 V", NAN},
        {"1.5x", NAN},
        {"nan", NAN},
        {"inf", NAN},
        {"1e999", NAN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.text + "'");
        // NaN is unequal even to itself, so the rows without a value need isnan and not a
        // comparison.
        const double value = reading_value(c.text);
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(value)) << value;
        else
            EXPECT_DOUBLE_EQ(value, c.value);
    }
}

TEST(ReadingShown, HasTheDecimalsOfTheResolutionOrTheMetersOwnText) {
    // A positive numeric resolution sets the decimals: 0.0001 gives four, so 4.88E-03 is shown as
    // 0.0049; 0.00015 also gives four, and 1 or more gives none. With DEF, MIN, MAX, an empty
    // text, zero or a negative number the meter's own text is shown without surrounding blanks. A
    // reading that is no number shows nothing.
    const struct {
        const char* reading;
        const char* resolution;
        const char* shown;
    } cases[] = {
        {"+4.87530000E+00", "0.0001", "4.8753"},
        {"+4.80000000E+00", "0.0001", "4.8000"}, // trailing zeros kept
        {"+4.88000000E-03", "0.0001", "0.0049"},
        {"+4.88000000E-03", "0.000001", "0.004880"},
        {"-1.23456789E-01", "1e-5", "-0.12346"},
        {"+2.50000000E+00", "0.00015", "2.5000"}, // a step between powers of ten rounds up
        {"+1.23000000E+01", "1", "12"},
        {"+1.23000000E+01", "10", "12"},
        {"1.5\r", "0.001", "1.500"},
        {"+4.87530000E+00", "DEF", "+4.87530000E+00"},
        {"+4.87530000E+00\r", "MIN", "+4.87530000E+00"},
        {" 4.8753 ", "MAX", "4.8753"},
        {"+4.87530000E+00", "", "+4.87530000E+00"},
        {"+4.87530000E+00", "0", "+4.87530000E+00"},
        {"+4.87530000E+00", "-0.001", "+4.87530000E+00"},
        {"+9.90000000E+37", "0.0001", "+9.90000000E+37"}, // overload: beyond a fixed form
        {"+1.00000000E+00", "1e-30", "1.000000000000"},   // at most twelve decimals
        {"abc", "0.0001", ""},
        {"", "0.0001", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("'") + c.reading + "' at '" + c.resolution + "'");
        char shown[64];
        reading_shown(c.reading, c.resolution, shown, sizeof shown);
        EXPECT_STREQ(shown, c.shown);
    }
    // Three characters and the terminator fit. The result is "+4." and not "4.8", so it is the
    // meter's own text that gets cut when the rounded number has no room.
    char small[4];
    reading_shown("+4.87530000E+00", "0.0001", small, sizeof small);
    EXPECT_STREQ(small, "+4.") << "a text too long for its room is cut, never overrun";
}

TEST(LogField, KeepsTextsThatCannotBreakTheFiveFields) {
    // The fields are separated by spaces, so a space or control character would break the line.
    // One CR at the very end is accepted, a second one or a CR inside is not. Bytes above 0x7f, as
    // in the UTF-8 micro sign, are fine.
    const struct {
        const char* text;
        bool fits;
    } cases[] = {
        {"1.5", true},       {"", true},         {"+1.0E-03\r", true}, {"abc", true},
        {"\xc2\xb5V", true}, {"1.5 V", false},   {" 1.5", false},      {"1.5\t", false},
        {"1.\r5", false},    {"1.5\r\r", false}, {"1.5\x7f", false},   {"\x1b[0m", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fits_log_field(c.text), c.fits) << "'" << c.text << "'";
}

// Fills a result for one table row. The missing flags default to 0, meaning that both board values
// are there; the texts are copied within the size of their arrays.
MeasurementResult result_of(std::int32_t dac, std::int32_t adc, const char* voltage,
                            const char* current, std::uint32_t missing = 0) {
    MeasurementResult result;
    result.dac = dac;
    result.adc = adc;
    std::snprintf(result.voltage, sizeof result.voltage, "%s", voltage);
    std::snprintf(result.current, sizeof result.current, "%s", current);
    result.missing = missing;
    return result;
}

TEST(LogLine, HasFiveFieldsAndEmptiesOnlyTheOnesWithNothingToKeep) {
    const std::string longest(63, '8');
    // A field with nothing to keep becomes empty but its separator stays: "1 2  2.5 3" has two
    // spaces in a row, and a line without board values begins with two. Splitting at every single
    // space thus still gives five fields.
    const struct {
        const char* name;
        MeasurementResult result;
        std::uint32_t elapsed;
        std::string line;
    } cases[] = {
        {"the example line", result_of(1000, -5, "1.5", "0.0025"), 1450,
         "1000 -5 1.5 0.0025 1450\n"},
        {"the meter's text kept as it came", result_of(0, 0, "+2.75E+00", "abc"), 7,
         "0 0 +2.75E+00 abc 7\n"},
        {"carriage return kept", result_of(1, 2, "1.5\r", "2.5\r"), 3, "1 2 1.5\r 2.5\r 3\n"},
        {"empty reading", result_of(1, 2, "", "2.5"), 3, "1 2  2.5 3\n"},
        {"a space would split the field", result_of(1, 2, "1.5 V", "2.5"), 3, "1 2  2.5 3\n"},
        {"a control character", result_of(1, 2, "1.5", "2\t5"), 3, "1 2 1.5  3\n"},
        {"missing board values", result_of(0, 0, "1.5", "2.5", MISSING_DAC | MISSING_ADC), 3,
         "  1.5 2.5 3\n"},
        {"extremes", result_of(INT32_MIN, INT32_MAX, longest.c_str(), longest.c_str()), UINT32_MAX,
         "-2147483648 2147483647 " + longest + " " + longest + " 4294967295\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The longest row needs 11 + 10 + 63 + 63 + 10 characters, four spaces and a line feed,
        // 162 in all, so nothing is cut here.
        char line[256];
        format_log_line(c.result, c.elapsed, line, sizeof line);
        EXPECT_EQ(std::string(line), c.line);
    }
}

TEST(NextCount, CountsFromTheLeadingNumberAndNeverOverflows) {
    // The number at the start counts, after blanks and with its sign: "7x" gives 8. A text without
    // one counts as 0 and gives 1. Numbers beyond 32 bits are first brought to the nearest limit,
    // so a huge negative one gives INT32_MIN + 1, while the upper limit stays where it is.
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
    // Lands exactly on 2147483647, the last sum that is accepted.
    EXPECT_TRUE(next_setpoint(INT32_MAX - 5, 5, &next));
    EXPECT_EQ(next, INT32_MAX);
    // One step further: 2147483643 + 5 is 2147483648, which no longer fits. The next line does the
    // same below, at -2147483649.
    EXPECT_FALSE(next_setpoint(INT32_MAX - 4, 5, &next));
    EXPECT_FALSE(next_setpoint(INT32_MIN + 4, -5, &next));
    // Both operands at the limit: the sum is far outside the range and has to be refused without a
    // signed overflow, which is undefined in C++.
    EXPECT_FALSE(next_setpoint(INT32_MAX, INT32_MAX, &next));
}

} // namespace
