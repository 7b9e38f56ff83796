// The command `library_export`: a copy of one library item in a file of its
// own, byte for byte or re-encoded to fit a size limit (`export_to_size`),
// with export progress events while a re-encode runs.
//
// The arguments are read and a zero `targetBytes` is refused on the thread
// that delivers the request; everything else runs on the blocking pool under
// a `UiJob` that ends on every path before the reply is written. Each export
// has its own progress state (its throttle lock is held only while one event
// is sent). Without `dest` the file goes to the "exports" folder under a name
// made from the item's title, never one that another export of this run is
// writing or wrote (`ExportNames`). A destination that is a library file is
// refused before anything is written, on both paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/work/commands/command_frame.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "core/base/time.hpp"
#include "core/library/export.hpp"

namespace zavo::commands {

// The progress state of one export: the first event at once, then at most one
// per 100 ms on `clock`'s monotonic time, plus every fraction of 1 or more.
class ExportProgressState {
 public:
  ExportProgressState(shell::PageChannel& page, const Clock& clock, std::string id)
      : page_(page), clock_(clock), id_(std::move(id)) {}
  // The progress callback; never fails.
  void export_progress(double fraction);

 private:
  shell::PageChannel& page_;
  const Clock& clock_;
  std::string id_;
  std::mutex mutex_;
  std::optional<MonotonicTime> last_sent_;
};

// The file name of an export without `dest`, as the three texts it is made of:
// "{title}{tail}{extension}", and "{title}{tail} ({n}){extension}" for the
// n-th export of one name. Only the title is cut to fit: at a character
// boundary (dots and spaces the cut leaves at its end go too), so that the
// name, and with it the name of its part file, fits in the system's 255
// bytes; the tail and extension stay whole.
struct ExportName {
  std::string title;
  std::string tail;       // " ({size} MB)" for a size limit, else empty
  std::string extension;  // with its dot: ".mp4"
  // The name with " ({n})" for n from 2 on.
  std::string text(int n = 1) const;
};

// The name an export without `dest` gets, from the item's title (its first
// 80 characters): with a limit "{name} ({size} MB).mp4", else
// "{name}.{extension of the media file}".
ExportName default_export_name(std::string_view title, std::optional<std::uint64_t> target_bytes,
                               const std::filesystem::path& media);

// The files in the "exports" folder that exports of this run without `dest`
// write or wrote. The page may have put one on the clipboard already, so a
// later export of another clip with the same title and size never replaces
// it: it takes the next free name instead. Any thread.
class ExportNames {
 public:
  // The first of `name.text(1)`, `name.text(2)` … in `folder` that no export
  // of this run holds, held from now on.
  std::filesystem::path claim(const std::filesystem::path& folder, const ExportName& name);
  // An export that failed gives its name back; it wrote nothing there.
  void release(const std::filesystem::path& path);

 private:
  std::mutex mutex_;
  std::set<std::filesystem::path> held_;
};

// Whether the page's `dest` is an absolute path (begins with "/").
bool is_absolute_export_dest(std::string_view dest);

// The body on the blocking pool, from its `UiJob` to its result.
Result<ExportResult> library_export_body(app::App& app, const std::shared_ptr<Library>& library,
                                         ExportNames& names, const std::filesystem::path& exports_dir,
                                         const std::string& id, std::optional<std::uint64_t> target_bytes,
                                         std::optional<std::string> dest);

void register_library_export(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app);

}  // namespace zavo::commands
