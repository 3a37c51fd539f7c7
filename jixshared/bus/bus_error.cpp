/*
 * Turns a bus client error into the system's error, keeping its text.
 */
#include "jixshared/bus/bus_error.hpp"

namespace jix::bus {

Error client_error(const sdbus::Error& e) {
    return Error(e.what());
}

}  // namespace jix::bus
