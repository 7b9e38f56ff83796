// The keys the program writes for the page are keys the page's types know:
// each record is written from a sample with every optional part present, and
// each of its keys must be a property of the matching type in the page's
// type files (web/src/bridge/types.ts and the few types that live beside
// their code), read plainly: the names before ":" or "?:" directly inside the
// type's braces. A type written inline inside another counts for itself: its
// names are not the outer type's.
#include "apps/desktop/page/page_records.hpp"

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "core/engine/start_capture.hpp"

namespace zavo::page {
namespace {

using ojson = nlohmann::ordered_json;

std::string read_page_file(const std::string& relative) {
  std::ifstream in(std::string(ZAVO_SOURCE_DIR) + "/apps/desktop/web/src/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file that declares a type of what the program writes.
std::string types_text() {
  return read_page_file("bridge/types.ts") + "\n" + read_page_file("bridge/bridge.ts") + "\n" +
         read_page_file("server/uploads.ts");
}

// The text from the brace at `open` to its matching brace.
std::string braced(const std::string& text, std::size_t open) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    if (text[i] == '{') ++depth;
    if (text[i] == '}' && --depth == 0) return text.substr(open, i - open + 1);
  }
  return {};
}

// The names directly inside the first braces of `body` (those of an inline
// type deeper down left out). An index signature ("[key: string]: unknown")
// admits every key: "*".
std::set<std::string> property_names(const std::string& body) {
  std::string top;
  int depth = 0;
  for (char c : body) {
    if (c == '{') {
      ++depth;
      continue;
    }
    if (c == '}') {
      --depth;
      continue;
    }
    if (depth == 1) top += c;
  }
  static const std::regex property(R"(([A-Za-z_]\w*)\??\s*:)");
  static const std::regex any_key(R"(\[\s*\w+\s*:\s*string\s*\]\s*:)");
  std::set<std::string> names;
  if (std::regex_search(top, any_key)) names.insert("*");
  for (auto it = std::sregex_iterator(top.begin(), top.end(), property); it != std::sregex_iterator(); ++it)
    names.insert((*it)[1].str());
  return names;
}

// The properties of `export interface name`, with those of the interface it
// extends; none when it is not there.
std::set<std::string> interface_properties(const std::string& text, const std::string& name) {
  const std::regex head("export interface " + name + R"((\s+extends\s+([A-Za-z_]\w*))?\s*\{)");
  std::smatch m;
  if (!std::regex_search(text, m, head)) return {};
  const std::size_t open = static_cast<std::size_t>(m.position(0) + m.length(0) - 1);
  std::set<std::string> names = property_names(braced(text, open));
  if (m[2].matched) names.merge(interface_properties(text, m[2].str()));
  return names;
}

// The properties of the member of the union `union_name` that carries
// `tag: "value"`, with those of an interface it is joined with (`& EngineStatus`).
std::set<std::string> union_member_properties(const std::string& text, const std::string& union_name,
                                              const std::string& tag, const std::string& value) {
  const std::size_t start = text.find("export type " + union_name);
  if (start == std::string::npos) return {};
  const std::size_t at = text.find(tag + ": \"" + value + "\"", start);
  if (at == std::string::npos) return {};
  const std::size_t line_start = text.rfind('\n', at) + 1;
  const std::string line = text.substr(line_start, text.find('\n', at) - line_start);
  std::set<std::string> names = property_names(line.substr(line.find('{')));
  static const std::regex joined(R"(&\s*([A-Za-z_]\w*))");
  if (std::smatch m; std::regex_search(line, m, joined)) names.merge(interface_properties(text, m[1].str()));
  return names;
}

std::set<std::string> event_properties(const std::string& text, const std::string& type) {
  return union_member_properties(text, "EngineEvent", "type", type);
}

void expect_keys_declared(const ojson& record, const std::set<std::string>& declared, const std::string& type) {
  ASSERT_FALSE(declared.empty()) << "no type " << type << " in the page's type files";
  for (const auto& [key, value] : record.items())
    EXPECT_TRUE(declared.contains(key) || declared.contains("*")) << type << " has no property \"" << key << "\"";
}

LibraryItem sample_item() {
  LibraryItem item;
  item.id = "01JH0000000000000000000000";
  item.title = "Clip";
  item.path = "/v/a.mp4";
  item.created_at = "2026-12-15T21:00:00+01:00";
  item.duration_seconds = 29.6;
  item.thumbnail = "/v/a.jpg";
  item.uploads = {{"zavo", "https://z/2", "2026-12-15T21:02:00+01:00", "abc"}};
  return item;
}

std::shared_ptr<const BufferSnapshot> sample_snapshot() {
  auto s = std::make_shared<BufferSnapshot>();
  s->id = "01JH1111111111111111111111";
  s->path = "/r/b.mp4";
  s->created_at = "2026-12-15T21:00:00+01:00";
  s->filmstrip = {"/r/f0.jpg"};
  s->displays = {"x11:DP-1"};
  s->previews = {{"x11:DP-1", "Dell U2720Q", "/r/p0.mp4"}};
  s->audio = {{"Game", "/r/a0.m4a", std::filesystem::path("/r/w0.png"), "app", false}};
  return s;
}

EngineStatus sample_status() {
  return EngineStatus{.capturing = true, .display_id = "x11:DP-1", .displays = {"x11:DP-1"}, .encoder = "libx264",
                      .audio_tracks = {"Game"}, .buffer_storage = "memory", .auto_capture_trigger = "game",
                      .capture_target = "Game", .capture_source = "window", .error = "lost"};
}

TEST(PageContract, EveryKeyOfARecordIsAPropertyOfItsTypeForThePage) {
  const std::string text = types_text();
  ASSERT_NE(text.find("export interface"), std::string::npos) << "types.ts was not read";
  const ojson item = page::library_item_json(sample_item()).value();
  const ojson snapshot = buffer_snapshot_json(*sample_snapshot()).value();
  Tools tools{.ffmpeg = "/opt/ffmpeg", .ffprobe = "/opt/ffprobe", .version = "6.1", .encoders = {"libx264"},
              .inputs = {"x11grab"}};
  const struct {
    std::string type;
    ojson record;
  } cases[] = {
      {"EngineStatus", engine_status_json(sample_status())},
      {"Tools", tools_json(tools).value()},
      {"LibraryItem", item},
      {"UploadRecord", item["uploads"][0]},
      {"BufferSnapshot", snapshot},
      {"SnapshotAudio", snapshot["audio"][0]},
      {"Display", display_json(Display{.id = "x11:DP-1", .name = "Dell", .width = 1, .height = 1, .primary = true})},
      {"WindowInfo", window_entry_json({"5", "T", "g", "G", 640, 480, false})},
      {"RunningApp", running_app_json({"g", "G", true})},
      {"AudioApp", audio_app_json(AudioApp{"g", "G", true, true})},
      {"AudioDevices", audio_devices_json({"Mic"}, {"Speakers"})},
      {"AutoCaptureSupport", auto_capture_support_json(true, true, true, true, {"x11:XWAYLAND0"})},
      {"HotkeyCommands", hotkey_commands_json("zavo")},
      {"HotkeysNotInForce", hotkeys_not_in_force_json({desktop::IdleBinding{"F24", "why"}, std::nullopt, std::nullopt,
                                                       desktop::IdleBinding{"F23", "why"}})},
      {"IdleHotkey", hotkeys_not_in_force_json({desktop::IdleBinding{"F24", "why"}})["saveClip"]},
      {"HotkeyCheck", hotkey_check_json(desktop::HotkeyCheck{false, "taken"})},
      {"BufferRoom", buffer_room_json(1, platform::MemoryStatus{4, 2}, platform::MemoryStatus{4, 2})},
      {"PreviewImage", preview_image_json(PreviewImage{"data:image/jpeg;base64,AA==", 3, 2})},
      {"InstallProgress", install_progress_json(installer::InstallProgress::downloading(1, 2))},
      {"ExportResult", export_result_json({"/x/a.mp4", 1999, 854, 480, 20.5}).value()},
      {"ExportProgress", export_progress_json({"ID", 0.25})},
      {"UploadProgress", upload_progress_json({"item", "t", 0, 1000})},
      {"UploadOutcome", upload_outcome_json({"https://z/c/1", "r1", true})},
  };
  for (const auto& c : cases) expect_keys_declared(c.record, interface_properties(text, c.type), c.type);

  const ojson displays = displays_json({Display{.id = "x11:DP-1", .name = "Dell", .width = 1, .height = 1},
                                        Display{.id = "x11:DP-2", .name = "LG", .x = 1}});
  ASSERT_EQ(displays.size(), 2u);
  for (const auto& display : displays) expect_keys_declared(display, interface_properties(text, "Display"), "Display[]");
  expect_keys_declared(command_error_json(CoreError::invalid("no")), interface_properties(text, "PageError"),
                       "PageError");

  const upload::UploadProgress sent{"item", "t", 10, 1000};
  const struct {
    std::string stage;
    AutoUploadStage value;
  } stages[] = {
      {"sending", AutoUploadSending{}},
      {"uploaded", AutoUploadUploaded{{"https://z/c/1", "r1", true}}},
      {"failed", AutoUploadFailed{CoreError::invalid("refused")}},
      {"processed", AutoUploadProcessed{"https://z/c/1", upload::WaitOutcome::Ready}},
  };
  for (const auto& s : stages) {
    const ojson record = auto_upload_progress_json(sent, s.value);
    expect_keys_declared(record, interface_properties(text, "AutoUploadProgress"), "AutoUploadProgress");
    ASSERT_TRUE(record.contains("auto")) << s.stage;
    EXPECT_EQ(record["auto"]["stage"], s.stage);
    expect_keys_declared(record["auto"], union_member_properties(text, "AutoUploadStage", "stage", s.stage),
                         "AutoUploadStage \"" + s.stage + "\"");
  }

  const EngineEvent events[] = {
      StatusEvent{sample_status()},
      LibraryChangedEvent{LibraryChange{{"a"}, {"b"}}},
      LibraryLoadingEvent{{5, 2}},
      ClipSavedEvent{sample_item(), 3},
      RecordingSavedEvent{sample_item()},
      SaveNoticeEvent{"waiting"},
      CaptureStoppedEvent{"lost"},
      WarningEvent{"careful"},
      AutoCaptureEvent{AutoCaptureAction::Failed, "game", "no display"},
      BufferKeptEvent{sample_snapshot(), "game"},
  };
  for (const EngineEvent& event : events) {
    const std::string type(event_type(event));
    expect_keys_declared(engine_event_json(event).value(), event_properties(text, type), "event " + type);
  }
  expect_keys_declared(program_warning_json("careful"), event_properties(text, "warning"), "the program's warning");
}

// The page takes the warning of the desktop's screen-sharing dialog away once
// capture runs, knowing it by its text: the engine's.
TEST(PageContract, ThePageKnowsTheScreenShareDialogsWarningByTheEnginesText) {
  const std::string page = read_page_file("app/screenShare.ts");
  ASSERT_FALSE(page.empty()) << "app/screenShare.ts was not read";
  EXPECT_NE(page.find("\"" + std::string(kScreenShareDialogNotice) + "\""), std::string::npos) << page;
}

}  // namespace
}  // namespace zavo::page
