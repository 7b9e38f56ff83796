// The hand-off to the desktop for real: the GTK clipboard read back by
// xclip, the file manager's D-Bus interface on a private session bus, and a
// recording `xdg-open` first on PATH.
#include <dirent.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "apps/desktop/work/commands/library_fixture_test.hpp"
#include "apps/desktop/host/shell/clipboard.hpp"
#include "apps/desktop/host/gtk/gtk_shell.hpp"
#include "core/base/process.hpp"
#include "core/platform/desktop_handoff.hpp"
#include "tests/support/file_manager_double.hpp"
#include "tests/support/recording_xdg_open.hpp"
#include "tests/support/status_notifier_host.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::Reply;
using test::read_file;
using test::write_file;

// The GTK host, made before the fixture that uses it.
struct GtkHost {
  // Aborts because ASSERT macros return from the function, which a constructor does not allow, and
  // no fixture can be built without the host.
  GtkHost() {
    if (!gtk_init_check(nullptr, nullptr)) {
      fprintf(stderr, "no display\n");
      std::abort();
    }
    auto made = shell::GtkShell::create(context, page_commands, nullptr, {data.path(), false});
    if (!made) {
      fprintf(stderr, "%s\n", made.error().fmt().c_str());
      std::abort();
    }
    gtk = std::move(*made);
  }
  test::TempDir data;
  // Declared before `gtk`, as are the commands and the data folder: they exist when the shell is
  // created from them and outlive it.
  shell::AppContext context = shell::build_app_context();
  shell::CommandRegistry page_commands;
  std::unique_ptr<shell::GtkShell> gtk;
};

// Our children that have ended and were never reaped.
std::vector<pid_t> zombie_children() {
  // Goes through /proc and keeps the entries in state Z whose parent is this process.
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  while (dirent* e = proc ? ::readdir(proc) : nullptr) {
    const std::string stat = read_file(fs::path("/proc") / e->d_name / "stat");
    // The program name stands in parentheses and may hold spaces or a ')' itself, so parsing
    // starts after the last one: from "12 (a) b) Z 7" it reads state Z and parent 7.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state == 'Z' && parent == ::getpid())
      out.push_back(std::atoi(e->d_name));
  }
  if (proc) ::closedir(proc);
  return out;
}

// The order of the bases matters: GtkHost comes before the commands' fixture, whose constructor is
// handed `*gtk`.
class HandOff : public ::testing::Test, public GtkHost, public test_support::LibraryCommandsFixture<shell::Shell> {
 protected:
  HandOff() : LibraryCommandsFixture(*gtk) {}
  // Ends the command layer while the rest of the fixture and the GTK host are still whole.
  ~HandOff() override { layer.reset(); }

  // Runs the main loop until the answer is there.
  template <class T>
  T pumped(std::future<T> answer) {
    while (answer.wait_for(0ms) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
    return answer.get();
  }
  // What xclip reads from the clipboard as `target`, while the main loop serves it.
  std::string clipboard_as(const std::string& target) {
    // xclip runs on another thread because this process owns the clipboard: the request is
    // answered from the main loop, and waiting for xclip here would stall both.
    auto read = std::async(std::launch::async, [target] {
      return command_output({"xclip", {"-selection", "clipboard", "-t", target, "-o"}, {}, {}}, 20s);
    });
    auto out = pumped(std::move(read));
    EXPECT_TRUE(out) << target << ": " << (out ? "" : out.error().fmt());
    return out ? out->stdout_bytes : std::string();
  }

  // An item whose file name holds spaces.
  LibraryItem spaced_item() {
    // The file is renamed after make_item, so the item must be filed only afterwards for the index
    // to hold the new path. The '#' matters as well as the spaces: unescaped, it would start a URI
    // fragment.
    LibraryItem item = make_item("spaced");
    const fs::path spaced = root / "clips" / "My Clip #1.mp4";
    fs::rename(item.path, spaced);
    item.path = spaced;
    return item;
  }
};

TEST_F(HandOff, AClipOrAnExportReachesTheClipboardAsAFile) {
  start();
  const LibraryItem clip = spaced_item();
  file_items({clip});
  fs::create_directories(state->exports_dir);
  const fs::path exported = state->exports_dir / "Boss fight (8 MB).mp4";
  write_file(exported, "export");

  // Uses pumped(dispatch()) instead of call(), which would block this thread and keep the main
  // loop from running.
  Reply r = pumped(dispatch("clipboard_copy_file", {{"path", clip.path.string()}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  const std::string clip_uri = "file://" + root.string() + "/clips/My%20Clip%20%231.mp4";
  // One copy is offered in three forms: a URI list ending in CRLF, the file managers' form with
  // "copy" on its first line and no newline at the end, and the bare path as text.
  EXPECT_EQ(clipboard_as("text/uri-list"), clip_uri + "\r\n");
  EXPECT_EQ(clipboard_as("x-special/gnome-copied-files"), "copy\n" + clip_uri);
  EXPECT_EQ(clipboard_as("UTF8_STRING"), clip.path.string());

  r = pumped(dispatch("clipboard_copy_file", {{"path", exported.string()}}));
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(clipboard_as("text/uri-list"),
            "file://" + state->exports_dir.string() + "/Boss%20fight%20%288%20MB%29.mp4\r\n");

  // The text form, as a key copy uses it.
  auto text = std::async(std::launch::async, [this] {
    // Called from a second thread while this one runs the loop; the GTK shell serves as both main
    // loop and clipboard.
    return shell::put_on_clipboard(*gtk, *gtk, shell::ClipboardOffer::of_text("zk_secret key"));
  });
  EXPECT_TRUE(pumped(std::move(text)));
  EXPECT_EQ(clipboard_as("UTF8_STRING"), "zk_secret key");
}

TEST_F(HandOff, RevealAsksTheFileManagerAndElseOpensTheFolder) {
  std::string why;
  auto bus = test::StatusNotifierHost::start(&why, false);
  ASSERT_TRUE(bus) << why;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  test::RecordingXdgOpen xdg_open;
  auto file_manager = test::FileManagerDouble::start(bus->address(), &why);
  ASSERT_TRUE(file_manager) << why;
  start();
  const LibraryItem item = spaced_item();
  // Filed while its file exists and deleted later, so the index still knows the item when the
  // reveal fails.
  const LibraryItem vanishing = make_item("vanishing");
  file_items({item, vanishing});

  // call() may block here: the answer arrives without this thread running the main loop.
  Reply r = call("library_reveal", {{"id", item.id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value, nullptr);
  ASSERT_EQ(file_manager->calls().size(), 1u);
  EXPECT_EQ(file_manager->calls()[0],
            (test::FileManagerDouble::Call{
                "ShowItems", {"file://" + root.string() + "/clips/My%20Clip%20%231.mp4"}, ""}));
  EXPECT_TRUE(xdg_open.runs().empty());

  // No file manager on the bus: the folder is opened.
  file_manager.reset();
  r = call("library_reveal", {{"id", item.id}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(xdg_open.wait_for_runs(1, 20s));
  // The folder is passed, not the clip, since xdg-open would open the clip itself in a player.
  EXPECT_EQ(xdg_open.runs()[0].args, std::vector<std::string>{(root / "clips").string()});

  fs::remove(vanishing.path);
  r = call("library_reveal", {{"id", vanishing.id}});
  EXPECT_EQ(r.value,
            (nlohmann::ordered_json{{"code", "invalid"}, {"message", "The file is no longer on disk."}}));
  // That nothing was started can only be seen by waiting a little; the one run counted is the
  // earlier fallback.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(xdg_open.runs().size(), 1u);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

TEST(RevealInFileManager, AFileManagerThatDoesNotAnswerInTimeGivesWayToTheFolder) {
  std::string why;
  auto bus = test::StatusNotifierHost::start(&why, false);
  ASSERT_TRUE(bus) << why;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  test::RecordingXdgOpen xdg_open;
  auto hung = test::FileManagerDouble::start(bus->address(), &why, false);
  ASSERT_TRUE(hung) << why;
  test::TempDir dir;
  write_file(dir / "a b.mp4", "video");
  // A short limit of 300 ms keeps the case quick, as the file manager never answers.
  auto route = platform::reveal_in_file_manager(dir / "a b.mp4", 300ms);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_TRUE(route) << route.error().fmt();
  EXPECT_EQ(*route, platform::RevealRoute::XdgOpen);
  // The call did arrive, so it was the missing answer that led to the folder, not a missing file
  // manager.
  EXPECT_EQ(hung->calls().size(), 1u);
  ASSERT_TRUE(xdg_open.wait_for_runs(1, 20s));
  EXPECT_EQ(xdg_open.runs()[0].args, std::vector<std::string>{dir.path().string()});
}

TEST_F(HandOff, OpenLinkStartsTheBrowserDetachedWithTheLinkAsItsOneArgument) {
  test::RecordingXdgOpen xdg_open;
  start();
  // One link for each reason: an upper-case scheme, a space inside, a double quote, and nothing at
  // all.
  for (const std::string& refused : {std::string("HTTPS://example.com"), std::string("https://a.example/x y"),
                                     std::string("https://a.example/\"$(touch pwned)\""), std::string("")}) {
    Reply r = call("open_link", {{"url", refused}});
    EXPECT_EQ(r.value, (nlohmann::ordered_json{{"code", "invalid"}, {"message", "That is not a web link."}}))
        << refused;
  }
  // Made of characters that the check lets through but a shell would act on; they must arrive
  // unchanged.
  const std::string link = "https://example.com/watch?v=1&list=a;b$(x)'c'";
  // The outer spaces are trimmed, so the recorded argument equals `link` exactly.
  Reply r = call("open_link", {{"url", "  " + link + "  "}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(xdg_open.wait_for_runs(1, 20s));
  // Leaves time for a second start to show up, so that the count also covers the refused links.
  std::this_thread::sleep_for(200ms);
  const auto runs = xdg_open.runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, std::vector<std::string>{link});
  EXPECT_NE(runs[0].parent, ::getpid());        // not our child
  EXPECT_NE(runs[0].session, ::getsid(0));      // a session of its own
  EXPECT_EQ(runs[0].stdin_target, "/dev/null");
  // Whatever was forked on the way to the detached process has been reaped.
  EXPECT_TRUE(zombie_children().empty());
  // A shell that ran the `$(touch pwned)` of the refused link would have left this file in the
  // working folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
}

}  // namespace
}  // namespace zavo::commands
