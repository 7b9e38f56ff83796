// The test driver as a program: setup with the real FFmpeg probe, commands
// through standard input, replies and events on standard output.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

// Runs the driver on the given input lines; its output lines.
std::vector<nlohmann::json> run_headless_lines(const test::TempDir& dir, const std::vector<std::string>& requests) {
  std::string input;
  for (const auto& r : requests) input += r + "\n";
  // All requests go in as one file, so the program meets the end of its input after the last line
  // and quits by itself.
  test::write_file(dir / "input", input);
  // The variables keep settings and data inside `dir`. Paths are wrapped in single quotes for the
  // shell, so they must not contain one themselves.
  const std::string command = "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                              "' XDG_CONFIG_HOME='" + (dir / "config").string() + "' XDG_DATA_HOME='" +
                              (dir / "data").string() + "' '" ZAVO_HEADLESS "' < input";
  // Only standard output is captured; standard error still goes to the test's own.
  FILE* out = popen(command.c_str(), "r");
  EXPECT_NE(out, nullptr);
  std::vector<nlohmann::json> lines;
  if (!out) return lines;
  char buffer[65536];
  std::string text;
  // Reads to the end before `pclose`, so the program is never left blocked on a full pipe. A line
  // may span two reads, hence splitting comes afterwards.
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) text.append(buffer, n);
  EXPECT_EQ(pclose(out), 0);
  // Each complete line must be JSON, or the parse throws and fails the test. Text after the last
  // newline is ignored.
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
  return lines;
}

std::vector<nlohmann::json> run_headless(const test::TempDir& dir, const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> texts;
  for (const auto& r : requests) texts.push_back(r.dump());
  return run_headless_lines(dir, texts);
}

// For example, depth 2 gives "[[]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ZavoHeadless, AnswersEachRequestOnALineAndSendsThePagesEvents) {
  test::TempDir dir;
  const std::string library = (dir / "clips-here").string();
  const auto lines = run_headless(
      dir, {{{"cmd", "get_status"}},
            {{"cmd", "Get_status"}},
            {{"cmd", "save_clip"}, {"args", {{"seconds", -1}}}},
            {{"cmd", "update_settings"}, {"args", {{"settings", {{"libraryDir", library}}}}}}});
  // Four answers and one event. Fatal, because the lines below index into the vector.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0]["reply"]["capturing"], false);
  // Command names are case-sensitive, and an unknown one does not end the program.
  EXPECT_EQ(lines[1], (nlohmann::json{{"error", "Command Get_status not found"}}));
  // The two task commands answer in the order they finish.
  std::vector<nlohmann::json> rest(lines.begin() + 2, lines.end());
  // Searches the last three lines without assuming an order, since the event may also fall
  // anywhere among them.
  auto has = [&](auto pred) { return std::any_of(rest.begin(), rest.end(), pred); };
  EXPECT_TRUE(has([](const nlohmann::json& l) {
    return l.contains("error") && l["error"].is_string() &&
           l["error"].get<std::string>().rfind("invalid args `seconds` for command `save_clip`: ", 0) == 0;
  }));
  EXPECT_TRUE(has([&](const nlohmann::json& l) { return l.contains("reply") && l["reply"]["libraryDir"] == library; }));
  EXPECT_TRUE(has([](const nlohmann::json& l) {
    return l == nlohmann::json{{"event", "clips://event"}, {"payload", {{"type", "libraryChanged"}}}};
  }));
  // The program's own folders, from the XDG variables.
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "io.zavo.app" / "settings.json"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "data" / "io.zavo.app" / "sessions"));
}

TEST(ZavoHeadless, ReadsItsLinesAsThePagesArgumentsAreRead) {
  test::TempDir dir;
  const auto lines = run_headless_lines(
      dir, {
               // Refused at the reader's nesting limit, like the page's own arguments.
               R"({"cmd":"get_status","args":)" + nested(100000) + "}",
               R"({"args":)" + nested(100000) + R"(,"cmd":"get_status"})",
               R"({"cmd":"get_status","args":)" + nested(126) + "}",
               // Arguments that are not an object hold no member.
               R"({"cmd":"get_status","args":5})",
               R"({"cmd":"buffer_discard","args":[]})",
               R"({"cmd":"get_status"} x)",
           });
  // One line for each request: a refused line does not stop those after it.
  ASSERT_EQ(lines.size(), 6u);
  auto error_of = [&](const std::string& text) {
    return std::count(lines.begin(), lines.end(), nlohmann::json{{"error", text}});
  };
  auto replies = std::count_if(lines.begin(), lines.end(), [](const nlohmann::json& l) {
    return l.contains("reply") && l["reply"].is_object() && l["reply"]["capturing"] == false;
  });
  // 27 characters precede the first bracket, so column 154 is the 127th bracket, or level 128
  // counting the outer object. That is why `nested(126)`, at level 127, is answered.
  EXPECT_EQ(error_of("invalid args `args` for command `get_status`: recursion limit exceeded at line 1 column 154"), 1);
  // With "args" first, the name is not known yet, so the whole request is refused. Eight
  // characters come before the brackets: column 519 is the 511th, level 512.
  EXPECT_EQ(error_of(R"(a request is one JSON object {"cmd": NAME, "args": {...}}: recursion limit exceeded at line 1 column 519)"), 1);
  // The two are `nested(126)` and the arguments given as 5; `get_status` needs no member from
  // either.
  EXPECT_EQ(replies, 2);
  EXPECT_EQ(error_of("invalid args `id` for command `buffer_discard`: command buffer_discard missing required key id"), 1);
  // The object closes at column 20 and a space follows, so the stray x stands at 22.
  EXPECT_EQ(error_of(R"(a request is one JSON object {"cmd": NAME, "args": {...}}: trailing characters at line 1 column 22)"), 1);
}

}  // namespace
}  // namespace zavo
