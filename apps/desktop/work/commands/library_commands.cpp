// library_list, library_rename, library_delete, the registration of the
// library's commands and the path rules they share.
#include "apps/desktop/work/commands/library_commands.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "apps/desktop/work/commands/commands.hpp"
#include "apps/desktop/page/page_records.hpp"
#include "core/base/ulid.hpp"
#include "core/base/unicode.hpp"
#include "core/engine/engine.hpp"

namespace zavo::commands {

namespace fs = std::filesystem;
using shell::Reply;

namespace {

// Lists, renames and deletes clips and registers the library's commands on the blocking pool. A
// handler typically finds the library through the shared context, reads its arguments, calls one
// function and turns the result into a reply. The functions that touch the index open the library,
// and work on its items only while that lock lives. Rename and delete save under the lock and send
// their change notice after releasing it. Titles are counted in Unicode scalar values, and this is
// the largest count accepted.
constexpr std::size_t kMaxTitle = 200;

// realpath, or none.
std::optional<fs::path> real_path(const fs::path& path) {
  // With a null buffer realpath allocates the result itself, so it is copied and then freed here.
  // A path that does not exist gives null, and so none.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// A thumbnail the index names is deleted only when it is a file directly in
// the library's "thumbs" folder: a crafted index cannot aim the delete at
// any other file.
bool is_library_thumbnail(const fs::path& root, const fs::path& thumbnail) {
  const fs::path name = thumbnail.filename();
  if (name.empty() || name == "." || name == "..") return false;
  // Only the parent is resolved, so a link in the last place is judged by where it lies and not by
  // where it points. For "thumbs/../a.jpg" the parent resolves to the library root, which differs
  // from the thumbs folder, and the answer is false. An empty parent becomes "." because realpath
  // refuses an empty string.
  const auto folder = real_path(thumbnail.parent_path().empty() ? fs::path(".") : thumbnail.parent_path());
  const auto thumbs = real_path(root / kThumbsFolder);
  return folder && thumbs && *folder == *thumbs;
}

}  // namespace

// Trims first and returns the trimmed text, so a title of spaces alone counts 0 and is refused.
// The limit is not in bytes: 200 letters "ä" take 400 bytes in UTF-8 and still pass.
Result<std::string> checked_title(std::string_view title) {
  std::string trimmed = trim_unicode(title);
  const std::size_t length = count_scalar_values(trimmed);
  if (length < 1 || length > kMaxTitle) return fail(CoreError::invalid(std::string(kTitleLengthText)));
  return trimmed;
}

// Compares whole path components, so "/a/bc" is not within "/a/b" although the text begins the
// same. A path lies within itself. The disk is not consulted: links and ".." count as they are
// written, so the answer holds for the spelling given.
bool lies_within(const fs::path& file, const fs::path& folder) {
  auto f = file.begin();
  for (const fs::path& part : folder) {
    if (part.empty()) continue;  // a trailing separator
    while (f != file.end() && f->empty()) ++f;
    // A file path that ends before the folder does, such as "/a" against "/a/b", is outside it.
    if (f == file.end() || *f != part) return false;
    ++f;
  }
  return true;
}

namespace {

// The order of `sort_library_items`, found on pointers, and the reply written
// straight from the held items: the reply is the listing's only copy.
std::expected<nlohmann::ordered_json, std::string> listing_json(std::vector<const LibraryItem*> order) {
  std::stable_sort(order.begin(), order.end(), [](const LibraryItem* a, const LibraryItem* b) {
    // Newest first; items with equal times go by descending id, so "a" and "b" come out as "b",
    // "a" and the order does not depend on the index.
    if (a->created_at != b->created_at) return a->created_at > b->created_at;
    return a->id > b->id;
  });
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // Reserves on the array's underlying vector so that appending the items does not reallocate it.
  array.get_ref<nlohmann::ordered_json::array_t&>().reserve(order.size());
  for (const LibraryItem* item : order) {
    auto json = page::library_item_json(*item);
    // One item that cannot be written as JSON fails the whole listing; no partial list is
    // returned.
    if (!json) return std::unexpected(std::move(json.error()));
    array.push_back(std::move(*json));
  }
  return array;
}

}  // namespace

// The outer result fails when the library cannot be opened, the inner one when an item cannot be
// written as JSON. The pointers refer to items held under the lock, which lives until the reply
// has been built.
Result<std::expected<nlohmann::ordered_json, std::string>> library_list_reply(Library& library) {
  auto lock = TRY(library.open());
  const std::vector<LibraryItem>& held = lock.items();
  std::vector<const LibraryItem*> order;
  order.reserve(held.size());
  for (const LibraryItem& item : held) order.push_back(&item);
  return listing_json(std::move(order));
}

Result<std::expected<nlohmann::ordered_json, std::string>> library_items_reply(Library& library,
                                                                               const std::vector<std::string>& ids) {
  // Views into the caller's strings, which outlive this call. A repeated id yields its item once,
  // an unknown id is left out without an error, and the reply follows the listing order rather
  // than that of the ids.
  const std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  auto lock = TRY(library.open());
  std::vector<const LibraryItem*> order;
  for (const LibraryItem& item : lock.items())
    if (wanted.contains(item.id)) order.push_back(&item);
  return listing_json(std::move(order));
}

// The title is checked before the library is opened, so a refused one takes no lock and changes
// nothing.
Result<LibraryItem> library_rename_item(Library& library, std::string_view id, std::string_view title) {
  const std::string stored = TRY(checked_title(title));
  LibraryItem renamed;
  {
    auto lock = TRY(library.open());
    auto& items = lock.items();
    auto it = std::find_if(items.begin(), items.end(), [&](const LibraryItem& i) { return i.id == id; });
    if (it == items.end()) return fail(CoreError::invalid("That library item no longer exists."));
    it->title = stored;
    // Copied while the lock is held, because the notice and the reply need the item after the lock
    // is gone.
    renamed = *it;
    TRY(lock.save());
  }
  // Reached only when the save succeeded, and outside the lock's scope, so listeners are not
  // called while this function holds the library.
  library.notify_changed(renamed.id);
  return renamed;
}

Result<void> library_delete_item(Library& library, platform::Trash& trash, std::string_view id) {
  // A copy of the entry, because the library is not kept locked while the file goes to the trash.
  const LibraryItem item = TRY(library.get(id));
  // Only a file that is not there skips the trash; a file that cannot be
  // looked at stays, and so does its entry.
  struct stat st{};
  // lstat looks at the link itself, so a link whose target is gone still counts as present and
  // goes to the trash. errno is taken at once, before another call can change it.
  const int looked = ::lstat(item.path.c_str(), &st) == 0 ? 0 : errno;
  if (looked == 0) {
    // A failure returns here, with the thumbnail and the index entry untouched.
    TRY(trash.move_to_trash(item.path));
  } else if (looked != ENOENT && looked != ENOTDIR) {
    return fail(platform::trash_failure(IoError::from_errno(looked).text()));
  }
  if (item.thumbnail && is_library_thumbnail(library.root(), *item.thumbnail)) {
    // A thumbnail that cannot be removed does not stop the delete; its error is dropped.
    std::error_code ignored;
    fs::remove(*item.thumbnail, ignored);
  }
  {
    auto lock = TRY(library.open());
    // The index may have changed since the entry was read, so the item is looked up again by id;
    // if it has gone meanwhile, nothing is erased.
    std::erase_if(lock.items(), [&](const LibraryItem& i) { return i.id == id; });
    TRY(lock.save());
  }
  library.notify_changed(LibraryChange{{}, {std::string(id)}});
  return {};
}

namespace {

// What the handlers share. The app is held by reference and must outlive the registered commands;
// the facilities are owned here.
struct Context {
  app::App& app;
  LibraryFacilities facilities;

  // Returns a shared pointer, so the engine stays alive for the caller even if the state lets go
  // of it meanwhile.
  std::expected<std::shared_ptr<Engine>, std::string> engine(std::string_view command) const {
    std::shared_ptr<app::AppState> s = app.state;
    if (!s || !s->engine) return std::unexpected(state_missing_text(command));
    return s->engine;
  }
  // The library on disk behind the engine's (a test's fake library has none of these commands).
  std::expected<std::shared_ptr<Library>, Reply> library(std::string_view command) const {
    // Failures come back as finished replies, which lets a handler return them unchanged.
    auto e = engine(command);
    if (!e) return std::unexpected(Reply::reject(e.error()));
    std::shared_ptr<Library> lib = (*e)->library() ? (*e)->library()->library() : nullptr;
    if (!lib) return std::unexpected(command_error(CoreError::unsupported(fmt::format("{} needs the clip library on disk.", command))));
    return lib;
  }
  // A supplied trash takes precedence over the desktop's; new_id chooses its id source by the same
  // rule.
  std::shared_ptr<platform::Trash> trash() const {
    return facilities.trash ? facilities.trash : platform::desktop_trash();
  }
  std::string new_id() const { return facilities.new_item_id ? facilities.new_item_id() : new_ulid(); }
};

// An error of the operation goes through command_error, while a failed conversion to JSON is
// rejected with its plain text.
Reply item_json_reply(const Result<LibraryItem>& item) {
  if (!item) return command_error(item.error());
  auto json = page::library_item_json(*item);
  if (!json) return Reply::reject(json.error());
  return Reply::resolve(std::move(*json));
}

// Each upload with a clip server's id gets one rename of its copy; a target
// that is gone or is not a clip server starts none.
void start_server_renames(const Context& ctx, Engine& engine, const LibraryItem& item) {
  // Both facilities are needed, one to find the server and one to rename there; without either,
  // the rename stays local.
  if (!ctx.facilities.find_server_target || !ctx.facilities.rename_server_copy) return;
  for (const UploadRecord& upload : item.uploads) {
    // An upload without a remote id gives nothing to address on the server.
    if (!upload.remote_id) continue;
    auto target = ctx.facilities.find_server_target(engine, upload.target);
    if (!target) continue;
    ctx.facilities.rename_server_copy(std::move(*target), upload.target, *upload.remote_id, item.title);
  }
}

}  // namespace

void register_library_commands(shell::CommandRegistry& registry, BlockingPool& pool, app::App& app,
                               LibraryFacilities facilities) {
  auto ctx = std::make_shared<Context>(Context{app, std::move(facilities)});
  // Each handler keeps the context alive as long as the registry holds it.
  auto task = [&](std::string name, std::function<Reply(Context&, const Args&)> body) {
    // The context is captured by value as a shared pointer, so all handlers use one context that
    // outlives this function.
    add_task(registry, pool, std::move(name), [ctx, body = std::move(body)](const Args& a) { return body(*ctx, a); });
  };

  task("library_list", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto reply = library_list_reply(**library);
    // Two layers are unwrapped: first the library's error, then the conversion error, and only
    // then the array itself.
    if (!reply) return command_error(reply.error());
    if (!*reply) return Reply::reject(reply->error());
    return Reply::resolve(std::move(**reply));
  });
  task("library_items", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto ids = a.required<std::vector<std::string>>("ids");
    if (!ids) return Reply::reject(ids.error());
    auto reply = library_items_reply(**library, *ids);
    if (!reply) return command_error(reply.error());
    if (!*reply) return Reply::reject(reply->error());
    return Reply::resolve(std::move(**reply));
  });
  task("library_rename", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto id = a.required<std::string>("id");
    if (!id) return Reply::reject(id.error());
    auto title = a.required<std::string>("title");
    if (!title) return Reply::reject(title.error());
    auto item = library_rename_item(**library, *id, *title);
    // Runs only after the new title is saved, and passes on the stored, trimmed title. It returns
    // nothing, so the reply depends on the local rename alone.
    if (item) start_server_renames(c, **c.engine(a.command()), *item);
    return item_json_reply(item);
  });
  task("library_delete", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto id = a.required<std::string>("id");
    if (!id) return Reply::reject(id.error());
    // The trash is fetched per call, and success carries no value, so the page receives null.
    return reply_null(library_delete_item(**library, *c.trash(), *id));
  });
  task("library_import", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto path = a.required<std::string>("path");
    if (!path) return Reply::reject(path.error());
    // The id is made only once the library and the path are there, a new one for each import.
    return item_json_reply(library_import_file(c.app, **library, *path, c.new_id()));
  });
  task("library_thumbnail", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto id = a.required<std::string>("id");
    if (!id) return Reply::reject(id.error());
    return item_json_reply(library_remake_thumbnail(**library, *id));
  });
  task("library_reveal", [](Context& c, const Args& a) -> Reply {
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto id = a.required<std::string>("id");
    if (!id) return Reply::reject(id.error());
    return reply_null(library_reveal_item(**library, *id));
  });
  task("clipboard_copy_file", [](Context& c, const Args& a) -> Reply {
    auto state = c.app.state;
    auto library = c.library(a.command());
    if (!library) return library.error();
    auto path = a.required<std::string>("path");
    if (!path) return Reply::reject(path.error());
    // Both folders as they are now; a later change of the library folder
    // does not reach this copy.
    const fs::path root = (*library)->root();
    const fs::path exports = state->exports_dir;
    return reply_null(copy_file_to_clipboard(c.app.shell, c.app.shell, *path, root, exports));
  });
  // Needs neither engine nor library, so the context goes unused and links open even when the
  // state is missing.
  task("open_link", [](Context&, const Args& a) -> Reply {
    auto url = a.required<std::string>("url");
    if (!url) return Reply::reject(url.error());
    // What is opened is the result of the check, not the text the page sent.
    auto link = checked_web_link(*url);
    if (!link) return command_error(link.error());
    return reply_null(open_web_link(*link));
  });
}

}  // namespace zavo::commands
