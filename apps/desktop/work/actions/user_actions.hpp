// User actions carried out: each of the five actions of the tray menu, the
// global hotkeys and the launch task (host/actions.hpp) on a thread of its
// own, and the launch task, over the engine's verbs (engine_verbs.hpp).
//
// `ActionRunner` owns every thread it starts (action threads and the launch
// task): finished ones are joined as new ones start, the rest when the runner
// is shut down or destroyed, on the thread that owns the runner (the main
// thread), never on an action thread. The threads hold the verbs and the
// outlets by shared reference, never the runner. A failed action is
// logged at warn under `zavo_lib::actions` as "{} failed: {}", shown as a
// notification titled "Zavo" and sent to the page as a `warning`; `Quit`
// never fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/host/shell/actions.hpp"
#include "apps/desktop/host/shell/outlets.hpp"
#include "apps/desktop/work/actions/engine_verbs.hpp"
#include "core/base/error.hpp"
#include "core/base/reaped_threads.hpp"

namespace zavo::desktop {

// What `Quit` does to the program besides stopping capture.
struct QuitHooks {
  std::function<void()> set_quitting;        // AppState::quitting = true, before anything else
  std::function<void()> clear_capturing;     // AppState::capturing = false, after the stop
  std::function<void(int code)> exit;        // the shell's exit request
};

class ActionRunner final : public UserActions {
 public:
  ActionRunner(std::shared_ptr<EngineVerbs> verbs, Outlets outlets, QuitHooks quit);
  ~ActionRunner() override;  // joins every thread it started
  ActionRunner(const ActionRunner&) = delete;
  ActionRunner& operator=(const ActionRunner&) = delete;

  void spawn(Action action) override;
  // Performs the action on the calling thread and reports a failure.
  void run(Action action);
  // Starts the launch task on a thread of its own (once, after the hotkeys
  // are registered).
  void start_launch_task(bool start_capture_on_launch);
  // Joins every thread started so far (the owner's thread only).
  void join_all();

 private:
  struct Shared;
  void start_thread(std::function<void(const std::shared_ptr<Shared>&)> body);

  std::shared_ptr<Shared> shared_;
  ReapedThreads threads_;
};

// One action, on the calling thread (what the threads run). The save takes
// the settings' clip length from every captured display; the stop keeps no
// snapshot.
void run_action(EngineVerbs& verbs, const Outlets& outlets, const QuitHooks& quit, Action action);

// The launch task's body: logs the tools found; with start-capture-on-launch
// on, starts capture through `actions`, or without FFmpeg says so in a
// notification and posts `show_main_window` to the main thread.
void launch_task(EngineVerbs& verbs, UserActions& actions, const Outlets& outlets, bool start_capture_on_launch);

// "ffmpeg: {} ({}), {} encoders".
std::string tools_log_text(const Tools& tools);

}  // namespace zavo::desktop
