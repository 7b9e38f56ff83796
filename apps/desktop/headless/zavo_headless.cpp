// zavo-headless: the program's setup and commands over the recording fake
// shell, driven through standard input and output, for tests.
//
// Reads one JSON object per line, {"cmd": NAME, "args": {...}}, and answers
// each with one line {"reply": VALUE} or {"error": VALUE} (the rejection as
// the page would receive it). Every event the program sends to the page is a
// line {"event": NAME, "payload": VALUE} when it is sent. Lines may
// interleave as task commands finish; each line is whole. At the end of the
// input it waits for every answer and for the events sent until then, then
// ends with status 0. The folders are the program's (the XDG variables).
// Logs go to the log file only.
//
// Lines are read by the program's own JSON reader, as the page's arguments
// are: a container nested 128 deep is refused before anything below it is
// taken in, and the request is answered with the reader's message.
//
// "--save-silence-limit-ms=N" shortens the no-progress limit of the saves'
// FFmpeg runs to N milliseconds, so that a test sees a hung save end; any
// other argument ends the program with status 2.
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "apps/desktop/state/app_state.hpp"
#include "apps/desktop/program/desktop_parts.hpp"
#include "apps/desktop/program/setup.hpp"
#include "tests/support/desktop/fake_hotkey_facility.hpp"
#include "tests/support/desktop/fake_tray_host.hpp"
#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/program/program_facilities.hpp"
#include "apps/desktop/work/events/event_pump.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "tests/support/desktop/fake_shell.hpp"
#include "apps/desktop/host/shell/bridge.hpp"
#include "core/base/json.hpp"
#include "core/base/json_write.hpp"
#include "core/base/log.hpp"
#include "core/base/time.hpp"

namespace {

using namespace zavo;

std::mutex out_mutex;

// Replies and payloads keep their keys in the order the page receives them.
void write_line(const nlohmann::ordered_json& line) {
  std::lock_guard lock(out_mutex);
  std::string text = json::to_compact(line);
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

class HeadlessShell final : public shell::FakeShell {
 public:
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    TRY(FakeShell::emit(event, payload));
    write_line({{"event", event}, {"payload", payload}});
    return {};
  }
};

constexpr std::string_view kRequestShape = "a request is one JSON object {\"cmd\": NAME, \"args\": {...}}";

struct Request {
  std::string name;
  nlohmann::json args;
};

// One request line; a line that does not read is answered with the value of
// its "error" line.
std::expected<Request, nlohmann::ordered_json> read_request(std::string_view line) {
  const json::Document doc = json::Document::parse(line);
  const json::Value root = doc.root();
  auto shape_error = [&doc] {
    if (!doc.syntax_error()) return std::string(kRequestShape);
    return fmt::format("{}: {}", kRequestShape, doc.syntax_error()->text());
  };
  if (!root.is_object()) return std::unexpected(shape_error());
  // A repeated member counts by its last value, as everywhere in the reader.
  std::optional<std::string> name;
  std::optional<json::Value> args;
  for (std::size_t i = 0; i < root.size(); ++i) {
    const json::Value member = root.item(i);
    if (root.key(i) == "cmd")
      name = member.is_string() && member.check() ? std::optional<std::string>(member.as_string()) : std::nullopt;
    else if (root.key(i) == "args")
      args = member;
  }
  if (!name) return std::unexpected(shape_error());
  Request request{*name, nlohmann::json::object()};
  if (args) {
    auto value = args->to_nlohmann();
    if (!value) return std::unexpected(shell::invalid_args_message("args", *name, value.error().text()));
    request.args = std::move(*value);
  }
  if (doc.syntax_error()) return std::unexpected(shape_error());
  return request;
}

constexpr std::string_view kSaveSilenceOption = "--save-silence-limit-ms=";

// The no-progress limit "--save-silence-limit-ms=N" asks for (none without
// arguments); false for an argument this program does not take.
bool read_options(int argc, char** argv, std::optional<std::chrono::milliseconds>& save_silence_limit) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kSaveSilenceOption)) return false;
    const std::string_view digits = arg.substr(kSaveSilenceOption.size());
    std::uint32_t ms = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (ec != std::errc() || end != digits.data() + digits.size() || ms == 0) return false;
    save_silence_limit = std::chrono::milliseconds(ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::chrono::milliseconds> save_silence_limit;
  if (!read_options(argc, argv, save_silence_limit)) {
    std::fprintf(stderr, "zavo-headless: the only option is %sN (N > 0)\n", kSaveSilenceOption.data());
    return 2;
  }
  const app::Folders folders = app::user_folders();
  log::configure({false, folders.local / "logs" / "Zavo.log", 40000});

  HeadlessShell shell;
  const RealClock clock;
  shell::CommandRegistry registry;
  app::App app{shell, std::nullopt, clock, {}, nullptr, nullptr};
  app::WorkParts work;  // goes before `app`, which its parts hold
  if (save_silence_limit) app.save_silence_limit = *save_silence_limit;
  // No tray and no key grabs of the desktop: the recording fakes.
  app.tray_host = [] { return std::make_shared<desktop::FakeTrayHost>(); };
  app.hotkey_facility = [](desktop::HotkeyHandler) { return std::make_shared<desktop::FakeHotkeyFacility>(); };
  commands::CommandLayer layer(registry, app, commands::program_command_facilities(app, work));
  if (auto ok = app::setup(app, work, folders); !ok) {
    std::fprintf(stderr, "zavo-headless: start-up failed: %s\n", ok.error().fmt().c_str());
    return 1;
  }
  shell.run_posted();

  std::mutex pending_mutex;
  std::condition_variable answered;
  int pending = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = read_request(line);
    if (!request) {
      write_line({{"error", request.error()}});
      continue;
    }
    const std::string& name = request->name;
    const nlohmann::json& args = request->args;
    {
      std::lock_guard lock(pending_mutex);
      ++pending;
    }
    auto respond = [&](shell::Reply r) {
      write_line(r.ok ? nlohmann::ordered_json{{"reply", r.value}} : nlohmann::ordered_json{{"error", r.value}});
      std::lock_guard lock(pending_mutex);
      --pending;
      answered.notify_all();
    };
    if (!registry.dispatch(name, args, respond)) {
      respond(shell::Reply::reject(shell::command_not_found(name)));
    }
    shell.run_posted();
  }
  std::unique_lock lock(pending_mutex);
  answered.wait(lock, [&] { return pending == 0; });
  lock.unlock();
  // The events of the last commands (a stop's status) reach the output too.
  if (work.event_pump) work.event_pump->drain();
  shell.run_posted();
  return 0;
}
