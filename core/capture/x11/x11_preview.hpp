// Display previews on X11: small pictures of one display, cheap when the
// screen has not changed.
//
// The fast route keeps, per display id, a screen entry: a connection of its
// own, a shared-memory (MIT-SHM) image of the display's rectangle of the
// root window and a Damage object on the root window. A preview reads the
// screen again only when damage touched the display since the last read
// (the first preview always reads); an unchanged screen gives the picture
// kept from the last time. The picture is the first 2 × 2 halving of the
// screen that is no wider than the width asked for (at least 16), or the
// smallest one.
//
// The slow route reads the display with XGetImage and scales it by area
// averaging to the asked width (at most 1920 and the display's own). It is
// taken when ZAVO_FORCE_CAPTURE is "gdigrab" (any case), when the fast route
// fails (no MIT-SHM or Damage, a display whose size changed, a failed read:
// the entry is dropped and made anew next time), and when the fast picture
// looks black. Only its failures reach the caller: Invalid "Could not take a
// preview of \"{}\" ({})." with the display's name and the reason.
//
// The display list a preview chooses from is kept too, per X server, on a
// connection of its own that hears every change of the screen's
// configuration (RandR notices, the root's ConfigureNotify); any change, or
// a connection that died, makes it listed again. Each use makes one round
// trip on that connection, so a change the server made before the call is
// always seen.
//
// The table of entries has one mutex, held for a whole fast preview.
// "preview-reaper", started with the first preview that takes the fast
// route (or with a kept list), drops entries and lists unused for 30 s, looking every 10 s on the cache's
// clock. The program's cache lives until the process ends; a cache made by
// a test ends its reaper when it goes (its clock must then let sleeps
// return).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/audio/pace_clock.hpp"
#include "core/base/error.hpp"
#include "core/capture/display.hpp"
#include "core/capture/preview_frame.hpp"

namespace zavo::x11 {

// "Could not take a preview of \"{name}\" ({reason})."
CoreError preview_failure(const Display& display, std::string_view reason);

// The slow route alone.
Result<PreviewFrame> slow_preview(const std::string& display_name, const Display& display, std::uint32_t max_width);

class PreviewCache {
 public:
  explicit PreviewCache(std::shared_ptr<audio::PaceClock> clock);
  ~PreviewCache();
  PreviewCache(const PreviewCache&) = delete;
  PreviewCache& operator=(const PreviewCache&) = delete;

  // The cache of the program, on the steady clock; never destroyed.
  static std::shared_ptr<PreviewCache> program_cache();

  // The displays of `display_name` as list_x11_displays gives them, from a
  // list kept while the screen's configuration does not change (see
  // above); listed afresh when ZAVO_FORCE_CAPTURE is "gdigrab".
  Result<std::vector<Display>> displays(const std::string& display_name);

  // A picture of `display` on the X display `display_name`, by the rules above.
  Result<PreviewFrame> preview(const std::string& display_name, const Display& display, std::uint32_t max_width);

  // One pass of the reaper at the clock's present time.
  void reap();

  // For tests and benchmarks: the entries kept, whether the reaper runs,
  // and how many times the fast route read the screen.
  std::size_t entry_count() const;
  bool reaper_running() const;
  std::uint64_t screen_reads() const;
  // How many times a kept display list was made.
  std::uint64_t display_listings() const;

 private:
  struct Entry;
  struct DisplayList;
  struct Shared;
  // The fast route's picture and whether it looks black.
  Result<std::pair<PreviewFrame, bool>> fast_preview(const std::string& display_name, const Display& display,
                                                     std::uint32_t max_width);
  void start_reaper();

  std::shared_ptr<Shared> shared_;
  std::thread reaper_;
};

}  // namespace zavo::x11
