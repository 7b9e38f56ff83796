// What the screen-cast portal's stream of one window carries on this
// machine's headless desktop, recorded so that the window capture builds on
// measured ground; and that a desktop whose dialog cannot list windows
// (mutter alone) never answers the Start of a window grant.
//
// On gnome-shell, with the pointer as metadata (the window chosen in the
// real dialog, pressed):
// - one format for the stream's life, BGRx at the monitor's size, never the
//   window's; the portal also tells the monitor's size as the stream's;
// - the window at the top left, its rectangle only in each picture's
//   SPA_META_VideoCrop, the pixels outside it zero;
// - a resize or a maximize changes only the crop, with no new format;
// - damage elsewhere on the screen brings no picture of the window;
// - a pointer move over the window brings a buffer with no picture
//   (chunk size 0) and the pointer in SPA_META_Cursor, its place relative to
//   the window's top left; such a buffer's crop is not the window's (none,
//   or a stale one of an earlier picture);
// - the window's close ends the session with Session::Closed.
// With a grant and the pointer embedded: the grant's token, which Start
// answers again, brings back a window of the same app id and title of a
// new process with no dialog, and the pointer over the window is drawn
// into the window's next picture.
//
// Each test prints what it measured (gtest's "measured:" lines and the
// test's properties in its XML), for the notes of the window capture.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/wayland/portal_client.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/screen_content.hpp"
#include "tests/support/wayland/screen_probe.hpp"
#include "tests/support/wayland/shell_introspect.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;
using Box = ScreenPicture::Box;

constexpr auto kLimit = 20s;  // generous: a loaded machine
constexpr const char* kAppDesktop = "zavo-test-client.desktop";

std::string text(const std::optional<Box>& box) {
  return box ? fmt::format("{},{} {}x{}", box->x, box->y, box->width, box->height) : "none";
}

// One measured fact: printed, and kept as a property of the test.
void measured(const std::string& name, const std::string& value) {
  ::testing::Test::RecordProperty(name, value);
  fmt::print("measured: {} = {}\n", name, value);
}

int content_frames(const std::vector<StreamFrame>& frames, std::uint64_t after = 0) {
  return static_cast<int>(std::count_if(frames.begin() + static_cast<std::ptrdiff_t>(after), frames.end(),
                                        [](const StreamFrame& f) { return f.chunk_size > 0; }));
}

class WindowStream : public ::testing::Test {
 protected:
  explicit WindowStream(WaylandForm form) : form_(form) {}

  void SetUp() override {
    auto shared = WaylandStack::shared();
    if (!shared) GTEST_SKIP() << shared.error().fmt();
    stack = std::move(*shared);
    if (stack->form() != form_) GTEST_SKIP() << "runs on the form " << form_name(form_) << " only";
  }

  // A session of the window source started from `token` (none: through the
  // dialog, whose first row `rd` presses), with its stream probed.
  struct Started {
    std::string session;
    StartAnswer answer;
    std::unique_ptr<ScreenProbe> probe;
  };
  Result<Started> start(PortalClient& client, std::uint32_t cursor_mode, const std::string& token,
                        RemoteDesktop* rd) {
    Started s;
    s.session = TRY(client.create_session());
    TRY(client.select_sources(s.session, {.types = PortalClient::kWindow, .cursor_mode = cursor_mode,
                                          .restore_token = token}));
    s.answer = rd == nullptr
                   ? TRY(client.start(s.session, kLimit))
                   : TRY(client.start_pressing(s.session, [&] { return rd->press_share(kLimit, {0}); }, 2 * kLimit));
    if (s.answer.response != 0 || s.answer.streams.size() != 1) {
      return fail(CoreError::device(fmt::format("Start answered {} with {} streams", s.answer.response,
                                                s.answer.streams.size())));
    }
    const int fd = TRY(client.open_pipewire_remote(s.session));
    s.probe = TRY(ScreenProbe::connect_fd(fd, s.answer.streams[0].node,
                                          ProbeOptions{.crop_meta = true, .cursor_meta = true}));
    return s;
  }

  std::unique_ptr<WaylandStack> stack;

 private:
  WaylandForm form_;
};

class WindowStreamOnGnomeShell : public WindowStream {
 protected:
  WindowStreamOnGnomeShell() : WindowStream(WaylandForm::GnomeShell) {}
};

TEST_F(WindowStreamOnGnomeShell, WhatTheStreamOfAWindowChosenInTheDialogCarries) {
  constexpr std::uint32_t kColour = 0xd01010, kOther = 0x10c020, kOtherLater = 0xe0e020;
  const auto& monitor = stack->monitors()[0];
  // The measured window first, so that it is the dialog's first row.
  auto window = ColourWindow::show(*stack, {.rgb = kColour, .width = 700, .height = 500, .title = "Measured window"});
  ASSERT_TRUE(window) << window.error().fmt();
  auto other = ColourWindow::show(*stack, {.rgb = kOther, .width = 400, .height = 300, .title = "Other window"});
  ASSERT_TRUE(other) << other.error().fmt();
  auto shell = ShellIntrospect::open(*stack);
  ASSERT_TRUE(shell) << shell.error().fmt();
  ASSERT_TRUE((*shell)->wait_for_window("Other window", kLimit));
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();
  auto screen = (*rd)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  auto on_screen = (*screen)->wait_for_box(kColour, 700, 500, kLimit);
  ASSERT_TRUE(on_screen) << on_screen.error().fmt();

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto started = start(*client, PortalClient::kMetadata, "", rd->get());
  ASSERT_TRUE(started) << started.error().fmt();
  ScreenProbe& probe = *started->probe;
  const PortalStream& stream = started->answer.streams[0];
  measured("portal_stream", fmt::format("source type {}, position {},{}, size {}x{}", stream.source_type, stream.x,
                                        stream.y, stream.width, stream.height));
  EXPECT_EQ(stream.source_type, PortalClient::kWindow);

  // The first picture: the window at the top left of a monitor-sized
  // picture, its rectangle in the crop, zero around it.
  auto first = probe.wait_for([](const ScreenPicture& p) { return p.crop.has_value(); }, kLimit);
  ASSERT_TRUE(first) << first.error().fmt();
  const auto formats = probe.formats();
  ASSERT_EQ(formats.size(), 1u);
  measured("format", fmt::format("{} {}x{}, modifier {}, max framerate {}/{}", formats[0].format_name,
                                 formats[0].width, formats[0].height, formats[0].modifier,
                                 formats[0].max_framerate_num, formats[0].max_framerate_denom));
  EXPECT_EQ(formats[0].format_name, "BGRx");
  EXPECT_EQ(formats[0].width, monitor.width);
  EXPECT_EQ(formats[0].height, monitor.height);
  measured("first_crop", text(first->crop));
  EXPECT_EQ(first->crop, (Box{0, 0, 700, 500}));
  EXPECT_TRUE(first->near(0, 0, kColour) && first->near(699, 499, kColour)) << std::hex << first->at(0, 0);
  for (auto [x, y] : {std::pair{700, 0}, {0, 500}, {1000, 700}, {monitor.width - 1, monitor.height - 1}}) {
    EXPECT_EQ(first->at(x, y), 0u) << "at " << x << "," << y;
  }

  // A resize: a new crop, no new format.
  const std::uint64_t before_resize = probe.frames().size();
  ASSERT_TRUE((*window)->resize(500, 300));
  auto resized = probe.wait_for([](const ScreenPicture& p) { return p.crop == Box{0, 0, 500, 300}; }, kLimit);
  ASSERT_TRUE(resized) << resized.error().fmt();
  EXPECT_TRUE(resized->near(499, 299, kColour));
  EXPECT_EQ(resized->at(500, 0), 0u);
  EXPECT_EQ(probe.formats().size(), 1u);

  // Its own damage: a picture. Once it has come, no picture of the resize
  // is still on its way (the client's commits come in order).
  constexpr std::uint32_t kRepainted = 0xd01030;
  ASSERT_TRUE((*window)->paint(kRepainted));
  auto repainted = probe.wait_for([](const ScreenPicture& p) { return p.near(10, 10, kRepainted); }, kLimit);
  ASSERT_TRUE(repainted) << repainted.error().fmt();
  measured("pictures_for_a_resize_and_a_repaint", std::to_string(content_frames(probe.frames(), before_resize)));

  // Damage elsewhere (the other window repainted, seen on the monitor):
  // no picture of this window, perhaps a buffer without one.
  auto settled = probe.frames();
  ASSERT_TRUE((*other)->paint(kOtherLater));
  ASSERT_TRUE((*screen)->wait_for_box(kOtherLater, 400, 300, kLimit));
  auto after_other = probe.frames();
  measured("buffers_for_damage_elsewhere",
           fmt::format("{} buffers, {} with a picture", after_other.size() - settled.size(),
                       content_frames(after_other, settled.size())));
  EXPECT_EQ(content_frames(after_other, settled.size()), 0);

  // The pointer over the window: buffers without a picture, the pointer in
  // the cursor metadata relative to the window.
  const std::uint64_t before_pointer = probe.frames().size();
  const int px = on_screen->x + 120, py = on_screen->y + 80;
  ASSERT_TRUE((*rd)->move_pointer(px, py));
  auto pointed = probe.wait_for_frame([](const StreamFrame& f) { return f.cursor.id != 0; }, before_pointer, kLimit);
  ASSERT_TRUE(pointed) << pointed.error().fmt();
  measured("pointer_buffer", fmt::format("chunk size {}, cursor id {} at {},{}, hotspot {},{}, bitmap {}x{}, crop {}",
                                         pointed->chunk_size, pointed->cursor.id, pointed->cursor.x, pointed->cursor.y,
                                         pointed->cursor.hotspot_x, pointed->cursor.hotspot_y,
                                         pointed->cursor.bitmap_width, pointed->cursor.bitmap_height,
                                         text(pointed->crop)));
  EXPECT_EQ(pointed->cursor.x, 120);
  EXPECT_EQ(pointed->cursor.y, 80);
  // The window's own pointer comes in a later one: until the client has set
  // it, the shell's is there.
  auto sprite = probe.wait_for_frame(
      [](const StreamFrame& f) { return f.cursor.bitmap_width == ColourWindow::kPointerSide; }, before_pointer, kLimit);
  ASSERT_TRUE(sprite) << sprite.error().fmt();
  EXPECT_EQ(sprite->cursor.bitmap_height, ColourWindow::kPointerSide);
  EXPECT_EQ(sprite->cursor.hotspot_x, 0);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE((*rd)->move_pointer(px + 10 * i, py + 5 * i));
  auto moved = probe.wait_for_frame([&](const StreamFrame& f) { return f.cursor.x == 170 && f.cursor.y == 105; },
                                    before_pointer, kLimit);
  ASSERT_TRUE(moved) << moved.error().fmt();
  const auto during_pointer = probe.frames();
  int empty = 0, empty_with_valid_crop = 0;
  for (auto f = during_pointer.begin() + static_cast<std::ptrdiff_t>(before_pointer); f != during_pointer.end(); ++f) {
    if (f->chunk_size > 0) continue;
    ++empty;
    if (f->crop) ++empty_with_valid_crop;
  }
  measured("buffers_for_pointer_moves",
           fmt::format("{} buffers for 6 moves, {} without a picture ({} of those with a valid crop), {} pictures",
                       during_pointer.size() - before_pointer, empty, empty_with_valid_crop,
                       content_frames(during_pointer, before_pointer)));
  EXPECT_GT(empty, 0);
  ASSERT_TRUE((*rd)->move_pointer(monitor.width - 10, monitor.height - 10));  // away, off the window

  // A maximize: the work area's crop, still no new format.
  ASSERT_TRUE((*window)->maximize());
  const Box work_area{0, 0, monitor.width, monitor.height - 32};
  auto maximized = probe.wait_for([&](const ScreenPicture& p) { return p.crop == work_area; }, kLimit);
  ASSERT_TRUE(maximized) << maximized.error().fmt();
  EXPECT_EQ(probe.formats().size(), 1u);

  // The close ends the session.
  client->watch_closed(started->session);
  const auto closing = std::chrono::steady_clock::now();
  ASSERT_TRUE((*window)->close());
  const auto window_gone = std::chrono::steady_clock::now();
  auto closed = client->wait_closed(kLimit);
  ASSERT_TRUE(closed) << closed.error().fmt();
  const auto now = std::chrono::steady_clock::now();
  measured("session_closed_after_close",
           fmt::format("{} ms after the close was asked, {} ms after the window was gone",
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - closing).count(),
                       std::chrono::duration_cast<std::chrono::milliseconds>(now - window_gone).count()));
  std::string states;
  for (const auto& s : probe.states()) states += (states.empty() ? "" : ", ") + s;
  measured("stream_states", states);
}

TEST_F(WindowStreamOnGnomeShell, AGrantsTokenBringsBackANewProcesssWindowAndTheEmbeddedPointerIsDrawn) {
  constexpr std::uint32_t kColour = 0x2040e0;
  const ColourWindow::Options options{.rgb = kColour, .width = 500, .height = 300, .title = "Returning window"};
  auto window = ColourWindow::show(*stack, options);
  ASSERT_TRUE(window) << window.error().fmt();
  auto shell = ShellIntrospect::open(*stack);
  ASSERT_TRUE(shell) << shell.error().fmt();
  ASSERT_TRUE((*shell)->wait_for_window(options.title, kLimit));
  auto seeded = seed_window_grant(*stack, kAppDesktop, options.title);
  ASSERT_TRUE(seeded) << seeded.error().fmt();

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto first = start(*client, PortalClient::kEmbedded, *seeded, nullptr);
  ASSERT_TRUE(first) << first.error().fmt() << " (did the dialog show?)";
  const std::string token = first->answer.restore_token;
  measured("token_answered_for_a_seeded_grant", token == *seeded ? "the same" : "a new one");
  ASSERT_FALSE(token.empty());
  ASSERT_TRUE(first->probe->wait_for([](const ScreenPicture& p) { return p.crop.has_value(); }, kLimit));
  client->watch_closed(first->session);
  ASSERT_TRUE((*window)->close());
  ASSERT_TRUE(client->wait_closed(kLimit));
  first->probe.reset();

  // A new process, the same app id and title: the token serves it.
  auto again = ColourWindow::show(*stack, options);
  ASSERT_TRUE(again) << again.error().fmt();
  ASSERT_TRUE((*shell)->wait_for_window(options.title, kLimit));
  auto second = start(*client, PortalClient::kEmbedded, token, nullptr);
  ASSERT_TRUE(second) << second.error().fmt() << " (did the dialog show?)";
  ScreenProbe& probe = *second->probe;
  ASSERT_TRUE(probe.wait_for([&](const ScreenPicture& p) { return p.crop == Box{0, 0, 500, 300}; }, kLimit));

  // The pointer over it, embedded: drawn into a picture of the window.
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();
  auto screen = (*rd)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  auto on_screen = (*screen)->wait_for_box(kColour, 500, 300, kLimit);
  ASSERT_TRUE(on_screen) << on_screen.error().fmt();
  // The first input of a new RemoteDesktop session may be lost: moved and
  // repainted until a picture shows the window's pointer where it is.
  Result<ScreenPicture> drawn = fail(CoreError::invalid("not moved"));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  for (int i = 0; !drawn && std::chrono::steady_clock::now() < deadline; ++i) {
    const int x = 100 + (i % 20) * 5;
    ASSERT_TRUE((*rd)->move_pointer(on_screen->x + x, on_screen->y + 100));
    ASSERT_TRUE((*again)->paint(kColour));
    drawn = probe.wait_for(
        [&](const ScreenPicture& p) {
          return p.box_of(ColourWindow::kPointerColour, 30) ==
                 Box{x, 100, ColourWindow::kPointerSide, ColourWindow::kPointerSide};
        },
        2s);
  }
  ASSERT_TRUE(drawn) << drawn.error().fmt();
  const auto& monitor = stack->monitors()[0];
  ASSERT_TRUE((*rd)->move_pointer(monitor.width - 10, monitor.height - 10));  // away, off the window
  (void)client->close_session(second->session);
}

class WindowStreamOnMutter : public WindowStream {
 protected:
  WindowStreamOnMutter() : WindowStream(WaylandForm::Mutter) {}
};

// mutter alone lists no window in its dialog, and a window grant's Start
// gets no answer there, nor a dialog. The portal has taken the grant out of
// the store at SelectSources (it does so for every restore token) and does
// not put it back. Closing the session leaves the desktop serving others.
TEST_F(WindowStreamOnMutter, AWindowGrantsStartGetsNoAnswerAndNoDialog) {
  constexpr auto kBound = 20s;  // far beyond a dialog's or a restore's time here
  auto window = ColourWindow::show(*stack, {.rgb = 0x808020, .width = 500, .height = 300, .title = "Granted window"});
  ASSERT_TRUE(window) << window.error().fmt();
  auto token = seed_window_grant(*stack, kAppDesktop, "Granted window");
  ASSERT_TRUE(token) << token.error().fmt();
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto session = client->create_session();
  ASSERT_TRUE(session) << session.error().fmt();
  ASSERT_TRUE(client->select_sources(*session, {.types = PortalClient::kWindow, .restore_token = *token}));
  auto held = [&] {
    auto grants = screen_cast_grants(*stack);
    return grants && std::find(grants->begin(), grants->end(), *token) != grants->end();
  };
  EXPECT_FALSE(held()) << "the portal kept the grant in the store";
  auto answer = client->start(*session, kBound);
  ASSERT_FALSE(answer) << "Start answered " << answer->response;
  EXPECT_NE(answer.error().fmt().find("no answer in time"), std::string::npos) << answer.error().fmt();
  EXPECT_TRUE((*rd)->wait_for_no_dialog(kLimit));
  EXPECT_FALSE(held());
  ASSERT_TRUE(client->close_session(*session));

  // GNOME's backend is still there, and serves a monitor's grant.
  auto backend = stack->bus_name_owned("org.freedesktop.impl.portal.desktop.gnome");
  ASSERT_TRUE(backend) << backend.error().fmt();
  EXPECT_TRUE(*backend);
  auto monitor_grant = seed_screen_cast_grant(*stack);
  ASSERT_TRUE(monitor_grant) << monitor_grant.error().fmt();
  auto next = client->create_session();
  ASSERT_TRUE(next) << next.error().fmt();
  ASSERT_TRUE(client->select_sources(*next, *monitor_grant, false));
  auto served = client->start(*next, kLimit);
  ASSERT_TRUE(served) << served.error().fmt();
  EXPECT_EQ(served->response, 0u);
  (void)client->close_session(*next);
}

}  // namespace
}  // namespace zavo::test
