// FakeCaptureBackend: a scriptable CaptureBackend for tests. By default it
// lists one 1280 × 720 primary display and answers every display or area
// with a real-time FFmpeg test picture (lavfi testsrc2) of that size, so a
// capture runs end to end with real FFmpeg and no screen; its sound tracks
// are test tones. Every answer can be replaced, and every call is recorded.
// With a share set it stands for a desktop that shares the screens
// (shares_screens true), whose answer may wait as the desktop's dialog does
// until the start is called off.
//
// All methods may be called from any thread at the same time (one mutex).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/capture/capture_backend.hpp"

namespace zavo::test {

// -re -f lavfi -i testsrc2=size=WxH:rate=F (without -re when not real time).
VideoInput lavfi_input(std::uint32_t width, std::uint32_t height, std::uint32_t fps, bool realtime = true);

class FakeCaptureBackend final : public CaptureBackend {
 public:
  // The display listed until set_displays changes it.
  static Display default_display();

  FakeCaptureBackend();

  // --- scripting ---
  void set_displays(std::vector<Display> displays);
  void fail_displays(CoreError error);  // until set_displays
  // The answer for one display id (default: lavfi_input of its size).
  void set_display_input(const std::string& display_id, Result<VideoInput> input);
  void set_display_fallback(const std::string& display_id, std::optional<VideoInput> input);
  void set_gdi_reason(const std::string& display_id, std::optional<std::string> reason);
  // The answer for every area (default: lavfi_input of the area's size).
  void set_area_input(Result<VideoInput> input);
  void set_area_fallback(std::optional<VideoInput> input);
  void set_window_size(WindowHandle window, WindowSizeAnswer answer);  // default: none
  void set_preview(Result<PreviewFrame> frame);  // default: a grey picture of the asked width
  void set_name(std::string name);                // default "lavfi"
  void set_uses_test_tones(bool yes);             // default true
  void set_realtime(bool yes);                    // default lavfi inputs read at real time
  // The window found for a program file (default: none for every program).
  void set_found_window(const std::string& exe, std::optional<FoundWindow> found);
  // The window found for a game (default: none for every game).
  void set_found_game_window(const TriggerSource& source, std::optional<FoundWindow> found);
  void set_window_process(WindowHandle window, std::optional<std::uint32_t> pid);  // default: none
  void set_process_image(std::uint32_t pid, std::optional<std::filesystem::path> path);  // default: none
  void set_audio_apps(Result<std::vector<AudioApp>> apps);  // default: none listed
  // The desktop's answer to share_screens (default: no sharing, and
  // shares_screens false); each is run outside the lock.
  using ShareAnswer = std::function<Result<std::vector<std::string>>(const ScreenShareRequest&)>;
  void set_share(ShareAnswer answer);
  // An answer that waits, as the desktop's dialog does, until its request
  // says it is called off (interrupt_screen_share wakes it), then answers
  // Cancelled; after 120 s it gives up with Invalid.
  ShareAnswer dialog_until_called_off();
  // Whether the desktop shares single windows (default false); share_window
  // then answers at once.
  void set_shares_windows(bool yes);
  // Waits up to `limit` until `n` share_screens calls have begun.
  bool wait_for_shares(int n, std::chrono::milliseconds limit) const;

  // The calls seen, in order: "displays", "display_input {id} {fps}",
  // "display_fallback_input {id} {fps}", "gdi_reason {id}", "window_size {handle}",
  // "area_input {label} {fps}", "area_fallback_input {label} {fps}", "preview {id} {max width}",
  // "find_window {exe}", "find_game_window", "share_screens {ids}", "share_window".
  std::vector<std::string> calls() const;

  // --- CaptureBackend ---
  Result<std::vector<Display>> displays() const override;
  Result<VideoInput> display_input(const Display& display, std::uint32_t fps) const override;
  std::optional<VideoInput> display_fallback_input(const Display& display, std::uint32_t fps) const override;
  std::optional<std::string> gdi_reason(const Display& display) const override;
  WindowSizeAnswer window_size(WindowHandle window) const override;
  Result<VideoInput> area_input(const AreaTarget& area, std::uint32_t fps) const override;
  std::optional<VideoInput> area_fallback_input(const AreaTarget& area, std::uint32_t fps) const override;
  std::string name() const override;
  Result<PreviewFrame> preview(const Display& display, std::uint32_t max_width) const override;
  bool uses_test_tones() const override;
  std::optional<FoundWindow> find_window(const WindowQuery& query) const override;
  std::optional<FoundWindow> find_game_window(const TriggerSource& source) const override;
  std::optional<std::uint32_t> window_process(WindowHandle window) const override;
  std::optional<std::filesystem::path> process_image_path(std::uint32_t pid) const override;
  Result<std::vector<AudioApp>> audio_apps() const override;
  bool shares_screens() const override;
  Result<std::vector<std::string>> share_screens(const ScreenShareRequest& request) const override;
  void interrupt_screen_share() const override;
  bool shares_windows() const override;
  Result<void> share_window(const ScreenShareRequest& request) const override;

 private:
  void record(std::string call) const;

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  Result<std::vector<Display>> displays_;
  std::map<std::string, Result<VideoInput>> display_inputs_;
  std::map<std::string, std::optional<VideoInput>> display_fallbacks_;
  std::map<std::string, std::optional<std::string>> gdi_reasons_;
  std::optional<Result<VideoInput>> area_input_;
  std::optional<VideoInput> area_fallback_;
  std::map<WindowHandle, WindowSizeAnswer> window_sizes_;
  std::optional<Result<PreviewFrame>> preview_;
  std::string name_ = "lavfi";
  bool uses_test_tones_ = true;
  bool realtime_ = true;
  std::map<std::string, std::optional<FoundWindow>> found_windows_;
  std::vector<std::pair<TriggerSource, std::optional<FoundWindow>>> found_game_windows_;
  std::map<WindowHandle, std::optional<std::uint32_t>> window_processes_;
  std::map<std::uint32_t, std::optional<std::filesystem::path>> process_images_;
  Result<std::vector<AudioApp>> audio_apps_ = std::vector<AudioApp>{};
  ShareAnswer share_;
  bool shares_windows_ = false;
  mutable int shares_begun_ = 0;
  mutable std::condition_variable share_changed_;
};

}  // namespace zavo::test
