/*
 * Makes small preview pictures of X displays and keeps their display lists, with a background
 * thread dropping whatever has been idle too long. PreviewCache::preview first asks fast_preview,
 * which keeps a connection, a shared-memory image and a Damage object per display, reads the
 * screen again only after damage, and halves the pixels down to the wanted level. A failure there,
 * or a picture that looks black, sends the call to slow_preview, which opens its own connection
 * and averages a single XGetImage. PreviewCache::displays hands out a kept list until a notice
 * from the server empties it. One mutex in Shared guards both tables and is held through the X
 * calls made on kept connections; slow_preview runs outside it.
 */
#include "core/capture/x11/x11_preview.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/base/thread_name.hpp"
#include "core/capture/ffmpeg_capture.hpp"
#include "core/capture/preview_rules.hpp"
#include "core/capture/x11/x11_displays.hpp"
#include "core/capture/x11/x_connection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace zavo::x11 {

namespace {

// The byte of a 32-bit pixel that holds the 8-bit channel `mask`; none when
// the channel is not one whole byte.
std::optional<std::uint8_t> channel_byte(unsigned long mask, int byte_order) {
  if (mask == 0) return std::nullopt;
  const int shift = std::countr_zero(mask);
  // Only eight set bits starting on a byte boundary pass: 0xff0000 gives shift 16 and 0xff, while
  // the 5-bit mask 0xf800 gives shift 11 and is turned down. Zero is handled above because
  // shifting by the full width of the type is undefined.
  if (shift % 8 != 0 || (mask >> shift) != 0xff || shift > 24) return std::nullopt;
  // The shift counts from the least significant byte, but the caller needs the position in memory.
  // Mask 0xff0000 is byte 2 when the least significant byte comes first, and byte 3 - 2 = 1
  // otherwise.
  const int lsb_byte = shift / 8;
  return static_cast<std::uint8_t>(byte_order == LSBFirst ? lsb_byte : 3 - lsb_byte);
}

// The channel bytes of a 32-bit image with 8-bit channels; none for other layouts.
std::optional<ChannelBytes> image_channels(const XImage& image) {
  if (image.bits_per_pixel != 32) return std::nullopt;
  auto red = channel_byte(image.red_mask, image.byte_order);
  auto green = channel_byte(image.green_mask, image.byte_order);
  auto blue = channel_byte(image.blue_mask, image.byte_order);
  if (!red || !green || !blue) return std::nullopt;
  return ChannelBytes{*red, *green, *blue};
}

// A picture of any other layout as 4-byte pixels with red in byte 2, green
// in 1, blue in 0, read pixel by pixel.
std::vector<std::uint8_t> convert_generic(XImage& image) {
  const auto w = static_cast<std::uint32_t>(image.width);
  const auto h = static_cast<std::uint32_t>(image.height);
  std::vector<std::uint8_t> out(std::size_t{w} * h * 4, 0);
  // Stretches a channel to 0..255 by its own maximum. With mask 0xf800 top is 31, so 31 becomes
  // 255 and 16 becomes 16 * 255 / 31 = 131. A zero mask has to leave early, since top would be the
  // divisor.
  auto scale = [](unsigned long pixel, unsigned long mask) -> std::uint8_t {
    if (mask == 0) return 0;
    const int shift = std::countr_zero(mask);
    const unsigned long top = mask >> shift;
    return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / top);
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // XGetPixel deals with the image's depth, padding and byte order, so the value can be tested
      // against the masks directly.
      const unsigned long pixel = XGetPixel(&image, static_cast<int>(x), static_cast<int>(y));
      std::uint8_t* p = &out[(std::size_t{y} * w + x) * 4];
      p[0] = scale(pixel, image.blue_mask);
      p[1] = scale(pixel, image.green_mask);
      p[2] = scale(pixel, image.red_mask);
    }
  }
  return out;
}

// Compares the rectangle only, because that is what Entry::make sizes the shared image by; a new
// name or primary mark does not make an entry unusable.
bool same_place(const Display& a, const Display& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

}  // namespace

CoreError preview_failure(const Display& display, std::string_view reason) {
  return CoreError::invalid(fmt::format("Could not take a preview of \"{}\" ({}).", display.name, reason));
}

// Keeps nothing between calls and needs neither shared memory nor Damage, so it can serve displays
// that Entry::make turns down, such as one partly off the screen or one whose pixels are not
// 32-bit.
Result<PreviewFrame> slow_preview(const std::string& display_name, const Display& display, std::uint32_t max_width) {
  const PreviewSize size = slow_preview_size(display.width, display.height, max_width);
  auto connection = XConnection::open(display_name);
  if (!connection) return fail(preview_failure(display, "the X display could not be opened"));
  ::Display* dpy = connection->get();
  const ::Window root = DefaultRootWindow(dpy);
  constexpr std::string_view kUnreadable = "the screen could not be read; it may be locked or showing protected content";
  XWindowAttributes root_attributes{};
  if (XGetWindowAttributes(dpy, root, &root_attributes) == 0) return fail(preview_failure(display, kUnreadable));
  // Only the part of the display that lies on the screen can be read.
  const std::int64_t left = std::max<std::int64_t>(display.x, 0);
  const std::int64_t top = std::max<std::int64_t>(display.y, 0);
  // The sums are made in 64 bits so that offset plus width cannot wrap, and a zero width counts as
  // one pixel. A display at x 1800 that is 1920 wide, on a root 2560 wide, gives right = 2560, so
  // 760 columns are read.
  const std::int64_t right = std::min<std::int64_t>(std::int64_t{display.x} + std::max<std::uint32_t>(display.width, 1),
                                                    root_attributes.width);
  const std::int64_t bottom = std::min<std::int64_t>(
      std::int64_t{display.y} + std::max<std::uint32_t>(display.height, 1), root_attributes.height);
  // Has to come before the read: the differences are cast to unsigned there, and a negative one
  // would become a huge size.
  if (right <= left || bottom <= top) return fail(preview_failure(display, kUnreadable));
  connection->take_error();
  XImage* image = XGetImage(dpy, root, static_cast<int>(left), static_cast<int>(top),
                            static_cast<unsigned>(right - left), static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
  if (image == nullptr) return fail(preview_failure(display, kUnreadable));
  // Frees the image on every way out. The source view points into its data, so the image has to
  // live until rgb_frame has made the result.
  struct Free {
    XImage* image;
    ~Free() { XDestroyImage(image); }
  } free_image{image};

  std::vector<std::uint8_t> generic;
  PixelView source{reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::uint32_t>(image->width),
                   static_cast<std::uint32_t>(image->height), static_cast<std::size_t>(image->bytes_per_line)};
  ChannelBytes channels;
  if (auto found = image_channels(*image)) {
    channels = *found;
  } else {
    // The channels variable keeps its default on this branch, so the default ChannelBytes must
    // match the order convert_generic writes: red 2, green 1, blue 0.
    generic = convert_generic(*image);
    // The buffer is declared outside this block so that the view stays valid below. Converted rows
    // carry no padding, hence a stride of exactly width * 4.
    source = PixelView{generic.data(), source.width, source.height, std::size_t{source.width} * 4};
  }
  std::vector<std::uint8_t> scaled;
  return rgb_frame(area_average(source, size.width, size.height, scaled), channels);
}

// One kept screen: everything lives on the entry's own connection and is
// used only under the table's mutex.
struct PreviewCache::Entry {
  std::optional<XConnection> connection;
  // The display as it was when the entry was made; fast_preview compares later requests with its
  // rectangle.
  Display display;
  XShmSegmentInfo segment{};
  XImage* image = nullptr;
  bool attached = false;
  Damage damage = None;
  XserverRegion region = None;
  ChannelBytes channels;
  std::uint32_t mip_levels = 1;
  // False until the first successful read. Until then the segment holds no picture, so
  // fast_preview reads the screen whatever the damage says.
  bool has_frame = false;
  // The last picture made, with its level and whether it looks black.
  struct Cached {
    std::uint32_t level = 0;
    PreviewFrame picture;
    bool black = false;
  };
  std::optional<Cached> cached;
  // Two buffers are enough for any number of halvings, because each step reads only what the step
  // before it wrote.
  std::vector<std::uint8_t> halvings[2];
  audio::PaceClock::time_point last_used{};

  // Zero is a valid segment id, so a zeroed segment would make the destructor remove shared memory
  // that is not this entry's. -1 stands for nothing to remove.
  Entry() { segment.shmid = -1; }
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;
  ~Entry() {
    // make opens the connection before it creates anything else, so without one there is nothing
    // to release.
    if (!connection) return;
    ::Display* dpy = connection->get();
    if (region != None) XFixesDestroyRegion(dpy, region);
    if (damage != None) XDamageDestroy(dpy, damage);
    if (attached) XShmDetach(dpy, &segment);
    if (image != nullptr) {
      image->data = nullptr;  // the segment's memory, not Xlib's
      XDestroyImage(image);
    }
    // Waits until the server has handled the detach before this side lets go of the memory.
    XSync(dpy, False);
    // shmat reports failure as -1 and not as null, so both values mean that nothing is mapped.
    if (segment.shmaddr != nullptr && segment.shmaddr != reinterpret_cast<char*>(-1)) shmdt(segment.shmaddr);
    if (segment.shmid >= 0) shmctl(segment.shmid, IPC_RMID, nullptr);
  }

  // The entry of `display` on `display_name`, or why the fast route cannot serve it.
  static std::expected<std::unique_ptr<Entry>, std::string> make(const std::string& display_name,
                                                                 const Display& display) {
    // The entry is filled step by step, and an early return leaves the half-built one to the
    // destructor, which checks each resource before releasing it. A new resource needs the same
    // kind of check there.
    auto entry = std::make_unique<Entry>();
    auto connection = XConnection::open(display_name);
    if (!connection) return std::unexpected(connection.error());
    entry->connection.emplace(std::move(*connection));
    entry->display = display;
    ::Display* dpy = entry->connection->get();
    const ::Window root = DefaultRootWindow(dpy);
    if (XShmQueryExtension(dpy) == False) return std::unexpected(std::string("the X server offers no MIT-SHM"));
    int event_base = 0;
    int error_base = 0;
    if (XDamageQueryExtension(dpy, &event_base, &error_base) == False ||
        XFixesQueryExtension(dpy, &event_base, &error_base) == False) {
      return std::unexpected(std::string("the X server offers no Damage"));
    }
    int major = 0;
    int minor = 0;
    // Both extensions expect the client to state its version before it uses their other requests.
    // The numbers that come back are not needed.
    XDamageQueryVersion(dpy, &major, &minor);
    XFixesQueryVersion(dpy, &major, &minor);
    XWindowAttributes root_attributes{};
    if (XGetWindowAttributes(dpy, root, &root_attributes) == 0)
      return std::unexpected(std::string("the root window cannot be read"));
    // The shared read copies the full size of the display, and X refuses a rectangle that leaves
    // the window, so nothing is clipped here. On a root 3840 wide, x 1920 plus width 1920 just
    // fits; x 1921 does not.
    if (display.width == 0 || display.height == 0 || display.x < 0 || display.y < 0 ||
        std::int64_t{display.x} + display.width > root_attributes.width ||
        std::int64_t{display.y} + display.height > root_attributes.height) {
      return std::unexpected(std::string("the display lies outside the screen"));
    }
    // Only the image header is made here, with no pixel memory. Its bytes_per_line is needed first
    // to size the segment: 1920 x 1080 at 32 bits without padding gives 7680 * 1080 = 8294400
    // bytes.
    entry->image = XShmCreateImage(dpy, root_attributes.visual, static_cast<unsigned>(root_attributes.depth), ZPixmap,
                                   nullptr, &entry->segment, display.width, display.height);
    if (entry->image == nullptr) return std::unexpected(std::string("no shared-memory image"));
    auto channels = image_channels(*entry->image);
    if (!channels) return std::unexpected(std::string("the screen's pixels are not 32-bit"));
    entry->channels = *channels;
    const std::size_t bytes = static_cast<std::size_t>(entry->image->bytes_per_line) * entry->image->height;
    entry->segment.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (entry->segment.shmid < 0) return std::unexpected(std::string("no shared memory"));
    entry->segment.shmaddr = static_cast<char*>(shmat(entry->segment.shmid, nullptr, 0));
    if (entry->segment.shmaddr == reinterpret_cast<char*>(-1)) return std::unexpected(std::string("no shared memory"));
    entry->image->data = entry->segment.shmaddr;
    entry->segment.readOnly = False;
    // Clears an error left by an earlier request, so that the check after the sync speaks only for
    // the attach.
    entry->connection->take_error();
    if (XShmAttach(dpy, &entry->segment) == False) return std::unexpected(std::string("MIT-SHM attach failed"));
    // XShmAttach just queues the request. A refusal, for instance from a server on another
    // machine, shows up only after this round trip.
    XSync(dpy, False);
    if (entry->connection->take_error()) return std::unexpected(std::string("MIT-SHM attach failed"));
    entry->attached = true;
    // Gone once both sides let go of it, also when the program ends abruptly.
    shmctl(entry->segment.shmid, IPC_RMID, nullptr);
    // Tells the destructor that removal has already been asked for. The mapping stays usable until
    // both sides detach, but the id must not be removed a second time.
    entry->segment.shmid = -1;
    // With this report level the server sends an event when the damage goes from empty to
    // non-empty, not one per drawing. The events are thrown away in damaged(), which asks for the
    // region itself.
    entry->damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
    entry->region = XFixesCreateRegion(dpy, nullptr, 0);
    XSync(dpy, False);
    if (entry->connection->take_error()) return std::unexpected(std::string("no Damage on the root window"));
    entry->mip_levels = preview_mip_levels(display.width, display.height);
    return entry;
  }

  // Whether damage touched the display since the last call (and forgets it).
  std::expected<bool, std::string> damaged() {
    ::Display* dpy = connection->get();
    // Empties the event queue, which would otherwise grow for as long as the entry is kept.
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
    }
    // Moves all damage gathered so far into region and empties the damage object in one request,
    // so drawing that comes later counts for the next call.
    XDamageSubtract(dpy, damage, None, region);
    int count = 0;
    XRectangle* rects = XFixesFetchRegion(dpy, region, &count);
    if (connection->take_error()) {
      if (rects != nullptr) XFree(rects);
      return std::unexpected(std::string("the damage could not be read"));
    }
    bool touched = false;
    for (int i = 0; i < count && rects != nullptr; ++i) {
      const XRectangle& r = rects[i];
      // Both ranges are half-open, so touching edges do not count. For a display at x 1920, a
      // rectangle at x 1900 with width 20 ends at 1920 and misses it; with width 21 it touches.
      touched = touched || (r.x < display.x + static_cast<std::int64_t>(display.width) && display.x < r.x + r.width &&
                            r.y < display.y + static_cast<std::int64_t>(display.height) && display.y < r.y + r.height);
    }
    if (rects != nullptr) XFree(rects);
    return touched;
  }

  // Overwrites the whole shared image with the display's current pixels. On false the image's
  // content must not be used; fast_preview then drops the entry.
  bool read_screen() {
    ::Display* dpy = connection->get();
    connection->take_error();
    const bool ok = XShmGetImage(dpy, DefaultRootWindow(dpy), image, display.x, display.y, AllPlanes) != False;
    return ok && !connection->take_error();
  }

  // The picture of `level` into `picture`. The halvings and the picture
  // reuse the entry's buffers: a fresh buffer of this size on every changed
  // screen costs its pages anew (the allocator gives such blocks back to the
  // system), which is slower than the halving itself.
  void level_picture(std::uint32_t level, PreviewFrame& picture) {
    // The view starts on the shared image and moves to the buffer written last. Level 3 halves
    // into halvings[0], then halvings[1], and halve_to_rgb does the third. The loop tests i + 1 <
    // level because level - 1 would wrap at level 0.
    PixelView view{reinterpret_cast<const std::uint8_t*>(image->data), static_cast<std::uint32_t>(image->width),
                   static_cast<std::uint32_t>(image->height), static_cast<std::size_t>(image->bytes_per_line)};
    // The last halving writes the RGB picture itself.
    for (std::uint32_t i = 0; i + 1 < level; ++i) view = halve_pixels(view, halvings[i % 2]);
    if (level == 0) {
      picture = rgb_frame(view, channels);
    } else {
      halve_to_rgb(view, channels, picture);
    }
    // X shows every output upright: the turn is always "none" (rotate_preview
    // with 1 leaves the picture as it is).
  }
};

// The display list of one X server, kept on a connection of its own that
// hears every change of the screen's configuration: RandR's screen, CRTC,
// output and output property notices, and the root's ConfigureNotify (which
// is all the server sends when a monitor is added or deleted). The list is
// made again after any of them.
struct PreviewCache::DisplayList {
  XConnection connection;
  // Empty means the displays must be listed again; the connection can still be good.
  std::optional<std::vector<Display>> displays;
  audio::PaceClock::time_point last_used{};

  explicit DisplayList(XConnection kept) : connection(std::move(kept)) {}

  static std::expected<std::unique_ptr<DisplayList>, CoreError> make(const std::string& display_name) {
    auto connection = XConnection::open(display_name);
    if (!connection) return std::unexpected(CoreError::invalid(fmt::format("Could not enumerate displays: {}", connection.error())));
    auto list = std::make_unique<DisplayList>(std::move(*connection));
    ::Display* dpy = list->connection.get();
    int event_base = 0;
    int error_base = 0;
    // Notices are selected before the first listing, so a change during or after it leaves an
    // event for still_holds to find. Without RandR this still succeeds, and list_x11_displays_on
    // then reports what is lacking.
    if (XRRQueryExtension(dpy, &event_base, &error_base)) {
      XRRSelectInput(dpy, DefaultRootWindow(dpy),
                     RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                         RROutputPropertyNotifyMask);
    }
    XSelectInput(dpy, DefaultRootWindow(dpy), StructureNotifyMask);
    XSync(dpy, False);
    return list;
  }

  // Whether the kept list still holds: the connection is alive and no
  // notice came. The round trip makes sure that every change the server made
  // before this call has been heard; a change seen drops the list.
  bool still_holds() {
    ::Display* dpy = connection.get();
    ::Window root_back = None;
    int x = 0, y = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    if (XGetGeometry(dpy, DefaultRootWindow(dpy), &root_back, &x, &y, &width, &height, &border, &depth) == 0)
      return false;
    bool changed = false;
    while (XPending(dpy) > 0) {
      XEvent event;
      XNextEvent(dpy, &event);
      changed = true;
    }
    // A change is not a failure: the caller keeps the connection and only lists again. False is
    // kept for a connection that no longer answers.
    if (changed) displays.reset();
    return true;
  }
};

// Held by shared_ptr from both the cache and the reaper thread, so the thread never needs the
// PreviewCache object. The mutex guards the maps and reaper_started; the atomics are read without
// it.
struct PreviewCache::Shared {
  std::shared_ptr<audio::PaceClock> clock;
  mutable std::mutex mutex;
  // Keyed by display name and display id, so a display that moves or changes size keeps its key
  // and is caught by same_place.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<Entry>> entries;
  std::map<std::string, std::unique_ptr<DisplayList>> lists;
  std::atomic<std::uint64_t> listings{0};
  bool reaper_started = false;
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> reads{0};

  // Erasing an item runs its destructor and closes its connection. The mutex keeps that from
  // happening while a preview or a listing is using it.
  void reap() {
    std::lock_guard lock(mutex);
    const auto now = clock->now();
    std::erase_if(entries, [&](const auto& item) { return preview_entry_idle(item.second->last_used, now); });
    std::erase_if(lists, [&](const auto& item) { return preview_entry_idle(item.second->last_used, now); });
  }
};

PreviewCache::PreviewCache(std::shared_ptr<audio::PaceClock> clock) : shared_(std::make_shared<Shared>()) {
  shared_->clock = std::move(clock);
}

PreviewCache::~PreviewCache() {
  // Must be set before the join, or the reaper would never leave its loop. A sleep in progress is
  // not interrupted, so the join can wait for the rest of it.
  shared_->stopping.store(true);
  if (reaper_.joinable()) reaper_.join();
}

// The static is initialised once even when several threads arrive together, and callers get a copy
// of the pointer to the same cache.
std::shared_ptr<PreviewCache> PreviewCache::program_cache() {
  // Never destroyed: its reaper sleeps on the real clock until the process ends.
  static auto* cache = new std::shared_ptr<PreviewCache>(std::make_shared<PreviewCache>(audio::steady_pace_clock()));
  return *cache;
}

void PreviewCache::start_reaper() {
  // Called with the table's mutex held.
  if (shared_->reaper_started) return;
  shared_->reaper_started = true;
  // The thread owns a copy of the shared pointer instead of using this. It starts on the first
  // call that uses the tables, so a cache that is only used while gdi_forced() holds has no
  // thread.
  reaper_ = std::thread([shared = shared_] {
    name_this_thread("preview-reaper");
    while (!shared->stopping.load()) {
      shared->clock->sleep_for(kPreviewReaperPeriod);
      // Checked again because stopping may have been set during the sleep.
      if (shared->stopping.load()) break;
      shared->reap();
    }
  });
}

void PreviewCache::reap() { shared_->reap(); }

std::size_t PreviewCache::entry_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->entries.size();
}

bool PreviewCache::reaper_running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reaper_started;
}

std::uint64_t PreviewCache::screen_reads() const { return shared_->reads.load(); }

std::uint64_t PreviewCache::display_listings() const { return shared_->listings.load(); }

Result<std::vector<Display>> PreviewCache::displays(const std::string& display_name) {
  // Goes past the cache entirely: no lock, no kept connection and no count in listings.
  if (gdi_forced()) return list_x11_displays(display_name);
  std::lock_guard lock(shared_->mutex);
  start_reaper();
  auto found = shared_->lists.find(display_name);
  if (found != shared_->lists.end() && !found->second->still_holds()) {
    shared_->lists.erase(found);  // the server went away: try a new connection
    found = shared_->lists.end();
  }
  if (found == shared_->lists.end()) {
    auto made = DisplayList::make(display_name);
    if (!made) return fail(made.error());
    found = shared_->lists.emplace(display_name, std::move(*made)).first;
  }
  DisplayList& list = *found->second;
  list.last_used = shared_->clock->now();
  if (!list.displays) {
    // Counted before the attempt, so failed listings are included.
    shared_->listings.fetch_add(1);
    auto listed = list_x11_displays_on(list.connection.get());
    // The list stays empty while the connection is kept, so the next call tries the listing again.
    if (!listed) return listed;
    list.displays = std::move(*listed);
  }
  return *list.displays;
}

Result<std::pair<PreviewFrame, bool>> PreviewCache::fast_preview(const std::string& display_name,
                                                                 const Display& display, std::uint32_t max_width) {
  // Held for the whole call, including the screen read, so previews of different displays wait for
  // one another.
  std::lock_guard lock(shared_->mutex);
  start_reaper();
  const auto key = std::make_pair(display_name, display.id);
  auto found = shared_->entries.find(key);
  if (found == shared_->entries.end()) {
    auto made = Entry::make(display_name, display);
    if (!made) return fail(CoreError::invalid(made.error()));
    found = shared_->entries.insert_or_assign(key, std::move(*made)).first;
  }
  Entry& entry = *found->second;
  // Gathers the ways a kept entry can fail into one result, so that a single place below drops the
  // entry for all of them.
  auto picture = [&]() -> std::expected<std::pair<PreviewFrame, bool>, std::string> {
    // The image and segment have the old size. This request falls back to slow_preview, and the
    // next one builds an entry for the new rectangle.
    if (!same_place(entry.display, display)) return std::unexpected(std::string("the display changed its size"));
    entry.last_used = shared_->clock->now();
    const std::uint32_t level = preview_mip_level(preview_visible_width(display.width, display.height, 1), max_width,
                                                  entry.mip_levels);
    // The damage is taken before the screen is read. Drawing between the two steps is reported
    // next time and costs at most one extra read; in the other order it would be forgotten and the
    // picture would stay stale.
    auto damaged = entry.damaged();
    if (!damaged) return std::unexpected(damaged.error());
    bool fresh = false;
    if (!entry.has_frame || *damaged) {
      shared_->reads.fetch_add(1);
      if (!entry.read_screen()) return std::unexpected(std::string("the screen could not be read"));
      entry.has_frame = true;
      fresh = true;
    }
    if (!entry.cached) entry.cached.emplace();
    // Another level without damage is made from the pixels still in the shared image, with no new
    // screen read. Requests with different max_width values that lead to the same level share one
    // picture.
    if (fresh || entry.cached->level != level || entry.cached->picture.pixels.empty()) {
      entry.level_picture(level, entry.cached->picture);
      entry.cached->level = level;
      entry.cached->black = looks_black(entry.cached->picture.pixels);
    }
    // Returns a copy, so the entry keeps its buffer for level_picture to reuse.
    return std::make_pair(entry.cached->picture, entry.cached->black);
  }();
  if (!picture) {
    // The damage may already have been taken without a picture to show for it, so the entry cannot
    // be kept. The entry reference is dangling from here on.
    shared_->entries.erase(found);
    return fail(CoreError::invalid(picture.error()));
  }
  return std::move(*picture);
}

Result<PreviewFrame> PreviewCache::preview(const std::string& display_name, const Display& display,
                                           std::uint32_t max_width) {
  if (gdi_forced()) return slow_preview(display_name, display, max_width);
  auto fast = fast_preview(display_name, display, max_width);
  // The reason of the fast route is dropped; if the slow one fails too, the caller sees only the
  // slow one's error.
  if (!fast) return slow_preview(display_name, display, max_width);
  if (fast->second) {  // looks black
    auto slow = slow_preview(display_name, display, max_width);
    // A black picture from the fast route is replaced only by a slow one that shows something. If
    // the slow route fails or is black as well, the fast picture is returned and no error is
    // reported.
    if (slow && !looks_black(slow->pixels)) return slow;
  }
  return std::move(fast->first);
}

}  // namespace zavo::x11
