// The start's call into the recovery of interrupted recordings. It does not
// run yet: recovery finds nothing to do.
#include "core/engine/start_capture.hpp"

namespace zavo {

Result<void> recover_interrupted_recordings(Engine&) { return {}; }

}  // namespace zavo
