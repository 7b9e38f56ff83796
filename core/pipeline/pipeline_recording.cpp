// Pipeline::attach_recording and Pipeline::finish_recording: the start and
// the end of a long recording on the running capture.
//
// The finish files the joined outputs first and only then detaches the
// recording and deletes its work files, so a failed join (also one whose
// FFmpeg stopped making progress and was ended) or filing leaves
// "recording.json" and the parts for a second finish or the recovery, which
// make and file only the outputs the library does not hold yet.
#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "core/base/ulid.hpp"
#include "core/ffmpeg/encoder.hpp"
#include "core/pipeline/pipeline.hpp"
#include "core/pipeline/recording.hpp"
#include "core/pipeline/save.hpp"

namespace zavo {

namespace fs = std::filesystem;

Result<void> Pipeline::attach_recording(const std::string& id, const std::string& started_at) {
  if (auto failure = shared_->failure_text()) return fail(CoreError::ffmpeg(std::move(*failure)));
  if (shared_->stopping.load()) return fail(CoreError::not_capturing());
  zavo::poll_segments(shared_);
  const double t = elapsed_seconds(*shared_);

  std::lock_guard lock(shared_->list_mutex);
  ListState& list = shared_->list;
  if (list.recording) return fail(CoreError::invalid("A recording is already in progress."));
  AttachedRecording attached;
  attached.id = id;
  attached.started_at = started_at;
  if (separate_streams_ && !displays_.empty())
    for (const auto& display : displays_) attached.separate_displays.push_back(display.name);
  attached.next_index = recording_next_index(list.segments, list.last_index, t);
  attached.started = shared_->now();
  const Recording record{attached.id, attached.started_at, attached.next_index, {}, attached.separate_displays};
  TRY(write_recording_manifest(folder_, &record));
  list.recording = std::move(attached);
  return {};
}

Result<std::vector<LibraryItem>> Pipeline::finish_recording(LibraryFiler& engine,
                                                            const std::function<void(const LibraryItem&)>& on_filed) {
  // The recording ends at the moment it is asked to: that moment is read
  // before the library is asked anything (a first load may take long), and
  // no new part is copied from here on, so nothing after it gets in.
  const double moment = elapsed_seconds(*shared_);
  std::string id;
  {
    std::lock_guard lock(shared_->list_mutex);
    if (!shared_->list.recording) return fail(CoreError::invalid("Not recording."));
    id = shared_->list.recording->id;
    shared_->list.recording->finishing = true;
  }
  // On a failure the recording goes on gaining parts.
  struct Resume {
    PipelineShared& shared;
    bool armed = true;
    ~Resume() {
      if (!armed) return;
      std::lock_guard lock(shared.list_mutex);
      if (shared.list.recording) shared.list.recording->finishing = false;
    }
  } resume{*shared_};

  // One output per display when they are separate streams. An output the
  // library already holds was filed by an earlier finish that failed on a
  // later one: it is neither made nor filed again.
  const bool separate = separate_streams_ && displays_.size() > 1;
  std::vector<SaveOutput> outputs;
  std::vector<LibraryFile> files;
  std::vector<std::string> labels;
  const std::vector<std::string> ids = recording_output_ids(id, separate ? displays_.size() : 1);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (engine.library()->get(ids[i])) continue;
    fs::path dest = TRY(engine.library()->new_item_path(ItemKind::Recording, ids[i], "mp4"));
    SaveOutput::Copy copy;
    if (separate) copy.stream = static_cast<std::uint32_t>(i);
    outputs.push_back(SaveOutput{copy, dest});
    files.push_back(LibraryFile{ids[i], dest});
    if (separate) labels.push_back(displays_[i].name);
  }

  if (shared_->failure_text() || shared_->stopping.load()) {
    zavo::poll_segments(shared_);
  } else {
    TRY(wait_for_segments(shared_, moment));
  }

  std::vector<std::string> names;
  std::vector<std::string> parts;
  // Keeps the joined segments from the trims (the memory cap included) while
  // FFmpeg reads them.
  struct Hold {
    std::shared_ptr<PipelineShared> shared;
    std::optional<std::uint64_t> index;
    ~Hold() {
      if (index) shared->remove_hold(*index);
    }
  } hold{shared_, std::nullopt};
  {
    std::unique_lock lock(shared_->list_mutex);
    if (!wait_for_part_copy(*shared_, lock))
      return fail(CoreError::io(IoError::make(IoKind::TimedOut, std::string(kCopyStalledText))));
    if (!shared_->list.recording) return fail(CoreError::invalid("Not recording."));
    AttachedRecording& attached = *shared_->list.recording;
    attached.finishing = true;
    parts = attached.parts;
    names = parts;
    for (const Segment& segment : shared_->list.segments)
      if (segment.index >= attached.next_index && segment.start < moment) names.push_back(segment.name);
    shared_->list.holds.push_back(attached.next_index);
    hold.index = attached.next_index;
  }

  std::vector<LibraryItem> items;
  if (!names.empty() && !outputs.empty()) {
    TRY(save_segments(shared_->ffmpeg, folder_, segment_inputs(*shared_, names), outputs,
                      [] { return Result<EncoderPlan>(fail(CoreError::invalid("Recordings are copied as they are."))); },
                      SaveWatch{std::string(kRecordingStalledText), shared_->save_silence_limit},
                      shared_->track_titles));
    items = TRY(engine.add_to_library(ItemKind::Recording, files, labels, std::nullopt, on_filed));
  }

  resume.armed = false;
  std::lock_guard lock(shared_->list_mutex);
  shared_->list.recording.reset();
  (void)write_recording_manifest(folder_, nullptr);
  for (const auto& part : parts) {
    std::error_code ec;
    fs::remove(folder_ / part, ec);
  }
  return items;
}

}  // namespace zavo
