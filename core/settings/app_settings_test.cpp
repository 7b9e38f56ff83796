/*
 * Pins the settings file down to its bytes: the default text, the order of members, the reader's
 * messages with their columns, the limits on preferences, and what saving and loading leave on
 * disk. Expected texts are written out in full, so a change of member name, order or layout fails
 * here. The tests of saving and loading work in temporary folders of their own; the others need no
 * files.
 */
#include "core/settings/app_settings.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// The exact pretty form of a default record, with no newline at the end. Later tests also use it
// as a file already on disk and as the result when nothing unknown was kept.
constexpr const char* kDefaultsText =
    "{\n"
    "  \"hotkeys\": {\n"
    "    \"saveClip\": \"Alt+Shift+F9\",\n"
    "    \"toggleRecording\": \"Alt+Shift+F10\",\n"
    "    \"toggleCapture\": \"Alt+Shift+F8\",\n"
    "    \"reviewBuffer\": \"Alt+Shift+F7\"\n"
    "  },\n"
    "  \"startCaptureOnLaunch\": false,\n"
    "  \"launchAtLogin\": false,\n"
    "  \"startInTray\": true,\n"
    "  \"closeToTray\": true,\n"
    "  \"minimizeToTray\": true,\n"
    "  \"ui\": {}\n"
    "}";

TEST(AppSettings, DefaultsTextAndReply) {
  EXPECT_EQ(app_settings_to_pretty_json(AppSettings::defaults()), kDefaultsText);
  EXPECT_EQ(app_settings_reply(AppSettings::defaults()),
            R"({"hotkeys":{"saveClip":"Alt+Shift+F9","toggleRecording":"Alt+Shift+F10","toggleCapture":"Alt+Shift+F8",)"
            R"("reviewBuffer":"Alt+Shift+F7"},"startCaptureOnLaunch":false,"launchAtLogin":false,"startInTray":true,)"
            R"("closeToTray":true,"minimizeToTray":true,"ui":{}})");
  EXPECT_EQ(app_settings_from_json(kDefaultsText).value(), AppSettings::defaults());
  // Every member is optional: an empty object reads as the defaults.
  EXPECT_EQ(app_settings_from_json("{}").value(), AppSettings::defaults());
}

TEST(AppSettings, ExtraMembersTravelSortedAndRoundTripByteForByte) {
  // The input mixes the cases that could upset the order or lose data: unknown members before
  // known ones, "alpha" and the preference "b" given twice, an unknown name inside "hotkeys", and
  // "Hotkeys", which differs from the known name only in case.
  const std::string file =
      R"({"zeta": {"b": 1, "a": [1, {"y": null, "x": 2.5}]}, "alpha": "x", "hotkeys": {"saveClip": "Ctrl+F1", "other": 1},)"
      R"( "Hotkeys": {"saveClip": "z"}, "ui": {"b": "2", "a": "1", "b": "3"}, "alpha": "last"})";
  const auto read = app_settings_from_json(file);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->hotkeys.save_clip, "Ctrl+F1");
  EXPECT_EQ(read->hotkeys.toggle_recording, "Alt+Shift+F10");
  const std::string written = app_settings_to_pretty_json(*read);
  // Known members come first in their fixed order, then the unknown ones by bytes: "Hotkeys"
  // precedes "alpha" because capitals sort before small letters. Objects inside unknown members
  // are sorted too, while arrays keep their order. The "other" inside "hotkeys" is gone.
  EXPECT_EQ(written,
            "{\n"
            "  \"hotkeys\": {\n"
            "    \"saveClip\": \"Ctrl+F1\",\n"
            "    \"toggleRecording\": \"Alt+Shift+F10\",\n"
            "    \"toggleCapture\": \"Alt+Shift+F8\",\n"
            "    \"reviewBuffer\": \"Alt+Shift+F7\"\n"
            "  },\n"
            "  \"startCaptureOnLaunch\": false,\n"
            "  \"launchAtLogin\": false,\n"
            "  \"startInTray\": true,\n"
            "  \"closeToTray\": true,\n"
            "  \"minimizeToTray\": true,\n"
            "  \"ui\": {\n"
            "    \"a\": \"1\",\n"
            "    \"b\": \"3\"\n"
            "  },\n"
            "  \"Hotkeys\": {\n"
            "    \"saveClip\": \"z\"\n"
            "  },\n"
            "  \"alpha\": \"last\",\n"
            "  \"zeta\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"x\": 2.5,\n"
            "        \"y\": null\n"
            "      }\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  }\n"
            "}");
  // Reading the written text gives the same record, and writing that gives the same bytes, so
  // repeated saves do not alter the file.
  const auto again = app_settings_from_json(written);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *read);
  EXPECT_EQ(app_settings_to_pretty_json(*again), written);
  // The page's form holds the same members in the same order.
  EXPECT_EQ(app_settings_reply(*read),
            R"({"hotkeys":{"saveClip":"Ctrl+F1","toggleRecording":"Alt+Shift+F10","toggleCapture":"Alt+Shift+F8",)"
            R"("reviewBuffer":"Alt+Shift+F7"},"startCaptureOnLaunch":false,"launchAtLogin":false,"startInTray":true,)"
            R"("closeToTray":true,"minimizeToTray":true,"ui":{"a":"1","b":"3"},"Hotkeys":{"saveClip":"z"},"alpha":"last",)"
            R"("zeta":{"a":[1,{"x":2.5,"y":null}],"b":1}})");
  // The reply, parsed and read as the page's record, must give the same settings as the file did.
  EXPECT_EQ(app_settings_from_value(nlohmann::json::parse(app_settings_reply(*read))).value(), *read);
}

TEST(AppSettings, ReaderMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // "ok" marks a read that succeeds. Columns count from 1, and an error about a value's type
  // mostly points at its last byte: in {"hotkeys": 3} the 3 is column 13, and a null there ends at
  // column 16. An array refused as a whole is reported at column 0, before its bracket is
  // consumed. A repeated known member is reported at the closing quote of the second name. The
  // last case shows that repeats are accepted among unknown members and in "ui".
  const Case file_cases[] = {
      {"\xEF\xBB\xBF{}", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n", "ok"},
      {"[]", "invalid type: sequence, expected struct AppSettings at line 1 column 0"},
      {"\"x\"", "invalid type: string \"x\", expected struct AppSettings at line 1 column 3"},
      {"5", "invalid type: integer `5`, expected struct AppSettings at line 1 column 1"},
      {R"({"hotkeys": null})", "invalid type: null, expected struct Hotkeys at line 1 column 16"},
      {R"({"hotkeys": 3})", "invalid type: integer `3`, expected struct Hotkeys at line 1 column 13"},
      {R"({"hotkeys": {"saveClip": null}})", "invalid type: null, expected a string at line 1 column 29"},
      {R"({"hotkeys": {"saveClip": "a", "saveClip": "b"}})", "duplicate field `saveClip` at line 1 column 40"},
      {R"({"hotkeys": ["a", "b", "c", "d", "e"]})", "trailing characters at line 1 column 34"},
      {R"({"closeToTray": true, "closeToTray": false})", "duplicate field `closeToTray` at line 1 column 35"},
      {R"({"startInTray": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {R"({"launchAtLogin": null})", "invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"ui": {"a": 5}})", "invalid type: integer `5`, expected a string at line 1 column 14"},
      {R"({"ui": null})", "invalid type: null, expected a map at line 1 column 11"},
      {R"({"extra": [1, }})", "expected value at line 1 column 15"},
      {R"({"x": 1, "x": 2, "ui": {"a": "1", "a": "2"}})", "ok"},
  };
  for (const auto& c : file_cases) {
    const auto r = app_settings_from_json(c.text);
    EXPECT_EQ(r ? "ok" : r.error().text(), c.message) << c.text;
  }
  // A record already parsed has no text positions, so the messages carry no line or column. The
  // array of five hotkeys also fails with other words: the file reader stops at the fifth element,
  // while here the whole length is known.
  const Case page_cases[] = {
      {"[]", "invalid type: sequence, expected struct AppSettings"},
      {R"({"hotkeys": null})", "invalid type: null, expected struct Hotkeys"},
      {R"({"hotkeys": ["a", "b", "c", "d", "e"]})", "invalid length 5, expected fewer elements in array"},
      {R"({"minimizeToTray": 1})", "invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : page_cases) {
    const auto r = app_settings_from_value(nlohmann::json::parse(c.text));
    EXPECT_EQ(r ? "ok" : r.error().text(), c.message) << c.text;
  }
}

TEST(AppSettings, PartialHotkeysAndOtherNames) {
  // One hotkey given leaves the other three at their defaults.
  const AppSettings only_save = app_settings_from_json(R"({"hotkeys": {"saveClip": "Ctrl+S"}})").value();
  AppSettings expected = AppSettings::defaults();
  expected.hotkeys.save_clip = "Ctrl+S";
  EXPECT_EQ(only_save, expected);

  // An array fills the hotkeys in the order of their fields: the first two are set, the last two
  // keep their defaults.
  const AppSettings two = app_settings_from_json(R"({"hotkeys": ["F1", "F2"]})").value();
  EXPECT_EQ(two.hotkeys, (Hotkeys{"F1", "F2", "Alt+Shift+F8", "Alt+Shift+F7"}));

  // Unknown names are kept at the top level only; one inside "hotkeys" leaves no trace in the
  // written text.
  const AppSettings dropped = app_settings_from_json(R"({"hotkeys": {"other": "x"}})").value();
  EXPECT_EQ(app_settings_to_pretty_json(dropped), kDefaultsText);

  // Names are compared with their case, so "Hotkeys" is an unknown member and the real hotkeys
  // stay at their defaults.
  const AppSettings other_case = app_settings_from_json(R"({"Hotkeys": {"saveClip": "x"}})").value();
  EXPECT_EQ(other_case.hotkeys, Hotkeys::defaults());
  ASSERT_EQ(other_case.extra.count("Hotkeys"), 1u);

  // The second "x" replaces the first completely, though one is a number and the other an object.
  // The dump has "a" before "b" because nlohmann::json keeps object members sorted by name.
  const AppSettings last = app_settings_from_json(R"({"x": 1, "ui": {"a": "1", "a": "2"}, "x": {"b": 2, "a": 1}})").value();
  EXPECT_EQ(last.ui.at("a"), "2");
  EXPECT_EQ(last.extra.at("x").dump(), R"({"a":1,"b":2})");
}

TEST(AppSettings, UiPreferenceLimits) {
  // Gives "ok" or the message, and checks on the way that each refusal is of the Invalid kind.
  const auto check = [](std::map<std::string, std::string> ui) {
    AppSettings s;
    s.ui = std::move(ui);
    const auto r = check_ui_preferences(s);
    if (r) return std::string("ok");
    EXPECT_EQ(r.error().kind(), CoreError::Kind::Invalid);
    return r.error().fmt();
  };
  // Builds n entries with distinct short names, "k0", "k1" and so on, so that only the count can
  // break a limit.
  const auto entries = [](std::size_t n) {
    std::map<std::string, std::string> ui;
    for (std::size_t i = 0; i < n; ++i) ui["k" + std::to_string(i)] = "v";
    return ui;
  };
  // The euro sign takes three bytes in UTF-8: 22 of them are 66 bytes, over the limit of 64
  // although there are far fewer characters.
  std::string euro22;
  for (int i = 0; i < 22; ++i) euro22 += "\u20ac";
  const std::string names_text = "UI preference names must be 1\u201364 bytes.";
  struct Case {
    const char* what;
    std::map<std::string, std::string> ui;
    std::string message;
  };
  // Most limits are tried at the last accepted size and one above it. Where two entries are wrong,
  // "b" is reported before the name of 65 z's, since the map is walked in byte order. Where one
  // entry has both a bad name and a bad value, the name is reported.
  const Case cases[] = {
      {"64 entries", entries(64), "ok"},
      {"65 entries", entries(65), "Too many UI preferences (at most 64)."},
      {"70 entries", entries(70), "Too many UI preferences (at most 64)."},
      {"64-byte name", {{std::string(64, 'n'), ""}}, "ok"},
      {"65-byte name", {{std::string(65, 'n'), ""}}, names_text},
      {"empty name", {{"", "v"}}, names_text},
      {"22 three-byte characters", {{euro22, "v"}}, names_text},
      {"4096-byte value", {{"k", std::string(4096, 'v')}}, "ok"},
      {"4097-byte value", {{"k", std::string(4097, 'v')}}, "The UI preference \"k\" is longer than 4096 bytes."},
      {"first name in byte order decides", {{"b", std::string(4097, 'v')}, {std::string(65, 'z'), ""}},
       "The UI preference \"b\" is longer than 4096 bytes."},
      {"name before value", {{std::string(65, 'a'), std::string(5000, 'v')}}, names_text},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.ui), c.message) << c.what;

  // A file may hold more than the limits allow: it still loads.
  nlohmann::json many = {{"ui", entries(70)}};
  EXPECT_EQ(app_settings_from_json(many.dump()).value().ui.size(), 70u);
}

// The steps build on one another: a good save, then one whose copy fails, then one whose main
// write fails. Each compares the files with what the step before left there.
TEST(AppSettings, SaveAndLoad) {
  test::TempDir dir;
  const fs::path path = dir.path() / "app-settings.json";
  AppSettings s;
  s.ui["theme"] = "dark";
  s.extra["later"] = nlohmann::json::array({1, 2});
  ASSERT_TRUE(save_app_settings(s, path));
  EXPECT_EQ(read_file(path), app_settings_to_pretty_json(s));
  // The copy holds the text just saved, not the one before it.
  EXPECT_EQ(read_file(dir.path() / "app-settings.json.bak"), read_file(path));
  const auto loaded = load_app_settings(dir.path());
  EXPECT_EQ(loaded.record, s);
  EXPECT_EQ(loaded.notice, std::nullopt);

  // A failing copy write still succeeds; a failing main write changes neither file.
  // Root ignores permissions: a write fails on a folder at its ".tmp" path.
  fs::create_directory(dir.path() / "app-settings.json.bak.tmp");
  // A changed record makes the two files differ after this save, so the test can tell which of
  // them was written.
  AppSettings changed = s;
  changed.close_to_tray = false;
  ASSERT_TRUE(save_app_settings(changed, path));
  EXPECT_EQ(read_file(path), app_settings_to_pretty_json(changed));
  EXPECT_EQ(read_file(dir.path() / "app-settings.json.bak"), app_settings_to_pretty_json(s));
  // With the obstacle gone the copy could be written again. If it still holds the old text after
  // the next save, that save stopped at the main write.
  fs::remove(dir.path() / "app-settings.json.bak.tmp");

  fs::create_directory(dir.path() / "app-settings.json.tmp");
  const auto failed = save_app_settings(AppSettings::defaults(), path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), CoreError::Kind::Io);
  // The main file still holds the second save and the copy the first, so the defaults reached
  // neither.
  EXPECT_EQ(read_file(path), app_settings_to_pretty_json(changed));
  EXPECT_EQ(read_file(dir.path() / "app-settings.json.bak"), app_settings_to_pretty_json(s));
}

TEST(AppSettings, ExtrasTheNextStartCouldNotReadAreNotSaved) {
  const std::string refused = "These settings are too large or too deeply nested to save.";
  // Builds arrays within arrays: nested(2) is [[]].
  auto nested = [](int levels) {
    return nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  };
  struct Case {
    const char* name;
    std::map<std::string, nlohmann::json> extra;
    bool saved;
  };
  // The file's outer object counts as a level too, so 126 arrays make 127 levels, which still
  // read, and 127 arrays make 128, which do not. For the size, the string of 1048560 letters with
  // its two quotes and the name "big" counts 1048565 bytes, 11 below the limit of 1048576.
  const Case cases[] = {
      {"nested 126 deep in the file", {{"deep", nested(126)}}, true},
      {"nested 127 deep in the file", {{"deep", nested(127)}}, false},
      {"nested 130 deep", {{"deep", nested(130)}}, false},
      {"just under 1 MiB", {{"big", std::string((1 << 20) - 16, 'x')}}, true},
      {"2 MiB in two members", {{"a", std::string(1 << 20, 'x')}, {"b", std::string(1 << 20, 'x')}}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path path = dir / "app-settings.json";
    // Both files exist beforehand with known contents, so a refused save that touched either would
    // show.
    write_file(path, kDefaultsText);
    write_file(dir / "app-settings.json.bak", "old copy");
    AppSettings s;
    s.extra = c.extra;
    const auto saved = save_app_settings(s, path);
    if (c.saved) {
      ASSERT_TRUE(saved) << c.name;
      // A save that succeeds must also read back equal, extra members included.
      EXPECT_EQ(app_settings_from_json(read_file(path)).value(), s) << c.name;
      continue;
    }
    ASSERT_FALSE(saved) << c.name;
    EXPECT_EQ(saved.error().kind(), CoreError::Kind::Invalid) << c.name;
    EXPECT_EQ(saved.error().fmt(), refused) << c.name;
    EXPECT_EQ(read_file(path), kDefaultsText) << c.name;
    EXPECT_EQ(read_file(dir / "app-settings.json.bak"), "old copy") << c.name;
  }

  // The page's record is read with the same nesting limit as the file.
  nlohmann::json page = nlohmann::json::parse(app_settings_reply(AppSettings::defaults()));
  // The value is put into the parsed record directly, so the limit has to come from the reader of
  // values, not from a text parser.
  page["deep"] = nested(130);
  const auto read = app_settings_from_value(page);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().text(), "recursion limit exceeded");
}

// Goes through the outcomes of loading: no file, a damaged file without a copy, and a damaged file
// with a good copy.
TEST(AppSettings, LoadWithRecovery) {
  test::TempDir dir;
  // A missing file is the normal first start: defaults, no notice, and loading creates nothing in
  // the folder.
  const auto missing = load_app_settings(dir.path());
  EXPECT_EQ(missing.record, AppSettings::defaults());
  EXPECT_EQ(missing.notice, std::nullopt);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // A file of nothing but a byte-order mark is empty once the mark is skipped, which counts as
  // damage and not as a missing file.
  write_file(dir.path() / "app-settings.json", "\xEF\xBB\xBF");
  const auto damaged = load_app_settings(dir.path());
  EXPECT_EQ(damaged.record, AppSettings::defaults());
  EXPECT_EQ(damaged.notice,
            "app-settings.json could not be read (EOF while parsing a value at line 1 column 0); using defaults. "
            "The damaged file was kept as app-settings.json.damaged.");

  AppSettings saved;
  saved.start_in_tray = false;
  // This is valid JSON with a number where a boolean belongs; a wrong type is damage just as
  // broken syntax is. The copy differs from the defaults in start_in_tray, so the result shows
  // which of the two was used.
  write_file(dir.path() / "app-settings.json", "{\"startInTray\": 1}");
  write_file(dir.path() / "app-settings.json.bak", app_settings_to_pretty_json(saved));
  const auto restored = load_app_settings(dir.path());
  EXPECT_EQ(restored.record, saved);
  EXPECT_EQ(restored.notice,
            "app-settings.json could not be read (invalid type: integer `1`, expected a boolean at line 1 column 17); "
            "restored the last saved copy. The damaged file was kept as app-settings.json.damaged.");
  // Recovery also writes the copy's text back as the main file, so the next start finds a readable
  // one.
  EXPECT_EQ(read_file(dir.path() / "app-settings.json"), app_settings_to_pretty_json(saved));
}

}  // namespace
}  // namespace zavo
