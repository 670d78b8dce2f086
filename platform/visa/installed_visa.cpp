/*
 * Decides whether a resource string goes to an installed VISA library, loads that library, and
 * drives one instrument session through the function pointers found in it. installed_visa_address
 * pairs the text with candidate paths; InstalledVisaTransport takes the same two things, and its
 * connect loads the first usable library, opens a manager session and then the instrument session
 * that write, read and device_clear use. Loaded libraries sit in a process-wide map under a mutex
 * and stay there, so transports hold plain pointers to them. connect has to succeed before data
 * can flow; close just raises a flag, and the destructor closes the sessions.
 */
#include "platform/visa/installed_visa.h"

#include <algorithm>
#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <type_traits>

#include "platform/visa/visa_status.h"

namespace sb::visa {

// The library's C interface, declared here from the VISA standard's types: 32-bit sessions and
// statuses, attribute values as wide as a pointer (64 bits on 64-bit Linux).
namespace vendor {
using ViUInt32 = std::uint32_t;
using ViStatus = std::int32_t;
using ViSession = ViUInt32;
using ViObject = ViUInt32;
using ViAttr = ViUInt32;
using ViAttrState = std::conditional_t<sizeof(void*) == 8, std::uint64_t, std::uint32_t>;

using OpenDefaultRM = ViStatus (*)(ViSession*);
using Open = ViStatus (*)(ViSession, const char*, ViUInt32, ViUInt32, ViSession*);
using Close = ViStatus (*)(ViObject);
using Read = ViStatus (*)(ViSession, unsigned char*, ViUInt32, ViUInt32*);
using Write = ViStatus (*)(ViSession, const unsigned char*, ViUInt32, ViUInt32*);
using SetAttribute = ViStatus (*)(ViObject, ViAttr, ViAttrState);
using Clear = ViStatus (*)(ViSession);

constexpr ViAttr kAttrTermChar = 0x3FFF0018;
constexpr ViAttr kAttrTermCharEnabled = 0x3FFF0038;
constexpr ViAttrState kTrue = 1;
} // namespace vendor

// The entry points of one loaded library. load_one hands it out only with every pointer set, so
// the transport calls through them without null checks.
struct VisaLibrary {
    std::string path;
    vendor::OpenDefaultRM open_default_rm = nullptr;
    vendor::Open open = nullptr;
    vendor::Close close = nullptr;
    vendor::Read read = nullptr;
    vendor::Write write = nullptr;
    vendor::SetAttribute set_attribute = nullptr;
    vendor::Clear clear = nullptr;
};

namespace {

// Under auto: what no built-in transport serves, and a well-formed USB INSTR resource, for when
// libusb cannot open the device. A malformed one stays ours to refuse.
bool handed_over_under_auto(std::string_view text) {
    if (library_only_form(text) != LibraryOnlyForm::None)
        return true;
    // A Usbtmc result means the USB string passed every field check and is not RAW, so TCPIP and
    // ASRL strings, and USB ones with a bad id or serial, stay with the built-in transports.
    const auto address = parse_resource_string(text);
    return address && address->kind == TransportKind::Usbtmc;
}

// Empty pieces are dropped: "/a::/b:" gives "/a" and "/b". A path that itself contains a colon
// cannot be listed.
std::vector<std::string> split_paths(std::string_view list) {
    std::vector<std::string> paths;
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (colon != 0)
            paths.emplace_back(list.substr(0, colon));
        // Without a colon the whole rest was the last path. npos + 1 would wrap to 0, remove
        // nothing and loop forever, so the full size is removed instead.
        list.remove_prefix(colon == std::string_view::npos ? list.size() : colon + 1);
    }
    return paths;
}

// The pointer type is deduced from the field passed in, and dlsym looks at nothing but the name,
// so the field must be declared with the exact signature of the C function.
template <typename Function> bool find_function(void* handle, const char* name, Function& into) {
    into = reinterpret_cast<Function>(::dlsym(handle, name));
    return into != nullptr;
}

// Loads one library, or says why it cannot be used.
std::unique_ptr<VisaLibrary> load_one(const std::string& path, std::string& why) {
    // RTLD_NOW resolves the library's undefined functions here, so a missing dependency fails this
    // candidate with a message rather than a later call. RTLD_LOCAL keeps its symbols out of the
    // lookup of libraries loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // dlerror gives the text of the latest failure and then forgets it, so it is read at once,
        // and a null result gets a fallback text.
        const char* error = ::dlerror();
        why = error ? error : "cannot be opened";
        return nullptr;
    }
    auto library = std::make_unique<VisaLibrary>();
    library->path = path;
    struct Wanted {
        const char* name;
        bool found;
    };
    // All lookups run while this array is built; the loop below then reports the first missing
    // name in this order, for example "has no viClear".
    const Wanted wanted[] = {
        {"viOpenDefaultRM", find_function(handle, "viOpenDefaultRM", library->open_default_rm)},
        {"viOpen", find_function(handle, "viOpen", library->open)},
        {"viClose", find_function(handle, "viClose", library->close)},
        {"viRead", find_function(handle, "viRead", library->read)},
        {"viWrite", find_function(handle, "viWrite", library->write)},
        {"viSetAttribute", find_function(handle, "viSetAttribute", library->set_attribute)},
        {"viClear", find_function(handle, "viClear", library->clear)},
    };
    for (const auto& function : wanted) {
        if (!function.found) {
            why = std::string("has no ") + function.name;
            ::dlclose(handle);
            return nullptr;
        }
    }
    // The handle is dropped on success. The code must stay mapped for as long as the function
    // pointers are in use, which is until the process ends.
    return library;
}

std::mutex libraries_mutex; // guards libraries()
// Never destroyed, like the session table: an open session may still call its library while
// the process exits.
std::map<std::string, std::unique_ptr<VisaLibrary>>& libraries() {
    static auto* loaded = new std::map<std::string, std::unique_ptr<VisaLibrary>>;
    return *loaded;
}

// Status codes are handed on untranslated. Negative values are errors, while zero and positive
// ones count as success, which is why callers test status < 0.
ViStatus pass_on(vendor::ViStatus status) {
    return static_cast<ViStatus>(status);
}

} // namespace

// The keywords are matched exactly, case included: "Auto" would be taken as a library path.
// auto_paths has no effect unless the choice is Auto.
VisaLibrarySetting visa_library_setting(const char* value, const char* auto_paths) {
    VisaLibrarySetting setting;
    const std::string text = value ? value : "";
    if (text.empty() || text == "auto") {
        setting.choice = VisaLibraryChoice::Auto;
        setting.libraries = split_paths(auto_paths ? auto_paths : "");
        // A list with nothing but colons leaves no paths either, and falls back to the usual ones
        // as well.
        if (setting.libraries.empty())
            setting.libraries = usual_visa_library_paths();
    } else if (text == "builtin") {
        setting.choice = VisaLibraryChoice::Builtin;
    } else {
        setting.choice = VisaLibraryChoice::Path;
        // The text is one candidate and is not split at ':', so there is no fallback when that
        // library does not load.
        setting.libraries = {text};
    }
    return setting;
}

std::optional<ResourceAddress> installed_visa_address(std::string_view text,
                                                      const VisaLibrarySetting& setting) {
    // Under Path the form of the text is not examined, so a malformed resource also goes to the
    // library for its verdict; just the empty text is held back. Builtin matches neither line and
    // ends in nullopt.
    const bool handed_over =
        (setting.choice == VisaLibraryChoice::Auto && handed_over_under_auto(text)) ||
        (setting.choice == VisaLibraryChoice::Path && !text.empty());
    if (!handed_over)
        return std::nullopt;
    ResourceAddress address;
    address.kind = TransportKind::InstalledVisa;
    address.resource = std::string(text);
    address.libraries = setting.libraries;
    return address;
}

// Never destroyed either: an Open still connecting when the process exits has read it.
const std::vector<std::string>& usual_visa_library_paths() {
    static const auto* paths = new std::vector<std::string>{
        // The usual libvisa names: Debian and Ubuntu, then Red Hat and SUSE, then an older layout.
        "/usr/lib/x86_64-linux-gnu/libvisa.so.0",
        "/usr/lib/x86_64-linux-gnu/libvisa.so",
        "/usr/lib64/libvisa.so.0",
        "/usr/lib64/libvisa.so",
        "/usr/local/vxipnp/linux/lib64/libvisa.so",
        "/usr/lib/libvisa.so",
        // Libraries installed under /opt or under their own names.
        "/opt/keysight/iolibs/libktvisa32.so",
        "/usr/lib64/librsvisa.so",
        "/usr/lib/librsvisa.so",
    };
    return *paths;
}

VisaLibraryLoad load_visa_library(const std::vector<std::string>& candidates) {
    // Held across the dlopen calls as well, so two transports connecting at once cannot both load
    // the same path; the second waits and finds it in the map.
    std::lock_guard lock(libraries_mutex);
    VisaLibraryLoad result;
    std::string tried;
    for (const auto& path : candidates) {
        // Order counts even for loaded libraries: one is reused when its turn comes. Failures are
        // not remembered, so an earlier candidate that failed is tried again on the next call.
        if (const auto it = libraries().find(path); it != libraries().end()) {
            result.library = it->second.get();
            return result;
        }
        std::string why;
        if (auto library = load_one(path, why)) {
            // Taken before the move below empties the local pointer. The object itself does not
            // move, so this address stays good once the map owns it.
            result.library = library.get();
            libraries().emplace(path, std::move(library));
            return result;
        }
        // Builds text such as "/a: cannot be opened; /b: has no viRead", so the user sees the
        // reason for each path.
        tried += (tried.empty() ? "" : "; ") + path + ": " + why;
    }
    result.error =
        "no VISA library could be loaded (tried " + (tried.empty() ? "none" : tried) + ")";
    return result;
}

InstalledVisaTransport::InstalledVisaTransport(std::string resource,
                                               std::vector<std::string> libraries)
    : resource_(std::move(resource)), libraries_(std::move(libraries)) {}

// The instrument session goes first, because closing a VISA manager session also closes the
// sessions opened through it. Zero marks a session that was never opened, so a connect that
// stopped halfway is cleaned up too.
InstalledVisaTransport::~InstalledVisaTransport() {
    if (!library_)
        return;
    if (session_ != 0)
        library_->close(session_);
    if (manager_ != 0)
        library_->close(manager_);
}

ViStatus InstalledVisaTransport::connect(std::chrono::milliseconds timeout) {
    const auto load = load_visa_library(libraries_);
    if (!load.library) {
        // A program started from the menu has no terminal: the link line shows this too.
        failure_ = "Cannot open " + resource_ + ": " + load.error +
                   ". Install the instrument vendor's VISA or set SOURCEBENCH_VISA to its library.";
        std::fprintf(stderr, "%s\n", failure_.c_str());
        return VI_ERROR_LIBRARY_NFOUND;
    }
    library_ = load.library;
    vendor::ViSession manager = 0;
    if (const auto status = library_->open_default_rm(&manager); status < 0)
        return pass_on(status);
    manager_ = manager;
    // Clamping keeps the 32-bit cast from wrapping: -5 ms becomes 0, and 5000000000 ms becomes
    // 4294967295 instead of 705032704.
    const auto open_timeout =
        static_cast<vendor::ViUInt32>(std::clamp<long long>(timeout.count(), 0, 0xFFFFFFFFLL));
    vendor::ViSession session = 0;
    if (const auto status = library_->open(manager_, resource_.c_str(), 0, open_timeout, &session);
        status < 0) {
        failure_ = "The installed VISA library refused " + resource_ + ": " +
                   viStatusDescription(pass_on(status));
        return pass_on(status);
    }
    session_ = session;
    // Answers end at a line feed, as on the built-in transports; a resource that ends its
    // messages otherwise (GPIB EOI, USB EOM) may refuse these, which changes nothing.
    library_->set_attribute(session_, vendor::kAttrTermChar, '\n');
    library_->set_attribute(session_, vendor::kAttrTermCharEnabled, vendor::kTrue);
    return VI_SUCCESS;
}

// VISA keeps the time-out as a session attribute, not as an argument of read or write, so each
// operation calls this first. An unchanged value costs no library call.
ViStatus InstalledVisaTransport::set_timeout(std::chrono::milliseconds timeout) {
    const auto ms =
        static_cast<std::uint32_t>(std::clamp<long long>(timeout.count(), 0, VI_TMO_INFINITE));
    // timeout_ms_ starts empty and an empty optional equals no number, so the first value is sent
    // even when it is 0.
    if (timeout_ms_ == ms)
        return VI_SUCCESS;
    const auto status = library_->set_attribute(session_, VI_ATTR_TMO_VALUE, ms);
    // A refused value is not remembered, so the next operation sends it again.
    if (status >= 0)
        timeout_ms_ = ms;
    return pass_on(status);
}

// Sends all the bytes, in several library calls if needed. The time-out applies to each call, so
// the whole write can take longer than timeout.
ViStatus InstalledVisaTransport::write(std::string_view bytes, std::chrono::milliseconds timeout,
                                       std::size_t& written) {
    written = 0;
    if (closed_.load() || session_ == 0)
        return VI_ERROR_INV_OBJECT;
    if (const auto status = set_timeout(timeout); status < 0)
        return status;
    while (written < bytes.size()) {
        // At most 1073741824 bytes go out per call, which fits the library's 32-bit count; 3 GiB
        // takes at least three calls.
        const auto size =
            static_cast<vendor::ViUInt32>(std::min<std::size_t>(bytes.size() - written, 1u << 30));
        vendor::ViUInt32 count = 0;
        const auto status = library_->write(
            session_, reinterpret_cast<const unsigned char*>(bytes.data() + written), size, &count);
        // Counted before the status is tested, so the caller learns how much went out even on
        // failure. The min keeps an excessive count from pushing written past the end of bytes.
        written += std::min(count, size);
        if (status < 0)
            return pass_on(status);
        // Success without progress would repeat this loop forever.
        if (count == 0)
            return VI_ERROR_IO;
    }
    return VI_SUCCESS;
}

// Makes one library call, so fewer bytes than count may arrive; got tells how much of the buffer
// is filled, on an error too.
ViStatus InstalledVisaTransport::read(char* buffer, std::size_t count,
                                      std::chrono::milliseconds timeout, std::size_t& got) {
    got = 0;
    if (closed_.load() || session_ == 0)
        return VI_ERROR_INV_OBJECT;
    if (const auto status = set_timeout(timeout); status < 0)
        return status;
    const auto wanted = static_cast<vendor::ViUInt32>(std::min<std::size_t>(count, 1u << 30));
    vendor::ViUInt32 returned = 0;
    const auto status =
        library_->read(session_, reinterpret_cast<unsigned char*>(buffer), wanted, &returned);
    got = std::min(returned, wanted);
    // close() may have been called while the library was blocked. The read then reports the closed
    // object, whatever the library returned, though got keeps its count.
    return closed_.load() ? VI_ERROR_INV_OBJECT : pass_on(status);
}

// The library keeps its own buffers; a late answer is met by device_clear after the time-out.
void InstalledVisaTransport::clear(std::chrono::milliseconds) {}

ViStatus InstalledVisaTransport::device_clear(std::chrono::milliseconds timeout) {
    if (closed_.load() || session_ == 0)
        return VI_ERROR_INV_OBJECT;
    if (const auto status = set_timeout(timeout); status < 0)
        return status;
    return pass_on(library_->clear(session_));
}

// Makes no library call, so a read running on another thread keeps a valid session. Nothing resets
// the flag: a closed transport stays closed.
void InstalledVisaTransport::close() {
    closed_.store(true);
}

} // namespace sb::visa
