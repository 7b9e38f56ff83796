/*
 * Copies the held segments of a running capture into part files and keeps "recording.json" in step
 * with them. A copy first writes a temporary file without the list lock, then takes the lock to
 * list the part in the manifest and only after that updates the attached recording in memory. A
 * failure on the way leaves the recording's next index alone, so the same segments can be copied
 * again after the retry delay. The copier and those who wait for it share the busy flag, guarded
 * by the list lock, and a progress time stamp that is read and written without it.
 */
#include "core/pipeline/recording.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <thread>

#include "core/base/atomic_file.hpp"
#include "core/base/file_steps.hpp"
#include "core/base/json_read.hpp"
#include "core/base/json_write.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unique_fd.hpp"

namespace zavo {

namespace fs = std::filesystem;

std::string recording_json(const Recording& recording) {
  nlohmann::ordered_json parts = nlohmann::ordered_json::array();
  for (const auto& part : recording.parts) parts.push_back(part);
  nlohmann::ordered_json displays = nlohmann::ordered_json::array();
  for (const auto& name : recording.separate_displays) displays.push_back(name);
  // An ordered object keeps the keys as inserted; the plain nlohmann type would sort them by name.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["id"] = recording.id;
  value["startedAt"] = recording.started_at;
  value["nextIndex"] = recording.next_index;
  value["parts"] = std::move(parts);
  value["separateDisplays"] = std::move(displays);
  return json::to_pretty(value);
}

// The order of these entries is also the order of values in the array form, so moving a line
// changes which arrays are accepted.
json::Read<void> read_json(json::Value v, Recording& out) {
  return json::read_record(v, {"struct Recording",
                               {{"id", json::into(out.id), json::required},
                                {"startedAt", json::into(out.started_at), json::required},
                                {"nextIndex", json::into(out.next_index), json::required},
                                {"parts", json::into(out.parts), json::required},
                                {"separateDisplays", json::into(out.separate_displays)}}});
}

json::Read<Recording> parse_recording(std::string_view text) { return json::read_text<Recording>(text); }

Result<void> write_recording_manifest(const fs::path& folder, const Recording* recording) {
  const fs::path path = folder / "recording.json";
  if (recording) return write_atomic(path, recording_json(*recording));
  std::error_code ec;
  // Removing a file that does not exist sets no error code, so deleting twice succeeds.
  fs::remove(path, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return {};
}

namespace {

constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::size_t kUlidTimeDigits = 10;

// The ULID `steps` after `id` (upper case), its time part unchanged; none when
// `id` is no ULID or its random part would run over.
std::optional<std::string> ulid_after(std::string_view id, std::uint64_t steps) {
  if (!is_ulid(id)) return std::nullopt;
  std::string out(id);
  // The alphabet below holds capitals only, so a lower case letter would not be found in it.
  for (char& c : out) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::uint64_t carry = steps;
  // The index is compared before it is lowered, so the last digit changed is number 10 and the ten
  // time digits stay as they are. The loop ends early once nothing is left to carry.
  for (std::size_t i = out.size(); i-- > kUlidTimeDigits && carry != 0;) {
    std::uint64_t digit = kCrockford.find(out[i]) + (carry & 31);
    carry >>= 5;
    if (digit >= 32) {
      digit -= 32;
      ++carry;
    }
    out[i] = kCrockford[digit];
  }
  // A carry left here would have to go into the time part, so the id is refused instead of
  // wrapping round to zeros.
  if (carry != 0) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> recording_output_ids(std::string_view id, std::size_t count) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    if (i == 0) {
      // The recording's own id is passed on exactly as given, even in lower case; only the ids
      // derived from it are in capitals.
      ids.emplace_back(id);
    } else {
      ids.push_back(ulid_after(id, i).value_or(new_ulid()));
    }
  }
  return ids;
}

bool is_part_entry(std::string_view entry) {
  constexpr std::string_view head = "parts/part_";
  constexpr std::string_view tail = ".ts";
  // The head ends in "_" and the tail starts with ".", so they cannot overlap and the text between
  // them is well defined.
  if (!entry.starts_with(head) || !entry.ends_with(tail)) return false;
  const std::string_view digits = entry.substr(head.size(), entry.size() - head.size() - tail.size());
  if (entry.size() < head.size() + tail.size() || digits.size() < 4) return false;
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::uint64_t recording_next_index(std::span<const Segment> segments, std::optional<std::uint64_t> last_index,
                                   double t) {
  // The quarter second of slack lets a segment that ended just before `t` still be the first. At t
  // = 20.1 the limit is 19.85, so a segment ending at 20.0 is chosen.
  const double from = t - 0.25;
  for (const Segment& segment : segments)
    if (segment.end > from) return segment.index;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (segments.empty()) return last_index ? (*last_index == kMax ? kMax : *last_index + 1) : 0;
  if (!last_index) return 0;
  // No listed segment reaches the limit. With a last end of 12.0 and t = 14.95 the gap is 2.7, of
  // which 2 whole seconds are skipped, so a newest index of 41 gives 42 + 2 = 44.
  const double gap = std::max(0.0, from - segments.back().end);
  std::uint64_t skipped = kMax;
  // Converting a double beyond the integer's range is undefined, so a huge or infinite gap keeps
  // the maximum set above.
  if (std::isfinite(gap) && gap < 1.8e19) skipped = static_cast<std::uint64_t>(std::floor(gap));
  std::uint64_t next = *last_index;
  if (next == kMax) return kMax;
  next += 1;
  // Compares by subtraction, because the sum itself could wrap round to a small index.
  return kMax - next < skipped ? kMax : next + skipped;
}

std::string copy_failed_notice(std::string_view reason) {
  return fmt::format("The recording could not be written to disk ({}); Zavo tries again every minute.", reason);
}

void note_copy_progress(PipelineShared& shared) { shared.copy_progress.store(shared.now().time_since_epoch().count()); }

// Each round checks the stall limit, then releases the lock for up to about 20 ms so that the
// copier can take it to record its outcome. The lock is held again on both ways out. After false
// the copy may still be running, as the busy flag is left set.
bool wait_for_part_copy(PipelineShared& shared, std::unique_lock<std::mutex>& lock) {
  while (shared.list.copy_busy) {
    const PipelineClock::time_point last{PipelineClock::duration(shared.copy_progress.load())};
    if (shared.now() - last >= kCopyStallLimit) return false;
    // Read while the lock is still held, so a wake raised just after the unlock shows as a change
    // and ends the short sleeps.
    const auto seen = shared.wake_counter.load();
    lock.unlock();
    // The copier raises the wake counter when it ends; look at the clock
    // every few milliseconds meanwhile.
    for (int i = 0; i < 10 && shared.wake_counter.load() == seen; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    lock.lock();
  }
  return true;
}

namespace {

constexpr std::size_t kCopyChunk = 8192;

// Writes all of `data` to `fd`; the errno of a failed write.
std::optional<int> write_all(int fd, const std::uint8_t* data, std::size_t size) {
  // A write may take fewer bytes than asked, so the rest is offered again; one interrupted by a
  // signal is simply repeated.
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return std::nullopt;
}

// Copies the job into `tmp` and renames it to `dest`. The text of the
// failure otherwise.
std::optional<std::string> write_part(PipelineShared& shared, const PartJob& job, const fs::path& tmp,
                                      const fs::path& dest) {
  const auto failed = [](int code) { return IoError::from_errno(code).text(); };
  std::error_code ec;
  fs::create_directories(dest.parent_path(), ec);
  if (ec) return IoError::from_errno(ec.value()).text();
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.fd < 0) return failed(errno);
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kCopyChunk);
  // The progress mark is set after each write to the file, so a slow but moving copy does not look
  // stalled to a waiter.
  const auto flush = [&]() -> std::optional<int> {
    if (buffer.empty()) return std::nullopt;
    auto error = write_all(out.fd, buffer.data(), buffer.size());
    buffer.clear();
    note_copy_progress(shared);
    return error;
  };
  // Fills the buffer to exactly 8192 bytes before writing it, so it never grows past the reserved
  // size. Of a 10000 byte segment 8192 are written and 1808 stay for the next segment or the final
  // flush.
  const auto put = [&](const std::uint8_t* data, std::size_t size) -> std::optional<int> {
    while (size > 0) {
      const std::size_t take = std::min(size, kCopyChunk - buffer.size());
      buffer.insert(buffer.end(), data, data + take);
      data += take;
      size -= take;
      if (buffer.size() == kCopyChunk)
        if (auto error = flush()) return error;
    }
    return std::nullopt;
  };
  for (const Segment& segment : job.segments) {
    if (shared.store) {
      // Segments held in memory are preferred; one that the store does not have is read from the
      // session folder. The local `bytes` keeps the data alive while it is copied.
      if (const SegmentBytes bytes = shared.store->get(segment.name)) {
        if (auto error = put(bytes->data(), bytes->size())) return failed(*error);
        continue;
      }
    }
    UniqueFd in(::open((shared.folder / segment.name).c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fmt::format("{}: {}", segment.name, failed(errno));
    std::uint8_t chunk[kCopyChunk];
    for (;;) {
      const ssize_t n = ::read(in.fd, chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed(errno);
      }
      if (n == 0) break;
      if (auto error = put(chunk, static_cast<std::size_t>(n))) return failed(*error);
    }
  }
  if (auto error = flush()) return failed(*error);
  // Synced before the rename, so the final name does not appear for data that has not yet reached
  // the disk.
  if (::fsync(out.fd) != 0) return failed(errno);
  // Closed by hand, with ownership given up first, because the guard could not report a failed
  // close and must not close the number a second time.
  if (::close(out.release()) != 0) return failed(errno);
  if (::rename(tmp.c_str(), dest.c_str()) != 0) return failed(errno);
  return std::nullopt;
}

}  // namespace

void copy_recording_parts(PartJob job, std::shared_ptr<PipelineShared> shared) {
  PipelineShared& s = *shared;
  // Starts the stall clock afresh; otherwise a waiter would measure from the previous copy and
  // could give up at once.
  note_copy_progress(s);
  const fs::path dest = s.folder / job.part_name;
  const fs::path tmp = tmp_path_of(dest);
  std::optional<std::string> error = write_part(s, job, tmp, dest);
  if (error) remove_quietly(tmp);

  // Held to the end, so others see the cleared busy flag together with the outcome. The long copy
  // above ran without it.
  std::lock_guard lock(s.list_mutex);
  s.list.copy_busy = false;
  AttachedRecording* attached = s.list.recording ? &*s.list.recording : nullptr;
  // The manifest is built from a copy and written before memory changes, so a failed write leaves
  // both at the old state. The larger of the two indexes is taken, so the next index never moves
  // back.
  if (!error && attached && !job.segments.empty()) {
    // The part counts only once "recording.json" lists it.
    Recording next{attached->id, attached->started_at,
                   std::max(attached->next_index, job.segments.back().index + 1), attached->parts,
                   attached->separate_displays};
    next.parts.push_back(job.part_name);
    if (Result<void> written = write_recording_manifest(s.folder, &next); written) {
      attached->parts = std::move(next.parts);
      attached->part_count = attached->parts.size();
      attached->next_index = next.next_index;
      attached->copy_failing = false;
      s.list.retry_at.reset();
    } else {
      error = written.error().fmt();
      std::error_code ec;
      // An unlisted part file is removed, since its segments stay held and will be copied again.
      fs::remove(dest, ec);
    }
  } else if (!error && !attached) {
    (void)write_recording_manifest(s.folder, nullptr);
  }
  if (error) {
    s.list.retry_at = s.now() + kCopyRetryDelay;
    if (attached) {
      attached->copy_failing = true;
      // One notice per attached recording: a later success clears copy_failing but not this flag.
      if (!attached->failure_told) {
        attached->failure_told = true;
        s.list.notices.push_back(copy_failed_notice(*error));
      }
    }
  }
  s.wake();
}

}  // namespace zavo
