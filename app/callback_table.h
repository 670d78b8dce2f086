// Every callback the layout file may name, by function name.
#pragma once

#include <cstddef>

#include "platform/ui/ui.h"

extern const CallbackBinding kCallbackTable[];
extern const std::size_t kCallbackTableSize;
