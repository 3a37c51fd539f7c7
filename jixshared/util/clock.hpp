// The system's one wall clock. Everything stored or compared as a time (schema upgrade stamps, token expiry,
// heartbeats) reads it here, so there is a single place to reason about time.
#pragma once

#include <cstdint>

namespace jix {

// Whole seconds since 1970-01-01 00:00:00 UTC from the system clock; the fraction of the second is dropped.
std::int64_t now_unix();

}  // namespace jix
