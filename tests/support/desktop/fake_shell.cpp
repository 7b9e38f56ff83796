/*
 * Plays the desktop shell in memory: window calls are logged in calls and change plain fields that
 * tests read or preset. Most window operations pass through op, which logs the name and fails when
 * no window exists, before anything changes. Posted jobs wait in a queue until run_posted runs
 * them on the calling thread. The mutex guards the jobs, emitted events, notifications and
 * clipboard offers; the window fields and calls are used without it.
 */
#include "tests/support/desktop/fake_shell.hpp"

namespace zavo::shell {

std::vector<FakeShell::Emitted> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::vector<std::pair<std::string, std::string>> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// Runs jobs in posting order until the queue is empty, including those posted by the jobs
// themselves, and returns how many ran.
int FakeShell::run_posted() {
  int ran = 0;
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) return ran;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Called with the lock released, since a job may call post or emit, which take the same mutex.
    job();
    ++ran;
  }
}

void FakeShell::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
}

// Only records the request; jobs still queued stay there and can be run afterwards.
void FakeShell::quit(int code) {
  calls.push_back("quit");
  quit_code = code;
}

void FakeShell::restart() {
  calls.push_back("restart");
  restarted = true;
}

Result<void> FakeShell::op(const char* name) {
  // Logged before the check, so refused calls appear in calls as well.
  calls.push_back(name);
  if (!exists) return fail(CoreError::invalid("The window \"main\" does not exist."));
  return {};
}

// Does not use op because the condition is reversed: an existing window is the error. The state
// flags start afresh, but position and size keep their earlier values.
Result<void> FakeShell::create_window() {
  calls.push_back("create_window");
  if (exists) return fail(CoreError::invalid("The window \"main\" exists already."));
  exists = true;
  state = WindowState{};
  return {};
}

Result<void> FakeShell::destroy_window() {
  TRY(op("destroy_window"));
  // Cleared before the event is raised, so a handler that queries the window already finds it
  // gone.
  exists = false;
  raise(WindowEvent::Destroyed);
  return {};
}

Result<void> FakeShell::show_window() {
  TRY(op("show_window"));
  state.visible = true;
  return {};
}
Result<void> FakeShell::hide_window() {
  TRY(op("hide_window"));
  state.visible = false;
  return {};
}
Result<void> FakeShell::focus_window() {
  TRY(op("focus_window"));
  state.focused = true;
  return {};
}
Result<void> FakeShell::minimize_window() {
  TRY(op("minimize_window"));
  state.minimized = true;
  return {};
}
Result<void> FakeShell::unminimize_window() {
  TRY(op("unminimize_window"));
  state.minimized = false;
  return {};
}
Result<void> FakeShell::maximize_window() {
  TRY(op("maximize_window"));
  state.maximized = true;
  return {};
}
Result<void> FakeShell::unmaximize_window() {
  TRY(op("unmaximize_window"));
  state.maximized = false;
  return {};
}
Result<void> FakeShell::toggle_maximize_window() {
  TRY(op("toggle_maximize_window"));
  state.maximized = !state.maximized;
  return {};
}
// Leaves position as it is; the test can see only that the call was made.
Result<void> FakeShell::center_window() { return op("center_window"); }
Result<void> FakeShell::close_window() {
  TRY(op("close_window"));
  // A true result from raise means the close was held back and the window stays. Otherwise
  // Destroyed follows, but calls gets only "close_window", not "destroy_window".
  if (!raise(WindowEvent::CloseRequested)) {
    exists = false;
    raise(WindowEvent::Destroyed);
  }
  return {};
}
Result<void> FakeShell::start_dragging() { return op("start_dragging"); }
// The three queries check exists themselves instead of using op, so reading the window leaves no
// entry in calls.
Result<WindowState> FakeShell::window_state() const {
  if (!exists) return fail(CoreError::invalid("The window \"main\" does not exist."));
  return state;
}
Result<Point> FakeShell::window_position() const {
  if (!exists) return fail(CoreError::invalid("The window \"main\" does not exist."));
  return position;
}
Result<Size> FakeShell::window_size() const {
  if (!exists) return fail(CoreError::invalid("The window \"main\" does not exist."));
  return size;
}
Result<void> FakeShell::set_window_position(Point p) {
  TRY(op("set_window_position"));
  position = p;
  return {};
}
Result<void> FakeShell::set_window_size(Size s) {
  TRY(op("set_window_size"));
  size = s;
  return {};
}
Result<void> FakeShell::set_window_min_size(Size) { return op("set_window_min_size"); }

Result<void> FakeShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back({std::string(event), payload});
  return {};
}

Result<void> FakeShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.emplace_back(std::string(title), std::string(body));
  return {};
}

// Answers with the preset dialog_answer before returning, so done runs inside the caller's own
// call and not later from a queue.
void FakeShell::open_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) {
  calls.push_back("open_dialog");
  dialogs.push_back(options);
  done(dialog_answer);
}

void FakeShell::save_dialog(const DialogOptions& options, std::function<void(DialogResult)> done) {
  calls.push_back("save_dialog");
  dialogs.push_back(options);
  done(dialog_answer);
}

Result<void> FakeShell::allow_asset_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  // A creation error stays in ec and is not reported; the result is the one from scope.
  std::filesystem::create_directories(folder, ec);
  return scope->allow(folder);
}

Result<void> FakeShell::allow_library_dir(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  return scope->allow(folder, "library");
}

std::string FakeShell::asset_url(const std::filesystem::path& file) const {
  // relative_path drops the leading slash, so "/clips/a.mp4" ends in "token/clips/a.mp4" without a
  // double slash.
  return "http://127.0.0.1:1/token/" + file.relative_path().string();
}

std::vector<ClipboardOffer> FakeShell::clipboard() const {
  std::lock_guard lock(mutex_);
  return clipboard_;
}

// A preset error wins over the busy count and stays in force until the test clears it. With
// clipboard_busy at 2, two calls answer Busy and the third stores its offer, so clipboard lists
// accepted offers only.
Result<ClipboardAnswer> FakeShell::set_clipboard(const ClipboardOffer& offer) {
  std::lock_guard lock(mutex_);
  if (clipboard_error) return fail(CoreError::invalid(*clipboard_error));
  if (clipboard_busy > 0) {
    --clipboard_busy;
    return ClipboardAnswer::Busy;
  }
  clipboard_.push_back(offer);
  return ClipboardAnswer::Done;
}

}  // namespace zavo::shell
