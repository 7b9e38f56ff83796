/*
 * Exposes the SVG bytes linked into the program and copies them to two places under a folder,
 * writing only where the content differs. The first copy that fails ends the installation, so the
 * second may then be missing.
 */
#include "apps/desktop/host/shell/app_icon.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "core/base/atomic_file.hpp"

namespace zavo::shell {

namespace fs = std::filesystem;

// The generated table (app_icon_data.cpp in the build folder).
extern const unsigned char kAppIconSvgBytes[];
extern const std::size_t kAppIconSvgSize;

std::string_view app_icon_svg() {
  return {reinterpret_cast<const char*>(kAppIconSvgBytes), kAppIconSvgSize};
}

namespace {

bool holds(const fs::path& file, std::string_view bytes) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened counts as different, so a first installation goes on to write it.
  if (!in) return false;
  const std::string found{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return found == bytes;
}

Result<void> put(const fs::path& file, std::string_view bytes) {
  if (holds(file, bytes)) return {};
  std::error_code ec;
  // The write needs its folder to exist; folders already there are no error.
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(CoreError::from_error_code(ec));
  return write_atomic(file, bytes);
}

}  // namespace

Result<AppIcon> install_app_icon(const fs::path& folder) {
  const std::string name = std::string(kAppIconName) + ".svg";
  const fs::path themed = folder / "hicolor" / "scalable" / "apps" / name;
  TRY(put(themed, app_icon_svg()));
  TRY(put(folder / name, app_icon_svg()));
  return AppIcon{folder, themed};
}

}  // namespace zavo::shell
