#include "core/capture/wayland/wayland_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/log.hpp"
#include "core/capture/preview_rules.hpp"
#include "core/capture/wayland/compositor_outputs.hpp"
#include "core/capture/wayland/display_match.hpp"
#include "core/capture/wayland/pipewire_stream.hpp"
#include "core/capture/wayland/portal_session.hpp"
#include "core/capture/wayland/screen_feed.hpp"
#include "core/capture/wayland/screen_grant.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/platform/folders.hpp"
#include "core/platform/system.hpp"

namespace zavo::wayland {
namespace {

// How long a new stream may take to agree on its format, looked at in steps.
constexpr std::chrono::seconds kShapeWait{5};
constexpr std::chrono::milliseconds kShapeStep{50};

}  // namespace

// One shared display: its stream, and the size its current feed was made for.
struct SharedScreen {
  Display display;
  std::shared_ptr<ScreenStream> stream;
  std::optional<StreamShape> fed;
};

struct WaylandCapture::Share {
  ScreenCastProbe probe;

  // The share under way: what interrupt_screen_share cancels once the start
  // it is for has been called off.
  struct Call {
    std::shared_ptr<ShareCancel> cancel;
    std::function<bool()> called_off;
  };
  std::mutex call_mutex;
  std::optional<Call> call;

  // The user was told that the desktop's choice cannot be kept.
  std::atomic<bool> unkept_told{false};

  // The sharing a capture reads. Held only for short looks and swaps,
  // never while the desktop is asked: a preview never waits for a dialog.
  std::mutex mutex;
  std::shared_ptr<PortalSession> session;
  std::shared_ptr<PipeWireRemote> remote;
  std::vector<SharedScreen> screens;

  // Under `mutex`: the sharing ends and everything of it goes.
  void clear_locked() {
    screens.clear();
    remote.reset();
    if (session) session->close();
    session.reset();
  }

  // Under `mutex`.
  SharedScreen* screen_of(const std::string& id) {
    for (SharedScreen& s : screens)
      if (s.display.id == id && s.stream && s.stream->shape()) return &s;
    return nullptr;
  }
};

namespace {

// One share_screens call, listed as the share under way while it lasts.
class ShareCall {
 public:
  ShareCall(WaylandCapture::Share& share, const ScreenShareRequest& request)
      : share_(share), request_(request), cancel_(std::make_shared<ShareCancel>()) {
    std::lock_guard lock(share_.call_mutex);
    share_.call = WaylandCapture::Share::Call{.cancel = cancel_, .called_off = request.called_off};
  }
  ~ShareCall() {
    std::lock_guard lock(share_.call_mutex);
    share_.call.reset();
  }
  ShareCall(const ShareCall&) = delete;
  ShareCall& operator=(const ShareCall&) = delete;

  // The start was called off (and maybe a step already woken for it).
  bool off() const { return cancel_->cancelled() || (request_.called_off && request_.called_off()); }
  const std::shared_ptr<ShareCancel>& cancel() const { return cancel_; }

 private:
  WaylandCapture::Share& share_;
  const ScreenShareRequest& request_;
  std::shared_ptr<ShareCancel> cancel_;
};

bool among(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

namespace {

// The display watch of a shared capture: the X server's layout notices
// (XWayland's RandR) and the sharing's own events, looked at every step.
class SharedWatch final : public DisplayWatch {
 public:
  SharedWatch(std::unique_ptr<DisplayWatch> x11, std::weak_ptr<WaylandCapture::Share> share)
      : x11_(std::move(x11)), share_(std::move(share)) {}

  Heard wait(std::chrono::milliseconds limit) override {
    constexpr std::chrono::milliseconds kStep{50};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (std::optional<Heard> heard = look()) return *heard;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Heard::Nothing;
      const auto step = std::min<std::chrono::milliseconds>(
          kStep, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
      if (x11_) {
        const Heard heard = x11_->wait(step);
        if (heard == Heard::Change) return heard;
        if (heard == Heard::Gone) x11_.reset();  // the sharing is still heard
      } else {
        std::this_thread::sleep_for(step);
      }
    }
  }

  std::string heard_text() const override { return text_; }

 private:
  std::optional<Heard> look() {
    std::shared_ptr<WaylandCapture::Share> share = share_.lock();
    if (!share) return Heard::Gone;
    std::lock_guard lock(share->mutex);
    if (!share->session) return std::nullopt;  // ended by us: the capture is stopping
    if (share->session->ended() && !share->session->closed_by_us()) return Heard::ShareEnded;
    for (const SharedScreen& s : share->screens) {
      if (!s.fed) continue;
      if (s.stream->finished()) {
        if (std::optional<std::string> failure = s.stream->failure()) {
          text_ = *failure;
          return Heard::StreamFailed;
        }
        return Heard::ShareEnded;
      }
      if (std::optional<StreamShape> now = s.stream->shape())
        if (std::optional<std::string> notice = stream_resize_notice(s.display.name, *s.fed, *now)) {
          text_ = std::move(*notice);
          return Heard::StreamResized;
        }
    }
    if (share->remote && share->remote->broken()) return Heard::ShareEnded;
    return std::nullopt;
  }

  std::unique_ptr<DisplayWatch> x11_;
  std::weak_ptr<WaylandCapture::Share> share_;
  std::string text_;
};

}  // namespace

WaylandCapture::WaylandCapture(std::shared_ptr<x11::X11Capture> x11, std::filesystem::path grant_file)
    : x11_(std::move(x11)), grant_file_(std::move(grant_file)), share_(std::make_shared<Share>()) {}

WaylandCapture::~WaylandCapture() { end_screen_share(); }

bool WaylandCapture::shares_screens() const { return share_->probe.offers_monitors(); }

void WaylandCapture::tell_unkept(const ScreenShareRequest& request, const std::string& why) const {
  log::warn("zavo_lib", "the screen-share grant cannot be kept: {}", why);
  if (!request.on_notice || share_->unkept_told.exchange(true)) return;
  request.on_notice(fmt::format(
      "Zavo cannot keep the desktop's screen-sharing choice ({}), so the desktop asks again at every capture.", why));
}

Result<std::vector<std::string>> WaylandCapture::share_screens(const ScreenShareRequest& request) const {
  if (!shares_screens()) return CaptureBackend::share_screens(request);
  Share& share = *share_;
  ShareCall call(share, request);
  if (call.off()) return fail(CoreError::cancelled());
  std::vector<std::string> wanted;
  for (const Display& d : request.displays) wanted.push_back(d.id);

  {
    std::lock_guard lock(share.mutex);
    // A sharing still open that covers the displays serves again.
    if (share.session && !share.session->ended()) {
      const bool covered = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& id) {
        const SharedScreen* s = share.screen_of(id);
        return s != nullptr && !s->stream->finished();
      });
      if (covered) {
        std::vector<std::string> ids;
        for (SharedScreen& s : share.screens) {
          s.fed.reset();
          if (!s.stream->finished()) ids.push_back(s.display.id);
        }
        return ids;
      }
    }
    share.clear_locked();
  }

  // A folder where the grant's file belongs: asked without a grant, which
  // could not be kept and would only add one more to the desktop's store.
  std::error_code ec;
  const bool keepable = !std::filesystem::is_directory(grant_file_, ec);
  if (!keepable) tell_unkept(request, fmt::format("{} is a folder", grant_file_.string()));
  const std::optional<ScreenGrant> grant = keepable ? read_grant(grant_file_) : std::nullopt;
  const std::optional<std::string> token = token_for(grant, wanted);
  if (call.off()) return fail(CoreError::cancelled());
  Result<std::unique_ptr<PortalSession>> opened = PortalSession::open(call.cancel());
  if (!opened) return fail(call.off() ? CoreError::cancelled() : std::move(opened).error());
  const std::shared_ptr<PortalSession> session(std::move(*opened));
  Result<PortalStarted> started = session->start(
      SourceRequest{.multiple = wanted.size() > 1, .restore_token = token, .persist = keepable}, request.on_dialog);
  // Called off while the desktop answered: nothing of the answer is kept.
  if (!started || call.off()) {
    session->close();
    if (call.off()) return fail(CoreError::cancelled());
    return fail(std::move(started).error());
  }

  // Which stream shows which display of XWayland's list.
  const std::vector<Display> displays = TRY(this->displays());
  std::vector<StreamPlace> places;
  for (const PortalStream& s : started->streams) places.push_back(s.place.value_or(StreamPlace{}));
  std::vector<std::optional<std::size_t>> matched = match_streams(places, displays);
  if (started->streams.size() == 1 && !started->streams.front().place && request.displays.size() == 1) {
    for (std::size_t d = 0; d < displays.size(); ++d)
      if (displays[d].id == request.displays.front().id) matched[d] = 0;
  }

  if (keepable) {
    std::vector<std::string> granted;
    for (std::size_t d = 0; d < displays.size(); ++d)
      if (matched[d]) granted.push_back(displays[d].id);
    const std::optional<ScreenGrant> kept =
        started->restore_token ? std::optional(ScreenGrant{*started->restore_token, granted}) : std::nullopt;
    if (Result<void> stored = store_grant(grant_file_, kept); !stored) tell_unkept(request, stored.error().fmt());
  }

  // Streams for the displays asked for that are shared; when none of them
  // is, for every shared one (the capture records those instead).
  std::vector<std::size_t> chosen;
  for (std::size_t d = 0; d < displays.size(); ++d)
    if (matched[d] && among(wanted, displays[d].id)) chosen.push_back(d);
  if (chosen.empty())
    for (std::size_t d = 0; d < displays.size(); ++d)
      if (matched[d]) chosen.push_back(d);

  const auto called_off = [&]() -> Result<std::vector<std::string>> {
    session->close();
    return fail(CoreError::cancelled());
  };
  Result<UniqueFd> fd = session->open_pipewire_remote();
  if (!fd) return call.off() ? called_off() : fail(std::move(fd).error());
  std::shared_ptr<PipeWireRemote> remote = TRY(PipeWireRemote::connect(std::move(*fd)));
  std::vector<SharedScreen> screens;
  std::vector<std::string> ids;
  for (std::size_t d : chosen) {
    Result<std::shared_ptr<ScreenStream>> stream =
        remote->open_stream(started->streams[*matched[d]].node, std::max<std::uint32_t>(request.fps, 1));
    if (!stream) {
      session->close();
      return fail(std::move(stream).error());
    }
    // Waited for in short steps, so that a stop need not wait out the limit.
    const auto give_up = std::chrono::steady_clock::now() + kShapeWait;
    bool shaped = false;
    while (!(shaped = (*stream)->wait_shape(kShapeStep).has_value()))
      if (call.off() || (*stream)->finished() || std::chrono::steady_clock::now() >= give_up) break;
    if (call.off()) return called_off();
    if (!shaped) {
      const std::string why = (*stream)->failure().value_or("it agreed on no picture format");
      session->close();
      return fail(CoreError::device(fmt::format("The screen stream of {} did not start: {}", displays[d].name, why)));
    }
    screens.push_back(SharedScreen{.display = displays[d], .stream = std::move(*stream), .fed = std::nullopt});
    ids.push_back(displays[d].id);
  }
  std::lock_guard lock(share.mutex);
  if (call.off()) return called_off();
  share.session = session;
  share.remote = std::move(remote);
  share.screens = std::move(screens);
  return ids;
}

std::vector<std::string> WaylandCapture::remembered_screens() const {
  const std::optional<ScreenGrant> grant = read_grant(grant_file_);
  return grant ? grant->displays : std::vector<std::string>{};
}

void WaylandCapture::interrupt_screen_share() const {
  std::optional<Share::Call> call;
  {
    std::lock_guard lock(share_->call_mutex);
    call = share_->call;
  }
  if (call && (!call->called_off || call->called_off())) call->cancel->cancel();
}

void WaylandCapture::end_screen_share() const {
  std::lock_guard lock(share_->mutex);
  share_->clear_locked();
}

Result<VideoInput> WaylandCapture::display_input(const Display& display, std::uint32_t fps) const {
  {
    std::lock_guard lock(share_->mutex);
    if (!share_->screens.empty()) {
      SharedScreen* s = share_->screen_of(display.id);
      if (s == nullptr) return fail(CoreError::device(fmt::format("The desktop does not share {}.", display.name)));
      const StreamShape shape = *s->stream->shape();
      s->fed = shape;
      return VideoInput{.args = {},
                        .gpu_frames = false,
                        .feed = std::make_shared<ScreenFeed>(s->stream, shape,
                                                             StreamRegion{0, 0, shape.width, shape.height}, fps)};
    }
  }
  return x11_->display_input(display, fps);
}

Result<VideoInput> WaylandCapture::area_input(const AreaTarget& area, std::uint32_t fps) const {
  {
    std::lock_guard lock(share_->mutex);
    if (!share_->screens.empty()) {
      SharedScreen* s = share_->screen_of(area.display.id);
      if (s == nullptr)
        return fail(CoreError::device(fmt::format("The desktop does not share {}.", area.display.name)));
      const StreamShape shape = *s->stream->shape();
      s->fed = shape;
      const StreamRegion region = area_in_stream(area, s->display, shape.width, shape.height);
      return VideoInput{.args = {},
                        .gpu_frames = false,
                        .feed = std::make_shared<ScreenFeed>(s->stream, shape, region, fps)};
    }
  }
  return x11_->area_input(area, fps);
}

Result<PreviewFrame> WaylandCapture::preview(const Display& display, std::uint32_t max_width) const {
  std::optional<ScreenPicture> picture;
  {
    std::lock_guard lock(share_->mutex);
    // An ended stream's last picture is no preview of the screen any more.
    if (SharedScreen* s = share_->screen_of(display.id); s != nullptr && !s->stream->finished())
      picture = s->stream->newest();
  }
  if (picture) {
    const PixelView view{.data = reinterpret_cast<const std::uint8_t*>(picture->pixels),
                         .width = picture->width,
                         .height = picture->height,
                         .stride = picture->stride};
    const PreviewSize size = slow_preview_size(picture->width, picture->height, max_width);
    std::vector<std::uint8_t> scaled;
    const PixelView small = area_average(view, size.width, size.height, scaled);
    const bool rgb_order = picture->layout == StreamPixels::RGBx || picture->layout == StreamPixels::RGBA;
    return rgb_frame(small, rgb_order ? ChannelBytes{.red = 0, .green = 1, .blue = 2} : ChannelBytes{});
  }
  // A session only for a preview would show the desktop's dialog.
  if (shares_screens()) return fail(CoreError::device(std::string(kPreviewLater)));
  return x11_->preview(display, max_width);
}

std::unique_ptr<DisplayWatch> WaylandCapture::watch_displays() const {
  std::unique_ptr<DisplayWatch> x11 = x11_->watch_displays();
  {
    std::lock_guard lock(share_->mutex);
    if (share_->screens.empty()) return x11;
  }
  return std::make_unique<SharedWatch>(std::move(x11), share_);
}

// XWayland's displays, each named as the compositor names its monitor.
Result<std::vector<Display>> WaylandCapture::displays() const { return named_by_this_compositor(TRY(x11_->displays())); }
std::optional<VideoInput> WaylandCapture::display_fallback_input(const Display&, std::uint32_t) const {
  return std::nullopt;
}
std::optional<std::string> WaylandCapture::gdi_reason(const Display&) const { return std::nullopt; }
std::optional<VideoInput> WaylandCapture::area_fallback_input(const AreaTarget&, std::uint32_t) const {
  return std::nullopt;
}
std::string WaylandCapture::name() const { return x11_->name(); }
WindowSizeAnswer WaylandCapture::window_size(WindowHandle window) const { return x11_->window_size(window); }
Result<std::vector<Display>> WaylandCapture::preview_displays() const { return x11_->displays(); }
std::optional<FoundWindow> WaylandCapture::find_window(const WindowQuery& query) const {
  return x11_->find_window(query);
}
std::optional<FoundWindow> WaylandCapture::find_game_window(const TriggerSource& source) const {
  return x11_->find_game_window(source);
}
std::optional<std::uint32_t> WaylandCapture::window_process(WindowHandle window) const {
  return x11_->window_process(window);
}
Result<std::vector<AudioApp>> WaylandCapture::audio_apps() const { return x11_->audio_apps(); }

std::shared_ptr<CaptureBackend> desktop_capture_backend() {
  std::shared_ptr<x11::X11Capture> x11 = x11::X11Capture::from_environment();
  if (!platform::wayland_session()) return x11;
  return std::make_shared<WaylandCapture>(std::move(x11), platform::local_dir() / std::string(kGrantFileName));
}

}  // namespace zavo::wayland
