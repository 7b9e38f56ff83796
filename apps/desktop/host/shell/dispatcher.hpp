// The route from the page's invoke to the program's commands.
//
// `CommandDispatcher` is what the bridge hands every program command to (the
// names that are not "plugin:" shell commands). `CommandRegistry` is the
// program's dispatcher: handlers registered by name; a program command of
// the page that has no handler registered answers the code "unsupported";
// any other name is not a command. Registration happens before the page
// loads; dispatching is then read-only and may run on any thread.
#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zavo::shell {

// The answer to one page request: the reply value, or the rejection value
// exactly as the page receives it (a {code, message} object or a text). The
// value keeps the key order its writer gave it: the page receives the keys in
// that order.
struct Reply {
  bool ok = true;
  nlohmann::ordered_json value;

  static Reply resolve(nlohmann::ordered_json v) { return {true, std::move(v)}; }
  static Reply reject(nlohmann::ordered_json v) { return {false, std::move(v)}; }
  // A rejection {code, message}.
  static Reply error(std::string_view code, std::string_view message);
};

// Called exactly once per request (except for a restart, which never answers),
// from any thread.
using Responder = std::function<void(Reply)>;

class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  // Takes the program command `name`; false when no such command exists (the
  // caller then answers that it was not found and `respond` is not called).
  virtual bool dispatch(std::string_view name, const nlohmann::json& args, Responder respond) = 0;
};

class CommandRegistry : public CommandDispatcher {
 public:
  using Handler = std::function<void(const nlohmann::json& args, Responder respond)>;

  // Replaces any handler of the same name.
  void add(std::string name, Handler handler);
  bool dispatch(std::string_view name, const nlohmann::json& args, Responder respond) override;

  // The page's 58 program commands, in the order of its command table.
  static std::span<const std::string_view> program_commands();

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

// "Command {name} not found": the rejection text for a name that is no command.
std::string command_not_found(std::string_view name);

}  // namespace zavo::shell
