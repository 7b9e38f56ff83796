/*
 * Sorts a page request by its name, hands it to the shell, the updater or the dispatcher, and
 * turns the outcome into a Reply, a restart excepted. The capability is checked before a shell
 * command's arguments are read or its work begins. Window commands are answered before `invoke`
 * returns, dialogs through a callback, and updater work through a queue that one worker thread
 * empties in order. Updater jobs share the last offer through `pending_`, which has a mutex of its
 * own, apart from the queue's.
 */
#include "apps/desktop/host/shell/bridge.hpp"

#include <array>

#include <fmt/format.h>

#include "apps/desktop/host/shell/chosen_names.hpp"
#include "core/base/json.hpp"
#include "core/base/unicode.hpp"

namespace zavo::shell {

namespace {

// The page reads the chosen paths as JSON text: a path that is not UTF-8
// would reach it altered, so the answer is an error instead. Files chosen to
// open get the sentence that names the file: the dialog that takes several
// files is Import's, the one that takes a single file chooses a program to
// use (the FFmpeg program). A folder or a file to save get the general
// failure of a path the page cannot be sent.
Reply dialog_reply(const DialogResult& chosen, bool multiple, bool files) {
  // One bad path refuses the whole answer: with a good first path and a bad second one, the page
  // gets the error and neither path.
  for (const auto& p : chosen) {
    if (is_valid_utf8(p.native())) continue;
    if (files) return Reply::error("invalid", multiple ? *import_name_refusal(p) : *use_name_refusal(p));
    return Reply::error("invalid", "path contains invalid UTF-8 characters");
  }
  // An empty choice is answered with null before `front()` is reached, which needs at least one
  // element. This holds for a dialog of several files too: null, not an empty list.
  if (chosen.empty()) return Reply::resolve(nullptr);
  if (!multiple) return Reply::resolve(chosen.front().string());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& p : chosen) list.push_back(p.string());
  return Reply::resolve(std::move(list));
}

Reply from_error(const CoreError& e) { return Reply::error(error_code(e), e.fmt()); }

}  // namespace

std::string not_allowed_message(std::string_view group, std::string_view name) {
  return fmt::format("{}.{} not allowed. The capability of the window \"main\" does not grant plugin:{}|{}.", group,
                     name, group, name);
}

std::string invalid_args_message(std::string_view arg, std::string_view command, std::string_view detail) {
  return fmt::format("invalid args `{}` for command `{}`: {}", arg, command, detail);
}

std::expected<nlohmann::json, std::string> page_args_from_text(std::string_view command, std::string_view text) {
  auto args = json::parse_to_nlohmann(text);
  if (!args) return std::unexpected(invalid_args_message("args", command, args.error().text()));
  return std::move(*args);
}

std::string_view error_code(const CoreError& error) {
  static constexpr std::array<std::string_view, 15> kCodes{
      "ffmpegMissing", "noEncoder", "notCapturing", "alreadyCapturing", "bufferTooShort",
      "ffmpeg",        "io",        "http",         "api",              "invalid",
      "device",        "unsupported", "network",    "checksum",         "cancelled"};
  // The kind's number is the index into the table, so the codes must stand in the order of
  // CoreError's kinds. A kind numbered 15 or higher has no entry and reads as "unknown".
  const auto i = static_cast<size_t>(error.kind());
  return i < kCodes.size() ? kCodes[i] : "unknown";
}

Result<DialogOptions> parse_dialog_options(const nlohmann::json& args, std::string_view command) {
  DialogOptions out;
  auto it = args.find("options");
  // On a value that is not an object `find` gives `end()`, so arguments such as a list also lead
  // to the defaults.
  if (it == args.end() || it->is_null()) return out;
  const auto& o = *it;
  auto bad = [&](std::string detail) { return fail(CoreError::invalid(invalid_args_message("options", command, detail))); };
  if (!o.is_object()) return bad("expected an object");
  auto text = [&](const char* key, std::string& into) -> bool {
    auto f = o.find(key);
    // An absent or null key counts as success and leaves the default in `into`; only a value of
    // the wrong type fails. `flag` keeps the same rule.
    if (f == o.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    into = f->get<std::string>();
    return true;
  };
  auto flag = [&](const char* key, bool& into) -> bool {
    auto f = o.find(key);
    if (f == o.end() || f->is_null()) return true;
    if (!f->is_boolean()) return false;
    into = f->get<bool>();
    return true;
  };
  if (!text("title", out.title)) return bad("`title` must be a string");
  std::string def;
  if (!text("defaultPath", def)) return bad("`defaultPath` must be a string");
  // An empty text leaves the default path as it was, the same as no `defaultPath` at all.
  if (!def.empty()) out.default_path = std::filesystem::path(def);
  if (!flag("directory", out.directory)) return bad("`directory` must be a boolean");
  if (!flag("multiple", out.multiple)) return bad("`multiple` must be a boolean");
  if (auto f = o.find("filters"); f != o.end() && !f->is_null()) {
    if (!f->is_array()) return bad("`filters` must be a list");
    for (const auto& entry : *f) {
      // The checks run left to right: `entry["name"]` on a const value may only be read once
      // `contains` has shown that the key is there.
      if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string() ||
          !entry.contains("extensions") || !entry["extensions"].is_array())
        return bad("each filter needs a `name` and a list of `extensions`");
      FileFilter filter{entry["name"].get<std::string>(), {}};
      for (const auto& ext : entry["extensions"]) {
        if (!ext.is_string()) return bad("each extension must be a string");
        filter.extensions.push_back(ext.get<std::string>());
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

Bridge::Bridge(Shell& shell, const AppContext& context, CommandDispatcher& commands, std::shared_ptr<Updater> updater,
               std::filesystem::path update_folder)
    : shell_(shell),
      context_(context),
      commands_(commands),
      updater_(std::move(updater)),
      update_folder_(std::move(update_folder)) {
  // The thread starts in the constructor's body, when the queue, its mutex and the stop flag have
  // all been built.
  worker_ = std::thread([this] {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(jobs_mutex_);
        jobs_cv_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
        // Tested instead of `stopping_`: jobs still queued at shutdown are run first, and the
        // thread ends only when none is left.
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs after the lock is released, so a long download does not block callers that queue more
      // work.
      job();
    }
  });
}

Bridge::~Bridge() {
  {
    // Set under the mutex: otherwise the worker could test the flag, miss the change and the
    // notification, and sleep on while `join` waits for it.
    std::lock_guard lock(jobs_mutex_);
    stopping_ = true;
  }
  jobs_cv_.notify_all();
  worker_.join();
}

void Bridge::run_in_background(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_one();
}

void Bridge::invoke(std::string_view command, const nlohmann::json& args_in, Responder respond) {
  const nlohmann::json args = args_in.is_null() ? nlohmann::json::object() : args_in;
  constexpr std::string_view kPlugin = "plugin:";
  if (command.substr(0, kPlugin.size()) == kPlugin) {
    std::string_view rest = command.substr(kPlugin.size());
    // "plugin:window|show" splits into "window" and "show"; without a bar the whole rest is the
    // group and the name is empty.
    const auto bar = rest.find('|');
    std::string_view group = bar == std::string_view::npos ? rest : rest.substr(0, bar);
    std::string_view name = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (!shell_command_allowed(command)) return respond(Reply::reject(not_allowed_message(group, name)));
    return shell_command(group, name, args, std::move(respond));
  }
  // The responder is shared because two places need it: the callback given to the dispatcher, and
  // the refusal below when `dispatch` returns false.
  auto shared = std::make_shared<Responder>(std::move(respond));
  if (!commands_.dispatch(command, args, [shared](Reply r) { (*shared)(std::move(r)); }))
    (*shared)(Reply::reject(command_not_found(command)));
}

void Bridge::shell_command(std::string_view group, std::string_view name, const nlohmann::json& args,
                           Responder respond) {
  // Holds `respond` by reference, so it may only be used within this call and before the dialog
  // branch moves `respond` away.
  auto done = [&](Result<void> r) {
    respond(r ? Reply::resolve(nullptr) : Reply::reject(r.error().fmt()));
  };
  if (group == "app" && name == "version") return respond(Reply::resolve(context_.identity.version));
  if (group == "window") {
    if (name == "close") return done(shell_.close_window());
    if (name == "minimize") return done(shell_.minimize_window());
    if (name == "start_dragging") return done(shell_.start_dragging());
    if (name == "toggle_maximize" || name == "internal_toggle_maximize") return done(shell_.toggle_maximize_window());
    if (name == "is_maximized" || name == "is_minimized" || name == "is_visible") {
      auto state = shell_.window_state();
      if (!state) return respond(Reply::reject(state.error().fmt()));
      const bool on = name == "is_maximized" ? state->maximized : name == "is_minimized" ? state->minimized : state->visible;
      return respond(Reply::resolve(on));
    }
  }
  if (group == "dialog") {
    auto options = parse_dialog_options(args, name);
    if (!options) return respond(Reply::reject(options.error().fmt()));
    // Only "open" can answer with a list; a save dialog that was sent `multiple` still answers
    // with a single path.
    const bool multiple = name == "open" && options->multiple;
    const bool files = name == "open" && !options->directory;
    // Takes over the responder and copies both flags, as the shell may call it after this function
    // has returned.
    auto reply = [respond = std::move(respond), multiple, files](DialogResult chosen) {
      respond(dialog_reply(chosen, multiple, files));
    };
    if (name == "open") return shell_.open_dialog(*options, std::move(reply));
    return shell_.save_dialog(*options, std::move(reply));
  }
  if (group == "process" && name == "restart") {
    shell_.restart();
    return;  // the program restarts: no answer
  }
  if (group == "updater") return updater_command(name, std::move(respond));
  // Reached by a command that the capability grants but no branch above handles, such as an
  // unhandled name in the window group.
  respond(Reply::reject(command_not_found(fmt::format("plugin:{}|{}", group, name))));
}

void Bridge::updater_command(std::string_view name, Responder respond) {
  // Answered at once on the calling thread; past this line the queued jobs can use `updater_`
  // without testing it.
  if (!updater_) return respond(Reply::error("unsupported", "This build cannot look for updates."));
  if (name == "check") {
    return run_in_background([this, respond = std::move(respond)] {
      auto found = updater_->check();
      if (!found) return respond(from_error(found.error()));
      {
        std::lock_guard lock(pending_mutex_);
        // A check that finds nothing stores an empty value, so an earlier offer is withdrawn. A
        // failed check returned above and leaves the earlier offer in place.
        pending_ = *found;
      }
      respond(Reply::resolve(*found ? (*found)->to_page_json() : nlohmann::json(nullptr)));
    });
  }
  // download, install, download_and_install: fetch and verify the offered
  // package; installing it is not something this program does on Linux.
  run_in_background([this, respond = std::move(respond)] {
    std::optional<UpdateInfo> update;
    {
      std::lock_guard lock(pending_mutex_);
      // Copied so that the lock is not held during the download.
      update = pending_;
    }
    // Without a stored offer the job checks for itself. What it finds serves this request only and
    // is not put into `pending_`.
    if (!update) {
      auto found = updater_->check();
      if (!found) return respond(from_error(found.error()));
      update = *found;
    }
    if (!update) return respond(Reply::error("invalid", "No update is available."));
    auto file = updater_->download_and_verify(*update, update_folder_);
    if (!file) return respond(from_error(file.error()));
    std::error_code ec;
    std::filesystem::remove(*file, ec);  // nothing installs it
    // Even a download that succeeds ends in an error reply, which tells the page that the new
    // version has to be installed by hand.
    respond(Reply::error("unsupported",
                         fmt::format("Zavo {} was downloaded and verified, but Zavo cannot install updates by itself "
                                     "on Linux. Install the new version from where you got Zavo.",
                                     update->version)));
  });
}

}  // namespace zavo::shell
