/*
 * Builds a throwaway Steam layout in a temporary folder and points HOME at it, so code that looks
 * Steam up through the environment finds this tree. The constructor makes the folders and the
 * link, and the other methods then write the registry, manifests and program copies into them.
 * HOME is shared by the whole process, so the destructor must run before other code relies on the
 * real one.
 */
#include "tests/support/steam_tree.hpp"

#include <stdlib.h>

namespace zavo::test {

namespace fs = std::filesystem;

SteamTree::SteamTree() {
  // Canonical paths hold no symlinks, so install() equals what resolving ~/.steam/steam gives even
  // when the temporary folder is itself reached through a link.
  home_ = fs::canonical(dir_.path()) / "home";
  install_ = fs::canonical(dir_.path()) / "Steam-install";
  fs::create_directories(home_ / ".steam");
  fs::create_directories(install_ / "steamapps" / "common");
  fs::create_directory_symlink(install_, home_ / ".steam" / "steam");
  // Copied into a string because setenv may invalidate the pointer getenv returned; an unset HOME
  // stays empty here, so the destructor unsets it again.
  if (const char* home = getenv("HOME")) old_home_ = home;
  setenv("HOME", home_.c_str(), 1);
}

SteamTree::~SteamTree() {
  if (old_home_) {
    setenv("HOME", old_home_->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

void SteamTree::set_running(std::uint32_t app) {
  write_file(home_ / ".steam" / "registry.vdf",
             "\"Registry\"\n{\n\t\"HKCU\"\n\t{\n\t\t\"Software\"\n\t\t{\n\t\t\t\"Valve\"\n\t\t\t{\n\t\t\t\t\"Steam\"\n"
             "\t\t\t\t{\n\t\t\t\t\t\"RunningAppID\"\t\t\"" +
                 std::to_string(app) + "\"\n\t\t\t\t}\n\t\t\t}\n\t\t}\n\t}\n}\n");
}

fs::path SteamTree::add_app(std::uint32_t app, const std::string& name, const std::string& installdir) {
  write_file(install_ / "steamapps" / ("appmanifest_" + std::to_string(app) + ".acf"),
             "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(app) + "\"\n\t\"name\"\t\t\"" + name +
                 "\"\n\t\"installdir\"\t\t\"" + installdir + "\"\n}\n");
  const fs::path folder = install_ / "steamapps" / "common" / installdir;
  fs::create_directories(folder);
  return folder;
}

fs::path SteamTree::copy_program(const fs::path& program, const fs::path& folder, const std::string& file_name) {
  fs::create_directories(folder);
  const fs::path copy = folder / file_name;
  fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
  // Adds the owner's bits and leaves the others as copied.
  fs::permissions(copy, fs::perms::owner_all, fs::perm_options::add);
  return copy;
}

}  // namespace zavo::test
