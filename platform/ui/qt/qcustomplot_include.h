// qcustomplot.h still spells Qt's keywords; the rest of the code builds with QT_NO_KEYWORDS.
#pragma once

#define signals Q_SIGNALS
#define slots Q_SLOTS
#define emit Q_EMIT
#define foreach Q_FOREACH
#include <qcustomplot.h>
#undef signals
#undef slots
#undef emit
#undef foreach
