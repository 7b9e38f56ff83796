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

Result<void> AssetScope::allow(const fs::path& folder) {
  if (!folder.is_absolute()) return fail(CoreError::invalid("The folder " + folder.string() + " is not absolute."));
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  if (!fs::is_directory(canonical, ec))
    return fail(CoreError::invalid("The path " + folder.string() + " is not a folder."));
  std::lock_guard lock(mutex_);
  if (std::find(folders_.begin(), folders_.end(), canonical) == folders_.end())
    folders_.push_back(std::move(canonical));
  return {};
}

bool AssetScope::inside_locked(const fs::path& canonical) const {
  return std::any_of(folders_.begin(), folders_.end(),
                     [&](const fs::path& f) { return path_is_within(canonical, f); });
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
  return folders_;
}

}  // namespace zavo::platform
