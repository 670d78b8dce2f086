/*
 * Appends one escaped line per event to a file and flushes it at once, so a reader sees it while
 * the simulator still runs. An empty path or a failed open leaves file_ null, and record() then
 * does nothing.
 */
#include "sim/recorder.h"

namespace sim {

Recorder::Recorder(const std::string& path) {
    if (!path.empty())
        file_ = std::fopen(path.c_str(), "a");
}

Recorder::~Recorder() {
    if (file_)
        std::fclose(file_);
}

std::string Recorder::escape(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\\') {
            // Doubled so that a backslash followed by n in the payload differs from an escaped
            // line feed.
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void Recorder::record(std::string_view who, std::string_view direction, std::string_view payload) {
    if (!file_)
        return;
    const std::string line =
        std::string(who) + " " + std::string(direction) + " " + escape(payload) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
}

} // namespace sim
