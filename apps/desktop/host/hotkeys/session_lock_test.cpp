// The standalone lockers of a session, found in a /proc tree made for the
// test: a locker of this user on this display counts, a zombie, one on
// another display and other programs do not, one whose environment says no
// display counts; and the display names that name one server.
#include "apps/desktop/host/hotkeys/session_lock.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.hpp"

namespace zavo::desktop {
namespace {

namespace fs = std::filesystem;

struct FakeProc {
  test::TempDir dir;
  // One process: its stat line and, unless empty, its environment block.
  void add(int pid, const std::string& comm, char state, const std::string& environ) {
    const fs::path p = dir.path() / std::to_string(pid);
    fs::create_directories(p);
    test::write_file(p / "stat", std::to_string(pid) + " (" + comm + ") " + state + " 1 1 1 0 -1");
    if (!environ.empty()) test::write_file(p / "environ", environ);
  }
};

std::string env(const std::string& display) { return std::string("HOME=/h\0DISPLAY=", 16) + display + std::string("\0", 1); }

TEST(SessionLock, FindsALockerOfThisUserOnThisDisplay) {
  struct Case {
    std::string what;
    std::string comm;
    char state;
    std::string environ;
    bool found;
  };
  const std::vector<Case> cases = {
      {"i3lock on this display", "i3lock", 'S', env(":7"), true},
      {"with the screen in the name", "xsecurelock", 'S', env(":7.0"), true},
      {"ended, not yet reaped", "i3lock", 'Z', env(":7"), false},
      {"on another display", "slock", 'S', env(":8"), false},
      {"without a display (the consoles)", "physlock", 'S', std::string("HOME=/h\0", 8), true},
      {"environment unreadable", "xtrlock", 'S', "", true},
      {"another program", "bash", 'S', env(":7"), false},
      {"a name that only starts like one", "xlockmore", 'S', env(":7"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProc proc;
    proc.add(4242, c.comm, c.state, c.environ);
    proc.add(17, "sh", 'S', env(":7"));
    const auto found = find_screen_locker(proc.dir.path(), ::getuid(), ":7");
    EXPECT_EQ(found.has_value(), c.found);
    if (found) {
      EXPECT_EQ(*found, c.comm);
    }
  }
}

TEST(SessionLock, AnotherUsersLockerDoesNotCount) {
  FakeProc proc;
  proc.add(4242, "i3lock", 'S', env(":7"));
  EXPECT_FALSE(find_screen_locker(proc.dir.path(), ::getuid() + 1, ":7"));
}

TEST(SessionLock, DisplayNamesOfOneServer) {
  EXPECT_TRUE(same_x_display(":7", ":7.0"));
  EXPECT_TRUE(same_x_display("unix:7", ":7"));
  EXPECT_TRUE(same_x_display("localhost:7.1", ":7"));
  EXPECT_FALSE(same_x_display(":7", ":70"));
  EXPECT_FALSE(same_x_display("other:7", ":7"));
  EXPECT_FALSE(same_x_display("", ":7"));
}

}  // namespace
}  // namespace zavo::desktop
