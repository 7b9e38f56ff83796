/*
 * Pins the exact text of the page's JSON records: keys, their order, nulls, empty lists and number
 * format. Sample builders and matching expected strings are shared, so an item or a status is
 * compared with one text both as a reply and inside an event. Other tests give a single writer
 * small values and compare its output, and one puts invalid paths into different fields to see the
 * whole record refused.
 */
#include "apps/desktop/page/page_records.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "core/base/json_write.hpp"

namespace zavo::page {
namespace {

// Fills the item that `kItemJson` spells out, so the two have to change together. The thumbnail
// stays unset to give null, and the quotes in the title make the writer escape them.
LibraryItem sample_item() {
  LibraryItem item;
  item.id = "01JH0000000000000000000000";
  item.kind = ItemKind::Clip;
  item.title = "Clip \"one\"";
  item.path = "/home/u/Videos/Zavo/clips/01JH0000000000000000000000.mp4";
  item.created_at = "2026-12-15T21:00:00+01:00";
  item.duration_seconds = 29.6;
  item.size_bytes = 1234567;
  item.width = 1920;
  item.height = 1080;
  item.has_audio = true;
  // One upload without and one with a remote id, since an absent id leaves the key out instead of
  // writing null.
  item.uploads = {{"s3", "https://x/1", "2026-12-15T21:01:00+01:00", std::nullopt},
                  {"zavo", "https://z/2", "2026-12-15T21:02:00+01:00", "abc"}};
  return item;
}

// Inside raw strings a backslash is an ordinary character, so the title shows the escapes that the
// JSON itself carries. Neighbouring literals join with nothing between them; the commas belong to
// the pieces.
constexpr std::string_view kItemJson =
    R"({"id":"01JH0000000000000000000000","kind":"clip","title":"Clip \"one\"",)"
    R"("path":"/home/u/Videos/Zavo/clips/01JH0000000000000000000000.mp4","createdAt":"2026-12-15T21:00:00+01:00",)"
    R"("durationSeconds":29.6,"sizeBytes":1234567,"width":1920,"height":1080,"hasAudio":true,"thumbnail":null,)"
    R"("uploads":[{"target":"s3","url":"https://x/1","uploadedAt":"2026-12-15T21:01:00+01:00"},)"
    R"({"target":"zavo","url":"https://z/2","uploadedAt":"2026-12-15T21:02:00+01:00","remoteId":"abc"}]})";

// Sets some fields and leaves others at their defaults, so that true and false, numbers, filled
// lists and null texts all occur in one record. `kStatusKeys` must match it.
EngineStatus capturing_status() {
  EngineStatus s;
  s.capturing = true;
  s.buffered_seconds = 12.5;
  s.buffer_bytes = 4096;
  s.display_id = "x11:DP-1";
  s.displays = {"x11:DP-1", "x11:HDMI-1"};
  s.can_choose_displays = true;
  s.encoder = "libx264";
  s.audio_tracks = {"Desktop sound"};
  s.buffer_storage = "memory";
  return s;
}

// Has no outer braces, which lets one test put it after "type" and another wrap it alone. Doubles
// keep a fraction even when whole: `recordingSeconds` is 0.0, while the integer `bufferBytes` is
// 4096.
constexpr std::string_view kStatusKeys =
    R"("capturing":true,"recording":false,"bufferedSeconds":12.5,"bufferBytes":4096,"recordingSeconds":0.0,)"
    R"("displayId":"x11:DP-1","displays":["x11:DP-1","x11:HDMI-1"],"canChooseDisplays":true,"encoder":"libx264",)"
    R"("audioTracks":["Desktop sound"],"bufferStorage":"memory","autoCaptureTrigger":null,"captureTarget":null,)"
    R"("captureSource":null,"error":null,"starting":false)";

// Returns a shared pointer to const, the form handed to BufferKeptEvent. With `with_audio` false
// the track list stays empty, for checking that it is written as [].
std::shared_ptr<const BufferSnapshot> sample_snapshot(bool with_audio) {
  auto s = std::make_shared<BufferSnapshot>();
  s->id = "01JH1111111111111111111111";
  s->path = "/r/01JH1111111111111111111111.mp4";
  s->duration_seconds = 30;
  s->created_at = "2026-12-15T21:00:00+01:00";
  s->filmstrip = {"/r/f0.jpg", "/r/f1.jpg"};
  s->buffered_seconds = 31.25;
  // The largest 32-bit unsigned value; the expected text has all ten digits, so a conversion to a
  // signed 32-bit number would show.
  s->limit_seconds = 4294967295u;
  s->displays = {"x11:DP-1"};
  s->previews = {{"x11:DP-1", "Dell U2720Q", "/r/p0.mp4"}};
  // The two tracks cover both branches of the waveform: a path for the first, null for the second.
  if (with_audio)
    s->audio = {{"Game", "/r/a0.m4a", std::filesystem::path("/r/w0.png"), "app", false},
                {"Mic", "/r/a1.m4a", std::nullopt, "microphone", true}};
  return s;
}

// The compact text the page is sent.
std::string text_of(const EngineEvent& e) {
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this function has
  // to return a string. The message asks for error() only after a failure, as calling it on an
  // expected that holds a value is undefined.
  auto json = engine_event_json(e);
  EXPECT_TRUE(json) << (json ? "" : json.error());
  // `json::` is not taken for the local variable json, since lookup of a name before :: ignores
  // variables. A failed write gives an empty string, which matches none of the expected texts, so
  // the caller's comparison fails too.
  return json ? json::to_compact(*json) : std::string();
}

TEST(PageRecords, EveryEventHasItsGoldenText) {
  struct Case {
    EngineEvent event;
    std::string json;
  };
  // Pairs each event with its full text. Several optional parts appear both ways, such as library
  // changes absent or present and a saved clip with and without its extras. The save notice uses
  // the raw string delimiter x because its message ends in a parenthesis followed by a quote,
  // which would close a plain raw string early.
  const std::vector<Case> cases = {
      {StatusEvent{capturing_status()}, std::string(R"({"type":"status",)") + std::string(kStatusKeys) + "}"},
      {LibraryChangedEvent{}, R"({"type":"libraryChanged"})"},
      {LibraryChangedEvent{LibraryChange{{"01A", "01B"}, {}}}, R"({"type":"libraryChanged","changed":["01A","01B"],"removed":[]})"},
      {LibraryChangedEvent{LibraryChange{{}, {"01C"}}}, R"({"type":"libraryChanged","changed":[],"removed":["01C"]})"},
      {LibraryLoadingEvent{{5000, 12}}, R"({"type":"libraryLoading","found":5000,"added":12})"},
      {ClipSavedEvent{sample_item()}, R"({"type":"clipSaved","item":)" + std::string(kItemJson) + "}"},
      {ClipSavedEvent{sample_item(), 7},
       R"({"type":"clipSaved","item":)" + std::string(kItemJson) + R"(,"behindSeconds":7})"},
      {ClipSavedEvent{sample_item(), std::nullopt, true},
       R"({"type":"clipSaved","item":)" + std::string(kItemJson) + R"(,"picturesLeftOut":true})"},
      {SaveNoticeEvent{"Saving the clip… (the library is still loading)"},
       R"x({"type":"saveNotice","message":"Saving the clip… (the library is still loading)"})x"},
      {RecordingSavedEvent{sample_item()}, R"({"type":"recordingSaved","item":)" + std::string(kItemJson) + "}"},
      {CaptureStoppedEvent{}, R"({"type":"captureStopped","error":null})"},
      {CaptureStoppedEvent{"FFmpeg stopped."}, R"({"type":"captureStopped","error":"FFmpeg stopped."})"},
      {WarningEvent{"Line\none"}, R"({"type":"warning","message":"Line\none"})"},
      {AutoCaptureEvent{AutoCaptureAction::Started, "Portal 2", std::nullopt},
       R"({"type":"autoCapture","action":"started","trigger":"Portal 2","message":null})"},
      {AutoCaptureEvent{AutoCaptureAction::Failed, "Portal 2", "No encoder."},
       R"({"type":"autoCapture","action":"failed","trigger":"Portal 2","message":"No encoder."})"},
      {AutoCaptureEvent{AutoCaptureAction::Stopped, "Portal 2", std::nullopt},
       R"({"type":"autoCapture","action":"stopped","trigger":"Portal 2","message":null})"},
      {BufferKeptEvent{sample_snapshot(true), "Portal 2"},
       R"({"type":"bufferKept","snapshot":{"id":"01JH1111111111111111111111","path":"/r/01JH1111111111111111111111.mp4",)"
       R"("durationSeconds":30.0,"createdAt":"2026-12-15T21:00:00+01:00","filmstrip":["/r/f0.jpg","/r/f1.jpg"],)"
       R"("bufferedSeconds":31.25,"limitSeconds":4294967295,"displays":["x11:DP-1"],)"
       R"("previews":[{"display":"x11:DP-1","name":"Dell U2720Q","path":"/r/p0.mp4"}],)"
       R"("audio":[{"label":"Game","path":"/r/a0.m4a","waveform":"/r/w0.png","kind":"app","silent":false},)"
       R"({"label":"Mic","path":"/r/a1.m4a","waveform":null,"kind":"microphone","silent":true}]},"trigger":"Portal 2"})"},
  };
  // The event type is printed on a mismatch to help find the entry, and EXPECT lets the rest of
  // the table run.
  for (const auto& c : cases) EXPECT_EQ(text_of(c.event), c.json) << event_type(c.event);
}

TEST(PageRecords, StatusReplyIsTheEventWithoutItsType) {
  const EngineStatus s = capturing_status();
  // The same key text as in the status event, here closed by braces alone.
  EXPECT_EQ(json::to_compact(engine_status_json(s)), "{" + std::string(kStatusKeys) + "}");
  // A default status still writes all its keys: flags false, numbers zero, texts null and lists
  // [].
  EXPECT_EQ(json::to_compact(engine_status_json(EngineStatus{})),
            R"({"capturing":false,"recording":false,"bufferedSeconds":0.0,"bufferBytes":0,"recordingSeconds":0.0,)"
            R"("displayId":null,"displays":[],"canChooseDisplays":false,"encoder":null,"audioTracks":[],)"
            R"("bufferStorage":null,"autoCaptureTrigger":null,"captureTarget":null,"captureSource":null,"error":null,)"
            R"("starting":false})");
}

TEST(PageRecords, ItemReplyEqualsTheItemInsideItsEvent) {
  // Compared with the same `kItemJson` that the clipSaved and recordingSaved cases embed.
  auto reply = page::library_item_json(sample_item());
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::to_compact(*reply), kItemJson);
}

TEST(PageRecords, NumbersThatAreNotFiniteAreNullAndEmptyListsStayLists) {
  LibraryItem item = sample_item();
  // JSON has no notation for NaN, so the key is expected to stay with null as its value.
  item.duration_seconds = std::numeric_limits<double>::quiet_NaN();
  item.uploads.clear();
  item.thumbnail = "/t/x.jpg";
  auto written = page::library_item_json(item);
  ASSERT_TRUE(written);
  const std::string out = json::to_compact(*written);
  EXPECT_NE(out.find(R"("durationSeconds":null)"), std::string::npos) << out;
  // The closing brace in the searched text shows that `uploads` is the last key and that a cleared
  // list stays [].
  EXPECT_NE(out.find(R"("thumbnail":"/t/x.jpg","uploads":[]})"), std::string::npos) << out;

  EngineStatus s;
  // Infinity is treated like NaN, here through the status writer.
  s.buffered_seconds = std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_compact(engine_status_json(s)).find(R"("bufferedSeconds":null)"), std::string::npos);

  auto snapshot = buffer_snapshot_json(*sample_snapshot(false));
  ASSERT_TRUE(snapshot);
  const std::string snap = json::to_compact(*snapshot);
  // The brace again ties the empty list to the end of the record.
  EXPECT_NE(snap.find(R"("audio":[]})"), std::string::npos) << snap;
}

TEST(PageRecords, StatusKeysInOrder) {
  // Designated initialisers have to follow the declaration order of the fields; those not named
  // keep their defaults. In the last check of this test the fallback is false, so a missing
  // "starting" key would fail as well.
  EngineStatus s{.capturing = true, .buffered_seconds = 1.5, .displays = {"x11:DP-1"}, .encoder = "libx264"};
  EXPECT_EQ(engine_status_json(s).dump(),
            R"({"capturing":true,"recording":false,"bufferedSeconds":1.5,"bufferBytes":0,"recordingSeconds":0.0,)"
            R"("displayId":null,"displays":["x11:DP-1"],"canChooseDisplays":false,"encoder":"libx264",)"
            R"("audioTracks":[],"bufferStorage":null,"autoCaptureTrigger":null,"captureTarget":null,)"
            R"("captureSource":null,"error":null,"starting":false})");
  // A start that waits for the desktop's screen sharing says so.
  EXPECT_EQ(engine_status_json(EngineStatus{.starting = true}).value("starting", false), true);
}

TEST(PageRecords, ToolsDisplayAndPreviewKeysInOrder) {
  // `ffprobe` and `inputs` are left unset to show an absent path as null beside an empty list as
  // [].
  Tools tools;
  tools.ffmpeg = "/opt/ff/ffmpeg";
  tools.version = "5.1";
  tools.encoders = {"libx264"};
  auto written = tools_json(tools);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->dump(),
            R"({"ffmpeg":"/opt/ff/ffmpeg","ffprobe":null,"version":"5.1","encoders":["libx264"],"inputs":[]})");
  // A negative x is a normal position for a display left of the origin, and it has to keep its
  // sign.
  Display d{.id = "x11:DP-1", .name = "DELL U2720Q", .width = 3840, .height = 2160, .x = -3840, .y = 0,
            .primary = true};
  EXPECT_EQ(display_json(d).dump(),
            R"({"id":"x11:DP-1","name":"DELL U2720Q","width":3840,"height":2160,"x":-3840,"y":0,"primary":true})");
  EXPECT_EQ(preview_image_json(PreviewImage{"data:image/jpeg;base64,AA==", 3, 2}).dump(),
            R"({"dataUrl":"data:image/jpeg;base64,AA==","width":3,"height":2})");
}

TEST(PageRecords, InstallProgressHasItsBytesOnlyWhileDownloading) {
  using installer::InstallProgress;
  // Zero received bytes are still written, since the byte keys depend on the phase and not on the
  // count.
  EXPECT_EQ(install_progress_json(InstallProgress::downloading(0, 2097152)).dump(),
            R"({"phase":"downloading","receivedBytes":0,"totalBytes":2097152})");
  EXPECT_EQ(install_progress_json(InstallProgress::of(InstallProgress::Phase::Verifying)).dump(),
            R"({"phase":"verifying"})");
  EXPECT_EQ(install_progress_json(InstallProgress::of(InstallProgress::Phase::Extracting)).dump(),
            R"({"phase":"extracting"})");
  EXPECT_EQ(install_progress_json(InstallProgress::of(InstallProgress::Phase::Done)).dump(), R"({"phase":"done"})");
}

TEST(PageRecords, ExportResultAndProgressKeysInOrder) {
  // The braces fill an ExportResult in the order path, size, width, height, duration.
  auto j = export_result_json({"/x/a.mp4", 1999, 854, 480, 20.5});
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"path":"/x/a.mp4","sizeBytes":1999,"width":854,"height":480,"durationSeconds":20.5})");
  // The hex escape ends at the dot, so the name holds the single byte 0xFF, which UTF-8 never
  // uses.
  EXPECT_FALSE(export_result_json({"/x/\xff.mp4", 1, 1, 1, 1}));
  EXPECT_EQ(export_progress_json({"ID", 0.25}).dump(), R"({"id":"ID","fraction":0.25})");
}

TEST(PageRecords, UploadProgressOutcomeAndEveryStageOfAnAutomaticUpload) {
  const upload::UploadProgress progress{"item", "t", 0, 1000};
  EXPECT_EQ(upload_progress_json(progress).dump(), R"({"id":"item","targetId":"t","uploadedBytes":0,"totalBytes":1000})");
  const upload::UploadOutcome outcome{"https://z/c/1", "r1", true};
  EXPECT_EQ(upload_outcome_json(outcome).dump(), R"({"url":"https://z/c/1","remoteId":"r1","processing":true})");
  // The common start of each report, left open after "auto". Each expected tail supplies the stage
  // object and then a second brace that closes the report.
  const std::string lead = R"({"id":"item","targetId":"t","uploadedBytes":0,"totalBytes":1000,"auto":)";
  EXPECT_EQ(auto_upload_progress_json(progress, AutoUploadSending{}).dump(), lead + R"({"stage":"sending"}})");
  EXPECT_EQ(auto_upload_progress_json(progress, AutoUploadUploaded{outcome}).dump(),
            lead + R"({"stage":"uploaded","url":"https://z/c/1","remoteId":"r1","processing":true}})");
  // The code comes from the kind of error: CoreError::invalid gives "invalid", with its text as
  // the message.
  EXPECT_EQ(auto_upload_progress_json(progress, AutoUploadFailed{CoreError::invalid("No key.")}).dump(),
            lead + R"({"stage":"failed","code":"invalid","message":"No key."}})");
  EXPECT_EQ(auto_upload_progress_json(progress, AutoUploadProcessed{"https://z/c/1", upload::WaitOutcome::Ready}).dump(),
            lead + R"({"stage":"processed","url":"https://z/c/1","outcome":"ready"}})");
  // An empty outcome still writes its key, as null, so the stage has the same keys as in the ready
  // case.
  EXPECT_EQ(auto_upload_progress_json(progress, AutoUploadProcessed{"https://z/c/1", std::nullopt}).dump(),
            lead + R"({"stage":"processed","url":"https://z/c/1","outcome":null}})");
}

TEST(PageRecords, APathThatIsNotUtf8FailsTheWholeRecord) {
  const std::string bad = "/v/\xff\xfe.mp4";
  std::vector<EngineEvent> events;
  // Each event gets one bad path in an otherwise good record, so a refusal can be put down to that
  // field.
  LibraryItem item = sample_item();
  item.path = bad;
  events.push_back(ClipSavedEvent{item});
  LibraryItem thumb = sample_item();
  thumb.thumbnail = bad;
  events.push_back(RecordingSavedEvent{thumb});
  // Each round spoils another path of the snapshot: 0 the file, 1 an added filmstrip picture, 2 a
  // preview, 3 a waveform.
  for (int field = 0; field < 4; ++field) {
    // A fresh copy, since `sample_snapshot` hands out a pointer to const and each round must begin
    // with good paths.
    auto s = std::make_shared<BufferSnapshot>(*sample_snapshot(true));
    if (field == 0) s->path = bad;
    if (field == 1) s->filmstrip.push_back(bad);
    if (field == 2) s->previews[0].path = bad;
    if (field == 3) s->audio[0].waveform = bad;
    events.push_back(BufferKeptEvent{s, "t"});
  }
  for (const auto& e : events) {
    auto ok = engine_event_json(e);
    // ASSERT stops the test before error() is read from an expected that holds a value.
    ASSERT_FALSE(ok) << event_type(e);
    EXPECT_EQ(ok.error(), kInvalidPathText);
  }
}

TEST(SourceJson, KeysAreWrittenInOrder) {
  // The id is text, so "-5" stays quoted; the zero sizes are written as numbers and not dropped.
  EXPECT_EQ(window_entry_json({"-5", "T", "g", "G", 0, 0, true}).dump(),
            R"({"id":"-5","title":"T","exe":"g","name":"G","width":0,"height":0,"minimised":true})");
  EXPECT_EQ(running_app_json({"g", "G", false}).dump(), R"({"exe":"g","name":"G","running":false})");
  EXPECT_EQ(audio_app_json(AudioApp{"g", "G", true, false}).dump(),
            R"({"exe":"g","name":"G","active":true,"running":false})");
}

TEST(BufferRoom, FiguresInOrderAndTheFallbacksOfFailingProbes) {
  // With no reading at all, the cap is the fixed 4294967296 and the other measured figures are
  // null.
  EXPECT_EQ(buffer_room_json(std::nullopt, std::nullopt, std::nullopt).dump(),
            R"({"diskFree":null,"memoryAvailable":null,"memoryTotal":null,"memoryCap":4294967296,"autoMemoryBytes":536870912})");
  // Total and available come from the first reading, the cap from the second: 17179869185 is odd,
  // and its half is rounded down to 8589934592. The second reading's other value, 1, appears
  // nowhere in the text.
  EXPECT_EQ(buffer_room_json(1234, platform::MemoryStatus{17179869184ull, 8589934592ull},
                             platform::MemoryStatus{17179869185ull, 1})
                .dump(),
            R"({"diskFree":1234,"memoryAvailable":8589934592,"memoryTotal":17179869184,"memoryCap":8589934592,"autoMemoryBytes":536870912})");
}

TEST(HotkeyCheckRecord, OkWithANullReasonOrNotWithItsReason) {
  // A default-built check is ok and has no reason, which gives null and not an empty string.
  EXPECT_EQ(hotkey_check_json(desktop::HotkeyCheck{}).dump(), R"({"ok":true,"reason":null})");
  EXPECT_EQ(hotkey_check_json(desktop::HotkeyCheck{false, "x"}).dump(), R"({"ok":false,"reason":"x"})");
}

TEST(AutoCaptureSupport,
     TheWaysInOrderWhetherSteamIsInstalledTheSessionIsWaylandItSharesScreensAndHasGlobalShortcutsAndWhatItRemembers) {
  // Over the four calls each flag has its own pattern of true and false, so two swapped arguments
  // would change a text. The list is passed only in the third call; the others rely on its empty
  // default.
  EXPECT_EQ(json::to_compact(auto_capture_support_json(false, false, false, false)),
            R"({"steamGames":true,"chosenApps":true,"fullscreenGames":true,"steamInstalled":false,)"
            R"("waylandSession":false,"screenCast":false,"globalShortcuts":false,"rememberedScreens":[]})");
  EXPECT_EQ(json::to_compact(auto_capture_support_json(true, true, false, false)),
            R"({"steamGames":true,"chosenApps":true,"fullscreenGames":true,"steamInstalled":true,)"
            R"("waylandSession":true,"screenCast":false,"globalShortcuts":false,"rememberedScreens":[]})");
  EXPECT_EQ(json::to_compact(auto_capture_support_json(false, true, true, false, {"x11:XWAYLAND0", "x11:XWAYLAND1"})),
            R"({"steamGames":true,"chosenApps":true,"fullscreenGames":true,"steamInstalled":false,)"
            R"("waylandSession":true,"screenCast":true,"globalShortcuts":false,)"
            R"("rememberedScreens":["x11:XWAYLAND0","x11:XWAYLAND1"]})");
  EXPECT_EQ(json::to_compact(auto_capture_support_json(false, true, false, true)),
            R"({"steamGames":true,"chosenApps":true,"fullscreenGames":true,"steamInstalled":false,)"
            R"("waylandSession":true,"screenCast":false,"globalShortcuts":true,"rememberedScreens":[]})");
}

TEST(HotkeysNotInForce, EachIdleBindingByItsKeyWithItsTextAndReason) {
  // With no idle binding the result is an empty object, not null.
  EXPECT_EQ(json::to_compact(hotkeys_not_in_force_json({})), "{}");
  desktop::IdleBindings idle;
  // Slots 0 and 3 are filled, while 1 and 2 stay empty and leave no key. The expected text ties
  // index 0 to saveClip and index 3 to reviewBuffer.
  idle[0] = desktop::IdleBinding{"Ctrl+Shift+S", "Cannot use Ctrl+Shift+S for Save clip: why."};
  idle[3] = desktop::IdleBinding{"F24", "Cannot use F24 for Vuvido: why."};
  EXPECT_EQ(json::to_compact(hotkeys_not_in_force_json(idle)),
            R"({"saveClip":{"accelerator":"Ctrl+Shift+S","reason":"Cannot use Ctrl+Shift+S for Save clip: why."},)"
            R"("reviewBuffer":{"accelerator":"F24","reason":"Cannot use F24 for Vuvido: why."}})");
}

TEST(HotkeyCommands, EachSlotsCommandLineByItsKey) {
  // The text fixes the order of the slots as well as their keys and commands, so adding or moving
  // a slot means changing it here.
  EXPECT_EQ(json::to_compact(hotkey_commands_json("zavo")),
            R"({"saveClip":"zavo --save-clip","toggleRecording":"zavo --toggle-recording",)"
            R"("toggleCapture":"zavo --toggle-capture","reviewBuffer":"zavo --open-review"})");
}

}  // namespace
}  // namespace zavo::page
