/*
 * Pins the JSON form of the settings record in both directions, with two readers and two writers.
 * The file reader takes text and places its errors by line and column; the page reader takes a
 * value that is already parsed and has no positions to give. Golden files fix the pretty form byte
 * for byte, and the compact form is checked against it. Tables of inputs and exact messages then
 * cover types, ranges, missing and repeated keys, and the upload targets, which are also read and
 * written on their own.
 */
#include "core/settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/base/json_write.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo {
namespace {

// Built from the source folder given at compile time, so the tests find their data from any
// working directory.
const std::filesystem::path kTestData = std::filesystem::path(ZAVO_SOURCE_DIR) / "core/settings/testdata";

// `Settings::defaults()` derives the library folder from the environment. A fixed path keeps the
// output equal to the golden file on every machine.
Settings defaults_in_home() {
  Settings s = Settings::defaults();
  s.library_dir = "/home/player/Videos/Zavo";
  return s;
}

// Values chosen to strain the writer: quotes, a backslash, a tab, a control character and a
// character beyond ASCII all have to be escaped or kept exactly. The golden file "full.json"
// mirrors this record, so a change here needs the same change there.
Settings full_record() {
  Settings s = defaults_in_home();
  s.ffmpeg_path = "/opt/ffmpeg/bin";
  s.library_dir = "/media/games/Clips \"2024\"";
  s.display_id = "x11:DP-1";
  s.display_ids = {"x11:DP-1", "x11:HDMI-1"};
  s.multi_display_output = MultiDisplayOutput::Separate;
  s.fps = 144;
  s.max_height = 1080;
  s.quality = Quality::High;
  s.encoder = "h264_nvenc";
  s.buffer_seconds = 120;
  s.buffer_storage = BufferStorage::Disk;
  s.clip_seconds = 45;
  s.system_audio = false;
  s.system_audio_device = "Speakers \u2013 Realtek";
  s.audio_source = AudioSource::Apps;
  s.audio_apps = {"game.exe", "voice\\chat"};
  s.audio_app_tracks = true;
  // An empty text, which is not the same as no microphone: the optional holds a value and must be
  // written as "" and not as null.
  s.microphone = "";
  s.recording_part_minutes = 15;
  s.targets = {TargetConfig{TargetConfig::Zavo{"01HZY3", "My clips", "https://clips.example/"}},
               TargetConfig{TargetConfig::S3{"bucket-1", "Backup\tbucket", "https://s3.example.com", "eu-central-1", "clips",
                                             "AKIAEXAMPLE", "https://cdn.example.com/clips", "", false}}};
  s.auto_capture = AutoCapture{true, false, true, {"Game.exe"}, true, false, 0, false, AutoCaptureTarget::Screens,
                               AutoCaptureSound::SameAsCapture, AutoCaptureMicrophone::On};
  s.capture_source = CaptureSource::Area;
  s.capture_window = WindowChoice{"0x3a00007", "game.exe", "Game \x01", "Game"};
  // The negative number needs a signed field; the reader accepts an i32 for the position and a u32
  // for the size.
  s.capture_area = CaptureArea{true, "", -1920, 0, 1280, 720};
  return s;
}

TEST(SettingsJson, DefaultsMatchTheGoldenFileAndReadBack) {
  const std::string golden = test::read_file(kTestData / "defaults.json");
  const auto text = settings_to_pretty_json(defaults_in_home());
  ASSERT_TRUE(text);
  // Compares bytes, so key order, indentation and the end of the file count as well as the values.
  EXPECT_EQ(*text, golden);
  const auto back = settings_from_json(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, defaults_in_home());
}

TEST(SettingsJson, WrittenFilesReadBackAndWriteAgainByteForByte) {
  const std::string golden = test::read_file(kTestData / "full.json");
  const auto text = settings_to_pretty_json(full_record());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, golden);
  // Goes from text to record and back to text. A key that was dropped, reordered or written in
  // another form would change the bytes.
  for (const std::string& file : {golden, test::read_file(kTestData / "defaults.json")}) {
    const auto read = settings_from_json(file);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(settings_to_pretty_json(*read).value(), file);
  }
  // Equal bytes do not show that a value landed in the right field; comparing with the record
  // built by hand does.
  EXPECT_EQ(settings_from_json(golden).value(), full_record());
}

TEST(SettingsJson, DefaultLibraryFolderIsVideosZavo) {
  test::TempDir home;
  std::filesystem::create_directories(home.path() / ".config");
  // The user's own name for the videos folder, in the format of the XDG user folders. It is found
  // under ".config" because XDG_CONFIG_HOME is unset below.
  test::write_file(home.path() / ".config" / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
  ::setenv("HOME", home.path().c_str(), 1);
  ::unsetenv("XDG_CONFIG_HOME");
  // "$HOME" inside the entry is expanded, and "Zavo" is added below the folder it names.
  EXPECT_EQ(default_library_dir(), home.path() / "Filme" / "Zavo");
  EXPECT_EQ(Settings::defaults().library_dir, home.path() / "Filme" / "Zavo");
  std::filesystem::remove(home.path() / ".config" / "user-dirs.dirs");
  // Without the entry the folder sits directly in the home folder; no "Videos" is made up.
  EXPECT_EQ(default_library_dir(), home.path() / "Zavo");
}

struct ReadCase {
  std::string text;
  std::string message;  // "ok" when the read succeeds
};

// Reduces a read to one text, so that successes and failures fit the same table.
std::string file_read(const std::string& text) {
  const auto r = settings_from_json(text);
  return r ? "ok" : r.error().text();
}

// The text is parsed before the reader under test sees it. It must be valid JSON, or `parse`
// throws, and repeated keys have already been merged by then.
std::string page_read(const std::string& text) {
  const auto r = settings_from_value(nlohmann::json::parse(text));
  return r ? "ok" : r.error().text();
}

TEST(SettingsJson, ReaderMessages) {
  const std::string s3_without_public_url =
      "{\"targets\": [\n{\"kind\": \"s3\", \"id\": \"a\", \"label\": \"b\", \"endpoint\": \"e\", \"region\": \"r\", "
      "\"bucket\": \"k\", \"accessKey\": \"x\"}\n]}";
  const std::string zavo_null_url =
      "{\"targets\": [\n{\"kind\": \"hushReels\", \"id\": \"a\", \"label\": \"b\", \"baseUrl\": null}\n]}";
  // Columns count from 1 and a wrong number is reported at its last character: in {"fps": 60.0}
  // the number fills columns 9 to 12, hence 12. A repeated key is reported at its closing quote,
  // column 16 for the second "fps". The range cases sit on both sides of the limits: 4294967295
  // fits a u32 and one more does not, -2147483648 fits an i32 and one less does not. The value of
  // an unknown key is ignored but must still be valid JSON. A leading byte order mark is skipped
  // and does not shift the columns.
  const ReadCase file_cases[] = {
      {R"({"fps": 60})", "ok"},
      {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
      {R"({"fps": 6e1})", "invalid type: floating point `60.0`, expected u32 at line 1 column 11"},
      {R"({"fps": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 10"},
      {R"({"fps": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 18"},
      {R"({"fps": 4294967295})", "ok"},
      {R"({"captureArea": {"x": -2147483648}})", "ok"},
      {R"({"captureArea": {"x": -2147483649}})", "invalid value: integer `-2147483649`, expected i32 at line 1 column 33"},
      {R"({"captureArea": {"width": -1}})", "invalid value: integer `-1`, expected u32 at line 1 column 28"},
      {R"({"quality": "Medium"})", "unknown variant `Medium`, expected one of `low`, `medium`, `high` at line 1 column 20"},
      {R"({"multiDisplayOutput": "Combined"})",
       "unknown variant `Combined`, expected `combined` or `separate` at line 1 column 33"},
      {R"({"quality": null})", "expected value at line 1 column 13"},
      {R"({"quality": 2})", "expected value at line 1 column 13"},
      {R"({"quality": ["low"]})", "expected value at line 1 column 13"},
      {R"({"encoder": null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"libraryDir": null})", "invalid type: null, expected path string at line 1 column 19"},
      {R"({"ffmpegPath": 5})", "invalid type: integer `5`, expected path string at line 1 column 16"},
      {R"({"autoCapture": null})", "invalid type: null, expected struct AutoCapture at line 1 column 20"},
      {R"({"autoCapture": {"stopDelaySeconds": 1.5}})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 40"},
      {R"({"captureWindow": 7})", "invalid type: integer `7`, expected struct WindowChoice at line 1 column 19"},
      {R"({"displayIds": null})", "invalid type: null, expected a sequence at line 1 column 19"},
      {R"({"displayIds": ["a", null]})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"systemAudio": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 22"},
      {R"({"systemAudio": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 17"},
      {R"({"fps": 1, "fps": 1})", "duplicate field `fps` at line 1 column 16"},
      {R"({"autoCapture": {"apps": [], "apps": []}})", "duplicate field `apps` at line 1 column 35"},
      {R"(null)", "invalid type: null, expected struct Settings at line 1 column 4"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings at line 1 column 3"},
      {R"({"unknown": [1, }})", "expected value at line 1 column 17"},
      {R"({"Fps": "x", "later": {"a": [1, 2.5, null]}})", "ok"},
      {R"({} {})", "trailing characters at line 1 column 4"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"{} \r\n\t ", "ok"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{\"fps\": 60.0}", "invalid type: floating point `60.0`, expected u32 at line 1 column 12"},
      {"{\"fps\": 60 /* no */}", "expected `,` or `}` at line 1 column 12"},
      {"{\"fps\": 60,}", "trailing comma at line 1 column 12"},
      // Upload targets.
      {s3_without_public_url, "missing field `publicBaseUrl` at line 3 column 1"},
      {zavo_null_url, "invalid type: null, expected a string at line 3 column 1"},
      {R"({"targets": [{"id": "a"}]})", "missing field `kind` at line 1 column 24"},
      {R"({"targets": [{"kind": "S3"}]})", "unknown variant `S3`, expected `hushReels` or `s3` at line 1 column 26"},
      {R"({"targets": ["s3"]})", "invalid type: string \"s3\", expected internally tagged enum TargetConfig at line 1 column 17"},
      {R"({"targets": [{"kind": "s3", "kind": "s3"}]})", "duplicate field `kind` at line 1 column 34"},
      {R"({"targets": null})", "invalid type: null, expected a sequence at line 1 column 16"},
      // By position.
      {R"([null, "/lib", null, [], "separate"])", "ok"},
      {R"([null, null])", "invalid type: null, expected path string at line 1 column 11"},
  };
  for (const auto& c : file_cases) EXPECT_EQ(file_read(c.text), c.message) << c.text;

  // The same types and ranges without positions. The page reader differs in some forms: an
  // enumeration may be an object with one key and a null value, and a repeated key is no error,
  // because the parser kept the last one. The long array has 25 elements for 24 fields, so it is
  // refused for its length.
  const ReadCase page_cases[] = {
      {R"({"fps": 30})", "ok"},
      {R"({"fps": 60.5})", "invalid type: floating point `60.5`, expected u32"},
      {R"({"fps": 60.0})", "invalid type: floating point `60.0`, expected u32"},
      {R"({"fps": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"fps": "60"})", "invalid type: string \"60\", expected u32"},
      {R"({"captureArea": {"y": -2147483649}})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"quality": "Medium"})", "unknown variant `Medium`, expected one of `low`, `medium`, `high`"},
      {R"({"quality": {"medium": null}})", "ok"},
      {R"({"quality": {"medium": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"quality": {}})", "invalid value: map, expected map with a single key"},
      {R"({"quality": {"low": null, "medium": null}})", "invalid value: map, expected map with a single key"},
      {R"({"quality": null})", "invalid type: null, expected string or map"},
      {R"({"encoder": null})", "invalid type: null, expected a string"},
      {R"({"libraryDir": null})", "invalid type: null, expected path string"},
      {R"({"autoCapture": null})", "invalid type: null, expected struct AutoCapture"},
      {R"({"fps": 1, "fps": 30})", "ok"},
      {R"(null)", "invalid type: null, expected struct Settings"},
      {R"(true)", "invalid type: boolean `true`, expected struct Settings"},
      {R"(12)", "invalid type: integer `12`, expected struct Settings"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
      {R"([null, "/lib", null, [], "separate"])", "ok"},
      {R"([null,"/lib",null,[],"combined",60,null,"medium","auto",60,"auto",30,true,null,"system",[],false,null,30,[],{},"screens",null,null,1])",
       "invalid length 25, expected fewer elements in array"},
      {R"({"targets": [{"id": "a"}]})", "missing field `kind`"},
      {R"({"targets": [{"kind": "s3", "id": "a", "label": "b", "endpoint": "e", "region": "r", "bucket": "k", "accessKey": "x"}]})",
       "missing field `publicBaseUrl`"},
      {R"({"targets": [{"kind": "s3", "id": "a", "label": "b", "endpoint": "e", "region": "r", "bucket": "k", "accessKey": "x", "publicBaseUrl": "p", "pathStyle": "yes"}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"targets": [5]})", "invalid type: integer `5`, expected internally tagged enum TargetConfig"},
  };
  for (const auto& c : page_cases) EXPECT_EQ(page_read(c.text), c.message) << c.text;
}

TEST(SettingsJson, AbsentKeysAndNestedObjectsTakeTheirDefaults) {
  const Settings defaults = Settings::defaults();
  // Keys are matched with their letter case, so "FPS" is as unknown as "unknown" and leaves `fps`
  // at its default. An empty nested object equals an absent one.
  for (const char* text : {"{}", R"({"unknown": 1, "FPS": 5, "autoCapture": {}})"}) {
    EXPECT_EQ(settings_from_json(text).value(), defaults) << text;
    EXPECT_EQ(settings_from_value(nlohmann::json::parse(text)).value(), defaults) << text;
  }
  const Settings only_fps = settings_from_value(nlohmann::json::parse(R"({"fps": 30})")).value();
  Settings expected = defaults;
  expected.fps = 30;
  // Comparing whole records shows that one given key leaves the other fields at their defaults.
  EXPECT_EQ(only_fps, expected);

  const Settings nested =
      settings_from_json(R"({"captureArea": {}, "captureWindow": {"exe": "g.exe"}, "maxHeight": 0, "microphone": ""})").value();
  // The object is present but empty, so the optional holds an area made of defaults; it is not the
  // same as no area.
  EXPECT_EQ(nested.capture_area, CaptureArea{});
  EXPECT_EQ(nested.capture_window, (WindowChoice{"", "g.exe", "", ""}));
  // Zero is kept as a value. No height limit is expressed by null or by leaving the key out, as
  // the null case below shows.
  EXPECT_EQ(nested.max_height, 0u);
  EXPECT_EQ(nested.microphone, "");
  EXPECT_EQ(settings_from_json(R"({"maxHeight": null, "captureArea": null})").value().max_height, std::nullopt);

  // An array fills the fields in the order they are written: FFmpeg path, library folder, display,
  // displays, output mode. Fields after its end take their defaults, so `fps` is 60. Moving a
  // field would change what such an array means.
  const Settings by_position = settings_from_json(R"([null, "/lib", null, [], "separate"])").value();
  EXPECT_EQ(by_position.library_dir, "/lib");
  EXPECT_EQ(by_position.multi_display_output, MultiDisplayOutput::Separate);
  EXPECT_EQ(by_position.fps, 60u);

  // The page's repeated key counts once, with its last value.
  EXPECT_EQ(settings_from_value(nlohmann::json::parse(R"({"fps": 1, "fps": 30})")).value().fps, 30u);
  // An enumeration may come as an object with its one key.
  EXPECT_EQ(settings_from_value(nlohmann::json::parse(R"({"quality": {"high": null}})")).value().quality, Quality::High);
}

TEST(SettingsJson, EncoderIsTrimmedAndAutoMeansNone) {
  struct Case {
    std::string json;
    std::optional<std::string> encoder;
  };
  // Trimming covers Unicode white space: the no-break space and the ideographic space go, while
  // the zero width space is not white space and stays part of the name. "auto" is compared without
  // letter case and as a whole, so "autox" is an encoder name.
  const Case cases[] = {
      {R"("  AUTO \t")", std::nullopt},
      {R"("Auto")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("\u00a0auto\u3000")", std::nullopt},
      {R"(" libx264 ")", "libx264"},
      {R"("\u200blibx264")", "\u200blibx264"},
      {R"("autox")", "autox"},
  };
  // Both readers must agree, so each text goes through the file form and the page form.
  for (const auto& c : cases) {
    const std::string text = R"({"encoder": )" + c.json + "}";
    EXPECT_EQ(settings_from_json(text).value().encoder, c.encoder) << text;
    EXPECT_EQ(settings_from_value(nlohmann::json::parse(text)).value().encoder, c.encoder) << text;
  }
  Settings none = defaults_in_home();
  none.encoder.reset();
  // No encoder is written as "auto" and not as null, a form the readers refuse. Reading it back
  // gives none again.
  EXPECT_NE(settings_to_json(none).value().find(R"("encoder":"auto")"), std::string::npos);
}

TEST(SettingsJson, PageFormIsTheFileFormWithoutWhiteSpace) {
  for (const Settings& s : {defaults_in_home(), full_record()}) {
    const std::string pretty = settings_to_pretty_json(s).value();
    const std::string compact = settings_to_json(s).value();
    // Parsed with `ordered_json` to keep the order of the keys; the plain type sorts them, and the
    // texts would then differ.
    EXPECT_EQ(compact, json::to_compact(nlohmann::ordered_json::parse(pretty)));
    EXPECT_EQ(compact.find('\n'), std::string::npos);
    // The plain type sorts the keys on parsing, so this also shows that the reader finds fields by
    // name in any order.
    EXPECT_EQ(settings_from_value(nlohmann::json::parse(compact)).value(), s);
  }
  EXPECT_TRUE(settings_to_json(full_record()).value().starts_with(
      R"({"ffmpegPath":"/opt/ffmpeg/bin","libraryDir":"/media/games/Clips \"2024\"","displayId":"x11:DP-1",)"));
  // A microphone set to the empty text stays a text, not null.
  EXPECT_NE(settings_to_json(full_record()).value().find(R"("microphone":"")"), std::string::npos);
}

TEST(SettingsJson, PathsThatAreNotUtf8CannotBeWritten) {
  Settings s = defaults_in_home();
  // The byte 0xff occurs in no UTF-8 text, but a Linux path may hold it. The writer has to report
  // it as an error, since JSON text cannot carry it.
  s.library_dir = std::string("/home/\xff/Zavo");
  const auto compact = settings_to_json(s);
  ASSERT_FALSE(compact);
  EXPECT_EQ(compact.error().kind(), CoreError::Kind::Invalid);
  EXPECT_EQ(compact.error().fmt(), "Invalid JSON: path contains invalid UTF-8 characters");
  // Starts again from a good record, so that the FFmpeg path alone causes the second failure.
  s = defaults_in_home();
  // 0xc3 opens a sequence of two bytes and "(" cannot continue it: a broken sequence, where the
  // first case had an impossible byte.
  s.ffmpeg_path = std::string("/opt/\xc3(");
  EXPECT_EQ(settings_to_pretty_json(s).error().fmt(), "Invalid JSON: path contains invalid UTF-8 characters");
}

TEST(TargetConfigJson, ReadAndWriteBack) {
  // Without prefix and pathStyle: defaults, and both written back.
  const auto s3 = target_config_from_json(
      R"({"id": "a", "label": "b", "endpoint": "e", "region": "r", "bucket": "k", "accessKey": "x", "publicBaseUrl": "p", "kind": "s3"})");
  // `kind` stands last in this text, so the reader must look at the whole object before it can
  // choose the variant.
  ASSERT_TRUE(s3) << s3.error().text();
  const auto& fields = std::get<TargetConfig::S3>(s3->value);
  EXPECT_EQ(fields.prefix, "");
  EXPECT_FALSE(fields.path_style);
  EXPECT_EQ(s3->kind(), "s3");
  // `kind` is written first wherever it stood in the input, and the two fields that took defaults
  // are written out in full.
  EXPECT_EQ(json::to_compact(target_config_to_json(*s3)),
            R"({"kind":"s3","id":"a","label":"b","endpoint":"e","region":"r","bucket":"k","accessKey":"x","publicBaseUrl":"p","prefix":"","pathStyle":false})");

  // Fields of the other variant are ignored and dropped.
  const auto zavo = target_config_from_value(nlohmann::json::parse(
      R"({"kind": "hushReels", "id": "z", "label": "Mine", "baseUrl": "https://c/", "endpoint": "e", "prefix": "p"})"));
  ASSERT_TRUE(zavo) << zavo.error().text();
  // The `endpoint` and `prefix` of the input belong to the other variant. They cause no error and
  // do not come back.
  EXPECT_EQ(json::to_compact(target_config_to_json(*zavo)), R"({"kind":"hushReels","id":"z","label":"Mine","baseUrl":"https://c/"})");
  EXPECT_EQ(zavo->id(), "z");
  EXPECT_EQ(zavo->label(), "Mine");

  // The column is that of the closing quote of "S3": the key, colon and space end at column 9, and
  // the value fills 10 to 13.
  EXPECT_EQ(target_config_from_json(R"({"kind": "S3"})").error().text(),
            "unknown variant `S3`, expected `hushReels` or `s3` at line 1 column 13");
  // A target read alone has no list around it to place the error, so the message carries no
  // position, unlike the same kind of error inside a settings record.
  EXPECT_EQ(target_config_from_json(R"({"kind": "hushReels", "id": "z"})").error().text(), "missing field `label`");
  EXPECT_EQ(target_config_from_json("null").error().text(),
            "invalid type: null, expected internally tagged enum TargetConfig at line 1 column 4");

  Settings s = defaults_in_home();
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  // No targets give an empty array, so the key is present in both cases.
  settings_compact_targets(object, {});
  EXPECT_EQ(json::to_compact(object), R"({"targets":[]})");
  // Uses the same object again: the list replaces the empty one under "targets" and does not add
  // to it.
  settings_pretty_targets(object, {*zavo});
  // Two spaces for each level, with the target's own fields three levels deep, as they appear
  // inside a settings file.
  EXPECT_EQ(json::to_pretty(object),
            "{\n  \"targets\": [\n    {\n      \"kind\": \"hushReels\",\n      \"id\": \"z\",\n      \"label\": \"Mine\",\n"
            "      \"baseUrl\": \"https://c/\"\n    }\n  ]\n}");
}

}  // namespace
}  // namespace zavo
