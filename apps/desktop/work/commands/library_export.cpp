/*
 * Carries one export request from the page through to a finished file and a reply. The registered
 * handler checks the arguments where it is called and hands a job to the pool, where
 * library_export_body settles the destination and either copies the item through a part file or
 * passes it on to export_to_size. Exports without a destination take a name from
 * default_export_name, held in one ExportNames that the handler shares with its jobs and given
 * back only on failure. Errors come up as Result values and become replies in the job.
 */
#include "apps/desktop/work/commands/library_export.hpp"

#include <fmt/format.h>

#include <array>
#include <system_error>

#include "apps/desktop/page/page_events.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "apps/desktop/state/main_window.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/engine.hpp"
#include "core/library/file_copy.hpp"

namespace zavo::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kProgressInterval{100};

bool is_reserved_character(char32_t c) {
  // Control characters count too, so a line break in a title becomes a dash in
  // default_export_name.
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // A slash left in a title would make the joined path point into a subfolder; Windows refuses all
  // of these in file names.
  for (char32_t r : {U'<', U'>', U':', U'"', U'/', U'\\', U'|', U'?', U'*'})
    if (c == r) return true;
  return false;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Only A to Z are folded, so the result does not depend on the locale, and bytes of other
    // characters must match exactly.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string media_extension(const fs::path& media) {
  const std::string name = media.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".hidden" gives "mp4", while "clip.MKV"
  // gives "mkv".
  if (dot == std::string::npos || dot == 0) return "mp4";
  std::string ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "mp4";
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// The title without white space around it and without the dots and spaces
// at its end.
std::string tidy_title_end(std::string_view title) {
  std::string name = trim_unicode(title);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  // Dropping the dots can bare white space other than a plain space, which the loop leaves in
  // place.
  return trim_unicode(name);
}

Result<ExportResult> plain_copy(Library& library, const std::string& id, const fs::path& dest,
                                shell::PageChannel& page, std::stop_token stop) {
  const LibraryItem item = TRY(library.get(id));
  // Checked before the part file is made, so a refused destination leaves nothing behind.
  if (auto refusal = library_file_refusal(library, item, dest)) return fail(std::move(*refusal));
  auto part = TRY(begin_export_part(dest));
  // A full disk is ENOSPC, never a generic I/O error; the part goes with its guard.
  if (auto copied = copy_file_contents(item.path, part->path(), false, std::nullopt, std::move(stop)); !copied) {
    if (copied.error().step == FileCopyFailure::Step::Cancelled) return fail(CoreError::cancelled());
    return fail(CoreError::from_errno(copied.error().code));
  }
  std::error_code ec;
  // The destination's name is touched only once the copy is complete, so a failed or cancelled
  // copy leaves a file already there as it was.
  fs::rename(part->path(), dest, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  const std::uint64_t size = fs::file_size(dest, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  (void)page::send_export_progress(page, {id, 1.0});
  return ExportResult{dest, size, item.width, item.height, item.duration_seconds};
}

}  // namespace

void ExportProgressState::export_progress(double fraction) {
  // The lock spans the send as well, so two callers cannot both pass the throttle for one
  // interval.
  std::lock_guard lock(mutex_);
  const MonotonicTime now = clock_.now_monotonic();
  // With calls at 0, 40, 100 and 130 ms, the last of them with fraction 1.0, the first, third and
  // fourth are sent.
  bool send = !last_sent_ || fraction >= 1.0;
  if (!send) {
    const auto since = now < *last_sent_ ? MonotonicTime::duration::zero() : now - *last_sent_;
    send = since >= kProgressInterval;
  }
  if (!send) return;
  // Only a sent event moves the mark. If skipped ones did too, a steady stream of calls less than
  // 100 ms apart would send nothing until the end.
  last_sent_ = now;
  (void)page::send_export_progress(page_, {id_, fraction});
}

std::string ExportName::text(int n) const {
  const std::string tail_n = n >= 2 ? fmt::format("{} ({})", tail, n) : tail;
  constexpr std::size_t kMost = kFileNameBytes - kPartNameExtraBytes;
  const std::size_t fixed = tail_n.size() + extension.size();
  std::string cut = title;
  // The first test keeps the unsigned kMost - fixed from wrapping around. The number is part of
  // the fixed length, so a higher n can cut the title shorter.
  if (fixed < kMost && fixed + title.size() > kMost) {
    cut = tidy_title_end(std::string_view(title).substr(0, floor_char_boundary(title, kMost - fixed)));
    if (cut.empty()) cut = "clip";
  }
  return cut + tail_n + extension;
}

ExportName default_export_name(std::string_view title, std::optional<std::uint64_t> target_bytes,
                               const fs::path& media) {
  std::string name;
  std::size_t taken = 0;
  // The limit counts characters while pos counts bytes: 80 characters of four bytes make 320
  // bytes, which is why ExportName::text may still have to cut.
  for (std::size_t pos = 0; pos < title.size() && taken < 80; ++taken) {
    const Utf8Char ch = decode_utf8_at(title, pos);
    if (ch.valid && is_reserved_character(ch.value))
      name.push_back('-');
    else
      name.append(title.substr(pos, ch.length));
    pos += ch.length;
  }
  // Tidied after the cut, which may have left a space or dot at the end, and before the device
  // check, so that "NUL." is caught as well.
  name = tidy_title_end(name);
  static constexpr std::array<std::string_view, 11> kDevices = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2",
                                                                "COM3", "COM4", "LPT1", "LPT2", "LPT3"};
  bool device = false;
  for (std::string_view d : kDevices) device = device || equals_ascii_nocase(name, d);
  if (name.empty() || device) name = "clip";
  if (target_bytes) {
    std::string size = format_megabytes(*target_bytes);
    // The format below adds the unit itself, so the text must end in exactly these three
    // characters: 400000 gives "0.4 MB", then "0.4", then " (0.4 MB)".
    size.resize(size.size() - 3);  // " MB"
    return ExportName{std::move(name), fmt::format(" ({} MB)", size), ".mp4"};
  }
  return ExportName{std::move(name), "", "." + media_extension(media)};
}

fs::path ExportNames::claim(const fs::path& folder, const ExportName& name) {
  std::lock_guard lock(mutex_);
  fs::path path = folder / name.text();
  // Search and insert share one lock, so two jobs cannot get the same path. Only held names are
  // looked at, not the folder on disk.
  for (int n = 2; held_.contains(path); ++n) path = folder / name.text(n);
  held_.insert(path);
  return path;
}

void ExportNames::release(const fs::path& path) {
  std::lock_guard lock(mutex_);
  held_.erase(path);
}

bool is_absolute_export_dest(std::string_view dest) { return dest.starts_with('/'); }

Result<ExportResult> library_export_body(app::App& app, const std::shared_ptr<Library>& library, ExportNames& names,
                                         const fs::path& exports_dir, const std::string& id,
                                         std::optional<std::uint64_t> target_bytes, std::optional<std::string> dest) {
  const app::UiJob job(app);
  if (!library) return fail(CoreError::unsupported("library_export needs the clip library on disk."));
  // Looked up before the destination is judged, so an unknown id is reported even if the
  // destination is wrong as well.
  const LibraryItem item = TRY(library->get(id));
  fs::path destination;
  std::optional<fs::path> claimed;
  if (dest) {
    if (!is_absolute_export_dest(*dest))
      return fail(CoreError::invalid("The export destination must be an absolute path."));
    destination = *dest;  // the user's choice: a file there is replaced
  } else {
    std::error_code ec;
    fs::create_directories(exports_dir, ec);
    if (ec) return fail(CoreError::from_error_code(ec));
    // Claimed after the last early return, so none of those has a name to give back.
    destination = names.claim(exports_dir, default_export_name(item.title, target_bytes, item.path));
    claimed = destination;
  }
  // Both ways of exporting end in one result, so a failure of either reaches the release below.
  Result<ExportResult> result = [&]() -> Result<ExportResult> {
    if (!target_bytes) return plain_copy(*library, id, destination, app.shell, app.stop_work.get_token());
    ExportProgressState progress(app.shell, app.clock, id);
    return export_to_size(*library, id, *target_bytes, destination.string(),
                          [&progress](double fraction) { progress.export_progress(fraction); },
                          app.stop_work.get_token());
  }();
  if (!result && claimed) names.release(*claimed);
  return result;
}

void register_library_export(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app) {
  constexpr std::string_view kName = "library_export";
  // The app and the pool are captured without ownership and must outlive the handler and its jobs.
  app::App* a = &app;
  auto names = std::make_shared<ExportNames>();
  registry.add(std::string(kName), [&pool, a, names, kName](const nlohmann::json& raw, shell::Responder respond) {
    const Args args(kName, raw);
    auto state = a->state;
    if (!state || !state->engine) return respond(shell::Reply::reject(state_missing_text(kName)));
    auto id = args.required<std::string>("id");
    if (!id) return respond(shell::Reply::reject(id.error()));
    // Two layers: the outer result fails on a malformed argument, the inner optional is empty when
    // none was given.
    auto target = args.optional<std::uint64_t>("targetBytes");
    if (!target) return respond(shell::Reply::reject(target.error()));
    auto dest = args.optional<std::string>("dest");
    if (!dest) return respond(shell::Reply::reject(dest.error()));
    if (*target && **target == 0)
      return respond(command_error(CoreError::invalid("The target size must be larger than zero.")));

    std::shared_ptr<Library> library = state->engine->library() ? state->engine->library()->library() : nullptr;
    // Shared because both callbacks given to the pool answer through it.
    auto responder = std::make_shared<shell::Responder>(std::move(respond));
    pool.spawn(
        [a, library, names, exports = state->exports_dir, id = std::move(*id), target = *target,
         dest = std::move(*dest), responder, kName] {
          shell::Reply answer;
          try {
            auto result = library_export_body(*a, library, *names, exports, id, target, dest);
            if (!result) {
              answer = command_error(result.error());
            } else if (auto json = page::export_result_json(*result); !json) {
              answer = command_error(json.error());
            } else {
              answer = shell::Reply::resolve(std::move(*json));
            }
          } catch (const std::exception& e) {
            answer = command_error(CoreError::invalid(background_failure(kName, e.what())));
          } catch (...) {
            answer = command_error(CoreError::invalid(background_failure(kName, "an unknown fault")));
          }
          (*responder)(std::move(answer));
        },
        [responder, kName] {
          (*responder)(command_error(CoreError::invalid(background_failure(kName, std::nullopt))));
        });
  });
}

}  // namespace zavo::commands
