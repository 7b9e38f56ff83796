// SteamTree: Steam for Linux's files below a temporary home folder, as Steam
// makes them: ~/.steam/steam a link to the install folder, ~/.steam/registry.vdf
// with the running app, app manifests and their folders under
// "steamapps/common". HOME points at the tree's home while the object lives
// (the previous value comes back). For tests only; one thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace zavo::test {

class SteamTree {
 public:
  SteamTree();
  ~SteamTree();
  SteamTree(const SteamTree&) = delete;
  SteamTree& operator=(const SteamTree&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // The install folder behind ~/.steam/steam (the resolved path).
  const std::filesystem::path& install() const { return install_; }

  // registry.vdf naming `app` as running (0: none).
  void set_running(std::uint32_t app);
  // appmanifest_{app}.acf with the name and the install folder name; gives
  // the install folder (made).
  std::filesystem::path add_app(std::uint32_t app, const std::string& name, const std::string& installdir);
  // Copies `program` to `folder`/`file_name` (executable); gives the copy.
  static std::filesystem::path copy_program(const std::filesystem::path& program, const std::filesystem::path& folder,
                                            const std::string& file_name);

 private:
  TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path install_;
  std::optional<std::string> old_home_;
};

}  // namespace zavo::test
