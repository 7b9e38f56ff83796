// The sound lists against a private PulseAudio daemon with its null sink.
#include "apps/desktop/work/commands/source_commands.hpp"

#include <signal.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/work/commands/commands.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "core/audio/pulse/pulse_devices.hpp"
#include "core/base/process.hpp"
#include "tests/support/collecting_event_sink.hpp"
#include "tests/support/fake_capture_backend.hpp"
#include "tests/support/fake_library.hpp"
#include "tests/support/fake_pipeline.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace zavo::commands {
namespace {

using namespace std::chrono_literals;
using shell::Reply;

// Only the sound server is real here: library, pipelines and capture backend are fakes. Each test
// starts a server of its own, and is skipped, not failed, where none can be started.
class SoundLists : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::PulseServer::start(&why);
    if (!server_) GTEST_SKIP() << "no PulseAudio daemon: " << why;
    EngineInputs inputs;
    inputs.data_dir = dir_.path() / "data";
    inputs.cache_dir = dir_.path() / "cache";
    inputs.events = std::make_shared<test::CollectingEventSink>();
    inputs.settings = Settings::defaults();
    inputs.settings.library_dir = dir_.path() / "library";
    inputs.library = std::make_shared<test::FakeLibrary>();
    inputs.pipelines = std::make_shared<test::FakePipelineStarter>();
    inputs.backend = std::make_shared<test::FakeCaptureBackend>();
    inputs.program_dir = dir_.path() / "program";
    state_->engine = Engine::create(std::move(inputs));
    app_.state = state_;
    register_source_commands(registry_, pool_, app_);
  }
  void TearDown() override {
    // This also runs after a failed assertion, so a player that no longer hangs on this process
    // does not outlive its test. The check on 0 matters: kill() with pid 0 would signal this
    // test's whole process group.
    if (player_pid_ > 0) ::kill(player_pid_, SIGKILL);
  }

  // The reply comes through a callback, perhaps from another thread, so the future turns it into a
  // plain return value. The promise is shared because the callback keeps its own handle to it.
  // get() blocks until the handler has answered.
  Reply call(std::string_view name) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answer = promise->get_future();
    EXPECT_TRUE(registry_.dispatch(name, nlohmann::json::object(), [promise](Reply r) { promise->set_value(std::move(r)); }));
    return answer.get();
  }

  test::TempDir dir_;
  std::unique_ptr<test::PulseServer> server_;
  shell::FakeShell fake_;
  RealClock clock_;
  // app_ is built from fake_ and clock_, so both must be declared above it.
  app::App app_{fake_, std::nullopt, clock_, {}, nullptr, nullptr};
  std::shared_ptr<app::AppState> state_ = std::make_shared<app::AppState>();
  shell::CommandRegistry registry_;
  // Declared after registry_, state_ and app_, and so destroyed before them.
  BlockingPool pool_;
  pid_t player_pid_ = 0;
};

TEST_F(SoundLists, DevicesAreTheSinksAndTheSourcesThatAreNoMonitors) {
  Reply r = call("list_audio_devices");
  ASSERT_TRUE(r.ok) << r.value.dump();
  ASSERT_TRUE(r.value.is_object());
  // The first key is checked by itself because comparing values says nothing about their order in
  // the reply.
  EXPECT_EQ(r.value.begin().key(), "inputs");
  EXPECT_EQ(r.value["outputs"], nlohmann::json::array({"Zavo-Null"}));
  // PulseAudio gives every sink a monitor source, so the null sink would show up here as a second
  // input if monitors were not filtered out.
  EXPECT_EQ(r.value["inputs"], nlohmann::json::array({"Zavo-Mic"})) << "no monitor is an input";
}

TEST_F(SoundLists, WithoutASoundServerTheDevicesCannotBeListed) {
  ::setenv("PULSE_SERVER", (server_->folder() / "no-such-socket").c_str(), 1);
  // libpulse takes the server's address from PULSE_SERVER, so the variable has to point at the
  // missing socket before anything connects.
  auto pulse = audio::pulse::make_pulse_device_layer();
  auto json = audio_devices_reply(*pulse);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().kind(), CoreError::Kind::Invalid);
  EXPECT_TRUE(json.error().text().starts_with("Could not list audio devices: ")) << json.error().text();
  // The device layer's own opening words must not be repeated inside the command's message.
  EXPECT_EQ(json.error().text().find("Could not list the sound devices"), std::string::npos) << json.error().text();
  Reply r = call("list_audio_devices");
  EXPECT_EQ(r.value["code"], "invalid");
}

TEST_F(SoundLists, APlayerOutsideThisProgramsTreeIsListedAsActive) {
  const auto tone = dir_.path() / "tone.wav";
  test::write_tone_wav(tone, 440, 30);
  // The player under a name of its own; a shell that ends at once starts it,
  // so that it is no descendant of ours.
  const auto player = dir_.path() / "zavo-sound-game";
  // A program is listed by the name of its executable, so a copy gives the player a name that no
  // other process on the machine has.
  std::filesystem::copy_file("/usr/bin/pacat", player);
  std::filesystem::permissions(player, std::filesystem::perms::owner_all);
  // With sh -c the first argument after the script becomes $0 and the next $1, so the paths need
  // no escaping. The player's output goes to /dev/null so that it does not hold the shell's output
  // pipe open; the only text left on it is the pid from echo.
  auto started = run_to_end(
      ChildCommand{.program = "sh",
                   .args = {"-c", "\"$0\" --device=zavo_null --file-format=wav --latency-msec=20 \"$1\" >/dev/null 2>&1 & echo $!",
                            player.string(), tone.string()}},
      10s);
  ASSERT_TRUE(started && started->status && started->status->success());
  // stoi stops at the newline that echo adds. The pid is stored in the fixture at once, so that
  // TearDown can end the player whatever happens below.
  player_pid_ = std::stoi(started->stdout_bytes);
  ASSERT_GT(player_pid_, 0);

  Reply r;
  // The player needs time to connect and open its stream, so the list is asked for up to 50 times,
  // 100 ms apart, about five seconds in all. The last reply stays in r for the checks below, which
  // then show the whole list on failure.
  for (int attempt = 0; attempt < 50; ++attempt) {
    r = call("list_audio_apps");
    ASSERT_TRUE(r.ok) << r.value.dump();
    const auto& list = r.value;
    if (std::any_of(list.begin(), list.end(),
                    [](const auto& a) { return a["exe"] == "zavo-sound-game" && a["active"] == true; }))
      break;
    std::this_thread::sleep_for(100ms);
  }
  const auto& list = r.value;
  auto found = std::find_if(list.begin(), list.end(), [](const auto& a) { return a["exe"] == "zavo-sound-game"; });
  ASSERT_NE(found, list.end()) << list.dump();
  EXPECT_EQ((*found)["active"], true);
  EXPECT_EQ((*found)["running"], true);
  // In alphabetical order "active" would come before "exe", so this holds only if the reply keeps
  // the order in which its keys were written.
  EXPECT_EQ(found->dump().substr(0, 6), R"({"exe")") << "the keys in their order";
}

}  // namespace
}  // namespace zavo::commands
