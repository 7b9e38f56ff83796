// Bridge: answers the page's invoke requests.
//
// A name beginning "plugin:" is one of the shell's own page commands: it is
// served only when the capability of the window "main" grants it, and refused
// with a text containing "not allowed" otherwise. Every other name goes to the
// program's CommandDispatcher; a name it does not know is answered "Command
// {name} not found".
//
// A dialog's answer holds the chosen paths as JSON text; when one is not
// valid UTF-8 the dialog answers the error {code "invalid"} instead: for
// files chosen to open the sentence of `import_name_refusal`, for a folder
// or a file to save "path contains invalid UTF-8 characters".
//
// Threads: `invoke` runs on the main loop. Network work of the updater runs on
// the bridge's own worker thread, joined by the destructor; its answers are
// given from that thread (a Responder may be called from any thread). The
// Shell, the context and the dispatcher must outlive the bridge.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/desktop/host/shell/context.hpp"
#include "apps/desktop/host/shell/dispatcher.hpp"
#include "apps/desktop/host/shell/shell.hpp"
#include "apps/desktop/host/shell/updater.hpp"

namespace zavo::shell {

class Bridge {
 public:
  Bridge(Shell& shell, const AppContext& context, CommandDispatcher& commands, std::shared_ptr<Updater> updater,
         std::filesystem::path update_folder);
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // `args` as the page sent them; null counts as an empty object. Any other
  // value that is not an object is handed on as it is: the command then reads
  // each of its required arguments as missing and each optional one as none.
  void invoke(std::string_view command, const nlohmann::json& args, Responder respond);

 private:
  void shell_command(std::string_view group, std::string_view name, const nlohmann::json& args, Responder respond);
  void updater_command(std::string_view name, Responder respond);
  void run_in_background(std::function<void()> job);

  Shell& shell_;
  const AppContext& context_;
  CommandDispatcher& commands_;
  std::shared_ptr<Updater> updater_;
  std::filesystem::path update_folder_;

  std::mutex pending_mutex_;
  std::optional<UpdateInfo> pending_;  // the update the last check offered

  std::mutex jobs_mutex_;
  std::condition_variable jobs_cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

// The refusal of a shell command that the capability does not grant:
// "window.show not allowed. …".
std::string not_allowed_message(std::string_view group, std::string_view name);

// "invalid args `{arg}` for command `{command}`: {detail}"
std::string invalid_args_message(std::string_view arg, std::string_view command, std::string_view detail);

// The arguments of a page request from the JSON text the page sent, read by
// the program's JSON reader: containers nested 128 deep are refused, so no
// deeper value is ever copied. A text that does not read is refused with
// "invalid args `args` for command `{command}`: {the reader's message}", e.g.
// "… recursion limit exceeded at line 1 column 128".
std::expected<nlohmann::json, std::string> page_args_from_text(std::string_view command, std::string_view text);

// Reads a dialog's `options` argument (absent or null: defaults).
Result<DialogOptions> parse_dialog_options(const nlohmann::json& args, std::string_view command);

// The reply code of a CoreError, as the page reads it.
std::string_view error_code(const CoreError& error);

}  // namespace zavo::shell
