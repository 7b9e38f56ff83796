/*
 * Turns an Action into engine calls and reports a failure through the outlets. The work sits in
 * run_action, which runs on whichever thread calls it; spawn wraps it in a thread, and launch_task
 * goes back through spawn to start capture. Whatever the outlets and quit steps capture must stay
 * valid until join_all or the destructor has returned.
 */
#include "apps/desktop/work/actions/user_actions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zavo::desktop {

namespace {
constexpr std::string_view kActionsTarget = "zavo_lib::actions";
constexpr std::string_view kLibTarget = "zavo_lib";
}  // namespace

namespace {

// An action's outcome: the engine's events tell of a success, so only the error counts.
Result<void> outcome(const Result<EngineStatus>& r) { return r ? Result<void>{} : fail(r.error()); }
Result<void> outcome(const Result<LibraryItem>& r) { return r ? Result<void>{} : fail(r.error()); }

}  // namespace

// Each case but Quit leaves its answer in result, so they share the reporting at the end; Quit
// returns before it.
void run_action(EngineVerbs& verbs, const Outlets& outlets, const QuitSteps& quit, Action action) {
  Result<void> result;
  switch (action) {
    case Action::StartCapture: result = outcome(verbs.start_capture()); break;
    case Action::ToggleCapture: {
      // A start still under way (its dialog may be up) is stopped, as a
      // running capture is.
      const EngineStatus now = verbs.status();
      // Both flags come from one status answer: capturing false with starting true still picks the
      // stop.
      result = outcome(now.capturing || now.starting ? verbs.stop_capture() : verbs.start_capture());
      break;
    }
    case Action::SaveClip: result = outcome(verbs.save_clip(std::nullopt, {})); break;
    case Action::ToggleRecording:
      result = verbs.status().recording ? outcome(verbs.stop_recording()) : outcome(verbs.start_recording());
      break;
    case Action::Quit:
      // The order is flag, stop, clear, exit, so the exit is asked for only once the stop has
      // returned. An empty step is skipped.
      if (quit.set_quitting) quit.set_quitting();
      if (const EngineStatus now = verbs.status(); now.capturing || now.starting)
        (void)verbs.stop_capture();  // an exit goes ahead whatever the stop says
      if (quit.clear_capturing) quit.clear_capturing();
      if (quit.exit) quit.exit(0);
      return;
  }
  if (result) return;  // the engine's own events tell the tray, the notifications and the page
  const std::string text = result.error().fmt();
  outlets.write_log(LogLevel::Warn, kActionsTarget, fmt::format("{} failed: {}", action_name(action), text));
  // Calling an empty std::function throws, so an outlet that was not set is passed over.
  if (outlets.notify) outlets.notify("Zavo", text);
  if (outlets.warn_page) outlets.warn_page(text);
}

std::string tools_log_text(const Tools& tools) {
  // Dumping the path as JSON quotes it and escapes quotes inside it, so odd characters cannot blur
  // where the path ends in the log line.
  const std::string path = tools.ffmpeg ? nlohmann::json(tools.ffmpeg->string()).dump() : std::string("none");
  return fmt::format("ffmpeg: {} ({}), {} encoders", path, tools.version.value_or("not found"), tools.encoders.size());
}

void launch_task(EngineVerbs& verbs, UserActions& actions, const Outlets& outlets, bool start_capture_on_launch) {
  const Tools tools = verbs.tools();
  outlets.write_log(LogLevel::Info, kLibTarget, tools_log_text(tools));
  if (!start_capture_on_launch) return;
  if (tools.ffmpeg) {
    // Spawned rather than run here: a failed start is then reported by run_action, as for any
    // other action, and this task does not wait for it.
    actions.spawn(Action::StartCapture);
    return;
  }
  if (outlets.notify) outlets.notify("Zavo", "Capture did not start: FFmpeg is needed. Open Zavo to install it.");
  if (outlets.post && outlets.show_main_window) outlets.post(outlets.show_main_window);
}

// What the threads share: never the runner itself.
struct ActionRunner::Shared {
  std::shared_ptr<EngineVerbs> verbs;
  Outlets outlets;
  QuitSteps quit;
};

ActionRunner::ActionRunner(std::shared_ptr<EngineVerbs> verbs, Outlets outlets, QuitSteps quit)
    : shared_(std::make_shared<Shared>(Shared{std::move(verbs), std::move(outlets), std::move(quit)})) {}

ActionRunner::~ActionRunner() { join_all(); }

void ActionRunner::start_thread(std::function<void(const std::shared_ptr<Shared>&)> body) {
  // The thread gets its own reference to shared_, which the body receives as an argument.
  threads_.start([shared = shared_, body = std::move(body)] { body(shared); });
}

void ActionRunner::spawn(Action action) {
  start_thread([action](const std::shared_ptr<Shared>& s) { run_action(*s->verbs, s->outlets, s->quit, action); });
}

void ActionRunner::run(Action action) { run_action(*shared_->verbs, shared_->outlets, shared_->quit, action); }

void ActionRunner::start_launch_task(bool start_capture_on_launch) {
  // Here the runner itself is captured, because launch_task needs its spawn. The join in the
  // destructor keeps it valid, but a thread can be added while the owner is already waiting in
  // join_all.
  start_thread([this, start_capture_on_launch](const std::shared_ptr<Shared>& s) {
    launch_task(*s->verbs, *this, s->outlets, start_capture_on_launch);
  });
}

void ActionRunner::join_all() { threads_.join_all(); }

}  // namespace zavo::desktop
