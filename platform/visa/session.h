// VISA-style instrument I/O for the meters: a resource manager, sessions as 32-bit handles
// (0 for none), VISA status codes. Resource strings: TCPIP[n]::host::port::SOCKET,
// TCPIP[n]::host[::name][::INSTR] (VXI-11) and ASRL<n>[::INSTR]. Sessions may be used from
// any thread; each write and each read is atomic per session.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

using ViSession = std::uint32_t;
using ViStatus = std::int32_t;
using ViUInt32 = std::uint32_t;
using ViAttr = std::uint32_t;

constexpr ViSession VI_NULL = 0;

constexpr ViStatus VI_SUCCESS = 0;
constexpr ViStatus VI_SUCCESS_TERM_CHAR = 0x3FFF0005;
constexpr ViStatus VI_SUCCESS_MAX_CNT = 0x3FFF0006;
constexpr ViStatus VI_ERROR_SYSTEM_ERROR = static_cast<ViStatus>(0xBFFF0000);
constexpr ViStatus VI_ERROR_INV_OBJECT = static_cast<ViStatus>(0xBFFF000E);
constexpr ViStatus VI_ERROR_RSRC_NFOUND = static_cast<ViStatus>(0xBFFF0011);
constexpr ViStatus VI_ERROR_INV_RSRC_NAME = static_cast<ViStatus>(0xBFFF0012);
constexpr ViStatus VI_ERROR_TMO = static_cast<ViStatus>(0xBFFF0015);
constexpr ViStatus VI_ERROR_NSUP_ATTR = static_cast<ViStatus>(0xBFFF001D);
constexpr ViStatus VI_ERROR_NSUP_ATTR_STATE = static_cast<ViStatus>(0xBFFF001E);
constexpr ViStatus VI_ERROR_INV_FMT = static_cast<ViStatus>(0xBFFF003F);
constexpr ViStatus VI_ERROR_IO = static_cast<ViStatus>(0xBFFF003E);
constexpr ViStatus VI_ERROR_RSRC_BUSY = static_cast<ViStatus>(0xBFFF0072);
constexpr ViStatus VI_ERROR_INV_PARAMETER = static_cast<ViStatus>(0xBFFF0078);
constexpr ViStatus VI_ERROR_CONN_LOST = static_cast<ViStatus>(0xBFFF00A6);

// Texts for viStatusDescription; a code added above needs its line here.
struct ViStatusText {
    ViStatus status;
    const char* text;
};
inline constexpr ViStatusText kViStatusTexts[] = {
    {VI_SUCCESS, "Operation completed successfully."},
    {VI_SUCCESS_TERM_CHAR, "The specified termination character was read."},
    {VI_SUCCESS_MAX_CNT, "The number of bytes read is equal to the count."},
    {VI_ERROR_SYSTEM_ERROR, "Unknown system error."},
    {VI_ERROR_INV_OBJECT, "The given session reference is invalid."},
    {VI_ERROR_RSRC_NFOUND, "Insufficient location information or the resource is not present."},
    {VI_ERROR_INV_RSRC_NAME, "Invalid resource reference specified. Parsing error."},
    {VI_ERROR_TMO, "Timeout expired before operation completed."},
    {VI_ERROR_NSUP_ATTR, "The specified attribute is not defined by the referenced session."},
    {VI_ERROR_NSUP_ATTR_STATE, "The specified state of the attribute is not valid."},
    {VI_ERROR_INV_FMT, "A format specifier in the format string is invalid."},
    {VI_ERROR_IO, "Could not perform operation because of an I/O error."},
    {VI_ERROR_RSRC_BUSY, "The resource is valid, but VISA cannot currently access it."},
    {VI_ERROR_INV_PARAMETER, "The value of a parameter is invalid."},
    {VI_ERROR_CONN_LOST, "The connection for the given session has been lost."},
};

constexpr ViAttr VI_ATTR_TMO_VALUE = 0x3FFF001A;
// Time-out value that never expires.
constexpr std::uint32_t VI_TMO_INFINITE = 0xFFFFFFFF;

ViStatus viOpenDefaultRM(ViSession* resourceManager);
ViStatus viOpen(ViSession resourceManager, const char* resource, ViUInt32 accessMode,
                ViUInt32 openTimeout, ViSession* session);
ViStatus viOpen(ViSession resourceManager, const char* resource, ViUInt32 accessMode,
                ViUInt32 openTimeout, std::atomic<ViSession>* session);
ViStatus viSetAttribute(ViSession session, ViAttr attribute, std::uint64_t value);
ViStatus viClose(ViSession session);

// Raw read; no NUL is added. Stops at the message end, at count bytes or at the time-out.
// Socket and serial answers end at a line feed (termination character enabled, so
// VI_SUCCESS_TERM_CHAR); VXI-11 answers end at the END indicator (VI_SUCCESS); a full buffer
// gives VI_SUCCESS_MAX_CNT and leaves the rest for the next read. A time-out gives VI_ERROR_TMO
// with returnCount counting the bytes that did arrive.
ViStatus viRead(ViSession session, void* buffer, ViUInt32 count, ViUInt32* returnCount);
ViStatus viRead(ViSession session, void* buffer, ViUInt32 count,
                std::atomic<ViUInt32>* returnCount);

// Writes all bytes, honouring the session time-out. Unread input is dropped first, so a late
// answer to an earlier query is never taken for the answer to this one.
ViStatus viWriteAll(ViSession session, std::string_view bytes);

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

// Text of a status code, for messages a person reads.
const char* viStatusDescription(ViStatus status);
