/*
 * Forwards each verb to a shared Engine, adding no lock, state or error handling of its own, so a
 * caller gets just what the engine answers. The factory returns the adapter as the interface,
 * which keeps the concrete type private to this translation unit.
 */
#include "apps/desktop/work/actions/engine_verbs.hpp"

#include <utility>

namespace zavo::desktop {

namespace {

struct OverEngine final : EngineVerbs {
  explicit OverEngine(std::shared_ptr<Engine> e) : engine(std::move(e)) {}
  EngineStatus status() override { return engine->status(); }
  Result<EngineStatus> start_capture() override { return engine->start_capture(); }
  Result<EngineStatus> stop_capture() override { return engine->stop_capture(); }
  Result<LibraryItem> save_clip(std::optional<std::uint32_t> seconds, std::vector<std::string> displays) override {
    return engine->save_clip(seconds, std::move(displays));
  }
  Result<EngineStatus> start_recording() override { return engine->start_recording(); }
  Result<LibraryItem> stop_recording() override { return engine->stop_recording(); }
  Tools tools() override { return engine->tools(); }

  // Shared ownership: the engine lives at least as long as the verbs do.
  std::shared_ptr<Engine> engine;
};

}  // namespace

std::shared_ptr<EngineVerbs> engine_verbs(std::shared_ptr<Engine> engine) {
  return std::make_shared<OverEngine>(std::move(engine));
}

}  // namespace zavo::desktop
