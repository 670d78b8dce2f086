// Instrument and board numbers always use '.', whatever LC_NUMERIC the toolkit took from the
// environment: conversions of their text go through this locale.
#pragma once

#include <locale.h>

namespace sb::system {

locale_t c_numeric_locale();

} // namespace sb::system
