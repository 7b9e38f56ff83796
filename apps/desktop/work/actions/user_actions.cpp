#include "apps/desktop/work/actions/user_actions.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace zavo::desktop {

namespace {
constexpr std::string_view kActionsTarget = "zavo_lib::actions";
constexpr std::string_view kLibTarget = "zavo_lib";
}  // namespace

void run_action(ActionEngine& engine, const Outlets& outlets, const QuitHooks& quit, Action action) {
  Result<void> result;
  switch (action) {
    case Action::StartCapture: result = engine.start_capture(); break;
    case Action::ToggleCapture:
      result = engine.status().capturing ? engine.stop_capture() : engine.start_capture();
      break;
    case Action::SaveClip: result = engine.save_clip(); break;
    case Action::ToggleRecording:
      result = engine.status().recording ? engine.stop_recording() : engine.start_recording();
      break;
    case Action::Quit:
      if (quit.set_quitting) quit.set_quitting();
      if (engine.status().capturing) (void)engine.stop_capture();  // an exit goes ahead whatever the stop says
      if (quit.clear_capturing) quit.clear_capturing();
      if (quit.exit) quit.exit(0);
      return;
  }
  if (result) return;  // the engine's own events tell the tray, the notifications and the page
  const std::string text = result.error().fmt();
  outlets.write_log(LogLevel::Warn, kActionsTarget, fmt::format("{} failed: {}", action_name(action), text));
  if (outlets.notify) outlets.notify("Zavo", text);
  if (outlets.warn_page) outlets.warn_page(text);
}

std::string tools_log_text(const ActionEngine::ToolsSummary& tools) {
  const std::string path = tools.ffmpeg ? nlohmann::json(tools.ffmpeg->string()).dump() : std::string("none");
  return fmt::format("ffmpeg: {} ({}), {} encoders", path, tools.version.value_or("not found"), tools.encoders);
}

void launch_task(ActionEngine& engine, UserActions& actions, const Outlets& outlets, bool start_capture_on_launch) {
  const auto tools = engine.tools();
  outlets.write_log(LogLevel::Info, kLibTarget, tools_log_text(tools));
  if (!start_capture_on_launch) return;
  if (tools.ffmpeg) {
    actions.spawn(Action::StartCapture);
    return;
  }
  if (outlets.notify) outlets.notify("Zavo", "Capture did not start: FFmpeg is needed. Open Zavo to install it.");
  if (outlets.post && outlets.show_main_window) outlets.post(outlets.show_main_window);
}

// What the threads share: never the runner itself.
struct ActionRunner::Shared {
  std::shared_ptr<ActionEngine> engine;
  Outlets outlets;
  QuitHooks quit;
};

ActionRunner::ActionRunner(std::shared_ptr<ActionEngine> engine, Outlets outlets, QuitHooks quit)
    : shared_(std::make_shared<Shared>(Shared{std::move(engine), std::move(outlets), std::move(quit)})) {}

ActionRunner::~ActionRunner() { join_all(); }

void ActionRunner::reap_finished() {
  // Called with the mutex held; joins threads whose body has returned.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void ActionRunner::start_thread(std::function<void(const std::shared_ptr<Shared>&)> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(mutex_);
  reap_finished();
  workers_.push_back({std::thread([shared = shared_, done, body = std::move(body)] {
                        body(shared);
                        done->store(true);
                      }),
                      done});
}

void ActionRunner::spawn(Action action) {
  start_thread([action](const std::shared_ptr<Shared>& s) { run_action(*s->engine, s->outlets, s->quit, action); });
}

void ActionRunner::run(Action action) { run_action(*shared_->engine, shared_->outlets, shared_->quit, action); }

void ActionRunner::start_launch_task(bool start_capture_on_launch) {
  start_thread([this, start_capture_on_launch](const std::shared_ptr<Shared>& s) {
    launch_task(*s->engine, *this, s->outlets, start_capture_on_launch);
  });
}

void ActionRunner::join_all() {
  while (true) {
    std::vector<Worker> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(workers_);
    }
    if (taken.empty()) return;
    for (auto& w : taken) {
      if (!w.thread.joinable()) continue;
      if (w.thread.get_id() == std::this_thread::get_id())
        w.thread.detach();  // only when misused from an action thread: it is ending anyway
      else
        w.thread.join();
    }
  }
}

}  // namespace zavo::desktop
