// check_snapshot_id: the one gate for a Vuvido snapshot id that comes from the
// page. Every file of a snapshot lies in the review folder under a name that
// begins with its id, so an id is used in a path only after this accepted it.
// Pure function; any thread.
#pragma once

#include <string_view>

#include "core/base/error.hpp"

namespace zavo {

// Accepts exactly 26 ASCII letters or digits; anything else fails with
// Invalid "Unknown Vuvido snapshot.".
Result<void> check_snapshot_id(std::string_view id);

}  // namespace zavo
