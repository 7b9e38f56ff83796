/*
 * Runs the secret commands through a real registry and blocking pool, with a fake credential store
 * and a scripted clipboard in place of the system's. A test calls `start()` once to register the
 * commands, then sends each one with `call()`, which waits for the reply. The clipboard callbacks
 * read and write the fixture's fields, so a test sets the outcome before a call and checks the
 * counters after it.
 */
#include "apps/desktop/work/commands/secret_commands.hpp"

#include <future>

#include <gtest/gtest.h>

#include "tests/support/fake_credential_store.hpp"

namespace zavo::commands {
namespace {

using shell::Reply;
using test::FakeCredentialStore;

class SecretCommandsTest : public ::testing::Test {
 protected:
  // The callbacks capture `this`, so `busy_for` and `refuse` can still be changed after
  // registration and take effect on the next call.
  void start() {
    SecretFacilities s;
    s.credentials = store;
    s.clipboard.lock = [this] { return std::unique_lock<std::mutex>(clipboard_mutex); };
    s.clipboard.copy_text = [this](const std::string& text) {
      EXPECT_FALSE(clipboard_mutex.try_lock()) << "the clipboard lock is held while it is written";
      ++attempts;
      // `attempts` is already incremented here, so `busy_for` = 5 answers Busy to attempts 1 to 5
      // and lets the sixth through. `refuse` matters only once the busy answers are used up.
      if (attempts <= busy_for) return ClipboardTry::Busy;
      if (refuse) return ClipboardTry::Failed;
      clipboard = text;
      return ClipboardTry::Placed;
    };
    // Records the requested wait instead of sleeping, which lets the tests check both the number
    // and the length of the pauses.
    s.pause = [this](std::chrono::milliseconds d) { pauses.push_back(d); };
    register_secret_commands(registry, pool, std::move(s));
  }
  // Turns the callback-style dispatch into a blocking call. The promise is held by a shared
  // pointer because a promise can't be copied, while a callback that captures a shared pointer
  // can.
  Reply call(std::string_view name, nlohmann::json args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, args, [promise](Reply r) { promise->set_value(std::move(r)); })) << name;
    return answer.get();
  }
  static nlohmann::json error(std::string_view message, std::string_view code = "invalid") {
    return {{"code", code}, {"message", message}};
  }

  // Shared with the registered commands, so a test can plant an entry directly and have them find
  // it.
  std::shared_ptr<FakeCredentialStore> store = std::make_shared<FakeCredentialStore>();
  std::mutex clipboard_mutex;
  std::optional<std::string> clipboard;
  int attempts = 0;
  int busy_for = 0;
  bool refuse = false;
  std::vector<std::chrono::milliseconds> pauses;
  shell::CommandRegistry registry;
  // Declared last and therefore destroyed first, before the registry and the fields that its tasks
  // use.
  BlockingPool pool;
};

TEST_F(SecretCommandsTest, SetHasAndClear) {
  start();
  struct Step {
    std::string command;
    nlohmann::json args;
    bool ok;
    nlohmann::json value;
  };
  // The order matters, since all steps act on one store. Setting " a " and then finding "a" shows
  // that ids are trimmed; with both id and secret blank, the secret is the one reported; clearing
  // twice succeeds both times.
  const std::vector<Step> steps = {
      {"target_has_secret", {{"targetId", "a"}}, true, false},
      {"target_set_secret", {{"targetId", " a "}, {"secret", "  k3y  "}}, true, nullptr},
      {"target_has_secret", {{"targetId", "a"}}, true, true},
      {"target_set_secret", {{"targetId", ""}, {"secret", "   "}}, false, error("The secret is empty.")},
      {"target_set_secret", {{"targetId", "  "}, {"secret", "s"}}, false, error("Missing upload target id.")},
      {"target_has_secret", {{"targetId", " "}}, false, error("Missing upload target id.")},
      {"target_clear_secret", {{"targetId", "a"}}, true, nullptr},
      {"target_clear_secret", {{"targetId", "a"}}, true, nullptr},
      {"target_has_secret", {{"targetId", "a"}}, true, false},
  };
  for (const auto& s : steps) {
    Reply r = call(s.command, s.args);
    EXPECT_EQ(r.ok, s.ok) << s.command << " " << s.args.dump();
    EXPECT_EQ(nlohmann::json(r.value), s.value) << s.command << " " << s.args.dump();
  }
  Reply missing = call("target_set_secret", {{"targetId", "a"}});
  EXPECT_FALSE(missing.ok);
  // A missing argument is answered with plain text, unlike the errors above, which are objects
  // with a code and a message.
  EXPECT_TRUE(missing.value.is_string());
}

TEST_F(SecretCommandsTest, CopyKeyTriesSixTimesWhileTheClipboardIsHeld) {
  start();
  // Planted beneath the commands, under the entry name the store code must build from the id " z"
  // used below: "target:" and the trimmed id.
  store->put_raw("io.zavo.app", "target:z", "the-key");
  struct Case {
    int busy_for;
    bool refuse;
    nlohmann::json value;  // null: success
    int attempts;
  };
  const std::string held = "Could not copy to the clipboard: The native clipboard is not accessible due to being held "
                           "by another party.";
  const std::string failed = "Could not copy to the clipboard: Unknown error while interacting with the clipboard: "
                             "Could not place the specified text to the clipboard";
  // Five busy answers still succeed on the sixth attempt, while six exhaust the limit. A refusal
  // ends the command at once, with no retry.
  const std::vector<Case> cases = {
      {0, false, nullptr, 1},
      {5, false, nullptr, 6},
      {6, false, error(held), 6},
      {0, true, error(failed), 1},
  };
  for (const auto& c : cases) {
    // The fixture is shared by all cases, so the counters and the clipboard are reset to keep one
    // case from leaking into the next.
    attempts = 0;
    busy_for = c.busy_for;
    refuse = c.refuse;
    clipboard.reset();
    pauses.clear();
    Reply r = call("zavo_copy_key", {{"targetId", " z"}});
    EXPECT_EQ(nlohmann::json(r.value), c.value) << c.busy_for;
    EXPECT_EQ(attempts, c.attempts) << c.busy_for;
    // One pause fewer than attempts: five entries of 5 ms for six attempts, and none for a single
    // one.
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(c.attempts - 1, std::chrono::milliseconds(5)));
    EXPECT_EQ(clipboard, c.value.is_null() ? std::optional<std::string>("the-key") : std::nullopt);
  }
  attempts = 0;
  Reply none = call("zavo_copy_key", {{"targetId", "other"}});
  EXPECT_EQ(nlohmann::json(none.value), error("No Zavo key is stored on this computer."));
  EXPECT_EQ(attempts, 0);
}

TEST(SecretCommands, WithoutAStoreNothingIsRegistered) {
  shell::CommandRegistry registry;
  BlockingPool pool;
  // Empty facilities hold a null store, which makes registration return before adding a command.
  register_secret_commands(registry, pool, {});
  // The dispatcher's stand-in answers for the page's program commands.
  std::optional<Reply> got;
  // The reply is checked right after dispatch without waiting, so this answer has to arrive before
  // `dispatch` returns.
  EXPECT_TRUE(registry.dispatch("target_has_secret", {{"targetId", "a"}}, [&](Reply r) { got = std::move(r); }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value["code"], "unsupported");
}

}  // namespace
}  // namespace zavo::commands
