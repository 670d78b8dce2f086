// VISA status codes (the values are VISA's) and the text of each, for messages a person reads.
#pragma once

#include <cstdint>

using ViStatus = std::int32_t;

// The sign tells failure from completion: errors are negative, while plain success and the
// completions that carry extra information are zero or above, so `status < 0` is the test for
// failure.
constexpr ViStatus VI_SUCCESS = 0;
constexpr ViStatus VI_SUCCESS_TERM_CHAR = 0x3FFF0005;
// A success, not an error: a VXI-11 read returns it when the requested count was reached and no
// end of message was reported, so more of the answer may still be waiting.
constexpr ViStatus VI_SUCCESS_MAX_CNT = 0x3FFF0006;
// The literal is too large for a signed 32-bit integer, so the cast keeps its bits and makes the
// value negative: 0xBFFF0000 becomes -1073807360, and the timeout code 0xBFFF0015 becomes
// -1073807339.
constexpr ViStatus VI_ERROR_SYSTEM_ERROR = static_cast<ViStatus>(0xBFFF0000);
constexpr ViStatus VI_ERROR_INV_OBJECT = static_cast<ViStatus>(0xBFFF000E);
constexpr ViStatus VI_ERROR_RSRC_NFOUND = static_cast<ViStatus>(0xBFFF0011);
constexpr ViStatus VI_ERROR_INV_RSRC_NAME = static_cast<ViStatus>(0xBFFF0012);
constexpr ViStatus VI_ERROR_TMO = static_cast<ViStatus>(0xBFFF0015);
constexpr ViStatus VI_ERROR_NSUP_ATTR = static_cast<ViStatus>(0xBFFF001D);
constexpr ViStatus VI_ERROR_NSUP_ATTR_STATE = static_cast<ViStatus>(0xBFFF001E);
constexpr ViStatus VI_ERROR_INV_FMT = static_cast<ViStatus>(0xBFFF003F);
constexpr ViStatus VI_ERROR_INV_MASK = static_cast<ViStatus>(0xBFFF003D);
constexpr ViStatus VI_ERROR_IO = static_cast<ViStatus>(0xBFFF003E);
constexpr ViStatus VI_ERROR_NSUP_OPER = static_cast<ViStatus>(0xBFFF0067);
constexpr ViStatus VI_ERROR_RSRC_BUSY = static_cast<ViStatus>(0xBFFF0072);
constexpr ViStatus VI_ERROR_INV_PARAMETER = static_cast<ViStatus>(0xBFFF0078);
constexpr ViStatus VI_ERROR_LIBRARY_NFOUND = static_cast<ViStatus>(0xBFFF009E);
constexpr ViStatus VI_ERROR_CONN_LOST = static_cast<ViStatus>(0xBFFF00A6);

// Texts for viStatusDescription; a code added above needs its line here.
struct ViStatusText {
    ViStatus status;
    // Points at a string literal, which lives as long as the program; whoever gets it from
    // viStatusDescription must not free it.
    const char* text;
};
// Searched from the top and the first match wins, so a second line for the same code would have no
// effect. The order is otherwise free. Being inline, the table is one object however many sources
// include this header.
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
    {VI_ERROR_INV_MASK, "Invalid buffer mask specified."},
    {VI_ERROR_IO, "Could not perform operation because of an I/O error."},
    {VI_ERROR_NSUP_OPER, "The given session or object reference does not support this operation."},
    {VI_ERROR_RSRC_BUSY, "The resource is valid, but VISA cannot currently access it."},
    {VI_ERROR_INV_PARAMETER, "The value of a parameter is invalid."},
    {VI_ERROR_LIBRARY_NFOUND, "A code library required by VISA could not be located or loaded."},
    {VI_ERROR_CONN_LOST, "The connection for the given session has been lost."},
};

// Text of a status code, for messages a person reads.
const char* viStatusDescription(ViStatus status);
