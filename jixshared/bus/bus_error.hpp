// Errors of the D-Bus client in the system's own error type.
#pragma once

#include <sdbus-c++/Error.h>

#include "jixshared/util/error.hpp"

namespace jix::bus {

// The client's error with the client's own text, "[<error name>] <message>", and nothing added.
Error client_error(const sdbus::Error& e);

}  // namespace jix::bus
