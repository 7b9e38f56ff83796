// The headless Wayland desktop itself, without the program: a small client of
// the screen-cast portal gets a monitor's stream from a seeded grant with no
// dialog, and through the real dialog pressed with mutter's pointer.

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/capture/x11/x11_displays.hpp"
#include "tests/support/test_window.hpp"
#include "tests/support/wayland/portal_client.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/screen_content.hpp"
#include "tests/support/wayland/screen_probe.hpp"
#include "tests/support/wayland/wayland_bus.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

// Turns the stack's Result into a plain pointer that the macro below can test. On failure the
// formatted reason goes to *why and the answer is null; on success *why is left as it was.
std::unique_ptr<WaylandStack> shared_stack(std::string* why) {
  auto stack = WaylandStack::shared();
  if (!stack) {
    *why = stack.error().fmt();
    return nullptr;
  }
  return std::move(*stack);
}

// Kept as bare statements with no enclosing block, because `name` has to stay declared in the
// test's own scope. GTEST_SKIP returns from the function it stands in, so this belongs directly in
// a test body and not in a helper that returns a value. Pasting `name` into the reason's variable
// keeps two uses in one scope apart.
#define SHARED_STACK_OR_SKIP(name)            \
  std::string why_##name;                     \
  auto name = shared_stack(&why_##name);      \
  if (!name) GTEST_SKIP() << why_##name

bool has_node(const std::vector<PipeWireNode>& nodes, std::uint32_t id) {
  return std::any_of(nodes.begin(), nodes.end(), [&](const PipeWireNode& n) { return n.id == id; });
}

TEST(WaylandStack, ASeededGrantStartsTheMonitorsStreamWithNoDialog) {
  SHARED_STACK_OR_SKIP(stack);
  // The run's stack is shared, so the store may already hold grants of other tests. The counts
  // below are therefore compared with this one and not with a fixed number.
  auto before = screen_cast_grants(*stack);
  ASSERT_TRUE(before) << before.error().fmt();
  auto token = seed_screen_cast_grant(*stack);
  ASSERT_TRUE(token) << token.error().fmt();
  auto grants = screen_cast_grants(*stack);
  ASSERT_TRUE(grants) << grants.error().fmt();
  EXPECT_NE(std::find(grants->begin(), grants->end(), *token), grants->end());
  EXPECT_EQ(grants->size(), before->size() + 1);

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto session = client->create_session();
  ASSERT_TRUE(session) << session.error().fmt();
  auto selected = client->select_sources(*session, *token, false);
  ASSERT_TRUE(selected) << selected.error().fmt();
  // Nothing presses a dialog here: an answer means none was shown.
  auto started = client->start(*session, 30s);
  ASSERT_TRUE(started) << started.error().fmt() << " (did the dialog show?)";
  // 0 is the portal's success; a cancelled dialog answers 1.
  ASSERT_EQ(started->response, 0u);
  ASSERT_EQ(started->streams.size(), 1u);
  // Monitor 0, because the seeding call above was left at its default list {0}.
  const auto& monitor = stack->monitors()[0];
  EXPECT_EQ(started->streams[0].width, monitor.width);
  EXPECT_EQ(started->streams[0].height, monitor.height);
  EXPECT_EQ(started->streams[0].x, monitor.x);
  EXPECT_EQ(started->streams[0].y, monitor.y);
  // The start answers a token for its grant, which takes the seeded one's
  // place: still one grant more than before.
  EXPECT_FALSE(started->restore_token.empty());
  auto after = screen_cast_grants(*stack);
  ASSERT_TRUE(after) << after.error().fmt();
  EXPECT_EQ(after->size(), before->size() + 1);
  // The answered token is looked up in its own right; the test does not require it to equal the
  // seeded one.
  EXPECT_NE(std::find(after->begin(), after->end(), started->restore_token), after->end());

  auto nodes = pipewire_nodes(*stack);
  ASSERT_TRUE(nodes) << nodes.error().fmt();
  EXPECT_TRUE(has_node(*nodes, started->streams[0].node));
  // The monitor's pictures come through the portal's PipeWire connection.
  auto remote = client->open_pipewire_remote(*session);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto probe = ScreenProbe::connect_fd(*remote, started->streams[0].node);
  ASSERT_TRUE(probe) << probe.error().fmt();
  // The condition accepts whatever picture comes, so the wait ends at the first one and fails only
  // if none arrives within 30 s.
  auto picture = (*probe)->wait_for([](const ScreenPicture&) { return true; }, 30s);
  ASSERT_TRUE(picture) << picture.error().fmt();
  EXPECT_EQ(picture->width, monitor.width);
  EXPECT_EQ(picture->height, monitor.height);
  // Drops the probe itself, not just the Result around it, so the consumer is gone before the
  // session is closed.
  probe->reset();

  // The session's end takes its stream with it.
  ASSERT_TRUE(client->close_session(*session));
  // The node may outlive the answer to the close, so the graph is listed again up to 300 times
  // with 100 ms between, about 30 s plus the calls' own time. A listing that fails ends the test
  // at once.
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    auto now = pipewire_nodes(*stack);
    ASSERT_TRUE(now) << now.error().fmt();
    gone = !has_node(*now, started->streams[0].node);
    if (!gone) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(gone);
}

// A session with no grant: the desktop's dialog shows, and the pointer
// presses it as a user would.
struct DialogRun {
  // Both results begin as errors, so a run that never came to the start or to the press can't read
  // as a success.
  Result<StartAnswer> answer = fail(CoreError::invalid("not started"));
  Result<void> pressed = fail(CoreError::invalid("not pressed"));
};

// Start blocks until the dialog is answered, so `press` runs on a second thread while this one
// waits in `start`. A failure in the setup returns before that thread exists. `multiple` lets the
// dialog share more than one monitor. The session is closed before returning, so callers get the
// answer but no live stream.
template <class Press>
DialogRun start_through_dialog(const WaylandStack& stack, PortalClient& client, Press press, bool multiple = false) {
  DialogRun run;
  // Puts the same error in both results, so a test prints the real reason whichever one it checks
  // first.
  auto failed = [](const CoreError& error) { return DialogRun{fail(error), fail(error)}; };
  auto session = client.create_session();
  if (!session) return failed(session.error());
  if (auto selected = client.select_sources(*session, "", multiple); !selected) return failed(selected.error());
  // Opened before the thread starts, so that a failure here can return with nothing to join.
  auto rd = RemoteDesktop::open(stack);
  if (!rd) return failed(rd.error());
  // The thread writes only `run.pressed` and this one only `run.answer`, so the two need no lock.
  // The lambda holds references to locals, which must outlive it.
  std::thread presser([&] { run.pressed = press(**rd); });
  // 90 s is longer than the 60 s the tests give their press, so a press that times out has
  // reported its own error before this wait runs out.
  run.answer = client.start(*session, 90s);
  // Must come before `run` is read or returned, and before `rd` goes. Destroying a thread that is
  // still joinable would end the whole process.
  presser.join();
  (void)client.close_session(*session);
  return run;
}

TEST(WaylandStack, TheDialogPressedWithThePointerGrantsTheMonitorAndRemembersIt) {
  SHARED_STACK_OR_SKIP(stack);
  // A full-screen client under it, as a game would be.
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();
  // The probe is open before the window is shown, since the screen cast sends pictures only when
  // the screen changes.
  auto probe = (*rd)->probe();
  ASSERT_TRUE(probe) << probe.error().fmt();
  auto foot = WaylandClientWindow::show(*stack, 0x406080);
  ASSERT_TRUE(foot) << foot.error().fmt();
  // Waits until the colour fills the whole monitor, so the dialog opens over a client that is
  // really on screen.
  auto shown = (*probe)->wait_for_box(0x406080, stack->monitors()[0].width, stack->monitors()[0].height, 60s);
  ASSERT_TRUE(shown) << shown.error().fmt();

  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  // This `rd` is the session that start_through_dialog opened for the press, not the outer one,
  // which serves the probe.
  auto run = start_through_dialog(*stack, *client, [](RemoteDesktop& rd) { return rd.press_share(60s); });
  // The press is checked before the answer, because a failed press is the likelier cause of a
  // start that got none.
  ASSERT_TRUE(run.pressed) << run.pressed.error().fmt();
  ASSERT_TRUE(run.answer) << run.answer.error().fmt();
  ASSERT_EQ(run.answer->response, 0u);
  ASSERT_EQ(run.answer->streams.size(), 1u);
  EXPECT_EQ(run.answer->streams[0].width, stack->monitors()[0].width);
  // "Remember this selection" was on: the grant is in the store, and a
  // session that passes its token starts with no dialog.
  const std::string token = run.answer->restore_token;
  ASSERT_FALSE(token.empty());
  auto grants = screen_cast_grants(*stack);
  ASSERT_TRUE(grants) << grants.error().fmt();
  EXPECT_NE(std::find(grants->begin(), grants->end(), token), grants->end());

  // A second session with no presser beside it: only the remembered grant can let this start
  // succeed.
  auto session = client->create_session();
  ASSERT_TRUE(session) << session.error().fmt();
  ASSERT_TRUE(client->select_sources(*session, token, false));
  auto again = client->start(*session, 30s);
  ASSERT_TRUE(again) << again.error().fmt() << " (did the dialog show?)";
  EXPECT_EQ(again->response, 0u);
  EXPECT_EQ(again->streams.size(), 1u);
  (void)client->close_session(*session);
}

TEST(WaylandStack, CancelInTheDialogRefusesTheStart) {
  SHARED_STACK_OR_SKIP(stack);
  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto run = start_through_dialog(*stack, *client, [](RemoteDesktop& rd) { return rd.press_cancel(60s); });
  ASSERT_TRUE(run.pressed) << run.pressed.error().fmt();
  ASSERT_TRUE(run.answer) << run.answer.error().fmt();
  // A refusal is still an answer: the Result holds a value, and the cancel shows in its response.
  EXPECT_EQ(run.answer->response, 1u);
  EXPECT_TRUE(run.answer->streams.empty());
}

bool same_box(const ScreenPicture::Box& a, const ScreenPicture::Box& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

TEST(WaylandStack, AWaylandClientAndAnX11WindowShowWhereTheyAre) {
  SHARED_STACK_OR_SKIP(stack);
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();
  auto probe = (*rd)->probe();
  ASSERT_TRUE(probe) << probe.error().fmt();
  const auto& monitor = stack->monitors()[0];

  constexpr std::uint32_t kWaylandColour = 0x2060c0, kX11Colour = 0xe0a020;
  auto foot = WaylandClientWindow::show(*stack, kWaylandColour);
  ASSERT_TRUE(foot) << foot.error().fmt();
  auto full = (*probe)->wait_for_box(kWaylandColour, monitor.width, monitor.height, 60s);
  ASSERT_TRUE(full) << full.error().fmt();
  // The first monitor lies at (0, 0), so places in its picture are also places on the desktop.
  EXPECT_TRUE(same_box(*full, {0, 0, monitor.width, monitor.height}));

  auto x11 = X11Window::show(*stack, 200, 150, 320, 240, kX11Colour);
  ASSERT_TRUE(x11) << x11.error().fmt();
  auto placed = (*probe)->wait_for_box(kX11Colour, 320, 240, 30s);
  ASSERT_TRUE(placed) << placed.error().fmt();
  EXPECT_TRUE(same_box(*placed, {200, 150, 320, 240}));
  auto picture = (*probe)->latest();
  ASSERT_TRUE(picture);
  // The X11 window begins at (200, 150), so (100, 100) lies outside it, above and to the left, and
  // must still show the client beneath.
  EXPECT_TRUE(picture->near(100, 100, kWaylandColour));  // the Wayland client around it

  // A window of its own size, placed by mutter.
  x11->reset();
  foot->reset();
  constexpr std::uint32_t kWindowColour = 0x30c050;
  auto window = WaylandClientWindow::show(*stack, kWindowColour, 480, 320);
  ASSERT_TRUE(window) << window.error().fmt();
  // The wait is given 400 × 250, less than the 480 × 320 asked for, and the checks below set the
  // upper limit, so the window's exact size is left open.
  auto box = (*probe)->wait_for_box(kWindowColour, 400, 250, 60s);
  ASSERT_TRUE(box) << box.error().fmt();
  EXPECT_LE(box->width, 480);
  EXPECT_LE(box->height, 320);
  EXPECT_GT(box->x, 0);
  EXPECT_GT(box->y, 0);
}

// A session started from a seeded grant; its stream's node.
struct SeededSession {
  std::string session;
  StartAnswer answer;
};

// Seeds a grant, opens a session and starts it with the grant's token; the first step that fails
// gives its error. The session is left open on success, and its id is handed back for opening the
// PipeWire remote or closing it.
Result<SeededSession> start_seeded(const WaylandStack& stack, PortalClient& client, const std::vector<int>& monitors) {
  const std::string token = TRY(seed_screen_cast_grant(stack, monitors));
  SeededSession s;
  s.session = TRY(client.create_session());
  // Several monitors need a session that allows several sources: {0} passes false, {0, 1} passes
  // true.
  TRY(client.select_sources(s.session, token, monitors.size() > 1));
  s.answer = TRY(client.start(s.session, 30s));
  // A refused start becomes an error here, so callers need not look at the response themselves.
  if (s.answer.response != 0) return fail(CoreError::device(fmt::format("Start answered {}", s.answer.response)));
  return s;
}

// What a consumer sees when the desktop's stream goes (pw-cli destroy): its
// stream falls back from streaming to paused, and the node leaves the graph.
// The portal does not close the session for it.
TEST(WaylandStack, DestroyingAStreamsNodeEndsItsConsumersStream) {
  SHARED_STACK_OR_SKIP(stack);
  auto client = PortalClient::connect(*stack);
  ASSERT_TRUE(client) << client.error().fmt();
  auto started = start_seeded(*stack, *client, {0});
  ASSERT_TRUE(started) << started.error().fmt();
  ASSERT_EQ(started->answer.streams.size(), 1u);
  const auto node = started->answer.streams[0].node;
  auto remote = client->open_pipewire_remote(started->session);
  ASSERT_TRUE(remote) << remote.error().fmt();
  auto probe = ScreenProbe::connect_fd(*remote, node);
  ASSERT_TRUE(probe) << probe.error().fmt();
  // A first picture proves the stream was running; the check below needs "streaming" among the
  // recorded states.
  ASSERT_TRUE((*probe)->wait_for([](const ScreenPicture&) { return true; }, 30s));

  ASSERT_TRUE(destroy_pipewire_node(*stack, node));
  auto nodes = pipewire_nodes(*stack);
  ASSERT_TRUE(nodes) << nodes.error().fmt();
  EXPECT_FALSE(has_node(*nodes, node));
  // Looks for "paused" only from the first "streaming" on, because a stream can also be paused on
  // its way up. States of paused, streaming give false; paused, streaming, paused give true.
  auto left_streaming = [&] {
    auto states = (*probe)->states();
    auto streaming = std::find(states.begin(), states.end(), "streaming");
    return streaming != states.end() && std::find(streaming, states.end(), "paused") != states.end();
  };
  for (int i = 0; i < 300 && !left_streaming(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(left_streaming());
  (void)client->close_session(started->session);
}

TEST(WaylandStack, APrivateStackHasTwoMonitorsWhichTheDialogListsAndItsPortalCanBeEnded) {
  auto stack = WaylandStack::start_private({"1920x1080", "1280x1024"});
  // Only missing programs skip the test; a stack that failed to come up fails at the next line.
  if (!stack && stack.error().kind() == CoreError::Kind::Unsupported) GTEST_SKIP() << stack.error().fmt();
  ASSERT_TRUE(stack) << stack.error().fmt();
  const auto& monitors = (*stack)->monitors();
  ASSERT_EQ(monitors.size(), 2u);

  // The program's display list on XWayland names the same monitors.
  (*stack)->export_to_this_process();
  auto displays = x11::list_x11_displays((*stack)->get("DISPLAY"));
  ASSERT_TRUE(displays) << displays.error().fmt() << "\n" << (*stack)->log_tail("mutter");
  ASSERT_EQ(displays->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*displays)[i].id, monitors[i].display_id);
    EXPECT_EQ((*displays)[i].x, monitors[i].x);
    EXPECT_EQ((*displays)[i].y, monitors[i].y);
    EXPECT_EQ((*displays)[i].width, static_cast<std::uint32_t>(monitors[i].width));
    EXPECT_EQ((*displays)[i].height, static_cast<std::uint32_t>(monitors[i].height));
  }

  // A grant of both monitors starts both streams with no dialog.
  {
    auto client = PortalClient::connect(**stack);
    ASSERT_TRUE(client) << client.error().fmt();
    auto started = start_seeded(**stack, *client, {0, 1});
    ASSERT_TRUE(started) << started.error().fmt() << " (did the dialog show?)";
    ASSERT_EQ(started->answer.streams.size(), 2u);
    // Sorted before comparing, so the order in which the portal lists the streams does not matter.
    std::vector<std::pair<int, int>> sizes;
    for (const auto& s : started->answer.streams) sizes.emplace_back(s.width, s.height);
    std::sort(sizes.begin(), sizes.end());
    EXPECT_EQ(sizes, (std::vector<std::pair<int, int>>{{1280, 1024}, {1920, 1080}}));
  }

  // The dialog lists the monitors in their order; the second row alone
  // shares the second monitor.
  {
    auto client = PortalClient::connect(**stack);
    ASSERT_TRUE(client) << client.error().fmt();
    auto run = start_through_dialog(
        **stack, *client, [](RemoteDesktop& rd) { return rd.press_share(60s, {1}); }, true);
    ASSERT_TRUE(run.pressed) << run.pressed.error().fmt();
    ASSERT_TRUE(run.answer) << run.answer.error().fmt();
    ASSERT_EQ(run.answer->streams.size(), 1u);
    EXPECT_EQ(run.answer->streams[0].width, 1280);
    // The monitors are laid out left to right, so the second begins where the first, 1920 wide,
    // ends.
    EXPECT_EQ(run.answer->streams[0].x, 1920);
  }

  // Kept for the end, since the sessions above need the portal. The call returns only once the bus
  // name is free, so a single look at it is enough.
  ASSERT_TRUE((*stack)->kill_program("portal"));
  auto owned = (*stack)->bus_name_owned("org.freedesktop.portal.Desktop");
  ASSERT_TRUE(owned) << owned.error().fmt();
  EXPECT_FALSE(*owned);
}

// The hotkey case: an X11 window on XWayland that mutter has focused gets the
// keys sent through RemoteDesktop, once the keyboard's focus has reached it.
TEST(WaylandStack, AKeySentThroughRemoteDesktopReachesTheFocusedX11Window) {
  SHARED_STACK_OR_SKIP(stack);
  // Comes before the window program, whose `start` is given no stack and so has to find the
  // display through the environment.
  stack->export_to_this_process();
  auto program = TestWindowProgram::start();
  ASSERT_TRUE(program) << program.error().fmt();
  ASSERT_TRUE(program->open("focused", 400, 300, "c04040"));
  auto active = program->send("activate focused");
  ASSERT_TRUE(active) << active.error().fmt();
  auto rd = RemoteDesktop::open(*stack);
  ASSERT_TRUE(rd) << rd.error().fmt();
  // Asks the window program for its running count of key presses; used both for the focus wait and
  // for the check after the key.
  auto presses = [&]() -> Result<int> {
    const std::string answer = TRY(program->send("presses focused"));
    return std::stoi(answer);
  };
  // The count this wait answers is the baseline, not zero, as keys may have reached the window
  // before.
  auto before = (*rd)->wait_for_keys_to_reach(presses, 60s);
  ASSERT_TRUE(before) << before.error().fmt();

  // An evdev code; X11 numbers the same key 8 higher, 38.
  constexpr std::uint32_t kKeyA = 30;
  ASSERT_TRUE((*rd)->press_keys({kKeyA}));
  int now = *before;
  // Stops at the first change of the count or after about 30 s; with a baseline of 3, the test
  // passes if the first new value is 4.
  for (int i = 0; i < 300 && now == *before; ++i) {
    auto seen = presses();
    ASSERT_TRUE(seen) << seen.error().fmt();
    now = *seen;
    if (now == *before) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(now, *before + 1);
}

}  // namespace
}  // namespace zavo::test
