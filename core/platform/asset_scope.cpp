#include "core/platform/asset_scope.hpp"

#include <algorithm>
#include <system_error>

namespace zavo::platform {

namespace fs = std::filesystem;

bool path_is_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

Result<void> AssetScope::allow(const fs::path& folder, std::string_view slot) {
  if (!folder.is_absolute()) return fail(CoreError::invalid("The folder " + folder.string() + " is not absolute."));
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  if (!fs::is_directory(canonical, ec))
    return fail(CoreError::invalid("The path " + folder.string() + " is not a folder."));
  std::lock_guard lock(mutex_);
  if (!slot.empty())
    std::erase_if(entries_, [&](const Entry& e) { return e.slot == slot; });
  const bool known = std::any_of(entries_.begin(), entries_.end(),
                                 [&](const Entry& e) { return e.slot == slot && e.folder == canonical; });
  if (!known) entries_.push_back({std::string(slot), std::move(canonical)});
  return {};
}

bool AssetScope::inside_locked(const fs::path& canonical) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return path_is_within(canonical, e.folder); });
}

AssetScope::Lookup AssetScope::lookup(const fs::path& requested) const {
  if (!requested.is_absolute()) return {};
  for (const auto& part : requested)
    if (part == "." || part == "..") return {};

  std::error_code ec;
  fs::path canonical = fs::canonical(requested, ec);
  std::lock_guard lock(mutex_);
  if (ec) {
    // Missing (or unreadable on the way): tell "missing" only for a path that
    // would lie inside the scope, so nothing outside can be probed.
    std::error_code ec2;
    fs::path weak = fs::weakly_canonical(requested, ec2);
    if (!ec2 && inside_locked(weak)) return {Verdict::Missing, {}};
    return {};
  }
  if (!inside_locked(canonical)) return {};
  if (!fs::is_regular_file(canonical, ec)) return {Verdict::Missing, {}};
  return {Verdict::Allowed, std::move(canonical)};
}

std::vector<fs::path> AssetScope::folders() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const auto& e : entries_)
    if (std::find(out.begin(), out.end(), e.folder) == out.end()) out.push_back(e.folder);
  return out;
}

}  // namespace zavo::platform
