/*
 * Turns the command line into a SimOptions by looking each argument up in one static table, whose
 * rows pair an option's name and help text with a callable that checks and stores its value. The
 * usage text is printed from the same table, so a new row needs no second entry. Small factories
 * build the callables for integer, millisecond and real members, while rows with rules of their
 * own carry a lambda. Values go straight into the caller's struct as they are read, so a failure
 * leaves the options before it applied.
 */
#include "sim/options.h"

#include "sim/hislip_server.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

namespace sim {

namespace {

// Both bounds are inclusive and the whole text must be a number: "12x" stops at the x and fails,
// and "" fails because strtol leaves end at text. On failure out keeps its old value.
bool to_long(const char* text, long min, long max, long& out) {
    // strtol reports overflow through errno but does not reset it on success, so a stale error
    // would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max)
        return false;
    out = value;
    return true;
}

bool to_double(const char* text, double& out) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    if (end == text || *end != '\0')
        return false;
    out = value;
    return true;
}

// A row's callable returns false to refuse a value; for a switch it gets "" and ignores it. The
// two views do not own their text, so they must point at literals or at other storage that
// outlives the table.
struct Option {
    std::string_view name;
    std::string_view meaning;
    bool takes_value;
    std::function<bool(SimOptions&, const char*)> apply;
};

// Captures a pointer to member, not an object, so one static row serves whichever SimOptions is
// passed in. The cast is unchecked: max has to fit T, as 65535 does for the 16-bit ports.
template <typename T> auto integer(T SimOptions::*field, long min, long max) {
    return [field, min, max](SimOptions& o, const char* text) {
        long value = 0;
        if (!to_long(text, min, max, value))
            return false;
        o.*field = static_cast<T>(value);
        return true;
    };
}

// With the minimum of 0 used in the table, negative times are refused, so the -1 that reopen_after
// starts with cannot be typed on the command line.
auto millis(std::chrono::milliseconds SimOptions::*field, long min) {
    return [field, min](SimOptions& o, const char* text) {
        long value = 0;
        if (!to_long(text, min, std::numeric_limits<int>::max(), value))
            return false;
        o.*field = std::chrono::milliseconds(value);
        return true;
    };
}

auto real(double SimOptions::*field) {
    // Parsing straight into the member works because to_double assigns after its check; a bad
    // value leaves the default in place.
    return [field](SimOptions& o, const char* text) { return to_double(text, o.*field); };
}

constexpr long kMaxPort = 65535;

std::string_view hislip_fault_help() {
    // Static because the table keeps just a view of this text; a local string would leave that
    // view dangling.
    static const std::string text = [] {
        std::string help = "NAME: the HiSLIP server misbehaves (--fault-at picks the answer):";
        for (const auto& entry : kHislipFaults) {
            help += "\n      ";
            help += entry.name;
            help += ": ";
            help += entry.meaning;
        }
        return help;
    }();
    return text;
}
constexpr long kMaxCount = std::numeric_limits<int>::max();

// Built on the first call and const afterwards, so parse_options can hold a pointer to a row. The
// order of the rows is the order of the help text.
const std::vector<Option>& option_table() {
    static const std::vector<Option> table = {
        {"--com-port", "N: number printed in SOURCEBENCH_COM<N>= (3)", true,
         integer(&SimOptions::com_port, 1, 255)},
        {"--reply-delay-ms", "MS: delay before the board answers a request (20)", true,
         millis(&SimOptions::reply_delay, 0)},
        {"--drop-every", "N: leave every Nth request unanswered", true,
         integer(&SimOptions::drop_every, 0, kMaxCount)},
        {"--garbage-every", "N: answer every Nth request with a line without tags", true,
         integer(&SimOptions::garbage_every, 0, kMaxCount)},
        {"--overlong-every", "N: pad every Nth answer past 128 bytes", true,
         integer(&SimOptions::overlong_every, 0, kMaxCount)},
        {"--crlf", "end the board's lines in CR LF", false,
         [](SimOptions& o, const char*) { return o.crlf = true; }},
        {"--close-after", "N: remove the pty after N requests", true,
         integer(&SimOptions::close_after, 0, kMaxCount)},
        {"--reopen-after-ms", "MS: after --close-after, a new pty appears after MS", true,
         millis(&SimOptions::reopen_after, 0)},
        {"--flood-after", "N: after the Nth request, send short report lines flat out", true,
         integer(&SimOptions::flood_after, 0, kMaxCount)},
        {"--flood-ms", "MS: how long the flood of --flood-after lasts (1000)", true,
         millis(&SimOptions::flood_length, 0)},
        {"--link", "PATH: keep PATH a symlink to the current pty (gone while there is none)", true,
         [](SimOptions& o, const char* text) {
             // An empty path is refused because an empty link_path already means that no link is
             // kept.
             o.link_path = text;
             return !o.link_path.empty();
         }},
        {"--gain", "X: output volts per DAC volt (1)", true, real(&SimOptions::gain)},
        {"--offset-volts", "V: output offset (0)", true, real(&SimOptions::offset_volts)},
        {"--adc-noise-volts", "V: ADC noise, standard deviation (5e-5)", true,
         real(&SimOptions::adc_noise_volts)},
        {"--volt-port", "PORT: voltmeter on 127.0.0.1 and ::1 (5025; 0 picks one)", true,
         integer(&SimOptions::volt_port, 0, kMaxPort)},
        {"--amp-port", "PORT: ammeter on 127.0.0.1 and ::1 (5026; 0 picks one)", true,
         integer(&SimOptions::amp_port, 0, kMaxPort)},
        {"--vxi11", "also serve both meters over VXI-11", false,
         [](SimOptions& o, const char*) { return o.vxi11 = true; }},
        {"--vxi11-port", "PORT: VXI-11 core channel port (0 picks one)", true,
         integer(&SimOptions::vxi11_port, 0, kMaxPort)},
        {"--hislip-port", "PORT: HiSLIP server for both meters (0 picks one)", true,
         integer(&SimOptions::hislip_port, 0, kMaxPort)},
        {"--hislip-fault", hislip_fault_help(), true,
         [](SimOptions& o, const char* text) {
             // The name is checked now but stored as text, so the default "none" is replaced only
             // by a name the lookup finds.
             if (!find_hislip_fault(text))
                 return false;
             o.hislip_fault = text;
             return true;
         }},
        {"--measuring-time-ms", "MS: integration time of one meter reading (0)", true,
         millis(&SimOptions::measuring_time, 0)},
        {"--load-ohms", "OHMS: load seen by the ammeter (1000)", true,
         real(&SimOptions::load_ohms)},
        {"--meter-fault",
         "none|no-answer|late|crlf|overlong|drop (drop: close the connection "
         "instead of answering)",
         true,
         [](SimOptions& o, const char* text) {
             static constexpr std::pair<std::string_view, MeterFault> kFaults[] = {
                 {"none", MeterFault::None},         {"no-answer", MeterFault::NoAnswer},
                 {"late", MeterFault::LateAnswer},   {"crlf", MeterFault::Crlf},
                 {"overlong", MeterFault::Overlong}, {"drop", MeterFault::Drop},
             };
             // The comparison is exact and case-sensitive: "late" matches, "Late" falls through to
             // false.
             for (const auto& [name, fault] : kFaults)
                 if (name == text) {
                     o.meter_fault = fault;
                     return true;
                 }
             return false;
         }},
        {"--late-answer-ms", "MS: extra delay of every meter answer with --meter-fault late", true,
         millis(&SimOptions::late_answer, 0)},
        {"--fault-at", "N: late and drop hit only the Nth reading a meter answers (0: every one)",
         true, integer(&SimOptions::fault_at, 0, kMaxCount)},
        {"--fault-meter", "both|volt|amp: the meters that --meter-fault applies to (both)", true,
         [](SimOptions& o, const char* text) {
             static constexpr std::pair<std::string_view, FaultyMeters> kMeters[] = {
                 {"both", FaultyMeters::Both},
                 {"volt", FaultyMeters::Volt},
                 {"amp", FaultyMeters::Amp},
             };
             for (const auto& [name, meters] : kMeters)
                 if (name == text) {
                     o.faulty_meters = meters;
                     return true;
                 }
             return false;
         }},
        {"--meter-noise", "X: meter noise as a fraction of the range (1e-6)", true,
         real(&SimOptions::meter_noise)},
        {"--seed", "N: fixed seed for all noise", true,
         [](SimOptions& o, const char* text) {
             long value = 0;
             if (!to_long(text, 0, std::numeric_limits<std::uint32_t>::max(), value))
                 return false;
             o.seed = static_cast<std::uint32_t>(value);
             // Lets an explicit --seed 0 be told apart from the default seed, which is 0 as well.
             o.seed_given = true;
             return true;
         }},
        {"--record", "FILE: append a record of every exchange", true,
         [](SimOptions& o, const char* text) {
             o.record_path = text;
             return !o.record_path.empty();
         }},
    };
    return table;
}

} // namespace

std::string usage() {
    std::string text = "usage: sourcebench-sim [options]\n";
    for (const Option& option : option_table()) {
        text += "  ";
        text += option.name;
        text += "  ";
        text += option.meaning;
        text += "\n";
    }
    // Added by hand because --help is handled in parse_options and has no row in the table.
    text += "  --help  this text\n";
    return text;
}

// Returns true for --help at once, without looking at later arguments, so the caller has to test
// help before acting on the options. When an option is repeated the last value wins, since each
// callable overwrites its member.
bool parse_options(int argc, char** argv, SimOptions& options, std::string& error, bool& help) {
    help = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            help = true;
            return true;
        }
        const Option* found = nullptr;
        // Names must match in full, so "--gain=2" is unknown while "--gain 2" works.
        for (const Option& option : option_table())
            if (option.name == arg)
                found = &option;
        if (!found) {
            error = "unknown option " + std::string(arg) + " (see --help)";
            return false;
        }
        const char* value = "";
        if (found->takes_value) {
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            // The next argument is taken whatever it looks like, which lets "--offset-volts -1"
            // through. Advancing i keeps the value from being read as an option in the next round.
            value = argv[++i];
        }
        if (!found->apply(options, value)) {
            error = "bad value '" + std::string(value) + "' for " + std::string(arg);
            return false;
        }
    }
    return true;
}

} // namespace sim
