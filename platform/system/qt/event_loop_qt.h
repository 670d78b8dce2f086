// Installs the event loop over the application's Qt loop; called once by the start-up.
#pragma once

#include "platform/system/event_loop.h"

class QCoreApplication;

namespace sb::system {

void install_qt_event_loop(QCoreApplication& app);

} // namespace sb::system
