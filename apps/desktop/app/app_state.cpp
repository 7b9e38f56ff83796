/*
 * Passes a notification on to the shell; callers never learn whether it failed.
 */
#include "apps/desktop/app/app_state.hpp"

namespace zavo::app {

void notify(App& app, std::string_view title, std::string_view body) { (void)app.shell.notify(title, body); }

}  // namespace zavo::app
