// library_reveal, clipboard_copy_file and open_link: handing a library item,
// a file or a web link over to the desktop.
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "apps/desktop/work/commands/library_commands.hpp"
#include "apps/desktop/host/shell/clipboard.hpp"
#include "core/base/unicode.hpp"
#include "core/platform/desktop_handoff.hpp"

namespace zavo::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLinkBytes = 2048;

// Takes decoded code points, not bytes, so a control such as U+009F, two bytes in UTF-8, is caught
// as well.
bool is_refused_in_link(char32_t c) {
  if (is_unicode_white_space(c)) return true;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  for (char32_t r : {U'"', U'<', U'>', U'^', U'`', U'|'})
    if (c == r) return true;
  return false;
}

// Resolves symlinks and dots; a path that does not exist gives nullopt. With a null buffer
// realpath allocates the result, so it is freed here once copied.
std::optional<fs::path> real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::nullopt;
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

Result<std::string> checked_web_link(std::string_view url) {
  std::string link = trim_unicode(url);
  const auto refused = [] { return fail(CoreError::invalid(std::string(kNotWebLinkText))); };
  if (!link.starts_with("https://") && !link.starts_with("http://")) return refused();
  if (link.size() > kMaxLinkBytes) return refused();
  // Steps by whole characters; invalid UTF-8 returns before `pos` is moved by its length.
  for (std::size_t pos = 0; pos < link.size();) {
    const Utf8Char ch = decode_utf8_at(link, pos);
    if (!ch.valid || is_refused_in_link(ch.value)) return refused();
    pos += ch.length;
  }
  return link;
}

// Checks nothing itself: checked_web_link decides which links are fit to open. The link goes over
// as a single argument.
Result<void> open_web_link(const std::string& link) { return platform::launch_detached("xdg-open", {link}); }

Result<void> library_reveal_item(Library& library, std::string_view id) {
  const LibraryItem item = TRY(library.get(id));
  std::error_code ec;
  (void)fs::status(item.path, ec);
  // A missing file also sets `ec`, so the status value itself is not needed.
  if (ec) return fail(CoreError::invalid(std::string(kFileGoneText)));
  TRY(platform::reveal_in_file_manager(fs::absolute(item.path, ec)));
  return {};
}

// Offers only a file that lies in the library or the exports folder. Existence is checked first,
// so a missing file and a file from elsewhere get different texts.
Result<void> copy_file_to_clipboard(shell::MainLoop& loop, shell::Clipboard& clipboard, const fs::path& path,
                                    const fs::path& library_root, const fs::path& exports_dir) {
  if (path.empty()) return fail(CoreError::from_errno(EINVAL));
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  const fs::file_status status = fs::status(absolute, ec);
  // status() follows symlinks, so a link to a folder is refused like the folder itself.
  if (ec || !fs::exists(status) || fs::is_directory(status))
    return fail(CoreError::invalid(std::string(kNoSuchFileText)));

  const auto refused = [] { return fail(CoreError::invalid(std::string(kNotOurFileText))); };
  // Both sides are resolved before they are compared. A link inside the library that points
  // elsewhere is judged by its target, and a library folder that is itself reached through a link
  // still matches.
  const auto file = real_path(absolute);
  if (!file) return refused();
  bool allowed = false;
  for (const fs::path& folder : {library_root, exports_dir}) {
    if (folder.empty()) continue;
    const auto canonical = real_path(folder);
    // A folder that does not exist cannot be resolved and so allows nothing.
    if (canonical && lies_within(*file, *canonical)) allowed = true;
  }
  if (!allowed) return refused();

  // The resolved path is offered, the same one that was checked, not the path as given.
  auto put = shell::put_on_clipboard(loop, clipboard, shell::ClipboardOffer::of_file(*file));
  if (!put) return fail(CoreError::invalid(fmt::format(fmt::runtime(kClipboardFailureText), put.error())));
  return {};
}

}  // namespace zavo::commands
