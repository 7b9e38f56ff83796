// The fixtures of the gnome-shell form of the headless desktop, each shown to
// work there: the shell is up with its Overview left, its Introspect lists a
// client's window and the portal's dialog, the tests' own Wayland client is
// resized, repainted, maximized and closed from outside, a window row of the
// dialog pressed shares that window, and a seeded window grant starts the
// window's stream with no dialog.
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/wayland/portal_client.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/screen_content.hpp"
#include "tests/support/wayland/screen_probe.hpp"
#include "tests/support/wayland/shell_introspect.hpp"
#include "tests/support/wayland/wayland_bus.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

// Each wait gets this limit for itself; it does not bound a whole test.
constexpr auto kLimit = 90s;  // generous: a loaded machine
// Used both as the id the shell should report for a `ColourWindow` and as the id a grant is seeded
// for, so it has to stay in step with what the test client announces.
constexpr const char* kAppDesktop = "zavo-test-client.desktop";

class ShellFixturesOnGnomeShell : public ::testing::Test {
 protected:
  // A skip here also keeps GoogleTest from running the test body, which is why the tests use
  // `stack` without a null check.
  void SetUp() override {
    auto shared = WaylandStack::shared();
    if (!shared) GTEST_SKIP() << shared.error().fmt();
    stack = std::move(*shared);
    if (stack->form() != WaylandForm::GnomeShell) GTEST_SKIP() << "runs on the form gnome-shell only";
  }

  // The window stream of a started session, with its crop asked for.
  Result<std::unique_ptr<ScreenProbe>> window_probe(PortalClient& client, const std::string& session,
                                                    const StartAnswer& answer) {
    // Only `streams[0]` is read below, so an answer with no stream, or with several, becomes an
    // error here instead of a bad index or an arbitrary choice.
    if (answer.streams.size() != 1) return fail(CoreError::invalid("not one stream"));
    // `TRY` leaves with the error if the portal gives no descriptor. Once handed to `connect_fd`
    // the descriptor belongs to the probe, so it is not closed here.
    const int fd = TRY(client.open_pipewire_remote(session));
    return ScreenProbe::connect_fd(fd, answer.streams[0].node, ProbeOptions{.crop_meta = true});
  }

  // A member of the fixture, so it outlives the windows, buses and probes that a test body makes
  // as locals from it.
  std::unique_ptr<WaylandStack> stack;
};

TEST_F(ShellFixturesOnGnomeShell, TheShellIsUpWithTheOverviewLeftAndListsAClientWindowByItsAppIdAndTitle) {
  auto bus = WaylandBus::connect(*stack);
  ASSERT_TRUE(bus) << bus.error().fmt();
  auto overview = bus->call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.gnome.Shell", "OverviewActive"), "(v)");
  ASSERT_TRUE(overview) << overview.error().fmt();
  GVariant* value = nullptr;
  // The format takes the inner value out of its variant box and returns a reference of its own,
  // which the unref below gives back.
  g_variant_get(overview->get(), "(v)", &value);
  EXPECT_FALSE(g_variant_get_boolean(value));
  g_variant_unref(value);

  auto window = ColourWindow::show(*stack, {.rgb = 0x3070d0, .width = 640, .height = 400, .title = "Blue window"});
  ASSERT_TRUE(window) << window.error().fmt();
  auto shell = ShellIntrospect::open(*stack);
  ASSERT_TRUE(shell) << shell.error().fmt();
  auto listed = (*shell)->wait_for_window("Blue window", kLimit);
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(listed->app_id, kAppDesktop);
  EXPECT_EQ(listed->client_type, 0u);  // Wayland
  EXPECT_EQ(listed->width, 640);
  EXPECT_EQ(listed->height, 400);

  // The caller's name is held while the object lives.
  auto second = ShellIntrospect::open(*stack);
  // `shell` is still in scope and holds the name. `open` accepts only the reply "now the primary
  // owner", so the second call has to fail.
  EXPECT_FALSE(second);
}

TEST_F(ShellFixturesOnGnomeShell, TheColourWindowIsResizedRepaintedMaximizedAndClosedFromOutside) {
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();
  auto screen = (*rd)->probe();
  ASSERT_TRUE(screen) << screen.error().fmt();
  auto shell = ShellIntrospect::open(*stack);
  ASSERT_TRUE(shell) << shell.error().fmt();

  constexpr std::uint32_t kFirst = 0xc03080, kSecond = 0x20a0a0;
  auto window = ColourWindow::show(*stack, {.rgb = kFirst, .width = 600, .height = 400, .title = "Changing window"});
  ASSERT_TRUE(window) << window.error().fmt();
  // Waits for the exact size on screen. The box spans every pixel near `rgb`, so a covered edge,
  // or the same colour elsewhere on the screen, keeps it from matching. The newest picture is
  // tried first, which matters because no further one comes while the screen stands still.
  auto sized = [&](std::uint32_t rgb, int width, int height) {
    return (*screen)->wait_for(
        [&](const ScreenPicture& p) {
          auto box = p.box_of(rgb);
          return box && box->width == width && box->height == height;
        },
        kLimit);
  };
  ASSERT_TRUE(sized(kFirst, 600, 400)) << "the window did not show at 600 × 400";

  ASSERT_TRUE((*window)->resize(400, 300));
  // Read with no wait in between, so `resize` must have the new width in place by the time it
  // returns.
  EXPECT_EQ((*window)->width(), 400);
  ASSERT_TRUE(sized(kFirst, 400, 300)) << "the window did not take 400 × 300";
  // This wait matches the title alone and would accept an entry that still had the old size. That
  // is why the 400 × 300 pixels are awaited first.
  auto listed = (*shell)->wait_for_window("Changing window", kLimit);
  ASSERT_TRUE(listed) << listed.error().fmt();
  EXPECT_EQ(listed->width, 400);
  EXPECT_EQ(listed->height, 300);

  ASSERT_TRUE((*window)->paint(kSecond));
  ASSERT_TRUE(sized(kSecond, 400, 300)) << "the window was not repainted";

  // Maximized: the work area below the top bar.
  ASSERT_TRUE((*window)->maximize());
  EXPECT_EQ((*window)->width(), stack->monitors()[0].width);
  // The 32 is the height of the top bar: on a 1080 pixel high monitor the window would get 1048.
  EXPECT_EQ((*window)->height(), stack->monitors()[0].height - 32);
  // The box starts at y = 32 and reaches the right and bottom edges. A picture without the colour
  // gives an empty optional, which never equals a box, so the wait goes on.
  auto full = (*screen)->wait_for(
      [&](const ScreenPicture& p) { return p.box_of(kSecond) == ScreenPicture::Box{0, 32, p.width, p.height - 32}; },
      kLimit);
  ASSERT_TRUE(full) << full.error().fmt();
  ASSERT_TRUE((*window)->unmaximize());
  // No size was passed to `unmaximize`: the 400 has to come from the state before maximizing.
  EXPECT_EQ((*window)->width(), 400);
  ASSERT_TRUE(sized(kSecond, 400, 300)) << "the window did not go back to 400 × 300";

  ASSERT_TRUE((*window)->close());
  EXPECT_TRUE((*shell)->wait_for_no_window("Changing window", kLimit));
}

TEST_F(ShellFixturesOnGnomeShell, TheDialogIsSeenThroughIntrospectAndAWindowRowPressedSharesThatWindow) {
  // Far more than the tolerance of 8 apart in red and green, so a pixel of one window cannot pass
  // for the other. The window sizes differ too, so the crop alone tells which one was shared.
  constexpr std::uint32_t kRed = 0xd01010, kGreen = 0x10c020;
  // The dialog lists the windows in the order they were mapped.
  auto red = ColourWindow::show(*stack, {.rgb = kRed, .width = 700, .height = 500, .title = "Red row"});
  ASSERT_TRUE(red) << red.error().fmt();
  auto green = ColourWindow::show(*stack, {.rgb = kGreen, .width = 500, .height = 400, .title = "Green row"});
  ASSERT_TRUE(green) << green.error().fmt();
  auto shell = ShellIntrospect::open(*stack);
  ASSERT_TRUE(shell) << shell.error().fmt();
  ASSERT_TRUE((*shell)->wait_for_window("Green row", kLimit));
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto session = client->create_session();
  ASSERT_TRUE(session) << session.error().fmt();
  ASSERT_TRUE(client->select_sources(*session, {.types = PortalClient::kWindow}));
  // Declared out here because the callback fills it by reference while `start_pressing` runs, and
  // it is checked afterwards.
  ShellIntrospect::Window dialog;
  // The callback may use up `kLimit` twice, 90 s waiting for the dialog and 90 s pressing in it,
  // so the whole start is given 180 s.
  auto answer = client->start_pressing(
      *session,
      [&]() -> Result<void> {
        // Pressing starts only once the shell lists the dialog. The lambda names its return type
        // so that `TRY` can return the error from it.
        dialog = TRY((*shell)->wait_for_dialog(kLimit));
        // Rows count from 0: red was mapped first and is row 0, green is row 1.
        return (*rd)->press_share(kLimit, {1});
      },
      2 * kLimit);
  ASSERT_TRUE(answer) << answer.error().fmt();
  EXPECT_EQ(dialog.app_id, "xdg-desktop-portal-gnome.desktop");
  // Response 0 is the portal's success; a cancelled request gives 1. The streams mean something
  // only after a 0.
  ASSERT_EQ(answer->response, 0u);
  ASSERT_EQ(answer->streams.size(), 1u);
  EXPECT_EQ(answer->streams[0].source_type, PortalClient::kWindow);
  EXPECT_TRUE((*shell)->wait_for_no_window(ShellIntrospect::kDialogTitle, kLimit));

  auto probe = window_probe(*client, *session, *answer);
  ASSERT_TRUE(probe) << probe.error().fmt();
  // Pictures without a valid crop are passed over, so the checks below can rely on having one.
  auto picture = (*probe)->wait_for([](const ScreenPicture& p) { return p.crop.has_value(); }, kLimit);
  ASSERT_TRUE(picture) << picture.error().fmt();
  // The extra parentheses keep the macro from splitting the braces at their commas. 500 × 400 is
  // the green window's size; the red one would give 700 × 500.
  EXPECT_EQ(picture->crop, (ScreenPicture::Box{0, 0, 500, 400}));
  // The crop begins at (0, 0), so (10, 10) lies inside the window. On a failure the pixel is
  // printed in hex, to compare with the colour constants.
  EXPECT_TRUE(picture->near(10, 10, kGreen)) << std::hex << picture->at(10, 10);

  // "Remember this selection" was on: the grant is in the store.
  ASSERT_FALSE(answer->restore_token.empty());
  auto grants = screen_cast_grants(*stack);
  ASSERT_TRUE(grants) << grants.error().fmt();
  EXPECT_NE(std::find(grants->begin(), grants->end(), answer->restore_token), grants->end());
  (void)client->close_session(*session);
}

TEST_F(ShellFixturesOnGnomeShell, ASeededWindowGrantStartsTheWindowsStreamWithNoDialog) {
  constexpr std::uint32_t kColour = 0xe08020;
  auto window = ColourWindow::show(*stack, {.rgb = kColour, .width = 640, .height = 360, .title = "Seeded window"});
  ASSERT_TRUE(window) << window.error().fmt();
  auto shell = ShellIntrospect::open(*stack);
  ASSERT_TRUE(shell) << shell.error().fmt();
  // The window is known to the shell before the grant is seeded for it by app id and title.
  ASSERT_TRUE((*shell)->wait_for_window("Seeded window", kLimit));
  auto token = seed_window_grant(*stack, kAppDesktop, "Seeded window");
  ASSERT_TRUE(token) << token.error().fmt();

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto session = client->create_session();
  ASSERT_TRUE(session) << session.error().fmt();
  // The token stands in for the user's choice, and the source type is the same as the one seeded:
  // a window.
  ASSERT_TRUE(client->select_sources(*session, {.types = PortalClient::kWindow, .restore_token = *token}));
  // Nothing presses a dialog here: an answer means none was shown.
  auto answer = client->start(*session, kLimit);
  ASSERT_TRUE(answer) << answer.error().fmt() << " (did the dialog show?)";
  ASSERT_EQ(answer->response, 0u);
  auto probe = window_probe(*client, *session, *answer);
  ASSERT_TRUE(probe) << probe.error().fmt();
  auto picture = (*probe)->wait_for([](const ScreenPicture& p) { return p.crop.has_value(); }, kLimit);
  ASSERT_TRUE(picture) << picture.error().fmt();
  EXPECT_EQ(picture->crop, (ScreenPicture::Box{0, 0, 640, 360}));
  // The middle of the window: half of 640 and half of 360.
  EXPECT_TRUE(picture->near(320, 180, kColour)) << std::hex << picture->at(320, 180);
  (void)client->close_session(*session);
}

}  // namespace
}  // namespace zavo::test
