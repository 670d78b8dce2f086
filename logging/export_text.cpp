/*
 * Turns times, doubles and raw bytes into text, and puts a finished text on disk in one step. The
 * text functions return new strings and share no state. json_string walks its input one UTF-8
 * sequence at a time and lets utf8_sequence decide whether bytes are copied or replaced.
 * write_file_whole stands apart from them: it takes content already built in full, fills a
 * temporary and makes the rename its last step.
 */
#include "logging/export_text.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Permissions of a new export: what a plain file made by the program gets.
constexpr mode_t kExportMode = 0644;

// Length of the UTF-8 sequence at text, or 0 when it is none.
std::size_t utf8_sequence(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    std::uint32_t least = 0;
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        least = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        least = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() < length)
        return 0;
    // The shift strips the marker bits from the lead byte. For E2 82 AC the mask is 0x7F >> 3 =
    // 0x0F, so `code` goes 0x2, 0x82, 0x20AC as the two following bytes add six bits each.
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    // Well-formed bits are not enough: C0 AF decodes to 0x2F, which is below `least` (0x80) and so
    // is an overlong form. Surrogates and codes past 0x10FFFF are refused too.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

std::string iso_local_time(std::int64_t ms_since_epoch) {
    const std::time_t seconds = static_cast<std::time_t>(ms_since_epoch / 1000);
    const int ms = static_cast<int>(ms_since_epoch % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is in seconds. The sign is printed apart from the digits, hence the labs: -12600
    // becomes -210 minutes and then "-03:30".
    const long offset = local.tm_gmtoff / 60;
    const long hours = std::labs(offset) / 60;
    const long minutes = std::labs(offset) % 60;
    char text[64];
    std::snprintf(text, sizeof text, "%s.%03d%c%02ld:%02ld", date, ms, offset < 0 ? '-' : '+',
                  hours, minutes);
    return text;
}

std::string number_text(double value) {
    if (!std::isfinite(value))
        return {};
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the string is bounded by result.ptr.
    return {text, result.ptr};
}

std::string json_string(std::string_view text) {
    std::string out = "\"";
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const std::size_t length = utf8_sequence(text);
        if (length == 0) {
            out += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    out += '"';
    return out;
}

bool write_file_whole(const std::string& path, std::string_view content, std::string* error) {
    std::string temporary = path + ".XXXXXX";
    const int file = mkstemp(temporary.data());
    if (file < 0) {
        *error = std::strerror(errno);
        return false;
    }
    // Holds the first errno met. The later steps run only while it is 0, except the close, which
    // must happen either way.
    int failure = 0;
    std::size_t written = 0;
    while (written < content.size() && failure == 0) {
        // A write may take fewer bytes than asked, so the loop goes on from `written`; after EINTR
        // it simply tries again.
        const ssize_t n = ::write(file, content.data() + written, content.size() - written);
        if (n < 0 && errno != EINTR)
            failure = errno;
        else if (n > 0)
            written += static_cast<std::size_t>(n);
    }
    // On the disk before the name points at it, so a crash leaves the old file or the new.
    if (failure == 0 && (fchmod(file, kExportMode) != 0 || fsync(file) != 0))
        failure = errno;
    if (::close(file) != 0 && failure == 0)
        failure = errno;
    if (failure == 0 && std::rename(temporary.c_str(), path.c_str()) != 0)
        failure = errno;
    if (failure != 0) {
        ::unlink(temporary.c_str());
        *error = std::strerror(failure);
        return false;
    }
    return true;
}
