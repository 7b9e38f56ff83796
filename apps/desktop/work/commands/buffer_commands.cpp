/*
 * Answers the page's commands about buffer snapshots: the room there is for one, taking, finding
 * and dropping it, denoising one of its tracks and saving a range as a library clip. A handler
 * gets the engine through the shared `BufferContext`, reads its arguments and turns the result or
 * the error into a `Reply`. The snapshot's id ties the commands together, since the files in the
 * review folder begin with it. Registration creates one context for all of them and decides which
 * run directly and which on the pool.
 */
#include "apps/desktop/work/commands/buffer_commands.hpp"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>

#include <fmt/format.h>

#include "apps/desktop/state/page_folders.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "core/base/json_read.hpp"
#include "core/base/process.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/engine.hpp"
#include "core/engine/save_buffer_range.hpp"
#include "core/ffmpeg/ffmpeg_run.hpp"
#include "core/library/review_media.hpp"
#include "core/library/snapshot_id.hpp"
#include "core/library/trim.hpp"

namespace zavo::commands {

namespace fs = std::filesystem;
using shell::Reply;

namespace {

constexpr std::uint32_t kSnapshotLimit = 600;

// One [track, level] or [track, factor] pair of `denoise` and `gain`.
template <class Second>
struct TrackPair {
  std::uint32_t track = 0;
  Second second{};
};

// Reads the pair strictly: [1, 2, 3] is an error and is not cut to its first two. It stops at the
// first failure, when `out` may be filled in part.
template <class Second>
json::Read<void> read_json(json::Value v, TrackPair<Second>& out) {
  if (auto ok = v.check(); !ok) return ok;
  if (!v.is_array()) return std::unexpected(v.invalid_type("an array of length 2"));
  if (auto ok = v.enter(); !ok) return ok;
  if (v.size() != 2) return std::unexpected(v.error_here(fmt::format("invalid length {}, expected an array of length 2", v.size())));
  if (auto ok = json::read_json(v.item(0), out.track); !ok) return ok;
  // A factor is read as a double and then narrowed to float; a level is read as its own type.
  if constexpr (std::is_same_v<Second, float>) {
    double factor = 0.0;
    if (auto ok = json::read_json(v.item(1), factor); !ok) return ok;
    out.second = static_cast<float>(factor);
  } else {
    if (auto ok = json::read_json(v.item(1), out.second); !ok) return ok;
  }
  return {};
}

// An absent list and an empty one both give an empty result. Order and duplicates are kept.
template <class Second>
std::vector<std::pair<std::uint32_t, Second>> pairs_of(const std::optional<std::vector<TrackPair<Second>>>& list) {
  std::vector<std::pair<std::uint32_t, Second>> out;
  if (list)
    for (const auto& p : *list) out.emplace_back(p.track, p.second);
  return out;
}

// What the registered commands share.
struct BufferContext {
  BufferContext(app::App& a, BufferRoomProbes p) : app(a), probes(std::move(p)) {}

  // Held by reference, so the app must outlive the registered commands, which keep this context
  // alive.
  app::App& app;
  // Either probe may be empty; `buffer_room` then asks the platform itself.
  BufferRoomProbes probes;
  std::atomic<bool> review_dir_allowed{false};

  // Guards the map only and is not held while FFmpeg runs, so requests for different tracks do not
  // wait for each other.
  std::mutex denoise_mutex;
  // Weak pointers: the requests own the mutexes, and an entry expires with the last request that
  // uses it.
  std::map<std::tuple<std::string, std::uint32_t, unsigned>, std::weak_ptr<std::mutex>> denoise_locks;

  // Hands out a share of the engine, so it lives through the command even if the state lets go of
  // it. The error is the finished text for a rejection, not a `CoreError`.
  std::expected<std::shared_ptr<Engine>, std::string> engine(std::string_view command) const {
    std::shared_ptr<app::AppState> s = app.state;
    if (!s || !s->engine) return std::unexpected(state_missing_text(command));
    return s->engine;
  }

  // The review folder is allowed once; of two racing callers exactly one allows it.
  void allow_review_dir(const Engine& engine) {
    // `exchange` returns the old value, so the first caller sees false and goes on, and later ones
    // leave here.
    if (review_dir_allowed.exchange(true)) return;
    app::allow_asset_dir(app, Engine::review_dir(engine.cache_dir()));
  }

  // Requests with the same key get the same mutex while one of them holds a share. The caller has
  // to keep the pointer for as long as it has the mutex locked, or the next request would be given
  // a different one.
  std::shared_ptr<std::mutex> denoise_lock(const std::string& id, std::uint32_t track, unsigned level) {
    std::lock_guard guard(denoise_mutex);
    // Clears out the entries of finished requests at each call, so the map does not grow with
    // every track ever denoised.
    std::erase_if(denoise_locks, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = denoise_locks[{id, track, level}];
    std::shared_ptr<std::mutex> lock = slot.lock();
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      slot = lock;
    }
    return lock;
  }
};

Reply snapshot_reply(const BufferSnapshot& snapshot) {
  auto json = page::buffer_snapshot_json(snapshot);
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}

Reply buffer_room(BufferContext& ctx, const Args& args) {
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  const auto memory = [&] { return ctx.probes.memory ? ctx.probes.memory() : platform::memory_status(); };
  const std::optional<platform::MemoryStatus> first = memory();
  // The review folder is derived from the cache folder, so the free space is asked for there.
  const fs::path local = (*engine)->cache_dir();
  const std::optional<std::uint64_t> disk =
      ctx.probes.disk_free ? ctx.probes.disk_free(local) : platform::disk_free_space(local);
  // Taken again after the disk query; the page receives both readings.
  const std::optional<platform::MemoryStatus> second = memory();
  return Reply::resolve(page::buffer_room_json(disk, first, second));
}

Reply buffer_kept(BufferContext& ctx, const Args& args) {
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  // This share keeps the snapshot alive while its JSON is made, even if a discard empties the slot
  // meanwhile.
  const std::shared_ptr<const BufferSnapshot> kept = (*engine)->state.kept_snapshot.get();
  if (!kept) return Reply::resolve(nullptr);
  // This can be the first command to hand the page files from the review folder, so the folder is
  // allowed here as well as after a new snapshot.
  ctx.allow_review_dir(**engine);
  return snapshot_reply(*kept);
}

Reply buffer_snapshot(BufferContext& ctx, const Args& args) {
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  Engine& e = **engine;
  const std::shared_ptr<CapturePipeline> pipeline = e.pipeline();
  if (!pipeline) return command_error(CoreError::not_capturing());
  const Tools tools = e.tools();
  // Checked ahead of the snapshot, which dereferences both.
  if (!tools.ffmpeg || !tools.ffprobe) return command_error(CoreError::ffmpeg_missing());
  Result<BufferSnapshot> snapshot =
      pipeline->snapshot(*tools.ffmpeg, *tools.ffprobe, Engine::review_dir(e.cache_dir()), kSnapshotLimit);
  if (!snapshot) return command_error(snapshot.error());
  ctx.allow_review_dir(e);
  return snapshot_reply(*snapshot);
}

Reply buffer_discard(BufferContext& ctx, const Args& args) {
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  // Takes the snapshot out only when the id matches, so a newer one in the slot stays. It is moved
  // out of `with` and released after it, ahead of the removal of the files.
  std::shared_ptr<const BufferSnapshot> dropped = (*engine)->state.kept_snapshot.with(
      [&](std::shared_ptr<const BufferSnapshot>& kept) -> std::shared_ptr<const BufferSnapshot> {
        if (kept && kept->id == *id) return std::exchange(kept, nullptr);
        return nullptr;
      });
  dropped.reset();
  // The id comes from the page and is used as a file name prefix, so it is checked first: an
  // unchecked one could match other files. A bad id removes nothing, and the reply is still null.
  if (check_snapshot_id(*id)) remove_files_with_prefix(Engine::review_dir((*engine)->cache_dir()), *id);
  return Reply::resolve(nullptr);
}

// The output's name holds the id, the track and the level, so the file itself is the cache: a
// request for something already made returns its path.
Result<fs::path> denoise_track(BufferContext& ctx, Engine& engine, const std::string& id, std::uint32_t track,
                               std::uint8_t level) {
  const Tools tools = engine.tools();
  if (!tools.ffmpeg) return fail(CoreError::ffmpeg_missing());
  TRY(check_snapshot_id(id));
  // Reduced before the lock and the name are formed, so that levels 2 and 7 share one lock and one
  // "-nr2" file.
  const unsigned effective = effective_denoise_level(level);
  std::error_code ec;
  const fs::path folder = fs::absolute(Engine::review_dir(engine.cache_dir()), ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  const fs::path source = folder / fmt::format("{}-audio-{}.m4a", id, track);
  if (!fs::exists(source, ec) || fs::is_directory(source, ec))
    return fail(CoreError::invalid(std::string(kSnapshotGoneText)));
  const fs::path output = folder / fmt::format("{}-audio-{}-nr{}.m4a", id, track, effective);

  // One request per (snapshot, track, level) at a time: a second one waits
  // and then finds the first one's file.
  const std::shared_ptr<std::mutex> lock = ctx.denoise_lock(id, track, effective);
  // Declared after `lock`, so the mutex is unlocked before this request's share of it goes.
  std::lock_guard guard(*lock);
  // Looked for under the lock; before it, two requests could both miss the file and both run
  // FFmpeg.
  if (fs::is_regular_file(output, ec)) return output;
  // Written under a unique name in the same folder and renamed when complete, so a partial file
  // never has the output's name. The name starts with the id, so a discard covers a leftover too.
  const fs::path tmp = folder / fmt::format("{}-audio-{}-nr{}-{}.tmp", id, track, effective, new_ulid());
  // Beside the snapshot, for this user alone (0600); a long track takes as
  // long as FFmpeg keeps moving.
  if (Result<CommandOutput> ran = run_ffmpeg_job(*tools.ffmpeg, denoise_args(source, effective, tmp),
                                                 kReviewStalledText, kFfmpegSilenceLimit, {}, 077,
                                                 ctx.app.stop_work.get_token());
      !ran) {
    fs::remove(tmp, ec);
    return fail(std::move(ran).error());
  }
  fs::rename(tmp, output, ec);
  if (ec) {
    // Copied first, because the removal writes to the same `ec`.
    const CoreError error = CoreError::from_error_code(ec);
    fs::remove(tmp, ec);
    return fail(error);
  }
  return output;
}

Reply buffer_denoise_track(BufferContext& ctx, const Args& args) {
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  auto track = args.required<std::uint32_t>("track");
  if (!track) return Reply::reject(track.error());
  auto level = args.required<std::uint8_t>("level");
  if (!level) return Reply::reject(level.error());
  Result<fs::path> path = denoise_track(ctx, **engine, *id, *track, *level);
  if (!path) return command_error(path.error());
  // A path may hold any bytes, but the reply is JSON text and must be UTF-8.
  if (!is_valid_utf8(path->native()))
    return command_error(CoreError::from_json("path contains invalid UTF-8 characters"));
  return Reply::resolve(path->string());
}

// Reads all the arguments before anything is saved. The first bad one in this order is the error
// the page gets.
Reply buffer_save_range(BufferContext& ctx, const Args& args) {
  auto engine = ctx.engine(args.command());
  if (!engine) return Reply::reject(engine.error());
  BufferRangeRequest request;
  auto id = args.required<std::string>("id");
  if (!id) return Reply::reject(id.error());
  auto start = args.required<double>("start");
  if (!start) return Reply::reject(start.error());
  auto end = args.required<double>("end");
  if (!end) return Reply::reject(end.error());
  auto precise = args.required<bool>("precise");
  if (!precise) return Reply::reject(precise.error());
  auto displays = args.optional<std::vector<std::string>>("displays");
  if (!displays) return Reply::reject(displays.error());
  auto audio = args.optional<std::vector<std::uint32_t>>("audio");
  if (!audio) return Reply::reject(audio.error());
  auto mix = args.optional<std::vector<std::uint32_t>>("mixFrom");
  if (!mix) return Reply::reject(mix.error());
  auto denoise = args.optional<std::vector<TrackPair<std::uint8_t>>>("denoise");
  if (!denoise) return Reply::reject(denoise.error());
  auto gain = args.optional<std::vector<TrackPair<float>>>("gain");
  if (!gain) return Reply::reject(gain.error());
  request.id = std::move(*id);
  request.start = *start;
  request.end = *end;
  request.precise = *precise;
  request.displays = std::move(*displays);
  request.audio = std::move(*audio);
  request.mix_from = std::move(*mix);
  // An absent `denoise` or `gain` list becomes an empty one here, while the other optional lists
  // are handed on as they came.
  request.denoise = pairs_of(*denoise);
  request.gain = pairs_of(*gain);
  Result<LibraryItem> item = (*engine)->save_buffer_range(request);
  if (!item) return command_error(item.error());
  auto json = page::library_item_json(*item);
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}

}  // namespace

// Brings any level down to two: 0 and 1 give 1, and 2 to 255 give 2.
unsigned effective_denoise_level(std::uint8_t level) { return level >= 2 ? 2 : 1; }

// The format is named with `-f mp4` because FFmpeg cannot tell it from the ".tmp" ending.
std::vector<std::string> denoise_args(const fs::path& source, unsigned level, const fs::path& tmp) {
  return {"-hide_banner", "-loglevel", "error", "-nostats", "-y", "-i", source.string(),
          "-af", std::string(denoise_chain(level)), "-c:a", "aac", "-b:a", "160k", "-f", "mp4", tmp.string()};
}

void register_buffer_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                              BufferRoomProbes probes) {
  // One context for all the commands, so they share the lock table and the flag for the review
  // folder. The bodies hold it by shared pointer, which keeps it alive after this function
  // returns.
  auto ctx = std::make_shared<BufferContext>(app, std::move(probes));
  const auto bind = [ctx](Reply (*fn)(BufferContext&, const Args&)) -> Body {
    return [ctx, fn](const Args& args) { return fn(*ctx, args); };
  };
  // These two only look things up and run directly; the others may wait for FFmpeg or work on
  // files, so they go to the pool.
  add_direct(registry, "buffer_room", bind(buffer_room));
  add_direct(registry, "buffer_kept", bind(buffer_kept));
  add_task(registry, pool, "buffer_snapshot", bind(buffer_snapshot));
  add_task(registry, pool, "buffer_discard", bind(buffer_discard));
  add_task(registry, pool, "buffer_denoise_track", bind(buffer_denoise_track));
  add_task(registry, pool, "buffer_save_range", bind(buffer_save_range), true);
}

}  // namespace zavo::commands
