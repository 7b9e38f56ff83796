#include "core/engine/save_clip.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include "core/base/ulid.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/engine/engine.hpp"

namespace zavo {
namespace fs = std::filesystem;

Result<std::vector<std::uint32_t>> choose_clip_displays(const std::vector<CapturedDisplay>& captured,
                                                        const std::vector<std::string>& wanted) {
  if (wanted.empty()) return std::vector<std::uint32_t>{};
  for (const std::string& id : wanted) {
    const bool found =
        std::any_of(captured.begin(), captured.end(), [&](const CapturedDisplay& d) { return d.id == id; });
    if (!found) {
      return fail(CoreError::invalid(fmt::format(
          "Display {} is not being captured, so it cannot be saved. Choose among the displays being captured.", id)));
    }
  }
  std::vector<std::uint32_t> positions;
  for (std::size_t i = 0; i < captured.size(); ++i) {
    if (std::find(wanted.begin(), wanted.end(), captured[i].id) != wanted.end()) {
      positions.push_back(static_cast<std::uint32_t>(i));
    }
  }
  return positions;
}

std::vector<ClipOutput> plan_clip_outputs(const std::vector<CapturedDisplay>& captured, bool separate,
                                          const std::vector<Tile>& tiles, const std::vector<std::uint32_t>& chosen) {
  const std::size_t n = captured.size();
  const bool proper = !chosen.empty() && chosen.size() < n;
  std::vector<std::uint32_t> set;
  if (proper) {
    set = chosen;
  } else {
    for (std::size_t i = 0; i < n; ++i) set.push_back(static_cast<std::uint32_t>(i));
  }
  std::vector<ClipOutput> outputs;
  if (separate && n >= 2) {
    for (std::uint32_t p : set) {
      outputs.push_back({.names = {captured[p].name}, .pick = {OutputPick::Copy{p}}});
    }
    return outputs;
  }
  if (proper && tiles.size() == n) {
    ClipOutput out;
    std::vector<Tile> picked;
    for (std::uint32_t p : set) {
      out.names.push_back(captured[p].name);
      picked.push_back(tiles[p]);
    }
    out.pick = {OutputPick::Crop{std::move(picked)}};
    outputs.push_back(std::move(out));
    return outputs;
  }
  outputs.push_back({.names = {}, .pick = {OutputPick::Copy{}}});
  return outputs;
}

Result<EncoderPlan> clip_encoder(Engine& engine) {
  const Settings settings = engine.settings();
  const Tools tools = engine.tools();
  const EncoderChoice choice = TRY(choose_encoder(engine.encoder_tests, tools, settings.encoder));
  EncoderSpec spec = encoder_quality_args(choice.encoder, settings.quality, settings.fps);
  return EncoderPlan{std::move(spec.global_args), std::move(spec.filter), std::move(spec.output_args)};
}

SaveOutput save_output_for(const ClipOutput& output, fs::path dest) {
  SaveOutput out;
  out.dest = std::move(dest);
  if (const auto* crop = std::get_if<OutputPick::Crop>(&output.pick.value)) {
    out.kind = SaveOutput::CutOut{crop->tiles};
  } else {
    out.kind = SaveOutput::Copy{std::get<OutputPick::Copy>(output.pick.value).stream};
  }
  return out;
}

std::optional<std::uint32_t> seconds_behind(double moment, double end) {
  const double behind = moment - end;
  if (!std::isfinite(behind) || behind <= kBehindNoticeSeconds) return std::nullopt;
  if (behind >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(std::lround(behind));
}

NoticeAfter::NoticeAfter(std::chrono::milliseconds after, std::function<void()> notice) {
  try {
    thread_ = std::jthread([after, notice = std::move(notice)](std::stop_token stop) {
      std::mutex mutex;
      std::condition_variable_any dropped;
      std::unique_lock lock(mutex);
      if (!dropped.wait_for(lock, stop, after, [&] { return stop.stop_requested(); })) notice();
    });
  } catch (const std::system_error&) {
    // Without a thread the save goes on without its notice.
  }
}

Result<LibraryItem> Engine::save_clip(std::optional<std::uint32_t> seconds,
                                      std::optional<std::vector<std::string>> displays) {
  // The running pipeline, kept until the save returns, and a ticket that
  // keeps a stop from ending it until the save has read its buffer.
  std::shared_ptr<CapturePipeline> pipeline = this->pipeline();
  if (!pipeline) return fail(CoreError::not_capturing());
  SaveTicket ticket = pipeline->enter_save();
  if (!ticket) return fail(CoreError::not_capturing());
  // The asked length.
  const std::uint32_t asked = seconds ? *seconds : state.settings.with([](const Settings& s) { return s.clip_seconds; });
  if (asked == 0) return fail(CoreError::invalid(std::string(kClipTooShort)));
  // The displays and the files.
  const std::vector<CapturedDisplay> captured = pipeline->displays();
  const std::vector<std::uint32_t> chosen =
      TRY(choose_clip_displays(captured, displays ? *displays : std::vector<std::string>{}));
  const std::vector<ClipOutput> plan =
      plan_clip_outputs(captured, pipeline->separate_streams(), pipeline->tiles(), chosen);
  if (plan.empty()) return fail(CoreError::invalid("Nothing to save to."));
  // The moment asked for is taken from the buffer now, and held there, so
  // that however long the library takes below, the clip is the one asked for.
  const std::uint32_t buffer = buffer_seconds_->load();
  const std::shared_ptr<const HeldClip> taken =
      TRY(pipeline->take_clip(std::min(static_cast<double>(asked), static_cast<double>(buffer))));
  // The library this save files into, loaded before any file of the save
  // lies under its final name (a first load's folder scan would otherwise
  // adopt the new files as items of their own), and held so that no load
  // takes this save's ".tmp" files for leftovers. A first load may take
  // long: the user hears that the save goes on.
  std::optional<LibrarySave> into;
  {
    std::weak_ptr<Engine> weak = weak_from_this();
    NoticeAfter notice(save_notice_after_, [weak] {
      if (std::shared_ptr<Engine> engine = weak.lock()) engine->emit(SaveNoticeEvent{std::string(kLibraryLoadingText)});
    });
    into = TRY(library_->begin_save());
  }
  // A new id and path per file, in that library.
  std::vector<LibraryFile> files;
  ClipSaveRequest request;
  for (const ClipOutput& output : plan) {
    std::string id = new_ulid();
    fs::path dest = TRY(make_item_path(into->root, ItemKind::Clip, id, "mp4"));
    request.outputs.push_back(save_output_for(output, dest));
    files.push_back({std::move(id), std::move(dest)});
  }
  // The disk check, FFmpeg and the release of the held segments.
  request.seconds = std::min(static_cast<double>(asked), static_cast<double>(buffer));
  std::weak_ptr<Engine> weak = weak_from_this();
  request.encoder = [weak]() -> Result<EncoderPlan> {
    std::shared_ptr<Engine> engine = weak.lock();
    if (!engine) return fail(CoreError::not_capturing());
    return clip_encoder(*engine);
  };
  request.free_space = disk_free_space_;
  TRY(pipeline->save_taken(*taken, request));
  const std::optional<std::uint32_t> behind = seconds_behind(taken->moment, taken->end);
  const bool pictures_left_out = taken->pictures_left_out;
  ticket.reset();
  // Labels and filing.
  std::vector<std::string> labels;
  bool any_label = false;
  for (const ClipOutput& output : plan) {
    std::string label;
    for (std::size_t i = 0; i < output.names.size(); ++i) {
      if (i > 0) label += " + ";
      label += output.names[i];
    }
    any_label = any_label || !label.empty();
    labels.push_back(std::move(label));
  }
  if (!any_label) labels.clear();
  // Each item is announced as soon as it is filed, so that the items
  // filed before a failure are known to the page before the error reply.
  const auto announce = [this, behind, pictures_left_out](const LibraryItem& item) {
    emit(ClipSavedEvent{item, behind, pictures_left_out});
  };
  std::vector<LibraryItem> items =
      TRY(add_to_library(ItemKind::Clip, files, labels, std::nullopt, announce, into->root));
  if (items.empty()) return fail(CoreError::invalid("Nothing was saved."));
  return items.front();
}

}  // namespace zavo
