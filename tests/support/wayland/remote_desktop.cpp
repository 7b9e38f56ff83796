/*
 * Plays the user in front of the screen-cast dialog: input goes in through mutter's RemoteDesktop
 * session, and a picture of the monitor comes back through a ScreenCast session tied to it. `open`
 * sets up both sessions and learns the PipeWire node, which `probe` connects to on first use.
 * `press_share` and `press_cancel` find the dialog by comparing pixels at fixed offsets from its
 * computed centre, click, and look again until the picture shows the effect. Clicks and pixel
 * checks use the same coordinates, those of the recorded monitor.
 */
#include "tests/support/wayland/remote_desktop.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "tests/support/wayland/screen_probe.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {

namespace {

using namespace std::chrono_literals;

constexpr const char* kRemoteDesktop = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRemoteDesktopSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScreenCast = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScreenCastSession = "org.gnome.Mutter.ScreenCast.Session";

// The dialog's places as offsets from its centre (GNOME 43's screen-cast
// dialog at scale 1), and its colours there. It is centred in the first
// monitor's work area: the whole monitor with mutter alone, the monitor
// below GNOME's top bar with gnome-shell.
constexpr int kShareDx = 212, kShareDy = -128;
constexpr int kCancelDx = -210, kCancelDy = -128;
constexpr int kTitleDx = 0, kTitleDy = -140;
// Row n, counted from 0, is pressed at 26 + n * 54 below the centre: row 0 at 26, row 2 at 134.
constexpr int kFirstRowDy = 26;
constexpr int kRowPitch = 54;
constexpr int kTickDx = 205, kTickReach = 8;
constexpr int kTopBar = 32;  // gnome-shell's, over the first monitor
constexpr std::uint32_t kHeaderBar = 0xebebeb;
constexpr std::uint32_t kShareInsensitive = 0x90b7e7;
constexpr std::uint32_t kShareSensitive = 0x3584e4;
constexpr int kTolerance = 20;
constexpr std::uint32_t kTick = 0x303030;
constexpr int kTickTolerance = 40;
// How long one press is given to show its effect before it is made again.
constexpr auto kPressEffect = 2s;

bool dialog_on(const ScreenPicture& p, const DialogCentre& c) {
  // Two places must match at once, so that another light window under the title's place does not
  // pass for the dialog. "Share" may have either colour, since it is insensitive until a row is
  // chosen.
  return p.near(c.x + kTitleDx, c.y + kTitleDy, kHeaderBar, kTolerance) &&
         (p.near(c.x + kShareDx, c.y + kShareDy, kShareInsensitive, kTolerance) ||
          p.near(c.x + kShareDx, c.y + kShareDy, kShareSensitive, kTolerance));
}

bool share_sensitive(const ScreenPicture& p, const DialogCentre& c) {
  return dialog_on(p, c) && p.near(c.x + kShareDx, c.y + kShareDy, kShareSensitive, kTolerance);
}

// Row `row` shows chosen: its tick, dark, near the row's right end.
bool row_chosen(const ScreenPicture& p, const DialogCentre& c, int row) {
  // Dark pixels are common on a screen, so the tick counts only while the dialog itself is
  // recognised.
  if (!dialog_on(p, c)) return false;
  const int y = c.y + kFirstRowDy + row * kRowPitch;
  // The tick is a thin shape whose exact pixels are not relied on: one dark pixel in the 17 by 17
  // square around its place is enough.
  for (int dy = -kTickReach; dy <= kTickReach; ++dy)
    for (int dx = -kTickReach; dx <= kTickReach; ++dx)
      if (p.near(c.x + kTickDx + dx, y + dy, kTick, kTickTolerance)) return true;
  return false;
}

// Presses `press` until `done` holds for a picture, up to `limit`.
Result<void> press_until(ScreenProbe& probe, const std::function<Result<void>()>& press,
                         const std::function<bool(const ScreenPicture&)>& done, std::chrono::milliseconds limit,
                         const char* what) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The press comes before the first look, so it is made even when `done` already holds. Callers
    // for which a surplus press does harm check the latest picture themselves.
    TRY(press());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Each wait lasts 2 s at most, or what is left if that is shorter: with 500 ms left it waits
    // 500 ms. A press that got lost is thus repeated within the limit.
    auto seen = probe.wait_for(done, std::min<std::chrono::milliseconds>(left, kPressEffect));
    if (seen) return {};
    // An Io error means that no fitting picture came in time, which calls for another press; an
    // error of another kind ends the attempt at once.
    if (seen.error().kind() != CoreError::Kind::Io) return fail(seen.error());
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  return fail(CoreError::device(fmt::format("the dialog did not answer {} in time", what)));
}

}  // namespace

RemoteDesktop::RemoteDesktop(const WaylandStack& stack, WaylandBus bus) : stack_(stack), bus_(std::move(bus)) {}

RemoteDesktop::~RemoteDesktop() {
  // The probe reads the stream that belongs to the session, so it is let go before the session is
  // stopped.
  probe_.reset();
  // `session_` is empty when `open` failed before mutter had made the session, and then there is
  // nothing to stop. A failure of Stop is dropped, as a destructor cannot return it.
  if (!session_.empty()) (void)call("Stop", nullptr);
}

Result<std::unique_ptr<RemoteDesktop>> RemoteDesktop::open(const WaylandStack& stack, int monitor) {
  if (monitor < 0 || monitor >= static_cast<int>(stack.monitors().size())) {
    return fail(CoreError::invalid(fmt::format("the stack has no monitor {}", monitor)));
  }
  const auto& screen = stack.monitors()[monitor];
  WaylandBus bus = TRY(WaylandBus::connect(stack));
  auto rd = std::unique_ptr<RemoteDesktop>(new RemoteDesktop(stack, std::move(bus)));
  rd->width_ = screen.width;
  rd->height_ = screen.height;
  // The bar shortens only the first monitor's work area under gnome-shell. For 1920x1080 there the
  // centre is (960, 32 + 1048 / 2) = (960, 556); with mutter alone it is (960, 540).
  const int top_bar = stack.form() == WaylandForm::GnomeShell && monitor == 0 ? kTopBar : 0;
  rd->dialog_ = DialogCentre{screen.width / 2, top_bar + (screen.height - top_bar) / 2};

  Variant created = TRY(rd->bus_.call(kRemoteDesktop, "/org/gnome/Mutter/RemoteDesktop", kRemoteDesktop, "CreateSession",
                                      nullptr, "(o)"));
  const gchar* path = nullptr;
  g_variant_get(created.get(), "(&o)", &path);
  // Stored as soon as it is known: if a later step fails, `rd` is destroyed on return and its
  // destructor stops the session. `path` only borrows from `created`, so the text has to be
  // copied.
  rd->session_ = path;

  // Properties.Get wraps the value in a variant, which is unpacked below to reach the id string.
  Variant id = TRY(rd->bus_.call(kRemoteDesktop, rd->session_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                 g_variant_new("(ss)", kRemoteDesktopSession, "SessionId"), "(v)"));
  GVariant* inner = nullptr;
  g_variant_get(id.get(), "(v)", &inner);
  Variant session_id(inner);

  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE_VARDICT);
  // The id ties the screen cast to the remote-desktop session. The pointer calls can then name the
  // cast's stream, and the one Start and Stop of the remote-desktop session serve for both.
  g_variant_builder_add(&props, "{sv}", "remote-desktop-session-id", g_variant_new_string(g_variant_get_string(inner, nullptr)));
  Variant cast = TRY(rd->bus_.call(kScreenCast, "/org/gnome/Mutter/ScreenCast", kScreenCast, "CreateSession",
                                   g_variant_new("(a{sv})", &props), "(o)"));
  g_variant_get(cast.get(), "(&o)", &path);
  rd->cast_session_ = path;

  GVariantBuilder record;
  g_variant_builder_init(&record, G_VARIANT_TYPE_VARDICT);
  // A pointer drawn into the picture could cover the very pixels that the dialog checks compare.
  g_variant_builder_add(&record, "{sv}", "cursor-mode", g_variant_new_uint32(0));  // the pointer left out
  Variant stream = TRY(rd->bus_.call(kScreenCast, rd->cast_session_.c_str(), kScreenCastSession, "RecordMonitor",
                                     g_variant_new("(sa{sv})", screen.connector.c_str(), &record), "(o)"));
  g_variant_get(stream.get(), "(&o)", &path);
  rd->stream_ = path;

  // The node is announced once the session runs.
  const unsigned added =
      rd->bus_.subscribe(nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", rd->stream_.c_str());
  // Start follows the subscription because the node may be announced before Start's reply has been
  // handled.
  TRY(rd->call("Start", nullptr));
  auto node = rd->bus_.wait_signal(added, WaylandStack::kCallLimit);
  rd->bus_.unsubscribe(added);
  if (!node) return fail(CoreError::device("mutter announced no stream of the monitor: " + node.error().fmt()));
  // `probe` needs this number, so an object that `open` returns is ready for both input and
  // pictures.
  g_variant_get(node->get(), "(u)", &rd->node_);
  return rd;
}

Result<void> RemoteDesktop::call(const char* method, GVariant* args) {
  // The expected reply type is "()", so this helper fits only session methods that return nothing.
  // It needs `session_` to be set.
  TRY(bus_.call(kRemoteDesktop, session_.c_str(), kRemoteDesktopSession, method, args, "()"));
  return {};
}

Result<void> RemoteDesktop::move_pointer(double x, double y) {
  // The position is relative to the named stream, here the whole recorded monitor, so (0, 0) is
  // that monitor's top left corner wherever it lies in the layout.
  return call("NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream_.c_str(), x, y));
}

Result<void> RemoteDesktop::button(std::uint32_t button, bool pressed) {
  // `g_variant_new` reads its arguments by the format string, and `i` is signed, hence the cast.
  return call("NotifyPointerButton", g_variant_new("(ib)", static_cast<gint32>(button), pressed));
}

Result<void> RemoteDesktop::click(double x, double y) {
  // The move comes first because a button event carries no position and acts wherever the pointer
  // is.
  TRY(move_pointer(x, y));
  TRY(button(kLeftButton, true));
  TRY(button(kLeftButton, false));
  return {};
}

Result<void> RemoteDesktop::key(std::uint32_t evdev_code, bool pressed) {
  return call("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev_code, pressed));
}

Result<void> RemoteDesktop::press_keys(const std::vector<std::uint32_t>& codes) {
  // Keys go down in the given order and up in reverse, so a modifier listed first is held around
  // the rest: {Ctrl, C} gives Ctrl down, C down, C up, Ctrl up.
  for (auto code : codes) TRY(key(code, true));
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) TRY(key(*it, false));
  return {};
}

Result<int> RemoteDesktop::wait_for_keys_to_reach(const std::function<Result<int>()>& presses_seen,
                                                  std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // Shift alone types no character, so repeating it leaves the window's text as it was.
    TRY(press_keys({kLeftShift}));
    // Each Shift is given a moment to arrive before the next is sent.
    const auto settle = std::chrono::steady_clock::now() + 500ms;
    // The count is read at least once per Shift, then about every 20 ms for half a second. An
    // error from `presses_seen` ends the wait at once.
    do {
      const int seen = TRY(presses_seen());
      if (seen > 0) return seen;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < settle);
    // The deadline is checked only between rounds, so even a zero limit sends one Shift and gives
    // it its full half second.
    if (std::chrono::steady_clock::now() > deadline) {
      return fail(CoreError::device("no key sent through RemoteDesktop reached the window"));
    }
  }
}

Result<ScreenProbe*> RemoteDesktop::probe() {
  // Connected on first use and then kept, so later steps share its latest picture. The returned
  // pointer is valid only as long as this object.
  if (!probe_) probe_ = TRY(ScreenProbe::connect(stack_, node_));
  return probe_.get();
}

Result<void> RemoteDesktop::wait_for_dialog(std::chrono::milliseconds limit) {
  ScreenProbe* p = TRY(probe());
  auto seen = p->wait_for([this](const ScreenPicture& picture) { return dialog_on(picture, dialog_); }, limit);
  if (!seen) return fail(CoreError::device("the screen-cast dialog did not show: " + seen.error().fmt()));
  return {};
}

Result<void> RemoteDesktop::wait_for_no_dialog(std::chrono::milliseconds limit) {
  ScreenProbe* p = TRY(probe());
  auto seen = p->wait_for([this](const ScreenPicture& picture) { return !dialog_on(picture, dialog_); }, limit);
  if (!seen) return fail(CoreError::device("the screen-cast dialog stayed: " + seen.error().fmt()));
  return {};
}

Result<void> RemoteDesktop::press_share(std::chrono::milliseconds limit, const std::vector<int>& rows) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // All steps draw on one deadline: if the dialog takes 5 s of a 60 s limit, the rows have 55 s.
  // The floor of 1 ms keeps a spent limit from becoming a negative wait.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now()));
  };
  TRY(wait_for_dialog(left()));
  ScreenProbe* p = TRY(probe());
  const DialogCentre c = dialog_;
  auto sensitive = [c](const ScreenPicture& picture) { return share_sensitive(picture, c); };
  // The rows, pressed again only while "Share" stays insensitive (a row
  // pressed twice in a list of several would be chosen and let go again).
  TRY(press_until(
      *p,
      [&]() -> Result<void> {
        // "Share" may have turned sensitive after the last wait gave up, and a click now could let
        // the row go again. With no rows given, nothing is clicked and this step just waits for
        // "Share".
        if (p->latest() && sensitive(*p->latest())) return {};
        for (int row : rows) TRY(click(c.x, c.y + kFirstRowDy + row * kRowPitch));
        return {};
      },
      sensitive, left(), "the row"));
  // Of several rows, a press may be lost while "Share" already took another:
  // each row not shown chosen is pressed until it is.
  if (rows.size() > 1)
    for (int row : rows) {
      // `press_until` clicks before it looks, so a row already chosen has to be skipped here or
      // the click would undo it.
      if (p->latest() && row_chosen(*p->latest(), c, row)) continue;
      TRY(press_until(
          *p, [&] { return click(c.x, c.y + kFirstRowDy + row * kRowPitch); },
          [c, row](const ScreenPicture& picture) { return row_chosen(picture, c, row); }, left(), "a further row"));
    }
  // The dialog's disappearance is what shows that the press worked. For a centre of (960, 556) the
  // click lands at (1172, 428).
  TRY(press_until(
      *p, [&] { return click(c.x + kShareDx, c.y + kShareDy); },
      [c](const ScreenPicture& picture) { return !dialog_on(picture, c); }, left(), "\"Share\""));
  return {};
}

Result<void> RemoteDesktop::press_cancel(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait may use the whole limit; `left` below then gives the presses what remains, at least 1
  // ms.
  TRY(wait_for_dialog(limit));
  ScreenProbe* p = TRY(probe());
  const auto left = std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               deadline - std::chrono::steady_clock::now()));
  const DialogCentre c = dialog_;
  // Cancelling needs no chosen row, so the button is pressed as soon as the dialog shows, and
  // again until it is gone.
  return press_until(
      *p, [&] { return click(c.x + kCancelDx, c.y + kCancelDy); },
      [c](const ScreenPicture& picture) { return !dialog_on(picture, c); }, left, "\"Cancel\"");
}

}  // namespace zavo::test
