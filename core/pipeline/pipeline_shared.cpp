#include "core/pipeline/pipeline_shared.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/private_folder.hpp"
#include "core/base/process.hpp"
#include "core/base/unicode.hpp"
#include "core/ffmpeg/failure_text.hpp"

namespace zavo {

std::optional<std::uint64_t> ListState::effective_hold() const {
  std::optional<std::uint64_t> hold;
  for (auto h : holds) hold = hold ? std::min(*hold, h) : h;
  if (recording) hold = hold ? std::min(*hold, recording->next_index) : recording->next_index;
  return hold;
}

bool ListState::in_held_range(std::uint64_t index) const {
  return std::any_of(held_ranges.begin(), held_ranges.end(),
                     [index](const auto& range) { return range.first <= index && index <= range.second; });
}

PipelineShared::PipelineShared() {
  const auto start = PipelineClock::now();
  media_origin = start;
  last_progress = start;
}

PipelineShared::~PipelineShared() {
  if (store) store->stop();
}

void PipelineShared::wake() {
  wake_counter.fetch_add(1);
  wake_counter.notify_all();
}

std::optional<std::string> PipelineShared::failure_text() const {
  std::lock_guard lock(failure_mutex);
  return failure;
}

std::string PipelineShared::stderr_tail() const {
  std::lock_guard lock(stderr_mutex);
  return zavo::stderr_tail(without_level_tags(stderr_buf));
}

void PipelineShared::append_stderr(std::string_view bytes) {
  std::lock_guard lock(stderr_mutex);
  stderr_buf.append(bytes);
  if (stderr_buf.size() > kStderrKeepBytes) stderr_buf.erase(0, stderr_buf.size() - kStderrKeepBytes);
}

void PipelineShared::add_hold(std::uint64_t index) {
  std::lock_guard lock(list_mutex);
  list.holds.push_back(index);
}

void PipelineShared::remove_hold(std::uint64_t index) {
  std::lock_guard lock(list_mutex);
  auto it = std::find(list.holds.begin(), list.holds.end(), index);
  if (it != list.holds.end()) list.holds.erase(it);
}

namespace {

// The new complete lines of the list on disk, from `offset` on.
std::vector<Segment> read_disk_list(const std::filesystem::path& folder, std::uint64_t& offset) {
  std::ifstream in(folder / "segments.csv", std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(offset));
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto last = bytes.rfind('\n');
  if (last == std::string::npos) return {};
  bytes.resize(last + 1);
  offset += bytes.size();
  return parse_segment_list(utf8_decode_lossy(bytes));
}

// Stored data that no listed segment owns, to be deleted after the list lock.
struct Dropped {
  std::vector<std::string>& names;
  std::uint64_t bytes = 0;
  void add(std::string name, std::uint64_t size) {
    names.push_back(std::move(name));
    bytes += size;
  }
};

// The new lines of the in-memory list. A line that repeats a segment already
// listed (by index: segments only count up) is consumed first, whatever the
// store holds. A new segment whose upload has not arrived ends the walk: its
// line, written before the upload ended (FFmpeg does not wait for a
// segment's upload to be answered, and under load the upload's connection
// may not even have been taken up yet), is read again on the next call, for
// as long as the upload runs and for `kUploadWait` from the first read of the
// line. A new segment that the store still does not hold then (its upload
// never came or stored nothing) or holds empty (an empty segment cannot be
// read back: a range from byte 0 is not satisfiable) is consumed without
// listing it. Data that no listed segment will ever own again goes into
// `drop`.
std::vector<Segment> read_memory_list(const MemStore& store, std::uint64_t& offset, ListState& list, Dropped& drop,
                                      PipelineClock::time_point now) {
  std::vector<Segment> out;
  const std::string text = store.list_since(offset);
  bool waiting = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string line = utf8_decode_lossy(std::string_view(text).substr(pos, nl - pos));
    if (line.ends_with('\r')) line.pop_back();
    if (auto segment = parse_segment_line(line)) {
      const std::optional<std::uint64_t> last = out.empty() ? list.last_index : out.back().index;
      if (last && segment->index <= *last) {
        // Listed again. Bytes sent again for a segment that has left the
        // list would stay in the store for good.
        const bool listed = std::any_of(list.segments.begin(), list.segments.end(),
                                        [&](const Segment& s) { return s.index == segment->index; });
        if (const SegmentBytes bytes = listed ? nullptr : store.get(segment->name)) drop.add(segment->name, bytes->size());
      } else if (const SegmentBytes bytes = store.get(segment->name); !bytes) {
        if (!list.awaited || list.awaited->index != segment->index)
          list.awaited = ListState::AwaitedUpload{segment->index, now};
        if (store.receiving(segment->name) || now - list.awaited->since < kUploadWait) {
          waiting = true;
          break;
        }
        log::warn("zavo_lib", "The in-memory buffer holds no data for {}; the segment is left out.", segment->name);
      } else if (bytes->empty()) {
        drop.add(segment->name, 0);
      } else {
        segment->size = bytes->size();
        out.push_back(std::move(*segment));
      }
    }
    pos = nl + 1;
  }
  if (!waiting) list.awaited.reset();
  offset += pos;
  return out;
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

}  // namespace

Result<void> make_session_folder(const std::filesystem::path& folder) { return make_private_folder(folder); }

namespace {

// What the store holds, or is about to hold, besides the listed segments:
// uploads whose lines have not been read yet.
struct Unlisted {
  std::uint64_t bytes = 0;
  std::size_t count = 0;
};

// Under the list lock: drops the oldest listed segments while they and the
// unlisted uploads pass the memory cap; never below two segments in all,
// never one at or above the effective hold, never one of a held stretch
// (those are passed over). The names of the dropped segments go into
// `removed`.
//
// While the recording's part copies fail, memory cannot be freed by copying,
// so its held segments give way to the cap too (never a saver's): its next
// index moves past each one taken, and the user is told once.
void trim_to_memory_cap(PipelineShared& s, Unlisted unlisted, std::vector<std::string>& removed) {
  ListState& list = s.list;
  const bool recording_yields = list.recording && list.recording->copy_failing;
  std::optional<std::uint64_t> hold;
  if (recording_yields) {
    for (auto h : list.holds) hold = hold ? std::min(*hold, h) : h;
  } else {
    hold = list.effective_hold();
  }
  std::uint64_t total = unlisted.bytes;
  for (const auto& segment : list.segments) total += segment.size;
  std::size_t next = 0;  // the oldest segment that may go
  while (total > s.memory_cap && next < list.segments.size() && list.segments.size() + unlisted.count >= 3 &&
         (!hold || list.segments[next].index < *hold)) {
    if (list.in_held_range(list.segments[next].index)) {
      ++next;
      continue;
    }
    const Segment& front = list.segments[next];
    if (recording_yields && front.index >= list.recording->next_index) {
      list.recording->next_index = front.index + 1;
      if (!list.recording->cap_told) {
        list.recording->cap_told = true;
        list.notices.emplace_back(
            "The recording could not be written to disk and reached the memory limit, so its oldest unsaved seconds "
            "were dropped.");
      }
    }
    total -= front.size;
    removed.push_back(front.name);
    list.segments.erase(list.segments.begin() + static_cast<std::ptrdiff_t>(next));
    s.memory_limit_reached.exchange(true);
  }
}

// Under the list lock, before anything listed is deleted from the store:
// the uploads that are not listed (less `dropped`, about to go).
Unlisted unlisted_uploads(const PipelineShared& s, std::uint64_t dropped_bytes, std::size_t dropped_count = 0) {
  std::uint64_t listed = 0;
  for (const auto& segment : s.list.segments) listed += segment.size;
  const std::uint64_t stored = s.store->held_bytes();
  const std::size_t stored_count = s.store->segment_count();
  Unlisted out;
  const std::uint64_t others = stored > listed ? stored - listed : 0;
  out.bytes = others > dropped_bytes ? others - dropped_bytes : 0;
  const std::size_t other_count = stored_count > s.list.segments.size() ? stored_count - s.list.segments.size() : 0;
  out.count = other_count > dropped_count ? other_count - dropped_count : 0;
  return out;
}

}  // namespace

void make_room(const std::shared_ptr<PipelineShared>& shared, std::uint64_t incoming) {
  PipelineShared& s = *shared;
  if (!s.store) return;
  std::vector<std::string> removed;
  {
    std::lock_guard lock(s.list_mutex);
    Unlisted unlisted = unlisted_uploads(s, 0);
    unlisted.bytes = incoming > std::numeric_limits<std::uint64_t>::max() - unlisted.bytes
                         ? std::numeric_limits<std::uint64_t>::max()
                         : unlisted.bytes + incoming;
    unlisted.count += 1;
    trim_to_memory_cap(s, unlisted, removed);
  }
  for (const auto& name : removed) s.store->remove(name);
}

PipelineBufferStatus buffer_status(const PipelineShared& shared) {
  std::lock_guard lock(shared.list_mutex);
  const ListState& list = shared.list;
  PipelineBufferStatus status;
  const double buffer = static_cast<double>(shared.buffer_seconds->load());
  status.failure = shared.failure_text();
  status.behind = list.lag.warning();
  status.capturing = !status.failure && !shared.stopping.load();
  double seconds = 0.0;
  for (const auto& segment : list.segments) {
    seconds += segment.duration();
    status.buffered_bytes += segment.size;
  }
  status.buffered_seconds = list.segments.empty() ? 0.0 : std::min(seconds, buffer);
  status.recording = list.recording.has_value();
  if (list.recording && list.recording->started)
    status.recording_seconds = std::chrono::duration<double>(shared.now() - *list.recording->started).count();
  return status;
}

namespace {

// Under the list lock: the segments FFmpeg listed since the last read that
// are newer than every listed one (a line listed twice within one read
// counts once too), with their sizes on disk.
std::vector<Segment> read_new_segments(PipelineShared& s, Dropped& dropped, PipelineClock::time_point now) {
  const bool in_memory = s.store != nullptr;
  ListState& list = s.list;
  std::vector<Segment> fresh = in_memory ? read_memory_list(*s.store, list.list_offset, list, dropped, now)
                                         : read_disk_list(s.folder, list.list_offset);
  std::erase_if(fresh, [&](const Segment& segment) { return list.last_index && segment.index <= *list.last_index; });
  std::vector<Segment> kept;
  for (auto& segment : fresh) {
    if (!kept.empty() && segment.index <= kept.back().index) continue;
    if (!in_memory) segment.size = file_size_or_zero(s.folder / segment.name);
    kept.push_back(std::move(segment));
  }
  return kept;
}

// Time 0 of the timeline lies at most `newest_end` seconds back; the origin
// only ever moves earlier.
void move_origin_back(PipelineShared& s, double newest_end, PipelineClock::time_point now) {
  if (!std::isfinite(newest_end) || newest_end >= 1e9) return;
  const auto back = std::chrono::duration_cast<PipelineClock::duration>(std::chrono::duration<double>(newest_end));
  if (now.time_since_epoch() < back) return;
  const auto candidate = now - back;
  std::lock_guard origin(s.origin_mutex);
  if (candidate < s.media_origin) s.media_origin = candidate;
}

// A segment lasts until the next one begins: its last picture shows until
// the next segment's first. FFmpeg's list ends a segment one picture's period
// after its last picture, which falls short of the next start where pictures
// were left out (FFmpeg could not take them all); such an end is moved to the
// next start, so that the durations add up to the time the buffer covers.
void close_gaps(Segment* previous, std::vector<Segment>& kept) {
  for (Segment& segment : kept) {
    if (previous != nullptr && previous->index + 1 == segment.index && previous->end < segment.start)
      previous->end = segment.start;
    previous = &segment;
  }
}

// Under the list lock: lists the new segments, which count as the capture's
// progress and may move the timeline's origin.
void list_new_segments(PipelineShared& s, std::vector<Segment> kept, PipelineClock::time_point now) {
  {
    std::lock_guard progress(s.progress_mutex);
    s.last_progress = now;
  }
  std::uint64_t highest = 0;
  double newest_end = 0.0;
  for (const auto& segment : kept) {
    highest = std::max(highest, segment.index);
    newest_end = std::max(newest_end, segment.end);
  }
  s.list.last_index = highest;
  close_gaps(s.list.segments.empty() ? nullptr : &s.list.segments.back(), kept);
  PictureTally pictures;
  for (const auto& counts : s.picture_counts) {
    // Taken first: a tally never shows more pictures than periods.
    pictures.taken += counts->taken.load();
    pictures.due += counts->due.load();
  }
  if (auto behind = s.list.lag.observe(now, newest_end, pictures)) s.list.notices.push_back(std::move(*behind));
  move_origin_back(s, newest_end, now);
  s.list.segments.insert(s.list.segments.end(), std::make_move_iterator(kept.begin()),
                         std::make_move_iterator(kept.end()));
}

// Under the list lock: drops the segments that ended more than the buffer
// length and its margin before the newest end, never one at or above the
// effective hold or of a held stretch. Their names go into `removed`.
void trim_by_age(PipelineShared& s, std::vector<std::string>& removed) {
  ListState& list = s.list;
  const auto hold = list.effective_hold();
  if (list.segments.empty()) return;
  double newest = list.segments.front().end;
  for (const auto& segment : list.segments) newest = std::max(newest, segment.end);
  const double cutoff = newest - (static_cast<double>(s.buffer_seconds->load()) + kBufferMarginSeconds);
  std::erase_if(list.segments, [&](const Segment& segment) {
    const bool old = segment.end < cutoff && (!hold || segment.index < *hold) && !list.in_held_range(segment.index);
    if (old) removed.push_back(segment.name);
    return old;
  });
}

// Under the list lock: the next part copy of the attached recording, when
// one is due (no copy runs, no retry is pending, and the held segments reach
// the part length, in memory at most 30 s); marks the copy busy.
std::optional<PartJob> due_part_job(PipelineShared& s, PipelineClock::time_point now) {
  ListState& list = s.list;
  std::uint32_t part_seconds = s.part_seconds->load();
  if (s.store) part_seconds = std::min(part_seconds, kMemoryPartSeconds);
  if (!list.recording || list.recording->finishing || list.copy_busy || !s.copy_parts ||
      (list.retry_at && *list.retry_at > now))
    return std::nullopt;
  PartJob candidate;
  double seconds = 0.0;
  // A part takes the held segments, oldest first, until they reach the part
  // length; the newer ones wait for the next part.
  for (const auto& segment : list.segments) {
    if (segment.index < list.recording->next_index) continue;
    candidate.segments.push_back(segment);
    seconds += segment.duration();
    if (seconds >= static_cast<double>(part_seconds)) break;
  }
  if (candidate.segments.empty() || seconds < static_cast<double>(part_seconds)) return std::nullopt;
  candidate.part_name = fmt::format("parts/part_{:04}.ts", list.recording->part_count + 1);
  list.copy_busy = true;
  s.copy_progress.store(now.time_since_epoch().count());  // a copy that never writes stalls from here
  return candidate;
}

// Without the list lock: deletes the data of the trimmed segments.
void delete_segment_data(PipelineShared& s, const std::vector<std::string>& removed) {
  for (const auto& name : removed) {
    if (s.store) {
      s.store->remove(name);
    } else {
      std::error_code ec;
      std::filesystem::remove(s.folder / name, ec);
    }
  }
}

}  // namespace

bool poll_segments(const std::shared_ptr<PipelineShared>& shared) {
  PipelineShared& s = *shared;
  const bool in_memory = s.store != nullptr;
  std::vector<std::string> removed;
  std::optional<PartJob> job;
  bool added = false;
  {
    std::lock_guard lock(s.list_mutex);
    Dropped dropped{removed};
    const auto now = s.now();
    std::vector<Segment> kept = read_new_segments(s, dropped, now);
    if (!kept.empty()) {
      added = true;
      list_new_segments(s, std::move(kept), now);
    }
    // What the store holds beyond the listed segments (those about to be
    // trimmed by age are still in it): uploads not listed yet.
    Unlisted unlisted;
    if (in_memory) unlisted = unlisted_uploads(s, dropped.bytes, dropped.names.size());
    trim_by_age(s, removed);
    if (in_memory) trim_to_memory_cap(s, unlisted, removed);
    job = due_part_job(s, now);
    if (added) s.wake();
  }

  delete_segment_data(s, removed);
  if (job) {
    std::thread([copier = s.copy_parts, job = std::move(*job), shared]() mutable { copier(std::move(job), shared); })
        .detach();
  }
  return added;
}

}  // namespace zavo
