/*
 * Answers capture questions from scripted values instead of a real screen. Setters store an
 * answer, and the matching query returns it or falls back to a default, such as a generated test
 * pattern or nullopt. One mutex guards the scripts and the call journal, in which many, but not
 * all, queries leave a line. Screen sharing differs: its scripted answer is a function that may
 * block, so it runs with the mutex released, and a condition variable reports both new shares and
 * interruptions.
 */
#include "tests/support/fake_capture_backend.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace zavo::test {

VideoInput lavfi_input(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool realtime) {
  VideoInput input;
  // ffmpeg applies an option to the input that follows it, so "-re" has to come before "-i". It
  // paces reading at the frame rate; without it the pattern is produced as fast as it can be
  // encoded. A call with 640, 360, 30 and true gives "-re -f lavfi -i
  // testsrc2=size=640x360:rate=30".
  if (realtime) input.args.push_back("-re");
  input.args.insert(input.args.end(), {"-f", "lavfi", "-i", fmt::format("testsrc2=size={}x{}:rate={}", width, height, fps)});
  return input;
}

Display FakeCaptureBackend::default_display() {
  return Display{.id = "fake:0", .name = "Fake Display", .width = 1280, .height = 720, .x = 0, .y = 0, .primary = true};
}

FakeCaptureBackend::FakeCaptureBackend() : displays_(std::vector<Display>{default_display()}) {}

void FakeCaptureBackend::set_displays(std::vector<Display> displays) {
  std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

// The error takes the place of the list in the same Result, so `displays` keeps failing until
// `set_displays` stores a list again.
void FakeCaptureBackend::fail_displays(CoreError error) {
  std::lock_guard lock(mutex_);
  displays_ = fail(std::move(error));
}

// A scripted error is returned as it is, just like a scripted input. The last call for an id wins,
// and no call removes an entry, so that id does not go back to the test pattern.
void FakeCaptureBackend::set_display_input(const std::string& display_id, Result<VideoInput> input) {
  std::lock_guard lock(mutex_);
  display_inputs_.insert_or_assign(display_id, std::move(input));
}

void FakeCaptureBackend::set_display_fallback(const std::string& display_id, std::optional<VideoInput> input) {
  std::lock_guard lock(mutex_);
  display_fallbacks_.insert_or_assign(display_id, std::move(input));
}

void FakeCaptureBackend::set_gdi_reason(const std::string& display_id, std::optional<std::string> reason) {
  std::lock_guard lock(mutex_);
  gdi_reasons_.insert_or_assign(display_id, std::move(reason));
}

void FakeCaptureBackend::set_area_input(Result<VideoInput> input) {
  std::lock_guard lock(mutex_);
  area_input_ = std::move(input);
}

void FakeCaptureBackend::set_area_fallback(std::optional<VideoInput> input) {
  std::lock_guard lock(mutex_);
  area_fallback_ = std::move(input);
}

void FakeCaptureBackend::set_window_size(WindowHandle window, WindowSizeAnswer answer) {
  std::lock_guard lock(mutex_);
  window_sizes_.insert_or_assign(window, std::move(answer));
}

void FakeCaptureBackend::set_preview(Result<PreviewFrame> frame) {
  std::lock_guard lock(mutex_);
  preview_ = std::move(frame);
}

void FakeCaptureBackend::set_name(std::string name) {
  std::lock_guard lock(mutex_);
  name_ = std::move(name);
}

void FakeCaptureBackend::set_uses_test_tones(bool yes) {
  std::lock_guard lock(mutex_);
  uses_test_tones_ = yes;
}

void FakeCaptureBackend::set_realtime(bool yes) {
  std::lock_guard lock(mutex_);
  realtime_ = yes;
}

std::vector<std::string> FakeCaptureBackend::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Takes no lock itself: the caller must already hold `mutex_`, so that the journal line and the
// answer belong to the same moment.
void FakeCaptureBackend::record(std::string call) const { calls_.push_back(std::move(call)); }

Result<std::vector<Display>> FakeCaptureBackend::displays() const {
  std::lock_guard lock(mutex_);
  record("displays");
  return displays_;
}

Result<VideoInput> FakeCaptureBackend::display_input(const Display& display, std::uint32_t fps) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("display_input {} {}", display.id, fps));
  if (auto it = display_inputs_.find(display.id); it != display_inputs_.end()) return it->second;
  return lavfi_input(display.width, display.height, fps, realtime_);
}

std::optional<VideoInput> FakeCaptureBackend::display_fallback_input(const Display& display, std::uint32_t fps) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("display_fallback_input {} {}", display.id, fps));
  if (auto it = display_fallbacks_.find(display.id); it != display_fallbacks_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::string> FakeCaptureBackend::gdi_reason(const Display& display) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("gdi_reason {}", display.id));
  if (auto it = gdi_reasons_.find(display.id); it != gdi_reasons_.end()) return it->second;
  return std::nullopt;
}

WindowSizeAnswer FakeCaptureBackend::window_size(WindowHandle window) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("window_size {}", window));
  if (auto it = window_sizes_.find(window); it != window_sizes_.end()) return it->second;
  return std::nullopt;
}

Result<VideoInput> FakeCaptureBackend::area_input(const AreaTarget& area, std::uint32_t fps) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("area_input {} {}", area.label, fps));
  // An empty optional means nothing was scripted. A scripted failure fills the optional, so it is
  // returned here and does not fall through to the pattern.
  if (area_input_) return *area_input_;
  return lavfi_input(area.width, area.height, fps, realtime_);
}

std::optional<VideoInput> FakeCaptureBackend::area_fallback_input(const AreaTarget& area, std::uint32_t fps) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("area_fallback_input {} {}", area.label, fps));
  return area_fallback_;
}

std::string FakeCaptureBackend::name() const {
  std::lock_guard lock(mutex_);
  return name_;
}

Result<PreviewFrame> FakeCaptureBackend::preview(const Display& display, std::uint32_t max_width) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("preview {} {}", display.id, max_width));
  if (preview_) return *preview_;
  PreviewFrame frame;
  // Never enlarges the display and never goes below one pixel. The default 1280x720 display with
  // `max_width` 320 gives a width of 320, a height of 720 * 320 / 1280 = 180, and 320 * 180 * 3 =
  // 172800 bytes.
  frame.width = std::max<std::uint32_t>(1, std::min(max_width, display.width));
  // The product is taken in 64 bits because height times width can exceed 32 bits. A display of
  // width 0 skips the division.
  const std::uint64_t scaled =
      display.width == 0 ? 1 : std::uint64_t{display.height} * frame.width / display.width;
  // Integer division can round a very flat display down to 0: 1280x2 at width 320 gives 2 * 320 /
  // 1280 = 0, which is raised to 1.
  frame.height = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, scaled));
  frame.pixels.assign(std::size_t{frame.width} * frame.height * 3, 0x80);
  return frame;
}

bool FakeCaptureBackend::uses_test_tones() const {
  std::lock_guard lock(mutex_);
  return uses_test_tones_;
}

void FakeCaptureBackend::set_found_window(const std::string& exe, std::optional<FoundWindow> found) {
  std::lock_guard lock(mutex_);
  found_windows_.insert_or_assign(exe, std::move(found));
}

void FakeCaptureBackend::set_window_process(WindowHandle window, std::optional<std::uint32_t> pid) {
  std::lock_guard lock(mutex_);
  window_processes_.insert_or_assign(window, pid);
}

void FakeCaptureBackend::set_process_image(std::uint32_t pid, std::optional<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  process_images_.insert_or_assign(pid, std::move(path));
}

void FakeCaptureBackend::set_audio_apps(Result<std::vector<AudioApp>> apps) {
  std::lock_guard lock(mutex_);
  audio_apps_ = std::move(apps);
}

std::optional<FoundWindow> FakeCaptureBackend::find_window(const WindowQuery& query) const {
  std::lock_guard lock(mutex_);
  record(fmt::format("find_window {}", query.exe));
  // Only `query.exe` selects the answer, compared exactly and with case; whatever else the query
  // holds has no effect.
  if (auto it = found_windows_.find(query.exe); it != found_windows_.end()) return it->second;
  return std::nullopt;
}

void FakeCaptureBackend::set_found_game_window(const TriggerSource& source, std::optional<FoundWindow> found) {
  std::lock_guard lock(mutex_);
  // Sources are compared with == alone, so a linear search serves as the lookup. Replacing in
  // place keeps one entry per source; a second entry would never be found, because
  // `find_game_window` stops at the first match.
  for (auto& [known, window] : found_game_windows_) {
    if (known == source) {
      window = std::move(found);
      return;
    }
  }
  found_game_windows_.emplace_back(source, std::move(found));
}

std::optional<FoundWindow> FakeCaptureBackend::find_game_window(const TriggerSource& source) const {
  std::lock_guard lock(mutex_);
  record("find_game_window");
  for (const auto& [known, window] : found_game_windows_) {
    if (known == source) return window;
  }
  return std::nullopt;
}

// Leaves no line in `calls`, unlike `window_size`, so tests cannot count these lookups there.
std::optional<std::uint32_t> FakeCaptureBackend::window_process(WindowHandle window) const {
  std::lock_guard lock(mutex_);
  if (auto it = window_processes_.find(window); it != window_processes_.end()) return it->second;
  return std::nullopt;
}

std::optional<std::filesystem::path> FakeCaptureBackend::process_image_path(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  if (auto it = process_images_.find(pid); it != process_images_.end()) return it->second;
  return std::nullopt;
}

Result<std::vector<AudioApp>> FakeCaptureBackend::audio_apps() const {
  std::lock_guard lock(mutex_);
  return audio_apps_;
}

void FakeCaptureBackend::set_share(ShareAnswer answer) {
  std::lock_guard lock(mutex_);
  share_ = std::move(answer);
}

// The returned function keeps `this`, so the backend must outlive it. It blocks until `called_off`
// reports true and then answers cancelled; a request without `called_off` waits the full 120
// seconds and gets the invalid error. The wait frees `mutex_`, so other queries go on meanwhile,
// but `called_off` itself runs with the mutex held and must not call back into this backend.
FakeCaptureBackend::ShareAnswer FakeCaptureBackend::dialog_until_called_off() {
  return [this](const ScreenShareRequest& request) -> Result<std::vector<std::string>> {
    std::unique_lock lock(mutex_);
    if (!share_changed_.wait_for(lock, std::chrono::seconds(120),
                                 [&] { return request.called_off && request.called_off(); }))
      return fail(CoreError::invalid("the dialog was never called off"));
    return fail(CoreError::cancelled());
  };
}

// Counts shares that have begun, not ended, so a test can wait until a dialog is open and then
// interrupt it. Returns at once when `n` is already reached, and false when the limit passes
// first.
bool FakeCaptureBackend::wait_for_shares(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return share_changed_.wait_for(lock, limit, [&] { return shares_begun_ >= n; });
}

bool FakeCaptureBackend::shares_screens() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(share_);
}

Result<std::vector<std::string>> FakeCaptureBackend::share_screens(const ScreenShareRequest& request) const {
  ShareAnswer answer;
  {
    std::lock_guard lock(mutex_);
    std::string ids;
    for (const Display& d : request.displays) ids += (ids.empty() ? "" : ",") + d.id;
    record("share_screens " + ids);
    ++shares_begun_;
    // The answer is copied under the lock and called after it is released.
    // `dialog_until_called_off` locks `mutex_` itself and would deadlock otherwise, and a
    // `set_share` during the call cannot destroy the running function.
    answer = share_;
  }
  share_changed_.notify_all();
  // Without a script the base class answers, yet the call has already been journaled and counted,
  // for two displays as "share_screens fake:0,fake:1".
  if (!answer) return CaptureBackend::share_screens(request);
  return answer(request);
}

void FakeCaptureBackend::set_shares_windows(bool yes) {
  std::lock_guard lock(mutex_);
  shares_windows_ = yes;
}

bool FakeCaptureBackend::shares_windows() const {
  std::lock_guard lock(mutex_);
  return shares_windows_;
}

Result<void> FakeCaptureBackend::share_window(const ScreenShareRequest& request) const {
  {
    std::lock_guard lock(mutex_);
    record("share_window");
    if (shares_windows_) return {};
  }
  return CaptureBackend::share_window(request);
}

void FakeCaptureBackend::interrupt_screen_share() const {
  { std::lock_guard lock(mutex_); }
  share_changed_.notify_all();
}

}  // namespace zavo::test
