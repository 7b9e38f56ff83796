/*
 * Turns a path whose bytes are not UTF-8 into a sentence for the user, and a valid path into
 * nothing; both public checks share one helper and differ only in the verb.
 */
#include "apps/desktop/host/shell/chosen_names.hpp"

#include <fmt/format.h>

#include "core/base/unicode.hpp"

namespace zavo::shell {

namespace {

std::optional<std::string> refusal(const std::filesystem::path& path, std::string_view verb) {
  const std::string& text = path.native();
  if (is_valid_utf8(text)) return std::nullopt;
  const std::string name = path.filename().native();
  // For "/bad/b.mp4" with the bad byte in the folder, "b.mp4" is valid, so the whole path is
  // shown.
  const std::string& shown = !name.empty() && !is_valid_utf8(name) ? name : text;
  return fmt::format("The name of {} is not valid UTF-8, so Zavo cannot {} it. Rename the file and try again.",
                     utf8_decode_lossy(shown), verb);
}

}  // namespace

std::optional<std::string> import_name_refusal(const std::filesystem::path& path) { return refusal(path, "import"); }

std::optional<std::string> use_name_refusal(const std::filesystem::path& path) { return refusal(path, "use"); }

}  // namespace zavo::shell
