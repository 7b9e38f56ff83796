// The start's calls into the recovery of interrupted recordings and the
// window watchdog. Neither runs yet: recovery finds nothing to do and no
// watchdog is started.
#include "core/engine/start_capture.hpp"

namespace zavo {

Result<void> recover_interrupted_recordings(Engine&) { return {}; }

void start_window_watchdog(Engine&, const std::shared_ptr<CapturePipeline>&) {}

}  // namespace zavo
