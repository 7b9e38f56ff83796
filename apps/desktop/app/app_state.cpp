#include "apps/desktop/app/app_state.hpp"

#include "core/base/log.hpp"

namespace zavo::app {

void notify(App& app, std::string_view title, std::string_view body) {
  if (auto shown = app.shell.notify(title, body); !shown)
    log::warn("zavo_lib", "notification failed: {}", shown.error().fmt());
}

}  // namespace zavo::app
