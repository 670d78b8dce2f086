// The transports a resource string can pick, registered in one table (transports.cpp): a new
// transport is its own file and one row there.
#pragma once

#include <memory>

#include "platform/visa/resource_string.h"
#include "platform/visa/transport.h"

namespace sb::visa {

// Null for a kind no transport is registered for.
std::unique_ptr<Transport> make_transport(const ResourceAddress& address);

} // namespace sb::visa
