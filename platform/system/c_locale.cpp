/*
 * Creates the "C" numeric locale on first use and shares that one handle afterwards.
 */
#include "platform/system/c_locale.h"

namespace sb::system {

locale_t c_numeric_locale() {
    static const locale_t locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

} // namespace sb::system
