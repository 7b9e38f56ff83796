#include "core/capture/wayland/wayland_capture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "core/base/log.hpp"
#include "core/base/thread_name.hpp"
#include "core/capture/preview_rules.hpp"
#include "core/capture/wayland/compositor_outputs.hpp"
#include "core/capture/wayland/display_match.hpp"
#include "core/capture/wayland/pipewire_stream.hpp"
#include "core/capture/wayland/portal_session.hpp"
#include "core/capture/wayland/screen_feed.hpp"
#include "core/capture/wayland/screen_grant.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "core/platform/fifo.hpp"
#include "core/platform/folders.hpp"
#include "core/platform/system.hpp"

namespace zavo::wayland {
namespace {

// How long a new stream may take to agree on its format, looked at in steps.
constexpr std::chrono::seconds kShapeWait{5};
constexpr std::chrono::milliseconds kShapeStep{50};
// How long a capture taking over the previews' streams waits for a first
// picture of theirs to start from.
constexpr std::chrono::seconds kFirstPictureWait{2};
// The rate of the streams opened for previews (a capture opens its own).
constexpr std::uint32_t kPreviewFps = 10;

}  // namespace

// One shared display: its stream, and the size its current feed was made for.
struct SharedScreen {
  Display display;
  std::shared_ptr<ScreenStream> stream;
  std::optional<StreamShape> fed;
};

// A display the session shares, and the PipeWire node of its stream.
struct GrantedStream {
  Display display;
  std::uint32_t node = 0;
};

// The shared window of a Wayland program: its session and stream, the
// monitor it is on, and its size when the sharing began.
struct SharedWindow {
  std::shared_ptr<PortalSession> session;
  std::shared_ptr<PipeWireRemote> remote;
  std::shared_ptr<ScreenStream> stream;
  Display display;
  CaptureSize size;

  bool alive() const { return !session->ended() && !stream->finished(); }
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
  std::vector<GrantedStream> granted;  // every display the session shares
  bool pointer_as_metadata = false;
  std::vector<SharedScreen> screens;
  std::optional<SharedWindow> window;

  // Previews before capture, under `mutex`: the sharing was opened for
  // previews (no capture reads it) with `preview_token`; when a preview
  // last came; a capture's share is under way; a preview asked the
  // previews' thread for a sharing; the sharing it opens now (cancelled to
  // end that); a grant that did not open without the dialog; the end.
  bool for_previews = false;
  std::optional<std::string> preview_token;
  std::chrono::steady_clock::time_point last_preview{};
  bool capture_asks = false;
  bool preview_wanted = false;
  std::shared_ptr<ShareCancel> preview_opening;
  std::optional<std::string> unusable_token;
  bool stopping = false;
  std::condition_variable changed;
  std::thread previews;  // started by the first preview that wants a sharing

  // Under `mutex`: the sharing of the screens ends and everything of it
  // goes; a shared window stays (the previews' sharing ends beside it).
  void clear_screens_locked() {
    screens.clear();
    granted.clear();
    remote.reset();
    if (session) session->close();
    session.reset();
    for_previews = false;
    preview_token.reset();
  }
  // Under `mutex`: the sharing ends, a shared window's too.
  void clear_locked() {
    clear_screens_locked();
    if (window) window->session->close();
    window.reset();
  }

  // Under `mutex`.
  SharedScreen* screen_of(const std::string& id) {
    for (SharedScreen& s : screens)
      if (s.display.id == id && s.stream && s.stream->shape()) return &s;
    return nullptr;
  }
};

// One opening of a sharing, for a capture or for previews.
struct WaylandCapture::Opening {
  // Asked for.
  std::vector<std::string> wanted;
  std::optional<std::string> token;
  bool keepable = true;
  bool multiple = false;
  std::optional<std::string> only_display;  // the one display asked for, matched to a lone unplaced stream
  std::shared_ptr<ShareCancel> cancel;
  std::function<bool()> off;
  std::function<void()> on_dialog;
  std::function<void(std::string)> on_notice;
  // Opened.
  std::shared_ptr<PortalSession> session;
  std::shared_ptr<PipeWireRemote> remote;
  std::vector<GrantedStream> granted;
  bool pointer_as_metadata = false;
  std::vector<SharedScreen> screens;
  std::vector<std::string> ids;  // of `screens`
  // The previews' streams of a sharing taken over, kept until the new ones
  // have their first pictures from them.
  std::vector<SharedScreen> earlier;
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

WaylandCapture::WaylandCapture(std::shared_ptr<x11::X11Capture> x11, std::filesystem::path grant_file,
                               WaylandCaptureOptions options)
    : x11_(std::move(x11)),
      grant_file_(std::move(grant_file)),
      options_(std::move(options)),
      share_(std::make_shared<Share>()) {}

WaylandCapture::~WaylandCapture() {
  std::thread previews;
  std::shared_ptr<ShareCancel> opening;
  {
    std::lock_guard lock(share_->mutex);
    share_->stopping = true;
    opening = share_->preview_opening;
    previews = std::move(share_->previews);
  }
  if (opening) opening->cancel();
  share_->changed.notify_all();
  if (previews.joinable()) previews.join();
  end_screen_share();
}

bool WaylandCapture::shares_screens() const { return share_->probe.offers_monitors(); }

void WaylandCapture::tell_unkept(const std::function<void(std::string)>& on_notice, const std::string& why) const {
  log::warn("zavo_lib", "the screen-share grant cannot be kept: {}", why);
  if (!on_notice || share_->unkept_told.exchange(true)) return;
  on_notice(fmt::format(
      "Zavo cannot keep the desktop's screen-sharing choice ({}), so the desktop asks again at every capture.", why));
}

Result<void> WaylandCapture::open_session(Opening& o) const {
  Result<std::unique_ptr<PortalSession>> opened = PortalSession::open(o.cancel);
  if (!opened) return fail(o.off() ? CoreError::cancelled() : std::move(opened).error());
  o.session = std::shared_ptr<PortalSession>(std::move(*opened));
  Result<PortalStarted> started =
      o.session->start(SourceRequest{.multiple = o.multiple,
                                     .restore_token = o.token,
                                     .persist = o.keepable,
                                     .cursor_modes = options_.cursor_modes},
                       o.on_dialog);
  // Called off while the desktop answered: nothing of the answer is kept.
  if (!started || o.off()) {
    o.session->close();
    if (o.off()) return fail(CoreError::cancelled());
    return fail(std::move(started).error());
  }
  o.pointer_as_metadata = started->pointer_as_metadata;

  // Which stream shows which display of XWayland's list.
  Result<std::vector<Display>> listed = this->displays();
  if (!listed) {
    o.session->close();
    return fail(std::move(listed).error());
  }
  const std::vector<Display>& displays = *listed;
  std::vector<StreamPlace> places;
  for (const PortalStream& s : started->streams) places.push_back(s.place.value_or(StreamPlace{}));
  std::vector<std::optional<std::size_t>> matched = match_streams(places, displays);
  if (started->streams.size() == 1 && !started->streams.front().place && o.only_display) {
    for (std::size_t d = 0; d < displays.size(); ++d)
      if (displays[d].id == *o.only_display) matched[d] = 0;
  }
  for (std::size_t d = 0; d < displays.size(); ++d)
    if (matched[d]) o.granted.push_back(GrantedStream{displays[d], started->streams[*matched[d]].node});

  // The token answered is stored each time: the desktop may give a new one.
  if (o.keepable) {
    std::vector<std::string> granted;
    for (const GrantedStream& g : o.granted) granted.push_back(g.display.id);
    const std::optional<ScreenGrant> kept =
        started->restore_token ? std::optional(ScreenGrant{*started->restore_token, granted}) : std::nullopt;
    if (Result<void> stored = store_grant(grant_file_, kept); !stored) tell_unkept(o.on_notice, stored.error().fmt());
  }

  Result<UniqueFd> fd = o.session->open_pipewire_remote();
  if (!fd) {
    o.session->close();
    return fail(o.off() ? CoreError::cancelled() : std::move(fd).error());
  }
  Result<std::shared_ptr<PipeWireRemote>> remote = PipeWireRemote::connect(std::move(*fd));
  if (!remote) {
    o.session->close();
    return fail(std::move(remote).error());
  }
  o.remote = std::move(*remote);
  return {};
}

Result<void> WaylandCapture::open_streams(Opening& o, std::uint32_t fps) const {
  // Streams for the displays asked for that are shared; when none of them
  // is, for every shared one (the capture records those instead).
  std::vector<const GrantedStream*> chosen;
  for (const GrantedStream& g : o.granted)
    if (among(o.wanted, g.display.id)) chosen.push_back(&g);
  if (chosen.empty())
    for (const GrantedStream& g : o.granted) chosen.push_back(&g);
  const auto called_off = [&]() -> Result<void> {
    o.session->close();
    return fail(CoreError::cancelled());
  };
  for (const GrantedStream* g : chosen) {
    Result<std::shared_ptr<ScreenStream>> stream =
        o.remote->open_stream(g->node, std::max<std::uint32_t>(fps, 1), o.pointer_as_metadata);
    if (!stream) {
      o.session->close();
      return fail(std::move(stream).error());
    }
    // Waited for in short steps, so that a stop need not wait out the limit.
    const auto give_up = std::chrono::steady_clock::now() + kShapeWait;
    bool shaped = false;
    while (!(shaped = (*stream)->wait_shape(kShapeStep).has_value()))
      if (o.off() || (*stream)->finished() || std::chrono::steady_clock::now() >= give_up) break;
    if (o.off()) return called_off();
    if (!shaped) {
      const std::string why = (*stream)->failure().value_or("it agreed on no picture format");
      o.session->close();
      return fail(
          CoreError::device(fmt::format("The screen stream of {} did not start: {}", g->display.name, why)));
    }
    // The desktop sends a new stream of a node that already runs no
    // picture until the screen changes: a still screen would stay black.
    // The previews' stream of the display, still open, has it, or gets it
    // soon when it opened just now.
    for (const SharedScreen& e : o.earlier) {
      if (e.display.id != g->display.id) continue;
      const auto first_by = std::chrono::steady_clock::now() + kFirstPictureWait;
      while (!(*stream)->newest() && !e.stream->wait_picture(kShapeStep))
        if (o.off() || e.stream->finished() || std::chrono::steady_clock::now() >= first_by) break;
      if (o.off()) return called_off();
      (*stream)->take_first_picture(*e.stream);
    }
    o.screens.push_back(SharedScreen{.display = g->display, .stream = std::move(*stream), .fed = std::nullopt});
    o.ids.push_back(g->display.id);
  }
  return {};
}

Result<std::vector<std::string>> WaylandCapture::share_screens(const ScreenShareRequest& request) const {
  if (!shares_screens()) return CaptureBackend::share_screens(request);
  Share& share = *share_;
  ShareCall call(share, request);
  if (call.off()) return fail(CoreError::cancelled());
  Opening o;
  for (const Display& d : request.displays) o.wanted.push_back(d.id);
  o.cancel = call.cancel();
  o.off = [&call] { return call.off(); };
  o.on_dialog = request.on_dialog;
  o.on_notice = request.on_notice;
  if (request.displays.size() == 1) o.only_display = request.displays.front().id;

  // While this share is under way no preview opens a sharing of its own.
  struct Asking {
    Share& share;
    explicit Asking(Share& s) : share(s) {
      std::lock_guard lock(share.mutex);
      share.capture_asks = true;
    }
    ~Asking() {
      std::lock_guard lock(share.mutex);
      share.capture_asks = false;
    }
  } asking(share);

  {
    std::unique_lock lock(share.mutex);
    // The previews' sharing opening now is waited for, then taken over.
    while (share.preview_opening) {
      if (call.off()) return fail(CoreError::cancelled());
      share.changed.wait_for(lock, kShapeStep);
    }
    const bool previews_cover = std::all_of(o.wanted.begin(), o.wanted.end(), [&](const std::string& id) {
      return std::any_of(share.granted.begin(), share.granted.end(),
                         [&](const GrantedStream& g) { return g.display.id == id; });
    });
    if (share.session && !share.session->ended() && share.for_previews && previews_cover) {
      // The same session serves the capture, with streams of its own at
      // the capture's rate. (One that lacks a display asked for is closed:
      // the desktop's dialog may add it.)
      o.session = std::move(share.session);
      o.remote = std::move(share.remote);
      o.granted = std::move(share.granted);
      o.pointer_as_metadata = share.pointer_as_metadata;
      o.earlier = std::move(share.screens);
      share.clear_locked();
    } else if (share.session && !share.session->ended()) {
      // A sharing still open that covers the displays serves again.
      const bool covered = std::all_of(o.wanted.begin(), o.wanted.end(), [&](const std::string& id) {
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
      share.clear_locked();
    } else {
      share.clear_locked();
    }
  }

  if (!o.session) {
    // A folder where the grant's file belongs: asked without a grant, which
    // could not be kept and would only add one more to the desktop's store.
    std::error_code ec;
    o.keepable = !std::filesystem::is_directory(grant_file_, ec);
    if (!o.keepable) tell_unkept(request.on_notice, fmt::format("{} is a folder", grant_file_.string()));
    const std::optional<ScreenGrant> grant = o.keepable ? read_grant(grant_file_) : std::nullopt;
    o.token = token_for(grant, o.wanted);
    o.multiple = o.wanted.size() > 1;
    if (call.off()) return fail(CoreError::cancelled());
    TRY(open_session(o));
  }
  TRY(open_streams(o, request.fps));
  o.earlier.clear();
  std::lock_guard lock(share.mutex);
  if (call.off()) {
    o.session->close();
    return fail(CoreError::cancelled());
  }
  share.session = std::move(o.session);
  share.remote = std::move(o.remote);
  share.granted = std::move(o.granted);
  share.pointer_as_metadata = o.pointer_as_metadata;
  share.screens = std::move(o.screens);
  return o.ids;
}

bool WaylandCapture::previews_shared() const {
  std::lock_guard lock(share_->mutex);
  return share_->for_previews && share_->session && !share_->session->ended();
}

void WaylandCapture::want_preview_sharing(const Display& display) const {
  std::error_code ec;
  if (std::filesystem::is_directory(grant_file_, ec)) return;
  const std::optional<ScreenGrant> grant = read_grant(grant_file_);
  if (!grant || !token_for(grant, {display.id})) return;
  Share& share = *share_;
  std::lock_guard lock(share.mutex);
  if (share.stopping || share.session || share.capture_asks || share.preview_opening) return;
  if (share.unusable_token == grant->restore_token) return;
  share.preview_wanted = true;
  share.last_preview = std::chrono::steady_clock::now();
  if (!share.previews.joinable()) {
    try {
      share.previews = std::thread([this] { run_previews(); });
    } catch (const std::system_error& e) {
      log::warn("zavo_lib", "the previews' screen sharing has no thread: {}", e.what());
      share.preview_wanted = false;
      return;
    }
  }
  share.changed.notify_all();
}

void WaylandCapture::run_previews() const {
  name_this_thread("screen-previews");
  Share& share = *share_;
  std::unique_lock lock(share.mutex);
  while (!share.stopping) {
    if (share.preview_wanted && !share.session && !share.capture_asks) {
      share.preview_wanted = false;
      const std::optional<ScreenGrant> grant = read_grant(grant_file_);
      if (!grant || grant->restore_token == share.unusable_token) continue;
      auto opening = std::make_shared<Opening>();
      Opening& o = *opening;
      o.wanted = grant->displays;
      o.token = grant->restore_token;
      o.multiple = grant->displays.size() > 1;
      o.cancel = std::make_shared<ShareCancel>();
      o.off = [cancel = o.cancel] { return cancel->cancelled(); };
      // A Start slow to answer is the desktop about to ask the user: a
      // preview never brings the dialog, so it is ended at once.
      auto asked_user = std::make_shared<std::atomic<bool>>(false);
      o.on_dialog = [cancel = o.cancel, asked_user] {
        asked_user->store(true);
        cancel->cancel();
      };
      share.preview_opening = o.cancel;
      lock.unlock();
      Result<void> opened = open_session(o);
      if (opened) opened = open_streams(o, kPreviewFps);
      lock.lock();
      share.preview_opening.reset();
      share.changed.notify_all();
      if (opened && !o.cancel->cancelled() && !share.stopping && !share.session) {
        log::info("zavo_lib", "the screens are shared for previews");
        share.session = std::move(o.session);
        share.remote = std::move(o.remote);
        share.granted = std::move(o.granted);
        share.pointer_as_metadata = o.pointer_as_metadata;
        share.screens = std::move(o.screens);
        share.for_previews = true;
        share.preview_token = read_grant(grant_file_).transform([](const ScreenGrant& g) { return g.restore_token; });
        continue;
      }
      if (opened) {
        o.session->close();
      } else if (asked_user->load() || opened.error().kind() != CoreError::Kind::Cancelled) {
        log::warn("zavo_lib", "the screens could not be shared for previews: {}",
                  asked_user->load() ? std::string("the desktop would have asked") : opened.error().fmt());
        share.unusable_token = grant->restore_token;
      }
      // What was opened goes outside the lock.
      lock.unlock();
      opening.reset();
      lock.lock();
      continue;
    }
    if (share.for_previews && share.session &&
        std::chrono::steady_clock::now() - share.last_preview >= options_.previews.idle) {
      log::info("zavo_lib", "the screens' sharing for previews ends: no preview came");
      share.clear_screens_locked();
    }
    share.changed.wait_for(lock, options_.previews.check);
  }
}

bool WaylandCapture::shares_windows() const { return share_->probe.offers_windows(); }

Result<void> WaylandCapture::share_window(const ScreenShareRequest& request) const {
  if (!shares_windows()) return CaptureBackend::share_window(request);
  Share& share = *share_;
  ShareCall call(share, request);
  if (call.off()) return fail(CoreError::cancelled());
  {
    std::lock_guard lock(share.mutex);
    if (share.window && share.window->alive()) return {};
    share.clear_locked();
  }

  const std::filesystem::path grant_file = grant_file_.parent_path() / std::string(kWindowGrantFileName);
  std::error_code ec;
  const bool keepable = !std::filesystem::is_directory(grant_file, ec);
  if (!keepable) tell_unkept(request.on_notice, fmt::format("{} is a folder", grant_file.string()));
  const std::optional<ScreenGrant> grant = keepable ? read_grant(grant_file) : std::nullopt;
  if (call.off()) return fail(CoreError::cancelled());
  Result<std::unique_ptr<PortalSession>> opened = PortalSession::open(call.cancel());
  if (!opened) return fail(call.off() ? CoreError::cancelled() : std::move(opened).error());
  const std::shared_ptr<PortalSession> session(std::move(*opened));
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(kDialogGrace + options_.window_answer_limit);
  Result<PortalStarted> started = session->start(
      SourceRequest{.multiple = false,
                    .window = true,
                    .restore_token = grant ? std::optional(grant->restore_token) : std::nullopt,
                    .persist = keepable,
                    .answer_limit = options_.window_answer_limit,
                    .no_answer = fmt::format("it did not answer for the remembered window within {} s and showed "
                                             "no dialog to choose one; it may not list windows of Wayland programs",
                                             waited.count())},
      request.on_dialog);
  // Called off, failed or unanswered: the grant file stays as it was.
  if (!started || call.off()) {
    session->close();
    if (call.off()) return fail(CoreError::cancelled());
    return fail(std::move(started).error());
  }
  if (keepable) {
    const std::optional<ScreenGrant> kept =
        started->restore_token ? std::optional(ScreenGrant{*started->restore_token, {}}) : std::nullopt;
    if (Result<void> stored = store_grant(grant_file, kept); !stored) tell_unkept(request.on_notice, stored.error().fmt());
  }

  const auto called_off = [&]() -> Result<void> {
    session->close();
    return fail(CoreError::cancelled());
  };
  Result<UniqueFd> fd = session->open_pipewire_remote();
  if (!fd) return call.off() ? called_off() : fail(std::move(fd).error());
  std::shared_ptr<PipeWireRemote> remote = TRY(PipeWireRemote::connect(std::move(*fd)));
  Result<std::shared_ptr<ScreenStream>> opened_stream =
      remote->open_stream(started->streams.front().node, std::max<std::uint32_t>(request.fps, 1));
  if (!opened_stream) {
    session->close();
    return fail(std::move(opened_stream).error());
  }
  const std::shared_ptr<ScreenStream> stream = std::move(*opened_stream);
  // The format, then the window's first picture, which tells its size;
  // waited for in short steps, so that a stop need not wait out the limit.
  const auto give_up = std::chrono::steady_clock::now() + kShapeWait;
  std::optional<StreamShape> shape;
  std::optional<StreamRegion> crop;
  while (!call.off() && !stream->finished() && std::chrono::steady_clock::now() < give_up) {
    if (!shape) {
      shape = stream->wait_shape(kShapeStep);
      continue;
    }
    if (std::optional<ScreenPicture> picture = stream->newest(); picture && picture->crop) {
      crop = picture->crop;
      break;
    }
    std::this_thread::sleep_for(kShapeStep);
  }
  if (call.off()) return called_off();
  if (!shape) {
    const std::string why = stream->failure().value_or("it agreed on no picture format");
    session->close();
    return fail(CoreError::device(fmt::format("The window's screen stream did not start: {}", why)));
  }

  // The monitor the window is on: the one the stream's place matches, else
  // the primary one.
  const std::vector<Display> displays = TRY(this->displays());
  if (displays.empty()) {
    session->close();
    return fail(CoreError::device("No display was found to capture."));
  }
  const std::optional<StreamPlace> place = started->streams.front().place;
  const std::vector<std::optional<std::size_t>> matched =
      place ? match_streams({*place}, displays) : std::vector<std::optional<std::size_t>>(displays.size());
  std::size_t on = displays.size();
  for (std::size_t d = 0; d < displays.size() && on == displays.size(); ++d)
    if (matched[d]) on = d;
  for (std::size_t d = 0; d < displays.size() && on == displays.size(); ++d)
    if (displays[d].primary) on = d;
  if (on == displays.size()) on = 0;
  const CaptureSize size =
      crop ? even_capture_size(crop->width, crop->height) : even_capture_size(shape->width, shape->height);

  std::lock_guard lock(share.mutex);
  if (call.off()) return called_off();
  share.window = SharedWindow{
      .session = session, .remote = std::move(remote), .stream = stream, .display = displays[on], .size = size};
  return {};
}

Result<WindowFeeder> WaylandCapture::start_window_feeder(const platform::PipeFolder& folder,
                                                         std::string_view capture_id, const WindowSpec& window) const {
  std::shared_ptr<ScreenStream> stream;
  std::shared_ptr<PortalSession> session;
  {
    std::lock_guard lock(share_->mutex);
    if (!share_->window || !share_->window->alive())
      return fail(CoreError::unsupported("the desktop shares no window any more"));
    stream = share_->window->stream;
    session = share_->window->session;
  }
  auto pipe = platform::create_pipe(folder, platform::video_pipe_name(capture_id));
  if (!pipe) return fail(std::move(pipe.error()));
  platform::ignore_sigpipe();
  const std::string path = pipe->path();
  auto writer = std::make_shared<PacedFifoWriter>();
  TRY(writer->start(std::move(*pipe), PacedFormat{.width = std::max<std::uint32_t>(window.width, 2),
                                                  .height = std::max<std::uint32_t>(window.height, 2),
                                                  .fps = window.fps}));
  auto signals = std::make_shared<WindowSignals>();
  // The window closed: the desktop ends its session (and the stream's node).
  const auto gone = [signals] { signals->lost.store(true); };
  session->on_ended(gone);
  stream->set_events(ScreenStreamEvents{.on_shape = {}, .on_error = [gone](std::string) { gone(); }, .on_ended = gone});
  // The newest picture first: a still window sends no other.
  const std::uint64_t listening = stream->listen([writer, signals](const ScreenPicture& picture) {
    if (std::optional<PacedPicture> cut = window_crop_picture(picture)) {
      signals->frames.fetch_add(1);
      writer->set_picture(std::move(*cut));
    }
  });
  WindowFeeder feeder;
  feeder.pipe_path = path;
  feeder.signals = signals;
  feeder.stop = [writer, stream, session, listening] {
    stream->stop_listening(listening);
    stream->set_events({});
    session->on_ended({});
    writer->stop();
  };
  return feeder;
}

WindowFeederStarter window_feeder_starter(std::shared_ptr<const CaptureBackend> backend, WindowFeederStarter other) {
  std::shared_ptr<const WaylandCapture> wayland = std::dynamic_pointer_cast<const WaylandCapture>(backend);
  return [wayland, other = std::move(other)](const platform::PipeFolder& folder, std::string_view capture_id,
                                             const WindowSpec& window) -> Result<WindowFeeder> {
    if (window.hwnd == kWaylandWindowHandle) {
      if (!wayland) return fail(CoreError::unsupported("this desktop cannot share a window of a Wayland program"));
      return wayland->start_window_feeder(folder, capture_id, window);
    }
    if (!other) return fail(CoreError::unsupported("window capture is not available"));
    return other(folder, capture_id, window);
  };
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
  std::shared_ptr<ShareCancel> opening;
  {
    std::lock_guard lock(share_->mutex);
    share_->preview_wanted = false;
    opening = share_->preview_opening;
    share_->clear_locked();
  }
  // A sharing that opens for previews now ends unused.
  if (opening) opening->cancel();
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
  bool unshared = false;
  std::vector<SharedScreen> ended;  // let go outside the lock
  {
    Share& share = *share_;
    std::lock_guard lock(share.mutex);
    if (share.for_previews) {
      if (share.session && share.session->ended()) {
        // The desktop ended the previews' sharing (the user stopped it):
        // not opened again with that grant.
        if (!share.session->closed_by_us()) share.unusable_token = share.preview_token;
        ended = std::move(share.screens);
        share.clear_screens_locked();
      } else {
        share.last_preview = std::chrono::steady_clock::now();
      }
    }
    // An ended stream's last picture is no preview of the screen any more.
    if (SharedScreen* s = share.screen_of(display.id); s != nullptr && !s->stream->finished())
      picture = s->stream->newest();
    unshared = !share.session;
  }
  ended.clear();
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
  if (shares_screens()) {
    // Without a grant a session only for a preview would show the desktop's
    // dialog: none is opened then.
    if (unshared) want_preview_sharing(display);
    return fail(CoreError::device(std::string(kPreviewLater)));
  }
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
WindowSizeAnswer WaylandCapture::window_size(WindowHandle window) const {
  if (window != kWaylandWindowHandle) return x11_->window_size(window);
  std::lock_guard lock(share_->mutex);
  if (!share_->window) return std::unexpected(std::string("the desktop shares no window"));
  return share_->window->size;
}
Result<std::vector<Display>> WaylandCapture::preview_displays() const { return x11_->displays(); }
std::optional<FoundWindow> WaylandCapture::find_window(const WindowQuery& query) const {
  if (query.id != kWaylandWindowId) return x11_->find_window(query);
  // Only the shared window, while it is open: another window of the program
  // needs the desktop's dialog or its grant, at the next start.
  std::lock_guard lock(share_->mutex);
  if (!share_->window || !share_->window->alive()) return std::nullopt;
  const SharedWindow& w = *share_->window;
  return FoundWindow{.window = kWaylandWindowHandle,
                     .rect = ScreenRect{.left = w.display.x,
                                        .top = w.display.y,
                                        .right = w.display.x + static_cast<std::int32_t>(w.size.width),
                                        .bottom = w.display.y + static_cast<std::int32_t>(w.size.height)}};
}
std::optional<FoundWindow> WaylandCapture::find_game_window(const TriggerSource& source) const {
  return x11_->find_game_window(source);
}
std::optional<std::uint32_t> WaylandCapture::window_process(WindowHandle window) const {
  if (window == kWaylandWindowHandle) return std::nullopt;  // the portal does not say
  return x11_->window_process(window);
}
Result<std::vector<AudioApp>> WaylandCapture::audio_apps() const { return x11_->audio_apps(); }

std::shared_ptr<CaptureBackend> desktop_capture_backend() {
  std::shared_ptr<x11::X11Capture> x11 = x11::X11Capture::from_environment();
  if (!platform::wayland_session()) return x11;
  return std::make_shared<WaylandCapture>(std::move(x11), platform::local_dir() / std::string(kGrantFileName));
}

}  // namespace zavo::wayland
