// The controls the program reads, writes or dims, each with what it does with it: the layout
// file must hold every one of them on its panel, or start-up ends.
#pragma once

#include <cstddef>

#include "platform/ui/ui.h"

extern const RequiredControl kRequiredControls[];
extern const std::size_t kRequiredControlsSize;
