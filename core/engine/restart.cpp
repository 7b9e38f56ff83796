// Engine::restart_after_failure: what a reported capture failure means, and
// the restart that follows it.
//
// Each start of capture by the user or by auto-capture buys one automatic
// restart (the restart counter); a failure that lost some, but not all, of
// the captured displays restarts with the others and is not counted, and so
// does one that came with a step of the system clock (a resume from sleep,
// a clock set), whose notice names the clock. The
// worker holds the control lock throughout, so it never interleaves with a
// start or a stop; a failure of a capture that is no longer in the slot is
// ignored.
#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/base/log.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/engine/engine.hpp"
#include "core/ffmpeg/failure_text.hpp"

namespace zavo {

namespace fs = std::filesystem;

namespace {

std::string joined(const std::vector<std::string>& names, std::string_view separator) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

std::vector<std::string> distinct(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// The captured displays, in capture order, that no connected display matches.
std::vector<CapturedDisplay> lost_displays(const std::vector<CapturedDisplay>& captured,
                                           const Result<std::vector<Display>>& connected) {
  std::vector<CapturedDisplay> lost;
  for (const CapturedDisplay& d : captured) {
    const bool present = connected && std::any_of(connected->begin(), connected->end(),
                                                  [&](const Display& c) { return c.id == d.id; });
    if (!present) lost.push_back(d);
  }
  return lost;
}

}  // namespace

void Engine::restart_after_failure(std::string failure) {
  log::warn("zavo_lib", "capture failed: {}", failure);
  std::lock_guard control(state.control);

  // 1–3: only a failed pipeline that is still in the slot is this failure's.
  std::shared_ptr<CapturePipeline> failed =
      state.pipeline.with([](std::shared_ptr<CapturePipeline>& p) -> std::shared_ptr<CapturePipeline> {
        if (!p || !p->last_error()) return nullptr;
        return std::exchange(p, nullptr);
      });
  if (!failed) return;

  // 4–6: stop it, save its long recording, remove its folder.
  const bool recording_saved = end_pipeline(*failed);

  // 7: the next start passes over a blamed encoder.
  const std::vector<std::string> encoders = failed->encoder_names();
  if (std::optional<std::string> culprit = blame_encoder(encoders, failure)) {
    if (std::optional<fs::path> ffmpeg = tools().ffmpeg) mark_encoder_failed(encoder_tests, *ffmpeg, *culprit);
  }

  // 8–9: a loss of some displays restarts without counting.
  const std::vector<CapturedDisplay> captured = failed->displays();
  const std::vector<CapturedDisplay> lost = lost_displays(captured, capture_backend_->displays());
  const bool display_loss = !lost.empty() && lost.size() < captured.size();
  const bool clock_step = !display_loss && failed->failed_on_clock_step();
  if (!display_loss && !clock_step && state.restart_count.fetch_add(1) != 0) {
    state.last_error.set(failure);
    emit(CaptureStoppedEvent{failure});
    emit(StatusEvent{status()});
    return;
  }

  // 10–13: the restart.
  Result<std::shared_ptr<CapturePipeline>> restarted = start_capture_locked();
  if (!restarted) {
    std::string text = fmt::format("{} Restarting failed: {}", failure, restarted.error().fmt());
    state.last_error.set(text);
    emit(CaptureStoppedEvent{text});
    emit(StatusEvent{status()});
    return;
  }
  const std::string_view recording_note =
      recording_saved ? " The recording up to that point was saved; start a new one if needed." : "";
  if (clock_step) {
    emit(WarningEvent{fmt::format("The system clock jumped (the computer may have resumed from sleep); capture "
                                  "restarted. The replay buffer starts again from now.{}",
                                  recording_note)});
    return;
  }
  std::string reason;
  if (display_loss) {
    std::vector<std::string> names;
    for (const CapturedDisplay& d : lost) names.push_back(d.name);
    reason = fmt::format("{} disconnected, so capture restarted with the other displays", joined(names, ", "));
  } else if (std::vector<std::string> now = (*restarted)->encoder_names(); now == encoders) {
    reason = "restarted";
  } else {
    reason = fmt::format("restarted with the {} encoder", joined(distinct(now), " + "));
  }
  emit(WarningEvent{fmt::format("Capture stopped unexpectedly ({}); {}. The replay buffer starts again from now.{}",
                                short_reason(failure), reason, recording_note)});
}

}  // namespace zavo
