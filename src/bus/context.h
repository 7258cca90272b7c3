// The call context of bus requests is the system's call context (types/context.h): deadline,
// metadata and cancellation, and on the server side who sent the request.
#pragma once

#include "types/context.h"

namespace tolvar::bus {

using Context = ::tolvar::Context;

}  // namespace tolvar::bus
