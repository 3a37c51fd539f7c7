// corvane is a program, not a library, so the handler tests compile the handler sources they exercise into the test
// binary themselves. The handlers depend only on jixshared, which the test binary links.
#include "corvane/handlers/login_handlers.cpp"           // NOLINT(bugprone-suspicious-include)
#include "corvane/handlers/support_bundle_handlers.cpp"  // NOLINT(bugprone-suspicious-include)
