// The screen sharing of WaylandCapture on the headless GNOME desktop of the
// wayland tier, through the real screen-cast portal: a preview asked while
// the dialog is up answers at once; an answer that another client of the
// bus sends at the request's path is not taken; a restored grant of more
// displays than needed opens only the streams needed; a folder where the
// grant's file belongs is told once and adds no grant to the desktop's
// store; the backend ending during the dialog is a failure, not the user's
// refusal; a call-off at any moment of the share ends it with no dialog
// left. Without a portal on the bus, the answer is kept for the bus
// connection and asked again on a new bus. Previews before capture: with a
// grant they open its sharing with no dialog, kept while they come and
// closed once they stop; a start takes that session over; without a grant
// no session opens.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "core/capture/wayland/screen_grant.hpp"
#include "core/capture/wayland/wayland_capture.hpp"
#include "core/capture/x11/x11_capture.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wayland/remote_desktop.hpp"
#include "tests/support/wayland/wayland_bus.hpp"
#include "tests/support/wayland/wayland_stack.hpp"

namespace zavo::wayland {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 120s;  // generous: a loaded machine

using ShareAnswer = Result<std::vector<std::string>>;

class PortalShare : public ::testing::Test {
 protected:
  // A test whose desktop may not survive it, or that needs other monitors,
  // has a stack of its own with these monitors.
  virtual std::vector<std::string> own_stack() const { return {}; }

  void SetUp() override {
    auto stack = !own_stack().empty() ? test::WaylandStack::start_private(own_stack()) : test::WaylandStack::shared();
    if (!stack) GTEST_SKIP() << stack.error().fmt();
    stack_ = std::move(*stack);
    stack_->export_to_this_process();
    grant_file_ = dir / "local" / std::string(kGrantFileName);
    capture = std::make_shared<WaylandCapture>(x11::X11Capture::from_environment(), grant_file_);
    auto remote = test::RemoteDesktop::open(*stack_);
    ASSERT_TRUE(remote) << remote.error().fmt();
    remote_ = std::move(*remote);
    auto grants = test::screen_cast_grants(*stack_);
    ASSERT_TRUE(grants) << grants.error().fmt();
    grants_before_ = std::move(*grants);
  }
  void TearDown() override {
    if (capture) capture->end_screen_share();
  }

  // The displays of the stack's monitors `monitors`, as the capture lists them.
  std::vector<Display> displays_of(const std::vector<int>& monitors) const {
    std::vector<Display> out;
    Result<std::vector<Display>> listed = capture->displays();
    EXPECT_TRUE(listed) << listed.error().fmt();
    if (!listed) return out;
    for (int m : monitors)
      for (const Display& d : *listed)
        if (d.id == stack_->monitors()[m].display_id) out.push_back(d);
    EXPECT_EQ(out.size(), monitors.size());
    return out;
  }

  // A share of `monitors` on a thread of its own; the request lives in the
  // fixture, so it outlives the share.
  std::future<ShareAnswer> share_in_background(const std::vector<int>& monitors = {0}) {
    request_.displays = displays_of(monitors);
    return std::async(std::launch::async, [this] { return capture->share_screens(request_); });
  }

  // Whether the desktop's store holds the same grants as before the test.
  bool store_unchanged() const {
    auto grants = test::screen_cast_grants(*stack_);
    return grants && *grants == grants_before_;
  }

  std::unique_ptr<test::WaylandStack> stack_;
  test::TempDir dir;
  fs::path grant_file_;
  std::shared_ptr<WaylandCapture> capture;
  std::unique_ptr<test::RemoteDesktop> remote_;
  std::vector<std::string> grants_before_;
  ScreenShareRequest request_;
};

TEST_F(PortalShare, APreviewWhileTheDialogIsUpAnswersAtOnce) {
  auto share = share_in_background();
  ASSERT_TRUE(remote_->wait_for_dialog(kLimit));
  auto preview = std::async(std::launch::async, [&] { return capture->preview(request_.displays.front(), 320); });
  // Answered while the dialog still waits for the user.
  ASSERT_EQ(preview.wait_for(kLimit), std::future_status::ready) << "the preview waited for the dialog";
  Result<PreviewFrame> answered = preview.get();
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().fmt(), kPreviewLater);
  EXPECT_EQ(share.wait_for(0s), std::future_status::timeout);
  ASSERT_TRUE(remote_->press_cancel(kLimit));
  ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready);
  ShareAnswer shared = share.get();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().fmt(), kShareRefused);
}

// The request objects the portal holds now: their paths.
std::vector<std::string> portal_requests(const test::WaylandStack& stack) {
  auto listed = test::portal_objects(stack, "request");
  return listed ? *listed : std::vector<std::string>{};
}

// Another client of the bus answers the pending Start first, sent straight
// to the share's connection with made-up streams and a made-up token: the
// share waits on for the portal's own answer, the user's Cancel.
TEST_F(PortalShare, AnAnswerFromAnotherClientOfTheBusIsNotTaken) {
  auto share = share_in_background();
  ASSERT_TRUE(remote_->wait_for_dialog(kLimit));
  auto bus = test::WaylandBus::connect(*stack_);
  ASSERT_TRUE(bus) << bus.error().fmt();
  std::vector<std::string> requests;
  ASSERT_TRUE(test::wait_until([&] { return (requests = portal_requests(*stack_)).size() == 1; }, kLimit))
      << requests.size() << " requests";
  // ".../request/1_42/token" is the request of ":1.42".
  const std::string& path = requests.front();
  const std::size_t from = std::string("/org/freedesktop/portal/desktop/request/").size();
  std::string sender = ":" + path.substr(from, path.find('/', from) - from);
  std::replace(sender.begin(), sender.end(), '_', '.');

  GVariantBuilder streams;
  g_variant_builder_init(&streams, G_VARIANT_TYPE("a(ua{sv})"));
  g_variant_builder_add(&streams, "(u@a{sv})", 9999u, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&results, "{sv}", "streams", g_variant_builder_end(&streams));
  g_variant_builder_add(&results, "{sv}", "restore_token", g_variant_new_string("made-up"));
  GError* error = nullptr;
  ASSERT_TRUE(g_dbus_connection_emit_signal(bus->connection(), sender.c_str(), path.c_str(),
                                            "org.freedesktop.portal.Request", "Response",
                                            g_variant_new("(u@a{sv})", 0u, g_variant_builder_end(&results)), &error))
      << error->message;
  ASSERT_TRUE(g_dbus_connection_flush_sync(bus->connection(), nullptr, nullptr));

  ASSERT_TRUE(remote_->press_cancel(kLimit));
  ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready);
  ShareAnswer shared = share.get();
  ASSERT_FALSE(shared) << "the made-up answer was taken";
  EXPECT_EQ(shared.error().fmt(), kShareRefused);
  EXPECT_FALSE(read_grant(grant_file_));
}

// The store of the desktop's choice is a folder: the dialog's answer serves
// the capture, the user is told once why the choice cannot be kept, and the
// desktop is asked for no grant, so its store gets none however often the
// dialog comes.
TEST_F(PortalShare, AFolderWhereTheChoiceBelongsIsToldOnceAndAddsNoGrant) {
  fs::create_directories(grant_file_);
  std::vector<std::string> notices;
  std::mutex notices_mutex;
  request_.on_notice = [&](std::string text) {
    std::lock_guard lock(notices_mutex);
    notices.push_back(std::move(text));
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto share = share_in_background();
    ASSERT_TRUE(remote_->press_share(kLimit));
    ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready);
    ShareAnswer shared = share.get();
    ASSERT_TRUE(shared) << shared.error().fmt();
    EXPECT_EQ(*shared, std::vector<std::string>{stack_->monitors()[0].display_id});
    capture->end_screen_share();
  }
  std::lock_guard lock(notices_mutex);
  EXPECT_EQ(notices, std::vector<std::string>{
                         "Zavo cannot keep the desktop's screen-sharing choice (" + grant_file_.string() +
                         " is a folder), so the desktop asks again at every capture."});
  EXPECT_TRUE(fs::is_directory(grant_file_));
  EXPECT_TRUE(store_unchanged());
}

// GNOME's portal backend of Debian 12 ends when a session is closed while
// its dialog shows: these tests have a desktop of their own.
class PortalShareOwnDesktop : public PortalShare {
 protected:
  std::vector<std::string> own_stack() const override { return {"1920x1080"}; }
};

TEST_F(PortalShareOwnDesktop, TheBackendEndingDuringTheDialogIsAFailureNotARefusal) {
  auto share = share_in_background();
  ASSERT_TRUE(remote_->wait_for_dialog(kLimit));
  ASSERT_TRUE(stack_->kill_program("portal-gnome"));
  ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready);
  ShareAnswer shared = share.get();
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().fmt(), share_failed_text("the portal answered Start with a failure"));
  EXPECT_FALSE(is_share_refusal(shared.error()));
}

// The start is called off at moments spread over the share, from its first
// step to the dialog: each share ends Cancelled, no dialog is left, and no
// grant is kept; the desktop then still shares when asked. The moments are
// a spread of delays (each outcome must be the same, whichever step the
// call-off meets); the last one waits for the dialog itself.
TEST_F(PortalShareOwnDesktop, ACallOffAtAnyMomentOfTheShareEndsItWithNoDialogLeft) {
  // GNOME's backend of Debian 12 may not outlive a call-off: each share has
  // one of its own.
  test::PortalBackends backends(*stack_);
  std::atomic<bool> off{false};
  request_.called_off = [&] { return off.load(); };
  const std::vector<std::chrono::milliseconds> delays = {0ms, 1ms, 3ms, 10ms, 30ms, 100ms, 300ms};
  for (std::size_t i = 0; i <= delays.size(); ++i) {
    SCOPED_TRACE(i);
    Result<void> renewed = backends.renew();
    ASSERT_TRUE(renewed) << renewed.error().fmt();
    off = false;
    auto share = share_in_background();
    if (i < delays.size()) {
      std::this_thread::sleep_for(delays[i]);  // the moment of the call-off, not a wait for a state
    } else {
      ASSERT_TRUE(remote_->wait_for_dialog(kLimit));
    }
    off = true;
    capture->interrupt_screen_share();
    ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready) << "the share did not end";
    ShareAnswer shared = share.get();
    ASSERT_FALSE(shared) << "shared after the call-off";
    EXPECT_EQ(shared.error().kind(), CoreError::Kind::Cancelled) << shared.error().fmt();
    EXPECT_TRUE(remote_->wait_for_no_dialog(kLimit));
    EXPECT_FALSE(fs::exists(grant_file_));
  }
  EXPECT_TRUE(store_unchanged());

  // Nothing of those is left in the way: the next share asks and shares.
  Result<void> renewed = backends.renew();
  ASSERT_TRUE(renewed) << renewed.error().fmt();
  off = false;
  auto share = share_in_background();
  ASSERT_TRUE(remote_->press_share(kLimit));
  ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready);
  ShareAnswer shared = share.get();
  ASSERT_TRUE(shared) << shared.error().fmt();
  EXPECT_TRUE(read_grant(grant_file_));
}

class PortalShareTwoMonitors : public PortalShare {
 protected:
  std::vector<std::string> own_stack() const override { return {"1920x1080", "1280x1024"}; }
};

// The kept grant covers both monitors; a capture of the first opens its
// stream alone.
TEST_F(PortalShareTwoMonitors, ARestoredGrantOfMoreDisplaysOpensOnlyTheStreamsNeeded) {
  auto token = test::seed_screen_cast_grant(*stack_, {0, 1});
  ASSERT_TRUE(token) << token.error().fmt();
  const std::vector<std::string> both = {stack_->monitors()[0].display_id, stack_->monitors()[1].display_id};
  ASSERT_TRUE(test::write_screen_share_file(grant_file_.parent_path(), *token, both));
  auto share = share_in_background({0});
  ASSERT_EQ(share.wait_for(kLimit), std::future_status::ready);
  ShareAnswer shared = share.get();
  ASSERT_TRUE(shared) << shared.error().fmt();
  EXPECT_EQ(*shared, std::vector<std::string>{both[0]});
  auto nodes = test::pipewire_nodes(*stack_);
  ASSERT_TRUE(nodes) << nodes.error().fmt();
  // The streams that read the screen casts: ours alone (the test's remote
  // desktop session reads none).
  std::vector<std::string> readers;
  for (const test::PipeWireNode& n : *nodes)
    if (n.media_class == "Stream/Input/Video") readers.push_back(n.name);
  EXPECT_EQ(readers.size(), 1u) << ::testing::PrintToString(readers);
  // The kept grant still names both: a later capture of both needs no dialog.
  const std::optional<ScreenGrant> kept = read_grant(grant_file_);
  ASSERT_TRUE(kept);
  std::vector<std::string> displays = kept->displays;
  std::sort(displays.begin(), displays.end());
  std::vector<std::string> sorted = both;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(displays, sorted);
}

// Previews of the screens before capture, with a grant: its sharing is
// kept while previews come and closed once none came for the idle limit
// (shortened here, as is the look's period).
class PortalPreviews : public PortalShare {
 protected:
  static constexpr auto kIdle = 1500ms;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PortalShare::SetUp());
    if (IsSkipped()) return;
    capture = std::make_shared<WaylandCapture>(
        x11::X11Capture::from_environment(), grant_file_,
        WaylandCaptureOptions{.previews = {.check = 50ms, .idle = kIdle}, .cursor_modes = std::nullopt});
    auto listed = test::portal_objects(*stack_, "session");
    ASSERT_TRUE(listed) << listed.error().fmt();
    sessions_before_ = std::move(*listed);
  }

  void seed_grant() {
    auto token = test::seed_screen_cast_grant(*stack_, {0});
    ASSERT_TRUE(token) << token.error().fmt();
    ASSERT_TRUE(test::write_screen_share_file(grant_file_.parent_path(), *token, {stack_->monitors()[0].display_id}));
  }

  // Asks for previews of the first monitor until one shows it.
  Result<PreviewFrame> wait_for_preview() {
    const Display display = displays_of({0}).front();
    Result<PreviewFrame> got = fail(CoreError::invalid("no preview asked"));
    test::wait_until([&] { return (got = capture->preview(display, 320)).has_value(); }, kLimit, 50ms);
    return got;
  }

  // The portal's sessions that were not there before the test (the
  // desktop is shared with the tests before it).
  std::vector<std::string> sessions() const {
    auto listed = test::portal_objects(*stack_, "session");
    EXPECT_TRUE(listed) << listed.error().fmt();
    std::vector<std::string> added;
    if (listed)
      for (const std::string& path : *listed)
        if (std::find(sessions_before_.begin(), sessions_before_.end(), path) == sessions_before_.end())
          added.push_back(path);
    return added;
  }
  std::vector<std::string> sessions_before_;

  // The streams reading screen casts on the desktop's PipeWire.
  std::size_t readers() const {
    auto nodes = test::pipewire_nodes(*stack_);
    std::size_t n = 0;
    if (nodes)
      for (const test::PipeWireNode& node : *nodes)
        if (node.media_class == "Stream/Input/Video") ++n;
    return n;
  }
};

TEST_F(PortalPreviews, AGrantSharesTheScreenForPreviewsWhileTheyComeAndNoLonger) {
  ASSERT_NO_FATAL_FAILURE(seed_grant());
  const Display display = displays_of({0}).front();
  Result<PreviewFrame> first = capture->preview(display, 320);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().fmt(), kPreviewLater);
  Result<PreviewFrame> shown = wait_for_preview();
  ASSERT_TRUE(shown) << shown.error().fmt();
  EXPECT_EQ(shown->width, 320u);
  EXPECT_TRUE(capture->previews_shared());
  EXPECT_EQ(sessions().size(), 1u);
  EXPECT_EQ(readers(), 1u);
  // The token the desktop answered is the one kept.
  const std::optional<ScreenGrant> kept = read_grant(grant_file_);
  ASSERT_TRUE(kept);
  auto grants = test::screen_cast_grants(*stack_);
  ASSERT_TRUE(grants);
  EXPECT_NE(std::find(grants->begin(), grants->end(), kept->restore_token), grants->end());

  // Previews that keep coming for longer than the idle limit keep it.
  const auto keep_until = std::chrono::steady_clock::now() + 2 * kIdle;
  while (std::chrono::steady_clock::now() < keep_until) {
    EXPECT_TRUE(capture->preview(display, 320));
    std::this_thread::sleep_for(100ms);  // the pace of the previews, not a wait for a state
  }
  EXPECT_TRUE(capture->previews_shared());

  // None comes: it closes once the idle limit has passed, and not before.
  const auto last = std::chrono::steady_clock::now();
  ASSERT_TRUE(capture->preview(display, 320));
  ASSERT_TRUE(test::wait_until([&] { return !capture->previews_shared(); }, kLimit, 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - last, kIdle);
  EXPECT_TRUE(test::wait_until([&] { return sessions().empty() && readers() == 0; }, kLimit));

  // The next preview opens it again, with the token kept; a stop ends it.
  Result<PreviewFrame> again = wait_for_preview();
  ASSERT_TRUE(again) << again.error().fmt();
  capture->end_screen_share();
  EXPECT_FALSE(capture->previews_shared());
  EXPECT_TRUE(test::wait_until([&] { return sessions().empty() && readers() == 0; }, kLimit));
}

TEST_F(PortalPreviews, AStartWhilePreviewsRunTakesTheirSessionWithNoDialog) {
  ASSERT_NO_FATAL_FAILURE(seed_grant());
  Result<PreviewFrame> shown = wait_for_preview();
  ASSERT_TRUE(shown) << shown.error().fmt();
  const std::vector<std::string> before = sessions();
  ASSERT_EQ(before.size(), 1u);

  std::atomic<bool> dialog{false};
  request_.displays = displays_of({0});
  request_.fps = 30;
  request_.on_dialog = [&] { dialog = true; };
  ShareAnswer shared = capture->share_screens(request_);
  ASSERT_TRUE(shared) << shared.error().fmt();
  // The desktop sends the capture's new stream of the screen, still as it
  // is, no picture: it has the previews' one from its start.
  Result<PreviewFrame> at_once = capture->preview(displays_of({0}).front(), 320);
  EXPECT_TRUE(at_once) << "the capture's stream has no picture of the still screen: " << at_once.error().fmt();
  EXPECT_EQ(*shared, std::vector<std::string>{stack_->monitors()[0].display_id});
  EXPECT_FALSE(dialog);
  EXPECT_EQ(sessions(), before) << "a second session";
  EXPECT_FALSE(capture->previews_shared()) << "the capture's sharing is not the previews' any more";
  EXPECT_TRUE(test::wait_until([&] { return readers() == 1; }, kLimit)) << readers() << " streams read";
  // The previews go on from the capture's stream, which the idle limit
  // does not end.
  EXPECT_TRUE(wait_for_preview());
  std::this_thread::sleep_for(2 * kIdle);  // longer than the idle limit: nothing is to happen
  EXPECT_EQ(sessions(), before);
  EXPECT_TRUE(capture->preview(displays_of({0}).front(), 320));
  capture->end_screen_share();
  EXPECT_TRUE(test::wait_until([&] { return sessions().empty(); }, kLimit));
}

TEST_F(PortalPreviews, WithoutAGrantAPreviewOpensNoSession) {
  const Display display = displays_of({0}).front();
  for (int i = 0; i < 10; ++i) {
    Result<PreviewFrame> answered = capture->preview(display, 320);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().fmt(), kPreviewLater);
    std::this_thread::sleep_for(50ms);  // the pace of the previews, not a wait for a state
  }
  EXPECT_FALSE(capture->previews_shared());
  EXPECT_TRUE(sessions().empty());
  EXPECT_TRUE(remote_->wait_for_no_dialog(kLimit));
  EXPECT_TRUE(store_unchanged());
}

// The unique names that joined the bus since the last look, through
// NameOwnerChanged; the bus's reply to a call made after them tells that
// every one of them has come.
class BusJoins {
 public:
  static Result<BusJoins> watch(const std::string& address) {
    BusJoins joins(TRY(test::WaylandBus::connect(address)));
    joins.id_ = joins.bus_.subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                     "/org/freedesktop/DBus");
    return joins;
  }
  Result<std::set<std::string>> since_last_look() {
    TRY(bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames", nullptr,
                  "(as)"));
    bus_.dispatch();
    std::set<std::string> joined;
    while (Result<test::Variant> change = bus_.wait_signal(id_, 0ms)) {
      const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
      g_variant_get(change->get(), "(&s&s&s)", &name, &old_owner, &new_owner);
      if (name[0] == ':' && *old_owner == '\0' && name != bus_.unique_name()) joined.insert(name);
    }
    return joined;
  }

 private:
  explicit BusJoins(test::WaylandBus bus) : bus_(std::move(bus)) {}
  test::WaylandBus bus_;
  unsigned id_ = 0;
};

// A session bus with no portal on it: the first question finds none, and
// the later ones (starts and previews ask each time) take that answer on
// the same connection instead of connecting again; on a bus that started
// anew the question is asked there once more.
TEST(PortalProbe, NoPortalIsAnAnswerKeptForTheBusConnection) {
  std::string why;
  std::unique_ptr<test::PrivateBus> bus = test::PrivateBus::start(&why);
  if (!bus) GTEST_SKIP() << why;
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  test::TempDir dir;
  auto capture = std::make_shared<WaylandCapture>(std::make_shared<x11::X11Capture>(""), dir / "screen-share.json");

  auto joins = BusJoins::watch(bus->address());
  ASSERT_TRUE(joins) << joins.error().fmt();
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(capture->shares_screens());
  auto joined = joins->since_last_look();
  ASSERT_TRUE(joined) << joined.error().fmt();
  EXPECT_EQ(joined->size(), 1u) << "a connection for each question";

  // The bus starts anew: the probe's connection has closed, and the next
  // question is asked on the new bus, once.
  bus->stop();
  ASSERT_TRUE(bus->start_again());
  auto again = BusJoins::watch(bus->address());
  ASSERT_TRUE(again) << again.error().fmt();
  std::set<std::string> seen;
  ASSERT_TRUE(test::wait_until(
      [&] {
        EXPECT_FALSE(capture->shares_screens());
        auto now = again->since_last_look();
        if (now) seen.insert(now->begin(), now->end());
        return !seen.empty();
      },
      kLimit))
      << "the probe did not come to the new bus";
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(capture->shares_screens());
  auto later = again->since_last_look();
  ASSERT_TRUE(later) << later.error().fmt();
  seen.insert(later->begin(), later->end());
  EXPECT_EQ(seen.size(), 1u);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

}  // namespace
}  // namespace zavo::wayland
