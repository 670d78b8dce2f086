// Strict reading of the measurement log: every line "%i %i %s %s %u" and nothing else; a
// missing board value leaves its field empty.
#pragma once

#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace sb::test {

struct LogLine {
    long dac = 0;
    long adc = 0;
    std::string volt;
    std::string amp;
    unsigned long elapsed = 0;
    bool dac_missing = false;
    bool adc_missing = false;
};

inline bool is_integer(const std::string& text, bool sign_allowed) {
    std::size_t at = sign_allowed && !text.empty() && text[0] == '-' ? 1 : 0;
    if (at == text.size())
        return false;
    for (; at < text.size(); ++at)
        if (text[at] < '0' || text[at] > '9')
            return false;
    return true;
}

// A line without its line feed; nullopt unless it is exactly one log line.
inline std::optional<LogLine> parse_log_line(const std::string& line) {
    std::vector<std::string> fields(1);
    for (char c : line) {
        if (c == ' ')
            fields.emplace_back();
        else
            fields.back() += c;
    }
    const auto board_field = [](const std::string& f) { return f.empty() || is_integer(f, true); };
    if (fields.size() != 5 || !board_field(fields[0]) || !board_field(fields[1]) ||
        !is_integer(fields[4], false))
        return std::nullopt;
    for (char c : fields[2] + fields[3])
        if (c == '\0' || c == '\n')
            return std::nullopt;
    const auto value = [](const std::string& f) { return f.empty() ? 0L : std::stol(f); };
    return LogLine{value(fields[0]),      value(fields[1]),  fields[2],        fields[3],
                   std::stoul(fields[4]), fields[0].empty(), fields[1].empty()};
}

inline std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file as log lines; failure text in problem when a line is torn or not a log line.
inline std::vector<LogLine> whole_log_lines(const std::string& path, std::string& problem) {
    std::vector<LogLine> lines;
    const std::string text = file_text(path);
    if (!text.empty() && text.back() != '\n') {
        problem = "the file ends inside a line";
        return lines;
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto parsed = parse_log_line(line);
        if (!parsed) {
            problem = "not a whole log line: '" + line + "'";
            return lines;
        }
        lines.push_back(*parsed);
    }
    return lines;
}

} // namespace sb::test
