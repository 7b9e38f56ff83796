// The real `zavo` program's sharing views, driven through WebKitWebDriver under
// the test display. An S3 target added in the Settings editor is stored in
// "settings.json" without its secret. With the loopback clip-server and S3
// doubles and a private keyring: the Zavo server address changed to the
// double in its dialog and "Create account" store a key and show "Connected as
// {username}"; a saved clip uploaded from the Library's detail pane reaches the
// double byte for byte, its link shows under "Shared links", and "Remove from
// Zavo" makes the double delete it and "library.json" lose the record; an S3
// target's upload reaches the bucket double byte for byte. A build without a
// default clip-server address sends nothing anywhere at start (every request
// that is not for loopback goes to a journal standing in as the proxy), and a
// server added in the Settings view's address dialog is the only one asked.
// With "Upload new clips to Zavo automatically" on, a clip saved by the
// hotkey while the program is in the tray (no window, no page) reaches the
// clip-server double once, and with the page open once too, which shows the
// link, and a page loaded while that upload waits for the server follows it (its
// card's link waits and copies the link; nothing is sent twice); with it off nothing is sent,
// also when the switch was turned on but the desktop settings could not store it; without a stored key nothing is sent and
// one desktop notification says so for two clips (a notification double on
// the keyring's bus sees them). Screenshots go to the build's "test-results".
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings/settings_file.hpp"
#include "tests/support/desktop/program_session.hpp"
#include "tests/support/program_home.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/webdriver.hpp"

#if __has_include("tests/support/keyring_session.hpp")
#define ZAVO_SHARING_DOUBLES 1
#include "core/platform/credential_store.hpp"
#include "core/settings/app_settings.hpp"
#include "core/upload/secrets.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/keyring_session.hpp"
#include "tests/support/notification_double.hpp"
#endif

namespace zavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::WebDriverSession;

template <class F>
bool wait_until(F done) {
  return test::wait_until(done, 60s, 100ms);
}

// Sets a text field the way typing does, so the page's own change handlers run.
constexpr const char* kSetField = R"(
  const [selector, value] = arguments;
  const field = document.querySelector(selector);
  if (!field) return false;
  const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
  field.dispatchEvent(new Event('input', { bubbles: true }));
  return true;)";

struct SharingDesktop : ::testing::Test {
  test::ProgramHome home;
#ifdef ZAVO_SHARING_DOUBLES
  std::unique_ptr<test::KeyringSession> keyring;  // on the program's session bus: it goes after the program
#endif
  test::ProgramSession program{home};

  void SetUp() override {
    if (auto why = WebDriverSession::missing()) GTEST_SKIP() << *why;
  }

  void start(std::vector<std::pair<std::string, std::string>> extra = {}) {
    ASSERT_NO_FATAL_FAILURE(program.start({.way = test::ProgramStart::Way::Driven, .env = std::move(extra)}));
  }

  // A command the native side does not offer yet answers "{name} is not available yet.".
  bool missing(const std::string& command, const json& args) {
    const json answer = program.invoke(command, args);
    return answer.contains("failed") && answer["failed"].is_object() && answer["failed"].value("code", "") == "unsupported";
  }
  bool set_field(const std::string& selector, const std::string& value) {
    return wait_until([&] {
      auto set = program.page().act(kSetField, json::array({selector, value}));
      return set && *set == true;
    });
  }
  bool click_xpath(const std::string& path) { return program.click(path); }
  bool click_button(const std::string& label) {
    return click_xpath("//button[normalize-space(.)='" + label + "' or @aria-label='" + label + "']");
  }
  bool shows(const std::string& text) {
    return wait_until([&] { return program.page_text().find(text) != std::string::npos; });
  }
  bool open_view(const std::string& title, const std::string& ready) {
    return click_xpath("//button[@title='" + title + "']") && wait_until([&] { return program.page().find_xpath(ready).has_value(); });
  }
  bool open_settings() { return open_view("Settings (Ctrl+3)", "//section[@aria-labelledby='s-targets']"); }
  json read_json(const fs::path& file) const {
    if (!fs::exists(file)) return json::object();
    try {
      return json::parse(test::read_file(file));
    } catch (...) {
      return json::object();
    }
  }
  json stored_settings() const { return read_json(home.config() / "settings.json"); }
  json library_index() const { return read_json(home.library() / "library.json"); }

  // Adds an S3 target through the Settings editor: Save stores the settings, then the secret.
  void add_bucket(const std::string& endpoint, const std::string& public_url, const std::string& secret) {
    ASSERT_TRUE(click_button("S3 bucket")) << program.page_text();
    ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//h2[normalize-space(.)='Add S3 bucket']").has_value(); }));
    const json fields = program.js(R"(
      const out = {};
      for (const label of document.querySelectorAll('[role=dialog] label.form-field')) {
        const input = label.querySelector('input');
        if (input) out[label.querySelector('span').textContent] = '#' + (input.id || (input.id = 'f' + Math.random().toString(36).slice(2)));
      }
      return out;)");
    ASSERT_TRUE(fields.contains("Endpoint")) << fields.dump();
    ASSERT_TRUE(set_field(fields["Name"], "Test bucket"));
    ASSERT_TRUE(set_field(fields["Endpoint"], endpoint));
    ASSERT_TRUE(set_field(fields["Bucket"], "clips-bucket"));
    ASSERT_TRUE(set_field(fields["Public base URL"], public_url));
    ASSERT_TRUE(set_field(fields["Access key ID"], "AKIDTEST"));
    ASSERT_TRUE(set_field(fields["Secret access key"], secret));
    ASSERT_TRUE(click_xpath("//button[@role='switch' and @aria-label='Path-style URLs']"));
    program.screenshot("program-target-editor.png");
    ASSERT_TRUE(click_xpath("//button[normalize-space(.)='Save target']")) << program.page_text();
  }

  // The S3 target of the settings file, and that no stored text holds the secret.
  json stored_bucket(const std::string& secret) {
    json bucket;
    EXPECT_TRUE(wait_until([&] {
      for (const auto& t : stored_settings().value("targets", json::array()))
        if (t.value("kind", "") == "s3") bucket = t;
      return bucket.is_object();
    })) << stored_settings().dump();
    EXPECT_EQ(bucket.value("label", ""), "Test bucket");
    EXPECT_EQ(bucket.value("bucket", ""), "clips-bucket");
    EXPECT_EQ(bucket.value("pathStyle", false), true);
    EXPECT_EQ(test::read_file(home.config() / "settings.json").find(secret), std::string::npos) << "the secret is in settings.json";
    return bucket;
  }

  // A clip of the test display, saved by the program.
  json save_clip() {
    EXPECT_TRUE(program.invoke("start_capture").contains("ok")) << home.log();
    json saved;
    EXPECT_TRUE(test::wait_until(
        [&] {
          saved = program.invoke("save_clip", {{"seconds", 2}, {"displays", nullptr}});
          return saved.contains("ok");
        },
        60s, 500ms))
        << saved.dump() << home.log();
    program.invoke("stop_capture");
    // The Capture view greets the new clip with its modal "Clip saved" dialog; Done closes it.
    const std::string done = "//div[@role='dialog']//button[normalize-space(.)='Done']";
    if (test::wait_until([&] { return program.page().find_xpath(done).has_value(); }, 10s, 100ms)) {
      EXPECT_TRUE(click_xpath(done)) << program.page_text();
    }
    EXPECT_TRUE(wait_until([&] { return !program.page().find_xpath("//div[@role='dialog']").has_value(); })) << program.page_text();
    return saved.value("ok", json::object());
  }
};

// The editor's save order holds with or without the credential store: the
// target is in the settings first, and its secret never is.
TEST_F(SharingDesktop, AnS3TargetAddedInTheEditorKeepsItsSecretOutOfTheSettingsFile) {
  home.write_capture_settings(2, 30);
#ifdef ZAVO_SHARING_DOUBLES
  // The secret goes to a private keyring, never to the user's.
  std::string why;
  keyring = test::KeyringSession::start(&why);
  if (!keyring) GTEST_SKIP() << "needs a private keyring: " << why;
  start({{"DBUS_SESSION_BUS_ADDRESS", keyring->address()}});
#else
  start();
#endif
  ASSERT_TRUE(open_settings()) << program.page_text();
  const std::string secret = "s3cret-Value-9f8e7d6c5b4a";
  add_bucket("http://127.0.0.1:9/", "http://127.0.0.1:9/public", secret);
  const json bucket = stored_bucket(secret);
  ASSERT_FALSE(missing("target_has_secret", {{"targetId", bucket.value("id", "")}})) << "target_has_secret is unsupported";
  ASSERT_TRUE(wait_until([&] { return !program.page().find_xpath("//div[@role='dialog']").has_value(); })) << program.page_text();
  ASSERT_TRUE(shows("Key stored")) << program.page_text();
  program.screenshot("program-targets.png");
}

#ifdef ZAVO_SHARING_DOUBLES

const std::string kKey = "zavo_" + std::string(40, 'k');

struct SharingWithDoubles : SharingDesktop {
  test::DownloadDouble server;

  void SetUp() override {
    SharingDesktop::SetUp();
    if (IsSkipped()) return;
    std::string why;
    keyring = test::KeyringSession::start(&why);
    if (!keyring) GTEST_SKIP() << "needs a private keyring: " << why;
  }
  // With `server`, the settings hold a clip-server target at that address before the program
  // starts, so a build with a default address adds none of its own and nothing leaves loopback.
  void start_with_keyring(const std::optional<std::string>& server = std::nullopt,
                          std::vector<std::pair<std::string, std::string>> extra = {}) {
    Settings settings = test::capture_settings(home.library(), 2, 30);
    if (server) settings.targets.push_back(TargetConfig{TargetConfig::Zavo{"zavo", "Zavo", *server}});
    auto saved = save_settings(home.config(), settings);
    ASSERT_TRUE(saved) << saved.error().fmt();
    extra.emplace_back("DBUS_SESSION_BUS_ADDRESS", keyring->address());
    start(std::move(extra));
  }
  std::string server_address() const {
    std::string address = server.url("/");
    while (!address.empty() && address.back() == '/') address.pop_back();
    return address;
  }
  bool requested(const std::string& method_and_path) const {
    for (const auto& r : server.requests())
      if (r.method + " " + r.path == method_and_path) return true;
    return false;
  }
};

TEST_F(SharingWithDoubles, TheServerAddressChangedToTheDoubleAndCreateAccountStoreAKey) {
  server.clip_server(kKey);
  server.answer("POST /v1/auth/register", {.status = 200, .body = R"({"api_key":")" + kKey + R"("})"});
  server.answer("GET /v1/me", {.status = 200, .body = R"({"data":{"username":"ana","clip_count":0,"storage_bytes":0}})"});
  start_with_keyring("http://127.0.0.1:9");  // nobody listens there
  ASSERT_TRUE(open_settings()) << program.page_text();
  ASSERT_FALSE(missing("zavo_status", {{"targetId", "zavo"}})) << "zavo_status is unsupported";

  const std::string address = server_address();
  ASSERT_TRUE(click_button("Change server")) << program.page_text();
  ASSERT_TRUE(set_field("[role=dialog] input[type=text]", address + "//"));
  ASSERT_TRUE(click_xpath("//div[@role='dialog']//button[normalize-space(.)='Save']"));
  ASSERT_TRUE(wait_until([&] {
    for (const auto& t : stored_settings().value("targets", json::array()))
      if (t.value("kind", "") == "hushReels" && t.value("baseUrl", "") == address) return true;
    return false;
  })) << stored_settings().dump();

  ASSERT_TRUE(click_button("Create account")) << program.page_text();
  ASSERT_TRUE(set_field("[role=dialog] input[autocomplete=username]", "ana"));
  ASSERT_TRUE(set_field("[role=dialog] input[type=email]", "ana@example.com"));
  ASSERT_TRUE(click_xpath("//div[@role='dialog']//button[normalize-space(.)='Create account']"));
  ASSERT_TRUE(shows("Connected as ana")) << program.page_text() << home.log();
  EXPECT_TRUE(requested("POST /v1/auth/register"));
  EXPECT_EQ(program.invoke("target_has_secret", {{"targetId", "zavo"}}), json({{"ok", true}}));
  EXPECT_EQ(test::read_file(home.config() / "settings.json").find(kKey), std::string::npos);
  program.screenshot("program-zavo-signed-in.png");
}

TEST_F(SharingWithDoubles, AClipUploadedFromTheDetailPaneReachesTheServerAndIsRemovedFromIt) {
  server.clip_server(kKey);
  server.answer("GET /v1/me", {.status = 200, .body = R"({"data":{"username":"ana","clip_count":1,"storage_bytes":0}})"});
  server.answer("POST /v1/clips/upload-url",
                {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + server.url("/storage/c1") + R"("}})"});
  server.answer("PUT /storage/c1", {.status = 200});
  const std::string link = server.url("/c/c1");
  server.answer("POST /v1/clips/c1/complete", {.status = 200, .body = R"({"data":{"share_url":")" + link + R"("}})"});
  server.answer("GET /v1/clips/c1", {.status = 200, .body = R"({"data":{"status":"READY"}})"});
  server.answer("DELETE /v1/clips/c1", {.status = 204});
  start_with_keyring(server_address());
  ASSERT_FALSE(missing("target_set_secret", {{"targetId", "zavo"}, {"secret", kKey}})) << "target_set_secret is unsupported";
  ASSERT_FALSE(missing("upload", {{"id", ""}, {"targetId", "zavo"}})) << "upload is unsupported";
  ASSERT_TRUE(program.invoke("target_set_secret", {{"targetId", "zavo"}, {"secret", kKey}}).contains("ok"));
  const json item = save_clip();
  const std::string id = item.value("id", "");
  ASSERT_FALSE(id.empty()) << item.dump();

  ASSERT_TRUE(open_view("Library (Ctrl+2)", "//h1[normalize-space(.)='Library']")) << program.page_text();
  // The detail pane opens on the clip's card; its Upload button opens the upload dialog.
  ASSERT_TRUE(click_xpath("//button[contains(@class,'item-open')]")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//button[normalize-space(.)='Upload']").has_value(); }))
      << "the Library's detail pane offers no Upload button\n" << program.page_text();
  ASSERT_TRUE(click_button("Upload"));
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//div[@role='dialog']//h2[normalize-space(.)='Upload']").has_value(); }));
  ASSERT_TRUE(click_xpath("//div[@role='dialog']//button[normalize-space(.)='Upload']")) << program.page_text();
  ASSERT_TRUE(shows("Uploaded to Zavo.")) << program.page_text() << home.log();
  program.screenshot("program-upload-done.png");

  std::string put;
  for (const auto& r : server.requests())
    if (r.method == "PUT" && r.path == "/storage/c1") put = r.body;
  EXPECT_EQ(put, test::read_file(item.value("path", ""))) << "the stored body is the clip byte for byte";

  ASSERT_TRUE(click_button("Done"));
  ASSERT_TRUE(shows("Shared links")) << program.page_text();
  ASSERT_TRUE(shows(link)) << program.page_text();
  ASSERT_TRUE(click_button("Remove from Zavo")) << program.page_text();
  ASSERT_TRUE(click_xpath("//div[@role='dialog']//button[normalize-space(.)='Remove']"));
  ASSERT_TRUE(wait_until([&] { return requested("DELETE /v1/clips/c1"); })) << home.log();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& entry : library_index().value("items", json::array()))
      if (entry.value("id", "") == id) return entry.value("uploads", json::array()).empty();
    return false;
  })) << library_index().dump();
}

TEST_F(SharingWithDoubles, AnS3TargetFromTheEditorUploadsToTheBucketDouble) {
  server.s3({.bucket = "clips-bucket", .access_key = "AKIDTEST", .secret_key = "s3cret-Value-9f8e7d6c5b4a",
             .region = "auto"});
  start_with_keyring();
  ASSERT_TRUE(open_settings()) << program.page_text();
  ASSERT_FALSE(missing("target_has_secret", {{"targetId", "none"}})) << "target_has_secret is unsupported";
  const std::string secret = "s3cret-Value-9f8e7d6c5b4a";
  add_bucket(server.url("/"), server.url("/public"), secret);
  ASSERT_TRUE(shows("Key stored")) << program.page_text();
  const json bucket = stored_bucket(secret);

  const json item = save_clip();
  const json meta = {{"title", "Bucket clip"}, {"description", nullptr}, {"gameSlug", nullptr}, {"tags", json::array()}, {"visibility", "unlisted"}};
  const json outcome = program.invoke("upload", {{"id", item.value("id", "")}, {"targetId", bucket.value("id", "")}, {"meta", meta}});
  ASSERT_TRUE(outcome.contains("ok")) << outcome.dump() << home.log();
  std::string put;
  for (const auto& r : server.requests())
    if (r.method == "PUT") put = r.body;
  EXPECT_EQ(put, test::read_file(item.value("path", ""))) << "the bucket got the clip byte for byte";
}

// The desktop settings with the automatic upload of new clips on or off.
void write_auto_upload(const test::ProgramHome& home, bool on) {
  AppSettings settings = AppSettings::defaults();
  settings.ui = {{"zavoAutoUpload", on ? "1" : "0"}, {"zavoDefaultAdded", "1"}};
  auto saved = save_app_settings(settings, home.config() / "app-settings.json");
  ASSERT_TRUE(saved) << saved.error().fmt();
}

// The answers of the clip server for one uploaded clip "c1"; its link comes once it is processed.
void script_clip_upload(test::DownloadDouble& server) {
  server.answer("POST /v1/clips/upload-url",
                {.status = 200, .body = R"({"data":{"clip_id":"c1","upload_url":")" + server.url("/storage/c1") + R"("}})"});
  server.answer("PUT /storage/c1", {.status = 200});
  server.answer("POST /v1/clips/c1/complete", {.status = 200, .body = R"({"data":{}})"});
  server.answer("GET /v1/clips/c1",
                {.status = 200, .body = R"({"data":{"status":"READY","share_url":")" + server.url("/c/c1") + R"("}})"});
}

int count_requests(const test::DownloadDouble& server, const std::string& method_and_path) {
  int n = 0;
  for (const auto& r : server.requests())
    if (r.method + " " + r.path == method_and_path) ++n;
  return n;
}

TEST_F(SharingWithDoubles, WithThePageOpenANewClipIsUploadedOnceAndItsLinkShown) {
  server.clip_server(kKey);
  script_clip_upload(server);
  write_auto_upload(home, true);
  start_with_keyring(server_address());
  ASSERT_FALSE(missing("upload", {{"id", ""}, {"targetId", "zavo"}})) << "upload is unsupported";
  ASSERT_TRUE(program.invoke("target_set_secret", {{"targetId", "zavo"}, {"secret", kKey}}).contains("ok"));
  const json item = save_clip();
  const std::string id = item.value("id", "");
  ASSERT_FALSE(id.empty()) << item.dump();
  ASSERT_TRUE(shows("Uploaded to Zavo: " + server.url("/c/c1"))) << program.page_text() << home.log();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& entry : library_index().value("items", json::array()))
      if (entry.value("id", "") == id) return entry.value("uploads", json::array()).size() == 1;
    return false;
  })) << library_index().dump();
  EXPECT_EQ(count_requests(server, "POST /v1/clips/upload-url"), 1) << home.log();
  EXPECT_EQ(count_requests(server, "PUT /storage/c1"), 1);
}

// A page loaded while the automatic upload of a new clip waits for the server's `complete`
// answer follows that upload: the card's link waits for it and copies its link, nothing goes to
// the server twice, and an upload asked for after it ended goes out again.
TEST_F(SharingWithDoubles, APageLoadedDuringAnAutomaticUploadWaitsForItsLink) {
  if (!test::run_tool("sh", {"-c", "command -v xclip"})) GTEST_SKIP() << "needs xclip (scripts/setup installs it)";
  server.clip_server(kKey);
  script_clip_upload(server);
  const std::string link = server.url("/c/c1");
  server.answer("POST /v1/clips/c1/complete",
                {.status = 200, .body = R"({"data":{"share_url":")" + link + R"("}})", .hold = true});
  write_auto_upload(home, true);
  start_with_keyring(server_address());
  ASSERT_TRUE(program.invoke("target_set_secret", {{"targetId", "zavo"}, {"secret", kKey}}).contains("ok"));
  const json item = save_clip();
  const std::string id = item.value("id", "");
  ASSERT_FALSE(id.empty()) << item.dump();
  ASSERT_TRUE(wait_until([&] { return count_requests(server, "POST /v1/clips/c1/complete") == 1; })) << home.log();

  // The page loads anew while the server holds its answer.
  const std::string ready = "pending UI action taken";
  const int pages = home.count_in_log(ready);
  program.js("setTimeout(() => location.reload(), 0); return true;");
  ASSERT_TRUE(wait_until([&] { return home.count_in_log(ready) == pages + 1; })) << home.log();
  ASSERT_TRUE(open_view("Library (Ctrl+2)", "//h1[normalize-space(.)='Library']")) << program.page_text();
  ASSERT_TRUE(click_xpath("//div[contains(@class,'item-card')]//button[contains(@aria-label,'at a smaller size')]"))
      << program.page_text();
  ASSERT_TRUE(click_xpath("//div[@role='menu']//button[contains(@class,'copy-menu-zavo')]")) << program.page_text();
  ASSERT_TRUE(shows("Still uploading — the link is copied when it is done")) << program.page_text() << home.log();
  EXPECT_TRUE(wait_until([&] { return !program.page().find_xpath("//div[@role='menu']").has_value(); }));
  program.screenshot("program-upload-still-running.png");

  server.release();
  ASSERT_TRUE(shows("Zavo link copied — paste it in Discord to play it there")) << program.page_text() << home.log();
  const auto copied = test::run_tool("xclip", {"-selection", "clipboard", "-o"});
  ASSERT_TRUE(copied) << "the clipboard offers no text";
  EXPECT_EQ(*copied, link);
  const auto records = [&] {
    for (const auto& entry : library_index().value("items", json::array()))
      if (entry.value("id", "") == id) return entry.value("uploads", json::array()).size();
    return std::size_t(0);
  };
  ASSERT_TRUE(wait_until([&] { return records() == 1; })) << library_index().dump();
  EXPECT_EQ(count_requests(server, "POST /v1/clips/upload-url"), 1) << home.log();
  EXPECT_EQ(count_requests(server, "PUT /storage/c1"), 1);

  // Once it has ended, a new upload of the clip goes out and is recorded beside the first.
  const json meta = {{"title", "Again"}, {"description", nullptr}, {"gameSlug", nullptr}, {"tags", json::array()}, {"visibility", "unlisted"}};
  const json again = program.invoke("upload", {{"id", id}, {"targetId", "zavo"}, {"meta", meta}});
  ASSERT_TRUE(again.contains("ok")) << again.dump() << home.log();
  EXPECT_EQ(count_requests(server, "POST /v1/clips/upload-url"), 2);
  EXPECT_TRUE(wait_until([&] { return records() == 2; })) << library_index().dump();
}

// The automatic upload of new clips follows the stored preference only: a switch whose store
// failed (the settings file has a folder in its place) shows its stored position with the
// error, and the clip saved then is not sent; once the store works, the next clip is.
TEST_F(SharingWithDoubles, TheAutomaticUploadSwitchShowsAndUsesOnlyWhatWasStored) {
  server.clip_server(kKey);
  script_clip_upload(server);
  write_auto_upload(home, false);
  start_with_keyring(server_address());
  ASSERT_TRUE(program.invoke("target_set_secret", {{"targetId", "zavo"}, {"secret", kKey}}).contains("ok"));
  ASSERT_TRUE(open_settings()) << program.page_text();
  const std::string toggle = "//button[@role='switch' and @aria-label='Upload new clips to Zavo automatically']";
  const auto checked = [&] {
    return program.js("const b = document.evaluate(arguments[0], document, null, 9, null).singleNodeValue;"
                      "return b ? b.getAttribute('aria-checked') : null;",
                      json::array({toggle}));
  };
  ASSERT_EQ(checked(), "false");

  const fs::path file = home.config() / "app-settings.json";
  fs::remove(file);
  fs::create_directories(file / "in-the-way");
  ASSERT_TRUE(click_xpath(toggle)) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//div[@role='alert']").has_value(); }))
      << program.page_text() << home.log();
  EXPECT_EQ(checked(), "false") << program.page_text();
  program.screenshot("program-auto-upload-not-stored.png");
  const json kept = save_clip();

  fs::remove_all(file);
  ASSERT_TRUE(click_xpath(toggle)) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return read_json(file).value("ui", json::object()).value("zavoAutoUpload", "") == "1"; }))
      << program.page_text() << home.log();
  EXPECT_EQ(checked(), "true");
  const json sent = save_clip();
  const auto records = [&](const json& item) {
    for (const auto& entry : library_index().value("items", json::array()))
      if (entry.value("id", "") == item.value("id", "")) return entry.value("uploads", json::array()).size();
    return std::size_t(0);
  };
  ASSERT_TRUE(wait_until([&] { return records(sent) == 1; })) << library_index().dump() << home.log();
  EXPECT_EQ(records(kept), 0u);
  EXPECT_EQ(count_requests(server, "POST /v1/clips/upload-url"), 1) << home.log();
}

// The program started at login into the tray, so that it has no window and no page, and its
// hotkeys save clips of the test display; the keyring, whose bus also carries a notification
// double, and the clip-server double at the settings' only server target.
struct AutoUploadInTheTray : ::testing::Test {
  test::ProgramHome home;
  std::unique_ptr<test::KeyringSession> keyring;
  std::unique_ptr<test::NotificationDouble> notices;
  test::DownloadDouble server;
  test::ProgramSession program{home};

  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs $DISPLAY (scripts/test starts Xvfb)";
    if (!test::run_tool("sh", {"-c", "command -v xdotool"})) GTEST_SKIP() << "needs xdotool (scripts/setup installs it)";
    std::string why;
    keyring = test::KeyringSession::start(&why);
    if (!keyring) GTEST_SKIP() << "needs a private keyring: " << why;
    notices = test::NotificationDouble::start(keyring->address(), &why);
    ASSERT_TRUE(notices) << why;
    server.clip_server(kKey);
  }
  // Ends the program as the session's end does; every upload it ran has ended with it.
  void quit() { program.stop(); }

  void start(bool auto_upload, bool key_stored) {
    Settings settings = test::capture_settings(home.library(), 1, 10);
    settings.buffer_storage = BufferStorage::Disk;  // the buffered segments can be counted
    std::string address = server.url("/");
    address.pop_back();
    settings.targets.push_back(TargetConfig{TargetConfig::Zavo{"zavo", "Zavo", address}});
    auto saved = save_settings(home.config(), settings);
    ASSERT_TRUE(saved) << saved.error().fmt();
    write_auto_upload(home, auto_upload);
    if (key_stored) {
      // This process's libsecret is on the keyring's bus too.
      auto stored = upload::store_secret(*platform::secret_service_store(), "zavo", kKey);
      ASSERT_TRUE(stored) << stored.error().fmt();
    }
    ASSERT_NO_FATAL_FAILURE(
        program.start({.args = {"--autostart"}, .env = test::private_bus_env(keyring->address())}));
    ASSERT_TRUE(program.wait_for_log("ffmpeg: ")) << program.report();
    ASSERT_EQ(home.count_in_log("window created"), 0) << "the program did not stay in the tray";
  }
  int shown(const std::string& title) const {
    int n = 0;
    for (const auto& s : notices->shown())
      if (s.summary == title) ++n;
    return n;
  }
  // Starts capture by its hotkey and saves `clips` one-second clips by the save hotkey, as a
  // player in a game does; waits for each clip's "Clip saved" notification.
  void save_clips_by_hotkey(int clips) {
    ASSERT_TRUE(test::run_tool("xdotool", {"key", "alt+shift+F8"}));
    ASSERT_TRUE(wait_until([&] { return home.segments() >= 3; })) << home.log();
    for (int i = 1; i <= clips; ++i) {
      ASSERT_TRUE(test::run_tool("xdotool", {"key", "alt+shift+F9"}));
      ASSERT_TRUE(wait_until([&] { return home.clips().size() == std::size_t(i) && shown("Clip saved") == i; }))
          << home.log();
    }
  }
  json library_index() const {
    const fs::path file = home.library() / "library.json";
    if (!fs::exists(file)) return json::object();
    try {
      return json::parse(test::read_file(file));
    } catch (...) {
      return json::object();
    }
  }
  std::size_t recorded_uploads() const {
    std::size_t n = 0;
    for (const auto& entry : library_index().value("items", json::array()))
      n += entry.value("uploads", json::array()).size();
    return n;
  }
  int clip_requests() const {
    int n = 0;
    for (const auto& r : server.requests())
      if (r.path.starts_with("/v1/clips") || r.path.starts_with("/storage/")) ++n;
    return n;
  }
};

TEST_F(AutoUploadInTheTray, AClipSavedByTheHotkeyReachesTheServerOnce) {
  script_clip_upload(server);
  start(true, true);
  save_clips_by_hotkey(1);
  ASSERT_TRUE(wait_until([&] { return recorded_uploads() == 1; })) << library_index().dump() << home.log();
  quit();
  EXPECT_EQ(count_requests(server, "POST /v1/clips/upload-url"), 1) << home.log();
  std::string put;
  for (const auto& r : server.requests())
    if (r.method == "PUT" && r.path == "/storage/c1") put += r.body;
  ASSERT_EQ(home.clips().size(), 1u);
  EXPECT_EQ(put, test::read_file(home.clips()[0])) << "the server got the clip byte for byte, once";
  EXPECT_EQ(count_requests(server, "POST /v1/clips/c1/complete"), 1);
  const json entry = library_index()["items"][0];
  EXPECT_EQ(entry["uploads"][0].value("url", ""), server.url("/c/c1"));
  EXPECT_EQ(shown("Upload to Zavo failed"), 0);
}

TEST_F(AutoUploadInTheTray, WithTheAutomaticUploadOffNothingIsSent) {
  script_clip_upload(server);
  start(false, true);
  save_clips_by_hotkey(2);
  quit();
  EXPECT_EQ(clip_requests(), 0) << home.log();
  EXPECT_EQ(recorded_uploads(), 0u);
}

TEST_F(AutoUploadInTheTray, WithoutAKeyTwoClipsSendNothingAndOneNoticeSaysSo) {
  script_clip_upload(server);
  start(true, false);
  save_clips_by_hotkey(2);
  const std::string missing = "No Zavo key is stored for \"Zavo\". Sign in under Settings → Zavo.";
  // Both clips' uploads have ended: each is logged.
  ASSERT_TRUE(wait_until([&] { return home.count_in_log(" failed: " + missing) == 2; })) << home.log();
  ASSERT_TRUE(notices->wait_for([](const auto& all) {
    for (const auto& s : all)
      if (s.summary == "Not uploaded to Zavo") return true;
    return false;
  }, 60s)) << home.log();
  quit();
  EXPECT_EQ(shown("Not uploaded to Zavo"), 1);
  for (const auto& s : notices->shown())
    if (s.summary == "Not uploaded to Zavo") EXPECT_EQ(s.body, missing);
  EXPECT_EQ(clip_requests(), 0) << home.log();
}

// The program's HTTP client takes the proxy of its environment, so a journal standing in as the
// proxy for everything but loopback sees any request to a server elsewhere. A server added by
// the user at a loopback address is reached directly.
TEST_F(SharingWithDoubles, WithoutADefaultAddressNothingIsSentUntilTheUserAddsAServer) {
  if (!std::string_view(ZAVO_DEFAULT_SERVER_URL).empty())
    GTEST_SKIP() << "this build names a default clip-server address: " << ZAVO_DEFAULT_SERVER_URL;
  test::DownloadDouble elsewhere;
  const std::string proxy = elsewhere.url("");
  server.clip_server(kKey);
  start_with_keyring(std::nullopt, {{"http_proxy", proxy}, {"https_proxy", proxy}, {"HTTPS_PROXY", proxy},
                                    {"all_proxy", proxy}, {"ALL_PROXY", proxy}, {"no_proxy", "127.0.0.1,localhost"},
                                    {"NO_PROXY", "127.0.0.1,localhost"}});
  const auto journal = [&] {
    std::string lines;
    for (const auto& r : elsewhere.requests()) lines += r.method + " " + r.path + "\n";
    return lines;
  };
  ASSERT_TRUE(open_settings()) << program.page_text();
  ASSERT_TRUE(shows("No Zavo server set up.")) << program.page_text() << "\nsent elsewhere:\n" << journal();
  // The page has had both records since the view showed: no default target was added.
  for (const auto& t : stored_settings().value("targets", json::array())) ADD_FAILURE() << "a target was added: " << t.dump();
  EXPECT_EQ(journal(), "");
  program.screenshot("program-zavo-no-server.png");

  ASSERT_TRUE(click_button("Add Zavo server")) << program.page_text();
  ASSERT_TRUE(wait_until([&] { return program.page().find_xpath("//div[@role='dialog']//h2[normalize-space(.)='Zavo server']").has_value(); }));
  EXPECT_FALSE(program.page().find_xpath("//div[@role='dialog']//button[normalize-space(.)='Use default']").has_value());
  ASSERT_TRUE(set_field("[role=dialog] input[type=text]", server_address() + "/"));
  ASSERT_TRUE(click_xpath("//div[@role='dialog']//button[normalize-space(.)='Save']"));
  ASSERT_TRUE(shows("Zavo server added")) << program.page_text();
  ASSERT_TRUE(wait_until([&] {
    for (const auto& t : stored_settings().value("targets", json::array()))
      if (t.value("kind", "") == "hushReels" && t.value("baseUrl", "") == server_address()) return true;
    return false;
  })) << stored_settings().dump();
  // The added server is asked for its health; nothing went anywhere else meanwhile.
  ASSERT_TRUE(wait_until([&] { return requested("GET /v1/health"); })) << home.log();
  ASSERT_TRUE(shows("Not signed in")) << program.page_text();
  EXPECT_EQ(journal(), "");
}

#else

TEST_F(SharingDesktop, TheClipServerAndBucketDoublesAreNeeded) {
  GTEST_SKIP() << "needs the clip-server and S3 doubles and the keyring fixture of tests/support "
                  "(keyring_session.hpp and the double's clip-server and S3 modes), which this build lacks";
}

#endif

}  // namespace
}  // namespace zavo
