// The command frame's argument rules: texts with a NUL character refused by
// name before anything reads them, and arguments that are not an object read
// as holding no member; both through the real commands over a real library.
#include "apps/desktop/work/commands/command_frame.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/work/commands/library_fixture_test.hpp"
#include "tests/support/fake_credential_store.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::string_literals;

nlohmann::ordered_json nul_refusal(std::string_view name) {
  return nlohmann::ordered_json{{"code", "invalid"}, {"message", fmt::format("`{}` must not contain a NUL character.", name)}};
}

TEST(CommandArgs, TheTextWithANulIsNamedByItsPlace) {
  struct Case {
    std::string key;
    json value;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases = {
      {"dest", "/l/library.json\0x"s, "dest"},
      {"title", "\0"s, "title"},
      {"title", "no NUL here", std::nullopt},
      {"seconds", 5, std::nullopt},
      {"displays", json::array({"x11:DP-1", "x11:\0"s}), "displays[1]"},
      {"settings", json{{"libraryDir", "/v\0/x"s}, {"bufferSeconds", 30}}, "settings.libraryDir"},
      {"settings", json{{"targets", json::array({json{{"id", "a"}}, json{{"id", "b"}, {"bucket", "b\0"s}}})}},
       "settings.targets[1].bucket"},
      // The first in the order the value holds its members (by name).
      {"meta", json{{"description", "\0"s}, {"title", "\0"s}}, "meta.description"},
      // Member names are not texts of the argument.
      {"settings", json{{"ui\0x"s, 1}}, std::nullopt},
      {"settings", json::object(), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(nul_text_at(c.key, c.value), c.name) << c.value.dump();

  // A value nested as deep as the page's reader lets it is walked without recursion.
  json deep = json::array();
  json* inner = &deep;
  for (int i = 1; i < 100000; ++i) inner = &inner->emplace_back(json::array());
  inner->push_back("\0"s);
  const auto at = nul_text_at("a", deep);
  ASSERT_TRUE(at);
  EXPECT_EQ(at->size(), 1 + 3 * 100000u);
}

TEST(CommandArgs, ArgumentsThatAreNotAnObjectHoldNoMember) {
  for (const json& args : {json::array(), json::array({1, 2}), json(5), json("id"), json(true), json(nullptr)}) {
    const Args a("buffer_discard", args);
    auto id = a.required<std::string>("id");
    ASSERT_FALSE(id) << args.dump();
    EXPECT_EQ(id.error(), "invalid args `id` for command `buffer_discard`: command buffer_discard missing required key id")
        << args.dump();
    auto seconds = a.optional<std::uint32_t>("seconds");
    ASSERT_TRUE(seconds) << args.dump();
    EXPECT_FALSE(*seconds) << args.dump();
  }
}

TEST(CommandArgs, ANulIsRefusedBeforeTheArgumentIsRead) {
  // Of the wrong type too: the NUL is what the page is told about.
  const json args{{"displays", "x11:\0"s}, {"dest", json::array({1, "\0"s})}};
  const Args a("save_clip", args);
  auto displays = a.optional<std::vector<std::string>>("displays");
  ASSERT_FALSE(displays);
  EXPECT_EQ(displays.error(), nul_refusal("displays"));
  auto dest = a.required<std::vector<std::string>>("dest");
  ASSERT_FALSE(dest);
  EXPECT_EQ(dest.error(), nul_refusal("dest[1]"));
}

class ArgumentRules : public ::testing::Test {
 protected:
  ArgumentRules() {
    CommandFacilities facilities;
    facilities.secrets.credentials = credentials;
    f.layer.emplace(f.registry, f.app, std::move(facilities));
  }

  shell::FakeShell shell;
  test_support::LibraryCommandsFixture<shell::FakeShell> f{shell};
  std::shared_ptr<test::FakeCredentialStore> credentials = std::make_shared<test::FakeCredentialStore>();
};

TEST_F(ArgumentRules, ANulInAPathTitleIdKeyOrSettingIsRefusedAndNothingIsTouched) {
  const LibraryItem item = f.make_item("Boss fight");
  f.file_items({item});
  const fs::path index = f.root / "library.json";
  const std::string index_bytes = test::read_file(index);
  const fs::path outside = f.dir / "outside.mp4";
  test::write_file(outside, "video");

  struct Case {
    std::string command;
    json args;
    std::string name;
  };
  const std::vector<Case> cases = {
      // The file system would stop at the NUL and write over the index.
      {"library_export", {{"id", item.id}, {"dest", (index.string() + "\0x"s)}}, "dest"},
      {"library_export", {{"id", item.id + "\0"s}}, "id"},
      {"library_import", {{"path", outside.string() + "\0.mkv"s}}, "path"},
      {"library_rename", {{"id", item.id}, {"title", "Boss\0fight"s}}, "title"},
      {"library_delete", {{"id", item.id + "\0"s}}, "id"},
      {"clipboard_copy_file", {{"path", item.path.string() + "\0"s}}, "path"},
      {"open_link", {{"url", "https://example.com/\0"s}}, "url"},
      {"target_set_secret", {{"targetId", "zavo"}, {"secret", "zavo_abc\0def"s}}, "secret"},
      {"target_set_secret", {{"targetId", "zavo\0"s}, {"secret", "zavo_abc"}}, "targetId"},
      {"update_settings", {{"settings", {{"libraryDir", (f.root.string() + "\0/x"s)}}}}, "settings.libraryDir"},
      {"hushreels_games", {{"baseUrl", "http://127.0.0.1:9/\0"s}}, "baseUrl"},
  };
  for (const Case& c : cases) {
    const shell::Reply r = f.call(c.command, c.args);
    EXPECT_FALSE(r.ok) << c.command;
    EXPECT_EQ(r.value, nul_refusal(c.name)) << c.command << ": " << r.value.dump();
  }
  EXPECT_EQ(test::read_file(index), index_bytes);
  const std::vector<LibraryItem> listed = f.listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].title, "Boss fight");
  EXPECT_EQ(credentials->size(), 0u);
  EXPECT_EQ(f.state->engine->settings().library_dir, f.root);
  EXPECT_TRUE(shell.emitted().empty());
}

TEST_F(ArgumentRules, ArgumentsThatAreNotAnObjectReachTheCommand) {
  const shell::AppContext context = shell::build_app_context();
  shell::Bridge bridge{shell, context, f.registry, nullptr, "/nonexistent"};
  auto invoke = [&](std::string_view command, const json& args) {
    auto promise = std::make_shared<std::promise<shell::Reply>>();
    auto answer = promise->get_future();
    bridge.invoke(command, args, [promise](shell::Reply r) { promise->set_value(std::move(r)); });
    return answer.get();
  };
  for (const json& args : {json::array(), json::array({"x"}), json(5), json("id")}) {
    // No argument to read: the command runs.
    const shell::Reply listed = invoke("library_list", args);
    EXPECT_TRUE(listed.ok) << args.dump() << ": " << listed.value.dump();
    // A required argument is missing.
    const shell::Reply removed = invoke("library_delete", args);
    EXPECT_FALSE(removed.ok);
    EXPECT_EQ(removed.value, "invalid args `id` for command `library_delete`: command library_delete missing required key id")
        << args.dump();
  }
}

// The end of the program gives running work a bound, except a save: a job
// that finishes is waited for past the deadline, a plain one is not, and a
// job still queued is cancelled.
TEST(BlockingPoolEnd, AJobThatFinishesIsWaitedForPastTheDeadlineAndAPlainOneIsNot) {
  for (const bool finishes : {true, false}) {
    SCOPED_TRACE(finishes ? "a save" : "an export");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    std::atomic<bool> done{false};
    std::atomic<int> cancelled{0};
    {
      BlockingPool pool(1);
      pool.spawn([&, released] { started.set_value(); released.wait(); done = true; }, [&] { ++cancelled; }, finishes);
      pool.spawn([] {}, [&] { ++cancelled; });
      started.get_future().wait();
      // A save is let go only after the deadline has passed; a plain job is
      // let go once the end has given up on it.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
      std::thread letter;
      if (finishes)
        letter = std::thread([&] {
          std::this_thread::sleep_until(deadline + std::chrono::milliseconds(200));
          release.set_value();
        });
      const bool ended = pool.finish_until(deadline);
      EXPECT_GE(std::chrono::steady_clock::now(), deadline);
      EXPECT_EQ(ended, finishes);
      EXPECT_EQ(done.load(), finishes);
      EXPECT_EQ(cancelled.load(), 1) << "the queued job is cancelled";
      if (finishes)
        letter.join();
      else
        release.set_value();
    }
    EXPECT_TRUE(done.load());
  }
}

}  // namespace
}  // namespace zavo::commands
