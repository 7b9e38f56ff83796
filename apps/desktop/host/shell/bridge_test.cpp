/*
 * Drives a Bridge against a fake shell and a real command registry, and compares its replies with
 * the exact values and sentences the page receives. Most tests go through `call`, which waits for
 * an answer; the fake's recorded calls and dialogs then show what did or did not reach the shell.
 * The bridge here has no updater, so only the refusal of updater commands is tested. The tests at
 * the end need no bridge: they check the reading of arguments and the error codes directly.
 */
#include "apps/desktop/host/shell/bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "tests/support/desktop/fake_shell.hpp"

namespace zavo::shell {
namespace {

using nlohmann::json;

class BridgeTest : public ::testing::Test {
 protected:
  // Invokes and waits for the answer (the updater answers from the worker).
  std::optional<Reply> call(std::string_view cmd, json args = json::object()) {
    // A promise cannot be copied, so the callback shares it. That also keeps it alive for an
    // answer that comes after the wait has been given up.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    bridge.invoke(cmd, args, [promise](Reply r) { promise->set_value(std::move(r)); });
    // A missing answer becomes an empty optional after 30 seconds, so it shows as a failed test
    // rather than one that hangs.
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  FakeShell shell;
  AppContext context = build_app_context();
  CommandRegistry commands;
  // Declared last because it holds references to the three members above: it is built after them,
  // and destroyed, with its worker joined, before them.
  Bridge bridge{shell, context, commands, nullptr, "/nonexistent"};
};

TEST_F(BridgeTest, ProgramCommandsGoToTheDispatcher) {
  commands.add("get_status", [](const json& args, Responder respond) {
    // An ordered object keeps "echo" before "capturing"; a plain json object would sort its keys
    // and put "capturing" first.
    respond(Reply::resolve(nlohmann::ordered_json{{"echo", args}, {"capturing", false}}));
  });
  auto ok = call("get_status", json{{"x", 1}});
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->ok);
  EXPECT_EQ(ok->value.dump(), R"({"echo":{"x":1},"capturing":false})");  // the reply's own key order

  // No handler was added for this command, yet the registry knows its name, so the answer is an
  // "unsupported" error and not the "not found" of the unknown name below.
  auto unbuilt = call("save_clip", json{{"seconds", nullptr}});
  ASSERT_TRUE(unbuilt);
  EXPECT_FALSE(unbuilt->ok);
  EXPECT_EQ(unbuilt->value.dump(), R"({"code":"unsupported","message":"save_clip is not available yet."})");

  auto unknown = call("no_such_command");
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(unknown->ok);
  EXPECT_EQ(unknown->value, "Command no_such_command not found");

}

TEST_F(BridgeTest, ArgumentsThatAreNotAnObjectGoToTheCommandAsTheyAre) {
  commands.add("get_status", [](const json& args, Responder respond) { respond(Reply::resolve(args)); });
  // An empty list, a filled list, a number, a text and a boolean: the handler echoes what it gets,
  // so a changed value would show in the reply.
  for (const json& args : {json::array(), json::array({1}), json(5), json("x"), json(false)}) {
    auto r = call("get_status", args);
    ASSERT_TRUE(r) << args.dump();
    EXPECT_TRUE(r->ok) << args.dump() << ": " << r->value.dump();
    EXPECT_EQ(r->value, args);
  }
  // Null stands for no arguments.
  EXPECT_EQ(call("get_status", nullptr)->value, json::object());
  // A dialog with arguments that are not an object takes its default options.
  EXPECT_EQ(call("plugin:dialog|open", json::array())->value, nullptr);
  // The null above comes from the fake's empty choice, not from a refusal: the dialog was really
  // asked for.
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_FALSE(shell.dialogs[0].multiple);
}

TEST_F(BridgeTest, EveryProgramCommandIsKnownEvenBeforeItIsBuilt) {
  // Pins the size of the command list, so adding or removing a program command means changing this
  // number too.
  EXPECT_EQ(CommandRegistry::program_commands().size(), 59u);
  for (auto name : CommandRegistry::program_commands()) {
    auto r = call(name);
    ASSERT_TRUE(r) << name;
    // The fixture starts with a fresh registry without handlers, so "unsupported" here means that
    // the name is known but nothing serves it yet.
    EXPECT_EQ(r->value["code"], "unsupported") << name;
  }
}

TEST_F(BridgeTest, ShellCommandsOutsideTheCapabilityAreNotAllowed) {
  // With a window present, a refusal cannot be mistaken for the failure that a missing window
  // gives.
  shell.exists = true;
  for (const char* cmd : {"plugin:window|show", "plugin:window|set_size", "plugin:notification|notify",
                          "plugin:webview|create_webview_window", "plugin:nonsense"}) {
    auto r = call(cmd);
    ASSERT_TRUE(r) << cmd;
    EXPECT_FALSE(r->ok) << cmd;
    ASSERT_TRUE(r->value.is_string()) << cmd;
    EXPECT_NE(r->value.get<std::string>().find("not allowed"), std::string::npos) << cmd;
  }
  // `rfind` from position 0 can match only at the start, so this tests how the sentence begins.
  EXPECT_EQ(call("plugin:window|show")->value.get<std::string>().rfind("window.show not allowed.", 0), 0u);
  // The refusals came from the capability check alone; none of the commands got as far as the
  // shell.
  EXPECT_TRUE(shell.calls.empty());
}

TEST_F(BridgeTest, WindowAndAppCommandsReachTheShell) {
  EXPECT_EQ(call("plugin:app|version")->value, "0.3.7");

  auto absent = call("plugin:window|minimize");
  EXPECT_FALSE(absent->ok);  // no window yet

  shell.exists = true;
  // The state is read before and after each change, which shows that both toggle names act on the
  // same maximized state: false, true, then false again.
  EXPECT_EQ(call("plugin:window|is_maximized")->value, false);
  EXPECT_TRUE(call("plugin:window|toggle_maximize")->ok);
  EXPECT_EQ(call("plugin:window|is_maximized")->value, true);
  EXPECT_TRUE(call("plugin:window|internal_toggle_maximize")->ok);
  EXPECT_EQ(call("plugin:window|is_maximized")->value, false);
  EXPECT_EQ(call("plugin:window|is_visible")->value, false);
  EXPECT_EQ(call("plugin:window|is_minimized")->value, false);
  EXPECT_EQ(call("plugin:window|minimize")->value, nullptr);
  EXPECT_EQ(call("plugin:window|is_minimized")->value, true);
  shell.state.visible = true;
  EXPECT_EQ(call("plugin:window|is_visible")->value, true);
  EXPECT_EQ(call("plugin:window|start_dragging")->value, nullptr);
  bool asked_to_close = false;
  shell.set_window_event_handler([&](WindowEvent e) {
    if (e == WindowEvent::CloseRequested) asked_to_close = true;
    // The handler's true keeps the window, so the close command succeeds while `shell.exists`
    // stays true below.
    return true;  // kept open
  });
  EXPECT_EQ(call("plugin:window|close")->value, nullptr);
  EXPECT_TRUE(asked_to_close);
  EXPECT_TRUE(shell.exists);
  // The first "minimize_window" is the attempt made before there was a window. Reading the
  // window's state leaves no entry in this list.
  EXPECT_EQ(shell.calls, (std::vector<std::string>{"minimize_window", "toggle_maximize_window",
                                                   "toggle_maximize_window", "minimize_window", "start_dragging",
                                                   "close_window"}));
}

// A name in Latin-1 cannot go to the page as JSON text: the dialog answers
// why instead of a path the page would get altered.
TEST_F(BridgeTest, AChosenNameThatIsNotUtf8IsRefusedWithASentence) {
  // U+FFFD stands where the Latin-1 byte E9 was. A bad file name is shown alone, while a bad
  // folder name needs the whole path to be seen.
  const std::string refused_name =
      "The name of Caf\uFFFD.mp4 is not valid UTF-8, so Zavo cannot import it. Rename the file and try again.";
  const std::string refused_folder = "The name of /home/u/Vid\uFFFDos/a.mp4 is not valid UTF-8, so Zavo cannot "
                                     "import it. Rename the file and try again.";
  // The single-file dialog chooses the FFmpeg program: nothing is imported.
  const std::string refused_program =
      "The name of ffmpeg-\uFFFD is not valid UTF-8, so Zavo cannot use it. Rename the file and try again.";
  struct Case {
    const char* command;
    json options;
    DialogResult chosen;
    nlohmann::ordered_json answer;
    bool ok;
  };
  // The first case pairs a good path with a bad one and still expects only the error. Leaving out
  // `multiple` gives the same sentence as false. Folders and save targets get the general text,
  // and the last case, the same word in proper UTF-8, passes. In these literals a hex escape takes
  // in every hex digit that follows, so the letter after \xE9 must not be one of a to f.
  const std::vector<Case> cases = {
      {"plugin:dialog|open", {{"multiple", true}}, {"/home/u/a.mp4", "/home/u/Caf\xE9.mp4"},
       {{"code", "invalid"}, {"message", refused_name}}, false},
      {"plugin:dialog|open", {{"multiple", true}}, {"/home/u/Vid\xE9os/a.mp4"},
       {{"code", "invalid"}, {"message", refused_folder}}, false},
      {"plugin:dialog|open", {{"multiple", false}}, {"/opt/ffmpeg-\xE9"},
       {{"code", "invalid"}, {"message", refused_program}}, false},
      {"plugin:dialog|open", json::object(), {"/opt/ffmpeg-\xE9"},
       {{"code", "invalid"}, {"message", refused_program}}, false},
      {"plugin:dialog|open", {{"directory", true}}, {"/home/u/Vid\xE9os"},
       {{"code", "invalid"}, {"message", "path contains invalid UTF-8 characters"}}, false},
      {"plugin:dialog|save", json::object(), {"/home/u/Caf\xE9.mp4"},
       {{"code", "invalid"}, {"message", "path contains invalid UTF-8 characters"}}, false},
      {"plugin:dialog|open", {{"multiple", true}}, {"/home/u/Café.mp4"}, nlohmann::ordered_json::array({"/home/u/Café.mp4"}),
       true},
  };
  for (const Case& c : cases) {
    shell.dialog_answer = c.chosen;
    auto r = call(c.command, json{{"options", c.options}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, c.ok) << c.chosen[0];
    EXPECT_EQ(r->value, c.answer) << c.chosen[0];
  }
}

TEST_F(BridgeTest, DialogsTakeTheirOptionsAndAnswerPathsOrNull) {
  // The fake hands back both paths whatever the options say, so the single answers further down
  // show that the bridge takes the first one.
  shell.dialog_answer = {"/home/u/a.mp4", "/home/u/b.mp4"};
  auto many = call("plugin:dialog|open",
                   json{{"options",
                         {{"title", "Import"},
                          {"multiple", true},
                          {"defaultPath", "/home/u"},
                          {"filters", json::array({{{"name", "Videos"}, {"extensions", {"mp4", "mkv"}}}})}}}});
  EXPECT_EQ(many->value, nlohmann::ordered_json::array({"/home/u/a.mp4", "/home/u/b.mp4"}));
  ASSERT_EQ(shell.dialogs.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].title, "Import");
  EXPECT_TRUE(shell.dialogs[0].multiple);
  EXPECT_EQ(shell.dialogs[0].default_path, std::filesystem::path("/home/u"));
  ASSERT_EQ(shell.dialogs[0].filters.size(), 1u);
  EXPECT_EQ(shell.dialogs[0].filters[0].extensions, (std::vector<std::string>{"mp4", "mkv"}));

  EXPECT_EQ(call("plugin:dialog|open", json{{"options", {{"directory", true}}}})->value, "/home/u/a.mp4");
  EXPECT_TRUE(shell.dialogs.back().directory);
  EXPECT_EQ(call("plugin:dialog|save")->value, "/home/u/a.mp4");

  shell.dialog_answer = {};
  // Nothing chosen is null even when several files were allowed; the page never gets an empty
  // list.
  EXPECT_EQ(call("plugin:dialog|open", json{{"options", {{"multiple", true}}}})->value, nullptr);
  // Null `options` are read like absent ones.
  EXPECT_EQ(call("plugin:dialog|save", json{{"options", nullptr}})->value, nullptr);

  struct Bad {
    json options;
    const char* message;
  };
  // One case for each kind of refusal: options that are no object, a text, a flag, and a filter
  // without its extensions. The sentence names the command as "open", without its plugin prefix.
  const Bad bad[] = {
      {"x", "invalid args `options` for command `open`: expected an object"},
      {{{"title", 5}}, "invalid args `options` for command `open`: `title` must be a string"},
      {{{"multiple", "yes"}}, "invalid args `options` for command `open`: `multiple` must be a boolean"},
      {{{"filters", {{{"name", "x"}}}}},
       "invalid args `options` for command `open`: each filter needs a `name` and a list of `extensions`"},
  };
  // Counted before the bad requests, because the good ones above have already opened dialogs.
  const size_t asked = shell.dialogs.size();
  for (const auto& b : bad) {
    auto r = call("plugin:dialog|open", json{{"options", b.options}});
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->value, b.message);
  }
  EXPECT_EQ(shell.dialogs.size(), asked);  // no dialog for bad options
}

TEST_F(BridgeTest, RestartNeverAnswersAndWithoutAnUpdaterUpdatesAreUnsupported) {
  bool answered = false;
  // Calls `invoke` directly: `call` would wait its full 30 seconds for an answer that does not
  // come.
  bridge.invoke("plugin:process|restart", json::object(), [&](Reply) { answered = true; });
  EXPECT_TRUE(shell.restarted);
  EXPECT_FALSE(answered);
  // The fixture passes a null updater, so the refusal comes at once and no network is used.
  EXPECT_EQ(call("plugin:updater|check")->value["code"], "unsupported");
}

// The page's arguments are copied from their text by the program's reader,
// which refuses containers nested 128 deep before anything deeper is copied.
TEST(PageArgs, AreReadFromTheirTextAndRefusedWhenNested128Deep) {
  // Puts `depth` opened and closed lists between head and tail; an object in the head adds one
  // more level.
  auto nested = [](std::string head, int depth, std::string tail) {
    return head + std::string(depth, '[') + std::string(depth, ']') + tail;
  };
  const std::string refused = "invalid args `args` for command `get_status`: recursion limit exceeded at line ";
  struct Case {
    std::string text;
    std::optional<std::string> rejection;  // none: read
  };
  const std::vector<Case> cases = {
      {R"({"seconds":10,"displays":["x11:DP-1"]})", std::nullopt},
      {nested("{\"a\":", 126, "}"), std::nullopt},  // 127 levels with the object
      {nested("{\"a\":", 127, "}"), refused + "1 column 132"},
      {nested("{\"a\":\n", 127, "}"), refused + "2 column 127"},
      {nested("", 128, ""), refused + "1 column 128"},
      {nested("", 100000, ""), refused + "1 column 128"},
      {R"({"a":)", "invalid args `args` for command `get_status`: EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto args = page_args_from_text("get_status", c.text);
    // Cut to 40 characters, since the deepest text would fill a failure message with 200000
    // brackets.
    const std::string shown = c.text.substr(0, 40);
    if (!c.rejection) {
      ASSERT_TRUE(args) << shown << ": " << args.error();
      // The text is parsed a second time by the JSON library itself, so the values are compared
      // and not just the success.
      EXPECT_EQ(*args, json::parse(c.text)) << shown;
    } else {
      ASSERT_FALSE(args) << shown;
      EXPECT_EQ(args.error(), *c.rejection) << shown;
    }
  }
}

// Takes the first and the last entry of the code table and four between them, so a kind inserted
// into or removed from CoreError without the same change to the table shifts at least one of
// these.
TEST(ErrorCode, FollowsTheKindsOfCoreError) {
  EXPECT_EQ(error_code(CoreError::invalid("x")), "invalid");
  EXPECT_EQ(error_code(CoreError::network("x")), "network");
  EXPECT_EQ(error_code(CoreError::http("x")), "http");
  EXPECT_EQ(error_code(CoreError::unsupported("x")), "unsupported");
  EXPECT_EQ(error_code(CoreError::cancelled()), "cancelled");
  EXPECT_EQ(error_code(CoreError::ffmpeg_missing()), "ffmpegMissing");
}

}  // namespace
}  // namespace zavo::shell
