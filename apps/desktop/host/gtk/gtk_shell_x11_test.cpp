// The real host on a display: the built page, the IPC channel, events, the
// policy, navigation, media over the asset server and the single-instance
// hand-over to the real program.
#include "apps/desktop/host/gtk/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "apps/desktop/host/shell/single_instance.hpp"
#include "core/base/log.hpp"
#include "tests/support/http_status.hpp"
#include "tests/support/notification_double.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/temp_dir.hpp"

// X11 last: its macros clash with names above.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>
#undef None
#undef Bool
#undef Status

namespace zavo::shell {
namespace {

namespace fs = std::filesystem;
using test::http_status;
using nlohmann::json;

// Fixture of all tests here. Each test gets a fresh shell with a temporary data folder and no
// updater. The tests never call `run`: they turn the default GLib main context themselves through
// `pump_until`, so a test can wait for a page, a window change or a posted job in the middle of
// its body.
class GtkShellTest : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display instead of ending the process, as gtk_init would. The
  // option list names the data folder and the development flag, so automation stays off and the
  // icon stays empty. The shell keeps a reference to `commands`, which is why a test may add its
  // commands after this, as long as it does so before the page calls them.
  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    auto made = GtkShell::create(context, commands, nullptr, {data.path(), false});
    ASSERT_TRUE(made) << made.error().fmt();
    shell = std::move(*made);
    shell->set_load_finished_handler([this] { ++loads; });
  }
  // The threads go first because they use the shell or answer through it; the shell is taken down
  // once none of them can still call in. A std::thread destroyed while joinable would end the
  // process.
  void TearDown() override {
    for (auto& t : threads) t.join();
    shell.reset();
  }

  // Makes the window, shows it and waits for the page to finish loading. The wait looks at
  // `loads`, so it means something only when `loads` is zero on entry; a test that opens a second
  // window must reset it first.
  void open_window() {
    ASSERT_TRUE(shell->create_window());
    ASSERT_TRUE(shell->show_window());
    ASSERT_TRUE(pump_until([&] { return loads > 0; }));
  }

  // Runs the main loop until `done` holds; false when a generous guard ran out.
  template <class F>
  bool pump_until(F done) {
    // Set by the guard timer below, which also wakes the blocking iteration when nothing else
    // happens for 60 seconds. Without the timer, a condition that never comes true would hang the
    // test.
    bool expired = false;
    const guint guard = g_timeout_add_seconds(60, [](gpointer p) {
      *static_cast<bool*>(p) = true;
      return G_SOURCE_REMOVE;
    }, &expired);
    while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
    // A timer that fired has removed itself by returning G_SOURCE_REMOVE, and its id must not be
    // removed a second time. One that did not fire must go now, because it points at a local of
    // this call.
    if (!expired) g_source_remove(guard);
    return !expired;
  }

  // Makes the asynchronous `run_javascript` look synchronous by pumping the main loop until its
  // callback has filled `out`. The optional tells "no answer yet" from an answer that is an error,
  // so a script that throws ends the wait at once and hands its error to the test. Calls and
  // events meant for the main loop are also handled during this wait.
  Result<json> js(const std::string& body) {
    std::optional<Result<json>> out;
    shell->run_javascript(body, [&](Result<json> r) { out = std::move(r); });
    if (!pump_until([&] { return out.has_value(); })) return fail(CoreError::invalid("the script did not finish"));
    return std::move(*out);
  }

  test::TempDir data;
  // This and `commands` must outlive the shell, which holds pointers to both. They are declared
  // before it, so they are destroyed after it even without the reset in TearDown.
  AppContext context = build_app_context();
  CommandRegistry commands;
  std::unique_ptr<GtkShell> shell;
  // Finished page loads since the test began or since it last set this to zero.
  int loads = 0;
  // Threads a test leaves for TearDown to join. A test that joins one itself also removes it from
  // here, since joining the same thread twice throws.
  std::vector<std::thread> threads;
};

TEST_F(GtkShellTest, ShowsTheBuiltPageInTheMainWindow) {
  EXPECT_FALSE(shell->window_exists());
  open_window();
  // A finished load does not mean that the page's script has filled its root element, so the
  // script looks every 10 ms until a child is there. The returned object then becomes the JSON
  // checked below.
  auto page = js(R"(
    await new Promise((resolve) => {
      const check = () => (document.getElementById("root").childElementCount > 0 ? resolve() : setTimeout(check, 10));
      check();
    });
    return { href: location.href, title: document.title, ipc: typeof window.__ZAVO_IPC__,
             frozen: Object.isFrozen(window.__ZAVO_IPC__) };)");
  ASSERT_TRUE(page) << page.error().fmt();
  EXPECT_EQ((*page)["href"], "app://localhost/index.html");
  EXPECT_EQ((*page)["title"], "Zavo");
  EXPECT_EQ((*page)["ipc"], "object");
  EXPECT_EQ((*page)["frozen"], true);
  auto state = shell->window_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
  auto size = shell->window_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (Size{1180, 820}));

  // Never smaller than the minimum size.
  ASSERT_TRUE(shell->set_window_size({500, 400}));
  // The new size comes back from the display later, so the test waits for the reported size to
  // leave 1180 x 820. The request for 500 x 400 is below the minimum on both sides and ends as 920
  // x 650.
  ASSERT_TRUE(pump_until([&] { return shell->window_size() != Result<Size>(Size{1180, 820}); }));
  size = shell->window_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (Size{920, 650}));
  EXPECT_FALSE(gtk_window_get_decorated(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell->web_view())))));
}

TEST_F(GtkShellTest, ACloseRequestAsksTheHandlerWhichMayKeepTheWindow) {
  std::vector<WindowEvent> events;
  bool keep = true;
  // The answer true keeps the window open and is given only for a close request while `keep`
  // holds. `keep` is captured by reference, so changing it later changes the answer of the handler
  // already installed.
  shell->set_window_event_handler([&](WindowEvent e) {
    events.push_back(e);
    return e == WindowEvent::CloseRequested && keep;
  });
  open_window();
  // The page's own close command goes through the handler as well. Its promise resolves even
  // though the handler kept the window, otherwise this script would not finish.
  ASSERT_TRUE(js(R"(await window.__ZAVO_IPC__.invoke("plugin:window|close"); return true;)"));
  EXPECT_TRUE(shell->window_exists());
  EXPECT_NE(std::find(events.begin(), events.end(), WindowEvent::CloseRequested), events.end());
  keep = false;
  ASSERT_TRUE(shell->close_window());
  // The window is destroyed from the main loop after the event that asked for it has been handled,
  // not inside `close_window`, so the loop has to turn before it is gone.
  ASSERT_TRUE(pump_until([&] { return !shell->window_exists(); }));
  EXPECT_EQ(events.back(), WindowEvent::Destroyed);
  EXPECT_FALSE(shell->show_window());
  // A new window can be made again after the old one is gone.
  loads = 0;
  // With `loads` still at 1 from the first window, the wait inside would be over before the second
  // page had loaded.
  open_window();
  EXPECT_TRUE(shell->window_exists());
}

TEST_F(GtkShellTest, InvokeAnswersWithTheReplyOrTheRejectionValue) {
  // Sends the arguments back inside the answer, so the test can see what reached the command.
  commands.add("get_status", [](const json& args, Responder respond) {
    respond(Reply::resolve(json{{"capturing", false}, {"args", args}}));
  });
  // The responder is copied into the thread and called after the command has returned. The answer
  // has to find its way back to the main loop before the page's promise resolves.
  commands.add("library_list", [this](const json&, Responder respond) {
    // An answer given later from another thread.
    threads.emplace_back([respond] { respond(Reply::resolve(json::array({1, 2, 3}))); });
  });
  commands.add("stop_capture", [](const json&, Responder respond) {
    respond(Reply::error("notCapturing", "Capture is not running."));
  });
  open_window();
  // `rejection` turns a rejected promise into its value, so failures can be collected in the same
  // object as the answers and one failure does not end the script. A call that wrongly succeeds
  // shows up as "resolved".
  auto r = js(R"(
    const ipc = window.__ZAVO_IPC__;
    const rejection = async (p) => { try { await p; return "resolved"; } catch (e) { return e; } };
    return {
      status: await ipc.invoke("get_status", { a: 1 }),
      noArgs: await ipc.invoke("get_status"),
      later: await ipc.invoke("library_list"),
      error: await rejection(ipc.invoke("stop_capture")),
      unsupported: await rejection(ipc.invoke("save_clip", { seconds: null })),
      unknown: await rejection(ipc.invoke("no_such_command")),
      refused: await rejection(ipc.invoke("plugin:window|show")),
      version: await ipc.invoke("plugin:app|version"),
      maximized: await ipc.invoke("plugin:window|is_maximized"),
      visible: await ipc.invoke("plugin:window|is_visible"),
      minimized: await ipc.invoke("plugin:window|is_minimized"),
      asset: ipc.convertFileSrc("/home/me/My Clips/a#1.mp4"),
    };)");
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ((*r)["status"], (json{{"capturing", false}, {"args", {{"a", 1}}}}));
  // Invoking without arguments reaches the command as an empty object, not as null.
  EXPECT_EQ((*r)["noArgs"]["args"], json::object());
  EXPECT_EQ((*r)["later"], json::array({1, 2, 3}));
  EXPECT_EQ((*r)["error"], (json{{"code", "notCapturing"}, {"message", "Capture is not running."}}));
  // There are two kinds of failure here. "save_clip" has no handler in this registry and is
  // rejected with a code and a message, while a name the program does not know is rejected with a
  // plain string.
  EXPECT_EQ((*r)["unsupported"], (json{{"code", "unsupported"}, {"message", "save_clip is not available yet."}}));
  EXPECT_EQ((*r)["unknown"], "Command no_such_command not found");
  ASSERT_TRUE((*r)["refused"].is_string());
  EXPECT_NE((*r)["refused"].get<std::string>().find("not allowed"), std::string::npos);
  EXPECT_EQ((*r)["version"], "0.3.7");
  EXPECT_EQ((*r)["maximized"], false);
  EXPECT_EQ((*r)["visible"], true);
  EXPECT_EQ((*r)["minimized"], false);
  // The path has a space and a "#", both of which need escaping in a URL. The page's converter and
  // the shell's `asset_url` must escape them alike, or the page would ask for an address the asset
  // server does not hand out.
  EXPECT_EQ((*r)["asset"], shell->asset_url("/home/me/My Clips/a#1.mp4"));

  // A restart ends the main loop and never answers the page.
  EXPECT_FALSE(shell->restart_requested());
  // The promise is left without an await on purpose: it is never answered, and awaiting it would
  // keep this script from finishing.
  ASSERT_TRUE(js(R"(window.__ZAVO_IPC__.invoke("plugin:process|restart").then(() => { window.restartAnswered = true; });
                    return true;)"));
  // A restart quits the shell's GMainLoop, but this fixture iterates the context directly, so
  // pumping and scripts go on working and the page can still be asked whether it got an answer.
  ASSERT_TRUE(pump_until([&] { return shell->restart_requested(); }));
  auto answered = js("return window.restartAnswered === true;");
  ASSERT_TRUE(answered);
  EXPECT_EQ(*answered, false);
}

// Replies and events reach the page with their keys in the order their
// writer gave them, as the page's own JSON text shows.
TEST_F(GtkShellTest, RepliesAndEventsKeepTheirKeyOrderOnTheWayToThePage) {
  // The keys are deliberately out of alphabetical order. Plain nlohmann::json sorts them, so a
  // single copy through that type on the way would give displays, error, recording, and would put
  // "a" before "z" in the nested object.
  commands.add("get_status", [](const json&, Responder respond) {
    respond(Reply::resolve(nlohmann::ordered_json{{"recording", false}, {"displays", {"b", "a"}},
                                                  {"error", {{"z", 1}, {"a", nullptr}}}}));
  });
  commands.add("stop_capture", [](const json&, Responder respond) {
    // The same check for a rejection: sorted keys would put "code" before "message".
    respond(Reply::reject(nlohmann::ordered_json{{"message", "m"}, {"code", "c"}}));
  });
  open_window();
  // The payload is turned into text as soon as it arrives, which fixes the key order it had then.
  // Awaiting `listen` makes sure that the listener is in place before the event below is sent.
  ASSERT_TRUE(js(R"(
    window.texts = [];
    await window.__ZAVO_IPC__.listen("clips://event", (payload) => window.texts.push(JSON.stringify(payload)));
    return true;)"));
  ASSERT_TRUE(shell->emit("clips://event", nlohmann::ordered_json{{"type", "status"}, {"capturing", true},
                                                                  {"bufferedSeconds", 1.5}, {"bufferBytes", 7}}));
  auto r = js(R"(
    const ipc = window.__ZAVO_IPC__;
    const reply = JSON.stringify(await ipc.invoke("get_status"));
    let rejection = null;
    try { await ipc.invoke("stop_capture"); } catch (e) { rejection = JSON.stringify(e); }
    await new Promise((resolve) => {
      const check = () => (window.texts.length >= 1 ? resolve() : setTimeout(check, 10));
      check();
    });
    return { reply, rejection, event: window.texts[0] };)");
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ((*r)["reply"], R"({"recording":false,"displays":["b","a"],"error":{"z":1,"a":null}})");
  EXPECT_EQ((*r)["rejection"], R"({"message":"m","code":"c"})");
  EXPECT_EQ((*r)["event"], R"({"type":"status","capturing":true,"bufferedSeconds":1.5,"bufferBytes":7})");
}

// The page's arguments are copied only up to a nesting of 128: deeper ones are
// refused with the reader's message, and the program goes on.
TEST_F(GtkShellTest, ArgumentsNestedTooDeepAreRefusedWithoutACrash) {
  // Echoes its arguments, so arguments that are accepted can be measured on the way back.
  commands.add("get_status", [](const json& args, Responder respond) { respond(Reply::resolve(args)); });
  open_window();
  // Three nestings are tried: a raw text of 100,000 arrays posted straight to the message handler,
  // then 127 and 126 arrays through `invoke`. The raw route gets the channel's own answer, a JSON
  // text with `ok` and either `value` or `error`, which the script unpacks itself.
  auto r = js(R"(
    const ipc = window.__ZAVO_IPC__;
    const nest = (depth) => { let v = 0; for (let i = 0; i < depth; ++i) v = [v]; return v; };
    const outcome = async (p) => { try { return { value: await p }; } catch (e) { return { error: e }; } };
    // The page's JSON.stringify gives up long before 100,000 levels: the
    // request's text goes to the channel as it is.
    const text = '{"deep":' + "[".repeat(100000) + "0" + "]".repeat(100000) + "}";
    const answer = JSON.parse(await window.webkit.messageHandlers.zavo.postMessage(["get_status", text]));
    const deep = answer.ok ? { value: answer.value } : { error: answer.error };
    const limit = await outcome(ipc.invoke("get_status", { deep: nest(127) }));
    const fits = await outcome(ipc.invoke("get_status", { deep: nest(126) }));
    return { deep, limit, fits: fits.value ? JSON.stringify(fits.value).length : fits };)");
  ASSERT_TRUE(r) << r.error().fmt();
  // The argument object is the first level: its 127th array is the 128th.
  const std::string refused = "invalid args `args` for command `get_status`: recursion limit exceeded at line 1 column ";
  // The column can be worked out: `{"deep":` takes 8 characters, so the 127th opening bracket,
  // which is level 128, stands in column 8 + 127 = 135. Reading stops there, so 100,000 levels
  // give the same message as 127.
  EXPECT_EQ((*r)["deep"], (json{{"error", refused + "135"}}));
  EXPECT_EQ((*r)["limit"], (json{{"error", refused + "135"}}));
  // The accepted text is 8 characters of key, 126 pairs of brackets (252), the 0 and the closing
  // brace: 262 in all.
  EXPECT_EQ((*r)["fits"], std::string(R"({"deep":)").size() + 126 * 2 + 1 + 1);  // echoed whole
}

TEST_F(GtkShellTest, EventsFromAnotherThreadArriveInOrderUntilUnlistened) {
  open_window();
  ASSERT_TRUE(js(R"(
    window.got = [];
    window.stop = await window.__ZAVO_IPC__.listen("clips://event", (payload) => window.got.push(payload));
    window.sizes = [];
    await window.__ZAVO_IPC__.listen("shell://window-resized", (payload) => window.sizes.push(payload));
    return true;)"));
  // `emit` is called off the main thread, so the events are queued for the main loop. They reach
  // the page only while the next `js` call pumps, by which time the thread has been joined and
  // taken off the list.
  threads.emplace_back([this] {
    for (int i = 0; i < 100; ++i) (void)shell->emit("clips://event", json{{"type", "status"}, {"n", i}});
  });
  threads.back().join();
  threads.pop_back();
  auto got = js(R"(
    await new Promise((resolve) => {
      const check = () => (window.got.length >= 100 ? resolve() : setTimeout(check, 10));
      check();
    });
    window.stop();
    return window.got.map((p) => p.n);)");
  ASSERT_TRUE(got) << got.error().fmt();
  json expected = json::array();
  for (int i = 0; i < 100; ++i) expected.push_back(i);
  EXPECT_EQ(*got, expected);

  // After unlistening nothing more arrives; an event posted after this one
  // proves the page has seen it.
  ASSERT_TRUE(shell->emit("clips://event", json{{"n", 100}}));
  // Nobody listens to this name yet. The event that counts is the second one, sent after the
  // listener below is in place: since events arrive in order, its arrival means that the one with
  // n = 100 has already passed.
  ASSERT_TRUE(shell->emit("clips://ui-action", "reviewBuffer"));
  auto after = js(R"(
    window.ui = null;
    return true;)");
  ASSERT_TRUE(after);
  ASSERT_TRUE(js(R"(await window.__ZAVO_IPC__.listen("clips://ui-action", (p) => { window.ui = p; }); return true;)"));
  ASSERT_TRUE(shell->emit("clips://ui-action", "reviewBuffer"));
  auto last = js(R"(
    await new Promise((resolve) => { const c = () => (window.ui ? resolve() : setTimeout(c, 10)); c(); });
    return { count: window.got.length, ui: window.ui };)");
  ASSERT_TRUE(last);
  EXPECT_EQ((*last)["count"], 100);
  EXPECT_EQ((*last)["ui"], "reviewBuffer");

  // The page may have been told of other sizes before this one, so the script searches the reports
  // for the width of 1000 instead of taking the first or the last.
  ASSERT_TRUE(shell->set_window_size({1000, 700}));
  auto sizes = js(R"(
    await new Promise((resolve) => {
      const c = () => (window.sizes.some((s) => s.width === 1000) ? resolve() : setTimeout(c, 10));
      c();
    });
    return window.sizes.find((s) => s.width === 1000);)");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes, (json{{"maximized", false}, {"width", 1000}, {"height", 700}}));
}

TEST_F(GtkShellTest, ThePolicyRefusesEvalAndForeignImagesButShowsDataImages) {
  open_window();
  // An image that fails to load could also mean that there is no network. Recording the policy's
  // violation events is what lets the test tie the failure to the image rule. The data image shows
  // that the same helper reports a success when loading is permitted.
  auto r = js(R"(
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    let evalBlocked = false;
    try { eval("1"); } catch (e) { evalBlocked = true; }
    const load = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve("loaded");
      img.onerror = () => resolve("blocked");
      img.src = src;
    });
    const foreign = await load("https://example.com/a.png");
    const data = await load("data:image/gif;base64,R0lGODlhAQABAIAAAAAAAP///yH5BAEAAAAALAAAAAABAAEAAAIBRAA7");
    return { evalBlocked, foreign, data, violations };)");
  ASSERT_TRUE(r) << r.error().fmt();
  EXPECT_EQ((*r)["evalBlocked"], true);
  EXPECT_EQ((*r)["foreign"], "blocked");
  EXPECT_EQ((*r)["data"], "loaded");
  EXPECT_NE(std::find((*r)["violations"].begin(), (*r)["violations"].end(), "img-src"), (*r)["violations"].end());
}

TEST_F(GtkShellTest, NavigationToAnotherOriginAndNewWindowsAreRefused) {
  open_window();
  auto opened = js(R"(return window.open("https://example.com/") === null;)");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, true);
  // The navigation starts from a timer so that the script can return its answer first instead of
  // changing the location while it is still running.
  ASSERT_TRUE(js(R"(setTimeout(() => { location.href = "https://example.com/"; }, 0); return true;)"));
  // One refusal comes from `window.open` and one from the change of location, which makes two. The
  // address and the load count checked afterwards show that the page was neither replaced nor
  // loaded again.
  ASSERT_TRUE(pump_until([&] { return shell->refused_navigations() >= 2; }));
  auto where = js("return location.href;");
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, "app://localhost/index.html");
  EXPECT_EQ(loads, 1);
}

TEST_F(GtkShellTest, FilesDroppedOnTheWindowReachThePageWithTheirPaths) {
  open_window();
  // Makes room for the drag source, which takes up the first 120 pixels from the left edge. The
  // two windows must not overlap, or the press could land on the wrong one.
  gtk_window_move(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(shell->web_view()))), 300, 0);
  ASSERT_TRUE(js(R"(
    window.drops = [];
    await window.__ZAVO_IPC__.listen("shell://drag-drop", (p) => window.drops.push(p));
    return true;)"));

  // A drag source of our own: a small window that offers three files, one
  // named in Latin-1.
  GtkWidget* source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(source), 120, 120);
  gtk_window_move(GTK_WINDOW(source), 0, 0);
  // The event box has a window of its own to receive the button press and the motion, from which
  // GTK recognises the start of a drag.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(source), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  // A lambda without captures converts to a plain function pointer. Spelling out the type forces
  // that conversion, so G_CALLBACK has a pointer to cast.
  void (*give)(GtkWidget*, GdkDragContext*, GtkSelectionData*, guint, guint, gpointer) =
      [](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
        // %20 must arrive as a space. %E9 is a lone byte that is not valid UTF-8, so this file has
        // no path that could be given to the page as text. The list ends with a null pointer.
        gchar* uris[] = {const_cast<gchar*>("file:///tmp/my%20clips/a.mp4"),
                         const_cast<gchar*>("file:///tmp/Caf%E9.mp4"), const_cast<gchar*>("file:///tmp/b.mkv"),
                         nullptr};
        gtk_selection_data_set_uris(data, uris);
      };
  g_signal_connect(box, "drag-data-get", G_CALLBACK(give), nullptr);
  bool began = false;
  void (*begin)(GtkWidget*, GdkDragContext*, gpointer) = [](GtkWidget*, GdkDragContext*, gpointer p) {
    *static_cast<bool*>(p) = true;
  };
  g_signal_connect(box, "drag-begin", G_CALLBACK(begin), &began);
  gtk_widget_show_all(source);
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(source) && loads > 0; }));

  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  // XSync waits until the X server has handled the faked input, and the loop then dispatches
  // whatever is pending without blocking. Without it, several motions could pile up before GTK had
  // seen the first.
  auto settle = [&] {
    XSync(dpy, False);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  };
  settle();
  // The source is 120 x 120 at the origin, so (60, 60) is its middle. The pointer has to be there
  // before the button goes down.
  XTestFakeMotionEvent(dpy, -1, 60, 60, 0);
  settle();
  XTestFakeButtonEvent(dpy, 1, True, 0);
  settle();
  // The pointer goes on over the source until the toolkit has begun the drag
  // (a loaded machine may take it up only after several motions), then across
  // to the window and on over it until the page has heard the drag enter:
  // only then is the button let go, as a hand lets go over its target.
  // Each step moves on by 2 px, up to 40 px from (x, y), then back and forth there.
  const auto move_until = [&](int x, int y, auto done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int step = 1; std::chrono::steady_clock::now() < end; ++step) {
      // For example, steps 1 to 20 go from x + 2 to x + 40, step 21 goes back to x + 36 and step
      // 22 returns to x + 40. The position therefore differs from one step to the next, and each
      // step is a real motion.
      XTestFakeMotionEvent(dpy, -1, x + std::min(step * 2, 40) - (step > 20 ? (step % 2) * 4 : 0), y, 0);
      settle();
      if (done()) return true;
    }
    return false;
  };
  ASSERT_TRUE(move_until(60, 60, [&] { return began; })) << "the drag did not begin";
  // Thirty steps of (20, 10) lead from the source to (660, 360), where the next wait takes over.
  // That point lies inside the main window, which starts at x = 300.
  for (int i = 1; i <= 30; ++i) {
    XTestFakeMotionEvent(dpy, -1, 60 + i * 20, 60 + i * 10, 0);
    settle();
  }
  // Asking the page also pumps the main loop, so the drag goes on being handled between two
  // motions. An error from the script counts as "not yet".
  ASSERT_TRUE(move_until(660, 360, [&] {
    auto seen = js("return window.drops.some((d) => d.type === 'enter');");
    return seen && *seen == true;
  })) << "the page did not hear the drag enter";
  XTestFakeButtonEvent(dpy, 1, False, 0);
  settle();
  // What arrived by the drop, or within 20 s when none does.
  auto drops = js(R"(
    const end = Date.now() + 20000;
    await new Promise((resolve) => {
      const c = () => (window.drops.some((d) => d.type === "drop") || Date.now() > end ? resolve() : setTimeout(c, 10));
      c();
    });
    return window.drops;)");
  // The source goes before the checks, so a failed check does not leave it on screen for the next
  // test.
  gtk_widget_destroy(source);
  ASSERT_TRUE(drops) << drops.error().fmt();
  ASSERT_GE(drops->size(), 2u) << drops->dump();
  // Only the two files with readable names are given as paths. The third is reported apart under
  // "refused", with U+FFFD in place of its bad byte.
  const json paths = json::array({"/tmp/my clips/a.mp4", "/tmp/b.mkv"});
  EXPECT_EQ(drops->front()["type"], "enter");
  EXPECT_EQ(drops->front()["paths"], paths);
  EXPECT_EQ(drops->back()["type"], "drop") << drops->dump();
  EXPECT_EQ(drops->back()["paths"], paths);
  EXPECT_EQ(drops->back()["refused"],
            json::array({"The name of Caf\uFFFD.mp4 is not valid UTF-8, so Zavo cannot import it. Rename the file "
                         "and try again."}));
  // Between the first and the last event there may be any number of "over" events, including none:
  // with two events the loop does not run.
  for (size_t i = 1; i + 1 < drops->size(); ++i) EXPECT_EQ((*drops)[i]["type"], "over");
}

// The file chooser that a dialog command opened, once it is on screen.
GtkFileChooser* shown_chooser() {
  // The list belongs to the caller but the windows in it do not, so only the list itself is freed.
  // Checking that the dialog is mapped leaves out one that has been built but is not on screen
  // yet. The result is null when there is none.
  GList* all = gtk_window_list_toplevels();
  GtkFileChooser* found = nullptr;
  for (GList* l = all; l; l = l->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_mapped(GTK_WIDGET(l->data)))
      found = GTK_FILE_CHOOSER(l->data);
  g_list_free(all);
  return found;
}

TEST_F(GtkShellTest, TheOpenAndSaveDialogsAnswerThePageWithThePathOrNull) {
  test::TempDir files;
  // Symbolic links in the temporary path are resolved first, because the chooser's answer is later
  // compared with this path.
  const fs::path folder = fs::canonical(files.path());
  test::write_file(folder / "clip.mp4", "x");
  open_window();
  // The dialog answers only after the test has responded to it, so the promise is not awaited
  // here; its answer is collected in `window.answers` for a later script.
  ASSERT_TRUE(js(R"(
    window.answers = [];
    const ipc = window.__ZAVO_IPC__;
    ipc.invoke("plugin:dialog|open", { options: { title: "Import clips", multiple: true,
                                                  filters: [{ name: "Videos", extensions: ["mp4"] }] } })
       .then((a) => window.answers.push(a));
    return true;)"));
  GtkFileChooser* chooser = nullptr;
  ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Import clips");
  EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  auto cancelled = js(R"(
    await new Promise((r) => { const c = () => (window.answers.length ? r() : setTimeout(c, 10)); c(); });
    return window.answers[0];)");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(*cancelled, nullptr);
  // The first chooser must be gone before the second command, or the next search could find the
  // old dialog.
  ASSERT_TRUE(pump_until([&] { return shown_chooser() == nullptr; }));

  // Dumping the path as JSON gives a quoted and escaped string that is also a valid JavaScript
  // literal.
  const std::string save = "window.__ZAVO_IPC__.invoke(\"plugin:dialog|save\", { options: { defaultPath: " +
                           json((folder / "export.mp4").string()).dump() + " } }).then((a) => window.answers.push(a));";
  ASSERT_TRUE(js(save + "return true;"));
  ASSERT_TRUE(pump_until([&] { return (chooser = shown_chooser()) != nullptr; }));
  gchar* name = gtk_file_chooser_get_current_name(chooser);
  EXPECT_STREQ(name, "export.mp4");
  g_free(name);
  // The chooser loads its folder in the background; accept once it has.
  auto chosen = [&] {
    // Null for as long as the chooser has no file to name, which counts as not ready; g_free
    // accepts null.
    gchar* f = gtk_file_chooser_get_filename(chooser);
    const bool ready = f && folder / "export.mp4" == f;
    g_free(f);
    return ready;
  };
  ASSERT_TRUE(pump_until(chosen));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  // The cancelled dialog's null is already the first answer, so this waits for a second one.
  auto saved = js(R"(
    await new Promise((r) => { const c = () => (window.answers.length > 1 ? r() : setTimeout(c, 10)); c(); });
    return window.answers[1];)");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, (folder / "export.mp4").string());
}

// A stand-in for the desktop's notification service on a private session bus,
// served from a thread of its own (the client's call blocks the main loop).
class NotificationService {
 public:
  NotificationService() {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    const char* display = std::getenv("DISPLAY");
    // A copy, because the pointer from getenv need not stay valid once the environment is changed
    // by the next call.
    const std::string kept = display ? display : "";
    g_test_dbus_up(bus_);  // also unsets DISPLAY, which the later tests' web views need
    if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    // Returns only once the name is owned on the bus, so a notification sent right after
    // construction finds the service. `owned_` is set from inside the running loop, so by then
    // `loop_` is also set and the destructor can quit it.
    cv_.wait(lock, [this] { return owned_; });
  }
  // The loop is quit and the thread joined first, since the thread uses the members until `serve`
  // returns.
  ~NotificationService() {
    g_main_loop_quit(loop_);
    thread_.join();
    // The notification client keeps its bus connection for the life of the
    // process: stop the daemon without waiting for that connection to go
    // (releasing the GTestDBus object would wait for it).
    g_test_dbus_stop(bus_);
  }
  // Returns a copy taken under the lock, because the service's thread may add to the list at any
  // moment.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  // From now on a notification is not answered until `answer_held`.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  // Answers the held notifications with an error.
  void refuse_held() {
    // The held calls are taken out under the lock and answered after it is released. Clearing
    // `holding_` in the same step means that no later notification can be put in a list that has
    // just been emptied.
    std::vector<GDBusMethodInvocation*> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_);
      holding_ = false;
    }
    for (auto* invocation : held)
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.Notifications.Error.Refused",
                                                 "too many notifications");
  }

 private:
  // Body of the service's thread. Making the new context the thread's default before anything is
  // registered has GDBus deliver the method calls and the name callback here, not on the main loop
  // that the test is checking.
  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "</interface></node>";
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
           GDBusMethodInvocation* invocation, gpointer data) {
          auto* self = static_cast<NotificationService*>(data);
          // Arguments 3 and 4 of Notify are the summary and the body, after the program's name,
          // the replaced id and the icon. "&s" lends a pointer into the parameters, so both texts
          // are copied into `shown_` before the call is answered.
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar *summary = nullptr, *body = nullptr;
            g_variant_get_child(params, 3, "&s", &summary);
            g_variant_get_child(params, 4, "&s", &body);
            {
              std::lock_guard lock(self->mutex_);
              self->shown_.emplace_back(summary, body);
              // Returning without an answer leaves the caller waiting, which is the point of
              // `hold`. The notification is already in `shown_`, so a test can see that it arrived
              // although it is unanswered.
              if (self->holding_) {
                self->held_.push_back(invocation);
                return;
              }
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            // Only "body" is offered and not "body-markup", so this service counts as one that
            // takes plain text.
            const gchar* caps[] = {"body", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
          } else if (g_strcmp0(method, "GetServerInformation") == 0) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "zavo", "1", "1.2"));
          } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
          }
        },
        nullptr, nullptr, {}};
    // The object is registered before the name is requested, so that a client that sees the name
    // also finds the object behind it.
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    g_bus_own_name_on_connection(
        connection, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<NotificationService*>(data);
          std::lock_guard lock(self->mutex_);
          self->owned_ = true;
          self->cv_.notify_all();
        },
        nullptr, this, nullptr);
    g_main_loop_run(loop_);
    g_object_unref(connection);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  GTestDBus* bus_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // From here down the members are shared between the service's thread and the test, and `mutex_`
  // guards them.
  bool owned_ = false;
  bool holding_ = false;
  // Calls that have been recorded but still await an answer.
  std::vector<GDBusMethodInvocation*> held_;
  std::vector<std::pair<std::string, std::string>> shown_;
};

// One service for the whole test: the notification client keeps its bus for
// the life of the process.
TEST_F(GtkShellTest, NotificationsFromAnyThreadReachTheServiceWithoutHoldingUpTheMainLoopAndFailuresAreLogged) {
  NotificationService service;
  // The service and the notifications have threads of their own: nothing
  // of theirs wakes the main loop.
  const guint tick = g_timeout_add(20, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr);
  // Success from `notify` does not mean that the service has the text yet, so the test waits for
  // it to turn up in `shown` even though the thread is already joined.
  threads.emplace_back([this] { EXPECT_TRUE(shell->notify("Clip saved", "Saved 30 seconds.")); });
  threads.back().join();
  threads.pop_back();
  ASSERT_TRUE(pump_until([&] { return !service.shown().empty(); }));
  EXPECT_EQ(service.shown(), (std::vector<std::pair<std::string, std::string>>{{"Clip saved", "Saved 30 seconds."}}));

  // A service that does not answer holds up nothing; its refusal is a warn record.
  service.hold();
  std::vector<log::Record> records;
  std::mutex records_mutex;
  // A record may be written from another thread, so the sink takes the lock. It is declared after
  // the records and the mutex and is destroyed before them.
  log::ScopedSink sink{[&](const log::Record& r) {
    std::lock_guard lock(records_mutex);
    records.push_back(r);
  }};
  ASSERT_TRUE(shell->notify("Clip saved", "Saved 10 seconds."));
  // The service has the notification and does not answer: the main loop runs on.
  const auto asked = std::chrono::steady_clock::now();
  bool ran = false;
  shell->post([&] { ran = true; });
  // Both must hold while the second notification is still unanswered: the posted job has run and
  // the service has received the text. If `notify` waited for the reply on the main loop, neither
  // this nor the five-second limit would be met.
  ASSERT_TRUE(pump_until([&] { return ran && service.shown().size() == 2; }));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  service.refuse_held();
  auto warned = [&] {
    std::lock_guard lock(records_mutex);
    for (const auto& r : records)
      if (r.level == log::Level::Warn && r.target == "zavo_lib" &&
          r.text.starts_with("notification failed: ") && r.text.find("too many notifications") != std::string::npos)
        return true;
    return false;
  };
  EXPECT_TRUE(pump_until(warned));
  // The timer sits in the default context that all tests share and would go on firing after this
  // one.
  g_source_remove(tick);
}

// The body is text: a service that reads it as markup gets it escaped, one
// that does not gets it as written; each notification names the program's
// desktop entry. One bus for the test (the notification client keeps it),
// on which a service of each kind takes the name in turn.
TEST_F(GtkShellTest, ANotificationsBodyIsEscapedWhereTheServiceTakesMarkupAndNamesTheDesktopEntry) {
  std::string why;
  auto bus = test::PrivateBus::start(&why);
  ASSERT_TRUE(bus) << why;
  // The variable tells the notification client which bus to join, so it must be set before the
  // first `notify` of this test.
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  struct Case {
    std::vector<std::string> capabilities;
    std::string body;
  };
  // The same text, `Tom & Jerry <3`, is sent in both rounds; only the capabilities differ, and
  // with them the form that is expected to arrive.
  const std::vector<Case> cases = {
      {{"body", "body-markup"}, "Tom &amp; Jerry &lt;3"},
      {{"body"}, "Tom & Jerry <3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each round starts its own service and drops it at the end of the loop body, which frees the
    // name for the next one. That is also why exactly one notification is expected per round.
    auto service = test::NotificationDouble::start(bus->address(), &why, c.capabilities);
    ASSERT_TRUE(service) << why;
    ASSERT_TRUE(shell->notify("Clip saved", "Tom & Jerry <3"));
    ASSERT_TRUE(service->wait_for([](const auto& shown) { return !shown.empty(); }, std::chrono::seconds(60)));
    const auto shown = service->shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].summary, "Clip saved");
    EXPECT_EQ(shown[0].body, c.body);
    EXPECT_EQ(shown[0].desktop_entry, "io.zavo.app");
  }
}

TEST_F(GtkShellTest, AnMp4InAnAllowedFolderPlaysAndSeeksAndAFileOutsideIsRefused) {
  test::TempDir media;
  const fs::path folder = fs::canonical(media.path()) / "library" / "my clips";
  // Lies beside the library folder, not below it, and is made as a copy of the clip. The contents
  // are equal, so the location alone decides between the two.
  const fs::path outside = fs::canonical(media.path()) / "outside.mp4";
  ASSERT_TRUE(shell->allow_asset_dir(folder));  // made on the way
  const fs::path clip = folder / "clip 1.mp4";
  const std::string make = "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=30:duration=4 -f lavfi -i "
                           "sine=frequency=440:duration=4 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest '" +
                           clip.string() + "' && cp '" + clip.string() + "' '" + outside.string() + "'";
  // Needs an ffmpeg with libx264 on the path. The command quotes the file names because the folder
  // and the clip both have a space in theirs.
  ASSERT_EQ(std::system(make.c_str()), 0);
  open_window();

  // The video is muted, since engines commonly refuse to start sound without a user's gesture.
  // Each listener is added before the step that causes its event, such as "seeked" before the time
  // is set, so the event cannot be missed. Passing 0.1 seconds shows that playback moves and has
  // not merely been accepted.
  auto played = js("const path = " + json(clip.string()).dump() + ";" + R"(
    const video = document.createElement("video");
    video.muted = true;
    document.body.appendChild(video);
    const once = (name) => new Promise((resolve, reject) => {
      video.addEventListener(name, resolve, { once: true });
      video.addEventListener("error", () => reject("media error " + (video.error && video.error.code)), { once: true });
    });
    video.src = window.__ZAVO_IPC__.convertFileSrc(path);
    await once("loadedmetadata");
    await video.play();
    await new Promise((resolve) => {
      const c = () => (video.currentTime > 0.1 ? resolve() : setTimeout(c, 10));
      c();
    });
    video.pause();
    const seeked = once("seeked");
    video.currentTime = 3;
    await seeked;
    return { duration: video.duration, time: video.currentTime };)");
  ASSERT_TRUE(played) << played.error().fmt();
  // The encoded length need not be exactly 4 seconds, so a small difference is allowed; the seek
  // has a tighter limit.
  EXPECT_NEAR((*played)["duration"].get<double>(), 4.0, 0.2);
  EXPECT_NEAR((*played)["time"].get<double>(), 3.0, 0.05);

  // Resolves on whichever event comes first, so a file that loads against expectation gives
  // "loaded" and a clear failure instead of a wait.
  auto refused = js("const path = " + json(outside.string()).dump() + ";" + R"(
    const video = document.createElement("video");
    document.body.appendChild(video);
    const r = new Promise((resolve) => {
      video.addEventListener("error", () => resolve("error"), { once: true });
      video.addEventListener("loadedmetadata", () => resolve("loaded"), { once: true });
    });
    video.src = window.__ZAVO_IPC__.convertFileSrc(path);
    return await r;)");
  ASSERT_TRUE(refused) << refused.error().fmt();
  EXPECT_EQ(*refused, "error");
  // The three answers differ by cause: 403 for a file outside the allowed folder, 200 for one
  // inside it, and 404 for a name inside it that does not exist.
  EXPECT_EQ(http_status(shell->asset_url(outside)), 403);
  EXPECT_EQ(http_status(shell->asset_url(clip)), 200);
  EXPECT_EQ(http_status(shell->asset_url(folder / "missing.mp4")), 404);
}

TEST_F(GtkShellTest, ASecondStartOfTheProgramShowsTheFirstOnesWindowAndExitsZero) {
  test::TempDir runtime;
  // The test itself plays the first instance. It claims the program's identifier in a temporary
  // runtime folder, so a copy of the program already running on the machine does not take part.
  auto guard = SingleInstance::acquire(runtime.path(), context.identity.identifier, {});
  ASSERT_TRUE(guard);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*guard));
  auto& instance = std::get<std::unique_ptr<SingleInstance>>(*guard);
  GtkShell* gtk = shell.get();
  // The request is passed on to the main loop because windows may be touched only on the GTK
  // thread. No window has been made so far, so the handler has to build one before showing it.
  instance->serve([gtk](std::vector<std::string>) {
    gtk->post([gtk] {
      if (!gtk->window_exists()) (void)gtk->create_window();
      (void)gtk->show_window();
    });
  });
  EXPECT_FALSE(shell->window_exists());

  gchar* argv[] = {const_cast<gchar*>(ZAVO_BINARY), const_cast<gchar*>("--autostart"), nullptr};
  gchar** env = g_get_environ();
  // Points the started program at the same runtime folder, where it meets the instance above. The
  // call may move the array, so its result replaces `env`.
  env = g_environ_setenv(env, "XDG_RUNTIME_DIR", runtime.path().c_str(), TRUE);
  GPid pid = 0;
  GError* error = nullptr;
  // The flag keeps GLib from collecting the child itself; the child watch below needs that to
  // receive the exit status.
  ASSERT_TRUE(g_spawn_async(nullptr, argv, env, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &error))
      << (error ? error->message : "");
  g_strfreev(env);
  int status = -1;
  g_child_watch_add(pid, [](GPid, gint s, gpointer p) { *static_cast<int*>(p) = s; }, &status);
  // Waits for both outcomes because they come in no fixed order: the program's exit, for which -1
  // means "not yet", and the window made by the posted job. The child watch fires from the same
  // context that is pumped here.
  ASSERT_TRUE(pump_until([&] { return status != -1 && shell->window_exists(); }));
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ASSERT_TRUE(shell->window_exists());
  auto state = shell->window_state();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->visible);
}

}  // namespace
}  // namespace zavo::shell
