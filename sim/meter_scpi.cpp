/*
 * Parses SCPI program messages and turns them into answers, readings and queued errors. handle()
 * locks the meter, splits a message at semicolons and gives each unit to execute(), which looks
 * the header up in kCommands, checks the parameters and runs the command. Accepted settings stay
 * in setting_ for later readings, which reading() derives from the bench voltage with noise and
 * rounding. Failures go through push_error() to a bounded queue that SYSTem:ERRor? reads oldest
 * first. Configured faults come last, when handle() builds the MeterAnswer; waiting out its delay
 * is left to the caller.
 */
#include "sim/meter_scpi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace sim {

namespace {

// A 6.5-digit meter integrating for 100 power-line cycles resolves 0.03 ppm of its range; the
// coarsest setting (0.02 cycles) gives 100 ppm.
constexpr double kFinestResolution = 3e-8;
// Resolutions are fractions of the range: on range 10, MIN, DEF and MAX give 3e-7, 3e-6 and 1e-3.
constexpr double kCoarsestResolution = 1e-4;
constexpr double kDefaultResolution = 3e-7;
constexpr double kDefaultRange = 10.0;
// A range reads up to 120 percent of its nominal value, so range 10 overloads above 12.
constexpr double kOverrange = 1.2;
// Has to stay in ascending order, since fitting_range() returns the first entry that is large
// enough and MIN and MAX take the two ends.
constexpr std::array<double, 5> kRanges = {0.1, 1.0, 10.0, 100.0, 1000.0};
constexpr std::size_t kErrorQueueSize = 20;
constexpr std::size_t kLongAnswerBytes = 64;

struct ErrorText {
    int code;
    const char* text;
};
constexpr ErrorText kErrors[] = {
    {0, "No error"},
    {-102, "Syntax error"},
    {-108, "Parameter not allowed"},
    {-109, "Missing parameter"},
    {-113, "Undefined header"},
    {-222, "Data out of range"},
    {-224, "Illegal parameter value"},
    {-350, "Queue overflow"},
    {-410, "Query INTERRUPTED"},
};

enum class Command { Idn, Rst, Cls, Opc, SystErr, SystVers, Measure, Configure, Read };

// Long forms with the short form in capitals; [..] marks an optional node.
struct CommandDef {
    const char* pattern;
    Command command;
};
// VOLTage and CURRent lead to the same command: the meter's kind decides what is measured, not the
// header.
constexpr CommandDef kCommands[] = {
    {"*IDN?", Command::Idn},
    {"*RST", Command::Rst},
    {"*CLS", Command::Cls},
    {"*OPC?", Command::Opc},
    {"SYSTem:ERRor[:NEXT]?", Command::SystErr},
    {"SYSTem:VERSion?", Command::SystVers},
    {"MEASure:VOLTage[:DC]?", Command::Measure},
    {"MEASure:CURRent[:DC]?", Command::Measure},
    {"CONFigure:VOLTage[:DC]", Command::Configure},
    {"CONFigure:CURRent[:DC]", Command::Configure},
    {"READ?", Command::Read},
};

std::string upper(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

// Empty parts are kept: "10," gives "10" and "", which lets parse_setting() report the missing
// parameter. The views point into text, which has to outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto pos = text.find(separator);
        parts.push_back(text.substr(0, pos));
        if (pos == std::string_view::npos)
            return parts;
        text.remove_prefix(pos + 1);
    }
}

struct PatternNode {
    std::string short_form;
    std::string long_form;
    bool optional;
};

// Lower-case letters go into the long form only. SYSTem:ERRor[:NEXT]? gives SYST/SYSTEM, ERR/ERROR
// and an optional NEXT; the question mark is skipped because find_command() compares it
// separately.
std::vector<PatternNode> parse_pattern(std::string_view pattern) {
    std::vector<PatternNode> nodes;
    std::size_t i = 0;
    while (i < pattern.size()) {
        bool optional = false;
        if (pattern[i] == '[') {
            optional = true;
            ++i;
        }
        if (i < pattern.size() && pattern[i] == ':')
            ++i;
        PatternNode node{{}, {}, optional};
        while (i < pattern.size() && pattern[i] != ':' && pattern[i] != '[' && pattern[i] != ']' &&
               pattern[i] != '?') {
            const char c = pattern[i++];
            if (!std::islower(static_cast<unsigned char>(c)))
                node.short_form += c;
            node.long_form += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        if (i < pattern.size() && pattern[i] == ']')
            ++i;
        nodes.push_back(std::move(node));
        if (i < pattern.size() && pattern[i] == '?')
            ++i;
    }
    return nodes;
}

// Matches the nodes from n on against the tokens from t on, both to their end. A node first tries
// to take a token; if that fails, an optional one may be skipped, so SYST:ERR and SYST:ERR:NEXT
// both fit. Forms in between, such as SYSTE, do not.
bool match_nodes(const std::vector<PatternNode>& nodes, std::size_t n,
                 const std::vector<std::string>& tokens, std::size_t t) {
    if (n == nodes.size())
        return t == tokens.size();
    const PatternNode& node = nodes[n];
    if (t < tokens.size() && (tokens[t] == node.short_form || tokens[t] == node.long_form) &&
        match_nodes(nodes, n + 1, tokens, t + 1))
        return true;
    return node.optional && match_nodes(nodes, n + 1, tokens, t);
}

std::optional<Command> find_command(const std::vector<std::string>& tokens, bool query) {
    for (const auto& def : kCommands) {
        const std::string_view pattern = def.pattern;
        if ((pattern.back() == '?') != query)
            continue;
        if (match_nodes(parse_pattern(pattern), 0, tokens, 0))
            return def.command;
    }
    return std::nullopt;
}

// The whole text has to be a finite number: 10V fails on the rest after the digits, 1E400 because
// it overflows to infinity.
bool parse_number(std::string_view text, double& value) {
    const std::string copy(text);
    char* end = nullptr;
    value = std::strtod(copy.c_str(), &end);
    return !copy.empty() && end == copy.c_str() + copy.size() && std::isfinite(value);
}

// Smallest range that holds the magnitude, 0 above 1000; 5 gives 10. The tiny margin keeps a value
// on its range when rounding has lifted it just past the limit.
double fitting_range(double magnitude) {
    for (double range : kRanges) {
        if (magnitude <= range * (1 + 1e-12))
            return range;
    }
    return 0;
}

std::string format_reading(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%+.8E", value);
    return text;
}

} // namespace

const char* scpi_error_text(int code) {
    for (const auto& entry : kErrors) {
        if (entry.code == code)
            return entry.text;
    }
    return "Unknown error";
}

// Doubling the seed and adding the kind gives the two meters different random sequences from one
// seed, repeatable from run to run.
MeterModel::MeterModel(const MeterConfig& config, const BenchState& bench)
    : config_(config), bench_(bench),
      random_(config.seed * 2 + (config.kind == MeterKind::Ammeter ? 1 : 0)) {}

// Fills setting step by step, so its content counts only after a return of 0; execute() therefore
// stores it in setting_ only then.
int MeterModel::parse_setting(std::string_view range_text, std::string_view resolution_text,
                              bool has_resolution, Setting& setting) {
    const std::string range = upper(trim(range_text));
    double base_low = 0;
    double base_high = 0;
    if (range.empty() && has_resolution)
        return -109;
    if (range.empty() || range == "DEF" || range == "DEFAULT" || range == "AUTO") {
        setting.range = 0;
    } else if (range == "MIN" || range == "MINIMUM") {
        setting.range = kRanges.front();
    } else if (range == "MAX" || range == "MAXIMUM") {
        setting.range = kRanges.back();
    } else {
        double value = 0;
        if (!parse_number(range, value))
            return -224;
        setting.range = fitting_range(std::fabs(value));
        if (setting.range == 0)
            return -222;
    }
    // With auto range the resolution has to suit at least one range.
    base_low = setting.range == 0 ? kRanges.front() : setting.range;
    // An explicit resolution may lie between 3e-9 and 1000 with auto range, but between 3e-7 and
    // 10 on range 10. DEF, MIN and MAX need one definite base, which is 10 for auto range.
    base_high = setting.range == 0 ? kRanges.back() : setting.range;
    const double base_default = setting.range == 0 ? kDefaultRange : setting.range;

    const std::string resolution = upper(trim(resolution_text));
    if (has_resolution && resolution.empty())
        return -109;
    if (resolution.empty() || resolution == "DEF" || resolution == "DEFAULT") {
        setting.resolution = base_default * kDefaultResolution;
    } else if (resolution == "MIN" || resolution == "MINIMUM") {
        setting.resolution = base_default * kFinestResolution;
    } else if (resolution == "MAX" || resolution == "MAXIMUM") {
        setting.resolution = base_default * kCoarsestResolution;
    } else {
        double value = 0;
        if (!parse_number(resolution, value))
            return -224;
        // The slack lets a limit given as 3e-7 pass even if 10 * 3e-8 comes out slightly above it.
        if (value < base_low * kFinestResolution * (1 - 1e-9) || value > base_high)
            return -222;
        setting.resolution = value;
    }
    return 0;
}

// A full queue keeps its older errors and replaces the newest with -350, which tells the client
// that some were lost. Callers hold mutex_, as for execute() and reading().
void MeterModel::push_error(int code) {
    if (errors_.size() >= kErrorQueueSize) {
        errors_.back() = -350;
        return;
    }
    errors_.push_back(code);
}

void MeterModel::interrupted() {
    std::lock_guard lock(mutex_);
    push_error(-410);
}

std::string MeterModel::reading() {
    const double volts = bench_.output_volts.load();
    double value = config_.kind == MeterKind::Voltmeter ? volts : volts / config_.load_ohms;
    double range = setting_.range;
    // Auto range takes the smallest range whose 120 percent covers the value: 11 / 1.2 is 9.17 and
    // gives 10, 12.5 / 1.2 is 10.42 and gives 100. Beyond all of them the largest is used.
    if (range == 0) {
        range = fitting_range(std::fabs(value) / kOverrange);
        if (range == 0)
            range = kRanges.back();
    }
    // Noise is added before the overload test, so it can tip a value near the limit into overload.
    std::normal_distribution<double> noise(0.0, config_.noise * range);
    value += noise(random_);
    if (std::fabs(value) > range * kOverrange)
        return "+9.90000000E+37";
    // A setting can be finer than the range resolves, so the range sets a floor. With 3e-6, a
    // value of 5.0000012 is 1666667.07 steps and becomes 5.000001.
    const double resolution = std::max(setting_.resolution, range * kFinestResolution);
    value = std::round(value / resolution) * resolution;
    return format_reading(value);
}

// Takes the header as written from the root, with or without a leading colon. When it returns
// false, an error was pushed and setting_ is unchanged.
bool MeterModel::execute(std::string_view header, std::string_view params, Reply& reply) {
    const bool query = !header.empty() && header.back() == '?';
    if (query)
        header.remove_suffix(1);
    std::vector<std::string> tokens;
    if (!header.empty() && header.front() == '*') {
        tokens.push_back(upper(header));
    } else {
        if (!header.empty() && header.front() == ':')
            header.remove_prefix(1);
        for (auto token : split(header, ':'))
            tokens.push_back(upper(token));
    }
    const auto command = find_command(tokens, query);
    if (!command) {
        push_error(-113);
        return false;
    }
    params = trim(params);
    const auto args = params.empty() ? std::vector<std::string_view>{} : split(params, ',');
    const bool takes_setting = *command == Command::Measure || *command == Command::Configure;
    // Checked before anything runs, so *RST 1 queues -108 and leaves the setting alone.
    if ((!takes_setting && !args.empty()) || args.size() > 2) {
        push_error(-108);
        return false;
    }
    switch (*command) {
    case Command::Idn:
        reply.text = config_.kind == MeterKind::Voltmeter
                         ? "SourceBench,SB-DMM65 voltmeter,SIM0001,1.0"
                         : "SourceBench,SB-DMM65 ammeter,SIM0002,1.0";
        return true;
    case Command::Rst:
        setting_ = Setting{0, kDefaultRange * kDefaultResolution};
        return true;
    case Command::Cls:
        errors_.clear();
        return true;
    case Command::Opc:
        reply.text = "1";
        return true;
    case Command::SystErr: {
        const int code = errors_.empty() ? 0 : errors_.front();
        if (!errors_.empty())
            errors_.pop_front();
        char text[96];
        std::snprintf(text, sizeof text, "%+d,\"%s\"", code, scpi_error_text(code));
        reply.text = text;
        return true;
    }
    case Command::SystVers:
        reply.text = "1999.0";
        return true;
    case Command::Measure:
    case Command::Configure: {
        Setting setting;
        const int error =
            parse_setting(args.empty() ? std::string_view{} : args[0],
                          args.size() > 1 ? args[1] : std::string_view{}, args.size() > 1, setting);
        if (error != 0) {
            push_error(error);
            return false;
        }
        setting_ = setting;
        if (*command == Command::Configure)
            return true;
        reply.text = reading();
        reply.measured = true;
        return true;
    }
    case Command::Read:
        reply.text = reading();
        reply.measured = true;
        return true;
    }
    return false;
}

// Units run in order until one fails; answers made before that are still returned, so *IDN?;FOO
// gives the identity and queues -113. The lock covers the whole message, which keeps other
// clients' commands out of it.
std::optional<MeterAnswer> MeterModel::handle(std::string_view message) {
    std::lock_guard lock(mutex_);
    std::string answer;
    bool answered = false;
    int readings = 0;
    std::vector<std::string> path; // header nodes before the last one, for relative headers
    for (auto unit : split(message, ';')) {
        unit = trim(unit);
        if (unit.empty())
            continue;
        const auto space = std::find_if(unit.begin(), unit.end(), [](char c) {
            return std::isspace(static_cast<unsigned char>(c));
        });
        std::string header(unit.begin(), space);
        const std::string_view params(space, unit.end());
        // After SYST:ERR? the path is SYST, so VERS? is tried as SYST:VERS? first.
        const bool relative = !path.empty() && header.front() != ':' && header.front() != '*';
        std::string prefixed;
        for (const auto& node : path)
            prefixed += node + ":";
        prefixed += header;
        Reply reply;
        bool ok = false;
        if (relative) {
            // Try the path of the previous command first, then the root, as meters do.
            const auto errors_before = errors_.size();
            ok = execute(prefixed, params, reply);
            if (!ok) {
                // Errors the first try added are taken back, since the try from the root decides
                // whether the unit is wrong.
                while (errors_.size() > errors_before)
                    errors_.pop_back();
                ok = execute(header, params, reply);
            }
        } else {
            ok = execute(header, params, reply);
        }
        if (!ok)
            break;
        if (header.front() != '*') {
            std::string_view nodes = header;
            if (nodes.front() == ':')
                nodes.remove_prefix(1);
            auto parts = split(nodes, ':');
            path.assign(parts.begin(), parts.end() - 1);
        }
        if (!reply.text.empty() || reply.measured) {
            if (answered)
                answer += ';';
            answer += reply.text;
            answered = true;
            readings += reply.measured ? 1 : 0;
        }
    }
    // The commands have run by now, so settings and errors change even when no answer goes out.
    if (!answered || config_.faults.no_answer)
        return std::nullopt;
    if (config_.faults.long_answer) {
        // The answer "1" gets ",1" appended 32 times and ends at 65 bytes, before the line end.
        const std::string unit = answer;
        while (answer.size() <= kLongAnswerBytes)
            answer += "," + unit;
    }
    answer += config_.faults.crlf ? "\r\n" : "\n";
    // Faults hit readings only: the program's *IDN? at Open leaves the count alone.
    if (readings > 0)
        ++answers_;
    // answers_ counts messages with readings, not readings: two READ? in one message take twice
    // the measuring time but count once.
    const bool hit = readings > 0 && (config_.faults.at == 0 || answers_ == config_.faults.at);
    return MeterAnswer{answer,
                       config_.measuring_time * readings +
                           (hit ? config_.faults.late : std::chrono::milliseconds(0)),
                       hit && config_.faults.drop, config_.faults.stall_after};
}

} // namespace sim
