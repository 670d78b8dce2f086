#include "platform/visa/session.h"

#include "platform/visa/installed_visa.h"
#include "platform/visa/resource_string.h"
#include "platform/visa/transport.h"
#include "platform/visa/transports.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using sb::visa::installed_visa_address;
using sb::visa::make_transport;
using sb::visa::parse_resource_string;
using sb::visa::Transport;
using sb::visa::visa_library_setting;
using sb::visa::VisaLibraryChoice;
using sb::visa::VisaLibrarySetting;

namespace {

constexpr std::chrono::milliseconds kDefaultIoTimeout{2000};
constexpr std::chrono::milliseconds kDefaultOpenTimeout{2000};
constexpr std::size_t kMaxResourceLength = 255;

// Held by shared_ptr: the table has one reference and each running call another, so a session
// closed during a read stays alive until the read returns.
struct Session {
    ViSession parent = VI_NULL;           // resource manager; VI_NULL for a manager itself
    std::unique_ptr<Transport> transport; // null for a resource manager
    // Atomic because viSetAttribute changes it without io_mutex, and so without waiting for a
    // blocked read; the new value applies from the next transport call.
    std::atomic<std::uint32_t> timeout_ms{static_cast<std::uint32_t>(kDefaultIoTimeout.count())};
    std::mutex io_mutex; // guards transport I/O: one write or one read at a time

    std::chrono::milliseconds timeout() const {
        return std::chrono::milliseconds(timeout_ms.load());
    }
};

// The lock covers the lookup or change itself, never transport I/O, so a slow instrument does not
// hold up calls on other sessions.
class SessionTable {
  public:
    ViSession add(std::shared_ptr<Session> session) {
        std::lock_guard lock(mutex_);
        // Counts upwards, so a closed handle is not given out again until the counter wraps. After
        // a wrap, VI_NULL and handles still in use are skipped.
        do {
            ++last_;
        } while (last_ == VI_NULL || sessions_.count(last_) != 0);
        sessions_.emplace(last_, std::move(session));
        return last_;
    }

    std::shared_ptr<Session> find(ViSession handle) {
        std::lock_guard lock(mutex_);
        const auto it = sessions_.find(handle);
        return it == sessions_.end() ? nullptr : it->second;
    }

    // Removes the session and, for a resource manager, every session opened through it.
    std::vector<std::shared_ptr<Session>> remove(ViSession handle) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Session>> removed;
        const auto it = sessions_.find(handle);
        if (it == sessions_.end())
            return removed;
        removed.push_back(it->second);
        sessions_.erase(it);
        for (auto child = sessions_.begin(); child != sessions_.end();) {
            if (child->second->parent == handle) {
                removed.push_back(child->second);
                // erase returns the next element, which keeps the loop valid; the iterator of an
                // erased one must not be advanced.
                child = sessions_.erase(child);
            } else {
                ++child;
            }
        }
        return removed;
    }

  private:
    std::mutex mutex_; // guards sessions_ and last_
    std::map<ViSession, std::shared_ptr<Session>> sessions_;
    ViSession last_ = VI_NULL;
};

thread_local std::string open_failure_text;
// Said beside the built-in transport's text when an installed library refused too.
thread_local std::string library_refusal;

// A resource string that is not read at all: the forms that are.
constexpr char kResourceForms[] =
    "Expected TCPIP0::host::port::SOCKET, TCPIP0::host::inst0::INSTR, "
    "TCPIP0::host::hislip0::INSTR, USB0::vendor::product::serial::INSTR, ASRL<n>::INSTR or "
    "ASRL/dev/<device>::INSTR.";

// Never destroyed: the worker may still be in a session while the process exits.
SessionTable& table() {
    static auto* instance = new SessionTable;
    return *instance;
}

// Null for an unknown handle and for a resource manager, so I/O calls on either end in
// VI_ERROR_INV_OBJECT.
std::shared_ptr<Session> instrument(ViSession handle) {
    auto session = table().find(handle);
    return session && session->transport ? session : nullptr;
}

// Under auto, a USB instrument that libusb cannot reach goes to an installed VISA library. When
// that fails too, the built-in transport's status and text stand: they say more (no such device,
// no permission) than the library's, and the paths tried are on stderr.
std::unique_ptr<Transport> open_through_installed_library(std::string_view resource,
                                                          const VisaLibrarySetting& setting,
                                                          std::chrono::milliseconds timeout) {
    const auto address = installed_visa_address(resource, setting);
    if (!address)
        return nullptr;
    auto transport = make_transport(*address);
    if (!transport)
        return nullptr;
    if (const ViStatus status = transport->connect(timeout); status < 0) {
        if (status != VI_ERROR_LIBRARY_NFOUND) {
            library_refusal =
                "Cannot open " + std::string(resource) +
                " through the installed VISA library either: " + viStatusDescription(status);
            std::fprintf(stderr, "%s\n", library_refusal.c_str());
        }
        return nullptr;
    }
    return transport;
}

ViStatus open_session(ViSession resourceManager, const char* resource, ViUInt32 openTimeout,
                      ViSession& handle) {
    open_failure_text.clear();
    library_refusal.clear();
    handle = VI_NULL;
    const auto manager = table().find(resourceManager);
    if (!manager || manager->transport)
        return VI_ERROR_INV_OBJECT;
    if (!resource)
        return VI_ERROR_INV_RSRC_NAME;
    const std::string_view text(resource, strnlen(resource, kMaxResourceLength + 1));
    if (text.size() > kMaxResourceLength)
        return VI_ERROR_INV_RSRC_NAME;
    const auto setting = visa_library_setting(std::getenv("SOURCEBENCH_VISA"),
                                              std::getenv("SOURCEBENCH_VISA_PATHS"));
    auto address =
        setting.choice == VisaLibraryChoice::Path ? std::nullopt : parse_resource_string(text);
    const bool built_in = address.has_value();
    if (!address)
        address = installed_visa_address(text, setting);
    if (!address) {
        open_failure_text =
            std::string(viStatusDescription(VI_ERROR_INV_RSRC_NAME)) + " " + kResourceForms;
        return VI_ERROR_INV_RSRC_NAME;
    }
    auto session = std::make_shared<Session>();
    session->parent = resourceManager;
    session->transport = make_transport(*address);
    if (!session->transport)
        return VI_ERROR_RSRC_NFOUND;
    // Open time-out 0 asks for the default, as VISA callers pass VI_NULL there.
    const auto connect_timeout =
        openTimeout == 0 ? kDefaultOpenTimeout : std::chrono::milliseconds(openTimeout);
    const ViStatus status = session->transport->connect(connect_timeout);
    if (status < 0) {
        auto handed_on = built_in && session->transport->another_library_may_reach()
                             ? open_through_installed_library(text, setting, connect_timeout)
                             : nullptr;
        if (!handed_on) {
            open_failure_text = session->transport->failure_text();
            if (!library_refusal.empty())
                open_failure_text += (open_failure_text.empty() ? "" : " ") + library_refusal;
            return status;
        }
        session->transport = std::move(handed_on);
    }
    handle = table().add(std::move(session));
    return VI_SUCCESS;
}

// Fills in the general description only where the transport left no text of its own, such as for a
// bad resource name. Success leaves the text empty.
ViStatus note_open_failure(ViStatus status) {
    if (status < 0 && open_failure_text.empty())
        open_failure_text = viStatusDescription(status);
    return status;
}

ViStatus read_session(ViSession handle, void* buffer, ViUInt32 count, ViUInt32& returnCount) {
    returnCount = 0;
    const auto session = instrument(handle);
    if (!session)
        return VI_ERROR_INV_OBJECT;
    // A null buffer is allowed for a count of 0.
    if (!buffer && count > 0)
        return VI_ERROR_INV_PARAMETER;
    // Taken after the lookup; while one thread waits in a read, a write to the same session waits
    // here.
    std::lock_guard lock(session->io_mutex);
    std::size_t got = 0;
    const ViStatus status =
        session->transport->read(static_cast<char*>(buffer), count, session->timeout(), got);
    // Set whatever the status, so bytes received before an error are reported.
    returnCount = static_cast<ViUInt32>(got);
    return status;
}

} // namespace

// Each call makes a new manager. It has no transport and owns just the sessions opened through it.
ViStatus viOpenDefaultRM(ViSession* resourceManager) {
    if (!resourceManager)
        return VI_ERROR_INV_PARAMETER;
    *resourceManager = table().add(std::make_shared<Session>());
    return VI_SUCCESS;
}

ViStatus viOpen(ViSession resourceManager, const char* resource, ViUInt32, ViUInt32 openTimeout,
                ViSession* session) {
    if (!session)
        return VI_ERROR_INV_PARAMETER;
    return note_open_failure(open_session(resourceManager, resource, openTimeout, *session));
}

// For handles that other threads watch: the attempt runs on a local and the result is stored once,
// so they see the old value until it ends, then the new handle or VI_NULL.
ViStatus viOpen(ViSession resourceManager, const char* resource, ViUInt32, ViUInt32 openTimeout,
                std::atomic<ViSession>* session) {
    if (!session)
        return VI_ERROR_INV_PARAMETER;
    ViSession handle = VI_NULL;
    const ViStatus status =
        note_open_failure(open_session(resourceManager, resource, openTimeout, handle));
    session->store(handle);
    return status;
}

ViStatus viSetAttribute(ViSession session, ViAttr attribute, std::uint64_t value) {
    // Uses the plain lookup, so a manager is accepted too; sessions opened through it do not take
    // over its time-out.
    const auto target = table().find(session);
    if (!target)
        return VI_ERROR_INV_OBJECT;
    if (attribute != VI_ATTR_TMO_VALUE)
        return VI_ERROR_NSUP_ATTR;
    // Rejected before the narrowing cast, which would drop the upper bits and store a different
    // time-out.
    if (value > VI_TMO_INFINITE)
        return VI_ERROR_NSUP_ATTR_STATE;
    target->timeout_ms.store(static_cast<std::uint32_t>(value));
    return VI_SUCCESS;
}

// Closing a manager closes its instruments as well. Each handle works once: a second close finds
// nothing and returns VI_ERROR_INV_OBJECT.
ViStatus viClose(ViSession session) {
    const auto removed = table().remove(session);
    if (removed.empty())
        return VI_ERROR_INV_OBJECT;
    // A thread blocked in this session still holds its own reference; close() wakes it and the
    // transport is freed when the last reference goes.
    for (const auto& closed : removed) {
        if (closed->transport)
            closed->transport->close();
    }
    return VI_SUCCESS;
}

// returnCount may be null; otherwise it is written on failure too, with 0 if nothing came.
ViStatus viRead(ViSession session, void* buffer, ViUInt32 count, ViUInt32* returnCount) {
    ViUInt32 got = 0;
    const ViStatus status = read_session(session, buffer, count, got);
    if (returnCount)
        *returnCount = got;
    return status;
}

ViStatus viRead(ViSession session, void* buffer, ViUInt32 count,
                std::atomic<ViUInt32>* returnCount) {
    ViUInt32 got = 0;
    const ViStatus status = read_session(session, buffer, count, got);
    if (returnCount)
        returnCount->store(got);
    return status;
}

ViStatus viClear(ViSession session) {
    const auto target = instrument(session);
    if (!target)
        return VI_ERROR_INV_OBJECT;
    std::lock_guard lock(target->io_mutex);
    // Both steps within the one time-out.
    const auto deadline = std::chrono::steady_clock::now() + target->timeout();
    target->transport->clear(target->timeout());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return target->transport->device_clear(std::max(left, std::chrono::milliseconds(0)));
}

ViStatus viWriteAll(ViSession session, std::string_view bytes) {
    const auto target = instrument(session);
    if (!target)
        return VI_ERROR_INV_OBJECT;
    // Held until the whole message is sent, so messages from two threads do not mix. The number of
    // bytes written is not reported.
    std::lock_guard lock(target->io_mutex);
    std::size_t written = 0;
    return target->transport->write(bytes, target->timeout(), written);
}

ViStatus viFlush(ViSession session, std::uint16_t mask) {
    const auto target = instrument(session);
    if (!target)
        return VI_ERROR_INV_OBJECT;
    if (mask & ~(VI_READ_BUF_DISCARD | VI_IO_IN_BUF_DISCARD))
        return VI_ERROR_INV_MASK;
    if (mask != 0) {
        std::lock_guard lock(target->io_mutex);
        target->transport->clear(target->timeout());
    }
    return VI_SUCCESS;
}

// Knows just %s and %%: "CH%s:%s%%" with "1" and "50" sends "CH1:50%". The text is built in full
// first, so a bad format sends nothing. A '%' inside an argument is copied as it is.
ViStatus viPrintfText(ViSession session, const char* format, const char* const* args,
                      std::size_t argCount) {
    if (!format)
        return VI_ERROR_INV_PARAMETER;
    std::string text;
    std::size_t next = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        // A '%' at the end of the format lands on the terminating zero here and returns
        // VI_ERROR_INV_FMT, before the loop could step past it.
        ++p;
        if (*p == '%') {
            text += '%';
        } else if (*p == 's' && next < argCount && args && args[next]) {
            text += args[next++];
        } else {
            return VI_ERROR_INV_FMT;
        }
    }
    // Leftover arguments are an error, just like missing or null ones.
    if (next != argCount)
        return VI_ERROR_INV_FMT;
    return viWriteAll(session, text);
}

// The pointer stays good until this thread opens again; copy the text to keep it longer.
const char* viOpenFailureText() {
    return open_failure_text.c_str();
}
