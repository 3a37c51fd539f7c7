// The database client in one include: what a record module needs to run its statements on the caller's
// transaction and read the rows back.
#pragma once

#include "jixshared/db/connect_options.hpp"  // IWYU pragma: export
#include "jixshared/db/connection.hpp"       // IWYU pragma: export
#include "jixshared/db/db_error.hpp"         // IWYU pragma: export
#include "jixshared/db/lock_row.hpp"         // IWYU pragma: export
#include "jixshared/db/row.hpp"              // IWYU pragma: export
#include "jixshared/db/tx.hpp"               // IWYU pragma: export
#include "jixshared/db/value.hpp"            // IWYU pragma: export
