// The start's call into the recovery of interrupted recordings; the items
// were announced as they were filed.
#include "core/engine/start_capture.hpp"

namespace zavo {

Result<void> recover_interrupted_recordings(Engine& engine) {
  TRY(recover_recordings(engine));
  return {};
}

}  // namespace zavo
