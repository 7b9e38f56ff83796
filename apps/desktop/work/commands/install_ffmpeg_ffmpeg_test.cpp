// `install_ffmpeg` with the real installer against the loopback download
// host: the archive's bin/ffmpeg is a shell script, so the self-test and the
// re-probe run children.
#include <cstdlib>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "apps/desktop/work/commands/commands.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "core/engine/engine.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/download_double.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zip_writer.hpp"

namespace zavo::commands {
namespace {

namespace fs = std::filesystem;
using shell::Reply;

// Runs the install command from dispatch to reply against an archive built in memory. The fixture
// gives each test a temporary folder, an engine on fakes and a PATH that leads to an empty folder.
// The test then serves the zip, wraps the installer in a facility pinned to that zip's digest and
// size, and builds the command layer, which has to exist before a command is dispatched. Commands
// go through the registry and block for their reply. The reply, the shared app state and the
// events collected by the fake shell are compared at the end.
std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (unsigned char b : digest) hex += fmt::format("{:02x}", b);
  return hex;
}

class InstallFfmpegTest : public ::testing::Test {
 protected:
  InstallFfmpegTest() {
    // The value is copied into a string before setenv, because the pointer from getenv need not
    // survive a change to the variable.
    if (const char* p = getenv("PATH")) old_path_ = p;
    fs::create_directories(dir / "path");
    // An empty folder as the whole PATH hides an ffmpeg installed on the machine, so the first
    // get_tools can expect null.
    setenv("PATH", (dir / "path").c_str(), 1);
    Settings settings = Settings::defaults();
    settings.library_dir = dir / "library";
    EngineInputs inputs;
    inputs.data_dir = dir / "data";
    inputs.cache_dir = dir / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = settings;
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.program_dir = dir / "program";
    state->engine = Engine::create(std::move(inputs));
    state->settings_path = dir / "data" / "app-settings.json";
    fs::create_directories(dir / "data");
    app.state = state;
  }
  // PATH belongs to the whole process, so the saved value goes back for the tests that run after
  // this one.
  ~InstallFfmpegTest() override {
    if (old_path_) setenv("PATH", old_path_->c_str(), 1);
  }

  // Dispatches with empty arguments and blocks until the reply arrives, so calls in a test run
  // strictly one after another. The promise is shared because it cannot be copied, and the
  // callback keeps it alive until it has answered.
  Reply call(std::string_view name) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry.dispatch(name, nlohmann::json::object(), [promise](Reply r) { promise->set_value(std::move(r)); }));
    return answer.get();
  }

  test::TempDir dir;
  shell::FakeShell fake;
  RealClock clock;
  app::App app{fake, std::nullopt, clock, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state = std::make_shared<app::AppState>();
  shell::CommandRegistry registry;
  // Filled in the test body, once the facilities are ready. Declared after the registry and the
  // app it is built from, so it is destroyed before them.
  std::optional<CommandLayer> layer;

 private:
  std::optional<std::string> old_path_;
};

TEST_F(InstallFfmpegTest, ASuccessSendsEveryPhaseAndRepliesTheInstalledTools) {
  // The script gets by with an absolute interpreter path and shell builtins, so it runs although
  // PATH holds no programs.
  const std::string script = "#!/bin/sh\necho 'ffmpeg version 9.1-test Copyright'\nexit 0\n";
  const std::string archive = test::zip_archive({
      {.name = "ffmpeg-9.1/bin/ffmpeg", .data = script, .method = 8},
      {.name = "ffmpeg-9.1/bin/ffprobe", .data = "#!/bin/sh\nexit 0\n"},
  });
  test::DownloadDouble host;
  test::DownloadDouble::Answer answer;
  answer.body = archive;
  host.answer("/ffmpeg.zip", answer);
  // Digest and size are taken from the very bytes the host serves, so the pinned build matches the
  // download.
  installer::FfmpegBuild build{.version = "9.1", .flavour = "test", .url = host.url("/ffmpeg.zip"),
                               .sha256 = sha256_hex(archive), .license = "", .size = archive.size()};
  installer::DownloadOptions options;
  options.protocols = "http";
  CommandFacilities facilities;
  // The build and options are captured by value; the data folder, cancel flag and progress sink
  // come from the command at each call.
  facilities.install_ffmpeg = [build, options](const fs::path& data, const std::atomic<bool>& cancel,
                                               const installer::ProgressSink& progress) {
    return installer::install_pinned_ffmpeg(build, options, data, cancel, progress);
  };
  layer.emplace(registry, app, std::move(facilities));

  EXPECT_TRUE(call("get_tools").value["ffmpeg"].is_null());
  Reply installed = call("install_ffmpeg");
  ASSERT_TRUE(installed.ok) << installed.value.dump();
  // The tools are expected directly in data/bin, without the archive's leading "ffmpeg-9.1"
  // folder.
  const fs::path bin = dir / "data" / "bin";
  EXPECT_EQ(installed.value["ffmpeg"], (bin / "ffmpeg").string());
  EXPECT_EQ(installed.value["ffprobe"], (bin / "ffprobe").string());
  // This is the word after "version" in the script's output, "9.1-test", and not the pinned
  // build's own "9.1".
  EXPECT_EQ(installed.value["version"], "9.1-test");
  EXPECT_EQ(call("get_tools").value, installed.value);  // the cache already names it
  // The shared state holds no running install once the reply is out.
  EXPECT_EQ(state->ffmpeg_install, nullptr);

  std::vector<std::string> payloads;
  for (const auto& e : fake.emitted()) {
    EXPECT_EQ(e.event, "clips://ffmpeg-install");
    payloads.push_back(e.payload.dump());
  }
  const std::string total = std::to_string(archive.size());
  // The whole sequence is compared as dumped text, so order, count and key order all matter.
  // Downloading is reported twice, at 0 bytes and at the full size, before the later phases.
  EXPECT_EQ(payloads, (std::vector<std::string>{
                          R"({"phase":"downloading","receivedBytes":0,"totalBytes":)" + total + "}",
                          R"({"phase":"downloading","receivedBytes":)" + total + R"(,"totalBytes":)" + total + "}",
                          R"({"phase":"verifying"})",
                          R"({"phase":"extracting"})",
                          R"({"phase":"done"})",
                      }));
}

}  // namespace
}  // namespace zavo::commands
