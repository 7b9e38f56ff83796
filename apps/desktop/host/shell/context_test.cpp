/*
 * Pins the values of the application context and the exact texts derived from it. The expected
 * values are written out as literals, so an intended change to the window, the policy or the
 * command list has to be made here as well. The version test also reads the page's manifests from
 * the source tree, so it needs that tree present when it runs.
 */
#include "apps/desktop/host/shell/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "tests/support/temp_dir.hpp"

namespace zavo::shell {
namespace {

// The build's project version is the program's: the version the page is told
// and the update check sends, and the page's own manifest (and its lock) say
// the same.
TEST(Context, OneVersionEverywhere) {
  EXPECT_EQ(build_app_context().identity.version, ZAVO_PROJECT_VERSION);
  const std::filesystem::path web = std::filesystem::path(ZAVO_SOURCE_DIR) / "apps/desktop/web";
  for (const char* manifest : {"package.json", "package-lock.json"}) {
    // With exceptions turned off, text that does not parse gives a discarded value instead of a
    // throw. That value is not an object, so the assertion below stops the test before value() is
    // called on it.
    const auto json = nlohmann::json::parse(test::read_file(web / manifest), nullptr, false);
    ASSERT_TRUE(json.is_object()) << manifest;
    EXPECT_EQ(json.value("version", ""), ZAVO_PROJECT_VERSION) << manifest;
  }
  // The lock file states the version twice, at the top level and in the root package's entry under
  // "packages"; the loop above reads only the first.
  const auto lock = nlohmann::json::parse(test::read_file(web / "package-lock.json"), nullptr, false);
  EXPECT_EQ(lock["packages"][""].value("version", ""), ZAVO_PROJECT_VERSION);
}

TEST(Context, IdentityAndTheMainWindowEntry) {
  const AppContext c = build_app_context();
  EXPECT_EQ(c.identity.product_name, "Zavo");
  // A literal, while the test above compares with the build's version, so raising the project
  // version means editing this line too.
  EXPECT_EQ(c.identity.version, "0.3.7");
  EXPECT_EQ(c.identity.identifier, "io.zavo.app");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig* w = c.window("main");
  // Fatal, because the lines below read through the pointer.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(c.window("other"), nullptr);
  EXPECT_FALSE(w->create);
  EXPECT_EQ(w->url, "index.html");
  EXPECT_EQ(w->title, "Zavo");
  EXPECT_EQ(w->width, 1180);
  EXPECT_EQ(w->height, 820);
  EXPECT_EQ(w->min_width, 920);
  EXPECT_EQ(w->min_height, 650);
  EXPECT_FALSE(w->decorations);
  EXPECT_FALSE(w->center);
  // The context code sets none of these four, so this holds the defaults of WindowConfig in place;
  // the same goes for the five flags expected false together below.
  EXPECT_TRUE(w->resizable && w->maximizable && w->minimizable && w->closable);
  EXPECT_TRUE(w->visible && w->focus && w->shadow && w->drag_drop_enabled);
  EXPECT_FALSE(w->fullscreen || w->maximized || w->transparent || w->always_on_top || w->skip_taskbar);
  EXPECT_FALSE(w->zoom_hotkeys_enabled);
  EXPECT_EQ(w->background_color, (Rgb{14, 16, 21}));
  // The entry's url has no leading "/" but the table's keys do, so it is added for the lookup.
  // This fails if the window's page is not among the embedded files.
  EXPECT_NE(find_page_file(c.page_files, "/" + w->url), nullptr);
}

TEST(Context, ThePolicyTextNamesOurOwnOriginsInItsElevenDirectives) {
  // Compares the whole text, so the order of the directives and their separators count too. The
  // second call uses another port and the development form, where only connect-src gains a
  // different source.
  EXPECT_EQ(content_security_policy(41234),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src http://127.0.0.1:41234 data: https://cdn.discordapp.com; media-src http://127.0.0.1:41234; "
            "connect-src 'none'; font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; "
            "frame-src 'none'");
  EXPECT_EQ(content_security_policy(8, true),
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
            "img-src http://127.0.0.1:8 data: https://cdn.discordapp.com; media-src http://127.0.0.1:8; "
            "connect-src ws://localhost:1420; font-src 'self'; object-src 'none'; base-uri 'none'; "
            "form-action 'none'; frame-src 'none'");
}

TEST(Context, TheCapabilityGrantsOnlyTheShellCommandsThePageUses) {
  struct Case {
    const char* command;
    bool allowed;
  };
  // The granted rows name sixteen different commands. Together with the size check after the loop,
  // this proves the list holds nothing else: a command added to it fails the count even without a
  // row here. The rows with a trailing space and a capital letter show that near matches are
  // refused.
  const Case cases[] = {
      {"plugin:app|version", true},
      {"plugin:window|close", true},
      {"plugin:window|minimize", true},
      {"plugin:window|start_dragging", true},
      {"plugin:window|toggle_maximize", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|is_maximized", true},
      {"plugin:window|is_minimized", true},
      {"plugin:window|is_visible", true},
      {"plugin:dialog|open", true},
      {"plugin:dialog|save", true},
      {"plugin:process|restart", true},
      {"plugin:updater|check", true},
      {"plugin:updater|download", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:updater|install", true},
      // Refused: showing, hiding, unmaximising, setters, web views, notifications, shortcuts, logging, exit.
      {"plugin:window|show", false},
      {"plugin:window|hide", false},
      {"plugin:window|unmaximize", false},
      {"plugin:window|maximize", false},
      {"plugin:window|set_size", false},
      {"plugin:window|set_title", false},
      {"plugin:window|set_always_on_top", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:notification|notify", false},
      {"plugin:global-shortcut|register", false},
      {"plugin:log|log", false},
      {"plugin:process|exit", false},
      {"plugin:app|name", false},
      {"plugin:dialog|message", false},
      {"plugin:window|close ", false},
      {"plugin:Window|close", false},
      {"get_status", false},  // program commands are outside the capability
  };
  for (const auto& c : cases) EXPECT_EQ(shell_command_allowed(c.command), c.allowed) << c.command;
  EXPECT_EQ(allowed_shell_commands().size(), 16u);
}

TEST(Context, TheUpdateUrlCarriesTargetArchAndVersionAsSegments) {
  const std::string endpoint = "https://updates.example/v1/app/update/{{target}}/{{arch}}/{{current_version}}";
  EXPECT_EQ(update_url(endpoint, "linux", "x86_64", "0.3.7"), "https://updates.example/v1/app/update/linux/x86_64/0.3.7");
  // A slash or a space inside a value must not change the shape of the path: "a/b" stays one
  // segment as "a%2Fb", and "1 2" becomes "1%202".
  EXPECT_EQ(update_url(endpoint, "a/b", "x", "1 2"), "https://updates.example/v1/app/update/a%2Fb/x/1%202");
  EXPECT_EQ(update_target(), "linux");
  // Joins the two stages, which proves that the placeholders update_endpoint writes are spelled as
  // update_url looks for them.
  EXPECT_EQ(update_url(update_endpoint("updates.example"), "linux", "x86_64", "0.3.7"),
            "https://updates.example/v1/app/update/linux/x86_64/0.3.7");
  EXPECT_EQ(update_endpoint(""), "");
}

}  // namespace
}  // namespace zavo::shell
