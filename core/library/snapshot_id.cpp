/*
 * Checks a snapshot id byte by byte with explicit ranges, so the result does not depend on the
 * locale.
 */
#include "core/library/snapshot_id.hpp"

namespace zavo {

Result<void> check_snapshot_id(std::string_view id) {
  bool ok = id.size() == 26;
  for (const char c : id) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) ok = false;
  }
  if (!ok) return fail(CoreError::invalid("Unknown Vuvido snapshot."));
  return {};
}

}  // namespace zavo
