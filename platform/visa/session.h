// VISA-style instrument I/O for the meters: a resource manager, sessions as 32-bit handles
// (0 for none); the status codes are in visa_status.h. Resource strings:
// TCPIP[n]::host::port::SOCKET, TCPIP[n]::host[::name][::INSTR] (VXI-11),
// TCPIP[n]::host::hislip<n>[,port][::INSTR] (HiSLIP), host a name, a dotted address or [IPv6],
// USB[n]::vendor::product[::serial[::interface]][::INSTR] (USBTMC), and ASRL<n>[::INSTR] or
// ASRL/dev/path[::INSTR]. Sessions may be used from any thread; each write and each read is
// atomic per session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "platform/visa/visa_status.h"

using ViSession = std::uint32_t;
using ViUInt32 = std::uint32_t;
using ViAttr = std::uint32_t;

constexpr ViSession VI_NULL = 0;

constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001A;
// viFlush masks: both drop input that has arrived and not been read.
constexpr std::uint16_t VI_READ_BUF_DISCARD = 0x0004;
constexpr std::uint16_t VI_IO_IN_BUF_DISCARD = 0x0040;
// Time-out value that never expires.
constexpr std::uint32_t VI_TMO_INFINITE = 0xFFFFFFFF;

ViStatus viOpenDefaultRM(ViSession* resourceManager);
ViStatus viOpen(ViSession resourceManager, const char* resource, ViUInt32 accessMode,
                ViUInt32 openTimeout, ViSession* session);
ViStatus viOpen(ViSession resourceManager, const char* resource, ViUInt32 accessMode,
                ViUInt32 openTimeout, std::atomic<ViSession>* session);
ViStatus viSetAttribute(ViSession session, ViAttr attribute, std::uint64_t value);
ViStatus viClose(ViSession session);
// Device clear: the instrument drops its input, output and pending answers, so that the next
// exchange starts clean. Bounded by the session time-out.
ViStatus viClear(ViSession session);

// Raw read; no NUL is added. Stops at the message end, at count bytes or at the time-out.
// Socket and serial answers end at a line feed (termination character enabled, so
// VI_SUCCESS_TERM_CHAR); VXI-11 answers end at the END indicator (VI_SUCCESS); a full buffer
// gives VI_SUCCESS_MAX_CNT and leaves the rest for the next read. A time-out gives VI_ERROR_TMO
// with returnCount counting the bytes that did arrive.
ViStatus viRead(ViSession session, void* buffer, ViUInt32 count, ViUInt32* returnCount);
ViStatus viRead(ViSession session, void* buffer, ViUInt32 count,
                std::atomic<ViUInt32>* returnCount);

// Writes all bytes, honouring the session time-out. Unread input stays for the next read.
ViStatus viWriteAll(ViSession session, std::string_view bytes);

// Drops the input that arrived and was not read (VI_READ_BUF_DISCARD, VI_IO_IN_BUF_DISCARD),
// so that a late answer to an earlier query is not taken for the answer to the next one.
ViStatus viFlush(ViSession session, std::uint16_t mask);

// Formatted write: the format may hold literal text, %% and %s conversions only, one text
// argument for each; anything else is VI_ERROR_INV_FMT and nothing is sent.
ViStatus viPrintfText(ViSession session, const char* format, const char* const* args,
                      std::size_t argCount);
template <typename... Texts>
ViStatus viPrintf(ViSession session, const char* format, const Texts&... texts) {
    static_assert((std::is_convertible_v<const Texts&, const char*> && ...),
                  "viPrintf takes text arguments only");
    const char* args[sizeof...(Texts) + 1] = {static_cast<const char*>(texts)..., nullptr};
    return viPrintfText(session, format, args, sizeof...(Texts));
}

// Why the last viOpen on the calling thread failed, for the operator: what failed and what to
// do where the transport knows (a USB device without permission), else the status text; empty
// after a success.
const char* viOpenFailureText();
