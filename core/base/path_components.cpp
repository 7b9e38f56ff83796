/*
 * Splits the text of a path at "/" into views and calls two paths the same when their roots and
 * name lists match, without asking the file system.
 */
#include "core/base/path_components.hpp"

namespace zavo {

namespace fs = std::filesystem;

PathComponents components_of(const std::string& text) {
  PathComponents out;
  std::string_view rest(text);
  out.rooted = !rest.empty() && rest.front() == '/';
  bool first = true;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('/');
    const std::string_view name = rest.substr(0, cut);
    // With no further separator the rest becomes empty and the loop ends. "/a//./b/" gives rooted
    // and the names "a", "b".
    rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    if (name.empty()) continue;
    // A leading "." of a relative path counts ("./a" is not "a"); inner ones do not.
    if (name == "." && !(first && !out.rooted)) {
      first = false;
      continue;
    }
    first = false;
    out.names.push_back(name);
  }
  return out;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  const std::string& ta = a.native();
  const std::string& tb = b.native();
  return components_of(ta) == components_of(tb);
}

}  // namespace zavo
