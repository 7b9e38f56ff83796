// Engine::restart_after_failure: what a reported capture failure means, and
// the restart that follows it.
//
// Each start of capture by the user or by auto-capture buys one automatic
// restart (the restart counter); a failure that lost some, but not all, of
// the captured displays restarts with the others and is not counted, and so
// does a capture whose grabbed displays changed size or position (heard by
// the display watch, or found when FFmpeg's grab failed because of it),
// which restarts with the displays as they are now, and one that came with a
// step of the system clock (a resume from sleep, a clock set), whose notice
// names the clock. The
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
#include "core/engine/display_watch.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/start_capture.hpp"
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

// The cause a restart for a changed layout shows: FFmpeg's own words for a
// grab whose screen changed under it speak of X errors, not of what happened.
constexpr std::string_view kLayoutChanged = "The display layout changed.";

// What the displays there are now mean for a capture that ends.
struct DisplayFacts {
  std::vector<CapturedDisplay> lost;  // captured displays gone, in capture order
  LayoutChanges layout;               // how the grabbed displays differ
  bool loss = false;                  // some, not all, captured displays are gone
  bool change = false;                // else: the grabbed layout is not what FFmpeg grabs
};

DisplayFacts look_at_displays(const std::vector<CapturedDisplay>& captured, const std::vector<Display>& grabbed,
                              const Result<std::vector<Display>>& connected) {
  DisplayFacts facts;
  facts.lost = lost_displays(captured, connected);
  facts.loss = !facts.lost.empty() && facts.lost.size() < captured.size();
  if (!connected || connected->empty() || facts.loss) return facts;
  facts.layout = layout_changes(grabbed, *connected);
  // A capture of whole displays that lost all of them is an ordinary
  // failure; one that grabbed a part of a display that is gone restarts
  // with what the settings choose now.
  const bool all_lost = !captured.empty() && facts.lost.size() == captured.size();
  facts.change = !facts.layout.empty() && !all_lost;
  return facts;
}

}  // namespace

void Engine::restart_after_failure(std::string failure) {
  log::warn("zavo_lib", "capture failed: {}", failure);
  StartLock control(state);

  // Only a failed pipeline that is still in the slot is this failure's.
  std::shared_ptr<CapturePipeline> failed =
      state.pipeline.with([](std::shared_ptr<CapturePipeline>& p) -> std::shared_ptr<CapturePipeline> {
        if (!p || !p->last_error()) return nullptr;
        return std::exchange(p, nullptr);
      });
  if (!failed) return;
  restart_taken(*failed, failure, capture_backend_->displays(), false);
}

bool Engine::restart_after_display_change(const std::shared_ptr<CapturePipeline>& watched) {
  StartLock control(state);
  if (state.pipeline.get() != watched) return true;  // stopped or replaced: nothing left to watch
  Result<std::vector<Display>> connected = capture_backend_->displays();
  const DisplayFacts facts = look_at_displays(watched->displays(), state.grabbed_displays.get(), connected);
  if (!facts.loss && !facts.change) return false;
  std::shared_ptr<CapturePipeline> taken = state.pipeline.with([&](std::shared_ptr<CapturePipeline>& p) {
    return p == watched ? std::exchange(p, nullptr) : nullptr;
  });
  if (!taken) return true;
  log::info("zavo_lib", "the display layout changed under the capture");
  restart_taken(*taken, std::string(kLayoutChanged), connected, true);
  return true;
}

void Engine::restart_taken(CapturePipeline& failed, const std::string& failure,
                           const Result<std::vector<Display>>& connected, bool heard) {
  // What the displays there are now mean for this capture.
  const std::vector<CapturedDisplay> captured = failed.displays();
  const DisplayFacts facts = look_at_displays(captured, state.grabbed_displays.get(), connected);
  // The cause shown: a grab that failed because its screen changed is told
  // as that change.
  const std::string cause = facts.change || heard ? std::string(kLayoutChanged) : failure;

  // Stop it, save its long recording, remove its folder.
  const bool recording_saved = end_pipeline(failed);

  // The next start passes over a blamed encoder; a grab that failed
  // because its screen changed blames none.
  const std::vector<std::string> encoders = failed.encoder_names();
  if (std::optional<std::string> culprit = facts.change ? std::nullopt : blame_encoder(encoders, failure)) {
    if (std::optional<fs::path> ffmpeg = tools().ffmpeg) mark_encoder_failed(encoder_tests, *ffmpeg, *culprit);
  }

  // A loss of some displays, a changed layout or a step of the system clock
  // restarts without counting; any other failure spends the one automatic
  // restart, and a second one stops capture.
  const bool clock_step = !facts.loss && !facts.change && !heard && failed.failed_on_clock_step();
  if (!facts.loss && !facts.change && !clock_step && state.restart_count.fetch_add(1) != 0) {
    state.last_error.set(failure);
    emit(CaptureStoppedEvent{failure});
    emit(StatusEvent{status()});
    return;
  }

  // Start again with the settings and displays as they are now, and say how.
  Result<std::shared_ptr<CapturePipeline>> restarted = start_capture_locked();
  if (!restarted) {
    const CoreError& error = restarted.error();
    // A stop during the restart: capture stays stopped, as the user asked.
    if (error.kind() == CoreError::Kind::Cancelled) {
      emit(StatusEvent{status()});
      return;
    }
    // The user refused the desktop's dialog of the restart: no failure of
    // capture, the refusal is what the page is told.
    if (is_share_refusal(error)) {
      emit(CaptureStoppedEvent{error.fmt()});
      emit(StatusEvent{status()});
      return;
    }
    std::string text = fmt::format("{} Restarting failed: {}", cause, error.fmt());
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
  if (facts.loss) {
    std::vector<std::string> names;
    for (const CapturedDisplay& d : facts.lost) names.push_back(d.name);
    reason = fmt::format("{} disconnected, so capture restarted with the other displays", joined(names, ", "));
  } else if (facts.change) {
    reason = fmt::format("{}, so capture restarted with the displays as they are now",
                         joined(facts.layout.texts, ", "));
  } else if (std::vector<std::string> now = (*restarted)->encoder_names(); now == encoders) {
    reason = "restarted";
  } else {
    reason = fmt::format("restarted with the {} encoder", joined(distinct(now), " + "));
  }
  emit(WarningEvent{fmt::format("Capture stopped unexpectedly ({}); {}. The replay buffer starts again from now.{}",
                                short_reason(cause), reason, recording_note)});
}

void Engine::follow_screen_share(const std::shared_ptr<CapturePipeline>& watched, DisplayWatch::Heard heard,
                                 const std::string& text) {
  StartLock control(state);
  std::shared_ptr<CapturePipeline> taken = state.pipeline.with([&](std::shared_ptr<CapturePipeline>& p) {
    return p == watched ? std::exchange(p, nullptr) : nullptr;
  });
  if (!taken) return;  // stopped or replaced meanwhile
  if (heard == DisplayWatch::Heard::StreamFailed) {
    // A failed stream is a capture failure like any other.
    restart_taken(*taken, fmt::format("The screen stream failed ({}).", text), capture_backend_->displays(), false);
    return;
  }
  if (heard == DisplayWatch::Heard::ShareEnded) {
    log::info("zavo_lib", "the desktop ended screen sharing");
    (void)end_pipeline(*taken);  // a running recording is saved
    capture_backend_->end_screen_share();
    const std::string error(kScreenShareEnded);
    state.last_error.set(error);
    emit(CaptureStoppedEvent{error});
    emit(StatusEvent{status()});
    return;
  }
  // A new size of a shared screen: once more at that size, the restart
  // counter left alone.
  log::info("zavo_lib", "a shared screen changed size: {}", text);
  const bool recording_saved = end_pipeline(*taken);
  Result<std::shared_ptr<CapturePipeline>> restarted = start_capture_locked();
  if (!restarted) {
    if (restarted.error().kind() == CoreError::Kind::Cancelled) {
      emit(StatusEvent{status()});
      return;
    }
    if (is_share_refusal(restarted.error())) {
      emit(CaptureStoppedEvent{restarted.error().fmt()});
      emit(StatusEvent{status()});
      return;
    }
    std::string failure = fmt::format("{}. Restarting failed: {}", text, restarted.error().fmt());
    state.last_error.set(failure);
    emit(CaptureStoppedEvent{failure});
    emit(StatusEvent{status()});
    return;
  }
  const std::string_view recording_note =
      recording_saved ? " The recording up to that point was saved; start a new one if needed." : "";
  emit(WarningEvent{fmt::format("{}, so capture restarted at the new size. The replay buffer starts again from now.{}",
                                text, recording_note)});
}

}  // namespace zavo
